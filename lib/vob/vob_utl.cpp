// The repository metadata vocabulary: the catalogue built from the lists of
// vob_utl_texts.h, the converters over it, and the name helpers.
#include "lib/vob/vob_utl.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/proc/date.h"
#include "lib/platform/rgy.h"
#include "lib/tbs/tbs_product.h"
#include "lib/vob/vob_types.h"
#include "lib/vob/vob_utl_texts.h"

namespace {

// --- The catalogue -------------------------------------------------------------------------------

#define UTL_TEXT(code, text, ...) text,
#define UTL_NAME(name, ...) name,
// Rows of UTL_OPS carry two texts, so that list is expanded twice into the catalogue, once for
// each column.
#define UTL_OP_SHORT(code, short_name, long_name) short_name,
#define UTL_OP_LONG(code, short_name, long_name) long_name,
#define UTL_CODE(code, ...) code,
// Turns each row of a list into +1, so that a list can be counted in a constant expression.
#define UTL_ONE(...) +1

// The position of a text is its identity: the families and the enumeration further down compute
// indexes from this order. Each family's texts are followed directly by its unknown text, and a
// new text has to go in at the same place here and there. The texts are formats, hence the doubled
// percent signs: "%%misc(%s)" with "x" prints %misc(x).
const char *const utl_texts[] = {
    UTL_MTYPES(UTL_TEXT) "**unknown meta type (%ld)**",
    UTL_OBJSEL_KINDS(UTL_TEXT) "**unknown object selector kind (%ld)**",
    UTL_EVKINDS(UTL_TEXT) "**unknown event kind (%ld)**",
    UTL_POOLKINDS(UTL_TEXT) "**unknown pool kind (%ld)**",
    UTL_POOLKIND_NAMES(UTL_TEXT) "unknown_pool_kind_%d",
    UTL_OCCURS(UTL_TEXT) "**unknown occurs value (%ld)**",
    UTL_GLOBALNESS(UTL_TEXT) "**unknown globalness value (%ld)**",
    UTL_MERGETYPES(UTL_TEXT) "**unknown mergetype value (%ld)**",
    UTL_TRKINDS(UTL_TEXT) "**unknown trigger kind value (%ld)**",
    UTL_TRACTION_KINDS(UTL_TEXT) "**unknown trigger action kind value (%ld)**",
    UTL_MASTER_KINDS(UTL_TEXT) "**unknown master kind value (%ld)**",
    UTL_REPLICA_PRESERVE(UTL_TEXT) "**null preserve mode**",
    UTL_NAMEGEN_RULES(UTL_TEXT) "**unknown namegen rule value (%ld)**",
    UTL_MTYPE_CLASSES(UTL_TEXT) "unknown_mtype_class_str_%d",
    UTL_SCHED_PRIORITIES(UTL_TEXT) "unknown_priority_value_%d",
    UTL_PROCESS_STATUSES(UTL_TEXT) "unknown_process_app_status_%d",
    UTL_PROCDEF_OPS(UTL_TEXT) "unknown_procdef_op_%d",
    UTL_STG_ITEMS(UTL_TEXT) "**unknown VOB storage item (%ld)**",
    UTL_PROPERTIES(UTL_TEXT) "**unknown property (%ld)**",
    UTL_OPS(UTL_OP_SHORT) "**unknown operation kind value (%ld)**",
    UTL_OPS(UTL_OP_LONG) "**unknown operation kind value (%ld)**",
    "**null oplog op**",
    UTL_OPLOG_OPS(UTL_NAME) "**unknown oplog op value (%ld)**",
    // Condition items.
    "** null %%condition item type **",
    "%%control_object(%s:%s)",
    "%%op_arg(%%pvar,%s)",
    "%%op_arg(%%property,%s)",
    "%%op_arg(%%from_state,%s)",
    "%%op_arg(%%to_state,%s)",
    "%%op_ag(%%from_sttype,%s)",
    "%%op_arg(%%to_sttype,%s)",
    "%%invoked_by_process()",
    "%%misc(%s)",
    "** unknown %%condition item type **",
    // Policy ACL types and the other words the text-to-code converters read.
    "vob",
    "element",
    "policy",
    "rolemap",
    "preop",
    "postop_ok",
    "postop_fail",
    "basic",
    "perl",
    "invoked_by_process",
    "none",
    "modactivity",
    // The helpers' messages.
    "String buffer too small.\n",
    "Unable to determine registry region - %s\n",
    "Unable to determine view uuid for view tag \"%s\"\n",
    "Attempt to get host's network region failed: %s.\n",
    "<no-tag-in-region>",
    "No policy ACL type for meta type \"%s\".\n",
};
constexpr int UTL_TEXT_COUNT = (int)(sizeof utl_texts / sizeof utl_texts[0]);

// Catalogue message numbers 1 to UTL_TEXT_COUNT.
struct utl_numbers_t {
    uint16_t n[sizeof utl_texts / sizeof utl_texts[0]];
};
// Message numbers start at 1 while array indexes start at 0, so the text at index 0 has number 1.
constexpr utl_numbers_t utl_make_numbers()
{
    utl_numbers_t t{};
    for (int i = 0; i < UTL_TEXT_COUNT; i++)
        t.n[i] = (uint16_t)(i + 1);
    return t;
}
constexpr utl_numbers_t utl_numbers = utl_make_numbers();

} // namespace

