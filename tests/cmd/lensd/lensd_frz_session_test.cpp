// What the update sessions of snapshot and automatic views leave for the
// next one, from the outside: the unvisited list (133) and the session
// number (134) answer the same after a plain restart, and a begin (72)
// whose commit fails (EIO at each of its calls, strace fault injection)
// leaves no session behind: the loads after it, once the server restarts,
// are all unvisited in the next session.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_sweep_fixture.h"
#include "tests/cmd/lensd/lensd_ws_fixture.h"

using namespace lensdtest;

namespace {

// Every unvisited object (133), read to the end of the walk.
std::set<std::string> unvisited(Client &cl, std::string *failure)
{
    std::set<std::string> seen;
    uint32_t cursor = 0;
    for (int call = 0; call < 20; call++) {
        const ScopeAnswer a = ws_get_unvisited_wsos(cl, cursor, 2, {}, true);
        if (a.status != 0) {
            *failure += "133 answers " + std::to_string(a.status) + "\n";
            return seen;
        }
        seen.insert(a.pnames.begin(), a.pnames.end());
        if (a.cursor == 0)
            return seen;
        cursor = a.cursor;
    }
    *failure += "133 never ends its walk\n";
    return seen;
}

// A load of a name of src in the update session of build session s (an
// automatic view's form, through its "Automatic" scope).
LoadRequest in_src(const WsView &w, const std::string &leaf, uint32_t s)
{
    LoadRequest r = w.in_src(leaf, s);
    r.v9plus = true;
    r.scope = AUTOMATIC_LOAD_SCOPE_OID;
    return r;
}

} // namespace

// Session 2 loads src and three of its files, a partial session 3 visits
// one of them; the server then stops and starts, nothing else (no root
// request: an automatic view's lookups would stamp what they reach).
TEST(LensdFrzSession, UnvisitedListAndSessionOutliveARestart)
{
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "automatic view" : "snapshot view");
        WsView w(WsKind{automatic, -1});
        w.start();
        Client &cl = w.cl();
        const uint32_t s2 = w.begin();
        ASSERT_NE(0u, s2) << w.v.srv().output();
        LoadRequest r;
        r.dir = w.root;
        r.dir_pname = "vobs/a";
        r.leaf = "src";
        r.session = s2;
        r.v9plus = automatic;
        r.scope = automatic ? AUTOMATIC_LOAD_SCOPE_OID : TBS_OID_NULL;
        ASSERT_EQ(0, ws_load(cl, r).status) << w.v.srv().output();
        for (const char *leaf : {"a.c", "b.c", "bvz.c"})
            ASSERT_EQ(0, ws_load(cl, automatic ? in_src(w, leaf, s2) : w.in_src(leaf, s2)).status)
                << leaf << w.v.srv().output();
        ASSERT_EQ(0, end_load_session(cl, true, s2)) << w.v.srv().output();
        const uint32_t s3 = w.begin(0);
        ASSERT_NE(0u, s3) << w.v.srv().output();
        ASSERT_EQ(0, ws_load(cl, automatic ? in_src(w, "b.c", s3) : w.in_src("b.c", s3)).status)
            << w.v.srv().output();
        ASSERT_EQ(0, end_load_session(cl, false, s3)) << w.v.srv().output();

        std::string failure;
        const std::set<std::string> before = unvisited(cl, &failure);
        const WsAnswer gen = frz_get_gen(cl);
        ASSERT_EQ("", failure) << w.v.srv().output();
        EXPECT_EQ(0u, before.count("vobs/a/src|b.c")) << "visited by session 3";
        for (const char *name : {"vobs/a|src", "vobs/a/src|a.c", "vobs/a/src|bvz.c"})
            EXPECT_EQ(1u, before.count(name)) << name;

        w.v.stop();
        w.v.start(w.lensd_env());
        EXPECT_EQ(before, unvisited(w.cl(), &failure)) << "after a restart";
        EXPECT_EQ("", failure) << w.v.srv().output();
        const WsAnswer again = frz_get_gen(w.cl());
        EXPECT_EQ(gen.session, again.session);
        EXPECT_EQ(gen.generation, again.generation);
        w.v.stop();
    }
}

