// The call hooks against the repository test double: operation groups as
// the server's request log shows them, RPC failures and refusals, the call
// statistics and their report, and the signal inhibition every path leaves
// as it found it.
#include <string.h>
#include <unistd.h>

#include "lib/ks/proc/pfm.h"
#include "lib/platform/svrstats.h"
#include "lib/vob/vob_proto.h"
#include "tests/vob/vob_site.h"

using namespace vobtest;

namespace {

// Element 10, branch 11, versions 20 and 21, and a derived object.
std::string hooks_fixture(const std::string &extra = "")
{
    std::string f = replica_line("alpha", UUID_A);
    f += "elem 10 mtype=2 oid=" + oid_text(10) + " main=11\n";
    f += "branch 11 oid=" + oid_text(11) + " elem=10 type=3\n";
    f += "ver 20 oid=" + oid_text(20) + " branch=11 num=0\n";
    f += "ver 21 oid=" + oid_text(21) + " branch=11 num=1\n";
    f += "do oid=" + oid_text(90) + " refs=1\n";
    return f + extra;
}

class VobHooks : public VobSite {
protected:
    void open_alpha(const std::string &extra = "")
    {
        start(hooks_fixture(extra));
        ASSERT_EQ(0, open());
    }
    // Procedure 6 for version 1: its status.
    tbs_status_t get_ver()
    {
        vob_dbid_t v = 0;
        return vob_branch_get_ver(handle, 11, 1, &v);
    }
    size_t logged() const { return repo->log_lines().size(); }
    std::string last() const { return repo->log_lines().back(); }
};

} // namespace

TEST_F(VobHooks, GroupsAsTheServerSeesThem)
{
    open_alpha();
    const int inhibit = pfm_inhibit_count();
    const std::string h = " handle=" + std::to_string(handle->server_handle);

    // Start then stop: the server never hears of the group.
    size_t n = logged();
    ASSERT_EQ(0, vob_ob_start_op_group(handle));
    EXPECT_EQ(0, vob_ob_stop_op_group(handle));
    EXPECT_EQ(n, logged());
    EXPECT_EQ(VOB_GROUP_NONE, handle->group_state);

    // One call in the group: it carries state 1, and the stop is sent with 0.
    ASSERT_EQ(0, vob_ob_start_op_group(handle));
    ASSERT_EQ(0, get_ver());
    EXPECT_NE(std::string::npos, last().find(" proc=6" + h + " group=1 ")) << last();
    EXPECT_EQ(0, vob_ob_stop_op_group(handle));
    EXPECT_NE(std::string::npos, last().find(" proc=52" + h + " group=0 replica=alpha result=0")) << last();
    EXPECT_EQ(VOB_GROUP_NONE, handle->group_state);

    // Stop with the next call: that call carries 2 and ends the group; a later stop sends nothing.
    ASSERT_EQ(0, vob_ob_start_op_group(handle));
    EXPECT_EQ(0, vob_ob_stop_op_group_next(handle));
    ASSERT_EQ(0, get_ver());
    EXPECT_NE(std::string::npos, last().find(" proc=6" + h + " group=2 ")) << last();
    EXPECT_EQ(VOB_GROUP_NONE, handle->group_state);
    n = logged();
    EXPECT_EQ(0, vob_ob_stop_op_group(handle));
    EXPECT_EQ(n, logged());

    // A transactional call inside a group is refused before anything is sent.
    ASSERT_EQ(0, vob_ob_start_op_group(handle));
    const tbs_oid_t do_oid = oid_of(90);
    const tbs_uuid_t view = uuid_of(UUID_B);
    tbs_status_t st = 0;
    std::string err = vlmtest::stderr_of([&] { st = vob_do_oid_update_ref(handle, &do_oid, &view, 1); });
    EXPECT_EQ(TBS_ST_ERROR, st);
    EXPECT_NE(std::string::npos, err.find("Error: do_oid_update_ref: transaction group in progress\n")) << err;
    EXPECT_EQ(n, logged());
    EXPECT_EQ(VOB_GROUP_OPEN, handle->group_state);
    EXPECT_EQ(inhibit, pfm_inhibit_count());

    // A second start is refused and leaves the group as it was.
    err = vlmtest::stderr_of([&] { st = vob_ob_start_op_group(handle); });
    EXPECT_EQ(TBS_ST_ERROR, st);
    EXPECT_NE(std::string::npos, err.find("Error: start_op_group: group already in progress\n")) << err;
    EXPECT_EQ(VOB_GROUP_OPEN, handle->group_state);
    EXPECT_EQ(0, vob_ob_stop_op_group(handle));
    EXPECT_EQ(n, logged()) << "the group carried no request";

    // Outside a group the transactional call goes through, in state 3 while it is in flight.
    EXPECT_EQ(0, vob_do_oid_update_ref(handle, &do_oid, &view, 1));
    EXPECT_NE(std::string::npos, last().find(" proc=9" + h + " group=3 replica=alpha result=0 change=1")) << last();
    EXPECT_EQ(VOB_GROUP_NONE, handle->group_state);

    // Stop-next without a group warns and still marks the next call.
    err = vlmtest::stderr_of([&] { st = vob_ob_stop_op_group_next(handle); });
    EXPECT_EQ(0, st);
    EXPECT_NE(std::string::npos, err.find("Warning: stop_op_group_next: no group in progress\n")) << err;
    ASSERT_EQ(0, get_ver());
    EXPECT_NE(std::string::npos, last().find(" group=2 ")) << last();
    EXPECT_EQ(inhibit, pfm_inhibit_count());
}

