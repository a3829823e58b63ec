// The lookup engine's repository side in-process, against the repository
// test double over loopback: the ACL caches and what each answer costs, the
// bound on the access cache, the stat cache, and the grouped calls.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/rt.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/view_server.h"
#include "lib/vob/vob_client.h"
#include "tests/view/server/lookup/vob_entry_site.h"
#include "tests/support/clocks.h"

namespace {

using vobtest::FAMILY;
using vobtest::oid_of;
using vobtest::oid_text;
using vobtest::UUID_A;
using vobtest::uuid_of;

// Whole credentials of a user in one group.
credutl_whole_credentials_t creds_of(int uid)
{
    credutl_whole_credentials_t c{};
    c.user = credutl_uid_to_sid(uid);
    c.group = credutl_gid_to_sid(uid);
    return c;
}

std::string text_of(const tbs_oid_t &o)
{
    char buf[TBS_UUID_STR_LEN];
    return tbs_oid_to_str(&o, buf);
}

using vlmtest::HandClock;

// The replica served by the double and its entry in the open-repository table.
class VobLookup : public vobtest::LookupSite {
protected:
    void TearDown() override
    {
        lensd.view_using_whole_creds = 0;
        LookupSite::TearDown();
    }
};

TEST_F(VobLookup, RepeatedAclQuestionsCostOneCallEach)
{
    const tbs_oid_t ROLEMAP = oid_of(0x101), POLICY = oid_of(0x202), BARE_ROLEMAP = oid_of(0x102);
    start("rolemap oid=" + text_of(ROLEMAP) + " policy=" + text_of(POLICY) + " time=1700000000.5 pairs=3/7/1,5/8/6\n" +
              "rolemap oid=" + text_of(BARE_ROLEMAP) + " policy=" + text_of(POLICY) + " pairs=3/7/1\n",
          "acl_mtypes=5 access=all");
    int enforced = -1;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(0, acl_cache_get_acl_enforcement(vob, 5, &enforced));
        EXPECT_EQ(1, enforced);
    }
    ASSERT_EQ(0, acl_cache_get_acl_enforcement(vob, 2, &enforced));
    EXPECT_EQ(0, enforced);
    EXPECT_EQ(2u, calls(78));

    const tbs_oid_t rm = ROLEMAP;
    acl_cache_data_t d{};
    EXPECT_EQ(TBS_ST_NOT_FOUND, acl_cache_get_effective_acl(vob, &rm, 1, &d)) << "lookup-only fetches nothing";
    EXPECT_EQ(0u, calls(81));
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(0, acl_cache_get_effective_acl(vob, &rm, 0, &d));
        ASSERT_NE(TBS_SID_ACL_H_NULL, d.elem_aclh);
        EXPECT_EQ(1u, d.elem_aclh->count) << "the pair of kind 5";
        EXPECT_EQ(8, credutl_sid_to_uid(&d.elem_aclh->entries[0].sid));
        EXPECT_EQ(1700000000, d.acl_time.tv_sec);
        EXPECT_TRUE(tbs_oid_eq(&d.policy_oid, &POLICY));
    }
    EXPECT_EQ(1u, calls(81));
    // No pair of kind 5: an empty ACL, cached; a time of 0 becomes the view time.
    view_time = {1234, 5};
    const tbs_oid_t bare = BARE_ROLEMAP;
    ASSERT_EQ(0, acl_cache_get_effective_acl(vob, &bare, 0, &d));
    EXPECT_EQ(0u, d.elem_aclh->count);
    EXPECT_EQ(1234, d.acl_time.tv_sec);
    ASSERT_EQ(0, acl_cache_get_effective_acl(vob, &bare, 1, &d));
    EXPECT_EQ(2u, calls(81));
    // A rolemap the repository lacks is not remembered.
    const tbs_oid_t missing = oid_of(99);
    EXPECT_EQ(TBS_ST_NOT_FOUND, acl_cache_get_effective_acl(vob, &missing, 0, &d));
    EXPECT_EQ(TBS_ST_NOT_FOUND, acl_cache_get_effective_acl(vob, &missing, 0, &d));
    EXPECT_EQ(4u, calls(81));

    const credutl_whole_credentials_t who = creds_of(4242);
    int allowed = -1;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(0, acl_cache_vob_access(vob, &who, &allowed));
        EXPECT_EQ(1, allowed);
    }
    EXPECT_EQ(1u, calls(84));
    EXPECT_EQ(0u, calls(86));

    uint32_t n[6];
    acl_cache_get_stats(&n[0], &n[1], &n[2], &n[3], &n[4], &n[5]);
    EXPECT_EQ(2u, n[0]);
    EXPECT_EQ(2u, n[2]);
    EXPECT_EQ(48u, n[3]);
    EXPECT_EQ(1u, n[4]);
    EXPECT_EQ(96u, n[5]);

    // Invalidations by repository, and the policy flush stamps the entry.
    acl_cache_flush_policy(vob, &d.policy_oid);
    acl_cache_enforcement_invalidate_entry(vob);
    acl_cache_vob_access_invalidate_entry(vob);
    acl_cache_get_stats(&n[0], &n[1], &n[2], &n[3], &n[4], &n[5]);
    EXPECT_EQ(0u, n[0] + n[2] + n[4]);
    EXPECT_EQ(2u, lookup_cache.lvut_stats[1]);
}

