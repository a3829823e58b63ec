// Config-spec rule evaluation: whether one rule applies to one element of a
// repository and what it selects, walked rule by rule by the lookup engine;
// and the rule information, identity and load rules a spec gives.
#include <string.h>

#include <string>

#include "lib/cm/cfs.h"
#include "lib/cm/cfs_msg.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/mem/wild.h"
#include "lib/tbs/tbs_product.h"
#include "lib/vob/vob_client.h"

namespace {

// Bound on the pattern text before compiling, counted after any ".../" has been put in front, so
// an unbound pattern has four characters less for itself.
constexpr int PATTERN_SOURCE_MAX = 1023;
constexpr int PATTERN_COMPILED_SIZE = 2048;
constexpr int TYPE_NAME_SIZE = 256;

tbs_status_t internal_error(int msg, int line)
{
    tbs_log_int_error(CFS_SUBSYS, &_tbs_cmsg_tbs_msg_table, msg, __FILE__, line, nullptr);
    return TBS_ST_ERROR;
}

// The range test relies on the kinds from CFS_RULE_TIME to CFS_RULE_END_STRM having consecutive
// values. A kind added between them is accepted here at once, while one outside needs its own
// test.
bool valid_kind(int kind) { return kind == CFS_RULE_ELEMENT || (kind >= CFS_RULE_TIME && kind <= CFS_RULE_END_STRM); }

// Rules are numbered from 1, so slot 0 is never handed out. With nrules 3, the numbers 1 to 3 give
// their slot, which may itself be null, and 0 or 4 give null.
const cfs_rule_t *rule_at(const cfs_t *cfs, uint32_t n) { return n >= 1 && n <= cfs->nrules ? cfs->rules[n] : nullptr; }

bool is_tail(const cfs_rule_t *rule, const char *s) { return rule->tail != nullptr && strcmp(rule->tail, s) == 0; }

// A null repository oid marks a rule that applies in every repository. Patterns are anchored
// differently in the two cases, see compile_pattern.
bool bound(const cfs_rule_t *rule) { return !tbs_oid_eq(&rule->vob_oid, &TBS_OID_NULL); }

// True for a branch type of the rule's own and for an inherited one alike, since only the name is
// tested and not the rule's mkbranch flag.
bool has_brtype(const cfs_elem_rule_t &e) { return e.brtype != nullptr && e.brtype[0] != '\0'; }

// Compiles the rule's pattern on its first use and keeps it in the spec's
// area: a pattern bound to a repository as it stands, any other at any depth.
tbs_status_t compile_pattern(cfs_t *cfs, cfs_rule_t *rule)
{
    const char *tail = rule->tail;
    std::string source = bound(rule) || strncmp(tail, ".../", 4) == 0 ? std::string(tail) : std::string(".../") + tail;
    char compiled[PATTERN_COMPILED_SIZE];
    int wild = 0;
    // A pattern cut to its bound would match other names: refuse it instead.
    const int len = source.size() <= (size_t)PATTERN_SOURCE_MAX
                        ? wild_compile_pattern(source.c_str(), sizeof compiled, compiled, &wild)
                        : 0;
    // Zero stands for a pattern over the bound and joins the compiler's own refusals here. The
    // message shows the text with its added prefix, which may differ from what the spec says.
    if (len <= 0) {
        imsg_print(IMSG_ERROR, &_cfs_cm_msg_table, CFS_MSG_INVALID_PATTERN, source.c_str());
        return TBS_ST_CONFIG_SPEC_ERROR;
    }
    // Only the len bytes in use are kept, not the whole working buffer. They belong to the spec's
    // area, so the rule holds a pointer it must not free by itself.
    char *kept = static_cast<char *>(stg_alloc(cfs->area, len));
    if (kept == nullptr)
        return TBS_ST_ERROR;
    memcpy(kept, compiled, (size_t)len);
    // The rule is changed only after everything has succeeded. A failure leaves compiled null, so
    // the next evaluation of the rule compiles again and reports again.
    rule->wild = wild;
    rule->compiled = kept;
    if (IMSG_TRACING(CFS_SUBSYS, 2))
        imsg_print(IMSG_TRACE, &_cfs_cm_msg_table, CFS_MSG_COMPILED_PATTERN, source.c_str(), (int)rule->num);
    return 0;
}

// Whether the rule's pattern covers the element's path.
tbs_status_t pattern_matches(cfs_t *cfs, cfs_rule_t *rule, const tbs_oid_t *vob_oid, const char *pname, bool *match)
{
    *match = false;
    if (rule->tail == nullptr)
        return 0; // an element rule without a pattern covers nothing
    // The cheap cases are settled before anything is compiled. An unbound "*" covers every path,
    // the empty path of a root included, while a bound rule must first be in the right repository.
    if (!bound(rule)) {
        if (is_tail(rule, "*")) {
            *match = true;
            return 0;
        }
    } else {
        if (!tbs_oid_eq(&rule->vob_oid, vob_oid))
            return 0;
        // "*" bound to a repository covers what is in it, not its root.
        if (pname[0] == '\0' && is_tail(rule, "*"))
            return 0;
    }
    // Reached by unbound rules and by rules bound to this very repository. Unlike a bound "*", the
    // pattern "..." covers the root as well.
    if (is_tail(rule, "...")) {
        *match = true;
        return 0;
    }
    if (rule->compiled == nullptr) {
        const tbs_status_t st = compile_pattern(cfs, rule);
        if (st != 0)
            return st;
    }
    // Without wildcards the compiled form is the path itself, escapes undone.
    *match = rule->wild ? wild_match(rule->compiled, pname, 1) == 1 : fileutl_pname_equal(rule->compiled, pname) == 1;
    return 0;
}

// A version selector resolved by the repository for the element.
tbs_status_t eval_version(const cfs_elem_rule_t &e, vob_vob_h_t *vob, vob_dbid_t elem, tbs_timeval_t limit,
                          int *matched, cfs_eval_info_t *info)
{
    // The rule's own time wins; the caller's limit counts only without it.
    const bool limited = e.time == 0 && limit.tv_sec > 0;
    vob_dbid_t ver = 0;
    uint32_t later = 0;
    const tbs_status_t st =
        vob_elem_idstr_time_to_version(vob, elem, e.sel_value, limited ? limit.tv_sec : e.time, &ver, &later);
    // Not found only means that this rule selects nothing, so the caller can go on to the next
    // one. Other failures are all reported as a config-spec error, and the repository's own status
    // is dropped.
    if (st != 0 && st != TBS_ST_NOT_FOUND)
        return TBS_ST_CONFIG_SPEC_ERROR;
    // Set before the result is looked at, so the caller learns of it even when no version was
    // found and matched stays 0.
    if (limited)
        info->time_limited = later != 0 ? 1 : 0;
    if (st == 0) {
        info->kind = CFS_RESULT_VERSION;
        info->ver_dbid = ver;
        *matched = 1;
    }
    return 0;
}

// The checkout of the element by the spec's view: 0 with *found, or the
// repository's failure.
tbs_status_t view_checkout(const cfs_t *cfs, vob_vob_h_t *vob, vob_dbid_t elem, bool *found, vob_dbid_t *ver)
{
    vob_ckout_t ck{};
    const tbs_status_t st = vob_elem_get_ckout(vob, elem, &cfs->view_uuid, &ck);
    *found = st == 0;
    *ver = ck.ver;
    // Having no checkout is an ordinary answer, so it becomes status 0 and callers must look at
    // found before using the version.
    return st == TBS_ST_NOT_FOUND ? 0 : st;
}

// Directories and files are decided from different sources. For a directory the repository is
// asked for the view's checkout and its version is the result; for a file the caller's view_ckout
// alone decides and the result is the view's copy.
tbs_status_t eval_checkedout(const cfs_t *cfs, const cfs_elem_rule_t &e, vob_vob_h_t *vob, vob_dbid_t elem,
                             int mtype, int view_ckout, bool frozen, int *matched, cfs_eval_info_t *info)
{
    // Tested before the selector value, so a frozen evaluation passes over a checkedout rule with
    // a value quietly, where a normal one logs an error.
    if (frozen)
        return 0;
    if (e.sel_value != nullptr)
        return internal_error(TBS_MSG_NOT_IMPLEMENTED, __LINE__);
    if (mtype == VOB_MTYPE_DIR_ELEM) {
        bool found = false;
        vob_dbid_t ver = 0;
        const tbs_status_t st = view_checkout(cfs, vob, elem, &found, &ver);
        // Status 0 without a checkout leaves matched at 0, so evaluation falls through to later
        // rules.
        if (st != 0 || !found)
            return st;
        info->kind = CFS_RESULT_VERSION;
        info->ver_dbid = ver;
    } else if (view_ckout) {
        // No version goes with the view's copy: ver_dbid keeps the 0 that eval_rule put there.
        info->kind = CFS_RESULT_VIEW_COPY;
    } else {
        return 0;
    }
    info->checked_out = 1;
    *matched = 1;
    return 0;
}

// The version a config record of the rule names for the path in this repository.
tbs_status_t eval_config(const cfs_elem_rule_t &e, vob_vob_h_t *vob, const tbs_oid_t *vob_oid, const char *pname,
                         int *matched, cfs_eval_info_t *info)
{
    // A rule without config records selects nothing. The test also keeps a count of 0 away from
    // the hash, which takes the number of buckets.
    if (e.cr_buckets == nullptr || e.cr_count == 0)
        return 0;
    for (const cfs_config_obj_t *obj = e.cr_buckets[cfs_build_string_hash(pname, e.cr_count)]; obj != nullptr;
         obj = obj->next) {
        // Different paths can share a bucket, and the same path can be recorded for several
        // repositories, so both the path and the repository must agree.
        if (strcmp(obj->pname, pname) != 0 || !tbs_oid_eq(&obj->vob_oid, vob_oid))
            continue;
        vob_dbid_t ver = 0;
        const tbs_status_t st = vob_obj_oid_to_dbid(vob, &obj->ver_oid, &ver);
        // Once a record names the path, failing to resolve its version is an error and not a
        // mismatch, so later rules don't get to select something else.
        if (st != 0)
            return st;
        info->kind = CFS_RESULT_VERSION;
        info->ver_dbid = ver;
        *matched = 1;
        return 0;
    }
    return 0;
}

// Whether the element is of the rule's element type.
tbs_status_t type_matches(const cfs_elem_rule_t &e, vob_vob_h_t *vob, vob_dbid_t elem, bool *match)
{
    vob_dbid_t type = 0;
    char name[TYPE_NAME_SIZE] = "";
    // The rule knows its type by name only, so the element's type is fetched first and then that
    // type's name. Either call failing leaves match false and returns its status.
    tbs_status_t st = vob_obj_get_type(vob, elem, &type);
    if (st == 0)
        st = vob_obj_get_name(vob, type, sizeof name, name);
    *match = st == 0 && strcmp(name, e.type_name != nullptr ? e.type_name : "") == 0;
    return st;
}

// Shared by the normal and the frozen entry. The tests go from the rule's kind over its pattern to
// the element's type, and only then to the selector. A rule that doesn't apply returns 0 with
// matched 0; a nonzero status means evaluation itself failed.
tbs_status_t eval_rule(cfs_t *cfs, uint32_t n, vob_vob_h_t *vob, const tbs_oid_t *vob_oid, const char *pname,
                       vob_dbid_t elem, int mtype, int view_ckout, tbs_timeval_t limit, bool frozen, int *matched,
                       cfs_eval_info_t *info)
{
    *matched = 0;
    // Cleared before the arguments are checked, so each return leaves defined output, and the
    // selector helpers only set the fields that differ from 0.
    memset(info, 0, sizeof *info);
    if (cfs == nullptr || n == 0 || n > cfs->nrules || cfs->rules[n] == nullptr)
        return internal_error(TBS_MSG_UNEXPECTED, __LINE__);
    cfs_rule_t *rule = cfs->rules[n];
    // Time, load, identity and the other kinds select no version by themselves, so they never
    // match.
    if (rule->kind != CFS_RULE_ELEMENT)
        return 0;
    if (pname == nullptr)
        pname = "";
    bool covered = false;
    tbs_status_t st = pattern_matches(cfs, rule, vob_oid, pname, &covered);
    if (st != 0)
        return st;
    if (IMSG_TRACING(CFS_SUBSYS, 2)) {
        char oid[TBS_UUID_STR_LEN];
        imsg_print(IMSG_TRACE, &_cfs_cm_msg_table, covered ? CFS_MSG_MATCH : CFS_MSG_NO_MATCH,
                   tbs_oid_to_str(vob_oid, oid), pname, (int)n);
    }
    // An element id of 0 ends here with no match, but the pattern has been tested by then, so a
    // bad pattern is still reported and the trace still written.
    if (!covered || elem == 0)
        return 0;

    const cfs_elem_rule_t &e = rule->u.elem;
    // Only files and directories are filtered here. A symbolic link passes both flags and is
    // handled next.
    if ((mtype == VOB_MTYPE_FILE_ELEM && e.dir_only) || (mtype == VOB_MTYPE_DIR_ELEM && e.file_only))
        return 0;
    if (mtype == VOB_MTYPE_SLINK) {
        // A link is its own version; only a version selector shows it.
        if (e.sel_kind != CFS_SEL_VERSION)
            return 0;
        info->kind = CFS_RESULT_VERSION;
        info->ver_dbid = elem;
        *matched = 1;
    } else if (mtype != VOB_MTYPE_FILE_ELEM && mtype != VOB_MTYPE_DIR_ELEM) {
        return 0;
    } else {
        // Left until the pattern and the file or directory test have passed, since it costs two
        // repository queries.
        if (e.has_type) {
            bool same = false;
            if ((st = type_matches(e, vob, elem, &same)) != 0 || !same)
                return st;
        }
        switch (e.sel_kind) {
        case CFS_SEL_VERSION:
            st = eval_version(e, vob, elem, limit, matched, info);
            break;
        case CFS_SEL_CHECKEDOUT:
            st = eval_checkedout(cfs, e, vob, elem, mtype, view_ckout, frozen, matched, info);
            break;
        case CFS_SEL_CONFIG:
            st = eval_config(e, vob, vob_oid, pname, matched, info);
            break;
        // This counts as a match: the rule has decided that the element has no version, so the
        // search must not go on to later rules. CFS_SEL_ERROR works the same way with its own
        // result.
        case CFS_SEL_NONE:
            info->kind = CFS_RESULT_NOT_FOUND;
            *matched = 1;
            break;
        case CFS_SEL_ERROR:
            info->kind = CFS_RESULT_ERROR;
            *matched = 1;
            break;
        default:
            return internal_error(TBS_MSG_UNEXPECTED, __LINE__);
        }
        if (st != 0)
            return st;
    }
    // The rule's flags are passed on only with a match, links included. mkbranch is 1 for an
    // inherited branch type too.
    if (*matched) {
        info->nocheckout = e.nocheckout ? 1 : 0;
        info->extra = e.extra ? 1 : 0;
        info->mkbranch = has_brtype(e) ? 1 : 0;
        if (IMSG_TRACING(CFS_SUBSYS, 2))
            imsg_print(IMSG_TRACE, &_cfs_cm_msg_table, CFS_MSG_APPLIED, (int)n);
    }
    return 0;
}

} // namespace

