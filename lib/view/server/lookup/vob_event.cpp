// Keeping a repository entry up to date with its repository's change
// events before it is used: each event drops exactly the cached data it
// makes stale, by an operation table; type changes, element removals and a
// long backlog reload the entry's whole cache instead.
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/ks/proc/date.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/mem/stg.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"
#include "lib/vob/vob_client.h"
#include "lib/vob/vob_proto.h"

namespace {

// --- The operation table -----------------------------------------------------------------------

// What the handler does with an event.
enum class ev_act : uint8_t {
    undefined,     // no row (the table is checked to leave none)
    ignore,        // nothing, not counted
    reload,        // counted; the whole cache goes
    unexpected,    // reported, not counted
    flush_obj,     // the cached object of the object dbid
    flush_elem,    // the cached object of the element dbid
    names,         // the names the event's meta type points at
    checkin,       // the object dbid's object, then its names
    checkin_do,    // the objects of the object oid and dbid, then the names
    dir_names,     // the names in the directory version
    chtype_branch, // the element's object and the not-found names
    new_type,      // a label or branch type: the name table is rebuilt; not counted
    protect,       // the object dbid's object and the repository-access answers
    rename,        // a type the spec does not name: ignored, else reload
    vob_access,    // the repository-access answers
    policy,        // the policy's effective ACLs and the repository-access answers
    rolemap,       // the rolemap's effective ACL and the repository-access answers
};

// Whether a name flush (or a rename) may keep the names that do not depend
// on the config spec's rules: none, a checkout by another view, a type the
// spec does not name.
enum class ev_restrict : uint8_t { none, other_view, branch_type, label_type };

constexpr int ANY_KIND = -1;

// One condition of an operation: a meta type in the set (and the kind, unless any).
struct ev_rule {
    uint64_t mtypes;
    int kind;
    ev_act act;
    ev_restrict r;
};

// An operation's conditions in order, and the action when none holds.
struct ev_row {
    std::array<ev_rule, 3> rules;
    int n;
    ev_act otherwise;
    ev_restrict r;
};

using ev_table_t = std::array<ev_row, VOB_EV_OPS>;

constexpr uint64_t ALL_MTYPES = ~0ull;

// A set of meta types (each below 64).
constexpr uint64_t mt(std::initializer_list<int> list)
{
    uint64_t m = 0;
    for (int t : list)
        m |= 1ull << t;
    return m;
}
constexpr uint64_t mt_range(int lo, int hi)
{
    uint64_t m = 0;
    for (int t = lo; t <= hi; t++)
        m |= 1ull << t;
    return m;
}

constexpr bool mt_in(uint64_t set, int32_t mtype) { return mtype >= 0 && mtype < 64 && (set >> mtype & 1) != 0; }

constexpr ev_rule on(uint64_t mtypes, ev_act act, ev_restrict r = ev_restrict::none, int kind = ANY_KIND)
{
    return ev_rule{mtypes, kind, act, r};
}
constexpr ev_row any(ev_act act, ev_restrict r = ev_restrict::none) { return ev_row{{}, 0, act, r}; }
constexpr ev_row when(std::initializer_list<ev_rule> rules, ev_act otherwise = ev_act::unexpected)
{
    ev_row row{{}, 0, otherwise, ev_restrict::none};
    for (const ev_rule &r : rules)
        row.rules[(size_t)row.n++] = r;
    return row;
}

// Meta types: element (2, 5), version-like (3, 6, 8), branch (11), link (7),
// derived object (9), type objects and the like.
constexpr uint64_t ELEM = mt({VOB_MTYPE_DIR_ELEM, VOB_MTYPE_FILE_ELEM}),
                   VERS = mt({VOB_MTYPE_DIR_VERSION, VOB_MTYPE_DO_VERSION, VOB_MTYPE_VERSION}),
                   TYPES = mt_range(VOB_MTYPE_ELTYPE, VOB_MTYPE_RPTYPE) |
                           mt({VOB_MTYPE_LBTYPE, VOB_MTYPE_ACTYPE, VOB_MTYPE_STTYPE, VOB_MTYPE_POLICY, VOB_MTYPE_ROLEMAP});

consteval ev_table_t make_ev_table()
{
    using A = ev_act;
    using R = ev_restrict;
    ev_table_t t{};
    auto set = [&t](std::initializer_list<int> ops, const ev_row &row) {
        for (int op : ops)
            t[(size_t)op] = row;
    };
    auto set_range = [&t](int lo, int hi, const ev_row &row) {
        for (int op = lo; op <= hi; op++)
            t[(size_t)op] = row;
    };
    set({1, 2, 4, 8, 9, 11, 22, 26, 28, 33, 36, 37, 40, 41, 67, 68, 69, 128, 129, 132, 133}, any(A::ignore));
    set_range(43, 48, any(A::ignore));
    set_range(50, 53, any(A::ignore));
    set_range(55, 64, any(A::ignore));
    set_range(71, 119, any(A::ignore));
    set_range(123, 126, any(A::ignore));
    set({27, 31, 38, 54, 65, 121, 122, 134}, any(A::unexpected));
    set({6, 7, 39, 42, 120}, any(A::reload));

    set({0}, when({on(ALL_MTYPES, A::ignore, R::none, 9)}));
    set({3}, when({on(mt({VOB_MTYPE_VOB, VOB_MTYPE_REPLICA}), A::ignore, R::none, 6)}));
    set({5}, when({on(mt({VOB_MTYPE_BRTYPE, VOB_MTYPE_LBTYPE}), A::new_type)}, A::ignore));
    set({10}, when({on(VERS, A::names, R::other_view)}));
    set({12}, when({on(VERS | mt({VOB_MTYPE_BRANCH}), A::names, R::branch_type)}));
    set({13}, when({on(mt({VOB_MTYPE_DIR_VERSION, VOB_MTYPE_VERSION}), A::checkin), on(mt({VOB_MTYPE_DO_VERSION}), A::checkin_do)}));
    set({14}, when({on(mt({VOB_MTYPE_VOB}), A::reload)}));
    set({15}, when({on(ELEM, A::flush_obj), on(mt({VOB_MTYPE_BRANCH}), A::flush_elem)}));
    set({16}, when({on(mt({VOB_MTYPE_DO_VERSION, VOB_MTYPE_BRANCH}), A::flush_elem, R::none, 2), on(VERS, A::flush_obj, R::none, 6)}));
    set({17, 32}, when({on(mt({VOB_MTYPE_DIR_VERSION}), A::dir_names)}));
    set({18}, when({on(ELEM, A::flush_obj), on(mt({VOB_MTYPE_BRANCH}), A::chtype_branch), on(mt({VOB_MTYPE_ACTIVITY}), A::ignore)}));
    set({19, 23}, when({on(VERS, A::names, R::label_type)}));
    set({20, 24}, when({on(ELEM | VERS | mt({VOB_MTYPE_SLINK, VOB_MTYPE_BRANCH}), A::names), on(mt({VOB_MTYPE_HLINK}), A::ignore),
                        on(mt({VOB_MTYPE_VOB, VOB_MTYPE_DO, VOB_MTYPE_LBTYPE, VOB_MTYPE_REPLICA}) | mt_range(VOB_MTYPE_POOL, VOB_MTYPE_RPTYPE) | mt_range(VOB_MTYPE_ACTYPE, VOB_MTYPE_ROLEMAP), A::ignore, R::none, 7)}));
    set({21, 25}, when({on(ELEM | VERS | mt({VOB_MTYPE_SLINK}), A::names)}, A::ignore));
    set({29, 49}, any(A::names));
    set({30}, when({on(ELEM | mt({VOB_MTYPE_SLINK, VOB_MTYPE_DO}), A::protect),
                    on(mt({VOB_MTYPE_HLINK, VOB_MTYPE_LBTYPE, VOB_MTYPE_REPLICA, VOB_MTYPE_STREAM}) | mt_range(VOB_MTYPE_POOL, VOB_MTYPE_RPTYPE) | mt_range(VOB_MTYPE_ACTYPE, VOB_MTYPE_DOMAIN) | mt_range(VOB_MTYPE_BASELINE, VOB_MTYPE_ROLEMAP), A::ignore,
                       R::none, 7)}));
    set({34}, any(A::flush_obj));
    set({35}, when({on(TYPES, A::ignore)}));
    set({66}, when({on(mt({VOB_MTYPE_BRTYPE}), A::rename, R::branch_type), on(mt({VOB_MTYPE_LBTYPE}), A::rename, R::label_type),
                    on(mt({VOB_MTYPE_POOL, VOB_MTYPE_ELTYPE, VOB_MTYPE_ATTYPE, VOB_MTYPE_HLTYPE, VOB_MTYPE_TRTYPE, VOB_MTYPE_RPTYPE, VOB_MTYPE_REPLICA}) | mt_range(VOB_MTYPE_ACTYPE, VOB_MTYPE_ROLEMAP), A::ignore)}));
    set({70}, when({on(ELEM, A::ignore)}));
    set({127}, when({on(mt({VOB_MTYPE_VOB, VOB_MTYPE_POLICY, VOB_MTYPE_ROLEMAP}), A::vob_access), on(ELEM, A::flush_obj)}));
    set({130}, any(A::policy));
    set({131}, any(A::rolemap));
    return t;
}

constexpr ev_table_t EV_TABLE = make_ev_table();

constexpr bool every_op_has_a_row()
{
    for (const ev_row &row : EV_TABLE)
        if (row.otherwise == ev_act::undefined)
            return false;
    return true;
}
static_assert(every_op_has_a_row(), "each operation 0-134 has its row");

// --- Handling one event ------------------------------------------------------------------------

enum class ev_outcome { ignored, counted, reload, unexpected };

// A dbid of an event as the object cache keeps repository objects: 0 when
// it cannot name one (0, or 2^31 and more, the view database's half).
int32_t cached_dbid(vob_dbid_t dbid) { return dbid != 0 && dbid < 0x80000000u ? (int32_t)dbid : 0; }

void flush_object(vob_entry *e, vob_dbid_t dbid)
{
    if (const int32_t d = cached_dbid(dbid))
        locate_event_flush(e, d);
}

// Whether a label or branch event may keep the names the rules do not
// select by type name: the name table is complete for that kind of type and
// does not hold the event's type.
bool restricted(vob_entry *e, const vob_event_t *ev, ev_restrict r)
{
    switch (r) {
    case ev_restrict::none:
        return false;
    case ev_restrict::other_view:
        return ev->aux != 0 && ev->aux != e->view_dbid;
    case ev_restrict::branch_type:
        return (e->relevance & 0x4) != 0 && !name_is_relevant(ev, e);
    case ev_restrict::label_type:
        return (e->relevance & 0x2) != 0 && !name_is_relevant(ev, e);
    }
    return false;
}

// Drops the names the event's meta type points at: those of its element
// (an element's, a version's or a branch's), of a link; then the names
// found nowhere, which the change may now answer.
ev_outcome flush_names(vob_entry *e, const vob_event_t *ev, int extended_only)
{
    const int32_t m = ev->mtype;
    int32_t named = 0;
    bool link = false;
    if (mt_in(ELEM, m))
        named = cached_dbid(ev->obj);
    else if (mt_in(VERS | mt({VOB_MTYPE_BRANCH}), m))
        named = cached_dbid(ev->elem);
    else if (m == VOB_MTYPE_SLINK) {
        named = cached_dbid(ev->obj);
        link = true;
    } else if (mt_in(mt({VOB_MTYPE_HLINK, VOB_MTYPE_REPLICA, VOB_MTYPE_ACTIVITY, VOB_MTYPE_CHECKPOINT, VOB_MTYPE_STREAM, VOB_MTYPE_BASELINE, VOB_MTYPE_STRM_LEGACY}), m))
        return ev_outcome::counted;
    else if (mt_in(TYPES, m))
        return ev_outcome::reload;
    else
        return ev_outcome::unexpected;
    if (named != 0) {
        if (link)
            lookup_event_flush_names2obj(e, named, extended_only);
        else
            lookup_event_flush_names2elem(e, named, extended_only);
    }
    lookup_invalidate_not_found(e);
    return ev_outcome::counted;
}

ev_outcome run_action(vob_entry *e, const vob_event_t *ev, ev_act act, ev_restrict r)
{
    switch (act) {
    case ev_act::undefined:
    case ev_act::unexpected:
        return ev_outcome::unexpected;
    case ev_act::ignore:
        return ev_outcome::ignored;
    case ev_act::reload:
        return ev_outcome::reload;
    case ev_act::flush_obj:
        flush_object(e, ev->obj);
        return ev_outcome::counted;
    case ev_act::flush_elem:
        flush_object(e, ev->elem);
        return ev_outcome::counted;
    case ev_act::names:
        return flush_names(e, ev, restricted(e, ev, r) ? 1 : 0);
    case ev_act::checkin:
        flush_object(e, ev->obj);
        return flush_names(e, ev, 0);
    case ev_act::checkin_do:
        locate_event_flush_oid(e, &ev->obj_oid);
        flush_object(e, ev->obj);
        return flush_names(e, ev, 0);
    case ev_act::dir_names:
        if (const int32_t d = cached_dbid(ev->obj))
            lookup_event_flush_dir(e, d, 0);
        return ev_outcome::counted;
    case ev_act::chtype_branch:
        flush_object(e, ev->elem);
        lookup_invalidate_not_found(e);
        return ev_outcome::counted;
    case ev_act::new_type:
        e->rescan = 1;
        return ev_outcome::ignored;
    case ev_act::protect:
        flush_object(e, ev->obj);
        acl_cache_vob_access_invalidate_entry(e);
        return ev_outcome::counted;
    case ev_act::rename:
        return restricted(e, ev, r) ? ev_outcome::ignored : ev_outcome::reload;
    case ev_act::vob_access:
        acl_cache_vob_access_invalidate_entry(e);
        return ev_outcome::counted;
    case ev_act::policy:
        acl_cache_flush_policy(e, &ev->obj_oid);
        acl_cache_vob_access_invalidate_entry(e);
        return ev_outcome::counted;
    case ev_act::rolemap:
        acl_cache_invalidate_entry(e, &ev->obj_oid);
        acl_cache_vob_access_invalidate_entry(e);
        return ev_outcome::counted;
    }
    return ev_outcome::unexpected;
}

// The flush counters of the object, stat, name and directory caches.
struct flush_marks {
    uint32_t obj, fstat, lookup, rddir;
};
flush_marks flush_marks_now()
{
    return flush_marks{lookup_cache.obj_cache_stats.flushes, lookup_cache.fstat_cache_stats.flushes, lookup_cache.name_cache_stats.flushes,
                       lookup_cache.readdir_cache_stats.flushes};
}

} // namespace

