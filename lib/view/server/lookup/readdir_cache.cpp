// The directory cache: per listed directory object one record of merged
// names (repository directory and view database, or an element's or a
// branch's branches, versions, labels and checkouts) with the visibility
// decision of each name. Records live on one LRU list charged to
// readdir_max; a record in use is off the list, so eviction never takes it.
#include "lib/view/server/lookup/readdir_cache.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/lookup/lookup_resolve.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/vob/vob_client.h"

using namespace lookup_resolve;

namespace {

constexpr const char *SRC = "lib/view/server/lookup/readdir_cache";

constexpr int NAMES_BUF = 4096;
constexpr int VOB_ENTRIES = 100;
constexpr int VIEW_BUF = 4096;
constexpr unsigned TABLE_BUCKETS = 100;

// Circular list whose head is a sentinel pointing at itself when empty. readdir_put inserts at the
// front, so the tail reached by llist_d_last is the record returned longest ago.
llist_d_t readdir_lru = LLIST_D_HEAD_INITIALIZER; // front: most recently used

void no_memory(int line) { tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, SRC, line, nullptr); }

// One name can exist on both the repository and the view side, so each side has its own table. The
// choice is made from the entry itself, so its fields must be filled in before this is called.
hash_table_t *table_of(rd_record *rec, const rd_entry *e) { return rd_is_view_entry(e) ? rec->view_names : rec->vob_names; }

// A null next link means an operation holds the record. new_record starts it that way by zeroing,
// and the test depends on llist_d_remove leaving the link null again.
bool on_lru(const rd_record *rec) { return rec->lru.next != nullptr; }

void free_entry(rd_entry *e)
{
    // The name length has to be read before the memory goes, and the amount must mirror the charge
    // in add_next_entry: a 5-character name was charged 5 + RD_ENTRY_EXTRA and gives back the
    // same.
    lookup_cache.readdir_cache_stats.size -= (uint32_t)strlen(e->name) + RD_ENTRY_EXTRA;
    stg_free(e);
}

// Drops e from its table when the table maps its name to it.
void untable(rd_record *rec, rd_entry *e)
{
    hash_table_t *t = table_of(rec, e);
    void *data = nullptr;
    // The pointer comparison matters because a newer entry may have taken over the name. If a list
    // 4 "L1", 5 "L2" is re-read as 4 "L2", the new entry owns the mapping by the time old entry 5
    // is removed, and erasing by name alone would lose the live one.
    if (hash_str_lookup(t, e->name, nullptr, &data) == 1 && *static_cast<rd_entry **>(data) == e)
        (void)hash_str_free(t, e->name, nullptr, nullptr);
}

// Unlinks the entry after prev (NULL: the head), uncharges and frees it.
void remove_after(rd_record *rec, rd_entry *prev)
{
    // Working through the address of the link treats the head and a middle entry alike. prev stays
    // valid afterwards, so callers can keep removing behind the same position.
    rd_entry **link = prev != nullptr ? &prev->next : &rec->head;
    rd_entry *e = *link;
    *link = e->next;
    // Must precede free_entry, since both the table choice and the lookup read the entry.
    untable(rec, e);
    free_entry(e);
    rec->removed++;
}

// Frees every entry after prev (NULL: all) whose cookie passes keep_below
// (names that disappeared from the part just read).
void truncate_after(rd_record *rec, rd_entry *prev, uint32_t below)
{
    for (;;) {
        rd_entry *e = prev != nullptr ? prev->next : rec->head;
        // Stopping at the first cookie that is not below the limit is enough because the list is
        // in ascending cookie order. With RD_VIEW_COOKIE_BASE as the limit, leftover repository
        // names go and the view entries behind them stay.
        if (e == nullptr || e->cookie >= below)
            return;
        remove_after(rec, prev);
    }
}

// Merges (cookie, dbid, name) after pos (NULL: the head): entries up to the
// cookie that are not this one leave; an equal one is kept (flags brought
// up to date). The entry, or NULL when it cannot be allocated.
rd_entry *add_next_entry(rd_record *rec, rd_entry *pos, const char *name, int32_t dbid, uint32_t cookie,
                         uint32_t flags)
{
    // Example: behind pos stand cookies 5, 7 and 9. Merging the identical entry 7 frees 5 and
    // returns the existing 7; merging a new entry 8 frees 5 and 7 and links in before 9. Callers
    // pass pos as the last entry already merged, which keeps the order ascending.
    for (;;) {
        rd_entry *e = pos != nullptr ? pos->next : rec->head;
        if (e == nullptr || e->cookie > cookie)
            break;
        if (e->cookie == cookie && e->dbid == dbid && strcmp(e->name, name) == 0) {
            // The visibility decision is kept in the same flags word. When an already decided
            // entry is read again with plain flags, the words differ, the old decision is
            // overwritten and the name is evaluated afresh.
            if (e->flags != flags) {
                e->flags = flags;
                rec->state &= ~RD_EVALUATED;
            }
            return e;
        }
        remove_after(rec, pos);
    }
    const size_t len = strlen(name);
    // The name is stored inline at the end of the entry, so one allocation holds both and one
    // stg_free releases both. The extra byte is for the terminator.
    auto *e = static_cast<rd_entry *>(stg_malloc((int)(offsetof(rd_entry, name) + len + 1)));
    if (e == nullptr) {
        no_memory(__LINE__);
        return nullptr;
    }
    e->dbid = dbid;
    e->cookie = cookie;
    e->flags = flags;
    memcpy(e->name, name, len + 1);
    rd_entry **link = pos != nullptr ? &pos->next : &rec->head;
    e->next = *link;
    *link = e;
    // Chosen only now, after the cookie and flags are set, because the side is derived from the
    // entry.
    hash_table_t *t = table_of(rec, e);
    // An older entry of the same name on this side may still be waiting further down the list for
    // removal. Its mapping is dropped first so that the newest entry is the one readdir_find
    // returns.
    if (hash_str_lookup(t, name, nullptr, nullptr) == 1 && hash_str_free(t, name, nullptr, nullptr) != 1)
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_RD_HASH_FREE);
    void *data = nullptr;
    if (hash_str_enter(t, e->name, nullptr, &data) != 0 || data == nullptr)
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_RD_HASH_ADD);
    else
        *static_cast<rd_entry **>(data) = e;
    // A new name may hide or be hidden by its counterpart on the other side, so the record as a
    // whole can no longer count as evaluated.
    rec->state &= ~RD_EVALUATED;
    lookup_cache.readdir_cache_stats.size += (uint32_t)len + RD_ENTRY_EXTRA;
    return e;
}

