// Stubs of the view protocol procedures served by the core: contact, exit, build
// sessions, text mode, statistics and cache settings. Each unpacks the
// request, calls one operation with the call context and fills the reply;
// every outcome travels in the reply header's status.
#include <string.h>
#include <unistd.h>

#include "lib/rpc/ks_tirpc.h"

#include "lib/ks/msg/imsg_client_lines.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/rt.h"
#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/rpc/ks_rpc_svc.h"
#include "lib/ks/mem/stg.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/stubs/view_stubs.h"
#include "lib/view/view_msg.h"

// The caller's limit is lowered in place, so the value later passed to the operation matches the
// buffer. The buffer holds one byte more than the limit: a request for 5000 becomes 1024 with 1025
// bytes, and a request for 0 still gets one byte.
tbs_status_t view_reply_text_buf(uint32_t *limit, char **out)
{
    // Lowering comes before the + 1 below, because a limit of 4294967295 plus 1 would wrap to 0 in
    // 32 bits and give a buffer far smaller than the limit claims.
    if (*limit > 1024)
        *limit = 1024;
    void *p = nullptr;
    const tbs_status_t st = view_reply_buf_alloc(*limit + 1, 1, 0, 1025, &p);
    *out = static_cast<char *>(p);
    return st;
}

int view_contact_disp(view_contact_req_t *req, view_contact_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    // The view's uuid is filled in whatever the version check decides, so a mismatch reply carries
    // it too.
    reply->view_uuid = lensd.view_uuid;
    if (req->version == VIEW_PROTOCOL_V8 || req->version == VIEW_PROTOCOL_V9 ||
        req->version == VIEW_PROTOCOL_CURRENT) {
        // An accepted version is echoed back unchanged. A refused one is answered with
        // VIEW_PROTOCOL_CURRENT, so the client learns which version the server speaks.
        reply->version = req->version;
        reply->hdr.status = 0;
    } else {
        reply->version = VIEW_PROTOCOL_CURRENT;
        reply->hdr.status = TBS_ST_VERSION_MISMATCH;
    }
    return 1;
}

int view_bld_session_free_disp(view_bld_session_free_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_bld_session_free(ctx, req->id);
    return 1;
}

int view_bld_get_ref_time_disp(view_null_req_t *req, view_bld_get_ref_time_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_bld_get_ref_time(ctx, &reply->ref_time);
    return 1;
}

int view_bld_session_flags_disp(view_bld_session_flags_req_t *req, view_bld_session_reply_t *reply,
                                view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_bld_session_flags(ctx, &req->ref_time, req->flags, &reply->id);
    return 1;
}

int view_get_text_mode_disp(view_null_req_t *req, view_get_text_mode_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp)
{
    reply->hdr.status = 0;
    reply->text_mode = (uint32_t)lensd.text_mode;
    return 1;
}

int view_statistics_disp(view_null_req_t *req, view_statistics_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    // The vector stored in reply->entries belongs to the reply until view_statistics_des frees it.
    reply->hdr.status = view_ops_cache_get_stats(VIEW_STATS_WORDS, 0, &reply->entries, &reply->num_entries);
    return 1;
}

int view_statistics_v8_disp(view_null_req_t *req, view_statistics_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp)
{
    // Same operation and reply type as the current form, but with the V8 word count and 1 as the
    // second argument, so view_statistics_des serves this reply too.
    reply->hdr.status = view_ops_cache_get_stats(VIEW_STATS_V8_WORDS, 1, &reply->entries, &reply->num_entries);
    return 1;
}

int view_set_values_disp(view_set_values_req_t *req, view_statistics_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp)
{
    // Cleared before anything can fail: a refused change then returns an empty vector, and
    // view_statistics_des skips a null one.
    reply->num_entries = 0;
    reply->entries = nullptr;
    reply->hdr.status = view_ops_cache_set_values(ctx, req->num_entries, req->entries);
    if (reply->hdr.status != 0)
        return 1;
    // After a successful change the client gets the same statistics as from view_statistics_disp,
    // read after the new values are in. The status then tells how this read went, so a nonzero one
    // here does not mean the change was refused.
    reply->hdr.status = view_ops_cache_get_stats(VIEW_STATS_WORDS, 0, &reply->entries, &reply->num_entries);
    return 1;
}