void print_event(const vob_event_t *ev, vob_entry *e)
{
    (void)e;
    char when[64] = "?\n";
    const time_t t = ev->time;
    struct tm tm {};
    if (localtime_r(&t, &tm) != nullptr)
        (void)strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y\n", &tm);
    char obj_oid[TBS_UUID_STR_LEN], elem_oid[TBS_UUID_STR_LEN];
    printf("------------------------\n");
    printf("event op    : %d\n", (int)ev->op);
    printf("event kind  : %d\n", (int)ev->kind);
    printf("event time  : %s", when);
    printf("object oid  : %s\n", tbs_oid_to_str(&ev->obj_oid, obj_oid));
    printf("object dbid : %lu\n", (unsigned long)ev->obj);
    printf("object mtype: %d\n", (int)ev->mtype);
    printf("elem oid    : %s\n", tbs_oid_to_str(&ev->elem_oid, elem_oid));
    printf("elem dbid   : %lu\n", (unsigned long)ev->elem);
    printf("aux dbid    : %lu\n", (unsigned long)ev->aux);
    printf("-----------------------\n");
    fflush(stdout);
}

int vob_event_handler(vob_entry *e, const vob_event_t *ev)
{
    if (IMSG_TRACING("view", 4))
        print_event(ev, e);
    const int op = ev->op;
    ev_act act = ev_act::unexpected;
    ev_restrict r = ev_restrict::none;
    if (op >= 0 && op < VOB_EV_OPS) {
        const ev_row &row = EV_TABLE[(size_t)op];
        act = row.otherwise;
        r = row.r;
        for (int i = 0; i < row.n; i++) {
            const ev_rule &rule = row.rules[(size_t)i];
            if (mt_in(rule.mtypes, ev->mtype) && (rule.kind == ANY_KIND || rule.kind == ev->kind)) {
                act = rule.act;
                r = rule.r;
                break;
            }
        }
    }
    const flush_marks before = flush_marks_now();
    const ev_outcome out = run_action(e, ev, act, r);
    if (out == ev_outcome::unexpected) {
        imsg_print(IMSG_WARNING, "Unexpected vob event on %s, vob op %ld, mtype %ld, evkind %ld\n", -1,
                   view_dbid2str(e, (long)ev->obj), (long)ev->op, (long)ev->mtype, (long)ev->kind);
        return 0;
    }
    if (out == ev_outcome::ignored)
        return 0;
    // Kinds outside the statistics' range are handled but not counted.
    if (ev->kind >= 0 && ev->kind < VOB_EV_KINDS) {
        const flush_marks after = flush_marks_now();
        vob_evcount_t &c = vob_state.vob_evcounts[op][ev->kind];
        c.events++;
        c.obj += after.obj - before.obj;
        c.fstat += after.fstat - before.fstat;
        c.lookup += after.lookup - before.lookup;
        c.rddir += after.rddir - before.rddir;
    }
    return out == ev_outcome::reload ? 1 : 0;
}

