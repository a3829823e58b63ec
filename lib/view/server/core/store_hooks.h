// What the store and the tables below it tell the lookup engine, which sits
// above them and reads the view database through the store: the caches'
// upkeep, raised through store_upkeep() and registered by the engine at
// start-up (lookup_register_store_hooks). The tables (the repository
// entries, the object, stat and ACL caches) are below the store, which
// calls them by name. Everything runs on the server's one request thread.
#pragma once

#include <stdint.h>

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
    // and readdir_flags the directory listing's entry).
    void (*name_added)(view_call_ctx *ctx, cache_obj *dir, const char *name, cache_obj *obj, view_name_state_t state,
                       uint32_t readdir_cookie, int readdir_flags) =
        [](view_call_ctx *, cache_obj *, const char *, cache_obj *, view_name_state_t, uint32_t, int) {};
    // name left dir; state the bits of what stays in its place (a white-out), 0 for nothing.
    void (*name_removed)(view_call_ctx *ctx, cache_obj *dir, const char *name, view_name_state_t state) =
        [](view_call_ctx *, cache_obj *, const char *, view_name_state_t) {};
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
    // obj leaves the object cache: the names that select it or lie in it go first.
    void (*obj_leaving)(cache_obj *obj) = [](cache_obj *) {};
    // Every cache starts afresh: the database under them is rebuilt or renumbered.
    void (*all_stale)(void) = [] {};
    // A load session ended or a client left it: the loaded views' answers are stale.
    void (*load_ended)(void) = [] {};
};
// The registered upkeep: the no-op stand-ins until the engine registers.
const store_upkeep_t &store_upkeep(void);
// Sets every upkeep hook at once (start-up; tests that watch or stub them). Never fails.
void store_register_upkeep(const store_upkeep_t &upkeep);