int view_vob_create_disp(view_vob_create_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp)
{
    // A null host or path string is passed on as an empty one, so the operation gets a real string
    // in both places.
    reply->hdr.status = view_ops_vob_create(ctx, &req->replica_uuid, req->host != nullptr ? req->host : "",
                                            req->path != nullptr ? req->path : "");
    return 1;
}

int view_vob_get_path_disp(view_vob_get_path_req_t *req, view_vob_get_path_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp)
{
    // Both sizes are lowered in the request by view_reply_text_buf and must be read from there
    // afterwards. If the second allocation fails, the host buffer stays in the reply and
    // view_vob_get_path_des frees it.
    if ((reply->hdr.status = view_reply_text_buf(&req->host_size, &reply->host)) != 0 ||
        (reply->hdr.status = view_reply_text_buf(&req->path_size, &reply->path)) != 0)
        return 1;
    reply->hdr.status = view_ops_vob_get_path(ctx, &req->replica_uuid, (int)req->host_size, reply->host,
                                              (int)req->path_size, reply->path);
    return 1;
}

void view_vob_get_path_des(view_vob_get_path_reply_t *reply, int flag)
{
    // A zero flag leaves the reply as it is; a nonzero one releases the buffers. The other _des
    // functions here follow the same rule.
    if (flag == 0)
        return;
    stg_free(reply->host);
    stg_free(reply->path);
    reply->host = reply->path = nullptr;
}

static_assert(sizeof(view_event_t) == 44, "an event record is 44 bytes");

int view_events_get_vob_disp(view_events_get_vob_req_t *req, view_events_get_vob_reply_t *reply,
                             view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    // The count is lowered to what the cap below allows for, and the operation is given this
    // lowered count, so it is never told of more room than was asked for.
    if (req->max_events > VIEW_EVENTS_MAX)
        req->max_events = VIEW_EVENTS_MAX;
    void *p = nullptr;
    // One extra byte is added to the records: 10 events take 10 * 44 + 1 = 441 bytes. The cap uses
    // the same formula with VIEW_EVENTS_MAX, so a request for the full count fits it exactly.
    if ((reply->hdr.status = view_reply_buf_alloc(req->max_events, sizeof(view_event_t), 1,
                                                  VIEW_EVENTS_MAX * sizeof(view_event_t) + 1, &p)) != 0)
        return 1;
    // Set only once the allocation has succeeded; on the early return above, reply->events keeps
    // the value it came in with.
    reply->events = static_cast<view_event_t *>(p);
    reply->hdr.status = view_ops_events_get_vob(ctx, &req->vob_uuid, req->bound, req->max_events, &reply->kind,
                                                &reply->num_events, reply->events);
    return 1;
}

void view_events_get_vob_des(view_events_get_vob_reply_t *reply, int flag)
{
    if (flag != 0)
        view_reply_drop_array(reply->events, reply->num_events);
}

void view_statistics_des(view_statistics_reply_t *reply, int flag)
{
    // Entries are null after a refused view_set_values_disp, and there is nothing to free then.
    if (flag == 0 || reply->entries == nullptr)
        return;
    // The statistics vector goes back through svrstats_vector_free, not through stg_free as the
    // text and packed buffers do.
    svrstats_vector_free(reply->entries);
    reply->entries = nullptr;
    reply->num_entries = 0;
}

// Adds one key and value pair to a growing vector. The index counts words, not pairs: called with
// 4, it writes words 4 and 5 and leaves 6. On failure the index does not move.
tbs_status_t view_stats_vector_append(uint32_t **vector, int *index, uint32_t key, uint32_t value)
{
    if (*index < 0)
        return TBS_ST_EINVAL;
    // Room for both words is reserved before either is written, so a failure cannot leave a key
    // without its value.
    if (svrstats_vector_reserve(vector, *index, 2) != 0) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, __FILE__, __LINE__, nullptr);
        return TBS_ST_LENSD_ERROR;
    }
    // Read only after the reserve call, which is given the vector's address and so can replace the
    // vector; a pointer taken earlier could be stale.
    uint32_t *v = *vector;
    v[(*index)++] = key;
    v[(*index)++] = value;
    return 0;
}

