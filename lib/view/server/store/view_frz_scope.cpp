// Loaded-object records of snapshot and automatic views and the load scopes
// of automatic views: the two record keys, each database access in its own
// transaction with its message, the queries the update client and the
// loader make, and the deletion of a load scope with its records.
#include <string.h>

#include "lib/ks/mem/garray.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/server/core/store_hooks.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"
#include "lib/vob/vob_client.h"

namespace {

// Both key kinds and the records share these two bounds, taken from the key's own fields so that
// the length checks below follow the struct. Each counts the terminating NUL, so the longest text
// that fits is one byte shorter.
constexpr int DIR_PNAME_SIZE = (int)sizeof(view_frz_ws_key_t::dir_pname);
constexpr int LEAF_SIZE = (int)sizeof(view_frz_ws_key_t::item_name);
// view_frz_ws_mk_info fills a record's name fields using the key's sizes as bounds. Were the two
// structs to differ, those copies could overrun the record or refuse names it has room for.
static_assert(sizeof(db_frz_wso_info_t::dir_pname) == DIR_PNAME_SIZE, "workspace key holds a record's directory");
static_assert(sizeof(db_frz_wso_info_t::item_name) == LEAF_SIZE, "workspace key holds a record's leaf");

// Lets a missing name and an empty one take the same path, since strlen and memcpy must not be
// given a null pointer.
const char *text(const char *s) { return s != nullptr ? s : ""; }

// Copies s (NULL: "") into buf of size bytes: 0, or TBS_ST_ENAMETOOLONG when
// it does not fit. Keys and scope names come from requests, so this is no
// internal error.
tbs_status_t copy_text(char *buf, int size, const char *s)
{
    const size_t n = strlen(text(s));
    // A text of exactly size bytes is refused as well, as its terminator would not fit. Nothing
    // has been written to buf at this point, so a refused copy leaves it as it was.
    if (n >= (size_t)size)
        return TBS_ST_ENAMETOOLONG;
    memcpy(buf, text(s), n + 1);
    return 0;
}

// Whether a record under dir and leaf has a view pathname ("/dir/leaf", or
// "/dir" for an empty leaf) that fits the 1024-byte buffers the scope
// queries list it in. Each part fitting its own field is not enough.
bool joined_fits(const char *dir, const char *leaf)
{
    const size_t leaf_len = strlen(text(leaf));
    // Counts the leading slash, the directory and, for a non-empty leaf, a slash and the leaf.
    // With a size of 1024, a directory of 1000 bytes and a leaf of 21 give 1 + 1000 + 1 + 21 =
    // 1023 and fit; a leaf of 22 gives 1024 and leaves no room for the terminator.
    return 1 + strlen(text(dir)) + (leaf_len != 0 ? 1 + leaf_len : 0) < (size_t)DIR_PNAME_SIZE;
}

// Runs body in a transaction of its own (write 1, read 0); a body that fails
// has its transaction abandoned, so nothing of a failed write stays.
template <class F> tbs_status_t in_trans(int write, F body)
{
    view_db_trans trans(view_db_trans::PLAIN);
    // When the start fails the body does not run at all, so whatever the caller's lambda would
    // have set keeps its earlier value.
    const tbs_status_t st = trans.start(write);
    if (st != 0)
        return st;
    // The body runs first, as the argument, and end then settles the transaction by its status.
    // The result is end's, so a caller can see a failure although its body succeeded, and must
    // then drop whatever the body handed out.
    return trans.end(body());
}

void say_path(const char *op, const char *dir, const char *leaf, tbs_status_t st)
{
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WSO_OF_PATH, op, dir, leaf, tbs_strerror(st));
}

// The freeze-key counterpart of say_path. The uuid and the oid need a buffer each because both
// texts are used in the same message call.
void say_frz_key(const char *op, const view_frz_key_t *key, tbs_status_t st)
{
    char u[TBS_UUID_STR_LEN], o[TBS_UUID_STR_LEN];
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WSO_OF_REPLICA, op,
               tbs_uuid_to_str(&key->replica_uuid, u), tbs_oid_to_str(&key->dir_elem_oid, o), key->item_name,
               tbs_strerror(st));
}

// Statuses that the callers of this helper return without a message: the absence of a record or
// scope is an ordinary answer, and a database that needs recovery is left for the caller to deal
// with.
bool quiet(tbs_status_t st) { return st == TBS_ST_NOT_FOUND || st == TBS_ST_VIEWDB_NEEDS_RECOVERY; }

