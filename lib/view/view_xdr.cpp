// XDR routines of the view protocol's shared types, headers, handles,
// attribute records, namespace requests and replies, and the contact,
// build-session, text-mode and statistics records.
#include "lib/view/view_xdr.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "lib/ks/mem/stg.h"

namespace {

// The three wrappers give the library routines one exact type, bool_t (XDR *, T *). x_words falls
// back on x_u32, and x_u32 and x_i32 are also handed as element routines to x_lr_array_of, whose
// template parameter needs that type. Under XDR_FREE the library routines do nothing and return
// TRUE, so a caller may pass plain words through them while freeing.
bool_t x_u32(XDR *xdrs, uint32_t *v) { return xdr_u_int32_t(xdrs, v); }
bool_t x_i32(XDR *xdrs, int32_t *v) { return xdr_int32_t(xdrs, v); }
bool_t x_bool(XDR *xdrs, bool_t *v) { return xdr_bool(xdrs, v); }

// A run of plain words: through the stream's inline buffer when it gives
// one, else word by word; the bytes on the wire are the same. Nothing to do
// under XDR_FREE.
bool_t x_words(XDR *xdrs, uint32_t *const *words, unsigned n)
{
    // Must come before the inline request: under XDR_FREE a stream that gave a buffer would take
    // the non-encode branch below and overwrite the words from it.
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // Room is asked for the whole run at once, 4 bytes a word, so five words need 20 bytes. A
    // stream that cannot give it in one piece returns NULL and stays where it was, which lets the
    // loop at the end start from the same place.
    int32_t *buf = XDR_INLINE(xdrs, n * 4);
    if (buf != nullptr) {
        for (unsigned i = 0; i < n; i++) {
            // The IXDR macros move buf on by one word, so the order of the pointers in words is
            // the order on the wire.
            if (xdrs->x_op == XDR_ENCODE)
                IXDR_PUT_U_INT32(buf, *words[i]);
            else
                *words[i] = IXDR_GET_U_INT32(buf);
        }
        return TRUE;
    }
    // A failure part way leaves the earlier words already read or written. Nothing is rolled back,
    // so the caller has to give up the record.
    for (unsigned i = 0; i < n; i++)
        if (!x_u32(xdrs, words[i]))
            return FALSE;
    return TRUE;
}

// A string of at most max bytes; a NULL pointer is encoded as "".
bool_t x_string(XDR *xdrs, char **s, u_int max) { return tbs_xdr_string(xdrs, s, max); }

// The reply header at the start of a reply record (skipped under XDR_FREE);
// *more tells whether the body follows (status 0). Under XDR_FREE the same
// test means a body's strings are released only when it was sent.
bool_t x_reply_start(XDR *xdrs, view_hdr_reply_t *h, bool *more)
{
    if (!xdr_view_hdr_reply_t(xdrs, h))
        return FALSE;
    *more = h->status == 0;
    return TRUE;
}

bool_t x_reply_hdr(XDR *xdrs, view_hdr_reply_t *h) { return xdr_view_hdr_reply_t(xdrs, h); }

// The five items of the v8 attributes in wire order. It has no XDR_FREE test of its own:
// xdr_view_vstat_v8_t returns before calling it. xdr_view_vstat_t codes the same five items first,
// so the two lists have to stay in step.
bool_t x_vstat_v8_fields(XDR *xdrs, view_vstat_v8_t *vs)
{
    return xdr_tbs_fstat_db_t(xdrs, &vs->fstat) && x_u32(xdrs, &vs->mtype) && xdr_tbs_oid_t(xdrs, &vs->elem_oid) &&
           xdr_tbs_oid_t(xdrs, &vs->obj_oid) && xdr_timeval(xdrs, &vs->event_time);
}

} // namespace

// --- Shared types ---------------------------------------------------------------------------

bool_t xdr_ks_canon_pname_p_t(XDR *xdrs, ks_canon_pname_p_t *path) { return x_string(xdrs, path, VIEW_CANON_PNAME_MAX); }
// The string routines have to be reached under XDR_FREE as well, since that pass is what releases
// decoded text. This is why the records below guard their plain words with an XDR_FREE test but
// leave their strings unguarded.
bool_t xdr_tbs_name_t(XDR *xdrs, tbs_name_p_t *name) { return x_string(xdrs, name, VIEW_MAX_NAME); }
bool_t xdr_tbs_pname_t(XDR *xdrs, tbs_pname_p_t *path) { return x_string(xdrs, path, VIEW_MAX_PATH); }
bool_t xdr_xid_t(XDR *xdrs, xid_t *xid) { return x_u32(xdrs, xid); }
bool_t xdr_time_t(XDR *xdrs, uint32_t *t) { return x_u32(xdrs, t); }

// --- Basic records ------------------------------------------------------------------------

bool_t xdr_view_bhandle_t(XDR *xdrs, view_bhandle_t *h)
{
    // The fields are collected by pointer, so they need not be adjacent in the struct. The order
    // in this array is the wire order, whatever the struct's layout.
    uint32_t *w[] = {&h->build_session, &h->reserved};
    return x_words(xdrs, w, 2);
}

// Opens the requests below. On the wire it takes two words, the 16-byte view uuid and the two
// words of the build handle: 8 + 16 + 8 = 32 bytes. It holds no memory, so XDR_FREE returns TRUE
// at once and the && chains of the callers go on to their strings.
bool_t xdr_view_hdr_req_t(XDR *xdrs, view_hdr_req_t *h)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    uint32_t *w[] = {&h->time, &h->xid};
    return x_words(xdrs, w, 2) && xdr_tbs_uuid_t(xdrs, &h->view_uuid) && xdr_view_bhandle_t(xdrs, &h->bhandle);
}

bool_t xdr_view_hdr_reply_t(XDR *xdrs, view_hdr_reply_t *h)
{
    // The signed status travels as an unsigned word through a local copy: -1 goes out as
    // 0xFFFFFFFF and is cast back to -1 on decoding.
    uint32_t status = (uint32_t)h->status;
    uint32_t *w[] = {&h->xid, &status};
    if (!x_words(xdrs, w, 2))
        return FALSE;
    // Written back on decoding alone, so encoding and freeing leave the caller's header untouched.
    // Freeing depends on that, because x_reply_start reads the status from memory to decide
    // whether a body exists.
    if (xdrs->x_op == XDR_DECODE)
        h->status = (int32_t)status;
    return TRUE;
}

bool_t xdr_view_build_session_t(XDR *xdrs, view_build_session_t *id) { return x_u32(xdrs, id); }
bool_t xdr_view_name_state_t(XDR *xdrs, view_name_state_t *state) { return x_u32(xdrs, state); }
bool_t xdr_view_handle_t(XDR *xdrs, view_handle_t *h) { return xdr_tbs_uuid_t(xdrs, &h->view_uuid); }

bool_t xdr_view_fhandle_t(XDR *xdrs, view_fhandle_t *fh)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // The uuid is coded first and the five words follow as one run, 16 + 20 = 36 bytes in all.
    uint32_t *w[] = {&fh->obj_dbid, &fh->elem_dbid, &fh->gen, &fh->flags, &fh->reserved};
    return xdr_tbs_uuid_t(xdrs, &fh->vob_uuid) && x_words(xdrs, w, 5);
}

bool_t xdr_view_vstat_t(XDR *xdrs, view_vstat_t *vs)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // The first five items are those of the v8 form; rolemap_oid and acl_time come after them.
    // Nothing on the wire tells the two forms apart, so both ends have to pick the same routine.
    return xdr_tbs_fstat_db_t(xdrs, &vs->fstat) && x_u32(xdrs, &vs->mtype) && xdr_tbs_oid_t(xdrs, &vs->elem_oid) &&
           xdr_tbs_oid_t(xdrs, &vs->obj_oid) && xdr_timeval(xdrs, &vs->event_time) &&
           xdr_tbs_oid_t(xdrs, &vs->rolemap_oid) && xdr_timeval(xdrs, &vs->acl_time);
}

bool_t xdr_view_vstat_v8_t(XDR *xdrs, view_vstat_v8_t *vs)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return x_vstat_v8_fields(xdrs, vs);
}

bool_t xdr_view_set_attr_t(XDR *xdrs, view_set_attr_t *sa)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // These three go out as they stand whatever the mask says. On encoding the mask then decides
    // which owner and group are sent.
    if (!x_u32(xdrs, &sa->mask) || !x_u32(xdrs, &sa->type) || !x_u32(xdrs, &sa->mode))
        return FALSE;
    if (xdrs->x_op == XDR_ENCODE) {
        // Owner and group go out only when the mask selects them.
        credutl_sid_t usid = (sa->mask & VIEW_SATTR_USID) ? sa->usid : CREDUTL_SID_DONTCARE;
        // An id the mask does not select is replaced by CREDUTL_SID_DONTCARE rather than left out,
        // so the order of items never depends on the mask and the decoder needs no test. The
        // substitution is made in locals, which keeps the caller's record as it was.
        credutl_sid_t gsid = (sa->mask & VIEW_SATTR_GSID) ? sa->gsid : CREDUTL_SID_DONTCARE;
        if (!xdr_credutl_sid_t(xdrs, &usid) || !xdr_credutl_sid_t(xdrs, &gsid))
            return FALSE;
    } else if (!xdr_credutl_sid_t(xdrs, &sa->usid) || !xdr_credutl_sid_t(xdrs, &sa->gsid)) {
        return FALSE;
    }
    // The 64-bit size goes as two words, low word first: 0x100000002 is sent as 2, then 1. XDR's
    // own 64-bit integers put the high word first, so a library hyper routine would not give the
    // same bytes.
    uint32_t lo = (uint32_t)sa->size;
    uint32_t hi = (uint32_t)(sa->size >> 32);
    if (!x_u32(xdrs, &lo) || !x_u32(xdrs, &hi))
        return FALSE;
    // The halves are joined on decoding alone. The cast before the shift matters, since shifting a
    // 32-bit value by 32 is undefined.
    if (xdrs->x_op == XDR_DECODE)
        sa->size = ((uint64_t)hi << 32) | lo;
    return xdr_timeval(xdrs, &sa->atime) && xdr_timeval(xdrs, &sa->mtime);
}

bool_t xdr_view_dir_mod_t(XDR *xdrs, view_dir_mod_t *dm)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return xdr_view_vstat_t(xdrs, &dm->vstat) && x_bool(xdrs, &dm->unchanged);
}

bool_t xdr_view_dir_mod_v8_t(XDR *xdrs, view_dir_mod_v8_t *dm)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return xdr_view_vstat_v8_t(xdrs, &dm->vstat) && x_bool(xdrs, &dm->unchanged);
}

bool_t xdr_view_dir_arg_t(XDR *xdrs, view_dir_arg_t *da)
{
    // There is no XDR_FREE test because the name must be reached when freeing; the handle routine
    // before it returns TRUE at once in that case.
    return xdr_view_fhandle_t(xdrs, &da->dir) && xdr_tbs_name_t(xdrs, &da->name);
}

bool_t xdr_view_eacl_cursor_t(XDR *xdrs, view_eacl_cursor_t *c)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return xdr_timeval(xdrs, &c->acl_time) && x_u32(xdrs, &c->pos);
}

// --- Namespace requests ------------------------------------------------------------------

bool_t xdr_view_null_req_t(XDR *xdrs, view_null_req_t *r) { return xdr_view_hdr_req_t(xdrs, &r->hdr); }

bool_t xdr_view_getattr_req_t(XDR *xdrs, view_getattr_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_fhandle_t(xdrs, &r->file);
}

bool_t xdr_view_dir_req_t(XDR *xdrs, view_dir_req_t *r)
{
    // The pattern of the requests below: the && chain is the wire order and stops at the first
    // item that fails. Under XDR_FREE the header and handle return TRUE, the name is released, and
    // the guarded tail is skipped.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_fhandle_t(xdrs, &r->dir) && xdr_tbs_name_t(xdrs, &r->name) &&
           (xdrs->x_op == XDR_FREE || xdr_timeval(xdrs, &r->dir_mtime));
}

