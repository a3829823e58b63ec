// The view's config spec: the text config_spec and its compiled form
// .compiled_spec in the storage directory (the server's current directory).
// The compiled form is installed at start-up and whenever a client reloads
// or stores the spec; the view serves without a spec until one is
// installed. A failed install changes nothing: the spec in force before it
// stays, with its time and version. Each text and each restore is written to
// a temporary file beside its file, synced and renamed over it, so a crash
// leaves either the old or the new file whole.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/platform/fileutl_cp.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"
#include "lib/view/view_ws_text.h"

namespace {

constexpr const char *SPEC_TEXT = "config_spec";
constexpr const char *COMPILED_SPEC = ".compiled_spec";
constexpr const char *BAK_SUFFIX = ".bak";
constexpr const char *TMP_SUFFIX = ".tmp";
constexpr size_t PATH_SIZE = 1024;
// The backups replace an older backup and are on disk before the spec
// files change.
constexpr int BAK_COPY_FLAGS = 0x9015;
static_assert((BAK_COPY_FLAGS & (FILEUTL_CP_REPLACE | FILEUTL_CP_SYNC)) == (FILEUTL_CP_REPLACE | FILEUTL_CP_SYNC));
// Test hook: the database reset of a client's install fails.
constexpr const char *RESET_FAIL_EV = "VLM_TEST_LENSD_SPEC_RESET_FAIL";
// The text procedure 35 gives rule 0.
constexpr std::string_view RULE0_TEXT = "VIEW *";
// Room for any rule's text before it is cut to the client's buffer.
constexpr size_t RULE_TEXT_MAX = 64 * 1024;

tbs_status_t failed(tbs_status_t st)
{
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_CM_SET_FAILED, COMPILED_SPEC, tbs_strerror(st));
    return st;
}

// The storage path the server was started with (tests in one process may
// have none: the current directory).
const char *storage_dir() { return lensd.view_host_path != nullptr && lensd.view_host_path[0] != '\0' ? lensd.view_host_path : "."; }

// "<storage directory>/<name><suffix>" into out: 0 or 1084.
tbs_status_t storage_path(const char *name, const char *suffix, char (&out)[PATH_SIZE])
{
    const int n = snprintf(out, sizeof out, "%s/%s%s", storage_dir(), name, suffix);
    return n < 0 || (size_t)n >= sizeof out ? TBS_ST_ENAMETOOLONG : 0;
}

bool reset_fails()
{
    const char *hook = getenv(RESET_FAIL_EV);
    return hook != nullptr && hook[0] != '\0' && strcmp(hook, "0") != 0;
}

// Makes path hold exactly text, or a copy of the file from when text is
// null: the content goes to path + ".tmp", is synced and renamed over path,
// and the directory is synced. An existing file's permission bits are kept.
// 0, or the errno of the failing step (nothing left under the temporary
// name). -1 for a temporary name that does not fit.
int replace_file(const char *path, const std::string_view *text, const char *from)
{
    char tmp[PATH_SIZE];
    const int n = snprintf(tmp, sizeof tmp, "%s%s", path, TMP_SUFFIX);
    if (n < 0 || (size_t)n >= sizeof tmp)
        return -1;
    struct stat sb;
    const bool keep_mode = lstat(path, &sb) == 0 && S_ISREG(sb.st_mode);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    int err = 0;
    if (text != nullptr) {
        for (size_t done = 0; done < text->size() && err == 0;) {
            const ssize_t w = write(fd, text->data() + done, text->size() - done);
            if (w > 0)
                done += (size_t)w;
            else if (w == 0)
                err = EIO;
            else if (errno != EINTR)
                err = errno;
        }
    } else {
        const int in = open(from, O_RDONLY | O_CLOEXEC);
        if (in < 0 || fileutl_cp_fd(in, fd) != 0)
            err = errno;
        if (in >= 0)
            close(in);
    }
    if (err == 0 && keep_mode && fchmod(fd, sb.st_mode & 07777) != 0)
        err = errno;
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp, path) != 0)
        err = errno;
    if (err != 0) {
        (void)unlink(tmp);
        return err;
    }
    // The rename itself on disk; a directory that cannot be synced (some
    // file systems refuse) does not undo a whole file.
    const int dir = open(storage_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)fsync(dir);
        close(dir);
    }
    return 0;
}

