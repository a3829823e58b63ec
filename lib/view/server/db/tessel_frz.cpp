// The view-wide records of snapshot and automatic views (the load state with
// the counter of load sessions, and the generation), the running load
// session, the stamping of loaded objects as visited, and the listing of the
// ones a session did not visit, resumed batch by batch from a position kept
// in memory.
#include <string.h>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/garray.h"
#include "lib/ks/mem/stg.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_int.h"
#include "lib/view/server/db/view_kind.h"

db_reload_session_t reload_session{};

namespace {

constexpr int UNVISITED_FIRST_CAPACITY = 128;
constexpr uint32_t WSO_FLAG_VISITED_MARK = 8;
constexpr int32_t FTYPE_DIR = 2;

// Makes the only member of a system set current and reads it.
template <typename Rec> tbs_status_t only_member(int set, const char *set_name, Rec *rec)
{
    tbs_status_t st = db_chk(dt_findfm(set, &view_db_task, VDB), "D_FINDFM", set_name);
    return st == 0 ? db_chk(dt_recread(rec, &view_db_task, VDB), "D_RECREAD", set_name) : st;
}

tbs_status_t gen_write(const db_ws_frz_gn_t &gn)
{
    db_ws_frz_gn_t stored;
    tbs_status_t st = only_member(WS_FRZ_GNS, "WS_FRZ_GNS", &stored);
    return st == 0 ? db_chk(dt_recwrite(&gn, &view_db_task, VDB), "D_RECWRITE", "DB_WS_FRZ_GN") : st;
}

bool time_given(const tbs_timeval_t *time) { return time != nullptr && (time->tv_sec != 0 || time->tv_usec != 0); }

// The in-memory session as it was before a begin whose transaction has not
// ended yet: an abandoned or failed commit puts it back.
db_reload_session_t session_before{};
bool session_pending = false;

// The session loaded objects are stamped with and compared with: the one
// begun last in this server's life, else the last one the database records
// (a restart keeps what the lists answer).
tbs_status_t current_session(uint32_t *session)
{
    *session = reload_session.session;
    if (*session != 0)
        return 0;
    db_ws_frz_state_t rec;
    tbs_status_t st = only_member(WS_FRZ_STATES, "WS_FRZ_STATES", &rec);
    if (st == 0)
        *session = rec.last_visited;
    return st;
}

// Whether a loaded object last visited by session `visited` counts as
// visited by session s.
bool is_visited(uint32_t visited, uint32_t s)
{
    return view_is_automaticview ? visited >= s : visited == s;
}

void unvisited_free(view_ws_unvisited_wso_t **list, int count)
{
    db_frz_ws_free_unvisited_wsos(list, count);
}

// A pathname relative to the view root: past its leading "/" and "."
// components (a name in the view root is stored under the directory ".").
const char *from_root(const char *p)
{
    for (;;) {
        while (*p == '/')
            ++p;
        if (p[0] != '.' || (p[1] != '/' && p[1] != '\0'))
            return p;
        ++p;
    }
}

// Whether the view pathname pname ("/dir/leaf") is one of the filter paths
// or lies below one. A filter is relative to the view root with or without
// its leading "/" ("/" itself, or "", holds everything) and matches whole
// components: "vobs/a" holds "vobs/a/src" but not "vobs/ab".
bool in_filter(const char *const *paths, int npaths, const char *pname)
{
    pname = from_root(pname);
    for (int i = 0; i < npaths; ++i) {
        const char *path = from_root(paths[i]);
        if (*path == '\0' || is_pn_prefix(path, pname) != nullptr)
            return true;
    }
    return false;
}

// Whether any loaded object lies below path (relative to the view root,
// leading "/" allowed): a directory record at or below it exists. Reads the
// directory records only, one for each directory that holds loaded objects.
tbs_status_t records_below(const char *path, bool *any)
{
    *any = false;
    int found = dt_recfrst(DB_WSO_DIR, &view_db_task, VDB);
    for (; found == S_OKAY; found = dt_recnext(&view_db_task, VDB)) {
        int32_t dba = 0;
        char pname[1024];
        tbs_status_t st = db_cur_dba(&dba);
        if (st == 0)
            st = db_frz_ws_dir_get_info(dba, pname);
        if (st != 0)
            return st;
        if (in_filter(&path, 1, pname)) {
            *any = true;
            return 0;
        }
    }
    return found == S_NOTFOUND ? 0 : tessel_err("D_RECNEXT", "DB_WSO_DIR", found);
}

// Appends the loaded object at dba to the list unless it is hidden or, with
// paths, outside all of them. A list is made with room for `first`.
tbs_status_t unvisited_append(int32_t dba, const char *const *paths, int npaths, int first,
                              view_ws_unvisited_wso_t ***list, int *count)
{
    db_frz_wso_info_t info;
    tbs_status_t st = db_frz_ws_get_info(dba, &info);
    if (st != 0 || db_frz_is_hidden(info.load_scope_oid))
        return st;
    if (paths != nullptr) {
        char pname[1024];
        st = db_frz_view_pname(info.dir_pname, info.item_name, pname);
        if (st != 0 || !in_filter(paths, npaths, pname))
            return st;
    }
    if (*list == nullptr && (*list = garray_create<view_ws_unvisited_wso_t *>(STG_AREA_HEAP, (size_t)first)) == nullptr)
        return TBS_ST_ENOMEM;
    auto *e = static_cast<view_ws_unvisited_wso_t *>(stg_malloc(sizeof(view_ws_unvisited_wso_t)));
    if (e == nullptr || garray_reserve(list, (size_t)*count) != 0) {
        stg_free(e);
        return TBS_ST_ENOMEM;
    }
    *e = view_ws_unvisited_wso_t{stg_strdup(info.dir_pname), stg_strdup(info.item_name), info.replica_uuid,
                                 info.ver_oid, info.dir_elem_oid};
    (*list)[(*count)++] = e;
    if (e->dir_pname == nullptr || e->item_name == nullptr)
        return TBS_ST_ENOMEM;
    return 0;
}

// Continues the walk of WSO_ELEM_OID after (last_key, last_dba): the first
// entry that is not at or before it. S_NOTFOUND at the end of the key. The
// record walked last may be gone (callers unload each batch before asking
// for the next), so the first entry of last_key is checked, not skipped.
int walk_resume(const tbs_oid_t &last_key, int32_t last_dba)
{
    int found = dt_keyfind(WSO_ELEM_OID, &last_key, &view_db_task, VDB);
    if (found == S_NOTFOUND)
        found = dt_keynext(WSO_ELEM_OID, &view_db_task, VDB);
    for (; found == S_OKAY; found = dt_keynext(WSO_ELEM_OID, &view_db_task, VDB)) {
        tbs_oid_t key;
        int32_t dba = 0;
        if (int st = dt_keyread(&key, &view_db_task); st != S_OKAY)
            return st;
        if (int st = dt_crget(&dba, &view_db_task, VDB); st != S_OKAY)
            return st;
        if (!tbs_oid_eq(&key, &last_key) || (uint32_t)dba > (uint32_t)last_dba)
            break;
    }
    return found;
}

} // namespace

