// The state file "view_db.state" and the transaction discipline of the view
// database: every record function runs between db_trans_start and
// db_trans_end (or db_trans_abort) with asynchronous signals deferred; a
// write transaction first marks the database modified, and the idle timer
// syncs the files and marks it idle once writes have stopped.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/rt.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_int.h"

int tessel_db_trans_state = DB_TRANS_NULL;
int db_state_idle_ms = 10000;
uint64_t db_change_count = 0;

namespace {

FILE *db_state_file = nullptr;
db_state_t current_state = db_state_t::empty;
char current_letter = '\0'; // as read: names an unknown state
rt_event *db_state_callback_pending = nullptr;
int db_state_modified_flag = 0;
void (*idle_wait)(void) = nullptr;

const char *const ENGINE_TRANS_ID = "tid";

void schedule_idle_callback()
{
    if (db_state_callback_pending != nullptr)
        return;
    struct timeval delay = {db_state_idle_ms / 1000, (db_state_idle_ms % 1000) * 1000};
    db_state_callback_pending = rt_sched_rel(db_state_idle_callback, nullptr, &delay);
}

void write_failed(int err)
{
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_WRITE_FILE, DB_STATE_FILE, imsg_strerror(err));
}

// Writes the state at offset 0 and makes it durable; the empty state writes
// no bytes. The in-memory state changes only when the write succeeded.
tbs_status_t write_state(db_state_t state)
{
    const char letter = db_state_letter(state);
    FILE *f = db_state_file;
    if (f == nullptr) {
        // Not open (or closed already): nothing can be recorded.
        write_failed(EBADF);
        return TBS_ST_LENSD_ERROR;
    }
    bool ok = fseek(f, 0, SEEK_SET) == 0;
    if (ok && letter != '\0')
        ok = fputc(letter, f) != EOF && fputc('\n', f) != EOF;
    ok = ok && fflush(f) == 0 && fsync(fileno(f)) == 0;
    if (!ok) {
        write_failed(errno);
        clearerr(f);
        return TBS_ST_LENSD_ERROR;
    }
    current_state = state;
    current_letter = letter;
    if (state == db_state_t::modified)
        schedule_idle_callback();
    return 0;
}

// Syncs the database files; the failure is reported as D_SYNCFILES.
tbs_status_t sync_files() { return db_chk(dt_syncfiles(&view_db_task), "D_SYNCFILES", DB_NAME); }

} // namespace

tbs_status_t db_state_file_open(void)
{
    if (db_state_file == nullptr) {
        db_state_file = fopen(DB_STATE_FILE, "r+e");
        if (db_state_file == nullptr) {
            int err = errno;
            if (err == ENOENT)
                db_state_file = fopen(DB_STATE_FILE, "w+e");
            if (db_state_file == nullptr) {
                imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPEN_FILE, DB_STATE_FILE,
                           imsg_strerror(errno));
                return TBS_ST_LENSD_ERROR;
            }
            return write_state(db_state_t::empty);
        }
    }
    char line[3];
    if (fseek(db_state_file, 0, SEEK_SET) != 0 || fgets(line, sizeof line, db_state_file) == nullptr) {
        if (ferror(db_state_file))
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_READ_FILE, DB_STATE_FILE, imsg_strerror(errno));
        clearerr(db_state_file);
        return write_state(db_state_t::empty);
    }
    current_letter = line[0];
    current_state = db_state_of_letter(current_letter);
    if (current_state == db_state_t::modified)
        schedule_idle_callback();
    return 0;
}

db_state_t db_state_get(void) { return current_state; }

char db_state_read_letter(void) { return current_letter; }

tbs_status_t db_state_change(db_state_t state)
{
    if (!db_state_allowed(current_state, state)) {
        // As letters, the empty state as nothing (a NUL would cut the line).
        const char from[2] = {current_letter, '\0'}, to[2] = {db_state_letter(state), '\0'};
        tbs_log_int_error(TESSEL_SUBSYS, &_tessel_db_view_msg_table, TESSEL_MSG_STATE_REFUSED, __FILE__, __LINE__,
                          nullptr, from, to);
        return TBS_ST_LENSD_ERROR;
    }
    return write_state(state);
}

