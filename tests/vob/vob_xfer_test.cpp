// Storage file transfer against a replica of the repository test double,
// opened as lensd opens one, and the file-server stand-in whose control
// file and call log live in the test's host-data directory. The way to the
// storage and the busy retries run in process with the transfer's clock
// replaced; testbin/vobtool runs the transfers a user would see, real sleeps
// included.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/vob/vob_xfer.h"
#include "lib/vob/vob_xfer_int.h"
#include "tests/vob/vob_site.h"

namespace {

using namespace vobtest;
using vlmtest::read_file;
using vlmtest::write_file;

// The transfer's clock in a test: a settable monotonic time, the wall time
// that far from it, and every sleep asked for.
time_t fake_now = 1000000;
// Seconds added to the monotonic time to give the wall time, so a test can step one without the
// other.
time_t fake_wall_shift = 0;
// The lengths asked for, in milliseconds and in call order; tests clear it before the transfer
// they measure.
std::vector<long> sleeps;
// The real clock for the first n sleeps, the fake one after.
int real_sleeps_left = 0;
// Time stands still unless a test changes fake_now; the fake sleep doesn't advance it either.
void fake_time(const date_clock_t *, struct timeval *out)
{
    out->tv_sec = fake_now;
    out->tv_usec = 0;
}
void fake_wall(const date_clock_t *, struct timeval *out)
{
    out->tv_sec = fake_now + fake_wall_shift;
    out->tv_usec = 0;
}
// Requests for zero or less are left out, so the list holds real waits and its size equals the
// number of retries that waited.
void fake_sleep(const date_clock_t *, long ms)
{
    if (ms > 0)
        sleeps.push_back(ms);
}
void partly_real_sleep(const date_clock_t *, long ms)
{
    // Records the wait before performing it, so real and fake sleeps end up in the same list.
    if (ms > 0 && real_sleeps_left > 0) {
        real_sleeps_left--;
        sleeps.push_back(ms);
        date_system_clock.sleep_ms(&date_system_clock, ms);
        return;
    }
    // The fake sleep ignores its clock argument, so null will do.
    fake_sleep(nullptr, ms);
}
// The order is monotonic time, wall time, sleep. Swapping the first two would still compile, as
// they have the same type.
const date_clock_t fake_clock = {fake_time, fake_wall, fake_sleep, nullptr};
const date_clock_t partly_real_clock = {fake_time, fake_wall, partly_real_sleep, nullptr};

// The .invalid top-level domain is reserved and belongs to no real host, so a replica placed here
// can't turn out to be local.
const std::string OTHER_HOST = "elsewhere.invalid";

class VobXfer : public VobSite {
protected:
    void SetUp() override
    {
        VobSite::SetUp();
        // A skip or fatal failure in the base set-up doesn't stop this function by itself, and the
        // directories below depend on that set-up.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(0, mkdir((dir / "stg/src").c_str(), 0755));
        ASSERT_EQ(0, mkdir((host / "vlfs").c_str(), 0755));
        ASSERT_EQ(0, mkdir(tmp_dir().c_str(), 0700));
        // Transfers in this process take their temporary directory from the environment; pointing
        // it here lets tmp_names() see what they leave behind.
        setenv("TMPDIR", tmp_dir().c_str(), 1);
        // These globals outlive a test, so they are reset here. fake_now just runs on, because the
        // tests work with differences from it.
        sleeps.clear();
        fake_wall_shift = 0;
        vob_xfer_clock = &fake_clock;
    }
    void TearDown() override
    {
        // The clock pointer is global, so the real clock goes back before the base class takes the
        // site down.
        vob_xfer_clock = &date_system_clock;
        VobSite::TearDown();
    }

    // Starts the double with replica alpha (extra fields appended) and opens it.
    void open_alpha(const std::string &extra = "")
    {
        start(replica_line("alpha", UUID_A, extra));
        ASSERT_EQ(0, open());
    }
    void control(const std::string &words) { write_file(host / ("vlfs/" + std::string(UUID_A)), words); }
    std::string tmp_dir() const { return dir / "tmp"; }
    std::string stg(const std::string &rel) const { return dir / ("stg/" + rel); }

