// The view database's records of the repository replicas the view touches:
// one per replica, keyed by its uuid and naming its storage as "host:path".
#include <stdio.h>
#include <string.h>

#include "lib/ks/imsg.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/view_msg.h"

namespace {

// "host:path" of the entry: 0 or 1084.
tbs_status_t record_name(const vob_entry *e, char (&buf)[1024])
{
    // snprintf returns the length the whole text needs, so a cut name shows as n >= 1024: 1023
    // characters still fit, 1024 give 1084. A null host or path counts as empty text, and the
    // colon is written regardless.
    const int n = snprintf(buf, sizeof buf, "%s:%s", e->host != nullptr ? e->host : "",
                           e->path != nullptr ? e->path : "");
    return n < 0 || (size_t)n >= sizeof buf ? 1084 : 0;
}

// Statuses that are handed back to the caller without a message; 1022 is also what
// view_db_vob_read answers while the database is not open.
bool quiet(tbs_status_t st) { return st == 1080 || st == 1022; }

void report(int msg, const vob_entry *e, tbs_status_t st)
{
    if (!quiet(st))
        imsg_print(IMSG_ERROR, &_view_view_msg_table, msg, e->host != nullptr ? e->host : "",
                   e->path != nullptr ? e->path : "", tbs_strerror(st));
}

// Copies text into buf of size bytes (skipped when buf is NULL): 0 or 1084.
tbs_status_t copy_part(const char *text, size_t len, char *buf, int size)
{
    if (buf == nullptr)
        return 0;
    // The extra byte is for the terminator: a host of 5 characters needs a size of 6. Testing size
    // <= 0 first keeps a negative size from turning into a huge size_t.
    if (size <= 0 || len + 1 > (size_t)size)
        return 1084;
    memcpy(buf, text, len);
    buf[len] = '\0';
    return 0;
}

} // namespace

// Starts no transaction itself: view_db_vob_create and set_mark call it inside their write
// transaction and put db_dbid back if that fails. A non-zero db_dbid means the record is known,
// and the database is not asked.
tbs_status_t view_db_vob_ensure(vob_entry *entry)
{
    if (entry->db_dbid != 0)
        return 0;
    char name[1024];
    tbs_status_t st = record_name(entry, name);
    if (st == 0)
        st = db_vob_create(&entry->replica_uuid, name, &entry->db_dbid);
    return st;
}

tbs_status_t view_db_vob_create(vob_entry *entry)
{
    tbs_status_t st = db_trans_start(1);
    if (st == 0) {
        const int32_t before = entry->db_dbid;
        st = view_db_vob_ensure(entry);
        // The comma expression drops the abort's own result, so the caller gets the status of the
        // step that failed.
        st = st == 0 ? db_trans_end(1) : (db_trans_abort(1), st);
        if (st != 0)
            entry->db_dbid = before; // nothing of the abandoned record stays known
    }
    if (st != 0)
        report(VIEW_MSG_DB_VOB_CREATE, entry, st);
    return st;
}

tbs_status_t view_db_vob_update(vob_entry *entry)
{
    char name[1024];
    // The name is built before the transaction starts, so one that is too long leaves nothing to
    // abort.
    tbs_status_t st = record_name(entry, name);
    if (st == 0)
        st = db_trans_start(1);
    if (st == 0) {
        // Unlike set_mark, this makes no missing record: db_dbid goes to the database as it
        // stands.
        st = db_vob_update(entry->db_dbid, name);
        st = st == 0 ? db_trans_end(1) : (db_trans_abort(1), st);
    }
    if (st != 0)
        report(VIEW_MSG_DB_VOB_UPDATE, entry, st);
    return st;
}

