// Internal to storage file transfer and its tests.
#pragma once

#include <time.h>

// The one way storage file transfer reads the clock and sleeps: with ms
// above 0 it first sleeps that many milliseconds; it returns the time in
// seconds afterwards. Tests put a clock of their own here.
typedef time_t (*vob_xfer_clock_fn_t)(long ms);
extern vob_xfer_clock_fn_t vob_xfer_clock_fn;

// The clock vob_xfer_clock_fn starts with: select on no descriptors, then time().
time_t vob_xfer_real_clock(long ms);