tbs_status_t db_frz_ws_get_state(int32_t *state, uint32_t *counter)
{
    DB_ASSERT_TRANS();
    db_ws_frz_state_t rec{};
    int found = dt_findfm(WS_FRZ_STATES, &view_db_task, VDB);
    // A database without the set has no load state.
    if (found == S_INVSET) {
        *state = 0;
        *counter = 0;
        return 0;
    }
    tbs_status_t st = db_chk(found, "D_FINDFM", "WS_FRZ_STATES");
    if (st == 0)
        st = db_chk(dt_recread(&rec, &view_db_task, VDB), "D_RECREAD", "DB_WS_FRZ_STATE");
    if (st != 0) {
        db_msg(TESSEL_MSG_LOAD_STATE, tbs_strerror(st));
        return st;
    }
    *state = rec.value;
    *counter = rec.last_visited;
    return 0;
}

tbs_status_t db_frz_ws_set_state(int32_t state, uint32_t counter, int32_t *old_state)
{
    DB_ASSERT_WRITE();
    db_ws_frz_state_t rec;
    tbs_status_t st = only_member(WS_FRZ_STATES, "WS_FRZ_STATES", &rec);
    if (st == 0) {
        if (old_state != nullptr)
            *old_state = rec.value;
        rec.value = state;
        if (counter != DB_FRZ_KEEP_COUNTER)
            rec.last_visited = counter;
        st = db_chk(dt_recwrite(&rec, &view_db_task, VDB), "D_RECWRITE", "DB_WS_FRZ_STATE");
    }
    if (st != 0 && st != TBS_ST_VERSION_MISMATCH && st != TBS_ST_EROFS)
        db_op_failed("db_frz_ws_set_state", st);
    return st;
}

