// The namespace-changing operations in-process, against the repository
// double over loopback and a real view database: what each makes, the
// refusals in their order, the objects that leave the cache with their last
// name, the events logged, white-outs, the snapshot refusal and the stubs.
#include <sys/time.h>

#include <map>
#include <string>
#include <vector>

#include "lib/ks/mem/stg.h"
#include "lib/view/server/stubs/view_stubs.h"
#include "tests/view/server/lookup/lookup_site.h"

using namespace lookuptest;

namespace {

using vobtest::UUID_B;

// An entry of a view directory as the database holds it.
struct entry_t {
    // The dbid is 0 for a white-out, which names no object. The state word then carries the
    // white-out bits that the white-out test examines.
    int32_t dbid;
    uint32_t state;
    // The defaulted comparison lets two whole listings be compared as maps, so "nothing changed"
    // covers names, objects and states in one check.
    bool operator==(const entry_t &) const = default;
};

// The helpers wrap each operation with a handle built from a cached object, so a test states only
// the directory, the name and the expected status. What at() and d() return stays held until the
// fixture lets go, and a test that expects an object to leave the cache must use a scoped hold or
// release it by hand.
class ViewNs : public OpsSite {
protected:
    // Replica "b" (root element 500, version 502) before replica "a".
    static std::string replica_b()
    {
        // These lines describe a second repository with a root of its own. The rename test passes
        // them to start() to get a directory that lies outside replica "a".
        return vobtest::replica_line("b", UUID_B, "root=500") + "obj 3 mtype=14 oid=" + vobtest::oid_text(0x503) +
               " name=main\n" + elem_line(500, 2) + ver_line(502, 501, 0, 3);
    }

    // Directory "d" (version 112), held.
    cache_obj *d() { return keep(walk({"d"})); }

    static view_fhandle_t fh_of(cache_obj *o, int elem_side = 0)
    {
        view_fhandle_t fh{};
        (void)makehandle(o, elem_side, &fh);
        return fh;
    }

    // The object a name selects (held), NULL with *st.
    cache_obj *at(cache_obj *dir, const char *n, tbs_status_t *st = nullptr)
    {
        // The status goes to a local first, so callers that do not care can leave st out. A failed
        // lookup is not a test failure here, since many callers expect ENOENT.
        tbs_status_t s = 0;
        cache_obj *o = keep(name(dir, n, &s));
        if (st != nullptr)
            *st = s;
        return o;
    }

    // The type is handed through unchecked so that the refusal table can ask for types that
    // view_create() does not make. Attributes land in a local unless the caller passes vs.
    tbs_status_t create(cache_obj *dir, const char *n, uint32_t type = TBS_FTYPE_REG, view_vstat_t *vs = nullptr)
    {
        view_fhandle_t dfh = fh_of(dir), fh{};
        view_set_attr_t sa{};
        sa.type = type;
        sa.mask = VIEW_SATTR_MODE;
        sa.mode = 0644;
        view_vstat_t vstat{}, dvs{};
        uint32_t len = 0;
        int unchanged = 0;
        const tbs_status_t st =
            view_create(&ctx, &dfh, n, &sa, 0, &fh, vs != nullptr ? vs : &vstat, nullptr, &len, &dvs, nullptr, &unchanged);
        return st;
    }

    // Mode 0777 is given, and sa.type stays zero: the operation sets the directory type itself.
    tbs_status_t mkdir_in(cache_obj *dir, const char *n)
    {
        view_fhandle_t dfh = fh_of(dir), fh{};
        view_set_attr_t sa{};
        sa.mask = VIEW_SATTR_MODE;
        sa.mode = 0777;
        view_vstat_t vs{}, dvs{};
        int unchanged = 0;
        return view_mkdir(&ctx, &dfh, n, &sa, &fh, &vs, &dvs, nullptr, &unchanged);
    }

    // The flag as_dir selects rmdir. Calling the wrong one of the two on purpose is how the tests
    // reach EISDIR and ENOTDIR.
    tbs_status_t remove(cache_obj *dir, const char *n, bool as_dir = false)
    {
        view_fhandle_t dfh = fh_of(dir);
        view_vstat_t dvs{};
        int unchanged = 0;
        return as_dir ? view_rmdir(&ctx, &dfh, n, &dvs, nullptr, &unchanged)
                      : view_remove(&ctx, &dfh, n, &dvs, nullptr, &unchanged);
    }

    // One set of directory attributes is asked for although two directories can be involved. The
    // time argument is NULL, so unchanged is not of interest here.
    tbs_status_t rename(cache_obj *from, const char *fn, cache_obj *to, const char *tn)
    {
        view_fhandle_t ffh = fh_of(from), tfh = fh_of(to);
        view_vstat_t dvs{};
        int unchanged = 0;
        return view_rename(&ctx, &ffh, fn, &tfh, tn, &dvs, nullptr, &unchanged);
    }

    // The flag wink chooses between the two operations, which take the same arguments. The element
    // side can be requested for the target only, never for the directory.
    tbs_status_t link(cache_obj *target, cache_obj *dir, const char *n, bool wink = false, int target_elem_side = 0)
    {
        view_fhandle_t tfh = fh_of(target, target_elem_side), dfh = fh_of(dir);
        view_vstat_t dvs{};
        int unchanged = 0;
        return wink ? view_wink(&ctx, &tfh, &dfh, n, &dvs, nullptr, &unchanged)
                    : view_link(&ctx, &tfh, &dfh, n, &dvs, nullptr, &unchanged);
    }

