// Task contexts, the entry check, option bits, memory and lists.
#include <cstring>
#include <ctime>

#include "runtime/ct/dbxtrn.h"

// Keeps the state of the running task in one global structure and swaps other tasks' contexts in
// and out of it by copying. The option, error-handler and time-out setters first pass the entry
// check with -2, which can switch task but needs no open database, and then change db_global, so a
// setting belongs to whichever task is active. The allocation wrappers and the singly linked list
// at the end stand apart from this, though the list takes its elements from d_alloc.
TASK db_global;
DB_TASK Quarrytask;
DB_TASK Orgtask;
TASK **Db_task_table;
int task_count;
int db_glob_init;
int db_status;
int old_no_of_dbs;
// Goes up each time taskinit resets a context or task_switch changes the active one.
uint32_t db_epoch;
const DB_CLOCK db_system_clock = {
    [] { return static_cast<int32_t>(std::time(nullptr)); },
    [](int seconds) { return timespec{std::time(nullptr) + seconds, 0}; },
};
const DB_CLOCK *db_clock = &db_system_clock;

// Fills a context with the defaults of a fresh task.
void taskinit(TASK *tsk)
{
    ++db_epoch;
    std::memset(tsk, 0, sizeof(*tsk));
    tsk->max_open_files = MAX_OPEN_FILES;
    tsk->max_desc = DESC_MAP_INIT;
    // With -1 here, the first selection in db_enter_full has no earlier database whose current
    // record must be saved.
    tsk->curr_db = -1;
    tsk->set_db = -1;
    tsk->no_of_dbs = 0;
    tsk->lock_tries = 1;
    tsk->db_timeout = 10;
    tsk->db_lockmgr = 1;
    tsk->db_opts = DEFAULT_OPTS;
    // Descriptors need -1 because the zero left by memset is a valid file descriptor.
    tsk->taf_fd = -1;
    tsk->tjf_fd = -1;
    tsk->tcf_fd = -1;
    tsk->lm_fd = -1;
    tsk->taf_delay_ms = 10;
    tsk->taf_tries = 50;
    tsk->taf_slot = -1;
}

// Makes the handle's context the active one; 0 or -49. The built-in task's
// context is db_global itself and is not saved when another task takes over.
int task_switch(DB_TASK *task)
{
    if (task->v == nullptr)
        return dberr_code(S_INVPTR, 272);
    if (task->v == Quarrytask.v)
        return db_status = S_OKAY;
    ++db_epoch;
    // The outgoing context must be saved before the next copy overwrites db_global.
    if (Quarrytask.v != Orgtask.v)
        *Quarrytask.v = db_global;
    if (task->v != Orgtask.v)
        db_global = *task->v;
    Quarrytask.v = task->v;
    return db_status = S_OKAY;
}

// The entry check of db_enter in full: first use of the engine, task switch,
// database checks and selection.
int db_enter_full(int dbn, DB_TASK *task)
{
    // This runs before any switch, since task_switch compares and dereferences the pointers set
    // here.
    if (!db_glob_init) {
        Orgtask.v = &db_global;
        Quarrytask.v = &db_global;
        taskinit(&db_global);
        db_glob_init = 1;
    }
    db_status = S_OKAY;
    if (task != nullptr && task_switch(task) != S_OKAY)
        return db_status;
    if (dbn == -2)
        return db_status;
    if (db_global.dbopen == 0)
        return dberr_code(S_DBOPEN, 496);
    // -1 stands for the task's set_db, which starts as -1 and is then refused by the range check
    // below.
    if (dbn == -1)
        dbn = db_global.set_db;
    if (dbn < 0 || dbn >= db_global.no_of_dbs)
        return dberr_code(S_INVDB, 497);
    if (dbn != db_global.curr_db) {
        // Each database keeps its own current record: going from 0 to 1 stores curr_rec in
        // db_table[0] and loads it from db_table[1].
        if (db_global.curr_db >= 0 && db_global.curr_db_table)
            db_global.curr_db_table->curr_dbt_rec = db_global.curr_rec;
        db_global.curr_db = dbn;
        db_global.curr_db_table = &db_global.db_table[dbn];
        db_global.curr_rn_table = &db_global.rn_table[dbn];
        db_global.curr_rec = db_global.curr_db_table->curr_dbt_rec;
    }
    return db_status;
}

