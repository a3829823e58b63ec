// The workspace vocabularies' texts and the pathname join, as tables.
#include "lib/view/view_ws_text.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

// Pins the texts for the workspace states, actions and update flags, and the results of joining a
// directory and a leaf into a bounded buffer. The tables pass raw numbers cast to the enum types,
// so values outside the known range are covered together with the named ones. Flag words go
// through ws_flags_to_str, which walks a name table and adds the bits it did not find as one hex
// number. The text for an unknown freeze state lives in a shared buffer, so a caller has to use or
// copy it before asking for another.
TEST(ViewWsText, VocabularyTexts)
{
    struct Case {
        const char *what;
        uint32_t value;
        const char *text;
    };
    // The number in the fallback text is printed as signed decimal, hence -1 for 0xffffffff.
    const Case frz[] = {
        {"frz", 0, "no load rules"},
        {"frz", 1, "loaded"},
        {"frz", 2, "needs full update"},
        {"frz", 3, "updating"},
        {"frz", 4, "<unrecognized> (4)"},
        {"frz", 0xffffffffu, "<unrecognized> (-1)"},
    };
    for (const Case &c : frz)
        EXPECT_STREQ(c.text, view_frz_state_to_str((view_frz_state_t)c.value)) << c.value;

    // UNKNOWN is the text of state 0, while values past CHECKEDOUT, such as 10 and 0x80000000,
    // give REALLY_UNKNOWN.
    const Case names[] = {
        {"name", 0, "UNKNOWN"},       {"name", 1, "DISALLOWED_OBJ"}, {"name", 2, "EMPTY"},
        {"name", 3, "PRIVATE"},       {"name", 4, "NO_WSO"},         {"name", 5, "SAME_VERSION"},
        {"name", 6, "VER_MODIFIED"},  {"name", 7, "OLD_VERSION"},    {"name", 8, "MODIFIED"},
        {"name", 9, "CHECKEDOUT"},    {"name", 10, "REALLY_UNKNOWN"}, {"name", 0x80000000u, "REALLY_UNKNOWN"},
    };
    for (const Case &c : names)
        EXPECT_STREQ(c.text, view_ws_name_state_to_str((view_ws_name_state_t)c.value)) << c.value;

    const Case actions[] = {
        {"action", 0, "NONE"},      {"action", 1, "OVERWRITE"},  {"action", 2, "RENAME"},
        {"action", 3, "SET_MTIME"}, {"action", 4, "UNKNOWN"},    {"action", 0xffffffffu, "UNKNOWN"},
    };
    for (const Case &c : actions)
        EXPECT_STREQ(c.text, view_ws_wso_upd_action_to_str((view_ws_wso_upd_action_t)c.value)) << c.value;

    // Each update flag by itself, in table order, then mixtures.
    const char *const flag_names[] = {
        "NEED_CKSUM_CHK",      "NEED_SLINK_RESOLVE", "MODIFIED_WSO",          "NEED_MTIME_ATTR_UPD",
        "NEED_CKSUM_ATTR_UPD", "CHECKEDOUT",         "CHECKOUT_IGNORED",      "BVZ_SELECTED",
        "BVZ_KEEP_MTIME",      "INVAL_IF_KEEP_MOD_WSO", "NOCHECKOUT_MOD_WSO", "ISA_VOB_SLINK",
        "PREV_NOCHECKOUT_MOD_WSO", "CLTXT_NOT_FETCHED", "DIRECTORY_READDIRED", "AUTOMATIC_ECLIPSED",
        "SURGICAL_UPDATED",    "LOAD_SCOPE_CHANGED",
    };
    // The count is asserted first because the loop indexes flag_names with it; a larger table
    // would run past the 18 names.
    ASSERT_EQ(18, num_wso_upd_flags);
    for (int i = 0; i < num_wso_upd_flags; i++) {
        // Row i must hold bit i, so the last row, 17, has mask 0x20000.
        EXPECT_EQ(1u << i, wso_upd_flag_set[i].mask) << i;
        EXPECT_STREQ(flag_names[i], view_ws_wso_upd_flags_to_str(1u << i)) << i;
    }
    // Unknown bits are gathered into one number: bits 30 and 31 give 0xc0000000. With no known
    // name before it, that part still starts with its separating space.
    const Case flags[] = {
        {"flags", 0, ""},
        {"flags", 0x1 | 0x80000, "NEED_CKSUM_CHK UNKNOWN(0x80000)"},
        {"flags", 0x20 | 0x4 | 0x20000, "MODIFIED_WSO CHECKEDOUT LOAD_SCOPE_CHANGED"},
        {"flags", 0xc0000000u, " UNKNOWN(0xc0000000)"},
    };
    for (const Case &c : flags)
        EXPECT_STREQ(c.text, view_ws_wso_upd_flags_to_str(c.value)) << std::hex << c.value;
    // Any (name, bit) table goes through the same joining.
    const strutl_flag_name_t two[] = {{"A", 0x2}, {"B", 0x1}};
    // A comes first because the table lists it first, although its bit is the higher one. Of 0x7,
    // bits 0x2 and 0x1 are named and 0x4 is left over.
    EXPECT_STREQ("A B UNKNOWN(0x4)", ws_flags_to_str(0x7, two, 2));
}

