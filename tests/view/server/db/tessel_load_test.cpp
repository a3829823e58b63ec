// The reload of dump files (db_load_db) from hand-written dumps.
#include <grp.h>
#include <sys/stat.h>



#include "lib/ks/cred/credutl.h"
#include "lib/view/server/db/view_clock.h"
#include "tests/view/server/db/view_db_fixture.h"

using viewdbtest::oid_n;
using viewdbtest::uuid_n;

namespace {

std::string u(uint32_t n)
{
    tbs_uuid_t id = uuid_n(n);
    char b[TBS_UUID_STR_LEN];
    return tbs_uuid_to_str(&id, b);
}
std::string o(uint32_t n)
{
    tbs_oid_t id = oid_n(n);
    char b[TBS_UUID_STR_LEN];
    return tbs_oid_to_str(&id, b);
}
const std::string NULL_ID = "00000000.00000000.0000.00:00:00:00:00:00";

std::string sid_text(const credutl_sid_t &s)
{
    char b[CREDUTL_SID_STR_LEN];
    return credutl_sid_to_str_raw(&s, b);
}

std::string counted(const std::string &s) { return std::to_string(s.size()) + ":" + s; }

// An Inode line of dump version 5 or later.
std::string inode_line(uint32_t vob, uint32_t oid, int mtype, int ftype, const std::string &mode,
                       const std::string &usid, const std::string &gsid, const std::string &text = "")
{
    char types[32];
    snprintf(types, sizeof types, "%x %x", mtype, ftype);
    return "Inode " + u(vob) + " " + o(oid) + " " + types + " " + mode +
           " " + usid + " " + gsid + " 0 a 0 14 0 1e 0 28 0 " + counted(text) + "\n";
}

class DbLoad : public viewdbtest::ViewDbTest {
protected:
    void write_dump(const std::string &text, int n = 0)
    {
        std::string name = n == 0 ? "view_db.dump_file" : "view_db.dump_file." + std::to_string(n);
        vlmtest::write_file(path(name), text);
    }
    // Loads in this process; the stderr of the load into err_.
    tbs_status_t load()
    {
        tbs_status_t st = 0;
        err_ = vlmtest::stderr_of([&] { st = db_load_db(); });
        return st;
    }
    // The inode of oid_n(n) in repository uuid_n(vob), in a read transaction.
    tbs_status_t read_inode(uint32_t vob, uint32_t n, tbs_fstat_db_t *fs, std::string *text = nullptr)
    {
        return in_trans(0, [&] {
            int32_t vob_dbid = 0, dbid = 0;
            tbs_uuid_t vu = uuid_n(vob);
            tbs_oid_t oid = oid_n(n);
            tbs_status_t st = db_vob_lookup(&vu, &vob_dbid);
            if (st == 0)
                st = db_inode_lookup(vob_dbid, &oid, &dbid);
            if (st == 0)
                st = db_inode_read(dbid, nullptr, nullptr, fs, nullptr, nullptr);
            char buf[1024];
            if (st == 0 && text != nullptr && (st = db_inode_read_text(dbid, buf, sizeof buf)) == 0)
                *text = buf;
            return st;
        });
    }
    std::string state() { return vlmtest::read_file(path("view_db.state")); }

