// Change of oid and meta type, cleartext paths, link texts and client
// invalidation in-process, against the repository double over loopback and
// a real view database: the refusals in their order with nothing changed,
// the flag rules of a new oid, what each invalidation kind drops and
// traces, and the stubs' buffers.
#include <string.h>

#include <string>
#include <vector>

#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/stubs/view_stubs.h"
#include "tests/view/server/lookup/lookup_site.h"

using namespace lookuptest;

namespace {

using vobtest::UUID_B;

// This one constant serves as both attribute mask and mode value. The tests put it in sa.mask and
// sa.mode together to set the bit, and AND it with the stored fstat.mode to read it back.
constexpr uint32_t FLAG = VIEW_SATTR_MODE_TOP;

// A test first brings up the site, through start_site() or its own build_db() and start(), because
// the helpers need an open replica and a ready ctx. Objects passed through keep() stay held by the
// fixture, so a test that needs one to leave the cache has to take it out of objs and free it
// itself.
class ViewIdent : public OpsSite {
protected:
    // Directory "d" of the replica, with view-private names under its cover:
    // "bare" (a file without container), "do22" (a derived object winked
    // in whose oid the repository does not know); the repository's link
    // "sl" (230, "../f"); a
    // rolemap under policy 0x600.
    void start_site()
    {
        // The database is filled before start() runs. The dbid of "do22" is captured here because
        // later steps reach that inode by number and not by name.
        build_db([this](vlmtest::ViewDbBuilder &b, int32_t d, int32_t) {
            b.file(d, "bare");
            do22_dbid = b.file(d, "do22");
            // The builder makes a plain file; this call gives its inode meta type 22, which is
            // what the refusal test later reads back with obj_2mtype().
            EXPECT_EQ(0, db_inode_set_oid(do22_dbid, nullptr, 22, 0));
        });
        // Entry 112 places the link in version 112, which is directory "d". Rolemap 0x500 names
        // policy 0x600, so an invalidation of either oid can reach the same cached ACL.
        start(default_rules(), 3,
              "slink 230 oid=" + oid_text(230) + " text=../f\nentry 112 sl 230\n" + "rolemap oid=" +
                  oid_text(0x500) + " policy=" + oid_text(0x600) + " pairs=5/501/16384\n");
    }

    // The cached object of a view inode as the database holds it, held
    // (made directly: a name lookup asks the repository for a derived object).
    cache_obj *cached_inode(int32_t dbid)
    {
        // The oid, generation and meta type all come from the database row, so the object handed
        // to obj_alloc() agrees with what the inode holds at this moment. A later change of the
        // row is not followed by these locals.
        tbs_oid_t oid{};
        int32_t gen = 0, mtype = 0;
        EXPECT_EQ(0, view_db_dbid2oid(dbid, &gen, &oid, nullptr, &mtype, nullptr));
        return keep(obj_alloc(vob, dbid, &oid, (uint32_t)mtype, gen));
    }

    // A handle carries no hold on its object: tests free the object and go on using the handle. A
    // nonzero elem_side asks for the handle of the element side instead of the version side.
    static view_fhandle_t fh_of(cache_obj *o, int elem_side = 0)
    {
        view_fhandle_t fh{};
        (void)makehandle(o, elem_side, &fh);
        return fh;
    }

    // The object a name of d selects, held.
    cache_obj *in_d(const char *n)
    {
        // A missing directory gives NULL at once, before a name is looked up in it. A failed name
        // lookup is recorded as a test failure and the pointer is still returned, so callers
        // assert on it before they use it.
        cache_obj *dir = keep(walk({"d"}));
        if (dir == nullptr)
            return nullptr;
        tbs_status_t st = 0;
        cache_obj *o = keep(name(dir, n, &st));
        EXPECT_EQ(0, st) << n;
        return o;
    }

    // A new view-private file (with container) or symbolic link in d.
    view_fhandle_t make_in_d(const char *n, const char *link_text = nullptr)
    {
        // The link_text argument chooses the operation: NULL makes a regular file through
        // view_create(), anything else a link through view_symlink(). Failure is only recorded,
        // and the caller then gets the zeroed handle or whatever the operation left in it.
        cache_obj *dir = keep(walk({"d"}));
        view_fhandle_t dfh = fh_of(dir), fh{};
        view_set_attr_t sa{};
        // The same attributes go to both operations. The regular type is what view_create()
        // accepts; view_symlink() still makes a link from them, as the later view_readlink() on
        // such a handle shows.
        sa.type = TBS_FTYPE_REG;
        sa.mask = VIEW_SATTR_MODE;
        sa.mode = 0644;
        view_vstat_t vs{}, dvs{};
        // The create call passes a path limit of 0 and no path buffer, so no container path is
        // asked for. Tests that want the path call view_get_cltxt() on the returned handle.
        uint32_t len = 0;
        int unchanged = 0;
        const tbs_status_t st =
            link_text != nullptr
                ? view_symlink(&ctx, &dfh, n, &sa, link_text, &fh, &vs, &dvs, nullptr, &unchanged)
                : view_create(&ctx, &dfh, n, &sa, 0, &fh, &vs, nullptr, &len, &dvs, nullptr, &unchanged);
        EXPECT_EQ(0, st) << n;
        return fh;
    }