// The record must already be off the LRU list and detached from its directory. Entries are freed
// without untable because both tables are deleted as a whole right after.
void free_record(rd_record *rec)
{
    while (rec->head != nullptr) {
        rd_entry *e = rec->head;
        rec->head = e->next;
        free_entry(e);
    }
    hash_delete_ht(&rec->view_names);
    hash_delete_ht(&rec->vob_names);
    lookup_cache.readdir_cache_stats.size -= RD_RECORD_CHARGE;
    lookup_cache.readdir_cache_stats.count--;
    // The pointer is saved before the record is freed. Dropping the reference comes last, since
    // the directory has to outlive every use of the record.
    cache_obj *dir = rec->dir;
    stg_free(rec);
    obj_free(dir);
}

// Detaches the record from its directory and frees it, or, while an
// operation uses it, leaves the freeing to readdir_put.
void dispose_record(rd_record *rec)
{
    // Detaching first lets the next readdir_get on this directory build a fresh record even while
    // an operation still holds this one. The comparison protects a newer record that has already
    // taken its place.
    if (rec->dir->readdir_list == rec)
        rec->dir->readdir_list = nullptr;
    if (on_lru(rec)) {
        (void)llist_d_remove(&rec->lru);
    } else if (!rec->disposed) {
        rec->disposed = 1;
        // Forgets that any part was read or evaluated. The entries themselves stay, so the current
        // holder can go on walking them until its readdir_put.
        rec->state = 0;
        return;
    }
    free_record(rec);
}

rd_record *new_record(cache_obj *dir)
{
    auto *rec = static_cast<rd_record *>(stg_malloc((int)sizeof(rd_record)));
    if (rec == nullptr) {
        no_memory(__LINE__);
        return nullptr;
    }
    // Zeroing also sets the starting conditions other code tests: a null LRU link means in use,
    // and state 0 means neither part has been read, so fill_record reads everything.
    memset(rec, 0, sizeof *rec);
    rec->view_names = hash_str_create(TABLE_BUCKETS, sizeof(rd_entry *));
    rec->vob_names = hash_str_create(TABLE_BUCKETS, sizeof(rd_entry *));
    if (rec->view_names == nullptr || rec->vob_names == nullptr) {
        hash_delete_ht(&rec->view_names);
        hash_delete_ht(&rec->vob_names);
        stg_free(rec);
        return nullptr;
    }
    (void)hash_set_dynamic(rec->view_names, (int)TABLE_BUCKETS);
    (void)hash_set_dynamic(rec->vob_names, (int)TABLE_BUCKETS);
    // The record holds a counted reference to the directory, released in free_record. The pointer
    // back from the directory is plain, and dispose_record clears it.
    rec->dir = obj_inc_ref(dir);
    dir->readdir_list = rec;
    lookup_cache.readdir_cache_stats.size += RD_RECORD_CHARGE;
    lookup_cache.readdir_cache_stats.count++;
    return rec;
}

// Finds where merging should continue when a part is kept rather than read again. NULL means no
// entry lies below the limit, which the merge functions take as the head of the list.
rd_entry *last_entry(rd_record *rec, uint32_t below)
{
    rd_entry *last = nullptr;
    for (rd_entry *e = rec->head; e != nullptr && e->cookie < below; e = e->next)
        last = e;
    return last;
}

// --- Filling a record --------------------------------------------------------------------------

// A repository cursor closed on every path out of a listing.
struct cursor_guard {
    // The listing loops run until the cursor is null again, so after a complete listing there is
    // nothing left to do here. The destructor matters for early returns: an open cursor is closed
    // through the repository handle, or merely freed when that handle is gone.
    vob_entry *vob;
    vob_cursor_h_t cursor = nullptr;
    ~cursor_guard()
    {
        if (cursor != nullptr && vob->vobh != nullptr)
            (void)vob_ob_cursor_close(vob->vobh, &cursor);
        else if (cursor != nullptr)
            stg_free(cursor);
    }
};

// The name of a branch (its branch type's) or of a label type.
tbs_status_t branch_get_name(vob_entry *vob, vob_dbid_t branch, char *name, int size)
{
    vob_dbid_t type = 0;
    tbs_status_t st = vob_obj_get_type(vob->vobh, branch, &type);
    if (st != 0)
        return vob_print_error_dbid(vob, "vob_obj_get_type", (long)branch, st);
    st = vob_obj_get_name(vob->vobh, type, size, name);
    if (st != 0)
        return vob_print_error_dbid(vob, "vob_obj_get_name", (long)type, st);
    return 0;
}

tbs_status_t label_get_name(vob_entry *vob, vob_dbid_t lbtype, char *name, int size)
{
    const tbs_status_t st = vob_obj_get_name(vob->vobh, lbtype, size, name);
    return st != 0 ? vob_print_error_dbid(vob, "vob_obj_get_name", (long)lbtype, st) : 0;
}

