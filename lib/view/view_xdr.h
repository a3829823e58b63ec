// The view protocol's wire records (ONC RPC program 390513, version 4): the
// shared headers, handles and attribute records, the namespace requests and
// replies, and the records of contact, build sessions, text mode,
// statistics, server control, repositories and the replica switch, config
// specs, containers, config records and derived objects. One routine per record, xdr_<record>, encodes, decodes and
// frees it (the stream's operation decides) and returns TRUE, or FALSE at
// the first item that fails; what was decoded so far stays in the record for
// XDR_FREE.
//
// Items are RFC 4506 words in wire order. Every request opens with
// view_hdr_req_t and every reply with view_hdr_reply_t; a reply whose status
// is non-zero ends after its header unless its routine says otherwise.
// Strings decoded into a NULL pointer are allocated by the XDR library and
// released by XDR_FREE; header and attribute groups own no memory and are
// skipped under XDR_FREE.
//
// Identifiers, security ids, timevals and file-status records travel as
// lib/tbs/tbs_xdr.h encodes them; the protocol's own shared types:
//   ks_canon_pname_p_t      string of at most 1024 bytes (NULL sent as "")
//   tbs_name_t / tbs_pname_t string<255> / string<1023>
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "lib/ks/cred/credutl.h"
#include "lib/platform/tbs_sid_acl.h"
#include "lib/rpc/ks_xdrrec.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/tbs/tbs_xdr.h"
#include "lib/view/view_ws_types.h"

// --- Protocol numbers ---------------------------------------------------------------

#define VIEW_PROGRAM 390513u
#define VIEW_VERSION 4u

// Protocol levels a client may ask for in contact.
#define VIEW_PROTOCOL_V8 8u
#define VIEW_PROTOCOL_V9 9u
#define VIEW_PROTOCOL_CURRENT 10u

// Limits of bounded strings.
#define VIEW_MAX_NAME 255u
#define VIEW_MAX_PATH 1023u
#define VIEW_MAX_HOST 63u
#define VIEW_CANON_PNAME_MAX 1024u

// Masks of the wire words.
#define VIEW_SATTR_TYPE 0x1u
#define VIEW_SATTR_MODE 0x2u
#define VIEW_SATTR_USID 0x4u
#define VIEW_SATTR_GSID 0x8u
#define VIEW_SATTR_SIZE 0x80u
#define VIEW_SATTR_ATIME 0x100u
#define VIEW_SATTR_MTIME 0x200u
#define VIEW_SATTR_MODE_TOP 0x80000000u

// --- Shared types ------------------------------------------------------------------------

typedef uint32_t xid_t;
typedef char *ks_canon_pname_p_t;
typedef char *tbs_name_p_t;
typedef char *tbs_pname_p_t;

bool_t xdr_ks_canon_pname_p_t(XDR *xdrs, ks_canon_pname_p_t *path);
bool_t xdr_tbs_name_t(XDR *xdrs, tbs_name_p_t *name);
bool_t xdr_tbs_pname_t(XDR *xdrs, tbs_pname_p_t *path);
bool_t xdr_xid_t(XDR *xdrs, xid_t *xid);
bool_t xdr_time_t(XDR *xdrs, uint32_t *t);

// --- Basic records ------------------------------------------------------------------------

struct view_bhandle_t {
    uint32_t build_session; // names a build session; unknown ids select the default one
    uint32_t reserved;      // carried, never interpreted
};

struct view_hdr_req_t {
    uint32_t time; // request time; with xid the duplicate-request key
    xid_t xid;
    tbs_uuid_t view_uuid;
    view_bhandle_t bhandle;
};

struct view_hdr_reply_t {
    xid_t xid;      // the request's id echoed
    int32_t status; // 0 success, else a status code
};

typedef uint32_t view_build_session_t;
typedef uint32_t view_name_state_t;

// Bits of a name state (view_name_state_t): how a name resolved, as lookups,
// listings and inventories answer it.
#define VIEW_NAME_STATE_VIEW_OBJ 0x1u // the view's own object (view-private, checked out, derived)
#define VIEW_NAME_STATE_ERROR 0x2u
#define VIEW_NAME_STATE_NONE 0x4u       // a -none rule or no rule matched
#define VIEW_NAME_STATE_RULE_ERROR 0x8u // an -error rule; in a listing also an entry whose object data could not be had
#define VIEW_NAME_STATE_CHECKEDOUT 0x20u
#define VIEW_NAME_STATE_NOCHECKOUT 0x40u
#define VIEW_NAME_STATE_MKBRANCH 0x80u
#define VIEW_NAME_STATE_NOT_FOUND 0x100u // found nowhere
#define VIEW_NAME_STATE_LOADED 0x200u
#define VIEW_NAME_STATE_NO_OBJ 0x400u
#define VIEW_NAME_STATE_WHITEOUT 0x800u
#define VIEW_NAME_STATE_IN_VIEW_DB 0x1000u
#define VIEW_NAME_STATE_IN_VOB 0x2000u
#define VIEW_NAME_STATE_EXTENDED 0x4000u
#define VIEW_NAME_STATE_VER_SELECT 0x8000u
#define VIEW_NAME_STATE_CKOUT_CONVERTED 0x10000u // a checked-out result frozen for a loaded view
#define VIEW_NAME_STATE_LOADED_MISSING 0x20000u  // loaded, but the repository lost its element
#define VIEW_NAME_STATE_LOADED_NOCKOUT 0x40000u  // loaded by a -nocheckout rule
#define VIEW_NAME_STATE_RULE_EXTRA 0x80000u      // the selecting rule's extra flag
#define VIEW_NAME_STATE_DENIED 0x100000u
// The view database's bits of an entry: checked-out mark, no object, white-out, in the database.
#define VIEW_NAME_STATE_DB_BITS 0x1c20u
// A name with any of these is not visible: no version selected (an error,
// an -error rule, an access denial) or the name does not exist in this view
// (a -none rule, no rule matched, found nowhere). A lookup answers it as not
// found; a client's listing leaves it out.
#define VIEW_NAME_STATE_NOT_VISIBLE 0x10010eu
// The bits a reply carries; the others are the server's own.
#define VIEW_NAME_STATE_REPLY_MASK 0x1f03ffu

struct view_handle_t {
    tbs_uuid_t view_uuid;
};

struct view_fhandle_t {
    tbs_uuid_t vob_uuid;
    uint32_t obj_dbid;
    uint32_t elem_dbid;
    uint32_t gen;
    uint32_t flags; // VIEW_FH_*
    uint32_t reserved;
};
// Flags of a file handle.
#define VIEW_FH_ELEM_SIDE 0x1u // names the element side: an element or branch, or asked for as one
#define VIEW_FH_VIEW_OBJ 0x2u  // a view-database object (negative object dbid)

