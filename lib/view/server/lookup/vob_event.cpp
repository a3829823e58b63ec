// Keeping a repository entry up to date with its repository's change events
// before it is used. The events are not yet taken one by one: when any came
// since the last validation, the entry's whole cache is reloaded, which
// drops everything they could have made stale.
#include <stdio.h>

#include <initializer_list>

#include "lib/ks/date.h"
#include "lib/ks/imsg.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/view_server.h"
#include "lib/view/view_msg.h"
#include "lib/vob/vob_client.h"
#include "lib/vob/vob_proto.h"

namespace {

constexpr int EVENT_BATCH = 50;

void vob_validate_timeout(void *data) { static_cast<vob_entry *>(data)->valid_timeout_h = nullptr; }

// A failed step: the entry is closed and its timers end, so the next use opens it again.
tbs_status_t validate_failed(vob_entry *e, tbs_status_t st)
{
    if (e->vobh != nullptr) {
        const tbs_status_t dst = vob_ob_destroy_handle(&e->vobh);
        e->vobh = nullptr;
        if (dst != 0)
            (void)vob_print_error(e, "vob_ob_destroy_handle", nullptr, dst);
    }
    for (rt_event **h : {&e->idle_timeout_h, &e->valid_timeout_h})
        if (*h != nullptr) {
            (void)rt_unsched(*h);
            *h = nullptr;
        }
    e->broken = 0;
    return st;
}

// Reads events in the entry's connection form: VOB_EVENTS_NEWEST or VOB_EVENTS_AFTER
// (the events after `after`).
tbs_status_t read_events(vob_entry *e, bool long_form, uint32_t mode, uint32_t after, vob_event_t *out, int *count)
{
    if (long_form) {
        const tbs_status_t st = vob_ob_what_changed(e->vobh, mode, after, EVENT_BATCH, out, count);
        return st != 0 ? vob_print_error(e, "vob_ob_what_changed", nullptr, st) : 0;
    }
    vob_event_legacy_t legacy[EVENT_BATCH];
    const tbs_status_t st = vob_ob_what_changed_legacy(e->vobh, mode, after, EVENT_BATCH, legacy, count);
    if (st != 0)
        return vob_print_error(e, "vob_ob_what_changed_legacy", nullptr, st);
    for (int i = 0; i < *count; i++) {
        const vob_event_legacy_t &l = legacy[i];
        out[i] = vob_event_t{l.word1, l.event_num, l.kind, l.time, 0, l.obj, l.obj_oid, l.mtype, l.elem, l.elem_oid,
                             l.aux, l.op};
    }
    return 0;
}

} // namespace

tbs_status_t vob_validate(vob_entry *e)
{
    if (e->vobh == nullptr)
        return 1009;
    int long_form = 0;
    (void)vobrpc_supports_new_events(e->vobh, &long_form);
    if (e->valid_timeout_h != nullptr)
        return 0;
    vob_event_t events[EVENT_BATCH];
    int count = 0;
    tbs_status_t st = 0;
    bool reload = false;
    if (e->last_event != 0) {
        // The events after the last one seen; any at all reload the cache.
        st = read_events(e, long_form != 0, VOB_EVENTS_AFTER, e->last_event, events, &count);
        if (st != 0)
            return validate_failed(e, st);
        if (count == 0) {
            e->valid_timeout_h = rt_sched(vob_validate_timeout, e, vob_valid_seconds);
            if (e->valid_timeout_h == nullptr) {
                tbs_log_int_error("view", &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, __FILE__, __LINE__, nullptr,
                                  "rt_sched", tbs_strerror(1008));
                return validate_failed(e, 1008);
            }
            return 0;
        }
        if (IMSG_TRACING("view", 1))
            for (int i = 0; i < count; i++)
                imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_VOB_CHANGE_EVENT, (long)events[i].op,
                           (unsigned long)events[i].obj, (long)events[i].mtype, (unsigned long)events[i].elem,
                           (unsigned long)events[i].aux, (long)events[i].kind);
        reload = true;
    }
    if (reload) {
        e->rescan = 1;
        cache_flush_vob(e);
        view_event_reset_list(e);
    }
    if (e->last_event == 0) {
        st = read_events(e, long_form != 0, VOB_EVENTS_NEWEST, 0, events, &count);
        if (st != 0)
            return validate_failed(e, st);
        if (count > 0)
            e->last_event = events[count - 1].event_num;
    }
    st = vob_ob_all_cache_action(e->vobh, 3, 0);
    if (st != 0)
        return validate_failed(e, vob_print_error(e, "vob_ob_all_cache_action", nullptr, st));
    vob_dbid_t view_obj = 0;
    st = vob_ob_view_uuid_to_view(e->vobh, &view_uuid, &view_obj);
    if (st == TBS_ST_NOT_FOUND)
        view_obj = 0;
    else if (st != 0)
        return validate_failed(e, vob_print_error(e, "vob_ob_view_uuid_to_view", nullptr, st));
    e->view_dbid = view_obj;
    e->rescan = 0; // the name table is rebuilt here once events are taken one by one
    e->valid_timeout_h = rt_sched(vob_validate_timeout, e, vob_valid_seconds);
    if (e->valid_timeout_h == nullptr) {
        tbs_log_int_error("view", &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, __FILE__, __LINE__, nullptr, "rt_sched",
                          tbs_strerror(1008));
        return validate_failed(e, 1008);
    }
    return 0;
}