// The cursor is the number of the last rule returned, 0 to begin. With an element rule 1, a load
// rule 2 and a time rule 3, successive calls give 1, 3 and then 0 for the end.
tbs_status_t cfs_next_rule(const cfs_t *cfs, uint32_t *cursor, uint32_t *rule, int *kind, uint32_t *info)
{
    if (cfs == nullptr)
        return internal_error(TBS_MSG_UNEXPECTED, __LINE__);
    uint32_t n = *cursor + 1;
    while (n <= cfs->nrules && (cfs->rules[n] == nullptr || cfs->rules[n]->kind == CFS_RULE_LOAD))
        n++;
    // The end is status 0 with rule 0. The cursor is back at 0 too, so a further call would start
    // the walk again.
    if (n > cfs->nrules) {
        *cursor = *rule = 0;
        *kind = 0;
        *info = 0;
        return 0;
    }
    const cfs_rule_t *r = cfs->rules[n];
    *cursor = *rule = n;
    *kind = r->kind;
    *info = 0;
    if (r->kind != CFS_RULE_ELEMENT)
        return valid_kind(r->kind) ? 0 : internal_error(TBS_MSG_UNEXPECTED, __LINE__);
    const int sel = r->u.elem.sel_kind;
    // The path matters unless the pattern covers everything. "..." and an unbound "*" don't set
    // the flag; a bound "*" does, because it leaves out the root. A config selector always sets
    // it, as the path is its lookup key.
    if ((!is_tail(r, "...") && (bound(r) || !is_tail(r, "*"))) || sel == CFS_SEL_CONFIG)
        *info |= CFS_INFO_PNAME;
    switch (sel) {
    case CFS_SEL_VERSION:
    case CFS_SEL_NONE:
    case CFS_SEL_ERROR:
        *info |= CFS_INFO_SEL_A | CFS_INFO_SEL_B;
        break;
    case CFS_SEL_CHECKEDOUT:
        *info |= CFS_INFO_SEL_A | CFS_INFO_SEL_B | CFS_INFO_SEL_CKOUT;
        break;
    case CFS_SEL_CONFIG:
        break;
    default:
        return internal_error(TBS_MSG_UNEXPECTED, __LINE__);
    }
    return 0;
}

