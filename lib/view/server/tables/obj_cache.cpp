// The object cache: one record per object a request talks about, found by
// oid or by dbid within a repository entry, reference counted, kept on a
// least-recently-released list while unreferenced and ejected from its head
// when the byte budget is exceeded. The byte budget of the view is split
// here among the directory, object, stat and name caches (the lookup
// engine's cache_init hands the name and directory caches their share),
// and the caches' statistics are printed and reported from here.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/mem/stg.h"
#include "lib/platform/locbroker.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/view_clock.h"
#include "lib/view/server/core/store_hooks.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/server/tables/tables.h"
#include "lib/view/view_msg.h"

constinit lookup_cache_t lookup_cache{};

namespace {

constexpr const char *SRC = "lib/view/server/cache";
constexpr unsigned CACHE_FLOOR = 512000;
constexpr uint32_t UNIT_BYTES = 472;
constexpr uint32_t UNIT_OBJ = 272, UNIT_FSTAT = 144, UNIT_NAME = 56;
constexpr uint32_t MAX_BUCKETS = 2097152;

cache_obj **oid_hash_tab = nullptr;
cache_obj **dbid_hash_tab = nullptr;

// The release list: the unreferenced records in the order of their release,
// in the slots [lru_head, lru_tail) of an array, the oldest first, with a bit
// per slot that says whether it still holds its record. A record knows its
// slot, so taking it back clears one bit (the bits are small enough to stay
// in the nearest cache) and touches no other record. Cleared slots are
// skipped at the head and squeezed out when the end of the array is reached.
// The array has room for LRU_ROOM times the records (it grows when a record
// is made, where a failure can be reported), so a squeeze moves at most a
// quarter of it and happens at most once per three quarters of appends.
constexpr uint32_t LRU_ROOM = 4;
cache_obj **lru_slots = nullptr;
uint64_t *lru_held = nullptr; // bit p: slot p holds its record
uint32_t lru_cap = 0, lru_head = 0, lru_tail = 0;

// Snapshots of the counters at the last print.
obj_cache_stats_t last_obj;
cache_stats_t last_name, last_readdir, last_fstat;

#define CACHE_ASSERT(cond)                                                                                             \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            pfm_assert_fail(#cond, __FILE__, __LINE__);                                                                \
    } while (0)

void no_memory(int line) { tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, SRC, line, nullptr); }

// x modulo a bucket count n without a division: m = 2^64 / n rounded up.
struct bucket_div_t {
    uint32_t n = 1;
    uint64_t m = 0;
    static bucket_div_t of(uint32_t n) { return bucket_div_t{n, UINT64_C(0xFFFFFFFFFFFFFFFF) / n + 1}; }
    uint32_t mod(uint32_t x) const { return (uint32_t)(((unsigned __int128)(m * x) * n) >> 64); }
};
bucket_div_t hash_div = bucket_div_t::of(1);

uint32_t oid_bucket(const tbs_oid_t *oid, const bucket_div_t &d) { return d.mod(tbs_oid_to_hash32(oid)); }
uint32_t dbid_bucket(int32_t dbid, const bucket_div_t &d) { return d.mod((uint32_t)dbid); }

void lru_set(uint32_t p) { lru_held[p / 64] |= UINT64_C(1) << (p % 64); }
void lru_clear(uint32_t p) { lru_held[p / 64] &= ~(UINT64_C(1) << (p % 64)); }

// The first held slot at or after p (below lru_tail), or lru_tail.
uint32_t lru_next_held(uint32_t p)
{
    while (p < lru_tail) {
        const uint64_t word = lru_held[p / 64] >> (p % 64);
        if (word != 0)
            return std::min(lru_tail, p + (uint32_t)__builtin_ctzll(word));
        p = (p / 64 + 1) * 64;
    }
    return lru_tail;
}

// Moves the listed records to the front of the array, in order (kept out of
// line: it runs once per many releases).
[[gnu::noinline]] void lru_squeeze()
{
    uint32_t to = 0;
    for (uint32_t from = lru_next_held(lru_head); from < lru_tail; from = lru_next_held(from + 1)) {
        cache_obj *o = lru_slots[from];
        lru_clear(from);
        o->lru_pos = to;
        lru_slots[to] = o;
        lru_set(to++);
    }
    lru_head = 0;
    lru_tail = to;
}