// The workspace key of pname inside the caller's transaction.
tbs_status_t mk_key_pname(const char *pname, view_frz_ws_key_t *key)
{
    // Tests the length here although view_frz_ws_mk_key_pname has done so already, because the
    // alias and override queries call this directly. The unbounded copies further down rely on it.
    pname = text(pname);
    const size_t len = strlen(pname);
    if (len >= (size_t)DIR_PNAME_SIZE)
        return TBS_ST_ENAMETOOLONG;
    // A load root is stored under its whole pathname with an empty leaf.
    int32_t dba = 0;
    // The whole pathname has to be tried before it is split. Otherwise a load root stored as "a/b"
    // with an empty leaf would be looked for as directory "a", leaf "b", and missed.
    tbs_status_t st = db_frz_ws_lookup(pname, "", &dba);
    if (st == 0) {
        memcpy(key->dir_pname, pname, len + 1);
        key->item_name[0] = '\0';
        return 0;
    }
    // Only a missing record may lead on to the split. After any other failure it is unknown
    // whether the pathname is a load root, so no key is guessed.
    if (st != TBS_ST_NOT_FOUND) {
        say_path("view_frz_db_ws_get_info", pname, "", st);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED_ARG, "view_frz_db_ws_mk_key_pname", pname,
                   tbs_strerror(st));
        return st;
    }
    // Splits at the last slash: "a/b/c" gives directory "a/b" and leaf "c". Without a slash the
    // directory length is 0 and the whole name is the leaf.
    const char *slash = strrchr(pname, '/');
    const size_t dir_len = slash != nullptr ? (size_t)(slash - pname) : 0;
    const char *leaf = slash != nullptr ? slash + 1 : pname;
    // A name at the top has no directory to be stored under, so it becomes the directory itself
    // with an empty leaf: "x", "/x" and "./x" all give the key ("x", ""). The copy fits, as the
    // name is part of a pathname already measured.
    if (dir_len == 0 || (dir_len == 1 && pname[0] == '.')) {
        key->item_name[0] = '\0';
        return copy_text(key->dir_pname, DIR_PNAME_SIZE, leaf);
    }
    // The pathname as a whole was bounded, but its last component has a limit of its own. This
    // test is what makes the strcpy below fit.
    if (strlen(leaf) >= (size_t)LEAF_SIZE)
        return TBS_ST_ENAMETOOLONG;
    memcpy(key->dir_pname, pname, dir_len);
    key->dir_pname[dir_len] = '\0';
    strcpy(key->item_name, leaf);
    return 0;
}

// Frees a pathname list of n heap texts.
void free_pnames(char **list, uint32_t n)
{
    // A query that failed early leaves the list null; the count is not looked at then.
    if (list == nullptr)
        return;
    for (uint32_t i = 0; i < n; ++i)
        stg_free(list[i]);
    garray_free(list);
}

// The record of a key read inside the caller's transaction; by freeze key
// whole or only the identity part.
tbs_status_t read_ws(const view_frz_ws_key_t *key, db_frz_wso_info_t *info)
{
    int32_t dba = 0;
    // The lookup turns the key into a record number and the read goes by that number. Both belong
    // in one transaction, so that the record read is the one found.
    tbs_status_t st = db_frz_ws_lookup(key->dir_pname, key->item_name, &dba);
    return st == 0 ? db_frz_ws_get_info(dba, info) : st;
}

// Finds a record by replica, directory element and leaf instead of by pathname. The flag whole
// chooses which database read fills info after the same lookup.
tbs_status_t read_frz(const view_frz_key_t *key, db_frz_wso_info_t *info, bool whole)
{
    int32_t dba = 0;
    tbs_status_t st = db_frz_lookup(&key->replica_uuid, &key->dir_elem_oid, key->item_name, &dba);
    if (st != 0)
        return st;
    return whole ? db_frz_ws_get_info(dba, info) : db_frz_get_info(dba, info);
}

} // namespace

// Builds the key from parts the caller has already separated, without consulting the database. If
// the leaf is too long, the directory has already been written, so the key is usable only when 0
// is returned.
tbs_status_t view_frz_ws_mk_key(view_call_ctx *, const char *dir_pname, const char *leaf, view_frz_ws_key_t *key)
{
    tbs_status_t st = copy_text(key->dir_pname, DIR_PNAME_SIZE, dir_pname);
    return st != 0 ? st : copy_text(key->item_name, LEAF_SIZE, leaf);
}

// The two ids are set before the leaf is checked, so a refused leaf leaves a half-made key that
// must not be used.
tbs_status_t view_frz_mk_key(view_call_ctx *, const tbs_uuid_t *replica_uuid, const tbs_oid_t *dir_elem_oid,
                             const char *leaf, view_frz_key_t *key)
{
    key->replica_uuid = *replica_uuid;
    key->dir_elem_oid = *dir_elem_oid;
    return copy_text(key->item_name, LEAF_SIZE, leaf);
}

