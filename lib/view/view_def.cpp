// The view definition file ".view".
#include "lib/view/view_def.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/platform/rgy.h"
#include "lib/platform/server_ident.h"
#include "lib/platform/tbs_text_mode.h"
#include "lib/view/view_msg.h"

namespace {

// These are the six characters isspace accepts in the C locale, tested by hand so that neither the
// locale nor a char with its high bit set changes how a line is split.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The key comes from the file: shown escaped, never raw.
void unexpected(const char *key)
{
    // Leaves four output characters for each byte of the longest line, plus the terminator: 4 *
    // 1023 + 1 = 4093.
    char shown[4 * VIEW_DEF_LINE_MAX + 1];
    imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_UNEXPECTED_OPTION,
               strutl_escape_ctl(shown, key, sizeof shown));
}

// Applies one setting line (modified in place).
void parse_setting(char *line, view_definition_info_t *info)
{
    // The line is split in place into key and value. For "-cache 4096" the blank becomes a NUL,
    // key is "-cache" and value "4096". Without a value, value points at the terminating NUL, so
    // the branches below read an empty string. An empty line gives an empty key and ends in the
    // unexpected-option warning.
    char *key = line;
    while (*key != '\0' && is_space(*key))
        key++;
    char *value = key;
    while (*value != '\0' && !is_space(*value))
        value++;
    if (*value != '\0')
        *value++ = '\0';
    if (strcmp(key, "-readonly") == 0) {
        info->readonly = 1;
    } else if (strcmp(key, "-cache") == 0) {
        while (*value != '\0' && is_space(*value))
            value++;
        // Base 0 takes decimal, 0x hex and leading-0 octal, so "0x100000" gives 1048576. Text
        // without digits gives 0, which the writer treats as not set.
        info->cache_size = (int)strtol(value, nullptr, 0);
    } else if (strcmp(key, "-textmode") == 0) {
        // Only the one separator after the key has been consumed here, which matches the single
        // space the writer puts out.
        if (tbs_str_to_text_mode(value, &info->text_mode) != 0) {
            // 0 is the value the writer leaves out, so a mode that was not recognised is gone
            // after the next rewrite.
            info->text_mode = 0;
            unexpected(key);
        }
    } else if (strcmp(key, "-vmode") == 0) {
        // The view's own mode, in octal as written: who may use the view,
        // apart from its storage directory's bits, which guard the storage.
        while (*value != '\0' && is_space(*value))
            value++;
        char *end = nullptr;
        // The whole value must be octal digits: "0755" is taken, "0788" stops at the 8 and is
        // refused, and "10000" is 4096, one above 07777. A negative or overflowing number comes
        // back huge and fails the same range test.
        const unsigned long v = strtoul(value, &end, 8);
        if (end == value || *end != '\0' || v > 07777) {
            unexpected(key);
        } else {
            // A separate flag is needed because mode 0 is a legal setting: "-vmode 0000" must
            // survive a read and a rewrite.
            info->mode_present = 1;
            info->mode = (int)v;
        }
    } else if (strcmp(key, "-snapshot") == 0 || strcmp(key, "-static") == 0) {
        // Both spellings set the same field; the writer puts out only "-snapshot".
        info->snapshot = 1;
    } else if (strcmp(key, "-snapshot_uses_slinks") == 0) {
        info->uses_slinks = 1;
    } else if (strcmp(key, "-snapshot_uses_hardlinks") == 0) {
        info->uses_hardlinks = 1;
    } else if (strcmp(key, "-nshareable_dos") == 0) {
        info->nshareable_dos = 1;
    } else if (strcmp(key, "-sumview") == 0) {
        info->sumview = 1;
    } else if (strcmp(key, "-webview") == 0) {
        info->webview = 1;
    } else if (strcmp(key, "-automatic") == 0) {
        info->automatic = 1;
    } else if (strcmp(key, "-ptime") == 0) {
        info->ptime = 1;
    } else if (strcmp(key, "-snapshot_hijacked_mode") == 0) {
        while (*value != '\0' && is_space(*value))
            value++;
        unsigned long v = strtoul(value, nullptr, 0);
        // Judges the low 32 bits as a signed number, so 0 to 3 pass, while "5" and "-1" are
        // reported and become 0.
        if ((int32_t)(uint32_t)v < 0 || (int32_t)(uint32_t)v >= 4) {
            v = 0;
            unexpected(key);
        }
        info->hijacked_mode = (unsigned)v;
    } else {
        // An unknown key is only a warning, so the settings after it are still applied.
        unexpected(key);
    }
}

