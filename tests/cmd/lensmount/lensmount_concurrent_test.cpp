// The mount judged by what a local file system guarantees to processes
// working at once on the same names: several processes (the test program
// again, as actors) run seeded streams in one directory of the mount and,
// alone, in a plain directory; every answer is judged as it comes (no errno
// the call cannot give there, every read only bytes completed writes put
// there, a closed file whole to the next opener, a rename atomic to its
// readers) and the two trees are compared after each barrier. Between
// rounds lensd is restarted (SIGTERM, kill -9) and lensmount killed and
// mounted again: what was closed or synced before stays, nothing else
// shows. The processes meet only at barriers (the parent's lines on their
// pipes) and count in shared memory: no timer anywhere.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <random>

#include "tests/cmd/lensmount/lensmount_actor.h"
#include "tests/cmd/lensmount/lensmount_concurrent.h"
#include "tests/cmd/lensmount/lensmount_fixture.h"
#include "tests/support/clocks.h"

namespace {

using conctest::allowed;
using conctest::err_name;
using conctest::REC;

constexpr const char *CONC_WORKER_ENV = "VLM_CONC_WORKER";

enum class Load { RENAME, RACE, APPEND, LOCKS };
constexpr const char *LOAD_NAMES[] = {"rename", "race", "append", "locks"};

// What the processes of a round share: the appender's count of completed
// writes, the ledger's entries and the lock's holders.
struct Shared {
    std::atomic<long> appended;
    std::atomic<int> appending;
    std::atomic<long> ledger;
    std::atomic<int> holders;
};

// A spin on a name held by another process gives up after this many tries:
// a lock file that is never removed is reported, not waited on for ever.
constexpr long LOCK_TRIES = 2000000;

// One process's part of a round: its stream, and what it found.
class Worker {
public:
    Worker(Load load, std::string top, uint64_t seed, int round, int who, long ops, Shared *sh)
        : load_(load), top_(std::move(top)), who_(who), round_(round), ops_(ops), sh_(sh),
          rng_(seed * 1000003u + (uint64_t)round * 7919u + (uint64_t)who)
    {
    }

    void run()
    {
        switch (load_) {
        case Load::RENAME:
            return replaces_and_reads();
        case Load::RACE:
            return races_on_one_name();
        case Load::APPEND:
            return who_ == 0 ? appends() : follows_the_log();
        case Load::LOCKS:
            return takes_the_lock();
        }
    }
    int found() const { return found_; }
    // The first violations, one a line, and the calls made.
    std::string report() const { return text_ + "calls " + std::to_string(calls_) + "\n"; }

private:
    std::string at(const std::string &name) const { return top_ + "/" + name; }
    size_t pick(size_t n) { return (size_t)(rng_() % n); }

