// Build sessions: opened by procedure 46, named by the build handle of every
// request, closed by procedure 31. Ids are time stamps never later than now.
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "lib/ks/imsg.h"
#include "lib/ks/stg.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/view_server.h"
#include "lib/view/view_msg.h"

// Keeps the build sessions in a linked list that ends in a static default record with id 0.
// Opening a session allocates a record, gives it an id and a reference time and links it in; a
// request's handle is then resolved to that record, or to the default when no id matches. Closing
// unlinks and frees the record, then drops what the lookup caches and the view database hold under
// the id. The functions that search or add to the list create it on first use.
bldr_rec_t bldr_default_bld_rec{};
int bldr_session_sleeps = 0;

namespace {

llist_d_t bldr_session_root = LLIST_D_HEAD_INITIALIZER;
bool bldr_made = false;

void bldr_make_list()
{
    // Linking the static record a second time would corrupt the list, so the flag lets this run
    // from every entry point that needs it.
    if (bldr_made)
        return;
    bldr_made = true;
    memset(&bldr_default_bld_rec, 0, sizeof bldr_default_bld_rec);
    llist_d_insert(&bldr_session_root, &bldr_default_bld_rec, &bldr_default_bld_rec.link, LLIST_D_INSERT_FRONT);
}

bool trace_view(int level) { return IMSG_TRACING("view", level); }

} // namespace

bldr_rec_t *bldr_get_bld_rec(const view_bhandle_t *handle, int *status)
{
    bldr_make_list();
    *status = 0;
    for (llist_d_t *e = llist_d_first(&bldr_session_root); e != nullptr; e = llist_d_next(&bldr_session_root, e)) {
        auto *rec = static_cast<bldr_rec_t *>(e->data);
        if (rec->id == handle->build_session)
            return rec;
    }
    // An unknown id is no error to the caller: *status stays 0 and the default record is returned,
    // never null.
    if (trace_view(1))
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_INVALID_BHANDLE, (long)handle->build_session);
    return &bldr_default_bld_rec;
}

tbs_status_t view_bld_session_flags(view_call_ctx *ctx, const tbs_timeval_t *ref_time, uint32_t flags, uint32_t *id)
{
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_WRITE);
    if (st != 0)
        return st;
    bldr_make_list();
    auto *rec = static_cast<bldr_rec_t *>(stg_malloc(sizeof(bldr_rec_t)));
    if (rec == nullptr) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, __FILE__, __LINE__, nullptr);
        return 1008;
    }
    memset(rec, 0, sizeof *rec);
    // The counter moves on with each session, so two opened in the same second differ: with the
    // clock at 1000, ids 1000 and 1001 are given and the second waits until the clock reads 1001.
    rec->id = view_bld_session_time++;
    // An id is a time stamp: never hand out one later than the clock.
    while (rec->id > (uint32_t)time(nullptr)) {
        sleep(1);
        bldr_session_sleeps++;
        if (trace_view(1) && bldr_session_sleeps % 5 == 0)
            imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_BLD_SLEEPS, bldr_session_sleeps);
    }
    // A reference time of zero in both fields means none was given, and the view's own time is
    // used.
    if (ref_time->tv_sec != 0 || ref_time->tv_usec != 0)
        rec->ref_time = *ref_time;
    else
        rec->ref_time = view_time;
    rec->flags = flags;
    // New records go in front, which keeps the default last. The list owns the record until the
    // session is closed or bldr_reset runs.
    llist_d_insert(&bldr_session_root, rec, &rec->link, LLIST_D_INSERT_FRONT);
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
    // Id 0 belongs to the static default record, which must not be freed.
    if (id == 0) {
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_INVALID_BHANDLE, (long)id);
        return 1072;
    }
    bldr_make_list();
    llist_d_t *e = llist_d_first(&bldr_session_root);
    while (e != nullptr) {
        // The link lies inside the record, so the next element is read before the record is freed.
        llist_d_t *next = llist_d_next(&bldr_session_root, e);
        auto *rec = static_cast<bldr_rec_t *>(e->data);
        if (rec != &bldr_default_bld_rec && rec->id == id) {
            llist_d_remove(e);
            if (ctx->bld_rec == rec)
                ctx->bld_rec = nullptr;
            stg_free(rec);
        }
        e = next;
    }
    // This and the database clean-up run even when no record matched, so an id the list does not
    // know still loses its holds.
    lookup_flush_build_session(id);
    // The session's holds on derived objects end with it; a failure is
    // reported and leaves them to the next start-up's clean-up.
    (void)view_db_rm_build_session(id);
    ctx->bld_rec = nullptr;
    return 0;
}

tbs_status_t view_bld_get_ref_time(view_call_ctx *ctx, tbs_timeval_t *ref_time)
{
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_READ);
    if (st != 0)
        return st;
    // Without a session, as after a close, the time reads as zero.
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
        // The default record stays linked and bldr_made stays set, so the list remains usable. No
        // call context may keep a pointer to a freed record.
        if (rec != &bldr_default_bld_rec) {
            llist_d_remove(e);
            stg_free(rec);
        }
        e = next;
    }
}