    // The inode of a view dbid as the database holds it.
    static tbs_status_t inode(int32_t dbid, tbs_oid_t *oid, tbs_fstat_db_t *fs = nullptr, int32_t *mtype = nullptr)
    {
        // This asks the database by number and goes past the object cache, so it shows what was
        // really stored. The status is returned unasserted because some tests expect the inode to
        // be gone.
        return view_db_dbid2oid(dbid, nullptr, oid, fs, mtype, nullptr);
    }

    // The newest n view events of replica a, newest first.
    std::vector<view_event_t> events(u_int n)
    {
        // The vector is sized for n events up front because the call writes into it directly, and
        // is then cut to the count reported. Fewer than n elements can come back, so callers check
        // the size before indexing.
        std::vector<view_event_t> out(n);
        u_int kind = 0, count = 0;
        const tbs_uuid_t u = uuid_of(UUID_A);
        EXPECT_EQ(0, view_ops_events_get_vob(&ctx, &u, 0, n, &kind, &count, out.data()));
        out.resize(count);
        return out;
    }

    uint32_t newest_serial()
    {
        // Comparing this number before and after an operation shows whether an event was logged.
        // An empty log gives 0.
        std::vector<view_event_t> ev = events(1);
        return ev.empty() ? 0 : ev[0].serial;
    }

    int32_t do22_dbid = 0;
};

// Several cases break two rules at once, and the expected status tells which check comes first.
// Changing to 22 in a read-only view answers EINVAL and not EROFS, so the target type is judged
// before the read-only state; with the acceptable target 21 the same view answers EROFS.
TEST_F(ViewIdent, RefusalsComeInTheirOrderAndChangeNothing)
{
    start_site();
    const view_fhandle_t vp = make_in_d("vp");
    cache_obj *bare = in_d("bare"), *do22 = cached_inode(do22_dbid), *f = in_d("f");
    ASSERT_TRUE(bare && do22 && f);
    // The lowest bit of the flags word marks the element side. Setting it on a copy leaves vp
    // itself usable for the other cases.
    const view_fhandle_t vp_elem = [&] {
        view_fhandle_t fh = vp;
        fh.flags |= 1;
        return fh;
    }();

    // Selects which of the two operations a row calls. The arg column is then a meta type for
    // MTYPE and a flag mode for OID.
    enum op_t { MTYPE, OID };
    struct {
        const char *what;
        op_t op;
        view_fhandle_t fh;
        int arg;
        int readonly;
        tbs_status_t st;
        uint32_t forced_mtype = 0; // the cached object's, for the duration of the case
    } const cases[] = {
        {"to a derived object", MTYPE, vp, 22, 0, TBS_ST_EINVAL},
        {"to a version", MTYPE, vp, 8, 0, TBS_ST_EINVAL},
        {"to a negative type", MTYPE, vp, -19, 0, TBS_ST_EINVAL},
        {"to 22 in a read-only view", MTYPE, vp, 22, 1, TBS_ST_EINVAL},
        {"in a read-only view", MTYPE, vp, 21, 1, TBS_ST_EROFS},
        {"from a derived object", MTYPE, fh_of(do22), 19, 0, TBS_ST_EINVAL},
        // No object can be cached with meta type 45: forced on "bare".
        {"from a type nothing has", MTYPE, fh_of(bare), 19, 0, TBS_ST_LENSD_ERROR, 45},
        {"of a repository version", MTYPE, fh_of(f), 19, 0, TBS_ST_EROFS},
        {"of a version's cover inode", MTYPE, fh_of(bare), 19, 0, TBS_ST_EROFS, 8},
        {"on the element side", MTYPE, vp_elem, 23, 0, TBS_ST_EROFS},
        {"unknown mode", OID, vp, 3, 0, TBS_ST_EINVAL},
        {"negative mode", OID, vp, -1, 0, TBS_ST_EINVAL},
        {"oid in a read-only view", OID, vp, 0, 1, TBS_ST_EROFS},
        {"oid of a repository version", OID, fh_of(f), 0, 0, TBS_ST_EROFS},
        {"oid on the element side", OID, vp_elem, 1, 0, TBS_ST_EROFS},
        {"oid of a version's cover inode", OID, fh_of(bare), 0, 0, TBS_ST_EROFS, 8},
    };
    // The state of "vp" is taken once before the loop and compared once after it, so a change made
    // by any of the refused calls on it would still be visible at the end.
    tbs_oid_t before{};
    int32_t mtype_before = 0;
    ASSERT_EQ(0, inode((int32_t)vp.obj_dbid, &before, nullptr, &mtype_before));
    // Taken after "vp" was made, so the events of its creation are already counted and cannot be
    // mistaken for events of a refusal.
    const uint32_t serial = newest_serial();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        lensd.view_readonly = c.readonly;
        // The table is const and the operations take a pointer to a modifiable handle, so each
        // case works on its own copy.
        view_fhandle_t fh = c.fh;
        view_vstat_t vs{};
        cap.err.clear();
        // The forced type is written into the cached object, which the operation finds again
        // through the handle. It has to be put back after the call, since later rows use "bare"
        // too and would otherwise be refused for the wrong reason. The handles in the table were
        // made earlier, while the real type was in place.
        const uint32_t saved = bare->mtype;
        if (c.forced_mtype != 0)
            bare->mtype = c.forced_mtype;
        EXPECT_EQ(c.st, c.op == MTYPE ? view_change_mtype(&ctx, &fh, c.arg, &vs) : view_change_oid(&ctx, &fh, c.arg, &vs));
        lensd.view_readonly = 0;
        bare->mtype = saved;
        // Only the row with type 45 expects this status, and for it the message must have reached
        // the error log on disk, with the offending number in it.
        if (c.st == TBS_ST_LENSD_ERROR) {
            const std::string log = vlmtest::read_file(host.path() + "/log/error_log");
            EXPECT_NE(std::string::npos, log.find("Unexpected mtype(45)")) << log;
        }
    }
    tbs_oid_t after{};
    int32_t mtype_after = 0;
    ASSERT_EQ(0, inode((int32_t)vp.obj_dbid, &after, nullptr, &mtype_after));
    EXPECT_TRUE(tbs_oid_eq(&before, &after));
    EXPECT_EQ(mtype_before, mtype_after);
    EXPECT_EQ(22u, obj_2mtype(do22));
    EXPECT_EQ(serial, newest_serial()) << "no event for a refusal";