// Allocates count * size + extra bytes for a reply, within cap and within VIEW_REPLY_BUF_MAX,
// whichever is lower. A request over the cap gives TBS_ST_EINVAL, a failed allocation gives
// TBS_ST_LENSD_ERROR, and out is null in both cases. On success the caller owns the buffer and
// releases it with stg_free.
tbs_status_t view_reply_buf_alloc(uint64_t count, size_t size, size_t extra, size_t cap, void **out, bool zeroed)
{
    *out = nullptr;
    // count and size come from the wire: the product is checked before use.
    if (cap > VIEW_REPLY_BUF_MAX)
        cap = VIEW_REPLY_BUF_MAX;
    // Dividing the cap avoids a product that could overflow. With a cap of 100 and a size of 44
    // the quotient is 2, so a count of 2 passes and 3 is refused. A size of 0 skips the test,
    // which would divide by zero, and makes the product 0.
    if (size != 0 && count > (uint64_t)cap / size)
        return TBS_ST_EINVAL;
    const uint64_t bytes = count * size;
    // The test of extra comes first because cap - extra is unsigned and would wrap to a huge value
    // if extra were the larger. A total equal to the cap is accepted: 1025 bytes pass a cap of
    // 1025.
    if (extra > cap || bytes > cap - extra)
        return TBS_ST_EINVAL;
    const size_t n = (size_t)(bytes + extra);
    // Zero bytes are asked for as one, so a null result can be read as a failed allocation and not
    // as an empty buffer.
    void *p = stg_malloc(n > 0 ? (int)n : 1);
    if (p == nullptr) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, __FILE__, __LINE__, nullptr);
        return TBS_ST_LENSD_ERROR;
    }
    // Callers that pass false get uninitialised bytes and must send only what has been written
    // since.
    if (zeroed)
        memset(p, 0, n > 0 ? n : 1);
    *out = p;
    return 0;
}

namespace {

// Who made an administrative request, for the view's log: the caller's
// address and the uid its credentials carry, in who (256 bytes).
void caller_text(view_call_ctx *ctx, ks_svc_req_t *rqstp, char *who)
{
    char address[200] = "<unknown>";
    // Without a request or a transport the address stays "<unknown>", and the log line is still
    // written with the uid.
    if (rqstp != nullptr && rqstp->rq_xprt != nullptr)
        sysutl_netbuf_to_str(&rqstp->rq_xprt->xp_rtaddr, sizeof address, address);
    // The text fits: at most 199 characters of address, 6 for ", uid " and 11 for a signed 32-bit
    // number make 216, below the 256 bytes every caller must provide.
    snprintf(who, 256, "%s, uid %d", address, credutl_sid_to_uid(&ctx->creds.user));
}

// Logs an administrative request (what: "Dump", "Load", "Recover") with its
// caller and outcome; a refused or failed one is a client's request gone
// wrong, logged within the client lines' limit.
void log_admin_request(const char *what, tbs_status_t status, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    // The limiter is consulted only for a nonzero status, so successful requests are logged each
    // time, however many refusals came before.
    if (status != 0 && !imsg_client_line_ok_req("refused administrative request"))
        return;
    char who[256];
    caller_text(ctx, rqstp, who);
    if (status == 0)
        imsg_print(IMSG_OUT, "%s request from %s: done.\n", -1, what, who);
    else
        imsg_print(IMSG_OUT, "%s request from %s: not done, status %d (%s).\n", -1, what, who, status,
                   tbs_strerror(status));
}

// Logs an exit request, with its caller's uid (and, refused, why), and asks
// for the server to stop when the caller may stop it; false with the
// refusal in the reply.
bool exit_begin(view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    char who[256];
    caller_text(ctx, rqstp, who);
    // Permission is settled before anything is stopped; the callers do their own cleanup only when
    // this function returns true.
    reply->hdr.status = view_ops_exit_allowed(ctx);
    // A refused one is a client's bad request: logged within the limit.
    if (reply->hdr.status == 0) {
        // An accepted request is logged before rt_shutdown is called, and without asking the
        // limiter.
        imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_EXIT_REQUEST, who);
    } else if (imsg_client_line_ok_req("refused exit request")) {
        // One limiter check covers both lines, so the request line and its reason appear together
        // or not at all.
        imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_EXIT_REQUEST, who);
        imsg_print(IMSG_OUT_CONT, "Refused: status %d (%s).\n", -1, reply->hdr.status, tbs_strerror(reply->hdr.status));
    }
    if (reply->hdr.status != 0)
        return false;
    // Reached only with status 0. The call is expected to return, since the callers still have
    // cleanup to do and a reply to hand back.
    rt_shutdown();
    return true;
}

} // namespace

