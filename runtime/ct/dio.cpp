// Page cache: the process-wide data cache (data and key file pages) and the
// index-page cache of the overflow logs, shared by every task of the process.
// A page is found by (task, file, page); a full cache picks its victim with a
// second-chance clock and writes a modified victim to its own file or, inside
// a transaction, to the task's overflow log.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <initializer_list>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "runtime/ct/dbxtrn.h"

PAGE_ENTRY *Dbpg_table, *Ixpg_table;
LOOKUP_ENTRY *Db_lookup, *Ix_lookup;
int db_pgtab_sz = 16;
int ix_pgtab_sz = 4;
int32_t *db_hash;
int32_t db_hash_size = DB_HASH_SIZE;
int32_t ix_hash[IX_HASH_SIZE];
int32_t in_use_chain = -1;
int32_t dirty_chain = -1;
LAST_LOOKUP last_dblu = {nullptr, -1, -1, -1};
LAST_LOOKUP file_memo[FILE_MEMOS];
int dbpg_lru_slot, ixpg_lru_slot;
int no_modheld;
int working_file = -1;
char *Dbpgbuff;
int largest_page;
uint32_t num_cache_accesses, num_redundant_cache_accesses, num_cache_misses;
CACHE_CALLBACK cache_callback_p;
void *cache_callback_handle;
int trcommit;
int trlog_flag;
int dio_pzjoin = 1;

namespace {

int32_t file_hash[32];
int preped;

// Where each data page was last found, by file number and page: a hint in
// front of the buckets, trusted only while the page entry it names still
// holds that page for the asking task. The hint also carries the page's
// buffer, so that the page can be fetched from memory while its entry is
// checked.
struct HINT {
    int32_t pg;
    char *buff;
};
struct HINTS {
    HINT *at;
    int32_t size;
};
HINTS *hints;
int32_t hint_files;

const HINT *hint_of(int file, int32_t page)
{
    return file < hint_files && page >= 0 && page < hints[file].size ? &hints[file].at[page] : nullptr;
}

// Records a hint; without memory for it the page is simply found the long way.
void remember(int file, int32_t page, int32_t pg)
{
    if (page < 0)
        return;
    if (file >= hint_files) {
        int32_t n = file + 8;
        auto *h = static_cast<HINTS *>(std::realloc(hints, sizeof(HINTS) * static_cast<size_t>(n)));
        if (!h)
            return;
        for (int32_t i = hint_files; i < n; ++i)
            h[i] = HINTS{nullptr, 0};
        hints = h;
        hint_files = n;
    }
    HINTS &f = hints[file];
    if (page >= f.size) {
        int64_t want = page + 1 > 2 * static_cast<int64_t>(f.size) ? page + 1 : 2 * static_cast<int64_t>(f.size);
        if (want < 1024)
            want = 1024;
        auto *a = static_cast<HINT *>(std::realloc(f.at, sizeof(HINT) * static_cast<size_t>(want)));
        if (!a)
            return;
        for (int64_t i = f.size; i < want; ++i)
            a[i] = HINT{-1, nullptr};
        f.at = a;
        f.size = static_cast<int32_t>(want);
    }
    f.at[page] = HINT{pg, Dbpg_table[pg].buff};
}

// Page buffers are carved from blocks of many pages, so a growing cache asks
// the system once per block; blocks are given back with the caches, and a
// buffer outgrown by a larger page size stays in its block until then. A
// large cache takes its blocks as aligned huge pages where the system has
// them: one fault instead of hundreds, and fewer TLB misses among its pages.
struct BLOCK {
    char *at;
    size_t bytes;
    bool mapped;
};
std::vector<BLOCK> blocks;
char *block_at;
int32_t block_size, block_left;
constexpr size_t HUGE_BLOCK = size_t{2} << 20;

// bytes of memory aligned to a huge page, or null.
char *map_huge(size_t bytes)
{
    void *p = ::mmap(nullptr, bytes + HUGE_BLOCK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    auto *raw = static_cast<char *>(p);
    auto *at = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(raw) + HUGE_BLOCK - 1) & ~(HUGE_BLOCK - 1));
    if (at > raw)
        ::munmap(raw, static_cast<size_t>(at - raw));
    size_t tail = static_cast<size_t>(raw + bytes + HUGE_BLOCK - (at + bytes));
    if (tail)
        ::munmap(at + bytes, tail);
    ::madvise(at, bytes, MADV_HUGEPAGE);
    return at;
}

char *page_buffer(int32_t size)
{
    if (size != block_size || block_left == 0) {
        // Pages for the whole cache, a huge page's worth at most per block.
        int64_t per = static_cast<int64_t>(HUGE_BLOCK) / size;
        int64_t all = static_cast<int64_t>(db_pgtab_sz) + ix_pgtab_sz;
        if (per > all)
            per = all;
        if (per < 1)
            per = 1;
        size_t bytes = static_cast<size_t>(per) * static_cast<size_t>(size);
        BLOCK b{nullptr, bytes, bytes >= HUGE_BLOCK};
        // Zeroed either way: a buffer is handed out marked fresh.
        b.at = b.mapped ? map_huge(bytes) : static_cast<char *>(std::calloc(1, bytes));
        if (!b.at)
            return nullptr;
        blocks.push_back(b);
        block_at = b.at;
        block_size = size;
        block_left = static_cast<int32_t>(per);
    }
    char *p = block_at;
    block_at += size;
    --block_left;
    return p;
}

// The offset from which a page's bytes are all zero (0: the whole page).
int32_t zero_from(const char *b, int32_t size)
{
    int32_t end = size;
    while (end >= 8) {
        uint64_t w;
        std::memcpy(&w, b + end - 8, 8);
        if (w != 0)
            break;
        end -= 8;
    }
    while (end > 0 && b[end - 1] == 0)
        --end;
    return end;
}

// Faults in the blocks carved so far, so that the system zeroes their memory
// now and not under the first work that fills the cache; a system that
// cannot populate on request gets one write per memory page.
void fault_in_blocks()
{
    const size_t mem_page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    for (const BLOCK &b : blocks) {
#ifdef MADV_POPULATE_WRITE
        if (::madvise(b.at, b.bytes, MADV_POPULATE_WRITE) == 0)
            continue;
#endif
        for (size_t off = 0; off < b.bytes; off += mem_page)
            *static_cast<volatile char *>(b.at + off) = 0;
    }
}

// Gives each entry of a new page table its buffer, the memory faulted in.
// Without memory the buffers are left to be taken as pages come in.
void give_buffers(PAGE_ENTRY *pgt, int n, int32_t size)
{
    for (int i = 0; i < n; ++i) {
        char *b = page_buffer(size);
        if (!b)
            break;
        pgt[i].buff = b;
        pgt[i].buff_size = size;
        pgt[i].fresh = 1;
    }
}

void free_blocks()
{
    for (const BLOCK &b : blocks) {
        if (b.mapped)
            ::munmap(b.at, b.bytes);
        else
            std::free(b.at);
    }
    blocks.clear();
    block_at = nullptr;
    block_size = block_left = 0;
}

// A page table of n entries, zeroed, each entry on a cache line of its own.
PAGE_ENTRY *new_page_table(int n)
{
    size_t bytes = sizeof(PAGE_ENTRY) * static_cast<size_t>(n);
    auto *p = static_cast<PAGE_ENTRY *>(std::aligned_alloc(alignof(PAGE_ENTRY), bytes));
    if (p)
        std::memset(static_cast<void *>(p), 0, bytes);
    return p;
}

