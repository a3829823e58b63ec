// Load scopes of automatic views: DB_LOAD_SCOPE records found by oid or by
// name hash, the loaded objects of one scope (through WSO_LOAD_SCOPE_OID),
// their deletion, and the re-marking of a moved directory's contents into
// another scope. "Override-Hidden" keeps objects an automatic view would
// otherwise lose; it is never listed.
#include <string.h>

#include "lib/ks/mem/garray.h"
#include "lib/ks/mem/stg.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_int.h"

namespace {

// Finds, creates, changes and deletes load scope records, and lists, deletes or re-marks the
// objects that carry a scope's oid. Look-ups go through scope_find, which leaves the matching
// record current, and the set call then updates or deletes that current record. Walks over a
// scope's objects first gather database addresses and act on them afterwards, because the engine
// has one current position that all these functions share through view_db_task. The read functions
// assert a transaction and the changing ones assert write access.
constexpr int SCOPE_LIST_CAPACITY = 128;
constexpr int DBA_LIST_CAPACITY = 1024;
constexpr int OID_LIST_CAPACITY = 512;
constexpr size_t SCOPE_NAME_MAX = 1023;
constexpr int32_t FTYPE_DIR = 2;

// A null pointer and the null oid both count as "not given", so callers may pass either; the uuid
// and name tests below follow the same rule, with the empty string as the absent name.
bool oid_given(const tbs_oid_t *oid) { return oid != nullptr && !tbs_oid_eq(oid, &TBS_OID_NULL); }
bool uuid_given(const tbs_uuid_t *uuid) { return uuid != nullptr && !tbs_uuid_eq(uuid, &TBS_UUID_NULL); }
bool name_given(const char *name) { return name != nullptr && *name != '\0'; }

// Reads the current DB_LOAD_SCOPE (its name whole) into info.
tbs_status_t scope_read(view_frz_load_scope_info_t *info, db_load_scope_t *rec)
{
    // The address is taken first because reading the rest of a long name can leave another record
    // current; the dt_crset at the end comes back to this one, which callers need for writing,
    // deleting or stepping on.
    int32_t dba = 0;
    tbs_status_t st = db_cur_dba(&dba);
    if (st == 0)
        st = db_chk(dt_recread(rec, &view_db_task, VDB), "D_RECREAD", "DB_LOAD_SCOPE");
    // The stored length is checked before any text is copied into info->name, so a name of 1023
    // bytes is read and one of 1024 is refused.
    if (st == 0 && rec->name_len > SCOPE_NAME_MAX)
        st = TBS_ST_ENAMETOOLONG;
    // A name whose rest cannot be read is an error, never a shorter name.
    if (st == 0)
        st = db_text_read(dba, rec->name, rec->name_len, rec->name_ovfl, info->name);
    if (st == 0) {
        info->load_scope_oid = rec->oid;
        info->word = rec->word;
        info->flags = rec->flags;
        info->uuid = rec->uuid;
        st = db_chk(dt_crset(&dba, &view_db_task, VDB), "D_CRSET", "DB_LOAD_SCOPE");
    }
    // Going through uint32_t keeps a negative address from being sign-extended in the wider long:
    // -1 prints as 0xffffffff.
    if (st != 0 && st != TBS_ST_NOT_FOUND)
        db_msg(TESSEL_MSG_OP_OF_DBA, "db_frz_get_load_scope", (long)(uint32_t)dba, tbs_strerror(st));
    return st;
}

// Finds a scope: by oid (then also by name and uuid when given), else by
// name (and uuid). The record found is current, read into info and rec.
tbs_status_t scope_find(const tbs_oid_t *oid, const char *name, const tbs_uuid_t *uuid,
                        view_frz_load_scope_info_t *info, db_load_scope_t *rec)
{
    if (name_given(name) && strlen(name) > SCOPE_NAME_MAX)
        return db_buffer_small(__FILE__, __LINE__);
    // The oid wins as search key when given, and name and uuid then only filter. A uuid alone is
    // no key and gives TBS_ST_NOT_FOUND.
    int field;
    const void *value;
    int32_t hash = 0;
    if (oid_given(oid)) {
        field = LOAD_SCOPE_OID;
        value = oid;
    } else if (name_given(name)) {
        field = LOAD_SCOPE_NAME_HASH;
        hash = (int32_t)db_hash_name(name);
        value = &hash;
    } else {
        return TBS_ST_NOT_FOUND;
    }
    // Different names may share a hash, so the walk goes on through equal keys until the full name
    // fits. If two names both hash to 7, the first fails strcmp, dt_keynext brings the second, and
    // a following record with hash 9 ends the search.
    for (int found = dt_keyfind(field, value, &view_db_task, VDB);; found = dt_keynext(field, &view_db_task, VDB)) {
        if (found == S_NOTFOUND)
            return TBS_ST_NOT_FOUND;
        tbs_status_t st = db_chk(found, "D_KEYFIND", "DB_LOAD_SCOPE");
        if (st == 0)
            st = scope_read(info, rec);
        if (st != 0)
            return st;
        // Keys are ordered: once past the value nothing later can match.
        if (field == LOAD_SCOPE_OID ? !tbs_oid_eq(&rec->oid, oid) : rec->name_hash != hash)
            return TBS_ST_NOT_FOUND;
        // A name or uuid that was not given matches every candidate. Since each candidate is read
        // into info before this test, info may hold a different scope's data when the result is
        // TBS_ST_NOT_FOUND.
        if ((!name_given(name) || strcmp(info->name, name) == 0) &&
            (!uuid_given(uuid) || tbs_uuid_eq(&info->uuid, uuid)))
            return 0;
    }
}

void report_scope(const char *op, const tbs_oid_t *oid, const char *name, tbs_status_t st)
{
    if (name_given(name))
        db_op_failed_arg(op, name, st);
    else
        db_op_failed_arg(op, oid != nullptr ? db_oid_text(oid).s : "", st);
}

// The caller has already limited len to SCOPE_NAME_MAX, so the cast to uint16_t loses nothing. A
// failure after D_FILLNEW is returned without removing the new record here.
tbs_status_t scope_create(const view_frz_load_scope_info_t *info, size_t len)
{
    db_load_scope_t rec{};
    rec.uuid = info->uuid;
    rec.oid = info->load_scope_oid;
    rec.name_hash = (int32_t)db_hash_name(info->name);
    rec.word = info->word;
    rec.flags = info->flags;
    rec.name_len = (uint16_t)len;
    db_text_put_inline(rec.name, info->name, len);
    int32_t dba = 0;
    tbs_status_t st = db_chk(dt_fillnew(DB_LOAD_SCOPE, &rec, &view_db_task, VDB), "D_FILLNEW", "DB_LOAD_SCOPE");
    if (st == 0)
        st = db_cur_dba(&dba);
    // The overflow text is stored under the record's own address, so the record has to exist
    // first; the link to the text is then written back into it. Shorter names keep name_ovfl at 0.
    if (st == 0 && len > DB_LOAD_SCOPE_NAME_INLINE) {
        st = db_text_put_overflow(dba, rec.name, info->name, len, &rec.name_ovfl);
        if (st == 0)
            st = db_chk(dt_crwrite(LOAD_SCOPE_NAME_OVFL, &rec.name_ovfl, &view_db_task, VDB), "D_CRWRITE",
                        "LOAD_SCOPE_NAME_OVFL");
    }
    return st;
}

// Re-marks the loaded objects of one directory element, appending their
// versions to *oids and their subdirectories' elements to *subdirs.
tbs_status_t remark_level(const tbs_oid_t *dir_elem_oid, const tbs_oid_t *scope_oid, tbs_oid_t **oids, int *count,
                          tbs_oid_t **subdirs, int *nsub)
{
    // The walk follows the directory key while the write below changes a different field, so
    // re-marking does not move a record within the key being walked.
    int found = dt_keyfind(WSO_DIR_ELEM_OID, dir_elem_oid, &view_db_task, VDB);
    for (; found == S_OKAY; found = dt_keynext(WSO_DIR_ELEM_OID, &view_db_task, VDB)) {
        db_wso_t w;
        tbs_status_t st = db_chk(dt_recread(&w, &view_db_task, VDB), "D_RECREAD", "DB_WSO");
        if (st != 0)
            return st;
        if (!tbs_oid_eq(&w.dir_elem_oid, dir_elem_oid))
            return 0;
        st = db_chk(dt_crwrite(WSO_LOAD_SCOPE_OID, scope_oid, &view_db_task, VDB), "D_CRWRITE",
                    "WSO_LOAD_SCOPE_OID");
        if (st != 0)
            return st;
        // The list is made only when the first object turns up, so an empty directory leaves *oids
        // as the caller passed it. *count has to match the list's contents on entry, since new
        // versions are appended from there.
        if (*oids == nullptr && (*oids = garray_create<tbs_oid_t>(STG_AREA_HEAP, OID_LIST_CAPACITY)) == nullptr)
            return TBS_ST_ENOMEM;
        if (garray_reserve(oids, (size_t)*count) != 0)
            return TBS_ST_ENOMEM;
        (*oids)[(*count)++] = w.ver_oid;
        // A subdirectory's element oid is the dir_elem_oid of its own contents, which is what the
        // next level searches for.
        if (w.ftype == FTYPE_DIR) {
            if (garray_reserve(subdirs, (size_t)*nsub) != 0)
                return TBS_ST_ENOMEM;
            (*subdirs)[(*nsub)++] = w.elem_oid;
        }
    }
    return found == S_NOTFOUND ? 0 : tessel_err("D_KEYNEXT", "WSO_DIR_ELEM_OID", found);
}

} // namespace

