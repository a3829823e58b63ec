// Duplicate-request cache stand-in: a fixed table of NIRPC_ROWS rows in
// least-recently-used order, found through an open-addressed index, and a
// count of the bytes the saved replies hold. Every request goes through it
// three times (fetch, save, finish), so it allocates nothing once warm and
// remembers the last row it touched.
#include "lib/platform/nirpc.h"

#include <string.h>

#include <vector>

namespace {

constexpr int NONE = -1;
constexpr size_t ADDR_MAX = sizeof(sockaddr_storage);
constexpr size_t INDEX_SLOTS = 2 * NIRPC_ROWS; // a power of two, at most half full
static_assert((INDEX_SLOTS & (INDEX_SLOTS - 1)) == 0);

struct req_key_t {
    uint32_t proc, time, xid;
    uint32_t len;  // caller address bytes used in addr
    uint32_t hash; // index slot the key hashes to, set when the index is consulted
    unsigned char addr[ADDR_MAX];

    bool operator==(const req_key_t &o) const
    {
        return xid == o.xid && proc == o.proc && time == o.time && len == o.len && memcmp(addr, o.addr, len) == 0;
    }
};

struct row_t {
    req_key_t key;
    bool finished = false;
    bool saved = false;
    std::vector<unsigned char> reply; // keeps its capacity when the row is reused
    size_t bytes = 0;                 // the reply's record and what it holds, while saved
    nirpc_free_fn_t free_fn = nullptr;
    int prev = NONE, next = NONE; // LRU links: prev is hotter
};

row_t rows[NIRPC_ROWS];
int index_of[INDEX_SLOTS]; // row numbers; NONE is an empty slot
int unused[NIRPC_ROWS];    // a stack of the rows not in use
int rows_in_use = 0;       // the other NIRPC_ROWS - rows_in_use rows are on unused
int hot = NONE, cold = NONE;
int last = NONE; // the row the previous call found or added
size_t saved_bytes = 0; // sum of the rows' bytes

// Sets the index and the unused stack up before first use.
const bool tables_ready = [] {
    for (int &s : index_of)
        s = NONE;
    for (int r = 0; r < NIRPC_ROWS; r++)
        unused[r] = NIRPC_ROWS - 1 - r;
    return true;
}();

uint64_t mix(uint64_t h, uint64_t v)
{
    h = (h ^ v) * 0x9e3779b97f4a7c15ull;
    return h ^ (h >> 32);
}

// The key's index slot, over the address eight bytes at a time.
uint32_t hash_of(const req_key_t &k)
{
    uint64_t h = mix(mix((uint64_t)k.xid << 32 | k.proc, k.time), k.len);
    uint32_t i = 0;
    for (; i + 8 <= k.len; i += 8) {
        uint64_t w;
        memcpy(&w, k.addr + i, 8);
        h = mix(h, w);
    }
    for (; i < k.len; i++)
        h = mix(h, k.addr[i]);
    return (uint32_t)(h & (INDEX_SLOTS - 1));
}

req_key_t make_key(const sockaddr *caller, socklen_t len, uint32_t proc, uint32_t time, uint32_t xid)
{
    req_key_t k;
    k.proc = proc;
    k.time = time;
    k.xid = xid;
    k.len = caller != nullptr && len > 0 ? (uint32_t)(len < ADDR_MAX ? len : ADDR_MAX) : 0;
    if (k.len > 0)
        memcpy(k.addr, caller, k.len);
    k.hash = 0;
    return k;
}

// The index slot holding k's row, or the empty slot where it would go.
size_t slot_of(const req_key_t &k)
{
    size_t s = k.hash;
    while (index_of[s] != NONE && !(rows[index_of[s]].key == k))
        s = (s + 1) & (INDEX_SLOTS - 1);
    return s;
}

// Empties slot s, moving later entries of its probe run back so lookups stay whole.
void index_remove(size_t s)
{
    index_of[s] = NONE;
    for (size_t j = (s + 1) & (INDEX_SLOTS - 1); index_of[j] != NONE; j = (j + 1) & (INDEX_SLOTS - 1)) {
        const size_t home = rows[index_of[j]].key.hash;
        // j's entry may fill s only when s lies on its probe path from home to j.
        if (((j - home) & (INDEX_SLOTS - 1)) >= ((j - s) & (INDEX_SLOTS - 1))) {
            index_of[s] = index_of[j];
            index_of[j] = NONE;
            s = j;
        }
    }
}

void unlink(int r)
{
    row_t &w = rows[r];
    (w.prev != NONE ? rows[w.prev].next : hot) = w.next;
    (w.next != NONE ? rows[w.next].prev : cold) = w.prev;
    w.prev = w.next = NONE;
}

void push_hot(int r)
{
    rows[r].prev = NONE;
    rows[r].next = hot;
    (hot != NONE ? rows[hot].prev : cold) = r;
    hot = r;
}

void release(row_t &r)
{
    if (r.saved && r.free_fn != nullptr)
        r.free_fn(r.reply.data(), 1);
    r.saved = false;
    r.reply.clear();
    saved_bytes -= r.bytes;
    r.bytes = 0;
}

void erase(int r)
{
    release(rows[r]);
    index_remove(slot_of(rows[r].key));
    unlink(r);
    unused[NIRPC_ROWS - rows_in_use] = r;
    rows_in_use--;
    if (last == r)
        last = NONE;
}

// k's row, or NONE. Unless k is the last row touched (a request's save and
// finish follow its fetch), k's hash is set for an add_row that may follow.
int row_of(req_key_t &k)
{
    if (last != NONE && rows[last].key == k)
        return last;
    k.hash = hash_of(k);
    const int r = index_of[slot_of(k)];
    if (r != NONE)
        last = r;
    return r;
}

// A free row: an unused one, else the coldest finished row, else (every row
// in progress, so callers are long gone) the coldest row.
int take_row()
{
    if (rows_in_use < NIRPC_ROWS)
        return unused[NIRPC_ROWS - 1 - rows_in_use];
    int victim = cold;
    for (int r = cold; r != NONE; r = rows[r].prev)
        if (rows[r].finished) {
            victim = r;
            break;
        }
    erase(victim);
    return victim;
}

// Adds an unfinished row for k at the hot end.
int add_row(const req_key_t &k)
{
    const int r = take_row();
    row_t &w = rows[r];
    w.key = k;
    w.finished = false;
    w.saved = false;
    w.free_fn = nullptr;
    index_of[slot_of(k)] = r;
    push_hot(r);
    rows_in_use++;
    last = r;
    return r;
}

// Releases the least recently used saved replies of finished requests,
// other than row keep, until the saved bytes are within NIRPC_MAX_BYTES.
void trim_bytes(int keep)
{
    int r = cold;
    while (saved_bytes > NIRPC_MAX_BYTES && r != NONE) {
        const int hotter = rows[r].prev;
        if (r != keep && rows[r].finished && rows[r].saved)
            erase(r);
        r = hotter;
    }
}

} // namespace

