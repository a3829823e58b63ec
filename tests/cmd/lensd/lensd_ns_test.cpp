// Namespace changes over loopback (procedures 110 to 116, 123, 36, 37 and
// the protocol-8 forms 4 to 9, 20, 28): lensd on a view whose repository is
// the test double. What each change makes is seen by lookups and by a
// directory listed before it; the refusals stand in one table; wink-in of a
// repository derived object gives it write bits and a reference; repeated
// white-outs and renames onto the same object leave the database alone; and
// what was created comes back whole from a dump and reload.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

using namespace lensdtest;

namespace {

constexpr uint32_t STRANGER_UID = 5555;
// A second repository, its root directory element 200.
constexpr const char *OTHER_REPLICA = "11111111.22223333.4444.66:66:66:66:66:66";
constexpr const char *OTHER_FAMILY = "abababab.bbbbcccc.dddd.ee:ee:ee:ee:ee:ee";
// The repository's derived object: meta type 6, mode 0444, 7 bytes.
constexpr int NS_DERIVED = 500;

// Root (100, version 102): repository file f (120) and the derived object
// (a version of f's element);
// then replica b with its own root directory.
std::string ns_records()
{
    Repo r;
    r.file(120).entry(102, "f", 120);
    r.line("obj 500 mtype=6 oid=" + oid_text(NS_DERIVED) + " elem=120 mode=444 size=7 mtime=1234");
    r.line("do oid=" + oid_text(NS_DERIVED) + " refs=1");
    r.line(std::string("replica b uuid=") + OTHER_REPLICA + " family=" + OTHER_FAMILY + " tag=/vobs/b stg=. root=200");
    r.line("obj 3 mtype=14 oid=" + oid_text(0x20003) + " name=main");
    r.line("view 5 uuid=" + std::string(VIEW_UUID));
    r.dir(200);
    return r.text;
}

bool has_name(const Listing &l, const std::string &name) { return l.find(name) != nullptr; }

class LensdNs : public ::testing::Test {
protected:
    void SetUp() override
    {
        v = std::make_unique<LookupView>(ns_records(), spec::standard());
        v->daemon_log = true;
        start();
    }
    void start()
    {
        v->start();
        const Answer r = v->root();
        ASSERT_EQ(0, r.status) << log();
        root = r.file;
    }
    void restart()
    {
        v->stop();
        start();
    }
    Client &cl() { return v->cl(); }
    std::string log() const { return vlmtest::read_file(v->site().view_log()); }
    // The handle of name in dir, which must be there.
    view_fhandle_t at(const view_fhandle_t &dir, const std::string &name)
    {
        const Answer a = lookup(cl(), TCP, dir, name);
        EXPECT_EQ(0, a.status) << name;
        return a.file;
    }
    Answer other_root()
    {
        return replica_root(cl(), TCP, uuid_of(OTHER_REPLICA), sysutl_myhostname(), v->site().root() + "/repo/.");
    }

    std::unique_ptr<LookupView> v;
    view_fhandle_t root{};
};

// The container path of a create: a fresh name under the view's private
// pool, which procedure 25 then makes.
void expect_container(Client &cl, const std::string &view, const Answer &a)
{
    EXPECT_EQ(a.path.size(), a.path_length);
    ASSERT_TRUE(std::regex_match(a.path, std::regex(R"(\.s/[0-9]{5}/[^/]+)"))) << a.path;
    struct stat sb;
    EXPECT_NE(0, lstat((view + "/" + a.path).c_str(), &sb)) << "named, not made";
    const Answer made = create_container(cl, TCP, a.path);
    ASSERT_EQ(0, made.status) << a.path;
    EXPECT_EQ(a.path, made.path);
    ASSERT_EQ(0, stat((view + "/" + a.path).c_str(), &sb)) << a.path;
    EXPECT_TRUE(S_ISREG(sb.st_mode));
}

} // namespace

