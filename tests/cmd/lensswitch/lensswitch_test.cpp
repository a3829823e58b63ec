// lensswitch as a real process against lensd and the repository test double
// (replicas A, B and C of one family, D1 and D2 of another). The view gets
// its repository records by real requests (the setwork list, 63, makes a
// record per repository); lensswitch lists them (62) and switches them (90)
// on the server, whose log and later runs show what changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"
#include "tests/support/broker_records.h"
#include "tests/support/testutil.h"

using namespace lensdtest;

namespace {

const char *const FAMILY1 = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:01";
const char *const FAMILY2 = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:02";
const char *const FAMILY3 = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:03";
const char *const VIEW_TAG = "test_view"; // scripts/mkview.sh's tag of the site's view
constexpr uid_t STRANGER_UID = 4321;      // neither owner nor group of the view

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

// "OLD NEW" for each switch lensd logged, in the order made.
std::vector<std::string> switches_in(const std::string &log)
{
    static const std::string from = "Switching view relationship from replica ", to = "to replica ";
    std::vector<std::string> out;
    for (size_t at = log.find(from); at != std::string::npos; at = log.find(from, at + 1)) {
        const size_t o = at + from.size(), t = log.find(to, o);
        if (t == std::string::npos)
            break;
        const std::string old_uuid = log.substr(o, log.find_first_of(" \n", o) - o);
        const std::string new_uuid = log.substr(t + to.size(), log.find_first_of(" \n", t + to.size()) - t - to.size());
        out.push_back(old_uuid + " " + new_uuid);
    }
    return out;
}

std::string sw(int from, int to) { return ruuid(from) + " " + ruuid(to); }

// Reads exactly n bytes; false at the end of the stream or on an error.
bool read_full(int fd, void *buf, size_t n)
{
    for (size_t got = 0; got < n;) {
        const ssize_t r = read(fd, static_cast<char *>(buf) + got, n - got);
        if (r <= 0)
            return false;
        got += (size_t)r;
    }
    return true;
}

const std::string NOTHING = "None of the specified replica(s) had VOB family member\n"
                            "in use by this view.  The view will be left unchanged.\n";

// The site's view served by lensd (no config spec; the fixture's own replica
// "a" is of another family and never asked about) over the double's records.
class LensSwitch : public ::testing::Test {
protected:
    // Starts the double on records and lensd, and gives the view a record of
    // each replica of `on`, in that order.
    // prebuild, when given, adds to the view's database before lensd
    // starts (with the double's storage path).
    void start(const std::string &records, const std::vector<std::string> &on,
               const std::function<void(vlmtest::ViewDbBuilder &, const std::string &stg)> &prebuild = nullptr)
    {
        v_ = std::make_unique<LookupView>(records, "");
        if (prebuild)
            v_->build_db([&](vlmtest::ViewDbBuilder &b, int32_t, int32_t) { prebuild(b, v_->stg()); });
        v_->start();
        std::vector<tbs_uuid_t> uuids;
        for (const std::string &u : on)
            uuids.push_back(uuid_of(u.c_str()));
        const Answer a = set_vobs(v_->cl(), TCP, uuids);
        ASSERT_EQ(0, a.status) << v_->srv().output();
    }

    // Runs lensswitch on the site's view, as root or as a stranger to it.
    vlmtest::RunResult run(const std::vector<std::string> &args, uid_t uid = 0)
    {
        std::vector<std::string> argv;
        if (uid != 0)
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                    "--clear-groups"};
        argv.push_back(vlmtest::program_path("lensswitch"));
        // lensswitch and lensd take reserved ports of their own for root's
        // calls (a uid 0 claim from another port is nobody's). Over TCP one
        // lingering in TIME_WAIT serves; datagram ports must be free, and the
        // tests beside this one may hold them all for a moment.
        if (uid == 0) {
            EXPECT_TRUE(rpcw::wait_reserved_port_free(SOCK_DGRAM)) << "no reserved port came free";
        }
        argv.push_back(VIEW_TAG);
        argv.insert(argv.end(), args.begin(), args.end());
        vlmtest::RunResult r = vlmtest::run_program(argv, v_->site().env());
        EXPECT_FALSE(r.signaled) << r.err;
        EXPECT_LT(r.status, 128) << r.err;
        return r;
    }

