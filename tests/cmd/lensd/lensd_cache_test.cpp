// The view server's lookup caches and open-repository table as a real
// process: the budget it splits and reports (procedures 122, 60, 61), its
// statistics in the view log, and the entries, connections and timers it
// keeps for the replicas it touches, against the repository test double.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include "lib/ks/cred/sysutl.h"
#include "tests/cmd/lensd/lensd_client.h"
#include "tests/support/broker_records.h"
#include "tests/support/repotestd.h"

using namespace lensdtest;

namespace {

constexpr const char *REPLICA = "11111111.22223333.4444.55:55:55:55:55:55";
// Differs from REPLICA in its last part and appears in no fixture, so the repository double never
// serves it.
constexpr const char *UNKNOWN = "11111111.22223333.4444.77:77:77:77:77:77";
constexpr const char *FAMILY = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:ee";

// The (key, value) pairs of a statistics reply.
std::map<uint32_t, uint32_t> pairs_of(const view_statistics_reply_t &r)
{
    // Stops at the last full pair, so an odd word at the end is dropped and an empty reply gives
    // an empty map. A repeated key keeps its last value, which is why a map of 47 entries from 94
    // words shows that no key came twice.
    std::map<uint32_t, uint32_t> out;
    for (u_int i = 0; i + 1 < r.num_entries; i += 2)
        out[r.entries[i]] = r.entries[i + 1];
    return out;
}

// A running lensd with a client on its ports. The members are initialized in the order they are
// declared, which matters here: the server needs the site, and the client needs the ports that
// find_ports has read by the time found is set.
struct Server {
    Site own_site;
    // Refers to the caller's site when one is given, else to own_site. A site passed in must
    // outlive this object.
    Site &site;
    Lensd srv;
    bool found;
    Client cl;
    Server(std::vector<std::string> args, std::vector<std::string> env = {}, Site *on = nullptr)
        : site(on != nullptr ? *on : own_site),
          srv(site, Lensd::Options{std::move(args), "", {}, std::move(env), false, ""}), found(srv.find_ports()),
          cl(srv.udp(), srv.tcp())
    {
        // A throw ends the test here, since the ASSERT macros cannot be used in a constructor.
        if (!found) throw std::runtime_error("lensd did not start: " + srv.output());
    }

    // The entries of the reply are allocated while decoding, and the caller releases them with
    // xdr_free.
    view_statistics_reply_t stats(uint32_t proc)
    {
        view_null_req_t req{};
        req.hdr = cl.hdr();
        view_statistics_reply_t rep{};
        EXPECT_EQ(0u, cl.call(TCP, proc, xdr_view_null_req_t, &req, xdr_view_statistics_reply_t, &rep).accept_stat);
        return rep;
    }

    // The request points into words, which is this function's own copy and lives until the call
    // has returned. As with stats, the caller frees the reply.
    view_statistics_reply_t set_values(std::vector<uint32_t> words)
    {
        view_set_values_req_t req{};
        req.hdr = cl.hdr();
        req.num_entries = (u_int)words.size();
        req.entries = words.data();
        view_statistics_reply_t rep{};
        EXPECT_EQ(0u, cl.call(TCP, 61, xdr_view_set_values_req_t, &req, xdr_view_statistics_reply_t, &rep).accept_stat);
        return rep;
    }

    int vob_create(const char *uuid, const std::string &host, const std::string &path)
    {
        view_vob_create_req_t req{};
        req.hdr = cl.hdr();
        req.replica_uuid = uuid_of(uuid);
        req.host = const_cast<char *>(host.c_str());
        req.path = const_cast<char *>(path.c_str());
        view_null_reply_t rep{};
        EXPECT_EQ(0u, cl.call(TCP, 33, xdr_view_vob_create_req_t, &req, xdr_view_null_reply_t, &rep).accept_stat);
        return rep.hdr.status;
    }

