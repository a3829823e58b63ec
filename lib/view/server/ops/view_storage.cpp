// The view-private storage pool ".s": removal of containers and of their
// directories when the view database deletes the objects that own them.
// Paths are relative to the view storage directory, the server's current
// directory.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "lib/ks/imsg.h"
#include "lib/view/server/ops/view_ops.h"

namespace {

constexpr const char *POOL = ".s";
constexpr size_t PATH_MAX_BYTES = 1024;

// ".s/<name>" into buf: false when it does not fit.
bool pool_path(const char *name, char (&buf)[PATH_MAX_BYTES])
{
    const int n = snprintf(buf, sizeof buf, "%s/%s", POOL, name);
    return n >= 0 && (size_t)n < sizeof buf;
}

} // namespace

tbs_status_t view_storage_remove(const char *container_path)
{
    char path[PATH_MAX_BYTES];
    if (!pool_path(container_path, path))
        return 1084;
    if (unlink(path) == 0)
        return 0;
    const int err = errno;
    if (err == ENOENT)
        return 0;
    // A container the server may not remove is retried later by the
    // scrubber: not worth a warning unless someone is looking.
    if (err != EACCES || IMSG_TRACING("view", 1))
        imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNLINK_FILE, path, imsg_strerror(err));
    return tbs_errno2status(err);
}

int view_storage_remove_dir(const char *name)
{
    char path[PATH_MAX_BYTES];
    if (!pool_path(name, path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (rmdir(path) == 0)
        return 0;
    const int err = errno;
    if (err == ENOENT || err == EEXIST)
        return 0;
    if (err == ENOTEMPTY)
        return 1;
    imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, TBS_MSG_REMOVE, path, imsg_strerror(err));
    return -1;
}
