// Chained hash tables and the integer-keyed form.
#include "lib/ks/mem/hash.h"

#include <stdio.h>
#include <string.h>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"

// The base catalogue of the message layer; index 23 is "Out of memory".
extern const imsg_msg_table_t _ks_ks_msg_table;
#define KS_MSG_OUT_OF_MEMORY 23

// The sizes must stay in ascending order, because creation and growth both walk up from the start
// and stop at the first entry that is large enough. Entries above HASH_MAX_BUCKETS still influence
// the chunk size at creation, although the bucket count is capped.
const unsigned hash_prime_sizes[HASH_PRIME_SIZES_COUNT] = {
    1,       2,       3,        7,        17,       31,       61,        127,       257,       509,
    1021,    2053,    4093,     8191,     16381,    32771,    65537,     131071,    262147,    524287,
    1048573, 2097143, 4194301,  8388617,  16777213, 33554467, 67108859,  134217757, 268435459, 536870909,
};

// Highest index of the prime table that creation looks at.
#define HASH_PRIME_CREATE_MAX 28

// Where a scan stands: the bucket and cell returned last.
struct hash_cursor_t {
    // Kept beside the cell so that hash_next can go on to the following bucket when the chain runs
    // out.
    unsigned bucket;
    hash_cell_t *cell;
};

namespace {

// The two order words in front of a cell of an ordered table.
struct hash_order_t {
    hash_cell_t *onext;
    hash_cell_t *oprev;
};

// Valid for cells of an ordered table alone: hash_create_cell reserves these words in front of the
// cell when the ordered flag is set. In an unordered table this address belongs to something else.
hash_order_t *order_of(hash_cell_t *cell) { return reinterpret_cast<hash_order_t *>(cell) - 1; }

void out_of_memory() { imsg_print_shared(IMSG_ERROR, "ks", &_ks_ks_msg_table, KS_MSG_OUT_OF_MEMORY); }

// The array comes from the heap and not from the table's area, so hash_resize can give the old one
// back at once. It is cleared because a null head is what marks an empty chain.
hash_cell_t **new_buckets(unsigned count)
{
    auto **b = static_cast<hash_cell_t **>(stg_malloc((int)(count * sizeof(hash_cell_t *))));
    if (b != nullptr) memset(b, 0, count * sizeof(hash_cell_t *));
    return b;
}

} // namespace

// Builds the area first, then the table inside it, then the bucket array on the heap. The table
// starts unordered and with a fixed size; hash_set_order and hash_set_dynamic change that
// afterwards.
hash_table_t *hash_create_ht(unsigned size_hint, unsigned data_bytes, int key_kind, int copy_keys,
                             unsigned key_bytes, hash_fn_t hash_fn, hash_compare_fn_t compare_fn)
{
    int i = 0;
    while (i < HASH_PRIME_CREATE_MAX && hash_prime_sizes[i] < size_hint) i++;
    const unsigned prime = hash_prime_sizes[i];
    // A hint of 100 picks prime 127, so 127 buckets and a chunk of 508 bytes. A hint of 2000000
    // picks 2097143, which is cut to 1048573 buckets while the chunk is still worked out from the
    // larger prime.
    const unsigned count = prime > HASH_MAX_BUCKETS ? HASH_MAX_BUCKETS : prime;

    // Chunk size: four bytes per bucket of the chosen prime (the area caps it).
    const unsigned long chunk = 4ul * prime;
    stg_area_t area = stg_create_area(chunk > STG_MAX_CHUNK ? STG_MAX_CHUNK : (int)chunk);
    if (area == STG_AREA_NULL) {
        out_of_memory();
        return nullptr;
    }
    stg_set_zero(area);
    stg_set_growth(area, 1.5);
    auto *t = static_cast<hash_table_t *>(stg_alloc(area, (int)sizeof(hash_table_t)));
    if (t == nullptr) {
        out_of_memory();
        stg_delete_area(&area);
        return nullptr;
    }
    // Zero here means an empty table: no cells, no free list, no order ends, no growth.
    memset(t, 0, sizeof *t);
    t->area = area;
    t->data_bytes = data_bytes;
    t->key_bytes = key_bytes;
    t->key_kind = key_kind;
    t->copy_keys = copy_keys;
    t->hash_fn = hash_fn;
    t->compare_fn = compare_fn;
    t->bucket_count = count;
    t->buckets = new_buckets(count);
    if (t->buckets == nullptr) {
        out_of_memory();
        // The table itself lies in the area, so this releases it too and t must not be used
        // afterwards.
        stg_delete_area(&area);
        return nullptr;
    }
    return t;
}

