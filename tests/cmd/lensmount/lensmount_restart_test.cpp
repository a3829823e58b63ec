// What the mount keeps when its server goes and comes back: a change that a
// close could not send, writes to a file kept open across a kill and the
// recovery of the view's database (which gives every view-private object a
// new handle), a directory in use across the same, and a cut of a file the
// server could not be told of. Every change ends at the server, or the call
// that made it failed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/cmd/lensmount/lensmount_fixture.h"
#include "tests/support/clocks.h"

namespace {

using mounttest::MountedView;

// What the server says of /vobs/a/path, looked up name by name from the
// root as another client of the view: the status of the last call, the
// object's attributes, and its container (absolute; "" for none).
struct server_file_t {
    int status = -1;
    view_vstat_t vstat{};
    std::string container;
};
server_file_t on_server(MountedView &m, const std::string &path)
{
    using namespace lensdtest;
    server_file_t f;
    Answer at = m.view().root();
    for (size_t from = 0; at.status == 0 && from <= path.size();) {
        size_t end = path.find('/', from);
        if (end == std::string::npos)
            end = path.size();
        at = lookup(m.view().cl(), TCP, at.file, path.substr(from, end - from));
        from = end + 1;
    }
    f.status = at.status;
    f.vstat = at.vstat;
    if (at.status == 0 && at.vstat.fstat.type == TBS_FTYPE_REG) {
        const Answer c = cltxt(m.view().cl(), TCP, at.file);
        if (c.status == 0 && !c.in_vob)
            f.container = m.view().site().view() + "/" + c.path;
    }
    return f;
}

// lensd started again on a clock that stands still, so that its idle sync
// never comes: every change made through it stays unsynced until it is
// killed, and its next start recovers the database.
void serve_unsynced(MountedView &m, const lensdtest::DrivenClock &clock)
{
    m.view().stop();
    std::vector<std::string> env = m.env();
    env.push_back(clock.env());
    m.view().start(env);
}

// lensd killed (SIGKILL) with changes unsynced, and started again: it
// recovers the view's database before it serves (a dump and a reload).
void kill_and_recover(MountedView &m)
{
    const std::string state = vlmtest::read_file(m.view().site().view() + "/view_db.state");
    ASSERT_EQ('m', state.empty() ? '?' : state[0]) << "no unsynced change: no recovery would follow";
    ASSERT_EQ(0, kill(m.view().srv().pid(), SIGKILL));
    m.view().srv().wait_exit(10000);
    m.view().start(m.env());
    ASSERT_NE(std::string::npos, m.view().srv().output().find("ecover")) << m.view().srv().output();
}

// The mount again, caching no name and no attributes: each look at a file
// or directory reaches the mount.
void mount_uncached(MountedView &m)
{
    ASSERT_EQ(0, m.unmount());
    m.mount({"-o", "entry_timeout=0,attr_timeout=0"});
}

// Steps taken in turn by a child acting as another user and the test's
// own thread (root), through two pipes: the child says it is at a step and
// waits for the go; the thread waits for the step, acts, and gives it.
class Turns {
public:
    Turns()
    {
        if (pipe(to_child_) != 0 || pipe(to_parent_) != 0)
            throw std::runtime_error("no pipes");
    }
    ~Turns()
    {
        for (int p : {to_child_[0], to_child_[1], to_parent_[0], to_parent_[1]})
            if (p >= 0)
                close(p);
    }
    Turns(const Turns &) = delete;
    Turns &operator=(const Turns &) = delete;

