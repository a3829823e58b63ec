// Attributed lists.
#include "lib/ks/mem/list.h"

#include <string.h>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"

// Builds singly linked lists whose elements hold a data pointer and trailing attribute bytes in
// one storage block. Appending, inserting and concatenating allocate through list_make_elem first
// and change the links afterwards under a pfm_inhibited guard. The last pointer lets an append
// skip the walk, while list_remove has to search for the predecessor. The list's area decides who
// frees: heap elements are freed here one by one, others go with their area.
static const char *const list_texts[] = {
    "",
    "Attempt to store %d attribute bytes in list providing %d bytes.\n",
    "Unable to allocate storage\n",
};
static const uint16_t list_numbers[] = {2, 3, 4};
const imsg_msg_table_t _list_ks_msg_table = imsg_catalogue("ks_lib", "ks/list", 11, list_texts, list_numbers);

#define LIST_MSG_TOO_MANY_ATTRS 1
#define LIST_MSG_NO_STORAGE 2

static char *list_attrs_of(const list_elem_t *elem)
{
    // The attributes start right behind the element header, where list_make_elem reserved
    // attr_bytes bytes for them.
    return reinterpret_cast<char *>(const_cast<list_elem_t *>(elem)) + sizeof(list_elem_t);
}

[[noreturn]] static void list_out_of_storage(int line)
{
    imsg_print_shared(IMSG_ERROR, "ks/list", &_list_ks_msg_table, LIST_MSG_NO_STORAGE);
    pfm_panic(__FILE__, line);
}

// A new element of the list's size; its attribute bytes are as the area gives them.
static list_elem_t *list_make_elem(list_t *list, void *data)
{
    // One request covers header and attributes: with a 16-byte header and 8 attribute bytes it
    // asks for 24.
    auto *elem = static_cast<list_elem_t *>(stg_alloc(list->area, (int)sizeof(list_elem_t) + list->attr_bytes));
    if (elem == nullptr) list_out_of_storage(__LINE__);
    elem->next = nullptr;
    elem->data = data;
    return elem;
}

// Links elem after the last element; the caller holds an inhibit level.
static void list_link_last(list_t *list, list_elem_t *elem)
{
    elem->next = nullptr;
    if (list->last == nullptr)
        list->first = elem;
    else
        list->last->next = elem;
    list->last = elem;
}

list_t *list_create(stg_area_t area, int attr_bytes)
{
    auto *list = static_cast<list_t *>(stg_alloc(area, (int)sizeof(list_t)));
    if (list == nullptr) list_out_of_storage(__LINE__);
    list->first = nullptr;
    list->last = nullptr;
    list->area = area;
    list->attr_bytes = attr_bytes;
    return list;
}

void list_destroy(list_t *list)
{
    if (list == nullptr || list->area != STG_AREA_HEAP) return;
    list_elem_t *e = list->first;
    while (e != nullptr) {
        // The successor is read first because stg_free ends the life of e.
        list_elem_t *next = e->next;
        stg_free(e);
        e = next;
    }
    stg_free(list);
}

int list_is_empty(const list_t *list) { return (list == nullptr || list->first == nullptr) ? 1 : 0; }

int list_length(const list_t *list)
{
    int n = 0;
    if (list != nullptr)
        for (const list_elem_t *e = list->first; e != nullptr; e = e->next) n++;
    return n;
}

list_elem_t *list_append(list_t *list, void *data)
{
    // Allocation comes before the inhibit level, so that only the link changes run with signals
    // deferred.
    list_elem_t *elem = list_make_elem(list, data);
    pfm_inhibited inhibited;
    list_link_last(list, elem);
    return elem;
}

list_elem_t *list_insert(list_t *list, list_elem_t *after, void *data)
{
    list_elem_t *elem = list_make_elem(list, data);
    pfm_inhibited inhibited;
    if (after == nullptr) {
        elem->next = list->first;
        list->first = elem;
    } else {
        elem->next = after->next;
        after->next = elem;
    }
    // No successor means the new element is the tail; this covers both an empty list and an
    // insertion after the old tail.
    if (elem->next == nullptr) list->last = elem;
    return elem;
}

void list_remove(list_t *list, list_elem_t *elem)
{
    bool found = true;
    {
        pfm_inhibited inhibited;
        list_elem_t *prev = nullptr;
        if (list->first == elem) {
            list->first = elem->next;
        } else {
            // A singly linked element doesn't know its predecessor, so this search takes time
            // proportional to the list's length.
            prev = list->first;
            while (prev != nullptr && prev->next != elem) prev = prev->next;
            if (prev != nullptr)
                prev->next = elem->next;
            else
                found = false; // not in this list: nothing to unlink or free
        }
        // When the only element goes, prev is still null here, so last becomes null together with
        // first.
        if (found && list->last == elem) list->last = prev;
    }
    // The element is freed after the guarded block has ended and nothing in the list points to it
    // any more.
    if (found && list->area == STG_AREA_HEAP) stg_free(elem);
}

void list_concat(list_t *list, const list_t *other)
{
    // With 8 bytes here and 4 in other, 4 are copied and the remaining 4 keep what the area gave.
    const int copy = list->attr_bytes < other->attr_bytes ? list->attr_bytes : other->attr_bytes;
    // The two lists must be different ones: appending to the list being walked would give the walk
    // a new successor each time.
    for (const list_elem_t *o = other->first; o != nullptr; o = o->next) {
        list_elem_t *elem = list_make_elem(list, o->data);
        if (copy > 0) memcpy(list_attrs_of(elem), list_attrs_of(o), (size_t)copy);
        pfm_inhibited inhibited;
        list_link_last(list, elem);
    }
}

list_elem_t *list_next(const list_t *list, const list_elem_t *elem, void **data)
{
    list_elem_t *next = elem == nullptr ? list->first : elem->next;
    *data = next != nullptr ? next->data : nullptr;
    return next;
}

list_elem_t *list_final(const list_t *list, void **data)
{
    *data = list->last != nullptr ? list->last->data : nullptr;
    return list->last;
}

void list_set_data(list_t *, list_elem_t *elem, void *data) { elem->data = data; }

void *list_get_data(const list_t *, const list_elem_t *elem) { return elem->data; }

void list_set_attrs(list_t *list, list_elem_t *elem, int count, const void *src)
{
    if (count > list->attr_bytes) {
        imsg_print(IMSG_ERROR, &_list_ks_msg_table, LIST_MSG_TOO_MANY_ATTRS, count, list->attr_bytes);
        PFM_PANIC();
    }
    // A count of 0 or less copies nothing, so src isn't read then.
    if (count > 0) memcpy(list_attrs_of(elem), src, (size_t)count);
}

void *list_get_attrs(const list_t *list, list_elem_t *elem, int *count)
{
    if (count != nullptr) *count = list->attr_bytes;
    return list_attrs_of(elem);
}
