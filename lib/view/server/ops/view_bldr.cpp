// Build sessions: opened by procedure 46, named by the build handle of every
// request, closed by procedure 31. Ids are time stamps never later than now.
#include <string.h>
#include <time.h>
#include <stdlib.h>

#include <algorithm>
#include <unordered_map>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"

constinit bldr_state_t bldr_state{};

namespace {

// The list keeps the sessions in order of use, the most recent first, so
// that the idle ones are found from the back; the map finds one by id.
llist_d_t bldr_session_root = LLIST_D_HEAD_INITIALIZER;
bool bldr_made = false;
std::unordered_map<uint32_t, bldr_rec_t *> bldr_by_id;
std::unordered_map<int, unsigned> bldr_per_user; // open sessions by opener's uid

void bldr_make_list()
{
    if (bldr_made)
        return;
    bldr_made = true;
    memset(&bldr_state.bldr_default_bld_rec, 0, sizeof bldr_state.bldr_default_bld_rec);
    llist_d_insert(&bldr_session_root, &bldr_state.bldr_default_bld_rec, &bldr_state.bldr_default_bld_rec.link, LLIST_D_INSERT_FRONT);
}

bool trace_view(int level) { return IMSG_TRACING("view", level); }

// Whether a is earlier than b.
bool before(const tbs_timeval_t &a, const tbs_timeval_t &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_usec < b.tv_usec;
}

// Takes rec out of the list and the tables and frees it; the name cache and
// the view database forget the session. The caller's context must not hold it.
void bldr_close(bldr_rec_t *rec)
{
    const uint32_t id = rec->id;
    llist_d_remove(&rec->link);
    bldr_by_id.erase(id);
    auto user = bldr_per_user.find(rec->owner_uid);
    if (user != bldr_per_user.end() && --user->second == 0)
        bldr_per_user.erase(user);
    stg_free(rec);
    lookup_flush_build_session(id);
    // The session's holds on derived objects end with it; a failure is
    // reported and leaves them to the next start-up's clean-up.
    (void)view_db_rm_build_session(id);
}

// Closes the sessions unused since before now minus the idle limit, oldest
// use first (the back of the list).
void bldr_expire(const tbs_timeval_t &now, const bldr_rec_t *in_use)
{
    if (bldr_state.bldr_session_idle_limit < 0)
        return;
    tbs_timeval_t cutoff = now;
    cutoff.tv_sec = (int32_t)((int64_t)now.tv_sec - std::min<long>(bldr_state.bldr_session_idle_limit, INT32_MAX));
    llist_d_t *e = llist_d_last(&bldr_session_root);
    while (e != nullptr) {
        llist_d_t *prev = llist_d_prev(&bldr_session_root, e);
        auto *rec = static_cast<bldr_rec_t *>(e->data);
        if (rec != &bldr_state.bldr_default_bld_rec && rec != in_use) {
            if (!before(rec->last_used, cutoff))
                break;
            bldr_close(rec);
        }
        e = prev;
    }
}

// The number in the environment variable name, when it holds a whole number in [lo, hi].
bool env_number(const char *name, long lo, long hi, long *out)
{
    const char *v = getenv(name);
    long n = 0;
    if (v == nullptr || *v == '\0' || strutl_strtol(v, 10, &n) != 0 || n < lo || n > hi)
        return false;
    *out = n;
    return true;
}

} // namespace

void bldr_init_limits(void)
{
    long n = 0;
    if (env_number("VLM_VIEW_BLD_SESSIONS", 1, INT32_MAX, &n))
        bldr_state.bldr_max_sessions = (unsigned)n;
    if (env_number("VLM_VIEW_BLD_SESSIONS_PER_USER", 1, INT32_MAX, &n))
        bldr_state.bldr_max_user_sessions = (unsigned)n;
    if (env_number("VLM_VIEW_BLD_SESSION_IDLE", 0, INT32_MAX, &n))
        bldr_state.bldr_session_idle_limit = n;
}

unsigned bldr_session_count(void) { return (unsigned)bldr_by_id.size(); }

