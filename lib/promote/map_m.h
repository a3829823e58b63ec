// Repository identity files: a repository storage directory holds the text
// files "vob_oid" (the repository's object id) and "replica_uuid" (the
// replica's uuid), each one token of at most 50 characters in a text form of
// an id.
#pragma once

#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

#define MAP_VOB_OID_FILE "vob_oid"
#define MAP_REPLICA_UUID_FILE "replica_uuid"

// Reads the identity file of the storage directory: 0 with the id; on any
// failure the null id and a status (TBS_ST_ERROR for a missing "vob_oid" or a
// token that is not an id or is longer than 50 characters, else the status of
// the failing call), after messages unless quiet.
tbs_status_t map_read_vob_oid(const char *storage, int quiet, tbs_oid_t *oid);
tbs_status_t map_read_replica_uuid(const char *storage, int quiet, tbs_uuid_t *uuid);
// The same with messages; *out is written only on success.
tbs_status_t map_stg_pname_to_vob_uuid(const char *storage, tbs_oid_t *out);
tbs_status_t map_stg_pname_to_replica_uuid(const char *storage, tbs_uuid_t *out);