    std::string err_;
};

TEST_F(DbLoad, VersionFourDumpEndsWithItsFileAndTakesNumericOwners)
{
    write_dump("Ver 4\nVob " + u(1) + " " + counted("host:/vobs/a") + " 0 0\n" +
               // directory; file with uid 0x3e8, gid 0x64, mtime 0x28.5 later than ctime 0x1e.9
               "Inode " + u(1) + " " + o(1) + " 2 2 1ed 3e8 64 0 a 0 14 0 1e 0 " + counted("") + "\n" + "Inode " +
               u(1) + " " + o(2) + " 13 1 1a4 3e8 64 1400 a 0 28 5 1e 9 " + counted("abcd") + "\n" + "Name " + u(1) +
               " " + o(1) + " " + counted("file") + " " + o(2) + " 0 0\n");
    ASSERT_EQ(load(), 0) << err_;
    EXPECT_EQ(state(), "i\n");
    EXPECT_FALSE(vlmtest::read_file(path("view_db.dump_file")).size()) << "a clean load removes the dump";
    tbs_fstat_db_t fs;
    std::string text;
    ASSERT_EQ(read_inode(1, 2, &fs, &text), 0);
    EXPECT_EQ(credutl_sid_to_uid(&fs.usid), 0x3e8);
    EXPECT_EQ(credutl_sid_to_gid(&fs.gsid), 0x64);
    EXPECT_EQ(fs.size, 0x1400u);
    EXPECT_EQ(fs.xtime.tv_sec, 0x28);
    EXPECT_EQ(fs.xtime.tv_usec, 5);
    EXPECT_EQ(fs.nlink, 1u) << "the name links it";
    EXPECT_EQ(text, "abcd");
}

TEST_F(DbLoad, LoadedObjectsOfVersionsFiveSixAndSeven)
{
    struct Case {
        int version;
        const char *keyword;
        bool scoped;
    };
    for (Case c : {Case{5, "Wso", false}, Case{6, "ExtWso", true}, Case{7, "ExtWso", true}}) {
        SCOPED_TRACE(c.version);
        std::string line = std::string(c.keyword) + " " + u(1) + " " + o(10) + " " + counted("dir a") + " " + o(11) +
                           " " + o(12) + " " + counted("item:b") + (c.scoped ? " " + o(13) : "") + " " + u(2) + " " +
                           o(14) + " " + o(15) + " 123456789 1 3e8 7 5 fffffff9 3" + (c.scoped ? " 4" : "") + "\n";
        write_dump("Ver " + std::to_string(c.version) + " 0 10\n" + line + "Eof\n");
        ASSERT_EQ(load(), 0) << err_;
        db_frz_wso_info_t info{};
        ASSERT_EQ(in_trans(0,
                           [&] {
                               int32_t dba = 0;
                               tbs_status_t st = db_frz_ws_lookup("dir a", "item:b", &dba);
                               return st == 0 ? db_frz_ws_get_info(dba, &info) : st;
                           }),
                  0);
        EXPECT_EQ(info.size, 0x123456789u);
        EXPECT_EQ(info.rule, -7);
        EXPECT_EQ(info.flags, 5u);
        EXPECT_TRUE(viewdbtest::same_id(info.slink_ver_oid, oid_n(15)));
        EXPECT_TRUE(viewdbtest::same_id(info.load_scope_oid, c.scoped ? oid_n(13) : TBS_OID_NULL));
        EXPECT_EQ(info.last_modified_gn, c.scoped ? 4u : 0u);
        (void)db_close_db(); // teardown
    }
}

TEST_F(DbLoad, DumpWithoutEofIsRefusedAndStaysToBeLoadedAgain)
{
    ASSERT_EQ(db_state_file_open(), 0);
    ASSERT_EQ(db_state_change(db_state_t::dumped), 0);
    const std::string dump = "Ver 7 0 10\nFreezeState 0 1\n";
    write_dump(dump);
    EXPECT_EQ(load(), TBS_ST_LENSD_ERROR);
    EXPECT_THAT(err_, testing::HasSubstr("Unable to open file \"view_db.dump_file.1\""));
    EXPECT_THAT(err_, testing::HasSubstr("The dump is cut: \"view_db.dump_file\" ends without the \"Eof\" line that "
                                         "ends a whole dump and no \"view_db.dump_file.1\" follows"));
    EXPECT_EQ(state(), "d\n");
    EXPECT_EQ(vlmtest::read_file(path("view_db.dump_file")), dump);

    // The missing file found, the repeated load makes the database afresh.
    write_dump("Ver 7 1 10\nEof\n", 1);
    ASSERT_EQ(load(), 0) << err_;
    EXPECT_EQ(state(), "i\n");
    EXPECT_EQ(access(path("view_db.dump_file.1").c_str(), F_OK), -1);
}

// With no "db" only a whole dump waits for its load: from version 5 on,
// files of one dump up to one that ends with "Eof"; before, one file.
TEST_F(DbLoad, OnlyAWholeDumpWaitsForItsLoad)
{
    const std::string vob = "Vob " + u(1) + " " + counted("h:/v") + " 0 0\n";
    struct Case {
        const char *what;
        std::vector<std::string> files;
        bool pending;
    };
    const Case cases[] = {
        {"one whole file", {"Ver 7 0 10\n" + vob + "FreezeState 0 1\nEof\n"}, true},
        {"cut at a record boundary", {"Ver 7 0 10\n" + vob + "FreezeState 0 1\n"}, false},
        {"cut inside a record", {"Ver 7 0 10\n" + vob + "FreezeState 0"}, false},
        {"empty", {""}, false},
        {"split, whole", {"Ver 7 0 10\n" + vob, "Ver 7 1 10\nFreezeState 0 1\nEof\n\n"}, true},
        {"split, its last file missing", {"Ver 7 0 10\n" + vob}, false},
        {"split, a file of another dump", {"Ver 7 0 10\n" + vob, "Ver 7 1 11\nEof\n"}, false},
        {"an older dumper's one file", {"Ver 4\n" + vob}, true},
    };
    ASSERT_NE(access(path("db").c_str(), F_OK), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t n = 0; n < c.files.size(); ++n)
            write_dump(c.files[n], (int)n);
        EXPECT_EQ(db_dump_pending(), c.pending);
        for (int n = 0; n < 3; ++n)
            unlink(path(n == 0 ? "view_db.dump_file" : "view_db.dump_file." + std::to_string(n)).c_str());
    }
    EXPECT_FALSE(db_dump_pending()) << "no dump";
    // A load cut off waits for its repetition whatever its dump holds.
    write_dump("Ver 7 0 10\n");
    ASSERT_EQ(db_marker_make(DB_LOADING_FILE), 0);
    EXPECT_TRUE(db_dump_pending());
}