// Makes room in the release list for count records: 0, or -1 when out of memory.
int lru_reserve(uint32_t count)
{
    if ((uint64_t)count * LRU_ROOM <= lru_cap)
        return 0;
    const uint64_t want = (std::max<uint64_t>((uint64_t)lru_cap * 3 / 2, (uint64_t)count * LRU_ROOM) + 63) / 64 * 64;
    if (want * sizeof(cache_obj *) > INT32_MAX)
        return -1;
    auto *slots = static_cast<cache_obj **>(stg_realloc(lru_slots, (int)(want * sizeof(cache_obj *))));
    if (slots == nullptr)
        return -1;
    lru_slots = slots;
    auto *held = static_cast<uint64_t *>(stg_realloc(lru_held, (int)(want / 64 * sizeof(uint64_t))));
    if (held == nullptr)
        return -1;
    memset(held + lru_cap / 64, 0, (want - lru_cap) / 64 * sizeof(uint64_t));
    lru_held = held;
    lru_cap = (uint32_t)want;
    return 0;
}

// Appends an unreferenced record; the room was reserved when it was made.
void lru_append(cache_obj *o)
{
    if (lru_tail == lru_cap)
        lru_squeeze();
    o->lru_pos = lru_tail;
    lru_slots[lru_tail] = o;
    lru_set(lru_tail++);
}

// Takes an unreferenced record off the list.
void lru_remove(cache_obj *o) { lru_clear(o->lru_pos); }

// The record released longest ago, or NULL.
cache_obj *lru_first()
{
    lru_head = lru_next_held(lru_head);
    if (lru_head < lru_tail)
        return lru_slots[lru_head];
    lru_head = lru_tail = 0;
    return nullptr;
}

// Record storage: a record starts on a cache line, so its look-up fields
// never straddle two (the heap wrappers' guard header would move it off the
// line, so records come from the aligned allocator itself). A few freed records are kept for the next ones made,
// as an eject is mostly followed at once by a new record and the aligned
// allocator is slow; kept records are poisoned for the address sanitizer.
constexpr size_t REC_LINE = 64, REC_SIZE = (sizeof(cache_obj) + REC_LINE - 1) / REC_LINE * REC_LINE;
constexpr uint32_t REC_SPARE_MAX = 64;
cache_obj *rec_spare[REC_SPARE_MAX];
uint32_t rec_spares = 0;

cache_obj *rec_alloc()
{
    if (rec_spares == 0)
        return static_cast<cache_obj *>(aligned_alloc(REC_LINE, REC_SIZE));
    cache_obj *o = rec_spare[--rec_spares];
    ASAN_UNPOISON_MEMORY_REGION(o, REC_SIZE);
    return o;
}

void rec_free(cache_obj *o)
{
    if (rec_spares == REC_SPARE_MAX) {
        free(o);
        return;
    }
    ASAN_POISON_MEMORY_REGION(o, REC_SIZE);
    rec_spare[rec_spares++] = o;
}

// Returns the kept records to the heap.
void rec_release_spares()
{
    while (rec_spares > 0) {
        cache_obj *o = rec_spare[--rec_spares];
        ASAN_UNPOISON_MEMORY_REGION(o, REC_SIZE);
        free(o);
    }
}

// Unlinks o from a singly linked chain through the given link member.
void chain_remove(cache_obj **head, cache_obj *o, cache_obj *cache_obj::*link)
{
    for (cache_obj **p = head; *p != nullptr; p = &((*p)->*link))
        if (*p == o) {
            *p = o->*link;
            o->*link = nullptr;
            return;
        }
}

// The kind of a record from its meta type; an impossible one panics.
int32_t kind_of(int32_t dbid, uint32_t mtype, const tbs_oid_t *oid)
{
    if (dbid > 0) {
        switch (mtype) {
        case VOB_MTYPE_DIR_ELEM: case VOB_MTYPE_FILE_ELEM: return CACHE_ELEM_OBJ;
        case VOB_MTYPE_VOB: case VOB_MTYPE_DIR_VERSION: case VOB_MTYPE_DO_VERSION: case VOB_MTYPE_SLINK: case VOB_MTYPE_VERSION: case VOB_MTYPE_DO: return CACHE_VER_OBJ;
        case VOB_MTYPE_BRANCH: return CACHE_BRAN_OBJ;
        default: break;
        }
    } else if (dbid < 0) {
        switch (mtype) {
        case VOB_MTYPE_VIEW_PRIVATE: case VOB_MTYPE_VIEW_DO: case VOB_MTYPE_VIEW_SHARED_DO: case VOB_MTYPE_VIEW_BUILT: case VOB_MTYPE_VIEW_UNSHAREABLE_DO: return CACHE_VER_OBJ;
        case VOB_MTYPE_DIR_ELEM: case VOB_MTYPE_DIR_VERSION: case VOB_MTYPE_FILE_ELEM: case VOB_MTYPE_DO_VERSION: case VOB_MTYPE_SLINK: case VOB_MTYPE_VERSION: case VOB_MTYPE_DO: return CACHE_COVER_OBJ;
        default: break;
        }
    }
    char text[TBS_UUID_STR_LEN];
    tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_UNEXPECTED_MTYPE, SRC, __LINE__, nullptr, (long)mtype,
                      tbs_oid_to_str(oid, text));
    PFM_PANIC();
    return 0;
}

