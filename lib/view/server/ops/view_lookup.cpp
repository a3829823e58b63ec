// The read side of the namespace: looking names up (one name, then as much
// of a residual path as resolves in one call), the extended lookup with its
// rule, attributes of a handle, revalidation, finding an object by oid, the
// global path and the root of a repository. These resolve nothing
// themselves: they check handles and access, call the lookup engine and the
// stat cache, and turn the answers into file handles and attribute records.
#include <string.h>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"

namespace {

using held = obj_held;

bool tracing(int level) { return IMSG_TRACING("view", level); }

// Attributes of an object for getattr and revalidate; an object its
// repository no longer has is flushed from the cache at once and is
// TBS_ST_ESTALE.
tbs_status_t stat_or_flush(held &obj, int elem_side, view_vstat_t *vstat)
{
    const tbs_status_t st = fstat_vstat(obj.get(), elem_side, vstat);
    // Any other status, success included, goes back unchanged and obj stays held.
    if (st != TBS_ST_NOT_FOUND)
        return st;
    // The message comes before the flush because obj_2str still needs the object.
    imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_VOB_STALE_FLUSHING, obj_2str(obj.get()));
    // release() hands the reference to obj_flush and leaves obj empty, so a caller that gets
    // TBS_ST_ESTALE must not use obj again.
    obj_flush(obj.release());
    return TBS_ST_ESTALE;
}

bool is_dir(const view_vstat_t &vs) { return vs.fstat.type == TBS_FTYPE_DIR; }

// One name under dir by the lookup mode's rule: the element side resolves
// extended names, the config spec everything else. *cacheable and *denial
// as the engine reports them.
cache_obj *resolve(view_call_ctx *ctx, cache_obj *dir, const char *name, int elem_side, int *cacheable,
                   view_name_state_t *denial, tbs_status_t *st)
{
    // The element side reports no denial: *denial keeps what the caller put there, and the answer
    // counts as cacheable.
    if (elem_side) {
        *cacheable = 1;
        return lookup_hm_name(ctx, dir, name, st);
    }
    return lookup_name(ctx, dir, name, denial, cacheable, st);
}

// The first name of a lookup ("." and ".." included); *depth is the walk's
// depth after it (-1 when the residual path is not to be walked).
cache_obj *first_name(view_call_ctx *ctx, held &dir, const char *name, int mode, int *elem_side, int *cacheable,
                      view_name_state_t *denial, int *depth, view_vstat_t *vstat, tbs_status_t *st)
{
    *depth = 0;
    // "." needs the search right on the directory itself, since no engine call is made for it;
    // *cacheable is set only once that check passes.
    if (strcmp(name, ".") == 0) {
        *st = acl_check_ext(ctx, dir.get(), 0, vstat, denial, ACL_CHECK_SEARCH, 1);
        if (*st != 0)
            return nullptr;
        *cacheable = 1;
        // Element mode crosses from a view-side directory to its element. A view object is refused
        // with TBS_ST_ENOENT, and a handle already on the element side skips the step.
        if (mode == VIEW_LOOKUP_MODE_ELEM && !*elem_side) {
            if (obj_isa_view_obj(dir.get())) {
                *st = TBS_ST_ENOENT;
                return nullptr;
            }
            *elem_side = 1;
            // The caller owns what is returned, so the element gets a reference of its own, apart
            // from the one dir holds.
            return obj_inc_ref(obj_2elem(dir.get()));
        }
        // The extended mode keeps the same object and only changes the side it is read from.
        if (mode != VIEW_LOOKUP_MODE_CM)
            *elem_side = 1;
        return obj_inc_ref(dir.get());
    }
    if (strcmp(name, "..") == 0) {
        *depth = -1;
        // The parent is looked up on the side the handle came in with; the change of side for the
        // mode follows on the parent found.
        held parent(lookup_dot_dot(ctx, dir.get(), 1, *elem_side, cacheable, st));
        if (!parent)
            return nullptr;
        if (mode == VIEW_LOOKUP_MODE_ELEM && !*elem_side) {
            if (obj_isa_view_obj(parent.get())) {
                *st = TBS_ST_ENOENT;
                return nullptr;
            }
            // The argument is evaluated before reset() drops the old parent, so the element is
            // referenced while the parent is still held.
            parent.reset(obj_inc_ref(obj_2elem(parent.get())));
        }
        if (mode != VIEW_LOOKUP_MODE_CM)
            *elem_side = 1;
        return parent.release();
    }
    *depth = 1;
    // The side is switched before resolve() is called, so in these modes a view-side directory
    // also has its name looked up by lookup_hm_name.
    if (mode != VIEW_LOOKUP_MODE_CM) {
        if (*elem_side && obj_isa_view_obj(dir.get())) {
            *st = TBS_ST_ENOENT;
            return nullptr;
        }
        *elem_side = 1;
    }
    return resolve(ctx, dir.get(), name, *elem_side, cacheable, denial, st);
}