// Every change in both protocol forms, seen by lookups (107) and by
// directory reads (10) of a directory that was listed before the change.
TEST_F(LensdNs, ChangesAreSeenByLookupsAndByAListingMadeBefore)
{
    ASSERT_EQ(0, readdir(cl(), TCP, root).status) << "the root is listed (and cached) first";
    for (Form f : {CURRENT, V8}) {
        const std::string s = f == V8 ? "8" : "";
        SCOPED_TRACE(f == V8 ? "protocol 8" : "current");
        const Listing before = list_dir(cl(), TCP, READDIR, root);
        ASSERT_EQ(0, before.status);

        // Create: a handle, the new file's attributes and its container.
        const Answer c = ns_create(cl(), TCP, root, "file" + s, set_attr(TBS_FTYPE_REG, 0640), 1024, f);
        ASSERT_EQ(0, c.status) << log();
        EXPECT_EQ(TBS_FTYPE_REG, c.vstat.fstat.type);
        EXPECT_EQ(0640u, c.vstat.fstat.mode & 07777);
        EXPECT_EQ(TBS_FTYPE_DIR, c.dir_vstat.fstat.type) << "the directory's attributes come back";
        expect_container(cl(), v->site().view(), c);
        const Answer lc = lookup(cl(), TCP, root, "file" + s);
        ASSERT_EQ(0, lc.status);
        EXPECT_EQ(0, memcmp(&lc.vstat.obj_oid, &c.vstat.obj_oid, sizeof(tbs_oid_t)));
        EXPECT_EQ(c.file.obj_dbid, lc.file.obj_dbid);
        EXPECT_EQ(0u, ns_create(cl(), TCP, root, "nopath" + s, set_attr(TBS_FTYPE_REG, 0600), 0, f).path_length)
            << "no container path asked for";

        // Mkdir, and a file in the new directory.
        const Answer d = ns_mkdir(cl(), TCP, root, "dir" + s, set_attr(TBS_FTYPE_DIR, 0755), f);
        ASSERT_EQ(0, d.status) << log();
        EXPECT_EQ(TBS_FTYPE_DIR, d.vstat.fstat.type);
        ASSERT_EQ(0, ns_create(cl(), TCP, d.file, "inner", set_attr(TBS_FTYPE_REG, 0644), TBS_ST_VOBDB_NEEDS_REFORMAT, f).status);
        EXPECT_EQ(0, lookup(cl(), TCP, d.file, "inner").status);

        // Symlink: a modification time of -1/-1 becomes the request's time,
        // the size the text's length.
        view_set_attr_t sa = set_attr(TBS_FTYPE_LNK, 0777, VIEW_SATTR_MTIME);
        sa.mtime = {-1, -1};
        const time_t t0 = time(nullptr);
        const Answer l = ns_symlink(cl(), TCP, root, "link" + s, "some/target", sa, f);
        ASSERT_EQ(0, l.status) << log();
        EXPECT_EQ(TBS_FTYPE_LNK, l.vstat.fstat.type);
        EXPECT_EQ(11u, (uint64_t)l.vstat.fstat.size);
        EXPECT_GE(l.vstat.fstat.mtime.tv_sec, (int32_t)t0);
        EXPECT_LE(l.vstat.fstat.mtime.tv_sec, (int32_t)vlmtest::precise_time());
        EXPECT_LT(l.vstat.fstat.mtime.tv_usec, 1000000) << "not the -1 of the request";
        EXPECT_EQ(11u, (uint64_t)lookup(cl(), TCP, root, "link" + s).vstat.fstat.size);

        // Link: a second name of the file.
        ASSERT_EQ(0, ns_link(cl(), TCP, c.file, root, "hard" + s, f).status) << log();
        const Answer h = lookup(cl(), TCP, root, "hard" + s);
        ASSERT_EQ(0, h.status);
        EXPECT_EQ(c.file.obj_dbid, h.file.obj_dbid);
        EXPECT_EQ(2u, h.vstat.fstat.nlink);

        // Rename, remove, rmdir.
        ASSERT_EQ(0, ns_rename(cl(), TCP, root, "nopath" + s, d.file, "moved", f).status) << log();
        EXPECT_EQ(TBS_ST_ENOENT, lookup(cl(), TCP, root, "nopath" + s).status);
        EXPECT_EQ(0, lookup(cl(), TCP, d.file, "moved").status);
        ASSERT_EQ(0, ns_remove(cl(), TCP, d.file, "moved", f).status);
        ASSERT_EQ(0, ns_remove(cl(), TCP, d.file, "inner", f).status);
        ASSERT_EQ(0, ns_mkdir(cl(), TCP, root, "gone" + s, set_attr(TBS_FTYPE_DIR, 0755), f).status);
        ASSERT_EQ(0, ns_rmdir(cl(), TCP, root, "gone" + s, f).status) << log();
        EXPECT_EQ(TBS_ST_ENOENT, lookup(cl(), TCP, root, "gone" + s).status);
        EXPECT_TRUE(list_dir(cl(), TCP, READDIR, d.file).names() == (std::vector<std::string>{".", ".."}));

        const Listing after = list_dir(cl(), TCP, READDIR, root);
        ASSERT_EQ(0, after.status);
        for (const char *n : {"file", "dir", "link", "hard"})
            EXPECT_TRUE(has_name(after, n + s)) << n + s;
        for (const char *n : {"nopath", "gone"}) {
            EXPECT_FALSE(has_name(before, n + s));
            EXPECT_FALSE(has_name(after, n + s)) << n + s;
        }
        EXPECT_EQ(before.entries.size() + 4, after.entries.size());
    }
}

