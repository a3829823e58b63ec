// Attributes to and from the server: getattr and setattr on a handle found
// again when stale, the changes held while a file is written sent in one
// setattr with its size, the server's say before a write (an open's), and
// the cuts that follow its answer.
#include "lib/view/mount/vm_send.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/strutl.h"
#include "lib/view/mount/vm_files.h"
#include "lib/view/mount/vm_nodes.h"

namespace vm {

namespace {

// A send of a node's changes on its way to the server, the fields it sets
// counted in the node's on_way from construction (with mu held) until
// end() (with mu held) or the guard's own end (mu taken then), so that no
// failure path leaves it counted. A node dropped meanwhile is not touched.
class send_on_way_t {
public:
    send_on_way_t(vmount_t *m, const node_t *n, uint32_t fields)
        VLM_REQUIRES(mount_mu) : m_(m), ino_(n != nullptr ? n->ino : 0), fields_(fields)
    {
        if (n == nullptr)
            return;
        part_of<node_sends_t>(n)->on_way.push_back(fields);
    }
    ~send_on_way_t() VLM_EXCLUDES(mount_mu)
    {
        if (ino_ == 0)
            return;
        mount_lock_t g(m_->mu);
        end(find_node(m_, ino_));
    }
    send_on_way_t(const send_on_way_t &) = delete;
    send_on_way_t &operator=(const send_on_way_t &) = delete;
    // The answer is in: n (ino's node, or nullptr) no longer counts it.
    void end(const node_t *n) VLM_REQUIRES(mount_mu)
    {
        if (ino_ == 0)
            return;
        if (node_sends_t *own = part_of<node_sends_t>(n))
            if (auto it = std::find(own->on_way.begin(), own->on_way.end(), fields_); it != own->on_way.end())
                own->on_way.erase(it);
        m_->sent_cv.notify_all(); // a send waiting for it goes
        ino_ = 0;
    }

private:
    vmount_t *m_;
    uint64_t ino_;
    uint32_t fields_;
};

// The fields a send of n's changes sets now: those held, and its size and
// time when written (with the mode whose set-id bits the write took, when
// root sends it: see as_sent_by); with then, those its caller sets next.
uint32_t fields_to_send(const node_t &n, uint32_t then) VLM_REQUIRES(mount_mu)
{
    uint32_t f = n.pending.mask | then;
    if (n.dirty) {
        f |= VIEW_SATTR_SIZE | VIEW_SATTR_MTIME;
        if (n.kill_setid && (n.pending.mask != 0 ? n.pending_cred : n.dirty_cred).uid == 0)
            f |= VIEW_SATTR_MODE;
    }
    return f;
}

// Whether a send of n's on its way sets one of fields.
bool meets_on_way(const node_t &n, uint32_t fields) VLM_REQUIRES(mount_mu)
{
    return std::any_of(n.on_way.begin(), n.on_way.end(), [&](uint32_t f) { return (f & fields) != 0; });
}

} // namespace

// Sends sa as ino's changes (setattr) as `as` (else c's identity), on a
// handle found again when the server calls it stale: 0 with the answer in
// rep, or the errno.
int set_attrs(call_t &c, uint64_t ino, const view_set_attr_t &sa, reply_t<view_dir_reply_t> *rep,
              const view_client_cred_t *as)
{
    c.attrs_of(ino);
    return with_handle(c, ino, [&](const target_t &t) -> tbs_status_t {
        view_setattr_req_t req{};
        req.file = t.fh;
        req.sattr = sa;
        rep->reset();
        return c.rpc(VIEW_PROC_SETATTR, "setattr", (xdrproc_t)xdr_view_setattr_req_t, &req,
                     (xdrproc_t)xdr_view_dir_reply_t, &rep->r, as);
    });
}

namespace {

// One send of send_changes; *more when changes held by one identity went
// without the size another's write left, which is to go next.
int send_changes_once(call_t &c, uint64_t ino, int fd, bool releasing, uint32_t then, bool *more)
    VLM_EXCLUDES(mount_mu)
{
    *more = false;
    vmount_t *m = c.m();
    view_set_attr_t sa{};
    view_client_cred_t as = c.cred();
    uint64_t gen = 0;
    bool wrote = false, kill_setid = false;
    unsigned mode = 0;
    fileutl_fd_guard copy; // the node's descriptor may be closed by another thread meanwhile
    std::optional<send_on_way_t> on_way;
    {
        mount_lock_t g(m->mu);
        const node_t *n = find_node(m, ino);
        // One send of a field of a file's on its way at a time (a size, a
        // time held while it was written and sent at a release): two would
        // reach the server in either order, and the older one made last
        // would undo the newer. The one on its way ends by its call's
        // deadline.
        while (n != nullptr && meets_on_way(*n, fields_to_send(*n, then))) {
            part_of<node_sends_t>(n)->queued++;
            m->sent_cv.wait(m->mu);
            if ((n = find_node(m, ino)) != nullptr)
                part_of<node_sends_t>(n)->queued--;
        }
        if (n == nullptr || !unsent(*n))
            return 0;
        // Changes held as one identity and a write by another go as two
        // sends, each as whoever made it: the server judges a size by its
        // sender (one sent as another than root clears the set-id bits).
        *more = n->dirty && n->pending.mask != 0 && !same_cred(n->pending_cred, n->dirty_cred);
        wrote = n->dirty && !*more;
        if (wrote && fd < 0 && !n->fds.empty()) {
            copy.reset(fcntl(n->fds.front(), F_DUPFD_CLOEXEC, 0));
            fd = copy.get();
        }
        on_way.emplace(m, n, *more ? n->pending.mask : fields_to_send(*n, 0)); // with a size: until answered, the container's size is shown
        if (wrote)
            note_size_sent(n); // a write from here on marks it again
        sa = n->pending;
        gen = n->pending_gen;
        kill_setid = n->kill_setid;
        mode = n->attr.st_mode & 07777;
        as = sa.mask != 0 ? n->pending_cred : wrote ? n->dirty_cred : c.cred();
    }
    struct stat cs {};
    if (wrote && (fd < 0 || fstat(fd, &cs) != 0)) {
        mount_lock_t g(m->mu);
        const node_t *n = find_node(m, ino);
        if (n != nullptr)
            note_size_unsent(n);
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
    const uint64_t asked = attr_asked(*m);
    int err = set_attrs(c, ino, as_sent_by(as), &rep, &as);
    // A descriptor open for writing stays so whatever becomes of the file's
    // mode (the kernel checked the right at the open): what its writes left
    // is recorded as the mount's own once the writer may no longer.
    const view_client_cred_t self = mount_self();
    if (err == EACCES && c.answered() && wrote && size_alone && !same_cred(as, self))
        err = set_attrs(c, ino, as_sent_by(self), &rep, &self);
    mount_lock_t g(m->mu);
    const node_t *n = find_node(m, ino);
    on_way->end(n);
    if (n == nullptr)
        return err == ESTALE || err == ENOENT ? 0 : err;
    // Removed through the mount, maybe while this call was on its way (the
    // removal's answer still to come): its descriptors hold what is left of
    // it, as a removed file's do. Stale for any other cause, it may live on
    // elsewhere (moved by another client before a recovery): ESTALE.
    const bool gone = (err == ESTALE || err == ENOENT) && (n->unlinked || removal_on_way(m, *n));
    const bool refused = err != 0 && !gone && c.answered() && n->writers <= (releasing ? 1 : 0);
    if (gone) {
        // Removed while open: nothing is left to record the changes in but
        // what the mount knows of the file, for its descriptors.
        note_gone(m, n);
        take_gone_change(n, sa, wrote ? cs.st_size : -1);
    }
    if (err != 0 && !gone && !refused) {
        if (wrote)
            note_size_unsent(n);
        return err;
    }
    char shown[4 * 256] = ""; // said once mu is let go, as the log's lock is never taken under it
    if (refused)
        strutl_escape_ctl(shown, n->name.c_str(), sizeof shown);
    note_held_sent(n, gen); // unless changed meanwhile: sent again with the later change
    if (err == 0) {
        take_change(m, n, rep.r.vstat, as_sent_by(as), asked);
        if (!n->dirty)
            note_setid_cleared(n); // the server has the write, and cleared the bits
    }
    const int kept = take_kept(n);
    if (kept >= 0)
        note_closed(c.m(), kept);
    g.unlock();
    if (refused)
        say(m, "attributes", "the changed attributes of %s could not be recorded: %s", shown, strerror(err));
    if (kept >= 0) {
        m->kept_files.fetch_sub(1);
        close(kept);
    }
    return 0;
}

} // namespace

// Sends in one setattr what the server does not have yet of a file: the
// changes held back while it was open for writing, and, when it was written
// since the server last had them, its size and modification time from its
// container (fd, else one of the node's), each with the identity that made
// it (two setattrs when those differ, the held changes first), once no send
// of the file's on its way sets a field it sets or then holds (those the
// caller sets next). A handle the server calls stale is found again
// (with_handle). 0 when sent, when nothing was held, or when the object is
// gone (its last name was removed or replaced through the mount, maybe
// while this call was on its way: nothing is left to record the changes
// in); else the errno, with everything held to be sent again, but where no
// writer is left to send it again (none, or only the one being released)
// and the server refused: then what the refused call carried is dropped,
// said on standard error, and the server's attributes hold (0).
int send_changes(call_t &c, uint64_t ino, int fd, bool releasing, uint32_t then)
{
    bool more = false;
    int err = send_changes_once(c, ino, fd, releasing, then, &more);
    if (err == 0 && more)
        err = send_changes_once(c, ino, fd, releasing, then, &more);
    return err;
}

// Sends what files whose last release got no answer keep.
void send_kept(vmount_t *m)
{
    std::vector<std::pair<uint64_t, view_client_cred_t>> kept;
    {
        mount_lock_t g(m->mu);
        for (const auto &[ino, n] : m->nodes)
            if (n->kept_fd >= 0 && !n->size_on_way())
                kept.emplace_back(ino, n->pending.mask != 0 ? n->pending_cred : n->dirty_cred);
    }
    for (const auto &[ino, cred] : kept) {
        call_t c(m, cred);
        if (send_changes(c, ino, -1) != 0 && !c.answered())
            return; // away again: the next answer tries again
        mount_lock_t g(m->mu);
        const node_t *n = find_node(m, ino);
        if (n != nullptr && n->nlookup == 0 && n->fds.empty() && !n->synthetic)
            drop_node(m, n); // the kernel forgot it while it was kept
    }
}

// Asks the server for ino's attributes (getattr, 108) as c's caller, into
// *rep: 0 or the errno (ESTALE with *gone, when given, whether the object
// was found removed).
int get_attrs(call_t &c, uint64_t ino, reply_t<view_getattr_reply_t> *rep, bool *gone)
{
    return with_handle(
        c, ino,
        [&](const target_t &t) -> tbs_status_t {
            view_getattr_req_t r{};
            r.file = t.fh;
            rep->reset();
            return c.rpc(VIEW_PROC_GETATTR, "getattr", (xdrproc_t)xdr_view_getattr_req_t, &r,
                         (xdrproc_t)xdr_view_getattr_reply_t, &rep->r);
        },
        gone);
}

int attrs_held(vmount_t *m, uint64_t ino, fuse_entry_param *a, bool *links_only)
{
    mount_lock_t g(m->mu);
    const node_t *n = find_node(m, ino);
    if (n == nullptr)
        return ESTALE;
    return attrs_known(*m, *n, a, links_only) ? 0 : -1;
}

int attrs_for(call_t &c, uint64_t ino, int fd, bool links_only, fuse_entry_param *a)
{
    vmount_t *m = c.m();
    int err = links_only ? 0 : send_changes(c, ino, fd);
    if (err != 0)
        return err;
    // A name met in a listing is looked up when first needed, which brings
    // its attributes: no second call for them.
    target_t first;
    if (resolve(c, ino, &first) == 0 && first.fresh) {
        mount_lock_t g(m->mu);
        if (const node_t *n = find_node(m, ino)) {
            answer(*m, n, shown_attr(*n), shown_t::ATTRS, a);
            return 0;
        }
    }
    reply_t<view_getattr_reply_t> rep((xdrproc_t)xdr_view_getattr_reply_t);
    const uint64_t asked = attr_asked(*m);
    bool gone = false;
    err = get_attrs(c, ino, &rep, &gone);
    mount_lock_t g(m->mu);
    const node_t *n = find_node(m, ino);
    if (err == ESTALE && n != nullptr && (n->unlinked || !n->fds.empty() || (gone && n->dirs_open > 0))) {
        // Removed: through the mount, maybe by another process since the
        // kernel looked its name up, or while open (a directory found
        // removed, its name naming nothing now, while open here). Shown as
        // a local file system shows a removed file still held: as last
        // known, without links. (Removed by another client alone, ESTALE
        // has the kernel look the name up again.)
        note_gone(m, n);
        struct stat st = n->fds.empty() ? shown_attr(*n) : removed_while_open(*n);
        st.st_nlink = 0;
        answer(*m, n, st, shown_t::HELD, a);
        return 0;
    }
    if (err != 0 || n == nullptr)
        return err != 0 ? err : ESTALE;
    if (take_attrs(n, rep.r.vstat, asked))
        note_links_unsure(n, false);
    // A getattr reply is never marked cacheable: the lookup that named the
    // object says how long its attributes hold.
    answer(*m, n, shown_attr(*n), shown_t::ATTRS, a);
    return 0;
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
        mount_lock_t g(c.m()->mu);
        if (const node_t *n = find_node(c.m(), ino))
            apply_changes(n->pending, &st);
    }
    if (S_ISREG(st.st_mode) && st.st_uid == who.uid)
        return 0;
    const mode_t bit = st.st_uid == who.uid ? S_IWUSR : in_groups(who, st.st_gid) ? S_IWGRP : S_IWOTH;
    return (st.st_mode & bit) != 0 ? 0 : EACCES;
}

// Holds the change to_set of ino when may_hold allows: -1 when it does not,
// else 0 with *shown what the file now shows, or the errno of cutting its
// container.
int hold_change(call_t &c, fuse_ino_t ino, const struct stat *attr, int to_set, const open_file_t *f,
                fuse_entry_param *a)
{
    vmount_t *m = c.m();
    mount_lock_t g(m->mu);
    const node_t *n = find_node(m, ino);
    if (n == nullptr || !may_hold(*n, c.cred(), attr, to_set, f))
        return -1;
    const struct timespec now = wall_now();
    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (ftruncate(f->fd, attr->st_size) != 0)
            return errno;
    }
    hold(n, c.cred(), attr, to_set, now);
    answer(*m, n, shown_attr(*n), shown_t::HELD, a);
    return 0;
}

