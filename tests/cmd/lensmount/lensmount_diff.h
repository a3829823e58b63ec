// The differential checker's plain part: a seeded stream of file-system
// operations, their text form, the calls that apply one to a directory
// tree, a tree's state, and the comparison of two answers and two states.
// Nothing here knows of a kernel or a mount: the calls go through FsCalls,
// which the test gives the real system calls (and a model of the mount
// could give its own), so that the stream and its judgement can be run
// against anything that answers as a file system does.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace difftest {

// --- Known faults ----------------------------------------------------------------------------

// A fault of the mount being mended elsewhere: while its switch is off, the
// stream leaves out what would find it, so that the checker judges the rest.
struct known_fault_t {
    const char *name;
    const char *what;
    bool on; // exercised by default: turned on as its mend lands
};

inline constexpr known_fault_t KNOWN_FAULTS[] = {
    {"otrunc", "no O_TRUNC on existing files: the open keeps the old tail, size and time", true},
    {"dotdot", "no '..' inside names: such a file cannot be written", true},
    {"failed-close", "no close or fsync cut off by a server restart: the file answers EIO for good", true},
    {"kill9", "no restarts by kill -9 (with recovery): later writes are dropped, directories go stale", true},
    {"size-race", "no truncation cut off by a server restart: a failed size send is forgotten", true},
    {"rename-empty-dir", "no rename of a directory onto an empty one: it answers EISDIR", true},
};

// Which known faults a run exercises: the table's defaults, changed by
// VLM_DIFF_FAULTS ("all", "none", or a comma-separated list of names, each
// turned on, or off when it starts with '-').
class Faults {
public:
    Faults()
    {
        for (const known_fault_t &f : KNOWN_FAULTS)
            if (f.on)
                on_.insert(f.name);
    }
    // The defaults with spec over them; an unknown name is an error (false).
    bool set(std::string_view spec, std::string *bad)
    {
        while (!spec.empty()) {
            const size_t comma = spec.find(',');
            std::string word(spec.substr(0, comma));
            spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
            const bool off = !word.empty() && word[0] == '-';
            if (off)
                word.erase(0, 1);
            if (word == "all" || word == "none") {
                on_.clear();
                if (word == "all")
                    for (const known_fault_t &f : KNOWN_FAULTS)
                        on_.insert(f.name);
                continue;
            }
            if (!known(word)) {
                *bad = word;
                return false;
            }
            if (off)
                on_.erase(word);
            else
                on_.insert(word);
        }
        return true;
    }
    bool on(const std::string &name) const { return on_.count(name) != 0; }
    std::string text() const
    {
        std::string t;
        for (const known_fault_t &f : KNOWN_FAULTS)
            t += std::string(t.empty() ? "" : ",") + (on(f.name) ? "" : "-") + f.name;
        return t;
    }

private:
    static bool known(const std::string &name)
    {
        for (const known_fault_t &f : KNOWN_FAULTS)
            if (name == f.name)
                return true;
        return false;
    }
    std::set<std::string> on_;
};

// --- Operations ------------------------------------------------------------------------------

enum class Kind : uint8_t {
    OPEN, CLOSE, WRITE, PWRITE, READ, TRUNCATE, FTRUNCATE, FSYNC, MAPWRITE, FSTAT,
    STAT, UNLINK, RENAME, LINK, SYMLINK, MKDIR, RMDIR, CHMOD, UTIMENS, LIST,
};
inline constexpr const char *KIND_NAMES[] = {"open",  "close",  "write", "pwrite",  "read",  "truncate", "ftruncate",
                                             "fsync", "mapwrite", "fstat", "stat",   "unlink", "rename",  "link",
                                             "symlink", "mkdir", "rmdir", "chmod",   "utimens", "list"};

// How the server is restarted under a call in flight.
enum class Restart : uint8_t { NONE, TERM, KILL };

// One call of one process. Paths are relative to the tree's top; path2 is
// the new name of a rename or link, or a symbolic link's text.
struct Op {
    Kind kind = Kind::STAT;
    int actor = 0; // the process (and user) making the call
    int slot = 0;  // which of its descriptors
    std::string path, path2;
    int flags = 0;
    unsigned mode = 0;
    long long off = 0, len = 0; // an offset and a length; a truncation's size in len
    uint32_t fill = 0;          // the seed of the bytes written
    long long atime_us = -1, mtime_us = -1; // utimens: microseconds since the epoch, -1 for now
    Restart restart = Restart::NONE;        // the server restarted while the call is in flight
};