    // The names of a directory's view-database side and their objects.
    std::map<std::string, entry_t> listing(cache_obj *dir)
    {
        std::map<std::string, entry_t> out;
        // A directory can exist without a view-database side, and then it has no entries there to
        // list. The empty map is the right answer in that case, not an error.
        cache_obj *vdir = obj_2view_obj(dir);
        if (vdir == nullptr)
            return out;
        std::vector<char> buf(65536);
        uint32_t bytes = 0;
        int eof = 0;
        EXPECT_EQ(0, view_db_readdir(vdir, 0, buf.data(), (uint32_t)buf.size(), &bytes, &eof));
        // The records lie one after another and vary in size with the length of the name, so the
        // offset advances by the size computed from each record.
        for (uint32_t off = 0; off < bytes;) {
            const auto *r = reinterpret_cast<const db_readdir_rec_t *>(buf.data() + off);
            int32_t dbid = 0;
            view_name_state_t state = 0;
            // The dbid and state come from a separate lookup by name, so each listed name is also
            // shown to be found. White-outs are listed this way with dbid 0.
            EXPECT_EQ(0, view_db_lookup(dir, r->name, &dbid, &state));
            out[r->name] = {dbid, state};
            off += db_readdir_rec_size(r->name_len);
        }
        return out;
    }

    // The newest n view events of replica a, newest first.
    std::vector<view_event_t> events(u_int n)
    {
        std::vector<view_event_t> out(n);
        u_int kind = 0, count = 0;
        const tbs_uuid_t u = uuid_of(UUID_A);
        EXPECT_EQ(0, view_ops_events_get_vob(&ctx, &u, 0, n, &kind, &count, out.data()));
        out.resize(count);
        return out;
    }

    // Attributes of a view inode as the database holds them.
    static tbs_fstat_db_t inode(cache_obj *o, tbs_status_t *st = nullptr)
    {
        // The attributes start zeroed and stay so when the object has no view side, in which case
        // the status is NOT_FOUND. Callers that leave st out see zeros, so a check of nlink still
        // fails visibly.
        tbs_fstat_db_t fs{};
        cache_obj *v = obj_2view_obj(o);
        const tbs_status_t s =
            v != nullptr ? view_db_dbid2oid(v->dbid, nullptr, nullptr, &fs, nullptr, nullptr) : TBS_ST_NOT_FOUND;
        if (st != nullptr)
            *st = s;
        return fs;
    }

    std::string stg_path() const { return dir / "stg"; }

};

TEST_F(ViewNs, CreateMkdirAndSymlinkMakeTheirObjectsAndLogTheDirectory)
{
    start();
    cache_obj *dir = d();
    ASSERT_NE(nullptr, dir);
    // The attributes taken before the create supply the directory time that a client would have
    // cached. Passing exactly this mtime is what makes the operation answer unchanged = 1.
    view_vstat_t before{};
    ASSERT_EQ(0, fstat_vstat(dir, 0, &before));

    // A file with its container path; the client's cached time still holds.
    view_fhandle_t dfh = fh_of(dir), fh{};
    view_set_attr_t sa{};
    sa.type = TBS_FTYPE_REG;
    sa.mask = VIEW_SATTR_MODE;
    sa.mode = 0640;
    view_vstat_t vs{}, dvs{};
    char path[1025] = "x";
    // The starting values 7 and -1, like the "x" in path, are not the expected answers, so a value
    // that the call never wrote would fail the checks.
    uint32_t len = 7;
    int unchanged = -1;
    ASSERT_EQ(0, view_create(&ctx, &dfh, "new.c", &sa, 1024, &fh, &vs, path, &len, &dvs, &before.fstat.mtime,
                             &unchanged));
    EXPECT_EQ(1, unchanged);
    EXPECT_EQ(TBS_FTYPE_REG, vs.fstat.type);
    EXPECT_EQ(0640u, vs.fstat.mode & 07777u);
    EXPECT_EQ(0u, std::string(path).find(".s/")) << path;
    EXPECT_EQ(strlen(path), len);
    EXPECT_NE(0u, fh.obj_dbid & 0x80000000u) << "a view-database object";
    tbs_status_t st = 0;
    cache_obj *found = at(dir, "new.c", &st);
    ASSERT_EQ(0, st);
    // The handle stores the dbid unsigned. With the top bit set, the cast turns it into a negative
    // number, which is how the cached object holds a view-database dbid.
    EXPECT_EQ((int32_t)fh.obj_dbid, found->dbid);
    std::vector<view_event_t> ev = events(2);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(VIEW_EVENT_CHANGED, ev[0].code);
    EXPECT_TRUE(tbs_oid_eq(&ev[0].obj_oid, &dvs.obj_oid)) << "the directory's event";

    // Each step of create traces its own line at verbosity 5.
    imsg_set_trace_subsys("view");
    imsg_set_trace_verbosity(5);
    cap.err.clear();
    cap.out.clear();
    // The name exists by now, so the request passes the first three steps and stops at the name
    // lookup. The trace therefore shows 0 for snapshot, locate and dir_write_check, then 1067 for
    // EEXIST from lookup_name and again in the closing line.
    EXPECT_EQ(TBS_ST_EEXIST, view_create(&ctx, &dfh, "new.c", &sa, 0, &fh, &vs, path, &len, &dvs, nullptr, &unchanged));
    imsg_set_trace_verbosity(0);
    const std::string traced = cap.out + cap.err;
    for (const char *line : {"create (snapshot) returning 0 on name new.c", "create (locate) returning 0 on name new.c",
                             "create (dir_write_check) returning 0 on name new.c",
                             "create (lookup_name) returning 1067 on name new.c",
                             "create returning 1067 on name new.c ver_dbid 112 elem_dbid 110"})
        EXPECT_NE(std::string::npos, traced.find(line)) << line << "\n" << traced;

    // A path that does not fit the caller's limit (the file is made); the
    // next request comes later.
    ASSERT_EQ(0, fstat_vstat(dir, 0, &before));
    // The later time gives the directory a new mtime when "short" is made. The value read just
    // above is then out of date, which the "late" request relies on to get unchanged = 0.
    view_time.tv_sec += 10;
    // A limit of 4 is too small for a container path that begins with ".s/". Only the reply fails,
    // with length 0.
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_create(&ctx, &dfh, "short", &sa, 4, &fh, &vs, path, &len, &dvs, nullptr, &unchanged));
    EXPECT_EQ(0u, len);
    // The client's cached time is stale now.
    ASSERT_EQ(0, view_create(&ctx, &dfh, "late", &sa, 0, &fh, &vs, nullptr, &len, &dvs, &before.fstat.mtime,
                             &unchanged));
    EXPECT_EQ(0, unchanged);