// Needs a read transaction because the split depends on what is stored: the same pathname yields a
// different key once a record exists under it as a load root.
tbs_status_t view_frz_ws_mk_key_pname(view_call_ctx *, const char *pname, view_frz_ws_key_t *key)
{
    // Refuses an overlong pathname before a transaction is opened for it.
    if (strlen(text(pname)) >= (size_t)DIR_PNAME_SIZE)
        return TBS_ST_ENAMETOOLONG;
    return in_trans(0, [&] { return mk_key_pname(pname, key); });
}

// A missing record is returned as TBS_ST_NOT_FOUND without a message, since asking whether a name
// is loaded is a normal use. Other failures are reported once the transaction is over.
tbs_status_t view_frz_ws_get_info(view_call_ctx *, const view_frz_ws_key_t *key, db_frz_wso_info_t *info)
{
    const tbs_status_t st = in_trans(0, [&] { return read_ws(key, info); });
    if (st != 0 && st != TBS_ST_NOT_FOUND)
        say_path("view_frz_db_ws_get_info", key->dir_pname, key->item_name, st);
    return st;
}

// Reads the whole record by freeze key, where view_frz_get_info takes the same lookup but asks for
// the identity part alone.
tbs_status_t view_frz_ws_get_info_by_frz_key(view_call_ctx *, const view_frz_key_t *key, db_frz_wso_info_t *info)
{
    const tbs_status_t st = in_trans(0, [&] { return read_frz(key, info, true); });
    if (st != 0 && st != TBS_ST_NOT_FOUND)
        say_frz_key("view_frz_db_ws_get_info_by_frz_key", key, st);
    return st;
}

tbs_status_t view_frz_get_info(view_call_ctx *, const view_frz_key_t *key, db_frz_wso_info_t *info)
{
    const tbs_status_t st = in_trans(0, [&] { return read_frz(key, info, false); });
    if (st != 0 && st != TBS_ST_NOT_FOUND)
        say_frz_key("view_frz_db_get_info", key, st);
    return st;
}

// A null info removes the record instead of storing one. That is why the length check applies only
// when info is given: a removal lists no new name.
tbs_status_t view_frz_ws_set_info(view_call_ctx *, const view_frz_ws_key_t *key, const db_frz_wso_info_t *info)
{
    // Names come from requests: one too long to list is refused, not stored.
    if (info != nullptr && !joined_fits(key->dir_pname, key->item_name))
        return TBS_ST_ENAMETOOLONG;
    // Counted ahead of the transaction, so a write that then fails has been counted too.
    view_frz_count_written();
    if (IMSG_TRACING("view/ws", 1))
        imsg_print(IMSG_TRACE, &_view_view_msg_table, VIEW_MSG_TR_WSO_FREEZING, key->dir_pname, key->item_name);
    const tbs_status_t st = in_trans(1, [&] {
        const tbs_status_t s = db_frz_ws_set_info(key->dir_pname, key->item_name, info);
        return s == TBS_ST_OK_WITH_EXCEPTION ? 0 : s; // kept as hidden: done
    });
    // Not found is returned to the caller but not reported, as it is what removing a record that
    // is not there amounts to.
    if (st != 0 && st != TBS_ST_NOT_FOUND)
        say_path("view_frz_db_ws_set_info", key->dir_pname, key->item_name, st);
    return st;
}

// Moves a record, and what is stored below it, to a new name and hands back the versions moved in
// oids, which the caller releases with view_frz_free_wsos_obj_oid. With replace, the destination's
// own record is removed first in the same transaction, so if the move fails that record is still
// there.
tbs_status_t view_frz_ws_rename(view_call_ctx *, const view_frz_ws_key_t *from, const view_frz_ws_key_t *to,
                                const tbs_oid_t *new_dir_elem_oid, bool replace, tbs_oid_t **oids, int *count)
{
    *oids = nullptr;
    *count = 0;
    // Only the destination is measured, because it is the name about to be stored.
    if (!joined_fits(to->dir_pname, to->item_name))
        return TBS_ST_ENAMETOOLONG;
    view_frz_count_written();
    const tbs_status_t st = in_trans(1, [&]() -> tbs_status_t {
        tbs_status_t s = 0;
        if (replace) {
            // Names loaded below the destination would be left under a
            // name that now holds another object, or merged with those
            // moved in: refused, as a rename onto a directory that is not
            // empty is. The destination's own record goes with the move.
            char below[1024];
            int32_t dir_dba = 0;
            if (strutl_concat(below, sizeof below, 3, to->dir_pname, "/", to->item_name) != 0)
                return TBS_ST_ENAMETOOLONG;
            // Success here means that the destination holds records below it, which is the
            // refusal. Not found is the wanted answer and lets the removal of the destination's
            // own record go ahead.
            s = db_frz_ws_dir_lookup(below, &dir_dba);
            if (s == 0)
                return TBS_ST_ENOTEMPTY;
            if (s == TBS_ST_NOT_FOUND)
                s = db_frz_ws_set_info(to->dir_pname, to->item_name, nullptr);
            if (s == TBS_ST_NOT_FOUND || s == TBS_ST_OK_WITH_EXCEPTION) // none, or kept as hidden: done
                s = 0;
        }
        // Reached with 0 either when no replacement was asked for or when the destination has been
        // cleared. Any other status skips the move and ends the transaction as failed.
        if (s == 0)
            s = db_frz_ws_rename(from->dir_pname, from->item_name, to->dir_pname, to->item_name, new_dir_elem_oid,
                                 oids, count);
        return s;
    });
    // The refusal is an answer to the request and not a database failure, so it is returned
    // without the error message below.
    if (st == TBS_ST_ENOTEMPTY)
        return st;
    if (st != 0) {
        // A commit that failed after the move listed its versions.
        view_frz_free_wsos_obj_oid(*oids);
        *oids = nullptr;
        *count = 0;
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WSO_RENAME, "view_frz_db_ws_rename", from->dir_pname,
                   from->item_name, to->dir_pname, to->item_name, tbs_strerror(st));
    }
    return st;
}

