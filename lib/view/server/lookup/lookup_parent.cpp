// Going up: the root directory of a repository in the view, the parent of
// a directory, the name under which an object is entered in its parent, and
// from these the object's path in the view and its global path name. Every
// answer is a name-cache entry, so a parent found once is found again
// without repository calls.
#include <string.h>

#include <utility>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/lookup/lookup_resolve.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/vob/vob_client.h"

using namespace lookup_resolve;

namespace {

constexpr const char *SRC = "lib/view/server/lookup/lookup_parent";


// The repository's own object: the directory a repository's root is entered in.
bool is_vob_obj(const cache_obj *obj) { return obj->mtype == VOB_MTYPE_VOB; }

lookup_nep *parent_search(view_call_ctx *ctx, cache_obj *obj, char *path, int size, int strict, int pass_through,
                          tbs_status_t *status);

// The name resolved in a directory whose path is in path: the visible entry
// with the name appended to path, else TBS_ST_DIR_NOT_SELECTED.
lookup_nep *resolve_below(view_call_ctx *ctx, cache_obj *dir, char *path, int size, const char *name,
                          tbs_status_t *status)
{
    // lookup_cm_name still needs path to hold the directory's own path, so the name is appended
    // only after it resolves.
    lookup_nep *nep = lookup_cm_name(ctx, dir, path, name, status);
    if (nep == nullptr)
        return nullptr;
    // Visibility is tested before the append, so an invisible entry leaves path at the directory.
    // Either failure gives the entry back and returns null.
    tbs_status_t st = visible(nep->state) ? path_append(path, size, name) : TBS_ST_DIR_NOT_SELECTED;
    if (st != 0) {
        lookup_nep_free(nep);
        *status = st;
        return nullptr;
    }
    return nep;
}

// Finds the entry that names obj in its parent and builds the object's path, relative to the root,
// in path. It tries the cached parent entry first, then works by meta type. lookup_parent calls it
// with the object marked and recurses through it for the directories above, so deeper calls fill
// the same buffer from the root downwards. On failure path may hold a partial result.
lookup_nep *parent_search(view_call_ctx *ctx, cache_obj *obj, char *path, int size, int strict, int pass_through,
                          tbs_status_t *status)
{
    vob_entry *vob = obj->vob;
    tbs_status_t st = 0;
    // Empty is the root's path: path_append then adds the first name without a slash.
    path[0] = '\0';

    if (lookup_nep *nep = lookup_cached_parent_nep(ctx, obj, 0, strict); nep != nullptr) {
        LOOKUP_ASSERT(!(nep->state & VIEW_NAME_STATE_NOT_VISIBLE));
        cache_obj *dir = nep->dir;
        // An entry in the repository's own object is the root's entry, so the recursion ends here
        // with path still empty.
        if (is_vob_obj(dir)) {
            *status = 0;
            return nep;
        }
        // The recursive call writes the directory's path into the shared buffer, and this entry's
        // name goes behind it. With the directory at "src" and the name "a.c", path becomes
        // "src/a.c".
        lookup_nep *up = lookup_parent(ctx, dir, path, size, strict, pass_through, &st);
        if (up != nullptr) {
            // The directory's own entry must name it; anything else is no parent.
            st = up->ver == dir ? path_append(path, size, nep->name) : TBS_ST_DIR_NOT_SELECTED;
            lookup_nep_free(up);
        }
        // Covers a failed search above, a directory entry that selects another object and a name
        // that does not fit. The cached entry is held until here and must be released in each
        // case.
        if (st != 0) {
            lookup_nep_free(nep);
            *status = st;
            return nullptr;
        }
        *status = 0;
        return nep;
    }

    const uint32_t mt = obj->mtype;
    // vob_get_root_elem comes before the comparison because vob->root_elem_obj is read right after
    // it.
    if (is_element(mt)) {
        if ((st = vob_get_root_elem(vob)) != 0) {
            *status = st;
            return nullptr;
        }
        // The root element is entered under the empty name in the repository's object, so no
        // directory search can find it. Its entry comes from lookup_cm_root_ext and path stays
        // empty.
        if (obj == vob->root_elem_obj) {
            view_name_state_t state = 0;
            lookup_nep *nep = lookup_cm_root_ext(ctx, ACL_CHECK_READ_SEARCH, vob, &state, status);
            if (nep != nullptr && !visible(nep->state)) {
                lookup_nep_free(nep);
                *status = TBS_ST_DIR_NOT_SELECTED;
                return nullptr;
            }
            return nep;
        }
    }
    if (is_element(mt) || mt == VOB_MTYPE_SLINK) {
        char leaf[LOOKUP_NAME_MAX];
        // On success path holds the path of the returned directory and leaf the name in it, which
        // is exactly what resolve_below expects to extend.
        cache_obj *dir = lookup_parent_name(ctx, obj, path, size, leaf, sizeof leaf, strict, status);
        if (dir == nullptr)
            return nullptr;
        lookup_nep *nep = resolve_below(ctx, dir, path, size, leaf, status);
        obj_free(dir);
        return nep;
    }
    // A version has no name of its own in a directory: its element is looked up and the entry is
    // accepted only if it selects this same version. If the name selects version 4 and obj is
    // version 3, the answer is TBS_ST_DIR_NOT_SELECTED.
    if (is_version(mt)) {
        if (obj->elem == nullptr) {
            *status = TBS_ST_DIR_NOT_SELECTED;
            return nullptr;
        }
        lookup_nep *nep = lookup_parent(ctx, obj->elem, path, size, strict, pass_through, status);
        if (nep != nullptr && nep->ver != obj) {
            lookup_nep_free(nep); // the view selects another version
            *status = TBS_ST_DIR_NOT_SELECTED;
            return nullptr;
        }
        return nep;
    }
    // For these objects the view database gives the parent's dbid and the leaf name, so no
    // repository parent list is read.
    if (is_view_private(mt)) {
        int32_t parent_dbid = 0;
        char leaf[LOOKUP_NAME_MAX];
        if ((st = view_db_find_parent(obj, &parent_dbid, leaf)) != 0) {
            *status = st;
            return nullptr;
        }
        cache_obj *parent = locate_dbid(vob, parent_dbid, 0, status);
        if (parent == nullptr)
            return nullptr;
        lookup_nep *up = lookup_parent(ctx, parent, path, size, strict, pass_through, status);
        obj_free(parent);
        if (up == nullptr)
            return nullptr;
        // The leaf is resolved in up->ver, the object the view shows under the parent's name,
        // rather than in the parent that was located by dbid.
        lookup_nep *nep = resolve_below(ctx, up->ver, path, size, leaf, status);
        lookup_nep_free(up);
        return nep;
    }
    if (is_vob_obj(obj)) {
        // The directory of the root's name, met as the parent of a name
        // loaded beside the root: nothing is above it.
        *status = TBS_ST_DIR_NOT_SELECTED;
        return nullptr;
    }
    *status = unexpected_mtype(obj, SRC, __LINE__);
    return nullptr;
}

} // namespace

