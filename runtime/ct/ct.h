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
