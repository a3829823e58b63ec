// The operations that change the names of view directories: create, mkdir,
// symlink, link, wink-in, remove, rmdir, rename, white-out and its undoing.
// They fix the checks, their order and the statuses; the view database
// operations make the change itself and keep the caches in step. Every
// name made here lives in the view database: the repository is never
// changed.
//
// The database's deletions flush a deleted object from the object cache,
// which needs the object unreferenced: an operation lets go of an object it
// located before the call that may delete it.
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/pfm.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"

namespace {

using held = obj_held;

constexpr uint32_t EVENT_NAME_REMOVED = VIEW_EVENT_NAME_REMOVED;
constexpr uint32_t EVENT_CHANGED = VIEW_EVENT_CHANGED;
constexpr uint32_t WHITEOUT = VIEW_NAME_STATE_WHITEOUT;
// How a white-out entry reads back from the database: in the view
// database, without object, and its white-out bits.
constexpr uint32_t WHITEOUT_STORED = VIEW_NAME_STATE_IN_VIEW_DB | VIEW_NAME_STATE_NO_OBJ;
constexpr int PARENT_WALK_MAX = 512;
// lookup_name's answer for a name that is not there.
constexpr tbs_status_t NO_SUCH_NAME = TBS_ST_ENOENT;
constexpr uint32_t WINK_MASK = VIEW_SATTR_TYPE | VIEW_SATTR_MODE | VIEW_SATTR_USID | VIEW_SATTR_GSID |
                               VIEW_SATTR_SIZE | VIEW_SATTR_ATIME | VIEW_SATTR_MTIME;
static_assert(WINK_MASK == 0x38f);

bool tracing(int level) { return IMSG_TRACING("view", level); }

// Names no directory may hold: "", ".", ".." and any with a "/".
bool bad_name(const char *name)
{
    return name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/') != nullptr;
}

bool is_dir(const view_vstat_t &vs) { return vs.fstat.type == TBS_FTYPE_DIR; }

// A view event about the object whose attributes vs holds.
void log_event(vob_entry *vob, const view_vstat_t &vs, uint32_t code)
{
    view_events_log(vob, &vs.obj_oid, &vs.elem_oid, vs.mtype, code);
}

// TBS_ST_LENSD_ERROR after the message in a snapshot view; a failing property
// read counts as not being one.
tbs_status_t snapshot_refusal(view_call_ctx *ctx)
{
    int value = 0;
    if (view_getprop(ctx, PROP_SNAPSHOT, &value) != 0 || value != 1)
        return 0;
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_SNAPSHOT_NO_PRIVATE);
    return TBS_ST_LENSD_ERROR;
}

// The directory of a request as a writable directory: located, the
// protocol level allowed (gate), not the element side (TBS_ST_EROFS).
tbs_status_t writable_dir(view_call_ctx *ctx, view_fhandle_t *fh, bool gate, held &dir)
{
    int elem_side = 0;
    tbs_status_t st = 0;
    dir.reset(locate_validate_fhandle(ctx, fh, &elem_side, &st));
    if (!dir)
        return st;
    if (gate && (st = acl_rpc_level_allowed(ctx, obj_2vob(dir.get()))) != 0)
        return st;
    return elem_side ? TBS_ST_EROFS : 0;
}

// The trace of an operation's steps at verbosity 5 of "view", a line a
// step (op NULL: none).
struct step_trace {
    const char *op;
    const char *name;
    const view_fhandle_t *dir_fh;

    tbs_status_t operator()(const char *step, tbs_status_t st) const
    {
        if (op != nullptr && tracing(5))
            imsg_print(IMSG_TRACE, "%s (%s) returning %d on name %s ver_dbid %d elem_dbid %d\n", -1, op, step,
                       (int)st, name, (int)dir_fh->obj_dbid, (int)dir_fh->elem_dbid);
        return st;
    }
};

