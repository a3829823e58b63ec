// The upkeep hooks and services through which the store and the tables
// reach the lookup engine above them; the engine registers them at start-up.
#include "lib/ks/proc/pfm.h"
#include "lib/view/server/core/store_hooks.h"

namespace {

constinit store_upkeep_t upkeep{};
constinit store_lookup_t services{};

} // namespace

const store_upkeep_t &store_upkeep(void) { return upkeep; }

void store_register_upkeep(const store_upkeep_t &hooks) { upkeep = hooks; }

const store_lookup_t &store_lookup(void)
{
    PFM_ASSERT(services.vob_find_cached != nullptr);
    return services;
}

void store_register_lookup(const store_lookup_t &table) { services = table; }
