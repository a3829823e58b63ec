// The ACL caches: a rolemap's effective ACL, whether a repository enforces
// ACLs for a meta type, and whether credentials may use a repository. Each
// answer costs a repository call, so each is kept, keyed by the replica
// uuid of the repository entry and a second key, until an event, an
// invalidation or a flush removes it. The access answers are keyed by
// credentials that callers choose, so that table keeps at most
// ACL_VOB_ACCESS_MAX entries, the oldest leaving first.
#include <stdio.h>
#include <string.h>

#include "lib/ks/mem/hash.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/mem/stg.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/view_clock.h"
#include "lib/view/server/tables/tables.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"
#include "lib/vob/vob_client.h"

namespace {

// Passed to hash_create_ht for all three tables; find reduces a hash modulo the table's own
// bucket_count. With 512 buckets, hashes 518 and 1030 both land in bucket 6 and are told apart
// there by the hval stored in their cells.
constexpr unsigned ACL_BUCKETS = 512;

// Compared as raw bytes by eacl_cmp, so the struct must hold no padding: bytes in a gap could make
// equal keys differ. The size check below fails the build if a changed field alters the layout's
// size.
struct eacl_key_t {
    tbs_uuid_t uuid;
    tbs_oid_t rmap;
};
static_assert(sizeof(eacl_key_t) == 32, "effective-ACL key is 32 bytes");

struct enforce_key_t {
    tbs_uuid_t uuid;
    int32_t mtype;
};
static_assert(sizeof(enforce_key_t) == 20, "enforcement key is 20 bytes");

// The credentials hold a pointer to their group list, so this key is compared through
// credutl_compare_whole_credentials instead of by bytes, and a stored key owns memory that
// access_drop must release before the cell goes.
struct access_key_t {
    tbs_uuid_t uuid;
    credutl_whole_credentials_t creds; // the cache's own copy
};

// A cell's data: the key, then the answer. The cell's key word points at the key.
template <class K, class D>
struct cell_data_t {
    K key;
    D data;
};
using eacl_cell_t = cell_data_t<eacl_key_t, acl_cache_data_t>;
using enforce_cell_t = cell_data_t<enforce_key_t, int32_t>;
using access_cell_t = cell_data_t<access_key_t, int32_t>;

// The three tables start out null and are created on first use by acl_cache_init; remove_if and
// the statistics routines accept a table that is still null.
hash_table_t *acl_cache_ht = nullptr;
hash_table_t *acl_cache_enforce_ht = nullptr;
hash_table_t *acl_cache_vob_access_ht = nullptr;

template <class C>
C *cell_of(hash_cell_t *cell)
{
    return static_cast<C *>(hash_cell_data(cell));
}

template <class K>
const K *key_of(const hash_key_word_t *word)
{
    return reinterpret_cast<const K *>(*word);
}

unsigned eacl_hash(const hash_key_word_t *w)
{
    const eacl_key_t *k = key_of<eacl_key_t>(w);
    // The factor keeps the two halves from being interchangeable: part hashes 2 and 5 give 2 * 31
    // + 5 = 67, while 5 and 2 give 157. Overflow wraps, which is harmless in unsigned arithmetic.
    return tbs_uuid_to_hash32(&k->uuid) * 31u + tbs_oid_to_hash32(&k->rmap);
}
// The table's convention is non-zero for equal keys, the reverse of memcmp, hence the test against
// 0.
int eacl_cmp(const hash_key_word_t *a, const hash_key_word_t *b)
{
    return memcmp(key_of<eacl_key_t>(a), key_of<eacl_key_t>(b), sizeof(eacl_key_t)) == 0;
}

unsigned enforce_hash(const hash_key_word_t *w)
{
    const enforce_key_t *k = key_of<enforce_key_t>(w);
    return tbs_uuid_to_hash32(&k->uuid) + (unsigned)k->mtype;
}
int enforce_cmp(const hash_key_word_t *a, const hash_key_word_t *b)
{
    const enforce_key_t *x = key_of<enforce_key_t>(a), *y = key_of<enforce_key_t>(b);
    return tbs_uuid_eq(&x->uuid, &y->uuid) && x->mtype == y->mtype;
}

unsigned access_hash(const hash_key_word_t *w)
{
    const access_key_t *k = key_of<access_key_t>(w);
    const uint32_t s = (uint32_t)k->creds.count + tbs_uuid_to_hash32(&k->uuid);
    uint32_t h = s * 2049u + 16u * (uint32_t)credutl_sid_hash_fn(&k->creds.user) +
                 (uint32_t)credutl_sid_hash_fn(&k->creds.group);
    // Each group is mixed with the running value, so the order of the groups counts. From h = 1,
    // group hashes 5 then 6 give 1 + (5 ^ 128) = 134, then 134 + (6 ^ 17152) = 17292; 6 then 5
    // give 17420. A null list is skipped even if count is not zero.
    for (int i = 0; i < k->creds.count && k->creds.groups != nullptr; i++)
        h = h + ((uint32_t)credutl_sid_hash_fn(&k->creds.groups[i]) ^ (h << 7));
    return h;
}
// Must agree with access_hash: two keys that compare equal here are found as one entry only if
// they also hash alike.
int access_cmp(const hash_key_word_t *a, const hash_key_word_t *b)
{
    const access_key_t *x = key_of<access_key_t>(a), *y = key_of<access_key_t>(b);
    return tbs_uuid_eq(&x->uuid, &y->uuid) && credutl_compare_whole_credentials(&x->creds, &y->creds);
}

// The cell with the key and the one before it in its chain, or NULL.
hash_cell_t *find(hash_table_t *t, const void *key, hash_cell_t **prev_out = nullptr)
{
    const hash_key_word_t word = reinterpret_cast<hash_key_word_t>(key);
    const unsigned hval = t->hash_fn(&word);
    hash_cell_t *prev = nullptr;
    // The full hash is compared first, so the costlier key comparison runs only on cells whose
    // hval matches. For the first cell of a chain the reported predecessor is null, the form
    // hash_free_cell is given for a chain head.
    for (hash_cell_t *c = t->buckets[hval % t->bucket_count]; c != nullptr; prev = c, c = c->next)
        if (c->hval == hval && t->compare_fn(&c->key, &word)) {
            if (prev_out != nullptr)
                *prev_out = prev;
            return c;
        }
    return nullptr;
}

// A new cell for the key (copied into the cell); the caller fills the rest.
template <class C, class K>
C *enter(hash_table_t *t, const K &key)
{
    const hash_key_word_t word = reinterpret_cast<hash_key_word_t>(&key);
    // The cell is in the table from here on, before its answer is known. A caller whose repository
    // call then fails has to remove it again, or later lookups would return an answer that was
    // never filled in.
    hash_cell_t *c = hash_create_cell(t, t->hash_fn(&word));
    C *d = cell_of<C>(c);
    d->key = key;
    // The key word must point into the cell and not at the caller's key, which is a local variable
    // that is gone when the caller returns. Hence the key is copied first and the address taken
    // from the copy.
    c->key = reinterpret_cast<hash_key_word_t>(&d->key);
    return d;
}

// The cell must be in this table, since the walk along its chain ends only on reaching it. It uses
// the stored hval and never the key, so the caller may already have released what the key owns.
void remove_cell(hash_table_t *t, hash_cell_t *cell)
{
    hash_cell_t *prev = nullptr;
    for (hash_cell_t *c = t->buckets[cell->hval % t->bucket_count]; c != cell; c = c->next)
        prev = c;
    hash_free_cell(t, cell, prev);
}

// Removes every cell for which drop says so (drop releases what the cell owns).
template <class F>
void remove_if(hash_table_t *t, F &&drop)
{
    if (t == nullptr)
        return;
    for (unsigned b = 0; b < t->bucket_count; b++) {
        hash_cell_t *prev = nullptr;
        for (hash_cell_t *c = t->buckets[b]; c != nullptr;) {
            // Read before drop and hash_free_cell, because the cell cannot be used after it is
            // freed.
            hash_cell_t *next = c->next;
            if (drop(c)) {
                hash_free_cell(t, c, prev);
            } else {
                // The predecessor moves on only past cells that stay. In a chain A, B, C where B
                // is removed, prev is still A when C is examined, which is C's true predecessor by
                // then.
                prev = c;
            }
            c = next;
        }
    }
}

// Creates the tables that do not exist yet: 0, or TBS_ST_ERROR.
tbs_status_t acl_cache_init()
{
    // Each table is tested on its own, so the call is cheap to repeat at the head of every lookup,
    // and after a partial failure the next call tries again only for the tables that are missing.
    if (acl_cache_ht == nullptr)
        acl_cache_ht = hash_create_ht(ACL_BUCKETS, sizeof(eacl_cell_t), HASH_KEY_FLEN, 0, sizeof(eacl_key_t),
                                      eacl_hash, eacl_cmp);
    if (acl_cache_enforce_ht == nullptr)
        acl_cache_enforce_ht = hash_create_ht(ACL_BUCKETS, sizeof(enforce_cell_t), HASH_KEY_FLEN, 0,
                                              sizeof(enforce_key_t), enforce_hash, enforce_cmp);
    if (acl_cache_vob_access_ht == nullptr) {
        acl_cache_vob_access_ht = hash_create_ht(ACL_BUCKETS, sizeof(access_cell_t), HASH_KEY_FLEN, 0,
                                                 sizeof(access_key_t), access_hash, access_cmp);
        // Insertion order tells which access entry is the oldest.
        if (acl_cache_vob_access_ht != nullptr)
            hash_set_order(acl_cache_vob_access_ht);
    }
    return acl_cache_ht != nullptr && acl_cache_enforce_ht != nullptr && acl_cache_vob_access_ht != nullptr ? 0
                                                                                                             : TBS_ST_ERROR;
}

// Identity is the replica uuid, not the address of the entry, so an entry that is set up anew for
// the same replica still matches the answers cached before.
bool same_vob(const tbs_uuid_t &a, const vob_entry *vob) { return tbs_uuid_eq(&a, &vob->replica_uuid) != 0; }

// Sets the repository's last-view-update time to the view's current time and counts it under
// reason 1, the same slot that fstat_cache_update_obj uses for a changed status.
void stamp_vob(vob_entry *vob)
{
    lookup_cache.lvut_stats[1]++;
    vob->lvut = view_time;
}

// Returns true so that it can end an && chain in a remove_if predicate: the ACL is released only
// when the conditions before it hold, and the cell is then freed.
bool eacl_drop(hash_cell_t *c)
{
    tbs_sid_acl_free(&cell_of<eacl_cell_t>(c)->data.elem_aclh);
    return true;
}

bool access_drop(hash_cell_t *c)
{
    credutl_free_whole_credentials(&cell_of<access_cell_t>(c)->key.creds);
    return true;
}

void print_uuid_line(const char *fmt, const tbs_uuid_t &u, const tbs_oid_t *o, int n)
{
    // Two separate buffers, because both texts are in use at the same time in the one printf call.
    char a[TBS_UUID_STR_LEN], b[TBS_UUID_STR_LEN];
    printf(fmt, tbs_uuid_to_str(&u, a), o != nullptr ? tbs_oid_to_str(o, b) : "", n);
}

} // namespace