// Synthesized entries numbered from 3 in the order they are made.
struct synth {
    // Cookies are positions, not identities. If the second of three names disappears, the third is
    // re-read under cookie 4 instead of 5, so it gets a new entry and the old one is cut off by
    // the final truncate_after in fill_record.
    rd_record *rec;
    rd_entry *pos = nullptr;
    uint32_t cookie = 3;
    tbs_status_t add(const char *name, int32_t dbid)
    {
        rd_entry *e = add_next_entry(rec, pos, name, dbid, cookie++, RD_SYNTH);
        if (e == nullptr)
            return TBS_ST_LENSD_ERROR;
        pos = e;
        return 0;
    }
};

// Lists the main branch under cookie 3, followed by the element's labels, each carrying the dbid
// of the version it marks. The whole list is rebuilt on each call, and last is set only on
// success.
tbs_status_t fill_element(rd_record *rec, cache_obj *elem, rd_entry **last)
{
    vob_entry *vob = elem->vob;
    synth out{rec};
    char name[LOOKUP_NAME_MAX];
    vob_dbid_t wire = 0;
    int32_t branch = 0;
    tbs_status_t st = vob_elem_get_main_branch(vob->vobh, elem->dbid, &wire);
    if (st != 0)
        return vob_print_error_dbid(vob, "vob_elem_get_main_branch", elem->dbid, st);
    if ((st = vob_reply_dbid(vob, 12, "branch", wire, &branch)) != 0 ||
        (st = branch_get_name(vob, (vob_dbid_t)branch, name, sizeof name)) != 0 || (st = out.add(name, branch)) != 0)
        return st;
    cursor_guard cur{vob};
    do {
        vob_dbid_t lbtypes[8], vers[8];
        int count = 0;
        st = vob_elem_next_label_vers(vob->vobh, elem->dbid, &cur.cursor, 8, lbtypes, vers, &count);
        if (st != 0)
            return vob_print_error_dbid(vob, "vob_elem_next_label_vers", elem->dbid, st);
        // The second bound keeps the index inside the 8-element arrays even if the reply reports a
        // larger count. The other listing loops guard their arrays the same way.
        for (int i = 0; i < count && i < 8; i++) {
            int32_t lbtype = 0, ver = 0;
            if ((st = vob_reply_dbid(vob, 15, "label type", lbtypes[i], &lbtype)) != 0 ||
                (st = vob_reply_dbid(vob, 15, "version", vers[i], &ver)) != 0)
                return st;
            uint32_t occurs = 0;
            st = vob_type_get_occurs(vob->vobh, (vob_dbid_t)lbtype, &occurs);
            if (st != 0)
                return vob_print_error_dbid(vob, "vob_type_get_occurs", lbtype, st);
            // Only label types whose occurs value is 1 are listed at element level. fill_branch
            // makes no such test and lists each label found on the versions it names.
            if (occurs != 1)
                continue;
            if ((st = label_get_name(vob, (vob_dbid_t)lbtype, name, sizeof name)) != 0 ||
                (st = out.add(name, ver)) != 0)
                return st;
        }
    } while (cur.cursor != nullptr);
    *last = out.pos;
    return 0;
}

// The order of the steps fixes the cookies: sub-branches, then each numbered version followed by
// its labels, then one more name for the last version, then checkouts. With one sub-branch and two
// versions, the second labelled once, that gives 3 for the sub-branch, 4 and 5 for the versions, 6
// for the label, 7 for the extra name, and checkouts from 8.
tbs_status_t fill_branch(rd_record *rec, cache_obj *branch, rd_entry **last)
{
    vob_entry *vob = branch->vob;
    if (branch->elem == nullptr)
        return unexpected_mtype(branch, SRC, __LINE__);
    // Checkouts are queried per element rather than per branch, so the branch's element must be
    // known before anything is listed.
    const int32_t elem = branch->elem->dbid;
    synth out{rec};
    char name[LOOKUP_NAME_MAX];
    tbs_status_t st = 0;
    {
        cursor_guard cur{vob};
        do {
            vob_dbid_t subs[100];
            int count = 0;
            st = vob_branch_next_sub_branches(vob->vobh, branch->dbid, &cur.cursor, 100, subs, &count);
            if (st != 0)
                return vob_print_error_dbid(vob, "vob_branch_next_sub_branches", branch->dbid, st);
            for (int i = 0; i < count && i < 100; i++) {
                int32_t sub = 0;
                if ((st = vob_reply_dbid(vob, 7, "branch", subs[i], &sub)) != 0 ||
                    (st = branch_get_name(vob, (vob_dbid_t)sub, name, sizeof name)) != 0 || (st = out.add(name, sub)) != 0)
                    return st;
            }
        } while (cur.cursor != nullptr);
    }
    int32_t last_ver = 0;
    {
        cursor_guard cur{vob};
        do {
            vob_dbid_t vers[100];
            int count = 0;
            st = vob_branch_next_vers(vob->vobh, branch->dbid, &cur.cursor, 100, vers, &count);
            if (st != 0)
                return vob_print_error_dbid(vob, "vob_branch_next_vers", branch->dbid, st);
            for (int i = 0; i < count && i < 100; i++) {
                int32_t ver = 0;
                if ((st = vob_reply_dbid(vob, 8, "version", vers[i], &ver)) != 0)
                    return st;
                st = lookup_vob_ver2name(vob, (vob_dbid_t)ver, name, sizeof name);
                if (st == TBS_ST_NOT_FOUND)
                    continue; // a checked-out version has no number; its checkout lists it
                if (st != 0 || (st = out.add(name, ver)) != 0)
                    return st;
                // Reached only for versions that have a number, so a checked-out version skipped
                // above cannot become the target of the extra name added after the loop.
                last_ver = ver;
                cursor_guard labels{vob};
                do {
                    vob_dbid_t lbtypes[8];
                    int n = 0;
                    st = vob_ver_next_labels(vob->vobh, (vob_dbid_t)ver, &labels.cursor, 8, lbtypes, &n);
                    if (st != 0)
                        return vob_print_error_dbid(vob, "vob_ver_next_labels", ver, st);
                    for (int j = 0; j < n && j < 8; j++) {
                        int32_t lbtype = 0;
                        if ((st = vob_reply_dbid(vob, 48, "label type", lbtypes[j], &lbtype)) != 0 ||
                            (st = label_get_name(vob, (vob_dbid_t)lbtype, name, sizeof name)) != 0 ||
                            (st = out.add(name, ver)) != 0)
                            return st;
                    }
                } while (labels.cursor != nullptr);
            }
        } while (cur.cursor != nullptr);
    }
    // Zero means no numbered version was seen. The extra name is then left out, as it would have
    // nothing to refer to.
    if (last_ver != 0) {
        if ((st = lookup_vob_wk2name(vob, 9, name, sizeof name)) != 0 || (st = out.add(name, last_ver)) != 0)
            return st;
    }
    cursor_guard cur{vob};
    do {
        vob_ckout_t cks[10];
        int count = 0;
        st = vob_elem_next_ckouts(vob->vobh, (vob_dbid_t)elem, &cur.cursor, 10, cks, &count);
        if (st != 0)
            return vob_print_error_dbid(vob, "vob_elem_next_ckouts", elem, st);
        for (int i = 0; i < count && i < 10; i++) {
            // The query returns the checkouts of the whole element; those on other branches belong
            // to the other branches' listings.
            if (cks[i].branch != (vob_dbid_t)branch->dbid)
                continue;
            int32_t ver = 0;
            if ((st = vob_reply_dbid(vob, 68, "version", cks[i].ver, &ver)) != 0 ||
                (st = lookup_vob_checkout2name(vob, (vob_dbid_t)ver, name, sizeof name)) != 0 || (st = out.add(name, ver)) != 0)
                return st;
            // A checkout made by this view gets a second entry, whose name comes from passing 0
            // instead of the version's dbid. Both names carry the same version dbid.
            if (tbs_uuid_eq(&cks[i].view_uuid, &lensd.view_uuid) &&
                ((st = lookup_vob_checkout2name(vob, 0, name, sizeof name)) != 0 || (st = out.add(name, ver)) != 0))
                return st;
        }
    } while (cur.cursor != nullptr);
    *last = out.pos;
    return 0;
}