bool_t xdr_view_lookup_req_t(XDR *xdrs, view_lookup_req_t *r)
{
    // The guard is bracketed around mode alone so that the chain still reaches residual when
    // freeing. Widening it over the rest would leave the second string unreleased.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_fhandle_t(xdrs, &r->dir) && xdr_tbs_name_t(xdrs, &r->name) &&
           (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->mode)) && xdr_ks_canon_pname_p_t(xdrs, &r->residual);
}

bool_t xdr_view_replica_root_req_t(XDR *xdrs, view_replica_root_req_t *r)
{
    // unused_uuid still takes its 16 bytes on the wire. Dropping it would shift the items after
    // it, and the peer would read them wrongly.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_tbs_uuid_t(xdrs, &r->unused_uuid) &&
           xdr_tbs_uuid_t(xdrs, &r->replica_uuid) && x_string(xdrs, &r->host, VIEW_MAX_NAME) &&
           x_string(xdrs, &r->host_path, VIEW_MAX_PATH) && (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->root_kind)) &&
           xdr_ks_canon_pname_p_t(xdrs, &r->residual);
}

bool_t xdr_view_setattr_req_t(XDR *xdrs, view_setattr_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_fhandle_t(xdrs, &r->file) &&
           xdr_view_set_attr_t(xdrs, &r->sattr);
}

bool_t xdr_view_readlink_req_t(XDR *xdrs, view_readlink_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_fhandle_t(xdrs, &r->file) &&
           (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->limit));
}

bool_t xdr_view_create_req_t(XDR *xdrs, view_create_req_t *r)
{
    // path_limit and dir_mtime share one guard since no string follows them. An item with memory
    // of its own added at the end would have to stand outside the brackets.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_fhandle_t(xdrs, &r->dir) && xdr_tbs_name_t(xdrs, &r->name) &&
           xdr_view_set_attr_t(xdrs, &r->sattr) &&
           (xdrs->x_op == XDR_FREE || (x_u32(xdrs, &r->path_limit) && xdr_timeval(xdrs, &r->dir_mtime)));
}

bool_t xdr_view_mkdir_req_t(XDR *xdrs, view_mkdir_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_fhandle_t(xdrs, &r->dir) && xdr_tbs_name_t(xdrs, &r->name) &&
           xdr_view_set_attr_t(xdrs, &r->sattr) && (xdrs->x_op == XDR_FREE || xdr_timeval(xdrs, &r->dir_mtime));
}

bool_t xdr_view_symlink_req_t(XDR *xdrs, view_symlink_req_t *r)
{
    // The link text is coded before the attributes, so both strings are dealt with before the
    // guarded time at the end.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_fhandle_t(xdrs, &r->dir) && xdr_tbs_name_t(xdrs, &r->name) &&
           xdr_ks_canon_pname_p_t(xdrs, &r->text) && xdr_view_set_attr_t(xdrs, &r->sattr) &&
           (xdrs->x_op == XDR_FREE || xdr_timeval(xdrs, &r->dir_mtime));
}

bool_t xdr_view_link_req_t(XDR *xdrs, view_link_req_t *r)
{
    // Two handles follow each other here, the existing target first and then the directory that
    // gets the name. They have the same type, so swapping them would still compile and decode
    // without an error.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_fhandle_t(xdrs, &r->target) &&
           xdr_view_fhandle_t(xdrs, &r->dir) && xdr_tbs_name_t(xdrs, &r->name) &&
           (xdrs->x_op == XDR_FREE || xdr_timeval(xdrs, &r->dir_mtime));
}

bool_t xdr_view_rename_req_t(XDR *xdrs, view_rename_req_t *r)
{
    // Each handle is followed by its own name, source pair first. A single directory time is sent,
    // that of the destination.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_fhandle_t(xdrs, &r->from_dir) &&
           xdr_tbs_name_t(xdrs, &r->from_name) && xdr_view_fhandle_t(xdrs, &r->to_dir) &&
           xdr_tbs_name_t(xdrs, &r->to_name) && (xdrs->x_op == XDR_FREE || xdr_timeval(xdrs, &r->to_dir_mtime));
}

bool_t xdr_view_readdir_req_t(XDR *xdrs, view_readdir_req_t *r)
{
    if (!xdr_view_hdr_req_t(xdrs, &r->hdr) || !xdr_view_fhandle_t(xdrs, &r->dir))
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    int32_t zero = 0; // always sent as 0; whatever is read is discarded
    return x_u32(xdrs, &r->cookie) && x_i32(xdrs, &zero) && x_u32(xdrs, &r->size);
}

bool_t xdr_view_readdir_ext_req_t(XDR *xdrs, view_readdir_ext_req_t *r)
{
    if (!xdr_view_hdr_req_t(xdrs, &r->hdr) || !xdr_view_fhandle_t(xdrs, &r->dir))
        return FALSE;
    int32_t zero = 0;
    // The guard is split in two because the name lies between the plain words: freeing has to skip
    // cookie and zero, go through the name, and then skip flags and size. The zero word is sent as
    // 0 and dropped when read, as in the plain form.
    if (xdrs->x_op != XDR_FREE && (!x_u32(xdrs, &r->cookie) || !x_i32(xdrs, &zero)))
        return FALSE;
    if (!xdr_tbs_name_t(xdrs, &r->name))
        return FALSE;
    return xdrs->x_op == XDR_FREE || (x_u32(xdrs, &r->flags) && x_u32(xdrs, &r->size));
}

bool_t xdr_view_invalidate_req_t(XDR *xdrs, view_invalidate_req_t *r)
{
    // kind is guarded by itself in front; the chain then goes on to the name even when freeing, so
    // that its text is released.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->kind)) &&
           xdr_tbs_uuid_t(xdrs, &r->replica_uuid) && xdr_tbs_oid_t(xdrs, &r->oid) && xdr_tbs_name_t(xdrs, &r->name);
}

bool_t xdr_view_change_mtype_req_t(XDR *xdrs, view_change_mtype_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_fhandle_t(xdrs, &r->file) &&
           (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->mtype));
}

bool_t xdr_view_change_oid_req_t(XDR *xdrs, view_change_oid_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_fhandle_t(xdrs, &r->file) &&
           (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->mode));
}

bool_t xdr_view_gpath_req_t(XDR *xdrs, view_gpath_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_fhandle_t(xdrs, &r->file) &&
           (xdrs->x_op == XDR_FREE ||
            (x_i32(xdrs, &r->extended) && x_u32(xdrs, &r->path_limit) && x_u32(xdrs, &r->ext_path_limit)));
}

bool_t xdr_view_getprop_req_t(XDR *xdrs, view_getprop_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->prop));
}

bool_t xdr_view_eacl_rolemap_req_t(XDR *xdrs, view_eacl_rolemap_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_tbs_uuid_t(xdrs, &r->vob_uuid) &&
           xdr_tbs_oid_t(xdrs, &r->obj_oid) && xdr_view_eacl_cursor_t(xdrs, &r->cursor);
}

// --- Namespace replies ---------------------------------------------------------------------
//
// Under XDR_FREE the header and attribute groups are skipped; only the path
// strings of a reply that was sent whole (status 0) are handed on.

bool_t xdr_view_null_reply_t(XDR *xdrs, view_null_reply_t *r) { return x_reply_hdr(xdrs, &r->hdr); }

// Codes the header and returns from the enclosing function: FALSE when coding fails, TRUE when the
// status is not 0 and so no body follows. What stands after it therefore runs for status 0 only,
// also under XDR_FREE. It declares a local named more, so it can be used once in a scope, and the
// last semicolon is the caller's.
#define REPLY_START(r)                                   \
    bool more = false;                                   \
    if (!x_reply_start(xdrs, &(r)->hdr, &more))          \
        return FALSE;                                    \
    if (!more)                                           \
        return TRUE

bool_t xdr_view_dir_reply_t(XDR *xdrs, view_dir_reply_t *r)
{
    REPLY_START(r);
    // No XDR_FREE test is needed after the macro, because the attribute routine returns TRUE at
    // once when freeing.
    return xdr_view_vstat_t(xdrs, &r->vstat);
}

bool_t xdr_view_dir_v8_reply_t(XDR *xdrs, view_dir_v8_reply_t *r)
{
    REPLY_START(r);
    return xdr_view_vstat_v8_t(xdrs, &r->vstat);
}

bool_t xdr_view_dir_mod_reply_t(XDR *xdrs, view_dir_mod_reply_t *r)
{
    REPLY_START(r);
    return xdr_view_dir_mod_t(xdrs, &r->dir);
}

bool_t xdr_view_dir_mod_v8_reply_t(XDR *xdrs, view_dir_mod_v8_reply_t *r)
{
    REPLY_START(r);
    return xdr_view_dir_mod_v8_t(xdrs, &r->dir);
}

bool_t xdr_view_root_reply_t(XDR *xdrs, view_root_reply_t *r)
{
    REPLY_START(r);
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return xdr_view_vstat_t(xdrs, &r->vstat) && xdr_view_fhandle_t(xdrs, &r->file) && x_bool(xdrs, &r->flag);
}

bool_t xdr_view_root_v8_reply_t(XDR *xdrs, view_root_v8_reply_t *r)
{
    REPLY_START(r);
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return xdr_view_vstat_v8_t(xdrs, &r->vstat) && xdr_view_fhandle_t(xdrs, &r->file) && x_bool(xdrs, &r->flag);
}

// The head of a lookup reply: the header, then the denial word, which goes
// out whatever the status. FALSE on a coding failure; *body is set when the
// rest of the reply follows (status 0, not freeing).
static bool_t x_lookup_head(XDR *xdrs, view_hdr_reply_t *hdr, uint32_t *denial, bool *body)
{
    *body = false;
    // Uses x_reply_hdr and not REPLY_START, since that macro would return on a nonzero status
    // before the denial word was coded.
    if (!x_reply_hdr(xdrs, hdr))
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // The mask is applied to the caller's reply itself, so after encoding the field has lost the
    // bits outside VIEW_NAME_STATE_REPLY_MASK. The decoder keeps the word as it arrives.
    if (xdrs->x_op == XDR_ENCODE)
        *denial &= VIEW_NAME_STATE_REPLY_MASK;
    if (!x_u32(xdrs, denial))
        return FALSE;
    *body = hdr->status == 0;
    return TRUE;
}

bool_t xdr_view_lookup_reply_t(XDR *xdrs, view_lookup_reply_t *r)
{
    bool body;
    if (!x_lookup_head(xdrs, &r->hdr, &r->denial, &body))
        return FALSE;
    // body is false both when freeing and when the status is nonzero. Either way the reply is
    // complete: nothing in the rest of it is released by this routine.
    if (!body)
        return TRUE;
    return xdr_view_fhandle_t(xdrs, &r->file) && xdr_view_vstat_t(xdrs, &r->vstat) && x_u32(xdrs, &r->consumed) &&
           x_bool(xdrs, &r->cacheable) && xdr_timeval(xdrs, &r->lvut);
}

bool_t xdr_view_lookup_v8_reply_t(XDR *xdrs, view_lookup_v8_reply_t *r)
{
    bool body;
    if (!x_lookup_head(xdrs, &r->hdr, &r->denial, &body))
        return FALSE;
    if (!body)
        return TRUE;
    return xdr_view_fhandle_t(xdrs, &r->file) && xdr_view_vstat_v8_t(xdrs, &r->vstat) && x_u32(xdrs, &r->consumed) &&
           x_bool(xdrs, &r->cacheable) && xdr_timeval(xdrs, &r->lvut);
}

