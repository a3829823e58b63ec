// The lookup engine's shared records and entry points: opening and
// validating repository entries, every cache at once, the name cache,
// locating objects, name resolution, parents and path names, and the
// loaded views' answers. The tables it shares with the store (repository
// entries, object, stat and ACL caches) are in tables/tables.h.
// Everything runs on the server's one request thread and the event loop's
// timers; nothing here takes a lock.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include <exception>

#include "lib/cm/cfs.h"
#include "lib/ks/cred/credutl.h"
#include "lib/ks/mem/llist.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/rt.h"
#include "lib/platform/svrstats.h"
#include "lib/platform/tbs_sid_acl.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/view/server/core/cache_records.h"
#include "lib/view/server/tables/tables.h"
#include "lib/view/view_xdr.h"
#include "lib/vob/vob_types.h"

struct cache_obj;
struct fstat_ent;
struct lookup_nep;
struct view_call_ctx;

// Registers the engine's upkeep and services with the store (core/store_hooks.h);
// start-up calls it before the store is used. Never fails.
void lookup_register_store_hooks(void);

// Microseconds since a reading of rt_mono_now: the traced durations.
inline long lookup_usec_since(const struct timeval &since)
{
    return (long)date_tv_to_us(date_tv_sub(rt_mono_now(), since));
}

// --- Open-repository table ---------------------------------------------------------------------

// Kinds of a name-table record: a name that is no type, a label type, a
// branch type.
enum vob_name_kind_t : int { VOB_NAME_UNKNOWN = 1, VOB_NAME_LABEL = 2, VOB_NAME_BRANCH = 4 };
// Relevance bits of an entry: that part of the name table is complete, so
// events about types outside it cannot change what the spec selects.
#define VOB_RELEVANT_LABELS 0x2
#define VOB_RELEVANT_BRANCHES 0x4
#define VOB_RELEVANT_ALL 0x7

// A label or branch type name the installed config spec mentions, in one
// block with its name.
struct vob_name_rec {
    vob_name_rec *next;
    int kind;        // vob_name_kind_t
    vob_dbid_t dbid; // 0 for VOB_NAME_UNKNOWN
    char *name;      // the bytes after the record
};

// The opened entry of a replica, made when absent (view database record, else
// registry): the entry, or NULL with TBS_ST_VOB_UNKNOWN or the open's status.
vob_entry *vob_find(const tbs_uuid_t *replica_uuid, tbs_status_t *status);
// Creates, replaces (when its validation fails) or returns the entry; NULL with
// a status on failure, TBS_ST_ESTALE when the registry's path differs from
// path.
vob_entry *vob_create(const tbs_uuid_t *replica_uuid, const char *host, const char *path, tbs_status_t *status);
// Opens the entry's handle: 0 or a status (the entry broken, or disposed
// when the registry does not know it).
tbs_status_t vob_open(vob_entry *entry);
// Flushes, closes, unlinks and frees the entry.
void vob_dispose(vob_entry *entry);
// Flushes the caches of a replica and ends its validity window and broken state.
void vob_flush_vob_uuid(const tbs_uuid_t *replica_uuid);
// The next use of the entry (of every open entry) reads its events again.
void vob_revalidate(vob_entry *entry);
void vob_revalidate_all(void);
// Closes and resets every entry (a new spec or a reloaded database).
void vob_cache_flush(void);
// Appends a connection record (kind 0) per open entry to a growing array of
// *count records of capacity *cap (heap, stg_malloc): 0 or TBS_ST_LENSD_ERROR.
tbs_status_t vob_svrstats_statistics(int *count, int *cap, svrstats_conn_t **vector);
// Brings the entry up to date with its repository outside its validity
// window: the events after the last one seen, handled one by one and
// logged in the view's event ring, the whole cache reloaded instead after
// 1000 or at a handler's word; the name table rebuilt at most once. 0, or
// a failed repository call's status with the entry closed.
tbs_status_t vob_validate(vob_entry *entry);

// Drops what one repository event makes stale in the entry's caches: 1
// when the whole cache must be reloaded instead, else 0. An event it does
// not expect is reported and changes nothing; never fails.
int vob_event_handler(vob_entry *entry, const vob_event_t *event);
// Debug dump of an event on standard output.
void print_event(const vob_event_t *event, vob_entry *entry);