constexpr int SLOTS = 2; // descriptors an actor keeps

// The bytes a write of fill puts: printable, so that a difference reads.
inline std::string bytes_of(uint32_t fill, long long len)
{
    std::string s((size_t)len, '\0');
    uint32_t x = fill * 2654435761u + 1;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = (char)('a' + (x >> 16) % 26);
    }
    return s;
}

// --- Text form -------------------------------------------------------------------------------

// A path with '%', blanks and bytes outside printable ASCII as %XX.
inline std::string escape(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c <= ' ' || c > '~' || c == '%') {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}
inline std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += (char)strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct flag_name_t {
    int flag;
    const char *name;
};
inline constexpr flag_name_t FLAG_NAMES[] = {{O_WRONLY, "wronly"}, {O_RDWR, "rdwr"},   {O_CREAT, "creat"},
                                             {O_EXCL, "excl"},     {O_TRUNC, "trunc"}, {O_APPEND, "append"}};

inline std::string flags_text(int flags)
{
    std::string t = (flags & O_ACCMODE) == O_RDONLY ? "rdonly" : "";
    for (const flag_name_t &f : FLAG_NAMES)
        if (flags & f.flag)
            t += (t.empty() ? "" : "|") + std::string(f.name);
    return t;
}
inline int flags_of(const std::string &text)
{
    int flags = 0;
    for (const flag_name_t &f : FLAG_NAMES)
        for (size_t at = 0; (at = text.find(f.name, at)) != std::string::npos; at++)
            flags |= f.flag;
    return flags;
}

// The fields of an op each kind uses, in the order its text gives them.
enum : unsigned { F_SLOT = 1, F_PATH = 2, F_PATH2 = 4, F_FLAGS = 8, F_MODE = 16, F_OFF = 32, F_LEN = 64, F_FILL = 128, F_TIMES = 256 };
inline constexpr unsigned KIND_FIELDS[] = {
    F_SLOT | F_PATH | F_FLAGS | F_MODE,          // open
    F_SLOT,                                      // close
    F_SLOT | F_PATH | F_LEN | F_FILL,            // write
    F_SLOT | F_PATH | F_OFF | F_LEN | F_FILL,    // pwrite
    F_SLOT | F_PATH | F_OFF | F_LEN,             // read
    F_PATH | F_LEN,                              // truncate
    F_SLOT | F_PATH | F_LEN,                     // ftruncate
    F_SLOT | F_PATH,                             // fsync
    F_SLOT | F_PATH | F_OFF | F_LEN | F_FILL,    // mapwrite
    F_SLOT | F_PATH,                             // fstat
    F_PATH,                                      // stat
    F_PATH,                                      // unlink
    F_PATH | F_PATH2,                            // rename
    F_PATH | F_PATH2,                            // link
    F_PATH | F_PATH2,                            // symlink
    F_PATH | F_MODE,                             // mkdir
    F_PATH,                                      // rmdir
    F_PATH | F_MODE,                             // chmod
    F_PATH | F_TIMES,                            // utimens
    F_PATH,                                      // list
};
static_assert(std::size(KIND_FIELDS) == std::size(KIND_NAMES));

// One line: the kind, then key=value words (only those the kind uses).
inline std::string op_text(const Op &op)
{
    std::string t = KIND_NAMES[(int)op.kind];
    t += " a=" + std::to_string(op.actor);
    const unsigned f = KIND_FIELDS[(int)op.kind];
    auto word = [&](unsigned field, const char *key, const std::string &value) {
        if (f & field)
            t += std::string(" ") + key + "=" + value;
    };
    char mode[16];
    snprintf(mode, sizeof mode, "0%o", op.mode);
    word(F_SLOT, "s", std::to_string(op.slot));
    word(F_PATH, "p", escape(op.path));
    word(F_PATH2, "q", escape(op.path2));
    word(F_FLAGS, "f", flags_text(op.flags));
    word(F_MODE, "m", mode);
    word(F_OFF, "o", std::to_string(op.off));
    word(F_LEN, "n", std::to_string(op.len));
    word(F_FILL, "x", std::to_string(op.fill));
    word(F_TIMES, "t", std::to_string(op.atime_us) + "," + std::to_string(op.mtime_us));
    if (op.restart != Restart::NONE)
        t += op.restart == Restart::TERM ? " r=term" : " r=kill";
    return t;
}

