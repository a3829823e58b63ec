// The tables the view database's store and the lookup engine share, below
// both: the open-repository entries and their error reports, the object
// cache with its reference counts, the stat and ACL caches, the grouped
// repository calls and the texts that name objects in messages. Nothing here
// resolves a name or reads the view database through the store; what the
// lookup engine's caches must drop when an object leaves reaches it through
// the upkeep hooks (core/store_hooks.h). Everything runs on the server's one
// request thread and the event loop's timers; nothing here takes a lock.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include <exception>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/proc/date.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/view/server/core/cache_records.h"
#include "lib/view/view_xdr.h"
#include "lib/vob/vob_types.h"

// --- Open-repository entries -------------------------------------------------------------------

// The entry if present; nothing is opened.
vob_entry *vob_find_cached(const tbs_uuid_t *replica_uuid);
// The replica uuid of the first entry of a repository: 0 or TBS_ST_VOB_UNKNOWN.
tbs_status_t vob_find_oid(const tbs_oid_t *vob_oid, tbs_uuid_t *replica_uuid);
// Report a failed repository call with the entry's name: the status as returned
// to callers (TBS_ST_VOBDB_NEEDS_RECOVERY, TBS_ST_VOBDB_LOCKED, TBS_ST_ENOSPC
// silently; TBS_ST_ERROR as TBS_ST_VOB_ERROR).
tbs_status_t vob_print_error(vob_entry *entry, const char *op, const char *object, tbs_status_t st);
tbs_status_t vob_print_error_oid(vob_entry *entry, const char *op, const tbs_oid_t *oid, tbs_status_t st);
tbs_status_t vob_print_error_dbid(vob_entry *entry, const char *op, long dbid, tbs_status_t st);
tbs_status_t vob_print_error_dirname(vob_entry *entry, const char *op, long dir, const char *name, tbs_status_t st);
// Replies that do not hold together (a dbid of 0 or of 2^31 and more, a
// version without element, an unknown meta type): the first of procedure
// proc (0 for a version the config spec selected) is logged with the
// replica's name, the next are not until that procedure's reply is good
// again (vob_good_reply). Nothing of such a reply is cached. TBS_ST_VOB_ERROR.
tbs_status_t vob_bad_reply(vob_entry *entry, int proc, const char *what, unsigned long value);
void vob_good_reply(vob_entry *entry, int proc);
// A repository dbid from a reply of proc as the object cache keeps it (the
// cache's negative half is the view database's): 0 with *dbid, or
// vob_bad_reply's TBS_ST_VOB_ERROR when it is 0 or 2^31 and more. what names
// the value.
tbs_status_t vob_reply_dbid(vob_entry *entry, int proc, const char *what, vob_dbid_t wire, int32_t *dbid);

// Repository events: operations 0-134, kinds 0-9.
#define VOB_EV_OPS 135
#define VOB_EV_KINDS 10

// Per operation and kind: events counted and the flushes of the object,
// stat, name and directory caches they caused.
struct vob_evcount_t {
    uint32_t events, obj, fstat, lookup, rddir;
};

// The repository table and what goes with it: one record of the tables,
// defined in vob_entries.cpp.
struct vob_state_t {
    vob_entry *vob_tab = nullptr;
    // Timer lengths in seconds: close after an open, end of a broken state,
    // validity window after a validation (tests may shorten them).
    int vob_close_seconds = 150, vob_broken_seconds = 60, vob_valid_seconds = 10;
    vob_evcount_t vob_evcounts[VOB_EV_OPS][VOB_EV_KINDS]{};
    // The local clock the skew probes read (tests replace it).
    void (*vob_skew_clock)(struct timeval *tv) = date_get_timeval;
};
extern vob_state_t vob_state;
// Names for the statistics; NULL where there is none.
extern const char *const vob_evnames[VOB_EV_KINDS];
extern const char *const vob_opnames[VOB_EV_OPS];

// --- Object cache ------------------------------------------------------------------------------

enum cache_otype_t : int32_t { CACHE_ELEM_OBJ = 1, CACHE_VER_OBJ = 2, CACHE_BRAN_OBJ = 3, CACHE_COVER_OBJ = 4 };

#define CACHE_OBJ_CHARGE 136u

// Request, hit, reclaim, size, count, flush and eject counters.
struct obj_cache_stats_t {
    uint32_t requests, hits, reclaims, size, count, flushes, ejects;
};
// The other caches' counters (the name cache adds build-session misses).
struct cache_stats_t {
    uint32_t requests, hits, size, count, flushes, ejects, bh_misses;
};

