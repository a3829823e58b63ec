// The floor of a FUSE mount: a file system that answers every request from
// memory, on libfuse's low-level API with its single-threaded loop, so that
// what a request costs it is the kernel's round trip and little else (one
// request read, one reply written). Names, attributes and data live in one
// table of nodes; the kernel is given the lifetimes libfuse's high-level API
// gives by default (1 s for names and attributes, none for absent names), as
// bindfs runs with them; permissions are the kernel's (default_permissions).
//
// floor_run(point, counter) mounts it and serves until it is unmounted:
// run it in a child process of its own, so that its CPU time and system
// calls are its own. *counter counts the requests taken (shared memory the
// parent reads).
#pragma once

// Has to stand before the include, since libfuse's headers choose from it which version of the API
// they declare; 314 asks for that of 3.14.
#define FUSE_USE_VERSION 314
#include <fuse3/fuse_lowlevel.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fuse_floor {

constexpr double LIFETIME = 1.0;

struct node_t {
    // st_nlink counts the names that hold the node and so takes part in deciding when it is
    // dropped. st_size does not follow data by itself: each handler that changes data sets it too.
    struct stat attr{};
    std::string data;                       // a file's bytes, a link's text
    // Holds neither "." nor "..", which op_opendir adds, so an empty map means an empty directory.
    // Being ordered, it gives listings sorted by name.
    std::map<std::string, fuse_ino_t> kids; // a directory's names
    // Goes up by one with each entry sent to the kernel (lookup, mknod, mkdir, symlink, link,
    // create, readdirplus) and down by the counts its forget requests bring.
    uint64_t lookups = 0;                   // the kernel's references
    // Raised by op_open and op_create, lowered by op_release; op_opendir does not count here.
    int opens = 0;
};

// All the state of one mount. No lock guards it: floor_run finishes one request before it receives
// the next.
struct fs_t {
    // Inserting leaves pointers and references to other nodes valid, even across a rehash; only
    // erasing a node ends those to it.
    std::unordered_map<fuse_ino_t, node_t> nodes;
    // Only counts up, so a number is not used twice: one kept in a listing or by the kernel can't
    // come to mean another node. Zero is not handed out either, which lets make_node return it for
    // failure.
    fuse_ino_t next_ino = FUSE_ROOT_ID + 1;
};

// The pointer is the one floor_run gave fuse_session_new, so each handler reaches the same table
// without a global.
inline fs_t &fs_of(fuse_req_t req) { return *static_cast<fs_t *>(fuse_req_userdata(req)); }

inline struct timespec now_ts()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// The node of ino, or null.
inline node_t *find(fs_t &fs, fuse_ino_t ino)
{
    auto it = fs.nodes.find(ino);
    return it == fs.nodes.end() ? nullptr : &it->second;
}

// A node the kernel and the names no longer hold goes.
inline void maybe_drop(fs_t &fs, fuse_ino_t ino)
{
    node_t *n = find(fs, ino);
    // A node has three kinds of holder: names, kernel references and open files. Whichever goes
    // last frees it, so take_name, forget_one and op_release each call this after lowering their
    // own count. The node may be gone on return, so callers must not use a pointer to it
    // afterwards. The root has no name in a parent and is exempt.
    if (n != nullptr && ino != FUSE_ROOT_ID && n->attr.st_nlink == 0 && n->lookups == 0 && n->opens == 0)
        fs.nodes.erase(ino);
}

// m marks a change of content (a file's bytes, a directory's names), c a change of the node
// itself. Both get the same instant when both are set.
inline void touch(node_t &n, bool m, bool c)
{
    const struct timespec t = now_ts();
    if (m) n.attr.st_mtim = t;
    if (c) n.attr.st_ctim = t;
}

// n's entry under the number ino (0: the kernel takes no reference).
inline struct fuse_entry_param entry_of(const node_t &n, fuse_ino_t ino)
{
    // Zeroed first, so generation stays 0; that is enough because node numbers are not reused.
    struct fuse_entry_param e{};
    e.ino = ino;
    e.attr = n.attr;
    e.attr_timeout = LIFETIME;
    e.entry_timeout = LIFETIME;
    return e;
}

