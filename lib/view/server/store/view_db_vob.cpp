// The view database's records of the repository replicas the view touches:
// one per replica, keyed by its uuid and naming its storage as "host:path";
// forgetting a repository, the inventories of names and repositories, and
// the switch of the view from one replica of a repository to another.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/rt.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_clock.h"
#include "lib/view/server/core/store_hooks.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/view_msg.h"

namespace {

// "host:path" of the entry: 0 or TBS_ST_ENAMETOOLONG.
tbs_status_t record_name(const vob_entry *e, char (&buf)[1024])
{
    const int n = snprintf(buf, sizeof buf, "%s:%s", e->host != nullptr ? e->host : "",
                           e->path != nullptr ? e->path : "");
    return n < 0 || (size_t)n >= sizeof buf ? TBS_ST_ENAMETOOLONG : 0;
}

bool quiet(tbs_status_t st) { return st == TBS_ST_EROFS || st == TBS_ST_VIEWDB_NEEDS_RECOVERY; }

void report(int msg, const vob_entry *e, tbs_status_t st)
{
    if (!quiet(st))
        imsg_print(IMSG_ERROR, &_view_view_msg_table, msg, e->host != nullptr ? e->host : "",
                   e->path != nullptr ? e->path : "", tbs_strerror(st));
}

// Copies text into buf of size bytes (skipped when buf is NULL): 0 or
// TBS_ST_ENAMETOOLONG.
tbs_status_t copy_part(const char *text, size_t len, char *buf, int size)
{
    if (buf == nullptr)
        return 0;
    if (size <= 0 || len + 1 > (size_t)size)
        return TBS_ST_ENAMETOOLONG;
    memcpy(buf, text, len);
    buf[len] = '\0';
    return 0;
}

} // namespace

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
    view_db_trans trans(view_db_trans::PLAIN);
    tbs_status_t st = trans.start(1);
    if (st == 0) {
        const int32_t before = entry->db_dbid;
        st = trans.end(view_db_vob_ensure(entry));
        if (st != 0)
            entry->db_dbid = before; // nothing of the abandoned record stays known
    }
    if (st != 0)
        report(VIEW_MSG_DB_VOB_CREATE, entry, st);
    return st;
}

tbs_status_t view_db_vob_update(vob_entry *entry)
{
    view_db_trans trans(view_db_trans::PLAIN);
    char name[1024];
    tbs_status_t st = record_name(entry, name);
    if (st == 0)
        st = trans.start(1);
    if (st == 0)
        st = trans.end(db_vob_update(entry->db_dbid, name));
    if (st != 0)
        report(VIEW_MSG_DB_VOB_UPDATE, entry, st);
    return st;
}

tbs_status_t view_db_vob_read(const tbs_uuid_t *replica_uuid, char *host, int host_size, char *path, int path_size,
                              int32_t *dbid)
{
    char text[1024];
    if (!view_db_is_open())
        return TBS_ST_VIEWDB_NEEDS_RECOVERY; // a server running without its database knows no records
    view_db_trans trans(view_db_trans::PLAIN);
    tbs_status_t st = trans.start(0);
    if (st == 0)
        st = trans.end(db_vob_read(replica_uuid, sizeof text, text, dbid));
    if (st == TBS_ST_VIEWDB_NEEDS_RECOVERY || st == TBS_ST_NOT_FOUND)
        return st;
    if (st == 0) {
        const char *colon = strchr(text, ':');
        if (colon == nullptr) {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_BAD_HOST_PATH, text);
            st = TBS_ST_LENSD_ERROR;
        } else {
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
    view_db_trans trans(view_db_trans::PLAIN);
    tbs_status_t st = trans.start(1);
    if (st == 0) {
        const int32_t before = entry->db_dbid;
        st = view_db_vob_ensure(entry);
        if (st == 0)
            st = set_flag(entry->db_dbid, on);
        st = trans.end(st);
        if (st != 0)
            entry->db_dbid = before; // a record made in the abandoned transaction is not there
    }
    if (st != 0 && st != TBS_ST_NOT_FOUND && !quiet(st))
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_VOB_SET_MARK, list,
                   entry->host != nullptr ? entry->host : "", entry->path != nullptr ? entry->path : "",
                   tbs_strerror(st));
    return st;
}

} // namespace

tbs_status_t view_db_vob_set_setwork(vob_entry *entry, int on)
{
    return set_mark(entry, on, "setwork", db_vob_set_setwork_flag);
}