bool_t xdr_view_getattr_reply_t(XDR *xdrs, view_getattr_reply_t *r)
{
    // The reply has three shapes: status 0 brings the whole body, TBS_ST_EACCES brings the header
    // and one word (8 + 4 = 12 bytes), and another status brings the 8-byte header alone. The
    // decoder picks the shape from the status it has just read, so the header must be coded first.
    if (!x_reply_hdr(xdrs, &r->hdr))
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // Masking comes before the status tests because the denial word goes out on two of the paths
    // below. As in the lookup replies, the caller's field is changed in place.
    if (xdrs->x_op == XDR_ENCODE)
        r->denial &= VIEW_NAME_STATE_REPLY_MASK;
    if (r->hdr.status == TBS_ST_EACCES) // access denied: the denial word alone
        return x_u32(xdrs, &r->denial);
    if (r->hdr.status != 0)
        return TRUE;
    // On success the denial word stands between the attributes and the handle, not directly after
    // the header as in a lookup reply.
    return xdr_view_vstat_t(xdrs, &r->vstat) && x_u32(xdrs, &r->denial) && xdr_view_fhandle_t(xdrs, &r->file) &&
           xdr_timeval(xdrs, &r->lvut) && x_bool(xdrs, &r->cacheable);
}

bool_t xdr_view_getattr_v8_reply_t(XDR *xdrs, view_getattr_v8_reply_t *r)
{
    // This form has no denial word, so the macro fits: a refused request is answered with the
    // header alone, with TBS_ST_EACCES as with other nonzero statuses.
    REPLY_START(r);
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return xdr_view_vstat_v8_t(xdrs, &r->vstat) && xdr_view_fhandle_t(xdrs, &r->file) &&
           xdr_timeval(xdrs, &r->lvut) && x_bool(xdrs, &r->cacheable);
}

bool_t xdr_view_readlink_reply_t(XDR *xdrs, view_readlink_reply_t *r)
{
    REPLY_START(r);
    // length is a word of its own in front of the text. An XDR string carries its own count as
    // well, and nothing here compares the two.
    return (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->length)) && xdr_ks_canon_pname_p_t(xdrs, &r->text);
}

bool_t xdr_view_cltxt_reply_t(XDR *xdrs, view_cltxt_reply_t *r)
{
    REPLY_START(r);
    // Two separate guards, because the path between the plain items must be reached when freeing.
    return (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->length)) && xdr_ks_canon_pname_p_t(xdrs, &r->path) &&
           (xdrs->x_op == XDR_FREE || x_bool(xdrs, &r->in_vob));
}

bool_t xdr_view_create_reply_t(XDR *xdrs, view_create_reply_t *r)
{
    REPLY_START(r);
    // The condition is written as a failure test so that freeing falls through to the path below.
    // The handle, both attribute groups and the length are skipped in that case.
    if (xdrs->x_op != XDR_FREE &&
        (!xdr_view_fhandle_t(xdrs, &r->file) || !xdr_view_vstat_t(xdrs, &r->vstat) ||
         !xdr_view_dir_mod_t(xdrs, &r->dir) || !x_u32(xdrs, &r->path_length)))
        return FALSE;
    return xdr_ks_canon_pname_p_t(xdrs, &r->path);
}

bool_t xdr_view_create_v8_reply_t(XDR *xdrs, view_create_v8_reply_t *r)
{
    REPLY_START(r);
    // dir_vstat and unchanged are coded one after the other, which gives the same bytes as a
    // view_dir_mod_v8_t. On the wire the layout therefore matches xdr_view_create_reply_t apart
    // from the shorter attributes.
    if (xdrs->x_op != XDR_FREE &&
        (!xdr_view_fhandle_t(xdrs, &r->file) || !xdr_view_vstat_v8_t(xdrs, &r->vstat) ||
         !xdr_view_vstat_v8_t(xdrs, &r->dir_vstat) || !x_bool(xdrs, &r->unchanged) || !x_u32(xdrs, &r->path_length)))
        return FALSE;
    return xdr_ks_canon_pname_p_t(xdrs, &r->path);
}

bool_t xdr_view_symlink_reply_t(XDR *xdrs, view_symlink_reply_t *r)
{
    REPLY_START(r);
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // dir_vstat followed by unchanged is the wire form of a view_dir_mod_t, though the struct
    // keeps them as two fields.
    return xdr_view_fhandle_t(xdrs, &r->file) && xdr_view_vstat_t(xdrs, &r->vstat) &&
           xdr_view_vstat_t(xdrs, &r->dir_vstat) && x_bool(xdrs, &r->unchanged);
}

bool_t xdr_view_symlink_v8_reply_t(XDR *xdrs, view_symlink_v8_reply_t *r)
{
    REPLY_START(r);
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return xdr_view_fhandle_t(xdrs, &r->file) && xdr_view_vstat_v8_t(xdrs, &r->vstat) &&
           xdr_view_vstat_v8_t(xdrs, &r->dir_vstat) && x_bool(xdrs, &r->unchanged);
}

bool_t xdr_view_gpath_reply_t(XDR *xdrs, view_gpath_reply_t *r)
{
    REPLY_START(r);
    // Each path has its length word in front, and each word its own guard, so that under XDR_FREE
    // both strings are still passed on.
    return (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->path_length)) && xdr_ks_canon_pname_p_t(xdrs, &r->path) &&
           (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->ext_path_length)) &&
           xdr_ks_canon_pname_p_t(xdrs, &r->ext_path);
}

bool_t xdr_view_getprop_reply_t(XDR *xdrs, view_getprop_reply_t *r)
{
    if (!x_reply_hdr(xdrs, &r->hdr))
        return FALSE;
    return xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->value); // sent whatever the status
}

// --- Contact, build sessions, text mode, statistics ------------------------------------------

bool_t xdr_view_contact_req_t(XDR *xdrs, view_contact_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->version));
}

bool_t xdr_view_contact_reply_t(XDR *xdrs, view_contact_reply_t *r)
{
    // REPLY_START would drop the body on a nonzero status; here version and view_uuid go out
    // whatever the status, so a client can read them from a refusal too.
    if (!x_reply_hdr(xdrs, &r->hdr))
        return FALSE;
    return xdrs->x_op == XDR_FREE || (x_u32(xdrs, &r->version) && xdr_tbs_uuid_t(xdrs, &r->view_uuid));
}

bool_t xdr_view_bld_session_flags_req_t(XDR *xdrs, view_bld_session_flags_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) &&
           (xdrs->x_op == XDR_FREE || (xdr_timeval(xdrs, &r->ref_time) && x_u32(xdrs, &r->flags)));
}

bool_t xdr_view_bld_session_free_req_t(XDR *xdrs, view_bld_session_free_req_t *r)
{
    // The header has to be decoded before the id, since the fallback below takes its value from
    // the build handle in that header.
    if (!xdr_view_hdr_req_t(xdrs, &r->hdr))
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // An old client sends no id: the session is the one of the build handle.
    if (!xdr_view_build_session_t(xdrs, &r->id)) {
        // A failed read counts as a missing id, which works because the id is the last item of the
        // request. A failed write stays an error. With build_session 7 in the header and no
        // further bytes, id becomes 7 and the request decodes.
        if (xdrs->x_op != XDR_DECODE)
            return FALSE;
        r->id = r->hdr.bhandle.build_session;
    }
    return TRUE;
}

bool_t xdr_view_bld_session_reply_t(XDR *xdrs, view_bld_session_reply_t *r)
{
    REPLY_START(r);
    return xdrs->x_op == XDR_FREE || xdr_view_build_session_t(xdrs, &r->id);
}

bool_t xdr_view_bld_get_ref_time_reply_t(XDR *xdrs, view_bld_get_ref_time_reply_t *r)
{
    REPLY_START(r);
    return xdrs->x_op == XDR_FREE || xdr_timeval(xdrs, &r->ref_time);
}

bool_t xdr_view_get_text_mode_reply_t(XDR *xdrs, view_get_text_mode_reply_t *r)
{
    // The text mode follows the header whatever the status, so the early return of REPLY_START is
    // not wanted here.
    if (!x_reply_hdr(xdrs, &r->hdr))
        return FALSE;
    return xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->text_mode);
}

// Both users get their memory handling from xdr_array: it refuses a count above
// VIEW_STATS_MAX_WORDS when coding, allocates the array when *words is NULL on decoding, and
// releases it and clears the pointer under XDR_FREE.
static bool_t x_u32_array(XDR *xdrs, u_int *count, uint32_t **words)
{
    return xdr_array(xdrs, (char **)words, count, VIEW_STATS_MAX_WORDS, sizeof(uint32_t), (xdrproc_t)xdr_u_int32_t);
}

bool_t xdr_view_statistics_reply_t(XDR *xdrs, view_statistics_reply_t *r)
{
    // When freeing, the macro looks at the status in memory, so the array is released for status 0
    // alone. The status has to keep its decoded value until the reply has been freed.
    REPLY_START(r);
    return x_u32_array(xdrs, &r->num_entries, &r->entries);
}

bool_t xdr_view_set_values_req_t(XDR *xdrs, view_set_values_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && x_u32_array(xdrs, &r->num_entries, &r->entries);
}

bool_t xdr_view_vob_create_req_t(XDR *xdrs, view_vob_create_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_tbs_uuid_t(xdrs, &r->replica_uuid) &&
           x_string(xdrs, &r->host, 255) && x_string(xdrs, &r->path, 1023);
}

bool_t xdr_view_vob_get_path_req_t(XDR *xdrs, view_vob_get_path_req_t *r)
{
    // The two sizes have no guard; x_u32 does nothing and returns TRUE under XDR_FREE.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_tbs_uuid_t(xdrs, &r->replica_uuid) &&
           x_u32(xdrs, &r->host_size) && x_u32(xdrs, &r->path_size);
}

bool_t xdr_view_vob_get_path_reply_t(XDR *xdrs, view_vob_get_path_reply_t *r)
{
    REPLY_START(r);
    return x_string(xdrs, &r->host, 63) && x_string(xdrs, &r->path, 1023);
}

// --- Server control, repositories, config specs, containers, derived objects -----------------

static_assert(sizeof(tbs_uuid_t) == 16 && sizeof(tbs_oid_t) == 16, "caps count 16-byte identifiers");

namespace {

// An lr array: a counted array of at most max elements of size bytes, each
// through proc. *count is its length in memory. With shared set, *count was
// decoded before (a leading count word or an earlier array sharing it) and
// the array's own count word must equal it. The count is checked before
// anything is allocated; decoding into a NULL pointer allocates as the XDR
// library's array routine does, so XDR_FREE releases both alike. Under
// XDR_FREE releases the elements and clears the pointer.
bool_t x_lr_array(XDR *xdrs, void **elems, u_int *count, bool shared, u_int max, u_int size, xdrproc_t proc)
{
    // Handled first because no count word is involved when freeing: *count must still hold the
    // length found by the decoder. mem_free takes the size in bytes, so three 16-byte elements are
    // given back as 48. A NULL pointer is skipped, which covers arrays that were empty or never
    // reached by a decode that failed early.
    if (xdrs->x_op == XDR_FREE) {
        if (*elems != nullptr) {
            // Lets proc release what an element owns before the array itself goes. The element
            // routines used in this code handle plain words and identifiers.
            if (!xdr_vector(xdrs, static_cast<char *>(*elems), *count, size, proc))
                return FALSE;
            mem_free(*elems, *count * size);
            *elems = nullptr;
        }
        return TRUE;
    }
    // Works on a copy so that *count keeps its earlier value while the array's own count word is
    // read; the shared comparison below needs both.
    u_int n = *count;
    // An impossible array is refused before its count word is written: one longer than max, or one
    // that claims elements but has no pointer.
    if (xdrs->x_op == XDR_ENCODE && (n > max || (n > 0 && *elems == nullptr)))
        return FALSE;
    // On decoding this test comes before any allocation, so a count from the wire can never ask
    // for more than max * size bytes.
    if (!xdr_u_int(xdrs, &n) || n > max)
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        // If the leading word said 3 and this array announces 4, the record is refused. Otherwise
        // a single count could not describe all the arrays that share it.
        if (shared && n != *count)
            return FALSE;
        *count = n;
        // An empty array allocates nothing and leaves the pointer as it was, so readers must go by
        // the count and not by the pointer.
        if (n == 0)
            return TRUE;
        // A pointer that is already set is filled in place. Nothing here knows its capacity, so
        // such an array needs room for max elements.
        if (*elems == nullptr) {
            *elems = mem_alloc(n * size);
            if (*elems == nullptr)
                return FALSE;
        }
    }
    // Should an element fail, the array stays attached to the record with its count set, and the
    // caller's XDR_FREE pass releases it.
    return xdr_vector(xdrs, static_cast<char *>(*elems), n, size, proc);
}

