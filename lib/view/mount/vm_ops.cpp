// The FUSE operations: each decodes the kernel's request, glues the rooms
// below (the node table, attributes, containers, listings) and the calls
// to the server, and answers.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/strutl.h"
#include "lib/view/mount/vm_attr.h"
#include "lib/view/mount/vm_send.h"
#include "lib/view/mount/vm_files.h"
#include "lib/view/mount/vm_list.h"
#include "lib/view/mount/vm_nodes.h"
#include "lib/view/view_procs.h"

namespace vm {

namespace {

bool name_too_long(const char *name) { return strlen(name) > VIEW_MAX_NAME; }

// Answers req with a's attributes for their lifetime, or with err.
void reply_attrs(fuse_req_t req, int err, const fuse_entry_param &a)
{
    if (err != 0)
        fuse_reply_err(req, err);
    else
        fuse_reply_attr(req, &a.attr, a.attr_timeout);
}

// Answers req with the entry e, or with err.
void reply_entry(fuse_req_t req, int err, const fuse_entry_param &e)
{
    if (err != 0)
        fuse_reply_err(req, err);
    else
        fuse_reply_entry(req, &e);
}

void op_init(void *userdata, struct fuse_conn_info *conn)
{
    (void)userdata;
    if (conn->capable & FUSE_CAP_READDIRPLUS)
        conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO; // every listing brings its attributes: no lookup per name
    // A file's cached pages are not dropped when its modification time
    // moves: each write here moves it, and the kernel drops them after the
    // attributes' check for a write on its way, so a page the write just
    // filled could be read again from a container that lacks it yet and
    // kept with zeros where the write is. Opens drop them (op_open), and
    // so does a size another client changed.
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    conn->max_background = 64;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    vmount_t *m = mount_of(req);
    if (name_too_long(name)) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    fuse_entry_param e{};
    if (const int err = lookup_known(m, parent, name, &e); err >= 0) {
        reply_entry(req, err, e);
        return;
    }
    call_t c(m, req);
    reply_entry(req, look_up(c, parent, name, &e), e);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
    forget_one(mount_of(req), ino, nlookup);
    fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data *forgets)
{
    for (size_t i = 0; i < count; i++)
        forget_one(mount_of(req), forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    vmount_t *m = mount_of(req);
    fuse_entry_param a{};
    bool links_only = false;
    if (const int err = attrs_held(m, ino, &a, &links_only); err >= 0) {
        reply_attrs(req, err, a);
        return;
    }
    call_t c(m, req);
    const int fd = fi != nullptr ? reinterpret_cast<open_file_t *>(fi->fh)->fd : -1;
    reply_attrs(req, attrs_for(c, ino, fd, links_only, &a), a);
}

void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    vmount_t *m = mount_of(req);
    call_t c(m, req);
    if (const int err = open_file(c, ino, fi); err != 0)
        fuse_reply_err(req, err);
    else if (fuse_reply_open(req, fi) != 0)
        drop_open(m, fi); // the kernel did not take it (the caller was interrupted): no release comes
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info *fi)
{
    const open_file_t *f = reinterpret_cast<open_file_t *>(fi->fh);
    struct fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = f->fd;
    buf.buf[0].pos = off;
    fuse_reply_data(req, &buf, FUSE_BUF_NO_SPLICE);
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char *data, size_t size, off_t off, struct fuse_file_info *fi)
{
    const open_file_t *f = reinterpret_cast<open_file_t *>(fi->fh);
    // A page written back from a mapping carries no caller: as a mapping's
    // writes on a local file system, it leaves the set-id bits.
    const bool kills_setid = fuse_req_ctx(req)->uid != 0 && !fi->writepage;
    size_t done = 0;
    if (const int err = write_data(mount_of(req), ino, *f, data, size, off, fi->writepage != 0, kills_setid, &done);
        err != 0)
        fuse_reply_err(req, err);
    else
        fuse_reply_write(req, done);
}

void op_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    const open_file_t *f = reinterpret_cast<open_file_t *>(fi->fh);
    if (!f->writable) {
        fuse_reply_err(req, 0);
        return;
    }
    call_t c(mount_of(req), f->cred);
    fuse_reply_err(req, send_changes(c, ino, f->fd));
}

void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    fuse_reply_err(req, release_file(mount_of(req), ino, reinterpret_cast<open_file_t *>(fi->fh)));
}

