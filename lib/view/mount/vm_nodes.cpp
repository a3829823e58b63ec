// The node table: inode numbers, places, lookups, forgets, the names the
// server said are absent, handles found again by place, and the changes of
// names.
#include "lib/view/mount/vm_nodes.h"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <tuple>

#include "lib/ks/mem/strutl.h"
#include "lib/view/mount/vm_attr.h"

namespace vm {

// A stable number for key, never 0 or 1 and not another key's: the key's
// hash, probed on from there on a collision.
uint64_t number_for(vmount_t *m, const std::string &key)
{
    uint64_t h = 14695981039346656037ull; // FNV-1a
    for (unsigned char c : key)
        h = (h ^ c) * 1099511628211ull;
    for (;;) {
        h &= 0x7fffffffffffffffull; // some programs keep inode numbers signed
        if (h > 1 && m->nodes.count(h) == 0)
            return h;
        h = h * 6364136223846793005ull + 1442695040888963407ull;
    }
}

// The node of key, made when new (ino from the key).
const node_t *node_for_key(vmount_t *m, const std::string &key)
{
    auto it = m->by_key.find(key);
    if (it != m->by_key.end())
        return m->nodes.at(it->second).get();
    auto n = std::make_unique<node_t>();
    n->ino = number_for(m, key);
    n->key = key;
    const node_t *p = n.get();
    m->by_key[key] = p->ino;
    m->nodes[p->ino] = std::move(n);
    return p;
}

const node_t *synthetic_node(vmount_t *m, const node_t *dir, const std::string &name, const std::string &key)
{
    node_place_t *own = nullptr;
    if (dir == nullptr) {
        auto root = std::make_unique<node_t>();
        root->ino = FUSE_ROOT_ID;
        root->key = key;
        own = root.get();
        m->by_key[key] = FUSE_ROOT_ID;
        m->nodes[FUSE_ROOT_ID] = std::move(root);
    } else {
        own = part_of<node_place_t>(node_for_key(m, key));
        part_of<node_place_t>(dir)->children[name] = own->ino;
    }
    own->synthetic = true;
    own->nlookup = 1; // never forgotten
    return m->nodes.at(own->ino).get();
}

void note_repo_root(const node_t *n, int repo)
{
    node_place_t *own = part_of<node_place_t>(n);
    own->repo_root = true;
    own->repo = repo;
}

void count_lookup(const node_t *n) { part_of<node_place_t>(n)->nlookup++; }

// The key of name in directory parent, for the tables by place.
std::string place_key(uint64_t parent, const std::string &name) { return std::to_string(parent) + "/" + name; }

namespace {

// Takes n, at (parent, name), out of the index by place.
void unindex(vmount_t *m, const node_t *n, uint64_t parent, const std::string &name) VLM_REQUIRES(mount_mu)
{
    auto range = m->by_place.equal_range(place_key(parent, name));
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == n->ino) {
            m->by_place.erase(it);
            break;
        }
}

// The most of a file's other names kept.
constexpr size_t OTHER_PLACES_MAX = 8;

} // namespace

void unplace(vmount_t *m, const node_t *n)
{
    node_place_t *own = part_of<node_place_t>(n);
    if (!n->placed)
        return;
    unindex(m, n, n->parent, n->name);
    for (const auto &[parent, name] : n->other_places)
        unindex(m, n, parent, name);
    own->placed = false;
}

void place(vmount_t *m, const node_t *n)
{
    node_place_t *own = part_of<node_place_t>(n);
    unplace(m, n);
    if (n->parent != 0)
        m->by_place.emplace(place_key(n->parent, n->name), n->ino);
    for (const auto &[parent, name] : n->other_places)
        m->by_place.emplace(place_key(parent, name), n->ino);
    own->placed = n->parent != 0 || !n->other_places.empty();
}

void note_place(const node_t *n, uint64_t parent, const std::string &name)
{
    node_place_t *own = part_of<node_place_t>(n);
    std::erase(own->other_places, place_t(parent, name));
    if (n->attr.st_nlink <= 1 || S_ISDIR(n->attr.st_mode))
        own->other_places.clear();
    else if (n->parent != 0 && (n->parent != parent || n->name != name) &&
             n->other_places.size() < OTHER_PLACES_MAX)
        own->other_places.emplace_back(n->parent, n->name);
    own->parent = parent;
    own->name = name;
}

