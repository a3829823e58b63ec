// The records the lookup engine keeps and the store reads and changes: the
// open-repository entry, the cached object, its stat entry, an effective ACL,
// and the name-state bits both use. The engine owns their lives; the store
// only reads fields and updates what a view-database commit changed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/ks/mem/llist.h"
#include "lib/ks/proc/rt.h"
#include "lib/platform/tbs_sid_acl.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/view/view_xdr.h"
#include "lib/vob/vob_types.h"

struct cache_obj;
struct fstat_ent;
struct lookup_nep;
struct vob_name_rec;

// --- Open-repository entry ---------------------------------------------------------------------

// Slots of an entry's view event ring; it holds one record fewer.
#define VIEW_EVENT_RING 500u

// One replica the view touches. Strings are heap blocks (stg_malloc).
struct vob_entry {
    vob_entry *next;
    cache_obj *vob_obj;       // the repository's own object (dbid 1), referenced while cached
    cache_obj *root_elem_obj; // its root element, referenced while cached
    tbs_oid_t vob_oid;        // null until read from the registry
    tbs_uuid_t replica_uuid;  // the key
    int32_t gen;              // -1 until the first open
    int replicated;
    int opened;
    int oid_recorded;         // the oid has been moved to the replica uuid in the view database
    char *host;
    char *path;
    char *name;               // "host:path"
    int32_t db_dbid;          // the view database's record of the replica, 0 until read
    vob_vob_h_t *vobh;        // null while closed
    tbs_status_t broken;      // status of the last failed open while broken
    int in_use;
    vob_dbid_t view_dbid;     // the view's object in this repository, 0 when none
    rt_event *idle_timeout_h; // close timer (idle close or broken close)
    rt_event *valid_timeout_h;
    tbs_timeval_t skew;
    tbs_timeval_t skew_until;
    tbs_timeval_t lvut;       // last-view-update time
    uint32_t last_event;      // 0: none seen yet
    uint32_t event_serial;    // serial of the newest record or reset
    uint32_t event_oldest;    // ring index of the oldest record
    uint32_t event_next;      // ring index the next record takes; == event_oldest: empty
    view_event_t events[VIEW_EVENT_RING];
    int rescan;               // the name table is rebuilt at the next validation
    int relevance;            // VOB_RELEVANT_* bits; 0: every label and branch event counts
    vob_name_rec *names;      // the name table, newest first; freed with the entry
    int whole_creds;          // access may be asked with whole credentials
    uint32_t obj_count;       // cached objects of this repository
    uint64_t bad_reply[2];    // bit p: procedure p's last reply was reported as broken
    // Automatic views: the repository's tag from the root request, less its
    // first character (the first component of view-relative paths); "" when none.
    char tag[1024];
};

// --- Cached object ------------------------------------------------------------------------------

#define CACHE_OBJ_CHECKEDOUT 0x4

// A cached object. The fields a look-up and a reference touch come first
// and records are made on cache-line boundaries, so that a hit reads and
// writes one cache line of the record.
struct cache_obj {
    cache_obj *dbid_next;
    int32_t dbid;
    uint32_t ref_cnt;
    vob_entry *vob;
    uint32_t lru_pos; // its slot in the release list while unreferenced
    uint32_t mtype;
    cache_obj *oid_next;
    int32_t otype;
    int32_t gen;
    tbs_oid_t oid;
    tbs_oid_t rmap_oid;
    tbs_oid_t load_scope_oid;
    int32_t last_visited;
    uint16_t flags;
    fstat_ent *fep;
    cache_obj *cover_obj;
    tbs_timeval_t event_time;
    lookup_nep *parent_list; // name entries that select this object, newest first
    lookup_nep *name_list;   // name entries that live in this directory, newest first
    void *readdir_list;      // the directory cache's record of this directory
    cache_obj *sibling;
    cache_obj *elem; // version, branch: its element; element: its first dependent
};
static_assert(offsetof(cache_obj, lru_pos) + sizeof(uint32_t) <= 64, "the look-up fields share one cache line");

// The record's oid, meta type, dbid and repository entry; 1 for an object
// of the view database; the checked-out bit.
inline const tbs_oid_t *obj_2oid(const cache_obj *obj) { return &obj->oid; }
inline uint32_t obj_2mtype(const cache_obj *obj) { return obj->mtype; }
inline int32_t obj_2dbid(const cache_obj *obj) { return obj->dbid; }
inline vob_entry *obj_2vob(const cache_obj *obj) { return obj->vob; }
inline int obj_isa_view_obj(const cache_obj *obj) { return obj->dbid < 0 ? 1 : 0; }
inline int obj_is_checkedout(const cache_obj *obj) { return (obj->flags & CACHE_OBJ_CHECKEDOUT) != 0 ? 1 : 0; }

// --- Stat entry and effective ACL -----------------------------------------------------------------

struct fstat_ent {
    cache_obj *obj;
    tbs_fstat_db_t fstat;
    llist_d_t lru; // in the stat cache's LRU list, most recently used first
};

struct acl_cache_data_t {
    tbs_sid_acl_h elem_aclh;
    tbs_oid_t policy_oid;
    tbs_timeval_t acl_time;
};

// --- Name states --------------------------------------------------------------------------------

// The name states (view_name_state_t bits) the lookup engine reads and
// writes are the protocol's: VIEW_NAME_STATE_* in lib/view/view_xdr.h.
