// lensmount: mounts a view as a directory any program can use, a file
// system in user space over the view protocol.
//
//   lensmount [-f] [-o OPTIONS] VIEW-TAG MOUNTPOINT [-o OPTIONS]
//
// The options after the mount point are how mount(8) runs it, through
// mount.fuse3, for an /etc/fstab line of type fuse.lensmount. It finds the
// view's server by the tag, clears a stale mount of MOUNTPOINT (one whose
// daemon is gone), mounts, and (without -f) goes to the background once the
// mount is ready. SIGTERM, SIGINT, SIGHUP or `fusermount3 -u MOUNTPOINT`
// unmount it. Exit status: 0 after an unmount (with -f) or once mounted; 2
// on a usage error; what stands in the way has its own: 3 no view has the
// tag, 5 its server is not running, 6 its server cannot be reached, 7 its
// server does not answer in time, 8 the mount point is not a directory, 9
// the view is mounted there already (left as it is); 1 anything else.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/rt.h"
#include "lib/ks/proc/vlthread.h"
#include "lib/platform/locbroker.h"
#include "lib/platform/rgy.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/client/view_client.h"
#include "lib/view/mount/vmount.h"
#include "lib/view/view_procs.h"
#include "lib/view/view_xdr.h"

namespace {

// Exit statuses, by what stands in the way (those of the server as
// lensview's).
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_SUCH_TAG = 3;
constexpr int EXIT_NOT_RUNNING = 5;
constexpr int EXIT_UNREACHABLE = 6;
constexpr int EXIT_NOT_ANSWERING = 7;
constexpr int EXIT_NOT_A_DIRECTORY = 8;
constexpr int EXIT_MOUNTED = 9;

// The usage: on standard output and 0 when asked for (what empty), else
// what is wrong and the usage on standard error, EXIT_USAGE.
int usage(const std::string &what)
{
    FILE *out = what.empty() ? stdout : stderr;
    if (!what.empty())
        fprintf(out, "lensmount: %s\n", what.c_str());
    fprintf(out,
            "usage: lensmount [-f] [-o OPTIONS] VIEW-TAG MOUNTPOINT\n"
            "       lensmount --help | --version\n"
            "  -f        stay in the foreground\n"
            "  -o OPTIONS  comma-separated: ro, entry_timeout=SECONDS, attr_timeout=SECONDS,\n"
            "            timeout=SECONDS (a call's reply time-out), and mount options of FUSE\n");
    return what.empty() ? 0 : EXIT_USAGE;
}

// This program's name, version and build date.
std::string version_text()
{
    char text[TBS_VERID_SIZE];
    return tbs_sprintf_version(text, "lensmount", TBS_BUILD_STAMP);
}

// Whether the server of the view tagged tag can be had and answers a
// contact within seconds: 0, else said with what to do, and the exit status
// that tells why.
int check_server(const std::string &tag, int seconds)
{
    view_client_h_t h = nullptr;
    const tbs_status_t st = view_get_handle_by_tag(tag.c_str(), 1, &h);
    const ks_rpc_createerr_t failed_connect = *ks_rpc_get_createerr();
    bool answered = true;
    if (st == 0) {
        h->quiet = true;
        view_client_set_timeout(h, seconds);
        view_contact_req_t req{};
        view_client_fill_hdr(h, &req.hdr);
        req.version = VIEW_PROTOCOL_CURRENT;
        view_contact_reply_t rep{};
        (void)view_client_call(h, VIEW_PROC_CONTACT, "contact", (xdrproc_t)xdr_view_contact_req_t, &req,
                               (xdrproc_t)xdr_view_contact_reply_t, &rep);
        answered = h->last_rpc != RPC_TIMEDOUT;
        view_client_freeres((xdrproc_t)xdr_view_contact_reply_t, &rep);
        view_free_handle(h);
        if (answered)
            return 0;
    }
    view_unreached_info_t why;
    view_why_unreached(tag.c_str(), st == TBS_ST_TIMEOUT ? &failed_connect : nullptr, !answered, &why);
    const char *t = tag.c_str();
    const locbroker_server_info_t &s = why.server;
    switch (why.kind) {
    case VIEW_UNREACHED_NO_SUCH_TAG:
        fprintf(stderr, "lensmount: no view is registered under the tag %s on this host (lensview list shows the views that are)\n", t);
        return EXIT_NO_SUCH_TAG;
    case VIEW_UNREACHED_REGISTRY:
        fprintf(stderr, "lensmount: the registry of views cannot be read: status %d (%s)\n", why.status, tbs_strerror(why.status));
        return EXIT_FAILED;
    case VIEW_UNREACHED_NOT_RUNNING:
        fprintf(stderr, "lensmount: view %s is registered (storage %s), but its server is not running: start it (its lensd@ unit, or lensd %s)\n",
                t, why.where.storage, why.where.storage);
        return EXIT_NOT_RUNNING;
    case VIEW_UNREACHED_TEMPORARY:
        fprintf(stderr, "lensmount: view %s is not served: a temporary server runs for it (pid %ld, as uid %ld), and its log says why\n",
                t, s.pid, s.uid);
        return EXIT_FAILED;
    case VIEW_UNREACHED_NOT_ANSWERING:
        fprintf(stderr, "lensmount: the server of view %s (pid %ld) runs but does not answer within %d seconds: it is stopped, hung or busy (lensview %s check tells when it answers)\n",
                t, why.servers > 0 ? s.pid : -1L, seconds, t);
        return EXIT_NOT_ANSWERING;
    case VIEW_UNREACHED_NO_CONNECTION:
        fprintf(stderr, "lensmount: the server of view %s runs (pid %ld) but does not take connections: %s\n", t, s.pid, why.why);
        return EXIT_UNREACHABLE;
    case VIEW_UNREACHED_OTHER_HOST:
        break;
    }
    fprintf(stderr, "lensmount: the server of view %s runs (pid %ld on host %s) but cannot be reached from here\n", t, s.pid, s.host);
    return EXIT_UNREACHABLE;
}

// A field of /proc/self/mountinfo with its octal escapes (\040 a blank) undone.
std::string unescaped(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            out += (char)((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Whether the directory whose status is st, at path, is the root of a live
// mount of the view tagged tag by a lensmount: its device is not that of
// the directory above it, and the kernel's mount table shows that device
// mounted as the view. Told by the devices, so that any path to the mount
// point (relative, through links) names the same mount.
bool mounted_here(const std::string &path, const struct stat &st, const std::string &tag)
{
    struct stat up {};
    if (fstatat(AT_FDCWD, (path + "/..").c_str(), &up, AT_NO_AUTOMOUNT) != 0 || up.st_dev == st.st_dev)
        return false;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        // id parent major:minor root mountpoint options [optional...] - type source superoptions
        std::istringstream words(line);
        std::string id, parent, dev, root, point, word;
        words >> id >> parent >> dev >> root >> point;
        while (words >> word && word != "-") {
        }
        std::string type, source;
        words >> type >> source;
        unsigned major = 0, minor = 0;
        if (sscanf(dev.c_str(), "%u:%u", &major, &minor) == 2 && makedev(major, minor) == st.st_dev &&
            type == "fuse.lensmount" && unescaped(source) == tag)
            return true;
    }
    return false;
}

// Whether the mount point can take the view: 0, else said, and the exit
// status that tells why (EXIT_NOT_A_DIRECTORY, EXIT_MOUNTED: a live mount
// of this view there is left as it is). An automount point there is not
// set off by the look.
int check_mount_point(const std::string &path, const std::string &tag)
{
    struct stat st {};
    if (fstatat(AT_FDCWD, path.c_str(), &st, AT_NO_AUTOMOUNT) != 0) {
        fprintf(stderr, "lensmount: %s: %s (the mount point is a directory: mkdir -p %s)\n", path.c_str(),
                strerror(errno), path.c_str());
        return EXIT_NOT_A_DIRECTORY;
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "lensmount: %s is not a directory: a view is mounted on a directory\n", path.c_str());
        return EXIT_NOT_A_DIRECTORY;
    }
    if (mounted_here(path, st, tag)) {
        fprintf(stderr, "lensmount: view %s is mounted on %s already: that mount is left as it is\n", tag.c_str(),
                path.c_str());
        return EXIT_MOUNTED;
    }
    return 0;
}

// A number of seconds from text: true with *out.
bool seconds(const std::string &text, double *out)
{
    char *end = nullptr;
    errno = 0;
    const double v = strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < 0 || v > 86400)
        return false;
    *out = v;
    return true;
}

// Splits -o's list into our options and those passed on to FUSE: "" when
// all are good, else what is wrong.
std::string parse_options(const std::string &list, vmount_options_t *o, std::string *fuse_opts)
{
    size_t at = 0;
    while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos)
            end = list.size();
        const std::string opt = list.substr(at, end - at);
        at = end + 1;
        if (opt.empty())
            continue;
        const size_t eq = opt.find('=');
        const std::string name = opt.substr(0, eq), value = eq == std::string::npos ? "" : opt.substr(eq + 1);
        double v = 0;
        if (name == "entry_timeout" || name == "attr_timeout" || name == "timeout") {
            if (!seconds(value, &v))
                return "bad value in option " + opt;
            if (name == "entry_timeout")
                o->entry_timeout = v;
            else if (name == "attr_timeout")
                o->attr_timeout = v;
            else
                o->rpc_timeout = v < 1 ? 1 : (int)v;
            continue;
        }
        if (name == "default_permissions" || name == "allow_other")
            continue; // always in force where they apply
        if (name == "suid" || name == "dev")
            continue; // never: the view's files come from its users and repositories (nosuid,nodev are set)
        if (!fuse_opts->empty())
            *fuse_opts += ",";
        *fuse_opts += opt;
    }
    return "";
}

