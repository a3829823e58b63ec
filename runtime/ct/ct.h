// Public calls of the database engine. Every call takes the caller's task
// handle (and most a database number, -1 the default database), returns its
// status and leaves the same value in db_status.
#pragma once

#include "runtime/ct/dbtype.h"

extern int db_status;

// Task context and options.
int dt_on_opt(int bits, DB_TASK *task);
int dt_off_opt(int bits, DB_TASK *task);
int dt_set_dberr(ERRORPROC handler, DB_TASK *task);
int dt_timeout(int seconds, DB_TASK *task);

// Environment and names.
int dt_dbdpath(const char *path, DB_TASK *task);
int dt_dbwdir(const char *path, DB_TASK *task);
int dt_ctbpath(const char *path, DB_TASK *task);
int dt_renfile(const char *dbname, int fno, const char *newname, DB_TASK *task);
int dt_renclean(DB_TASK *task);

// Country table.
int dt_mapchar(unsigned char inchar, unsigned char outchar, const char *sortstr,
               unsigned char subsort, DB_TASK *task);

// Files as a whole.
int dt_setfiles(int n, DB_TASK *task);
int d_setpages(int dbpgs, int ixpgs);
int dt_syncfiles(DB_TASK *task);
int dt_isyncfiles(DB_TASK *task, int dbn);
int dt_settjfsize(int32_t limit, DB_TASK *task);
int dt_settafvars(int delay_ms, int tries, DB_TASK *task);

struct DB_FILESTATS {
    char name[1024];
    int32_t kind;     // 1 data file, 2 key file
    int32_t capacity; // slots (data) or pages (key) the file's size holds
    int32_t used;
    int32_t limit;
};
int dt_getdbfilestats(const char *name, DB_FILESTATS *stats, DB_TASK *task, int dbn);

// File creation.
int dt_initialize(DB_TASK *task, int dbn);
int dt_initfile(int fno, DB_TASK *task, int dbn);

// Cache statistics.
using CACHE_CALLBACK = void (*)(void *handle, int event, int file, int32_t page);
int d_zerocachestats();
int d_getcachestats(uint32_t *accesses, uint32_t *redundant, uint32_t *misses);
int d_cachecallback(CACHE_CALLBACK cb, void *handle);

// Tasks, open and close.
int dt_opentask(DB_TASK *task);
int dt_closetask(DB_TASK *task);
int dt_open(const char *names, const char *mode, DB_TASK *task);
int dt_iopen(const char *names, DB_TASK *task);
int dt_close(DB_TASK *task);
int dt_iclose(DB_TASK *task, int dbn);
int dt_closeall(DB_TASK *task);

// Transactions. A task changes a database only inside one; dt_trend commits
// all or nothing, dt_trabort leaves the database files as they were.
int dt_trbegin(const char *tid, DB_TASK *task);
int dt_trend(DB_TASK *task);
int dt_trabort(DB_TASK *task);
int dt_checkpoint(DB_TASK *task);

// Locks of a task open in shared mode ("s"); in the other modes every call
// succeeds at once and the status calls report 'f'. Items: record type n
// of the database is 10000 + n, set type n 20000 + n, a key field 30000 +
// its index in the database's field table. Types: 'r' read, 'w' write and
// 'i' intent to write (inside a transaction), 'x' exclusive (stays past
// the transaction), 'k' keep a lock past the transaction as a read lock.
struct LOCK_REQUEST {
    int32_t item;
    char type;
};
int dt_lock(int count, const LOCK_REQUEST *packet, DB_TASK *task, int dbn);
int dt_reclock(int rec, char type, DB_TASK *task, int dbn);
int dt_setlock(int set, char type, DB_TASK *task, int dbn);
int dt_keylock(int field, char type, DB_TASK *task, int dbn);
int dt_reclstat(int rec, char *type, DB_TASK *task, int dbn);
int dt_setlstat(int set, char *type, DB_TASK *task, int dbn);
int dt_keylstat(int field, char *type, DB_TASK *task, int dbn);
int dt_recfree(int rec, DB_TASK *task, int dbn);
int dt_setfree(int set, DB_TASK *task, int dbn);
int dt_keyfree(int field, DB_TASK *task, int dbn);
int dt_freeall(DB_TASK *task);
// The lock bit of the current record: 8 set, 9 clear (dt_rlbset gives 8 when
// it was already set).
int dt_rlbset(DB_TASK *task, int dbn);
int dt_rlbclr(DB_TASK *task, int dbn);
int dt_rlbtst(DB_TASK *task, int dbn);