    // Sets host and path only on status 0, so a caller's strings keep their old content after a
    // failure. They are copied out before xdr_free releases the decoded ones.
    int vob_get_path(const char *uuid, std::string *host, std::string *path)
    {
        view_vob_get_path_req_t req{};
        req.hdr = cl.hdr();
        req.replica_uuid = uuid_of(uuid);
        req.host_size = 64;
        req.path_size = 1024;
        view_vob_get_path_reply_t rep{};
        EXPECT_EQ(0u,
                  cl.call(TCP, 50, xdr_view_vob_get_path_req_t, &req, xdr_view_vob_get_path_reply_t, &rep).accept_stat);
        if (rep.hdr.status == 0) {
            *host = rep.host;
            *path = rep.path;
        }
        const int st = rep.hdr.status;
        xdr_free((xdrproc_t)xdr_view_vob_get_path_reply_t, (char *)&rep);
        return st;
    }
};

} // namespace

TEST(LensdCache, BudgetSplitStatisticsAndSettings)
{
    // The total asked for, 100000, is below the floor, so the server is expected to run with
    // 512000 instead.
    Server s({"-c", "100000"});
    view_statistics_reply_t full = s.stats(122);
    ASSERT_EQ(0, full.hdr.status);
    EXPECT_EQ(94u, full.num_entries);
    std::map<uint32_t, uint32_t> kv = pairs_of(full);
    EXPECT_EQ(47u, kv.size());
    // Key 46 is the total and key 11 takes 40 percent of it: 204800. The remaining 307200 is
    // divided by 472 in whole numbers, giving 650, and the others get 56, 144 and 272 of these:
    // 36400, 93600 and 176800.
    const std::map<uint32_t, uint32_t> budget{{2, 36400}, {11, 204800}, {18, 93600}, {25, 176800}, {46, 512000}};
    for (const auto &[key, value] : budget)
        EXPECT_EQ(value, kv[key]) << "key " << key;
    xdr_free((xdrproc_t)xdr_view_statistics_reply_t, (char *)&full);

    view_statistics_reply_t v8 = s.stats(60);
    // Procedure 60 answers with fewer pairs than 122 and leaves out the total, key 46.
    EXPECT_EQ(40u, pairs_of(v8).size());
    EXPECT_EQ(0u, pairs_of(v8).count(46));
    xdr_free((xdrproc_t)xdr_view_statistics_reply_t, (char *)&v8);

    // A total below the floor changes nothing.
    const std::string def = s.site.view() + "/.view";
    // The call reports success even though the value is not taken, so the test looks at the total
    // and at the definition file to see that nothing changed.
    view_statistics_reply_t r = s.set_values({0, 300000});
    EXPECT_EQ(0, r.hdr.status);
    EXPECT_EQ(512000u, pairs_of(r)[46]);
    EXPECT_EQ(std::string::npos, vlmtest::read_file(def).find("-cache"));
    xdr_free((xdrproc_t)xdr_view_statistics_reply_t, (char *)&r);
    // 0 stores the site default.
    r = s.set_values({0, 0});
    EXPECT_EQ(0, r.hdr.status);
    EXPECT_NE(std::string::npos, vlmtest::read_file(def).find("-cache 512000\n")) << vlmtest::read_file(def);
    xdr_free((xdrproc_t)xdr_view_statistics_reply_t, (char *)&r);
    // A larger total regrows every share.
    r = s.set_values({0, 1000000});
    EXPECT_EQ(0, r.hdr.status);
    kv = pairs_of(r);
    EXPECT_EQ(1000000u, kv[46]);
    EXPECT_EQ(400000u, kv[11]);
    // The division comes first and drops its remainder: 600000 / 472 is 1271, and 1271 * 272 is
    // 345712. Multiplying first would give 345762 and fail.
    EXPECT_EQ(600000u / 472 * 272, kv[25]);
    EXPECT_NE(std::string::npos, vlmtest::read_file(def).find("-cache 1000000\n"));
    xdr_free((xdrproc_t)xdr_view_statistics_reply_t, (char *)&r);

    // Three words leave the last key without a value, and the whole request is refused.
    r = s.set_values({0, 1, 2});
    EXPECT_EQ(TBS_ST_EINVAL, r.hdr.status);
    s.cl.uid = STRANGER;
    r = s.set_values({1, 0});
    EXPECT_EQ(TBS_ST_EACCES, r.hdr.status);
    s.cl.uid = 0;
}

