// The view protocol's records of snapshot and automatic views: loading and
// unloading objects into a client's workspace, load sessions, load scopes,
// unvisited objects and the freeze state (procedures 68 to 85, 92, 93, 99,
// 125 to 127, 129, 130, 133 and 134). The conventions of view_xdr.h hold:
// one routine per record encodes, decodes and frees it and returns FALSE at
// the first item that fails, what was decoded so far staying for XDR_FREE;
// a reply's body follows only on status 0.
//
// Optional records (view_ws_wso_info_p_t, view_ws_unvisited_wso_p_t and
// the client-copy information of the load and is-modified requests) travel
// as a presence word, 1 or 0 (any other word fails the decode), then the
// record's fields when present. Decoding a present record into a NULL
// pointer allocates it zeroed with calloc, into a set pointer reuses that
// record; an absent one leaves the pointer NULL. XDR_FREE releases the
// record with free() and nulls the pointer.
//
// Arrays are XDR counted arrays; decoding into a NULL pointer allocates as
// the XDR library does and XDR_FREE releases. A count above its cap fails
// before anything is allocated, and fails to encode, as does a count with
// no array. Texts held in fixed buffers travel as strings of at most the
// buffer's size less its NUL; a longer one fails both ways. Wire choices:
// docs/view_ws_wire.md.
#pragma once

#include <stdint.h>

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/view/view_ws_types.h"
#include "lib/view/view_xdr.h"

// Pathnames one request or reply array may carry (pointer arrays of 512 KiB).
#define VIEW_WS_PNAMES_MAX 65536u
// Unvisited loaded objects one reply may carry.
#define VIEW_WS_UNVISITED_MAX 65536u
// Load scopes one reply may carry: what fits the reply buffer limit.
#define VIEW_FRZ_LOAD_SCOPES_MAX (VIEW_REPLY_BUF_MAX / (u_int)sizeof(view_frz_load_scope_info_t))
// Size of the text buffer of an update answer.
#define VIEW_WS_UPD_TEXT_SIZE 1024u

// --- Nested records and scalars ------------------------------------------------------------

typedef view_ws_wso_info_t *view_ws_wso_info_p_t;
// The protocol-8 form has no directory element oid: the same record, whose
// dir_elem_oid is neither sent nor read (zero after a decode).
typedef view_ws_unvisited_wso_t view_ws_unvisited_wso_t_compat;
typedef view_ws_unvisited_wso_t *view_ws_unvisited_wso_p_t;
typedef view_ws_unvisited_wso_t_compat *view_ws_unvisited_wso_p_t_compat;

// The loader's answer for one object, as clients before protocol 9 get it.
struct view_ws_wso_upd_info_compat_t {
    view_ws_wso_upd_flags_t flags;
    view_ws_wso_upd_action_t action;
    tbs_fstat_db_t fstat;          // attributes the copy is to have
    view_ws_cksum_t prev_cksum;    // kept in the previous record
    view_ws_name_state_t name_state;
    tbs_uuid_t text_loc;           // whose storage holds the text; null: no transfer
    char text[VIEW_WS_UPD_TEXT_SIZE]; // container path, or a symbolic link's text
    tbs_uuid_t prev_replica_uuid;
    tbs_oid_t prev_ver_oid;
    tbs_uuid_t new_replica_uuid;
    tbs_oid_t new_ver_oid;
    char *name;   // always empty (NULL is sent as "")
    int32_t zero; // always 0
};

// The same with the automatic views' attributes and the generation.
struct view_ws_wso_upd_info_t : view_ws_wso_upd_info_compat_t {
    view_vstat_t obj_vstat;  // of the selected object; zero outside automatic views
    view_vstat_t elem_vstat; // of its element; likewise
    tbs_oid_t dir_elem_oid;  // element of the directory of the new record
    uint32_t generation;
};

