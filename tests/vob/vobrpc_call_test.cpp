// The call layer alone against the repository test double over loopback:
// contact and registration, handles and cursors on the wire, the double's
// switches as the client sees them, printing of failed exchanges.
#include "lib/vob/vobrpc_call.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/repotestd.h"
#include "tests/support/testutil.h"
#include "tests/vob/vob_site.h"

namespace {

using vobtest::FAMILY;
using vobtest::oid_text;
using vobtest::UUID_A;
using vobtest::UUID_B;
using vobtest::uuid_of;

// Replica alpha: element 10 with branch 11 and versions 0 to 4 (dbids 20 to
// 24, listed out of order); replica beta is empty. `extra` ends the file.
std::string call_fixture(const std::string &extra = "", int ver1 = 21)
{
    std::string f = std::string("replica alpha uuid=") + UUID_A + " family=" + FAMILY + " tag=/vobs/alpha stg=stgA\n";
    f += "elem 10 mtype=2 oid=" + oid_text(10) + " main=11\n";
    f += "branch 11 oid=" + oid_text(11) + " elem=10 type=3\n";
    // Listed out of order so that the ascending dbids a walk returns must come from the version
    // numbers, not the file order. Version 4 gets dbid 24; only version 1 takes ver1, so a fixture
    // written with 31 changes a single answer.
    for (int num : {4, 0, 2, 1, 3}) {
        const int dbid = num == 1 ? ver1 : 20 + num;
        f += "ver " + std::to_string(dbid) + " oid=" + oid_text(dbid) + " branch=11 num=" + std::to_string(num) + "\n";
    }
    f += std::string("replica beta uuid=") + UUID_B + " family=" + FAMILY + " tag=/vobs/beta stg=stgB\n";
    return f + extra;
}

// Holds one connection and at most one registered handle per test. start() has to come first,
// since the connection needs the double's port, and register_replica() must succeed before
// get_ver() or next_vers(), which use the stored handle.
class VobCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *d : {"stgA", "stgB", "hd"})
            ASSERT_EQ(0, mkdir((dir / d).c_str(), 0755));
    }
    // Also called in mid-test to begin a fresh round. It leaves both pointers as they were, so
    // such a caller must null them itself or the final TearDown would release them twice. The
    // handle only borrows the client, which is destroyed separately.
    void TearDown() override
    {
        if (handle != nullptr)
            stg_free(handle);
        if (client != nullptr)
            ks_clnt_destroy(client);
    }

    void start(const std::string &text = call_fixture())
    {
        // On a second start() the new double is constructed before the assignment destroys the old
        // one; the port is read only afterwards, so the client reaches the new one.
        repo = std::make_unique<vlmtest::RepoTestd>(dir.path(), text,
                                                    std::vector<std::string>{"VLM_HOSTDATA_DIR=" + (dir / "hd")});
        client = connect_client();
    }

    CLIENT *connect_client()
    {
        struct sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)repo->port());
        int fd = -1;
        // An fd of -1 is the Sun RPC convention for "no socket yet", and the two zeros leave the
        // buffer sizes to the library.
        CLIENT *c = ks_clnttcp_create_sockaddr(reinterpret_cast<sockaddr *>(&sin), VOBRPC_PROGRAM, VOBRPC_VERSION,
                                               &fd, 0, 0);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns one.
        EXPECT_NE(nullptr, c);
        return c;
    }

    // Contact with a revision: the RPC status, and the answer.
    enum clnt_stat contact(int revision, vobrpc_contact_call_V2_back_t *rep)
    {
        vobrpc_contact_call_V2_over_t req{0, revision};
        *rep = {};
        return vobrpc_contact_call_with_connect_V2(&req, client, rep, &timeout);
    }

    // Registers a replica; the handle (kept in `handle`) on success.
    int register_replica(const char *uuid)
    {
        vob_ob_register_replica_V2_over_t req{};
        req.replica_uuid = uuid_of(uuid);
        EXPECT_EQ(0, tbs_str_to_oid(FAMILY, &req.vob_oid));
        req.host = const_cast<char *>("somehost");
        req.host_pname = const_cast<char *>("/some/path");
        vob_ob_register_replica_V2_back_t rep{};
        EXPECT_EQ(RPC_SUCCESS, vob_ob_register_replica_with_connect_V2(&req, client, &rep, &timeout));
        EXPECT_NE(nullptr, rep.handle); // a handle comes back whatever the status
        // Only the first successful handle is kept. A refused registration, or a further success
        // while one is held, has its handle freed here, and the caller still gets the status.
        if (rep.status == 0 && handle == nullptr) {
            handle = rep.handle;
            // The client is a local pointer that the server cannot supply, so it is filled in
            // here; get_ver() calls through handle->clnt.
            handle->clnt = client;
        } else {
            stg_free(rep.handle);
        }
        return rep.status;
    }

    // Procedure 6 on the handle: the RPC status; the answer in *rep.
    enum clnt_stat get_ver(uint32_t branch, uint32_t num, vob_branch_get_ver_V2_back_t *rep)
    {
        vob_branch_get_ver_V2_over_t req{};
        req.handle = handle;
        req.arg1 = branch;
        req.arg2 = num;
        *rep = {};
        return vob_branch_get_ver_V2(&req, handle->clnt, rep, &timeout);
    }

    // Procedure 8 on branch 11 in batches of 2 from the cursor.
    enum clnt_stat next_vers(vob_cursor_h_t cursor, vob_branch_next_vers_V2_back_t *rep)
    {
        // A null cursor starts the walk. Otherwise the caller's cell goes out with the request,
        // and on success rep->cursor is that same cell with its new value, or null at the end.
        vob_branch_next_vers_V2_over_t req{};
        req.handle = handle;
        req.arg1 = 11;
        req.cursor = cursor;
        req.batch = 2;
        *rep = {};
        return vob_branch_next_vers_V2(&req, client, rep, &timeout);
    }

    // Declared before `repo` so that it is destroyed after it: the double goes away before the
    // directory it works in.
    vlmtest::TempDir dir;
    std::unique_ptr<vlmtest::RepoTestd> repo;
    CLIENT *client = nullptr;
    vob_vob_h_t *handle = nullptr;
    struct timeval timeout = {30, 0};
};

} // namespace

