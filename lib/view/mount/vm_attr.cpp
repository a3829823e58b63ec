// Attributes: what is shown of a node (the server's, with what is held
// here over them), what is held until a file's size goes to the server,
// what is sent, and for how long the kernel may keep each (the one
// lifetime rule).
#include "lib/view/mount/vm_attr.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <optional>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/view/mount/vm_nodes.h"

namespace vm {

namespace {

// A size of a node's on its way to the server, counted in the node's
// sending from construction (with mu held) until end() (with mu held) or
// the guard's own end (mu taken then), so that no failure path leaves it
// counted. A node dropped meanwhile is not touched.
class size_on_way_t {
public:
    size_on_way_t(vmount_t *m, node_t *n) : m_(m), ino_(n != nullptr ? n->ino : 0)
    {
        if (n != nullptr)
            n->sending++;
    }
    ~size_on_way_t()
    {
        if (ino_ == 0)
            return;
        std::lock_guard<std::mutex> g(m_->mu);
        end(find_node(m_, ino_));
    }
    size_on_way_t(const size_on_way_t &) = delete;
    size_on_way_t &operator=(const size_on_way_t &) = delete;
    // The answer is in: n (ino's node, or nullptr) no longer counts it.
    void end(node_t *n)
    {
        if (ino_ != 0 && n != nullptr && n->sending > 0)
            n->sending--;
        ino_ = 0;
    }

private:
    vmount_t *m_;
    uint64_t ino_;
};

} // namespace

struct timespec ts_of(const tbs_timeval_t &t) { return {t.tv_sec, (long)t.tv_usec * 1000}; }

tbs_timeval_t tv_of(const struct timespec &t) { return {(int32_t)t.tv_sec, (int32_t)(t.tv_nsec / 1000)}; }

int id_of(int id) { return id < 0 ? 65534 : id; } // nobody for an id no sid carries

// The stat form of a server's attributes for inode ino.
struct stat stat_of(const view_vstat_t &v, uint64_t ino)
{
    const tbs_fstat_db_t &f = v.fstat;
    struct stat st {};
    mode_t type = S_IFREG;
    switch (f.type) {
    case TBS_FTYPE_DIR: type = S_IFDIR; break;
    case TBS_FTYPE_LNK: type = S_IFLNK; break;
    case TBS_FTYPE_FIFO: type = S_IFIFO; break;
    case TBS_FTYPE_CHR: type = S_IFCHR; break;
    case TBS_FTYPE_BLK: type = S_IFBLK; break;
    default: break;
    }
    st.st_ino = ino;
    st.st_mode = type | (f.mode & 07777);
    st.st_nlink = f.nlink > 0 ? f.nlink : 1;
    st.st_uid = (uid_t)id_of(credutl_sid_to_uid(&f.usid));
    st.st_gid = (gid_t)id_of(credutl_sid_to_gid(&f.gsid));
    st.st_size = (off_t)f.size;
    st.st_blksize = 4096;
    st.st_blocks = (blkcnt_t)((f.size + 511) / 512);
    st.st_atim = ts_of(f.atime);
    st.st_mtim = ts_of(f.mtime);
    st.st_ctim = ts_of(f.ctime);
    return st;
}

struct timespec later(const struct timespec &a, const struct timespec &b) { return ns_between(a, b) > 0 ? b : a; }

// mode without what a write by another than root clears: the set-user bit,
// and the set-group bit where group execute is on.
unsigned without_setid(unsigned mode)
{
    return mode & ~(unsigned)(S_ISUID | ((mode & S_IXGRP) != 0 ? S_ISGID : 0));
}

// Marks n written or cut by another than root. mu is held.
void note_setid_killed(node_t *n)
{
    n->kill_setid = true;
    if ((n->pending.mask & VIEW_SATTR_MODE) && without_setid(n->pending.mode) != n->pending.mode) {
        n->pending.mode = without_setid(n->pending.mode); // a mode held before the write loses them too
        n->pending_gen++;
    }
}

// Whether n's size is newer in its container than in the server's
// attributes the mount knows: written since the server had it, or sent and
// not yet answered (meanwhile the server may still answer the older size).
// mu is held.
bool size_unsent(const node_t &n) { return n.dirty || n.sending > 0; }

// Whether a program must be shown more of n than the server has: changes
// held back, or a size the server's answers may not have yet. mu is held.
bool held_back(const node_t &n) { return n.pending.mask != 0 || size_unsent(n); }

// Whether n holds changes that no call on its way carries. mu is held.
bool unsent(const node_t &n) { return n.pending.mask != 0 || n.dirty; }

// The changes of p (mode, owner, group, times) over st.
void apply_changes(const view_set_attr_t &p, struct stat *st)
{
    if (p.mask & VIEW_SATTR_MODE)
        st->st_mode = (st->st_mode & S_IFMT) | (p.mode & 07777);
    if (p.mask & VIEW_SATTR_USID)
        st->st_uid = (uid_t)id_of(credutl_sid_to_uid(&p.usid));
    if (p.mask & VIEW_SATTR_GSID)
        st->st_gid = (gid_t)id_of(credutl_sid_to_gid(&p.gsid));
    if (p.mask & VIEW_SATTR_ATIME)
        st->st_atim = ts_of(p.atime);
    if (p.mask & VIEW_SATTR_MTIME)
        st->st_mtim = ts_of(p.mtime);
}

// What a program is to see of n: the server's attributes with the changes
// held back over them (set-id bits a write cleared among them), and, when
// written since the server had its size, the container's size and time. mu
// is held.
struct stat shown_attr(const node_t &n)
{
    struct stat st = n.attr;
    const view_set_attr_t &p = n.pending;
    if (n.kill_setid)
        st.st_mode = (st.st_mode & S_IFMT) | without_setid(st.st_mode & 07777);
    apply_changes(p, &st);
    if (p.mask != 0)
        st.st_ctim = later(st.st_ctim, n.pending_at);
    struct stat cs {};
    if (size_unsent(n) && !n.fds.empty() && fstat(n.fds.front(), &cs) == 0) {
        st.st_size = cs.st_size;
        st.st_blocks = cs.st_blocks;
        if (!(p.mask & VIEW_SATTR_MTIME))
            st.st_mtim = cs.st_mtim;
        st.st_ctim = later(st.st_ctim, cs.st_ctim);
    }
    return st;
}

// What a program is to see of n, removed while open: what is known here
// (nothing is left to send it to), with its container's size. mu is held.
struct stat removed_while_open(const node_t &n)
{
    struct stat st = shown_attr(n), cs {};
    if (fstat(n.fds.front(), &cs) == 0) {
        st.st_size = cs.st_size;
        st.st_blocks = cs.st_blocks;
    }
    st.st_nlink = 0;
    return st;
}

double lifetime(const vmount_t &m, const node_t *n, shown_t what)
{
    if (what == shown_t::HELD)
        return 0; // asked again at once, of the server or of what is held here
    const bool names = what == shown_t::NAME || what == shown_t::LISTING;
    const double t = names ? m.opt.entry_timeout : m.opt.attr_timeout;
    if (n == nullptr || (n->synthetic && (names || !n->repo_root)))
        return t; // the mount's own, which never change, and names the server said are absent
    if (what == shown_t::ATTRS && held_back(*n))
        return 0; // newer here than at the server
    return n->cacheable ? t : 0.0;
}

struct timespec wall_now()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// Records a directory's attributes as the answer to a change of its names
// gave them: its getattr is answered from them for as long as the kernel
// keeps cacheable attributes (the kernel forgets a directory's attributes
// at each change of its names, and with permissions checked on each path
// walk would ask at the next one). mu is taken.
void note_dir(vmount_t *m, fuse_ino_t dir, const view_vstat_t &v)
{
    if (v.fstat.type != TBS_FTYPE_DIR)
        return; // not given
    std::lock_guard<std::mutex> g(m->mu);
    node_t *n = find_node(m, dir);
    if (n == nullptr || (n->synthetic && !n->repo_root) || !n->cacheable)
        return;
    n->attr = stat_of(v, dir);
    n->attr_until = mono_after(lifetime(*m, n, shown_t::ATTRS));
}

// Sends sa as ino's changes (setattr) as `as` (else c's identity), on a
// handle found again when the server calls it stale: 0 with the answer in
// rep, or the errno.
int set_attrs(call_t &c, uint64_t ino, const view_set_attr_t &sa, reply_t<view_dir_reply_t> *rep,
              const view_client_cred_t *as)
{
    return with_handle(c, ino, [&](const target_t &t) -> tbs_status_t {
        view_setattr_req_t req{};
        req.file = t.fh;
        req.sattr = sa;
        rep->reset();
        return c.rpc(VIEW_PROC_SETATTR, "setattr", (xdrproc_t)xdr_view_setattr_req_t, &req,
                     (xdrproc_t)xdr_view_dir_reply_t, &rep->r, as);
    });
}

// Takes n's kept container out of its descriptors once nothing is left to
// send from it: the descriptor to close once mu is let go, else -1. mu is
// held.
int take_kept(node_t *n)
{
    if (n->kept_fd < 0 || unsent(*n) || n->sending > 0)
        return -1;
    const int fd = n->kept_fd;
    n->kept_fd = -1;
    std::erase(n->fds, fd);
    return fd;
}

// Sends in one setattr what the server does not have yet of a file: the
// changes held back while it was open for writing, and, when it was written
// since the server last had them, its size and modification time from its
// container (fd, else one of the node's), each with the identity that made
// it. A handle the server calls stale is found again (with_handle). 0 when
// sent, when nothing was held, or when the object is gone (its last name
// was removed here: nothing is left to record the changes in); else the
// errno, with everything held to be sent again, but where no writer is left
// to send it again (none, or only the one being released) and the server
// refused: then what the refused call carried is dropped, said on standard
// error, and the server's attributes hold (0).
int send_changes(call_t &c, uint64_t ino, int fd, bool releasing)
{
    vmount_t *m = c.m();
    view_set_attr_t sa{};
    view_client_cred_t as = c.cred();
    uint64_t gen = 0;
    bool wrote = false, kill_setid = false;
    unsigned mode = 0;
    fileutl_fd_guard copy; // the node's descriptor may be closed by another thread meanwhile
    std::optional<size_on_way_t> on_way;
    {
        std::lock_guard<std::mutex> g(m->mu);
        node_t *n = find_node(m, ino);
        if (n == nullptr || !unsent(*n))
            return 0;
        wrote = n->dirty;
        if (wrote && fd < 0 && !n->fds.empty()) {
            copy.reset(fcntl(n->fds.front(), F_DUPFD_CLOEXEC, 0));
            fd = copy.get();
        }
        n->dirty = false; // a write from here on marks it again
        if (wrote)
            on_way.emplace(m, n); // until answered, the container's size is shown
        sa = n->pending;
        gen = n->pending_gen;
        kill_setid = n->kill_setid;
        mode = n->attr.st_mode & 07777;
        as = sa.mask != 0 ? n->pending_cred : wrote ? n->dirty_cred : c.cred();
    }
    struct stat cs {};
    if (wrote && (fd < 0 || fstat(fd, &cs) != 0)) {
        std::lock_guard<std::mutex> g(m->mu);
        node_t *n = find_node(m, ino);
        if (n != nullptr)
            n->dirty = true;
        on_way->end(n);
        return EIO;
    }
    const bool size_alone = sa.mask == 0;
    if (wrote) {
        sa.mask |= VIEW_SATTR_SIZE;
        sa.size = (uint64_t)cs.st_size;
        if (!(sa.mask & VIEW_SATTR_MTIME)) { // times set after the last write stay
            sa.mask |= VIEW_SATTR_MTIME;
            sa.mtime = tv_of(cs.st_mtim);
        }
    }
    reply_t<view_dir_reply_t> rep((xdrproc_t)xdr_view_dir_reply_t);
    // The server clears the set-id bits of a write sent by another than
    // root; root's are cleared here.
    auto as_sent_by = [&](const view_client_cred_t &who) {
        view_set_attr_t out = sa;
        if (wrote && kill_setid && who.uid == 0 && !(sa.mask & VIEW_SATTR_MODE) && without_setid(mode) != mode) {
            out.mask |= VIEW_SATTR_MODE;
            out.mode = without_setid(mode);
        }
        return out;
    };
    int err = set_attrs(c, ino, as_sent_by(as), &rep, &as);
    // A descriptor open for writing stays so whatever becomes of the file's
    // mode (the kernel checked the right at the open): what its writes left
    // is recorded as the mount's own once the writer may no longer.
    const view_client_cred_t self = mount_self();
    if (err == EACCES && c.answered() && wrote && size_alone && !same_cred(as, self))
        err = set_attrs(c, ino, as_sent_by(self), &rep, &self);
    std::unique_lock<std::mutex> g(m->mu);
    node_t *n = find_node(m, ino);
    if (on_way)
        on_way->end(n);
    if (n == nullptr)
        return err == ESTALE || err == ENOENT ? 0 : err;
    const bool gone = (err == ESTALE || err == ENOENT) && n->unlinked;
    const bool refused = err != 0 && !gone && c.answered() && n->writers <= (releasing ? 1 : 0);
    if (gone) {
        // Removed while open: nothing is left to record the changes in but
        // what the mount knows of the file, for its descriptors.
        apply_changes(sa, &n->attr);
        if (wrote)
            n->attr.st_size = cs.st_size;
    }
    if (err != 0 && !gone && !refused) {
        if (wrote)
            n->dirty = true;
        return err;
    }
    if (refused)
        fprintf(stderr, "lensmount: the changed attributes of %s could not be recorded: %s\n", n->name.c_str(),
                strerror(err));
    if (n->pending_gen == gen)
        n->pending = {}; // else changed meanwhile: sent again with the later change
    if (err == 0) {
        n->attr = stat_of(rep.r.vstat, ino);
        if (!n->dirty)
            n->kill_setid = false; // the server has the write, and cleared the bits
    }
    const int kept = take_kept(n);
    g.unlock();
    if (kept >= 0)
        close(kept);
    return 0;
}

// Asks the server for ino's attributes (getattr, 108) as c's caller, into
// *rep: 0 or the errno.
int get_attrs(call_t &c, uint64_t ino, reply_t<view_getattr_reply_t> *rep)
{
    return with_handle(c, ino, [&](const target_t &t) -> tbs_status_t {
        view_getattr_req_t r{};
        r.file = t.fh;
        rep->reset();
        return c.rpc(VIEW_PROC_GETATTR, "getattr", (xdrproc_t)xdr_view_getattr_req_t, &r,
                     (xdrproc_t)xdr_view_getattr_reply_t, &rep->r);
    });
}

// Whether c's caller may write ino's data, decided as the server decides
// the size a close sends it (root; the owner of a regular file; else the
// write bit of the caller's class), on the attributes the server answers
// now with the changes held here over them, to the caller: the kernel checked those it keeps, which another
// client may have changed since (a chmod through a second mount). The
// protocol has no question of access that changes nothing. 0, EACCES, or
// the call's errno.
int may_write(call_t &c, uint64_t ino)
{
    const view_client_cred_t &who = c.cred();
    if (who.uid == 0)
        return 0;
    reply_t<view_getattr_reply_t> rep((xdrproc_t)xdr_view_getattr_reply_t);
    const int err = get_attrs(c, ino, &rep);
    if (err != 0)
        return err;
    struct stat st = stat_of(rep.r.vstat, ino);
    {
        // A change of mode or owner held here while the file is written is
        // the server's once the size goes: it decides as well.
        std::lock_guard<std::mutex> g(c.m()->mu);
        if (const node_t *n = find_node(c.m(), ino))
            apply_changes(n->pending, &st);
    }
    if (S_ISREG(st.st_mode) && st.st_uid == who.uid)
        return 0;
    const mode_t bit = st.st_uid == who.uid ? S_IWUSR : in_groups(who, st.st_gid) ? S_IWGRP : S_IWOTH;
    return (st.st_mode & bit) != 0 ? 0 : EACCES;
}

// Adds to sa setattr's changes of mode, owner, group and times (to_set, the
// new values in attr; now for a time set to the present).
void add_changes(view_set_attr_t *sa, const struct stat *attr, int to_set, const struct timespec &now)
{
    if (to_set & FUSE_SET_ATTR_MODE) {
        sa->mask |= VIEW_SATTR_MODE;
        sa->mode = attr->st_mode & 07777;
    }
    if (to_set & FUSE_SET_ATTR_UID) {
        sa->mask |= VIEW_SATTR_USID;
        sa->usid = credutl_uid_to_sid((int)attr->st_uid);
    }
    if (to_set & FUSE_SET_ATTR_GID) {
        sa->mask |= VIEW_SATTR_GSID;
        sa->gsid = credutl_gid_to_sid((int)attr->st_gid);
    }
    if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
        sa->mask |= VIEW_SATTR_ATIME;
        sa->atime = tv_of((to_set & FUSE_SET_ATTR_ATIME_NOW) ? now : attr->st_atim);
    }
    if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
        sa->mask |= VIEW_SATTR_MTIME;
        sa->mtime = tv_of((to_set & FUSE_SET_ATTR_MTIME_NOW) ? now : attr->st_mtim);
    }
}

