// Intrusive circular doubly linked list. The caller embeds an llist_d_t in
// its own record; the list never allocates and defers nothing, so callers
// that share a list guard it with their own lock.
#pragma once

struct llist_d_t {
    llist_d_t *next;
    llist_d_t *prev;
    void *data;
};

// Orders two data words: <= 0 when the first goes before the second.
typedef int (*llist_d_compare_fn)(void *new_data, void *elem_data);

// Passed as the compare argument of llist_d_insert: insert at the front.
#define LLIST_D_INSERT_FRONT ((llist_d_compare_fn)1)

// A head whose next and prev are NULL is an empty, never used list; the
// first insertion makes it point to itself.
#define LLIST_D_HEAD_INITIALIZER {nullptr, nullptr, nullptr}

// Links elem with data into head. compare NULL: at the end; LLIST_D_INSERT_FRONT:
// at the front; a function: before the first element e with
// compare(data, e->data) <= 0, else at the end (non-decreasing order,
// new element before its equals).
void llist_d_insert(llist_d_t *head, void *data, llist_d_t *elem, llist_d_compare_fn compare);

// Links elem with data just before `before` (an element or the head itself).
void llist_d_insert_before(llist_d_t *head, void *data, llist_d_t *elem, llist_d_t *before);

// Unlinks a linked element, clears its three words and returns its data word.
// An unlinked element fails the assertion "elem->next != NULL && elem->prev != NULL".
void *llist_d_remove(llist_d_t *elem);

// Unlinks every element (none is freed); the head is left pointing to itself.
// A never used head is left as it is.
void llist_d_remove_list(llist_d_t *head);

// First and last element of a list, NULL when empty or never used.
inline llist_d_t *llist_d_first(const llist_d_t *head)
{
    return (head->next == nullptr || head->next == head) ? nullptr : head->next;
}
inline llist_d_t *llist_d_last(const llist_d_t *head)
{
    return (head->prev == nullptr || head->prev == head) ? nullptr : head->prev;
}
// Element after elem in the list of head, NULL at the end.
inline llist_d_t *llist_d_next(const llist_d_t *head, const llist_d_t *elem)
{
    return elem->next == head ? nullptr : elem->next;
}
// Element before elem in the list of head, NULL at the front.
inline llist_d_t *llist_d_prev(const llist_d_t *head, const llist_d_t *elem)
{
    return elem->prev == head ? nullptr : elem->prev;
}
