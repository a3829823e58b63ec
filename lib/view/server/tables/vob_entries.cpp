// The open-repository table's records below the lookup engine: the table
// itself and its look-ups by replica and by repository, the reports of
// failed repository calls and of replies that do not hold together, and the
// names of the repository events the statistics count. Opening, validating
// and closing entries is the engine's (lookup/vob_tab.cpp).
#include <stdio.h>
#include <string.h>

#include "lib/ks/msg/imsg.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/tables/tables.h"
#include "lib/view/view_msg.h"

// Holds the one record of the repository table and walks its linked list to find an entry by
// replica uuid or by repository oid. The oid, dbid and directory reporters each build a text on
// their own stack and pass it to vob_print_error, which picks the message and gives back the
// status the caller should return. Malformed replies take another path: vob_bad_reply marks the
// procedure in the entry so that repeats stay silent, and vob_good_reply clears the mark. Both
// paths only report and map statuses; retrying or giving up is left to the caller.
constinit vob_state_t vob_state{};

// --- Event statistics --------------------------------------------------------------------------

const char *const vob_evnames[VOB_EV_KINDS] = {"NULL",   "CREATE",    "DESTROY", "CHECKOUT", "LOCK",
                                               "MODIFY", "MODIFY_MD", "UNLOCK",  "IMPORT",   nullptr};

// The statistics' own operation names (upper case, 54 and 65 named too);
// the operations above 70 have none.
const char *const vob_opnames[VOB_EV_OPS] = {
    "NULL",        "MODIFY_TYPE", "MODIFY_ELEM",    "MODIFY_DATA", "MODIFY_MD",  "MKTYPE",       "RMTYPE",
    "RNTYPE",      "LOCK",        "UNLOCK",         "CHECKOUT",    "MKELEM",     "MKBRANCH",     "CHECKIN",
    "RMELEM",      "RMBRANCH",    "RMVER",          "RMNAME",      "CHTYPE",     "MKLABEL",      "MKATTR",
    "MKHLINK",     "MKTRIGGER",   "RMLABEL",        "RMATTR",      "RMHLINK",    "RMTRIGGER",    "UNCHECKOUT",
    "MKPOOL",      "CHPOOL",      "PROTECT",        "RMDO",        "LNNAME",     "MKSLINK",      "MKDO",
    "MODTYPE",     "MODPOOL",     "RESERVE",        "RMVOB",       "RNPOOL",     "RMPOOL",       "UNRESERVE",
    "REFORMATVOB", "MKVOB",       "CHEVENT",        "MKREPLICA",   "RMREPLICA",  "CHREPLICA",    "RNREPLICA",
    "CHMASTER",    "EXPORTSYNC",  "IMPORTSYNC",     "CHEPOCH",     "RESTOREREPLICA", "MKCSET",   "RMSLINK",
    "GUARD",       "UNGUARD",     "MKACTIVITY",     "MKSTATE",     "MKROLE",     "MKUSER",       "MKCHECKPOINT",
    "CHACTIVITY",  "MKDOMAIN",    "MODCSET",        "RENAME",      "MODDOMAIN",  "SETWORK",      "MVACTIVITY",
    "RECONSTRUCT"};

// --- Errors ------------------------------------------------------------------------------------

tbs_status_t vob_print_error(vob_entry *e, const char *op, const char *object, tbs_status_t st)
{
    if (st == TBS_ST_VOBDB_NEEDS_RECOVERY || st == TBS_ST_VOBDB_LOCKED || st == TBS_ST_ENOSPC)
        return st;
    const char *name = e != nullptr && e->name != nullptr ? e->name : "";
    const char *text = tbs_strerror(st);
    // The operation name also selects the message: the two clear text names get messages of their
    // own that leave the name out, so changing such a string at a caller changes what is logged.
    // It must not be null.
    if (strcmp(op, "vob_ver_construct_cltxt") == 0) {
        if (object == nullptr)
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_VOB_CLTXT, name, text);
        else
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_VOB_CLTXT_OBJ, object, name, text);
    } else if (strcmp(op, "vob_ver_construct_cltxt_pname") == 0) {
        // This message has no variant without an object, so a placeholder fills the slot when
        // there is none.
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_VOB_CLTXT_PNAME,
                   object != nullptr ? object : "<<unknown>>", name, text);
    } else {
        const char *host = e != nullptr && e->host != nullptr ? e->host : "";
        if (object == nullptr)
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_VOB_UNEXPECTED, name, op, text, "cellard_log",
                       host);
        else
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_VOB_UNEXPECTED_OBJ, name, op, object, text,
                       "cellard_log", host);
    }
    // The message text was taken from the status before this mapping, so the log shows what the
    // call really returned.
    return st == TBS_ST_ERROR ? TBS_ST_VOB_ERROR : st;
}