namespace lookup_resolve {

tbs_status_t path_append(char *path, int size, const char *name)
{
    const size_t have = strlen(path), add = strlen(name) + (have != 0 ? 1 : 0);
    // The extra byte is the terminator. Appending "defghi" to "abc" needs 3 + 7 + 1 = 11 bytes:
    // size 11 fits exactly, size 10 is refused before anything is written.
    if (have + add + 1 > (size_t)size)
        return TBS_ST_ENAMETOOLONG;
    if (have != 0)
        path[have] = '/';
    memcpy(path + have + (have != 0 ? 1 : 0), name, strlen(name) + 1);
    return 0;
}

tbs_status_t unexpected_mtype(cache_obj *obj, const char *src, int line)
{
    tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_UNEXPECTED_MTYPE, src, line, nullptr, (long)obj->mtype,
                      obj_2str(obj));
    return TBS_ST_LENSD_ERROR;
}

} // namespace lookup_resolve

// Gets the root's name entry, which is the empty name in the repository's object, from the cache
// or by resolving it with cm_name. The entry may be an invisible one, so callers test its state.
// *state is written on a failed access check and on success but not on other errors, so callers
// set it beforehand.
lookup_nep *lookup_cm_root_ext(view_call_ctx *ctx, int access_kind, vob_entry *vob, view_name_state_t *state,
                               tbs_status_t *status)
{
    tbs_status_t st = 0;
    cache_obj *vob_obj = vob_get_vob_obj(vob, &st);
    if (vob_obj == nullptr) {
        *status = TBS_ST_VOB_ERROR;
        return nullptr;
    }
    // Declared ahead of the first goto, since C++ does not let a jump pass an initialised variable
    // into its scope. Null is also what the early failure exits return.
    lookup_nep *nep = nullptr;
    if ((st = vob_get_root_elem(vob)) != 0)
        goto done;
    if (access_kind != ACL_CHECK_NONE) {
        view_vstat_t attrs{};
        view_name_state_t denial = 0;
        st = acl_check_ext(ctx, vob->root_elem_obj, 0, &attrs, &denial, access_kind, 1);
        if (st != 0) {
            // Only the denial bits are handed out. With them a caller can tell a refused root from
            // other failures.
            if (state != nullptr)
                *state = denial & VIEW_NAME_STATE_DENIED;
            goto done;
        }
    }
    if ((nep = lookup_cached_nep(ctx, vob_obj, "", 0)) != nullptr) {
        trace(5, VIEW_MSG_TR_ROOT_CACHED);
    } else {
        // The group lives in this block. The goto statements inside leave the block, so its
        // destructor runs on those paths as well.
        group_trans_held group;
        if ((st = group.begin(vob)) != 0)
            goto done;
        const int32_t root_dbid = vob->root_elem_obj->dbid;
        nep = cm_name(ctx, vob_obj, "", "", root_dbid, 0, VIEW_NAME_STATE_IN_VOB, &st);
        (void)group.end();
        trace(5, VIEW_MSG_TR_ROOT_CM_NAME, (int)root_dbid, nep != nullptr ? 1 : 0, (int)st);
        if (nep == nullptr)
            goto done;
    }
    // Applies in an automatic view to an entry that selects a version or a symbolic link and is
    // not yet marked loaded. The build record is tested last, so it is dereferenced only when the
    // other conditions hold.
    if (view_is_automaticview && nep->ver != nullptr && (is_version(nep->ver->mtype) || nep->ver->mtype == VOB_MTYPE_SLINK) &&
        (nep->state & VIEW_NAME_STATE_LOADED) == 0 && (ctx->bld_rec->flags & BLD_NO_FREEZE) == 0) {
        st = lookup_frz_demand_fetch(ctx, vob_obj, nep);
        if (st != 0) {
            trace(5, VIEW_MSG_TR_ROOT_FETCH, (int)st);
            lookup_nep_free(nep);
            // The common exit returns nep, so it must be null once the entry has been released.
            nep = nullptr;
            goto done;
        }
    }
    if (state != nullptr)
        *state = nep->state;
done:
    obj_free(vob_obj);
    *status = st;
    return nep;
}

