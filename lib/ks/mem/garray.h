// Growable arrays: one block from a storage area whose header of three words
// {capacity, element size, storage area} precedes the elements. Callers hold
// a pointer to the first element; the header travels with it, so a receiver
// can grow or free an array it did not make.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/ks/mem/stg.h"

struct garray_header_t {
    intptr_t capacity;  // elements the block has room for
    intptr_t elem_size; // bytes per element
    stg_area_t area;    // where the block lives; STG_AREA_HEAP blocks are freed one by one
};
static_assert(sizeof(garray_header_t) == 3 * sizeof(void *), "three words before the elements");

// A new array with room for `capacity` elements of elem_size bytes (not
// cleared); NULL when out of memory.
void *garray_create(stg_area_t area, size_t elem_size, size_t capacity);
// Makes room for element `index`: when index is not below the capacity the
// elements move to a block of max(2 x capacity, index + 1) elements in the
// same area (the old block is freed when it lies on the heap) and *array is
// replaced. 0, or -1 when out of memory (the array is left as it was).
int garray_reserve(void **array, size_t index);
// Frees the block of a heap array (NULL is ignored); an area's array goes
// with its area. The elements' own memory is the caller's.
void garray_free(void *array);
// The header of an array.
inline garray_header_t *garray_header(void *array) { return static_cast<garray_header_t *>(array) - 1; }

// Typed forms of the same calls.
template <typename T> T *garray_create(stg_area_t area, size_t capacity)
{
    return static_cast<T *>(garray_create(area, sizeof(T), capacity));
}
template <typename T> int garray_reserve(T **array, size_t index)
{
    void *a = *array;
    int st = garray_reserve(&a, index);
    *array = static_cast<T *>(a);
    return st;
}