void hash_delete_ht(hash_table_t **table)
{
    if (table == nullptr || *table == nullptr) return;
    // The handle is copied out first because the table that holds it disappears with the area. For
    // the same reason the heap bucket array is freed before the area is deleted.
    stg_area_t area = (*table)->area;
    stg_free((*table)->buckets);
    stg_delete_area(&area);
    *table = nullptr;
}

unsigned hash_set_dynamic(hash_table_t *table, int factor)
{
    table->dynamic_factor = factor;
    // With 127 buckets and factor 2 the limit is 254, so the 255th cell triggers growth. The table
    // is not resized here even if it already holds more cells; the next insertion checks.
    table->growth_limit = table->bucket_count * (unsigned)factor;
    return table->growth_limit;
}

hash_table_t *hash_set_order(hash_table_t *table)
{
    table->ordered = 1;
    return table;
}

// Moves the existing cells to a larger bucket array without allocating or copying any cell, so
// pointers to cells and their data stay valid. Insertion order is untouched, since it is kept in
// the order words and not in the chains.
void hash_resize(hash_table_t *table)
{
    const unsigned old_count = table->bucket_count;
    if (old_count >= HASH_MAX_BUCKETS) return;
    int i = 0;
    while (i < HASH_PRIME_SIZES_COUNT - 1 && hash_prime_sizes[i] < old_count + 1) i++;
    const unsigned count = hash_prime_sizes[i] > HASH_MAX_BUCKETS ? HASH_MAX_BUCKETS : hash_prime_sizes[i];
    hash_cell_t **nb = new_buckets(count);
    // The old buckets and growth limit are still in place, so a later insertion above the limit
    // tries again.
    if (nb == nullptr) return; // keeps working with longer chains
    hash_cell_t **ob = table->buckets;
    for (unsigned b = 0; b < old_count; b++) {
        hash_cell_t *c = ob[b];
        while (c != nullptr) {
            // Saved before relinking, because c->next is about to point into the new chain.
            hash_cell_t *next = c->next;
            // The stored hash value is enough to place the cell, so keys are not read. That
            // matters because hash_create_cell can get here before its caller has set the key of
            // the new cell. Pushing at the front may change the order within a chain.
            hash_cell_t **head = &nb[c->hval % count];
            c->next = *head;
            *head = c;
            c = next;
        }
    }
    stg_free(ob);
    table->buckets = nb;
    table->bucket_count = count;
    // The limit follows the new size: 257 buckets with factor 2 allow 514 cells before the next
    // step.
    table->growth_limit = count * (unsigned)table->dynamic_factor;
}

