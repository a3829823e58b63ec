// Public calls of the database engine. Every call takes the caller's task
// handle (and most a database number, -1 the default database), returns its
// status and leaves the same value in db_status.
//
// Rules that every call shares, so that the comments below leave them out:
// - task: null means the task active now; a handle whose context is null
//   (never opened, or closed) gives S_INVPTR. A call that names another task
//   makes it the active one.
// - dbn: a call that takes one needs an open database: S_DBOPEN when the
//   task has none, S_INVDB when dbn is neither -1 nor 0 .. count - 1. -1 is
//   the first database that the task's last dt_open or dt_iopen added;
//   naming another one makes it the selected database without changing that
//   default, and its current record comes back with it.
// - Numbers: record type n of the database is 10000 + n, set type n is
//   20000 + n, and field i of record type n is 1000 * n + i.
// - Statuses: negative ones are errors, reported on stderr (or to the
//   handler of dt_set_dberr) unless a comment says "quietly"; S_EOS,
//   S_NOTFOUND, S_DUPLICATE, S_UNAVAIL, S_DELETED, S_LOCKED and S_UNLOCKED
//   are outcomes, never reported. Besides those listed, a call that touches
//   the files may fail with the status of a failed read (S_BADREAD,
//   S_INVADDR for a damaged address), write or sync (S_NOSPACE,
//   S_BADWRITE), open (S_NOFILE) or allocation (S_NOMEMORY).
// - Shared mode ("s"): a call that reads a database file needs a lock on it
//   ('r', or 'w' inside a transaction; static files need none; an 'x' lock
//   alone does not count), else S_NOTLOCKED; a call that changes one needs
//   a transaction (S_NOTRANS) and a 'w' or 'i' lock on every file it
//   changes (S_NOTLOCKED). The calls that
//   only look at the current record, owner or member and at record types
//   (dt_crset, dt_crtype, dt_crread, dt_recread, dt_dbacheck, the scans,
//   dt_curkey, dt_ismember, dt_members, dt_csoset, dt_csoread and the
//   timestamp calls) read without that check. In the other modes no lock
//   and no transaction is checked; a change outside a transaction goes to
//   the files without log or journal.
// - READONLY (dt_on_opt): changes are made in the cache and refused with
//   S_READONLY when their pages would reach a file.
#pragma once

#include "runtime/ct/dbtype.h"

extern int db_status;

// Task context and options.
// Sets (dt_on_opt) or clears (dt_off_opt) the option bits of the task
// (DCHAINUSE, TRLOGGING, TXTRACE, IGNORECASE, SYNCFILES, CLOSEFILES,
// TRJOURNAL, READONLY); needs no open database. IGNORECASE folds 'a'..'z'
// onto capitals in the country table, making one when the task has none
// (S_NOMEMORY, with the bit already set); clearing it gives the letters
// back their own sort. Changing IGNORECASE while a database is open changes
// how its string keys compare: their stored order is not rebuilt.
[[nodiscard]] int dt_on_opt(int bits, DB_TASK *task);
[[nodiscard]] int dt_off_opt(int bits, DB_TASK *task);
// Installs the task's error handler (null: errors go to stderr again); it
// receives each reported status and its text instead of the stderr line.
// Always S_OKAY for a valid task.
[[nodiscard]] int dt_set_dberr(ERRORPROC handler, DB_TASK *task);
// Lock time-out in seconds for a task open in shared mode; a no-op in the
// other modes. S_DBOPEN with no database open, or the lock manager's status
// when it refuses the value.
[[nodiscard]] int dt_timeout(int seconds, DB_TASK *task);

