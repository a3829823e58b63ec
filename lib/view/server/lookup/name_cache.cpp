// The name cache: the outcome of resolving one name in one directory object
// (the object selected, or the repository's own object for "not found"),
// with its name state, the rule that chose it and the build sessions it was
// computed for. A fixed table of buckets; entries are freed by a CLOCK sweep
// with a second chance when the byte limit is reached, and by the
// invalidations below. The repository entry's own object and root element,
// which anchor not-found answers and root selections, are kept here too.
#include <stdio.h>
#include <string.h>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/view_clock.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"
#include "lib/vob/vob_client.h"

namespace {

constexpr const char *SRC = "lib/view/server/lookup_cache";
constexpr int32_t VOB_OBJ_DBID = 1;
constexpr uint32_t VOB_OBJ_MTYPE = VOB_MTYPE_VOB;

lookup_nep *name_hash_table[NAME_HASH_SIZE];
uint32_t name_hash_clock = 0;
// Set when a sweep freed nothing: every entry was referenced then, and none
// can be freed before a reference is released, so the sweeps in between
// would walk the whole table for nothing.
bool sweep_futile = false;

#define NEP_ASSERT(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            pfm_assert_fail(#cond, __FILE__, __LINE__);                                                                \
    } while (0)

// What a removal counts.
enum class count_as { flush, eject, nothing };

// The request's build session: id, reference time and flags (the default
// session without a context).
struct session_t {
    int32_t id = 0;
    tbs_timeval_t ref_time{0, 0};
    uint32_t flags = 0;
};

session_t session_of(const view_call_ctx *ctx)
{
    session_t s;
    if (ctx != nullptr && ctx->bld_rec != nullptr) {
        s.id = (int32_t)ctx->bld_rec->id;
        s.ref_time = ctx->bld_rec->ref_time;
        s.flags = ctx->bld_rec->flags;
    }
    return s;
}

bool extended_of(view_name_state_t state) { return (state & VIEW_NAME_STATE_EXTENDED) != 0; }

uint32_t charge_of(const lookup_nep *nep) { return (uint32_t)strlen(nep->name) + NEP_CHARGE_EXTRA; }

enum class verdict { hit, skip, session_miss };

// Whether an entry other than a view-object one may answer for the session.
// A time-valid entry that fails its tests is still tried by its session
// slots unless bound_by_time (then it is skipped).
verdict session_verdict(const lookup_nep *nep, const session_t &s, bool bound_by_time = false)
{
    if ((nep->flags & NEP_TIME_VALID) != 0) {
        if (s.id == 0)
            return verdict::hit;
        const bool changed = tbs_timeval_later(nep->ver->event_time, s.ref_time);
        const bool loaded_ok = (s.flags & BLD_FROZEN) == 0 ||
                               ((s.flags & BLD_NO_FREEZE) != 0) != ((nep->state & VIEW_NAME_STATE_LOADED) != 0);
        const bool auto_ok = !view_is_automaticview || (nep->state & VIEW_NAME_STATE_NONE) == 0 ||
                             !tbs_timeval_later(s.ref_time, nep->time);
        if (!changed && loaded_ok && auto_ok)
            return verdict::hit;
        if (bound_by_time)
            return verdict::skip;
    }
    if (nep->session[0] == s.id || nep->session[1] == s.id)
        return verdict::hit;
    return verdict::session_miss;
}

// A view-object answer found through an object's parents: only when not
// strict and the session sees view-private names.
bool view_obj_usable(const session_t &s, int strict) { return strict == 0 && (s.flags & BLD_FROZEN) == 0; }

// Hands out an entry with one reference on it and one on its target.
lookup_nep *take(lookup_nep *nep)
{
    lookup_cache.name_cache_stats.hits++;
    nep->ref_cnt++;
    (void)obj_inc_ref(nep->ver);
    return nep;
}