tbs_status_t db_frz_ws_get_gen(uint32_t *number, tbs_timeval_t *time, int32_t *kind)
{
    DB_ASSERT_TRANS();
    db_ws_frz_gn_t gn;
    tbs_status_t st = only_member(WS_FRZ_GNS, "WS_FRZ_GNS", &gn);
    if (st != 0) {
        db_op_failed("db_frz_ws_get_gen", st);
        return st;
    }
    if (number != nullptr)
        *number = gn.number;
    if (time != nullptr)
        *time = {gn.time[0], gn.time[1]};
    if (kind != nullptr)
        *kind = gn.kind;
    return 0;
}

tbs_status_t db_frz_ws_set_gen(uint32_t number, const tbs_timeval_t *time, int32_t kind)
{
    DB_ASSERT_WRITE();
    tbs_timeval_t when{};
    tbs_status_t st = time_given(time) ? 0 : db_frz_ws_get_gen(nullptr, &when, nullptr);
    if (time_given(time))
        when = *time;
    if (st == 0)
        st = gen_write(db_ws_frz_gn_t{number, {when.tv_sec, when.tv_usec}, kind});
    if (st != 0 && st != TBS_ST_VERSION_MISMATCH && st != TBS_ST_EROFS)
        db_op_failed("db_frz_ws_set_gen", st);
    return st;
}

tbs_status_t db_frz_ws_begin_load_session(int keep, int skip_gen, const tbs_timeval_t *time, uint32_t *session)
{
    DB_ASSERT_WRITE();
    if (!session_pending) {
        session_before = reload_session;
        session_pending = true;
    }
    db_ws_frz_state_t rec;
    tbs_status_t st = only_member(WS_FRZ_STATES, "WS_FRZ_STATES", &rec);
    uint32_t s = 0;
    if (st == 0) {
        s = rec.last_visited;
        if (!(view_is_automaticview && keep)) {
            rec.last_visited = ++s;
            st = db_chk(dt_recwrite(&rec, &view_db_task, VDB), "D_RECWRITE", "DB_WS_FRZ_STATE");
        }
        if (st != 0)
            s = 0;
    }
    if (st == 0) {
        reload_session = db_reload_session_t{s, 0, 0, TBS_OID_NULL, 0};
        if (view_is_automaticview && !skip_gen) {
            db_ws_frz_gn_t gn;
            st = only_member(WS_FRZ_GNS, "WS_FRZ_GNS", &gn);
            if (st == 0) {
                // Continuing: the session is the current generation's.
                if (keep)
                    reload_session.session = s = gn.number;
                gn.number = s;
                if (time_given(time)) {
                    gn.time[0] = time->tv_sec;
                    gn.time[1] = time->tv_usec;
                }
                st = db_chk(dt_recwrite(&gn, &view_db_task, VDB), "D_RECWRITE", "DB_WS_FRZ_GN");
            }
        }
    }
    if (session != nullptr)
        *session = s;
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
        db_op_failed("db_frz_ws_begin_load_session", st);
    return st;
}

tbs_status_t db_frz_ws_end_load_session(void) { return 0; }

void db_frz_trans_ended(bool committed)
{
    if (!session_pending)
        return;
    if (!committed)
        reload_session = session_before;
    session_pending = false;
}

