// Helpers shared by the config-spec library's modules.
#pragma once

#include "lib/ks/mem/list.h"

// Calls fn with the data word of each element of list (NULL: none).
template <class T, class F>
void cfs_each(const list_t *list, F fn)
{
    if (list == nullptr)
        return;
    void *data = nullptr;
    for (list_elem_t *it = list_next(list, nullptr, &data); it != nullptr; it = list_next(list, it, &data))
        fn(static_cast<T *>(data));
}