// Answers a lookup-like request with ino's entry (one more reference).
inline void reply_entry(fuse_req_t req, fs_t &fs, fuse_ino_t ino)
{
    node_t &n = fs.nodes.at(ino);
    // The kernel counts a reference for each entry it receives and later returns them through
    // forget. Without this step the node could be dropped while the kernel still uses its number.
    n.lookups++;
    const struct fuse_entry_param e = entry_of(n, ino);
    fuse_reply_entry(req, &e);
}

inline void op_init(void *, struct fuse_conn_info *conn)
{
    // Every listing brings its attributes, as lensmount asks.
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    // With the AUTO bit on, the kernel would choose between plain readdir and readdirplus as it
    // goes, and the requests per listing would vary.
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
}

inline void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    fs_t &fs = fs_of(req);
    node_t *p = find(fs, parent);
    if (p == nullptr) return (void)fuse_reply_err(req, ENOENT);
    auto it = p->kids.find(name);
    // An error, not an entry with number 0, leaves the kernel nothing to cache, so the next lookup
    // of the absent name comes here again.
    if (it == p->kids.end()) return (void)fuse_reply_err(req, ENOENT);
    reply_entry(req, fs, it->second);
}

inline void forget_one(fs_t &fs, fuse_ino_t ino, uint64_t n)
{
    if (node_t *x = find(fs, ino)) {
        // Stops at 0: the count is unsigned, and going below would wrap to a huge value that keeps
        // the node for good.
        x->lookups = x->lookups > n ? x->lookups - n : 0;
        maybe_drop(fs, ino);
    }
}

inline void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
    forget_one(fs_of(req), ino, nlookup);
    // The kernel expects no answer to a forget; this only releases the request. op_forget_multi
    // does it once for the whole batch.
    fuse_reply_none(req);
}

inline void op_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data *forgets)
{
    for (size_t i = 0; i < count; i++) forget_one(fs_of(req), forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

inline void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
    node_t *n = find(fs_of(req), ino);
    if (n == nullptr) return (void)fuse_reply_err(req, ENOENT);
    fuse_reply_attr(req, &n->attr, LIFETIME);
}

inline void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, struct fuse_file_info *)
{
    node_t *n = find(fs_of(req), ino);
    if (n == nullptr) return (void)fuse_reply_err(req, ENOENT);
    const struct timespec t = now_ts();
    // Keeps the file type and takes only the permission bits: 0100644 changed to 0600 gives
    // 0100600.
    if (to_set & FUSE_SET_ATTR_MODE) n->attr.st_mode = (n->attr.st_mode & S_IFMT) | (attr->st_mode & 07777);
    if (to_set & FUSE_SET_ATTR_UID) n->attr.st_uid = attr->st_uid;
    if (to_set & FUSE_SET_ATTR_GID) n->attr.st_gid = attr->st_gid;
    // Growing fills the new bytes with zeros, as truncate requires. This comes before the time
    // flags, so that an mtime sent in the same request wins over the one set here.
    if (to_set & FUSE_SET_ATTR_SIZE) {
        n->data.resize((size_t)attr->st_size);
        n->attr.st_size = attr->st_size;
        n->attr.st_mtim = t;
    }
    if (to_set & FUSE_SET_ATTR_ATIME) n->attr.st_atim = attr->st_atim;
    // Tested after the plain ATIME flag, so the local clock wins when both bits are set; the same
    // goes for MTIME_NOW.
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) n->attr.st_atim = t;
    if (to_set & FUSE_SET_ATTR_MTIME) n->attr.st_mtim = attr->st_mtim;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) n->attr.st_mtim = t;
    // Any setattr moves ctime, whichever fields it changed.
    n->attr.st_ctim = t;
    fuse_reply_attr(req, &n->attr, LIFETIME);
}

inline void op_readlink(fuse_req_t req, fuse_ino_t ino)
{
    node_t *n = find(fs_of(req), ino);
    if (n == nullptr || !S_ISLNK(n->attr.st_mode)) return (void)fuse_reply_err(req, EINVAL);
    // The reply takes a null-terminated string, which c_str() provides.
    fuse_reply_readlink(req, n->data.c_str());
}

