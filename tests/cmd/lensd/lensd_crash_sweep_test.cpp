// Interrupted and failed namespace changes over the view protocol. lensd, on
// a view whose repository is the test double, runs a script of mkdirs,
// creates (their data written into the containers they name), renames of
// files and directories within and across directories (onto existing names
// too), removes and rmdirs, under strace: killed on entry to one of its
// system calls (a write, a sync, a rename, an unlink, a creating open), or
// seeing that call fail with EIO. The script stops at the first change that
// is not acknowledged. The view is checked while lensd still runs, and again
// after lensd is killed and started anew (the start-up recovery dumps and
// reloads the database): every acknowledged change is there; the change that
// answered an error or was in flight is wholly there or wholly not; no object
// has two names; every file's container holds its data; each directory's
// size and link count agree with its names; and after the recovery no
// numbered directory of the pool holds a file that no name owns.
//
// The points are counted from a clean traced run: the calls that fall
// between the first change and the end of the script. In `make test` a
// deterministic sample of them runs; the environment chooses others (see
// lensd_sweep_fixture.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_sweep_fixture.h"

using namespace lensdtest;

namespace {

// --- The script and its model ---------------------------------------------------------------

// RECOVER takes a name of the repository's root directory out of the
// namespace, its container into lost+found (procedure 52).
enum class OpKind { MKDIR, CREATE, RENAME, REMOVE, RMDIR, RECOVER };

struct Op {
    OpKind kind;
    std::string path; // relative to the repository's root directory
    std::string to;   // rename's new path
};

// What a name holds: a directory, or a file and its data.
struct Node {
    bool dir = false;
    std::string data;
    bool operator==(const Node &) const = default;
};
using Tree = std::map<std::string, Node>;

std::string data_of(const std::string &path)
{
    std::string d;
    for (int i = 0; i < 8; i++)
        d += "data of " + path + " #" + std::to_string(i) + "\n";
    return d;
}

std::string describe(const Op &op)
{
    static const char *const names[] = {"mkdir", "create", "rename", "remove", "rmdir", "recover"};
    std::string s = std::string(names[(int)op.kind]) + " " + op.path;
    return op.kind == OpKind::RENAME ? s + " -> " + op.to : s;
}

// The tree after op.
Tree tree_after(Tree t, const Op &op)
{
    switch (op.kind) {
    case OpKind::MKDIR: t[op.path] = Node{true, ""}; break;
    case OpKind::CREATE: t[op.path] = Node{false, data_of(op.path)}; break;
    case OpKind::REMOVE:
    case OpKind::RMDIR:
    case OpKind::RECOVER: t.erase(op.path); break;
    case OpKind::RENAME: {
        Tree moved;
        for (auto it = t.begin(); it != t.end();) {
            const std::string &p = it->first;
            if (p == op.path || p.rfind(op.path + "/", 0) == 0) {
                moved[op.to + p.substr(op.path.size())] = it->second;
                it = t.erase(it);
            } else {
                ++it;
            }
        }
        for (auto &m : moved)
            t[m.first] = m.second;
        break;
    }
    }
    return t;
}

// Files and directories moved within and across directories, onto existing
// names, into a directory that moved, and away again; a name taken out by
// the recovery procedure.
const std::vector<Op> &script()
{
    static const std::vector<Op> ops = {
        {OpKind::MKDIR, "d1", ""},          {OpKind::MKDIR, "d2", ""},
        {OpKind::CREATE, "d1/a", ""},       {OpKind::CREATE, "d1/b", ""},
        {OpKind::CREATE, "d2/c", ""},       {OpKind::CREATE, "top", ""},
        {OpKind::CREATE, "lost", ""},
        {OpKind::RENAME, "d1/a", "d2/a"},   {OpKind::RENAME, "d2/c", "d2/c2"},
        {OpKind::RENAME, "d1/b", "d2/a"},   {OpKind::REMOVE, "top", ""},
        {OpKind::MKDIR, "d1/sub", ""},      {OpKind::CREATE, "d1/sub/x", ""},
        {OpKind::RENAME, "d1/sub", "d2/sub"}, {OpKind::MKDIR, "d3", ""},
        {OpKind::RMDIR, "d3", ""},          {OpKind::CREATE, "d1/y", ""},
        {OpKind::RENAME, "d1/y", "d2/sub/x"}, {OpKind::RENAME, "d2/sub", "d1/sub2"},
        {OpKind::REMOVE, "d2/c2", ""},      {OpKind::RENAME, "d2/a", "d1/a2"},
        {OpKind::REMOVE, "d1/sub2/x", ""},  {OpKind::RMDIR, "d1/sub2", ""},
        {OpKind::CREATE, "d2/z", ""},       {OpKind::RECOVER, "lost", ""},
    };
    return ops;
}

std::string show(const Tree &t)
{
    std::string s;
    for (const auto &[p, n] : t)
        s += "  " + p + (n.dir ? "/" : " (" + std::to_string(n.data.size()) + " bytes)") + "\n";
    return s.empty() ? "  (empty)\n" : s;
}

// --- Looking at the view ----------------------------------------------------------------------

// What a walk through the view found.
struct Seen {
    Tree tree;
    std::string problems;             // broken invariants, one a line
    std::set<std::string> containers; // container paths (".s/...") that names own
};

class Walker {
public:
    Walker(LookupView &v) : v_(v) {}

