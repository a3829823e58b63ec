// The open-repository table: one entry per replica the view touches, with
// its identity and location, the connection to its server, and the timers
// that close the connection 150 s after each open, end a broken state 60 s
// after a failed open, and bound how long the entry trusts its caches.
// The table's record and its look-ups sit below the store
// (tables/vob_entries.cpp); making, opening and closing entries reads the
// view database's records through the store, so it is the engine's.
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/mem/stg.h"
#include "lib/platform/rgy.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/view_clock.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"
#include "lib/vob/vob_client.h"

namespace {

constexpr const char *SRC = "lib/view/server/vob_tab";

void no_memory(int line) { tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, SRC, line, nullptr); }

void cancel(rt_event **h)
{
    if (*h != nullptr) {
        (void)rt_unsched(*h);
        *h = nullptr;
    }
}

void registry_failed(const char *op, const tbs_uuid_t *uuid, tbs_status_t st)
{
    char text[TBS_UUID_STR_LEN];
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED_ARG, op, tbs_uuid_to_str(uuid, text),
               tbs_strerror(st));
}

// Closes the entry's handle, reporting a failure the callers care about.
void close_handle(vob_entry *e)
{
    if (e->vobh == nullptr)
        return;
    const tbs_status_t st = vob_ob_destroy_handle(&e->vobh);
    e->vobh = nullptr;
    if (st != 0)
        (void)vob_print_error(e, "vob_ob_destroy_handle", nullptr, st);
}

void unlink_entry(vob_entry *e)
{
    for (vob_entry **p = &vob_state.vob_tab; *p != nullptr; p = &(*p)->next)
        if (*p == e) {
            *p = e->next;
            return;
        }
}

void free_entry(vob_entry *e)
{
    vob_names_free(e);
    stg_free(e->host);
    stg_free(e->path);
    stg_free(e->name);
    stg_free(e);
}

// host:path as the entry's display name: 0 or TBS_ST_LENSD_ERROR.
tbs_status_t set_location(vob_entry *e, const char *host, const char *path)
{
    char *h = stg_strdup(host), *p = stg_strdup(path);
    const size_t n = strlen(host) + strlen(path) + 2;
    char *name = static_cast<char *>(stg_malloc((int)n));
    if (h == nullptr || p == nullptr || name == nullptr) {
        stg_free(h);
        stg_free(p);
        stg_free(name);
        no_memory(__LINE__);
        return TBS_ST_LENSD_ERROR;
    }
    snprintf(name, n, "%s:%s", host, path);
    stg_free(e->host);
    stg_free(e->path);
    stg_free(e->name);
    e->host = h;
    e->path = p;
    e->name = name;
    return 0;
}

void vob_close_check(void *data);
void vob_close_broken(void *data);

// The failed open of an entry: broken for a while, unless even that
// cannot be arranged.
tbs_status_t open_failed(vob_entry *e, tbs_status_t st)
{
    imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_VOB_OPEN_FAILED, e->name, tbs_strerror(st));
    close_handle(e);
    cancel(&e->idle_timeout_h);
    cancel(&e->valid_timeout_h);
    e->broken = st;
    e->idle_timeout_h = rt_sched(vob_close_broken, e, vob_state.vob_broken_seconds);
    if (e->idle_timeout_h == nullptr) {
        tbs_log_int_error("view", &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, SRC, __LINE__, nullptr, "rt_sched",
                          tbs_strerror(TBS_ST_LENSD_ERROR));
        vob_dispose(e);
    }
    return st;
}

void vob_close_check(void *data)
{
    auto *e = static_cast<vob_entry *>(data);
    e->idle_timeout_h = nullptr;
    close_handle(e);
    cancel(&e->valid_timeout_h);
}