// --- Validation --------------------------------------------------------------------------------

namespace {

constexpr int EVENT_BATCH = 50;
// Events taken one by one in a validation before the whole cache is reloaded instead.
constexpr long EVENT_RELOAD = 1000;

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

// Rebuilds the name table once a validation: any rebuild reads the
// repository as it is now, which already holds every type the later events
// of the same validation could tell of.
void rescan_once(vob_entry *e, bool *rescanned)
{
    if (e->rescan == 0)
        return;
    if (!*rescanned)
        scan_config_spec(e);
    *rescanned = true;
    e->rescan = 0;
}

// Takes the events after the last one seen, one by one. Sets *came when
// any came and *reload when the whole cache must go instead.
tbs_status_t take_events(vob_entry *e, bool long_form, bool *rescanned, bool *came, bool *reload)
{
    vob_event_t events[EVENT_BATCH];
    long handled = 0;
    for (;;) {
        int count = 0;
        const tbs_status_t st = read_events(e, long_form, VOB_EVENTS_AFTER, e->last_event, events, &count);
        if (st != 0)
            return st;
        if (count <= 0)
            return 0;
        *came = true;
        for (int i = 0; i < count; i++) {
            const vob_event_t &ev = events[i];
            if (IMSG_TRACING("view", 1))
                imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_VOB_CHANGE_EVENT, (long)ev.op,
                           (unsigned long)ev.obj, (long)ev.mtype, (unsigned long)ev.elem, (unsigned long)ev.aux,
                           (long)ev.kind);
            if (vob_event_handler(e, &ev) != 0) {
                *reload = true;
                return 0;
            }
            rescan_once(e, rescanned);
            view_events_log(e, &ev.obj_oid, &ev.elem_oid, (uint32_t)ev.mtype, (uint32_t)ev.op);
        }
        e->last_event = events[count - 1].event_num;
        handled += count;
        if (handled >= EVENT_RELOAD) {
            printf("Reloading view cache; expect temporary delays accessing objects in VOB \"%s\".\n",
                   e->name != nullptr ? e->name : "");
            fflush(stdout);
            *reload = true;
            return 0;
        }
    }
}