// Environment and names.
// Where the next open looks for dictionaries (dt_dbdpath: a ';'-separated
// list) and the working directory put in front of every relative name
// (dt_dbwdir, which gains a trailing '/'). Only while the task has no
// database open (S_DBOPEN); S_NAMELEN for a path over 1020 (dt_dbdpath) or
// 1023 (dt_dbwdir) characters. path must not be null. The environment
// (DBDPATH, DBWDIR) is read at open only where these were not set.
[[nodiscard]] int dt_dbdpath(const char *path, DB_TASK *task);
[[nodiscard]] int dt_dbwdir(const char *path, DB_TASK *task);
// Directory of the country table file "quarry.ctb" read at the next open
// ('/' added when missing). S_DBOPEN while a database is open; S_NAMELEN for
// a path that does not fit 1024 characters with its '/'.
[[nodiscard]] int dt_ctbpath(const char *path, DB_TASK *task);
// Remembers that file fno of database dbname is to be opened as newname
// (a later call for the same pair replaces the name); applied by each open
// of that database until dt_renclean. S_DBOPEN, quietly and without setting
// db_status, when dbname is open in the task; S_NOMEMORY. A bad fno is
// found only by the open (S_RENAME), as is a name too long (S_NAMELEN).
[[nodiscard]] int dt_renfile(const char *dbname, int fno, const char *newname, DB_TASK *task);
// Forgets every dt_renfile of the task. Always S_OKAY for a valid task.
[[nodiscard]] int dt_renclean(DB_TASK *task);

// Country table.
// Sets the table entry of inchar: outchar is the character it sorts as,
// sortstr (at most 2 characters, else S_INVSORT) and subsort its place
// among equals. Makes the task's table when it has none (S_NOMEMORY). Like
// IGNORECASE, a change while a database is open changes how its string keys
// compare without reordering them.
[[nodiscard]] int dt_mapchar(unsigned char inchar, unsigned char outchar, const char *sortstr,
               unsigned char subsort, DB_TASK *task);

// Files as a whole.
// Most files the task keeps open at once, 1..255 (another n is ignored).
// Closes the files of an open task first (dt_closeall; they reopen on use)
// and returns the failure of that close; the limit is set all the same.
[[nodiscard]] int dt_setfiles(int n, DB_TASK *task);
// Page counts of the process-wide caches, data (8..32767) and key
// (2..32767), values outside clamped. Only while the caches do not exist:
// before the first open, or once no task has a database open (the last
// task to close its databases frees them); S_SETPAGES otherwise.
[[nodiscard]] int d_setpages(int dbpgs, int ixpgs);
// Writes the changed pages of the cache to their files and syncs every file
// of the task's databases (dt_isyncfiles: of database dbn only when several
// are open and dbn >= 0), then the activity file. S_OKAY with no database
// open; S_TRACTIVE inside a transaction; S_INVDB for dbn past the open
// databases; the first failed write or sync, which leaves later files
// unsynced.
[[nodiscard]] int dt_syncfiles(DB_TASK *task);
[[nodiscard]] int dt_isyncfiles(DB_TASK *task, int dbn);
// Size of the journal that asks for a checkpoint: 0 the default, else
// clamped to 1 MiB .. 1 GiB. S_DBOPEN with no database open; S_TJFERR for
// a negative limit.
[[nodiscard]] int dt_settjfsize(int32_t limit, DB_TASK *task);
// Pause in milliseconds between tries, and the number of tries, when the
// activity file is busy. Always S_OKAY for a valid task; the values are not
// checked.
[[nodiscard]] int dt_settafvars(int delay_ms, int tries, DB_TASK *task);

struct DB_FILESTATS {
    char name[1024];
    int32_t kind;     // 1 data file, 2 key file
    int32_t capacity; // slots (data) or pages (key) the file's size holds
    int32_t used;
    int32_t limit;
};
// Space of the file of the selected database whose leaf name is that of
// name: slots (data) or pages (key) the file's size holds, in use (less
// the delete chain) and the most the file can reach. With several
// databases open dbn must be the selected one (-1 is not taken). S_DBOPEN
// with no database open and S_INVDB for another dbn or a name no file of
// the database has are set quietly; a read failure; a damaged delete chain
// (an entry in use, or more entries than the file has) gives S_INVADDR for
// a data file and S_KEYERR for a key file. stats->name is empty on any
// failure.
[[nodiscard]] int dt_getdbfilestats(const char *name, DB_FILESTATS *stats, DB_TASK *task, int dbn);