// A new node named name in parent (which must not hold it): its number, or
// 0 with the error in *err.
inline fuse_ino_t make_node(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, int *err)
{
    fs_t &fs = fs_of(req);
    node_t *p = find(fs, parent);
    if (p == nullptr || !S_ISDIR(p->attr.st_mode)) {
        *err = ENOENT;
        return 0;
    }
    if (p->kids.count(name) != 0) {
        *err = EEXIST;
        return 0;
    }
    // The new node belongs to the user and group of the process that made the request.
    const struct fuse_ctx *ctx = fuse_req_ctx(req);
    const fuse_ino_t ino = fs.next_ino++;
    node_t &n = fs.nodes[ino];
    n.attr.st_ino = ino;
    n.attr.st_mode = mode;
    // A directory starts with two links, its name and its own ".". Its ".." is a link to the
    // parent, hence the parent's increment below. take_name undoes both.
    n.attr.st_nlink = S_ISDIR(mode) ? 2 : 1;
    n.attr.st_uid = ctx->uid;
    n.attr.st_gid = ctx->gid;
    n.attr.st_blksize = 4096;
    n.attr.st_atim = n.attr.st_mtim = n.attr.st_ctim = now_ts();
    p = find(fs, parent); // the table may have moved it
    p->kids[name] = ino;
    if (S_ISDIR(mode)) p->attr.st_nlink++;
    touch(*p, true, true);
    // The node has a name but no kernel reference yet; the caller adds one with the entry it
    // replies.
    return ino;
}

inline void op_mknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev)
{
    int err = 0;
    const fuse_ino_t ino = make_node(req, parent, name, mode, &err);
    if (ino == 0) return (void)fuse_reply_err(req, err);
    fs_of(req).nodes.at(ino).attr.st_rdev = rdev;
    reply_entry(req, fs_of(req), ino);
}

inline void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
    // The type bit is added here because make_node tells a directory by its mode; mkdir then is
    // mknod with no device number.
    op_mknod(req, parent, name, S_IFDIR | (mode & 07777), 0);
}

inline void op_symlink(fuse_req_t req, const char *link, fuse_ino_t parent, const char *name)
{
    int err = 0;
    const fuse_ino_t ino = make_node(req, parent, name, S_IFLNK | 0777, &err);
    if (ino == 0) return (void)fuse_reply_err(req, err);
    node_t &n = fs_of(req).nodes.at(ino);
    n.data = link;
    // lstat reports the length of a link's text as its size: a link to "a/b" has size 3.
    n.attr.st_size = (off_t)n.data.size();
    reply_entry(req, fs_of(req), ino);
}

// Takes name out of parent: its node loses a link (a directory must be
// empty: ENOTEMPTY). 0 or the error.
inline int take_name(fs_t &fs, fuse_ino_t parent, const std::string &name, bool want_dir)
{
    node_t *p = find(fs, parent);
    if (p == nullptr) return ENOENT;
    auto it = p->kids.find(name);
    if (it == p->kids.end()) return ENOENT;
    // Copied out first, because erasing the name below ends the iterator.
    const fuse_ino_t ino = it->second;
    node_t &n = fs.nodes.at(ino);
    const bool dir = S_ISDIR(n.attr.st_mode);
    // The checks all come before the first change, so an error leaves the table as it was;
    // op_rename relies on this.
    if (want_dir && !dir) return ENOTDIR;
    if (!want_dir && dir) return EISDIR;
    if (dir && !n.kids.empty()) return ENOTEMPTY;
    p->kids.erase(it);
    if (dir) {
        p->attr.st_nlink--;
        // An empty directory has only its name and "." left, and both go at once: 2 to 0. A file
        // loses just this name and may live on under others.
        n.attr.st_nlink = 0;
    } else {
        n.attr.st_nlink--;
    }
    touch(*p, true, true);
    touch(n, false, true);
    // Last, since it may free n. A file still open or known to the kernel stays in the table
    // without a name, and can be read and written until the last release and forget.
    maybe_drop(fs, ino);
    return 0;
}

inline void op_unlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    fuse_reply_err(req, take_name(fs_of(req), parent, name, false));
}

inline void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    fuse_reply_err(req, take_name(fs_of(req), parent, name, true));
}

