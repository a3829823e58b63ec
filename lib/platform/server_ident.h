// Server identity, the ".pid" lock and storage-object protection: a stand-in
// of our own for the product line's server library.
//
// Identity: a server started as root takes on the owner and group of its
// storage directory (the group list of that user when it has a name); one
// started by another user keeps its identity, which must then own the storage.
// The lock is an fcntl write lock on the whole lock file, which holds the
// holder's pid in decimal.
#pragma once

#include <stddef.h>

#include "lib/ks/cred/credutl.h"
#include "lib/tbs/tbs_status.h"

// Takes on the identity of the owner of path: 0, TBS_ST_EACCES when not root
// and not the owner, or the errno status of the failing call.
tbs_status_t server_establish_identity_substituted(const char *path, int use_whole);
// As root, becomes the unprivileged user "nobody" (uid and gid 65534 when the
// name is unknown); otherwise does nothing. 0 or the errno status.
tbs_status_t server_establish_nonpriv_identity(void);
// The SID credentials of the owner and group of path: 0 or the errno status.
tbs_status_t server_get_ids(const char *path, credutl_sid_credentials_t *out);
// Whether the storage at path is served on this host: 0 when it is (or no
// host is recorded), -1 when the recorded host names another machine; the
// recorded host (registry view object, else line 3 of ".view") goes into
// expected (size bytes).
int server_validate_hostname(const char *path, char *expected, size_t size);
// Checks that path is owned by the credentials' user: 0 with *ok set; when
// not, *report is a heap text (stg_free) saying why. A failing stat gives its status.
tbs_status_t server_check_fsobj_protections(const char *path, const credutl_sid_credentials_t *creds, int mode, int *ok,
                                            char **report);
// Sets owner and group (a DONTCARE or NULL SID leaves each as it is) and
// mode = (mode & ~clear) | set: 0 or the errno status.
tbs_status_t server_protect_fsobj(const char *path, const credutl_sid_t *user, const credutl_sid_t *group,
                                  unsigned clear, unsigned set);
// Takes the lock file at path: its descriptor (0 or more) and the pid written
// into it; -2 with the holder's pid in *holder when another process holds it;
// -1 on any other failure.
int server_lock_set(const char *path, long *holder);
// Releases a lock taken by server_lock_set (the file stays, emptied): 0.
int server_lock_clear(const char *path, int handle);

// --- Storage objects of the view-private pool ----------------------------------------------
//
// Each call acts on one leaf name in the directory dirfd (the caller has
// walked to it) and never follows a symbolic link there. A protection record
// gives the owner (user SID) and group (primary group SID; its group list is
// not used); an id this process may not give away (EPERM) is left as it is,
// and is not offered again on that file system until the process takes on
// another identity here.
// Each returns 0 or an errno value.

// Makes leaf as a new file (kind 0) or directory (kind 1) owned as prot says,
// with exactly mode (no umask): EEXIST when the name is taken (by a link
// too), EINVAL for another kind. Nothing is left behind on failure.
int server_create_fsobj(int dirfd, const char *leaf, const credutl_sid_credentials_t *prot, unsigned mode, int kind);
// Unlinks a file or a symbolic link (the link itself); EISDIR for a directory.
int server_remove_fsobj(int dirfd, const char *leaf);
// Removes leaf with everything below it, never leaving the tree through a
// link (fileutl_rm); flags are kept for the caller's sake and not used.
int server_remove_tree(int dirfd, const char *leaf, int flags);
// Sets owner and group from prot, then mode = (mode & ~clear) | set (clear
// -1 clears every bit). A symbolic link is refused with ELOOP.
int server_protect_fsobj_at(int dirfd, const char *leaf, const credutl_sid_credentials_t *prot, int clear,
                            unsigned set);