// The caches' limits (set at start-up; tests may change them) and statistics.
struct lookup_cache_t {
    obj_cache_stats_t obj_cache_stats{};
    cache_stats_t name_cache_stats{}, readdir_cache_stats{}, fstat_cache_stats{};
    uint32_t obj_hash_size = 0;
    unsigned readdir_cache_percent = 40;
    uint32_t readdir_max = 0, obj_cache_max = 0, fstat_max = 0, name_max = 0;
    // Last-view-update stamps by reason.
    uint32_t lvut_stats[5]{};
};
extern lookup_cache_t lookup_cache;

cache_obj *obj_alloc(vob_entry *vob, int32_t dbid, const tbs_oid_t *oid, uint32_t mtype, int32_t gen);
cache_obj *obj_alloc_rmap(vob_entry *vob, int32_t dbid, const tbs_oid_t *oid, uint32_t mtype,
                          const tbs_oid_t *rmap_oid, int32_t gen);
cache_obj *obj_get(vob_entry *vob, int32_t dbid);
cache_obj *obj_get_by_oid(vob_entry *vob, const tbs_oid_t *oid, int cover);
// obj_get for the repository events: when the dbid is not cached, the
// entry's last-view-update time is stamped (reason 2) and NULL returned.
cache_obj *obj_get_or_stamp(vob_entry *vob, int32_t dbid);
cache_obj *obj_inc_ref(cache_obj *obj);
void obj_free(cache_obj *obj);
void obj_flush(cache_obj *obj);
// A referenced cached object, released when it goes out of scope.
class obj_held {
public:
    obj_held() = default;
    explicit obj_held(cache_obj *obj) : obj_(obj) {}
    ~obj_held() { reset(); }
    obj_held(const obj_held &) = delete;
    obj_held &operator=(const obj_held &) = delete;
    cache_obj *get() const { return obj_; }
    cache_obj *operator->() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    // Takes over a new reference (the old one is released).
    void reset(cache_obj *obj = nullptr)
    {
        if (obj_ != nullptr)
            obj_free(obj_);
        obj_ = obj;
    }
    // Gives the reference up without releasing it (to obj_flush, which frees).
    cache_obj *release()
    {
        cache_obj *o = obj_;
        obj_ = nullptr;
        return o;
    }

private:
    cache_obj *obj_ = nullptr;
};

cache_obj *obj_2elem(cache_obj *obj);
cache_obj *obj_2view_obj(cache_obj *obj);
// Joins a version or branch to its element (the dependent holds a reference
// on the element) and a repository object to its cover (a reference on the cover).
void obj_set_elem(cache_obj *dep, cache_obj *elem);
void obj_set_cover(cache_obj *obj, cache_obj *cover);

// The object and stat caches' part of start-up (cache_init): splits
// view_cache_size, sizes the object cache's indexes and the stat cache, and
// gives the name cache's share in *name_bytes. 0, or TBS_ST_LENSD_ERROR after a
// message when memory is short.
tbs_status_t obj_cache_init(uint32_t *name_bytes);
// Applies (key, value) pairs: key 0 a new total, key 1 prints: 0 or
// TBS_ST_ERROR.
tbs_status_t cache_set_values(int count, const uint32_t *pairs);
// Rebuilds both indexes: 0 or TBS_ST_ERROR (the old ones kept).
tbs_status_t cache_reset_ht(uint32_t buckets);
void cache_flush_vob(vob_entry *vob);
// Flushes the records of no repository entry (the view database's objects).
void obj_cache_flush_unowned(void);
void cache_flush_vob_rmap_oid(vob_entry *vob, const tbs_oid_t *rmap_oid);
void cache_print_stats(void);
// Appends 47 (short: 40) (key, value) pairs at *index: 0 or TBS_ST_LENSD_ERROR.
tbs_status_t cache_get_stats(int *index, uint32_t **vector, int short_form);
void print_object_cache(void);
// Frees every record and index (tests).
void cache_reset_all(void);

// A version's, branch's or element's cover in the view database joined to it: 0, or
// TBS_ST_LENSD_ERROR (reported) for a meta type no cover stands for or no memory.
tbs_status_t locate_cover_set(cache_obj *obj, int32_t view_dbid, int32_t gen);
// Whether a view-database cover can stand for objects of the meta type.
bool obj_is_cover_mtype(uint32_t mtype);
// Reports a meta type the caller did not expect of the object oid (line: the caller's).
void obj_unexpected_mtype(int line, uint32_t mtype, const tbs_oid_t *oid);

// --- Stat cache ---------------------------------------------------------------------------------

#define FSTAT_ENT_CHARGE 144u