// Ejects released records from the head of the list while the size exceeds the limit.
void eject_to(uint32_t limit)
{
    while (lookup_cache.obj_cache_stats.size > limit && lru_first() != nullptr) {
        obj_flush(lru_first());
        lookup_cache.obj_cache_stats.ejects++;
    }
}

// Takes a reference; a record coming off the list is a reclaim.
cache_obj *take_ref(cache_obj *o)
{
    if (o->ref_cnt++ == 0) {
        lru_remove(o);
        lookup_cache.obj_cache_stats.reclaims++;
    }
    return o;
}

// A share of a total, without overflow.
uint32_t percent_of(uint32_t total, unsigned percent) { return (uint32_t)((uint64_t)total * percent / 100); }

void drop_entry_ref(cache_obj **slot, cache_obj *o)
{
    if (*slot == o) {
        *slot = nullptr;
        obj_free(o);
    }
}

} // namespace

// --- Records ----------------------------------------------------------------------------------

cache_obj *obj_alloc_rmap(vob_entry *vob, int32_t dbid, const tbs_oid_t *oid, uint32_t mtype,
                          const tbs_oid_t *rmap_oid, int32_t gen)
{
    eject_to(lookup_cache.obj_cache_max);
    const int32_t kind = kind_of(dbid, mtype, oid);
    cache_obj *o = lru_reserve(lookup_cache.obj_cache_stats.count + 1) == 0 ? rec_alloc() : nullptr;
    if (o == nullptr) {
        no_memory(__LINE__);
        return nullptr;
    }
    static const cache_obj blank{};
    memcpy(o, &blank, sizeof *o); // vector moves: a string store starts too slowly for one record
    lookup_cache.obj_cache_stats.size += CACHE_OBJ_CHARGE;
    lookup_cache.obj_cache_stats.count++;
    o->dbid = dbid;
    o->oid = *oid;
    o->gen = gen;
    o->mtype = mtype;
    o->ref_cnt = 1;
    const uint32_t ob = oid_bucket(oid, hash_div), db = dbid_bucket(dbid, hash_div);
    o->oid_next = oid_hash_tab[ob];
    oid_hash_tab[ob] = o;
    o->dbid_next = dbid_hash_tab[db];
    dbid_hash_tab[db] = o;
    o->otype = kind;
    if (dbid > 0) {
        o->event_time = view_time;
        if (rmap_oid != nullptr)
            o->rmap_oid = *rmap_oid;
    }
    if (vob != nullptr)
        vob->obj_count++;
    o->vob = vob;
    return o;
}

cache_obj *obj_alloc(vob_entry *vob, int32_t dbid, const tbs_oid_t *oid, uint32_t mtype, int32_t gen)
{
    return obj_alloc_rmap(vob, dbid, oid, mtype, nullptr, gen);
}

cache_obj *obj_get(vob_entry *vob, int32_t dbid)
{
    lookup_cache.obj_cache_stats.requests++;
    if (lookup_cache.obj_hash_size == 0)
        return nullptr;
    for (cache_obj *o = dbid_hash_tab[dbid_bucket(dbid, hash_div)]; o != nullptr; o = o->dbid_next)
        if (o->dbid == dbid && o->vob == vob) {
            lookup_cache.obj_cache_stats.hits++;
            return take_ref(o);
        }
    return nullptr;
}

cache_obj *obj_get_by_oid(vob_entry *vob, const tbs_oid_t *oid, int cover)
{
    lookup_cache.obj_cache_stats.requests++;
    if (lookup_cache.obj_hash_size == 0)
        return nullptr;
    for (cache_obj *o = oid_hash_tab[oid_bucket(oid, hash_div)]; o != nullptr; o = o->oid_next)
        if (o->vob == vob && tbs_oid_eq(&o->oid, oid) && (o->otype == CACHE_COVER_OBJ) == (cover == 1)) {
            lookup_cache.obj_cache_stats.hits++;
            return take_ref(o);
        }
    return nullptr;
}

cache_obj *obj_get_or_stamp(vob_entry *vob, int32_t dbid)
{
    cache_obj *obj = obj_get(vob, dbid);
    if (obj == nullptr)
        fstat_update_lvut(vob, nullptr, 2);
    return obj;
}

cache_obj *obj_inc_ref(cache_obj *obj) { return take_ref(obj); }

void obj_free(cache_obj *obj)
{
    if (obj == nullptr)
        return;
    CACHE_ASSERT((obj)->ref_cnt != 0);
    if (--obj->ref_cnt == 0)
        lru_append(obj);
}

