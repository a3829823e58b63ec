// The view database's objects and names as the lookup engine and the
// namespace operations change and read them: cover inodes for repository
// objects, names entered and removed, name states, the reads by name, dbid,
// oid and parent, meta-type changes and deletions.
//
// Each operation runs in one view-database transaction of its own. The
// caches are brought in step only after a commit, so a failed step leaves
// nothing cached that the database does not hold; a failed removal drops
// the name from the name and directory caches.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/platform/tbs_uuid_gen.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_clock.h"
#include "lib/view/server/core/store_hooks.h"
#include "lib/view/server/tables/tables.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"
#include "lib/vob/vob_client.h"

namespace {

constexpr const char *SRC = "lib/view/server/view_db";
constexpr uint64_t NAME_SIZE_EXTRA = DB_DIR_ENTRY_SIZE_EXTRA;
constexpr int32_t STRANDED_SECONDS = 86400;
// The stored state of a white-out entry: a name of the view database with no object.
constexpr view_name_state_t WHITEOUT_ENTRY = VIEW_NAME_STATE_IN_VIEW_DB | VIEW_NAME_STATE_NO_OBJ;

bool quiet_write(tbs_status_t st) { return st == TBS_ST_EROFS || st == TBS_ST_VIEWDB_NEEDS_RECOVERY; }

bool view_private(uint32_t mtype) { return mtype == VOB_MTYPE_VIEW_PRIVATE || mtype == VOB_MTYPE_VIEW_DO || mtype == VOB_MTYPE_VIEW_SHARED_DO || mtype == VOB_MTYPE_VIEW_BUILT || mtype == VOB_MTYPE_VIEW_UNSHAREABLE_DO; }

// Meta types whose objects carry a reference count in their repository.
bool counted(uint32_t mtype) { return mtype == VOB_MTYPE_DO_VERSION || mtype == VOB_MTYPE_DO || mtype == VOB_MTYPE_VIEW_DO || mtype == VOB_MTYPE_VIEW_SHARED_DO; }


// Texts of objects for one message; obj_2str reuses its buffer.
std::string text_of(cache_obj *obj) { return obj != nullptr ? obj_2str(obj) : std::string(); }


// The later of the modification and change times, which the status keeps first.
void set_xtime(tbs_fstat_db_t *f) { f->xtime = tbs_timeval_later(f->mtime, f->ctime) ? f->mtime : f->ctime; }

// The element whose cover stands for an object of the repository; a view
// object stands for itself.
cache_obj *cover_base(cache_obj *obj) { return obj_isa_view_obj(obj) ? obj : obj_2elem(obj); }

// The modification time of a repository directory, the lower bound of its
// cover's: *have 0 for a view-private directory.
tbs_status_t vob_dir_time(cache_obj *dir, tbs_timeval_t *time, int *have)
{
    *have = 0;
    if (obj_isa_view_obj(dir))
        return 0;
    tbs_status_t st = fstat_get(dir);
    if (st != 0)
        return st;
    *time = dir->fep->fstat.mtime;
    *have = 1;
    return 0;
}

// Changes the view's reference count of a derived object in its repository,
// outside the lookup engine's operation group: 0 or the reported status.
tbs_status_t update_ref(vob_entry *vob, const tbs_oid_t *oid, int change)
{
    if (vob == nullptr || vob->vobh == nullptr)
        return TBS_ST_VOB_ERROR;
    (void)group_trans_cond_abort(vob);
    tbs_status_t st = vob_do_oid_update_ref(vob->vobh, oid, &lensd.view_uuid, change);
    return st != 0 ? vob_print_error_oid(vob, "vob_do_oid_update_ref", oid, st) : 0;
}

// File type of the cover inode of a repository meta type; 0 for none.
tbs_ftype_t cover_ftype(uint32_t mtype)
{
    switch (mtype) {
    case VOB_MTYPE_DIR_ELEM: case VOB_MTYPE_DIR_VERSION: case VOB_MTYPE_TREE_ELEM: return TBS_FTYPE_DIR;
    case VOB_MTYPE_FILE_ELEM: case VOB_MTYPE_DO_VERSION: case VOB_MTYPE_VERSION: case VOB_MTYPE_DO: return TBS_FTYPE_REG;
    case VOB_MTYPE_SLINK: return TBS_FTYPE_LNK;
    default: return TBS_FTYPE_NULL;
    }
}

// Undoes locate_cover_set when its transaction could not be committed.
void unbind_cover(cache_obj *obj)
{
    cache_obj *cover = obj->cover_obj;
    if (cover == nullptr)
        return;
    obj->cover_obj = nullptr;
    cover->cover_obj = nullptr;
    obj_free(cover);
    store_upkeep().obj_dropped(cover);
}

// A cache update of a view inode, applied after the commit.
struct pending_update_t {
    int32_t dbid = 0;
    bool flush = false;
    tbs_fstat_db_t fstat{};
    bool used = false;
};

// Containers of inodes deleted in the open write transaction: removed only
// once it committed, so that a failed commit leaves each name with its data.
// A kill between the commit and the removal leaves a file no name owns,
// which the start-up recovery moves into lost+found.
std::vector<std::string> removals_after_commit;

// Containers moved into lost+found in the open write transaction (where
// each was, where it went): put back when it does not commit, so that a
// name it would have taken out keeps its data. A kill before the commit
// leaves the name without its container, which the start-up recovery
// takes out: the outcome asked for.
struct moved_aside_t {
    std::string from, to;
};
std::vector<moved_aside_t> moved_before_commit;

// The removal of a name (unlink, the replacement step of create and link,
// both halves of rename): prepared outside the transaction, run inside the
// caller's, and brought into the caches after its commit.
struct removal_t {
    cache_obj *dir = nullptr; // as the caller named it
    cache_obj *vdir = nullptr;
    const char *name = nullptr;
    view_name_state_t state = 0;
    bool whiteout = false;
    tbs_timeval_t vob_time{};
    int have_vob_time = 0;
    tbs_fstat_db_t dir_fs{};
    pending_update_t target;
};

// The directory's view object and the repository directory's time, read
// before the transaction: 0, TBS_ST_NOT_FOUND when the directory has no view
// object, or the status of the repository's attributes.
tbs_status_t removal_prepare(cache_obj *dir, const char *name, view_name_state_t state, removal_t *r)
{
    r->dir = dir;
    r->name = name;
    r->state = state;
    r->whiteout = (state & DB_NAME_WHITEOUT_BITS) != 0;
    r->vdir = obj_2view_obj(dir);
    if (r->vdir == nullptr)
        return TBS_ST_NOT_FOUND;
    return vob_dir_time(dir, &r->vob_time, &r->have_vob_time);
}

// Inside a write transaction: cuts the name from its directory; the target
// loses a link (deleted with its last one, a directory only when empty) and
// a counted target its repository reference unless keep_ref (a rename keeps
// the object's number of names); the directory's size and times follow.
// 0, TBS_ST_ENOTEMPTY for a view-private directory that is not empty, or a
// status.
tbs_status_t removal_run(view_call_ctx *ctx, removal_t *r, bool keep_ref)
{
    const int32_t vdbid = r->vdir->dbid;
    r->target = pending_update_t{};
    tbs_status_t st = db_inode_read(vdbid, nullptr, nullptr, &r->dir_fs, nullptr, nullptr);
    int32_t target = 0;
    if (st == 0)
        st = db_dir_entry_delete(vdbid, r->name, r->whiteout ? 1 : 0, &target);
    // A name cut from its object stays as a white-out: it carries the bits.
    if (st == 0 && r->whiteout)
        st = db_dir_entry_state_set(vdbid, r->name, r->state & DB_NAME_WHITEOUT_BITS);
    if (st == 0 && target != 0) {
        tbs_oid_t oid{};
        tbs_fstat_db_t fs{};
        int32_t mtype = 0;
        st = db_inode_read(target, nullptr, &oid, &fs, &mtype, nullptr);
        if (st == 0 && !keep_ref && counted((uint32_t)mtype))
            st = update_ref(obj_2vob(r->dir), &oid, -1);
        if (st == 0) {
            r->target.used = true;
            r->target.dbid = target;
            if (fs.type == TBS_FTYPE_DIR && r->dir_fs.nlink > 0)
                r->dir_fs.nlink--;
            if (fs.type == TBS_FTYPE_DIR && view_private((uint32_t)mtype) && fs.nlink < 3) {
                // The caller (rmdir) holds the directory's cached object.
                st = db_dir_empty(target);
                if (st == 0)
                    st = view_db_inode_delete(ctx, target, (int)fs.type, 0, nullptr);
                r->target.used = false;
            } else if (fs.nlink == 1 && mtype != VOB_MTYPE_DIR_ELEM) {
                st = view_db_inode_delete(ctx, target, (int)fs.type, 0, nullptr);
                r->target.flush = true;
            } else {
                if (fs.nlink > 0)
                    fs.nlink--;
                fs.ctime = view_time;
                set_xtime(&fs);
                st = db_inode_rewrite(target, &fs);
                r->target.fstat = fs;
            }
        }
    }
    if (st == 0) {
        if (!r->whiteout) {
            const uint64_t drop = strlen(r->name) + NAME_SIZE_EXTRA;
            r->dir_fs.size = (uint64_t)r->dir_fs.size > drop ? (uint64_t)r->dir_fs.size - drop : 0;
        }
        db_fix_dir_modtime(r->have_vob_time ? &r->vob_time : nullptr, &r->dir_fs.mtime);
        r->dir_fs.ctime = r->dir_fs.mtime;
        set_xtime(&r->dir_fs);
        st = db_inode_rewrite(vdbid, &r->dir_fs);
    }
    return st;
}

// After the commit: the name leaves the name and directory caches, the
// directory's and the target's attributes are brought in step.
void removal_done(view_call_ctx *ctx, const removal_t &r)
{
    store_upkeep().name_removed(ctx, r.dir, r.name,
                                r.whiteout ? WHITEOUT_ENTRY | (r.state & DB_NAME_WHITEOUT_BITS) : 0);
    store_upkeep().stat_changed(r.vdir, &r.dir_fs);
    if (r.target.used)
        store_upkeep().object_changed(obj_2vob(r.dir), r.target.dbid, r.target.flush ? nullptr : &r.target.fstat);
}

// A failed removal: reported unless TBS_ST_EROFS, TBS_ST_VIEWDB_NEEDS_RECOVERY
// or TBS_ST_ENOTEMPTY; the name leaves the caches, which may have known it as
// it was.
void removal_failed(view_call_ctx *ctx, const removal_t &r, tbs_status_t st)
{
    if (!quiet_write(st) && st != TBS_ST_ENOTEMPTY)
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_UNLINK, r.name, text_of(r.dir).c_str(),
                   tbs_strerror(st));
    store_upkeep().name_stale(ctx, r.dir, r.name);
}

