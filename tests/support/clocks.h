// Clocks a test drives, so that ages and deadlines pass without waiting:
// the loop's clock of this process moved by hand, and a server's loop clock
// read from a file. Monotonic time is what the test sets; wall time is real.
#pragma once

#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/ks/proc/date.h"
#include "lib/ks/proc/rt.h"
#include "tests/support/testutil.h"

namespace vlmtest {

// Gives the event loop (rt_get_clock) the hand clock at `start` for the
// object's life; one at a time.
class HandClock {
public:
    explicit HandClock(struct timeval start = {})
    {
        set(start);
        rt_set_clock(&clock_);
    }
    explicit HandClock(long long seconds) : HandClock(timeval{(time_t)seconds, 0}) {}
    ~HandClock() { rt_set_clock(nullptr); }
    HandClock(const HandClock &) = delete;
    HandClock &operator=(const HandClock &) = delete;

    void set(struct timeval tv) { now_us_ = date_tv_to_us(date_tv_norm(tv)); }
    void set(long long seconds) { now_us_ = seconds * 1000000; }
    void advance(long long seconds) { now_us_ += seconds * 1000000; }
    void advance_ms(long long ms) { now_us_ += ms * 1000; }
    struct timeval now() const { return as_tv(now_us_); }
    // Readings of its monotonic time so far: a test that moved the time
    // waits for two more to know that a thread waiting on the clock has
    // seen it and acted on it.
    unsigned long reads() const { return reads_; }

private:
    // Atomic: read by the threads that wait on the clock.
    static inline std::atomic<long long> now_us_{0};
    static inline std::atomic<unsigned long> reads_{0};
    static struct timeval as_tv(long long us)
    {
        return date_tv_norm({(time_t)(us / 1000000), (suseconds_t)(us % 1000000)});
    }
    static void mono(const date_clock_t *, struct timeval *out)
    {
        *out = as_tv(now_us_);
        reads_++;
    }
    static void wall(const date_clock_t *, struct timeval *out) { date_get_timeval(out); }
    static void sleep(const date_clock_t *, long) {}
    static constexpr date_clock_t clock_ = {mono, wall, sleep, nullptr};
};

// The clock file of a server (its -k option, or a VLM_TEST_*_CLOCK
// variable): the seconds of its loop's monotonic time, which stand still
// until the test sets them. Replaced whole (a rename), so that the server
// never reads half a number.
class ClockFile {
public:
    // In a temporary directory of its own, or at path.
    ClockFile() : dir_(std::in_place), path_(*dir_ / "clock") { write(); }
    explicit ClockFile(std::string path) : path_(std::move(path)) { write(); }

    const std::string &path() const { return path_; }
    long long seconds() const { return seconds_; }
    void set(long long seconds)
    {
        seconds_ = seconds;
        write();
    }
    void advance(long long seconds) { set(seconds_ + seconds); }

private:
    void write() const
    {
        write_file(path_ + ".new", std::to_string(seconds_) + "\n");
        if (rename((path_ + ".new").c_str(), path_.c_str()) != 0)
            throw std::runtime_error("cannot write the clock file " + path_);
    }
    std::optional<TempDir> dir_;
    std::string path_;
    long long seconds_ = 1000;
};

// The files of some directories (not the directories themselves) that
// events of mask reach, seen through inotify: the kernel reports what is
// done through the mount, whichever process does it.
class FileEvents {
public:
    FileEvents(const std::vector<std::string> &dirs, uint32_t mask)
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0)
            throw std::runtime_error("no inotify");
        for (const std::string &d : dirs) {
            const int wd = inotify_add_watch(fd_, d.c_str(), mask);
            if (wd < 0) {
                close(fd_);
                throw std::runtime_error("cannot watch " + d);
            }
            dirs_[wd] = d;
        }
    }
    ~FileEvents() { close(fd_); }
    FileEvents(const FileEvents &) = delete;
    FileEvents &operator=(const FileEvents &) = delete;

    // The paths of the events since the last call, one per event, waiting
    // up to wait_ms for a first one when there is none.
    std::vector<std::string> take(int wait_ms = 0)
    {
        std::vector<std::string> seen;
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return seen;
        alignas(struct inotify_event) char buf[8192];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            for (char *at = buf; at < buf + n;) {
                const auto *ev = reinterpret_cast<const struct inotify_event *>(at);
                if ((ev->mask & IN_ISDIR) == 0 && ev->len > 0)
                    seen.push_back(dirs_[ev->wd] + "/" + ev->name);
                at += sizeof *ev + ev->len;
            }
        }
        return seen;
    }

private:
    int fd_ = -1;
    std::map<int, std::string> dirs_;
};

// Openings of a clock file by the programs that read it (each reading is
// one), seen through inotify on its directory.
class ClockReads {
public:
    explicit ClockReads(const std::string &clock_path)
        : path_(clock_path), events_({clock_path.substr(0, clock_path.rfind('/'))}, IN_OPEN)
    {
    }

    // The readings so far, waiting up to ms for a new one.
    unsigned long count(int ms)
    {
        for (const std::string &p : events_.take(ms))
            reads_ += p == path_ ? 1 : 0;
        return reads_;
    }
    // Waits until the readings reach want: false when they did not for
    // minutes. A call waiting on the clock reads it every few milliseconds.
    bool reach(unsigned long want)
    {
        for (int i = 0; i < 120000; i++)
            if (count(1) >= want)
                return true;
        return false;
    }

private:
    std::string path_;
    FileEvents events_;
    unsigned long reads_ = 0;
};

} // namespace vlmtest
