// lensswitch as a real process: against the repository test double (replicas
// A, B and C of one family, D1 and D2 of another) and the scripted view
// server viewscriptd, and against a lensd that does not serve the inventory.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/platform/rgy.h"
#include "tests/cmd/lensd/lensd_client.h"
#include "tests/support/hostdata_fixture.h"
#include "tests/support/repotestd.h"
#include "tests/support/testutil.h"

namespace {

const char *const FAMILY1 = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:01";
const char *const FAMILY2 = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:02";
const char *const VIEW = "0f0f0f0f.1e1e2d2d.3c3c.4b:5a:69:78:87:96";
const char *const VIEW_TAG = "switch_view";

// Replica uuid number n.
std::string ruuid(int n)
{
    char buf[64];
    snprintf(buf, sizeof buf, "11111111.22223333.4444.55:55:55:55:%02x:%02x", n >> 8, n & 0xff);
    return buf;
}

enum { A = 1, B = 2, C = 3, D1 = 4, D2 = 5 };

// A replica whose database lists the replica objects of its family
// (dbid 1000 + n, oid the replica uuid, name "r<n>"), itself well-known as 21.
std::string replica(const std::string &name, int self, const char *family, const std::vector<int> &members)
{
    std::string f = "replica " + name + " uuid=" + ruuid(self) + " family=" + family + " tag=/vobs/" + name +
                    " stg=stg\n";
    for (int m : members)
        f += "obj " + std::to_string(1000 + m) + " mtype=24 oid=" + ruuid(m) + " name=r" + std::to_string(m) + "\n";
    return f + "wk 21 " + std::to_string(1000 + self) + "\n";
}

std::string two_families()
{
    return replica("A", A, FAMILY1, {A, B, C}) + replica("B", B, FAMILY1, {A, B, C}) +
           replica("C", C, FAMILY1, {A, B, C}) + replica("D1", D1, FAMILY2, {D1, D2}) +
           replica("D2", D2, FAMILY2, {D1, D2});
}

class LensSwitch : public vlmtest::FreshHostDataTest {
protected:
    void TearDown() override
    {
        if (view_pid_ > 0) {
            kill(view_pid_, SIGKILL);
            waitpid(view_pid_, nullptr, 0);
        }
    }

    void start_repo(const std::string &fixture)
    {
        ASSERT_EQ(0, mkdir((dir / "stg").c_str(), 0755));
        repo = std::make_unique<vlmtest::RepoTestd>(dir.path(), fixture,
                                                    std::vector<std::string>{"VLM_HOSTDATA_DIR=" + host.path()});
    }

    // The scripted view server with the view's replicas and extra options
    // ("-s PROC=STATUS"), registered under VIEW_TAG.
    void start_view(const std::vector<std::string> &replicas, const std::vector<std::string> &opts = {})
    {
        std::string inv;
        for (const std::string &r : replicas)
            inv += r + "\n";
        vlmtest::write_file(dir / "inventory", inv);
        std::vector<std::string> argv{vlmtest::program_path("viewscriptd"), "-u", VIEW, "-i", dir / "inventory",
                                      "-l", dir / "view.log"};
        argv.insert(argv.end(), opts.begin(), opts.end());
        int out = -1;
        view_pid_ = vlmtest::start_program(argv, {"VLM_HOSTDATA_DIR=" + host.path()}, dir / "view.err", &out);
        const std::string text = vlmtest::read_lines(out, 1);
        close(out);
        ASSERT_EQ(0u, text.find("tcp ")) << text << vlmtest::read_file(dir / "view.err");
        tbs_uuid_t u{};
        ASSERT_EQ(0, tbs_str_to_uuid(VIEW, &u));
        const char *lines[] = {VIEW_TAG, nullptr};
        ASSERT_EQ(0, rgy_put_record(RGY_CLASS_VIEW_TAG, &u, lines));
    }

    vlmtest::RunResult run(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{vlmtest::program_path("lensswitch")};
        argv.insert(argv.end(), args.begin(), args.end());
        vlmtest::RunResult r = vlmtest::run_program(argv, {"VLM_HOSTDATA_DIR=" + host.path()});
        EXPECT_FALSE(r.signaled) << r.err;
        EXPECT_LT(r.status, 128) << r.err;
        return r;
    }

    // The view server's log lines that begin with what.
    std::vector<std::string> view_log(const std::string &what) const
    {
        std::vector<std::string> out;
        std::istringstream in(vlmtest::read_file(dir / "view.log"));
        for (std::string l; std::getline(in, l);)
            if (l.rfind(what, 0) == 0)
                out.push_back(l);
        return out;
    }

    std::vector<std::string> repo_log(int proc) const
    {
        std::vector<std::string> out;
        for (const std::string &l : repo->log_lines())
            if (l.find(" proc=" + std::to_string(proc) + " ") != std::string::npos)
                out.push_back(l);
        return out;
    }