// Walks the residual path from cur as far as it resolves: *consumed counts
// the characters taken, vstat holds the attributes of the object left in cur.
void walk_residual(view_call_ctx *ctx, held &cur, const char *residual, int elem_side, int depth, int *cacheable,
                   view_vstat_t *vstat, uint32_t *consumed)
{
    const char *p = residual;
    while (*p != '\0') {
        // Slashes beyond the one that ends a component are counted singly, so that *consumed can
        // reach strlen(residual): in "a//b" the steps take 2, 1 and 1, which makes 4.
        if (*p == '/') {
            ++*consumed;
            ++p;
            continue;
        }
        // Every early return leaves cur, *vstat and *consumed describing the last object reached;
        // no status is given, and the caller sees from *consumed how far the walk came.
        if (!is_dir(*vstat))
            return;
        const char *slash = fileutl_find_pname_sep_left(p);
        const size_t len = slash != nullptr ? (size_t)(slash - p) : strlen(p);
        // A component ended by "/" is copied into a name buffer; the last one is taken as it stands.
        char component[LOOKUP_NAME_MAX];
        const char *name = p;
        if (slash != nullptr) {
            // The buffer must also hold the terminating null, so a component of LOOKUP_NAME_MAX
            // characters already ends the walk here.
            if (len >= sizeof component)
                return;
            memcpy(component, p, len);
            component[len] = '\0';
            name = component;
        }
        held next;
        tbs_status_t st = 0;
        int step_cacheable = 1, next_depth = depth;
        if (strcmp(name, ".") == 0) {
            next.reset(obj_inc_ref(cur.get()));
        } else if (strcmp(name, "..") == 0) {
            next.reset(lookup_dot_dot(ctx, cur.get(), 1, elem_side, &step_cacheable, &st));
            next_depth--;
        } else {
            // Only the first name's denial goes into the reply; those of residual components are
            // dropped.
            view_name_state_t ignored = 0;
            next.reset(resolve(ctx, cur.get(), name, elem_side, &step_cacheable, &ignored, &st));
            next_depth++;
        }
        view_vstat_t next_vstat{};
        // Results go into next and next_vstat first, so a component that fails to resolve or to
        // give its attributes leaves the previous object in place.
        if (!next || fstat_vstat(next.get(), elem_side, &next_vstat) != 0)
            return;
        // One uncacheable step makes the whole answer uncacheable. A step that failed does not
        // count, as the answer does not depend on having taken it.
        if (!step_cacheable)
            *cacheable = 0;
        *vstat = next_vstat;
        *consumed += (uint32_t)len + (slash != nullptr ? 1 : 0);
        cur.reset(next.release());
        depth = next_depth;
        // The walk ends once ".." has climbed above the directory it began in. After first name
        // "a" (depth 1), residual "../../b" goes to depth 0, then -1: 6 characters are consumed
        // and "b" is left to the caller.
        if (depth < 0)
            return;
        p += len + (slash != nullptr ? 1 : 0);
    }
}

} // namespace

