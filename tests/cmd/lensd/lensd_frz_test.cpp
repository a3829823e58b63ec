// Update sessions of a snapshot view over TCP: the freeze state through a
// new config spec, begin, busy, forced take-over, who may end a session,
// joining, and a server killed in a session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include "tests/cmd/lensd/lensd_ws_client.h"

using namespace lensdtest;

namespace {

// A snapshot view with load rules for /vobs/a, set through procedure 95.
void start_with_load_rules(LookupView &v)
{
    make_ws_view(v.site());
    v.start();
    ASSERT_EQ(0, set_config_spec(v.cl(), TCP, SPEC_TEXT, spec::with_load({"/vobs/a"}))) << v.srv().output();
}

} // namespace

TEST(LensdFrz, SnapshotSessionBeginBusyForceAndEnd)
{
    LookupView v("", "");
    make_ws_view(v.site());
    v.start();
    Client &cl = v.cl();

    // No spec, no load rules.
    WsAnswer a = frz_get_freeze_state(cl);
    ASSERT_EQ(0, a.status);
    EXPECT_EQ(0u, a.state);
    a = frz_get_scopes(cl);
    EXPECT_EQ(0, a.status);
    EXPECT_TRUE(a.pnames.empty());

    ASSERT_EQ(0, set_config_spec(cl, TCP, SPEC_TEXT, spec::with_load({"/vobs/a", "/vobs/a/d"})))
        << v.srv().output();
    EXPECT_EQ(2u, frz_get_freeze_state(cl).state);
    a = frz_get_scopes(cl);
    EXPECT_EQ(0, a.status);
    EXPECT_EQ((std::vector<std::string>{"/vobs/a", "/vobs/a/d"}), a.pnames);

    const uint32_t first = open_bld_session(cl), second = open_bld_session(cl);
    ASSERT_NE(0u, first);
    ASSERT_NE(0u, second);
    const time_t t0 = time(nullptr);
    a = begin_load_session(cl, 0x2, "alice", "update 1", first, true);
    ASSERT_EQ(0, a.status) << v.srv().output();
    EXPECT_EQ(0u, a.busy);
    const uint32_t number = a.session;
    EXPECT_NE(0u, number);
    EXPECT_EQ(3u, frz_get_freeze_state(cl).state);
    a = frz_get_reload_info(cl);
    EXPECT_EQ("alice", a.user);
    EXPECT_EQ("update 1", a.process);
    EXPECT_GE((time_t)a.start_time, t0);
    EXPECT_LE((time_t)a.start_time, vlmtest::precise_time());
    EXPECT_EQ(0u, a.end_time);

    // A spec cannot be set while updating.
    EXPECT_EQ(1u, frz_ok_to_set_spec(cl).refuse);
    EXPECT_EQ(TBS_ST_ERROR, set_config_spec(cl, TCP, SPEC_TEXT, spec::with_load({"/vobs/a"})));
    EXPECT_NE(std::string::npos,
              v.srv().output().find("Unable to set a config spec when the view is in the \"updating\" state."));

    // Another build session: busy; it may not end the session.
    a = begin_load_session(cl, 0x2, "bob", "update 2", second);
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(1u, a.busy);
    EXPECT_EQ("alice", frz_get_reload_info(cl).user);
    EXPECT_EQ(TBS_ST_ERROR, end_load_session(cl, true, second));
    EXPECT_NE(std::string::npos,
              v.srv().output().find("Unable to end snapshot view update session: wrong view state."));
    EXPECT_EQ(3u, frz_get_freeze_state(cl).state);

    // With force it takes over, and the take-over is logged.
    a = begin_load_session(cl, 0x3, "bob", "", second, true);
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(0u, a.busy);
    EXPECT_EQ(number + 1, a.session);
    const std::string out = v.srv().output();
    EXPECT_NE(std::string::npos, out.find("by \"alice\" process \"update 1\") is being forcibly terminated by "
                                          "\"bob\" (process \"<unknown>\")."))
        << out;
    a = frz_get_reload_info(cl);
    EXPECT_EQ("bob", a.user);
    EXPECT_EQ("", a.process);
    EXPECT_EQ(3u, frz_get_freeze_state(cl).state);

    // The first owner lost it; the new one ends a full update: loaded.
    EXPECT_EQ(TBS_ST_ERROR, end_load_session(cl, true, first));
    EXPECT_EQ(0, end_load_session(cl, true, second));
    EXPECT_EQ(1u, frz_get_freeze_state(cl).state);
    EXPECT_NE(0u, frz_get_reload_info(cl).end_time);
    a = frz_get_gen(cl);
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(number + 1, a.session);
    EXPECT_EQ(0u, frz_ok_to_set_spec(cl).refuse);
    // Ending again: no session runs.
    EXPECT_EQ(TBS_ST_ERROR, end_load_session(cl, true, second));
}