tbs_status_t fstat_cache_init(uint32_t max_bytes);
tbs_status_t fstat_get(cache_obj *obj);
// The attribute record of an object: its status (merged with the view inode
// covering its element unless element_side), identity, times and ACL time;
// with element_side an element reads as a directory of its versions.
tbs_status_t fstat_vstat(cache_obj *obj, int element_side, view_vstat_t *out);
void fstat_cache_update_obj(cache_obj *obj, const tbs_fstat_db_t *fstat);
void fstat_flush(cache_obj *obj);
void fstat_cache_flush(void);
void fstat_update_lvut(vob_entry *vob, cache_obj *obj, int reason);
void merge_covered_inode_fstat(const tbs_fstat_db_t *view_status, tbs_fstat_db_t *result);
void print_fstat_cache(void);

// --- ACL caches ---------------------------------------------------------------------------------

// Access entries kept at most (the oldest leaves first).
#define ACL_VOB_ACCESS_MAX 1024u

tbs_status_t acl_cache_get_effective_acl(vob_entry *vob, const tbs_oid_t *rmap_oid, int lookup_only,
                                         acl_cache_data_t *out);
void acl_cache_invalidate_entry(vob_entry *vob, const tbs_oid_t *rmap_oid);
void acl_cache_flush_policy(vob_entry *vob, const tbs_oid_t *policy_oid);
void acl_cache_flush_vob(vob_entry *vob);
void acl_cache_flush(void);
tbs_status_t acl_cache_get_acl_enforcement(vob_entry *vob, int mtype, int *enforced);
void acl_cache_enforcement_invalidate_entry(vob_entry *vob);
void acl_cache_enforcement_flush(void);
tbs_status_t acl_cache_vob_access(vob_entry *vob, const credutl_whole_credentials_t *creds, int *allowed);
void acl_cache_vob_access_invalidate_entry(vob_entry *vob);
void acl_cache_vob_access_flush(void);
void acl_cache_get_stats(uint32_t *eff_count, uint32_t *eff_bytes, uint32_t *enf_count, uint32_t *enf_bytes,
                         uint32_t *acc_count, uint32_t *acc_bytes);
void acl_cache_print_stats(void);

// --- Grouped repository calls ----------------------------------------------------------------

#define GROUP_TRANS_NONE 0
#define GROUP_TRANS_OPEN 1
#define GROUP_TRANS_CHAINED 2

// The grouped calls' state and counts, defined in group_trans.cpp.
struct group_trans_state_t {
    int group_trans = GROUP_TRANS_NONE, group_trans_level = 0;
    uint32_t group_trans_count = 0, group_trans_end_count = 0, group_trans_restarted_count = 0;
    // The group's lifetime in microseconds (tests may change it).
    long group_trans_timeout_usec = 37500;
};
extern group_trans_state_t group_trans_state;

tbs_status_t group_trans_begin(vob_entry *vob);
tbs_status_t group_trans_end(vob_entry *vob);
tbs_status_t group_trans_cond_abort(vob_entry *vob);
// One level of the operation group held for a scope, so that no early return
// or exception leaves the group open. begin() enters it (group_trans_begin's
// status; nothing is held when it fails); end() leaves it and returns
// group_trans_end's status. A scope left with the level held leaves it as
// the paths that give up do, the status unreported (a closing that fails is
// reported where it fails), with no delivery point while an exception passes.
class group_trans_held {
public:
    group_trans_held() : exceptions_(std::uncaught_exceptions()) {}
    ~group_trans_held() noexcept(false);
    group_trans_held(const group_trans_held &) = delete;
    group_trans_held &operator=(const group_trans_held &) = delete;

    tbs_status_t begin(vob_entry *vob);
    tbs_status_t end();

private:
    int exceptions_;
    vob_entry *vob_ = nullptr;
};
tbs_status_t group_trans_piggy_back_sent(void);
// Chains the open group's closing to the next call (outermost level only).
tbs_status_t group_trans_stop_next(vob_entry *vob);
// The deadline check run before each config-spec rule.
tbs_status_t group_trans_check(vob_entry *vob);

// --- Texts for messages -------------------------------------------------------------------------

// Printable text of an object for messages (valid until the next call).
const char *obj_2str(cache_obj *obj);
// Texts for messages, each valid until the next call of the same builder
// (view_msg_text.cpp); out of memory gives a fixed text, never null.
const char *view_oid2str(vob_entry *vob, const tbs_oid_t *oid);
const char *view_dbid2str(vob_entry *vob, long dbid);
const char *view_fh2str(const view_fhandle_t *fh);
