// Config-spec builder: the only way a spec and its rules are made.
#include <string.h>

#include "lib/cm/cfs.h"
#include "lib/cm/cfs_int.h"
#include "lib/cm/cfs_msg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/tbs/tbs_product.h"

// Makes config specs in memory: the spec, its rules, their selectors and options, and the hash
// tables of config records. A producer first sets two areas; what the spec keeps is copied into
// one, while selectors and options go to the other and may be dropped once their rule is made. The
// rule makers only return a rule, and the producer puts it on the spec's build list itself.
// cfs_build_rules then turns that list into the numbered array. Running out of memory gives NULL
// or an error status, and a half-made object is left for its area to reclaim.
cfs_parse_info_t *cfs_parse_info_p = nullptr;

namespace {

// Where the producer's spec and its scratch objects are allocated.
struct cfs_build_state_t {
    stg_area_t keep = STG_AREA_NULL;
    stg_area_t scratch = STG_AREA_NULL;
};
// Module-wide, so two specs cannot be built in interleaved steps unless cfs_build_init is called
// at every change from one to the other.
cfs_build_state_t cfs_build;

// n zero bytes from the area, or NULL.
void *zalloc(stg_area_t area, size_t n)
{
    // The size is narrowed to int here, so a caller whose size depends on input must bound it
    // first, as cfs_build_rules does.
    void *p = stg_alloc(area, (int)n);
    if (p != nullptr)
        memset(p, 0, n);
    return p;
}

// No constructor runs: the zero bytes are the starting state, so T must be a plain struct for
// which all-zero means empty. The makers rely on this for the fields they do not set.
template <class T>
T *znew(stg_area_t area)
{
    return static_cast<T *>(zalloc(area, sizeof(T)));
}

// A copy of text in the keep area; NULL stays NULL.
char *keep_copy(const char *text) { return text != nullptr ? stg_area_strdup(cfs_build.keep, text) : nullptr; }

cfs_rule_t *new_rule(int kind)
{
    cfs_rule_t *rule = znew<cfs_rule_t>(cfs_build.keep);
    if (rule != nullptr)
        rule->kind = kind;
    return rule;
}

// A new rule of the kind holding a copy of text (NULL stays NULL) in the
// field that field() names.
template <class F>
cfs_rule_t *rule_with_text(int kind, const char *text, F field)
{
    // The text goes in through a pointer to the field because the rule's union keeps it in a
    // different member for each kind. When the copy fails, the rule itself is not released singly;
    // it stays in the keep area.
    cfs_rule_t *rule = new_rule(kind);
    if (rule != nullptr && text != nullptr && (*field(rule) = keep_copy(text)) == nullptr)
        return nullptr;
    return rule;
}

void unexpected(const char *file, int line)
{
    tbs_log_int_error(CFS_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, file, line, nullptr);
}

// One option that was given twice: said only to a text parser, which counts it.
void note_duplicate(int msg)
{
    // A duplicate is not a failure: the rule is still built with the first option, and without a
    // parser the second is dropped silently.
    if (cfs_parse_info_p == nullptr)
        return;
    imsg_print(IMSG_ERROR, &_cfs_cm_msg_table, msg, cfs_parse_info_p->line,
               cfs_parse_info_p->file != nullptr ? cfs_parse_info_p->file : "");
    cfs_parse_info_p->errors++;
}

// A selector or option in the scratch area: its kind and a copy of its value.
template <class T>
T *new_kind_value(int kind, const char *value)
{
    T *rec = znew<T>(cfs_build.scratch);
    if (rec == nullptr)
        return nullptr;
    rec->kind = kind;
    if (value != nullptr && (rec->value = stg_area_strdup(cfs_build.scratch, value)) == nullptr)
        return nullptr;
    return rec;
}

// Applies the options to a new element rule; false when out of memory.
bool apply_options(cfs_elem_rule_t *e, list_t *scope_opts, list_t *elem_opts)
{
    // A failed copy does not stop the walk over the options, so a failure must stick: later
    // successes never set this back to true.
    bool ok = true;
    cfs_each<const cfs_opt_t>(scope_opts, [&](const cfs_opt_t *opt) {
        switch (opt->kind) {
        case CFS_OPT_FILE:
            e->file_only = 1;
            break;
        case CFS_OPT_DIRECTORY:
            e->dir_only = 1;
            break;
        case CFS_OPT_ELTYPE:
            e->has_type = 1;
            // A later element-type option replaces the name of an earlier one, unlike mkbranch and
            // time below.
            e->type_name = keep_copy(opt->value);
            ok = ok && (opt->value == nullptr || e->type_name != nullptr);
            break;
        default:
            unexpected(__FILE__, __LINE__);
            break;
        }
    });
    cfs_each<const cfs_opt_t>(elem_opts, [&](const cfs_opt_t *opt) {
        char **text = nullptr; // where an option's text goes
        switch (opt->kind) {
        case CFS_EOPT_MKBRANCH:
            // The first of two mkbranch options wins.
            if (e->mkbranch) {
                note_duplicate(CFS_MSG_MULTIPLE_MKBRANCH);
                break;
            }
            e->mkbranch = 1;
            text = &e->brtype;
            break;
        case CFS_EOPT_NOCHECKOUT:
            e->nocheckout = 1;
            break;
        case CFS_EOPT_TIME:
            // The test is on the text, not on a flag, so a time option without a value does not
            // count as the first one. Only the text is stored; the rule's time in seconds stays 0
            // here.
            if (e->time_text != nullptr) {
                note_duplicate(CFS_MSG_MULTIPLE_TIME);
                break;
            }
            text = &e->time_text;
            break;
        case CFS_EOPT_SELECT:
            e->select = 1;
            text = &e->select_value;
            break;
        case CFS_EOPT_CI:
            e->ci = 1;
            break;
        case CFS_EOPT_EXTRA:
            e->extra = 1;
            break;
        default:
            unexpected(__FILE__, __LINE__);
            break;
        }
        // The copy goes to the keep area because the option and its value live in scratch. An
        // option without a value leaves the field as it was.
        if (text != nullptr && opt->value != nullptr && (*text = keep_copy(opt->value)) == nullptr)
            ok = false;
    });
    return ok;
}

} // namespace