void forget_hints()
{
    for (int32_t i = 0; i < hint_files; ++i)
        std::free(hints[i].at);
    std::free(hints);
    hints = nullptr;
    hint_files = 0;
}

TASK *cur_task() { return Quarrytask.v; }

int32_t *bucket_head(bool data, int file, int32_t page)
{
    uint32_t key = ((static_cast<uint32_t>(page) & 0xFFFF) << 8) | (static_cast<uint32_t>(file) & 0xFF);
    return data ? &db_hash[key % static_cast<uint32_t>(db_hash_size)] : &ix_hash[key % IX_HASH_SIZE];
}

bool in_transaction() { return db_global.db_txid[0] != '\0'; }

// Lock count of a file in shared mode (0 when the task keeps no lock table).
int32_t lock_count(int file)
{
    return db_global.app_locks && file < db_global.size_ft ? db_global.app_locks[file] : 0;
}

bool is_static(int file) { return (db_global.file_table[file].ft_flags & STATIC) != 0; }

// Access checks, in shared mode only.
int check_read(int file, int msg)
{
    if (db_global.dbopen != 1)
        return S_OKAY;
    int32_t lc = lock_count(file);
    if (!(lc > 0 || lc == -1) && !is_static(file))
        return dberr_code(S_NOTLOCKED, msg);
    return S_OKAY;
}

int check_write(int file, int msg_out, int msg_in)
{
    if (db_global.dbopen != 1)
        return S_OKAY;
    int32_t lc = lock_count(file);
    if (!in_transaction()) {
        if (lc != -1)
            return dberr_code(S_NOTRANS, msg_out);
    } else if (lc >= 0) {
        return dberr_code(S_NOTLOCKED, msg_in);
    }
    return S_OKAY;
}

void memo_clear()
{
    last_dblu.task = nullptr;
    last_dblu.file = -1;
    last_dblu.pageno = -1;
    last_dblu.lu = -1;
    for (LAST_LOOKUP &m : file_memo)
        m = last_dblu;
}

// Doubly linked chains through the lookup table: the in-use chain and the
// chain of modified pages.
template <int32_t LOOKUP_ENTRY::*Next, int32_t LOOKUP_ENTRY::*Prev> void link_remove(int32_t &head, int32_t lu)
{
    LOOKUP_ENTRY &e = Db_lookup[lu];
    if (e.*Prev >= 0)
        Db_lookup[e.*Prev].*Next = e.*Next;
    else if (head == lu)
        head = e.*Next;
    if (e.*Next >= 0)
        Db_lookup[e.*Next].*Prev = e.*Prev;
    e.*Next = e.*Prev = -1;
}

template <int32_t LOOKUP_ENTRY::*Next, int32_t LOOKUP_ENTRY::*Prev> void link_push(int32_t &head, int32_t lu)
{
    LOOKUP_ENTRY &e = Db_lookup[lu];
    e.*Prev = -1;
    e.*Next = head;
    if (head >= 0)
        Db_lookup[head].*Prev = lu;
    head = lu;
}

void chain_unlink(int32_t lu) { link_remove<&LOOKUP_ENTRY::next, &LOOKUP_ENTRY::prev>(in_use_chain, lu); }
void chain_push(int32_t lu) { link_push<&LOOKUP_ENTRY::next, &LOOKUP_ENTRY::prev>(in_use_chain, lu); }
void dirty_add(int32_t lu) { link_push<&LOOKUP_ENTRY::dirty_next, &LOOKUP_ENTRY::dirty_prev>(dirty_chain, lu); }
void dirty_remove(int32_t lu) { link_remove<&LOOKUP_ENTRY::dirty_next, &LOOKUP_ENTRY::dirty_prev>(dirty_chain, lu); }

// A data page becomes clean: off the chain of modified pages.
void mark_clean(PAGE_ENTRY &pg)
{
    if (pg.modified) {
        pg.modified = 0;
        dirty_remove(pg.lookup);
    }
}

// Takes a lookup entry out of its bucket; -901 when the bucket is inconsistent.
int bucket_unlink(bool data, int32_t lu)
{
    LOOKUP_ENTRY *tab = data ? Db_lookup : Ix_lookup;
    LOOKUP_ENTRY &e = tab[lu];
    int32_t *link = bucket_head(data, e.file, e.pageno);
    while (*link >= 0) {
        if (*link == lu) {
            *link = e.hash_link;
            e.hash_link = -1;
            return S_OKAY;
        }
        const LOOKUP_ENTRY &o = tab[*link];
        if (o.file == e.file && o.pageno == e.pageno && o.task == e.task)
            return dberr_code(S_SYSERR, 46);
        link = &tab[*link].hash_link;
    }
    return dberr_code(S_SYSERR, 45);
}

// Names a page in a lookup entry and its page entry alike.
void name_page(LOOKUP_ENTRY &e, PAGE_ENTRY &pg, TASK *task, int file, int32_t page)
{
    e.task = pg.task = task;
    e.file = pg.file = static_cast<int16_t>(file);
    e.pageno = pg.pageno = page;
}

void free_lookup(LOOKUP_ENTRY &e, PAGE_ENTRY &pg) { name_page(e, pg, nullptr, -1, -1); }

// Writes a modified victim in the context of its owning task; 1 when the page
// may be taken, 0 when it must be skipped, or an error code.
int evict_modified(bool data, PAGE_ENTRY &pg, LOOKUP_ENTRY &lu)
{
    TASK *owner = lu.task;
    DB_TASK here = Quarrytask;
    bool switched = false;
    if (owner != cur_task()) {
        if (owner == Orgtask.v)
            return 0; // the built-in task's context is gone while another task is active
        DB_TASK other{owner, 0};
        if (task_switch(&other) != S_OKAY)
            return 0;
        switched = true;
    }
    int result = 1;
    if (!data) {
        int st = dio_out(&pg, &lu, 1, 0);
        if (st != S_OKAY)
            result = st;
        else
            pg.modified = 0;
    } else if (!in_transaction() && (db_global.dbopen != 1 || lock_count(lu.file) == -1)) {
        int st = dio_out(&pg, &lu, 1, 1);
        if (st != S_OKAY) {
            result = st;
        } else {
            mark_clean(pg);
            --no_modheld;
        }
    } else {
        if (no_modheld == db_pgtab_sz)
            db_global.cache_ovfl = 1;
        if (db_global.cache_ovfl) {
            int st = o_write(&pg, &lu);
            if (st != S_OKAY) {
                result = st;
            } else {
                if (lu.pageno > o_pages(lu.file))
                    db_global.file_table[lu.file].ft_flags |= NEEDS_COMMIT;
                mark_clean(pg);
                --no_modheld;
            }
        } else {
            result = 0;
        }
    }
    if (switched) {
        int saved = db_status;
        task_switch(&here);
        db_status = saved;
    }
    return result;
}

// Second-chance clock over one cache; the victim's index, -1 when none, or
// an error below -1 (returned as the negated code minus 2).
int choose_victim(bool data, int *err)
{
    PAGE_ENTRY *tab = data ? Dbpg_table : Ixpg_table;
    LOOKUP_ENTRY *lut = data ? Db_lookup : Ix_lookup;
    int size = data ? db_pgtab_sz : ix_pgtab_sz;
    int &hand = data ? dbpg_lru_slot : ixpg_lru_slot;
    int i = hand;
    *err = S_OKAY;
    for (int n = 0; n < 2 * size; ++n, i = (i + 1 >= size ? 0 : i + 1)) {
        PAGE_ENTRY &pg = tab[i];
        if (pg.recently_used) {
            if (pg.holdcnt == 0)
                pg.recently_used = 0;
            continue;
        }
        if (pg.holdcnt > 0)
            continue;
        if (!pg.modified)
            return i;
        int r = evict_modified(data, pg, lut[pg.lookup]);
        if (r < 0) {
            *err = r;
            return -1;
        }
        if (r == 1)
            return i;
    }
    return -1;
}

