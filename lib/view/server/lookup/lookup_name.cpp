// Name resolution: which object a name in a view directory stands for. The
// name cache answers first; otherwise the view database's entry and the
// repository's entry are read inside one operation group, checkouts the two
// disagree on are reconciled, and the config spec chooses the version of the
// element (or the view's own object). Every answer, "not found" included, is
// cached with the rule that made it.
#include <string.h>
#include <sys/time.h>

#include "lib/ks/proc/date.h"
#include "lib/ks/proc/rt.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/mem/strutl.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/lookup/lookup_resolve.h"
#include "lib/view/server/lookup/readdir_cache.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/vob/vob_client.h"

using namespace lookup_resolve;

namespace {

constexpr const char *SRC = "lib/view/server/lookup/lookup_name";

// What a new config-spec match keeps of a name's state: the repository's
// entry and what the view database stored for the name.
constexpr view_name_state_t MATCH_KEEPS = VIEW_NAME_STATE_IN_VOB | VIEW_NAME_STATE_DB_BITS;
// Taken together, the four asserts fix the layout of the masks: VIEW_NAME_STATE_IN_VOB is 0x2000,
// VIEW_NAME_STATE_DB_BITS is 0x1c20 and VIEW_NAME_STATE_NOT_VISIBLE is 0x10010e, and no two of
// them share a bit. Here 0x2000 | 0x1c20 gives 0x3c20. A renumbered flag stops the build at this
// point instead of silently changing what a match keeps.
static_assert(MATCH_KEEPS == 0x3c20u);
// A cached answer the view's new entry may turn into: of these bits only
// VIEW_NAME_STATE_NOT_FOUND.
constexpr view_name_state_t ADD_CHECKED = VIEW_NAME_STATE_NOT_VISIBLE | VIEW_NAME_STATE_IN_VOB;
static_assert(ADD_CHECKED == 0x10210eu);
// What the new entry clears of that answer: why it was not visible and the
// database bits it brings anew.
constexpr view_name_state_t ADD_CLEARS = VIEW_NAME_STATE_NOT_VISIBLE | VIEW_NAME_STATE_DB_BITS;
// 0x10010e | 0x1c20. The repository's bit 0x2000 is not part of it, so clearing these bits leaves
// untouched what is known about the repository.
static_assert(ADD_CLEARS == 0x101d2eu);
// A cached answer the view's removed entry may turn back: of these bits only
// VIEW_NAME_STATE_IN_VIEW_DB and VIEW_NAME_STATE_VIEW_OBJ.
constexpr view_name_state_t RM_CHECKED = ADD_CHECKED | VIEW_NAME_STATE_IN_VIEW_DB | VIEW_NAME_STATE_VIEW_OBJ;
static_assert(RM_CHECKED == 0x10310fu);

void step(int n) { trace(5, VIEW_MSG_TR_CM_NAME_STEP, n); }

// The checkout the repository reports and the view database lacks: the
// entry gets the checked-out mark, or an entry without object is made.
tbs_status_t record_checkout(view_call_ctx *ctx, cache_obj *dir, const char *name, view_name_state_t *state)
{
    if (IMSG_TRACING("view", 1))
        imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_LOOKUP_CHECKOUT, obj_2str(dir), name);
    // The caller's state changes before the database is written. That is harmless on failure,
    // because cm_name then gives up before the state can reach the name cache.
    if ((*state & VIEW_NAME_STATE_IN_VIEW_DB) != 0) {
        *state |= VIEW_NAME_STATE_CHECKEDOUT;
        return view_db_state_set(ctx, dir, name, *state);
    }
    *state |= VIEW_NAME_STATE_IN_VIEW_DB | VIEW_NAME_STATE_NO_OBJ | VIEW_NAME_STATE_CHECKEDOUT;
    // VIEW_NAME_STATE_NO_OBJ goes with the null object: it keeps cm_name from locating an object
    // for this entry, and it tells drop_checkout later that the whole entry may go along with the
    // mark.
    return view_db_link(ctx, dir, name, nullptr, *state);
}

// A checkout mark the repository no longer holds: an entry that only held
// the mark goes, any other loses the mark (and a white-out with it).
tbs_status_t drop_checkout(view_call_ctx *ctx, cache_obj *dir, const char *name, view_name_state_t *state,
                           int32_t *view_dbid)
{
    if (IMSG_TRACING("view", 1))
        imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_LOOKUP_UNCHECKOUT, obj_2str(dir), name);
    if ((*state & VIEW_NAME_STATE_NO_OBJ) != 0) {
        // The entry is removed under the state it will have afterwards, without its database bits.
        // The caller's copy and its dbid are then cleared too, so that cm_name goes on as if the
        // view had no entry for the name.
        const tbs_status_t st = view_db_unlink(ctx, dir, name, *state & ~VIEW_NAME_STATE_DB_BITS);
        *state &= ~VIEW_NAME_STATE_DB_BITS;
        *view_dbid = 0;
        return st;
    }
    *state &= ~(VIEW_NAME_STATE_WHITEOUT | VIEW_NAME_STATE_CHECKEDOUT);
    return view_db_state_set(ctx, dir, name, *state);
}

// In an automatic view the freeze generation's time may stand in for the
// session's reference time: *use is 1 with the time when it does. While an
// update runs, the running session's resume flag decides; otherwise the
// build session's flags do.
tbs_status_t freeze_reference(const bldr_rec_t *bld, int *use, tbs_timeval_t *time)
{
    *use = 0;
    view_frz_state_t state = VIEW_FRZ_STATE_NO_LOAD_RULES;
    tbs_status_t st = view_frz_get_freeze_state(nullptr, &state);
    if (st != 0)
        return st;
    // Stays 0 if the reload state cannot be read, and the failure is then returned with *use still
    // 0.
    int take = 0;
    if (state == VIEW_FRZ_STATE_UPDATING)
        st = view_frz_get_reload_state(nullptr, nullptr, &take, nullptr);
    else
        take = (bld->flags & BLD_NO_FREEZE) == 0 ? 1 : 0;
    if (st != 0 || take == 0)
        return st;
    // *use is raised after the time has been read, so a caller that sees 1 has a filled time.
    if ((st = view_frz_get_gen(nullptr, nullptr, nullptr, time, nullptr)) == 0)
        *use = 1;
    return st;
}