void view_frz_free_wsos_obj_oid(tbs_oid_t *oids) { db_frz_free_wsos_obj_oid(oids); }

// Turns the lookup's two ordinary outcomes into success with frozen set to 1 or 0. The caller sees
// an error status only when the question could not be answered, and frozen is 0 then.
tbs_status_t view_frz_ws_is_frozen_object(view_call_ctx *, const view_frz_ws_key_t *key, int *frozen)
{
    *frozen = 0;
    int32_t dba = 0;
    tbs_status_t st = in_trans(0, [&] { return db_frz_ws_lookup(key->dir_pname, key->item_name, &dba); });
    if (st == 0)
        *frozen = 1;
    else if (st == TBS_ST_NOT_FOUND)
        st = 0;
    else
        say_path("view_frz_db_ws_is_frozen", key->dir_pname, key->item_name, st);
    return st;
}

// Marks a record as visited, which the query for unvisited records relies on. The info argument is
// not read; it only tells whether the caller found a record at all.
tbs_status_t view_frz_ws_visited_wso(view_call_ctx *, const view_frz_ws_key_t *key, const db_frz_wso_info_t *info,
                                     int gen_flag, int keep_flag)
{
    // Without a record there is nothing to mark, so no write transaction is opened.
    if (info == nullptr)
        return 0;
    tbs_status_t st = in_trans(1, [&] {
        return db_frz_ws_visited_wso(key->dir_pname, key->item_name, gen_flag != 0, keep_flag != 0);
    });
    // Not found contradicts what the caller has just read, so it is logged as an internal error
    // and turned into TBS_ST_ERROR. The path message below then follows as well.
    if (st == TBS_ST_NOT_FOUND) {
        // The caller holds the record it found under this key.
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_WSO_NO_ENTRY, __FILE__, __LINE__, nullptr,
                          key->dir_pname, key->item_name);
        st = TBS_ST_ERROR;
    }
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
        say_path("view_frz_db_ws_visited_wso", key->dir_pname, key->item_name, st);
    return st;
}

tbs_status_t view_frz_ws_get_unvisited_wsos(view_call_ctx *, uint32_t *cursor, const char *const *pnames,
                                            u_int npnames, uint32_t limit, view_ws_unvisited_wso_t ***list,
                                            int *count)
{
    *list = nullptr;
    *count = 0;
    // Asking for nothing succeeds with an empty list and leaves the cursor where it was.
    if (limit == 0)
        return 0;
    // The database's batch size is an int.
    const int max = limit > (uint32_t)VIEW_WS_UNVISITED_MAX ? (int)VIEW_WS_UNVISITED_MAX : (int)limit;
    // With npnames 0 the database is given no name list at all, whatever pnames points to. The
    // cursor is passed straight through, so a caller carries on by handing the same variable in
    // again.
    const tbs_status_t st = in_trans(0, [&] {
        return db_frz_ws_get_unvisited_wsos(cursor, npnames > 0 ? pnames : nullptr, (int)npnames, max, list, count);
    });
    if (st != 0) {
        // The transaction's end can fail after the list was built, so the list is freed before the
        // outputs are cleared. Clearing first would lose it.
        view_frz_ws_free_unvisited_wsos(*list, *count);
        *list = nullptr;
        *count = 0;
        if (st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
            view_op_failed("view_frz_db_ws_get_unvisited_wsos", st);
    }
    return st;
}

void view_frz_ws_free_unvisited_wsos(view_ws_unvisited_wso_t **list, int count)
{
    db_frz_ws_free_unvisited_wsos(list, count);
}

tbs_status_t view_frz_get_num_frozen(view_call_ctx *, uint32_t *count)
{
    *count = 0;
    const tbs_status_t st = in_trans(0, [&] { return db_frz_ws_get_num_frozen(count); });
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
        view_op_failed("view_frz_db_get_num_frozen", st);
    return st;
}

// Lists pathnames for an object in a replica, at most limit of them. On success the array and its
// texts belong to the caller, who frees them with view_frz_ws_free_scopes.
tbs_status_t view_frz_ws_get_obj_scopes(view_call_ctx *, const tbs_uuid_t *replica_uuid, const tbs_oid_t *elem_oid,
                                        uint32_t limit, char ***list, uint32_t *count)
{
    *list = nullptr;
    *count = 0;
    if (limit == 0)
        return 0;
    const tbs_status_t st =
        in_trans(0, [&] { return db_frz_ws_get_obj_scopes(replica_uuid, elem_oid, 0, limit, list, count); });
    if (st != 0) {
        // Frees with the count as the query left it, before both are reset, so that texts listed
        // ahead of a failure are not leaked.
        free_pnames(*list, *count);
        *list = nullptr;
        *count = 0;
        if (!quiet(st)) {
            char u[TBS_UUID_STR_LEN], o[TBS_UUID_STR_LEN];
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WSO_REPLICA_OBJ, "view_frz_db_get_obj_scopes",
                       tbs_uuid_to_str(replica_uuid, u), tbs_oid_to_str(elem_oid, o), tbs_strerror(st));
        }
    }
    return st;
}