// The calls below name a message by its zero-based index in utl_texts, not by the number stored
// beside it.
const imsg_msg_table_t _utl_vob_msg_table = imsg_catalogue("vob", "vob", 1, utl_texts, utl_numbers.n);

namespace {

// --- Families ------------------------------------------------------------------------------------

// One numbering: its codes in catalogue order from index base, the unknown
// text right after them, taking an int (%d) or a long (%ld).
struct utl_family_t {
    // Parallel to the texts: the text of codes[i] is at catalogue index base + i.
    const int *codes;
    int count;
    int base;
    // Tells which type the unknown text's conversion expects; passing a long to %d, or an int to
    // %ld, would be undefined.
    bool int_arg;
    constexpr int unknown() const { return base + count; }
    // The catalogue index of code's text, or of the unknown text.
    constexpr int index(long code) const
    {
        // A linear search, so codes may have gaps and need no sorting. If a code were listed
        // twice, its first text would be used.
        for (int i = 0; i < count; i++)
            if (codes[i] == code)
                return base + i;
        return unknown();
    }
};

// These arrays expand the same lists as the catalogue, which keeps each code in step with its text
// when a row is added or removed.
constexpr int mtype_codes[] = {UTL_MTYPES(UTL_CODE)};
constexpr int objsel_codes[] = {UTL_OBJSEL_KINDS(UTL_CODE)};
constexpr int evkind_codes[] = {UTL_EVKINDS(UTL_CODE)};
constexpr int poolkind_codes[] = {UTL_POOLKINDS(UTL_CODE)};
constexpr int poolkind_name_codes[] = {UTL_POOLKIND_NAMES(UTL_CODE)};
constexpr int occurs_codes[] = {UTL_OCCURS(UTL_CODE)};
constexpr int globalness_codes[] = {UTL_GLOBALNESS(UTL_CODE)};
constexpr int mergetype_codes[] = {UTL_MERGETYPES(UTL_CODE)};
constexpr int trkind_codes[] = {UTL_TRKINDS(UTL_CODE)};
constexpr int traction_codes[] = {UTL_TRACTION_KINDS(UTL_CODE)};
constexpr int master_codes[] = {UTL_MASTER_KINDS(UTL_CODE)};
constexpr int preserve_codes[] = {UTL_REPLICA_PRESERVE(UTL_CODE)};
constexpr int namegen_codes[] = {UTL_NAMEGEN_RULES(UTL_CODE)};
constexpr int mtype_class_codes[] = {UTL_MTYPE_CLASSES(UTL_CODE)};
constexpr int sched_codes[] = {UTL_SCHED_PRIORITIES(UTL_CODE)};
constexpr int process_codes[] = {UTL_PROCESS_STATUSES(UTL_CODE)};
constexpr int procdef_codes[] = {UTL_PROCDEF_OPS(UTL_CODE)};
constexpr int stg_item_codes[] = {UTL_STG_ITEMS(UTL_CODE)};
constexpr int property_codes[] = {UTL_PROPERTIES(UTL_CODE)};
constexpr int op_codes[] = {UTL_OPS(UTL_CODE)};

// Takes the array by reference, so a plain pointer is rejected at compile time instead of giving a
// wrong count.
template <size_t N>
constexpr int count_of(const int (&)[N])
{
    return (int)N;
}

constexpr utl_family_t fam_mtype{mtype_codes, count_of(mtype_codes), 0, false};
// A family starts just past the unknown text of the one before. The 45 meta-types occupy indexes 0
// to 44 and their unknown text 45, so the object-selector kinds begin at 46.
constexpr utl_family_t next(const utl_family_t &prev, const int *codes, int count, bool int_arg)
{
    return utl_family_t{codes, count, prev.unknown() + 1, int_arg};
}
#define UTL_FAMILY(name, prev, codes, int_arg) constexpr utl_family_t name = next(prev, codes, count_of(codes), int_arg)
// Each line names its predecessor, and the chain has to follow the order of utl_texts. A family
// inserted in one place but not the other would shift the texts of those after it.
UTL_FAMILY(fam_objsel, fam_mtype, objsel_codes, false);
UTL_FAMILY(fam_evkind, fam_objsel, evkind_codes, false);
UTL_FAMILY(fam_poolkind, fam_evkind, poolkind_codes, false);
// True goes with the families whose unknown text ends in %d; the others take a long.
UTL_FAMILY(fam_poolkind_name, fam_poolkind, poolkind_name_codes, true);
UTL_FAMILY(fam_occurs, fam_poolkind_name, occurs_codes, false);
UTL_FAMILY(fam_globalness, fam_occurs, globalness_codes, false);
UTL_FAMILY(fam_mergetype, fam_globalness, mergetype_codes, false);
UTL_FAMILY(fam_trkind, fam_mergetype, trkind_codes, false);
UTL_FAMILY(fam_traction, fam_trkind, traction_codes, false);
UTL_FAMILY(fam_master, fam_traction, master_codes, false);
UTL_FAMILY(fam_preserve, fam_master, preserve_codes, false);
UTL_FAMILY(fam_namegen, fam_preserve, namegen_codes, false);
UTL_FAMILY(fam_mtype_class, fam_namegen, mtype_class_codes, true);
UTL_FAMILY(fam_sched, fam_mtype_class, sched_codes, true);
UTL_FAMILY(fam_process, fam_sched, process_codes, true);
UTL_FAMILY(fam_procdef, fam_process, procdef_codes, true);
UTL_FAMILY(fam_stg_item, fam_procdef, stg_item_codes, false);
UTL_FAMILY(fam_property, fam_stg_item, property_codes, false);
UTL_FAMILY(fam_op, fam_property, op_codes, false);
// Uses the same codes as fam_op, but its base lies at the second expansion of UTL_OPS, where the
// long names are.
UTL_FAMILY(fam_op_long, fam_op, op_codes, false);
#undef UTL_FAMILY

// Replication-log operations: several codes share a name.
constexpr int OPLOG_NULL = fam_op_long.unknown() + 1;
// Counts names, not codes, because a row gives one name followed by all the codes that share it.
constexpr int OPLOG_NAMES = 0 UTL_OPLOG_OPS(UTL_ONE);
constexpr int OPLOG_UNKNOWN = OPLOG_NULL + 1 + OPLOG_NAMES;
// Codes 0 to 218 index the table directly.
constexpr int OPLOG_CODES = 219;
struct oplog_table_t {
    int16_t index[OPLOG_CODES];
};
constexpr oplog_table_t make_oplog_table()
{
    oplog_table_t t{};
    // Everything starts out as unknown, so that codes missing from the list still lead to a text.
    for (int16_t &i : t.index)
        i = (int16_t)OPLOG_UNKNOWN;
    t.index[0] = (int16_t)OPLOG_NULL;
    // Follows the names through the catalogue: it moves on once per row, however many codes the
    // row has, so those codes end up with the same index. Since the table is a constant
    // expression, a listed code outside it fails to compile.
    int at = OPLOG_NULL + 1;
#define UTL_OPLOG_FILL(name, ...)                                                                                 \
    for (int code : {__VA_ARGS__})                                                                                \
        t.index[code] = (int16_t)at;                                                                              \
    at++;
    UTL_OPLOG_OPS(UTL_OPLOG_FILL)
#undef UTL_OPLOG_FILL
    return t;
}
constexpr oplog_table_t oplog_table = make_oplog_table();

// The fixed texts after the families.
enum : int {
    // From here on the order repeats the tail of utl_texts, one enumerator for each text.
    ITEM_NULL = OPLOG_UNKNOWN + 1,
    ITEM_CONTROL,
    ITEM_PVAR,
    ITEM_PROPERTY,
    ITEM_FROM_STATE,
    ITEM_TO_STATE,
    ITEM_FROM_STTYPE,
    ITEM_TO_STTYPE,
    ITEM_INVOKED,
    ITEM_MISC,
    ITEM_UNKNOWN,
    WORD_VOB,
    WORD_ELEMENT,
    WORD_POLICY,
    WORD_ROLEMAP,
    WORD_PREOP,
    WORD_POSTOP_OK,
    WORD_POSTOP_FAIL,
    WORD_BASIC,
    WORD_PERL,
    WORD_INVOKED_BY_PROCESS,
    WORD_NONE,
    WORD_MODACTIVITY,
    MSG_BUFFER_TOO_SMALL,
    MSG_NO_REGION,
    MSG_NO_VIEW_UUID,
    MSG_REGION_FAILED,
    MSG_NO_TAG,
    MSG_NO_POLICY_ACL_TYPE,
    UTL_FIXED_END
};
// This compares totals, so it catches a text added on one side alone. Two swapped entries would
// still pass; their order has to be kept by hand.
static_assert(UTL_FIXED_END == UTL_TEXT_COUNT, "every catalogue text has its index");

// The object-selector kind of each meta-type.
constexpr int mtype_objsel[] = {
#define UTL_MTYPE_KIND(code, text, kind) kind,
    UTL_MTYPES(UTL_MTYPE_KIND)
#undef UTL_MTYPE_KIND
};
// mtype_objsel is indexed by the meta-type itself, which works as long as each code equals its
// position in the list.
static_assert(mtype_codes[count_of(mtype_codes) - 1] == count_of(mtype_codes) - 1, "meta-types run 0 to 44");

// Static buffers of the converters.
constexpr size_t UTL_BUF = 256;
// A result stays valid until the next call that writes here, so a caller who needs two names at
// once must copy the first.
char mtype_buf[UTL_BUF]; // shared with the ACL-type converter's fallback

// Formats catalogue text index into buf: the unknown text of a family with
// the code (as its format asks), any other as it is.
const char *format(char *buf, const utl_family_t &f, long code)
{
    // The index tells whether the code was found. A known text is printed without arguments, and
    // the unknown text gets the code in the width that its conversion reads.
    const int idx = f.index(code);
    if (idx != f.unknown())
        imsg_snprintf(buf, UTL_BUF, &_utl_vob_msg_table, idx);
    else if (f.int_arg)
        imsg_snprintf(buf, UTL_BUF, &_utl_vob_msg_table, idx, (int)code);
    else
        imsg_snprintf(buf, UTL_BUF, &_utl_vob_msg_table, idx, code);
    return buf;
}

// Whether text equals catalogue text index (formatted first, so that a
// translated catalogue is read as it is printed).
bool is_text(const char *text, int idx)
{
    // Formatting also turns the doubled percent signs into single ones. The comparison is exact,
    // with case significant and no abbreviations.
    char buf[UTL_BUF];
    imsg_snprintf(buf, sizeof buf, &_utl_vob_msg_table, idx);
    return strcmp(text, buf) == 0;
}

// The first code, in the given order, whose text is text; 0 for none.
int first_match(const utl_family_t &f, const char *text, const int *order, int n)
{
    // Null and unmatched text both give 0, so a caller can't tell them from a match on code 0.
    if (text == nullptr)
        return 0;
    // Several codes may share a text, so the order given by the caller decides which one is
    // returned.
    for (int i = 0; i < n; i++)
        if (is_text(text, f.index(order[i])))
            return order[i];
    return 0;
}

// The same over every code of the family, skipping the first skip ones.
int first_match(const utl_family_t &f, const char *text, int skip = 0)
{
    // The pointer and the count move together, so the search still ends at the family's last code.
    // Texts of skipped codes are not recognised.
    return first_match(f, text, f.codes + skip, f.count - skip);
}

// Takes the caller's file and line so that the log entry points to the function that ran out of
// room and not to this helper.
void log_too_small(const char *file, int line)
{
    tbs_log_int_error("vob", &_utl_vob_msg_table, MSG_BUFFER_TOO_SMALL, file, line, nullptr);
}

} // namespace

