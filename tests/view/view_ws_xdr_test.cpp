// Golden bytes, round trips, limits and malformed input of the snapshot and
// automatic views' records. Every decode is freed through XDR_FREE, so a
// leak of a decoded string, array or optional record fails under LSan.
#include "lib/view/view_ws_xdr.h"

#include "tests/support/xdrtest.h"
#include "tests/view/view_xdr_sample.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace xdrtest;

namespace {

// Checks the wire form of the workspace records in both directions: sample structures are encoded
// and compared with hand-composed bytes, and those bytes are decoded and encoded again. The sample
// functions and the byte constants come in pairs, so a changed field value needs the same change
// in its constant. The constants are initialised from top to bottom, which means a composed one
// must stand below its parts. expect_golden_on_heap does the round trip for a single record, while
// all_wires feeds the damaged-input test. Further tests cover optional records, length and count
// limits, and what the encoder refuses.
tbs_uuid_t uuid_a() { return viewxdrtest::sample_uuid(); }
// A second id whose bytes differ from the first, so records that carry several ids show it when
// two different ones change places.
tbs_uuid_t uuid_b()
{
    tbs_uuid_t u;
    EXPECT_EQ(0, tbs_str_to_uuid("fedcba98.76543210.fedc.ba:98:76:54:32:10", &u));
    return u;
}
const bytes A = viewxdrtest::UUID_BYTES;
// The words of uuid_b as they travel: the dotted text without its punctuation, cut into four
// groups of eight hex digits.
const bytes B = w({0xfedcba98, 0x76543210, 0xfedcba98, 0x76543210});
// What a zeroed oid looks like on the wire: it is sent as four zero words and not left out.
const bytes NULL_ID = w({0, 0, 0, 0});

using viewxdrtest::decoder;
using viewxdrtest::oid_of;
using viewxdrtest::sample_hdr;
using viewxdrtest::SID_NOBODY;
using viewxdrtest::SID_UID5;
const bytes HDR = viewxdrtest::HDR_BYTES;
// The second word is the status. At 0 the reply's body follows the header; the tests with a
// nonzero status expect the header alone.
const view_hdr_reply_t OK_HDR{11, 0};
const bytes OK = w({11, 0});

view_fhandle_t ws_sample_fh(uint32_t dbid)
{
    view_fhandle_t fh{};
    fh.vob_uuid = uuid_b();
    fh.obj_dbid = dbid;
    // Element and object get different numbers so that exchanging them would change the bytes.
    fh.elem_dbid = dbid + 1;
    fh.gen = 3;
    fh.flags = 2;
    return fh;
}
// The uuid is followed by five words. For dbid 42 they are 42, 43, 3, 2 and a closing 0, which
// sample handles do not set.
bytes ws_fh_bytes(uint32_t dbid) { return cat({B, w({dbid, dbid + 1, 3, 2, 0})}); }


tbs_fstat_db_t sample_fstat()
{
    tbs_fstat_db_t st{};
    st.type = 1;
    st.mode = 0644;
    st.nlink = 1;
    // Owner and group use different kinds of id, a uid and "nobody", so the two cannot be
    // exchanged unnoticed.
    st.usid = credutl_uid_to_sid(5);
    st.gsid = CREDUTL_SID_NOBODY;
    st.size = 0x500000003ull; // a size past 32 bits keeps its high word
    st.ino = 77;
    st.xtime = {1, 2};
    st.atime = {3, 4};
    st.mtime = {5, 6};
    st.ctime = {7, 8};
    return st;
}
// type, mode, nlink, owner, group, size (hyper, high word first), inode, four timevals
const bytes WS_FSTAT = cat({w({1, 0644, 1}), SID_UID5, SID_NOBODY, w({5, 3, 77, 1, 2, 3, 4, 5, 6, 7, 8})});

view_vstat_t sample_vstat(uint32_t mtype)
{
    view_vstat_t vs{};
    vs.fstat = sample_fstat();
    // The meta-type is a parameter so that the two statuses inside one update record can differ, 5
    // for the object and 1 for the element.
    vs.mtype = mtype;
    vs.elem_oid = oid_of(uuid_a());
    vs.obj_oid = oid_of(uuid_b());
    // The rolemap oid between the two times is left zero, which is why vstat_bytes has NULL_ID
    // there.
    vs.event_time = {9, 10};
    vs.acl_time = {11, 12};
    return vs;
}
// file status; meta-type; element oid; object oid; change time; rolemap oid; ACL time
bytes vstat_bytes(uint32_t mtype) { return cat({WS_FSTAT, w({mtype}), A, B, w({9, 10}), NULL_ID, w({11, 12})}); }

view_ws_wso_info_t sample_info()
{
    view_ws_wso_info_t i{};
    i.fstat = sample_fstat();
    i.cksum = 0xc0ffee;
    i.flags = 0x30;
    return i;
}
// The nested file status goes out in full before the checksum and the flags, with no marker or
// length in front of it.
const bytes INFO = cat({WS_FSTAT, w({0xc0ffee, 0x30})});

view_frz_load_scope_info_t sample_scope(const char *name)
{
    view_frz_load_scope_info_t s{};
    s.load_scope_oid = oid_of(uuid_a());
    // Copies without a length check into a fixed array, so callers must pass a name that fits
    // together with its NUL.
    strcpy(s.name, name);
    s.word = 0x1234;
    s.flags = 42;
    // The uuid is set last because it is also last on the wire, after the name, the word and the
    // flags.
    s.uuid = uuid_b();
    return s;
}
// scope oid; name; u_long word; u_int stamp; uuid (wire order differs from memory)
bytes scope_bytes(const char *name) { return cat({A, str(name), w({0x1234, 42}), B}); }

view_ws_wso_upd_info_compat_t sample_upd_compat()
{
    view_ws_wso_upd_info_compat_t u{};
    // These two flags are the lowest and the highest named ones, 0x1 and 0x20000, so the golden
    // word is 0x20001.
    u.flags = VIEW_WS_WSO_UPD_NEED_CKSUM_CHK | VIEW_WS_WSO_UPD_LOAD_SCOPE_CHANGED;
    u.action = VIEW_WS_WSO_UPD_ACTION_OVERWRITE;
    u.fstat = sample_fstat();
    u.prev_cksum = 99;
    u.name_state = VIEW_WS_NAME_STATE_OLD_VERSION;
    u.text_loc = uuid_a();
    strcpy(u.text, ".s/00012/abc");
    // The ids alternate: previous replica and version are B and A, the new ones A and B.
    // Exchanging the previous pair with the new pair therefore changes the bytes.
    u.prev_replica_uuid = uuid_b();
    u.prev_ver_oid = oid_of(uuid_a());
    u.new_replica_uuid = uuid_a();
    u.new_ver_oid = oid_of(uuid_b());
    return u;
}
// flags; action; file status; old checksum; name state; text location; text;
// previous replica, version; new replica, version; name (empty); 0
const bytes UPD_COMPAT =
    cat({w({0x20001, 1}), WS_FSTAT, w({99, 7}), A, str(".s/00012/abc"), B, A, A, B, str(""), w({0})});

view_ws_wso_upd_info_t sample_upd()
{
    view_ws_wso_upd_info_t u{};
    // Fills the base part from the compat sample, so the shared fields have one source and the
    // golden bytes can reuse UPD_COMPAT as their start.
    static_cast<view_ws_wso_upd_info_compat_t &>(u) = sample_upd_compat();
    u.obj_vstat = sample_vstat(5);
    u.elem_vstat = sample_vstat(1);
    u.dir_elem_oid = oid_of(uuid_b());
    u.generation = 0x77;
    return u;
}
// The newer record is the compat form with fields appended: two full statuses, the directory's
// element oid and a generation word.
const bytes UPD = cat({UPD_COMPAT, vstat_bytes(5), vstat_bytes(1), B, w({0x77})});

// The record encodes to the golden bytes on both paths; the bytes decode
// (word by word) into a record that encodes to them again; the decoded
// record is freed.
template <class T>
void expect_golden_on_heap(const char *what, bool_t (*fn)(XDR *, T *), T *rec, const bytes &golden)
{
    SCOPED_TRACE(what);
    // Encoded twice because the two encoding paths are separate code that has to agree; the second
    // call, with false, selects the word by word one.
    EXPECT_EQ(golden, encode(fn, rec));
    EXPECT_EQ(golden, encode(fn, rec, false));
    // make_unique zeroes the record, so its pointers start as null and the decoder allocates what
    // they need. A record with leftover pointers would have them taken for memory to fill.
    auto back = std::make_unique<T>();
    // ASSERT leaves this helper only; the calling test goes on with its next record.
    ASSERT_TRUE(decode(fn, golden, back.get(), false));
    // Compares encoded bytes instead of the structures, whose pointers differ after a decode even
    // when the contents match.
    EXPECT_EQ(golden, encode(fn, back.get()));
    // Releases what the decoder attached to the record; the record itself belongs to the
    // unique_ptr.
    xfree(fn, back.get());
}

// Decodes into a fresh record, frees it whatever happened; whether it decoded.
struct WireCase {
    const char *what;
    bytes wire;
    // Hides the record type, so one table can hold decoders for different records.
    std::function<bool(const bytes &)> dec;
};

// Every record's golden wire form, for the malformed-input tests.
std::vector<WireCase> all_wires()
{
    // The two handles differ, 42 for the directory and 50 for the link's target, so a record with
    // both shows their order.
    const bytes DIR = ws_fh_bytes(42), TDIR = ws_fh_bytes(50);
    // A row gives the words in wire order. Optional parts start with a presence word and arrays
    // with a count, and replies start with OK because a failed status would end them after the
    // header. A new record type needs a row here to be covered by the cut and corruption test.
    return {
        {"wso info", INFO, decoder(xdr_view_ws_wso_info_t)},
        {"wso info pointer", cat({w({1}), INFO}), decoder(xdr_view_ws_wso_info_p_t)},
        {"unvisited", cat({str("d/e"), str("f"), A, B, A}), decoder(xdr_view_ws_unvisited_wso_t)},
        {"unvisited pointer", cat({w({1}), str("d/e"), str("f"), A, B, A}), decoder(xdr_view_ws_unvisited_wso_p_t)},
        {"unvisited compat pointer", cat({w({1}), str("d"), str("f"), A, B}),
         decoder(xdr_view_ws_unvisited_wso_p_t_compat)},
        {"load scope", scope_bytes("/vobs/src"), decoder(xdr_view_frz_load_scope_info_t)},
        {"reload info", cat({w({100, 200}), str("ann"), str("update")}), decoder(xdr_view_frz_reload_info_t)},
        {"upd info compat", UPD_COMPAT, decoder(xdr_view_ws_wso_upd_info_compat_t)},
        {"upd info", UPD, decoder(xdr_view_ws_wso_upd_info_t)},
        {"load one object", cat({HDR, DIR, str("a/b"), str("c.c"), w({4, 1000, 1}), INFO, A}),
         decoder(xdr_view_ws_load_one_object_req_t)},
        {"load one object v9plus", cat({HDR, B, DIR, str("a/b"), str("c.c"), w({4, 1000, 1}), INFO, A}),
         decoder(xdr_view_ws_load_one_object_v9plus_req_t)},
        {"load one slink", cat({HDR, DIR, str("a"), str("l"), TDIR, str("t"), w({0, 1000, 1}), INFO, NULL_ID}),
         decoder(xdr_view_ws_load_one_slink_req_t)},
        {"load one slink v9plus",
         cat({HDR, A, DIR, str("a"), str("l"), TDIR, str("t"), w({0, 1000, 0}), NULL_ID}),
         decoder(xdr_view_ws_load_one_slink_v9plus_req_t)},
        {"upd wso attrs", cat({HDR, str("a"), str("b"), w({3, 77, 1000})}), decoder(xdr_view_ws_upd_wso_attrs_req_t)},
        {"is modified", cat({HDR, str("a/b"), w({1}), INFO}), decoder(xdr_view_ws_is_modified_wso_ext_req_t)},
        {"begin session", cat({HDR, w({0x11}), str("ann"), str("upd")}),
         decoder(xdr_view_ws_begin_load_session_req_t)},
        {"begin session v9plus", cat({HDR, w({0x11}), str("ann"), str("upd"), w({5})}),
         decoder(xdr_view_ws_begin_load_session_v9plus_req_t)},
        {"end session", cat({HDR, w({1})}), decoder(xdr_view_ws_end_load_session_req_t)},
        {"scope aliases", cat({HDR, w({2}), str("a"), str("b/c")}), decoder(xdr_view_ws_get_scope_aliases_req_t)},
        {"obj scopes", cat({HDR, A, B, w({0xffffffff})}), decoder(xdr_view_ws_get_obj_scopes_req_t)},
        {"unvisited request", cat({HDR, w({9, 1}), str("src"), w({50})}),
         decoder(xdr_view_ws_get_unvisited_wsos_req_t)},
        {"invalidate", cat({HDR, str("a/b"), w({2})}), decoder(xdr_view_ws_invalidate_object_req_t)},
        {"unload", cat({HDR, str("a/b")}), decoder(xdr_view_ws_unload_one_object_req_t)},
        {"unload ext", cat({HDR, w({1, 2}), str("a/b")}), decoder(xdr_view_ws_unload_one_object_ext_req_t)},
        {"rename", cat({HDR, str("a"), str("b"), str("c"), str("d")}), decoder(xdr_view_ws_rename_object_req_t)},
        {"is frozen", cat({HDR, str("a"), str("b")}), decoder(xdr_view_ws_is_frozen_object_req_t)},
        {"set load scope", cat({HDR, A, str("/vobs/src"), B, scope_bytes("/vobs/src")}),
         decoder(xdr_view_frz_set_load_scope_req_t)},
        {"create db", HDR, decoder(xdr_view_ws_create_db_req_t)},
        {"get load scopes", HDR, decoder(xdr_view_frz_get_load_scopes_req_t)},
        {"get gen", HDR, decoder(xdr_view_frz_get_gen_req_t)},
        {"load reply", cat({OK, UPD_COMPAT, DIR}), decoder(xdr_view_ws_load_one_object_reply_t)},
        {"load reply v9plus", cat({OK, UPD, DIR}), decoder(xdr_view_ws_load_one_object_v9plus_reply_t)},
        {"is modified reply", cat({OK, w({1, 0, 5, 6})}), decoder(xdr_view_ws_is_modified_wso_ext_reply_t)},
        {"begin reply", cat({OK, w({0})}), decoder(xdr_view_ws_begin_load_session_reply_t)},
        {"begin reply v9plus", cat({OK, w({1, 8})}), decoder(xdr_view_ws_begin_load_session_v9plus_reply_t)},
        {"aliases reply", cat({OK, w({1}), str("x")}), decoder(xdr_view_ws_get_scope_aliases_reply_t)},
        {"obj scopes reply", cat({OK, w({2}), str("x"), str("y")}), decoder(xdr_view_ws_get_obj_scopes_reply_t)},
        {"scopes reply", cat({OK, w({1}), str("x")}), decoder(xdr_view_frz_get_scopes_reply_t)},
        {"unvisited reply", cat({OK, w({3, 2, 1}), str("d"), str("f"), A, B, w({0})}),
         decoder(xdr_view_ws_get_unvisited_wsos_reply_t)},
        {"unvisited reply v9plus",
         cat({OK, w({3, 2, 1}), str("d"), str("f"), A, B, B, w({1}), str(""), str(""), A, A, A}),
         decoder(xdr_view_ws_get_unvisited_wsos_v9plus_reply_t)},
        {"is frozen reply", cat({OK, w({1})}), decoder(xdr_view_ws_is_frozen_object_reply_t)},
        {"freeze state reply", cat({OK, w({2})}), decoder(xdr_view_frz_get_freeze_state_reply_t)},
        {"reload info reply", cat({OK, w({1, 2}), str("u"), str("p")}), decoder(xdr_view_frz_get_reload_info_reply_t)},
        {"ok to set spec reply", cat({OK, w({1})}), decoder(xdr_view_frz_ok_to_set_spec_reply_t)},
        {"num frozen reply", cat({OK, w({12})}), decoder(xdr_view_frz_get_num_frozen_reply_t)},
        {"load scopes reply", cat({OK, w({2}), scope_bytes("/a"), scope_bytes("/bb")}),
         decoder(xdr_view_frz_get_load_scopes_reply_t)},
        {"gen reply", cat({OK, w({1, 2, 3, 4, 5})}), decoder(xdr_view_frz_get_gen_reply_t)},
        {"create db reply", OK, decoder(xdr_view_ws_create_db_reply_t)},
        {"end session reply", OK, decoder(xdr_view_ws_end_load_session_reply_t)},
        {"set load scope reply", OK, decoder(xdr_view_frz_set_load_scope_reply_t)},
    };
}

} // namespace

