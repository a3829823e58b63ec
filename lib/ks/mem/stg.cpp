// Storage areas and heap wrappers.
#include "lib/ks/mem/stg.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/vlthread.h"

// Hands out memory in two ways: heap blocks, optionally framed by guard bytes, and areas that
// carve allocations from chunks and release them together. An area's record and chunks come from
// the heap wrappers, so they carry guards too when guard mode is on. Each area has its own mutex,
// and a global table protected by stg_area_crit records the live areas for stg_dump. A request
// takes room in the newest chunk, then in an older one, and makes a new chunk only when none has
// enough.
static const char *const stg_texts[] = {
    "Storage area 0x%08lX: corrupted at 0x%08lX.\n",
    "No more memory available.\n",
    "Heap block 0x%08lX: end overwritten at 0x%08lX.\n",
    "(stg) Heap block 0x%08lX: allocated (size %u).\n",
    "(stg) Heap block 0x%08lX: freeing block.\n",
    "(stg) Area 0x%08lX: allocated 0x%08lX (size %u).\n",
    "(stg) Area 0x%08lX: created chunk 0x%08lX (size %u).\n",
    "(stg) Area 0x%08lX: freeing chunk 0x%08lX.\n",
    "(stg) Area 0x%08lX: clearing area.\n",
    "(stg) Area 0x%08lX: created area.\n",
    "(stg) Area 0x%08lX: deleting area.\n",
    "(stg) area 0x%08lX: allocd=%lu used=%lu #chks=%d 1st=%lu base=%lu des=%lu gf=%.2f\n",
    "(stg)   chunk 0x%08lX: size=%lu avail=%lu data=0x%08lX prev=0x%08lX\n",
    "(stg) Heap block 0x%08lX: reallocated as 0x%08lX: (size %u).\n",
};
static const uint16_t stg_numbers[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const imsg_msg_table_t _stg_ks_msg_table = imsg_catalogue("ks_lib", "ks/stg", 6, stg_texts, stg_numbers);

// These values are indexes into stg_texts, so both must keep the same order.
enum { STG_MSG_AREA_CORRUPT, STG_MSG_NOMEM, STG_MSG_HEAP_CORRUPT, STG_MSG_HEAP_ALLOC, STG_MSG_HEAP_FREE,
       STG_MSG_AREA_ALLOC, STG_MSG_CHUNK_NEW, STG_MSG_CHUNK_FREE, STG_MSG_AREA_CLEAR, STG_MSG_AREA_NEW,
       STG_MSG_AREA_DELETE, STG_MSG_DUMP_AREA, STG_MSG_DUMP_CHUNK, STG_MSG_HEAP_REALLOC };

// Allocations advance used by multiples of 8 and never past size; single allocations are not given
// back.
struct stg_chunk_t {
    uint32_t used;
    stg_chunk_t *next; // the chunk made before it
    size_t size;
    unsigned char *data;
};

// Sizes, flags and the chunk list are changed under mutex once the area is in use; slot is the
// area's index in the table.
struct stg_area_rec_t {
    stg_chunk_t *chunks; // newest first
    size_t first_size;
    size_t incr;
    size_t total;
    // Sum of the nominal chunk sizes, without the extra room added for large requests; total
    // counts the real sizes.
    size_t desired_total;
    float growth;
    int slot;
    int zero;
    // Set by stg_set_incr; it makes the second chunk use incr even when a growth factor is set.
    int incr_set;
    vlthread_mutex_t mutex;
};

// Guards the table, its bitmap and the slot count. stg_dump takes an area's mutex while holding
// this one, so code holding an area's mutex must not wait for this lock.
vlthread_mutex_t stg_area_crit = VLTHREAD_MUTEX_INITIALIZER_NORAISE;
static stg_area_rec_t **stg_area_tab = nullptr;
static uint32_t *stg_area_tab_bitmap = nullptr;
static int stg_area_tab_slots = 0;

static inline unsigned long ul(const void *p) { return (unsigned long)(uintptr_t)p; }

static inline bool stg_tracing(int level) { return IMSG_TRACING("ks/stg", level); }

static void stg_nomem(void)
{
    imsg_print(IMSG_ERROR, &_stg_ks_msg_table, STG_MSG_NOMEM);
    errno = ENOMEM;
}

// --- Heap wrappers ------------------------------------------------------------------------

// Guard mode: 0 undecided, 1 off, 2 on. Decided at the first heap allocation
// and kept, so every block is freed in the mode it was made in.
static std::atomic<int> stg_guard_state{0};

static int stg_guard_decide(void)
{
    int g = stg_guard_state.load(std::memory_order_acquire);
    if (__builtin_expect(g != 0, 1)) return g;
    // The trace test allocates nothing through these wrappers.
    int want = stg_tracing(1) ? 2 : 1;
    int expected = 0;
    // Threads racing here may compute different wishes; the first exchange wins and the reload
    // below gives all of them that one result.
    stg_guard_state.compare_exchange_strong(expected, want);
    return stg_guard_state.load();
}

int stg_guard_mode(void) { return stg_guard_decide() == 2; }

static const uint64_t STG_FREED_PATTERN = 0x41EBD5B7DDE00000ULL;
// Bytes before the user data. The block's length sits in the first four, and stepping by 8 keeps
// the data 8-aligned.
#define STG_HDR 8

static inline size_t stg_round8(size_t n) { return (n + 7) & ~(size_t)7; }

static void stg_guard_fill(unsigned char *host, size_t n)
{
    // For n = 13, m is 16: the length is at 0, data fills bytes 8 to 20, and 11 guard bytes fill
    // 21 to 31 of a 32-byte host block. There are always at least 8 guard bytes.
    size_t m = stg_round8(n);
    uint32_t len = (uint32_t)n;
    memcpy(host, &len, sizeof len);
    memset(host + STG_HDR + n, 0xAA, m - n + 8);
}

static void stg_guard_check(unsigned char *host)
{
    uint32_t n;
    memcpy(&n, host, sizeof n);
    size_t m = stg_round8(n);
    unsigned char *g = host + STG_HDR + n;
    for (size_t i = 0; i < m - n + 8; i++) {
        // Only the first damaged byte is reported, and the caller carries on. The guard's position
        // comes from the stored length, so the header has to be intact for the check to mean
        // anything.
        if (g[i] != 0xAA) {
            imsg_print(IMSG_ERROR, &_stg_ks_msg_table, STG_MSG_HEAP_CORRUPT, ul(host + STG_HDR), ul(g + i));
            break;
        }
    }
}

void *stg_malloc(int n)
{
    // A request for 0 or fewer bytes becomes 1, so that a successful call returns a block of its
    // own.
    size_t sz = n <= 0 ? 1 : (size_t)n;
    void *p;
    if (stg_guard_decide() == 2) {
        size_t m = stg_round8(sz);
        auto *host = static_cast<unsigned char *>(malloc(m + 16));
        if (host == nullptr) {
            stg_nomem();
            return nullptr;
        }
        // Fresh data reads as 0xFF in guard mode; without it the bytes are whatever malloc left.
        memset(host + STG_HDR, 0xFF, sz);
        stg_guard_fill(host, sz);
        p = host + STG_HDR;
    } else {
        p = malloc(sz);
        if (p == nullptr) {
            stg_nomem();
            return nullptr;
        }
    }
    // The cheap verbosity test comes first and spares the trace lookup in normal runs.
    if (imsg_get_desired_verbosity() > 4 && stg_tracing(5))
        imsg_print(IMSG_TRACE, &_stg_ks_msg_table, STG_MSG_HEAP_ALLOC, ul(p), (unsigned)sz);
    return p;
}

void *stg_realloc(void *p, int n)
{
    if (p == nullptr) return stg_malloc(n);
    size_t sz = n <= 0 ? 1 : (size_t)n;
    void *q;
    if (stg_guard_decide() == 2) {
        auto *host = static_cast<unsigned char *>(p) - STG_HDR;
        // The old guards are checked before realloc, which may move the block or cut it short.
        stg_guard_check(host);
        auto *nh = static_cast<unsigned char *>(realloc(host, stg_round8(sz) + 16));
        if (nh == nullptr) {
            stg_nomem();
            return nullptr;
        }
        // Length and guards are rewritten for the new size only after realloc succeeded, so a
        // failed call leaves the old block usable. Bytes added by growing get no fill.
        stg_guard_fill(nh, sz);
        q = nh + STG_HDR;
    } else {
        q = realloc(p, sz);
        if (q == nullptr) {
            stg_nomem();
            return nullptr;
        }
    }
    if (imsg_get_desired_verbosity() > 4 && stg_tracing(5))
        imsg_print(IMSG_TRACE, &_stg_ks_msg_table, STG_MSG_HEAP_REALLOC, ul(p), ul(q), (unsigned)sz);
    return q;
}

void stg_free(void *p)
{
    if (p == nullptr) return;
    if (imsg_get_desired_verbosity() > 4 && stg_tracing(5))
        imsg_print(IMSG_TRACE, &_stg_ks_msg_table, STG_MSG_HEAP_FREE, ul(p));
    if (stg_guard_decide() == 2) {
        auto *host = static_cast<unsigned char *>(p) - STG_HDR;
        stg_guard_check(host);
        uint32_t n;
        // The length must be read before the loop below overwrites the header.
        memcpy(&n, host, sizeof n);
        size_t total = stg_round8(n) + 16;
        // total is a multiple of 8, so the pattern covers the header, the data and the guards
        // completely.
        for (size_t off = 0; off + 8 <= total; off += 8) memcpy(host + off, &STG_FREED_PATTERN, 8);
        free(host);
    } else {
        free(p);
    }
}

char *stg_strdup(const char *s)
{
    size_t len = strlen(s);
    // The extra byte holds the terminator, which the copy below includes.
    auto *c = static_cast<char *>(stg_malloc((int)(len + 1)));
    if (c != nullptr) memcpy(c, s, len + 1);
    return c;
}

// --- Area table ------------------------------------------------------------------------------

static bool stg_table_take_slot(stg_area_rec_t *a)
{
    vlthread_locked held(&stg_area_crit);
    if (stg_area_tab == nullptr) {
        stg_area_tab = static_cast<stg_area_rec_t **>(calloc(512, sizeof(stg_area_rec_t *)));
        stg_area_tab_bitmap = static_cast<uint32_t *>(calloc(512 / 32, sizeof(uint32_t)));
        if (stg_area_tab == nullptr || stg_area_tab_bitmap == nullptr) {
            // One of the two may have been allocated, and free accepts null. Resetting both
            // pointers lets the next call try again from the start.
            free(stg_area_tab);
            free(stg_area_tab_bitmap);
            stg_area_tab = nullptr;
            stg_area_tab_bitmap = nullptr;
            return false;
        }
        stg_area_tab_slots = 512;
    }
    int slot = -1;
    for (int w = 0; w < stg_area_tab_slots / 32 && slot < 0; w++) {
        // The lowest clear bit of the first word that isn't full: if word 0 is full and word 1 is
        // 0xF, the bit is 4 and the slot is 36.
        if (stg_area_tab_bitmap[w] != 0xFFFFFFFFu) slot = w * 32 + __builtin_ctz(~stg_area_tab_bitmap[w]);
    }
    if (slot < 0) {
        slot = stg_area_tab_slots;
        // A full table doubles, from 512 to 1024 slots for instance, and the first new slot, 512,
        // is taken. Rounding to 32 keeps the bitmap in whole words.
        int nslots = stg_area_tab_slots * 2;
        if (nslots < slot + 1) nslots = slot + 1;
        nslots = (nslots + 31) & ~31;
        auto *nt = static_cast<stg_area_rec_t **>(calloc((size_t)nslots, sizeof(stg_area_rec_t *)));
        auto *nb = static_cast<uint32_t *>(calloc((size_t)nslots / 32, sizeof(uint32_t)));
        if (nt == nullptr || nb == nullptr) {
            free(nt);
            free(nb);
            return false;
        }
        // Both copies are complete before the old arrays are freed, and a failed allocation above
        // leaves the old table in force.
        memcpy(nt, stg_area_tab, (size_t)stg_area_tab_slots * sizeof(stg_area_rec_t *));
        memcpy(nb, stg_area_tab_bitmap, (size_t)stg_area_tab_slots / 32 * sizeof(uint32_t));
        free(stg_area_tab);
        free(stg_area_tab_bitmap);
        stg_area_tab = nt;
        stg_area_tab_bitmap = nb;
        stg_area_tab_slots = nslots;
    }
    stg_area_tab[slot] = a;
    stg_area_tab_bitmap[slot / 32] |= 1u << (slot % 32);
    a->slot = slot;
    return true;
}

static void stg_table_drop_slot(stg_area_rec_t *a)
{
    vlthread_locked held(&stg_area_crit);
    // Nothing is cleared unless the table really holds this area at that index.
    if (a->slot >= 0 && a->slot < stg_area_tab_slots && stg_area_tab[a->slot] == a) {
        stg_area_tab[a->slot] = nullptr;
        stg_area_tab_bitmap[a->slot / 32] &= ~(1u << (a->slot % 32));
    }
}

// --- Areas ---------------------------------------------------------------------------------------

static stg_area_t stg_create_area_common(int size, bool quiet)
{
    auto *a = static_cast<stg_area_rec_t *>(stg_malloc(sizeof(stg_area_rec_t)));
    // stg_malloc has already printed the out-of-memory message here, while a table failure below
    // has to print its own.
    if (a == nullptr) return STG_AREA_NULL;
    size_t s = size <= 0 ? 8 : (size_t)size;
    a->chunks = nullptr;
    a->first_size = s;
    a->incr = s;
    a->total = 0;
    a->desired_total = 0;
    a->growth = 0.0f;
    a->slot = -1;
    a->zero = 0;
    a->incr_set = 0;
    // The mutex must be ready before the area enters the table, because stg_dump may find and lock
    // it from then on.
    vlthread_mutex_init(&a->mutex);
    if (!stg_table_take_slot(a)) {
        vlthread_mutex_destroy(&a->mutex);
        stg_free(a);
        stg_nomem();
        return STG_AREA_NULL;
    }
    if (!quiet && stg_tracing(4)) imsg_print(IMSG_TRACE, &_stg_ks_msg_table, STG_MSG_AREA_NEW, ul(a));
    return a;
}

stg_area_t stg_create_area(int size) { return stg_create_area_common(size, false); }
stg_area_t stg_create_area_nr(int size) { return stg_create_area_common(size, true); }

void stg_set_incr(stg_area_t area, int incr)
{
    vlthread_locked held(&area->mutex);
    area->incr = incr <= 0 ? 8 : (size_t)incr;
    area->incr_set = 1;
}

void stg_set_growth(stg_area_t area, double factor)
{
    // Written as a negation so that a NaN factor is rejected too.
    if (!(factor > 1.0)) return;
    vlthread_locked held(&area->mutex);
    area->growth = (float)factor;
}

void stg_set_zero(stg_area_t area)
{
    vlthread_locked held(&area->mutex);
    // Set this before the first allocation. Chunks that already exist keep their 0xFF fill, which
    // the traced check in stg_alloc_common would then report as damage.
    area->zero = 1;
}

// Adds a chunk with room for b bytes at the head of the list; the caller holds the area's mutex.
// Nothing in the area changes unless both allocations succeed.
static stg_chunk_t *stg_new_chunk(stg_area_t a, size_t b, bool quiet)
{
    size_t c;
    const bool first = a->chunks == nullptr;
    const bool second = !first && a->chunks->next == nullptr;
    // The first chunk uses first_size. Later ones use incr, or with growth set the factor times
    // the newest chunk's real size: a factor of 2 after a 1000-byte chunk gives 2000. An explicit
    // increment still decides the second chunk.
    if (first)
        c = a->first_size;
    else if (!(a->growth > 0.0f) || (second && a->incr_set))
        c = a->incr;
    else
        c = (size_t)(a->growth * (float)a->chunks->size);
    if (c > STG_MAX_CHUNK) c = STG_MAX_CHUNK;
    // A request above 70% of the nominal size is added to it, so the chunk keeps ordinary room
    // afterwards. With c = 1000, a request for 800 makes 1800 bytes, and one for 600 makes 1000.
    size_t size = (double)b > 0.7 * (double)c ? b + c : c;
    size = stg_round8(size);
    auto *ch = static_cast<stg_chunk_t *>(stg_malloc(sizeof(stg_chunk_t)));
    if (ch == nullptr) return nullptr;
    ch->data = static_cast<unsigned char *>(stg_malloc((int)size));
    if (ch->data == nullptr) {
        stg_free(ch);
        return nullptr;
    }
    ch->size = size;
    ch->used = 0;
    a->total += size;
    if (!(first && a->incr_set)) a->desired_total += c;
    // The whole chunk gets the fill byte, which is what the traced check later expects in unused
    // space.
    memset(ch->data, a->zero ? 0 : 0xFF, size);
    if (!quiet && stg_tracing(4)) imsg_print(IMSG_TRACE, &_stg_ks_msg_table, STG_MSG_CHUNK_NEW, ul(a), ul(ch), (unsigned)size);
    ch->next = a->chunks;
    a->chunks = ch;
    return ch;
}

static void *stg_alloc_common(stg_area_t area, int n, bool quiet)
{
    if (area == STG_AREA_HEAP) return stg_malloc(n);
    // Unlike the heap path, 0 or fewer bytes stay 0: the result is the current free position, and
    // the next allocation may return the same address.
    size_t b = stg_round8(n <= 0 ? 0 : (size_t)n);
    // The common case, a bump in the newest chunk with tracing off, calls out
    // of nothing that could deliver a raise, so it needs only the POSIX part
    // of the area's mutex. Anything else takes the whole vlthread mutex.
    if (imsg_get_desired_verbosity() < 1 && area->mutex.owner == VLTHREAD_INVALID_TID &&
        pthread_mutex_lock(&area->mutex.lock) == 0) {
        stg_chunk_t *ch = area->chunks;
        if (ch != nullptr && ch->used + b <= ch->size) {
            unsigned char *p = ch->data + ch->used;
            ch->used += (uint32_t)b;
            pthread_mutex_unlock(&area->mutex.lock);
            return p;
        }
        // No room in the newest chunk. The slow path reads the chunk list again because other
        // threads may change it between the two locks.
        pthread_mutex_unlock(&area->mutex.lock);
    }
    vlthread_locked held(&area->mutex);
    stg_chunk_t *ch = area->chunks;
    if (ch == nullptr || ch->used + b > ch->size) {
        // The walk runs from newer to older and keeps overwriting pick, so the earliest-made chunk
        // with enough room wins.
        stg_chunk_t *pick = nullptr;
        if (ch != nullptr)
            for (stg_chunk_t *c = ch->next; c != nullptr; c = c->next)
                if (c->used + b <= c->size) pick = c;
        ch = pick != nullptr ? pick : stg_new_chunk(area, b, quiet);
        if (ch == nullptr) {
            return nullptr;
        }
    }
    unsigned char *p = ch->data + ch->used;
    if (!quiet && stg_tracing(1)) {
        const unsigned char fill = area->zero ? 0 : 0xFF;
        // Level 1 checks just the bytes about to be handed out, and level 2 checks everything
        // still unused in the chunk. A byte that differs from the fill was written beyond an
        // earlier allocation.
        size_t len = stg_tracing(2) ? ch->size - ch->used : b;
        for (size_t i = 0; i < len; i++) {
            if (p[i] != fill) {
                imsg_print(IMSG_ERROR, &_stg_ks_msg_table, STG_MSG_AREA_CORRUPT, ul(area), ul(p + i));
                break;
            }
        }
        if (stg_tracing(5)) imsg_print(IMSG_TRACE, &_stg_ks_msg_table, STG_MSG_AREA_ALLOC, ul(area), ul(p), (unsigned)b);
    }
    ch->used += (uint32_t)b;
    return p;
}

void *stg_alloc(stg_area_t area, int n) { return stg_alloc_common(area, n, false); }
void *stg_alloc_nr(stg_area_t area, int n) { return stg_alloc_common(area, n, true); }

char *stg_area_strdup(stg_area_t area, const char *s)
{
    if (s == nullptr) return nullptr;
    size_t len = strlen(s);
    auto *c = static_cast<char *>(stg_alloc(area, (int)(len + 1)));
    if (c != nullptr) memcpy(c, s, len + 1);
    return c;
}

static void stg_free_area_common(stg_area_t a, int keep, bool quiet)
{
    vlthread_locked held(&a->mutex);
    if (!quiet && stg_tracing(4)) imsg_print(IMSG_TRACE, &_stg_ks_msg_table, STG_MSG_AREA_CLEAR, ul(a));
    stg_chunk_t *kept = nullptr;
    stg_chunk_t *c = a->chunks;
    while (c != nullptr) {
        stg_chunk_t *next = c->next;
        // New chunks go to the front of the list, so the one without a successor is the first
        // made.
        if (keep && next == nullptr) {
            kept = c;
            break;
        }
        if (!quiet && stg_tracing(4)) imsg_print(IMSG_TRACE, &_stg_ks_msg_table, STG_MSG_CHUNK_FREE, ul(a), ul(c));
        stg_free(c->data);
        stg_free(c);
        c = next;
    }
    a->chunks = kept;
    if (kept != nullptr) {
        kept->used = 0;
        // Refilling restores the promise that new allocations hold the fill byte, and lets the
        // traced check pass.
        memset(kept->data, a->zero ? 0 : 0xFF, kept->size);
        a->total = kept->size;
        // As in stg_new_chunk, the first chunk isn't counted once an increment was set.
        a->desired_total = a->incr_set ? 0 : a->first_size;
    } else {
        a->total = 0;
        a->desired_total = 0;
    }
}

void stg_free_area(stg_area_t area, int keep) { stg_free_area_common(area, keep, false); }
void stg_free_area_nr(stg_area_t area, int keep) { stg_free_area_common(area, keep, true); }

static void stg_delete_area_common(stg_area_t *area, bool quiet)
{
    stg_area_t a = *area;
    if (a == STG_AREA_NULL || a == STG_AREA_HEAP) return;
    if (!quiet && stg_tracing(4)) imsg_print(IMSG_TRACE, &_stg_ks_msg_table, STG_MSG_AREA_DELETE, ul(a));
    // Leaving the table comes first, so stg_dump can't reach the area while it is being torn down.
    // A dump already running holds the table lock and is waited for.
    stg_table_drop_slot(a);
    stg_free_area_common(a, 0, quiet);
    vlthread_mutex_destroy(&a->mutex);
    stg_free(a);
    *area = STG_AREA_NULL;
}

void stg_delete_area(stg_area_t *area) { stg_delete_area_common(area, false); }
void stg_delete_area_nr(stg_area_t *area) { stg_delete_area_common(area, true); }

// The caller holds the area's mutex. Chunks are walked twice, because the summary line with their
// count and used bytes is printed before the details.
static void stg_dump_area_locked(stg_area_t a)
{
    unsigned long used = 0;
    int n = 0;
    for (stg_chunk_t *c = a->chunks; c != nullptr; c = c->next) {
        used += c->used;
        n++;
    }
    imsg_print(IMSG_OUT, &_stg_ks_msg_table, STG_MSG_DUMP_AREA, ul(a), (unsigned long)a->total, used, n,
               (unsigned long)a->first_size, (unsigned long)a->incr, (unsigned long)a->desired_total, (double)a->growth);
    for (stg_chunk_t *c = a->chunks; c != nullptr; c = c->next)
        imsg_print(IMSG_OUT, &_stg_ks_msg_table, STG_MSG_DUMP_CHUNK, ul(c), (unsigned long)c->size,
                   (unsigned long)c->used, ul(c->data), ul(c->next));
}

void stg_dump_area(stg_area_t area)
{
    vlthread_locked held(&area->mutex);
    stg_dump_area_locked(area);
}

void stg_dump(void)
{
    pfm_inhibited inhibited;
    // Held for the whole loop, so that no listed area can leave the table and be freed before it
    // is printed.
    vlthread_locked held(&stg_area_crit);
    for (int s = 0; s < stg_area_tab_slots; s++) {
        stg_area_rec_t *a = stg_area_tab[s];
        if (a == nullptr) continue;
        vlthread_locked area_held(&a->mutex);
        stg_dump_area_locked(a);
    }
}
