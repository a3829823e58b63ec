// Names of loaded objects: renaming one (and, for a directory, every stored
// directory pathname at and below it, in place), the pathnames at which one
// repository element is loaded (directly or as a loaded link's target), and
// the listing of the names loaded under one repository directory element.
#include <string.h>

#include <utility>
#include <vector>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/garray.h"
#include "lib/ks/mem/strutl.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_int.h"
#include "lib/view/server/db/view_kind.h"

namespace {

constexpr int32_t FTYPE_DIR = 2;
constexpr size_t PATH_SIZE = 1024;
constexpr size_t LEAF_MAX = sizeof(db_frz_wso_info_t::item_name) - 1; // the longest leaf a record holds

// The loaded object of a full directory pathname p, read whole.
tbs_status_t lookup_pname(const char *p, int32_t *dba, db_frz_wso_info_t *info)
{
    char dir[PATH_SIZE], leaf[256];
    if (fileutl_strip_leaf(p, sizeof dir, dir, sizeof leaf, leaf) != 0)
        return TBS_ST_ERROR;
    tbs_status_t st = TBS_ST_NOT_FOUND;
    if (dir[0] != '\0') {
        st = db_frz_ws_lookup(dir, leaf, dba);
        if (st != 0 && st != TBS_ST_NOT_FOUND)
            return TBS_ST_EINVAL;
    }
    if (st == TBS_ST_NOT_FOUND)
        st = db_frz_ws_lookup(p, "", dba);
    if (st == 0)
        st = db_frz_ws_get_info(*dba, info);
    if (st != 0 && st != TBS_ST_NOT_FOUND)
        db_op_failed_arg("db_frz_ws_lookup_pname", p, st);
    return st;
}

// Rewrites a directory record's pathname in place; objects pointing at it
// move with it.
tbs_status_t change_dir_pname(int32_t dir_dba, const char *pname)
{
    db_wso_dir_t d;
    size_t len = strlen(pname);
    tbs_status_t st = db_chk(dt_crset(&dir_dba, &view_db_task, VDB), "D_CRSET", "DB_WSO_DIR");
    if (st == 0)
        st = db_chk(dt_recread(&d, &view_db_task, VDB), "D_RECREAD", "DB_WSO_DIR");
    if (st == 0)
        st = db_bytes_delete(d.pname_ovfl);
    if (st == 0) {
        d.pname_hash = (int32_t)db_hash_name(pname);
        d.pname_len = (uint16_t)len;
        memset(d.pname, 0, sizeof d.pname);
        db_text_put_inline(d.pname, pname, len);
        st = db_text_put_overflow(dir_dba, d.pname, pname, len, &d.pname_ovfl);
    }
    if (st == 0)
        st = db_chk(dt_recwrite(&d, &view_db_task, VDB), "D_RECWRITE", "DB_WSO_DIR");
    if (st != 0 && st != TBS_ST_EROFS)
        db_op_failed_arg("db_frz_ws_change_dir_pname", pname, st);
    return st;
}

// Whether every object under one of the directory records `dirs` (address,
// new pathname length) still has a view pathname ("/dir/leaf", or "/dir"
// for an empty leaf) of at most 1023 bytes: 0, TBS_ST_ENAMETOOLONG when one
// passes it, or the engine's status. Reads every loaded object, so callers ask
// only for directories long enough for a leaf to pass the bound.
tbs_status_t children_fit(const std::vector<std::pair<int32_t, size_t>> &dirs)
{
    tbs_status_t st = 0;
    int found = dt_recfrst(DB_WSO, &view_db_task, VDB);
    for (; st == 0 && found == S_OKAY; found = dt_recnext(&view_db_task, VDB)) {
        db_wso_t w;
        st = db_chk(dt_recread(&w, &view_db_task, VDB), "D_RECREAD", "DB_WSO");
        for (size_t i = 0; st == 0 && i < dirs.size(); i++)
            if (dirs[i].first == w.dir_dba &&
                1 + dirs[i].second + (w.item_name_len != 0 ? 1 + (size_t)w.item_name_len : 0) >= PATH_SIZE)
                st = TBS_ST_ENAMETOOLONG;
    }
    if (st == 0 && found != S_NOTFOUND)
        st = tessel_err("D_RECNEXT", "DB_WSO", found);
    return st;
}

// The pathname of the object under dir and leaf into buf: dir/leaf, or dir
// alone for an empty leaf (a load root is stored so). 1 when it does not fit.
int object_pname(char (&buf)[PATH_SIZE], const char *dir, const char *leaf)
{
    return *leaf != '\0' ? strutl_concat(buf, sizeof buf, 3, dir, "/", leaf) : strutl_concat(buf, sizeof buf, 1, dir);
}

// Rewrites every directory pathname equal to old_dir/old_leaf or below it
// to the same place under new_dir/new_leaf.
tbs_status_t rename_dir_children(const char *old_dir, const char *old_leaf, const char *new_dir,
                                 const char *new_leaf)
{
    char old_prefix[PATH_SIZE], new_prefix[PATH_SIZE];
    tbs_status_t st = 0;
    // The names come from a request: a move whose pathnames do not fit is
    // refused (TBS_ST_ENAMETOOLONG), and the caller's transaction undoes what
    // was moved.
    if (object_pname(old_prefix, old_dir, old_leaf) != 0 || object_pname(new_prefix, new_dir, new_leaf) != 0)
        st = TBS_ST_ENAMETOOLONG;
    size_t old_len = strlen(old_prefix);
    // Renamed directories so long that a leaf of the longest kind would not
    // fit beside them: their contents are checked once the walk is done.
    std::vector<std::pair<int32_t, size_t>> tight;
    int found = st == 0 ? dt_recfrst(DB_WSO_DIR, &view_db_task, VDB) : S_NOTFOUND;
    for (; st == 0 && found == S_OKAY; found = dt_recnext(&view_db_task, VDB)) {
        int32_t dba = 0;
        char pname[PATH_SIZE], renamed[PATH_SIZE];
        st = db_cur_dba(&dba);
        if (st == 0)
            st = db_frz_ws_dir_get_info(dba, pname);
        if (st != 0 || !fileutl_pname_equal_or_parent(old_prefix, pname))
            continue;
        if (strutl_concat(renamed, sizeof renamed, 2, new_prefix, pname + old_len) != 0)
            st = TBS_ST_ENAMETOOLONG;
        else
            st = change_dir_pname(dba, renamed);
        if (st == 0 && 1 + strlen(renamed) + 1 + LEAF_MAX >= PATH_SIZE)
            tight.emplace_back(dba, strlen(renamed));
    }
    if (st == 0 && found != S_NOTFOUND)
        st = tessel_err("D_RECNEXT", "DB_WSO_DIR", found);
    if (st == 0 && !tight.empty())
        st = children_fit(tight);
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_ENAMETOOLONG)
        db_op_failed("db_frz_ws_rename_dir_children", st);
    return st;
}