bldr_rec_t *bldr_get_bld_rec(const view_bhandle_t *handle, int *status)
{
    bldr_make_list();
    *status = 0;
    auto found = bldr_by_id.find(handle->build_session);
    if (found != bldr_by_id.end()) {
        bldr_rec_t *rec = found->second;
        rec->last_used = view_time;
        if (llist_d_first(&bldr_session_root) != &rec->link) {
            llist_d_remove(&rec->link);
            llist_d_insert(&bldr_session_root, rec, &rec->link, LLIST_D_INSERT_FRONT);
        }
        return rec;
    }
    if (handle->build_session != 0 && trace_view(1))
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_INVALID_BHANDLE, (long)handle->build_session);
    return &bldr_state.bldr_default_bld_rec;
}

tbs_status_t view_bld_session_flags(view_call_ctx *ctx, const tbs_timeval_t *ref_time, uint32_t flags, uint32_t *id)
{
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    bldr_make_list();
    bldr_expire(view_time, ctx->bld_rec);
    const int uid = credutl_sid_to_uid(&ctx->creds.user);
    auto user = bldr_per_user.find(uid);
    const unsigned mine = user != bldr_per_user.end() ? user->second : 0;
    if (bldr_by_id.size() >= bldr_state.bldr_max_sessions || mine >= bldr_state.bldr_max_user_sessions) {
        if (trace_view(1))
            imsg_print(IMSG_WARNING, "Build session refused to uid %d: %u open by it, %u in all.\n", -1, uid, mine,
                       (unsigned)bldr_by_id.size());
        return TBS_ST_ENOMEM;
    }
    // An id is a time stamp: never hand out one later than the clock. Ids
    // start far behind it, so only a caller opening sessions faster than one
    // a second for weeks gets here; it is told to come back rather than the
    // server's one thread waiting for the clock.
    if (lensd.view_bld_session_time > (uint32_t)time(nullptr) || bldr_by_id.count(lensd.view_bld_session_time) != 0)
        return TBS_ST_SERVER_BUSY;
    auto *rec = static_cast<bldr_rec_t *>(stg_malloc(sizeof(bldr_rec_t)));
    if (rec == nullptr) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, __FILE__, __LINE__, nullptr);
        return TBS_ST_LENSD_ERROR;
    }
    memset(rec, 0, sizeof *rec);
    rec->id = lensd.view_bld_session_time++;
    if (ref_time->tv_sec != 0 || ref_time->tv_usec != 0)
        rec->ref_time = *ref_time;
    else
        rec->ref_time = view_time;
    rec->flags = flags;
    rec->owner_uid = uid;
    rec->last_used = view_time;
    llist_d_insert(&bldr_session_root, rec, &rec->link, LLIST_D_INSERT_FRONT);
    bldr_by_id.emplace(rec->id, rec);
    bldr_per_user[uid]++;
    *id = rec->id;
    // A build sees what changed in the repositories up to its start.
    vob_revalidate_all();
    return 0;
}

tbs_status_t view_bld_session_free(view_call_ctx *ctx, uint32_t id)
{
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    if (id == 0) {
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_INVALID_BHANDLE, (long)id);
        return TBS_ST_EINVAL;
    }
    bldr_make_list();
    auto found = bldr_by_id.find(id);
    if (found != bldr_by_id.end())
        bldr_close(found->second);
    else {
        lookup_flush_build_session(id);
        (void)view_db_rm_build_session(id);
    }
    ctx->bld_rec = nullptr;
    return 0;
}

tbs_status_t view_bld_get_ref_time(view_call_ctx *ctx, tbs_timeval_t *ref_time)
{
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_READ);
    if (st != 0)
        return st;
    if (ctx->bld_rec != nullptr)
        *ref_time = ctx->bld_rec->ref_time;
    else
        *ref_time = tbs_timeval_t{0, 0};
    return 0;
}

void bldr_reset(void)
{
    if (!bldr_made)
        return;
    llist_d_t *e = llist_d_first(&bldr_session_root);
    while (e != nullptr) {
        llist_d_t *next = llist_d_next(&bldr_session_root, e);
        auto *rec = static_cast<bldr_rec_t *>(e->data);
        if (rec != &bldr_state.bldr_default_bld_rec) {
            llist_d_remove(e);
            stg_free(rec);
        }
        e = next;
    }
    bldr_by_id.clear();
    bldr_per_user.clear();
}