// Locates the handle's object, checks the protocol level, then builds the outgoing handle before
// the attributes are read; fh_out may therefore be filled in even when the call fails. scope_oid
// and last_visited may each be null.
tbs_status_t view_getattr(view_call_ctx *ctx, view_fhandle_t *fh, view_fhandle_t *fh_out, view_vstat_t *vstat,
                          tbs_timeval_t *lvut, tbs_oid_t *scope_oid, int32_t *last_visited)
{
    int elem_side = 0;
    tbs_status_t st = 0;
    held obj(locate_validate_fhandle(ctx, fh, &elem_side, &st));
    if (!obj)
        return st;
    if ((st = acl_rpc_level_allowed(ctx, obj_2vob(obj.get()))) != 0)
        return st;
    (void)makehandle(obj.get(), elem_side, fh_out);
    // On TBS_ST_ESTALE obj is already empty, so nothing below may run.
    if ((st = stat_or_flush(obj, elem_side, vstat)) != 0)
        return st;
    if (scope_oid != nullptr || last_visited != nullptr) {
        // The status of the call below is ignored, so these zeros are what the caller gets if it
        // sets nothing.
        tbs_oid_t oid{};
        int32_t visited = 0;
        (void)lookup_frz_auto_info(obj.get(), &oid, &visited);
        if (scope_oid != nullptr)
            *scope_oid = oid;
        if (last_visited != nullptr)
            *last_visited = visited;
    }
    *lvut = obj_2vob(obj.get())->lvut;
    return 0;
}

tbs_status_t view_revalidate(view_call_ctx *ctx, view_fhandle_t *fh, view_fhandle_t *fh_out, view_vstat_t *vstat)
{
    // Copied before the handle is passed on, so the trace shows the ids as they came in.
    const uint32_t ver_dbid = fh->obj_dbid, elem_dbid = fh->elem_dbid;
    // The locating call does not report the side, so it is read from the handle's own flag.
    const int elem_side = (fh->flags & VIEW_FH_ELEM_SIDE) != 0;
    tbs_status_t st = 0;
    held obj(locate_revalidate_fhandle(ctx, fh, &st));
    if (obj && (st = acl_rpc_level_allowed(ctx, obj_2vob(obj.get()))) == 0) {
        (void)makehandle(obj.get(), elem_side, fh_out);
        st = stat_or_flush(obj, elem_side, vstat);
    }
    if (tracing(5))
        imsg_print(IMSG_TRACE, "view_revalidate on ver_dbid %d elem_dbid %d returning %d\n", -1, (int)ver_dbid,
                   (int)elem_dbid, (int)st);
    return st;
}

tbs_status_t view_find_oid(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const tbs_oid_t *oid,
                           view_fhandle_t *fh_out, view_vstat_t *vstat)
{
    tbs_status_t st = acl_check_view_mod(ctx, ACL_CHECK_READ);
    if (st != 0)
        return st;
    vob_entry *vob = vob_find(replica_uuid, &st);
    if (vob == nullptr)
        return st;
    // The repository is validated only after its protocol level is allowed; st keeps the first
    // failure.
    if ((st = acl_rpc_level_allowed(ctx, vob)) != 0 || (st = vob_validate(vob)) != 0)
        return st;
    held obj(locate_oid(vob, oid, 1, &st));
    if (!obj)
        return st;
    (void)makehandle(obj.get(), 0, fh_out);
    // The object is read from the view side, and a failure is returned as it is: unlike getattr,
    // nothing is flushed here.
    return fstat_vstat(obj.get(), 0, vstat);
}