tbs_status_t view_db_vob_set_hlink(vob_entry *entry, int on)
{
    return set_mark(entry, on, "hlink", db_vob_set_hlink_flag);
}

tbs_status_t view_inventory_vobs(uint32_t cursor, uint32_t flags, int count, tbs_uuid_t *uuids, int *returned,
                                 uint32_t *next_cursor, int *end)
{
    *returned = 0;
    *next_cursor = cursor;
    *end = 0;
    if (count <= 0)
        return TBS_ST_EINVAL;
    view_db_trans trans(view_db_trans::PLAIN);
    tbs_status_t st = trans.start(0);
    if (st == 0)
        st = trans.end(db_inventory_vobs(cursor, (int)flags, count, uuids, returned, next_cursor, end));
    if (st != 0) {
        *returned = 0;
        if (st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_INVENTORY, tbs_strerror(st));
    }
    return st;
}

// --- Forgetting a repository, recovering a name, inventory, replica switch --------------------

namespace {

constexpr int VOB_DELETE_BATCH = 10;
constexpr uint32_t DOS_WALK_BUF = 8192;

bool quiet_delete(tbs_status_t st) { return quiet(st) || st == TBS_ST_NOT_FOUND || st == 93; }

// The inodes of a repository, which must all be directories no name uses
// (covers left behind), into dirs: 0, TBS_ST_ENOTEMPTY at the first other
// inode, or the database's status. Inside a transaction.
tbs_status_t unused_covers(int32_t vob_dbid, std::vector<int32_t> *dirs)
{
    tbs_oid_t resume{};
    for (;;) {
        int32_t batch[VOB_DELETE_BATCH];
        int n = 0;
        tbs_status_t st = db_inode_inventory(vob_dbid, &resume, batch, VOB_DELETE_BATCH, &n, 1);
        if (st != 0)
            return st;
        for (int i = 0; i < n; i++) {
            tbs_fstat_db_t fs{};
            if ((st = db_inode_read(batch[i], nullptr, &resume, &fs, nullptr, nullptr)) != 0)
                return st;
            if (fs.type != TBS_FTYPE_DIR || fs.nlink != 0)
                return TBS_ST_ENOTEMPTY;
            dirs->push_back(batch[i]);
        }
        if (n < VOB_DELETE_BATCH)
            return 0;
    }
}

// A derived object of the old replica that the switch converts or removes.
struct switched_do {
    int32_t dbid;
    int32_t mtype;
    tbs_oid_t oid;
    tbs_oid_t dir_oid;
    std::string name;
    bool has_container;
};

// The derived objects (meta types 21, 22) named in the old replica's
// directories, printed as found. Inside the switch's write transaction.
tbs_status_t find_switched_dos(int32_t vob_dbid, const tbs_uuid_t *old_uuid, std::vector<switched_do> *out)
{
    std::vector<char> buf(DOS_WALK_BUF + 1);
    uint32_t cursor = 0;
    for (int end = 0; !end;) {
        uint32_t next = 0, bytes = 0;
        tbs_status_t st = db_inventory(cursor, old_uuid, nullptr, 0, DOS_WALK_BUF, buf.data(), &next, &bytes, &end);
        if (st != 0)
            return st;
        if (bytes == 0 && !end)
            return TBS_ST_LENSD_ERROR; // no progress: the walk would never end
        cursor = next;
        for (uint32_t at = 0; at + sizeof(db_inventory_rec_t) <= bytes;) {
            db_inventory_rec_t rec;
            memcpy(&rec, buf.data() + at, sizeof rec);
            const char *name = buf.data() + at + DB_INVENTORY_HEADER;
            const uint32_t len = db_inventory_rec_size(rec.name_len);
            if (rec.name_len > VIEW_MAX_NAME || at + len > bytes)
                return TBS_ST_LENSD_ERROR; // the engine's own records: a broken one is not walked past
            at += len;
            if (!tbs_uuid_eq(&rec.replica_uuid, old_uuid) || (rec.flags & DB_NAME_WHITEOUT_BITS) != 0 ||
                tbs_oid_eq(&rec.obj_oid, &TBS_OID_NULL))
                continue;
            int32_t dbid = 0, mtype = 0;
            st = db_inode_lookup(vob_dbid, &rec.obj_oid, &dbid);
            if (st == TBS_ST_NOT_FOUND)
                continue;
            if (st == 0)
                st = db_inode_read(dbid, nullptr, nullptr, nullptr, &mtype, nullptr);
            if (st != 0)
                return st;
            if (mtype != VOB_MTYPE_VIEW_DO && mtype != VOB_MTYPE_VIEW_SHARED_DO)
                continue;
            char text[DB_INODE_TEXT_BUF];
            if ((st = db_inode_read_text(dbid, text, sizeof text)) != 0)
                return st;
            char inode_text[32], oid_text[TBS_UUID_STR_LEN];
            snprintf(inode_text, sizeof inode_text, "0x%lX", (unsigned long)(uint32_t)dbid);
            imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_SWITCH_DO, (int)rec.name_len, name,
                       text[0] != '\0' ? text : inode_text, tbs_oid_to_str(&rec.obj_oid, oid_text), (unsigned)mtype);
            out->push_back({dbid, mtype, rec.obj_oid, rec.dir_oid, std::string(name, rec.name_len), text[0] != '\0'});
        }
    }
    return 0;
}