// Whether an entering of a name first removes the name's present entry: a
// name held in the view database with an object.
bool replaces(view_name_state_t state)
{
    return (state & VIEW_NAME_STATE_IN_VIEW_DB) != 0 && (state & VIEW_NAME_STATE_NO_OBJ) == 0;
}

// A name entered for an existing object, or a white-out entry without one
// (link, both rename and white-out).
struct linking_t {
    cache_obj *dir = nullptr;
    cache_obj *vdir = nullptr;
    const char *name = nullptr;
    cache_obj *target = nullptr; // NULL for a white-out
    cache_obj *vtarget = nullptr;
    view_name_state_t stored = 0;
    tbs_timeval_t vob_time{};
    int have_vob_time = 0;
    tbs_fstat_db_t dir_fs{}, target_fs{};
    uint32_t cookie = 0;
};

// Before the transaction: the cover inodes of the directory and the target
// (each committed on its own: a cover without a name is only a stand-in)
// and the repository directory's time. 0 or the status of a failed step.
tbs_status_t linking_prepare(cache_obj *dir, const char *name, cache_obj *target, view_name_state_t state,
                             linking_t *l)
{
    l->dir = dir;
    l->name = name;
    l->target = target;
    l->stored = target != nullptr ? (state & DB_NAME_WHITEOUT_BITS) + VIEW_NAME_STATE_IN_VIEW_DB
                                  : (state & DB_NAME_WHITEOUT_BITS) | WHITEOUT_ENTRY;
    tbs_status_t st = 0;
    l->vdir = create_cover_inode(cover_base(dir), &st);
    if (l->vdir != nullptr && target != nullptr)
        l->vtarget = create_cover_inode(cover_base(target), &st);
    if (st == 0)
        st = vob_dir_time(dir, &l->vob_time, &l->have_vob_time);
    return st;
}