    // Reads the log afresh at each call. It grows through the whole test, so counts taken from it
    // are running totals.
    std::vector<std::string> vlfs_log() const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_file(host / ("vlfs/" + std::string(UUID_A) + ".log")));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    // Counts lines that contain the text, not occurrences; a line with the text twice counts once.
    int log_count(const std::string &text) const
    {
        int n = 0;
        for (const std::string &l : vlfs_log())
            n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // Every handle the log shows given is freed exactly once, and nothing
    // else is freed; the handles still held are listed in keep.
    void expect_each_freed_once(const std::vector<std::string> &keep = {}) const
    {
        // Works from the log in two directions: a handle given but not freed, or freed twice,
        // fails the first loop, and one freed without having been given fails the second.
        std::map<std::string, int> given, freed;
        // The first pattern wants status=0 at the end of the line, so a failed get_handle doesn't
        // count as a handle given.
        const std::regex got(" h=([0-9.]+) status=0$"), free_re("^free h=([0-9.]+)$");
        for (const std::string &l : vlfs_log()) {
            std::smatch m;
            if (l.rfind("get_handle", 0) == 0 && std::regex_search(l, m, got))
                given[m[1]]++;
            else if (std::regex_search(l, m, free_re))
                freed[m[1]]++;
        }
        for (const auto &g : given) {
            const bool kept = std::find(keep.begin(), keep.end(), g.first) != keep.end();
            // Indexing adds a zero count for a handle with no free line, which then fails unless
            // the handle is listed in keep.
            EXPECT_EQ(kept ? 0 : 1, freed[g.first]) << "handle " << g.first;
        }
        for (const auto &f : freed)
            EXPECT_EQ(1u, given.count(f.first)) << "freed but never given: " << f.first;
    }
    // The names of the temporary directory.
    std::vector<std::string> tmp_names() const
    {
        std::vector<std::string> names;
        if (DIR *d = opendir(tmp_dir().c_str())) {
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    // Runs the tool as a separate process with the same temporary directory, so tmp_names() covers
    // its files too.
    vlmtest::RunResult vobtool(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv{vlmtest::tool_path("vobtool")};
        argv.insert(argv.end(), args.begin(), args.end());
        return vlmtest::run_program(argv, {"TMPDIR=" + tmp_dir()});
    }
};

// --- The way to the storage --------------------------------------------------------------

TEST_F(VobXfer, ReplicaOnThisHostIsReachedDirectlyWithoutAProbe)
{
    // With no host field added the replica counts as local: the answer is 0, direct access, and
    // the empty log proves that no probe was made.
    open_alpha();
    int use = -1;
    EXPECT_EQ(0, vob_ob_use_vlfs(handle, &use));
    EXPECT_EQ(0, use);
    EXPECT_TRUE(vlfs_log().empty()) << "the file server was asked";
}

// The first answer is kept: three questions ten seconds apart must produce one probe, whose handle
// is freed.
TEST_F(VobXfer, OtherHostProbesTheFileServerOnce)
{
    open_alpha("host=" + OTHER_HOST);
    int use = -1;
    for (int i = 0; i < 3; i++) {
        fake_now += 10;
        EXPECT_EQ(0, vob_ob_use_vlfs(handle, &use));
        EXPECT_EQ(1, use);
    }
    EXPECT_EQ(1, log_count("probe=1"));
    expect_each_freed_once();
}

// A failed probe is remembered for 55 seconds. Until then the storage is used directly without
// asking again; from the 55th second the next question probes anew and can find the server back.
TEST_F(VobXfer, ServerDownIsProbedAgainOnlyAfter55Seconds)
{
    open_alpha("host=" + OTHER_HOST);
    control("down\n");
    int use = -1;
    // The global path reaches the storage: direct access.
    EXPECT_EQ(0, vob_ob_use_vlfs(handle, &use));
    EXPECT_EQ(0, use);
    EXPECT_EQ(1, log_count("probe=1"));
    const time_t failed = fake_now;
    // 54 is the last whole second inside the wait, and the check at 55 below is the first outside
    // it.
    for (time_t t : {1, 30, 54}) {
        fake_now = failed + t;
        EXPECT_EQ(0, vob_ob_use_vlfs(handle, &use));
        EXPECT_EQ(1, log_count("probe=1")) << "probed again after " << t << " s";
    }
    fake_now = failed + 55;
    control("");
    EXPECT_EQ(0, vob_ob_use_vlfs(handle, &use));
    EXPECT_EQ(1, use);
    EXPECT_EQ(2, log_count("probe=1"));
}

// The ages of cached answers are monotonic: the wall clock stepped an hour
// either way neither ends the wait for the next probe nor stretches it.
TEST_F(VobXfer, WallClockStepNeitherAgesNorRefreshesAFailedProbe)
{
    open_alpha("host=" + OTHER_HOST);
    control("down\n");
    int use = -1;
    EXPECT_EQ(0, vob_ob_use_vlfs(handle, &use));
    EXPECT_EQ(1, log_count("probe=1"));
    const time_t failed = fake_now;
    // One monotonic second has passed in both rounds while the wall clock stands an hour ahead and
    // then an hour behind. An age taken from the wall clock would expire at once in the first
    // round.
    for (time_t step : {3600, -3600}) {
        fake_wall_shift = step;
        fake_now = failed + 1;
        EXPECT_EQ(0, vob_ob_use_vlfs(handle, &use));
        EXPECT_EQ(1, log_count("probe=1")) << "probed again after a wall step of " << step << " s";
    }
    control("");
    // The wall clock is still an hour behind here, yet the probe is due because 55 monotonic
    // seconds have passed.
    fake_now = failed + 55;
    EXPECT_EQ(0, vob_ob_use_vlfs(handle, &use));
    EXPECT_EQ(1, use);
    EXPECT_EQ(2, log_count("probe=1")) << "not probed again when its time came";
}

// With the server down, direct access is the remaining way, and it needs a global path. Without
// one the call fails and names the host and storage directory it couldn't reach.
TEST_F(VobXfer, NoGlobalPathAndServerDownFails)
{
    open_alpha("host=" + OTHER_HOST + " gpath=<no-gpath>");
    control("down\n");
    int use = -1;
    tbs_status_t st = 0;
    const std::string err = vlmtest::stderr_of([&] { st = vob_ob_use_vlfs(handle, &use); });
    EXPECT_EQ(TBS_ST_ERROR, st);
    EXPECT_NE(std::string::npos, err.find("Unable to contact VLFS server for VOB \"" + OTHER_HOST + ":" + (dir / "stg") + "\"."))
        << err;
}

// --- Busy retries ----------------------------------------------------------------------------

// The sleep range of busy retry i of a normal transfer, in ms.
std::pair<long, long> row(int i)
{
    // Retries count from 0. The ranges span 500 values, and 1000 from retry 10 on. Over 22 retries
    // the lower bounds add up to 50970 ms, about 51 seconds, which is why these tests use the fake
    // clock.
    if (i == 0)
        return {10, 509};
    if (i <= 2)
        return {260, 759};
    if (i <= 6)
        return {760, 1259};
    if (i <= 9)
        return {1760, 2259};
    return {3510, 4509};
}

// Pins the retry limit from both sides. After 22 busy answers the 23rd attempt succeeds; after 23
// the transfer gives up with a timeout status.
TEST_F(VobXfer, BusyRetriesFollowTheTimingTableAndFreeTheHandleOnce)
{
    open_alpha();
    write_file(dir / "local", "data\n");
    const struct {
        int busy;
        tbs_status_t status;
    } cases[] = {{22, 0}, {23, TBS_ST_TIMEOUT}};
    for (const auto &c : cases) {
        SCOPED_TRACE("busy " + std::to_string(c.busy));
        control("busy " + std::to_string(c.busy) + "\n");
        sleeps.clear();
        tbs_status_t st = -1;
        const std::string err =
            vlmtest::stderr_of([&] { st = vob_xfer_sendfile(handle, (dir / "local").c_str(), "src/f", nullptr); });
        EXPECT_EQ(c.status, st);
        // The same count holds for both cases: the last attempt isn't followed by a sleep, even
        // when it fails. It is asserted first because the loop below indexes the list.
        ASSERT_EQ(22u, sleeps.size());
        for (int i = 0; i < 22; i++) {
            EXPECT_GE(sleeps[i], row(i).first) << "retry " << i;
            EXPECT_LE(sleeps[i], row(i).second) << "retry " << i;
        }
        if (c.status == 0) {
            EXPECT_EQ("data\n", read_file(stg("src/f")));
            EXPECT_EQ("", err);
        } else {
            EXPECT_NE(std::string::npos, err.find("Unable to transfer a file: ")) << err;
        }
    }
    // 22 busy attempts and one success in the first case, 23 busy attempts in the second: 46 in
    // total, since the log spans both.
    EXPECT_EQ(22 + 1 + 23, log_count("store "));
    expect_each_freed_once();
}

// The no-wait variant uses a fixed wait instead of the table: 60 sleeps of 500 ms, 30 seconds in
// total. Sixty busy answers still end in success on attempt 61; one more ends in a timeout status.
TEST_F(VobXfer, NoWaitRetriesSixtyTimesHalfASecondApartWithCredentials)
{
    open_alpha();
    write_file(stg("src/f"), "stored\n");
    credutl_whole_credentials_t creds{};
    ASSERT_EQ(0, credutl_get_whole_credentials(&creds));
    for (int busy : {60, 61}) {
        SCOPED_TRACE("busy " + std::to_string(busy));
        control("busy " + std::to_string(busy) + "\n");
        sleeps.clear();
        // An empty path asks the transfer to create a temporary file and write its name here,
        // which is why the size of the buffer is passed along.
        char local[1024] = "";
        tbs_status_t st = -1;
        (void)vlmtest::stderr_of(
            [&] { st = vob_xfer_recvfile_nowait(handle, "src/f", sizeof local, local, &creds, nullptr); });
        EXPECT_EQ(busy == 60 ? 0 : TBS_ST_TIMEOUT, st);
        EXPECT_EQ(std::vector<long>(60, 500), sleeps);
        if (st == 0) {
            EXPECT_EQ("stored\n", read_file(local));
            // A received temporary file belongs to the caller. Without this removal the check for
            // an empty temporary directory below would fail.
            unlink(local);
        } else {
            EXPECT_STREQ("", local);
        }
    }
    credutl_free_whole_credentials(&creds);
    // One per transfer: the credentials are set on the handle once and not again for each of its
    // retries.
    EXPECT_EQ(2, log_count("set_credentials"));
    EXPECT_TRUE(tmp_names().empty());
    expect_each_freed_once();
}

TEST_F(VobXfer, VobtoolSleepsTheRealFirstThreeRetries)
{
    open_alpha();
    write_file(dir / "local", "real\n");
    control("busy 3\n");
    const auto t0 = std::chrono::steady_clock::now();
    const vlmtest::RunResult r = vobtool({"send", UUID_A, dir / "local", "src/f"});
    const long ms =
        (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ("status 0\n", r.out) << r.err;
    EXPECT_EQ("real\n", read_file(stg("src/f")));
    // The lower bounds of the first three ranges, 530 ms. There is no upper check, as process
    // start and machine load add time.
    EXPECT_GE(ms, 10 + 260 + 260);
    EXPECT_EQ(3, log_count("status=1033"));
    EXPECT_EQ(4, log_count("store "));
    expect_each_freed_once();
    // In process, the seam sees the same three real sleeps, each in its row.
    control("busy 3\n");
    sleeps.clear();
    // Set before the clock is switched, so that the three expected sleeps are real and further
    // ones would merely be recorded.
    real_sleeps_left = 3;
    vob_xfer_clock = &partly_real_clock;
    EXPECT_EQ(0, vob_xfer_sendfile(handle, (dir / "local").c_str(), "src/g", nullptr));
    ASSERT_EQ(3u, sleeps.size());
    for (int i = 0; i < 3; i++) {
        EXPECT_GE(sleeps[i], row(i).first);
        EXPECT_LE(sleeps[i], row(i).second);
    }
}

// --- Kept handles -------------------------------------------------------------------------------

TEST_F(VobXfer, StaleKeptHandleIsReplaced)
{
    // Passes the same handle variable through three transfers: the first fills it, the second
    // reuses it after a contact, and the third finds it stale, frees it and puts a new one in its
    // place.
    open_alpha();
    write_file(dir / "local", "one\n");
    vlfs_handle_t kept = nullptr;
    ASSERT_EQ(0, vob_xfer_sendfile(handle, (dir / "local").c_str(), "src/f", &kept));
    ASSERT_NE(nullptr, kept);
    const int handles = log_count("get_handle");
    // Kept and still answering: used again, no new handle.
    ASSERT_EQ(0, vob_xfer_sendfile(handle, (dir / "local").c_str(), "src/f", &kept));
    EXPECT_EQ(handles, log_count("get_handle"));
    control("stale\n");
    write_file(dir / "local", "two\n");
    // Kept for comparing addresses; the old handle is freed during the next transfer and must not
    // be used through this copy.
    vlfs_handle_t before = kept;
    ASSERT_EQ(0, vob_xfer_sendfile(handle, (dir / "local").c_str(), "src/f", &kept));
    ASSERT_NE(nullptr, kept);
    EXPECT_NE(before, kept);
    EXPECT_EQ("two\n", read_file(stg("src/f")));
    // The first transfer had no kept handle to try, so the two contacts come from the second and
    // third.
    EXPECT_EQ(2, log_count("contact h=")) << "one contact answered, one refused";
    EXPECT_EQ(1, log_count("flag=1 status=1004"));
    // The last handle still belongs to the caller, and the check below expects a free for it as
    // well.
    vlfs_free_handle(kept);
    expect_each_freed_once();
}

// When the kept handle fails its contact and no replacement can be had, the transfer frees it and
// sets the caller's variable to null, so the caller has nothing left to free a second time.
TEST_F(VobXfer, KeptHandleFailingItsContactIsFreedOnceWhenNoOtherIsHad)
{
    open_alpha();
    write_file(dir / "local", "one\n");
    vlfs_handle_t kept = nullptr;
    ASSERT_EQ(0, vob_xfer_sendfile(handle, (dir / "local").c_str(), "src/f", &kept));
    control("down\n");
    tbs_status_t st = 0;
    const std::string err =
        vlmtest::stderr_of([&] { st = vob_xfer_sendfile(handle, (dir / "local").c_str(), "src/f", &kept); });
    EXPECT_EQ(TBS_ST_TIMEOUT, st);
    EXPECT_EQ(nullptr, kept);
    EXPECT_NE(std::string::npos, err.find("Unable to transfer a file: ")) << err;
    expect_each_freed_once();
}

// --- Transfers as a user runs them -----------------------------------------------------------

// The storage tree: relative name -> contents ("<dir>" for directories).
std::map<std::string, std::string> tree_contents(const std::string &root, const std::string &rel = "")
{
    std::map<std::string, std::string> out;
    DIR *d = opendir((root + "/" + rel).c_str());
    // A directory that can't be opened contributes nothing, so a missing root gives an empty map.
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        // Names stay relative to the root, such as "src/f", so that snapshots compare by place in
        // the tree.
        const std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        // lstat() describes a symbolic link itself, so a link to a directory is not entered and
        // the walk stays inside the tree.
        if (lstat((root + "/" + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            out[r] = "<dir>";
            for (const auto &kv : tree_contents(root, r))
                out.insert(kv);
        } else {
            out[r] = read_file(root + "/" + r);
        }
    }
    closedir(d);
    return out;
}

// Compares snapshots of the storage tree around each run of the tool. A successful send adds one
// file; receiving, and the refused or failed transfers, must leave the tree as it was.
TEST_F(VobXfer, VobtoolStoresAndRetrievesOnlyThroughStoreTransfers)
{
    open_alpha();
    write_file(dir / "local", "payload\n");
    // Gives the refused paths below a link that leads out of the storage directory. It is made
    // before the first snapshot, so it doesn't show up as a change.
    ASSERT_EQ(0, symlink("/etc", stg("src/link").c_str()));
    auto before = tree_contents(dir / "stg");

    vlmtest::RunResult r = vobtool({"send", UUID_A, dir / "local", "src/f"});
    EXPECT_EQ("status 0\n", r.out) << r.err;
    before["src/f"] = "payload\n";
    EXPECT_EQ(before, tree_contents(dir / "stg")) << "only the stored file changed, no temporary left";

    r = vobtool({"recv", UUID_A, "", "src/f"});
    const std::string prefix = "path " + tmp_dir() + "/vobxfer";
    EXPECT_EQ(0u, r.out.rfind(prefix, 0)) << r.out << r.err;
    // Skips the five characters of "path " and takes the rest of that line as the file name.
    const std::string got = r.out.substr(5, r.out.find('\n') - 5);
    EXPECT_EQ("payload\n", read_file(got));
    // The cases below expect an empty temporary directory, so the received file has to go first.
    unlink(got.c_str());
    EXPECT_EQ(before, tree_contents(dir / "stg"));

    // Refused storage paths and failures: storage unchanged, nothing in TMPDIR.
    const struct {
        const char *cmd;
        const char *stg;
        // The last two cases give just "status " because they fix no number; the check that the
        // output lacks "status 0" makes sure they failed.
        const char *status;
    } bad[] = {{"send", "../escape", "status 1051"},  {"send", "src/link/passwd", "status 1051"},
               {"recv", "src/../../x", "status 1051"}, {"recv", "src/link/passwd", "status 1051"},
               {"recv", "src/missing", "status "},     {"send", "nodir/f", "status "}};
    for (const auto &b : bad) {
        SCOPED_TRACE(std::string(b.cmd) + " " + b.stg);
        r = vobtool({b.cmd, UUID_A, strcmp(b.cmd, "send") == 0 ? dir / "local" : "", b.stg});
        EXPECT_NE(std::string::npos, r.out.find(b.status)) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("status 0\n")) << r.out;
        if (strcmp(b.cmd, "recv") == 0) {
            // A failed receive still prints its path line, with nothing after the space.
            EXPECT_EQ(0u, r.out.rfind("path \n", 0)) << r.out;
        }
        EXPECT_NE(std::string::npos, r.err.find("Unable to transfer a file: ")) << r.err;
        EXPECT_EQ(before, tree_contents(dir / "stg"));
        // The streamed front() is evaluated when the expectation fails, that is when a name was
        // found, so it isn't called on an empty list in the good case.
        EXPECT_TRUE(tmp_names().empty()) << tmp_names().front();
    }
    // From the storage directory, "../escape" would have landed here, beside it and outside the
    // compared tree.
    EXPECT_FALSE(fileutl_exists((dir / "escape").c_str(), 0));
    // The one change to storage was the one store the log shows succeeding.
    int stored = 0;
    for (const std::string &l : vlfs_log())
        stored += l.rfind("store ", 0) == 0 && l.find(" status=0") != std::string::npos ? 1 : 0;
    EXPECT_EQ(1, stored);
    expect_each_freed_once();
}

// Checks that the temporary file made for an empty local path is gone after failure, both when
// busy retries run out in this process and when the source is missing in the tool.
TEST_F(VobXfer, FailedRecvIntoEmptyPathLeavesNoTemporaryFile)
{
    open_alpha();
    write_file(stg("src/f"), "stored\n");
    control("busy 23\n");
    char local[1024] = "";
    tbs_status_t st = 0;
    (void)vlmtest::stderr_of([&] { st = vob_xfer_recvfile(handle, "src/f", sizeof local, local, nullptr); });
    EXPECT_EQ(TBS_ST_TIMEOUT, st);
    EXPECT_STREQ("", local);
    EXPECT_TRUE(tmp_names().empty());

    const vlmtest::RunResult r = vobtool({"recv", UUID_A, "", "src/none"});
    EXPECT_EQ(0u, r.out.rfind("path \nstatus ", 0)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("status 0")) << r.out;
    EXPECT_TRUE(tmp_names().empty());
    expect_each_freed_once();
}

TEST_F(VobXfer, UnsharedHandlesWhenTheServerOffersThem)
{
    open_alpha();
    write_file(dir / "local", "u\n");
    control("unshared\n");
    EXPECT_EQ(0, vob_xfer_sendfile_unshared(handle, (dir / "local").c_str(), "src/f", nullptr));
    EXPECT_EQ(0, vob_xfer_sendfile_unshared(handle, (dir / "local").c_str(), "src/f", nullptr));
    // The probe's handle brings the attribute word, so both transfers ask for unshared handles.
    EXPECT_EQ(2, log_count("get_handle flags=2"));
    const vlmtest::RunResult r = vobtool({"send", UUID_A, dir / "local", "src/g", "-unshared"});
    EXPECT_EQ("status 0\n", r.out) << r.err;
    EXPECT_EQ(3, log_count("get_handle flags=2"));
    // No-wait through the tool: this process's credentials go to the new handle.
    const vlmtest::RunResult nw = vobtool({"send", UUID_A, dir / "local", "src/h", "-nowait"});
    EXPECT_EQ("status 0\n", nw.out) << nw.err;
    // Neither the unshared transfers nor the plain ones before this set credentials, so the single
    // line comes from the no-wait run.
    EXPECT_EQ(1, log_count("set_credentials h="));
    EXPECT_EQ("u\n", read_file(stg("src/h")));
    tbs_fstat_db_t attrs{};
    EXPECT_EQ(0, vob_xfer_get_fstat(handle, "src/g", &attrs, 0));
    // The stored content is "u" and a newline, two bytes.
    EXPECT_EQ(2u, (unsigned)attrs.size);
    EXPECT_EQ((tbs_ftype_t)TBS_FTYPE_REG, attrs.type);
    // Asking for attributes is held to the storage directory as well; this path climbs out of it
    // and is refused.
    EXPECT_EQ(TBS_ST_EPERM, vob_xfer_get_fstat(handle, "src/../../etc/passwd", &attrs, 0));
    expect_each_freed_once();
}

} // namespace