TEST(LensdCache, SighupPutsCacheStatisticsInTheViewLogAndSigintTheCaches)
{
    Server s({"-c", "100000"}, {"VELLUM_VIEW_PRINT_CACHE_ON_SIGINT=1"});
    // An answered request shows that the server is up and serving before the signal is sent.
    EXPECT_EQ(0, s.cl.contact(TCP, 10).hdr.status);
    kill(s.srv.pid(), SIGHUP);
    ASSERT_TRUE(s.srv.wait_for("ACL Cache:", 10000, s.site.view_log())) << vlmtest::read_file(s.site.view_log());
    // The log is read once, when "ACL Cache:" has appeared, so the other two headings must have
    // been written by then.
    const std::string log = vlmtest::read_file(s.site.view_log());
    EXPECT_NE(std::string::npos, log.find("LVUT statistics:")) << log;
    EXPECT_NE(std::string::npos, log.find("VOB Access Cache:")) << log;

    kill(s.srv.pid(), SIGINT);
    EXPECT_TRUE(s.srv.wait_for("Object Cache", 10000, s.site.view_log())) << vlmtest::read_file(s.site.view_log());
    EXPECT_TRUE(s.srv.wait_for("fstat cache", 10000, s.site.view_log()));
    // SIGINT would end a process that does not handle it. Here the server must print its caches
    // and go on answering.
    EXPECT_TRUE(s.srv.alive());
    EXPECT_EQ(0, s.cl.contact(TCP, 10).hdr.status);
}

namespace {

// Established TCP connections to a local port (as `ss -tn` lists them): the
// client sides, whose remote port it is.
int connections_to(int port)
{
    int n = 0;
    std::istringstream in(vlmtest::read_file("/proc/net/tcp"));
    std::string line;
    // Skips the table's heading line.
    std::getline(in, line);
    while (std::getline(in, line)) {
        unsigned lport = 0, rport = 0, state = 0;
        char local[64], remote[64];
        // The columns read are the local address, the remote address and the state, with ports and
        // state in hexadecimal. An address such as 0100007F:1F90 has port 8080.
        if (sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) != 3)
            continue;
        const char *lc = strchr(local, ':'), *rc = strchr(remote, ':');
        if (lc == nullptr || rc == nullptr)
            continue;
        sscanf(lc + 1, "%x", &lport);
        sscanf(rc + 1, "%x", &rport);
        // State 1 is an established connection. On loopback both ends are listed, so matching the
        // remote port alone counts a connection once. The table holds IPv4 sockets only.
        n += state == 1 && (int)rport == port;
    }
    return n;
}

// The procedures of the double's request log from line `from` on.
std::vector<int> procs_since(const vlmtest::RepoTestd &repo, size_t from)
{
    // from counts log lines, not requests; a test takes it from log_lines().size() before it acts.
    // A line such as "12 proc=58" gives 58, and lines of another shape are skipped.
    std::vector<int> out;
    const std::vector<std::string> lines = repo.log_lines();
    for (size_t i = from; i < lines.size(); i++) {
        int seq = 0, proc = 0;
        if (sscanf(lines[i].c_str(), "%d proc=%d", &seq, &proc) == 2)
            out.push_back(proc);
    }
    return out;
}

// For events in real time, such as a socket closing, which the driven clock does not control. The
// timeout adds up the sleeps alone, so slow conditions make the wait longer, and the condition is
// tried once more after the last sleep.
bool wait_until(const std::function<bool()> &cond, int timeout_ms = 120000)
{
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (cond())
            return true;
        usleep(20000);
    }
    return cond();
}

// A sample view with a database, a lensd on it with short repository timers
// (close 3 s, broken 2 s, validity 1 s) on a clock the test moves, and the
// double serving its replica.
struct WithRepo {
    // Declared first because the clock needs its root and the server keeps a reference to it.
    // Members are destroyed in reverse order, so the server and then the double are gone before
    // the site is.
    Site site;
    DrivenClock clock{site.root()};
    std::string stg;
    std::unique_ptr<vlmtest::RepoTestd> repo;
    std::unique_ptr<Server> s;