// Ties the element type to its routine, which the untyped x_lr_array cannot check: T fixes both
// the element size and the argument of proc.
template <class T>
bool_t x_lr_array_of(XDR *xdrs, T **elems, u_int *count, bool shared, u_int max, bool_t (*proc)(XDR *, T *))
{
    // The pointer goes through a local void * because a T ** may not be used as a void **. It is
    // copied back even when coding failed, so that memory allocated before the failure is still
    // reachable for XDR_FREE.
    void *p = *elems;
    bool_t ok = x_lr_array(xdrs, &p, count, shared, max, (u_int)sizeof(T), (xdrproc_t)proc);
    *elems = static_cast<T *>(p);
    return ok;
}

// A count word written before the lr arrays that share it; above max fails.
bool_t x_lead_count(XDR *xdrs, u_int *count, u_int max)
{
    // Freeing neither reads nor changes the count, as the arrays after it need it to give back the
    // right number of bytes. In the other modes the arrays are called with shared set and check
    // their own count words against this one.
    return xdrs->x_op == XDR_FREE || (xdr_u_int(xdrs, count) && *count <= max);
}

// An lr reference to a config record: a presence word, then the record.
// Decoding allocates the record with stg_malloc, as tbs_xdr.h has it, when
// the pointer is NULL; XDR_FREE releases record and bytes and clears it.
bool_t x_cr_reference(XDR *xdrs, tbs_cr_compressed_t **cr)
{
    if (xdrs->x_op == XDR_FREE) {
        if (*cr != nullptr) {
            // The bytes go first, since the pointer to them lives in the record that the next line
            // releases.
            xdr_tbs_cr_compressed_t(xdrs, *cr);
            stg_free(*cr);
            *cr = nullptr;
        }
        return TRUE;
    }
    // On encoding the flag comes from the pointer, so a NULL record is sent as the single word 0.
    // On decoding the flag is overwritten by what was read.
    bool_t present = *cr != nullptr;
    if (!xdr_bool(xdrs, &present))
        return FALSE;
    if (!present) {
        *cr = nullptr;
        return TRUE;
    }
    // A record supplied by the caller is used as it is. A new one is cleared before use, because
    // the routine called at the end looks at the record's fields and would otherwise find whatever
    // the allocator left there.
    if (xdrs->x_op == XDR_DECODE && *cr == nullptr) {
        *cr = static_cast<tbs_cr_compressed_t *>(stg_malloc((int)sizeof(tbs_cr_compressed_t)));
        if (*cr == nullptr)
            return FALSE;
        **cr = tbs_cr_compressed_t{0, 0, nullptr};
    }
    return xdr_tbs_cr_compressed_t(xdrs, *cr);
}

// Like x_u32, these give a plain function type to pass to x_lr_array_of, with the element type
// spelled as the arrays declare it.
bool_t x_oid(XDR *xdrs, tbs_oid_t *oid) { return xdr_tbs_oid_t(xdrs, oid); }
bool_t x_uuid(XDR *xdrs, tbs_uuid_t *uuid) { return xdr_tbs_uuid_t(xdrs, uuid); }

} // namespace

bool_t xdr_view_recover_req_t(XDR *xdrs, view_recover_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && (xdrs->x_op == XDR_FREE || x_i32(xdrs, &r->force));
}

bool_t xdr_view_reload_spec_ext_req_t(XDR *xdrs, view_reload_spec_ext_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->flags));
}

bool_t xdr_view_setprop_req_t(XDR *xdrs, view_setprop_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) &&
           (xdrs->x_op == XDR_FREE || (x_u32(xdrs, &r->prop) && x_u32(xdrs, &r->value)));
}

bool_t xdr_view_setprop_reply_t(XDR *xdrs, view_setprop_reply_t *r) { return x_reply_hdr(xdrs, &r->hdr); }

bool_t xdr_view_bld_session_req_t(XDR *xdrs, view_bld_session_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && (xdrs->x_op == XDR_FREE || xdr_timeval(xdrs, &r->ref_time));
}

bool_t xdr_view_getown_sid_reply_t(XDR *xdrs, view_getown_sid_reply_t *r)
{
    REPLY_START(r);
    // The credentials are passed on under XDR_FREE as well, once the macro has found status 0.
    return xdr_credutl_sid_credentials_t(xdrs, &r->owner);
}

bool_t xdr_tbs_sid_acl_fragment_t(XDR *xdrs, tbs_sid_acl_fragment_t *f)
{
    // pos is skipped when freeing, while the acl handle is passed on in all modes so that its own
    // routine can deal with the memory behind it.
    return (xdrs->x_op == XDR_FREE || x_u32(xdrs, &f->pos)) && xdr_tbs_sid_acl_h(xdrs, &f->acl);
}

bool_t xdr_view_eacl_rolemap_reply_t(XDR *xdrs, view_eacl_rolemap_reply_t *r)
{
    REPLY_START(r);
    // The fragment must be coded before the XDR_FREE test: the early return after it covers only
    // the cursor, time and oid.
    if (!xdr_tbs_sid_acl_fragment_t(xdrs, &r->acl))
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return xdr_view_eacl_cursor_t(xdrs, &r->cursor) && xdr_timeval(xdrs, &r->acl_time) &&
           xdr_tbs_oid_t(xdrs, &r->policy_oid);
}

bool_t xdr_view_vob_rm_path_req_t(XDR *xdrs, view_vob_rm_path_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_tbs_uuid_t(xdrs, &r->replica_uuid);
}

bool_t xdr_view_vob_recover_object_req_t(XDR *xdrs, view_vob_recover_object_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_tbs_uuid_t(xdrs, &r->replica_uuid) &&
           xdr_tbs_oid_t(xdrs, &r->dir_oid) && xdr_tbs_name_t(xdrs, &r->name) &&
           (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->path_limit));
}

bool_t xdr_view_event_t(XDR *xdrs, view_event_t *e)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // One event takes 4 + 16 + 16 + 4 + 4 = 44 bytes on the wire. The two oids follow each other,
    // object first and element second.
    return x_u32(xdrs, &e->serial) && xdr_tbs_oid_t(xdrs, &e->obj_oid) && xdr_tbs_oid_t(xdrs, &e->elem_oid) &&
           x_u32(xdrs, &e->mtype) && x_u32(xdrs, &e->code);
}

bool_t xdr_view_events_get_vob_req_t(XDR *xdrs, view_events_get_vob_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_tbs_uuid_t(xdrs, &r->vob_uuid) &&
           (xdrs->x_op == XDR_FREE || (x_u32(xdrs, &r->bound) && x_u32(xdrs, &r->max_events)));
}

bool_t xdr_view_events_get_vob_reply_t(XDR *xdrs, view_events_get_vob_reply_t *r)
{
    REPLY_START(r);
    // kind is guarded but the array is not, as xdr_array releases the events under XDR_FREE. It
    // also refuses more than VIEW_EVENTS_MAX events when coding.
    return (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->kind)) &&
           xdr_array(xdrs, (char **)&r->events, &r->num_events, VIEW_EVENTS_MAX, sizeof(view_event_t),
                     (xdrproc_t)xdr_view_event_t);
}

bool_t xdr_view_inventory_req_t(XDR *xdrs, view_inventory_req_t *r)
{
    // The words are split around the identifiers: cursor in front, flags and size behind. Hence
    // the two guards.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->cursor)) &&
           xdr_tbs_uuid_t(xdrs, &r->replica_uuid) && xdr_tbs_oid_t(xdrs, &r->dir_oid) &&
           (xdrs->x_op == XDR_FREE || (x_u32(xdrs, &r->flags) && x_u32(xdrs, &r->size)));
}

// Shared by the request that sets the list and the reply that returns it, so both keep the same
// limit and the same allocation by xdr_array when *vobs is NULL.
static bool_t x_vob_list(XDR *xdrs, u_int *count, tbs_uuid_t **vobs)
{
    return xdr_array(xdrs, (char **)vobs, count, VIEW_SETWORK_MAX_VOBS, sizeof(tbs_uuid_t),
                     (xdrproc_t)xdr_tbs_uuid_t);
}

bool_t xdr_view_setwork_set_vobs_req_t(XDR *xdrs, view_setwork_set_vobs_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && x_vob_list(xdrs, &r->num_vobs, &r->vobs);
}

bool_t xdr_view_setwork_set_vobs_reply_t(XDR *xdrs, view_setwork_set_vobs_reply_t *r)
{
    if (!x_reply_hdr(xdrs, &r->hdr))
        return FALSE;
    return xdrs->x_op == XDR_FREE || x_i32(xdrs, &r->cookie); // sent whatever the status
}

bool_t xdr_view_setwork_get_vobs_reply_t(XDR *xdrs, view_setwork_get_vobs_reply_t *r)
{
    REPLY_START(r);
    return x_vob_list(xdrs, &r->num_vobs, &r->vobs);
}

bool_t xdr_view_setwork_cleanup_req_t(XDR *xdrs, view_setwork_cleanup_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && (xdrs->x_op == XDR_FREE || x_i32(xdrs, &r->cookie));
}

bool_t xdr_view_spec_rule_format_req_t(XDR *xdrs, view_spec_rule_format_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) &&
           (xdrs->x_op == XDR_FREE || (x_u32(xdrs, &r->rule) && x_i32(xdrs, &r->follow) &&
                                       x_i32(xdrs, &r->selector_only) && x_u32(xdrs, &r->size)));
}

bool_t xdr_view_white_out_req_t(XDR *xdrs, view_white_out_req_t *r)
{
    // The argument pair stays outside the guard because it holds a name to release.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_dir_arg_t(xdrs, &r->arg) &&
           (xdrs->x_op == XDR_FREE || x_i32(xdrs, &r->flag));
}

bool_t xdr_view_valid_time_get_req_t(XDR *xdrs, view_valid_time_get_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_dir_arg_t(xdrs, &r->arg);
}

bool_t xdr_view_get_config_spec_req_t(XDR *xdrs, view_get_config_spec_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && (xdrs->x_op == XDR_FREE || x_i32(xdrs, &r->compiled));
}

bool_t xdr_view_get_config_spec_reply_t(XDR *xdrs, view_get_config_spec_reply_t *r)
{
    REPLY_START(r);
    // The compiled text is always present, empty when not asked for.
    return x_string(xdrs, &r->spec, VIEW_CONFIG_TEXT_MAX) && x_string(xdrs, &r->compiled, VIEW_CONFIG_TEXT_MAX);
}

bool_t xdr_view_set_config_spec_req_t(XDR *xdrs, view_set_config_spec_req_t *r)
{
    // Both texts are coded unconditionally and in this order; flags come last, so the guard does
    // not cut off either string.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && x_string(xdrs, &r->spec, VIEW_CONFIG_TEXT_MAX) &&
           x_string(xdrs, &r->compiled, VIEW_CONFIG_TEXT_MAX) && (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->flags));
}

bool_t xdr_view_create_container_req_t(XDR *xdrs, view_create_container_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_ks_canon_pname_p_t(xdrs, &r->path) &&
           (xdrs->x_op == XDR_FREE || (x_bool(xdrs, &r->unique) && xdr_credutl_sid_credentials_t(xdrs, &r->creds) &&
                                       x_u32(xdrs, &r->type) && x_u32(xdrs, &r->mode)));
}

bool_t xdr_view_create_container_reply_t(XDR *xdrs, view_create_container_reply_t *r)
{
    REPLY_START(r);
    return xdr_ks_canon_pname_p_t(xdrs, &r->path);
}

bool_t xdr_view_remove_container_req_t(XDR *xdrs, view_remove_container_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_ks_canon_pname_p_t(xdrs, &r->path);
}