// Reads the directory in batches and merges them into what the record already holds, so unchanged
// entries survive a re-read. View entries are untouched, because accepted cookies lie below
// RD_VIEW_COOKIE_BASE. Names beyond the last one read are dropped only after a complete read; a
// failed one proves nothing about them.
tbs_status_t fill_vob_part(rd_record *rec, cache_obj *dir, rd_entry **pos)
{
    vob_entry *vob = dir->vob;
    char *names = static_cast<char *>(stg_malloc(NAMES_BUF));
    auto *entries = static_cast<vob_nsdir_entry_t *>(stg_malloc((int)(VOB_ENTRIES * sizeof(vob_nsdir_entry_t))));
    tbs_status_t st = 0;
    if (names == nullptr || entries == nullptr) {
        no_memory(__LINE__);
        st = TBS_ST_LENSD_ERROR;
    }
    rd_entry *at = nullptr;
    // The cookie is the resume point passed to the next call. Starting at 2 means the first
    // acceptable repository cookie is 3.
    uint32_t cookie = 2;
    for (int end = 0; st == 0 && !end;) {
        int count = 0;
        st = vob_nsdir_next_entries(vob->vobh, dir->dbid, (int)cookie, names, NAMES_BUF, entries, VOB_ENTRIES, &count,
                                    &end);
        if (st != 0) {
            st = vob_print_error_dbid(vob, "vob_nsdir_next_entries", dir->dbid, st);
            break;
        }
        // Cookies must rise strictly, across batches too: after 2, a reply of 5 and 9 is accepted
        // and the next call resumes at 9, while 5 followed by 5 is rejected. This keeps the list
        // in order and guarantees that the loop advances.
        for (int i = 0; st == 0 && i < count && i < VOB_ENTRIES; i++) {
            const vob_nsdir_entry_t &v = entries[i];
            int32_t dbid = 0;
            // Repository cookies only ever grow and stay below the view's.
            if (v.name == nullptr || v.name[0] == '\0')
                st = vob_bad_reply(vob, 17, "entry name", 0);
            else if (v.cookie <= cookie || v.cookie >= RD_VIEW_COOKIE_BASE)
                st = vob_bad_reply(vob, 17, "cookie", v.cookie);
            else if ((st = vob_reply_dbid(vob, 17, "entry", v.dbid, &dbid)) == 0) {
                rd_entry *e = add_next_entry(rec, at, v.name, dbid, v.cookie, RD_FROM_VOB);
                if (e == nullptr)
                    st = TBS_ST_LENSD_ERROR;
                else
                    at = e;
            }
            if (st == 0)
                cookie = v.cookie;
        }
        if (st == 0 && count == 0 && !end)
            st = vob_bad_reply(vob, 17, "entries", 0); // no progress: the read would never end
    }
    // Errors above set st instead of returning, so the buffers are released here on failure as
    // well.
    stg_free(names);
    stg_free(entries);
    if (st == 0)
        truncate_after(rec, at, RD_VIEW_COOKIE_BASE);
    *pos = at;
    return st;
}

