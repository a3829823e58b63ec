// The repository metadata vocabulary: every family's first, last and
// unknown code, the reverse converters' orders, object selectors, and the
// name helpers.
#include "lib/vob/vob_utl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/ks/cred/sysutl.h"
#include "lib/platform/rgy.h"
#include "tests/support/hostdata_fixture.h"
#include "tests/support/testutil.h"

// One table drives every code-to-text converter. For most families it holds the code 0, the last
// known code and the one after it, so adding a code to a family means moving its last two rows.
TEST(VobUtl, CodesToTexts)
{
    // All converters take a long and return text, which lets them share this table. Codes may have
    // gaps, as storage item 26 is unknown between known ones, and may share a text, as meta types
    // 33 and 41 are both "baseline". An unknown code still gives text with its number in it,
    // except preserve mode 4, which reads as the null mode.
    const struct {
        const char *(*fn)(long);
        long code;
        const char *want;
    } cases[] = {
        {utl_mtype_to_str, 0, "**null meta type**"},
        {utl_mtype_to_str, 1, "versioned object base"},
        {utl_mtype_to_str, 33, "baseline"},
        {utl_mtype_to_str, 41, "baseline"},
        {utl_mtype_to_str, 44, "rolemap"},
        {utl_mtype_to_str, 45, "**unknown meta type (45)**"},
        {utl_mtype_to_str, -1, "**unknown meta type (-1)**"},
        {utl_objsel_kind_to_str, 0, "**null object selector kind**"},
        {utl_objsel_kind_to_str, 1, "**unknown object selector kind (1)**"},
        {utl_objsel_kind_to_str, 15, "**unknown object selector kind (15)**"},
        {utl_objsel_kind_to_str, 45, "rolemap"},
        {utl_objsel_kind_to_str, 46, "**unknown object selector kind (46)**"},
        {utl_evkind_to_str, 0, "**null event kind**"},
        {utl_evkind_to_str, 4, "**unknown event kind (4)**"},
        {utl_evkind_to_str, 9, "import"},
        {utl_evkind_to_str, 10, "**unknown event kind (10)**"},
        {utl_poolkind_to_str, 0, "**null pool kind**"},
        {utl_poolkind_to_str, 3, "cleartext pool"},
        {utl_poolkind_to_str, 4, "**unknown pool kind (4)**"},
        {utl_poolkind_to_name, 0, "null_pool_kind"},
        {utl_poolkind_to_name, 3, "cleartext"},
        {utl_poolkind_to_name, 4, "unknown_pool_kind_4"},
        {utl_occurs_to_str, 0, "**null occurs**"},
        {utl_occurs_to_str, 3, "one per version"},
        {utl_occurs_to_str, 4, "**unknown occurs value (4)**"},
        {utl_globalness_to_str, 0, "this VOB (ordinary type)"},
        {utl_globalness_to_str, 3, "as is"},
        {utl_globalness_to_str, 4, "**unknown globalness value (4)**"},
        {utl_mergetype_to_str, 0, "auto"},
        {utl_mergetype_to_str, 3, "copy"},
        {utl_mergetype_to_str, 4, "**unknown mergetype value (4)**"},
        {utl_trkind_to_str, 0, "**null trigger kind**"},
        {utl_trkind_to_str, 2, "post-operation"},
        {utl_trkind_to_str, 3, "**unknown trigger kind value (3)**"},
        {utl_traction_kind_to_str, 0, "**null trigger action kind**"},
        {utl_traction_kind_to_str, 6, "execute (Windows only)"},
        {utl_traction_kind_to_str, 7, "**unknown trigger action kind value (7)**"},
        {utl_master_kind_to_str, 0, "**null master kind**"},
        {utl_master_kind_to_str, 2, "unshared"},
        {utl_master_kind_to_str, 3, "**unknown master kind value (3)**"},
        {utl_replica_preserve_to_str, 0, "**null preserve mode**"},
        {utl_replica_preserve_to_str, 1, "identities- and permissions-preserving"},
        {utl_replica_preserve_to_str, 3, "permissions-preserving"},
        {utl_replica_preserve_to_str, 4, "**null preserve mode**"},
        {utl_namegen_rule_to_str, 0, "**null namegen rule**"},
        {utl_namegen_rule_to_str, 3, "name generated if no user-supplied name"},
        {utl_namegen_rule_to_str, 4, "**unknown namegen rule value (4)**"},
        {utl_mtype_class_to_str, 0, "null"},
        {utl_mtype_class_to_str, 64, "pvob_obj"},
        {utl_mtype_class_to_str, 3, "unknown_mtype_class_str_3"},
        {utl_sched_priority_to_str, 0, "none"},
        {utl_sched_priority_to_str, 100, "do_not_level"},
        {utl_sched_priority_to_str, 55, "unknown_priority_value_55"},
        {utl_process_strerror, 0, "OK"},
        {utl_process_strerror, 20, "invalid this-object type"},
        {utl_process_strerror, 21, "unknown_process_app_status_21"},
        {utl_procdef_op_to_str, 0, "**null procdef op**"},
        {utl_procdef_op_to_str, 26, "unsetwork"},
        {utl_procdef_op_to_str, 27, "unknown_procdef_op_27"},
        {utl_stg_item_to_str, 0, "unknown item"},
        {utl_stg_item_to_str, 26, "**unknown VOB storage item (26)**"},
        {utl_stg_item_to_str, 27, "VOB hostname file"},
        {utl_stg_item_to_str, 28, "**unknown VOB storage item (28)**"},
        {utl_property_to_str, 0, "**null property**"},
        {utl_property_to_str, 99, "vob_replication"},
        {utl_property_to_str, 100, "**unknown property (100)**"},
        {utl_op_to_str, 0, "**null operation kind**"},
        {utl_op_to_str, 54, "**unknown operation kind value (54)**"},
        {utl_op_to_str, 63, "chactivity"},
        {utl_op_to_str, 134, "getrolemap"},
        {utl_op_to_str, 135, "**unknown operation kind value (135)**"},
        {utl_op_to_long_str, 0, "**null operation kind**"},
        {utl_op_to_long_str, 65, "**unknown operation kind value (65)**"},
        {utl_op_to_long_str, 112, "set activity -none"},
        {utl_op_to_long_str, 134, "get rolemap"},
        {utl_oplog_op_to_str, 0, "**null oplog op**"},
        {utl_oplog_op_to_str, 1, "mkreplica"},
        {utl_oplog_op_to_str, 169, "mkreplica"},
        {utl_oplog_op_to_str, 58, "**unknown oplog op value (58)**"},
        {utl_oplog_op_to_str, 218, "mkbranch"},
        {utl_oplog_op_to_str, 219, "**unknown oplog op value (219)**"},
    };
    // The code alone labels a failure, since the wanted text printed with it already tells which
    // family the row belongs to.
    for (const auto &c : cases)
        EXPECT_STREQ(c.want, c.fn(c.code)) << c.code;
    // Each converter keeps its own buffer.
    const char *m = utl_mtype_to_str(1);
    const char *o = utl_op_to_str(1);
    // The first text is read only after the second converter has run. With one buffer between
    // them, m would now read "MODIFY_TYPE".
    EXPECT_STREQ("versioned object base", m);
    EXPECT_STREQ("MODIFY_TYPE", o);
}