bool_t xdr_view_fstat_container_reply_t(XDR *xdrs, view_fstat_container_reply_t *r)
{
    REPLY_START(r);
    return xdr_tbs_fstat_db_t(xdrs, &r->fstat);
}

bool_t xdr_view_rename_container_req_t(XDR *xdrs, view_rename_container_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_ks_canon_pname_p_t(xdrs, &r->old_path) &&
           xdr_ks_canon_pname_p_t(xdrs, &r->new_path);
}

bool_t xdr_view_replace_container_req_t(XDR *xdrs, view_replace_container_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_ks_canon_pname_p_t(xdrs, &r->old_path) &&
           xdr_ks_canon_pname_p_t(xdrs, &r->new_path);
}

bool_t xdr_view_protect_container_req_t(XDR *xdrs, view_protect_container_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_ks_canon_pname_p_t(xdrs, &r->path) &&
           (xdrs->x_op == XDR_FREE || (xdr_credutl_sid_credentials_t(xdrs, &r->creds) && x_u32(xdrs, &r->mode)));
}

bool_t xdr_view_protect_stg_as_client_req_t(XDR *xdrs, view_protect_stg_as_client_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->word));
}

bool_t xdr_view_protect_stg_as_client_reply_t(XDR *xdrs, view_protect_stg_as_client_reply_t *r)
{
    REPLY_START(r);
    return xdr_tbs_name_t(xdrs, &r->text);
}

bool_t xdr_view_unprotect_stg_as_client_req_t(XDR *xdrs, view_unprotect_stg_as_client_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->word));
}

bool_t xdr_view_unprotect_stg_as_client_reply_t(XDR *xdrs, view_unprotect_stg_as_client_reply_t *r)
{
    REPLY_START(r);
    return xdr_tbs_name_t(xdrs, &r->text);
}

bool_t xdr_view_cr_save_req_t(XDR *xdrs, view_cr_save_req_t *r)
{
    // num_dos serves two arrays. do_oids sets it from its own count word (shared false), and
    // do_vobs must then repeat it (shared true), so the decoder never accepts unequal lengths. The
    // order is fixed by that: do_vobs has no count to compare with until do_oids has been read.
    // vobs has a count of its own.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) &&
           x_lr_array_of(xdrs, &r->do_oids, &r->num_dos, false, VIEW_DO_MAX_ENTRIES, x_oid) &&
           x_lr_array_of(xdrs, &r->do_vobs, &r->num_dos, true, VIEW_DO_MAX_ENTRIES, x_uuid) &&
           x_lr_array_of(xdrs, &r->vobs, &r->num_vobs, false, VIEW_DO_MAX_ENTRIES, x_uuid) &&
           x_cr_reference(xdrs, &r->cr);
}

bool_t xdr_view_cr_get_req_t(XDR *xdrs, view_cr_get_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) &&
           x_lr_array_of(xdrs, &r->do_oids, &r->num_dos, false, VIEW_DO_MAX_ENTRIES, x_oid);
}

bool_t xdr_view_cr_get_reply_t(XDR *xdrs, view_cr_get_reply_t *r)
{
    REPLY_START(r);
    return x_cr_reference(xdrs, &r->cr);
}

bool_t xdr_view_cr_rm_vob_ref_req_t(XDR *xdrs, view_cr_rm_vob_ref_req_t *r)
{
    // The uuid follows the array, so on decoding it is reached only if the whole list was read.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) &&
           x_lr_array_of(xdrs, &r->do_oids, &r->num_dos, false, VIEW_DO_MAX_ENTRIES, x_oid) &&
           xdr_tbs_uuid_t(xdrs, &r->replica_uuid);
}

bool_t xdr_view_dos_to_unshareable_req_t(XDR *xdrs, view_dos_to_unshareable_req_t *r)
{
    // The count goes out twice, once as the leading word and once as the array's own count. Two
    // ids are sent as 2, 2, id, id, which is 16 bytes.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && x_lead_count(xdrs, &r->count, VIEW_DO_MAX_ENTRIES) &&
           x_lr_array_of(xdrs, &r->dbids, &r->count, true, VIEW_DO_MAX_ENTRIES, x_u32);
}

bool_t xdr_view_get_dos_req_t(XDR *xdrs, view_get_dos_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) &&
           (xdrs->x_op == XDR_FREE || (x_u32(xdrs, &r->cursor) && x_u32(xdrs, &r->kind) &&
                                       xdr_tbs_uuid_t(xdrs, &r->replica_uuid) && x_u32(xdrs, &r->count)));
}

bool_t xdr_view_get_dos_reply_t(XDR *xdrs, view_get_dos_reply_t *r)
{
    REPLY_START(r);
    // One count governs three arrays, and each repeats it. For 3 objects the body is 4 for the
    // leading word, 4 + 48 for the oids, 4 + 12 for the dbids, 4 + 12 for the link counts and 8
    // for cursor and eof: 96 bytes. When freeing, the count in memory gives the size of all three
    // arrays.
    return x_lead_count(xdrs, &r->count, VIEW_GET_DOS_MAX) &&
           x_lr_array_of(xdrs, &r->do_oids, &r->count, true, VIEW_GET_DOS_MAX, x_oid) &&
           x_lr_array_of(xdrs, &r->dbids, &r->count, true, VIEW_GET_DOS_MAX, x_u32) &&
           x_lr_array_of(xdrs, &r->link_counts, &r->count, true, VIEW_GET_DOS_MAX, x_u32) &&
           (xdrs->x_op == XDR_FREE || (x_u32(xdrs, &r->cursor) && x_i32(xdrs, &r->eof)));
}

bool_t xdr_view_dos_found_req_t(XDR *xdrs, view_dos_found_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && x_lead_count(xdrs, &r->count, VIEW_DO_MAX_ENTRIES) &&
           x_lr_array_of(xdrs, &r->do_oids, &r->count, true, VIEW_DO_MAX_ENTRIES, x_oid);
}

bool_t xdr_view_dos_found_reply_t(XDR *xdrs, view_dos_found_reply_t *r)
{
    REPLY_START(r);
    // The answers come back under the same limit as the oids in the request. Nothing in this
    // routine compares their number with the number asked about, so that is left to its caller.
    return x_lead_count(xdrs, &r->count, VIEW_DO_MAX_ENTRIES) &&
           x_lr_array_of(xdrs, &r->held, &r->count, true, VIEW_DO_MAX_ENTRIES, x_i32);
}

// --- Extended lookup, attribute and root forms ----------------------------------------------

bool_t xdr_view_lookup_ext_req_t(XDR *xdrs, view_lookup_ext_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_fhandle_t(xdrs, &r->dir) &&
           xdr_ks_canon_pname_p_t(xdrs, &r->name) &&
           (xdrs->x_op == XDR_FREE || (x_u32(xdrs, &r->mkbranch_limit) && x_i32(xdrs, &r->want_branch)));
}

bool_t xdr_view_replica_root_v9plus_req_t(XDR *xdrs, view_replica_root_v9plus_req_t *r)
{
    // The items of xdr_view_replica_root_req_t in the same order, with tag inserted after
    // host_path. root_kind keeps its own guard so that residual is still released.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_tbs_uuid_t(xdrs, &r->unused_uuid) &&
           xdr_tbs_uuid_t(xdrs, &r->replica_uuid) && x_string(xdrs, &r->host, VIEW_MAX_NAME) &&
           x_string(xdrs, &r->host_path, VIEW_MAX_PATH) && x_string(xdrs, &r->tag, VIEW_MAX_PATH) &&
           (xdrs->x_op == XDR_FREE || x_u32(xdrs, &r->root_kind)) && xdr_ks_canon_pname_p_t(xdrs, &r->residual);
}

bool_t xdr_view_find_oid_req_t(XDR *xdrs, view_find_oid_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_fhandle_t(xdrs, &r->file) &&
           (xdrs->x_op == XDR_FREE || xdr_tbs_oid_t(xdrs, &r->oid));
}

namespace {

// The part the three extended-lookup replies share after their attributes:
// name state (masked when sent), rule, branch oid and the mkbranch text.
bool_t x_lookup_ext_tail(XDR *xdrs, view_name_state_t *state, uint32_t *rule, tbs_oid_t *branch_oid, char **mkbranch)
{
    // The caller's state field itself is masked on encoding, as with the denial word of a lookup
    // reply.
    if (xdrs->x_op == XDR_ENCODE)
        *state &= VIEW_NAME_STATE_REPLY_MASK;
    // The three plain items are skipped when freeing, and mkbranch is passed on in all modes. That
    // is why the replies call this routine under XDR_FREE too.
    return (xdrs->x_op == XDR_FREE ||
            (xdr_view_name_state_t(xdrs, state) && x_u32(xdrs, rule) && xdr_tbs_oid_t(xdrs, branch_oid))) &&
           x_string(xdrs, mkbranch, VIEW_MAX_NAME);
}

} // namespace

bool_t xdr_view_lookup_ext_v8_reply_t(XDR *xdrs, view_lookup_ext_v8_reply_t *r)
{
    REPLY_START(r);
    // Handle and attributes are skipped when freeing, but control still has to reach the tail,
    // which releases the mkbranch text. Returning TRUE here for XDR_FREE would lose it.
    if (xdrs->x_op != XDR_FREE && (!xdr_view_fhandle_t(xdrs, &r->file) || !xdr_view_vstat_v8_t(xdrs, &r->vstat)))
        return FALSE;
    return x_lookup_ext_tail(xdrs, &r->state, &r->rule, &r->branch_oid, &r->mkbranch);
}

bool_t xdr_view_lookup_ext_reply_t(XDR *xdrs, view_lookup_ext_reply_t *r)
{
    REPLY_START(r);
    if (xdrs->x_op != XDR_FREE && (!xdr_view_fhandle_t(xdrs, &r->file) || !xdr_view_vstat_t(xdrs, &r->vstat)))
        return FALSE;
    return x_lookup_ext_tail(xdrs, &r->state, &r->rule, &r->branch_oid, &r->mkbranch);
}

bool_t xdr_view_lookup_ext_v9plus_reply_t(XDR *xdrs, view_lookup_ext_v9plus_reply_t *r)
{
    REPLY_START(r);
    if (xdrs->x_op != XDR_FREE && (!xdr_view_fhandle_t(xdrs, &r->file) || !xdr_view_vstat_t(xdrs, &r->vstat)))
        return FALSE;
    // The result is tested and not returned, because two more items follow the shared tail in this
    // form.
    if (!x_lookup_ext_tail(xdrs, &r->state, &r->rule, &r->branch_oid, &r->mkbranch))
        return FALSE;
    return xdrs->x_op == XDR_FREE || (xdr_tbs_oid_t(xdrs, &r->load_scope_oid) && x_u32(xdrs, &r->last_visited));
}

bool_t xdr_view_getattr_v9plus_reply_t(XDR *xdrs, view_getattr_v9plus_reply_t *r)
{
    if (!x_reply_hdr(xdrs, &r->hdr))
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (r->hdr.status == TBS_ST_EACCES) // access denied: the denial word alone
        return xdr_view_name_state_t(xdrs, &r->denial);
    if (r->hdr.status != 0)
        return TRUE;
    // The success body starts with the items of xdr_view_getattr_reply_t in the same order and
    // adds load_scope_oid and last_visited at the end.
    return xdr_view_vstat_t(xdrs, &r->vstat) && xdr_view_name_state_t(xdrs, &r->denial) &&
           xdr_view_fhandle_t(xdrs, &r->file) && xdr_timeval(xdrs, &r->lvut) && x_bool(xdrs, &r->cacheable) &&
           xdr_tbs_oid_t(xdrs, &r->load_scope_oid) && x_u32(xdrs, &r->last_visited);
}

bool_t xdr_view_find_oid_v8_reply_t(XDR *xdrs, view_find_oid_v8_reply_t *r)
{
    REPLY_START(r);
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // The word named zero is carried as the caller set it or as it arrived; this routine neither
    // forces nor checks its value.
    return xdr_view_fhandle_t(xdrs, &r->file) && xdr_view_vstat_v8_t(xdrs, &r->vstat) && x_u32(xdrs, &r->zero) &&
           x_bool(xdrs, &r->flag);
}

