// The RPC runtime's worker threads, as an event-loop program sets them up.
#pragma once

// Switches the RPC runtime to n worker threads (0: single-threaded) and starts
// its pool: 0 done, 1 refused (n negative, or the runtime said no).
int rt_set_worker_threads(int n);
// The number of worker threads (0 in single-threaded mode): 0 done, 1 failed.
int rt_get_worker_threads(int *out);