TEST_F(VobLookup, ARevisionWithoutAclProceduresIsNeverAsked)
{
    start("", "acl_mtypes=5", "revision accept=5 offer=5\n");
    int enforced = -1;
    for (int mtype : {2, 5}) {
        ASSERT_EQ(0, acl_cache_get_acl_enforcement(vob, mtype, &enforced));
        EXPECT_EQ(0, enforced);
    }
    EXPECT_EQ(0u, calls(78));
    uint32_t n[6];
    acl_cache_get_stats(&n[0], &n[1], &n[2], &n[3], &n[4], &n[5]);
    EXPECT_EQ(0u, n[2]) << "nothing is cached";
}

TEST_F(VobLookup, WholeCredentialsRefusedOnceThenSidFormOnly)
{
    start("fault proc=86 unavailable\n", "access=all");
    lensd.view_using_whole_creds = 1;
    int allowed = -1;
    for (int uid : {501, 502, 503}) {
        const credutl_whole_credentials_t who = creds_of(uid);
        ASSERT_EQ(0, acl_cache_vob_access(vob, &who, &allowed));
        EXPECT_EQ(1, allowed);
    }
    EXPECT_EQ(1u, calls(86));
    EXPECT_EQ(3u, calls(84));
    EXPECT_EQ(0, vob->whole_creds);
}

TEST_F(VobLookup, AccessCacheKeepsAtMost1024EntriesOldestLeavingFirst)
{
    start("", "access=owner");
    int allowed = -1;
    for (int uid = 10000; uid < 20000; uid++) {
        const credutl_whole_credentials_t who = creds_of(uid);
        ASSERT_EQ(0, acl_cache_vob_access(vob, &who, &allowed));
        EXPECT_EQ(uid == (int)getuid() ? 1 : 0, allowed);
    }
    uint32_t n[6];
    acl_cache_get_stats(&n[0], &n[1], &n[2], &n[3], &n[4], &n[5]);
    EXPECT_EQ(1024u, n[4]);
    EXPECT_EQ(10000u, calls(84));
    // The newest answer is still kept; the oldest costs one call again.
    credutl_whole_credentials_t who = creds_of(19999);
    ASSERT_EQ(0, acl_cache_vob_access(vob, &who, &allowed));
    EXPECT_EQ(10000u, calls(84));
    who = creds_of(10000);
    ASSERT_EQ(0, acl_cache_vob_access(vob, &who, &allowed));
    EXPECT_EQ(10001u, calls(84));
    acl_cache_get_stats(&n[0], &n[1], &n[2], &n[3], &n[4], &n[5]);
    EXPECT_EQ(1024u, n[4]);
}

