// The freeze state and update sessions in-process, against a real view
// database: the states a session ends in, who may change loaded objects,
// the first read after an interrupted update, spec changes and resuming.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/view/server/db/tessel_db.h"
#include "tests/support/testutil.h"
#include "tests/view/server/view_ops_fixture.h"

namespace viewdbtest {
namespace {

const std::string NUL_OID = "00000000.00000000.0000.00:00:00:00:00:00";

// A compiled spec (format 12) with one load rule of `rules` pathnames, or
// only an element rule when rules is 0.
std::string compiled_spec(int rules)
{
    std::string s = "12\n00000000.00000000.0000.00:00:00:00:00:01\n" + std::to_string(rules > 0 ? 2 : 1) + "\n";
    s += "1 1 1:* " + NUL_OID + " 0 0 0 0 0 0 0 0 0 0: 0: 0: 5 0:\n";
    if (rules > 0) {
        s += "2 11 0: " + NUL_OID + " 0 0";
        for (int i = 0; i < rules; i++) s += " 5:/d" + std::to_string(100 + i);
        s += " 0:\n";
    }
    return s;
}

class ViewFrzTest : public ViewOpsDbTest {
protected:
    void SetUp() override
    {
        ViewOpsDbTest::SetUp();
        lensd.view_workspace = 1;
        view_is_automaticview = 0;
        ASSERT_EQ(0, view_frz_init());
        owner.id = 11;
        joiner.id = 12;
        other.id = 13;
    }
    void TearDown() override
    {
        lensd.view_workspace = 0;
        view_is_automaticview = 0;
        (void)view_frz_init();
        ViewOpsDbTest::TearDown();
    }
    view_frz_state_t state()
    {
        view_frz_state_t s = VIEW_FRZ_STATE_UPDATING;
        EXPECT_EQ(0, view_frz_get_freeze_state(&ctx, &s));
        return s;
    }
    // A fresh server's state: the cache and the session cleared.
    void restart()
    {
        ASSERT_EQ(0, view_frz_init());
    }