// Measures the entry's clock skew (the server's time less ours) with up to
// three time queries, keeping the first whose round trip is under 2 s, and
// prints it (to the nearest second) when its seconds moved by more than 10.
// 0 (the skew kept when every probe was too slow), TBS_ST_VOB_ERROR when
// closed, or the failed query's status.
tbs_status_t get_skew(vob_entry *entry);
// A time of the view host in the repository server's clock: {0, 0} stays
// so; the skew is measured when the view time is past the 60 s it is
// trusted. 0, or get_skew's failure with *out untouched.
tbs_status_t vob_adjust_time(vob_entry *entry, const tbs_timeval_t *t, tbs_timeval_t *out);
// Releases every entry (tests and exit).
void vob_tab_reset(void);

// The name table of an entry: the label and branch types the installed
// config spec names, so that events about other types keep the names.
// Rebuilds the table from the installed spec and sets the relevance bits:
// all three when every rule was analysed, none when a rule selects by
// "-config" or a query, when a rule cannot be read, or when there is no
// spec or no memory. Never fails otherwise; traces at "view" level 4.
void scan_config_spec(vob_entry *entry);
// Adds one name of the spec to the table (nothing when it is there):
// a label type (with its version-map backstop), a branch type, or an
// unknown name. A failure the repository gives clears the relevance bit
// of that kind (no memory: all three), so the events stay relevant.
void name_to_dbid(vob_entry *entry, const char *name);
// 1 when the event may change what the spec selects: a MKBRANCH of no type
// or of a branch type in the table; a MKLABEL, RMLABEL or RENAME of a type
// in the table; every other operation. 0 otherwise.
int name_is_relevant(const vob_event_t *event, const vob_entry *entry);
// Empties the entry's name table (the relevance bits stay).
void vob_names_free(vob_entry *entry);

// --- Every cache at once ----------------------------------------------------------------------

// Splits view_cache_size among the object, stat, name and directory caches
// and sizes them: 0 or TBS_ST_LENSD_ERROR.
tbs_status_t cache_init(void);
// Empties every cache: the directory cache, the repository entries, the
// objects, stat, name and ACL caches, in that order.
void cache_flush(void);
// Debug listing of every cache on standard output.
void print_cache(void);

// --- Name cache --------------------------------------------------------------------------------

// Build-session flag bits the lookup engine consults.
#define BLD_NO_FREEZE 0x2u     // bit 1: not the freeze generation, no demand fetch
#define BLD_FROZEN 0x4u        // bit 2: answers bound to the session, checkouts frozen, no view-private names
#define BLD_RETRY_UNTIMED 0x8u // bit 3: retry a time-bound miss without the time

#define NEP_REFERENCED 0x1u // second chance of the sweep
#define NEP_TIME_VALID 0x2u // valid whatever the build session
#define NEP_CHARGE_EXTRA 49u
#define NAME_HASH_SIZE 4093u

// One cached resolution of a name in a directory object. Allocated as one
// block with the name; charged strlen(name) + NEP_CHARGE_EXTRA bytes.
// The directory's and the target's lists are doubly linked (each entry
// holds the address of the link that points at it), so that an entry leaves
// them at once however many names a directory or a not-found target has.
struct lookup_nep {
    lookup_nep *hash_next;
    lookup_nep *dir_next; // in dir->name_list
    cache_obj *dir;       // referenced for the entry's life
    lookup_nep *ver_next; // in ver->parent_list
    cache_obj *ver;       // the target, or the repository's own object for "not found"
    lookup_nep **dir_prev_link; // the link in dir->name_list that points here
    lookup_nep **ver_prev_link; // the link in ver->parent_list that points here
    int32_t session[2];   // -1: free slot
    view_name_state_t state;
    int32_t rule;         // 0/-1 none, -2 from a loaded view, -3 checked out
    uint16_t ref_cnt;
    uint16_t flags;       // NEP_REFERENCED, NEP_TIME_VALID
    tbs_timeval_t time;   // the reference time the answer was computed for
    char name[1];         // NUL-terminated, allocated to fit
};

