// Message lists: collecting texts and catalogue messages in order, growth of
// the text and scratch buffers, emptying, and writing or printing the text.
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/ks/msg/clp.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_list.h"
#include "tests/support/testutil.h"

namespace {

TEST(ImsgList, CollectsTextsInOrderAndGrowsByWholeSteps)
{
    imsg_list_t l;
    memset(&l, 0x5a, sizeof l); // creating must not rely on a cleared record
    imsg_list_create(&l);
    EXPECT_EQ(l.one_msg_buf_size, 16384);
    EXPECT_EQ(l.grow_step, 512);
    EXPECT_EQ(l.list_buf_size, 512);
    EXPECT_EQ(l.list_len, 0);
    EXPECT_EQ(l.tag_mode, 1);
    EXPECT_STREQ(imsg_list_get_buf(&l, nullptr), "");

    EXPECT_EQ(imsg_list_add_str(&l, "first\n"), 6);
    EXPECT_EQ(imsg_list_add_str(&l, nullptr), 6);
    EXPECT_EQ(imsg_list_add_str(&l, ""), 6);
    EXPECT_EQ(imsg_list_add_str(&l, "second\n"), 13);
    char *text = nullptr;
    EXPECT_EQ(imsg_list_get_buf(&l, &text), text);
    EXPECT_STREQ(text, "first\nsecond\n");

    // 13 + 499 + 1 = 513 bytes: one step more. Then 512 + 600 + 1 needs 1113:
    // the smallest multiple of the step that fits makes 1536.
    const std::string a(499, 'a'), b(600, 'b');
    EXPECT_EQ(imsg_list_add_str(&l, a.c_str()), 512);
    EXPECT_EQ(l.list_buf_size, 1024);
    EXPECT_EQ(imsg_list_add_str(&l, b.c_str()), 1112);
    EXPECT_EQ(l.list_buf_size, 1536);
    EXPECT_EQ(std::string(imsg_list_get_buf(&l, nullptr)), "first\nsecond\n" + a + b);
    // Exactly full (length + 1 == capacity) does not grow.
    const std::string c(1536 - 1112 - 1, 'c');
    EXPECT_EQ(imsg_list_add_str(&l, c.c_str()), 1535);
    EXPECT_EQ(l.list_buf_size, 1536);

    imsg_list_destroy(&l);
    EXPECT_EQ(l.list_buf, nullptr);
    EXPECT_EQ(l.one_msg_buf, nullptr);
    EXPECT_EQ(l.list_buf_size, 0);
    imsg_list_destroy(nullptr);
}

TEST(ImsgList, WritesItsTextToAStream)
{
    vlmtest::TempDir t;
    imsg_list_t l;
    imsg_list_create(&l);
    // Style sequences are terminal attributes, not text: a file gets the text alone.
    imsg_list_add_str(&l, "line \x01\x01" "1Bone\x01\x01" "0B\n");
    imsg_list_add_str(&l, "line two\n");
    const std::string path = t / "out";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(imsg_list_fprint(&l, f), 0);
    fclose(f);
    EXPECT_EQ(vlmtest::read_file(path), "line one\nline two\n");

    // A stream that cannot take the text reports the failure.
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(imsg_list_fprint(&l, full), EOF);
    fclose(full);
    imsg_list_destroy(&l);
}

TEST(ImsgList, CollectsMessagesAndStartsAgainAfterReset)
{
    imsg_list_t l;
    imsg_list_create(&l);
    EXPECT_EQ(imsg_list_add_msg(&l, &_clp_ks_msg_table, 14, "-x"), 25);
    EXPECT_EQ(imsg_list_add_msg(&l, &_clp_ks_msg_table, 5, "-y"), 60);
    EXPECT_STREQ(l.list_buf, "Unrecognized option \"-x\"\nIllegal duplicate use of flag \"-y\"\n");

    // A message that cannot be formatted adds nothing, not the one before again.
    testing::internal::CaptureStderr();
    EXPECT_EQ(imsg_list_add_msg(&l, &_clp_ks_msg_table, 999), 60);
    testing::internal::GetCapturedStderr();

    // Reset of a list that stayed within its first buffer keeps it.
    char *buf = l.list_buf;
    imsg_list_reset(&l);
    EXPECT_EQ(l.list_len, 0);
    EXPECT_EQ(l.list_buf, buf);
    EXPECT_STREQ(l.list_buf, "");
    EXPECT_EQ(imsg_list_add_msg(&l, &_clp_ks_msg_table, 14, "-z"), 25);
    EXPECT_STREQ(l.list_buf, "Unrecognized option \"-z\"\n");

    // One that grew past 512 bytes gets a 512-byte buffer back.
    const std::string big(700, 'b');
    imsg_list_add_str(&l, big.c_str());
    EXPECT_EQ(l.list_buf_size, 1024);
    imsg_list_reset(&l);
    EXPECT_EQ(l.list_buf_size, 512);
    EXPECT_EQ(l.list_len, 0);
    imsg_list_reset(&l); // empty: nothing happens
    EXPECT_EQ(imsg_list_add_str(&l, "again"), 5);
    imsg_list_destroy(&l);
}

TEST(ImsgList, MessageAsLongAsTheScratchBufferIsAppendedWhole)
{
    imsg_list_t l;
    imsg_list_create(&l);
    const std::string text(16384, 'm');
    EXPECT_EQ(imsg_list_add_msg(&l, reinterpret_cast<const imsg_msg_table_t *>("%s"), -1, text.c_str()), 16384);
    EXPECT_EQ(l.one_msg_buf_size, 16385);
    EXPECT_EQ(std::string(l.list_buf), text);
    // The larger buffer stays; a longer message still fits whole.
    const std::string longer(20000, 'n');
    EXPECT_EQ(imsg_list_add_msg(&l, reinterpret_cast<const imsg_msg_table_t *>("%s"), -1, longer.c_str()),
              36384);
    EXPECT_EQ(l.one_msg_buf_size, 20001);
    imsg_list_destroy(&l);
}

TEST(ImsgList, PrintsItsTextAsOneMessage)
{
    imsg_list_t l;
    imsg_list_create(&l);
    imsg_list_add_str(&l, "one\n");
    imsg_list_add_str(&l, "two\n");
    imsg_set_app_name("prog");
    testing::internal::CaptureStderr();
    imsg_list_print(&l, IMSG_WARNING);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: Warning: one\ntwo\n");
    imsg_list_destroy(&l);
}

} // namespace