struct view_vstat_t {
    tbs_fstat_db_t fstat;
    uint32_t mtype;
    tbs_oid_t elem_oid;
    tbs_oid_t obj_oid;
    tbs_timeval_t event_time;
    tbs_oid_t rolemap_oid;
    tbs_timeval_t acl_time;
};

struct view_vstat_v8_t {
    tbs_fstat_db_t fstat;
    uint32_t mtype;
    tbs_oid_t elem_oid;
    tbs_oid_t obj_oid;
    tbs_timeval_t event_time;
};

struct view_set_attr_t {
    uint32_t mask;
    uint32_t type;
    uint32_t mode;
    credutl_sid_t usid;
    credutl_sid_t gsid;
    uint64_t size; // travels as two words, low-order first
    tbs_timeval_t atime;
    tbs_timeval_t mtime;
};

struct view_dir_mod_t {
    view_vstat_t vstat;
    bool_t unchanged;
};

struct view_dir_mod_v8_t {
    view_vstat_v8_t vstat;
    bool_t unchanged;
};

struct view_dir_arg_t {
    view_fhandle_t dir;
    char *name;
};

struct view_eacl_cursor_t {
    tbs_timeval_t acl_time;
    uint32_t pos;
};

bool_t xdr_view_bhandle_t(XDR *xdrs, view_bhandle_t *h);
bool_t xdr_view_hdr_req_t(XDR *xdrs, view_hdr_req_t *h);
bool_t xdr_view_hdr_reply_t(XDR *xdrs, view_hdr_reply_t *h);
bool_t xdr_view_build_session_t(XDR *xdrs, view_build_session_t *id);
bool_t xdr_view_name_state_t(XDR *xdrs, view_name_state_t *state);
bool_t xdr_view_handle_t(XDR *xdrs, view_handle_t *h);
bool_t xdr_view_fhandle_t(XDR *xdrs, view_fhandle_t *fh);
bool_t xdr_view_vstat_t(XDR *xdrs, view_vstat_t *vs);
bool_t xdr_view_vstat_v8_t(XDR *xdrs, view_vstat_v8_t *vs);
bool_t xdr_view_set_attr_t(XDR *xdrs, view_set_attr_t *sa);
bool_t xdr_view_dir_mod_t(XDR *xdrs, view_dir_mod_t *dm);
bool_t xdr_view_dir_mod_v8_t(XDR *xdrs, view_dir_mod_v8_t *dm);
bool_t xdr_view_dir_arg_t(XDR *xdrs, view_dir_arg_t *da);
bool_t xdr_view_eacl_cursor_t(XDR *xdrs, view_eacl_cursor_t *c);

// --- Namespace requests ------------------------------------------------------------------

struct view_null_req_t {
    view_hdr_req_t hdr;
};

struct view_getattr_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t file;
};

struct view_dir_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char *name;
    tbs_timeval_t dir_mtime; // the directory's modification time as the client caches it
};

struct view_lookup_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char *name;
    uint32_t mode; // 0 by config spec, 1 element, 2 version-extended names
    ks_canon_pname_p_t residual;
};

struct view_replica_root_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t unused_uuid; // carried, never read
    tbs_uuid_t replica_uuid;
    char *host;
    char *host_path;
    uint32_t root_kind;
    ks_canon_pname_p_t residual;
};

struct view_setattr_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    view_set_attr_t sattr;
};

struct view_readlink_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    uint32_t limit; // largest text the caller accepts
};

struct view_create_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char *name;
    view_set_attr_t sattr;
    uint32_t path_limit; // 0: no container path wanted
    tbs_timeval_t dir_mtime;
};

struct view_mkdir_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char *name;
    view_set_attr_t sattr;
    tbs_timeval_t dir_mtime;
};

struct view_symlink_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char *name;
    ks_canon_pname_p_t text;
    view_set_attr_t sattr;
    tbs_timeval_t dir_mtime;
};

struct view_link_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t target;
    view_fhandle_t dir;
    char *name;
    tbs_timeval_t dir_mtime;
};

struct view_rename_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t from_dir;
    char *from_name;
    view_fhandle_t to_dir;
    char *to_name;
    tbs_timeval_t to_dir_mtime;
};

struct view_readdir_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    uint32_t cookie;
    uint32_t size; // reply buffer size (the third wire item, always 0, is not kept)
};

struct view_readdir_ext_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    uint32_t cookie;
    char *name;
    uint32_t flags; // VIEW_READDIR_*
    uint32_t size;
};
// The flag word of an extended or plus listing (procedures 14 and 135).
#define VIEW_READDIR_OBJ_DATA 0x1u  // each entry's object data (any bit of the word asks for it)
#define VIEW_READDIR_DOT_STATE 0x2u // the name state and rule of "." itself
#define VIEW_READDIR_PLUS 0x4u      // the plus form: attributes with every entry
// The word of a plus listing: the server answers 135 with it whatever the request says.
#define VIEW_READDIR_PLUS_FLAGS (VIEW_READDIR_OBJ_DATA | VIEW_READDIR_DOT_STATE | VIEW_READDIR_PLUS)

struct view_invalidate_req_t {
    view_hdr_req_t hdr;
    uint32_t kind;
    tbs_uuid_t replica_uuid;
    tbs_oid_t oid;
    char *name;
};

struct view_change_mtype_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    uint32_t mtype;
};

struct view_change_oid_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    uint32_t mode;
};

struct view_gpath_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    int32_t extended;
    uint32_t path_limit;
    uint32_t ext_path_limit;
};

struct view_getprop_req_t {
    view_hdr_req_t hdr;
    uint32_t prop;
};

struct view_eacl_rolemap_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t vob_uuid;
    tbs_oid_t obj_oid;
    view_eacl_cursor_t cursor;
};

bool_t xdr_view_null_req_t(XDR *xdrs, view_null_req_t *r);
bool_t xdr_view_getattr_req_t(XDR *xdrs, view_getattr_req_t *r);
bool_t xdr_view_dir_req_t(XDR *xdrs, view_dir_req_t *r);
bool_t xdr_view_lookup_req_t(XDR *xdrs, view_lookup_req_t *r);
bool_t xdr_view_replica_root_req_t(XDR *xdrs, view_replica_root_req_t *r);
bool_t xdr_view_setattr_req_t(XDR *xdrs, view_setattr_req_t *r);
bool_t xdr_view_readlink_req_t(XDR *xdrs, view_readlink_req_t *r);
bool_t xdr_view_create_req_t(XDR *xdrs, view_create_req_t *r);
bool_t xdr_view_mkdir_req_t(XDR *xdrs, view_mkdir_req_t *r);
bool_t xdr_view_symlink_req_t(XDR *xdrs, view_symlink_req_t *r);
bool_t xdr_view_link_req_t(XDR *xdrs, view_link_req_t *r);
bool_t xdr_view_rename_req_t(XDR *xdrs, view_rename_req_t *r);
bool_t xdr_view_readdir_req_t(XDR *xdrs, view_readdir_req_t *r);
bool_t xdr_view_readdir_ext_req_t(XDR *xdrs, view_readdir_ext_req_t *r);
bool_t xdr_view_invalidate_req_t(XDR *xdrs, view_invalidate_req_t *r);
bool_t xdr_view_change_mtype_req_t(XDR *xdrs, view_change_mtype_req_t *r);
bool_t xdr_view_change_oid_req_t(XDR *xdrs, view_change_oid_req_t *r);
bool_t xdr_view_gpath_req_t(XDR *xdrs, view_gpath_req_t *r);
bool_t xdr_view_getprop_req_t(XDR *xdrs, view_getprop_req_t *r);
bool_t xdr_view_eacl_rolemap_req_t(XDR *xdrs, view_eacl_rolemap_req_t *r);