// Takes a winked-in derived object without data of its own out of its
// directory: the name and the inode go. Inside a write transaction.
tbs_status_t drop_do_name(int32_t vob_dbid, const switched_do &d)
{
    int32_t dir = 0, target = 0;
    tbs_fstat_db_t fs{};
    tbs_status_t st = db_inode_lookup(vob_dbid, &d.dir_oid, &dir);
    if (st == 0)
        st = db_inode_read(dir, nullptr, nullptr, &fs, nullptr, nullptr);
    if (st == 0)
        st = db_dir_entry_delete(dir, d.name.c_str(), 0, &target);
    // A second name of the same object went with the first inode already.
    if (st == 0 && target == d.dbid)
        st = db_inode_delete(d.dbid, 0);
    if (st == 0) {
        const uint64_t drop = d.name.size() + DB_DIR_ENTRY_SIZE_EXTRA;
        fs.size = (uint64_t)fs.size > drop ? (uint64_t)fs.size - drop : 0;
        fs.mtime = fs.ctime = view_time;
        fs.xtime = view_time;
        st = db_inode_rewrite(dir, &fs);
    }
    return st;
}

} // namespace

tbs_status_t view_db_vob_delete(const tbs_uuid_t *replica_uuid)
{
    view_db_trans trans;
    std::vector<int32_t> dirs;
    int32_t vob_dbid = 0;
    tbs_status_t st = trans.start(0);
    if (st == 0) {
        st = db_vob_lookup(replica_uuid, &vob_dbid);
        if (st == 0)
            st = unused_covers(vob_dbid, &dirs);
        st = trans.end(st);
    }
    // Each cover goes in its own transaction: what went stays gone.
    for (size_t i = 0; st == 0 && i < dirs.size(); i++) {
        if ((st = trans.start(1)) == 0)
            st = trans.end(view_db_inode_delete(nullptr, dirs[i], TBS_FTYPE_DIR, 0, nullptr));
    }
    if (st == 0 && (st = trans.start(1)) == 0)
        st = trans.end(db_vob_delete(replica_uuid));
    if (st != 0 && !quiet_delete(st)) {
        char u[TBS_UUID_STR_LEN];
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_VOB_DELETE, tbs_uuid_to_str(replica_uuid, u),
                   tbs_strerror(st));
    }
    return st;
}

