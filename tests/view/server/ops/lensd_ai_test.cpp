// The access-info records and file in process: what the loader accepts and
// refuses, a store and load that give the same records back, the side
// records of promotions and builds, and the store on the way out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/view/server/view_server.h"
#include "tests/support/testutil.h"

namespace {

// The stored text names these two ids as UNIX:UID-7 and UNIX:GID-8, so the expected lines in the
// tests below change with them.
const credutl_sid_t U7 = credutl_uid_to_sid(7), G8 = credutl_gid_to_sid(8);

// The fields start at -1, which no case expects, so a convert value that the loader leaves unset
// shows up as a mismatch.
struct Loaded {
    tbs_status_t status = -1;
    int convert = -1;
    int count = -1;
};

// Loads the directory's file into a fresh vector and keeps only the status, the convert flag and
// the record count; the vector is freed here, so callers own nothing.
Loaded load(const std::string &dir)
{
    view_raw_ai_vec_t vec{};
    Loaded out;
    out.status = view_load_raw_access_info_vec(dir.c_str(), &vec, &out.convert);
    out.count = vec.count;
    view_free_raw_access_info_vec(&vec);
    return out;
}

} // namespace

// Each text is written as .access_info in a directory of its own and loaded. An accepted file
// gives status 0, the number of distinct records, and convert 0 for version 2 or 1 for version 1
// and for an empty file.
TEST(LensdAiFile, LoaderAcceptsBothVersionsAndRefusesMalformedFiles)
{
    // The fields are mode, key, flag in hex, user, group, time in hex and host: here mode 1, key
    // 0, flag 0, time 16. Version 1 differs in having bare numbers for the two ids.
    const std::string v2 = "-ai 1 0 0x0 UNIX:UID-7 UNIX:GID-8 0x10 10.0.0.1\n";
    const struct {
        const char *what;
        std::string text;
        tbs_status_t status;
        int convert, count;
    } cases[] = {
        {"empty file", "", 0, 1, 0},
        {"version 2", "-ver 2\n" + v2 + "-ai 0 1 0x1 NOBODY NOBODY 0x0 <>\n", 0, 0, 2},
        {"version 1", "-ver 1\n-ai 1 0 0x0 7 8 0x10 10.0.0.1\n", 0, 1, 1},
        {"the same key twice is one record", "-ver 2\n" + v2 + v2, 0, 0, 1},
        {"records before the version", v2, 1001, 0, 0},
        {"unknown version", "-ver 3\n" + v2, 1001, 0, 0},
        {"version without a number", "-ver x\n", 1001, 0, 0},
        {"second version line", "-ver 2\n-ver 2\n", 1001, 0, 0},
        {"blank line", "-ver 2\n" + v2 + "   \n", 1001, 0, 0},
        {"unknown record type", "-ver 2\n-acl 1 2\n", 1001, 0, 0},
        {"record cut short", "-ver 2\n-ai 1 0 0x0 UNIX:UID-7 UNIX:GID-8\n", 1001, 0, 0},
        {"security id that does not parse", "-ver 2\n-ai 1 0 0x0 UNIX:UID-7 ?? 0x0 h\n", 1001, 0, 0},
        {"numeric ids in a version-2 file", "-ver 2\n-ai 1 0 0x0 7 8 0x10 h\n", 1001, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vlmtest::TempDir dir;
        vlmtest::write_file(dir.path() + "/.access_info", c.text);
        const Loaded l = load(dir.path());
        EXPECT_EQ(c.status, l.status);
        EXPECT_EQ(c.count, l.count) << "a failed load leaves nothing";
        // The convert column of the refused rows is only a filler and is not compared.
        if (c.status == 0) {
            EXPECT_EQ(c.convert, l.convert);
        }
    }
    // A missing file is not the same as an empty one: both load no records with status 0, but
    // convert is 0 here and 1 for the empty file.
    vlmtest::TempDir none;
    const Loaded l = load(none.path());
    EXPECT_EQ(0, l.status) << "no file is no error";
    EXPECT_EQ(0, l.count);
    EXPECT_EQ(0, l.convert);
}

TEST(LensdAiFile, StoreAndLoadGiveTheRecordsBack)
{
    vlmtest::TempDir dir;
    view_raw_ai_vec_t vec{};
    // The key also drives the other fields, so a mix-up between records is noticed: key 5 gets
    // mode 1, flag 2 and time 1005. Keys 3 and 4 pass a null and an empty host.
    for (int key = 0; key < 20; key++) // past the first allocation of 16
        ASSERT_EQ(0, view_upd_raw_access_info(&vec, key & 1, key, key % 3, &U7, &G8, 1000 + key,
                                              key == 3 ? nullptr : key == 4 ? "" : "192.168.0.1"));
    ASSERT_EQ(0, view_store_raw_access_info_vec(dir.path().c_str(), &vec));
    const std::string text = vlmtest::read_file(dir.path() + "/.access_info");
    // Searching backwards from position 0 can match only at the very start, so the version line
    // and then the first record must open the file. Time 1000 is written as 0x3e8.
    EXPECT_EQ(0u, text.rfind("-ver 2\n-ai 0 0 0x0 UNIX:UID-7 UNIX:GID-8 0x3e8 192.168.0.1\n", 0)) << text;
    // Key 3 gives mode 1, flag 3 % 3 = 0 and time 1003 = 0x3eb; the null host is written as <>,
    // and so is the empty one of key 4.
    EXPECT_NE(std::string::npos, text.find("-ai 1 3 0x0 UNIX:UID-7 UNIX:GID-8 0x3eb <>\n")) << text;
    EXPECT_NE(std::string::npos, text.find("-ai 0 4 0x1 UNIX:UID-7 UNIX:GID-8 0x3ec <>\n")) << text;

    view_raw_ai_vec_t back{};
    int convert = -1;
    ASSERT_EQ(0, view_load_raw_access_info_vec(dir.path().c_str(), &back, &convert));
    EXPECT_EQ(0, convert);
    // This has to stop the test on a mismatch, since the loop below indexes both arrays by the
    // first one's count.
    ASSERT_EQ(vec.count, back.count);
    for (int i = 0; i < vec.count; i++) {
        const view_raw_ai_t &a = vec.recs[i], &b = back.recs[i];
        EXPECT_EQ(a.key, b.key);
        EXPECT_EQ(a.mode, b.mode);
        EXPECT_EQ(a.flag, b.flag);
        EXPECT_EQ(a.time, b.time);
        EXPECT_TRUE(credutl_sid_eq(&a.user, &b.user) && credutl_sid_eq(&a.group, &b.group));
        EXPECT_STREQ(a.host, b.host);
    }
    view_free_raw_access_info_vec(&back);

    // A storage directory that is gone: the status, and no file anywhere.
    const std::string gone = dir.path() + "/gone";
    // The status is the plain errno value, and the records stay in the vector for the caller to
    // free.
    EXPECT_EQ(ENOENT, view_store_raw_access_info_vec(gone.c_str(), &vec));
    view_free_raw_access_info_vec(&vec);
    // Freeing also resets the vector, so it can be filled again; the side-record test below counts
    // on that when it empties the server's own vector.
    EXPECT_EQ(0, vec.count);
    EXPECT_EQ(nullptr, vec.recs);
}

// A write that fails half-way (the file-size limit stands in for a full
// disk) is a status, never success: the old file stays whole and the
// temporary file goes.
TEST(LensdAiFile, FailedWriteKeepsTheOldFile)
{
    vlmtest::TempDir dir;
    const std::string path = dir.path() + "/.access_info";
    const std::string old = "-ver 2\n";
    vlmtest::write_file(path, old);
    view_raw_ai_vec_t vec{};
    // Seven records of 49 bytes after a 7-byte version line make 350 bytes, far over the 40
    // allowed below, so the write breaks off inside the first record.
    for (int key = 0; key < 7; key++)
        ASSERT_EQ(0, view_upd_raw_access_info(&vec, 1, key, 0, &U7, &G8, 1000, "10.0.0.1"));

    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, which the
    // store can report.
    void (*saved_sig)(int) = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
    // without privileges.
    small.rlim_cur = 40;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    const tbs_status_t st = view_store_raw_access_info_vec(dir.path().c_str(), &vec);
    // The limit is lifted before anything is checked, as it holds for the whole process and would
    // also cut off files written by later steps.
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
    signal(SIGXFSZ, saved_sig);

    EXPECT_EQ(EFBIG, st);
    EXPECT_EQ(old, vlmtest::read_file(path));
    EXPECT_NE(0, access((path + "_tmp").c_str(), F_OK));
    EXPECT_EQ(0, view_store_raw_access_info_vec(dir.path().c_str(), &vec)) << "the next store succeeds";
    EXPECT_NE(old, vlmtest::read_file(path));
    view_free_raw_access_info_vec(&vec);
}

// A temporary file left by someone else that cannot be removed is never
// written through: the store fails and what the name leads to is untouched.
// (A sticky shared directory keeps the writer from removing another user's
// link, as a directory the writer cannot change would.)
TEST(LensdAiFile, StaleTemporaryNameIsNotFollowed)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t WRITER = 5601, PLANTER = 5602;
    vlmtest::TempDir dir;
    // The child gives up root and still has to pass through this directory to reach the shared
    // one.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    const std::string shared = dir.path() + "/shared", victim = dir.path() + "/victim";
    ASSERT_EQ(0, mkdir(shared.c_str(), 01777));
    // The mode given to mkdir is reduced by the umask, so it is set again in full.
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    vlmtest::write_file(victim, "precious\n");
    // The writer owns the target, so file permissions alone would not stop a write through the
    // link; an unchanged target then says something about the store itself.
    ASSERT_EQ(0, chown(victim.c_str(), WRITER, WRITER));
    const std::string tmp = shared + "/.access_info_tmp";
    ASSERT_EQ(0, symlink(victim.c_str(), tmp.c_str()));
    // lchown changes the link's owner; chown would follow the link and give away the target
    // instead.
    ASSERT_EQ(0, lchown(tmp.c_str(), PLANTER, PLANTER));

    view_raw_ai_vec_t vec{};
    ASSERT_EQ(0, view_upd_raw_access_info(&vec, 1, 1, 0, &U7, &G8, 1000, "10.0.0.1"));
    // The store runs in a child because the change of user cannot be undone there; the parent
    // stays root to check and clean up.
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first, since after setuid the process may no longer change it. Exit code
        // 3 tells a failed setup from a store that wrongly succeeded, which is 1.
        if (setgid(WRITER) != 0 || setuid(WRITER) != 0)
            _exit(3);
        _exit(view_store_raw_access_info_vec(shared.c_str(), &vec) != 0 ? 0 : 1);
    }
    int st = -1;
    ASSERT_EQ(child, waitpid(child, &st, 0));
    view_free_raw_access_info_vec(&vec);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st)) << "the store reports its failure";
    EXPECT_EQ("precious\n", vlmtest::read_file(victim));
    EXPECT_NE(0, access((shared + "/.access_info").c_str(), F_OK));
}

