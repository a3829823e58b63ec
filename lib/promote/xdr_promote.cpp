// XDR routines of the promote protocol's records.
#include "lib/promote/xdr_promote.h"

// Each routine joins its fields' codecs with &&, so the first one that fails ends the walk and the
// routine returns false. The order of the operands is the order on the wire, so swapping two of
// them changes the protocol. The two header routines serve the other records, which call them
// before their own fields.
bool_t xdr_promote_hdr_req_t(XDR *xdrs, promote_hdr_req_t *hdr)
{
    return xdr_time_t(xdrs, &hdr->time) && xdr_xid_t(xdrs, &hdr->xid);
}

bool_t xdr_promote_hdr_reply_t(XDR *xdrs, promote_hdr_reply_t *hdr)
{
    return xdr_xid_t(xdrs, &hdr->xid) && xdr_int32_t(xdrs, &hdr->status);
}

bool_t xdr_promote_null_req_t(XDR *xdrs, promote_null_req_t *req) { return xdr_promote_hdr_req_t(xdrs, &req->hdr); }

bool_t xdr_promote_null_reply_t(XDR *xdrs, promote_null_reply_t *reply)
{
    return xdr_promote_hdr_reply_t(xdrs, &reply->hdr);
}

bool_t xdr_promote_contact_req_t(XDR *xdrs, promote_contact_req_t *req)
{
    return xdr_promote_hdr_req_t(xdrs, &req->hdr) && xdr_u_int32_t(xdrs, &req->version);
}

bool_t xdr_promote_contact_reply_t(XDR *xdrs, promote_contact_reply_t *reply)
{
    return xdr_promote_hdr_reply_t(xdrs, &reply->hdr) && xdr_u_int32_t(xdrs, &reply->version) && xdr_tbs_uuid_t(xdrs, &reply->view_uuid);
}

bool_t xdr_promote_copy_do_req_t(XDR *xdrs, promote_copy_do_req_t *req)
{
    // Skipping name or aux_path would shift replica_uuid and dest in the stream.
    return xdr_promote_hdr_req_t(xdrs, &req->hdr) && xdr_ks_canon_pname_p_t(xdrs, &req->src) &&
           xdr_tbs_name_t(xdrs, &req->name) && xdr_ks_canon_pname_p_t(xdrs, &req->aux_path) &&
           xdr_tbs_uuid_t(xdrs, &req->replica_uuid) && xdr_ks_canon_pname_p_t(xdrs, &req->dest);
}
