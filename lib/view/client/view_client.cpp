// The view protocol's client side for the tools.
#include "lib/view/client/view_client.h"

#include <arpa/inet.h>
#include <rpc/auth.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/ks/mem/strutl.h"
#include "lib/platform/locbroker.h"
#include "lib/platform/rgy.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/view_procs.h"
#include "lib/view/view_xdr.h"

namespace {

// Reply time-out of every call.
constexpr struct timeval CALL_TIMEOUT = {300, 0};

void fill_hdr(view_client_h_t h, view_hdr_req_t *hdr)
{
    memset(hdr, 0, sizeof *hdr);
    hdr->time = (uint32_t)date_wall_seconds();
    hdr->xid = ++h->xid;
    hdr->view_uuid = h->view_uuid;
}

// One exchange: the RPC status mapped, the failure printed.
tbs_status_t call(view_client_h_t h, uint32_t proc, const char *name, xdrproc_t xargs, void *args, xdrproc_t xres,
                  void *res)
{
    const enum clnt_stat st = ks_clnt_call(h->clnt, proc, xargs, args, xres, res, CALL_TIMEOUT);
    if (st == RPC_SUCCESS)
        return 0;
    ks_clnt_perror(h->clnt, name);
    return st == RPC_PROCUNAVAIL ? TBS_ST_VERSION_MISMATCH : TBS_ST_TIMEOUT;
}

// The caller's AUTH_UNIX identity; NULL when it cannot be made.
AUTH *unix_auth()
{
    char machname[256];
    (void)credutl_mk_authunix_machname(machname, sizeof machname);
    int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? (size_t)n : 1);
    n = getgroups((int)groups.size(), groups.data());
    if (n < 0)
        n = 0;
    if (n > 16) // AUTH_UNIX carries at most 16
        n = 16;
    return authunix_create(machname, geteuid(), getegid(), n, groups.data());
}

} // namespace

tbs_status_t view_where_by_uuid(const tbs_uuid_t *uuid, view_where_t *where)
{
    *where = view_where_t{};
    where->uuid = *uuid;
    int region = 0;
    tbs_status_t st = rgy_get_default_region(&region);
    if (st != 0)
        return st;
    if (rgy_getinfo_by_uuid(RGY_CLASS_VIEW_OBJECT, region, RGY_KEY_VIEW_UUID, uuid, sizeof where->storage,
                            where->storage, sizeof where->host, where->host, 0, nullptr, 0, nullptr) != 0)
        where->storage[0] = where->host[0] = '\0';
    // Only root or the view's owner may answer for the view: on its own host
    // the owner of its storage; seen from another host (whose registry is
    // read through a shared host-data directory, the storage not being
    // there to look at) the user who registered it.
    if (where->host[0] != '\0' && !fileutl_hostnames_equal(where->host, sysutl_myhostname())) {
        char text[TBS_UUID_STR_LEN];
        char dir[KS_PRODUCT_DIR_SIZE];
        tbs_product_rgy_dir(dir, "view_object");
        (void)strutl_concat(where->owner_path, sizeof where->owner_path, 3, dir, "/", tbs_uuid_to_str(uuid, text));
    } else if (where->storage[0] == '/') {
        strutl_cpy_buf(where->owner_path, where->storage, sizeof where->owner_path);
    }
    return 0;
}

tbs_status_t view_where_by_tag(const char *tag, view_where_t *where)
{
    *where = view_where_t{};
    int region = 0;
    tbs_status_t st = rgy_get_default_region(&region);
    if (st != 0)
        return st;
    tbs_uuid_t uuid{};
    st = rgy_getuuid_by_string(RGY_CLASS_VIEW_TAG, region, RGY_KEY_TAG, tag, RGY_KEY_VIEW_UUID, &uuid);
    return st != 0 ? st : view_where_by_uuid(&uuid, where);
}

