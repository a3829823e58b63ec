// Intrusive circular doubly linked list.
#include "lib/ks/mem/llist.h"

#include "lib/ks/proc/pfm.h"

// Keeps elements embedded in callers' records on a ring closed by the head, so that linking and
// unlinking need no end cases. Both insert functions ready a zeroed head and then link the element
// before a chosen place; linking before the head itself appends.
static void llist_d_init_head(llist_d_t *head)
{
    if (head->next == nullptr && head->prev == nullptr) {
        head->next = head;
        head->prev = head;
    }
}

static void llist_d_link_before(llist_d_t *elem, llist_d_t *place)
{
    // The old predecessor is taken from place before place->prev is overwritten; in an empty ring
    // it is the head.
    elem->prev = place->prev;
    elem->next = place;
    place->prev->next = elem;
    place->prev = elem;
}

void llist_d_insert(llist_d_t *head, void *data, llist_d_t *elem, llist_d_compare_fn compare)
{
    llist_d_init_head(head);
    llist_d_t *place = head;
    if (compare == LLIST_D_INSERT_FRONT) {
        place = head->next;
    } else if (compare != nullptr) {
        for (llist_d_t *e = head->next; e != head; e = e->next) {
            if (compare(data, e->data) <= 0) {
                place = e;
                break;
            }
        }
    }
    elem->data = data;
    llist_d_link_before(elem, place);
}

void llist_d_insert_before(llist_d_t *head, void *data, llist_d_t *elem, llist_d_t *before)
{
    llist_d_init_head(head);
    elem->data = data;
    llist_d_link_before(elem, before);
}

void *llist_d_remove(llist_d_t *elem)
{
    if (!(elem->next != nullptr && elem->prev != nullptr))
        pfm_assert_fail("elem->next != NULL && elem->prev != NULL", __FILE__, __LINE__);
    elem->prev->next = elem->next;
    elem->next->prev = elem->prev;
    void *data = elem->data;
    // Null links mark the element as unlinked, so that removing it twice fails the assertion
    // above.
    elem->next = elem->prev = nullptr;
    elem->data = nullptr;
    return data;
}

void llist_d_remove_list(llist_d_t *head)
{
    while (head->next != nullptr && head->next != head)
        (void)llist_d_remove(head->next);
}