TEST_F(VobCall, RegisteredHandleTravelsWithEveryRequest)
{
    start();
    vobrpc_contact_call_V2_back_t hello{};
    ASSERT_EQ(RPC_SUCCESS, contact(7, &hello));
    EXPECT_EQ(0, hello.status);
    EXPECT_EQ(7, hello.revision);

    // The exchange itself succeeds and the refusal travels in the answer's status, which the
    // double's log shows as 1002. `handle` stays null, so the next registration can fill it.
    EXPECT_EQ(TBS_ST_NOT_FOUND, register_replica("00000000.00000000.0000.00:00:00:00:00:01"));
    ASSERT_EQ(0, register_replica(UUID_A));
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(nullptr, handle->host);
    const std::string h = std::to_string(handle->server_handle);

    vob_branch_get_ver_V2_back_t rep{};
    // Version 3 of branch 11 has dbid 20 + 3 = 23. Version 9 below does not exist, which again is
    // a status and not an RPC failure.
    ASSERT_EQ(RPC_SUCCESS, get_ver(11, 3, &rep));
    EXPECT_EQ(0, rep.status);
    EXPECT_EQ(23u, rep.value);
    ASSERT_EQ(RPC_SUCCESS, get_ver(11, 9, &rep));
    EXPECT_EQ(TBS_ST_NOT_FOUND, rep.status);

    // A group that ends with the next request: the server sees state 2, the handle is left in state 0.
    handle->group_state = VOB_GROUP_ENDS_NEXT;
    // Cleared first, so that the 1 expected afterwards can only come from this call.
    handle->group_used = 0;
    ASSERT_EQ(RPC_SUCCESS, get_ver(11, 0, &rep));
    EXPECT_EQ(20u, rep.value);
    EXPECT_EQ(VOB_GROUP_NONE, handle->group_state);
    EXPECT_EQ(1, handle->group_used);

    const std::vector<std::string> lines = repo->log_lines();
    // One contact, two registrations and three lookups make six requests. The registrations log no
    // handle because none exists yet; the successful one logs the number it gives out as new=.
    ASSERT_EQ(6u, lines.size()) << repo->log();
    EXPECT_EQ("1 proc=1 handle=- group=- replica=- result=0 rev=7", lines[0]);
    EXPECT_EQ("2 proc=58 handle=- group=- replica=- result=1002", lines[1]);
    EXPECT_EQ("3 proc=58 handle=- group=- replica=alpha result=0 new=" + h, lines[2]);
    EXPECT_EQ("4 proc=6 handle=" + h + " group=0 replica=alpha result=0 branch=11 num=3", lines[3]);
    EXPECT_EQ("5 proc=6 handle=" + h + " group=0 replica=alpha result=1002 branch=11 num=9", lines[4]);
    EXPECT_EQ("6 proc=6 handle=" + h + " group=2 replica=alpha result=0 branch=11 num=0", lines[5]);
}