tbs_status_t view_db_vob_read(const tbs_uuid_t *replica_uuid, char *host, int host_size, char *path, int path_size,
                              int32_t *dbid)
{
    char text[1024];
    if (!view_db_is_open())
        return 1022; // a server running without its database knows no records
    tbs_status_t st = db_trans_start(0);
    if (st == 0) {
        st = db_vob_read(replica_uuid, sizeof text, text, dbid);
        // The read transaction is ended after a failed read too; its status counts only if the
        // read succeeded.
        const tbs_status_t end = db_trans_end(0);
        if (st == 0)
            st = end;
    }
    if (st == 1022 || st == TBS_ST_NOT_FOUND)
        return st;
    if (st == 0) {
        // The first colon divides the text: "h:/a:b" gives host "h" and path "/a:b".
        const char *colon = strchr(text, ':');
        if (colon == nullptr) {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_BAD_HOST_PATH, text);
            st = 1008;
        } else {
            // The host is copied first, so a path that does not fit returns 1084 with host already
            // filled; the outputs count only on 0.
            st = copy_part(text, (size_t)(colon - text), host, host_size);
            if (st == 0)
                st = copy_part(colon + 1, strlen(colon + 1), path, path_size);
        }
    }
    if (st != 0) {
        char u[TBS_UUID_STR_LEN];
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_VOB_READ, tbs_uuid_to_str(replica_uuid, u),
                   tbs_strerror(st));
    }
    return st;
}

tbs_status_t view_db_change_vob_oid(const tbs_uuid_t *old_id, const tbs_uuid_t *new_id)
{
    return db_change_vob_oid(old_id, new_id);
}

namespace {

// Sets or clears one of the record's list marks in a write transaction of
// its own, making the record first when the view has none.
tbs_status_t set_mark(vob_entry *entry, int on, const char *list, tbs_status_t (*set_flag)(int32_t, int))
{
    tbs_status_t st = db_trans_start(1);
    if (st == 0) {
        const int32_t before = entry->db_dbid;
        st = view_db_vob_ensure(entry);
        // The mark is set in the same transaction that may have made the record, so both are kept
        // or neither is.
        if (st == 0)
            st = set_flag(entry->db_dbid, on);
        st = st == 0 ? db_trans_end(1) : (db_trans_abort(1), st);
        if (st != 0)
            entry->db_dbid = before; // a record made in the abandoned transaction is not there
    }
    // TBS_ST_NOT_FOUND is silent here as well, which report() would print.
    if (st != 0 && st != TBS_ST_NOT_FOUND && !quiet(st))
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_VOB_SET_MARK, list,
                   entry->host != nullptr ? entry->host : "", entry->path != nullptr ? entry->path : "",
                   tbs_strerror(st));
    return st;
}

} // namespace

tbs_status_t view_db_vob_set_setwork(vob_entry *entry, int on)
{
    // The text only names the list in the error message; the function passed decides which mark
    // changes.
    return set_mark(entry, on, "setwork", db_vob_set_setwork_flag);
}

tbs_status_t view_db_vob_set_hlink(vob_entry *entry, int on)
{
    return set_mark(entry, on, "hlink", db_vob_set_hlink_flag);
}

tbs_status_t view_inventory_vobs(view_call_ctx *ctx, uint32_t cursor, uint32_t flags, int count, tbs_uuid_t *uuids,
                                 int *returned, uint32_t *next_cursor, int *end)
{
    *returned = 0;
    *next_cursor = cursor;
    *end = 0;
    if (count <= 0)
        return 1072;
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_READ);
    if (st != 0)
        return st;
    st = db_trans_start(0);
    if (st == 0) {
        st = db_inventory_vobs(cursor, (int)flags, count, uuids, returned, next_cursor, end);
        const tbs_status_t ended = db_trans_end(0);
        if (st == 0)
            st = ended;
    }
    // A failure to end the transaction lands here too, so uuids already filled in are disowned by
    // a count of 0.
    if (st != 0) {
        *returned = 0;
        if (st != 1022)
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_INVENTORY, tbs_strerror(st));
    }
    return st;
}