// The element's path below its repository root into path (LOOKUP_PATH_MAX):
// the caller's directory path, else the directory's own, then the name.
tbs_status_t element_path(view_call_ctx *ctx, cache_obj *dir, const char *dir_path, const char *name, char *path)
{
    if (dir_path != nullptr) {
        if (strutl_cpy_buf(path, dir_path, LOOKUP_PATH_MAX) != 0)
            return TBS_ST_ENAMETOOLONG;
    } else {
        tbs_status_t st = 0;
        // Called for the path it writes into the buffer; the entry it returns is not needed and is
        // freed at once.
        lookup_nep *nep = lookup_parent(ctx, dir, path, LOOKUP_PATH_MAX, 0, 0, &st);
        if (nep == nullptr) {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_CM_GPATH, obj_2str(dir), tbs_strerror(st));
            return st;
        }
        lookup_nep_free(nep);
    }
    // An empty name stands for the directory itself, whose path is already complete.
    return name[0] != '\0' ? path_append(path, LOOKUP_PATH_MAX, name) : 0;
}

// Walks the spec's rules for the element: 0 with *matched and *info of the
// first rule that matched (*rule its number), or the failure.
tbs_status_t eval_rules(view_call_ctx *ctx, cache_obj *dir, const char *dir_path, const char *name, cache_obj *elem,
                        int ckout, tbs_timeval_t limit, int *time_valid, int *matched, int32_t *rule,
                        cfs_eval_info_t *info, view_name_state_t *state)
{
    vob_entry *vob = elem->vob;
    const bldr_rec_t *bld = ctx->bld_rec;
    const struct timeval start = rt_mono_now();
    char path[LOOKUP_PATH_MAX];
    path[0] = '\0';
    // The facts a rule may ask for that are at hand from the start. The path name is left out
    // because it costs a lookup: it is built when the first rule needs it, then marked here so
    // that later rules reuse it.
    uint32_t obtained = CFS_INFO_SEL_A | CFS_INFO_SEL_B | CFS_INFO_SEL_CKOUT | 0x800u;
    uint32_t cursor = 0;
    *matched = 0;
    for (;;) {
        uint32_t num = 0, needs = 0;
        int kind = 0;
        tbs_status_t st = cfs_next_rule(lensd.cfs_handle, &cursor, &num, &kind, &needs);
        if (st != 0) {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, "cfs_next_rule", tbs_strerror(st));
            return TBS_ST_VOB_ERROR;
        }
        // Number 0 is the end of the spec. *matched is still 0 then, which config_match turns into
        // a "not found" answer.
        if (num == 0)
            return 0;
        // Checked again before each rule, since a walk over a long spec can take many repository
        // calls; a failure ends the walk without an answer.
        if ((st = group_trans_check(vob)) != 0)
            return st;
        if ((needs & CFS_INFO_PNAME) != 0 && (obtained & CFS_INFO_PNAME) == 0) {
            if ((st = element_path(ctx, dir, dir_path, name, path)) != 0)
                return st;
            obtained |= CFS_INFO_PNAME;
        }
        LOOKUP_ASSERT((needs & ~obtained) == 0);
        const struct timeval eval_start = rt_mono_now();
        st = cfs_eval_rule(lensd.cfs_handle, num, vob->vobh, &vob->vob_oid, path, elem->dbid, (int)elem->mtype, ckout, ckout,
                           limit, matched, info);
        if (st != 0)
            return vob_print_error(vob, "cfs_eval_rule", nullptr, st);
        // A rule that failed to match under a time limit gets a second try with a zero limit, if
        // the session asks for that. The second result takes the place of the first in *matched
        // and *info, so the code below sees one outcome.
        if (view_is_automaticview && *matched == 0 && info->time_limited != 0 &&
            (bld->flags & BLD_RETRY_UNTIMED) != 0) {
            st = cfs_eval_rule(lensd.cfs_handle, num, vob->vobh, &vob->vob_oid, path, elem->dbid, (int)elem->mtype, ckout,
                               ckout, tbs_timeval_t{0, 0}, matched, info);
            if (st != 0)
                return vob_print_error(vob, "cfs_eval_rule", nullptr, st);
        }
        // A frozen session does not take a checked-out result as it stands: the same rule is
        // evaluated again by the freeze variant, and the state records that a checkout was
        // converted. Directory elements are exempt, as they are from the checkout reconciliation
        // in cm_name.
        if (*matched != 0 && (view_is_automaticview || (bld->flags & BLD_FROZEN) != 0) && info->checked_out != 0 &&
            elem->mtype != VOB_MTYPE_DIR_ELEM) {
            st = cfs_frz_eval_rule(lensd.cfs_handle, num, vob->vobh, &vob->vob_oid, path, elem->dbid, (int)elem->mtype, ckout,
                                   ckout, limit, matched, info);
            if (st != 0)
                return vob_print_error(vob, "cfs_frz_eval_rule", nullptr, st);
            *state |= VIEW_NAME_STATE_CKOUT_CONVERTED;
        }
        trace(4, VIEW_MSG_EVAL_TOOK, (int)lookup_usec_since(eval_start));
        // Nothing in the walk sets this back to 1. If rule 3 was time-limited without matching and
        // rule 5 then matches, the answer still depends on the time, because at another time rule
        // 3 might have won.
        if (info->time_limited != 0 || (bld->flags & BLD_FROZEN) != 0)
            *time_valid = 0;
        if (*matched != 0) {
            trace(3, VIEW_MSG_LOOKUP_TOOK, (int)lookup_usec_since(start));
            *rule = (int32_t)num;
            // The status of the close is the result, so a match whose cursor cannot be closed
            // counts as a failure.
            return cfs_cursor_close(&cursor);
        }
    }
}

} // namespace