TEST(ViewWsXdr, NestedRecordsGoldenBytes)
{
    view_ws_wso_info_t info = sample_info();
    expect_golden_on_heap("wso info", xdr_view_ws_wso_info_t, &info, INFO);
    // The pointer form adds a presence word: 1 followed by the record, or a single 0 for a null
    // pointer.
    view_ws_wso_info_p_t ip = &info;
    expect_golden_on_heap("wso info, present", xdr_view_ws_wso_info_p_t, &ip, cat({w({1}), INFO}));
    view_ws_wso_info_p_t none = nullptr;
    expect_golden_on_heap("wso info, absent", xdr_view_ws_wso_info_p_t, &none, w({0}));

    char dir[] = "vobs/src", leaf[] = "main.c";
    // One sample serves both forms. The compat form ends after the version oid, so the directory's
    // element oid, A, is missing from its bytes.
    view_ws_unvisited_wso_t uv{dir, leaf, uuid_a(), oid_of(uuid_b()), oid_of(uuid_a())};
    // directory path; leaf; replica uuid; version oid; [directory element oid]
    expect_golden_on_heap("unvisited", xdr_view_ws_unvisited_wso_t, &uv, cat({str(dir), str(leaf), A, B, A}));
    expect_golden_on_heap("unvisited compat", xdr_view_ws_unvisited_wso_t_compat, &uv, cat({str(dir), str(leaf), A, B}));
    view_ws_unvisited_wso_p_t up = &uv;
    expect_golden_on_heap("unvisited, present", xdr_view_ws_unvisited_wso_p_t, &up,
                  cat({w({1}), str(dir), str(leaf), A, B, A}));
    expect_golden_on_heap("unvisited compat, present", xdr_view_ws_unvisited_wso_p_t_compat, &up,
                  cat({w({1}), str(dir), str(leaf), A, B}));

    view_frz_load_scope_info_t sc = sample_scope("/vobs/src");
    expect_golden_on_heap("load scope", xdr_view_frz_load_scope_info_t, &sc, scope_bytes("/vobs/src"));

    char user[] = "ann", proc[] = "update";
    view_frz_reload_info_t ri{100, 200, user, proc};
    expect_golden_on_heap("reload info", xdr_view_frz_reload_info_t, &ri, cat({w({100, 200}), str(user), str(proc)}));
    // Null texts are sent as empty ones, a length word of 0, and cause no failure.
    view_frz_reload_info_t ri0{0, 0, nullptr, nullptr}; // no session yet: empty texts
    expect_golden_on_heap("reload info, none", xdr_view_frz_reload_info_t, &ri0, cat({w({0, 0}), str(""), str("")}));

    view_ws_wso_upd_info_compat_t uc = sample_upd_compat();
    expect_golden_on_heap("upd info compat", xdr_view_ws_wso_upd_info_compat_t, &uc, UPD_COMPAT);
    view_ws_wso_upd_info_t ui = sample_upd();
    expect_golden_on_heap("upd info", xdr_view_ws_wso_upd_info_t, &ui, UPD);

    // Scalars are one word each, unknown enum values included.
    view_frz_state_t st = (view_frz_state_t)7;
    expect_golden_on_heap("freeze state", xdr_view_frz_state_t, &st, w({7}));
    view_ws_name_state_t ns = VIEW_WS_NAME_STATE_CHECKEDOUT;
    expect_golden_on_heap("name state", xdr_view_ws_name_state_t, &ns, w({9}));
    view_ws_wso_upd_action_t ac = VIEW_WS_WSO_UPD_ACTION_SET_MTIME;
    expect_golden_on_heap("action", xdr_view_ws_wso_upd_action_t, &ac, w({3}));
    // Bit 31 is beyond the named flags. It must survive the trip, so an unknown flag from a peer
    // is carried and not masked away.
    view_ws_wso_upd_flags_t fl = 0x80000001;
    expect_golden_on_heap("flags", xdr_view_ws_wso_upd_flags_t, &fl, w({0x80000001}));
    view_ws_cksum_t ck = 0xfffffffe;
    expect_golden_on_heap("checksum", xdr_view_ws_cksum_t, &ck, w({0xfffffffe}));
}