// The name cache counts in name_cache_stats.
tbs_status_t lookup_cache_init(uint32_t max_bytes);
uint32_t lookup_hash_name(int32_t dir_dbid, const char *name);
// A usable cached entry, referenced (with its target), or NULL.
lookup_nep *lookup_cached_nep(view_call_ctx *ctx, cache_obj *dir, const char *name, int extended);
// A usable entry naming obj visibly in some directory, referenced, or NULL.
lookup_nep *lookup_cached_parent_nep(view_call_ctx *ctx, cache_obj *obj, int extended, int strict);
// Whether an entry found by walking an object's parents may answer for the
// request's build session: a view-object answer only when not strict and the
// session sees view-private names; a time-valid one by its target's changes
// (a failed test skips it), any other by its session slots.
int lookup_nep_usable(view_call_ctx *ctx, const lookup_nep *nep, int strict);
// Stores an answer (target NULL: not found), referenced; NULL when out of memory.
lookup_nep *lookup_add_nep(view_call_ctx *ctx, cache_obj *dir, const char *name, cache_obj *target,
                           view_name_state_t state, int32_t rule, int time_valid, const tbs_timeval_t *time);
lookup_nep *nep_alloc(const char *name);
void lookup_nep_free(lookup_nep *nep);
void lookup_nep_flush_name(view_call_ctx *ctx, cache_obj *dir, const char *name);
void lookup_invalidate(view_call_ctx *ctx, cache_obj *dir, const char *name);
void lookup_invalidate_oid(view_call_ctx *ctx, vob_entry *vob, const tbs_oid_t *oid, const char *name);
void lookup_flush_names2obj(cache_obj *obj, int extended_only);
void lookup_invalidate_names2obj(cache_obj *obj, int extended_only);
void lookup_invalidate_not_found(vob_entry *vob);
void lookup_invalidate_root(vob_entry *vob);
void lookup_invalidate_root_nsdir(cache_obj *obj);
void lookup_flush_build_session(uint32_t session_id);
void lookup_frz_invalidate_post_reload(void);
void lookup_event_flush_dir(vob_entry *vob, int32_t dbid, int extended_only);
void lookup_event_flush_names2obj(vob_entry *vob, int32_t dbid, int extended_only);
void lookup_event_flush_names2elem(vob_entry *vob, int32_t dbid, int extended_only);
void lookup_cache_flush(void);
void print_lookup_cache(void);
// The repository's own object (dbid 1, meta type 1): from the entry, the object
// cache, or made now; referenced. NULL with TBS_ST_VOB_ERROR when it cannot be
// made.
cache_obj *vob_get_vob_obj(vob_entry *vob, tbs_status_t *status);
// Makes sure the entry holds its root element (repository query on first
// use): 0 or the reported status.
tbs_status_t vob_get_root_elem(vob_entry *vob);
// Debug listings of the not-found names (standard output): of one
// repository entry, of every entry.
void print_enoents(vob_entry *vob);
void print_vob_enoents(void);

// --- Locating objects and file handles -----------------------------------------------------------

// Every result below is referenced; NULL comes with *status set.
cache_obj *locate_dbid(vob_entry *vob, int32_t dbid, int vob_flag, tbs_status_t *status);
// By oid: the replica's uuid taken as an oid names the repository's own
// object, no file object, and is stale (TBS_ST_ESTALE).
cache_obj *locate_oid(vob_entry *vob, const tbs_oid_t *oid, int vob_flag, tbs_status_t *status);
cache_obj *locate_fhandle(vob_entry *vob, const view_fhandle_t *fh, tbs_status_t *status);
// A client's handle: its generation must be the object's, or 0 or all ones
// (filled in) from root or the view's owner alone; else TBS_ST_ESTALE.
cache_obj *locate_validate_fhandle(view_call_ctx *ctx, view_fhandle_t *fh, int *elem_side, tbs_status_t *status);
cache_obj *locate_fhandle_elem(view_call_ctx *ctx, view_fhandle_t *fh, tbs_status_t *status);
cache_obj *locate_revalidate_fhandle(view_call_ctx *ctx, view_fhandle_t *fh, tbs_status_t *status);
uint32_t makehandle(cache_obj *obj, int elem_side, view_fhandle_t *fh);
tbs_status_t locate_cover_get(cache_obj *obj);
// The repository's answer (procedure proc, 71 or 72) for object dbid made a
// cached object: its element (elem, for versions and branches) located
// first. A reply whose element or meta type does not hold together is
// vob_bad_reply's TBS_ST_VOB_ERROR, and nothing is cached.
cache_obj *activate_vob_obj(vob_entry *vob, int proc, int32_t dbid, const tbs_oid_t *oid, uint32_t mtype,
                            vob_dbid_t elem, const tbs_fstat_db_t *fstat, int checkedout, tbs_status_t *status);