// --- Clock skew ----------------------------------------------------------------------------------

namespace {

// How long a measured skew is trusted, in seconds of view time.
constexpr int32_t SKEW_TRUST_SECONDS = 60;

} // namespace

void (*vob_skew_clock)(struct timeval *tv) = date_get_timeval;

tbs_status_t get_skew(vob_entry *e)
{
    if (e->vobh == nullptr)
        return 1009;
    for (int probe = 0; probe < 3; probe++) {
        struct timeval t0 {}, t1 {};
        tbs_timeval_t server{};
        vob_skew_clock(&t0);
        const tbs_status_t st = vob_ob_get_time(e->vobh, &server);
        if (st != 0)
            return vob_print_error(e, "vob_ob_get_time", nullptr, st);
        vob_skew_clock(&t1);
        const float rtt = (float)(t1.tv_sec - t0.tv_sec) + (float)(t1.tv_usec - t0.tv_usec) * 1e-6f;
        // A slow answer says too little about when the server read its clock.
        if (rtt >= 2.0f)
            continue;
        // The server's time less ours at the middle of the round trip.
        const double skew = (double)((long)server.tv_sec - (long)t1.tv_sec) + (double)rtt * 0.5 +
                            (double)((long)server.tv_usec - (long)t1.tv_usec) * 1e-6;
        long seconds = (long)skew;
        double fraction = (skew - (double)seconds) * 1e6;
        if (fraction < 0) {
            fraction += 1e6;
            seconds--;
        }
        // Rounding may bring a fraction just below 0 up to a whole second.
        const long micro = fraction < 999999.0 ? (long)fraction : 999999L;
        const long moved = seconds - (long)e->skew.tv_sec;
        if (moved > 10 || moved < -10) {
            // Shown to the nearest second: a server 20 s ahead measures 19.9998 s as often as 20.0002 s.
            printf("vob %s time is skewed by %ld seconds\n", e->name, seconds + (micro >= 500000 ? 1 : 0));
            fflush(stdout);
        }
        e->skew.tv_sec = (int32_t)seconds;
        e->skew.tv_usec = (int32_t)micro;
        return 0;
    }
    return 0;
}

tbs_status_t vob_adjust_time(vob_entry *e, const tbs_timeval_t *t, tbs_timeval_t *out)
{
    if (t->tv_sec == 0 && t->tv_usec == 0) {
        *out = *t;
        return 0;
    }
    if (tbs_timeval_later(view_time, e->skew_until)) {
        const tbs_status_t st = get_skew(e);
        if (st != 0)
            return st;
        e->skew_until = tbs_timeval_t{view_time.tv_sec + SKEW_TRUST_SECONDS, view_time.tv_usec};
    }
    tbs_timeval_t r{t->tv_sec + e->skew.tv_sec, t->tv_usec + e->skew.tv_usec};
    if (r.tv_usec >= 1000000) {
        r.tv_usec -= 1000000;
        r.tv_sec++;
    }
    *out = r;
    return 0;
}