// Wink-in of the repository's derived object of mode 0444: the view's copy
// has the write bits, and the double counted one more reference.
TEST_F(LensdNs, WinkInOfADerivedObjectAddsWriteBitsAndAReference)
{
    const Answer d = find_oid(cl(), TCP, uuid_of(LOOKUP_REPLICA), oid_num(NS_DERIVED));
    ASSERT_EQ(0, d.status) << log();
    EXPECT_EQ(6u, d.vstat.mtype);
    EXPECT_EQ(TBS_FTYPE_REG, d.vstat.fstat.type) << "the double's obj line gives it a file status";
    EXPECT_EQ(0444u, d.vstat.fstat.mode & 07777);
    EXPECT_EQ(7u, (uint64_t)d.vstat.fstat.size);
    EXPECT_EQ(1234, d.vstat.fstat.mtime.tv_sec);

    const size_t from = v->log_size();
    const Answer w = ns_wink(cl(), TCP, d.file, root, "winked");
    ASSERT_EQ(0, w.status) << log();
    const Answer l = lookup(cl(), TCP, root, "winked");
    ASSERT_EQ(0, l.status);
    EXPECT_EQ(0666u, l.vstat.fstat.mode & 07777);
    EXPECT_EQ(7u, (uint64_t)l.vstat.fstat.size);
    EXPECT_EQ(1234, l.vstat.fstat.mtime.tv_sec);
    EXPECT_EQ(0, memcmp(&l.vstat.obj_oid, &d.vstat.obj_oid, sizeof(tbs_oid_t))) << "the object keeps its oid";

    const std::vector<std::string> lines = v->repo().log_lines();
    int refs = 0;
    for (size_t i = from; i < lines.size(); i++)
        if (lines[i].find(" proc=9 ") != std::string::npos) {
            EXPECT_NE(std::string::npos, lines[i].find("change=1 ")) << lines[i];
            EXPECT_NE(std::string::npos, lines[i].find("result=0")) << lines[i];
            refs++;
        }
    EXPECT_EQ(1, refs);

    // The protocol-8 form does the same under another name.
    ASSERT_EQ(0, ns_wink(cl(), TCP, d.file, root, "winked8", V8).status);
    EXPECT_EQ(0666u, lookup(cl(), TCP, root, "winked8").vstat.fstat.mode & 07777);
}