// Unlinks nep from a singly linked list through the given link member.
void unlink_from(lookup_nep **head, lookup_nep *nep, lookup_nep *lookup_nep::*link)
{
    for (lookup_nep **p = head; *p != nullptr; p = &((*p)->*link))
        if (*p == nep) {
            *p = nep->*link;
            nep->*link = nullptr;
            return;
        }
}

// Puts nep at the head of a doubly linked list (through next, with prev
// holding the address of the link that points at each entry).
void push_front(lookup_nep **head, lookup_nep *nep, lookup_nep *lookup_nep::*next, lookup_nep **lookup_nep::*prev)
{
    nep->*next = *head;
    if (*head != nullptr)
        (*head)->*prev = &(nep->*next);
    nep->*prev = head;
    *head = nep;
}

// Takes nep out of the doubly linked list it is in.
void unlink_linked(lookup_nep *nep, lookup_nep *lookup_nep::*next, lookup_nep **lookup_nep::*prev)
{
    NEP_ASSERT(nep->*prev != nullptr && *(nep->*prev) == nep);
    *(nep->*prev) = nep->*next;
    if (nep->*next != nullptr)
        (nep->*next)->*prev = nep->*prev;
    nep->*next = nullptr;
    nep->*prev = nullptr;
}

// Removes an unreferenced entry from every list, releases its directory and frees it.
void nep_remove(lookup_nep *nep, count_as what)
{
    unlink_from(&name_hash_table[lookup_hash_name(nep->dir->dbid, nep->name)], nep, &lookup_nep::hash_next);
    NEP_ASSERT(nep->ref_cnt == 0);
    cache_obj *dir = nep->dir;
    unlink_linked(nep, &lookup_nep::dir_next, &lookup_nep::dir_prev_link);
    nep->dir = nullptr;
    obj_free(dir);
    unlink_linked(nep, &lookup_nep::ver_next, &lookup_nep::ver_prev_link);
    nep->ver = nullptr;
    lookup_cache.name_cache_stats.size -= charge_of(nep);
    lookup_cache.name_cache_stats.count--;
    stg_free(nep);
    if (what == count_as::flush)
        lookup_cache.name_cache_stats.flushes++;
    else if (what == count_as::eject)
        lookup_cache.name_cache_stats.ejects++;
}

// Removes the entries of a list (through link) that the filter keeps.
template <typename F>
void remove_listed(lookup_nep *head, lookup_nep *lookup_nep::*link, F keep, count_as what)
{
    for (lookup_nep *nep = head, *next; nep != nullptr; nep = next) {
        next = nep->*link;
        if (keep(nep))
            nep_remove(nep, what);
    }
}

// Removes the entries naming obj and those living in it (only extended
// names when extended_only).
void remove_names(cache_obj *obj, int extended_only)
{
    auto wanted = [extended_only](const lookup_nep *nep) { return !extended_only || extended_of(nep->state); };
    remove_listed(obj->parent_list, &lookup_nep::ver_next, wanted, count_as::flush);
    remove_listed(obj->name_list, &lookup_nep::dir_next, wanted, count_as::flush);
}

// Removes every entry of the whole table that the filter keeps.
template <typename F>
void remove_all(F keep, count_as what)
{
    for (uint32_t b = 0; b < NAME_HASH_SIZE; b++)
        for (lookup_nep *nep = name_hash_table[b], *next; nep != nullptr; nep = next) {
            next = nep->hash_next;
            if (keep(nep))
                nep_remove(nep, what);
        }
}