int32_t page_size_of(int file) { return db_global.file_table[file].ft_pgsize; }

// Task-wide file index of a database address of the current database; -901
// with msg when its file number is outside the database.
int dba_fileno(int32_t dba, int msg, int *file)
{
    const DB_ENTRY *db = db_global.curr_db_table;
    int f = dba_file(dba);
    if (db == nullptr || f >= db->Size_ft)
        return dberr_code(S_SYSERR, msg);
    *file = db->ft_offset + f;
    return S_OKAY;
}

void set_used(PAGE_ENTRY *pg, int file)
{
    pg->recently_used = 1;
    dio_used(file);
}

// Marks a page modified; its bytes in [from, to) (all by default) changed.
void mark_modified(PAGE_ENTRY *pg, int32_t from = 0, int32_t to = INT32_MAX)
{
    pg->differs_from = std::min(pg->differs_from, from);
    pg->differs_to = std::max(pg->differs_to, to);
    if (!pg->modified) {
        pg->modified = 1;
        dirty_add(pg->lookup);
        if (pg->holdcnt == 0)
            ++no_modheld;
    }
}

void add_hold(PAGE_ENTRY *pg)
{
    if (++pg->holdcnt == 1 && !pg->modified)
        ++no_modheld;
}

void drop_hold(PAGE_ENTRY *pg)
{
    if (pg->holdcnt > 0 && --pg->holdcnt == 0 && !pg->modified)
        --no_modheld;
}

void close_if_asked(int file)
{
    if (db_global.db_opts & CLOSEFILES)
        dio_close(file);
}

void callback(int event, int file, int32_t page)
{
    if (cache_callback_p)
        cache_callback_p(cache_callback_handle, event, file, page);
}

} // namespace

// Sizes the task's per-file tables for the files just added and, once per
// process, creates both caches.
int dio_init()
{
    TASK &t = db_global;
    int old_ft = old_no_of_dbs < t.no_of_dbs ? t.db_table[old_no_of_dbs].ft_offset : t.size_ft;
    void *p = t.fdtm;
    if (alloc_table(&p, sizeof(uint32_t) * static_cast<size_t>(t.size_ft + 1),
                    t.fdtm ? sizeof(uint32_t) * static_cast<size_t>(old_ft) : 0) != S_OKAY)
        return db_status;
    t.fdtm = static_cast<uint32_t *>(p);
    p = t.pgzero;
    if (alloc_table(&p, sizeof(PGZERO) * static_cast<size_t>(t.size_ft + 1),
                    t.pgzero ? sizeof(PGZERO) * static_cast<size_t>(old_ft) : 0) != S_OKAY)
        return db_status;
    t.pgzero = static_cast<PGZERO *>(p);

    if (Dbpg_table != nullptr) {
        if (t.page_size > largest_page) {
            char *b = static_cast<char *>(d_calloc(1, static_cast<size_t>(t.page_size)));
            if (!b)
                return dberr_code(S_NOMEMORY, 10);
            d_free(&Dbpgbuff);
            Dbpgbuff = b;
            largest_page = t.page_size;
        }
        return db_status = S_OKAY;
    }
    Db_lookup = static_cast<LOOKUP_ENTRY *>(d_calloc(static_cast<size_t>(db_pgtab_sz), sizeof(LOOKUP_ENTRY)));
    Dbpg_table = new_page_table(db_pgtab_sz);
    if (!Db_lookup || !Dbpg_table) {
        d_free(&Db_lookup);
        d_free(&Dbpg_table);
        return dberr_code(S_NOMEMORY, 11);
    }
    // A large cache gets more buckets, so that chains stay a few entries long.
    db_hash_size = DB_HASH_SIZE;
    for (int32_t prime : {2039, 4093, 8191, 16381, 32749, 65521})
        if (db_hash_size < 2 * db_pgtab_sz)
            db_hash_size = prime;
    db_hash = static_cast<int32_t *>(d_calloc(static_cast<size_t>(db_hash_size), sizeof(int32_t)));
    if (!db_hash) {
        d_free(&Db_lookup);
        d_free(&Dbpg_table);
        return dberr_code(S_NOMEMORY, 11);
    }
    Ix_lookup = static_cast<LOOKUP_ENTRY *>(d_calloc(static_cast<size_t>(ix_pgtab_sz), sizeof(LOOKUP_ENTRY)));
    Ixpg_table = new_page_table(ix_pgtab_sz);
    if (!Ix_lookup || !Ixpg_table) {
        d_free(&db_hash);
        d_free(&Db_lookup);
        d_free(&Dbpg_table);
        d_free(&Ix_lookup);
        d_free(&Ixpg_table);
        return dberr_code(S_NOMEMORY, 12);
    }
    auto init = [](LOOKUP_ENTRY *lu, PAGE_ENTRY *pg, int n) {
        for (int i = 0; i < n; ++i) {
            lu[i] = LOOKUP_ENTRY{nullptr, -1, -1, static_cast<int16_t>(i), -1, -1, -1, -1, -1, -1};
            pg[i].lookup = static_cast<int16_t>(i);
            pg[i].file = -1;
            pg[i].pageno = -1;
        }
    };
    init(Db_lookup, Dbpg_table, db_pgtab_sz);
    init(Ix_lookup, Ixpg_table, ix_pgtab_sz);
    in_use_chain = -1;
    dirty_chain = -1;
    memo_clear();
    for (int32_t i = 0; i < db_hash_size; ++i)
        db_hash[i] = -1;
    for (int32_t &h : ix_hash)
        h = -1;
    dbpg_lru_slot = ixpg_lru_slot = 0;
    no_modheld = 0;
    t.last_file = 0;
    working_file = -1;
    Dbpgbuff = static_cast<char *>(d_calloc(1, static_cast<size_t>(t.page_size > 0 ? t.page_size : 1)));
    if (!Dbpgbuff) {
        d_free(&db_hash);
        d_free(&Db_lookup);
        d_free(&Dbpg_table);
        d_free(&Ix_lookup);
        d_free(&Ixpg_table);
        return dberr_code(S_NOMEMORY, 13);
    }
    largest_page = t.page_size;
    // The cache's memory is taken and faulted in once, here, where the
    // cache is sized.
    if (t.page_size > 0) {
        give_buffers(Dbpg_table, db_pgtab_sz, t.page_size);
        give_buffers(Ixpg_table, ix_pgtab_sz, t.page_size);
        fault_in_blocks();
    }
    return db_status = S_OKAY;
}

// Frees the task's page-zero table and, when no other task has a database
// open, both caches: they outlive no database, whatever order the tasks
// closed in, so that d_setpages can size them again.
void dio_free()
{
    memo_clear();
    d_free(&db_global.pgzero);
    for (int i = 0; i < task_count; ++i)
        if (Db_task_table[i] != Quarrytask.v && Db_task_table[i]->dbopen != 0)
            return;
    if (Dbpg_table == nullptr)
        return;
    free_blocks();
    forget_hints();
    d_free(&Dbpg_table);
    d_free(&Db_lookup);
    d_free(&db_hash);
    d_free(&Ixpg_table);
    d_free(&Ix_lookup);
    d_free(&Dbpgbuff);
    largest_page = 0;
    in_use_chain = -1;
    dirty_chain = -1;
    no_modheld = 0;
}