// The refusals, each on its own name so that none depends on another.
TEST_F(LensdNs, RefusalsAnswerTheirStatuses)
{
    // Anybody may write to the view, so that a stranger's link reaches the
    // directory check.
    v->stop();
    ASSERT_EQ(0, chmod(v->site().view().c_str(), 0777));
    start();
    auto ok = [](const Answer &a) { EXPECT_EQ(0, a.status); return a.file; };
    const view_fhandle_t file = ok(ns_create(cl(), TCP, root, "file", set_attr(TBS_FTYPE_REG, 0644)));
    const view_fhandle_t full = ok(ns_mkdir(cl(), TCP, root, "full", set_attr(TBS_FTYPE_DIR, 0755)));
    ok(ns_create(cl(), TCP, full, "x", set_attr(TBS_FTYPE_REG, 0644)));
    ok(ns_mkdir(cl(), TCP, root, "empty", set_attr(TBS_FTYPE_DIR, 0755)));
    const view_fhandle_t a = ok(ns_mkdir(cl(), TCP, root, "a", set_attr(TBS_FTYPE_DIR, 0755)));
    const view_fhandle_t b = ok(ns_mkdir(cl(), TCP, a, "b", set_attr(TBS_FTYPE_DIR, 0755)));
    const view_fhandle_t c = ok(ns_mkdir(cl(), TCP, b, "c", set_attr(TBS_FTYPE_DIR, 0755)));
    const view_fhandle_t open = ok(ns_mkdir(cl(), TCP, root, "open", set_attr(TBS_FTYPE_DIR, 0777)));
    const Answer other = other_root();
    ASSERT_EQ(0, other.status) << log();
    view_fhandle_t elem_side = root;
    elem_side.flags |= FH_ELEM_SIDE;
    view_fhandle_t dir = at(root, "empty");

    struct Case {
        const char *what;
        std::function<Answer(Client &)> call;
        int want;
    } const cases[] = {
        {"create of a directory type", [&](Client &k) { return ns_create(k, TCP, root, "d2", set_attr(2, 0755)); },
         TBS_ST_EACCES},
        {"create of a symbolic-link type",
         [&](Client &k) { return ns_create(k, TCP, root, "l2", set_attr(TBS_FTYPE_LNK, 0777)); }, TBS_ST_EACCES},
        {"create of an existing name",
         [&](Client &k) { return ns_create(k, TCP, root, "file", set_attr(TBS_FTYPE_REG, 0644)); }, TBS_ST_EEXIST},
        {"mkdir of an existing name",
         [&](Client &k) { return ns_mkdir(k, TCP, root, "f", set_attr(TBS_FTYPE_DIR, 0755)); }, TBS_ST_EEXIST},
        {"remove of a directory", [&](Client &k) { return ns_remove(k, TCP, root, "empty"); }, TBS_ST_EISDIR},
        {"rmdir of a file", [&](Client &k) { return ns_rmdir(k, TCP, root, "file"); }, TBS_ST_ENOTDIR},
        {"rmdir of a non-empty directory", [&](Client &k) { return ns_rmdir(k, TCP, root, "full"); }, TBS_ST_ENOTEMPTY},
        {"remove of a repository name", [&](Client &k) { return ns_remove(k, TCP, root, "f"); }, TBS_ST_EROFS},
        {"rename of a to a/b/c", [&](Client &k) { return ns_rename(k, TCP, root, "a", c, "a"); }, TBS_ST_EINVAL},
        {"rename of a into itself", [&](Client &k) { return ns_rename(k, TCP, root, "a", a, "self"); }, TBS_ST_EINVAL},
        {"rename onto a directory", [&](Client &k) { return ns_rename(k, TCP, root, "file", root, "empty"); }, TBS_ST_EISDIR},
        {"rename into another repository",
         [&](Client &k) { return ns_rename(k, TCP, root, "file", other.file, "file"); }, TBS_ST_EXDEV},
        {"link into another repository", [&](Client &k) { return ns_link(k, TCP, file, other.file, "l"); }, TBS_ST_EXDEV},
        {"link of a directory by a non-root caller",
         [&](Client &k) {
             k.uid = k.gid = STRANGER_UID;
             const Answer r = ns_link(k, TCP, dir, open, "dl");
             k.uid = k.gid = 0;
             return r;
         },
         TBS_ST_EPERM},
        {"wink-in of a directory by root", [&](Client &k) { return ns_wink(k, TCP, dir, root, "dw"); }, TBS_ST_EISDIR},
        {"create through an element-side handle",
         [&](Client &k) { return ns_create(k, TCP, elem_side, "e", set_attr(TBS_FTYPE_REG, 0644)); }, TBS_ST_EROFS},
        {"mkdir through an element-side handle",
         [&](Client &k) { return ns_mkdir(k, TCP, elem_side, "e", set_attr(TBS_FTYPE_DIR, 0755)); }, TBS_ST_EROFS},
        {"remove through an element-side handle", [&](Client &k) { return ns_remove(k, TCP, elem_side, "file"); },
         TBS_ST_EROFS},
        {"protocol-8 create of an existing name",
         [&](Client &k) { return ns_create(k, TCP, root, "file", set_attr(TBS_FTYPE_REG, 0644), 1024, V8); }, TBS_ST_EEXIST},
        {"protocol-8 rmdir of a file", [&](Client &k) { return ns_rmdir(k, TCP, root, "file", V8); }, TBS_ST_ENOTDIR},
    };
    const Listing before = list_dir(cl(), TCP, READDIR_EXT, root, 8192, 1);
    for (const Case &k : cases)
        EXPECT_EQ(k.want, k.call(cl()).status) << k.what;
    const Listing after = list_dir(cl(), TCP, READDIR_EXT, root, 8192, 1);
    EXPECT_EQ(before.names(), after.names()) << "no refusal changed the root";
}

