// The view's installed config spec: loaded from .compiled_spec in the
// storage directory (the server's current directory) at start-up. The view
// serves without a spec until one is installed.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/ks/imsg.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/view_msg.h"

cfs_t *cfs_handle = nullptr;
int view_cm_cfs_version = 0;
tbs_timeval_t cfs_set_time{};

namespace {

constexpr const char *COMPILED_SPEC = ".compiled_spec";

tbs_status_t failed(tbs_status_t st)
{
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_CM_SET_FAILED, COMPILED_SPEC, tbs_strerror(st));
    return st;
}

} // namespace

tbs_status_t view_cm_init(void)
{
    if (access(COMPILED_SPEC, R_OK) != 0) {
        if (errno == ENOENT)
            return 1012;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPEN_FILE, COMPILED_SPEC, strerror(errno));
        return failed(1008);
    }
    cfs_t *spec = nullptr;
    tbs_status_t st = cfs_load_compiled(COMPILED_SPEC, &spec);
    if (st != 0)
        return failed(st);
    char kind[256], id[2048];
    int version = 0;
    st = cfs_get_identity(spec, sizeof kind, kind, sizeof id, id, &version);
    if (st == TBS_ST_NOT_FOUND) {
        version = 0;
    } else if (st != 0) {
        (void)cfs_free(&spec);
        return failed(st);
    }
    struct stat sb;
    if (lstat(COMPILED_SPEC, &sb) != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPEN_FILE, COMPILED_SPEC, strerror(errno));
        (void)cfs_free(&spec);
        return failed(1008);
    }
    view_cm_release();
    cfs_set_time = {(int32_t)sb.st_mtime, 0};
    view_cm_cfs_version = version;
    cfs_handle = spec;
    // Nothing selected under another spec may survive it.
    cache_flush();
    st = view_db_reset();
    return st != 0 ? failed(st) : 0;
}

void view_cm_release(void)
{
    if (cfs_handle != nullptr)
        (void)cfs_free(&cfs_handle);
    cfs_handle = nullptr;
    view_cm_cfs_version = 0;
}

tbs_status_t view_cm_get_cfs_version(view_call_ctx *, int *version)
{
    if (cfs_handle == nullptr)
        return 1012;
    *version = view_cm_cfs_version;
    return 0;
}
