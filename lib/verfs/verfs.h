// Control interface of the versioning file system (verfs): reference-counted
// handles on its two control devices, and commands issued through the
// device's control block (lib/platform/verfs_dev.h).
#pragma once

#include <stdint.h>

#include "lib/platform/verfs_dev.h"

struct imsg_msg_table_t;

// View-root types, which are also the indexes of the handle table.
#define DYVWROOT 0 // dynamic views: "vellum_specdev"
#define AUVWROOT 1 // automatic views: "vellum_rspecdev"

#define VERFS_CMD_NAME_SLOTS 64
extern const char *const verfs_cmd_names[VERFS_CMD_NAME_SLOTS];

// A control-device handle: an entry of the process's table.
struct verfs_handle_t {
    int fd;     // -1 when closed
    int vrtype; // DYVWROOT or AUVWROOT
};

// Opens or shares the handle of a type: the handle, or NULL with *status
// TBS_ST_NOT_OBJECT (device missing, NORVIK_NO_VERFS "TRUE", bad type). *status
// is 0 after a first open and unchanged when an open handle is shared.
verfs_handle_t *verfs_view_root_open_type(int vrtype, int *status);
// The same; when it fails and quiet is 0, prints "not installed" on the
// type's first failure since its last success.
verfs_handle_t *verfs_view_root_open_sil_type(int vrtype, int *status, int quiet);
verfs_handle_t *verfs_view_root_open(int *status);
verfs_handle_t *verfs_view_root_open_no_inherit(int *status);
verfs_handle_t *verfs_view_root_open_no_inherit_type(int vrtype, int *status);
verfs_handle_t *verfs_view_root_open_sil(int *status, int quiet);
// Type 0, else type 1.
verfs_handle_t *verfs_view_root_open_any(int *status, int quiet);

// Releases one reference: 0, or TBS_ST_EINVAL when the handle is not the entry
// of the type.
int verfs_view_root_close_type(int vrtype, verfs_handle_t *handle);
int verfs_view_root_close(verfs_handle_t *handle);
int verfs_view_root_close_any(verfs_handle_t *handle);

// Builds and issues a control block: *err gets 0 or the ioctl's errno; the
// block's status word goes to *status and is returned (meaningful only
// when *err is 0).
int verfs_cmd(verfs_handle_t *handle, int *err, int *status, int cmd, int flags, const verfs_pn_t *pn, void *data,
              uint32_t data_len);
// Issues a block the caller filled; the caller reads its status word.
void verfs_mcb_cmd(verfs_handle_t *handle, verfs_mcb_t *block, int *err);

extern const imsg_msg_table_t _verfs_verfs_msg_table;
