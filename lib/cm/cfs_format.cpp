// Config-spec formatting: rules back into config-spec text, the debugging
// dump of a whole spec, and the library's version banner.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "lib/cm/cfs.h"
#include "lib/cm/cfs_int.h"
#include "lib/cm/cfs_msg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/proc/date.h"
#include "lib/tbs/tbs_product.h"

namespace {

// Catalogue message idx formatted with its arguments, of any length.
std::string word(int idx, ...)
{
    // Short messages need one pass. A result of 255 characters still fits with its terminator; one
    // of 256 takes the second pass.
    char small[256];
    va_list args, again;
    va_start(args, idx);
    // The first formatting uses up args, so the second pass needs a copy taken beforehand.
    va_copy(again, args);
    const int n = imsg_vsnprintf(small, sizeof small, &_cfs_cm_msg_table, idx, args);
    va_end(args);
    std::string out;
    if (n < 0) {
        // A bad index was reported by the formatter.
    } else if ((size_t)n < sizeof small) {
        out.assign(small, (size_t)n);
    } else {
        // For 300 characters the string grows to 301 so the formatter has room for its terminator,
        // then is cut back to 300 to keep the terminator out of the text.
        out.resize((size_t)n + 1);
        imsg_vsnprintf(out.data(), out.size(), &_cfs_cm_msg_table, idx, again);
        out.resize((size_t)n);
    }
    va_end(again);
    return out;
}

tbs_status_t internal_error(int msg, int line)
{
    tbs_log_int_error(CFS_SUBSYS, &_tbs_cmsg_tbs_msg_table, msg, __FILE__, line, nullptr);
    return TBS_ST_ERROR;
}

// The catalogue word of each rule kind (-1: not a kind, named by number).
constexpr int KIND_WORDS[] = {
    CFS_MSG_KIND_NULL, CFS_MSG_KIND_ELEMENT, -1, -1, -1, -1, -1, CFS_MSG_KIND_TIME, CFS_MSG_KIND_END_TIME,
    CFS_MSG_KIND_MKBRANCH, CFS_MSG_KIND_END_MKBRANCH, CFS_MSG_KIND_LOAD, CFS_MSG_KIND_IDENTITY, CFS_MSG_KIND_STRM,
    CFS_MSG_KIND_END_STRM,
};
// The table is indexed by the kind's value, so the order of its entries counts. This catches a
// missing or surplus entry at the end but not two that are swapped.
static_assert(std::size(KIND_WORDS) == CFS_RULE_END_STRM + 1, "a word for every kind");

// The catalogue word of each selector kind (-1: a version selector is its value alone).
constexpr struct {
    // Found by searching on this field and not by position, so the entries can stand in any order.
    int kind;
    int msg;
} SEL_WORDS[] = {
    {CFS_SEL_NULL, CFS_MSG_SEL_NULL},     {CFS_SEL_VERSION, -1},           {CFS_SEL_CHECKEDOUT, CFS_MSG_SEL_CHECKEDOUT},
    {CFS_SEL_CONFIG, CFS_MSG_SEL_CONFIG}, {CFS_SEL_NONE, CFS_MSG_SEL_NONE}, {CFS_SEL_ERROR, CFS_MSG_SEL_ERROR},
};

std::string kind_word(int kind)
{
    // Negative numbers, numbers past the table and the -1 gaps inside it are all shown by number.
    // Kind 3, for instance, falls in a gap.
    if (kind >= 0 && (size_t)kind < std::size(KIND_WORDS) && KIND_WORDS[kind] >= 0)
        return word(KIND_WORDS[kind]);
    return word(CFS_MSG_KIND_UNKNOWN, (long)kind);
}

// The selector's word and its value, joined by a space when both are there.
std::string selector_text(const cfs_elem_rule_t &e)
{
    // A selector kind missing from the table is still shown, by its number, so formatting doesn't
    // fail on it.
    const auto *sel = std::find_if(std::begin(SEL_WORDS), std::end(SEL_WORDS),
                                   [&](const auto &s) { return s.kind == e.sel_kind; });
    std::string w;
    if (sel == std::end(SEL_WORDS))
        w = word(CFS_MSG_SEL_UNKNOWN, (long)e.sel_kind);
    else if (sel->msg >= 0)
        w = word(sel->msg);
    if (e.sel_value == nullptr)
        return w;
    // A version selector has no word, so its value stands alone with no space in front.
    return w.empty() ? std::string(e.sel_value) : w + " " + e.sel_value;
}

// Keeps null pointers away from the string conversions of the message formatter.
const char *or_empty(const char *s) { return s != nullptr ? s : ""; }

// Pieces of a rule's text joined by single spaces.
struct rule_text_t {
    std::string text;
    void add(const std::string &piece)
    {
        // Skipping empty pieces keeps doubled spaces out: "a", "" and "b" give "a b". A message
        // that couldn't be formatted comes as an empty piece too.
        if (piece.empty())
            return;
        if (!text.empty())
            text += ' ';
        text += piece;
    }
};

// The options that follow an element rule's selector in both forms.
void add_elem_options(rule_text_t &t, const cfs_elem_rule_t &e)
{
    if (e.nocheckout)
        t.add(word(CFS_MSG_OPT_NOCHECKOUT));
    // The flag marks a branch type given by the rule itself. A name without the flag was inherited
    // from elsewhere in the spec and gets its own wording.
    if (e.mkbranch)
        t.add(word(CFS_MSG_OPT_MKBRANCH, or_empty(e.brtype)));
    else if (e.brtype != nullptr && e.brtype[0] != '\0')
        t.add(word(CFS_MSG_OPT_MKBRANCH_INHERITED, e.brtype));
    if (e.ci)
        t.add(word(CFS_MSG_OPT_CI));
    // A time with its text is the rule's own and is shown as written. One with only a number was
    // inherited and must be turned into a date first.
    if (e.time_text != nullptr) {
        t.add(word(CFS_MSG_OPT_TIME, e.time_text));
    } else if (e.time != 0) {
        const char *date = date_fmt_token_date_time((time_t)e.time);
        // If the date can't be formatted, the number itself is shown. The temporary string behind
        // c_str() lives until the whole statement is done, so the pointer holds during the call.
        t.add(word(CFS_MSG_OPT_TIME_INHERITED, date != nullptr ? date : std::to_string(e.time).c_str()));
    }
    if (e.select)
        t.add(word(CFS_MSG_OPT_SELECT, or_empty(e.select_value)));
}

// The rule's text, or TBS_ST_ERROR for a kind outside the table.
tbs_status_t compose(const cfs_rule_t *rule, bool selector_only, std::string *out)
{
    // selector_only leaves out the kind word and, for an element rule, everything up to the
    // selector. The selector's options stay in both forms.
    rule_text_t t;
    if (!selector_only)
        t.add(kind_word(rule->kind));
    switch (rule->kind) {
    case CFS_RULE_ELEMENT: {
        const cfs_elem_rule_t &e = rule->u.elem;
        if (!selector_only) {
            if (e.file_only)
                t.add(word(CFS_MSG_OPT_FILE));
            if (e.dir_only)
                t.add(word(CFS_MSG_OPT_DIRECTORY));
            if (e.has_type)
                t.add(word(CFS_MSG_OPT_TYPE, or_empty(e.type_name)));
            // The pattern comes from the rule's text, not from the tail that matching uses; the
            // dump shows the tail separately.
            if (rule->text != nullptr)
                t.add(rule->text);
        }
        t.add(selector_text(e));
        add_elem_options(t, e);
        break;
    }
    case CFS_RULE_TIME:
        if (rule->u.time.text != nullptr)
            t.add(rule->u.time.text);
        break;
    case CFS_RULE_END_TIME:
        if (rule->u.end_time.text != nullptr)
            t.add(rule->u.end_time.text);
        break;
    case CFS_RULE_MKBRANCH:
        if (rule->u.mkbranch.brtype != nullptr)
            t.add(rule->u.mkbranch.brtype);
        if (rule->u.mkbranch.override_flag)
            t.add(word(CFS_MSG_OPT_OVERRIDE));
        break;
    case CFS_RULE_END_MKBRANCH:
        if (rule->u.end_mkbranch.brtype != nullptr)
            t.add(rule->u.end_mkbranch.brtype);
        break;
    case CFS_RULE_LOAD: {
        if (rule->u.load.nocopy)
            t.add(word(CFS_MSG_OPT_NOCOPY));
        cfs_each<const char>(rule->u.load.pnames, [&](const char *pname) { t.add(pname); });
        break;
    }
    case CFS_RULE_IDENTITY:
        // The identity's version isn't part of this text; the dump prints it.
        for (const char *s : {rule->u.identity.kind, rule->u.identity.id, rule->u.identity.third})
            if (s != nullptr)
                t.add(s);
        break;
    // These kinds have no operands. Their text is the kind word alone, and empty with
    // selector_only.
    case CFS_RULE_STRM:
    case CFS_RULE_END_STRM:
        break;
    default:
        // out is written only after the switch, so a failure leaves the caller's string as it was.
        return internal_error(TBS_MSG_UNEXPECTED, __LINE__);
    }
    *out = std::move(t.text);
    return 0;
}

// The rule record of rule n, or NULL after an internal error.
const cfs_rule_t *rule_of(const cfs_t *cfs, int n, int line)
{
    // n is known to be positive before it is cast and used as an index. The caller's line is
    // passed in so that the log points to the caller and not here.
    if (cfs == nullptr || n <= 0 || (uint32_t)n > cfs->nrules || cfs->rules[n] == nullptr) {
        internal_error(TBS_MSG_UNEXPECTED, line);
        return nullptr;
    }
    return cfs->rules[n];
}

// The text goes in as an argument and not as the format, so a percent sign in a pattern or path
// prints as it is. The caller supplies the line ends.
void print_line(const std::string &line) { imsg_print(IMSG_OUT, "%s", -1, line.c_str()); }

tbs_status_t dump_rule(const cfs_rule_t *rule)
{
    char buf[CFS_DUMP_BUF_SIZE];
    // The rule is formatted as it stands, without following its source. Text longer than the
    // buffer ends the dump of this rule before anything is printed.
    const tbs_status_t st = cfs_format_rule_p(rule, 0, 0, sizeof buf, buf);
    if (st != 0)
        return st;
    print_line(word(CFS_MSG_DUMP_RULE, (int)rule->num) + buf + "\n");
    char oid[TBS_UUID_STR_LEN];
    print_line(word(CFS_MSG_DUMP_PATTERN, tbs_oid_to_str(&rule->vob_oid, oid), or_empty(rule->tail), rule->prefix_len,
                    rule->wild ? word(CFS_MSG_DUMP_WILD).c_str() : "-"));
    switch (rule->kind) {
    case CFS_RULE_ELEMENT: {
        const cfs_elem_rule_t &e = rule->u.elem;
        // As in the formatted text, a time without its own text is labelled as inherited. Here the
        // raw number is printed, not a date.
        if (e.time != 0)
            print_line(word(e.time_text == nullptr ? CFS_MSG_DUMP_INHERITED_TIME : CFS_MSG_DUMP_TIME, e.time));
        if (!e.mkbranch && e.brtype != nullptr && e.brtype[0] != '\0')
            print_line(word(CFS_MSG_DUMP_INHERITED_MKBRANCH, e.brtype));
        break;
    }
    case CFS_RULE_TIME:
        print_line(word(CFS_MSG_DUMP_TIME, rule->u.time.time));
        break;
    case CFS_RULE_LOAD:
        if (rule->u.load.nocopy)
            print_line(word(CFS_MSG_DUMP_NOCOPY));
        if (rule->u.load.pnames != nullptr) {
            // The names are gathered into one string so that the whole list is printed as a single
            // line.
            std::string line = word(CFS_MSG_DUMP_LOAD_LIST);
            cfs_each<const char>(rule->u.load.pnames,
                                 [&](const char *pname) { line += word(CFS_MSG_DUMP_LOAD_NAME, pname); });
            print_line(line + "\n");
        }
        break;
    case CFS_RULE_IDENTITY:
        print_line(word(CFS_MSG_DUMP_IDENTITY, or_empty(rule->u.identity.kind), or_empty(rule->u.identity.id),
                        rule->u.identity.version));
        break;
    // These kinds have nothing to add to the text and pattern lines above. They are listed so that
    // only an unknown kind reaches the error.
    case CFS_RULE_END_TIME:
    case CFS_RULE_MKBRANCH:
    case CFS_RULE_END_MKBRANCH:
    case CFS_RULE_STRM:
    case CFS_RULE_END_STRM:
        break;
    default:
        return internal_error(TBS_MSG_UNEXPECTED, __LINE__);
    }
    return 0;
}

} // namespace