tbs_status_t arm_validity(vob_entry *e)
{
    e->valid_timeout_h = rt_sched(vob_validate_timeout, e, vob_state.vob_valid_seconds);
    if (e->valid_timeout_h == nullptr) {
        tbs_log_int_error("view", &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, __FILE__, __LINE__, nullptr, "rt_sched",
                          tbs_strerror(TBS_ST_LENSD_ERROR));
        return validate_failed(e, TBS_ST_LENSD_ERROR);
    }
    return 0;
}

} // namespace

tbs_status_t vob_validate(vob_entry *e)
{
    if (e->vobh == nullptr)
        return TBS_ST_VOB_ERROR;
    int long_form = 0;
    (void)vobrpc_supports_new_events(e->vobh, &long_form);
    if (e->valid_timeout_h != nullptr)
        return 0;
    tbs_status_t st = 0;
    bool rescanned = false, came = false;
    if (e->last_event != 0) {
        bool reload = false;
        if ((st = take_events(e, long_form != 0, &rescanned, &came, &reload)) != 0)
            return validate_failed(e, st);
        if (reload) {
            // The ring's reset also forgets the last event seen: the newest is read below.
            e->rescan = 1;
            cache_flush_vob(e);
            view_event_reset_list(e);
        }
    }
    if (e->last_event == 0) {
        vob_event_t newest[EVENT_BATCH];
        int count = 0;
        if ((st = read_events(e, long_form != 0, VOB_EVENTS_NEWEST, 0, newest, &count)) != 0)
            return validate_failed(e, st);
        if (count > 0)
            e->last_event = newest[count - 1].event_num;
        came = true;
    }
    if (came) {
        st = vob_ob_all_cache_action(e->vobh, 3, 0);
        if (st != 0)
            return validate_failed(e, vob_print_error(e, "vob_ob_all_cache_action", nullptr, st));
        vob_dbid_t view_obj = 0;
        st = vob_ob_view_uuid_to_view(e->vobh, &lensd.view_uuid, &view_obj);
        if (st == TBS_ST_NOT_FOUND)
            view_obj = 0;
        else if (st != 0)
            return validate_failed(e, vob_print_error(e, "vob_ob_view_uuid_to_view", nullptr, st));
        e->view_dbid = view_obj;
    }
    rescan_once(e, &rescanned);
    return arm_validity(e);
}