    void violation(const std::string &what)
    {
        if (found_++ < 12)
            text_ += "worker " + std::to_string(who_) + " step " + std::to_string(step_) + ": " + what + "\n";
    }
    // rc of a call named what: true when it held; an errno outside those
    // the call can give on a local file system is a violation.
    bool ok(long rc, const std::string &what, std::initializer_list<int> errs = {})
    {
        calls_++;
        if (rc >= 0)
            return true;
        const int err = errno;
        if (!allowed(err, errs))
            violation(what + " answered " + err_name(err) + ", which a local file system never gives here");
        errno = err;
        return false;
    }
    // The whole of a file opened at fd, or false when a read failed.
    bool read_all(int fd, const std::string &name, std::string *out)
    {
        out->clear();
        char b[65536];
        for (;;) {
            const ssize_t n = read(fd, b, sizeof b);
            if (!ok(n, "read(" + name + ")"))
                return false;
            if (n == 0)
                return true;
            out->append(b, (size_t)n);
        }
    }
    bool write_all(int fd, const std::string &name, const std::string &data)
    {
        const ssize_t n = write(fd, data.data(), data.size());
        if (!ok(n, "write(" + name + ", " + std::to_string(data.size()) + " bytes)"))
            return false;
        if ((size_t)n != data.size())
            violation("write(" + name + ") wrote " + std::to_string(n) + " of " + std::to_string(data.size()) + " bytes");
        return (size_t)n == data.size();
    }
    // Opens name for reading and reads it whole: false when it is missing
    // (an errno of errs) or a call failed.
    bool read_file(const std::string &name, std::initializer_list<int> errs, std::string *out)
    {
        const int fd = open(at(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (!ok(fd, "open(" + name + ", O_RDONLY)", errs))
            return false;
        const bool read = read_all(fd, name, out);
        return ok(close(fd), "close(" + name + ") after reading") && read;
    }

    // Editors' saves: a version written to a name of the writer's own and
    // renamed over "cur", while the others read "cur", which always exists.
    void replaces_and_reads()
    {
        for (step_ = 0; step_ < ops_; step_++) {
            const size_t what = pick(6);
            if (what < 2) {
                const std::string tmp = "t" + std::to_string(who_) + "." + std::to_string(step_);
                const long count = 1 + (long)pick(pick(8) == 0 ? 200 : 24);
                const std::string v = conctest::version_bytes(who_, step_, count);
                const int fd = open(at(tmp).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (!ok(fd, "open(" + tmp + ", O_CREAT|O_EXCL)"))
                    continue;
                // In one to three writes; now and then synced.
                const size_t cut1 = pick(3) == 0 ? (size_t)pick((size_t)count) * REC : v.size();
                bool wrote = write_all(fd, tmp, v.substr(0, cut1)) && (cut1 == v.size() || write_all(fd, tmp, v.substr(cut1)));
                if (wrote && pick(5) == 0)
                    wrote = ok(fsync(fd), "fsync(" + tmp + ")");
                if (ok(close(fd), "close(" + tmp + ")") && wrote)
                    ok(rename(at(tmp).c_str(), at("cur").c_str()), "rename(" + tmp + ", cur)");
            } else if (what < 5) {
                std::string data;
                if (read_file("cur", {}, &data)) {
                    const std::string why = conctest::judge_whole_version(data);
                    if (!why.empty())
                        violation("read of cur (renamed over whole files only): " + why);
                }
            } else {
                struct stat st {};
                if (ok(stat(at("cur").c_str(), &st), "stat(cur)") && (st.st_size == 0 || st.st_size % REC != 0))
                    violation("stat(cur) says " + std::to_string(st.st_size) + " bytes: no whole version");
            }
        }
    }

    // Creates and truncations of one name against unlinks of it, with
    // readers: no call but an unlink, open or stat of the missing name
    // fails, and a read finds records or zeros.
    void races_on_one_name()
    {
        for (step_ = 0; step_ < ops_; step_++) {
            const size_t what = pick(20);
            if (what < 7) {
                const int fd = open(at("one").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (!ok(fd, "open(one, O_CREAT|O_TRUNC)"))
                    continue;
                write_all(fd, "one", conctest::version_bytes(who_, step_, 1 + (long)pick(16)));
                ok(close(fd), "close(one) after writing");
            } else if (what < 11) {
                ok(unlink(at("one").c_str()), "unlink(one)", {ENOENT});
            } else if (what < 17) {
                std::string data;
                if (read_file("one", {ENOENT}, &data)) {
                    const std::string why = conctest::judge_records_or_zeros(data);
                    if (!why.empty())
                        violation("read of one: " + why);
                }
            } else {
                struct stat st {};
                ok(stat(at("one").c_str(), &st), "stat(one)", {ENOENT});
            }
        }
    }

    // A log appended a record a write(2) by one process; its count of
    // completed writes in shared memory. In even rounds it keeps its
    // descriptor (closing and syncing now and then), in odd ones it opens,
    // appends and closes as a shell's >> does (syncing often).
    void appends()
    {
        int fd = -1;
        for (step_ = 0; step_ < ops_; step_++) {
            if (fd < 0 && !ok(fd = open(at("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC), "open(log, O_APPEND)"))
                break;
            if (!write_all(fd, "log", conctest::rec_bytes({'A', 0, 0, step_, 0})))
                break;
            sh_->appended.store(step_ + 1, std::memory_order_release);
            const bool keeps = round_ % 2 == 0;
            if (pick(keeps ? 40 : 4) == 0)
                ok(fsync(fd), "fsync(log)");
            if (pick(keeps ? 60 : 3) == 0) {
                ok(close(fd), "close(log)");
                fd = -1;
            }
        }
        if (fd >= 0)
            ok(close(fd), "close(log)");
        sh_->appending.store(0, std::memory_order_release);
    }
    // A reader of the log opens, reads and closes it while the appender
    // runs, and once more after: each time it finds at least the records
    // whose writes had completed before its open, and nothing else.
    void follows_the_log()
    {
        for (bool last = false; !last; step_++) {
            last = sh_->appending.load(std::memory_order_acquire) == 0;
            const long completed = sh_->appended.load(std::memory_order_acquire);
            std::string data;
            if (!read_file("log", {}, &data))
                continue;
            const std::string why = conctest::judge_appended(data, completed);
            if (!why.empty())
                violation("read of log: " + why);
        }
    }

    // Lock files: a process holds the lock while its O_EXCL create of
    // "lock" holds; it writes its mark, closes, reads the mark back, adds
    // an entry to the ledger (which it reads whole first) and unlinks the
    // lock. Each process takes the lock ops/8 times.
    void takes_the_lock()
    {
        const long times = std::max(1L, ops_ / 8);
        for (long k = 0; k < times; k++) {
            int fd = -1;
            for (long tries = 0;; tries++) {
                step_++;
                fd = open(at("lock").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (ok(fd, "open(lock, O_CREAT|O_EXCL)", {EEXIST}))
                    break;
                if (tries == LOCK_TRIES) {
                    violation("the lock could not be taken in " + std::to_string(LOCK_TRIES) + " tries");
                    return;
                }
                // A waiter looks at the lock as lock takers do (its age,
                // its holder) while the holder writes and closes it.
                struct stat st {};
                ok(stat(at("lock").c_str(), &st), "stat(lock) while it is taken", {ENOENT});
                sched_yield();
            }
            if (sh_->holders.fetch_add(1) != 0)
                violation("two processes hold the lock, each by its O_EXCL create");
            const std::string mark = conctest::rec_bytes({'K', who_, k, 0, 0});
            write_all(fd, "lock", mark);
            ok(close(fd), "close(lock) after writing");
            std::string back;
            if (read_file("lock", {}, &back) && back != mark)
                violation("the lock file, written (" + std::to_string(REC) + " bytes) and closed, read back as " +
                          std::to_string(back.size()) + " bytes" + (back.empty() ? "" : " [" + back.substr(0, 30) + "]"));
            ledger_entry();
            sh_->holders.fetch_sub(1);
            ok(unlink(at("lock").c_str()), "unlink(lock) by its holder");
        }
    }
    void ledger_entry()
    {
        const long entries = sh_->ledger.load();
        const int fd = open(at("ledger").c_str(), O_RDWR | O_CLOEXEC);
        if (!ok(fd, "open(ledger, O_RDWR)"))
            return;
        std::string data;
        if (read_all(fd, "ledger", &data)) {
            std::string why = data.size() != (size_t)entries * REC
                                  ? std::to_string(data.size()) + " bytes, where the " + std::to_string(entries) +
                                        " entries closed before are " + std::to_string(entries * (long)REC)
                                  : "";
            for (size_t off = 0; why.empty() && off < data.size(); off += REC) {
                conctest::Rec r;
                if (!conctest::rec_parse(data.data() + off, &r) || r.kind != 'L' || r.b != (long)(off / REC))
                    why = conctest::bad_at(data, off);
            }
            if (!why.empty())
                violation("read of the ledger under the lock: " + why);
        }
        const std::string e = conctest::rec_bytes({'L', 0, 0, entries, 0});
        ok(pwrite(fd, e.data(), e.size(), entries * (long)REC), "pwrite(ledger)");
        if (ok(close(fd), "close(ledger)"))
            sh_->ledger.store(entries + 1);
    }

    Load load_;
    std::string top_;
    int who_, round_;
    long ops_, step_ = 0;
    Shared *sh_;
    std::mt19937_64 rng_;
    int found_ = 0;
    long calls_ = 0;
    std::string text_;
};

// An actor's main: lines "LOAD TOP SEED ROUND OPS" in, each
// answered once its stream is done with "violations 0 hex(report)".
int conc_worker_main(const char *value)
{
    const int who = atoi(value);
    const int shm = atoi(getenv("VLM_CONC_SHM"));
    auto *sh = static_cast<Shared *>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, shm, 0));
    if (sh == MAP_FAILED)
        return 2;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, stdin) > 0) {
        char load[16], top[4096];
        unsigned long long seed = 0;
        int round = 0;
        long ops = 0;
        std::string report = "a line not understood\n";
        int found = 1;
        if (sscanf(line, "%15s %4095s %llu %d %ld", load, top, &seed, &round, &ops) == 5)
            for (size_t l = 0; l < std::size(LOAD_NAMES); l++)
                if (strcmp(load, LOAD_NAMES[l]) == 0) {
                    Worker w((Load)l, top, seed, round, who, ops, sh);
                    w.run();
                    found = w.found();
                    report = w.report();
                }
        printf("%d 0 %s\n", found, difftest::hex(report).c_str());
        fflush(stdout);
    }
    free(line);
    return 0;
}

const vlmtest::ChildMain conc_worker_mode(CONC_WORKER_ENV, conc_worker_main);

// The whole of the file at path: false when it cannot be opened or read.
bool slurp(const std::string &path, std::string *out)
{
    out->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char b[65536];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0)
        out->append(b, (size_t)n);
    close(fd);
    return n == 0;
}

enum class Restart { NONE, LENSD_TERM, LENSD_KILL, LENSMOUNT_KILL };
constexpr const char *RESTART_NAMES[] = {"none", "lensd SIGTERM", "lensd kill -9", "lensmount kill -9 and mounted again"};

// A view mounted, a plain directory beside it, and the processes that work
// in both (the plain directory first, alone, then the mount).
class ConcRun {
public:
    explicit ConcRun(int procs) : procs_(procs)
    {
        EXPECT_EQ(0, m_.unmount());
        mount();
        mtop_ = m_.a() + "/conc";
        ptop_ = m_.root() + "/plain";
        for (const std::string &top : {mtop_, ptop_})
            if (mkdir(top.c_str(), 0755) != 0)
                throw std::runtime_error("cannot make " + top + ": " + strerror(errno));
        since_ = time(nullptr) - 2;
        shm_ = memfd_create("conc", MFD_CLOEXEC);
        if (shm_ < 0 || ftruncate(shm_, sizeof(Shared)) != 0)
            throw std::runtime_error("no shared memory");
        sh_ = static_cast<Shared *>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, shm_, 0));
        if (sh_ == MAP_FAILED)
            throw std::runtime_error("no shared memory");
        // The workers alone inherit the memory (a copy of its descriptor
        // kept across their exec), not the servers started later.
        const int inherited = dup(shm_);
        if (inherited < 0)
            throw std::runtime_error("no shared memory for the workers");
        for (int i = 0; i < procs_; i++)
            workers_.push_back(std::make_unique<difftest::Actor>(
                CONC_WORKER_ENV, (size_t)i, std::vector<std::string>{"VLM_CONC_SHM=" + std::to_string(inherited)}));
        close(inherited);
    }
    ~ConcRun()
    {
        workers_.clear();
        munmap(sh_, sizeof(Shared));
        close(shm_);
    }
    ConcRun(const ConcRun &) = delete;
    ConcRun &operator=(const ConcRun &) = delete;

    mounttest::MountedView &m() { return m_; }
    const std::string &mtop() const { return mtop_; }
    const std::string &ptop() const { return ptop_; }
    long calls() const { return calls_; }

    // One round of load in sub of both trees: the plain directory's alone,
    // then the mount's, each judged, then their trees compared. "" when
    // nothing was found, else every violation with the seed and round.
    std::string round(Load load, const std::string &sub, uint64_t seed, int round, long ops)
    {
        std::string found;
        for (const std::string *top : {&ptop_, &mtop_}) {
            const std::string dir = *top + "/" + sub;
            std::string why = prepare(load, dir, round);
            why += run(load, dir, seed, round, ops);
            why += settle(load, dir, round);
            if (!why.empty())
                found += std::string(top == &mtop_ ? "in the mount" : "in the plain directory") + ", " +
                         LOAD_NAMES[(int)load] + " seed " + std::to_string(seed) + " round " + std::to_string(round) +
                         " (" + std::to_string(procs_) + " processes, " + std::to_string(ops) + " steps each):\n" + why;
        }
        const std::string d = differ(sub);
        if (!d.empty())
            found += "the trees differ after " + std::string(LOAD_NAMES[(int)load]) + " round " +
                     std::to_string(round) + ":\n" + d;
        return found;
    }

    // The trees below sub: "" when they agree.
    std::string differ(const std::string &sub)
    {
        return difftest::tree_diff(difftest::take_tree({&calls_sys_, mtop_ + "/" + sub, since_}),
                                   difftest::take_tree({&calls_sys_, ptop_ + "/" + sub, since_}));
    }

    // A restart at a barrier, with a file in both trees held open across
    // it, written and synced, and another written and not synced: after it
    // the synced bytes are there, and the other file holds its bytes (when
    // its close reached the server) or none; an extending truncation of it
    // shows zeros, never bytes that were not kept. "" when all held.
    std::string restart(Restart how, int round)
    {
        const std::string synced_name = "held-synced." + std::to_string(round),
                          open_name = "held-open." + std::to_string(round);
        const std::string synced = held_bytes(round, 0, 70), unsynced = held_bytes(round, 1, 50);
        int fds[2][2];
        std::string why;
        for (int s = 0; s < 2; s++) {
            const std::string &top = s == 0 ? ptop_ : mtop_;
            fds[s][0] = open((top + "/" + synced_name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            fds[s][1] = open((top + "/" + open_name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fds[s][0] < 0 || fds[s][1] < 0 || write(fds[s][0], synced.data(), synced.size()) != (ssize_t)synced.size() ||
                fsync(fds[s][0]) != 0 || write(fds[s][1], unsynced.data(), unsynced.size()) != (ssize_t)unsynced.size())
                why += std::string("  the held files could not be written ") + (s == 0 ? "locally" : "in the mount") +
                       ": " + strerror(errno) + "\n";
        }
        const pid_t lensd = m_.view().srv().pid();
        if (how == Restart::LENSD_TERM || how == Restart::LENSD_KILL) {
            kill(lensd, how == Restart::LENSD_TERM ? SIGTERM : SIGKILL);
            if (m_.view().srv().wait_exit(600000) < 0)
                return "  lensd did not end\n";
            m_.view().start(m_.env());
        } else {
            kill(m_.pid(), SIGKILL);
            waitpid(m_.pid(), nullptr, 0);
            m_.forget_pid();
            if (mounttest::mounted(m_.mnt()))
                umount2(m_.mnt().c_str(), MNT_DETACH);
            mount();
        }
        // The mount's descriptors die with lensmount; lensd's restart
        // leaves them, and their closes send what they hold.
        for (int s = 0; s < 2; s++)
            for (int f = 0; f < 2; f++) {
                const int rc = close(fds[s][f]);
                if (rc != 0 && (s == 0 || how != Restart::LENSMOUNT_KILL))
                    why += "  close of a held file " + std::string(s == 0 ? "locally" : "in the mount") +
                           " after the restart answered " + err_name(errno) + "\n";
            }
        std::string got_synced, got;
        if (!slurp(mtop_ + "/" + synced_name, &got_synced) || got_synced != synced)
            why += "  " + synced_name + ", written and synced before the restart, reads " +
                   std::to_string(got_synced.size()) + " bytes of " + std::to_string(synced.size()) +
                   (got_synced.size() == synced.size() ? " (other bytes)" : "") + "\n";
        const std::string open_path = mtop_ + "/" + open_name;
        (void)slurp(open_path, &got);
        const bool kept = got == unsynced;
        if (how != Restart::LENSMOUNT_KILL && !kept)
            why += "  " + open_name + ", written before the restart and closed after it, reads " +
                   std::to_string(got.size()) + " bytes of " + std::to_string(unsynced.size()) + "\n";
        else if (!kept && !got.empty())
            why += "  " + open_name + ", written and never closed or synced by the killed mount, shows " +
                   std::to_string(got.size()) + " bytes, neither none nor the " + std::to_string(unsynced.size()) +
                   " written\n";
        std::string after;
        if (how == Restart::LENSMOUNT_KILL && got.empty()) {
            if (truncate(open_path.c_str(), (off_t)unsynced.size()) != 0)
                why += "  truncate of " + open_name + " answered " + err_name(errno) + "\n";
            else if (!slurp(open_path, &after) || !conctest::zeros(after) || after.size() != unsynced.size())
                why += "  " + open_name + " showed 0 bytes after the kill; extended by truncate to " +
                       std::to_string(unsynced.size()) + " it shows " +
                       (after == unsynced ? std::string("the bytes written and never kept")
                                          : std::to_string(after.size()) + " bytes, not zeros") +
                       ": bytes past the size the server has are shown\n";
        }
        fprintf(stderr, "%s after round %d: the synced file read %zu of %zu bytes, the unsynced one %zu of %zu%s\n",
                RESTART_NAMES[(int)how], round, got_synced.size(), synced.size(), got.size(), unsynced.size(),
                after.empty() ? "" : conctest::zeros(after) ? " (zeros when extended)" : " (not zeros when extended)");
        // The held files are judged: both trees go on without them.
        for (const std::string &top : {ptop_, mtop_})
            for (const std::string &n : {synced_name, open_name})
                if (unlink((top + "/" + n).c_str()) != 0)
                    why += "  unlink of " + top + "/" + n + " answered " + err_name(errno) + "\n";
        return why.empty() ? "" : std::string("after ") + RESTART_NAMES[(int)how] + " at the barrier after round " +
                                      std::to_string(round) + ":\n" + why;
    }

private:
    void mount() { m_.mount({}, {"VLM_TEST_LENSMOUNT_CLOCK=" + clock_.path()}); }

    static std::string held_bytes(int round, int which, long count)
    {
        std::string s;
        for (long i = 0; i < count; i++)
            s += conctest::rec_bytes({'H', which, round, i, count});
        return s;
    }

    // The names a load starts from, made by the parent alone.
    std::string prepare(Load load, const std::string &dir, int round)
    {
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return "  mkdir " + dir + ": " + err_name(errno) + "\n";
        sh_->appended = 0;
        sh_->appending = 1;
        sh_->ledger = 0;
        sh_->holders = 0;
        switch (load) {
        case Load::RENAME:
            return put(dir + "/cur", conctest::version_bytes(99, round, 3));
        case Load::APPEND:
            return put(dir + "/log", "");
        case Load::LOCKS:
            return put(dir + "/ledger", "");
        case Load::RACE:
            return "";
        }
        return "";
    }
    // The names a load ends with, made the same in both trees by the
    // parent alone after the barrier.
    std::string settle(Load load, const std::string &dir, int round)
    {
        if (load == Load::RENAME)
            return put(dir + "/cur", conctest::version_bytes(98, round, 2 + round));
        if (load == Load::RACE) {
            std::string why = unlink((dir + "/one").c_str()) != 0 && errno != ENOENT
                                  ? "  unlink of one after the barrier: " + err_name(errno) + "\n"
                                  : "";
            return why + put(dir + "/one", conctest::version_bytes(97, round, 1 + round));
        }
        return "";
    }
    static std::string put(const std::string &path, const std::string &data)
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool wrote = fd >= 0 && write(fd, data.data(), data.size()) == (ssize_t)data.size();
        const int err = errno;
        if (fd >= 0 && close(fd) != 0 && wrote)
            return "  close of " + path + ": " + err_name(errno) + "\n";
        return wrote ? "" : "  writing " + path + ": " + err_name(err) + "\n";
    }

    // The processes' streams, all started before any is waited for.
    std::string run(Load load, const std::string &dir, uint64_t seed, int round, long ops)
    {
        const std::string line = std::string(LOAD_NAMES[(int)load]) + " " + dir + " " + std::to_string(seed) + " " +
                                 std::to_string(round) + " " + std::to_string(ops);
        for (auto &w : workers_)
            w->send(line);
        std::string found;
        for (auto &w : workers_) {
            const difftest::Answer a = w->receive();
            const size_t calls = a.data.rfind("calls ");
            if (calls != std::string::npos)
                calls_ += atol(a.data.c_str() + calls + 6);
            std::string lines = a.data.substr(0, calls);
            if (!lines.empty() && lines.back() == '\n')
                lines.pop_back();
            if (a.rc != 0)
                found += "  " + vlmtest::replace_all(lines, "\n", "\n  ") + "\n";
        }
        return found;
    }

    int procs_;
    vlmtest::ClockFile clock_;
    mounttest::MountedView m_;
    std::string mtop_, ptop_;
    long long since_ = 0;
    difftest::SystemCalls calls_sys_;
    int shm_ = -1;
    Shared *sh_ = nullptr;
    std::vector<std::unique_ptr<difftest::Actor>> workers_;
    long calls_ = 0;
};

// The sizes of a run: the test's, or the environment's (the soak's).
struct Size {
    uint64_t seed;
    int procs;
    long ops;
    int rounds;
};
Size sized(uint64_t seed, int procs, long ops, int rounds)
{
    return {(uint64_t)difftest::env_num("VLM_CONC_SEED", (long long)seed), (int)difftest::env_num("VLM_CONC_PROCS", procs),
            difftest::env_num("VLM_CONC_OPS", ops), (int)difftest::env_num("VLM_CONC_ROUNDS", rounds)};
}

testing::AssertionResult nothing_found(const std::string &why)
{
    return why.empty() ? testing::AssertionSuccess() : testing::AssertionFailure() << why;
}

// Rounds of one load, the trees compared after each barrier.
void rounds_of(Load load, Size z)
{
    ConcRun run(z.procs);
    for (int r = 0; r < z.rounds; r++)
        EXPECT_TRUE(nothing_found(run.round(load, LOAD_NAMES[(int)load], z.seed, r, z.ops)))
            << "replay: VLM_CONC_SEED=" << z.seed << " VLM_CONC_PROCS=" << z.procs << " VLM_CONC_OPS=" << z.ops;
    fprintf(stderr, "%s: seed %llu, %d processes, %d rounds of %ld steps each: %ld calls\n", LOAD_NAMES[(int)load],
            (unsigned long long)z.seed, z.procs, z.rounds, z.ops, run.calls());
    EXPECT_EQ(0, run.m().unmount()) << run.m().err();
}

// The judgements themselves, on reads made up as a faulty file system
// would answer them: each fault the checker is to report is found, and
// what a local file system may show passes.
TEST(LensMountConcurrentJudge, ReadsAreJudgedByWhatWasWritten)
{
    const std::string v = conctest::version_bytes(2, 7, 5), w = conctest::version_bytes(3, 8, 5);
    std::string holed = v;
    std::fill(holed.begin() + 2 * REC, holed.begin() + 3 * REC, '\0');
    std::string appended;
    for (long i = 0; i < 6; i++)
        appended += conctest::rec_bytes({'A', 0, 0, i, 0});
    std::string skipped = appended.substr(0, 2 * REC) + appended.substr(3 * REC);
    std::string torn = v;
    torn[REC + 10] ^= 1;
    struct {
        const char *what;
        std::string found;
        const char *expect; // "" when the read is sound
    } cases[] = {
        {"a whole version", conctest::judge_whole_version(v), ""},
        {"an empty read", conctest::judge_whole_version(""), "0 bytes read"},
        {"a version cut short", conctest::judge_whole_version(v.substr(0, 3 * REC)), "cut short"},
        {"a version cut inside a record", conctest::judge_whole_version(v.substr(0, 3 * REC + 5)), "cut short at"},
        {"zeros inside a version", conctest::judge_whole_version(holed), "zeros at 128..192"},
        {"two versions mixed", conctest::judge_whole_version(v.substr(0, 2 * REC) + w.substr(2 * REC)), "mixed"},
        {"a changed byte", conctest::judge_whole_version(torn), "no write put there at 64"},
        {"records or zeros: a hole", conctest::judge_records_or_zeros(holed), ""},
        {"records or zeros: stray bytes", conctest::judge_records_or_zeros(std::string(REC, '\x7f')), "no write put"},
        {"a log read whole", conctest::judge_appended(appended, 6), ""},
        {"a log with appends still coming", conctest::judge_appended(appended.substr(0, 4 * REC), 3), ""},
        {"a log missing a completed append", conctest::judge_appended(appended.substr(0, 4 * REC), 5),
         "though the writes of 5 records"},
        {"zeros past the completed appends, where appends since are",
         conctest::judge_appended(appended.substr(0, 3 * REC) + std::string(2 * REC, '\0'), 3), "zeros at 192..320"},
        {"zeros inside the completed appends",
         conctest::judge_appended(appended.substr(0, 2 * REC) + std::string(2 * REC, '\0'), 3), "zeros at 128..256"},
        {"a log with zeros where an append was",
         conctest::judge_appended(appended.substr(0, 3 * REC) + std::string(REC, '\0'), 3), "zeros at 192..256"},
        {"a log missing a record in its middle", conctest::judge_appended(skipped, 5), "record 2 holds record 3"},
    };
    for (const auto &c : cases) {
        if (*c.expect == '\0')
            EXPECT_EQ("", c.found) << c.what;
        else
            EXPECT_NE(std::string::npos, c.found.find(c.expect)) << c.what << ": " << c.found;
    }
}

TEST(LensMountConcurrent, ReplaceByRenameWithReaders)
{
    SKIP_WITHOUT_FUSE();
    rounds_of(Load::RENAME, sized(1, 6, 150, 2));
}

TEST(LensMountConcurrent, CreateAndUnlinkRaceOnOneName)
{
    SKIP_WITHOUT_FUSE();
    rounds_of(Load::RACE, sized(2, 4, 200, 2));
}

TEST(LensMountConcurrent, AppenderWithReaders)
{
    SKIP_WITHOUT_FUSE();
    rounds_of(Load::APPEND, sized(3, 6, 2500, 2));
}

TEST(LensMountConcurrent, LockFilesByExclusiveCreate)
{
    SKIP_WITHOUT_FUSE();
    rounds_of(Load::LOCKS, sized(4, 6, 400, 2));
}

// A small generated tree built by make -j: a generated header renamed into
// place, two dozen objects compiled side by side (the compiler's temporary
// files in the tree too), an archive, a program linked and run; then three
// sources edited and built again. Each build in the mount ends as the same
// build in the plain directory does: the same names, bytes and modes.
const char *const MAKE_TREE_SCRIPT =
    "mkdir -p \"$TOP/tmp\" && cd \"$TOP\" && "
    "printf 'echo \"#define GEN_SEED %s\"\\n' \"$SEED\" > gen.sh && "
    "printf 'int scaled(int x);\\n' > common.h && "
    "for i in $(seq 1 24); do printf '#include \"gen.h\"\\n#include \"common.h\"\\nint f%d(void) { return scaled(%d) + GEN_SEED; }\\n' $i $i > m$i.c; done && "
    "printf 'int scaled(int x) { return 3 * x; }\\n' > scale.c && "
    "{ printf '#include <stdio.h>\\n'; for i in $(seq 1 24); do printf 'int f%d(void);\\n' $i; done; "
    "  printf 'int main(void) {\\n'; for i in $(seq 1 24); do printf '  printf(\"f%d %%d\\\\n\", f%d());\\n' $i $i; done; "
    "  printf '  return 0;\\n}\\n'; } > main.c && "
    "printf '%s\\n' 'MOBJS := $(patsubst %.c,%.o,$(sort $(wildcard m*.c))) scale.o' "
    "'all: out.txt' "
    "'out.txt: prog ; ./prog > $@.tmp && mv $@.tmp $@' "
    "'prog: main.o libm.a ; cc -o $@ main.o libm.a' "
    "'libm.a: $(MOBJS) ; rm -f $@.tmp && ar rcD $@.tmp $^ && mv $@.tmp $@' "
    "'%.o: %.c gen.h common.h ; cc -O1 -c -o $@ $<' "
    "'gen.h: gen.sh ; sh gen.sh > $@.tmp && mv $@.tmp $@' > Makefile";
const char *const MAKE_EDIT_SCRIPT =
    "cd \"$TOP\" && for i in 3 11 19; do printf 'int edited%d;\\n' $i >> m$i.c; done && "
    "printf 'int scaled(int x) { return 5 * x; }\\n' > scale.c";

TEST(LensMountConcurrent, MakeJobsBuildAsInAPlainDirectory)
{
    SKIP_WITHOUT_FUSE();
    const Size z = sized(6, 8, 0, 1);
    ConcRun run(1);
    auto sh = [&](const std::string &top, const std::string &script) {
        return vlmtest::run_program({"/bin/sh", "-c", script},
                                    {"TOP=" + top + "/make", "TMPDIR=" + top + "/make/tmp", "SEED=" + std::to_string(z.seed)});
    };
    const std::string jobs = "cd \"$TOP\" && make -s -j" + std::to_string(z.procs);
    for (const char *stage : {"build", "edit"})
        for (const std::string *top : {&run.ptop(), &run.mtop()}) {
            const bool edit = strcmp(stage, "edit") == 0;
            const vlmtest::RunResult made =
                sh(*top, std::string(edit ? MAKE_EDIT_SCRIPT : MAKE_TREE_SCRIPT) + " && " + jobs + " && make -q");
            EXPECT_EQ(0, made.status) << stage << " in " << *top << ":\n" << made.out << made.err << run.m().err();
            if (top == &run.mtop()) {
                EXPECT_TRUE(nothing_found(run.differ("make"))) << "after the " << stage << " (make -j" << z.procs << ")";
            }
        }
    std::string out;
    EXPECT_TRUE(slurp(run.mtop() + "/make/out.txt", &out));
    EXPECT_NE(std::string::npos, out.find("f24 " + std::to_string(5 * 24 + (long long)z.seed))) << out;
    EXPECT_EQ(0, run.m().unmount()) << run.m().err();
}

// Each load in turn, a restart at each barrier: lensd stopped by SIGTERM,
// killed by kill -9 (its next start recovers the database), lensmount
// killed by kill -9 and mounted again.
TEST(LensMountConcurrent, RestartsAtBarriersKeepWhatWasClosedOrSynced)
{
    SKIP_WITHOUT_FUSE();
    const Size z = sized(5, 5, 60, 6);
    ConcRun run(z.procs);
    const std::string replay = "replay: VLM_CONC_SEED=" + std::to_string(z.seed) + " VLM_CONC_PROCS=" +
                               std::to_string(z.procs) + " VLM_CONC_OPS=" + std::to_string(z.ops) +
                               " VLM_CONC_ROUNDS=" + std::to_string(z.rounds);
    for (int r = 0; r < z.rounds; r++) {
        const Load load = (Load)(r % 4);
        EXPECT_TRUE(nothing_found(run.round(load, LOAD_NAMES[(int)load], z.seed, r, z.ops))) << replay;
        const Restart how = (Restart)(1 + r % 3);
        EXPECT_TRUE(nothing_found(run.restart(how, r))) << replay;
        for (const char *sub : LOAD_NAMES)
            if (access((run.ptop() + "/" + sub).c_str(), F_OK) == 0) {
                EXPECT_TRUE(nothing_found(run.differ(sub)))
                    << "after " << RESTART_NAMES[(int)how] << " (round " << r << ")\n" << replay;
            }
    }
    fprintf(stderr, "restarts: seed %llu, %d processes, %d rounds of %ld steps each: %ld calls\n",
            (unsigned long long)z.seed, z.procs, z.rounds, z.ops, run.calls());
    EXPECT_EQ(0, run.m().unmount()) << run.m().err();
}

} // namespace