inline void op_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent, const char *newname,
                      unsigned int flags)
{
    fs_t &fs = fs_of(req);
    // RENAME_NOREPLACE is the one flag handled; others, such as RENAME_EXCHANGE, are refused
    // rather than ignored.
    if (flags & ~RENAME_NOREPLACE) return (void)fuse_reply_err(req, EINVAL);
    node_t *p = find(fs, parent), *np = find(fs, newparent);
    if (p == nullptr || np == nullptr) return (void)fuse_reply_err(req, ENOENT);
    auto it = p->kids.find(name);
    if (it == p->kids.end()) return (void)fuse_reply_err(req, ENOENT);
    const fuse_ino_t ino = it->second;
    auto there = np->kids.find(newname);
    if (there != np->kids.end()) {
        // Both names are links to one file. POSIX has rename succeed and do nothing then, so both
        // names stay.
        if (there->second == ino) return (void)fuse_reply_err(req, 0);
        if (flags & RENAME_NOREPLACE) return (void)fuse_reply_err(req, EEXIST);
        const bool dir = S_ISDIR(fs.nodes.at(there->second).attr.st_mode);
        // The target's own type is passed, so take_name's type checks pass and a directory with
        // names in it still gives ENOTEMPTY. On an error nothing has moved yet.
        if (const int err = take_name(fs, newparent, newname, dir)) return (void)fuse_reply_err(req, err);
    }
    p = find(fs, parent);
    np = find(fs, newparent);
    p->kids.erase(name);
    np->kids[newname] = ino;
    // The moved directory's ".." now points at the new parent, so one link goes over. If it
    // replaced an empty directory there, take_name already took that one's link: newparent goes 3,
    // 2, 3. Within one parent nothing changes here.
    if (S_ISDIR(fs.nodes.at(ino).attr.st_mode) && parent != newparent) {
        p->attr.st_nlink--;
        np->attr.st_nlink++;
    }
    touch(*p, true, true);
    touch(*np, true, true);
    touch(fs.nodes.at(ino), false, true);
    fuse_reply_err(req, 0);
}

inline void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname)
{
    fs_t &fs = fs_of(req);
    node_t *n = find(fs, ino), *np = find(fs, newparent);
    if (n == nullptr || np == nullptr) return (void)fuse_reply_err(req, ENOENT);
    // Directories may have one name only: take_name sets their link count to 0 when that name
    // goes.
    if (S_ISDIR(n->attr.st_mode)) return (void)fuse_reply_err(req, EPERM);
    if (np->kids.count(newname) != 0) return (void)fuse_reply_err(req, EEXIST);
    np->kids[newname] = ino;
    n->attr.st_nlink++;
    touch(*n, false, true);
    touch(*np, true, true);
    reply_entry(req, fs, ino);
}

inline void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    node_t *n = find(fs_of(req), ino);
    if (n == nullptr) return (void)fuse_reply_err(req, ENOENT);
    if (fi->flags & O_TRUNC) {
        n->data.clear();
        n->attr.st_size = 0;
        touch(*n, true, true);
    }
    // Keeps the node if its last name is removed while it is open. No handle is stored in fi;
    // reads and writes find the node by its number.
    n->opens++;
    fuse_reply_open(req, fi);
}

inline void op_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, struct fuse_file_info *fi)
{
    int err = 0;
    const fuse_ino_t ino = make_node(req, parent, name, S_IFREG | (mode & 07777), &err);
    if (ino == 0) return (void)fuse_reply_err(req, err);
    fs_t &fs = fs_of(req);
    node_t &n = fs.nodes.at(ino);
    // The one reply both hands out an entry and opens the file, so both counts go up; the kernel
    // gives them back separately, through forget and release.
    n.lookups++;
    n.opens++;
    const struct fuse_entry_param e = entry_of(n, ino);
    fuse_reply_create(req, &e, fi);
}

inline void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
    node_t *n = find(fs_of(req), ino);
    if (n == nullptr) return (void)fuse_reply_err(req, ENOENT);
    // An empty reply is end of file. Testing this first also keeps the subtraction below from
    // wrapping: with 10 bytes, offset 8 and size 4096 give 2 bytes, offset 10 gives none.
    if ((size_t)off >= n->data.size()) return (void)fuse_reply_buf(req, nullptr, 0);
    const size_t len = std::min(size, n->data.size() - (size_t)off);
    fuse_reply_buf(req, n->data.data() + off, len);
}