// Returns the root as a referenced object. Kinds 0 and 2 give the object the view selects for the
// root, after a read check if check is nonzero. Kind 1 gives the root element itself, for which
// check and state play no part. Other kinds are answered with TBS_ST_EINVAL.
cache_obj *lookup_root_ext(view_call_ctx *ctx, int check, vob_entry *vob, int kind, int *time_valid,
                           view_name_state_t *state, tbs_status_t *status)
{
    if (time_valid != nullptr)
        *time_valid = 0;
    if (kind == 0 || kind == 2) {
        trace(5, VIEW_MSG_TR_ROOT_EXT_STEP, 1);
        view_name_state_t st_word = 0;
        lookup_nep *nep = lookup_cm_root_ext(ctx, check != 0 ? ACL_CHECK_READ : ACL_CHECK_NONE, vob, &st_word, status);
        // Stored before the null test, so that the denial bits reach the caller even when no entry
        // came back.
        if (state != nullptr)
            *state = st_word;
        if (nep == nullptr) {
            trace(5, VIEW_MSG_TR_ROOT_EXT_STEP, 2);
            return nullptr;
        }
        cache_obj *root = nullptr;
        if (!visible(nep->state)) {
            trace(5, VIEW_MSG_TR_ROOT_EXT_STEP, 3);
            *status = not_visible_status(nep->state);
        } else {
            trace(5, VIEW_MSG_TR_ROOT_EXT_STEP, 4);
            // The object gets its own reference before the entry is released below; the caller
            // must free it.
            root = obj_inc_ref(nep->ver);
            *status = 0;
        }
        // Read while the entry is still held, and reported for an invisible root too.
        if (time_valid != nullptr)
            *time_valid = (nep->flags & NEP_TIME_VALID) != 0 ? 1 : 0;
        lookup_nep_free(nep);
        return root;
    }
    if (kind == 1) {
        trace(5, VIEW_MSG_TR_ROOT_EXT_STEP, 5);
        if ((*status = vob_get_root_elem(vob)) != 0)
            return nullptr;
        if (time_valid != nullptr)
            *time_valid = 1;
        return obj_inc_ref(vob->root_elem_obj);
    }
    trace(5, VIEW_MSG_TR_ROOT_EXT_STEP, 6);
    *status = TBS_ST_EINVAL;
    return nullptr;
}

