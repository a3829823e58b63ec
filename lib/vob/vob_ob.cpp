// Opening a replica on a connection to its repository server, the handle's
// accessors and close, and the library-wide call settings.
#include <string.h>
#include <unistd.h>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/rpc/sysutl_clnt.h"
#include "lib/platform/locbroker.h"
#include "lib/platform/poolmap.h"
#include "lib/platform/rgy.h"
#include "lib/platform/tbs_uuid_gen.h"
#include "lib/tbs/tbs_product.h"
#include "lib/vob/vob_msg.h"
#include "lib/vob/vob_wrap.h"

// Process-wide call timeout, 300 seconds until vobrpc_change_timeout replaces it.
struct timeval vobrpc_timeout = {300, 0};
// Stands in when a settings call or vobrpc_free_result is given no client; it may be null, so its
// users test it first.
CLIENT *vobrpc_clnt = nullptr;

namespace {

constexpr int VOB_PATH_SIZE = 1024;
constexpr int VOB_HOST_SIZE = 64;

// The pool map of a handle as the pool-map service takes it.
poolmap_t as_poolmap(const vob_poolmaps_t *maps) { return poolmap_t{maps->count, maps->entries}; }

// A revision this client can fall back to.
bool fallback_revision(int rev) { return rev >= VOBRPC_REVISION_MIN && rev < VOBRPC_REVISION; }

// Negotiates the protocol revision on a new connection: 0 with the server's
// revision, else the status (TBS_ST_VERSION_MISMATCH when there is no common
// revision).
tbs_status_t negotiate(CLIENT *client, int *revision)
{
    // Receives the server's revision even when the call reports a mismatch, which is what makes
    // the second attempt possible.
    int server = 0;
    tbs_status_t st = vobrpc_contact_call_with_connect(VOBRPC_REVISION, &server, client);
    // One retry at the server's own revision, and only if that is at least VOBRPC_REVISION_MIN and
    // below VOBRPC_REVISION; a newer server's mismatch is returned as it is.
    if (st == TBS_ST_VERSION_MISMATCH && fallback_revision(server))
        st = vobrpc_contact_call_with_connect(server, &server, client);
    // An accepted contact can still name a revision below the minimum, so success alone is not
    // enough.
    if (st == 0 && server < VOBRPC_REVISION_MIN)
        st = TBS_ST_VERSION_MISMATCH;
    *revision = server;
    return st;
}

} // namespace

// --- Opening ---------------------------------------------------------------------------------