// Drops one database's entries of the modification-stamp and page-zero tables
// (-1: the stamp table; dio_free frees the page-zero table).
void dio_iclose(int dbn)
{
    TASK &t = db_global;
    if (dbn < 0) {
        d_free(&t.fdtm);
        return;
    }
    if (t.fdtm == nullptr || dbn >= t.no_of_dbs)
        return;
    const DB_ENTRY &db = t.db_table[dbn];
    int first = db.ft_offset, cnt = db.Size_ft;
    std::memmove(t.fdtm + first, t.fdtm + first + cnt, sizeof(uint32_t) * static_cast<size_t>(t.size_ft - first - cnt));
    if (t.pgzero)
        std::memmove(t.pgzero + first, t.pgzero + first + cnt,
                     sizeof(PGZERO) * static_cast<size_t>(t.size_ft + 1 - first - cnt));
}

namespace {

void memo_set(TASK *me, int file, int32_t page, int32_t lu)
{
    last_dblu = file_memo[file & (FILE_MEMOS - 1)] = LAST_LOOKUP{me, static_cast<int16_t>(file), page, lu};
}

bool holds(const PAGE_ENTRY &p, TASK *me, int file, int32_t page)
{
    return p.task == me && p.file == file && p.pageno == page;
}

int find_slow(int file, int32_t page, PGTAB pgtab, PAGE_ENTRY **xpg, LOOKUP_ENTRY **xlu);

} // namespace

// Finds (file, page) of the current task in a cache, loading it on a miss
// unless pgtab is PG_NONE (a probe, which answers 2 on a miss). A page found
// again is answered here; the rest is find_slow's.
int dio_findpg(int file, int32_t page, PGTAB pgtab, PAGE_ENTRY **xpg, LOOKUP_ENTRY **xlu)
{
    if ((pgtab != PG_DATA && pgtab != PG_NONE) || file < 0 || file > db_global.size_ft || Dbpg_table == nullptr)
        return find_slow(file, page, pgtab, xpg, xlu);
    TASK *me = cur_task();
    if (pgtab == PG_DATA)
        ++num_cache_accesses;
    bool memo;
    if (PAGE_ENTRY *p = dio_memo(file, page, &memo)) {
        if (memo && pgtab == PG_DATA)
            ++num_redundant_cache_accesses;
        *xpg = p;
        *xlu = &Db_lookup[p->lookup];
        return S_OKAY;
    }
    const HINT *h = hint_of(file, page);
    if (h && h->pg >= 0) {
        __builtin_prefetch(h->buff);
        PAGE_ENTRY &p = Dbpg_table[h->pg];
        if (holds(p, me, file, page)) {
            memo_set(me, file, page, p.lookup);
            *xpg = &p;
            *xlu = &Db_lookup[p.lookup];
            return S_OKAY;
        }
    }
    return find_slow(file, page, pgtab, xpg, xlu);
}

namespace {

// The buckets, and a miss: a victim is chosen and the page read in.
__attribute__((noinline)) int find_slow(int file, int32_t page, PGTAB pgtab, PAGE_ENTRY **xpg, LOOKUP_ENTRY **xlu)
{
    TASK &t = db_global;
    TASK *me = cur_task();
    bool data = pgtab != PG_IX && pgtab != PG_IXNEW;
    if (file < 0 || file > t.size_ft)
        return dberr_code(S_SYSERR, 42);
    if ((data ? Dbpg_table : Ixpg_table) == nullptr)
        return dberr_code(S_SYSERR, 42);
    LOOKUP_ENTRY *lut = data ? Db_lookup : Ix_lookup;
    PAGE_ENTRY *pgt = data ? Dbpg_table : Ixpg_table;

    for (int32_t i = *bucket_head(data, file, page); i >= 0; i = lut[i].hash_link) {
        LOOKUP_ENTRY &e = lut[i];
        if (e.file == file && e.pageno == page && e.task == me) {
            if (data) {
                memo_set(me, file, page, i);
                remember(file, page, e.pg_slot);
            }
            *xlu = &e;
            *xpg = &pgt[e.pg_slot];
            return S_OKAY;
        }
    }
    if (pgtab == PG_NONE) {
        *xlu = nullptr;
        *xpg = nullptr;
        return S_NOTFOUND;
    }
    if (data) {
        ++num_cache_misses;
        callback(0, file, page);
    }

    int32_t ovfl_addr = 0;
    if (data) {
        if (!t.cache_ovfl) {
            if (in_transaction() && no_modheld == db_pgtab_sz)
                t.cache_ovfl = 1;
        } else if (file != t.ov_file) {
            if (o_search(file, page, &ovfl_addr) != S_OKAY)
                return db_status;
        }
    }

    int err;
    int v = choose_victim(data, &err);
    if (err != S_OKAY)
        return err;
    if (v < 0)
        return dberr_code(S_FAULT, 43);
    int &hand = data ? dbpg_lru_slot : ixpg_lru_slot;
    int size = data ? db_pgtab_sz : ix_pgtab_sz;
    PAGE_ENTRY &pg = pgt[v];
    int32_t lui = pg.lookup;
    LOOKUP_ENTRY &lu = lut[lui];
    pg.ovfl_addr = ovfl_addr;
    pg.recently_used = 1;
    hand = v + 1 >= size ? 0 : v + 1;
    if (lu.file == -1) {
        if (data)
            chain_push(lui);
    } else {
        if (data && (last_dblu.lu == lui || file_memo[lu.file & (FILE_MEMOS - 1)].lu == lui))
            memo_clear();
        if (bucket_unlink(data, lui) != S_OKAY)
            return db_status;
    }

    int32_t need = page_size_of(file);
    if (pg.buff_size < need) {
        int32_t sz = t.page_size > need ? t.page_size : need;
        char *b = page_buffer(sz);
        if (!b) {
            free_lookup(lu, pg);
            if (data)
                chain_unlink(lui);
            pg.recently_used = 0;
            pg.ovfl_addr = 0;
            return dberr_code(S_NOMEMORY, 44);
        }
        pg.buff = b;
        pg.buff_size = sz;
        pg.fresh = 1;
    }
    name_page(lu, pg, me, file, page);
    lu.pg_slot = static_cast<int16_t>(v);
    if (data)
        memo_set(me, file, page, lui);

    int st = S_OKAY;
    if (pgtab == PG_IXNEW) {
        pg.ovfl_addr = page;
        if (!pg.fresh)
            std::memset(pg.buff, 0, static_cast<size_t>(need));
    } else {
        st = dio_in(&pg, &lu, data ? 1 : 0);
    }
    // The caller may write into the buffer from here on.
    pg.fresh = 0;
    if (st != S_OKAY) {
        free_lookup(lu, pg);
        if (data)
            chain_unlink(lui);
        pg.recently_used = 0;
        pg.ovfl_addr = 0;
        memo_clear();
        *xpg = nullptr;
        *xlu = nullptr;
        return st;
    }
    int32_t *head = bucket_head(data, file, page);
    lu.hash_link = *head;
    *head = lui;
    if (data)
        remember(file, page, v);
    *xpg = &pg;
    *xlu = &lu;
    return S_OKAY;
}

} // namespace