// A mount of path whose daemon is gone ("Transport endpoint is not
// connected") is taken away, so that the new mount can take its place.
void clear_stale_mount(const std::string &path)
{
    // statfs always asks the file system (stat may be answered from the
    // kernel's cache of a dead mount).
    struct statvfs sv {};
    if (statvfs(path.c_str(), &sv) == 0 || errno != ENOTCONN)
        return;
    fprintf(stderr, "lensmount: %s: a stale mount, unmounted\n", path.c_str());
    if (geteuid() == 0) {
        (void)umount2(path.c_str(), MNT_DETACH);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("fusermount3", "fusermount3", "-u", "-z", "--", path.c_str(), (char *)nullptr);
        _exit(127);
    }
    if (pid > 0)
        (void)waitpid(pid, nullptr, 0);
}

// The session a stop signal ends, the thread that runs its loop, and
// whether the loop has ended.
struct fuse_session *stopping = nullptr;
pthread_t loop_thread;
std::atomic<bool> loop_ended{false};

// The signal that wakes the loop's thread from its wait, so that it sees
// the session ended; nothing else is done on it.
constexpr int WAKE_SIGNAL = SIGUSR2;
void wake(int) {}

// SIGTERM, SIGINT, SIGHUP end the session, as libfuse's own catchers do.
// The process framework, which the libraries start, takes every
// asynchronous signal in a thread of its own and runs this there as
// ordinary code, where it interrupts no wait of the loop: the loop's thread
// is woken (again, should a wake come just before its wait) until the loop
// has ended, with its workers, and the session is unmounted in order.
void stop_signal(int)
{
    fuse_session_exit(stopping);
    for (int i = 0; i < 100 && !loop_ended.load(); i++) {
        (void)pthread_kill(loop_thread, WAKE_SIGNAL);
        (void)poll(nullptr, 0, 50);
    }
}