void obj_set_elem(cache_obj *dep, cache_obj *elem)
{
    CACHE_ASSERT(dep->otype == CACHE_VER_OBJ || dep->otype == CACHE_BRAN_OBJ);
    CACHE_ASSERT(elem->otype == CACHE_ELEM_OBJ && dep->elem == nullptr);
    dep->elem = obj_inc_ref(elem);
    dep->sibling = elem->elem;
    elem->elem = dep;
}

void obj_set_cover(cache_obj *obj, cache_obj *cover)
{
    CACHE_ASSERT(cover->otype == CACHE_COVER_OBJ && obj->otype != CACHE_COVER_OBJ);
    CACHE_ASSERT(obj->cover_obj == nullptr && cover->cover_obj == nullptr);
    obj->cover_obj = obj_inc_ref(cover);
    cover->cover_obj = obj;
}

void obj_flush(cache_obj *obj)
{
    // Nothing may free obj while it is taken apart.
    fstat_flush(obj);
    CACHE_ASSERT(obj->fep == nullptr);
    // Names that select the object or lie in it go with it.
    store_upkeep().obj_leaving(obj);
    CACHE_ASSERT(obj->parent_list == nullptr && obj->name_list == nullptr && obj->readdir_list == nullptr);
    vob_entry *vob = obj->vob;
    switch (obj->otype) {
    case CACHE_ELEM_OBJ:
        while (obj->elem != nullptr) {
            obj_flush(obj->elem);
            lookup_cache.obj_cache_stats.flushes++;
        }
        if (vob != nullptr)
            drop_entry_ref(&vob->root_elem_obj, obj);
        break;
    case CACHE_VER_OBJ:
    case CACHE_BRAN_OBJ:
        if (obj->elem != nullptr) {
            cache_obj *elem = obj->elem;
            chain_remove(&elem->elem, obj, &cache_obj::sibling);
            obj->elem = nullptr;
            obj_free(elem);
        }
        if (obj->otype == CACHE_VER_OBJ && vob != nullptr)
            drop_entry_ref(&vob->vob_obj, obj);
        break;
    case CACHE_COVER_OBJ:
        if (obj->cover_obj != nullptr) {
            obj_flush(obj->cover_obj);
            lookup_cache.obj_cache_stats.flushes++;
        }
        break;
    default:
        PFM_PANIC();
    }
    if (obj->otype != CACHE_COVER_OBJ && obj->cover_obj != nullptr) {
        cache_obj *cover = obj->cover_obj;
        CACHE_ASSERT(cover->cover_obj == obj);
        cover->cover_obj = nullptr;
        obj->cover_obj = nullptr;
        obj_free(cover);
    }
    if (vob != nullptr)
        vob->obj_count--;
    obj->vob = nullptr;
    CACHE_ASSERT(obj->ref_cnt <= 1);
    chain_remove(&oid_hash_tab[oid_bucket(&obj->oid, hash_div)], obj, &cache_obj::oid_next);
    chain_remove(&dbid_hash_tab[dbid_bucket(obj->dbid, hash_div)], obj, &cache_obj::dbid_next);
    if (obj->ref_cnt == 0)
        lru_remove(obj);
    lookup_cache.obj_cache_stats.size -= CACHE_OBJ_CHARGE;
    lookup_cache.obj_cache_stats.count--;
    rec_free(obj);
    lookup_cache.obj_cache_stats.flushes++;
}

cache_obj *obj_2elem(cache_obj *obj)
{
    switch (obj->otype) {
    case CACHE_ELEM_OBJ: return obj;
    case CACHE_VER_OBJ: return obj->elem != nullptr ? obj->elem : obj;
    case CACHE_BRAN_OBJ: return obj->elem;
    default: PFM_PANIC();
    }
    return nullptr;
}

cache_obj *obj_2view_obj(cache_obj *obj)
{
    if (obj->dbid < 0)
        return obj;
    if (obj->otype == CACHE_ELEM_OBJ)
        return obj->cover_obj;
    cache_obj *elem = obj->elem;
    if (obj->otype == CACHE_VER_OBJ && obj->cover_obj != nullptr)
        return obj->cover_obj;
    return elem != nullptr ? elem->cover_obj : nullptr;
}

const char *obj_2str(cache_obj *obj) { return view_dbid2str(obj->vob, obj->dbid); }

// --- Covers ------------------------------------------------------------------------------------

bool obj_is_cover_mtype(uint32_t mtype)
{
    switch (mtype) {
    case VOB_MTYPE_DIR_ELEM: case VOB_MTYPE_DIR_VERSION: case VOB_MTYPE_FILE_ELEM: case VOB_MTYPE_DO_VERSION: case VOB_MTYPE_SLINK: case VOB_MTYPE_VERSION: case VOB_MTYPE_DO: return true;
    default: return false;
    }
}

