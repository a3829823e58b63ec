// XDR routines of the snapshot and automatic views' records.
#include "lib/view/view_ws_xdr.h"

#include <stdlib.h>
#include <string.h>

namespace {

// x_u32 and x_i32 hand the item to the library whatever the operation is. Record routines that use
// them directly return early under XDR_FREE or guard the call, while x_word has that test built
// in.
bool_t x_u32(XDR *xdrs, uint32_t *v) { return xdr_u_int32_t(xdrs, v); }
bool_t x_i32(XDR *xdrs, int32_t *v) { return xdr_int32_t(xdrs, v); }

// A plain word, skipped under XDR_FREE, for the places a FREE walk passes.
bool_t x_word(XDR *xdrs, uint32_t *v) { return xdrs->x_op == XDR_FREE || x_u32(xdrs, v); }

// An enum word kept in a uint32_t-based enum; any value decodes.
template <class E>
bool_t x_enum(XDR *xdrs, E *v)
{
    // The word goes through a local of the exact wire type, because an enum is a distinct type and
    // its storage should not be accessed through a uint32_t pointer. The assertion keeps a wider
    // or narrower enum from being passed in.
    static_assert(sizeof(E) == sizeof(uint32_t));
    uint32_t w = (uint32_t)*v;
    if (!x_word(xdrs, &w))
        return FALSE;
    // Only a decode stores back, so encoding and freeing leave the caller's value alone. There is
    // no range check: a word of 42 becomes an enum value outside the named constants, and code
    // that switches on it must expect that.
    if (xdrs->x_op == XDR_DECODE)
        *v = (E)w;
    return TRUE;
}

// A text held in a fixed buffer of size bytes: a string of at most size - 1
// bytes. Encoding fails without a NUL inside the buffer; decoding fails on a
// longer string and terminates what it read. Owns no memory.
bool_t x_fixed_string(XDR *xdrs, char *buf, u_int size)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    u_int n = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        n = (u_int)strnlen(buf, size);
        // strnlen returns size itself when it finds no NUL, so this test catches an unterminated
        // buffer. With a 1024-byte buffer, a text of 1023 bytes passes and a result of 1024 fails
        // before anything is written.
        if (n >= size)
            return FALSE;
    }
    // The length is compared with size before xdr_opaque runs, so a length read from the stream
    // cannot write past buf. The largest accepted length, size - 1, leaves one byte for the
    // terminator. On the wire "abc" is the length word 3, its three bytes and one pad byte, the
    // same form as an XDR string.
    if (!xdr_u_int(xdrs, &n) || n >= size || !xdr_opaque(xdrs, buf, n))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        buf[n] = '\0';
    return TRUE;
}

// A counted array of at most max elements; see the header. Encoding a count
// with no array fails rather than walking a NULL pointer.
bool_t x_array(XDR *xdrs, char **elems, u_int *count, u_int max, u_int size, xdrproc_t proc)
{
    // Only encoding is tested. A decode legitimately starts with a NULL array, which tells
    // xdr_array to allocate, and a free with a NULL array has nothing to release.
    if (xdrs->x_op == XDR_ENCODE && *count > 0 && *elems == nullptr)
        return FALSE;
    // Under XDR_FREE the library calls proc on *count elements before it releases the array, so
    // the count must still be the one that belongs to the array when the record is freed.
    return xdr_array(xdrs, elems, count, max, size, proc);
}

bool_t x_pnames(XDR *xdrs, u_int *count, ks_canon_pname_p_t **pnames)
{
    // The elements are themselves pointers, so freeing works on two levels: the element routine
    // releases each pathname, then xdr_array releases the pointer array.
    return x_array(xdrs, (char **)pnames, count, VIEW_WS_PNAMES_MAX, sizeof(ks_canon_pname_p_t),
                   (xdrproc_t)xdr_ks_canon_pname_p_t);
}