// Marks ino written after a cut of its container that the server may not
// have heard of (its call got no answer), so that its size goes from the
// container at the next chance, with cred. Only while a descriptor of the
// container is open to send it from: a cut by path with none open follows
// the server's naming of the container at once, and a server gone between
// the two calls is left to the call's failure.
void keep_cut(vmount_t *m, uint64_t ino, const view_client_cred_t &cred)
{
    mount_lock_t g(m->mu);
    const node_t *n = find_node(m, ino);
    if (n == nullptr || n->fds.empty())
        return;
    note_written(n, cred);
}

namespace {

// Whether what n's container holds past the server's size may be this
// mount's, on its way: another writer, a size unsent or kept.
bool container_in_use(const node_t &n) VLM_REQUIRES(mount_mu)
{
    return n.writers > 0 || size_unsent(n) || n.kept_fd >= 0;
}

} // namespace

// Cuts ino's container, open for writing as fd, to the server's size of now
// when nothing written through this mount is on its way to the server.
int trim_container(call_t &c, uint64_t ino, int fd)
{
    vmount_t *m = c.m();
    off_t heard = 0;
    {
        mount_lock_t g(m->mu);
        const node_t *n = find_node(m, ino);
        if (n == nullptr || container_in_use(*n))
            return 0;
        heard = n->attr.st_size;
    }
    struct stat cs {};
    if (fstat(fd, &cs) != 0)
        return errno;
    if (cs.st_size <= heard)
        return 0;
    reply_t<view_getattr_reply_t> rep((xdrproc_t)xdr_view_getattr_reply_t);
    if (const int err = get_attrs(c, ino, &rep); err != 0)
        return err;
    mount_lock_t g(m->mu);
    const node_t *n = find_node(m, ino);
    if (n == nullptr || container_in_use(*n))
        return 0; // a writer came meanwhile: its bytes stay
    take_attrs_now(n, rep.r.vstat);
    const off_t size = (off_t)rep.r.vstat.fstat.size;
    if (cs.st_size <= size)
        return 0;
    if (ftruncate(fd, size) != 0)
        return errno;
    struct stat after {};
    note_own_change(n, &cs, fstat(fd, &after) == 0 ? &after : nullptr);
    return 0;
}