// Chooses what the spec selects for one element. The frozen match is asked first and may settle
// the answer; otherwise the reference time is fixed and the rules are walked. Both ways fill the
// same info, which is then translated into state bits. *out is complete after a return of 0 and
// must not be used after a failure. A spec that matches nothing is a success whose state says so.
tbs_status_t config_match(view_call_ctx *ctx, cache_obj *dir, const char *dir_path, const char *name, cache_obj *elem,
                          cm_match_t *out)
{
    *out = cm_match_t{};
    if (lensd.cfs_handle == nullptr)
        return TBS_ST_NO_CONFIG_SPEC;
    const int ckout = obj_is_checkedout(elem);
    const bldr_rec_t *bld = ctx->bld_rec;
    view_name_state_t state = 0;
    int matched = 0, time_valid = 1;
    int32_t rule = 0;
    cfs_eval_info_t info{};
    tbs_timeval_t ref_time = bld->ref_time;

    frz_match_t frz{};
    tbs_status_t st = frz_config_match(ctx, dir, name, elem, ckout, &frz);
    if (st != 0)
        return st;
    // The frozen match has settled the name, so no rule is walked. Its findings become state bits:
    // an element recorded as missing, for example, yields VIEW_NAME_STATE_LOADED together with
    // VIEW_NAME_STATE_LOADED_MISSING.
    if (frz.evaluate == 0) {
        state = VIEW_NAME_STATE_LOADED | (frz.missing != 0 ? VIEW_NAME_STATE_LOADED_MISSING : 0) |
                (frz.ckout_conv != 0 ? VIEW_NAME_STATE_CKOUT_CONVERTED : 0) |
                (frz.nocheckout != 0 ? VIEW_NAME_STATE_LOADED_NOCKOUT : 0);
        time_valid = frz.info.time_limited != 0 ? 0 : 1;
        matched = frz.has_result;
        rule = frz.rule;
        info = frz.info;
    } else {
        if (view_is_automaticview) {
            int use = 0;
            tbs_timeval_t gen_time{};
            if ((st = freeze_reference(bld, &use, &gen_time)) != 0)
                return st;
            // The answer now rests on the freeze generation's time and not on the session's own,
            // so it is marked as not time-valid.
            if (use != 0) {
                ref_time = gen_time;
                time_valid = 0;
            }
        }
        // The rules compare against a limit adjusted for this repository, while the unadjusted
        // ref_time is what goes out with the result and into the name cache.
        tbs_timeval_t limit{};
        if ((st = vob_adjust_time(elem->vob, &ref_time, &limit)) != 0)
            return st;
        st = eval_rules(ctx, dir, dir_path, name, elem, ckout, limit, &time_valid, &matched, &rule, &info, &state);
        if (st != 0)
            return st;
    }

    // Wipes what the last rule tried may have left in info; otherwise its checkout or branch flags
    // would be turned into state bits below for a name that nothing matched. After a rule walk the
    // rule number is still 0 here, which differs from the -1 that cm_name uses when no match was
    // made.
    if (matched == 0) {
        info = cfs_eval_info_t{};
        info.kind = CFS_RESULT_NOT_FOUND;
    }
    if (info.checked_out != 0)
        state |= VIEW_NAME_STATE_CHECKEDOUT;
    if (info.nocheckout != 0)
        state |= VIEW_NAME_STATE_NOCHECKOUT;
    if (info.extra != 0)
        state |= VIEW_NAME_STATE_RULE_EXTRA;
    if (info.mkbranch != 0)
        state |= VIEW_NAME_STATE_MKBRANCH;
    switch (info.kind) {
    case CFS_RESULT_VERSION:
        // Told good once what it names is known (cm_name).
        if ((st = vob_reply_dbid(elem->vob, 0, "version", info.ver_dbid, &out->ver_dbid)) != 0)
            return st;
        trace(2, VIEW_MSG_CM_FROM_VOB, obj_2str(dir), name, (long)rule, (unsigned long)info.ver_dbid);
        break;
    // No dbid comes with this result. It says that the view's own object is meant, and cm_name
    // supplies it from the view database's entry, if there is one.
    case CFS_RESULT_VIEW_COPY:
        state |= VIEW_NAME_STATE_VIEW_OBJ;
        trace(2, VIEW_MSG_CM_FROM_VIEW, obj_2str(dir), name, (long)rule);
        break;
    case CFS_RESULT_NOT_FOUND:
        state |= VIEW_NAME_STATE_NONE;
        trace(2, VIEW_MSG_CM_NOT_FOUND, obj_2str(dir), name, (long)rule);
        break;
    case CFS_RESULT_ERROR:
        state |= VIEW_NAME_STATE_RULE_ERROR;
        trace(2, VIEW_MSG_CM_ERROR, obj_2str(dir), name, (long)rule);
        break;
    // A kind this switch does not know cannot be mapped to a state, so it is logged as an internal
    // error and the lookup fails instead of caching a guess.
    default:
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_CM_REFKIND, SRC, __LINE__, nullptr, (long)info.kind,
                          elem->vob->name != nullptr ? elem->vob->name : "", obj_2str(dir), name, (long)rule);
        return TBS_ST_LENSD_ERROR;
    }
    out->state = state;
    out->rule = rule;
    out->time_valid = time_valid;
    out->ref_time = ref_time;
    return 0;
}