// The installed spec with its time and version.
struct installed_t {
    cfs_t *spec;
    int version;
    tbs_timeval_t time;
};

installed_t installed() { return {lensd.cfs_handle, lensd.view_cm_cfs_version, lensd.cfs_set_time}; }

void put_installed(const installed_t &s)
{
    lensd.cfs_handle = s.spec;
    lensd.view_cm_cfs_version = s.version;
    lensd.cfs_set_time = s.time;
}

// Installs .compiled_spec. With ctx (a client's request): the WRITE check,
// the freeze state's consent and its step afterwards. by_client also arms
// the reset test hook. Every failure but a missing file is printed; the spec
// in force before stays in force on any failure.
tbs_status_t install(view_call_ctx *ctx, uint32_t flags, bool by_client)
{
    tbs_status_t st = 0;
    if (ctx != nullptr) {
        if ((st = acl_check_view_mod(ctx, ACL_CHECK_WRITE)) != 0)
            return failed(st);
        int refuse = 0;
        if ((st = view_frz_ok_to_set_spec(ctx, &refuse)) != 0)
            return failed(st);
        if (refuse != 0) {
            view_frz_state_t state = VIEW_FRZ_STATE_NO_LOAD_RULES;
            (void)view_frz_get_freeze_state(ctx, &state);
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_FRZ_SET_SPEC_REFUSED, view_frz_state_to_str(state));
            return failed(TBS_ST_ERROR);
        }
    }
    if (access(COMPILED_SPEC, R_OK) != 0) {
        if (errno == ENOENT)
            return TBS_ST_NO_CONFIG_SPEC;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPEN_FILE, COMPILED_SPEC, strerror(errno));
        return failed(TBS_ST_LENSD_ERROR);
    }
    cfs_t *spec = nullptr;
    if ((st = cfs_load_compiled(COMPILED_SPEC, &spec)) != 0)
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
        return failed(TBS_ST_LENSD_ERROR);
    }
    const installed_t old = installed();
    put_installed({spec, version, {(int32_t)sb.st_mtime, 0}});
    // Nothing selected under another spec may survive it.
    cache_flush();
    st = by_client && reset_fails() ? TBS_ST_ERROR : view_db_reset();
    if (st == 0 && ctx != nullptr)
        st = view_frz_spec_set(ctx, flags);
    if (st != 0) {
        // Back to the old spec, and nothing the new one selected stays.
        put_installed(old);
        cache_flush();
        (void)cfs_free(&spec);
        return failed(st);
    }
    if (old.spec != nullptr) {
        cfs_t *released = old.spec;
        (void)cfs_free(&released);
    }
    return 0;
}

// A backup of one spec file, made or not.
struct backup_t {
    char file[PATH_SIZE];
    char bak[PATH_SIZE];
    bool made;
};

// Copies each backup made back over its file; says so when one cannot be.
void restore(backup_t (&baks)[2])
{
    for (backup_t &b : baks) {
        if (!b.made)
            continue;
        const int err = replace_file(b.file, nullptr, b.bak);
        if (err != 0) {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_CM_RESTORE_FAILED, b.bak, b.file,
                       err < 0 ? tbs_strerror(TBS_ST_ENAMETOOLONG) : imsg_strerror(err));
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_CM_UNRELIABLE);
        }
    }
}

} // namespace

tbs_status_t view_cm_init(void) { return install(nullptr, 0, false); }

tbs_status_t view_cm_set_spec(view_call_ctx *ctx, uint32_t flags) { return install(ctx, flags, true); }