// File creation.
// Empties the database's files: each becomes page 0 (and an empty root for a
// key file; the data file of the system record gets it in slot 1), written
// without a sync. dt_initfile empties file fno (0 .. files - 1, else
// S_NOFILE) and needs exclusive use of it: a task not open in shared mode,
// or a 'w' lock on it, which needs a transaction (S_EXCLUSIVE).
// dt_initialize empties every file of the database, stopping at the first
// failure, and needs a task not open in shared mode (S_EXCLUSIVE). Both
// refuse READONLY (S_READONLY). Pages of the file in the cache are dropped
// unwritten, and the emptying is no part of a transaction: dt_trabort does
// not undo it.
[[nodiscard]] int dt_initialize(DB_TASK *task, int dbn);
[[nodiscard]] int dt_initfile(int fno, DB_TASK *task, int dbn);

// Cache statistics.
// Process-wide, over every task, for the data-page cache; no task and no
// open database needed; always S_OKAY. d_getcachestats gives the lookups,
// those answered by the page of the lookup just before, and the misses read
// from a file; d_zerocachestats starts them at 0. d_cachecallback installs
// cb (null: none) to be called with handle and event 0 for a miss of
// (file, page) or 1 for a page written out.
using CACHE_CALLBACK = void (*)(void *handle, int event, int file, int32_t page);
[[nodiscard]] int d_zerocachestats();
[[nodiscard]] int d_getcachestats(uint32_t *accesses, uint32_t *redundant, uint32_t *misses);
[[nodiscard]] int d_cachecallback(CACHE_CALLBACK cb, void *handle);

// Tasks, open and close.
// Makes a fresh task context with the default options and puts it in
// *task (not null); the active task stays active. S_NOMEMORY.
[[nodiscard]] int dt_opentask(DB_TASK *task);
// Frees the task's context and nulls task->v; its country table and
// rename list go with it. S_INVPTR for a null handle or context; S_DBCLOSE
// while it has a database open (close it first). When the closed task was
// active the built-in task takes over.
[[nodiscard]] int dt_closetask(DB_TASK *task);
// Opens the databases named in names (';'-separated, each a name of at most
// 11 characters behind an optional directory) afresh: databases the task
// had open are closed first, and a failed flush of theirs is returned
// without opening anything. mode: "s" shared through the lock manager, "x"
// exclusive through it, "o", "n" or "t" without the lock manager, "c" the
// same without replaying logs left in the activity file; null as "x".
// Runs recovery of logs and journal that dead processes left. On failure
// the task is as before. S_BADTYPE for another mode; S_NAMELEN; S_USERID or
// S_BADUSERID for a missing or bad DBUSERID with the lock manager;
// S_DUPUSERID when another task of the process has a database open under
// the same user id; S_INVDB for a dictionary that cannot be opened;
// S_INCOMPAT for one of another version; S_BADREAD; S_RENAME for a
// dt_renfile number the database lacks; S_NOFILE; S_UNAVAIL when the lock
// manager refuses the mode; S_SYSERR or S_LMERR from the lock manager;
// S_INVSORT for a bad country table; S_NOMEMORY; a recovery's failure.
[[nodiscard]] int dt_open(const char *names, const char *mode, DB_TASK *task);
// Adds the databases in names to those the task has open, in the task's
// mode; they come after the open ones, and the first of them becomes the
// default database. S_DBOPEN when the task has none open; S_TRACTIVE inside
// a transaction; then as dt_open. On failure the databases open before
// stay as they were.
[[nodiscard]] int dt_iopen(const char *names, DB_TASK *task);
// dt_close closes every database of the task; S_OKAY when none is open.
// dt_iclose closes database dbn, or all of them for -1 or when it is the
// only one; closing one renumbers those after it and moves the default
// database to 0 when it was the one closed. An active transaction is
// abandoned; otherwise the changed pages are written first. The task ends
// up closed whatever happens; the result is the first failure of that
// abort or write (whose pages are then lost), of the files' close, or of
// freeing the locks and closing with the lock manager. S_INVDB for a bad
// dbn.
[[nodiscard]] int dt_close(DB_TASK *task);
[[nodiscard]] int dt_iclose(DB_TASK *task, int dbn);
// Closes every database file, the overflow log and the activity file of
// the task; the databases stay open and the files reopen on next use.
// S_OKAY with no database open; else the first failure of a close.
[[nodiscard]] int dt_closeall(DB_TASK *task);