TEST_F(VobHooks, TimeOutInsideAGroupAbandonsIt)
{
    open_alpha("fault proc=6 delay=2500 count=1\n");
    const int inhibit = pfm_inhibit_count();
    EXPECT_EQ(1, vobrpc_change_timeout(handle->clnt, 1, 0));
    EXPECT_EQ(1, vobrpc_timeout.tv_sec);
    ASSERT_EQ(0, vob_ob_start_op_group(handle));
    tbs_status_t st = 0;
    const std::string err = vlmtest::stderr_of([&] { st = get_ver(); });
    EXPECT_EQ(TBS_ST_TIMEOUT, st);
    EXPECT_NE(std::string::npos, err.find("vob_branch_get_ver_V2: RPC: Timed out")) << err;
    EXPECT_EQ(VOB_GROUP_NONE, handle->group_state);
    EXPECT_EQ(inhibit, pfm_inhibit_count());
    // The late answer is passed over and the connection carries on.
    vobrpc_change_timeout(handle->clnt, 300, 0);
    EXPECT_EQ(0, get_ver());
}

TEST_F(VobHooks, FailuresMapToStatusesAndPrintWhatTheyShould)
{
    open_alpha("fault proc=85 unavailable\nfault proc=78 unavailable\n");
    const int inhibit = pfm_inhibit_count();
    tbs_status_t st85 = 0, st78 = 0;
    std::string err = vlmtest::stderr_of([&] {
        vob_cursor_h_t cursor = nullptr;
        vob_dbid_t dirs[4];
        int count = 0, flag = 0;
        st85 = vob_obj_next_parent_nsdir_vers_byelem(handle, 10, 2, &cursor, 4, dirs, &count);
        st78 = vob_ob_is_enforcing_acls(handle, 5, &flag);
    });
    // A server lacking a procedure is an older server: 1007, said by nobody.
    EXPECT_EQ(TBS_ST_VERSION_MISMATCH, st85);
    EXPECT_EQ(TBS_ST_VERSION_MISMATCH, st78);
    EXPECT_EQ("", err);
    EXPECT_EQ(inhibit, pfm_inhibit_count());

    // A handle without a client fails in the call layer.
    CLIENT *client = handle->clnt;
    handle->clnt = nullptr;
    tbs_status_t st = 0, st17 = 0;
    err = vlmtest::stderr_of([&] {
        st = get_ver();
        char names[64];
        vob_nsdir_entry_t entries[4];
        int count = 0, end = 0;
        st17 = vob_nsdir_next_entries(handle, 50, 2, names, sizeof names, entries, 4, &count, &end);
    });
    handle->clnt = client;
    EXPECT_EQ(TBS_ST_TIMEOUT, st);
    EXPECT_EQ(TBS_ST_TIMEOUT, st17);
    EXPECT_EQ(0u, err.find("vob_branch_get_ver:Client Handle=(nil)!: ")) << err;
    EXPECT_NE(std::string::npos, err.find("\nvob_nsdir_next_entries:Client Handle=(nil)!: ")) << err;
    EXPECT_EQ(inhibit, pfm_inhibit_count());

    // Credentials that cannot be mapped to the server's host are refused before the call.
    credutl_sid_credentials_t bad{};
    bad.user = credutl_uid_to_sid(100);
    bad.group = credutl_gid_to_sid(100);
    bad.group.type = 9;
    const size_t n = logged();
    int flag = -1;
    err = vlmtest::stderr_of([&] { st = vob_ob_check_vob_access(handle, &bad, &flag); });
    EXPECT_EQ(TBS_ST_ERROR, st);
    EXPECT_NE(std::string::npos, err.find("Error: Unable to map the local credentials to the remote credentials: ")) << err;
    credutl_whole_credentials_t bad_whole{bad.user, bad.group, 0, nullptr};
    EXPECT_EQ(TBS_ST_ERROR, vob_ob_check_vob_access_whole(handle, &bad_whole, &flag));
    EXPECT_EQ(n, logged());
    EXPECT_EQ(inhibit, pfm_inhibit_count());
}

