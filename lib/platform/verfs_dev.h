// The verfs kernel module's control device: the control block that carries
// every command through its one ioctl request, and a stand-in for the device
// on hosts without it.
//
// The control block holds pointers. On a 32-bit build it is the 44-byte
// kernel block of request 0xc02c4d65; on a 64-bit build it has its native
// layout (64 bytes) and the request number is derived from that size, as
// the kernel module of such a build expects. Data records are passed with
// their own sizes (sizeof(verfs_strbuf_t), sizeof(verfs_pn_t)).
//
// A control device that is a character device is the real one and gets the
// real ioctl. A regular file in its place is a stand-in device: its text
// holds the answers, one "key=value" per line:
//
//     viewtag_dir=/view       GET_VIEWTAG_DIR answers /view
//     vxsuffix=@@             GET_VXSUFFIX answers @@
//     viewtag=<tag>           a view tag that RMVIEWTAG may remove (repeatable)
//     refuse=<cmd>            the ioctl fails with EIO for that command
//
// A missing key answers ENOENT in the status word, the buffer untouched; an
// empty value answers an empty text. RMVIEWTAG removes the line of
// the tag named in its data record (status 0) or answers ENOENT; any other
// command answers EINVAL in the status word.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>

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

// Commands the system issues.
#define VERFS_CMD_RMVIEWTAG 8
#define VERFS_CMD_GET_VIEWTAG_DIR 11
#define VERFS_CMD_GET_VXSUFFIX 20

// ioctl on a control device: the real request for a character device, the
// stand-in's answer for a regular file. Returns 0, or -1 with errno.
int verfs_dev_ioctl(int fd, unsigned long request, verfs_mcb_t *block);