tbs_status_t db_frz_ws_get_load_scope_info_int(const tbs_oid_t *oid, const char *name, const tbs_uuid_t *uuid,
                                               view_frz_load_scope_info_t *info, db_load_scope_t *record)
{
    DB_ASSERT_TRANS();
    // A null info keeps this status and is reported like other failures.
    tbs_status_t st = TBS_ST_ERROR;
    if (info != nullptr) {
        db_load_scope_t rec;
        st = scope_find(oid, name, uuid, info, &rec);
        if (st == 0 && record != nullptr)
            *record = rec;
    }
    // A missing scope is an ordinary answer here and is returned without a message.
    if (st != 0 && st != TBS_ST_NOT_FOUND && st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
        report_scope("db_frz_ws_get_load_scope_info", oid, name, st);
    return st;
}

tbs_status_t db_frz_ws_get_load_scope_info(const tbs_oid_t *oid, const char *name, const tbs_uuid_t *uuid,
                                           view_frz_load_scope_info_t *info)
{
    return db_frz_ws_get_load_scope_info_int(oid, name, uuid, info, nullptr);
}

// One call serves three purposes: a null info deletes the scope, an existing scope gets new flags,
// and an unknown one is created.
tbs_status_t db_frz_ws_set_load_scope_info(const tbs_oid_t *oid, const char *name, const tbs_uuid_t *uuid,
                                           const view_frz_load_scope_info_t *info)
{
    DB_ASSERT_WRITE();
    view_frz_load_scope_info_t found_info;
    db_load_scope_t rec;
    tbs_status_t st = scope_find(oid, name, uuid, &found_info, &rec);
    bool found = st == 0;
    // A miss is no error yet, as it leads to creation; the delete branch turns it back into
    // TBS_ST_NOT_FOUND.
    if (st == TBS_ST_NOT_FOUND)
        st = 0;
    // strnlen stops at the end of the array, so a name without a terminator is not read past it.
    size_t len = info != nullptr ? strnlen(info->name, sizeof info->name) : 0;
    if (st != 0) {
        // The look-up failed.
    } else if (info == nullptr) {
        // The overflow text goes before the record, which holds the link to it.
        st = found ? db_bytes_delete(rec.name_ovfl) : TBS_ST_NOT_FOUND;
        if (st == 0)
            st = db_chk(dt_disdel(&view_db_task, VDB), "D_DISDEL", "DB_LOAD_SCOPE");
    } else if ((oid_given(oid) && !tbs_oid_eq(oid, &info->load_scope_oid)) ||
               (name_given(name) && strncmp(name, info->name, sizeof info->name) != 0)) {
        // A key that disagrees with info is refused, since the new record could not be found again
        // under the oid or name asked for.
        st = TBS_ST_EINVAL;
    } else if (len > SCOPE_NAME_MAX) {
        st = db_buffer_small(__FILE__, __LINE__);
    } else if (found) {
        // Only the flags word changes; the rest stays as made.
        rec.flags = info->flags;
        st = db_chk(dt_recwrite(&rec, &view_db_task, VDB), "D_RECWRITE", "DB_LOAD_SCOPE");
    } else {
        st = scope_create(info, len);
    }
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
        db_op_failed("db_frz_ws_set_load_scope_info", st);
    return st;
}

tbs_status_t db_frz_get_load_scopes(view_frz_load_scope_info_t **list, int *count)
{
    DB_ASSERT_TRANS();
    *list = nullptr;
    *count = 0;
    tbs_status_t st = 0;
    int found = dt_recfrst(DB_LOAD_SCOPE, &view_db_task, VDB);
    // dt_recnext steps from the current record, which scope_read has restored. After a failure,
    // continue still takes one more step, but st then ends the loop and that step's result is
    // ignored.
    for (; st == 0 && found == S_OKAY; found = dt_recnext(&view_db_task, VDB)) {
        view_frz_load_scope_info_t info;
        db_load_scope_t rec;
        st = scope_read(&info, &rec);
        if (st != 0 || db_frz_is_hidden(info.load_scope_oid))
            continue;
        // When creation succeeds the first condition is false, so the reserve test also runs for
        // the first element.
        if (*list == nullptr &&
            (*list = garray_create<view_frz_load_scope_info_t>(STG_AREA_HEAP, SCOPE_LIST_CAPACITY)) == nullptr)
            st = TBS_ST_ENOMEM;
        else if (garray_reserve(list, (size_t)*count) != 0)
            st = TBS_ST_ENOMEM;
        else
            (*list)[(*count)++] = info;
    }
    if (st == 0 && found != S_NOTFOUND)
        st = tessel_err("D_RECNEXT", "DB_LOAD_SCOPE", found);
    if (st != 0) {
        db_frz_free_load_scopes(*list);
        *list = nullptr;
        *count = 0;
        if (st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
            db_op_failed("db_frz_ws_get_load_scopes", st);
    }
    return st;
}

void db_frz_free_load_scopes(view_frz_load_scope_info_t *list) { garray_free(list); }

// On success the caller owns *dbas and frees it with garray_free; a scope without objects gives a
// null list and a count of 0.
tbs_status_t db_frz_get_load_scope_wsos_dba(const tbs_oid_t *oid, int32_t **dbas, int *count)
{
    DB_ASSERT_TRANS();
    *dbas = nullptr;
    *count = 0;
    int found = dt_keyfind(WSO_LOAD_SCOPE_OID, oid, &view_db_task, VDB);
    tbs_status_t st = 0;
    for (; found == S_OKAY; found = dt_keynext(WSO_LOAD_SCOPE_OID, &view_db_task, VDB)) {
        tbs_oid_t key;
        int32_t dba = 0;
        st = db_chk(dt_keyread(&key, &view_db_task), "D_KEYREAD", "WSO_LOAD_SCOPE_OID");
        if (st != 0 || !tbs_oid_eq(&key, oid))
            break;
        st = db_cur_dba(&dba);
        if (st == 0 && *dbas == nullptr && (*dbas = garray_create<int32_t>(STG_AREA_HEAP, DBA_LIST_CAPACITY)) == nullptr)
            st = TBS_ST_ENOMEM;
        if (st == 0 && garray_reserve(dbas, (size_t)*count) != 0)
            st = TBS_ST_ENOMEM;
        if (st != 0)
            break;
        (*dbas)[(*count)++] = dba;
    }
    // Leaving the loop at another scope's key keeps found at S_OKAY, which is a normal end just
    // like S_NOTFOUND.
    if (st == 0 && found != S_OKAY && found != S_NOTFOUND)
        st = tessel_err("D_KEYNEXT", "WSO_LOAD_SCOPE_OID", found);
    if (st != 0) {
        garray_free(*dbas);
        *dbas = nullptr;
        *count = 0;
    }
    return st;
}

tbs_status_t db_frz_get_load_scope_wsos(const tbs_oid_t *oid, db_frz_wso_info_t **records, int *count)
{
    DB_ASSERT_TRANS();
    *records = nullptr;
    *count = 0;
    int32_t *dbas = nullptr;
    int n = 0;
    tbs_status_t st = db_frz_get_load_scope_wsos_dba(oid, &dbas, &n);
    db_frz_wso_info_t *out = nullptr;
    if (st == 0 && n > 0) {
        out = static_cast<db_frz_wso_info_t *>(stg_malloc((int)(sizeof *out * (size_t)n)));
        if (out == nullptr)
            st = TBS_ST_ENOMEM;
    }
    // One unreadable object fails the whole call, and the records already read are freed.
    for (int i = 0; st == 0 && i < n; ++i)
        st = db_frz_ws_get_info(dbas[i], &out[i]);
    garray_free(dbas);
    if (st != 0) {
        stg_free(out);
        if (st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
            db_op_failed_arg("db_frz_get_load_scope_wsos", db_oid_text(oid).s, st);
        return st;
    }
    *records = out;
    *count = n;
    return 0;
}

// The records come from stg_malloc, so garray_free must not be used on them.
void db_frz_free_wsos(db_frz_wso_info_t *records) { stg_free(records); }

tbs_status_t db_frz_delete_load_scope_wsos(const tbs_oid_t *oid, uint32_t generation)
{
    DB_ASSERT_WRITE();
    int32_t *dbas = nullptr;
    int n = 0;
    // The addresses are collected beforehand because deleting objects while walking their scope
    // key would disturb the walk.
    tbs_status_t st = db_frz_get_load_scope_wsos_dba(oid, &dbas, &n);
    for (int i = 0; st == 0 && i < n; ++i) {
        st = db_frz_wso_delete(dbas[i], generation);
        // Kept in "Override-Hidden": the walk goes on.
        if (st == TBS_ST_OK_WITH_EXCEPTION)
            st = 0;
    }
    garray_free(dbas);
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
        db_op_failed_arg("db_frz_delete_load_scope_wsos", db_oid_text(oid).s, st);
    return st;
}

// The directory itself is not re-marked, only what lies below it. If the walk meets file a,
// directory S and file b, and S holds x, the versions are appended as a, S, b, x. After a failure
// *oids keeps what was appended so far and still belongs to the caller.
tbs_status_t db_frz_remark_dir_load_scope(const tbs_oid_t *dir_elem_oid, const tbs_oid_t *scope_oid,
                                          tbs_oid_t **oids, int *count)
{
    DB_ASSERT_WRITE();
    tbs_oid_t *subdirs = garray_create<tbs_oid_t>(STG_AREA_HEAP, 16);
    if (subdirs == nullptr)
        return TBS_ST_ENOMEM;
    int nsub = 0;
    // The level is finished before descending because each recursive call starts its own key
    // search and would lose this one's position. Each call also has its own subdirs array, so
    // &subdirs[i] stays valid meanwhile.
    tbs_status_t st = remark_level(dir_elem_oid, scope_oid, oids, count, &subdirs, &nsub);
    // Depth first, after the whole level.
    for (int i = 0; st == 0 && i < nsub; ++i)
        st = db_frz_remark_dir_load_scope(&subdirs[i], scope_oid, oids, count);
    garray_free(subdirs);
    return st;
}