// Frees unreferenced entries without a second chance, from the clock hand
// on, until the cache is under its limit or three rounds have passed.
void sweep()
{
    uint32_t hand = name_hash_clock;
    bool freed = false;
    for (int rounds = 3; rounds > 0;) {
        bool had_entries = false;
        for (lookup_nep *nep = name_hash_table[hand], *next; nep != nullptr; nep = next) {
            next = nep->hash_next;
            had_entries = true;
            if (nep->ref_cnt != 0 || (nep->flags & NEP_REFERENCED) != 0) {
                nep->flags &= (uint16_t)~NEP_REFERENCED;
            } else {
                nep_remove(nep, count_as::eject);
                freed = true;
            }
        }
        if (++hand == NAME_HASH_SIZE) {
            hand = 0;
            rounds--;
        }
        if (had_entries && lookup_cache.name_cache_stats.size < lookup_cache.name_max)
            break;
    }
    name_hash_clock = hand;
    sweep_futile = !freed && lookup_cache.name_cache_stats.size >= lookup_cache.name_max;
}

void trace_flush(int index, cache_obj *obj)
{
    if (IMSG_TRACING("view", 2))
        imsg_print(IMSG_WARNING, &_view_view_msg_table, index, obj_2str(obj));
}

} // namespace

// --- Entries -----------------------------------------------------------------------------------

tbs_status_t lookup_cache_init(uint32_t max_bytes)
{
    lookup_cache.name_max = max_bytes;
    sweep_futile = false;
    return 0;
}

uint32_t lookup_hash_name(int32_t dir_dbid, const char *name)
{
    return strutl_str_to_hash32((uint32_t)dir_dbid, name) % NAME_HASH_SIZE;
}

lookup_nep *nep_alloc(const char *name)
{
    if (lookup_cache.name_cache_stats.size >= lookup_cache.name_max && !sweep_futile)
        sweep();
    const size_t len = strlen(name);
    auto *nep = static_cast<lookup_nep *>(stg_malloc((int)(offsetof(lookup_nep, name) + len + 1)));
    if (nep == nullptr) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, SRC, __LINE__, nullptr);
        return nullptr;
    }
    lookup_cache.name_cache_stats.size += (uint32_t)len + NEP_CHARGE_EXTRA;
    lookup_cache.name_cache_stats.count++;
    memset(nep, 0, offsetof(lookup_nep, name));
    memcpy(nep->name, name, len + 1);
    nep->session[0] = nep->session[1] = -1;
    return nep;
}

void lookup_nep_free(lookup_nep *nep)
{
    NEP_ASSERT(nep->ref_cnt > 0);
    if (--nep->ref_cnt == 0)
        sweep_futile = false; // a sweep may free this one
    nep->flags |= NEP_REFERENCED;
    obj_free(nep->ver);
}

lookup_nep *lookup_cached_nep(view_call_ctx *ctx, cache_obj *dir, const char *name, int extended)
{
    lookup_cache.name_cache_stats.requests++;
    const session_t s = session_of(ctx);
    bool passed_over = false;
    for (lookup_nep *nep = name_hash_table[lookup_hash_name(dir->dbid, name)]; nep != nullptr; nep = nep->hash_next) {
        if (nep->dir != dir || extended_of(nep->state) != (extended != 0) || strcmp(nep->name, name) != 0)
            continue;
        if ((nep->state & VIEW_NAME_STATE_VIEW_OBJ) != 0) {
            if ((s.flags & BLD_FROZEN) == 0)
                return take(nep);
            continue;
        }
        const verdict v = session_verdict(nep, s);
        if (v == verdict::hit)
            return take(nep);
        passed_over = passed_over || v == verdict::session_miss;
    }
    if (passed_over)
        lookup_cache.name_cache_stats.bh_misses++;
    return nullptr;
}

