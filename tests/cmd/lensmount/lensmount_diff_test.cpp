// The mount judged against a plain directory: one seeded stream of calls
// (lensmount_diff.h), made by several processes and users, each applied
// to a directory in the mount and to a plain one beside it and compared,
// answer by answer and tree by tree. Some streams restart lensd under a
// call in flight: the call then either failed or took effect, and what was
// closed or synced before stays. A difference prints the seed, the step,
// the call, both answers and how to replay the stream up to it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>

#include "tests/cmd/lensmount/lensmount_actor.h"
#include "tests/cmd/lensmount/lensmount_diff.h"
#include "tests/cmd/lensmount/lensmount_fixture.h"
#include "tests/support/clocks.h"

namespace {

constexpr const char *DIFF_ACTOR_ENV = "VLM_DIFF_ACTOR";

// An actor: the test program again, as one user, applying the calls it is
// sent to the mount's tree (M) or the plain one (P) with its own
// descriptors on each. Lines in: "M op", "P op", "C op" and "R op" (on
// the mount, the call alone and what it shows read back alone: read_back),
// "D M|P slot" (close a descriptor unseen), "I slot" (the plain side's
// inode of a descriptor). Lines out: "rc errno hexdata".
int diff_actor_main(const char *value)
{
    const difftest::actor_t &who = difftest::actors().at((size_t)atoi(value));
    std::vector<gid_t> groups(who.groups.begin(), who.groups.end());
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(who.gid, who.gid, who.gid) != 0 ||
        setresuid(who.uid, who.uid, who.uid) != 0)
        return 2;
    umask(0);
    difftest::SystemCalls calls;
    const long long since = atoll(getenv("VLM_DIFF_SINCE"));
    const difftest::Side sides[2] = {{&calls, getenv("VLM_DIFF_MOUNT_TOP"), since},
                                     {&calls, getenv("VLM_DIFF_PLAIN_TOP"), since}};
    difftest::Slots slots[2];
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, stdin)) > 0) {
        std::string l(line, (size_t)(line[n - 1] == '\n' ? n - 1 : n));
        difftest::Answer a;
        difftest::Op op;
        const int side = l[0] == 'P' || (l[0] == 'D' && l.size() > 2 && l[2] == 'P') ? 1 : 0;
        if (l.empty()) {
            a.rc = -1;
            a.err = EINVAL;
        } else if (l[0] == 'D') {
            int &fd = slots[side].fd[atoi(l.c_str() + 4) % difftest::SLOTS];
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        } else if (l[0] == 'I') {
            const int fd = slots[1].fd[atoi(l.c_str() + 2) % difftest::SLOTS];
            struct stat st {};
            a.rc = fd >= 0 && ::fstat(fd, &st) == 0 ? (long)st.st_ino : -1;
        } else if (l[0] == 'R' && difftest::parse_op(l.substr(2), &op)) {
            difftest::read_back(sides[0], op, &a);
        } else if (difftest::parse_op(l.substr(2), &op)) {
            a = difftest::apply(sides[side], slots[side], op, l[0] != 'C');
        } else {
            a.rc = -1;
            a.err = EINVAL;
        }
        printf("%ld %d %s\n", a.rc, a.err, difftest::hex(a.data).c_str());
        fflush(stdout);
    }
    free(line);
    return 0;
}

const vlmtest::ChildMain diff_actor_mode(DIFF_ACTOR_ENV, diff_actor_main);

// A run of one stream against a mounted view and a plain directory.
class DiffRun {
public:
    explicit DiffRun(difftest::Stream s) : s_(std::move(s)), m_(true)
    {
        // The calls' time-out never passes: a call to a stopped server waits
        // until the server is gone, whatever the machine's load.
        EXPECT_EQ(0, m_.unmount());
        m_.mount({}, {"VLM_TEST_LENSMOUNT_CLOCK=" + clock_.path()});
        mtop_ = m_.a() + "/diff";
        ptop_ = m_.root() + "/plain";
        for (const std::string &top : {mtop_, ptop_})
            if (mkdir(top.c_str(), 0777) != 0 || chmod(top.c_str(), 0777) != 0)
                throw std::runtime_error("cannot make " + top + ": " + strerror(errno));
        // A time before the run is one utimens set; the kernel's coarse clock
        // may stamp a file a little before time() said.
        since_ = time(nullptr) - 2;
        const std::vector<std::string> env = {"VLM_DIFF_MOUNT_TOP=" + mtop_, "VLM_DIFF_PLAIN_TOP=" + ptop_,
                                              "VLM_DIFF_SINCE=" + std::to_string(since_)};
        for (size_t i = 0; i < difftest::actors().size(); i++)
            actors_.push_back(std::make_unique<difftest::Actor>(DIFF_ACTOR_ENV, i, env));
    }