TEST(ViewWsText, UnknownFreezeStateSharesOneBufferKnownOnesStay)
{
    const char *loaded = view_frz_state_to_str(VIEW_FRZ_STATE_LOADED);
    const char *seven = view_frz_state_to_str((view_frz_state_t)7);
    EXPECT_STREQ("<unrecognized> (7)", seven);
    const char *nine = view_frz_state_to_str((view_frz_state_t)9);
    // Compares addresses, not texts: both answers are the same buffer.
    EXPECT_EQ(seven, nine);
    EXPECT_STREQ("<unrecognized> (9)", seven); // the first answer changed with the second
    EXPECT_EQ(loaded, view_frz_state_to_str(VIEW_FRZ_STATE_LOADED));
    EXPECT_STREQ("loaded", loaded);
}

TEST(ViewWsText, ConcatPathnameTable)
{
    struct Case {
        const char *dir;
        const char *leaf;
        size_t size;
        const char *want;
        bool cut;
    };
    // The size counts the NUL: dir/leaf needs 3 + 1 + 4 + 1 = 9 bytes, so 8 loses the last letter.
    // A slash is added only between two non-empty parts, and not after a directory that already
    // ends in one.
    const Case cases[] = {
        {"a/", "b", 64, "a/b", false},
        {"a", "b", 64, "a/b", false},
        {"/", "b", 64, "/b", false},
        {"", "b", 64, "b", false},
        {nullptr, "b", 64, "b", false},
        {"a", "", 64, "a", false},
        {"a", nullptr, 64, "a", false},
        {"", "", 64, "", false},
        {nullptr, nullptr, 64, "", false},
        {"dir", "leaf", 9, "dir/leaf", false}, // exactly fits with its NUL
        {"dir", "leaf", 8, "dir/lea", true},
        {"dir", "leaf", 4, "dir", true},
        {"dir", "leaf", 3, "di", true},
        {"dir/", "leaf", 6, "dir/l", true},
        {"", "leaf", 3, "le", true},
        {"dir", nullptr, 2, "d", true},
        {"dir", "leaf", 1, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dir ? c.dir : "(null)") + " + " + (c.leaf ? c.leaf : "(null)") + " in " +
                     std::to_string(c.size));
        char buf[80];
        // The filler makes a stray write visible. The buffer is larger than the biggest size in
        // the table, 64, so reading buf[c.size] stays inside it.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(c.cut, ws_concat_pname_sz(buf, c.size, c.dir, c.leaf));
        EXPECT_STREQ(c.want, buf);
        EXPECT_EQ('x', buf[c.size]); // nothing written past the size
    }
    // A size of 0 writes nothing; only the empty join is not a cut.
    char none = 'x';
    // With size 0 there is no room even for a NUL, so the result is reported through the return
    // value alone and the byte must keep its filler.
    EXPECT_TRUE(ws_concat_pname_sz(&none, 0, "a", "b"));
    EXPECT_TRUE(ws_concat_pname_sz(&none, 0, "a", nullptr));
    EXPECT_FALSE(ws_concat_pname_sz(&none, 0, "", nullptr));
    EXPECT_EQ('x', none);
}