// The steps shared by the operations that add a name: the snapshot
// refusal, the writable directory, the right to add, and the name free
// (TBS_ST_EEXIST when it is taken). *state receives the name's state for the
// database call.
tbs_status_t add_prologue(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, bool gate, held &dir,
                          view_vstat_t *dir_vstat, const tbs_timeval_t *client_dir_time, int *unchanged,
                          view_name_state_t *state, const step_trace &trace)
{
    tbs_status_t st = trace("snapshot", snapshot_refusal(ctx));
    if (st != 0)
        return st;
    if ((st = trace("locate", writable_dir(ctx, dir_fh, gate, dir))) != 0)
        return st;
    if ((st = trace("dir_write_check",
                    dir_write_check(ctx, dir.get(), dir_vstat, nullptr, client_dir_time, unchanged))) != 0)
        return st;
    if (bad_name(name))
        return trace("lookup_name", TBS_ST_EINVAL);
    int time_valid = 0;
    held found(lookup_name(ctx, dir.get(), name, state, &time_valid, &st));
    if (found)
        st = TBS_ST_EEXIST;
    else if (st == NO_SUCH_NAME)
        st = 0;
    return trace("lookup_name", st);
}

enum make_kind_t { MAKE_CREATE, MAKE_MKDIR, MAKE_SYMLINK };

constexpr const char *make_op_name(make_kind_t kind)
{
    return kind == MAKE_CREATE ? "create" : kind == MAKE_MKDIR ? "mkdir" : "symlink";
}

// The current time of day for a symbolic link's modification time.
tbs_timeval_t time_of_day()
{
    struct timeval now{};
    date_get_timeval(&now);
    return tbs_timeval_t{(int32_t)now.tv_sec, (int32_t)now.tv_usec};
}

// Completes the attribute record of a new object: 0, or TBS_ST_EACCES for a
// create of a type that is not a file, device or fifo.
tbs_status_t complete_attrs(make_kind_t kind, view_set_attr_t *attrs, const char *text)
{
    switch (kind) {
    case MAKE_CREATE:
        if (attrs->type != TBS_FTYPE_REG && attrs->type != TBS_FTYPE_BLK && attrs->type != TBS_FTYPE_CHR &&
            attrs->type != TBS_FTYPE_FIFO)
            return TBS_ST_EACCES;
        break;
    case MAKE_MKDIR:
        attrs->type = TBS_FTYPE_DIR;
        break;
    case MAKE_SYMLINK:
        attrs->type = TBS_FTYPE_LNK;
        attrs->mask |= VIEW_SATTR_SIZE;
        attrs->size = strlen(text);
        if (attrs->mtime.tv_sec == -1 && attrs->mtime.tv_usec == -1)
            attrs->mtime = time_of_day();
        break;
    }
    attrs->mask |= VIEW_SATTR_TYPE;
    return 0;
}

// The results of making an object.
struct made_t {
    view_fhandle_t *fh;
    view_vstat_t *vstat;
    view_vstat_t *dir_vstat;
    uint32_t path_size; // create: the longest container path wanted (0: none)
    char *path;         // path_size + 1 bytes
    uint32_t *path_length;
};

