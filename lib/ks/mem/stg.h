// Storage areas (arenas freed as a whole) and the heap wrappers.
//
// Under the trace switch "ks/stg" at level 1 or more heap blocks carry guard
// bytes and fill patterns and area allocations are checked for overruns.
// Guard mode is decided once per process, at the first heap allocation, so a
// block is always freed in the mode it was made in.
#pragma once

#include <stddef.h>

struct stg_area_rec_t;
typedef stg_area_rec_t *stg_area_t;

#define STG_AREA_NULL ((stg_area_t)0)
#define STG_AREA_HEAP ((stg_area_t)1)

// Chunks never exceed this many bytes of nominal size.
#define STG_MAX_CHUNK 102400

// A new empty area whose first chunk and increment are size bytes (capped at
// 102400); NULL when out of memory (after "No more memory available.").
stg_area_t stg_create_area(int size);
// Increment of later chunks (sets the increment-set flag).
void stg_set_incr(stg_area_t area, int incr);
// Growth factor of later chunks; ignored unless above 1.0.
void stg_set_growth(stg_area_t area, double factor);
// Chunks are filled with 0 instead of 0xFF.
void stg_set_zero(stg_area_t area);
// n bytes (rounded up to 8, 8-aligned) holding the fill byte, valid until the
// area is emptied or deleted; NULL when out of memory. On STG_AREA_HEAP it is
// stg_malloc(n).
void *stg_alloc(stg_area_t area, int n);
// Copy of s in the area; NULL for a NULL s or when out of memory.
char *stg_area_strdup(stg_area_t area, const char *s);
// Empties the area; with keep the first-made chunk stays, reset and refilled.
void stg_free_area(stg_area_t area, int keep);
// Removes the area, frees all of it and sets *area to NULL.
void stg_delete_area(stg_area_t *area);
// Prints the statistics of one area, of every area.
void stg_dump_area(stg_area_t area);
void stg_dump(void);

// Quiet twins: no trace lines, no corruption messages (the out-of-memory
// message stays). Used for the per-thread blocks.
void *stg_alloc_nr(stg_area_t area, int n);
stg_area_t stg_create_area_nr(int size);
void stg_free_area_nr(stg_area_t area, int keep);
void stg_delete_area_nr(stg_area_t *area);

// Heap wrappers: one out-of-memory message (errno ENOMEM, NULL), guards
// under "ks/stg" tracing. A size of 0 counts as 1.
void *stg_malloc(int n);
// p NULL allocates; on failure NULL and p stays valid.
void *stg_realloc(void *p, int n);
// NULL is ignored.
void stg_free(void *p);
// Heap copy of a non-NULL s, or NULL when out of memory.
char *stg_strdup(const char *s);

// 1 when heap blocks of this process carry guards (decided at the first heap
// allocation, from the "ks/stg" trace switches).
int stg_guard_mode(void);

struct imsg_msg_table_t;
extern const imsg_msg_table_t _stg_ks_msg_table;