// Records and fields.
int dt_crget(int32_t *dba, DB_TASK *task, int dbn);
int dt_crset(const int32_t *dba, DB_TASK *task, int dbn);
// S_OKAY when dba names an existing slot of the database, S_INVADDR when it
// names none; unlike the calls that take an address, an address outside the
// database is not reported (a failure reading the database still is).
int dt_dbacheck(const int32_t *dba, DB_TASK *task, int dbn);
int dt_crtype(int *rectype, DB_TASK *task, int dbn);
int dt_crread(int field, void *data, DB_TASK *task, int dbn);
int dt_crwrite(int field, const void *data, DB_TASK *task, int dbn);
int dt_recread(void *rec, DB_TASK *task, int dbn);
int dt_recwrite(const void *rec, DB_TASK *task, int dbn);
int dt_fillnew(int rectype, const void *rec, DB_TASK *task, int dbn);
int dt_setkey(int field, const void *value, DB_TASK *task, int dbn);
int dt_makenew(int rectype, DB_TASK *task, int dbn);
int dt_delete(DB_TASK *task, int dbn);
int dt_recfrst(int rectype, DB_TASK *task, int dbn);
int dt_recnext(DB_TASK *task, int dbn);
int dt_recset(int rectype, DB_TASK *task, int dbn);

// Keys.
int dt_keyfind(int field, const void *value, DB_TASK *task, int dbn);
int dt_keyfrst(int field, DB_TASK *task, int dbn);
int dt_keynext(int field, DB_TASK *task, int dbn);
int dt_keyprev(int field, DB_TASK *task, int dbn);
int dt_keyread(void *value, DB_TASK *task);
int dt_curkey(DB_TASK *task, int dbn);
int dt_keystore(int field, DB_TASK *task, int dbn);
int dt_keydel(int field, DB_TASK *task, int dbn);

// Sets.
int dt_connect(int set, DB_TASK *task, int dbn);
int dt_discon(int set, DB_TASK *task, int dbn);
int dt_disdel(DB_TASK *task, int dbn);
int dt_findfm(int set, DB_TASK *task, int dbn);
int dt_findlm(int set, DB_TASK *task, int dbn);
int dt_findnm(int set, DB_TASK *task, int dbn);
int dt_ismember(int set, DB_TASK *task, int dbn);
int dt_members(int set, int32_t *count, DB_TASK *task, int dbn);

// Currency and timestamps.
int dt_csoget(int set, int32_t *dba, DB_TASK *task, int dbn);
int dt_csoset(int set, const int32_t *dba, DB_TASK *task, int dbn);
int dt_csmset(int set, const int32_t *dba, DB_TASK *task, int dbn);
int dt_setmr(int set, DB_TASK *task, int dbn);
int dt_setmo(int set_to, int set_from, DB_TASK *task, int dbn);
int dt_setor(int set, DB_TASK *task, int dbn);
int dt_setoo(int set_to, int set_from, DB_TASK *task, int dbn);
int dt_setro(int set, DB_TASK *task, int dbn);
int dt_csoread(int set, int field, void *data, DB_TASK *task, int dbn);
int dt_csowrite(int set, int field, const void *data, DB_TASK *task, int dbn);
int dt_rdcurr(int32_t **currbuff, int32_t *currsize, DB_TASK *task);
int dt_rerdcurr(int32_t *currbuff, DB_TASK *task);
int dt_wrcurr(int32_t *currbuff, DB_TASK *task);
int dt_utscr(uint32_t *ts, DB_TASK *task, int dbn);
int dt_utsco(int set, uint32_t *ts, DB_TASK *task, int dbn);
int dt_utscm(int set, uint32_t *ts, DB_TASK *task, int dbn);
int dt_utscs(int set, uint32_t *ts, DB_TASK *task, int dbn);