    // mkdir and symlink set their types; a link's time of -1/-1 is the request's.
    ASSERT_EQ(0, mkdir_in(dir, "sub"));
    cache_obj *sub = at(dir, "sub");
    ASSERT_NE(nullptr, sub);
    view_vstat_t sub_vs{};
    ASSERT_EQ(0, fstat_vstat(sub, 0, &sub_vs));
    EXPECT_EQ(TBS_FTYPE_DIR, sub_vs.fstat.type);
    // The attributes are reset because those of the earlier creates still name a regular file and
    // a mode. Now only the modification time is set.
    sa = view_set_attr_t{};
    sa.mask = VIEW_SATTR_MTIME;
    sa.mtime = {-1, -1};
    struct timeval t0{};
    // The lower bound is read before the request, and the upper bound allows 5 seconds for it. A
    // stored -1 would fall below the window.
    gettimeofday(&t0, nullptr);
    ASSERT_EQ(0, view_symlink(&ctx, &dfh, "ln", &sa, "../f/target", &fh, &vs, &dvs, nullptr, &unchanged));
    EXPECT_EQ(TBS_FTYPE_LNK, vs.fstat.type);
    // The size of a link is the length of its text: "../f/target" has 11 characters.
    EXPECT_EQ(11u, (uint64_t)vs.fstat.size);
    EXPECT_LE(t0.tv_sec, vs.fstat.mtime.tv_sec);
    EXPECT_LE(vs.fstat.mtime.tv_sec, t0.tv_sec + 5);
    cache_obj *ln = at(dir, "ln");
    ASSERT_NE(nullptr, ln);
    char text[64];
    ASSERT_EQ(0, view_db_readlink(ln, sizeof text, text));
    EXPECT_STREQ("../f/target", text);

    // Refusals of the shared steps and of create's own.
    const std::map<std::string, entry_t> listed = listing(dir);
    struct {
        const char *name;
        uint32_t type;
        tbs_status_t st;
    } refused[] = {
        {"new.c", TBS_FTYPE_REG, TBS_ST_EEXIST}, // a view-private name
        {"f", TBS_FTYPE_REG, TBS_ST_EEXIST},     // a repository name
        {"x2", TBS_FTYPE_DIR, TBS_ST_EACCES},    {"x3", TBS_FTYPE_LNK, TBS_ST_EACCES}, {"x4", 0, TBS_ST_EACCES},
        {"", TBS_FTYPE_REG, TBS_ST_EINVAL},      {".", TBS_FTYPE_REG, TBS_ST_EINVAL},  {"..", TBS_FTYPE_REG, TBS_ST_EINVAL},
        {"a/b", TBS_FTYPE_REG, TBS_ST_EINVAL},
    };
    // Three groups are covered: names already taken on either side of the directory, types that
    // view_create() does not make (directory, link and 0), and names that are empty, "." or "..",
    // or contain a slash.
    for (const auto &r : refused)
        EXPECT_EQ(r.st, create(dir, r.name, r.type)) << '"' << r.name << "\" type " << r.type;
    EXPECT_EQ(listed, listing(dir)) << "nothing changed";
}

