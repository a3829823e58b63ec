// The view event log: each open-repository entry keeps a ring of the latest
// changes the view knows of in that repository, its own operations' and the
// repository's events, under increasing serials. Clients ask for the records
// below a serial they know (procedure 32) to learn what they may have cached
// stale; the reset marker's serial tells them that everything may be.
#include "lib/ks/proc/rt.h"
#include "lib/view/server/core/cache_records.h"
#include "lib/view/server/store/view_store.h"

namespace {

uint32_t ring_prev(uint32_t i) { return i == 0 ? VIEW_EVENT_RING - 1 : i - 1; }
uint32_t ring_next(uint32_t i) { return i + 1 == VIEW_EVENT_RING ? 0 : i + 1; }

} // namespace

void view_event_reset_list(vob_entry *e)
{
    e->last_event = 0;
    e->event_oldest = 0;
    e->event_next = 1;
    e->event_serial++;
    e->events[0] = view_event_t{e->event_serial, TBS_OID_NULL, TBS_OID_NULL, 0, VIEW_EVENT_RESET};
    if (e->valid_timeout_h != nullptr) {
        (void)rt_unsched(e->valid_timeout_h);
        e->valid_timeout_h = nullptr;
    }
}

void view_events_log(vob_entry *e, const tbs_oid_t *obj_oid, const tbs_oid_t *elem_oid, uint32_t mtype, uint32_t code)
{
    if (e == nullptr)
        return;
    const tbs_oid_t &elem = elem_oid != nullptr ? *elem_oid : TBS_OID_NULL;
    const uint32_t serial = ++e->event_serial;
    if (e->event_next != e->event_oldest) {
        view_event_t &newest = e->events[ring_prev(e->event_next)];
        if (newest.code == code && newest.mtype == mtype && tbs_oid_eq(&newest.obj_oid, obj_oid) &&
            tbs_oid_eq(&newest.elem_oid, &elem)) {
            newest.serial = serial;
            return;
        }
    }
    e->events[e->event_next] = view_event_t{serial, *obj_oid, elem, mtype, code};
    e->event_next = ring_next(e->event_next);
    if (e->event_next == e->event_oldest)
        e->event_oldest = ring_next(e->event_oldest);
}

void view_events_read(const vob_entry *e, uint32_t bound, u_int max, u_int *count, view_event_t *records)
{
    *count = 0;
    if (bound == 0)
        bound = 0xFFFFFFFFu;
    if (e->event_next == e->event_oldest || max == 0 || e->events[e->event_oldest].serial >= bound)
        return;
    uint32_t i = e->event_next;
    u_int n = 0;
    do {
        i = ring_prev(i);
        if (e->events[i].serial < bound)
            records[n++] = e->events[i];
    } while (i != e->event_oldest && n < max);
    *count = n;
}