int lensd_exit_disp(view_null_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    // The mutex is cleared only for an accepted exit; a refused one leaves the server's state
    // alone and just carries its status back.
    if (exit_begin(reply, ctx, rqstp))
        server_clear_mutex();
    return 1;
}

int lensd_exit_rmtag_disp(view_null_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    // Differs from lensd_exit_disp in the cleanup after acceptance: the tag is cleaned up and then
    // the pstore is shut down, in place of clearing the mutex.
    if (exit_begin(reply, ctx, rqstp)) {
        lensd_cleanup_tag();
        ai_upd_pstore_shutdown();
    }
    return 1;
}

// --- Lookup, getattr, revalidate, find by oid, global path and root ---------------------------

void view_vstat_to_v8(const view_vstat_t &vs, view_vstat_v8_t *v8)
{
    // Copied member by member because the two records are separate types. A field added to
    // view_vstat_t reaches V8 clients only if it is also added to the V8 record and copied here.
    v8->fstat = vs.fstat;
    v8->mtype = vs.mtype;
    v8->elem_oid = vs.elem_oid;
    v8->obj_oid = vs.obj_oid;
    v8->event_time = vs.event_time;
}

namespace {

void to_v8(const view_vstat_t &vs, view_vstat_v8_t *v8) { view_vstat_to_v8(vs, v8); }

// The mkbranch-text buffer of an extended lookup: the request's limit
// lowered to 256, plus 1; 0 or TBS_ST_LENSD_ERROR.
tbs_status_t mkbranch_buf(uint32_t *limit, char **out)
{
    // Lowered in the request itself, because lookup_ext_into passes the same field on as the
    // buffer's length. Doing it before the + 1 also keeps a limit of 4294967295 from wrapping to
    // 0.
    if (*limit > 256)
        *limit = 256;
    void *p = nullptr;
    const tbs_status_t st = view_reply_buf_alloc(*limit + 1, 1, 0, 257, &p);
    *out = static_cast<char *>(p);
    return st;
}

// The extended lookup in the current form; the branch oid only when asked.
template <class Reply>
tbs_status_t lookup_ext_into(view_lookup_ext_req_t *req, Reply *reply, view_vstat_t *vstat, view_call_ctx *ctx,
                             tbs_oid_t *scope_oid, int32_t *last_visited)
{
    // The buffer is obtained before the lookup, so a failed allocation ends the request without
    // running the operation. The reply type is a template parameter because three reply forms
    // share these members.
    tbs_status_t st = mkbranch_buf(&req->mkbranch_limit, &reply->mkbranch);
    if (st != 0)
        return st;
    int32_t rule = 0;
    // A null pointer in place of the branch oid tells the operation that it was not asked for. The
    // scope oid and visited count are null for the forms whose replies do not carry them.
    st = view_lookup_ext(ctx, &req->dir, req->name != nullptr ? req->name : "", &reply->file, vstat, &reply->state,
                         &rule, req->want_branch != 0 ? &reply->branch_oid : nullptr, reply->mkbranch,
                         (int)req->mkbranch_limit, scope_oid, last_visited);
    reply->rule = (uint32_t)rule;
    return st;
}

// Serves both replica root requests, whose common members are read here. The tag is a separate
// argument because only the v9plus request has one; the other callers pass an empty string.
template <class Req>
tbs_status_t replica_root(Req *req, const char *tag, view_getattr_reply_t *cur, view_call_ctx *ctx)
{
    int cacheable = 0;
    const tbs_status_t st = view_replica_root_ext(
        ctx, &req->replica_uuid, req->host != nullptr ? req->host : "", req->host_path != nullptr ? req->host_path : "",
        req->residual, tag, (int)req->root_kind, &cur->file, &cur->vstat, &cur->denial, &cacheable, &cur->lvut);
    // The operation reports an int and the reply keeps just zero or nonzero: 2 becomes true. It
    // starts at 0, so an operation that fails without setting it yields a reply that is not
    // cacheable.
    cur->cacheable = cacheable != 0;
    return st;
}

tbs_status_t lookup_into(view_lookup_req_t *req, view_lookup_reply_t *cur, view_call_ctx *ctx)
{
    // The lookup is written in the current reply form for both callers; view_lookup_v8_disp passes
    // a local one and converts it afterwards.
    int cacheable = 0;
    const tbs_status_t st = view_lookup(ctx, &req->dir, req->name != nullptr ? req->name : "", (int)req->mode,
                                        req->residual, &cur->file, &cur->vstat, &cur->consumed, &cacheable,
                                        &cur->denial, &cur->lvut);
    cur->cacheable = cacheable != 0;
    return st;
}

} // namespace