// Inside a write transaction: enters the name, raising the link counts and
// times, and for a counted target its repository reference unless keep_ref.
tbs_status_t linking_run(linking_t *l, bool keep_ref)
{
    tbs_status_t st = db_link(l->vdir->dbid, l->name, l->vtarget != nullptr ? l->vtarget->dbid : 0, l->stored,
                              &l->dir_fs, &l->target_fs, 0, l->have_vob_time ? &l->vob_time : nullptr, &l->cookie);
    if (st == 0 && !keep_ref && l->target != nullptr && counted(obj_2mtype(l->target)))
        st = update_ref(obj_2vob(l->target), obj_2oid(l->target), 1);
    return st;
}

// After the commit: the attributes and the name enter the caches.
void linking_done(view_call_ctx *ctx, const linking_t &l)
{
    if (l.vtarget != nullptr)
        store_upkeep().stat_changed(l.vtarget, &l.target_fs);
    store_upkeep().stat_changed(l.vdir, &l.dir_fs);
    store_upkeep().name_added(ctx, l.dir, l.name, l.target, l.stored, l.cookie, (int)l.stored);
}

// A failed entering, reported unless TBS_ST_EROFS or
// TBS_ST_VIEWDB_NEEDS_RECOVERY.
void linking_failed(const linking_t &l, tbs_status_t st)
{
    if (quiet_write(st))
        return;
    const std::string dir_text = text_of(l.dir);
    std::string target_text = l.target != nullptr ? text_of(l.target) : std::string("white-out");
    if (target_text.size() > 63)
        target_text.resize(63);
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_LINK, l.name, dir_text.c_str(), target_text.c_str(),
               tbs_strerror(st));
}

// The meta type of an object made or given a new oid in this request:
// outside a build session 19, in one 21 when its flags ask for shared
// derived objects, else 23; a directory is always 19.
int32_t session_mtype(const view_call_ctx *ctx, tbs_ftype_t type)
{
    const bldr_rec_t *rec = ctx != nullptr ? ctx->bld_rec : nullptr;
    if (type == TBS_FTYPE_DIR || rec == nullptr || rec->id == 0)
        return VOB_MTYPE_VIEW_PRIVATE;
    return (rec->flags & 1) != 0 ? VOB_MTYPE_VIEW_DO : VOB_MTYPE_VIEW_BUILT;
}

// The build session a deletion's config-record reference is dropped through.
int32_t session_of(const view_call_ctx *ctx)
{
    return ctx != nullptr && ctx->bld_rec != nullptr ? (int32_t)ctx->bld_rec->id : 0;
}

// Types whose data lives in a container of the pool.
bool has_container(uint32_t type)
{
    return type == TBS_FTYPE_REG || type == TBS_FTYPE_BLK || type == TBS_FTYPE_CHR || type == TBS_FTYPE_FIFO;
}

// Applies the attribute mask of a create or setattr to a file status.
void apply_attrs(const view_set_attr_t *attrs, tbs_fstat_db_t *fs)
{
    const uint32_t mask = attrs->mask;
    if ((mask & VIEW_SATTR_MODE_TOP) != 0)
        fs->mode = (fs->mode & ~VIEW_SATTR_MODE_TOP) | (attrs->mode & VIEW_SATTR_MODE_TOP);
    if ((mask & VIEW_SATTR_MODE) != 0)
        fs->mode = (fs->mode & ~07777u) | (attrs->mode & 07777u);
    if ((mask & VIEW_SATTR_USID) != 0)
        fs->usid = attrs->usid;
    if ((mask & VIEW_SATTR_GSID) != 0)
        fs->gsid = attrs->gsid;
    if ((mask & VIEW_SATTR_SIZE) != 0)
        fs->size = attrs->size;
    if ((mask & VIEW_SATTR_ATIME) != 0)
        fs->atime = attrs->atime;
    if ((mask & VIEW_SATTR_MTIME) != 0)
        fs->mtime = attrs->mtime;
}