void obj_unexpected_mtype(int line, uint32_t mtype, const tbs_oid_t *oid)
{
    char text[TBS_UUID_STR_LEN];
    tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_UNEXPECTED_MTYPE, "lib/view/server/locate", line, nullptr,
                      (long)mtype, tbs_oid_to_str(oid, text));
}

tbs_status_t locate_cover_set(cache_obj *obj, int32_t view_dbid, int32_t gen)
{
    if (!obj_is_cover_mtype(obj->mtype)) {
        obj_unexpected_mtype(__LINE__, obj->mtype, &obj->oid);
        return TBS_ST_LENSD_ERROR;
    }
    cache_obj *cover = obj_alloc(obj->vob, view_dbid, &obj->oid, obj->mtype, gen);
    if (cover == nullptr)
        return TBS_ST_LENSD_ERROR;
    obj_set_cover(obj, cover);
    obj_free(cover); // the repository object holds the record's reference
    return 0;
}

// --- Budget ------------------------------------------------------------------------------------

namespace {

// Budget units of the caches other than the directory cache.
uint32_t units_of(uint32_t total, uint32_t readdir) { return (total - readdir) / UNIT_BYTES; }

} // namespace

tbs_status_t obj_cache_init(uint32_t *name_bytes)
{
    // The release list starts empty: no record exists before this.
    lookup_cache.readdir_cache_percent = 40;
    if (lensd.view_cache_size < CACHE_FLOOR)
        lensd.view_cache_size = CACHE_FLOOR;
    unsigned pct = 0;
    if (locbroker_get_rt_param(11, &pct) == 0 && pct >= 1 && pct <= 99)
        lookup_cache.readdir_cache_percent = pct;
    lookup_cache.readdir_max = percent_of(lensd.view_cache_size, lookup_cache.readdir_cache_percent);
    const uint32_t units = units_of(lensd.view_cache_size, lookup_cache.readdir_max);
    lookup_cache.obj_cache_max = units * UNIT_OBJ;
    lookup_cache.obj_hash_size = units * 2;
    hash_div = bucket_div_t::of(lookup_cache.obj_hash_size);
    oid_hash_tab = static_cast<cache_obj **>(stg_malloc((int)(lookup_cache.obj_hash_size * sizeof(cache_obj *))));
    dbid_hash_tab = static_cast<cache_obj **>(stg_malloc((int)(lookup_cache.obj_hash_size * sizeof(cache_obj *))));
    if (oid_hash_tab == nullptr || dbid_hash_tab == nullptr) {
        no_memory(__LINE__);
        stg_free(oid_hash_tab);
        stg_free(dbid_hash_tab);
        oid_hash_tab = dbid_hash_tab = nullptr;
        lookup_cache.obj_hash_size = 0;
        return TBS_ST_LENSD_ERROR;
    }
    memset(oid_hash_tab, 0, lookup_cache.obj_hash_size * sizeof(cache_obj *));
    memset(dbid_hash_tab, 0, lookup_cache.obj_hash_size * sizeof(cache_obj *));
    if (fstat_cache_init(units * UNIT_FSTAT) != 0)
        return TBS_ST_LENSD_ERROR;
    *name_bytes = units * UNIT_NAME;
    return 0;
}

tbs_status_t cache_reset_ht(uint32_t buckets)
{
    if (buckets < lookup_cache.obj_cache_stats.count)
        buckets = lookup_cache.obj_cache_stats.count;
    if (buckets > MAX_BUCKETS)
        buckets = MAX_BUCKETS;
    if (buckets == 0)
        buckets = 1;
    auto *noid = static_cast<cache_obj **>(stg_malloc((int)(buckets * sizeof(cache_obj *))));
    auto *ndbid = static_cast<cache_obj **>(stg_malloc((int)(buckets * sizeof(cache_obj *))));
    if (noid == nullptr || ndbid == nullptr) {
        no_memory(__LINE__);
        stg_free(noid);
        stg_free(ndbid);
        return TBS_ST_ERROR;
    }
    memset(noid, 0, buckets * sizeof(cache_obj *));
    memset(ndbid, 0, buckets * sizeof(cache_obj *));
    const bucket_div_t div = bucket_div_t::of(buckets);
    uint32_t obj_count = 0;
    for (uint32_t b = 0; b < lookup_cache.obj_hash_size; b++)
        for (cache_obj *o = oid_hash_tab[b], *next; o != nullptr; o = next) {
            next = o->oid_next;
            cache_obj **head = &noid[oid_bucket(&o->oid, div)];
            o->oid_next = *head;
            *head = o;
            obj_count++;
        }
    CACHE_ASSERT(obj_count == lookup_cache.obj_cache_stats.count);
    for (uint32_t b = 0; b < lookup_cache.obj_hash_size; b++)
        for (cache_obj *o = dbid_hash_tab[b], *next; o != nullptr; o = next) {
            next = o->dbid_next;
            cache_obj **head = &ndbid[dbid_bucket(o->dbid, div)];
            o->dbid_next = *head;
            *head = o;
            obj_count++;
        }
    CACHE_ASSERT(obj_count == lookup_cache.obj_cache_stats.count * 2);
    stg_free(oid_hash_tab);
    stg_free(dbid_hash_tab);
    oid_hash_tab = noid;
    dbid_hash_tab = ndbid;
    lookup_cache.obj_hash_size = buckets;
    hash_div = div;
    return 0;
}

