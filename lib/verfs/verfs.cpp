// Control interface of the versioning file system.
#include "lib/verfs/verfs.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/evutl.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/vlthread.h"
#include "lib/platform/verfs_dev.h"
#include "lib/tbs/tbs_product.h"
#include "lib/tbs/tbs_status.h"

// The MSG_ constants below are zero-based positions in this table, and verfs_numbers runs parallel
// to it. A text inserted in the middle shifts both, so the three must change together.
static const char *const verfs_texts[] = {
    "The VERFS file system is not installed or not loaded,\nor the 'viewroot' is not mounted or is inaccessible: %s.\n",
    "%s called\n",
    "verfs_cmd called; cmd=%s (%d), pname=(%s, %s)\n",
    "verfs_mcb_cmd called; cmd=%s (%d), pname=(%s, %s)\n",
    "verfs_cmd called; cmd=%s (%d), pname=%s\n",
    "verfs_mcb_cmd called; cmd=%s (%d), pname=%s\n",
};
static const uint16_t verfs_numbers[] = {1, 2, 3, 4, 5, 6};
const imsg_msg_table_t _verfs_verfs_msg_table = imsg_catalogue("verfs_lib", "verfs", 1, verfs_texts, verfs_numbers);

// Entry n belongs to command n + 1. The retired and platform-only slots must stay, or the names
// after them would move to the wrong commands.
const char *const verfs_cmd_names[VERFS_CMD_NAME_SLOTS] = {
    "GET_VIEWINFO", "XSTAT", "GET_CLRNAME", "GET_VFH", "IOINVAL", "REVALIDATE", "MKVIEWTAG", "RMVIEWTAG",
    "GET_VIEWADDR", "GET_VOBINFO", "GET_VIEWTAG_DIR", "CHANGE_MTYPE", "GET_AFILE", "SET_AFILE", "GET_PROCF",
    "SET_PROCF", "START_AUDIT", "STOP_AUDIT", "SYNC_AUDIT", "GET_VXSUFFIX", "GET_CACHE_ENB", "SET_CACHE_ENB",
    "FLUSH_CACHE", "READ_DNC", "GET_RCSID", "GET_SCCSID", "GET_LOGINFO", "SET_LOGINFO", "GET_BH", "SET_BH",
    "GET_STATS", "SETPROCVIEW", "GET_PROCVIEWINFO", "GET_XATTR", "SET_XATTR", "MOUNT", "UNMOUNT", "RMALLVIEWTAGS",
    "UNMOUNTALL", "GET_POOLMAPS", "VDM", "ABORT", "EXPORTVIEWTAG", "UNEXPORTVIEWTAG", "ZERO_STATS",
    "GET_CACHE_USAGE", "SET_CACHE_SIZES", "AUDIT_MARKER", "IOD_NULL", "GET_VIEW_STATS", "ZERO_VIEW_STATS",
    "SIDHOST_CREDMAPPING", "DELETE_SIDHOST_CREDMAPPING", "GET_VIEWTAG_EXPORT", "(RETIRED)", "SET_VOBRT_VFSMNT",
    "GET_CACHE_SIZES", "(WIN32_ONLY)", "(WIN32_ONLY)", "COMPUTE_CACHE_DEFAULTS(WIN32_ONLY)", "(WIN32_ONLY)",
    "ENABLE_PVIEW_STATS", "DISABLE_PVIEW_STATS", "(empty)",
};

// Guards the handle table and both counters below. It covers opening and closing but is not held
// during a command.
vlthread_mutex_t verfs_ioctl_crit = VLTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr int MSG_NOT_INSTALLED = 0;
constexpr int MSG_CALLED = 1;
constexpr int MSG_CMD = 4;
constexpr int MSG_MCB_CMD = 5;
constexpr const char *DEVICE_NAMES[2] = {"vellum_specdev", "vellum_rspecdev"};

// One shared handle per type, indexed by vrtype; fd is -1 exactly while the open count is 0.
// Callers get a pointer into this table, so they must neither free it nor close its fd themselves.
verfs_handle_t verfs_handle[2] = {{-1, DYVWROOT}, {-1, AUVWROOT}};
int verfs_open_count[2] = {0, 0};
// Failed device opens since the last successful one; a value of 1 marks the first failure, the one
// worth a message.
int verfs_open_fail_count[2] = {0, 0};

void trace_called(const char *name)
{
    if (IMSG_TRACING("verfs", 3)) imsg_print(IMSG_TRACE, &_verfs_verfs_msg_table, MSG_CALLED, name);
}

