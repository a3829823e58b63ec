// The view properties read from the server's settings, and the owner in
// its two forms, in-process.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/view/server/db/view_kind.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/view_server.h"
#include "lib/view/view_def.h"

namespace {

// A request context at the current RPC level with user and group 0 as the caller.
view_call_ctx plain_ctx()
{
    view_call_ctx ctx{};
    ctx.rpc_level = VIEW_RPC_LEVEL_CURRENT;
    ctx.creds.user = credutl_uid_to_sid(0);
    ctx.creds.group = credutl_gid_to_sid(0);
    return ctx;
}

} // namespace

// Turns on one setting at a time and reads all eight codes each time, so two codes with their
// settings swapped are caught, as is a code that reads a neighbour's setting.
TEST(ViewAttrProps, EachCodeReadsItsOwnSetting)
{
    view_call_ctx ctx = plain_ctx();
    struct {
        int *global;
        int code;
    } const flags[] = {{&lensd.view_readonly, 1},         {&lensd.view_workspace, 2},   {&lensd.view_ws_ptime, 3},
                       {&view_ws_uses_slinks, 5},   {&lensd.view_ws_uses_hardlinks, 6}, {&lensd.view_is_sumview, 10},
                       {&lensd.view_is_webview, 11},      {&view_is_automaticview, 14}};
    for (const auto &f : flags) {
        SCOPED_TRACE("property " + std::to_string(f.code));
        // Clears every setting first, so the one turned on next is the only one that may read as
        // 1.
        for (const auto &g : flags)
            *g.global = 0;
        *f.global = 1;
        for (const auto &g : flags) {
            int value = -1;
            ASSERT_EQ(0, view_getprop(&ctx, g.code, &value));
            EXPECT_EQ(g.code == f.code ? 1 : 0, value) << "property " << g.code;
        }
        *f.global = 0;
    }
    // Code 9 hands back the mode bits themselves, not a 0 or 1.
    lensd.view_ws_hijacked_mode = 0640;
    int value = -1;
    ASSERT_EQ(0, view_getprop(&ctx, 9, &value));
    EXPECT_EQ(0640, value);
    lensd.view_ws_hijacked_mode = 0;

    for (int code : {0, 7, 8, 15, -1, 1000}) {
        value = 77;
        EXPECT_EQ(TBS_ST_EINVAL, view_getprop(&ctx, code, &value)) << code;
        EXPECT_EQ(77, value) << "written only on success";
    }
    // Code 12 is a known property, so without a spec it gives a status of its own instead of
    // TBS_ST_EINVAL.
    value = 77;
    EXPECT_EQ(TBS_ST_NO_CONFIG_SPEC, view_getprop(&ctx, 12, &value)) << "no spec installed";
    EXPECT_EQ(77, value);
}

// Property 4 comes from the definition file in the view's directory, not from a global. The test
// rewrites the file and then removes it between calls; each answer must follow the file, which an
// answer remembered from an earlier call would not.
TEST(ViewAttrProps, NonShareableDerivedObjectsAreReadFromTheDefinitionAtEachCall)
{
    view_call_ctx ctx = plain_ctx();
    // mkdtemp writes the final name over the X characters, so this must be a writable array. The
    // server's path also points at it until it is restored below.
    char dir[] = "/tmp/view_attr_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string def = std::string(dir) + "/" VIEW_DEF_FILE;
    view_definition_info_t info{};
    info.line1 = const_cast<char *>("view");
    info.host = const_cast<char *>("h");
    ASSERT_EQ(0, view_create_definition_info_file(def.c_str(), &info));
    char *saved = lensd.view_host_path;
    lensd.view_host_path = dir;
    int value = -1;
    EXPECT_EQ(0, view_getprop(&ctx, 4, &value));
    EXPECT_EQ(0, value);
    // The same file is written again with only this field changed, so the answer must go from 0 to
    // 1.
    info.nshareable_dos = 1;
    ASSERT_EQ(0, view_create_definition_info_file(def.c_str(), &info));
    EXPECT_EQ(0, view_getprop(&ctx, 4, &value));
    EXPECT_EQ(1, value);
    // Makes the next read fail, and also empties the directory, without which the rmdir at the end
    // would fail.
    unlink(def.c_str());
    value = 77;
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_getprop(&ctx, 4, &value)) << "the read's failure is the answer";
    EXPECT_EQ(77, value);
    lensd.view_host_path = saved;
    rmdir(dir);
}

TEST(ViewAttrOwner, PlainAndSidFormsOfTheOwner)
{
    view_call_ctx ctx = plain_ctx();
    const credutl_sid_credentials_t saved = lensd.view_sid_creds;
    const credutl_sid_t user = credutl_uid_to_sid(4321), group = credutl_gid_to_sid(4322);
    const credutl_sid_t groups[] = {credutl_gid_to_sid(30), credutl_gid_to_sid(10)};
    // The groups go in as 30, 10 and are expected from the plain form as 10, 30, so the order
    // given here is not the order read back.
    ASSERT_EQ(0, credutl_init_sid_credentials(&user, &group, 2, groups, &lensd.view_sid_creds));

    credutl_credentials_t plain;
    // Filled with 0xff so that a field view_getown leaves unwritten cannot pass for a right answer
    // by chance.
    memset(&plain, 0xff, sizeof plain);
    ASSERT_EQ(0, view_getown(&ctx, &plain));
    EXPECT_EQ(4321, plain.uid);
    EXPECT_EQ(4322, plain.gid);
    // Stops the test on a wrong count, before the group entries are read.
    ASSERT_EQ(2, plain.count);
    EXPECT_EQ(10, plain.groups[0]);
    EXPECT_EQ(30, plain.groups[1]);

    credutl_sid_credentials_t sid{};
    ASSERT_EQ(0, view_getown_sid(&ctx, &sid));
    // Compares every byte, unused group entries and padding included, so the SID form has to be an
    // exact image of the server's own credentials.
    EXPECT_EQ(0, memcmp(&lensd.view_sid_creds, &sid, sizeof sid));
    lensd.view_sid_creds = saved;
}
