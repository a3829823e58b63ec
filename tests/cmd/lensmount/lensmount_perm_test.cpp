// Who may do what, judged against a plain directory: a host set up for
// several users (lensmkhostdata, a shared view of a user's, root's lensd
// and root's mount), where the view's owner, a member of the owner's group,
// another user and root take the same steps, one after the other, in a
// directory of the mount and in a plain directory beside it with the same
// owners and modes. After each step the answers (errno, and what the step
// read or saw) and the two trees (names, types, modes, owners, links,
// sizes, bytes, link texts, times set in the past) must agree; root's files
// outside the storages stay as they were.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/cmd/lensmount/lensmount_relay.h"
#include "tests/cmd/lensmount/lensmount_syscalls.h"

namespace permdiff {
namespace {

// The accounts: the view's owner, a member of the owner's group (his own
// group first), another user; and a group none of them is in.
constexpr uid_t OWNER = mounttest::ALICE, MEMBER = mounttest::BOB, OTHER = 7777;
// None of the accounts below lists 8888 among its groups, so even the owner of a file of this
// group counts as an outsider to it. The steps on alien and own/g8 need that to see what happens
// to the set-group bit when chmod, or a create, comes from somebody not of the group.
constexpr gid_t NO_ONES = 8888;

// The ids a step runs under. take hands uid, gid and groups to as_ids as they stand, so groups
// must name each group the account is to have: the member reaches the owner's files by their group
// bits only because OWNER is in his list.
struct account_t {
    const char *name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};
// The values index ACCOUNTS, so the two must keep the same order: OWN is 1 and picks the row
// "owner".
enum Who { ROOT, OWN, MEM, OTH };
// One row for each value of Who, in its order. A row added in the middle without its enumerator
// would make the later steps run as the wrong account, on both sides alike, and so without any
// difference to show it.
const account_t ACCOUNTS[] = {
    {"root", 0, 0, {0}},
    {"owner", OWNER, OWNER, {OWNER}},
    {"member", MEMBER, MEMBER, {MEMBER, OWNER}},
    {"other", OTHER, OTHER, {OTHER}},
};

// Microseconds since the epoch, both with a fraction, so that a loss of precision shows: the first
// is 1600000000 s and 250000000 ns, the second 1650000000 s and 1000 ns.
constexpr long long PAST_US = 1600000000250000, OTHER_PAST_US = 1650000000000001;

// --- What a step does: each answers 0 or the errno; seen gets what it read or saw.

int rc_of(int rc) { return rc == 0 ? 0 : errno; }

// Makes a new file holding text. O_EXCL turns a name that already exists into EEXIST instead of a
// write into the old file, and mode goes to open unchanged, so that the umask and the parent
// directory decide what the file gets.
int make(const std::string &p, mode_t mode, const std::string &text)
{
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0)
        return errno;
    // A short write counts as a failure too. The result is only kept here, because the descriptor
    // has to be closed in either case.
    const bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    // close stands first in the condition so that it runs even after a failed write. Either
    // failure becomes EIO, so the errno of a refused write is not told apart from that of a
    // refused close.
    return close(fd) == 0 && ok ? 0 : EIO;
}

// err, or when 0 the errno of the call next makes.
int then(int err, const std::function<int()> &next) { return err != 0 ? err : rc_of(next()); }

// A directory whose mode stands whatever the umask, given to uid and gid
// (-1: left as made).
int mkdir_then(const std::string &p, mode_t mode, uid_t uid = (uid_t)-1, gid_t gid = (gid_t)-1)
{
    // The calls run in this order and stop at the first that fails, whose errno is the answer; a
    // directory made before a failed chown stays behind. With uid and gid both -1 the chown is
    // skipped, and with one of them -1 chown leaves that id alone.
    if (mkdir(p.c_str(), 0700) != 0 || ((uid != (uid_t)-1 || gid != (gid_t)-1) && chown(p.c_str(), uid, gid) != 0))
        return errno;
    // chmod does not look at the umask, and it sets the sticky and set-group bits, which mkdir
    // need not take from its mode argument. A mode of 02770 therefore comes out whole here.
    return rc_of(chmod(p.c_str(), mode));
}

// Adds text to the end of a file that must exist: without O_CREAT a missing name answers ENOENT.
// The open asks for writing alone, so an account with write permission and no read permission gets
// through. As in make, a failed write or close is EIO.
int append(const std::string &p, const std::string &text)
{
    const int fd = open(p.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0)
        return errno;
    const bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    return close(fd) == 0 && ok ? 0 : EIO;
}

// A write, and what the writer's descriptor shows before the close.
int write_and_look(const std::string &p, const std::string &text, std::string *seen)
{
    const int fd = open(p.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0)
        return errno;
    // Zeroed because a failed write skips the fstat; the text below then reads "mode 0000 size 0"
    // rather than showing whatever was on the stack.
    struct stat st {};
    // The fstat comes after the write and before the close, so it shows whether the set-id bits
    // and the size have already changed for the process that holds the file open, not merely once
    // it is closed.
    const bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size() && fstat(fd, &st) == 0;
    char b[64];
    // The mask keeps the set-id and sticky bits beside the permissions and drops the file type. In
    // the step that uses this, the file was cut to 2 bytes before and "again\n" adds 6, so a
    // successful write shows size 8; a set-group bit still there would show as the leading 2 of
    // the mode.
    snprintf(b, sizeof b, "mode %04o size %lld", (unsigned)(st.st_mode & 07777), (long long)st.st_size);
    *seen = b;
    return close(fd) == 0 && ok ? 0 : EIO;
}

// Reads the start of a file, following a symbolic link to its target. An empty file answers 0 and
// leaves seen empty, which looks the same as a step that reports nothing.
int read_all(const std::string &p, std::string *seen)
{
    const int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0)
        return errno;
    char b[256];
    // A single read of at most 256 bytes: a longer file would be compared by its beginning only.
    // The texts the steps write are far shorter.
    const ssize_t n = read(fd, b, sizeof b);
    if (n > 0)
        seen->assign(b, (size_t)n);
    // errno is saved before the close, which may overwrite it.
    const int err = n < 0 ? errno : 0;
    close(fd);
    return err;
}