tbs_status_t vob_ob_register_replica(const tbs_uuid_t *replica_uuid, const tbs_oid_t *vob_oid, const char *host,
                                     const char *path, int flag, vob_vob_h_t **handle)
{
    *handle = nullptr;
    int region = 0;
    tbs_status_t st = rgy_get_default_region(&region);
    if (st != 0)
        return st;

    char stg[VOB_PATH_SIZE] = "", mntopts[VOB_PATH_SIZE] = "", vhost[VOB_HOST_SIZE] = "", hpath[VOB_PATH_SIZE] = "";
    // Both lookups run before either status is judged, because each failure message names the
    // replica by what the other lookup found: host and path when the tag is missing, the storage
    // pathname when the object is missing.
    const tbs_status_t tag_st = rgy_getinfo_by_uuid(RGY_CLASS_VOB_TAG, region, RGY_KEY_REPLICA_UUID, replica_uuid, 0,
                                                    nullptr, 0, nullptr, sizeof stg, stg, sizeof mntopts, mntopts);
    const tbs_status_t obj_st = rgy_getinfo_by_uuid(RGY_CLASS_VOB_OBJECT, 0, RGY_KEY_REPLICA_UUID, replica_uuid,
                                                    sizeof vhost, vhost, sizeof hpath, hpath, 0, nullptr, 0, nullptr);
    // With neither entry there is no name to show, so the message falls back to the uuid; the tag
    // lookup's status is the one returned.
    if (tag_st != 0 && obj_st != 0) {
        char text[TBS_UUID_STR_LEN];
        imsg_print(IMSG_ERROR, &_vobrpc_vob_msg_table, VOBRPC_MSG_RGY_OBJECT, tbs_uuid_to_str(replica_uuid, text));
        return tag_st;
    }
    if (tag_st != 0) {
        imsg_print(IMSG_ERROR, &_vobrpc_vob_msg_table, VOBRPC_MSG_RGY_TAG, vhost, hpath);
        return tag_st;
    }
    if (obj_st != 0) {
        imsg_print(IMSG_ERROR, &_vobrpc_vob_msg_table, VOBRPC_MSG_RGY_OBJECT, stg);
        return obj_st;
    }
    // stg goes in with the tag's pathname and is passed with its full size; what it holds
    // afterwards becomes the handle's stg_pname.
    if (fileutl_pick_path(vhost, hpath, stg, sizeof stg) != 0)
        return TBS_ST_ENAMETOOLONG;

    locbroker_handle_t broker = nullptr;
    st = locbroker_get_handle(vhost, &broker);
    if (st != 0) {
        imsg_print(IMSG_ERROR, &_vobrpc_vob_msg_table, VOBRPC_MSG_NO_LOCBROKER);
        return st;
    }
    const locbroker_server_key_t key{VOBRPC_PROGRAM, VOBRPC_VERSION, LOCBROKER_SOCK_TCP};
    locbroker_find_result_t found{};
    st = locbroker_find_server(broker, &key, replica_uuid, hpath, &found);
    if (st != 0) {
        imsg_print(IMSG_ERROR, &_vobrpc_vob_msg_table, VOBRPC_MSG_NO_CELLARD);
        locbroker_free_handle(broker);
        return st;
    }
    CLIENT *client = nullptr;
    int fd = -1;
    // Addresses are tried in order and the first connection wins: if the first of three fails and
    // the second connects, the third is not tried. fd is reset each round so that it belongs to
    // the latest attempt.
    for (int i = 0; i < found.count && client == nullptr; i++) {
        fd = -1;
        client = sysutl_clnttcp_create(&found.addrs[i].sa, VOBRPC_PROGRAM, VOBRPC_VERSION, &fd, 0, 0);
    }
    // Also reached when the broker returned an empty address list.
    if (client == nullptr) {
        ks_clnt_pcreateerror("cellard");
        locbroker_free_handle(broker);
        return TBS_ST_TIMEOUT;
    }
    (void)sysutl_set_cloexec_file(fd, 1);

    int revision = 0;
    // The revision must be agreed before the replica is registered over the same connection.
    st = negotiate(client, &revision);
    // The broker is not needed after this, so it is released before the status is tested and the
    // later error paths leave it out.
    locbroker_free_handle(broker);
    if (st != 0) {
        ks_clnt_destroy(client);
        return st;
    }

    vob_vob_h_t *h = nullptr;
    st = vob_ob_register_replica_with_connect(replica_uuid, vob_oid, vhost, hpath, flag, &h, client);
    if (st != 0) {
        // The handle's strings and pool map are not set yet, so it is freed alone and the client
        // separately, rather than through vob_ob_destroy_handle.
        stg_free(h);
        ks_clnt_destroy(client);
        return st;
    }
    // From here the handle owns the connection, and vob_ob_destroy_handle ends it.
    h->clnt = client;
    h->fd = fd;
    h->revision = revision;
    // The pool map structure and the map cracked from the mount options both come from this area,
    // so deleting the area releases them together.
    h->poolmap_area = stg_create_area(1024);
    h->poolmaps = static_cast<vob_poolmaps_t *>(stg_alloc(h->poolmap_area, (int)sizeof(vob_poolmaps_t)));
    *h->poolmaps = vob_poolmaps_t{0, 0, nullptr};
    if (mntopts[0] != '\0') {
        poolmap_t *map = nullptr;
        st = poolmap_crack_mntopts(h->poolmap_area, mntopts, &map);
        if (st != 0) {
            // Undoes by hand what has been set up so far; the strings are only duplicated further
            // down, so there are none to free.
            stg_delete_area(&h->poolmap_area);
            stg_free(h);
            ks_clnt_destroy(client);
            return st;
        }
        // An empty map keeps base 0, the mark of "nothing mapped".
        *h->poolmaps = vob_poolmaps_t{map->count > 0 ? reinterpret_cast<uintptr_t>(map) : 0, map->count, map->entries};
    }
    // The handle keeps its own copies, since the buffers are local to this call.
    h->stg_pname = stg_strdup(stg);
    h->host_pname = stg_strdup(hpath);
    h->host = stg_strdup(vhost);
    h->is_local = fileutl_is_localhost(vhost);
    h->replica_uuid = *replica_uuid;
    // A new handle remembers no earlier file server probe or address.
    h->vlfs_probed = 0;
    h->vlfs_ok = 0;
    h->vlfs_time = 0;
    memset(&h->vlfs_addr, 0, sizeof h->vlfs_addr);
    *handle = h;
    return 0;
}

// Closes the connection and frees everything the handle owns, then clears the caller's pointer, so
// a second call through the same variable returns TBS_ST_ERROR. A null handle, or one without a
// client, gets the same status and nothing is freed.
tbs_status_t vob_ob_destroy_handle(vob_vob_h_t **handle)
{
    vob_vob_h_t *h = *handle;
    if (h == nullptr || h->clnt == nullptr)
        return TBS_ST_ERROR;
    ks_clnt_destroy(h->clnt);
    // Takes poolmaps with it, which therefore needs no free of its own and must not be used
    // afterwards.
    if (h->poolmap_area != STG_AREA_NULL)
        stg_delete_area(&h->poolmap_area);
    stg_free(h->stg_pname);
    stg_free(h->host_pname);
    stg_free(h->host);
    stg_free(h);
    *handle = nullptr;
    return 0;
}