// Create, mkdir and symlink: a new view-private object under a free name.
tbs_status_t make_object(view_call_ctx *ctx, make_kind_t kind, view_fhandle_t *dir_fh, const char *name,
                         view_set_attr_t *attrs, const char *text, const made_t &out,
                         const tbs_timeval_t *client_dir_time, int *unchanged)
{
    const char *op = make_op_name(kind);
    const step_trace trace{op, name, dir_fh};
    held dir;
    view_name_state_t state = 0;
    tbs_status_t st =
        add_prologue(ctx, dir_fh, name, true, dir, out.dir_vstat, client_dir_time, unchanged, &state, trace);
    const bool group_given = (attrs->mask & VIEW_SATTR_GSID) != 0;
    if (st == 0)
        st = trace("acl_check_attr", acl_check_attr(ctx, nullptr, attrs));
    // A directory with its set-group bit gives its group to what is made in
    // it, and the bit to a directory, as local file systems do.
    if (st == 0 && !group_given && (out.dir_vstat->fstat.mode & S_ISGID) != 0) {
        attrs->gsid = out.dir_vstat->fstat.gsid;
        if (kind == MAKE_MKDIR)
            attrs->mode |= S_ISGID;
    }
    if (st == 0)
        st = trace("attributes", complete_attrs(kind, attrs, text));
    tbs_oid_t oid{};
    if (st == 0)
        st = trace("view_gen_oid", view_gen_oid(obj_2vob(dir.get()), &oid));
    held obj;
    if (st == 0) {
        pfm_inhibited hold;
        obj.reset(view_db_create(ctx, dir.get(), name, &oid, attrs, state, 0, kind == MAKE_SYMLINK ? text : nullptr,
                                 &st));
        trace("view_db_create", st);
    }
    if (st == 0) {
        (void)makehandle(obj.get(), 0, out.fh);
        st = trace("fstat_vstat of the directory", fstat_vstat(dir.get(), 0, out.dir_vstat));
        if (st == 0)
            st = trace("fstat_vstat", fstat_vstat(obj.get(), 0, out.vstat));
        if (st == 0)
            log_event(obj_2vob(dir.get()), *out.dir_vstat, EVENT_CHANGED);
    }
    if (st == 0 && kind == MAKE_CREATE) {
        *out.path_length = 0;
        if (out.path_size != 0) {
            st = trace("view_db_cltxt_name", view_db_cltxt_name(obj.get(), (int)out.path_size + 1, out.path));
            if (st == 0)
                *out.path_length = (uint32_t)strlen(out.path);
        }
    }
    if (tracing(5))
        imsg_print(IMSG_TRACE, "%s returning %d on name %s ver_dbid %d elem_dbid %d\n", -1, op, (int)st, name,
                   (int)dir_fh->obj_dbid, (int)dir_fh->elem_dbid);
    return st;
}

// The target of a link or wink-in with its attributes: TBS_ST_EXDEV on the
// element side or in another repository than the directory.
tbs_status_t link_target(view_call_ctx *ctx, view_fhandle_t *target_fh, cache_obj *dir, held &target,
                         view_vstat_t *attrs)
{
    int elem_side = 0;
    tbs_status_t st = 0;
    target.reset(locate_validate_fhandle(ctx, target_fh, &elem_side, &st));
    if (!target)
        return st;
    if (elem_side || obj_2vob(target.get()) != obj_2vob(dir))
        return TBS_ST_EXDEV;
    return fstat_vstat(target.get(), 0, attrs);
}

// The steps shared by link and wink-in: the name added to dir_fh (gate:
// through the writable-directory gate, see add_prologue), then the target
// and its attributes (see link_target). Fails with the first step's status.
tbs_status_t link_prologue(view_call_ctx *ctx, view_fhandle_t *target_fh, view_fhandle_t *dir_fh, const char *name,
                           bool gate, view_vstat_t *dir_vstat, const tbs_timeval_t *client_dir_time, int *unchanged,
                           held &dir, view_name_state_t *state, held &target, view_vstat_t *attrs)
{
    const tbs_status_t st = add_prologue(ctx, dir_fh, name, gate, dir, dir_vstat, client_dir_time, unchanged, state,
                                         step_trace{nullptr, name, dir_fh});
    if (st != 0)
        return st;
    return link_target(ctx, target_fh, dir.get(), target, attrs);
}

// The end of a link or wink-in whose database step returned st: on success
// the directory's new attributes in *dir_vstat and its change logged;
// otherwise st, or the failure to read those attributes.
tbs_status_t link_epilogue(tbs_status_t st, cache_obj *dir, view_vstat_t *dir_vstat)
{
    if (st != 0 || (st = fstat_vstat(dir, 0, dir_vstat)) != 0)
        return st;
    log_event(obj_2vob(dir), *dir_vstat, EVENT_CHANGED);
    return 0;
}

// Meta types a link may name: derived-object versions, symbolic links,
// versions, derived objects, and the view's private and derived objects.
bool linkable(uint32_t mtype)
{
    switch (mtype) {
    case VOB_MTYPE_DO_VERSION: case VOB_MTYPE_SLINK: case VOB_MTYPE_VERSION: case VOB_MTYPE_DO: case VOB_MTYPE_VIEW_PRIVATE: case VOB_MTYPE_VIEW_DO: case VOB_MTYPE_VIEW_SHARED_DO: case VOB_MTYPE_VIEW_BUILT: case VOB_MTYPE_VIEW_UNSHAREABLE_DO: return true;
    default: return false;
    }
}

