// The tables through which the store reaches the lookup engine above it;
// the engine fills them at start-up.
#include "lib/ks/proc/pfm.h"
#include "lib/view/server/core/store_hooks.h"

constinit store_upkeep_t store_upkeep{};
constinit store_lookup_t store_lookup_table{};

const store_lookup_t &store_lookup(void)
{
    PFM_ASSERT(store_lookup_table.vob_find != nullptr);
    return store_lookup_table;
}
