// lensmount: mounts a view as a directory any program can use, a file
// system in user space over the view protocol.
//
//   lensmount [-f] [-o OPTIONS] VIEW-TAG MOUNTPOINT
//
// It finds the view's server by the tag, clears a stale mount of
// MOUNTPOINT (one whose daemon is gone), mounts, and (without -f) goes to
// the background once the mount is ready. SIGTERM, SIGINT, SIGHUP or
// `fusermount3 -u MOUNTPOINT` unmount it. Exit status: 0 after an unmount,
// 1 when the view or the mount point cannot be had, 2 on a usage error.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/ks/proc/rt.h"
#include "lib/view/mount/vmount.h"

namespace {

int usage(const std::string &what)
{
    fprintf(stderr,
            "lensmount: %s\n"
            "usage: lensmount [-f] [-o OPTIONS] VIEW-TAG MOUNTPOINT\n"
            "  -f        stay in the foreground\n"
            "  -o OPTIONS  comma-separated: ro, entry_timeout=SECONDS, attr_timeout=SECONDS,\n"
            "            timeout=SECONDS (a call's reply time-out), and mount options of FUSE\n",
            what.c_str());
    return 2;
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

} // namespace

int main(int argc, char **argv)
{
    vmount_options_t opt = vmount_default_options();
    bool foreground = false;
    std::string fuse_opts;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "-f") {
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
    const std::string tag = args[0], mountpoint = args[1];

    // Test hook: the calls' time-outs run on a clock driven from a file.
    if (rt_set_clock_file(getenv("VLM_TEST_LENSMOUNT_CLOCK")) != 0)
        fprintf(stderr, "lensmount: VLM_TEST_LENSMOUNT_CLOCK names no readable clock file\n");
    clear_stale_mount(mountpoint);
    vmount_t *view = nullptr;
    if (vmount_open(tag.c_str(), &opt, &view) != 0)
        return 1;

    // The server's checks decide who may do what; the kernel's check of the
    // mode bits (default_permissions) comes on top and never lets more in.
    // Started by root, the mount serves every user.
    std::string all = "fsname=" + tag + ",subtype=lens,default_permissions";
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
    if (fuse_set_signal_handlers(se) == 0) {
        if (fuse_session_mount(se, mountpoint.c_str()) == 0) {
            // The mount is ready: the caller may go on (without -f, once the
            // daemon has detached).
            if (fuse_daemonize(foreground ? 1 : 0) == 0) {
                struct fuse_loop_config *cfg = fuse_loop_cfg_create();
                fuse_loop_cfg_set_clone_fd(cfg, 0);
                fuse_loop_cfg_set_idle_threads(cfg, 10);
                vmount_set_session(view, se); // after the fork of fuse_daemonize
                status = fuse_session_loop_mt(se, cfg) < 0 ? 1 : 0; // a signal ends it as an unmount does
                fuse_loop_cfg_destroy(cfg);
            }
            fuse_session_unmount(se);
            // After the unmount, which ends the calls no worker answers any
            // more: the teller may wait on a directory one of them holds.
            vmount_set_session(view, nullptr);
        } else {
            fprintf(stderr, "lensmount: cannot mount view %s on %s\n", tag.c_str(), mountpoint.c_str());
        }
        fuse_remove_signal_handlers(se);
    }
    fuse_session_destroy(se);
    vmount_close(view);
    fuse_opt_free_args(&fargs);
    return status;
}
