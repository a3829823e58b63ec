// Storage file transfer: whether a repository's storage is reached by its
// pathname or through the repository host's storage file server, and single
// file copies between a local path and a storage-relative path through that
// server, retried while it reports itself busy.
//
// The repository handle keeps the file-server answer and address cached:
// a failed probe is trusted for 55 s, a cached address renewed after 54 s.
// Runs on the caller's single thread; busy retries sleep on it.
#pragma once

#include "lib/ks/cred/credutl.h"
#include "lib/platform/vlfs.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/vob/vob_types.h"

#define VOB_XFER_STORE 1    // direction: the local file into storage
#define VOB_XFER_RETRIEVE 0 // direction: the storage file into the local file

// Busy retries of a normal transfer.
extern const int vob_xfer_max_retry;

// *use = 1 when storage files of the repository go through its file server,
// 0 when they are reached by pathname (this host, a reachable global path
// on a host of the same platform family). 0; else TBS_ST_ERROR after "Unable to
// contact VLFS server ..." (no global path, or a host of another family) or
// "Unable to get local host's platform information.", or the broker's
// status after the VLFS message. Probes the file server at most once per 55 s.
tbs_status_t vob_ob_use_vlfs(vob_vob_h_t *handle, int *use);

// Copies one file through the repository's file server: direction
// VOB_XFER_STORE stores local_path into stg_path, VOB_XFER_RETRIEVE retrieves
// stg_path into local_path. A retrieve with an empty local_path makes a
// "vobxfer" temporary file in the temporary directory and writes its name there
// (local_size bytes). nowait: 60 retries 500 ms apart, else 22 with growing
// delays. unshared asks for an unshared server handle. creds (may be NULL) are
// set on a handle newly obtained. kept (may be NULL): a handle kept from an
// earlier transfer is used when it still answers (else freed and replaced), and
// after success the handle is left there for the next call; after a failure
// *kept is NULL.
// 0; TBS_ST_EINVAL for a missing handle or path; TBS_ST_ERROR when the
// temporary file cannot be made; the errno status when the local file to store
// cannot be read; TBS_ST_NOT_FOUND when the repository has no usable file
// server (no message); TBS_ST_TIMEOUT when still busy after the retries; else
// the file server's status. Every failure from the file server on prints
// "Unable to transfer a file: ...", and a temporary file this call made is
// removed and local_path emptied.
tbs_status_t vob_xfer_file(vob_vob_h_t *handle, const char *stg_path, int direction, int nowait, int unshared,
                           const credutl_whole_credentials_t *creds, int local_size, char *local_path,
                           vlfs_handle_t *kept);

// vob_xfer_file with fixed arguments: store (send) or retrieve (recv);
// normal, no-wait (with credentials) or unshared.
tbs_status_t vob_xfer_sendfile(vob_vob_h_t *handle, const char *local_path, const char *stg_path,
                               vlfs_handle_t *kept);
tbs_status_t vob_xfer_recvfile(vob_vob_h_t *handle, const char *stg_path, int local_size, char *local_path,
                               vlfs_handle_t *kept);
tbs_status_t vob_xfer_sendfile_nowait(vob_vob_h_t *handle, const char *local_path, const char *stg_path,
                                      const credutl_whole_credentials_t *creds, vlfs_handle_t *kept);
tbs_status_t vob_xfer_recvfile_nowait(vob_vob_h_t *handle, const char *stg_path, int local_size, char *local_path,
                                      const credutl_whole_credentials_t *creds, vlfs_handle_t *kept);
tbs_status_t vob_xfer_sendfile_unshared(vob_vob_h_t *handle, const char *local_path, const char *stg_path,
                                        vlfs_handle_t *kept);
tbs_status_t vob_xfer_recvfile_unshared(vob_vob_h_t *handle, const char *stg_path, int local_size,
                                        char *local_path, vlfs_handle_t *kept);

// The attributes of a storage file through the file server (the handle is freed
// afterwards); flags goes to the server. 0; TBS_ST_NOT_FOUND when there is no
// usable file server; else the server's status.
tbs_status_t vob_xfer_get_fstat(vob_vob_h_t *handle, const char *stg_path, tbs_fstat_db_t *attrs, int flags);