    Seen walk(const view_fhandle_t &root)
    {
        dir(root, "", false);
        return std::move(seen_);
    }

private:
    void problem(const std::string &p) { seen_.problems += "  " + p + "\n"; }

    void dir(const view_fhandle_t &fh, const std::string &prefix, bool own)
    {
        const Listing l = list_dir(v_.cl(), TCP, READDIR, fh);
        if (l.status != 0 || !l.eof) {
            problem("listing of /" + prefix + ": status " + std::to_string(l.status));
            return;
        }
        uint64_t names_size = 0;
        uint32_t subdirs = 0;
        for (const Dirent &e : l.entries) {
            if (e.name == "." || e.name == "..")
                continue;
            const std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
            names_size += e.name.size() + 43;
            const Answer a = lookup(v_.cl(), TCP, fh, e.name);
            if (a.status != 0) {
                problem(path + ": listed, but its lookup answers " + std::to_string(a.status));
                continue;
            }
            const std::string id = std::to_string(a.file.obj_dbid);
            if (auto [it, fresh] = objects_.emplace(id, path); !fresh)
                problem("one object (dbid " + id + ") under two names: " + it->second + " and " + path);
            const tbs_fstat_db_t &fs = a.vstat.fstat;
            if (fs.type == TBS_FTYPE_DIR) {
                subdirs++;
                seen_.tree[path] = Node{true, ""};
                dir(a.file, path, true);
            } else {
                seen_.tree[path] = Node{false, data(a.file, path)};
                if (fs.nlink != 1)
                    problem(path + ": link count " + std::to_string(fs.nlink));
            }
        }
        // The books of a directory of the view: 89 and each name's length
        // plus 43; a link for itself, its entry and each subdirectory's "..".
        if (own) {
            const Answer a = getattr(v_.cl(), TCP, fh);
            const uint64_t size = a.vstat.fstat.size;
            if (a.status != 0)
                problem("/" + prefix + ": getattr answers " + std::to_string(a.status));
            else if (size != 89 + names_size || a.vstat.fstat.nlink != 2 + subdirs)
                problem("/" + prefix + ": size " + std::to_string(size) + " and " +
                        std::to_string(a.vstat.fstat.nlink) + " links for its names (" +
                        std::to_string(89 + names_size) + ", " + std::to_string(2 + subdirs) + ")");
        }
    }

    // The data a file's container holds; "<no container>" or "<container
    // missing>" when there is none.
    std::string data(const view_fhandle_t &fh, const std::string &path)
    {
        const Answer c = cltxt(v_.cl(), TCP, fh, false);
        if (c.status != 0 || c.path.empty())
            return "<no container: " + std::to_string(c.status) + ">";
        if (!seen_.containers.insert(c.path).second)
            problem(path + ": container " + c.path + " shared");
        struct stat sb;
        if (stat((v_.site().view() + "/" + c.path).c_str(), &sb) != 0)
            return "<container missing>";
        return vlmtest::read_file(v_.site().view() + "/" + c.path);
    }

