// Storage file transfer: the way to a repository's storage, file-server
// handles with the address cache of the repository handle, and single-file
// copies retried while the file server is busy.
#include "lib/vob/vob_xfer.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/platform/fileutl_rm.h"
#include "lib/platform/locbroker.h"
#include "lib/platform/tbs_platform.h"
#include "lib/vob/vob_msg.h"
#include "lib/vob/vob_xfer_int.h"

const int vob_xfer_max_retry = 22;

const date_clock_t *vob_xfer_clock = &date_system_clock;

namespace {

constexpr const char *TSOP = "vob/tsop";
constexpr time_t CACHE_LIFETIME = 55; // seconds a probe answer or cached address is trusted
constexpr int NOWAIT_RETRIES = 60;
constexpr long NOWAIT_DELAY_MS = 500;
constexpr long SLEEP_EXTRA_MS = 10;
// Base delays of the first retries of a normal transfer; later ones wait 3500 ms.
constexpr long DELAY_TABLE_MS[] = {250, 500, 500, 1000, 1000, 1000, 1000, 2000, 2000, 2000};
constexpr int DELAY_TABLE_LEN = sizeof DELAY_TABLE_MS / sizeof DELAY_TABLE_MS[0];
constexpr long LATE_DELAY_MS = 3500;

// Monotonic seconds: a step of the wall clock neither ages nor refreshes a cached answer.
time_t now()
{
    struct timeval tv;
    vob_xfer_clock->mono(vob_xfer_clock, &tv);
    return tv.tv_sec;
}

const char *str(const char *s) { return s != nullptr ? s : ""; }

bool addr_cached(const vob_vob_h_t *h) { return h->vlfs_addr.sa.sa_family != 0; }

// A file-server handle for the repository: the unshared kind when asked for
// and offered, else through the cached address while it is fresh, else by
// host and storage path (caching the server's address). 0 with *out, or the
// file server's status.
tbs_status_t get_vlfsh(vob_vob_h_t *h, int probe, int unshared, vlfs_handle_t *out)
{
    *out = nullptr;
    if (unshared != 0 && (h->vlfs_attr & VLFS_ATTR_UNSHARED) != 0)
        return vlfs_get_handle_flags(h->host, &h->replica_uuid, h->host_pname, VLFS_FLAG_UNSHARED, probe, out);
    vlfs_handle_t v = nullptr;
    if (addr_cached(h) && now() - h->vlfs_time < CACHE_LIFETIME &&
        vlfs_get_handle_addr(&h->vlfs_addr.sa, h->host, &h->replica_uuid, probe, &v) == 0) {
        h->vlfs_time = now();
        (void)vlfs_get_attribute(v, &h->vlfs_attr);
        *out = v;
        return 0;
    }
    memset(&h->vlfs_addr, 0, sizeof h->vlfs_addr);
    h->vlfs_time = 0;
    const tbs_status_t st = vlfs_get_handle_flags(h->host, &h->replica_uuid, h->host_pname, 0, probe, &v);
    if (st != 0)
        return st;
    (void)vlfs_get_attribute(v, &h->vlfs_attr);
    const time_t t = now();
    vob_sockaddr_t addr{};
    // An address of a family the copy does not know stays uncached.
    if (vlfs_get_addr(v, &addr.sa) == 0 && sysutl_copy_sockaddr(&h->vlfs_addr.sa, &addr.sa) == 0)
        h->vlfs_time = t;
    *out = v;
    return 0;
}

// Whether the file server answers, asked at most once per 55 s: a failure
// is remembered that long, a success while the address stays cached.
int probe(vob_vob_h_t *h)
{
    if (h->vlfs_probed == 0 || now() - h->vlfs_time >= CACHE_LIFETIME) {
        h->vlfs_probed = 1;
        h->vlfs_ok = 0;
        vlfs_handle_t v = nullptr;
        if (get_vlfsh(h, 1, 0, &v) == 0) {
            vlfs_free_handle(v);
            h->vlfs_ok = 1;
        } else {
            h->vlfs_time = now();
        }
        if (IMSG_TRACING(TSOP, 1))
            imsg_print(IMSG_TRACE, &_tsop_vob_msg_table, TSOP_MSG_TRACE_PROBE, str(h->host), str(h->host_pname),
                       h->vlfs_ok != 0 ? "answered" : "no answer");
    }
    return h->vlfs_ok;
}

// A file-server handle when the server answers the probe; TBS_ST_NOT_FOUND when
// not.
tbs_status_t map_get_vlfsh(vob_vob_h_t *h, int unshared, vlfs_handle_t *out)
{
    *out = nullptr;
    if (probe(h) == 0)
        return TBS_ST_NOT_FOUND;
    return get_vlfsh(h, 0, unshared, out);
}

void no_vlfs_message(const vob_vob_h_t *h)
{
    imsg_print(IMSG_ERROR, &_tsop_vob_msg_table, TSOP_MSG_NO_VLFS, str(h->host), str(h->host_pname));
}

// The sleep before busy retry `retry` (from 0), in ms.
long busy_delay(int nowait, int retry)
{
    if (nowait != 0)
        return NOWAIT_DELAY_MS;
    const long d = retry < DELAY_TABLE_LEN ? DELAY_TABLE_MS[retry] + rand() % 500 - 250 : LATE_DELAY_MS + rand() % 1000;
    return d + SLEEP_EXTRA_MS;
}

tbs_status_t transfer(vlfs_handle_t v, int direction, const char *stg_path, char *local_path, tbs_fstat_db_t *attrs)
{
    return direction == VOB_XFER_STORE ? vlfs_store_file(v, local_path, stg_path, attrs)
                                       : vlfs_retrieve_file(v, stg_path, local_path, attrs);
}

} // namespace