tbs_status_t cfs_format_rule_p(const cfs_rule_t *rule, int follow, int selector_only, int size, char *buf)
{
    // Follows one step only: the source's own source isn't looked at. Without a source the rule
    // itself is formatted.
    if (follow && rule->source != nullptr)
        rule = rule->source;
    std::string text;
    const tbs_status_t st = compose(rule, selector_only != 0, &text);
    if (st != 0)
        return st;
    // The terminator counts, so a text of 10 characters needs a size of 11. Text that doesn't fit
    // is refused, not cut.
    if (buf == nullptr || size <= 0 || text.size() + 1 > (size_t)size)
        return internal_error(TBS_MSG_BUFFER_SMALL, __LINE__);
    memcpy(buf, text.c_str(), text.size() + 1);
    return 0;
}

tbs_status_t cfs_format_rule(const cfs_t *cfs, int rule, int follow, int selector_only, int size, char *buf)
{
    if (cfs == nullptr)
        return internal_error(TBS_MSG_UNEXPECTED, __LINE__);
    // These two numbers stand for no slot in the spec, so they must be handled before rule_of,
    // which would log them as errors. cfs_frz_matched_rule_ref_info hands out CFS_RULE_CHECKEDOUT
    // in this way.
    if (rule == CFS_RULE_UNAVAILABLE || rule == CFS_RULE_CHECKEDOUT) {
        const std::string text = word(rule == CFS_RULE_UNAVAILABLE ? CFS_MSG_RULE_UNAVAILABLE : CFS_MSG_RULE_CHECKEDOUT);
        // A buffer too small for these fixed texts gives TBS_ST_ENAMETOOLONG without logging,
        // whereas a real rule's text gives a logged internal error.
        if (buf == nullptr || size <= 0 || strutl_cpy_buf(buf, text.c_str(), (size_t)size) != 0)
            return TBS_ST_ENAMETOOLONG;
        return 0;
    }
    const cfs_rule_t *r = rule_of(cfs, rule, __LINE__);
    if (r == nullptr)
        return TBS_ST_ERROR;
    return cfs_format_rule_p(r, follow, selector_only, size, buf);
}