// --- Namespace replies ---------------------------------------------------------------------

struct view_null_reply_t {
    view_hdr_reply_t hdr;
};

struct view_dir_reply_t {
    view_hdr_reply_t hdr;
    view_vstat_t vstat;
};

struct view_dir_v8_reply_t {
    view_hdr_reply_t hdr;
    view_vstat_v8_t vstat;
};

struct view_dir_mod_reply_t {
    view_hdr_reply_t hdr;
    view_dir_mod_t dir;
};

struct view_dir_mod_v8_reply_t {
    view_hdr_reply_t hdr;
    view_dir_mod_v8_t dir;
};

struct view_root_reply_t {
    view_hdr_reply_t hdr;
    view_vstat_t vstat;
    view_fhandle_t file;
    bool_t flag; // always false from this server
};

struct view_root_v8_reply_t {
    view_hdr_reply_t hdr;
    view_vstat_v8_t vstat;
    view_fhandle_t file;
    bool_t flag;
};

struct view_lookup_reply_t {
    view_hdr_reply_t hdr;
    uint32_t denial; // sent whatever the status
    view_fhandle_t file;
    view_vstat_t vstat;
    uint32_t consumed;
    bool_t cacheable;
    tbs_timeval_t lvut; // the repository's last-invalidation view time
};

struct view_lookup_v8_reply_t {
    view_hdr_reply_t hdr;
    uint32_t denial;
    view_fhandle_t file;
    view_vstat_v8_t vstat;
    uint32_t consumed;
    bool_t cacheable;
    tbs_timeval_t lvut;
};

struct view_getattr_reply_t {
    view_hdr_reply_t hdr;
    view_vstat_t vstat;
    uint32_t denial; // alone after the header on status TBS_ST_EACCES (1063)
    view_fhandle_t file;
    tbs_timeval_t lvut;
    bool_t cacheable;
};

struct view_getattr_v8_reply_t {
    view_hdr_reply_t hdr;
    view_vstat_v8_t vstat;
    view_fhandle_t file;
    tbs_timeval_t lvut;
    bool_t cacheable;
};

struct view_readlink_reply_t {
    view_hdr_reply_t hdr;
    uint32_t length;
    ks_canon_pname_p_t text;
};

struct view_cltxt_reply_t {
    view_hdr_reply_t hdr;
    uint32_t length;
    ks_canon_pname_p_t path;
    bool_t in_vob;
};

struct view_create_reply_t {
    view_hdr_reply_t hdr;
    view_fhandle_t file;
    view_vstat_t vstat;
    view_dir_mod_t dir;
    uint32_t path_length;
    ks_canon_pname_p_t path;
};

struct view_create_v8_reply_t {
    view_hdr_reply_t hdr;
    view_fhandle_t file;
    view_vstat_v8_t vstat;
    view_vstat_v8_t dir_vstat;
    bool_t unchanged;
    uint32_t path_length;
    ks_canon_pname_p_t path;
};

struct view_symlink_reply_t {
    view_hdr_reply_t hdr;
    view_fhandle_t file;
    view_vstat_t vstat;
    view_vstat_t dir_vstat;
    bool_t unchanged;
};

struct view_symlink_v8_reply_t {
    view_hdr_reply_t hdr;
    view_fhandle_t file;
    view_vstat_v8_t vstat;
    view_vstat_v8_t dir_vstat;
    bool_t unchanged;
};

struct view_gpath_reply_t {
    view_hdr_reply_t hdr;
    uint32_t path_length;
    ks_canon_pname_p_t path;
    uint32_t ext_path_length;
    ks_canon_pname_p_t ext_path;
};

struct view_getprop_reply_t {
    view_hdr_reply_t hdr;
    uint32_t value; // sent whatever the status
};

bool_t xdr_view_null_reply_t(XDR *xdrs, view_null_reply_t *r);
bool_t xdr_view_dir_reply_t(XDR *xdrs, view_dir_reply_t *r);
bool_t xdr_view_dir_v8_reply_t(XDR *xdrs, view_dir_v8_reply_t *r);
bool_t xdr_view_dir_mod_reply_t(XDR *xdrs, view_dir_mod_reply_t *r);
bool_t xdr_view_dir_mod_v8_reply_t(XDR *xdrs, view_dir_mod_v8_reply_t *r);
bool_t xdr_view_root_reply_t(XDR *xdrs, view_root_reply_t *r);
bool_t xdr_view_root_v8_reply_t(XDR *xdrs, view_root_v8_reply_t *r);
bool_t xdr_view_lookup_reply_t(XDR *xdrs, view_lookup_reply_t *r);
bool_t xdr_view_lookup_v8_reply_t(XDR *xdrs, view_lookup_v8_reply_t *r);
bool_t xdr_view_getattr_reply_t(XDR *xdrs, view_getattr_reply_t *r);
bool_t xdr_view_getattr_v8_reply_t(XDR *xdrs, view_getattr_v8_reply_t *r);
bool_t xdr_view_readlink_reply_t(XDR *xdrs, view_readlink_reply_t *r);
bool_t xdr_view_cltxt_reply_t(XDR *xdrs, view_cltxt_reply_t *r);
bool_t xdr_view_create_reply_t(XDR *xdrs, view_create_reply_t *r);
bool_t xdr_view_create_v8_reply_t(XDR *xdrs, view_create_v8_reply_t *r);
bool_t xdr_view_symlink_reply_t(XDR *xdrs, view_symlink_reply_t *r);
bool_t xdr_view_symlink_v8_reply_t(XDR *xdrs, view_symlink_v8_reply_t *r);
bool_t xdr_view_gpath_reply_t(XDR *xdrs, view_gpath_reply_t *r);
bool_t xdr_view_getprop_reply_t(XDR *xdrs, view_getprop_reply_t *r);