    // Cleartext of a view-private object without container, and the
    // caller's size.
    view_fhandle_t bfh = fh_of(bare);
    // One byte more than the limit of 1024 passed below, for the terminating zero.
    char path[1025];
    // The starting values of 9 are not valid answers, so reading 0 afterwards proves that the
    // failed call cleared the length and the in_repo mark and did not just leave them alone.
    uint32_t len = 9;
    int in_repo = 9, constructed = 9;
    EXPECT_EQ(TBS_ST_CLEARTEXT_FAILED, view_get_cltxt(&ctx, &bfh, 1024, 1, 0, &len, path, &in_repo, &constructed));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(0, in_repo);
    view_fhandle_t vfh = vp;
    // The container path of "vp" is longer than 5 characters. The answer is an empty string and
    // length 0, not a truncated path that a caller might try to open.
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_get_cltxt(&ctx, &vfh, 5, 1, 0, &len, path, &in_repo, &constructed));
    EXPECT_STREQ("", path);
    EXPECT_EQ(0u, len);
}

// The table covers each mode with the flag clear and set beforehand: mode 0 leaves the flag alone,
// mode 1 sets it and mode 2 clears it. Around that, each pass checks that the dbid stays the same
// while the oid is replaced in the reply, the cached object, the database and the reverse lookup.
TEST_F(ViewIdent, NewOidKeepsTheObjectAndFollowsTheFlagRules)
{
    start_site();
    struct {
        int mode;
        bool set_before;
        bool set_after;
    } const cases[] = {
        {0, false, false}, {0, true, true},  {1, false, true},
        {1, true, true},   {2, true, false}, {2, false, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.set_before ? " flag set" : " flag clear"));
        // Names run from "oid0" to "oid5", so each case starts from a fresh file whose oid and
        // ctime no earlier case has touched.
        const std::string leaf = "oid" + std::to_string(n++);
        view_fhandle_t fh = make_in_d(leaf.c_str());
        const int32_t dbid = (int32_t)fh.obj_dbid;
        if (c.set_before) {
            tbs_status_t st = 0;
            // The flag is set straight through the database call, not through the operation under
            // test. The hold ends with this block, before view_change_oid() runs.
            held o(locate_fhandle(vob, &fh, &st));
            ASSERT_TRUE(o) << st;
            view_set_attr_t sa{};
            sa.mask = FLAG;
            sa.mode = FLAG;
            ASSERT_EQ(0, view_db_setattr(o.get(), &sa));
        }
        tbs_oid_t old_oid{};
        tbs_fstat_db_t old_fs{};
        ASSERT_EQ(0, inode(dbid, &old_oid, &old_fs));
        ASSERT_EQ(c.set_before, (old_fs.mode & FLAG) != 0);

        // The clock moves on 10 seconds so that a write of the attributes would show in ctime.
        // With mode 1 on a flag already set, ctime must still be the old value despite the later
        // time.
        view_time.tv_sec += 10;
        view_vstat_t vs{};
        ASSERT_EQ(0, view_change_oid(&ctx, &fh, c.mode, &vs));
        EXPECT_FALSE(tbs_oid_eq(&old_oid, &vs.obj_oid)) << "the reply carries the new oid";
        EXPECT_EQ(c.set_after, (vs.fstat.mode & FLAG) != 0);

        // The same handle finds the same inode under the new oid.
        tbs_status_t st = 0;
        held again(locate_fhandle(vob, &fh, &st));
        ASSERT_TRUE(again) << st;
        EXPECT_EQ(dbid, obj_2dbid(again.get()));
        EXPECT_TRUE(tbs_oid_eq(&vs.obj_oid, obj_2oid(again.get())));
        tbs_oid_t new_oid{};
        tbs_fstat_db_t new_fs{};
        ASSERT_EQ(0, inode(dbid, &new_oid, &new_fs));
        EXPECT_TRUE(tbs_oid_eq(&vs.obj_oid, &new_oid));
        int32_t by_old = 0;
        // The reverse direction is checked as well: a leftover mapping would let the old oid reach
        // the inode although the inode itself already carries the new one.
        EXPECT_NE(0, view_db_oid2dbid(vob->db_dbid, &old_oid, &by_old, nullptr, nullptr, nullptr))
            << "the old oid names nothing";
        // Only the flag may differ: a flag already as asked is not written.
        old_fs.mode = (old_fs.mode & ~FLAG) | (c.set_after ? FLAG : 0);
        // The expected mode is the old one with just the flag bit adjusted. For mode 2 on a set
        // flag that means the old mode without FLAG, with the permission bits as they were.
        EXPECT_EQ(old_fs.mode, new_fs.mode);
        // Only cases where the flag ends as it began say anything about ctime. Where the flag does
        // change, the attributes are written and a new ctime is no error.
        if (c.set_before == c.set_after) {
            EXPECT_EQ(old_fs.ctime.tv_sec, new_fs.ctime.tv_sec);
            EXPECT_EQ(old_fs.ctime.tv_usec, new_fs.ctime.tv_usec);
        }

        std::vector<view_event_t> ev = events(1);
        ASSERT_EQ(1u, ev.size());
        EXPECT_EQ(VIEW_EVENT_OID_CHANGED, ev[0].code);
        EXPECT_TRUE(tbs_oid_eq(&old_oid, &ev[0].obj_oid)) << "logged with the old oid";
    }
}