tbs_status_t cfs_dump(const cfs_t *cfs)
{
    if (cfs == nullptr)
        return internal_error(TBS_MSG_UNEXPECTED, __LINE__);
    char uuid[TBS_UUID_STR_LEN];
    print_line(word(CFS_MSG_DUMP_AREA, (unsigned)(uintptr_t)cfs->area));
    print_line(word(CFS_MSG_DUMP_VIEW, tbs_uuid_to_str(&cfs->view_uuid, uuid)));
    print_line(word(CFS_MSG_DUMP_NUM_RULES, (int)cfs->nrules));
    for (uint32_t n = 1; n <= cfs->nrules; n++) {
        print_line("\n");
        // The first rule that fails, an empty slot included, ends the dump with its status. What
        // was printed before it remains.
        const tbs_status_t st = cfs_dump_rule_p(cfs->rules[n]);
        if (st != 0)
            return st;
    }
    return 0;
}

tbs_status_t cfs_dump_rule(const cfs_t *cfs, int rule)
{
    const cfs_rule_t *r = rule_of(cfs, rule, __LINE__);
    return r != nullptr ? dump_rule(r) : TBS_ST_ERROR;
}

tbs_status_t cfs_dump_rule_p(const cfs_rule_t *rule)
{
    if (rule == nullptr)
        return internal_error(TBS_MSG_UNEXPECTED, __LINE__);
    return dump_rule(rule);
}

// The library name is repeated in libnorvikcm_sprintf_verid; change both together so the two
// banners agree.
void libnorvikcm_print_verid(void) { tbs_print_verid("libnorvikcm", TBS_BUILD_STAMP); }

char *libnorvikcm_sprintf_verid(char *buf) { return tbs_sprintf_verid(buf, "libnorvikcm", TBS_BUILD_STAMP); }