// Turns the two stored entries for a name into one cached answer. The state bits say which of
// elem_dbid and view_dbid count. First checkouts are reconciled, then the loop decides whether the
// view's object, an element it names or the repository's element is to be used, then the selected
// object is located and the answer cached. lookup_cm_name calls this inside its operation group.
// Returns an entry the caller must free, or null with *status set.
lookup_nep *cm_name(view_call_ctx *ctx, cache_obj *dir, const char *dir_path, const char *name, int32_t elem_dbid,
                    int32_t view_dbid, view_name_state_t state, tbs_status_t *status)
{
    // Callers check their directory (name_dir_check); a handle is the client's.
    if (dir->otype != CACHE_VER_OBJ) {
        *status = TBS_ST_EINVAL;
        return nullptr;
    }
    vob_entry *vob = dir->vob;
    cache_obj *elem = nullptr, *sel = nullptr;
    lookup_nep *nep = nullptr;
    int ckout = 0;
    tbs_status_t st = 0;
    step(1);

    // Checkout reconciliation: the repository's word against the view database's mark.
    if ((state & VIEW_NAME_STATE_IN_VOB) != 0) {
        elem = locate_dbid(vob, elem_dbid, 0, &st);
        if (elem == nullptr) {
            *status = st;
            return nullptr;
        }
        // A repository's entry names an element (or a link, or a derived object).
        if (elem->otype != CACHE_ELEM_OBJ && elem->mtype != VOB_MTYPE_SLINK && elem->mtype != VOB_MTYPE_DO) {
            *status = vob_bad_reply(vob, 16, "entry's meta type", elem->mtype);
            obj_free(elem);
            return nullptr;
        }
        // Counterpart of the vob_reply_dbid call with the same 16 in lookup_cm_name: the dbid is
        // reported good after the object it names has proved to be of a permitted type.
        vob_good_reply(vob, 16);
        ckout = obj_is_checkedout(elem);
        const int marked = (state & VIEW_NAME_STATE_CHECKEDOUT) != 0 ? 1 : 0;
        // Checked out with no mark records the checkout, a mark with no checkout drops it, and
        // agreement either way writes nothing. Directory elements are left alone whatever their
        // mark says.
        if (ckout != marked && elem->mtype != VOB_MTYPE_DIR_ELEM) {
            step(2);
            st = ckout != 0 ? record_checkout(ctx, dir, name, &state)
                            : drop_checkout(ctx, dir, name, &state, &view_dbid);
        }
    } else if ((state & VIEW_NAME_STATE_CHECKEDOUT) != 0) {
        // The repository has no entry of this name, so there is no element that could be checked
        // out and the mark is left over.
        step(3);
        st = drop_checkout(ctx, dir, name, &state, &view_dbid);
    }
    if (st != 0)
        goto done;

    {
        // Rule -1 means that no rule was consulted. It is stored with the answer, and
        // lookup_view_add and lookup_view_rm refuse to carry such an answer over to a changed
        // entry.
        int32_t sel_dbid = 0, candidate = 0, rule = -1;
        int time_valid = 1, matched_elem = 0;
        bool match_elem = false;
        tbs_timeval_t ref_time = ctx->bld_rec->ref_time;
        // Runs at most twice. The one way back to the top is a stale view entry, and that path
        // sets view_dbid to 0, which keeps the second pass out of the first branch.
        for (;;) {
            if ((state & VIEW_NAME_STATE_IN_VIEW_DB) != 0 && (state & VIEW_NAME_STATE_NO_OBJ) == 0 && view_dbid != 0) {
                step(4);
                cache_obj *vobj = locate_dbid(vob, view_dbid, 0, &st);
                if (vobj == nullptr) {
                    // A stale dbid means that the entry outlived its object. The entry is unlinked
                    // and the name decided again without it, so the repository's element can show
                    // through; other failures end the lookup.
                    if (st != TBS_ST_ESTALE)
                        goto done;
                    imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_LOOKUP_VOB_STALE, (unsigned long)view_dbid,
                               obj_2str(dir), name);
                    if ((st = view_db_unlink(ctx, dir, name, state & ~VIEW_NAME_STATE_DB_BITS)) != 0)
                        goto done;
                    state &= ~VIEW_NAME_STATE_DB_BITS;
                    view_dbid = 0;
                    continue;
                }
                // Both sides have an entry and the element is checked out. The view's object is
                // only a candidate here: the spec is applied to the element below and decides
                // between that object and a version.
                if (ckout != 0 && (state & VIEW_NAME_STATE_IN_VOB) != 0) {
                    step(5);
                    candidate = view_dbid;
                    obj_free(vobj);
                    match_elem = true;
                    break;
                }
                // The view's entry names an element and not a finished object, so the spec has to
                // choose the version. The reference to the element is no longer needed once the
                // match is made.
                if (is_element(vobj->mtype)) {
                    step(6);
                    cm_match_t m{};
                    st = config_match(ctx, dir, dir_path, name, vobj, &m);
                    obj_free(vobj);
                    if (st != 0)
                        goto done;
                    state = (state & MATCH_KEEPS) | m.state;
                    rule = m.rule;
                    time_valid = m.time_valid;
                    ref_time = m.ref_time;
                    // The spec found a version, but the name itself exists because of the view's
                    // entry. VIEW_NAME_STATE_VIEW_OBJ records that, and it also keeps
                    // lookup_cm_name from starting a demand fetch for it.
                    if ((m.state & VIEW_NAME_STATE_VIEW_OBJ) == 0 && visible(m.state) && m.ver_dbid != 0) {
                        state |= VIEW_NAME_STATE_VIEW_OBJ;
                        trace(2, VIEW_MSG_LOOKUP_VIEW_TO_VER, obj_2str(dir), name, (long)rule,
                              (unsigned long)m.ver_dbid);
                        sel_dbid = m.ver_dbid;
                    }
                    break;
                }
                const uint32_t mt = vobj->mtype;
                // These types are already what the name stands for, so no rule is applied: rule is
                // 0 and the answer does not depend on time. The reference in vobj passes to sel
                // and is released at done.
                if (is_version(mt) || is_view_private(mt) || mt == VOB_MTYPE_SLINK || mt == VOB_MTYPE_DO) {
                    step(7);
                    trace(2, VIEW_MSG_LOOKUP_VIEW_TO_VER, obj_2str(dir), name, 0L, (unsigned long)vobj->dbid);
                    state |= VIEW_NAME_STATE_VIEW_OBJ;
                    sel = vobj;
                    rule = 0;
                    time_valid = 1;
                    break;
                }
                st = unexpected_mtype(vobj, SRC, __LINE__);
                obj_free(vobj);
                goto done;
            }
            // The repository's element counts when it is checked out or when the view has no entry
            // of its own. A view entry without an object, such as a white-out, on an element that
            // is not checked out therefore hides the repository's name and falls through to step
            // 9.
            if ((state & VIEW_NAME_STATE_IN_VOB) != 0 && (ckout != 0 || (state & VIEW_NAME_STATE_IN_VIEW_DB) == 0)) {
                step(8);
                match_elem = true;
                break;
            }
            // Neither side supplies an object. The name is still cached below, with sel null, so
            // the next lookup need not read both databases again.
            step(9);
            state |= VIEW_NAME_STATE_VIEW_OBJ;
            trace(2, VIEW_MSG_LOOKUP_NOT_FOUND, obj_2str(dir), name, (long)rule);
            break;
        }

        // match_elem is set in the two branches that require VIEW_NAME_STATE_IN_VOB, and with that
        // bit elem was located above, so elem is not null here.
        if (match_elem) {
            step(10);
            cm_match_t m{};
            if ((st = config_match(ctx, dir, dir_path, name, elem, &m)) != 0)
                goto done;
            matched_elem = 1;
            state = (state & MATCH_KEEPS) | m.state;
            rule = m.rule;
            time_valid = m.time_valid;
            ref_time = m.ref_time;
            // Suppose the view's object is 41. If the spec wants the view's copy, step 5 has left
            // 41 in candidate and it is selected; coming from step 8 candidate is 0 and nothing is
            // selected. If the spec chooses version 57 instead, 57 is selected and the candidate
            // is ignored.
            if ((m.state & VIEW_NAME_STATE_VIEW_OBJ) != 0) {
                if (candidate != 0) {
                    sel_dbid = candidate;
                    trace(2, VIEW_MSG_LOOKUP_VIEW_TO_VER, obj_2str(dir), name, (long)rule, (unsigned long)candidate);
                } else {
                    trace(2, VIEW_MSG_LOOKUP_NOT_FOUND, obj_2str(dir), name, (long)rule);
                }
            } else if (visible(m.state)) {
                sel_dbid = m.ver_dbid;
            }
        }

        if (sel != nullptr || sel_dbid != 0) {
            step(11);
            tbs_status_t stop = group_trans_stop_next(vob);
            // A failure here is reported but does not fail the lookup, since the selection has
            // already been made.
            if (stop != 0)
                (void)vob_print_error(vob, "vob_ob_stop_op_group_next", nullptr, stop);
            if (sel == nullptr) {
                if ((sel = locate_dbid(vob, sel_dbid, 1, &st)) == nullptr)
                    goto done;
                // What the spec selects is a version (or a link or derived object).
                if (sel->otype != CACHE_VER_OBJ ||
                    !(is_version(sel->mtype) || is_view_private(sel->mtype) || sel->mtype == VOB_MTYPE_SLINK || sel->mtype == VOB_MTYPE_DO)) {
                    st = vob_bad_reply(vob, 0, "selection's meta type", sel->mtype);
                    goto done;
                }
                // Closes the check that config_match opened with vob_reply_dbid for the version,
                // now that the object's type has been seen.
                vob_good_reply(vob, 0);
            }
            // The element carries the scope of the record just matched; a
            // version cached while that record was hidden takes it too, as
            // the match has moved the record back into "Automatic".
            if (view_is_automaticview && matched_elem != 0 && elem != nullptr && elem->last_visited != 0 &&
                (sel->last_visited == 0 || tbs_oid_eq(&sel->load_scope_oid, &OVERRIDE_HIDDEN_LOAD_SCOPE_OID))) {
                sel->load_scope_oid = elem->load_scope_oid;
                sel->last_visited = elem->last_visited;
            }
        }
        step(12);
        // A null sel is passed on as well: that is how a "not found" answer is cached, with the
        // rule and reference time that led to it.
        nep = lookup_add_nep(ctx, dir, name, sel, state, rule, time_valid, &ref_time);
        if (nep == nullptr)
            st = TBS_ST_LENSD_ERROR;
    }