// Attribute changes that count as a change of the inode itself.
constexpr uint32_t CTIME_MASK = 0x68e;

// A new container name for an object into buf (relative to ".s"): 0 or
// TBS_ST_CLEARTEXT_FAILED.
tbs_status_t new_container(const tbs_oid_t *parent_oid, const char *leaf, int32_t dbid, char *buf, size_t size)
{
    return view_storage_create(parent_oid, leaf, dbid, buf, size) == 0 ? 0 : TBS_ST_CLEARTEXT_FAILED;
}

// The view-database object of an object handed in; NULL when it has none.
cache_obj *view_obj_of(cache_obj *obj) { return obj_isa_view_obj(obj) ? obj : obj_2view_obj(obj); }

} // namespace

tbs_status_t view_db_update_do_ref(vob_entry *vob, const tbs_oid_t *oid, int change)
{
    return update_ref(vob, oid, change);
}

// --- Cover inodes ---------------------------------------------------------------------------

cache_obj *create_cover_inode(cache_obj *obj, tbs_status_t *status)
{
    view_db_trans trans;
    *status = 0;
    if (obj_isa_view_obj(obj))
        return obj;
    if (obj->cover_obj != nullptr)
        return obj->cover_obj;

    vob_entry *vob = obj_2vob(obj);
    const uint32_t mtype = obj_2mtype(obj);
    tbs_status_t st = 0;
    tbs_fstat_db_t fs{};
    fs.type = cover_ftype(mtype);
    if (fs.type == TBS_FTYPE_NULL) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_UNEXPECTED_MTYPE, SRC, 214, nullptr, (long)mtype,
                          obj_2str(obj));
        st = TBS_ST_LENSD_ERROR;
    } else if (vob == nullptr) {
        st = TBS_ST_LENSD_ERROR;
    }
    fs.mode = 0xffffffffu;
    fs.usid = CREDUTL_SID_DONTCARE;
    fs.gsid = CREDUTL_SID_DONTCARE;

    const int32_t vob_dbid_before = vob != nullptr ? vob->db_dbid : 0;
    bool bound = false;
    if (st == 0 && (st = trans.start(1)) == 0) {
        int32_t dbid = 0, gen = 0;
        st = trans.step(view_db_vob_ensure(vob));
        if (st == 0)
            st = trans.step(db_inode_create(vob->db_dbid, obj_2oid(obj), &fs, (int32_t)mtype, &dbid, &gen));
        if (st == 0 && fs.type == TBS_FTYPE_DIR)
            st = trans.step(db_dir_create(dbid));
        if (st == 0) {
            st = trans.step(locate_cover_set(obj, dbid, gen));
            bound = st == 0;
        }
        st = trans.end(st);
    }
    if (st == 0)
        return obj->cover_obj;

    if (vob != nullptr)
        vob->db_dbid = vob_dbid_before;
    if (bound)
        unbind_cover(obj);
    if (!quiet_write(st))
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_COVER_OBJ, obj_2str(obj),
                   tbs_strerror(st));
    *status = st;
    return nullptr;
}

// --- Names ------------------------------------------------------------------------------------

tbs_status_t view_db_create_inode(view_call_ctx *ctx, cache_obj *dir, const char *name, const tbs_oid_t *oid,
                                  const view_set_attr_t *attrs, view_name_state_t state, int derived, const char *text,
                                  view_db_made_t *made)
{
    view_db_trans trans;
    tbs_status_t st = 0;
    cache_obj *vdir = create_cover_inode(cover_base(dir), &st);
    tbs_timeval_t vob_time{};
    int have_vob_time = 0;
    if (st == 0)
        st = vob_dir_time(dir, &vob_time, &have_vob_time);
    // A name that exists with an object goes in the same transaction.
    const bool replacing = replaces(state);
    removal_t old;
    bool removal_failed_here = false;
    if (st == 0 && replacing) {
        st = removal_prepare(dir, name, state, &old);
        removal_failed_here = st != 0;
    }

    tbs_fstat_db_t fs{};
    fs.type = attrs->type;
    fs.mode = 0777;
    fs.usid = CREDUTL_SID_DONTCARE;
    fs.gsid = CREDUTL_SID_DONTCARE;
    fs.atime = fs.mtime = fs.ctime = view_time;
    apply_attrs(attrs, &fs);
    set_xtime(&fs);
    if (fs.type == TBS_FTYPE_DIR) {
        fs.nlink = 1;
        fs.size = (uint64_t)fs.size + DB_DIR_SIZE_INITIAL;
    }
    const int32_t mtype = derived ? VOB_MTYPE_VIEW_SHARED_DO : session_mtype(ctx, fs.type);
    if (st == 0 && text != nullptr && strlen(text) >= (size_t)DB_INODE_TEXT_BUF)
        st = TBS_ST_ENAMETOOLONG;

    vob_entry *vob = obj_2vob(dir);
    const int32_t vob_dbid_before = vob != nullptr ? vob->db_dbid : 0;
    if (st == 0 && vob == nullptr)
        st = TBS_ST_LENSD_ERROR;
    const view_name_state_t stored = (state & DB_NAME_WHITEOUT_BITS) + VIEW_NAME_STATE_IN_VIEW_DB;
    int32_t dbid = 0, gen = 0;
    tbs_fstat_db_t dir_fs{};
    uint32_t cookie = 0;
    if (st == 0 && (st = trans.start(1)) == 0) {
        if (replacing) {
            st = trans.step(removal_run(ctx, &old, false));
            removal_failed_here = st != 0;
        }
        if (st == 0)
            st = trans.step(view_db_vob_ensure(vob));
        if (st == 0)
            st = trans.step(db_inode_create(vob->db_dbid, oid, &fs, mtype, &dbid, &gen));
        if (st == 0 && fs.type == TBS_FTYPE_DIR)
            st = trans.step(db_dir_create(dbid));
        if (st == 0 && text == nullptr && has_container(fs.type)) {
            char container[DB_INODE_TEXT_BUF];
            st = trans.step(new_container(obj_2oid(vdir), name, dbid, container, sizeof container));
            if (st == 0)
                st = trans.step(db_inode_write_text(dbid, container));
        } else if (st == 0 && text != nullptr && text[0] != '\0') {
            st = trans.step(db_inode_write_text(dbid, text));
        }
        if (st == 0)
            st = trans.step(db_link(vdir->dbid, name, dbid, stored, &dir_fs, &fs, 0,
                                    have_vob_time ? &vob_time : nullptr, &cookie));
        if (st == 0 && counted((uint32_t)mtype))
            st = trans.step(update_ref(vob, oid, 1));
        st = trans.end(st);
    }
    if (st != 0) {
        if (vob != nullptr)
            vob->db_dbid = vob_dbid_before;
        if (removal_failed_here) {
            removal_failed(ctx, old, st);
        } else {
            if (!quiet_write(st))
                imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_CREATE, name, text_of(dir).c_str(),
                           tbs_strerror(st));
            if (replacing)
                store_upkeep().name_stale(ctx, dir, name);
        }
        return st;
    }
    if (replacing)
        removal_done(ctx, old);
    store_upkeep().stat_changed(vdir, &dir_fs);
    *made = view_db_made_t{vob, dbid, gen, (uint32_t)mtype, fs, stored, cookie};
    return 0;
}