namespace {

// Over UDP a plus reply, which is never cut, must fit one datagram: the
// buffer size is lowered until the largest reply it can hold does. Each
// entry's items take at most 36 bytes more than its packed form (a security
// id travels with a length word) and an entry packs into at least 476 bytes;
// around the entries go the RPC reply header, the view header, the end mark
// and the eof.
uint32_t plus_udp_size(uint32_t size)
{
    constexpr uint32_t DATAGRAM = 8800, RPC_REPLY = 24, VIEW_HDR = 8, TAIL = 8, EXTRA = 36, SMALLEST = 476;
    // Cutting to the datagram size first also keeps the 32-bit sum below from overflowing when a
    // client asks for a size near 4294967295.
    if (size > DATAGRAM)
        size = DATAGRAM;
    // A size of 8800 could hold 18 smallest entries, needing 40 + 8800 + 648 = 9488 bytes, so it
    // shrinks in steps of 4 to 8148, where 17 entries give 40 + 8148 + 612 = 8800 exactly. A size
    // of 4096 needs 4424 and is left alone.
    while (size > 0 && RPC_REPLY + VIEW_HDR + TAIL + size + EXTRA * (size / SMALLEST) > DATAGRAM)
        size -= 4;
    return size;
}

// A packed buffer keeps its size unless this much of it is left unfilled.
constexpr uint32_t PACKED_FIT_SLACK = 4096;

// The packed entry buffer of a directory read: the request's size (at most
// what the reply cap allows) plus one byte. 0 or view_reply_buf_alloc's status.
// zeroed false for the listings: a client asks for up to a mebibyte and a
// listing fills a few kilobytes of it; their packers zero each entry they
// write, and the encoder reads only the entries packed.
tbs_status_t readdir_buf(uint32_t size, view_packed_reply_t *reply, bool zeroed = false)
{
    // One below the maximum, so the size plus its extra byte still meets the cap and an oversized
    // request is lowered instead of refused.
    if (size > VIEW_REPLY_BUF_MAX - 1)
        size = VIEW_REPLY_BUF_MAX - 1;
    // The lowered size, without the extra byte, is what the directory operations receive as their
    // room. It is set with used and eof before the allocation, so a failure leaves an empty reply.
    reply->size = size;
    reply->used = 0;
    reply->eof = FALSE;
    void *p = nullptr;
    const tbs_status_t st = view_reply_buf_alloc((uint64_t)size + 1, 1, 0, VIEW_REPLY_BUF_MAX, &p, zeroed);
    reply->buffer = static_cast<char *>(p);
    return st;
}

} // namespace

// For packers that rely on a zeroed buffer; the listings below call readdir_buf directly and skip
// that cost.
tbs_status_t view_reply_packed_buf(uint32_t size, view_packed_reply_t *reply) { return readdir_buf(size, reply, true); }

// Moves the packed entries into a smaller buffer when 4096 bytes or more are unused. With size
// 65536 and used 3000 the reply ends with size 3000 in 3001 bytes; with size 8148 and used 5000
// only 3148 are spare and nothing changes. Used must not exceed size, because the unsigned
// difference would wrap.
void view_reply_packed_fit(view_packed_reply_t *reply)
{
    // The duplicate-request cache keeps the reply: a buffer of the size a
    // client asked for, of which the entries fill a few kilobytes, would
    // stay resident with each of its rows.
    if (reply->buffer == nullptr || reply->size - reply->used < PACKED_FIT_SLACK)
        return;
    void *p = nullptr;
    if (view_reply_buf_alloc((uint64_t)reply->used + 1, 1, 0, VIEW_REPLY_BUF_MAX, &p) != 0)
        return; // the large buffer serves as well
    // The entries are copied before the old buffer is freed, and only the used part is read, since
    // the rest may never have been written.
    memcpy(p, reply->buffer, reply->used);
    stg_free(reply->buffer);
    reply->buffer = static_cast<char *>(p);
    // Size now equals used, so a second call finds no slack and returns at once.
    reply->size = reply->used;
}