void view_frz_ws_free_scopes(char **list, uint32_t count) { free_pnames(list, count); }

// Unlike the queries around it, this one neither resets list and count first nor frees them on
// failure. They go to the database as the caller passed them, so the caller must set them
// beforehand and look after them in both outcomes.
tbs_status_t view_frz_ws_add_scope_aliases(view_call_ctx *, const char *pname, char ***list, uint32_t *count)
{
    // Zeroed so that the message below prints empty names, not stray bytes, when no key could be
    // made.
    view_frz_ws_key_t key{};
    const tbs_status_t st = in_trans(0, [&] {
        tbs_status_t s = mk_key_pname(pname, &key);
        return s == 0 ? db_frz_ws_get_aliases(key.dir_pname, key.item_name, list, count) : s;
    });
    if (st != 0 && !quiet(st)) {
        say_path("view_frz_db_ws_get_aliases", key.dir_pname, key.item_name, st);
        view_op_failed("view_frz_db_ws_get_aliases", st);
    }
    return st;
}

tbs_status_t view_frz_ws_get_override_info(view_call_ctx *, const tbs_uuid_t *replica_uuid,
                                           const tbs_oid_t *elem_oid, db_frz_wso_info_t *info)
{
    // Outside an automatic view the question is answered at once, without touching the database.
    if (!view_is_automaticview)
        return TBS_ST_NOT_FOUND;
    char **paths = nullptr;
    uint32_t n = 0;
    tbs_status_t st = in_trans(0, [&]() -> tbs_status_t {
        // Asks with no practical limit, since the wanted record may stand behind others in the
        // list.
        tbs_status_t s = db_frz_ws_get_obj_scopes(replica_uuid, elem_oid, 1, UINT32_MAX, &paths, &n);
        if (s != 0)
            return s;
        // Each pathname's record again: the first in "Override-Hidden" is it.
        for (uint32_t i = 0; i < n; ++i) {
            view_frz_ws_key_t key;
            // The listed pathnames begin with a slash and keys are stored without one, hence the +
            // 1: "/a/b" is looked up as "a/b".
            s = mk_key_pname(paths[i] + 1, &key);
            if (s == 0)
                s = read_ws(&key, info);
            if (s == 0 && tbs_oid_eq(&info->load_scope_oid, &OVERRIDE_HIDDEN_LOAD_SCOPE_OID))
                return 0;
            // A pathname without a record is passed over and the search goes on; any other failure
            // ends it. Since info is reused for each candidate, its contents count only when 0 is
            // returned.
            if (s != 0 && s != TBS_ST_NOT_FOUND)
                return s;
        }
        return TBS_ST_NOT_FOUND;
    });
    // The list is this function's own and is freed whatever the outcome, including a transaction
    // that failed to end.
    free_pnames(paths, n);
    return st;
}

