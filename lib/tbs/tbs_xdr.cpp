// XDR routines of the shared identifier, security-id, time and file-status types.
#include "lib/tbs/tbs_xdr.h"

#include <string.h>

#include "lib/ks/mem/stg.h"

namespace {

// The two integer words go through xdr_u_int32_t, which fixes their byte order on the wire, and
// the last eight bytes travel as they are. That makes 16 bytes with no padding, since 8 is a
// multiple of the 4-byte XDR unit. The fields are stored only after every read has succeeded, so a
// failed decode leaves *id unchanged.
template <class T>
bool_t x_uuid16(XDR *xdrs, T *id)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    uint32_t w0 = id->time_low;
    // time_mid takes the high half: 0x1234 and 0x11ee make 0x123411ee, which the decode below
    // splits again.
    uint32_t w1 = ((uint32_t)id->time_mid << 16) | id->time_hi_and_version;
    if (!xdr_u_int32_t(xdrs, &w0) || !xdr_u_int32_t(xdrs, &w1))
        return FALSE;
    uint8_t tail[8];
    if (xdrs->x_op == XDR_ENCODE) {
        tail[0] = id->clock_seq_hi;
        tail[1] = id->clock_seq_low;
        memcpy(tail + 2, id->node, 6);
    }
    if (!xdr_opaque(xdrs, (char *)tail, 8))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        id->time_low = w0;
        id->time_mid = (uint16_t)(w1 >> 16);
        id->time_hi_and_version = (uint16_t)(w1 & 0xffff);
        id->clock_seq_hi = tail[0];
        id->clock_seq_low = tail[1];
        memcpy(id->node, tail + 2, 6);
    }
    return TRUE;
}

} // namespace

bool_t xdr_tbs_uuid_t(XDR *xdrs, tbs_uuid_t *uuid) { return x_uuid16(xdrs, uuid); }
bool_t xdr_tbs_oid_t(XDR *xdrs, tbs_oid_t *oid) { return x_uuid16(xdrs, oid); }

bool_t xdr_credutl_sid_t(XDR *xdrs, credutl_sid_t *sid)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    u_int len = sid->length;
    if (xdrs->x_op == XDR_ENCODE && (len < 2 || len > CREDUTL_SID_LEN))
        return FALSE;
    // A non-null pointer makes xdr_bytes decode into the caller's record instead of allocating.
    // The bytes begin with the length field, so a sid of length 6 is sent as the count 6, those 6
    // bytes and 2 bytes of padding.
    char *p = (char *)sid;
    // Clearing first leaves the bytes beyond the received length zero.
    if (xdrs->x_op == XDR_DECODE)
        memset(sid, 0, sizeof *sid);
    if (!xdr_bytes(xdrs, &p, &len, CREDUTL_SID_LEN))
        return FALSE;
    // The first byte sent is the used length itself; it must agree.
    if (xdrs->x_op == XDR_DECODE && (len < 2 || sid->length != len))
        return FALSE;
    return TRUE;
}

bool_t xdr_timeval(XDR *xdrs, tbs_timeval_t *tv)
{
    return xdr_int32_t(xdrs, &tv->tv_sec) && xdr_int32_t(xdrs, &tv->tv_usec);
}

bool_t xdr_tbs_fstat_db_t(XDR *xdrs, tbs_fstat_db_t *st)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    uint64_t size = st->size;
    if (!xdr_u_int32_t(xdrs, &st->type) || !xdr_u_int32_t(xdrs, &st->mode) || !xdr_u_int32_t(xdrs, &st->nlink) ||
        !xdr_credutl_sid_t(xdrs, &st->usid) || !xdr_credutl_sid_t(xdrs, &st->gsid) || !xdr_uint64_t(xdrs, &size) ||
        !xdr_u_int32_t(xdrs, &st->ino) || !xdr_timeval(xdrs, &st->xtime) || !xdr_timeval(xdrs, &st->atime) ||
        !xdr_timeval(xdrs, &st->mtime) || !xdr_timeval(xdrs, &st->ctime))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        st->size = size;
        st->spare = 0;
    }
    return TRUE;
}