const char *cmd_name(int cmd)
{
    // Commands start at 1, so 1 gives "GET_VIEWINFO" and 63 gives "DISABLE_PVIEW_STATS"; the last
    // slot of the table is not reached.
    return cmd >= 1 && cmd <= 63 ? verfs_cmd_names[cmd - 1] : "(invalid)";
}

const char *pn_text(const verfs_pn_t *pn)
{
    // A zero length counts as no name, even when the pointer is set.
    return pn == nullptr || pn->str.len == 0 || pn->str.s == nullptr ? "(null)" : pn->str.s;
}

bool verfs_disabled(void)
{
    char value[256];
    return getenv_safe("NORVIK_NO_VERFS", value, sizeof value, nullptr) != nullptr && strcmp(value, "TRUE") == 0;
}

// The open of every form; no message.
verfs_handle_t *open_type(int vrtype, int *status)
{
    // A disabled file system and an unknown type return before the failure count changes, so
    // neither leads to the not-installed message.
    if (verfs_disabled()) {
        *status = TBS_ST_NOT_OBJECT;
        return nullptr;
    }
    vlthread_locked held(&verfs_ioctl_crit);
    if (vrtype != DYVWROOT && vrtype != AUVWROOT) {
        *status = TBS_ST_NOT_OBJECT;
        return nullptr;
    }
    verfs_handle_t *h = &verfs_handle[vrtype];
    // A type that is already open shares its descriptor and only the count grows, so every
    // successful open needs its own close.
    if (verfs_open_count[vrtype] >= 1) {
        if (!(h->fd != -1)) pfm_assert_fail("verfs_handle[vrtype].fd != -1", __FILE__, __LINE__);
        verfs_open_count[vrtype]++;
        return h;
    }
    char path[1024];
    tbs_product_cache_dir(path, DEVICE_NAMES[vrtype]);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // A descriptor that cannot be marked close-on-exec is given up and treated as a failed open,
    // so that no child program inherits it.
    if (fd >= 0 && sysutl_set_cloexec_file(fd, 1) != 0) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        verfs_open_fail_count[vrtype]++;
        *status = TBS_ST_NOT_OBJECT;
        return nullptr;
    }
    h->fd = fd;
    h->vrtype = vrtype;
    // Resetting the count lets the message appear again if the device fails after having worked.
    verfs_open_fail_count[vrtype] = 0;
    verfs_open_count[vrtype] = 1;
    *status = 0;
    return h;
}

void say_not_installed(bool first_failure, int status)
{
    if (first_failure)
        imsg_print(IMSG_ERROR, &_verfs_verfs_msg_table, MSG_NOT_INSTALLED, tbs_strerror(status));
}

} // namespace

verfs_handle_t *verfs_view_root_open_type(int vrtype, int *status)
{
    trace_called("verfs_view_root_open_type");
    return open_type(vrtype, status);
}

verfs_handle_t *verfs_view_root_open_sil_type(int vrtype, int *status, int quiet)
{
    trace_called("verfs_view_root_open_sil_type");
    verfs_handle_t *h = open_type(vrtype, status);
    // An unknown type has no slot in the failure table, so it must be ruled out before the lookup
    // below.
    if (h == nullptr && !quiet && (vrtype == DYVWROOT || vrtype == AUVWROOT)) {
        bool first;
        {
            vlthread_locked held(&verfs_ioctl_crit);
            // Only the count is read under the lock; the message is printed after its release, so
            // other opens do not wait for the output.
            first = verfs_open_fail_count[vrtype] == 1;
        }
        say_not_installed(first, *status);
    }
    return h;
}

verfs_handle_t *verfs_view_root_open(int *status)
{
    trace_called("verfs_view_root_open");
    return verfs_view_root_open_type(DYVWROOT, status);
}

verfs_handle_t *verfs_view_root_open_no_inherit(int *status)
{
    trace_called("verfs_view_root_open_no_inherit");
    // The same as the plain open, because each descriptor opened here is already close-on-exec.
    return verfs_view_root_open_type(DYVWROOT, status);
}

verfs_handle_t *verfs_view_root_open_no_inherit_type(int vrtype, int *status)
{
    trace_called("verfs_view_root_open_no_inherit_type");
    return verfs_view_root_open_type(vrtype, status);
}

