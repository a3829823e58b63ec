// What the view client's tests share: a lensd started on a view, the port
// a view's server listens on, the connections waiting at a port, and
// viewwalk run to its end while the test moves its clock.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/clocks.h"
#include "tests/support/testutil.h"

namespace walktest {

// A lensd on a view (or the program given, which runs one), its output in a
// file; stopped with SIGTERM (after a SIGCONT, should the test have stopped
// it) and waited for when destroyed.
struct Server {
    pid_t pid = -1;
    Server(const std::string &out, const std::vector<std::string> &args, const std::vector<std::string> &env,
           const std::string &program = vlmtest::program_path("lensd"))
    {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        int fd = -1;
        pid = vlmtest::start_program(argv, env, out, &fd);
        close(fd);
    }
    ~Server()
    {
        kill(pid, SIGCONT);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
};

// A view made by lensmkview at dir with tag, in the host-data directory
// env names: its uuid (the first line lensmkview prints). A failure of
// lensmkview fails the test.
inline std::string mkview(const std::vector<std::string> &env, const std::string &dir, const std::string &tag)
{
    const vlmtest::RunResult r = vlmtest::run_program({"/bin/sh", VLM_SOURCE_DIR "/scripts/mkview.sh", dir, tag}, env);
    EXPECT_EQ(0, r.status) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

// The TCP port the view protocol's server of uuid recorded in the host-data
// directory hostdata; 0 when none has.
inline unsigned view_tcp_port(const std::string &hostdata, const std::string &uuid)
{
    const vlmtest::RunResult r = vlmtest::run_program({"/bin/sh", "-c", "cat \"$0\"/locbroker/\"$1\".* 2>/dev/null", hostdata, uuid});
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        unsigned prog = 0, vers = 0, port = 0;
        char proto[8] = "";
        if (sscanf(line.c_str(), "%u %u %7s %u", &prog, &vers, proto, &port) == 4 && prog == 390513 &&
            std::string(proto) == "tcp")
            return port;
    }
    return 0;
}

// The IPv4 TCP sockets of this host (/proc/net/tcp) in state (1
// established, 2 sending its first handshake) whose local port (else its
// peer's) is port, and with unread, only those holding bytes no one has
// read.
inline int tcp_sockets(unsigned port, bool local, unsigned state, bool unread)
{
    std::istringstream in(vlmtest::read_file("/proc/net/tcp"));
    std::string line;
    std::getline(in, line); // the heading
    int n = 0;
    while (std::getline(in, line)) {
        unsigned sl = 0, local_port = 0, remote_port = 0, st = 0;
        unsigned long tx = 0, rx = 0;
        char local_addr[16] = "", remote_addr[16] = "";
        if (sscanf(line.c_str(), " %u: %8[0-9A-Fa-f]:%x %8[0-9A-Fa-f]:%x %x %lx:%lx", &sl, local_addr, &local_port,
                   remote_addr, &remote_port, &st, &tx, &rx) == 8 &&
            (local ? local_port : remote_port) == port && st == state && (!unread || rx > 0))
            n++;
    }
    return n;
}

// Requests waiting at a server on the local port that does not read them.
inline int unread_requests_at(unsigned port) { return tcp_sockets(port, true, 1, true); }
// Connections to the port whose handshake has not been answered.
inline int connecting_to(unsigned port) { return tcp_sockets(port, false, 2, false); }

// A run of argv to its end while its clock file goes on a second at a time,
// once ready() holds: what it printed and its status, and the seconds the
// clock was moved. The clock moves only once the program has read it twice
// since the last move (a wait on the clock reads it every few
// milliseconds), so the seconds moved are those the program waited for,
// however slowly it is scheduled. A program that is not ready, or does not
// read the clock, within minutes is killed and the run fails; so is one
// still going after a thousand seconds.
struct ClockedRun {
    vlmtest::RunResult result;
    long moved = 0;
    std::string stuck; // why the run was cut short, or empty
};
template <class Ready>
ClockedRun run_with_clock(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                          vlmtest::ClockFile &clock, const std::string &err_path, Ready ready)
{
    ClockedRun run;
    vlmtest::ClockReads reads(clock.path());
    int out = -1;
    const pid_t pid = vlmtest::start_program(argv, env, err_path, &out);
    int st = 0;
    bool ended = false;
    const auto poll_ended = [&] { return ended = ended || waitpid(pid, &st, WNOHANG) == pid; };
    int waited = 0;
    for (; waited < 30000 && !ready() && !poll_ended(); waited++)
        usleep(10000);
    if (waited == 30000)
        run.stuck = "the program was not ready within minutes";
    while (run.stuck.empty() && !poll_ended() && run.moved < 1000) {
        const unsigned long seen = reads.count(0);
        clock.advance(1);
        run.moved++;
        int i = 0;
        while (i < 120000 && reads.count(1) < seen + 2 && !poll_ended())
            i++;
        if (i == 120000)
            run.stuck = "the program did not read its clock for minutes";
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        if (run.stuck.empty())
            run.stuck = "the program still ran after a thousand seconds of its clock";
    }
    run.result.out = vlmtest::read_lines(out, 1 << 30);
    close(out);
    run.result.err = vlmtest::read_file(err_path);
    run.result.signaled = WIFSIGNALED(st);
    run.result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return run;
}

} // namespace walktest