// --- Effective ACLs ------------------------------------------------------------------------------

tbs_status_t acl_cache_get_effective_acl(vob_entry *vob, const tbs_oid_t *rmap_oid, int lookup_only,
                                         acl_cache_data_t *out)
{
    if (acl_cache_init() != 0)
        return TBS_ST_ERROR;
    // A null rolemap oid has no effective ACL, so it is refused before it can become a key.
    if (rmap_oid == nullptr || tbs_oid_eq(rmap_oid, &TBS_OID_NULL))
        return TBS_ST_ERROR;
    const eacl_key_t key{vob->replica_uuid, *rmap_oid};
    if (hash_cell_t *c = find(acl_cache_ht, &key)) {
        const acl_cache_data_t *d = &cell_of<eacl_cell_t>(c)->data;
        // Every entry that stays in the table has an ACL, if only an empty one; a null handle here
        // means the table was damaged.
        if (d->elem_aclh == TBS_SID_ACL_H_NULL)
            pfm_assert_fail("ret_data_p->elem_aclh != TBS_SID_ACL_H_NULL", __FILE__, __LINE__);
        *out = *d;
        return 0;
    }
    // With lookup_only a miss never reaches the repository. fstat_vstat relies on this and treats
    // TBS_ST_NOT_FOUND as an ordinary outcome.
    if (lookup_only)
        return TBS_ST_NOT_FOUND;
    if (vob->vobh == nullptr)
        return TBS_ST_VOB_ERROR;
    eacl_cell_t *cell = enter<eacl_cell_t>(acl_cache_ht, key);
    acl_cache_data_t *d = &cell->data;
    vob_eacl_info_t info{};
    tbs_status_t st = vob_rolemap_get_effective_acl_info_by_oid(vob->vobh, rmap_oid, 0, &info, &d->acl_time,
                                                                &d->policy_oid);
    if (st == 0) {
        tbs_sid_acl_h from = TBS_SID_ACL_H_NULL;
        // The first pair of kind 5 supplies the ACL. The second bound keeps the scan inside the
        // array should count exceed VOB_EACL_PAIRS.
        for (int i = 0; i < info.count && i < VOB_EACL_PAIRS; i++)
            if (info.pairs[i].kind == 5) {
                from = info.pairs[i].acl;
                break;
            }
        // The ACL is copied because info is freed just below, taking its own ACLs with it. Without
        // a matching pair an empty ACL is created, which keeps the rule that a cached handle is
        // not null.
        st = from != TBS_SID_ACL_H_NULL ? tbs_sid_acl_copy(from, &d->elem_aclh)
                                        : tbs_sid_acl_create(nullptr, 0, &d->elem_aclh);
        vob_rolemap_effective_acl_free_info(&info);
    }
    if (st != 0) {
        tbs_sid_acl_free(&d->elem_aclh);
        hash_cell_t *c = find(acl_cache_ht, &key);
        remove_cell(acl_cache_ht, c);
        return st;
    }
    // A time of zero is replaced by the view's current time, so a successful answer carries a
    // usable ACL time. The caller then receives the handle, not a copy of the ACL: it belongs to
    // the cache and lasts only as long as the entry.
    if (d->acl_time.tv_sec == 0 && d->acl_time.tv_usec == 0)
        d->acl_time = view_time;
    *out = *d;
    return 0;
}

