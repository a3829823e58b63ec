// Host-name comparison, the local host and its alternate names, and the
// mount-table cache.
//
// Tests named ChildOnly* run only inside a child process started by a parent test.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "tests/ks/cred/cred_child.h"
#include "tests/support/testutil.h"

namespace {

using credtest::is_child;

// A path that cannot be examined counts as no directory, and a symbolic link is followed to its
// target.
bool is_dir(const char *p)
{
    struct stat st;
    return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

// The second name starts with a blank and the last has no newline, so the reader is tried on both;
// AlternateHostNames expects exactly these three lines.
const char *const ALT_NAMES = "alias-one.invalid\n Alias-Two.invalid\nlast-line.invalid";

// The process's host-data directory: a temporary one whose "config"
// subdirectory holds the alternate host names, set before anything asks for
// it (the directory is found once, and a missing file is looked for once).
const std::string &hostdata()
{
    static vlmtest::TempDir dir;
    // The initialiser runs on the first call only, after dir exists; later calls return the same
    // string and write nothing, so a test may remove or replace the file without it coming back.
    static const std::string path = [] {
        mkdir((dir / "config").c_str(), 0755);
        vlmtest::write_file(dir / "config/alternate_hostnames", ALT_NAMES);
        setenv("VLM_HOSTDATA_DIR", dir.path().c_str(), 1);
        return dir.path();
    }();
    return path;
}

// Collects pointers, not copies: the entries belong to the cache behind h, so keep h open while
// using them. The handle is left at its end.
std::vector<fileutl_mntent_t *> all_entries(fileutl_mnt_handle_t *h)
{
    std::vector<fileutl_mntent_t *> v;
    while (fileutl_mntent_t *e = fileutl_getmntent(h)) v.push_back(e);
    return v;
}

// Needs an exact match of the mount point and returns the first one, or null if there is none.
fileutl_mntent_t *find_dir(const std::vector<fileutl_mntent_t *> &v, const std::string &dir)
{
    for (auto *e : v)
        if (dir == e->mnt_dir) return e;
    return nullptr;
}

} // namespace

TEST(FileutlHost, NamesEqual)
{
    struct {
        const char *a, *b;
        int equal;
    } cases[] = {
        {"MyHost", "myhost", 1}, {"myhost", "myhost", 1}, {"myhost", "myhost2", 0}, {"", "", 1}, {"A.B", "a.b", 1},
        {"ab", "a", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(fileutl_hostnames_equal(c.a, c.b), c.equal) << c.a << " " << c.b;

    EXPECT_EQ(fileutl_hosts_equal("MyHost", "myhost"), 1) << "equal as text: no look-up needed";
    // The .invalid domain is reserved and never resolves, so two failed look-ups must not pass for
    // the same host.
    EXPECT_EQ(fileutl_hosts_equal("no-such-a.invalid", "no-such-b.invalid"), 0);
    EXPECT_EQ(fileutl_hosts_equal("127.0.0.1", "127.0.0.1"), 1);
    // Names are cut to 63 bytes before they are compared.
    std::string l1(70, 'h'), l2 = std::string(63, 'h') + "xyz";
    // The strings first differ at byte 64, where l1 has h and l2 has x; cut to 63 bytes, both are
    // 63 times h.
    EXPECT_EQ(fileutl_hosts_equal(l1.c_str(), l2.c_str()), 1);
}

TEST(FileutlHost, SameMachineByAddress)
{
    hostdata();
    // Two spellings of one address resolve to the same host.
    EXPECT_EQ(fileutl_hosts_equal("127.0.0.1", "127.000.000.001") ||
                  fileutl_hosts_equal("127.0.0.1", "localhost"),
              1);
    // Both are loopback addresses, yet the addresses themselves differ, so the hosts do too.
    EXPECT_EQ(fileutl_hosts_equal("127.0.0.1", "127.0.0.2"), 0);
    EXPECT_EQ(fileutl_is_localhost(sysutl_myhostname()), 1);
    std::string upper = sysutl_myhostname();
    for (char &ch : upper) ch = (char)toupper((unsigned char)ch);
    EXPECT_EQ(fileutl_is_localhost(upper.c_str()), 1);

    char out[16] = "unchanged";
    EXPECT_EQ(fileutl_pick_path(sysutl_myhostname(), "/a/b", out, sizeof out), 0);
    EXPECT_STREQ(out, "/a/b");
    // The path has 17 characters and needs 18 bytes with its terminator, but out holds 16; "/a/b"
    // above needed 5.
    EXPECT_EQ(fileutl_pick_path(sysutl_myhostname(), "/a/very/long/path", out, sizeof out), -1);
    strcpy(out, "unchanged");
    // For another host, or a null one, the result is also 0 but out is untouched. A caller learns
    // whether the path was picked only by presetting out.
    EXPECT_EQ(fileutl_pick_path("no-such-host.invalid", "/a/b", out, sizeof out), 0);
    EXPECT_STREQ(out, "unchanged");
    EXPECT_EQ(fileutl_pick_path(nullptr, "/a/b", out, sizeof out), 0);
    EXPECT_STREQ(out, "unchanged");
}

TEST(FileutlHost, AlternateHostNames)
{
    if (is_dir("/var/adm/kestrel/vellum") || is_dir("/var/adm/norvik"))
        GTEST_SKIP() << "a product host-data directory exists on this machine";
    const std::string alt = hostdata() + "/config/alternate_hostnames";

    FILE *f = fileutl_set_alt_hostname();
    ASSERT_NE(f, nullptr);
    char line[64];
    std::vector<std::string> lines;
    while (fileutl_get_alt_hostname(f, line, sizeof line) != nullptr) lines.emplace_back(line);
    EXPECT_EQ(fileutl_end_alt_hostname(f), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"alias-one.invalid", " Alias-Two.invalid", "last-line.invalid"}))
        << "lines are taken whole, nothing trimmed";

    EXPECT_EQ(fileutl_is_localhost("ALIAS-ONE.invalid"), 1);
    EXPECT_EQ(fileutl_is_localhost("last-line.invalid"), 1);
    EXPECT_EQ(fileutl_is_localhost("alias-two.invalid"), 0) << "the leading blank is part of the line";
    EXPECT_EQ(fileutl_is_localhost("other.invalid"), 0);

    // Once the file is missing it is not looked for again.
    unlink(alt.c_str());
    // This call has to come before the file is written again: it is the one that finds the file
    // missing and makes that stick for the rest of the process.
    EXPECT_EQ(fileutl_is_localhost("alias-one.invalid"), 0);
    vlmtest::write_file(alt, "alias-one.invalid\n");
    EXPECT_EQ(fileutl_is_localhost("alias-one.invalid"), 0);
    // The machine's own name is matched without the alternate names, so losing the file does not
    // affect it.
    EXPECT_EQ(fileutl_is_localhost(sysutl_myhostname()), 1);
    unlink(alt.c_str());
}

TEST(FileutlMnt, CacheIsSharedUntilTheTableChanges)
{
    fileutl_mnt_handle_t *h1 = fileutl_setmntent();
    ASSERT_NE(h1, nullptr);
    auto v1 = all_entries(h1);
    ASSERT_FALSE(v1.empty());
    fileutl_mntent_t *root = find_dir(v1, "/");
    ASSERT_NE(root, nullptr);
    struct stat st;
    ASSERT_EQ(stat("/", &st), 0);
    EXPECT_EQ(root->mnt_dev, (long)st.st_dev) << "the device comes from the mount point";

    fileutl_mnt_handle_t *h2 = fileutl_setmntent();
    ASSERT_NE(h2, nullptr);
    auto v2 = all_entries(h2);
    // The vectors hold pointers, so equality means the very same entry objects, not merely equal
    // text.
    EXPECT_EQ(v1, v2) << "no change in between: the same cache";
    EXPECT_EQ(fileutl_getmntent(h2), nullptr);
    // The flush is refused until both h1 and h2 are ended.
    EXPECT_EQ(fileutl_flushmntent(), -1) << "handles are open";
    fileutl_endmntent(h1);
    fileutl_endmntent(h2);
    EXPECT_EQ(fileutl_flushmntent(), 0);
    EXPECT_EQ(fileutl_flushmntent(), 0) << "nothing left to drop";

    fileutl_mntent_t e = {nullptr, nullptr, nullptr, const_cast<char *>("rw,nosoftlock,noatime"), -1};
    // The match begins inside "nosoftlock", at offset 5, and the result points into the option
    // string itself. A hit therefore does not prove that an option of that name is set.
    EXPECT_STREQ(fileutl_hasmntopt(&e, "soft"), "softlock,noatime") << "a plain substring search";
    EXPECT_EQ(fileutl_hasmntopt(&e, "ro"), nullptr);
}

TEST(ChildOnlyFileutlMnt, RefreshAfterMount)
{
    if (!is_child()) GTEST_SKIP() << "runs inside FileutlMnt.RefreshInPrivateNamespace";
    // The parent passes this variable; it must be set, as a std::string cannot be built from null.
    const std::string dir = getenv("VLM_I5_DIR");
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    // A new namespace can still share mount events with the one it was copied from. Making the
    // whole tree private keeps the mounts below from reaching the machine.
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);