// The op of a line op_text made: true, else false (a line it did not make).
inline bool parse_op(const std::string &line, Op *op)
{
    *op = Op{};
    size_t at = line.find(' ');
    const std::string kind = line.substr(0, at);
    bool found = false;
    for (size_t k = 0; k < std::size(KIND_NAMES); k++)
        if (kind == KIND_NAMES[k]) {
            op->kind = (Kind)k;
            found = true;
        }
    while (found && at != std::string::npos) {
        const size_t end = line.find(' ', at + 1);
        const std::string w = line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        at = end;
        const size_t eq = w.find('=');
        if (eq == std::string::npos)
            return false;
        const std::string key = w.substr(0, eq), v = w.substr(eq + 1);
        if (key == "a")
            op->actor = atoi(v.c_str());
        else if (key == "s")
            op->slot = atoi(v.c_str());
        else if (key == "p")
            op->path = unescape(v);
        else if (key == "q")
            op->path2 = unescape(v);
        else if (key == "f")
            op->flags = flags_of(v);
        else if (key == "m")
            op->mode = (unsigned)strtoul(v.c_str(), nullptr, 8);
        else if (key == "o")
            op->off = atoll(v.c_str());
        else if (key == "n")
            op->len = atoll(v.c_str());
        else if (key == "x")
            op->fill = (uint32_t)strtoul(v.c_str(), nullptr, 10);
        else if (key == "t")
            sscanf(v.c_str(), "%lld,%lld", &op->atime_us, &op->mtime_us);
        else if (key == "r")
            op->restart = v == "kill" ? Restart::KILL : Restart::TERM;
        else
            return false;
    }
    return found && op->slot >= 0 && op->slot < SLOTS && op->actor >= 0;
}

// --- The stream ------------------------------------------------------------------------------

// The processes of a stream: two of root's, and two users, the second of
// whom is in the first one's group.
struct actor_t {
    unsigned uid, gid;
    std::vector<unsigned> groups;
};
inline const std::vector<actor_t> &actors()
{
    static const std::vector<actor_t> a = {{0, 0, {0}}, {0, 0, {0}}, {5555, 5555, {5555}}, {6666, 6666, {6666, 5555}}};
    return a;
}

// The names the stream works on, by what they are meant for: a call picks
// a name of its own kind most of the time and any other name else, so that
// files and directories meet over each other's names. Among them a name
// with blanks and one of 255 bytes, as real trees hold them; with "dotdot"
// on, names holding "..".
struct Pool {
    std::vector<std::string> dirs, files, links, all;
};
inline Pool path_pool(const Faults &faults)
{
    Pool p;
    p.dirs = {"d0", "d1", "d0/d2", "d1/d0"};
    p.files = {"f0", "f1", "d0/f0", "d0/f1", "d1/f0", "d0/d2/f0", "d0/d2/f1", "sp ace", "d1/" + std::string(255, 'n')};
    if (faults.on("dotdot"))
        p.files.insert(p.files.end(), {"a..b", "d0/..x", "d1/p...q"});
    p.links = {"s0", "d0/s1"};
    for (const auto *kind : {&p.dirs, &p.files, &p.links})
        p.all.insert(p.all.end(), kind->begin(), kind->end());
    return p;
}

inline constexpr const char *LINK_TEXTS[] = {"f0", "../f1", "d2", "nowhere", "d0/f1", "s0", "../d0/s1"};
inline constexpr int OPEN_FLAGS[] = {
    O_RDONLY,           O_WRONLY,           O_RDWR,                     O_WRONLY | O_CREAT,
    O_RDWR | O_CREAT,   O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_TRUNC, O_WRONLY | O_TRUNC,
    O_WRONLY | O_APPEND, O_RDWR | O_CREAT | O_APPEND, O_WRONLY | O_CREAT | O_EXCL, O_RDWR | O_CREAT | O_EXCL,
    O_RDONLY | O_CREAT,
};
inline constexpr unsigned FILE_MODES[] = {0644, 0600, 0666, 0640, 0444, 0755, 0000, 0200, 0020,
                                          0002, 0660, 04755, 02755, 06777, 04777, 02777, 0727};