lookup_nep *lookup_cached_parent_nep(view_call_ctx *ctx, cache_obj *obj, int extended, int strict)
{
    lookup_cache.name_cache_stats.requests++;
    const session_t s = session_of(ctx);
    for (lookup_nep *nep = obj->parent_list; nep != nullptr; nep = nep->ver_next) {
        // A name that does not show its object (an error, no rule, not
        // found, denied) is no way up to it; a name without an object hangs
        // such an entry on the repository's own object.
        if (nep->dir == obj || (nep->state & (VIEW_NAME_STATE_VER_SELECT | VIEW_NAME_STATE_NOT_VISIBLE)) != 0 ||
            extended_of(nep->state) != (extended != 0))
            continue;
        // The repository's own object stands for its root element here.
        cache_obj *dir = nep->dir;
        if (dir->dbid == VOB_OBJ_DBID && dir->mtype == VOB_OBJ_MTYPE && dir->vob != nullptr) {
            if (vob_get_root_elem(dir->vob) != 0 || dir->vob->root_elem_obj == nullptr)
                continue;
            dir = dir->vob->root_elem_obj;
        }
        view_vstat_t attrs;
        if (acl_check(ctx, dir, 0, &attrs, ACL_CHECK_READ_SEARCH, 1) != 0)
            continue;
        if ((nep->state & VIEW_NAME_STATE_VIEW_OBJ) != 0) {
            if (view_obj_usable(s, strict))
                return take(nep);
            continue;
        }
        if (session_verdict(nep, s) == verdict::hit)
            return take(nep);
    }
    return nullptr;
}

int lookup_nep_usable(view_call_ctx *ctx, const lookup_nep *nep, int strict)
{
    const session_t s = session_of(ctx);
    if ((nep->state & VIEW_NAME_STATE_VIEW_OBJ) != 0)
        return view_obj_usable(s, strict) ? 1 : 0;
    return session_verdict(nep, s, true) == verdict::hit ? 1 : 0;
}

lookup_nep *lookup_add_nep(view_call_ctx *ctx, cache_obj *dir, const char *name, cache_obj *target,
                           view_name_state_t state, int32_t rule, int time_valid, const tbs_timeval_t *time)
{
    const uint32_t bucket = lookup_hash_name(dir->dbid, name);
    const int32_t sess = session_of(ctx).id;
    if (target != nullptr) {
        (void)obj_inc_ref(target);
    } else {
        tbs_status_t st = 0;
        target = dir->vob != nullptr ? vob_get_vob_obj(dir->vob, &st) : nullptr;
        if (target == nullptr)
            return nullptr;
        if ((state & VIEW_NAME_STATE_NOT_VISIBLE) == 0)
            state |= VIEW_NAME_STATE_NOT_FOUND;
    }
    for (lookup_nep *nep = name_hash_table[bucket]; nep != nullptr; nep = nep->hash_next) {
        if (nep->dir != dir || nep->ver != target || nep->state != state || nep->rule != rule ||
            strcmp(nep->name, name) != 0)
            continue;
        if ((state & VIEW_NAME_STATE_VIEW_OBJ) != 0 || sess == 0) {
            if ((state & VIEW_NAME_STATE_VIEW_OBJ) == 0)
                nep->flags |= NEP_TIME_VALID;
            nep->ref_cnt++;
            return nep;
        }
        int slot = nep->session[0] == sess || nep->session[1] == sess ? 2 : -1;
        if (slot < 0)
            slot = nep->session[0] == -1 ? 0 : nep->session[1] == -1 ? 1 : -1;
        if (slot < 0)
            continue; // both slots taken by other sessions
        if (time_valid)
            nep->flags |= NEP_TIME_VALID;
        if (slot < 2) {
            nep->session[slot] = sess;
            if (IMSG_TRACING("view", 2))
                imsg_print(IMSG_WARNING, "Lookup add alias %lx->%s %lx,%lx %lx\n", -1,
                           (unsigned long)(uint32_t)dir->dbid, name, (unsigned long)(uint32_t)nep->session[0],
                           (unsigned long)(uint32_t)nep->session[1], (unsigned long)(uint32_t)sess);
        }
        nep->ref_cnt++;
        return nep;
    }
    lookup_nep *nep = nep_alloc(name);
    if (nep == nullptr) {
        obj_free(target);
        return nullptr;
    }
    nep->dir = obj_inc_ref(dir);
    push_front(&dir->name_list, nep, &lookup_nep::dir_next, &lookup_nep::dir_prev_link);
    nep->ver = target;
    push_front(&target->parent_list, nep, &lookup_nep::ver_next, &lookup_nep::ver_prev_link);
    nep->state = state;
    nep->rule = rule;
    if (time != nullptr)
        nep->time = *time;
    if (sess != 0) {
        nep->session[0] = sess;
        if (time_valid)
            nep->flags |= NEP_TIME_VALID;
    } else {
        nep->flags |= NEP_TIME_VALID;
    }
    nep->hash_next = name_hash_table[bucket];
    name_hash_table[bucket] = nep;
    nep->ref_cnt = 1;
    nep->flags |= NEP_REFERENCED;
    if (IMSG_TRACING("view", 3)) {
        const bool not_found = target->dbid == VOB_OBJ_DBID;
        imsg_print(IMSG_WARNING, &_view_view_msg_table, not_found ? VIEW_MSG_NEP_CACHED_NOT_FOUND : VIEW_MSG_NEP_CACHED,
                   obj_2str(dir), name, (unsigned long)state, (long)rule, (unsigned long)(uint32_t)sess,
                   (unsigned long)(uint32_t)target->dbid);
    }
    return nep;
}