// --- Meta-types and object selectors ------------------------------------------------------------

const char *utl_mtype_to_str(long mtype) { return format(mtype_buf, fam_mtype, mtype); }

int utl_str_to_mtype(const char *text)
{
    // "view private object" is 19, "derived object" 9, "activity" 28: the first match wins.
    static constexpr int order[] = {0,  1,  2,  3,  4,  5,  7,  8,  6,  9,  10, 11, 12, 13, 14, 15, 16,
                                    17, 19, 21, 23, 22, 26, 20, 18, 24, 25, 27, 28, 29, 30, 31, 32, 33,
                                    34, 37, 39, 35, 43, 44, 36, 40, 42};
    // The order leaves out 38 and 41, so these two codes are never returned, although
    // utl_mtype_to_str accepts them.
    return first_match(fam_mtype, text, order, count_of(order));
}

int utl_mtype_to_objsel_kind(long mtype)
{
    // Codes outside the table, negative ones included, give 0.
    return mtype >= 0 && mtype < count_of(mtype_objsel) ? mtype_objsel[mtype] : 0;
}

// Written out by hand because the mapping is many to one: kinds 18 and 34 to 38 all become 28.
// Converting a kind to a meta-type and back can therefore end at a different kind.
int utl_objsel_kind_to_mtype(long kind)
{
    switch (kind) {
    case 4: case 41: case 42: return 1;
    case 5: return 10;
    case 6: return 12;
    case 7: return 15;
    case 8: return 14;
    case 9: return 13;
    case 10: return 16;
    case 11: return 20;
    case 12: return 18;
    case 13: return 17;
    case 14: return 24;
    case 17: return 27;
    case 18: case 34: case 35: case 36: case 37: case 38: return 28;
    case 19: return 29;
    case 20: return 30;
    case 21: return 31;
    case 22: return 32;
    case 23: case 39: return 33;
    case 24: return 34;
    case 26: return 2;
    case 27: return 5;
    case 28: return 3;
    case 29: return 8;
    case 30: return 6;
    case 31: return 9;
    case 32: return 11;
    case 33: return 7;
    case 44: return 43;
    case 45: return 44;
    // Kinds within the numbering that have no meta-type, such as 15 or 25, end here as well as
    // unknown ones.
    default: return 0;
    }
}