inline constexpr unsigned DIR_MODES[] = {0777, 0755, 01777, 0700, 0555, 0644, 0775};
inline constexpr long long PAST_US[] = {1600000000250000, 1650000000000001, 1700000100500000};
inline constexpr long long SIZES[] = {0, 1, 100, 4095, 4096, 5000};

struct kind_weight_t {
    Kind kind;
    int weight;
};
inline constexpr kind_weight_t WEIGHTS[] = {
    {Kind::OPEN, 18},    {Kind::CLOSE, 8},   {Kind::WRITE, 9},     {Kind::PWRITE, 8}, {Kind::READ, 6},
    {Kind::TRUNCATE, 3}, {Kind::FTRUNCATE, 4}, {Kind::FSYNC, 3},   {Kind::MAPWRITE, 3}, {Kind::FSTAT, 3},
    {Kind::STAT, 2},     {Kind::UNLINK, 5},  {Kind::RENAME, 7},    {Kind::LINK, 3},   {Kind::SYMLINK, 3},
    {Kind::MKDIR, 6},    {Kind::RMDIR, 3},   {Kind::CHMOD, 4},     {Kind::UTIMENS, 4}, {Kind::LIST, 3},
};

struct Stream {
    uint64_t seed = 1;
    int restart_every = 0; // a step in about this many restarts the server under a call (0: none)
    Faults faults;
};

// Step index of stream s: a function of the seed and the index alone, so
// that any subset of a stream's steps replays as it ran.
inline Op op_at(const Stream &s, long index)
{
    uint64_t z = s.seed * 0x9E3779B97F4A7C15ull + (uint64_t)index * 0xBF58476D1CE4E5B9ull + 1;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    std::mt19937_64 rng(z ^ (z >> 31));
    auto pick = [&](size_t n) { return (size_t)(rng() % n); };
    const Pool pool = path_pool(s.faults);
    Op op;
    const size_t who = pick(10);
    op.actor = who < 4 ? 0 : who < 5 ? 1 : who < 8 ? 2 : 3;
    op.slot = (int)pick(SLOTS);
    op.fill = (uint32_t)rng();
    // A name of the kind given four times in five, else any.
    auto name = [&](const std::vector<std::string> &kind) {
        const std::vector<std::string> &from = pick(5) == 0 ? pool.all : kind;
        return from[pick(from.size())];
    };
    if (s.restart_every > 0 && pick((size_t)s.restart_every) == 0) {
        // A call that asks the server, cut off by a restart.
        std::vector<Kind> asks = {Kind::OPEN,  Kind::UNLINK, Kind::RENAME,  Kind::MKDIR, Kind::RMDIR,
                                  Kind::CHMOD, Kind::LINK,   Kind::SYMLINK, Kind::UTIMENS};
        if (s.faults.on("failed-close"))
            asks.insert(asks.end(), {Kind::CLOSE, Kind::FSYNC});
        if (s.faults.on("size-race"))
            asks.insert(asks.end(), {Kind::TRUNCATE, Kind::FTRUNCATE});
        op.kind = asks[pick(asks.size())];
        op.restart = s.faults.on("kill9") && pick(2) == 0 ? Restart::KILL : Restart::TERM;
    } else {
        int total = 0;
        for (const kind_weight_t &w : WEIGHTS)
            total += w.weight;
        int at = (int)pick((size_t)total);
        for (const kind_weight_t &w : WEIGHTS) {
            if (at < w.weight) {
                op.kind = w.kind;
                break;
            }
            at -= w.weight;
        }
    }
    switch (op.kind) {
    case Kind::MKDIR:
    case Kind::RMDIR:
    case Kind::LIST:
        op.path = name(pool.dirs);
        break;
    case Kind::SYMLINK:
        op.path = name(pool.links);
        break;
    case Kind::RENAME: {
        const std::vector<std::string> &kind = pick(2) == 0 ? pool.dirs : pool.files;
        op.path = name(kind);
        op.path2 = name(kind);
        break;
    }
    case Kind::LINK:
        op.path = name(pool.files);
        op.path2 = name(pool.files);
        break;
    case Kind::UTIMENS:
    case Kind::STAT:
        op.path = pool.all[pick(pool.all.size())];
        break;
    default:
        op.path = name(pool.files);
        break;
    }
    switch (op.kind) {
    case Kind::OPEN:
        op.flags = OPEN_FLAGS[pick(std::size(OPEN_FLAGS))];
        op.mode = FILE_MODES[pick(6)]; // the ordinary ones
        break;
    case Kind::WRITE:
    case Kind::PWRITE:
    case Kind::MAPWRITE:
    case Kind::READ:
        op.off = (long long)pick(9000);
        op.len = 1 + (long long)pick(pick(4) == 0 ? 9000 : 600);
        break;
    case Kind::TRUNCATE:
    case Kind::FTRUNCATE:
        op.len = pick(3) == 0 ? (long long)pick(9000) : SIZES[pick(std::size(SIZES))];
        break;
    case Kind::SYMLINK:
        op.path2 = LINK_TEXTS[pick(std::size(LINK_TEXTS))];
        break;
    case Kind::MKDIR:
        op.mode = DIR_MODES[pick(pick(3) == 0 ? std::size(DIR_MODES) : 2)];
        break;
    case Kind::CHMOD: {
        const bool dir = pick(3) == 0;
        op.path = name(dir ? pool.dirs : pool.files);
        op.mode = dir ? DIR_MODES[pick(2) == 0 ? 0 : pick(std::size(DIR_MODES))] : FILE_MODES[pick(std::size(FILE_MODES))];
        break;
    }
    case Kind::UTIMENS:
        op.atime_us = pick(4) == 0 ? -1 : PAST_US[pick(std::size(PAST_US))];
        op.mtime_us = pick(4) == 0 ? -1 : PAST_US[pick(std::size(PAST_US))];
        break;
    default:
        break;
    }
    return op;
}