TEST_F(VobHooks, RefusedEffectiveAclMappingFreesWhatWasMapped)
{
    // The after hook of procedure 81 on a reply whose second ACL names an
    // identity that cannot be mapped.
    open_alpha();
    const int inhibit = pfm_inhibit_count();
    vob_rolemap_get_effective_acl_info_by_oid_V2_over_t req{};
    req.handle = handle;
    req.oid = oid_of(7);
    vob_rolemap_get_effective_acl_info_by_oid_V2_back_t rep{};
    tbs_sid_ace_t good[] = {{credutl_uid_to_sid(100), 0x80}};
    tbs_sid_ace_t bad[] = {{credutl_uid_to_sid(101), 0x80}};
    bad[0].sid.type = 9;
    rep.info.count = 3;
    ASSERT_EQ(0, tbs_sid_acl_create(good, 1, &rep.info.pairs[0].acl));
    ASSERT_EQ(0, tbs_sid_acl_create(bad, 1, &rep.info.pairs[1].acl));
    ASSERT_EQ(0, tbs_sid_acl_create(good, 1, &rep.info.pairs[2].acl));
    int status = -1;
    ASSERT_EQ(0, vobrpc_c_stub_exit_before(81, &req, &rep, &status));
    EXPECT_EQ(inhibit + 1, pfm_inhibit_count());
    int refused = 0;
    const std::string err = vlmtest::stderr_of([&] { refused = vobrpc_c_stub_exit_after(81, &req, &rep, &status); });
    EXPECT_NE(0, refused);
    EXPECT_EQ(TBS_ST_ERROR, status);
    EXPECT_NE(std::string::npos, err.find("Unable to map the local credentials to the remote credentials: ")) << err;
    EXPECT_EQ(inhibit, pfm_inhibit_count());
    // The mapped first entry is gone; the received ones are the reply's to release.
    EXPECT_EQ(TBS_SID_ACL_H_NULL, rep.info.pairs[0].acl);
    EXPECT_NE(TBS_SID_ACL_H_NULL, rep.info.pairs[1].acl);
    vob_rolemap_effective_acl_free_info(&rep.info);

    // Mapped throughout, the entries are replaced by this host's copies.
    rep = {};
    rep.info.count = 1;
    ASSERT_EQ(0, tbs_sid_acl_create(good, 1, &rep.info.pairs[0].acl));
    tbs_sid_acl_h received = rep.info.pairs[0].acl;
    ASSERT_EQ(0, vobrpc_c_stub_exit_before(81, &req, &rep, &status));
    EXPECT_EQ(0, vobrpc_c_stub_exit_after(81, &req, &rep, &status));
    EXPECT_NE(received, rep.info.pairs[0].acl);
    ASSERT_NE(TBS_SID_ACL_H_NULL, rep.info.pairs[0].acl);
    EXPECT_EQ(1u, rep.info.pairs[0].acl->count);
    vob_rolemap_effective_acl_free_info(&rep.info);
    EXPECT_EQ(inhibit, pfm_inhibit_count());
}