    // Runs the steps of the stream given (all below steps when empty):
    // "" when mount and plain directory agreed throughout, else what differs.
    std::string run(long steps, const std::vector<long> &only = {})
    {
        const bool trace = difftest::env_num("VLM_DIFF_TRACE", 0) != 0;
        const long count = only.empty() ? steps : (long)only.size();
        for (long k = 0; k < count; k++) {
            const long index = only.empty() ? k : only[(size_t)k];
            const difftest::Op op = difftest::op_at(s_, index);
            std::string why;
            try {
                why = step(index, op);
            } catch (const std::exception &e) {
                why = std::string("  the step failed: ") + e.what() + "\n";
            }
            if (trace)
                fprintf(stderr, "%s\n", recent_.empty() ? "" : recent_.back().c_str());
            if (!why.empty())
                return "step " + std::to_string(index) + ": " + difftest::op_text(op) + "\n" + why +
                       "lensmount says:\n" + m_.err() + "lensd's log ends:\n" + log_tail() +
                       "the steps before it:\n" + recent();
            ran_++;
        }
        return "";
    }
    long ran() const { return ran_; }
    // The last lines of the view's log (lensd's, its restarts' among them).
    std::string log_tail() const
    {
        const std::string log = vlmtest::read_file(m_.view_log());
        size_t from = log.size(); // the start of the lines kept
        for (int lines = 0; lines < 30 && from > 1; lines++) {
            const size_t end = log.rfind('\n', from - 2); // the end of the line before
            from = end == std::string::npos ? 0 : end + 1;
        }
        return log.substr(from);
    }
    // Of the calls the server was restarted under: those found waiting on
    // it, those that failed, and of these those that took effect.
    int waited() const { return waited_; }
    int failed() const { return failed_; }
    int took_effect() const { return took_effect_; }
    // Starts of the server that recovered its database (after a kill -9).
    int recovered() const { return recovered_; }
    int restarts(difftest::Restart r) const { return restarts_[(int)r]; }
    int left_out() const { return left_out_; }

private:
    std::string recent() const
    {
        std::string t;
        for (const std::string &l : recent_)
            t += "  " + l + "\n";
        return t;
    }
    void remember(long index, const difftest::Op &op, const std::string &what)
    {
        recent_.push_back(std::to_string(index) + ": " + difftest::op_text(op) + " -> " + what);
        if (recent_.size() > 40)
            recent_.pop_front();
    }
    difftest::Side side(const std::string &top)
    {
        return difftest::Side{&calls_, top, since_};
    }
    std::string trees(const std::set<std::string> &exempt = {})
    {
        return difftest::tree_diff(difftest::take_tree(side(mtop_)), difftest::take_tree(side(ptop_)), exempt);
    }

    // The two answers to op, and what the names it used are on each side.
    std::string answers_differ(const difftest::Op &op, const difftest::Answer &am, const difftest::Answer &ap)
    {
        std::string t = "  the mount answered      " + difftest::answer_text(am) + "\n  the plain directory " +
                        difftest::answer_text(ap) + "\n";
        const difftest::Tree mt = difftest::take_tree(side(mtop_)), pt = difftest::take_tree(side(ptop_));
        for (const std::string &p : {op.path, op.path2}) {
            auto m = mt.find(p), q = pt.find(p);
            if (!p.empty() && (m != mt.end() || q != pt.end()))
                t += "  " + difftest::escape(p) + " now: " + (m != mt.end() ? m->second.stat : "none") + " | " +
                     (q != pt.end() ? q->second.stat : "none") + "\n";
        }
        return t;
    }

    std::string step(long index, const difftest::Op &op)
    {
        if (difftest::spoiled_by_fault(op, s_.faults, side(ptop_))) {
            left_out_++;
            remember(index, op, "left out (a known fault)");
            return "";
        }
        difftest::Actor &a = *actors_.at((size_t)op.actor);
        if (op.restart != difftest::Restart::NONE)
            return in_flight(index, op, a);
        const difftest::Answer am = a.run('M', op), ap = a.run('P', op);
        remember(index, op, difftest::answer_text(am));
        note_written(op, am);
        if (!(am == ap))
            return answers_differ(op, am, ap);
        const std::string d = trees();
        return d.empty() ? "" : "  the trees differ after it:\n" + d;
    }