int view_readdir_disp(view_readdir_req_t *req, view_readdir_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    // The cursor starts at the request's cookie, so a reply that fails before the read gives the
    // client back its own position.
    reply->cursor = req->cookie;
    if ((reply->hdr.status = readdir_buf(req->size, reply)) != 0)
        return 1;
    int eof = 0;
    // The room passed is reply->size, not req->size, because readdir_buf may have lowered it.
    // Passing the client's figure would let the packer run past the buffer.
    reply->hdr.status =
        view_ops_readdir(ctx, &req->dir, req->cookie, reply->size, &reply->cursor, &reply->used, &eof, reply->buffer);
    reply->eof = eof != 0;
    // Runs whatever the status, so a failed read that packed little does not keep a large buffer
    // either.
    view_reply_packed_fit(reply);
    return 1;
}

int view_readdir_ext_disp(view_readdir_ext_req_t *req, view_readdir_ext_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *rqstp)
{
    reply->cursor = req->cookie;
    if ((reply->hdr.status = readdir_buf(req->size, reply)) != 0)
        return 1;
    int eof = 0;
    reply->hdr.status =
        view_ops_readdir_ext(ctx, &req->dir, req->cookie, req->name != nullptr ? req->name : "", req->flags,
                             reply->size, &reply->cursor, &reply->used, &eof, reply->buffer);
    reply->eof = eof != 0;
    view_reply_packed_fit(reply);
    return 1;
}

int view_readdir_plus_disp(view_readdir_ext_req_t *req, view_readdir_plus_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp)
{
    reply->cursor = req->cookie;
    uint32_t size = req->size;
    // The limit applies to connectionless transports only; a stream can carry a reply of more than
    // one datagram. A call without a request or transport keeps the size it asked for.
    if (rqstp != nullptr && rqstp->rq_xprt != nullptr && rqstp->rq_xprt->xp_type == KS_NC_TPI_CLTS)
        size = plus_udp_size(size);
    // The size cut for UDP goes into reply->size here, and through it bounds what
    // view_ops_readdir_plus may pack.
    if ((reply->hdr.status = readdir_buf(size, reply)) != 0)
        return 1;
    int eof = 0;
    reply->hdr.status =
        view_ops_readdir_plus(ctx, &req->dir, req->cookie, req->name != nullptr ? req->name : "", req->flags,
                              reply->size, &reply->cursor, &reply->used, &eof, reply->buffer);
    reply->eof = eof != 0;
    view_reply_packed_fit(reply);
    return 1;
}

namespace {

void packed_reply_des(view_packed_reply_t *reply, int flag)
{
    if (flag == 0)
        return;
    // The pointer is cleared after the free so that the reply does not keep the address of
    // released memory. All four packed replies below share this release.
    stg_free(reply->buffer);
    reply->buffer = nullptr;
}

} // namespace

void view_readdir_des(view_readdir_reply_t *reply, int flag) { packed_reply_des(reply, flag); }
void view_readdir_ext_des(view_readdir_ext_reply_t *reply, int flag) { packed_reply_des(reply, flag); }
void view_readdir_plus_des(view_readdir_plus_reply_t *reply, int flag) { packed_reply_des(reply, flag); }
void view_inventory_des(view_inventory_reply_t *reply, int flag) { packed_reply_des(reply, flag); }

int view_gpath_disp(view_gpath_req_t *req, view_gpath_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    // Each limit is lowered separately to at most 1024. When the second allocation fails, ext_path
    // is null and path is still owned by the reply, for view_gpath_des to free.
    if ((reply->hdr.status = view_reply_text_buf(&req->path_limit, &reply->path)) != 0 ||
        (reply->hdr.status = view_reply_text_buf(&req->ext_path_limit, &reply->ext_path)) != 0)
        return 1;
    reply->hdr.status = view_gpath(ctx, &req->file, req->extended, (int)req->path_limit, reply->path,
                                   (int)req->ext_path_limit, reply->ext_path);
    // Lengths are measured only after success, when both buffers hold terminated texts; on failure
    // the length fields are not touched.
    if (reply->hdr.status == 0) {
        reply->path_length = (uint32_t)strlen(reply->path);
        reply->ext_path_length = (uint32_t)strlen(reply->ext_path);
    }
    return 1;
}