    bldr_rec_t owner{}, joiner{}, other{};
};

// The state an ended session leaves, from the state it began in, the
// number of load rules (automatic views: load scopes), its flags and its
// success.
TEST_F(ViewFrzTest, EndStates)
{
    struct Case {
        bool automatic;
        int before;  // state set before the session
        int rules;   // load rules of the spec (automatic: unused, one scope)
        bool full;
        bool success;
        int after;
    } const cases[] = {
        // Snapshot views.
        {false, 2, 1, true, true, 1},  // a full update done: loaded
        {false, 0, 1, true, true, 1},
        {false, 1, 0, true, true, 0},  // no load rules left
        {false, 2, 1, true, false, 2}, // failed: back to needing one
        {false, 2, 3, false, true, 2}, // partial: as before
        {false, 0, 1, false, true, 1}, // from "no load rules" with rules: loaded
        {false, 0, 0, false, false, 0},
        {false, 1, 2, false, false, 1},
        // Automatic views: the "Automatic" scope alone.
        {true, 0, 0, true, true, 1},
        {true, 1, 0, true, true, 0},
        {true, 2, 0, false, true, 2},
        {true, 0, 0, false, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.automatic ? "automatic" : "snapshot") + " before " + std::to_string(c.before) +
                     " rules " + std::to_string(c.rules) + (c.full ? " full" : "") + (c.success ? " success" : ""));
        view_is_automaticview = c.automatic ? 1 : 0;
        restart();
        vlmtest::write_file(".compiled_spec", compiled_spec(c.rules));
        ASSERT_EQ(0, view_frz_set_freeze_state(&ctx, (view_frz_state_t)c.before, nullptr));
        int busy = 1;
        ASSERT_EQ(0, view_frz_begin_load_session(as(&owner), c.full ? VIEW_FRZ_SESS_FULL_UPDATE : 0, "u", "p",
                                                 nullptr, &busy));
        ASSERT_EQ(0, busy);
        EXPECT_EQ(VIEW_FRZ_STATE_UPDATING, state());
        EXPECT_EQ(0, view_ops_frz_end_load_session(as(&owner), c.success ? 1 : 0));
        EXPECT_EQ((view_frz_state_t)c.after, state());
        // The state is stored, not only cached.
        restart();
        EXPECT_EQ((view_frz_state_t)c.after, state());
    }
}

// Only the running session's owner, or the client joined to it, may change
// loaded objects; an empty join slot never matches a caller without a
// build session.
TEST_F(ViewFrzTest, WhoMayChangeLoadedObjects)
{
    vlmtest::write_file(".compiled_spec", compiled_spec(1));
    // No session: nobody, not even a caller without a build session.
    EXPECT_EQ(TBS_ST_ERROR, view_frz_ok_to_reload(as(nullptr)));
    EXPECT_EQ(TBS_ST_ERROR, view_frz_ok_to_reload(as(&owner)));

    int busy = 1;
    ASSERT_EQ(0, view_frz_begin_load_session(as(&owner), VIEW_FRZ_SESS_FULL_UPDATE, "u", "p", nullptr, &busy));
    ASSERT_EQ(0, busy);
    EXPECT_EQ(0, view_frz_ok_to_reload(as(&owner)));
    EXPECT_EQ(TBS_ST_ERROR, view_frz_ok_to_reload(as(&joiner)));
    EXPECT_EQ(TBS_ST_ERROR, view_frz_ok_to_reload(as(nullptr)));
    const std::string owner_id = std::to_string(owner.id);
    ASSERT_EQ(0, view_frz_begin_load_session(as(&joiner), VIEW_FRZ_SESS_JOIN, owner_id.c_str(), "", nullptr, &busy));
    ASSERT_EQ(0, busy);
    EXPECT_EQ(0, view_frz_ok_to_reload(as(&joiner)));
    EXPECT_EQ(TBS_ST_ERROR, view_frz_ok_to_reload(as(&other)));

    // A joined client that ends a completed full update sets the state;
    // it may change loaded objects no more.
    EXPECT_EQ(0, view_ops_frz_end_load_session(as(&joiner), 1));
    EXPECT_EQ(VIEW_FRZ_STATE_LOADED, state());
    EXPECT_EQ(TBS_ST_ERROR, view_frz_ok_to_reload(as(&joiner)));

    // In an automatic view anybody with WRITE may.
    view_is_automaticview = 1;
    restart();
    EXPECT_EQ(0, view_frz_ok_to_reload(as(nullptr)));
}

TEST_F(ViewFrzTest, ReloadStateOnlyWhileUpdating)
{
    int keep = -1, resume = -1;
    uint32_t nesting = 99;
    EXPECT_EQ(TBS_ST_EINVAL, view_frz_get_reload_state(&ctx, &keep, &resume, &nesting));
    int busy = 1;
    ASSERT_EQ(0, view_frz_begin_load_session(as(&owner), 0, nullptr, nullptr, nullptr, &busy));
    EXPECT_EQ(0, view_frz_get_reload_state(&ctx, &keep, &resume, &nesting));
    EXPECT_EQ(0, keep); // only automatic views keep their generation
    EXPECT_EQ(0, resume);
    EXPECT_EQ(0u, nesting);
    view_frz_reload_info_t info{};
    ASSERT_EQ(0, view_ops_frz_get_reload_info(&ctx, &info));
    EXPECT_STREQ("", info.user);
    EXPECT_STREQ("", info.process);
    view_ops_frz_free_reload_info(&ctx, &info);
    EXPECT_EQ(nullptr, info.user);
}

// The reply's texts are its own: "" before any session, and the session's
// user and process unchanged after the store moved on to the next one.
TEST_F(ViewFrzTest, ReloadInfoRepliesOwnTheirTexts)
{
    view_frz_reload_info_t none{};
    ASSERT_EQ(0, view_ops_frz_get_reload_info(&ctx, &none));
    EXPECT_EQ(0u, none.start_time);
    EXPECT_STREQ("", none.user);
    EXPECT_STREQ("", none.process);
    view_ops_frz_free_reload_info(&ctx, &none);

    int busy = 1;
    ASSERT_EQ(0, view_frz_begin_load_session(as(&owner), 0, "ann", "update", nullptr, &busy));
    view_frz_reload_info_t first{};
    ASSERT_EQ(0, view_ops_frz_get_reload_info(&ctx, &first));
    ASSERT_EQ(0, view_frz_init()); // the store lets go of its texts
    EXPECT_STREQ("ann", first.user);
    EXPECT_STREQ("update", first.process);
    view_ops_frz_free_reload_info(&ctx, &first);
}

// A server stopped while updating: a snapshot view needs a full update; an
// automatic view goes back to its previous state unless that was 2.
TEST_F(ViewFrzTest, FirstReadAfterAnInterruptedUpdate)
{
    struct Case {
        bool automatic;
        int previous;
        int after;
        bool warned;
    } const cases[] = {
        {false, 1, 2, true},
        {true, 1, 1, true},
        {true, 0, 0, true},
        {true, 2, 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.automatic ? "automatic" : "snapshot") + " previous " + std::to_string(c.previous));
        view_is_automaticview = c.automatic ? 1 : 0;
        restart();
        ASSERT_EQ(0, view_frz_set_freeze_state(&ctx, (view_frz_state_t)c.previous, nullptr));
        ASSERT_EQ(0, view_frz_set_freeze_state(&ctx, VIEW_FRZ_STATE_UPDATING, nullptr));
        restart();
        const std::string err = vlmtest::stderr_of([&] { EXPECT_EQ((view_frz_state_t)c.after, state()); });
        EXPECT_EQ(c.warned, err.find("View load state was \"updating\", resetting to") != std::string::npos) << err;
        // Stored: a second restart reads it without a warning.
        restart();
        if (c.warned) {
            const std::string again = vlmtest::stderr_of([&] { EXPECT_EQ((view_frz_state_t)c.after, state()); });
            EXPECT_EQ(std::string::npos, again.find("resetting")) << again;
        }
    }
}