// Joins the names of a directory, each followed by a space. Answers are compared as text, so the
// order in which calls.list gives the names counts as well as the names themselves.
int list(const std::string &p, std::string *seen)
{
    difftest::SystemCalls calls;
    std::vector<difftest::DirEnt> names;
    const long rc = calls.list(p, &names);
    for (const auto &n : names)
        *seen += n.name + " ";
    // calls.list reports a failure as a negative errno, while the steps answer with positive ones:
    // -13 becomes 13.
    return rc < 0 ? (int)-rc : 0;
}

// Looks at the file by its name, with no descriptor open, where write_and_look asks through the
// writer's own. Taken right after it, this tells whether the state seen before the close is also
// the one left afterwards.
int look(const std::string &p, std::string *seen)
{
    struct stat st {};
    if (stat(p.c_str(), &st) != 0)
        return errno;
    *seen = difftest::stat_text(st, 0);
    return 0;
}

// Times in microseconds since the epoch, or NOW or OMIT; mtime_us as
// atime_us unless given.
constexpr long long NOW = -1, OMIT = -2;
// Sets times by name. An mtime_us of 0 means "the same as atime_us", so the epoch itself cannot be
// asked for as a modification time of its own. times(p, NOW) sets both to now, which write
// permission is enough for; times(p, OMIT, NOW) sets one alone, which utimensat grants to the
// owner or root only, even though the time is now.
int times(const std::string &p, long long atime_us, long long mtime_us = 0)
{
    // NOW and OMIT are negative and must be caught before the division, which would turn them into
    // times just before the epoch. Other values split into seconds and nanoseconds:
    // 1600000000250000 gives 1600000000 s, and the remaining 250000 µs times 1000 gives 250000000
    // ns.
    const auto ts = [](long long us) {
        return us == NOW    ? timespec{0, UTIME_NOW}
               : us == OMIT ? timespec{0, UTIME_OMIT}
                            : timespec{(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
    };
    const struct timespec both[2] = {ts(atime_us), ts(mtime_us != 0 ? mtime_us : atime_us)};
    return rc_of(utimensat(AT_FDCWD, p.c_str(), both, 0));
}

// An open of p for writing with flags, and with a cut to size through its
// descriptor when size >= 0.
int open_cut(const std::string &p, int flags, off_t size)
{
    // The steps pass either O_TRUNC with size -1, where the open itself cuts the file, or no flags
    // with a size, where the cut goes through the descriptor. The two reach the file system by
    // different calls, and both have to treat the set-id bits alike.
    const int fd = open(p.c_str(), O_WRONLY | flags);
    if (fd < 0)
        return errno;
    // A negative size skips ftruncate; otherwise its errno is taken at once, before close can
    // change it.
    const int err = size >= 0 && ftruncate(fd, size) != 0 ? errno : 0;
    // When the close fails, its errno replaces that of the cut.
    return close(fd) == 0 ? err : errno;
}

// --- The steps ---------------------------------------------------------------------------

// One step: who takes it, with which umask, and what it does below the
// side's top T.
struct step_t {
    // Index into ACCOUNTS.
    Who who;
    // Given for every step, since the modes of new files and directories depend on it; take sets
    // it just before the step runs.
    mode_t umask;
    // Used in the failure messages only; nothing checks it against what fn does.
    const char *what;
    // Runs once for each side, each time in a child process. It must build its paths from T, or
    // both sides would work on the same file, and it can leave nothing in memory for a later step:
    // only the directory tree and the text in seen outlive it.
    std::function<int(const std::string &T, std::string *seen)> fn;
};

// Opens the lambda of a step, with the parameters fn needs. It captures nothing, so a step depends
// on T alone.
#define S [](const std::string &T, std::string *seen) -> int
// Keeps a step that reports nothing from drawing an unused-parameter warning.
#define UNSEEN (void)seen

// The directories: own (0755), sticky (1777), grp (set-group, 2770), alien
// (the owner's, of a group none is in, 2777); T is root's, 0777.
const std::vector<step_t> &steps()
{
    // The steps build on each other, so their order is part of the test: sticky/sg gets 02666 anew
    // before further writes because an earlier writer may have taken the bit away. Many steps are
    // meant to be refused, yet none states its expected errno; the plain directory supplies it. A
    // step moved or removed changes what later ones find, and may turn a refusal for lack of
    // permission into a mere ENOENT.
    static const std::vector<step_t> s = {
        // The umask, and directories of each kind.
        {OWN, 022, "mkdir own 0777 under umask 022", S { UNSEEN; return rc_of(mkdir((T + "/own").c_str(), 0777)); }},
        {OWN, 022, "create own/f 0666 under umask 022",
         S { UNSEEN; return make(T + "/own/f", 0666, "owner's words\n"); }},
        {OWN, 077, "create own/private 0666 under umask 077",
         S { UNSEEN; return make(T + "/own/private", 0666, "private\n"); }},
        {OWN, 0, "mkdir sticky, chmod 1777",
         S { UNSEEN; return mkdir_then(T + "/sticky", 01777); }},
        {OWN, 0, "mkdir grp, chmod 2770",
         S { UNSEEN; return mkdir_then(T + "/grp", 02770); }},
        {ROOT, 0, "mkdir alien, give it to the owner and a group none is in, chmod 2777",
         S { UNSEEN; return mkdir_then(T + "/alien", 02777, OWNER, NO_ONES); }},

        // Creates in set-group directories take the directory's group.
        {MEM, 002, "creates grp/m_file 0666",
         S { UNSEEN; return make(T + "/grp/m_file", 0666, "member's\n"); }},
        {MEM, 002, "mkdir grp/m_dir 0777",
         S { UNSEEN; return rc_of(mkdir((T + "/grp/m_dir").c_str(), 0777)); }},
        {MEM, 0, "creates grp/m_sgid 02775",
         S { UNSEEN; return make(T + "/grp/m_sgid", 02775, "#!/bin/sh\n"); }},
        {OTH, 0, "creates alien/x_sgid 02777 (not of its group)",
         S { UNSEEN; return make(T + "/alien/x_sgid", 02777, "x\n"); }},
        {OTH, 0, "mkdir alien/x_dir 0777",
         S { UNSEEN; return rc_of(mkdir((T + "/alien/x_dir").c_str(), 0777)); }},
        {OWN, 0, "mkdir sticky/o_dir 07777",
         S { UNSEEN; return rc_of(mkdir((T + "/sticky/o_dir").c_str(), 07777)); }},
        {OTH, 0, "creates x_suid 06755 (his group)", S { UNSEEN; return make(T + "/x_suid", 06755, "x\n"); }},
        {OWN, 022, "chmod alien 02777 (not of its group)",
         S { UNSEEN; return rc_of(chmod((T + "/alien").c_str(), 02777)); }},
        {ROOT, 022, "mkdir grp/r_dir 0755",
         S { UNSEEN; return rc_of(mkdir((T + "/grp/r_dir").c_str(), 0755)); }},
        {ROOT, 0, "creates alien/r_sgid 02755", S { UNSEEN; return make(T + "/alien/r_sgid", 02755, "r\n"); }},

        // Creates in others' directories.
        {OTH, 022, "creates grp/x", S { UNSEEN; return make(T + "/grp/x", 0644, "x\n"); }},
        {OTH, 022, "creates own/x", S { UNSEEN; return make(T + "/own/x", 0644, "x\n"); }},
        {OTH, 022, "mkdir own/xd", S { UNSEEN; return rc_of(mkdir((T + "/own/xd").c_str(), 0755)); }},
        {MEM, 022, "creates own/m", S { UNSEEN; return make(T + "/own/m", 0644, "m\n"); }},
        {OTH, 022, "lists grp", S { return list(T + "/grp", seen); }},
        {MEM, 022, "lists grp", S { return list(T + "/grp", seen); }},
        {OTH, 022, "reads own/private", S { return read_all(T + "/own/private", seen); }},
        {MEM, 022, "reads grp/m_sgid", S { return read_all(T + "/grp/m_sgid", seen); }},

        // The sticky directory keeps others' names.
        {OWN, 0, "creates sticky/o_file 0666", S { UNSEEN; return make(T + "/sticky/o_file", 0666, "o\n"); }},
        {OTH, 022, "creates sticky/x_file", S { UNSEEN; return make(T + "/sticky/x_file", 0644, "x\n"); }},
        {OTH, 022, "removes sticky/o_file",
         S { UNSEEN; return rc_of(unlink((T + "/sticky/o_file").c_str())); }},
        {OTH, 022, "renames sticky/x_file over sticky/o_file",
         S { UNSEEN; return rc_of(rename((T + "/sticky/x_file").c_str(), (T + "/sticky/o_file").c_str())); }},
        {MEM, 022, "renames sticky/x_file",
         S { UNSEEN; return rc_of(rename((T + "/sticky/x_file").c_str(), (T + "/sticky/m_file").c_str())); }},
        {OWN, 022, "removes sticky/x_file (the directory is his)",
         S { UNSEEN; return rc_of(unlink((T + "/sticky/x_file").c_str())); }},
        {OTH, 022, "mkdir sticky/xd", S { UNSEEN; return rc_of(mkdir((T + "/sticky/xd").c_str(), 0755)); }},
        {MEM, 022, "removes sticky/xd", S { UNSEEN; return rc_of(rmdir((T + "/sticky/xd").c_str())); }},
        {OWN, 022, "removes sticky/xd", S { UNSEEN; return rc_of(rmdir((T + "/sticky/xd").c_str())); }},
        {MEM, 022, "appends to sticky/o_file (0666)",
         S { UNSEEN; return append(T + "/sticky/o_file", "member was here\n"); }},

        // Renames over others' files in a directory without the sticky bit.
        {OWN, 022, "creates o3", S { UNSEEN; return make(T + "/o3", 0644, "o3\n"); }},
        {OTH, 022, "creates x3", S { UNSEEN; return make(T + "/x3", 0644, "x3\n"); }},
        {OTH, 022, "renames x3 over the owner's o3",
         S { UNSEEN; return rc_of(rename((T + "/x3").c_str(), (T + "/o3").c_str())); }},
        {OTH, 022, "renames own/f out of own",
         S { UNSEEN; return rc_of(rename((T + "/own/f").c_str(), (T + "/stolen").c_str())); }},
        {MEM, 022, "renames o3 into own",
         S { UNSEEN; return rc_of(rename((T + "/o3").c_str(), (T + "/own/o3").c_str())); }},

        // chmod, the set-id bits among them.
        {OTH, 022, "chmod own/f 0777", S { UNSEEN; return rc_of(chmod((T + "/own/f").c_str(), 0777)); }},
        {MEM, 022, "chmod own/f 0666", S { UNSEEN; return rc_of(chmod((T + "/own/f").c_str(), 0666)); }},
        {OWN, 022, "chmod own/f 04755", S { UNSEEN; return rc_of(chmod((T + "/own/f").c_str(), 04755)); }},
        {OWN, 022, "chmod own/f 06755", S { UNSEEN; return rc_of(chmod((T + "/own/f").c_str(), 06755)); }},
        {ROOT, 022, "creates own/g8, gives it to the owner and a group none is in",
         S { UNSEEN;
             return then(make(T + "/own/g8", 0644, "g8\n"),
                         [&] { return chown((T + "/own/g8").c_str(), OWNER, NO_ONES); }); }},
        {OWN, 022, "chmod own/g8 02755 (not of its group)",
         S { UNSEEN; return rc_of(chmod((T + "/own/g8").c_str(), 02755)); }},
        {MEM, 022, "chmod grp/m_dir 0755 (his own)",
         S { UNSEEN; return rc_of(chmod((T + "/grp/m_dir").c_str(), 0755)); }},

        // chown.
        {OWN, 022, "chown own/f to other",
         S { UNSEEN; return rc_of(chown((T + "/own/f").c_str(), OTHER, (gid_t)-1)); }},
        {OWN, 022, "chgrp own/f to other's group",
         S { UNSEEN; return rc_of(chown((T + "/own/f").c_str(), (uid_t)-1, OTHER)); }},
        {OWN, 022, "chgrp own/f to his own group (06755)",
         S { UNSEEN; return rc_of(chown((T + "/own/f").c_str(), (uid_t)-1, OWNER)); }},
        {MEM, 022, "chgrp grp/m_file to his first group",
         S { UNSEEN; return rc_of(chown((T + "/grp/m_file").c_str(), (uid_t)-1, MEMBER)); }},
        {MEM, 022, "chgrp grp/m_file to other's group",
         S { UNSEEN; return rc_of(chown((T + "/grp/m_file").c_str(), (uid_t)-1, OTHER)); }},
        {MEM, 022, "chown grp/m_file to himself",
         S { UNSEEN; return rc_of(chown((T + "/grp/m_file").c_str(), MEMBER, (gid_t)-1)); }},
        {OWN, 022, "chown own/private to the member",
         S { UNSEEN; return rc_of(chown((T + "/own/private").c_str(), MEMBER, (gid_t)-1)); }},
        {ROOT, 022, "chown own/private to other",
         S { UNSEEN; return rc_of(chown((T + "/own/private").c_str(), OTHER, OTHER)); }},
        {OWN, 022, "chmod own/g8 06755 again",
         S { UNSEEN; return rc_of(chmod((T + "/own/g8").c_str(), 06755)); }},
        {ROOT, 022, "chown own/g8 (04755) to the member",
         S { UNSEEN; return rc_of(chown((T + "/own/g8").c_str(), MEMBER, OWNER)); }},

        // utimens: explicit times for the owner alone, now for a writer too.
        {OWN, 022, "sets own/f's times", S { UNSEEN; return times(T + "/own/f", PAST_US); }},
        {OWN, 022, "sets grp/m_sgid's times (not his)",
         S { UNSEEN; return times(T + "/grp/m_sgid", PAST_US); }},
        {MEM, 022, "sets own/f's times", S { UNSEEN; return times(T + "/own/f", PAST_US); }},
        {MEM, 022, "sets own/f's times to now (may not write it)",
         S { UNSEEN; return times(T + "/own/f", NOW); }},
        {MEM, 022, "sets sticky/o_file's times to now (may write it)",
         S { UNSEEN; return times(T + "/sticky/o_file", NOW); }},
        {MEM, 022, "sets sticky/o_file's times",
         S { UNSEEN; return times(T + "/sticky/o_file", OTHER_PAST_US); }},
        {MEM, 022, "sets sticky/o_file's modification time alone to now",
         S { UNSEEN; return times(T + "/sticky/o_file", OMIT, NOW); }},
        {MEM, 022, "sets sticky/o_file's modification time alone",
         S { UNSEEN; return times(T + "/sticky/o_file", OMIT, PAST_US); }},
        {OTH, 022, "sets own/private's times (his)",
         S { UNSEEN; return times(T + "/own/private", OTHER_PAST_US); }},
        {ROOT, 022, "sets sticky/o_file's times", S { UNSEEN; return times(T + "/sticky/o_file", PAST_US); }},

        // Truncations.
        {MEM, 022, "truncates sticky/o_file to 3",
         S { UNSEEN; return rc_of(truncate((T + "/sticky/o_file").c_str(), 3)); }},
        {OTH, 022, "truncates own/f", S { UNSEEN; return rc_of(truncate((T + "/own/f").c_str(), 0)); }},
        {OTH, 022, "truncates grp/m_file",
         S { UNSEEN; return rc_of(truncate((T + "/grp/m_file").c_str(), 0)); }},

        // Writes and cuts take the set-id bits away: the set-user bit for
        // anybody but root, the set-group bit where group execute is on or
        // the writer is not of the file's group.
        {OWN, 0, "creates sticky/sg 02666",
         S { UNSEEN;
             return then(make(T + "/sticky/sg", 0666, "sg\n"),
                         [&] { return chmod((T + "/sticky/sg").c_str(), 02666); }); }},
        {MEM, 022, "appends to sticky/sg (02666, of its group)",
         S { UNSEEN; return append(T + "/sticky/sg", "member\n"); }},
        {OTH, 022, "appends to sticky/sg (02666, not of its group)",
         S { UNSEEN; return append(T + "/sticky/sg", "other\n"); }},
        {OWN, 022, "chmod sticky/sg 02666",
         S { UNSEEN; return rc_of(chmod((T + "/sticky/sg").c_str(), 02666)); }},
        {OTH, 022, "truncates sticky/sg (02666)",
         S { UNSEEN; return rc_of(truncate((T + "/sticky/sg").c_str(), 2)); }},
        {OWN, 022, "chmod sticky/sg 02666 once more",
         S { UNSEEN; return rc_of(chmod((T + "/sticky/sg").c_str(), 02666)); }},
        {OTH, 022, "writes sticky/sg (02666) and looks before the close",
         S { return write_and_look(T + "/sticky/sg", "again\n", seen); }},
        {OTH, 022, "looks at sticky/sg", S { return look(T + "/sticky/sg", seen); }},
        {OWN, 022, "chmod sticky/sg 02676",
         S { UNSEEN; return rc_of(chmod((T + "/sticky/sg").c_str(), 02676)); }},
        {MEM, 022, "appends to sticky/sg (02676: group execute)",
         S { UNSEEN; return append(T + "/sticky/sg", "member\n"); }},
        {OWN, 022, "chmod sticky/sg 06777",
         S { UNSEEN; return rc_of(chmod((T + "/sticky/sg").c_str(), 06777)); }},
        {ROOT, 022, "appends to sticky/sg (06777)", S { UNSEEN; return append(T + "/sticky/sg", "root\n"); }},
        {MEM, 022, "appends to sticky/sg (06777)", S { UNSEEN; return append(T + "/sticky/sg", "member\n"); }},
        {OWN, 022, "chmod sticky/sg 04666",
         S { UNSEEN; return rc_of(chmod((T + "/sticky/sg").c_str(), 04666)); }},
        {OWN, 022, "appends to sticky/sg (04666)", S { UNSEEN; return append(T + "/sticky/sg", "owner\n"); }},
        {OWN, 022, "chmod sticky/sg 02666 and a last time",
         S { UNSEEN; return rc_of(chmod((T + "/sticky/sg").c_str(), 02666)); }},
        {OWN, 022, "appends to sticky/sg (02666, of his group)",
         S { UNSEEN; return append(T + "/sticky/sg", "owner\n"); }},
        {OWN, 022, "chmod sticky/sg 02666 for the opens",
         S { UNSEEN; return rc_of(chmod((T + "/sticky/sg").c_str(), 02666)); }},
        {OTH, 022, "opens sticky/sg with O_TRUNC (02666)",
         S { UNSEEN; return open_cut(T + "/sticky/sg", O_TRUNC, -1); }},
        {OWN, 022, "chmod sticky/sg 02666 for the descriptor's cut",
         S { UNSEEN; return rc_of(chmod((T + "/sticky/sg").c_str(), 02666)); }},
        {OTH, 022, "cuts sticky/sg through a descriptor (02666)",
         S { UNSEEN; return open_cut(T + "/sticky/sg", 0, 1); }},
        {OWN, 022, "chmod sticky/sg 02666 for the member",
         S { UNSEEN; return rc_of(chmod((T + "/sticky/sg").c_str(), 02666)); }},
        {MEM, 022, "truncates sticky/sg (02666, of its group)",
         S { UNSEEN; return rc_of(truncate((T + "/sticky/sg").c_str(), 1)); }},

        // Hard and symbolic links.
        {OTH, 022, "links own/g8 (may not write it) into T",
         S { UNSEEN; return rc_of(link((T + "/own/g8").c_str(), (T + "/xl").c_str())); }},
        {OTH, 022, "links sticky/o_file (0666) into T",
         S { UNSEEN; return rc_of(link((T + "/sticky/o_file").c_str(), (T + "/xl2").c_str())); }},
        {OTH, 022, "links sticky/o_file into own",
         S { UNSEEN; return rc_of(link((T + "/sticky/o_file").c_str(), (T + "/own/xl").c_str())); }},
        {MEM, 022, "links grp/m_sgid in grp",
         S { UNSEEN; return rc_of(link((T + "/grp/m_sgid").c_str(), (T + "/grp/m_link").c_str())); }},
        {OTH, 022, "removes xl2 (the owner's file, his name)",
         S { UNSEEN; return rc_of(unlink((T + "/xl2").c_str())); }},
        {OTH, 022, "makes sticky/xs -> o_file",
         S { UNSEEN; return rc_of(symlink("o_file", (T + "/sticky/xs").c_str())); }},
        {MEM, 022, "reads through sticky/xs", S { return read_all(T + "/sticky/xs", seen); }},
        {OTH, 022, "makes own/xs", S { UNSEEN; return rc_of(symlink("f", (T + "/own/xs").c_str())); }},
        {MEM, 022, "removes sticky/xs", S { UNSEEN; return rc_of(unlink((T + "/sticky/xs").c_str())); }},
        {OWN, 022, "removes sticky/xs", S { UNSEEN; return rc_of(unlink((T + "/sticky/xs").c_str())); }},
        {OTH, 022, "makes xs2 and lchowns it to the owner",
         S { UNSEEN;
             return then(rc_of(symlink("f", (T + "/xs2").c_str())),
                         [&] { return lchown((T + "/xs2").c_str(), OWNER, (gid_t)-1); }); }},
        {ROOT, 022, "lchowns xs2 to the owner",
         S { UNSEEN; return rc_of(lchown((T + "/xs2").c_str(), OWNER, OWNER)); }},
        {OTH, 022, "removes own (not empty, not his)",
         S { UNSEEN; return rc_of(rmdir((T + "/own").c_str())); }},
    };
    // The table is static, so the reference stays valid for the caller's loop.
    return s;
}

#undef S
#undef UNSEEN

// The answer of one step on one side: its errno, and what it saw.
struct answer_t {
    // 0 stands for success, as in the steps' own answers.
    int err = 0;
    std::string seen;
    // Compares the raw number and text, where the test's message compares answer_text; the loop
    // uses this to decide whether to go on.
    bool operator==(const answer_t &o) const { return err == o.err && seen == o.seen; }
};

// An answer as the messages show it: 0 with "private\n" seen gives "ok [private\n]", and 13 with
// nothing seen gives "EACCES" on Linux.
std::string answer_text(const answer_t &a)
{
    // strerrorname_np, a GNU extension, gives a null pointer for a number it has no name for; such
    // an answer is shown as its digits.
    const char *name = a.err != 0 ? strerrorname_np(a.err) : "ok";
    const std::string t = name != nullptr ? name : std::to_string(a.err);
    return a.seen.empty() ? t : t + " [" + a.seen + "]";
}

// Takes step st below top as its account, in a child process; what it saw
// comes back through a shared page.
answer_t take(const step_t &st, const std::string &top, char *page, size_t page_size)
{
    // Both sides and all steps share this page. Without the clearing, a step that saw less than
    // the one before, or nothing, would show leftovers of the earlier text.
    memset(page, 0, page_size);
    const account_t &a = ACCOUNTS[st.who];
    answer_t out;
    out.err = mounttest::as_ids(a.uid, a.gid, a.groups, [&] {
        // Set in the child, so the umask of the test process stays as it was for its own mkdir
        // calls and for later steps.
        umask(st.umask);
        std::string seen;
        const int err = st.fn(top, &seen);
        // At most 4095 of the page's 4096 bytes are filled, so a zero byte from the memset always
        // ends the text. It is copied after a failed step as well, since what was seen up to then
        // is part of the answer.
        memcpy(page, seen.data(), std::min(seen.size(), page_size - 1));
        return err;
    });
    // Read as a C string, so a zero byte inside the text would end it there.
    out.seen = page;
    return out;
}

// Each step runs on the mount and then in the plain directory, and the plain side serves as the
// expected result. The test process stays root throughout; only the children take on the accounts.
TEST(LensMountPerm, AccountsTakeTheSameStepsAsInAPlainDirectory)
{
    SKIP_WITHOUT_FUSE();
    SKIP_WITHOUT_ROOT();
    mounttest::MountedView m(true, "", OWNER, true);
    mounttest::RootsFiles roots(m.root());
    // Taken before the first step, to be compared with a second listing after the last.
    const std::string roots_before = roots.listing();
    const std::string plain_dir = m.root() + "/plain";
    const std::string tops[2] = {m.a() + "/src/perm", plain_dir + "/perm"};
    // 0755 lets every account pass through to the perm directory below, while only root may add
    // names beside it.
    ASSERT_EQ(0, mkdir(plain_dir.c_str(), 0755));
    for (const std::string &t : tops) {
        ASSERT_EQ(0, mkdir(t.c_str(), 0777)) << t << ": " << m.err();
        // mkdir's 0777 is subject to the umask: under 022 it would leave 0755, and the accounts
        // other than root could make nothing at the top.
        ASSERT_EQ(0, chmod(t.c_str(), 0777)) << m.err();
    }
    const size_t page_size = 4096;
    // MAP_SHARED lets the parent read what a forked child wrote; in a private mapping the child
    // would write to a copy of its own. No file backs the page, hence the descriptor -1.
    char *page =
        static_cast<char *>(mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, (void *)page);

    difftest::SystemCalls calls;
    // One second before now and the same for both sides. The times the steps set explicitly lie
    // years before it, while those that come from the clock during the run fall after it and need
    // not be equal on the two sides.
    const long long since = time(nullptr) - 1;
    const difftest::Side sides[2] = {{&calls, tops[0], since}, {&calls, tops[1], since}};
    std::string done;
    int step = 0;
    for (const step_t &st : steps()) {
        const std::string line = std::to_string(++step) + ". " + ACCOUNTS[st.who].name + ": " + st.what;
        // The two runs share the page, which works because the first take is complete, its text
        // copied into the answer, before the second begins. A step therefore never runs on both
        // sides at once.
        const answer_t mount = take(st, tops[0], page, page_size), plain = take(st, tops[1], page, page_size);
        // The history records the plain side's answers, so a failure message lists what each step
        // up to this one should have answered.
        done += "  " + line + ": " + answer_text(plain) + "\n";
        // EXPECT rather than ASSERT, so that the trees are still compared for a step whose answers
        // differ.
        EXPECT_EQ(answer_text(plain), answer_text(mount))
            << "step " << line << " answered differently (mount | plain)\nsteps:\n" << done << m.err();
        // Both trees are read by the test process as root, so files that the step's account may
        // not open are compared too. This also catches a step that answers alike on both sides but
        // leaves something different behind.
        const std::string diff = difftest::tree_diff(difftest::take_tree(sides[0]), difftest::take_tree(sides[1]));
        EXPECT_EQ("", diff) << "after step " << line << " the trees differ (mount | plain)\nsteps:\n"
                            << done << m.err();
        // Later steps start from what earlier ones left. Once the sides differ, further
        // differences would mostly be consequences of this one, so the loop ends, and the checks
        // below still run.
        if (!diff.empty() || !(mount == plain))
            break;
    }
    munmap(page, page_size);
    EXPECT_EQ(roots_before, roots.listing()) << "root's files outside the storages changed";
    // The listing is backed by a look at the bytes of one file of root's.
    EXPECT_EQ("root's secret\n", vlmtest::read_file(roots.dir + "/secret"));
    // Comes last, after the final look at the mount's tree, and a failure to unmount fails the
    // test as well.
    EXPECT_EQ(0, m.unmount()) << m.err();
}

} // namespace
} // namespace permdiff
