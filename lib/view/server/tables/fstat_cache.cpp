// The stat cache: the file status of cached objects, one 144-byte entry per
// object that has one, in one LRU list within its share of the budget. It
// also keeps each repository entry's last-view-update time, the stamp that
// tells clients when what they know of a repository may be stale.
#include <stdio.h>
#include <string.h>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/mem/llist.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/mem/stg.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_clock.h"
#include "lib/view/server/tables/tables.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"
#include "lib/vob/vob_client.h"

namespace {

constexpr const char *SRC = "lib/view/server/fstat_cache";

// Entries are linked through their lru member, and the list node's data leads back to the entry.
// An entry that fstat_new has just handed out is not on the list until its caller pushes it.
llist_d_t fstat_lru = LLIST_D_HEAD_INITIALIZER; // front: most recently used

// Tells objects that exist only in the view from those of a repository. Changes to the former do
// not stamp a repository.
bool view_private(uint32_t mtype) { return mtype == VOB_MTYPE_VIEW_PRIVATE || mtype == VOB_MTYPE_VIEW_DO || mtype == VOB_MTYPE_VIEW_SHARED_DO || mtype == VOB_MTYPE_VIEW_BUILT || mtype == VOB_MTYPE_VIEW_UNSHAREABLE_DO; }

void lru_unlink(fstat_ent *e) { (void)llist_d_remove(&e->lru); }
void lru_push_head(fstat_ent *e) { llist_d_insert(&fstat_lru, e, &e->lru, LLIST_D_INSERT_FRONT); }
// The least recently used entry, or NULL.
fstat_ent *lru_oldest()
{
    llist_d_t *last = llist_d_last(&fstat_lru);
    return last != nullptr ? static_cast<fstat_ent *>(last->data) : nullptr;
}

// The reason is used directly as an index into lvut_stats, so it must be a valid slot: 0 is an
// entry leaving the cache, 1 a changed status. obj may be null and serves only the trace text.
void stamp(vob_entry *vob, const cache_obj *obj, int reason)
{
    vob->lvut = view_time;
    lookup_cache.lvut_stats[reason]++;
    if (IMSG_TRACING("view", 4)) {
        if (obj != nullptr)
            imsg_print(IMSG_TRACE, &_view_view_msg_table, VIEW_MSG_LVUT_OBJ, (int)obj->mtype, (int)obj->otype,
                       vob->name != nullptr ? vob->name : "", reason);
        else
            imsg_print(IMSG_TRACE, &_view_view_msg_table, VIEW_MSG_LVUT_VOB, vob->name != nullptr ? vob->name : "",
                       reason);
    }
}

// Unlinks an entry and parts it from its object; a repository object's
// entry leaving the cache stamps its repository.
void detach(fstat_ent *e)
{
    lru_unlink(e);
    cache_obj *obj = e->obj;
    if (obj == nullptr)
        return;
    // Object and entry point at each other; both links are cut together here, so neither side is
    // left with a stale pointer.
    if (obj->fep != e)
        pfm_assert_fail("obj->fep == fep", __FILE__, __LINE__);
    obj->fep = nullptr;
    e->obj = nullptr;
    // The stamp comes after the links are cut and reads only the object, so the entry itself plays
    // no part in it.
    if (!view_private(obj->mtype) && obj->vob != nullptr)
        stamp(obj->vob, obj, 0);
}

// Only gives back the charge and the memory. An entry that is on the list or tied to an object
// must go through detach first.
void release(fstat_ent *e)
{
    lookup_cache.fstat_cache_stats.size -= FSTAT_ENT_CHARGE;
    lookup_cache.fstat_cache_stats.count--;
    stg_free(e);
}

// Gives the status defined contents before it is filled in. A taken-over entry would otherwise
// still show the previous object's values in fields the reader leaves unset.
void preset(tbs_fstat_db_t *f)
{
    memset(f, 0, sizeof *f);
    f->usid = CREDUTL_SID_NOBODY;
    f->gsid = CREDUTL_SID_NOBODY;
}

// A fresh entry: a new one while the budget has room, else the least
// recently used one taken over; NULL without memory.
fstat_ent *fstat_new()
{
    // Size may pass the budget by part of one charge, as the test below looks at the size before
    // adding. With charge C and a budget of 2.5C the cache grows to 3C; the next call ejects one
    // entry, back to 2C, and allocates again.
    while (lookup_cache.fstat_cache_stats.size > lookup_cache.fstat_max && lru_oldest() != nullptr) {
        fstat_ent *e = lru_oldest();
        detach(e);
        release(e);
        lookup_cache.fstat_cache_stats.ejects++;
    }
    // An empty list also allocates, so a budget of zero still yields an entry for the object at
    // hand.
    if (lookup_cache.fstat_cache_stats.size < lookup_cache.fstat_max || lru_oldest() == nullptr) {
        auto *e = static_cast<fstat_ent *>(stg_malloc((int)sizeof(fstat_ent)));
        if (e == nullptr) {
            tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, SRC, __LINE__, nullptr);
            return nullptr;
        }
        memset(e, 0, sizeof *e);
        lookup_cache.fstat_cache_stats.size += FSTAT_ENT_CHARGE;
        lookup_cache.fstat_cache_stats.count++;
        return e;
    }
    // The budget is used exactly: the oldest entry changes hands.
    fstat_ent *e = lru_oldest();
    // Size and count stay as they are, because the same memory goes on serving. With a budget of
    // exactly 2C the third object gets the entry of the least recently used one.
    lru_unlink(e);
    if (e->obj != nullptr) {
        e->obj->fep = nullptr;
        e->obj = nullptr;
    }
    lookup_cache.fstat_cache_stats.ejects++;
    return e;
}