bool_t xdr_view_ws_cksum_t(XDR *xdrs, view_ws_cksum_t *v);
bool_t xdr_view_ws_name_state_t(XDR *xdrs, view_ws_name_state_t *v);
bool_t xdr_view_ws_wso_upd_action_t(XDR *xdrs, view_ws_wso_upd_action_t *v);
bool_t xdr_view_frz_state_t(XDR *xdrs, view_frz_state_t *v);
// The flag words, one u_long each.
bool_t xdr_view_ws_wso_info_flags_t(XDR *xdrs, view_ws_wso_info_flags_t *v);
bool_t xdr_view_ws_load_sess_flags_t(XDR *xdrs, view_ws_load_sess_flags_t *v);
bool_t xdr_view_ws_load_flags_t(XDR *xdrs, view_ws_load_flags_t *v);
bool_t xdr_view_ws_unload_flags_t(XDR *xdrs, view_ws_unload_flags_t *v);
bool_t xdr_view_ws_wso_upd_flags_t(XDR *xdrs, view_ws_wso_upd_flags_t *v);
bool_t xdr_view_ws_wso_attr_mask_t(XDR *xdrs, view_ws_wso_attr_mask_t *v);
bool_t xdr_view_ws_invalidate_events_t(XDR *xdrs, view_ws_invalidate_events_t *v);
bool_t xdr_view_ws_is_mod_wso_flags_t(XDR *xdrs, view_ws_is_mod_wso_flags_t *v);

bool_t xdr_view_ws_wso_info_t(XDR *xdrs, view_ws_wso_info_t *r);
bool_t xdr_view_ws_wso_info_p_t(XDR *xdrs, view_ws_wso_info_p_t *p);
bool_t xdr_view_ws_unvisited_wso_t(XDR *xdrs, view_ws_unvisited_wso_t *r);
bool_t xdr_view_ws_unvisited_wso_t_compat(XDR *xdrs, view_ws_unvisited_wso_t_compat *r);
bool_t xdr_view_ws_unvisited_wso_p_t(XDR *xdrs, view_ws_unvisited_wso_p_t *p);
bool_t xdr_view_ws_unvisited_wso_p_t_compat(XDR *xdrs, view_ws_unvisited_wso_p_t_compat *p);
// The scope name is at most 1023 bytes (its buffer less the NUL).
bool_t xdr_view_frz_load_scope_info_t(XDR *xdrs, view_frz_load_scope_info_t *r);
bool_t xdr_view_frz_reload_info_t(XDR *xdrs, view_frz_reload_info_t *r);
bool_t xdr_view_ws_wso_upd_info_compat_t(XDR *xdrs, view_ws_wso_upd_info_compat_t *r);
bool_t xdr_view_ws_wso_upd_info_t(XDR *xdrs, view_ws_wso_upd_info_t *r);

// --- Requests ----------------------------------------------------------------------------------
// Procedures 69, 70, 71, 74 and 80 take view_null_req_t.

struct view_ws_create_db_req_t { // 68
    view_hdr_req_t hdr;
};

struct view_ws_load_one_object_req_t { // 92
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    ks_canon_pname_p_t dir_pname; // relative to the view root
    char *leaf;                   // at most 255 bytes
    view_ws_load_flags_t load_flags;
    uint32_t load_time;
    view_ws_wso_info_p_t wso_info; // NULL: the client has no copy information
    tbs_oid_t ver_oid;             // null: none asked for
};

struct view_ws_load_one_object_v9plus_req_t { // 125
    view_hdr_req_t hdr;
    tbs_oid_t load_scope_oid;
    view_fhandle_t dir;
    ks_canon_pname_p_t dir_pname;
    char *leaf;
    view_ws_load_flags_t load_flags;
    uint32_t load_time;
    view_ws_wso_info_p_t wso_info;
    tbs_oid_t ver_oid;
};

struct view_ws_load_one_slink_req_t { // 93
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    ks_canon_pname_p_t dir_pname;
    char *leaf;
    view_fhandle_t target_dir;
    char *target_name; // at most 255 bytes
    view_ws_load_flags_t load_flags;
    uint32_t load_time;
    view_ws_wso_info_p_t wso_info;
    tbs_oid_t ver_oid;
};

struct view_ws_load_one_slink_v9plus_req_t { // 126
    view_hdr_req_t hdr;
    tbs_oid_t load_scope_oid;
    view_fhandle_t dir;
    ks_canon_pname_p_t dir_pname;
    char *leaf;
    view_fhandle_t target_dir;
    char *target_name;
    view_ws_load_flags_t load_flags;
    uint32_t load_time;
    view_ws_wso_info_p_t wso_info;
    tbs_oid_t ver_oid;
};