// An absent entry is no error. The ACL is released before the cell, since the cell holds the only
// handle the cache has to it.
void acl_cache_invalidate_entry(vob_entry *vob, const tbs_oid_t *rmap_oid)
{
    if (acl_cache_ht == nullptr)
        return;
    const eacl_key_t key{vob->replica_uuid, *rmap_oid};
    hash_cell_t *prev = nullptr;
    if (hash_cell_t *c = find(acl_cache_ht, &key, &prev)) {
        eacl_drop(c);
        hash_free_cell(acl_cache_ht, c, prev);
    }
}

void acl_cache_flush_policy(vob_entry *vob, const tbs_oid_t *policy_oid)
{
    remove_if(acl_cache_ht, [&](hash_cell_t *c) {
        const eacl_cell_t *d = cell_of<eacl_cell_t>(c);
        return same_vob(d->key.uuid, vob) && tbs_oid_eq(&d->data.policy_oid, policy_oid) && eacl_drop(c);
    });
    // Stamped even when no entry matched, so clients look again at the repository after any policy
    // flush.
    stamp_vob(vob);
}

void acl_cache_flush_vob(vob_entry *vob)
{
    remove_if(acl_cache_ht,
              [&](hash_cell_t *c) { return same_vob(cell_of<eacl_cell_t>(c)->key.uuid, vob) && eacl_drop(c); });
}

