// Attributes to and from the server: getattr and setattr on a handle found
// again when stale, the changes held while a file is written sent in one
// setattr with its size, and the server's say before a write.
#include "lib/view/mount/vm_send.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/strutl.h"
#include "lib/view/mount/vm_nodes.h"

namespace vm {

namespace {

// A send of a node's changes on its way to the server, the fields it sets
// counted in the node's on_way (and a size in its sending) from
// construction (with mu held) until end() (with mu held) or the guard's own
// end (mu taken then), so that no failure path leaves it counted. A node
// dropped meanwhile is not touched.
class send_on_way_t {
public:
    send_on_way_t(vmount_t *m, const node_t *n, uint32_t fields)
        VLM_REQUIRES(mount_mu) : m_(m), ino_(n != nullptr ? n->ino : 0), fields_(fields)
    {
        if (n == nullptr)
            return;
        node_sends_t *own = part_of<node_sends_t>(n);
        own->on_way.push_back(fields);
        if (fields & VIEW_SATTR_SIZE)
            own->sending++;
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
        if (node_sends_t *own = part_of<node_sends_t>(n)) {
            if (auto it = std::find(own->on_way.begin(), own->on_way.end(), fields_); it != own->on_way.end())
                own->on_way.erase(it);
            if ((fields_ & VIEW_SATTR_SIZE) && own->sending > 0)
                own->sending--;
        }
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

// Records a directory's attributes as the answer to a change of its names
// gave them: its getattr is answered from them for as long as the kernel
// keeps cacheable attributes (the kernel forgets a directory's attributes
// at each change of its names, and with permissions checked on each path
// walk would ask at the next one).
void note_dir(vmount_t *m, fuse_ino_t dir, const view_vstat_t &v)
{
    if (v.fstat.type != TBS_FTYPE_DIR)
        return; // not given
    mount_lock_t g(m->mu);
    const node_t *n = find_node(m, dir);
    if (n == nullptr || (n->synthetic && !n->repo_root) || !n->cacheable)
        return;
    take_dir_attrs(m, n, v);
}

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

// Sends in one setattr what the server does not have yet of a file: the
// changes held back while it was open for writing, and, when it was written
// since the server last had them, its size and modification time from its
// container (fd, else one of the node's), each with the identity that made
// it, once no send of the file's on its way sets a field it sets or then
// holds (those the caller sets next). A handle the server calls stale is
// found again (with_handle). 0 when
// sent, when nothing was held, or when the object is gone (its last name
// was removed or replaced through the mount, maybe while this call was on
// its way: nothing is left to record the changes in); else the
// errno, with everything held to be sent again, but where no writer is left
// to send it again (none, or only the one being released) and the server
// refused: then what the refused call carried is dropped, said on standard
// error, and the server's attributes hold (0).
int send_changes(call_t &c, uint64_t ino, int fd, bool releasing, uint32_t then)
{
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
        wrote = n->dirty;
        if (wrote && fd < 0 && !n->fds.empty()) {
            copy.reset(fcntl(n->fds.front(), F_DUPFD_CLOEXEC, 0));
            fd = copy.get();
        }
        on_way.emplace(m, n, fields_to_send(*n, 0)); // with a size: until answered, the container's size is shown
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

// Sends what files whose last release got no answer keep.
void send_kept(vmount_t *m)
{
    std::vector<std::pair<uint64_t, view_client_cred_t>> kept;
    {
        mount_lock_t g(m->mu);
        for (const auto &[ino, n] : m->nodes)
            if (n->kept_fd >= 0 && n->sending == 0)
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
                struct stat *shown)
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
    *shown = shown_attr(*n);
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

} // namespace vm
