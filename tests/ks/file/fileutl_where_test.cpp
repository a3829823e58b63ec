// Host-qualified path names: where, unwhere and locate over a real bind
// mount and over an injected mount table with NFS entries.
//
// Tests named ChildOnly* run only inside a private mount namespace that
// their parent test starts with unshare(1). The injected table is put in
// place by mounting a tmpfs over /proc there and writing
// /proc/self/mounts and /proc/self/mountinfo into it. Host names there are
// looked up in files only, so unknown names never wait on a name server.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/file/fileutl_paths.h"
#include "tests/ks/file/fileutl_fixture.h"
#include "tests/support/testutil.h"

namespace {

using filetest::in_child;
using filetest::real;
using filetest::run_in_namespace;

std::string hostname()
{
    char buf[1024] = "";
    gethostname(buf, sizeof buf);
    return buf;
}

using Fn = int (*)(const char *, char *, size_t);

std::string call(Fn fn, const std::string &arg, int *err = nullptr, size_t size = 1024)
{
    std::vector<char> buf(size + 1, '#');
    errno = 0;
    int r = fn(arg.c_str(), buf.data(), size);
    if (err != nullptr) *err = r == 0 ? 0 : errno;
    return r == 0 ? std::string(buf.data()) : "<fail>";
}

struct Located {
    int rc;
    std::string host, path, local;
};

Located locate(const std::string &p, size_t hs = 1024, size_t ps = 1024, size_t ls = 1024)
{
    std::vector<char> h(hs + 8, '#'), hp(ps + 8, '#'), l(ls + 8, '#');
    Located r;
    r.rc = fileutl_path_locate(p.c_str(), h.data(), hs, hp.data(), ps, l.data(), ls);
    r.host = h.data();
    r.path = hp.data();
    r.local = l.data();
    return r;
}

bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

TEST(FileutlWhere, LocalFilesBelongToThisHost)
{
    vlmtest::TempDir t;
    const std::string root = real(t.path());
    vlmtest::write_file(root + "/f", "x");
    const std::string me = hostname();
    EXPECT_EQ(call(fileutl_where, root + "/f"), me + ":" + root + "/f");
    EXPECT_EQ(call(fileutl_path_host, root + "/f"), me);
    int same = -1;
    EXPECT_EQ(fileutl_path_host_cmp((root + "/f").c_str(), nullptr, &same), 0);
    EXPECT_EQ(same, 1);

    // The first step of unwhere: this host, an empty host.
    EXPECT_EQ(call(fileutl_unwhere, me + ":/tmp/x"), "/tmp/x");
    EXPECT_EQ(call(mtab_unwhere, ":/tmp/x"), "/tmp/x");

    int err = 0;
    EXPECT_EQ(call(fileutl_where, root + "/f", &err, 0), "<fail>");
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(call(fileutl_where, root + "/f", &err, 4), "<fail>");
    EXPECT_EQ(err, ENAMETOOLONG);
    EXPECT_EQ(call(heuristic_unwhere, "no-colon", &err), "<fail>");
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(call(heuristic_unwhere, me + ":" + root + "/f"), root + "/f"); // the path itself

    // Locate: this host's file is its own local name; outputs are cut and terminated.
    Located l = locate(root + "/f");
    EXPECT_EQ(l.rc, 0);
    EXPECT_EQ(l.host, me);
    EXPECT_EQ(l.path, root + "/f");
    EXPECT_EQ(l.local, root + "/f");
    l = locate(root + "/f", 2, 4, 3);
    EXPECT_EQ(l.host, me.substr(0, 1));
    EXPECT_EQ(l.path, root.substr(0, 3));
    EXPECT_EQ(l.local, root.substr(0, 2));
    setenv("VLM_GPATH_HINTS", "", 1);
    EXPECT_EQ(locate("relative/name").local, "relative/name");
    unsetenv("VLM_GPATH_HINTS");

    char host[64] = "x", mount[1024] = "x";
    EXPECT_EQ(fileutl_get_location((root + "/f").c_str(), host, sizeof host, mount, sizeof mount), 0);
    EXPECT_STREQ(host, "");
    auto r = vlmtest::run_program({"/usr/bin/findmnt", "-n", "-o", "TARGET", "-T", root + "/f"});
    EXPECT_EQ(std::string(mount) + "\n", r.out);
    int zero = 5;
    EXPECT_EQ(fileutl_get_local_path(nullptr, &zero), 0);
    EXPECT_EQ(zero, 0);
}

// Host names resolve from files only from here on.
void files_only_lookups(const std::string &root)
{
    vlmtest::write_file(root + "/nsswitch.conf", "hosts: files\n");
    ASSERT_EQ(mount((root + "/nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
}

TEST(FileutlWhereNs, RoundTripsOverABindMount)
{
    vlmtest::TempDir t;
    bool refused = false;
    std::string out = run_in_namespace("FileutlWhereNs.ChildOnlyBind", real(t.path()), &refused);
    if (refused) GTEST_SKIP() << "private mount namespace refused, bind mounts not tested: " << out;
    EXPECT_EQ(out, "");
}

TEST(FileutlWhereNs, ChildOnlyBind)
{
    if (!in_child()) GTEST_SKIP() << "runs inside RoundTripsOverABindMount";
    const std::string root = getenv("VLM_NS_DIR");
    const std::string me = hostname();
    files_only_lookups(root);
    for (const char *d : {"/export", "/export/data", "/export/data/sub", "/data", "/whole"})
        ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
    vlmtest::write_file(root + "/export/data/sub/f", "x");
    ASSERT_EQ(mount((root + "/export/data").c_str(), (root + "/data").c_str(), nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    // The whole root file system bound again: its source is "/".
    ASSERT_EQ(mount("/", (root + "/whole").c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);

    const std::string g = me + ":" + root + "/export/data/sub/f";
    EXPECT_EQ(call(fileutl_where, root + "/data/sub/f"), g);
    EXPECT_EQ(call(fileutl_where, root + "/data"), me + ":" + root + "/export/data");
    EXPECT_EQ(call(fileutl_where, root + "/whole" + root + "/export/data/sub/f"), g);
    EXPECT_EQ(call(fileutl_where, root + "/whole"), me + ":/");
    EXPECT_EQ(call(fileutl_where, root + "/export/data/sub/f"), g); // the source itself is no bind mount
    EXPECT_EQ(call(fileutl_where, "/"), me + ":/");

    const std::string local = call(fileutl_unwhere, g);
    EXPECT_EQ(local, root + "/export/data/sub/f");
    EXPECT_TRUE(same_file(local, root + "/data/sub/f"));
    EXPECT_EQ(call(fileutl_where, local), g);
    EXPECT_EQ(call(fileutl_unwhere, call(fileutl_where, root + "/data/sub")), root + "/export/data/sub");
}

// The injected table: NFS mounts (soft, softreval, a remote root, a home
// directory) and a bind mount recognised only through mountinfo.
void inject_table(const std::string &root)
{
    ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    ASSERT_EQ(mkdir("/proc/self", 0755), 0);
    vlmtest::write_file("/proc/self/mounts",
                        "/dev/vda / ext4 rw,relatime 0 0\n"
                        "srv:/export/home " + root + "/home nfs rw,soft,vers=3 0 0\n"
                        "srv2:/ " + root + "/mnt/srv nfs4 rw,softreval,vers=4.2 0 0\n"
                        "/dev/vda " + root + "/data ext4 rw,relatime 0 0\n"
                        "srv3:/p " + root + "/ws/srv3/p nfs rw,hard 0 0\n"
                        "srv3:/p " + root + "/proj/srv3/p nfs rw,hard 0 0\n"
                        "srvh:/export/r /root nfs rw 0 0\n"
                        "auto:/x " + root + "/amnt/x nfs rw 0 0\n"
                        "srv4:/s " + root + "/stack nfs rw,soft 0 0\n"
                        "tmpfs " + root + "/stack tmpfs rw 0 0\n");
    vlmtest::write_file("/proc/self/mountinfo",
                        "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
                        "2 1 0:50 / " + root + "/home rw - nfs srv:/export/home rw,soft\n"
                        "3 1 0:51 / " + root + "/mnt/srv rw - nfs4 srv2:/ rw,softreval\n"
                        "4 1 254:0 " + root + "/export/data " + root + "/data rw - ext4 /dev/vda rw\n"
                        "5 1 0:52 / " + root + "/ws/srv3/p rw - nfs srv3:/p rw\n"
                        "6 1 0:52 / " + root + "/proj/srv3/p rw - nfs srv3:/p rw\n"
                        "7 1 0:53 / /root rw - nfs srvh:/export/r rw\n"
                        "8 1 0:54 / " + root + "/amnt/x rw - nfs auto:/x rw\n"
                        "9 1 0:55 / " + root + "/stack rw - nfs srv4:/s rw,soft\n"
                        "10 9 0:56 / " + root + "/stack rw - tmpfs tmpfs rw\n");
}

TEST(FileutlWhereNs, InjectedNfsTable)
{
    vlmtest::TempDir t;
    bool refused = false;
    std::string out = run_in_namespace("FileutlWhereNs.ChildOnlyNfs", real(t.path()), &refused);
    if (refused) GTEST_SKIP() << "private mount namespace refused, injected mount table not tested: " << out;
    EXPECT_EQ(out, "");
}

TEST(FileutlWhereNs, ChildOnlyNfs)
{
    if (!in_child()) GTEST_SKIP() << "runs inside InjectedNfsTable";
    const std::string root = getenv("VLM_NS_DIR");
    const std::string me = hostname();
    for (const char *d : {"/home", "/home/u", "/mnt", "/mnt/srv", "/export", "/export/data", "/data", "/ws",
                          "/ws/srv3", "/ws/srv3/p", "/proj", "/proj/srv3", "/proj/srv3/p", "/amnt", "/amnt/x", "/stack"})
        ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0) << d;
    vlmtest::write_file(filetest::program_host_data.dir / "config/automount_prefix", root + "/amnt\n");
    files_only_lookups(root);
    inject_table(root);
    // LeakSanitizer reads /proc at exit.
    struct Restore {
        ~Restore() { umount2("/proc", MNT_DETACH); }
    } restore;

    // where, and unwhere through the mount table, both ways.
    struct {
        std::string local, global;
    } pairs[] = {
        {root + "/home/u/f", "srv:/export/home/u/f"},
        {root + "/home", "srv:/export/home"},
        {root + "/mnt/srv/a", "srv2:/a"}, // a remote root gives a single "/"
        {root + "/mnt/srv", "srv2:/"},
        {root + "/export/data/x", me + ":" + root + "/export/data/x"},
    };
    for (auto &p : pairs) {
        EXPECT_EQ(call(fileutl_where, p.local), p.global) << p.local;
        EXPECT_EQ(call(fileutl_unwhere, p.global), p.local) << p.global;
    }
    EXPECT_EQ(call(fileutl_where, root + "/data/x"), me + ":" + root + "/export/data/x");
    EXPECT_EQ(call(fileutl_path_host, root + "/home/u/f"), "srv");
    EXPECT_EQ(call(fileutl_unwhere, "SRV:/export/home/u/f"), root + "/home/u/f");
    // Whole components only; mounts under the automounter's prefix are skipped.
    EXPECT_EQ(call(mtab_unwhere, "srv:/export/homeX/y"), "<fail>");
    EXPECT_EQ(call(mtab_unwhere, "auto:/x/y"), "<fail>");

    // Soft mounts by the whole option.
    EXPECT_EQ(fileutl_is_softmnt((root + "/home/u").c_str()), 1);
    EXPECT_EQ(fileutl_is_softmnt((root + "/mnt/srv/a").c_str()), 0);
    EXPECT_EQ(fileutl_is_softmnt((root + "/data").c_str()), 0);
    // Of two mounts on one point the later is in use.
    EXPECT_EQ(fileutl_is_softmnt((root + "/stack/x").c_str()), 0);
    EXPECT_EQ(call(fileutl_where, root + "/stack/x"), me + ":" + root + "/stack/x");
    char out[1024];
    ASSERT_EQ(fileutl_mount_pname((root + "/home/u/f").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), root + "/home");

    // Locate: another host's file keeps the mount table's local name.
    Located l = locate(root + "/home/u/f");
    EXPECT_EQ(l.rc, 0);
    EXPECT_EQ(l.host, "srv");
    EXPECT_EQ(l.path, "/export/home/u/f");
    EXPECT_EQ(l.local, root + "/home/u/f");
    char host[64], mount_out[1024];
    ASSERT_EQ(fileutl_get_location((root + "/home/u/f").c_str(), host, sizeof host, mount_out, sizeof mount_out), 0);
    EXPECT_STREQ(host, "srv");
    EXPECT_STREQ(mount_out, "/export/home");

    // Hints come before the automounter's maps, in their order; a prefix
    // that cannot be searched is passed over.
    setenv("VLM_GPATH_HINTS", (root + "/nope:" + root + "/ws:" + root + "/proj").c_str(), 1);
    EXPECT_EQ(call(global_heuristic_unwhere, "srv3:/p/q"), root + "/ws/srv3/p/q");
    setenv("VLM_GPATH_HINTS", (root + "/proj").c_str(), 1);
    EXPECT_EQ(call(global_heuristic_unwhere, "srv3:/p"), root + "/proj/srv3/p");
    unsetenv("VLM_GPATH_HINTS");
    EXPECT_EQ(call(heuristic_unwhere, "srv3:/p"), "<fail>"); // no hints, no /net

    // The home directory (/root, on srvh:/export/r here) holds whole components only.
    EXPECT_EQ(call(heuristic_unwhere, "srvh:/export/r/sub/f"), "/root/sub/f");
    EXPECT_EQ(call(heuristic_unwhere, "srvh:/export/rx/f"), "<fail>");
    EXPECT_EQ(call(heuristic_unwhere, "other-i7:/export/r/sub/f"), "<fail>");

    // Another host's name, an alternate name of this host, an unknown host.
    int same = -1;
    EXPECT_EQ(fileutl_path_host_cmp((root + "/home/u").c_str(), "srv", &same), 0);
    EXPECT_EQ(same, 1);
    EXPECT_EQ(fileutl_path_host_cmp((root + "/home/u").c_str(), nullptr, &same), 0);
    EXPECT_EQ(same, 0);
    vlmtest::write_file(filetest::program_host_data.dir / "config/alternate_hostnames", "alias-one-i7\nAlias-Two-I7\n");
    EXPECT_EQ(call(mtab_unwhere, "alias-two-i7:/tmp/y"), "/tmp/y");
    EXPECT_EQ(call(fileutl_unwhere, "unknown-host-i7:/no/such/path"), "<fail>");
}

} // namespace
