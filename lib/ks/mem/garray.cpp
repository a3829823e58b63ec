// Growable arrays (see garray.h).
#include "lib/ks/mem/garray.h"

#include <string.h>

void *garray_create(stg_area_t area, size_t elem_size, size_t capacity)
{
    size_t bytes = sizeof(garray_header_t) + capacity * elem_size;
    // Dividing avoids trusting the product above, which may already have wrapped; a pass means
    // header plus elements fit the int given to stg_alloc. Zero elem_size skips the division.
    if (elem_size != 0 && capacity > (INT32_MAX - sizeof(garray_header_t)) / elem_size)
        return nullptr;
    auto *h = static_cast<garray_header_t *>(stg_alloc(area, (int)bytes));
    if (h == nullptr)
        return nullptr;
    h->capacity = (intptr_t)capacity;
    h->elem_size = (intptr_t)elem_size;
    h->area = area;
    return h + 1;
}

int garray_reserve(void **array, size_t index)
{
    garray_header_t *h = garray_header(*array);
    if ((intptr_t)index < h->capacity)
        return 0;
    // Doubling keeps repeated appends cheap: capacity 8 with index 8 gives 16, while index 40
    // gives 41.
    size_t cap = (size_t)h->capacity * 2 > index + 1 ? (size_t)h->capacity * 2 : index + 1;
    void *grown = garray_create(h->area, (size_t)h->elem_size, cap);
    if (grown == nullptr)
        return -1;
    // The whole old capacity is copied, because the header keeps no count of elements in use.
    memcpy(grown, *array, (size_t)h->capacity * (size_t)h->elem_size);
    if (h->area == STG_AREA_HEAP)
        stg_free(h);
    *array = grown;
    return 0;
}

void garray_free(void *array)
{
    if (array != nullptr && garray_header(array)->area == STG_AREA_HEAP)
        stg_free(garray_header(array));
}
