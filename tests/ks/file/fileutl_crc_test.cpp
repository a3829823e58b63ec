// Config-record checksum: the stored values must stay bit for bit the same.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ks/file/fileutl.h"
#include "tests/support/testutil.h"

namespace {

// The result starts as a junk value to show that fileutl_crc_buffer sets it and does not continue
// from it: empty input must still give 0.
uint32_t crc_of(const std::string &s)
{
    uint32_t r = 0xdeadbeef;
    fileutl_crc_buffer(s.data(), (unsigned)s.size(), &r);
    return r;
}

// The reference arithmetic, written out independently of the library's table.
uint32_t reference_crc(const std::vector<unsigned char> &bytes)
{
    uint32_t table[256];
    // Each entry is the CRC-32 remainder of its index, worked low bit first with the reflected
    // polynomial. The loop below shifts the other way, so the result is not the standard CRC-32
    // and a stock routine cannot replace it.
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    // The loop above leaves entry 0 as 0, which would make a single zero byte give the same
    // checksum as no input. With this value one zero byte gives 0x7FFFFFFF.
    table[0] = 0x7FFFFFFF;
    uint32_t crc = 0;
    int counter = 0;
    for (unsigned char b : bytes) {
        unsigned i = (crc >> 24) ^ b;
        // A zero index is replaced by a running counter, so runs of such bytes use a different
        // entry each time. The counter is part of the state along with crc, and moves only here.
        if (i == 0) {
            i = (unsigned)counter;
            counter = (counter + 1) % 256;
        }
        crc = (crc << 8) ^ table[i];
    }
    return crc;
}

} // namespace

TEST(FileutlCrc, WorkedValues)
{
    // The last row shows the counter at work. Byte 00 gives index 0, counter 0, and crc
    // 0x7FFFFFFF. Then 7F cancels the top byte, the index is 0 again, and the counter picks entry
    // 1, 0x77073096; 0xFFFFFF00 ^ 0x77073096 is 0x88F8CF96.
    struct {
        std::string bytes;
        uint32_t crc;
    } cases[] = {
        {std::string(), 0x00000000u},
        {std::string(1, '\0'), 0x7FFFFFFFu},
        {"abc", 0xB37F2436u},
        {std::string("\x00\x7f", 2), 0x88F8CF96u},
    };
    for (const auto &c : cases) EXPECT_EQ(crc_of(c.bytes), c.crc) << "input length " << c.bytes.size();

    uint32_t r = 0;
    EXPECT_EQ(fileutl_crc_buffer("abc", 3, &r), &r);
}

TEST(FileutlCrc, CounterWrapsAfter256ZeroIndexes)
{
    // Each input byte is chosen so that the table index is 0: the counter
    // then picks entries 0, 1, ..., 255 and then 0 again.
    std::vector<unsigned char> bytes;
    uint32_t crc = 0;
    int counter = 0;
    for (int n = 0; n < 300; n++) {
        // The index is the top byte of crc XOR the input byte, so feeding that top byte back
        // always gives 0.
        unsigned char b = (unsigned char)(crc >> 24);
        bytes.push_back(b);
        int before = counter;
        fileutl_crc_buffer_step(&b, 1, &counter, &crc);
        EXPECT_EQ(before, n % 256);
        EXPECT_EQ(counter, (n + 1) % 256);
    }
    EXPECT_EQ(crc, reference_crc(bytes));
    // One call over the whole buffer must agree with 300 calls of one byte, which holds only if
    // the counter is carried from step to step.
    uint32_t whole = 0;
    fileutl_crc_buffer(bytes.data(), (unsigned)bytes.size(), &whole);
    EXPECT_EQ(whole, crc);
}

TEST(FileutlCrc, StepWithZeroLengthLeavesStateAlone)
{
    int counter = 17;
    uint32_t crc = 0x12345678;
    EXPECT_EQ(fileutl_crc_buffer_step("x", 0, &counter, &crc), &crc);
    EXPECT_EQ(counter, 17);
    EXPECT_EQ(crc, 0x12345678u);
}

