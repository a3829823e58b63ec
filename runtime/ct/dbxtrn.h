// Process-wide state and internal routines of the database engine.
#pragma once

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <sys/types.h>

#include "runtime/ct/ct.h"

// ---------------------------------------------------------------- task (task.cpp)

extern TASK db_global;       // the active context
extern DB_TASK Quarrytask;   // the active task
extern DB_TASK Orgtask;      // the built-in task, whose context is db_global itself
extern TASK **Db_task_table; // contexts made by dt_opentask, in creation order
extern int task_count;
extern int db_glob_init;
extern int old_no_of_dbs;    // database count before the open in progress
// Moves on whenever what a field number stands for may change: another task
// context becomes active, databases are opened or closed, a country table
// comes or goes. Resolutions kept across calls are trusted only within one.
extern uint32_t db_epoch;

int db_enter_full(int dbn, DB_TASK *task);
int task_switch(DB_TASK *task);

// The engine's time: the seconds of the pages' write stamps and of the lock
// manager's deadlines and checkpoint due times, and the deadline (on the
// clock the pthread waits use) of a sleep of some seconds on a condition of
// the lock file. db_clock is the system's unless a test installs one of its
// own to move time by hand.
struct DB_CLOCK {
    int32_t (*now)();
    timespec (*sleep_until)(int seconds);
};
extern const DB_CLOCK db_system_clock;
extern const DB_CLOCK *db_clock;

// Entry check of every public call: activates the task and selects the
// database (-2 none, -1 the default). A call of the active task on its
// current database is answered here.
inline int db_enter(int dbn, DB_TASK *task)
{
    if (db_glob_init && task != nullptr && task->v == Quarrytask.v) {
        if (dbn == -2)
            return db_status = S_OKAY;
        int n = dbn == -1 ? db_global.set_db : dbn;
        if (db_global.dbopen != 0 && n >= 0 && n == db_global.curr_db && n < db_global.no_of_dbs)
            return db_status = S_OKAY;
    }
    return db_enter_full(dbn, task);
}
void taskinit(TASK *tsk);

void *d_alloc(size_t size);
void *d_calloc(size_t count, size_t size);
// Frees the block and nulls the caller's pointer; null-safe.
template <typename T> inline void d_free(T **pp)
{
    if (pp && *pp) {
        std::free(const_cast<void *>(static_cast<const void *>(*pp)));
        *pp = nullptr;
    }
}

int ll_access(llist *ll);
void **ll_first(llist *ll);
void **ll_next(llist *ll);
int ll_append(llist *ll, void *data);
int ll_prepend(llist *ll, void *data);
void ll_free(llist *ll);

// ---------------------------------------------------------------- errors (dberr.cpp)