// The status of a view-database object from its inode, read in a read
// transaction of the view database's own (as the store's plain reads take
// it). Raises wait until the transaction is over, so none leaves it open.
tbs_status_t read_inode(int32_t dbid, tbs_fstat_db_t *f)
{
    pfm_inhibited held;
    tbs_status_t st = db_trans_start(0);
    if (st != 0)
        return st;
    int32_t gen = 0, mtype = 0, vob_dbid = 0;
    tbs_oid_t oid{};
    st = db_inode_read(dbid, &gen, &oid, f, &mtype, &vob_dbid);
    // The transaction is ended even when the read failed. The read's own error is the one
    // reported; the end status matters only after a good read.
    const tbs_status_t end = db_trans_end(0);
    return st != 0 ? st : end;
}

} // namespace

tbs_status_t fstat_cache_init(uint32_t max_bytes)
{
    // Sets the limit only. Nothing is allocated in advance, and a lowered limit takes effect when
    // the next new entry is needed.
    lookup_cache.fstat_max = max_bytes;
    return 0;
}

// On success obj->fep is set and its entry is at the front of the list. It stays valid only until
// another entry is needed or the cache is flushed, so callers copy what they want to keep.
tbs_status_t fstat_get(cache_obj *obj)
{
    lookup_cache.fstat_cache_stats.requests++;
    if (obj->fep != nullptr) {
        lookup_cache.fstat_cache_stats.hits++;
        lru_unlink(obj->fep);
        lru_push_head(obj->fep);
        return 0;
    }
    fstat_ent *e = fstat_new();
    if (e == nullptr)
        return TBS_ST_LENSD_ERROR;
    preset(&e->fstat);
    tbs_status_t st = 0;
    // A negative dbid overrides the object's type: dbid -7 selects the same branch as type 0,
    // whatever mtype says. The view-private types have no case of their own, so with a
    // non-negative dbid they end in the logged default.
    switch (obj->dbid < 0 ? 0u : obj->mtype) {
    case VOB_MTYPE_NONE:
        st = read_inode(obj->dbid, &e->fstat);
        break;
    case VOB_MTYPE_DIR_ELEM: case VOB_MTYPE_DIR_VERSION: case VOB_MTYPE_FILE_ELEM: case VOB_MTYPE_DO_VERSION: case VOB_MTYPE_SLINK: case VOB_MTYPE_VERSION: case VOB_MTYPE_DO: case VOB_MTYPE_BRANCH:
        if (obj->vob == nullptr || obj->vob->vobh == nullptr) {
            st = TBS_ST_VOB_ERROR;
            break;
        }
        st = vob_obj_get_fstat_db(obj->vob->vobh, (vob_dbid_t)obj->dbid, lensd.text_mode, &e->fstat);
        if (st != 0)
            st = vob_print_error_dbid(obj->vob, "vob_obj_get_fstat_db", obj->dbid, st);
        break;
    case VOB_MTYPE_VOB:
        // The repository's own object (the directory of its root's name),
        // which a listing may meet as a parent: it has no attributes here.
        st = TBS_ST_ESTALE;
        break;
    default: {
        char text[TBS_UUID_STR_LEN];
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_UNEXPECTED_MTYPE, SRC, __LINE__, nullptr,
                          (long)obj->mtype, tbs_oid_to_str(&obj->oid, text));
        st = TBS_ST_LENSD_ERROR;
    }
    }
    if (st != 0) {
        // The entry is not yet on the list nor tied to the object, so release alone is enough and
        // no repository is stamped. The object keeps a null fep and the next request tries again.
        release(e);
        return st;
    }
    e->obj = obj;
    obj->fep = e;
    lru_push_head(e);
    return 0;
}