TEST_F(ViewIdent, NewOidRefusedByTheRepositoryLeavesTheFlagAsItWas)
{
    // A shared view-private object (21): the new oid moves its reference
    // in the repository, which refuses it once.
    int32_t dbid = 0;
    // The dbid is captured by reference for the same reason as in start_site(): the object is
    // reached by number afterwards, without a lookup of its name.
    build_db([&](vlmtest::ViewDbBuilder &b, int32_t d, int32_t) {
        dbid = b.file(d, "shared");
        EXPECT_EQ(0, db_inode_set_oid(dbid, nullptr, 21, 0));
    });
    // The fault line makes procedure 9 answer status 1001 one time. That is the procedure counted
    // by calls(9) below.
    start(default_rules(), 3, "", "fault proc=9 status=1001 count=1\n");
    cache_obj *o = cached_inode(dbid);
    ASSERT_NE(nullptr, o);
    view_fhandle_t fh = fh_of(o);
    tbs_oid_t before{};
    tbs_fstat_db_t fs{};
    ASSERT_EQ(0, inode(dbid, &before, &fs));
    ASSERT_EQ(0u, fs.mode & FLAG);
    const uint32_t serial = newest_serial();

    view_vstat_t vs{};
    // Mode 1 on a clear flag is the telling choice: if the flag were written before the repository
    // agreed and not taken back, the stored mode would show it after the refusal.
    EXPECT_NE(0, view_change_oid(&ctx, &fh, 1, &vs));
    // Exactly one request went out. The fault covers a single call, so a silent second try would
    // have succeeded and hidden the refusal.
    EXPECT_EQ(1u, calls(9));
    tbs_oid_t after{};
    ASSERT_EQ(0, inode(dbid, &after, &fs));
    EXPECT_TRUE(tbs_oid_eq(&before, &after)) << "the oid stays";
    EXPECT_EQ(0u, fs.mode & FLAG) << "and so does the flag";
    EXPECT_EQ(serial, newest_serial()) << "no event";
}