// Success and failure both leave through here, so the references in sel and elem are given back
// once; either may be null.
done:
    step(14);
    if (sel != nullptr)
        obj_free(sel);
    if (elem != nullptr)
        obj_free(elem);
    *status = st;
    return nep;
}

// Answers from the name cache if it can. Otherwise it opens an operation group, collects the
// view's and the repository's entry, lets cm_name decide, and closes the group before a possible
// demand fetch. The entry returned belongs to the caller, who frees it with lookup_nep_free; it
// may describe a name that is not visible, so the state must be tested before ver is used. Null
// comes with a non-zero *status.
lookup_nep *lookup_cm_name(view_call_ctx *ctx, cache_obj *dir, const char *dir_path, const char *name,
                           tbs_status_t *status)
{
    view_vstat_t attrs{};
    // Search permission is tested before the cache is consulted, so that an answer cached for one
    // caller does not reach another who may not search the directory.
    if (acl_check(ctx, dir, 0, &attrs, ACL_CHECK_SEARCH, 1) != 0) {
        *status = TBS_ST_EACCES;
        return nullptr;
    }
    lookup_nep *nep = lookup_cached_nep(ctx, dir, name, 0);
    if (nep != nullptr) {
        *status = 0;
        return nep;
    }
    vob_entry *vob = dir->vob;
    group_trans_held group;
    tbs_status_t st = group.begin(vob);
    if (st != 0) {
        *status = st;
        return nullptr;
    }
    int32_t elem_dbid = 0, view_dbid = 0;
    view_name_state_t state = 0;
    // The directory listing may already hold one or both sides of the name. known says which were
    // read, and the two blocks below fetch just the missing ones; a side that was read and had no
    // entry is not asked for again.
    const view_name_state_t known = readdir_lookup_name(ctx, dir, name, &elem_dbid, &view_dbid, &state);
    if ((known & RD_VIEW_READ) == 0) {
        view_name_state_t db_state = 0;
        st = view_db_lookup(dir, name, &view_dbid, &db_state);
        if (st == 0) {
            state |= db_state & VIEW_NAME_STATE_DB_BITS;
        } else if (st == TBS_ST_NOT_FOUND) {
            // No entry is an ordinary result: the dbid is 0 and the state bits stay clear. Other
            // failures end the lookup, because an answer built without the view's side would be
            // cached as if it were complete.
            view_dbid = 0;
        } else {
            *status = st;
            return nullptr;
        }
    }
    // A directory that is itself a view object has no counterpart in the repository to search.
    if ((known & RD_VOB_READ) == 0 && !obj_isa_view_obj(dir)) {
        vob_dbid_t found = 0;
        st = vob_nsdir_lookup_obj(vob->vobh, dir->dbid, name, &found);
        if (st == 0 && (st = vob_reply_dbid(vob, 16, "object", found, &elem_dbid)) != 0) {
            *status = st;
            return nullptr;
        }
        // Set after the returned dbid has been accepted, since cm_name locates elem_dbid whenever
        // this bit is present.
        if (st == 0) {
            state |= VIEW_NAME_STATE_IN_VOB;
        } else if (st == TBS_ST_NOT_FOUND) {
            elem_dbid = 0;
        } else {
            st = vob_print_error_dbid(vob, "vob_nsdir_lookup_obj", dir->dbid, st);
            *status = st;
            return nullptr;
        }
    }
    nep = cm_name(ctx, dir, dir_path, name, elem_dbid, view_dbid, state, &st);
    // The group is closed whether or not cm_name succeeded, and before the demand fetch below
    // starts its own work.
    const tbs_status_t end = group.end();
    if (nep == nullptr) {
        *status = st;
        return nullptr;
    }
    (void)end; // the answer stands; closing the group has been reported
    // The fetch is for a version or symbolic link that a rule chose from the repository. Names
    // answered by the view's own object or by a loaded record are excluded, and so are sessions
    // flagged BLD_NO_FREEZE.
    if (view_is_automaticview && nep->ver != nullptr &&
        (is_version(nep->ver->mtype) || nep->ver->mtype == VOB_MTYPE_SLINK) &&
        (nep->state & (VIEW_NAME_STATE_VIEW_OBJ | VIEW_NAME_STATE_LOADED)) == 0 &&
        (ctx->bld_rec->flags & BLD_NO_FREEZE) == 0) {
        st = lookup_frz_demand_fetch(ctx, dir, nep);
        if (st != 0) {
            lookup_nep_free(nep);
            trace(5, VIEW_MSG_TR_CM_NAME_FETCH, (int)st);
            *status = st;
            return nullptr;
        }
    }
    // A name still in the hidden scope (its fetch skipped for a session
    // that freezes nothing, or its record made hidden by a request since
    // the name was cached) is not part of the view.
    if (nep->ver != nullptr && tbs_oid_eq(&nep->ver->load_scope_oid, &OVERRIDE_HIDDEN_LOAD_SCOPE_OID)) {
        lookup_nep_free(nep);
        *status = TBS_ST_NOT_FOUND;
        return nullptr;
    }
    *status = 0;
    return nep;
}

