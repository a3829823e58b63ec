// Attributes as records: what a program is shown of a node (the server's
// attributes with what is held here over them), the changes held while a
// file is open for writing until its size goes to the server, and the one
// rule of how long the kernel may keep a name or attributes. Below the node
// table; what goes to the server is vm_send's.
#pragma once

#include <sys/stat.h>

#include "lib/view/mount/vm_call.h"

namespace vm {

// What an answer shows the kernel, for the lifetime rule.
enum class shown_t {
    NAME,  // that a name names the node (an entry)
    ATTRS, // the node's attributes as shown_attr gives them
    HELD,  // attributes the server did not give: made or held here (a change
           // held, a link made, a file removed while open, a repository's
           // root as the mount's tree shows it)
    LISTING, // the names a directory's listing from the start brings
};
// The lifetime rule: how long, in seconds, the kernel may keep what it is
// shown of n (nullptr: a name the server or the mount's tree says is
// absent). The mount's own directories and absent names: the options'
// lifetimes, entry (names, listings) or attributes; an object's name,
// listing and attributes: the same when the server called the object
// cacheable, else 0; attributes with changes held here, or not the
// server's, 0.
double lifetime(const vmount_t &m, const node_t *n, shown_t what) VLM_REQUIRES(mount_mu);

// The wall clock's time now: the times a change sets (a file's
// modification time), which are data, not decisions.
struct timespec wall_now();
struct timespec ts_of(const tbs_timeval_t &t);
// The protocol's form of a time: seconds outside its 32 bits are clamped
// to its range (with no fraction), never wrapped.
tbs_timeval_t tv_of(const struct timespec &t);
// The stat form of a server's attributes for inode ino.
struct stat stat_of(const view_vstat_t &v, uint64_t ino);
// mode without what a write by another than root clears: the set-user bit,
// and the set-group bit where group execute is on.
unsigned without_setid(unsigned mode);
// Marks n written or cut by another than root.
void note_setid_killed(node_t *n) VLM_REQUIRES(mount_mu);
// Whether n's size is newer in its container than in the server's
// attributes the mount knows: written since the server had it, or sent and
// not yet answered.
bool size_unsent(const node_t &n) VLM_REQUIRES(mount_mu);
// Whether a program must be shown more of n than the server has: changes
// held back, or a size the server's answers may not have yet.
bool held_back(const node_t &n) VLM_REQUIRES(mount_mu);
// Whether n holds changes that no call on its way carries.
bool unsent(const node_t &n) VLM_REQUIRES(mount_mu);
// The changes of p (mode, owner, group, times) over st.
void apply_changes(const view_set_attr_t &p, struct stat *st);
// What a program is to see of n: the server's attributes with the changes
// held back over them (set-id bits a write cleared among them), and, when
// written since the server had its size, the container's size and time.
struct stat shown_attr(const node_t &n) VLM_REQUIRES(mount_mu);
// The mount's count of its own changes' answers now, to be taken before a
// question whose answer take_attrs is to judge. No lock needed.
uint64_t attr_asked(const vmount_t &m);
// Takes v, the server's attributes of n in the answer to a question asked
// at `asked` (attr_asked), unless a change of n's made here was answered
// since: the server may have answered the question first, and what this
// mount changed is newer. Whether taken.
bool take_attrs(node_t *n, const view_vstat_t &v, uint64_t asked) VLM_REQUIRES(mount_mu);
// Takes v, the answer to a change of n's made here (sa, sent at `asked`):
// whole when no other change of n's was answered since it was sent, else
// only what sa set, over what is known. It is then n's last change
// answered.
void take_change(vmount_t *m, node_t *n, const view_vstat_t &v, const view_set_attr_t &sa, uint64_t asked)
    VLM_REQUIRES(mount_mu);
// What a program is to see of n, removed while open: what is known here,
// with its container's size. n has a container open.
struct stat removed_while_open(const node_t &n) VLM_REQUIRES(mount_mu);

// Takes n's kept container out of its descriptors once nothing is left to
// send from it: the descriptor to close once mu is let go, else -1.
int take_kept(node_t *n) VLM_REQUIRES(mount_mu);
// Adds to sa setattr's changes of mode, owner, group and times (to_set, the
// new values in attr; now for a time set to the present).
void add_changes(view_set_attr_t *sa, const struct stat *attr, int to_set, const struct timespec &now);
// Whether the change to_set (new values in attr) of n, by cred, may be held
// until the file's size goes to the server (f: the descriptor it comes
// through, or nullptr).
bool may_hold(const node_t &n, const view_client_cred_t &cred, const struct stat *attr, int to_set,
              const open_file_t *f) VLM_REQUIRES(mount_mu);
// Whether the mode change to_set (new mode in attr) of n by cred is the
// kernel clearing the set-id bits for a write or cut by another than root.
bool clears_setid_for_write(const node_t &n, const view_client_cred_t &cred, const struct stat *attr, int to_set)
    VLM_REQUIRES(mount_mu);

} // namespace vm