TEST_F(ViewIdent, NewMetaTypeIsStoredAndLoggedOnlyWhenAnswered)
{
    start_site();
    view_fhandle_t fh = make_in_d("kind");
    view_vstat_t vs{};
    // The file starts with meta type 19, as the event below records. The reply already carries the
    // new type, while the event keeps the old one.
    ASSERT_EQ(0, view_change_mtype(&ctx, &fh, 23, &vs));
    EXPECT_EQ(23u, vs.mtype);
    int32_t mtype = 0;
    tbs_oid_t oid{};
    ASSERT_EQ(0, inode((int32_t)fh.obj_dbid, &oid, nullptr, &mtype));
    EXPECT_EQ(23, mtype);
    std::vector<view_event_t> ev = events(1);
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(VIEW_EVENT_CHANGED, ev[0].code);
    EXPECT_EQ(19u, ev[0].mtype) << "logged with the old meta type";
    EXPECT_TRUE(tbs_oid_eq(&oid, &ev[0].obj_oid));

    const uint32_t serial = ev[0].serial;
    // A NULL reply pointer asks for no attributes. The change to 26 is stored all the same, but no
    // event is logged, so the serial taken above stays the newest.
    ASSERT_EQ(0, view_change_mtype(&ctx, &fh, 26, nullptr));
    ASSERT_EQ(0, inode((int32_t)fh.obj_dbid, &oid, nullptr, &mtype));
    EXPECT_EQ(26, mtype);
    EXPECT_EQ(serial, newest_serial()) << "no attributes asked, no event";
}

TEST_F(ViewIdent, CleartextAndLinkTextOfViewAndRepositoryObjects)
{
    start_site();
    view_fhandle_t fh = make_in_d("data.c");
    view_fhandle_t lfh = make_in_d("ln", "../d/x");
    cache_obj *bare = in_d("bare");
    ASSERT_NE(nullptr, bare);
    // The size of the repository double's request log is taken after all lookups are done.
    // Whatever is added before the comparison further down would come from the cleartext and link
    // calls themselves.
    const size_t log0 = log_size();

    // A view-private file: its container, not the repository.
    char path[1025] = "x";
    uint32_t len = 0;
    int in_repo = 9, constructed = 9;
    ASSERT_EQ(0, view_get_cltxt(&ctx, &fh, 1024, 1, 0, &len, path, &in_repo, &constructed));
    EXPECT_EQ(0u, std::string(path).find(".s/")) << path;
    EXPECT_EQ(strlen(path), len);
    EXPECT_EQ(0, in_repo);
    EXPECT_EQ(0, constructed);
    // Exactly as long as the caller allows still fits; each answer is traced.
    const std::string whole = path;
    imsg_set_trace_subsys("view");
    imsg_set_trace_verbosity(5);
    cap.out.clear();
    cap.err.clear();
    // The limit counts characters without the terminating zero, so a limit equal to the length
    // must still succeed. A comparison off by one would answer ENAMETOOLONG here.
    ASSERT_EQ(0, view_get_cltxt(&ctx, &fh, (int)whole.size(), 0, 0, &len, path, &in_repo, &constructed));
    EXPECT_EQ(whole, path);
    view_fhandle_t bfh = fh_of(bare);
    EXPECT_EQ(TBS_ST_CLEARTEXT_FAILED, view_get_cltxt(&ctx, &bfh, 1024, 0, 0, &len, path, &in_repo, &constructed));
    imsg_set_trace_verbosity(0);
    // Both captured streams are joined, so the check does not depend on which of them the trace is
    // written to.
    const std::string traced = cap.out + cap.err;
    // Both objects are view-private, so the version and element dbids are traced as 0. The failed
    // request traces an empty text, which leaves two blanks in a row before "returning"; 1015 is
    // how its CLEARTEXT_FAILED status prints.
    for (const std::string &line : {"view_cltxt on ver_dbid 0 elem_dbid 0 rtn_text " + whole + " returning 0\n",
                                   std::string("view_cltxt on ver_dbid 0 elem_dbid 0 rtn_text  returning 1015\n")})
        EXPECT_NE(std::string::npos, traced.find(line)) << line << traced;

    // A view-private link and the repository's.
    char text[1025];
    // The text "../d/x" has 6 characters. It fits a limit of 1024, while the limit of 5 just below
    // is one too small and yields length 0.
    ASSERT_EQ(0, view_readlink(&ctx, &lfh, 1024, &len, text));
    EXPECT_STREQ("../d/x", text);
    EXPECT_EQ(6u, len);
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_readlink(&ctx, &lfh, 5, &len, text));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(log0, log_size()) << "view-private objects do not reach the repository";

    cache_obj *sl = in_d("sl");
    ASSERT_NE(nullptr, sl);
    view_fhandle_t sfh = fh_of(sl);
    // Counted after the lookup of "sl", so requests made by the lookup are left out and the
    // difference of 1 belongs to view_readlink() alone.
    const size_t asked = calls(40);
    ASSERT_EQ(0, view_readlink(&ctx, &sfh, 1024, &len, text));
    EXPECT_STREQ("../f", text);
    EXPECT_EQ(4u, len);
    EXPECT_EQ(asked + 1, calls(40));
}

