// The upkeep hooks through which the store and the tables tell the lookup
// engine above them what changed; the engine registers them at start-up.
#include "lib/view/server/core/store_hooks.h"

namespace {

constinit store_upkeep_t upkeep{};

} // namespace

const store_upkeep_t &store_upkeep(void) { return upkeep; }

void store_register_upkeep(const store_upkeep_t &hooks) { upkeep = hooks; }