// The way back from text to code is not a plain inverse of the other tables, so the ambiguous and
// one-way texts have rows of their own here.
TEST(VobUtl, TextsToCodes)
{
    // A result of 0 stands both for the null text and for a text that is not accepted. Case
    // counts: "Branch" gives 0. Where codes share a text one is chosen: "baseline" gives 33, not
    // 41. Two texts may share a code, as "modactivity" and "chactivity" both give 63, and
    // "getrolemap" gives 0 although code 134 prints as that name.
    const struct {
        int (*fn)(const char *);
        const char *text;
        int want;
    } cases[] = {
        {utl_str_to_mtype, "view private object", 19},
        {utl_str_to_mtype, "derived object", 9},
        {utl_str_to_mtype, "activity", 28},
        {utl_str_to_mtype, "baseline", 33},
        {utl_str_to_mtype, "project", 37},
        {utl_str_to_mtype, "stream", 39},
        {utl_str_to_mtype, "component", 35},
        {utl_str_to_mtype, "strm legacy", 42},
        {utl_str_to_mtype, "rolemap", 44},
        {utl_str_to_mtype, "Branch", 0},
        {utl_str_to_objsel_kind, "oid", 2},
        {utl_str_to_objsel_kind, "rolemap", 45},
        {utl_str_to_objsel_kind, "**null object selector kind**", 0},
        {utl_str_to_property, "activities", 1},
        {utl_str_to_property, "DO_kind", 28},
        {utl_str_to_property, "vob_replication", 99},
        {utl_str_to_property, "**null property**", 0},
        {utl_str_to_op, "MODIFY_TYPE", 1},
        {utl_str_to_op, "modactivity", 63},
        {utl_str_to_op, "chactivity", 63},
        {utl_str_to_op, "protectvob", 120},
        {utl_str_to_op, "mktask", 0},
        {utl_str_to_op, "mkpolicy", 123},
        {utl_str_to_op, "modrolemap", 131},
        {utl_str_to_op, "write_info", 0},
        {utl_str_to_op, "getrolemap", 0},
        {utl_str_to_procdef_op, "all", 1},
        {utl_str_to_procdef_op, "unsetwork", 26},
        {utl_str_to_procdef_op, "**null procdef op**", 0},
        {utl_str_to_mtype_class, "pvob_obj", 64},
        {utl_str_to_mtype_class, "null", 0},
        {utl_str_to_sched_priority, "lowest", 10},
        {utl_str_to_sched_priority, "do_not_level", 100},
        {utl_str_to_sched_priority, "none", 0},
        {utl_str_to_policy_acl_type, "vob", 1},
        {utl_str_to_policy_acl_type, "element", 5},
        {utl_str_to_policy_acl_type, "rolemap", 44},
        {utl_str_to_policy_acl_type, "pool", 0},
        {utl_str_to_procdef_action_type, "preop", 1},
        {utl_str_to_procdef_action_type, "postop_fail", 3},
        {utl_str_to_procdef_exec_type, "perl", 1},
        {utl_str_to_procdef_exec_type, "basic", 2},
        {utl_str_to_procdef_exec_type, "tcl", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, c.fn(c.text)) << c.text;
    // A null text is accepted and counts as no meta type, so a caller need not test for it first.
    EXPECT_EQ(0, utl_str_to_mtype(nullptr));
}

// Meta types and object selector kinds are separate numberings and must not be mixed: rolemap is
// meta type 44 but selector kind 45.
TEST(VobUtl, MetaTypesAndObjectSelectorKinds)
{
    // A code with no counterpart in the other numbering gives 0, whether it lies inside the range,
    // as kind 40 does, or past its end, as meta type 45 does.
    EXPECT_EQ(0, utl_objsel_kind_to_mtype(40));
    EXPECT_EQ(0, utl_mtype_to_objsel_kind(4));
    EXPECT_EQ(4, utl_mtype_to_objsel_kind(1));
    EXPECT_EQ(45, utl_mtype_to_objsel_kind(44));
    EXPECT_EQ(0, utl_mtype_to_objsel_kind(45));
    // Several kinds may fall on one meta type: 4, 41 and 42 all give 1. The reverse has to pick
    // one, and meta type 1 gives back kind 4, so a round trip starting from 41 does not return to
    // 41.
    const int kinds_to_mtypes[][2] = {{4, 1}, {41, 1}, {42, 1}, {5, 10}, {18, 28}, {36, 28}, {39, 33}, {45, 44}, {46, 0}};
    for (const auto &k : kinds_to_mtypes)
        EXPECT_EQ(k[1], utl_objsel_kind_to_mtype(k[0])) << k[0];

    // The first field selects the form of the text. The second is a meta type and shows only in
    // form 1, where 20 prints as "lbtype". In form 8 the text itself decides: "invoked_by_process"
    // has its own form, and "other" goes into %misc().
    const struct {
        utl_item_sel_t item;
        const char *want;
    } items[] = {
        {{0, 0, nullptr}, "** null %condition item type **"},
        {{1, 20, "REL1"}, "%control_object(lbtype:REL1)"},
        {{2, 0, "v"}, "%op_arg(%pvar,v)"},
        {{6, 0, "s"}, "%op_ag(%from_sttype,s)"},
        {{7, 0, "s"}, "%op_arg(%to_sttype,s)"},
        {{8, 0, "invoked_by_process"}, "%invoked_by_process()"},
        {{8, 0, "other"}, "%misc(other)"},
        {{9, 0, "x"}, "** unknown %condition item type **"},
    };
    for (const auto &i : items)
        EXPECT_STREQ(i.want, utl_item_sel_to_str(&i.item));

    // The result tells how the name was taken: 1 for "none", 2 for a meta type whose code is
    // stored in type, 0 for a name that is refused. "oid" is refused although it is a valid
    // selector kind.
    const struct {
        const char *text;
        int result;
        uint8_t type;
    } pvars[] = {{"none", 1, 0}, {"lbtype", 2, 20}, {"oid", 0, 0}, {"bogus", 0, 0}, {"rolemap", 2, 44}};
    for (const auto &p : pvars) {
        // Starting from 99 shows that type is written on every path; a refused name must set it to
        // 0, not leave the old value.
        uint8_t type = 99;
        EXPECT_EQ(p.result, utl_str_to_pvar_type(p.text, &type)) << p.text;
        EXPECT_EQ(p.type, type) << p.text;
    }

    // Known types must convert without writing anything to stderr, hence the empty capture
    // expected below.
    std::string err = vlmtest::stderr_of([] {
        EXPECT_STREQ("element", utl_policy_acl_type_to_str(2));
        EXPECT_STREQ("rolemap", utl_policy_acl_type_to_str(44));
    });
    EXPECT_EQ("", err);
    // Unlike the converters in the first table, this one returns a null pointer for a type it does
    // not cover and names that type on stderr. Callers have to check the result before printing
    // it.
    err = vlmtest::stderr_of([] { EXPECT_EQ(nullptr, utl_policy_acl_type_to_str(7)); });
    EXPECT_NE(std::string::npos, err.find("\"symbolic link\"")) << err;
}

TEST(VobUtl, ObjectSelectors)
{
    // After "vob:" the whole rest is the name, even with an "@" in it. For other kinds the "@"
    // before the VOB's pathname splits the text, so "Merge@42@/vobs/x" gives "Merge@42" and
    // "/vobs/x", while a lone "Merge@42" stays whole. With neither a known prefix nor a default
    // kind nothing is split, and the full text becomes the name with kind 0.
    const struct {
        const char *text;
        int default_kind;
        int kind;
        const char *name;
        const char *vob;
    } cases[] = {
        {"vob:/vobs/x", 0, 4, "/vobs/x", ""},
        {"vob:/vobs/x@y", 0, 4, "/vobs/x@y", ""},
        {"lbtype:REL1@/vobs/x", 0, 11, "REL1", "/vobs/x"},
        {"plain", 11, 11, "plain", ""},
        {"REL2@/vobs/y", 11, 11, "REL2", "/vobs/y"},
        {"REL2@/vobs/y", 0, 0, "REL2@/vobs/y", ""},
        {"nokind:x@/v", 0, 0, "nokind:x@/v", ""},
        {"hlink:Merge@42@/vobs/x", 0, 5, "Merge@42", "/vobs/x"},
        {"hlink:Merge@42", 0, 5, "Merge@42", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // 0 is a valid outcome in this table, so -1 is used to reveal a kind that was never
        // written.
        int kind = -1;
        char name[64], vob[64];
        EXPECT_EQ(0, utl_parse_objsel(c.text, c.default_kind, &kind, sizeof name, name, sizeof vob, vob));
        EXPECT_EQ(c.kind, kind);
        EXPECT_STREQ(c.name, name);
        EXPECT_STREQ(c.vob, vob);
    }
    int kind = 0;
    char small[4], vob[64];
    // "REL1" needs five bytes with its terminator and small has four. The call fails rather than
    // hand back a shortened name.
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, utl_parse_objsel("lbtype:REL1@/v", 0, &kind, sizeof small, small, sizeof vob, vob));
    // A text too long before its ":" to be a kind is all name.
    const std::string long_head = std::string(300, 'a') + ":x";
    // Large enough for the 302 characters of long_head, so the name buffer cannot be what limits
    // this case.
    char name[400];
    EXPECT_EQ(0, utl_parse_objsel(long_head.c_str(), 3, &kind, sizeof name, name, sizeof vob, vob));
    EXPECT_EQ(3, kind);
    EXPECT_EQ(long_head, name);

    char buf[64];
    EXPECT_EQ(0, utl_create_objsel(11, "REL1", "/vobs/x", sizeof buf, buf));
    EXPECT_STREQ("lbtype:REL1@/vobs/x", buf);
    // For kind 4 the name is already the VOB's pathname, so the VOB argument is left out of the
    // result.
    EXPECT_EQ(0, utl_create_objsel(4, "/vobs/x", "/ignored", sizeof buf, buf));
    EXPECT_STREQ("vob:/vobs/x", buf);
    // Kind 0 writes no prefix. A null or an empty VOB leaves out the "@" as well.
    EXPECT_EQ(0, utl_create_objsel(0, "n", "/v", sizeof buf, buf));
    EXPECT_STREQ("n@/v", buf);
    EXPECT_EQ(0, utl_create_objsel(0, "n", nullptr, sizeof buf, buf));
    EXPECT_STREQ("n", buf);
    // An unknown kind is not refused: its placeholder text becomes the prefix and the status is
    // still 0.
    EXPECT_EQ(0, utl_create_objsel(46, "n", "", sizeof buf, buf));
    EXPECT_STREQ("**unknown object selector kind (46)**:n", buf);
    // The full selector takes 20 bytes with its terminator, so 8 are too few.
    EXPECT_EQ(1, utl_create_objsel(11, "REL1", "/vobs/x", 8, buf));
}

TEST(VobUtl, NamesDurationsAndPolicies)
{
    // Built in a lambda so that u can be const. The check inside is an EXPECT because gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    const tbs_uuid_t u = [] {
        tbs_uuid_t x{};
        EXPECT_EQ(0, tbs_str_to_uuid("11111111.22223333.4444.55:55:55:55:55:55", &x));
        return x;
    }();
    char buf[64];
    // The rows follow the order of preference: tag, then host and path, then path alone, then
    // uuid, then an empty string. An empty tag counts as none, and a host without a path is passed
    // over in favour of the uuid.
    const struct {
        const char *tag, *host, *path;
        const tbs_uuid_t *uuid;
        const char *want;
    } ids[] = {
        {"mytag", "h", "/p", &u, "mytag"},
        {nullptr, "h", "/p", &u, "h:/p"},
        {"", nullptr, "/p", &u, "/p"},
        {nullptr, "h", nullptr, &u, "11111111.22223333.4444.55:55:55:55:55:55"},
        {nullptr, nullptr, nullptr, nullptr, ""},
    };
    for (const auto &i : ids) {
        EXPECT_EQ(0, utl_view_info_to_view_id(i.tag, i.host, i.path, i.uuid, sizeof buf, buf));
        EXPECT_STREQ(i.want, buf);
    }
    const vlmtest::HostDataScope logs; // where the internal errors are logged
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, utl_view_info_to_view_id("a-long-tag", nullptr, nullptr, nullptr, 4, buf));
    EXPECT_EQ(0, utl_concat_pname("/a/b", "c", sizeof buf, buf));
    EXPECT_STREQ("/a/b/c", buf);
    // The size includes the terminator: "/a/b/c" has six characters and needs seven bytes, so 6 is
    // one short.
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, utl_concat_pname("/a/b", "c", 6, buf));

    // A day counts as 28800 here, so half a day is 14400, and the sign is kept.
    EXPECT_DOUBLE_EQ(1.0, utl_duration_to_days(28800));
    EXPECT_EQ(14400, utl_days_to_duration(0.5));
    EXPECT_EQ(-14400, utl_days_to_duration(-0.5));
    // The product is about 1.9; rounding would give 2.
    EXPECT_EQ(1, utl_days_to_duration(1.0 / 28800 * 1.9)); // truncated

    uint32_t op[2] = {0x100, 0};
    EXPECT_EQ(1, utl_is_type_op_type(op));
    op[0] = 0x2 | 0x8 | 0x200;
    EXPECT_EQ(0, utl_is_type_op_type(op));

    // Entries carry the policy's own type codes, while the lookup takes a meta type: 2 is
    // "element", whose policy code is 5. The second entry with 5 is there to show that the first
    // match wins.
    utl_policy_acl_t entries[] = {{1, TBS_SID_ACL_H_NULL}, {5, TBS_SID_ACL_H_NULL}, {5, TBS_SID_ACL_H_NULL}};
    const utl_policy_info_t info{3, entries};
    const utl_policy_acl_t *e = nullptr;
    EXPECT_EQ(0, utl_get_obj_acl_from_policy_info(&info, 2, &e));
    // Comparing addresses shows that the result points into the caller's array and is not a copy,
    // so it is valid only as long as entries is.
    EXPECT_EQ(&entries[1], e);
    EXPECT_EQ(TBS_ST_NOT_FOUND, utl_get_obj_acl_from_policy_info(&info, 43, &e));

    char tag[16];
    // An ASSERT, because the checks after it read tag, which has no contents until this call
    // succeeds.
    ASSERT_EQ(0, utl_make_unique_tag(5, sizeof tag, tag));
    EXPECT_EQ('-', tag[0]);
    EXPECT_GE(strlen(tag), 3u);
    // strspn stops at the first character outside the set, so the lengths agree only if everything
    // after the dash is a lowercase letter or a digit.
    EXPECT_EQ(strlen(tag), strspn(tag + 1, "0123456789abcdefghijklmnopqrstuvwxyz") + 1) << tag;
    // The shortest tag accepted above has three characters, which leaves no room for the
    // terminator in three bytes.
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, utl_make_unique_tag(5, 3, tag));

    // The process's own user is in a list that names it.
    const std::string me = std::to_string(geteuid()); // a user may be named by its id
    // The matching name comes second, so the count decides the result: 2 reaches it, 1 stops
    // before it, and 0 looks at nothing.
    const char *names[] = {"no-such-user-here", me.c_str()};
    EXPECT_EQ(1, utl_user_in_nuser_list(nullptr, names, 2));
    EXPECT_EQ(0, utl_user_in_nuser_list(nullptr, names, 1));
    EXPECT_EQ(0, utl_user_in_nuser_list(nullptr, names, 0));
}

