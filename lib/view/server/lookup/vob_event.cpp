// Keeping a repository entry up to date with its repository's change events
// before it is used. The events are not yet taken one by one: when any came
// since the last validation, the entry's whole cache is reloaded, which
// drops everything they could have made stale.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/ks/imsg.h"
#include "lib/ks/stg.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/view_server.h"
#include "lib/view/view_msg.h"
#include "lib/vob/vob_client.h"
#include "lib/vob/vob_proto.h"

namespace {

constexpr int EVENT_BATCH = 50;

void vob_validate_timeout(void *data) { static_cast<vob_entry *>(data)->valid_timeout_h = nullptr; }

// A failed step: the entry is closed and its timers end, so the next use opens it again.
tbs_status_t validate_failed(vob_entry *e, tbs_status_t st)
{
    if (e->vobh != nullptr) {
        const tbs_status_t dst = vob_ob_destroy_handle(&e->vobh);
        e->vobh = nullptr;
        if (dst != 0)
            (void)vob_print_error(e, "vob_ob_destroy_handle", nullptr, dst);
    }
    for (rt_event **h : {&e->idle_timeout_h, &e->valid_timeout_h})
        if (*h != nullptr) {
            (void)rt_unsched(*h);
            *h = nullptr;
        }
    e->broken = 0;
    return st;
}

// Reads events in the entry's connection form: VOB_EVENTS_NEWEST or VOB_EVENTS_AFTER
// (the events after `after`).
tbs_status_t read_events(vob_entry *e, bool long_form, uint32_t mode, uint32_t after, vob_event_t *out, int *count)
{
    if (long_form) {
        const tbs_status_t st = vob_ob_what_changed(e->vobh, mode, after, EVENT_BATCH, out, count);
        return st != 0 ? vob_print_error(e, "vob_ob_what_changed", nullptr, st) : 0;
    }
    vob_event_legacy_t legacy[EVENT_BATCH];
    const tbs_status_t st = vob_ob_what_changed_legacy(e->vobh, mode, after, EVENT_BATCH, legacy, count);
    if (st != 0)
        return vob_print_error(e, "vob_ob_what_changed_legacy", nullptr, st);
    for (int i = 0; i < *count; i++) {
        const vob_event_legacy_t &l = legacy[i];
        out[i] = vob_event_t{l.word1, l.event_num, l.kind, l.time, 0, l.obj, l.obj_oid, l.mtype, l.elem, l.elem_oid,
                             l.aux, l.op};
    }
    return 0;
}

} // namespace

tbs_status_t vob_validate(vob_entry *e)
{
    if (e->vobh == nullptr)
        return 1009;
    int long_form = 0;
    (void)vobrpc_supports_new_events(e->vobh, &long_form);
    if (e->valid_timeout_h != nullptr)
        return 0;
    vob_event_t events[EVENT_BATCH];
    int count = 0;
    tbs_status_t st = 0;
    bool reload = false;
    if (e->last_event != 0) {
        // The events after the last one seen; any at all reload the cache.
        st = read_events(e, long_form != 0, VOB_EVENTS_AFTER, e->last_event, events, &count);
        if (st != 0)
            return validate_failed(e, st);
        if (count == 0) {
            e->valid_timeout_h = rt_sched(vob_validate_timeout, e, vob_valid_seconds);
            if (e->valid_timeout_h == nullptr) {
                tbs_log_int_error("view", &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, __FILE__, __LINE__, nullptr,
                                  "rt_sched", tbs_strerror(1008));
                return validate_failed(e, 1008);
            }
            return 0;
        }
        if (IMSG_TRACING("view", 1))
            for (int i = 0; i < count; i++)
                imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_VOB_CHANGE_EVENT, (long)events[i].op,
                           (unsigned long)events[i].obj, (long)events[i].mtype, (unsigned long)events[i].elem,
                           (unsigned long)events[i].aux, (long)events[i].kind);
        reload = true;
    }
    if (reload) {
        e->rescan = 1;
        cache_flush_vob(e);
        view_event_reset_list(e);
    }
    if (e->last_event == 0) {
        st = read_events(e, long_form != 0, VOB_EVENTS_NEWEST, 0, events, &count);
        if (st != 0)
            return validate_failed(e, st);
        if (count > 0)
            e->last_event = events[count - 1].event_num;
    }
    st = vob_ob_all_cache_action(e->vobh, 3, 0);
    if (st != 0)
        return validate_failed(e, vob_print_error(e, "vob_ob_all_cache_action", nullptr, st));
    vob_dbid_t view_obj = 0;
    st = vob_ob_view_uuid_to_view(e->vobh, &view_uuid, &view_obj);
    if (st == TBS_ST_NOT_FOUND)
        view_obj = 0;
    else if (st != 0)
        return validate_failed(e, vob_print_error(e, "vob_ob_view_uuid_to_view", nullptr, st));
    e->view_dbid = view_obj;
    e->rescan = 0; // the name table is rebuilt here once events are taken one by one
    e->valid_timeout_h = rt_sched(vob_validate_timeout, e, vob_valid_seconds);
    if (e->valid_timeout_h == nullptr) {
        tbs_log_int_error("view", &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, __FILE__, __LINE__, nullptr, "rt_sched",
                          tbs_strerror(1008));
        return validate_failed(e, 1008);
    }
    return 0;
}