cache_obj *locate_activate_view_obj(vob_entry *vob, int32_t dbid, const tbs_oid_t *oid, uint32_t mtype, int32_t gen,
                                    const tbs_fstat_db_t *fstat, tbs_status_t *status);
// Makes a view-private object of type attrs->type under a name: a name that
// exists with an object goes first; the directory's cover inode is made; the
// new inode gets the attributes the mask selects (else mode 0777, don't-care
// SIDs, the view time), a new directory its empty directory, a file-like object
// a container name of the pool unless text is given (a link's text; "" for a
// derived object winked in) (view_db_create_inode); then the object is cached
// (a derived one checked against its repository, locate_activate_view_obj) and
// the name cache learns the name. Returns the new cached object (referenced),
// or NULL with *status: TBS_ST_ENAMETOOLONG (a text of 1024 bytes or more),
// TBS_ST_CLEARTEXT_FAILED (no container name), the status of a failed step,
// reported unless TBS_ST_EROFS or TBS_ST_VIEWDB_NEEDS_RECOVERY, or the
// activation's status.
cache_obj *view_db_create(view_call_ctx *ctx, cache_obj *dir, const char *name, const tbs_oid_t *oid,
                          const view_set_attr_t *attrs, view_name_state_t state, int derived, const char *text,
                          tbs_status_t *status);
void locate_cache_update(vob_entry *vob, int32_t dbid, const tbs_fstat_db_t *fstat);
void locate_invalidate_oid(vob_entry *vob, const tbs_oid_t *oid);
void locate_event_flush(vob_entry *vob, int32_t dbid);
void locate_event_flush_oid(vob_entry *vob, const tbs_oid_t *oid);

// --- Name resolution and config matching -------------------------------------------------------

// A config-spec rule's result as config_match reports it.
struct cm_match_t {
    int32_t ver_dbid;          // 0 unless the rule selected a repository version
    view_name_state_t state;
    int32_t rule;
    int time_valid;
    tbs_timeval_t ref_time;    // before the skew correction
};

cache_obj *lookup_name(view_call_ctx *ctx, cache_obj *dir, const char *name, view_name_state_t *state,
                       int *time_valid, tbs_status_t *status);
tbs_status_t lookup_ext(view_call_ctx *ctx, cache_obj *dir, const char *name, view_fhandle_t *fh, view_vstat_t *vstat,
                        view_name_state_t *state, int32_t *rule, tbs_oid_t *branch_oid, char *mkbranch,
                        int mkbranch_size, tbs_oid_t *load_scope_oid, int32_t *last_visited);
lookup_nep *lookup_cm_name(view_call_ctx *ctx, cache_obj *dir, const char *dir_path, const char *name,
                           tbs_status_t *status);
lookup_nep *cm_name(view_call_ctx *ctx, cache_obj *dir, const char *dir_path, const char *name, int32_t elem_dbid,
                    int32_t view_dbid, view_name_state_t state, tbs_status_t *status);
tbs_status_t config_match(view_call_ctx *ctx, cache_obj *dir, const char *dir_path, const char *name, cache_obj *elem,
                          cm_match_t *out);
cache_obj *lookup_revalidate(view_call_ctx *ctx, cache_obj *obj, tbs_status_t *status);
// The store's upkeep after a view-database name was added (name_added) or
// removed (name_removed): the name cache and the directory listing cache
// take the change. Never fails: what cannot be brought in step is dropped,
// to be read again.
void lookup_view_add(view_call_ctx *ctx, cache_obj *dir, const char *name, cache_obj *obj, view_name_state_t state,
                     uint32_t readdir_cookie, int readdir_flags);