verfs_handle_t *verfs_view_root_open_sil(int *status, int quiet)
{
    trace_called("verfs_view_root_open_sil");
    return verfs_view_root_open_sil_type(DYVWROOT, status, quiet);
}

// Tries the dynamic-view device first and the other only when that fails. The caller does not
// learn the type directly, so the handle should go back through verfs_view_root_close_any, which
// reads it from the handle.
verfs_handle_t *verfs_view_root_open_any(int *status, int quiet)
{
    trace_called("verfs_view_root_open_any");
    verfs_handle_t *h = verfs_view_root_open_type(DYVWROOT, status);
    if (h == nullptr) h = verfs_view_root_open_type(AUVWROOT, status);
    if (h == nullptr && !quiet) {
        bool first;
        {
            vlthread_locked held(&verfs_ioctl_crit);
            // Either type failing for the first time is enough for one message.
            first = verfs_open_fail_count[DYVWROOT] == 1 || verfs_open_fail_count[AUVWROOT] == 1;
        }
        say_not_installed(first, *status);
    }
    return h;
}

int verfs_view_root_close_type(int vrtype, verfs_handle_t *handle)
{
    trace_called("verfs_view_root_close_type");
    // A handle must be the table entry of the given type, so closing with the wrong type, or with
    // NULL, is refused before any count changes.
    if ((vrtype != DYVWROOT && vrtype != AUVWROOT) || handle != &verfs_handle[vrtype]) return TBS_ST_EINVAL;
    vlthread_locked held(&verfs_ioctl_crit);
    if (verfs_open_count[vrtype] <= 0) {
        // A close without an open: nothing of the table changes.
        return TBS_ST_EINVAL;
    }
    // After two opens, the first close only lowers the count to 1; the second closes the
    // descriptor and sets fd to -1, so the next open starts afresh.
    if (--verfs_open_count[vrtype] == 0) {
        if (!(handle->fd != -1)) pfm_assert_fail("verfs_handle[vrtype].fd != -1", __FILE__, __LINE__);
        close(handle->fd);
        handle->fd = -1;
    }
    return 0;
}

int verfs_view_root_close(verfs_handle_t *handle)
{
    trace_called("verfs_view_root_close");
    return verfs_view_root_close_type(DYVWROOT, handle);
}

int verfs_view_root_close_any(verfs_handle_t *handle)
{
    trace_called("verfs_view_root_close_any");
    // The pointer is compared with the table before handle->vrtype is read, so a foreign pointer
    // is never followed.
    if (handle != &verfs_handle[DYVWROOT] && handle != &verfs_handle[AUVWROOT]) return TBS_ST_EINVAL;
    return verfs_view_root_close_type(handle->vrtype, handle);
}

// Two results come back: *err is the errno of the control call, or 0, and *status is the status
// word of the command block, which is also returned. Callers should look at both, since the return
// value alone does not show a failed call. The handle must be open and stay open until this
// returns.
int verfs_cmd(verfs_handle_t *handle, int *err, int *status, int cmd, int flags, const verfs_pn_t *pn, void *data,
              uint32_t data_len)
{
    if (IMSG_TRACING("verfs", 3))
        imsg_print(IMSG_TRACE, &_verfs_verfs_msg_table, MSG_CMD, cmd_name(cmd), cmd, pn_text(pn));
    verfs_mcb_t block;
    // Zeroing gives status a defined value of 0 when the call fails before anything is written to
    // the block.
    memset(&block, 0, sizeof block);
    block.cmd = (uint32_t)cmd;
    block.flags = (uint32_t)flags;
    // Copies the descriptor but not the text it points to, so the caller's strings must last until
    // the call returns.
    if (pn != nullptr) block.pname = *pn;
    block.data_len = data_len;
    block.data = data;
    *err = verfs_dev_ioctl(handle->fd, VERFS_IOCTL, &block) == 0 ? 0 : errno;
    *status = block.status;
    return block.status;
}

// The form for a caller that fills its own block. Nothing is cleared or copied here, and the
// command's status is left in block->status for the caller to read.
void verfs_mcb_cmd(verfs_handle_t *handle, verfs_mcb_t *block, int *err)
{
    if (IMSG_TRACING("verfs", 3))
        imsg_print(IMSG_TRACE, &_verfs_verfs_msg_table, MSG_MCB_CMD, cmd_name((int)block->cmd), (int)block->cmd,
                   pn_text(&block->pname));
    *err = verfs_dev_ioctl(handle->fd, VERFS_IOCTL, block) == 0 ? 0 : errno;
}