TEST_F(VobLookup, StatCacheReadsOnceTakesOverTheOldestAndMerges)
{
    start("elem 10 mtype=5 oid=" + oid_text(10) + " main=11 size=5 mtime=100\n" + "branch 11 oid=" + oid_text(11) +
          " elem=10 type=0\n" + "ver 12 oid=" + oid_text(12) + " branch=11 num=0 size=7 mtime=200\n");
    const tbs_oid_t o10 = oid_of(10), o12 = oid_of(12);
    cache_obj *elem = obj_alloc(vob, 10, &o10, 2, vob->gen);
    cache_obj *ver = obj_alloc(vob, 12, &o12, 3, vob->gen);
    ASSERT_EQ(0, fstat_get(ver));
    ASSERT_EQ(0, fstat_get(ver));
    EXPECT_EQ(1u, calls(70)) << "two reads, one call";
    EXPECT_EQ(7u, (uint64_t)ver->fep->fstat.size);
    EXPECT_EQ(200, ver->fep->fstat.mtime.tv_sec);

    // Room for exactly one entry: the next object takes the entry over.
    lookup_cache.fstat_max = FSTAT_ENT_CHARGE;
    ASSERT_EQ(0, fstat_get(elem));
    EXPECT_EQ(nullptr, ver->fep);
    EXPECT_EQ(1u, lookup_cache.fstat_cache_stats.count);
    ASSERT_EQ(0, fstat_get(ver));
    EXPECT_EQ(3u, calls(70)) << "the taken-over object reads its status again";
    const tbs_oid_t missing = oid_of(77);
    cache_obj *gone = obj_alloc(vob, 77, &missing, 3, vob->gen);
    EXPECT_EQ(TBS_ST_NOT_FOUND, fstat_get(gone));
    EXPECT_EQ(nullptr, gone->fep);
    for (cache_obj *o : {elem, ver, gone}) {
        obj_free(o);
        obj_flush(o);
    }

    // Attribute records: an element read from its side is a directory whose
    // execute bits follow its read bits; a version covered through its element
    // by a view inode merges that inode; an ACL time not cached is the view time.
    lookup_cache.fstat_max = 100 * FSTAT_ENT_CHARGE;
    const tbs_oid_t rm = oid_of(0x303);
    cache_obj *felem = obj_alloc(vob, 10, &o10, 5, vob->gen);
    cache_obj *fver = obj_alloc_rmap(vob, 12, &o12, 3, &rm, vob->gen);
    obj_set_elem(fver, felem);
    view_vstat_t vs{};
    ASSERT_EQ(0, fstat_vstat(felem, 1, &vs));
    EXPECT_EQ(2u, vs.fstat.type);
    EXPECT_EQ(0555u, vs.fstat.mode);
    ASSERT_EQ(0, fstat_vstat(felem, 0, &vs));
    EXPECT_EQ(1u, vs.fstat.type);
    EXPECT_EQ(0444u, vs.fstat.mode);
    cache_obj *cover = obj_alloc(vob, -12, &o10, 5, 0);
    obj_set_cover(felem, cover);
    tbs_fstat_db_t inode{};
    inode.mode = 0600;
    inode.usid = CREDUTL_SID_DONTCARE;
    inode.gsid = CREDUTL_SID_DONTCARE;
    inode.nlink = 2;
    inode.size = 3;
    inode.mtime = {500, 0};
    fstat_cache_update_obj(cover, &inode);
    view_time = {777, 1};
    ASSERT_EQ(0, fstat_vstat(fver, 0, &vs));
    EXPECT_EQ(0600u, vs.fstat.mode);
    EXPECT_EQ(10u, (uint64_t)vs.fstat.size);
    EXPECT_EQ(3u, vs.fstat.nlink);
    EXPECT_EQ(500, vs.fstat.mtime.tv_sec);
    EXPECT_TRUE(tbs_oid_eq(&vs.elem_oid, &o10));
    EXPECT_TRUE(tbs_oid_eq(&vs.rolemap_oid, &rm));
    EXPECT_EQ(777, vs.acl_time.tv_sec);
    ASSERT_EQ(0, fstat_vstat(fver, 1, &vs));
    EXPECT_EQ(7u, (uint64_t)vs.fstat.size) << "the element side is the version's own";
    EXPECT_EQ(12u, vs.fstat.ino);
    for (cache_obj *o : {cover, fver, felem})
        obj_free(o);

    // The merge of a covering view inode into a repository object's status.
    auto fs = [](uint32_t mode, int uid, uint32_t nlink, uint64_t size, int32_t t) {
        tbs_fstat_db_t f{};
        f.mode = mode;
        f.usid = uid < 0 ? CREDUTL_SID_DONTCARE : credutl_uid_to_sid(uid);
        f.gsid = uid < 0 ? CREDUTL_SID_DONTCARE : credutl_gid_to_sid(uid);
        f.nlink = nlink;
        f.size = size;
        f.xtime = f.atime = f.mtime = f.ctime = {t, 0};
        return f;
    };
    const struct {
        tbs_fstat_db_t view, repo;
        uint32_t mode;
        int uid;
        int32_t time;
    } cases[] = {
        {fs(0755, 5, 2, 10, 300), fs(0444, 6, 1, 20, 200), 0755, 5, 300},
        {fs(0xffffffffu, -1, 1, 0, 100), fs(0444, 6, 3, 20, 200), 0444, 6, 200},
    };
    for (const auto &c : cases) {
        tbs_fstat_db_t r = c.repo;
        merge_covered_inode_fstat(&c.view, &r);
        EXPECT_EQ(c.mode, (uint32_t)r.mode);
        EXPECT_EQ(c.uid, credutl_sid_to_uid(&r.usid));
        EXPECT_EQ(c.view.nlink + c.repo.nlink, r.nlink);
        EXPECT_EQ(c.view.size + c.repo.size, (uint64_t)r.size);
        EXPECT_EQ(c.time, r.mtime.tv_sec);
        EXPECT_EQ(c.time, r.ctime.tv_sec);
    }
}