tbs_status_t view_db_link(view_call_ctx *ctx, cache_obj *dir, const char *name, cache_obj *target,
                          view_name_state_t state)
{
    view_db_trans trans;
    linking_t link;
    tbs_status_t st = linking_prepare(dir, name, target, state, &link);
    // A name that exists with an object goes in the same transaction.
    const bool replacing = replaces(state);
    removal_t old;
    bool removal_failed_here = false;
    if (st == 0 && replacing) {
        st = removal_prepare(dir, name, state, &old);
        removal_failed_here = st != 0;
    }
    if (st == 0 && (st = trans.start(1)) == 0) {
        if (replacing) {
            st = trans.step(removal_run(ctx, &old, false));
            removal_failed_here = st != 0;
        }
        if (st == 0)
            st = trans.step(linking_run(&link, false));
        st = trans.end(st);
    }
    if (st == 0) {
        if (replacing)
            removal_done(ctx, old);
        linking_done(ctx, link);
        return 0;
    }
    if (removal_failed_here) {
        removal_failed(ctx, old, st);
    } else {
        linking_failed(link, st);
        if (replacing)
            store_upkeep().name_stale(ctx, dir, name);
    }
    return st;
}

tbs_status_t view_db_unlink(view_call_ctx *ctx, cache_obj *dir, const char *name, view_name_state_t state)
{
    view_db_trans trans;
    removal_t r;
    tbs_status_t st = removal_prepare(dir, name, state, &r);
    if (st == 0 && (st = trans.start(1)) == 0)
        st = trans.end(removal_run(ctx, &r, false));
    if (st == 0) {
        removal_done(ctx, r);
        return 0;
    }
    removal_failed(ctx, r, st);
    return st;
}

tbs_status_t view_db_rename(view_call_ctx *ctx, cache_obj *from_dir, const char *from_name,
                            view_name_state_t from_state, cache_obj *to_dir, const char *to_name,
                            view_name_state_t to_state, cache_obj *source)
{
    view_db_trans trans;
    linking_t link;
    tbs_status_t st = linking_prepare(to_dir, to_name, source, to_state, &link);
    const bool replacing = replaces(to_state);
    removal_t replaced, old;
    // Which step failed, for its message.
    enum { NEW_NAME, REPLACED, OLD_NAME } failed = NEW_NAME;
    if (st == 0 && replacing && (st = removal_prepare(to_dir, to_name, to_state, &replaced)) != 0)
        failed = REPLACED;
    if (st == 0 && (st = removal_prepare(from_dir, from_name, from_state, &old)) != 0)
        failed = OLD_NAME;
    if (st == 0 && (st = trans.start(1)) == 0) {
        if (replacing && (st = trans.step(removal_run(ctx, &replaced, false))) != 0)
            failed = REPLACED;
        // The object keeps its number of names: its repository reference stays.
        if (st == 0 && (st = trans.step(linking_run(&link, true))) != 0)
            failed = NEW_NAME;
        if (st == 0 && (st = trans.step(removal_run(ctx, &old, true))) != 0)
            failed = OLD_NAME;
        st = trans.end(st);
    }
    if (st == 0) {
        if (replacing)
            removal_done(ctx, replaced);
        linking_done(ctx, link);
        removal_done(ctx, old);
        return 0;
    }
    switch (failed) {
    case REPLACED: removal_failed(ctx, replaced, st); break;
    case OLD_NAME: removal_failed(ctx, old, st); break;
    case NEW_NAME: linking_failed(link, st); break;
    }
    // Nothing changed; no cache keeps either name as the attempt may have left it.
    store_upkeep().name_stale(ctx, to_dir, to_name);
    store_upkeep().name_stale(ctx, from_dir, from_name);
    return st;
}

