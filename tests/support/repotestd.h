// The repository test double as a child process: testbin/repotestd on a
// fixture written into a test directory, with its request log and standard
// error kept there.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testutil.h"

namespace vlmtest {

class RepoTestd {
public:
    // Writes the fixture to dir/"fixture" and starts the double on it with
    // the request log dir/"requests.log" and standard error in dir/"stderr";
    // env entries ("NAME=value") are added to its environment. Throws when
    // it does not print its port.
    RepoTestd(const std::string &dir, const std::string &fixture, const std::vector<std::string> &env = {})
        : dir_(dir)
    {
        write_file(fixture_path(), fixture);
        const std::vector<std::string> argv{tool_path("repotestd"), "-f", fixture_path(), "-l", log_path()};
        const std::string err = dir_ + "/stderr";
        int out = -1;
        pid_ = start_program(argv, env, err, &out);
        const std::string text = read_lines(out, 1);
        close(out);
        if (sscanf(text.c_str(), "tcp %d", &port_) != 1) {
            kill_now();
            throw std::runtime_error("repotestd did not start: " + text + " " + read_file(err));
        }
    }
    ~RepoTestd() { kill_now(); }
    RepoTestd(const RepoTestd &) = delete;
    RepoTestd &operator=(const RepoTestd &) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string fixture_path() const { return dir_ + "/fixture"; }
    std::string log_path() const { return dir_ + "/requests.log"; }
    std::string log() const { return read_file(log_path()); }
    std::string err() const { return read_file(dir_ + "/stderr"); }

    // The request log's lines.
    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(log());
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    // Waits until the log holds text; false after timeout_ms.
    bool wait_log(const std::string &text, int timeout_ms = 120000) const
    {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void signal(int sig) const { kill(pid_, sig); }

    // Waits for the double to end: its exit status, 128 + signal, or -1
    // when it still runs after timeout_ms.
    int wait_exit(int timeout_ms = 120000)
    {
        for (int waited = 0; pid_ > 0 && waited < timeout_ms; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    void kill_now()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace vlmtest