// A rename onto another name of the same object, a repeated white-out and
// an un-white-out of an absent name answer 0 and leave the database as it
// was.
TEST_F(LensdNs, NoOpChangesLeaveTheDumpUnchanged)
{
    const Answer x = ns_create(cl(), TCP, root, "x", set_attr(TBS_FTYPE_REG, 0644));
    ASSERT_EQ(0, x.status) << log();
    ASSERT_EQ(0, ns_link(cl(), TCP, x.file, root, "y").status);
    ASSERT_EQ(0, white_out(cl(), TCP, root, "f"));
    EXPECT_EQ(TBS_ST_ENOENT, lookup(cl(), TCP, root, "f").status) << "whited out";
    v->stop();
    const std::string before = db_dump(*v);
    ASSERT_FALSE(before.empty());

    start();
    EXPECT_EQ(0, ns_rename(cl(), TCP, root, "x", root, "y").status);
    EXPECT_EQ(0, ns_rename(cl(), TCP, root, "x", root, "y", V8).status);
    EXPECT_EQ(0, white_out(cl(), TCP, root, "f"));
    EXPECT_EQ(0, unwhite_out(cl(), TCP, root, "never-there"));
    v->stop();
    EXPECT_EQ(before, db_dump(*v));

    // Un-white-out brings the repository's name back.
    start();
    EXPECT_EQ(0, unwhite_out(cl(), TCP, root, "f"));
    EXPECT_EQ(0, lookup(cl(), TCP, root, "f").status);
}

