// The view definition file ".view" of a view storage directory: line 1 a
// text kept and written back, line 2 the view uuid, line 3 the host name
// recorded when the view was made, then one setting per line. Also the view's
// mode and umask from its storage directory, and its identity (uuid, tag,
// storage path) from the file and the registry.
#pragma once

#include <stddef.h>

#include "lib/ks/cred/credutl.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

#define VIEW_DEF_FILE ".view"
#define VIEW_DEF_LINE_MAX 1023

struct view_definition_info_t {
    char *line1; // kept and written back unchanged (heap)
    tbs_uuid_t uuid;
    char *host; // line 3 (heap)
    int readonly;
    int cache_size;
    int text_mode;
    int snapshot;
    int ptime;
    int sumview;
    int mode_present;
    int mode;
    int nshareable_dos;
    int uses_slinks;
    int uses_hardlinks;
    unsigned hijacked_mode;
    int webview;
    int automatic;
};

// Parses the file at path: 0, TBS_ST_ERROR for a malformed file, or the status
// of the failing system call (after a message). Unknown settings are reported
// and skipped.
tbs_status_t view_read_definition_info_file(const char *path, view_definition_info_t *info);
// The same from fd, a file already opened (and checked) by the caller, which
// is closed; path names it in messages.
tbs_status_t view_read_definition_info_fd(int fd, const char *path, view_definition_info_t *info);
// Reads storage_dir/.view with signals deferred; a missing file prints
// "%s isn't a view: %s" and gives TBS_ST_NOT_FOUND.
tbs_status_t view_get_definition_info(const char *storage_dir, view_definition_info_t *info);
// Frees and clears the two strings; 0.
tbs_status_t view_free_definition_info(view_definition_info_t *info);
tbs_status_t view_get_uuid_from_pname(const char *storage_dir, tbs_uuid_t *uuid);
tbs_status_t view_get_is_ws_from_pname(const char *storage_dir, int *is_snapshot);
// Writes info to path (created or truncated), synced: 0 or the errno status.
tbs_status_t view_create_definition_info_file(const char *path, const view_definition_info_t *info);
// Replaces storage_dir/.view through a synced temporary file owned by owner
// (mode 0664 while written, 0444 after): 0 or a status; the old file stays
// until the rename.
tbs_status_t view_set_definition_info(const char *storage_dir, const credutl_sid_credentials_t *owner,
                                      const view_definition_info_t *info);
// lstat of path: permission bits (st_mode & 0xfff) and the umask of the unset
// group and other bits (~st_mode & 077): 0 or the errno status.
tbs_status_t view_get_view_mode(const char *path, int in_creation, int *mode, int *umask_out);
// The view's uuid, tag and storage path from .view and the registry: 0 or the
// failing status.
tbs_status_t view_read_config(const char *storage_dir, tbs_uuid_t *uuid_out, char *tag_out, size_t tag_size,
                              char *path_out, size_t path_size);
// The storage directory named on a server's command line as an absolute
// path (a relative one is taken against the working directory, before the
// server changes into the directory): a heap text (stg_free), or NULL when
// out of memory.
char *view_abs_storage_path(const char *dir);