// Sets ino's container, open for writing as fd, to size once the server
// has taken that size. When it cannot be cut, the server is given back the
// size the container has (as c's caller, who was just let set one), so
// that the two agree again as far as they can. 0, or the cut's errno.
int cut_container(call_t &c, uint64_t ino, int fd, off_t size)
{
    struct stat before {};
    const bool known = fstat(fd, &before) == 0;
    if (ftruncate(fd, size) == 0) {
        note_changed(c.m(), ino, known ? &before : nullptr, fd);
        return 0;
    }
    const int err = errno;
    struct stat cs {};
    if (fstat(fd, &cs) == 0) {
        view_set_attr_t sa{};
        sa.mask = VIEW_SATTR_SIZE;
        sa.size = (uint64_t)cs.st_size;
        reply_t<view_dir_reply_t> rep((xdrproc_t)xdr_view_dir_reply_t);
        (void)set_attrs(c, ino, sa, &rep);
    }
    return err;
}

int change_attrs(call_t &c, uint64_t ino, const struct stat *attr, int to_set, const open_file_t *f,
                 fuse_entry_param *a)
{
    vmount_t *m = c.m();
    {
        mount_lock_t g(m->mu);
        const node_t *n = find_node(m, ino);
        if (n != nullptr && n->synthetic && !n->repo_root)
            return EROFS;
        // The server allows the writer no mode change, and clears the bits
        // itself when the write's (or the cut's) size reaches it: taken here
        // as the write's.
        if (n != nullptr && clears_setid_for_write(*n, c.cred(), attr, to_set)) {
            note_setid_killed(n);
            if (n->writers > 0)
                note_size_unsent(n); // the size goes, and the bits with it, even should the write fail
            to_set &= ~FUSE_SET_ATTR_MODE;
            if (to_set == 0) {
                answer(*m, n, shown_attr(*n), shown_t::HELD, a);
                return 0;
            }
        }
    }
    if (const int err = hold_change(c, ino, attr, to_set, f, a); err >= 0)
        return err;
    view_set_attr_t sa{};
    const struct timespec now = wall_now();
    add_changes(&sa, attr, to_set, now);
    // What was written and held goes to the server first, and what is on
    // its way of the fields set here is answered first: the times set here
    // are to stay, and no close is to send older ones after them.
    const uint32_t sets = sa.mask | ((to_set & FUSE_SET_ATTR_SIZE) ? VIEW_SATTR_SIZE | VIEW_SATTR_MTIME : 0u);
    int err = send_changes(c, ino, f != nullptr ? f->fd : -1, false, sets);
    if (err != 0)
        return err;
    // A size goes to the server first, as the caller: the container is cut
    // (or grown) only once the server has taken it, so that no caller it
    // refuses changes a byte. Without a descriptor open for writing, the
    // container is opened for the cut before the server is asked.
    fileutl_fd_guard by_name;
    if ((to_set & FUSE_SET_ATTR_SIZE) && (f == nullptr || !f->writable)) {
        container_t where;
        bool view_private = false;
        if (!container_to_write(c, ino, &where, &view_private, &err))
            return err;
        if (!view_private)
            return EROFS;
        int fd = -1;
        err = open_at(c, where, O_WRONLY, &fd);
        if (err != 0)
            return err == ENOENT ? EIO : err;
        by_name.reset(fd);
        if ((err = trim_container(c, ino, fd)) != 0)
            return err;
    }
    if (to_set & FUSE_SET_ATTR_SIZE) {
        sa.mask |= VIEW_SATTR_SIZE;
        sa.size = (uint64_t)attr->st_size;
        if (!(sa.mask & VIEW_SATTR_MTIME)) {
            sa.mask |= VIEW_SATTR_MTIME;
            sa.mtime = tv_of(now);
        }
    }
    reply_t<view_dir_reply_t> rep((xdrproc_t)xdr_view_dir_reply_t);
    const uint64_t asked = attr_asked(*m);
    err = set_attrs(c, ino, sa, &rep);
    // A cut through a descriptor open for writing, as its writes (see
    // send_changes), whatever the file's mode has become since the open.
    const view_client_cred_t self = mount_self();
    if (err == EACCES && c.answered() && f != nullptr && f->writable && to_set == FUSE_SET_ATTR_SIZE &&
        !same_cred(c.cred(), self))
        err = set_attrs(c, ino, sa, &rep, &self);
    if (err == ESTALE) {
        // Removed through the mount while open (maybe while this call was
        // on its way): what is left of the file is its container and what
        // is known of it here.
        mount_lock_t g(m->mu);
        const node_t *n = find_node(m, ino);
        if (n != nullptr && (n->unlinked || removal_on_way(m, *n)) && !n->fds.empty()) {
            note_gone(m, n);
            if ((to_set & FUSE_SET_ATTR_SIZE) && f != nullptr && f->writable) {
                if (ftruncate(f->fd, attr->st_size) != 0)
                    return errno;
                note_own_change(n, nullptr, nullptr);
            }
            take_gone_change(n, sa, -1);
            answer(*m, n, removed_while_open(*n), shown_t::HELD, a);
            return 0;
        }
    }
    if (err == 0 && (to_set & FUSE_SET_ATTR_SIZE))
        err = cut_container(c, ino, by_name.get() >= 0 ? by_name.get() : f->fd, attr->st_size);
    if (err != 0) {
        if ((sa.mask & VIEW_SATTR_SIZE) && !c.answered())
            keep_cut(m, ino, c.cred());
        if (err == EIO || err == EINTR) {
            // It may have been made all the same: what is kept of the
            // attributes, here and in the kernel, is asked again.
            {
                mount_lock_t g(m->mu);
                if (const node_t *n = find_node(m, ino))
                    forget_dir_attrs(n);
            }
            forget_attrs_in_kernel(m, ino);
        }
        return err;
    }
    mount_lock_t g(m->mu);
    const node_t *n = find_node(m, ino);
    if (n == nullptr)
        return ESTALE;
    take_change(m, n, rep.r.vstat, sa, asked);
    if (sa.mask & VIEW_SATTR_MODE)
        note_setid_cleared(n);
    // Writes made while the call was on its way are not in it: they stay
    // to be sent.
    answer(*m, n, shown_attr(*n), shown_t::ATTRS, a);
    return 0;
}

