// lensmount as a host mounts a view at boot and an operator runs it: the
// /etc/fstab line of docs/operating.md mounted by mount(8) through FUSE's
// helper, the lensmount@ unit's commands run as systemd runs them, a mount
// point given relative to the directory lensmount was started in, and the
// program's messages. Each mount's daemon goes to the background as it
// does outside the tests, and is stopped as the operator stops it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cmd/lensmount/lensmount_fixture.h"
#include "tests/support/broker_records.h"
#include "tests/support/testutil.h"

namespace {

using mounttest::MountedView;
using vlmtest::has;

// Whether a mount's daemon may run here: root (for allow_other and for
// the namespaces) and /dev/fuse.
bool boot_mounts_can_run()
{
    return geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0;
}

// The pid of the running lensmount whose arguments hold the view tag and
// the mount point given (as given), or -1.
pid_t boot_daemon_of(const std::string &mountpoint)
{
    pid_t found = -1;
    DIR *proc = opendir("/proc");
    while (proc != nullptr && found < 0) {
        const dirent *e = readdir(proc);
        if (e == nullptr)
            break;
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        const std::string stat = vlmtest::read_file(dir + "/stat");
        if (stat.empty() || stat.find(") Z ") != std::string::npos)
            continue; // gone, or a zombie no one has reaped yet
        std::vector<std::string> args;
        std::istringstream in(vlmtest::read_file(dir + "/cmdline"));
        for (std::string a; std::getline(in, a, '\0');)
            args.push_back(a);
        if (args.size() >= 3 && args[0].size() >= 9 && args[0].compare(args[0].size() - 9, 9, "lensmount") == 0 &&
            std::find(args.begin(), args.end(), "test_view") != args.end() &&
            std::find(args.begin(), args.end(), mountpoint) != args.end())
            found = atoi(e->d_name);
    }
    if (proc != nullptr)
        closedir(proc);
    return found;
}

// Waits until the daemon of the mount point has ended: whether it has.
bool boot_daemon_ended(const std::string &mountpoint)
{
    for (int i = 0; i < 1000 && boot_daemon_of(mountpoint) > 0; i++)
        usleep(10000);
    return boot_daemon_of(mountpoint) < 0;
}

// Takes away a mount a failed test left, and its daemon.
void boot_clean_up(const std::string &mountpoint)
{
    if (const pid_t pid = boot_daemon_of(mountpoint); pid > 0)
        kill(pid, SIGKILL);
    if (mounttest::mounted(mountpoint))
        umount2(mountpoint.c_str(), MNT_DETACH);
}

// The mount on mnt serves /vobs/a, and SIGTERM to its daemon (found by the
// mount point as its arguments give it) unmounts it and ends the daemon,
// leaving no stale mount.
void boot_serves_then_stops(const std::string &mnt, const std::string &as_given)
{
    EXPECT_TRUE(mounttest::live_mount(mnt));
    EXPECT_TRUE(has(vlmtest::run_program({"/bin/ls", mnt + "/vobs/a"}).out, "README\n"));
    const pid_t daemon = boot_daemon_of(as_given);
    ASSERT_GT(daemon, 0);
    kill(daemon, SIGTERM);
    EXPECT_TRUE(boot_daemon_ended(as_given));
    EXPECT_FALSE(mounttest::mounted(mnt)) << "a stale mount left behind";
}

// A mount point given relative to the directory lensmount was started in
// names the same directory once the daemon has left it: SIGTERM unmounts
// it (before, the unmount failed from "/" and left a stale mount).
TEST(LensMountBoot, ARelativeMountPointIsUnmountedAtSigterm)
{
    if (!boot_mounts_can_run()) GTEST_SKIP() << "needs root and /dev/fuse";
    MountedView v;
    v.unmount();
    const std::string name = "rel" + std::to_string(getpid()), mnt = v.root() + "/" + name;
    ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
    const vlmtest::RunResult r = vlmtest::run_program(
        {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" test_view \"$2\"", v.root(), vlmtest::program_path("lensmount"), name},
        v.env());
    ASSERT_EQ(0, r.status) << r.err;
    boot_serves_then_stops(mnt, name);
    boot_clean_up(name);
    boot_clean_up(mnt);
}

// The fstab line docs/operating.md writes, its view and directory this
// test's, mounted by mount(8) as at boot: mount.fuse3 finds lensmount where
// the chapter links it (/usr/local/sbin, here in a mount namespace of the
// test's own), runs it with the line's options and mount's own (rw, and
// suid,dev, which a view never gets), and umount ends its daemon.
TEST(LensMountBoot, TheFstabLineIsMountedByMount)
{
    if (!boot_mounts_can_run()) GTEST_SKIP() << "needs root and /dev/fuse";
    for (const char *tool : {"/usr/bin/unshare", "/sbin/mount.fuse3", "/usr/bin/systemd-escape"})
        if (access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;
    const std::string doc = vlmtest::read_file(VLM_SOURCE_DIR "/docs/operating.md");
    const size_t at = doc.find("\n    echo \"my_view /view/my_view fuse.lensmount ");
    ASSERT_NE(std::string::npos, at) << "no fstab line in docs/operating.md";
    const std::string command = doc.substr(at + 5, doc.find('\n', at + 1) - at - 5);

    MountedView v;
    v.unmount();
    const std::string mnt = v.root() + "/view/test_view", sbin = v.root() + "/sbin", fstab = v.root() + "/fstab";
    for (const std::string &d : {v.root() + "/view", mnt, sbin})
        ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    ASSERT_EQ(0, symlink(vlmtest::program_path("lensmount").c_str(), (sbin + "/lensmount").c_str()));
    std::string written = vlmtest::replace_all(command, "/etc/fstab", fstab);
    written = vlmtest::replace_all(written, "my_view /view/my_view ", "test_view " + mnt + " ");
    ASSERT_EQ(0, vlmtest::run_program({"/bin/sh", "-c", written}).status) << written;
    const std::string line = vlmtest::read_file(fstab);
    EXPECT_TRUE(has(line, "test_view " + mnt + " fuse.lensmount noauto,x-systemd.automount,")) << line;

    const std::string script = "mount --bind \"$1\" /usr/local/sbin && mount -T \"$2\" \"$3\" && findmnt -n -o FSTYPE,OPTIONS \"$3\" &&"
                               " ls \"$3\"/vobs/a && umount \"$3\"";
    const vlmtest::RunResult r = vlmtest::run_program(
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", sbin, fstab, mnt}, v.env());
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "fuse.lensmount rw,nosuid,nodev,")) << r.out;
    EXPECT_TRUE(has(r.out, "\nREADME\nsrc\n")) << r.out;
    EXPECT_TRUE(boot_daemon_ended(mnt)) << "umount ends the daemon";
    boot_clean_up(mnt);
}

// The value of a unit's first "KEY=" line, %I its instance, /view/ put in dir.
std::string boot_unit_line(const std::string &unit, const std::string &key, const std::string &dir)
{
    const size_t at = unit.find("\n" + key + "=");
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size() + 2;
    const std::string value = unit.substr(from, unit.find('\n', from) - from);
    return vlmtest::replace_all(vlmtest::replace_all(value, "%I", "test_view"), "/view/", dir + "/");
}

// The lensmount@ unit's commands, run as systemd runs them for the
// instance test_view (as root, with the unit's environment and the host's
// settings): the mount point made, the view mounted once the start
// returns (the daemon in the background, as Type=forking expects), and
// systemd's stop (SIGTERM to the daemon) unmounting it.
TEST(LensMountBoot, TheUnitsCommandsMountAndItsStopUnmounts)
{
    if (!boot_mounts_can_run()) GTEST_SKIP() << "needs root and /dev/fuse";
    MountedView v;
    v.unmount();
    const std::string unit = vlmtest::read_file(VLM_BIN_DIR "/../lib/systemd/system/lensmount@.service");
    ASSERT_TRUE(has(unit, "\nType=forking\n")) << unit;
    const std::string dir = v.root() + "/view", mnt = dir + "/test_view";
    const std::string pre = boot_unit_line(unit, "ExecStartPre", dir), start = boot_unit_line(unit, "ExecStart", dir);
    const std::string home = boot_unit_line(unit, "Environment", dir);
    ASSERT_EQ(0u, home.find("VELLUMHOME=")) << unit;
    std::vector<std::string> env = v.env();
    env.push_back(home);
    for (const std::string &command : {pre, start}) {
        // Words as systemd splits them: blanks outside single quotes part
        // them, the quotes go, "$$" is a "$".
        std::vector<std::string> argv;
        std::string word;
        bool quoted = false, in_word = false;
        for (const char c : vlmtest::replace_all(command, "$$", "$")) {
            if (c == '\'') {
                quoted = !quoted;
                in_word = true;
            } else if (c == ' ' && !quoted) {
                if (in_word)
                    argv.push_back(word);
                word.clear();
                in_word = false;
            } else {
                word += c;
                in_word = true;
            }
        }
        if (in_word)
            argv.push_back(word);
        ASSERT_FALSE(argv.empty()) << unit;
        const vlmtest::RunResult r = vlmtest::run_program(argv, env);
        ASSERT_EQ(0, r.status) << command << ": " << r.err;
    }
    boot_serves_then_stops(mnt, mnt);
    boot_clean_up(mnt);
}

// lensmount's messages, its libraries' among them, name the program: here
// the registry's warning of another user's record naming the view's tag,
// made after the view's own, which takes nothing from the view: it mounts.
// A library's message starts the process framework, which takes the
// asynchronous signals: SIGTERM still unmounts the view (before, the
// daemon never saw it).
TEST(LensMountBoot, MessagesNameTheProgram)
{
    if (!boot_mounts_can_run()) GTEST_SKIP() << "needs root and /dev/fuse";
    MountedView v;
    v.unmount();
    const std::string hostdata = v.env()[0].substr(v.env()[0].find('=') + 1);
    const std::string planted = "0badc0de.00000000.0000.00:00:00:00:00:03", fake = v.root() + "/fake";
    ASSERT_EQ(0, mkdir(fake.c_str(), 0755));
    ASSERT_EQ(0, chown(fake.c_str(), mounttest::BOB, mounttest::BOB));
    for (const auto &[record, body] : {std::pair{"/rgy/view_object/", fake + "\n" + vlmtest::host_name() + "\n"},
                                       std::pair{"/rgy/view_tag/", std::string("test_view\n")}}) {
        const std::string path = hostdata + record + planted;
        vlmtest::write_file(path, body);
        ASSERT_EQ(0, chown(path.c_str(), mounttest::BOB, mounttest::BOB));
    }
    v.mount();
    EXPECT_TRUE(has(vlmtest::run_program({"/bin/ls", v.a()}).out, "README\n"));
    const std::string err = v.err();
    EXPECT_TRUE(has(err, "lensmount: Warning: The registry record view_tag/" + planted + " (uid 6666) names the tag "
                         "\"test_view\", which view_tag/"))
        << err;
    EXPECT_FALSE(has(err, "noname")) << err;
    EXPECT_EQ(0, v.unmount()) << v.err();
    EXPECT_FALSE(mounttest::mounted(v.mnt()));
}

} // namespace
