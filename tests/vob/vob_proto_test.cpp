// The repository protocol's wire forms: golden bytes of the handle, the
// cursor and contact, the cursor slot, every procedure's records across the
// two sides of the wire, the procedure table and the reply bounds.
#include "lib/vob/vob_proto.h"

#include <gtest/gtest.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/xdrtest.h"

using namespace xdrtest;

namespace {

using C = vob_client_side;
using S = vob_serve_side;

// The rest of the handle is zero. The descriptor is set to -1 because 0 would be a valid one.
vob_vob_h_t sample_handle(uint32_t server_handle, int group_state)
{
    vob_vob_h_t h{};
    h.server_handle = server_handle;
    h.group_state = group_state;
    h.fd = -1;
    return h;
}

} // namespace

TEST(VobProto, HandleAndCursorGoldenBytes)
{
    // A handle in a request: its server handle, then the group state.
    vob_vob_h_t h = sample_handle(0x01020304, 1);
    vob_vob_h_t *hp = &h;
    EXPECT_EQ(w({0x01020304, 1}), encode(xdr_vob_vob_h_t, &hp));

    // The same handle inside a whole request of procedure 6.
    vob_branch_get_ver_V2_over_t req{};
    // The handle is the second field on the wire. The leading 0 in the expected words is the
    // record's first field, left at zero by the initializer.
    req.handle = &h;
    req.arg1 = 0x55;
    req.arg2 = 3;
    EXPECT_EQ(w({0, 0x01020304, 1, 0x55, 3}), encode(xdr_vob_branch_get_ver_V2_over, &req));

    // A handle in a reply: the new handle's number alone.
    vob_vob_h_t *made = nullptr;
    // Decoding into a null pointer allocates the handle, which the test then owns and frees.
    ASSERT_TRUE(decode(xdr_vob_vob_h_t, w({0x2a}), &made));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(0x2au, made->server_handle);
    stg_free(made);
    // The serving side holds the new handle as a plain number and not as a pointer, yet the bytes
    // have the same form: the status, then the number.
    vob_register_back<S> back{0, 0x2a};
    EXPECT_EQ(w({0, 0x2a}), encode(vob_xdr<S, vob_register_back>, &back));

    // A cursor: none, and 5.
    vob_cursor_h_t none = nullptr;
    EXPECT_EQ(w({0}), encode(xdr_vob_cursor_h_t, &none));
    // On the client a cursor is a pointer to a 32-bit cell. The cell's value is sent, and a null
    // pointer goes out as 0.
    uint32_t five = 5;
    vob_cursor_h_t cell = &five;
    EXPECT_EQ(w({5}), encode(xdr_vob_cursor_h_t, &cell));
    // Encoding remembers the cell in this thread's slot for the reply. The cell here is a local
    // variable, so the slot is cleared before it goes out of scope; a later decode on this thread
    // would otherwise write to it.
    vobrpc_clntxdr_clear_slot();
}

TEST(VobProto, ContactGoldenBytes)
{
    vobrpc_contact_call_V2_over_t req{0, 7};
    EXPECT_EQ(w({0, 7}), encode(xdr_vobrpc_contact_call_V2_over, &req));

    struct {
        bytes wire;
        int32_t status;
        int32_t revision;
    } const replies[] = {
        {w({0, 7}), 0, 7},
        {w({1007, 5}), TBS_ST_VERSION_MISMATCH, 5},
    };
    for (const auto &r : replies) {
        // A refusal carries a revision as well as a status: the words 1007 and 5 decode to a
        // version mismatch with the server's offer of 5. Encoding the result again must give the
        // same bytes.
        vobrpc_contact_call_V2_back_t back{};
        ASSERT_TRUE(decode(xdr_vobrpc_contact_call_V2_back, r.wire, &back));
        EXPECT_EQ(r.status, back.status);
        EXPECT_EQ(r.revision, back.revision);
        EXPECT_EQ(r.wire, encode(xdr_vobrpc_contact_call_V2_back, &back));
    }
}