namespace {

// Empties ino's data for an open with O_TRUNC, as the kernel's truncation
// at an open does (size 0, a new modification time): what is held of the
// file goes first (a time set before the open is not to come after it, from
// a release the kernel sends late); then the server, as the caller, for it
// decides whether the caller may; then the container, open for writing as
// fd. 0 or the errno.
int truncate_at_open(call_t &c, uint64_t ino, int fd)
{
    if (const int held = send_changes(c, ino, fd, false, VIEW_SATTR_SIZE | VIEW_SATTR_MTIME); held != 0)
        return held;
    const struct timespec now = wall_now();
    view_set_attr_t sa{};
    sa.mask = VIEW_SATTR_SIZE | VIEW_SATTR_MTIME;
    sa.size = 0;
    sa.mtime = tv_of(now);
    reply_t<view_dir_reply_t> rep((xdrproc_t)xdr_view_dir_reply_t);
    const uint64_t asked = attr_asked(*c.m());
    const int err = set_attrs(c, ino, sa, &rep);
    if (err != 0)
        return err;
    {
        mount_lock_t g(c.m()->mu);
        if (const node_t *n = find_node(c.m(), ino))
            take_change(c.m(), n, rep.r.vstat, sa, asked);
    }
    return cut_container(c, ino, fd, 0);
}

// Opens ino's object for fi: a version for reading, a view-private file's
// container as asked. Before a container is opened for writing the server
// has its say: an O_TRUNC is its truncation first, any other write the
// check of may_write; only then is the container cut or handed out. 0 with
// fi's open file recorded and *view_private, or the errno (ESTALE: the
// object is gone, its handle stale and its place naming another object or
// none).
int open_object(call_t &c, uint64_t ino, struct fuse_file_info *fi, bool *view_private)
{
    vmount_t *m = c.m();
    container_t where;
    bool cached = false;
    int err = 0;
    const int acc = fi->flags & O_ACCMODE;
    const bool found = acc == O_WRONLY ? container_to_write(c, ino, &where, view_private, &err, &cached)
                                       : container_of(c, ino, &where, view_private, &err, &cached);
    if (!found)
        return err;
    const bool trunc = (fi->flags & O_TRUNC) != 0;
    if (!*view_private && (acc != O_RDONLY || trunc))
        return EROFS; // a version is read-only
    int fd = -1;
    err = open_at(c, where, acc, &fd);
    if (err != 0 && cached) { // the container went (the object with it?): the server says
        if (!(acc == O_WRONLY ? container_to_write(c, ino, &where, view_private, &err)
                              : container_of(c, ino, &where, view_private, &err)))
            return err;
        err = open_at(c, where, acc, &fd);
    }
    if (err == ENOENT && *view_private && never_written(m, ino)) {
        // A file the server made and never had data for, without a
        // container: its create's answer was lost, and the container that
        // the creator makes with it was never made. Made now, empty, as the
        // server has the file.
        err = open_at(c, where, acc | O_CREAT, &fd);
    }
    fileutl_fd_guard for_cut; // a read-only open cuts through a descriptor of its own
    if (err == 0 && trunc && acc == O_RDONLY) {
        int wfd = -1;
        err = open_at(c, where, O_WRONLY, &wfd);
        for_cut.reset(wfd);
    }
    if (err == 0 && trunc)
        err = truncate_at_open(c, ino, acc != O_RDONLY ? fd : for_cut.get());
    else if (err == 0 && acc != O_RDONLY && (err = may_write(c, ino)) == 0)
        err = trim_container(c, ino, fd);
    if (err != 0) {
        if (fd >= 0)
            close(fd);
        return err == ENOENT ? EIO : err;
    }
    keep_open(c, ino, fd, acc != O_RDONLY, fi);
    return 0;
}

// Rounds of sending a release makes: a change held while one is on its way
// (a chmod, a write through a mapping) goes in the next.
constexpr int RELEASE_ROUNDS = 3;

} // namespace