tbs_status_t vob_ob_use_vlfs(vob_vob_h_t *handle, int *use)
{
    *use = 0;
    if (handle->is_local != 0)
        return 0;
    *use = probe(handle);
    if (IMSG_TRACING(TSOP, 1))
        imsg_print(IMSG_TRACE, &_tsop_vob_msg_table, TSOP_MSG_TRACE_USE, str(handle->host), str(handle->host_pname),
                   *use);
    if (*use != 0)
        return 0;
    // No file server: the storage must be reachable by its global pathname.
    const char *gpath = handle->stg_pname;
    if (gpath == nullptr || gpath[0] == '\0' || strcmp(gpath, "<no-gpath>") == 0) {
        no_vlfs_message(handle);
        return TBS_ST_ERROR;
    }
    char platform[64];
    if (tbs_platform_info(sizeof platform, platform) == 0) {
        imsg_print(IMSG_ERROR, &_tsop_vob_msg_table, TSOP_MSG_NO_PLATFORM);
        return TBS_ST_ERROR;
    }
    if (strncmp(platform, "Windows", 7) == 0)
        return 0;
    int hetero = 0;
    const tbs_status_t st = locbroker_is_hetero_server(handle->host, &hetero);
    if (st != 0) {
        no_vlfs_message(handle);
        return st;
    }
    if (hetero == 0)
        return 0;
    no_vlfs_message(handle);
    return TBS_ST_ERROR;
}

tbs_status_t vob_xfer_file(vob_vob_h_t *handle, const char *stg_path, int direction, int nowait, int unshared,
                           const credutl_whole_credentials_t *creds, int local_size, char *local_path,
                           vlfs_handle_t *kept)
{
    if (handle == nullptr || stg_path == nullptr || local_path == nullptr)
        return TBS_ST_EINVAL;
    const int limit = nowait != 0 ? NOWAIT_RETRIES : vob_xfer_max_retry;
    const char *dir_word = direction == VOB_XFER_STORE ? "store" : "retrieve";

    bool made_tmp = false;
    if (direction == VOB_XFER_RETRIEVE && local_path[0] == '\0') {
        FILE *f = local_size > 0 ? fileutl_tmpfile_ext_binary(nullptr, "vobxfer", nullptr, local_path, (size_t)local_size)
                                 : (errno = ENAMETOOLONG, nullptr);
        int err = errno;
        if (f != nullptr && fclose(f) != 0) {
            err = errno;
            (void)fileutl_rm(local_path, 0);
            local_path[0] = '\0';
            f = nullptr;
        }
        if (f == nullptr) {
            imsg_print_shared(IMSG_ERROR, TSOP, &_tsop_vob_msg_table, TSOP_MSG_CANT_CREATE, "TEMP<vobxfer>",
                              imsg_strerror(err));
            return TBS_ST_ERROR;
        }
        made_tmp = true;
    }

    tbs_fstat_db_t attrs{};
    if (direction == VOB_XFER_STORE) {
        int err = 0;
        if (tbs_get_fstat_db(local_path, 1, &attrs, &err) != 0) {
            imsg_print_shared(IMSG_ERROR, TSOP, &_tsop_vob_msg_table, TSOP_MSG_CANT_ACCESS, local_path,
                              imsg_strerror(err));
            return tbs_errno2status(err);
        }
    }

    // A kept handle that no longer answers is released here, and the
    // caller's variable cleared with it, so no later path frees it again.
    vlfs_handle_t v = nullptr;
    tbs_status_t st = 0;
    if (kept != nullptr && *kept != nullptr) {
        if (vlfs_contact(*kept, 1) == 0) {
            v = *kept;
        } else {
            vlfs_free_handle(*kept);
            *kept = nullptr;
        }
    }
    if (v == nullptr) {
        st = map_get_vlfsh(handle, unshared, &v);
        if (st == 0 && creds != nullptr)
            st = vlfs_handle_set_credentials(v, creds);
    }

    int retry = 0;
    if (st == 0) {
        while ((st = transfer(v, direction, stg_path, local_path, &attrs)) == VLFS_STATUS_BUSY) {
            if (retry >= limit) {
                st = TBS_ST_TIMEOUT; // the handle is freed once, below
                break;
            }
            const long ms = busy_delay(nowait, retry);
            if (IMSG_TRACING(TSOP, 2))
                imsg_print(IMSG_TRACE, &_tsop_vob_msg_table, TSOP_MSG_TRACE_RETRY, dir_word, stg_path, retry, ms);
            vob_xfer_clock->sleep_ms(vob_xfer_clock, ms);
            retry++;
        }
    }
    if (IMSG_TRACING(TSOP, 1))
        imsg_print(IMSG_TRACE, &_tsop_vob_msg_table, TSOP_MSG_TRACE_XFER, dir_word, stg_path, st, retry);

    if (st == 0) {
        if (kept != nullptr)
            *kept = v;
        else
            vlfs_free_handle(v);
        return 0;
    }
    if (v != nullptr)
        vlfs_free_handle(v);
    if (st != TBS_ST_NOT_FOUND)
        imsg_print(IMSG_ERROR, &_tsop_vob_msg_table, TSOP_MSG_XFER_FAILED, tbs_strerror(st));
    if (kept != nullptr)
        *kept = nullptr;
    if (made_tmp) {
        (void)fileutl_rm(local_path, 0);
        local_path[0] = '\0';
    }
    return st;
}

