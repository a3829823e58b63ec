// A view mounted with lensmount for the tests: the repository double and
// lensd of the lookup tests (a replica tagged /vobs/a whose root holds
// README and src/hello.c, each with data, and src/util.c; a second replica
// tagged /vobs/b), and lensmount -f on a directory of the site. Whatever
// happens, the mount is taken away and every process stopped when the
// fixture goes.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

namespace mounttest {

using lensdtest::LookupView;

constexpr const char *REPLICA_B = "22222222.33334444.5555.66:66:66:66:66:66";
// Two users other than the caller, for the tests of access rights.
constexpr uid_t ALICE = 5555, BOB = 6666;

// The errno of a call that returned rc (0 when it held).
inline int err_of(int rc) { return rc == 0 ? 0 : errno; }
constexpr const char *README_TEXT = "a view mounted as a directory\n";
constexpr const char *HELLO_TEXT = "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n";

// The repositories' records: /vobs/a's root (version 102) holds README (110)
// and src (120), src (version 122) holds hello.c (130) and util.c (140);
// with both, /vobs/b's root is directory element 200 (its storage stgb).
// more_a: further records of /vobs/a.
inline std::string records(bool both, const std::string &more_a = "")
{
    using lensdtest::oid_text;
    auto file = [](int e, const std::string &data, size_t size) {
        const std::string d = std::to_string(e), b = std::to_string(e + 1), v = std::to_string(e + 2);
        return "elem " + d + " mtype=5 oid=" + oid_text(e) + " main=" + b + " mode=444 eltype=4\n" + "branch " + b +
               " oid=" + oid_text(e + 1) + " elem=" + d + " type=3\n" + "ver " + v + " oid=" + oid_text(e + 2) +
               " branch=" + b + " num=0 mtype=8 mode=444 size=" + std::to_string(size) + " mtime=1765300000" +
               (data.empty() ? "" : " data=" + data) + "\n";
    };
    return "pool src kind=source\npool ct kind=cleartext\nobj 4 mtype=13 oid=" + oid_text(4) + " name=text_file mgr=cp_mgr text=1\n" +
           file(110, "src/README.0", strlen(README_TEXT)) + lensdtest::Repo().dir(120).text +
           file(130, "src/hello.c.0", strlen(HELLO_TEXT)) + file(140, "", 0) +
           "entry 102 README 110\nentry 102 src 120\nentry 122 hello.c 130\nentry 122 util.c 140\n" + more_a +
           (!both ? std::string() : std::string("replica b uuid=") + REPLICA_B + " family=bbbbbbbb.ccccdddd.eeee.ff:ff:ff:ff:ff:ff tag=/vobs/b stg=stgb root=200\n" +
                         "obj 3 mtype=14 oid=" + oid_text(3) + " name=main\nview 5 uuid=" + lensdtest::VIEW_UUID + "\n" +
                         lensdtest::Repo().dir(200).text);
}

// Whether path is a mount point that answers (its device is not its
// parent's, and statfs, which the kernel never answers from its cache,
// succeeds), and whether it is one at all (a stale one too).
inline bool live_mount(const std::string &path)
{
    struct stat a {}, b {};
    struct statvfs sv {};
    return stat(path.c_str(), &a) == 0 && stat((path + "/..").c_str(), &b) == 0 && a.st_dev != b.st_dev &&
           statvfs(path.c_str(), &sv) == 0;
}
inline bool mounted(const std::string &path)
{
    struct statvfs sv {};
    return live_mount(path) || (statvfs(path.c_str(), &sv) != 0 && errno == ENOTCONN);
}

class MountedView {
public:
    // The site, its servers, and the view mounted at mnt(). shared: the view
    // lets every user work in it (shared by lensmkview --shared while its
    // server runs, and the way to the mount point open to all), so that its
    // objects' own modes decide. more_a: further records of /vobs/a. owner:
    // a user other than root who owns the view (its storage handed over
    // before lensd starts, which then runs as that user). several_users:
    // the host-data directory made by lensmkhostdata first, as on a host
    // where several users keep views.
    explicit MountedView(bool shared = false, const std::string &more_a = "", uid_t owner = 0,
                         bool several_users = false)
        : v_(records(false), lensdtest::spec::standard()), root_(v_.site().root()), hostdata_(v_.site().hostdata())
    {
        if (several_users &&
            vlmtest::run_program({"/bin/sh", std::string(VLM_SOURCE_DIR) + "/scripts/mkhostdata.sh", hostdata_}).status != 0)
            throw std::runtime_error("lensmkhostdata failed");
        // The second replica's storage exists before the double reads its record.
        mkdir((root_ + "/repo/stgb").c_str(), 0755);
        v_.reload(records(true, more_a));
        if (shared && chmod(root_.c_str(), 0755) != 0)
            throw std::runtime_error("cannot open the way to the view to every user");
        mkdir((v_.stg() + "/src").c_str(), 0755);
        mkdir((v_.stg() + "/ct").c_str(), 0755);
        vlmtest::write_file(v_.stg() + "/src/README.0", README_TEXT);
        vlmtest::write_file(v_.stg() + "/src/hello.c.0", HELLO_TEXT);
        home_ = lensdtest::make_mgr_home(v_.site().root());
        if (home_.empty())
            throw std::runtime_error("no home for the type manager");
        const std::string ids = std::to_string(owner) + ":" + std::to_string(owner);
        // The owner's lensd builds the versions' cleartexts in the repository's pool.
        if (owner != 0 && (vlmtest::run_program({"/bin/chown", "-hR", ids, v_.site().view()}).status != 0 ||
                           chown((v_.stg() + "/ct").c_str(), owner, owner) != 0))
            throw std::runtime_error("cannot hand the view over");
        v_.start(env());
        if (shared)
            share(true);
        mnt_ = v_.site().root() + "/mnt";
        mkdir(mnt_.c_str(), 0755);
        mount();
    }
    ~MountedView() { unmount(); }
    MountedView(const MountedView &) = delete;
    MountedView &operator=(const MountedView &) = delete;