void cfs_build_init(stg_area_t keep, stg_area_t scratch)
{
    cfs_build.keep = keep;
    cfs_build.scratch = scratch;
}

cfs_t *cfs_build_cfs(const tbs_uuid_t *view_uuid)
{
    cfs_t *cfs = znew<cfs_t>(cfs_build.keep);
    if (cfs == nullptr)
        return nullptr;
    // The spec remembers its area, so that later steps on it do not depend on what the builder is
    // currently set to.
    cfs->area = cfs_build.keep;
    cfs->view_uuid = *view_uuid;
    cfs->build_list = list_create(cfs_build.keep, 0);
    return cfs;
}

tbs_status_t cfs_build_rules(cfs_t *cfs, uint32_t n)
{
    // The second test keeps the array's byte size within the int that zalloc passes on. With
    // 8-byte pointers the largest n accepted is 268435454, which needs 2147483640 bytes, just
    // under INT32_MAX.
    if ((uint32_t)list_length(cfs->build_list) > n || n >= (uint32_t)INT32_MAX / sizeof(cfs_rule_t *))
        return TBS_ST_ERROR;
    cfs->rules = static_cast<cfs_rule_t **>(zalloc(cfs->area, (n + 1) * sizeof(cfs_rule_t *)));
    if (cfs->rules == nullptr)
        return TBS_ST_ERROR;
    // This is the array's size, not the number of rules found: with n = 5 and three rules on the
    // list, slots 4 and 5 stay NULL.
    cfs->nrules = n;
    uint32_t num = 0;
    cfs_each<cfs_rule_t>(cfs->build_list, [&](cfs_rule_t *rule) {
        rule->num = ++num;
        cfs->rules[num] = rule;
    });
    return 0;
}

