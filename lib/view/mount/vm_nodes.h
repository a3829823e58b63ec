// The node table: the mount's inodes by number, by the identity their
// number derives from and by place (directory and name); the kernel's
// references and forgets; the names the server said are absent; and the
// server's handle of a node, fetched by place when not known yet and found
// again by place when the server calls it stale; and the changes of names
// (mkdir, symlink, create, remove, rename, link), with what their answers
// say of the directory and the object.
#pragma once

#include "lib/view/mount/vm_call.h"

namespace vm {

// A stable number for key, never 0 or 1 and not another key's: the key's
// hash, probed on from there on a collision.
uint64_t number_for(vmount_t *m, const std::string &key) VLM_REQUIRES(mount_mu);
// The node of key, made when new (ino from the key).
const node_t *node_for_key(vmount_t *m, const std::string &key) VLM_REQUIRES(mount_mu);
// ino's node, or nullptr.
const node_t *find_node(vmount_t *m, uint64_t ino) VLM_REQUIRES(mount_mu);
// The node of a synthetic directory for key, made when new, with one
// kernel reference for good: the root (dir null, ino FUSE_ROOT_ID), or
// dir's child name.
const node_t *synthetic_node(vmount_t *m, const node_t *dir, const std::string &name, const std::string &key)
    VLM_REQUIRES(mount_mu);
// Makes n, a synthetic directory, the root of repository repo.
void note_repo_root(const node_t *n, int repo) VLM_REQUIRES(mount_mu);
// One more kernel reference of n's (an entry given to the kernel).
void count_lookup(const node_t *n) VLM_REQUIRES(mount_mu);
// Frees node n.
void drop_node(vmount_t *m, const node_t *n) VLM_REQUIRES(mount_mu);
// The key of name in directory parent, for the tables by place.
std::string place_key(uint64_t parent, const std::string &name);
// Takes n out of the index by place; puts it in at each place it has (its
// place and a file's other names).
void unplace(vmount_t *m, const node_t *n) VLM_REQUIRES(mount_mu);
void place(vmount_t *m, const node_t *n) VLM_REQUIRES(mount_mu);
// Makes (parent, name), where n (attributes as the server now answers) was
// just met, its place; a file with several links keeps the place it had
// among its others. n is out of the index.
void note_place(const node_t *n, uint64_t parent, const std::string &name) VLM_REQUIRES(mount_mu);
// The identity an object's number derives from: its oid, else its place in
// its repository's database.
std::string object_key(const view_vstat_t &v, const view_fhandle_t *fh);
// A number to show for an entry not (yet) looked up: its node's when it has
// one, else what its node would get.
uint64_t ino_hint(vmount_t *m, const view_vstat_t &v) VLM_REQUIRES(mount_mu);

// Records what a reply says of an object met under parent as name: its node, handle (when
// given) and attributes (asked at `asked`: not taken over a change made here answered
// since, see take_attrs); one more kernel reference when counted. Fills e for the reply
// (lifetimes by the rule of vm_attr.h). Its inode number (the node itself may go as soon
// as mu is let go).
uint64_t note_object(vmount_t *m, int repo, uint64_t parent, const std::string &name, const view_fhandle_t *fh,
                     const view_vstat_t &v, uint64_t asked, bool cacheable, bool counted, fuse_entry_param *e)
                         VLM_EXCLUDES(mount_mu);
// Drops n kernel references of ino; a node without any, no open container
// and nothing unsent goes.
void forget_one(vmount_t *m, fuse_ino_t ino, uint64_t n) VLM_EXCLUDES(mount_mu);
// The nodes at a name of a directory follow a rename or removal of the name
// (to 0: removed, or replaced by a rename onto it).
void moved(vmount_t *m, fuse_ino_t from, const char *from_name, fuse_ino_t to, const char *to_name)
    VLM_REQUIRES(mount_mu);
// A removal of name in parent (or a rename onto it) on its way to the
// server, counted from construction to the guard's end (once the mount has
// noted its answer).
class removal_t {
public:
    removal_t(vmount_t *m, uint64_t parent, const std::string &name) VLM_EXCLUDES(mount_mu);
    ~removal_t() VLM_EXCLUDES(mount_mu);
    removal_t(const removal_t &) = delete;
    removal_t &operator=(const removal_t &) = delete;
    // The removal got no answer: it may have been made. What the name names
    // here stays as removed on its way until the server shows it again
    // under a name (a stale handle then means it went).
    void unanswered() const VLM_EXCLUDES(mount_mu);

private:
    vmount_t *m_;
    std::string key_;
};
// Whether a removal of one of n's names is on its way (removal_t), or got
// no answer: a stale handle of n's then means it was removed.
bool removal_on_way(const vmount_t *m, const node_t &n) VLM_REQUIRES(mount_mu);
// n's object is gone: its handle is stale and its place names another
// object or none (removed or replaced, here or by another client). It is
// known by no name from now on; its place is kept as gone_from.
void note_gone(vmount_t *m, const node_t *n) VLM_REQUIRES(mount_mu);
// The node met here as name in parent, or 0 (none, or more than one).
uint64_t node_at(vmount_t *m, uint64_t parent, const char *name) VLM_REQUIRES(mount_mu);
// A name removed or replaced here: the files open here may have lost a link
// (the request names no object).
void links_changed(vmount_t *m) VLM_REQUIRES(mount_mu);

// Forgets that name in parent was absent: a change of that name is being
// made here (whatever its outcome, the server is asked next time).
void forget_absent(vmount_t *m, fuse_ino_t parent, const char *name) VLM_REQUIRES(mount_mu);
// A change of name in parent made here (a create, link or removal of it, a
// rename from or onto it), from construction to the guard's end: at both an
// answer that the name is absent is forgotten (forget_absent), so that a
// lookup the server answered while the change was on its way, before or
// after it was made, is not kept as absent.
class name_change_t {
public:
    name_change_t(vmount_t *m, uint64_t parent, std::string name) VLM_EXCLUDES(mount_mu);
    ~name_change_t() VLM_EXCLUDES(mount_mu);
    name_change_t(const name_change_t &) = delete;
    name_change_t &operator=(const name_change_t &) = delete;

private:
    vmount_t *m_;
    uint64_t parent_;
    std::string name_;
};
// Marks dir, a directory just made here, empty: a name in it that is not
// changed here is absent for an absent name's lifetime from now (never when
// that is 0).
void note_made_dir(vmount_t *m, uint64_t dir) VLM_REQUIRES(mount_mu);
// Whether name in parent is absent as far as the mount knows: answered
// absent, or in a directory made here and not changed here since, and that
// still holds: true with *left its seconds left.
bool absent_still(vmount_t *m, uint64_t parent, const char *name, double *left) VLM_REQUIRES(mount_mu);
// Keeps name in parent as absent for the lifetime of an absent name, unless
// a change of names was made here, or one on its way ended, since
// name_changes was changes (the answer may be older than it).
void note_absent(vmount_t *m, uint64_t parent, const char *name, uint64_t changes) VLM_REQUIRES(mount_mu);

// Whether name is longer than the view's names may be.
bool name_too_long(const char *name);
// Records a directory's attributes as the answer to a change of its names
// gave them: its getattr is answered from them for their lifetime.
void note_dir(vmount_t *m, fuse_ino_t dir, const view_vstat_t &v) VLM_EXCLUDES(mount_mu);

// A node as a call names it.
struct target_t {
    view_fhandle_t fh{};
    int repo = -1;
    bool synthetic = false;
    bool fresh = false;     // the handle was just fetched, with the node's attributes
    bool cacheable = false; // ... which the server called cacheable
    // Found removed (find_by_place): its handle stale and its place naming
    // nothing now, or lost here; or its directory so found. A name looked
    // up or listed in such a directory is not there, as in a removed
    // directory anywhere, where one stale for another cause may name
    // another object now, for the kernel to look up again.
    bool gone = false;
};

// Looks name up in dir (lookup, 3) into rep: 0 or the status. as: asked
// with that identity instead of the call's.
tbs_status_t lookup_name(call_t &c, const target_t &dir, const char *name, reply_t<view_lookup_reply_t> *rep,
                         const view_client_cred_t *as = nullptr) VLM_EXCLUDES(mount_mu);
// The handle of a repository's root, from the server.
tbs_status_t replica_root(call_t &c, int repo, reply_t<view_getattr_reply_t> *rep) VLM_EXCLUDES(mount_mu);
// What ino is, with its server handle: fetched (a repository root's from
// the server, a listed name's by looking it up in its directory) when not
// known yet. 0, ESTALE for a forgotten node or one whose name now names
// another object, or the call's errno.
int resolve(call_t &c, uint64_t ino, target_t *t, int depth = 0) VLM_EXCLUDES(mount_mu);
// A handle the server called stale, made good again: by the server's
// revalidation (a version whose element now selects another version), else
// by finding the object again by its place (find_by_place). true with
// t->fh replaced.
bool revalidate(call_t &c, uint64_t ino, target_t *t, int depth = 0) VLM_EXCLUDES(mount_mu);
// ino's object found by its place: a repository's root from the server,
// any other node by looking its name up in its directory (whose own handle
// is made good again when stale; as the mount itself when ino had a handle
// already), taken only when the name still names the same object. 0 with its handle and attributes recorded, for t as well;
// ESTALE for a node forgotten, without a place, or whose name now names
// another object or none (t->gone when none, or its directory is gone too,
// or its last name went here); or the call's errno.
int find_by_place(call_t &c, uint64_t ino, target_t *t, int depth) VLM_EXCLUDES(mount_mu);

// The changes of names the kernel asks for, made for c's caller: each
// counts as a change of the name while on its way (name_change_t), is
// refused in the mount's own directories (EROFS) and answers ENOENT in a
// directory found removed. One the server did not answer (EIO, EINTR) may
// have been made: the kernel forgets the name and the directory's listing.
// The answer records the directory's attributes (note_dir), the object met
// (note_object) and the places that moved (moved).
//
// mkdir of name in parent with mode: 0 with *e the new entry (counted), or
// the errno.
int make_dir(call_t &c, uint64_t parent, const char *name, mode_t mode, fuse_entry_param *e) VLM_EXCLUDES(mount_mu);
// symlink name in parent to text: as make_dir (ENAMETOOLONG for a text
// longer than the server gives back).
int make_symlink(call_t &c, uint64_t parent, const char *name, const char *text, fuse_entry_param *e)
    VLM_EXCLUDES(mount_mu);
// create of a file or fifo (mode's type; EPERM for any other) as name in
// parent. opening: the file is to be opened (excl: with O_EXCL): a name
// another process made meanwhile answers ESTALE when a lookup finds it, for
// the kernel to look it up again and open what it finds; an answer whose
// file the kernel would refuse (no regular file, a size past what it holds)
// EIO. 0 with *dir parent's handle, *e the new entry (counted) and, when
// given, *rel the name of its container as the server gave it; or the
// errno.
int make_file(call_t &c, uint64_t parent, const char *name, mode_t mode, bool opening, bool excl, target_t *dir,
              fuse_entry_param *e, std::string *rel) VLM_EXCLUDES(mount_mu);
// Takes back name in parent (whose handle is dir), which a create just
// made for c's caller and the mount cannot open: asked as the caller;
// should the server refuse, the name stays and is said in the log.
void unmake(call_t &c, const target_t &dir, fuse_ino_t parent, const char *name) VLM_EXCLUDES(mount_mu);
// remove (111) or, dir_too, rmdir (113) of name in parent: 0 or the errno.
int remove_name(call_t &c, uint64_t parent, const char *name, bool dir_too) VLM_EXCLUDES(mount_mu);
// rename of name in parent onto newname in newparent (EXDEV across
// repositories); a directory renamed onto an empty one replaces it, as on
// local file systems. 0 or the errno.
int rename_name(call_t &c, uint64_t parent, const char *name, uint64_t newparent, const char *newname)
    VLM_EXCLUDES(mount_mu);
// link of ino as newname in newparent (EPERM for the mount's own
// directories, EXDEV across repositories): 0 with *e the entry, showing one
// link more for no time (the server's answer has the directory's
// attributes, not the object's), or the errno.
int link_name(call_t &c, uint64_t ino, uint64_t newparent, const char *newname, fuse_entry_param *e)
    VLM_EXCLUDES(mount_mu);

// The text of ino, a symbolic link, as the server answers c's caller
// (readlink): 0 with *text, or the errno.
int read_link(call_t &c, uint64_t ino, std::string *text) VLM_EXCLUDES(mount_mu);

// Runs fn(t) for ino's handle, once more after a revalidation when the
// server calls the handle stale: 0, or the errno (ESTALE with *gone, when
// given, whether the object was found removed: target_t::gone).
template <class F> int with_handle(call_t &c, uint64_t ino, F &&fn, bool *gone = nullptr)
 VLM_EXCLUDES(mount_mu){
    target_t t;
    int e = resolve(c, ino, &t);
    if (gone != nullptr)
        *gone = t.gone;
    if (e != 0)
        return e;
    if (t.synthetic)
        return EINVAL; // the mount's own directories have no object behind them
    tbs_status_t st = fn(t);
    if (st == TBS_ST_ESTALE && revalidate(c, ino, &t))
        st = fn(t);
    if (gone != nullptr)
        *gone = t.gone;
    return st == 0 ? 0 : c.err(st);
}

} // namespace vm