tbs_status_t view_db_state_set(view_call_ctx *ctx, cache_obj *dir, const char *name, view_name_state_t state)
{
    view_db_trans trans;
    cache_obj *vdir = obj_2view_obj(dir);
    tbs_status_t st = vdir != nullptr ? trans.start(1) : TBS_ST_NOT_FOUND;
    if (st == 0) {
        st = trans.step(db_dir_entry_state_set(vdir->dbid, name, state & VIEW_NAME_STATE_DB_BITS));
        st = trans.end(st);
    }
    // Whatever the outcome, no cache may keep the name's old state.
    store_upkeep().name_stale(ctx, dir, name);
    if (st != 0 && !quiet_write(st))
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_STATE_SET, name, text_of(dir).c_str(),
                   tbs_strerror(st));
    return st;
}

// --- Reads --------------------------------------------------------------------------------------

tbs_status_t view_db_lookup(cache_obj *dir, const char *name, int32_t *dbid, view_name_state_t *state)
{
    view_db_trans trans;
    cache_obj *vdir = obj_2view_obj(dir);
    if (vdir == nullptr)
        return TBS_ST_NOT_FOUND;
    tbs_status_t st = trans.start(0);
    if (st == 0) {
        uint32_t flags = 0;
        int32_t target = 0;
        st = trans.end(db_dir_entry_lookup(vdir->dbid, name, &target, &flags));
        if (st == 0) {
            *dbid = target;
            *state = flags;
        }
    }
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_NOT_FOUND)
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_LOOKUP, name, text_of(dir).c_str(),
                   tbs_strerror(st));
    return st;
}

tbs_status_t view_db_dbid2oid(int32_t dbid, int32_t *gen, tbs_oid_t *oid, tbs_fstat_db_t *fstat, int32_t *mtype,
                              int32_t *vob_dbid)
{
    view_db_trans trans;
    tbs_status_t st = trans.start(0);
    if (st == 0)
        st = trans.end(db_inode_read(dbid, gen, oid, fstat, mtype, vob_dbid));
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_ESTALE)
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_DBID2OID, (unsigned long)(uint32_t)dbid,
                   tbs_strerror(st));
    return st;
}

tbs_status_t view_db_oid2dbid(int32_t vob_dbid, const tbs_oid_t *oid, int32_t *dbid, int32_t *gen,
                              tbs_fstat_db_t *fstat, int32_t *mtype)
{
    view_db_trans trans;
    tbs_status_t st = trans.start(0);
    if (st == 0) {
        int32_t found = 0;
        tbs_status_t r = db_inode_lookup(vob_dbid, oid, &found);
        if (r == 0)
            r = db_inode_read(found, gen, nullptr, fstat, mtype, nullptr);
        st = trans.end(r);
        if (st == 0)
            *dbid = found;
    }
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_NOT_FOUND) {
        char text[TBS_UUID_STR_LEN];
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_OID2DBID, tbs_oid_to_str(oid, text),
                   tbs_strerror(st));
    }
    return st;
}

tbs_status_t view_db_find_parent(cache_obj *obj, int32_t *parent_dbid, char *name)
{
    view_db_trans trans;
    tbs_status_t st = trans.start(0);
    if (st == 0)
        st = trans.end(db_find_parent(obj_2dbid(obj), parent_dbid, name));
    return st;
}

tbs_status_t view_db_readdir(cache_obj *dir, uint32_t cookie, char *buf, uint32_t size, uint32_t *bytes, int *eof)
{
    view_db_trans trans;
    *bytes = 0;
    *eof = 0;
    tbs_status_t st = trans.start(0);
    if (st == 0)
        st = trans.end(db_readdir(obj_2dbid(dir), cookie, buf, size, bytes, eof));
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_READDIR, text_of(dir).c_str(), tbs_strerror(st));
    return st;
}

namespace {

// The object's inode text into out (size bytes), after prefix; with a
// prefix an empty text means none and gives "". 0, TBS_ST_ENAMETOOLONG when it
// does not fit (out ""), or the read's status; reported with msg unless
// TBS_ST_VIEWDB_NEEDS_RECOVERY or TBS_ST_ESTALE.
tbs_status_t inode_text(cache_obj *obj, const char *prefix, int size, char *out, int msg)
{
    view_db_trans trans;
    if (size > 0)
        out[0] = '\0';
    cache_obj *vobj = view_obj_of(obj);
    tbs_status_t st = vobj != nullptr ? trans.start(0) : TBS_ST_NOT_FOUND;
    char text[DB_INODE_TEXT_BUF];
    if (st == 0)
        st = trans.end(db_inode_read_text(vobj->dbid, text, sizeof text));
    if (st == 0 && !(text[0] == '\0' && prefix[0] != '\0')) {
        const int n = snprintf(out, size > 0 ? (size_t)size : 0, "%s%s", prefix, text);
        if (n < 0 || n >= size) {
            if (size > 0)
                out[0] = '\0';
            st = TBS_ST_ENAMETOOLONG;
        }
    }
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_ESTALE)
        imsg_print(IMSG_ERROR, &_view_view_msg_table, msg, obj_2str(obj), tbs_strerror(st));
    return st;
}

} // namespace

tbs_status_t view_db_cltxt_name(cache_obj *obj, int size, char *path)
{
    return inode_text(obj, ".s/", size, path, VIEW_MSG_DB_CLTXT);
}