struct view_ws_upd_wso_attrs_req_t { // 75
    view_hdr_req_t hdr;
    ks_canon_pname_p_t dir_pname;
    char *leaf;
    view_ws_wso_attr_mask_t mask; // bit 0 the checksum, bit 1 the time
    view_ws_cksum_t cksum;
    uint32_t time;
};

struct view_ws_is_modified_wso_ext_req_t { // 85
    view_hdr_req_t hdr;
    ks_canon_pname_p_t pname;
    view_ws_wso_info_p_t wso_info;
};

struct view_ws_begin_load_session_req_t { // 72
    view_hdr_req_t hdr;
    view_ws_load_sess_flags_t flags;
    char *user;    // at most 255 bytes
    char *process; // at most 255 bytes
};

struct view_ws_begin_load_session_v9plus_req_t { // 127
    view_hdr_req_t hdr;
    view_ws_load_sess_flags_t flags;
    char *user;
    char *process;
    uint32_t unused; // carried, not read
};

struct view_ws_end_load_session_req_t { // 73
    view_hdr_req_t hdr;
    bool_t success;
};

struct view_ws_get_scope_aliases_req_t { // 76
    view_hdr_req_t hdr;
    u_int num_pnames;
    ks_canon_pname_p_t *pnames;
};

struct view_ws_get_obj_scopes_req_t { // 81
    view_hdr_req_t hdr;
    tbs_uuid_t replica_uuid;
    tbs_oid_t elem_oid;
    uint32_t limit; // most pathnames wanted; ~0 none
};

struct view_ws_get_unvisited_wsos_req_t { // 77, 133
    view_hdr_req_t hdr;
    uint32_t cursor; // 0 starts a new walk
    u_int num_pnames; // 0: the whole view
    ks_canon_pname_p_t *pnames;
    uint32_t max_entries;
};

struct view_ws_invalidate_object_req_t { // 78
    view_hdr_req_t hdr;
    ks_canon_pname_p_t pname;
    view_ws_invalidate_events_t events; // bit 0 mark for reload, bit 1 mark invalid
};

struct view_ws_unload_one_object_req_t { // 79
    view_hdr_req_t hdr;
    ks_canon_pname_p_t pname;
};

struct view_ws_unload_one_object_ext_req_t { // 99
    view_hdr_req_t hdr;
    view_ws_unload_flags_t flags;  // carried, not read
    view_build_session_t session;  // carried, not read
    ks_canon_pname_p_t pname;
};

struct view_ws_rename_object_req_t { // 82
    view_hdr_req_t hdr;
    ks_canon_pname_p_t from_dir;
    char *from_leaf;
    ks_canon_pname_p_t to_dir;
    char *to_leaf;
};

struct view_ws_is_frozen_object_req_t { // 83
    view_hdr_req_t hdr;
    ks_canon_pname_p_t dir_pname;
    char *leaf;
};

struct view_frz_set_load_scope_req_t { // 129
    view_hdr_req_t hdr;
    tbs_oid_t scope_oid; // null: none
    char *name;          // at most 1023 bytes
    tbs_uuid_t uuid;
    view_frz_load_scope_info_t info; // a null scope oid here deletes the scope
};

struct view_frz_get_load_scopes_req_t { // 130
    view_hdr_req_t hdr;
};

struct view_frz_get_gen_req_t { // 134
    view_hdr_req_t hdr;
};

