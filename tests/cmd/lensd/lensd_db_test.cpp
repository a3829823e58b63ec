// The view database through a real lensd: made on a view's first start,
// recovered after a crash left it modified, reformatted from an older
// schema, and dumped, loaded and recovered through procedures 40, 41 and 39
// with the two consistency passes that follow every reload.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

using namespace lensdtest;

namespace {

const std::string DUMPER = db_dumper();

constexpr uint32_t DB_RECOVER = 39, DB_DUMP = 40, DB_LOAD = 41;

char state_of(const std::string &view)
{
    const std::string s = vlmtest::read_file(view + "/view_db.state");
    return s.empty() ? '\0' : s[0];
}

// A copy of the installation's etc directory (the dictionary, the schema
// file, the dumper), for installations with stand-in dumpers.
std::string copy_home(const std::string &root)
{
    const std::string home = root + "/home", etc = home + "/etc";
    mkdir(home.c_str(), 0755);
    mkdir(etc.c_str(), 0755);
    for (const char *f : {"view_db.dbd", "view_db_schema_version"})
        vlmtest::write_file(etc + "/" + f, vlmtest::read_file(std::string(VLM_BIN_DIR) + "/../etc/" + f));
    if (symlink(DUMPER.c_str(), (etc + "/lensexport_12").c_str()) != 0) throw std::runtime_error("symlink");
    return home;
}

void write_script(const std::string &path, const std::string &body)
{
    vlmtest::write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

// A populated view: private files and a directory, a white-out, a
// checked-out copy and a checkout mark under the repository root's cover.
void populate(LookupView &v)
{
    v.build_db([](vlmtest::ViewDbBuilder &b, int32_t, int32_t root) {
        b.file(root, "priv.c", 0644, 3);
        const int32_t pdir = b.directory(root, "pdir");
        b.file(pdir, "x", 0600, 7);
        b.whiteout(root, "w");
        b.checked_out_copy(root, "co", 0644, 11);
        b.checkout_mark(root, "marked");
    });
}

// No dump file, dumped or replaced directory or skipped-record note is left
// behind.
void expect_no_dump_leftovers(const std::string &view)
{
    EXPECT_EQ(std::vector<std::string>{}, names_in(view, "db.dumped"));
    EXPECT_EQ(std::vector<std::string>{}, names_in(view, "db.replaced"));
    EXPECT_EQ(std::vector<std::string>{}, names_in(view, "view_db.dump_"));
}

} // namespace

TEST(LensdDb, FreshSampleViewMakesItsDatabaseThenSyncsAndRestarts)
{
    LookupView v("", spec::standard());
    ASSERT_TRUE(exists(v.site().view() + "/.new_db")) << "mkview.sh leaves .new_db";
    DrivenClock clock{v.site().root()};
    v.start({clock.env()});
    EXPECT_FALSE(exists(v.site().view() + "/.new_db"));
    EXPECT_EQ("12", vlmtest::read_file(v.site().view() + "/db/view_db_schema_version"));
    EXPECT_EQ('m', state_of(v.site().view()));
    EXPECT_NE(std::string::npos, v.srv().output().find("Db initialized"));
    std::vector<std::string> subdirs;
    for (int i = 0; i <= 56; i++) {
        char name[8];
        snprintf(name, sizeof name, "%05d", i);
        subdirs.emplace_back(name);
    }
    subdirs.emplace_back("view_db.crs_file"); // the config-record file lives in the pool
    EXPECT_EQ(subdirs, names_in(v.site().view() + "/.s"));
    // The creation's own writes make the idle sync wait a second quiet
    // period of 10 s.
    clock.advance(v.cl(), 10);
    EXPECT_EQ('m', state_of(v.site().view())) << "written since the first tick";
    clock.advance(v.cl(), 10);
    EXPECT_EQ('i', state_of(v.site().view())) << "the idle sync";
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();

    v.start();
    EXPECT_EQ(0, v.root().status) << v.srv().output();
    EXPECT_EQ(std::string::npos, v.srv().output().find("Recovery")) << v.srv().output();
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
}

TEST(LensdDb, KilledInStateModifiedRecoversAtTheNextStart)
{
    LookupView v("", spec::standard());
    v.start();
    ASSERT_EQ('m', state_of(v.site().view()));
    kill(v.srv().pid(), SIGKILL);
    ASSERT_NE(-1, v.srv().wait_exit(10000));
    v.stop();

    v.start();
    const std::string out = v.srv().output();
    EXPECT_NE(std::string::npos, out.find("Recovery needed for DB " + v.site().view() + ", auto recovery in progress"))
        << out;
    EXPECT_NE(std::string::npos, out.find("Recovery succeeded for DB " + v.site().view())) << out;
    EXPECT_EQ(0, v.root().status) << out;
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
    EXPECT_EQ('i', state_of(v.site().view()));
    expect_no_dump_leftovers(v.site().view());
}

// Handles given out before a recovery name their own object or none. A
// view-private object's handle carries its record number and generation, the
// generation counting on from the time its repository's record was made, one
// a new object; the recovery makes every record anew, numbered in dump order,
// so that one soon after gave the numbers and generations of objects made
// before it to others: a handle then read and changed another object. Made
// turn about with objects removed at once, each kept object's generation
// runs one further ahead of its record number than the one before, so that
// wherever in the next kKept seconds the recovery falls, without the mend
// one of the handles lands on another object.
TEST(LensdDb, HandlesFromBeforeARecoveryNameNoOtherObject)
{
    constexpr int kKept = 100;
    LookupView v("", spec::standard());
    DrivenClock clock{v.site().root()}; // standing still: no idle sync
    v.start({clock.env()});
    const Answer root = v.root();
    ASSERT_EQ(0, root.status) << v.srv().output();
    struct made_t {
        std::string name;
        view_fhandle_t fh;
        tbs_oid_t oid;
    };
    std::vector<made_t> made;
    for (int i = 0; i < kKept; i++) {
        for (const std::string &name : {"kept" + std::to_string(i), "gone" + std::to_string(i)}) {
            const Answer a = ns_create(v.cl(), TCP, root.file, name, set_attr(TBS_FTYPE_REG, 0644));
            ASSERT_EQ(0, a.status) << name;
            // The client makes the container the server named.
            ASSERT_EQ(0, create_container(v.cl(), TCP, a.path).status) << name;
            made.push_back({name, a.file, a.vstat.obj_oid});
        }
        ASSERT_EQ(0, ns_remove(v.cl(), TCP, root.file, made.back().name).status);
    }
    ASSERT_EQ('m', state_of(v.site().view())) << "unsynced, so that the next start recovers";
    kill(v.srv().pid(), SIGKILL);
    ASSERT_NE(-1, v.srv().wait_exit(10000));
    v.stop();

    v.start({clock.env()});
    const std::string out = v.srv().output();
    ASSERT_NE(std::string::npos, out.find("Recovery succeeded")) << out;
    for (const char *unread : {"Unable to read the database kept", "had before this load can be read"})
        EXPECT_EQ(std::string::npos, out.find(unread)) << "the database the recovery replaced was read\n" << out;
    expect_no_dump_leftovers(v.site().view());
    auto text = [](const tbs_oid_t &oid) {
        char b[TBS_UUID_STR_LEN];
        return std::string(tbs_oid_to_str(&oid, b));
    };
    view_set_attr_t grow{};
    grow.mask = VIEW_SATTR_SIZE;
    grow.size = 4242;
    std::set<std::string> grown; // the objects a change through their own handle reached
    for (const made_t &m : made) {
        const Answer a = getattr(v.cl(), TCP, m.fh);
        if (a.status == 0) {
            EXPECT_EQ(text(m.oid), text(a.vstat.obj_oid)) << "the old handle of " << m.name;
        } else {
            EXPECT_EQ(TBS_ST_ESTALE, a.status) << m.name;
        }
        const Answer s = ns_setattr(v.cl(), TCP, m.fh, grow);
        if (s.status == 0) {
            EXPECT_EQ(text(m.oid), text(s.vstat.obj_oid)) << "a change through the old handle of " << m.name;
            grown.insert(text(m.oid));
        }
    }
    const Answer r = v.root();
    for (int i = 0; i < kKept; i++) {
        const Answer a = lookup(v.cl(), TCP, r.file, "kept" + std::to_string(i));
        ASSERT_EQ(0, a.status);
        if (grown.count(text(a.vstat.obj_oid)) == 0) {
            EXPECT_EQ(0u, a.vstat.fstat.size) << "kept" << i << " changed through another's handle";
        }
    }
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
}

TEST(LensdDb, PopulatedViewLeftModifiedIsRebuiltWithTheSameContents)
{
    LookupView v("", spec::standard());
    populate(v);
    const std::string before = db_dump(v);
    ASSERT_NE(std::string::npos, before.find("priv.c")) << before;
    vlmtest::write_file(v.site().view() + "/view_db.state", "m\n");

    v.start();
    const std::string out = v.srv().output();
    EXPECT_NE(std::string::npos, out.find("Recovery needed for DB")) << out;
    EXPECT_NE(std::string::npos, out.find("Recovery succeeded for DB")) << out;
    EXPECT_EQ(std::string::npos, out.find("removed")) << out;
    v.stop();
    expect_no_dump_leftovers(v.site().view());
    EXPECT_EQ(before, db_dump(v));
}

// A dumper that passes over a record: the moved-aside database is kept and
// named, the reload goes on, and procedure 40 counts it a success.
TEST(LensdDb, DumpThatSkippedRecordsKeepsTheMovedDatabase)
{
    LookupView v("", spec::standard());
    populate(v);
    const std::string home = copy_home(v.site().root());
    unlink((home + "/etc/lensexport_12").c_str());
    write_script(home + "/etc/lensexport_12", "\"" + DUMPER + "\" \"$1\" || exit $?\necho 1 > \"$1/" +
                                                  DB_DUMP_SKIPPED_FILE + "\"\n");
    vlmtest::write_file(v.site().view() + "/view_db.state", "r\n");

    v.start({"VELLUMHOME=" + home});
    std::string out = v.srv().output();
    EXPECT_NE(std::string::npos, out.find("Recovery succeeded for DB")) << out;
    EXPECT_EQ(std::vector<std::string>{"db.dumped"}, names_in(v.site().view(), "db.dumped"));
    EXPECT_NE(std::string::npos, out.find("db.dumped")) << "the kept directory is named\n" << out;
    EXPECT_EQ(0, v.root().status) << out;

    EXPECT_EQ(0, maintain(v.cl(), DB_DUMP, 1));
    EXPECT_EQ('d', state_of(v.site().view()));
    EXPECT_EQ((std::vector<std::string>{"db.dumped", "db.dumped.1"}), names_in(v.site().view(), "db.dumped"));
    EXPECT_EQ(0, maintain(v.cl(), DB_LOAD, 0)) << v.srv().output();
    EXPECT_EQ(0, v.root().status);
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
}

TEST(LensdDb, MaintenanceStatuses)
{
    LookupView v("", spec::standard());
    populate(v);
    v.start();
    Client *c = &v.cl();
    Client &cl = *c;
    const std::string view = v.site().view();

    cl.uid = STRANGER;
    cl.gid = STRANGER;
    for (uint32_t proc : {DB_RECOVER, DB_DUMP, DB_LOAD})
        for (int force : {0, 1})
            EXPECT_EQ(TBS_ST_EACCES, maintain(cl, proc, force)) << proc << " force " << force;
    cl.uid = cl.gid = 0;
    EXPECT_TRUE(exists(view + "/db"));

    // Start-up's write left the database modified: recover without force
    // syncs it and changes nothing else.
    EXPECT_EQ('m', state_of(view)) << "a caller without WRITE changes nothing";
    EXPECT_EQ(TBS_ST_DIR_NOT_SELECTED, maintain(cl, DB_RECOVER, 0));
    EXPECT_EQ('i', state_of(view));
    EXPECT_EQ(TBS_ST_DIR_NOT_SELECTED, maintain(cl, DB_RECOVER, 0));
    EXPECT_EQ(TBS_ST_DIR_NOT_SELECTED, maintain(cl, DB_DUMP, 0)) << "a current schema is dumped only with force";
    EXPECT_EQ(TBS_ST_ENOENT, maintain(cl, DB_LOAD, 0)) << "nothing dumped to load";

    EXPECT_EQ(0, maintain(cl, DB_DUMP, 1)) << v.srv().output();
    EXPECT_EQ('d', state_of(view));
    EXPECT_TRUE(exists(view + "/db.dumped"));
    EXPECT_FALSE(exists(view + "/db"));
    EXPECT_NE(std::string::npos, v.srv().output().find("Dump succeeded for DB " + view + ", DB renamed to db.dumped\n" +
                                                       "The database as it was before the dump is kept as " + view +
                                                       "/db.dumped: it may be deleted once the load has succeeded"))
        << v.srv().output();
    EXPECT_EQ(TBS_ST_EEXIST, maintain(cl, DB_DUMP, 1));
    EXPECT_EQ(TBS_ST_EEXIST, maintain(cl, DB_DUMP, 0));
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();

    // State 'd' at start: the database waits for procedure 41, as the log
    // says at every start; meanwhile the view answers "needs recovery", not
    // an empty view.
    for (int start = 0; start < 2; start++) {
        v.start();
        EXPECT_NE(std::string::npos, v.srv().output().find("DB " + view + " was dumped on request and waits for its load"))
            << v.srv().output();
        EXPECT_EQ(TBS_ST_VIEWDB_NEEDS_RECOVERY, v.root().status);
        if (start == 0) v.stop();
    }
    EXPECT_EQ('d', state_of(view));
    EXPECT_FALSE(exists(view + "/db"));
    EXPECT_EQ(0, maintain(v.cl(), DB_LOAD, 0)) << v.srv().output();
    EXPECT_NE(std::string::npos, v.srv().output().find("Load succeeded for DB " + view));
    EXPECT_TRUE(exists(view + "/db"));
    EXPECT_EQ(0, v.root().status);
    EXPECT_EQ(TBS_ST_ENOENT, maintain(v.cl(), DB_LOAD, 0));

    // Recover with force: dump, reload, both passes; the moved database goes.
    EXPECT_EQ(0, maintain(v.cl(), DB_RECOVER, 1)) << v.srv().output();
    EXPECT_EQ((std::vector<std::string>{"db.dumped"}), names_in(view, "db.dumped")) << "procedure 40's stays";
    EXPECT_EQ(std::vector<std::string>{}, names_in(view, "view_db.dump_"));
    EXPECT_EQ(TBS_ST_ENOENT, maintain(v.cl(), DB_LOAD, 1)) << "a forced load with no dump file";
    EXPECT_EQ(0, v.root().status);
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
    const std::string after = db_dump(v);
    EXPECT_NE(std::string::npos, after.find("priv.c"));
    EXPECT_NE(std::string::npos, after.find("marked"));
}

TEST(LensdDb, OlderSchemaIsReformattedOnlyWithItsDumper)
{
    LookupView v("", spec::standard());
    populate(v);
    const std::string view = v.site().view();
    vlmtest::write_file(view + "/db/view_db_schema_version", "11");
    const std::string home = copy_home(v.site().root());

    {
        Lensd srv(v.site(), {{"-d"}, "", {}, {"VELLUMHOME=" + home}, false, ""});
        EXPECT_EQ(1, srv.wait_exit(20000)) << srv.output();
        EXPECT_NE(std::string::npos, srv.output().find("Reformatting view DB " + view + " to current version"));
        EXPECT_NE(std::string::npos, srv.output().find("Reformat failed for view DB " + view)) << srv.output();
    }
    EXPECT_EQ("11", vlmtest::read_file(view + "/db/view_db_schema_version")) << "db untouched";
    EXPECT_EQ('i', state_of(view));
    EXPECT_EQ(std::vector<std::string>{}, names_in(view, "db.dumped"));

    // The stand-in for the schema-11 dumper.
    write_script(home + "/etc/lensexport_11",
                 "printf 12 > \"$1/db/view_db_schema_version\" || exit 2\nexec \"" + DUMPER + "\" \"$1\"\n");
    v.start({"VELLUMHOME=" + home});
    EXPECT_NE(std::string::npos, v.srv().output().find("Reformatting view DB")) << v.srv().output();
    EXPECT_EQ("12", vlmtest::read_file(view + "/db/view_db_schema_version"));
    EXPECT_EQ(0, v.root().status);
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
    expect_no_dump_leftovers(view);

    v.start({"VELLUMHOME=" + home});
    EXPECT_EQ(std::string::npos, v.srv().output().find("Reformatting")) << v.srv().output();
    v.stop();
    EXPECT_NE(std::string::npos, db_dump(v).find("priv.c"));
}

// The consistency passes after a forced recover: orphan containers go to
// lost+found, inodes without their container go, a shared container is
// reported once, and names left without an object go.
TEST(LensdDb, RecoverWithForceRepairsThePoolAndTheNames)
{
    LookupView v("", spec::standard());
    const std::string view = v.site().view(), pool = view + "/.s";
    int32_t root_dir = 0, gone = 0, a = 0, b2 = 0;
    v.build_db([&](vlmtest::ViewDbBuilder &b, int32_t, int32_t root) {
        root_dir = root;
        gone = b.file(root, "gone.c", 0644, 1);
        ASSERT_EQ(0, db_inode_write_text(gone, "00005/gone"));
        a = b.file(root, "a.c", 0644, 1);
        ASSERT_EQ(0, db_inode_write_text(a, "00006/shared"));
        b2 = b.file(root, "b.c", 0644, 1);
        ASSERT_EQ(0, db_inode_write_text(b2, "00006/shared"));
        b.file(root, "keep.c", 0644, 1);
        // A name whose object is gone: the inode goes, its name stays.
        const int32_t dangling = b.file(root, "dangling_name", 0644, 1);
        ASSERT_EQ(0, db_inode_delete(dangling, 0));
    });
    for (const char *d : {"00003", "00004", "00005", "00006"})
        mkdir((pool + "/" + d).c_str(), 0755);
    vlmtest::write_file(pool + "/00003/orphan", "o3");
    vlmtest::write_file(pool + "/00004/orphan", "o4");
    vlmtest::write_file(pool + "/00006/shared", "s");

    tbs_fstat_db_t before{};
    {
        vlmtest::ViewDbBuilder b(view, v.site().hostdata());
        ASSERT_EQ(0, db_trans_start(0));
        ASSERT_EQ(0, db_inode_read(root_dir, nullptr, nullptr, &before, nullptr, nullptr));
        ASSERT_EQ(0, db_trans_end(0));
    }

    v.start();
    EXPECT_EQ(0, maintain(v.cl(), DB_RECOVER, 1)) << v.srv().output();
    const std::string out = v.srv().output();
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();

    EXPECT_NE(std::string::npos, out.find("Missing cltxt '00005/gone' for")) << out;
    EXPECT_EQ(1, count_of(out, "used in multiple inodes")) << out;
    EXPECT_NE(std::string::npos, out.find("CLTXT 00006/shared used in multiple inodes")) << out;
    // Both orphans in lost+found: one under its leaf, one under a uuid.
    const std::vector<std::string> lf = names_in(pool + "/lost+found");
    ASSERT_EQ(2u, lf.size()) << out;
    EXPECT_EQ(1, std::count(lf.begin(), lf.end(), "orphan"));
    std::string contents;
    for (const std::string &f : lf)
        contents += vlmtest::read_file(pool + "/lost+found/" + f);
    EXPECT_TRUE(contents == "o3o4" || contents == "o4o3") << contents;
    EXPECT_FALSE(exists(pool + "/00003/orphan"));
    EXPECT_TRUE(exists(pool + "/00006/shared"));
    EXPECT_NE(std::string::npos, out.find(".s/00003/orphan moved to .s/lost+found/")) << out;

    vlmtest::ViewDbBuilder b(view, v.site().hostdata());
    int32_t dbid = 0;
    uint32_t flags = 0;
    // The entry() reader looks the root up again after the reload.
    const int32_t root = b.find_cover(b.vob(uuid_of(LOOKUP_REPLICA), sysutl_myhostname(), v.stg()), oid_num(100));
    for (const char *n : {"a.c", "b.c", "keep.c"})
        EXPECT_TRUE(b.entry(root, n, &dbid, &flags)) << n;
    EXPECT_FALSE(b.entry(root, "gone.c", &dbid, &flags));
    EXPECT_FALSE(b.entry(root, "dangling_name", &dbid, &flags));
    tbs_fstat_db_t after{};
    ASSERT_EQ(0, db_trans_start(0));
    ASSERT_EQ(0, db_inode_read(root, nullptr, nullptr, &after, nullptr, nullptr));
    ASSERT_EQ(0, db_trans_end(0));
    EXPECT_EQ((uint64_t)before.size - (strlen("gone.c") + 43) - (strlen("dangling_name") + 43), (uint64_t)after.size);
}

// A dumper that fails after a flood of output: the server copies a bounded
// part of it into its log, says what the failed recovery means, serves the
// database read-only (names found, creates refused with "needs recovery"),
// and its retry recovers once the dumper works again, without a restart.
TEST(LensdDb, FailedRecoveryServesReadOnlyAndIsRetried)
{
    LookupView v("", spec::standard());
    populate(v);
    const std::string view = v.site().view();
    const std::string home = copy_home(v.site().root());
    const std::string dumper = home + "/etc/lensexport_12";
    unlink(dumper.c_str());
    write_script(dumper, "head -c 4000000 /dev/zero | tr '\\0' 'x'\nexit 2\n");
    vlmtest::write_file(view + "/view_db.state", "r\n");

    v.start({"VELLUMHOME=" + home, "VLM_VIEW_RECOVERY_RETRY=1"});
    const std::string out = v.srv().output();
    EXPECT_LT(out.size(), 200000u) << "the dumper's output is bounded";
    EXPECT_NE(std::string::npos, out.find("more bytes of output from")) << out.substr(out.size() - 2000);
    EXPECT_NE(std::string::npos, out.find("Recovery failed for DB " + view)) << out.substr(out.size() - 2000);
    EXPECT_NE(std::string::npos, out.find("served read-only until a recovery succeeds"))
        << out.substr(out.size() - 2000);
    const Answer root = v.root();
    ASSERT_EQ(0, root.status) << v.srv().output().substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_EQ(0, lookup(v.cl(), TCP, root.file, "priv.c").status) << "the names are served";
    const std::vector<std::string> names = list_dir(v.cl(), TCP, READDIR, root.file).names();
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "priv.c"));
    EXPECT_EQ(TBS_ST_VIEWDB_NEEDS_RECOVERY, ns_create(v.cl(), TCP, root.file, "new.c", set_attr(TBS_FTYPE_REG, 0644)).status);
    EXPECT_EQ('r', state_of(view));

    // The real dumper back: the next retry succeeds.
    unlink(dumper.c_str());
    ASSERT_EQ(0, symlink(DUMPER.c_str(), dumper.c_str()));
    EXPECT_TRUE(v.srv().wait_for("Recovery succeeded for DB " + view, 60000)) << v.srv().output();
    const Answer again = v.root();
    ASSERT_EQ(0, again.status);
    EXPECT_EQ(0, ns_create(v.cl(), TCP, again.file, "new.c", set_attr(TBS_FTYPE_REG, 0644)).status)
        << v.srv().output();
    EXPECT_EQ(0, lookup(v.cl(), TCP, again.file, "priv.c").status);
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
    EXPECT_EQ(std::vector<std::string>{}, names_in(view, "view_db.recovering"));
    const std::string after = db_dump(v);
    EXPECT_NE(std::string::npos, after.find("new.c"));
    EXPECT_NE(std::string::npos, after.find("priv.c"));
}