TEST(ViewWsXdr, RequestsGoldenBytes)
{
    // Writable arrays are used because the records hold plain char pointers, to which C++ does not
    // let a string literal be assigned.
    char pname[] = "a/b", leaf[] = "c.c", tname[] = "t", user[] = "ann", proc[] = "upd", p1[] = "src",
         p2[] = "lib/x", scope[] = "/vobs/src";
    const view_hdr_req_t h = sample_hdr();
    const view_fhandle_t dir = ws_sample_fh(42), tdir = ws_sample_fh(50);
    const bytes DIR = ws_fh_bytes(42), TDIR = ws_fh_bytes(50);
    view_ws_wso_info_t info = sample_info();

    // This request consists of the header alone, so its golden bytes are HDR and nothing more.
    view_ws_create_db_req_t cd{h};
    expect_golden_on_heap("create db", xdr_view_ws_create_db_req_t, &cd, HDR);
    // directory handle; pathname; leaf; load flags; load time; client copy; version oid
    view_ws_load_one_object_req_t lo{h, dir, pname, leaf, 4, 1000, &info, oid_of(uuid_a())};
    expect_golden_on_heap("load one object", xdr_view_ws_load_one_object_req_t, &lo,
                  cat({HDR, DIR, str(pname), str(leaf), w({4, 1000, 1}), INFO, A}));
    // Without the client's information: presence 0, then the version oid at once.
    view_ws_load_one_object_req_t lo0{h, dir, pname, leaf, 4, 1000, nullptr, {}};
    expect_golden_on_heap("load one object, no info", xdr_view_ws_load_one_object_req_t, &lo0,
                  cat({HDR, DIR, str(pname), str(leaf), w({4, 1000, 0}), NULL_ID}));
    // The v9plus form inserts one more oid between the header and the directory handle instead of
    // appending it, so the plain form is not a prefix of it.
    view_ws_load_one_object_v9plus_req_t lv{h, oid_of(uuid_b()), dir, pname, leaf, 4, 1000, nullptr, oid_of(uuid_a())};
    expect_golden_on_heap("load one object v9plus", xdr_view_ws_load_one_object_v9plus_req_t, &lv,
                  cat({HDR, B, DIR, str(pname), str(leaf), w({4, 1000, 0}), A}));
    // The target's handle and name stand between the leaf and the load flags. From the flags on,
    // the layout matches the load request for objects.
    view_ws_load_one_slink_req_t ls{h, dir, pname, leaf, tdir, tname, 8, 1001, &info, {}};
    expect_golden_on_heap("load one slink", xdr_view_ws_load_one_slink_req_t, &ls,
                  cat({HDR, DIR, str(pname), str(leaf), TDIR, str(tname), w({8, 1001, 1}), INFO, NULL_ID}));
    // The extra oid again stands directly behind the header, and the missing client copy again
    // shrinks to a 0 word before the version oid.
    view_ws_load_one_slink_v9plus_req_t lsv{h, oid_of(uuid_a()), dir, pname, leaf, tdir, tname, 8, 1001, nullptr,
                                           oid_of(uuid_b())};
    expect_golden_on_heap("load one slink v9plus", xdr_view_ws_load_one_slink_v9plus_req_t, &lsv,
                  cat({HDR, A, DIR, str(pname), str(leaf), TDIR, str(tname), w({8, 1001, 0}), B}));
    view_ws_upd_wso_attrs_req_t ua{h, pname, leaf, 3, 77, 1002};
    expect_golden_on_heap("upd wso attrs", xdr_view_ws_upd_wso_attrs_req_t, &ua,
                  cat({HDR, str(pname), str(leaf), w({3, 77, 1002})}));
    view_ws_is_modified_wso_ext_req_t im{h, pname, &info};
    expect_golden_on_heap("is modified", xdr_view_ws_is_modified_wso_ext_req_t, &im, cat({HDR, str(pname), w({1}), INFO}));
    // A null record shortens the request to the header, the path and a single 0 word.
    view_ws_is_modified_wso_ext_req_t im0{h, pname, nullptr};
    expect_golden_on_heap("is modified, no info", xdr_view_ws_is_modified_wso_ext_req_t, &im0,
                  cat({HDR, str(pname), w({0})}));
    view_ws_begin_load_session_req_t bs{h, 0x17, user, proc};
    expect_golden_on_heap("begin session", xdr_view_ws_begin_load_session_req_t, &bs,
                  cat({HDR, w({0x17}), str(user), str(proc)}));
    // Here the v9plus form appends its extra word, 5, behind the texts, so the start is laid out
    // like the plain request.
    view_ws_begin_load_session_v9plus_req_t bsv{h, 0x10, user, proc, 5};
    expect_golden_on_heap("begin session v9plus", xdr_view_ws_begin_load_session_v9plus_req_t, &bsv,
                  cat({HDR, w({0x10}), str(user), str(proc), w({5})}));
    view_ws_end_load_session_req_t es{h, TRUE};
    expect_golden_on_heap("end session", xdr_view_ws_end_load_session_req_t, &es, cat({HDR, w({1})}));
    ks_canon_pname_p_t paths[] = {p1, p2};
    view_ws_get_scope_aliases_req_t al{h, 2, paths};
    expect_golden_on_heap("scope aliases", xdr_view_ws_get_scope_aliases_req_t, &al, cat({HDR, w({2}), str(p1), str(p2)}));
    // A count of 0 may come with a null array, and the count word is all that follows the header.
    // A null array with a nonzero count is refused, as EncodingRefusesWhatCannotGoOut shows.
    view_ws_get_scope_aliases_req_t al0{h, 0, nullptr};
    expect_golden_on_heap("scope aliases, none", xdr_view_ws_get_scope_aliases_req_t, &al0, cat({HDR, w({0})}));
    // The all-ones word shows that the last argument is sent as it is, with no range check on
    // either side.
    view_ws_get_obj_scopes_req_t os{h, uuid_a(), oid_of(uuid_b()), 0xffffffff};
    expect_golden_on_heap("obj scopes", xdr_view_ws_get_obj_scopes_req_t, &os, cat({HDR, A, B, w({0xffffffff})}));
    // cursor; directory paths; most entries wanted
    view_ws_get_unvisited_wsos_req_t gu{h, 9, 1, paths, 50};
    expect_golden_on_heap("unvisited", xdr_view_ws_get_unvisited_wsos_req_t, &gu, cat({HDR, w({9, 1}), str(p1), w({50})}));
    view_ws_invalidate_object_req_t io{h, pname, 2};
    expect_golden_on_heap("invalidate", xdr_view_ws_invalidate_object_req_t, &io, cat({HDR, str(pname), w({2})}));
    view_ws_unload_one_object_req_t un{h, pname};
    expect_golden_on_heap("unload", xdr_view_ws_unload_one_object_req_t, &un, cat({HDR, str(pname)}));
    // Two words come before the path here, while the plain unload request has the path directly
    // behind its header.
    view_ws_unload_one_object_ext_req_t ux{h, 1, 6, pname};
    expect_golden_on_heap("unload ext", xdr_view_ws_unload_one_object_ext_req_t, &ux, cat({HDR, w({1, 6}), str(pname)}));
    // The four texts differ from one another, so a swapped pair would change the bytes.
    view_ws_rename_object_req_t rn{h, p1, leaf, p2, tname};
    expect_golden_on_heap("rename", xdr_view_ws_rename_object_req_t, &rn,
                  cat({HDR, str(p1), str(leaf), str(p2), str(tname)}));
    view_ws_is_frozen_object_req_t fz{h, pname, leaf};
    expect_golden_on_heap("is frozen", xdr_view_ws_is_frozen_object_req_t, &fz, cat({HDR, str(pname), str(leaf)}));
    // scope oid; name; uuid; the scope record's fields
    view_frz_set_load_scope_req_t sl{h, oid_of(uuid_a()), scope, uuid_b(), sample_scope(scope)};
    expect_golden_on_heap("set load scope", xdr_view_frz_set_load_scope_req_t, &sl,
                  cat({HDR, A, str(scope), B, scope_bytes(scope)}));
    view_frz_get_load_scopes_req_t gl{h};
    expect_golden_on_heap("get load scopes", xdr_view_frz_get_load_scopes_req_t, &gl, HDR);
    view_frz_get_gen_req_t gg{h};
    expect_golden_on_heap("get gen", xdr_view_frz_get_gen_req_t, &gg, HDR);
}