TEST(LensdFrz, JoinByTheOwnersBuildSession)
{
    LookupView v("", "");
    start_with_load_rules(v);
    Client &cl = v.cl();
    const uint32_t owner = open_bld_session(cl), joiner = open_bld_session(cl), other = open_bld_session(cl);

    // Nothing to join yet.
    WsAnswer a = begin_load_session(cl, 0x4, std::to_string(owner), "", joiner);
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(1u, a.busy);

    ASSERT_EQ(0u, begin_load_session(cl, 0x2, "owner", "p", owner).busy);
    // Another id, or no number, is refused; the owner's id joins.
    for (const std::string &user : {std::to_string(other), std::string(""), std::to_string(owner) + "x"}) {
        a = begin_load_session(cl, 0x4, user, "", joiner);
        EXPECT_EQ(0, a.status);
        EXPECT_EQ(1u, a.busy) << user;
    }
    a = begin_load_session(cl, 0x4, std::to_string(owner), "", joiner);
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(0u, a.busy);
    EXPECT_EQ("owner", frz_get_reload_info(cl).user);

    // The joined client ends its part (not completed): the session goes on.
    EXPECT_EQ(0, end_load_session(cl, false, joiner));
    EXPECT_EQ(3u, frz_get_freeze_state(cl).state);
    EXPECT_EQ(0u, frz_get_reload_info(cl).end_time);
    // Its part ended: now it is a stranger to the session.
    EXPECT_EQ(TBS_ST_ERROR, end_load_session(cl, true, joiner));
    EXPECT_EQ(0, end_load_session(cl, true, owner));
    EXPECT_EQ(1u, frz_get_freeze_state(cl).state);
}

// A caller without a build session ends only its own session, unless it
// is the view's owner or root; a client with another build session never.
TEST(LensdFrz, WhoEndsASessionWithoutABuildSession)
{
    constexpr uint32_t OWNER = 4101, STARTER = 4102, STRANGER = 4103, GROUP = 4100;
    struct Case {
        const char *who;
        uint32_t uid;
        bool with_session;
        int status;
    } const cases[] = {
        {"stranger", STRANGER, false, TBS_ST_ERROR},
        {"stranger with a build session", STRANGER, true, TBS_ST_ERROR},
        {"starter", STARTER, false, 0},
        {"view owner", OWNER, false, 0},
        {"root", 0, false, 0},
    };
    LookupView v("", "");
    make_ws_view(v.site());
    vlmtest::write_file(v.site().view() + "/.compiled_spec", spec::with_load({"/vobs/a"}));
    // The view belongs to OWNER; anybody may write it.
    ASSERT_TRUE(v.give_to(OWNER, GROUP, 0777));
    v.start();
    Client &cl = v.cl();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.who);
        cl.uid = cl.gid = STARTER;
        ASSERT_EQ(0u, begin_load_session(cl, 0x2, "starter", "p").busy) << v.srv().output();
        cl.uid = cl.gid = 0;
        const uint32_t session = c.with_session ? open_bld_session(cl) : 0;
        cl.uid = cl.gid = c.uid;
        EXPECT_EQ(c.status, end_load_session(cl, true, session));
        cl.uid = cl.gid = 0;
        const WsAnswer info = frz_get_reload_info(cl);
        EXPECT_EQ("starter", info.user);
        if (c.status == 0) {
            EXPECT_NE(0u, info.end_time);
            EXPECT_EQ(1u, frz_get_freeze_state(cl).state);
        } else {
            EXPECT_EQ(0u, info.end_time);
            EXPECT_EQ(3u, frz_get_freeze_state(cl).state);
            cl.uid = cl.gid = STARTER;
            EXPECT_EQ(0, end_load_session(cl, true));
            cl.uid = cl.gid = 0;
        }
    }
}

TEST(LensdFrz, KilledInASessionNeedsAFullUpdateAfterRestart)
{
    LookupView v("", "");
    start_with_load_rules(v);
    Client &cl = v.cl();
    const WsAnswer before = begin_load_session(cl, 0x2, "u", "p", open_bld_session(cl), true);
    ASSERT_EQ(0u, before.busy);
    ASSERT_EQ(3u, frz_get_freeze_state(cl).state);
    kill(v.srv().pid(), SIGKILL);
    ASSERT_NE(-1, v.srv().wait_exit(10000));
    v.stop();

    v.start();
    EXPECT_EQ(2u, frz_get_freeze_state(v.cl()).state);
    EXPECT_EQ(2u, frz_get_freeze_state(v.cl()).state);
    const std::string out = v.srv().output();
    EXPECT_EQ(1u, count_of(out, "View load state was \"updating\", resetting to \"needs full update\".")) << out;
    EXPECT_EQ(1u, count_of(out, "View load state: \"updating\".")) << out;
    // The session was lost with the server: nothing to end, a new one begins.
    EXPECT_EQ(TBS_ST_ERROR, end_load_session(v.cl(), true));
    const WsAnswer a = begin_load_session(v.cl(), 0x2, "u", "p", 0, true);
    EXPECT_EQ(0u, a.busy);
    EXPECT_EQ(before.session + 1, a.session);
}