cache_obj *lookup_root(view_call_ctx *ctx, vob_entry *vob, int kind, int *time_valid, tbs_status_t *status)
{
    return lookup_root_ext(ctx, 1, vob, kind, time_valid, nullptr, status);
}

// Wraps parent_search with a guard against cycles and unifies its failures. The object is marked
// while its search runs. If the search for A goes up to B and B's leads back to A, the second call
// finds the mark and answers TBS_ST_DIR_NOT_SELECTED instead of recursing without end. On success
// the caller owns the entry and path holds the object's path.
lookup_nep *lookup_parent(view_call_ctx *ctx, cache_obj *obj, char *path, int path_size, int strict, int pass_through,
                          tbs_status_t *status)
{
    tbs_status_t st = TBS_ST_DIR_NOT_SELECTED;
    lookup_nep *nep = nullptr;
    if ((obj->flags & CACHE_OBJ_PARENT_SEARCH) == 0) {
        obj->flags |= CACHE_OBJ_PARENT_SEARCH;
        nep = parent_search(ctx, obj, path, path_size, strict, pass_through, &st);
        // Cleared after success and failure alike; a mark left behind would make later searches
        // for this object report no parent.
        obj->flags &= (uint16_t)~CACHE_OBJ_PARENT_SEARCH;
    }
    if (nep == nullptr) {
        // Three ways of having no reachable parent become one status, which is what
        // lookup_parent_name and lookup_gpath test for before trying another way. Other errors,
        // such as a path that is too long, pass through unchanged.
        if (st == TBS_ST_NOT_FOUND || st == TBS_ST_DIR_NOT_SELECTED || st == TBS_ST_EACCES) {
            if (IMSG_TRACING("view", 1))
                imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_NO_PARENTS, obj_2str(obj));
            st = TBS_ST_DIR_NOT_SELECTED;
        }
        *status = st;
        return nullptr;
    }
    LOOKUP_ASSERT(nep->ver != NULL);
    *status = 0;
    return nep;
}

