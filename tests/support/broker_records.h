// What the location broker's records name a writer by, as a test reads it
// from the kernel, and a child process put at a pid of the test's choosing
// (a dead server's pid taken over, as a local user cycling pids would).
#pragma once

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vlmtest {

// The start time of a process in clock ticks since boot (field 22 of
// /proc/<pid>/stat), or 0.
inline unsigned long long process_start_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; i++)
        if (i == 22) return std::stoull(field);
    return 0;
}

// This boot's id, as the kernel gives it.
inline std::string boot_id()
{
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// This host's name, as records carry it.
inline std::string host_name()
{
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    return host;
}

// The middle of a broker record's line for a server of this host, the live
// process pid, listening on address: "PID START BOOT-ID HOST ADDRESS".
inline std::string record_writer(pid_t pid, const std::string &address = "127.0.0.1")
{
    return std::to_string(pid) + " " + std::to_string(process_start_ticks(pid)) + " " + boot_id() + " " +
           host_name() + " " + address;
}

// A child at pid `want` (clone3 with set_tid, which needs CAP_SYS_ADMIN or
// CAP_CHECKPOINT_RESTORE): 0 in the child (which may make only system calls,
// as after fork in a threaded program), its pid in the parent, -1 with errno.
inline pid_t fork_at_pid(pid_t want)
{
    struct {
        uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
            set_tid_size;
    } args{};
    static_assert(sizeof args == 80, "clone_args up to set_tid_size");
    pid_t tids[1] = {want};
    args.exit_signal = SIGCHLD;
    args.set_tid = (uint64_t)(uintptr_t)tids;
    args.set_tid_size = 1;
    return (pid_t)syscall(SYS_clone3, &args, sizeof args);
}

} // namespace vlmtest