// pos is both input and output: it arrives as the last repository entry, or NULL when there is
// none, and leaves as the last entry merged. View entries thus follow the repository ones in the
// list, an order readdir_visibility_eval depends on.
tbs_status_t fill_view_part(view_call_ctx *ctx, rd_record *rec, cache_obj *dir, cache_obj *vdir, rd_entry **pos)
{
    char *buf = static_cast<char *>(stg_malloc(VIEW_BUF));
    if (buf == nullptr) {
        no_memory(__LINE__);
        return TBS_ST_LENSD_ERROR;
    }
    tbs_status_t st = 0;
    rd_entry *at = *pos;
    uint32_t cookie = 2;
    for (int end = 0; st == 0 && !end;) {
        uint32_t bytes = 0;
        st = view_db_readdir(vdir, cookie, buf, VIEW_BUF, &bytes, &end);
        if (st == 0 && bytes == 0 && !end)
            st = TBS_ST_LENSD_ERROR; // the view database made no progress
        // A record is taken only when its header and at least one byte behind it lie within the
        // bytes returned.
        for (uint32_t off = 0; st == 0 && off + DB_READDIR_HEADER < bytes;) {
            db_readdir_rec_t r;
            memcpy(&r, buf + off, DB_READDIR_HEADER);
            const char *name = buf + off + DB_READDIR_HEADER;
            // The offset and the resume cookie move on before the stale-name branch can continue
            // the loop, so a removed name is neither parsed again nor asked for again.
            off += db_readdir_rec_size(r.name_len);
            cookie = r.cookie;
            int32_t dbid = r.dbid;
            const uint32_t mtype = (uint32_t)r.mtype;
            if (dbid != 0 && (mtype == VOB_MTYPE_DIR_ELEM || mtype == VOB_MTYPE_DIR_VERSION || mtype == VOB_MTYPE_FILE_ELEM || mtype == VOB_MTYPE_DO_VERSION || mtype == VOB_MTYPE_SLINK || mtype == VOB_MTYPE_VERSION ||
                              mtype == VOB_MTYPE_DO)) {
                // A cover lists under the repository object it stands for.
                tbs_status_t lst = 0;
                cache_obj *obj = locate_dbid(dir->vob, dbid, 0, &lst);
                if (obj != nullptr) {
                    dbid = obj->dbid;
                    obj_free(obj);
                } else {
                    const std::string dir_text = obj_2str(dir);
                    imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_RD_COVER_TROUBLE, dir_text.c_str(), name,
                               tbs_strerror(lst));
                    // Only a stale object leads to removal of the name. After another failure the
                    // warning is all that happens, and the entry is merged below under the dbid
                    // the view database stored.
                    if (lst == TBS_ST_ESTALE) {
                        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_RD_STALE_WHITEOUT,
                                   (unsigned long)(uint32_t)r.dbid, name, dir_text.c_str());
                        const std::string keep = name; // the buffer is reused by the removal's reads
                        st = view_db_unlink(ctx, dir, keep.c_str(), 0);
                        continue;
                    }
                }
            } else if (dbid != 0 && !is_view_private(mtype)) {
                tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_UNEXPECTED_MTYPE, SRC, __LINE__, nullptr,
                                  (long)mtype, obj_2str(dir));
            }
            // Entries with dbid 0 skip both type checks and arrive here unchanged. One with an
            // unexpected type is logged but still listed.
            rd_entry *e = add_next_entry(rec, at, name, dbid, r.cookie, r.flags);
            if (e == nullptr)
                st = TBS_ST_LENSD_ERROR;
            else
                at = e;
        }
    }
    stg_free(buf);
    *pos = at;
    return st;
}

// Reads the parts of a record that are missing.
tbs_status_t fill_record(view_call_ctx *ctx, rd_record *rec, cache_obj *dir)
{
    // last tracks the final entry confirmed by this pass, and whatever lies behind it at the end
    // is dropped. Elements and branches are rebuilt whole, while directories and the other
    // accepted types are read part by part, so only the invalidated side is fetched again.
    rd_entry *last = nullptr;
    tbs_status_t st = 0;
    const uint32_t mtype = dir->mtype;
    if (is_element(mtype) && dir->dbid > 0) {
        st = fill_element(rec, dir, &last);
    } else if (mtype == VOB_MTYPE_BRANCH && dir->dbid > 0) {
        st = fill_branch(rec, dir, &last);
    } else if (mtype == VOB_MTYPE_DIR_VERSION || mtype == VOB_MTYPE_DO_VERSION || mtype == VOB_MTYPE_VERSION || is_view_private(mtype)) {
        // A view object has no repository part; its names come from the view database alone.
        if (!obj_isa_view_obj(dir)) {
            if ((rec->state & RD_VOB_READ) != 0)
                last = last_entry(rec, RD_VIEW_COOKIE_BASE);
            else if (dir->vob == nullptr || dir->vob->vobh == nullptr)
                st = TBS_ST_VOB_ERROR;
            else
                st = fill_vob_part(rec, dir, &last);
        }
        if (st == 0) {
            cache_obj *vdir = obj_2view_obj(dir);
            // With the view part still valid, last becomes the end of the list and the final
            // truncation removes nothing. So if only RD_VOB_READ was cleared, the repository names
            // are re-read and the view names are kept.
            if ((rec->state & RD_VIEW_READ) != 0)
                last = last_entry(rec, UINT32_MAX);
            else if (vdir != nullptr)
                st = fill_view_part(ctx, rec, dir, vdir, &last);
        }
    } else {
        return unexpected_mtype(dir, SRC, __LINE__);
    }
    if (st != 0)
        return st;
    // Set only once everything succeeded. After a failure the missing parts stay marked as unread.
    rec->state |= RD_COMPLETE;
    truncate_after(rec, last, UINT32_MAX);
    return 0;
}