// Where a page lives: a database page (db set) in its own file, unless it was
// spilled into the overflow log; a page of the log at its log address (its
// page number until it has one). Gives the file, the page size and the offset.
static void page_place(const PAGE_ENTRY *pg, const LOOKUP_ENTRY *lu, int db, int *fileno, int32_t *size,
                       off_t *pos)
{
    TASK &t = db_global;
    if (db && !pg->ovfl_addr) {
        *fileno = lu->file;
        *size = page_size_of(lu->file);
        *pos = static_cast<off_t>(lu->pageno) * *size;
        return;
    }
    *fileno = t.ov_file;
    *size = db ? page_size_of(lu->file) : page_size_of(t.ov_file);
    *pos = pg->ovfl_addr ? pg->ovfl_addr : lu->pageno;
}

// Reads a page into its buffer. A page past the end of the file reads as
// zeros; the file is extended by the page's own write, and inside a
// transaction its growth is recorded first, so that an abort can take it back.
int dio_in(PAGE_ENTRY *pg, LOOKUP_ENTRY *lu, int db)
{
    TASK &t = db_global;
    // A page of the overflow log remembers its place there.
    if (!db && !pg->ovfl_addr)
        pg->ovfl_addr = lu->pageno;
    int fileno;
    int32_t size;
    off_t pos;
    page_place(pg, lu, db, &fileno, &size, &pos);
    if (dio_open(fileno) != S_OKAY)
        return db_status;
    if (pg->buff == nullptr)
        return dberr_code(S_INVPTR, 53);
    int fd = t.file_table[fileno].ft_desc;
    int st = S_OKAY;
    for (int retries = 0;;) {
        errno = 0;
        ssize_t n = pread_full(fd, pg->buff, static_cast<size_t>(size), pos);
        // A page read whole from its own file matches it; one from the
        // log, or one the file does not hold yet, may differ anywhere.
        const bool as_filed = db && !pg->ovfl_addr && n == size;
        pg->differs_from = as_filed ? INT32_MAX : 0;
        pg->differs_to = as_filed ? 0 : INT32_MAX;
        pg->file_zero_from = as_filed && t.file_table[fileno].ft_type == KEY ? zero_from(pg->buff, size) : size;
        if (n == size)
            break;
        if (n >= 0 && errno == 0) {
            if (t.db_opts & READONLY) {
                st = dberr_code(S_READONLY, 54, "%s: page %ld is past the end of the file",
                                t.file_table[fileno].ft_name, static_cast<long>(lu->pageno));
                break;
            }
            // An abort takes the growth of a database file back.
            if (db && !pg->ovfl_addr && in_transaction() && o_growing(lu->file, lu->pageno) != S_OKAY) {
                st = db_status;
                break;
            }
            // Memory fresh from the system is zero already.
            if (!(pg->fresh && n == 0))
                std::memset(pg->buff + n, 0, static_cast<size_t>(size - n));
            break;
        }
        if (errno == EINVAL && ++retries <= 5)
            continue;
        st = dberr_code(S_SYSERR, 61);
        break;
    }
    close_if_asked(fileno);
    return st;
}

// Writes a page buffer: to its own file with the write time stamped into its
// first four bytes, or unchanged to its place in the overflow log.
int dio_out(PAGE_ENTRY *pg, LOOKUP_ENTRY *lu, int keep_desc, int db)
{
    TASK &t = db_global;
    if (t.db_opts & READONLY)
        return dberr_code(S_READONLY, 47);
    if (pg->buff == nullptr)
        return dberr_code(S_INVPTR, 48);
    int fileno;
    int32_t size;
    off_t pos;
    page_place(pg, lu, db, &fileno, &size, &pos);
    // A page going to its database file carries its write time.
    if (db && !pg->ovfl_addr)
        put32(pg->buff, db_clock->now());
    int fd;
    if (keep_desc) {
        if (dio_open(fileno) != S_OKAY)
            return db_status;
        fd = t.file_table[fileno].ft_desc;
    } else {
        fd = open_b(t.file_table[fileno].ft_name, O_RDWR);
        if (fd < 0)
            return dberr_code(S_NOFILE, 8, "%s", t.file_table[fileno].ft_name);
    }
    ssize_t w = pwrite_full(fd, pg->buff, static_cast<size_t>(size), pos);
    if (!keep_desc) {
        commit_file(fileno, fd);
        ::close(fd);
    }
    if (w != size) {
        if (db && !pg->ovfl_addr)
            pg->differs_from = 0; // the file may still hold the old stamp
        return dberr_write(50, t.file_table[fileno].ft_name, w >= 0);
    }
    if (keep_desc)
        t.file_table[fileno].ft_flags |= NEEDS_COMMIT;
    if (db && !pg->ovfl_addr) {
        pg->differs_from = INT32_MAX;
        pg->differs_to = 0;
        pg->file_zero_from = size;
    }
    close_if_asked(fileno);
    if (db)
        callback(1, lu->file, lu->pageno);
    return S_OKAY;
}

int dio_setdef(int file)
{
    working_file = file;
    return file;
}

int dio_get_full(int32_t page, char **buf, int hold)
{
    int file = working_file;
    PAGE_ENTRY *pg;
    LOOKUP_ENTRY *lu;
    if (file < 0 || file >= db_global.size_ft)
        return dberr_code(S_NOWORK, 17);
    if (check_read(file, 16) != S_OKAY)
        return db_status;
    if (dio_pzload(file) != S_OKAY)
        return db_status;
    if (dio_findpg(file, page, PG_DATA, &pg, &lu) != S_OKAY)
        return db_status;
    if (pg->buff == nullptr)
        return dberr_code(S_INVPTR, 17);
    set_used(pg, file);
    if (hold) {
        if (pg->holdcnt >= 1)
            return dberr_code(S_SYSERR, 18);
        add_hold(pg);
    }
    *buf = pg->buff;
    return db_status = S_OKAY;
}

int dio_touch(int32_t page)
{
    int file = working_file;
    PAGE_ENTRY *pg;
    LOOKUP_ENTRY *lu;
    if (file < 0 || file >= db_global.size_ft)
        return dberr_code(S_NOWORK, 19);
    if (in_transaction() && o_fileinit(file) != S_OKAY)
        return db_status;
    if (check_write(file, 19, 20) != S_OKAY)
        return db_status;
    if (dio_findpg(file, page, PG_DATA, &pg, &lu) != S_OKAY)
        return db_status;
    set_used(pg, file);
    mark_modified(pg);
    if (pg->holdcnt > 0)
        --pg->holdcnt;
    return db_status = S_OKAY;
}

int dio_unget(int32_t page)
{
    PAGE_ENTRY *pg;
    LOOKUP_ENTRY *lu;
    if (working_file < 0 || working_file >= db_global.size_ft)
        return dberr_code(S_NOWORK, 19);
    if (dio_findpg(working_file, page, PG_DATA, &pg, &lu) != S_OKAY)
        return db_status;
    drop_hold(pg);
    return db_status = S_OKAY;
}