hash_cell_t *hash_create_cell(hash_table_t *table, unsigned hval)
{
    hash_cell_t *cell = table->free_list;
    if (cell != nullptr) {
        // Free cells are linked through the same next field that chains use. A reused cell keeps
        // its old key and data, so the caller has to set both.
        table->free_list = cell->next;
    } else {
        // On a platform with 8-byte pointers and longs, an ordered cell with 8 data bytes takes 16
        // + 24 + 8 = 48 bytes, and the cell pointer lies 16 bytes into the block. The size depends
        // on the ordered flag, so the flag must not change once cells exist.
        const unsigned extra = table->ordered ? (unsigned)sizeof(hash_order_t) : 0;
        const unsigned size = extra + (unsigned)sizeof(hash_cell_t) + table->data_bytes;
        char *mem = static_cast<char *>(stg_alloc(table->area, (int)size));
        if (mem == nullptr) PFM_PANIC(); // the area has said why; exhaustion ends the process
        memset(mem, 0, size);
        cell = reinterpret_cast<hash_cell_t *>(mem + extra);
    }
    // Appends the cell at the tail of the order list; with no last cell the list was empty and the
    // cell becomes its head as well. Reused cells go to the tail too, so order reflects the latest
    // insertion.
    if (table->ordered) {
        hash_order_t *o = order_of(cell);
        o->onext = nullptr;
        o->oprev = table->last_cell;
        if (table->last_cell != nullptr)
            order_of(table->last_cell)->onext = cell;
        else
            table->first_cell = cell;
        table->last_cell = cell;
    }
    cell->hval = hval;
    hash_cell_t **head = &table->buckets[hval % table->bucket_count];
    cell->next = *head;
    *head = cell;
    table->cell_count++;
    // Growth comes last, when the new cell is already linked and counted, so it is moved along
    // with the others. The returned pointer remains correct because only links change.
    if (table->dynamic_factor != 0 && table->cell_count > table->growth_limit) hash_resize(table);
    return cell;
}

// The caller must pass the true chain predecessor, as int_find reports it. A null prev is taken to
// mean that cell heads its bucket, and the bucket head is then overwritten with the cell's
// successor.
void hash_free_cell(hash_table_t *table, hash_cell_t *cell, hash_cell_t *prev)
{
    if (table->ordered) {
        hash_order_t *o = order_of(cell);
        if (o->oprev != nullptr)
            order_of(o->oprev)->onext = o->onext;
        else
            table->first_cell = o->onext;
        // Without a successor the cell was the tail, so its predecessor becomes the last cell, or
        // null when the list is now empty.
        if (o->onext != nullptr)
            order_of(o->onext)->oprev = o->oprev;
        else
            table->last_cell = o->oprev;
        o->onext = o->oprev = nullptr;
    }
    if (prev != nullptr)
        prev->next = cell->next;
    else
        table->buckets[cell->hval % table->bucket_count] = cell->next;
    // The chain link is reused for the free list, so this must follow the unlinking above, which
    // still reads cell->next. Key and data are left alone, which lets word_free hand out pointers
    // to them.
    cell->next = table->free_list;
    table->free_list = cell;
    table->cell_count--;
}

int hash_next(hash_table_t *table, hash_cursor_t **cursor, hash_cell_t **cell)
{
    hash_cursor_t *cur = *cursor;
    hash_cell_t *c;
    unsigned b;
    // A null cursor starts a scan: the position is allocated here and freed by hash_term_scan,
    // either at the end or when the caller stops early.
    if (cur == nullptr) {
        cur = static_cast<hash_cursor_t *>(stg_malloc((int)sizeof(hash_cursor_t)));
        if (cur == nullptr) PFM_PANIC();
        *cursor = cur;
        b = 0;
        c = table->buckets[0];
    } else {
        b = cur->bucket;
        // The successor is read from the cell returned last, so that cell must not be removed
        // between two steps: its next field would then lead into the free list.
        c = cur->cell->next;
    }
    // Skips empty buckets. If the scan stands on the last cell of bucket 2 and bucket 3 is empty,
    // the next cell comes from bucket 4 or beyond.
    while (c == nullptr) {
        if (++b >= table->bucket_count) {
            // This also resets the caller's cursor to null, so one more call would begin a new
            // scan from bucket 0.
            hash_term_scan(cursor);
            *cell = nullptr;
            return 0;
        }
        c = table->buckets[b];
    }
    cur->bucket = b;
    cur->cell = c;
    *cell = c;
    return 1;
}

