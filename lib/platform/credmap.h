// Credential mapping between hosts: a stand-in of our own for the product
// line's service that translates identities between this host and a
// repository server's host. Here every host shares this host's identities,
// so a mapping is a copy. What cannot be copied cannot be mapped: a security
// id that is not well formed (length outside 2 to 34, or a type above 3)
// fails with TBS_ST_EINVAL.
#pragma once

#include "lib/ks/cred/credutl.h"
#include "lib/platform/tbs_sid_acl.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"

// This host's SID credentials as host sees them: 0 or TBS_ST_EINVAL.
tbs_status_t credmap_local_to_remote_sid(const credutl_sid_credentials_t *local, const char *host,
                                         credutl_sid_credentials_t *remote);
// The same for whole credentials; *remote owns a new group array
// (credutl_free_whole_credentials). 0 or TBS_ST_EINVAL (nothing allocated);
// TBS_ST_VERSION_MISMATCH would say that the credentials cannot be told to
// host.
tbs_status_t credmap_local_to_remote_whole(const credutl_whole_credentials_t *local, const char *host,
                                           credutl_whole_credentials_t *remote);
// host's SID credentials as this host sees them: 0 or TBS_ST_EINVAL.
tbs_status_t credmap_remote_to_local_sid(const credutl_sid_credentials_t *remote, const char *host,
                                         credutl_sid_credentials_t *local);
// Maps the owner and group of an attribute record from host in place: 0.
tbs_status_t credmap_fstat_db_remote_to_local(const char *host, tbs_fstat_db_t *fstat);
// A new ACL holding host's ACL in this host's identities: 0;
// TBS_ST_OK_WITH_EXCEPTION would say that identities were dropped;
// TBS_ST_EINVAL (nothing made) for an entry that cannot be mapped;
// TBS_ST_SYNCMGR_NOMEM without memory.
tbs_status_t credmap_sid_acl_remote_to_local(const char *host, int flag, tbs_sid_acl_h remote, tbs_sid_acl_h *local);
