// Chained hash tables. A cell carries a key word, the key's hash value
// (computed once, when the cell is made) and a fixed number of data bytes,
// all in a storage area that belongs to the table, so deleting the table
// frees every entry at once. The core knows nothing of keys: the caller gives
// a hash and a compare function. Tables can grow by themselves (dynamic mode)
// and keep their entries in insertion order (ordered mode). Bucket counts are
// primes from hash_prime_sizes, never more than 1048573.
//
// A table is used by one thread at a time; callers that share one lock it.
// A scan is continued only while the cell it returned last is in the table.
#pragma once

#include <stdint.h>

#include "lib/ks/mem/stg.h"

#define HASH_KEY_INT 0
#define HASH_KEY_STR 1
#define HASH_KEY_FLEN 2

#define HASH_PRIME_SIZES_COUNT 30
#define HASH_MAX_BUCKETS 1048573u

extern const unsigned hash_prime_sizes[HASH_PRIME_SIZES_COUNT];

// The key word of a cell: the key itself for integer keys, a pointer to the
// key for the other kinds.
typedef long hash_key_word_t;

// Hash of the key word at key; equality (non-zero) of the key words at a and b.
typedef unsigned (*hash_fn_t)(const hash_key_word_t *key);
typedef int (*hash_compare_fn_t)(const hash_key_word_t *a, const hash_key_word_t *b);

// A cell; the data bytes follow it. In an ordered table two more words, the
// insertion-order successor and predecessor, come before it.
struct hash_cell_t {
    hash_cell_t *next; // next cell of the chain
    hash_key_word_t key;
    unsigned hval;
};

struct hash_table_t {
    hash_cell_t **buckets; // heap
    stg_area_t area;
    unsigned cell_count;
    hash_cell_t *first_cell; // insertion order (ordered tables)
    hash_cell_t *last_cell;
    hash_cell_t *free_list;  // cells of removed entries, reused first
    unsigned data_bytes;
    unsigned key_bytes;
    unsigned bucket_count;
    int dynamic_factor;      // 0: never grows
    unsigned growth_limit;   // grows when cell_count exceeds it
    int key_kind;
    int copy_keys;
    int ordered;
    hash_fn_t hash_fn;
    hash_compare_fn_t compare_fn;
};

// Opaque scan position; NULL before the first step, freed at the scan's end.
struct hash_cursor_t;

// --- Core ----------------------------------------------------------------------

// A table with the first prime not below size_hint buckets (at most 1048573).
// NULL after "Out of memory" when its area or bucket array cannot be had.
hash_table_t *hash_create_ht(unsigned size_hint, unsigned data_bytes, int key_kind, int copy_keys,
                             unsigned key_bytes, hash_fn_t hash_fn, hash_compare_fn_t compare_fn);
// Frees the bucket array and the area and sets *table to NULL; NULL: nothing.
void hash_delete_ht(hash_table_t **table);
// Makes the table grow when it holds more than factor cells per bucket (0
// stops growth); returns the new growth limit.
unsigned hash_set_dynamic(hash_table_t *table, int factor);
// Keeps insertion order; call before the first cell is made.
hash_table_t *hash_set_order(hash_table_t *table);
// A new cell with hval at the front of its chain (a removed cell is reused
// first, its data as the removed entry left it); may grow a dynamic table.
// Exhausted memory ends the process after the storage area's message.
hash_cell_t *hash_create_cell(hash_table_t *table, unsigned hval);
// Unlinks cell (prev: the cell before it in its chain, or NULL) and keeps it for reuse.
void hash_free_cell(hash_table_t *table, hash_cell_t *cell, hash_cell_t *prev);
// Next cell bucket by bucket: 1 with *cell, 0 at the end (cursor freed, *cell NULL).
int hash_next(hash_table_t *table, hash_cursor_t **cursor, hash_cell_t **cell);
// Next cell in insertion order (ordered tables).
int hash_next_in_order(hash_table_t *table, hash_cursor_t **cursor, hash_cell_t **cell);
// Ends a scan left early: frees the cursor and sets it to NULL.
void hash_term_scan(hash_cursor_t **cursor);
// Grows the table by one step of the prime table (nothing at 1048573 buckets
// or when the new bucket array cannot be had).
void hash_resize(hash_table_t *table);
unsigned hash_get_key_bytes(const hash_table_t *table);
// The data bytes of a cell.
inline void *hash_cell_data(hash_cell_t *cell) { return reinterpret_cast<char *>(cell) + sizeof(hash_cell_t); }
// Print the table, its chain statistics, to standard output.
void hash_dump(const hash_table_t *table);
void hash_dump_stats(const hash_table_t *table);

// --- Integer keys ----------------------------------------------------------------

unsigned hash_int_hash_key_fn(const hash_key_word_t *key);
int hash_int_compare_keys_fn(const hash_key_word_t *a, const hash_key_word_t *b);

// A table of integer keys (copy-keys 1, key bytes 0).
hash_table_t *hash_int_create(unsigned size_hint, unsigned data_bytes);
// 1 when key was there, 0 when a new entry was made (the caller fills its
// data); *key_out and *data_out point into the entry either way.
int hash_int_enter(hash_table_t *table, int key, hash_key_word_t **key_out, void **data_out);
// 1 with pointers into the entry, 0 with both NULL.
int hash_int_lookup(hash_table_t *table, int key, hash_key_word_t **key_out, void **data_out);
// Removes the entry: 1 with pointers into it (readable until the next entry is
// made), 0 with both NULL.
int hash_int_free(hash_table_t *table, int key, hash_key_word_t **key_out, void **data_out);
// Scans: 1 with pointers into the next entry, 0 with both NULL at the end.
int hash_int_next(hash_table_t *table, hash_cursor_t **cursor, hash_key_word_t **key_out, void **data_out);
int hash_int_next_in_order(hash_table_t *table, hash_cursor_t **cursor, hash_key_word_t **key_out,
                           void **data_out);

// --- String keys -----------------------------------------------------------------

unsigned hash_str_hash_key_fn(const hash_key_word_t *key);
int hash_str_compare_keys_fn(const hash_key_word_t *a, const hash_key_word_t *b);

// A table of NUL-terminated string keys that are not copied: the key word
// points at the caller's text, which must outlive its entry.
hash_table_t *hash_str_create(unsigned size_hint, unsigned data_bytes);
// As the integer forms, keyed by the text at key.
int hash_str_enter(hash_table_t *table, const char *key, hash_key_word_t **key_out, void **data_out);
int hash_str_lookup(hash_table_t *table, const char *key, hash_key_word_t **key_out, void **data_out);
int hash_str_free(hash_table_t *table, const char *key, hash_key_word_t **key_out, void **data_out);