int dberr_code(int code, int msgno, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int dberr_code(int code, int msgno);
int dberr_vcode(int code, int msgno, const char *fmt, va_list ap);
// Reports a write, sync or close of the file name that failed (errno set)
// or, with short_write, wrote less than asked: S_NOSPACE (-900) when the file
// system is full (ENOSPC, EDQUOT, or a short write), else S_BADWRITE (-919);
// the detail names the file and the system's text.
int dberr_write(int msgno, const char *name, bool short_write);
int dberr(int code);
void dbout_code(int msgno, int kind, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void dbautorec();
const char *dberr_text(int code);

// ---------------------------------------------------------------- environment (dbenv.cpp)

int initenv();
char *get_element(const char *list, int n);
int con_dbd(char *out, const char *name, char *element);
int con_dbf(char *out, const char *fname, const char *dbname, char *element);
int prefix_dbwdir(char *name);
char *strip_dbwdir(const char *name);
int vpathcpy(char *out, const char *in, size_t n);
int renfiles();
// Frees the entries of a rename list, of whatever task, and empties it.
void ren_free(llist *ll);

// ---------------------------------------------------------------- dictionary (inittab.cpp)

int inittab();
int initcurr();
int nrec_check(int rec, int *rn, RECORD_ENTRY **rp);
int nset_check(int nset, int *sn, SET_ENTRY **sp);
int nfld_check(int nfld, int *rn, int *fn, RECORD_ENTRY **rp, FIELD_ENTRY **fp);
int alloc_table(void **table, size_t new_size, size_t old_size);
int free_table(void **table, int first, int last, int count, size_t size);

// ---------------------------------------------------------------- country table and comparison (ctbl.cpp)

int ctb_init();
int ctbl_alloc();
void ctbl_free();
int fldcmp(const FIELD_ENTRY *fld, const void *a, const void *b);
int SHORTcmp(const void *a, const void *b);
int ADDRcmp(const void *a, const void *b);

// ---------------------------------------------------------------- file primitives (opens.cpp)

int dio_open(int fno);
int dio_closelru();
int dio_close(int fno);
int open_b(const char *path, int flags);
int commit_file(int fno, int desc);
int sync_file(int desc, const char *name = "");
int fsblock_size(int desc, int32_t *size);
int fsblock_norm(long reported, int32_t *size);
void db_need_checkpoint();
int quarry_sleep(long seconds, long microseconds);
// Marks the file's descriptor entry as used (second chance for the clock).
inline void dio_used(int fno)
{
    const FILE_ENTRY &fe = db_global.file_table[fno];
    if (fe.ft_desc >= 0 && fe.ft_desc <= db_global.max_desc && db_global.desc_map)
        db_global.desc_map[fe.ft_desc].used = 1;
}
ssize_t pread_full(int fd, char *buf, size_t n, off_t pos);
ssize_t pwrite_full(int fd, const char *buf, size_t n, off_t pos);
// Bytes to write at a place of a file.
struct WPIECE {
    off_t at;
    const char *bytes;
    size_t len;
};
// Writes pieces sorted by place, one gathered write per run of adjacent
// pieces: 0; -1 when a write failed (errno tells why); 1 when one came up short.
int pwrite_pieces(int fd, const WPIECE *pieces, size_t n);

// ---------------------------------------------------------------- page cache (dio.cpp)

// A cache line each: a hit reads the page's identity, buffer and marks here
// without touching its lookup entry.
struct alignas(64) PAGE_ENTRY {
    int32_t recently_used;
    int32_t modified;
    int16_t holdcnt;
    int16_t lookup;
    int32_t ovfl_addr;
    char *buff;
    int32_t buff_size;
    // The lookup entry's task, file and page, kept alike with it.
    int16_t file;
    int16_t fresh; // 1: the buffer is as the system gave it, all zero
    int32_t pageno;
    // A data page's bytes that may differ from its own file lie in
    // [differs_from, differs_to) (0, INT32_MAX: any may); none once read from
    // or written to the file (INT32_MAX, 0).
    int32_t differs_from;
    int32_t differs_to;
    // A key page's bytes in its own file are zero from this offset on (the
    // page size when not known).
    int32_t file_zero_from;
    TASK *task;
};
static_assert(sizeof(PAGE_ENTRY) == 64);

struct LOOKUP_ENTRY {
    TASK *task;       // owning task; null when free
    int16_t file;     // -1 when free
    int32_t pageno;   // -1 when free
    int16_t pg_slot;  // page-table entry holding the page
    int32_t next, prev; // in-use chain (data cache)
    int32_t hash_link;
    int32_t scratch_link;
    int32_t dirty_next, dirty_prev; // chain of the modified data pages
};

struct LAST_LOOKUP {
    TASK *task;
    int16_t file;
    int32_t pageno;
    int32_t lu;
};

// PG_IXNEW: an index page that starts zeroed, taken without a read on a miss.
enum PGTAB { PG_NONE = 0, PG_DATA = 1, PG_IX = 2, PG_IXNEW = 3 };
constexpr int NOPGHOLD = 0;
constexpr int PGHOLD = 1;
constexpr int NOPGFREE = 0;
constexpr int PGFREE = 1;

constexpr int DB_HASH_SIZE = 1021;
constexpr int IX_HASH_SIZE = 3;

extern PAGE_ENTRY *Dbpg_table, *Ixpg_table;
extern LOOKUP_ENTRY *Db_lookup, *Ix_lookup;
extern int db_pgtab_sz, ix_pgtab_sz;
extern int32_t *db_hash;     // bucket heads of the data cache
extern int32_t db_hash_size; // 1021, or for a cache of more pages a prime of twice its size
extern int32_t ix_hash[IX_HASH_SIZE];
extern int32_t in_use_chain;
extern int32_t dirty_chain; // modified data pages, so a flush need not walk the whole cache
extern LAST_LOOKUP last_dblu;
extern int dbpg_lru_slot, ixpg_lru_slot;
extern int no_modheld;
extern int working_file;
extern char *Dbpgbuff;
extern int largest_page;
extern uint32_t num_cache_accesses, num_redundant_cache_accesses, num_cache_misses;
extern CACHE_CALLBACK cache_callback_p;
extern void *cache_callback_handle;
extern int trcommit;
extern int trlog_flag;

// The page each file was last found at (by file number modulo FILE_MEMOS), so
// that work on a key and its records finds both pages at once. Kept as
// last_dblu is: emptied whenever a page it may name leaves the cache.
constexpr int FILE_MEMOS = 64;
extern LAST_LOOKUP file_memo[FILE_MEMOS];

int dio_init();
void dio_free();
void dio_iclose(int dbn);
int dio_findpg(int file, int32_t page, PGTAB pgtab, PAGE_ENTRY **xpg, LOOKUP_ENTRY **xlu);
int dio_in(PAGE_ENTRY *pg, LOOKUP_ENTRY *lu, int db);
int dio_out(PAGE_ENTRY *pg, LOOKUP_ENTRY *lu, int keep_desc, int db);
int dio_setdef(int file);
int dio_get_full(int32_t page, char **buf, int hold);
int dio_touch(int32_t page);
int dio_unget(int32_t page);
int dio_read_full(int32_t dba, char **slot, int hold);

// n / d and n % d for 0 <= n < 2^24 and 0 < d < 2^15 by a multiply with the
// reciprocal of the last divisor asked: slot numbers divided by slots per page.
inline int32_t slot_div;
inline uint64_t slot_mul;
inline int32_t div_slots(int32_t n, int32_t d, int32_t *rem)
{
    if (d != slot_div) {
        if (d <= 0 || d >= 32768 || n < 0 || n >= (1 << 24)) {
            *rem = n % d;
            return n / d;
        }
        slot_div = d;
        slot_mul = (uint64_t{1} << 39) / static_cast<uint64_t>(d) + 1;
    } else if (n < 0 || n >= (1 << 24)) {
        *rem = n % d;
        return n / d;
    }
    auto q = static_cast<int32_t>((static_cast<uint64_t>(n) * slot_mul) >> 39);
    *rem = n - q * d;
    return q;
}

// Page holding a slot of a data file, and the slot's offset in that page.
inline void slot_place(int file, int32_t slot, int32_t *page, int32_t *offset)
{
    const FILE_ENTRY &fe = db_global.file_table[file];
    int32_t k;
    *page = div_slots(slot - 1, fe.ft_slots, &k) + 1;
    *offset = 4 + k * fe.ft_slsize;
}

// The page entry of (file, page) when the memo, or the file's memo, holds it
// for the current task; null otherwise. memo tells whether the memo answered.
inline PAGE_ENTRY *dio_memo(int file, int32_t page, bool *memo)
{
    TASK *me = Quarrytask.v;
    if (last_dblu.task == me && last_dblu.file == file && last_dblu.pageno == page && last_dblu.lu >= 0) {
        *memo = true;
        return &Dbpg_table[Db_lookup[last_dblu.lu].pg_slot];
    }
    *memo = false;
    const LAST_LOOKUP &m = file_memo[file & (FILE_MEMOS - 1)];
    if (m.task == me && m.file == file && m.pageno == page && m.lu >= 0) {
        last_dblu = m;
        return &Dbpg_table[m.lu];
    }
    return nullptr;
}

// A page found again without a hold, answered inline: the access counted,
// the page and its file marked used. False when the full routine must run.
inline bool dio_again(int file, int32_t page, char **buf)
{
    bool memo;
    PAGE_ENTRY *pg = dio_memo(file, page, &memo);
    if (pg == nullptr || pg->buff == nullptr)
        return false;
    ++num_cache_accesses;
    if (memo)
        ++num_redundant_cache_accesses;
    pg->recently_used = 1;
    dio_used(file);
    *buf = pg->buff;
    return true;
}

// Fetches page of the working file (held with hold); 0 or an error.
inline int dio_get(int32_t page, char **buf, int hold)
{
    int file = working_file;
    if (!hold && file >= 0 && file < db_global.size_ft && db_global.dbopen != 1 &&
        db_global.pgzero[file].pz_next != 0 && dio_again(file, page, buf))
        return db_status = S_OKAY;
    return dio_get_full(page, buf, hold);
}

// Fetches the slot of a database address of the current database (held with
// hold); 0 or an error.
inline int dio_read(int32_t dba, char **slot, int hold)
{
    const DB_ENTRY *db = db_global.curr_db_table;
    if (!hold && db != nullptr && db_global.dbopen != 1 && dba_file(dba) < db->Size_ft) {
        int file = db->ft_offset + dba_file(dba);
        int32_t s = dba_slot(dba), page, off;
        int32_t next = db_global.pgzero[file].pz_next;
        char *buf;
        if (next != 0 && s >= 1 && s < next) {
            slot_place(file, s, &page, &off);
            if (dio_again(file, page, &buf)) {
                *slot = buf + off;
                return db_status = S_OKAY;
            }
        }
    }
    return dio_read_full(dba, slot, hold);
}
int dio_write(int32_t dba, const char *image, int release);
int dio_release(int32_t dba, int release);
// Starts fetching the memory of a cached slot of the current database that
// is about to be read; nothing when the page is not known to be cached.
void dio_prefetch(int32_t dba);
int dio_flush();
int dio_clear();
int dio_clrfile(int file);
void dio_clrfile_cond_prep();
int dio_clrfile_cond(int file, uint32_t stamp, uint32_t new_stamp);
int dio_upgrade_fdtm(int file, uint32_t new_stamp);
int clear_cache(int32_t list, int file);
void dio_ixclear();
int dio_rrlb(int32_t dba, int16_t *rid);
int dio_wrlb(int32_t dba, int16_t rid);
int dio_lock(LOOKUP_ENTRY *lu);
int dio_unlock();

// ---------------------------------------------------------------- page zero (pgzero.cpp)

int dio_pzread(int fno);
int32_t dio_pznext(int fno);
int dio_pzload(int fno);
int dio_pzalloc(int fno, int32_t *loc);
int dio_pzdel(int fno, int32_t loc);
int dio_pzflush();
void dio_pzclr();
uint32_t dio_pzsetts(int fno);
uint32_t dio_pzgetts(int fno);

// ---------------------------------------------------------------- key files (keyfcns.cpp)

// One step of a key position's path from the root down.
struct NODE_PATH {
    int32_t node; // page number
    int16_t slot;
};

// Key position of one key field.
struct KEY_INFO {
    NODE_PATH *node_path; // max_lvls entries
    int16_t level;        // current path entry
    int16_t max_lvls;
    int16_t lstat;        // KEYNONE, KEYEOF, KEYFOUND, KEYBETWEEN, KEYREPOS
    int16_t fldno;        // task-wide field index
    int16_t keyfile;      // task-wide file index
    int16_t prefix;       // the field's key number within its database
    char *keyval;         // saved value, slot-size bytes
    int32_t dba;          // saved address
};

constexpr int16_t KEYNONE = 0;
constexpr int16_t KEYEOF = -1;
constexpr int16_t KEYFOUND = 1;
constexpr int16_t KEYBETWEEN = 2;
constexpr int16_t KEYREPOS = 3;

constexpr int KEYNEXT = 1;
constexpr int KEYPREV = 2;
constexpr int KEYCLEAR = 0;
constexpr int KEYFRST = 3;
constexpr int KEYLAST = 4;
constexpr int MAXKEYSIZE = 256;
constexpr int KEY_DATA = 6; // offset of the key value in a key slot

// The key field an operation works on; set by key_init for each operation.
struct KEY_CONTEXT {
    int fldno, keyno, prefix, key_len, keyfile, slot_len, max_slots, mid_slot, unique;
    int cmp; // how slots are compared with a value: KEYCMP_*
    KEY_INFO *curkey;
    const FIELD_ENTRY *cfld_ptr;
};
// Key comparisons: strings without a country table and byte blocks inline,
// every other field through fldcmp.
constexpr int KEYCMP_FIELD = 0;
constexpr int KEYCMP_STRING = 1;
constexpr int KEYCMP_BYTES = 2;
extern KEY_CONTEXT key_ctx;

int key_open();
void key_close(int dbn);
int key_init(int field);
void key_reset(int file);
int key_locpos(const char *key_val, int32_t *dba);
int key_scan(int fcn, int32_t *dba);
int key_boundary(int fcn, int32_t *dba);
void key_found(const char *slot, int32_t *dba);
int key_insert(int field, const char *key_val, int32_t dba);
// key_insert of a unique value that a search of the same key just failed to
// find, with nothing changed in the key file since.
int key_insert_probed(int field, const char *key_val, int32_t dba);
int key_delete(int field, const char *key_val, int32_t dba);
// Length of the bytes of a key value that a slot stores (strings up to their NUL).
void key_copy_value(const FIELD_ENTRY *fp, char *dst, const char *src);

// ---------------------------------------------------------------- key operations (keyops.cpp)

void key_bldcom(int fld, const char *rec, char *key, int cflag);
void key_cmpcpy(char *dst, const char *src, int len);
int key_searchval(int fld, const char *value, char *out); // the search form of a caller's value
// The stored form of key field fld's value for the record in slot rec into out
// (fd_len bytes); compound keys built, their descending components transformed with cflag.
void key_slotval(int fld, const char *rec, char *out, int cflag);

// ---------------------------------------------------------------- records (recfcns.cpp)

constexpr int16_t RLBMASK = 0x4000;

extern char *crloc;    // current record's slot while a record routine works on it
extern int rlb_status; // 8 when the last read record had its lock bit set, else 9

int r_chkfld(int field, const FIELD_ENTRY *fld_ptr, const char *rec, const char *data);
int r_pfld(int field, const FIELD_ENTRY *fld_ptr, char *rec, const char *data, const int32_t *dba);
int r_gfld(const FIELD_ENTRY *fld_ptr, const char *rec, char *data);
int r_delrec(int rt, int32_t dba);
int r_gset(int set, const char *rec, char *setptr);
int r_pset(int set, char *rec, const char *setptr);
int r_gmem(int set, const char *rec, char *memptr);
int r_pmem(int set, char *rec, const char *memptr);
int r_smem(const int32_t *dba, int set);
int r_setopt(const FIELD_ENTRY *fld_ptr, char *rec);
int r_clropt(const FIELD_ENTRY *fld_ptr, char *rec);
int r_tstopt(const FIELD_ENTRY *fld_ptr, const char *rec);
void sk_free();
int null_dba(const char *a);
int check_dba(int32_t dba);
int rec_type(int32_t dba, int *rt); // task-wide record index of the slot at dba
int set_size(int set);              // bytes of the set pointer
// Prologue of a call on the current record: db_enter, then S_NOCR reported
// as place msg when there is no current record; the first failure's status.
int r_enter_cr(DB_TASK *task, int dbn, int msg);
// Task-wide record index of a slot image (lock bit cleared); no check of the id.
int r_slot_rt(const char *rec);
// dio_read without hold, the shared-mode lock test suspended meanwhile (dbopen
// 1 read as 2); dbopen is restored whatever the outcome; returns dio_read's status.
int r_read_nolock(int32_t dba, char **rec);

// ---------------------------------------------------------------- sets and currency (setfcns.cpp, curr.cpp)

int set_member_entry(int set, int rt, MEMBER_ENTRY **mp); // S_INVMEM (msg) when rt is not a member type
int curr_shared_step(int32_t dba, int set);
// Prologue of a set operation: db_enter, then nset_check of nset (set index and,
// when sp is non-null, its entry); the first failure's status, else S_OKAY.
int set_enter(int nset, int *set, SET_ENTRY **sp, DB_TASK *task, int dbn);
// set_enter, then S_NOCO reported as place msg when the set has no current owner.
int set_enter_owner(int nset, int *set, SET_ENTRY **sp, int msg, DB_TASK *task, int dbn);

// ---------------------------------------------------------------- open and close (dblfcns.cpp)

int dopen(const char *names, const char *mode, int incremental);
int dupid_check();
int initdbt(const char *names);
int initses();
int bld_lock_tables();
int roll_forward_check();
int termses(int dbn);
int termfree(int dbn);
int free_dblocks(int dbn);

// ---------------------------------------------------------------- overflow log (ovfcns.cpp)

// Overflow descriptor of one database file for the running transaction.
struct FILE_NO_INFO {
    int32_t pages;    // pages the file had when the transaction first touched it
    int32_t region;   // offset of the file's region in the log; 0 = not in the log
    int32_t pz_saved; // 1 when the region holds the file's page-zero header
    uint32_t *bitmap; // one bit per index page; null until the first touch
    int64_t orig_size;       // file size before the transaction grew it; -1 = not grown
    struct SAVED_PAGE *saved; // bytes of the file the transaction overwrote past its pages
    char pz_copy[PGZEROSZ];   // the page-zero header saved for the region, written by o_flush
};

int o_setup();
int o_init();
int o_fileinit(int file);
int o_search(int file, int32_t page, int32_t *addr);
// Writes a changed page into the log; with defer (the commit's flush, whose
// pages stay cached) the image is written by the o_flush that follows.
int o_write(PAGE_ENTRY *pg, LOOKUP_ENTRY *lu, bool defer = false);
int o_pzwrite(int file);
int o_flush();
int o_update();
int32_t o_pages(int file);
int o_free(int dbn);
int o_close();
// Notes, before a database file is written at page of file inside a
// transaction, what the write replaces, so that an abort can put it back.
int o_growing(int file, int32_t page);
// Puts back what the running transaction wrote past its files' pages.
int o_restore();

// ---------------------------------------------------------------- activity file (taffcns.cpp)

constexpr int TAF_ENTRIES = 5;
extern char taf_files[TAF_ENTRIES][FILENMLEN]; // names of the activity file's entries, "" when free
extern int taf_delay;                          // seconds to wait while every entry is taken

int taf_open();
int taf_close();
int taf_access(int wait);
int taf_release();
int taf_add(const char *name);
int taf_del(const char *name);
int taf_syncfiles();
int read_files();
int write_files();
int recover(const char *name, DB_TASK *task);
int dt_recover(const char *name, DB_TASK *task);

// ---------------------------------------------------------------- transactions (trfcns.cpp)

extern int db_txtest; // test switch: 1 interrupts a commit after its entry, 2 after each copied page
extern int dio_pzjoin; // test switch: 0 keeps a commit's page-zero writes apart from its page-1 writes
int trend();

// ---------------------------------------------------------------- journal (tjffcns.cpp, tjfroll.cpp)

constexpr uint32_t TJF_MAGIC = 0xC0C01EAF;
constexpr uint32_t TCF_MAGIC = 0xC0C01EAC;
constexpr uint32_t TJF_VERSION = 2;
constexpr int TJF_HDRLEN = 28;
constexpr int TCF_HDRLEN = 12;
constexpr int TJF_ENTRY_HDR = 12;  // tid, length, type, data_sum, head_sum
constexpr int TJF_CHANGE_HDR = 20; // the head, then offset, file number and tag
constexpr int TJF_MAXFILES = 20;   // pairs of a FILES entry
constexpr int TCF_MAXBODY = 1025;  // name, NUL and pad of a control-file entry
constexpr int32_t TJF_DEFAULT_LIMIT = 0x10000000;

enum : int { TJF_START = 1, TJF_ENTRY_CHANGE = 2, TJF_ENTRY_FILES = 3, TJF_ENTRY_COMMIT = 4, TJF_ENTRY_ABORT = 5 };

struct TJF_HDR {
    uint32_t magic;
    uint32_t version;
    uint32_t length;     // entries occupy 28 .. length
    uint32_t commit_end; // length after the last COMMIT; 0 after truncation
    uint32_t last_tid;   // the last transaction id handed out
    uint32_t base_tid;   // last_tid at the last truncation
    uint32_t commit_tid; // the last transaction whose COMMIT was written
};
static_assert(sizeof(TJF_HDR) == TJF_HDRLEN);

struct TCF_HDR {
    uint32_t magic;
    uint32_t version;
    uint32_t length; // entries occupy 12 .. length
};
static_assert(sizeof(TCF_HDR) == TCF_HDRLEN);

// A database file named by the control file, during a roll-forward.
struct RF_FILE {
    char path[FILENMLEN];
    int fd; // -1 when not open
};

int tjf_init();
int tjf_set_checkpoint_limit(int32_t limit);
int tjf_open();
int tjf_close();
int tjf_init_hdr(int fd, const void *hdr, int size);
int tjf_access(TJF_HDR *hdr);
int tjf_release(const TJF_HDR *hdr);
int tcf_read_hdr(int32_t *version, int64_t *start, int64_t *end);
// Reads the control-file entry at *pos into name; result 0 read, 1 end, 2
// unreadable (tolerant only; strict reports S_TJFERR).
int tcf_read_entry(int fd, char *name, int tolerant, int64_t *pos, int64_t end, int *result);
char *tjf_get_buff(int bytes, uint32_t commit_id);
void tjf_seal_entry(char *e, uint32_t tid, int type, int len);
int tjf_begin();
int tjf_start();
int tjf_journal(int file, int32_t offset, const char *bytes, int count, int tag);
int tjf_journal_rec(int32_t dba, const char *slot, const char *bytes, int count, int tag);
int tjf_journal_rec_ndba(const char *slot, const char *bytes, int count, int tag);
int tjf_journal_pg(int file, int32_t page, const char *pgbuf, int offset, int len, int tag);
int tjf_save_files();
int tjf_commit();
int tjf_abort();
int tjf_truncate(uint32_t id, int keep);
int tjf_chkpoint();
int d_trlog(int file, int32_t page, const char *buf, int len);
int d_trmark();
int d_trbound();
void d_tron();
void d_troff();

int tjf_roll_forward(int apply);
int tjf_recover_commit(int32_t tid);
int tjf_read_hdr(int fd, TJF_HDR *hdr, int64_t *end, int64_t *first);
// Reads the journal entry at *pos into buf; result 0 read, 1 end, 2
// unreadable bytes (tolerant only, noted on standard error).
int tjf_read_entry(int fd, char *buf, int size, int tolerant, int64_t *pos, int64_t end, int *result);
int roll_transaction(int fd, int64_t start, int64_t end, uint32_t tid, int k, const int16_t *pairs, RF_FILE *names,
                     int count, int apply);
int open_db_file(int slot, RF_FILE *names, int count);

// ---------------------------------------------------------------- locks (lockfcns.cpp)

struct LOCK_DESCR {
    int16_t *fl_list; // files the item covers
    int16_t fl_cnt;
    int16_t fl_type;  // 'f' (or 0) free, 'r', 'w', 'x', 'i'
    int16_t fl_prev;  // the type before the latest change
    int16_t fl_kept;  // marked 'k': stays as a read lock past the transaction
};

extern char *lock_reply_p;      // the reply of the lock manager's latest lock request
extern int32_t lock_reply_size; // at least 8 x files + 1032 bytes
extern int rlb_last;            // status of the latest record-lock-bit call

int lock_reply_room(int files);
int process_lock(LOCK_DESCR *descr, char type);
int lock_files(int count, const LOCK_REQUEST *packet);
int send_lock();
int validate_cache();
int upgrade_i_locks();
int free_files(LOCK_DESCR *descr);
// Sends the first n entries of the free packet to the lock manager (none: nothing).
int send_free(int n);
// Replays the overflow log the lock manager handed over, entering it in the
// activity file first when missing. A failure ends the process: the
// database must not be used with a committed log left unapplied.
void recover_handed_log(const char *log);
void reset_locks();

// Calls into the lock manager of the lock-manager file (shm_login.cpp,
// shm_lock.cpp, rec.cpp); each returns 0 at once when the task does not use
// the lock manager, except lmc_lock, lmc_free and lmc_logout.
int lmc_login(const char *lmfile, const char *user);
int lmc_logout();
int lmc_dbopen(char *request, int reqlen, char *reply, int replen);
int lmc_lock(char *request, int reqlen, char *reply, int replen);
int lmc_free(char *packet, int len);
int lmc_dbclose(char *packet, int len);
int lmc_recovered(const char *log);
int lmc_recovery_failed(const char *log);
int lmc_trcommit(const char *log);
int lmc_trend();
int lmc_settime(int seconds);
int lmc_checkpoint();