tbs_status_t db_state_file_close(void)
{
    tbs_status_t st = 0;
    if (db_state_file != nullptr) {
        if (fclose(db_state_file) != 0) {
            write_failed(errno);
            st = TBS_ST_LENSD_ERROR;
        }
        db_state_file = nullptr;
    }
    if (db_state_callback_pending != nullptr) {
        rt_unsched(db_state_callback_pending);
        db_state_callback_pending = nullptr;
    }
    return st;
}

void db_state_set_idle_wait(void (*wait)(void)) { idle_wait = wait; }

tbs_status_t db_state_purify(void)
{
    if (current_state != db_state_t::modified)
        return 0;
    if (idle_wait != nullptr)
        idle_wait();
    if (sync_files() != 0)
        return TBS_ST_LENSD_ERROR;
    return db_state_change(db_state_t::idle);
}

void db_state_idle_callback(void *)
{
    db_state_callback_pending = nullptr;
    if (db_state_modified_flag) {
        // A write since the last tick: wait for a whole quiet period.
        db_state_modified_flag = 0;
        schedule_idle_callback();
        return;
    }
    // Nothing open to sync: the state stays for the next start to act on.
    if (current_state != db_state_t::modified || !db_open)
        return;
    if (idle_wait != nullptr)
        idle_wait();
    if (sync_files() != 0 || db_state_change(db_state_t::idle) != 0)
        rt_shutdown();
}

uint64_t db_change_stamp(void)
{
    return db_change_count;
}

tbs_status_t db_trans_start(int write)
{
    PFM_ASSERT(tessel_db_trans_state == DB_TRANS_NULL);
    if (write)
        db_change_count++;
    if (!db_open) {
        if (db_open_fail_st == 0)
            return current_state == db_state_t::dumped ? TBS_ST_VIEWDB_NEEDS_REFORMAT : TBS_ST_LENSD_ERROR;
        return db_open_fail_st == TBS_ST_VIEWDB_NEEDS_REFORMAT ? TBS_ST_VIEWDB_NEEDS_REFORMAT : TBS_ST_LENSD_ERROR;
    }
    // Held until the transaction ends (db_trans_end, db_trans_abort).
    pfm_inhibited held;
    switch (current_state) {
    case db_state_t::empty:
    case db_state_t::dumped:
    case db_state_t::recovery:
        if (write)
            return TBS_ST_VIEWDB_NEEDS_RECOVERY;
        break;
    case db_state_t::idle:
    case db_state_t::modified:
        if (!write)
            break;
        if (current_state == db_state_t::idle) {
            tbs_status_t st = db_state_change(db_state_t::modified);
            if (st != 0)
                return st;
        }
        db_state_modified_flag = 1;
        if (int st = dt_trbegin(ENGINE_TRANS_ID, &view_db_task); st != S_OKAY)
            return tessel_err("D_TRBEGIN", "", st);
        break;
    case db_state_t::created:
    case db_state_t::unknown:
        tbs_log_int_error(TESSEL_SUBSYS, &_tessel_db_view_msg_table, TESSEL_MSG_UNEXPECTED_STATE, __FILE__, __LINE__,
                          nullptr, current_letter);
        return TBS_ST_LENSD_ERROR;
    }
    held.keep();
    tessel_db_trans_state = write ? DB_TRANS_WRITE : DB_TRANS_READ;
    return 0;
}

tbs_status_t db_trans_end(int write)
{
    tbs_status_t result = 0;
    if (write) {
        PFM_ASSERT(tessel_db_trans_state == DB_TRANS_WRITE);
        if (int st = dt_trend(&view_db_task); st != S_OKAY) {
            result = tessel_err("D_TREND", "", st);
            if (int ab = dt_trabort(&view_db_task); ab != S_OKAY)
                tessel_err("D_TRABORT", "", ab);
        }
        db_frz_trans_ended(result == 0);
    } else {
        PFM_ASSERT(tessel_db_trans_state == DB_TRANS_READ);
    }
    tessel_db_trans_state = DB_TRANS_NULL;
    pfm_enable();
    return result;
}

tbs_status_t db_trans_abort(int write)
{
    if (write) {
        if (int st = dt_trabort(&view_db_task); st != S_OKAY)
            tessel_err("D_TRABORT", "", st);
        sync_files();
        db_frz_trans_ended(false);
    } else {
        PFM_ASSERT(tessel_db_trans_state == DB_TRANS_READ);
    }
    tessel_db_trans_state = DB_TRANS_NULL;
    pfm_enable();
    return 0;
}
