// The FUSE operations: each decodes the kernel's request, calls the room
// that decides (the node table, attributes, sends, containers, listings)
// and answers. No rule lives here, and no lock is taken.
#include <errno.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

#include "lib/view/mount/vm_files.h"
#include "lib/view/mount/vm_list.h"
#include "lib/view/mount/vm_nodes.h"
#include "lib/view/mount/vm_send.h"

namespace vm {

namespace {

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
    size_t done = 0;
    if (const int err =
            write_data(mount_of(req), ino, *f, data, size, off, fi->writepage != 0, fuse_req_ctx(req)->uid, &done);
        err != 0)
        fuse_reply_err(req, err);
    else
        fuse_reply_write(req, done);
}

void op_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    fuse_reply_err(req, flush_file(mount_of(req), ino, *reinterpret_cast<open_file_t *>(fi->fh)));
}

void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    fuse_reply_err(req, release_file(mount_of(req), ino, reinterpret_cast<open_file_t *>(fi->fh)));
}

void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info *fi)
{
    call_t c(mount_of(req), req);
    fuse_reply_err(req, sync_file(c, ino, reinterpret_cast<open_file_t *>(fi->fh)->fd, datasync != 0));
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, struct fuse_file_info *fi)
{
    call_t c(mount_of(req), req);
    const open_file_t *f = fi != nullptr ? reinterpret_cast<open_file_t *>(fi->fh) : nullptr;
    fuse_entry_param a{};
    reply_attrs(req, change_attrs(c, ino, attr, to_set, f, &a), a);
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t)
{
    call_t c(mount_of(req), req);
    target_t dir;
    fuse_entry_param e{};
    reply_entry(req, make_file(c, parent, name, mode, false, false, &dir, &e, nullptr), e);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, struct fuse_file_info *fi)
{
    vmount_t *m = mount_of(req);
    call_t c(m, req);
    fuse_entry_param e{};
    if (const int err = create_file(c, parent, name, S_IFREG | (mode & 07777), fi, &e); err != 0) {
        fuse_reply_err(req, err);
    } else if (fuse_reply_create(req, &e, fi) != 0) { // the kernel took neither: no release or forget comes
        drop_open(m, fi);
        forget_one(m, e.ino, 1);
    }
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
    call_t c(mount_of(req), req);
    fuse_entry_param e{};
    reply_entry(req, make_dir(c, parent, name, mode, &e), e);
}

void op_symlink(fuse_req_t req, const char *link, fuse_ino_t parent, const char *name)
{
    call_t c(mount_of(req), req);
    fuse_entry_param e{};
    reply_entry(req, make_symlink(c, parent, name, link, &e), e);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    call_t c(mount_of(req), req);
    fuse_reply_err(req, remove_name(c, parent, name, false));
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    call_t c(mount_of(req), req);
    fuse_reply_err(req, remove_name(c, parent, name, true));
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent, const char *newname,
               unsigned int flags)
{
    if (flags != 0) {
        fuse_reply_err(req, EINVAL); // no exchange or no-replace renames
        return;
    }
    call_t c(mount_of(req), req);
    fuse_reply_err(req, rename_name(c, parent, name, newparent, newname));
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname)
{
    call_t c(mount_of(req), req);
    fuse_entry_param e{};
    reply_entry(req, link_name(c, ino, newparent, newname, &e), e);
}

void op_readlink(fuse_req_t req, fuse_ino_t ino)
{
    call_t c(mount_of(req), req);
    std::string text;
    if (const int err = read_link(c, ino, &text); err != 0)
        fuse_reply_err(req, err);
    else
        fuse_reply_readlink(req, text.c_str());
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
    if (const int err = storage_stats(mount_of(req), &sv); err != 0)
        fuse_reply_err(req, err);
    else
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
        const uint64_t before = answers_now(*m);
        Op(req, args...);
        then_answered(m, before);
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