// Un-white-out (37) takes only a white-out away: a live file or directory
// (one holding a directory of its own) and a checkout mark refuse with 1067
// and keep their entries; a white-out over the repository's name goes and the name shows
// again; one set over a live name loses its bits, the name staying (a
// remove then leaves no white-out behind). The view reads back whole,
// before and after a restart, with no database error logged.
TEST_F(LensdNs, UnWhiteOutTakesOnlyAWhiteOutAway)
{
    enum Kind { FILE_NAME, DIR_NAME, REPO_NAME };
    struct Case {
        const char *what;
        const char *name;
        Kind kind;
        bool whited_out;
        int want;
    } const cases[] = {
        {"a live file", "lf", FILE_NAME, false, TBS_ST_EEXIST},
        {"a live directory holding a directory", "zz", DIR_NAME, false, TBS_ST_EEXIST},
        {"a white-out over the repository's name", "f", REPO_NAME, true, 0},
        {"a white-out over a live file", "wf", FILE_NAME, true, 0},
        {"a white-out over a live directory holding a directory", "wd", DIR_NAME, true, 0},
    };
    std::map<std::string, uint32_t> dbids;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kind == FILE_NAME) {
            const Answer a = ns_create(cl(), TCP, root, c.name, set_attr(TBS_FTYPE_REG, 0644));
            ASSERT_EQ(0, a.status) << log();
            dbids[c.name] = a.file.obj_dbid;
        } else if (c.kind == DIR_NAME) {
            const Answer d = ns_mkdir(cl(), TCP, root, c.name, set_attr(TBS_FTYPE_DIR, 0755));
            ASSERT_EQ(0, d.status) << log();
            ASSERT_EQ(0, ns_mkdir(cl(), TCP, d.file, "inner", set_attr(TBS_FTYPE_DIR, 0755)).status);
            dbids[c.name] = d.file.obj_dbid;
        }
        if (c.whited_out) {
            ASSERT_EQ(0, white_out(cl(), TCP, root, c.name));
        }
        EXPECT_EQ(c.want, unwhite_out(cl(), TCP, root, c.name)) << log();
    }
    // A checkout mark (an entry without object with only the second bit,
    // as a lookup records for a file checked out to the view) is no
    // white-out either.
    v->stop();
    v->build_db([](vlmtest::ViewDbBuilder &b, int32_t, int32_t root_cover) { b.checkout_mark(root_cover, "co"); });
    start();
    EXPECT_EQ(TBS_ST_EEXIST, unwhite_out(cl(), TCP, root, "co")) << log();

    auto expect_whole = [&](const char *when) {
        SCOPED_TRACE(when);
        const Listing l = list_dir(cl(), TCP, READDIR, root);
        ASSERT_EQ(0, l.status);
        for (const Case &c : cases) {
            const Answer a = lookup(cl(), TCP, root, c.name);
            ASSERT_EQ(0, a.status) << c.what;
            EXPECT_TRUE(has_name(l, c.name)) << c.what;
            if (c.kind == REPO_NAME)
                continue;
            EXPECT_EQ(dbids[c.name], a.file.obj_dbid) << c.what << ": the same object";
            if (c.kind == DIR_NAME) {
                EXPECT_EQ(0, lookup(cl(), TCP, a.file, "inner").status) << c.what;
                EXPECT_EQ(3u, a.vstat.fstat.nlink) << c.what;
                EXPECT_EQ(0, list_dir(cl(), TCP, READDIR, a.file).status) << c.what;
            }
        }
    };
    expect_whole("after the requests");
    restart();
    expect_whole("after a restart");

    // The white-outs set over live names are gone: their removes leave none.
    ASSERT_EQ(0, ns_remove(cl(), TCP, root, "wf").status) << log();
    const view_fhandle_t wd = at(root, "wd");
    ASSERT_EQ(0, ns_rmdir(cl(), TCP, wd, "inner").status) << log();
    ASSERT_EQ(0, ns_rmdir(cl(), TCP, root, "wd").status) << log();
    for (const char *n : {"wf", "wd"})
        EXPECT_EQ(0, unwhite_out(cl(), TCP, root, n)) << n << ": no white-out to take away";
    const Listing l = list_dir(cl(), TCP, READDIR_EXT, root); // white-outs listed too
    EXPECT_FALSE(has_name(l, "wf"));
    EXPECT_FALSE(has_name(l, "wd"));
    v->stop();
    const std::string out = log() + v->last_output();
    EXPECT_EQ(std::string::npos, out.find("database error")) << out;
    EXPECT_EQ(std::string::npos, out.find("nternal")) << out;
}