// --- Contact, build sessions, text mode, statistics ------------------------------------------

struct view_contact_req_t {
    view_hdr_req_t hdr;
    uint32_t version; // client protocol level (8, 9 or 10)
};

struct view_contact_reply_t {
    view_hdr_reply_t hdr;
    uint32_t version; // sent with the uuid whatever the status
    tbs_uuid_t view_uuid;
};

struct view_bld_session_flags_req_t {
    view_hdr_req_t hdr;
    tbs_timeval_t ref_time; // 0 and 0: the view's current time
    uint32_t flags;
};

struct view_bld_session_free_req_t {
    view_hdr_req_t hdr;
    view_build_session_t id; // the build handle's session when absent on the wire
};

struct view_bld_session_reply_t {
    view_hdr_reply_t hdr;
    view_build_session_t id;
};

struct view_bld_get_ref_time_reply_t {
    view_hdr_reply_t hdr;
    tbs_timeval_t ref_time;
};

struct view_get_text_mode_reply_t {
    view_hdr_reply_t hdr;
    uint32_t text_mode; // sent whatever the status
};

// (key, value) words; num_entries counts words.
struct view_statistics_reply_t {
    view_hdr_reply_t hdr;
    u_int num_entries;
    uint32_t *entries;
};

struct view_set_values_req_t {
    view_hdr_req_t hdr;
    u_int num_entries;
    uint32_t *entries;
};

bool_t xdr_view_contact_req_t(XDR *xdrs, view_contact_req_t *r);
bool_t xdr_view_contact_reply_t(XDR *xdrs, view_contact_reply_t *r);
bool_t xdr_view_bld_session_flags_req_t(XDR *xdrs, view_bld_session_flags_req_t *r);
bool_t xdr_view_bld_session_free_req_t(XDR *xdrs, view_bld_session_free_req_t *r);
bool_t xdr_view_bld_session_reply_t(XDR *xdrs, view_bld_session_reply_t *r);
bool_t xdr_view_bld_get_ref_time_reply_t(XDR *xdrs, view_bld_get_ref_time_reply_t *r);
bool_t xdr_view_get_text_mode_reply_t(XDR *xdrs, view_get_text_mode_reply_t *r);
bool_t xdr_view_statistics_reply_t(XDR *xdrs, view_statistics_reply_t *r);

// Procedure 33: a replica the view uses and where its storage is.
struct view_vob_create_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t replica_uuid;
    char *host; // at most 255 bytes
    char *path; // at most 1023 bytes
};

// Procedure 50: where the view finds a replica's storage.
struct view_vob_get_path_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t replica_uuid;
    uint32_t host_size;
    uint32_t path_size;
};
struct view_vob_get_path_reply_t {
    view_hdr_reply_t hdr;
    char *host; // at most 63 bytes
    char *path; // at most 1023 bytes
};

bool_t xdr_view_vob_create_req_t(XDR *xdrs, view_vob_create_req_t *r);
bool_t xdr_view_vob_get_path_req_t(XDR *xdrs, view_vob_get_path_req_t *r);
bool_t xdr_view_vob_get_path_reply_t(XDR *xdrs, view_vob_get_path_reply_t *r);
bool_t xdr_view_set_values_req_t(XDR *xdrs, view_set_values_req_t *r);

// --- Server control, repositories, config specs, containers, derived objects -----------------
//
// An lr array travels as an XDR counted array (count word, elements): where
// arrays share one count in memory, or follow a count word, each still sends
// its own count, and one that disagrees fails the decode. An lr reference
// travels as XDR optional data (presence word, then the record).
// Decoded arrays come from the XDR library's allocator (as xdr_array's do);
// decoded config records from stg_malloc, as tbs_xdr.h has them. XDR_FREE
// releases both.
//
// Array and text caps: a count or length above its cap fails to decode
// before anything is allocated, and fails to encode. Each cap is at least
// what this server sends or its stubs accept.

// What one reply may carry when its size comes from a request; also the most
// memory an entry array of a request or reply may take.
#define VIEW_REPLY_BUF_MAX (1024u * 1024u)
// Config-spec texts: no larger than the largest RPC record that can carry
// them (config records: TBS_XDR_MAX_CR_BYTES, the same size).
#define VIEW_CONFIG_TEXT_MAX ((u_int)KS_XDRREC_DEFAULT_MAXREC)

// Procedures 39 recover, 40 dump, 41 load.
struct view_recover_req_t {
    view_hdr_req_t hdr;
    int32_t force;
};

// Procedure 84 (30 installs with flags 0 and has no body).
struct view_reload_spec_ext_req_t {
    view_hdr_req_t hdr;
    uint32_t flags; // install flags, handed to the freeze-state code
};

// Procedure 55; the reply is the header alone.
struct view_setprop_req_t {
    view_hdr_req_t hdr;
    uint32_t prop;
    uint32_t value;
};
struct view_setprop_reply_t {
    view_hdr_reply_t hdr;
};

// Defined, no procedure uses it.
struct view_bld_session_req_t {
    view_hdr_req_t hdr;
    tbs_timeval_t ref_time;
};

// Procedure 91.
struct view_getown_sid_reply_t {
    view_hdr_reply_t hdr;
    credutl_sid_credentials_t owner;
};

// A piece of a SID ACL as a reply carries it: the position word (the
// entry the piece starts at) and the ACL in its own wire form. This
// server always sends the whole ACL at position 0.
struct tbs_sid_acl_fragment_t {
    uint32_t pos;
    tbs_sid_acl_h acl; // owned by the record
};

// Procedure 119: on status 0 the fragment, the client's cursor as
// answered, the time stamp of the cached ACL and the policy oid kept with it.
struct view_eacl_rolemap_reply_t {
    view_hdr_reply_t hdr;
    tbs_sid_acl_fragment_t acl;
    view_eacl_cursor_t cursor;
    tbs_timeval_t acl_time;
    tbs_oid_t policy_oid;
};

// Procedure 51.
struct view_vob_rm_path_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t replica_uuid;
};

// Procedure 52: takes a name out of the view's cover directory of a
// repository directory; the reply is view_readlink_reply_t.
struct view_vob_recover_object_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t replica_uuid;
    tbs_oid_t dir_oid;
    char *name;          // at most 255 bytes
    uint32_t path_limit; // buffer for a moved container's new path (capped at 1024)
};

// Procedure 32: a repository's events, newest first.
struct view_event_t {
    uint32_t serial;
    tbs_oid_t obj_oid;
    tbs_oid_t elem_oid;
    uint32_t mtype;
    uint32_t code; // 16385 to 16388
};

struct view_events_get_vob_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t vob_uuid;
    uint32_t bound;     // only events numbered below it; 0 no bound
    u_int max_events;   // capped at VIEW_EVENTS_MAX
};