void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info *fi)
{
    const open_file_t *f = reinterpret_cast<open_file_t *>(fi->fh);
    if ((datasync ? fdatasync(f->fd) : fsync(f->fd)) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    call_t c(mount_of(req), req);
    fuse_reply_err(req, send_changes(c, ino, f->fd));
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, struct fuse_file_info *fi)
{
    call_t c(mount_of(req), req);
    const open_file_t *f = fi != nullptr ? reinterpret_cast<open_file_t *>(fi->fh) : nullptr;
    fuse_entry_param a{};
    reply_attrs(req, change_attrs(c, ino, attr, to_set, f, &a), a);
}

// The directory handle of parent for a change of its names: 0, EROFS for a
// synthetic directory, ENOENT for one removed (nothing is made or found in
// a removed directory, as anywhere), or the errno.
int writable_dir(call_t &c, fuse_ino_t parent, target_t *dir)
{
    const int e = resolve(c, parent, dir);
    if (e != 0)
        return e == ESTALE && dir->gone ? ENOENT : e;
    return dir->synthetic ? EROFS : 0;
}

// Whether dir, parent's handle the server called stale, is of a directory
// removed (here or by another client): its name names nothing now. One whose
// name names another directory is not: ESTALE has the kernel look the way
// up again.
bool dir_removed(call_t &c, fuse_ino_t parent, target_t dir)
{
    return !revalidate(c, parent, &dir) && dir.gone;
}

// The errno of a change of name in parent (whose handle is *dir) that failed
// with st. One that got no answer (EIO, EINTR) may have been made all the
// same: the kernel is to forget what it holds of the name and the
// directory's listing. A stale handle of a directory removed meanwhile
// answers ENOENT, as a change in a removed directory does anywhere.
int change_failed(call_t &c, fuse_ino_t parent, const char *name, tbs_status_t st, const target_t &dir)
{
    const int e = c.err(st);
    if (e == EIO || e == EINTR)
        forget_in_kernel(c.m(), parent, name);
    if (e == ESTALE && dir_removed(c, parent, dir))
        return ENOENT;
    return e;
}

// The start of a change of name in parent, counted in *changing until the
// caller lets it go: true with the directory's handle; else the request is
// answered (a name too long, a directory of the mount's own, the call's
// errno).
bool change_in(fuse_req_t req, call_t &c, fuse_ino_t parent, const char *name, target_t *dir,
               std::optional<name_change_t> *changing)
{
    changing->emplace(c.m(), parent, name);
    c.names_in(parent);
    const int err = name_too_long(name) ? ENAMETOOLONG : writable_dir(c, parent, dir);
    if (err != 0)
        fuse_reply_err(req, err);
    return err == 0;
}

// Sends r, a request that makes an object under parent as name (mkdir,
// symlink), and answers with the new entry or the errno.
template <class Req>
void make_and_reply(fuse_req_t req, call_t &c, uint32_t proc, const char *what, xdrproc_t xa, Req *r,
                    const target_t &dir, fuse_ino_t parent, const char *name, std::optional<name_change_t> *changing)
{
    reply_t<view_symlink_reply_t> rep((xdrproc_t)xdr_view_symlink_reply_t);
    const uint64_t asked = attr_asked(*c.m());
    const tbs_status_t st = c.rpc(proc, what, xa, r, (xdrproc_t)xdr_view_symlink_reply_t, &rep.r);
    changing->reset(); // answered: a lookup from now on sees it
    if (st != 0) {
        fuse_reply_err(req, change_failed(c, parent, name, st, dir));
        return;
    }
    note_dir(c.m(), parent, rep.r.dir_vstat);
    fuse_entry_param e{};
    note_object(c.m(), dir.repo, parent, name, &rep.r.file, rep.r.vstat, asked, true, true, &e);
    if (rep.r.vstat.fstat.type == TBS_FTYPE_DIR) {
        // Empty as made: the lookups before the names made in it cost no call.
        std::lock_guard<std::mutex> g(c.m()->mu);
        note_made_dir(c.m(), e.ino);
    }
    fuse_reply_entry(req, &e);
}

tbs_status_t remove_call(call_t &c, const target_t &dir, const char *name, bool dir_too,
                         reply_t<view_dir_mod_reply_t> *rep);

// Takes back the name a create made when the file cannot be opened here
// (its container refused to this mount): a failed create leaves nothing.
// Asked as the caller, who just made it; should the server refuse, the name
// stays and is said on standard error.
void unmake(call_t &c, const target_t &dir, fuse_ino_t parent, const char *name)
{
    vmount_t *m = c.m();
    reply_t<view_dir_mod_reply_t> rep((xdrproc_t)xdr_view_dir_mod_reply_t);
    const tbs_status_t st = remove_call(c, dir, name, false, &rep);
    if (st != 0) {
        char shown[4 * 256];
        say(m, "unmade", "%s, made but not opened, stays: %s", strutl_escape_ctl(shown, name, sizeof shown),
            tbs_strerror(st));
        return;
    }
    note_dir(m, parent, rep.r.dir.vstat);
    std::lock_guard<std::mutex> g(m->mu);
    moved(m, parent, name, 0, nullptr);
    links_changed(m);
}

// Makes a file, device or fifo under parent: create (110). With fi the
// container is opened for it.
void make_node(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, struct fuse_file_info *fi)
{
    vmount_t *m = mount_of(req);
    uint32_t type = 0;
    switch (mode & S_IFMT) {
    case S_IFREG: type = TBS_FTYPE_REG; break;
    case S_IFIFO: type = TBS_FTYPE_FIFO; break;
    default:
        fuse_reply_err(req, EPERM); // devices and sockets: a view holds no device number or socket
        return;
    }
    call_t c(m, req);
    if (const int full = fi != nullptr ? may_hold(c) : 0; full != 0) {
        fuse_reply_err(req, full); // before the file is made, as the kernel's own EMFILE
        return;
    }
    target_t dir;
    std::optional<name_change_t> changing;
    if (!change_in(req, c, parent, name, &dir, &changing))
        return;
    view_create_req_t r{};
    r.dir = dir.fh;
    r.name = const_cast<char *>(name);
    r.sattr.mask = VIEW_SATTR_TYPE | VIEW_SATTR_MODE;
    r.sattr.type = type;
    r.sattr.mode = mode & 07777;
    r.path_limit = type == TBS_FTYPE_REG ? PATH_LIMIT : 0;
    reply_t<view_create_reply_t> rep((xdrproc_t)xdr_view_create_reply_t);
    const uint64_t asked = attr_asked(*m);
    const tbs_status_t st = c.rpc(VIEW_PROC_CREATE, "create", (xdrproc_t)xdr_view_create_req_t, &r,
                                  (xdrproc_t)xdr_view_create_reply_t, &rep.r);
    changing.reset(); // answered: a lookup from now on sees it
    if (st == TBS_ST_EEXIST && fi != nullptr && !(fi->flags & O_EXCL)) {
        // Made meanwhile (the kernel's absent name was older than another
        // process's create of it): ESTALE has the kernel look the name up
        // again, asking the server, and open what it finds, as an open
        // without O_EXCL opens an existing file, with the kernel's own
        // checks of its type and mode. Only when a lookup finds it: a name
        // taken that no lookup shows would be created again for good.
        reply_t<view_lookup_reply_t> there((xdrproc_t)xdr_view_lookup_reply_t);
        if (lookup_name(c, dir, name, &there) == 0) {
            fuse_reply_err(req, ESTALE);
            return;
        }
    }
    if (st != 0) {
        fuse_reply_err(req, change_failed(c, parent, name, st, dir));
        return;
    }
    // An answer whose file the kernel would refuse (not a regular file, a
    // size past what it holds) opens no container: nothing would release
    // it. The file may be made all the same.
    if (fi != nullptr && (rep.r.vstat.fstat.type != TBS_FTYPE_REG || rep.r.vstat.fstat.size > (uint64_t)INT64_MAX)) {
        say(m, "create", "the server of view %s answered a create with no regular file, or a size past the largest: "
            "refused, the call answers EIO", m->tag.c_str());
        forget_in_kernel(m, parent, name);
        fuse_reply_err(req, EIO);
        return;
    }
    note_dir(m, parent, rep.r.dir.vstat);
    fuse_entry_param e{};
    note_object(m, dir.repo, parent, name, &rep.r.file, rep.r.vstat, asked, true, true, &e);
    if (fi == nullptr) {
        fuse_reply_entry(req, &e);
        return;
    }
    int err = 0;
    const char *rel = rep.r.path != nullptr ? rep.r.path : "";
    if (!container_path_ok(m, rel)) {
        err = EIO;
    } else {
        keep_container(c, e.ino, rel);
        err = open_container(c, e.ino, container_t{&m->view_stg, rel}, (fi->flags & O_ACCMODE) | O_CREAT, fi);
    }
    if (err != 0) {
        unmake(c, dir, parent, name);
        forget_one(m, e.ino, 1);
        fuse_reply_err(req, err);
        return;
    }
    if (fuse_reply_create(req, &e, fi) != 0) { // the kernel took neither: no release or forget comes
        drop_open(m, fi);
        forget_one(m, e.ino, 1);
    }
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t)
{
    make_node(req, parent, name, mode, nullptr);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, struct fuse_file_info *fi)
{
    make_node(req, parent, name, S_IFREG | (mode & 07777), fi);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
    call_t c(mount_of(req), req);
    target_t dir;
    std::optional<name_change_t> changing;
    if (!change_in(req, c, parent, name, &dir, &changing))
        return;
    view_mkdir_req_t r{};
    r.dir = dir.fh;
    r.name = const_cast<char *>(name);
    r.sattr.mask = VIEW_SATTR_TYPE | VIEW_SATTR_MODE;
    r.sattr.type = TBS_FTYPE_DIR;
    r.sattr.mode = mode & 07777;
    make_and_reply(req, c, VIEW_PROC_MKDIR, "mkdir", (xdrproc_t)xdr_view_mkdir_req_t, &r, dir, parent, name,
                   &changing);
}

void op_symlink(fuse_req_t req, const char *link, fuse_ino_t parent, const char *name)
{
    if (strlen(link) > LINK_TEXT_MAX) { // a longer one would be made and never read back
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    call_t c(mount_of(req), req);
    target_t dir;
    std::optional<name_change_t> changing;
    if (!change_in(req, c, parent, name, &dir, &changing))
        return;
    view_symlink_req_t r{};
    r.dir = dir.fh;
    r.name = const_cast<char *>(name);
    r.text = const_cast<char *>(link);
    r.sattr.mask = VIEW_SATTR_TYPE | VIEW_SATTR_MODE;
    r.sattr.type = TBS_FTYPE_LNK;
    r.sattr.mode = 0777;
    make_and_reply(req, c, VIEW_PROC_SYMLINK, "symlink", (xdrproc_t)xdr_view_symlink_req_t, &r, dir, parent,
                   name, &changing);
}

// Asks for the remove (111) or, dir_too, rmdir (113) of name in dir: 0 or
// the status.
tbs_status_t remove_call(call_t &c, const target_t &dir, const char *name, bool dir_too,
                         reply_t<view_dir_mod_reply_t> *rep)
{
    view_dir_req_t r{};
    r.dir = dir.fh;
    r.name = const_cast<char *>(name);
    return dir_too ? c.rpc(VIEW_PROC_RMDIR, "rmdir", (xdrproc_t)xdr_view_dir_req_t, &r,
                           (xdrproc_t)xdr_view_dir_mod_reply_t, &rep->r)
                   : c.rpc(VIEW_PROC_REMOVE, "remove", (xdrproc_t)xdr_view_dir_req_t, &r,
                           (xdrproc_t)xdr_view_dir_mod_reply_t, &rep->r);
}

// Remove (111) or rmdir (113) of name in parent.
void remove_name(fuse_req_t req, fuse_ino_t parent, const char *name, bool dir_too)
{
    vmount_t *m = mount_of(req);
    call_t c(m, req);
    target_t dir;
    std::optional<name_change_t> changing;
    if (!change_in(req, c, parent, name, &dir, &changing))
        return;
    uint64_t gone = 0;
    {
        std::lock_guard<std::mutex> g(m->mu);
        gone = node_at(m, parent, name);
    }
    if (gone != 0)
        c.attrs_of(gone); // its other names lose a link
    const removal_t on_way(m, parent, name);
    reply_t<view_dir_mod_reply_t> rep((xdrproc_t)xdr_view_dir_mod_reply_t);
    const tbs_status_t st = remove_call(c, dir, name, dir_too, &rep);
    changing.reset(); // answered: a lookup from now on sees it
    if (st == 0) {
        note_dir(m, parent, rep.r.dir.vstat);
        std::lock_guard<std::mutex> g(m->mu);
        moved(m, parent, name, 0, nullptr);
        links_changed(m);
    }
    fuse_reply_err(req, st == 0 ? 0 : change_failed(c, parent, name, st, dir));
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char *name) { remove_name(req, parent, name, false); }

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name) { remove_name(req, parent, name, true); }

// Whether name in dir names a directory, as the server answers now.
bool is_dir_named(call_t &c, const target_t &dir, const char *name)
{
    reply_t<view_lookup_reply_t> rep((xdrproc_t)xdr_view_lookup_reply_t);
    return lookup_name(c, dir, name, &rep) == 0 && rep.r.vstat.fstat.type == TBS_FTYPE_DIR;
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent, const char *newname,
               unsigned int flags)
{
    vmount_t *m = mount_of(req);
    if (flags != 0) {
        fuse_reply_err(req, EINVAL); // no exchange or no-replace renames
        return;
    }
    if (name_too_long(name) || name_too_long(newname)) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    std::optional<name_change_t> from_changing, to_changing;
    from_changing.emplace(m, parent, name);
    to_changing.emplace(m, newparent, newname);
    call_t c(m, req);
    target_t from, to;
    int err = writable_dir(c, parent, &from);
    if (err == 0)
        err = writable_dir(c, newparent, &to);
    if (err == 0 && from.repo != to.repo)
        err = EXDEV;
    if (err != 0) {
        fuse_reply_err(req, err);
        return;
    }
    const removal_t on_way(m, newparent, newname); // whatever it names goes
    view_rename_req_t r{};
    r.from_dir = from.fh;
    r.from_name = const_cast<char *>(name);
    r.to_dir = to.fh;
    r.to_name = const_cast<char *>(newname);
    reply_t<view_dir_mod_reply_t> rep((xdrproc_t)xdr_view_dir_mod_reply_t);
    tbs_status_t st = c.rpc(VIEW_PROC_RENAME, "rename", (xdrproc_t)xdr_view_rename_req_t, &r,
                            (xdrproc_t)xdr_view_dir_mod_reply_t, &rep.r);
    // The server renames onto no directory; a directory renamed onto an
    // empty one replaces it, as on local file systems: the empty one is
    // removed (a non-empty one answers ENOTEMPTY), then the rename made
    // again. A failure between the two loses the empty directory only.
    if (st == TBS_ST_EISDIR && is_dir_named(c, from, name)) {
        reply_t<view_dir_mod_reply_t> gone((xdrproc_t)xdr_view_dir_mod_reply_t);
        st = remove_call(c, to, newname, true, &gone);
        if (st == 0) {
            {
                std::lock_guard<std::mutex> g(m->mu);
                moved(m, newparent, newname, 0, nullptr);
                if (node_t *n = find_node(m, newparent))
                    n->attr_until = {}; // changed: the server says how
            }
            rep.reset();
            st = c.rpc(VIEW_PROC_RENAME, "rename", (xdrproc_t)xdr_view_rename_req_t, &r,
                       (xdrproc_t)xdr_view_dir_mod_reply_t, &rep.r);
        }
    }
    from_changing.reset(); // answered: a lookup from now on sees it
    to_changing.reset();
    err = st == 0 ? 0 : change_failed(c, parent, name, st, from);
    if (err == ESTALE && dir_removed(c, newparent, to))
        err = ENOENT;
    if (err == EIO || err == EINTR)
        forget_in_kernel(m, newparent, newname);
    if (st == 0) {
        std::lock_guard<std::mutex> g(m->mu);
        moved(m, newparent, newname, 0, nullptr);
        moved(m, parent, name, newparent, newname);
        links_changed(m);
        for (fuse_ino_t d : {parent, newparent}) // changed: the server says how
            if (node_t *n = find_node(m, d))
                n->attr_until = {};
    }
    fuse_reply_err(req, err);
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname)
{
    vmount_t *m = mount_of(req);
    if (name_too_long(newname)) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    std::optional<name_change_t> changing;
    changing.emplace(m, newparent, newname);
    call_t c(m, req);
    target_t target, dir;
    int err = resolve(c, ino, &target);
    if (err == 0)
        err = writable_dir(c, newparent, &dir);
    if (err == 0 && target.synthetic)
        err = EPERM;
    if (err == 0 && target.repo != dir.repo)
        err = EXDEV;
    if (err != 0) {
        fuse_reply_err(req, err);
        return;
    }
    c.names_in(newparent);
    c.attrs_of(ino); // its other name gains a link
    view_link_req_t r{};
    r.target = target.fh;
    r.dir = dir.fh;
    r.name = const_cast<char *>(newname);
    reply_t<view_dir_mod_reply_t> rep((xdrproc_t)xdr_view_dir_mod_reply_t);
    const tbs_status_t st = c.rpc(VIEW_PROC_LINK, "link", (xdrproc_t)xdr_view_link_req_t, &r,
                                  (xdrproc_t)xdr_view_dir_mod_reply_t, &rep.r);
    changing.reset(); // answered: a lookup from now on sees it
    if (st != 0) {
        fuse_reply_err(req, change_failed(c, newparent, newname, st, dir));
        return;
    }
    note_dir(m, newparent, rep.r.dir.vstat);
    // The reply has the directory's attributes, not the object's: it shows
    // one link more, and its next stat asks the server (a link's time of
    // change is the server's).
    fuse_entry_param e{};
    {
        std::lock_guard<std::mutex> g(m->mu);
        node_t *n = find_node(m, ino);
        if (n == nullptr) {
            fuse_reply_err(req, ESTALE);
            return;
        }
        n->attr.st_nlink++;
        n->nlookup++;
        unplace(m, n);
        note_place(n, newparent, newname); // its new name is a place too
        place(m, n);
        e.ino = n->ino;
        e.attr = shown_attr(*n);
        e.attr_timeout = lifetime(*m, n, shown_t::HELD);
        e.entry_timeout = lifetime(*m, n, shown_t::NAME);
    }
    fuse_reply_entry(req, &e);
}

void op_readlink(fuse_req_t req, fuse_ino_t ino)
{
    vmount_t *m = mount_of(req);
    call_t c(m, req);
    reply_t<view_readlink_reply_t> rep((xdrproc_t)xdr_view_readlink_reply_t);
    const int err = with_handle(c, ino, [&](const target_t &t) -> tbs_status_t {
        view_readlink_req_t r{};
        r.file = t.fh;
        r.limit = PATH_LIMIT;
        rep.reset();
        return c.rpc(VIEW_PROC_READLINK, "readlink", (xdrproc_t)xdr_view_readlink_req_t, &r,
                     (xdrproc_t)xdr_view_readlink_reply_t, &rep.r);
    });
    if (err != 0)
        fuse_reply_err(req, err);
    else
        fuse_reply_readlink(req, rep.r.text != nullptr ? rep.r.text : "");
}

// A directory still open when the mount ends (its release never came) is
// freed with the mount.
void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    vmount_t *m = mount_of(req);
    bool cache = false, keep = false;
    open_dir_t *d = open_listing(m, ino, &cache, &keep);
    fi->fh = reinterpret_cast<uint64_t>(d);
    fi->cache_readdir = cache ? 1 : 0;
    fi->keep_cache = keep ? 1 : 0;
    if (fuse_reply_open(req, fi) != 0) // the kernel did not take it: no release comes
        close_listing(m, ino, d);
}