TEST(FileutlCrc, FileBufferAndStepsAgreeOnLargeRandomData)
{
    // The fixed seed gives the same data on every run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    // Zero-heavy data exercises the counter many times over.
    std::vector<unsigned char> data(3 * 1024 * 1024 + 12345);
    for (auto &b : data) b = (rng() % 4 == 0) ? 0 : (unsigned char)rng();
    vlmtest::TempDir dir;
    const std::string path = dir / "big";
    vlmtest::write_file(path, std::string(data.begin(), data.end()));

    uint32_t buf_crc = 0;
    fileutl_crc_buffer(data.data(), (unsigned)data.size(), &buf_crc);
    EXPECT_EQ(buf_crc, reference_crc(data));

    uint32_t file_crc = 0;
    int err = -1;
    ASSERT_EQ(fileutl_crc(path.c_str(), &file_crc, &err), 0);
    EXPECT_EQ(file_crc, buf_crc);

    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint32_t fd_crc = 0;
    uint64_t count = 0;
    ASSERT_EQ(fileutl_crc_fd(fd, &fd_crc, &count, &err), 0);
    close(fd);
    EXPECT_EQ(fd_crc, buf_crc);
    EXPECT_EQ(count, data.size());

    for (int round = 0; round < 5; round++) {
        int counter = 0;
        uint32_t crc = 0;
        size_t pos = 0;
        while (pos < data.size()) {
            // Pieces run from 0 to 19999 bytes, so empty steps can occur too, and the last is cut
            // to what remains. Where the data is split must not matter as long as counter and crc
            // are both kept between calls.
            size_t piece = std::min(data.size() - pos, (size_t)(rng() % 20000));
            fileutl_crc_buffer_step(data.data() + pos, (unsigned)piece, &counter, &crc);
            pos += piece;
        }
        EXPECT_EQ(crc, buf_crc) << "round " << round;
    }
}

TEST(FileutlCrc, ReadsFromTheCurrentPosition)
{
    vlmtest::TempDir dir;
    vlmtest::write_file(dir / "f", "xyzabc");
    int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Skipping "xyz" leaves "abc", so the checksum equals the one for "abc" in WorkedValues, and
    // count is the 3 bytes read, not the file's 6.
    ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
    uint32_t crc = 0;
    uint64_t count = 0;
    int err = 0;
    ASSERT_EQ(fileutl_crc_fd(fd, &crc, &count, &err), 0);
    close(fd);
    EXPECT_EQ(crc, 0xB37F2436u);
    EXPECT_EQ(count, 3u);
}

TEST(FileutlCrc, EmptyFileAndMissingFile)
{
    vlmtest::TempDir dir;
    vlmtest::write_file(dir / "empty", "");
    // The starting values 99 here and 7 for count below are there to be overwritten: an empty file
    // is a success that stores 0 in both.
    uint32_t crc = 99;
    int err = 0;
    ASSERT_EQ(fileutl_crc((dir / "empty").c_str(), &crc, &err), 0);
    EXPECT_EQ(crc, 0u);

    int fd = open((dir / "empty").c_str(), O_RDONLY);
    uint64_t count = 7;
    ASSERT_EQ(fileutl_crc_fd(fd, &crc, &count, &err), 0);
    close(fd);
    EXPECT_EQ(count, 0u);

    crc = 0x55555555;
    // Open and read failures share the return value -4; the cause is told only by err.
    EXPECT_EQ(fileutl_crc((dir / "absent").c_str(), &crc, &err), -4);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(crc, 0x55555555u) << "crc out is written only on success";

    // A directory opens but cannot be read.
    EXPECT_EQ(fileutl_crc(dir.path().c_str(), &crc, &err), -4);
    EXPECT_EQ(err, EISDIR);
    EXPECT_EQ(crc, 0x55555555u);
}