bool_t xdr_credutl_sid_credentials_t(XDR *xdrs, credutl_sid_credentials_t *cr)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (!xdr_credutl_sid_t(xdrs, &cr->user) || !xdr_credutl_sid_t(xdrs, &cr->group) || !xdr_int(xdrs, &cr->count))
        return FALSE;
    // Checked before any group is touched, because the count of a decoded record comes straight
    // from the stream.
    if (cr->count < 0 || cr->count > CREDUTL_MAX_GROUPS)
        return FALSE;
    for (int i = 0; i < cr->count; i++)
        if (!xdr_credutl_sid_t(xdrs, &cr->groups[i]))
            return FALSE;
    return TRUE;
}

bool_t xdr_credutl_whole_credentials_t(XDR *xdrs, credutl_whole_credentials_t *cr)
{
    if (xdrs->x_op == XDR_FREE) {
        stg_free(cr->groups);
        cr->groups = nullptr;
        cr->count = 0;
        return TRUE;
    }
    // Cleared before the first read, so that XDR_FREE after a failed decode finds either NULL or
    // an array from stg_malloc.
    if (xdrs->x_op == XDR_DECODE)
        cr->groups = nullptr;
    if (!xdr_credutl_sid_t(xdrs, &cr->user) || !xdr_credutl_sid_t(xdrs, &cr->group) || !xdr_int(xdrs, &cr->count))
        return FALSE;
    // The limit is applied before the allocation, so a huge received count fails here and the size
    // stays small enough for the int argument.
    if (cr->count < 0 || (u_int)cr->count > TBS_XDR_MAX_GROUPS || (cr->count > 0 && xdrs->x_op == XDR_ENCODE && cr->groups == nullptr))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE && cr->count > 0) {
        cr->groups = static_cast<credutl_sid_t *>(stg_malloc((int)(cr->count * sizeof(credutl_sid_t))));
        if (cr->groups == nullptr)
            return FALSE;
    }
    // When a group fails to decode, the array stays attached to the record and the caller releases
    // it with XDR_FREE.
    for (int i = 0; i < cr->count; i++)
        if (!xdr_credutl_sid_t(xdrs, &cr->groups[i]))
            return FALSE;
    return TRUE;
}

bool_t tbs_xdr_string(XDR *xdrs, char **s, u_int max)
{
    // xdr_string needs a real string to encode, so a local empty one stands in and *s stays NULL.
    if (xdrs->x_op == XDR_ENCODE && *s == nullptr) {
        char empty[1] = {0};
        char *p = empty;
        return xdr_string(xdrs, &p, max);
    }
    if (xdrs->x_op == XDR_FREE && *s == nullptr)
        return TRUE;
    return xdr_string(xdrs, s, max);
}

bool_t xdr_tbs_cr_compressed_t(XDR *xdrs, tbs_cr_compressed_t *cr)
{
    if (xdrs->x_op == XDR_FREE) {
        stg_free(cr->cr_bytes);
        cr->cr_bytes = nullptr;
        cr->cr_len = 0;
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE)
        cr->cr_bytes = nullptr;
    if (!xdr_int32_t(xdrs, &cr->cr_type) || !xdr_u_int32_t(xdrs, &cr->cr_len))
        return FALSE;
    if (cr->cr_len > TBS_XDR_MAX_CR_BYTES)
        return FALSE;
    if (cr->cr_len == 0)
        return TRUE;
    if (xdrs->x_op == XDR_DECODE) {
        cr->cr_bytes = static_cast<char *>(stg_malloc((int)cr->cr_len));
        if (cr->cr_bytes == nullptr)
            return FALSE;
    } else if (cr->cr_bytes == nullptr) {
        return FALSE;
    }
    // With the length word already sent, this gives the wire form of a counted opaque: 5 bytes go
    // out as the count 5, the bytes and 3 bytes of padding.
    return xdr_opaque(xdrs, cr->cr_bytes, cr->cr_len);
}