TEST_F(ViewFrzTest, SettingASpec)
{
    int refuse = -1;
    // A snapshot view with load rules needs a full update; flag bit 0
    // keeps the state.
    vlmtest::write_file(".compiled_spec", compiled_spec(1));
    EXPECT_EQ(0, view_frz_spec_set(&ctx, 1));
    EXPECT_EQ(VIEW_FRZ_STATE_NO_LOAD_RULES, state());
    EXPECT_EQ(0, view_frz_spec_set(&ctx, 0));
    EXPECT_EQ(VIEW_FRZ_STATE_NEEDS_FULL_UPDATE, state());
    // Refused while updating.
    int busy = 1;
    ASSERT_EQ(0, view_frz_begin_load_session(as(&owner), VIEW_FRZ_SESS_FULL_UPDATE, "u", "p", nullptr, &busy));
    EXPECT_EQ(0, view_frz_ok_to_set_spec(&ctx, &refuse));
    EXPECT_EQ(1, refuse);
    EXPECT_EQ(TBS_ST_ERROR, view_frz_spec_set(&ctx, 0));
    EXPECT_EQ(VIEW_FRZ_STATE_UPDATING, state());

    // An automatic view begins its full update at once, and a spec set
    // while that update runs is taken.
    view_is_automaticview = 1;
    restart();
    ASSERT_EQ(0, view_frz_set_freeze_state(&ctx, VIEW_FRZ_STATE_LOADED, nullptr));
    EXPECT_EQ(0, view_frz_spec_set(as(&owner), 0));
    EXPECT_EQ(VIEW_FRZ_STATE_UPDATING, state());
    EXPECT_EQ(0, view_frz_ok_to_set_spec(&ctx, &refuse));
    EXPECT_EQ(0, refuse);
    EXPECT_EQ(0, view_frz_spec_set(as(&owner), 0));

    // A view that is not a snapshot view stays without load rules.
    lensd.view_workspace = 0;
    view_is_automaticview = 0;
    restart();
    EXPECT_EQ(0, view_frz_spec_set(&ctx, 0));
    EXPECT_EQ(VIEW_FRZ_STATE_NO_LOAD_RULES, state());
}

// Resuming in an automatic view keeps the session counter and generation;
// a new full update advances both.
TEST_F(ViewFrzTest, AutomaticResumeKeepsCounterAndGeneration)
{
    view_is_automaticview = 1;
    restart();
    owner.ref_time = {777000, 5};
    uint32_t session = 0, gen = 0, number = 0;
    tbs_timeval_t when{};
    ASSERT_EQ(0, view_frz_get_gen(&ctx, &session, &gen, &when, nullptr));
    int busy = 1;
    ASSERT_EQ(0, view_frz_begin_load_session(as(&owner), VIEW_FRZ_SESS_FULL_UPDATE, "", "", &number, &busy));
    EXPECT_EQ(session + 1, number);
    uint32_t s2 = 0, g2 = 0;
    tbs_timeval_t w2{};
    ASSERT_EQ(0, view_frz_get_gen(&ctx, &s2, &g2, &w2, nullptr));
    EXPECT_EQ(number, s2);
    EXPECT_EQ(number, g2);
    EXPECT_EQ(777000, w2.tv_sec);
    ASSERT_EQ(0, view_ops_frz_end_load_session(as(&owner), 1));

    ASSERT_EQ(0, view_frz_begin_load_session(as(&other), VIEW_FRZ_SESS_RESUME, "", "", &number, &busy));
    ASSERT_EQ(0, busy);
    uint32_t s3 = 0, g3 = 0;
    tbs_timeval_t w3{};
    ASSERT_EQ(0, view_frz_get_gen(&ctx, &s3, &g3, &w3, nullptr));
    EXPECT_EQ(s2, s3);
    EXPECT_EQ(g2, g3);
    EXPECT_EQ(w2.tv_sec, w3.tv_sec);
    EXPECT_EQ(s2, number);
    int keep = 0, resume = 0;
    ASSERT_EQ(0, view_frz_get_reload_state(&ctx, &keep, &resume, nullptr));
    EXPECT_EQ(1, resume);
    EXPECT_EQ(1, keep);
    EXPECT_EQ(0, view_ops_frz_end_load_session(as(&other), 1));
}