    // Keeps which descriptors hold writes the server may not have yet.
    void note_written(const difftest::Op &op, const difftest::Answer &am)
    {
        bool &w = written_[op.actor][op.slot];
        switch (op.kind) {
        case difftest::Kind::WRITE:
        case difftest::Kind::PWRITE:
        case difftest::Kind::FTRUNCATE:
        case difftest::Kind::MAPWRITE:
            w = w || !am.failed();
            break;
        case difftest::Kind::FSYNC:
            w = w && am.failed();
            break;
        case difftest::Kind::OPEN:
        case difftest::Kind::CLOSE:
            w = false;
            break;
        default:
            break;
        }
    }

    // op made while the server is stopped, then restarted under it.
    std::string in_flight(long index, const difftest::Op &op, difftest::Actor &a)
    {
        if (op.kind == difftest::Kind::OPEN) {
            // The open alone is in flight: the descriptor it replaces is
            // closed before, as a call of its own.
            difftest::Op close = op;
            close.kind = difftest::Kind::CLOSE;
            close.restart = difftest::Restart::NONE;
            const std::string why = step(index, close);
            if (!why.empty())
                return why;
        }
        restarts_[(int)op.restart]++;
        const pid_t lensd = m_.view().srv().pid();
        // Half the calls wait on a stopped server, so that they are surely in
        // flight; the others race the restart, so that the server may take
        // them and end before it answers.
        const bool race = (op.fill & 1) != 0;
        if (!race && kill(lensd, SIGSTOP) != 0)
            return "  lensd cannot be stopped\n";
        // The call alone: what it shows of its effect is read back once the
        // server is there again (a read made while it is away answers EIO,
        // as any call then).
        a.send("C " + difftest::op_text(op));
        // The call is under way once the actor waits in the file system (or
        // it needed no server and is answered).
        bool waiting = false;
        for (int i = 0; i < 2000000 && !a.ready() && !(waiting = mounttest::waits_on_fuse(a.pid())); i++)
            sched_yield();
        waited_ += waiting;
        // A racing call: the server is let take it up (its thread leaves its
        // wait for requests) before it is told to end.
        for (int i = 0; race && waiting && i < 200000 && !a.ready(); i++) {
            const std::string wchan = vlmtest::read_file("/proc/" + std::to_string(lensd) + "/wchan");
            if (wchan.find("epoll") == std::string::npos && wchan.find("poll") == std::string::npos)
                break;
            sched_yield();
        }
        // What was written and not synced when the server is killed is
        // judged by its kind alone until its next close or sync.
        std::set<unsigned long long> dirty;
        if (op.restart == difftest::Restart::KILL) {
            for (int i = 0; i < (int)actors_.size(); i++)
                for (int s = 0; s < difftest::SLOTS; s++)
                    if (written_[i][s] && i != op.actor) {
                        actors_[(size_t)i]->send("I " + std::to_string(s));
                        const difftest::Answer ino = actors_[(size_t)i]->receive();
                        if (ino.rc > 0)
                            dirty.insert((unsigned long long)ino.rc);
                    }
            kill(lensd, SIGKILL);
        } else {
            kill(lensd, SIGTERM);
        }
        kill(lensd, SIGCONT);
        if (m_.view().srv().wait_exit(60000) < 0)
            return "  lensd did not end\n";
        m_.view().start(m_.env());
        recovered_ += vlmtest::has(m_.view().srv().output(), "Recovery succeeded");
        difftest::Answer am = a.receive();
        if (!am.failed()) {
            a.send("R " + difftest::op_text(op));
            const difftest::Answer seen = a.receive();
            am.data += seen.data;
        }
        remember(index, op, difftest::answer_text(am) + (op.restart == difftest::Restart::KILL ? " (kill -9)" : " (SIGTERM)"));
        note_written(op, am);
        std::set<std::string> exempt;
        if (!dirty.empty())
            for (const auto &[path, e] : difftest::take_tree(side(ptop_)))
                if (dirty.count(e.ino) != 0)
                    exempt.insert(path);
        if (am.failed() && op.kind == difftest::Kind::CLOSE) {
            (void)a.run('P', op); // a descriptor is closed even by a failed close
            const std::string d = trees(exempt);
            return d.empty() ? "" : "  the trees differ after a failed close:\n" + d;
        }
        if (am.failed()) {
            // Failed: either it took effect or it did not.
            failed_++;
            if (trees(exempt).empty()) {
                // Without effect, and not made on the plain side: a
                // descriptor the call opened first is held by neither.
                if (am.data.rfind("opened 0;", 0) == 0) {
                    a.send("D M " + std::to_string(op.slot));
                    (void)a.receive();
                }
                return "";
            }
            took_effect_++;
            // The kernel forgets the names of such a call just after its
            // caller has the answer.
            auto settled = [&] {
                std::string d = trees(exempt);
                for (int i = 0; i < 1000 && !d.empty(); i++) {
                    sched_yield();
                    d = trees(exempt);
                }
                return d;
            };
            if (am.data.rfind("opened ", 0) == 0) {
                // It opened its name first (made when missing). That open
                // failed: its create is all that may have taken effect;
                // else it stands, and the call may have taken effect too.
                difftest::Op open = op;
                open.kind = difftest::Kind::OPEN;
                open.flags = O_RDWR | O_CREAT;
                open.mode = 0666;
                open.restart = difftest::Restart::NONE;
                (void)a.run('P', open);
                if (am.data.rfind("opened 0;", 0) != 0) {
                    a.send("D P " + std::to_string(op.slot));
                    (void)a.receive();
                } else if (!settled().empty()) {
                    (void)a.run('P', op);
                }
            } else {
                (void)a.run('P', op);
                if (op.kind == difftest::Kind::OPEN) {
                    a.send("D P " + std::to_string(op.slot));
                    (void)a.receive();
                }
            }
            const std::string d = settled();
            return d.empty() ? "" : "  it failed (" + difftest::answer_text(am) + ") and took part of its effect:\n" + d;
        }
        const difftest::Answer ap = a.run('P', op);
        if (!(am == ap))
            return answers_differ(op, am, ap);
        const std::string d = trees(exempt);
        return d.empty() ? "" : "  the trees differ after the restart:\n" + d;
    }