// The changes of setattr a file open for writing may hold until its size
// goes to the server.
constexpr int HOLDABLE = FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID | FUSE_SET_ATTR_SIZE |
                         FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;

// Whether the change to_set (new values in attr) of n, by cred, may be held
// until the file's size goes to the server, so that a file written,
// chmodded, chowned and timed costs one call: n is a file open for writing
// here; a size is cut through a descriptor open for writing; no change by
// another identity is held already; and the server is sure to allow it, as
// only root, or the file's owner setting its times, size, or owner and group
// to its own, are. Anything else goes at once, for the server to answer at
// the call (a non-root owner's mode change too: the view's own permissions
// decide it). mu is held.
bool may_hold(const node_t &n, const view_client_cred_t &cred, const struct stat *attr, int to_set,
              const open_file_t *f)
{
    if (n.writers <= 0 || !n.have_fh || n.synthetic || !S_ISREG(n.attr.st_mode) || (to_set & ~HOLDABLE) != 0)
        return false;
    if ((to_set & FUSE_SET_ATTR_SIZE) && (f == nullptr || !f->writable))
        return false;
    if (n.pending.mask != 0 && !same_cred(n.pending_cred, cred))
        return false;
    if (cred.uid == 0)
        return true;
    return n.attr.st_uid == cred.uid && !(to_set & FUSE_SET_ATTR_MODE) &&
           (!(to_set & FUSE_SET_ATTR_UID) || attr->st_uid == cred.uid) &&
           (!(to_set & FUSE_SET_ATTR_GID) || in_groups(cred, attr->st_gid));
}