tbs_status_t view_cm_set_config_spec(view_call_ctx *ctx, const char *text, const char *compiled, uint32_t flags)
{
    tbs_status_t st = 0;
    if (ctx != nullptr && (st = acl_check_view_mod(ctx, ACL_CHECK_WRITE)) != 0)
        return st;
    backup_t baks[2]{};
    const char *const names[2] = {SPEC_TEXT, COMPILED_SPEC};
    for (int i = 0; i < 2; i++)
        if ((st = storage_path(names[i], "", baks[i].file)) != 0 ||
            (st = storage_path(names[i], BAK_SUFFIX, baks[i].bak)) != 0)
            return st;
    const std::string_view texts[2] = {text != nullptr ? text : "", compiled != nullptr ? compiled : ""};

    {
        pfm_inhibited hold;
        for (int i = 0; i < 2 && st == 0; i++) {
            struct stat sb;
            if (lstat(baks[i].file, &sb) != 0)
                continue;
            if (fileutl_cp(baks[i].file, baks[i].bak, BAK_COPY_FLAGS) != 0) {
                const int err = errno;
                imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_COPY, baks[i].file, baks[i].bak,
                           imsg_strerror(err));
                st = tbs_errno2status(err);
            } else {
                baks[i].made = true;
            }
        }
        for (int i = 0; i < 2 && st == 0; i++) {
            const int err = replace_file(baks[i].file, &texts[i], nullptr);
            if (err != 0) {
                imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_WRITE_FILE, baks[i].file,
                           err < 0 ? tbs_strerror(TBS_ST_ENAMETOOLONG) : imsg_strerror(err));
                st = err < 0 ? TBS_ST_ENAMETOOLONG : tbs_errno2status(err);
            }
        }
        if (st != 0) {
            restore(baks);
            return st;
        }
    }
    st = install(ctx, flags, true);
    if (st == 0) {
        for (backup_t &b : baks)
            if (b.made && unlink(b.bak) != 0 && errno != ENOENT)
                imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNLINK_FILE, b.bak,
                           imsg_strerror(errno));
        return 0;
    }
    pfm_inhibited hold;
    restore(baks);
    return st;
}

tbs_status_t view_cm_get_config_spec(view_call_ctx *ctx, char **text, int compiled_wanted, char **compiled)
{
    *text = nullptr;
    if (compiled != nullptr)
        *compiled = nullptr;
    tbs_status_t st = 0;
    if (ctx != nullptr && (st = acl_check_view_mod(ctx, ACL_CHECK_READ)) != 0)
        return st;
    char path[PATH_SIZE];
    if ((st = storage_path(SPEC_TEXT, "", path)) != 0)
        return st;
    char *t = strutl_read(STG_AREA_HEAP, path, 1, 1, 0);
    if (t == nullptr)
        return tbs_errno2status(errno);
    if (compiled_wanted != 0 && compiled != nullptr) {
        if ((st = storage_path(COMPILED_SPEC, "", path)) != 0) {
            stg_free(t);
            return st;
        }
        char *c = strutl_read(STG_AREA_HEAP, path, 1, 1, 0);
        if (c == nullptr) {
            st = tbs_errno2status(errno);
            stg_free(t);
            return st;
        }
        *compiled = c;
    }
    *text = t;
    return 0;
}

tbs_status_t view_spec_rule_format(view_call_ctx *ctx, int rule, int follow, int selector_only, int size,
                                   uint32_t *length, char *buf)
{
    *length = 0;
    tbs_status_t st = ctx != nullptr ? acl_check_view_mod(ctx, ACL_CHECK_READ) : 0;
    if (st != 0)
        return st;
    if (lensd.cfs_handle == nullptr)
        return TBS_ST_NO_CONFIG_SPEC;
    // The number and the buffer size come from the client: neither may make
    // the formatter log an internal error.
    if (rule != CFS_RULE_UNAVAILABLE && rule != CFS_RULE_CHECKEDOUT &&
        (rule < 0 || (uint32_t)rule > lensd.cfs_handle->nrules || (rule > 0 && lensd.cfs_handle->rules[rule] == nullptr)))
        return TBS_ST_ERROR;
    std::vector<char> text(RULE_TEXT_MAX);
    if (rule == 0) {
        memcpy(text.data(), RULE0_TEXT.data(), RULE0_TEXT.size() + 1);
    } else if ((st = cfs_format_rule(lensd.cfs_handle, rule, follow, selector_only, (int)text.size(), text.data())) != 0) {
        return st;
    }
    const size_t len = strlen(text.data());
    if (size <= 0 || len >= (size_t)size)
        return TBS_ST_ENAMETOOLONG;
    memcpy(buf, text.data(), len + 1);
    *length = (uint32_t)len;
    return 0;
}

void view_cm_release(void)
{
    if (lensd.cfs_handle != nullptr)
        (void)cfs_free(&lensd.cfs_handle);
    lensd.cfs_handle = nullptr;
    lensd.view_cm_cfs_version = 0;
}

tbs_status_t view_cm_get_cfs_version(view_call_ctx *, int *version)
{
    if (lensd.cfs_handle == nullptr)
        return TBS_ST_NO_CONFIG_SPEC;
    *version = lensd.view_cm_cfs_version;
    return 0;
}