inline void op_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    node_t *n = find(fs_of(req), ino);
    if (n == nullptr) return (void)fuse_reply_err(req, ENOENT);
    // Only grows; writing inside the file keeps its tail. A gap is filled with zeros: 5 bytes
    // written at 20 into a 10-byte file make it 25 long, with bytes 10 to 19 zero.
    if (n->data.size() < (size_t)off + size) n->data.resize((size_t)off + size);
    memcpy(&n->data[(size_t)off], buf, size);
    n->attr.st_size = (off_t)n->data.size();
    // st_blocks counts units of 512 bytes, rounded up: 512 bytes are 1 block, 513 are 2.
    n->attr.st_blocks = (blkcnt_t)((n->data.size() + 511) / 512);
    touch(*n, true, true);
    fuse_reply_write(req, size);
}

// Serves flush, sent at each close of a descriptor. Writes are already in memory, so there is
// nothing to do; op_fsync and op_fsyncdir differ only in their signature.
inline void op_ok(fuse_req_t req, fuse_ino_t, struct fuse_file_info *) { fuse_reply_err(req, 0); }

inline void op_fsync(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info *) { fuse_reply_err(req, 0); }

inline void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
    fs_t &fs = fs_of(req);
    if (node_t *n = find(fs, ino)) {
        // One release comes for each open or create, after the last descriptor sharing it is
        // closed. This is where a file removed while open may be freed.
        n->opens--;
        maybe_drop(fs, ino);
    }
    fuse_reply_err(req, 0);
}

// An open directory: its names as they were at opendir, so that a listing
// read in pieces while names go (rm -rf) skips and repeats none.
struct listing_t {
    // An offset in the listing is an index into this vector, which stays unchanged until
    // op_releasedir.
    std::vector<std::pair<std::string, fuse_ino_t>> names;
};

inline void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    node_t *n = find(fs_of(req), ino);
    if (n == nullptr) return (void)fuse_reply_err(req, ENOENT);
    if (!S_ISDIR(n->attr.st_mode)) return (void)fuse_reply_err(req, ENOTDIR);
    auto *l = new listing_t;
    l->names.emplace_back(".", ino);
    l->names.emplace_back("..", ino);
    for (const auto &[name, kid] : n->kids) l->names.emplace_back(name, kid);
    // The kernel sends fh back with each read of this directory and with its release;
    // op_releasedir deletes the listing.
    fi->fh = reinterpret_cast<uint64_t>(l);
    fuse_reply_open(req, fi);
}

inline void list(fuse_req_t req, size_t size, off_t off, struct fuse_file_info *fi, bool plus)
{
    fs_t &fs = fs_of(req);
    const auto *l = reinterpret_cast<const listing_t *>(fi->fh);
    std::vector<char> buf(size);
    size_t used = 0;
    // off is 0 at first, then the offset stored with the last entry the kernel consumed. That is
    // the entry's index plus 1: if indexes 0 to 2 fitted, the next call starts at 3.
    for (size_t i = (size_t)off; i < l->names.size(); i++) {
        const auto &[name, ino] = l->names[i];
        node_t *n = find(fs, ino);
        if (n == nullptr) continue; // gone since opendir
        size_t len;
        if (plus) {
            const bool dot = name == "." || name == "..";
            const struct fuse_entry_param e = entry_of(*n, dot ? 0 : ino); // no reference from . and ..
            // Returns the room the entry needs, and writes nothing when that exceeds what is left.
            len = fuse_add_direntry_plus(req, buf.data() + used, size - used, name.c_str(), &e, (off_t)i + 1);
            // Counted only if the entry fits: one that does not is never sent, so no forget would
            // ever come for it.
            if (len <= size - used && !dot) n->lookups++;
        } else {
            len = fuse_add_direntry(req, buf.data() + used, size - used, name.c_str(), &n->attr, (off_t)i + 1);
        }
        if (len > size - used) break;
        used += len;
    }
    // With used at 0, past the last name, the empty reply tells the kernel that the listing has
    // ended.
    fuse_reply_buf(req, buf.data(), used);
}

inline void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info *fi)
{
    list(req, size, off, fi, false);
}

inline void op_readdirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info *fi)
{
    list(req, size, off, fi, true);
}

inline void op_releasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi)
{
    delete reinterpret_cast<listing_t *>(fi->fh);
    fuse_reply_err(req, 0);
}

inline void op_fsyncdir(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info *) { fuse_reply_err(req, 0); }

