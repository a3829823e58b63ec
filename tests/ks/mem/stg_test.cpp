// Storage areas and heap wrappers.
#include "lib/ks/mem/stg.h"

#include "lib/ks/msg/imsg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

// Chunk sizes of an area, newest first, read from its dump.
std::vector<unsigned long> chunk_sizes(stg_area_t a)
{
    testing::internal::CaptureStdout();
    stg_dump_area(a);
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<unsigned long> sizes;
    for (size_t pos = 0; (pos = out.find("size=", pos)) != std::string::npos; pos += 5)
        sizes.push_back(strtoul(out.c_str() + pos + 5, nullptr, 10));
    return sizes;
}

TEST(Stg, SmallAllocationsUseEightBytes)
{
    stg_area_t a = stg_create_area(1000);
    auto *p = static_cast<char *>(stg_alloc(a, 1));
    auto *q = static_cast<char *>(stg_alloc(a, 1));
    EXPECT_EQ(q - p, 8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_EQ(static_cast<unsigned char>(p[0]), 0xFF); // fill byte
    stg_delete_area(&a);
    EXPECT_EQ(a, STG_AREA_NULL);
}

TEST(Stg, ChunkSizing)
{
    struct {
        int first;
        double growth;
        std::vector<int> requests;
        std::vector<unsigned long> want; // chunk sizes, newest first
    } cases[] = {
        {1000, 0, {701}, {1704}},         // 704 > 0.7 * 1000: own size plus nominal
        {1000, 0, {696}, {1000}},         // fits a fresh chunk
        {500000, 0, {8}, {102400}},       // the first chunk is capped too
        {1000, 2.0, {600, 600, 600, 600, 600, 600}, {4000, 2000, 1000}},
    };
    for (auto &c : cases) {
        stg_area_t a = stg_create_area(c.first);
        if (c.growth > 0) stg_set_growth(a, c.growth);
        for (int r : c.requests) ASSERT_NE(stg_alloc(a, r), nullptr);
        EXPECT_EQ(chunk_sizes(a), c.want) << "first " << c.first;
        stg_delete_area(&a);
    }
}

TEST(Stg, GrowthIsCapped)
{
    // Doubling from 1000 passes 102400 at the eighth chunk; from there every
    // chunk is held at the cap. 600-byte pieces never fit a chunk's leftover.
    stg_area_t a = stg_create_area(1000);
    stg_set_growth(a, 2.0);
    stg_set_growth(a, 0.5); // ignored
    std::vector<unsigned long> s;
    for (int i = 0; i < 2000 && s.size() < 10; i++) {
        ASSERT_NE(stg_alloc(a, 600), nullptr);
        s = chunk_sizes(a);
    }
    const std::vector<unsigned long> want = {102400, 102400, 102400, 64000, 32000, 16000, 8000, 4000, 2000, 1000};
    EXPECT_EQ(s, want);
    stg_delete_area(&a);
}

TEST(Stg, OldestChunkWithRoomIsUsed)
{
    stg_area_t a = stg_create_area(1000);
    auto *first = static_cast<char *>(stg_alloc(a, 100)); // chunk 1 (1000): 896 left
    stg_alloc(a, 960);                                    // chunk 2 (1960)
    stg_alloc(a, 1000);                                   // fills chunk 2
    auto *p = static_cast<char *>(stg_alloc(a, 800));     // newest full: the oldest with room
    EXPECT_EQ(p, first + 104);
    stg_delete_area(&a);
}

TEST(Stg, FreeAreaKeepsFirstChunkRefilled)
{
    stg_area_t a = stg_create_area(1000);
    stg_set_zero(a);
    auto *p = static_cast<char *>(stg_alloc(a, 16));
    EXPECT_EQ(p[0], 0);
    p[0] = 'x';
    stg_alloc(a, 990);
    stg_free_area(a, 1);
    EXPECT_EQ(chunk_sizes(a), std::vector<unsigned long>{1000});
    auto *q = static_cast<char *>(stg_alloc(a, 16));
    EXPECT_EQ(q, p);
    EXPECT_EQ(q[0], 0);
    stg_free_area(a, 0);
    EXPECT_TRUE(chunk_sizes(a).empty());
    stg_delete_area(&a);
}

TEST(Stg, HeapWrappers)
{
    void *z = stg_malloc(0);
    ASSERT_NE(z, nullptr);
    stg_free(z);
    stg_free(nullptr);
    auto *s = stg_strdup("abc");
    EXPECT_STREQ(s, "abc");
    s = static_cast<char *>(stg_realloc(s, 100));
    EXPECT_STREQ(s, "abc");
    stg_free(s);
    EXPECT_EQ(stg_area_strdup(STG_AREA_HEAP, nullptr), nullptr);
    char *h = static_cast<char *>(stg_alloc(STG_AREA_HEAP, 3));
    stg_free(h);
    stg_area_t a = stg_create_area(64);
    EXPECT_STREQ(stg_area_strdup(a, "xyz"), "xyz");
    stg_delete_area(&a);
}

TEST(Stg, ManyAreasGrowTheTable)
{
    std::vector<stg_area_t> v;
    for (int i = 0; i < 1100; i++) v.push_back(stg_create_area(16));
    for (auto &a : v) {
        ASSERT_NE(stg_alloc(a, 8), nullptr);
        stg_delete_area(&a);
    }
}

// Guard mode is decided once, from the trace switches in force at the first
// heap allocation.
TEST(StgDeathTest, GuardModeReportsOverrunAndArea)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("TRACE_VERBOSITY", "2", 1);
            setenv("TRACE_SUBSYS", "ks/stg", 1);
            if (!stg_guard_mode()) exit(5);
            auto *p = static_cast<unsigned char *>(stg_malloc(5));
            for (int i = 0; i < 5; i++)
                if (p[i] != 0xFF) exit(6);
            p[5] = 0; // one past the end
            stg_free(p);
            stg_area_t a = stg_create_area(100);
            auto *q = static_cast<unsigned char *>(stg_alloc(a, 8));
            q[8] = 1; // overruns into the next allocation
            stg_alloc(a, 8);
            fflush(stderr);
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Error: Heap block 0x[0-9A-F]+: end overwritten at 0x[0-9A-F]+\\.\n(.|\n)*Storage area 0x[0-9A-F]+: corrupted at 0x");
}

TEST(StgDeathTest, GuardModeStaysOffOnceDecided)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("TRACE_VERBOSITY");
            void *p = stg_malloc(8); // decides: off
            setenv("TRACE_VERBOSITY", "5", 1);
            setenv("TRACE_SUBSYS", "ks/stg", 1);
            imsg_set_trace_verbosity(5);
            stg_free(p); // freed in the mode it was made in
            exit(stg_guard_mode() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