TEST_F(ViewNs, RemoveAndRmdirTakeTheirObjectsOutOfTheCache)
{
    start();
    cache_obj *dir = d();
    ASSERT_NE(nullptr, dir);
    ASSERT_EQ(0, create(dir, "a"));
    ASSERT_EQ(0, mkdir_in(dir, "sub"));
    ASSERT_EQ(0, mkdir_in(dir, "full"));
    tbs_status_t st = 0;
    cache_obj *full = at(dir, "full");
    ASSERT_NE(nullptr, full);
    ASSERT_EQ(0, create(full, "x"));

    // The located object is let go of before its last name goes.
    int32_t a_dbid = 0;
    view_vstat_t a_vs{};
    {
        // The scoped hold is needed: dbid and attributes are copied out while the object is held,
        // and the block ends before remove() runs. With at() the fixture would go on holding it.
        held a(name(dir, "a", &st));
        ASSERT_NE(nullptr, a.get());
        a_dbid = a->dbid;
        ASSERT_EQ(0, fstat_vstat(a.get(), 0, &a_vs));
    }
    ASSERT_EQ(0, remove(dir, "a"));
    EXPECT_EQ(nullptr, obj_get(vob, a_dbid)) << "the deleted file left the cache";
    EXPECT_EQ(nullptr, at(dir, "a", &st));
    EXPECT_EQ(TBS_ST_ENOENT, st);
    std::vector<view_event_t> ev = events(2);
    // The events come newest first, so the removal of the name was logged before the change of the
    // directory.
    ASSERT_EQ(2u, ev.size());
    EXPECT_EQ(VIEW_EVENT_CHANGED, ev[0].code);
    EXPECT_EQ(VIEW_EVENT_NAME_REMOVED, ev[1].code);
    EXPECT_TRUE(tbs_oid_eq(&ev[1].obj_oid, &a_vs.obj_oid)) << "the removed object";

    // The refusal table: kinds, then names outside the view database.
    EXPECT_EQ(TBS_ST_EISDIR, remove(dir, "sub"));
    ASSERT_EQ(0, create(dir, "file"));
    EXPECT_EQ(TBS_ST_ENOTDIR, remove(dir, "file", true));
    EXPECT_EQ(TBS_ST_ENOTEMPTY, remove(dir, "full", true));
    EXPECT_EQ(TBS_ST_EROFS, remove(dir, "f")) << "a repository name";
    EXPECT_EQ(TBS_ST_EROFS, remove(dir, "e", true)) << "a repository directory";
    EXPECT_EQ(TBS_ST_ENOENT, remove(dir, "missing"));
    EXPECT_EQ(TBS_ST_EINVAL, remove(dir, "a/b"));

    // An empty directory goes with its cached object.
    cache_obj *sub = at(dir, "sub");
    ASSERT_NE(nullptr, sub);
    const int32_t sub_dbid = sub->dbid;
    // at() has put "sub" on the fixture's list as its last element. It is taken off before being
    // freed so that it is not freed twice, and the hold is gone when rmdir runs.
    objs.pop_back();
    obj_free(sub);
    ASSERT_EQ(0, remove(dir, "sub", true));
    EXPECT_EQ(nullptr, obj_get(vob, sub_dbid)) << "the removed directory left the cache";
    // Cache and database are checked separately. An inode left behind in the database would be
    // unreachable by name but would still answer here.
    EXPECT_EQ(TBS_ST_ESTALE, view_db_dbid2oid(sub_dbid, nullptr, nullptr, nullptr, nullptr, nullptr)) << "its inode went";
    EXPECT_EQ(nullptr, at(dir, "sub", &st));
    EXPECT_EQ(TBS_ST_ENOENT, st);
    // Its name can be made again, as anything.
    EXPECT_EQ(0, create(dir, "sub"));
}

