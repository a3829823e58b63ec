// Config records and derived objects over TCP against lensd and the
// repository test double: a record saved for derived objects of two
// replicas and read back, the repository references it holds (one per
// replica) as the dumper writes them, the references and the build-session
// hold that keep it and the last of them that frees it, the listing of a
// replica's derived objects in batches, which objects the view holds, and
// derived objects made unshareable: all of a list or none, only by a caller
// who may write the view, with the view's references in the repository
// given back.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

using namespace lensdtest;

namespace {

// A second replica of the repository family, known to the view database only.
constexpr const char *CR_REPLICA_B = "11111111.22223333.4444.66:66:66:66:66:66";
// Derived objects put into the view database before lensd starts: X1 and X3
// of replica a, X2 of b, and MANY more of a.
constexpr int X1 = 0x900, X2 = 0x901, X3 = 0x902, MANY_FIRST = 0xa00, MANY = 40;
// A derived object built in the view (meta type 21) under the name "built.o"
// in the root, which the repository counts one reference of the view on.
constexpr int BUILT = 0x950;

struct CrAnswer {
    int status = -1;
    int32_t type = 0;
    std::string bytes;
    std::vector<tbs_oid_t> oids;
    std::vector<uint32_t> dbids, links;
    std::vector<int32_t> held;
    uint32_t cursor = 0;
    int eof = 0;
};

int cr_save(Client &cl, std::vector<tbs_oid_t> oids, std::vector<tbs_uuid_t> vobs, const std::string &bytes,
            int32_t type = 7)
{
    tbs_cr_compressed_t cr{type, (uint32_t)bytes.size(), const_cast<char *>(bytes.data())};
    view_cr_save_req_t req{};
    req.hdr = cl.hdr();
    req.num_dos = (u_int)oids.size();
    req.do_oids = oids.data();
    req.do_vobs = vobs.data();
    req.cr = &cr;
    return detail::exchange_status(cl, TCP, 53, xdr_view_cr_save_req_t, &req, xdr_view_null_reply_t);
}

CrAnswer cr_get(Client &cl, std::vector<tbs_oid_t> oids)
{
    view_cr_get_req_t req{};
    req.hdr = cl.hdr();
    req.num_dos = (u_int)oids.size();
    req.do_oids = oids.data();
    return detail::exchange<CrAnswer>(cl, TCP, 42, xdr_view_cr_get_req_t, &req, xdr_view_cr_get_reply_t,
                                      [](const view_cr_get_reply_t &rep, CrAnswer &a) {
                                          if (a.status != 0 || rep.cr == nullptr)
                                              return;
                                          a.type = rep.cr->cr_type;
                                          a.bytes.assign(rep.cr->cr_bytes, rep.cr->cr_len);
                                      });
}

// Procedure 48 (add) or 49 (remove) of the replica's reference.
int cr_ref(Client &cl, uint32_t proc, std::vector<tbs_oid_t> oids, const char *replica)
{
    view_cr_rm_vob_ref_req_t req{};
    req.hdr = cl.hdr();
    req.num_dos = (u_int)oids.size();
    req.do_oids = oids.data();
    req.replica_uuid = uuid_of(replica);
    return detail::exchange_status(cl, TCP, proc, xdr_view_cr_rm_vob_ref_req_t, &req, xdr_view_null_reply_t);
}

int cr_unshare(Client &cl, std::vector<uint32_t> dbids)
{
    view_dos_to_unshareable_req_t req{};
    req.hdr = cl.hdr();
    req.count = (u_int)dbids.size();
    req.dbids = dbids.data();
    return detail::exchange_status(cl, TCP, 102, xdr_view_dos_to_unshareable_req_t, &req, xdr_view_null_reply_t);
}

CrAnswer get_dos(Client &cl, uint32_t cursor, uint32_t kind, const char *replica, uint32_t count)
{
    view_get_dos_req_t req{};
    req.hdr = cl.hdr();
    req.cursor = cursor;
    req.kind = kind;
    req.replica_uuid = uuid_of(replica);
    req.count = count;
    return detail::exchange<CrAnswer>(cl, TCP, 103, xdr_view_get_dos_req_t, &req, xdr_view_get_dos_reply_t,
                                      [](const view_get_dos_reply_t &rep, CrAnswer &a) {
                                          if (a.status != 0)
                                              return;
                                          a.oids.assign(rep.do_oids, rep.do_oids + rep.count);
                                          a.dbids.assign(rep.dbids, rep.dbids + rep.count);
                                          a.links.assign(rep.link_counts, rep.link_counts + rep.count);
                                          a.cursor = rep.cursor;
                                          a.eof = rep.eof;
                                      });
}

// Every derived object of kind in the replica, batch by batch; the batch sizes in *sizes.
std::vector<tbs_oid_t> all_dos(Client &cl, uint32_t kind, const char *replica, std::vector<size_t> *sizes = nullptr)
{
    std::vector<tbs_oid_t> out;
    uint32_t cursor = 0;
    for (int i = 0; i < 100; i++) {
        const CrAnswer a = get_dos(cl, cursor, kind, replica, 100);
        EXPECT_EQ(0, a.status);
        if (a.status != 0)
            break;
        if (sizes != nullptr)
            sizes->push_back(a.oids.size());
        out.insert(out.end(), a.oids.begin(), a.oids.end());
        if (a.eof != 0)
            break;
        EXPECT_GT(a.cursor, cursor) << "the cursor moves on";
        cursor = a.cursor;
    }
    return out;
}

CrAnswer dos_found(Client &cl, std::vector<tbs_oid_t> oids)
{
    view_dos_found_req_t req{};
    req.hdr = cl.hdr();
    req.count = (u_int)oids.size();
    req.do_oids = oids.data();
    return detail::exchange<CrAnswer>(cl, TCP, 104, xdr_view_dos_found_req_t, &req, xdr_view_dos_found_reply_t,
                                      [](const view_dos_found_reply_t &rep, CrAnswer &a) {
                                          if (a.status == 0)
                                              a.held.assign(rep.held, rep.held + rep.count);
                                      });
}

// A file made in dir by a build session: a derived object of the view.
Answer build(Client &cl, const view_fhandle_t &dir, const std::string &name, uint32_t session)
{
    view_create_req_t req{};
    req.hdr = cl.hdr(VIEW_UUID, session);
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.sattr = set_attr(TBS_FTYPE_REG, 0644);
    return detail::exchange(cl, TCP, 110, xdr_view_create_req_t, &req, xdr_view_create_reply_t,
                            [](const view_create_reply_t &rep, Answer &a) { detail::take_new(rep, a); });
}

// A name removed from dir by a build session (0: none).
int remove_in(Client &cl, const view_fhandle_t &dir, const std::string &name, uint32_t session)
{
    view_dir_req_t req{};
    req.hdr = cl.hdr(VIEW_UUID, session);
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    return detail::exchange_status(cl, TCP, 111, xdr_view_dir_req_t, &req, xdr_view_dir_mod_reply_t);
}

// The "Cr" lines of a dump.
std::vector<std::string> cr_lines(const std::string &dump)
{
    std::vector<std::string> out;
    std::istringstream in(dump);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Cr ", 0) == 0)
            out.push_back(line);
    return out;
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// The view over an empty root, with derived objects (meta type 21) of two
// replicas in its database: X1, X3 and MANY in a, X2 in b.
class LensdCr : public ::testing::Test {
protected:
    void SetUp() override
    {
        v = std::make_unique<LookupView>("do oid=" + oid_text(BUILT) + " refs=1\n", spec::standard());
        v->build_db([&](vlmtest::ViewDbBuilder &b, int32_t vob, int32_t root) {
            root_cover = (uint32_t)root;
            const int32_t vob_b = b.vob(uuid_of(CR_REPLICA_B), sysutl_myhostname(), v->stg());
            for (int n : {X1, X3})
                dbid[n] = (uint32_t)b.cover(vob, oid_num(n), 21);
            dbid[X2] = (uint32_t)b.cover(vob_b, oid_num(X2), 21);
            for (int i = 0; i < MANY; i++)
                dbid[MANY_FIRST + i] = (uint32_t)b.cover(vob, oid_num(MANY_FIRST + i), 21);
            b.name(root, "built.o", b.cover(vob, oid_num(BUILT), 21));
        });
        // The tests read each request's line: none is held back as a repeat.
        v->start({"VLM_VIEW_CLIENT_LOG_WINDOW=0"});
        const Answer r = v->root();
        ASSERT_EQ(0, r.status) << v->srv().output();
        root = r.file;
    }
    Client &cl() { return v->cl(); }
    std::string log() { return v->srv().output(); }

    std::unique_ptr<LookupView> v;
    view_fhandle_t root{};
    uint32_t root_cover = 0;
    std::map<int, uint32_t> dbid;
};

// Procedures 53, 42, 48 and 104: one record for three derived objects of
// replicas a, b, a holds two repository references, written by the dumper
// after lensd stops; saving again is refused without a word; the record
// reads back byte for byte through any of its objects.
TEST_F(LensdCr, SavedRecordHoldsOneReferencePerReplicaAndReadsBack)
{
    const tbs_uuid_t a = uuid_of(LOOKUP_REPLICA), b = uuid_of(CR_REPLICA_B);
    const std::string bytes("compressed\0record\xff", 18);
    const std::vector<tbs_oid_t> dos{oid_num(X1), oid_num(X2), oid_num(X3)};
    ASSERT_EQ(0, cr_save(cl(), dos, {a, b, a}, bytes)) << log();

    const size_t before = log().size();
    EXPECT_EQ(TBS_ST_EEXIST, cr_save(cl(), {oid_num(X3)}, {a}, "other"));
    EXPECT_EQ(log().size(), before) << "no message for a record that exists: " << log().substr(before);
    EXPECT_EQ(TBS_ST_EEXIST, cr_ref(cl(), 48, {oid_num(X1)}, CR_REPLICA_B)) << "b refers to it already";

    for (int n : {X1, X2, X3}) {
        const CrAnswer got = cr_get(cl(), {oid_num(n)});
        ASSERT_EQ(0, got.status) << n;
        EXPECT_EQ(bytes, got.bytes);
        EXPECT_EQ(7, got.type);
    }
    EXPECT_EQ(TBS_ST_NOT_FOUND, cr_get(cl(), {oid_num(0x999)}).status) << "an object without a record";
    const CrAnswer mixed = cr_get(cl(), {oid_num(0x999), oid_num(X2)});
    EXPECT_EQ(bytes, mixed.bytes) << "the first object that has one";

    const CrAnswer held = dos_found(cl(), {oid_num(X2), oid_num(0x999), oid_num(X1), oid_num(MANY_FIRST)});
    ASSERT_EQ(0, held.status);
    EXPECT_EQ((std::vector<int32_t>{1, 0, 1, 0}), held.held) << "only objects with a record are held";

    v->stop();
    const std::vector<std::string> crs = cr_lines(db_dump(*v));
    ASSERT_EQ(1u, crs.size()) << db_dump(*v);
    const std::vector<std::string> w = words(crs[0]);
    ASSERT_GE(w.size(), 3u);
    // ... the derived objects, no sub-objects, then the references: a and b.
    EXPECT_EQ("2", w[w.size() - 3]) << crs[0];
    EXPECT_EQ(LOOKUP_REPLICA, w[w.size() - 2]) << crs[0];
    EXPECT_EQ(CR_REPLICA_B, w[w.size() - 1]) << crs[0];
    EXPECT_NE(std::string::npos, crs[0].find(oid_text(X2))) << crs[0];
}

// Procedures 48 and 49: a record goes with the last repository reference,
// though the view still has its derived object.
TEST_F(LensdCr, LastReferenceFreesTheRecord)
{
    // What a plain build session makes are derived objects of meta type 23
    // (21 would need flag 1 and a repository that knows of them).
    const uint32_t session = open_bld_session(cl(), TCP, 0);
    const Answer built = build(cl(), root, "gone.o", session);
    ASSERT_EQ(0, built.status) << log();
    EXPECT_EQ(23u, built.vstat.mtype);
    const tbs_oid_t gone = built.vstat.obj_oid;
    ASSERT_EQ(0, cr_save(cl(), {gone}, {uuid_of(LOOKUP_REPLICA)}, "gone")) << log();
    ASSERT_EQ(0, cr_ref(cl(), 48, {gone}, CR_REPLICA_B));

    EXPECT_EQ(0, cr_get(cl(), {gone}).status) << "two references keep it";
    ASSERT_EQ(0, cr_ref(cl(), 49, {gone}, LOOKUP_REPLICA));
    EXPECT_EQ(0, cr_get(cl(), {gone}).status) << "b's reference keeps it";
    ASSERT_EQ(0, cr_ref(cl(), 49, {gone}, CR_REPLICA_B));
    EXPECT_EQ(TBS_ST_NOT_FOUND, cr_get(cl(), {gone}).status) << "freed with its last reference";
    EXPECT_EQ(TBS_ST_NOT_FOUND, cr_ref(cl(), 49, {gone}, CR_REPLICA_B));
    EXPECT_EQ((std::vector<int32_t>{0}), dos_found(cl(), {gone}).held);
    EXPECT_EQ(0, remove_in(cl(), root, "gone.o", 0)) << "the object itself stays: " << log();
    ASSERT_EQ(0, close_bld_session(cl(), session));
}

// Closing a build session ends its hold: the record of a derived object the
// session removed stays until the session closes.
TEST_F(LensdCr, ClosingABuildSessionDropsItsHolds)
{
    const tbs_uuid_t a = uuid_of(LOOKUP_REPLICA);
    const uint32_t session = open_bld_session(cl(), TCP, 0), other = open_bld_session(cl(), TCP, 0);
    const Answer built = build(cl(), root, "held.o", session);
    ASSERT_EQ(0, built.status) << log();
    const tbs_oid_t held = built.vstat.obj_oid;
    ASSERT_EQ(0, cr_save(cl(), {held}, {a}, "held")) << log();

    ASSERT_EQ(0, remove_in(cl(), root, "held.o", session)) << log();
    EXPECT_EQ(0, cr_get(cl(), {held}).status) << "the session holds it";
    ASSERT_EQ(0, close_bld_session(cl(), other));
    EXPECT_EQ(0, cr_get(cl(), {held}).status) << "another session's end changes nothing";
    ASSERT_EQ(0, close_bld_session(cl(), session));
    EXPECT_EQ(TBS_ST_NOT_FOUND, cr_get(cl(), {held}).status) << "freed with the session's hold";
    EXPECT_EQ((std::vector<int32_t>{0}), dos_found(cl(), {held}).held);
}

// Procedure 103: at most 32 per call, whatever the count asked for, and a
// cursor that goes on to the rest; only the replica's objects of that kind.
TEST_F(LensdCr, ListingComesInBatchesOfAtMost32)
{
    const tbs_uuid_t a = uuid_of(LOOKUP_REPLICA), b = uuid_of(CR_REPLICA_B);
    std::vector<tbs_oid_t> many;
    for (int i = 0; i < MANY; i++)
        many.push_back(oid_num(MANY_FIRST + i));
    ASSERT_EQ(0, cr_save(cl(), many, std::vector<tbs_uuid_t>(MANY, a), "many")) << log();
    ASSERT_EQ(0, cr_save(cl(), {oid_num(X2)}, {b}, "b")) << log();

    const CrAnswer first = get_dos(cl(), 0, 21, LOOKUP_REPLICA, 100);
    ASSERT_EQ(0, first.status);
    EXPECT_EQ(32u, first.oids.size());
    EXPECT_EQ(0, first.eof);
    EXPECT_EQ(dbid[MANY_FIRST], first.dbids[0]) << "view dbids with their top bit";
    EXPECT_EQ(0x80000000u, first.dbids[0] & 0x80000000u);

    std::vector<size_t> sizes;
    const std::vector<tbs_oid_t> all = all_dos(cl(), 21, LOOKUP_REPLICA, &sizes);
    ASSERT_EQ((size_t)MANY, all.size());
    EXPECT_EQ(32u, sizes[0]);
    for (int i = 0; i < MANY; i++)
        EXPECT_EQ(oid_str(many[(size_t)i]), oid_str(all[(size_t)i]));
    const std::vector<tbs_oid_t> of_b = all_dos(cl(), 21, CR_REPLICA_B);
    ASSERT_EQ(1u, of_b.size());
    EXPECT_EQ(oid_str(oid_num(X2)), oid_str(of_b[0]));
    EXPECT_TRUE(all_dos(cl(), 26, LOOKUP_REPLICA).empty()) << "no object of that meta type";

    // Counts that size nothing or far too much.
    const CrAnswer none = get_dos(cl(), 0, 21, LOOKUP_REPLICA, 0);
    EXPECT_EQ(0, none.status);
    EXPECT_TRUE(none.oids.empty());
    const CrAnswer huge = get_dos(cl(), 0, 21, LOOKUP_REPLICA, 0xffffffffu);
    EXPECT_EQ(0, huge.status);
    EXPECT_EQ(32u, huge.oids.size());
}

// Procedure 102: every entry is checked before any changes; a refused
// caller, a cover directory or an unknown dbid changes nothing.
TEST_F(LensdCr, UnshareableIsAllOrNothing)
{
    const tbs_uuid_t a = uuid_of(LOOKUP_REPLICA);
    std::vector<tbs_oid_t> four;
    std::vector<uint32_t> dbids;
    for (int i = 0; i < 4; i++) {
        four.push_back(oid_num(MANY_FIRST + i));
        dbids.push_back(dbid[MANY_FIRST + i]);
    }
    ASSERT_EQ(0, cr_save(cl(), four, std::vector<tbs_uuid_t>(4, a), "four")) << log();

    struct {
        const char *what;
        uint32_t bad;
        int status;
    } const cases[] = {
        {"the root's cover directory", root_cover, TBS_ST_EINVAL},
        {"an unknown dbid", 0x80ffff00u, TBS_ST_ESTALE},
        {"a dbid without its top bit", dbid[X1] & 0x7fffffffu, TBS_ST_ESTALE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> list = dbids;
        list.insert(list.begin() + 2, c.bad);
        const size_t before = log().size();
        EXPECT_EQ(c.status, cr_unshare(cl(), list));
        char text[32];
        snprintf(text, sizeof text, "dbid=0x%x", c.bad);
        EXPECT_NE(std::string::npos, log().find(text, before)) << log().substr(before);
        EXPECT_EQ(4u, all_dos(cl(), 21, LOOKUP_REPLICA).size()) << "none changed";
    }
    EXPECT_EQ(TBS_ST_EINVAL, cr_unshare(cl(), {root_cover})) << "the cover directory stays what it is";

    cl().uid = cl().gid = STRANGER;
    EXPECT_EQ(TBS_ST_EACCES, cr_unshare(cl(), dbids));
    EXPECT_EQ(TBS_ST_EACCES, cr_save(cl(), {oid_num(X1)}, {a}, "x"));
    EXPECT_EQ(TBS_ST_EACCES, cr_ref(cl(), 49, four, LOOKUP_REPLICA));
    cl().uid = cl().gid = 0;
    EXPECT_EQ(4u, all_dos(cl(), 21, LOOKUP_REPLICA).size());

    ASSERT_EQ(0, cr_unshare(cl(), dbids)) << log();
    EXPECT_TRUE(all_dos(cl(), 21, LOOKUP_REPLICA).empty());
    EXPECT_EQ(4u, all_dos(cl(), 26, LOOKUP_REPLICA).size());
    EXPECT_EQ(0, cr_unshare(cl(), dbids)) << "26 stays 26";
}

// A derived object built in the view becomes unshareable, is seen so at
// once, and gives back the view's reference in its repository, once though
// it is listed twice.
TEST_F(LensdCr, UnshareableBuiltObjectDropsItsRepositoryReference)
{
    const Answer built = lookup(cl(), TCP, root, "built.o");
    ASSERT_EQ(0, built.status) << log();
    ASSERT_EQ(21u, built.vstat.mtype);

    const size_t from = v->log_size();
    ASSERT_EQ(0, cr_unshare(cl(), {built.file.obj_dbid, built.file.obj_dbid})) << log();
    EXPECT_EQ(26u, getattr(cl(), TCP, built.file).vstat.mtype) << "the cached object follows";
    std::vector<std::string> refs;
    const std::vector<std::string> lines = v->repo().log_lines();
    for (size_t i = from; i < lines.size(); i++)
        if (lines[i].find(" proc=9 ") != std::string::npos)
            refs.push_back(lines[i].substr(lines[i].find(" result=")));
    EXPECT_EQ(std::vector<std::string>{" result=0 change=-1 refs=0"}, refs) << v->repo().log();
}

} // namespace