// Reads up to max names of a directory from position on. The caller owns the returned array,
// resumes from *next, and learns from *eof that the end was reached. With max above 0 a successful
// call returns an allocated array even when it holds no names.
tbs_status_t view_frz_readdir(view_call_ctx *, const tbs_oid_t *dir_elem_oid, uint32_t position, uint32_t max,
                              uint32_t *next, uint32_t *count, int *eof, view_dirent_t **entries)
{
    *next = position;
    *count = 0;
    *eof = 0;
    *entries = nullptr;
    const tbs_oid_t elem_oid = *dir_elem_oid;
    if (max == 0)
        return 0;
    // The array grows with the names found, from a few: the count a request
    // asks for sizes nothing by itself, and what the duplicate-request cache
    // keeps with the reply is what it carries.
    constexpr uint32_t FIRST_ROOM = 16;
    view_dirent_t *got = nullptr;
    uint32_t room = 0;
    const tbs_status_t st = in_trans(0, [&] {
        uint32_t at = position;
        // Stops at the requested count, at the end of the directory, or when a read leaves room
        // unfilled. The whole loop runs in one transaction, so all batches see the same directory.
        while (*count < max && *eof == 0) {
            if (*count == room) {
                const uint32_t more = room == 0 ? FIRST_ROOM : room;
                // Doubles the room but caps it at max, comparing by subtraction so that the sum
                // cannot wrap. For max 40 the room goes 16, 32, then 40, because 40 - 32 = 8 is
                // less than 32; for max 10 the first step is already 10.
                const uint32_t grown = max - room < more ? max : room + more;
                auto *p = static_cast<view_dirent_t *>(stg_realloc(got, (int)(grown * sizeof(view_dirent_t))));
                // A failed realloc leaves the old block in got, which is why p is tested before
                // got is replaced. The failure path after the transaction frees that block.
                if (p == nullptr) {
                    tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, __FILE__, __LINE__, nullptr);
                    return (tbs_status_t)TBS_ST_LENSD_ERROR;
                }
                // Clears just the added entries; those before them already hold names.
                memset(p + room, 0, (grown - room) * sizeof(view_dirent_t));
                got = p;
                room = grown;
            }
            // Each read resumes after the last record the one before it read.
            uint32_t n = 0;
            // The variable at is both the start and the place for the next start: its old value is
            // passed before the call overwrites it. New entries go behind the ones already held.
            const tbs_status_t s = db_frz_readdir(&elem_oid, at, room - *count, &at, &n, eof, got + *count);
            *next = at;
            if (s != 0)
                return s;
            *count += n;
            if (*count < room)
                break; // the directory's records ran out
        }
        // The casts here and above give every return the same type, which a lambda without a
        // declared return type requires.
        return (tbs_status_t)0;
    });
    // Entries read before a failure are dropped, so a caller gets the complete batch or none of
    // it. *next may have moved on even so and should be ignored then.
    if (st != 0) {
        stg_free(got);
        *count = 0;
        if (st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
            view_op_failed("view_frz_db_readdir", st);
        return st;
    }
    *entries = got;
    return 0;
}

// Passes oid, name and uuid on as given, leaving the choice of scope to the database. A scope that
// does not exist is returned as not found without a message.
tbs_status_t view_frz_get_load_scope(view_call_ctx *, const tbs_oid_t *oid, const char *name, const tbs_uuid_t *uuid,
                                     view_frz_load_scope_info_t *info)
{
    const tbs_status_t st = in_trans(0, [&] { return db_frz_ws_get_load_scope_info(oid, name, uuid, info); });
    if (!quiet(st) && st != 0)
        view_op_failed("view_frz_db_load_scope_get_info", st);
    return st;
}