// Moves the DB_WSO at dba to (new_dir, new_leaf); in an automatic view a
// move to another directory takes the new parent's scope into *scope
// (*rescoped then true).
tbs_status_t wso_move(int32_t dba, const char *old_dir, const char *old_leaf, const char *new_dir,
                      const char *new_leaf, const tbs_oid_t *new_dir_elem_oid, db_wso_t *w, bool *rescoped,
                      tbs_oid_t *scope)
{
    tbs_status_t st = db_chk(dt_crset(&dba, &view_db_task, VDB), "D_CRSET", "DB_WSO");
    if (st == 0)
        st = db_chk(dt_recread(w, &view_db_task, VDB), "D_RECREAD", "DB_WSO");
    if (st == 0 && strcmp(old_dir, new_dir) != 0) {
        st = db_frz_ws_dir_delete(w->dir_dba);
        if (st == 0)
            st = db_frz_ws_dir_create(new_dir, &w->dir_dba);
        w->dir_elem_oid = *new_dir_elem_oid;
        if (st == 0 && view_is_automaticview) {
            // The contents join the load scope of their new parent.
            int32_t parent = 0;
            db_frz_wso_info_t info;
            st = lookup_pname(new_dir, &parent, &info);
            if (st == 0) {
                *scope = info.load_scope_oid;
                st = lookup_pname(old_dir, &parent, &info);
            }
            if (st == 0) {
                w->load_scope_oid = *scope;
                *rescoped = true;
            }
        }
    }
    if (st == 0 && strcmp(old_leaf, new_leaf) != 0) {
        size_t len = strlen(new_leaf);
        st = db_bytes_delete(w->item_name_ovfl);
        w->item_name_hash = (int32_t)db_hash_name(new_leaf);
        w->item_name_len = (uint16_t)len;
        db_text_put_inline(w->item_name, new_leaf, len);
        if (st == 0)
            st = db_text_put_overflow(dba, w->item_name, new_leaf, len, &w->item_name_ovfl);
    }
    if (st == 0)
        st = db_chk(dt_crset(&dba, &view_db_task, VDB), "D_CRSET", "DB_WSO");
    if (st == 0)
        st = db_chk(dt_recwrite(w, &view_db_task, VDB), "D_RECWRITE", "DB_WSO");
    return st;
}

} // namespace