// Transactions. In shared mode a task changes a database only inside one
// (see the rules above); dt_trend commits all or nothing, dt_trabort leaves
// the database files as they were. A call that reports an error inside a
// transaction (any caller's, any call's) marks it failed, since it may have
// made part of its change: its commit is refused and only dt_trabort ends it.
// Begins a transaction named by tid (its first 20 characters). S_READONLY
// under READONLY; S_DBOPEN with no database open; S_TRANSID for a null or
// empty tid; S_TRACTIVE when one is active; a failure to write the cache
// out or to start the log or journal. Any failure leaves no transaction.
[[nodiscard]] int dt_trbegin(const char *tid, DB_TASK *task);
// Commits the active transaction: with TRLOGGING through the overflow log
// and the activity file, so that it survives a crash whole. In shared mode
// the locks kept with 'k' then become read locks, exclusive ones stay and
// the others are freed. S_TRNOTACT without one; the status of the first
// call that failed in the transaction, reported again, and nothing written;
// a failure before the commit point leaves the transaction active for
// dt_trabort, as a refused one stays. A failure past that
// point ends the process (abort), since it cannot be undone and the next
// open replays it. Once committed the result is S_OKAY: a failure in
// tidying up after the commit (restarting the log, settling the locks) is
// only reported; files the lock manager then still holds for the task are
// given back at its close.
// Without TRLOGGING a failed write leaves the files partly updated and the
// transaction active.
[[nodiscard]] int dt_trend(DB_TASK *task);
// Abandons the active transaction: its cached pages are dropped, pages
// written out early are put back from the log, the journal marks it
// aborted, and in shared mode the locks are freed as by dt_freeall.
// S_TRNOTACT without one. The transaction is no longer active whatever
// happens; the result is the first failure to mark the journal, to put a
// file back (the file may then hold some of the transaction's pages) or to
// free the locks.
[[nodiscard]] int dt_trabort(DB_TASK *task);
// Asks the lock manager for a journal checkpoint. S_DBOPEN with no database
// open; the lock manager's status.
[[nodiscard]] int dt_checkpoint(DB_TASK *task);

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
// dt_lock locks count items of packet on database dbn at once: all granted
// or none (the items' types are put back). The others lock one record type,
// set type or key field, named by its record, set or field number.
// S_UNAVAIL when the lock manager refuses within the time-out; S_NOTFREE
// for an item already locked in a way the type cannot follow ('r' needs a
// free item; 'w' free, 'r' or 'i'; 'x' and 'i' free or 'r'); S_NOTRANS for
// 'w', 'i' or 'k' outside a transaction; S_NOTLOCKED for 'k' on a free
// item; S_BADTYPE for another type; S_INVREC, S_INVSET, S_INVFLD,
// S_INVNUM for a bad item; S_STATIC for a record type of a static file;
// S_NOTKEY for a field that is no key; a lock manager failure.
[[nodiscard]] int dt_lock(int count, const LOCK_REQUEST *packet, DB_TASK *task, int dbn);
[[nodiscard]] int dt_reclock(int rec, char type, DB_TASK *task, int dbn);
[[nodiscard]] int dt_setlock(int set, char type, DB_TASK *task, int dbn);
[[nodiscard]] int dt_keylock(int field, char type, DB_TASK *task, int dbn);
// The lock type of a record type, set type or key field into *type: 'f'
// free, 'r', 'w', 'i' or 'x'; 's' for a record type or key of a static
// file. S_INVREC, S_INVSET, S_INVFLD for a bad number; S_NOTKEY.
[[nodiscard]] int dt_reclstat(int rec, char *type, DB_TASK *task, int dbn);
[[nodiscard]] int dt_setlstat(int set, char *type, DB_TASK *task, int dbn);
[[nodiscard]] int dt_keylstat(int field, char *type, DB_TASK *task, int dbn);
// Frees the lock of one record type, set type or key field; the files it
// covered are given back when no other lock holds them, after the changed
// pages of a file leaving an exclusive lock are written (a failure of that
// write is returned with the lock kept). Outside a transaction only:
// S_TRFREE inside one. S_NOTLOCKED for an item not locked; S_INVREC, S_INVSET, S_INVFLD;
// S_NOTKEY; a lock manager failure.
[[nodiscard]] int dt_recfree(int rec, DB_TASK *task, int dbn);
[[nodiscard]] int dt_setfree(int set, DB_TASK *task, int dbn);
[[nodiscard]] int dt_keyfree(int field, DB_TASK *task, int dbn);
// Frees every lock of the task; a file under an exclusive lock stays locked
// although its items then report 'f'. S_DBOPEN with no database open;
// S_TRFREE inside a transaction; a lock manager failure.
[[nodiscard]] int dt_freeall(DB_TASK *task);
// The lock bit of the current record: 8 set, 9 clear (dt_rlbset gives 8 when
// it was already set).
// dt_rlbset sets it (S_OKAY) unless it is set already (S_LOCKED); dt_rlbclr
// clears it (S_OKAY); dt_rlbtst tells S_LOCKED or S_UNLOCKED. Setting and
// clearing write the bit at once, in shared mode under a short file lock
// that the calls take and give back themselves; inside a transaction
// dt_rlbclr needs the file write-locked (S_NOTLOCKED). S_NOCR without a current record;
// S_READONLY under READONLY (set, clear).
[[nodiscard]] int dt_rlbset(DB_TASK *task, int dbn);
[[nodiscard]] int dt_rlbclr(DB_TASK *task, int dbn);
[[nodiscard]] int dt_rlbtst(DB_TASK *task, int dbn);