// Reads one line of at most 1023 characters without its newline: 1, 0 at end
// of file, -1 on a read error.
int read_line(FILE *f, char *buf)
{
    // The size counts the terminating NUL, so one call takes at most 1023 characters; what is left
    // of a longer line comes back on the next call.
    if (fgets(buf, VIEW_DEF_LINE_MAX + 1, f) == nullptr)
        return ferror(f) ? -1 : 0;
    // strcspn gives the full length when there is no newline, so a last line without one is left
    // as it is.
    buf[strcspn(buf, "\n")] = '\0';
    return 1;
}

// Status 0 means success to every caller, so a failure that left errno at 0 has to be turned into
// an error here.
tbs_status_t errno_status(int err) { return err == 0 ? TBS_ST_ERROR : tbs_errno2status(err); }

} // namespace

tbs_status_t view_read_definition_info_file(const char *path, view_definition_info_t *info)
{
    // Cleared before anything can fail, so after an error the caller holds null strings and zero
    // settings.
    memset(info, 0, sizeof *info);
    pfm_inhibited inh;
    // Read with privilege at start-up, on the owner's behalf: a link, a fifo
    // or a file of another user is refused, naming the file only.
    const char *why = nullptr;
    const int fd = fileutl_open_dir_owned(path, &why);
    if (fd < 0) {
        // Taken before the message is printed, since printing may change errno.
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPEN_FILE, path, why);
        return errno_status(err);
    }
    // The descriptor now belongs to the callee, which closes it on success and on failure.
    return view_read_definition_info_fd(fd, path, info);
}

tbs_status_t view_read_definition_info_fd(int fd, const char *path, view_definition_info_t *info)
{
    memset(info, 0, sizeof *info);
    FILE *f = fdopen(fd, "r");
    if (f == nullptr) {
        const int err = errno;
        // A failed fdopen leaves the descriptor open, so it is closed by hand; once fdopen
        // succeeds, fclose closes it.
        close(fd);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPEN_FILE, path, imsg_strerror(err));
        return errno_status(err);
    }
    // The header lines stay in local buffers until the whole file has been accepted, so the error
    // paths before the copies have no heap strings to release.
    char head[3][VIEW_DEF_LINE_MAX + 1];
    char line[VIEW_DEF_LINE_MAX + 1];
    tbs_status_t st = 0;
    int rc = 1;
    int nhead = 0;
    while (st == 0 && nhead < 3 && (rc = read_line(f, head[nhead])) > 0) {
        if (nhead == 1 && tbs_str_to_uuid(head[1], &info->uuid) != 0) {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_INVALID_DEF, path, "line 2 is not a view uuid");
            st = TBS_ST_ERROR;
        }
        nhead++;
    }
    // Runs only with all three header lines present. Otherwise the condition stops before
    // read_line, and rc keeps the first loop's result: 0 for end of file, -1 for a read error.
    while (st == 0 && nhead == 3 && (rc = read_line(f, line)) > 0)
        parse_setting(line, info);
    // Saved before fclose, which may overwrite the reason for a read error.
    int err = errno;
    fclose(f);
    if (st == 0 && rc < 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_READ_FILE, path, imsg_strerror(err));
        st = errno_status(err);
    } else if (st == 0 && nhead < 3) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_INVALID_DEF_EOF, path);
        st = TBS_ST_ERROR;
    }
    if (st == 0) {
        info->line1 = stg_strdup(head[0]);
        info->host = stg_strdup(head[2]);
        if (info->line1 == nullptr || info->host == nullptr) {
            // Either copy failing drops both, so the caller never gets info with just one of the
            // strings.
            view_free_definition_info(info);
            st = TBS_ST_SYNCMGR_NOMEM;
        }
    }
    return st;
}

tbs_status_t view_get_definition_info(const char *storage_dir, view_definition_info_t *info)
{
    char path[1024];
    // snprintf returns the length it wanted, so a result of 1024 or more means truncation. With
    // "/.view" added, storage_dir may have up to 1017 characters.
    if (snprintf(path, sizeof path, "%s/%s", storage_dir, VIEW_DEF_FILE) >= (int)sizeof path) {
        memset(info, 0, sizeof *info);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_SMALL);
        return TBS_ST_ENAMETOOLONG;
    }
    // The probe only chooses the "isn't a view" message and TBS_ST_NOT_FOUND. Any other access
    // error falls through to the open, which reports its own reason.
    if (access(path, F_OK) != 0 && errno == ENOENT) {
        memset(info, 0, sizeof *info);
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_NOT_A_VIEW, storage_dir, imsg_strerror(ENOENT));
        return TBS_ST_NOT_FOUND;
    }
    pfm_inhibited inhibited;
    tbs_status_t st = view_read_definition_info_file(path, info);
    return st;
}

tbs_status_t view_free_definition_info(view_definition_info_t *info)
{
    stg_free(info->line1);
    stg_free(info->host);
    // Nulling the pointers leaves nothing dangling in a structure that the caller may go on using.
    info->line1 = nullptr;
    info->host = nullptr;
    return 0;
}