// A second begin in an automatic view nests into the running session, and
// only the last end ends it.
TEST_F(ViewFrzTest, AutomaticBeginsNest)
{
    view_is_automaticview = 1;
    restart();
    int busy = 1;
    uint32_t first = 0, inner = 0;
    ASSERT_EQ(0, view_frz_set_freeze_state(&ctx, VIEW_FRZ_STATE_LOADED, nullptr));
    ASSERT_EQ(0, view_frz_begin_load_session(as(&owner), 0, "", "", &first, &busy));
    ASSERT_EQ(0, view_frz_begin_load_session(as(&other), 0, "", "", &inner, &busy));
    EXPECT_EQ(0, busy);
    EXPECT_EQ(first, inner);
    uint32_t nesting = 0;
    ASSERT_EQ(0, view_frz_get_reload_state(&ctx, nullptr, nullptr, &nesting));
    EXPECT_EQ(2u, nesting);
    EXPECT_EQ(0, view_ops_frz_end_load_session(as(&other), 1));
    EXPECT_EQ(VIEW_FRZ_STATE_UPDATING, state());
    EXPECT_EQ(0, view_ops_frz_end_load_session(as(&owner), 1));
    EXPECT_EQ(VIEW_FRZ_STATE_LOADED, state());
}

TEST_F(ViewFrzTest, LoadRulesListed)
{
    char **names = nullptr;
    uint32_t count = 9;
    // No spec: no load rules.
    EXPECT_EQ(0, view_frz_get_scopes(&ctx, &names, &count));
    EXPECT_EQ(0u, count);
    // More than the first capacity.
    vlmtest::write_file(".compiled_spec", compiled_spec(40));
    ASSERT_EQ(0, view_frz_get_scopes(&ctx, &names, &count));
    ASSERT_EQ(40u, count);
    EXPECT_STREQ("/d100", names[0]);
    EXPECT_STREQ("/d139", names[39]);
    view_ops_frz_free_scopes(&ctx, names, count);
    EXPECT_EQ(0, view_frz_get_scopes(&ctx, nullptr, &count));
    EXPECT_EQ(40u, count);
    // A damaged spec is reported.
    vlmtest::write_file(".compiled_spec", "12\nbroken");
    EXPECT_NE(0, view_frz_get_scopes(&ctx, nullptr, &count));
}

TEST_F(ViewFrzTest, IdentityParts)
{
    const tbs_oid_t dir = oid_n(1), elem = oid_n(2), ver = oid_n(3), ver2 = oid_n(4);
    // Loadable meta types only.
    for (int mtype : {1, 2, 3, 5, 6, 7, 8, 9}) {
        db_frz_wso_info_t info{};
        info.rule = -7;
        int loadable = -1;
        EXPECT_EQ(0, view_frz_mk_info(&ctx, 5, &dir, "f.c", &elem, &ver, 2, mtype, &info, &loadable));
        const bool want = mtype == 3 || mtype == 6 || mtype == 7 || mtype == 8;
        EXPECT_EQ(want ? 1 : 0, loadable) << mtype;
        EXPECT_EQ(want ? 2 : -7, info.rule) << mtype;
    }
    db_frz_wso_info_t a{}, b{};
    int loadable = 0;
    ASSERT_EQ(0, view_frz_mk_info(&ctx, 5, &dir, "f.c", &elem, &ver, 2, 8, &a, &loadable));
    ASSERT_EQ(0, view_frz_mk_info(&ctx, 5, &elem, "other", &elem, &ver, 2, 8, &b, &loadable));
    EXPECT_STREQ("f.c", a.item_name);
    // The directory and the leaf do not count.
    EXPECT_EQ(1, view_frz_is_eq_info(&ctx, &a, &b));
    b.ver_oid = ver2;
    EXPECT_EQ(0, view_frz_is_eq_info(&ctx, &a, &b));
    EXPECT_EQ(1, view_frz_is_eq_info(&ctx, nullptr, nullptr));
    EXPECT_EQ(0, view_frz_is_eq_info(&ctx, &a, nullptr));
    const std::string leaf(256, 'x');
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_frz_mk_info(&ctx, 0, &dir, leaf.c_str(), &elem, &ver, 0, 8, &a, &loadable));
    EXPECT_EQ(TBS_ST_ERROR, view_frz_set_info(&ctx));
}

} // namespace
} // namespace viewdbtest