tbs_status_t db_frz_ws_visited_wso(const char *dir_pname, const char *item_name, int changed, int mark)
{
    DB_ASSERT_WRITE();
    uint32_t s = 0;
    int32_t dba = 0;
    uint32_t v = 0;
    tbs_status_t st = current_session(&s);
    if (st == 0)
        st = db_frz_ws_lookup(dir_pname, item_name, &dba);
    if (st == 0)
        st = db_chk(dt_crread(WSO_LAST_VISITED, &v, &view_db_task, VDB), "D_CRREAD", "WSO_LAST_VISITED");
    bool go_on = false;
    if (st == 0) {
        bool write = false;
        if (v == s) {
            go_on = changed && view_is_automaticview;
            write = changed && !view_is_automaticview;
        } else if (!(view_is_automaticview && v > s)) {
            write = true;
            go_on = view_is_automaticview;
        } else {
            go_on = true;
        }
        if (write)
            st = db_chk(dt_crwrite(WSO_LAST_VISITED, &s, &view_db_task, VDB), "D_CRWRITE", "WSO_LAST_VISITED");
    }
    if (st == 0 && go_on) {
        uint32_t gn = 0;
        st = db_chk(dt_crread(WSO_LAST_MODIFIED_GN, &gn, &view_db_task, VDB), "D_CRREAD", "WSO_LAST_MODIFIED_GN");
        if (st == 0 && changed && gn < s)
            st = db_chk(dt_crwrite(WSO_LAST_MODIFIED_GN, &s, &view_db_task, VDB), "D_CRWRITE",
                        "WSO_LAST_MODIFIED_GN");
        uint32_t word = 0;
        if (st == 0 && mark)
            st = db_chk(dt_crread(WSO_SIZE_HIGH_AND_FLAGS, &word, &view_db_task, VDB), "D_CRREAD",
                        "WSO_SIZE_HIGH_AND_FLAGS");
        if (st == 0 && mark) {
            word |= WSO_FLAG_VISITED_MARK;
            st = db_chk(dt_crwrite(WSO_SIZE_HIGH_AND_FLAGS, &word, &view_db_task, VDB), "D_CRWRITE",
                        "WSO_SIZE_HIGH_AND_FLAGS");
        }
    }
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
        db_msg(TESSEL_MSG_OP_OF_PATH, "db_frz_ws_visited_wso", dir_pname, item_name, tbs_strerror(st));
    return st;
}

