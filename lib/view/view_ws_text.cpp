// Texts of the snapshot and automatic views' vocabularies.
#include "lib/view/view_ws_text.h"

#include <string.h>

#include <mutex>

#include "lib/ks/msg/imsg.h"
#include "lib/view/view_msg.h"

// Turns view states, actions and flag words into text, and joins path names. Enumerated values
// index fixed tables after a range check, while flag words go through a name table to
// strutl_flags_to_str. Only the view_frz_state_t texts come from the message catalogue; they are
// formatted into static buffers that callers must not free.
const strutl_flag_name_t wso_upd_flag_set[num_wso_upd_flags] = {
    {"NEED_CKSUM_CHK", VIEW_WS_WSO_UPD_NEED_CKSUM_CHK},
    {"NEED_SLINK_RESOLVE", VIEW_WS_WSO_UPD_NEED_SLINK_RESOLVE},
    {"MODIFIED_WSO", VIEW_WS_WSO_UPD_MODIFIED_WSO},
    {"NEED_MTIME_ATTR_UPD", VIEW_WS_WSO_UPD_NEED_MTIME_ATTR_UPD},
    {"NEED_CKSUM_ATTR_UPD", VIEW_WS_WSO_UPD_NEED_CKSUM_ATTR_UPD},
    {"CHECKEDOUT", VIEW_WS_WSO_UPD_CHECKEDOUT},
    {"CHECKOUT_IGNORED", VIEW_WS_WSO_UPD_CHECKOUT_IGNORED},
    {"BVZ_SELECTED", VIEW_WS_WSO_UPD_BVZ_SELECTED},
    {"BVZ_KEEP_MTIME", VIEW_WS_WSO_UPD_BVZ_KEEP_MTIME},
    {"INVAL_IF_KEEP_MOD_WSO", VIEW_WS_WSO_UPD_INVAL_IF_KEEP_MOD_WSO},
    {"NOCHECKOUT_MOD_WSO", VIEW_WS_WSO_UPD_NOCHECKOUT_MOD_WSO},
    {"ISA_VOB_SLINK", VIEW_WS_WSO_UPD_ISA_VOB_SLINK},
    {"PREV_NOCHECKOUT_MOD_WSO", VIEW_WS_WSO_UPD_PREV_NOCHECKOUT_MOD_WSO},
    {"CLTXT_NOT_FETCHED", VIEW_WS_WSO_UPD_CLTXT_NOT_FETCHED},
    {"DIRECTORY_READDIRED", VIEW_WS_WSO_UPD_DIRECTORY_READDIRED},
    {"AUTOMATIC_ECLIPSED", VIEW_WS_WSO_UPD_AUTOMATIC_ECLIPSED},
    {"SURGICAL_UPDATED", VIEW_WS_WSO_UPD_SURGICAL_UPDATED},
    {"LOAD_SCOPE_CHANGED", VIEW_WS_WSO_UPD_LOAD_SCOPE_CHANGED},
};

namespace {

constexpr size_t FRZ_TEXT_SIZE = 80;
constexpr int FRZ_KNOWN = 4;

// The four known texts, then the buffer of the last unknown value. Static
// rather than heap blocks: nothing to fail, and they live as long.
char frz_texts[FRZ_KNOWN + 1][FRZ_TEXT_SIZE];
std::once_flag frz_once;

// Indexed by state value, so the order must follow view_frz_state_t: entry 2 becomes the text
// returned for state 2.
constexpr int frz_msgs[FRZ_KNOWN] = {VIEW_MSG_FRZ_NO_LOAD_RULES, VIEW_MSG_FRZ_LOADED,
                                     VIEW_MSG_FRZ_NEEDS_FULL_UPDATE, VIEW_MSG_FRZ_UPDATING};

constexpr const char *name_states[] = {"UNKNOWN",      "DISALLOWED_OBJ", "EMPTY",       "PRIVATE",  "NO_WSO",
                                       "SAME_VERSION", "VER_MODIFIED",   "OLD_VERSION", "MODIFIED", "CHECKEDOUT"};
// Ties the table length to the last enumerator: ten names require CHECKEDOUT to be 9. It checks
// the count only, so the order must be kept by hand.
static_assert(sizeof name_states / sizeof name_states[0] == VIEW_WS_NAME_STATE_CHECKEDOUT + 1);

constexpr const char *upd_actions[] = {"NONE", "OVERWRITE", "RENAME", "SET_MTIME"};
static_assert(sizeof upd_actions / sizeof upd_actions[0] == VIEW_WS_WSO_UPD_ACTION_SET_MTIME + 1);

} // namespace

const char *view_frz_state_to_str(view_frz_state_t state)
{
    // Formatted late, so a catalogue opened after start-up still translates.
    std::call_once(frz_once, [] {
        for (int i = 0; i < FRZ_KNOWN; i++)
            imsg_snprintf(frz_texts[i], FRZ_TEXT_SIZE, &_view_view_msg_table, frz_msgs[i]);
    });
    // The unsigned cast lets one comparison reject negatives too: -1 becomes 4294967295 and fails
    // the test, as 4 does.
    if ((uint32_t)state < FRZ_KNOWN)
        return frz_texts[state];
    // Unknown values share the last slot, so this text holds only until the next unknown value is
    // formatted.
    imsg_snprintf(frz_texts[FRZ_KNOWN], FRZ_TEXT_SIZE, &_view_view_msg_table, VIEW_MSG_FRZ_UNRECOGNIZED, (int)state);
    return frz_texts[FRZ_KNOWN];
}

const char *view_ws_name_state_to_str(view_ws_name_state_t state)
{
    return (uint32_t)state <= VIEW_WS_NAME_STATE_CHECKEDOUT ? name_states[state] : "REALLY_UNKNOWN";
}

const char *view_ws_wso_upd_action_to_str(view_ws_wso_upd_action_t action)
{
    return (uint32_t)action <= VIEW_WS_WSO_UPD_ACTION_SET_MTIME ? upd_actions[action] : "UNKNOWN";
}

const char *ws_flags_to_str(uint32_t flags, const strutl_flag_name_t *table, int count)
{
    return strutl_flags_to_str(flags, " ", table, count);
}

const char *view_ws_wso_upd_flags_to_str(view_ws_wso_upd_flags_t flags)
{
    return ws_flags_to_str(flags, wso_upd_flag_set, num_wso_upd_flags);
}

// Joins dir and leaf with exactly one slash added if dir lacks a trailing one: "/a" and "b" give
// "/a/b", as do "/a/" and "b". Null and empty parts count as absent. The result is true when the
// strutl call returns nonzero.
bool ws_concat_pname_sz(char *buf, size_t size, const char *dir, const char *leaf)
{
    const bool has_dir = dir != nullptr && dir[0] != '\0';
    const bool has_leaf = leaf != nullptr && leaf[0] != '\0';
    if (!has_dir && !has_leaf) {
        if (size > 0)
            buf[0] = '\0';
        return false;
    }
    if (!has_dir || !has_leaf)
        return strutl_cpy_buf(buf, has_dir ? dir : leaf, size) != 0;
    // Two real parts cannot fit in a zero-size buffer, so this reports true without touching buf.
    if (size == 0)
        return true;
    // Reading the last character is valid because has_dir guarantees a length of at least 1.
    if (dir[strlen(dir) - 1] == '/')
        return strutl_concat(buf, size, 2, dir, leaf) != 0;
    return strutl_concat(buf, size, 3, dir, "/", leaf) != 0;
}
