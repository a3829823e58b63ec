// The directory cache's records, shared by the cache and the directory
// reading operations: per listed directory object the merged names of its
// repository directory and of the view database (or, for an element or a
// branch, its branches, versions, labels and checkouts), each with the
// visibility decision a listing follows.
#pragma once

#include <stdint.h>

#include "lib/ks/mem/hash.h"
#include "lib/ks/mem/llist.h"
#include "lib/view/server/lookup/lookup.h"

// Record state bits.
#define RD_VOB_READ 0x1u  // the repository part has been read
#define RD_VIEW_READ 0x2u // the view part has been read
#define RD_EVALUATED 0x4u // visibility decided for every entry
#define RD_FROZEN 0x8u    // the build session's frozen bit at the last evaluation
#define RD_COMPLETE (RD_VOB_READ | RD_VIEW_READ)

// Entry flags beyond the name states the view database reports.
#define RD_VISIBLE 0x8000u
#define RD_HIDDEN 0x2u
#define RD_FROM_VOB 0x2000u
#define RD_SYNTH (RD_VISIBLE | RD_FROM_VOB) // an element's or branch's entry: always shown
#define RD_DECIDED 0x200u                   // copied from the resolution that decided a pair

// View-database entries sort after every repository entry.
#define RD_VIEW_COOKIE_BASE 0x40000000u

// Bytes charged to the cache's budget.
#define RD_RECORD_CHARGE 32u
#define RD_ENTRY_EXTRA 17u

struct rd_entry {
    rd_entry *next;
    int32_t dbid; // 0: a name without an object
    uint32_t cookie;
    uint32_t flags;
    char name[1]; // NUL-terminated, allocated to fit
};

struct rd_record {
    cache_obj *dir;           // referenced while the record lives; dir->readdir_list points back
    llist_d_t lru;            // unlinked while an operation uses the record
    hash_table_t *view_names; // name -> rd_entry * (cookies from RD_VIEW_COOKIE_BASE)
    hash_table_t *vob_names;  // name -> rd_entry * (repository and synthesized entries)
    rd_entry *head;           // ascending cookies
    uint32_t state;
    int disposed;     // disposed while in use: freed when put back
    uint32_t removed; // entries freed so far: a walk holding an entry checks it
};

inline bool rd_is_view_entry(const rd_entry *e) { return e->cookie >= RD_VIEW_COOKIE_BASE; }

// The cache's budget in bytes and an empty LRU list.
void readdir_cache_init(uint32_t max_bytes);
// The complete record of a directory version, view directory, element or
// branch, read (or the parts an invalidation named read again) as needed;
// unlinked from the LRU, to go back with readdir_put on every path. NULL
// with *status: the repository's or the view database's failure (the
// record is then disposed), TBS_ST_LENSD_ERROR for a directory of another kind.
rd_record *readdir_get(view_call_ctx *ctx, cache_obj *dir, tbs_status_t *status);
// Back at the LRU's head (a record disposed meanwhile is freed now).
void readdir_put(rd_record *rec);
// Decides which of two entries of one name a listing shows: 0, or the
// resolution's status (state bit RD_EVALUATED then stays clear);
// TBS_ST_LENSD_ERROR for a directory that is not a directory version or view
// directory.
tbs_status_t readdir_visibility_eval(view_call_ctx *ctx, cache_obj *dir, rd_record *rec);
// The entry of name in one of the record's tables, or NULL.
rd_entry *readdir_find(rd_record *rec, const char *name, int view_side);
void print_dir_cache(void);
void readdir_cache_flush(void);

// --- Directory reading operations ------------------------------------------------------------

// The directory reads of procedures 10, 14 and 135 on a located directory (its
// side elem_side) whose attributes the caller's READ access check gave (attrs).
// Procedure 10: "." and ".." then the visible names with an object after
// cookie, packed as plain entries into buffer (size bytes; the caller's buffer
// holds size + 1). *next_cookie the last entry's cookie (cookie when none),
// *bytes used, *eof at the directory's end. TBS_ST_EINVAL for an object that is
// no directory of its side, or when not one entry due fits; else the cache's
// failures.
tbs_status_t view_readdir(view_call_ctx *ctx, cache_obj *dir, int elem_side, const view_vstat_t *attrs,
                          uint32_t cookie, uint32_t size, uint32_t *next_cookie, uint32_t *bytes, int *eof,
                          char *buffer);
// Procedure 14: extended entries (a non-empty name: that name only; flag
// 0x2: "." carries its own name state; any flag: per-entry object data).
tbs_status_t view_readdir_ext(view_call_ctx *ctx, cache_obj *dir, int elem_side, const view_vstat_t *attrs,
                              uint32_t cookie, const char *name, uint32_t flags, uint32_t size,
                              uint32_t *next_cookie, uint32_t *bytes, int *eof, char *buffer);
// Procedure 135: extended entries with their attribute parts (flag word 7);
// TBS_ST_EINVAL on the element side.
tbs_status_t view_readdir_plus(view_call_ctx *ctx, cache_obj *dir, int elem_side, const view_vstat_t *attrs,
                               uint32_t cookie, const char *name, uint32_t size, uint32_t *next_cookie,
                               uint32_t *bytes, int *eof, char *buffer);