tbs_status_t view_lookup(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, int mode, const char *residual,
                         view_fhandle_t *fh_out, view_vstat_t *vstat, uint32_t *consumed, int *cacheable,
                         view_name_state_t *denial, tbs_timeval_t *lvut)
{
    *denial = 0;
    *consumed = 0;
    *cacheable = 1;
    tbs_status_t st = 0;
    int elem_side = 0;
    held cur;
    // The lambda lets each failure return early while the masking of *denial and the closing trace
    // below still run.
    [&] {
        held dir(locate_validate_fhandle(ctx, dir_fh, &elem_side, &st));
        if (tracing(5))
            imsg_print(IMSG_TRACE, "view_lookup1 st=%d\n", -1, (int)st);
        if (!dir || (st = acl_rpc_level_allowed(ctx, obj_2vob(dir.get()))) != 0)
            return;
        if (mode < VIEW_LOOKUP_MODE_CM || mode > VIEW_LOOKUP_MODE_EXTENDED) {
            st = TBS_ST_EINVAL;
            return;
        }
        int depth = 0;
        view_vstat_t work{};
        cur.reset(first_name(ctx, dir, name, mode, &elem_side, cacheable, denial, &depth, &work, &st));
        dir.reset();
        if (!cur)
            return;
        // Read afresh even if first_name filled work, because the object or its side may have
        // changed since. *vstat is written only on success.
        if ((st = fstat_vstat(cur.get(), elem_side, &work)) != 0)
            return;
        *vstat = work;
        // A depth of -1, after a first name "..", leaves the residual path untouched and *consumed
        // at 0. The walk cannot fail the lookup: st stays 0 however far it gets.
        if (depth >= 0 && residual != nullptr)
            walk_residual(ctx, cur, residual, elem_side, depth, cacheable, vstat, consumed);
        (void)makehandle(cur.get(), elem_side, fh_out);
        *lvut = obj_2vob(cur.get())->lvut;
    }();
    *denial &= VIEW_NAME_STATE_REPLY_MASK;
    // The handle's ids are printed only on success, since fh_out is not filled in otherwise.
    if (tracing(5))
        imsg_print(IMSG_TRACE, "view_lookup14 returning %d on name %s residual_pname %s ver_dbid %d elem_dbid %d\n",
                   -1, (int)st, name, residual != nullptr ? residual : "", st == 0 ? (int)fh_out->obj_dbid : 0,
                   st == 0 ? (int)fh_out->elem_dbid : 0);
    return st;
}

tbs_status_t view_lookup_ext(view_call_ctx *ctx, view_fhandle_t *dir_fh, const char *name, view_fhandle_t *fh_out,
                             view_vstat_t *vstat, view_name_state_t *state, int32_t *rule, tbs_oid_t *branch_oid,
                             char *mkbranch, int mkbranch_size, tbs_oid_t *scope_oid, int32_t *last_visited)
{
    const uint32_t ver_dbid = dir_fh->obj_dbid, elem_dbid = dir_fh->elem_dbid;
    tbs_status_t st = 0;
    held dir(locate_revalidate_fhandle(ctx, dir_fh, &st));
    if (dir && (st = acl_rpc_level_allowed(ctx, obj_2vob(dir.get()))) == 0) {
        // A handle from the element side is refused; lookup_ext is called for view-side
        // directories only.
        if ((dir_fh->flags & VIEW_FH_ELEM_SIDE) != 0)
            st = TBS_ST_EINVAL;
        else
            st = lookup_ext(ctx, dir.get(), name, fh_out, vstat, state, rule, branch_oid, mkbranch, mkbranch_size,
                            scope_oid, last_visited);
    }
    if (tracing(5))
        imsg_print(IMSG_TRACE, "lookup_ext returning %d on name %s ver_dbid %d elem_dbid %d returning %d\n", -1,
                   (int)st, name, (int)ver_dbid, (int)elem_dbid, (int)st);
    return st;
}

tbs_status_t view_gpath(view_call_ctx *ctx, view_fhandle_t *fh, int extended, int path_size, char *path,
                        int ext_size, char *ext_path)
{
    int elem_side = 0;
    tbs_status_t st = 0;
    held obj(locate_validate_fhandle(ctx, fh, &elem_side, &st));
    if (!obj)
        return st;
    // The read right is checked after the handle, so a bad handle reports its own status first.
    if ((st = acl_check_view_mod(ctx, ACL_CHECK_READ)) != 0)
        return st;
    return lookup_gpath(ctx, obj.get(), extended, path_size, path, ext_size, ext_path);
}