void acl_cache_flush(void)
{
    // The ACLs have to be released cell by cell before the table is deleted. The table is then
    // created afresh and starts out empty.
    remove_if(acl_cache_ht, eacl_drop);
    hash_delete_ht(&acl_cache_ht);
    (void)acl_cache_init();
}

// --- Enforcement ---------------------------------------------------------------------------------

tbs_status_t acl_cache_get_acl_enforcement(vob_entry *vob, int mtype, int *enforced)
{
    *enforced = 0;
    if (acl_cache_init() != 0)
        return TBS_ST_ERROR;
    if (vob->vobh == nullptr)
        return TBS_ST_VOB_ERROR;
    int supported = 0;
    // Support is asked before the cache is consulted, on every call. A repository without ACL
    // calls yields 0 with *enforced at 0, and no entry is made for it.
    tbs_status_t st = vobrpc_supports_acl_rpcs(vob->vobh, &supported);
    if (st != 0)
        return vob_print_error(vob, "vobrpc_supports_acl_rpcs", nullptr, st);
    if (!supported)
        return 0;
    const enforce_key_t key{vob->replica_uuid, mtype};
    if (hash_cell_t *c = find(acl_cache_enforce_ht, &key)) {
        *enforced = cell_of<enforce_cell_t>(c)->data;
        return 0;
    }
    enforce_cell_t *cell = enter<enforce_cell_t>(acl_cache_enforce_ht, key);
    int flag = 0;
    st = vob_ob_is_enforcing_acls(vob->vobh, mtype, &flag);
    if (st != 0) {
        // Takes the unfinished cell out again, so a failed call is not remembered and the next
        // request asks the repository anew.
        remove_cell(acl_cache_enforce_ht, find(acl_cache_enforce_ht, &key));
        return st;
    }
    cell->data = flag;
    *enforced = flag;
    return 0;
}