// Five versions in batches of two take three calls: 20 and 21 with cursor 2, 22 and 23 with cursor
// 4, then 24 with a null cursor.
TEST_F(VobCall, BatchesReuseOneCursorCellAndFreeItAtTheEnd)
{
    start();
    ASSERT_EQ(0, register_replica(UUID_A));
    vob_cursor_h_t cursor = nullptr;
    vob_cursor_h_t first_cell = nullptr;
    std::vector<uint32_t> got;
    std::vector<uint32_t> cursors_seen;
    // The bound stops the test from looping forever if the cursor never becomes null; the null
    // check after the loop then fails.
    for (int batch = 0; batch < 10; batch++) {
        vob_branch_next_vers_V2_back_t rep{};
        ASSERT_EQ(RPC_SUCCESS, next_vers(cursor, &rep));
        ASSERT_EQ(0, rep.status);
        ASSERT_LE(rep.count, 2u);
        // Copied before the reply is released, as the dbids array belongs to the reply.
        got.insert(got.end(), rep.dbids, rep.dbids + rep.count);
        cursor = rep.cursor;
        if (batch == 0)
            first_cell = cursor;
        // A null cursor ends the walk. The test has no cell left to free here, only the reply.
        if (cursor == nullptr) {
            ks_clnt_freeres(client, reinterpret_cast<xdrproc_t>(xdr_vob_branch_next_vers_V2_back), &rep);
            break;
        }
        EXPECT_EQ(first_cell, cursor); // the same cell, rewritten
        cursors_seen.push_back(*cursor);
        // The cell has to survive this release, because the next turn sends `cursor` again and
        // expects the same address back.
        ks_clnt_freeres(client, reinterpret_cast<xdrproc_t>(xdr_vob_branch_next_vers_V2_back), &rep);
    }
    EXPECT_EQ(nullptr, cursor);
    EXPECT_EQ((std::vector<uint32_t>{20, 21, 22, 23, 24}), got);
    EXPECT_EQ((std::vector<uint32_t>{2, 4}), cursors_seen);
    const std::string log = repo->log();
    EXPECT_NE(std::string::npos, log.find("proc=8 handle=1 group=0 replica=alpha result=0 branch=11 cursor=4 batch=2"))
        << log;
}