    static std::string reparent(int from, int to) { return "reparent " + ruuid(from) + " " + ruuid(to) + " status=0"; }

    vlmtest::TempDir dir;
    std::unique_ptr<vlmtest::RepoTestd> repo;
    pid_t view_pid_ = -1;
};

const std::string NOTHING = "None of the specified replica(s) had VOB family member\n"
                            "in use by this view.  The view will be left unchanged.\n";

} // namespace

TEST_F(LensSwitch, BannersUsageAndUnknownView)
{
    for (const char *ver : {"-Ver", "-VERSION", "-version"}) {
        const vlmtest::RunResult r = run({ver});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(0u, r.out.find("lensswitch ")) << r.out;
        EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
    }
    const vlmtest::RunResult all = run({"-VerAll"});
    EXPECT_EQ(0, all.status);
    EXPECT_EQ(6, std::count(all.out.begin(), all.out.end(), '\n')) << all.out;
    for (const char *lib : {"libnorvikview ", "libnorvikvob ", "libnorvikxdr ", "libnorviktbs ", "libnorvikks "})
        EXPECT_NE(std::string::npos, all.out.find(lib)) << all.out;

    // A usage error is an error: standard error and status 2.
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"-x"}, {"-x", "v"}}) {
        const vlmtest::RunResult r = run(args);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_NE(std::string::npos, r.err.find("Error: Usage: ")) << r.err;
    }
    const vlmtest::RunResult r = run({"no_such_view", "/vobs/A"});
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Unable to get view server handle for view at no_such_view:")) << r.err;
}