TEST(ViewWsXdr, RepliesGoldenBytes)
{
    char p1[] = "src", p2[] = "lib/x", dir[] = "d", leaf[] = "f", user[] = "ann", proc[] = "upd";
    const bytes DIR = ws_fh_bytes(42);
    // A nonzero status, 1002, marks a failed call. Its encoding is the two header words, 8 bytes,
    // whatever the rest of the reply holds.
    const view_hdr_reply_t failed{11, 1002};
    const bytes FAILED = w({11, 1002});

    view_ws_create_db_reply_t cd{OK_HDR};
    expect_golden_on_heap("create db", xdr_view_ws_create_db_reply_t, &cd, OK);
    view_ws_load_one_object_reply_t lo{OK_HDR, sample_upd_compat(), ws_sample_fh(42)};
    expect_golden_on_heap("load one object", xdr_view_ws_load_one_object_reply_t, &lo, cat({OK, UPD_COMPAT, DIR}));
    // The body is filled in just as in the successful reply above, which proves that the status
    // and not the contents decides whether it is sent.
    view_ws_load_one_object_reply_t lof{failed, sample_upd_compat(), ws_sample_fh(42)};
    expect_golden_on_heap("load one object, failed", xdr_view_ws_load_one_object_reply_t, &lof, FAILED);
    view_ws_load_one_object_v9plus_reply_t lv{OK_HDR, sample_upd(), ws_sample_fh(42)};
    expect_golden_on_heap("load one object v9plus", xdr_view_ws_load_one_object_v9plus_reply_t, &lv, cat({OK, UPD, DIR}));
    view_ws_is_modified_wso_ext_reply_t im{OK_HDR, 1, 0, 5, 0x46};
    expect_golden_on_heap("is modified", xdr_view_ws_is_modified_wso_ext_reply_t, &im, cat({OK, w({1, 0, 5, 0x46})}));
    view_ws_begin_load_session_reply_t bs{OK_HDR, TRUE};
    expect_golden_on_heap("begin session", xdr_view_ws_begin_load_session_reply_t, &bs, cat({OK, w({1})}));
    // The v9plus reply adds one word behind the flag, 8 in this case.
    view_ws_begin_load_session_v9plus_reply_t bsv{OK_HDR, FALSE, 8};
    expect_golden_on_heap("begin session v9plus", xdr_view_ws_begin_load_session_v9plus_reply_t, &bsv, cat({OK, w({0, 8})}));
    view_ws_end_load_session_reply_t es{OK_HDR};
    expect_golden_on_heap("end session", xdr_view_ws_end_load_session_reply_t, &es, OK);
    // The array is shared by the three path-list replies below. They have the same layout, and
    // their counts decide whether one or both paths are sent.
    ks_canon_pname_p_t paths[] = {p1, p2};
    view_ws_get_scope_aliases_reply_t al{OK_HDR, 2, paths};
    expect_golden_on_heap("aliases", xdr_view_ws_get_scope_aliases_reply_t, &al, cat({OK, w({2}), str(p1), str(p2)}));
    view_ws_get_obj_scopes_reply_t os{OK_HDR, 1, paths};
    expect_golden_on_heap("obj scopes", xdr_view_ws_get_obj_scopes_reply_t, &os, cat({OK, w({1}), str(p1)}));
    view_frz_get_scopes_reply_t gs{OK_HDR, 2, paths};
    expect_golden_on_heap("load rules", xdr_view_frz_get_scopes_reply_t, &gs, cat({OK, w({2}), str(p1), str(p2)}));
    view_frz_get_scopes_reply_t gsf{failed, 2, paths};
    expect_golden_on_heap("load rules, failed", xdr_view_frz_get_scopes_reply_t, &gsf, FAILED);

    view_ws_unvisited_wso_t u1{dir, leaf, uuid_a(), oid_of(uuid_b()), oid_of(uuid_b())};
    // A null leaf and a zeroed element oid: the leaf is sent as an empty text, and the oid as four
    // zero words in the v9plus reply.
    view_ws_unvisited_wso_t u2{p2, nullptr, uuid_b(), oid_of(uuid_a()), {}};
    view_ws_unvisited_wso_p_t list[] = {&u1, &u2};
    // next cursor; count; per entry presence 1 and the fields
    view_ws_get_unvisited_wsos_reply_t gu{OK_HDR, 3, 2, list};
    // The same list goes through both reply forms. The plain one ends an entry after the version
    // oid, the v9plus one adds the directory's element oid, so the bytes differ by 16 per present
    // entry.
    expect_golden_on_heap("unvisited", xdr_view_ws_get_unvisited_wsos_reply_t, &gu,
                  cat({OK, w({3, 2, 1}), str(dir), str(leaf), A, B, w({1}), str(p2), str(""), B, A}));
    view_ws_get_unvisited_wsos_v9plus_reply_t guv{OK_HDR, 3, 2, list};
    expect_golden_on_heap("unvisited v9plus", xdr_view_ws_get_unvisited_wsos_v9plus_reply_t, &guv,
                  cat({OK, w({3, 2, 1}), str(dir), str(leaf), A, B, B, w({1}), str(p2), str(""), B, A, NULL_ID}));
    // No entries: the cursor and an empty array.
    view_ws_get_unvisited_wsos_v9plus_reply_t gu0{OK_HDR, 0x40, 0, nullptr};
    expect_golden_on_heap("unvisited, none", xdr_view_ws_get_unvisited_wsos_v9plus_reply_t, &gu0, cat({OK, w({0x40, 0})}));
    // A missing entry travels as absent.
    view_ws_unvisited_wso_p_t gap[] = {nullptr, &u1};
    view_ws_get_unvisited_wsos_reply_t gug{OK_HDR, 4, 2, gap};
    expect_golden_on_heap("unvisited, gap", xdr_view_ws_get_unvisited_wsos_reply_t, &gug,
                  cat({OK, w({4, 2, 0, 1}), str(dir), str(leaf), A, B}));

    view_ws_is_frozen_object_reply_t fz{OK_HDR, 1};
    expect_golden_on_heap("is frozen", xdr_view_ws_is_frozen_object_reply_t, &fz, cat({OK, w({1})}));
    view_frz_get_freeze_state_reply_t fs{OK_HDR, VIEW_FRZ_STATE_NEEDS_FULL_UPDATE};
    expect_golden_on_heap("freeze state", xdr_view_frz_get_freeze_state_reply_t, &fs, cat({OK, w({2})}));
    // The reload record is embedded in the reply and not optional, so its fields follow the header
    // with no presence word.
    view_frz_get_reload_info_reply_t ri{OK_HDR, {100, 200, user, proc}};
    expect_golden_on_heap("reload info", xdr_view_frz_get_reload_info_reply_t, &ri,
                  cat({OK, w({100, 200}), str(user), str(proc)}));
    view_frz_ok_to_set_spec_reply_t ok{OK_HDR, FALSE};
    expect_golden_on_heap("ok to set spec", xdr_view_frz_ok_to_set_spec_reply_t, &ok, cat({OK, w({0})}));
    view_frz_get_num_frozen_reply_t nf{OK_HDR, 12};
    expect_golden_on_heap("num frozen", xdr_view_frz_get_num_frozen_reply_t, &nf, cat({OK, w({12})}));
    view_frz_set_load_scope_reply_t sl{OK_HDR};
    expect_golden_on_heap("set load scope", xdr_view_frz_set_load_scope_reply_t, &sl, OK);
    // The names have different lengths. XDR pads a text to a multiple of four, so /a takes 4 + 4
    // bytes and /vobs/bb 4 + 8, and the second entry starts at a place that depends on the first.
    view_frz_load_scope_info_t scopes[] = {sample_scope("/a"), sample_scope("/vobs/bb")};
    view_frz_get_load_scopes_reply_t gl{OK_HDR, 2, scopes};
    expect_golden_on_heap("load scopes", xdr_view_frz_get_load_scopes_reply_t, &gl,
                  cat({OK, w({2}), scope_bytes("/a"), scope_bytes("/vobs/bb")}));
    // session number; generation number; time; kind
    view_frz_get_gen_reply_t gg{OK_HDR, 1, 2, {3, 4}, 5};
    expect_golden_on_heap("gen", xdr_view_frz_get_gen_reply_t, &gg, cat({OK, w({1, 2, 3, 4, 5})}));
    // The time and the numbers are set here as well, but the failed status keeps them off the
    // wire.
    view_frz_get_gen_reply_t ggf{failed, 1, 2, {3, 4}, 5};
    expect_golden_on_heap("gen, failed", xdr_view_frz_get_gen_reply_t, &ggf, FAILED);
}