tbs_status_t cache_set_values(int count, const uint32_t *pairs)
{
    for (int i = 0; i < count; i++) {
        const uint32_t key = pairs[2 * i], value = pairs[2 * i + 1];
        if (key == 1) {
            cache_print_stats();
            continue;
        }
        if (key != 0 || (value != 0 && value < CACHE_FLOOR))
            continue;
        unsigned total = value;
        if (write_cache_size(&total) != 0)
            return TBS_ST_ERROR;
        if (total == 0)
            continue;
        const unsigned old_total = lensd.view_cache_size;
        const uint32_t old_readdir = lookup_cache.readdir_max, old_obj = lookup_cache.obj_cache_max;
        lensd.view_cache_size = total;
        lookup_cache.readdir_max = percent_of(total, lookup_cache.readdir_cache_percent);
        const uint32_t units = units_of(total, lookup_cache.readdir_max);
        lookup_cache.obj_cache_max = units * UNIT_OBJ;
        const tbs_status_t st = cache_reset_ht(units * 2);
        if (st != 0) {
            lensd.view_cache_size = old_total;
            lookup_cache.readdir_max = old_readdir;
            lookup_cache.obj_cache_max = old_obj;
            return st;
        }
        eject_to(lookup_cache.obj_cache_max);
        lookup_cache.fstat_max = units * UNIT_FSTAT;
        lookup_cache.name_max = units * UNIT_NAME;
    }
    return 0;
}

// --- Flushes -----------------------------------------------------------------------------------

namespace {

// Flushes the entry's records (all, or those of one rolemap).
void flush_vob_records(vob_entry *vob, const tbs_oid_t *rmap_oid)
{
    for (uint32_t b = 0; b < lookup_cache.obj_hash_size; b++) {
        cache_obj *o = dbid_hash_tab[b];
        while (o != nullptr) {
            if (o->vob != vob || (rmap_oid != nullptr && !tbs_oid_eq(&o->rmap_oid, rmap_oid))) {
                o = o->dbid_next;
                continue;
            }
            obj_flush(o);
            lookup_cache.obj_cache_stats.flushes++;
            // A flush may take its element, dependents or cover with it,
            // wherever they lie in the chain: go on from the bucket's head.
            o = dbid_hash_tab[b];
        }
    }
}

} // namespace

void cache_flush_vob(vob_entry *vob)
{
    flush_vob_records(vob, nullptr);
    fstat_update_lvut(vob, nullptr, 3);
    acl_cache_enforcement_invalidate_entry(vob);
    acl_cache_flush_vob(vob);
}

void cache_flush_vob_rmap_oid(vob_entry *vob, const tbs_oid_t *rmap_oid)
{
    const bool all = tbs_oid_eq(rmap_oid, &TBS_OID_NULL);
    flush_vob_records(vob, all ? nullptr : rmap_oid);
    fstat_update_lvut(vob, nullptr, 3);
    if (all)
        acl_cache_flush_vob(vob);
    else
        acl_cache_invalidate_entry(vob, rmap_oid);
}

void obj_cache_flush_unowned(void) { flush_vob_records(nullptr, nullptr); }