    // The child: at a step, until the thread's go; false when it cannot.
    bool step()
    {
        char c = 's';
        return write(to_parent_[1], &c, 1) == 1 && read(to_child_[0], &c, 1) == 1;
    }
    // The thread: waits for the child's next step; false once it is done.
    bool at_step()
    {
        char c = 0;
        return read(to_parent_[0], &c, 1) == 1;
    }
    // The thread: lets the child go on.
    void go() { (void)!write(to_child_[1], "g", 1); }
    // The child is done (it ran in a process of its own): the thread's
    // wait ends.
    void child_done()
    {
        close(to_parent_[1]);
        to_parent_[1] = -1;
    }

private:
    int to_child_[2] = {-1, -1}, to_parent_[2] = {-1, -1};
};

// Makes path (root's, mode 0666, which others may write) holding text.
void make_shared_file(const MountedView &m, const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_LE(0, fd) << strerror(errno) << m.err();
    ASSERT_EQ(0, fchmod(fd, 0666)); // past the umask
    ASSERT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
    ASSERT_EQ(0, close(fd)) << strerror(errno);
}

// The names of the directory open as fd (read through a copy), or the errno.
std::set<std::string> listed(int fd, int *err)
{
    std::set<std::string> names;
    *err = 0;
    DIR *d = fdopendir(dup(fd));
    if (d == nullptr) {
        *err = errno;
        return names;
    }
    errno = 0;
    while (const struct dirent *e = readdir(d))
        names.insert(e->d_name);
    *err = errno;
    closedir(d);
    return names;
}

// A file written and closed while its server is away: the close fails, and
// once a server runs again the file shows and reads its bytes, and the
// server has its size. The server goes in order (procedure 2), or is killed
// with the change unsynced and recovers its database at the next start.
TEST(LensMountRestart, ACloseTheServerMissedIsSentOnceItIsBack)
{
    SKIP_WITHOUT_FUSE();
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed and recovered" : "stopped in order");
        MountedView m;
        mount_uncached(m);
        lensdtest::DrivenClock clock(m.root());
        if (killed)
            serve_unsynced(m, clock);
        const std::string text = "fifteen bytes!\n";
        const int fd = open((m.a() + "/src/new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_LE(0, fd) << strerror(errno) << m.err();
        ASSERT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
        if (killed) {
            ASSERT_EQ(0, kill(m.view().srv().pid(), SIGKILL));
            m.view().srv().wait_exit(10000);
        } else {
            m.view().stop();
        }
        EXPECT_EQ(-1, close(fd)) << "a close whose change reached no server";
        m.view().start(m.env());

        const vlmtest::RunResult r = m.sh("stat -c %s src/new && cat src/new");
        EXPECT_EQ(0, r.status) << r.err << m.err();
        EXPECT_EQ("15\n" + text, r.out);
        struct stat st {};
        ASSERT_EQ(0, stat((m.a() + "/src/new").c_str(), &st)) << strerror(errno) << m.err();
        EXPECT_EQ(15, st.st_size);
        const server_file_t f = on_server(m, "src/new");
        ASSERT_EQ(0, f.status);
        EXPECT_EQ(15u, f.vstat.fstat.size) << "what another client of the view sees";
        EXPECT_EQ(text, vlmtest::read_file(f.container));
        EXPECT_EQ(0, m.unmount()) << m.err();
    }
}

// A file kept open across a kill of its server and the recovery that
// follows: writes made after it reach the server, found again by the
// file's place; one that another client moved meanwhile cannot be told from
// one removed, so its sync and close fail; one removed here while open is
// gone, and its writes are the descriptor's alone, as on any file system.
TEST(LensMountRestart, WritesAfterARecoveryReachTheServerOrFail)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    lensdtest::DrivenClock clock(m.root());
    serve_unsynced(m, clock);
    const std::string a(5000, 'a'), b(5000, 'b');
    auto open_written = [&](const std::string &name) {
        const int fd = open((m.a() + "/src/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        EXPECT_LE(0, fd) << name << ": " << strerror(errno) << m.err();
        EXPECT_EQ((ssize_t)a.size(), pwrite(fd, a.data(), a.size(), 0)) << name;
        EXPECT_EQ(0, fsync(fd)) << name << ": " << strerror(errno);
        return fd;
    };
    const int kept = open_written("kept"), moved = open_written("moved"), removed = open_written("removed");
    // A file with two names, open by the one that goes before the recovery:
    // found again by the other.
    const int linked = open_written("linked");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(0, link((m.a() + "/src/linked").c_str(), (m.a() + "/src/other_name").c_str())) << strerror(errno);
    ASSERT_EQ(0, unlink((m.a() + "/src/linked").c_str())) << strerror(errno);
    ASSERT_EQ(0, unlink((m.a() + "/src/removed").c_str())) << strerror(errno);
    kill_and_recover(m);

    // Another client moves one of them.
    {
        using namespace lensdtest;
        const Answer src = lookup(m.view().cl(), TCP, m.view().root().file, "src");
        ASSERT_EQ(0, src.status);
        ASSERT_EQ(0, ns_rename(m.view().cl(), TCP, src.file, "moved", src.file, "elsewhere").status);
    }

    ASSERT_EQ((ssize_t)b.size(), pwrite(kept, b.data(), b.size(), 5000));
    EXPECT_EQ(0, fsync(kept)) << strerror(errno) << m.err();
    EXPECT_EQ(0, close(kept)) << strerror(errno) << m.err();
    struct stat st {};
    ASSERT_EQ(0, stat((m.a() + "/src/kept").c_str(), &st)) << strerror(errno);
    EXPECT_EQ(10000, st.st_size);
    EXPECT_EQ(a + b, vlmtest::read_file(m.a() + "/src/kept"));
    const server_file_t f = on_server(m, "src/kept");
    ASSERT_EQ(0, f.status);
    EXPECT_EQ(10000u, f.vstat.fstat.size) << "what another client of the view sees";

    ASSERT_EQ((ssize_t)b.size(), pwrite(moved, b.data(), b.size(), 5000));
    EXPECT_EQ(-1, fsync(moved)) << "a sync whose size the server did not take";
    EXPECT_EQ(ESTALE, errno) << strerror(errno);
    EXPECT_EQ(-1, close(moved)) << "a close whose size the server did not take";

    ASSERT_EQ((ssize_t)b.size(), pwrite(linked, b.data(), b.size(), 5000));
    EXPECT_EQ(0, close(linked)) << strerror(errno) << m.err();
    EXPECT_EQ(a + b, vlmtest::read_file(m.a() + "/src/other_name"));
    EXPECT_EQ(10000u, on_server(m, "src/other_name").vstat.fstat.size);

    ASSERT_EQ((ssize_t)b.size(), pwrite(removed, b.data(), b.size(), 5000));
    EXPECT_EQ(0, fsync(removed)) << strerror(errno) << m.err();
    char buf[4] = {};
    EXPECT_EQ(1, pread(removed, buf, 1, 9999));
    EXPECT_EQ('b', buf[0]);
    EXPECT_EQ(0, close(removed)) << strerror(errno) << m.err();
    EXPECT_EQ(0, m.unmount()) << m.err();
}

// A file a user keeps open for writing in a directory that was closed to
// her after the open (chmod 0700 by its owner, root), across a kill of the
// server and the recovery that follows: finding the file again by its place
// is the mount's own business, not a walk of hers, so her sync and close
// reach the server, which decides them as hers.
TEST(LensMountRestart, AFileOpenInADirectoryClosedToItsWriterOutlivesARecovery)
{
    SKIP_WITHOUT_FUSE();
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user takes root";
    MountedView m(true);
    lensdtest::DrivenClock clock(m.root());
    serve_unsynced(m, clock);
    const std::string pd = m.a() + "/pd", path = pd + "/f", a = "fifteen bytes!\n", b = "and five more\n";
    ASSERT_EQ(0, mkdir(pd.c_str(), 0755)) << strerror(errno) << m.err();
    make_shared_file(m, path, "");
    ASSERT_FALSE(HasFatalFailure());
    // Alice opens and writes the file; root closes the directory and the
    // server is killed and recovers; she writes again, syncs and closes.
    Turns turns;
    std::thread parent_side([&] {
        if (!turns.at_step()) // opened and written
            return;
        EXPECT_EQ(0, chmod(pd.c_str(), 0700)) << strerror(errno);
        kill_and_recover(m);
        turns.go();
    });
    const int rc = mounttest::as_user(mounttest::ALICE, [&] {
        const int afd = open(path.c_str(), O_WRONLY);
        if (afd < 0)
            return 1;
        if (write(afd, a.data(), a.size()) != (ssize_t)a.size())
            return 2;
        if (!turns.step())
            return 3;
        if (write(afd, b.data(), b.size()) != (ssize_t)b.size())
            return 4;
        if (fsync(afd) != 0)
            return errno == ESTALE ? 10 : 11;
        return close(afd) == 0 ? 0 : errno == ESTALE ? 12 : 13;
    });
    turns.child_done();
    parent_side.join();
    EXPECT_EQ(0, rc) << "1..4: a step failed; 10, 11: the sync (ESTALE, another); 12, 13: the close" << m.err();
    const server_file_t f = on_server(m, "pd/f");
    ASSERT_EQ(0, f.status);
    EXPECT_EQ(a.size() + b.size(), f.vstat.fstat.size) << "what another client of the view sees";
    EXPECT_EQ(a + b, vlmtest::read_file(f.container));
    EXPECT_EQ(0, m.unmount()) << m.err();
}

// A process whose working directory is a view-private directory goes on
// working in it after its server was killed and recovered: the mount finds
// the directory (and the one above it) again by their places.
TEST(LensMountRestart, AViewPrivateDirectoryInUseOutlivesARecovery)
{
    SKIP_WITHOUT_FUSE();
    MountedView m;
    mount_uncached(m);
    lensdtest::DrivenClock clock(m.root());
    serve_unsynced(m, clock);
    const std::string pd = m.a() + "/pd";
    ASSERT_EQ(0, mkdir(pd.c_str(), 0755)) << strerror(errno) << m.err();
    ASSERT_EQ(0, mkdir((pd + "/sub").c_str(), 0755)) << strerror(errno);
    vlmtest::write_file(pd + "/sub/f", "in sub\n");
    const int dfd = open((pd + "/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_LE(0, dfd) << strerror(errno);
    struct stat before {};
    ASSERT_EQ(0, fstat(dfd, &before));
    kill_and_recover(m);

    struct stat after {};
    EXPECT_EQ(0, fstat(dfd, &after)) << strerror(errno) << m.err();
    EXPECT_EQ(before.st_ino, after.st_ino);
    int err = 0;
    EXPECT_EQ((std::set<std::string>{".", "..", "f"}), listed(dfd, &err));
    EXPECT_EQ(0, err) << strerror(err);
    // A shell working in it, as a process whose working directory it is.
    const pid_t pid = fork();
    if (pid == 0) {
        if (fchdir(dfd) != 0)
            _exit(100);
        execl("/bin/sh", "sh", "-c", "ls . | grep -qx f && cat f | grep -qx 'in sub' && echo made > g && ls -a .. "
                                     "| grep -qx sub", (char *)nullptr);
        _exit(101);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << m.err();
    EXPECT_EQ("made\n", vlmtest::read_file(pd + "/sub/g"));
    close(dfd);
    EXPECT_EQ(0, m.unmount()) << m.err();
}

// A file cut while its server is away through the descriptor of a user
// who is not its owner (a cut the mount does not hold): its container may
// be cut before the server was to be told. Whatever the cut answered, once
// a server runs again and the descriptor is closed, the server's size and
// the data are one: the cut reached the server, or the data was never cut.
TEST(LensMountRestart, ACutTheServerWasNotToldOfIsNotForgotten)
{
    SKIP_WITHOUT_FUSE();
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user takes root";
    MountedView m(true);
    const std::string path = m.a() + "/src/cut", text = "fifteen bytes!\n";
    make_shared_file(m, path, text);
    ASSERT_FALSE(HasFatalFailure());
    // Alice opens the file, cuts it while the server is away, and closes it
    // once the server is back; the steps in turn.
    Turns turns;
    std::thread parent_side([&] {
        if (turns.at_step()) { // opened
            m.view().stop();
            turns.go();
        }
        if (turns.at_step()) { // cut
            m.view().start(m.env());
            turns.go();
        }
    });
    const int rc = mounttest::as_user(mounttest::ALICE, [&] {
        const int afd = open(path.c_str(), O_WRONLY);
        if (afd < 0)
            return 1;
        if (!turns.step())
            return 2;
        (void)ftruncate(afd, 5);
        if (!turns.step())
            return 3;
        (void)close(afd);
        return 0;
    });
    turns.child_done();
    parent_side.join();
    ASSERT_EQ(0, rc);
    const server_file_t f = on_server(m, "src/cut");
    ASSERT_EQ(0, f.status);
    const std::string data = vlmtest::read_file(f.container);
    EXPECT_EQ(data.size(), f.vstat.fstat.size) << "the server's size against the container's";
    EXPECT_EQ(text.substr(0, data.size()), data);
    EXPECT_EQ(data, vlmtest::read_file(path));
    EXPECT_EQ(0, m.unmount()) << m.err();
}

// A chmod that lands while a close's setattr is on its way (held by the
// mount, as root's that takes no right away is) is not cleared by that
// call's answer, nor left behind: answered, the release sends it in a call of its own; failed past
// its time-out, the chmod and the size reach the server at the next open
// once it answers again.
TEST(LensMountRestart, AChmodWhileACloseIsOnItsWayReachesTheServer)
{
    SKIP_WITHOUT_FUSE();
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "the release's call answered" : "the release's call failed");
        MountedView m;
        ASSERT_EQ(0, m.unmount());
        vlmtest::ClockFile clock;
        mounttest::ClockReads reads(clock.path());
        // The lifetimes run on the same clock: they outlast its moves past
        // the time-out, so that no name or attributes kept expire meanwhile.
        m.mount({"-o", "timeout=3600,entry_timeout=36000,attr_timeout=36000"},
                {"VLM_TEST_LENSMOUNT_CLOCK=" + clock.path()});
        const std::string path = m.a() + "/src/c", text = "0123456789\n";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_LE(0, fd) << strerror(errno) << m.err();
        ASSERT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));

        mounttest::Stopped lensd(m.view().srv().pid());
        ASSERT_TRUE(lensd.ok());
        // Waits until the mount has read the clock n times more.
        auto clock_read = [&](unsigned long n) { return reads.reach(reads.count(0) + n); };
        // The close: its flush (one call) fails past the time-out.
        int close_rc = 0;
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            close_rc = close(fd);
            closed = true;
        });
        const bool flushing = clock_read(2);
        // Past the time-out until the flush has its answer: a move made
        // before the call took its deadline (the mount reads the clock for
        // lifetimes too) does not end it. A few moves at most, well inside
        // the lifetimes.
        for (int moves = 0; moves < 5 && !closed; moves++) {
            clock.advance(3601);
            for (int i = 0; i < 2000 && !closed; i++)
                (void)reads.count(1);
        }
        if (!closed)
            lensd.resume(); // lets the close end, for the test to fail rather than hang
        closer.join();
        ASSERT_TRUE(flushing) << "no flush on its way";
        EXPECT_EQ(-1, close_rc);
        // Then the release sends the changes again, and waits for the server.
        ASSERT_TRUE(clock_read(2)) << "no release on its way";
        ASSERT_EQ(0, chmod(path.c_str(), 0664)) << strerror(errno) << m.err();
        if (!answered) {
            // The call fails once it reads the clock past its time-out (its
            // waits are long while the time-out is far).
            const unsigned long before = reads.count(0);
            clock.advance(3601);
            ASSERT_TRUE(reads.reach(before + 1)) << "the release's call did not end";
        }
        lensd.resume();

        // What the server has, looked at by another client; with the call
        // failed, each open of the file (once its release is over) is a
        // chance to send.
        mode_t mode = 0;
        uint64_t size = 0;
        for (int i = 0; i < 2000 && mode != 0664; i++) {
            if (!answered) {
                const int rd = open(path.c_str(), O_RDONLY);
                ASSERT_LE(0, rd) << strerror(errno) << m.err();
                close(rd);
            }
            const server_file_t f = on_server(m, "src/c");
            ASSERT_EQ(0, f.status);
            mode = f.vstat.fstat.mode & 07777;
            size = f.vstat.fstat.size;
        }
        EXPECT_EQ(0664u, mode) << m.err();
        EXPECT_EQ(text.size(), size);
        struct stat st {};
        ASSERT_EQ(0, stat(path.c_str(), &st)) << strerror(errno);
        EXPECT_EQ(0664u, st.st_mode & 07777);
        EXPECT_EQ(text, vlmtest::read_file(path));
        EXPECT_EQ(0, m.unmount()) << m.err();
    }
}

} // namespace
