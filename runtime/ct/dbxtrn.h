// Process-wide state and internal routines of the database engine.
#pragma once

#include <cstdarg>
#include <cstdlib>

#include "runtime/ct/ct.h"

// ---------------------------------------------------------------- task (task.cpp)

extern TASK db_global;       // the active context
extern DB_TASK Quarrytask;   // the active task
extern DB_TASK Orgtask;      // the built-in task, whose context is db_global itself
extern TASK **Db_task_table; // contexts made by dt_opentask, in creation order
extern int task_count;
extern int db_glob_init;
extern int old_no_of_dbs;    // database count before the open in progress

int db_enter(int dbn, DB_TASK *task);
int task_switch(DB_TASK *task);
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
int sync_file(int desc);
int fsblock_size(int desc, int32_t *size);
int fsblock_norm(long reported, int32_t *size);
void db_need_checkpoint();
int quarry_sleep(long seconds, long microseconds);
void dio_used(int fno); // marks the file's descriptor entry as used

// ---------------------------------------------------------------- page cache (dio.cpp)

struct PAGE_ENTRY {
    int32_t recently_used;
    int32_t modified;
    int16_t holdcnt;
    int16_t lookup;
    int32_t ovfl_addr;
    char *buff;
    int32_t buff_size;
};

struct LOOKUP_ENTRY {
    TASK *task;       // owning task; null when free
    int16_t file;     // -1 when free
    int32_t pageno;   // -1 when free
    int16_t pg_slot;  // page-table entry holding the page
    int32_t next, prev; // in-use chain (data cache)
    int32_t hash_link;
    int32_t scratch_link;
};

struct LAST_LOOKUP {
    TASK *task;
    int16_t file;
    int32_t pageno;
    int32_t lu;
};

enum PGTAB { PG_NONE = 0, PG_DATA = 1, PG_IX = 2 };
constexpr int NOPGHOLD = 0;
constexpr int PGHOLD = 1;
constexpr int NOPGFREE = 0;
constexpr int PGFREE = 1;

constexpr int HASH_SIZE = 1024;
constexpr int DB_HASH_SIZE = 1021;
constexpr int IX_HASH_SIZE = 3;

extern PAGE_ENTRY *Dbpg_table, *Ixpg_table;
extern LOOKUP_ENTRY *Db_lookup, *Ix_lookup;
extern int db_pgtab_sz, ix_pgtab_sz;
extern int32_t hash[HASH_SIZE];
extern int32_t in_use_chain;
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

int dio_init();
void dio_free();
void dio_iclose(int dbn);
int dio_findpg(int file, int32_t page, PGTAB pgtab, PAGE_ENTRY **xpg, LOOKUP_ENTRY **xlu);
int dio_in(PAGE_ENTRY *pg, LOOKUP_ENTRY *lu, int db);
int dio_out(PAGE_ENTRY *pg, LOOKUP_ENTRY *lu, int keep_desc, int db);
int dio_setdef(int file);
int dio_get(int32_t page, char **buf, int hold);
int dio_touch(int32_t page);
int dio_unget(int32_t page);
int dio_read(int32_t dba, char **slot, int hold);
int dio_write(int32_t dba, const char *image, int release);
int dio_release(int32_t dba, int release);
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

// ---------------------------------------------------------------- neighbours (stubs.cpp until their modules land)

int o_search(int file, int32_t page, int32_t *addr);
int o_write(PAGE_ENTRY *pg, LOOKUP_ENTRY *lu);
int32_t o_pages(int file);
int o_fileinit(int file);
int o_pzwrite(int file);
int tjf_journal(int file, int32_t page, const char *data, int len, int tag);
int tjf_journal_pg(int file, int32_t page, const char *pgbuf, int offset, int len, int tag);
int d_trlog(int file, int32_t page, const char *buf, int len);
void d_tron();
void d_troff();
int taf_syncfiles();
int tjf_set_checkpoint_limit(int32_t limit);
int dt_closeall(DB_TASK *task);
int lmc_settime(int seconds);