TEST_F(LensSwitch, ViewOnASwitchedToB)
{
    start_repo(two_families());
    start_view({ruuid(D1), ruuid(A)});
    const vlmtest::RunResult r = run({VIEW_TAG, "/vobs/B"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Switch replica:r1\n    to replica:r2@/vobs/B\n", r.out);
    EXPECT_EQ(std::vector<std::string>{reparent(A, B)}, view_log("reparent"));
    // The walk's one batch ended the cursor, and was examined all the same.
    const std::vector<std::string> walk = repo_log(87);
    ASSERT_EQ(1u, walk.size()) << repo->log();
    EXPECT_NE(std::string::npos, walk[0].find("replica=B result=0 kind=24 cursor=0 batch=100")) << walk[0];
}

TEST_F(LensSwitch, ViewAlreadyOnTheTargetIsLeftUnchanged)
{
    start_repo(two_families());
    start_view({ruuid(B)});
    const vlmtest::RunResult r = run({VIEW_TAG, "/vobs/B"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(NOTHING, r.out);
    EXPECT_TRUE(view_log("reparent").empty());
}

TEST_F(LensSwitch, ViewOnTwoReplicasOfTheFamilyIsNotSwitched)
{
    start_repo(two_families());
    start_view({ruuid(A), ruuid(C)});
    const vlmtest::RunResult r = run({VIEW_TAG, "/vobs/C"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(NOTHING, r.out);
    EXPECT_NE(std::string::npos, r.err.find("The replica " + ruuid(C) + "\n already has a relationship")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(" member " + ruuid(A) + "(r1) as requested.")) << r.err;
    EXPECT_TRUE(view_log("reparent").empty());
}

TEST_F(LensSwitch, UnknownRepositoryTagIsSkipped)
{
    start_repo(two_families());
    start_view({ruuid(A), ruuid(D1)});
    const vlmtest::RunResult r = run({VIEW_TAG, "/vobs/B", "/vobs/nosuch", "/vobs/D2"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Warning: Unable to open VOB: /vobs/nosuch: ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Continuing to process other specified VOBs")) << r.err;
    // Switches are made newest first.
    EXPECT_EQ((std::vector<std::string>{reparent(D1, D2), reparent(A, B)}), view_log("reparent"));
}

TEST_F(LensSwitch, RefusedSwitchStopsTheRun)
{
    start_repo(two_families());
    start_view({ruuid(A), ruuid(D1)}, {"-s", "90=1035"});
    const vlmtest::RunResult r = run({VIEW_TAG, "/vobs/B", "/vobs/D2"});
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Can't switch " + ruuid(D1) + "(r4) to " + ruuid(D2) + "(r5@/vobs/D2):"))
        << r.err;
    const std::vector<std::string> tried = view_log("reparent");
    ASSERT_EQ(1u, tried.size());
    EXPECT_EQ(0u, tried[0].find("reparent " + ruuid(D1) + " " + ruuid(D2) + " status=1035"));
}

TEST_F(LensSwitch, ManyRepositoriesAreReadBatchByBatch)
{
    start_repo(two_families());
    std::vector<std::string> inv;
    for (int i = 0; i < 149; i++)
        inv.push_back(ruuid(0x100 + i));
    inv.push_back(ruuid(A)); // in the second batch
    start_view(inv);
    const vlmtest::RunResult r = run({VIEW_TAG, "/vobs/B"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ((std::vector<std::string>{"inventory cursor=0 max=100 count=100", "inventory cursor=100 max=100 count=50"}),
              view_log("inventory"));
    EXPECT_EQ(std::vector<std::string>{reparent(A, B)}, view_log("reparent"));
}

TEST_F(LensSwitch, LargeFamilyIsWalkedBatchByBatch)
{
    std::vector<int> members;
    for (int i = 0; i < 150; i++)
        members.push_back(0x200 + i);
    start_repo(replica("R0", 0x200, FAMILY1, members));
    start_view({ruuid(0x200 + 120)});
    const vlmtest::RunResult r = run({VIEW_TAG, "/vobs/R0"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::vector<std::string>{reparent(0x200 + 120, 0x200)}, view_log("reparent"));
    const std::vector<std::string> walk = repo_log(87);
    ASSERT_EQ(2u, walk.size()) << repo->log();
    EXPECT_NE(std::string::npos, walk[0].find("kind=24 cursor=0 batch=100")) << walk[0];
    EXPECT_NE(std::string::npos, walk[1].find("kind=24 cursor=100 batch=100")) << walk[1];
}

// A repository server answering with values that do not hold together: a
// message, no switch naming an object the fixture lacks, no crash.
TEST_F(LensSwitch, BrokenRepositoryRepliesAreReported)
{
    struct {
        const char *fault;
        const char *message; // on standard error, "" for none
        bool switched;       // A to B still switched, once
        std::string target;  // the target's text then
    } const cases[] = {
        {"fault proc=87 dbid=9999", "Unable to get replica-uuid information on a replica of VOB: /vobs/B:", false, ""},
        {"fault proc=87 entries=500", "Unable to get information on other replicas for VOB: /vobs/B:", false, ""},
        {"fault proc=87 status=1002", "Unable to get information on other replicas for VOB: /vobs/B:", false, ""},
        // Every object of the batch is A's: one switch.
        {"fault proc=87 dbid=1001", "", true, "r2@/vobs/B"},
        // Without the replica's own name the target is named by its uuid.
        {"fault proc=27 dbid=9999", "", true, ruuid(B) + "@/vobs/B"},
        {"fault proc=27 unavailable", "", true, ruuid(B) + "@/vobs/B"},
    };
    start_repo(two_families());
    start_view({ruuid(A)});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        vlmtest::write_file(repo->fixture_path(), two_families() + c.fault + "\n");
        const size_t before = repo->log_lines().size();
        repo->signal(SIGHUP);
        ASSERT_TRUE(repo->wait_log("reload gen=")) << repo->log();
        for (int i = 0; i < 500 && repo->log_lines().size() == before; i++)
            usleep(10000);
        const size_t done = view_log("reparent").size(); // the server keeps its log open
        const vlmtest::RunResult r = run({VIEW_TAG, "/vobs/B"});
        const std::vector<std::string> all = view_log("reparent");
        const std::vector<std::string> sent(all.begin() + (long)done, all.end());
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        if (c.switched) {
            EXPECT_EQ(0, r.status) << r.err;
            EXPECT_EQ(std::vector<std::string>{reparent(A, B)}, sent);
            EXPECT_EQ("Switch replica:r1\n    to replica:" + c.target + "\n", r.out);
        } else {
            EXPECT_EQ(0, r.status) << r.err;
            EXPECT_EQ(NOTHING, r.out);
            EXPECT_TRUE(sent.empty());
        }
    }
}

// A view server that neither ends its list nor moves the cursor on: the
// inventory fails, nothing is switched, the run ends.
TEST_F(LensSwitch, InventoryThatNeverEndsFails)
{
    start_repo(two_families());
    start_view({ruuid(A)}, {"-n"});
    const vlmtest::RunResult r = run({VIEW_TAG, "/vobs/B"});
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_EQ(1u, view_log("inventory").size());
    EXPECT_TRUE(view_log("reparent").empty());
}

// lensd does not serve the inventory yet: the RPC error, status 2, no switch.
TEST(LensSwitchLensd, InventoryNotServed)
{
    lensdtest::Site site;
    lensdtest::Daemon d(site, {});
    ASSERT_TRUE(d.find_ports()) << d.output();
    std::vector<std::string> argv{vlmtest::program_path("lensswitch"), "test_view", "/vobs/A"};
    const vlmtest::RunResult r = vlmtest::run_program(argv, site.env());
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("view_inventory_vobs")) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("Switch replica")) << r.out;
}