int hash_next_in_order(hash_table_t *table, hash_cursor_t **cursor, hash_cell_t **cell)
{
    hash_cursor_t *cur = *cursor;
    hash_cell_t *c;
    if (cur == nullptr) {
        cur = static_cast<hash_cursor_t *>(stg_malloc((int)sizeof(hash_cursor_t)));
        if (cur == nullptr) PFM_PANIC();
        *cursor = cur;
        // The bucket has no part in an ordered scan; it is set just to leave the cursor fully
        // initialised.
        cur->bucket = 0;
        c = table->first_cell;
    } else {
        // Follows the order words, so the step does not depend on the bucket count and the table
        // may grow during the scan.
        c = order_of(cur->cell)->onext;
    }
    if (c == nullptr) {
        hash_term_scan(cursor);
        *cell = nullptr;
        return 0;
    }
    cur->cell = c;
    *cell = c;
    return 1;
}

void hash_term_scan(hash_cursor_t **cursor)
{
    if (cursor == nullptr) return;
    stg_free(*cursor);
    *cursor = nullptr;
}

unsigned hash_get_key_bytes(const hash_table_t *table) { return table->key_bytes; }

#define HASH_HISTOGRAM_SLOTS 50

void hash_dump_stats(const hash_table_t *table)
{
    // Indexed by chain length: slot 0 counts the empty buckets and slot 3 the buckets holding
    // three cells.
    int histogram[HASH_HISTOGRAM_SLOTS] = {0};
    printf("-------------------------- Hash Table Statistics ------------------------------\n");
    for (unsigned b = 0; b < table->bucket_count; b++) {
        int len = 0;
        for (const hash_cell_t *c = table->buckets[b]; c != nullptr; c = c->next) len++;
        if (len > 0) printf("bucket %lu: %d\n", (unsigned long)b, len);
        // Chains of 50 or more cells are listed above but have no slot here.
        if (len < HASH_HISTOGRAM_SLOTS) histogram[len]++;
    }
    if (table->free_list != nullptr) {
        int n = 0;
        for (const hash_cell_t *c = table->free_list; c != nullptr; c = c->next) n++;
        printf("Number of entries on free list: %d\n", n);
    }
    printf("\n");
    printf("number of buckets: %lu\n", (unsigned long)table->bucket_count);
    printf("number of cells: %lu\n", (unsigned long)table->cell_count);
    for (int i = 0; i < HASH_HISTOGRAM_SLOTS; i++)
        if (histogram[i] > 0) printf("#buckets with %d entries: %d\n", i, histogram[i]);
}

void hash_dump(const hash_table_t *table)
{
    static const char *const kinds[] = {"HASH_KEY_INT", "HASH_KEY_STR", "HASH_KEY_FLEN"};
    // The names are indexed by the HASH_KEY_ values, so the array must follow their numbering.
    const char *kind = (table->key_kind >= 0 && table->key_kind <= 2) ? kinds[table->key_kind] : "*unknown*";
    auto ul = [](const void *p) { return (unsigned long)(uintptr_t)p; };
    printf("-------------------------- Hash Table Dump ------------------------------------\n");
    printf("(hash) ht 0x%016lx: bkts=0x%016lx, #bkts=%lu, #cells=%lu, dbytes=%lu,\n", ul(table), ul(table->buckets),
           (unsigned long)table->bucket_count, (unsigned long)table->cell_count, (unsigned long)table->data_bytes);
    printf("       area=0x%016lx, keytype=%s, copyk=%c", ul(table->area), kind, table->copy_keys ? 'T' : 'F');
    if (table->key_kind == HASH_KEY_FLEN) printf(", key_bytes=%lu", (unsigned long)table->key_bytes);
    printf("\n");
    if (table->dynamic_factor != 0 || table->ordered)
        printf("       limit=%lu, climit=%lu, order=%c, 1cell=0x%016lx, lcell=0x%016lx\n",
               (unsigned long)table->dynamic_factor, (unsigned long)table->growth_limit, table->ordered ? 'T' : 'F',
               ul(table->first_cell), ul(table->last_cell));
    for (unsigned b = 0; b < table->bucket_count; b++) {
        if (table->buckets[b] == nullptr) continue;
        printf("bucket %lu:\n", (unsigned long)b);
        for (hash_cell_t *c = table->buckets[b]; c != nullptr; c = c->next) {
            printf("  cell 0x%016lx: ", ul(c));
            if (table->key_kind == HASH_KEY_INT) printf("key=%ld, ", (long)c->key);
            printf("hval=%u, datap=0x%016lx, next=0x%016lx", c->hval, ul(hash_cell_data(c)), ul(c->next));
            // Order words exist in ordered tables alone, hence the test before order_of is
            // applied.
            if (table->ordered)
                printf(", order=0x%016lx, back=0x%016lx\n", ul(order_of(c)->onext), ul(order_of(c)->oprev));
            else
                printf("\n");
            // The key word is followed as a pointer here, so the text of each entry must still be
            // alive when a string table is dumped.
            if (table->key_kind == HASH_KEY_STR)
                printf("    key=\"%s\"\n", reinterpret_cast<const char *>(c->key));
        }
    }
}