TEST(ViewWsXdr, OptionalRecordDecodeReusesAllocatesOrClears)
{
    // Lives on the stack, so it must never reach XDR_FREE through the request that points at it.
    view_ws_wso_info_t mine{};
    // A present record into a set pointer fills that record.
    view_ws_is_modified_wso_ext_req_t r{};
    r.wso_info = &mine;
    ASSERT_TRUE(decode(xdr_view_ws_is_modified_wso_ext_req_t, cat({HDR, str("p"), w({1}), INFO}), &r, true, true));
    // The pointer is unchanged, so the decoder filled the caller's record and allocated none of
    // its own.
    EXPECT_EQ(&mine, r.wso_info);
    EXPECT_EQ(0xc0ffeeu, mine.cksum);
    EXPECT_EQ(0x500000003ull, (uint64_t)mine.fstat.size);
    // Only the path is freed by hand. xfree on the whole request would also release wso_info,
    // which points at the local record.
    free(r.pname);
    // An absent one clears the pointer (the caller's record is untouched).
    r.pname = nullptr;
    ASSERT_TRUE(decode(xdr_view_ws_is_modified_wso_ext_req_t, cat({HDR, str("p"), w({0})}), &r, true, true));
    EXPECT_EQ(nullptr, r.wso_info);
    // The absent record has set wso_info to null, so the whole request can now go through xfree.
    xfree(xdr_view_ws_is_modified_wso_ext_req_t, &r);
    // Into a NULL pointer: allocated, then released by XDR_FREE.
    view_ws_is_modified_wso_ext_req_t a{};
    ASSERT_TRUE(decode(xdr_view_ws_is_modified_wso_ext_req_t, cat({HDR, str("p"), w({1}), INFO}), &a));
    ASSERT_NE(nullptr, a.wso_info);
    EXPECT_EQ(0x30u, a.wso_info->flags);
    xfree(xdr_view_ws_is_modified_wso_ext_req_t, &a);
    // Freeing also clears the pointers, so a second xfree of the same record would find nothing to
    // release.
    EXPECT_EQ(nullptr, a.wso_info);
    EXPECT_EQ(nullptr, a.pname);
    // A presence word other than 0 or 1 is no record.
    EXPECT_FALSE(decoder(xdr_view_ws_is_modified_wso_ext_req_t)(cat({HDR, str("p"), w({2}), INFO})));
    EXPECT_FALSE(decoder(xdr_view_ws_unvisited_wso_p_t)(cat({w({0xffffffff}), str("d"), str("f"), A, B, A})));
}