TEST_F(DbLoad, ContinuationMustNameItsNumberAndTheStartTime)
{
    write_dump("Ver 7 0 10\nVob " + u(1) + " " + counted("h:/v") + " 0 0\n");
    write_dump("Ver 7 1 11\nEof\n", 1);
    EXPECT_EQ(load(), TBS_ST_LENSD_ERROR);
    EXPECT_THAT(err_, testing::HasSubstr("Load file number mismatch, expecting 1:10l, got 1:11l"));
    EXPECT_THAT(err_, testing::HasSubstr("Unable to decode record at line 3"));
    write_dump("Ver 7 2 10\nEof\n", 1);
    EXPECT_EQ(load(), TBS_ST_LENSD_ERROR);
    EXPECT_THAT(err_, testing::HasSubstr("expecting 1:10l, got 2:10l"));
}

TEST_F(DbLoad, RepositoryFlagsAreTwoBits)
{
    write_dump("Ver 7 0 10\nVob " + u(1) + " " + counted("h:/a") + " 1 0\nVob " + u(2) + " " + counted("h:/b") +
               " 0 1\nVob " + u(3) + " " + counted("h:/c") + " 1 1\nVob " + u(4) + " " + counted("h:/d") +
               " 0 0\nEof\n");
    ASSERT_EQ(load(), 0) << err_;
    auto selected = [&](int selector) {
        std::vector<uint32_t> got;
        EXPECT_EQ(in_trans(0,
                           [&] {
                               tbs_uuid_t ids[8];
                               int n = 0, end = 0;
                               uint32_t next = 0;
                               tbs_status_t st = db_inventory_vobs(0, selector, 8, ids, &n, &next, &end);
                               for (int i = 0; i < n; ++i)
                                   got.push_back(ids[i].time_low - 0x1000);
                               return st;
                           }),
                  0);
        return got;
    };
    EXPECT_EQ(selected(1), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(selected(2), (std::vector<uint32_t>{2, 3}));
}

TEST_F(DbLoad, SkippedRecordsAreReportedAndKeepTheDump)
{
    std::string sid = "SID:2.0000000001";
    std::string dump = "Ver 7 0 10\nVob " + u(1) + " " + counted("h:/a") + " 0 0\n" +
                       inode_line(1, 2, 19, 1, "1a4", sid, sid) + inode_line(1, 2, 19, 1, "1a4", sid, sid) +
                       inode_line(9, 3, 19, 1, "1a4", sid, sid) + inode_line(1, 4, 3, 1, "1a4", sid, sid) +
                       inode_line(1, 5, 5, 2, "1a4", sid, sid) + inode_line(1, 6, 19, 1, "10001a4", sid, sid) +
                       "Name " + u(1) + " " + o(7) + " " + counted("x") + " " + o(2) + " 0 0\n" + "Setwork 1 " + u(8) +
                       "\nEof\n";
    write_dump(dump);
    ASSERT_EQ(load(), 0) << err_;
    EXPECT_EQ(state(), "i\n");
    EXPECT_EQ(vlmtest::read_file(path("view_db.dump_file")), dump) << "kept for inspection";
    for (const char *m : {"Duplicate DB_INODE", "Unable to find vob", "Invalid mtype 3", "Invalid ftype 2",
                          "Invalid mode 16777636", "Dir not found", "Unable to load inode", "Unable to load name"})
        EXPECT_THAT(err_, testing::HasSubstr(m));
    char name[64] = {};
    int32_t dbid = 0;
    ASSERT_EQ(in_trans(0,
                       [&] {
                           tbs_uuid_t id = uuid_n(8);
                           tbs_uuid_t ids[2];
                           int n = 0, end = 0;
                           uint32_t next = 0;
                           tbs_status_t st = db_vob_read(&id, sizeof name, name, &dbid);
                           if (st == 0)
                               st = db_inventory_vobs(0, 1, 2, ids, &n, &next, &end);
                           return st == 0 && n == 1 && tbs_uuid_eq(&ids[0], &id) ? 0 : 1;
                       }),
              0);
    EXPECT_STREQ(name, "Unknown:created_by_reformat");
}

TEST_F(DbLoad, IdsAndSidsInEveryFormTheirParsersTake)
{
    // Each SID text must load as the SID parser reads it.
    const std::vector<std::string> sids = {"SID:2.0000000001", "SID:-3.0102", "SID:127.", "UNIX:UID-1000",
                                           "NOBODY", "SID:3." + std::string(64, 'a')};
    char compact[TBS_UUID_DSTR_LEN];
    tbs_uuid_t vob = uuid_n(1);
    std::string dump = "Ver 7 0 10\nVob " + std::string(tbs_uuid_to_dstr(&vob, compact)) + " " + counted("h:/a") +
                       " 0 0\n";
    std::string upper_text = o(0xab);
    for (char &ch : upper_text)
        ch = (char)toupper((unsigned char)ch);
    dump += "Inode " + u(1) + " " + upper_text + " 13 1 1a4 " + sids[0] + " " + sids[0] + " 0 a 0 14 0 1e 0 28 0 0:\n";
    for (size_t i = 0; i < sids.size(); ++i)
        dump += inode_line(1, 100 + (uint32_t)i, 19, 1, "1a4", sids[i], sids[i]);
    write_dump(dump + "Eof\n");
    ASSERT_EQ(load(), 0) << err_;
    tbs_fstat_db_t fs;
    ASSERT_EQ(read_inode(1, 0xab, &fs), 0) << "upper-case oid, compact replica uuid";
    for (size_t i = 0; i < sids.size(); ++i) {
        credutl_sid_t want{};
        ASSERT_EQ(credutl_str_to_sid(sids[i].c_str(), &want), 0);
        ASSERT_EQ(read_inode(1, 100 + (uint32_t)i, &fs), 0);
        EXPECT_TRUE(credutl_sid_eq(&fs.usid, &want)) << sids[i];
        EXPECT_EQ(fs.usid.length, want.length) << sids[i];
    }
}

TEST_F(DbLoad, NoDumpBadHeaderAndUnknownKeyword)
{
    EXPECT_EQ(load(), TBS_ST_ENOENT);
    EXPECT_EQ(err_, "");
    write_dump("Ver x\n");
    EXPECT_EQ(load(), TBS_ST_ERROR);
    EXPECT_THAT(err_, testing::HasSubstr("Unable to decode record at line 1"));
    write_dump("Ver 7 0 10\nVob" + std::string(30, 'x') + "\n");
    EXPECT_EQ(load(), TBS_ST_LENSD_ERROR);
    EXPECT_THAT(err_, testing::HasSubstr("Unable to decode record at line 2"));
    // A counted text whose length is not followed by its colon.
    write_dump("Ver 7 0 10\nVob " + u(1) + " 4 h:/a 0 0\nEof\n");
    EXPECT_EQ(load(), TBS_ST_LENSD_ERROR);
    EXPECT_THAT(err_, testing::HasSubstr("Unable to decode record at line 2"));
}

} // namespace