tbs_status_t view_replica_root_ext(view_call_ctx *ctx, const tbs_uuid_t *replica_uuid, const char *host,
                                   const char *host_path, const char *residual, const char *tag, int kind,
                                   view_fhandle_t *fh_out, view_vstat_t *vstat, view_name_state_t *denial,
                                   int *cacheable, tbs_timeval_t *lvut)
{
    const bool auto_view = view_is_automaticview != 0;
    // Checked before vob_create, so a request without a tag creates no repository entry; it also
    // makes tag + 1 below valid.
    if (auto_view && (tag == nullptr || tag[0] == '\0')) {
        if (tracing(5))
            imsg_print(IMSG_TRACE, "root1 automatic view is getting a NULL VOB tag?\n", -1);
        return TBS_ST_EINVAL;
    }
    tbs_status_t st = 0;
    vob_entry *vob = vob_create(replica_uuid, host, host_path, &st);
    if (tracing(5))
        imsg_print(IMSG_TRACE, "root1 vob_create returned st=%d vob=%d on host_pathname %s\n", -1, (int)st,
                   vob != nullptr ? 1 : 0, host_path);
    if (vob == nullptr)
        return st;
    // The tag less its first character heads the view-relative paths of
    // the repository's loaded objects.
    vob->tag[0] = '\0';
    // With tag "/vobs/src", "vobs/src" is stored. A tag too long for the field is cleared again,
    // so no cut-off tag remains. Outside an automatic view the tag stays empty and the argument
    // may be null.
    if (auto_view && strutl_cpy_buf(vob->tag, tag + 1, sizeof vob->tag) != 0) {
        vob->tag[0] = '\0';
        return TBS_ST_EINVAL;
    }
    if ((st = acl_rpc_level_allowed(ctx, vob)) != 0)
        return st;
    int time_valid = 0;
    view_name_state_t state = 0;
    held root(lookup_root_ext(ctx, 0, vob, kind, &time_valid, &state, &st));
    *cacheable = time_valid;
    *denial = state & VIEW_NAME_STATE_REPLY_MASK;
    if (!root)
        return st;
    const int elem_side = kind != 0;
    view_fhandle_t root_fh{};
    (void)makehandle(root.get(), elem_side, &root_fh);
    if (residual == nullptr || residual[0] == '\0') {
        *fh_out = root_fh;
        if ((st = fstat_vstat(root.get(), elem_side, vstat)) == 0)
            *lvut = vob->lvut;
    } else {
        uint32_t consumed = 0;
        // Kept apart from *cacheable because view_lookup starts its output at 1, which would lose
        // the root's own answer.
        int walk_cacheable = 1;
        // Looking up "." yields the root itself, so the residual path is walked from there at
        // depth 0. The call also resets *denial, replacing the state found for the root.
        st = view_lookup(ctx, &root_fh, ".", 0, residual, fh_out, vstat, &consumed, &walk_cacheable, denial, lvut);
        if (st == 0) {
            if (!walk_cacheable)
                *cacheable = 0;
            // Unlike a plain lookup, the whole path must resolve: for "a/b" with no "b", 2 of 3
            // characters are consumed and the result is TBS_ST_EINVAL, although fh_out already
            // names "a".
            if (consumed != strlen(residual))
                st = TBS_ST_EINVAL;
        } else if (st == TBS_ST_NOT_FOUND) {
            st = TBS_ST_ENOENT;
        }
    }
    if (tracing(5))
        imsg_print(IMSG_TRACE, "rootEND returning %d on hostpathname %s ver_dbid %d elem_dbid %d returning %d\n", -1,
                   (int)st, host_path, (int)fh_out->obj_dbid, (int)fh_out->elem_dbid, (int)st);
    return st;
}