tbs_status_t view_frz_get_load_scopes(view_call_ctx *, view_frz_load_scope_info_t **list, int *count)
{
    *list = nullptr;
    *count = 0;
    const tbs_status_t st = in_trans(0, [&] { return db_frz_get_load_scopes(list, count); });
    if (st != 0) {
        // Runs before the pointer is cleared, as the list may be filled although ending the
        // transaction failed.
        db_frz_free_load_scopes(*list);
        *list = nullptr;
        *count = 0;
        if (st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
            view_op_failed("view_frz_db_ws_get_load_scopes", st);
    }
    return st;
}

tbs_status_t view_frz_set_load_scope(view_call_ctx *, const tbs_oid_t *oid, const char *name,
                                     const tbs_uuid_t *uuid, const view_frz_load_scope_info_t *info)
{
    // A null info is how the same database call is told to delete a scope, so it must not slip
    // through here. Deletion goes through view_frz_delete_load_scope, which also removes the
    // scope's records.
    PFM_ASSERT(info != nullptr);
    // The null oid and a null pointer both mean that no oid was given. They are made one here, as
    // in the deletion below, so that the scope is sought by its name or uuid.
    if (oid != nullptr && tbs_oid_eq(oid, &TBS_OID_NULL))
        oid = nullptr;
    const tbs_status_t st = in_trans(1, [&] { return db_frz_ws_set_load_scope_info(oid, name, uuid, info); });
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
        view_op_failed("view_frz_ws_load_scope_set_info", st);
    return st;
}

// Finds the scope, removes it unless it is the automatic one, lists its records and deletes them.
// On success records holds that list for the caller, who frees it with view_frz_free_wsos; on
// failure both outputs stay empty.
tbs_status_t view_frz_delete_load_scope(view_call_ctx *ctx, const tbs_oid_t *oid, const char *name,
                                        const tbs_uuid_t *uuid, db_frz_wso_info_t **records, int *count)
{
    *records = nullptr;
    *count = 0;
    if (oid != nullptr && tbs_oid_eq(oid, &TBS_OID_NULL))
        oid = nullptr;
    tbs_status_t st = 0;
    // Records changed after the current generation outlive their scope.
    uint32_t generation = 0;
    // Fetched before the write transaction starts. Outside an automatic view the generation stays
    // 0.
    if (view_is_automaticview && (st = view_frz_get_gen(ctx, nullptr, &generation, nullptr, nullptr)) != 0)
        return st;
    // Collected in locals and handed to the caller only after the transaction has ended well, so
    // nobody acts on records whose deletion was undone.
    db_frz_wso_info_t *found_records = nullptr;
    int n = 0;
    // The scope and its records go together or not at all.
    st = in_trans(1, [&] {
        view_frz_load_scope_info_t found;
        // Resolves whichever identification was given to the stored scope. The steps after it use
        // found's oid, so they agree on one scope even if the caller named it only by name or
        // uuid.
        tbs_status_t s = db_frz_ws_get_load_scope_info(oid, name, uuid, &found);
        if (s != 0)
            return s;
        // "Automatic" stays, however it is named; it is only emptied.
        if (!tbs_oid_eq(&found.load_scope_oid, &AUTOMATIC_LOAD_SCOPE_OID) &&
            (s = db_frz_ws_set_load_scope_info(&found.load_scope_oid, found.name, nullptr, nullptr)) != 0) {
            if (s != TBS_ST_VIEWDB_NEEDS_RECOVERY)
                view_op_failed("view_frz_ws_load_scope_set_info", s);
            return s;
        }
        // The list has to be taken before the deletion, which would leave nothing to list.
        if ((s = db_frz_get_load_scope_wsos(&found.load_scope_oid, &found_records, &n)) == 0)
            s = view_frz_delete_load_scope_wsos(&found.load_scope_oid, generation);
        return s;
    });
    if (st != 0) {
        db_frz_free_wsos(found_records);
        return st;
    }
    *records = found_records;
    *count = n;
    return 0;
}

void view_frz_free_wsos(db_frz_wso_info_t *records) { db_frz_free_wsos(records); }

// A replaceable function pointer, set to the database's own deletion by default. The call above
// goes through it inside the open transaction, so a replacement's failure status undoes the
// scope's removal too.
tbs_status_t (*view_frz_delete_load_scope_wsos)(const tbs_oid_t *oid, uint32_t generation) =
    db_frz_delete_load_scope_wsos;

// Only fills a structure and stores nothing; view_frz_set_load_scope does that. A missing uuid
// becomes TBS_UUID_NULL. When the name is too long the other fields are already set and the name
// is empty.
tbs_status_t view_frz_mk_load_scope_info(view_call_ctx *, const tbs_oid_t *oid, const char *name, uint32_t flags,
                                         uint32_t word, const tbs_uuid_t *uuid, view_frz_load_scope_info_t *info)
{
    PFM_ASSERT(info != nullptr && oid != nullptr && name != nullptr);
    *info = view_frz_load_scope_info_t{};
    info->load_scope_oid = *oid;
    info->flags = flags;
    info->word = word;
    info->uuid = uuid != nullptr ? *uuid : TBS_UUID_NULL;
    return copy_text(info->name, (int)sizeof info->name, name);
}

// Builds a record from an object's attributes without touching the database. A return of 0 is not
// enough to store it: loadable must be 1 too, as an object that is not a version gives 0 with
// loadable 0 and an empty record.
tbs_status_t view_frz_ws_mk_info(view_call_ctx *, int uses_links,
                                 const view_fhandle_t *obj_fh, const char *leaf, const view_vstat_t *attrs, int rule,
                                 const tbs_oid_t *scope_oid, const view_fhandle_t *target_dir_fh,
                                 const view_fhandle_t *target_fh, const view_vstat_t *target_attrs,
                                 const char *dir_pname, uint32_t cksum, int *loadable, db_frz_wso_info_t *info)
{
    *loadable = 0;
    // Any one of the three target arguments marks this as a link with a target. The object must
    // then be a symbolic link and come with both the target's handle and its attributes; the
    // target directory's handle may be missing.
    const bool target = target_dir_fh != nullptr || target_fh != nullptr || target_attrs != nullptr;
    if (target && (attrs->mtype != VOB_MTYPE_SLINK || target_fh == nullptr || target_attrs == nullptr)) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_WSO_SLINK_DISAGREE, __FILE__, __LINE__, nullptr,
                          text(dir_pname), text(leaf));
        return TBS_ST_ERROR;
    }
    *info = db_frz_wso_info_t{};
    // Only versions are loaded.
    if (attrs->mtype != VOB_MTYPE_DIR_VERSION && attrs->mtype != VOB_MTYPE_DO_VERSION && attrs->mtype != VOB_MTYPE_SLINK && attrs->mtype != VOB_MTYPE_VERSION)
        return 0;
    tbs_status_t st = copy_text(info->item_name, LEAF_SIZE, leaf);
    if (st == 0)
        st = copy_text(info->dir_pname, DIR_PNAME_SIZE, dir_pname);
    if (st == 0 && !joined_fits(dir_pname, leaf))
        st = TBS_ST_ENAMETOOLONG;
    if (st != 0)
        return st;
    // Identity always comes from the object itself. For a link this is the link's own element and
    // version, and the target's go into the slink fields.
    info->elem_oid = attrs->elem_oid;
    info->ver_oid = attrs->obj_oid;
    info->rule = rule;
    // A link loaded as a copy records its target's size, time and type.
    const view_vstat_t *used = attrs;
    if (target) {
        info->slink_replica_uuid = target_fh->vob_uuid;
        info->slink_elem_oid = target_attrs->elem_oid;
        info->slink_ver_oid = target_attrs->obj_oid;
        if (!uses_links) {
            used = target_attrs;
            info->flags |= 0x1;
        }
    }
    switch (used->mtype) {
    case VOB_MTYPE_DIR_VERSION: info->ftype = 2; break;
    case VOB_MTYPE_DO_VERSION:
    case VOB_MTYPE_VERSION: info->ftype = 1; break;
    case VOB_MTYPE_SLINK: info->ftype = 5; break;
    // The object's own type was checked above, so this is reached only for a copied link whose
    // target is of some other type. loadable is still 0 then.
    default:
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_WSO_UNHANDLED_MTYPE, __FILE__, __LINE__, nullptr,
                          (int)used->mtype);
        return TBS_ST_ERROR;
    }
    info->replica_uuid = obj_fh->vob_uuid;
    info->size = used->fstat.size;
    info->mtime = used->fstat.mtime.tv_sec;
    info->attr = cksum;
    if (scope_oid != nullptr)
        info->load_scope_oid = *scope_oid;
    *loadable = 1;
    return 0;
}