int nirpc_fetch(const sockaddr *caller, socklen_t len, uint32_t proc, uint32_t time, uint32_t xid, void *reply, size_t size, int flags)
{
    req_key_t k = make_key(caller, len, proc, time, xid);
    const int r = row_of(k);
    if (r == NONE) {
        add_row(k);
        return NIRPC_NEW;
    }
    unlink(r);
    push_hot(r);
    row_t &w = rows[r];
    if (!w.finished)
        return NIRPC_IN_PROGRESS;
    if (!w.saved)
        return NIRPC_NEW;
    const size_t n = size < w.reply.size() ? size : w.reply.size();
    memcpy(reply, w.reply.data(), n);
    return NIRPC_ANSWERED;
}

void nirpc_save(const sockaddr *caller, socklen_t len, uint32_t proc, uint32_t time, uint32_t xid, const void *reply, size_t size,
                size_t held, nirpc_free_fn_t free_fn)
{
    req_key_t k = make_key(caller, len, proc, time, xid);
    int r = row_of(k);
    if (r == NONE)
        r = add_row(k);
    row_t &w = rows[r];
    release(w);
    w.reply.assign((const unsigned char *)reply, (const unsigned char *)reply + size);
    w.saved = true;
    w.free_fn = free_fn;
    w.bytes = size + held;
    saved_bytes += w.bytes;
    if (saved_bytes > NIRPC_MAX_BYTES)
        trim_bytes(r);
}

void nirpc_set_finish(const sockaddr *caller, socklen_t len, uint32_t proc, uint32_t time, uint32_t xid)
{
    req_key_t k = make_key(caller, len, proc, time, xid);
    const int r = row_of(k);
    if (r == NONE)
        return;
    if (!rows[r].saved)
        erase(r);
    else
        rows[r].finished = true;
}

void nirpc_flush(void)
{
    while (hot != NONE)
        erase(hot);
}

int nirpc_count(void) { return rows_in_use; }

size_t nirpc_bytes(void) { return saved_bytes; }