// A promotion also records a read, a build also a write; the store on the
// way out writes only when something changed since the last store.
TEST(LensdAiRecords, SideRecordsAndTheStoreOnTheWayOut)
{
    vlmtest::TempDir dir;
    char *saved_path = lensd.view_host_path;
    // The server borrows the pointer into this test's directory name, so the old path must be back
    // before the directory object goes.
    lensd.view_host_path = const_cast<char *>(dir.path().c_str());
    // The records are shared server state; starting from none makes the count of four below exact.
    view_free_raw_access_info_vec(&ai_state.view_raw_ai_vec);

    ai_upd_rec(AI_PROMOTED, &U7, &G8, 500, "10.0.0.9");
    ai_upd_rec(AI_DO_CREATED, &U7, &G8, 600, nullptr);
    ASSERT_EQ(4, ai_state.view_raw_ai_vec.count);
    const struct {
        int key, mode;
        time_t time;
        const char *host;
    } want[] = {{AI_READ, 0, 500, "10.0.0.9"}, {AI_PROMOTED, 0, 500, "10.0.0.9"}, {AI_WRITE, 1, 600, "<>"},
                {AI_DO_CREATED, 1, 600, "<>"}};
    // Each side record comes before the record it belongs to, with the same mode, time and host; a
    // null host is held as <>.
    for (int i = 0; i < 4; i++) {
        const view_raw_ai_t &r = ai_state.view_raw_ai_vec.recs[i];
        EXPECT_EQ(want[i].key, r.key) << i;
        EXPECT_EQ(want[i].mode, r.mode) << i;
        EXPECT_EQ(want[i].time, r.time) << i;
        EXPECT_STREQ(want[i].host, r.host) << i;
        EXPECT_EQ(0u, r.flag) << i;
    }
    EXPECT_NE(nullptr, ai_state.ai_upd_pstore_eventh) << "a store is pending";

    // Stores at once instead of waiting for the pending event, and clears the event's handle.
    ai_upd_pstore_shutdown();
    EXPECT_EQ(nullptr, ai_state.ai_upd_pstore_eventh);
    const std::string path = dir.path() + "/.access_info";
    const std::string text = vlmtest::read_file(path);
    EXPECT_NE(std::string::npos, text.find("-ai 0 3 0x0 UNIX:UID-7 UNIX:GID-8 0x1f4 10.0.0.9\n")) << text;
    struct stat sb;
    ASSERT_EQ(0, stat(path.c_str(), &sb));
    EXPECT_EQ(0u, sb.st_mode & 0222);
    // Removing a read-only file needs write permission on the directory only. With the file gone,
    // a needless second store would show by creating it again.
    ASSERT_EQ(0, unlink(path.c_str()));
    ai_upd_pstore_shutdown();
    EXPECT_NE(0, access(path.c_str(), F_OK)) << "nothing changed since the store";

    view_free_raw_access_info_vec(&ai_state.view_raw_ai_vec);
    lensd.view_host_path = saved_path;
}