// An optional record: presence word, then its fields through fields.
template <class T>
bool_t x_optional(XDR *xdrs, T **p, bool_t (*fields)(XDR *, T *))
{
    // Freeing is handled before the presence word because there is no stream to read it from; the
    // pointer alone tells whether a record exists. Nulling it afterwards makes a second XDR_FREE
    // harmless.
    if (xdrs->x_op == XDR_FREE) {
        if (*p != nullptr) {
            // The fields go first, while the record that holds their pointers is still readable.
            // The record itself is then released with free(), so a record supplied by the caller
            // must come from malloc or calloc if XDR_FREE will be run on it.
            fields(xdrs, *p);
            free(*p);
            *p = nullptr;
        }
        return TRUE;
    }
    // The pointer is read for a decode too, and later decides between reusing and allocating. The
    // caller must therefore set it to NULL or to a usable record before decoding.
    uint32_t present = *p != nullptr ? 1 : 0;
    if (!x_u32(xdrs, &present))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        if (present > 1)
            return FALSE;
        if (present == 0) {
            *p = nullptr;
            return TRUE;
        }
        // Zeroed memory matters when a later field fails to decode: the record is already attached
        // to *p, and a following XDR_FREE then finds NULL instead of garbage in the pointers that
        // were not reached.
        if (*p == nullptr) {
            *p = static_cast<T *>(calloc(1, sizeof(T)));
            if (*p == nullptr)
                return FALSE;
        }
    } else if (present == 0) {
        // When encoding an absent record the presence word 0 is the whole item, and fields must
        // not be called with a NULL pointer.
        return TRUE;
    }
    return fields(xdrs, *p);
}

// The reply header; *body is set when the fields follow (status 0). Under
// XDR_FREE the same test: only a reply sent whole holds decoded memory.
bool_t x_reply_head(XDR *xdrs, view_hdr_reply_t *h, bool *body)
{
    *body = false;
    // Under XDR_FREE no status is read, so the test below uses the one left in the record.
    // Changing hdr.status to non-zero between decoding and freeing would make the body be skipped
    // and its memory stay allocated.
    if (!xdr_view_hdr_reply_t(xdrs, h))
        return FALSE;
    *body = h->status == 0;
    // A non-zero status is still success for the header. The caller learns from *body, not from
    // the return value, that nothing follows.
    return TRUE;
}

// This expands to a declaration and return statements in the calling routine and relies on a
// parameter named xdrs. Use it once, as a full statement at the top level of the function and
// before any body field is touched. A failed header makes the caller return FALSE; a reply with a
// non-zero status makes it return TRUE with the body fields left as they were.
#define REPLY_BODY(r)                                    \
    bool body = false;                                   \
    if (!x_reply_head(xdrs, &(r)->hdr, &body))           \
        return FALSE;                                    \
    if (!body)                                           \
        return TRUE

// The fields of the load requests after the header and load-scope oid.
template <class R>
bool_t x_load_one_object_fields(XDR *xdrs, R *r)
{
    // The chain stops at the first FALSE, also while freeing. The plain words therefore use
    // x_word, which answers TRUE under XDR_FREE, so that the walk goes on to the client-copy
    // record behind them.
    return xdr_view_fhandle_t(xdrs, &r->dir) && xdr_ks_canon_pname_p_t(xdrs, &r->dir_pname) &&
           xdr_tbs_name_t(xdrs, &r->leaf) && x_word(xdrs, &r->load_flags) && x_word(xdrs, &r->load_time) &&
           xdr_view_ws_wso_info_p_t(xdrs, &r->wso_info) && xdr_tbs_oid_t(xdrs, &r->ver_oid);
}

// A template because the two request structs are unrelated types that merely share these field
// names. The target directory and name sit between the leaf and the load flags, so this list is
// not an extension of the object request's list.
template <class R>
bool_t x_load_one_slink_fields(XDR *xdrs, R *r)
{
    return xdr_view_fhandle_t(xdrs, &r->dir) && xdr_ks_canon_pname_p_t(xdrs, &r->dir_pname) &&
           xdr_tbs_name_t(xdrs, &r->leaf) && xdr_view_fhandle_t(xdrs, &r->target_dir) &&
           xdr_tbs_name_t(xdrs, &r->target_name) && x_word(xdrs, &r->load_flags) && x_word(xdrs, &r->load_time) &&
           xdr_view_ws_wso_info_p_t(xdrs, &r->wso_info) && xdr_tbs_oid_t(xdrs, &r->ver_oid);
}

// Shared by both forms of the request; the later one adds its extra word after these fields, not
// among them.
template <class R>
bool_t x_begin_load_session_fields(XDR *xdrs, R *r)
{
    return x_word(xdrs, &r->flags) && xdr_tbs_name_t(xdrs, &r->user) && xdr_tbs_name_t(xdrs, &r->process);
}

} // namespace

// --- Nested records and scalars ------------------------------------------------------------