bool_t xdr_view_find_oid_reply_t(XDR *xdrs, view_find_oid_reply_t *r)
{
    REPLY_START(r);
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return xdr_view_fhandle_t(xdrs, &r->file) && xdr_view_vstat_t(xdrs, &r->vstat) && x_u32(xdrs, &r->zero) &&
           x_bool(xdrs, &r->flag);
}

// --- Repository inventory and replica switch ------------------------------------------------

bool_t xdr_view_inventory_vobs_req_t(XDR *xdrs, view_inventory_vobs_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) &&
           (xdrs->x_op == XDR_FREE ||
            (x_u32(xdrs, &r->cursor) && x_u32(xdrs, &r->flags) && x_u32(xdrs, &r->max_count)));
}

bool_t xdr_view_inventory_vobs_reply_t(XDR *xdrs, view_inventory_vobs_reply_t *r)
{
    REPLY_START(r);
    // bound is a local setting and is not coded. A value of 0, or one not below the limit, means
    // VIEW_INVENTORY_VOBS_MAX. With bound 10 an array that announces 11 uuids fails before it is
    // allocated.
    u_int bound = r->bound != 0 && r->bound < VIEW_INVENTORY_VOBS_MAX ? r->bound : VIEW_INVENTORY_VOBS_MAX;
    if (!xdr_array(xdrs, (char **)&r->uuids, &r->num_uuids, bound, sizeof(tbs_uuid_t), (xdrproc_t)xdr_tbs_uuid_t))
        return FALSE;
    return xdrs->x_op == XDR_FREE || (x_u32(xdrs, &r->next_cursor) && x_i32(xdrs, &r->end));
}

bool_t xdr_view_reparent_vob_req_t(XDR *xdrs, view_reparent_vob_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) &&
           (xdrs->x_op == XDR_FREE || (xdr_tbs_uuid_t(xdrs, &r->old_uuid) && xdr_tbs_uuid_t(xdrs, &r->new_uuid)));
}

bool_t xdr_view_reparent_vob_reply_t(XDR *xdrs, view_reparent_vob_reply_t *r) { return x_reply_hdr(xdrs, &r->hdr); }

// --- Streamed replies ------------------------------------------------------------------------

namespace {

// The packed in-memory forms hold numbers in host byte order, and these helpers copy them bytewise
// because a field may lie at any address. The 16-bit form keeps the low 16 bits alone, so its
// callers check the lengths they store first.
void put16(char *at, size_t off, uint32_t v)
{
    const uint16_t h = (uint16_t)v;
    memcpy(at + off, &h, 2);
}
void put32(char *at, size_t off, uint32_t v) { memcpy(at + off, &v, 4); }
uint32_t get16(const char *at, size_t off)
{
    uint16_t h;
    memcpy(&h, at + off, 2);
    return h;
}
uint32_t get32(const char *at, size_t off)
{
    uint32_t v;
    memcpy(&v, at + off, 4);
    return v;
}

// Byte offsets of the in-memory forms (see the header).
constexpr size_t RD_RECLEN = 8, RD_NAMELEN = 10, RD_NAME = 12;
// Each offset is the one before plus that field's size: a 16-byte oid at 16 ends at 32, the word
// there ends at 36, the next oid at 52. The 2-byte name length at 56 puts the name at 58, which is
// not a multiple of 4.
constexpr size_t EXT_STATE = 8, EXT_RULE = 12, EXT_ELEM_OID = 16, EXT_ELEM_MTYPE = 32, EXT_OBJ_OID = 36,
                 EXT_OBJ_MTYPE = 52, EXT_NAMELEN = 56, EXT_NAME = 58;
constexpr size_t PA_OBJ = 0, PA_ELEM = 196, PA_SCOPE = 392, PA_LAST = 408, PA_TEXTLEN = 412, PA_TEXT = 414;
constexpr size_t INV_REPLICA = 4, INV_DIR = 20, INV_STATE = 36, INV_TARGET = 40, INV_NAMELEN = 56, INV_NAME = 60;
static_assert(view_readdir_entry_len(0) == ((RD_NAME + 1 + 3) & ~(size_t)3) &&
                  view_readdir_ext_entry_len(0) == ((EXT_NAME + 1 + 3) & ~(size_t)3) &&
                  view_plus_attr_len(0) == ((PA_TEXT + 1 + 3) & ~(size_t)3) &&
                  view_inventory_entry_len(0) == ((INV_NAME + 1 + 3) & ~(size_t)3),
              "each form's length is its fixed part, the name and a NUL, rounded up to 4");
// The attribute structs are copied whole, so the offsets hold only while view_vstat_t is 196
// bytes: 0 + 196 = 196 and 196 + 196 = 392. A changed struct stops the build here rather than
// shifting the fields after it.
static_assert(PA_ELEM == PA_OBJ + sizeof(view_vstat_t) && PA_SCOPE == PA_ELEM + sizeof(view_vstat_t),
              "attribute part offsets");

// A length of 0 is refused because on the wire a zero name length marks the end of the stream. An
// entry with an empty name would end the list early.
bool name_ok(size_t n) { return n > 0 && n <= VIEW_DIRENT_NAME_MAX; }

// A name (text) and its NUL at off, within len bytes.
bool nul_after(const char *at, size_t off, size_t n, size_t len) { return off + n < len && at[off + n] == '\0'; }

} // namespace

size_t view_readdir_pack(char *at, size_t room, const view_readdir_ent_t *e, const char *name, size_t name_len)
{
    // The length covers the fixed part, the name, a NUL and padding. A 5-byte name needs 12 + 5 +
    // 1 = 18 bytes, rounded up to 20. The result 0 means that nothing was written, either for a
    // bad name or for lack of room.
    const size_t len = view_readdir_entry_len(name_len);
    if (!name_ok(name_len) || len > room)
        return 0;
    // Clearing the whole entry supplies the NUL after the name, which the memcpy below does not
    // write and the unpacker insists on. It also keeps old buffer contents out of the padding.
    memset(at, 0, len);
    put32(at, 0, e->entry);
    put32(at, 4, e->cookie);
    put16(at, RD_RECLEN, (uint32_t)len);
    put16(at, RD_NAMELEN, (uint32_t)name_len);
    memcpy(at + RD_NAME, name, name_len);
    return len;
}

size_t view_readdir_unpack(const char *at, size_t room, view_readdir_ent_t *e, const char **name, size_t *name_len)
{
    // The fixed part must be there before the two lengths at 8 and 10 can be read.
    if (room < RD_NAME)
        return 0;
    const size_t reclen = get16(at, RD_RECLEN), n = get16(at, RD_NAMELEN);
    // This form stores its own record length, which may be larger than the name needs but not
    // smaller. It must be a multiple of 4 and lie within room, and the name with its NUL must end
    // inside it. For a 5-byte name 20 and 24 are accepted, 16 and 22 are not.
    if (!name_ok(n) || reclen < view_readdir_entry_len(n) || reclen % 4 != 0 || reclen > room ||
        !nul_after(at, RD_NAME, n, reclen))
        return 0;
    e->entry = get32(at, 0);
    e->cookie = get32(at, 4);
    *name = at + RD_NAME;
    *name_len = n;
    // The stored length is returned, not the one computed from the name, so that the caller steps
    // over extra padding too.
    return reclen;
}

size_t view_readdir_ext_pack(char *at, size_t room, const view_readdir_ext_ent_t *e, const char *name,
                             size_t name_len)
{
    const size_t len = view_readdir_ext_entry_len(name_len);
    if (!name_ok(name_len) || len > room)
        return 0;
    // Needed as in the plain form: it provides the NUL and the zeroed padding. The fields after it
    // may then be written in any order.
    memset(at, 0, len);
    put32(at, 0, e->entry);
    put32(at, 4, e->cookie);
    put32(at, EXT_STATE, e->state);
    put32(at, EXT_RULE, e->rule);
    memcpy(at + EXT_ELEM_OID, &e->elem_oid, sizeof e->elem_oid);
    put32(at, EXT_ELEM_MTYPE, e->elem_mtype);
    memcpy(at + EXT_OBJ_OID, &e->obj_oid, sizeof e->obj_oid);
    put32(at, EXT_OBJ_MTYPE, e->obj_mtype);
    put16(at, EXT_NAMELEN, (uint32_t)name_len);
    memcpy(at + EXT_NAME, name, name_len);
    return len;
}

size_t view_readdir_ext_unpack(const char *at, size_t room, view_readdir_ext_ent_t *e, const char **name,
                               size_t *name_len)
{
    if (room < EXT_NAME)
        return 0;
    // No record length is stored in this form, so it is worked out again from the name length.
    // That length is 16 bits wide, so computing before checking cannot overflow.
    const size_t n = get16(at, EXT_NAMELEN), len = view_readdir_ext_entry_len(n);
    if (!name_ok(n) || len > room || !nul_after(at, EXT_NAME, n, len))
        return 0;
    e->entry = get32(at, 0);
    e->cookie = get32(at, 4);
    e->state = get32(at, EXT_STATE);
    e->rule = get32(at, EXT_RULE);
    memcpy(&e->elem_oid, at + EXT_ELEM_OID, sizeof e->elem_oid);
    e->elem_mtype = get32(at, EXT_ELEM_MTYPE);
    memcpy(&e->obj_oid, at + EXT_OBJ_OID, sizeof e->obj_oid);
    e->obj_mtype = get32(at, EXT_OBJ_MTYPE);
    *name = at + EXT_NAME;
    *name_len = n;
    return len;
}

size_t view_plus_attr_pack(char *at, size_t room, const view_plus_attr_t *a, const char *text, size_t text_len)
{
    const size_t len = view_plus_attr_len(text_len);
    // The text may be empty, unlike an entry's name, so there is an upper limit alone. An empty
    // text still gets its NUL: 414 + 1 rounds up to 416 bytes.
    if (text_len > VIEW_PLUS_TEXT_MAX || len > room)
        return 0;
    memset(at, 0, len);
    memcpy(at + PA_OBJ, &a->obj, sizeof a->obj);
    memcpy(at + PA_ELEM, &a->elem, sizeof a->elem);
    memcpy(at + PA_SCOPE, &a->load_scope_oid, sizeof a->load_scope_oid);
    put32(at, PA_LAST, a->last_visited);
    put16(at, PA_TEXTLEN, (uint32_t)text_len);
    // With length 0 the text pointer is not used at all, so it may be NULL.
    if (text_len > 0)
        memcpy(at + PA_TEXT, text, text_len);
    return len;
}

size_t view_plus_attr_unpack(const char *at, size_t room, view_plus_attr_t *a, const char **text, size_t *text_len)
{
    if (room < PA_TEXT)
        return 0;
    const size_t t = get16(at, PA_TEXTLEN), len = view_plus_attr_len(t);
    // The NUL is required for an empty text too; on success *text then points at an empty string
    // inside the buffer.
    if (t > VIEW_PLUS_TEXT_MAX || len > room || !nul_after(at, PA_TEXT, t, len))
        return 0;
    memcpy(&a->obj, at + PA_OBJ, sizeof a->obj);
    memcpy(&a->elem, at + PA_ELEM, sizeof a->elem);
    memcpy(&a->load_scope_oid, at + PA_SCOPE, sizeof a->load_scope_oid);
    a->last_visited = get32(at, PA_LAST);
    *text = at + PA_TEXT;
    *text_len = t;
    return len;
}

size_t view_inventory_pack(char *at, size_t room, const view_inventory_ent_t *e, const char *name,
                           size_t name_len)
{
    const size_t len = view_inventory_entry_len(name_len);
    if (!name_ok(name_len) || len > room)
        return 0;
    memset(at, 0, len);
    put32(at, 0, e->cursor);
    memcpy(at + INV_REPLICA, &e->replica_uuid, sizeof e->replica_uuid);
    memcpy(at + INV_DIR, &e->dir_oid, sizeof e->dir_oid);
    put32(at, INV_STATE, e->state);
    memcpy(at + INV_TARGET, &e->target_oid, sizeof e->target_oid);
    // The name length takes a full word here, where the other packed forms use 16 bits.
    put32(at, INV_NAMELEN, (uint32_t)name_len);
    memcpy(at + INV_NAME, name, name_len);
    return len;
}