// Records and fields.
// The current record's address into *dba; S_NOCR (quietly, *dba 0) without
// one.
[[nodiscard]] int dt_crget(int32_t *dba, DB_TASK *task, int dbn);
// Makes the record at *dba current; a null dba clears the current record.
// S_INVADDR for an address outside the database, or quietly for a deleted
// slot (the current record is then cleared); a failed read leaves the
// current record as it was.
[[nodiscard]] int dt_crset(const int32_t *dba, DB_TASK *task, int dbn);
// S_OKAY when dba names an existing slot of the database, S_INVADDR when it
// names none; unlike the calls that take an address, an address outside the
// database is not reported (a failure reading the database still is).
[[nodiscard]] int dt_dbacheck(const int32_t *dba, DB_TASK *task, int dbn);
// The current record's type number into *rectype. S_NOCR; S_DELETED for a
// deleted slot.
[[nodiscard]] int dt_crtype(int *rectype, DB_TASK *task, int dbn);
// Copies field `field` of the current record into data, which holds the
// field's whole length (a compound key: its components in key order).
// S_INVFLD for a bad number or a field of another record type; S_NOCR;
// S_DELETED.
[[nodiscard]] int dt_crread(int field, void *data, DB_TASK *task, int dbn);
// Writes field `field` of the current record from data, updating its key
// entries and the record's timestamp. S_ISCOMKEY for a compound key,
// S_COMKEY for a component of one (write the record instead); S_INVFLD;
// S_NOCR; S_DUPLICATE when the value of a unique key exists (nothing
// written); the shared-mode lock and transaction statuses.
[[nodiscard]] int dt_crwrite(int field, const void *data, DB_TASK *task, int dbn);
// Copies the current record's data (the record type's whole structure) into
// rec. S_NOCR; S_DELETED; S_INVREC or S_INVADDR for a slot whose header is
// damaged.
[[nodiscard]] int dt_recread(void *rec, DB_TASK *task, int dbn);
// Writes the current record's data from rec, keys and compound keys
// included. Every unique key is checked before anything is written
// (S_DUPLICATE); S_NOCR; S_DELETED; S_INVREC for a damaged header; S_KEYERR
// for a compound key entry missing from its key file; the shared-mode
// statuses. A failure past the checks may leave some fields written: undo
// it with dt_trabort.
[[nodiscard]] int dt_recwrite(const void *rec, DB_TASK *task, int dbn);
// Creates a record of type rectype from rec (the type's whole structure),
// with its key entries (optional keys left out), and makes it current.
// S_INVREC; S_DUPLICATE when a unique key value exists; S_RECLIMIT for a
// full data file; the shared-mode statuses. A failure after the slot was
// taken gives the slot back.
[[nodiscard]] int dt_fillnew(int rectype, const void *rec, DB_TASK *task, int dbn);
// Remembers value as key field `field`'s value for the next dt_makenew of
// its record type (kept until the task closes). S_INVFLD; S_NOTKEY;
// S_NOMEMORY.
[[nodiscard]] int dt_setkey(int field, const void *value, DB_TASK *task, int dbn);
// Creates a record of type rectype whose key fields hold the dt_setkey
// values and the other fields zeros, and makes it current. S_INVREC;
// S_COMKEY for a type with a compound key; S_KEYREQD for a (non-optional)
// key field without a dt_setkey value; S_DUPLICATE; S_RECLIMIT; the
// shared-mode statuses.
[[nodiscard]] int dt_makenew(int rectype, DB_TASK *task, int dbn);
// Deletes the current record with its key entries; it stops being current,
// owner or member anywhere. S_NOCR; S_DELETED; S_DELSYS for the system
// record; S_HASMEM when it owns a non-empty set; S_ISMEM while it is
// connected to a set (disconnect it, or use dt_disdel); the shared-mode
// statuses.
[[nodiscard]] int dt_delete(DB_TASK *task, int dbn);
// Scans records of one type in slot order: dt_recfrst makes the first of
// type rectype current, dt_recnext the next after the scan position, and
// dt_recset starts the scan of type rectype at the current record (none
// counts as the start of the database's first file). S_NOTFOUND at the end
// (the current record stays); S_INVREC for a bad type, or (dt_recset) a
// current record in another file; S_NOTYPE for dt_recnext with no scan
// started; S_BADREAD for a slot with an id its file cannot hold.
[[nodiscard]] int dt_recfrst(int rectype, DB_TASK *task, int dbn);
[[nodiscard]] int dt_recnext(DB_TASK *task, int dbn);
[[nodiscard]] int dt_recset(int rectype, DB_TASK *task, int dbn);