void acl_cache_enforcement_invalidate_entry(vob_entry *vob)
{
    remove_if(acl_cache_enforce_ht,
              [&](hash_cell_t *c) { return same_vob(cell_of<enforce_cell_t>(c)->key.uuid, vob); });
    stamp_vob(vob);
}

void acl_cache_enforcement_flush(void)
{
    // These cells hold plain values and own no memory, so unlike the other two flushes this one
    // needs no release pass first.
    hash_delete_ht(&acl_cache_enforce_ht);
    (void)acl_cache_init();
}

// --- Repository access ---------------------------------------------------------------------------

tbs_status_t acl_cache_vob_access(vob_entry *vob, const credutl_whole_credentials_t *creds, int *allowed)
{
    *allowed = 0;
    if (acl_cache_init() != 0)
        return TBS_ST_ERROR;
    // A shallow copy that still shares the caller's group list: good for searching, but it must
    // not be freed or kept.
    access_key_t probe{vob->replica_uuid, *creds};
    if (hash_cell_t *c = find(acl_cache_vob_access_ht, &probe)) {
        *allowed = cell_of<access_cell_t>(c)->data;
        return 0;
    }
    if (vob->vobh == nullptr)
        return TBS_ST_VOB_ERROR;
    // Callers choose their credentials: the table stays bounded, and an
    // entry dropped here costs one repository call later.
    while (acl_cache_vob_access_ht->cell_count >= ACL_VOB_ACCESS_MAX) {
        // The order list set up in acl_cache_init puts the earliest inserted entry first. A hit
        // does not move an entry, so age counts from insertion and not from last use.
        hash_cell_t *oldest = acl_cache_vob_access_ht->first_cell;
        access_drop(oldest);
        remove_cell(acl_cache_vob_access_ht, oldest);
    }
    access_cell_t *cell = enter<access_cell_t>(acl_cache_vob_access_ht, probe);
    // Replaces the shared group pointer that enter copied with memory of the cell's own. Without
    // it the entry would refer to the caller's list, and access_drop would free that list. The
    // hash stays right, as the contents are equal.
    credutl_copy_whole_credentials(creds, &cell->key.creds);
    int flag = 0;
    // Starts as a version mismatch so that the SID form below runs in two cases: when whole
    // credentials are not in use, and when the repository turns them down.
    tbs_status_t st = TBS_ST_VERSION_MISMATCH;
    if (lensd.view_using_whole_creds && vob->whole_creds) {
        st = vob_ob_check_vob_access_whole(vob->vobh, creds, &flag);
        if (st == TBS_ST_VERSION_MISMATCH) {
            (void)vob_print_error(vob, "vob_ob_check_vob_access_whole", nullptr, st);
            // Remembers the refusal on the repository entry, so later checks go straight to the
            // SID form and save a futile call.
            vob->whole_creds = 0;
        }
    }
    if (st == TBS_ST_VERSION_MISMATCH) {
        credutl_sid_credentials_t sid{};
        (void)credutl_whole_credentials_to_sid(creds, 1, &sid);
        st = vob_ob_check_vob_access(vob->vobh, &sid, &flag);
    }
    if (st != 0) {
        hash_cell_t *c = find(acl_cache_vob_access_ht, &cell->key);
        // The search has to come first, because it compares the credentials that this call frees.
        access_drop(c);
        remove_cell(acl_cache_vob_access_ht, c);
        return st;
    }
    cell->data = flag;
    *allowed = flag;
    return 0;
}