// No double is started: with a null client the call must fail before anything could be sent.
TEST_F(VobCall, MissingClientIsPrintedThroughPerror)
{
    struct {
        // "(nil)" is how glibc prints a null pointer with %p, so the expected text depends on that
        // library.
        const char *text;
        std::function<enum clnt_stat()> call;
    } const cases[] = {
        {"vob_branch_get_ver:Client Handle=(nil)!",
         [this] {
             vob_branch_get_ver_V2_over_t req{};
             vob_branch_get_ver_V2_back_t rep{};
             return vob_branch_get_ver_V2(&req, nullptr, &rep, &timeout);
         }},
        {"vobrpc_contact_call_with_connect:Client Handle=(nil)!",
         [this] {
             vobrpc_contact_call_V2_over_t req{0, 7};
             vobrpc_contact_call_V2_back_t rep{};
             return vobrpc_contact_call_with_connect_V2(&req, nullptr, &rep, &timeout);
         }},
    };
    for (const auto &c : cases) {
        enum clnt_stat st = RPC_SUCCESS;
        const std::string err = vlmtest::stderr_of([&] { st = c.call(); });
        EXPECT_EQ(RPC_FAILED, st);
        // Pins the numeric value of RPC_FAILED as well as its name.
        EXPECT_EQ(16, (int)st);
        // Position 0 means nothing may be printed ahead of the text; the RPC wording after the
        // colon is left open.
        EXPECT_EQ(0u, err.find(std::string(c.text) + ": ")) << err;
    }
}

TEST_F(VobCall, SwitchesAsTheClientSeesThem)
{
    struct step {
        int revision;       // contact with this revision, else procedure 6 for version 2
        enum clnt_stat rpc; // the call's RPC status
        int status;         // the answer's status
        uint32_t value;     // revision offered, or the version found
        const char *printed; // the start of what standard error shows ("" nothing)
    };
    struct {
        const char *name;
        const char *lines;
        struct timeval timeout;
        std::vector<step> steps;
    } const cases[] = {
        {"lacking procedure", "fault proc=6 unavailable\n", {30, 0}, {{0, RPC_PROCUNAVAIL, 0, 0, ""}}},
        {"slow server", "fault proc=6 delay=3000\n", {1, 0}, {{0, RPC_TIMEDOUT, 0, 0, "vob_branch_get_ver_V2: RPC: "}}},
        {"status once", "fault proc=6 status=1002 count=1\n", {30, 0},
         {{0, RPC_SUCCESS, TBS_ST_NOT_FOUND, 0, ""}, {0, RPC_SUCCESS, 0, 22, ""}}},
        {"older server", "revision accept=5 offer=5\n", {30, 0},
         {{7, RPC_SUCCESS, TBS_ST_VERSION_MISMATCH, 5, ""}, {5, RPC_SUCCESS, 0, 5, ""}}},
        {"other replica", "fault proc=6 replica=beta unavailable\n", {30, 0}, {{0, RPC_SUCCESS, 0, 22, ""}}},
    };
    // Each case gets its own double. The one-shot fault is spent by the first call, so the second
    // finds version 2 as dbid 22; the fault set for beta must leave a handle on alpha untouched.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // register_replica() keeps a handle only while this is null. With the old pointer left in
        // place the new handle would be freed and the released one used.
        handle = nullptr;
        client = nullptr;
        start(call_fixture(c.lines));
        ASSERT_EQ(0, register_replica(UUID_A));
        // Set only after registering, so the case's limit governs its steps; the registration
        // above runs under the limit left by the preceding case. In the slow case 1 second runs
        // out against a delay of 3000 ms.
        timeout = c.timeout;
        for (const step &s : c.steps) {
            enum clnt_stat st = RPC_SUCCESS;
            int status = -1;
            uint32_t value = 0;
            const std::string err = vlmtest::stderr_of([&] {
                if (s.revision != 0) {
                    vobrpc_contact_call_V2_back_t rep{};
                    st = contact(s.revision, &rep);
                    status = rep.status;
                    value = (uint32_t)rep.revision;
                } else {
                    vob_branch_get_ver_V2_back_t rep{};
                    st = get_ver(11, 2, &rep);
                    status = rep.status;
                    value = rep.value;
                }
            });
            EXPECT_EQ(s.rpc, st);
            // Without a successful exchange there is no answer to compare, so the table's status
            // and value are ignored for failed calls.
            if (st == RPC_SUCCESS) {
                EXPECT_EQ(s.status, status);
                EXPECT_EQ(s.value, value);
            }
            if (*s.printed == '\0')
                EXPECT_EQ("", err);
            else
                EXPECT_EQ(0u, err.find(s.printed)) << err;
        }
    }
}