// Holds the change to_set of ino when may_hold allows: -1 when it does not,
// else 0 with *shown what the file now shows, or the errno of cutting its
// container.
int hold_change(call_t &c, fuse_ino_t ino, const struct stat *attr, int to_set, const open_file_t *f,
                struct stat *shown)
{
    vmount_t *m = c.m();
    std::lock_guard<std::mutex> g(m->mu);
    node_t *n = find_node(m, ino);
    if (n == nullptr || !may_hold(*n, c.cred(), attr, to_set, f))
        return -1;
    const struct timespec now = wall_now();
    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (ftruncate(f->fd, attr->st_size) != 0)
            return errno;
        n->dirty = true;
        n->dirty_cred = c.cred();
        n->pending.mask &= ~VIEW_SATTR_MTIME; // the cut's time, unless this call sets one
        if (c.cred().uid != 0)
            note_setid_killed(n);
    }
    if (to_set & FUSE_SET_ATTR_MODE)
        n->kill_setid = false; // a mode set after the write stands
    add_changes(&n->pending, attr, to_set, now);
    if (n->pending.mask != 0) {
        n->pending_cred = c.cred();
        n->pending_at = now;
    }
    n->pending_gen++;
    *shown = shown_attr(*n);
    return 0;
}

// Marks ino written after a cut of its container that the server may not
// have heard of (its call got no answer), so that its size goes from the
// container at the next chance, with cred. Only while a descriptor of the
// container is open to send it from: a cut by path with none open follows
// the server's naming of the container at once, and a server gone between
// the two calls is left to the call's failure. mu is taken.
void keep_cut(vmount_t *m, uint64_t ino, const view_client_cred_t &cred)
{
    std::lock_guard<std::mutex> g(m->mu);
    node_t *n = find_node(m, ino);
    if (n == nullptr || n->fds.empty())
        return;
    n->dirty = true;
    n->dirty_cred = cred;
}

// Whether the mode change to_set (new mode in attr) of n by cred is the
// kernel clearing the set-id bits for a write or cut by another than root:
// it comes as a mode change made by the writer, and only takes those bits
// away (a chmod by another than the owner never comes: the kernel refuses
// it). mu is held.
bool clears_setid_for_write(const node_t &n, const view_client_cred_t &cred, const struct stat *attr, int to_set)
{
    constexpr unsigned SETID = S_ISUID | S_ISGID;
    const unsigned was = shown_attr(n).st_mode & 07777, now = attr->st_mode & 07777;
    return (to_set & FUSE_SET_ATTR_MODE) && cred.uid != 0 && n.attr.st_uid != cred.uid && S_ISREG(n.attr.st_mode) &&
           now != was && (now | SETID) == (was | SETID) && (now & ~was) == 0;
}

} // namespace vm
