// The view's config spec: the text config_spec and its compiled form
// .compiled_spec in the storage directory (the server's current directory).
// The compiled form is installed at start-up and whenever a client reloads
// or stores the spec; the view serves without a spec until one is
// installed. A failed install changes nothing: the spec in force before it
// stays, with its time and version.
//
// A store (procedure 95) writes both texts under staged names beside their
// files, compiled form first, syncs them and installs the spec from the
// staged compiled form; only an accepted spec is renamed into place, the
// compiled form first: that rename is the store's commit. So a store that
// answers an error leaves both files, or their absence, as they were, and a
// kill leaves a staged compiled form (not committed: both staged files go at
// the next start) or a staged text alone (committed: it goes into place).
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
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"
#include "lib/view/view_ws_text.h"

namespace {

constexpr const char *SPEC_TEXT = "config_spec";
constexpr const char *COMPILED_SPEC = ".compiled_spec";
constexpr const char *STAGED_SUFFIX = ".staged";
constexpr size_t PATH_SIZE = 1024;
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

// "<storage directory>/<name><suffix>" into out: 0 or TBS_ST_ENAMETOOLONG.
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

// Syncs the storage directory, so that names made, renamed or removed in it
// are on disk; a directory that cannot be synced (some file systems refuse)
// does not undo what was done.
void sync_storage_dir()
{
    const int dir = open(storage_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)fsync(dir);
        close(dir);
    }
}

// Makes path hold exactly text, synced: created or truncated, with the
// permission bits of mode_of when that is a regular file. 0, or the errno
// of the failing step.
int write_synced(const char *path, std::string_view text, const char *mode_of)
{
    struct stat sb;
    const bool keep_mode = lstat(mode_of, &sb) == 0 && S_ISREG(sb.st_mode);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    int err = 0;
    for (size_t done = 0; done < text.size() && err == 0;) {
        const ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w > 0)
            done += (size_t)w;
        else if (w == 0)
            err = EIO;
        else if (errno != EINTR)
            err = errno;
    }
    if (err == 0 && keep_mode && fchmod(fd, sb.st_mode & 07777) != 0)
        err = errno;
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

// 1 when path exists, 0 when it does not, -1 (errno set) when that cannot
// be told.
int exists(const char *path)
{
    struct stat sb;
    if (lstat(path, &sb) == 0)
        return 1;
    return errno == ENOENT ? 0 : -1;
}

// A spec file and the name its next content is staged under.
struct spec_file_t {
    char path[PATH_SIZE];
    char staged[PATH_SIZE];
};

// Both files of the view's spec, by their paths in the storage directory:
// 0 or TBS_ST_ENAMETOOLONG.
struct spec_files_t {
    spec_file_t text, compiled;

    tbs_status_t build()
    {
        tbs_status_t st = storage_path(SPEC_TEXT, "", text.path);
        if (st == 0)
            st = storage_path(SPEC_TEXT, STAGED_SUFFIX, text.staged);
        if (st == 0)
            st = storage_path(COMPILED_SPEC, "", compiled.path);
        if (st == 0)
            st = storage_path(COMPILED_SPEC, STAGED_SUFFIX, compiled.staged);
        return st;
    }
};

// The status of a system error, said with its message (tbs catalogue index
// msg, with one or two paths).
tbs_status_t file_error(int msg, const char *path, const char *to, int err)
{
    if (to != nullptr)
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, msg, path, to, imsg_strerror(err));
    else
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, msg, path, imsg_strerror(err));
    return tbs_errno2status(err);
}

// Removes a staged file that may be there: 0 or the failure's status (said).
tbs_status_t unstage_one(const char *staged)
{
    if (unlink(staged) != 0 && errno != ENOENT)
        return file_error(TBS_MSG_UNLINK_FILE, staged, nullptr, errno);
    return 0;
}

// Undoes a store before its commit: the staged text goes first, so that a
// staged text is never left alone (which would read as committed).
tbs_status_t unstage(const spec_files_t &f)
{
    tbs_status_t st = unstage_one(f.text.staged);
    if (st == 0)
        st = unstage_one(f.compiled.staged);
    sync_storage_dir();
    return st;
}

// Finishes or undoes a store that a kill or a failed call left half done: a
// staged compiled form means it never reached its commit (both staged files
// go), a staged text alone that it did (the text goes into place). 0 or the
// status of the step that failed (said).
tbs_status_t settle(const spec_files_t &f)
{
    const int compiled = exists(f.compiled.staged);
    if (compiled < 0)
        return file_error(TBS_MSG_ACCESS, f.compiled.staged, nullptr, errno);
    if (compiled > 0)
        return unstage(f);
    const int text = exists(f.text.staged);
    if (text < 0)
        return file_error(TBS_MSG_ACCESS, f.text.staged, nullptr, errno);
    if (text == 0)
        return 0;
    if (rename(f.text.staged, f.text.path) != 0)
        return file_error(TBS_MSG_RENAME, f.text.staged, f.text.path, errno);
    sync_storage_dir();
    return 0;
}