// Frees node n (ino).
void drop_node(vmount_t *m, const node_t *n)
{
    unplace(m, n);
    m->by_key.erase(n->key);
    m->nodes.erase(n->ino);
}

const node_t *find_node(vmount_t *m, uint64_t ino)
{
    auto it = m->nodes.find(ino);
    return it == m->nodes.end() ? nullptr : it->second.get();
}

// The identity an object's number derives from: its oid, else its place in
// its repository's database.
std::string object_key(const view_vstat_t &v, const view_fhandle_t *fh)
{
    static const tbs_oid_t null_oid{};
    if (fh == nullptr || memcmp(&v.obj_oid, &null_oid, sizeof null_oid) != 0)
        return "O" + std::string(reinterpret_cast<const char *>(&v.obj_oid), sizeof v.obj_oid);
    return "D" + std::string(reinterpret_cast<const char *>(&fh->vob_uuid), sizeof fh->vob_uuid) +
           std::to_string((int32_t)fh->obj_dbid);
}

// Records what a reply says of an object met under parent as name: its node,
// handle (when given) and attributes (asked at `asked`, see take_attrs); one
// more kernel reference when counted. Fills e for the reply. Its inode
// number (the node itself may go as soon as mu is let go).
uint64_t note_object(vmount_t *m, int repo, uint64_t parent, const std::string &name, const view_fhandle_t *fh,
                     const view_vstat_t &v, uint64_t asked, bool cacheable, bool counted, fuse_entry_param *e)
{
    mount_lock_t g(m->mu);
    const node_t *n = node_for_key(m, object_key(v, fh));
    node_place_t *own = part_of<node_place_t>(n);
    own->repo = repo;
    // Met again where it was last met, with no other name: its places stand
    // (the common case, a listing or lookup of a known name).
    const bool same_place = n->placed && !n->repo_root && n->parent == parent && n->name == name &&
                            n->other_places.empty();
    if (!same_place)
        unplace(m, n);
    if (fh != nullptr) {
        own->fh = *fh;
        own->have_fh = true;
    }
    take_attrs(n, v, asked);
    if (!n->repo_root) {
        if (!same_place)
            note_place(n, parent, name);
        own->unlinked = false;
        own->removal_unanswered = false;
    }
    if (!same_place)
        place(m, n);
    note_cacheable(n, cacheable);
    if (counted)
        own->nlookup++;
    if (e != nullptr)
        answer(*m, n, shown_attr(*n), shown_t::ATTRS, e);
    return n->ino;
}

// A number to show for an entry not (yet) looked up: its node's when it has
// one, else what its node would get.
uint64_t ino_hint(vmount_t *m, const view_vstat_t &v)
{
    auto it = m->by_key.find(object_key(v, nullptr));
    return it != m->by_key.end() ? it->second : number_for(m, object_key(v, nullptr));
}

// Drops n kernel references of ino; a node without any goes.
void forget_one(vmount_t *m, fuse_ino_t ino, uint64_t n)
{
    mount_lock_t g(m->mu);
    const node_t *node = find_node(m, ino);
    node_place_t *own_node = part_of<node_place_t>(node);
    if (node == nullptr || node->synthetic)
        return;
    own_node->nlookup = node->nlookup > n ? node->nlookup - n : 0;
    if (node->nlookup == 0 && node->fds.empty() && !unsent(*node)) // else found again by its next lookup
        drop_node(m, node);
}

uint64_t node_at(vmount_t *m, uint64_t parent, const char *name)
{
    auto range = m->by_place.equal_range(place_key(parent, name));
    if (range.first == range.second || std::next(range.first) != range.second)
        return 0;
    return range.first->second;
}