tbs_status_t view_db_recover_object(const tbs_uuid_t *replica_uuid, const tbs_oid_t *dir_oid, const char *name,
                                    int path_size, char *path)
{
    view_db_trans trans;
    if (path != nullptr && path_size > 0)
        path[0] = '\0';
    int32_t vob_dbid = 0, dir = 0;
    tbs_status_t st = trans.start(0);
    if (st == 0)
        st = trans.end(db_vob_read(replica_uuid, 0, nullptr, &vob_dbid));
    if (st != 0) {
        if (st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_NOT_FOUND) {
            char u[TBS_UUID_STR_LEN];
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_VOB_READ, tbs_uuid_to_str(replica_uuid, u),
                       tbs_strerror(st));
        }
        return st;
    }
    char oid_text[TBS_UUID_STR_LEN];
    tbs_fstat_db_t dir_fs{};
    if ((st = trans.start(0)) == 0) {
        st = db_inode_lookup(vob_dbid, dir_oid, &dir);
        if (st == 0)
            st = db_inode_read(dir, nullptr, nullptr, &dir_fs, nullptr, nullptr);
        st = trans.end(st);
    }
    if (st != 0) {
        if (st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_NOT_FOUND)
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_OID2DBID, tbs_oid_to_str(dir_oid, oid_text),
                       tbs_strerror(st));
        return st;
    }
    if ((st = trans.start(1)) == 0) {
        st = db_inode_read(dir, nullptr, nullptr, &dir_fs, nullptr, nullptr);
        int32_t target = 0;
        if (st == 0)
            st = db_dir_entry_delete(dir, name, 0, &target);
        if (st == 0 && target != 0) {
            tbs_fstat_db_t fs{};
            st = db_inode_read(target, nullptr, nullptr, &fs, nullptr, nullptr);
            const bool dir_target = fs.type == TBS_FTYPE_DIR;
            if (st == 0 && dir_target && dir_fs.nlink > 0)
                dir_fs.nlink--;
            // A directory with names stays whole (TBS_ST_ENOTEMPTY), whatever
            // its links.
            if (st == 0 && dir_target)
                st = db_dir_empty(target);
            if (st == 0 && fs.nlink > (dir_target ? 2u : 1u)) {
                // Named elsewhere too: only this name goes; the object keeps
                // its other names, its inode and its data.
                fs.nlink--;
                fs.ctime = view_time;
                fs.xtime = tbs_timeval_later(fs.mtime, fs.ctime) ? fs.mtime : fs.ctime;
                st = db_inode_rewrite(target, &fs);
            } else if (st == 0) {
                st = view_db_inode_delete(nullptr, target, (int)fs.type, path_size, path);
            }
        }
        if (st == 0) {
            const uint64_t drop = strlen(name) + DB_DIR_ENTRY_SIZE_EXTRA;
            dir_fs.size = (uint64_t)dir_fs.size > drop ? (uint64_t)dir_fs.size - drop : 0;
            st = db_inode_rewrite(dir, &dir_fs);
        }
        st = trans.end(st);
    }
    if (st != 0) {
        if (path != nullptr && path_size > 0)
            path[0] = '\0'; // nothing was recovered
        if (!quiet(st) && st != TBS_ST_ENOTEMPTY && st != TBS_ST_NOT_FOUND)
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_RECOVER_OBJECT,
                       tbs_oid_to_str(dir_oid, oid_text), name, tbs_strerror(st));
    }
    return st;
}

namespace {

// Read-ahead of the inventory. A client walks the inventory asking each time
// from the cursor it was last given, so once a batch is served the loop's next
// turn reads the one after it while the reply travels and the client turns
// round. The batch read ahead answers only the same question (cursor,
// repository, directory, flags, size) asked while the database's change stamp
// is still the one it was read under; anything else reads afresh. Buffers
// above INVENTORY_AHEAD_MAX are not read ahead: a reply carries at most the
// stream's cut (8,744 bytes) whatever the buffer, so only a client asking
// much more than it can get would pay for keeping one that large.
constexpr uint32_t INVENTORY_AHEAD_MAX = 64 * 1024;

struct inventory_ahead_t {
    uint32_t cursor = 0;
    tbs_uuid_t replica{};
    tbs_oid_t dir{};
    uint32_t flags = 0;
    uint32_t size = 0;
    bool ready = false; // batch holds the answer, read under stamp
    uint64_t stamp = 0;
    std::vector<char> batch;
    uint32_t next = 0, bytes = 0;
    int end = 0;
    rt_event timer{};
    bool scheduled = false; // the read is due on the loop's next turn
};
inventory_ahead_t inventory_ahead;

bool inventory_ahead_matches(uint32_t cursor, const tbs_uuid_t *replica, const tbs_oid_t *dir, uint32_t flags,
                             uint32_t size)
{
    const inventory_ahead_t &a = inventory_ahead;
    return a.ready && a.stamp == db_change_stamp() && a.cursor == cursor && a.flags == flags && a.size == size &&
           memcmp(&a.replica, replica, sizeof a.replica) == 0 && memcmp(&a.dir, dir, sizeof a.dir) == 0;
}

// The loop's turn after a served batch: reads the next one. A failure leaves
// nothing ready; the client's request then reads (and reports) it itself.
void inventory_read_ahead(void *)
{
    view_db_trans trans;
    inventory_ahead_t &a = inventory_ahead;
    a.scheduled = false;
    if (tessel_db_trans_state != DB_TRANS_NULL || trans.start(0) != 0)
        return;
    a.stamp = db_change_stamp();
    a.batch.resize(a.size);
    const tbs_status_t st = trans.end(db_inventory(a.cursor, &a.replica, &a.dir, (int)a.flags, a.size,
                                                   a.batch.data(), &a.next, &a.bytes, &a.end));
    a.ready = st == 0 && a.bytes <= a.size;
}

// Asks for the batch after the one just served on the loop's next turn.
void inventory_ahead_arm(uint32_t next, const tbs_uuid_t *replica, const tbs_oid_t *dir, uint32_t flags,
                         uint32_t size)
{
    inventory_ahead_t &a = inventory_ahead;
    a.ready = false;
    a.cursor = next;
    a.replica = *replica;
    a.dir = *dir;
    a.flags = flags;
    a.size = size;
    if (!a.scheduled)
        a.scheduled = rt_sched_int(inventory_read_ahead, nullptr, 0, &a.timer, sizeof a.timer) != nullptr;
}

} // namespace

