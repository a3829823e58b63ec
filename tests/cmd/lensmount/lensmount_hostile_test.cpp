// The mount behind a hostile server: a relay in front of lensd rewrites
// its answers (statuses outside the protocol, container paths out of the
// storage or through planted links, names a listing cannot hold), holds
// them back, or trickles them a byte at a time. Each case ends with the
// caller answered, the mount answering other calls, and root's files
// outside the storage as they were.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "tests/cmd/lensmount/lensmount_relay.h"
#include "tests/support/clocks.h"

namespace {

using mounttest::BOB;
using mounttest::MountedView;
using mounttest::Probe;
using mounttest::Relay;
using mounttest::RelayReply;
using rpcw::bytes;

constexpr uint32_t P_CLTXT = 12, P_LOOKUP = 107, P_GETATTR = 108, P_CREATE = 110, P_READDIR_PLUS = 135;

// The view mounted through a relay in front of its lensd (with args), and
// root's files beside the view's storage that no answer may reach.
struct RelayedView {
    MountedView m;
    Relay relay;
    mounttest::RootsFiles roots;
    explicit RelayedView(const std::vector<std::string> &args = {},
                         const std::vector<std::string> &env = {})
        : m(true), relay(m.view().srv().tcp()), roots(m.root())
    {
        m.unmount();
        mounttest::record_tcp_port(m.view().srv().record_file(), relay.port());
        m.mount(args, env);
    }
    // The mount answers a call the relay lets through.
    void still_answers()
    {
        relay.set(nullptr);
        EXPECT_EQ(mounttest::HELLO_TEXT, vlmtest::read_file(m.a() + "/src/hello.c")) << m.err();
    }
};

// Whether the call message names name (a lookup's argument).
bool call_names(const bytes &call, const std::string &name)
{
    return std::search(call.begin(), call.end(), name.begin(), name.end()) != call.end();
}

// The threads of process pid that sleep on a futex (a mutex or condition
// variable): a worker of the mount waiting for a connection is one more.
int futex_sleepers(pid_t pid)
{
    int n = 0;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (const std::string &t : lensdtest::names_in(task))
        n += vlmtest::read_file(task + "/" + t + "/wchan").find("futex") != std::string::npos ? 1 : 0;
    return n;
}

// The errno of stat(path) (0 when it held).
int stat_errno(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? 0 : errno;
}

TEST(LensMountHostile, StatusesOutsideTheProtocolAnswerEio)
{
    SKIP_WITHOUT_FUSE();
    RelayedView v({"-o", "entry_timeout=0,attr_timeout=0"});
    struct Row {
        int32_t status;
        int err;
    } rows[] = {
        // No status of the protocol: errno values travel as mirror codes.
        {512, EIO}, {600, EIO}, {999, EIO}, {511, EIO}, {1, EIO}, {4, EIO}, {-1, EIO}, {-600, EIO},
        {1000, EIO}, {2000, EIO}, {0x7fffffff, EIO}, {(int32_t)0x80000000, EIO},
        // The protocol's own: their errno.
        {1063, EACCES}, {1052, ENOENT}, {1084, ENAMETOOLONG}, {1046, ECANCELED}, {1001, EIO},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.status);
        v.relay.set([&](uint32_t proc, const bytes &call, const bytes &reply) {
            if (proc == P_LOOKUP && call_names(call, "README"))
                return RelayReply{RelayReply::WHOLE, mounttest::with_status(reply, r.status)};
            return RelayReply{RelayReply::WHOLE, reply};
        });
        Probe p(v.m, 0, [&] { return stat_errno(v.m.a() + "/README"); });
        EXPECT_EQ(r.err, p.result()) << v.m.err();
        v.still_answers();
    }
    EXPECT_EQ(std::string::npos, v.m.err().find("writing device")) << v.m.err();
    EXPECT_EQ(0, v.m.unmount()) << v.m.err();
}

