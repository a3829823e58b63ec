// A view as a file system in user space: the libfuse low-level operations
// over the view protocol's client (lib/view/client).
//
// The mount's root holds one directory per path component of the
// repositories' tags, so that a repository tagged /vobs/demo is
// MOUNTPOINT/vobs/demo. Below a repository's root every name is the
// server's: each operation is a call of the view protocol made as the
// calling process's uid, gid and groups, so the server's access checks
// decide. No file data crosses the protocol: a file is read from the
// container the server names (a version's cleartext under the repository's
// storage, a view-private file's container under the view's storage), and a
// view-private file's size and time are sent to the server when it is
// closed, synced or its attributes are asked for while it is being written.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse3/fuse_lowlevel.h>

#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

struct vmount_options_t {
    double entry_timeout; // lifetime of a name the server calls cacheable, in seconds
    double attr_timeout;  // lifetime of cacheable attributes
    int rpc_timeout;      // seconds a call may wait for its reply (then EIO)
    int connections;      // connections to the server, each serving one call at a time
};

// The defaults: 5 s lifetimes, 5 s time-out, 8 connections.
vmount_options_t vmount_default_options(void);

struct vmount_t;

// Finds the view tagged tag (registry and location broker), its storage and the
// repositories registered on this host, and opens the connections. 0 with *out
// set; else the status (TBS_ST_NOT_FOUND: no such view or no server running),
// with a message printed.
tbs_status_t vmount_open(const char *tag, const vmount_options_t *options, vmount_t **out);

// The uuid of the view m serves.
const tbs_uuid_t *vmount_view_uuid(const vmount_t *m);

// The operations; their userdata is the vmount_t.
const struct fuse_lowlevel_ops *vmount_ops(void);

// Gives the mount the session the kernel is told through (names whose
// change got no answer are to be forgotten), from a thread of the mount's
// own; NULL stops that thread. Set while the session's loop runs.
void vmount_set_session(vmount_t *m, struct fuse_session *se);

// Closes the connections and frees everything; NULL is allowed.
void vmount_close(vmount_t *m);