// The nodes at a name of a directory follow a rename or removal of the name
// (to 0: removed, or replaced by a rename onto it).
void moved(vmount_t *m, fuse_ino_t from, const char *from_name, fuse_ino_t to, const char *to_name)
{
    const place_t was(from, from_name);
    std::vector<uint64_t> there;
    auto range = m->by_place.equal_range(place_key(from, from_name));
    for (auto it = range.first; it != range.second; ++it)
        there.push_back(it->second);
    for (uint64_t ino : there) {
        const node_t *n = find_node(m, ino);
        node_place_t *own = part_of<node_place_t>(n);
        if (n == nullptr)
            continue;
        unplace(m, n);
        // Its places as one list, the one it is known by first: the name
        // renamed or removed changes there, and the first left is its place.
        std::vector<place_t> places{{n->parent, n->name}};
        places.insert(places.end(), n->other_places.begin(), n->other_places.end());
        for (auto it = places.begin(); it != places.end();) {
            if (*it != was)
                ++it;
            else if (to == 0)
                it = places.erase(it);
            else
                *it++ = {to, to_name};
        }
        if (places.empty())
            own->gone_from = {n->parent, n->name};
        std::tie(own->parent, own->name) = places.empty() ? place_t{0, ""} : places.front();
        own->other_places.assign(places.begin() + (places.empty() ? 0 : 1), places.end());
        std::erase(own->other_places, place_t(n->parent, n->name)); // renamed onto another of its names
        if (to == 0 && n->have_fh) {
            own->unlinked = n->attr.st_nlink <= 1; // else its other names, if any known here, hold it
            note_link_gone(n);
        }
        place(m, n);
    }
}

removal_t::removal_t(vmount_t *m, uint64_t parent, const std::string &name) : m_(m), key_(place_key(parent, name))
{
    mount_lock_t g(m_->mu);
    m_->removing[key_]++;
}

removal_t::~removal_t()
{
    mount_lock_t g(m_->mu);
    if (auto it = m_->removing.find(key_); it != m_->removing.end() && --it->second == 0)
        m_->removing.erase(it);
}

void removal_t::unanswered() const
{
    mount_lock_t g(m_->mu);
    auto range = m_->by_place.equal_range(key_);
    for (auto it = range.first; it != range.second; ++it)
        if (const node_t *n = find_node(m_, it->second))
            part_of<node_place_t>(n)->removal_unanswered = true;
}

bool removal_on_way(const vmount_t *m, const node_t &n)
{
    if (n.removal_unanswered)
        return true;
    if (m->removing.empty())
        return false;
    if (n.parent != 0 && m->removing.count(place_key(n.parent, n.name)) != 0)
        return true;
    for (const auto &[parent, name] : n.other_places)
        if (m->removing.count(place_key(parent, name)) != 0)
            return true;
    return false;
}

void note_gone(vmount_t *m, const node_t *n)
{
    node_place_t *own = part_of<node_place_t>(n);
    if (n->parent != 0)
        own->gone_from = {n->parent, n->name};
    unplace(m, n);
    own->parent = 0;
    own->name.clear();
    own->other_places.clear();
    own->unlinked = true;
}

// A name removed or replaced here: the files open here may have lost a link
// (the request names no object).
void links_changed(vmount_t *m)
{
    for (const auto &f : m->files)
        if (const node_t *n = find_node(m, f.first->ino))
            note_links_unsure(n, true);
}

// Forgets that name in parent was absent: a change of that name is being
// made here (whatever its outcome, the server is asked next time).
void forget_absent(vmount_t *m, fuse_ino_t parent, const char *name)
{
    m->name_changes++;
    m->absent.erase(place_key(parent, name));
    const node_t *p = find_node(m, parent);
    node_place_t *own_p = part_of<node_place_t>(p);
    if (p != nullptr && (p->made_until.tv_sec != 0 || p->made_until.tv_nsec != 0))
        own_p->made_names.emplace(name);
}

name_change_t::name_change_t(vmount_t *m, uint64_t parent, std::string name)
    : m_(m), parent_(parent), name_(std::move(name))
{
    mount_lock_t g(m_->mu);
    forget_absent(m_, parent_, name_.c_str());
}

name_change_t::~name_change_t()
{
    mount_lock_t g(m_->mu);
    forget_absent(m_, parent_, name_.c_str());
}

void note_made_dir(vmount_t *m, uint64_t dir)
{
    const node_t *n = find_node(m, dir);
    node_place_t *own = part_of<node_place_t>(n);
    const double t = lifetime(*m, nullptr, shown_t::NAME);
    if (n == nullptr || t <= 0)
        return;
    own->made_until = mono_after(t);
    own->made_names.clear();
}

