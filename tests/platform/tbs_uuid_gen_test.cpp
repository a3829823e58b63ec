// The uuid generator: version 4 ids from the kernel's random bytes, fetched
// many at a time and never shared with a forked child. getrandom is replaced
// in this test program, so that its calls can be counted and made to fail
// or come short.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "lib/platform/tbs_uuid_gen.h"

namespace {

int random_calls = 0;
int fail_with = 0;          // errno of the next calls, 0 for none
size_t short_by = 0;        // bytes the next answers leave out
int interrupted_calls = 0;  // calls still to fail with EINTR

} // namespace

extern "C" ssize_t getrandom(void *buf, size_t len, unsigned flags)
{
    random_calls++;
    if (interrupted_calls > 0) {
        interrupted_calls--;
        errno = EINTR;
        return -1;
    }
    if (fail_with != 0) {
        errno = fail_with;
        return -1;
    }
    const size_t ask = len > short_by ? len - short_by : len;
    return syscall(SYS_getrandom, buf, ask, flags);
}

namespace {

std::string bytes_of(const tbs_uuid_t &u)
{
    char text[64];
    snprintf(text, sizeof text, "%08x%04x%04x%02x%02x", u.time_low, u.time_mid, u.time_hi_and_version, u.clock_seq_hi,
             u.clock_seq_low);
    std::string s = text;
    s.append(reinterpret_cast<const char *>(u.node), sizeof u.node);
    return s;
}

std::vector<std::string> draw(int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
        tbs_uuid_t u{};
        EXPECT_EQ(0, tbs_uuid_gen(&u));
        out.push_back(bytes_of(u));
    }
    return out;
}

TEST(TbsUuidGen, VersionFourIdsAllDifferentFromFewKernelCalls)
{
    random_calls = 0;
    std::set<std::string> seen;
    for (int i = 0; i < 5000; i++) {
        tbs_uuid_t u{};
        ASSERT_EQ(0, tbs_uuid_gen(&u));
        EXPECT_EQ(0x4000, u.time_hi_and_version & 0xf000) << "version 4";
        EXPECT_EQ(0x80, u.clock_seq_hi & 0xc0) << "RFC 4122 variant";
        EXPECT_TRUE(seen.insert(bytes_of(u)).second) << "repeated after " << i;
    }
    // Hundreds of ids a call to the kernel, not one.
    EXPECT_LE(random_calls, 5000 / 200 + 1);
    EXPECT_GE(random_calls, 1);
}

TEST(TbsUuidGen, ShortAndInterruptedAnswersAreCompleted)
{
    random_calls = 0;
    short_by = 1000;
    interrupted_calls = 2;
    std::set<std::string> seen;
    for (const std::string &s : draw(2000))
        EXPECT_TRUE(seen.insert(s).second);
    short_by = 0;
    EXPECT_EQ(0, interrupted_calls);
}

TEST(TbsUuidGen, KernelFailureIsReportedAndOutputLeftAlone)
{
    // Empty the pool first, whatever earlier draws left in it.
    fail_with = 0;
    const int before = random_calls;
    while (random_calls == before)
        (void)draw(1);
    (void)draw(1); // one fresh pool, minus one id
    // Drawing until the pool runs dry: the failure comes with the refill.
    fail_with = EIO;
    tbs_status_t st = 0;
    tbs_uuid_t u{};
    for (int i = 0; i < 100000 && st == 0; i++) {
        memset(&u, 0xab, sizeof u);
        st = tbs_uuid_gen(&u);
    }
    fail_with = 0;
    EXPECT_EQ(tbs_errno2status(EIO), st);
    const tbs_uuid_t untouched = [] {
        tbs_uuid_t x;
        memset(&x, 0xab, sizeof x);
        return x;
    }();
    EXPECT_EQ(0, memcmp(&u, &untouched, sizeof u)) << "written on failure";
    // And the generator works again afterwards.
    tbs_uuid_t v{};
    EXPECT_EQ(0, tbs_uuid_gen(&v));
}

// A child forked with a half-used pool draws bytes of its own: parent and
// child hand out no id twice between them.
TEST(TbsUuidGen, ForkedChildSharesNoIdWithItsParent)
{
    (void)draw(3);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    constexpr int N = 300;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        std::string all;
        for (const std::string &s : draw(N))
            all += s;
        const bool ok = write(fds[1], all.data(), all.size()) == (ssize_t)all.size();
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    const std::vector<std::string> mine = draw(N);
    std::string theirs;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        theirs.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const size_t len = mine.front().size();
    ASSERT_EQ((size_t)N * len, theirs.size());
    std::set<std::string> all(mine.begin(), mine.end());
    for (size_t at = 0; at < theirs.size(); at += len)
        EXPECT_TRUE(all.insert(theirs.substr(at, len)).second) << "the child repeated a parent's id";
}

} // namespace