// Finds a directory that has a path in the view and in which elem is entered. Returns it
// referenced, with its own path in path and the entry's name in name; the name is not yet
// appended. An element is first tried through its cached versions, then through the repository; a
// symbolic link goes straight to the repository.
cache_obj *lookup_parent_name(view_call_ctx *ctx, cache_obj *elem, char *path, int path_size, char *name,
                              int name_size, int strict, tbs_status_t *status)
{
    LOOKUP_ASSERT(elem->mtype != VOB_MTYPE_NONE);
    vob_entry *vob = elem->vob;
    tbs_status_t st = 0;

    // Names the view already chose for the element's cached versions. The
    // candidates are taken (and referenced) first: finding a directory's
    // own parent may add and sweep entries.
    if (is_element(elem->mtype)) {
        std::vector<lookup_nep *> found;
        // In an element the elem field heads the chain of its cached dependents, linked by
        // sibling. In a version the same field points back to the element.
        for (cache_obj *dep = elem->elem; dep != nullptr; dep = dep->sibling) {
            if (dep->mtype != VOB_MTYPE_DIR_VERSION && dep->mtype != VOB_MTYPE_VERSION)
                continue;
            for (lookup_nep *nep = dep->parent_list; nep != nullptr; nep = nep->ver_next) {
                // Passes over names with either of these state bits, and entries that are not
                // usable at the requested strictness.
                if ((nep->state & (VIEW_NAME_STATE_VER_SELECT | VIEW_NAME_STATE_EXTENDED)) != 0 ||
                    lookup_nep_usable(ctx, nep, strict) == 0)
                    continue;
                // Entry and object are both held, so the searches below cannot lose them. Each
                // exit from this block must release everything in found.
                nep->ref_cnt++;
                (void)obj_inc_ref(nep->ver);
                found.push_back(nep);
            }
        }
        cache_obj *dir = nullptr;
        for (lookup_nep *nep : found) {
            // The first candidate whose directory has a parent wins. The later ones are not
            // searched, since another lookup_parent call would overwrite the winner's path.
            if (dir == nullptr) {
                lookup_nep *up = lookup_parent(ctx, nep->dir, path, path_size, strict, 0, &st);
                if (up != nullptr) {
                    lookup_nep_free(up);
                    if (strutl_cpy_buf(name, nep->name, (size_t)name_size) != 0) {
                        // The name is copied before dir gets its reference, so the held entries
                        // are all there is to release here.
                        for (lookup_nep *n : found)
                            lookup_nep_free(n);
                        *status = TBS_ST_ENAMETOOLONG;
                        return nullptr;
                    }
                    dir = obj_inc_ref(nep->dir);
                }
            }
        }
        for (lookup_nep *nep : found)
            lookup_nep_free(nep);
        if (dir != nullptr) {
            *status = 0;
            return dir;
        }
    }

    // Ask the repository for the directories the element is entered in, in its order.
    vob_cursor_h_t cursor = nullptr;
    cache_obj *result = nullptr;
    // Stands as the answer when the list runs out without a usable directory. The passes that go
    // on to another directory leave it unchanged.
    st = TBS_ST_DIR_NOT_SELECTED;
    for (;;) {
        vob_dbid_t dir_dbid = 0;
        int count = 0;
        // Asks for one directory per call. A cursor still set afterwards means that more follow; a
        // null cursor marks the last one.
        tbs_status_t qst = vob_obj_next_parent_nsdirs(vob->vobh, elem->dbid, 0, &cursor, 1, &dir_dbid, &count);
        if (qst != 0) {
            st = vob_print_error_dbid(vob, "vob_obj_next_parent_nsdirs", elem->dbid, qst);
            break;
        }
        if (count == 0) {
            // An empty batch that says more follow does not hold together.
            st = cursor != nullptr ? vob_bad_reply(vob, 37, "count", 0) : TBS_ST_DIR_NOT_SELECTED;
            break;
        }
        int32_t dir_elem_dbid = 0;
        if (const tbs_status_t rst = vob_reply_dbid(vob, 37, "directory", dir_dbid, &dir_elem_dbid); rst != 0) {
            st = rst;
            break;
        }
        vob_good_reply(vob, 37);
        tbs_status_t dst = 0;
        cache_obj *dir_elem = locate_dbid(vob, dir_elem_dbid, 0, &dst);
        if (dir_elem == nullptr) {
            st = dst;
            break;
        }
        // A directory passed over goes on with the next one; after the
        // last (no cursor), asking again would start the list anew, forever.
        view_vstat_t attrs{};
        if (acl_check(ctx, dir_elem, 0, &attrs, ACL_CHECK_READ, 1) != 0) {
            obj_free(dir_elem);
            if (cursor == nullptr)
                break;
            continue;
        }
        // Each attempt rewrites path, so after success it belongs to the directory that was
        // chosen.
        lookup_nep *up = lookup_parent(ctx, dir_elem, path, path_size, strict, 0, &dst);
        obj_free(dir_elem);
        if (up == nullptr) {
            // A directory without a path in the view is passed over while more follow. Any other
            // failure ends the search and is reported.
            if (dst == TBS_ST_DIR_NOT_SELECTED && cursor != nullptr)
                continue;
            if (dst != TBS_ST_DIR_NOT_SELECTED)
                st = dst;
            break;
        }
        // The name is looked for in the directory as the view selects it. TBS_ST_NOT_FOUND means
        // that this selection has no entry for elem, though the repository lists the directory as
        // a parent, and the next one is tried.
        dst = readdir_get_parent_name(ctx, up->ver, elem, name_size, name);
        if (dst == 0)
            result = obj_inc_ref(up->ver);
        lookup_nep_free(up);
        if (dst == 0) {
            st = 0;
            break;
        }
        if (dst != TBS_ST_NOT_FOUND) {
            st = dst;
            break;
        }
        if (cursor == nullptr) {
            st = TBS_ST_DIR_NOT_SELECTED;
            break;
        }
    }
    // The cursor is still set if the loop stopped before the end of the list. A failed close is
    // only logged and does not change the result; a handle that survives the close is freed here.
    if (cursor != nullptr) {
        tbs_status_t cst = vob_ob_cursor_close(vob->vobh, &cursor);
        if (cst != 0)
            (void)vob_print_error(vob, "vob_ob_cursor_close", nullptr, cst);
        if (cursor != nullptr) {
            stg_free(cursor);
            cursor = nullptr;
        }
    }
    *status = st;
    return result;
}