// Turns the tag into a replica uuid within the default region and leaves the rest to
// vob_ob_open_replica. *handle stays null on every early return.
tbs_status_t vob_resolve_vob(const char *tag, int flags, vob_vob_h_t **handle)
{
    *handle = nullptr;
    int region = 0;
    tbs_status_t st = rgy_get_default_region(&region);
    if (st != 0)
        return st;
    tbs_uuid_t replica{};
    st = rgy_getuuid_by_string(RGY_CLASS_VOB_TAG, region, RGY_KEY_TAG, tag, RGY_KEY_REPLICA_UUID, &replica);
    if (st != 0)
        return st;
    return vob_ob_open_replica(&replica, nullptr, handle);
}

tbs_status_t vob_ob_open_replica(const tbs_uuid_t *replica_uuid, tbs_oid_t *vob_oid_out, vob_vob_h_t **handle)
{
    *handle = nullptr;
    int region = 0;
    tbs_status_t st = rgy_get_default_region(&region);
    if (st != 0)
        return st;
    tbs_uuid_t family{};
    // Reads the uuid of the whole VOB from the replica's object entry; its oid form is what
    // registration takes.
    st = rgy_getuuid_by_uuid(RGY_CLASS_VOB_OBJECT, region, RGY_KEY_REPLICA_UUID, replica_uuid, RGY_FIELD_VOB_OID,
                             &family);
    if (st != 0)
        return st;
    tbs_oid_t vob_oid{};
    tbs_uuid_to_oid(&family, &vob_oid);
    // Written before the connection is tried, so the caller can have the oid even when opening
    // then fails.
    if (vob_oid_out != nullptr)
        *vob_oid_out = vob_oid;
    return vob_ob_register_replica(replica_uuid, &vob_oid, nullptr, nullptr, 0, handle);
}

tbs_status_t vob_ob_close_resources(vob_vob_h_t **handle) { return vob_ob_destroy_handle(handle); }

// --- Accessors ---------------------------------------------------------------------------------

tbs_status_t vob_ob_get_replica_uuid(const vob_vob_h_t *handle, tbs_uuid_t *out)
{
    *out = handle->replica_uuid;
    // The uuid is copied out in either case; a null one is reported as TBS_ST_ERROR.
    return tbs_uuid_eq(&handle->replica_uuid, &TBS_UUID_NULL) ? TBS_ST_ERROR : 0;
}

tbs_status_t vob_ob_get_stg_pname(const vob_vob_h_t *handle, int size, char *buf)
{
    // Refused before the cast, which would turn a negative size into a huge one.
    if (size <= 0)
        return TBS_ST_ENAMETOOLONG;
    return strutl_cpy_buf(buf, handle->stg_pname != nullptr ? handle->stg_pname : "", (size_t)size) != 0 ? TBS_ST_ENAMETOOLONG : 0;
}

tbs_status_t vob_ob_get_fsname(const vob_vob_h_t *handle, int host_size, char *host_buf, int path_size,
                               char *path_buf)
{
    if (host_size <= 0 || path_size <= 0)
        return TBS_ST_ENAMETOOLONG;
    // Both copies are made before either result is judged, so a host that does not fit still
    // leaves the path filled in.
    const int cut_host = strutl_cpy_buf(host_buf, handle->host != nullptr ? handle->host : "", (size_t)host_size);
    const int cut_path =
        strutl_cpy_buf(path_buf, handle->host_pname != nullptr ? handle->host_pname : "", (size_t)path_size);
    return cut_host != 0 || cut_path != 0 ? TBS_ST_ENAMETOOLONG : 0;
}

// Hands out the handle's own map, not a copy: the caller must not free it, and it ends with the
// handle.
tbs_status_t vob_ob_get_poolmaps(const vob_vob_h_t *handle, vob_poolmaps_t **out)
{
    *out = handle->poolmaps;
    return 0;
}

namespace {

// A translation through the handle's pool map: "" and 0 without one.
tbs_status_t translate(const vob_vob_h_t *handle, const char *name, int size, char *out,
                       tbs_status_t (*fn)(const poolmap_t *, const char *, size_t, char *))
{
    // A size of zero or less returns 0 with out untouched, even when there is a map, so the cast
    // below only sees positive sizes.
    if (handle->poolmaps == nullptr || size <= 0) {
        if (size > 0)
            out[0] = '\0';
        return 0;
    }
    // Only the count and the entries pointer are copied; the entries stay the handle's.
    const poolmap_t map = as_poolmap(handle->poolmaps);
    return fn(&map, name, (size_t)size, out);
}

} // namespace