// --- The config-spec name table ------------------------------------------------------------------
// Label and branch events about types the spec never names cannot change what
// it selects; the table of the types it names lets the handler keep the
// names such events would otherwise drop.

namespace {

constexpr int MT_LABEL_TYPE = 20, MT_BRANCH_TYPE = 14;
constexpr int OP_MKBRANCH = 12, OP_MKLABEL = 19, OP_RMLABEL = 23, OP_RENAME = 66;

bool names_traced() { return IMSG_TRACING("view", 4); }

const vob_name_rec *find_name(const vob_entry *e, const char *name)
{
    for (const vob_name_rec *r = e->names; r != nullptr; r = r->next)
        if (strcmp(r->name, name) == 0)
            return r;
    return nullptr;
}

const vob_name_rec *find_dbid(const vob_entry *e, vob_dbid_t dbid)
{
    for (const vob_name_rec *r = e->names; r != nullptr; r = r->next)
        if (r->dbid == dbid)
            return r;
    return nullptr;
}

// Puts a record at the front of the table: false after "no memory", with
// every relevance bit cleared.
bool add_name(vob_entry *e, int kind, vob_dbid_t dbid, const char *prefix, const char *name)
{
    const size_t plen = strlen(prefix), nlen = strlen(name);
    auto *r = static_cast<vob_name_rec *>(stg_malloc((int)(sizeof(vob_name_rec) + plen + nlen + 1)));
    if (r == nullptr) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, __FILE__, __LINE__, nullptr);
        e->relevance = 0;
        return false;
    }
    r->kind = kind;
    r->dbid = dbid;
    r->name = reinterpret_cast<char *>(r + 1);
    memcpy(r->name, prefix, plen);
    memcpy(r->name + plen, name, nlen + 1);
    r->next = e->names;
    e->names = r;
    return true;
}

void dump_names(const vob_entry *e)
{
    constexpr const char *RULE = "============================";
    static_assert(std::char_traits<char>::length(RULE) == 28);
    printf("%s\nThe dbid table (view %d) for  vob %s\n%s\n", RULE, (int)getpid(), e->name != nullptr ? e->name : "",
           RULE);
    for (const vob_name_rec *r = e->names; r != nullptr; r = r->next)
        printf("%8lu  %s  %s\n", (unsigned long)r->dbid,
               r->kind == VOB_NAME_BRANCH  ? "BRANCH"
               : r->kind == VOB_NAME_LABEL ? "LABEL "
                                           : "UNKNWN",
               r->name);
    printf("%s\n", RULE);
    fflush(stdout);
}

// Looks up each path component of a selector text, the leaf first, up to
// a remainder that names no type.
void scan_selector(vob_entry *e, char *text)
{
    text[strcspn(text, " \t\n")] = '\0';
    size_t len = strlen(text);
    while (e->relevance != 0) {
        const std::string_view rest(text, len);
        if (rest.empty() || rest == "." || rest == "..." || rest == "/")
            return;
        const size_t slash = rest.rfind('/');
        const size_t leaf = slash == std::string_view::npos ? 0 : slash + 1;
        if (leaf < len) {
            text[len] = '\0';
            name_to_dbid(e, text + leaf);
        }
        len = slash == std::string_view::npos ? 0 : slash;
    }
}

} // namespace