TEST_F(VobHooks, StatisticsCarryCountOutOfRangeAndReport)
{
    open_alpha("fault proc=6 delay=600 count=2\n");
    rpc_stats[6] = {rpc_stats[6].name, 0, 0, 0, 0};
    rpc_stats[0] = {rpc_stats[0].name, 0, 0, 0, 0};
    vobrpc_real_max = {0, 0};
    const int started = vobrpc_call_cnt;
    ASSERT_EQ(0, get_ver());
    ASSERT_EQ(0, get_ver());
    EXPECT_STREQ("vob_branch_get_ver", rpc_stats[6].name);
    EXPECT_EQ(2, rpc_stats[6].calls);
    // 2 x 0.6 s: one second carried, about 200000 us left.
    EXPECT_EQ(1, rpc_stats[6].seconds);
    EXPECT_GE(rpc_stats[6].microseconds, 200000);
    EXPECT_LT(rpc_stats[6].microseconds, 600000);
    EXPECT_EQ(started + 2, vobrpc_call_cnt);
    EXPECT_GE(vobrpc_real_max.tv_usec, 600000);

    // Numbers outside the table count in row 0.
    int status = 0;
    for (int proc : {88, 90, 1000}) {
        ASSERT_EQ(0, vobrpc_c_stub_exit_before(proc, nullptr, nullptr, &status));
        ASSERT_EQ(0, vobrpc_c_stub_exit_after(proc, nullptr, nullptr, &status));
    }
    EXPECT_STREQ("out-of-range", rpc_stats[0].name);
    EXPECT_EQ(3, rpc_stats[0].calls);
    EXPECT_STREQ("old-rpc", rpc_stats[11].name);

    // The report grows the vector and keeps what it held.
    uint32_t *v = svrstats_vector_alloc(2);
    ASSERT_NE(nullptr, v);
    v[0] = 7;
    v[1] = 8;
    int index = 2;
    long calls = 0;
    for (const vobrpc_stats_t &row : rpc_stats)
        calls += row.calls;
    ASSERT_EQ(0, vobrpc_clnt_statistics(&index, &v));
    ASSERT_EQ(12, index);
    EXPECT_GE(v[-3], 13u);
    EXPECT_EQ(7u, v[0]);
    EXPECT_EQ(8u, v[1]);
    const uint32_t keys[5] = {46, 42, 43, 44, 45};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(keys[i], v[2 + 2 * i]) << i;
    EXPECT_EQ((uint32_t)calls, v[3]);
    EXPECT_GE(v[7], 1u);             // seconds of all calls
    EXPECT_GE(v[9], 600000u);        // the longest call, microseconds
    EXPECT_EQ(0u, v[11]);            // and seconds
    // Right after, the longest call is 0.
    ASSERT_EQ(0, vobrpc_clnt_statistics(&index, &v));
    ASSERT_EQ(22, index);
    EXPECT_EQ(0u, v[19]);
    EXPECT_EQ(0u, v[21]);
    svrstats_vector_free(v);
}

TEST(VobSidAcl, KindsAskTheirPermissionBits)
{
    const tbs_sid_ace_t entries[] = {{credutl_uid_to_sid(100), 0x80}, {credutl_gid_to_sid(20), 0x4000}};
    tbs_sid_acl_h acl = TBS_SID_ACL_H_NULL;
    ASSERT_EQ(0, tbs_sid_acl_create(entries, 2, &acl));
    credutl_sid_credentials_t who{};
    who.user = credutl_uid_to_sid(100);
    who.group = credutl_gid_to_sid(7);
    const credutl_sid_t owner = credutl_uid_to_sid(1), group = credutl_gid_to_sid(1);
    const int granted_by_kind[3] = {1, 0, 0}; // search (0x80), read (0x4000), write (0x40)
    for (int kind = 0; kind < 3; kind++) {
        int answer = -1;
        EXPECT_EQ(0, vob_sid_acl_check_permission_creds(acl, kind, &owner, &group, &who, &answer));
        EXPECT_EQ(granted_by_kind[kind], answer) << kind;
    }
    // A kind that asks no bits would grant anything an entry names: refused.
    int answer = -1;
    EXPECT_EQ(TBS_ST_EINVAL, vob_sid_acl_check_permission_creds(acl, 3, &owner, &group, &who, &answer));
    tbs_sid_acl_free(&acl);
}