tbs_status_t vob_ob_translate_pathname(const vob_vob_h_t *handle, const char *pname, int size, char *out)
{
    return translate(handle, pname, size, out, poolmap_translate_pathname);
}

tbs_status_t vob_ob_translate_poolname(const vob_vob_h_t *handle, const char *pool, int size, char *out)
{
    return translate(handle, pool, size, out, poolmap_translate_poolname);
}

tbs_status_t vob_ob_is_local_vob(const vob_vob_h_t *handle, int *out)
{
    *out = handle->is_local;
    return 0;
}

// len is the size of each of the two buffers. The peer is asked first, so on TBS_ST_ERROR peer may
// already be filled while local is not.
tbs_status_t vobrpc_identify_addrs(const vob_vob_h_t *handle, int len, struct sockaddr *local, struct sockaddr *peer)
{
    socklen_t peer_len = (socklen_t)len, local_len = (socklen_t)len;
    if (len < 0 || getpeername(handle->fd, peer, &peer_len) != 0 || getsockname(handle->fd, local, &local_len) != 0)
        return TBS_ST_ERROR;
    return 0;
}

// Needs revision 6 or later: a server that negotiated 5 gives 0.
tbs_status_t vobrpc_supports_acl_rpcs(const vob_vob_h_t *handle, int *out)
{
    *out = handle->revision > 5 ? 1 : 0;
    return 0;
}

// Needs revision 5 or later, one less than the ACL calls.
tbs_status_t vobrpc_supports_new_events(const vob_vob_h_t *handle, int *out)
{
    *out = handle->revision > 4 ? 1 : 0;
    return 0;
}

tbs_status_t vob_ob_gen_oid(vob_vob_h_t *handle, tbs_oid_t *out)
{
    tbs_uuid_t u;
    const tbs_status_t st = tbs_uuid_gen(&u);
    // The oid is the leading bytes of the new uuid, as many as an oid holds; out is left alone
    // when generation fails.
    if (st == 0)
        memcpy(out, &u, sizeof *out);
    return st;
}

// Accepts the request and changes nothing.
tbs_status_t vob_ob_enable_idle_timeout(vob_vob_h_t *handle, int flag) { return 0; }

// --- Settings ----------------------------------------------------------------------------------

unsigned vobrpc_client_rpc_number(void) { return VOBRPC_PROGRAM; }

// Stores the new value in the shared vobrpc_timeout and then applies it to the given client, or to
// vobrpc_clnt when client is null. With neither, only the shared value changes; the result is 1
// regardless.
int vobrpc_change_timeout(CLIENT *client, long seconds, long microseconds)
{
    vobrpc_timeout = {seconds, microseconds};
    CLIENT *c = client != nullptr ? client : vobrpc_clnt;
    if (c != nullptr)
        (void)ks_clnt_control(c, KS_CLSET_TIMEOUT, &vobrpc_timeout);
    return 1;
}

// Unlike the call timeout, this value is not kept: without a client to apply it to, it is lost,
// and the result is still 1.
int vobrpc_change_retry_timeout(CLIENT *client, long seconds, long microseconds)
{
    struct timeval t = {seconds, microseconds};
    CLIENT *c = client != nullptr ? client : vobrpc_clnt;
    if (c != nullptr)
        (void)ks_clnt_control(c, KS_CLSET_RETRY_TIMEOUT, &t);
    return 1;
}

// Releases what decoding allocated inside reply, using the same XDR routine that decoded it.
// Without a client xdr_free does the same work directly, so a result can be released after its
// connection is gone.
void vobrpc_free_result(CLIENT *client, xdrproc_t xdr_reply, void *reply)
{
    CLIENT *c = client != nullptr ? client : vobrpc_clnt;
    if (c != nullptr)
        (void)ks_clnt_freeres(c, xdr_reply, reply);
    else
        xdr_free(xdr_reply, static_cast<char *>(reply));
}

// This and the five functions below are fixed answers: initialisation reports 1, the name broker
// and secure transport report 0, and the others do nothing.
int vobrpc_rpc_init(void) { return 1; }
int vobrpc_namebroker(void) { return 0; }
void vobrpc_secure_install(void) {}
void vobrpc_secure_uninstall(void) {}
void vobrpc_unsecure_transport(void) {}
int vobrpc_secure_transport(void) { return 0; }

void libnorvikvob_print_verid(void) { tbs_print_verid("libnorvikvob", TBS_BUILD_STAMP); }

void libnorvikvobrpc_print_verid(void) { tbs_print_verid("libnorvikvobrpc", TBS_BUILD_STAMP); }

// No length is passed, so the caller must provide a buf large enough for the whole text.
char *libnorvikvobrpc_sprintf_verid(char *buf) { return tbs_sprintf_verid(buf, "libnorvikvobrpc", TBS_BUILD_STAMP); }