void cache_reset_all(void)
{
    // Names first: they hold references on their directories.
    for (uint32_t b = 0; b < lookup_cache.obj_hash_size; b++)
        for (cache_obj *o = dbid_hash_tab[b]; o != nullptr; o = o->dbid_next)
            store_upkeep().obj_leaving(o);
    // Versions and branches first: each holds a reference on its element,
    // which can then go with at most one reference left.
    for (int pass = 0; pass < 2; pass++)
        for (uint32_t b = 0; b < lookup_cache.obj_hash_size; b++)
            for (cache_obj *o = dbid_hash_tab[b]; o != nullptr;) {
                if (pass == 0 && o->otype != CACHE_VER_OBJ && o->otype != CACHE_BRAN_OBJ) {
                    o = o->dbid_next;
                    continue;
                }
                o->ref_cnt = o->ref_cnt > 1 ? 1 : o->ref_cnt;
                if (o->vob != nullptr) {
                    if (o->vob->vob_obj == o)
                        o->vob->vob_obj = nullptr;
                    if (o->vob->root_elem_obj == o)
                        o->vob->root_elem_obj = nullptr;
                }
                obj_flush(o);
                o = dbid_hash_tab[b]; // a flush may take others of the chain with it
            }
    fstat_cache_flush();
    stg_free(oid_hash_tab);
    stg_free(dbid_hash_tab);
    oid_hash_tab = dbid_hash_tab = nullptr;
    lookup_cache.obj_hash_size = 0;
    hash_div = bucket_div_t::of(1);
    rec_release_spares();
    stg_free(lru_slots);
    stg_free(lru_held);
    lru_slots = nullptr;
    lru_held = nullptr;
    lru_cap = lru_head = lru_tail = 0;
    lookup_cache.obj_cache_stats = {};
    last_obj = {};
    lookup_cache.name_cache_stats = lookup_cache.readdir_cache_stats = {};
    last_name = last_readdir = last_fstat = {};
    memset(lookup_cache.lvut_stats, 0, sizeof lookup_cache.lvut_stats);
}

// --- Statistics --------------------------------------------------------------------------------

namespace {

double pct(double part, double whole) { return whole != 0 ? 100.0 * part / whole : 0.0; }

// The line pair of the directory or stat cache for the interval since the
// last print, when it had requests; then a new interval starts.
void print_interval(const char *fmt, cache_stats_t &s, cache_stats_t &last, uint32_t limit)
{
    if (s.requests == last.requests)
        return;
    const double reqs = s.requests - last.requests;
    printf(fmt, (long)s.count, s.size / 1024.0, pct(s.size, limit), (long)reqs, pct(s.hits - last.hits, reqs),
           s.flushes, s.ejects);
    s.flushes = s.ejects = 0;
    last = s;
}

} // namespace

namespace {

// The repository event counters with events since the last print; each
// cell printed is reset.
void print_event_counts()
{
    bool header = false;
    for (int op = 0; op < VOB_EV_OPS; op++)
        for (int kind = 0; kind < VOB_EV_KINDS; kind++) {
            vob_evcount_t &c = vob_state.vob_evcounts[op][kind];
            if (c.events == 0)
                continue;
            if (!header) {
                printf("    VOB event flushes:\n");
                header = true;
            }
            printf("      %s:%s:\t%d:", vob_opnames[op] != nullptr ? vob_opnames[op] : "unknown op",
                   vob_evnames[kind] != nullptr ? vob_evnames[kind] : "unknown evtype", (int)c.events);
            const struct {
                const char *cache;
                uint32_t n;
            } flushes[] = {{"obj", c.obj}, {"fstat", c.fstat}, {"lookup", c.lookup}, {"rddir", c.rddir}};
            for (const auto &f : flushes)
                if (f.n != 0)
                    printf(" %s: %d", f.cache, (int)f.n);
            printf("\n");
            c = vob_evcount_t{};
        }
}

} // namespace

void cache_print_stats(void)
{
    if (lookup_cache.name_cache_stats.requests != last_name.requests) {
        const cache_stats_t &s = lookup_cache.name_cache_stats;
        const double reqs = s.requests - last_name.requests;
        printf("    Lookup cache %4ld (%4.1fK) %3.0f%%, %4ld reqs, %3.0f%% hits %3.0f%% bh miss\n\t%u flushes, %u "
               "ejects\n",
               (long)s.count, s.size / 1024.0, pct(s.size, lookup_cache.name_max), (long)reqs, pct(s.hits - last_name.hits, reqs),
               pct(s.bh_misses - last_name.bh_misses, reqs), s.flushes, s.ejects);
        lookup_cache.name_cache_stats.flushes = lookup_cache.name_cache_stats.ejects = 0;
        last_name = lookup_cache.name_cache_stats;
    }
    print_interval("    Dir cache    %4ld (%4.1fK) %3.0f%%, %4ld reqs, %3.0f%% hits\n\t%u flushes, %u ejects\n",
                   lookup_cache.readdir_cache_stats, last_readdir, lookup_cache.readdir_max);
    print_interval("    Stat cache   %4ld (%4.1fK) %3.0f%%, %4ld reqs, %3.0f%% hits,\n\t%u flushes, %u ejects\n",
                   lookup_cache.fstat_cache_stats, last_fstat, lookup_cache.fstat_max);
    if (lookup_cache.obj_cache_stats.requests != last_obj.requests) {
        const obj_cache_stats_t &s = lookup_cache.obj_cache_stats;
        const double reqs = s.requests - last_obj.requests;
        printf("    Object cache %4ld (%4.1fK) %3.0f%%, %4ld reqs, %3.0f%% hits, %3.0f%% reclaims\n\t%d flushes, %d "
               "ejects\n",
               (long)s.count, s.size / 1024.0, pct(s.size, lookup_cache.obj_cache_max), (long)reqs,
               pct(s.hits - last_obj.hits, reqs), pct(s.reclaims - last_obj.reclaims, reqs), (int)s.flushes,
               (int)s.ejects);
        lookup_cache.obj_cache_stats.flushes = lookup_cache.obj_cache_stats.ejects = 0;
        last_obj = lookup_cache.obj_cache_stats;
    }
    if (IMSG_TRACING("view", 1))
        print_event_counts();
    static const char *const lvut_names[5] = {"cached objects removed", "cached objects updated",
                                              "non-cached objects updated", "vob was flushed", "VOB was changed"};
    printf("LVUT statistics:\n");
    for (int i = 0; i < 5; i++) {
        printf("%26s: %6d\n", lvut_names[i], (int)lookup_cache.lvut_stats[i]);
        lookup_cache.lvut_stats[i] = 0;
    }
    acl_cache_print_stats();
    fflush(stdout);
    imsg_drain_pipes();
}

