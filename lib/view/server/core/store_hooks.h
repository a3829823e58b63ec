// What the store needs of the lookup engine, which sits above it and reads
// the view database through it. The store never calls the engine by name:
// it raises the caches' upkeep through store_upkeep and reads the
// repository table and the caches through store_lookup(); the engine fills
// both at start-up (lookup_register_store_hooks). Everything runs on the
// server's one request thread.
#pragma once

#include <stdint.h>

#include "lib/ks/cred/credutl.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/view/server/core/cache_records.h"
#include "lib/view/view_xdr.h"

struct view_call_ctx;

// The caches' upkeep, raised by the store after a view-database commit
// changed what they hold (and, after a failed step, to drop what may be
// stale), at the moments and in the order the store makes its changes.
// Each member is a no-op until the engine registers: with no engine,
// nothing is cached that could go stale. None reports a failure.
struct store_upkeep_t {
    // name now names obj in dir (state the stored name state, readdir_cookie
    // and readdir_flags the directory listing's entry). The status is the
    // engine's own and the store goes on whatever it is.
    tbs_status_t (*name_added)(view_call_ctx *ctx, cache_obj *dir, const char *name, cache_obj *obj,
                               view_name_state_t state, uint32_t readdir_cookie, int readdir_flags) =
        [](view_call_ctx *, cache_obj *, const char *, cache_obj *, view_name_state_t, uint32_t, int) {
            return tbs_status_t{0};
        };
    // name left dir; state the bits of what stays in its place (a white-out), 0 for nothing.
    tbs_status_t (*name_removed)(view_call_ctx *ctx, cache_obj *dir, const char *name, view_name_state_t state) =
        [](view_call_ctx *, cache_obj *, const char *, view_name_state_t) { return tbs_status_t{0}; };
    // Whatever is cached about name in dir may be stale.
    void (*name_stale)(view_call_ctx *ctx, cache_obj *dir, const char *name) = [](view_call_ctx *, cache_obj *,
                                                                                   const char *) {};
    // obj's status is now fstat.
    void (*stat_changed)(cache_obj *obj, const tbs_fstat_db_t *fstat) = [](cache_obj *, const tbs_fstat_db_t *) {};
    // The object dbid of vob has the status fstat now; NULL: it changed otherwise or is gone.
    void (*object_changed)(vob_entry *vob, int32_t dbid, const tbs_fstat_db_t *fstat) =
        [](vob_entry *, int32_t, const tbs_fstat_db_t *) {};
    // What is cached of the object oid of vob may be stale.
    void (*oid_stale)(vob_entry *vob, const tbs_oid_t *oid) = [](vob_entry *, const tbs_oid_t *) {};
    // obj, whose last reference the store gave up, leaves the object cache.
    void (*obj_dropped)(cache_obj *obj) = [](cache_obj *) {};
    // Every cache starts afresh: the database under them is rebuilt or renumbered.
    void (*all_stale)(void) = [] {};
    // A load session ended or a client left it: the loaded views' answers are stale.
    void (*load_ended)(void) = [] {};
};
extern store_upkeep_t store_upkeep;

// The engine's services the store reads through: the repository table and
// the object, stat and ACL caches. Each member behaves as the engine's
// function of the same name; they have no stand-ins, so they are set all
// at once by the engine's registration.
struct store_lookup_t {
    // The opened entry of a replica (made when absent): NULL with TBS_ST_VOB_UNKNOWN or the
    // open's status.
    vob_entry *(*vob_find)(const tbs_uuid_t *replica_uuid, tbs_status_t *status);
    // The entry if present, else NULL; nothing is opened.
    vob_entry *(*vob_find_cached)(const tbs_uuid_t *replica_uuid);
    // Brings the entry up to date with its repository's events: 0, or the failed call's status.
    tbs_status_t (*vob_validate)(vob_entry *entry);
    // Closes an open operation group before a call outside it: 0, or the closing's status.
    tbs_status_t (*group_trans_cond_abort)(vob_entry *vob);
    // Report a failed repository call with the entry's name: the status as callers get it.
    tbs_status_t (*vob_print_error)(vob_entry *entry, const char *op, const char *object, tbs_status_t st);
    tbs_status_t (*vob_print_error_oid)(vob_entry *entry, const char *op, const tbs_oid_t *oid, tbs_status_t st);
    // A repository dbid from a reply of proc as the cache keeps it: 0, or TBS_ST_VOB_ERROR when
    // it cannot be one.
    tbs_status_t (*vob_reply_dbid)(vob_entry *entry, int proc, const char *what, vob_dbid_t wire, int32_t *dbid);
    // Printable text of an object (valid until the next call).
    const char *(*obj_2str)(cache_obj *obj);
    // A version's or branch's element; the repository object's cover in the view database.
    cache_obj *(*obj_2elem)(cache_obj *obj);
    cache_obj *(*obj_2view_obj)(cache_obj *obj);
    // Releases a reference; a cached object by oid (cover: its cover), referenced, or NULL.
    void (*obj_free)(cache_obj *obj);
    cache_obj *(*obj_get_by_oid)(vob_entry *vob, const tbs_oid_t *oid, int cover);
    // Makes sure obj->fep holds its status: 0 or the reported status.
    tbs_status_t (*fstat_get)(cache_obj *obj);
    // The attribute record of an object: 0 or fstat_get's status.
    tbs_status_t (*fstat_vstat)(cache_obj *obj, int element_side, view_vstat_t *out);
    // The ACL caches: 0, or the repository's status.
    tbs_status_t (*acl_cache_get_effective_acl)(vob_entry *vob, const tbs_oid_t *rmap_oid, int lookup_only,
                                                acl_cache_data_t *out);
    tbs_status_t (*acl_cache_get_acl_enforcement)(vob_entry *vob, int mtype, int *enforced);
    tbs_status_t (*acl_cache_vob_access)(vob_entry *vob, const credutl_whole_credentials_t *creds, int *allowed);
    // Joins a repository object to its new view-database cover: 0 or TBS_ST_LENSD_ERROR.
    tbs_status_t (*locate_cover_set)(cache_obj *obj, int32_t view_dbid, int32_t gen);
    // The view database's object made a cached object, referenced; NULL with *status.
    cache_obj *(*locate_activate_view_obj)(vob_entry *vob, int32_t dbid, const tbs_oid_t *oid, uint32_t mtype,
                                           int32_t gen, const tbs_fstat_db_t *fstat, tbs_status_t *status);
    // The element of a file handle's object, referenced; NULL with *status.
    cache_obj *(*locate_fhandle_elem)(view_call_ctx *ctx, view_fhandle_t *fh, tbs_status_t *status);
    // The element oid of a directory handle's object (vob_flag: of its repository): 0 or the status.
    tbs_status_t (*lookup_frz_get_dfh_elem_oid)(view_call_ctx *ctx, view_fhandle_t *fh, int vob_flag,
                                                tbs_oid_t *oid);
};
extern store_lookup_t store_lookup_table;

// The registered services. Using the store's repository paths before the
// engine registered is a fault of start-up, which it asserts.
const store_lookup_t &store_lookup(void);