// The server sends at most this many events in one reply.
#define VIEW_EVENTS_MAX 100u
struct view_events_get_vob_reply_t {
    view_hdr_reply_t hdr;
    u_int kind; // the server sends 2
    u_int num_events;
    view_event_t *events;
};

bool_t xdr_view_event_t(XDR *xdrs, view_event_t *e);

// Procedure 57; the reply is the packed inventory stream.
struct view_inventory_req_t {
    view_hdr_req_t hdr;
    uint32_t cursor;
    tbs_uuid_t replica_uuid; // null: every repository
    tbs_oid_t dir_oid;       // null: every directory
    uint32_t flags;
    uint32_t size; // reply buffer size
};

// Setwork (63, 58, 64) and hyperlink (65, 67, 66) repository lists.
#define VIEW_SETWORK_MAX_VOBS (VIEW_REPLY_BUF_MAX / 16u)
struct view_setwork_set_vobs_req_t {
    view_hdr_req_t hdr;
    u_int num_vobs;
    tbs_uuid_t *vobs;
};
struct view_setwork_set_vobs_reply_t {
    view_hdr_reply_t hdr;
    int32_t cookie; // sent whatever the status
};
struct view_setwork_get_vobs_reply_t {
    view_hdr_reply_t hdr;
    u_int num_vobs;
    tbs_uuid_t *vobs;
};
struct view_setwork_cleanup_req_t {
    view_hdr_req_t hdr;
    int32_t cookie;
};

// Procedure 35: a config-spec rule's text.
struct view_spec_rule_format_req_t {
    view_hdr_req_t hdr;
    u_int rule;
    int32_t follow;        // format the rule's source rule
    int32_t selector_only;
    uint32_t size;         // text buffer size (capped at 1024)
};

// Procedures 36 (white-out a name) and 37 (remove a white-out).
struct view_white_out_req_t {
    view_hdr_req_t hdr;
    view_dir_arg_t arg;
    int32_t flag; // name state 0x820 instead of 0x800
};
struct view_valid_time_get_req_t {
    view_hdr_req_t hdr;
    view_dir_arg_t arg;
};

// Procedures 94 and 95: texts of at most VIEW_CONFIG_TEXT_MAX bytes.
struct view_get_config_spec_req_t {
    view_hdr_req_t hdr;
    int32_t compiled; // non-zero asks for the compiled config spec as well
};
struct view_get_config_spec_reply_t {
    view_hdr_reply_t hdr;
    char *spec;
    char *compiled; // "" when not asked for (NULL is sent as "")
};
struct view_set_config_spec_req_t {
    view_hdr_req_t hdr;
    char *spec;
    char *compiled;
    uint32_t flags; // install flags
};

// Storage containers: 25 create, 26 remove, 98 fstat, 27 rename, 96
// replace, 97 protect. Paths are storage-relative.
struct view_create_container_req_t {
    view_hdr_req_t hdr;
    ks_canon_pname_p_t path;
    bool_t unique;
    credutl_sid_credentials_t creds;
    uint32_t type; // 1 file, 2 directory
    uint32_t mode;
};
struct view_create_container_reply_t {
    view_hdr_reply_t hdr;
    ks_canon_pname_p_t path;
};
struct view_remove_container_req_t {
    view_hdr_req_t hdr;
    ks_canon_pname_p_t path;
};
struct view_fstat_container_reply_t {
    view_hdr_reply_t hdr;
    tbs_fstat_db_t fstat;
};
struct view_rename_container_req_t {
    view_hdr_req_t hdr;
    ks_canon_pname_p_t old_path;
    ks_canon_pname_p_t new_path;
};
struct view_replace_container_req_t {
    view_hdr_req_t hdr;
    ks_canon_pname_p_t old_path;
    ks_canon_pname_p_t new_path;
};
struct view_protect_container_req_t {
    view_hdr_req_t hdr;
    ks_canon_pname_p_t path;
    credutl_sid_credentials_t creds;
    uint32_t mode;
};

// Defined, no procedure uses them.
struct view_protect_stg_as_client_req_t {
    view_hdr_req_t hdr;
    uint32_t word;
};
struct view_protect_stg_as_client_reply_t {
    view_hdr_reply_t hdr;
    char *text; // at most 255 bytes
};
struct view_unprotect_stg_as_client_req_t {
    view_hdr_req_t hdr;
    uint32_t word;
};
struct view_unprotect_stg_as_client_reply_t {
    view_hdr_reply_t hdr;
    char *text; // at most 255 bytes
};

// Derived objects and config records (42, 48/49, 53, 102, 103, 104). Arrays
// that share a count in memory each carry it on the wire; one that disagrees
// fails the decode. Entries per array: as many oids as one reply buffer holds.
#define VIEW_DO_MAX_ENTRIES (VIEW_REPLY_BUF_MAX / 16u)
// Derived objects in one get-dos reply: what the server sends at most.
#define VIEW_GET_DOS_MAX 32u

struct view_cr_save_req_t {
    view_hdr_req_t hdr;
    u_int num_dos;           // count of do_oids and do_vobs
    tbs_oid_t *do_oids;
    tbs_uuid_t *do_vobs;     // the repository of each derived object
    u_int num_vobs;
    tbs_uuid_t *vobs;        // further repositories
    tbs_cr_compressed_t *cr; // NULL travels as absent
};
struct view_cr_get_req_t {
    view_hdr_req_t hdr;
    u_int num_dos;
    tbs_oid_t *do_oids;
};
struct view_cr_get_reply_t {
    view_hdr_reply_t hdr;
    tbs_cr_compressed_t *cr; // decoded from stg_malloc; NULL travels as absent
};
struct view_cr_rm_vob_ref_req_t {
    view_hdr_req_t hdr;
    u_int num_dos;
    tbs_oid_t *do_oids;
    tbs_uuid_t replica_uuid;
};
struct view_dos_to_unshareable_req_t {
    view_hdr_req_t hdr;
    u_int count;
    uint32_t *dbids; // view dbids, top bit set
};
struct view_get_dos_req_t {
    view_hdr_req_t hdr;
    uint32_t cursor;
    uint32_t kind; // selection kind
    tbs_uuid_t replica_uuid;
    uint32_t count; // wanted
};
struct view_get_dos_reply_t {
    view_hdr_reply_t hdr;
    u_int count; // of each of the three arrays
    tbs_oid_t *do_oids;
    uint32_t *dbids;
    uint32_t *link_counts;
    uint32_t cursor;
    int32_t eof;
};
struct view_dos_found_req_t {
    view_hdr_req_t hdr;
    u_int count;
    tbs_oid_t *do_oids;
};
struct view_dos_found_reply_t {
    view_hdr_reply_t hdr;
    u_int count;
    int32_t *held; // 1 held in the view database, else 0
};

