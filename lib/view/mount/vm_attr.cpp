// Attributes as records: what is shown of a node (the server's, with what
// is held here over them), what is held until a file's size goes to the
// server, and for how long the kernel may keep each (the one lifetime
// rule). What goes to the server is vm_send's.
#include "lib/view/mount/vm_attr.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/file/fileutl.h"

namespace vm {

struct timespec ts_of(const tbs_timeval_t &t) { return {t.tv_sec, (long)t.tv_usec * 1000}; }

tbs_timeval_t tv_of(const struct timespec &t)
{
    // Clamped as the kernel clamps for a file system with 32-bit times: at
    // a bound the fraction goes too.
    if (t.tv_sec >= INT32_MAX)
        return {INT32_MAX, 0};
    if (t.tv_sec <= INT32_MIN)
        return {INT32_MIN, 0};
    return {(int32_t)t.tv_sec, (int32_t)(t.tv_nsec / 1000)};
}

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

struct stat synthetic_attr(const vmount_t *m, const node_t &n)
{
    struct stat st {};
    st.st_ino = n.ino;
    st.st_mode = S_IFDIR | 0555;
    st.st_nlink = 2;
    st.st_blksize = 4096;
    st.st_atim = st.st_mtim = st.st_ctim = m->started;
    return st;
}

struct timespec later(const struct timespec &a, const struct timespec &b) { return ns_between(a, b) > 0 ? b : a; }

// mode without what a write by another than root clears: the set-user bit,
// and the set-group bit where group execute is on.
unsigned without_setid(unsigned mode)
{
    return mode & ~(unsigned)(S_ISUID | ((mode & S_IXGRP) != 0 ? S_ISGID : 0));
}

// Marks n written or cut by another than root.
void note_setid_killed(const node_t *n)
{
    node_attrs_t *own = part_of<node_attrs_t>(n);
    own->kill_setid = true;
    if ((own->pending.mask & VIEW_SATTR_MODE) && without_setid(own->pending.mode) != own->pending.mode) {
        own->pending.mode = without_setid(own->pending.mode); // a mode held before the write loses them too
        own->pending_gen++;
    }
}

// Whether n's size is newer in its container than in the server's
// attributes the mount knows: written since the server had it, or sent and
// not yet answered (meanwhile the server may still answer the older size).
bool size_unsent(const node_t &n) { return n.dirty || n.size_on_way(); }

// Whether a program must be shown more of n than the server has: changes
// held back, or a size the server's answers may not have yet.
bool held_back(const node_t &n) { return n.pending.mask != 0 || size_unsent(n); }

// Whether n holds changes that no call on its way carries.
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
// written since the server had its size, the container's size and time.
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

uint64_t attr_asked(const vmount_t &m) { return m.attr_clock.load(); }

bool take_attrs(const node_t *n, const view_vstat_t &v, uint64_t asked)
{
    if (n->changed_at > asked)
        return false;
    part_of<node_attrs_t>(n)->attr = stat_of(v, n->ino);
    return true;
}

void take_attrs_now(const node_t *n, const view_vstat_t &v) { part_of<node_attrs_t>(n)->attr = stat_of(v, n->ino); }

void note_cacheable(const node_t *n, bool cacheable) { part_of<node_attrs_t>(n)->cacheable = cacheable; }

void note_link_made(const node_t *n) { part_of<node_attrs_t>(n)->attr.st_nlink++; }

void note_link_gone(const node_t *n)
{
    if (n->attr.st_nlink > 0)
        part_of<node_attrs_t>(n)->attr.st_nlink--;
}

void note_links_unsure(const node_t *n, bool unsure) { part_of<node_attrs_t>(n)->links_unsure = unsure; }

void take_change(vmount_t *m, const node_t *n, const view_vstat_t &v, const view_set_attr_t &sa, uint64_t asked)
{
    node_attrs_t *own = part_of<node_attrs_t>(n);
    if (own->changed_at <= asked) {
        own->attr = stat_of(v, n->ino);
    } else {
        // Another change was answered while this one was on its way: which
        // the server made last is unknown, so each keeps what it set.
        apply_changes(sa, &own->attr);
        if (sa.mask & VIEW_SATTR_SIZE) {
            own->attr.st_size = (off_t)sa.size;
            own->attr.st_blocks = (blkcnt_t)((sa.size + 511) / 512);
        }
    }
    own->changed_at = ++m->attr_clock;
}

bool attrs_known(const vmount_t &m, const node_t &n, fuse_entry_param *a, bool *links_only)
{
    *links_only = false;
    if (n.synthetic && !n.repo_root) {
        answer(m, &n, synthetic_attr(&m, n), shown_t::ATTRS, a);
        return true;
    }
    if (n.writers > 0 && held_back(n)) {
        if (!n.links_unsure) {
            answer(m, &n, shown_attr(n), shown_t::ATTRS, a);
            return true;
        }
        *links_only = true; // asked for its links alone: what is held stays so
    }
    const bool until = n.attr_until.tv_sec != 0 || n.attr_until.tv_nsec != 0; // the clock read only then
    const int64_t left = until ? ns_between(mono_now(), n.attr_until) : 0;
    if (left <= 0)
        return false;
    answer(m, &n, n.attr, shown_t::ATTRS, a, (double)left / 1e9);
    return true;
}

// What a program is to see of n, removed while open: what is known here
// (nothing is left to send it to), with its container's size.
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

void answer(const vmount_t &m, const node_t *n, const struct stat &st, shown_t attrs, fuse_entry_param *a,
            double left)
{
    memset(a, 0, sizeof *a);
    if (n == nullptr) {
        a->entry_timeout = left >= 0 ? left : lifetime(m, nullptr, shown_t::NAME);
        return;
    }
    a->ino = n->ino;
    a->attr = st;
    a->entry_timeout = lifetime(m, n, shown_t::NAME);
    a->attr_timeout = left >= 0 ? left : lifetime(m, n, attrs);
}

struct timespec wall_now()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

void note_write(const node_t *n, const view_client_cred_t &cred, bool kills_setid)
{
    note_written(n, cred);
    if (kills_setid)
        note_setid_killed(n);
    node_attrs_t *own = part_of<node_attrs_t>(n);
    if (own->pending.mask & VIEW_SATTR_MTIME) {
        own->pending.mask &= ~VIEW_SATTR_MTIME;
        own->pending_gen++;
    }
}

void note_written(const node_t *n, const view_client_cred_t &cred)
{
    node_attrs_t *own = part_of<node_attrs_t>(n);
    own->dirty = true;
    own->dirty_cred = cred;
}

void note_size_unsent(const node_t *n) { part_of<node_attrs_t>(n)->dirty = true; }

void note_size_sent(const node_t *n) { part_of<node_attrs_t>(n)->dirty = false; }

void note_held_sent(const node_t *n, uint64_t gen)
{
    if (n->pending_gen == gen)
        part_of<node_attrs_t>(n)->pending = {};
}

void note_setid_cleared(const node_t *n) { part_of<node_attrs_t>(n)->kill_setid = false; }

void hold(const node_t *n, const view_client_cred_t &cred, const struct stat *attr, int to_set,
          const struct timespec &now)
{
    node_attrs_t *own = part_of<node_attrs_t>(n);
    if (to_set & FUSE_SET_ATTR_SIZE) {
        note_written(n, cred);
        own->pending.mask &= ~VIEW_SATTR_MTIME; // the cut's time, unless this call sets one
        if (cred.uid != 0)
            note_setid_killed(n);
    }
    if (to_set & FUSE_SET_ATTR_MODE)
        own->kill_setid = false; // a mode set after the write stands
    add_changes(&own->pending, attr, to_set, now);
    if (own->pending.mask != 0) {
        own->pending_cred = cred;
        own->pending_at = now;
    }
    own->pending_gen++;
}

void take_gone_change(const node_t *n, const view_set_attr_t &sa, off_t size)
{
    node_attrs_t *own = part_of<node_attrs_t>(n);
    apply_changes(sa, &own->attr);
    if (size >= 0)
        own->attr.st_size = size;
}

void take_dir_attrs(vmount_t *m, const node_t *n, const view_vstat_t &v)
{
    node_attrs_t *own = part_of<node_attrs_t>(n);
    own->attr = stat_of(v, n->ino);
    own->attr_until = mono_after(lifetime(*m, n, shown_t::ATTRS));
}

void forget_dir_attrs(const node_t *n) { part_of<node_attrs_t>(n)->attr_until = {}; }

void note_fd_open(const node_t *n, int fd) { part_of<node_attrs_t>(n)->fds.push_back(fd); }

void note_fd_closed(const node_t *n, int fd)
{
    node_attrs_t *own = part_of<node_attrs_t>(n);
    if (auto it = std::find(own->fds.begin(), own->fds.end(), fd); it != own->fds.end())
        own->fds.erase(it);
}

void keep_to_send(const node_t *n, int fd)
{
    node_attrs_t *own = part_of<node_attrs_t>(n);
    own->kept_fd = fd;
    own->fds.push_back(fd);
}

// Takes n's kept container out of its descriptors once nothing is left to
// send from it: the descriptor to close once mu is let go, else -1.
int take_kept(const node_t *n)
{
    if (n->kept_fd < 0 || unsent(*n) || n->size_on_way())
        return -1;
    node_attrs_t *own = part_of<node_attrs_t>(n);
    const int fd = own->kept_fd;
    own->kept_fd = -1;
    std::erase(own->fds, fd);
    return fd;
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

// Whether the change to_set (new values in attr) takes rights away from
// what n shows: a mode bit removed, another owner or group.
bool takes_rights(const node_t &n, const struct stat *attr, int to_set) VLM_REQUIRES(mount_mu)
{
    const struct stat was = shown_attr(n);
    return ((to_set & FUSE_SET_ATTR_MODE) && (was.st_mode & 07777 & ~attr->st_mode) != 0) ||
           ((to_set & FUSE_SET_ATTR_UID) && attr->st_uid != was.st_uid) ||
           ((to_set & FUSE_SET_ATTR_GID) && attr->st_gid != was.st_gid);
}

// Whether the change to_set (new values in attr) of n, by cred, may be held
// until the file's size goes to the server, so that a file written,
// chmodded and timed costs one call: n is a file open for writing here; a
// size is cut through a descriptor open for writing; it takes no right
// away; no change by another identity is held already, nor a size another
// wrote unsent (each goes as whoever made it); and the server is
// sure to allow it, as only root, or the file's owner setting its times,
// size, or owner and group to its own, are. Anything else goes at once, for
// the server to answer at the call (a non-root owner's mode change too: the
// view's own permissions decide it).
bool may_hold(const node_t &n, const view_client_cred_t &cred, const struct stat *attr, int to_set,
              const open_file_t *f)
{
    if (n.writers <= 0 || !n.have_fh || n.synthetic || !S_ISREG(n.attr.st_mode) || (to_set & ~HOLDABLE) != 0)
        return false;
    // One that takes rights away is the server's before the call returns,
    // not the mount's to lose should it end before the close.
    if (takes_rights(n, attr, to_set))
        return false;
    if ((to_set & FUSE_SET_ATTR_SIZE) && (f == nullptr || !f->writable))
        return false;
    if (n.pending.mask != 0 && !same_cred(n.pending_cred, cred))
        return false;
    // A size another identity wrote goes first, as its writer: held, the
    // change would go with it as this identity, after it though made before.
    if (n.dirty && !same_cred(n.dirty_cred, cred))
        return false;
    if (cred.uid == 0)
        return true;
    return n.attr.st_uid == cred.uid && !(to_set & FUSE_SET_ATTR_MODE) &&
           (!(to_set & FUSE_SET_ATTR_UID) || attr->st_uid == cred.uid) &&
           (!(to_set & FUSE_SET_ATTR_GID) || in_groups(cred, attr->st_gid));
}

bool outsiders_write(const node_t &n, const open_file_t &f)
{
    return f.cred.uid != 0 && (n.attr.st_mode & (S_ISGID | S_IXGRP)) == S_ISGID && !in_groups(f.cred, n.attr.st_gid);
}

// Whether the mode change to_set (new mode in attr) of n by cred is the
// kernel clearing the set-id bits for a write or cut by another than root:
// it comes as a mode change made by the writer, and only takes those bits
// away (a chmod by another than the owner never comes: the kernel refuses
// it).
bool clears_setid_for_write(const node_t &n, const view_client_cred_t &cred, const struct stat *attr, int to_set)
{
    constexpr unsigned SETID = S_ISUID | S_ISGID;
    const unsigned was = shown_attr(n).st_mode & 07777, now = attr->st_mode & 07777;
    return (to_set & FUSE_SET_ATTR_MODE) && cred.uid != 0 && n.attr.st_uid != cred.uid && S_ISREG(n.attr.st_mode) &&
           now != was && (now | SETID) == (was | SETID) && (now & ~was) == 0;
}

} // namespace vm