// The counterpart of cfs_next_rule for the load rules that one skips, with the same cursor
// convention. The list handed back is the rule's own and not a copy, so it must not outlive the
// spec.
tbs_status_t cfs_next_scope_rule(const cfs_t *cfs, uint32_t *cursor, uint32_t *rule, list_t **pnames)
{
    if (cfs == nullptr)
        return internal_error(TBS_MSG_UNEXPECTED, __LINE__);
    for (uint32_t n = *cursor + 1; n <= cfs->nrules; n++) {
        const cfs_rule_t *r = cfs->rules[n];
        if (r != nullptr && r->kind == CFS_RULE_LOAD) {
            *cursor = *rule = n;
            *pnames = r->u.load.pnames;
            return 0;
        }
    }
    *cursor = *rule = 0;
    *pnames = nullptr;
    return 0;
}

// The reserved argument is accepted but has no effect on the result.
tbs_status_t cfs_eval_rule(cfs_t *cfs, uint32_t rule, vob_vob_h_t *vob, const tbs_oid_t *vob_oid, const char *pname,
                           vob_dbid_t elem, int mtype, int reserved, int view_ckout, tbs_timeval_t limit,
                           int *matched, cfs_eval_info_t *info)
{
    return eval_rule(cfs, rule, vob, vob_oid, pname, elem, mtype, view_ckout, limit, false, matched, info);
}