// --- The config-spec name table ------------------------------------------------------------------
// Label and branch events about types the spec never names cannot change what
// it selects; the table of the types it names lets the handler keep the
// names such events would otherwise drop.

namespace {

constexpr int MT_LABEL_TYPE = 20, MT_BRANCH_TYPE = 14;
constexpr int OP_MKBRANCH = 12, OP_MKLABEL = 19, OP_RMLABEL = 23, OP_RENAME = 66;

bool names_traced() { return IMSG_TRACING("view", 4); }

const vob_name_rec *find_name(const vob_entry *e, const char *name)
{
    for (const vob_name_rec *r = e->names; r != nullptr; r = r->next)
        if (strcmp(r->name, name) == 0)
            return r;
    return nullptr;
}

const vob_name_rec *find_dbid(const vob_entry *e, vob_dbid_t dbid)
{
    for (const vob_name_rec *r = e->names; r != nullptr; r = r->next)
        if (r->dbid == dbid)
            return r;
    return nullptr;
}

// Puts a record at the front of the table: false after "no memory", with
// every relevance bit cleared.
bool add_name(vob_entry *e, int kind, vob_dbid_t dbid, const char *prefix, const char *name)
{
    const size_t plen = strlen(prefix), nlen = strlen(name);
    auto *r = static_cast<vob_name_rec *>(stg_malloc((int)(sizeof(vob_name_rec) + plen + nlen + 1)));
    if (r == nullptr) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, __FILE__, __LINE__, nullptr);
        e->relevance = 0;
        return false;
    }
    r->kind = kind;
    r->dbid = dbid;
    r->name = reinterpret_cast<char *>(r + 1);
    memcpy(r->name, prefix, plen);
    memcpy(r->name + plen, name, nlen + 1);
    r->next = e->names;
    e->names = r;
    return true;
}