tbs_status_t fstat_vstat(cache_obj *obj, int element_side, view_vstat_t *out)
{
    tbs_status_t st = fstat_get(obj);
    if (st != 0)
        return st;
    // Copied before the covering object is looked up, since that lookup may need a new entry and
    // take over the one just read.
    out->fstat = obj->fep->fstat;
    if (!element_side && obj->otype != CACHE_COVER_OBJ) {
        // A view inode covering the element adds what the view made of it.
        cache_obj *elem = obj_2elem(obj);
        cache_obj *cover = elem != nullptr ? elem->cover_obj : nullptr;
        if (cover != nullptr) {
            if ((st = fstat_get(cover)) != 0)
                return st;
            merge_covered_inode_fstat(&cover->fep->fstat, &out->fstat);
        }
    }
    out->mtype = obj->mtype;
    const cache_obj *elem = obj->otype == CACHE_VER_OBJ || obj->otype == CACHE_BRAN_OBJ ? obj->elem : nullptr;
    out->elem_oid = elem != nullptr ? elem->oid : TBS_OID_NULL;
    out->obj_oid = obj->oid;
    out->event_time = obj->event_time;
    out->rolemap_oid = obj->rmap_oid;
    out->acl_time = {0, 0};
    if (!tbs_oid_eq(&obj->rmap_oid, &TBS_OID_NULL)) {
        acl_cache_data_t acl{};
        // Asks the cache only, so a status request causes no repository call for the ACL. When the
        // ACL is not cached, or the object has no repository, the view's current time is reported.
        // Without a rolemap the time stays zero.
        st = obj->vob != nullptr ? acl_cache_get_effective_acl(obj->vob, &obj->rmap_oid, 1, &acl) : TBS_ST_NOT_FOUND;
        if (st == TBS_ST_NOT_FOUND)
            out->acl_time = view_time;
        else if (st != 0)
            return st;
        else
            out->acl_time = acl.acl_time;
    }
    switch (obj->mtype) {
    case VOB_MTYPE_SLINK: case VOB_MTYPE_DO: case VOB_MTYPE_VIEW_PRIVATE: case VOB_MTYPE_VIEW_DO: case VOB_MTYPE_VIEW_SHARED_DO: case VOB_MTYPE_VIEW_BUILT: case VOB_MTYPE_VIEW_UNSHAREABLE_DO:
        return 0;
    case VOB_MTYPE_DIR_ELEM: case VOB_MTYPE_FILE_ELEM: case VOB_MTYPE_BRANCH:
        if (element_side) {
            // An element is browsed as a directory of its versions.
            tbs_fstat_db_t &f = out->fstat;
            f.type = (tbs_ftype_t)2;
            // Grants search permission wherever read permission is given, class by class: 0x1A4
            // (octal 644) becomes 0x1ED (755), and octal 600 becomes 700.
            f.mode = (tbs_fmode_t)(f.mode | ((f.mode & 0x100) ? 0x40 : 0) | ((f.mode & 0x20) ? 0x8 : 0) |
                                   ((f.mode & 0x4) ? 0x1 : 0));
        }
        return 0;
    case VOB_MTYPE_DIR_VERSION: case VOB_MTYPE_DO_VERSION: case VOB_MTYPE_VERSION:
        if (element_side)
            out->fstat.ino = (uint32_t)obj->dbid;
        return 0;
    default: {
        char text[TBS_UUID_STR_LEN];
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_UNEXPECTED_MTYPE, SRC, __LINE__, nullptr,
                          (long)obj->mtype, tbs_oid_to_str(&obj->oid, text));
        return TBS_ST_LENSD_ERROR;
    }
    }
}

