// The view event log in-process, on the repository double's replica "a":
// the ring's bound and merging, the serial bounds of a query, every way the
// ring is reset, and procedure 32's stub capping a reply at 100 records.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "lib/ks/proc/rt.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/stubs/view_stubs.h"
#include "lib/view/server/view_server.h"
#include "lib/vob/vob_client.h"
#include "tests/view/server/lookup/vob_entry_site.h"

namespace {

using vobtest::oid_of;
using vobtest::replica_line;
using vobtest::UUID_A;
using vobtest::UUID_B;
using vobtest::uuid_of;

class ViewEvents : public vobtest::LookupSite {
protected:
    void SetUp() override
    {
        LookupSite::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        start(FIRST_EVENT);
    }

    // The repository's one event at the start: validations read after it.
    const std::string FIRST_EVENT = "event 1 op=5 oid=" + vobtest::oid_text(40) + " elem=40 mtype=5\n";

    // The query's records, newest first; its status in st.
    std::vector<view_event_t> query(uint32_t bound, u_int max = 1000, tbs_status_t *st = nullptr)
    {
        std::vector<view_event_t> out(max);
        u_int kind = 0, count = 7;
        const tbs_uuid_t u = uuid_of(UUID_A);
        const tbs_status_t s = view_ops_events_get_vob(&ctx, &u, bound, max, &kind, &count, out.data());
        if (st != nullptr)
            *st = s;
        else
            EXPECT_EQ(0, s);
        EXPECT_EQ(2u, kind);
        out.resize(s == 0 ? count : 0);
        return out;
    }

    void log(int oid, uint32_t code = VIEW_EVENT_CHANGED, uint32_t mtype = 5, int elem = 0)
    {
        const tbs_oid_t o = oid_of(oid), el = elem != 0 ? oid_of(elem) : TBS_OID_NULL;
        view_events_log(vob, &o, elem != 0 ? &el : nullptr, mtype, code);
    }

    // The double reads its fixture again: replica "a" with extra fields and records.
    void reload_double(const std::string &replica_extra, const std::string &records)
    {
        vlmtest::write_file(repo->fixture_path(), replica_line("a", UUID_A, replica_extra) + records);
        repo->signal(SIGHUP);
        ASSERT_TRUE(repo->wait_log("reload gen=" + std::to_string(++reloads)));
    }

