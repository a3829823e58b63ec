// Stand-in for the verfs kernel module's control device on hosts without it.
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

#include "lib/verfs/verfs.h"

// ioctl on a control device: the real request for a character device, the
// stand-in's answer for a regular file. Returns 0, or -1 with errno.
int verfs_dev_ioctl(int fd, unsigned long request, verfs_mcb_t *block);