// Differs from cfs_eval_rule only in that checkedout rules never match.
tbs_status_t cfs_frz_eval_rule(cfs_t *cfs, uint32_t rule, vob_vob_h_t *vob, const tbs_oid_t *vob_oid,
                               const char *pname, vob_dbid_t elem, int mtype, int reserved, int view_ckout,
                               tbs_timeval_t limit, int *matched, cfs_eval_info_t *info)
{
    return eval_rule(cfs, rule, vob, vob_oid, pname, elem, mtype, view_ckout, limit, true, matched, info);
}

// Rebuilds a result from a remembered rule number and version without testing patterns or
// selectors again. Only the view's checkout is looked up afresh, since it can replace the
// remembered version.
tbs_status_t cfs_frz_matched_rule_ref_info(const cfs_t *cfs, int rule, vob_vob_h_t *vob, vob_dbid_t elem, int mtype,
                                           vob_dbid_t ver, int reserved, int view_ckout, int *rule_out,
                                           cfs_eval_info_t *info)
{
    memset(info, 0, sizeof *info);
    *rule_out = rule;
    if (cfs == nullptr)
        return internal_error(TBS_MSG_UNEXPECTED, __LINE__);
    // The flags of the remembered rule: none recorded is an element rule
    // without flags, an unknown one an element rule with nocheckout.
    int kind = CFS_RULE_ELEMENT;
    uint32_t nocheckout = 0, extra = 0, mkbranch = 0;
    if (rule == CFS_RULE_UNAVAILABLE) {
        nocheckout = 1;
    } else if (rule != 0) {
        // The sign is tested before the cast, which would turn -1 into 4294967295.
        const cfs_rule_t *r = rule > 0 ? rule_at(cfs, (uint32_t)rule) : nullptr;
        if (r == nullptr)
            return internal_error(TBS_MSG_UNEXPECTED, __LINE__);
        kind = r->kind;
        if (kind == CFS_RULE_ELEMENT) {
            nocheckout = r->u.elem.nocheckout ? 1 : 0;
            extra = r->u.elem.extra ? 1 : 0;
            mkbranch = has_brtype(r->u.elem) ? 1 : 0;
        }
    }
    // A link gives its remembered version without flags. Other object types leave info all zero,
    // still with status 0.
    if (mtype != VOB_MTYPE_DIR_ELEM && mtype != VOB_MTYPE_FILE_ELEM) {
        if (mtype == VOB_MTYPE_SLINK) {
            info->kind = CFS_RESULT_VERSION;
            info->ver_dbid = ver;
        }
        return 0;
    }
    if (kind != CFS_RULE_ELEMENT) {
        internal_error(TBS_MSG_UNEXPECTED, __LINE__);
        return 0;
    }
    info->kind = CFS_RESULT_VERSION;
    info->ver_dbid = ver;
    // For a file the repository is asked only when the caller says the view has it checked out; a
    // directory is always asked about.
    if (view_ckout || mtype == VOB_MTYPE_DIR_ELEM) {
        bool found = false;
        vob_dbid_t ck_ver = 0;
        const tbs_status_t st = view_checkout(cfs, vob, elem, &found, &ck_ver);
        if (st != 0)
            return st;
        // Without a checkout record the remembered version set above stands, even for a file the
        // caller called checked out.
        if (found) {
            if (mtype == VOB_MTYPE_DIR_ELEM) {
                info->ver_dbid = ck_ver;
            } else {
                info->kind = CFS_RESULT_VIEW_COPY;
                info->ver_dbid = 0;
            }
            info->checked_out = 1;
        }
    }
    info->nocheckout = nocheckout;
    info->extra = extra;
    info->mkbranch = mkbranch;
    // The checkout replaces the rule number, but the flags in info remain those of the remembered
    // rule.
    if (info->checked_out)
        *rule_out = CFS_RULE_CHECKEDOUT;
    return 0;
}