    std::vector<std::string> switches() const { return switches_in(v_->srv().output()); }

    // The double's requests of proc.
    std::vector<std::string> repo_log(int proc) const
    {
        std::vector<std::string> out;
        for (const std::string &l : v_->repo().log_lines())
            if (l.find(" proc=" + std::to_string(proc) + " ") != std::string::npos)
                out.push_back(l);
        return out;
    }

    LookupView &view() { return *v_; }

private:
    std::unique_ptr<LookupView> v_;
};

} // namespace

TEST(LensSwitchTool, BannersUsageAndUnknownView)
{
    vlmtest::TempDir host;
    auto run = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv{vlmtest::program_path("lensswitch")};
        argv.insert(argv.end(), args.begin(), args.end());
        vlmtest::RunResult r = vlmtest::run_program(argv, {"VLM_HOSTDATA_DIR=" + host.path()});
        EXPECT_FALSE(r.signaled) << r.err;
        return r;
    };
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

    // A usage error is an error: standard error and status 2, what is wrong
    // named before the usage.
    const std::pair<std::vector<std::string>, const char *> usage_errors[] = {
        {{}, "Error: No view tag given\n"},
        {{"-x"}, "Error: Unknown option -x: lensswitch takes none\n"},
        {{"-x", "v"}, "Error: Unknown option -x: lensswitch takes none\n"},
    };
    for (const auto &[args, what] : usage_errors) {
        const vlmtest::RunResult r = run(args);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_NE(std::string::npos, r.err.find(what)) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("Error: Usage: ")) << r.err;
    }
    const vlmtest::RunResult r = run({"no_such_view", "/vobs/A"});
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Unable to get view server handle for view at no_such_view:")) << r.err;
}