void op_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    close_listing(mount_of(req), ino, reinterpret_cast<open_dir_t *>(fi->fh));
    fuse_reply_err(req, 0);
}

void list_directory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi, bool plus)
{
    vmount_t *m = mount_of(req);
    if (list_synthetic(req, m, ino, size, off, plus))
        return;
    call_t c(m, req);
    std::vector<char> buf(size);
    size_t used = 0;
    const int err = fill_listing(req, c, ino, size, off, reinterpret_cast<open_dir_t *>(fi->fh), plus, buf.data(), &used);
    if (err != 0)
        fuse_reply_err(req, err);
    else
        fuse_reply_buf(req, buf.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi)
{
    list_directory(req, ino, size, off, fi, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi)
{
    list_directory(req, ino, size, off, fi, true);
}

void op_statfs(fuse_req_t req, fuse_ino_t)
{
    struct statvfs sv {};
    if (fstatvfs(mount_of(req)->view_stg.fd, &sv) != 0) { // the storage opened at the mount, not its name now
        fuse_reply_err(req, errno);
        return;
    }
    sv.f_namemax = VIEW_MAX_NAME;
    fuse_reply_statfs(req, &sv);
}

// ENOSYS: the kernel then answers every later call ENOTSUP itself, without
// asking (it forgets an ENOTSUP, and tar asks once per file).
void op_setxattr(fuse_req_t req, fuse_ino_t, const char *, const char *, size_t, int) { fuse_reply_err(req, ENOSYS); }
void op_getxattr(fuse_req_t req, fuse_ino_t, const char *, size_t) { fuse_reply_err(req, ENOSYS); }
void op_listxattr(fuse_req_t req, fuse_ino_t, size_t size)
{
    if (size == 0)
        fuse_reply_xattr(req, 0); // no names
    else
        fuse_reply_buf(req, nullptr, 0);
}
void op_removexattr(fuse_req_t req, fuse_ino_t, const char *) { fuse_reply_err(req, ENOSYS); }
void op_fallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, struct fuse_file_info *)
{
    fuse_reply_err(req, ENOTSUP);
}

// An operation that talks to the server, followed, once the server has
// answered one of its calls, by what files closed while it was away keep
// (send_kept): their sizes go at the next chance, whichever file it is for.
template <auto Op> struct then_kept;
template <class... A, void (*Op)(fuse_req_t, A...)> struct then_kept<Op> {
    static void run(fuse_req_t req, A... args)
    {
        vmount_t *m = mount_of(req); // the request is gone once answered
        const uint64_t before = m->answers.load(std::memory_order_relaxed);
        Op(req, args...);
        if (m->kept_files.load() > 0 && m->answers.load(std::memory_order_relaxed) != before)
            send_kept(m);
    }
};

constexpr fuse_lowlevel_ops make_ops()
{
    fuse_lowlevel_ops o{};
    o.init = op_init;
    o.lookup = then_kept<op_lookup>::run;
    o.forget = op_forget;
    o.forget_multi = op_forget_multi;
    o.getattr = then_kept<op_getattr>::run;
    o.setattr = then_kept<op_setattr>::run;
    o.readlink = op_readlink;
    o.mknod = op_mknod;
    o.mkdir = then_kept<op_mkdir>::run;
    o.unlink = then_kept<op_unlink>::run;
    o.rmdir = then_kept<op_rmdir>::run;
    o.symlink = op_symlink;
    o.rename = then_kept<op_rename>::run;
    o.link = op_link;
    o.open = then_kept<op_open>::run;
    o.read = op_read;
    o.write = op_write;
    o.flush = op_flush;
    o.release = op_release;
    o.fsync = op_fsync;
    o.opendir = then_kept<op_opendir>::run;
    o.readdir = op_readdir;
    o.readdirplus = then_kept<op_readdirplus>::run;
    o.releasedir = op_releasedir;
    o.statfs = op_statfs;
    o.setxattr = op_setxattr;
    o.getxattr = op_getxattr;
    o.listxattr = op_listxattr;
    o.removexattr = op_removexattr;
    o.create = then_kept<op_create>::run;
    o.fallocate = op_fallocate;
    return o;
}
constexpr fuse_lowlevel_ops OPS = make_ops();

} // namespace

} // namespace vm

const struct fuse_lowlevel_ops *vmount_ops(void) { return &vm::OPS; }
