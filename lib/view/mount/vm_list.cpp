// Listings, the lookups they answer, and the synthetic tree that the
// registry's repository tags make above the repositories' roots.
#include "lib/view/mount/vm_list.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "lib/ks/mem/strutl.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/platform/rgy.h"
#include "lib/tbs/tbs_product.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/view/mount/vm_attr.h"
#include "lib/view/mount/vm_nodes.h"

namespace vm {

namespace {

// Why a name from the server cannot be listed, or nullptr when it can. The
// kernel refuses a whole listing that holds a name with "/" (and a NUL
// would cut one); programs take "." and ".." only as the first two
// entries, and every name once. first_two: the entry is one of the first
// two of its directory's listing. listed: the names listed so far in this
// listing, with the cookie of the entry that listed each.
const char *unlistable(const std::string &name, uint32_t cookie, bool first_two,
                       const std::unordered_map<std::string, uint32_t> &listed)
{
    if (name.empty())
        return "an empty name";
    if (name.find('/') != std::string::npos)
        return "a name holding \"/\"";
    if (name.find('\0') != std::string::npos)
        return "a name holding a NUL";
    if ((name == "." || name == "..") && !first_two)
        return "\".\" or \"..\" past the first two entries";
    auto it = listed.find(name);
    if (it != listed.end() && it->second != cookie)
        return "a name listed twice";
    return nullptr;
}

// Says once for the mount's life that the server listed a name that cannot
// be listed; the rest are left out without a word.
void tell_unlistable(vmount_t *m, const std::string &name, const char *why) VLM_EXCLUDES(mount_mu)
{
    if (m->told_unlistable.exchange(true))
        return;
    char shown[2 * VIEW_MAX_NAME];
    strutl_escape_ctl(shown, name.c_str(), sizeof shown);
    say(m, "listing", "the server listed %s (\"%s\"): left out of the listing, as are any more such names", why, shown);
}

// Fetches the entries of dir after cookie into d (readdir-plus, 135), at
// most size bytes of them: 0 or the status. Names that cannot be listed are
// left out.
tbs_status_t fetch_entries(call_t &c, const target_t &dir, uint32_t cookie, open_dir_t *d,
                           uint32_t size = DIR_READ_SIZE) VLM_EXCLUDES(mount_mu) VLM_REQUIRES(d->mu)
{
    view_readdir_ext_req_t r{};
    r.dir = dir.fh;
    r.cookie = cookie;
    r.name = const_cast<char *>("");
    r.flags = VIEW_READDIR_PLUS_FLAGS;
    r.size = size;
    reply_t<view_readdir_plus_reply_t> rep((xdrproc_t)xdr_view_readdir_plus_reply_t);
    rep.r.size = size;
    const uint64_t asked = attr_asked(*c.m());
    rep.r.cursor = cookie;
    const tbs_status_t st = c.rpc(VIEW_PROC_READDIR_PLUS, "readdir_plus", (xdrproc_t)xdr_view_readdir_ext_req_t, &r,
                                  (xdrproc_t)xdr_view_readdir_plus_reply_t, &rep.r);
    if (st != 0)
        return st;
    auto got = std::make_shared<std::vector<dir_entry_t>>();
    if (cookie == 0)
        d->listed.clear(); // a listing from the start
    size_t index = 0; // of the entry in the reply
    for (size_t off = 0; off < rep.r.used; index++) {
        view_readdir_ext_ent_t ent{};
        const char *name = nullptr;
        size_t name_len = 0;
        const size_t len = view_readdir_ext_unpack(rep.r.buffer + off, rep.r.used - off, &ent, &name, &name_len);
        if (len == 0)
            return TBS_ST_TIMEOUT; // the decoder checked the stream: not ours to read on
        view_plus_attr_t a{};
        const char *text = nullptr;
        size_t text_len = 0;
        const size_t alen = view_plus_attr_unpack(rep.r.buffer + off + len, rep.r.used - off - len, &a, &text, &text_len);
        if (alen == 0)
            return TBS_ST_TIMEOUT;
        off += len + alen;
        const std::string n(name, name_len);
        const bool dots = n == "." || n == "..";
        // Of the bits that keep a name out of a listing, one alone says only
        // that the server could not give the entry's object data to this
        // caller (one who may read the directory and not search it): the
        // name is listed, without attributes, as a local file system lists it.
        const bool unresolved = (ent.state & VIEW_NAME_STATE_NOT_VISIBLE) == VIEW_NAME_STATE_RULE_ERROR;
        if (!dots && (((ent.state & VIEW_NAME_STATE_NOT_VISIBLE) != 0 && !unresolved) || ent.entry == 0))
            continue;
        if (const char *why = unlistable(n, ent.cookie, cookie == 0 && index < 2, d->listed)) {
            tell_unlistable(c.m(), n, why);
            continue;
        }
        d->listed.emplace(n, ent.cookie);
        dir_entry_t e;
        e.name = n;
        e.cookie = ent.cookie;
        e.dots = dots;
        e.unresolved = unresolved;
        e.state = ent.state;
        e.have_attr = !dots && !unresolved && a.obj.fstat.type != TBS_FTYPE_NULL;
        e.vstat = a.obj;
        if (unresolved)
            e.vstat.obj_oid = ent.elem_oid; // the object's, which its number derives from
        got->push_back(std::move(e));
    }
    d->entries = std::move(got);
    d->asked = asked;
    d->from = cookie;
    d->upto = rep.r.cursor;
    // No progress without the end would read the same entries for ever.
    d->eof = rep.r.eof != 0 || rep.r.cursor == cookie;
    d->filled = true;
    return 0;
}

// The most entries the listings kept hold together (some hundreds of bytes
// each); the oldest go first.
constexpr size_t KEPT_ENTRIES_MAX = 16384;
// What a lookup asks of a directory's listing: the first few dozen names,
// so that a lookup in a large directory costs one bounded call at most.
constexpr uint32_t LOOKUP_LISTING_SIZE = 32 * 1024;

// The listing kept of p for cred that still holds, or null; one that no
// longer holds is let go.
std::shared_ptr<const kept_listing_t> kept_for(vmount_t *m, const node_t *p, const view_client_cred_t &cred)
    VLM_REQUIRES(mount_mu)
{
    if (p == nullptr || !p->listing)
        return nullptr;
    const kept_listing_t &l = *p->listing;
    if (l.changes != m->changes.load() || l.listing_gen != p->listing_gen || ns_between(mono_now(), l.until) <= 0 ||
        l.dir_mtime.tv_sec != p->attr.st_mtim.tv_sec || l.dir_mtime.tv_nsec != p->attr.st_mtim.tv_nsec) {
        part_of<node_list_t>(p)->listing.reset();
        return nullptr;
    }
    return same_cred(l.cred, cred) ? p->listing : nullptr;
}

// Keeps d's entries, read from the start of directory ino for cred while
// the mount's changes and the directory's stood at changes and listing_gen,
// as ino's listing until until: not once a change was made since. The
// listing kept, or null.
std::shared_ptr<const kept_listing_t> keep_listing(vmount_t *m, uint64_t ino, const open_dir_t &d,
                                                   const view_client_cred_t &cred, uint64_t changes,
                                                   uint64_t listing_gen, const struct timespec &until)
    VLM_EXCLUDES(mount_mu) VLM_REQUIRES(d.mu)
{
    auto l = std::make_shared<kept_listing_t>();
    l->entries = d.entries; // shared, not copied
    l->asked = d.asked;
    l->upto = d.upto;
    l->eof = d.eof;
    l->cred = cred;
    l->changes = changes;
    l->listing_gen = listing_gen;
    l->until = until;
    for (size_t i = 0; i < l->entries->size(); i++)
        l->by_name.emplace((*l->entries)[i].name, i);
    mount_lock_t g(m->mu);
    const node_t *p = find_node(m, ino);
    if (p == nullptr || m->changes.load() != changes || p->listing_gen != listing_gen)
        return nullptr;
    l->dir_mtime = p->attr.st_mtim;
    part_of<node_list_t>(p)->listing = l;
    m->kept.emplace_back(ino, l, l->entries->size());
    m->kept_entries += l->entries->size();
    while (m->kept_entries > KEPT_ENTRIES_MAX && !m->kept.empty()) {
        const auto &[dir, was, n] = m->kept.front();
        if (const node_t *q = find_node(m, dir); q != nullptr && q->listing != nullptr && q->listing == was.lock())
            part_of<node_list_t>(q)->listing.reset();
        m->kept_entries -= n;
        m->kept.pop_front();
    }
    return l;
}

} // namespace

// The root and one directory per component of each tag; a tag's last
// component is its repository's root. Tags that are not absolute, or name
// "." or ".." or the root itself, or lie below another tag, are left out.
void build_tree(vmount_t *m)
{
    mount_lock_t g(m->mu);
    synthetic_node(m, nullptr, "", "S/");
    for (size_t i = 0; i < m->repos.size(); i++) {
        const std::string &tag = m->repos[i].tag;
        if (tag.size() < 2 || tag[0] != '/')
            continue;
        std::vector<std::string> parts;
        bool ok = true;
        for (size_t at = 1; at <= tag.size();) {
            size_t end = tag.find('/', at);
            if (end == std::string::npos)
                end = tag.size();
            const std::string p = tag.substr(at, end - at);
            if (p == "." || p == ".." || p.size() > VIEW_MAX_NAME)
                ok = false;
            if (!p.empty())
                parts.push_back(p);
            at = end + 1;
        }
        if (!ok || parts.empty())
            continue;
        const node_t *dir = m->nodes.at(FUSE_ROOT_ID).get();
        std::string path;
        for (size_t k = 0; k < parts.size() && dir != nullptr; k++) {
            path += "/" + parts[k];
            auto it = dir->children.find(parts[k]);
            const node_t *child = it != dir->children.end() ? m->nodes.at(it->second).get() : nullptr;
            if (child != nullptr && child->repo_root)
                dir = nullptr; // below another repository's root: not ours to make
            else if (child == nullptr)
                child = synthetic_node(m, dir, parts[k], "S" + path);
            if (dir != nullptr && k + 1 == parts.size() && child->children.empty() && !child->repo_root)
                note_repo_root(child, (int)i);
            if (dir != nullptr)
                dir = child;
        }
    }
}

// The repositories registered on this host's registry: tag, host and storage.
std::vector<repo_t> registered_repositories()
{
    std::vector<repo_t> out;
    char dir[KS_PRODUCT_DIR_SIZE];
    tbs_product_rgy_dir(dir, "vob_tag");
    DIR *d = opendir(dir);
    if (d == nullptr)
        return out;
    while (const dirent *e = readdir(d)) {
        repo_t r;
        if (tbs_str_to_uuid(e->d_name, &r.uuid) != 0)
            continue;
        char tag[VIEW_MAX_PATH + 1] = "", host[256] = "", storage[1024] = "";
        if (rgy_getinfo_by_uuid(RGY_CLASS_VOB_TAG, 1, RGY_KEY_REPLICA_UUID, &r.uuid, sizeof tag, tag, 0, nullptr, 0,
                                nullptr, 0, nullptr) != 0 ||
            rgy_getinfo_by_uuid(RGY_CLASS_VOB_OBJECT, 1, RGY_KEY_REPLICA_UUID, &r.uuid, sizeof host, host,
                                sizeof storage, storage, 0, nullptr, 0, nullptr) != 0)
            continue;
        if (storage[0] != '/')
            continue;
        r.tag = tag;
        r.host = host;
        r.storage = storage;
        out.push_back(r);
    }
    closedir(d);
    return out;
}

namespace {

// Fills e, the kernel's entry of child, a directory of the mount's tree. A
// repository's root has the server's attributes: asked for at once.
void tree_entry(const vmount_t &m, const node_t &child, fuse_entry_param *e) VLM_REQUIRES(mount_mu)
{
    answer(m, &child, synthetic_attr(&m, child), child.repo_root ? shown_t::HELD : shown_t::ATTRS, e);
}

} // namespace

// The entries of a synthetic directory after off: ".", "..", its children
// (offsets 1, 2, 3 ...).
bool list_synthetic(fuse_req_t req, vmount_t *m, fuse_ino_t ino, size_t size, off_t off, bool plus)
{
    mount_lock_t g(m->mu);
    const node_t *n = find_node(m, ino);
    if (n == nullptr || !n->synthetic || n->repo_root)
        return false;
    std::vector<char> buf(size);
    size_t used = 0;
    std::vector<std::pair<std::string, const node_t *>> all{{".", n}, {"..", n}};
    for (const auto &ch : n->children)
        all.emplace_back(ch.first, m->nodes.at(ch.second).get());
    for (size_t i = (size_t)off; i < all.size(); i++) {
        const node_t *child = all[i].second;
        const bool dots = i < 2;
        fuse_entry_param e{};
        if (plus && !dots)
            tree_entry(*m, *child, &e);
        else
            e.attr = synthetic_attr(m, *child);
        size_t len;
        if (plus) {
            len = fuse_add_direntry_plus(req, buf.data() + used, size - used, all[i].first.c_str(), &e, (off_t)i + 1);
        } else {
            len = fuse_add_direntry(req, buf.data() + used, size - used, all[i].first.c_str(), &e.attr, (off_t)i + 1);
        }
        if (len > size - used)
            break;
        if (plus && !dots)
            count_lookup(child);
        used += len;
    }
    fuse_reply_buf(req, buf.data(), used);
    return true;
}

open_dir_t *open_listing(vmount_t *m, uint64_t ino, bool *cache, bool *keep)
{
    auto owned = std::make_unique<open_dir_t>();
    open_dir_t *d = owned.get();
    mount_lock_t g(m->mu);
    listing_kept(*m, find_node(m, ino), cache, keep);
    m->dirs[d] = std::move(owned);
    if (const node_t *n = find_node(m, ino))
        part_of<node_list_t>(n)->dirs_open++;
    return d;
}

void close_listing(vmount_t *m, uint64_t ino, open_dir_t *d)
{
    mount_lock_t g(m->mu);
    m->dirs.erase(d);
    if (const node_t *n = find_node(m, ino); n != nullptr && n->dirs_open > 0)
        part_of<node_list_t>(n)->dirs_open--;
}

// Fills buf (size bytes) with d's entries after off, fetched from the
// server as needed: 0 with *out the bytes used, or the errno. The request is
// answered by the caller once d is let go: the kernel may release d as soon
// as it has the answer.
void listing_kept(const vmount_t &m, const node_t *n, bool *cache, bool *keep)
{
    *cache = n != nullptr && (n->synthetic || n->cacheable);
    *keep = *cache;
    if (!*cache || (n->synthetic && !n->repo_root))
        return; // the mount's own never change
    if (lifetime(m, n, shown_t::LISTING) <= 0)
        return; // names the kernel never keeps gain nothing from a listing anew
    *keep = ns_between(mono_now(), n->listed_until) > 0;
}

int fill_listing(fuse_req_t req, call_t &c, fuse_ino_t ino, size_t size, off_t off, open_dir_t *d, bool plus,
                 char *buf_data, size_t *out)
{
    vmount_t *m = c.m();
    ks_lock_t dg(d->mu);
    size_t &used = *out;
    used = 0;
    // Offsets are the server's cookies: an entry's is where a listing goes
    // on after it. A listing from the start reads the directory anew.
    uint32_t at = (uint32_t)off;
    // A listing from the start with attributes: the whole directory kept
    // for this caller serves, and one read whole in one call is kept.
    const bool whole = off == 0 && plus;
    uint64_t changes = 0, listing_gen = 0;
    struct timespec until {};
    if (off == 0) {
        d->filled = false;
        if (plus) { // brings every name anew
            mount_lock_t g(m->mu);
            if (const node_t *n = find_node(m, ino)) {
                changes = m->changes.load();
                listing_gen = n->listing_gen;
                part_of<node_list_t>(n)->listed_until = until = mono_after(lifetime(*m, n, shown_t::LISTING));
                if (auto l = kept_for(m, n, c.cred()); l != nullptr && l->eof) {
                    d->entries = l->entries; // whole: no read follows, nor a check of names listed twice
                    d->asked = l->asked;
                    d->from = 0;
                    d->upto = l->upto;
                    d->eof = true;
                    d->filled = true;
                }
            }
        }
    }
    // The handle, for a read, and the repository the entries are noted
    // under, for every part (a known node's costs no call).
    // A directory found removed (its handle stale, its name naming nothing
    // now) is listed as a local file system lists a removed directory
    // still open: ENOENT, which the C library's readdir takes as its end.
    // Stale for another cause (its name names another directory now), ESTALE.
    target_t dir;
    if (const int err = resolve(c, ino, &dir); err != 0)
        return err == ESTALE && dir.gone ? ENOENT : err;
    for (;;) {
        if (!d->filled || at < d->from || (at >= d->upto && !d->eof)) {
            tbs_status_t st = fetch_entries(c, dir, at, d);
            if (st == TBS_ST_ESTALE && revalidate(c, ino, &dir))
                st = fetch_entries(c, dir, at, d);
            if (st != 0) {
                if (used > 0)
                    break;
                return st == TBS_ST_ESTALE && dir.gone ? ENOENT : c.err(st);
            }
            if (whole && at == 0 && d->eof && (until.tv_sec != 0 || until.tv_nsec != 0))
                keep_listing(m, ino, *d, c.cred(), changes, listing_gen, until);
        }
        bool full = false;
        for (const dir_entry_t &de : *d->entries) {
            if (de.cookie <= at)
                continue;
            fuse_entry_param e{};
            uint64_t counted = 0;
            bool dirty = false;
            if (de.dots) {
                e.attr.st_mode = S_IFDIR;
                e.attr.st_ino = de.name == "." ? ino : 1;
            } else if (de.have_attr) {
                mount_lock_t g(m->mu);
                auto it = m->by_key.find(object_key(de.vstat, nullptr));
                dirty = it != m->by_key.end() && m->nodes.at(it->second)->writers > 0;
                e.attr = stat_of(de.vstat, ino_hint(m, de.vstat));
            } else if (de.unresolved) {
                mount_lock_t g(m->mu);
                e.attr.st_ino = ino_hint(m, de.vstat); // a name numbered 0 is not listed
            } else {
                e.attr.st_mode = S_IFREG;
            }
            // A file being written has newer attributes than the listing's:
            // its entry carries none.
            if (plus && de.have_attr && !dirty)
                counted = note_object(m, dir.repo, ino, de.name, nullptr, de.vstat, d->asked, true, false, &e);
            const size_t len =
                plus ? fuse_add_direntry_plus(req, buf_data + used, size - used, de.name.c_str(), &e, de.cookie)
                     : fuse_add_direntry(req, buf_data + used, size - used, de.name.c_str(), &e.attr, de.cookie);
            if (len > size - used) {
                if (counted != 0)
                    forget_one(m, counted, 0); // made for the entry, which was not sent
                full = true;
                break;
            }
            if (counted != 0) {
                mount_lock_t g(m->mu);
                if (const node_t *n = find_node(m, counted)) {
                    count_lookup(n);
                } else { // forgotten meanwhile: the kernel has the entry now
                    g.unlock();
                    note_object(m, dir.repo, ino, de.name, nullptr, de.vstat, d->asked, true, true, nullptr);
                }
            }
            used += len;
            at = de.cookie;
        }
        if (full || d->eof)
            break;
        at = std::max(at, d->upto);
    }
    return 0;
}

int lookup_known(vmount_t *m, uint64_t parent, const char *name, fuse_entry_param *e)
{
    mount_lock_t g(m->mu);
    const node_t *p = find_node(m, parent);
    if (p == nullptr)
        return ESTALE;
    // Absent a moment ago, and no change of the name made here since: as
    // the kernel would have kept the answer. It asks again before a
    // create, a link or a rename onto the name, which the server then
    // refuses should another client have made it meanwhile.
    if (double left = 0; absent_still(m, parent, name, &left)) {
        answer(*m, nullptr, {}, shown_t::NAME, e, left);
        return 0;
    }
    if (!p->synthetic || p->repo_root)
        return -1;
    auto it = p->children.find(name);
    if (it == p->children.end()) {
        answer(*m, nullptr, {}, shown_t::NAME, e); // a name the mount does not have: cached as absent
        return 0;
    }
    const node_t *child = m->nodes.at(it->second).get();
    tree_entry(*m, *child, e);
    count_lookup(child);
    return 0;
}

int look_up(call_t &c, uint64_t parent, const char *name, fuse_entry_param *e)
{
    vmount_t *m = c.m();
    target_t dir;
    if (const int err = resolve(c, parent, &dir); err != 0)
        return err == ESTALE && dir.gone ? ENOENT : err; // nothing is in a removed directory
    if (lookup_in_listing(c, parent, dir, name, e))
        return 0;
    uint64_t changes = 0;
    {
        mount_lock_t g(m->mu);
        changes = m->name_changes;
    }
    reply_t<view_lookup_reply_t> rep((xdrproc_t)xdr_view_lookup_reply_t);
    const uint64_t asked = attr_asked(*m);
    tbs_status_t st = lookup_name(c, dir, name, &rep);
    if (st == TBS_ST_ESTALE && revalidate(c, parent, &dir))
        st = lookup_name(c, dir, name, &rep);
    if (st == TBS_ST_ESTALE && dir.gone) {
        // The directory was removed (here, maybe while this call was on its
        // way, or by another client): nothing is in it, as in a removed
        // directory anywhere. Stale for another cause (its name names
        // another directory now), ESTALE has the kernel look the way up
        // again.
        return ENOENT;
    }
    if (st == TBS_ST_ENOENT && c.err(st) == ENOENT) { // not interrupted
        mount_lock_t g(m->mu);
        // An absent name is most often one about to be made: the next
        // lookup in the directory is no cause for its listing.
        if (const node_t *p = find_node(m, parent))
            part_of<node_list_t>(p)->asked_until = {};
        answer(*m, nullptr, {}, shown_t::NAME, e); // kept as absent: names made here replace it
        note_absent(m, parent, name, changes);
        return 0;
    }
    if (st != 0)
        return c.err(st);
    note_object(m, dir.repo, parent, name, &rep.r.file, rep.r.vstat, asked, rep.r.cacheable != 0, true, e);
    return 0;
}

bool lookup_in_listing(call_t &c, uint64_t parent, const target_t &dir, const char *name, fuse_entry_param *e)
{
    vmount_t *m = c.m();
    // Only the view's own directories hold only the view's own objects,
    // whose names a listing can answer for (see below).
    if (dir.synthetic || (dir.fh.flags & VIEW_FH_VIEW_OBJ) == 0)
        return false;
    std::shared_ptr<const kept_listing_t> l;
    uint64_t changes = 0, listing_gen = 0;
    struct timespec until {};
    {
        mount_lock_t g(m->mu);
        const node_t *p = find_node(m, parent);
        if (p == nullptr)
            return false;
        l = kept_for(m, p, c.cred());
        if (l == nullptr) {
            const double t = lifetime(*m, p, shown_t::LISTING);
            if (t <= 0)
                return false;
            // The first name is asked alone: a single stat in a directory
            // costs no listing, nor does a name asked between changes (a
            // program writing in the directory would read it for each).
            // Both counts only grow: their sum moves when either does. But
            // a directory met only in a listing until this lookup fetched
            // its handle is being walked into: its listing answers the walk.
            changes = m->changes.load();
            listing_gen = p->listing_gen;
            const bool again = dir.fresh || (ns_between(mono_now(), p->asked_until) > 0 &&
                                             p->asked_changes == changes + listing_gen);
            part_of<node_list_t>(p)->asked_until = until = mono_after(t);
            part_of<node_list_t>(p)->asked_changes = changes + listing_gen;
            if (!again)
                return false;
        }
    }
    if (l == nullptr) {
        open_dir_t d;
        ks_lock_t dg(d.mu); // this call's alone
        if (fetch_entries(c, dir, 0, &d, LOOKUP_LISTING_SIZE) != 0)
            return false; // the lookup says why, if anything is wrong
        l = keep_listing(m, parent, d, c.cred(), changes, listing_gen, until);
        if (l == nullptr)
            return false;
    }
    const auto it = l->by_name.find(name);
    if (it == l->by_name.end())
        return false;
    const dir_entry_t &de = (*l->entries)[it->second];
    // A listing does not say how long a name holds: only the view's own
    // objects, which no rule selects, hold as long as any name; a version
    // a rule limited in time selects is asked, and its answer says.
    if (de.dots || de.unresolved || !de.have_attr || (de.state & VIEW_NAME_STATE_VIEW_OBJ) == 0)
        return false;
    {
        // A file written here has newer attributes than the listing's.
        mount_lock_t g(m->mu);
        auto k = m->by_key.find(object_key(de.vstat, nullptr));
        if (k != m->by_key.end()) {
            const node_t &n = *m->nodes.at(k->second);
            if (n.writers > 0 || held_back(n) || unsent(n))
                return false;
        }
    }
    note_object(m, dir.repo, parent, de.name, nullptr, de.vstat, l->asked, true, true, e);
    return true;
}

} // namespace vm