// --- Integer keys ------------------------------------------------------------------

unsigned hash_int_hash_key_fn(const hash_key_word_t *key) { return (unsigned)((int)*key >> 2); }

// Needed besides the hash value because different keys share one: the hash drops the two low bits,
// so 4, 5, 6 and 7 all give 1.
int hash_int_compare_keys_fn(const hash_key_word_t *a, const hash_key_word_t *b) { return *a == *b ? 1 : 0; }

hash_table_t *hash_int_create(unsigned size_hint, unsigned data_bytes)
{
    // The integer is held in the cell's key word itself, so no separate key storage is needed and
    // key_bytes is 0.
    return hash_create_ht(size_hint, data_bytes, HASH_KEY_INT, 1, 0, hash_int_hash_key_fn,
                          hash_int_compare_keys_fn);
}

namespace {

// The cell of key and the cell before it in its chain; NULL when absent.
hash_cell_t *int_find(hash_table_t *table, const hash_key_word_t *key, unsigned hval, hash_cell_t **prev_out)
{
    hash_cell_t *prev = nullptr;
    for (hash_cell_t *c = table->buckets[hval % table->bucket_count]; c != nullptr; prev = c, c = c->next) {
        // Comparing the stored hash values first avoids most calls of compare_fn, which for string
        // keys means a strcmp. *prev_out is written on a match alone and is null when the cell
        // heads its chain.
        if (c->hval == hval && table->compare_fn(&c->key, key)) {
            if (prev_out != nullptr) *prev_out = prev;
            return c;
        }
    }
    return nullptr;
}

// Turns a cell or null into the result shared by the public calls. Either output pointer may be
// null when the caller does not want it.
int int_result(hash_cell_t *c, hash_key_word_t **key_out, void **data_out)
{
    if (c == nullptr) {
        if (key_out != nullptr) *key_out = nullptr;
        if (data_out != nullptr) *data_out = nullptr;
        return 0;
    }
    if (key_out != nullptr) *key_out = &c->key;
    if (data_out != nullptr) *data_out = hash_cell_data(c);
    return 1;
}

// Enter for either key kind: 1 with the existing cell's key and data, or 0
// with a new cell's.
int word_enter(hash_table_t *table, hash_key_word_t k, hash_key_word_t **key_out, void **data_out)
{
    const unsigned hval = table->hash_fn(&k);
    hash_cell_t *c = int_find(table, &k, hval, nullptr);
    if (c != nullptr) return int_result(c, key_out, data_out);
    // The cell is already linked when its key is set, which is fine as linking and growth use hval
    // alone. The data is zero in a fresh cell but left over in a reused one.
    c = hash_create_cell(table, hval);
    c->key = k;
    int_result(c, key_out, data_out);
    return 0;
}

// Free for either key kind: 1 with the removed cell's key and data, or 0
// with NULLs when absent.
int word_free(hash_table_t *table, hash_key_word_t k, hash_key_word_t **key_out, void **data_out)
{
    // Stays null when the match is the first cell of its chain, which is what hash_free_cell
    // expects for a bucket head.
    hash_cell_t *prev = nullptr;
    hash_cell_t *c = int_find(table, &k, table->hash_fn(&k), &prev);
    if (c == nullptr) return int_result(nullptr, key_out, data_out);
    // The pointers still refer to the removed cell, which now waits on the free list and is the
    // first to be reused by the next insertion.
    int_result(c, key_out, data_out);
    hash_free_cell(table, c, prev);
    return 1;
}

} // namespace