// Looks up one plain name and returns its object with a reference the caller must release, or
// null. A null result has two forms: a failure leaves at most the denial bits in *state, while a
// name that was resolved but is not visible reports its full state, with the reason in *status.
cache_obj *lookup_name(view_call_ctx *ctx, cache_obj *dir, const char *name, view_name_state_t *state,
                       int *time_valid, tbs_status_t *status)
{
    trace(5, VIEW_MSG_TR_LOOKUP_NAME, name, obj_2str(dir));
    view_vstat_t attrs{};
    view_name_state_t denial = 0;
    tbs_status_t st = 0;
    lookup_nep *nep = nullptr;
    cache_obj *target = nullptr;
    *time_valid = 0;
    // These names do not stand for entries of the directory, so they are refused before anything
    // is read; lookup_ext is the one that resolves the dot names.
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        st = TBS_ST_EINVAL;
        goto failed;
    }
    st = acl_check_ext(ctx, dir, 0, &attrs, &denial, ACL_CHECK_SEARCH, 1);
    if (st != 0) {
        trace(5, VIEW_MSG_TR_LOOKUP_NAME_ACL, (int)st);
        goto failed;
    }
    if ((st = name_dir_check(dir)) != 0)
        goto failed;
    if ((nep = lookup_cm_name(ctx, dir, nullptr, name, &st)) == nullptr)
        goto failed;
    // The version selected has its own access check on top of the directory's: read access, and
    // search as well if it is a directory. Names that are not visible skip it because there is no
    // object to protect.
    if (nep->ver != nullptr && is_version(nep->ver->mtype) && visible(nep->state)) {
        const int as_dir = nep->ver->mtype == VOB_MTYPE_DIR_VERSION ? 1 : 0;
        st = acl_check_ext(ctx, nep->ver, 0, &attrs, &denial,
                           as_dir != 0 ? ACL_CHECK_RD_SRCH_ACLS : ACL_CHECK_READ_ACLS, as_dir);
        if (st != 0) {
            trace(5, VIEW_MSG_TR_LOOKUP_NAME_VER_ACL, (int)st);
            lookup_nep_free(nep);
            goto failed;
        }
    }
    if (!visible(nep->state)) {
        st = not_visible_status(nep->state);
    } else {
        // The extra reference is taken while the entry still exists, since the entry is freed
        // before the return.
        target = obj_inc_ref(nep->ver);
    }
    *state = nep->state;
    *time_valid = (nep->flags & NEP_TIME_VALID) != 0 ? 1 : 0;
    lookup_nep_free(nep);
    *status = st;
    return target;