// Gives SIGTERM, SIGINT and SIGHUP to handler, each that was not ignored
// when the program started (as libfuse's catchers leave those alone).
void on_stop_signals(pfm_signal_t handler)
{
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
            (void)pfm_signal(sig, handler);
    }
}

// Makes the calling thread the loop's, woken by WAKE_SIGNAL.
void take_the_loop()
{
    loop_thread = pthread_self();
    struct sigaction sa {};
    sa.sa_handler = wake;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(WAKE_SIGNAL, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, WAKE_SIGNAL);
    (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The daemon's messages go into its log: mount_log in the host data's
// log directory (mount_log.UID for a user who does not own that
// directory), each line dated and naming the view and the daemon's pid,
// written as lensd writes its own (no link, no file of another user's or
// of another name followed), with its standard output and error captured
// there too; the start-up line is its first. Else they are said to be
// lost, on the standard error the daemon leaves, and go to /dev/null.
void open_log(const vmount_t *view, const std::string &start_line)
{
    char path[KS_PRODUCT_DIR_SIZE];
    tbs_product_user_log(path, "mount_log");
    if (locbroker_setup_server_log_file("mount_log", nullptr) != 0) {
        fprintf(stderr, "lensmount: the daemon's messages cannot be written into %s, and are lost\n", path);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0 && (dup2(null, 1) < 0 || dup2(null, 2) < 0))
            _exit(1);
        if (null > 2)
            close(null);
        return;
    }
    locbroker_name_log_lines(vmount_view_uuid(view));
    imsg_print(IMSG_OUT, "%s\n", -1, start_line.c_str());
    // The starter's standard error, which daemon mode keeps, is let go.
    imsg_daemon_release_terminal();
}

// Goes to the background as fuse_daemonize does (the caller's process ends
// once the daemon has detached: a session of its own, "/" its working
// directory, /dev/null its standard input, its log its standard output and
// error: open_log), but forks through the thread library, whose fork hooks
// start the process framework's signal thread again in the daemon; after
// fuse_daemonize's plain fork the daemon would have none, and its stop
// signals would stay blocked for good. In the daemon: true. The caller's
// process exits 0, or 1 when the daemon could not detach; false when no
// daemon could be made.
bool go_to_background(const vmount_t *view, const std::string &start_line)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = vlthread_fork(1);
    if (pid < 0) {
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    if (pid > 0) {
        close(ready[1]);
        char failed = 1;
        const bool told = read(ready[0], &failed, 1) == 1;
        _exit(told && failed == 0 ? 0 : 1);
    }
    close(ready[0]);
    char failed = setsid() < 0 || chdir("/") != 0;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0)
        failed = 1;
    if (null > 0)
        close(null);
    if (failed == 0)
        open_log(view, start_line);
    (void)!write(ready[1], &failed, 1);
    close(ready[1]);
    return failed == 0;
}

