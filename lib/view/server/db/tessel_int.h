// Shared inside the view database: its catalogue, fixed names, the
// transaction assertions and small helpers over engine calls.
#pragma once

#include <stdint.h>

#include "lib/ks/imsg.h"
#include "lib/ks/pfm.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/tessel_schema.h"
#include "runtime/ct/ct.h"

extern const imsg_msg_table_t _tessel_db_view_msg_table;

enum tessel_msg_index {
    TESSEL_MSG_INTERNAL = 0,
    TESSEL_MSG_NO_COMPONENT,
    TESSEL_MSG_NO_DB,
    TESSEL_MSG_WRONG_SCHEMA,
    TESSEL_MSG_UNEXPECTED_STATE,
    TESSEL_MSG_NO_MEMORY,
    TESSEL_MSG_BYTES_CREATE,
    TESSEL_MSG_BYTES_TYPE,
    TESSEL_MSG_BYTES_OWNER,
    TESSEL_MSG_BYTES_SHORT,
    TESSEL_MSG_BYTES_EXTRA,
    TESSEL_MSG_BYTES_READ,
    TESSEL_MSG_BYTES_CMP,
    TESSEL_MSG_BYTES_DELETE,
    TESSEL_MSG_VOB_FIND,
    TESSEL_MSG_VOB_CREATE,
    TESSEL_MSG_VOB_DELETE,
    TESSEL_MSG_VOB_UPDATE,
    TESSEL_MSG_VOB_READ,
    TESSEL_MSG_VOB_SETWORK,
    TESSEL_MSG_VOB_HLINK,
    TESSEL_MSG_INVENTORY,
    TESSEL_MSG_CR_NO_SPACE,
    TESSEL_MSG_CR_WRITE,
    TESSEL_MSG_CR_ADD_REF,
    TESSEL_MSG_CR_CREATE,
    TESSEL_MSG_CR_READ_FILE,
    TESSEL_MSG_CR_CRC,
    TESSEL_MSG_CR_READ,
    TESSEL_MSG_CR_GET,
    TESSEL_MSG_CR_ADD_VOB_REF,
    TESSEL_MSG_CR_RM_VOB_REF,
    TESSEL_MSG_CR_RM_REF,
    TESSEL_MSG_CR_RM_SESSION,
    TESSEL_MSG_CR_DISCON,
    TESSEL_MSG_COUNT
};

// Subsystem of the view database's internal-error reports.
#define TESSEL_SUBSYS "view/tessel"

// Fixed names, relative to the view storage directory.
#define DB_NAME "view_db"
#define DB_DIR_NAME "db"
#define DB_SCHEMA_FILE "view_db_schema_version"
#define DB_DICT_FILE "view_db.dbd"
#define DB_SCHEMA_PATH DB_DIR_NAME "/" DB_SCHEMA_FILE
#define DB_DICT_PATH DB_DIR_NAME "/" DB_DICT_FILE
#define DB_STG_DIR ".s"
#define DB_CR_FILE "view_db.crs_file"
#define DB_STATE_FILE "view_db.state"

// The view database is the only database of its task.
constexpr int VDB = -1;

// Milliseconds from a change to 'm' to the idle-sync timer (10 s; tests
// shorten it).
extern int db_state_idle_ms;

// Record functions check the transaction on entry.
#define DB_ASSERT_TRANS() PFM_ASSERT(tessel_db_trans_state != DB_TRANS_NULL)
#define DB_ASSERT_WRITE() PFM_ASSERT(tessel_db_trans_state == DB_TRANS_WRITE)

// View dbids and engine addresses.
constexpr uint32_t DB_DBID_BIT = 0x80000000u;
inline int32_t db_dbid_of(int32_t dba) { return (int32_t)((uint32_t)dba | DB_DBID_BIT); }
inline int32_t db_dba_of(int32_t dbid) { return (int32_t)((uint32_t)dbid & ~DB_DBID_BIT); }

// An engine call's result: 0 stays 0, anything else is reported through
// tessel_err and becomes 1008.
inline tbs_status_t db_chk(int engine_status, const char *operation, const char *object)
{
    return engine_status == S_OKAY ? 0 : tessel_err(operation, object, engine_status);
}

// The current record's address.
tbs_status_t db_cur_dba(int32_t *dba);

// Saves the task's currency and puts it back when the scope ends.
class db_currency_guard {
public:
    db_currency_guard();
    ~db_currency_guard();
    db_currency_guard(const db_currency_guard &) = delete;
    db_currency_guard &operator=(const db_currency_guard &) = delete;
    tbs_status_t status() const { return st_; }

private:
    int32_t *buf_ = nullptr;
    tbs_status_t st_ = 0;
};

// Text form of an id for a message; the text lives as long as the
// full expression that made it.
struct db_id_text_t {
    char s[48];
};
inline db_id_text_t db_uuid_text(const tbs_uuid_t *id)
{
    db_id_text_t t;
    tbs_uuid_to_str(id, t.s);
    return t;
}
inline db_id_text_t db_oid_text(const tbs_oid_t *id)
{
    db_id_text_t t;
    tbs_oid_to_str(id, t.s);
    return t;
}