tbs_status_t vob_xfer_sendfile(vob_vob_h_t *handle, const char *local_path, const char *stg_path,
                               vlfs_handle_t *kept)
{
    return vob_xfer_file(handle, stg_path, VOB_XFER_STORE, 0, 0, nullptr, 0, const_cast<char *>(local_path), kept);
}

tbs_status_t vob_xfer_recvfile(vob_vob_h_t *handle, const char *stg_path, int local_size, char *local_path,
                               vlfs_handle_t *kept)
{
    return vob_xfer_file(handle, stg_path, VOB_XFER_RETRIEVE, 0, 0, nullptr, local_size, local_path, kept);
}

tbs_status_t vob_xfer_sendfile_nowait(vob_vob_h_t *handle, const char *local_path, const char *stg_path,
                                      const credutl_whole_credentials_t *creds, vlfs_handle_t *kept)
{
    return vob_xfer_file(handle, stg_path, VOB_XFER_STORE, 1, 0, creds, 0, const_cast<char *>(local_path), kept);
}

tbs_status_t vob_xfer_recvfile_nowait(vob_vob_h_t *handle, const char *stg_path, int local_size, char *local_path,
                                      const credutl_whole_credentials_t *creds, vlfs_handle_t *kept)
{
    return vob_xfer_file(handle, stg_path, VOB_XFER_RETRIEVE, 1, 0, creds, local_size, local_path, kept);
}

tbs_status_t vob_xfer_sendfile_unshared(vob_vob_h_t *handle, const char *local_path, const char *stg_path,
                                        vlfs_handle_t *kept)
{
    return vob_xfer_file(handle, stg_path, VOB_XFER_STORE, 0, 1, nullptr, 0, const_cast<char *>(local_path), kept);
}

tbs_status_t vob_xfer_recvfile_unshared(vob_vob_h_t *handle, const char *stg_path, int local_size,
                                        char *local_path, vlfs_handle_t *kept)
{
    return vob_xfer_file(handle, stg_path, VOB_XFER_RETRIEVE, 0, 1, nullptr, local_size, local_path, kept);
}

tbs_status_t vob_xfer_get_fstat(vob_vob_h_t *handle, const char *stg_path, tbs_fstat_db_t *attrs, int flags)
{
    if (handle == nullptr || stg_path == nullptr || attrs == nullptr)
        return TBS_ST_EINVAL;
    vlfs_handle_t v = nullptr;
    tbs_status_t st = map_get_vlfsh(handle, 0, &v);
    if (st != 0)
        return st;
    st = vlfs_get_fstat(v, stg_path, attrs, flags);
    vlfs_free_handle(v);
    return st;
}