// Keys.
// Finds the record whose key field `field` holds value (a compound key:
// its components at their key offsets) and makes it current. S_NOTFOUND
// with the position left where the value would go, so dt_keynext goes on
// from there; the current record stays. A null value clears the position.
// S_INVFLD; S_NOTKEY for a field that is no key.
[[nodiscard]] int dt_keyfind(int field, const void *value, DB_TASK *task, int dbn);
// Moves to the first, next or previous entry of key field `field` in key
// order and makes its record current; from no position dt_keynext starts at
// the first entry and dt_keyprev at the last. S_NOTFOUND for an empty key
// or past the end (the next step starts over); S_INVFLD; S_NOTKEY; S_KEYERR
// for a damaged key file.
[[nodiscard]] int dt_keyfrst(int field, DB_TASK *task, int dbn);
[[nodiscard]] int dt_keynext(int field, DB_TASK *task, int dbn);
[[nodiscard]] int dt_keyprev(int field, DB_TASK *task, int dbn);
// Copies the key value at the position of the most recent key call (of
// any task: the key context is process-wide) into value (the field's whole
// length). S_KEYSEQ, quietly, when that key has no position (never
// positioned, cleared or past the end) or no database is open.
[[nodiscard]] int dt_keyread(void *value, DB_TASK *task);
// Puts the position of every key of the current record's type on the
// current record, so the next step of each goes on from it (optional keys
// not stored are left alone). S_NOCR; S_INVADDR for a deleted slot;
// S_INVREC for a damaged one.
[[nodiscard]] int dt_curkey(DB_TASK *task, int dbn);
// Stores (dt_keystore) or removes (dt_keydel) the entry of optional key
// field `field` for the current record. dt_keystore is S_OKAY when the
// entry is already stored and S_DUPLICATE when a unique value exists;
// dt_keydel is S_NOTFOUND when it is not stored. S_NOCR; S_DELETED;
// S_BADFIELD for a field of another record type; S_NOTOPTKEY for a field
// that is no optional key; S_INVFLD; the shared-mode statuses.
[[nodiscard]] int dt_keystore(int field, DB_TASK *task, int dbn);
[[nodiscard]] int dt_keydel(int field, DB_TASK *task, int dbn);