tbs_status_t view_inventory(uint32_t cursor, const tbs_uuid_t *replica_uuid, const tbs_oid_t *dir_oid, uint32_t flags,
                            uint32_t size, char *buf, uint32_t *next_cursor, uint32_t *bytes, int *end)
{
    view_db_trans trans;
    *next_cursor = cursor;
    *bytes = 0;
    *end = 0;
    tbs_status_t st = 0;
    if (inventory_ahead_matches(cursor, replica_uuid, dir_oid, flags, size)) {
        const inventory_ahead_t &a = inventory_ahead;
        memcpy(buf, a.batch.data(), a.bytes);
        *next_cursor = a.next;
        *bytes = a.bytes;
        *end = a.end;
    } else if ((st = trans.start(0)) == 0) {
        st = trans.end(db_inventory(cursor, replica_uuid, dir_oid, (int)flags, size, buf, next_cursor, bytes, end));
    }
    if (st != 0) {
        *bytes = 0;
        *end = 0;
        if (st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_INVENTORY, tbs_strerror(st));
        return st;
    }
    if (*end == 0 && *bytes > 0 && size <= INVENTORY_AHEAD_MAX)
        inventory_ahead_arm(*next_cursor, replica_uuid, dir_oid, flags, size);
    return 0;
}

tbs_status_t view_db_vob_delete_dos(const tbs_uuid_t *old_uuid)
{
    view_db_trans trans;
    std::vector<switched_do> dos;
    tbs_status_t st = trans.start(1);
    if (st == 0) {
        int32_t vob_dbid = 0;
        st = db_vob_lookup(old_uuid, &vob_dbid);
        // The whole walk comes first: names are taken out only after it.
        if (st == 0)
            st = find_switched_dos(vob_dbid, old_uuid, &dos);
        for (size_t i = 0; st == 0 && i < dos.size(); i++) {
            const switched_do &d = dos[i];
            if (d.mtype == VOB_MTYPE_VIEW_DO || d.has_container) {
                st = db_inode_set_oid(d.dbid, nullptr, 19, 0);
                // A derived object without a reference of this replica has none to drop.
                if (st == 0 && (st = db_cr_rm_vob_ref(&d.oid, 1, old_uuid)) == TBS_ST_NOT_FOUND)
                    st = 0;
            } else {
                st = drop_do_name(vob_dbid, d);
            }
        }
        st = trans.end(st);
    }
    if (st != 0 && !quiet_delete(st)) {
        char u[TBS_UUID_STR_LEN];
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_VOB_DELETE_DOS, tbs_uuid_to_str(old_uuid, u),
                   tbs_strerror(st));
    }
    return st;
}

tbs_status_t view_reparent_vob(const tbs_uuid_t *old_uuid, const tbs_uuid_t *new_uuid)
{
    view_db_trans trans;
    // Two records under one key would be a broken database: a view that
    // knows the new replica already is not switched to it.
    int32_t dbid = 0;
    tbs_status_t st = trans.start(0);
    if (st != 0)
        return st;
    st = trans.end(db_vob_lookup(new_uuid, &dbid));
    if (st == 0)
        return TBS_ST_EEXIST;
    if (st != TBS_ST_NOT_FOUND)
        return st;

    char old_text[TBS_UUID_STR_LEN], new_text[TBS_UUID_STR_LEN];
    imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_SWITCH_START, tbs_uuid_to_str(old_uuid, old_text),
               tbs_uuid_to_str(new_uuid, new_text));
    if ((st = view_db_vob_delete_dos(old_uuid)) != 0)
        return st;
    // From here cached objects of the old replica and the table's record
    // dbids are stale: every cache starts afresh (nothing runs in between,
    // so this covers the record's new key too).
    store_upkeep().all_stale();
    imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_SWITCH_DOS_DONE);
    if ((st = db_reparent_replica_uuid(old_uuid, new_uuid)) != 0)
        return st;
    imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_SWITCH_RECORD_DONE);
    imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_SWITCH_DONE);
    return 0;
}