// The selector must not be NULL. Pattern and selector value are copied, so the caller may drop its
// own afterwards. The tail, prefix length and repository oid are left zero.
cfs_rule_t *cfs_build_elem_rule(const char *text, const cfs_selector_t *sel, list_t *scope_opts, list_t *elem_opts)
{
    cfs_rule_t *rule = new_rule(CFS_RULE_ELEMENT);
    if (rule == nullptr)
        return nullptr;
    rule->text = keep_copy(text);
    rule->u.elem.sel_kind = sel->kind;
    rule->u.elem.sel_value = keep_copy(sel->value);
    if ((text != nullptr && rule->text == nullptr) || (sel->value != nullptr && rule->u.elem.sel_value == nullptr))
        return nullptr;
    if (!apply_options(&rule->u.elem, scope_opts, elem_opts))
        return nullptr;
    return rule;
}

cfs_rule_t *cfs_build_time_rule(const char *time_text)
{
    return rule_with_text(CFS_RULE_TIME, time_text, [](cfs_rule_t *r) { return &r->u.time.text; });
}

cfs_rule_t *cfs_build_end_time_rule(const char *text)
{
    return rule_with_text(CFS_RULE_END_TIME, text, [](cfs_rule_t *r) { return &r->u.end_time.text; });
}

cfs_rule_t *cfs_build_mkbranch_rule(const char *brtype, int override_flag)
{
    cfs_rule_t *rule = rule_with_text(CFS_RULE_MKBRANCH, brtype, [](cfs_rule_t *r) { return &r->u.mkbranch.brtype; });
    if (rule != nullptr)
        rule->u.mkbranch.override_flag = override_flag;
    return rule;
}

cfs_rule_t *cfs_build_end_mkbranch_rule(const char *brtype)
{
    return rule_with_text(CFS_RULE_END_MKBRANCH, brtype, [](cfs_rule_t *r) { return &r->u.end_mkbranch.brtype; });
}

cfs_rule_t *cfs_build_scope_rule(list_t *pnames, int nocopy)
{
    cfs_rule_t *rule = new_rule(CFS_RULE_LOAD);
    if (rule != nullptr) {
        // The list is taken over, not copied, so it and its names must have been made in the keep
        // area.
        rule->u.load.pnames = pnames;
        rule->u.load.nocopy = nocopy;
    }
    return rule;
}

cfs_rule_t *cfs_build_identity_rule(const char *kind, const char *id, const char *third)
{
    cfs_rule_t *rule = new_rule(CFS_RULE_IDENTITY);
    if (rule == nullptr)
        return nullptr;
    rule->u.identity.kind = keep_copy(kind);
    rule->u.identity.id = keep_copy(id);
    rule->u.identity.third = keep_copy(third);
    if ((kind != nullptr && rule->u.identity.kind == nullptr) || (id != nullptr && rule->u.identity.id == nullptr) ||
        (third != nullptr && rule->u.identity.third == nullptr))
        return nullptr;
    return rule;
}

cfs_rule_t *cfs_build_strm_rule(void) { return new_rule(CFS_RULE_STRM); }

cfs_rule_t *cfs_build_end_strm_rule(void) { return new_rule(CFS_RULE_END_STRM); }

cfs_selector_t *cfs_build_sel0(int kind) { return cfs_build_sel1(kind, nullptr); }

cfs_selector_t *cfs_build_sel1(int kind, const char *value) { return new_kind_value<cfs_selector_t>(kind, value); }

cfs_opt_t *cfs_build_opt0(int kind) { return new_kind_value<cfs_opt_t>(kind, nullptr); }
cfs_opt_t *cfs_build_opt1(int kind, const char *value) { return new_kind_value<cfs_opt_t>(kind, value); }
cfs_opt_t *cfs_build_elem_opt0(int kind) { return new_kind_value<cfs_opt_t>(kind, nullptr); }
cfs_opt_t *cfs_build_elem_opt1(int kind, const char *value) { return new_kind_value<cfs_opt_t>(kind, value); }