// A suite of its own, since gtest does not let TEST and TEST_F share a suite name and only this
// test needs a registry to write to.
class VobUtlRegistry : public vlmtest::FreshHostDataTest {};

TEST_F(VobUtlRegistry, ViewTagsAndUuids)
{
    tbs_uuid_t u{}, other{}, back{};
    ASSERT_EQ(0, tbs_str_to_uuid("11111111.22223333.4444.55:55:55:55:55:55", &u));
    ASSERT_EQ(0, tbs_str_to_uuid("11111111.22223333.4444.66:66:66:66:66:66", &other));
    const char *lines[] = {"mytag", nullptr};
    // The list of lines ends with a null pointer. The record ties "mytag" to u and must be in
    // place before the lookups; other is never registered.
    ASSERT_EQ(0, rgy_put_record(RGY_CLASS_VIEW_TAG, &u, lines));

    EXPECT_EQ(0, utl_view_tag_to_viewuuid("mytag", &back));
    EXPECT_TRUE(tbs_uuid_eq(&u, &back));
    tbs_status_t st = 0;
    // An unknown tag both prints a message and returns an error. The status is carried out through
    // st because stderr_of returns only the captured text.
    const std::string err = vlmtest::stderr_of([&] { st = utl_view_tag_to_viewuuid("nosuch", &back); });
    EXPECT_EQ(TBS_ST_ERROR, st);
    EXPECT_NE(std::string::npos, err.find("Unable to determine view uuid for view tag \"nosuch\"\n")) << err;

    char tag[32];
    EXPECT_EQ(0, utl_view_uuid_to_tag(&u, sizeof tag, tag));
    EXPECT_STREQ("mytag", tag);
    // A uuid without a tag is not an error: the status is 0 and the buffer gets a placeholder, so
    // a caller cannot tell from the status that no tag exists.
    EXPECT_EQ(0, utl_view_uuid_to_tag(&other, sizeof tag, tag));
    EXPECT_STREQ("<no-tag-in-region>", tag);
    // The placeholder is cut to fit, here five characters and the terminator, still with status 0.
    // A real tag that does not fit is refused instead, as the last check shows.
    EXPECT_EQ(0, utl_view_uuid_to_tag(&other, 6, tag));
    EXPECT_STREQ("<no-t", tag);
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, utl_view_uuid_to_tag(&u, 3, tag)) << "the registry's own failure";
}