// Folds 'a'..'z' onto capitals in the country table, or gives them back their own
// sort character; nothing else of the table changes.
static void fold_letters(bool on)
{
    // Entries are four bytes wide and only the second is rewritten: for 'a' (97) that is offset
    // 389, set to 65 when folding and 97 when not.
    for (int c = 'a'; c <= 'z'; ++c)
        db_global.country_tbl[4 * c + 1] = static_cast<unsigned char>(on ? c - 'a' + 'A' : c);
}

int dt_on_opt(int bits, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    db_global.db_opts |= bits;
    if (bits & TXTRACE)
        d_tron();
    if (bits & IGNORECASE) {
        if (!db_global.ctbl_activ) {
            if (ctbl_alloc() != S_OKAY)
                return db_status;
        }
        fold_letters(true);
    }
    return db_status = S_OKAY;
}

int dt_off_opt(int bits, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    db_global.db_opts &= ~bits;
    if (bits & TXTRACE)
        d_troff();
    // Without an active table there is no folding to undo.
    if ((bits & IGNORECASE) && db_global.ctbl_activ)
        fold_letters(false);
    return db_status = S_OKAY;
}

int dt_set_dberr(ERRORPROC handler, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    db_global.error_func = handler;
    return db_status = S_OKAY;
}

// Lock time-out of a task open in shared mode; a no-op in the other modes.
int dt_timeout(int seconds, DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    if (db_global.dbopen == 0)
        return dberr_code(S_DBOPEN, 90);
    if (db_global.dbopen == 1) {
        int st = lmc_settime(seconds);
        if (st != S_OKAY)
            return dberr_code(st, 499);
        // Recorded only once lmc_settime has succeeded, so a refused value leaves the old time-out
        // in place.
        db_global.db_timeout = seconds;
    }
    return db_status = S_OKAY;
}

// A zero size becomes 1 because malloc(0) may return null, which callers would take for lack of
// memory.
void *d_alloc(size_t size) { return std::malloc(size ? size : 1); }

void *d_calloc(size_t count, size_t size) { return std::calloc(count ? count : 1, size ? size : 1); }

// ---------------------------------------------------------------- lists

int ll_access(llist *ll)
{
    // Clearing the cursor makes the following ll_next start at the head.
    ll->curr = nullptr;
    return ll->head != nullptr;
}

void **ll_first(llist *ll)
{
    ll->curr = ll->head;
    // Returns the address of the data pointer, so a stored null differs from the end of the list.
    return ll->curr ? &ll->curr->data : nullptr;
}

void **ll_next(llist *ll)
{
    // A null cursor means start at the head, so a call made after the end was reported begins the
    // list again.
    ll->curr = ll->curr ? ll->curr->next : ll->head;
    return ll->curr ? &ll->curr->data : nullptr;
}

int ll_append(llist *ll, void *data)
{
    auto *e = static_cast<ll_elem *>(d_alloc(sizeof(ll_elem)));
    if (!e)
        return dberr_code(S_NOMEMORY, 198);
    e->next = nullptr;
    e->data = data;
    // An empty list has no tail, so the new element becomes the head as well.
    if (ll->tail)
        ll->tail->next = e;
    else
        ll->head = e;
    ll->tail = e;
    return S_OKAY;
}

int ll_prepend(llist *ll, void *data)
{
    auto *e = static_cast<ll_elem *>(d_alloc(sizeof(ll_elem)));
    if (!e)
        return dberr_code(S_NOMEMORY, 198);
    e->next = ll->head;
    e->data = data;
    ll->head = e;
    if (!ll->tail)
        ll->tail = e;
    return S_OKAY;
}

void ll_free(llist *ll)
{
    ll_elem *e = ll->head;
    while (e) {
        // The link is read before its element is freed; the data pointers are not freed here.
        ll_elem *n = e->next;
        std::free(e);
        e = n;
    }
    ll->head = ll->tail = ll->curr = nullptr;
}
