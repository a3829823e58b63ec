// Helpers for the tests of databases shared by processes: child processes
// forked from the test that talk to it line by line, and the open of a
// database in shared mode with its own user id and lock-manager file.
#pragma once

#include <csignal>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/runtime/ct/ct_test_util.h"

namespace cttest {

// A process forked from the test. The child runs fn and ends with its
// result as exit status, without running the test program's exit code. Both
// sides talk in lines: the child says what it did, the parent tells it to go
// on. Every wait of the parent is bounded; a child still running when the
// object goes is killed.
class Child {
public:
    explicit Child(const std::function<int(Child &)> &fn)
    {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            out_ = up[1];
            in_ = down[0];
            int rc = fn(*this);
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(rc);
        }
        ::close(up[1]);
        ::close(down[0]);
        in_ = up[0];
        out_ = down[1];
    }
    ~Child()
    {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            reap(5000);
        }
        for (int fd : {in_, out_})
            if (fd >= 0)
                ::close(fd);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }

    // Either side: one line to the other.
    void say(const std::string &line)
    {
        std::string s = line + "\n";
        for (size_t done = 0; done < s.size();) {
            ssize_t w = ::write(out_, s.data() + done, s.size() - done);
            if (w <= 0)
                return;
            done += static_cast<size_t>(w);
        }
    }
    void tell(const std::string &line) { say(line); }

    // Either side: the next line, or "" after timeout_ms or at the end.
    std::string next(int timeout_ms = 120000)
    {
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            struct pollfd p{in_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0)
                return "";
            char b[512];
            ssize_t n = ::read(in_, b, sizeof b);
            if (n <= 0)
                return "";
            buf_.append(b, static_cast<size_t>(n));
        }
    }

    // Parent: kills the child with SIGKILL and reaps it, so that it no
    // longer counts as a living process.
    void kill9()
    {
        ::kill(pid_, SIGKILL);
        reap(10000);
    }

    // Parent: waits for the end; the exit status, 128 + signal when killed,
    // -1 when it did not end in time (it is then killed).
    int wait(int timeout_ms = 60000)
    {
        if (status_ < 0 && !reap(timeout_ms)) {
            ::kill(pid_, SIGKILL);
            reap(5000);
            return -1;
        }
        return status_;
    }

private:
    bool reap(int timeout_ms)
    {
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return true;
            }
            if (r < 0)
                return false;
            ::usleep(10000);
        }
        return false;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    int status_ = -1;
    std::string buf_;
};

// Opens database name of dir in shared mode for user, with the lock-manager
// file dir/latchd. Returns the engine status.
inline int open_shared(DB_TASK *task, const std::string &dir, const char *name, const char *user,
                       const char *mode = "s")
{
    setenv("DBUSERID", user, 1);
    setenv("LATCHD", (dir + "/latchd").c_str(), 1);
    if (task->v == nullptr && dt_opentask(task) != S_OKAY)
        return db_status;
    if (dt_dbwdir(dir.c_str(), task) != S_OKAY)
        return db_status;
    return dt_open(name, mode, task);
}

// Makes the transaction tests' database "tx" (cttest::tx_schema) in dir,
// its files created empty.
inline void init_tx(const std::string &dir)
{
    make_dict(dir, "tx", tx_schema("tx", "tx"));
    DB_TASK t = new_task();
    ASSERT_EQ(dt_dbwdir(dir.c_str(), &t), S_OKAY);
    ASSERT_EQ(dt_open("tx", "o", &t), S_OKAY);
    ASSERT_EQ(dt_initialize(&t, 0), S_OKAY);
    end_task(&t);
}

// Makes the task's next commit kill its process right after the commit's
// activity-file entry and journal COMMIT are written, before any page of
// it reaches the database files (the test interrupt reported there).
inline void die_at_commit_point(DB_TASK *task)
{
    db_txtest = 1;
    (void)dt_set_dberr( // always S_OKAY for a valid task
        [](int code, const char *) {
            if (code == S_DEBUG)
                std::raise(SIGKILL);
        },
        task);
}

// A child that opens dir's "tx" in shared mode as user, adds item {id, v}
// under a write lock and is killed in its commit at the point above; its
// exit status (128 + SIGKILL when it died there).
inline int kill_committing(const std::string &dir, const char *user, int id, const char *v)
{
    Child k([&](Child &) {
        DB_TASK t{};
        TxItem it{};
        it.id = id;
        std::snprintf(it.v, sizeof it.v, "%s", v);
        if (open_shared(&t, dir, "tx", user) != S_OKAY || dt_trbegin("k", &t) != S_OKAY ||
            dt_reclock(TX_ITEM, 'w', &t, 0) != S_OKAY || dt_fillnew(TX_ITEM, &it, &t, 0) != S_OKAY)
            return 10;
        die_at_commit_point(&t);
        (void)dt_trend(&t); // meant to die inside; 11 says it returned
        return 11;
    });
    return k.wait();
}

} // namespace cttest