tbs_status_t view_get_uuid_from_pname(const char *storage_dir, tbs_uuid_t *uuid)
{
    view_definition_info_t info;
    tbs_status_t st = view_get_definition_info(storage_dir, &info);
    if (st == 0) {
        *uuid = info.uuid;
        // The uuid was copied by value, so the strings can go at once. On failure *uuid is left
        // untouched.
        view_free_definition_info(&info);
    }
    return st;
}

tbs_status_t view_get_is_ws_from_pname(const char *storage_dir, int *is_snapshot)
{
    view_definition_info_t info;
    tbs_status_t st = view_get_definition_info(storage_dir, &info);
    if (st == 0) {
        *is_snapshot = info.snapshot;
        // As with the uuid above, only the flag outlives info, and *is_snapshot is not written on
        // failure.
        view_free_definition_info(&info);
    }
    return st;
}

tbs_status_t view_create_definition_info_file(const char *path, const view_definition_info_t *info)
{
    pfm_inhibited inh;
    FILE *f = fopen(path, "w");
    bool ok = f != nullptr;
    char uuid_text[TBS_UUID_STR_LEN];
    // Remembers the first failed write. The fprintf in the argument runs even after a failure, but
    // its result can no longer turn ok back to true.
    auto put = [&](int rc) { ok = ok && rc >= 0; };
    if (ok) {
        put(fprintf(f, "%s\n%s\n%s\n", info->line1 ? info->line1 : "", tbs_uuid_to_str(&info->uuid, uuid_text),
                    info->host ? info->host : ""));
        // From here only settings that are set are written; the reader clears info first, so an
        // absent line reads back as 0.
        if (info->readonly)
            put(fprintf(f, "%s\n", "-readonly"));
        if (info->text_mode != 0)
            put(fprintf(f, "%s %s\n", "-textmode", tbs_text_mode_to_str(info->text_mode)));
        if (info->cache_size != 0)
            put(fprintf(f, "%s %lu\n", "-cache", (unsigned long)(unsigned)info->cache_size));
        // Tests the flag and not the value, so mode 0 is written too. The four octal digits match
        // the reader's base 8.
        if (info->mode_present)
            put(fprintf(f, "%s %04o\n", "-vmode", (unsigned)info->mode));
        if (info->snapshot) {
            put(fprintf(f, "%s\n", "-snapshot"));
            // The two link settings are written only for a snapshot view; set without snapshot,
            // they are dropped on a rewrite.
            if (info->uses_slinks)
                put(fprintf(f, "%s\n", "-snapshot_uses_slinks"));
            if (info->uses_hardlinks)
                put(fprintf(f, "%s\n", "-snapshot_uses_hardlinks"));
        }
        if (info->ptime)
            put(fprintf(f, "%s\n", "-ptime"));
        if (info->sumview)
            put(fprintf(f, "%s\n", "-sumview"));
        if (info->webview)
            put(fprintf(f, "%s\n", "-webview"));
        if (info->automatic)
            put(fprintf(f, "%s\n", "-automatic"));
        if (info->nshareable_dos)
            put(fprintf(f, "%s\n", "-nshareable_dos"));
        if (info->hijacked_mode != 0)
            put(fprintf(f, "%s %d\n", "-snapshot_hijacked_mode", (int)info->hijacked_mode));
        // stdio may hold back a write error until the buffer is flushed, so the sync is part of
        // the success test. It also puts the contents on disk before view_set_definition_info
        // renames the file into place.
        if (ok && sysutl_fsync_fptr(f) != 0)
            ok = false;
    }
    int err = errno;
    // The file is closed in either case, but a close error counts only when nothing failed before,
    // so the first reason is the one reported.
    if (f != nullptr && fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    tbs_status_t st = 0;
    if (!ok) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_WRITE_FILE, path, imsg_strerror(err));
        st = errno_status(err);
    }
    return st;
}