TEST_F(ViewNs, RenameMovesReplacesAndRefuses)
{
    start(default_rules(), 3, "", replica_b());
    cache_obj *dir = d();
    ASSERT_NE(nullptr, dir);
    for (const char *n : {"a", "c"})
        ASSERT_EQ(0, create(dir, n));
    tbs_status_t st = 0;

    // A plain move keeps the object.
    int32_t a_dbid = 0;
    {
        // Only the number is kept. It is compared after the move to show that the new name leads
        // to the same object and not to a copy.
        held a(name(dir, "a", &st));
        a_dbid = a->dbid;
    }
    ASSERT_EQ(0, rename(dir, "a", dir, "b"));
    EXPECT_EQ(nullptr, at(dir, "a", &st));
    EXPECT_EQ(TBS_ST_ENOENT, st);
    cache_obj *b = at(dir, "b");
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(a_dbid, b->dbid);
    // The count is still 1: the new name was added and the old one taken away, so the move left
    // neither an extra link nor a missing one.
    EXPECT_EQ(1u, inode(b).nlink);

    // Over an existing file: the replaced object goes, cache included.
    int32_t c_dbid = 0;
    {
        // The hold on the file about to be replaced ends with this block, so that the object can
        // leave the cache when the rename removes its last name.
        held c(name(dir, "c", &st));
        c_dbid = c->dbid;
    }
    ASSERT_EQ(0, rename(dir, "b", dir, "c"));
    EXPECT_EQ(nullptr, obj_get(vob, c_dbid)) << "the replaced file left the cache";
    EXPECT_EQ(TBS_ST_ESTALE, view_db_dbid2oid(c_dbid, nullptr, nullptr, nullptr, nullptr, nullptr)) << "its inode went";
    cache_obj *c = at(dir, "c");
    ASSERT_NE(nullptr, c);
    // "c" now leads to the object first made as "a", which came here by way of "b". The former
    // object of "c" is gone from cache and database.
    EXPECT_EQ(a_dbid, c->dbid);
    std::vector<view_event_t> ev = events(3);
    ASSERT_EQ(3u, ev.size());
    EXPECT_EQ(VIEW_EVENT_CHANGED, ev[0].code) << "the directory";
    EXPECT_EQ(VIEW_EVENT_NAME_REMOVED, ev[1].code) << "the replaced object";

    // Onto another name of the same object: nothing changes.
    ASSERT_EQ(0, link(c, dir, "c2"));
    EXPECT_EQ(2u, inode(c).nlink);
    const std::map<std::string, entry_t> listed = listing(dir);
    EXPECT_EQ(0, rename(dir, "c", dir, "c2"));
    EXPECT_EQ(0, rename(dir, "c", dir, "c"));
    EXPECT_EQ(listed, listing(dir));
    EXPECT_EQ(2u, inode(c).nlink);

    // Directories: not below themselves, but anywhere else.
    ASSERT_EQ(0, mkdir_in(dir, "top"));
    // This builds top/mid/low and, beside it, side/inner. The first is used to try moves of a
    // directory below itself, the second as a place where the same move is allowed.
    cache_obj *top = at(dir, "top");
    ASSERT_EQ(0, mkdir_in(top, "mid"));
    cache_obj *mid = at(top, "mid");
    ASSERT_EQ(0, mkdir_in(mid, "low"));
    cache_obj *low = at(mid, "low");
    ASSERT_EQ(0, mkdir_in(dir, "side"));
    cache_obj *side = at(dir, "side");
    ASSERT_EQ(0, mkdir_in(side, "inner"));
    cache_obj *inner = at(side, "inner");
    ASSERT_NE(nullptr, inner);
    // "low" lies two levels below "top", so comparing the target only with its direct parent would
    // miss the loop. The next line tries "top" as its own target directory.
    EXPECT_EQ(TBS_ST_EINVAL, rename(dir, "top", low, "top"));
    EXPECT_EQ(TBS_ST_EINVAL, rename(dir, "top", top, "again"));
    EXPECT_EQ(TBS_ST_EISDIR, rename(dir, "c", dir, "top")) << "a directory as the new name";
    EXPECT_EQ(TBS_ST_EROFS, rename(dir, "f", dir, "g")) << "a repository name";
    EXPECT_EQ(TBS_ST_ENOENT, rename(dir, "missing", dir, "g"));
    EXPECT_EQ(TBS_ST_EINVAL, rename(dir, "c", dir, "x/y"));
    // "inner" is not below "top", so the move goes through. The cached object stays the same one,
    // and "mid" is still found beneath it.
    ASSERT_EQ(0, rename(dir, "top", inner, "top"));
    EXPECT_EQ(nullptr, at(dir, "top", &st));
    cache_obj *moved = at(inner, "top");
    ASSERT_NE(nullptr, moved);
    EXPECT_EQ(top, moved);
    EXPECT_EQ(3u, inode(top).nlink) << "its own link, its one name and mid's";
    EXPECT_EQ(mid, at(moved, "mid")) << "its names came along";

    // Across repositories.
    const tbs_uuid_t ub = uuid_of(UUID_B);
    // Replica "b" is opened here explicitly, since the fixture's vob stands for replica "a". Its
    // root is looked up without a path, and "bd" gives a view directory to aim at.
    vob_entry *vb = vob_create(&ub, sysutl_myhostname(), stg_path().c_str(), &st);
    ASSERT_NE(nullptr, vb) << st;
    int tv = 0;
    cache_obj *broot = keep(lookup_root(&ctx, vb, 0, &tv, &st));
    ASSERT_NE(nullptr, broot) << st;
    ASSERT_EQ(0, mkdir_in(broot, "bd"));
    cache_obj *bd = at(broot, "bd");
    ASSERT_NE(nullptr, bd);
    // Both directories belong to the same view but to different replicas, and that is enough for
    // EXDEV. The source name exists and the target name is free, so neither can be the reason.
    EXPECT_EQ(TBS_ST_EXDEV, rename(dir, "c", bd, "c"));
    EXPECT_EQ(TBS_ST_EXDEV, link(c, bd, "c")) << "nor a link";
}

