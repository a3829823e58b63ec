// Storage file server client: a stand-in of our own for the product line's file
// server of repository storage. A handle stands for one replica's storage
// directory (its pathname on the repository host, which is this machine);
// store, retrieve and fstat take a storage-relative path and open it below that
// directory, one component at a time (".." or a symbolic link anywhere:
// TBS_ST_EPERM). A store writes a temporary name beside the destination and
// renames it into place, so no half-written storage file is seen.
//
// Test control: the file {hostdata}/vlfs/<dotted replica uuid> holds words,
// one or more per line:
//   down       no handle is given and contacts fail (TBS_ST_TIMEOUT)
//   busy N     the next N transfers answer TBS_ST_OK_WITH_EXCEPTION (counted
//              down in the file)
//   unshared   the attribute word has bit 0 set
//   stale      the handles given so far fail their contact (the word is
//              taken out of the file when read)
// A missing file means a server that is up. Every call is appended to
// {hostdata}/vlfs/<dotted replica uuid>.log, one line each, handles named
// "PID.N". Freeing a handle twice, or one never given, aborts the process.
//
// Single-threaded, like the repository client that calls it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "lib/ks/cred/credutl.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

#define VLFS_ADDR_SIZE 32       // bytes of a file server's socket address
#define VLFS_ATTR_UNSHARED 0x1  // the server gives unshared handles
#define VLFS_FLAG_UNSHARED 2    // handle flag: an unshared handle
#define VLFS_STATUS_BUSY TBS_ST_OK_WITH_EXCEPTION   // the server is busy; the request may be repeated

struct vlfs_handle_s;
typedef vlfs_handle_s *vlfs_handle_t;

// A handle on the file server of host for the replica whose storage lies at
// host_pname on that host; flags 0 or VLFS_FLAG_UNSHARED; probe marks a mere
// reachability test (logged). 0 with *out, or TBS_ST_TIMEOUT (server down),
// TBS_ST_EINVAL (no uuid or storage path), TBS_ST_ERROR (no host-data
// directory).
tbs_status_t vlfs_get_handle_flags(const char *host, const tbs_uuid_t *replica_uuid, const char *host_pname,
                                   int flags, int probe, vlfs_handle_t *out);
// A handle through a cached server address (VLFS_ADDR_SIZE bytes); the
// storage path comes from the replica's registry object record. 0 with
// *out; TBS_ST_TIMEOUT when the server is down or addr is not its address; the
// registry's status when the replica is unknown.
tbs_status_t vlfs_get_handle_addr(const struct sockaddr *addr, const char *host, const tbs_uuid_t *replica_uuid,
                                  int probe, vlfs_handle_t *out);
// Releases a handle. Aborts for a handle already freed or never given.
void vlfs_free_handle(vlfs_handle_t handle);
// The server's attribute word (VLFS_ATTR_*): 0.
tbs_status_t vlfs_get_attribute(vlfs_handle_t handle, uint32_t *attr);
// The server's address, VLFS_ADDR_SIZE bytes (a fixed loopback address): 0.
tbs_status_t vlfs_get_addr(vlfs_handle_t handle, struct sockaddr *addr);
// Whether the handle still reaches its server: 0, or TBS_ST_TIMEOUT when the
// server is down or the handle has gone stale. flag is logged.
tbs_status_t vlfs_contact(vlfs_handle_t handle, int flag);
// The credentials the handle's later requests carry (copied): 0, or
// TBS_ST_EINVAL for a record without groups storage for its count.
tbs_status_t vlfs_handle_set_credentials(vlfs_handle_t handle, const credutl_whole_credentials_t *creds);
// Stores the local file into the storage file stg_path (replacing it); attrs
// (may be NULL) gives the permission bits. 0, TBS_ST_OK_WITH_EXCEPTION while
// busy, TBS_ST_TIMEOUT when down, TBS_ST_EPERM for ".." or a link in stg_path,
// else the errno status.
tbs_status_t vlfs_store_file(vlfs_handle_t handle, const char *local_path, const char *stg_path,
                             const tbs_fstat_db_t *attrs);
// Copies the storage file stg_path into the local file (created or
// truncated); its attributes into *attrs (may be NULL). Statuses as store;
// after a failure the local file may hold part of the data.
tbs_status_t vlfs_retrieve_file(vlfs_handle_t handle, const char *stg_path, const char *local_path,
                                tbs_fstat_db_t *attrs);
// The attributes of the storage file stg_path (not following a final link);
// flags is not read. Statuses as store, but never TBS_ST_OK_WITH_EXCEPTION.
tbs_status_t vlfs_get_fstat(vlfs_handle_t handle, const char *stg_path, tbs_fstat_db_t *attrs, int flags);