// --- Invalidation ------------------------------------------------------------------------------

void lookup_nep_flush_name(view_call_ctx *, cache_obj *dir, const char *name)
{
    remove_listed(
        name_hash_table[lookup_hash_name(dir->dbid, name)], &lookup_nep::hash_next,
        [&](const lookup_nep *nep) { return nep->dir == dir && strcmp(nep->name, name) == 0; }, count_as::flush);
}

void lookup_invalidate(view_call_ctx *ctx, cache_obj *dir, const char *name)
{
    lookup_nep_flush_name(ctx, dir, name);
    readdir_invalidate_name(dir, name, 3);
}

void lookup_invalidate_oid(view_call_ctx *ctx, vob_entry *vob, const tbs_oid_t *oid, const char *name)
{
    cache_obj *obj = obj_get_by_oid(vob, oid, 0);
    if (obj == nullptr)
        return;
    if (obj->otype == CACHE_ELEM_OBJ) {
        for (cache_obj *dep = obj->elem; dep != nullptr; dep = dep->sibling)
            lookup_invalidate(ctx, dep, name);
    } else if (obj->otype == CACHE_VER_OBJ || obj->otype == CACHE_BRAN_OBJ) {
        lookup_invalidate(ctx, obj, name);
    }
    obj_free(obj);
}

void lookup_flush_names2obj(cache_obj *obj, int extended_only)
{
    remove_names(obj, extended_only);
    if (obj->readdir_list != nullptr) {
        void *record = obj->readdir_list;
        obj->readdir_list = nullptr;
        readdir_dispose(record);
        lookup_cache.readdir_cache_stats.flushes++;
    }
}

void lookup_invalidate_names2obj(cache_obj *obj, int extended_only)
{
    remove_names(obj, extended_only);
    readdir_invalidate_name(obj, "", 2);
    if (obj->vob != nullptr)
        fstat_update_lvut(obj->vob, obj, 4);
}

void lookup_event_flush_dir(vob_entry *vob, int32_t dbid, int extended_only)
{
    cache_obj *obj = obj_get_or_stamp(vob, dbid);
    if (obj == nullptr)
        return;
    trace_flush(VIEW_MSG_FLUSHING_DIR, obj);
    lookup_invalidate_names2obj(obj, extended_only);
    fstat_flush(obj);
    obj_free(obj);
}