namespace {

constexpr int BEGIN_STEPS = 1;
std::string begin_step(int) { return "begin (72)"; }

// An automatic view: a begin (the script's only step, faulted at *p), then
// loads of a.c and b.c and an end whatever it answered; after a restart the
// next session must find every loaded object unvisited.
std::string run_begin(const sweep::Point *p, std::string *outcome)
{
    std::string failure, trace, faulted_output;
    auto fail = [&](const std::string &what) { failure += what + "\n"; };
    try {
        WsView w(WsKind{true, -1});
        const std::string trace_file = w.v.site().root() + "/trace";
        sweep::launch_traced(w.v, trace_file, p, w.lensd_env());
        w.find_handles();
        const uint32_t s = open_bld_session(w.cl(), TCP, 0x6);
        if (s == 0)
            throw std::runtime_error("no build session: " + w.v.srv().output());
        int status = -1;
        try {
            sweep::send_marker(w.cl(), 0);
            const WsAnswer a = begin_load_session(w.cl(), 0x2, "tester", "update", s);
            status = a.status == 0 && a.busy != 0 ? -2 : a.status;
            sweep::send_marker(w.cl(), 1);
            // Outside a session an automatic view loads on demand.
            for (const char *leaf : {"a.c", "b.c"})
                (void)ws_load(w.cl(), in_src(w, leaf, s));
            (void)end_load_session(w.cl(), true, s);
        } catch (const std::exception &) {
            if (status == 0)
                status = -1; // the loads met a stopped server
        }
        if (status == -2)
            fail("the begin answered busy");

        auto check = [&](const std::string &when) {
            const uint32_t next = open_bld_session(w.cl(), TCP, 0x6);
            const WsAnswer b = begin_load_session(w.cl(), 0x2, "tester", "next", next);
            if (b.status != 0 || b.busy != 0)
                return fail(when + ": the next begin answers " + std::to_string(b.status) + ", busy " +
                            std::to_string(b.busy));
            std::string listing;
            const std::set<std::string> listed = unvisited(w.cl(), &listing);
            failure += listing;
            for (const char *leaf : {"a.c", "b.c"}) {
                const ScopeAnswer frozen = ws_is_frozen_object(w.cl(), "vobs/a/src", leaf);
                if (frozen.status == 0 && frozen.value == 1 && listed.count(std::string("vobs/a/src|") + leaf) == 0)
                    fail(when + ": " + leaf + " is loaded but not unvisited in a new session");
            }
            if (end_load_session(w.cl(), true, next) != 0)
                fail(when + ": the next session does not end");
        };
        if (p == nullptr) {
            if (status != 0)
                fail("the clean run's begin answered " + std::to_string(status));
            w.v.stop(); // the trace is complete once strace ends
            trace = vlmtest::read_file(trace_file);
            w.v.wrapper.clear();
        } else {
            failure += sweep::end_faulted(w.v, *p, status == 0 ? 0 : status, begin_step(0), trace_file,
                                          [](const std::string &) {});
            faulted_output = w.v.srv().output();
        }
        w.start();
        check(p == nullptr ? "after a clean run" : "after the restart");
        w.v.stop();
        if (!failure.empty())
            failure += "lensd's output, faulted:\n" + faulted_output + "restarted:\n" + w.v.last_output();
    } catch (const std::exception &e) {
        fail(std::string("stopped: ") + e.what());
    }
    *outcome = failure;
    return trace;
}

using LensdBeginSweep = sweep::ScriptSweep<run_begin, BEGIN_STEPS, begin_step>;

} // namespace

// Every point of the begin, not a sample: its commit's few writes are what
// this is about.
TEST_F(LensdBeginSweep, FailedCallsOfABeginLeaveNoSession) { sweep(false, "FailedCallsOfABeginLeaveNoSession", false); }