// A reply whose record marking breaks the framing (a fragment of 0x7fffffff
// bytes in front of it, or an empty fragment in its place) fails
// its own call, and only that one: the connection it came on is given up,
// and the next call, another user's on the same connection before, is
// answered.
TEST(LensMountHostile, AReplyThatBreaksTheFramingFailsOnlyItsOwnCall)
{
    SKIP_WITHOUT_FUSE();
    RelayedView v({"-o", "entry_timeout=0,attr_timeout=0"});
    const struct {
        const char *what;
        bytes (*frame)(const bytes &reply);
    } rows[] = {
        {"a fragment of 0x7fffffff bytes",
         [](const bytes &r) {
             bytes b;
             rpcw::put32(b, 0x7fffffffu);
             b.insert(b.end(), r.begin(), r.end());
             return b;
         }},
        {"an empty fragment", [](const bytes &) { return bytes{0, 0, 0, 0}; }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        std::atomic<int> broken{0};
        v.relay.set([&](uint32_t proc, const bytes &call, const bytes &reply) {
            if (proc == P_LOOKUP && call_names(call, "README") && broken++ == 0)
                return RelayReply{RelayReply::WHOLE, row.frame(reply), true};
            return RelayReply{RelayReply::WHOLE, reply};
        });
        Probe p(v.m, 0, [&] { return stat_errno(v.m.a() + "/README"); });
        EXPECT_EQ(EIO, p.result()) << v.m.err();
        ASSERT_EQ(1, broken.load());
        Probe bob(v.m, BOB, [&] {
            try {
                return vlmtest::read_file(v.m.a() + "/src/hello.c") == mounttest::HELLO_TEXT ? 0 : 1;
            } catch (const std::exception &) {
                return 2;
            }
        });
        EXPECT_EQ(0, bob.result()) << "the next call, another user's, is answered\n" << v.m.err();
        v.still_answers();
    }
    EXPECT_EQ(std::string::npos, v.m.err().find("writing device")) << v.m.err();
    EXPECT_EQ(0, v.m.unmount()) << v.m.err();
}

// Container paths from the server: out of the storage, through links the
// storage's owner planted, at a fifo or a directory. None is opened or
// made; names holding ".." are names like any other.
TEST(LensMountHostile, ContainerPathsLeadNowhereButBeneathTheStorage)
{
    SKIP_WITHOUT_FUSE();
    RelayedView v;
    const std::string view = v.m.view().site().view(), repo = v.m.view().stg();
    // Planted beneath the repository's storage (a version's cleartext is
    // named beneath it) and the view's (a new file's container).
    ASSERT_EQ(0, symlink(v.roots.dir.c_str(), (repo + "/planted").c_str()));
    ASSERT_EQ(0, symlink(v.roots.dir.c_str(), (view + "/.s/planted").c_str()));
    ASSERT_EQ(0, symlink((v.roots.dir + "/secret").c_str(), (repo + "/to_secret").c_str()));
    ASSERT_EQ(0, mkfifo((repo + "/fifo").c_str(), 0644));
    ASSERT_EQ(0, mkfifo((view + "/.s/fifo").c_str(), 0644));
    // Should the mount wait on a fifo after all, writers let it go.
    mounttest::FifoWriters writers({repo + "/fifo", view + "/.s/fifo"});
    const std::string before = v.roots.listing();
    const std::string up = "../../roots/secret"; // from either storage, up to root's directory

    struct Row {
        uint32_t proc; // rewritten: the cleartext of README (read), or a create's container
        std::string path;
    } rows[] = {
        {P_CLTXT, up},
        {P_CLTXT, v.roots.dir + "/secret"},
        {P_CLTXT, "planted/secret"},
        {P_CLTXT, "to_secret"},
        {P_CLTXT, "fifo"},
        {P_CLTXT, "."},
        {P_CLTXT, ""},
        {P_CREATE, "../../roots/made"},
        {P_CREATE, v.roots.dir + "/made"},
        {P_CREATE, ".s/planted/made"},
        {P_CREATE, ".s/fifo"},
        {P_CREATE, ".s"},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        v.relay.set([&](uint32_t proc, const bytes &, const bytes &reply) {
            return RelayReply{RelayReply::WHOLE,
                              proc == r.proc ? mounttest::with_container_path(proc, reply, r.path) : reply};
        });
        const std::string made = v.m.a() + "/src/made" + std::to_string(n++);
        Probe p(v.m, 0, [&] {
            if (r.proc == P_CLTXT)
                return vlmtest::read_file(v.m.a() + "/README").empty() ? EIO : 0;
            const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0)
                return errno;
            const bool ok = write(fd, "made\n", 5) == 5;
            return close(fd) == 0 && ok ? 0 : EIO;
        });
        p.unstick = [&] { writers.let_go(); };
        ASSERT_EQ(EIO, p.result(30000)) << v.m.err();
        EXPECT_EQ(before, v.roots.listing());
        v.still_answers();
    }

    // A name holding ".." has a container holding it too: written and read
    // back like any other.
    for (const std::string name : {"a..b", "p...q", "..y", "y.."}) {
        SCOPED_TRACE(name);
        const std::string path = v.m.a() + "/src/" + name;
        Probe p(v.m, 0, [&] {
            vlmtest::write_file(path, "hi\n");
            return vlmtest::read_file(path) == "hi\n" ? 0 : EIO;
        });
        EXPECT_EQ(0, p.result()) << v.m.err();
    }
    EXPECT_EQ(before, v.roots.listing());
    EXPECT_EQ(0, v.m.unmount()) << v.m.err();
}