// Fetches the slot of a database address of the current database. A slot
// outside the file's used slots is refused with -6 (nothing is fetched).
int dio_read_full(int32_t dba, char **slot, int hold)
{
    int file = -1;
    PAGE_ENTRY *pg;
    LOOKUP_ENTRY *lu;
    if (dba_fileno(dba, 21, &file) != S_OKAY)
        return db_status;
    if (dio_pzload(file) != S_OKAY)
        return db_status;
    if (check_read(file, 22) != S_OKAY)
        return db_status;
    int32_t s = dba_slot(dba);
    if (s < 1 || s >= db_global.pgzero[file].pz_next)
        return dberr_code(S_INVADDR, 23, "%s: slot %ld is not among its %ld", db_global.file_table[file].ft_name,
                          static_cast<long>(s), static_cast<long>(db_global.pgzero[file].pz_next - 1));
    int32_t page, off;
    slot_place(file, s, &page, &off);
    if (dio_findpg(file, page, PG_DATA, &pg, &lu) != S_OKAY)
        return db_status;
    set_used(pg, file);
    if (pg->buff == nullptr)
        return dberr_code(S_INVPTR, 24);
    *slot = pg->buff + off;
    if (hold)
        add_hold(pg);
    return db_status = S_OKAY;
}

// Copies a slot image (when given) into the slot's page and marks the page
// modified; with release, drops the hold taken by dio_read. A slot outside the
// file's used slots is refused with -6 and nothing is written.
int dio_write(int32_t dba, const char *image, int release)
{
    int file = -1;
    PAGE_ENTRY *pg;
    LOOKUP_ENTRY *lu;
    if (dba_fileno(dba, 25, &file) != S_OKAY)
        return db_status;
    if (dio_pzload(file) != S_OKAY)
        return db_status;
    if (in_transaction() && o_fileinit(file) != S_OKAY)
        return db_status;
    if (check_write(file, 26, 27) != S_OKAY)
        return db_status;
    int32_t s = dba_slot(dba);
    if (s < 1 || s >= db_global.pgzero[file].pz_next)
        return dberr_code(S_INVADDR, 28);
    int32_t page, off;
    slot_place(file, s, &page, &off);
    if (dio_findpg(file, page, PG_DATA, &pg, &lu) != S_OKAY)
        return db_status;
    if (pg->buff == nullptr)
        return dberr_code(S_INVPTR, 29);
    set_used(pg, file);
    const int32_t slot_size = db_global.file_table[file].ft_slsize;
    if (image)
        std::memcpy(pg->buff + off, image, static_cast<size_t>(slot_size));
    // The caller changed this slot only: the image, or the slot dio_read gave.
    mark_modified(pg, off, off + slot_size);
    if (release) {
        if (pg->holdcnt <= 0)
            return dberr_code(S_SYSERR, 30);
        --pg->holdcnt;
    }
    return db_status = S_OKAY;
}

void dio_prefetch(int32_t dba)
{
    const DB_ENTRY *db = db_global.curr_db_table;
    int32_t s = dba_slot(dba);
    if (db == nullptr || dba_file(dba) >= db->Size_ft || s < 1)
        return;
    int file = db->ft_offset + dba_file(dba);
    int32_t page, off;
    slot_place(file, s, &page, &off);
    const HINT *h = hint_of(file, page);
    if (h == nullptr || h->pg < 0)
        return;
    __builtin_prefetch(&Dbpg_table[h->pg]);
    __builtin_prefetch(h->buff + off);
    __builtin_prefetch(h->buff + off + db_global.file_table[file].ft_slsize - 1);
}

int dio_release(int32_t dba, int release)
{
    int file = -1;
    PAGE_ENTRY *pg;
    LOOKUP_ENTRY *lu;
    if (dba_fileno(dba, 31, &file) != S_OKAY)
        return db_status;
    int32_t page, off;
    slot_place(file, dba_slot(dba) < 1 ? 1 : dba_slot(dba), &page, &off);
    if (dio_findpg(file, page, PG_DATA, &pg, &lu) != S_OKAY)
        return db_status;
    if (release)
        drop_hold(pg);
    return db_status = S_OKAY;
}

namespace {

// The unit in which the system writes a file's pages: a page whose change
// ends within its first blocks is written up to the end of that block.
constexpr int32_t WRITE_BLOCK = 4096;

// True when the file's changed page zero may go out whole in front of page 1
// in this flush instead of in a write of its own: the flush copies a committed
// log, which holds the header and which a replay applies whatever the order
// of the copy's writes, and the rest of page 0 is known, so the file ends up
// holding the same bytes as with two writes.
bool joins_page_zero(int file)
{
    const TASK &t = db_global;
    if (!dio_pzjoin || !trcommit || !(t.db_opts & TRLOGGING) || !in_transaction() || t.pgzero == nullptr)
        return false;
    const PGZERO &pz = t.pgzero[file];
    return pz.pz_modified && pz.pz_next != 0 && pz.pz_tailknown && page_size_of(file) > PGZEROSZ + pz.pz_taillen;
}

// Writes data pages (lookup entries sorted by file and page) to their own
// files, stamped with the write time, one gathered write per run of
// neighbouring pages; page zero goes in front of page 1 where
// joins_page_zero allows, and dio_pzflush then leaves it. On failure the
// pages stay as they were in the cache.
int write_pages(const int32_t *lus, size_t n)
{
    TASK &t = db_global;
    static std::vector<WPIECE> pieces;
    static std::vector<char> zeros;
    static std::vector<int32_t> zero_froms; // of the run's pages, once written
    const int32_t now = db_clock->now();
    for (size_t i = 0; i < n;) {
        int file = Db_lookup[lus[i]].file;
        int32_t size = page_size_of(file);
        const bool key_file = t.file_table[file].ft_type == KEY;
        pieces.clear();
        zero_froms.clear();
        size_t first = i;
        PGZERO *pz = nullptr;
        if (Db_lookup[lus[i]].pageno == 1 && joins_page_zero(file)) {
            pz = &t.pgzero[file];
            put32(pz->pz_written, pz->pz_dchain);
            put32(pz->pz_written + 4, pz->pz_next);
            put32(pz->pz_written + 8, pz->pz_timestamp);
            const auto tail = static_cast<size_t>(pz->pz_taillen);
            const size_t rest = static_cast<size_t>(size) - PGZEROSZ - tail;
            if (zeros.size() < rest)
                zeros.resize(rest);
            pieces.push_back(WPIECE{0, pz->pz_written, PGZEROSZ});
            if (tail > 0)
                pieces.push_back(WPIECE{PGZEROSZ, pz->pz_tail, tail});
            pieces.push_back(WPIECE{static_cast<off_t>(PGZEROSZ + tail), zeros.data(), rest});
        }
        for (; i < n && Db_lookup[lus[i]].file == file; ++i) {
            const LOOKUP_ENTRY &lu = Db_lookup[lus[i]];
            PAGE_ENTRY &pg = Dbpg_table[lu.pg_slot];
            if (pg.buff == nullptr)
                return dberr_code(S_INVPTR, 48);
            // The first page of a run starts at the first block it changed
            // when its write stamp would not change either (written again
            // within the same second): the blocks before hold the file's bytes.
            const bool starts_run = i == first ? pz == nullptr : Db_lookup[lus[i - 1]].pageno + 1 != lu.pageno;
            int32_t from = 0;
            if (starts_run && t.dbopen != 1 && pg.differs_from < size && get32(pg.buff) == now)
                from = pg.differs_from / WRITE_BLOCK * WRITE_BLOCK;
            put32(pg.buff, now);
            // The last page of a run goes out up to the end of the last
            // block it changed (the stamp's block at least): the file then
            // holds the same bytes as after a whole write. A page inside a
            // run goes whole, so that the run stays one write.
            const bool ends_run = i + 1 == n || Db_lookup[lus[i + 1]].file != file ||
                                  Db_lookup[lus[i + 1]].pageno != lu.pageno + 1;
            // A key page changed anywhere differs only before where both it
            // and its file turn to zeros for good.
            int32_t to = pg.differs_to;
            const bool key_changed = key_file && to >= size;
            const int32_t buffer_zero_from = key_changed ? zero_from(pg.buff, size) : size;
            if (key_changed && pg.file_zero_from < size)
                to = std::max(pg.file_zero_from, buffer_zero_from);
            size_t len = static_cast<size_t>(size);
            if (ends_run && to < size)
                len = std::min(len, static_cast<size_t>((std::max(to, 4) + WRITE_BLOCK - 1) / WRITE_BLOCK * WRITE_BLOCK));
            zero_froms.push_back(buffer_zero_from);
            if (static_cast<size_t>(from) >= len)
                from = 0;
            pieces.push_back(WPIECE{static_cast<off_t>(lu.pageno) * size + from, pg.buff + from,
                                    len - static_cast<size_t>(from)});
        }
        if (dio_open(file) != S_OKAY)
            return db_status;
        int w = pwrite_pieces(t.file_table[file].ft_desc, pieces.data(), pieces.size());
        if (w != 0) {
            // What the file holds of these pages is not known now.
            for (size_t k = first; k < i; ++k) {
                PAGE_ENTRY &pg = Dbpg_table[Db_lookup[lus[k]].pg_slot];
                pg.file_zero_from = size;
                pg.differs_from = 0;
            }
            return dberr_write(50, t.file_table[file].ft_name, w > 0);
        }
        // The file holds the buffers' bytes now.
        for (size_t k = first; k < i; ++k)
            Dbpg_table[Db_lookup[lus[k]].pg_slot].file_zero_from = zero_froms[k - first];
        if (pz)
            pz->pz_joined = 1;
        for (size_t k = first; k < i; ++k) {
            PAGE_ENTRY &pg = Dbpg_table[Db_lookup[lus[k]].pg_slot];
            pg.differs_from = INT32_MAX;
            pg.differs_to = 0;
        }
        close_if_asked(file);
        for (size_t k = first; k < i; ++k)
            callback(1, file, Db_lookup[lus[k]].pageno);
    }
    return S_OKAY;
}

} // namespace