TEST(ViewWsXdr, DecodedEntriesKeepTheirFields)
{
    // Cursor 3, count 2, then a present entry with its fields and an absent one that is just a 0
    // word.
    const bytes wire = cat({OK, w({3, 2, 1}), str("d/e"), str("f"), A, B, B, w({0})});
    view_ws_get_unvisited_wsos_v9plus_reply_t r{};
    ASSERT_TRUE(decode(xdr_view_ws_get_unvisited_wsos_v9plus_reply_t, wire, &r));
    ASSERT_EQ(2u, r.num_wsos);
    ASSERT_NE(nullptr, r.wsos[0]);
    EXPECT_STREQ("d/e", r.wsos[0]->dir_pname);
    EXPECT_STREQ("f", r.wsos[0]->item_name);
    tbs_oid_t b = oid_of(uuid_b());
    EXPECT_EQ(0, memcmp(&b, &r.wsos[0]->dir_elem_oid, sizeof b));
    // An absent entry still counts in num_wsos and decodes to a null pointer, so code that walks
    // the list has to check each entry.
    EXPECT_EQ(nullptr, r.wsos[1]);
    xfree(xdr_view_ws_get_unvisited_wsos_v9plus_reply_t, &r);
    EXPECT_EQ(nullptr, r.wsos);

    view_frz_get_load_scopes_reply_t s{};
    // Scopes are stored in the array by value, unlike the unvisited entries above, which are
    // pointers to records.
    ASSERT_TRUE(decode(xdr_view_frz_get_load_scopes_reply_t, cat({OK, w({1}), scope_bytes("/vobs/x")}), &s));
    ASSERT_EQ(1u, s.num_scopes);
    EXPECT_STREQ("/vobs/x", s.scopes[0].name);
    EXPECT_EQ(0x1234u, s.scopes[0].word);
    EXPECT_EQ(42u, s.scopes[0].flags);
    xfree(xdr_view_frz_get_load_scopes_reply_t, &s);
}