tbs_status_t view_db_readlink(cache_obj *obj, int size, char *text)
{
    return inode_text(obj, "", size, text, VIEW_MSG_DB_READLINK);
}

tbs_status_t view_db_dir_empty(cache_obj *obj)
{
    view_db_trans trans;
    cache_obj *vobj = view_obj_of(obj);
    tbs_status_t st = vobj != nullptr ? trans.start(0) : TBS_ST_NOT_FOUND;
    if (st == 0)
        st = trans.end(db_dir_empty(vobj->dbid));
    return st;
}

// --- Attributes ---------------------------------------------------------------------------------

tbs_status_t view_db_setattr(cache_obj *obj, const view_set_attr_t *attrs)
{
    view_db_trans trans;
    cache_obj *vobj = view_obj_of(obj);
    tbs_status_t st = vobj != nullptr ? trans.start(1) : TBS_ST_NOT_FOUND;
    tbs_fstat_db_t fs{};
    if (st == 0) {
        st = trans.step(db_inode_read(vobj->dbid, nullptr, nullptr, &fs, nullptr, nullptr));
        if (st == 0) {
            const tbs_fstat_db_t before = fs;
            apply_attrs(attrs, &fs);
            if ((attrs->mask & CTIME_MASK) != 0) {
                fs.ctime = view_time;
                set_xtime(&fs);
            }
            if (memcmp(&before, &fs, sizeof fs) != 0)
                st = trans.step(db_inode_rewrite(vobj->dbid, &fs));
        }
        st = trans.end(st);
    }
    if (st == 0) {
        store_upkeep().stat_changed(vobj, &fs);
        return 0;
    }
    if (!quiet_write(st))
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_SETATTR, obj_2str(obj),
                   tbs_strerror(st));
    return st;
}

// --- Meta types and deletion --------------------------------------------------------------------

tbs_status_t view_db_choid(view_call_ctx *ctx, cache_obj *obj, const tbs_oid_t *new_oid)
{
    view_db_trans trans;
    vob_entry *vob = obj_2vob(obj);
    const int32_t dbid = obj_2dbid(obj);
    const tbs_oid_t old_oid = *obj_2oid(obj);
    tbs_status_t st = trans.start(1);
    if (st == 0) {
        tbs_fstat_db_t fs{};
        int32_t old_mtype = 0;
        st = trans.step(db_inode_read(dbid, nullptr, nullptr, &fs, &old_mtype, nullptr));
        const int32_t mtype = session_mtype(ctx, fs.type);
        if (st == 0)
            st = trans.step(db_inode_set_oid(dbid, new_oid, mtype, session_of(ctx)));
        char text[DB_INODE_TEXT_BUF];
        if (st == 0)
            st = trans.step(db_inode_read_text(dbid, text, sizeof text));
        // The copy on write needs a container of its own; a symbolic
        // link's text or a directory keeps what it has.
        if (st == 0 && text[0] == '\0' && has_container(fs.type)) {
            st = trans.step(new_container(new_oid, "cow", dbid, text, sizeof text));
            if (st == 0)
                st = trans.step(db_inode_write_text(dbid, text));
        }
        const int links = (int)fs.nlink;
        if (st == 0 && counted((uint32_t)old_mtype) && links > 0)
            st = trans.step(update_ref(vob, &old_oid, -links));
        if (st == 0 && counted((uint32_t)mtype) && links > 0)
            st = trans.step(update_ref(vob, new_oid, links));
        st = trans.end(st);
    }
    if (st != 0 && !quiet_write(st))
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_SET_OID, obj_2str(obj),
                   tbs_strerror(st));
    obj_free(obj);
    // The object is known by its old oid: it goes from the caches.
    if (st == 0)
        store_upkeep().object_changed(vob, dbid, nullptr);
    return st;
}

tbs_status_t view_db_set_mtype(cache_obj *obj, int32_t mtype)
{
    view_db_trans trans;
    auto plain = [](int32_t m) { return m == VOB_MTYPE_VIEW_PRIVATE || m == VOB_MTYPE_VIEW_BUILT || m == VOB_MTYPE_VIEW_UNSHAREABLE_DO; };
    auto shared = [](int32_t m) { return m == VOB_MTYPE_VIEW_DO || m == VOB_MTYPE_VIEW_SHARED_DO; };
    tbs_status_t st = trans.start(1);
    if (st == 0) {
        tbs_fstat_db_t fs{};
        int32_t old = 0;
        st = trans.step(db_inode_read(obj_2dbid(obj), nullptr, nullptr, &fs, &old, nullptr));
        if (st == 0) {
            const int links = (int)fs.nlink;
            if (plain(old) && shared(mtype)) {
                // The repository's count is advisory here: a failure is only reported.
                (void)update_ref(obj_2vob(obj), obj_2oid(obj), links);
            } else if (shared(old) && plain(mtype)) {
                st = trans.step(update_ref(obj_2vob(obj), obj_2oid(obj), -links));
            } else if (!(plain(old) && plain(mtype)) && !(shared(old) && shared(mtype))) {
                const bool old_ok = plain(old) || shared(old);
                tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_UNEXPECTED_MTYPE, SRC,
                                  old_ok ? 1433 : 1393, nullptr, (long)(old_ok ? mtype : old),
                                  obj_2str(obj));
                st = TBS_ST_LENSD_ERROR;
            }
        }
        if (st == 0)
            st = trans.step(db_inode_set_oid(obj_2dbid(obj), nullptr, mtype, 0));
        st = trans.end(st);
    }
    if (st == 0) {
        obj->mtype = (uint32_t)mtype;
        return 0;
    }
    if (!quiet_write(st))
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_SET_OID, obj_2str(obj),
                   tbs_strerror(st));
    return st;
}