int hash_int_enter(hash_table_t *table, int key, hash_key_word_t **key_out, void **data_out)
{
    return word_enter(table, key, key_out, data_out);
}

int hash_int_lookup(hash_table_t *table, int key, hash_key_word_t **key_out, void **data_out)
{
    const hash_key_word_t k = key;
    return int_result(int_find(table, &k, table->hash_fn(&k), nullptr), key_out, data_out);
}

int hash_int_free(hash_table_t *table, int key, hash_key_word_t **key_out, void **data_out)
{
    return word_free(table, key, key_out, data_out);
}

int hash_int_next(hash_table_t *table, hash_cursor_t **cursor, hash_key_word_t **key_out, void **data_out)
{
    hash_cell_t *c = nullptr;
    // The return value is not needed: c is null at the end of the scan, and int_result turns that
    // into 0 with null outputs.
    hash_next(table, cursor, &c);
    return int_result(c, key_out, data_out);
}

int hash_int_next_in_order(hash_table_t *table, hash_cursor_t **cursor, hash_key_word_t **key_out,
                           void **data_out)
{
    hash_cell_t *c = nullptr;
    hash_next_in_order(table, cursor, &c);
    return int_result(c, key_out, data_out);
}

// --- String keys -----------------------------------------------------------------

unsigned hash_str_hash_key_fn(const hash_key_word_t *key)
{
    // FNV-1a over the text.
    unsigned h = 2166136261u;
    // Reading the text as unsigned char makes bytes above 127 hash alike whether plain char is
    // signed or not.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(*key); *p != 0; p++) h = (h ^ *p) * 16777619u;
    return h;
}

int hash_str_compare_keys_fn(const hash_key_word_t *a, const hash_key_word_t *b)
{
    // Compares the texts and not the pointers, so a lookup may pass a different buffer with the
    // same content.
    return strcmp(reinterpret_cast<const char *>(*a), reinterpret_cast<const char *>(*b)) == 0 ? 1 : 0;
}

hash_table_t *hash_str_create(unsigned size_hint, unsigned data_bytes)
{
    return hash_create_ht(size_hint, data_bytes, HASH_KEY_STR, 0, 0, hash_str_hash_key_fn, hash_str_compare_keys_fn);
}

int hash_str_enter(hash_table_t *table, const char *key, hash_key_word_t **key_out, void **data_out)
{
    // When the text is already present, the entry keeps the pointer it was first given and the new
    // one is not stored.
    return word_enter(table, reinterpret_cast<hash_key_word_t>(key), key_out, data_out);
}

int hash_str_lookup(hash_table_t *table, const char *key, hash_key_word_t **key_out, void **data_out)
{
    const hash_key_word_t k = reinterpret_cast<hash_key_word_t>(key);
    return int_result(int_find(table, &k, table->hash_fn(&k), nullptr), key_out, data_out);
}

int hash_str_free(hash_table_t *table, const char *key, hash_key_word_t **key_out, void **data_out)
{
    // *key_out leads to the pointer stored at insertion, not to the key passed here, so a caller
    // that allocated the text can free it through that.
    return word_free(table, reinterpret_cast<hash_key_word_t>(key), key_out, data_out);
}