tbs_status_t cfs_rule_info(const cfs_t *cfs, uint32_t rule, cfs_rule_info_rec_t *rec)
{
    memset(rec, 0, sizeof *rec);
    // A null spec and a bad rule number end in the same error, with rec already cleared.
    const cfs_rule_t *r = cfs != nullptr ? rule_at(cfs, rule) : nullptr;
    if (r == nullptr)
        return internal_error(TBS_MSG_UNEXPECTED, __LINE__);
    rec->kind = r->kind;
    if (r->kind == CFS_RULE_ELEMENT) {
        const cfs_elem_rule_t &e = r->u.elem;
        rec->word0 = 0;
        rec->nocheckout = e.nocheckout ? 1 : 0;
        rec->extra = e.extra ? 1 : 0;
        // The rule's own flag, unlike the mkbranch that evaluation reports. With an inherited
        // branch type this can be 0 while brtype is filled.
        rec->mkbranch = e.mkbranch ? 1 : 0;
        // A longer branch type name is cut to the field.
        (void)strutl_cpy_buf(rec->brtype, e.brtype != nullptr ? e.brtype : "", sizeof rec->brtype);
        return 0;
    }
    // The other kinds report nothing but their kind.
    return valid_kind(r->kind) ? 0 : internal_error(TBS_MSG_UNEXPECTED, __LINE__);
}