bool_t xdr_view_ws_cksum_t(XDR *xdrs, view_ws_cksum_t *v) { return x_word(xdrs, v); }
// For these enum routines an unlisted value is no decode error, so a peer's newer constants pass
// through unchanged.
bool_t xdr_view_ws_name_state_t(XDR *xdrs, view_ws_name_state_t *v) { return x_enum(xdrs, v); }
bool_t xdr_view_ws_wso_upd_action_t(XDR *xdrs, view_ws_wso_upd_action_t *v) { return x_enum(xdrs, v); }
bool_t xdr_view_frz_state_t(XDR *xdrs, view_frz_state_t *v) { return x_enum(xdrs, v); }
// The flag routines differ only in their parameter type. Unknown bits are neither rejected nor
// masked off in either direction.
bool_t xdr_view_ws_wso_info_flags_t(XDR *xdrs, view_ws_wso_info_flags_t *v) { return x_word(xdrs, v); }
bool_t xdr_view_ws_load_sess_flags_t(XDR *xdrs, view_ws_load_sess_flags_t *v) { return x_word(xdrs, v); }
bool_t xdr_view_ws_load_flags_t(XDR *xdrs, view_ws_load_flags_t *v) { return x_word(xdrs, v); }
bool_t xdr_view_ws_unload_flags_t(XDR *xdrs, view_ws_unload_flags_t *v) { return x_word(xdrs, v); }
bool_t xdr_view_ws_wso_upd_flags_t(XDR *xdrs, view_ws_wso_upd_flags_t *v) { return x_word(xdrs, v); }
bool_t xdr_view_ws_wso_attr_mask_t(XDR *xdrs, view_ws_wso_attr_mask_t *v) { return x_word(xdrs, v); }
bool_t xdr_view_ws_invalidate_events_t(XDR *xdrs, view_ws_invalidate_events_t *v) { return x_word(xdrs, v); }
bool_t xdr_view_ws_is_mod_wso_flags_t(XDR *xdrs, view_ws_is_mod_wso_flags_t *v) { return x_word(xdrs, v); }

bool_t xdr_view_ws_wso_info_t(XDR *xdrs, view_ws_wso_info_t *r)
{
    // The record holds no pointers to release, and the early return also keeps the unguarded x_u32
    // calls out of a free walk. Its storage, when it was optional, is released by x_optional.
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return xdr_tbs_fstat_db_t(xdrs, &r->fstat) && x_u32(xdrs, &r->cksum) && x_u32(xdrs, &r->flags);
}

bool_t xdr_view_ws_wso_info_p_t(XDR *xdrs, view_ws_wso_info_p_t *p)
{
    return x_optional(xdrs, p, xdr_view_ws_wso_info_t);
}

bool_t xdr_view_ws_unvisited_wso_t_compat(XDR *xdrs, view_ws_unvisited_wso_t_compat *r)
{
    // dir_elem_oid is left untouched here. It is zero after a decode only if the record was zeroed
    // beforehand, as x_optional does for one it allocates; a reused record keeps its old value.
    return xdr_ks_canon_pname_p_t(xdrs, &r->dir_pname) && xdr_tbs_name_t(xdrs, &r->item_name) &&
           xdr_tbs_uuid_t(xdrs, &r->replica_uuid) && xdr_tbs_oid_t(xdrs, &r->ver_oid);
}

bool_t xdr_view_ws_unvisited_wso_t(XDR *xdrs, view_ws_unvisited_wso_t *r)
{
    // The oid is appended to the older form, so the two share their leading fields and a change to
    // the compat routine changes both.
    return xdr_view_ws_unvisited_wso_t_compat(xdrs, r) && xdr_tbs_oid_t(xdrs, &r->dir_elem_oid);
}

bool_t xdr_view_ws_unvisited_wso_p_t(XDR *xdrs, view_ws_unvisited_wso_p_t *p)
{
    return x_optional(xdrs, p, xdr_view_ws_unvisited_wso_t);
}

bool_t xdr_view_ws_unvisited_wso_p_t_compat(XDR *xdrs, view_ws_unvisited_wso_p_t_compat *p)
{
    // Both pointer types are aliases of the same type, so the compiler will not notice if the
    // wrong one of the two routines is used. The mistake would shift the stream by one oid for
    // each present record.
    return x_optional(xdrs, p, xdr_view_ws_unvisited_wso_t_compat);
}