bool_t xdr_view_recover_req_t(XDR *xdrs, view_recover_req_t *r);
bool_t xdr_view_reload_spec_ext_req_t(XDR *xdrs, view_reload_spec_ext_req_t *r);
bool_t xdr_view_setprop_req_t(XDR *xdrs, view_setprop_req_t *r);
bool_t xdr_view_setprop_reply_t(XDR *xdrs, view_setprop_reply_t *r);
bool_t xdr_view_bld_session_req_t(XDR *xdrs, view_bld_session_req_t *r);
bool_t xdr_view_getown_sid_reply_t(XDR *xdrs, view_getown_sid_reply_t *r);
// The fragment; XDR_FREE frees its ACL.
bool_t xdr_tbs_sid_acl_fragment_t(XDR *xdrs, tbs_sid_acl_fragment_t *f);
bool_t xdr_view_eacl_rolemap_reply_t(XDR *xdrs, view_eacl_rolemap_reply_t *r);
bool_t xdr_view_vob_rm_path_req_t(XDR *xdrs, view_vob_rm_path_req_t *r);
bool_t xdr_view_vob_recover_object_req_t(XDR *xdrs, view_vob_recover_object_req_t *r);
bool_t xdr_view_events_get_vob_req_t(XDR *xdrs, view_events_get_vob_req_t *r);
bool_t xdr_view_events_get_vob_reply_t(XDR *xdrs, view_events_get_vob_reply_t *r);
bool_t xdr_view_inventory_req_t(XDR *xdrs, view_inventory_req_t *r);
bool_t xdr_view_setwork_set_vobs_req_t(XDR *xdrs, view_setwork_set_vobs_req_t *r);
bool_t xdr_view_setwork_set_vobs_reply_t(XDR *xdrs, view_setwork_set_vobs_reply_t *r);
bool_t xdr_view_setwork_get_vobs_reply_t(XDR *xdrs, view_setwork_get_vobs_reply_t *r);
bool_t xdr_view_setwork_cleanup_req_t(XDR *xdrs, view_setwork_cleanup_req_t *r);
bool_t xdr_view_spec_rule_format_req_t(XDR *xdrs, view_spec_rule_format_req_t *r);
bool_t xdr_view_white_out_req_t(XDR *xdrs, view_white_out_req_t *r);
bool_t xdr_view_valid_time_get_req_t(XDR *xdrs, view_valid_time_get_req_t *r);
bool_t xdr_view_get_config_spec_req_t(XDR *xdrs, view_get_config_spec_req_t *r);
bool_t xdr_view_get_config_spec_reply_t(XDR *xdrs, view_get_config_spec_reply_t *r);
bool_t xdr_view_set_config_spec_req_t(XDR *xdrs, view_set_config_spec_req_t *r);
bool_t xdr_view_create_container_req_t(XDR *xdrs, view_create_container_req_t *r);
bool_t xdr_view_create_container_reply_t(XDR *xdrs, view_create_container_reply_t *r);
bool_t xdr_view_remove_container_req_t(XDR *xdrs, view_remove_container_req_t *r);
bool_t xdr_view_fstat_container_reply_t(XDR *xdrs, view_fstat_container_reply_t *r);
bool_t xdr_view_rename_container_req_t(XDR *xdrs, view_rename_container_req_t *r);
bool_t xdr_view_replace_container_req_t(XDR *xdrs, view_replace_container_req_t *r);
bool_t xdr_view_protect_container_req_t(XDR *xdrs, view_protect_container_req_t *r);
bool_t xdr_view_protect_stg_as_client_req_t(XDR *xdrs, view_protect_stg_as_client_req_t *r);
bool_t xdr_view_protect_stg_as_client_reply_t(XDR *xdrs, view_protect_stg_as_client_reply_t *r);
bool_t xdr_view_unprotect_stg_as_client_req_t(XDR *xdrs, view_unprotect_stg_as_client_req_t *r);
bool_t xdr_view_unprotect_stg_as_client_reply_t(XDR *xdrs, view_unprotect_stg_as_client_reply_t *r);
bool_t xdr_view_cr_save_req_t(XDR *xdrs, view_cr_save_req_t *r);
bool_t xdr_view_cr_get_req_t(XDR *xdrs, view_cr_get_req_t *r);
bool_t xdr_view_cr_get_reply_t(XDR *xdrs, view_cr_get_reply_t *r);
bool_t xdr_view_cr_rm_vob_ref_req_t(XDR *xdrs, view_cr_rm_vob_ref_req_t *r);
bool_t xdr_view_dos_to_unshareable_req_t(XDR *xdrs, view_dos_to_unshareable_req_t *r);
bool_t xdr_view_get_dos_req_t(XDR *xdrs, view_get_dos_req_t *r);
bool_t xdr_view_get_dos_reply_t(XDR *xdrs, view_get_dos_reply_t *r);
bool_t xdr_view_dos_found_req_t(XDR *xdrs, view_dos_found_req_t *r);
bool_t xdr_view_dos_found_reply_t(XDR *xdrs, view_dos_found_reply_t *r);

// --- Extended lookup, attribute and root forms ----------------------------------------------

// Procedures 101, 121, 132.
struct view_lookup_ext_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    ks_canon_pname_p_t name;
    uint32_t mkbranch_limit; // size of the mkbranch-text buffer the caller accepts (capped at 256)
    int32_t want_branch;     // non-zero asks for the branch oid
};

// Procedure 124: the replica-root request with the repository's tag.
struct view_replica_root_v9plus_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t unused_uuid; // carried, never read
    tbs_uuid_t replica_uuid;
    char *host;
    char *host_path;
    char *tag; // required in an automatic view
    uint32_t root_kind;
    ks_canon_pname_p_t residual;
};

// Procedures 34, 120: only the handle's repository uuid is read.
struct view_find_oid_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t file;
    tbs_oid_t oid;
};

// Procedures 101 (v8), 121 and 132 (v9plus adds the two automatic-view words).
struct view_lookup_ext_v8_reply_t {
    view_hdr_reply_t hdr;
    view_fhandle_t file;
    view_vstat_v8_t vstat;
    view_name_state_t state; // masked to 0x1f03ff
    uint32_t rule;
    tbs_oid_t branch_oid; // null unless asked for
    char *mkbranch;       // at most 255 bytes, empty when none
};

struct view_lookup_ext_reply_t {
    view_hdr_reply_t hdr;
    view_fhandle_t file;
    view_vstat_t vstat;
    view_name_state_t state;
    uint32_t rule;
    tbs_oid_t branch_oid;
    char *mkbranch;
};

struct view_lookup_ext_v9plus_reply_t {
    view_hdr_reply_t hdr;
    view_fhandle_t file;
    view_vstat_t vstat;
    view_name_state_t state;
    uint32_t rule;
    tbs_oid_t branch_oid;
    char *mkbranch;
    tbs_oid_t load_scope_oid;
    uint32_t last_visited;
};