int flush_file(vmount_t *m, uint64_t ino, const open_file_t &f)
{
    if (!f.writable)
        return 0;
    call_t c(m, f.cred);
    return send_changes(c, ino, f.fd);
}

int sync_file(call_t &c, uint64_t ino, int fd, bool datasync)
{
    if ((datasync ? fdatasync(fd) : fsync(fd)) != 0)
        return errno;
    return send_changes(c, ino, fd);
}

uint64_t answers_now(const vmount_t &m) { return m.answers.load(std::memory_order_relaxed); }

void then_answered(vmount_t *m, uint64_t before)
{
    if (m->kept_files.load() > 0 && m->answers.load(std::memory_order_relaxed) != before)
        send_kept(m);
}

int release_file(vmount_t *m, uint64_t ino, open_file_t *f)
{
    int err = 0;
    bool send = f->writable; // a writer, or the last file open, leaves nothing unsent that it could send
    if (!send) {
        mount_lock_t g(m->mu);
        const node_t *n = find_node(m, ino);
        send = n != nullptr && unsent(*n) && n->fds.size() == (n->kept_fd >= 0 ? 2u : 1u);
    }
    if (send) {
        call_t c(m, f->cred);
        for (int round = 0; round < RELEASE_ROUNDS && err == 0; round++) {
            err = send_changes(c, ino, f->fd, f->writable);
            mount_lock_t g(m->mu);
            const node_t *n = find_node(m, ino);
            if (n == nullptr || !unsent(*n) || n->writers > (f->writable ? 1 : 0))
                break;
        }
    }
    close_file(m, ino, f);
    return err;
}