size_t view_inventory_unpack(const char *at, size_t room, view_inventory_ent_t *e, const char **name,
                             size_t *name_len)
{
    if (room < INV_NAME)
        return 0;
    const size_t n = get32(at, INV_NAMELEN);
    // Checked before the length is computed, unlike in the forms above: this field is 32 bits
    // wide, and where size_t is no wider, rounding up a huge value could wrap round to a small
    // length.
    if (!name_ok(n))
        return 0;
    const size_t len = view_inventory_entry_len(n);
    if (len > room || !nul_after(at, INV_NAME, n, len))
        return 0;
    e->cursor = get32(at, 0);
    memcpy(&e->replica_uuid, at + INV_REPLICA, sizeof e->replica_uuid);
    memcpy(&e->dir_oid, at + INV_DIR, sizeof e->dir_oid);
    e->state = get32(at, INV_STATE);
    memcpy(&e->target_oid, at + INV_TARGET, sizeof e->target_oid);
    *name = at + INV_NAME;
    *name_len = n;
    return len;
}

namespace {

// Selects the entry layout in the stream code below. The loops, the end marker and the buffer
// handling are shared by the four kinds, and the switches hold what differs. A new kind needs a
// case in each of them, since a kind without one gets length 0.
enum class stream_kind { readdir, ext, plus, inventory };

// One entry of a packed stream in host form.
struct stream_entry {
    view_readdir_ext_ent_t ext; // readdir uses entry and cookie only
    view_plus_attr_t attr;
    view_inventory_ent_t inv;
    // name and text point into the packed buffer and are not copies, so an entry can be used only
    // while that buffer stays in place.
    const char *name;
    size_t name_len;
    const char *text;
    size_t text_len;
};

size_t pad4(size_t n) { return (n + 3) & ~(size_t)3; }

// The packed entry at `at` within left bytes: its in-memory length, or 0
// when it is malformed.
size_t stream_unpack(stream_kind k, const char *at, size_t left, stream_entry *e)
{
    switch (k) {
    case stream_kind::readdir: {
        view_readdir_ent_t rd;
        const size_t len = view_readdir_unpack(at, left, &rd, &e->name, &e->name_len);
        e->ext.entry = rd.entry;
        e->ext.cookie = rd.cookie;
        return len;
    }
    case stream_kind::ext:
        return view_readdir_ext_unpack(at, left, &e->ext, &e->name, &e->name_len);
    case stream_kind::plus: {
        const size_t len = view_readdir_ext_unpack(at, left, &e->ext, &e->name, &e->name_len);
        if (len == 0)
            return 0;
        // A plus entry is two packed records back to back, the ext record and then its attribute
        // part. The second starts at the padded end of the first and gets what is left of the
        // room. If either is malformed the whole entry counts as malformed.
        const size_t alen = view_plus_attr_unpack(at + len, left - len, &e->attr, &e->text, &e->text_len);
        return alen == 0 ? 0 : len + alen;
    }
    case stream_kind::inventory:
        return view_inventory_unpack(at, left, &e->inv, &e->name, &e->name_len);
    }
    return 0;
}

// The size the cut counts for an entry with an n-byte name.
size_t cut_estimate(stream_kind k, size_t n)
{
    switch (k) {
    case stream_kind::readdir:
        // The same as pad4(n) + 12. The case below gives pad4(n) + 60 and the inventory case
        // pad4(n) + 64. For a 5-byte name these are 20, 68 and 72, where wire_size gives 24, 72
        // and 68. The estimate judges the next entry, while wire_size adds up those already sent,
        // so one cannot stand in for the other without moving the cut.
        return (n + 15) & ~(size_t)3;
    case stream_kind::ext:
        return (n + 63) & ~(size_t)3;
    case stream_kind::inventory:
        return (n + 67) & ~(size_t)3;
    case stream_kind::plus:
        break;
    }
    return 0;
}

// Bytes the entry takes on the wire.
size_t wire_size(stream_kind k, const stream_entry &e)
{
    // A counted XDR string: the count word and then the bytes padded to a multiple of 4. A 5-byte
    // name takes 4 + 8 = 12.
    const size_t name = 4 + pad4(e.name_len);
    switch (k) {
    case stream_kind::readdir:
        return name + 12;
    case stream_kind::ext:
        // After the name come three directory words, four more words and two 16-byte oids, the
        // items that x_dirent_words and x_ext_items code.
        return name + 12 + 4 * 4 + 2 * 16;
    case stream_kind::plus:
        return name + 12 + 4 * 4 + 2 * 16; // the cut never counts plus entries
    case stream_kind::inventory:
        return name + 4 + 3 * 16 + 4;
    }
    return 0;
}

// The items after the name shared by the three directory kinds: entry
// number, cookie and the int 0 (read and dropped).
bool_t x_dirent_words(XDR *xdrs, view_readdir_ext_ent_t *e)
{
    int32_t zero = 0;
    return x_u32(xdrs, &e->entry) && x_u32(xdrs, &e->cookie) && x_i32(xdrs, &zero);
}

bool_t x_ext_items(XDR *xdrs, view_readdir_ext_ent_t *e)
{
    // state goes out here without the reply mask; the order of the items is the one get_entry
    // reads back through this same routine.
    return xdr_view_name_state_t(xdrs, &e->state) && x_u32(xdrs, &e->rule) && x_oid(xdrs, &e->elem_oid) &&
           x_u32(xdrs, &e->elem_mtype) && x_oid(xdrs, &e->obj_oid) && x_u32(xdrs, &e->obj_mtype);
}

// A cleared attribute half (an entry without object data) has security ids
// of length 0, which no sid encoding carries: they go as nobody's.
void plus_sids_sendable(view_vstat_t *vs)
{
    if (vs->fstat.usid.length == 0)
        vs->fstat.usid = CREDUTL_SID_NOBODY;
    if (vs->fstat.gsid.length == 0)
        vs->fstat.gsid = CREDUTL_SID_NOBODY;
}

bool_t x_attr_items(XDR *xdrs, view_plus_attr_t *a)
{
    if (xdrs->x_op == XDR_ENCODE) {
        plus_sids_sendable(&a->obj);
        plus_sids_sendable(&a->elem);
    }
    return xdr_view_vstat_t(xdrs, &a->obj) && xdr_view_vstat_t(xdrs, &a->elem) &&
           x_oid(xdrs, &a->load_scope_oid) && x_u32(xdrs, &a->last_visited);
}

// A uuid's wire form (two words, then clock sequence and node as 8 bytes)
// at buf, which moves past it.
template <typename Id> void put_uuid_inline(int32_t *&buf, const Id &id)
{
    IXDR_PUT_U_INT32(buf, id.time_low);
    // Two 16-bit fields share one word, time_mid in the upper half: 0x1234 and 0x5678 go out as
    // 0x12345678.
    IXDR_PUT_U_INT32(buf, ((uint32_t)id.time_mid << 16) | id.time_hi_and_version);
    // The remaining 8 bytes are single octets and have no byte order, so they are stored directly.
    // The IXDR macros are not involved, hence the step over two words at the end.
    uint8_t *p = reinterpret_cast<uint8_t *>(buf);
    p[0] = id.clock_seq_hi;
    p[1] = id.clock_seq_low;
    memcpy(p + 2, id.node, 6);
    buf += 2;
}

// An inventory entry in one piece of the stream's inline buffer when it has
// room; false leaves the stream as it was for the item-by-item path, which
// writes the same bytes.
bool put_inventory_inline(XDR *xdrs, const stream_entry &e)
{
    const u_int n = (u_int)e.name_len;
    const size_t padded = pad4(n);
    // Count word, padded name, cursor, two identifiers, state and the last identifier: padded + 60
    // bytes, the figure wire_size gives. The sum has to match what is written below, as the stream
    // moves on by exactly this much.
    int32_t *buf = XDR_INLINE(xdrs, (u_int)(4 + padded + 4 + 16 + 16 + 4 + 16));
    if (buf == nullptr)
        return false;
    IXDR_PUT_U_INT32(buf, n);
    char *name = reinterpret_cast<char *>(buf);
    memcpy(name, e.name, n);
    // XDR asks for zero bytes as padding. The inline buffer is not cleared beforehand, so they
    // must be written here.
    memset(name + n, 0, padded - n);
    // buf counts in 4-byte words and padded is a multiple of 4, so the division leaves no
    // remainder.
    buf += padded / 4;
    IXDR_PUT_U_INT32(buf, e.inv.cursor);
    put_uuid_inline(buf, e.inv.replica_uuid);
    put_uuid_inline(buf, e.inv.dir_oid);
    IXDR_PUT_U_INT32(buf, e.inv.state);
    put_uuid_inline(buf, e.inv.target_oid);
    return true;
}

bool_t put_entry(XDR *xdrs, stream_kind k, stream_entry *e)
{
    if (k == stream_kind::inventory && put_inventory_inline(xdrs, *e))
        return TRUE;
    u_int n = (u_int)e->name_len;
    // Called for encoding only, where the stream reads from the name and does not write to it;
    // that is what allows the const_cast. xdr_opaque adds the padding.
    if (!xdr_u_int(xdrs, &n) || !xdr_opaque(xdrs, const_cast<char *>(e->name), n))
        return FALSE;
    if (k == stream_kind::inventory)
        return x_u32(xdrs, &e->inv.cursor) && xdr_tbs_uuid_t(xdrs, &e->inv.replica_uuid) &&
               x_oid(xdrs, &e->inv.dir_oid) && xdr_view_name_state_t(xdrs, &e->inv.state) &&
               x_oid(xdrs, &e->inv.target_oid);
    // The directory kinds build on one another: readdir stops after these words, ext after the
    // extended items, and plus goes on to the attributes.
    if (!x_dirent_words(xdrs, &e->ext))
        return FALSE;
    if (k == stream_kind::readdir)
        return TRUE;
    if (!x_ext_items(xdrs, &e->ext))
        return FALSE;
    if (k == stream_kind::ext)
        return TRUE;
    // The text length is sent before the attributes and the text bytes after them, so the text
    // does not go as an ordinary XDR string. get_entry reads the same order.
    u_int t = (u_int)e->text_len;
    return xdr_u_int(xdrs, &t) && x_attr_items(xdrs, &e->attr) &&
           (t == 0 || xdr_opaque(xdrs, const_cast<char *>(e->text), t));
}

bool_t encode_stream(XDR *xdrs, stream_kind k, view_packed_reply_t *r)
{
    // Without a buffer the stream is an empty list: the end marker and eof alone.
    if (r->buffer != nullptr) {
        size_t off = 0, left = r->used, sent = 0;
        while (left > 0) {
            stream_entry e{};
            // The buffer is checked entry by entry as it is sent. A malformed record, or one that
            // runs past used, fails the whole reply, though entries before it may already be in
            // the stream.
            const size_t len = stream_unpack(k, r->buffer + off, left, &e);
            if (len == 0)
                return FALSE;
            // Stops at a whole entry once the bytes sent plus the estimate for this one pass the
            // limit. The list then still ends properly, and eof is forced to FALSE, in the
            // caller's reply too, so that the client knows to ask for more. Plus entries are never
            // cut here.
            if (k != stream_kind::plus && sent + cut_estimate(k, e.name_len) > VIEW_STREAM_CUT_BYTES) {
                r->eof = FALSE;
                break;
            }
            if (!put_entry(xdrs, k, &e))
                return FALSE;
            sent += wire_size(k, e);
            off += len;
            left -= len;
        }
    }
    // A zero where the next name length would stand ends the list. The packers and unpackers
    // refuse empty names, so no entry can look like it.
    u_int end = 0;
    return xdr_u_int(xdrs, &end) && xdr_bool(xdrs, &r->eof);
}

// Reads one entry whose n-byte name length was just read and packs it at
// `at` within room bytes: its length, 0 when it does not fit (the stream
// stays where it was inside the entry), or -1 when the stream fails.
ptrdiff_t get_entry(XDR *xdrs, stream_kind k, u_int n, char *at, size_t room, uint32_t *cursor)
{
    size_t need = 0;
    switch (k) {
    case stream_kind::readdir:
        need = view_readdir_entry_len(n);
        break;
    case stream_kind::ext:
        need = view_readdir_ext_entry_len(n);
        break;
    case stream_kind::plus:
        // The text length is not known yet, so the smallest attribute part is counted. A second
        // test follows once the length has been read.
        need = view_readdir_ext_entry_len(n) + VIEW_PLUS_ATTR_MIN;
        break;
    case stream_kind::inventory:
        need = view_inventory_entry_len(n);
        break;
    }
    if (need > room)
        return 0;
    // n must already have been checked against VIEW_DIRENT_NAME_MAX, as decode_stream does before
    // the call. No NUL is stored here; the packers take the length and add the NUL themselves.
    char name[VIEW_DIRENT_NAME_MAX + 1];
    if (!xdr_opaque(xdrs, name, n))
        return -1;
    if (k == stream_kind::inventory) {
        view_inventory_ent_t e{};
        if (!x_u32(xdrs, &e.cursor) || !xdr_tbs_uuid_t(xdrs, &e.replica_uuid) || !x_oid(xdrs, &e.dir_oid) ||
            !xdr_view_name_state_t(xdrs, &e.state) || !x_oid(xdrs, &e.target_oid))
            return -1;
        *cursor = e.cursor;
        return (ptrdiff_t)view_inventory_pack(at, room, &e, name, n);
    }
    view_readdir_ext_ent_t e{};
    if (!x_dirent_words(xdrs, &e))
        return -1;
    if (k == stream_kind::readdir) {
        // The plain form keeps the entry number and cookie alone. The cookie also becomes the
        // cursor, while an inventory entry carries a cursor of its own.
        const view_readdir_ent_t rd{e.entry, e.cookie};
        *cursor = e.cookie;
        return (ptrdiff_t)view_readdir_pack(at, room, &rd, name, n);
    }
    if (!x_ext_items(xdrs, &e))
        return -1;
    if (k == stream_kind::ext) {
        *cursor = e.cookie;
        return (ptrdiff_t)view_readdir_ext_pack(at, room, &e, name, n);
    }
    u_int t = 0;
    // The limit is tested before the text is read into the fixed array below.
    if (!xdr_u_int(xdrs, &t) || t > VIEW_PLUS_TEXT_MAX)
        return -1;
    const size_t elen = view_readdir_ext_entry_len(n);
    // The exact test, now that the text length is known. It comes before either half is packed, so
    // a plus entry never ends up in the buffer without its attributes.
    if (elen + view_plus_attr_len(t) > room)
        return 0;
    view_plus_attr_t a{};
    char text[VIEW_PLUS_TEXT_MAX + 1];
    if (!x_attr_items(xdrs, &a) || (t > 0 && !xdr_opaque(xdrs, text, t)))
        return -1;
    // The result can be ignored because name length and room were both checked above. The
    // attribute part is then written directly behind, at the offset that stream_unpack will
    // compute again.
    view_readdir_ext_pack(at, room, &e, name, n);
    *cursor = e.cookie;
    return (ptrdiff_t)(elen + view_plus_attr_pack(at + elen, room - elen, &a, text, t));
}

// The most bytes an entry of kind k with an n-byte name packs into.
size_t largest_entry(stream_kind k, size_t n)
{
    switch (k) {
    case stream_kind::readdir:
        return view_readdir_entry_len(n);
    case stream_kind::ext:
        return view_readdir_ext_entry_len(n);
    case stream_kind::plus:
        // Counts the longest text allowed, since the buffer must be large enough before the entry
        // is read: once get_entry has begun to read, an entry that does not fit cannot be read
        // again.
        return view_readdir_ext_entry_len(n) + view_plus_attr_len(VIEW_PLUS_TEXT_MAX);
    case stream_kind::inventory:
        return view_inventory_entry_len(n);
    }
    return 0;
}

// The first bytes of a buffer the decoder makes: a listing of some dozens
// of names, with their attributes.
constexpr size_t STREAM_FIRST_BYTES = 32 * 1024;

bool_t decode_stream(XDR *xdrs, stream_kind k, view_packed_reply_t *r)
{
    // A buffer of the caller's is filled up to its size. One made here
    // starts small and grows towards the size as entries come: clients ask
    // for up to a mebibyte, and most answers bring a few kilobytes.
    size_t cap = r->size;
    if (r->buffer == nullptr) {
        // The limit applies to buffers made here; the size of a buffer brought by the caller is
        // not tested against it.
        if (r->size > VIEW_REPLY_BUF_MAX)
            return FALSE;
        cap = std::min<size_t>(r->size, STREAM_FIRST_BYTES);
        // At least one byte is asked for, so a size of 0 also yields a real buffer. The first
        // entry then does not fit, and the reply ends with used 0 and eof FALSE.
        r->buffer = static_cast<char *>(stg_malloc(cap > 0 ? (int)cap : 1));
        if (r->buffer == nullptr)
            return FALSE;
    }
    size_t off = 0;
    for (;;) {
        u_int n = 0;
        if (!xdr_u_int(xdrs, &n))
            return FALSE;
        if (n == 0) {
            // eof follows the end marker and nowhere else, so a list that stops for lack of room
            // has to set it itself.
            if (!xdr_bool(xdrs, &r->eof))
                return FALSE;
            break;
        }
        if (n > VIEW_DIRENT_NAME_MAX)
            return FALSE;
        // Grows before reading, by doubling or to what the entry needs, and never beyond the
        // requested size. With size 1048576, cap 32768, off 32740 and a 20-byte plain name, need
        // is 32740 + 36 = 32776, so the buffer becomes 65536. For a caller's buffer cap equals
        // r->size from the start, so it is never reallocated.
        if (const size_t need = off + largest_entry(k, n); cap < r->size && cap < need) {
            const size_t grown = std::min<size_t>(r->size, std::max(cap * 2, need));
            char *b = static_cast<char *>(stg_realloc(r->buffer, (int)grown));
            if (b == nullptr)
                return FALSE;
            // The block may have moved, so r->buffer is updated at once; the XDR_FREE pass must
            // find the current one. Entries are addressed by offset and stay valid.
            r->buffer = b;
            cap = grown;
        }
        uint32_t cursor = 0;
        const ptrdiff_t len = get_entry(xdrs, k, n, r->buffer + off, cap - off, &cursor);
        if (len < 0)
            return FALSE;
        // A full buffer is not an error: the whole entries so far are kept and eof says that more
        // exist. The stream is left inside an entry, so nothing after this reply can be decoded
        // from the same record.
        if (len == 0) {
            r->eof = FALSE;
            break;
        }
        off += (size_t)len;
        // used and cursor move on together after each whole entry. The cursor thus belongs to the
        // last entry kept, not to one that was read but did not fit.
        r->used = (uint32_t)off;
        r->cursor = cursor;
    }
    // Covers the list without entries, where the line in the loop never ran and used would keep
    // its old value.
    r->used = (uint32_t)off;
    return TRUE;
}

bool_t x_stream(XDR *xdrs, stream_kind k, view_packed_reply_t *r)
{
    // Comes before REPLY_START so that the buffer is released whatever the status. A buffer
    // brought by the caller is released as well, so it must come from the same allocator or be
    // detached before freeing.
    if (xdrs->x_op == XDR_FREE) {
        stg_free(r->buffer);
        r->buffer = nullptr;
        return TRUE;
    }
    REPLY_START(r);
    return xdrs->x_op == XDR_ENCODE ? encode_stream(xdrs, k, r) : decode_stream(xdrs, k, r);
}

} // namespace