// The name of a remove or rmdir, held in the view database: the object
// and its attributes, the name's state.
tbs_status_t view_db_name(view_call_ctx *ctx, cache_obj *dir, const char *name, held &obj, view_vstat_t *attrs,
                          view_name_state_t *state)
{
    tbs_status_t st = 0;
    int time_valid = 0;
    obj.reset(lookup_name(ctx, dir, name, state, &time_valid, &st));
    if (!obj)
        return st != 0 ? st : NO_SUCH_NAME;
    if ((*state & VIEW_NAME_STATE_VIEW_OBJ) == 0)
        return TBS_ST_EROFS;
    return fstat_vstat(obj.get(), 0, attrs);
}

enum remove_kind_t { REMOVE_FILE, REMOVE_DIR };

tbs_status_t remove_name(view_call_ctx *ctx, remove_kind_t kind, view_fhandle_t *dir_fh, const char *name,
                         view_vstat_t *dir_vstat, const tbs_timeval_t *client_dir_time, int *unchanged)
{
    held dir;
    tbs_status_t st = writable_dir(ctx, dir_fh, true, dir);
    if (st != 0)
        return st;
    if (bad_name(name))
        return TBS_ST_EINVAL;
    held obj;
    view_vstat_t attrs{};
    view_name_state_t state = 0;
    if ((st = view_db_name(ctx, dir.get(), name, obj, &attrs, &state)) != 0)
        return st;
    if (kind == REMOVE_FILE && is_dir(attrs))
        return TBS_ST_EISDIR;
    if (kind == REMOVE_DIR) {
        if (!is_dir(attrs))
            return TBS_ST_ENOTDIR;
        if (!obj_isa_view_obj(obj.get()))
            return TBS_ST_EROFS;
        if ((st = view_db_dir_empty(obj.get())) != 0)
            return st;
    }
    if ((st = dir_write_check(ctx, dir.get(), dir_vstat, &attrs, client_dir_time, unchanged)) != 0)
        return st;
    // A file's last name takes the object out of the cache: it must be
    // let go of first. A directory's inode goes with its name, but the
    // database leaves its cached object to the caller.
    if (kind == REMOVE_FILE)
        obj.reset();
    {
        pfm_inhibited hold;
        st = view_db_unlink(ctx, dir.get(), name, state);
    }
    if (st != 0)
        return st;
    if (kind == REMOVE_DIR)
        obj_flush(obj.release());
    if ((st = fstat_vstat(dir.get(), 0, dir_vstat)) != 0)
        return st;
    log_event(obj_2vob(dir.get()), attrs, EVENT_NAME_REMOVED);
    log_event(obj_2vob(dir.get()), *dir_vstat, EVENT_CHANGED);
    return 0;
}

// Whether moving directory src into to_dir keeps the tree a tree: the walk
// from to_dir up to the repository's root must not meet src (TBS_ST_EINVAL). A
// parent that cannot be found gives the lookup's status; a loop or a walk past
// PARENT_WALK_MAX steps TBS_ST_ENOENT.
tbs_status_t below_itself_check(view_call_ctx *ctx, cache_obj *src, cache_obj *to_dir)
{
    tbs_status_t st = 0;
    int time_valid = 0;
    held root(lookup_root(ctx, obj_2vob(to_dir), 0, &time_valid, &st));
    if (!root)
        return st;
    held cur(obj_inc_ref(to_dir));
    for (int steps = 0; cur.get() != root.get(); steps++) {
        if (cur.get() == src)
            return TBS_ST_EINVAL;
        if (steps >= PARENT_WALK_MAX)
            return NO_SUCH_NAME;
        held parent(lookup_dot_dot(ctx, cur.get(), 0, 0, &time_valid, &st));
        if (!parent)
            return st;
        if (parent.get() == cur.get())
            return NO_SUCH_NAME;
        cur.reset(parent.release());
    }
    return 0;
}

} // namespace

// --- Create, mkdir, symlink -------------------------------------------------------------------