tbs_status_t db_frz_ws_get_unvisited_wsos(uint32_t *cursor, const char *const *paths, int npaths, int max,
                                          view_ws_unvisited_wso_t ***list, int *count)
{
    DB_ASSERT_TRANS();
    *list = nullptr;
    *count = 0;
    if (*cursor == 0)
        reload_session = db_reload_session_t{reload_session.session, 0, 0, TBS_OID_NULL, 0};
    if (*cursor != reload_session.total) {
        db_msg(TESSEL_MSG_CURSOR_MISMATCH, *cursor, reload_session.total);
        return TBS_ST_ERROR;
    }
    if (reload_session.done) {
        reload_session.total = 0;
        *cursor = 0;
        return 0;
    }
    if (max == 0) {
        tbs_log_int_error(TESSEL_SUBSYS, &_tessel_db_view_msg_table, TESSEL_MSG_ILLEGAL_VALUE, __FILE__, __LINE__,
                          nullptr);
        return TBS_ST_ERROR;
    }
    // The walk's position changes only when the whole batch succeeded.
    db_reload_session_t walk = reload_session;
    uint32_t session = 0;
    tbs_status_t st = current_session(&session);
    int found = S_OKAY;
    bool fresh = tbs_oid_eq(&walk.last_key, &TBS_OID_NULL) && walk.last_dba == 0;
    if (st == 0 && fresh && paths != nullptr && npaths != 0 && npaths <= max) {
        int done = 0;
        st = db_frz_ws_opt_get_unvisited_wsos(paths, npaths, max, list, count, &done);
        if (st == 0 && done) {
            reload_session.total += (uint32_t)npaths;
            reload_session.done = 1;
            *cursor = reload_session.total;
            return 0;
        }
    }
    if (st == 0)
        found = fresh ? dt_keyfrst(WSO_ELEM_OID, &view_db_task, VDB) : walk_resume(walk.last_key, walk.last_dba);
    uint32_t examined = 0;
    int first = max > UNVISITED_FIRST_CAPACITY ? max : UNVISITED_FIRST_CAPACITY;
    while (st == 0) {
        if (found == S_NOTFOUND) {
            walk.done = 1;
            break;
        }
        uint32_t visited = 0;
        st = db_chk(found, "D_KEYNEXT", "WSO_ELEM_OID");
        if (st == 0)
            st = db_chk(dt_keyread(&walk.last_key, &view_db_task), "D_KEYREAD", "WSO_ELEM_OID");
        if (st == 0)
            st = db_cur_dba(&walk.last_dba);
        if (st == 0)
            st = db_chk(dt_crread(WSO_LAST_VISITED, &visited, &view_db_task, VDB), "D_CRREAD", "WSO_LAST_VISITED");
        if (st != 0)
            break;
        ++examined;
        if (!is_visited(visited, session))
            st = unvisited_append(walk.last_dba, paths, npaths, first, list, count);
        if (st == 0) {
            found = dt_keynext(WSO_ELEM_OID, &view_db_task, VDB);
            if (found == S_NOTFOUND) {
                walk.done = 1;
                break;
            }
            if (*count >= max)
                break;
        }
    }
    if (st != 0) {
        unvisited_free(*list, *count);
        *list = nullptr;
        *count = 0;
        if (st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
            db_op_failed("db_frz_ws_get_unvisited_wsos", st);
        return st;
    }
    walk.total += examined;
    reload_session = walk;
    *cursor = walk.total;
    return 0;
}

tbs_status_t db_frz_ws_opt_get_unvisited_wsos(const char *const *paths, int npaths, int max,
                                              view_ws_unvisited_wso_t ***list, int *count, int *done)
{
    DB_ASSERT_TRANS();
    *list = nullptr;
    *count = 0;
    *done = 0;
    if (paths == nullptr || npaths == 0 || npaths > max)
        return 0;
    uint32_t session = 0;
    tbs_status_t st = current_session(&session);
    int first = max > UNVISITED_FIRST_CAPACITY ? max : UNVISITED_FIRST_CAPACITY;
    for (int i = 0; st == 0 && i < npaths; ++i) {
        const char *path = paths[i][0] == '/' ? paths[i] + 1 : paths[i];
        int32_t dba = 0;
        st = db_frz_ws_lookup(path, "", &dba);
        if (st == TBS_ST_NOT_FOUND) {
            char dir[1024], leaf[256];
            if (fileutl_strip_leaf(path, sizeof dir, dir, sizeof leaf, leaf) != 0) {
                st = TBS_ST_ERROR;
                break;
            }
            st = db_frz_ws_lookup(dir[0] != '\0' ? dir : ".", leaf, &dba);
        }
        if (st == TBS_ST_NOT_FOUND) {
            // Nothing loaded at the path itself: objects loaded below it (a
            // directory above the load roots) are found by walking them all.
            bool below = false;
            if ((st = records_below(path, &below)) != 0)
                break;
            if (below) {
                unvisited_free(*list, *count);
                *list = nullptr;
                *count = 0;
                return 0;
            }
            continue;
        }
        int32_t ftype = 0;
        uint32_t visited = 0;
        if (st == 0)
            st = db_chk(dt_crread(WSO_FTYPE, &ftype, &view_db_task, VDB), "D_CRREAD", "WSO_FTYPE");
        // A loaded directory: everything below it counts, so walk them all.
        if (st == 0 && ftype == FTYPE_DIR) {
            unvisited_free(*list, *count);
            *list = nullptr;
            *count = 0;
            return 0;
        }
        if (st == 0)
            st = db_chk(dt_crread(WSO_LAST_VISITED, &visited, &view_db_task, VDB), "D_CRREAD", "WSO_LAST_VISITED");
        if (st == 0 && !is_visited(visited, session))
            st = unvisited_append(dba, nullptr, 0, first, list, count);
    }
    if (st != 0) {
        unvisited_free(*list, *count);
        *list = nullptr;
        *count = 0;
        if (st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
            db_op_failed("db_frz_ws_opt_get_unvisited_wsos", st);
        return st;
    }
    *done = 1;
    return 0;
}

void db_frz_ws_free_unvisited_wsos(view_ws_unvisited_wso_t **list, int count)
{
    if (list == nullptr)
        return;
    for (int i = 0; i < count; ++i) {
        stg_free(list[i]->dir_pname);
        stg_free(list[i]->item_name);
        stg_free(list[i]);
    }
    garray_free(list);
}

tbs_status_t db_frz_ws_get_num_frozen(uint32_t *count)
{
    DB_ASSERT_TRANS();
    *count = 0;
    int found = dt_keyfrst(WSO_ELEM_OID, &view_db_task, VDB);
    for (; found == S_OKAY; found = dt_keynext(WSO_ELEM_OID, &view_db_task, VDB))
        ++*count;
    if (found == S_NOTFOUND)
        return 0;
    tbs_status_t st = tessel_err("D_KEYNEXT", "WSO_ELEM_OID", found);
    if (st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
        db_op_failed("db_frz_ws_get_num_frozen", st);
    return st;
}