bool_t xdr_view_frz_load_scope_info_t(XDR *xdrs, view_frz_load_scope_info_t *r)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // The name travels with its actual length, so an element's encoded size varies and is not the
    // 1064 bytes it occupies in memory.
    return xdr_tbs_oid_t(xdrs, &r->load_scope_oid) && x_fixed_string(xdrs, r->name, sizeof r->name) &&
           x_u32(xdrs, &r->word) && x_u32(xdrs, &r->flags) && xdr_tbs_uuid_t(xdrs, &r->uuid);
}

bool_t xdr_view_frz_reload_info_t(XDR *xdrs, view_frz_reload_info_t *r)
{
    // The two texts are the heap memory here. x_word lets a free walk pass the times and reach
    // them.
    return x_word(xdrs, &r->start_time) && x_word(xdrs, &r->end_time) && xdr_tbs_name_t(xdrs, &r->user) &&
           xdr_tbs_name_t(xdrs, &r->process);
}

bool_t xdr_view_ws_wso_upd_info_compat_t(XDR *xdrs, view_ws_wso_upd_info_compat_t *r)
{
    // Under XDR_FREE this whole group is skipped, since of all the members only name is a
    // separately allocated string. The group must stay in one condition, because x_u32 and the
    // others in it carry no guard of their own.
    if (xdrs->x_op != XDR_FREE &&
        !(x_u32(xdrs, &r->flags) && x_enum(xdrs, &r->action) && xdr_tbs_fstat_db_t(xdrs, &r->fstat) &&
          x_u32(xdrs, &r->prev_cksum) && x_enum(xdrs, &r->name_state) && xdr_tbs_uuid_t(xdrs, &r->text_loc) &&
          x_fixed_string(xdrs, r->text, sizeof r->text) && xdr_tbs_uuid_t(xdrs, &r->prev_replica_uuid) &&
          xdr_tbs_oid_t(xdrs, &r->prev_ver_oid) && xdr_tbs_uuid_t(xdrs, &r->new_replica_uuid) &&
          xdr_tbs_oid_t(xdrs, &r->new_ver_oid)))
        return FALSE;
    return xdr_tbs_name_t(xdrs, &r->name) && (xdrs->x_op == XDR_FREE || x_i32(xdrs, &r->zero));
}

namespace {
// The update record's attributes stay zero outside automatic views; a zero
// owner cannot travel (an id is at least its two header bytes), so
// attributes without owners go with "nobody" as both owners.
bool_t x_upd_vstat(XDR *xdrs, view_vstat_t *vs)
{
    // Only an encode with both owner lengths zero is altered. If either owner is set the
    // attributes go out as they are, and decoding and freeing work directly on the caller's
    // record.
    if (xdrs->x_op != XDR_ENCODE || vs->fstat.usid.length != 0 || vs->fstat.gsid.length != 0)
        return xdr_view_vstat_t(xdrs, vs);
    // The substitution is made in a copy so that the caller's record keeps its zero owners. The
    // receiver decodes "nobody" for both, so such a record does not come back identical after a
    // round trip.
    view_vstat_t sent = *vs;
    sent.fstat.usid = CREDUTL_SID_NOBODY;
    sent.fstat.gsid = CREDUTL_SID_NOBODY;
    return xdr_view_vstat_t(xdrs, &sent);
}
} // namespace

bool_t xdr_view_ws_wso_upd_info_t(XDR *xdrs, view_ws_wso_upd_info_t *r)
{
    // The derived record is passed as its base, so the older answer is encoded first and the newer
    // fields follow it. In a free walk this call releases name, and nothing after it is visited.
    if (!xdr_view_ws_wso_upd_info_compat_t(xdrs, r))
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // The owner substitution is decided separately for the object and for its element.
    return x_upd_vstat(xdrs, &r->obj_vstat) && x_upd_vstat(xdrs, &r->elem_vstat) &&
           xdr_tbs_oid_t(xdrs, &r->dir_elem_oid) && x_u32(xdrs, &r->generation);
}

// --- Requests ----------------------------------------------------------------------------------

bool_t xdr_view_ws_create_db_req_t(XDR *xdrs, view_ws_create_db_req_t *r) { return xdr_view_hdr_req_t(xdrs, &r->hdr); }

bool_t xdr_view_ws_load_one_object_req_t(XDR *xdrs, view_ws_load_one_object_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && x_load_one_object_fields(xdrs, r);
}