namespace {

// How long, in ns, name in p, a directory made here, is absent without
// asking: 0 for a name changed here since, or once that lifetime has passed
// (then forgotten).
int64_t absent_in_made(const node_t *p, const char *name) VLM_REQUIRES(mount_mu)
{
    node_place_t *own_p = part_of<node_place_t>(p);
    if (p->made_until.tv_sec == 0 && p->made_until.tv_nsec == 0)
        return 0; // not made here: the clock is not read
    const int64_t left = ns_between(mono_now(), p->made_until);
    if (left <= 0) {
        own_p->made_until = {};
        own_p->made_names.clear();
        return 0;
    }
    return p->made_names.count(name) != 0 ? 0 : left;
}

} // namespace

constexpr size_t ABSENT_KEPT = 4096; // absent names remembered before the stale ones go

bool absent_still(vmount_t *m, uint64_t parent, const char *name, double *left)
{
    if (const node_t *p = find_node(m, parent)) {
        if (const int64_t ns = absent_in_made(p, name); ns > 0) {
            *left = (double)ns / 1e9;
            return true;
        }
    }
    if (m->absent.empty())
        return false; // the usual case: no name to build a key for
    auto gone = m->absent.find(place_key(parent, name));
    if (gone == m->absent.end())
        return false;
    const int64_t ns = ns_between(mono_now(), gone->second);
    if (ns > 0) {
        *left = (double)ns / 1e9;
        return true;
    }
    m->absent.erase(gone);
    return false;
}

void note_absent(vmount_t *m, uint64_t parent, const char *name, uint64_t changes)
{
    const double t = lifetime(*m, nullptr, shown_t::NAME);
    if (m->name_changes != changes || t <= 0)
        return;
    const struct timespec now = mono_now();
    if (m->absent.size() >= ABSENT_KEPT)
        std::erase_if(m->absent, [&](const auto &a) { return ns_between(now, a.second) <= 0; });
    if (m->absent.size() >= ABSENT_KEPT)
        m->absent.clear();
    m->absent[place_key(parent, name)] = mono_after(t);
}

// as: asked with that identity instead of the call's.
tbs_status_t lookup_name(call_t &c, const target_t &dir, const char *name, reply_t<view_lookup_reply_t> *rep,
                         const view_client_cred_t *as)
{
    view_lookup_req_t req{};
    req.dir = dir.fh;
    req.name = const_cast<char *>(name);
    req.mode = 0;
    req.residual = const_cast<char *>("");
    return c.rpc(VIEW_PROC_LOOKUP, "lookup", (xdrproc_t)xdr_view_lookup_req_t, &req,
                 (xdrproc_t)xdr_view_lookup_reply_t, &rep->r, as);
}

// The handle of a repository's root, from the server.
tbs_status_t replica_root(call_t &c, int repo, reply_t<view_getattr_reply_t> *rep)
{
    const repo_t &r = c.m()->repos[(size_t)repo];
    view_replica_root_req_t req{};
    req.replica_uuid = r.uuid;
    req.host = const_cast<char *>(r.host.c_str());
    req.host_path = const_cast<char *>(r.storage.c_str());
    req.residual = const_cast<char *>("");
    return c.rpc(VIEW_PROC_REPLICA_ROOT, "replica_root", (xdrproc_t)xdr_view_replica_root_req_t, &req,
                 (xdrproc_t)xdr_view_getattr_reply_t, &rep->r);
}

// Records the handle and attributes just fetched for ino (asked at
// `asked`), for t as well: 0, or ESTALE when the node went meanwhile.
int took_handle(vmount_t *m, uint64_t ino, const view_fhandle_t &fh, const view_vstat_t &v, uint64_t asked,
                bool cacheable, target_t *t) VLM_EXCLUDES(mount_mu)
{
    mount_lock_t g(m->mu);
    const node_t *n = find_node(m, ino);
    node_place_t *own = part_of<node_place_t>(n);
    if (n == nullptr)
        return ESTALE;
    own->fh = fh;
    own->have_fh = true;
    take_attrs(n, v, asked);
    note_cacheable(n, cacheable);
    t->fh = fh;
    t->fresh = true;
    t->cacheable = cacheable;
    return 0;
}