void evict_over_budget()
{
    // With a limit of 1000 and a size of 1300, evicting records of 200 and 250 from the tail
    // brings the size to 1100 and then 850, and the loop ends. Records in use are charged but not
    // on the list, so the size can stay above the limit once the list is empty.
    while (lookup_cache.readdir_cache_stats.size > lookup_cache.readdir_max) {
        llist_d_t *oldest = llist_d_last(&readdir_lru);
        if (oldest == nullptr)
            return;
        lookup_cache.readdir_cache_stats.ejects++;
        dispose_record(static_cast<rd_record *>(oldest->data));
    }
}

// Decides one name pair: the view's own object wins when the resolution
// answers with it.
tbs_status_t decide_pair(view_call_ctx *ctx, cache_obj *dir, rd_record *rec, rd_entry *vob_e, rd_entry *view_e)
{
    // Both decisions are cleared before asking. If the resolution fails, the pair stays undecided
    // and the next evaluation picks it up again.
    vob_e->flags &= ~(RD_VISIBLE | RD_HIDDEN);
    view_e->flags &= ~(RD_VISIBLE | RD_HIDDEN);
    tbs_status_t st = 0;
    lookup_nep *nep = cm_name(ctx, dir, nullptr, vob_e->name, vob_e->dbid, view_e->dbid,
                              (view_e->flags & VIEW_NAME_STATE_DB_BITS) | (vob_e->flags & RD_FROM_VOB), &st);
    if (nep == nullptr) {
        const std::string dir_text = obj_2str(dir);
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_RD_LOOKUP, vob_e->name, dir_text.c_str(),
                   tbs_strerror(st));
        rec->state &= ~RD_EVALUATED;
        // The fallback ensures that a missing result is not reported as success when st was left
        // at 0.
        return st != 0 ? st : TBS_ST_LENSD_ERROR;
    }
    // Copied out because the result is freed before the state is used.
    const view_name_state_t state = nep->state;
    lookup_nep_free(nep);
    // The resolution may have re-read the record's tables: the entries stay
    // (nothing here frees them while the record is in use).
    if ((state & VIEW_NAME_STATE_VIEW_OBJ) != 0) {
        view_e->flags |= RD_VISIBLE;
        vob_e->flags |= RD_HIDDEN;
    } else {
        vob_e->flags |= RD_VISIBLE;
        view_e->flags |= RD_HIDDEN;
    }
    // The RD_DECIDED bits of the resolution are kept on the repository entry only.
    vob_e->flags = (vob_e->flags & ~RD_DECIDED) | (state & RD_DECIDED);
    return 0;
}

} // namespace

// --- Interface ---------------------------------------------------------------------------------

void readdir_cache_init(uint32_t max_bytes)
{
    // Can be called again with records on the list, in which case only the limit changes. A lower
    // limit takes effect at the next readdir_get that has to fill a record.
    lookup_cache.readdir_max = max_bytes;
    if (readdir_lru.next == nullptr)
        readdir_lru.next = readdir_lru.prev = &readdir_lru;
}

// Returns the directory's record complete and off the LRU list, so it cannot be evicted while
// used. The caller must give it back with readdir_put. On failure the result is NULL, the reason
// is in status and there is nothing to give back.
rd_record *readdir_get(view_call_ctx *ctx, cache_obj *dir, tbs_status_t *status)
{
    *status = 0;
    lookup_cache.readdir_cache_stats.requests++;
    auto *rec = static_cast<rd_record *>(dir->readdir_list);
    if (rec != nullptr) {
        // A record still attached to its directory must be idle here: one operation holds it at a
        // time, and a second readdir_get before the first readdir_put trips this.
        LOOKUP_ASSERT(on_lru(rec));
        (void)llist_d_remove(&rec->lru);
        // Both parts must be present for a hit. With one part invalidated the record goes on to
        // fill_record, which fetches just what is missing.
        if ((rec->state & RD_COMPLETE) == RD_COMPLETE) {
            lookup_cache.readdir_cache_stats.hits++;
            return rec;
        }
    } else if ((rec = new_record(dir)) == nullptr) {
        *status = TBS_ST_LENSD_ERROR;
        return nullptr;
    }
    const tbs_status_t st = fill_record(ctx, rec, dir);
    if (st != 0) {
        dispose_record(rec);
        if (rec->disposed) // off the LRU: nobody else holds it
            free_record(rec);
        *status = st;
        return nullptr;
    }
    // Runs after filling, when the new entries have been charged. The record being returned is off
    // the list and so cannot be chosen.
    evict_over_budget();
    return rec;
}

void readdir_put(rd_record *rec)
{
    // The record was disposed of while in use and is already detached from its directory, so the
    // last step of that disposal falls to its holder.
    if (rec->disposed) {
        free_record(rec);
        return;
    }
    llist_d_insert(&readdir_lru, rec, &rec->lru, LLIST_D_INSERT_FRONT);
}

// A nonzero view_side searches the view names, zero the repository names. The entry still belongs
// to the record and is valid until a merge or removal frees it.
rd_entry *readdir_find(rd_record *rec, const char *name, int view_side)
{
    void *data = nullptr;
    if (hash_str_lookup(view_side ? rec->view_names : rec->vob_names, name, nullptr, &data) != 1)
        return nullptr;
    return *static_cast<rd_entry **>(data);
}