tbs_status_t db_frz_ws_rename(const char *old_dir, const char *old_leaf, const char *new_dir, const char *new_leaf,
                              const tbs_oid_t *new_dir_elem_oid, tbs_oid_t **oids, int *count)
{
    DB_ASSERT_WRITE();
    *oids = nullptr;
    *count = 0;
    int32_t dba = 0;
    tbs_status_t st = db_frz_ws_lookup(old_dir, old_leaf, &dba);
    bool found = st == 0, rescoped = false, is_dir = true;
    db_wso_t w{};
    tbs_oid_t scope{};
    if (st == TBS_ST_NOT_FOUND)
        st = 0;
    else if (st == 0)
        st = wso_move(dba, old_dir, old_leaf, new_dir, new_leaf, new_dir_elem_oid, &w, &rescoped, &scope);
    if (st == 0 && found)
        is_dir = w.ftype == FTYPE_DIR;
    if (st == 0 && is_dir)
        st = rename_dir_children(old_dir, old_leaf, new_dir, new_leaf);
    if (st == 0 && is_dir && rescoped) {
        st = db_frz_remark_dir_load_scope(&w.elem_oid, &scope, oids, count);
        if (st != 0)
            db_msg(TESSEL_MSG_OP_OF_PATH, "db_frz_remark_dir_load_scope", new_dir, new_leaf, tbs_strerror(st));
    }
    if (st != 0) {
        db_frz_free_wsos_obj_oid(*oids);
        *oids = nullptr;
        *count = 0;
        if (st != TBS_ST_ENAMETOOLONG) // names from a request that do not fit: the caller tells
            db_msg(TESSEL_MSG_OP_OF_PATH_TO, "db_frz_ws_rename", old_dir, old_leaf, new_dir, new_leaf,
                   tbs_strerror(st));
    }
    return st;
}

void db_frz_free_wsos_obj_oid(tbs_oid_t *oids) { garray_free(oids); }

