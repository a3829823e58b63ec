// Intrusive doubly linked list.
#include "lib/ks/mem/llist.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The tests link items through a link embedded in them and check the order that each way of
// inserting gives, then removal. An insert takes both the item and its link; the link's data leads
// back to the item, which is how walk() turns a chain of links into item pointers. Items live on
// the stack, so the list owns no memory.
struct item {
    llist_d_t link{};
    long v = 0;
};

// Compares instead of subtracting, since a difference of two longs could overflow or be cut when
// returned as int.
int cmp_long(void *a, void *b)
{
    long x = reinterpret_cast<item *>(a)->v, y = reinterpret_cast<item *>(b)->v;
    return x < y ? -1 : x > y ? 1 : 0;
}

std::vector<item *> walk(const llist_d_t *head)
{
    std::vector<item *> out;
    // The list is circular, so the walk relies on llist_d_next giving null once it comes back to
    // the head.
    for (llist_d_t *e = llist_d_first(head); e != nullptr; e = llist_d_next(head, e))
        out.push_back(static_cast<item *>(e->data));
    return out;
}

TEST(Llist, FirstInsertOnZeroedHeadMakesCircularList)
{
    llist_d_t head = LLIST_D_HEAD_INITIALIZER;
    item a;
    llist_d_insert(&head, &a, &a.link, nullptr);
    EXPECT_EQ(head.next, &a.link);
    EXPECT_EQ(head.prev, &a.link);
    EXPECT_EQ(a.link.next, &head);
    EXPECT_EQ(a.link.prev, &head);
}

TEST(Llist, InsertOrders)
{
    item it[5];
    long vals[] = {3, 1, 2, 2, 5};
    for (int i = 0; i < 5; i++) it[i].v = vals[i];

    llist_d_t end = LLIST_D_HEAD_INITIALIZER, front = LLIST_D_HEAD_INITIALIZER, sorted = LLIST_D_HEAD_INITIALIZER;
    item e[3], f[3];
    // The same three inserts go both ways: a null comparator appends, the front marker prepends
    // and so reverses the order.
    for (int i = 0; i < 3; i++) {
        llist_d_insert(&end, &e[i], &e[i].link, nullptr);
        llist_d_insert(&front, &f[i], &f[i].link, LLIST_D_INSERT_FRONT);
    }
    EXPECT_EQ(walk(&end), (std::vector<item *>{&e[0], &e[1], &e[2]}));
    EXPECT_EQ(walk(&front), (std::vector<item *>{&f[2], &f[1], &f[0]}));

    for (int i = 0; i < 5; i++) llist_d_insert(&sorted, &it[i], &it[i].link, cmp_long);
    // 1, 2 (the later 2 goes before the earlier), 2, 3, 5
    EXPECT_EQ(walk(&sorted), (std::vector<item *>{&it[1], &it[3], &it[2], &it[0], &it[4]}));
}

TEST(Llist, InsertBeforeAndRemove)
{
    llist_d_t head = LLIST_D_HEAD_INITIALIZER;
    item a, b, c;
    llist_d_insert(&head, &a, &a.link, nullptr);
    llist_d_insert(&head, &c, &c.link, nullptr);
    llist_d_insert_before(&head, &b, &b.link, &c.link);
    EXPECT_EQ(walk(&head), (std::vector<item *>{&a, &b, &c}));
    // Removal returns the owning item and clears all three link fields.
    EXPECT_EQ(llist_d_remove(&b.link), &b);
    EXPECT_EQ(b.link.next, nullptr);
    EXPECT_EQ(b.link.prev, nullptr);
    EXPECT_EQ(b.link.data, nullptr);
    EXPECT_EQ(walk(&head), (std::vector<item *>{&a, &c}));
    EXPECT_EQ(llist_d_last(&head), &c.link);
}

TEST(Llist, RemoveListUnlinksAllAndLeavesHeadEmpty)
{
    llist_d_t never = LLIST_D_HEAD_INITIALIZER;
    llist_d_remove_list(&never);
    // A head that was never used stays zeroed; it is not turned into a self-linked one.
    EXPECT_EQ(never.next, nullptr);

    llist_d_t head = LLIST_D_HEAD_INITIALIZER;
    item a, b;
    llist_d_insert(&head, &a, &a.link, nullptr);
    llist_d_insert(&head, &b, &b.link, nullptr);
    llist_d_remove_list(&head);
    // An emptied head points to itself, unlike a zeroed one.
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    EXPECT_EQ(a.link.next, nullptr);
    EXPECT_EQ(b.link.prev, nullptr);
    EXPECT_TRUE(walk(&head).empty());
}

TEST(LlistDeathTest, RemovingAnUnlinkedElementFailsTheAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    llist_d_t head = LLIST_D_HEAD_INITIALIZER;
    item a;
    llist_d_insert(&head, &a, &a.link, nullptr);
    // The first removal nulls the link's pointers, which is what the second one trips over.
    llist_d_remove(&a.link);
    EXPECT_DEATH(llist_d_remove(&a.link),
                 "PFM_ASSERT:\\(elem->next != NULL && elem->prev != NULL\\) failed: 'lib/ks/mem/llist.cpp':[0-9]+");
}

} // namespace