void lookup_view_rm(view_call_ctx *ctx, cache_obj *dir, const char *name, view_name_state_t state);

// --- Roots, parents and path names ----------------------------------------------------------------

#define LOOKUP_PATH_MAX 1024
#define LOOKUP_NAME_MAX 256
#define CACHE_OBJ_PARENT_SEARCH 0x1u // cache_obj flags: a parent search is running on it

cache_obj *lookup_root(view_call_ctx *ctx, vob_entry *vob, int kind, int *time_valid, tbs_status_t *status);
cache_obj *lookup_root_ext(view_call_ctx *ctx, int check, vob_entry *vob, int kind, int *time_valid,
                           view_name_state_t *state, tbs_status_t *status);
lookup_nep *lookup_cm_root_ext(view_call_ctx *ctx, int access_kind, vob_entry *vob, view_name_state_t *state,
                               tbs_status_t *status);
lookup_nep *lookup_parent(view_call_ctx *ctx, cache_obj *obj, char *path, int path_size, int strict, int pass_through,
                          tbs_status_t *status);
cache_obj *lookup_parent_name(view_call_ctx *ctx, cache_obj *elem, char *path, int path_size, char *name,
                              int name_size, int strict, tbs_status_t *status);
cache_obj *lookup_dot_dot(view_call_ctx *ctx, cache_obj *dir, int check, int elem_side, int *time_valid,
                          tbs_status_t *status);
// Automatic views: obj's path relative to the view root (the repository's tag,
// then "/" and its path below the root, if any) into buf of size bytes,
// *at_root 1 for a repository root; obj's parent entry, referenced. Before a
// root request has named the tag the path lacks it. NULL with TBS_ST_EINVAL in
// other views, TBS_ST_ERROR when buf is too small, or lookup_parent's status.
lookup_nep *lookup_view_rel_pname(view_call_ctx *ctx, cache_obj *obj, char *buf, int size, int *at_root,
                                  tbs_status_t *status);
tbs_status_t lookup_gpath(view_call_ctx *ctx, cache_obj *obj, int extended, int path_size, char *path,
                          int ext_size, char *ext_path);

// --- Forward calls of later layers (directory cache, extended names, loaded views) ---------------

// Directory cache (readdir_cache.cpp): the names of listed directories.
// The record's state word (0 when nothing is cached), the dbids of name on
// each side that has been read and those entries' state bits.
view_name_state_t readdir_lookup_name(view_call_ctx *ctx, cache_obj *dir, const char *name, int32_t *vob_dbid,
                                      int32_t *view_dbid, view_name_state_t *state);
void readdir_invalidate_name(cache_obj *dir, const char *name, int mode);
tbs_status_t readdir_get_parent_name(view_call_ctx *ctx, cache_obj *dir, cache_obj *obj, int size, char *name);
tbs_status_t readdir_view_add(view_call_ctx *ctx, cache_obj *dir, int32_t view_dbid, const char *name,
                              uint32_t cookie, int flags);
void readdir_view_rm(cache_obj *dir, const char *name, view_name_state_t remaining);
void readdir_dispose(void *record);
// Extended (history-mode) names. lookup_hm_name: the object a name selects
// inside an element (branch type, version identifier), a directory version (its
// entry), a branch (number, label, sub-branch type, the checked-out name) or a
// view-private directory (a repository object it names), referenced; NULL with
// TBS_ST_ENOENT when the name selects nothing (cached), TBS_ST_ENOTDIR or
// TBS_ST_EINVAL for an object no extended name lives in, TBS_ST_ENAMETOOLONG
// for a name of 256 bytes or more, or a repository status.
cache_obj *lookup_hm_name(view_call_ctx *ctx, cache_obj *obj, const char *name, tbs_status_t *status);
// The extended entry naming obj in its extended parent (a version in its
// branch, a branch in its parent branch or element, an element or link in a
// directory version cataloguing it), referenced; path receives the parent's
// plain path when one was walked. Cached entries in directories of the excluded
// elements are not taken. NULL with TBS_ST_ENOENT (view-private objects, a
// branch without parent), TBS_ST_EINVAL (another kind), TBS_ST_DIR_NOT_SELECTED
// or TBS_ST_NOT_FOUND (no parent), TBS_ST_ENAMETOOLONG or a repository status.
lookup_nep *lookup_hm_parent_nep(view_call_ctx *ctx, cache_obj *obj, char *path, int path_size,
                                 const int32_t *excluded, int n_excluded, tbs_status_t *status);