    difftest::Stream s_;
    vlmtest::ClockFile clock_;
    mounttest::MountedView m_;
    std::string mtop_, ptop_;
    long long since_ = 0;
    difftest::SystemCalls calls_;
    std::vector<std::unique_ptr<difftest::Actor>> actors_;
    std::deque<std::string> recent_;
    bool written_[8][difftest::SLOTS] = {};
    long ran_ = 0;
    int restarts_[3] = {};
    int waited_ = 0, failed_ = 0, took_effect_ = 0, recovered_ = 0;
    int left_out_ = 0;
};

// A shorter list of the steps given that still finds a difference, made by
// leaving out halves, quarters ... of them in turn (each try a fresh run),
// at most tries runs; the last step is always kept.
std::vector<long> shortest_failing(const difftest::Stream &s, std::vector<long> steps, long tries)
{
    for (size_t chunk = steps.size() / 2; chunk >= 1 && tries > 0; chunk /= 2) {
        for (size_t from = 0; from + 1 < steps.size() && tries > 0; tries--) {
            std::vector<long> fewer(steps.begin(), steps.begin() + (long)from);
            fewer.insert(fewer.end(), steps.begin() + (long)std::min(from + chunk, steps.size() - 1), steps.end());
            std::string why;
            try {
                DiffRun run(s);
                why = run.run(0, fewer);
            } catch (const std::exception &) {
                why.clear(); // no run: not a shorter failure
            }
            if (why.empty()) {
                from += chunk;
                continue;
            }
            const long at = atol(why.c_str() + 5); // the run stops at its first difference
            fewer.resize((size_t)(std::find(fewer.begin(), fewer.end(), at) - fewer.begin()) + 1);
            steps = fewer;
        }
    }
    return steps;
}

