// Records of the view protocol that the view database fills for snapshot and
// automatic views: unvisited loaded objects, load scopes, the entries of a
// loaded directory, the client's copy of a loaded object and the last update
// session, with the state, action and flag vocabularies they carry. Plain
// records without calls, so the view database can fill them without
// depending on the protocol's encoders (lib/view/view_ws_xdr.h).
#pragma once

#include <stdint.h>

#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_uuid.h"

// The freeze (load) state of a snapshot or automatic view.
enum view_frz_state_t : uint32_t {
    VIEW_FRZ_STATE_NO_LOAD_RULES = 0,
    VIEW_FRZ_STATE_LOADED = 1,
    VIEW_FRZ_STATE_NEEDS_FULL_UPDATE = 2,
    VIEW_FRZ_STATE_UPDATING = 3,
};

// What the loader found for one name of the workspace.
enum view_ws_name_state_t : uint32_t {
    VIEW_WS_NAME_STATE_UNKNOWN = 0,
    VIEW_WS_NAME_STATE_DISALLOWED_OBJ = 1,
    VIEW_WS_NAME_STATE_EMPTY = 2,
    VIEW_WS_NAME_STATE_PRIVATE = 3,
    VIEW_WS_NAME_STATE_NO_WSO = 4,
    VIEW_WS_NAME_STATE_SAME_VERSION = 5,
    VIEW_WS_NAME_STATE_VER_MODIFIED = 6,
    VIEW_WS_NAME_STATE_OLD_VERSION = 7,
    VIEW_WS_NAME_STATE_MODIFIED = 8,
    VIEW_WS_NAME_STATE_CHECKEDOUT = 9,
};

// What the client is to do to its copy.
enum view_ws_wso_upd_action_t : uint32_t {
    VIEW_WS_WSO_UPD_ACTION_NONE = 0,
    VIEW_WS_WSO_UPD_ACTION_OVERWRITE = 1,
    VIEW_WS_WSO_UPD_ACTION_RENAME = 2,
    VIEW_WS_WSO_UPD_ACTION_SET_MTIME = 3,
};

// Checksum of a loaded copy, 0 when none.
typedef uint32_t view_ws_cksum_t;

// Flag words, one wire word each.
typedef uint32_t view_ws_wso_info_flags_t;
typedef uint32_t view_ws_load_sess_flags_t;
typedef uint32_t view_ws_load_flags_t;
typedef uint32_t view_ws_unload_flags_t;
typedef uint32_t view_ws_wso_attr_mask_t;
typedef uint32_t view_ws_invalidate_events_t;
typedef uint32_t view_ws_is_mod_wso_flags_t;

// Update flags the loader sets on an answer.
typedef uint32_t view_ws_wso_upd_flags_t;
#define VIEW_WS_WSO_UPD_NEED_CKSUM_CHK 0x1u
#define VIEW_WS_WSO_UPD_NEED_SLINK_RESOLVE 0x2u
#define VIEW_WS_WSO_UPD_MODIFIED_WSO 0x4u
#define VIEW_WS_WSO_UPD_NEED_MTIME_ATTR_UPD 0x8u
#define VIEW_WS_WSO_UPD_NEED_CKSUM_ATTR_UPD 0x10u
#define VIEW_WS_WSO_UPD_CHECKEDOUT 0x20u
#define VIEW_WS_WSO_UPD_CHECKOUT_IGNORED 0x40u
#define VIEW_WS_WSO_UPD_BVZ_SELECTED 0x80u
#define VIEW_WS_WSO_UPD_BVZ_KEEP_MTIME 0x100u
#define VIEW_WS_WSO_UPD_INVAL_IF_KEEP_MOD_WSO 0x200u
#define VIEW_WS_WSO_UPD_NOCHECKOUT_MOD_WSO 0x400u
#define VIEW_WS_WSO_UPD_ISA_VOB_SLINK 0x800u
#define VIEW_WS_WSO_UPD_PREV_NOCHECKOUT_MOD_WSO 0x1000u
#define VIEW_WS_WSO_UPD_CLTXT_NOT_FETCHED 0x2000u
#define VIEW_WS_WSO_UPD_DIRECTORY_READDIRED 0x4000u
#define VIEW_WS_WSO_UPD_AUTOMATIC_ECLIPSED 0x8000u
#define VIEW_WS_WSO_UPD_SURGICAL_UPDATED 0x10000u
#define VIEW_WS_WSO_UPD_LOAD_SCOPE_CHANGED 0x20000u

// What the client knows of its copy of a loaded object.
struct view_ws_wso_info_t {
    tbs_fstat_db_t fstat;           // attributes of the copy in the workspace
    view_ws_cksum_t cksum;          // 0 when none
    view_ws_wso_info_flags_t flags; // carried, not read by the server
};

// The last update session of a snapshot view; empty texts when none.
struct view_frz_reload_info_t {
    uint32_t start_time;
    uint32_t end_time;
    char *user;    // at most 255 bytes
    char *process; // at most 255 bytes
};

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