tbs_status_t cfs_get_identity(const cfs_t *cfs, int kind_size, char *kind_buf, int id_size, char *id_buf,
                              int *version)
{
    if (cfs == nullptr)
        return internal_error(TBS_MSG_UNEXPECTED, __LINE__);
    // The first identity rule in the spec wins, and later ones are never looked at.
    for (uint32_t n = 1; n <= cfs->nrules; n++) {
        const cfs_rule_t *r = cfs->rules[n];
        if (r == nullptr || r->kind != CFS_RULE_IDENTITY)
            continue;
        const char *kind = r->u.identity.kind != nullptr ? r->u.identity.kind : "";
        const char *id = r->u.identity.id != nullptr ? r->u.identity.id : "";
        // A size of 0 or less skips that buffer, so a caller can ask for one part alone. If the id
        // doesn't fit, the kind may already have been copied.
        if ((kind_size > 0 && strutl_cpy_buf(kind_buf, kind, (size_t)kind_size) != 0) ||
            (id_size > 0 && strutl_cpy_buf(id_buf, id, (size_t)id_size) != 0))
            return internal_error(TBS_MSG_BUFFER_SMALL, __LINE__);
        if (version != nullptr)
            *version = r->u.identity.version;
        return 0;
    }
    // A spec without an identity is an ordinary case, so nothing is logged.
    return TBS_ST_NOT_FOUND;
}
