// The setwork and hyperlink lists: the repositories that may hold setwork
// records for this view or hyperlinks to it. Each list is a mark bit of its
// own on the view database's repository records (the list read back by its
// own selection) and an in-memory copy; clients add repositories and later
// clean up, and the last clean-up outstanding prunes the repositories that
// say they hold nothing of the view any more. The two lists run the same
// code, told apart by a small constant record.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/ks/mem/stg.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/rt.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/view_msg.h"
#include "lib/vob/vob_client.h"

namespace {

// Whole seconds of the loop's monotonic clock: outstanding work lapses by
// age, whatever the wall clock does.
int64_t loop_seconds() { return rt_mono_ms() / 1000; }

// What sets one list apart from the other.
struct list_kind_t {
    int index;          // into list_states
    const char *name;   // in message texts: "setwork", "hlink"
    uint32_t selection; // view_inventory_vobs' selection of the list's mark
    tbs_status_t (*set_mark)(vob_entry *entry, int on);
    // The repository's answer whether it still holds state of the view.
    tbs_status_t (*holds_state)(vob_vob_h_t *h, vob_dbid_t view_obj, int *flag);
    const char *holds_state_name;
    // A repository whose storage path changed (TBS_ST_ESTALE) leaves the list
    // at clean-up, its mark untouched; otherwise that ends the clean-up.
    bool moved_leaves;
};

constexpr list_kind_t SETWORK{0, "setwork", 1, view_db_vob_set_setwork, vob_work_view_has_work,
                              "vob_work_view_has_work", true};
constexpr list_kind_t HLINK{1, "hlink", 2, view_db_vob_set_hlink, vob_hlink_view_has_hlink,
                            "vob_hlink_view_has_hlink", false};

// Seconds a client's work holds pruning off unless it cleans up first.
constexpr int CLEANUP_SECONDS = 305;
// Test hook: seconds in place of 305.
constexpr const char *CLEANUP_SECONDS_EV = "VLM_TEST_LENSD_SETWORK_SECONDS";

// A client's work not cleaned up yet.
struct deferred_t {
    deferred_t *next;
    int64_t due; // loop_seconds() after which it lapses
    int32_t cookie;
};

struct list_state_t {
    tbs_uuid_t *vobs = nullptr;
    u_int capacity = 0;
    u_int size = 0;
    bool valid = false; // vobs holds what the view database lists
    deferred_t *deferred = nullptr;
    int32_t last_cookie = 0;

    list_state_t() = default;
    list_state_t(const list_state_t &) = delete;
    list_state_t &operator=(const list_state_t &) = delete;
    ~list_state_t()
    {
        while (deferred != nullptr) {
            deferred_t *d = deferred;
            deferred = d->next;
            stg_free(d);
        }
        stg_free(vobs);
    }
};

list_state_t list_states[2];

int cleanup_seconds()
{
    const char *hook = getenv(CLEANUP_SECONDS_EV);
    int seconds = 0;
    if (hook != nullptr && sscanf(hook, "%d", &seconds) == 1 && seconds > 0)
        return seconds;
    return CLEANUP_SECONDS;
}

void no_memory(int line)
{
    tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, __FILE__, line, nullptr);
}

// Refusals, a read-only view and a database that needs recovery are the
// caller's to report.
bool quiet(tbs_status_t st) { return st == TBS_ST_EACCES || st == TBS_ST_EROFS || st == TBS_ST_VIEWDB_NEEDS_RECOVERY; }

tbs_status_t report(const list_kind_t &k, const char *op, tbs_status_t st)
{
    if (st != 0 && !quiet(st))
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_LIST_OP_FAILED, k.name, op, tbs_strerror(st));
    return st;
}

// Room for n uuids: 0, or TBS_ST_LENSD_ERROR after an internal error (nothing
// changed).
tbs_status_t reserve(list_state_t &s, u_int n)
{
    if (n <= s.capacity)
        return 0;
    const size_t want = (size_t)s.capacity * 2 > n ? (size_t)s.capacity * 2 : n;
    void *p = want > (size_t)INT32_MAX / sizeof(tbs_uuid_t) ? nullptr
                                                            : stg_realloc(s.vobs, (int)(want * sizeof(tbs_uuid_t)));
    if (p == nullptr) {
        no_memory(__LINE__);
        return TBS_ST_LENSD_ERROR;
    }
    s.vobs = static_cast<tbs_uuid_t *>(p);
    s.capacity = (u_int)want;
    return 0;
}

bool listed(const list_state_t &s, const tbs_uuid_t &u)
{
    for (u_int i = 0; i < s.size; i++)
        if (tbs_uuid_eq(&s.vobs[i], &u))
            return true;
    return false;
}

// Drops the outstanding work that lapsed before now, and that of cookie.
void drop_deferred(list_state_t &s, int64_t now, int32_t cookie)
{
    for (deferred_t **at = &s.deferred; *at != nullptr;) {
        deferred_t *d = *at;
        if (d->due < now || d->cookie == cookie) {
            *at = d->next;
            stg_free(d);
        } else {
            at = &d->next;
        }
    }
}