// The first directory version cataloguing elem whose directory element is not
// excluded (and, with the ACL-era calls, that the caller may read): 0 with
// *dir_ver (located, and checked to be a directory version: TBS_ST_VOB_ERROR
// otherwise); TBS_ST_NOT_FOUND after an internal-error log when there is none;
// a reported repository status.
tbs_status_t find_cataloging_nsdir_version(view_call_ctx *ctx, cache_obj *elem, const int32_t *excluded,
                                           int n_excluded, int32_t *dir_ver);
// Names made from repository objects into buf (size bytes): the name of a
// well-known object; a version's number in decimal (TBS_ST_NOT_FOUND unreported
// for a version without one; TBS_ST_ENAMETOOLONG for a buffer of 10 bytes or
// less); the checked-out name (the name of well-known object 10), with "." and
// the version dbid appended when ver is not 0. TBS_ST_ENAMETOOLONG when the
// name does not fit; other failures are reported and returned.
tbs_status_t lookup_vob_wk2name(vob_entry *vob, int wk, char *buf, int size);
tbs_status_t lookup_vob_ver2name(vob_entry *vob, vob_dbid_t ver, char *buf, int size);
tbs_status_t lookup_vob_checkout2name(vob_entry *vob, vob_dbid_t ver, char *buf, int size);
// Loaded views' answer to a config match. evaluate: the rules decide (every
// other field unset); has_result: rule and info hold the loaded answer,
// missing when the loaded object is gone from its repository, ckout_conv when a
// checkout was turned into its version.
struct frz_match_t {
    int evaluate;
    int has_result;
    int missing;
    int nocheckout;
    int32_t rule;
    cfs_eval_info_t info;
    int ckout_conv;
};
// The loaded answer for elem's name in dir of a snapshot or automatic view
// with load rules (lookup_frz.cpp): the loaded-object record's version, the
// rule result rebuilt around it. out->evaluate 1 when the config spec
// decides instead (no load rules, no record, a session that asks for fresh
// evaluation, an automatic view's record not visited by the running
// update). An automatic view moves a record met in "Override-Hidden" into
// "Automatic", and elem takes the record's scope and last visit. 0, or a
// failure of the freeze state, the record store, the repository or the
// rule rebuild (reported).
tbs_status_t frz_config_match(view_call_ctx *ctx, cache_obj *dir, const char *name, cache_obj *elem, int checkedout,
                              frz_match_t *out);
// In an automatic view the object's load scope and last-visited session;
// elsewhere the null oid and 0. Each output may be NULL. Always 0.
tbs_status_t lookup_frz_auto_info(cache_obj *obj, tbs_oid_t *load_scope_oid, int32_t *last_visited);
// Automatic views only: records nep's target (a version or link) as loaded
// under the directory's view-relative path (a repository root also makes
// the scope named after the tag), the view in state 1 at least; nep gains
// 0x200 and the target the scope and generation; nothing while the
// repository's tag is unknown. An access denial leaves the denial word as
// nep's state. 0, or the failure.
tbs_status_t lookup_frz_demand_fetch(view_call_ctx *ctx, cache_obj *dir, lookup_nep *nep);
// The element oid of a directory handle's object (revalidated: its status
// on failure), or with vob_flag the oid of its repository; for a loaded
// object's record.
tbs_status_t lookup_frz_get_dfh_elem_oid(view_call_ctx *ctx, view_fhandle_t *fh, int vob_flag, tbs_oid_t *oid);
// An automatic view's note that a repository directory was listed
// (view_ws_ops.cpp): its record in "Automatic" gains flag 0x4.
// TBS_ST_OK_WITH_EXCEPTION in other views and for a directory without such a
// record; else the failure of its view-relative path or of the record store.
tbs_status_t view_ws_remember_readdired(view_call_ctx *ctx, cache_obj *dir);