void vob_names_free(vob_entry *e)
{
    while (e->names != nullptr) {
        vob_name_rec *r = e->names;
        e->names = r->next;
        stg_free(r);
    }
}

void scan_config_spec(vob_entry *e)
{
    vob_names_free(e);
    e->relevance = cfs_handle != nullptr ? VOB_RELEVANT_ALL : 0;
    for (uint32_t cursor = 0; e->relevance != 0;) {
        uint32_t rule = 0, info = 0;
        int kind = 0;
        const tbs_status_t st = cfs_next_rule(cfs_handle, &cursor, &rule, &kind, &info);
        if (st != 0) {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, "cfs_next_rule", tbs_strerror(st));
            e->relevance = 0;
            break;
        }
        if (rule == 0)
            break;
        char text[CFS_DUMP_BUF_SIZE];
        if (cfs_format_rule(cfs_handle, (int)rule, 1, 1, (int)sizeof text, text) != 0) {
            e->relevance = 0;
            break;
        }
        if (text[0] == '\0')
            continue;
        // A configuration record or a query selects versions the names do not tell.
        if (strstr(text, "-config") != nullptr || strchr(text, '{') != nullptr) {
            e->relevance = 0;
            break;
        }
        scan_selector(e, text);
    }
    if (names_traced())
        dump_names(e);
}

void name_to_dbid(vob_entry *e, const char *name)
{
    if (find_name(e, name) != nullptr)
        return;
    const bool traced = names_traced();
    if (e->vobh == nullptr) {
        // Nothing can be resolved: every label and branch event stays relevant.
        e->relevance &= ~(VOB_RELEVANT_LABELS | VOB_RELEVANT_BRANCHES);
        return;
    }
    vob_dbid_t dbid = 0;
    tbs_status_t st = vob_obj_resolve(e->vobh, MT_LABEL_TYPE, name, &dbid);
    if (st == 0) {
        uint32_t vermap = 0;
        const tbs_status_t vst = vob_vermap_get_info(e->vobh, dbid, &vermap);
        if (vst == 0 && vermap != 0) {
            if (traced)
                printf("Adding backstop BACKSTOP.%s for %s to dbid table\n", name, name);
            if (!add_name(e, VOB_NAME_LABEL, vermap, "BACKSTOP.", name))
                return;
        } else if (vst == 1007) {
            if (traced)
                printf("XREV compat while looking up vermap info\n");
        } else if (vst == TBS_ST_NOT_FOUND) {
            if (traced)
                printf("%s is not a vermap\n", name);
        } else if (vst != 0) {
            if (traced)
                printf("Error: vob_vermap_get_info returned %d\n", (int)vst);
            e->relevance &= ~VOB_RELEVANT_LABELS;
            if (traced)
                fflush(stdout);
            return;
        }
        if (traced)
            fflush(stdout);
        (void)add_name(e, VOB_NAME_LABEL, dbid, "", name);
        return;
    }
    // A failure other than "no such type" leaves the label part unknown.
    if (st != TBS_ST_NOT_FOUND)
        e->relevance &= ~VOB_RELEVANT_LABELS;
    st = vob_obj_resolve(e->vobh, MT_BRANCH_TYPE, name, &dbid);
    if (st == 0) {
        (void)add_name(e, VOB_NAME_BRANCH, dbid, "", name);
        return;
    }
    if (st != TBS_ST_NOT_FOUND)
        e->relevance &= ~VOB_RELEVANT_BRANCHES;
    (void)add_name(e, VOB_NAME_UNKNOWN, 0, "", name);
}

int name_is_relevant(const vob_event_t *ev, const vob_entry *e)
{
    if (ev->op != OP_MKBRANCH && ev->op != OP_MKLABEL && ev->op != OP_RMLABEL && ev->op != OP_RENAME)
        return 1;
    if (ev->op == OP_MKBRANCH && ev->aux == 0)
        return 1;
    const vob_name_rec *r = find_dbid(e, ev->aux);
    if (r == nullptr)
        return 0;
    if (names_traced()) {
        printf("found %lu in table for %s\n", (unsigned long)ev->aux, r->name);
        fflush(stdout);
    }
    return 1;
}

tbs_status_t vob_adjust_time(vob_entry *e, const tbs_timeval_t *t, tbs_timeval_t *out)
{
    // The clock skew is measured once repository events are taken one by one.
    (void)e;
    *out = *t;
    return 0;
}
