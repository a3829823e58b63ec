// Attributed lists.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "lib/ks/mem/list.h"

namespace {

// These tests build lists on the heap or in a storage area, change them, then check them through
// the list calls and through the first, last and next fields. Small integers stand in for data:
// w() packs a number into the data pointer and contents() unpacks a whole list, so an order can be
// compared with a literal vector. A heap list must be given back with list_destroy, while an
// area's lists go with stg_delete_area.
std::vector<long> contents(const list_t *l)
{
    std::vector<long> v;
    void *d;
    for (list_elem_t *e = list_next(l, nullptr, &d); e != nullptr; e = list_next(l, e, &d))
        v.push_back((long)(intptr_t)d);
    return v;
}

// The pointer value is the number itself, so nothing is allocated and the result must not be
// dereferenced.
void *w(long v) { return (void *)(intptr_t)v; }

} // namespace

TEST(List, EmptyAndSingle)
{
    list_t *l = list_create(STG_AREA_HEAP, 0);
    // Starts non-null, so the null seen below proves that list_next writes d even when there is no
    // element.
    void *d = w(99);
    EXPECT_EQ(list_next(l, nullptr, &d), nullptr);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(list_is_empty(l), 1);
    EXPECT_EQ(list_is_empty(nullptr), 1);
    EXPECT_EQ(list_length(nullptr), 0);
    d = w(99);
    EXPECT_EQ(list_final(l, &d), nullptr);
    EXPECT_EQ(d, nullptr);

    list_elem_t *e = list_append(l, w(1));
    EXPECT_EQ(list_next(l, nullptr, &d), e);
    EXPECT_EQ(d, w(1));
    EXPECT_EQ(list_next(l, e, &d), nullptr);
    EXPECT_EQ(list_is_empty(l), 0);
    // Removing the sole element has to clear both ends, or a later append would link to a freed
    // element.
    list_remove(l, e);
    EXPECT_EQ(l->first, nullptr);
    EXPECT_EQ(l->last, nullptr);
    list_destroy(l);
}

TEST(List, InsertAppendRemove)
{
    stg_area_t area = stg_create_area(1024);
    list_t *l = list_create(area, 0);
    list_elem_t *a = list_insert(l, nullptr, w(2)); // into an empty list: first and last
    EXPECT_EQ(l->first, a);
    EXPECT_EQ(l->last, a);
    list_insert(l, nullptr, w(1));
    list_elem_t *last = list_append(l, w(4));
    // Insertion is after the given element, and null means the front: 2, then 1 before it, 4 at
    // the end, 3 after 2.
    list_elem_t *mid = list_insert(l, a, w(3));
    list_elem_t *tail = list_insert(l, last, w(5)); // after the last: becomes the last
    EXPECT_EQ(l->last, tail);
    EXPECT_EQ(contents(l), (std::vector<long>{1, 2, 3, 4, 5}));
    EXPECT_EQ(list_length(l), 5);
    void *d;
    EXPECT_EQ(list_final(l, &d), tail);
    EXPECT_EQ(d, w(5));

    list_remove(l, tail); // the last: its predecessor becomes the last
    EXPECT_EQ(l->last, last);
    list_remove(l, mid);
    list_remove(l, l->first);
    EXPECT_EQ(contents(l), (std::vector<long>{2, 4}));
    list_set_data(l, a, w(20));
    EXPECT_EQ(list_get_data(l, a), w(20));
    list_destroy(l); // nothing freed: the area owns it
    stg_delete_area(&area);
}

TEST(List, AttributesAndConcat)
{
    stg_area_t area = stg_create_area(4096);
    list_t *wide = list_create(area, 8);
    list_t *narrow = list_create(area, 4);
    const unsigned char bytes8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    list_elem_t *e = list_append(wide, w(10));
    list_set_attrs(wide, e, 8, bytes8); // exactly the list's size
    int count = 0;
    EXPECT_EQ(memcmp(list_get_attrs(wide, e, &count), bytes8, 8), 0);
    EXPECT_EQ(count, 8);

    // 8 attribute bytes into a list of 4: the first 4 are copied.
    list_concat(narrow, wide);
    ASSERT_EQ(list_length(narrow), 1);
    EXPECT_EQ(list_get_data(narrow, narrow->first), w(10));
    // The count pointer may be null when the size is not wanted.
    EXPECT_EQ(memcmp(list_get_attrs(narrow, narrow->first, nullptr), bytes8, 4), 0);
    EXPECT_EQ(list_length(wide), 1); // the other list is left as it was

    // 4 into 8: 4 copied, the other 4 as the area handed them out.
    list_t *wide2 = list_create(area, 8);
    // Gives wide2 an element of its own, so the concatenation has to join onto a non-empty list.
    list_append(wide2, w(1));
    list_concat(wide2, narrow);
    EXPECT_EQ(contents(wide2), (std::vector<long>{1, 10}));
    auto *attrs = static_cast<unsigned char *>(list_get_attrs(wide2, wide2->last, nullptr));
    EXPECT_EQ(memcmp(attrs, bytes8, 4), 0);
    for (int i = 4; i < 8; i++) EXPECT_EQ(attrs[i], 0xFF) << i; // a fresh area is filled with 0xFF
    EXPECT_EQ(wide2->last->next, nullptr);
    // An append after the concatenation shows that last was moved to the copied element; a stale
    // last would lose 10.
    list_elem_t *after = list_append(wide2, w(11));
    EXPECT_EQ(wide2->last, after);
    EXPECT_EQ(contents(wide2), (std::vector<long>{1, 10, 11}));
    stg_delete_area(&area);
}

TEST(List, HeapListFreesItsElements)
{
    // Under the leak checker: every element and the header are freed.
    list_t *l = list_create(STG_AREA_HEAP, 16);
    for (int i = 0; i < 1000; i++) list_append(l, w(i));
    // Takes 500 of the 1000 from the front, which leaves 500 to copy.
    for (int i = 0; i < 500; i++) list_remove(l, l->first);
    list_t *other = list_create(STG_AREA_HEAP, 16);
    list_concat(other, l);
    EXPECT_EQ(list_length(other), 500);
    // Concatenation copied the elements, so each list still owns its own and both need destroying.
    list_destroy(l);
    list_destroy(other);
}

TEST(ListDeathTest, TooManyAttributeBytes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            list_t *l = list_create(STG_AREA_HEAP, 4);
            list_elem_t *e = list_append(l, nullptr);
            const char src[5] = {0};
            list_set_attrs(l, e, 5, src);
        },
        "Attempt to store 5 attribute bytes in list providing 4 bytes\\.(.|\n)*\\*\\*\\*ABORT\\*\\*\\*");
}