namespace {

// Raised in the signal handler on the test thread and polled from the interrupter thread, hence
// atomic.
std::atomic<int> interrupts{0};
void count_signal(int) { interrupts++; }

// 1 when the thread is blocked in system call nr (read or openat here).
bool in_syscall(pid_t tid, long nr)
{
    // The file starts with the number of the system call the thread is blocked in. The space after
    // the number is needed so that 25, say, does not match 257.
    std::string s = vlmtest::read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return s.rfind(std::to_string(nr) + " ", 0) == 0;
}

// Interrupts the blocked system call of thread tid `times` times, each time
// only once the thread sleeps in it again, then runs `after`.
template <class F>
std::thread interrupter(pthread_t target, pid_t tid, long nr, int times, F after)
{
    // The lambda copies its arguments, but an `after` that captures by reference still points at
    // the caller's locals, so the thread must be joined before those go away.
    return std::thread([=] {
        for (int i = 0; i < times; i++) {
            while (!in_syscall(tid, nr)) usleep(200);
            // The count is taken before the signal is sent. Read afterwards, it could already
            // include this signal, and the wait below would never end.
            int before = interrupts.load();
            // The signal goes to the one thread under test; sent to the process, it could be taken
            // by another thread and leave the blocked call alone.
            pthread_kill(target, SIGUSR1);
            while (interrupts.load() == before) usleep(100);
            // The handler has run, so the interrupted call is over: the next
            // blocked call seen is the retry.
        }
        // With fewer than five interruptions the call is retried, so wait until it blocks again
        // and let `after` complete that attempt. After the fifth the function gives up, and there
        // is no further call to wait for.
        if (times < 5) while (!in_syscall(tid, nr)) usleep(200);
        after();
    });
}

// Routes SIGUSR1 to count_signal while in scope and puts the former handler back at the end. It
// must be made on the thread to be interrupted, because the unblocking below applies to the
// calling thread.
struct SignalGuard {
    struct sigaction old;
    SignalGuard()
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = count_signal; // no SA_RESTART: blocking calls fail with EINTR
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &old);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        // A blocked signal would stay pending, the handler would not run, and the interrupter
        // would wait forever for the count to rise.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    ~SignalGuard() { sigaction(SIGUSR1, &old, nullptr); }
};

} // namespace

TEST(FileutlCrc, ReadRetriesFourInterruptionsAndFailsOnTheFifth)
{
    SignalGuard guard;
    // Two names for the same thread are needed: /proc lists the kernel's thread id, while
    // pthread_kill takes the pthread_t.
    const pid_t tid = (pid_t)syscall(SYS_gettid);
    for (int times : {4, 5}) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        interrupts = 0;
        std::thread t = interrupter(pthread_self(), tid, SYS_read, times, [&] {
            if (times == 4) {
                (void)!write(p[1], "abc", 3);
                // Closing the write end gives the reader its end of file; without it the read
                // after "abc" would block for good.
                close(p[1]);
            }
        });
        uint32_t crc = 0;
        uint64_t count = 0;
        int err = 0;
        int rc = fileutl_crc_fd(p[0], &crc, &count, &err);
        if (times == 5) close(p[1]); // release the interrupter's final wait
        t.join();
        close(p[0]);
        // Exactly this many signals arrived, so the outcome really belongs to four or five
        // interruptions.
        EXPECT_EQ(interrupts.load(), times);
        if (times == 4) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(crc, 0xB37F2436u);
            EXPECT_EQ(count, 3u);
        } else {
            EXPECT_EQ(rc, -4);
            EXPECT_EQ(err, EINTR);
        }
    }
}

TEST(FileutlCrc, OpenRetriesInterruptionsFiveAttemptsInAll)
{
    SignalGuard guard;
    const pid_t tid = (pid_t)syscall(SYS_gettid);
    vlmtest::TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // Four interrupted opens, then a writer arrives: the fifth attempt succeeds.
    interrupts = 0;
    // Opening a FIFO for reading blocks until a writer opens it, which makes the open itself
    // interruptible. The helper's own open finds the reader waiting in its fifth attempt, and both
    // proceed.
    std::thread t = interrupter(pthread_self(), tid, SYS_openat, 4, [&] {
        int w = open(fifo.c_str(), O_WRONLY);
        (void)!write(w, "abc", 3);
        close(w);
    });
    uint32_t crc = 0;
    int err = 0;
    EXPECT_EQ(fileutl_crc(fifo.c_str(), &crc, &err), 0);
    t.join();
    EXPECT_EQ(crc, 0xB37F2436u);

    // Five interrupted opens: -4 with EINTR.
    interrupts = 0;
    // No writer ever comes here, so a sixth attempt would hang the test instead of failing it.
    std::thread t2 = interrupter(pthread_self(), tid, SYS_openat, 5, [] {});
    crc = 0;
    EXPECT_EQ(fileutl_crc(fifo.c_str(), &crc, &err), -4);
    t2.join();
    EXPECT_EQ(err, EINTR);
    EXPECT_EQ(interrupts.load(), 5);
}