// The handle and cursor rules, one row each.
TEST(VobProto, HandleAndCursorRules)
{
    struct row {
        const char *name;
        std::function<void()> check;
    };
    const row rows[] = {
        {"no cursor sends 0; a reply of 5 makes a new cell",
         [] {
             // Encoding a null cursor leaves no cell for the reply to reuse, so the nonzero reply
             // has to allocate one.
             vob_cursor_h_t c = nullptr;
             EXPECT_EQ(w({0}), encode(xdr_vob_cursor_h_t, &c));
             ASSERT_TRUE(decode(xdr_vob_cursor_h_t, w({5}), &c));
             ASSERT_NE(nullptr, c);
             EXPECT_EQ(5u, *c);
             stg_free(c);
         }},
        {"a cell of 5 and a reply of 9 give the same cell holding 9",
         [] {
             auto *cell = static_cast<vob_cursor_h_t>(stg_malloc(sizeof(uint32_t)));
             *cell = 5;
             vob_cursor_h_t c = cell;
             EXPECT_EQ(w({5}), encode(xdr_vob_cursor_h_t, &c));
             // Cleared so that the pointer found after decoding can have come only from the slot
             // filled by the encode, not from this variable.
             c = nullptr;
             ASSERT_TRUE(decode(xdr_vob_cursor_h_t, w({9}), &c));
             EXPECT_EQ(cell, c);
             EXPECT_EQ(9u, *cell);
             stg_free(cell);
         }},
        {"a reply of 0 frees the request's cell and gives none",
         [] {
             auto *cell = static_cast<vob_cursor_h_t>(stg_malloc(sizeof(uint32_t)));
             *cell = 5;
             vob_cursor_h_t c = cell;
             // The encode is needed for its side effect: it puts the cell in the slot, where the
             // zero reply finds it and frees it.
             encode(xdr_vob_cursor_h_t, &c);
             ASSERT_TRUE(decode(xdr_vob_cursor_h_t, w({0}), &c));
             EXPECT_EQ(nullptr, c); // the cell is gone: ASan reports a second free or a leak
         }},
        {"a handle in state 2 sends 2, then is in state 0 and used",
         [] {
             // Encoding changes the handle: the ending state is sent once and then reset, so the
             // next request on the same handle would carry state 0.
             vob_vob_h_t h = sample_handle(7, VOB_GROUP_ENDS_NEXT);
             vob_vob_h_t *hp = &h;
             EXPECT_EQ(w({7, 2}), encode(xdr_vob_vob_h_t, &hp));
             EXPECT_EQ(VOB_GROUP_NONE, h.group_state);
             EXPECT_EQ(1, h.group_used);
         }},
        {"a decoded handle has no client and the null replica uuid",
         [] {
             vob_vob_h_t *h = nullptr;
             // The reply holds a single number, so the remaining fields must be set by the
             // decoder. Code that receives such a handle can test them for null until they are
             // filled in.
             ASSERT_TRUE(decode(xdr_vob_vob_h_t, w({9}), &h));
             ASSERT_NE(nullptr, h);
             EXPECT_EQ(9u, h->server_handle);
             EXPECT_EQ(nullptr, h->clnt);
             EXPECT_EQ(0, memcmp(&TBS_UUID_NULL, &h->replica_uuid, sizeof h->replica_uuid));
             EXPECT_EQ(nullptr, h->host);
             EXPECT_EQ(nullptr, h->poolmaps);
             stg_free(h);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        r.check();
    }
}

TEST(VobProto, CursorSlotsArePerThread)
{
    // Both threads encode before either decodes; each reply lands in its own thread's cell.
    std::mutex m;
    std::condition_variable cv;
    // The steps run in a fixed order: a encodes at 0, b encodes at 1, a decodes at 2 and b decodes
    // at 3. With one shared slot, b's encode would replace a's cell and the reply of 11 would land
    // in cell_b.
    int step = 0;
    auto wait_for = [&](int s) {
        std::unique_lock<std::mutex> lk(m);
        // The predicate covers both a wake-up for another step and a step that was reached before
        // this thread began to wait.
        cv.wait(lk, [&] { return step == s; });
    };
    auto advance = [&] {
        std::lock_guard<std::mutex> lk(m);
        step++;
        // Both threads wait on the same condition for different steps, so waking just one could
        // pick the wrong thread.
        cv.notify_all();
    };
    // These cells are not heap memory. That works because both replies are nonzero: a reply of 0
    // would free the cell.
    uint32_t cell_a = 1, cell_b = 2;
    vob_cursor_h_t got_a = nullptr, got_b = nullptr;
    std::thread a([&] {
        wait_for(0);
        vob_cursor_h_t c = &cell_a;
        encode(xdr_vob_cursor_h_t, &c);
        advance();
        wait_for(2);
        decode(xdr_vob_cursor_h_t, w({11}), &got_a);
        advance();
    });
    std::thread b([&] {
        wait_for(1);
        vob_cursor_h_t c = &cell_b;
        encode(xdr_vob_cursor_h_t, &c);
        advance();
        wait_for(3);
        decode(xdr_vob_cursor_h_t, w({22}), &got_b);
        advance();
    });
    // Both threads must have ended before their results are read and before the cells they point
    // to go out of scope.
    a.join();
    b.join();
    EXPECT_EQ(&cell_a, got_a);
    EXPECT_EQ(&cell_b, got_b);
    EXPECT_EQ(11u, cell_a);
    EXPECT_EQ(22u, cell_b);
    EXPECT_EQ(1, vobrpc_clntxdr_initialized());
}

// --- Every procedure across the wire -------------------------------------------------------

namespace {

// Gives every field of a record a distinct sample value. The records'
// code() templates drive it as they drive a stream.
template <class Side>
class filler {
public:
    // The filler owns the memory it puts into a record, so it must outlive the record's last use.
    // Access lists are kept apart because they are released by their own function.
    ~filler()
    {
        for (void *p : heap_)
            stg_free(p);
        for (tbs_sid_acl_h acl : acls_)
            tbs_sid_acl_free(&acl);
    }
    // The comma operator makes the assignment and then yields TRUE, the result that code() expects
    // from a stream operation.
    bool_t u32(uint32_t &v) { return v = next(), TRUE; }
    bool_t i32(int32_t &v) { return v = (int32_t)next(), TRUE; }
    bool_t uuid(tbs_uuid_t &v) { return fill_id(v), TRUE; }
    bool_t oid(tbs_oid_t &v) { return fill_id(v), TRUE; }
    // The second part is kept below 1000000, the range of a microsecond count.
    bool_t tv(tbs_timeval_t &v) { return v = {(int32_t)next(), (int32_t)(next() % 1000000)}, TRUE; }
    bool_t fstat(tbs_fstat_db_t &v) { return fill(v), TRUE; }
    template <class T>
    bool_t rec(bool_t (*)(XDR *, T *), T &v)
    {
        return fill(v), TRUE;
    }
    bool_t str(char *&s) { return s = text_of(6), TRUE; }
    bool_t text(char *&s, uint32_t) { return s = text_of(5), TRUE; }
    template <class T>
    bool_t list(bool_t (*)(XDR *, T *), uint32_t &count, T *&v, uint32_t)
    {
        // Two elements are enough to show a wrong order or a lost element, and stay well below the
        // batch sizes in the filled requests.
        count = 2;
        v = alloc<T>(count);
        for (uint32_t i = 0; i < count; i++)
            fill(v[i]);
        return TRUE;
    }
    bool_t pair_lists(uint32_t &count, uint32_t *&a, uint32_t *&b, uint32_t)
    {
        count = 2;
        a = alloc<uint32_t>(2);
        b = alloc<uint32_t>(2);
        for (int i = 0; i < 2; i++)
            a[i] = next(), b[i] = next();
        return TRUE;
    }
    bool_t nsdir_entries(uint32_t &count, vob_nsdir_entry_t *&e, char *&names, uint32_t, uint32_t)
    {
        count = 2;
        e = alloc<vob_nsdir_entry_t>(2);
        // The names are 4 and 5 characters long, so the lengths differ between entries. Each has
        // its own allocation, which is why the shared name buffer is left null.
        for (int i = 0; i < 2; i++)
            e[i] = {next(), next(), text_of(4 + i)};
        names = nullptr;
        return TRUE;
    }
    template <class T>
    bool_t pointer(bool_t (*)(XDR *, T *), T *&p)
    {
        p = alloc<T>(1);
        fill(*p);
        return TRUE;
    }
    bool_t handle(typename Side::handle_over &h)
    {
        // The two sides hold a request's handle differently: the client has a pointer to a full
        // handle, the serving side a small value of number and state. Both are filled with the
        // same two facts.
        if constexpr (std::is_pointer_v<typename Side::handle_over>) {
            h = alloc<vob_vob_h_t>(1);
            h->server_handle = next();
            h->group_state = VOB_GROUP_OPEN;
        } else {
            h = {next(), VOB_GROUP_OPEN};
        }
        return TRUE;
    }
    bool_t new_handle(typename Side::handle_back &h)
    {
        // A client reply is filled by decoding, so using this on the client side is a mistake that
        // stops the build.
        static_assert(!std::is_pointer_v<typename Side::handle_back>, "replies are filled on the serving side");
        return h = next(), TRUE;
    }
    bool_t cursor(typename Side::cursor &c)
    {
        // The same split as for handles: a pointer to a cell on the client, the number itself on
        // the serving side.
        if constexpr (std::is_pointer_v<typename Side::cursor>) {
            c = alloc<uint32_t>(1);
            *c = next();
        } else {
            c = next();
        }
        return TRUE;
    }

private:
    // The counter starts at 100, so the first value is 101. Limits in a request therefore exceed
    // the two elements that lists get.
    uint32_t next() { return ++n_; }
    template <class T>
    T *alloc(size_t n)
    {
        void *p = stg_malloc((int)(n * sizeof(T)));
        // Zeroed memory means that fields no fill function sets are null or 0, not leftovers.
        memset(p, 0, n * sizeof(T));
        heap_.push_back(p);
        return static_cast<T *>(p);
    }
    char *text_of(size_t len)
    {
        // The extra byte stays zero from alloc and ends the string.
        char *s = alloc<char>(len + 1);
        for (size_t i = 0; i < len; i++)
            s[i] = (char)('a' + (next() % 26));
        return s;
    }
    template <class T>
    void fill_id(T &v)
    {
        uint8_t *b = reinterpret_cast<uint8_t *>(&v);
        for (size_t i = 0; i < sizeof v; i++)
            b[i] = (uint8_t)next();
    }
    credutl_sid_t sid() { return credutl_uid_to_sid((int)(next() % 60000)); }
    void fill(uint32_t &v) { v = next(); }
    void fill(tbs_fstat_db_t &v)
    {
        v = {};
        v.type = 1;
        v.mode = 0644;
        v.nlink = next();
        v.usid = sid();
        v.gsid = credutl_gid_to_sid((int)(next() % 60000));
        // Both halves of the size are nonzero, so a routine that dropped the upper 32 bits would
        // be noticed.
        v.size = ((uint64_t)next() << 32) | next();
        v.ino = next();
        v.mtime = {(int32_t)next(), 5};
    }
    void fill(vob_ckout_t &v)
    {
        v = {next(), next(), next(), {}};
        fill_id(v.view_uuid);
    }
    template <class T>
    void fill_event(T &v)
    {
        v.event_num = next();
        v.kind = (int32_t)next();
        v.obj = next();
        fill_id(v.obj_oid);
        v.elem = next();
        fill_id(v.elem_oid);
        v.op = (int32_t)next();
    }
    // The two event forms share the fields set by fill_event; this one has word5 in addition.
    void fill(vob_event_t &v) { fill_event(v), v.word5 = next(); }
    void fill(vob_event_legacy_t &v) { fill_event(v); }
    void fill(vob_cltxt_prep_t &v)
    {
        fill_id(v.ver_oid);
        v.src_form = 1;
        for (char *s : {v.cltxt_pool, v.cltxt_name, v.src_pool, v.src_pname, v.tmgr, v.cltxt_container})
            snprintf(s, VOB_TMGR_SIZE, "p%u", next());
    }
    void fill(vob_eacl_info_t &v)
    {
        v.count = 2;
        for (int i = 0; i < 2; i++) {
            // The lists get one and two entries, so that a count taken from the wrong list shows
            // up.
            tbs_sid_acl_h acl = alloc_acl(i + 1);
            v.pairs[i] = {(int32_t)(5 + i), acl};
        }
    }
    tbs_sid_acl_h alloc_acl(uint32_t n)
    {
        // Allocated with stg_malloc directly and not through alloc(), because tbs_sid_acl_free
        // releases it later. Recording it in heap_ too would free it twice.
        auto *acl = static_cast<tbs_sid_acl_h>(stg_malloc(sizeof(tbs_sid_acl_s)));
        acl->count = n;
        acl->entries = static_cast<tbs_sid_ace_t *>(stg_malloc((int)(n * sizeof(tbs_sid_ace_t))));
        for (uint32_t i = 0; i < n; i++)
            acl->entries[i] = {sid(), next()};
        acls_.push_back(acl);
        return acl;
    }
    void fill(credutl_sid_credentials_t &v)
    {
        v.user = sid();
        v.group = sid();
        v.count = 3;
        for (int i = 0; i < v.count; i++)
            v.groups[i] = sid();
    }
    void fill(credutl_whole_credentials_t &v)
    {
        v.user = sid();
        v.group = sid();
        v.count = 40; // more than the SID form holds
        v.groups = alloc<credutl_sid_t>(40);
        // The 40 groups are written to the separate array allocated above, where the SID form
        // keeps its groups inside the record.
        for (int i = 0; i < v.count; i++)
            v.groups[i] = sid();
    }

    uint32_t n_ = 100; // sizes and batch sizes come out above what the records hold
    std::vector<void *> heap_;
    std::vector<tbs_sid_acl_h> acls_;
};

// Writes every field of a record as text, so that the two sides of the
// wire can be compared. Plain values are written as their own encoding.
template <class Side>
class dumper {
public:
    std::string text() const { return out_.str(); }
    bool_t u32(uint32_t &v) { return out_ << v << ' ', TRUE; }
    bool_t i32(int32_t &v) { return out_ << v << ' ', TRUE; }
    bool_t uuid(tbs_uuid_t &v) { return put(xdr_tbs_uuid_t, v); }
    bool_t oid(tbs_oid_t &v) { return put(xdr_tbs_oid_t, v); }
    bool_t tv(tbs_timeval_t &v) { return put(xdr_timeval, v); }
    bool_t fstat(tbs_fstat_db_t &v) { return put(xdr_tbs_fstat_db_t, v); }
    template <class T>
    bool_t rec(bool_t (*fn)(XDR *, T *), T &v)
    {
        return put(fn, v);
    }
    // A null string is written like an empty one, so the text cannot tell the two apart.
    bool_t str(char *&s) { return out_ << '"' << (s ? s : "") << "\" ", TRUE; }
    bool_t text(char *&s, uint32_t) { return str(s); }
    template <class T>
    bool_t list(bool_t (*fn)(XDR *, T *), uint32_t &count, T *&v, uint32_t)
    {
        out_ << '[' << count << ": ";
        for (uint32_t i = 0; i < count; i++)
            put(fn, v[i]);
        return out_ << "] ", TRUE;
    }
    bool_t pair_lists(uint32_t &count, uint32_t *&a, uint32_t *&b, uint32_t)
    {
        out_ << '[' << count << ": ";
        for (uint32_t i = 0; i < count; i++)
            out_ << a[i] << '/' << b[i] << ' ';
        return out_ << "] ", TRUE;
    }
    // The name buffer is left out of the text: it is storage, not a value, and the two sides use
    // it differently. The names are reached through the entries.
    bool_t nsdir_entries(uint32_t &count, vob_nsdir_entry_t *&e, char *&, uint32_t, uint32_t)
    {
        out_ << '[' << count << ": ";
        for (uint32_t i = 0; i < count; i++)
            out_ << e[i].cookie << '/' << e[i].dbid << '/' << e[i].name << ' ';
        return out_ << "] ", TRUE;
    }
    template <class T>
    bool_t pointer(bool_t (*fn)(XDR *, T *), T *&p)
    {
        return p ? put(fn, *p) : (out_ << "nil ", TRUE);
    }
    bool_t handle(typename Side::handle_over &h)
    {
        // Both branches must write the same format, since the text of a client's pointer is
        // compared with that of the serving side's value.
        if constexpr (std::is_pointer_v<typename Side::handle_over>)
            out_ << "h" << h->server_handle << '/' << h->group_state << ' ';
        else
            out_ << "h" << h.server_handle << '/' << h.group_state << ' ';
        return TRUE;
    }
    bool_t new_handle(typename Side::handle_back &h)
    {
        // A null handle is written as 0, the same text that a serving side gives for the number 0.
        if constexpr (std::is_pointer_v<typename Side::handle_back>)
            out_ << "h" << (h ? h->server_handle : 0) << ' ';
        else
            out_ << "h" << h << ' ';
        return TRUE;
    }
    bool_t cursor(typename Side::cursor &c)
    {
        if constexpr (std::is_pointer_v<typename Side::cursor>)
            out_ << "c" << (c ? *c : 0) << ' ';
        else
            out_ << "c" << c << ' ';
        return TRUE;
    }

private:
    template <class T>
    bool_t put(bool_t (*fn)(XDR *, T *), T &v)
    {
        static const char hex[] = "0123456789abcdef";
        // Each byte becomes two hex digits, high half first, so 0x2a is written as "2a". Values
        // without a simple text form are compared this way through their own XDR routine.
        for (uint8_t b : encode(fn, &v))
            out_ << hex[b >> 4] << hex[b & 15];
        return out_ << ' ', TRUE;
    }
    std::ostringstream out_;
};

template <template <class> class R, class Side>
std::string dump(R<Side> &rec)
{
    dumper<Side> d;
    rec.code(d);
    return d.text();
}

// A request filled on the client, sent, and read by the serving side; a
// reply filled on the serving side, sent, and read by the client within the
// bounds of the request. Both arrive field for field.
template <template <class> class O, template <class> class B>
void round_trip(bool_t (*xdr_over)(XDR *, O<C> *), bool_t (*xdr_back)(XDR *, B<C> *))
{
    filler<C> cf;
    O<C> creq{};
    creq.code(cf);
    // The text is taken before encoding because encoding can change the request, as it does with a
    // handle's group state.
    const std::string sent = dump(creq);
    const bytes req_wire = encode(xdr_over, &creq);
    // The request's cursor cell belongs to cf. Left in the slot, it would be reused by the reply's
    // decode and freed by stg_free below, and then again by cf's destructor.
    vobrpc_clntxdr_clear_slot();
    O<S> sreq{};
    ASSERT_TRUE(decode(vob_xdr<S, O>, req_wire, &sreq));
    EXPECT_EQ(sent, dump(sreq));
    // Encoding what was decoded must give the same bytes, which checks the serving side's encoder
    // as well as its decoder.
    EXPECT_EQ(req_wire, encode(vob_xdr<S, O>, &sreq));
    xfree(vob_xdr<S, O>, &sreq);

    filler<S> sf;
    B<S> srep{};
    srep.code(sf);
    const bytes rep_wire = encode(vob_xdr<S, B>, &srep);
    B<C> crep{};
    // The reply takes its bounds from the request before it is decoded. The request was filled
    // with numbers above 100, so they do not get in the way here.
    vob_limit(creq, crep);
    ASSERT_TRUE(decode(xdr_back, rep_wire, &crep, true, true));
    EXPECT_EQ(dump(srep), dump(crep));
    // The check is made at compile time, because not every reply has these members. A cursor or
    // handle made by the decoder is released here, separately from what xfree releases.
    if constexpr (requires { crep.cursor; })
        stg_free(crep.cursor);
    if constexpr (requires { crep.handle; })
        stg_free(crep.handle);
    xfree(xdr_back, &crep);
}

} // namespace

TEST(VobProto, EveryProcedureCrossesTheWire)
{
    struct row {
        int proc;
        std::function<void()> run;
    };
    std::vector<row> rows;
// The row pastes the procedure's name into its two client routines: vob_obj_get_name gives
// xdr_vob_obj_get_name_V2_over and xdr_vob_obj_get_name_V2_back. The over and back arguments name
// the record templates, and call is not used.
#define VOB_TRIP(n, proc, call, over, back)                                                                       \
    rows.push_back({n, [] { round_trip<over, back>(xdr_##proc##_V2_over, xdr_##proc##_V2_back); }});
    // The two lists together must yield 74 rows, which is the 87 procedure numbers less the 13
    // retired ones.
    VOB_PROC_LIST(VOB_TRIP)
    VOB_PROC_LIST_DIRECT(VOB_TRIP)
#undef VOB_TRIP
    EXPECT_EQ(74u, rows.size());
    for (const row &r : rows) {
        SCOPED_TRACE("procedure " + std::to_string(r.proc));
        // A failed ASSERT in round_trip returns from that function alone, so the remaining
        // procedures still run.
        r.run();
    }
}

TEST(VobProto, ProcedureTable)
{
    // Retired numbers keep a place in the table under a common name, without routines, so a lookup
    // by number still finds an entry.
    const std::set<int> retired = {11, 14, 29, 30, 31, 35, 36, 43, 46, 50, 60, 61, 62};
    // These have encoding routines but are marked as not sent; the other procedures in use must be
    // marked as sent.
    const std::set<int> unsent = {20, 22, 23, 51, 53, 75, 76};
    for (int n = 1; n <= VOBRPC_NPROCS; n++) {
        SCOPED_TRACE(n);
        const vobrpc_proc_t *p = vobrpc_proc_lookup(n);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(n, p->proc);
        if (retired.count(n)) {
            EXPECT_STREQ("old-rpc", p->name);
            EXPECT_EQ(nullptr, p->xdr_over);
            EXPECT_EQ(nullptr, p->xdr_back);
            EXPECT_EQ(nullptr, p->call_name);
            EXPECT_FALSE(p->sent);
            continue;
        }
        EXPECT_NE(nullptr, p->xdr_over);
        EXPECT_NE(nullptr, p->xdr_back);
        EXPECT_EQ(unsent.count(n) == 0, p->sent);
        // Procedures 17 and 18 must have no call name, and the others still in use must have one.
        EXPECT_EQ(n == 17 || n == 18, p->call_name == nullptr);
    }
    // Numbers on either side of the range, 0 and 88, have no entry and give null.
    EXPECT_EQ(nullptr, vobrpc_proc_lookup(0));
    EXPECT_EQ(nullptr, vobrpc_proc_lookup(88));
    // The call name cannot be derived from the procedure name: some add _V2 alone, 1 and 58 add
    // _with_connect_V2, and 74 adds _rpc_V2.
    struct {
        int proc;
        const char *name;
        const char *call;
    } const named[] = {
        {1, "vobrpc_contact_call", "vobrpc_contact_call_with_connect_V2"},
        {6, "vob_branch_get_ver", "vob_branch_get_ver_V2"},
        {58, "vob_ob_register_replica", "vob_ob_register_replica_with_connect_V2"},
        {74, "vob_ob_get_vob_owner_sid", "vob_ob_get_vob_owner_sid_rpc_V2"},
        {86, "vob_ob_check_vob_access_whole", "vob_ob_check_vob_access_whole_V2"},
        {87, "vob_ob_next_objs", "vob_ob_next_objs_V2"},
    };
    for (const auto &e : named) {
        EXPECT_STREQ(e.name, vobrpc_proc_lookup(e.proc)->name);
        EXPECT_STREQ(e.call, vobrpc_proc_lookup(e.proc)->call_name);
    }
    EXPECT_STREQ("vob_nsdir_next_entries", vobrpc_proc_lookup(17)->name);
}

// A reply may not carry more than its request asked for; nothing is
// written past the caller's storage.
TEST(VobProto, RepliesAreBoundedByTheirRequests)
{
    // Text of 10 bytes into a buffer of 8 (the terminator counts): refused, buffer untouched.
    {
        // The record's field is not const, so the literal needs a cast; encoding only reads it.
        vob_text_back<S> rep{0, const_cast<char *>("0123456789"), 0};
        const bytes wire = encode(vob_xdr<S, vob_text_back>, &rep);
        vob_obj_get_name_V2_over_t req{};
        // Ten characters and the terminator need 11 bytes, so 8 and 10 are refused and 11 is the
        // smallest size that works.
        for (uint32_t size : {8u, 10u, 11u}) {
            SCOPED_TRACE(size);
            req.size = size;
            char buf[16];
            memset(buf, '#', sizeof buf);
            vob_obj_get_name_V2_back_t back{};
            // A text pointer that is already set makes the decoder write into the caller's buffer.
            back.text = buf;
            vob_limit(req, back);
            const bool ok = decode(xdr_vob_obj_get_name_V2_back, wire, &back, true, true);
            EXPECT_EQ(size == 11, ok);
            // The buffer is larger than the sizes tried, so a write past the stated size would
            // show as a changed '#' and not damage other memory.
            for (size_t i = size; i < sizeof buf; i++)
                EXPECT_EQ('#', buf[i]) << i;
            if (ok) {
                EXPECT_STREQ("0123456789", buf);
            }
        }
    }
    // Three dbids against a batch of 2.
    {
        vob_dbid_t three[] = {4, 5, 6};
        vob_dbids_back<S> rep{0, 0, 3, three, 0};
        const bytes wire = encode(vob_xdr<S, vob_dbids_back>, &rep);
        vob_branch_next_vers_V2_over_t req{};
        req.batch = 2;
        vob_dbid_t mine[2] = {0, 0};
        vob_branch_next_vers_V2_back_t back{};
        back.dbids = mine;
        vob_limit(req, back);
        EXPECT_FALSE(decode(xdr_vob_branch_next_vers_V2_back, wire, &back, true, true));
        // The count of 3 is refused before an element is stored; otherwise the first slot would
        // hold 4.
        EXPECT_EQ(0u, mine[0]);
        req.batch = 3;
        // Resetting the reply drops the pointer to mine, so the decoder allocates the list itself
        // and xfree has to release it.
        back = {};
        vob_limit(req, back);
        ASSERT_TRUE(decode(xdr_vob_branch_next_vers_V2_back, wire, &back, true, true));
        EXPECT_EQ(3u, back.count);
        xfree(xdr_vob_branch_next_vers_V2_back, &back);
    }
    // Directory entries whose names overflow the name buffer, and too many entries.
    {
        // With their terminators the names take 4 and 6 bytes, 10 in all. A buffer of 10 is
        // therefore just enough and 9 is too small, while the last case has room for the names but
        // allows only one entry.
        vob_nsdir_entry_t two[] = {{2, 10, const_cast<char *>("abc")}, {3, 11, const_cast<char *>("defgh")}};
        vob_nsdir_back<S> rep{0, 2, two, nullptr, 1, 0, 0};
        const bytes wire = encode(vob_xdr<S, vob_nsdir_back>, &rep);
        struct {
            uint32_t names;
            uint32_t entries;
            bool ok;
        } const cases[] = {{10, 2, true}, {9, 2, false}, {10, 1, false}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.names);
            vob_nsdir_next_entries_V2_over_t req{};
            req.names_size = c.names;
            req.entries_len = c.entries;
            char names[16];
            memset(names, '#', sizeof names);
            vob_nsdir_entry_t entries[2]{};
            vob_nsdir_next_entries_V2_back_t back{};
            // Both the names and the entries go to the caller's storage, and vob_limit sets how
            // much of each may be used.
            back.names = names;
            back.entries = entries;
            vob_limit(req, back);
            EXPECT_EQ(c.ok, decode(xdr_vob_nsdir_next_entries_V2_back, wire, &back, true, true));
            for (size_t i = c.names; i < sizeof names; i++)
                EXPECT_EQ('#', names[i]) << i;
            if (c.ok) {
                // The second name is checked because it ends at the buffer's last byte, the
                // tightest spot in the case that fits.
                EXPECT_STREQ("defgh", entries[1].name);
                EXPECT_EQ(1u, back.end);
            }
        }
    }
}