failed:
    *state = denial & VIEW_NAME_STATE_DENIED;
    *status = st;
    return nullptr;
}

// Like lookup_name, but accepts the dot names and fills in attributes, rule, branch and handle for
// a reply. Callers pass null for vstat, state, rule, branch_oid, mkbranch or fh when they do not
// want them. The outputs are filled step by step, so after a non-zero return their contents must
// be ignored.
tbs_status_t lookup_ext(view_call_ctx *ctx, cache_obj *dir, const char *name, view_fhandle_t *fh, view_vstat_t *vstat,
                        view_name_state_t *state, int32_t *rule, tbs_oid_t *branch_oid, char *mkbranch,
                        int mkbranch_size, tbs_oid_t *load_scope_oid, int32_t *last_visited)
{
    vob_entry *vob = dir->vob;
    view_vstat_t attrs{};
    view_name_state_t denial = 0;
    // The caller's vstat doubles as the buffer for the directory's attributes here and is
    // overwritten with the target's by fstat_vstat further down.
    tbs_status_t st = acl_check_ext(ctx, dir, 0, vstat != nullptr ? vstat : &attrs, &denial, ACL_CHECK_SEARCH, 1);
    if (st != 0) {
        if (state != nullptr)
            *state = denial & VIEW_NAME_STATE_DENIED;
        return st;
    }
    if ((st = name_dir_check(dir)) != 0)
        return st;
    // Must come before the comparison with root_elem_obj below, which decides whether the
    // directory is the repository's root.
    if ((st = vob_get_root_elem(vob)) != 0)
        return st;

    lookup_nep *nep = nullptr;
    char path[LOOKUP_PATH_MAX];
    const bool in_root = dir->elem != nullptr && dir->elem == vob->root_elem_obj;
    // At the root, ".." means the root itself, so it is handled like "."; the lookup does not
    // climb out of the repository.
    if (strcmp(name, ".") == 0 || (strcmp(name, "..") == 0 && in_root)) {
        nep = lookup_parent(ctx, dir, path, sizeof path, 0, 0, &st);
    } else if (strcmp(name, "..") == 0) {
        // Takes two steps: the first finds the entry of this directory, whose dir is the directory
        // above it, and the second resolves that one in turn. up has to live until the second call
        // returns, because up->dir is taken from it.
        lookup_nep *up = lookup_parent(ctx, dir, path, sizeof path, 0, 0, &st);
        if (up != nullptr) {
            nep = lookup_parent(ctx, up->dir, path, sizeof path, 0, 0, &st);
            lookup_nep_free(up);
        }
    } else {
        nep = lookup_cm_name(ctx, dir, nullptr, name, &st);
    }
    if (nep == nullptr)
        return st;

    if (!visible(nep->state)) {
        st = not_visible_status(nep->state);
        lookup_nep_free(nep);
        return st;
    }
    cache_obj *target = nep->ver;
    if (vstat != nullptr && (st = fstat_vstat(target, 0, vstat)) != 0) {
        lookup_nep_free(nep);
        return st;
    }
    if (state != nullptr)
        *state = nep->state & VIEW_NAME_STATE_REPLY_MASK;
    if (rule != nullptr)
        *rule = nep->rule;
    // Both outputs get their empty values first, so a name chosen without a rule returns a null
    // branch and an empty string and not whatever the caller's buffers held.
    if (branch_oid != nullptr)
        *branch_oid = TBS_OID_NULL;
    if (mkbranch != nullptr && mkbranch_size > 0)
        mkbranch[0] = '\0';
    // Rule numbers 0 and -1 mean that no spec rule chose the object, as with a view-private file,
    // so there is no rule to describe.
    if ((branch_oid != nullptr || mkbranch != nullptr) && nep->rule > 0 && lensd.cfs_handle != nullptr) {
        cfs_rule_info_rec_t info{};
        st = cfs_rule_info(lensd.cfs_handle, (uint32_t)nep->rule, &info);
        if (st == 0 && branch_oid != nullptr && !obj_isa_view_obj(target) && target->mtype != VOB_MTYPE_SLINK &&
            target->otype == CACHE_VER_OBJ) {
            vob_dbid_t branch = 0;
            st = vob_ver_get_branch(target->vob->vobh, target->dbid, &branch);
            if (st != 0)
                st = vob_print_error_dbid(target->vob, "vob_ver_get_branch", target->dbid, st);
            else if ((st = vob_obj_get_oid(target->vob->vobh, branch, branch_oid)) != 0)
                st = vob_print_error_dbid(target->vob, "vob_obj_get_oid", branch, st);
        }
        // A branch type name that does not fit the caller's buffer fails the whole request instead
        // of being returned cut short.
        if (st == 0 && mkbranch != nullptr && info.brtype[0] != '\0' &&
            strutl_cpy_buf(mkbranch, info.brtype, mkbranch_size) != 0)
            st = TBS_ST_ENAMETOOLONG;
        if (st != 0) {
            lookup_nep_free(nep);
            return st;
        }
    }
    st = lookup_frz_auto_info(target, load_scope_oid, last_visited);
    // Made last, so that the handle is filled in after the rest has succeeded.
    if (st == 0 && fh != nullptr)
        (void)makehandle(target, 0, fh);
    lookup_nep_free(nep);
    return st;
}