int open_file(call_t &c, uint64_t ino, struct fuse_file_info *fi)
{
    if (const int full = may_hold(c); full != 0)
        return full; // this user's share of the mount's descriptors is taken
    // Written through this mount already: the kernel's cache of its data
    // holds this kernel's writes, some maybe still on their way to the
    // container, and is kept (dropped, a page a write has filled would be
    // read again from a container that lacks it yet, and zeros shown where
    // the write puts its bytes). So too when a writer came while this open
    // was made: its writes may be on their way as the kernel takes the
    // answer.
    const bool before = written_here(c.m(), ino);
    bool view_private = false;
    int err = open_object(c, ino, fi, &view_private);
    if (err == ESTALE)
        err = open_gone(c, ino, fi, &view_private);
    if (err != 0)
        return err;
    const auto *f = reinterpret_cast<const open_file_t *>(fi->fh);
    bool kept = false;
    fi->keep_cache = keeps_cache(c.m(), ino, *f, view_private, fi->direct_io != 0, before, &kept) ? 1 : 0;
    if (kept)
        (void)send_changes(c, ino, -1); // what a close could not send, now that the server answers; else kept
    return 0;
}

int write_data(vmount_t *m, uint64_t ino, const open_file_t &f, const char *data, size_t size, off_t off,
               bool writepage, uid_t caller, size_t *done)
{
    const bool kills_setid = caller != 0 && !writepage;
    // A mapping's size goes as the mount's own: the server clears the
    // set-id bits of a size another than root sends, as a write does, which
    // a mapping's does not.
    const view_client_cred_t whose = writepage ? mount_self() : f.cred;
    {
        mount_lock_t g(m->mu);
        if (const node_t *n = find_node(m, ino))
            note_write(n, whose, kills_setid);
    }
    struct stat before {};
    const bool known = fstat(f.fd, &before) == 0;
    *done = 0;
    while (*done < size) {
        const ssize_t w = pwrite(f.fd, data + *done, size - *done, off + (off_t)*done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (*done == 0)
                return w < 0 ? errno : EIO;
            break;
        }
        *done += (size_t)w;
    }
    struct stat after {};
    const bool written = fstat(f.fd, &after) == 0;
    bool send_now = false;
    {
        // A size sent meanwhile (another process's stat, an fsync of another
        // descriptor) may have been read from the container before these
        // bytes were in it, and cleared the mark: marked again, so that the
        // next close or fsync sends them.
        mount_lock_t g(m->mu);
        if (const node_t *n = find_node(m, ino)) {
            note_written(n, whose);
            send_now = kills_setid && outsiders_write(*n, f);
            note_own_change(n, known ? &before : nullptr, written ? &after : nullptr);
        }
    }
    if (send_now) {
        call_t c(m, f.cred);
        (void)send_changes(c, ino, f.fd); // a failed send stays to be sent
    }
    return 0;
}

} // namespace vm