// What ino is, with its server handle: fetched (a repository root's from the
// server, a listed name's by looking it up in its directory) when not known
// yet. 0, ESTALE for a forgotten node or one whose name now names another
// object, or the call's errno.
int resolve(call_t &c, uint64_t ino, target_t *t, int depth)
{
    vmount_t *m = c.m();
    {
        mount_lock_t g(m->mu);
        const node_t *n = find_node(m, ino);
        if (n == nullptr)
            return ESTALE;
        t->repo = n->repo;
        t->synthetic = n->synthetic && !n->repo_root;
        if (t->synthetic || n->have_fh) {
            t->fh = n->fh;
            return 0;
        }
    }
    return find_by_place(c, ino, t, depth);
}

// A handle the server called stale, made good again: by the server's
// revalidation (a version whose element now selects another version), else
// by finding the object again by its place, as a recovery of the view's
// database gives every view-private object a new handle. true with t->fh
// replaced.
bool revalidate(call_t &c, uint64_t ino, target_t *t, int depth)
{
    view_getattr_req_t req{};
    req.file = t->fh;
    reply_t<view_root_reply_t> rep((xdrproc_t)xdr_view_root_reply_t);
    const uint64_t asked = attr_asked(*c.m());
    if (c.rpc(VIEW_PROC_REVALIDATE, "revalidate", (xdrproc_t)xdr_view_getattr_req_t, &req,
              (xdrproc_t)xdr_view_root_reply_t, &rep.r) == 0) {
        mount_lock_t g(c.m()->mu);
        const node_t *n = find_node(c.m(), ino);
        node_place_t *own = part_of<node_place_t>(n);
        if (n == nullptr)
            return false;
        // A view-private object never turns into another: a handle of
        // another one is no revalidation of it.
        if ((t->fh.flags & VIEW_FH_VIEW_OBJ) == 0 || object_key(rep.r.vstat, &rep.r.file) == n->key) {
            own->fh = rep.r.file;
            take_attrs(n, rep.r.vstat, asked);
            t->fh = n->fh;
            return true;
        }
    }
    return find_by_place(c, ino, t, depth) == 0;
}

// ino's object found by its place: a repository's root from the server, any
// other node by looking its name up in its directory (whose own handle is
// made good again when stale), taken only when the name still names the
// same object. 0 with its handle and attributes recorded, for t as well;
// ESTALE for a node forgotten, without a place, or whose name now names
// another object or none; or the call's errno.
int find_by_place(call_t &c, uint64_t ino, target_t *t, int depth)
{
    vmount_t *m = c.m();
    const uint64_t asked = attr_asked(*m);
    uint64_t parent = 0;
    std::string name, key;
    bool root = false, again = false;
    {
        mount_lock_t g(m->mu);
        const node_t *n = find_node(m, ino);
        if (n == nullptr || (n->synthetic && !n->repo_root))
            return ESTALE;
        t->repo = n->repo;
        root = n->repo_root;
        parent = n->parent;
        name = n->name;
        key = n->key;
        again = n->have_fh;
        t->gone = !root && (n->unlinked || (parent == 0 && n->gone_from.first != 0)); // its last name went here
    }
    if (root) {
        reply_t<view_getattr_reply_t> rep((xdrproc_t)xdr_view_getattr_reply_t);
        const tbs_status_t st = replica_root(c, t->repo, &rep);
        if (st != 0)
            return c.err(st);
        return took_handle(m, ino, rep.r.file, rep.r.vstat, asked, rep.r.cacheable != 0, t);
    }
    if (parent == 0 || depth > 64)
        return ESTALE;
    target_t dir;
    int e = resolve(c, parent, &dir, depth + 1);
    if (e != 0) {
        t->gone = dir.gone; // and all in it
        return e;
    }
    // A handle the caller already held is found again as the mount itself:
    // she may no longer search the way to it (a directory closed to her
    // after her open), and the name's object is taken only when it is hers
    // already. The call she makes with it is still decided as hers.
    const view_client_cred_t self = mount_self();
    const view_client_cred_t *as = again ? &self : nullptr;
    reply_t<view_lookup_reply_t> rep((xdrproc_t)xdr_view_lookup_reply_t);
    tbs_status_t st = lookup_name(c, dir, name.c_str(), &rep, as);
    if (st == TBS_ST_ESTALE && revalidate(c, parent, &dir, depth + 1)) {
        rep.reset();
        st = lookup_name(c, dir, name.c_str(), &rep, as);
    }
    t->gone = st == TBS_ST_ENOENT || (st == TBS_ST_ESTALE && dir.gone); // removed, or its directory
    if (st != 0)
        return st == TBS_ST_ENOENT ? ESTALE : c.err(st);
    if (object_key(rep.r.vstat, &rep.r.file) != key)
        return ESTALE;
    return took_handle(m, ino, rep.r.file, rep.r.vstat, asked, rep.r.cacheable != 0, t);
}