void view_gpath_des(view_gpath_reply_t *reply, int flag)
{
    if (flag == 0)
        return;
    stg_free(reply->path);
    stg_free(reply->ext_path);
    reply->path = reply->ext_path = nullptr;
}

int view_revalidate_disp(view_getattr_req_t *req, view_root_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_revalidate(ctx, &req->file, &reply->file, &reply->vstat);
    return 1;
}

int view_revalidate_v8_disp(view_getattr_req_t *req, view_root_v8_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp)
{
    // The level is set in the call context before the operation runs, so the operation can see it
    // is answering a V8 client. Each V8 stub below does the same.
    ctx->rpc_level = VIEW_RPC_LEVEL_V8;
    // Zeroed because it is copied and converted whatever the status: a failed call then sends
    // zeros where it set nothing, not leftover stack bytes.
    view_root_reply_t cur{};
    reply->hdr.status = view_revalidate(ctx, &req->file, &cur.file, &cur.vstat);
    reply->file = cur.file;
    to_v8(cur.vstat, &reply->vstat);
    return 1;
}

int view_getattr_disp(view_getattr_req_t *req, view_getattr_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    // The two null arguments are the scope oid and the visited count, which only the v9plus form
    // returns.
    reply->hdr.status = view_getattr(ctx, &req->file, &reply->file, &reply->vstat, &reply->lvut, nullptr, nullptr);
    return 1;
}

int view_getattr_v8_disp(view_getattr_req_t *req, view_getattr_v8_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp)
{
    ctx->rpc_level = VIEW_RPC_LEVEL_V8;
    view_vstat_t vstat{};
    reply->hdr.status = view_getattr(ctx, &req->file, &reply->file, &vstat, &reply->lvut, nullptr, nullptr);
    to_v8(vstat, &reply->vstat);
    return 1;
}

int view_getattr_v9plus_disp(view_getattr_req_t *req, view_getattr_v9plus_reply_t *reply, view_call_ctx *ctx,
                             ks_svc_req_t *rqstp)
{
    // A signed local takes the operation's count and is cast into the reply's unsigned field; it
    // stays 0 if the operation does not set it.
    int32_t visited = 0;
    reply->hdr.status =
        view_getattr(ctx, &req->file, &reply->file, &reply->vstat, &reply->lvut, &reply->load_scope_oid, &visited);
    reply->last_visited = (uint32_t)visited;
    return 1;
}

int view_replica_root_disp(view_replica_root_req_t *req, view_getattr_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp)
{
    reply->hdr.status = replica_root(req, "", reply, ctx);
    return 1;
}

int view_replica_root_v8_disp(view_replica_root_req_t *req, view_getattr_v8_reply_t *reply, view_call_ctx *ctx,
                              ks_svc_req_t *rqstp)
{
    ctx->rpc_level = VIEW_RPC_LEVEL_V8;
    // The current form is filled first and then copied over member by member, with the vstat going
    // through to_v8 because the V8 reply holds the older record.
    view_getattr_reply_t cur{};
    reply->hdr.status = replica_root(req, "", &cur, ctx);
    reply->file = cur.file;
    reply->lvut = cur.lvut;
    reply->cacheable = cur.cacheable;
    to_v8(cur.vstat, &reply->vstat);
    return 1;
}

int view_replica_root_v9plus_disp(view_replica_root_v9plus_req_t *req, view_getattr_reply_t *reply,
                                  view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    // The tag is what sets this form apart; a null one is sent as an empty string and then acts
    // like the older requests.
    reply->hdr.status = replica_root(req, req->tag != nullptr ? req->tag : "", reply, ctx);
    return 1;
}

int view_find_oid_disp(view_find_oid_req_t *req, view_find_oid_reply_t *reply, view_call_ctx *ctx,
                       ks_svc_req_t *rqstp)
{
    // Of the request's file only the vob uuid is used. The object is named by req->oid, and the
    // file found comes back in the reply.
    reply->hdr.status = view_find_oid(ctx, &req->file.vob_uuid, &req->oid, &reply->file, &reply->vstat);
    return 1;
}

