// Attributes as records: what a program is shown of a node (the server's
// attributes with what is held here over them), the changes held while a
// file is open for writing until its size goes to the server, getattr's
// rule of what is answered without the server, and the one rule of how long
// the kernel may keep a name or attributes, with the one helper that gives
// every answer its lifetimes. Below the node table; what goes to the server
// is vm_send's.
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
// Fills *a, the kernel's answer about n (nullptr: a name absent, shown
// without attributes), showing st as `attrs` says: n's number, st, and both
// lifetimes by the rule above, the name's and the attributes'. With left
// >= 0, what is shown was decided before to hold that many seconds more
// (an absent name kept, a directory's attributes as a change of its names
// left them): the name, or the attributes, hold that long. Every answer to
// the kernel with an entry or attributes takes its lifetimes from here.
void answer(const vmount_t &m, const node_t *n, const struct stat &st, shown_t attrs, fuse_entry_param *a,
            double left = -1) VLM_REQUIRES(mount_mu);

// The wall clock's time now: the times a change sets (a file's
// modification time), which are data, not decisions.
struct timespec wall_now();
struct timespec ts_of(const tbs_timeval_t &t);
// The protocol's form of a time: seconds outside its 32 bits are clamped
// to its range (with no fraction), never wrapped.
tbs_timeval_t tv_of(const struct timespec &t);
// The attributes of a synthetic directory: read and search for everyone.
struct stat synthetic_attr(const vmount_t *m, const node_t &n) VLM_REQUIRES(mount_mu);
// The stat form of a server's attributes for inode ino.
struct stat stat_of(const view_vstat_t &v, uint64_t ino);
// mode without what a write by another than root clears: the set-user bit,
// and the set-group bit where group execute is on.
unsigned without_setid(unsigned mode);
// Marks n written or cut by another than root.
void note_setid_killed(const node_t *n) VLM_REQUIRES(mount_mu);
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
bool take_attrs(const node_t *n, const view_vstat_t &v, uint64_t asked) VLM_REQUIRES(mount_mu);
// Takes v, the server's attributes of n, whatever was asked since.
void take_attrs_now(const node_t *n, const view_vstat_t &v) VLM_REQUIRES(mount_mu);
// Records whether the server called n's attributes cacheable as it named it.
void note_cacheable(const node_t *n, bool cacheable) VLM_REQUIRES(mount_mu);
// A link of n's made here, or one removed here: its link count as the
// server will have it, until it says.
void note_link_made(const node_t *n) VLM_REQUIRES(mount_mu);
void note_link_gone(const node_t *n) VLM_REQUIRES(mount_mu);
// Whether n's link count is to be asked again (a name removed or replaced
// here since it was last asked), even while it is written.
void note_links_unsure(const node_t *n, bool unsure) VLM_REQUIRES(mount_mu);
// Takes v, the answer to a change of n's made here (sa, sent at `asked`):
// whole when no other change of n's was answered since it was sent, else
// only what sa set, over what is known. It is then n's last change
// answered.
void take_change(vmount_t *m, const node_t *n, const view_vstat_t &v, const view_set_attr_t &sa, uint64_t asked)
    VLM_REQUIRES(mount_mu);
// The getattr rule: a getattr of n answered without the server. The
// mount's own directories as its tree shows them; a file being written
// here with changes or a size the server may not have yet, from what is
// held, which is newer than anything the server has (but once a name of it
// was removed or replaced here, the server is asked for its links, and
// *links_only set: what is held stays so); a directory whose names just
// changed here, as that change left it, for the time left. true with *a;
// false when the server is to be asked.
bool attrs_known(const vmount_t &m, const node_t &n, fuse_entry_param *a, bool *links_only) VLM_REQUIRES(mount_mu);
// What a program is to see of n, removed while open: what is known here,
// with its container's size. n has a container open.
struct stat removed_while_open(const node_t &n) VLM_REQUIRES(mount_mu);