TEST_F(VobLookup, AGroupPastItsDeadlineIsClosedAndOpenedAgain)
{
    // Opened at 100.962500 with the 37500 us lifetime, the group's deadline
    // falls on a whole second: it lasts through 101.000000 and no longer.
    HandClock clock({100, 962500});
    start("");
    const auto log_from = repo->log_lines().size();
    // Nested begins inside the deadline keep one group.
    ASSERT_EQ(0, group_trans_begin(vob));
    uint32_t gen = 0;
    ASSERT_EQ(0, vob_ob_get_gen_num(vob->vobh, &gen));
    clock.set({101, 0});
    ASSERT_EQ(0, group_trans_begin(vob)); // at the deadline: still the group
    EXPECT_EQ(0u, group_trans_state.group_trans_restarted_count);
    clock.set({101, 1});
    ASSERT_EQ(0, group_trans_begin(vob)); // the deadline has passed: a new group
    EXPECT_EQ(1u, group_trans_state.group_trans_restarted_count);
    ASSERT_EQ(0, vob_ob_get_gen_num(vob->vobh, &gen));
    clock.set({101, 37501});
    ASSERT_EQ(0, group_trans_begin(vob)); // at the new group's deadline
    EXPECT_EQ(1u, group_trans_state.group_trans_restarted_count);
    for (int level = 0; level < 4; level++)
        ASSERT_EQ(0, group_trans_end(vob));
    EXPECT_EQ(GROUP_TRANS_NONE, group_trans_state.group_trans);
    EXPECT_EQ(0, group_trans_state.group_trans_level);

    std::vector<std::string> lines = repo->log_lines();
    lines.erase(lines.begin(), lines.begin() + (long)log_from);
    ASSERT_EQ(4u, lines.size()) << repo->log();
    EXPECT_NE(std::string::npos, lines[0].find("proc=24 ") ) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("group=1"));
    EXPECT_NE(std::string::npos, lines[1].find("proc=52 ")) << lines[1];
    EXPECT_NE(std::string::npos, lines[2].find("proc=24 "));
    EXPECT_NE(std::string::npos, lines[2].find("group=1")) << "the second call opens the new group";
    EXPECT_NE(std::string::npos, lines[3].find("proc=52 "));
    EXPECT_EQ(2u, group_trans_state.group_trans_count);
    EXPECT_EQ(2u, group_trans_state.group_trans_end_count);
}

