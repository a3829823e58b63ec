// Growable arrays: the growth rule, the header the elements carry, and arrays
// in storage areas.
#include "lib/ks/mem/garray.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

TEST(Garray, GrowsToTwiceOrToTheIndexNeeded)
{
    int *a = garray_create<int>(STG_AREA_HEAP, 4);
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 4; ++i)
        a[i] = i;
    // (index asked for, capacity afterwards)
    const std::tuple<size_t, intptr_t> steps[] = {{3, 4}, {4, 8}, {7, 8}, {8, 16}, {40, 41}, {41, 82}};
    for (auto [index, capacity] : steps) {
        ASSERT_EQ(garray_reserve(&a, index), 0);
        EXPECT_EQ(garray_header(a)->capacity, capacity) << index;
        a[index] = (int)index;
    }
    EXPECT_EQ(garray_header(a)->elem_size, (intptr_t)sizeof(int));
    EXPECT_EQ(garray_header(a)->area, STG_AREA_HEAP);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(a[i], i) << "elements move with the block";
    EXPECT_EQ(a[8], 8);
    EXPECT_EQ(a[40], 40);
    garray_free(a);
    garray_free(nullptr);
}

TEST(Garray, AreaArraysStayInTheirArea)
{
    stg_area_t area = stg_create_area(256);
    char **names = garray_create<char *>(area, 1);
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(garray_reserve(&names, 5), 0);
    EXPECT_EQ(garray_header(names)->area, area);
    EXPECT_EQ(garray_header(names)->capacity, 6);
    // An area's blocks go with the area: freeing one is a no-op.
    garray_free(names);
    stg_delete_area(&area);
}

} // namespace