bool name_too_long(const char *name) { return strlen(name) > VIEW_MAX_NAME; }

// Records a directory's attributes as the answer to a change of its names
// gave them: its getattr is answered from them for as long as the kernel
// keeps cacheable attributes (the kernel forgets a directory's attributes
// at each change of its names, and with permissions checked on each path
// walk would ask at the next one).
void note_dir(vmount_t *m, fuse_ino_t dir, const view_vstat_t &v) VLM_EXCLUDES(mount_mu)
{
    if (v.fstat.type != TBS_FTYPE_DIR)
        return; // not given
    mount_lock_t g(m->mu);
    const node_t *n = find_node(m, dir);
    if (n == nullptr || (n->synthetic && !n->repo_root) || !n->cacheable)
        return;
    take_dir_attrs(m, n, v);
}

namespace {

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
// caller lets it go: 0 with the directory's handle, else the errno (a name
// too long, a directory of the mount's own, the call's).
int change_in(call_t &c, fuse_ino_t parent, const char *name, target_t *dir, std::optional<name_change_t> *changing)
{
    changing->emplace(c.m(), parent, name);
    c.names_in(parent);
    return name_too_long(name) ? ENAMETOOLONG : writable_dir(c, parent, dir);
}

// Sends r, a request that makes an object under parent (whose handle is
// dir) as name (mkdir, symlink): 0 with *e the new entry, or the errno.
template <class Req>
int make_named(call_t &c, uint32_t proc, const char *what, xdrproc_t xa, Req *r, const target_t &dir,
               fuse_ino_t parent, const char *name, std::optional<name_change_t> *changing, fuse_entry_param *e)
{
    reply_t<view_symlink_reply_t> rep((xdrproc_t)xdr_view_symlink_reply_t);
    const uint64_t asked = attr_asked(*c.m());
    const tbs_status_t st = c.rpc(proc, what, xa, r, (xdrproc_t)xdr_view_symlink_reply_t, &rep.r);
    changing->reset(); // answered: a lookup from now on sees it
    if (st != 0)
        return change_failed(c, parent, name, st, dir);
    note_dir(c.m(), parent, rep.r.dir_vstat);
    note_object(c.m(), dir.repo, parent, name, &rep.r.file, rep.r.vstat, asked, true, true, e);
    if (rep.r.vstat.fstat.type == TBS_FTYPE_DIR) {
        // Empty as made: the lookups before the names made in it cost no call.
        mount_lock_t g(c.m()->mu);
        note_made_dir(c.m(), e->ino);
    }
    return 0;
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

// Whether name in dir names a directory, as the server answers now.
bool is_dir_named(call_t &c, const target_t &dir, const char *name)
{
    reply_t<view_lookup_reply_t> rep((xdrproc_t)xdr_view_lookup_reply_t);
    return lookup_name(c, dir, name, &rep) == 0 && rep.r.vstat.fstat.type == TBS_FTYPE_DIR;
}

} // namespace

int make_dir(call_t &c, uint64_t parent, const char *name, mode_t mode, fuse_entry_param *e)
{
    target_t dir;
    std::optional<name_change_t> changing;
    if (const int err = change_in(c, parent, name, &dir, &changing); err != 0)
        return err;
    view_mkdir_req_t r{};
    r.dir = dir.fh;
    r.name = const_cast<char *>(name);
    r.sattr.mask = VIEW_SATTR_TYPE | VIEW_SATTR_MODE;
    r.sattr.type = TBS_FTYPE_DIR;
    r.sattr.mode = mode & 07777;
    return make_named(c, VIEW_PROC_MKDIR, "mkdir", (xdrproc_t)xdr_view_mkdir_req_t, &r, dir, parent, name,
                      &changing, e);
}

int make_symlink(call_t &c, uint64_t parent, const char *name, const char *text, fuse_entry_param *e)
{
    if (strlen(text) > LINK_TEXT_MAX)
        return ENAMETOOLONG; // a longer one would be made and never read back
    target_t dir;
    std::optional<name_change_t> changing;
    if (const int err = change_in(c, parent, name, &dir, &changing); err != 0)
        return err;
    view_symlink_req_t r{};
    r.dir = dir.fh;
    r.name = const_cast<char *>(name);
    r.text = const_cast<char *>(text);
    r.sattr.mask = VIEW_SATTR_TYPE | VIEW_SATTR_MODE;
    r.sattr.type = TBS_FTYPE_LNK;
    r.sattr.mode = 0777;
    return make_named(c, VIEW_PROC_SYMLINK, "symlink", (xdrproc_t)xdr_view_symlink_req_t, &r, dir, parent, name,
                      &changing, e);
}

int make_file(call_t &c, uint64_t parent, const char *name, mode_t mode, bool opening, bool excl, target_t *dir,
              fuse_entry_param *e, std::string *rel)
{
    vmount_t *m = c.m();
    uint32_t type = 0;
    switch (mode & S_IFMT) {
    case S_IFREG: type = TBS_FTYPE_REG; break;
    case S_IFIFO: type = TBS_FTYPE_FIFO; break;
    default: return EPERM; // devices and sockets: a view holds no device number or socket
    }
    std::optional<name_change_t> changing;
    if (const int err = change_in(c, parent, name, dir, &changing); err != 0)
        return err;
    view_create_req_t r{};
    r.dir = dir->fh;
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
    if (st == TBS_ST_EEXIST && opening && !excl) {
        // Made meanwhile (the kernel's absent name was older than another
        // process's create of it): ESTALE has the kernel look the name up
        // again, asking the server, and open what it finds, as an open
        // without O_EXCL opens an existing file, with the kernel's own
        // checks of its type and mode. Only when a lookup finds it: a name
        // taken that no lookup shows would be created again for good.
        reply_t<view_lookup_reply_t> there((xdrproc_t)xdr_view_lookup_reply_t);
        if (lookup_name(c, *dir, name, &there) == 0)
            return ESTALE;
    }
    if (st != 0)
        return change_failed(c, parent, name, st, *dir);
    // An answer whose file the kernel would refuse (not a regular file, a
    // size past what it holds) opens no container: nothing would release
    // it. The file may be made all the same.
    if (opening && (rep.r.vstat.fstat.type != TBS_FTYPE_REG || rep.r.vstat.fstat.size > (uint64_t)INT64_MAX)) {
        say(m, "create", "the server of view %s answered a create with no regular file, or a size past the largest: "
            "refused, the call answers EIO", m->tag.c_str());
        forget_in_kernel(m, parent, name);
        return EIO;
    }
    note_dir(m, parent, rep.r.dir.vstat);
    note_object(m, dir->repo, parent, name, &rep.r.file, rep.r.vstat, asked, true, true, e);
    if (rel != nullptr)
        *rel = rep.r.path != nullptr ? rep.r.path : "";
    return 0;
}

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
    mount_lock_t g(m->mu);
    moved(m, parent, name, 0, nullptr);
    links_changed(m);
}