TEST_F(ViewNs, LinkAndWinkInTheirTargetsAndCallers)
{
    // A derived-object version (meta type 6) of mode 0444 and the
    // repository's reference count of it.
    const std::string do_oid = vobtest::oid_text(0x700);
    // The object line gives dbid 700 with mode 444, size 77 and mtime 4000, all of which are
    // looked for again after the wink-in. Its reference count starts at 0.
    start(default_rules(), 3,
          "obj 700 mtype=6 oid=" + do_oid + " elem=710 mode=444 uid=300 gid=300 size=77 mtime=4000\n" +
              elem_line(710, 5, "444") + "do oid=" + do_oid + " refs=0\n");
    cache_obj *dir = d();
    ASSERT_NE(nullptr, dir);
    ASSERT_EQ(0, mkdir_in(dir, "pub"));
    cache_obj *pub = at(dir, "pub");
    ASSERT_EQ(0, mkdir_in(dir, "sub"));
    cache_obj *sub = at(dir, "sub");
    ASSERT_EQ(0, create(dir, "file"));
    cache_obj *file = at(dir, "file");
    ASSERT_NE(nullptr, file);
    tbs_status_t st = 0;
    cache_obj *f = at(dir, "f");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(8u, f->mtype);

    ASSERT_EQ(0, link(file, pub, "file"));
    EXPECT_EQ(2u, inode(file).nlink);
    EXPECT_EQ(file, at(pub, "file"));
    EXPECT_EQ(0, link(f, pub, "f")) << "a repository version";
    EXPECT_EQ(TBS_ST_EEXIST, link(file, pub, "file"));
    // The target is refused for its side, not its content: the line before last links the version
    // of the same "f" without trouble.
    EXPECT_EQ(TBS_ST_EXDEV, link(obj_2elem(f), pub, "elem", false, 1)) << "an element-side target";
    EXPECT_EQ(TBS_ST_EXDEV, link(dir, pub, "dirver")) << "a directory version cannot be linked";
    EXPECT_EQ(TBS_ST_EISDIR, link(sub, pub, "sub", true)) << "wink-in of a directory by root";

    // A file made in a build session (meta type 23) is nothing to wink in:
    // reported, not an internal error.
    bldr_rec_t session{};
    session.id = 5;
    ctx.bld_rec = &session;
    ASSERT_EQ(0, create(dir, "built"));
    ctx.bld_rec = &bldr_state.bldr_default_bld_rec;
    cache_obj *built = at(dir, "built");
    ASSERT_NE(nullptr, built);
    ASSERT_EQ(23u, built->mtype);
    cap.err.clear();
    EXPECT_EQ(TBS_ST_EINVAL, link(built, pub, "built", true));
    EXPECT_NE(std::string::npos, cap.err.find("Unexpected mtype(23)")) << cap.err;
    // The error log must not even exist. The message went to the error stream, so the wrong type
    // is reported to the caller without being recorded as an internal error.
    EXPECT_NE(0, access((host / "log/error_log").c_str(), F_OK)) << "no internal error";

    // Root may link a directory, nobody else; nor wink one in.
    EXPECT_EQ(0, link(sub, pub, "sub_again"));
    // The requests run as root by default, so user and group are changed together for the two
    // refusals and then changed back. The wink-ins that follow run as root again.
    ctx.creds.user = credutl_uid_to_sid(501);
    ctx.creds.group = credutl_gid_to_sid(501);
    EXPECT_EQ(TBS_ST_EPERM, link(sub, pub, "sub2"));
    // The same request by root answered EISDIR above. For another user EPERM comes first, so the
    // permission is judged before the kind of the target.
    EXPECT_EQ(TBS_ST_EPERM, link(sub, pub, "sub2", true));
    ctx.creds.user = credutl_uid_to_sid(0);
    ctx.creds.group = credutl_gid_to_sid(0);

    // A view-private file winks in as a link; a repository derived
    // object of mode 0444 as the view's own object of mode 0666, counted
    // in its repository.
    ASSERT_EQ(0, link(file, pub, "winked", true));
    // The three links are "file" in d and "file" and "winked" in pub. Winking in a view-private
    // file added a name and made no new object.
    EXPECT_EQ(3u, inode(file).nlink);
    const tbs_oid_t doid = vobtest::oid_of(0x700);
    cache_obj *dobj = locate_dbid(vob, 700, 1, &st);
    ASSERT_NE(nullptr, dobj) << st;
    EXPECT_EQ(6u, dobj->mtype);
    // The handle is made while the object is held and the object is freed before the wink-in. A
    // remaining hold would get in the way of the check that number 700 has left the cache.
    view_fhandle_t dofh = fh_of(dobj);
    obj_free(dobj);
    view_fhandle_t pfh = fh_of(pub);
    view_vstat_t pvs{};
    int unchanged = 0;
    // Procedure 9 carries reference changes. Its count is taken here so that exactly one request,
    // with change=1, can be traced to the wink-in.
    const size_t refs_before = calls(9);
    ASSERT_EQ(0, view_wink(&ctx, &dofh, &pfh, "do.o", &pvs, nullptr, &unchanged));
    EXPECT_EQ(nullptr, obj_get(vob, 700)) << "the repository's object was flushed";
    cache_obj *winked = at(pub, "do.o", &st);
    ASSERT_NE(nullptr, winked) << st;
    EXPECT_TRUE(obj_isa_view_obj(winked));
    EXPECT_TRUE(tbs_oid_eq(&doid, &winked->oid)) << "under the repository's oid";
    // The repository's object of meta type 6 becomes 22 in the view under the same oid. Size and
    // mtime are carried over, while mode 0444 becomes 0666.
    EXPECT_EQ(22u, winked->mtype);
    const tbs_fstat_db_t wfs = inode(winked);
    EXPECT_EQ(0666u, wfs.mode & 07777u);
    EXPECT_EQ(77u, (uint64_t)wfs.size);
    EXPECT_EQ(4000, wfs.mtime.tv_sec);
    ASSERT_EQ(refs_before + 1, calls(9));
    EXPECT_NE(std::string::npos, requests(9).back().find("change=1")) << requests(9).back();
}