tbs_status_t vob_print_error_oid(vob_entry *e, const char *op, const tbs_oid_t *oid, tbs_status_t st)
{
    char text[TBS_UUID_STR_LEN];
    return vob_print_error(e, op, tbs_oid_to_str(oid, text), st);
}

tbs_status_t vob_print_error_dbid(vob_entry *e, const char *op, long dbid, tbs_status_t st)
{
    char text[32];
    // Going through uint32_t drops the sign extension: a dbid of -2147483648 prints as 0x80000000
    // even where long has 64 bits.
    snprintf(text, sizeof text, "0x%lX", (unsigned long)(uint32_t)dbid);
    return vob_print_error(e, op, text, st);
}

tbs_status_t vob_print_error_dirname(vob_entry *e, const char *op, long dir, const char *name, tbs_status_t st)
{
    // The prefix takes at most 12 characters (0x, eight digits, the arrow), which with the final
    // NUL leaves 256 for the name; snprintf cuts a longer one.
    char text[269];
    snprintf(text, sizeof text, "0x%lX->%s", (unsigned long)(uint32_t)dir, name);
    return vob_print_error(e, op, text, st);
}

namespace {

// The bit of a procedure in an entry's record of reported replies.
bool bad_reply_bit(int proc, int *word, uint64_t *bit)
{
    // The bits span two 64-bit words, so procedure 70 is bit 6 of word 1. A number outside 0 to
    // 127 leaves both outputs untouched, and callers must test the result before using them.
    if (proc < 0 || proc >= 128)
        return false;
    *word = proc / 64;
    *bit = UINT64_C(1) << (proc % 64);
    return true;
}

} // namespace

tbs_status_t vob_bad_reply(vob_entry *e, int proc, const char *what, unsigned long value)
{
    int word = 0;
    uint64_t bit = 0;
    const bool known = bad_reply_bit(proc, &word, &bit);
    // A procedure without a bit cannot be remembered, so each of its bad replies is logged. The
    // entry must not be null here, unlike in vob_print_error.
    if (!known || (e->bad_reply[word] & bit) == 0) {
        if (known)
            e->bad_reply[word] |= bit;
        char op[32];
        if (proc == 0)
            snprintf(op, sizeof op, "a config spec rule");
        else
            snprintf(op, sizeof op, "procedure %d", proc);
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_VOB_BAD_REPLY, e->name != nullptr ? e->name : "", op,
                   what, value);
    }
    return TBS_ST_VOB_ERROR;
}

void vob_good_reply(vob_entry *e, int proc)
{
    int word = 0;
    uint64_t bit = 0;
    if (bad_reply_bit(proc, &word, &bit))
        e->bad_reply[word] &= ~bit;
}

tbs_status_t vob_reply_dbid(vob_entry *e, int proc, const char *what, vob_dbid_t wire, int32_t *dbid)
{
    // 0x7FFFFFFF still passes, while 0x80000000 would turn negative as an int32_t and land among
    // the view database's dbids. On failure *dbid is left as it was. A good value does not clear
    // the procedure's mark, since the rest of the reply may still be bad.
    if (wire == 0 || wire > (vob_dbid_t)INT32_MAX)
        return vob_bad_reply(e, proc, what, (unsigned long)wire);
    *dbid = (int32_t)wire;
    return 0;
}

// --- Entries -----------------------------------------------------------------------------------

vob_entry *vob_find_cached(const tbs_uuid_t *replica_uuid)
{
    // The result is the table's own entry, not a copy.
    for (vob_entry *e = vob_state.vob_tab; e != nullptr; e = e->next)
        if (tbs_uuid_eq(&e->replica_uuid, replica_uuid))
            return e;
    return nullptr;
}

tbs_status_t vob_find_oid(const tbs_oid_t *vob_oid, tbs_uuid_t *replica_uuid)
{
    // Entries can share a repository oid, and list order decides which replica is given. When none
    // matches, *replica_uuid is not written.
    for (vob_entry *e = vob_state.vob_tab; e != nullptr; e = e->next)
        if (tbs_oid_eq(&e->vob_oid, vob_oid)) {
            *replica_uuid = e->replica_uuid;
            return 0;
        }
    return TBS_ST_VOB_UNKNOWN;
}