tbs_status_t view_set_definition_info(const char *storage_dir, const credutl_sid_credentials_t *owner,
                                      const view_definition_info_t *info)
{
    char path[1024];
    if (snprintf(path, sizeof path, "%s/%s", storage_dir, VIEW_DEF_FILE) >= (int)sizeof path) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_SMALL);
        return TBS_ST_ENAMETOOLONG;
    }
    char tmp[1024];
    // Made in the storage directory itself, so the later rename stays within one file system.
    FILE *tf = fileutl_tmpfile_ext(storage_dir, VIEW_DEF_FILE, nullptr, tmp, sizeof tmp);
    if (tf == nullptr) {
        int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_TEMPFILE, imsg_strerror(err));
        return errno_status(err);
    }
    // Only the name is needed: the writer below opens the file again by path, after its owner and
    // mode have been set.
    fclose(tf);
    tbs_status_t st = server_protect_fsobj(tmp, &owner->user, &owner->group, 07777, 0664);
    if (st != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_CHMOD, tmp, tbs_strerror(st));
        unlink(tmp);
        return st;
    }
    st = view_create_definition_info_file(tmp, info);
    if (st != 0) {
        unlink(tmp);
        return st;
    }
    // Held from here to the return, so the mode change, the rename and the final mode change run
    // as one stretch.
    pfm_inhibited inh;
    struct stat sb;
    if (lstat(path, &sb) == 0) {
        // Adds owner and group write to the old file: 0444 becomes 0664. ENOENT in the other
        // branch is the first creation and no error.
        st = server_protect_fsobj(path, &CREDUTL_SID_DONTCARE, &CREDUTL_SID_DONTCARE, 0, 0220);
        if (st != 0)
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_CHMOD, path, tbs_strerror(st));
    } else if (errno != ENOENT) {
        int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_ACCESS, path, imsg_strerror(err));
        st = errno_status(err);
    }
    // rename replaces the name in one step, so a reader opening .view finds either the old file or
    // the complete new one.
    if (st == 0 && fileutl_rename(tmp, path) != 0) {
        int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_RENAME, tmp, path, imsg_strerror(err));
        st = errno_status(err);
    }
    if (st != 0) {
        // Needed only on failure, since after a successful rename the temporary name no longer
        // exists.
        unlink(tmp);
    } else {
        // Takes the write bits away: 0664 becomes 0444. An error here is returned although the new
        // contents are already in place.
        st = server_protect_fsobj(path, &CREDUTL_SID_DONTCARE, &CREDUTL_SID_DONTCARE, 0222, 0);
        if (st != 0)
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_CHMOD, path, tbs_strerror(st));
    }
    return st;
}

tbs_status_t view_get_view_mode(const char *path, int in_creation, int *mode, int *umask_out)
{
    struct stat sb;
    // lstat looks at path itself and does not follow a link. A directory of mode 0750 gives mode
    // 0750 and umask 027, the group and other bits it lacks.
    if (lstat(path, &sb) != 0) {
        int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_ACCESS, path, imsg_strerror(err));
        return errno_status(err);
    }
    *mode = (int)(sb.st_mode & 0xfff);
    *umask_out = (int)(~sb.st_mode & 077);
    return 0;
}

tbs_status_t view_read_config(const char *storage_dir, tbs_uuid_t *uuid_out, char *tag_out, size_t tag_size,
                              char *path_out, size_t path_size)
{
    // uuid_out is filled first because both registry lookups use it as their key, so it stays set
    // even when a later step fails.
    tbs_status_t st = view_get_uuid_from_pname(storage_dir, uuid_out);
    if (st != 0)
        return st;
    int region = 0;
    st = rgy_get_default_region(&region);
    if (st != 0)
        return st;
    // The lookups fill local buffers, so tag_out and path_out are written only after both have
    // succeeded.
    char tag[64], path[1024];
    st = rgy_getinfo_by_uuid(RGY_CLASS_VIEW_TAG, region, RGY_KEY_VIEW_UUID, uuid_out, sizeof tag, tag, 0, nullptr, 0,
                             nullptr, 0, nullptr);
    if (st != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_RGY_TAG, storage_dir, tbs_strerror(st));
        return st;
    }
    st = rgy_getinfo_by_uuid(RGY_CLASS_VIEW_OBJECT, 0, RGY_KEY_VIEW_UUID, uuid_out, sizeof path, path, 0, nullptr, 0,
                             nullptr, 0, nullptr);
    if (st != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_RGY_OBJECT, storage_dir, tbs_strerror(st));
        return st;
    }
    // A size of 0 must skip the copy, because tag_size - 1 would wrap to a huge index.
    if (tag_size > 0) {
        strncpy(tag_out, tag, tag_size);
        // strncpy adds no NUL when the source fills the buffer: with tag_size 4, "build" is cut to
        // "bui" by this line.
        tag_out[tag_size - 1] = '\0';
    }
    if (path_size > 0) {
        strncpy(path_out, path, path_size);
        path_out[path_size - 1] = '\0';
    }
    return 0;
}

char *view_abs_storage_path(const char *dir)
{
    std::string home = dir;
    // An empty name counts as relative as well. With /srv as working directory, "views/a" becomes
    // "/srv/views/a"; "." and ".." parts are kept as written. If getcwd fails, the name is copied
    // unchanged.
    if (home.empty() || home[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr)
            home = std::string(cwd) + "/" + home;
    }
    return stg_strdup(home.c_str());
}
