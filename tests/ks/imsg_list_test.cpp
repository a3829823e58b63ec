// Message lists: collecting texts in order, growth of the text buffer by
// whole steps, and writing the text to a stream.
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/ks/imsg_list.h"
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

} // namespace