TEST(LensdFrz, NotASnapshotView)
{
    LookupView v("", spec::standard());
    v.start();
    Client &cl = v.cl();
    EXPECT_EQ(0u, frz_get_freeze_state(cl).state);
    const WsAnswer a = begin_load_session(cl, 0x2, "u", "p");
    EXPECT_EQ(TBS_ST_ERROR, a.status);
    EXPECT_NE(std::string::npos, v.srv().output().find("update operation only allowed on a snapshot view."));
    EXPECT_EQ(TBS_ST_ERROR, begin_load_session(cl, 0x12, "u", "p").status);
    EXPECT_NE(std::string::npos, v.srv().output().find("The current view does not support resume update."));
    // A stranger may not write the view.
    cl.uid = cl.gid = 4200;
    EXPECT_EQ(TBS_ST_EACCES, ws_create_db(cl));
    EXPECT_EQ(TBS_ST_EACCES, begin_load_session(cl, 0x2, "u", "p").status);
    EXPECT_EQ(TBS_ST_EACCES, frz_ok_to_set_spec(cl).status);
    // A resume outside an automatic view is refused before the caller is looked at.
    EXPECT_EQ(TBS_ST_ERROR, begin_load_session(cl, 0x12, "u", "p").status);
    cl.uid = cl.gid = 0;
    EXPECT_EQ(0, ws_create_db(cl));
}

// In an automatic view a lookup takes the generation's time as its
// reference unless its build session asks for its own (flag 0x2); while an
// update runs, only a resumed session's generation counts.
TEST(LensdFrz, AutomaticLookupsUseTheGenerationTime)
{
    // Four files with versions 0 (mtime 1000) and 1 (mtime 2000).
    Repo r;
    for (int i = 0; i < 4; i++) r.file(200 + 10 * i, 2).entry(102, "f" + std::to_string(i), 200 + 10 * i);
    LookupView v(r.text, spec::standard());
    make_ws_view(v.site(), WsKind{true});
    v.start();
    Client &cl = v.cl();
    auto version_of = [&](int i, uint32_t session) {
        const Answer root = replica_root(cl, TCP, uuid_of(LOOKUP_REPLICA), sysutl_myhostname(), v.stg(), 0, "", V9PLUS,
                                         "/vobs/a");
        EXPECT_EQ(0, root.status) << v.srv().output();
        const Answer a = lookup(cl, TCP, root.file, "f" + std::to_string(i), 0, "", CURRENT, session);
        EXPECT_EQ(0, a.status) << v.srv().output();
        for (int n = 0; n < 2; n++) {
            const tbs_oid_t ver = oid_num(200 + 10 * i + 2 + n);
            if (tbs_oid_eq(&a.vstat.obj_oid, &ver)) return n;
        }
        return -1;
    };

    // A full update under a session whose reference time is 1500 makes the
    // generation of that time.
    view_bld_session_flags_req_t req{};
    req.hdr = cl.hdr();
    req.ref_time = {1500, 0};
    req.flags = 0x2;
    view_bld_session_reply_t rep{};
    cl.call(TCP, 46, xdr_view_bld_session_flags_req_t, &req, xdr_view_bld_session_reply_t, &rep);
    ASSERT_EQ(0, rep.hdr.status);
    ASSERT_EQ(0u, begin_load_session(cl, 0x2, "", "", rep.id).busy) << v.srv().output();
    ASSERT_EQ(0, end_load_session(cl, true, rep.id));
    const WsAnswer gen = frz_get_gen(cl);
    EXPECT_EQ(1500, gen.time.tv_sec);

    EXPECT_EQ(0, version_of(0, 0));                    // the generation's time
    EXPECT_EQ(1, version_of(1, open_bld_session(cl))); // its own time
    // A resumed update keeps the generation; a new partial one does not.
    ASSERT_EQ(0u, begin_load_session(cl, 0x10, "", "").busy);
    EXPECT_EQ(0, version_of(2, 0));
    ASSERT_EQ(0, end_load_session(cl, true));
    ASSERT_EQ(0u, begin_load_session(cl, 0, "", "").busy);
    EXPECT_EQ(1, version_of(3, 0));
    ASSERT_EQ(0, end_load_session(cl, true));
}