// The file that holds the stored text: the staged text when a committed
// store could not yet put it into place.
const char *stored_text(const spec_files_t &f)
{
    return exists(f.compiled.staged) == 0 && exists(f.text.staged) == 1 ? f.text.staged : f.text.path;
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

// Installs the compiled spec at path (.compiled_spec unless a store's staged
// copy). With ctx (a client's request): the WRITE check, the freeze state's
// consent and its step afterwards. by_client also arms the reset test hook.
// Every failure but a missing file is printed; the spec in force before
// stays in force on any failure. With replaced, the spec in force before is
// handed over there instead of being freed (the caller may yet put it back).
tbs_status_t install(view_call_ctx *ctx, uint32_t flags, bool by_client, const char *path = COMPILED_SPEC,
                     installed_t *replaced = nullptr)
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
            (void)view_frz_get_freeze_state(ctx, &state); // unread: no load rules
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_FRZ_SET_SPEC_REFUSED, view_frz_state_to_str(state));
            return failed(TBS_ST_ERROR);
        }
    }
    if (access(path, R_OK) != 0) {
        if (errno == ENOENT)
            return TBS_ST_NO_CONFIG_SPEC;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPEN_FILE, path, strerror(errno));
        return failed(TBS_ST_LENSD_ERROR);
    }
    cfs_t *spec = nullptr;
    if ((st = cfs_load_compiled(path, &spec)) != 0)
        return failed(st);
    // A spec compiled for another view would select that view's checkouts.
    if (!tbs_uuid_eq(&lensd.view_uuid, &TBS_UUID_NULL) && !tbs_uuid_eq(&spec->view_uuid, &lensd.view_uuid)) {
        char theirs[TBS_UUID_STR_LEN], ours[TBS_UUID_STR_LEN];
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_SPEC_OTHER_VIEW, path,
                   tbs_uuid_to_str(&spec->view_uuid, theirs), tbs_uuid_to_str(&lensd.view_uuid, ours));
        (void)cfs_free(&spec);
        return failed(TBS_ST_ERROR);
    }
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
    if (lstat(path, &sb) != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPEN_FILE, path, strerror(errno));
        (void)cfs_free(&spec);
        return failed(TBS_ST_LENSD_ERROR);
    }
    const installed_t old = installed();
    put_installed({spec, version, {(int32_t)sb.st_mtime, 0}});
    // Nothing selected under another spec may survive it.
    cache_flush();
    st = by_client && reset_fails() ? TBS_ST_ERROR : view_db_reset();
    if (st == 0 && ctx != nullptr)
        st = view_frz_spec_set(ctx, flags, path != COMPILED_SPEC ? path : nullptr);
    if (st != 0) {
        // Back to the old spec, and nothing the new one selected stays.
        put_installed(old);
        cache_flush();
        (void)cfs_free(&spec);
        return failed(st);
    }
    if (replaced != nullptr) {
        *replaced = old;
    } else if (old.spec != nullptr) {
        cfs_t *released = old.spec;
        (void)cfs_free(&released);
    }
    return 0;
}

// Frees a spec no longer in force (none: nothing).
void release(cfs_t *spec)
{
    if (spec != nullptr)
        (void)cfs_free(&spec);
}

} // namespace

tbs_status_t view_cm_init(void)
{
    // A store a kill interrupted is finished or undone first; one that
    // cannot be leaves the committed files as they are.
    spec_files_t files;
    if (files.build() == 0)
        (void)settle(files);
    return install(nullptr, 0, false);
}

tbs_status_t view_cm_set_spec(view_call_ctx *ctx, uint32_t flags) { return install(ctx, flags, true); }

tbs_status_t view_cm_set_config_spec(view_call_ctx *ctx, const char *text, const char *compiled, uint32_t flags)
{
    tbs_status_t st = 0;
    if (ctx != nullptr && (st = acl_check_view_mod(ctx, ACL_CHECK_WRITE)) != 0)
        return st;
    spec_files_t f;
    if ((st = f.build()) != 0)
        return st;

    // Staged: the compiled form first, its presence marking a store that
    // has not reached its commit.
    {
        pfm_inhibited hold;
        if ((st = settle(f)) != 0)
            return st;
        const struct {
            const spec_file_t &file;
            std::string_view text;
        } staged[2] = {{f.compiled, compiled != nullptr ? compiled : ""}, {f.text, text != nullptr ? text : ""}};
        for (const auto &s : staged) {
            const int err = write_synced(s.file.staged, s.text, s.file.path);
            if (err != 0) {
                st = file_error(TBS_MSG_WRITE_FILE, s.file.staged, nullptr, err);
                (void)unstage(f);
                return st;
            }
        }
        sync_storage_dir();
    }

    installed_t replaced{};
    if ((st = install(ctx, flags, true, f.compiled.staged, &replaced)) != 0) {
        pfm_inhibited hold;
        (void)unstage(f);
        return st;
    }

    // The commit: the compiled form into place. Failing, the spec in force
    // before comes back with the files as they were.
    pfm_inhibited hold;
    if (rename(f.compiled.staged, f.compiled.path) != 0) {
        st = file_error(TBS_MSG_RENAME, f.compiled.staged, f.compiled.path, errno);
        release(installed().spec);
        put_installed(replaced);
        cache_flush();
        (void)unstage(f);
        return failed(st);
    }
    release(replaced.spec);
    // Committed: a text that cannot be put into place now waits under its
    // staged name, which reads and the next store or start take for it.
    if (rename(f.text.staged, f.text.path) != 0)
        (void)file_error(TBS_MSG_RENAME, f.text.staged, f.text.path, errno);
    sync_storage_dir();
    return 0;
}

tbs_status_t view_cm_get_config_spec(view_call_ctx *ctx, char **text, int compiled_wanted, char **compiled)
{
    *text = nullptr;
    if (compiled != nullptr)
        *compiled = nullptr;
    tbs_status_t st = 0;
    if (ctx != nullptr && (st = acl_check_view_mod(ctx, ACL_CHECK_READ)) != 0)
        return st;
    spec_files_t f;
    if ((st = f.build()) != 0)
        return st;
    char *t = strutl_read(STG_AREA_HEAP, stored_text(f), 1, 1, 0);
    if (t == nullptr)
        return tbs_errno2status(errno);
    if (compiled_wanted != 0 && compiled != nullptr) {
        char *c = strutl_read(STG_AREA_HEAP, f.compiled.path, 1, 1, 0);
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