const char *utl_objsel_kind_to_str(long kind)
{
    static char buf[UTL_BUF];
    return format(buf, fam_objsel, kind);
}

// The first kind in the list is skipped, so its text gives 0 like any unmatched one.
int utl_str_to_objsel_kind(const char *text) { return first_match(fam_objsel, text, 1); }

const char *utl_item_sel_to_str(const utl_item_sel_t *item)
{
    static char buf[UTL_BUF];
    // A missing text is printed as an empty one, since the formats below pass it to %s.
    const char *text = item->text != nullptr ? item->text : "";
    switch (item->type) {
    case 0:
        imsg_snprintf(buf, sizeof buf, &_utl_vob_msg_table, ITEM_NULL);
        break;
    case 1: {
        // A local buffer, so the result of an earlier utl_objsel_kind_to_str call is left alone.
        // The item's number is a meta-type and is converted to a selector kind before it is named.
        char kind[UTL_BUF];
        format(kind, fam_objsel, utl_mtype_to_objsel_kind(item->number));
        imsg_snprintf(buf, sizeof buf, &_utl_vob_msg_table, ITEM_CONTROL, kind, text);
        break;
    }
    case 2: case 3: case 4: case 5: case 6: case 7:
        // Types 2 to 7 run parallel to the enumerators from ITEM_PVAR to ITEM_TO_STTYPE: type 5
        // gives ITEM_PVAR + 3, which is ITEM_TO_STATE. Reordering those enumerators would print
        // the wrong item.
        imsg_snprintf(buf, sizeof buf, &_utl_vob_msg_table, ITEM_PVAR + item->type - 2, text);
        break;
    case 8:
        // One type covers two forms, told apart by the text: the word invoked_by_process gets its
        // own form and other texts are shown as misc.
        if (is_text(text, WORD_INVOKED_BY_PROCESS))
            imsg_snprintf(buf, sizeof buf, &_utl_vob_msg_table, ITEM_INVOKED);
        else
            imsg_snprintf(buf, sizeof buf, &_utl_vob_msg_table, ITEM_MISC, text);
        break;
    default:
        imsg_snprintf(buf, sizeof buf, &_utl_vob_msg_table, ITEM_UNKNOWN);
        break;
    }
    return buf;
}

