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
// server's, 0. mu is held.
double lifetime(const vmount_t &m, const node_t *n, shown_t what);
// Fills *a, the kernel's answer about n (nullptr: a name absent, shown
// without attributes), showing st as `attrs` says: n's number, st, and both
// lifetimes by the rule above, the name's and the attributes'. With left
// >= 0, what is shown was decided before to hold that many seconds more
// (an absent name kept, a directory's attributes as a change of its names
// left them): the name, or the attributes, hold that long. Every answer to
// the kernel with an entry or attributes takes its lifetimes from here. mu
// is held.
void answer(const vmount_t &m, const node_t *n, const struct stat &st, shown_t attrs, fuse_entry_param *a,
            double left = -1);

// The wall clock's time now: the times a change sets (a file's
// modification time), which are data, not decisions.
struct timespec wall_now();
struct timespec ts_of(const tbs_timeval_t &t);
// The protocol's form of a time: seconds outside its 32 bits are clamped
// to its range (with no fraction), never wrapped.
tbs_timeval_t tv_of(const struct timespec &t);
// The attributes of a synthetic directory: read and search for everyone.
struct stat synthetic_attr(const vmount_t *m, const node_t &n);
// The stat form of a server's attributes for inode ino.
struct stat stat_of(const view_vstat_t &v, uint64_t ino);
// mode without what a write by another than root clears: the set-user bit,
// and the set-group bit where group execute is on.
unsigned without_setid(unsigned mode);
// Marks n written or cut by another than root. mu is held.
void note_setid_killed(node_t *n);
// Whether n's size is newer in its container than in the server's
// attributes the mount knows: written since the server had it, or sent and
// not yet answered. mu is held.
bool size_unsent(const node_t &n);
// Whether a program must be shown more of n than the server has: changes
// held back, or a size the server's answers may not have yet. mu is held.
bool held_back(const node_t &n);
// Whether n holds changes that no call on its way carries. mu is held.
bool unsent(const node_t &n);
// The changes of p (mode, owner, group, times) over st.
void apply_changes(const view_set_attr_t &p, struct stat *st);
// What a program is to see of n: the server's attributes with the changes
// held back over them (set-id bits a write cleared among them), and, when
// written since the server had its size, the container's size and time. mu
// is held.
struct stat shown_attr(const node_t &n);
// The mount's count of its own changes' answers now, to be taken before a
// question whose answer take_attrs is to judge. No lock needed.
uint64_t attr_asked(const vmount_t &m);
// Takes v, the server's attributes of n in the answer to a question asked
// at `asked` (attr_asked), unless a change of n's made here was answered
// since: the server may have answered the question first, and what this
// mount changed is newer. Whether taken. mu is held.
bool take_attrs(node_t *n, const view_vstat_t &v, uint64_t asked);
// Takes v, the answer to a change of n's made here (sa, sent at `asked`):
// whole when no other change of n's was answered since it was sent, else
// only what sa set, over what is known. It is then n's last change
// answered. mu is held.
void take_change(vmount_t *m, node_t *n, const view_vstat_t &v, const view_set_attr_t &sa, uint64_t asked);
// The getattr rule: a getattr of n answered without the server. The
// mount's own directories as its tree shows them; a file being written
// here with changes or a size the server may not have yet, from what is
// held, which is newer than anything the server has (but once a name of it
// was removed or replaced here, the server is asked for its links, and
// *links_only set: what is held stays so); a directory whose names just
// changed here, as that change left it, for the time left. true with *a;
// false when the server is to be asked. mu is held.
bool attrs_known(const vmount_t &m, const node_t &n, fuse_entry_param *a, bool *links_only);
// What a program is to see of n, removed while open: what is known here,
// with its container's size. n has a container open. mu is held.
struct stat removed_while_open(const node_t &n);

// Takes n's kept container out of its descriptors once nothing is left to
// send from it: the descriptor to close once mu is let go, else -1. mu is
// held.
int take_kept(node_t *n);
// Adds to sa setattr's changes of mode, owner, group and times (to_set, the
// new values in attr; now for a time set to the present).
void add_changes(view_set_attr_t *sa, const struct stat *attr, int to_set, const struct timespec &now);
// Whether the change to_set (new values in attr) of n, by cred, may be held
// until the file's size goes to the server (f: the descriptor it comes
// through, or nullptr). mu is held.
bool may_hold(const node_t &n, const view_client_cred_t &cred, const struct stat *attr, int to_set,
              const open_file_t *f);
// Whether a write to n by f's opener (not root) is to go to the server at
// once: by one not of the file's group, on a file with the set-group bit
// and no group execute. The kernel asks no such bit away, so the server
// takes it away as it records the write's size. mu is held.
bool outsiders_write(const node_t &n, const open_file_t &f);
// Marks n written by whose (kills_setid: by another than root, who clears
// its set-id bits), as a write begins: a modification time held goes, the
// write setting it anew. mu is held.
void note_write(node_t *n, const view_client_cred_t &whose, bool kills_setid);
// Whether the mode change to_set (new mode in attr) of n by cred is the
// kernel clearing the set-id bits for a write or cut by another than root.
// mu is held.
bool clears_setid_for_write(const node_t &n, const view_client_cred_t &cred, const struct stat *attr, int to_set);

} // namespace vm