// The importer's side of the set-user-id test: loads the dump in
// VLM_LOAD_DIR as a user who is not privileged (nobody when run as root)
// and prints the modes of oid_n(1..3).
TEST(ChildOnlyLoad, Importer)
{
    const char *dir = getenv("VLM_LOAD_DIR");
    if (dir == nullptr)
        GTEST_SKIP() << "run by DbLoadSetuid";
    if (getuid() == 0) {
        ASSERT_EQ(setgroups(0, nullptr), 0);
        ASSERT_EQ(setgid(65534), 0);
        ASSERT_EQ(setuid(65534), 0);
    }
    ASSERT_EQ(chdir(dir), 0);
    ASSERT_EQ(db_load_db(), 0);
    ASSERT_EQ(db_trans_start(0), 0);
    int32_t vob = 0;
    tbs_uuid_t vu = uuid_n(1);
    ASSERT_EQ(db_vob_lookup(&vu, &vob), 0);
    for (uint32_t n = 1; n <= 3; ++n) {
        tbs_oid_t oid = oid_n(n);
        int32_t dbid = 0;
        tbs_fstat_db_t fs;
        ASSERT_EQ(db_inode_lookup(vob, &oid, &dbid), 0);
        ASSERT_EQ(db_inode_read(dbid, nullptr, nullptr, &fs, nullptr, nullptr), 0);
        printf("mode %u %x\n", n, (unsigned)fs.mode);
    }
    (void)db_trans_end(0); // teardown
    (void)db_close_db(); // teardown
    fflush(stdout);
}