void vob_close_broken(void *data)
{
    auto *e = static_cast<vob_entry *>(data);
    e->idle_timeout_h = nullptr;
    const tbs_status_t st = e->broken;
    if (st == TBS_ST_TIMEOUT || st == TBS_ST_VOBDB_NEEDS_RECOVERY || st == TBS_ST_VOBDB_LOCKED || st == TBS_ST_VOBDB_NEEDS_REFORMAT) {
        e->broken = 0;
        return;
    }
    vob_dispose(e);
}

// Whether a read of the view database failed only because the view runs
// without one (a database being rebuilt, or waiting for its load, is
// unavailable: not the same).
bool no_view_db(tbs_status_t st)
{
    return st == TBS_ST_VIEWDB_NEEDS_RECOVERY && !view_db_is_open() && !view_db_unavailable();
}

} // namespace

// --- Entries -----------------------------------------------------------------------------------

vob_entry *vob_find(const tbs_uuid_t *replica_uuid, tbs_status_t *status)
{
    *status = 0;
    if (vob_entry *e = vob_find_cached(replica_uuid)) {
        if (e->vobh == nullptr && (*status = vob_open(e)) != 0)
            return nullptr;
        e->in_use = 1;
        return e;
    }
    char host[256], path[1024];
    int32_t dbid = 0;
    tbs_status_t st = view_db_vob_read(replica_uuid, host, sizeof host, path, sizeof path, &dbid);
    // Only a record that is not there (or a view without a database) sends
    // us to the registry: one that cannot be read (a damaged page, reported)
    // would make the view's objects of the replica look absent, so its
    // failure is the answer.
    if (st != 0 && st != TBS_ST_NOT_FOUND && !no_view_db(st)) {
        *status = st;
        return nullptr;
    }
    if (st != 0) {
        st = rgy_getinfo_by_uuid(RGY_CLASS_VOB_OBJECT, 0, RGY_KEY_REPLICA_UUID, replica_uuid, sizeof host, host,
                                 sizeof path, path, 0, nullptr, 0, nullptr);
        if (st != 0) {
            if (st != TBS_ST_NOT_FOUND)
                registry_failed("rgy_getinfo_by_uuid", replica_uuid, st);
            *status = TBS_ST_VOB_UNKNOWN;
            return nullptr;
        }
    }
    return vob_create(replica_uuid, host, path, status);
}

vob_entry *vob_create(const tbs_uuid_t *replica_uuid, const char *host, const char *path, tbs_status_t *status)
{
    *status = 0;
    vob_entry *e = vob_find_cached(replica_uuid);
    if (e != nullptr) {
        if (e->vobh == nullptr && (*status = vob_open(e)) != 0)
            return nullptr;
        if (vob_validate(e) != 0) {
            // Stale: a fresh entry takes its place.
            vob_dispose(e);
            e = nullptr;
        }
    }
    if (e == nullptr) {
        e = static_cast<vob_entry *>(stg_malloc((int)sizeof(vob_entry)));
        if (e == nullptr) {
            no_memory(__LINE__);
            *status = TBS_ST_LENSD_ERROR;
            return nullptr;
        }
        memset(e, 0, sizeof *e);
        e->replica_uuid = *replica_uuid;
        e->gen = -1;
        e->lvut = view_time;
        view_event_reset_list(e);
        lookup_cache.lvut_stats[2]++;
        if (set_location(e, host, path) != 0) {
            free_entry(e);
            *status = TBS_ST_LENSD_ERROR;
            return nullptr;
        }
        e->next = vob_state.vob_tab;
        vob_state.vob_tab = e;
        const tbs_status_t st = vob_open(e);
        if (st != 0) {
            *status = st;
            return nullptr;
        }
        if (IMSG_TRACING("view", 1)) {
            char text[TBS_UUID_STR_LEN];
            imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_VOB_OPENING, e->host, e->path,
                       tbs_uuid_to_str(replica_uuid, text));
        }
        e->in_use = 1;
        scan_config_spec(e);
    }
    // vob_open put the registry's path in the entry.
    if (fileutl_pname_equal(e->path, path))
        return e;
    *status = TBS_ST_ESTALE;
    return nullptr;
}