// The result has three values: 0 for text that is not understood, 1 for the word none, with *type
// 0, and 2 when *type holds a meta-type.
int utl_str_to_pvar_type(const char *text, uint8_t *type)
{
    *type = 0;
    if (text == nullptr)
        return 0;
    if (is_text(text, WORD_NONE))
        return 1;
    const int kind = utl_str_to_objsel_kind(text);
    if (kind == 0)
        return 0;
    *type = (uint8_t)utl_objsel_kind_to_mtype(kind);
    // A selector kind may be recognised and still have no meta-type; that counts as failure too.
    return *type != 0 ? 2 : 0;
}

// --- Other families -------------------------------------------------------------------------------

#define UTL_TO_STR(name, family)                                                                                  \
    const char *name(long code)                                                                                   \
    {                                                                                                             \
        static char buf[UTL_BUF];                                                                                 \
        return format(buf, family, code);                                                                         \
    }
// Each converter has its own static buffer. Results of two different converters can be used
// together, but a second call of the same one overwrites the first result, also across threads.
UTL_TO_STR(utl_property_to_str, fam_property)
UTL_TO_STR(utl_stg_item_to_str, fam_stg_item)
UTL_TO_STR(utl_evkind_to_str, fam_evkind)
UTL_TO_STR(utl_poolkind_to_str, fam_poolkind)
UTL_TO_STR(utl_poolkind_to_name, fam_poolkind_name)
UTL_TO_STR(utl_occurs_to_str, fam_occurs)
UTL_TO_STR(utl_globalness_to_str, fam_globalness)
UTL_TO_STR(utl_mergetype_to_str, fam_mergetype)
UTL_TO_STR(utl_trkind_to_str, fam_trkind)
UTL_TO_STR(utl_traction_kind_to_str, fam_traction)
UTL_TO_STR(utl_master_kind_to_str, fam_master)
UTL_TO_STR(utl_replica_preserve_to_str, fam_preserve)
UTL_TO_STR(utl_process_strerror, fam_process)
UTL_TO_STR(utl_op_to_str, fam_op)
UTL_TO_STR(utl_op_to_long_str, fam_op_long)
UTL_TO_STR(utl_mtype_class_to_str, fam_mtype_class)
UTL_TO_STR(utl_procdef_op_to_str, fam_procdef)
UTL_TO_STR(utl_namegen_rule_to_str, fam_namegen)
UTL_TO_STR(utl_sched_priority_to_str, fam_sched)
#undef UTL_TO_STR

int utl_str_to_property(const char *text)
{
    // Built once from the catalogue as it is printed, then looked up.
    static const std::unordered_map<std::string, int> names = [] {
        std::unordered_map<std::string, int> m;
        char buf[UTL_BUF];
        // Starts at 1, so the text of the first property is not accepted as input.
        for (int i = 1; i < fam_property.count; i++) {
            imsg_snprintf(buf, sizeof buf, &_utl_vob_msg_table, fam_property.base + i);
            // emplace keeps the entry already present, so if two properties share a text the
            // earlier one wins, as in first_match.
            m.emplace(buf, fam_property.codes[i]);
        }
        return m;
    }();
    // Tested before the lookup, because find builds a std::string from the pointer.
    if (text == nullptr)
        return 0;
    const auto it = names.find(text);
    return it != names.end() ? it->second : 0;
}