TEST_F(DbLoad, SetuidIsStrippedForAnImporterNeitherPrivilegedNorOwner)
{
    int importer = getuid() == 0 ? 65534 : (int)getuid();
    credutl_sid_t mine = credutl_uid_to_sid(importer), other = credutl_uid_to_sid(importer + 1);
    credutl_sid_t group = credutl_gid_to_sid(54321);
    std::string s_mine = sid_text(mine), s_other = sid_text(other), s_group = sid_text(group);
    write_dump("Ver 7 0 10\nVob " + u(1) + " " + counted("h:/a") + " 0 0\n" +
               inode_line(1, 1, 19, 1, "9ed", s_mine, s_group) + inode_line(1, 2, 19, 1, "9ed", s_other, s_group) +
               inode_line(1, 3, 19, 1, "5ed", s_mine, s_group) + "Eof\n");
    // The importer must be able to make the database here.
    ASSERT_EQ(chmod(view_.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(path(".s").c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("view_db.dump_file").c_str(), 0666), 0);
    vlmtest::RunResult r = vlmtest::run_program({vlmtest::self_exe(), "--gtest_filter=ChildOnlyLoad.Importer"},
                                                {"VLM_LOAD_DIR=" + view_.path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The owner keeps set-user-id; another's file loses it; nobody here
    // holds the group, so set-group-id goes from the third.
    EXPECT_THAT(r.out, testing::HasSubstr("mode 1 9ed"));
    EXPECT_THAT(r.out, testing::HasSubstr("mode 2 1ed"));
    EXPECT_THAT(r.out, testing::HasSubstr("mode 3 1ed"));
    EXPECT_THAT(r.err, testing::HasSubstr("No rights to import " + o(2) + ", setuid stripped"));
    EXPECT_THAT(r.err, testing::HasSubstr("No rights to import " + o(3) + ", setgid stripped"));
    EXPECT_THAT(r.err, testing::Not(testing::HasSubstr("No rights to import " + o(1) + ", setuid")));
}

namespace {

// Where a reload finds the databases it replaces, and what each of them
// gave out: a directory of the view holding a database whose repository
// record of uuid_n(1) was made at `start` and made `made` inodes.
struct Earlier {
    const char *dir;
    int32_t start;
    int made;
};

class DbLoadGenerations : public DbLoad {
protected:
    void TearDown() override
    {
        view_time = {};
        DbLoad::TearDown();
    }

    // A database in dir (made as "db", then moved there) that gave out the
    // generations start + 1 .. start + made.
    void make_db_at(const Earlier &e)
    {
        put_state("m\n");
        ASSERT_EQ(db_init_schema(12), 0);
        ASSERT_EQ(db_open_db(0, 512), 0);
        ASSERT_EQ(db_init_db(), 0);
        view_time = {e.start, 0};
        ASSERT_EQ(in_trans(1,
                           [&] {
                               const int32_t vob = make_vob(1);
                               tbs_status_t st = 0;
                               for (int i = 0; st == 0 && i < e.made; ++i) {
                                   const tbs_oid_t oid = oid_n(900 + (uint32_t)i);
                                   const tbs_fstat_db_t fs = viewdbtest::fstat_of((tbs_ftype_t)1, 0644);
                                   st = db_inode_create(vob, &oid, &fs, 19, nullptr, nullptr);
                               }
                               return st;
                           }),
                  0);
        ASSERT_EQ(db_close_db(), 0);
        if (std::string(e.dir) != "db") {
            ASSERT_EQ(rename(path("db").c_str(), path(e.dir).c_str()), 0);
        }
    }

    // The generations of the inodes of oid_n(1) .. oid_n(n) after the load.
    std::vector<int32_t> loaded_gens(uint32_t n)
    {
        std::vector<int32_t> gens;
        EXPECT_EQ(in_trans(0,
                           [&] {
                               int32_t vob = 0;
                               const tbs_uuid_t vu = uuid_n(1);
                               tbs_status_t st = db_vob_lookup(&vu, &vob);
                               for (uint32_t i = 1; st == 0 && i <= n; ++i) {
                                   const tbs_oid_t oid = oid_n(i);
                                   int32_t dbid = 0, gen = 0;
                                   st = db_inode_lookup(vob, &oid, &dbid);
                                   if (st == 0)
                                       st = db_inode_read(dbid, &gen, nullptr, nullptr, nullptr, nullptr);
                                   gens.push_back(gen);
                               }
                               return st;
                           }),
                  0);
        return gens;
    }

    // The generation counter of the repository record after the load.
    int32_t loaded_counter()
    {
        int32_t counter = 0;
        EXPECT_EQ(in_trans(0,
                           [&] {
                               int32_t vob = 0;
                               const tbs_uuid_t vu = uuid_n(1);
                               const tbs_status_t st = db_vob_lookup(&vu, &vob);
                               if (st == 0)
                                   counter = read_rec<db_vob_t>(db_dba_of(vob)).gen_num;
                               return st;
                           }),
                  0);
        return counter;
    }
};

} // namespace

// Every repository record a reload makes starts its generation above every
// generation the databases it replaces gave out, read from each kept beside
// "db" (the one a recovery replaces, those requested dumps keep, a whole
// "db" a load with force replaces, what a cut-off load left), never below
// the view time; a database that cannot be read, or a link, is passed over,
// and a load that read none says so. Before, the records started at the view
// time whatever the replaced database had given out.
TEST_F(DbLoadGenerations, RecordsStartAboveEveryGenerationTheReplacedDatabasesGaveOut)
{
    constexpr int32_t NOW = 1000;
    const std::string none = "No database that DB " + view_.path() + " had before this load can be read";
    struct Case {
        const char *what;
        std::vector<Earlier> earlier;
        const char *state;     // the state the load starts in
        bool cut_off;          // a load was cut off before (its mark is there)
        int32_t start;         // the new record's generation
        std::string said;      // in the load's messages ("" none of those below)
        std::vector<std::string> after; // the databases kept beside "db" afterwards
    };
    const std::string unreadable = "Unable to read the database kept in \"db.dumped.2\"";
    const Case cases[] = {
        {"a recovery's", {{"db.replaced", 5000, 3}}, "d\n", false, 5003, "", {}},
        {"requested dumps'", {{"db.dumped", 5000, 3}, {"db.dumped.7", 7000, 2}}, "d\n", false, 7002, "",
         {"db.dumped", "db.dumped.7"}},
        {"a whole db, loaded with force", {{"db", 6000, 4}}, "i\n", false, 6004, "", {}},
        {"a cut-off load's db", {{"db", 6000, 4}}, "d\n", true, 6004, "", {}},
        {"older than the clock", {{"db.replaced", 500, 2}}, "d\n", false, NOW, "", {}},
        {"none", {}, "d\n", false, NOW, none, {}},
        {"one unreadable", {{"db.replaced", 3000, 1}}, "d\n", false, 3001, unreadable, {"db.dumped.2"}},
        {"a link", {}, "d\n", false, NOW, none, {"db.dumped.9"}},
    };
    vlmtest::TempDir elsewhere;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const Earlier &e : c.earlier)
            make_db_at(e);
        if (c.said == unreadable) {
            ASSERT_EQ(mkdir(path("db.dumped.2").c_str(), 0755), 0);
        }
        if (std::string(c.what) == "a link") {
            // Another's database with a higher generation, linked in.
            ASSERT_NO_FATAL_FAILURE(make_db_at({"db", 9000, 1}));
            ASSERT_EQ(rename(path("db").c_str(), (elsewhere.path() + "/db").c_str()), 0);
            ASSERT_EQ(symlink((elsewhere.path() + "/db").c_str(), path("db.dumped.9").c_str()), 0);
        }
        if (c.cut_off)
            vlmtest::write_file(path(DB_LOADING_FILE), "");
        const std::string usid = sid_text(credutl_uid_to_sid(0)), gsid = sid_text(credutl_gid_to_sid(0));
        write_dump("Ver 7 0 10\nVob " + u(1) + " " + counted("h:/a") + " 0 0\n" +
                   inode_line(1, 1, 19, 1, "1a4", usid, gsid) + inode_line(1, 2, 19, 1, "1a4", usid, gsid) + "Eof\n");
        put_state(c.state);
        view_time = {NOW, 0};
        ASSERT_EQ(load(), 0) << err_;
        // The counter runs on from the floor; each inode's own generation
        // is drawn, none taken for "any".
        EXPECT_EQ(loaded_counter(), c.start + 2) << err_;
        const std::vector<int32_t> gens = loaded_gens(2);
        ASSERT_EQ(gens.size(), 2u);
        EXPECT_NE(gens[0], gens[1]);
        for (int32_t g : gens) {
            EXPECT_NE(g, 0);
            EXPECT_NE(g, -1);
        }
        for (const std::string &s : {none, unreadable})
            EXPECT_EQ(s == c.said, err_.find(s) != std::string::npos) << s << "\n" << err_;
        EXPECT_THAT(err_, testing::Not(testing::HasSubstr("\"db\""))) << "what a cut-off load left is no kept database";
        ASSERT_EQ(db_close_db(), 0);
        std::vector<std::string> kept;
        for (const char *name : {"db.replaced", "db.dumped", "db.dumped.2", "db.dumped.7", "db.dumped.9"})
            if (access(path(name).c_str(), F_OK) == 0 || errno != ENOENT)
                kept.push_back(name);
        EXPECT_EQ(kept, c.after);
        EXPECT_EQ(access(path(DB_LOADING_FILE).c_str(), F_OK), -1);
        for (const std::string &name : kept)
            ASSERT_EQ(system(("rm -rf '" + path(name) + "'").c_str()), 0);
        ASSERT_EQ(system(("rm -rf '" + path("db") + "' '" + elsewhere.path() + "/db'").c_str()), 0);
    }
}

// What holds the database's names and modes beside the pool is the owner's
// alone: "db" is made 0700, and the start-up takes the group's and others'
// bits from "db", the databases kept beside it and the dump files an
// earlier version left open, never through a link, and leaves the rest.
TEST_F(DbLoad, TheDatabaseAndItsDumpsAreTheOwnersAlone)
{
    create_db();
    const auto mode_of = [](const std::string &p) {
        struct stat st {};
        return lstat(p.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0u;
    };
    EXPECT_EQ(0700u, mode_of("db"));
    ASSERT_EQ(0, chmod("db", 0755));
    ASSERT_EQ(0, mkdir("db.dumped.2", 0777));
    ASSERT_EQ(0, chmod("db.dumped.2", 0775));
    const std::string outside = view_.path() + "/../outside_" + std::to_string(getpid());
    vlmtest::write_file(outside, "another's\n");
    ASSERT_EQ(0, chmod(outside.c_str(), 0644));
    ASSERT_EQ(0, symlink(outside.c_str(), "view_db.dump_file.2"));
    for (const char *f : {"view_db.dump_file", "view_db.dump_file.1", "view_db.dump_skipped", "config_spec"}) {
        vlmtest::write_file(f, "x\n");
        ASSERT_EQ(0, chmod(f, 0644));
    }
    db_keep_private();
    EXPECT_EQ(0700u, mode_of("db"));
    EXPECT_EQ(0700u, mode_of("db.dumped.2"));
    for (const char *f : {"view_db.dump_file", "view_db.dump_file.1", "view_db.dump_skipped"})
        EXPECT_EQ(0600u, mode_of(f)) << f;
    EXPECT_EQ(0644u, mode_of("config_spec")) << "not the database's";
    EXPECT_EQ(0644u, mode_of(outside)) << "changed through a link";
    unlink(outside.c_str());
}