// Procedure 131: the getattr reply with the two automatic-view words.
struct view_getattr_v9plus_reply_t {
    view_hdr_reply_t hdr;
    view_vstat_t vstat;
    uint32_t denial; // alone after the header on status TBS_ST_EACCES (1063)
    view_fhandle_t file;
    tbs_timeval_t lvut;
    bool_t cacheable;
    tbs_oid_t load_scope_oid;
    uint32_t last_visited;
};

// Procedures 34 (v8) and 120.
struct view_find_oid_v8_reply_t {
    view_hdr_reply_t hdr;
    view_fhandle_t file;
    view_vstat_v8_t vstat;
    uint32_t zero;
    bool_t flag;
};

struct view_find_oid_reply_t {
    view_hdr_reply_t hdr;
    view_fhandle_t file;
    view_vstat_t vstat;
    uint32_t zero;
    bool_t flag;
};

bool_t xdr_view_lookup_ext_req_t(XDR *xdrs, view_lookup_ext_req_t *r);
bool_t xdr_view_replica_root_v9plus_req_t(XDR *xdrs, view_replica_root_v9plus_req_t *r);
bool_t xdr_view_find_oid_req_t(XDR *xdrs, view_find_oid_req_t *r);
bool_t xdr_view_lookup_ext_v8_reply_t(XDR *xdrs, view_lookup_ext_v8_reply_t *r);
bool_t xdr_view_lookup_ext_reply_t(XDR *xdrs, view_lookup_ext_reply_t *r);
bool_t xdr_view_lookup_ext_v9plus_reply_t(XDR *xdrs, view_lookup_ext_v9plus_reply_t *r);
bool_t xdr_view_getattr_v9plus_reply_t(XDR *xdrs, view_getattr_v9plus_reply_t *r);
bool_t xdr_view_find_oid_v8_reply_t(XDR *xdrs, view_find_oid_v8_reply_t *r);
bool_t xdr_view_find_oid_reply_t(XDR *xdrs, view_find_oid_reply_t *r);

// Largest number of words a statistics or set-values array may carry; a
// larger count fails to decode rather than allocate without bound.
#define VIEW_STATS_MAX_WORDS 65536u

// Procedure 62: the repositories the view uses, a batch from a cursor.
struct view_inventory_vobs_req_t {
    view_hdr_req_t hdr;
    uint32_t cursor;
    uint32_t flags;     // 0 all, bit 0 setwork, bit 1 hyperlink
    uint32_t max_count; // largest count wanted; 0 gives status TBS_ST_EINVAL (1072)
};

// Most replica uuids one inventory reply may carry.
#define VIEW_INVENTORY_VOBS_MAX 1024u

struct view_inventory_vobs_reply_t {
    view_hdr_reply_t hdr;
    u_int num_uuids;
    tbs_uuid_t *uuids;
    uint32_t next_cursor;
    int32_t end;
    // Decode bound the caller sets beforehand (the count it asked for);
    // 0 means VIEW_INVENTORY_VOBS_MAX. Not on the wire.
    u_int bound;
};

// Procedure 90: move the view's relationship from one replica to another.
struct view_reparent_vob_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t old_uuid;
    tbs_uuid_t new_uuid;
};

struct view_reparent_vob_reply_t {
    view_hdr_reply_t hdr;
};

bool_t xdr_view_inventory_vobs_req_t(XDR *xdrs, view_inventory_vobs_req_t *r);
// A uuid array longer than the bound (or VIEW_INVENTORY_VOBS_MAX) fails
// before anything is allocated.
bool_t xdr_view_inventory_vobs_reply_t(XDR *xdrs, view_inventory_vobs_reply_t *r);
bool_t xdr_view_reparent_vob_req_t(XDR *xdrs, view_reparent_vob_req_t *r);
bool_t xdr_view_reparent_vob_reply_t(XDR *xdrs, view_reparent_vob_reply_t *r);

// --- Streamed replies ------------------------------------------------------------------------
//
// Procedures 10 (readdir), 14 (readdir_ext), 135 (readdir_plus) and 57
// (inventory) answer with many entries at once. The server's operation packs
// them into one byte buffer in the in-memory forms below; the reply routine
// writes each entry as a run of items, and the client's decode rebuilds the
// same forms in its own buffer. Entries start at 4-byte boundaries; words are
// in host order at the byte offsets given, read and written with memcpy (the
// attribute records are not aligned to their own size). Names and texts are
// followed by a NUL.
//
//   readdir      entry number u32 @0, cookie u32 @4, record length u16 @8,
//                name length u16 @10, name @12; length (name + 16) & ~3
//   readdir_ext  entry number @0, cookie @4, name state @8, rule @12,
//                element oid @16, element meta-type @32, object oid @36,
//                object meta-type @52, name length u16 @56, name @58;
//                length (name + 62) & ~3
//   plus         a readdir_ext entry, then its attribute part: object
//                view_vstat_t @0, element view_vstat_t @196, load-scope oid
//                @392, last-visited session @408, text length u16 @412,
//                symbolic-link text @414; length (text + 418) & ~3
//   inventory    cursor word @0, replica uuid @4, directory oid @20, name
//                state @36, target oid @40, name length u32 @56, name @60;
//                length (name + 64) & ~3
//
// Wire form of an entry: u_int name length (never 0), the name as opaque
// bytes, then readdir: entry number, cookie, int 0; readdir_ext: those, name
// state, rule, element oid, element meta-type, object oid, object meta-type;
// plus: the readdir_ext items, u_int text length, object and element
// view_vstat_t, load-scope oid, last-visited session, the text as opaque
// bytes; inventory: cursor word, replica uuid, directory oid, name state,
// target oid. After the last entry: u_int 0 and the eof. A plus entry
// without object data has a zeroed attribute part; its security ids (length
// 0, which no sid encoding carries) are sent as nobody's.

// Longest name of an entry and longest symbolic-link text of a plus entry.
#define VIEW_DIRENT_NAME_MAX VIEW_MAX_NAME
#define VIEW_PLUS_TEXT_MAX 1024u
// Entries of readdir, readdir_ext and inventory whose estimated wire sizes
// together pass this many bytes after the header are left for the next
// request (eof false), so a reply fits one datagram; plus replies are
// bounded by their buffer size alone.
#define VIEW_STREAM_CUT_BYTES 8744u
// A frozen-directory reply carries at most this many entries.
#define VIEW_FRZ_READDIR_MAX (VIEW_REPLY_BUF_MAX / (u_int)sizeof(view_dirent_t))

static_assert(sizeof(view_vstat_t) == 196 && alignof(view_vstat_t) == 4,
              "a plus attribute part holds two 196-byte view_vstat_t at 4-byte boundaries");