int utl_str_to_op(const char *text)
{
    if (text == nullptr)
        return 0;
    for (int i = 1; i < fam_op.count; i++) {
        const int code = fam_op.codes[i];
        // Codes 121, 122 and those above 131 can be printed but are not accepted as input; the
        // search goes on past them, so a later code with the same text may still match.
        if ((code <= 120 || (code >= 123 && code <= 131)) && is_text(text, fam_op.base + i))
            return code;
    }
    // modactivity is an additional spelling of operation 63, tried once the regular names have
    // failed.
    return is_text(text, WORD_MODACTIVITY) ? 63 : 0;
}

const char *utl_oplog_op_to_str(long op)
{
    static char buf[UTL_BUF];
    // The range is tested before indexing. Code 0 has its own null text, and codes in range but
    // not listed were set to unknown when the table was made.
    const int idx = op >= 0 && op < OPLOG_CODES ? oplog_table.index[op] : OPLOG_UNKNOWN;
    imsg_snprintf(buf, sizeof buf, &_utl_vob_msg_table, idx, op);
    return buf;
}

int utl_str_to_procdef_op(const char *text) { return first_match(fam_procdef, text, 1); }

int utl_str_to_mtype_class(const char *text) { return first_match(fam_mtype_class, text, 1); }

int utl_str_to_sched_priority(const char *text) { return first_match(fam_sched, text, 1); }

namespace {

// The code of the first word of a list that text is, 0 for none.
int word_code(const char *text, std::initializer_list<std::pair<int, int>> words)
{
    if (text == nullptr)
        return 0;
    // The words are tried in the order given, each against its catalogue text.
    for (const auto &[idx, code] : words)
        if (is_text(text, idx))
            return code;
    return 0;
}

} // namespace

int utl_str_to_procdef_action_type(const char *text)
{
    return word_code(text, {{WORD_PREOP, 1}, {WORD_POSTOP_OK, 2}, {WORD_POSTOP_FAIL, 3}});
}

int utl_str_to_procdef_exec_type(const char *text) { return word_code(text, {{WORD_BASIC, 2}, {WORD_PERL, 1}}); }

int utl_str_to_policy_acl_type(const char *text)
{
    // The results are meta-types: 1 repository, 5 file element, 43 policy, 44 rolemap. Directories
    // have no word of their own, in keeping with utl_get_obj_acl_from_policy_info, which looks
    // them up as file elements.
    return word_code(text, {{WORD_VOB, 1}, {WORD_ELEMENT, 5}, {WORD_POLICY, 43}, {WORD_ROLEMAP, 44}});
}

// Five element and version codes share the word element, so converting the text back gives 5 for
// each of them.
const char *utl_policy_acl_type_to_str(long mtype)
{
    static char buf[UTL_BUF];
    int idx = 0;
    switch (mtype) {
    case VOB_MTYPE_VOB: idx = WORD_VOB; break;
    case VOB_MTYPE_DIR_ELEM: case VOB_MTYPE_DIR_VERSION: case VOB_MTYPE_FILE_ELEM: case VOB_MTYPE_DO_VERSION: case VOB_MTYPE_VERSION: idx = WORD_ELEMENT; break;
    case VOB_MTYPE_POLICY: idx = WORD_POLICY; break;
    case VOB_MTYPE_ROLEMAP: idx = WORD_ROLEMAP; break;
    default:
        // The message is printed here and the result is null, which callers have to test before
        // using it as a string. Naming the meta-type overwrites mtype_buf.
        imsg_print(IMSG_ERROR, &_utl_vob_msg_table, MSG_NO_POLICY_ACL_TYPE, utl_mtype_to_str(mtype));
        return nullptr;
    }
    imsg_snprintf(buf, sizeof buf, &_utl_vob_msg_table, idx);
    return buf;
}

// --- Helpers ------------------------------------------------------------------------------------

tbs_status_t utl_concat_pname(const char *dir, const char *leaf, int size, char *buf)
{
    // The size is checked before the cast, which would turn a negative int into a huge size_t. A
    // slash goes in unconditionally: "/a/" and "b" give "/a//b".
    if (size <= 0 || strutl_concat(buf, (size_t)size, 3, dir, "/", leaf) != 0) {
        log_too_small(__FILE__, __LINE__);
        return TBS_ST_ENAMETOOLONG;
    }
    return 0;
}