    std::vector<std::string> env() const
    {
        return {"VLM_HOSTDATA_DIR=" + hostdata_, "VELLUMHOME=" + home_};
    }

    // Starts lensmount -f (with args before the tag, and more_env beside the
    // site's) and waits for the mount.
    void mount(const std::vector<std::string> &args = {}, const std::vector<std::string> &more_env = {})
    {
        std::vector<std::string> argv{vlmtest::program_path("lensmount"), "-f"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("test_view");
        argv.push_back(mnt_);
        std::vector<std::string> e = env();
        e.insert(e.end(), more_env.begin(), more_env.end());
        int out = -1;
        // Unmounted (SIGTERM) should the test's process end first, killed or
        // crashed: no mount outlives its test.
        pid_ = vlmtest::start_program(argv, e, v_.site().root() + "/lensmount.err", &out, true);
        close(out);
        // Until the mount is there or the daemon has ended, however long a
        // loaded machine takes to start it (a hang is the test runner's to
        // catch): a bound in real time would fail on a busy machine.
        while (!live_mount(mnt_)) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("lensmount ended: " + err());
            }
            usleep(10000);
        }
    }

    // Stops lensmount (SIGTERM) and waits for it: its exit status (-1 when
    // none ran); a mount left behind is taken away.
    int unmount()
    {
        int status = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
        }
        if (mounted(mnt_))
            umount2(mnt_.c_str(), MNT_DETACH);
        return status;
    }

    // Shares the view with every user, or no longer (lensmkview run again
    // on the view's directory, with --shared or without).
    void share(bool on)
    {
        std::vector<std::string> argv{"/bin/sh", std::string(VLM_SOURCE_DIR) + "/scripts/mkview.sh"};
        if (on)
            argv.push_back("--shared");
        argv.insert(argv.end(), {v_.site().view(), "test_view", lensdtest::VIEW_UUID});
        const vlmtest::RunResult r = vlmtest::run_program(argv, v_.site().env());
        if (r.status != 0)
            throw std::runtime_error("lensmkview failed: " + r.err);
    }

    // Runs a shell script in the mount's /vobs/a (env: MNT the mount point,
    // SITE the site's directory).
    vlmtest::RunResult sh(const std::string &script) const
    {
        std::vector<std::string> e = env();
        e.push_back("MNT=" + mnt_);
        e.push_back("SITE=" + root_);
        e.push_back("HOME=" + root_);
        return vlmtest::run_program({"/bin/sh", "-c", "cd \"$MNT/vobs/a\" && " + script}, e);
    }

    const std::string &mnt() const { return mnt_; }
    std::string a() const { return mnt_ + "/vobs/a"; }
    std::string err() const { return vlmtest::read_file(root_ + "/lensmount.err"); }
    const std::string &root() const { return root_; }
    pid_t pid() const { return pid_; }
    void forget_pid() { pid_ = -1; }
    LookupView &view() { return v_; }
    // The log lensd writes (each start of it the same).
    std::string view_log() const { return hostdata_ + "/log/view_log"; }

private:
    LookupView v_;
    std::string root_, hostdata_, home_, mnt_;
    pid_t pid_ = -1;
};

// Runs fn in a child process as uid with group gid and the other groups
// given, with umask 027: fn's value, an errno, is the child's exit status.
inline int as_ids(uid_t uid, gid_t gid, const std::vector<gid_t> &groups, const std::function<int()> &fn)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(200);
        umask(027);
        _exit(fn());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 300;
}

// as_ids with gid uid and no other groups.
inline int as_user(uid_t uid, const std::function<int()> &fn) { return as_ids(uid, uid, {}, fn); }

using vlmtest::FileEvents;

// lensd stopped (SIGSTOP) for a scope: continued on every way out, so that
// the fixture can stop it.
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid) { stopped_ = kill(pid_, SIGSTOP) == 0; }
    ~Stopped() { resume(); }
    Stopped(const Stopped &) = delete;
    Stopped &operator=(const Stopped &) = delete;
    bool ok() const { return stopped_; }
    void resume()
    {
        if (stopped_)
            kill(pid_, SIGCONT);
        stopped_ = false;
    }

private:
    pid_t pid_;
    bool stopped_ = false;
};

using vlmtest::ClockReads;

// Whether process pid waits in the FUSE request code of the kernel.
inline bool waits_on_fuse(pid_t pid)
{
    const std::string wchan = vlmtest::read_file("/proc/" + std::to_string(pid) + "/wchan");
    return wchan.find("fuse") != std::string::npos || wchan.find("request_wait_answer") != std::string::npos;
}

// Skips the test where no FUSE device is to be had.
#define SKIP_WITHOUT_FUSE()                                                                                            \
    do {                                                                                                               \
        if (access("/dev/fuse", R_OK | W_OK) != 0)                                                                     \
            GTEST_SKIP() << "no /dev/fuse here: a view cannot be mounted";                                             \
    } while (0)

// Skips the test where it cannot act as other users.
#define SKIP_WITHOUT_ROOT()                                                                                            \
    do {                                                                                                               \
        if (geteuid() != 0)                                                                                            \
            GTEST_SKIP() << "acting as other users takes root";                                                        \
    } while (0)

} // namespace mounttest
