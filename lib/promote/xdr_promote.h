// The promote protocol's wire records (ONC RPC program 390516, version 2,
// TCP): a request header and a reply header of its own, the contact
// records and the copy request. One routine per record encodes, decodes and
// frees it (the stream's operation decides), item by item in wire order;
// under XDR_FREE the strings and paths are released. The uuid and path
// encodings are the view protocol's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "lib/tbs/tbs_uuid.h"
#include "lib/view/view_xdr.h"

#define PROMOTE_PROGRAM 390516u
#define PROMOTE_VERSION 2u
#define PROMOTE_NPROCS 5
// The protocol version a server speaks and a client must send in contact.
#define PROMOTE_PROTOCOL_VERSION 4u

#define PROMOTE_PROC_NULL 0
#define PROMOTE_PROC_CONTACT 1
#define PROMOTE_PROC_SERVER_EXIT 2
#define PROMOTE_PROC_V1_COPY_DO 3
#define PROMOTE_PROC_COPY_DO 4

struct promote_hdr_req_t {
    uint32_t time; // the client's request time
    uint32_t xid;  // request id, echoed in the reply
};

struct promote_hdr_reply_t {
    uint32_t xid; // the request's id
    int32_t status;
};

struct promote_null_req_t {
    promote_hdr_req_t hdr;
};

struct promote_null_reply_t {
    promote_hdr_reply_t hdr;
};

struct promote_contact_req_t {
    promote_hdr_req_t hdr;
    uint32_t version; // the protocol version the client speaks
};

struct promote_contact_reply_t {
    promote_hdr_reply_t hdr;
    uint32_t version; // always PROMOTE_PROTOCOL_VERSION
    tbs_uuid_t view_uuid;
};

struct promote_copy_do_req_t {
    promote_hdr_req_t hdr;
    ks_canon_pname_p_t src;      // relative to the view storage directory
    tbs_name_p_t name;           // string<255>, not read by the server
    ks_canon_pname_p_t aux_path; // not read by the server
    tbs_uuid_t replica_uuid;     // the target repository replica
    ks_canon_pname_p_t dest;     // relative to the replica's storage pool
};

static_assert(sizeof(promote_hdr_req_t) == 8 && sizeof(promote_hdr_reply_t) == 8, "headers are two words");
static_assert(sizeof(promote_contact_req_t) == 12 && sizeof(promote_contact_reply_t) == 28,
              "contact records are fixed-size");

bool_t xdr_promote_hdr_req_t(XDR *xdrs, promote_hdr_req_t *hdr);
bool_t xdr_promote_hdr_reply_t(XDR *xdrs, promote_hdr_reply_t *hdr);
bool_t xdr_promote_null_req_t(XDR *xdrs, promote_null_req_t *req);
bool_t xdr_promote_null_reply_t(XDR *xdrs, promote_null_reply_t *reply);
bool_t xdr_promote_contact_req_t(XDR *xdrs, promote_contact_req_t *req);
// Sent whole whatever the status.
bool_t xdr_promote_contact_reply_t(XDR *xdrs, promote_contact_reply_t *reply);
bool_t xdr_promote_copy_do_req_t(XDR *xdrs, promote_copy_do_req_t *req);