void lookup_event_flush_names2obj(vob_entry *vob, int32_t dbid, int extended_only)
{
    cache_obj *obj = obj_get_or_stamp(vob, dbid);
    if (obj == nullptr)
        return;
    trace_flush(VIEW_MSG_FLUSHING_NAMES2ELEM, obj);
    obj->event_time = view_time;
    lookup_invalidate_names2obj(obj, extended_only);
    obj_free(obj);
}

void lookup_event_flush_names2elem(vob_entry *vob, int32_t dbid, int extended_only)
{
    cache_obj *elem = obj_get_or_stamp(vob, dbid);
    if (elem == nullptr)
        return;
    if (elem->otype != CACHE_ELEM_OBJ) {
        char text[TBS_UUID_STR_LEN];
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_UNEXPECTED_MTYPE, SRC, __LINE__, nullptr,
                          (long)elem->mtype, tbs_oid_to_str(&elem->oid, text));
        obj_free(elem);
        return;
    }
    trace_flush(VIEW_MSG_FLUSHING_NAMES2ELEM, elem);
    elem->event_time = view_time;
    for (cache_obj *dep = elem->elem; dep != nullptr; dep = dep->sibling) {
        dep->event_time = view_time;
        remove_names(dep, extended_only);
        readdir_invalidate_name(dep, "", 2);
        fstat_update_lvut(vob, dep, 4);
    }
    lookup_invalidate_names2obj(elem, extended_only);
    obj_free(elem);
    fstat_update_lvut(vob, nullptr, 4);
}

void lookup_invalidate_not_found(vob_entry *vob)
{
    if (vob->vob_obj != nullptr)
        lookup_flush_names2obj(vob->vob_obj, 0);
}

void lookup_invalidate_root(vob_entry *vob)
{
    if (vob->root_elem_obj != nullptr)
        obj_flush(vob->root_elem_obj);
}

void lookup_invalidate_root_nsdir(cache_obj *obj)
{
    if (obj->vob == nullptr)
        return;
    tbs_status_t st = 0;
    cache_obj *vob_obj = vob_get_vob_obj(obj->vob, &st);
    if (vob_obj == nullptr)
        return;
    remove_listed(
        vob_obj->name_list, &lookup_nep::dir_next, [](const lookup_nep *nep) { return nep->name[0] == '\0'; },
        count_as::flush);
    readdir_invalidate_name(vob_obj, "", 3);
    obj_free(vob_obj);
}

void lookup_flush_build_session(uint32_t session_id)
{
    const int32_t id = (int32_t)session_id;
    remove_all(
        [id](lookup_nep *nep) {
            for (int32_t &slot : nep->session)
                if (slot == id)
                    slot = -1;
            return nep->session[0] == -1 && nep->session[1] == -1 && (nep->flags & NEP_TIME_VALID) == 0;
        },
        count_as::nothing);
}

void lookup_frz_invalidate_post_reload(void)
{
    remove_all([](const lookup_nep *nep) { return nep->rule == -2; }, count_as::nothing);
}

void lookup_cache_flush(void)
{
    if (lookup_cache.name_cache_stats.size != 0 || lookup_cache.name_cache_stats.count != 0)
        pfm_assert_fail("lookup_cache_stats.size == 0 && lookup_cache_stats.count == 0", __FILE__, __LINE__);
}

// --- The repository's own object and root element ---------------------------------------------

cache_obj *vob_get_vob_obj(vob_entry *vob, tbs_status_t *status)
{
    *status = 0;
    if (vob->vob_obj != nullptr)
        return obj_inc_ref(vob->vob_obj);
    cache_obj *obj = obj_get(vob, VOB_OBJ_DBID);
    if (obj == nullptr) {
        tbs_oid_t oid;
        static_assert(sizeof oid == sizeof vob->replica_uuid, "an oid and a uuid are both 16 bytes");
        memcpy(&oid, &vob->replica_uuid, sizeof oid);
        obj = obj_alloc(vob, VOB_OBJ_DBID, &oid, VOB_OBJ_MTYPE, vob->gen);
        if (obj == nullptr) {
            *status = TBS_ST_VOB_ERROR;
            return nullptr;
        }
    }
    vob->vob_obj = obj_inc_ref(obj); // the entry's own reference
    return obj;
}