// --- Calls -----------------------------------------------------------------------------------

struct DirEnt {
    std::string name;
    unsigned char type; // DT_*
};

// The calls the stream makes, each answering as the system call does:
// its result, or -errno.
class FsCalls {
public:
    virtual ~FsCalls() = default;
    virtual long open(const std::string &path, int flags, unsigned mode) = 0;
    virtual long close(int fd) = 0;
    // At off, or at the file's offset when off < 0.
    virtual long write(int fd, const std::string &data, long long off) = 0;
    virtual long read(int fd, std::string *out, long long len, long long off) = 0;
    virtual long truncate(const std::string &path, long long size) = 0;
    virtual long ftruncate(int fd, long long size) = 0;
    virtual long fsync(int fd) = 0;
    // data into the file at off through a shared mapping, synced.
    virtual long map_write(int fd, const std::string &data, long long off) = 0;
    virtual long fstat(int fd, struct stat *st) = 0;
    virtual long lstat(const std::string &path, struct stat *st) = 0;
    virtual long stat(const std::string &path, struct stat *st) = 0;
    virtual long unlink(const std::string &path) = 0;
    virtual long rename(const std::string &from, const std::string &to) = 0;
    virtual long link(const std::string &from, const std::string &to) = 0;
    virtual long symlink(const std::string &text, const std::string &path) = 0;
    virtual long mkdir(const std::string &path, unsigned mode) = 0;
    virtual long rmdir(const std::string &path) = 0;
    virtual long chmod(const std::string &path, unsigned mode) = 0;
    // Microseconds since the epoch, -1 for now.
    virtual long utimens(const std::string &path, long long atime_us, long long mtime_us) = 0;
    virtual long readlink(const std::string &path, std::string *text) = 0;
    // The names of a directory, "." and ".." left out.
    virtual long list(const std::string &path, std::vector<DirEnt> *names) = 0;
};

// What a call answered, as compared: its result (a descriptor as 0), its
// errno, and what it read or showed.
struct Answer {
    long rc = 0;
    int err = 0;
    std::string data;
    bool operator==(const Answer &o) const { return rc == o.rc && err == o.err && data == o.data; }
    bool failed() const { return rc < 0; }
};