    LookupView &v_;
    Seen seen_;
    std::map<std::string, std::string> objects_;
};

// Files in the numbered directories of the pool that no name owns.
std::vector<std::string> orphans(const std::string &view, const std::set<std::string> &owned)
{
    std::vector<std::string> out;
    for (const std::string &sub : names_in(view + "/.s")) {
        if (sub.size() != 5 || sub.find_first_not_of("0123456789") != std::string::npos)
            continue;
        for (const std::string &f : names_in(view + "/.s/" + sub))
            if (owned.count(".s/" + sub + "/" + f) == 0)
                out.push_back(".s/" + sub + "/" + f);
    }
    return out;
}

// Whether a file in dir holds data.
bool holds(const std::string &dir, const std::string &data)
{
    for (const std::string &f : names_in(dir))
        if (vlmtest::read_file(dir + "/" + f) == data)
            return true;
    return false;
}

// The indexes of the script's steps described so, in script order.
std::vector<int> steps_named(const std::vector<std::string> &names)
{
    std::vector<int> out;
    for (size_t i = 0; i < script().size(); i++)
        if (std::find(names.begin(), names.end(), describe(script()[i])) != names.end())
            out.push_back((int)i);
    return out;
}

// --- Running the script -----------------------------------------------------------------------

// The handle of a directory path (from the root); false when a step fails.
bool resolve(Client &cl, const view_fhandle_t &root, const std::string &path, view_fhandle_t *out)
{
    view_fhandle_t fh = root;
    std::istringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
        const Answer a = lookup(cl, TCP, fh, part);
        if (a.status != 0)
            return false;
        fh = a.file;
    }
    *out = fh;
    return true;
}

std::string dir_of(const std::string &p) { return p.find('/') == std::string::npos ? "" : p.substr(0, p.rfind('/')); }
std::string leaf_of(const std::string &p) { return p.substr(p.rfind('/') + 1); }

// Runs one step: 0 when acknowledged, else the status (-1: no answer).
// *named is set when a create's name was acknowledged, whatever came of
// its container.
int run_step(LookupView &v, const view_fhandle_t &root, const Op &op, bool *named)
{
    Client &cl = v.cl();
    view_fhandle_t dir{};
    if (!resolve(cl, root, dir_of(op.path), &dir))
        return -2;
    const std::string name = leaf_of(op.path);
    switch (op.kind) {
    case OpKind::MKDIR: return ns_mkdir(cl, TCP, dir, name, set_attr(TBS_FTYPE_DIR, 0755)).status;
    case OpKind::REMOVE: return ns_remove(cl, TCP, dir, name).status;
    case OpKind::RMDIR: return ns_rmdir(cl, TCP, dir, name).status;
    case OpKind::RECOVER: {
        view_vob_recover_object_req_t req{};
        req.hdr = cl.hdr();
        req.replica_uuid = uuid_of(LOOKUP_REPLICA);
        req.dir_oid = oid_num(100); // the repository's root directory
        req.name = const_cast<char *>(name.c_str());
        req.path_limit = 1024;
        return detail::exchange_status(cl, TCP, 52, xdr_view_vob_recover_object_req_t, &req,
                                       xdr_view_readlink_reply_t);
    }
    case OpKind::RENAME: {
        view_fhandle_t to{};
        if (!resolve(cl, root, dir_of(op.to), &to))
            return -2;
        return ns_rename(cl, TCP, dir, name, to, leaf_of(op.to)).status;
    }
    case OpKind::CREATE: {
        const Answer a = ns_create(cl, TCP, dir, name, set_attr(TBS_FTYPE_REG, 0644));
        if (a.status != 0)
            return a.status;
        *named = true;
        // The client makes the container the server named and writes into it.
        const Answer made = create_container(cl, TCP, a.path);
        if (made.status != 0)
            return made.status;
        vlmtest::write_file(v.site().view() + "/" + a.path, data_of(op.path));
        return 0;
    }
    }
    return -2;
}

// Where the clean run's trace and the points come from.
struct Clean {
    std::string trace;
    std::string error;
};

class CrashSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!vlmtest::have_strace())
            GTEST_SKIP() << "strace cannot run here";
        static std::once_flag once;
        static Clean clean;
        std::call_once(once, [] {
            std::string outcome;
            clean.trace = run(nullptr, &outcome);
            clean.error = outcome;
        });
        ASSERT_EQ("", clean.error) << "the clean run";
        trace_ = clean.trace;
    }

    // One run of the script under strace, with the point's fault when
    // given: the trace of the clean run (point null), or "" for a faulted
    // run; *outcome is empty when every check passed.
    static std::string run(const sweep::Point *p, std::string *outcome)
    {
        std::string failure;
        auto fail = [&](const std::string &what) { failure += what + "\n"; };
        std::string trace;
        try {
            LookupView v("", spec::standard());
            const std::string trace_file = v.site().root() + "/trace";
            sweep::launch_traced(v, trace_file, p);
            const Answer r = v.root();
            if (r.status != 0)
                throw std::runtime_error("no root: " + std::to_string(r.status));

            // The script, up to the first step not acknowledged.
            Tree before, after;
            std::vector<Tree> allowed;
            const std::vector<Op> &ops = script();
            size_t i = 0;
            int status = 0;
            bool named = false;
            for (; i < ops.size(); i++) {
                after = tree_after(before, ops[i]);
                named = false;
                try {
                    sweep::send_marker(v.cl(), i);
                    status = run_step(v, r.file, ops[i], &named);
                } catch (const std::exception &) {
                    status = -1; // no answer: killed
                }
                if (status != 0)
                    break;
                before = after;
            }
            if (i == ops.size()) {
                try {
                    sweep::send_marker(v.cl(), i);
                } catch (const std::exception &) {
                }
                allowed = {before};
            } else {
                allowed = {before, after};
                // A create whose name was acknowledged but whose container
                // was not: the name stays, without a container or with an
                // empty one the client never wrote (a restart's recovery
                // drops the first).
                if (named)
                    for (const char *data : {"<container missing>", ""}) {
                        Tree t = after;
                        t[ops[i].path].data = data;
                        allowed.push_back(t);
                    }
            }
            const std::string step = i < ops.size() ? describe(ops[i]) + " answered " + std::to_string(status)
                                                    : "all acknowledged";
            if (p == nullptr && i < ops.size())
                fail("the clean run: " + step);

            auto check = [&](const char *when, bool recovered) {
                const Answer root = v.root();
                if (root.status != 0)
                    return fail(std::string(when) + ": no root (" + std::to_string(root.status) + ")");
                Walker w(v);
                Seen s = w.walk(root.file);
                if (!s.problems.empty())
                    fail(std::string(when) + ":\n" + s.problems);
                bool match = false;
                for (const Tree &t : allowed)
                    match = match || t == s.tree;
                if (!match) {
                    std::string want;
                    for (const Tree &t : allowed)
                        want += (want.empty() ? "" : "  or\n") + show(t);
                    fail(std::string(when) + ": the view holds\n" + show(s.tree) + "but should hold\n" + want);
                }
                if (recovered)
                    for (const std::string &o : orphans(v.site().view(), s.containers))
                        fail(std::string(when) + ": " + o + " belongs to no name");
                // A file the recovery procedure took out keeps its data.
                if (recovered && i > (size_t)steps_named({"create lost"}).at(0) && s.tree.count("lost") == 0 &&
                    !holds(v.site().view() + "/.s/lost+found", data_of("lost")))
                    fail(std::string(when) + ": the data of lost is not in lost+found");
            };

            if (p == nullptr) {
                v.stop(); // the trace is complete once strace ends
                trace = vlmtest::read_file(trace_file);
                if (v.last_exit() != 0)
                    fail("the clean run: lensd exited with " + std::to_string(v.last_exit()));
            } else {
                failure += sweep::end_faulted(v, *p, status, step, trace_file,
                                       [&](const std::string &when) { check(when.c_str(), false); });
                v.start();
                check(("after the restart (" + step + ")").c_str(), true);
                v.stop();
            }
            if (!failure.empty())
                failure += "lensd's output:\n" + vlmtest::read_file(v.site().view_log()) + v.last_output();
        } catch (const std::exception &e) {
            fail(std::string("stopped: ") + e.what());
        }
        *outcome = failure;
        return trace;
    }

    // Runs the points, sampled unless the environment says otherwise.
    void sweep(std::vector<sweep::Point> points, const char *test, bool sample = true)
    {
        sweep::run_points(
            std::move(points), test, sample,
            [](const sweep::Point &p) {
                std::string outcome;
                (void)run(&p, &outcome);
                return outcome;
            },
            [](int op) { return describe(script()[(size_t)op]); });
    }

    // Points of the steps named (all of them when none is).
    std::vector<sweep::Point> points(bool kill, const std::vector<int> &steps = {}) const
    {
        std::vector<sweep::Point> all = sweep::points_of(trace_, kill, (int)script().size()), out;
        for (const sweep::Point &p : all)
            if (steps.empty() || std::find(steps.begin(), steps.end(), p.op) != steps.end())
                out.push_back(p);
        return out;
    }

    std::string trace_;
};

} // namespace


TEST_F(CrashSweep, KilledAtSampledCallsKeepsEveryAcknowledgedChange)
{
    sweep(points(true), "KilledAtSampledCallsKeepsEveryAcknowledgedChange");
}

TEST_F(CrashSweep, FailedCallsAtSampledPointsLeaveNothingHalfDone)
{
    sweep(points(false), "FailedCallsAtSampledPointsLeaveNothingHalfDone");
}