tbs_status_t view_db_inode_delete(view_call_ctx *ctx, int32_t dbid, int type, int moved_size, char *moved_path)
{
    PFM_ASSERT(tessel_db_trans_state == DB_TRANS_WRITE);
    if (moved_path != nullptr && moved_size > 0)
        moved_path[0] = '\0';
    char text[DB_INODE_TEXT_BUF];
    tbs_status_t st = db_inode_read_text(dbid, text, sizeof text);
    if (st != 0)
        return st;
    if (has_container((uint32_t)type) && text[0] != '\0') {
        char path[DB_INODE_TEXT_BUF + 8];
        snprintf(path, sizeof path, ".s/%s", text);
        if (moved_path != nullptr) {
            // Recovery keeps the data of what it takes out of the namespace;
            // a container that cannot be moved stays where it is.
            if (view_storage_move_to_lost_found(path, moved_path, moved_size) == 0)
                moved_before_commit.push_back({path, moved_path});
        } else if (view_storage_remove_check(text) == TBS_ST_EACCES) {
            // Kept for the scrubber, which retries until the day is over.
            st = db_mark_inode_stranded(dbid, view_time.tv_sec + STRANDED_SECONDS, view_time.tv_usec);
            if (st == 0)
                view_db_sched_scrubber();
            return st;
        } else {
            removals_after_commit.emplace_back(text);
        }
    } else if (type == TBS_FTYPE_DIR) {
        if ((st = db_dir_empty(dbid)) != 0)
            return st;
        if (text[0] != '\0')
            (void)view_storage_remove_dir(text);
    }
    return db_inode_delete(dbid, session_of(ctx)) != 0 ? TBS_ST_LENSD_ERROR : 0;
}

tbs_status_t view_db_delete(cache_obj *obj)
{
    view_db_trans trans;
    vob_entry *vob = obj_2vob(obj);
    const int32_t dbid = obj_2dbid(obj);
    tbs_status_t st = trans.start(1);
    if (st == 0) {
        tbs_fstat_db_t fs{};
        st = trans.step(db_inode_read(dbid, nullptr, nullptr, &fs, nullptr, nullptr));
        if (st == 0 && fs.type == TBS_FTYPE_DIR)
            st = TBS_ST_ERROR;
        if (st == 0)
            st = trans.step(view_db_inode_delete(nullptr, dbid, (int)fs.type, 0, nullptr));
        st = trans.end(st);
    }
    if (st != 0 && !quiet_write(st))
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_DELETE, obj_2str(obj),
                   tbs_strerror(st));
    obj_free(obj);
    if (st == 0)
        store_upkeep().object_changed(vob, dbid, nullptr);
    return st;
}

tbs_status_t view_db_trans_start(int write)
{
    // Removals left by a transaction that did not end here are dropped: its
    // outcome is unknown, and a file kept is only moved aside by the next recovery.
    if (write) {
        removals_after_commit.clear();
        moved_before_commit.clear();
    }
    return db_open ? db_trans_start(write) : TBS_ST_VIEWDB_NEEDS_RECOVERY;
}

tbs_status_t view_db_read_end(tbs_status_t st)
{
    const tbs_status_t end = db_trans_end(0);
    return st != 0 ? st : end;
}

tbs_status_t view_db_write_end(tbs_status_t st)
{
    std::vector<std::string> removals;
    removals.swap(removals_after_commit);
    std::vector<moved_aside_t> moved;
    moved.swap(moved_before_commit);
    if (st != 0)
        db_trans_abort(1);
    else
        st = db_trans_end(1);
    if (st != 0) {
        // A container that cannot go back stays in lost+found, reported.
        for (const moved_aside_t &m : moved)
            (void)view_storage_put_back(m.to.c_str(), m.from.c_str());
        return st;
    }
    // The names are gone for good only now; a container that cannot be
    // removed stays behind, reported, for the next recovery to move aside.
    // The disk's part goes off the loop thread.
    for (const std::string &text : removals)
        (void)view_storage_remove_later(text.c_str());
    return 0;
}

tbs_status_t view_db_trans::start(int write)
{
    PFM_ASSERT(!open_);
    const tbs_status_t st = level_ == VIEW ? view_db_trans_start(write) : db_trans_start(write);
    write_ = write;
    open_ = st == 0;
    failed_ = 0;
    return st;
}

tbs_status_t view_db_trans::end(tbs_status_t st)
{
    PFM_ASSERT(open_);
    open_ = false;
    if (st == 0)
        st = failed_;
    if (!write_)
        return view_db_read_end(st);
    if (level_ == VIEW)
        return view_db_write_end(st);
    if (st != 0) {
        (void)db_trans_abort(1);
        return st;
    }
    return db_trans_end(1);
}

view_db_trans::~view_db_trans() noexcept(false)
{
    if (open_)
        pfm_end_in_destructor(exceptions_, [this] { (void)end(TBS_ST_ERROR); });
}

tbs_status_t view_db_rm_build_session(uint32_t session)
{
    view_db_trans trans;
    tbs_status_t st = trans.start(1);
    if (st == 0)
        st = trans.end(db_cr_rm_build_session((int32_t)session));
    if (st != 0 && st != TBS_ST_EROFS && st != TBS_ST_VIEWDB_NEEDS_RECOVERY)
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DB_CR_RM_BUILD_SESSION, session, tbs_strerror(st));
    return st;
}