// Sets.
// Connects the current record to set `set` under its current owner, at the
// place the set's order gives (first, last, after the current member,
// ascending or descending by the sort fields); it becomes the current
// member. S_NOCR; S_NOCO without a current owner; S_INVMEM when its type
// is no member of the set; S_ISOWNED when it is connected already; S_SYSERR
// for a sorted set whose member chain runs on past its count (damaged);
// the shared-mode statuses.
[[nodiscard]] int dt_connect(int set, DB_TASK *task, int dbn);
// Disconnects the set's current member from its owner; it becomes the
// current record, and the member after it the current member. S_EOS when
// it was the last member (done all the same); S_NOCO; S_NOCM without a
// current member; S_NOTCON, quietly, when it is not connected; S_INVMEM;
// the shared-mode statuses.
[[nodiscard]] int dt_discon(int set, DB_TASK *task, int dbn);
// Disconnects the current record from every set it belongs to and every
// member from the sets it owns, then deletes it (as dt_delete); currencies
// that named it are cleared. S_NOCR; S_DELETED; the statuses of dt_discon
// and dt_delete. A failure can leave it partly disconnected: undo with
// dt_trabort.
[[nodiscard]] int dt_disdel(DB_TASK *task, int dbn);
// Makes the first (dt_findfm), last (dt_findlm) or next (dt_findnm; the
// first without a current member) member of the set under its current owner
// the current member and current record. S_EOS for an empty set or past the
// last member (the current member is then cleared, the current record
// stays); S_NOCO; S_INVSET.
[[nodiscard]] int dt_findfm(int set, DB_TASK *task, int dbn);
[[nodiscard]] int dt_findlm(int set, DB_TASK *task, int dbn);
[[nodiscard]] int dt_findnm(int set, DB_TASK *task, int dbn);
// S_OKAY when the current record is connected to the set, S_EOS when not.
// S_NOCR; S_INVMEM when its type is no member of the set; S_INVSET.
[[nodiscard]] int dt_ismember(int set, DB_TASK *task, int dbn);
// The number of members under the set's current owner into *count. S_NOCO;
// S_INVSET.
[[nodiscard]] int dt_members(int set, int32_t *count, DB_TASK *task, int dbn);