list_t *cfs_build_add_to_list(int keep, list_t *list, void *item)
{
    // The area choice matters only when the list is made; afterwards the list stays where it is. A
    // NULL item with a NULL list thus yields an empty list.
    if (list == nullptr)
        list = list_create(keep ? cfs_build.keep : cfs_build.scratch, 0);
    if (item != nullptr)
        list_append(list, item);
    return list;
}

char *cfs_build_string(int keep, const char *text, int strip)
{
    const stg_area_t area = keep ? cfs_build.keep : cfs_build.scratch;
    size_t len = strlen(text);
    if (strip) {
        // Whatever the outer characters are, they are dropped unchecked: a four-character quoted
        // ab gives ab, and a text of one or two characters gives an empty one.
        text += len > 0 ? 1 : 0;
        len = len >= 2 ? len - 2 : 0;
    }
    char *copy = static_cast<char *>(stg_alloc(area, (int)len + 1));
    if (copy != nullptr)
        strutl_ncpy(copy, text, len);
    return copy;
}

cfs_config_obj_t *cfs_build_config_obj(cfs_rule_t *rule, const char *pname, const tbs_oid_t *vob_oid,
                                       const tbs_oid_t *ver_oid)
{
    cfs_config_obj_t *obj = znew<cfs_config_obj_t>(cfs_build.keep);
    if (obj == nullptr || (obj->pname = stg_area_strdup(cfs_build.keep, pname != nullptr ? pname : "")) == nullptr)
        return nullptr;
    obj->vob_oid = *vob_oid;
    obj->ver_oid = *ver_oid;
    // Entries must be added before cfs_build_config_ht, which empties this list and gives the
    // count another meaning.
    obj->next = rule->u.elem.cr_list;
    rule->u.elem.cr_list = obj;
    rule->u.elem.cr_count++;
    return obj;
}

tbs_status_t cfs_build_config_ht(cfs_rule_t *rule)
{
    cfs_elem_rule_t *e = &rule->u.elem;
    const uint32_t n = e->cr_count;
    // The table size follows the number of entries: 5 give 3 buckets, 6 to 21 give 11, 22 to 253
    // give 127, and more give 511.
    const uint32_t buckets = n < 6 ? 3 : n < 22 ? 11 : n < 254 ? 127 : 511;
    e->cr_buckets = static_cast<cfs_config_obj_t **>(zalloc(cfs_build.keep, buckets * sizeof(cfs_config_obj_t *)));
    if (e->cr_buckets == nullptr)
        return TBS_ST_ERROR;
    // The list holds the newest entry first: pushing each onto the front of
    // its bucket leaves every bucket in the order the entries were added.
    while (e->cr_list != nullptr) {
        // The entries themselves are relinked, not copied, so the next pointer must be read before
        // it is overwritten with the bucket's head.
        cfs_config_obj_t *obj = e->cr_list;
        e->cr_list = obj->next;
        const uint32_t b = cfs_build_string_hash(obj->pname, buckets);
        obj->next = e->cr_buckets[b];
        e->cr_buckets[b] = obj;
    }
    // From here on the count is the modulus for finding a name's bucket: a rule with 7 entries now
    // holds 11.
    e->cr_count = buckets;
    return 0;
}

uint32_t cfs_build_string_hash(const char *text, uint32_t buckets) { return strutl_str_to_hash32(0, text) % buckets; }

tbs_status_t cfs_free(cfs_t **cfs)
{
    if (cfs != nullptr && *cfs != nullptr) {
        // The handle is copied out first because the spec lies inside the area being deleted.
        stg_area_t area = (*cfs)->area;
        stg_delete_area(&area);
    }
    return 0;
}

// The cursor is a plain number that owns no storage, so closing it just resets it to the position
// before rule 1.
tbs_status_t cfs_cursor_close(uint32_t *cursor)
{
    *cursor = 0;
    return 0;
}