// The mount point as an absolute path, which names it wherever the daemon
// is (it changes to "/", and the unmount at the end names the mount point
// again): true with *out; false when the working directory cannot be read.
bool absolute(const std::string &path, std::string *out)
{
    if (!path.empty() && path[0] == '/') {
        *out = path;
        return true;
    }
    std::vector<char> cwd(PATH_MAX);
    if (getcwd(cwd.data(), cwd.size()) == nullptr)
        return false;
    *out = std::string(cwd.data()) + "/" + path;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // The process framework first, before any thread: every thread keeps
    // the asynchronous signals blocked and its thread takes them (started
    // later, by a library's first message, it would leave the threads made
    // before it out). The libraries' messages name the program.
    pfm_init();
    imsg_set_app_name("lensmount");
    // Until the view is mounted a stop signal ends the program as it would
    // any other; not the framework's quit request, which a later message
    // would deliver in a thread of the mount's.
    on_stop_signals(SIG_DFL);
    vmount_options_t opt = vmount_default_options();
    bool foreground = false;
    std::string fuse_opts;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--help" && argc == 2) {
            return usage("");
        } else if (a == "--version" && argc == 2) {
            printf("%s\n", version_text().c_str());
            return 0;
        } else if (a == "-f") {
            foreground = true;
        } else if (a == "-o") {
            if (i + 1 >= argc)
                return usage("-o needs a list of options");
            const std::string wrong = parse_options(argv[++i], &opt, &fuse_opts);
            if (!wrong.empty())
                return usage(wrong);
        } else if (a.size() > 1 && a[0] == '-') {
            return usage("unknown option " + a);
        } else {
            args.push_back(a);
        }
    }
    if (args.size() != 2)
        return usage(args.size() < 2 ? "a view tag and a mount point are needed" : "too many arguments");
    const std::string tag = args[0];
    // A tag is a name, never a path: the registry believes no other.
    if (!rgy_view_tag_ok(tag))
        return usage("\"" + tag + "\" is not a view tag (one path component: not empty, no \"/\", not \".\" or \"..\", no leading \"-\")");
    std::string mountpoint;
    if (!absolute(args[1], &mountpoint)) {
        fprintf(stderr, "lensmount: %s: the current directory cannot be read to name the mount point: %s\n",
                args[1].c_str(), strerror(errno));
        return EXIT_FAILED;
    }

    // Test hook: the calls' time-outs run on a clock driven from a file.
    if (rt_set_clock_file(getenv("VLM_TEST_LENSMOUNT_CLOCK")) != 0)
        fprintf(stderr, "lensmount: VLM_TEST_LENSMOUNT_CLOCK names no readable clock file\n");
    clear_stale_mount(mountpoint);
    // A connection to the server is waited for as long as a call's reply.
    view_client_set_default_timeout(opt.rpc_timeout);
    // What stands in the way is told apart before the mount is made: a boot
    // unit's log says which.
    if (const int wrong = check_mount_point(mountpoint, tag); wrong != 0)
        return wrong;
    if (const int wrong = check_server(tag, opt.rpc_timeout); wrong != 0)
        return wrong;
    vmount_t *view = nullptr;
    if (vmount_open(tag.c_str(), &opt, &view) != 0)
        return EXIT_FAILED;

    // The server's checks decide who may do what; the kernel's check of the
    // mode bits (default_permissions) comes on top and never lets more in.
    // Started by root, the mount serves every user.
    // No set-user-id program or device of a view's users or repositories
    // counts as one on this host, whatever a mount helper passes (mount.fuse3
    // adds suid,dev for root).
    std::string all = "fsname=" + tag + ",subtype=lensmount,default_permissions,nosuid,nodev";
    if (geteuid() == 0)
        all += ",allow_other";
    if (!fuse_opts.empty())
        all += "," + fuse_opts;
    std::vector<std::string> fargs_text = {"lensmount", "-o", all};
    std::vector<char *> fargv;
    for (std::string &s : fargs_text)
        fargv.push_back(s.data());
    struct fuse_args fargs = FUSE_ARGS_INIT((int)fargv.size(), fargv.data());
    struct fuse_session *se = fuse_session_new(&fargs, vmount_ops(), sizeof(fuse_lowlevel_ops), view);
    if (se == nullptr) {
        vmount_close(view);
        return 1;
    }
    int status = 1;
    if (fuse_session_mount(se, mountpoint.c_str()) == 0) {
        // The start-up line names the version that serves the mount.
        const std::string start_line = version_text() + ": view " + tag + " mounted on " + mountpoint;
        fprintf(stderr, "%s\n", start_line.c_str());
        // The mount is ready: the caller may go on (without -f, once the
        // daemon has detached).
        if (foreground || go_to_background(view, start_line)) {
            stopping = se;
            take_the_loop();
            on_stop_signals(stop_signal);
            struct fuse_loop_config *cfg = fuse_loop_cfg_create();
            fuse_loop_cfg_set_clone_fd(cfg, 0);
            fuse_loop_cfg_set_idle_threads(cfg, 10);
            vmount_set_session(view, se); // after the fork into the background
            status = fuse_session_loop_mt(se, cfg) < 0 ? 1 : 0; // a signal ends it as an unmount does
            loop_ended = true;
            fuse_loop_cfg_destroy(cfg);
        }
        fuse_session_unmount(se);
        // After the unmount, which ends the calls no worker answers any
        // more: the teller may wait on a directory one of them holds.
        vmount_set_session(view, nullptr);
    } else {
        fprintf(stderr, "lensmount: cannot mount view %s on %s\n", tag.c_str(), mountpoint.c_str());
    }
    fuse_session_destroy(se);
    vmount_close(view);
    fuse_opt_free_args(&fargs);
    return status;
}