inline std::string answer_text(const Answer &a)
{
    std::string t = a.rc < 0 ? "-1 " + std::string(strerrorname_np(a.err) ? strerrorname_np(a.err) : "?")
                             : std::to_string(a.rc);
    if (!a.data.empty())
        t += " [" + escape(a.data.size() > 200 ? a.data.substr(0, 200) + "..." : a.data) + "]";
    return t;
}

// A time as compared: the exact time when it lies before the run (set by
// utimens to a past time), else "now" (each side's own clock set it).
inline std::string time_text(const struct timespec &t, long long since)
{
    if (t.tv_sec >= since)
        return "now";
    return std::to_string((long long)t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

inline char type_char(unsigned mode)
{
    return S_ISDIR(mode) ? 'd' : S_ISLNK(mode) ? 'l' : S_ISREG(mode) ? 'f' : '?';
}

// What a stat shows that two file systems must agree on: type, mode,
// links, owner, group, a file's or link's size, and the modification time.
inline std::string stat_text(const struct stat &st, long long since)
{
    char b[160];
    snprintf(b, sizeof b, "%c %04o n%lu u%u g%u", type_char(st.st_mode), (unsigned)(st.st_mode & 07777),
             (unsigned long)st.st_nlink, (unsigned)st.st_uid, (unsigned)st.st_gid);
    std::string t = b;
    if (!S_ISDIR(st.st_mode))
        t += " s" + std::to_string((long long)st.st_size);
    return t + " m" + time_text(st.st_mtim, since);
}

// One actor's descriptors on one side.
struct Slots {
    int fd[SLOTS];
    Slots() { std::fill(fd, fd + SLOTS, -1); }
};

struct Side {
    FsCalls *fs;
    std::string top; // the tree's top, no '/' at its end
    long long since; // the run's start, in seconds
    std::string at(const std::string &path) const { return top + "/" + path; }
};

// What a call that succeeded shows of its effect, read after it on the
// same side (into a->data): the times a utimens left, seen through its path
// (a link followed), or the errno of that read. Nothing for other calls.
inline void read_back(const Side &side, const Op &op, Answer *a)
{
    if (op.kind != Kind::UTIMENS || a->rc != 0)
        return;
    struct stat st {};
    const long rc = side.fs->stat(side.at(op.path), &st);
    if (rc < 0)
        a->data = "stat -1 " + std::string(strerrorname_np((int)-rc) ? strerrorname_np((int)-rc) : "?");
    else
        a->data = "a" + time_text(st.st_atim, side.since) + " m" + time_text(st.st_mtim, side.since);
}

// Applies op to one side with the actor's descriptors there, and reads back
// what it shows of its effect (read_back) unless told not to.
inline Answer apply(const Side &side, Slots &slots, const Op &op, bool then_read_back = true)
{
    FsCalls &fs = *side.fs;
    Answer a;
    auto result = [&](long rc) {
        a.rc = rc < 0 ? -1 : rc;
        a.err = rc < 0 ? (int)-rc : 0;
    };
    int &fd = slots.fd[op.slot];
    switch (op.kind) {
    case Kind::OPEN: {
        if (fd >= 0) {
            a.data = "closed " + std::to_string(fs.close(fd)) + "; ";
            fd = -1;
        }
        const long rc = fs.open(side.at(op.path), op.flags, op.mode);
        if (rc >= 0)
            fd = (int)rc;
        result(rc < 0 ? rc : 0);
        return a;
    }
    case Kind::TRUNCATE:
        result(fs.truncate(side.at(op.path), op.len));
        return a;
    case Kind::STAT: {
        struct stat st {};
        result(fs.lstat(side.at(op.path), &st));
        if (a.rc == 0)
            a.data = stat_text(st, side.since);
        return a;
    }
    case Kind::UNLINK:
        result(fs.unlink(side.at(op.path)));
        return a;
    case Kind::RENAME:
        result(fs.rename(side.at(op.path), side.at(op.path2)));
        return a;
    case Kind::LINK:
        result(fs.link(side.at(op.path), side.at(op.path2)));
        return a;
    case Kind::SYMLINK:
        result(fs.symlink(op.path2, side.at(op.path)));
        return a;
    case Kind::MKDIR:
        result(fs.mkdir(side.at(op.path), op.mode));
        return a;
    case Kind::RMDIR:
        result(fs.rmdir(side.at(op.path)));
        return a;
    case Kind::CHMOD:
        result(fs.chmod(side.at(op.path), op.mode));
        return a;
    case Kind::UTIMENS:
        result(fs.utimens(side.at(op.path), op.atime_us, op.mtime_us));
        if (then_read_back)
            read_back(side, op, &a);
        return a;
    case Kind::LIST: {
        std::vector<DirEnt> names;
        result(fs.list(side.at(op.path), &names));
        for (const DirEnt &e : names)
            a.data += e.name + "/" + std::to_string(e.type) + " ";
        return a;
    }
    default:
        break;
    }
    // The calls on a descriptor: one the actor does not hold is opened
    // first, on the call's name (read-write, made when missing), so that
    // most calls find one.
    if (fd < 0 && op.kind != Kind::CLOSE) {
        const long rc = fs.open(side.at(op.path), O_RDWR | O_CREAT, 0666);
        a.data = "opened " + std::to_string(rc < 0 ? rc : 0) + "; ";
        if (rc < 0) {
            result(rc);
            return a;
        }
        fd = (int)rc;
    }
    if (fd < 0) {
        a.data = "no descriptor";
        return a;
    }
    switch (op.kind) {
    case Kind::CLOSE:
        result(fs.close(fd));
        fd = -1;
        break;
    case Kind::WRITE:
        result(fs.write(fd, bytes_of(op.fill, op.len), -1));
        break;
    case Kind::PWRITE:
        result(fs.write(fd, bytes_of(op.fill, op.len), op.off));
        break;
    case Kind::READ:
        result(fs.read(fd, &a.data, op.len, op.off));
        break;
    case Kind::FTRUNCATE:
        result(fs.ftruncate(fd, op.len));
        break;
    case Kind::FSYNC:
        result(fs.fsync(fd));
        break;
    case Kind::FSTAT: {
        struct stat st {};
        result(fs.fstat(fd, &st));
        if (a.rc == 0)
            a.data = stat_text(st, side.since);
        break;
    }
    case Kind::MAPWRITE: {
        // Within the file's size: a mapping past its end faults.
        struct stat st {};
        result(fs.fstat(fd, &st));
        if (a.rc == 0 && !S_ISREG(st.st_mode)) { // a directory's size is each side's own
            result(fs.map_write(fd, "x", 0));
            a.data += "not a file";
            break;
        }
        if (a.rc != 0 || st.st_size == 0) {
            a.data += "nothing mapped";
            break;
        }
        const long long off = op.off % st.st_size, len = std::min<long long>(op.len, st.st_size - off);
        result(fs.map_write(fd, bytes_of(op.fill, len), off));
        a.data += "at " + std::to_string(off) + " len " + std::to_string(len);
        break;
    }
    default:
        break;
    }
    return a;
}

// Whether op would meet a known fault whose switch is off, judged by the
// plain side's state before the call: the stream then leaves it out.
inline bool spoiled_by_fault(const Op &op, const Faults &faults, const Side &plain)
{
    FsCalls &fs = *plain.fs;
    struct stat st {};
    if (op.kind == Kind::OPEN && (op.flags & O_TRUNC) && !faults.on("otrunc"))
        return fs.stat(plain.at(op.path), &st) == 0;
    if (op.kind == Kind::RENAME && !faults.on("rename-empty-dir")) {
        std::vector<DirEnt> names;
        struct stat from {};
        return fs.lstat(plain.at(op.path), &from) == 0 && S_ISDIR(from.st_mode) &&
               fs.lstat(plain.at(op.path2), &st) == 0 && S_ISDIR(st.st_mode) &&
               fs.list(plain.at(op.path2), &names) == 0 && names.empty() && from.st_ino != st.st_ino;
    }
    return false;
}

// --- States ----------------------------------------------------------------------------------

// One name of a tree as compared, and its inode number (which tells hard
// links apart, and is not compared itself).
struct Entry {
    std::string stat;    // stat_text
    std::string content; // a file's bytes, a link's text
    unsigned long long ino = 0;
};
using Tree = std::map<std::string, Entry>;

// The state of the tree below side.top, read as the side's calls give it:
// every name's attributes, every file's bytes, every link's text. A name
// that cannot be read is recorded with its errno.
inline Tree take_tree(const Side &side)
{
    Tree tree;
    struct stat top {};
    if (side.fs->lstat(side.top, &top) == 0)
        tree["."].stat = stat_text(top, side.since);
    std::vector<std::string> dirs = {""};
    while (!dirs.empty()) {
        const std::string dir = dirs.back();
        dirs.pop_back();
        std::vector<DirEnt> names;
        const long rc = side.fs->list(dir.empty() ? side.top : side.at(dir), &names);
        if (rc < 0) {
            tree[dir + "/"].stat = std::string("unlisted: ") + strerror((int)-rc);
            continue;
        }
        for (const DirEnt &n : names) {
            const std::string rel = dir.empty() ? n.name : dir + "/" + n.name;
            Entry &e = tree[rel];
            struct stat st {};
            const long src = side.fs->lstat(side.at(rel), &st);
            if (src < 0) {
                e.stat = std::string("lstat: ") + strerror((int)-src);
                continue;
            }
            e.stat = stat_text(st, side.since);
            e.ino = st.st_ino;
            if (S_ISDIR(st.st_mode)) {
                dirs.push_back(rel);
            } else if (S_ISLNK(st.st_mode)) {
                if (side.fs->readlink(side.at(rel), &e.content) < 0)
                    e.content = "(unreadable)";
            } else if (S_ISREG(st.st_mode)) {
                const long fd = side.fs->open(side.at(rel), O_RDONLY | O_NOATIME, 0);
                if (fd < 0) {
                    e.content = std::string("(open: ") + strerror((int)-fd) + ")";
                    continue;
                }
                const long n = side.fs->read((int)fd, &e.content, st.st_size + 1, 0);
                if (n < 0)
                    e.content = std::string("(read: ") + strerror((int)-n) + ")";
                side.fs->close((int)fd);
            }
        }
    }
    return tree;
}

// The differences of two trees, one line each ("" when they agree). The
// names in exempt (a file written and not synced when the server was
// killed) are compared by their kind alone. Hard links are compared by
// which names share an inode.
inline std::string tree_diff(const Tree &mount, const Tree &plain, const std::set<std::string> &exempt = {})
{
    std::string out;
    auto links = [](const Tree &t) {
        std::map<unsigned long long, std::string> first;
        std::map<std::string, std::string> of;
        for (const auto &[path, e] : t) {
            if (e.ino == 0)
                continue;
            auto it = first.emplace(e.ino, path).first;
            of[path] = it->second;
        }
        return of;
    };
    const auto ml = links(mount), pl = links(plain);
    for (const auto &[path, p] : plain) {
        auto it = mount.find(path);
        if (it == mount.end()) {
            out += "  only in the plain directory: " + escape(path) + " (" + p.stat + ")\n";
            continue;
        }
        const Entry &m = it->second;
        if (exempt.count(path) != 0) {
            if (m.stat.substr(0, 1) != p.stat.substr(0, 1))
                out += "  " + escape(path) + ": kind " + m.stat + " | " + p.stat + "\n";
            continue;
        }
        if (m.stat != p.stat)
            out += "  " + escape(path) + ": " + m.stat + " | " + p.stat + "\n";
        if (m.content != p.content)
            out += "  " + escape(path) + ": contents differ: " + std::to_string(m.content.size()) + " bytes [" +
                   escape(m.content.substr(0, 60)) + "] | " + std::to_string(p.content.size()) + " bytes [" +
                   escape(p.content.substr(0, 60)) + "]\n";
        auto a = ml.find(path), b = pl.find(path);
        const std::string al = a != ml.end() ? a->second : "", bl = b != pl.end() ? b->second : "";
        if (al != bl)
            out += "  " + escape(path) + ": the same file as " + escape(al) + " | as " + escape(bl) + "\n";
    }
    for (const auto &[path, m] : mount)
        if (plain.count(path) == 0)
            out += "  only in the mount: " + escape(path) + " (" + m.stat + ")\n";
    return out;
}

} // namespace difftest