TEST(ViewWsXdr, TextsDecodeAtTheirLimitAndFailOneByteOver)
{
    struct Case {
        const char *what;
        size_t limit;
        // Builds a complete message around the text under test. The other fields stay short, so
        // the text's length is what decides the result.
        std::function<bytes(const std::string &)> wire;
        std::function<bool(const bytes &)> dec;
    };
    // Names and leaves stop at 255 bytes, the scope names and the update text at 1023, and
    // pathnames at 1024. A limit applies to the text without its NUL, which does not travel.
    const Case cases[] = {
        {"scope name", 1023, [](const std::string &s) { return cat({A, str(s), w({0, 0}), B}); },
         decoder(xdr_view_frz_load_scope_info_t)},
        {"set scope name", 1023, [](const std::string &s) { return cat({HDR, A, str(s), B, scope_bytes("/a")}); },
         decoder(xdr_view_frz_set_load_scope_req_t)},
        {"update text", 1023,
         [](const std::string &s) {
             // The text stands behind the text location; the four ids, the empty name and the
             // closing word follow it.
             return cat({w({0, 0}), WS_FSTAT, w({0, 0}), A, str(s), A, A, A, A, str(""), w({0})});
         },
         decoder(xdr_view_ws_wso_upd_info_compat_t)},
        {"update name", 255,
         [](const std::string &s) {
             // The same message with the long text in the place of the name, near the end, where
             // the smaller limit of 255 applies.
             return cat({w({0, 0}), WS_FSTAT, w({0, 0}), A, str("t"), A, A, A, A, str(s), w({0})});
         },
         decoder(xdr_view_ws_wso_upd_info_compat_t)},
        {"load leaf", 255,
         [](const std::string &s) { return cat({HDR, ws_fh_bytes(1), str("d"), str(s), w({0, 0, 0}), A}); },
         decoder(xdr_view_ws_load_one_object_req_t)},
        {"load path", 1024,
         [](const std::string &s) { return cat({HDR, ws_fh_bytes(1), str(s), str("l"), w({0, 0, 0}), A}); },
         decoder(xdr_view_ws_load_one_object_req_t)},
        {"slink target", 255,
         [](const std::string &s) {
             // The long text is the target's name, behind the second handle; directory path and
             // leaf stay one byte long.
             return cat({HDR, ws_fh_bytes(1), str("d"), str("l"), ws_fh_bytes(2), str(s), w({0, 0, 0}), A});
         },
         decoder(xdr_view_ws_load_one_slink_req_t)},
        {"session user", 255, [](const std::string &s) { return cat({HDR, w({0}), str(s), str("p")}); },
         decoder(xdr_view_ws_begin_load_session_req_t)},
        {"reload process", 255, [](const std::string &s) { return cat({OK, w({0, 0}), str("u"), str(s)}); },
         decoder(xdr_view_frz_get_reload_info_reply_t)},
        {"unvisited leaf", 255, [](const std::string &s) { return cat({w({1}), str("d"), str(s), A, B, A}); },
         decoder(xdr_view_ws_unvisited_wso_p_t)},
        {"alias path", 1024, [](const std::string &s) { return cat({HDR, w({1}), str(s)}); },
         decoder(xdr_view_ws_get_scope_aliases_req_t)},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(c.dec(c.wire(std::string(c.limit, 'x')))) << c.what;
        // The message is complete, so the refusal comes from the length and not from missing data.
        // With padding, 255 and 256 bytes both fill 256 on the wire, which leaves the length word
        // as the difference in size.
        EXPECT_FALSE(c.dec(c.wire(std::string(c.limit + 1, 'x')))) << c.what;
    }
}