bool_t xdr_view_ws_load_one_object_v9plus_req_t(XDR *xdrs, view_ws_load_one_object_v9plus_req_t *r)
{
    // The scope oid stands between the header and the shared fields, so this form cannot be
    // decoded as the older one with a tail.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_tbs_oid_t(xdrs, &r->load_scope_oid) &&
           x_load_one_object_fields(xdrs, r);
}

bool_t xdr_view_ws_load_one_slink_req_t(XDR *xdrs, view_ws_load_one_slink_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && x_load_one_slink_fields(xdrs, r);
}

bool_t xdr_view_ws_load_one_slink_v9plus_req_t(XDR *xdrs, view_ws_load_one_slink_v9plus_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_tbs_oid_t(xdrs, &r->load_scope_oid) &&
           x_load_one_slink_fields(xdrs, r);
}

bool_t xdr_view_ws_upd_wso_attrs_req_t(XDR *xdrs, view_ws_upd_wso_attrs_req_t *r)
{
    // The checksum and the time both travel whatever the mask says; the mask does not change the
    // layout.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_ks_canon_pname_p_t(xdrs, &r->dir_pname) &&
           xdr_tbs_name_t(xdrs, &r->leaf) && x_word(xdrs, &r->mask) && x_word(xdrs, &r->cksum) &&
           x_word(xdrs, &r->time);
}

bool_t xdr_view_ws_is_modified_wso_ext_req_t(XDR *xdrs, view_ws_is_modified_wso_ext_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_ks_canon_pname_p_t(xdrs, &r->pname) &&
           xdr_view_ws_wso_info_p_t(xdrs, &r->wso_info);
}

bool_t xdr_view_ws_begin_load_session_req_t(XDR *xdrs, view_ws_begin_load_session_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && x_begin_load_session_fields(xdrs, r);
}

bool_t xdr_view_ws_begin_load_session_v9plus_req_t(XDR *xdrs, view_ws_begin_load_session_v9plus_req_t *r)
{
    // The extra word must still be decoded although nobody reads it, since it is part of the
    // request's encoded length.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && x_begin_load_session_fields(xdrs, r) && x_word(xdrs, &r->unused);
}

bool_t xdr_view_ws_end_load_session_req_t(XDR *xdrs, view_ws_end_load_session_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && (xdrs->x_op == XDR_FREE || xdr_bool(xdrs, &r->success));
}

bool_t xdr_view_ws_get_scope_aliases_req_t(XDR *xdrs, view_ws_get_scope_aliases_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && x_pnames(xdrs, &r->num_pnames, &r->pnames);
}

bool_t xdr_view_ws_get_obj_scopes_req_t(XDR *xdrs, view_ws_get_obj_scopes_req_t *r)
{
    // The limit is passed on as received, with no range check here.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_tbs_uuid_t(xdrs, &r->replica_uuid) &&
           xdr_tbs_oid_t(xdrs, &r->elem_oid) && x_word(xdrs, &r->limit);
}

bool_t xdr_view_ws_get_unvisited_wsos_req_t(XDR *xdrs, view_ws_get_unvisited_wsos_req_t *r)
{
    // max_entries is not compared with VIEW_WS_UNVISITED_MAX here. A reply built with more entries
    // than that cap, 65537 for instance, fails to encode.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && x_word(xdrs, &r->cursor) &&
           x_pnames(xdrs, &r->num_pnames, &r->pnames) && x_word(xdrs, &r->max_entries);
}

bool_t xdr_view_ws_invalidate_object_req_t(XDR *xdrs, view_ws_invalidate_object_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_ks_canon_pname_p_t(xdrs, &r->pname) && x_word(xdrs, &r->events);
}

bool_t xdr_view_ws_unload_one_object_req_t(XDR *xdrs, view_ws_unload_one_object_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_ks_canon_pname_p_t(xdrs, &r->pname);
}

bool_t xdr_view_ws_unload_one_object_ext_req_t(XDR *xdrs, view_ws_unload_one_object_ext_req_t *r)
{
    // Unlike procedure 79's request, two words come before the pathname; they have to be consumed
    // for the pathname to be found.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && x_word(xdrs, &r->flags) && x_word(xdrs, &r->session) &&
           xdr_ks_canon_pname_p_t(xdrs, &r->pname);
}