void fstat_cache_update_obj(cache_obj *obj, const tbs_fstat_db_t *fstat)
{
    fstat_ent *e = obj->fep;
    const bool existed = e != nullptr;
    // An entry that exists is refilled in place and moved to the front. Without memory for a new
    // one the update is dropped, and the next fstat_get reads the status from its source.
    if (existed) {
        lru_unlink(e);
    } else {
        e = fstat_new();
        if (e == nullptr)
            return;
        preset(&e->fstat);
        e->obj = obj;
        obj->fep = e;
    }
    e->fstat = *fstat;
    lru_push_head(e);
    // Only a replaced status counts as a change; a first one tells clients nothing new. Directory
    // elements and versions and view-private objects are left out as well.
    if (existed && obj->mtype != VOB_MTYPE_DIR_ELEM && obj->mtype != VOB_MTYPE_DIR_VERSION && !view_private(obj->mtype) && obj->vob != nullptr)
        stamp(obj->vob, obj, 1);
}

void fstat_flush(cache_obj *obj)
{
    fstat_ent *e = obj->fep;
    if (e == nullptr)
        return;
    if (e->obj != obj)
        pfm_assert_fail("fep->obj == obj", __FILE__, __LINE__);
    // detach must precede release: it still needs the entry's object and list links, and it stamps
    // the repository.
    detach(e);
    release(e);
    lookup_cache.fstat_cache_stats.flushes++;
}

void fstat_cache_flush(void)
{
    while (fstat_ent *e = lru_oldest()) {
        detach(e);
        release(e);
    }
    // With the list empty, every charge must have been returned. A remainder means an entry was
    // handed out without being pushed or released, or was charged unevenly.
    if (lookup_cache.fstat_cache_stats.size != 0 || lookup_cache.fstat_cache_stats.count != 0)
        pfm_assert_fail("fstat_cache_stats.size == 0 && lookup_cache.fstat_cache_stats.count == 0", __FILE__, __LINE__);
}

void fstat_update_lvut(vob_entry *vob, cache_obj *obj, int reason)
{
    // Without an object the repository is stamped unconditionally; a view-private object leaves it
    // alone.
    if (obj != nullptr && view_private(obj->mtype))
        return;
    stamp(vob, obj, reason);
}

void merge_covered_inode_fstat(const tbs_fstat_db_t *v, tbs_fstat_db_t *r)
{
    // A mode of -1 and a SID type of DONTCARE mean that the view's inode says nothing about that
    // field, so the repository's value in r stays.
    if (v->mode != (tbs_fmode_t)-1)
        r->mode = v->mode;
    if (v->usid.type != CREDUTL_SID_TYPE_DONTCARE)
        r->usid = v->usid;
    if (v->gsid.type != CREDUTL_SID_TYPE_DONTCARE)
        r->gsid = v->gsid;
    // Links and size are sums, not replacements: a size of 100 in r and 20 in v gives 120. Merging
    // twice into the same record would therefore count the view's share twice.
    r->nlink += v->nlink;
    const uint64_t size = r->size + v->size;
    r->size = size;
    // For each of the four times the later one wins, field by field: with 50 in v and 70 in r, r
    // keeps 70.
    if (tbs_timeval_later(v->xtime, r->xtime))
        r->xtime = v->xtime;
    if (tbs_timeval_later(v->atime, r->atime))
        r->atime = v->atime;
    if (tbs_timeval_later(v->mtime, r->mtime))
        r->mtime = v->mtime;
    if (tbs_timeval_later(v->ctime, r->ctime))
        r->ctime = v->ctime;
}

void print_fstat_cache(void)
{
    printf("fstat cache \n");
    int pos = 0;
    // Walks from the most recently used entry, so the highest position printed is the next to be
    // ejected. The walk does not change the order.
    for (const llist_d_t *l = llist_d_first(&fstat_lru); l != nullptr; l = llist_d_next(&fstat_lru, l)) {
        const fstat_ent *e = static_cast<const fstat_ent *>(l->data);
        printf("%04d %6p %6p %016llu\n", pos++, (const void *)e, (const void *)e->obj,
               (unsigned long long)e->fstat.size);
    }
    fflush(stdout);
}