TEST_F(ViewIdent, WinkedInDerivedObjectTheRepositoryForgotIsDeleted)
{
    start_site();
    const int32_t dbid = do22_dbid;
    cache_obj *do22 = cached_inode(dbid);
    view_fhandle_t fh = fh_of(do22);
    // Taking the object off the fixture's list first keeps it from being freed a second time at
    // the end. This relies on "do22" being the last object kept. The hold must be gone before the
    // call, since the test then expects the object to have left the cache; the handle made above
    // remains usable.
    objs.pop_back();
    obj_free(do22);

    char path[1025];
    uint32_t len = 0;
    int in_repo = 9, constructed = 9;
    const size_t asked = calls(72);
    cap.err.clear();
    EXPECT_EQ(TBS_ST_ESTALE, view_get_cltxt(&ctx, &fh, 1024, 1, 0, &len, path, &in_repo, &constructed));
    EXPECT_EQ(asked + 1, calls(72)) << "asked by its oid";
    EXPECT_NE(std::string::npos, cap.err.find("Vob stale")) << cap.err;
    tbs_oid_t oid{};
    // The dbid and the name are checked separately: the inode row must be gone, and the lookup
    // further down must answer ENOENT and not find an entry that points at nothing.
    EXPECT_NE(0, inode(dbid, &oid)) << "gone from the view database";
    EXPECT_EQ(nullptr, obj_get(vob, dbid)) << "and from the cache";
    // Its name selects nothing any more.
    held dir(walk({"d"}));
    ASSERT_TRUE(dir);
    tbs_status_t nst = 0;
    held again(name(dir.get(), "do22", &nst));
    EXPECT_FALSE(again);
    EXPECT_EQ(TBS_ST_ENOENT, nst);
}