int remove_name(call_t &c, uint64_t parent, const char *name, bool dir_too)
{
    vmount_t *m = c.m();
    target_t dir;
    std::optional<name_change_t> changing;
    if (const int err = change_in(c, parent, name, &dir, &changing); err != 0)
        return err;
    uint64_t gone = 0;
    {
        mount_lock_t g(m->mu);
        gone = node_at(m, parent, name);
    }
    if (gone != 0)
        c.attrs_of(gone); // its other names lose a link
    const removal_t on_way(m, parent, name);
    reply_t<view_dir_mod_reply_t> rep((xdrproc_t)xdr_view_dir_mod_reply_t);
    const tbs_status_t st = remove_call(c, dir, name, dir_too, &rep);
    changing.reset(); // answered: a lookup from now on sees it
    if (st != 0 && !c.answered())
        on_way.unanswered();
    if (st == 0) {
        note_dir(m, parent, rep.r.dir.vstat);
        mount_lock_t g(m->mu);
        moved(m, parent, name, 0, nullptr);
        links_changed(m);
    }
    return st == 0 ? 0 : change_failed(c, parent, name, st, dir);
}

int rename_name(call_t &c, uint64_t parent, const char *name, uint64_t newparent, const char *newname)
{
    vmount_t *m = c.m();
    if (name_too_long(name) || name_too_long(newname))
        return ENAMETOOLONG;
    std::optional<name_change_t> from_changing, to_changing;
    from_changing.emplace(m, parent, name);
    to_changing.emplace(m, newparent, newname);
    target_t from, to;
    int err = writable_dir(c, parent, &from);
    if (err == 0)
        err = writable_dir(c, newparent, &to);
    if (err == 0 && from.repo != to.repo)
        err = EXDEV;
    if (err != 0)
        return err;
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
                mount_lock_t g(m->mu);
                moved(m, newparent, newname, 0, nullptr);
                if (const node_t *n = find_node(m, newparent))
                    forget_dir_attrs(n); // changed: the server says how
            }
            rep.reset();
            st = c.rpc(VIEW_PROC_RENAME, "rename", (xdrproc_t)xdr_view_rename_req_t, &r,
                       (xdrproc_t)xdr_view_dir_mod_reply_t, &rep.r);
        }
    }
    from_changing.reset(); // answered: a lookup from now on sees it
    to_changing.reset();
    if (st != 0 && !c.answered())
        on_way.unanswered();
    err = st == 0 ? 0 : change_failed(c, parent, name, st, from);
    if (err == ESTALE && dir_removed(c, newparent, to))
        err = ENOENT;
    if (err == EIO || err == EINTR)
        forget_in_kernel(m, newparent, newname);
    if (st == 0) {
        mount_lock_t g(m->mu);
        moved(m, newparent, newname, 0, nullptr);
        moved(m, parent, name, newparent, newname);
        links_changed(m);
        for (fuse_ino_t d : {parent, newparent}) // changed: the server says how
            if (const node_t *n = find_node(m, d))
                forget_dir_attrs(n);
    }
    return err;
}