// Writes the current task's modified pages (inside a logged transaction into
// the overflow log) and then its page zeros.
int dio_flush()
{
    TASK &t = db_global;
    if (Dbpg_table == nullptr)
        return db_status = S_OKAY;
    TASK *me = cur_task();
    bool to_log = (t.db_opts & TRLOGGING) && in_transaction() && !trcommit;
    // Clean pages read back from the overflow log forget their place in it.
    if (t.cache_ovfl)
        for (int32_t i = in_use_chain; i >= 0; i = Db_lookup[i].next) {
            PAGE_ENTRY &pg = Dbpg_table[Db_lookup[i].pg_slot];
            if (!pg.modified)
                pg.ovfl_addr = 0;
        }
    // Pages bound for their database files, written after the walk in
    // gathered runs of neighbouring pages.
    static std::vector<int32_t> out;
    out.clear();
    for (int32_t i = dirty_chain, next; i >= 0; i = next) {
        next = Db_lookup[i].dirty_next;
        LOOKUP_ENTRY &lu = Db_lookup[i];
        PAGE_ENTRY &pg = Dbpg_table[lu.pg_slot];
        if (lu.task != me)
            continue;
        if (to_log) {
            if (o_fileinit(lu.file) != S_OKAY)
                return db_status;
            // A page the transaction created goes to its file, which nothing
            // committed names yet; any other into the log.
            if (pg.ovfl_addr || lu.pageno <= o_pages(lu.file)) {
                if (o_write(&pg, &lu, true) != S_OKAY)
                    return db_status;
                continue;
            }
            if (o_growing(lu.file, lu.pageno) != S_OKAY)
                return db_status;
        }
        pg.ovfl_addr = 0;
        out.push_back(i);
    }
    if (!out.empty()) {
        if (t.db_opts & READONLY)
            return dberr_code(S_READONLY, 47);
        std::sort(out.begin(), out.end(), [](int32_t a, int32_t b) {
            const LOOKUP_ENTRY &x = Db_lookup[a], &y = Db_lookup[b];
            return x.file != y.file ? x.file < y.file : x.pageno < y.pageno;
        });
        if (write_pages(out.data(), out.size()) != S_OKAY)
            return db_status;
        for (int32_t i : out) {
            LOOKUP_ENTRY &lu = Db_lookup[i];
            PAGE_ENTRY &pg = Dbpg_table[lu.pg_slot];
            t.file_table[lu.file].ft_flags |= NEEDS_COMMIT;
            mark_clean(pg);
            pg.holdcnt = 0;
            --no_modheld;
            if (trlog_flag && !to_log && d_trlog(lu.file, lu.pageno, pg.buff, page_size_of(lu.file)) != S_OKAY)
                return db_status;
        }
    }
    memo_clear();
    return dio_pzflush();
}

// Drops the listed lookup entries (linked through their scratch link) of one
// file, or of every file when file is negative. Pages are not written.
int clear_cache(int32_t list, int file)
{
    TASK &t = db_global;
    memo_clear();
    if (file >= t.size_ft)
        return dberr_code(S_SYSERR, 15);
    bool shared = t.dbopen == 1;
    bool keep_all = shared && file >= 0 && (is_static(file) || lock_count(file) > 0);
    if (!keep_all) {
        for (int32_t i = list; i >= 0;) {
            LOOKUP_ENTRY &lu = Db_lookup[i];
            int32_t next = lu.scratch_link;
            lu.scratch_link = -1;
            bool match = file < 0 ? !(shared && (is_static(lu.file) || lock_count(lu.file) > 0))
                                  : lu.file == file;
            if (match) {
                PAGE_ENTRY &pg = Dbpg_table[lu.pg_slot];
                pg.ovfl_addr = 0;
                pg.recently_used = 0;
                if (pg.modified || pg.holdcnt > 0) {
                    --no_modheld;
                    mark_clean(pg);
                    pg.holdcnt = 0;
                }
                if (bucket_unlink(true, i) != S_OKAY)
                    return db_status;
                free_lookup(lu, pg);
                chain_unlink(i);
            }
            i = next;
        }
    }
    if (t.pgzero) {
        for (int f = 0; f < t.size_ft; ++f) {
            if (file >= 0 && f != file)
                continue;
            t.pgzero[f] = PGZERO{};
            if (t.file_table[f].ft_status == OPEN)
                t.file_table[f].ft_flags &= static_cast<uint16_t>(~NEEDS_COMMIT);
        }
    }
    return db_status = S_OKAY;
}

namespace {

// Links the current task's in-use entries of one file (any file when negative)
// through their scratch links.
int32_t list_task_entries(int file)
{
    TASK *me = cur_task();
    int32_t head = -1;
    if (Db_lookup == nullptr)
        return -1;
    for (int32_t i = in_use_chain; i >= 0; i = Db_lookup[i].next) {
        LOOKUP_ENTRY &lu = Db_lookup[i];
        if (lu.task == me && (file < 0 || lu.file == file)) {
            lu.scratch_link = head;
            head = i;
        }
    }
    return head;
}

} // namespace

int dio_clear()
{
    if (Db_lookup == nullptr)
        return db_status = S_OKAY;
    return clear_cache(list_task_entries(-1), -1);
}