// Resolves ".." and returns the parent directory with its own reference. A nonzero elem_side goes
// up through lookup_hm_parent_nep, zero through the names the view selects. As in a file system,
// the root is its own parent on both sides.
cache_obj *lookup_dot_dot(view_call_ctx *ctx, cache_obj *dir, int check, int elem_side, int *time_valid,
                          tbs_status_t *status)
{
    vob_entry *vob = dir->vob;
    tbs_status_t st = 0;
    if (time_valid != nullptr)
        *time_valid = 1;
    if (check != 0) {
        view_vstat_t attrs{};
        if ((st = acl_check(ctx, dir, elem_side, &attrs, ACL_CHECK_SEARCH, 1)) != 0) {
            *status = st;
            return nullptr;
        }
    }
    if ((st = vob_get_root_elem(vob)) != 0) {
        *status = st;
        return nullptr;
    }
    char path[LOOKUP_PATH_MAX];
    lookup_nep *nep = nullptr;
    if (elem_side != 0) {
        if (dir == vob->root_elem_obj) {
            *status = 0;
            return obj_inc_ref(dir);
        }
        nep = lookup_hm_parent_nep(ctx, dir, path, sizeof path, nullptr, 0, &st);
    } else {
        // On this side dir is an object in the view, so the root is recognised by its element. The
        // null test keeps an object without an element from matching.
        if (dir->elem != nullptr && dir->elem == vob->root_elem_obj) {
            *status = 0;
            return obj_inc_ref(dir);
        }
        // Refuses an element, a branch or another object in which no names live before any parent
        // is searched.
        if ((st = name_dir_check(dir)) != 0) {
            *status = st;
            return nullptr;
        }
        nep = lookup_parent(ctx, dir, path, sizeof path, 0, 0, &st);
    }
    if (nep == nullptr) {
        *status = st;
        return nullptr;
    }
    if (time_valid != nullptr)
        *time_valid = (nep->flags & NEP_TIME_VALID) != 0 ? 1 : 0;
    // The reference is taken while the entry still holds the directory.
    cache_obj *parent = obj_inc_ref(nep->dir);
    lookup_nep_free(nep);
    *status = 0;
    return parent;
}

// Builds the repository tag followed by the path below the root. Tag "proj" and path "src/a.c"
// give "proj/src/a.c"; for the root, buf is just the tag and *at_root is 1. The caller releases
// the returned entry. On failure buf may be partly filled and *at_root is not written.
lookup_nep *lookup_view_rel_pname(view_call_ctx *ctx, cache_obj *obj, char *buf, int size, int *at_root,
                                  tbs_status_t *status)
{
    if (!view_is_automaticview) {
        *status = TBS_ST_EINVAL;
        return nullptr;
    }
    char path[LOOKUP_PATH_MAX];
    tbs_status_t st = 0;
    lookup_nep *nep = lookup_parent(ctx, obj, path, sizeof path, 0, 0, &st);
    if (nep == nullptr) {
        if (IMSG_TRACING("view", 5))
            imsg_print(IMSG_TRACE, "lookup_view_rel_pname1 st = %d\n", -1, (int)st);
        *status = st;
        return nullptr;
    }
    const char *fail = nullptr;
    if (strutl_cpy_buf(buf, obj->vob->tag, (size_t)size) != 0)
        fail = "lookup_view_rel_pname2 strutl_cpy_buf\n";
    else if (path[0] != '\0' && path_append(buf, size, path) != 0)
        fail = "lookup_view_rel_pname3 strutl_concat\n";
    if (fail != nullptr) {
        if (IMSG_TRACING("view", 5))
            imsg_print(IMSG_TRACE, "%s", -1, fail);
        lookup_nep_free(nep);
        *status = TBS_ST_ERROR;
        return nullptr;
    }
    *at_root = path[0] == '\0' ? 1 : 0;
    *status = 0;
    return nep;
}

