// The client's encoding of the two fields that recur in repository requests
// and replies. On the wire a handle in a request is the server's handle
// number and the operation-group state, in a reply (registration) the new
// handle's number; a cursor is one unsigned number, 0 standing for no cursor
// in a request and for the end of the iteration in a reply.
//
// A cursor sent in a request is updated in place by its reply: encoding
// remembers the caller's cell in this thread's slot and decoding writes the
// reply's number into that cell (or frees it at the end). A thread decodes
// the reply of a request before it encodes another cursor; the call layer
// empties the slot after a failed exchange.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "lib/ks/mem/tls_impl.h"
#include "lib/vob/vob_types.h"

// Encode: server_handle and group_state; then group_used = 1 and a group in
// state 2 ends (state 0). Decode: one number into a new handle (stg_malloc,
// no client, null replica uuid). Free: nothing (the handle is its owner's).
// 1, or 0 on a short stream or no memory (nothing changed).
bool_t xdr_vob_vob_h_t(XDR *xdrs, vob_vob_h_t **handle);

// Encode: the cell's number (0 for none), remembered in the slot. Decode:
// non-zero goes into the slot's cell (or a new one), zero frees the slot's
// cell and gives none; the slot is emptied. Free: nothing. 1, or 0 on a
// short stream or no memory.
bool_t xdr_vob_cursor_h_t(XDR *xdrs, vob_cursor_h_t *cursor);

// The per-thread slot block; its first word belongs to the thread library.
struct vobrpc_clntxdr_tls_t {
    stg_area_t area;
    vob_cursor_h_t cursor; // the cell of the request being exchanged, or none
};
VLM_TLS_DECLARE(vobrpc_clntxdr, vobrpc_clntxdr_tls_t)

// Empties this thread's slot (after an exchange that did not decode its reply).
void vobrpc_clntxdr_clear_slot(void);