// Names in a listing: one with "/" or a NUL, "." or ".." again, a name
// twice. Each is left out (and said once); the rest are listed.
TEST(LensMountHostile, NamesAListingCannotHoldAreLeftOut)
{
    SKIP_WITHOUT_FUSE();
    RelayedView v({"-o", "entry_timeout=0,attr_timeout=0"});
    struct Row {
        const char *what;
        std::string added;
        bool front; // before the real entries (after "." and "..")
    } rows[] = {
        {"a name with a slash", "a/b", false},
        {"a name with a NUL", std::string("ab\0cd", 5), false},
        {"\"..\" again", "..", false},
        {"\".\" again", ".", true},
        {"a name twice", "x", false},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // A directory of its own, listed for the first time (the kernel
        // keeps a listing it has had).
        const std::string dir = v.m.a() + "/src/l" + std::to_string(n++);
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755)) << v.m.err();
        vlmtest::write_file(dir + "/x", "x\n");
        v.relay.set([&](uint32_t proc, const bytes &, const bytes &reply) {
            return RelayReply{RelayReply::WHOLE,
                              proc == P_READDIR_PLUS ? mounttest::with_entry_added(reply, r.added, r.front) : reply};
        });
        std::vector<std::string> names;
        int err = 0;
        if (DIR *d = opendir(dir.c_str())) {
            errno = 0;
            while (const dirent *de = readdir(d))
                names.push_back(de->d_name);
            err = errno;
            closedir(d);
        } else {
            err = errno;
        }
        EXPECT_EQ(0, err) << strerror(err) << v.m.err();
        std::sort(names.begin(), names.end());
        EXPECT_EQ((std::vector<std::string>{".", "..", "x"}), names);
        v.still_answers();
    }
    EXPECT_EQ(1u, vlmtest::count_of(v.m.err(), "left out of the listing")) << v.m.err();
    EXPECT_EQ(0, v.m.unmount()) << v.m.err();
}

