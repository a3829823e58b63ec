// Small pieces shared by name resolution and the parent walk: meta-type
// classes, visibility of a name entry, path appending, traces and the
// internal-error report of an unexpected meta type.
#pragma once

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/view_msg.h"

// A broken invariant, reported with the including file and line.
#define LOOKUP_ASSERT(cond)                                                                                            \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            pfm_assert_fail(#cond, __FILE__, __LINE__);                                                                \
    } while (0)

namespace lookup_resolve {

// A version-like object: directory version, derived object version, version.
constexpr bool is_version(uint32_t mtype) { return mtype == VOB_MTYPE_DIR_VERSION || mtype == VOB_MTYPE_DO_VERSION || mtype == VOB_MTYPE_VERSION; }
// An object of the view database: view-private file, directory or derived object.
constexpr bool is_view_private(uint32_t mtype)
{
    return mtype == VOB_MTYPE_VIEW_PRIVATE || mtype == VOB_MTYPE_VIEW_DO || mtype == VOB_MTYPE_VIEW_SHARED_DO || mtype == VOB_MTYPE_VIEW_BUILT || mtype == VOB_MTYPE_VIEW_UNSHAREABLE_DO;
}
// An element of a repository: directory element (2) or file element (5).
constexpr bool is_element(uint32_t mtype) { return mtype == VOB_MTYPE_DIR_ELEM || mtype == VOB_MTYPE_FILE_ELEM; }
// The meta types a name can be resolved in.
constexpr bool is_directory(uint32_t mtype) { return is_version(mtype) || is_view_private(mtype); }

// Whether names are resolved in dir, a handle's object: 0, or TBS_ST_EINVAL for
// an element, a branch or another object no name lives in (the kind a client's
// handle names is the client's choice, not an internal error).
inline tbs_status_t name_dir_check(const cache_obj *dir)
{
    return dir->otype == CACHE_VER_OBJ && is_directory(dir->mtype) ? 0 : TBS_ST_EINVAL;
}

inline bool visible(view_name_state_t state) { return (state & VIEW_NAME_STATE_NOT_VISIBLE) == 0; }
// The status of a name that is not visible: not found, or an -error rule's answer.
inline tbs_status_t not_visible_status(view_name_state_t state)
{
    return (state & (VIEW_NAME_STATE_NONE | VIEW_NAME_STATE_NOT_FOUND)) != 0 ? TBS_ST_ENOENT : TBS_ST_NO_VERSION_SELECTED;
}

// Appends "/" and name to a non-empty path, name alone to an empty one: 0, or
// TBS_ST_ENAMETOOLONG when it does not fit size bytes (the path then
// unchanged).
tbs_status_t path_append(char *path, int size, const char *name);

// Logs an unexpected meta type as an internal error at the caller's source
// and line: TBS_ST_LENSD_ERROR.
tbs_status_t unexpected_mtype(cache_obj *obj, const char *src, int line);

// Prints a view message at trace type when "view" tracing is on at level.
template <typename... A> void trace(int level, int index, A... args)
{
    if (IMSG_TRACING("view", level))
        imsg_print(IMSG_TRACE, &_view_view_msg_table, index, args...);
}

} // namespace lookup_resolve