// Each case first fills the caches with the same five things, runs one invalidation and reads the
// five back. What a kind must keep is tested as strictly as what it must drop: kind 4 on leaf "f"
// clears only that name and leaves version 123, the not-found name, the ACL and the access answer
// in place.
TEST_F(ViewIdent, InvalidationKindsDropWhatTheyNameAndTraceIt)
{
    start_site();
    imsg_set_trace_subsys("view");
    const tbs_uuid_t ua = uuid_of(UUID_A), ub = uuid_of(UUID_B);
    const tbs_oid_t f_oid = oid_of(122), d_oid = oid_of(112), rmap = oid_of(0x500), policy = oid_of(0x600);
    const tbs_oid_t gone_oid = oid_of(0x999);
    char ubuf[TBS_UUID_STR_LEN], obuf[TBS_UUID_STR_LEN];
    const std::string b_text = tbs_uuid_to_str(&ub, ubuf);
    // The buffer is shared by all calls, so the text is copied into a string before the next call
    // overwrites it. That allows one table row after another to use this helper.
    auto oid_str = [&](const tbs_oid_t &o) { return std::string(tbs_oid_to_str(&o, obuf)); };

    // What the kinds act on: f's newest version (123) cached and not
    // referenced, f's name in d, a not-found name, the rolemap's ACL and
    // the access answer.
    auto fill = [&] {
        // A request finds and validates its entry again after a flush.
        tbs_status_t st = 0;
        vob = vob_find(&ua, &st);
        ASSERT_NE(nullptr, vob) << st;
        ASSERT_EQ(0, vob_validate(vob));
        held dir(walk({"d"}));
        ASSERT_TRUE(dir);
        // The object is freed as soon as it is found. It stays cached without a hold, which is the
        // state in which an invalidation can drop it.
        obj_free(name(dir.get(), "f", &st));
        ASSERT_EQ(0, st);
        obj_free(name(dir.get(), "nothing", &st));
        ASSERT_EQ(TBS_ST_ENOENT, st);
        acl_cache_data_t data{};
        ASSERT_EQ(0, acl_cache_get_effective_acl(vob, &rmap, 0, &data));
        int allowed = 0;
        ASSERT_EQ(0, acl_cache_vob_access(vob, &ctx.creds, &allowed));
    };
    // The order of the members matters: the table initialises them by position, so {true, false,
    // true, true, true} means that only f's name is gone.
    struct state_t {
        bool ver, f_name, not_found, eacl, access;
    };
    // Reads what is cached now, using only the first and fifth of the counters. An object or name
    // that is found comes with something to give back, so it is released at once; a hold left here
    // would disturb the next case.
    auto state = [&] {
        state_t s{};
        uint32_t eff = 0, eb = 0, enf = 0, enb = 0, acc = 0, ab = 0;
        acl_cache_get_stats(&eff, &eb, &enf, &enb, &acc, &ab);
        s.eacl = eff != 0;
        s.access = acc != 0;
        cache_obj *ver = obj_get(vob, 123);
        s.ver = ver != nullptr;
        if (ver != nullptr)
            obj_free(ver);
        // Read without asking the repository: a flush closes its connection.
        held dir(obj_get(vob, 112));
        // Without the cached directory there is nothing to look names up in, so both name fields
        // stay false. This is the answer expected after kinds 1 and 2.
        if (!dir)
            return s;
        for (auto [n, out] : {std::pair<const char *, bool *>{"f", &s.f_name}, {"nothing", &s.not_found}}) {
            lookup_nep *nep = lookup_cached_nep(&ctx, dir.get(), n, 0);
            *out = nep != nullptr;
            if (nep != nullptr)
                lookup_nep_free(nep);
        }
        return s;
    };

    const tbs_oid_t ver_oid = oid_of(123);
    // The trace strings copy the replica's name while the table is built. They remain usable
    // although fill() fetches vob again for each case.
    struct {
        int kind;
        const tbs_uuid_t *replica;
        const tbs_oid_t *oid;
        const char *name;
        std::string trace;
        state_t after; // ver, f name, not-found name, effective ACL, access
        bool event;
    } const cases[] = {
        {1, &ua, &f_oid, "", "view_invalidate view\n", {false, false, false, false, false}, false},
        {2, &ua, &f_oid, "", "view_invalidate vob '" + std::string(vob->name) + "'\n",
         {false, false, false, false, true}, false},
        {3, &ua, &ver_oid, "", "view_invalidate vob '" + std::string(vob->name) + "' object '" + oid_str(ver_oid) + "'\n",
         {false, false, false, true, true}, true},
        {4, &ua, &d_oid, "f",
         "view_invalidate vob '" + std::string(vob->name) + "' dir '" + oid_str(d_oid) + "' leaf 'f'\n",
         {true, false, true, true, true}, false},
        {5, &ua, &rmap, "", "view_invalidate vob '" + std::string(vob->name) + "' rolemap '" + oid_str(rmap) + "'\n",
         {true, true, true, false, false}, false},
        {6, &ua, &policy, "", "view_invalidate vob '" + std::string(vob->name) + "' policy '" + oid_str(policy) + "'\n",
         {true, true, true, false, false}, false},
        // A replica the view has not opened: traced by its uuid, nothing changes.
        {3, &ub, &ver_oid, "", "view_invalidate vob '" + b_text + "' object '" + oid_str(ver_oid) + "'\n",
         {true, true, true, true, true}, false},
        {4, &ub, &d_oid, "f", "view_invalidate vob '" + b_text + "' dir '" + oid_str(d_oid) + "' leaf 'f'\n",
         {true, true, true, true, true}, false},
        {7, &ua, &gone_oid, "", "", {true, true, true, true, true}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " " + c.trace);
        fill();
        // An ASSERT inside the lambda leaves only the lambda, so the enclosing test has to look
        // for the failure itself and stop.
        if (HasFatalFailure())
            return;
        const state_t before = state();
        // All five must be present beforehand. Otherwise a false afterwards would prove nothing
        // about the invalidation.
        ASSERT_TRUE(before.ver && before.f_name && before.not_found && before.eacl && before.access);
        const uint32_t serial = newest_serial();
        imsg_set_trace_verbosity(1);
        cap.out.clear();
        cap.err.clear();
        // Only the unknown kind 7 is an error. A replica that the view has not opened is answered
        // with 0, although nothing was dropped for it.
        EXPECT_EQ(c.kind == 7 ? TBS_ST_EINVAL : 0, view_invalidate(&ctx, c.kind, c.replica, c.oid, c.name));
        imsg_set_trace_verbosity(0);
        const std::string traced = cap.out + cap.err;
        if (c.trace.empty()) {
            EXPECT_EQ(std::string::npos, traced.find("view_invalidate")) << traced;
        } else {
            EXPECT_NE(std::string::npos, traced.find(c.trace)) << traced;
        }
        const state_t s = state();
        EXPECT_EQ(c.after.ver, s.ver);
        EXPECT_EQ(c.after.f_name, s.f_name);
        EXPECT_EQ(c.after.not_found, s.not_found);
        EXPECT_EQ(c.after.eacl, s.eacl);
        EXPECT_EQ(c.after.access, s.access);
        std::vector<view_event_t> ev = events(1);
        ASSERT_FALSE(ev.empty());
        if (c.event) {
            // The event names the invalidated object by oid alone: the element oid is null and the
            // meta type is 0.
            EXPECT_EQ(VIEW_EVENT_INVALIDATED, ev[0].code);
            EXPECT_TRUE(tbs_oid_eq(c.oid, &ev[0].obj_oid));
            EXPECT_TRUE(tbs_oid_eq(&TBS_OID_NULL, &ev[0].elem_oid));
            EXPECT_EQ(0u, ev[0].mtype);
        } else {
            // A newer event of another code is accepted here, because only an INVALIDATED event
            // would be wrong.
            EXPECT_TRUE(ev[0].serial == serial || ev[0].code != VIEW_EVENT_INVALIDATED) << "no event";
        }
    }
}