// Two steps at their calls: a file renamed across directories onto an
// existing name, killed and failed at every other call (every call with
// VLM_NS_SWEEP=full); a file removed, failed at each (a kill there is
// covered by the recovery, which drops a name whose container is gone).
TEST_F(CrashSweep, CallsOfARenameOntoANameAndOfARemove)
{
    const std::vector<int> rename = steps_named({"rename d1/b -> d2/a"}), remove = steps_named({"remove top"});
    ASSERT_EQ(1u, rename.size());
    ASSERT_EQ(1u, remove.size());
    const char *mode = getenv("VLM_NS_SWEEP");
    const size_t stride = mode != nullptr && std::string(mode) == "full" ? 1 : 2;
    std::vector<sweep::Point> all;
    for (bool kill : {true, false}) {
        const std::vector<sweep::Point> ps = points(kill, rename);
        for (size_t i = 0; i < ps.size(); i += stride)
            all.push_back(ps[i]);
    }
    for (const sweep::Point &p : points(false, remove))
        all.push_back(p);
    sweep(all, "CallsOfARenameOntoANameAndOfARemove", false);
}

// A name taken out by the recovery procedure, killed and failed at each of
// its calls: the name keeps its data until the commit, which moves the data
// into lost+found for good.
TEST_F(CrashSweep, CallsOfARecoveredName)
{
    const std::vector<int> recover = steps_named({"recover lost"});
    ASSERT_EQ(1u, recover.size());
    std::vector<sweep::Point> all = points(true, recover);
    for (const sweep::Point &p : points(false, recover))
        all.push_back(p);
    sweep(all, "CallsOfARecoveredName", false);
}

// A removed file's container goes off the loop thread, and a kill before it
// went leaves nothing the restart does not clean. The container's unlink is
// held for two minutes (strace, told its name, delays the call in any
// thread): the remove is answered, and a call after it, while the container
// is still there (on the loop thread the remove would not be answered
// before the client gives up). lensd killed then, the restart's recovery
// moves the container into lost+found: no numbered directory of the pool
// keeps it.
TEST(CrashSweepRemoval, ARemoveIsAnsweredWhileItsContainerGoesAndAKillLeavesNothing)
{
    if (!vlmtest::have_strace())
        GTEST_SKIP() << "strace cannot run here";
    LookupView v("", spec::standard());
    v.start();
    Answer r = v.root();
    ASSERT_EQ(0, r.status);
    const Answer made = ns_create(v.cl(), TCP, r.file, "f", set_attr(TBS_FTYPE_REG, 0644));
    ASSERT_EQ(0, made.status);
    ASSERT_EQ(0, create_container(v.cl(), TCP, made.path).status);
    const std::string container = v.site().view() + "/" + made.path;
    vlmtest::write_file(container, data_of("f"));
    v.stop();

    v.wrapper = {vlmtest::STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=unlinkat", "-P", leaf_of(made.path),
                 "-e", "inject=unlinkat:delay_enter=120000000"};
    sweep::launch_wrapped(v);
    r = v.root();
    ASSERT_EQ(0, r.status);
    int removed = -1;
    try {
        removed = ns_remove(v.cl(), TCP, r.file, "f").status;
    } catch (const std::exception &) {
        // no answer while the unlink is held
    }
    ASSERT_EQ(0, removed) << "the remove waited for its container's unlink";
    EXPECT_EQ(0, getattr(v.cl(), TCP, r.file).status) << "a call after it is answered";
    struct stat sb;
    EXPECT_EQ(0, stat(container.c_str(), &sb)) << "the container goes after the answers";

    const pid_t lensd = sweep::traced_child(v.srv().pid());
    ASSERT_GT(lensd, 0);
    kill(lensd, SIGKILL);
    kill(v.srv().pid(), SIGKILL); // strace would wait out the delay
    (void)v.srv().wait_exit(30000);
    v.stop();
    v.wrapper.clear();
    v.start();
    const Answer root = v.root();
    ASSERT_EQ(0, root.status);
    Walker w(v);
    const Seen s = w.walk(root.file);
    EXPECT_EQ("", s.problems);
    EXPECT_EQ(0u, s.tree.count("f"));
    EXPECT_EQ(std::vector<std::string>{}, orphans(v.site().view(), s.containers));
    EXPECT_TRUE(holds(v.site().view() + "/.s/lost+found", data_of("f"))) << "the recovery moved it aside";
}
