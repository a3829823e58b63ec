// The view database at start-up: made when the view asks for a new one,
// opened when it is idle, left closed while it waits for a load. A database
// that needs recovery, or has another schema, stays closed: the server runs
// without it and says so.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "lib/ks/imsg.h"
#include "lib/ks/pfm.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/view_msg.h"

namespace {

constexpr const char *NEW_DB = ".new_db";
constexpr int DB_PAGES = 512;
constexpr int DB_SCHEMA = 12;

bool db_is_up = false;
bool exit_handler_set = false;

void not_served(const char *what) { imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_NOT_SERVED, what); }

// Closes without a word what a failed step left open.
void close_quietly()
{
    (void)db_close_db();
    db_is_up = false;
}

// The build-session holds of derived objects do not outlive a server.
void drop_build_sessions()
{
    tbs_status_t st = db_trans_start(1);
    if (st == 0) {
        st = db_cr_rm_build_session(0);
        if (st == 0)
            st = db_trans_end(1);
        else
            (void)db_trans_abort(1);
    }
    if (st != 0 && st != 1080 && st != 1022)
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_CR_RM_BUILD_SESSION, 0u, tbs_strerror(st));
    imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_DB_INITIALIZED);
}

void on_exit_close(int, void *) { (void)view_db_close(); }

} // namespace

int view_db_is_open(void) { return db_is_up ? 1 : 0; }

tbs_status_t view_db_init_int(int *created)
{
    *created = 0;
    tbs_status_t st = db_state_file_open();
    if (st != 0)
        return st;
    char state = db_state[0];
    if (state == '\0') {
        if (access(NEW_DB, F_OK) != 0)
            return 0;
        if (unlink(NEW_DB) != 0) {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_REMOVE, NEW_DB, strerror(errno));
            return 1008;
        }
        if ((st = db_state_change('n')) != 0)
            return st;
        state = 'n';
    }
    switch (state) {
    case 'd':
        return 0; // a dumped database waits for an explicit load
    case 'n':
        if ((st = db_init_schema(DB_SCHEMA)) != 0 || (st = db_open_db(0, DB_PAGES)) != 0 ||
            (st = db_init_db()) != 0) {
            close_quietly();
            return st;
        }
        db_is_up = true;
        *created = 1;
        st = db_state_change('m');
        imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_DB_INITIALIZED);
        return st;
    case 'i':
        st = db_open_db(0, DB_PAGES);
        if (st == 1023) {
            close_quietly();
            not_served("reformatting a view database of another schema");
            return 0;
        }
        if (st != 0) {
            close_quietly();
            return st;
        }
        db_is_up = true;
        drop_build_sessions();
        return 0;
    case 'm':
    case 'r':
        not_served("recovery of the view database");
        return 0;
    default:
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_BAD_STATE, state);
        return 1008;
    }
}

tbs_status_t view_db_init(void *ignored, int *created)
{
    const tbs_status_t st = view_db_init_int(created);
    // The stranded-container scrubber is scheduled here once it is part of the server.
    if (!exit_handler_set) {
        exit_handler_set = true;
        (void)pfm_on_exit(on_exit_close, nullptr);
    }
    return st;
}

tbs_status_t view_db_close(void)
{
    if (!db_is_up) {
        (void)db_state_file_close();
        return 0;
    }
    const tbs_status_t st = db_close_db();
    db_is_up = false;
    if (st == 0)
        imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_DB_CLOSED);
    return st;
}

tbs_status_t view_db_reset(void)
{
    const tbs_status_t st = view_db_close();
    if (st != 0)
        return st;
    int created = 0;
    return view_db_init_int(&created);
}