TEST_F(ViewIdent, StubsCapTheirBuffersAndFreeThemOnlyWhenAsked)
{
    start_site();
    view_fhandle_t fh = make_in_d("stub.c");
    view_fhandle_t lfh = make_in_d("stub.ln", "../f");

    // 17 names the container; a limit of 5000 is lowered to 1024.
    view_readlink_req_t req{};
    req.file = fh;
    req.limit = 5000;
    view_cltxt_reply_t reply{};
    // The return value of 1 and the outcome of the operation are separate: the status of the
    // request itself is in reply.hdr.status. The refused requests below also return 1.
    ASSERT_EQ(1, view_cltxt_pname_disp(&req, &reply, &ctx, nullptr));
    ASSERT_EQ(0, reply.hdr.status);
    // The lowered limit is written back into the request, which is how the test can see it.
    EXPECT_EQ(1024u, req.limit);
    ASSERT_NE(nullptr, reply.path);
    EXPECT_EQ(strlen(reply.path), reply.length);
    EXPECT_FALSE(reply.in_vob);
    view_cltxt_des(&reply, 0);
    EXPECT_NE(nullptr, reply.path) << "kept for the duplicate-request cache";
    view_cltxt_des(&reply, 1);
    EXPECT_EQ(nullptr, reply.path);

    view_readlink_req_t lreq{};
    lreq.file = lfh;
    lreq.limit = 3;
    view_readlink_reply_t lreply{};
    ASSERT_EQ(1, view_readlink_disp(&lreq, &lreply, &ctx, nullptr));
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, lreply.hdr.status);
    // A refused reply goes through the same destructor as a good one and ends with a NULL text,
    // after which the structure is used again for the next request.
    view_readlink_des(&lreply, 1);
    EXPECT_EQ(nullptr, lreply.text);
    lreq.limit = 1024;
    ASSERT_EQ(1, view_readlink_disp(&lreq, &lreply, &ctx, nullptr));
    EXPECT_EQ(0, lreply.hdr.status);
    EXPECT_STREQ("../f", lreply.text);
    view_readlink_des(&lreply, 1);

    // The protocol-8 forms answer the older record at level 8.
    view_change_mtype_req_t mreq{};
    mreq.file = fh;
    mreq.mtype = 23;
    view_dir_v8_reply_t r8{};
    // The stub sets ctx.rpc_level and leaves it at level 8. The test puts the current level back
    // by hand, as the same ctx serves the requests that follow.
    ASSERT_EQ(1, view_change_mtype_v8_disp(&mreq, &r8, &ctx, nullptr));
    EXPECT_EQ(0, r8.hdr.status);
    EXPECT_EQ(VIEW_RPC_LEVEL_V8, ctx.rpc_level);
    EXPECT_EQ(23u, r8.vstat.mtype);
    ctx.rpc_level = VIEW_RPC_LEVEL_CURRENT;
    view_change_oid_req_t oreq{};
    oreq.file = fh;
    // The request carries the mode as an unsigned word. All bits set is the 32-bit pattern of -1,
    // which the operation refuses in the refusal test too.
    oreq.mode = 0xffffffffu;
    view_dir_reply_t r{};
    ASSERT_EQ(1, view_change_oid_disp(&oreq, &r, &ctx, nullptr));
    EXPECT_EQ(TBS_ST_EINVAL, r.hdr.status) << "a mode word past the known ones";

    view_invalidate_req_t ireq{};
    // Kind 4 is the one that uses a leaf name, so it is the kind where a NULL name matters. The
    // request must come back with status 0 and not fail on the missing string.
    ireq.kind = 4;
    ireq.replica_uuid = uuid_of(UUID_A);
    ireq.oid = oid_of(112);
    ireq.name = nullptr; // a name the decoder left out
    view_null_reply_t ir{};
    ASSERT_EQ(1, view_invalidate_disp(&ireq, &ir, &ctx, nullptr));
    EXPECT_EQ(0, ir.hdr.status);
}

} // namespace
