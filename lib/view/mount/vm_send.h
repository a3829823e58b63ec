// Attributes to and from the server: a node's attributes asked and set
// (getattr, setattr) on a handle found again when stale, the changes held
// while a file is written and sent in one setattr with its size, the
// server's say before a write, and the order of a change of size: the
// server first, then the container. Above the containers (vm_files) and
// the node table, whose handles it uses; what is shown and held, and for
// how long, is vm_attr's.
#pragma once

#include <sys/stat.h>

#include "lib/view/mount/vm_attr.h"

namespace vm {

// Sends sa as ino's changes (setattr, 109) as `as` (else c's identity), on
// a handle found again when the server calls it stale: 0 with the answer in
// rep, or the errno.
int set_attrs(call_t &c, uint64_t ino, const view_set_attr_t &sa, reply_t<view_dir_reply_t> *rep,
              const view_client_cred_t *as = nullptr) VLM_EXCLUDES(mount_mu);
// Asks the server for ino's attributes (getattr, 108) as c's caller, into
// *rep: 0 or the errno (ESTALE with *gone, when given, whether the object
// was found removed).
int get_attrs(call_t &c, uint64_t ino, reply_t<view_getattr_reply_t> *rep, bool *gone = nullptr) VLM_EXCLUDES(mount_mu);
// Sends in one setattr what the server does not have yet of a file (the
// changes held, its size and time when written), each with the identity
// that made it, once every send of the file's on its way that sets one of
// those fields, or of then (the fields the caller sets next: a truncation's
// size and time), is answered (so that the server takes them in order):
// 0 when sent, when nothing was held, or when the object is
// gone (removed or replaced through the mount, maybe while this call was
// on its way: the changes stay with its descriptors alone); else the errno, with everything held to be sent again, but where
// no writer is left to send it again and the server refused (then it is
// dropped, said on standard error, and 0). fd: a descriptor of its
// container, else -1 (one of the node's). releasing: the call is a
// writer's release.
int send_changes(call_t &c, uint64_t ino, int fd, bool releasing = false, uint32_t then = 0) VLM_EXCLUDES(mount_mu);
// Sends what files whose last release got no answer keep (their sizes and
// held changes, each as the identity that made them), as after a failed
// close: called once the server answers again, so that other clients of the
// view need not wait for the file's next stat or open here. Stops at the
// first the server does not answer.
void send_kept(vmount_t *m) VLM_EXCLUDES(mount_mu);
// The kernel's getattr of ino answered without the server, as attrs_known
// decides: 0 with *a; -1 when the server is to be asked (attrs_for), with
// *links_only; ESTALE for a node forgotten.
int attrs_held(vmount_t *m, uint64_t ino, fuse_entry_param *a, bool *links_only) VLM_EXCLUDES(mount_mu);
// Answers the kernel's getattr of ino for c's caller from the server (fd:
// the descriptor it comes through, or -1): what is held here sent first,
// unless only its links are asked for (links_only); a name met in a
// listing and looked up now answers with what that brought. A file removed
// through the mount or while open here (a directory found removed while
// open) shows as last known, without links. 0 with *a, or the errno
// (ESTALE for a node forgotten).
int attrs_for(call_t &c, uint64_t ino, int fd, bool links_only, fuse_entry_param *a) VLM_EXCLUDES(mount_mu);
// Whether c's caller may write ino's data, decided as the server decides
// the size a close sends it, on the attributes the server answers now with
// the changes held here over them: 0, EACCES, or the call's errno.
int may_write(call_t &c, uint64_t ino) VLM_EXCLUDES(mount_mu);
// Holds the change to_set of ino when may_hold allows: -1 when it does not,
// else 0 with *a the answer of what the file now shows, or the errno of
// cutting its container.
int hold_change(call_t &c, fuse_ino_t ino, const struct stat *attr, int to_set, const open_file_t *f,
                fuse_entry_param *a) VLM_EXCLUDES(mount_mu);
// Makes the kernel's setattr of ino for c's caller: to_set, the new values
// in attr, through f (the open file it comes through, or nullptr). The
// kernel's clearing of set-id bits for a write is taken as the write's; a
// change a file being written may hold is held (hold_change); else what is
// held goes first, then the change to the server, and a size cuts the
// container only once the server took it (a descriptor open for writing
// cuts as its writes go, as the mount when the caller no longer may). A file
// removed through the mount while open keeps the change here. 0 with *a the
// answer (attributes and their lifetime), else the errno: EROFS for the
// mount's own directories or a version's size; EIO or EINTR (no answer: it
// may be made) has the kernel forget the attributes.
int change_attrs(call_t &c, uint64_t ino, const struct stat *attr, int to_set, const open_file_t *f,
                 fuse_entry_param *a) VLM_EXCLUDES(mount_mu);
// Marks ino written after a cut of its container that the server may not
// have heard of, while a descriptor of it is open to send its size from.
void keep_cut(vmount_t *m, uint64_t ino, const view_client_cred_t &cred) VLM_EXCLUDES(mount_mu);

// Cuts ino's container, open for writing as fd, to the server's size of now
// when nothing written through this mount is on its way to the server (no
// other writer, no size unsent or kept): bytes past that size were never
// kept (a mount killed before a close, a close that failed) and a file
// grown later shows zeros there. The server is asked only when the
// container is longer than the size last heard. 0, or the call's or the
// cut's errno.
int trim_container(call_t &c, uint64_t ino, int fd) VLM_EXCLUDES(mount_mu);
// Sets ino's container, open for writing as fd, to size once the server
// has taken that size; when it cannot be cut, the server is given back the
// size the container has. 0, or the cut's errno.
int cut_container(call_t &c, uint64_t ino, int fd, off_t size) VLM_EXCLUDES(mount_mu);

// Opens ino's object for fi, as the kernel's open asks for c's caller,
// within the caller's share of the mount's descriptors: a version for
// reading, a view-private file's container as asked, the server having its
// say first when it is to be written (an O_TRUNC is its truncation, any
// other write the check of may_write, and only then is the container cut or
// handed out); an object gone since its name was looked up as a local file
// system opens one (open_gone). fi's open file recorded, with whether the
// kernel keeps its cache (keeps_cache); what a close could not send goes
// now that the server answers. 0, or the errno (EMFILE, ENFILE: the
// caller's or the users' share taken).
int open_file(call_t &c, uint64_t ino, struct fuse_file_info *fi) VLM_EXCLUDES(mount_mu);
// Writes size bytes of data at off into f's container, ino's open file,
// as the kernel's write by caller asks (writepage: a page written back from
// a mapping, which carries no caller), and marks ino written, with whose
// write it is. A write by another than root clears the set-id bits, as on
// a local file system (a mapping's does not); one by a caller not of the
// file's group, on a file with the set-group bit and no group execute, goes
// to the server at once, for it to take the bit away. 0 with *done the
// bytes written (maybe fewer than size), or the errno of a write that wrote
// nothing.
int write_data(vmount_t *m, uint64_t ino, const open_file_t &f, const char *data, size_t size, off_t off,
               bool writepage, uid_t caller, size_t *done) VLM_EXCLUDES(mount_mu);
// Sends what f, ino's open file, leaves unsent, as the kernel's flush asks
// (nothing for a file open for reading): 0 or the errno.
int flush_file(vmount_t *m, uint64_t ino, const open_file_t &f) VLM_EXCLUDES(mount_mu);
// Syncs ino's container, open as fd, to its disk (datasync: its data
// alone), then sends what is unsent of ino as c's caller (fsync): 0 or the
// errno.
int sync_file(call_t &c, uint64_t ino, int fd, bool datasync) VLM_EXCLUDES(mount_mu);
// The server's answers so far, to be taken before an operation that talks
// to it (then_answered).
uint64_t answers_now(const vmount_t &m);
// Once the server has answered since answers_now gave before, sends what
// files closed while it was away keep (send_kept): their sizes go at the
// next chance, whichever file the operation was for.
void then_answered(vmount_t *m, uint64_t before) VLM_EXCLUDES(mount_mu);
// Releases f, ino's open file, for the kernel: what a writer (or the last
// open file) leaves unsent goes first, in rounds for changes made while one
// was on its way; then close_file. 0, or the errno of the send (what it
// failed to send is kept to send from the container).
int release_file(vmount_t *m, uint64_t ino, open_file_t *f) VLM_EXCLUDES(mount_mu);

} // namespace vm