tbs_status_t readdir_visibility_eval(view_call_ctx *ctx, cache_obj *dir, rd_record *rec)
{
    // Decisions on checked-out names depend on whether the build is frozen, so the record
    // remembers the mode it was evaluated under. When the mode changes, just those entries lose
    // their decision and the rest are reused.
    const uint32_t frozen = (ctx->bld_rec != nullptr && (ctx->bld_rec->flags & BLD_FROZEN) != 0) ? RD_FROZEN : 0;
    if ((rec->state & RD_FROZEN) != frozen) {
        rec->state &= ~RD_EVALUATED;
        lookup_cache.readdir_cache_stats.flushes++;
        for (rd_entry *e = rec->head; e != nullptr; e = e->next)
            if ((e->flags & VIEW_NAME_STATE_CHECKEDOUT) != 0) {
                e->flags &= ~(RD_VISIBLE | RD_HIDDEN);
                lookup_cache.readdir_cache_stats.flushes++;
            }
        rec->state = (rec->state & ~RD_FROZEN) | frozen;
    }
    const uint32_t mtype = dir->mtype;
    if (mtype != VOB_MTYPE_DIR_VERSION && !is_view_private(mtype)) {
        rec->state &= ~RD_EVALUATED;
        return unexpected_mtype(dir, SRC, __LINE__);
    }
    // The flag is set before the pass, not after it. If resolving a name changes or invalidates
    // the record, the flag is cleared again and another pass follows.
    while ((rec->state & RD_EVALUATED) == 0) {
        rec->state |= RD_EVALUATED;
        // For repository names a and b and view names b and c, a is visible for lack of a twin,
        // the pair b is settled by decide_pair, and c is visible by default.
        for (rd_entry *e = rec->head; e != nullptr; e = e->next) {
            if (rd_is_view_entry(e)) {
                // Repository entries come first in the list, so a view name with a repository twin
                // has been decided by now. One still undecided stands alone.
                if ((e->flags & (RD_VISIBLE | RD_HIDDEN)) == 0)
                    e->flags |= RD_VISIBLE;
                continue;
            }
            rd_entry *twin = readdir_find(rec, e->name, 1);
            if (twin == nullptr) {
                e->flags = (e->flags & ~RD_HIDDEN) | RD_VISIBLE;
                continue;
            }
            // Both halves need a decision to be skipped. If just one was cleared, the pair is
            // resolved again so that the two cannot contradict each other.
            if ((e->flags & (RD_VISIBLE | RD_HIDDEN)) != 0 && (twin->flags & (RD_VISIBLE | RD_HIDDEN)) != 0)
                continue;
            const tbs_status_t st = decide_pair(ctx, dir, rec, e, twin);
            if (st != 0)
                return st;
        }
    }
    return 0;
}

tbs_status_t readdir_view_add(view_call_ctx *ctx, cache_obj *dir, int32_t view_dbid, const char *name,
                              uint32_t cookie, int flags)
{
    auto *rec = static_cast<rd_record *>(dir->readdir_list);
    // Without a record there is nothing to keep in step: the next readdir_get reads the new name
    // from the view database.
    if (rec == nullptr || rec->disposed)
        return 0;
    rd_entry *pos = nullptr;
    for (rd_entry *e = rec->head; e != nullptr && e->cookie < cookie; e = e->next)
        pos = e;
    rd_entry *added = add_next_entry(rec, pos, name, view_dbid, cookie, (uint32_t)flags);
    if (added == nullptr)
        return TBS_ST_ERROR;
    rd_entry *twin = readdir_find(rec, name, 0);
    // No decision is made here for a name without a repository twin or for a pair already decided.
    // The former is settled by the next readdir_visibility_eval, since adding it cleared
    // RD_EVALUATED.
    if (twin == nullptr || added->cookie < RD_VIEW_COOKIE_BASE ||
        ((twin->flags & (RD_VISIBLE | RD_HIDDEN)) != 0 && (added->flags & (RD_VISIBLE | RD_HIDDEN)) != 0))
        return 0;
    return decide_pair(ctx, dir, rec, twin, added);
}

void readdir_view_rm(cache_obj *dir, const char *name, view_name_state_t remaining)
{
    auto *rec = static_cast<rd_record *>(dir->readdir_list);
    // State 0 includes a record still in its first fill, since fill_record marks the parts as read
    // only at the end.
    if (rec == nullptr || rec->head == nullptr || rec->state == 0)
        return;
    rd_entry *e = readdir_find(rec, name, 1);
    if (e == nullptr)
        return;
    // If the view database still holds something for the name, or a repository twin exists,
    // unlinking is not enough: the view part is marked for re-reading and the pair loses its
    // decision.
    if ((remaining & VIEW_NAME_STATE_DB_BITS) != 0 || readdir_find(rec, name, 0) != nullptr) {
        readdir_invalidate_name(dir, name, 1);
        return;
    }
    // The list is singly linked, so the predecessor has to be searched for before the entry can be
    // unlinked.
    rd_entry *prev = nullptr;
    for (rd_entry *p = rec->head; p != nullptr && p != e; p = p->next)
        prev = p;
    if ((prev != nullptr ? prev->next : rec->head) != e) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_RD_HASH_FREE);
        return;
    }
    remove_after(rec, prev);
}

// Mode bit 0x2 marks the repository part for re-reading and 0x1 the view part; 3 does both, and 0
// drops decisions only. Entries stay linked, so the next fill can merge against them and keep
// those that have not changed.
void readdir_invalidate_name(cache_obj *dir, const char *name, int mode)
{
    auto *rec = static_cast<rd_record *>(dir->readdir_list);
    if (rec == nullptr)
        return;
    if ((mode & 0x2) != 0)
        rec->state &= ~RD_VOB_READ;
    if ((mode & 0x1) != 0)
        rec->state &= ~RD_VIEW_READ;
    rec->state &= ~RD_EVALUATED;
    lookup_cache.readdir_cache_stats.flushes++;
    if (name != nullptr && name[0] != '\0') {
        // Both sides are cleared together because the decision belongs to the pair. A NULL or
        // empty name skips this and clears every entry below.
        for (int side = 0; side < 2; side++)
            if (rd_entry *e = readdir_find(rec, name, side))
                e->flags &= ~(RD_VISIBLE | RD_HIDDEN);
        return;
    }
    for (rd_entry *e = rec->head; e != nullptr; e = e->next) {
        e->flags &= ~(RD_VISIBLE | RD_HIDDEN);
        lookup_cache.readdir_cache_stats.flushes++;
    }
}