tbs_status_t view_create(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, view_set_attr_t *attrs,
                         uint32_t path_size, view_fhandle_t *fh_out, view_vstat_t *vstat, char *path,
                         uint32_t *path_length, view_vstat_t *dir_vstat, const tbs_timeval_t *client_dir_time,
                         int *unchanged)
{
    *path_length = 0;
    if (path_size > 0)
        path[0] = '\0';
    const made_t out{fh_out, vstat, dir_vstat, path_size, path, path_length};
    return make_object(ctx, MAKE_CREATE, dir_fh, name, attrs, nullptr, out, client_dir_time, unchanged);
}

tbs_status_t view_mkdir(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, view_set_attr_t *attrs,
                        view_fhandle_t *fh_out, view_vstat_t *vstat, view_vstat_t *dir_vstat,
                        const tbs_timeval_t *client_dir_time, int *unchanged)
{
    const made_t out{fh_out, vstat, dir_vstat, 0, nullptr, nullptr};
    return make_object(ctx, MAKE_MKDIR, dir_fh, name, attrs, nullptr, out, client_dir_time, unchanged);
}

tbs_status_t view_symlink(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, view_set_attr_t *attrs,
                          const char *text, view_fhandle_t *fh_out, view_vstat_t *vstat, view_vstat_t *dir_vstat,
                          const tbs_timeval_t *client_dir_time, int *unchanged)
{
    const made_t out{fh_out, vstat, dir_vstat, 0, nullptr, nullptr};
    return make_object(ctx, MAKE_SYMLINK, dir_fh, name, attrs, text, out, client_dir_time, unchanged);
}

// --- Link and wink-in -------------------------------------------------------------------------

tbs_status_t view_link(view_call_ctx *ctx, view_fhandle_t *target_fh, view_fhandle_t *dir_fh, const char *name,
                       view_vstat_t *dir_vstat, const tbs_timeval_t *client_dir_time, int *unchanged)
{
    held dir, target;
    view_name_state_t state = 0;
    view_vstat_t attrs{};
    tbs_status_t st = link_prologue(ctx, target_fh, dir_fh, name, true, dir_vstat, client_dir_time, unchanged, dir,
                                    &state, target, &attrs);
    if (st != 0)
        return st;
    if (!linkable(attrs.mtype))
        return TBS_ST_EXDEV;
    if (is_dir(attrs) && !acl_is_privileged_creds(&ctx->creds))
        return TBS_ST_EPERM;
    {
        pfm_inhibited hold;
        st = view_db_link(ctx, dir.get(), name, target.get(), state);
    }
    return link_epilogue(st, dir.get(), dir_vstat);
}

tbs_status_t view_wink(view_call_ctx *ctx, view_fhandle_t *target_fh, view_fhandle_t *dir_fh, const char *name,
                       view_vstat_t *dir_vstat, const tbs_timeval_t *client_dir_time, int *unchanged)
{
    held dir, target;
    view_name_state_t state = 0;
    view_vstat_t attrs{};
    tbs_status_t st = link_prologue(ctx, target_fh, dir_fh, name, false, dir_vstat, client_dir_time, unchanged, dir,
                                    &state, target, &attrs);
    if (st != 0)
        return st;
    if (is_dir(attrs))
        return acl_is_privileged_creds(&ctx->creds) ? TBS_ST_EISDIR : TBS_ST_EPERM;
    switch (attrs.mtype) {
    case VOB_MTYPE_DIR_VERSION: case VOB_MTYPE_SLINK: case VOB_MTYPE_VERSION: case VOB_MTYPE_VIEW_PRIVATE: case VOB_MTYPE_VIEW_DO: case VOB_MTYPE_VIEW_SHARED_DO: case VOB_MTYPE_VIEW_UNSHAREABLE_DO:
        st = view_db_link(ctx, dir.get(), name, target.get(), state);
        break;
    case VOB_MTYPE_DO_VERSION: case VOB_MTYPE_DO: {
        // The repository's derived object becomes the view's own object under its oid.
        const tbs_oid_t oid = *obj_2oid(target.get());
        obj_flush(target.release());
        view_set_attr_t rec{};
        rec.mask = WINK_MASK;
        rec.type = attrs.fstat.type;
        rec.mode = attrs.fstat.mode;
        if (attrs.mtype == VOB_MTYPE_DO_VERSION) {
            rec.mode |= 0200;
            if ((rec.mode & 040) != 0)
                rec.mode |= 020;
            if ((rec.mode & 04) != 0)
                rec.mode |= 02;
        }
        rec.usid = attrs.fstat.usid;
        rec.gsid = attrs.fstat.gsid;
        rec.size = attrs.fstat.size;
        rec.atime = attrs.fstat.atime;
        rec.mtime = attrs.fstat.mtime;
        held made(view_db_create(ctx, dir.get(), name, &oid, &rec, state, 1, "", &st));
        break;
    }
    default:
        // The client chose the target: an error to report, not an internal one.
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_UNEXPECTED_MTYPE, (long)attrs.mtype,
                   obj_2str(target.get()));
        return TBS_ST_EINVAL;
    }
    return link_epilogue(st, dir.get(), dir_vstat);
}