int link_name(call_t &c, uint64_t ino, uint64_t newparent, const char *newname, fuse_entry_param *e)
{
    vmount_t *m = c.m();
    if (name_too_long(newname))
        return ENAMETOOLONG;
    std::optional<name_change_t> changing;
    changing.emplace(m, newparent, newname);
    target_t target, dir;
    int err = resolve(c, ino, &target);
    if (err == 0)
        err = writable_dir(c, newparent, &dir);
    if (err == 0 && target.synthetic)
        err = EPERM;
    if (err == 0 && target.repo != dir.repo)
        err = EXDEV;
    if (err != 0)
        return err;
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
    if (st != 0)
        return change_failed(c, newparent, newname, st, dir);
    note_dir(m, newparent, rep.r.dir.vstat);
    // The reply has the directory's attributes, not the object's: it shows
    // one link more, and its next stat asks the server (a link's time of
    // change is the server's).
    mount_lock_t g(m->mu);
    const node_t *n = find_node(m, ino);
    if (n == nullptr)
        return ESTALE;
    note_link_made(n);
    part_of<node_place_t>(n)->nlookup++;
    unplace(m, n);
    note_place(n, newparent, newname); // its new name is a place too
    place(m, n);
    answer(*m, n, shown_attr(*n), shown_t::HELD, e);
    return 0;
}

int read_link(call_t &c, uint64_t ino, std::string *text)
{
    reply_t<view_readlink_reply_t> rep((xdrproc_t)xdr_view_readlink_reply_t);
    const int err = with_handle(c, ino, [&](const target_t &t) -> tbs_status_t {
        view_readlink_req_t r{};
        r.file = t.fh;
        r.limit = PATH_LIMIT;
        rep.reset();
        return c.rpc(VIEW_PROC_READLINK, "readlink", (xdrproc_t)xdr_view_readlink_req_t, &r,
                     (xdrproc_t)xdr_view_readlink_reply_t, &rep.r);
    });
    if (err == 0)
        *text = rep.r.text != nullptr ? rep.r.text : "";
    return err;
}

} // namespace vm