void dump_names(const vob_entry *e)
{
    constexpr const char *RULE = "============================";
    static_assert(std::char_traits<char>::length(RULE) == 28);
    printf("%s\nThe dbid table (view %d) for  vob %s\n%s\n", RULE, (int)getpid(), e->name != nullptr ? e->name : "",
           RULE);
    for (const vob_name_rec *r = e->names; r != nullptr; r = r->next)
        printf("%8lu  %s  %s\n", (unsigned long)r->dbid,
               r->kind == VOB_NAME_BRANCH  ? "BRANCH"
               : r->kind == VOB_NAME_LABEL ? "LABEL "
                                           : "UNKNWN",
               r->name);
    printf("%s\n", RULE);
    fflush(stdout);
}

// Looks up each path component of a selector text, the leaf first, up to
// a remainder that names no type.
void scan_selector(vob_entry *e, char *text)
{
    text[strcspn(text, " \t\n")] = '\0';
    size_t len = strlen(text);
    while (e->relevance != 0) {
        const std::string_view rest(text, len);
        if (rest.empty() || rest == "." || rest == "..." || rest == "/")
            return;
        const size_t slash = rest.rfind('/');
        const size_t leaf = slash == std::string_view::npos ? 0 : slash + 1;
        if (leaf < len) {
            text[len] = '\0';
            name_to_dbid(e, text + leaf);
        }
        len = slash == std::string_view::npos ? 0 : slash;
    }
}

} // namespace