constexpr size_t view_readdir_entry_len(size_t name_len) { return (name_len + 16) & ~(size_t)3; }
constexpr size_t view_readdir_ext_entry_len(size_t name_len) { return (name_len + 62) & ~(size_t)3; }
constexpr size_t view_plus_attr_len(size_t text_len) { return (text_len + 418) & ~(size_t)3; }
constexpr size_t view_inventory_entry_len(size_t name_len) { return (name_len + 64) & ~(size_t)3; }
// The smallest attribute part (no text); what a plus packer must leave room for.
constexpr size_t VIEW_PLUS_ATTR_MIN = view_plus_attr_len(0);
static_assert(view_readdir_entry_len(5) == 20 && view_readdir_ext_entry_len(5) == 64 &&
                  view_inventory_entry_len(5) == 68 && VIEW_PLUS_ATTR_MIN == 416,
              "in-memory entry lengths");

// One entry's fixed fields in host form, for packing and unpacking.
struct view_readdir_ent_t {
    uint32_t entry;
    uint32_t cookie;
};

struct view_readdir_ext_ent_t {
    uint32_t entry;
    uint32_t cookie;
    view_name_state_t state;
    uint32_t rule;
    tbs_oid_t elem_oid;
    uint32_t elem_mtype;
    tbs_oid_t obj_oid;
    uint32_t obj_mtype;
};

struct view_plus_attr_t {
    view_vstat_t obj;
    view_vstat_t elem;
    tbs_oid_t load_scope_oid;
    uint32_t last_visited;
};

struct view_inventory_ent_t {
    uint32_t cursor;
    tbs_uuid_t replica_uuid;
    tbs_oid_t dir_oid;
    view_name_state_t state;
    tbs_oid_t target_oid;
};

// Packers: write one entry (or attribute part) at `at`, which has room
// bytes, and return its length; 0 when it does not fit or the name (text)
// is empty or longer than VIEW_DIRENT_NAME_MAX (VIEW_PLUS_TEXT_MAX; an empty
// text is allowed), with nothing written. Padding bytes are zeroed.
size_t view_readdir_pack(char *at, size_t room, const view_readdir_ent_t *e, const char *name, size_t name_len);
size_t view_readdir_ext_pack(char *at, size_t room, const view_readdir_ext_ent_t *e, const char *name,
                             size_t name_len);
size_t view_plus_attr_pack(char *at, size_t room, const view_plus_attr_t *a, const char *text, size_t text_len);
size_t view_inventory_pack(char *at, size_t room, const view_inventory_ent_t *e, const char *name,
                           size_t name_len);

// Unpackers: read the entry (attribute part) at `at`, within room bytes;
// return its length with *name (*text) pointing at its NUL-terminated bytes
// in the buffer, or 0 when the bytes there are no well-formed entry (a
// length of 0 or past room, a name over its limit, a missing NUL).
size_t view_readdir_unpack(const char *at, size_t room, view_readdir_ent_t *e, const char **name, size_t *name_len);
size_t view_readdir_ext_unpack(const char *at, size_t room, view_readdir_ext_ent_t *e, const char **name,
                               size_t *name_len);
size_t view_plus_attr_unpack(const char *at, size_t room, view_plus_attr_t *a, const char **text, size_t *text_len);
size_t view_inventory_unpack(const char *at, size_t room, view_inventory_ent_t *e, const char **name,
                             size_t *name_len);

// The reply of procedures 10, 14, 135 and 57 after the header.
struct view_packed_reply_t {
    view_hdr_reply_t hdr;
    // Not sent: the decoder sets it to the cookie (cursor word for the
    // inventory) of the last entry it decoded; unchanged when none was.
    uint32_t cursor;
    uint32_t used;  // bytes of buffer the entries fill
    bool_t eof;     // the end of the directory or list was reached
    uint32_t size;  // capacity of buffer; the stub copies it from the request
    char *buffer;   // stg_malloc block of the packed entries, or NULL
};
struct view_readdir_reply_t : view_packed_reply_t {};
struct view_readdir_ext_reply_t : view_packed_reply_t {};
struct view_readdir_plus_reply_t : view_packed_reply_t {};
struct view_inventory_reply_t : view_packed_reply_t {};

// Encoding writes used bytes of entries from buffer (none when it is NULL),
// each checked against its form: a malformed entry, or a readdir record
// length of 0 or shorter than its name needs, fails the encoding. Readdir,
// readdir_ext and inventory stop at VIEW_STREAM_CUT_BYTES and then send eof
// false (and leave the record's eof false).
// Decoding fills buffer, allocating size bytes with stg_malloc when it is
// NULL (a size above VIEW_REPLY_BUF_MAX fails the decode); an entry that does
// not fit the space left ends the decode with eof false, the rest of the
// stream left unread, so the caller goes on from cursor. A name longer than
// VIEW_DIRENT_NAME_MAX or a text longer than VIEW_PLUS_TEXT_MAX fails.
// XDR_FREE releases buffer with stg_free (whatever the status) and nulls it.
bool_t xdr_view_readdir_reply_t(XDR *xdrs, view_readdir_reply_t *r);
bool_t xdr_view_readdir_ext_reply_t(XDR *xdrs, view_readdir_ext_reply_t *r);
bool_t xdr_view_readdir_plus_reply_t(XDR *xdrs, view_readdir_plus_reply_t *r);
bool_t xdr_view_inventory_reply_t(XDR *xdrs, view_inventory_reply_t *r);

// Procedure 128, the frozen directory read of snapshot views: entries from
// a cursor, at most max_entries of them.
struct view_frz_readdir_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir; // its element side is read
    uint32_t cursor;
    uint32_t max_entries;
};

struct view_frz_readdir_reply_t {
    view_hdr_reply_t hdr;
    uint32_t next_cursor;
    u_int count;
    int32_t end;
    view_dirent_t *entries; // count entries, from malloc (not the storage areas)
    // Decode only, not on the wire: entries a caller-supplied array holds;
    // a larger count fails the decode. Without an array the decoder
    // allocates count entries (at most VIEW_FRZ_READDIR_MAX).
    u_int capacity;
};

// One frozen entry: entry number, cookie, the reserved half-word, name
// length, then the name as a string of at most 255 bytes (the name array
// must hold a NUL to encode). Owns no memory.
bool_t xdr_view_dirent_t(XDR *xdrs, view_dirent_t *e);
bool_t xdr_view_frz_readdir_req_t(XDR *xdrs, view_frz_readdir_req_t *r);
// Encoding fails on a count above VIEW_FRZ_READDIR_MAX or a missing array;
// XDR_FREE releases the array with free() and nulls it.
bool_t xdr_view_frz_readdir_reply_t(XDR *xdrs, view_frz_readdir_reply_t *r);
