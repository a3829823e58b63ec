// The repository test double as a process: registration of its replicas
// with the location broker and the registry, rpcinfo, stopping, and the
// fixture errors that stop it from starting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "lib/platform/locbroker.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/platform/rgy.h"
#include "lib/vob/vob_types.h"
#include "tests/rpc/rpcbind_local.h"
#include "tests/support/hostdata_fixture.h"
#include "tests/support/repotestd.h"
#include "tests/vob/vob_site.h"

namespace {

using vobtest::FAMILY;
using vobtest::UUID_A;
using vobtest::UUID_B;
using vobtest::uuid_of;

// Both replicas belong to the same family and differ in uuid, tag and storage. Only beta gives
// host= and mntopts=, so alpha covers what is recorded without them: this machine's own name and
// empty options. The %20 is the fixture's escape for a space, so -pool%20src=/x has to come back
// as "-pool src=/x".
std::string two_replicas()
{
    return std::string("# two replicas of one repository\n") + "replica alpha uuid=" + UUID_A + " family=" + FAMILY +
           " tag=/vobs/alpha stg=stgA\n" + "replica beta uuid=" + UUID_B + " family=" + FAMILY +
           " tag=/vobs/beta stg=stgB host=elsewhere mntopts=-pool%20src=/x\n";
}

// env() hands the child the same host-data directory that the test's own look-ups and file reads
// use; with another one the test would not see the server's records. Storage lives apart from it,
// in dir.
class RepoTestdProcess : public vlmtest::FreshHostDataTest {
protected:
    void SetUp() override
    {
        FreshHostDataTest::SetUp();
        // A skip or a failed ASSERT in the base's SetUp returns from that function alone, so
        // without this check the set-up would go on with no usable host-data directory.
        if (IsSkipped() || HasFatalFailure())
            return;
        // A storage directory has to exist before the server starts: a replica whose stg= is
        // missing is a fixture error and ends the program with status 2.
        for (const char *d : {"stgA", "stgB"})
            ASSERT_EQ(0, mkdir((dir / d).c_str(), 0755));
    }
    std::vector<std::string> env() const { return {"VLM_HOSTDATA_DIR=" + host.path()}; }
    vlmtest::TempDir dir;
};

} // namespace