namespace {

// Runs lensswitch on the site's view against a scripted view server on
// loopback that answers every call (whatever it asks) with reply(n) for
// the n-th call, at most give_up calls: lensswitch's result and the number
// of calls answered.
std::pair<vlmtest::RunResult, int> against_scripted_server(Site &site,
                                                           const std::function<bytes(int)> &reply_body,
                                                           int give_up, const std::vector<std::string> &tags)
{
    int port = 0;
    const int listener = bound_socket(SOCK_STREAM, &port);
    EXPECT_GE(listener, 0);
    std::atomic<int> calls{0};
    std::thread server([&] {
        const int c = accept(listener, nullptr, nullptr);
        if (c < 0)
            return;
        while (calls < give_up) {
            uint8_t mark[4];
            if (!read_full(c, mark, 4))
                break;
            std::vector<uint8_t> call(((uint32_t)mark[0] << 24 | mark[1] << 16 | mark[2] << 8 | mark[3]) & 0x7fffffff);
            if (call.size() < 4 || !read_full(c, call.data(), call.size()))
                break;
            const bytes body = reply_body(calls);
            // One write: the record mark, then the call's id, REPLY,
            // MSG_ACCEPTED, a null verifier, SUCCESS and the body.
            const uint32_t n = (uint32_t)(24 + body.size()) | 0x80000000u;
            bytes reply{(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
            reply.insert(reply.end(), call.begin(), call.begin() + 4);
            for (int i = 0; i < 5; i++)
                reply.insert(reply.end(), {0, 0, 0, (uint8_t)(i == 0 ? 1 : 0)});
            reply.insert(reply.end(), body.begin(), body.end());
            if (write(c, reply.data(), reply.size()) != (ssize_t)reply.size())
                break;
            calls++;
        }
        close(c);
    });
    const std::string dir = site.hostdata() + "/locbroker";
    mkdir(dir.c_str(), 01777);
    vlmtest::write_file(dir + "/" + VIEW_UUID + "." + std::to_string(getpid()),
                        "390513 4 tcp " + std::to_string(port) + " " + vlmtest::record_writer(getpid()) + " " +
                            site.view() + "\n");
    std::vector<std::string> argv{vlmtest::program_path("lensswitch"), VIEW_TAG};
    argv.insert(argv.end(), tags.begin(), tags.end());
    const vlmtest::RunResult r = vlmtest::run_program(argv, site.env());
    shutdown(listener, SHUT_RDWR);
    close(listener);
    server.join();
    return {r, calls.load()};
}

// An inventory batch: uuids, the next cursor, the end flag.
bytes inventory_batch(std::vector<tbs_uuid_t> uuids, uint32_t next, int end)
{
    view_inventory_vobs_reply_t rep{};
    rep.num_uuids = (uint32_t)uuids.size();
    rep.uuids = uuids.data();
    rep.next_cursor = next;
    rep.end = end;
    return encode(xdr_view_inventory_vobs_reply_t, &rep);
}

} // namespace

// View servers whose inventory never ends: lensswitch stops reading within
// its bounds and fails as for a failed inventory (status 2), however the
// server keeps it going: a cursor that stands still, one that moves on by
// one with nothing new, or batch after batch of new replicas.
TEST(LensSwitchTool, InventoryThatDoesNotEndEndsTheRun)
{
    constexpr int BOUND = 16384;       // repositories one view may list
    constexpr int STALE = 100;         // batches that bring nothing new
    constexpr int GIVE_UP = 4 * BOUND; // the old loop would never stop by itself
    const tbs_uuid_t one = uuid_of(OTHER_UUID);
    auto fresh = [](int call) {
        std::vector<tbs_uuid_t> u(100);
        for (int i = 0; i < 100; i++) {
            u[i] = uuid_of(OTHER_UUID);
            u[i].time_low = (uint32_t)(call * 100 + i);
        }
        return u;
    };
    const struct {
        const char *what;
        std::function<bytes(int)> reply;
        int max_calls; // answered before lensswitch gives up
    } cases[] = {
        {"the same replica, the cursor standing still", [&](int) { return inventory_batch({one}, 5, 0); }, 2},
        {"the same replica, the cursor rising by one",
         [&](int n) { return inventory_batch({one}, (uint32_t)n + 1, 0); }, STALE + 2},
        {"nothing, the cursor rising by one", [&](int n) { return inventory_batch({}, (uint32_t)n + 1, 0); },
         STALE + 2},
        {"a hundred new replicas a batch", [&](int n) { return inventory_batch(fresh(n), (uint32_t)n + 1, 0); },
         BOUND / 100 + 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Site site;
        const auto [r, calls] = against_scripted_server(site, c.reply, GIVE_UP, {"/vobs/A"});
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_LE(calls, c.max_calls);
        EXPECT_GE(calls, 2);
        EXPECT_EQ("", r.out);
    }
}

// A list that ends after repeating itself: each replica counts once.
TEST(LensSwitchTool, RepeatedReplicasOfAnInventoryCountOnce)
{
    Site site;
    const tbs_uuid_t one = uuid_of(OTHER_UUID);
    const auto [r, calls] = against_scripted_server(
        site, [&](int n) { return inventory_batch({one, one, one}, (uint32_t)n + 1, n == 3 ? 1 : 0); }, 10, {});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(4, calls);
    EXPECT_EQ(NOTHING, r.out);
}

// A registered view whose server is not running, and repository tags that
// name nothing: each is said, not passed over.
TEST(LensSwitchTool, ViewWithoutServerAndMistypedTagsAreReported)
{
    Site site;
    const vlmtest::RunResult r =
        vlmtest::run_program({vlmtest::program_path("lensswitch"), VIEW_TAG, "/vobs/A"}, site.env());
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Unable to get view server handle for view at " + std::string(VIEW_TAG)))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("registered but its server is not running")) << r.err;

    // A view with no repositories: the tags are still checked.
    const auto [empty, calls] =
        against_scripted_server(site, [](int) { return inventory_batch({}, 0, 1); }, 10, {"/vobs/nosuch"});
    EXPECT_EQ(0, empty.status) << empty.err;
    EXPECT_EQ(1, calls);
    EXPECT_NE(std::string::npos, empty.err.find("Unable to open VOB: /vobs/nosuch: ")) << empty.err;
    EXPECT_EQ(NOTHING, empty.out);
}

// The whole job: the switch is made in the view database, so that the
// server lists the new replica from then on and a switch back is possible.
TEST_F(LensSwitch, ViewOnASwitchedToB)
{
    start(two_families(), {ruuid(D1), ruuid(A)});
    const vlmtest::RunResult r = run({"/vobs/B"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Switch replica:r1\n    to replica:r2@/vobs/B\n", r.out);
    EXPECT_EQ(std::vector<std::string>{sw(A, B)}, switches()) << view().srv().output();
    EXPECT_EQ(1u, count_of(view().srv().output(), "Switch completed.")) << view().srv().output();
    // The walk's one batch ended the cursor, and was examined all the same.
    const std::vector<std::string> walk = repo_log(87);
    ASSERT_EQ(1u, walk.size()) << view().repo().log();
    EXPECT_NE(std::string::npos, walk[0].find("replica=B result=0 kind=24 cursor=0 batch=100")) << walk[0];

    // The view now uses B: asking for B again changes nothing, asking for A
    // switches back.
    const vlmtest::RunResult again = run({"/vobs/B"});
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_EQ(NOTHING, again.out);
    const vlmtest::RunResult back = run({"/vobs/A"});
    EXPECT_EQ(0, back.status) << back.err;
    EXPECT_EQ("Switch replica:r2\n    to replica:r1@/vobs/A\n", back.out);
    EXPECT_EQ((std::vector<std::string>{sw(A, B), sw(B, A)}), switches());
}

TEST_F(LensSwitch, ViewAlreadyOnTheTargetIsLeftUnchanged)
{
    start(two_families(), {ruuid(B)});
    const vlmtest::RunResult r = run({"/vobs/B"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(NOTHING, r.out);
    EXPECT_TRUE(switches().empty()) << view().srv().output();
}

TEST_F(LensSwitch, ViewOnTwoReplicasOfTheFamilyIsNotSwitched)
{
    start(two_families(), {ruuid(A), ruuid(C)});
    const vlmtest::RunResult r = run({"/vobs/C"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(NOTHING, r.out);
    EXPECT_NE(std::string::npos, r.err.find("The replica " + ruuid(C) + "\n already has a relationship")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(" member " + ruuid(A) + "(r1) as requested.")) << r.err;
    EXPECT_TRUE(switches().empty()) << view().srv().output();
}

TEST_F(LensSwitch, UnknownRepositoryTagIsSkipped)
{
    start(two_families(), {ruuid(A), ruuid(D1)});
    const vlmtest::RunResult r = run({"/vobs/B", "/vobs/nosuch", "/vobs/D2"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Warning: Unable to open VOB: /vobs/nosuch: ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Continuing to process other specified VOBs")) << r.err;
    // Switches are made newest first.
    EXPECT_EQ((std::vector<std::string>{sw(D1, D2), sw(A, B)}), switches()) << view().srv().output();
}

// A caller without WRITE on the view may list its repositories but not
// switch them: the first switch is refused, the run stops there and the
// view is as it was, so that its owner can still make both.
TEST_F(LensSwitch, RefusedSwitchStopsTheRun)
{
    if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run lensswitch as another user";
    start(two_families(), {ruuid(A), ruuid(D1)});
    ASSERT_EQ(0, chmod(view().site().root().c_str(), 0755)); // the stranger reaches the host data
    const vlmtest::RunResult r = run({"/vobs/B", "/vobs/D2"}, STRANGER_UID);
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Can't switch " + ruuid(D1) + "(r4) to " + ruuid(D2) + "(r5@/vobs/D2):" +
                                            tbs_strerror(TBS_ST_EACCES)))
        << r.err;
    EXPECT_EQ("Switch replica:r4\n    to replica:r5@/vobs/D2\n", r.out) << "only the refused one was tried";
    EXPECT_TRUE(switches().empty()) << view().srv().output();

    const vlmtest::RunResult owner = run({"/vobs/B", "/vobs/D2"});
    EXPECT_EQ(0, owner.status) << owner.err;
    EXPECT_EQ((std::vector<std::string>{sw(D1, D2), sw(A, B)}), switches()) << view().srv().output();
}

// 101 repositories, A made last and with the uuid that sorts last, so that
// the server lists it in the second batch of 100 whether it lists records
// in the order made or by key. The other 100 records are in the view's
// database before lensd starts: reaching each repository would leave a
// reserved port of lensd's in TIME_WAIT for each, which other tests' root
// callers need.
TEST_F(LensSwitch, ManyRepositoriesAreReadBatchByBatch)
{
    std::string records = two_families();
    std::vector<std::string> others;
    for (int i = 0; i < 100; i++) {
        char u[64];
        snprintf(u, sizeof u, "01111111.22223333.4444.55:55:55:55:01:%02x", i);
        records += "replica X" + std::to_string(i) + " uuid=" + u + " family=" + FAMILY3 + " tag=/vobs/X" +
                   std::to_string(i) + " stg=stg\n";
        others.emplace_back(u);
    }
    start(records, {ruuid(A)}, [&](vlmtest::ViewDbBuilder &b, const std::string &stg) {
        for (const std::string &u : others)
            b.vob(uuid_of(u.c_str()), sysutl_myhostname(), stg);
    });
    const vlmtest::RunResult r = run({"/vobs/B"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Switch replica:r1\n    to replica:r2@/vobs/B\n", r.out);
    EXPECT_EQ(std::vector<std::string>{sw(A, B)}, switches()) << view().srv().output();
}

TEST_F(LensSwitch, LargeFamilyIsWalkedBatchByBatch)
{
    std::vector<int> members;
    for (int i = 0; i < 150; i++)
        members.push_back(0x200 + i);
    // The view uses member 120, a replica of its own in the double.
    start(replica("R0", 0x200, FAMILY1, members) + replica("R120", 0x200 + 120, FAMILY1, members),
          {ruuid(0x200 + 120)});
    const vlmtest::RunResult r = run({"/vobs/R0"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::vector<std::string>{sw(0x200 + 120, 0x200)}, switches()) << view().srv().output();
    const std::vector<std::string> walk = repo_log(87);
    ASSERT_EQ(2u, walk.size()) << view().repo().log();
    EXPECT_NE(std::string::npos, walk[0].find("kind=24 cursor=0 batch=100")) << walk[0];
    EXPECT_NE(std::string::npos, walk[1].find("kind=24 cursor=100 batch=100")) << walk[1];
}

// A repository server answering with values that do not hold together: a
// message, no switch naming an object the fixture lacks, no crash. A case
// that switches is undone (switched back to A) before the next.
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
    start(two_families(), {ruuid(A)});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        view().reload(two_families() + c.fault + "\n");
        const size_t done = switches().size();
        const vlmtest::RunResult r = run({"/vobs/B"});
        const std::vector<std::string> all = switches();
        const std::vector<std::string> made(all.begin() + (long)done, all.end());
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        EXPECT_EQ(0, r.status) << r.err;
        if (c.switched) {
            EXPECT_EQ(std::vector<std::string>{sw(A, B)}, made);
            EXPECT_EQ("Switch replica:r1\n    to replica:" + c.target + "\n", r.out);
            view().reload(two_families());
            const vlmtest::RunResult back = run({"/vobs/A"});
            ASSERT_EQ(0, back.status) << back.err;
            ASSERT_EQ("Switch replica:r2\n    to replica:r1@/vobs/A\n", back.out);
        } else {
            EXPECT_EQ(NOTHING, r.out);
            EXPECT_TRUE(made.empty());
        }
    }
}