tbs_status_t db_frz_ws_get_obj_scopes_int(const tbs_uuid_t *replica_uuid, const tbs_oid_t *elem_oid,
                                          int want_hidden, int32_t exclude_dba, uint32_t max, char ***paths,
                                          uint32_t *count)
{
    DB_ASSERT_TRANS();
    tbs_status_t st = 0;
    // The pathname of the loaded object at dba onto the caller's array.
    auto append = [&](int32_t dba, bool scope_test) -> tbs_status_t {
        db_frz_wso_info_t info;
        char pname[PATH_SIZE];
        tbs_status_t s = db_frz_ws_get_info(dba, &info);
        if (s != 0 || (scope_test && db_frz_is_hidden(info.load_scope_oid) != (want_hidden != 0)))
            return s != 0 ? s : -1;
        s = db_frz_view_pname(info.dir_pname, info.item_name, pname);
        return s == 0 ? db_frz_append_path(paths, *count, pname) : s;
    };
    // Walks the entries of a key with value elem_oid: skip(rec) passes a
    // record over; the rest are counted (and appended).
    auto walk = [&](int field, const char *field_name, auto *rec, auto owner_of, auto uuid_of,
                    bool scope_test) -> tbs_status_t {
        int found = dt_keyfind(field, elem_oid, &view_db_task, VDB);
        for (; found == S_OKAY; found = dt_keynext(field, &view_db_task, VDB)) {
            tbs_oid_t key;
            tbs_status_t s = db_chk(dt_keyread(&key, &view_db_task), "D_KEYREAD", field_name);
            if (s == 0)
                s = db_chk(dt_recread(rec, &view_db_task, VDB), "D_RECREAD", field_name);
            if (s != 0 || !tbs_oid_eq(&key, elem_oid))
                return s;
            int32_t owner = owner_of(*rec);
            if (owner == exclude_dba || !tbs_uuid_eq(uuid_of(*rec), replica_uuid))
                continue;
            if (paths != nullptr) {
                s = append(owner, scope_test);
                if (s == -1)
                    continue;
                if (s != 0)
                    return s;
            }
            if (++*count >= max)
                return 0;
        }
        return found == S_NOTFOUND ? 0 : tessel_err("D_KEYNEXT", field_name, found);
    };
    db_wso_t w;
    st = walk(
        WSO_ELEM_OID, "WSO_ELEM_OID", &w,
        [](const db_wso_t &) {
            int32_t dba = 0;
            db_cur_dba(&dba);
            return dba;
        },
        [](const db_wso_t &r) { return &r.replica_uuid; }, true);
    db_wso_slink_t link;
    if (st == 0 && *count < max && !view_ws_uses_slinks)
        st = walk(
            WSO_SLINK_ELEM_OID, "WSO_SLINK_ELEM_OID", &link, [](const db_wso_slink_t &r) { return r.wso_dba; },
            [](const db_wso_slink_t &r) { return &r.replica_uuid; }, false);
    if (st != 0 && st != TBS_ST_NOT_FOUND && st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
        db_msg(TESSEL_MSG_OP_OF_REPLICA_OBJ, "db_frz_ws_get_obj_scopes", db_uuid_text(replica_uuid).s,
               db_oid_text(elem_oid).s, tbs_strerror(st));
    return st;
}

tbs_status_t db_frz_ws_get_obj_scopes(const tbs_uuid_t *replica_uuid, const tbs_oid_t *elem_oid, int want_hidden,
                                      uint32_t max, char ***paths, uint32_t *count)
{
    return db_frz_ws_get_obj_scopes_int(replica_uuid, elem_oid, want_hidden, 0, max, paths, count);
}

tbs_status_t db_frz_ws_get_aliases(const char *dir_pname, const char *item_name, char ***paths, uint32_t *count)
{
    DB_ASSERT_TRANS();
    int32_t dba = 0;
    db_frz_wso_info_t info;
    tbs_status_t st = db_frz_ws_lookup(dir_pname, item_name, &dba);
    if (st == TBS_ST_NOT_FOUND)
        return 0;
    if (st == 0)
        st = db_frz_ws_get_info(dba, &info);
    if (st == 0) {
        // A loaded link stands for its target.
        bool link = !tbs_uuid_eq(&info.slink_replica_uuid, &TBS_UUID_NULL) ||
                    !tbs_oid_eq(&info.slink_elem_oid, &TBS_OID_NULL) || !tbs_oid_eq(&info.slink_ver_oid, &TBS_OID_NULL);
        st = db_frz_ws_get_obj_scopes_int(link ? &info.slink_replica_uuid : &info.replica_uuid,
                                          link ? &info.slink_elem_oid : &info.elem_oid, 0, dba, UINT32_MAX, paths,
                                          count);
    }
    if (st != 0 && st != TBS_ST_NOT_FOUND && st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
        db_msg(TESSEL_MSG_OP_OF_PATH, "db_frz_ws_get_aliases", dir_pname, item_name, tbs_strerror(st));
    return st;
}

tbs_status_t db_frz_readdir(const tbs_oid_t *dir_elem_oid, uint32_t cookie, uint32_t max, uint32_t *next_cookie,
                            uint32_t *count, int *eof, view_dirent_t *entries)
{
    DB_ASSERT_TRANS();
    *count = 0;
    *eof = 0;
    *next_cookie = cookie;
    if (max == 0)
        return 0;
    uint32_t last = cookie;
    int32_t reading = 0;
    tbs_status_t st = 0;
    int found = dt_keyfind(WSO_DIR_ELEM_OID, dir_elem_oid, &view_db_task, VDB);
    for (; st == 0 && found == S_OKAY; found = dt_keynext(WSO_DIR_ELEM_OID, &view_db_task, VDB)) {
        tbs_oid_t key;
        st = db_chk(dt_keyread(&key, &view_db_task), "D_KEYREAD", "WSO_DIR_ELEM_OID");
        if (st == 0)
            st = db_cur_dba(&reading);
        if (st != 0)
            break;
        if (!tbs_oid_eq(&key, dir_elem_oid)) {
            *eof = 1;
            break;
        }
        // Entries come in address order within the key: resume after the cookie.
        if ((uint32_t)reading <= last)
            continue;
        last = (uint32_t)reading;
        db_frz_wso_info_t info;
        view_dirent_t &e = entries[*count];
        e.name[0] = '\0';
        st = db_frz_ws_get_info(reading, &info);
        size_t len = st == 0 ? strlen(info.item_name) : 0;
        if (st == 0 && len >= sizeof e.name)
            st = db_buffer_small(__FILE__, __LINE__);
        if (st != 0)
            break;
        memcpy(e.name, info.item_name, len + 1);
        e.name_len = (uint16_t)len;
        if (db_frz_is_hidden(info.load_scope_oid))
            continue;
        if (++*count >= max)
            break;
    }
    if (st == 0 && found == S_NOTFOUND)
        *eof = 1;
    else if (st == 0 && found != S_OKAY)
        st = tessel_err("D_KEYNEXT", "WSO_DIR_ELEM_OID", found);
    if (st != 0) {
        *next_cookie = (uint32_t)reading;
        if (st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
            db_op_failed_arg("db_frz_readdir", db_oid_text(dir_elem_oid).s, st);
        return st;
    }
    *next_cookie = last;
    return 0;
}