bool_t xdr_view_ws_create_db_req_t(XDR *xdrs, view_ws_create_db_req_t *r);
// The version oid follows the client-copy information whether it is present or not.
bool_t xdr_view_ws_load_one_object_req_t(XDR *xdrs, view_ws_load_one_object_req_t *r);
bool_t xdr_view_ws_load_one_object_v9plus_req_t(XDR *xdrs, view_ws_load_one_object_v9plus_req_t *r);
bool_t xdr_view_ws_load_one_slink_req_t(XDR *xdrs, view_ws_load_one_slink_req_t *r);
bool_t xdr_view_ws_load_one_slink_v9plus_req_t(XDR *xdrs, view_ws_load_one_slink_v9plus_req_t *r);
bool_t xdr_view_ws_upd_wso_attrs_req_t(XDR *xdrs, view_ws_upd_wso_attrs_req_t *r);
bool_t xdr_view_ws_is_modified_wso_ext_req_t(XDR *xdrs, view_ws_is_modified_wso_ext_req_t *r);
bool_t xdr_view_ws_begin_load_session_req_t(XDR *xdrs, view_ws_begin_load_session_req_t *r);
bool_t xdr_view_ws_begin_load_session_v9plus_req_t(XDR *xdrs, view_ws_begin_load_session_v9plus_req_t *r);
bool_t xdr_view_ws_end_load_session_req_t(XDR *xdrs, view_ws_end_load_session_req_t *r);
bool_t xdr_view_ws_get_scope_aliases_req_t(XDR *xdrs, view_ws_get_scope_aliases_req_t *r);
bool_t xdr_view_ws_get_obj_scopes_req_t(XDR *xdrs, view_ws_get_obj_scopes_req_t *r);
bool_t xdr_view_ws_get_unvisited_wsos_req_t(XDR *xdrs, view_ws_get_unvisited_wsos_req_t *r);
bool_t xdr_view_ws_invalidate_object_req_t(XDR *xdrs, view_ws_invalidate_object_req_t *r);
bool_t xdr_view_ws_unload_one_object_req_t(XDR *xdrs, view_ws_unload_one_object_req_t *r);
bool_t xdr_view_ws_unload_one_object_ext_req_t(XDR *xdrs, view_ws_unload_one_object_ext_req_t *r);
bool_t xdr_view_ws_rename_object_req_t(XDR *xdrs, view_ws_rename_object_req_t *r);
bool_t xdr_view_ws_is_frozen_object_req_t(XDR *xdrs, view_ws_is_frozen_object_req_t *r);
bool_t xdr_view_frz_set_load_scope_req_t(XDR *xdrs, view_frz_set_load_scope_req_t *r);
bool_t xdr_view_frz_get_load_scopes_req_t(XDR *xdrs, view_frz_get_load_scopes_req_t *r);
bool_t xdr_view_frz_get_gen_req_t(XDR *xdrs, view_frz_get_gen_req_t *r);

// --- Replies -----------------------------------------------------------------------------------
// Procedures 75, 78, 79, 82, 84 and 99 reply with view_null_reply_t.

struct view_ws_create_db_reply_t { // 68
    view_hdr_reply_t hdr;
};

struct view_ws_load_one_object_reply_t { // 92, 93
    view_hdr_reply_t hdr;
    view_ws_wso_upd_info_compat_t info;
    view_fhandle_t file;
};

struct view_ws_load_one_object_v9plus_reply_t { // 125, 126
    view_hdr_reply_t hdr;
    view_ws_wso_upd_info_t info;
    view_fhandle_t file;
};

struct view_ws_is_modified_wso_ext_reply_t { // 85
    view_hdr_reply_t hdr;
    int32_t cksum_needed;
    int32_t modified;
    view_ws_cksum_t cksum;             // the record's
    view_ws_is_mod_wso_flags_t flags;  // 2 size, 4 mtime, 8 type differ; 64 no record
};

struct view_ws_begin_load_session_reply_t { // 72
    view_hdr_reply_t hdr;
    bool_t busy; // true: refused
};

struct view_ws_begin_load_session_v9plus_reply_t { // 127
    view_hdr_reply_t hdr;
    bool_t busy;
    uint32_t session;
};

struct view_ws_end_load_session_reply_t { // 73
    view_hdr_reply_t hdr;
};

// Replies 76 and 81, and 69's load-rule pathnames.
struct view_ws_get_scope_aliases_reply_t {
    view_hdr_reply_t hdr;
    u_int num_pnames;
    ks_canon_pname_p_t *pnames;
};
struct view_ws_get_obj_scopes_reply_t {
    view_hdr_reply_t hdr;
    u_int num_pnames;
    ks_canon_pname_p_t *pnames;
};
struct view_frz_get_scopes_reply_t {
    view_hdr_reply_t hdr;
    u_int num_pnames;
    ks_canon_pname_p_t *pnames;
};

// An entry may be NULL (sent as absent, decoded from an absent one).
struct view_ws_get_unvisited_wsos_reply_t { // 77
    view_hdr_reply_t hdr;
    uint32_t next_cursor;
    u_int num_wsos;
    view_ws_unvisited_wso_p_t_compat *wsos;
};