TEST_F(RepoTestdProcess, RegistersBothReplicasAnswersRpcinfoAndUnregistersOnTerm)
{
    vlmtest::RepoTestd repo(dir.path(), two_replicas(), env());
    // Fatal, because every port comparison below is made against this value.
    ASSERT_GT(repo.port(), 0);

    struct {
        const char *uuid;
        const char *stg;
        std::string host;
        const char *tag;
        const char *mntopts;
    } const want[] = {
        {UUID_A, "stgA", sysutl_myhostname(), "/vobs/alpha", ""},
        {UUID_B, "stgB", "elsewhere", "/vobs/beta", "-pool src=/x"},
    };
    for (const auto &r : want) {
        SCOPED_TRACE(r.uuid);
        const tbs_uuid_t u = uuid_of(r.uuid);
        // The fixture names the storage relative to dir, but the records are expected to hold the
        // full path.
        const std::string stg = dir / r.stg;
        // The broker finds the server under the replica uuid.
        unsigned port = 0;
        EXPECT_EQ(0, locbroker_lookup_port(&u, stg.c_str(), VOBRPC_PROGRAM, "tcp", &port));
        // One process serves both replicas, so both uuids must lead to the same port, even beta,
        // whose registry host is "elsewhere".
        EXPECT_EQ((unsigned)repo.port(), port);
        char uuid_text[64];
        tbs_uuid_to_str(&u, uuid_text);
        // A broker record is a file named by the replica's uuid and the server's pid, joined by a
        // dot. The path must be built before the local buffer host is declared further down, which
        // hides the fixture's member of that name.
        const std::string broker = vlmtest::read_file(
            host.path() + "/locbroker/" + uuid_text + "." + std::to_string(repo.pid()));
        // Position 0 pins the start of the record, and the space after the port keeps 4000 from
        // matching 40001.
        EXPECT_EQ(0u, broker.find("390518 2 tcp " + std::to_string(repo.port()) + " ")) << broker;
        // The leading space and the newline make the storage path match as the whole last field of
        // its line.
        EXPECT_NE(std::string::npos, broker.find(" " + stg + "\n")) << broker;

        // The registry's object record and the tag record as the opener reads them.
        char host[64], host_path[1024], tag_path[1024], mntopts[1024];
        EXPECT_EQ(0, rgy_getinfo_by_uuid(RGY_CLASS_VOB_OBJECT, 0, RGY_KEY_REPLICA_UUID, &u, sizeof host, host,
                                         sizeof host_path, host_path, 0, nullptr, 0, nullptr));
        EXPECT_EQ(r.host, host);
        EXPECT_EQ(stg, host_path);
        tbs_oid_t family{}, want_family{};
        // The family is an oid but is fetched through the call that returns uuids, hence the cast;
        // the bytes are then compared with the oid parsed from the fixture's own text.
        EXPECT_EQ(0, rgy_getuuid_by_uuid(RGY_CLASS_VOB_OBJECT, 0, RGY_KEY_REPLICA_UUID, &u, RGY_FIELD_VOB_OID,
                                         reinterpret_cast<tbs_uuid_t *>(&family)));
        EXPECT_EQ(0, tbs_str_to_oid(FAMILY, &want_family));
        EXPECT_EQ(0, memcmp(&family, &want_family, sizeof family));
        int region = 0;
        // Tag records are looked up in a region, while the object look-ups pass 0, so the tag
        // checks cannot go on without it.
        ASSERT_EQ(0, rgy_get_default_region(&region));
        EXPECT_EQ(0, rgy_getinfo_by_uuid(RGY_CLASS_VOB_TAG, region, RGY_KEY_REPLICA_UUID, &u, 0, nullptr, 0, nullptr,
                                         sizeof tag_path, tag_path, sizeof mntopts, mntopts));
        EXPECT_EQ(stg, tag_path);
        EXPECT_STREQ(r.mntopts, mntopts);
        char tag[64];
        // The first buffer depends on the class asked: for the object it received the host name,
        // for the tag class it receives the tag.
        EXPECT_EQ(0, rgy_getinfo_by_uuid(RGY_CLASS_VOB_TAG, region, RGY_KEY_REPLICA_UUID, &u, sizeof tag, tag, 0,
                                         nullptr, 0, nullptr, 0, nullptr));
        EXPECT_STREQ(r.tag, tag);
    }

    // A missing rpcinfo or rpcbind only prints a note instead of skipping, so the checks of the
    // stop below still run.
    if (access("/usr/sbin/rpcinfo", X_OK) != 0) {
        std::cout << "rpcinfo (package rpcbind) is not installed: not run\n";
    } else {
        rpcw::LocalRpcbind rpcb;
        if (!rpcb.ok()) {
            std::cout << "no rpcbind on 127.0.0.1 and none could be started: rpcinfo not run\n";
        } else {
            rpcw::PortMapping mapping(VOBRPC_PROGRAM, {VOBRPC_VERSION}, repo.port(), 0);
            ASSERT_TRUE(mapping.ok());
            // With -n rpcinfo calls the given port directly, and the call it makes is procedure 0
            // of version 2.
            const vlmtest::RunResult r = vlmtest::run_program(
                {"/usr/sbin/rpcinfo", "-n", std::to_string(repo.port()), "-t", "127.0.0.1", "390518", "2"});
            EXPECT_EQ(0, r.status) << r.out << r.err;
            EXPECT_NE(std::string::npos, r.out.find("program 390518 version 2 ready and waiting")) << r.out << r.err;
            // The server's own log shows that the call reached this process; the dashes stand
            // where a null call has no handle or replica to report.
            EXPECT_TRUE(repo.wait_log("proc=0 handle=- group=- replica=- result=0"));
        }
    }

    // Kept for the record's file name, which is needed once the process is gone.
    const pid_t pid = repo.pid();
    repo.signal(SIGTERM);
    // Status 0 means the server handled SIGTERM and did not die of it. Waiting here also lets it
    // finish removing its records before they are looked for.
    EXPECT_EQ(0, repo.wait_exit());
    for (const char *text : {UUID_A, UUID_B}) {
        const tbs_uuid_t u = uuid_of(text);
        char uuid_text[64];
        tbs_uuid_to_str(&u, uuid_text);
        const std::string path = host.path() + "/locbroker/" + uuid_text + "." + std::to_string(pid);
        EXPECT_NE(0, access(path.c_str(), F_OK)) << path;
        unsigned port = 0;
        EXPECT_EQ(TBS_ST_NOT_FOUND, locbroker_lookup_port(&u, nullptr, VOBRPC_PROGRAM, "tcp", &port));
        // The registry keeps the repository, as a real registry would.
        char host[64];
        EXPECT_EQ(0, rgy_getinfo_by_uuid(RGY_CLASS_VOB_OBJECT, 0, RGY_KEY_REPLICA_UUID, &u, sizeof host, host, 0,
                                         nullptr, 0, nullptr, 0, nullptr));
    }
}