// Splits an object's global name into a plain path in the view and an extended remainder. It
// climbs from obj by extended steps, collecting their names in ext_path, until an object is found
// that has a plain path. If "3" is entered in a branch, "main" in the element, and the element is
// at "src/a.c", the results are "/src/a.c" and "/main/3".
tbs_status_t lookup_gpath(view_call_ctx *ctx, cache_obj *obj, int extended, int path_size, char *path, int ext_size,
                          char *ext_path)
{
    if (path_size <= 0 || ext_size <= 0)
        return TBS_ST_EINVAL;
    view_vstat_t attrs{};
    tbs_status_t st = acl_check(ctx, obj, 0, &attrs, ACL_CHECK_READ, 0);
    if (st != 0)
        return st;
    vob_entry *vob = obj->vob;
    if ((st = vob_get_root_elem(vob)) != 0)
        return st;
    if ((st = acl_check(ctx, vob->root_elem_obj, 0, &attrs, ACL_CHECK_READ, 1)) != 0)
        return st;

    path[0] = '\0';
    int ext_pos = ext_size - 1; // the extended path grows backwards from the end
    ext_path[ext_pos] = '\0';
    std::vector<std::pair<cache_obj *, int>> pending; // element directories met, with the extended position
    std::vector<int32_t> excluded;
    char scratch[LOOKUP_PATH_MAX];
    cache_obj *cur = obj_inc_ref(obj);
    // Forces an extended first step for a version. It is cleared once a step succeeds, so objects
    // further up may use their plain path.
    int ext_flag = extended;
    bool done = false, plain_version = false;

    while (!done && st == 0) {
        const uint32_t mt = cur->mtype;
        bool ext_step = false;
        if (is_version(mt) && ext_flag != 0) {
            ext_step = true;
        } else if (is_version(mt) || is_element(mt) || mt == VOB_MTYPE_SLINK || mt == VOB_MTYPE_VIEW_SHARED_DO || mt == VOB_MTYPE_VIEW_PRIVATE || mt == VOB_MTYPE_VIEW_DO || mt == VOB_MTYPE_VIEW_BUILT ||
                   mt == VOB_MTYPE_VIEW_UNSHAREABLE_DO) {
            const bool shared = is_version(mt) || is_element(mt) || mt == VOB_MTYPE_SLINK || mt == VOB_MTYPE_VIEW_SHARED_DO;
            lookup_nep *nep = nullptr;
            // Shared objects are tried strictly first, then leniently if the strict search found
            // no parent. View-private ones get the lenient search alone.
            if (shared)
                nep = lookup_parent(ctx, cur, path, path_size, 1, 0, &st);
            if (nep == nullptr && (!shared || st == TBS_ST_DIR_NOT_SELECTED))
                nep = lookup_parent(ctx, cur, path, path_size, 0, 0, &st);
            if (nep != nullptr) {
                lookup_nep_free(nep);
                plain_version = is_version(mt);
                done = true;
            } else if (st == TBS_ST_DIR_NOT_SELECTED && shared) {
                // The failed search may have left part of a path behind, which would otherwise end
                // up in the result.
                path[0] = '\0';
                st = 0;
                ext_step = true;
            } else {
                if (st == TBS_ST_DIR_NOT_SELECTED)
                    st = TBS_ST_NOT_FOUND;
                else
                    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_CM_GPATH, obj_2str(cur), tbs_strerror(st));
            }
        } else if (mt == VOB_MTYPE_BRANCH) {
            ext_step = true;
        } else if (mt == VOB_MTYPE_DO) {
            st = TBS_ST_NOT_FOUND;
        } else {
            st = unexpected_mtype(cur, SRC, __LINE__);
        }
        if (!ext_step)
            continue;

        // The excluded dbids are the directory elements already found to lead nowhere, so the
        // lookup can offer a different parent.
        lookup_nep *nep = lookup_hm_parent_nep(ctx, cur, scratch, sizeof scratch, excluded.data(),
                                               (int)excluded.size(), &st);
        if (nep != nullptr) {
            if (!visible(nep->state)) {
                st = not_visible_status(nep->state);
            } else if (is_vob_obj(nep->dir)) {
                done = true;
            } else {
                const int len = (int)strlen(nep->name);
                // Room is needed for the name and its slash. With ext_size 8 the terminator is at
                // 7 and "main" moves the start to 2; "ab" would then need position -1 and is
                // refused.
                if (ext_pos - len - 1 < 0) {
                    st = TBS_ST_ENAMETOOLONG;
                } else {
                    ext_pos -= len + 1;
                    ext_path[ext_pos] = '/';
                    // Copied without a terminator, because the byte after the name is already the
                    // next slash or the final null.
                    memcpy(ext_path + ext_pos + 1, nep->name, (size_t)len);
                    cache_obj *next = obj_inc_ref(nep->dir);
                    // Remembers the element with the position after this step, as a place to
                    // resume from if the climb above it fails.
                    if (is_element(next->mtype))
                        pending.emplace_back(obj_inc_ref(next), ext_pos);
                    obj_free(cur);
                    cur = next;
                    ext_flag = 0;
                }
            }
            lookup_nep_free(nep);
            continue;
        }
        if (cur->mtype != VOB_MTYPE_DIR_ELEM)
            break; // the walk ends with the status
        // A directory element without an extended parent: never again, and
        // go on from the last element directory met before it.
        excluded.push_back(cur->dbid);
        // cur was usually pushed on arrival. It is dropped first, or the walk would resume at the
        // element that just failed.
        while (!pending.empty() && pending.back().first == cur) {
            obj_free(pending.back().first);
            pending.pop_back();
        }
        if (pending.empty())
            break;
        obj_free(cur);
        // The reference passes from the list to cur, so the count does not change. Restoring
        // ext_pos discards the names collected above this element.
        cur = pending.back().first;
        ext_pos = pending.back().second;
        pending.pop_back();
        // The failed lookup's status would otherwise end the loop.
        st = 0;
    }
    obj_free(cur);
    for (auto &p : pending)
        obj_free(p.first);
    if (!done || st != 0)
        return st != 0 ? st : TBS_ST_DIR_NOT_SELECTED;

    // The path gets its leading "/"; a plain path to a version takes the
    // first extended component.
    if (path[0] != '\0') {
        const size_t n = strlen(path);
        // Two more bytes are needed, for the slash and the terminator: "src/a.c" has 7 characters
        // and takes 9. An empty path, that of the root, gets no slash.
        if ((int)n + 2 > path_size)
            return TBS_ST_ENAMETOOLONG;
        memmove(path + 1, path, n + 1);
        path[0] = '/';
    }
    const char *rest = ext_path + ext_pos;
    // The climb ended at a directory version, so the first extended component is an ordinary name
    // in it. "/src" with "/a.c/main/3" becomes "/src/a.c" with "/main/3". If extended was asked
    // for, the split stays as it is.
    if (plain_version && !extended && rest[0] != '\0') {
        const char *second = strchr(rest + 1, '/');
        const size_t first_len = second != nullptr ? (size_t)(second - rest) : strlen(rest);
        const size_t n = strlen(path);
        if (n + first_len + 1 > (size_t)path_size)
            return TBS_ST_ENAMETOOLONG;
        memcpy(path + n, rest, first_len);
        path[n + first_len] = '\0';
        rest += first_len;
    }
    // Moves the text from the end of the buffer to its front; the two ranges may overlap, hence
    // memmove.
    memmove(ext_path, rest, strlen(rest) + 1);
    return 0;
}
