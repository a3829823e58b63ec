// Repository handle and cursor encoding, with the per-thread cursor slot.
#include "lib/vob/vobrpc_clntxdr.h"

#include <string.h>

namespace {

// No library keeps anything in the slot block yet.
void (*const vobrpc_clntxdr_dtors[])(vobrpc_clntxdr_tls_t *) = {nullptr};

} // namespace

VLM_TLS_DEFINE(vobrpc_clntxdr, vobrpc_clntxdr_tls_t, vobrpc_clntxdr_dtors)

bool_t xdr_vob_vob_h_t(XDR *xdrs, vob_vob_h_t **handle)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        vob_vob_h_t *h = *handle;
        if (h == nullptr)
            return FALSE;
        uint32_t sh = h->server_handle;
        int32_t state = h->group_state;
        if (!xdr_u_int32_t(xdrs, &sh) || !xdr_int32_t(xdrs, &state))
            return FALSE;
        // Changed only once both numbers are in the stream, so this request still carries the
        // ending state and the next one carries none. group_used later tells the group stop
        // whether the server has heard of the group.
        h->group_used = 1;
        if (h->group_state == VOB_GROUP_ENDS_NEXT)
            h->group_state = VOB_GROUP_NONE;
        return TRUE;
    }
    case XDR_DECODE: {
        uint32_t sh = 0;
        if (!xdr_u_int32_t(xdrs, &sh))
            return FALSE;
        auto *h = static_cast<vob_vob_h_t *>(stg_malloc(sizeof(vob_vob_h_t)));
        if (h == nullptr)
            return FALSE;
        // fd, revision and the owner's credentials are the opener's to set.
        memset(h, 0, sizeof *h);
        h->server_handle = sh;
        h->fd = -1;
        h->replica_uuid = TBS_UUID_NULL;
        *handle = h;
        return TRUE;
    }
    case XDR_FREE:
        break;
    }
    return TRUE;
}

bool_t xdr_vob_cursor_h_t(XDR *xdrs, vob_cursor_h_t *cursor)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    vobrpc_clntxdr_tls_t *slot = vobrpc_clntxdr_tls_get();
    if (xdrs->x_op == XDR_ENCODE) {
        uint32_t v = *cursor != nullptr ? **cursor : 0;
        if (!xdr_u_int32_t(xdrs, &v))
            return FALSE;
        // Set even when the cursor is null, so that the reply to a first request gets a cell of
        // its own and does not write into one left from an earlier request.
        slot->cursor = *cursor;
        return TRUE;
    }
    uint32_t v = 0;
    if (!xdr_u_int32_t(xdrs, &v))
        return FALSE;
    vob_cursor_h_t cell = slot->cursor;
    // With the caller's cell holding 7, a reply of 9 leaves the same cell holding 9, and a reply
    // of 0 frees it and hands back null. A first request has no cell, so its non-zero reply
    // allocates one.
    if (v != 0) {
        if (cell == nullptr) {
            cell = static_cast<vob_cursor_h_t>(stg_malloc(sizeof *cell));
            if (cell == nullptr)
                return FALSE;
        }
        *cell = v;
    } else if (cell != nullptr) {
        stg_free(cell);
        cell = nullptr;
    }
    *cursor = cell;
    // From here the cell belongs to the caller alone; a later decode must not write to it or free
    // it.
    slot->cursor = nullptr;
    return TRUE;
}

void vobrpc_clntxdr_clear_slot(void)
{
    if (vobrpc_clntxdr_initialized())
        vobrpc_clntxdr_tls_get()->cursor = nullptr;
}
