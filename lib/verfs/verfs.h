// Control interface of the versioning file system (verfs): reference-counted
// handles on its two control devices and the control block that carries
// every command through its one ioctl request.
//
// The control block holds pointers. On a 32-bit build it is the 44-byte
// kernel block of request 0xc02c4d65; on a 64-bit build it has its native
// layout (64 bytes) and the request number is derived from that size, as
// the kernel module of such a build expects. Data records are passed with
// their own sizes (sizeof(verfs_strbuf_t), sizeof(verfs_pn_t)).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>

struct imsg_msg_table_t;

// A text buffer: the text, its length without the NUL, the buffer's size.
struct verfs_strbuf_t {
    char *s;
    uint32_t len;
    uint32_t size;
};

// A path name: a text buffer and three words that are 0 in every use.
struct verfs_pn_t {
    verfs_strbuf_t str;
    uint32_t spare[3];
};

struct verfs_mcb_t {
    uint32_t cmd;      // command number, 1-based
    uint32_t flags;    // command-specific
    verfs_pn_t pname;  // path name the command applies to (all zero: none)
    uint32_t data_len; // bytes of the data record
    void *data;        // the command's data record in the caller's memory
    int32_t status;    // set by the file system (0 success)
};

#define VERFS_IOCTL _IOWR('M', 0x65, verfs_mcb_t)

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(verfs_strbuf_t) == 12 && sizeof(verfs_pn_t) == 24, "kernel string and path layouts");
static_assert(sizeof(verfs_mcb_t) == 44 && offsetof(verfs_mcb_t, pname) == 8 && offsetof(verfs_mcb_t, data_len) == 32 &&
                  offsetof(verfs_mcb_t, data) == 36 && offsetof(verfs_mcb_t, status) == 40,
              "the control block is the kernel's 44-byte block");
static_assert(VERFS_IOCTL == 0xc02c4d65u, "request number of the 44-byte block");
#else
static_assert(sizeof(verfs_strbuf_t) == 16 && sizeof(verfs_pn_t) == 32, "native string and path layouts");
static_assert(sizeof(verfs_mcb_t) == 64 && offsetof(verfs_mcb_t, pname) == 8 && offsetof(verfs_mcb_t, data_len) == 40 &&
                  offsetof(verfs_mcb_t, data) == 48 && offsetof(verfs_mcb_t, status) == 56,
              "native control block layout");
static_assert(VERFS_IOCTL == 0xc0404d65u, "request number follows the block's size");
#endif

// View-root types, which are also the indexes of the handle table.
#define DYVWROOT 0 // dynamic views: "vellum_specdev"
#define AUVWROOT 1 // automatic views: "vellum_rspecdev"

// Commands the system issues.
#define VERFS_CMD_RMVIEWTAG 8
#define VERFS_CMD_GET_VIEWTAG_DIR 11
#define VERFS_CMD_GET_VXSUFFIX 20

#define VERFS_CMD_NAME_SLOTS 64
extern const char *const verfs_cmd_names[VERFS_CMD_NAME_SLOTS];

// A control-device handle: an entry of the process's table.
struct verfs_handle_t {
    int fd;     // -1 when closed
    int vrtype; // DYVWROOT or AUVWROOT
};

// Opens or shares the handle of a type: the handle, or NULL with *status
// 1003 (device missing, NORVIK_NO_VERFS "TRUE", bad type). *status is 0
// after a first open and unchanged when an open handle is shared.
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

// Releases one reference: 0, or 1072 when the handle is not the entry of the type.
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