struct view_ws_get_unvisited_wsos_v9plus_reply_t { // 133
    view_hdr_reply_t hdr;
    uint32_t next_cursor;
    u_int num_wsos;
    view_ws_unvisited_wso_p_t *wsos;
};

struct view_ws_is_frozen_object_reply_t { // 83
    view_hdr_reply_t hdr;
    int32_t frozen; // non-zero when a loaded-object record exists
};

struct view_frz_get_freeze_state_reply_t { // 70
    view_hdr_reply_t hdr;
    view_frz_state_t state;
};

struct view_frz_get_reload_info_reply_t { // 71
    view_hdr_reply_t hdr;
    view_frz_reload_info_t info;
};

struct view_frz_ok_to_set_spec_reply_t { // 74
    view_hdr_reply_t hdr;
    bool_t refuse; // setting a config spec must be refused now
};

struct view_frz_get_num_frozen_reply_t { // 80
    view_hdr_reply_t hdr;
    uint32_t count;
};

struct view_frz_set_load_scope_reply_t { // 129
    view_hdr_reply_t hdr;
};

struct view_frz_get_load_scopes_reply_t { // 130
    view_hdr_reply_t hdr;
    u_int num_scopes;
    view_frz_load_scope_info_t *scopes;
};

struct view_frz_get_gen_reply_t { // 134
    view_hdr_reply_t hdr;
    uint32_t session;
    uint32_t generation;
    tbs_timeval_t time;
    uint32_t kind;
};

bool_t xdr_view_ws_create_db_reply_t(XDR *xdrs, view_ws_create_db_reply_t *r);
bool_t xdr_view_ws_load_one_object_reply_t(XDR *xdrs, view_ws_load_one_object_reply_t *r);
bool_t xdr_view_ws_load_one_object_v9plus_reply_t(XDR *xdrs, view_ws_load_one_object_v9plus_reply_t *r);
bool_t xdr_view_ws_is_modified_wso_ext_reply_t(XDR *xdrs, view_ws_is_modified_wso_ext_reply_t *r);
bool_t xdr_view_ws_begin_load_session_reply_t(XDR *xdrs, view_ws_begin_load_session_reply_t *r);
bool_t xdr_view_ws_begin_load_session_v9plus_reply_t(XDR *xdrs, view_ws_begin_load_session_v9plus_reply_t *r);
bool_t xdr_view_ws_end_load_session_reply_t(XDR *xdrs, view_ws_end_load_session_reply_t *r);
bool_t xdr_view_ws_get_scope_aliases_reply_t(XDR *xdrs, view_ws_get_scope_aliases_reply_t *r);
bool_t xdr_view_ws_get_obj_scopes_reply_t(XDR *xdrs, view_ws_get_obj_scopes_reply_t *r);
bool_t xdr_view_ws_get_unvisited_wsos_reply_t(XDR *xdrs, view_ws_get_unvisited_wsos_reply_t *r);
bool_t xdr_view_ws_get_unvisited_wsos_v9plus_reply_t(XDR *xdrs, view_ws_get_unvisited_wsos_v9plus_reply_t *r);
bool_t xdr_view_ws_is_frozen_object_reply_t(XDR *xdrs, view_ws_is_frozen_object_reply_t *r);
bool_t xdr_view_frz_get_scopes_reply_t(XDR *xdrs, view_frz_get_scopes_reply_t *r);
bool_t xdr_view_frz_get_freeze_state_reply_t(XDR *xdrs, view_frz_get_freeze_state_reply_t *r);
bool_t xdr_view_frz_get_reload_info_reply_t(XDR *xdrs, view_frz_get_reload_info_reply_t *r);
bool_t xdr_view_frz_ok_to_set_spec_reply_t(XDR *xdrs, view_frz_ok_to_set_spec_reply_t *r);
bool_t xdr_view_frz_get_num_frozen_reply_t(XDR *xdrs, view_frz_get_num_frozen_reply_t *r);
bool_t xdr_view_frz_set_load_scope_reply_t(XDR *xdrs, view_frz_set_load_scope_reply_t *r);
bool_t xdr_view_frz_get_load_scopes_reply_t(XDR *xdrs, view_frz_get_load_scopes_reply_t *r);
bool_t xdr_view_frz_get_gen_reply_t(XDR *xdrs, view_frz_get_gen_reply_t *r);