// The stream of seed (VLM_DIFF_SEED over it), steps long (VLM_DIFF_STEPS
// over it; VLM_DIFF_ONLY: a comma-separated list of the steps to make),
// with the known faults of VLM_DIFF_FAULTS: "" when the mount agreed with
// the plain directory throughout, else the difference and its replay.
std::string diff_stream(const char *test, uint64_t seed, long steps, int restart_every)
{
    difftest::Stream s;
    s.seed = (uint64_t)difftest::env_num("VLM_DIFF_SEED", (long long)seed);
    s.restart_every = restart_every;
    std::string bad;
    const char *faults = getenv("VLM_DIFF_FAULTS");
    if (faults != nullptr && !s.faults.set(faults, &bad))
        return "VLM_DIFF_FAULTS names no known fault: " + bad;
    steps = difftest::env_num("VLM_DIFF_STEPS", steps);
    std::vector<long> only;
    if (const char *o = getenv("VLM_DIFF_ONLY"))
        for (const char *p = o; *p != '\0'; p += strcspn(p, ","), p += *p == ',')
            only.push_back(atol(p));
    DiffRun run(s);
    const std::string why = run.run(steps, only);
    fprintf(stderr,
            "seed %llu: %ld calls compared, %d left out for known faults; restarts under a call: %d by SIGTERM, %d by "
            "kill -9 (%d recovered), %d of the calls found waiting on the server, %d failed, %d of these with effect "
            "(faults %s)\n",
            (unsigned long long)s.seed, run.ran(), run.left_out(), run.restarts(difftest::Restart::TERM),
            run.restarts(difftest::Restart::KILL), run.recovered(), run.waited(), run.failed(), run.took_effect(),
            s.faults.text().c_str());
    if (why.empty())
        return "";
    const long at = atol(why.c_str() + 5);
    std::string replay = "replay: VLM_DIFF_SEED=" + std::to_string(s.seed) + " VLM_DIFF_STEPS=" +
                         std::to_string(at + 1) + " VLM_DIFF_FAULTS=" + s.faults.text() +
                         " tests/cmd/lensmount/test_cmd_lensmount --gtest_filter=" + test +
                         " (VLM_DIFF_ONLY=i,j,... makes only the steps listed; VLM_DIFF_TRACE=1 prints each; "
                         "VLM_DIFF_TRIM=N tries N shorter runs for a shorter replay)\n";
    if (const long tries = difftest::env_num("VLM_DIFF_TRIM", 0); tries > 0) {
        std::vector<long> steps_to(only);
        if (steps_to.empty())
            for (long i = 0; i <= at; i++)
                steps_to.push_back(i);
        else
            steps_to.resize((size_t)(std::find(steps_to.begin(), steps_to.end(), at) - steps_to.begin()) + 1);
        const std::vector<long> shortest = shortest_failing(s, steps_to, tries);
        std::string list;
        for (long i : shortest)
            list += (list.empty() ? "" : ",") + std::to_string(i);
        replay += "a shorter replay (" + std::to_string(shortest.size()) + " steps): VLM_DIFF_SEED=" +
                  std::to_string(s.seed) + " VLM_DIFF_ONLY=" + list + " VLM_DIFF_FAULTS=" + s.faults.text() + "\n";
    }
    return "seed " + std::to_string(s.seed) + ", " + why + replay;
}

// Whether a stream's run found no difference: what it found is the failure's message.
testing::AssertionResult agrees(const std::string &why)
{
    return why.empty() ? testing::AssertionSuccess() : testing::AssertionFailure() << why;
}

// make test runs the streams at 400, 400 and 300 calls (an open that
// ignores O_TRUNC fails them at calls 142, 37 and 94, a lost answer's name
// left in the kernel's cache the restarts' stream at 179); make soak runs
// them at 800 (VLM_DIFF_STEPS), make soak-mount the restarts' at 5,000.
TEST(LensMountDiff, ProcessesAndUsersAgreeWithAPlainDirectory)
{
    SKIP_WITHOUT_FUSE();
    SKIP_WITHOUT_ROOT();
    EXPECT_TRUE(agrees(diff_stream("LensMountDiff.ProcessesAndUsersAgreeWithAPlainDirectory", 1, 400, 0)));
}

TEST(LensMountDiff, AnotherStreamAgreesWithAPlainDirectory)
{
    SKIP_WITHOUT_FUSE();
    SKIP_WITHOUT_ROOT();
    EXPECT_TRUE(agrees(diff_stream("LensMountDiff.AnotherStreamAgreesWithAPlainDirectory", 2, 400, 0)));
}

TEST(LensMountDiff, ServerRestartsUnderCallsLoseNothing)
{
    SKIP_WITHOUT_FUSE();
    SKIP_WITHOUT_ROOT();
    EXPECT_TRUE(agrees(diff_stream("LensMountDiff.ServerRestartsUnderCallsLoseNothing", 3, 300, 50)));
}

} // namespace