TEST_F(ViewNs, WhiteOutsAreWrittenOnceAndUndone)
{
    start();
    cache_obj *dir = d();
    ASSERT_NE(nullptr, dir);
    view_fhandle_t dfh = fh_of(dir);
    tbs_status_t st = 0;

    // Hiding a repository name.
    ASSERT_EQ(0, view_white_out(&ctx, &dfh, "f", 0));
    EXPECT_EQ(nullptr, at(dir, "f", &st));
    EXPECT_EQ(TBS_ST_ENOENT, st);
    std::map<std::string, entry_t> listed = listing(dir);
    ASSERT_EQ(1u, listed.count("f"));
    EXPECT_EQ(0u, (uint32_t)listed["f"].dbid);
    // The mask 0x1c20 covers both white-out parts. A plain white-out has the bits 0x1c00 set and
    // 0x20 clear; asking with the flag adds 0x20, which makes 0x1c20.
    EXPECT_EQ(0x1c00u, listed["f"].state & 0x1c20u);
    // Taken after the first white-out, so it already contains the change that one made to the
    // directory.
    const tbs_fstat_db_t before = inode(dir);

    // Again: nothing written.
    ASSERT_EQ(0, view_white_out(&ctx, &dfh, "f", 0));
    EXPECT_EQ(listed, listing(dir));
    const tbs_fstat_db_t again = inode(dir);
    // Comparing the whole record includes the times, so a rewrite of the same entry would show
    // even though the listing is equal.
    EXPECT_EQ(0, memcmp(&before, &again, sizeof before)) << "the directory was not touched";
    EXPECT_EQ(VIEW_EVENT_CHANGED, events(1).at(0).code);

    // With the flag: the second bit. Undone, the entry goes whole and the
    // repository name shows again.
    ASSERT_EQ(0, view_white_out(&ctx, &dfh, "f", 1));
    EXPECT_EQ(0x1c20u, listing(dir)["f"].state & 0x1c20u);
    cap.err.clear();
    // Both parts of the state are cleared by a single undo. With dbid 0 and no bits left the entry
    // stands for nothing, so it has to vanish from the listing and not remain as an empty row.
    ASSERT_EQ(0, view_unwhite_out(&ctx, &dfh, "f"));
    EXPECT_EQ("", cap.err);
    EXPECT_EQ(0u, listing(dir).count("f"));
    EXPECT_NE(nullptr, at(dir, "f", &st));

    // Undone: the repository name shows again; an absent name is no error.
    ASSERT_EQ(0, view_white_out(&ctx, &dfh, "g", 0));
    ASSERT_EQ(0, view_unwhite_out(&ctx, &dfh, "g"));
    EXPECT_EQ(0u, listing(dir).count("g"));
    // Undoing is harmless to repeat: a name without an entry answers 0. Creating a white-out still
    // checks the name, as the two refusals below show.
    ASSERT_EQ(0, view_unwhite_out(&ctx, &dfh, "never"));
    EXPECT_EQ(TBS_ST_EINVAL, view_white_out(&ctx, &dfh, "a/b", 0));
    EXPECT_EQ(TBS_ST_EINVAL, view_white_out(&ctx, &dfh, "..", 0));
}

TEST_F(ViewNs, SnapshotElementSideAndReadOnlyRefusals)
{
    start();
    cache_obj *dir = d();
    ASSERT_NE(nullptr, dir);
    ASSERT_EQ(0, create(dir, "keep"));
    ASSERT_EQ(0, create(dir, "bye"));
    cache_obj *keep_obj = at(dir, "keep");
    ASSERT_NE(nullptr, keep_obj);

    // Element side: every operation refuses the directory.
    view_fhandle_t efh = fh_of(dir, 1), fh{};
    view_set_attr_t sa{};
    sa.type = TBS_FTYPE_REG;
    view_vstat_t vs{}, dvs{};
    uint32_t len = 0;
    int unchanged = 0;
    EXPECT_EQ(TBS_ST_EROFS, view_create(&ctx, &efh, "x", &sa, 0, &fh, &vs, nullptr, &len, &dvs, nullptr, &unchanged));
    EXPECT_EQ(TBS_ST_EROFS, view_mkdir(&ctx, &efh, "x", &sa, &fh, &vs, &dvs, nullptr, &unchanged));
    EXPECT_EQ(TBS_ST_EROFS, view_remove(&ctx, &efh, "keep", &dvs, nullptr, &unchanged));
    EXPECT_EQ(TBS_ST_EROFS, view_white_out(&ctx, &efh, "x", 0));
    // For rename and link the element side is given as the target directory, with a good source,
    // to show that the second handle is checked as well.
    view_fhandle_t dfh = fh_of(dir), kfh = fh_of(keep_obj);
    EXPECT_EQ(TBS_ST_EROFS, view_rename(&ctx, &dfh, "keep", &efh, "x", &dvs, nullptr, &unchanged));
    EXPECT_EQ(TBS_ST_EROFS, view_link(&ctx, &kfh, &efh, "x", &dvs, nullptr, &unchanged));

    // Read-only: the write check refuses.
    lensd.view_readonly = 1;
    EXPECT_EQ(TBS_ST_EROFS, create(dir, "x"));
    EXPECT_EQ(TBS_ST_EROFS, remove(dir, "keep"));
    lensd.view_readonly = 0;

    // A snapshot view refuses new names before it looks at the handle,
    // with one message each; removal still works.
    lensd.view_workspace = 1;
    cap.err.clear();
    // The zeroed handle names no object. Getting LENSD_ERROR and not a complaint about the handle
    // proves that the snapshot check comes first.
    view_fhandle_t bad{};
    EXPECT_EQ(TBS_ST_LENSD_ERROR, view_create(&ctx, &bad, "x", &sa, 0, &fh, &vs, nullptr, &len, &dvs, nullptr, &unchanged));
    const std::string msg = "It is illegal to try to create view private objects in a snapshot view.";
    size_t at_pos = cap.err.find(msg);
    ASSERT_NE(std::string::npos, at_pos) << cap.err;
    // The second search starts one character after the first hit, so a repeated message would be
    // found.
    EXPECT_EQ(std::string::npos, cap.err.find(msg, at_pos + 1)) << "once";
    EXPECT_EQ(TBS_ST_LENSD_ERROR, view_mkdir(&ctx, &dfh, "x", &sa, &fh, &vs, &dvs, nullptr, &unchanged));
    EXPECT_EQ(TBS_ST_LENSD_ERROR, view_symlink(&ctx, &dfh, "x", &sa, "t", &fh, &vs, &dvs, nullptr, &unchanged));
    EXPECT_EQ(TBS_ST_LENSD_ERROR, view_link(&ctx, &kfh, &dfh, "x", &dvs, nullptr, &unchanged));
    // Renaming counts as making a new name and is refused, even inside one directory. The removal
    // after it succeeds because it makes none.
    EXPECT_EQ(TBS_ST_LENSD_ERROR, view_rename(&ctx, &dfh, "keep", &dfh, "x", &dvs, nullptr, &unchanged));
    EXPECT_EQ(0, remove(dir, "bye"));
}