tbs_status_t vob_open(vob_entry *e)
{
    if (e->broken != 0)
        return e->broken;
    tbs_status_t st = 0;
    if (tbs_oid_eq(&e->vob_oid, &TBS_OID_NULL)) {
        tbs_uuid_t id{};
        st = rgy_getuuid_by_uuid(RGY_CLASS_VOB_OBJECT, 0, RGY_KEY_REPLICA_UUID, &e->replica_uuid, RGY_FIELD_VOB_OID,
                                 &id);
        static_assert(sizeof id == sizeof e->vob_oid, "an oid and a uuid are both 16 bytes");
        memcpy(&e->vob_oid, &id, sizeof id);
        if (st != 0) {
            registry_failed("rgy_getuuid_by_uuid", &e->replica_uuid, st);
            vob_dispose(e);
            return st;
        }
    }
    char host[64], path[1024];
    st = rgy_getinfo_by_uuid(RGY_CLASS_VOB_OBJECT, 0, RGY_KEY_REPLICA_UUID, &e->replica_uuid, sizeof host, host,
                             sizeof path, path, 0, nullptr, 0, nullptr);
    if (st != 0) {
        registry_failed("rgy_getinfo_by_uuid", &e->replica_uuid, st);
        vob_dispose(e);
        return st;
    }
    char name[sizeof host + sizeof path + 1];
    snprintf(name, sizeof name, "%s:%s", host, path);
    if (e->host == nullptr || e->name == nullptr || strcmp(name, e->name) != 0) {
        (void)set_location(e, host, path);
        e->db_dbid = 0;
    }
    // Without its database the view keeps no records of repositories.
    if (!e->oid_recorded && view_db_is_open()) {
        tbs_uuid_t old_id{};
        memcpy(&old_id, &e->vob_oid, sizeof old_id);
        st = view_db_change_vob_oid(&old_id, &e->replica_uuid);
        // A database served read-only (TBS_ST_VIEWDB_NEEDS_RECOVERY) records it
        // at a later open.
        if (st != 0 && st != TBS_ST_NOT_FOUND && st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
            return open_failed(e, st);
        if (st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
            e->oid_recorded = 1;
    }
    st = vob_ob_register_replica(&e->replica_uuid, &e->vob_oid, e->host, e->path, 0, &e->vobh);
    if (st != 0) {
        char text[TBS_UUID_STR_LEN];
        return open_failed(e, vob_print_error(e, "vob_ob_register_replica", tbs_uuid_to_str(&e->replica_uuid, text),
                                              st));
    }
    (void)vob_ob_enable_idle_timeout(e->vobh, 0);
    uint32_t gen = 0;
    st = vob_ob_get_gen_num(e->vobh, &gen);
    if (st != 0)
        return open_failed(e, vob_print_error(e, "vob_ob_get_gen_num", nullptr, st));
    if ((int32_t)gen != e->gen && e->gen != -1) {
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_VOB_REFORMATTED, e->name, (long)e->gen, (long)gen);
        cache_flush_vob(e);
        view_event_reset_list(e);
    }
    e->gen = (int32_t)gen;
    st = vob_ob_all_cache_action(e->vobh, 1, 0);
    if (st != 0)
        return open_failed(e, vob_print_error(e, "vob_ob_all_cache_action", nullptr, st));
    (void)vob_ob_is_replicated(e->vobh, &e->replicated);
    e->opened = 1;
    e->whole_creds = 1;
    if (e->db_dbid == 0 && view_db_is_open()) {
        char old_host[256], old_path[1024];
        int32_t dbid = 0;
        st = view_db_vob_read(&e->replica_uuid, old_host, sizeof old_host, old_path, sizeof old_path, &dbid);
        // A record that cannot be read is not one to make afresh: its
        // objects would be hidden behind the new one.
        if (st != 0 && st != TBS_ST_NOT_FOUND && st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
            return open_failed(e, st);
        if (st == 0) {
            e->db_dbid = dbid;
            if (strcmp(old_host, e->host) != 0 || strcmp(old_path, e->path) != 0) {
                char text[TBS_UUID_STR_LEN];
                imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_VOB_MOVED,
                           tbs_uuid_to_str(&e->replica_uuid, text), old_host, old_path);
                (void)view_db_vob_update(e); // the entry serves the new place either way
            }
        }
    }
    if (e->idle_timeout_h != nullptr)
        pfm_assert_fail("entry->idle_timeout_h == NULL", __FILE__, __LINE__);
    e->idle_timeout_h = rt_sched(vob_close_check, e, vob_state.vob_close_seconds);
    if (e->idle_timeout_h == nullptr)
        tbs_log_int_error("view", &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, SRC, __LINE__, nullptr, "rt_sched",
                          tbs_strerror(TBS_ST_LENSD_ERROR));
    return 0;
}

void vob_dispose(vob_entry *e)
{
    cache_flush_vob(e);
    close_handle(e);
    cancel(&e->idle_timeout_h);
    cancel(&e->valid_timeout_h);
    unlink_entry(e);
    free_entry(e);
}

void vob_flush_vob_uuid(const tbs_uuid_t *replica_uuid)
{
    vob_entry *e = vob_find_cached(replica_uuid);
    if (e == nullptr)
        return;
    cache_flush_vob(e);
    cancel(&e->valid_timeout_h);
    if (e->broken != 0) {
        cancel(&e->idle_timeout_h);
        e->broken = 0;
    }
}

void vob_revalidate(vob_entry *e)
{
    if (e->vobh != nullptr)
        cancel(&e->valid_timeout_h);
}

void vob_revalidate_all(void)
{
    for (vob_entry *e = vob_state.vob_tab; e != nullptr; e = e->next)
        vob_revalidate(e);
}

void vob_cache_flush(void)
{
    for (vob_entry *e = vob_state.vob_tab; e != nullptr; e = e->next) {
        e->rescan = 1;
        close_handle(e);
        cancel(&e->idle_timeout_h);
        cancel(&e->valid_timeout_h);
        e->broken = 0;
        cache_flush_vob(e);
        view_event_reset_list(e);
        e->db_dbid = 0;
    }
}

void vob_tab_reset(void)
{
    while (vob_state.vob_tab != nullptr)
        vob_dispose(vob_state.vob_tab);
}

tbs_status_t vob_svrstats_statistics(int *count, int *cap, svrstats_conn_t **vector)
{
    for (vob_entry *e = vob_state.vob_tab; e != nullptr; e = e->next) {
        if (e->vobh == nullptr)
            continue;
        sockaddr_storage local{}, peer{};
        if (vobrpc_identify_addrs(e->vobh, 32, (sockaddr *)&local, (sockaddr *)&peer) != 0)
            continue;
        if (*count + 1 > *cap) {
            const int want = *cap * 2 > *count + 1 ? *cap * 2 : *count + 1;
            auto *grown = static_cast<svrstats_conn_t *>(stg_malloc((int)(want * sizeof(svrstats_conn_t))));
            if (grown == nullptr) {
                no_memory(__LINE__);
                return TBS_ST_LENSD_ERROR;
            }
            if (*count > 0)
                memcpy(grown, *vector, (size_t)*count * sizeof(svrstats_conn_t));
            stg_free(*vector);
            *vector = grown;
            *cap = want;
        }
        svrstats_conn_t &r = (*vector)[(*count)++];
        memset(&r, 0, sizeof r);
        r.uuid = e->replica_uuid;
        r.name = "";
        memcpy(r.local, &local, sizeof r.local);
        memcpy(r.peer, &peer, sizeof r.peer);
        r.kind = 0;
    }
    return 0;
}