// Every pooled connection held by a call the server does not answer: a
// further call waits for a connection no longer than its time-out, and a
// signal to its caller ends the wait.
TEST(LensMountHostile, AWaitForAConnectionEndsAtTheTimeOutOrASignal)
{
    SKIP_WITHOUT_FUSE();
    vlmtest::ClockFile clock;
    RelayedView v({"-o", "timeout=3600,entry_timeout=0,attr_timeout=0"},
                  {"VLM_TEST_LENSMOUNT_CLOCK=" + clock.path()});
    const std::string src = v.m.a() + "/src/";
    v.relay.set([&](uint32_t proc, const bytes &call, const bytes &reply) {
        const bool held = proc == P_LOOKUP && call_names(call, "held");
        return RelayReply{held ? RelayReply::HOLD : RelayReply::WHOLE, reply};
    });
    // Eight callers, one per connection, each waiting for its answer (in
    // directories of their own: the kernel looks names up in a directory
    // one at a time).
    std::vector<std::unique_ptr<Probe>> held;
    for (int i = 0; i < 8; i++) {
        const std::string dir = src + "d" + std::to_string(i);
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755)) << v.m.err();
        held.push_back(std::make_unique<Probe>(v.m, 0, [dir] { return stat_errno(dir + "/held"); }));
    }
    for (int i = 0; i < 600000 && v.relay.waiting() < 8; i++)
        usleep(100);
    ASSERT_EQ(8u, v.relay.waiting());

    // One more waits for a connection (a worker of the mount sleeps on the
    // pool); a signal ends its wait with EINTR.
    const int sleepers = futex_sleepers(v.m.pid());
    const auto waits_for_connection = [&](Probe &p) {
        for (int i = 0; i < 600000 && !p.ended(); i++) {
            if (p.waiting() && futex_sleepers(v.m.pid()) > sleepers)
                return true;
            usleep(100);
        }
        return false;
    };
    Probe interrupted(v.m, 0, [&] {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigaction(SIGUSR1, &sa, nullptr); // no SA_RESTART: the call ends
        return stat_errno(src + "free");
    });
    interrupted.unstick = [&] { v.relay.release(); };
    ASSERT_TRUE(waits_for_connection(interrupted)) << interrupted.result() << v.m.err();
    kill(interrupted.pid(), SIGUSR1);
    EXPECT_EQ(EINTR, interrupted.result(30000)) << v.m.err();

    // Another waits until the time-out has passed on the driven clock: EIO,
    // though connections come free then (the held calls time out too).
    Probe timed(v.m, 0, [&] { return stat_errno(src + "free"); });
    timed.unstick = [&] { v.relay.release(); };
    ASSERT_TRUE(waits_for_connection(timed)) << timed.result() << v.m.err();
    clock.advance(3601);
    EXPECT_EQ(EIO, timed.result(30000)) << v.m.err();
    v.relay.release();
    for (auto &h : held)
        EXPECT_NE(-1, h->result()) << v.m.err();
    v.still_answers();
    EXPECT_EQ(0, v.m.unmount()) << v.m.err();
}

// A server that trickles its answer a byte at a time keeps a call no
// longer than the time-out: it bounds the whole answer, not each read.
TEST(LensMountHostile, ATrickledAnswerEndsAtTheTimeOut)
{
    SKIP_WITHOUT_FUSE();
    vlmtest::ClockFile clock;
    RelayedView v({"-o", "timeout=10,entry_timeout=0,attr_timeout=0"}, {"VLM_TEST_LENSMOUNT_CLOCK=" + clock.path()});
    v.relay.set([&](uint32_t proc, const bytes &call, const bytes &reply) {
        const bool slow = proc == P_LOOKUP && call_names(call, "README");
        return RelayReply{slow ? RelayReply::DRIP : RelayReply::WHOLE, reply};
    });
    mounttest::ClockReads reads(clock.path());
    const long long start = clock.seconds();
    Probe p(v.m, 0, [&] { return stat_errno(v.m.a() + "/README"); });
    for (int i = 0; i < 600000 && v.relay.waiting() < 1; i++)
        usleep(100);
    ASSERT_EQ(1u, v.relay.waiting());
    // A byte every 2 s of the driven clock, for three times the time-out:
    // each read is answered well within it, the whole answer is not. Each
    // move is seen by the waiting call (it reads the clock) before the next
    // byte goes.
    for (int step = 0; step < 15 && !p.ended(); step++) {
        clock.advance(2);
        const unsigned long seen = reads.count(0) + 2;
        for (int i = 0; i < 120000 && !p.ended() && reads.count(1) < seen; i++) {
        }
        v.relay.drip();
    }
    const bool ended = p.ended();
    if (!ended) {
        v.relay.drip(100000);
        (void)p.result();
    }
    ASSERT_TRUE(ended) << "the call outlived three times its time-out";
    EXPECT_EQ(EIO, p.result()) << v.m.err();
    EXPECT_GE(clock.seconds() - start, 10) << "ended before its time-out";
    v.relay.drip(100000);
    v.still_answers();
    EXPECT_EQ(0, v.m.unmount()) << v.m.err();
}

} // namespace