bool_t xdr_view_readdir_reply_t(XDR *xdrs, view_readdir_reply_t *r) { return x_stream(xdrs, stream_kind::readdir, r); }
bool_t xdr_view_readdir_ext_reply_t(XDR *xdrs, view_readdir_ext_reply_t *r)
{
    return x_stream(xdrs, stream_kind::ext, r);
}
bool_t xdr_view_readdir_plus_reply_t(XDR *xdrs, view_readdir_plus_reply_t *r)
{
    return x_stream(xdrs, stream_kind::plus, r);
}
bool_t xdr_view_inventory_reply_t(XDR *xdrs, view_inventory_reply_t *r)
{
    return x_stream(xdrs, stream_kind::inventory, r);
}

bool_t xdr_view_dirent_t(XDR *xdrs, view_dirent_t *e)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // Coded through locals and copied into the entry only after all items have been read, so a
    // failed decode leaves cookie and both short fields unchanged.
    uint32_t cookie = (uint32_t)e->cookie;
    u_short reserved = e->reserved, name_len = e->name_len;
    // XDR widens a short to a full word, so these four items take 16 bytes although the two shorts
    // take less in memory.
    if (!x_u32(xdrs, &e->entry) || !x_u32(xdrs, &cookie) || !xdr_u_short(xdrs, &reserved) ||
        !xdr_u_short(xdrs, &name_len))
        return FALSE;
    u_int n = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        // The count sent comes from the text itself, looking no further than the array, so a name
        // without a NUL cannot lead past its end. name_len travels as a separate item and is not
        // compared with it.
        n = (u_int)strnlen(e->name, sizeof e->name);
        if (n > VIEW_MAX_NAME)
            return FALSE;
    }
    if (!xdr_u_int(xdrs, &n) || n > VIEW_MAX_NAME || !xdr_opaque(xdrs, e->name, n))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        e->cookie = (int32_t)cookie;
        e->reserved = reserved;
        e->name_len = name_len;
        // xdr_opaque stores no NUL, so it is added here. name must therefore have room for
        // VIEW_MAX_NAME + 1 bytes.
        e->name[n] = '\0';
    }
    return TRUE;
}

bool_t xdr_view_frz_readdir_req_t(XDR *xdrs, view_frz_readdir_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_view_fhandle_t(xdrs, &r->dir) &&
           (xdrs->x_op == XDR_FREE || (x_u32(xdrs, &r->cursor) && x_u32(xdrs, &r->max_entries)));
}

bool_t xdr_view_frz_readdir_reply_t(XDR *xdrs, view_frz_readdir_reply_t *r)
{
    // The entries are released whatever the status, with free because the decoder gets them from
    // calloc. The streamed replies use the stg routines instead, and the two must not be mixed.
    if (xdrs->x_op == XDR_FREE) {
        free(r->entries);
        r->entries = nullptr;
        return TRUE;
    }
    REPLY_START(r);
    // All three words precede the entries, so an empty answer still brings next_cursor and end.
    if (!x_u32(xdrs, &r->next_cursor) || !xdr_u_int(xdrs, &r->count) || !x_i32(xdrs, &r->end))
        return FALSE;
    // Tested before the array is allocated or walked, so that a count from the wire cannot ask for
    // an unlimited block.
    if (r->count > VIEW_FRZ_READDIR_MAX)
        return FALSE;
    if (r->count == 0)
        return TRUE;
    if (xdrs->x_op == XDR_ENCODE && r->entries == nullptr)
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        // Without an array one of exactly count entries is made. An array of the caller's is kept,
        // and capacity says how many entries it holds: with capacity 10, a count of 11 fails
        // before any entry is written.
        if (r->entries == nullptr) {
            r->entries = static_cast<view_dirent_t *>(calloc(r->count, sizeof(view_dirent_t)));
            if (r->entries == nullptr)
                return FALSE;
        } else if (r->count > r->capacity) {
            return FALSE;
        }
    }
    // The entries follow without a count word of their own, as count was sent in front. If one
    // fails, the array stays in the reply for the XDR_FREE pass.
    for (u_int i = 0; i < r->count; i++)
        if (!xdr_view_dirent_t(xdrs, &r->entries[i]))
            return FALSE;
    return TRUE;
}