// Tells whether two records describe the same loaded state. The directory and leaf names are not
// compared, so records at different pathnames can be equal. Two null pointers are equal; a null
// and a record are not.
int view_frz_ws_is_eq_info(view_call_ctx *, const db_frz_wso_info_t *a, const db_frz_wso_info_t *b)
{
    if (a == b)
        return 1;
    if (a == nullptr || b == nullptr)
        return 0;
    return a->rule == b->rule && a->flags == b->flags && tbs_oid_eq(&a->ver_oid, &b->ver_oid) &&
           tbs_oid_eq(&a->elem_oid, &b->elem_oid) && a->mtime == b->mtime && a->size == b->size &&
           a->ftype == b->ftype && tbs_oid_eq(&a->slink_ver_oid, &b->slink_ver_oid) &&
           tbs_oid_eq(&a->slink_elem_oid, &b->slink_elem_oid) &&
           tbs_uuid_eq(&a->slink_replica_uuid, &b->slink_replica_uuid) &&
           tbs_uuid_eq(&a->replica_uuid, &b->replica_uuid) && a->attr == b->attr &&
           tbs_oid_eq(&a->load_scope_oid, &b->load_scope_oid);
}

// Not a pure test: when it answers 1 it also rewrites new_info. It compares the rule and the ids
// only, so a difference in size, time, flags or scope does not prevent a 1.
int view_frz_ws_is_rule_only_change(view_call_ctx *, const db_frz_wso_info_t *old_info, db_frz_wso_info_t *new_info)
{
    if (old_info == nullptr || new_info == nullptr || old_info->rule == new_info->rule)
        return 0;
    if (!tbs_oid_eq(&old_info->ver_oid, &new_info->ver_oid) || !tbs_oid_eq(&old_info->elem_oid, &new_info->elem_oid) ||
        !tbs_oid_eq(&old_info->slink_ver_oid, &new_info->slink_ver_oid) ||
        !tbs_oid_eq(&old_info->slink_elem_oid, &new_info->slink_elem_oid) ||
        !tbs_uuid_eq(&old_info->slink_replica_uuid, &new_info->slink_replica_uuid) ||
        !tbs_uuid_eq(&old_info->replica_uuid, &new_info->replica_uuid))
        return 0;
    // Saved before the assignment overwrites it. With rule 3 and time 100 in the old record and
    // rule 7 and time 200 in the new one, new_info ends up with rule 7 and time 100.
    const int32_t rule = new_info->rule;
    *new_info = *old_info;
    new_info->rule = rule;
    return 1;
}