TEST_F(VobCall, ReloadChangesTheAnswersAndKeepsHandles)
{
    start();
    ASSERT_EQ(0, register_replica(UUID_A));
    vob_branch_get_ver_V2_back_t rep{};
    ASSERT_EQ(RPC_SUCCESS, get_ver(11, 1, &rep));
    EXPECT_EQ(21u, rep.value);

    // The new text moves version 1 from dbid 21 to 31 and adds a fault for one call, so the first
    // lookup afterwards is refused and the second shows the new dbid.
    vlmtest::write_file(repo->fixture_path(), call_fixture("fault proc=6 status=1087 count=1\n", 31));
    repo->signal(SIGHUP);
    // The signal is handled in another process at its own pace. Without this wait the next lookup
    // could still be answered from the old fixture.
    ASSERT_TRUE(repo->wait_log("reload gen=1")) << repo->log() << repo->err();
    ASSERT_EQ(RPC_SUCCESS, get_ver(11, 1, &rep));
    EXPECT_EQ(TBS_ST_ESTALE, rep.status);
    ASSERT_EQ(RPC_SUCCESS, get_ver(11, 1, &rep));
    EXPECT_EQ(0, rep.status);
    EXPECT_EQ(31u, rep.value);

    // A fixture that does not read keeps the one in force.
    vlmtest::write_file(repo->fixture_path(), call_fixture("bogus line\n"));
    repo->signal(SIGHUP);
    ASSERT_TRUE(repo->wait_log("reload failed")) << repo->log();
    // The rejected text has version 1 back at dbid 21, so still getting 31 proves that none of it
    // was taken over, though its bad line comes last.
    ASSERT_EQ(RPC_SUCCESS, get_ver(11, 1, &rep));
    EXPECT_EQ(31u, rep.value);
    const std::string base = call_fixture();
    const std::string line = std::to_string(std::count(base.begin(), base.end(), '\n') + 1);
    EXPECT_NE(std::string::npos, repo->err().find(repo->fixture_path() + ":" + line + ": unknown record"))
        << repo->err();
}

TEST_F(VobCall, FailedExchangeEmptiesTheCursorSlot)
{
    start(call_fixture("fault proc=8 unavailable count=1\n"));
    ASSERT_EQ(0, register_replica(UUID_A));
    // Allocated with stg_malloc to match the stg_free below. The value 2 is what a first batch of
    // two would have left.
    auto *cell = static_cast<vob_cursor_h_t>(stg_malloc(sizeof(uint32_t)));
    *cell = 2;
    vob_branch_next_vers_V2_back_t rep{};
    ASSERT_EQ(RPC_PROCUNAVAIL, next_vers(cell, &rep));
    // The slot is per thread and outlives the call. If it still held the cell, it would dangle
    // once the cell is freed below.
    EXPECT_EQ(nullptr, vobrpc_clntxdr_tls_get()->cursor);
    // The caller gives the iteration up; the next one starts afresh with a cell of its own.
    stg_free(cell);
    ASSERT_EQ(RPC_SUCCESS, next_vers(nullptr, &rep));
    ASSERT_NE(nullptr, rep.cursor);
    // The fault was for one call, so this walk starts from the beginning and stands at 2 after its
    // first batch.
    EXPECT_EQ(2u, *rep.cursor);
    // The walk is dropped halfway, so its cell is freed by hand; nulling the pointer keeps the
    // release of the reply from meeting freed memory.
    stg_free(rep.cursor);
    rep.cursor = nullptr;
    ks_clnt_freeres(client, reinterpret_cast<xdrproc_t>(xdr_vob_branch_next_vers_V2_back), &rep);
}