tbs_status_t view_get_handle_by_tag(const char *tag, int flags, view_client_h_t *handle)
{
    *handle = nullptr;
    view_where_t where;
    tbs_status_t st = view_where_by_tag(tag, &where);
    if (st != 0)
        return st;
    const tbs_uuid_t uuid = where.uuid;
    const char *host = where.host;
    const char *owner_path = where.owner_path;
    locbroker_handle_t broker = nullptr;
    st = locbroker_get_handle(host[0] != '\0' ? host : nullptr, &broker);
    if (st != 0)
        return st;
    const locbroker_server_key_t key{VIEW_PROGRAM, VIEW_VERSION, LOCBROKER_SOCK_TCP};
    locbroker_find_result_t found{};
    st = locbroker_find_server(broker, &key, &uuid, owner_path[0] != '\0' ? owner_path : nullptr, &found);
    locbroker_free_handle(broker);
    if (st != 0)
        return st;
    // The addresses in the record's order: the first that takes the connection.
    CLIENT *clnt = nullptr;
    for (int i = 0; i < found.count && clnt == nullptr; i++) {
        int sock = -1;
        clnt = ks_clnttcp_create_sockaddr(&found.addrs[i].sa, VIEW_PROGRAM, VIEW_VERSION, &sock, 0, 0);
    }
    if (clnt == nullptr) {
        ks_clnt_pcreateerror("view_get_handle_by_tag");
        return TBS_ST_TIMEOUT;
    }
    AUTH *auth = unix_auth();
    if (auth == nullptr) {
        ks_clnt_destroy(clnt);
        return TBS_ST_TIMEOUT;
    }
    clnt->cl_auth = auth;
    auto *h = static_cast<view_client_t *>(stg_malloc(sizeof(view_client_t)));
    h->clnt = clnt;
    h->view_uuid = uuid;
    h->xid = 0;
    *handle = h;
    return 0;
}

tbs_status_t view_inventory_vobs(view_client_h_t handle, uint32_t cursor, uint32_t flags, uint32_t max_count,
                                 tbs_uuid_t *uuids, uint32_t *count, uint32_t *next_cursor, int *end)
{
    *count = 0;
    view_inventory_vobs_req_t req{};
    fill_hdr(handle, &req.hdr);
    req.cursor = cursor;
    req.flags = flags;
    req.max_count = max_count;
    view_inventory_vobs_reply_t rep{};
    // A server sending more than asked fails the decode, before anything is allocated.
    rep.bound = max_count;
    if (max_count == 0)
        rep.bound = 1; // nothing may come back; 1 keeps the decoder from taking its default cap
    tbs_status_t st = call(handle, VIEW_PROC_INVENTORY_VOBS, "view_inventory_vobs",
                           (xdrproc_t)xdr_view_inventory_vobs_req_t, &req,
                           (xdrproc_t)xdr_view_inventory_vobs_reply_t, &rep);
    if (st != 0)
        return st;
    st = rep.hdr.status;
    if (st == 0 && rep.num_uuids > max_count)
        st = TBS_ST_TIMEOUT;
    if (st == 0) {
        if (rep.num_uuids > 0)
            memcpy(uuids, rep.uuids, rep.num_uuids * sizeof(tbs_uuid_t));
        *count = rep.num_uuids;
        *next_cursor = rep.next_cursor;
        *end = rep.end;
    }
    (void)ks_clnt_freeres(handle->clnt, (xdrproc_t)xdr_view_inventory_vobs_reply_t, &rep);
    return st;
}

tbs_status_t view_reparent_vob(view_client_h_t handle, tbs_uuid_t from, tbs_uuid_t to)
{
    view_reparent_vob_req_t req{};
    fill_hdr(handle, &req.hdr);
    req.old_uuid = from;
    req.new_uuid = to;
    view_reparent_vob_reply_t rep{};
    const tbs_status_t st = call(handle, VIEW_PROC_REPARENT_VOB, "view_reparent_vob",
                                 (xdrproc_t)xdr_view_reparent_vob_req_t, &req,
                                 (xdrproc_t)xdr_view_reparent_vob_reply_t, &rep);
    return st != 0 ? st : rep.hdr.status;
}

void view_client_fill_hdr(view_client_h_t handle, view_hdr_req_t *hdr) { fill_hdr(handle, hdr); }

tbs_status_t view_client_call(view_client_h_t handle, uint32_t proc, const char *name, xdrproc_t xargs, void *args,
                              xdrproc_t xres, void *res)
{
    return call(handle, proc, name, xargs, args, xres, res);
}

void view_free_handle(view_client_h_t handle)
{
    if (handle == nullptr)
        return;
    AUTH *auth = handle->clnt->cl_auth; // ours to destroy, after the client
    ks_clnt_destroy(handle->clnt);
    auth_destroy(auth);
    stg_free(handle);
}