// Picks the best name available: the tag, then host:path, then the path alone, then the identifier
// in text form. A host without a path is ignored.
tbs_status_t utl_view_info_to_view_id(const char *tag, const char *host, const char *path, const tbs_uuid_t *uuid,
                                      int size, char *buf)
{
    const auto given = [](const char *s) { return s != nullptr && *s != '\0'; };
    // Starts as a failure, so a size of zero or less reaches the error below without buf being
    // touched.
    int cut = 1;
    if (size > 0) {
        if (given(tag)) {
            cut = strutl_cpy_buf(buf, tag, (size_t)size);
        } else if (given(host) && given(path)) {
            cut = strutl_concat(buf, (size_t)size, 3, host, ":", path);
        } else if (given(path)) {
            cut = strutl_cpy_buf(buf, path, (size_t)size);
        } else if (uuid != nullptr) {
            char text[TBS_UUID_STR_LEN];
            cut = strutl_cpy_buf(buf, tbs_uuid_to_str(uuid, text), (size_t)size);
        } else {
            // With nothing to go by, the result is an empty string and still a success.
            cut = strutl_cpy_buf(buf, "", (size_t)size);
        }
    }
    if (cut != 0) {
        log_too_small(__FILE__, __LINE__);
        return TBS_ST_ENAMETOOLONG;
    }
    return 0;
}

tbs_status_t utl_view_tag_to_viewuuid(const char *tag, tbs_uuid_t *uuid)
{
    int region = 0;
    const tbs_status_t st = rgy_get_default_region(&region);
    if (st != 0) {
        // Failures are reported here and reduced to TBS_ST_ERROR, so callers need not print the
        // cause again and can't learn it from the status.
        imsg_print(IMSG_ERROR, &_utl_vob_msg_table, MSG_NO_REGION, tbs_strerror(st));
        return TBS_ST_ERROR;
    }
    if (rgy_getuuid_by_string(RGY_CLASS_VIEW_TAG, region, RGY_KEY_TAG, tag, RGY_KEY_VIEW_UUID, uuid) != 0) {
        imsg_print(IMSG_ERROR, &_utl_vob_msg_table, MSG_NO_VIEW_UUID, tag != nullptr ? tag : "");
        return TBS_ST_ERROR;
    }
    return 0;
}

tbs_status_t utl_view_uuid_to_tag(const tbs_uuid_t *uuid, int size, char *buf)
{
    int region = 0;
    tbs_status_t st = rgy_get_default_region(&region);
    if (st != 0) {
        imsg_print(IMSG_ERROR, &_utl_vob_msg_table, MSG_REGION_FAILED, tbs_strerror(st));
        return TBS_ST_ERROR;
    }
    st = rgy_getstring_by_uuid(RGY_CLASS_VIEW_TAG, region, RGY_KEY_VIEW_UUID, uuid, RGY_FIELD_TAG,
                               size > 0 ? (size_t)size : 0, buf);
    // A view without a tag in this region is not an error: buf receives a placeholder text and the
    // status is 0, so a caller must not take every result for a real tag.
    if (st == TBS_ST_NOT_FOUND) {
        if (size > 0)
            imsg_snprintf(buf, (size_t)size, &_utl_vob_msg_table, MSG_NO_TAG);
        return 0;
    }
    // Other registry failures are passed on as they are and without a message, unlike a failure to
    // find the region.
    return st;
}

// Splits text of the form kind:name@vob, where the kind and the repository may be missing. A
// missing kind leaves default_kind, a missing repository an empty string.
tbs_status_t utl_parse_objsel(const char *text, int default_kind, int *kind, int name_size, char *name,
                              int vob_size, char *vob)
{
    std::string_view rest = text != nullptr ? text : "";
    *kind = default_kind;
    const size_t colon = rest.find(':');
    // A longer prefix is not tried as a kind. The comparison is with the first colon, so later
    // ones remain in the name.
    if (colon != std::string_view::npos && colon <= 256) {
        const std::string head(rest.substr(0, colon));
        const int k = utl_str_to_objsel_kind(head.c_str());
        // The prefix is removed if it names a kind. Otherwise the colon belongs to the name: an
        // unknown "foo:bar" stays whole and keeps the default kind.
        if (k != 0) {
            *kind = k;
            rest.remove_prefix(colon + 1);
        }
    }
    std::string_view n = rest, v;
    // For kind 0, kind 1 and a repository selector an "@" is an ordinary character of the name.
    if (*kind != 0 && *kind != 1 && *kind != UTL_OBJSEL_VOB) {
        // For a hyperlink "Merge@12@/vobs/a" is split at the second "@" into "Merge@12" and
        // "/vobs/a". "Merge@12" alone has no second one, so it stays whole and the repository is
        // empty.
        size_t at = rest.find('@');
        // A hyperlink's own name holds the first "@".
        if (*kind == UTL_OBJSEL_HLINK && at != std::string_view::npos)
            at = rest.find('@', at + 1);
        if (at != std::string_view::npos) {
            n = rest.substr(0, at);
            v = rest.substr(at + 1);
        }
    }
    // A string_view has no terminator of its own, so the parts are copied before they are passed
    // on as C strings.
    const std::string ns(n), vs(v);
    const int cut_name = name_size > 0 ? strutl_cpy_buf(name, ns.c_str(), (size_t)name_size) : 1;
    // Both parts are copied before either result is judged, so a name that is too long does not
    // keep the repository from being stored.
    const int cut_vob = vob_size > 0 ? strutl_cpy_buf(vob, vs.c_str(), (size_t)vob_size) : 1;
    return cut_name != 0 || cut_vob != 0 ? TBS_ST_ENAMETOOLONG : 0;
}