// --- Remove, rmdir ----------------------------------------------------------------------------

tbs_status_t view_remove(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, view_vstat_t *dir_vstat,
                         const tbs_timeval_t *client_dir_time, int *unchanged)
{
    return remove_name(ctx, REMOVE_FILE, dir_fh, name, dir_vstat, client_dir_time, unchanged);
}

tbs_status_t view_rmdir(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, view_vstat_t *dir_vstat,
                        const tbs_timeval_t *client_dir_time, int *unchanged)
{
    return remove_name(ctx, REMOVE_DIR, dir_fh, name, dir_vstat, client_dir_time, unchanged);
}

// --- Rename -----------------------------------------------------------------------------------

tbs_status_t view_rename(view_call_ctx *ctx, view_fhandle_t *from_fh, const char *from_name, view_fhandle_t *to_fh,
                         const char *to_name, view_vstat_t *to_dir_vstat, const tbs_timeval_t *client_dir_time,
                         int *unchanged)
{
    tbs_status_t st = snapshot_refusal(ctx);
    if (st != 0)
        return st;
    held from_dir;
    if ((st = writable_dir(ctx, from_fh, true, from_dir)) != 0)
        return st;
    if (bad_name(from_name))
        return TBS_ST_EINVAL;
    held src;
    view_vstat_t src_attrs{};
    view_name_state_t from_state = 0;
    if ((st = view_db_name(ctx, from_dir.get(), from_name, src, &src_attrs, &from_state)) != 0)
        return st;
    view_vstat_t from_vstat{};
    if ((st = dir_write_check(ctx, from_dir.get(), &from_vstat, &src_attrs, nullptr, nullptr)) != 0)
        return st;

    held to_dir;
    if ((st = writable_dir(ctx, to_fh, false, to_dir)) != 0)
        return st;
    if (bad_name(to_name))
        return TBS_ST_EINVAL;
    view_name_state_t to_state = 0;
    int time_valid = 0;
    held old(lookup_name(ctx, to_dir.get(), to_name, &to_state, &time_valid, &st));
    view_vstat_t old_attrs{};
    if (!old) {
        if (st != NO_SUCH_NAME)
            return st;
        if ((st = dir_write_check(ctx, to_dir.get(), to_dir_vstat, nullptr, client_dir_time, unchanged)) != 0)
            return st;
    } else {
        if ((to_state & VIEW_NAME_STATE_VIEW_OBJ) == 0)
            return TBS_ST_EROFS;
        if ((st = fstat_vstat(old.get(), 0, &old_attrs)) != 0)
            return st;
        if (is_dir(old_attrs))
            return TBS_ST_EISDIR;
        if ((st = dir_write_check(ctx, to_dir.get(), to_dir_vstat, &old_attrs, client_dir_time, unchanged)) != 0)
            return st;
        // Another name of the same object: nothing to do.
        if (old.get() == src.get())
            return 0;
    }
    if (obj_2vob(to_dir.get()) != obj_2vob(src.get()))
        return TBS_ST_EXDEV;
    if (is_dir(src_attrs)) {
        if (src.get() == from_dir.get())
            return TBS_ST_EINVAL;
        if ((st = below_itself_check(ctx, src.get(), to_dir.get())) != 0)
            return st;
    }

    // The replaced object may leave the cache with its last name.
    const bool replaced = (bool)old;
    old.reset();
    {
        pfm_inhibited hold;
        st = view_db_rename(ctx, from_dir.get(), from_name, from_state, to_dir.get(), to_name, to_state, src.get());
    }
    if (st != 0 || (st = fstat_vstat(to_dir.get(), 0, to_dir_vstat)) != 0)
        return st;
    vob_entry *vob = obj_2vob(to_dir.get());
    if (replaced)
        log_event(vob, old_attrs, EVENT_NAME_REMOVED);
    view_vstat_t vs{};
    if (fstat_vstat(from_dir.get(), 0, &vs) == 0)
        log_event(obj_2vob(from_dir.get()), vs, EVENT_CHANGED);
    if (to_dir.get() != from_dir.get())
        log_event(vob, *to_dir_vstat, EVENT_CHANGED);
    return 0;
}