void acl_cache_vob_access_invalidate_entry(vob_entry *vob)
{
    remove_if(acl_cache_vob_access_ht, [&](hash_cell_t *c) {
        return same_vob(cell_of<access_cell_t>(c)->key.uuid, vob) && access_drop(c);
    });
}

void acl_cache_vob_access_flush(void)
{
    remove_if(acl_cache_vob_access_ht, access_drop);
    hash_delete_ht(&acl_cache_vob_access_ht);
    (void)acl_cache_init();
}

// --- Statistics ------------------------------------------------------------------------------------

void acl_cache_get_stats(uint32_t *eff_count, uint32_t *eff_bytes, uint32_t *enf_count, uint32_t *enf_bytes,
                         uint32_t *acc_count, uint32_t *acc_bytes)
{
    *eff_count = *eff_bytes = *enf_count = *enf_bytes = *acc_count = *acc_bytes = 0;
    hash_cursor_t *cur = nullptr;
    hash_cell_t *c = nullptr;
    if (acl_cache_ht != nullptr)
        while (hash_next(acl_cache_ht, &cur, &c) && c != nullptr) {
            ++*eff_count;
            *eff_bytes += 32 + tbs_sid_acl_size(cell_of<eacl_cell_t>(c)->data.elem_aclh);
        }
    if (acl_cache_enforce_ht != nullptr) {
        *enf_count = acl_cache_enforce_ht->cell_count;
        *enf_bytes = 24 * *enf_count;
    }
    // Starts the next walk at the beginning; the cursor belongs to the table walked before.
    cur = nullptr;
    if (acl_cache_vob_access_ht != nullptr)
        while (hash_next(acl_cache_vob_access_ht, &cur, &c) && c != nullptr) {
            ++*acc_count;
            *acc_bytes += 96 + 34 * (uint32_t)cell_of<access_cell_t>(c)->key.creds.count;
        }
}

void acl_cache_print_stats(void)
{
    hash_cursor_t *cur = nullptr;
    hash_cell_t *c = nullptr;
    int total = 0;
    printf("ACL Cache:\n");
    if (acl_cache_ht != nullptr)
        while (hash_next(acl_cache_ht, &cur, &c) && c != nullptr) {
            const eacl_cell_t *d = cell_of<eacl_cell_t>(c);
            const int size = (int)tbs_sid_acl_size(d->data.elem_aclh);
            print_uuid_line("    VOB UUID: %s (rolemap: %s):\t%d bytes\n", d->key.uuid, &d->key.rmap, size);
            total += 32 + size;
        }
    printf("    Total bytes: %d\n", total);
    total = 0;
    printf("VOB ACL Enforcement Cache:\n");
    cur = nullptr;
    if (acl_cache_enforce_ht != nullptr)
        while (hash_next(acl_cache_enforce_ht, &cur, &c) && c != nullptr) {
            const enforce_cell_t *d = cell_of<enforce_cell_t>(c);
            char a[TBS_UUID_STR_LEN];
            printf("    VOB UUID: %s (mtype: %d) ACL Enforced:\t%s\n", tbs_uuid_to_str(&d->key.uuid, a),
                   (int)d->key.mtype, d->data ? "Yes" : "No");
            // The 20-byte key plus the 4-byte answer, the same 24 that acl_cache_get_stats
            // multiplies by the number of cells.
            total += 24;
        }
    printf("    Total bytes: %d\n", total);
    total = 0;
    printf("VOB Access Cache:\n");
    cur = nullptr;
    if (acl_cache_vob_access_ht != nullptr)
        while (hash_next(acl_cache_vob_access_ht, &cur, &c) && c != nullptr) {
            const access_cell_t *d = cell_of<access_cell_t>(c);
            char a[TBS_UUID_STR_LEN], cred[1024];
            printf("    VOB UUID: %s\n        Cred: %s\n        VOB Access Allowed:\t%s\n",
                   tbs_uuid_to_str(&d->key.uuid, a), credutl_whole_credentials_to_str(&d->key.creds, sizeof cred, cred),
                   d->data ? "Yes" : "No");
            total += 96;
        }
    printf("    Total bytes: %d\n", total);
    fflush(stdout);
}