    explicit WithRepo(const std::string &records = "", const std::string &replica_extra = "")
    {
        stg = site.root() + "/repo/stg";
        mkdir((site.root() + "/repo").c_str(), 0755);
        mkdir(stg.c_str(), 0755);
        // The double is started and .new_db written before the server, which must find both when
        // it starts.
        start_repo(records, replica_extra);
        vlmtest::write_file(site.view() + "/.new_db", "");
        s = std::make_unique<Server>(std::vector<std::string>{"-d"},
                                     std::vector<std::string>{"VLM_TEST_LENSD_VOB_SECONDS=3,2,1", clock.env(),
                                                              std::string("VELLUMHOME=") + VLM_BIN_DIR + "/.."},
                                     &site);
    }
    // replica_extra, such as "gen=5", ends up on the replica's own line, while records, such as a
    // fault, follow as lines of their own.
    std::string fixture(const std::string &records, const std::string &replica_extra = "") const
    {
        return std::string("replica a uuid=") + REPLICA + " family=" + FAMILY + " tag=/vobs/a stg=stg " +
               replica_extra + "\nview 5 uuid=" + VIEW_UUID + "\n" + records;
    }
    void start_repo(const std::string &records, const std::string &replica_extra = "")
    {
        // The old double is stopped before the new one starts in the same directory. Without this
        // line, make_unique would start the second while the first still ran.
        repo.reset();
        repo = std::make_unique<vlmtest::RepoTestd>(site.root() + "/repo", fixture(records, replica_extra),
                                                    std::vector<std::string>{"VLM_HOSTDATA_DIR=" + site.hostdata()});
    }
    int create() { return s->vob_create(REPLICA, sysutl_myhostname(), stg); }
    // Moves lensd's timer clock on by seconds; its due timers have run on return.
    void advance(int seconds) { clock.advance(s->cl, seconds); }
};

} // namespace

TEST(LensdVobTab, OpensValidatesClosesAndReopensOneConnection)
{
    WithRepo w;
    // Waits until the database is ready, so that the log position below is taken after startup.
    EXPECT_TRUE(w.s->srv.wait_for("Db initialized")) << w.s->srv.output();
    size_t from = w.repo->log_lines().size();
    ASSERT_EQ(0, w.create()) << w.s->srv.output();
    // The first use opens the repository, beginning with procedure 1. The second use below finds
    // the connection open and must send the shorter sequence without it.
    EXPECT_EQ((std::vector<int>{1, 58, 24, 19, 59}), procs_since(*w.repo, from)) << w.repo->log();
    EXPECT_NE(std::string::npos, w.repo->log().find("proc=1 handle=- group=- replica=- result=0 rev=7"));
    from = w.repo->log_lines().size();
    ASSERT_EQ(0, w.create());
    EXPECT_EQ((std::vector<int>{83, 19, 28}), procs_since(*w.repo, from)) << w.repo->log();
    EXPECT_EQ(1, connections_to(w.repo->port()));

    std::string host, path;
    ASSERT_EQ(0, w.s->vob_get_path(REPLICA, &host, &path));
    EXPECT_EQ(sysutl_myhostname(), host);
    EXPECT_EQ(w.stg, path);

    // Not before its time (the clock stands still), then the close timer ends
    // the connection; the entry stays and the next use reopens it.
    w.advance(2);
    EXPECT_EQ(1, connections_to(w.repo->port())) << "closed early";
    w.advance(1);
    EXPECT_TRUE(wait_until([&] { return connections_to(w.repo->port()) == 0; })) << "still connected";
    // The path must still be known although the connection is closed, because closing does not
    // remove the table entry.
    ASSERT_EQ(0, w.s->vob_get_path(REPLICA, &host, &path));
    from = w.repo->log_lines().size();
    ASSERT_EQ(0, w.create());
    const std::vector<int> again = procs_since(*w.repo, from);
    ASSERT_FALSE(again.empty());
    // Procedure 1 at the front is the mark of a new open, as in the first sequence above.
    EXPECT_EQ(1, again.front());
    EXPECT_EQ(1, connections_to(w.repo->port()));

    // A known replica named with another path is refused as stale, while a replica that nobody
    // serves is not found.
    EXPECT_EQ(TBS_ST_ESTALE, w.s->vob_create(REPLICA, sysutl_myhostname(), w.stg + "/elsewhere"));
    EXPECT_EQ(TBS_ST_NOT_FOUND, w.s->vob_create(UNKNOWN, sysutl_myhostname(), w.stg));
    EXPECT_EQ(TBS_ST_NOT_FOUND, w.s->vob_get_path(UNKNOWN, &host, &path)) << "no entry was left";
}

