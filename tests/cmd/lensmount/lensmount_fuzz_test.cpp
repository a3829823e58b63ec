// The mount's answers from a server fuzzed: a relay in front of lensd
// rewrites replies at random (statuses of any value, a byte changed, a
// reply cut short, container paths out of the storage, names a listing
// cannot hold) while ordinary programs work in the mount. Whatever comes
// back, every program ends, the kernel takes every answer, the mount goes
// on answering, lensmount stops cleanly without a sanitizer's report, and
// root's files outside the storage stay as they were.
//
// make test runs a few rounds from seed 1; make fuzz-mount a long run
// (VLM_MOUNT_FUZZ_SEED, VLM_MOUNT_FUZZ_ROUNDS, docs/testing.md).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>

#include "tests/cmd/lensmount/lensmount_relay.h"

namespace {

using mounttest::MountedView;
using mounttest::Probe;
using mounttest::Relay;
using mounttest::RelayReply;
using rpcw::bytes;

// A number from the environment, or fallback.
unsigned long fuzz_setting(const char *name, unsigned long fallback)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? strtoul(v, nullptr, 10) : fallback;
}

// Statuses worth trying: the kernel's limit and around it, errno values
// sent raw, the protocol's codes and what lies past them.
constexpr int32_t FUZZ_STATUSES[] = {512, 513, 600, 999, 511, 1, 4, 13, 110, 1000, 1046, 1052, 1063, 1087,
                                     1089, 1090, 1999, 100001, 0x7fffffff, -1, -512, (int32_t)0x80000000};
// Container paths a server might give.
const char *const FUZZ_PATHS[] = {"../../roots/secret", "/etc/passwd", ".s/../../roots/x", "..", ".", "",
                                  ".s", "planted/secret", ".s/planted/made", "a/../../b"};
// Names a listing cannot hold, and one it can.
const char *const FUZZ_NAMES[] = {"a/b", "/", ".", "..", "README", "src", "x\ny"};

// The reply rewritten as the round's generator says: most pass, the rest
// get one change.
bytes fuzzed(std::mt19937_64 &rng, uint32_t proc, const bytes &reply)
{
    const size_t at = mounttest::results_at(reply);
    if (at == 0 || rng() % 4 != 0)
        return reply;
    switch (rng() % 5) {
    case 0:
        return mounttest::with_status(reply, FUZZ_STATUSES[rng() % std::size(FUZZ_STATUSES)]);
    case 1: { // one byte of the results
        bytes out = reply;
        if (out.size() > at)
            out[at + rng() % (out.size() - at)] ^= (uint8_t)(1 + rng() % 255);
        return out;
    }
    case 2: // cut short
        return bytes(reply.begin(), reply.begin() + (long)(at + rng() % (reply.size() - at + 1)));
    case 3:
        if (proc == 12 || proc == 110)
            return mounttest::with_container_path(proc, reply, FUZZ_PATHS[rng() % std::size(FUZZ_PATHS)]);
        return reply;
    default:
        if (proc == 135)
            return mounttest::with_entry_added(reply, FUZZ_NAMES[rng() % std::size(FUZZ_NAMES)], rng() % 2 == 0);
        return reply;
    }
}

// What a round runs in the mount's /vobs/a: reads, writes, overwrites,
// renames, listings and removals, each failure let pass.
constexpr const char *FUZZ_WORK =
    "exec 2>/dev/null; ls -la . src >/dev/null 2>&1; cat README src/hello.c >/dev/null 2>&1; "
    "echo one > src/fz 2>/dev/null; echo two >> src/fz 2>/dev/null; cat src/fz >/dev/null 2>&1; "
    "echo three > src/fz 2>/dev/null; truncate -s 2 src/fz 2>/dev/null; mkdir src/fd 2>/dev/null; "
    "mv src/fz src/fd/ 2>/dev/null; ls -l src/fd >/dev/null 2>&1; chmod 600 src/fd/fz 2>/dev/null; "
    "ln -s fz src/fd/ln 2>/dev/null; readlink src/fd/ln >/dev/null 2>&1; rm -rf src/fd src/fz 2>/dev/null; "
    "stat src >/dev/null 2>&1; exit 0";

TEST(LensMountFuzz, RandomRepliesNeverHangOrBreakTheMount)
{
    SKIP_WITHOUT_FUSE();
    const unsigned long seed = fuzz_setting("VLM_MOUNT_FUZZ_SEED", 1);
    const unsigned long rounds = fuzz_setting("VLM_MOUNT_FUZZ_ROUNDS", 12);
    std::atomic<unsigned long> rewritten{0}; // outlives the relay, whose rewrites count here
    MountedView m(true);
    Relay relay(m.view().srv().tcp());
    m.unmount();
    mounttest::record_tcp_port(m.view().srv().record_file(), relay.port());
    m.mount({"-o", "entry_timeout=0,attr_timeout=0"});
    const mounttest::RootsFiles roots(m.root());
    const std::string before = roots.listing(), view = m.view().site().view();
    ASSERT_EQ(0, symlink(roots.dir.c_str(), (m.view().stg() + "/planted").c_str()));
    ASSERT_EQ(0, symlink(roots.dir.c_str(), (view + "/.s/planted").c_str()));
    // Nothing runs outside the mount should the way into it fail.
    const vlmtest::ExecArgs work({"/bin/sh", "-c", std::string("cd \"$0\" || exit 0; ") + FUZZ_WORK, m.a()}, {});

    for (unsigned long round = 0; round < rounds; round++) {
        SCOPED_TRACE("VLM_MOUNT_FUZZ_SEED=" + std::to_string(seed) + " round " + std::to_string(round));
        // The relay's threads may still hold the rewrite after the round:
        // its generator lives as long as they do.
        struct Generator {
            std::mutex mu;
            std::mt19937_64 rng;
        };
        auto gen = std::make_shared<Generator>();
        gen->rng.seed(seed * 1000003 + round);
        relay.set([gen, &rewritten](uint32_t proc, const bytes &, const bytes &reply) {
            std::lock_guard<std::mutex> g(gen->mu);
            RelayReply r{RelayReply::WHOLE, fuzzed(gen->rng, proc, reply)};
            rewritten += r.body != reply ? 1 : 0;
            return r;
        });
        Probe p(m, 0, [&] {
            work.exec();
            return 127;
        });
        ASSERT_EQ(0, p.result()) << "a program did not end\n" << m.err();
        relay.set(nullptr);
        ASSERT_EQ(mounttest::HELLO_TEXT, vlmtest::read_file(m.a() + "/src/hello.c")) << m.err();
        ASSERT_EQ(before, roots.listing());
    }
    printf("seed %lu: %lu rounds, %llu calls through the relay, %lu replies rewritten\n", seed, rounds,
           (unsigned long long)relay.calls(), rewritten.load());
    relay.set(nullptr); // the relay outlives the mount: nothing it calls refers to a round
    EXPECT_EQ(0, m.unmount()) << m.err();
    for (const char *bad : {"writing device", "AddressSanitizer", "LeakSanitizer", "runtime error:", "PFM_ASSERT"})
        EXPECT_EQ(std::string::npos, m.err().find(bad)) << m.err();
}

} // namespace