    view_call_ctx ctx{};
    int reloads = 0;
};

bool oid_is(const tbs_oid_t &o, int n)
{
    const tbs_oid_t want = oid_of(n);
    return tbs_oid_eq(&o, &want);
}

bool is_marker(const view_event_t &e)
{
    return e.code == VIEW_EVENT_RESET && e.mtype == 0 && tbs_oid_eq(&e.obj_oid, &TBS_OID_NULL) &&
           tbs_oid_eq(&e.elem_oid, &TBS_OID_NULL);
}

TEST_F(ViewEvents, ANewEntryHoldsOnlyTheResetMarker)
{
    const std::vector<view_event_t> ev = query(0);
    ASSERT_EQ(1u, ev.size());
    EXPECT_TRUE(is_marker(ev[0]));
    EXPECT_EQ(vob->event_serial, ev[0].serial);
}

TEST_F(ViewEvents, FiveHundredRecordsLeaveTheNewest499)
{
    const uint32_t first = vob->event_serial + 1;
    for (int i = 1; i <= 500; i++)
        log(i, VIEW_EVENT_CHANGED, 5, 1000 + i);
    const std::vector<view_event_t> ev = query(0);
    ASSERT_EQ(499u, ev.size());
    for (size_t k = 0; k < ev.size(); k++) {
        const int n = 500 - (int)k; // newest first: records 500 down to 2
        EXPECT_EQ(first + (uint32_t)n - 1, ev[k].serial) << k;
        EXPECT_TRUE(oid_is(ev[k].obj_oid, n)) << k;
        EXPECT_TRUE(oid_is(ev[k].elem_oid, 1000 + n)) << k;
        EXPECT_EQ(VIEW_EVENT_CHANGED, ev[k].code);
        EXPECT_EQ(5u, ev[k].mtype);
    }
    // The ring goes on wrapping: 600 more keep the newest 499 still.
    for (int i = 501; i <= 1100; i++)
        log(i);
    const std::vector<view_event_t> later = query(0);
    ASSERT_EQ(499u, later.size());
    EXPECT_TRUE(oid_is(later.front().obj_oid, 1100));
    EXPECT_TRUE(oid_is(later.back().obj_oid, 602));
    // A bound at the oldest record's serial gives none.
    EXPECT_TRUE(query(later.back().serial).empty());
    ASSERT_EQ(1u, query(later.back().serial + 1).size());
}

TEST_F(ViewEvents, TheSameChangeAgainOnlyTakesTheNewSerial)
{
    const uint32_t s0 = vob->event_serial;
    log(10, VIEW_EVENT_CHANGED, 5, 11);
    log(10, VIEW_EVENT_CHANGED, 5, 11);
    std::vector<view_event_t> ev = query(0);
    ASSERT_EQ(2u, ev.size());
    EXPECT_EQ(s0 + 2, ev[0].serial);
    EXPECT_TRUE(is_marker(ev[1]));

    // Any field that differs makes a record of its own; only the newest is merged into.
    struct {
        int oid, elem;
        uint32_t mtype, code;
    } const differ[] = {{10, 11, 5, VIEW_EVENT_NAME_REMOVED}, {10, 11, 6, VIEW_EVENT_NAME_REMOVED},
                        {10, 12, 6, VIEW_EVENT_NAME_REMOVED}, {13, 12, 6, VIEW_EVENT_NAME_REMOVED},
                        {10, 11, 5, VIEW_EVENT_CHANGED}};
    for (const auto &d : differ)
        log(d.oid, d.code, d.mtype, d.elem);
    ev = query(0);
    ASSERT_EQ(7u, ev.size());
    for (size_t k = 0; k < 5; k++)
        EXPECT_EQ(s0 + 7 - k, ev[k].serial) << k;
    EXPECT_EQ(s0 + 2, ev[5].serial);
    EXPECT_TRUE(is_marker(ev[6]));
}

TEST_F(ViewEvents, BoundsAndCounts)
{
    const uint32_t m = vob->event_serial; // the marker; records m+1 .. m+5 follow
    for (int i = 1; i <= 5; i++)
        log(i);
    const struct {
        uint32_t bound;
        u_int max;
        std::vector<uint32_t> serials;
    } cases[] = {
        {0, 1000, {m + 5, m + 4, m + 3, m + 2, m + 1, m}},
        {0, 2, {m + 5, m + 4}},
        {0, 0, {}},
        {m, 1000, {}}, // at the oldest serial
        {m + 1, 1000, {m}},
        {m + 4, 2, {m + 3, m + 2}},
        {m + 6, 1000, {m + 5, m + 4, m + 3, m + 2, m + 1, m}},
        {0xFFFFFFFFu, 3, {m + 5, m + 4, m + 3}},
    };
    for (const auto &c : cases) {
        const std::vector<view_event_t> ev = query(c.bound, c.max);
        std::vector<uint32_t> got;
        for (const view_event_t &e : ev)
            got.push_back(e.serial);
        EXPECT_EQ(c.serials, got) << "bound " << c.bound << " max " << c.max;
    }
}

TEST_F(ViewEvents, AnUnknownReplicaIs1016)
{
    std::vector<view_event_t> out(10);
    u_int kind = 0, count = 9;
    const tbs_uuid_t u = uuid_of(UUID_B);
    EXPECT_EQ(TBS_ST_VOB_UNKNOWN, view_ops_events_get_vob(&ctx, &u, 0, 10, &kind, &count, out.data()));
    EXPECT_EQ(2u, kind);
    EXPECT_EQ(0u, count);
}

// Entry creation is the first test's; here the three others: a full flush,
// a repository event seen at validation (the reload), a new generation.
TEST_F(ViewEvents, EveryResetLeavesOneMarkerUnderANewSerial)
{
    uint32_t last = vob->event_serial;
    auto expect_reset = [&](const char *why) {
        const std::vector<view_event_t> ev = query(0);
        ASSERT_EQ(1u, ev.size()) << why;
        EXPECT_TRUE(is_marker(ev[0])) << why;
        EXPECT_GT(ev[0].serial, last) << why;
        last = ev[0].serial;
    };
    log(1);
    log(2);
    vob_cache_flush();
    EXPECT_EQ(nullptr, vob->vobh);
    EXPECT_EQ(0u, vob->last_event);
    expect_reset("full flush");

    // The repository removes a type: the next validation reloads the cache.
    log(3);
    EXPECT_EQ(1u, vob->last_event);
    reload_double("", FIRST_EVENT + "event 7 op=6 oid=" + vobtest::oid_text(41) + " elem=41 mtype=13\n");
    vob_revalidate(vob);
    expect_reset("reload");
    EXPECT_EQ(7u, vob->last_event);

    // A new generation seen when the handle is opened again.
    log(4);
    reload_double("gen=9", FIRST_EVENT);
    ASSERT_NE(nullptr, vob->idle_timeout_h);
    (void)rt_unsched(vob->idle_timeout_h);
    vob->idle_timeout_h = nullptr;
    ASSERT_EQ(0, vob_ob_destroy_handle(&vob->vobh));
    vob->vobh = nullptr;
    expect_reset("generation");
    EXPECT_EQ(9, vob->gen);
    EXPECT_EQ(1u, vob->last_event);
}

TEST_F(ViewEvents, TheStubAnswersAtMost100)
{
    for (int i = 1; i <= 300; i++)
        log(i);
    view_events_get_vob_req_t req{};
    req.vob_uuid = uuid_of(UUID_A);
    req.max_events = 500;
    view_events_get_vob_reply_t reply{};
    EXPECT_EQ(1, view_events_get_vob_disp(&req, &reply, &ctx, nullptr));
    EXPECT_EQ(0, reply.hdr.status);
    EXPECT_EQ(VIEW_EVENTS_MAX, req.max_events);
    EXPECT_EQ(2u, reply.kind);
    ASSERT_EQ(100u, reply.num_events);
    EXPECT_TRUE(oid_is(reply.events[0].obj_oid, 300));
    EXPECT_TRUE(oid_is(reply.events[99].obj_oid, 201));
    view_events_get_vob_des(&reply, 0); // the duplicate-request cache still holds it
    EXPECT_NE(nullptr, reply.events);
    view_events_get_vob_des(&reply, 1);
    EXPECT_EQ(nullptr, reply.events);
    EXPECT_EQ(0u, reply.num_events);

    // A failure still leaves a reply the free routine releases.
    req.vob_uuid = uuid_of(UUID_B);
    view_events_get_vob_reply_t failed{};
    view_events_get_vob_disp(&req, &failed, &ctx, nullptr);
    EXPECT_EQ(TBS_ST_VOB_UNKNOWN, failed.hdr.status);
    EXPECT_EQ(0u, failed.num_events);
    view_events_get_vob_des(&failed, 1);
}

} // namespace