// Reads the list from the view database, three uuids a call, for a caller
// with READ access to the view. 0 with the list valid, or the failure
// (TBS_ST_EACCES for the access) with the list not valid.
tbs_status_t load(const list_kind_t &k, list_state_t &s, view_call_ctx *ctx)
{
    s.valid = false;
    s.size = 0;
    tbs_status_t st = reserve(s, 1);
    if (st == 0)
        st = acl_check_view_mod(ctx, ACL_CHECK_READ);
    uint32_t cursor = 0;
    int end = 0;
    while (st == 0 && end == 0) {
        tbs_uuid_t batch[3];
        int n = 0;
        uint32_t next = 0;
        st = view_inventory_vobs(cursor, k.selection, 3, batch, &n, &next, &end);
        if (st == 0)
            st = reserve(s, s.size + (u_int)n);
        for (int i = 0; st == 0 && i < n; i++)
            s.vobs[s.size++] = batch[i];
        cursor = next;
    }
    if (st == 0)
        s.valid = true;
    return st;
}

tbs_status_t set_vobs(const list_kind_t &k, view_call_ctx *ctx, const tbs_uuid_t *vobs, u_int count,
                      int32_t *cookie)
{
    *cookie = 0;
    list_state_t &s = list_states[k.index];
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    const int64_t now = loop_seconds();
    drop_deferred(s, now, 0);
    if (!s.valid)
        st = load(k, s, ctx);
    for (u_int i = 0; st == 0 && i < count; i++) {
        if (listed(s, vobs[i]))
            continue;
        vob_entry *e = vob_find(&vobs[i], &st);
        if (e == nullptr)
            break;
        if ((st = k.set_mark(e, 1)) != 0)
            break;
        if ((st = reserve(s, s.size + 1)) != 0) {
            s.valid = false; // the mark is set: the next use reads it back
            break;
        }
        s.vobs[s.size++] = vobs[i];
    }
    if (st == 0) {
        auto *d = static_cast<deferred_t *>(stg_malloc((int)sizeof(deferred_t)));
        if (d == nullptr) {
            no_memory(__LINE__);
            st = TBS_ST_LENSD_ERROR;
        } else {
            s.last_cookie = s.last_cookie == INT32_MAX ? 1 : s.last_cookie + 1;
            *d = deferred_t{s.deferred, now + cleanup_seconds(), s.last_cookie};
            s.deferred = d;
            *cookie = d->cookie;
        }
    }
    return report(k, "set_vobs", st);
}

// Whether the repository of the entry holds state of the view: 0 with *holds,
// or the call's status after its message.
tbs_status_t holds_state(const list_kind_t &k, vob_entry *e, bool *holds)
{
    *holds = false;
    tbs_status_t st = vob_validate(e); // reads the view's object in the repository
    if (st != 0)
        return st;
    if (e->view_dbid == 0)
        return 0; // the repository has no object of the view: nothing to hold
    int flag = 0;
    st = k.holds_state(e->vobh, e->view_dbid, &flag);
    if (st != 0)
        return vob_print_error(e, k.holds_state_name, nullptr, st);
    *holds = flag != 0;
    return 0;
}

tbs_status_t cleanup(const list_kind_t &k, view_call_ctx *ctx, int32_t cookie)
{
    list_state_t &s = list_states[k.index];
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    drop_deferred(s, loop_seconds(), cookie);
    if (s.deferred != nullptr)
        return 0; // another client's work is still outstanding
    if (!s.valid && (st = load(k, s, ctx)) != 0)
        return report(k, "cleanup", st);
    s.valid = false; // until the pass ends well
    u_int kept = 0;
    for (u_int i = 0; i < s.size; i++) {
        const tbs_uuid_t u = s.vobs[i];
        vob_entry *e = vob_find(&u, &st);
        if (e == nullptr) {
            if (st == TBS_ST_ESTALE && k.moved_leaves) {
                st = 0;
                continue;
            }
            break;
        }
        bool holds = false;
        if ((st = holds_state(k, e, &holds)) != 0)
            break;
        if (holds)
            s.vobs[kept++] = u;
        else if ((st = k.set_mark(e, 0)) != 0)
            break;
    }
    if (st != 0)
        return report(k, "cleanup", st);
    s.size = kept;
    s.valid = true;
    return 0;
}

tbs_status_t get_vobs(const list_kind_t &k, view_call_ctx *ctx, const tbs_uuid_t **vobs, u_int *count)
{
    *vobs = nullptr;
    *count = 0;
    list_state_t &s = list_states[k.index];
    const tbs_status_t st = load(k, s, ctx);
    if (st != 0)
        return report(k, "get_vobs", st);
    *vobs = s.vobs;
    *count = s.size;
    return 0;
}

} // namespace

tbs_status_t view_setwork_set_vobs(view_call_ctx *ctx, const tbs_uuid_t *vobs, u_int count, int32_t *cookie)
{
    return set_vobs(SETWORK, ctx, vobs, count, cookie);
}

tbs_status_t view_hlink_set_vobs(view_call_ctx *ctx, const tbs_uuid_t *vobs, u_int count, int32_t *cookie)
{
    return set_vobs(HLINK, ctx, vobs, count, cookie);
}

tbs_status_t view_setwork_cleanup(view_call_ctx *ctx, int32_t cookie) { return cleanup(SETWORK, ctx, cookie); }

tbs_status_t view_hlink_cleanup(view_call_ctx *ctx, int32_t cookie) { return cleanup(HLINK, ctx, cookie); }

tbs_status_t view_setwork_get_vobs(view_call_ctx *ctx, const tbs_uuid_t **vobs, u_int *count)
{
    return get_vobs(SETWORK, ctx, vobs, count);
}

tbs_status_t view_hlink_get_vobs(view_call_ctx *ctx, const tbs_uuid_t **vobs, u_int *count)
{
    return get_vobs(HLINK, ctx, vobs, count);
}