void vob_names_free(vob_entry *e)
{
    while (e->names != nullptr) {
        vob_name_rec *r = e->names;
        e->names = r->next;
        stg_free(r);
    }
}

void scan_config_spec(vob_entry *e)
{
    vob_names_free(e);
    e->relevance = lensd.cfs_handle != nullptr ? VOB_RELEVANT_ALL : 0;
    for (uint32_t cursor = 0; e->relevance != 0;) {
        uint32_t rule = 0, info = 0;
        int kind = 0;
        const tbs_status_t st = cfs_next_rule(lensd.cfs_handle, &cursor, &rule, &kind, &info);
        if (st != 0) {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, "cfs_next_rule", tbs_strerror(st));
            e->relevance = 0;
            break;
        }
        if (rule == 0)
            break;
        char text[CFS_DUMP_BUF_SIZE];
        if (cfs_format_rule(lensd.cfs_handle, (int)rule, 1, 1, (int)sizeof text, text) != 0) {
            e->relevance = 0;
            break;
        }
        if (text[0] == '\0')
            continue;
        // A configuration record or a query selects versions the names do not tell.
        if (strstr(text, "-config") != nullptr || strchr(text, '{') != nullptr) {
            e->relevance = 0;
            break;
        }
        scan_selector(e, text);
    }
    if (names_traced())
        dump_names(e);
}