bool_t xdr_view_ws_rename_object_req_t(XDR *xdrs, view_ws_rename_object_req_t *r)
{
    // Source and destination have the same types, so swapping the pairs would still compile and
    // decode, but would reverse the rename.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_ks_canon_pname_p_t(xdrs, &r->from_dir) &&
           xdr_tbs_name_t(xdrs, &r->from_leaf) && xdr_ks_canon_pname_p_t(xdrs, &r->to_dir) &&
           xdr_tbs_name_t(xdrs, &r->to_leaf);
}

bool_t xdr_view_ws_is_frozen_object_req_t(XDR *xdrs, view_ws_is_frozen_object_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_ks_canon_pname_p_t(xdrs, &r->dir_pname) &&
           xdr_tbs_name_t(xdrs, &r->leaf);
}

bool_t xdr_view_frz_set_load_scope_req_t(XDR *xdrs, view_frz_set_load_scope_req_t *r)
{
    // Two scope names travel: name is a heap string that XDR_FREE releases, while the one inside
    // info lives in its fixed buffer.
    return xdr_view_hdr_req_t(xdrs, &r->hdr) && xdr_tbs_oid_t(xdrs, &r->scope_oid) &&
           xdr_tbs_pname_t(xdrs, &r->name) && xdr_tbs_uuid_t(xdrs, &r->uuid) &&
           xdr_view_frz_load_scope_info_t(xdrs, &r->info);
}

bool_t xdr_view_frz_get_load_scopes_req_t(XDR *xdrs, view_frz_get_load_scopes_req_t *r)
{
    return xdr_view_hdr_req_t(xdrs, &r->hdr);
}

bool_t xdr_view_frz_get_gen_req_t(XDR *xdrs, view_frz_get_gen_req_t *r) { return xdr_view_hdr_req_t(xdrs, &r->hdr); }

// --- Replies -----------------------------------------------------------------------------------

bool_t xdr_view_ws_create_db_reply_t(XDR *xdrs, view_ws_create_db_reply_t *r)
{
    return xdr_view_hdr_reply_t(xdrs, &r->hdr);
}

bool_t xdr_view_ws_load_one_object_reply_t(XDR *xdrs, view_ws_load_one_object_reply_t *r)
{
    REPLY_BODY(r);
    // The file handle follows the variable-length answer. Freeing must go through the same status
    // test to reach the name held in info.
    return xdr_view_ws_wso_upd_info_compat_t(xdrs, &r->info) && xdr_view_fhandle_t(xdrs, &r->file);
}

bool_t xdr_view_ws_load_one_object_v9plus_reply_t(XDR *xdrs, view_ws_load_one_object_v9plus_reply_t *r)
{
    REPLY_BODY(r);
    return xdr_view_ws_wso_upd_info_t(xdrs, &r->info) && xdr_view_fhandle_t(xdrs, &r->file);
}

bool_t xdr_view_ws_is_modified_wso_ext_reply_t(XDR *xdrs, view_ws_is_modified_wso_ext_reply_t *r)
{
    REPLY_BODY(r);
    // The body is four plain words written through unguarded helpers, so a free walk ends here.
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return x_i32(xdrs, &r->cksum_needed) && x_i32(xdrs, &r->modified) && x_u32(xdrs, &r->cksum) &&
           x_u32(xdrs, &r->flags);
}

bool_t xdr_view_ws_begin_load_session_reply_t(XDR *xdrs, view_ws_begin_load_session_reply_t *r)
{
    REPLY_BODY(r);
    return xdrs->x_op == XDR_FREE || xdr_bool(xdrs, &r->busy);
}

bool_t xdr_view_ws_begin_load_session_v9plus_reply_t(XDR *xdrs, view_ws_begin_load_session_v9plus_reply_t *r)
{
    REPLY_BODY(r);
    // The session word is sent whenever the status is 0, even when busy is true, so the layout
    // does not depend on the answer.
    return xdrs->x_op == XDR_FREE || (xdr_bool(xdrs, &r->busy) && x_u32(xdrs, &r->session));
}

bool_t xdr_view_ws_end_load_session_reply_t(XDR *xdrs, view_ws_end_load_session_reply_t *r)
{
    return xdr_view_hdr_reply_t(xdrs, &r->hdr);
}

bool_t xdr_view_ws_get_scope_aliases_reply_t(XDR *xdrs, view_ws_get_scope_aliases_reply_t *r)
{
    REPLY_BODY(r);
    // An empty result is a count of 0, for which the array pointer may be NULL.
    return x_pnames(xdrs, &r->num_pnames, &r->pnames);
}