// Answers from what is already cached, without reading anything or taking the record off the LRU
// list. The returned record state tells the caller how to read a zero dbid: with RD_VOB_READ or
// RD_VIEW_READ set that side was searched, otherwise it is unknown.
view_name_state_t readdir_lookup_name(view_call_ctx *, cache_obj *dir, const char *name, int32_t *vob_dbid,
                                      int32_t *view_dbid, view_name_state_t *state)
{
    lookup_cache.readdir_cache_stats.requests++;
    *vob_dbid = 0;
    *view_dbid = 0;
    *state = 0;
    auto *rec = static_cast<rd_record *>(dir->readdir_list);
    if (rec == nullptr || rec->disposed)
        return 0;
    if ((rec->state & RD_VOB_READ) != 0)
        if (rd_entry *e = readdir_find(rec, name, 0)) {
            *vob_dbid = e->dbid;
            *state |= e->flags & RD_FROM_VOB;
        }
    if ((rec->state & RD_VIEW_READ) != 0)
        if (rd_entry *e = readdir_find(rec, name, 1)) {
            *view_dbid = e->dbid;
            *state |= e->flags & VIEW_NAME_STATE_DB_BITS;
        }
    // One valid part is enough to count as a hit here, whereas readdir_get requires both.
    if ((rec->state & RD_COMPLETE) != 0)
        lookup_cache.readdir_cache_stats.hits++;
    return rec->state;
}

tbs_status_t readdir_get_parent_name(view_call_ctx *, cache_obj *dir, cache_obj *obj, int size, char *name)
{
    lookup_cache.readdir_cache_stats.requests++;
    auto *rec = static_cast<rd_record *>(dir->readdir_list);
    if (rec != nullptr && !rec->disposed && (rec->state & RD_COMPLETE) == RD_COMPLETE) {
        lookup_cache.readdir_cache_stats.hits++;
        // The first match in cookie order wins, so a repository name is found before a view name
        // for the same dbid. Visibility is not considered.
        for (const rd_entry *e = rec->head; e != nullptr; e = e->next)
            if (e->dbid == obj->dbid)
                return strutl_cpy_buf(name, e->name, size) != 0 ? TBS_ST_ENAMETOOLONG : 0;
        // A complete record is taken as the full answer, so an absent dbid ends the search without
        // a query.
        return TBS_ST_NOT_FOUND;
    }
    // Not listed yet: one question to the view database or the repository.
    if (obj_isa_view_obj(dir)) {
        int32_t parent = 0;
        char leaf[LOOKUP_NAME_MAX];
        tbs_status_t st = view_db_find_parent(obj, &parent, leaf);
        if (st != 0)
            return st;
        // The view database reports the parent it has for the object; a name under a different
        // directory does not answer the question.
        if (parent != dir->dbid)
            return TBS_ST_NOT_FOUND;
        return strutl_cpy_buf(name, leaf, size) != 0 ? TBS_ST_ENAMETOOLONG : 0;
    }
    vob_entry *vob = dir->vob;
    char names[LOOKUP_NAME_MAX];
    vob_nsdir_entry_t entry{};
    int count = 0, end = 0;
    // Room for one entry is enough, since any name of the object in this directory will do.
    tbs_status_t st = vob_nsdir_obj_next_entries(vob->vobh, dir->dbid, obj->dbid, 0, names, sizeof names, &entry, 1,
                                                 &count, &end);
    if (st != 0)
        return vob_print_error_dbid(vob, "vob_nsdir_obj_next_entries", dir->dbid, st);
    if (count == 0 || entry.name == nullptr)
        return TBS_ST_NOT_FOUND;
    return strutl_cpy_buf(name, entry.name, size) != 0 ? TBS_ST_ENAMETOOLONG : 0;
}

// The directory holds its record as an untyped pointer; this gives code outside this file a way to
// release it.
void readdir_dispose(void *record) { dispose_record(static_cast<rd_record *>(record)); }

void readdir_cache_flush(void)
{
    while (llist_d_t *l = llist_d_last(&readdir_lru)) {
        lookup_cache.readdir_cache_stats.flushes++;
        dispose_record(static_cast<rd_record *>(l->data));
    }
    // Records in use are not on the list and would still be counted here, so a flush requires that
    // each record has been given back first.
    LOOKUP_ASSERT(lookup_cache.readdir_cache_stats.size == 0 && lookup_cache.readdir_cache_stats.count == 0);
}

// Prints one line per idle record, most recently used first, showing its head entry only: rep is
// that entry's address, thread its next pointer and state its flags. Records in use do not appear.
void print_dir_cache(void)
{
    printf("\n========================================\n");
    printf("readdir cache \n");
    printf("========================================\n");
    printf("%4s %6s %6s %8s %6s %s \n", "lru ", "rep", "thread", "dbid", "state", "name");
    int pos = 0;
    for (const llist_d_t *l = llist_d_first(&readdir_lru); l != nullptr; l = llist_d_next(&readdir_lru, l)) {
        const auto *rec = static_cast<const rd_record *>(l->data);
        const rd_entry *e = rec->head;
        if (e != nullptr)
            printf("%04d %6p %6p %8lu %06lx %s \n", pos, (const void *)e, (const void *)e->next,
                   (unsigned long)(uint32_t)e->dbid, (unsigned long)e->flags, e->name);
        else
            printf("%04d %6p %6p %8lu %06lx %s \n", pos, (const void *)nullptr, (const void *)nullptr, 0ul, 0ul, "");
        pos++;
    }
    fflush(stdout);
}