// A level held for a scope is left on every way out: an early return of a
// nested level leaves the outer group open; an exception through the outer
// one closes the group, its stop sent, the level back to none.
TEST_F(VobLookup, AGroupLevelHeldForAScopeIsLeftOnEveryWayOut)
{
    start("");
    const auto log_from = repo->log_lines().size();
    uint32_t gen = 0;
    EXPECT_THROW(
        {
            group_trans_held outer;
            ASSERT_EQ(0, outer.begin(vob));
            auto nested = [&]() -> tbs_status_t {
                group_trans_held inner;
                const tbs_status_t st = inner.begin(vob);
                if (st != 0)
                    return st;
                if (vob_ob_get_gen_num(vob->vobh, &gen) == 0)
                    return TBS_ST_ERROR; // given up with the level held
                return inner.end();
            };
            EXPECT_EQ(TBS_ST_ERROR, nested());
            EXPECT_EQ(1, group_trans_state.group_trans_level);
            EXPECT_EQ(GROUP_TRANS_OPEN, group_trans_state.group_trans) << "the outer level keeps the group";
            throw std::runtime_error("out");
        },
        std::runtime_error);
    EXPECT_EQ(0, group_trans_state.group_trans_level);
    EXPECT_EQ(GROUP_TRANS_NONE, group_trans_state.group_trans);
    EXPECT_EQ(VOB_GROUP_NONE, vob->vobh->group_state);
    std::vector<std::string> lines = repo->log_lines();
    lines.erase(lines.begin(), lines.begin() + (long)log_from);
    ASSERT_EQ(2u, lines.size()) << repo->log();
    EXPECT_NE(std::string::npos, lines[0].find("group=1")) << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find("proc=52 ")) << "the group's stop went out: " << lines[1];

    // Ended by hand, the end's status comes back and the scope leaves nothing.
    {
        group_trans_held g;
        ASSERT_EQ(0, g.begin(vob));
        EXPECT_EQ(0, g.end());
    }
    EXPECT_EQ(0, group_trans_state.group_trans_level);
    EXPECT_EQ(GROUP_TRANS_NONE, group_trans_state.group_trans);
}

} // namespace

namespace {

TEST_F(VobLookup, ConnectionRecordsGrowTheVectorAndBuildsRevalidate)
{
    constexpr const char *UUID_C = "11111111.22223333.4444.77:77:77:77:77:77";
    start(vobtest::replica_line("b", vobtest::UUID_B) + vobtest::replica_line("c", UUID_C));
    const std::string stg = (dir / "stg").c_str();
    for (const char *u : {vobtest::UUID_B, UUID_C}) {
        const tbs_uuid_t id = uuid_of(u);
        tbs_status_t st = 0;
        ASSERT_NE(nullptr, vob_create(&id, sysutl_myhostname(), stg.c_str(), &st)) << st;
    }
    // A vector of capacity 4 holding 4 records takes three more and doubles.
    int count = 4, cap = 4;
    auto *v = static_cast<svrstats_conn_t *>(stg_malloc((int)(4 * sizeof(svrstats_conn_t))));
    memset(v, 0, 4 * sizeof(svrstats_conn_t));
    ASSERT_EQ(0, vob_svrstats_statistics(&count, &cap, &v));
    EXPECT_EQ(7, count);
    EXPECT_EQ(8, cap);
    int replicas = 0;
    for (int i = 4; i < 7; i++) {
        EXPECT_EQ(0u, v[i].kind);
        for (const char *u : {UUID_A, vobtest::UUID_B, UUID_C}) {
            const tbs_uuid_t id = uuid_of(u);
            replicas += tbs_uuid_eq(&v[i].uuid, &id);
        }
    }
    EXPECT_EQ(3, replicas);
    stg_free(v);

    // A validation holds for its window; a build session's start ends every window.
    const tbs_uuid_t a = uuid_of(UUID_A);
    tbs_status_t st = 0;
    ASSERT_NE(nullptr, vob_create(&a, sysutl_myhostname(), stg.c_str(), &st));
    EXPECT_EQ(1u, calls(83));
    ASSERT_NE(nullptr, vob_create(&a, sysutl_myhostname(), stg.c_str(), &st));
    EXPECT_EQ(1u, calls(83)) << "inside the validity window";
    vob_revalidate_all();
    ASSERT_NE(nullptr, vob_create(&a, sysutl_myhostname(), stg.c_str(), &st));
    EXPECT_EQ(2u, calls(83));
}

} // namespace