tbs_status_t vob_get_root_elem(vob_entry *vob)
{
    if (vob->root_elem_obj != nullptr)
        return 0;
    if (vob->vobh == nullptr)
        return TBS_ST_VOB_ERROR;
    vob_dbid_t root = 0;
    tbs_status_t st = vob_ob_get_root_nsdir_elem(vob->vobh, &root);
    if (st != 0)
        return vob_print_error(vob, "vob_ob_get_root_nsdir_elem", nullptr, st);
    int32_t root_dbid = 0;
    if ((st = vob_reply_dbid(vob, 25, "root directory element", root, &root_dbid)) != 0)
        return st;
    cache_obj *elem = locate_dbid(vob, root_dbid, 1, &st);
    if (elem == nullptr)
        return st;
    // The root of names is a directory element; what was said of it
    // instead is not kept unless another holds it now.
    if (elem->otype != CACHE_ELEM_OBJ || elem->mtype != VOB_MTYPE_DIR_ELEM) {
        st = vob_bad_reply(vob, 25, "root's meta type", elem->mtype);
        if (elem->ref_cnt == 1)
            obj_flush(elem);
        else
            obj_free(elem);
        return st;
    }
    vob_good_reply(vob, 25);
    // locate_dbid may have made it the root already (through a cover).
    if (vob->root_elem_obj == nullptr)
        vob->root_elem_obj = elem; // the entry keeps the reference
    else
        obj_free(elem);
    return 0;
}

// --- Listings ----------------------------------------------------------------------------------

namespace {

void print_header()
{
    printf("%3s %6s %6s %6s %6s %6s %6s %6s %4s %4s %6s %-20s\n", "hsh", "addr", "next", "nxt nm", "dir", "parent",
           "vers'n", "state", "rule", "refs", "flags", "name");
}

void print_nep(uint32_t bucket, const lookup_nep *nep)
{
    printf("%03d %6p %6p %6p %6p %6p %6p %6p %6p %04u %04d %06x %lx %lx %-20s\n", (int)bucket, (const void *)nep,
           (const void *)nep->hash_next, (const void *)nep->dir_next, (const void *)nep->dir,
           (const void *)nep->ver_next, (const void *)nep->ver, (void *)(intptr_t)nep->session[0],
           (void *)(intptr_t)nep->session[1], (unsigned)nep->rule, (int)nep->ref_cnt, (unsigned)nep->flags,
           (unsigned long)(uint32_t)nep->time.tv_sec, (unsigned long)(uint32_t)nep->time.tv_usec, nep->name);
    fflush(stdout);
}

void print_banner(const char *title)
{
    printf("========================================\n");
    printf("%s", title);
    printf("========================================\n");
}

} // namespace

void print_enoents(vob_entry *vob)
{
    if (vob->vob_obj == nullptr)
        return;
    for (uint32_t b = 0; b < NAME_HASH_SIZE; b++)
        for (const lookup_nep *nep = name_hash_table[b]; nep != nullptr; nep = nep->hash_next)
            if (nep->ver == vob->vob_obj)
                print_nep(b, nep);
}

void print_vob_enoents(void)
{
    for (vob_entry *e = vob_state.vob_tab; e != nullptr; e = e->next)
        print_enoents(e);
}

void print_lookup_cache(void)
{
    print_banner("Name Cache \n");
    print_header();
    for (uint32_t b = 0; b < NAME_HASH_SIZE; b++)
        for (const lookup_nep *nep = name_hash_table[b]; nep != nullptr; nep = nep->hash_next)
            print_nep(b, nep);
    print_banner("ENOENT Name Cache \n");
    print_header();
    print_vob_enoents();
}
