// Build sessions: opened by procedure 46, named by the build handle of every
// request, closed by procedure 31. Ids are time stamps never later than now.
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "lib/rpc/credutl_rpc.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/proc/rt.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"

constinit bldr_state_t bldr_state{};

namespace {

// Past the clock, ids start again this far below it: the span the first id
// of a server's life leaves too.
constexpr int64_t BLDR_ID_SPAN = 3000000;

// The list keeps the sessions in order of use, the most recent first, so
// that the idle ones are found from the back; the map finds one by id.
llist_d_t bldr_session_root = LLIST_D_HEAD_INITIALIZER;
bool bldr_made = false;
std::unordered_map<uint32_t, bldr_rec_t *> bldr_by_id;
// Open sessions by opener's uid (a trusted opener's apart from the claims
// of others to its uid, see user_key), and of the callers not trusted by
// host and by connection.
std::unordered_map<int64_t, unsigned> bldr_per_user;
std::unordered_map<std::string, unsigned> bldr_per_host, bldr_per_conn;
unsigned bldr_remote = 0; // open sessions of callers from other hosts

// The key of a uid's count: claims to a uid from callers not trusted do not
// use up the bound of root or the owner from a reserved port.
int64_t user_key(int uid, bool trusted) { return (int64_t)uid * 2 + (trusted ? 1 : 0); }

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

// The loop's clock (monotonic; tests drive it): when a session was used.
tbs_timeval_t loop_now()
{
    const struct timeval tv = rt_mono_now();
    return tbs_timeval_t{(int32_t)tv.tv_sec, (int32_t)tv.tv_usec};
}

unsigned count_in(const std::unordered_map<std::string, unsigned> &counts, const char *key)
{
    if (*key == '\0')
        return 0;
    auto found = counts.find(key);
    return found != counts.end() ? found->second : 0;
}

void count_down(std::unordered_map<std::string, unsigned> &counts, const char *key)
{
    if (*key == '\0')
        return;
    auto found = counts.find(key);
    if (found != counts.end() && --found->second == 0)
        counts.erase(found);
}

// Takes rec out of the list and the tables and frees it; the name cache and
// the view database forget the session. The caller's context must not hold it.
void bldr_close(bldr_rec_t *rec)
{
    const uint32_t id = rec->id;
    llist_d_remove(&rec->link);
    bldr_by_id.erase(id);
    auto user = bldr_per_user.find(user_key(rec->owner_uid, rec->trusted != 0));
    if (user != bldr_per_user.end() && --user->second == 0)
        bldr_per_user.erase(user);
    count_down(bldr_per_host, rec->peer_host);
    count_down(bldr_per_conn, rec->peer_conn);
    if (rec->remote != 0)
        bldr_remote--;
    stg_free(rec);
    lookup_flush_build_session(id);
    // The session's holds on derived objects end with it; a failure is
    // reported and leaves them to the next start-up's clean-up.
    (void)view_db_rm_build_session(id);
}

// Closes the sessions unused for more than idle seconds before now for
// which match(rec) holds, oldest use first (the back of the list); the one
// the opening request names stays. Negative idle: none.
template <typename Match>
void bldr_expire(const tbs_timeval_t &now, const bldr_rec_t *in_use, long idle, const Match &match)
{
    if (idle < 0)
        return;
    tbs_timeval_t cutoff = now;
    cutoff.tv_sec = (int32_t)((int64_t)now.tv_sec - std::min<long>(idle, INT32_MAX));
    llist_d_t *e = llist_d_last(&bldr_session_root);
    while (e != nullptr) {
        llist_d_t *prev = llist_d_prev(&bldr_session_root, e);
        auto *rec = static_cast<bldr_rec_t *>(e->data);
        if (rec != &bldr_state.bldr_default_bld_rec && rec != in_use) {
            if (!before(rec->last_used, cutoff))
                break;
            if (match(*rec))
                bldr_close(rec);
        }
        e = prev;
    }
}

// The opener of a session being asked for: its uid, whether it is root or
// the view's owner from a reserved port, and its host and connection.
struct opener_t {
    int uid;
    bool trusted;
    bool remote; // from another host's address
    std::string host, conn;
};

opener_t opener_of(const view_call_ctx *ctx)
{
    opener_t o{credutl_sid_to_uid(&ctx->creds.user), false, false, "", ""};
    const sockaddr *caller = imsg_serving_caller();
    // A uid 0 claim only survives the crack from a reserved local port.
    o.trusted = acl_is_privileged_creds(&ctx->creds) != 0 ||
                (credutl_caller_may_be_root(caller) != 0 && credutl_has_user(&lensd.view_sid_creds.user, &ctx->creds) != 0);
    if (!o.trusted && caller != nullptr) {
        o.remote = credutl_addr_is_local(caller) == 0;
        o.host = imsg_peer_host(caller);
        unsigned port = 0;
        if (caller->sa_family == AF_INET)
            port = ntohs(((const sockaddr_in *)caller)->sin_port);
        else if (caller->sa_family == AF_INET6)
            port = ntohs(((const sockaddr_in6 *)caller)->sin6_port);
        o.conn = imsg_host_text(caller) + " port " + std::to_string(port);
        // As the session's record keeps them.
        o.host.resize(std::min(o.host.size(), sizeof(bldr_rec_t::peer_host) - 1));
        o.conn.resize(std::min(o.conn.size(), sizeof(bldr_rec_t::peer_conn) - 1));
    }
    return o;
}

// The bound an opening by o would pass now, or NONE.
enum class bound_t { NONE, TABLE, REMOTE, USER, HOST, CONN };

bound_t bound_passed(const opener_t &o)
{
    const unsigned all = (unsigned)bldr_by_id.size();
    const unsigned kept = bldr_state.bldr_max_sessions / 10; // for root and the owner
    if (all >= bldr_state.bldr_max_sessions || (!o.trusted && all >= bldr_state.bldr_max_sessions - kept))
        return bound_t::TABLE;
    if (o.remote && bldr_remote >= (bldr_state.bldr_max_sessions - kept) / 2)
        return bound_t::REMOTE;
    auto user = bldr_per_user.find(user_key(o.uid, o.trusted));
    if (user != bldr_per_user.end() && user->second >= bldr_state.bldr_max_user_sessions)
        return bound_t::USER;
    if (!o.trusted && count_in(bldr_per_host, o.host.c_str()) >= bldr_state.bldr_max_host_sessions)
        return bound_t::HOST;
    if (!o.trusted && count_in(bldr_per_conn, o.conn.c_str()) >= bldr_state.bldr_max_conn_sessions)
        return bound_t::CONN;
    return bound_t::NONE;
}

// Under a bound's pressure, closes the sessions that count against it and
// have been idle past the pressure limit (of an opener not trusted, only
// those of others not trusted either).
void bldr_relieve(bound_t bound, const opener_t &o, const tbs_timeval_t &now, const bldr_rec_t *in_use)
{
    bldr_expire(now, in_use, bldr_state.bldr_session_pressure_idle, [&](const bldr_rec_t &rec) {
        if (!o.trusted && rec.trusted)
            return false;
        switch (bound) {
        case bound_t::USER: return rec.owner_uid == o.uid && (rec.trusted != 0) == o.trusted;
        case bound_t::HOST: return o.host == rec.peer_host;
        case bound_t::CONN: return o.conn == rec.peer_conn;
        case bound_t::REMOTE: return rec.remote != 0;
        default: return true;
        }
    });
}

// An id for a new session: the next one, else (past the clock) from the
// span below the clock on, skipping ids open or named by an update session.
// Open sessions are fewer than the span, so one is always found while the
// clock is past the span: false only for a clock before it.
bool bldr_next_id(uint32_t *out)
{
    const int64_t now = (int64_t)date_wall_seconds(); // ids count wall seconds
    const int64_t floor = std::max<int64_t>(1, now - BLDR_ID_SPAN);
    int64_t id = lensd.view_bld_session_time;
    for (size_t tries = 0; tries <= bldr_by_id.size() + 3; tries++, id++) {
        if (id > now || id < 1)
            id = floor;
        if (id > now)
            return false;
        if (bldr_by_id.count((uint32_t)id) == 0 && !view_frz_names_build_session((uint32_t)id)) {
            *out = (uint32_t)id;
            return true;
        }
    }
    return false;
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
    // Far fewer than the ids in the span below the clock, so that a free one is always found.
    if (env_number("VLM_VIEW_BLD_SESSIONS", 1, 1000000, &n))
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
        rec->last_used = loop_now();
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
    const tbs_timeval_t now = loop_now();
    bldr_expire(now, ctx->bld_rec, bldr_state.bldr_session_idle_limit, [](const bldr_rec_t &) { return true; });
    const opener_t o = opener_of(ctx);
    bound_t bound = bound_passed(o);
    if (bound != bound_t::NONE) {
        bldr_relieve(bound, o, now, ctx->bld_rec);
        bound = bound_passed(o);
    }
    if (bound != bound_t::NONE) {
        if (trace_view(1)) {
            auto user = bldr_per_user.find(user_key(o.uid, o.trusted));
            imsg_print(IMSG_WARNING, "Build session refused to uid %d%s%s: %u open by it, %u in all.\n", -1, o.uid,
                       o.host.empty() ? "" : " from ", o.host.c_str(), user != bldr_per_user.end() ? user->second : 0,
                       (unsigned)bldr_by_id.size());
        }
        return TBS_ST_ENOMEM;
    }
    uint32_t new_id = 0;
    if (!bldr_next_id(&new_id))
        return TBS_ST_SERVER_BUSY;
    auto *rec = static_cast<bldr_rec_t *>(stg_malloc(sizeof(bldr_rec_t)));
    if (rec == nullptr) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, __FILE__, __LINE__, nullptr);
        return TBS_ST_LENSD_ERROR;
    }
    memset(rec, 0, sizeof *rec);
    rec->id = new_id;
    lensd.view_bld_session_time = new_id + 1;
    if (ref_time->tv_sec != 0 || ref_time->tv_usec != 0)
        rec->ref_time = *ref_time;
    else
        rec->ref_time = view_time;
    rec->flags = flags;
    rec->owner_uid = o.uid;
    rec->last_used = now;
    rec->trusted = o.trusted ? 1 : 0;
    rec->remote = o.remote ? 1 : 0;
    bldr_remote += o.remote ? 1 : 0;
    (void)snprintf(rec->peer_host, sizeof rec->peer_host, "%s", o.host.c_str());
    (void)snprintf(rec->peer_conn, sizeof rec->peer_conn, "%s", o.conn.c_str());
    llist_d_insert(&bldr_session_root, rec, &rec->link, LLIST_D_INSERT_FRONT);
    bldr_by_id.emplace(rec->id, rec);
    bldr_per_user[user_key(o.uid, o.trusted)]++;
    if (rec->peer_host[0] != '\0')
        bldr_per_host[rec->peer_host]++;
    if (rec->peer_conn[0] != '\0')
        bldr_per_conn[rec->peer_conn]++;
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
        (void)view_db_rm_build_session(id); // reported; holds left to the next start-up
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
    bldr_remote = 0;
    bldr_per_host.clear();
    bldr_per_conn.clear();
}