int dio_clrfile(int file)
{
    if (Db_lookup == nullptr) {
        if (file >= 0 && db_global.pgzero && file < db_global.size_ft)
            db_global.pgzero[file] = PGZERO{};
        return db_status = S_OKAY;
    }
    return clear_cache(list_task_entries(file), file);
}

void dio_clrfile_cond_prep() { preped = 0; }

// Drops the current task's pages of a file another process changed (its stamp
// moved past ours), then takes the new stamp.
int dio_clrfile_cond(int file, uint32_t stamp, uint32_t new_stamp)
{
    TASK &t = db_global;
    if (file < 0 || file >= t.size_ft)
        return dberr_code(S_SYSERR, 15);
    if (t.fdtm[file] < stamp) {
        if (!preped) {
            for (int32_t &h : file_hash)
                h = -1;
            TASK *me = cur_task();
            for (int32_t i = in_use_chain; i >= 0; i = Db_lookup[i].next) {
                LOOKUP_ENTRY &lu = Db_lookup[i];
                if (lu.task == me) {
                    lu.scratch_link = file_hash[lu.file & 31];
                    file_hash[lu.file & 31] = i;
                }
            }
            preped = 1;
        }
        // Take this file's entries out of its bucket list, keep the others.
        int32_t mine = -1, rest = -1;
        for (int32_t i = file_hash[file & 31]; i >= 0;) {
            int32_t next = Db_lookup[i].scratch_link;
            if (Db_lookup[i].file == file) {
                Db_lookup[i].scratch_link = mine;
                mine = i;
            } else {
                Db_lookup[i].scratch_link = rest;
                rest = i;
            }
            i = next;
        }
        file_hash[file & 31] = rest;
        if (clear_cache(mine, file) != S_OKAY)
            return db_status;
    }
    t.fdtm[file] = new_stamp;
    return db_status = S_OKAY;
}

int dio_upgrade_fdtm(int file, uint32_t new_stamp)
{
    db_global.fdtm[file] = new_stamp;
    return S_OKAY;
}

// Empties the current task's part of the index-page cache. Buffers stay with
// their entries for the next transaction's index pages.
void dio_ixclear()
{
    if (Ix_lookup == nullptr)
        return;
    TASK *me = cur_task();
    for (int i = 0; i < ix_pgtab_sz; ++i) {
        LOOKUP_ENTRY &lu = Ix_lookup[i];
        if (lu.task != me || lu.file == -1)
            continue;
        bucket_unlink(false, i);
        PAGE_ENTRY &pg = Ixpg_table[lu.pg_slot];
        free_lookup(lu, pg);
        pg.recently_used = 0;
        pg.modified = 0;
        pg.ovfl_addr = 0;
    }
}

// Reads the record id at pos into b: 2, or 0 when the file ends before it
// (b then holds zeros, as a page past the end reads), or what a failed or
// cut-off read gave.
static ssize_t read_rid(int fd, char *b, off_t pos)
{
    errno = 0;
    ssize_t n = pread_full(fd, b, 2, pos);
    if (n == 0 && errno == 0)
        b[0] = b[1] = 0;
    return n;
}

// Reads a slot's record id (with its lock bit) straight from the file.
int dio_rrlb(int32_t dba, int16_t *rid)
{
    int file = -1;
    if (dba_fileno(dba, 32, &file) != S_OKAY)
        return db_status;
    int32_t page, off;
    slot_place(file, dba_slot(dba) < 1 ? 1 : dba_slot(dba), &page, &off);
    if (dio_open(file) != S_OKAY)
        return db_status;
    const FILE_ENTRY &fe = db_global.file_table[file];
    char b[2];
    ssize_t n = read_rid(fe.ft_desc, b, static_cast<off_t>(page) * fe.ft_pgsize + off);
    close_if_asked(file);
    if (n != 2 && n != 0)
        return dberr_code(S_BADREAD, 34);
    *rid = get16(b);
    return db_status = S_OKAY;
}

// Sets or clears a slot's record-lock bit (0x4000 of rid), in the cache when
// the task may see the page there, else straight in the file.
int dio_wrlb(int32_t dba, int16_t rid)
{
    TASK &t = db_global;
    int file = -1;
    if (t.db_opts & READONLY)
        return dberr_code(S_READONLY, 35);
    if (dba_fileno(dba, 36, &file) != S_OKAY)
        return db_status;
    int32_t page, off;
    slot_place(file, dba_slot(dba) < 1 ? 1 : dba_slot(dba), &page, &off);
    int32_t lc = lock_count(file);
    bool clearing = (rid & 0x4000) == 0;
    if (t.dbopen != 1 || lc > 0 || lc == -1) {
        PAGE_ENTRY *pg;
        LOOKUP_ENTRY *lu;
        if (dio_findpg(file, page, PG_DATA, &pg, &lu) == S_OKAY) {
            if (pg->buff == nullptr)
                return dberr_code(S_INVPTR, 37);
            int16_t id = get16(pg->buff + off);
            id = static_cast<int16_t>((id & ~0x4000) | (rid & 0x4000));
            put16(pg->buff + off, id);
            if (clearing && in_transaction()) {
                mark_modified(pg);
                return db_status = S_OKAY;
            }
        } else {
            return db_status;
        }
    } else if (clearing && in_transaction()) {
        return db_status = S_OKAY;
    }
    if (dio_open(file) != S_OKAY)
        return db_status;
    const FILE_ENTRY &fe = t.file_table[file];
    off_t pos = static_cast<off_t>(page) * fe.ft_pgsize + off;
    char b[2];
    ssize_t n = read_rid(fe.ft_desc, b, pos);
    if (n == 0) {
        // The page is not in the file yet (it is written when first
        // changed): the file takes the whole page, as that write would give it.
        if (in_transaction() && o_growing(file, page) != S_OKAY) {
            close_if_asked(file);
            return db_status;
        }
        if (::ftruncate(fe.ft_desc, static_cast<off_t>(page + 1) * fe.ft_pgsize) != 0) {
            dberr_write(41, fe.ft_name, false);
            close_if_asked(file);
            return db_status;
        }
        n = 2;
    }
    if (n != 2) {
        close_if_asked(file);
        return dberr_code(S_BADREAD, 39);
    }
    int16_t id = static_cast<int16_t>((get16(b) & ~0x4000) | (rid & 0x4000));
    put16(b, id);
    if (ssize_t w = pwrite_full(fe.ft_desc, b, 2, pos); w != 2) {
        dberr_write(41, fe.ft_name, w >= 0);
        close_if_asked(file);
        return db_status;
    }
    t.file_table[file].ft_flags |= NEEDS_COMMIT;
    close_if_asked(file);
    return db_status = S_OKAY;
}

int dio_lock(LOOKUP_ENTRY *lu)
{
    last_dblu = LAST_LOOKUP{lu->task, lu->file, lu->pageno, static_cast<int32_t>(lu - Db_lookup)};
    return S_OKAY;
}

int dio_unlock()
{
    memo_clear();
    return S_OKAY;
}

int d_zerocachestats()
{
    num_cache_accesses = num_redundant_cache_accesses = num_cache_misses = 0;
    return S_OKAY;
}

int d_getcachestats(uint32_t *accesses, uint32_t *redundant, uint32_t *misses)
{
    *accesses = num_cache_accesses;
    *redundant = num_redundant_cache_accesses;
    *misses = num_cache_misses;
    return S_OKAY;
}

int d_cachecallback(CACHE_CALLBACK cb, void *handle)
{
    cache_callback_p = cb;
    cache_callback_handle = handle;
    return S_OKAY;
}