// The counterpart of utl_parse_objsel. It returns 0 on success and nonzero when the buffer is too
// small, which is not a tbs_status_t, and logs nothing.
int utl_create_objsel(int kind, const char *name, const char *vob, int size, char *buf)
{
    if (size <= 0)
        return 1;
    const bool with_vob = vob != nullptr && *vob != '\0';
    if (name == nullptr)
        name = "";
    // Kind 0 means no kind, so the prefix and its colon are left out.
    if (kind == 0)
        return with_vob ? strutl_concat(buf, (size_t)size, 3, name, "@", vob) : strutl_cpy_buf(buf, name, (size_t)size);
    char kind_text[UTL_BUF];
    format(kind_text, fam_objsel, kind);
    // A repository selector already names the repository, so vob is dropped; the parser would not
    // split it off again either.
    if (with_vob && kind != UTL_OBJSEL_VOB)
        return strutl_concat(buf, (size_t)size, 5, kind_text, ":", name, "@", vob);
    return strutl_concat(buf, (size_t)size, 3, kind_text, ":", name);
}

int utl_user_in_nuser_list(const credutl_sid_credentials_t *creds, const char *const *names, int count)
{
    if (count < 1 || names == nullptr)
        return 0;
    // Declared outside the block below because creds may point to it throughout the loop.
    credutl_sid_credentials_t own;
    if (creds == nullptr) {
        // If the caller's own credentials can't be read, the answer is the same as for a user who
        // is not listed.
        if (credutl_get_sid_credentials(&own) != 0)
            return 0;
        creds = &own;
    }
    for (int i = 0; i < count; i++) {
        credutl_sid_t sid;
        // Null names and names that can't be resolved are passed over, so one stale entry does not
        // hide a later match.
        if (names[i] != nullptr && sysutl_user_to_usid(names[i], 1, &sid) == 0 && credutl_has_user_sid(&sid, creds))
            return 1;
    }
    return 0;
}

tbs_status_t utl_make_unique_tag(uint32_t seed, int size, char *buf)
{
    struct timeval now;
    date_get_timeval(&now);
    // Time in steps of 65536 microseconds, the seconds in the upper 28 bits. The shift gives 0 to
    // 15: at 100 s and 500000 us with seed 2 the value is 1600 + 7 + 2 = 1609. The seed is added
    // to the same number, so seed 1 now equals seed 0 one step later.
    const uint32_t value = ((uint32_t)now.tv_sec << 4) + (uint32_t)((now.tv_usec >> 16) % 16) + seed;
    const char *digits = strutl_u32tostr(value, 36, -1);
    // At least two digits follow the hyphen: a value of 7 becomes "-07".
    const std::string tag = std::string("-") + (strlen(digits) < 2 ? "0" : "") + digits;
    if (size <= 0 || strutl_cpy_buf(buf, tag.c_str(), (size_t)size) != 0) {
        log_too_small(__FILE__, __LINE__);
        return TBS_ST_ENAMETOOLONG;
    }
    return 0;
}

// A day here is a working day of eight hours, 28800 seconds: 1.5 days give 43200. Fractions of a
// second are cut off.
long utl_days_to_duration(double days) { return (long)(days * 28800.0); }

// The factor is 1/28800, so 43200 gives 1.5. The seconds are taken as an unsigned 32-bit number.
double utl_duration_to_days(long seconds) { return (double)(uint32_t)seconds * 3.472222222222222e-05; }

int utl_is_type_op_type(const uint32_t *op)
{
    // Looks at six bits of the first word, together 0x1f1; further words of the operation are not
    // read.
    return (op[0] & (0x1u | 0x10u | 0x20u | 0x40u | 0x80u | 0x100u)) != 0 ? 1 : 0;
}

tbs_status_t utl_get_obj_acl_from_policy_info(const utl_policy_info_t *info, int mtype,
                                              const utl_policy_acl_t **entry)
{
    // Directory elements have no entry of their own and use the one for file elements.
    if (mtype == VOB_MTYPE_DIR_ELEM)
        mtype = VOB_MTYPE_FILE_ELEM;
    // The first matching entry is taken. *entry points into info, so it is valid as long as info
    // is, and it is left unchanged when nothing matches.
    for (uint32_t i = 0; i < info->count; i++)
        if (info->entries[i].mtype == mtype) {
            *entry = &info->entries[i];
            return 0;
        }
    return TBS_ST_NOT_FOUND;
}