inline void op_statfs(fuse_req_t req, fuse_ino_t)
{
    struct statvfs s{};
    // Fixed figures that don't follow the data held: 2^24 blocks of 4096 bytes, 64 GiB, all
    // reported free.
    s.f_bsize = s.f_frsize = 4096;
    s.f_blocks = s.f_bfree = s.f_bavail = 1u << 24;
    s.f_files = s.f_ffree = s.f_favail = 1u << 24;
    s.f_namemax = 255;
    fuse_reply_statfs(req, &s);
}

// Extended attributes: none; ENOSYS, which the kernel remembers.
inline void op_getxattr(fuse_req_t req, fuse_ino_t, const char *, size_t) { fuse_reply_err(req, ENOSYS); }
inline void op_listxattr(fuse_req_t req, fuse_ino_t, size_t) { fuse_reply_err(req, ENOSYS); }

inline const struct fuse_lowlevel_ops *ops()
{
    static const struct fuse_lowlevel_ops o = [] {
        // Handlers not set stay null, and libfuse itself answers such requests, with ENOSYS for
        // calls like access or setxattr.
        struct fuse_lowlevel_ops x{};
        x.init = op_init;
        x.lookup = op_lookup;
        x.forget = op_forget;
        x.forget_multi = op_forget_multi;
        x.getattr = op_getattr;
        x.setattr = op_setattr;
        x.readlink = op_readlink;
        x.mknod = op_mknod;
        x.mkdir = op_mkdir;
        x.symlink = op_symlink;
        x.unlink = op_unlink;
        x.rmdir = op_rmdir;
        x.rename = op_rename;
        x.link = op_link;
        x.open = op_open;
        x.create = op_create;
        x.read = op_read;
        x.write = op_write;
        x.flush = op_ok;
        x.release = op_release;
        x.fsync = op_fsync;
        x.opendir = op_opendir;
        x.readdir = op_readdir;
        x.readdirplus = op_readdirplus;
        x.releasedir = op_releasedir;
        x.fsyncdir = op_fsyncdir;
        x.statfs = op_statfs;
        x.getxattr = op_getxattr;
        x.listxattr = op_listxattr;
        return x;
    }();
    return &o;
}

// Mounts the file system at point and serves it, one request at a time,
// until it is unmounted or the process is told to end (SIGINT, SIGTERM,
// SIGHUP): 0, or 1 when it could not be mounted. *requests counts the
// requests taken.
inline int floor_run(const char *point, std::atomic<uint64_t> *requests)
{
    // Lives on this stack frame while the session points at it, so the session must be destroyed
    // before returning.
    fs_t fs;
    node_t &root = fs.nodes[FUSE_ROOT_ID];
    root.attr.st_ino = FUSE_ROOT_ID;
    root.attr.st_mode = S_IFDIR | 0755;
    root.attr.st_nlink = 2;
    root.attr.st_atim = root.attr.st_mtim = root.attr.st_ctim = now_ts();
    root.lookups = 1;
    // Writable arrays, because argv takes char pointers. The first is the program's name, and the
    // count of 3 leaves out the closing null.
    char prog[] = "fuse_floor", opt[] = "-o", opts[] = "default_permissions,fsname=fuse_floor";
    char *argv[] = {prog, opt, opts, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(3, argv);
    struct fuse_session *se = fuse_session_new(&args, ops(), sizeof *ops(), &fs);
    if (se == nullptr) return 1;
    if (fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, point) != 0) {
        fuse_session_destroy(se);
        return 1;
    }
    struct fuse_buf buf{};
    while (!fuse_session_exited(se)) {
        const int n = fuse_session_receive_buf(se, &buf);
        // A signal may have ended the session, so the loop condition is tested again. Zero means
        // the file system was unmounted, a negative value another error; both end the loop.
        if (n == -EINTR) continue;
        if (n <= 0) break;
        // Counted before processing, so a request is in the total by the time its reply goes out.
        // Relaxed order is enough, as no other data depends on the counter.
        requests->fetch_add(1, std::memory_order_relaxed);
        fuse_session_process_buf(se, &buf);
    }
    // The first receive allocates the buffer and later ones reuse it; freeing it is left to the
    // caller.
    free(buf.mem);
    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    return 0;
}

} // namespace fuse_floor
