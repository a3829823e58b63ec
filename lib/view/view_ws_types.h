// Records of the view protocol that the view database fills for snapshot and
// automatic views: unvisited loaded objects, load scopes and the entries of a
// loaded directory. Plain records without calls, so the view database can
// fill them without depending on the protocol's encoders.
#pragma once

#include <stdint.h>

#include "lib/tbs/tbs_uuid.h"

// One loaded object that a load session did not visit; both strings are heap
// copies owned by the list they are handed out in.
struct view_ws_unvisited_wso_t {
    char *dir_pname;  // directory pathname relative to the view root
    char *item_name;  // name in that directory, "" for none
    tbs_uuid_t replica_uuid;
    tbs_oid_t ver_oid;      // the loaded version
    tbs_oid_t dir_elem_oid; // the repository directory element that holds it
};

// A load scope.
struct view_frz_load_scope_info_t {
    tbs_oid_t load_scope_oid;
    char name[1024]; // NUL-terminated, compared exactly
    uint32_t word;
    uint32_t flags;
    tbs_uuid_t uuid;
};
static_assert(sizeof(view_frz_load_scope_info_t) == 1064, "the wire element of the scope list");

// An entry of a loaded directory; the directory listing fills name_len and
// name, the rest is the caller's.
struct view_dirent_t {
    uint32_t entry;
    int32_t cookie;
    uint16_t reserved;
    uint16_t name_len;
    char name[256];
};
static_assert(sizeof(view_dirent_t) == 268, "a frozen directory entry is 268 bytes");