// Currency and timestamps.
// The set's current owner into *dba; S_NOCO (quietly, *dba 0) without one.
[[nodiscard]] int dt_csoget(int set, int32_t *dba, DB_TASK *task, int dbn);
// Makes the record at *dba the set's current owner and clears its current
// member (a null dba clears both). S_INVADDR for an address outside the
// database; S_INVOWN when the record's type does not own the set.
[[nodiscard]] int dt_csoset(int set, const int32_t *dba, DB_TASK *task, int dbn);
// Makes the record at *dba the set's current member and its owner the
// current owner (a null dba clears the current member). S_INVADDR; S_INVMEM
// when its type is no member of the set; S_NOTCON when it is not
// connected.
[[nodiscard]] int dt_csmset(int set, const int32_t *dba, DB_TASK *task, int dbn);
// Makes the current record the set's current member (dt_setmr), or the
// current owner of set_from the current member of set_to (dt_setmo), with
// its owner as current owner. S_NOCR (dt_setmr); S_NOCO (dt_setmo);
// S_INVMEM when the type is no member of the set; S_NOTCON when the record
// is not connected.
[[nodiscard]] int dt_setmr(int set, DB_TASK *task, int dbn);
[[nodiscard]] int dt_setmo(int set_to, int set_from, DB_TASK *task, int dbn);
// Makes the current record (dt_setor), or the current owner of set_from
// (dt_setoo), the set's current owner and clears its current member.
// S_NOCR (dt_setor); S_NOCO (dt_setoo); S_INVOWN when the record's type
// does not own the set (dt_setoo: when the two sets' owner types differ).
[[nodiscard]] int dt_setor(int set, DB_TASK *task, int dbn);
[[nodiscard]] int dt_setoo(int set_to, int set_from, DB_TASK *task, int dbn);
// Makes the set's current owner the current record. S_NOCO.
[[nodiscard]] int dt_setro(int set, DB_TASK *task, int dbn);
// Reads (dt_csoread) or writes (dt_csowrite) field `field` of the set's
// current owner, as dt_crread and dt_crwrite do for the current record.
// S_NOCO; S_INVFLD for a field of another record type; S_DELETED (read);
// S_ISCOMKEY, S_COMKEY, S_DUPLICATE and the shared-mode statuses (write).
[[nodiscard]] int dt_csoread(int set, int field, void *data, DB_TASK *task, int dbn);
[[nodiscard]] int dt_csowrite(int set, int field, const void *data, DB_TASK *task, int dbn);
// Saves every currency of the task (current record, each set's owner and
// member, their timestamps) into a buffer that dt_rdcurr allocates
// (*currbuff, *currsize bytes; S_NOMEMORY) and dt_rerdcurr fills again
// (its size unchanged while the same databases are open). dt_wrcurr puts a
// saved buffer back and frees it; a null buffer is a no-op. The buffer is
// trusted: it must come from dt_rdcurr with the same databases open, or
// later calls act on what it names. Need no open database; S_OKAY for a
// valid task.
[[nodiscard]] int dt_rdcurr(int32_t **currbuff, int32_t *currsize, DB_TASK *task);
[[nodiscard]] int dt_rerdcurr(int32_t *currbuff, DB_TASK *task);
[[nodiscard]] int dt_wrcurr(int32_t *currbuff, DB_TASK *task);
// The update timestamp of the current record (dt_utscr), the set's current
// owner (dt_utsco) or current member (dt_utscm), or the set's own timestamp
// kept in its owner (dt_utscs) into *ts; 0 for a record type or set
// without timestamps. S_NOCR (dt_utscr); S_NOCO (dt_utsco, dt_utscs);
// S_NOCM (dt_utscm); S_DELETED; S_INVSET.
[[nodiscard]] int dt_utscr(uint32_t *ts, DB_TASK *task, int dbn);
[[nodiscard]] int dt_utsco(int set, uint32_t *ts, DB_TASK *task, int dbn);
[[nodiscard]] int dt_utscm(int set, uint32_t *ts, DB_TASK *task, int dbn);
[[nodiscard]] int dt_utscs(int set, uint32_t *ts, DB_TASK *task, int dbn);
