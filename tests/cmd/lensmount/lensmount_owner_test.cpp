// A view owned by another local user (alice), mounted by root for every
// user: what the owner plants in the view's storage (links in place of its
// directories, a fifo in place of a container) reaches no file of root's
// and holds up no one; and a change the server refuses (after a chmod
// through a second mount, which the first one's kernel has not seen) leaves
// the container as it was.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include "tests/cmd/lensmount/lensmount_relay.h"

namespace {

using mounttest::ALICE;
using mounttest::err_of;
using mounttest::BOB;
using mounttest::MountedView;
using mounttest::Probe;
using mounttest::RootsFiles;

// The view's owner, and the user who reads it through root's mount.
constexpr uid_t VIEW_OWNER = ALICE, READER = BOB;

// The container of a view-private file as the storage has it: its path
// below the view's storage directory, found by its name ("" when none).
std::string container_named(const std::string &view, const std::string &name)
{
    for (const std::string &d : lensdtest::names_in(view + "/.s"))
        for (const std::string &f : lensdtest::names_in(view + "/.s/" + d))
            if (f.find(name) != std::string::npos)
                return ".s/" + d + "/" + f;
    return "";
}

// Writes text into a new file at path with mode (the umask aside).
int make_with(const std::string &path, const std::string &text, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return errno;
    const bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size() && fchmod(fd, mode) == 0;
    return close(fd) == 0 && ok ? 0 : EIO;
}

TEST(LensMountOwner, LinksPlantedInTheStorageReachNoFileOfRoots)
{
    SKIP_WITHOUT_FUSE();
    if (geteuid() != 0)
        GTEST_SKIP() << "a view of another user mounted by root takes root";
    MountedView m(true, "", VIEW_OWNER);
    RootsFiles roots(m.root());
    const std::string view = m.view().site().view(), src = m.a() + "/src/open";
    ASSERT_EQ(0, mkdir(src.c_str(), 0777)) << m.err();
    ASSERT_EQ(0, chmod(src.c_str(), 0777));
    ASSERT_EQ(0, make_with(src + "/kept", "kept text\n", 0644)) << m.err();
    const std::string kept = container_named(view, "kept");
    ASSERT_FALSE(kept.empty());
    struct stat st {};
    ASSERT_EQ(0, stat((view + "/" + kept).c_str(), &st));
    EXPECT_EQ(VIEW_OWNER, st.st_uid) << "a container made by root's mount is the owner's";

    // The owner puts a link to root's directory in place of every directory
    // of the pool, and root's directory holds a file under the container's
    // name.
    const std::string leaf = kept.substr(kept.rfind('/') + 1);
    vlmtest::write_file(roots.dir + "/" + leaf, "root's file under the container's name\n");
    chmod((roots.dir + "/" + leaf).c_str(), 0600);
    const std::string before = roots.listing();
    ASSERT_EQ(0, mounttest::as_user(VIEW_OWNER, [&] {
        for (const std::string &d : lensdtest::names_in(view + "/.s")) {
            const std::string p = view + "/.s/" + d;
            struct stat ds {};
            if (lstat(p.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode) || d == "lost+found")
                continue;
            if (rename(p.c_str(), (p + ".moved").c_str()) != 0 || symlink(roots.dir.c_str(), p.c_str()) != 0)
                return errno;
        }
        return 0;
    }));

    // Root and another user read, append and create: every container is
    // refused, and root's files stay as they were.
    struct Row {
        const char *what;
        uid_t who;
        std::function<int()> fn;
    } rows[] = {
        {"root reads", 0, [&] { return vlmtest::read_file(src + "/kept").empty() ? EIO : 0; }},
        {"the reader reads", READER,
         [&] {
             const int fd = open((src + "/kept").c_str(), O_RDONLY);
             return fd < 0 ? errno : (close(fd), 0);
         }},
        {"root appends", 0,
         [&] {
             const int fd = open((src + "/kept").c_str(), O_WRONLY | O_APPEND);
             if (fd < 0)
                 return errno;
             const bool ok = write(fd, "root's words\n", 13) == 13;
             return close(fd) == 0 && ok ? 0 : EIO;
         }},
        {"root creates", 0, [&] { return make_with(src + "/made_by_root", "made\n", 0644); }},
        {"the owner creates", VIEW_OWNER, [&] { return make_with(src + "/made_by_owner", "owner's text\n", 0644); }},
        {"root truncates by name", 0, [&] { return err_of(truncate((src + "/kept").c_str(), 0)); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Probe p(m, r.who, r.fn);
        EXPECT_EQ(EIO, p.result()) << m.err();
    }
    EXPECT_EQ(before, roots.listing());
    EXPECT_EQ("root's secret\n", vlmtest::read_file(roots.dir + "/secret"));

    // The mount goes on serving what the owner did not touch.
    EXPECT_EQ(mounttest::README_TEXT, vlmtest::read_file(m.a() + "/README")) << m.err();
    EXPECT_EQ(0, m.unmount()) << m.err();
}

// The owner hides a file in a directory of mode 0700: another user reads
// neither its bytes nor its name from the view's storage, where the pool,
// its directories and the containers root's mount makes are the owner's
// alone (the pool as the view was made, tightened by lensd's start), and
// neither does he list the database beside it.
TEST(LensMountOwner, AHiddenFilesBytesAndNameStayInTheOwnersStorage)
{
    SKIP_WITHOUT_FUSE();
    if (geteuid() != 0)
        GTEST_SKIP() << "a view of another user mounted by root takes root";
    MountedView m(true, "", VIEW_OWNER);
    const std::string view = m.view().site().view(), open_dir = m.a() + "/src/open", dir = open_dir + "/p";
    const std::string key = "the owner's key\n";
    ASSERT_EQ(0, mkdir(open_dir.c_str(), 0777)) << m.err();
    ASSERT_EQ(0, chmod(open_dir.c_str(), 0777));
    ASSERT_EQ(0, mounttest::as_user(VIEW_OWNER, [&] {
        return mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), 0700) == 0 ? make_with(dir + "/key", key, 0600)
                                                                                 : errno;
    })) << m.err();
    const std::string container = container_named(view, "key");
    ASSERT_FALSE(container.empty());
    const auto mode_of = [&](const std::string &rel) {
        struct stat st {};
        return lstat((view + "/" + rel).c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0u;
    };
    EXPECT_EQ(0700u, mode_of(".s"));
    EXPECT_EQ(0700u, mode_of(container.substr(0, container.rfind('/'))));
    EXPECT_EQ(0600u, mode_of(container));
    EXPECT_EQ(0700u, mode_of("db"));

    const auto open_errno = [](const std::string &path, int flags) {
        const int fd = open(path.c_str(), flags);
        return fd < 0 ? errno : (close(fd), 0);
    };
    struct Row {
        const char *what;
        std::function<int()> fn;
        int err;
    } rows[] = {
        {"reads it through the mount", [&] { return open_errno(dir + "/key", O_RDONLY); }, EACCES},
        {"reads its container", [&] { return open_errno(view + "/" + container, O_RDONLY); }, EACCES},
        {"lists the pool", [&] { return open_errno(view + "/.s", O_RDONLY | O_DIRECTORY); }, EACCES},
        {"lists a directory of the pool",
         [&] { return open_errno(view + "/" + container.substr(0, container.rfind('/')), O_RDONLY | O_DIRECTORY); },
         EACCES},
        {"lists the database", [&] { return open_errno(view + "/db", O_RDONLY | O_DIRECTORY); }, EACCES},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.err, mounttest::as_user(READER, r.fn)) << m.err();
    }
    // The owner reads it, through the mount and from her storage.
    EXPECT_EQ(0, mounttest::as_user(VIEW_OWNER, [&] {
        return vlmtest::read_file(dir + "/key") == key && vlmtest::read_file(view + "/" + container) == key ? 0 : EIO;
    })) << m.err();
    EXPECT_EQ(0, m.unmount()) << m.err();
}

// One user holds open as many files through root's mount as it lets him:
// his opens of one file share one of the mount's descriptors, his opens
// of many end with EMFILE at his share of them, and root and another user
// open and make files meanwhile.
TEST(LensMountOwner, OneUsersOpenFilesStarveNoOtherUser)
{
    SKIP_WITHOUT_FUSE();
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as other users takes root";
    MountedView m(true);
    ASSERT_EQ(0, m.unmount());
    // The mount's descriptors: 256, a user's share of them 56.
    struct rlimit before {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &before));
    const struct rlimit low = {256, before.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    m.mount();
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &before));
    const std::string dir = m.a() + "/src/many";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0777)) << m.err();
    ASSERT_EQ(0, chmod(dir.c_str(), 0777));
    constexpr int FILES = 120, AGAIN = 300;
    for (int i = 0; i < FILES; i++) {
        const std::string f = dir + "/f" + std::to_string(i);
        vlmtest::write_file(f, "x");
        ASSERT_EQ(0, chmod(f.c_str(), 0666));
    }
    // The user's process holds what it opened until told to end.
    int report[2], hold[2];
    ASSERT_EQ(0, pipe(report));
    ASSERT_EQ(0, pipe(hold));
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        close(hold[1]);
        if (setgroups(0, nullptr) != 0 || setresgid(BOB, BOB, BOB) != 0 || setresuid(BOB, BOB, BOB) != 0)
            _exit(200);
        int counts[3] = {0, 0, 0}; // the same file again, other files, the errno that ended them
        for (; counts[0] < AGAIN && open((dir + "/f0").c_str(), O_RDONLY) >= 0; counts[0]++) {
        }
        for (int i = 1; i < FILES; i++, counts[1]++)
            if (open((dir + "/f" + std::to_string(i)).c_str(), O_RDWR) < 0) {
                counts[2] = errno;
                break;
            }
        (void)!write(report[1], counts, sizeof counts);
        char c;
        (void)!read(hold[0], &c, 1);
        _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    int counts[3] = {};
    ASSERT_EQ((ssize_t)sizeof counts, read(report[0], counts, sizeof counts));
    EXPECT_EQ(AGAIN, counts[0]) << "one file opened again holds one descriptor of the mount's";
    EXPECT_LT(counts[1], FILES - 1);
    EXPECT_GT(counts[1], 20);
    EXPECT_EQ(EMFILE, counts[2]) << m.err();
    // Everybody else is served meanwhile.
    EXPECT_EQ("x", vlmtest::read_file(dir + "/f" + std::to_string(FILES - 1))) << m.err();
    EXPECT_EQ(0, mounttest::as_user(ALICE, [&] {
        const int fd = open((dir + "/f" + std::to_string(FILES - 1)).c_str(), O_RDWR);
        return fd < 0 ? errno : (close(fd), 0);
    })) << m.err();
    EXPECT_EQ(0, mounttest::as_user(ALICE, [&] { return make_with(dir + "/alices", "made\n", 0644); })) << m.err();
    close(hold[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(report[0]);
    EXPECT_EQ(0, m.unmount()) << m.err();
}

// The owner makes a file's container a fifo: a read answers EIO at once,
// for each of many readers, and the mount serves everyone else meanwhile.
TEST(LensMountOwner, AFifoInPlaceOfAContainerFreezesNothing)
{
    SKIP_WITHOUT_FUSE();
    if (geteuid() != 0)
        GTEST_SKIP() << "a view of another user mounted by root takes root";
    MountedView m(true, "", VIEW_OWNER);
    const std::string view = m.view().site().view(), src = m.a() + "/src";
    ASSERT_EQ(0, make_with(src + "/piped", "seventeen bytes!\n", 0644)) << m.err();
    const std::string container = view + "/" + container_named(view, "piped");
    ASSERT_EQ(0, mounttest::as_user(VIEW_OWNER, [&] {
        return unlink(container.c_str()) == 0 && mkfifo(container.c_str(), 0666) == 0 ? 0 : errno;
    }));
    // Should the mount wait on the fifo after all, a writer lets it go, so
    // that the mount can be ended; the check has failed by then.
    mounttest::FifoWriters writer({container});
    const auto unblock = [&] { writer.let_go(); };

    std::vector<std::unique_ptr<Probe>> readers;
    for (int i = 0; i < 12; i++) {
        readers.push_back(std::make_unique<Probe>(m, READER, [&] {
            const int fd = open((src + "/piped").c_str(), O_RDONLY);
            return fd < 0 ? errno : (close(fd), 0);
        }));
        readers.back()->unstick = unblock;
    }
    Probe lister(m, 0, [&] { return lensdtest::names_in(m.a()).empty() ? EIO : 0; });
    lister.unstick = unblock;
    EXPECT_EQ(0, lister.result(30000)) << m.err();
    for (auto &r : readers)
        EXPECT_EQ(EIO, r->result(30000)) << m.err();
    EXPECT_EQ(mounttest::HELLO_TEXT, vlmtest::read_file(src + "/hello.c")) << m.err();
    EXPECT_EQ(0, m.unmount()) << m.err();
}

// A second lensmount of the same view, at root/mnt2.
class SecondMount {
public:
    explicit SecondMount(MountedView &m) : mnt_(m.root() + "/mnt2")
    {
        mkdir(mnt_.c_str(), 0755);
        int out = -1;
        pid_ = vlmtest::start_program({vlmtest::program_path("lensmount"), "-f", "test_view", mnt_}, m.env(),
                                      m.root() + "/lensmount2.err", &out, true);
        close(out);
        // Until it is there or the daemon has ended (left for the destructor
        // to reap), however long that takes.
        for (siginfo_t si{}; !mounttest::live_mount(mnt_); usleep(10000)) {
            si.si_pid = 0;
            if (waitid(P_PID, (id_t)pid_, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_)
                break;
        }
    }
    ~SecondMount()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        if (mounttest::mounted(mnt_))
            umount2(mnt_.c_str(), MNT_DETACH);
    }
    SecondMount(const SecondMount &) = delete;
    SecondMount &operator=(const SecondMount &) = delete;
    bool live() const { return mounttest::live_mount(mnt_); }
    std::string a() const { return mnt_ + "/vobs/a"; }

private:
    std::string mnt_;
    pid_t pid_ = -1;
};

// The owner of a file takes another user's write away through a second
// mount, which the first mount's kernel does not learn of (it keeps the
// old mode for an hour here): a truncation or a write by that user through
// the first mount is refused by the server before the container changes.
TEST(LensMountOwner, AChangeTheServerRefusesLeavesTheContainerAsItWas)
{
    SKIP_WITHOUT_FUSE();
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as other users takes root";
    MountedView m(true);
    ASSERT_EQ(0, m.unmount());
    m.mount({"-o", "attr_timeout=3600,entry_timeout=3600"});
    SecondMount second(m);
    ASSERT_TRUE(second.live()) << vlmtest::read_file(m.root() + "/lensmount2.err");
    const std::string shared = m.a() + "/src/shared", file = shared + "/alices_file", text = "seventeen bytes!\n";
    ASSERT_EQ(0, mkdir(shared.c_str(), 0777)) << m.err();
    ASSERT_EQ(0, chmod(shared.c_str(), 0777));
    ASSERT_EQ(0, mounttest::as_user(ALICE, [&] { return make_with(file, text, 0666); })) << m.err();
    // The other user's kernel learns the mode 0666.
    ASSERT_EQ(0, mounttest::as_user(BOB, [&] {
        struct stat st {};
        return stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) == 0666 ? 0 : EINVAL;
    }));
    ASSERT_EQ(0, mounttest::as_user(ALICE, [&] { return err_of(chmod((second.a() + "/src/shared/alices_file").c_str(), 0644)); }));

    const std::string container = m.view().site().view() + "/" + container_named(m.view().site().view(), "alices_file");
    struct Row {
        const char *what;
        std::function<int()> fn;
    } rows[] = {
        {"truncate by name", [&] { return err_of(truncate(file.c_str(), 0)); }},
        {"open for writing", [&] {
             const int fd = open(file.c_str(), O_WRONLY);
             if (fd < 0)
                 return errno;
             const bool ok = write(fd, "bob", 3) == 3;
             return close(fd) == 0 && ok ? 0 : EIO;
         }},
        {"open with O_TRUNC", [&] {
             const int fd = open(file.c_str(), O_WRONLY | O_TRUNC);
             return fd < 0 ? errno : (close(fd), 0);
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(EACCES, mounttest::as_user(BOB, r.fn)) << m.err();
        EXPECT_EQ(text, vlmtest::read_file(container)) << "the container changed";
        struct stat st {};
        ASSERT_EQ(0, stat((second.a() + "/src/shared/alices_file").c_str(), &st));
        EXPECT_EQ((off_t)text.size(), st.st_size);
    }
    // The owner still may, through either mount.
    EXPECT_EQ(0, mounttest::as_user(ALICE, [&] { return err_of(truncate(file.c_str(), 4)); })) << m.err();
    EXPECT_EQ("seve", vlmtest::read_file(container));
    EXPECT_EQ(0, m.unmount()) << m.err();
}

} // namespace
