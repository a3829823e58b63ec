// Internal to storage file transfer and its tests.
#pragma once

#include "lib/ks/proc/date.h"

// The one clock storage file transfer reads (monotonic seconds for the ages
// of cached answers) and sleeps on between busy retries. Tests put a clock
// of their own here; it starts as date_system_clock.
extern const date_clock_t *vob_xfer_clock;