int view_find_oid_v8_disp(view_find_oid_req_t *req, view_find_oid_v8_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *rqstp)
{
    ctx->rpc_level = VIEW_RPC_LEVEL_V8;
    view_vstat_t vstat{};
    reply->hdr.status = view_find_oid(ctx, &req->file.vob_uuid, &req->oid, &reply->file, &vstat);
    to_v8(vstat, &reply->vstat);
    return 1;
}

int view_lookup_disp(view_lookup_req_t *req, view_lookup_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = lookup_into(req, reply, ctx);
    return 1;
}

int view_lookup_v8_disp(view_lookup_req_t *req, view_lookup_v8_reply_t *reply, view_call_ctx *ctx,
                        ks_svc_req_t *rqstp)
{
    ctx->rpc_level = VIEW_RPC_LEVEL_V8;
    // A zeroed reply in the current form, so the copies below are well defined even when the
    // lookup fails early.
    view_lookup_reply_t cur{};
    reply->hdr.status = lookup_into(req, &cur, ctx);
    reply->denial = cur.denial;
    reply->file = cur.file;
    reply->consumed = cur.consumed;
    reply->cacheable = cur.cacheable;
    reply->lvut = cur.lvut;
    to_v8(cur.vstat, &reply->vstat);
    return 1;
}

int view_lookup_ext_disp(view_lookup_ext_req_t *req, view_lookup_ext_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp)
{
    reply->hdr.status = lookup_ext_into(req, reply, &reply->vstat, ctx, nullptr, nullptr);
    return 1;
}

int view_lookup_ext_v8_disp(view_lookup_ext_req_t *req, view_lookup_ext_v8_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp)
{
    ctx->rpc_level = VIEW_RPC_LEVEL_V8;
    view_vstat_t vstat{};
    // The vstat is passed apart from the reply because the V8 reply has a different record in that
    // place; the other members are written straight into it.
    reply->hdr.status = lookup_ext_into(req, reply, &vstat, ctx, nullptr, nullptr);
    to_v8(vstat, &reply->vstat);
    return 1;
}

int view_lookup_ext_v9plus_disp(view_lookup_ext_req_t *req, view_lookup_ext_v9plus_reply_t *reply,
                                view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    int32_t visited = 0;
    // The one extended form that asks for the load scope oid and the visited count; the other two
    // pass null for both.
    reply->hdr.status = lookup_ext_into(req, reply, &reply->vstat, ctx, &reply->load_scope_oid, &visited);
    reply->last_visited = (uint32_t)visited;
    return 1;
}

// The one mkbranch text of each extended-lookup form.
template <class Reply>
static void free_mkbranch(Reply *reply, int flag)
{
    if (flag == 0)
        return;
    // The text was allocated by lookup_ext_into through mkbranch_buf. After a failed allocation
    // the pointer here is null.
    stg_free(reply->mkbranch);
    reply->mkbranch = nullptr;
}

void view_lookup_ext_des(view_lookup_ext_reply_t *reply, int flag) { free_mkbranch(reply, flag); }
void view_lookup_ext_v8_des(view_lookup_ext_v8_reply_t *reply, int flag) { free_mkbranch(reply, flag); }
void view_lookup_ext_v9plus_des(view_lookup_ext_v9plus_reply_t *reply, int flag) { free_mkbranch(reply, flag); }

int view_vob_save_path_disp(view_getattr_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_ops_vob_save_path(ctx, &req->file);
    return 1;
}

int view_recover_disp(view_recover_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_ops_recover(ctx, req->force);
    // Logged after the operation, because the line reports its outcome. The same order holds for
    // dump and load below.
    log_admin_request("Recover", reply->hdr.status, ctx, rqstp);
    return 1;
}

int view_dump_disp(view_recover_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    // Dump and load take the recover request type as well, since its force value is all they read
    // from the request.
    reply->hdr.status = view_ops_dump(ctx, req->force);
    log_admin_request("Dump", reply->hdr.status, ctx, rqstp);
    return 1;
}

int view_load_disp(view_recover_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp)
{
    reply->hdr.status = view_ops_load(ctx, req->force);
    log_admin_request("Load", reply->hdr.status, ctx, rqstp);
    return 1;
}