// --- White-out --------------------------------------------------------------------------------

namespace {

// The directory of a white-out request with its attributes: located, not
// the element side (TBS_ST_EROFS), the right to change it.
tbs_status_t whiteout_dir(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, held &dir,
                          view_vstat_t *dir_vstat)
{
    tbs_status_t st = writable_dir(ctx, dir_fh, false, dir);
    if (st == 0)
        st = dir_write_check(ctx, dir.get(), dir_vstat, nullptr, nullptr, nullptr);
    if (st == 0 && bad_name(name))
        st = TBS_ST_EINVAL;
    return st;
}

} // namespace

tbs_status_t view_white_out(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, int flag)
{
    held dir;
    view_vstat_t dir_vstat{};
    tbs_status_t st = whiteout_dir(ctx, dir_fh, name, dir, &dir_vstat);
    if (st != 0)
        return st;
    const view_name_state_t wanted = WHITEOUT | (flag != 0 ? DB_NAME_WHITEOUT2 : 0);
    int32_t dbid = 0;
    view_name_state_t state = 0;
    st = view_db_lookup(dir.get(), name, &dbid, &state);
    if (st == TBS_ST_NOT_FOUND)
        st = view_db_link(ctx, dir.get(), name, nullptr, wanted);
    else if (st != 0)
        return st;
    else if ((state & VIEW_NAME_STATE_DB_BITS) != (WHITEOUT_STORED | wanted))
        st = view_db_state_set(ctx, dir.get(), name, wanted);
    view_vstat_t vs{};
    if (fstat_vstat(dir.get(), 0, &vs) == 0)
        log_event(obj_2vob(dir.get()), vs, EVENT_CHANGED);
    return st;
}

tbs_status_t view_unwhite_out(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name)
{
    held dir;
    view_vstat_t dir_vstat{};
    tbs_status_t st = whiteout_dir(ctx, dir_fh, name, dir, &dir_vstat);
    if (st != 0)
        return st;
    int32_t dbid = 0;
    view_name_state_t state = 0;
    st = view_db_lookup(dir.get(), name, &dbid, &state);
    if (st == TBS_ST_NOT_FOUND)
        return 0;
    if (st != 0)
        return st;
    // Only a white-out is taken away. Any other entry refuses: cutting a
    // live name would leave its object (a directory with its tree) without
    // a name, and an entry without object that is no white-out is the
    // lookup's checkout mark of a name that shows.
    if ((state & WHITEOUT) == 0)
        return TBS_ST_EEXIST;
    const bool live = (state & VIEW_NAME_STATE_NO_OBJ) == 0;
    // A white-out without object goes whole, its second bit included (kept,
    // it would ask the database to keep a name that refers to nothing); one
    // set over a live name loses its bits, the name keeping its object.
    if (live)
        st = view_db_state_set(ctx, dir.get(), name, state & ~DB_NAME_WHITEOUT_BITS);
    else
        st = view_db_unlink(ctx, dir.get(), name, state & ~DB_NAME_WHITEOUT_BITS);
    view_vstat_t vs{};
    if (fstat_vstat(dir.get(), 0, &vs) == 0)
        log_event(obj_2vob(dir.get()), vs, EVENT_CHANGED);
    return st;
}