void name_to_dbid(vob_entry *e, const char *name)
{
    if (find_name(e, name) != nullptr)
        return;
    const bool traced = names_traced();
    if (e->vobh == nullptr) {
        // Nothing can be resolved: every label and branch event stays relevant.
        e->relevance &= ~(VOB_RELEVANT_LABELS | VOB_RELEVANT_BRANCHES);
        return;
    }
    vob_dbid_t dbid = 0;
    tbs_status_t st = vob_obj_resolve(e->vobh, MT_LABEL_TYPE, name, &dbid);
    if (st == 0) {
        uint32_t vermap = 0;
        const tbs_status_t vst = vob_vermap_get_info(e->vobh, dbid, &vermap);
        if (vst == 0 && vermap != 0) {
            if (traced)
                printf("Adding backstop BACKSTOP.%s for %s to dbid table\n", name, name);
            if (!add_name(e, VOB_NAME_LABEL, vermap, "BACKSTOP.", name))
                return;
        } else if (vst == TBS_ST_VERSION_MISMATCH) {
            if (traced)
                printf("XREV compat while looking up vermap info\n");
        } else if (vst == TBS_ST_NOT_FOUND) {
            if (traced)
                printf("%s is not a vermap\n", name);
        } else if (vst != 0) {
            if (traced)
                printf("Error: vob_vermap_get_info returned %d\n", (int)vst);
            e->relevance &= ~VOB_RELEVANT_LABELS;
            if (traced)
                fflush(stdout);
            return;
        }
        if (traced)
            fflush(stdout);
        (void)add_name(e, VOB_NAME_LABEL, dbid, "", name);
        return;
    }
    // A failure other than "no such type" leaves the label part unknown.
    if (st != TBS_ST_NOT_FOUND)
        e->relevance &= ~VOB_RELEVANT_LABELS;
    st = vob_obj_resolve(e->vobh, MT_BRANCH_TYPE, name, &dbid);
    if (st == 0) {
        (void)add_name(e, VOB_NAME_BRANCH, dbid, "", name);
        return;
    }
    if (st != TBS_ST_NOT_FOUND)
        e->relevance &= ~VOB_RELEVANT_BRANCHES;
    (void)add_name(e, VOB_NAME_UNKNOWN, 0, "", name);
}

int name_is_relevant(const vob_event_t *ev, const vob_entry *e)
{
    if (ev->op != OP_MKBRANCH && ev->op != OP_MKLABEL && ev->op != OP_RMLABEL && ev->op != OP_RENAME)
        return 1;
    if (ev->op == OP_MKBRANCH && ev->aux == 0)
        return 1;
    const vob_name_rec *r = find_dbid(e, ev->aux);
    if (r == nullptr)
        return 0;
    if (names_traced()) {
        printf("found %lu in table for %s\n", (unsigned long)ev->aux, r->name);
        fflush(stdout);
    }
    return 1;
}

// --- Clock skew ----------------------------------------------------------------------------------

namespace {

// How long a measured skew is trusted, in seconds of view time.
constexpr int32_t SKEW_TRUST_SECONDS = 60;

// Seconds as the 32-bit times hold them: a server's or a client's time far
// off the clock goes no further than the ends of the range.
int32_t skew_clamp(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v; }

} // namespace

tbs_status_t get_skew(vob_entry *e)
{
    if (e->vobh == nullptr)
        return TBS_ST_VOB_ERROR;
    for (int probe = 0; probe < 3; probe++) {
        struct timeval t0 {}, t1 {};
        tbs_timeval_t server{};
        vob_state.vob_skew_clock(&t0);
        const tbs_status_t st = vob_ob_get_time(e->vobh, &server);
        if (st != 0)
            return vob_print_error(e, "vob_ob_get_time", nullptr, st);
        vob_state.vob_skew_clock(&t1);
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
        e->skew.tv_sec = skew_clamp(seconds);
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
    // In 64 bits: the time is the client's, any value at all.
    static_assert(sizeof(time_t) >= sizeof(int64_t));
    const struct timeval sum = date_tv_add({t->tv_sec, t->tv_usec}, {e->skew.tv_sec, e->skew.tv_usec});
    *out = tbs_timeval_t{skew_clamp(sum.tv_sec), (int32_t)sum.tv_usec};
    return 0;
}