tbs_status_t cache_get_stats(int *index, uint32_t **vector, int short_form)
{
    const unsigned words = short_form ? 80 : 94;
    if (svrstats_vector_reserve(vector, *index, short_form ? 82 : 94) != 0) {
        no_memory(__LINE__);
        return TBS_ST_LENSD_ERROR;
    }
    uint32_t *v = *vector + *index;
    uint32_t key = 0;
    auto put = [&](uint32_t value) {
        *v++ = key++;
        *v++ = value;
    };
    const cache_stats_t &n = lookup_cache.name_cache_stats, &d = lookup_cache.readdir_cache_stats, &f = lookup_cache.fstat_cache_stats;
    const obj_cache_stats_t &o = lookup_cache.obj_cache_stats;
    put(n.count), put(n.size), put(lookup_cache.name_max), put(n.requests - last_name.requests), put(n.hits - last_name.hits);
    put(n.requests), put(n.hits), put(n.bh_misses - last_name.bh_misses), put(n.bh_misses);
    put(d.count), put(d.size), put(lookup_cache.readdir_max), put(d.requests - last_readdir.requests);
    put(d.hits - last_readdir.hits), put(d.requests), put(d.hits);
    put(f.count), put(f.size), put(lookup_cache.fstat_max), put(f.requests - last_fstat.requests), put(f.hits - last_fstat.hits);
    put(f.requests), put(f.hits);
    put(o.count), put(o.size), put(lookup_cache.obj_cache_max), put(o.requests - last_obj.requests), put(o.hits - last_obj.hits);
    put(o.requests), put(o.hits), put(o.reclaims - last_obj.reclaims), put(o.reclaims);
    put(n.flushes), put(n.ejects), put(d.flushes), put(d.ejects), put(f.flushes), put(f.ejects), put(o.flushes);
    put(o.ejects);
    if (!short_form) {
        uint32_t acl[6];
        acl_cache_get_stats(&acl[0], &acl[1], &acl[2], &acl[3], &acl[4], &acl[5]);
        for (uint32_t a : acl)
            put(a);
        put(lensd.view_cache_size);
    }
    PFM_ASSERT(key * 2 == words);
    *index += (int)words;
    return 0;
}

void print_object_cache(void)
{
    printf("\n========================================\n");
    printf("Object Cache \n");
    printf("========================================\n");
    printf("%3s %6s %6s %3s %6s %10s %6s %6s %8s %-30s\n", "hsh", "object", "cover", "ref", "fstat", "event time",
           "flags", "mtype", "dbid", "rmapdbid");
    for (uint32_t b = 0; b < lookup_cache.obj_hash_size; b++)
        for (const cache_obj *o = oid_hash_tab[b]; o != nullptr; o = o->oid_next) {
            char text[TBS_UUID_STR_LEN];
            printf("%03d %6p %6p %03d %6p %10ld %06x %06x %08lx %s ", (int)b, (const void *)o,
                   (const void *)o->cover_obj, (int)o->ref_cnt, (const void *)o->fep, (long)o->event_time.tv_sec,
                   (unsigned)o->flags, (unsigned)o->mtype, (unsigned long)(uint32_t)o->dbid,
                   tbs_oid_to_str(&o->rmap_oid, text));
            if (o->vob != nullptr)
                printf("%-s ", o->vob->name != nullptr ? o->vob->name : "");
            printf("\n");
            fflush(stdout);
        }
}