// A snapshot view refuses to create view-private objects, once with its
// message, before it even looks at the handle; it still removes.
TEST(LensdNsSnapshot, CreateIsRefusedWithTheMessageOnce)
{
    LookupView v(ns_records(), spec::standard());
    v.daemon_log = true;
    const std::string def = v.site().view() + "/.view";
    chmod(def.c_str(), 0644);
    vlmtest::write_file(def, vlmtest::read_file(def) + "-snapshot\n");
    v.start({"VLM_VIEW_CLIENT_LOG_WINDOW=0"}); // each request's line is counted: none held back as a repeat
    ASSERT_EQ(1, getprop(v.cl(), TCP, 2).value);
    const Answer r = v.root();
    ASSERT_EQ(0, r.status);
    const std::string msg = "It is illegal to try to create view private objects in a snapshot view.";

    view_fhandle_t bad = r.file;
    bad.obj_dbid = 0x7ffffff0;
    bad.gen = 12345;
    EXPECT_EQ(TBS_ST_LENSD_ERROR, ns_create(v.cl(), TCP, bad, "n", set_attr(TBS_FTYPE_REG, 0644)).status);
    EXPECT_EQ(1, count_of(vlmtest::read_file(v.site().view_log()), msg));
    EXPECT_EQ(TBS_ST_LENSD_ERROR, ns_create(v.cl(), TCP, r.file, "n", set_attr(TBS_FTYPE_REG, 0644), TBS_ST_VOBDB_NEEDS_REFORMAT, V8).status);
    EXPECT_EQ(TBS_ST_LENSD_ERROR, ns_mkdir(v.cl(), TCP, r.file, "n", set_attr(TBS_FTYPE_DIR, 0755)).status);
    EXPECT_EQ(3, count_of(vlmtest::read_file(v.site().view_log()), msg));
    EXPECT_EQ(TBS_ST_ENOENT, ns_remove(v.cl(), TCP, r.file, "n").status) << "remove is not refused";
}

// A hundred creates, each with its container made as a client makes it
// (procedure 25), then at once a forced dump (40) and a load (41): all
// hundred names are back, and the reload's check of the containers keeps
// them all.
TEST_F(LensdNs, HundredCreatesSurviveADumpAndLoad)
{
    const Answer d = ns_mkdir(cl(), TCP, root, "many", set_attr(TBS_FTYPE_DIR, 0755));
    ASSERT_EQ(0, d.status) << log();
    std::vector<std::string> names{".", ".."};
    for (int i = 0; i < 100; i++) {
        char name[16];
        snprintf(name, sizeof name, "n%03d", i);
        names.push_back(name);
        const Answer c = ns_create(cl(), TCP, d.file, name, set_attr(TBS_FTYPE_REG, 0644));
        ASSERT_EQ(0, c.status) << name;
        ASSERT_EQ(0, create_container(cl(), TCP, c.path).status) << c.path;
    }
    ASSERT_EQ(0, maintain(cl(), 40, 1)) << log();
    ASSERT_EQ(0, maintain(cl(), 41, 0)) << log();
    EXPECT_EQ(std::string::npos, log().find("removed")) << log();

    const Answer r = v->root();
    ASSERT_EQ(0, r.status);
    const Answer again = lookup(cl(), TCP, r.file, "many");
    ASSERT_EQ(0, again.status);
    std::vector<std::string> got = list_dir(cl(), TCP, READDIR, again.file).names();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(names, got);
    EXPECT_EQ(0, lookup(cl(), TCP, again.file, "n099").status);
}
