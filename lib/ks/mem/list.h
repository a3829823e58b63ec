// Attributed lists: singly linked lists whose elements carry one data word
// and a fixed number of attribute bytes, allocated from a storage area the
// caller chooses (STG_AREA_HEAP: the heap, freed element by element; any other
// area: freed with the area). Link changes run with asynchronous signals
// deferred, so a raise never finds a list half-linked. No list has a lock:
// callers that share one guard it. Running out of memory ends the process
// after "Unable to allocate storage"; no operation reports an error.
//
// The intrusive doubly linked list (llist_d_*) lives in lib/ks/mem/llist.h.
#pragma once

#include "lib/ks/mem/stg.h"

struct list_elem_t {
    list_elem_t *next; // NULL for the last element
    void *data;
    // the list's attribute bytes follow
};

struct list_t {
    list_elem_t *first; // both NULL when empty
    list_elem_t *last;
    stg_area_t area;
    int attr_bytes;
};

// A new empty list in area whose elements carry attr_bytes attribute bytes.
list_t *list_create(stg_area_t area, int attr_bytes);
// Frees a heap list with its elements; a list in another area is left to the area.
void list_destroy(list_t *list);
// 1 when list is NULL or empty.
int list_is_empty(const list_t *list);
// Number of elements (0 for NULL).
int list_length(const list_t *list);
// Appends a new element holding data; returns it.
list_elem_t *list_append(list_t *list, void *data);
// Inserts a new element holding data after `after` (NULL: at the front); returns it.
list_elem_t *list_insert(list_t *list, list_elem_t *after, void *data);
// Unlinks elem, which must be in the list; a heap list frees it.
void list_remove(list_t *list, list_elem_t *elem);
// Appends copies of other's elements (data word and as many attribute bytes
// as both lists have); other is left as it was.
void list_concat(list_t *list, const list_t *other);
// The first element (elem NULL) or the one after elem, with its data word in
// *data; NULL and *data NULL at the end.
list_elem_t *list_next(const list_t *list, const list_elem_t *elem, void **data);
// The last element and its data word; NULL and *data NULL when empty.
list_elem_t *list_final(const list_t *list, void **data);
void list_set_data(list_t *list, list_elem_t *elem, void *data);
void *list_get_data(const list_t *list, const list_elem_t *elem);
// Copies count bytes from src to the start of elem's attributes; more bytes
// than the list provides prints a message and ends the process.
void list_set_attrs(list_t *list, list_elem_t *elem, int count, const void *src);
// elem's attributes; the list's attribute bytes in *count (when not NULL).
void *list_get_attrs(const list_t *list, list_elem_t *elem, int *count);

struct imsg_msg_table_t;
extern const imsg_msg_table_t _list_ks_msg_table;