// n's container was written (or cut) by cred: its size and time go to the
// server as cred's. The first, before a write: a time held goes (a write
// after a utimens sets it anew), and set-id bits the write clears with it.
void note_write(const node_t *n, const view_client_cred_t &cred, bool kills_setid) VLM_REQUIRES(mount_mu);
void note_written(const node_t *n, const view_client_cred_t &cred) VLM_REQUIRES(mount_mu);
// n's size is again to be sent (a send of it failed), or is on its way now
// (a write from then on marks it again).
void note_size_unsent(const node_t *n) VLM_REQUIRES(mount_mu);
void note_size_sent(const node_t *n) VLM_REQUIRES(mount_mu);
// The changes held as of gen (pending_gen then) reached the server: they go,
// unless changed since (sent again with the later change).
void note_held_sent(const node_t *n, uint64_t gen) VLM_REQUIRES(mount_mu);
// n's set-id bits are as the server has them (it took the write's size,
// or a mode set since).
void note_setid_cleared(const node_t *n) VLM_REQUIRES(mount_mu);
// Holds the change to_set (new values in attr; now for a time set to the
// present) of n by cred until its size goes (may_hold allowed it; a size
// is already cut in its container).
void hold(const node_t *n, const view_client_cred_t &cred, const struct stat *attr, int to_set,
          const struct timespec &now) VLM_REQUIRES(mount_mu);
// sa (and the size when not negative), a change of n's that no server
// will record (n removed while open), over what is known of n.
void take_gone_change(const node_t *n, const view_set_attr_t &sa, off_t size) VLM_REQUIRES(mount_mu);
// A directory's attributes as the answer to a change of its names gave
// them, to answer its getattr for as long as the kernel keeps cacheable
// attributes; or none (a change whose answer does not give them).
void take_dir_attrs(vmount_t *m, const node_t *n, const view_vstat_t &v) VLM_REQUIRES(mount_mu);
void forget_dir_attrs(const node_t *n) VLM_REQUIRES(mount_mu);
// fd, a container, is open for n (or shared by one more open file), or
// one fewer open file has it.
void note_fd_open(const node_t *n, int fd) VLM_REQUIRES(mount_mu);
void note_fd_closed(const node_t *n, int fd) VLM_REQUIRES(mount_mu);
// Keeps fd, n's container no open file has now, to send n's changes from
// at the next chance (take_kept).
void keep_to_send(const node_t *n, int fd) VLM_REQUIRES(mount_mu);
// Takes n's kept container out of its descriptors once nothing is left to
// send from it: the descriptor to close once mu is let go, else -1.
int take_kept(const node_t *n) VLM_REQUIRES(mount_mu);
// Adds to sa setattr's changes of mode, owner, group and times (to_set, the
// new values in attr; now for a time set to the present).
void add_changes(view_set_attr_t *sa, const struct stat *attr, int to_set, const struct timespec &now);
// Whether the change to_set (new values in attr) of n, by cred, may be held
// until the file's size goes to the server (f: the descriptor it comes
// through, or nullptr).
bool may_hold(const node_t &n, const view_client_cred_t &cred, const struct stat *attr, int to_set,
              const open_file_t *f) VLM_REQUIRES(mount_mu);
// Whether a write to n by f's opener (not root) is to go to the server at
// once: by one not of the file's group, on a file with the set-group bit
// and no group execute. The kernel asks no such bit away, so the server
// takes it away as it records the write's size.
bool outsiders_write(const node_t &n, const open_file_t &f) VLM_REQUIRES(mount_mu);
// Whether the mode change to_set (new mode in attr) of n by cred is the
// kernel clearing the set-id bits for a write or cut by another than root.
bool clears_setid_for_write(const node_t &n, const view_client_cred_t &cred, const struct stat *attr, int to_set)
    VLM_REQUIRES(mount_mu);

} // namespace vm