// Returns what a directory object stands for now, which may be another version than the one passed
// in. Objects that are not directories come back unchanged. A non-null result carries a new
// reference in each case, even when it is the same object, so the caller releases it alike.
cache_obj *lookup_revalidate(view_call_ctx *ctx, cache_obj *obj, tbs_status_t *status)
{
    char path[LOOKUP_PATH_MAX];
    cache_obj *from = nullptr;
    if (obj->mtype == VOB_MTYPE_DIR_ELEM) {
        from = obj;
    } else if (obj->mtype == VOB_MTYPE_DIR_VERSION) {
        // The cheap test: if the cached entry for this directory still selects the same version,
        // nothing has changed and no new resolution is made.
        lookup_nep *cached = lookup_cached_parent_nep(ctx, obj, 0, 0);
        if (cached != nullptr) {
            const bool same = cached->ver == obj;
            lookup_nep_free(cached);
            if (same) {
                *status = 0;
                return obj_inc_ref(obj);
            }
        }
        // The version itself cannot show what is selected now, so the resolution starts again from
        // its element. A version without an element takes the unchanged path below.
        from = obj->elem;
    }
    if (from == nullptr) {
        *status = 0;
        return obj_inc_ref(obj);
    }
    lookup_nep *nep = lookup_parent(ctx, from, path, sizeof path, 0, 0, status);
    if (nep == nullptr)
        return nullptr;
    cache_obj *now = obj_inc_ref(nep->ver);
    lookup_nep_free(nep);
    return now;
}

// Brings the caches up to date after the view gained an entry. If the cached answer was a plain
// "not found", its rule and time still hold, and the new entry can be cached with them. Otherwise
// the name is flushed and its listing invalidated, so the next lookup works it out afresh.
void lookup_view_add(view_call_ctx *ctx, cache_obj *dir, const char *name, cache_obj *obj, view_name_state_t state,
                     uint32_t readdir_cookie, int readdir_flags)
{
    lookup_nep *nep = lookup_cached_nep(ctx, dir, name, 0);
    // Of the checked bits, just VIEW_NAME_STATE_NOT_FOUND may be set. A repository entry (0x2000)
    // or another reason for being invisible fails the test, because the new entry's effect then
    // depends on the spec.
    if (nep == nullptr || (nep->state & ADD_CHECKED) != VIEW_NAME_STATE_NOT_FOUND) {
        if (nep != nullptr)
            lookup_nep_free(nep);
        lookup_nep_flush_name(ctx, dir, name);
        readdir_invalidate_name(dir, name, 1);
        return;
    }
    // Copied out because the entry is freed and flushed before these values are used again.
    const int32_t rule = nep->rule;
    const tbs_timeval_t time = nep->time;
    const int time_valid = (nep->flags & NEP_TIME_VALID) != 0 ? 1 : 0;
    view_name_state_t now = nep->state;
    lookup_nep_free(nep);
    lookup_nep_flush_name(ctx, dir, name);
    // The old answer was made without a rule, so there is none to pass on to the new one.
    if (rule == -1) {
        readdir_invalidate_name(dir, name, 1);
        return;
    }
    now &= ~ADD_CLEARS;
    now |= state & VIEW_NAME_STATE_DB_BITS;
    // An entry with an object makes that object the answer; one without, such as a white-out,
    // brings its database bits alone.
    if ((state & VIEW_NAME_STATE_IN_VIEW_DB) != 0 && (state & VIEW_NAME_STATE_NO_OBJ) == 0)
        now |= VIEW_NAME_STATE_VIEW_OBJ;
    // A name without an object (a white-out, a checkout mark) caches nothing.
    const uint32_t mt = obj != nullptr ? obj->mtype : 0;
    // Links, derived objects and view-private objects are what the name stands for, so they can be
    // cached directly. A version is not cached here: the name stays flushed and the next lookup
    // resolves it.
    if (mt == VOB_MTYPE_SLINK || mt == VOB_MTYPE_DO || is_view_private(mt)) {
        lookup_nep *again = lookup_add_nep(ctx, dir, name, obj, now, rule, time_valid, &time);
        if (again != nullptr)
            lookup_nep_free(again);
    } else if (obj != nullptr && !is_version(mt)) {
        (void)unexpected_mtype(obj, SRC, __LINE__);
    }
    // A listing that could not take the name reads the view's side again.
    if (readdir_view_add(ctx, dir, obj != nullptr ? obj->dbid : 0, name, readdir_cookie, readdir_flags) != 0)
        readdir_invalidate_name(dir, name, 1);
}

// The reverse of lookup_view_add. If the cached answer rested on the view's entry alone, it is
// turned into an answer without an object under the same rule and time; otherwise the name is just
// flushed. The listing is told of the removal either way.
void lookup_view_rm(view_call_ctx *ctx, cache_obj *dir, const char *name, view_name_state_t state)
{
    lookup_nep *nep = lookup_cached_nep(ctx, dir, name, 0);
    // Both view bits must be set and none of the others checked. With a repository entry present,
    // removing the view's entry may uncover the element, and the spec has to decide about that in
    // a new lookup.
    if (nep == nullptr || (nep->state & RM_CHECKED) != (VIEW_NAME_STATE_IN_VIEW_DB | VIEW_NAME_STATE_VIEW_OBJ)) {
        if (nep != nullptr)
            lookup_nep_free(nep);
        lookup_nep_flush_name(ctx, dir, name);
        readdir_view_rm(dir, name, state);
        return;
    }
    const int32_t rule = nep->rule;
    const tbs_timeval_t time = nep->time;
    const int time_valid = (nep->flags & NEP_TIME_VALID) != 0 ? 1 : 0;
    const view_name_state_t old = nep->state;
    lookup_nep_free(nep);
    lookup_nep_flush_name(ctx, dir, name);
    readdir_view_rm(dir, name, state);
    if (rule != -1) {
        // The old view object and database bits go, and the database bits the caller reports for
        // the name after the removal take their place. The remaining bits are kept, since the rule
        // that set them has not changed.
        const view_name_state_t now = (old & ~(VIEW_NAME_STATE_DB_BITS | VIEW_NAME_STATE_VIEW_OBJ)) |
                                      (state & VIEW_NAME_STATE_DB_BITS);
        lookup_nep *again = lookup_add_nep(ctx, dir, name, nullptr, now, rule, time_valid, &time);
        if (again != nullptr)
            lookup_nep_free(again);
    }
}