TEST(RepoTestdFixture, BadLineExitsTwoNamingFileAndLine)
{
    const std::string rep = std::string("replica r uuid=") + UUID_A + " family=" + FAMILY + " tag=/t stg=.\n";
    // line counts from 1 and includes comments and blank lines: "# c", an empty line and then elem
    // puts the error at 3. why is a piece of the message, not all of it.
    struct {
        const char *name;
        std::string text;
        int line;
        const char *why;
    } const cases[] = {
        {"unknown record", rep + "vobs 1\n", 2, "unknown record"},
        {"object before any replica", "# c\n\nelem 5 mtype=2 oid=" + std::string(FAMILY) + " main=6\n", 3,
         "before any replica"},
        {"missing field", rep + "branch 7 oid=" + FAMILY + " elem=5\n", 2, "missing type="},
        {"unknown field", rep + "view 8 uuid=" + UUID_B + " colour=red\n", 2, "unknown field colour="},
        {"bad uuid", "replica r uuid=1234 family=" + std::string(FAMILY) + " tag=/t stg=.\n", 1, "bad uuid"},
        {"dbid twice", rep + "slink 9 oid=" + FAMILY + " text=a\nslink 9 oid=" + FAMILY + " text=b\n", 3,
         "given twice"},
        {"data leaves the storage", rep + "ver 3 oid=" + FAMILY + " branch=2 num=0 data=src/../../x\n", 2,
         "below the storage directory"},
        {"bad escape", rep + "entry 3 a%2 4\n", 2, "bad escape"},
        {"storage missing", std::string("replica r uuid=") + UUID_A + " family=" + FAMILY + " tag=/t stg=nowhere\n", 1,
         "not a directory"},
        {"fault without an action", "fault proc=6 count=1\n", 1, "exactly one"},
        {"bad mode", rep + "elem 5 mtype=2 oid=" + FAMILY + " main=6 mode=999\n", 2, "bad mode"},
        {"bad clock", std::string("replica r uuid=") + UUID_A + " family=" + FAMILY + " tag=/t stg=. clock=1.2000000\n", 1,
         "bad clock"},
        {"clock and an offset", std::string("replica r uuid=") + UUID_A + " family=" + FAMILY +
                                    " tag=/t stg=. clock=5 clock_offset=20\n",
         1, "together"},
        {"offset out of range", std::string("replica r uuid=") + UUID_A + " family=" + FAMILY +
                                    " tag=/t stg=. clock_offset=-2000000000\n",
         1, "out of range"},
        {"obj data leaves the storage", rep + "obj 3 mtype=9 oid=" + FAMILY + " data=d/../../x\n", 2,
         "below the storage directory"},
        {"fault with two actions", "fault proc=17 unbounded status=1002\n", 1, "exactly one"},
        {"fault with two broken values", "fault proc=71 elem=0 mtype=3\n", 1, "exactly one"},
        {"broken dbid past 32 bits", "fault proc=72 dbid=4294967296\n", 1, "bad dbid"},
        {"negative broken meta type", "fault proc=72 mtype=-1\n", 1, "bad mtype"},
        {"entries past the encoder's bound", "fault proc=17 entries=65537\n", 1, "at most 65536"},
        {"text past the encoder's bound", "fault proc=32 textlen=65536\n", 1, "at most 65535"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, holding the fixture and serving as host data, so nothing
        // left by one case can affect the next.
        vlmtest::TempDir dir;
        const std::string fixture = dir / "fx";
        vlmtest::write_file(fixture, c.text);
        const vlmtest::RunResult r = vlmtest::run_program({vlmtest::tool_path("repotestd"), "-f", fixture},
                                                          {"VLM_HOSTDATA_DIR=" + dir.path()});
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(fixture + ":" + std::to_string(c.line) + ": ")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.why)) << r.err;
        EXPECT_EQ("", r.out);
    }
}