    // Opened before the mount, so that this handle holds the table without it.
    fileutl_mnt_handle_t *old = fileutl_setmntent();
    ASSERT_NE(old, nullptr);
    // A tmpfs ignores its source name, so any text can be put there to test the prefix.
    ASSERT_EQ(mount("verfs=myview", dir.c_str(), "tmpfs", 0, "size=64k"), 0);

    fileutl_mnt_handle_t *fresh = fileutl_setmntent();
    ASSERT_NE(fresh, nullptr);
    auto now = all_entries(fresh);
    fileutl_mntent_t *e = find_dir(now, dir);
    ASSERT_NE(e, nullptr) << "the changed table is read again";
    EXPECT_STREQ(e->mnt_special, "myview") << "the verfs= prefix is removed";
    EXPECT_STREQ(e->mnt_type, "tmpfs");
    EXPECT_NE(fileutl_hasmntopt(e, "size="), nullptr);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(e->mnt_dev, (long)st.st_dev);

    // The handle opened before the refresh still reads the old table.
    auto before = all_entries(old);
    // The old handle is first read here, after the refresh, which shows that its cache outlived
    // the replacement.
    EXPECT_EQ(find_dir(before, dir), nullptr);
    fileutl_endmntent(old); // the replaced cache goes with its last handle

    ASSERT_EQ(umount(dir.c_str()), 0);
    fileutl_mnt_handle_t *after = fileutl_setmntent();
    EXPECT_EQ(find_dir(all_entries(after), dir), nullptr);
    // These pointers hold only while fresh is open, so the check comes before it is ended.
    EXPECT_NE(find_dir(now, dir), nullptr) << "entries of an open handle stay valid";
    fileutl_endmntent(fresh);
    fileutl_endmntent(after);
}

TEST(FileutlMnt, RefreshInPrivateNamespace)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    vlmtest::TempDir dir;
    mkdir((dir / "m").c_str(), 0755);
    // The same program is run again with only the child test selected; its namespace, and any
    // mount left in it, ends with that process.
    auto r = vlmtest::run_program({vlmtest::self_exe(), "--gtest_filter=ChildOnlyFileutlMnt.RefreshAfterMount"},
                                  {"VLM_I5_CHILD=1", "VLM_I5_DIR=" + (dir / "m")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A skipped test also exits with 0, so the status alone would not show that the child test
    // really ran.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}