TEST_F(ViewNs, StubsCapTheirBuffersAndAnswerTheOlderRecords)
{
    start();
    cache_obj *dir = d();
    ASSERT_NE(nullptr, dir);

    // Create: a limit of 5000 is lowered to 1024; the path belongs to the reply.
    view_create_req_t req{};
    req.dir = fh_of(dir);
    char n1[] = "stub.c";
    req.name = n1;
    req.sattr.type = TBS_FTYPE_REG;
    req.path_limit = 5000;
    view_create_reply_t reply{};
    // As with the other stubs, 1 only says that the request was handled; the result of the
    // creation is in the header status.
    ASSERT_EQ(1, view_create_disp(&req, &reply, &ctx, nullptr));
    ASSERT_EQ(0, reply.hdr.status);
    EXPECT_EQ(1024u, req.path_limit);
    ASSERT_NE(nullptr, reply.path);
    EXPECT_EQ(strlen(reply.path), reply.path_length);
    EXPECT_EQ(0u, std::string(reply.path).find(".s/"));
    // The second argument decides about the memory: with 0 the path stays readable in the reply,
    // with 1 it is released and the pointer cleared.
    view_create_des(&reply, 0);
    EXPECT_NE(nullptr, reply.path) << "kept for the duplicate-request cache";
    view_create_des(&reply, 1);
    EXPECT_EQ(nullptr, reply.path);

    // The protocol-8 forms: same results, older records, level 8.
    view_create_v8_reply_t r8{};
    char n2[] = "stub8.c";
    req.name = n2;
    // A limit of 0 asks for no path, and the reply then reports length 0. The request is otherwise
    // the one used before, with a new name to avoid EEXIST.
    req.path_limit = 0;
    ASSERT_EQ(1, view_create_v8_disp(&req, &r8, &ctx, nullptr));
    ASSERT_EQ(0, r8.hdr.status);
    EXPECT_EQ(VIEW_RPC_LEVEL_V8, ctx.rpc_level);
    EXPECT_EQ(TBS_FTYPE_REG, r8.vstat.fstat.type);
    EXPECT_EQ(TBS_FTYPE_DIR, r8.dir_vstat.fstat.type);
    EXPECT_EQ(0u, r8.path_length);
    view_create_v8_des(&r8, 1);
    // The older form left ctx at level 8. Without this reset later requests would go on being
    // handled at that level.
    ctx.rpc_level = VIEW_RPC_LEVEL_CURRENT;

    view_dir_req_t rm{};
    rm.dir = fh_of(dir);
    // This removes the file made through the older create form a few lines up, so the two forms
    // are shown to work on the same directory.
    rm.name = n2;
    view_dir_mod_v8_reply_t rm8{};
    ASSERT_EQ(1, view_remove_v8_disp(&rm, &rm8, &ctx, nullptr));
    EXPECT_EQ(0, rm8.hdr.status);
    EXPECT_EQ(TBS_FTYPE_DIR, rm8.dir.vstat.fstat.type);
    // Unlike an invalidation, a removal cannot do without its name: the missing string is answered
    // with EINVAL.
    rm.name = nullptr; // a name the decoder left out
    view_dir_mod_reply_t rmr{};
    ASSERT_EQ(1, view_remove_disp(&rm, &rmr, &ctx, nullptr));
    EXPECT_EQ(TBS_ST_EINVAL, rmr.hdr.status);
}

} // namespace