TEST(LensdVobTab, BrokenRepositoriesWaitOrAreForgottenAndReformatsAreTold)
{
    WithRepo w;
    ASSERT_EQ(0, w.create()) << w.s->srv.output();

    // A new generation is told once, at the next open after the close timer.
    const auto told = [&] {
        // Counts the message in all the output since the server started, so a total of 1 later on
        // also shows that it was not repeated.
        const std::string out = w.s->srv.output();
        size_t n = 0;
        for (size_t at = out.find("has been reformatted"); at != std::string::npos;
             at = out.find("has been reformatted", at + 1))
            n++;
        return n;
    };
    // The new generation is written to the fixture and the double reloads it on SIGHUP. lensd
    // still holds its connection, so it learns of the change when the close timer has run and it
    // opens again.
    vlmtest::write_file(w.repo->fixture_path(), w.fixture("", "gen=5"));
    w.repo->signal(SIGHUP);
    ASSERT_TRUE(w.repo->wait_log("reload gen=1"));
    w.advance(3); // the close timer
    ASSERT_TRUE(wait_until([&] { return connections_to(w.repo->port()) == 0; })) << "the close timer";
    ASSERT_EQ(0, w.create()) << w.s->srv.output();
    EXPECT_TRUE(w.s->srv.wait_for("(Generation number changed from 0 to 5.)")) << w.s->srv.output();
    // A second close and open with the generation still 5 must add no message.
    w.advance(3);
    ASSERT_TRUE(wait_until([&] { return connections_to(w.repo->port()) == 0; }));
    ASSERT_EQ(0, w.create());
    EXPECT_EQ(1u, told());

    // The double is gone: 1004, then nothing is tried until the broken state ends.
    // The broker still names the dead server's port (a record of a live process).
    const int old_port = w.repo->port();
    w.repo.reset();
    // The record carries this test's own process id, which is alive, so the broker does not drop
    // it as a dead server's. lensd is thus led to a port where nothing listens.
    const std::string stale = w.site.hostdata() + "/locbroker/" + REPLICA + "." + std::to_string(getpid());
    vlmtest::write_file(stale, "390518 2 tcp " + std::to_string(old_port) + " " + vlmtest::record_writer(getpid()) +
                                   " " + w.stg + "\n");
    ASSERT_TRUE(wait_until([&] { return connections_to(old_port) == 0; }));
    w.advance(3); // the close timer of the last open
    EXPECT_EQ(TBS_ST_TIMEOUT, w.create());
    EXPECT_NE(std::string::npos, w.s->srv.output().find("Unable to open vob '")) << w.s->srv.output();
    // Removed before the new double starts, so that the later opens find the new port and not the
    // dead one.
    unlink(stale.c_str());
    w.start_repo("", "gen=5");
    EXPECT_EQ(TBS_ST_TIMEOUT, w.create());
    // The new double is up, yet its log holds no request from its first line on: the refusal came
    // from lensd's broken state without any contact.
    EXPECT_EQ(std::vector<int>{}, procs_since(*w.repo, 0)) << w.repo->log();
    // The broken state lasts 2 seconds: after 1 the call is still refused, and after 1 more it
    // succeeds. The generation is 5 as before, so the message count stays at 1.
    w.advance(1);
    EXPECT_EQ(TBS_ST_TIMEOUT, w.create()) << "the broken state ended early";
    w.advance(1); // the broken timer
    EXPECT_EQ(0, w.create()) << w.s->srv.output();
    EXPECT_EQ(1u, told());

    // A registration refused with 1001 is reported as 1009, and the entry is forgotten.
    w.start_repo("fault proc=58 status=1001\n", "gen=5");
    w.advance(3); // the close timer of the last open
    EXPECT_EQ(TBS_ST_VOB_ERROR, w.create());
    std::string host, path;
    // The entry can still be asked for while the broken state lasts. After its 2 seconds it is
    // gone, unlike after the timeout above, where the next use simply opened the repository again.
    EXPECT_EQ(0, w.s->vob_get_path(REPLICA, &host, &path));
    w.advance(2); // the broken timer
    EXPECT_EQ(TBS_ST_NOT_FOUND, w.s->vob_get_path(REPLICA, &host, &path));
}