TEST(ViewWsXdr, ArraysDecodeAtTheirCapAndFailOneOver)
{
    // Pins the cap itself, because the loop below is written in terms of the constant and would
    // follow a changed value without failing.
    EXPECT_EQ(985u, VIEW_FRZ_LOAD_SCOPES_MAX);
    const bytes one_scope = scope_bytes("/s");
    // Runs with 985 and 986 entries. All of them are really present in the message, so the second
    // run can fail only because of the cap.
    for (u_int n : {VIEW_FRZ_LOAD_SCOPES_MAX, VIEW_FRZ_LOAD_SCOPES_MAX + 1}) {
        bytes wire = cat({OK, w({n})});
        for (u_int i = 0; i < n; i++)
            wire.insert(wire.end(), one_scope.begin(), one_scope.end());
        EXPECT_EQ(n <= VIEW_FRZ_LOAD_SCOPES_MAX, decoder(xdr_view_frz_get_load_scopes_reply_t)(wire)) << n;
    }
    // An empty path is a single length word of 0, the shortest element there is, which keeps the
    // message small at the cap.
    const bytes empty_path = str("");
    for (u_int n : {VIEW_WS_PNAMES_MAX, VIEW_WS_PNAMES_MAX + 1}) {
        bytes wire = cat({HDR, w({n})});
        for (u_int i = 0; i < n; i++)
            wire.insert(wire.end(), empty_path.begin(), empty_path.end());
        EXPECT_EQ(n <= VIEW_WS_PNAMES_MAX, decoder(xdr_view_ws_get_scope_aliases_req_t)(wire)) << n;
    }
    // An absent entry is one 0 word, so this list reaches its cap without any records being
    // allocated for the entries.
    const bytes absent = w({0});
    for (u_int n : {VIEW_WS_UNVISITED_MAX, VIEW_WS_UNVISITED_MAX + 1}) {
        bytes wire = cat({OK, w({0, n})});
        for (u_int i = 0; i < n; i++)
            wire.insert(wire.end(), absent.begin(), absent.end());
        EXPECT_EQ(n <= VIEW_WS_UNVISITED_MAX, decoder(xdr_view_ws_get_unvisited_wsos_reply_t)(wire)) << n;
    }
    // A huge count fails at once, before any element is read.
    EXPECT_FALSE(decoder(xdr_view_frz_get_load_scopes_reply_t)(cat({OK, w({0xffffffff})})));
    // 0x40000000 elements of 4 or 8 bytes would make a 32-bit size wrap to 0, so the count has to
    // be refused before a size is computed from it.
    EXPECT_FALSE(decoder(xdr_view_ws_get_obj_scopes_reply_t)(cat({OK, w({0x40000000})})));
}

TEST(ViewWsXdr, EncodingRefusesWhatCannotGoOut)
{
    bool ok = true;
    // A count without its array.
    view_frz_get_load_scopes_reply_t gl{OK_HDR, 1, nullptr};
    encode(xdr_view_frz_get_load_scopes_reply_t, &gl, true, &ok);
    EXPECT_FALSE(ok);
    view_ws_get_scope_aliases_req_t al{sample_hdr(), 2, nullptr};
    encode(xdr_view_ws_get_scope_aliases_req_t, &al, true, &ok);
    EXPECT_FALSE(ok);
    // More entries than the cap.
    view_frz_load_scope_info_t scope = sample_scope("/a");
    // The count is one over the cap but the pointer leads to a single scope, so the encoder has to
    // refuse before it walks the array.
    view_frz_get_load_scopes_reply_t big{OK_HDR, VIEW_FRZ_LOAD_SCOPES_MAX + 1, &scope};
    encode(xdr_view_frz_get_load_scopes_reply_t, &big, true, &ok);
    EXPECT_FALSE(ok);
    // Fixed texts without their NUL.
    memset(scope.name, 'n', sizeof scope.name);
    encode(xdr_view_frz_load_scope_info_t, &scope, true, &ok);
    EXPECT_FALSE(ok);
    view_ws_wso_upd_info_compat_t u = sample_upd_compat();
    // The same check for the update text, on a record that is otherwise valid, so the missing NUL
    // is the one reason for the refusal.
    memset(u.text, 't', sizeof u.text);
    encode(xdr_view_ws_wso_upd_info_compat_t, &u, true, &ok);
    EXPECT_FALSE(ok);
    // A failed reply goes out as its header even with nothing behind it.
    view_frz_get_load_scopes_reply_t failed{{11, 1022}, 5, nullptr};
    EXPECT_EQ(w({11, 1022}), encode(xdr_view_frz_get_load_scopes_reply_t, &failed));
}

// Outside automatic views the update record's attributes stay zero; they
// go out with "nobody" as both owners, the rest zero, and come back so.
TEST(ViewWsXdr, UpdateRecordWithoutAttributesEncodes)
{
    // Both statuses start zeroed, and the next line fills just the compat part.
    view_ws_wso_upd_info_t u{};
    static_cast<view_ws_wso_upd_info_compat_t &>(u) = sample_upd_compat();
    // Starts as false, so the assertion below holds only if the encoder reports success.
    bool ok = false;
    const bytes out = encode(xdr_view_ws_wso_upd_info_t, &u, true, &ok);
    ASSERT_TRUE(ok);
    auto back = std::make_unique<view_ws_wso_upd_info_t>();
    ASSERT_TRUE(decode(xdr_view_ws_wso_upd_info_t, out, back.get()));
    // Object and element status are separate parts of the record, and both must come back with the
    // replaced owners.
    for (const view_vstat_t *vs : {&back->obj_vstat, &back->elem_vstat}) {
        EXPECT_TRUE(credutl_sid_eq(&CREDUTL_SID_NOBODY, &vs->fstat.usid));
        EXPECT_TRUE(credutl_sid_eq(&CREDUTL_SID_NOBODY, &vs->fstat.gsid));
        EXPECT_EQ(0u, vs->mtype);
        EXPECT_EQ(0u, (uint64_t)vs->fstat.size);
        EXPECT_EQ(0, vs->fstat.mtime.tv_sec);
    }
    xfree(xdr_view_ws_wso_upd_info_t, back.get());
}

TEST(ViewWsXdr, CutOrCorruptedBodiesFailCleanly)
{
    for (const WireCase &c : all_wires()) {
        SCOPED_TRACE(c.what);
        // The undamaged message has to decode first; otherwise the refusals below could come from
        // a wrong sample and prove nothing.
        ASSERT_TRUE(c.dec(c.wire));
        // Every shorter prefix is refused, and what it decoded is freed.
        for (size_t n = 0; n < c.wire.size(); n++)
            EXPECT_FALSE(c.dec(bytes(c.wire.begin(), c.wire.begin() + n))) << "cut at " << n;
        // Any word replaced by an extreme value decodes or fails, never more.
        for (size_t at = 0; at + 4 <= c.wire.size(); at += 4) {
            // The values aim at different kinds of word: the largest unsigned and signed numbers
            // and 65536 as lengths or counts, and 2 as a presence word that is neither 0 nor 1.
            for (uint32_t v : {0xffffffffu, 0x7fffffffu, 0x10000u, 2u}) {
                // Starts from a fresh copy, so one word is wrong at a time.
                bytes bad = c.wire;
                // XDR words are big-endian, highest byte first: 0x10000 becomes 00 01 00 00.
                bad[at] = (uint8_t)(v >> 24);
                bad[at + 1] = (uint8_t)(v >> 16);
                bad[at + 2] = (uint8_t)(v >> 8);
                bad[at + 3] = (uint8_t)v;
                (void)c.dec(bad);
            }
        }
    }
}