bool_t xdr_view_ws_get_obj_scopes_reply_t(XDR *xdrs, view_ws_get_obj_scopes_reply_t *r)
{
    REPLY_BODY(r);
    return x_pnames(xdrs, &r->num_pnames, &r->pnames);
}

bool_t xdr_view_frz_get_scopes_reply_t(XDR *xdrs, view_frz_get_scopes_reply_t *r)
{
    REPLY_BODY(r);
    return x_pnames(xdrs, &r->num_pnames, &r->pnames);
}

bool_t xdr_view_ws_get_unvisited_wsos_reply_t(XDR *xdrs, view_ws_get_unvisited_wsos_reply_t *r)
{
    REPLY_BODY(r);
    // The array holds pointers, and each entry carries its own presence word, so a NULL entry
    // costs a single word 0. Freeing releases the records first and the pointer array last.
    return x_word(xdrs, &r->next_cursor) &&
           x_array(xdrs, (char **)&r->wsos, &r->num_wsos, VIEW_WS_UNVISITED_MAX,
                   sizeof(view_ws_unvisited_wso_p_t_compat), (xdrproc_t)xdr_view_ws_unvisited_wso_p_t_compat);
}

bool_t xdr_view_ws_get_unvisited_wsos_v9plus_reply_t(XDR *xdrs, view_ws_get_unvisited_wsos_v9plus_reply_t *r)
{
    REPLY_BODY(r);
    // The size and the element routine must change together with the entry type; the casts hide
    // any mismatch from the compiler.
    return x_word(xdrs, &r->next_cursor) &&
           x_array(xdrs, (char **)&r->wsos, &r->num_wsos, VIEW_WS_UNVISITED_MAX, sizeof(view_ws_unvisited_wso_p_t),
                   (xdrproc_t)xdr_view_ws_unvisited_wso_p_t);
}

bool_t xdr_view_ws_is_frozen_object_reply_t(XDR *xdrs, view_ws_is_frozen_object_reply_t *r)
{
    REPLY_BODY(r);
    return xdrs->x_op == XDR_FREE || x_i32(xdrs, &r->frozen);
}

bool_t xdr_view_frz_get_freeze_state_reply_t(XDR *xdrs, view_frz_get_freeze_state_reply_t *r)
{
    REPLY_BODY(r);
    return x_enum(xdrs, &r->state);
}

bool_t xdr_view_frz_get_reload_info_reply_t(XDR *xdrs, view_frz_get_reload_info_reply_t *r)
{
    REPLY_BODY(r);
    // The user and process texts decoded here belong to the reply until XDR_FREE releases them.
    return xdr_view_frz_reload_info_t(xdrs, &r->info);
}

bool_t xdr_view_frz_ok_to_set_spec_reply_t(XDR *xdrs, view_frz_ok_to_set_spec_reply_t *r)
{
    REPLY_BODY(r);
    return xdrs->x_op == XDR_FREE || xdr_bool(xdrs, &r->refuse);
}

bool_t xdr_view_frz_get_num_frozen_reply_t(XDR *xdrs, view_frz_get_num_frozen_reply_t *r)
{
    REPLY_BODY(r);
    return x_word(xdrs, &r->count);
}

bool_t xdr_view_frz_set_load_scope_reply_t(XDR *xdrs, view_frz_set_load_scope_reply_t *r)
{
    return xdr_view_hdr_reply_t(xdrs, &r->hdr);
}

bool_t xdr_view_frz_get_load_scopes_reply_t(XDR *xdrs, view_frz_get_load_scopes_reply_t *r)
{
    REPLY_BODY(r);
    // The scopes lie in the array by value, so the library steps by the struct's size from one to
    // the next. Releasing the array releases the names with it.
    return x_array(xdrs, (char **)&r->scopes, &r->num_scopes, VIEW_FRZ_LOAD_SCOPES_MAX,
                   sizeof(view_frz_load_scope_info_t), (xdrproc_t)xdr_view_frz_load_scope_info_t);
}

bool_t xdr_view_frz_get_gen_reply_t(XDR *xdrs, view_frz_get_gen_reply_t *r)
{
    REPLY_BODY(r);
    // Nothing in this body is allocated, and the early return spares the unguarded calls below a
    // free walk.
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return x_u32(xdrs, &r->session) && x_u32(xdrs, &r->generation) && xdr_timeval(xdrs, &r->time) &&
           x_u32(xdrs, &r->kind);
}
