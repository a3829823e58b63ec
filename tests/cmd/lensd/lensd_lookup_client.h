// The test client's name-lookup procedures: lookup, extended lookup,
// getattr, revalidate, replica root, find by oid, global path and saving a
// repository's path, each in its current, protocol-8 and (where it has one)
// v9plus form, with every form's answer gathered into one record; and the
// directory reads (plain, extended and with attributes), one call or a
// whole listing; the namespace changes (create, mkdir, symlink, link,
// wink-in, remove, rmdir, rename, setattr), each in its current and
// protocol-8 form, and white-outs; and the view's properties, owner, events,
// effective ACLs and config-spec procedures; readlink, cleartexts, identity
// and meta-type changes and invalidation; the setwork and hyperlink lists.
#pragma once

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/ks/mem/stg.h"
#include "tests/cmd/lensd/lensd_client.h"

namespace lensdtest {

// A file handle's flags: the element side of a name, the view's own object.
constexpr uint32_t FH_ELEM_SIDE = 0x1, FH_VIEW_OBJ = 0x2;

enum Form { CURRENT, V8, V9PLUS };

// What a reply said; the v8 forms fill the first five attribute fields only.
struct Answer {
    int status = -1; // the reply's status; -1 when the call was not accepted
    uint32_t denial = 0;
    view_fhandle_t file{};
    view_vstat_t vstat{};
    uint32_t consumed = 0;
    bool cacheable = false;
    tbs_timeval_t lvut{};
    view_name_state_t state = 0; // extended lookup
    uint32_t rule = 0;
    tbs_oid_t branch_oid{};
    std::string mkbranch;
    tbs_oid_t load_scope_oid{};
    uint32_t last_visited = 0;
    std::string path, ext_path; // global path; create's container path
    uint32_t path_length = 0;   // create's container-path length word; rule-text length
    view_vstat_t dir_vstat{};   // namespace changes: the directory's attributes
    bool unchanged = false;     // and whether its mtime still was the client's
    uint32_t value = 0;         // getprop
    std::string text, compiled; // rule text (35); config spec and compiled spec (94)
    credutl_sid_credentials_t owner{}; // getown_sid
    uint32_t kind = 0;                 // events: the reply's kind word
    std::vector<view_event_t> events;  // events, newest first
    std::vector<uint8_t> raw;          // effective ACL: the reply's bytes after the header
    std::vector<tbs_sid_ace_t> acl;    // and its entries,
    uint32_t acl_pos = 0;              // the fragment's position
    view_eacl_cursor_t cursor{};       // and the cursor as answered
    bool in_vob = false;               // cleartext: the path is in the repository's storage
    int32_t cookie = 0;                // setwork/hyperlink set: the cookie (sent whatever the status)
    std::vector<tbs_uuid_t> uuids;     // setwork/hyperlink lists
};

namespace detail {

inline void widen(const view_vstat_v8_t &v8, view_vstat_t *vs)
{
    *vs = view_vstat_t{};
    vs->fstat = v8.fstat;
    vs->mtype = v8.mtype;
    vs->elem_oid = v8.elem_oid;
    vs->obj_oid = v8.obj_oid;
    vs->event_time = v8.event_time;
}

// Calls proc and hands the decoded reply to take unless it was refused; the
// reply is freed through its routine afterwards. A is the answer record
// (any with a status member).
template <class A = Answer, class Req, class Rep, class Take>
A exchange(Client &cl, Proto p, uint32_t proc, bool_t (*xreq)(XDR *, Req *), Req *req, bool_t (*xrep)(XDR *, Rep *),
           Take take)
{
    Rep rep{};
    A a;
    const rpcw::reply_t r = cl.call(p, proc, xreq, req, xrep, &rep);
    if (r.reply_stat == 0 && r.accept_stat == 0) {
        a.status = rep.hdr.status;
        take(rep, a);
        xdr_free((xdrproc_t)xrep, (char *)&rep);
    }
    return a;
}

// A procedure whose reply carries nothing but its status: that status, -1
// when the call was not accepted.
template <class Req, class Rep>
int exchange_status(Client &cl, Proto p, uint32_t proc, bool_t (*xreq)(XDR *, Req *), Req *req,
                    bool_t (*xrep)(XDR *, Rep *))
{
    return exchange(cl, p, proc, xreq, req, xrep, [](const Rep &, Answer &) {}).status;
}

} // namespace detail

// Procedure 46: a new build session (flags 0x2 as an update client opens
// it, so that loads evaluate the spec afresh); its id, 0 when refused.
inline uint32_t open_bld_session(Client &cl, Proto p = TCP, uint32_t flags = 0x2)
{
    view_bld_session_flags_req_t req{};
    req.hdr = cl.hdr();
    req.flags = flags;
    view_bld_session_reply_t rep{};
    const rpcw::reply_t r = cl.call(p, 46, xdr_view_bld_session_flags_req_t, &req, xdr_view_bld_session_reply_t, &rep);
    if (r.reply_stat != 0 || r.accept_stat != 0 || rep.hdr.status != 0) return 0;
    return rep.id;
}

// Procedure 31: ends build session id; the reply's status.
inline int close_bld_session(Client &cl, uint32_t id, Proto p = TCP)
{
    view_bld_session_free_req_t req{};
    req.hdr = cl.hdr();
    req.id = id;
    view_null_reply_t rep{};
    cl.call(p, 31, xdr_view_bld_session_free_req_t, &req, xdr_view_null_reply_t, &rep);
    return rep.hdr.status;
}

// Procedures 107 (current) and 100 (protocol 8).
inline Answer lookup(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name, uint32_t mode = 0,
                     const std::string &residual = "", Form f = CURRENT, uint32_t session = 0)
{
    view_lookup_req_t req{};
    req.hdr = cl.hdr(VIEW_UUID, session);
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.mode = mode;
    req.residual = const_cast<char *>(residual.c_str());
    auto body = [](const auto &rep, Answer &a) {
        a.denial = rep.denial;
        a.file = rep.file;
        a.consumed = rep.consumed;
        a.cacheable = rep.cacheable != 0;
        a.lvut = rep.lvut;
    };
    if (f == V8)
        return detail::exchange(cl, p, 100, xdr_view_lookup_req_t, &req, xdr_view_lookup_v8_reply_t,
                                [&](const view_lookup_v8_reply_t &rep, Answer &a) {
                                    body(rep, a);
                                    detail::widen(rep.vstat, &a.vstat);
                                });
    return detail::exchange(cl, p, 107, xdr_view_lookup_req_t, &req, xdr_view_lookup_reply_t,
                            [&](const view_lookup_reply_t &rep, Answer &a) {
                                body(rep, a);
                                a.vstat = rep.vstat;
                            });
}

// Procedures 121, 101 (protocol 8) and 132 (v9plus).
inline Answer lookup_ext(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name, int want_branch = 0,
                         uint32_t mkbranch_limit = 256, Form f = CURRENT)
{
    view_lookup_ext_req_t req{};
    req.hdr = cl.hdr();
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.mkbranch_limit = mkbranch_limit;
    req.want_branch = want_branch;
    auto body = [](const auto &rep, Answer &a) {
        if (a.status != 0)
            return;
        a.file = rep.file;
        a.state = rep.state;
        a.rule = rep.rule;
        a.branch_oid = rep.branch_oid;
        a.mkbranch = rep.mkbranch != nullptr ? rep.mkbranch : "";
    };
    if (f == V8)
        return detail::exchange(cl, p, 101, xdr_view_lookup_ext_req_t, &req, xdr_view_lookup_ext_v8_reply_t,
                                [&](const view_lookup_ext_v8_reply_t &rep, Answer &a) {
                                    body(rep, a);
                                    detail::widen(rep.vstat, &a.vstat);
                                });
    if (f == V9PLUS)
        return detail::exchange(cl, p, 132, xdr_view_lookup_ext_req_t, &req, xdr_view_lookup_ext_v9plus_reply_t,
                                [&](const view_lookup_ext_v9plus_reply_t &rep, Answer &a) {
                                    body(rep, a);
                                    a.vstat = rep.vstat;
                                    a.load_scope_oid = rep.load_scope_oid;
                                    a.last_visited = rep.last_visited;
                                });
    return detail::exchange(cl, p, 121, xdr_view_lookup_ext_req_t, &req, xdr_view_lookup_ext_reply_t,
                            [&](const view_lookup_ext_reply_t &rep, Answer &a) {
                                body(rep, a);
                                a.vstat = rep.vstat;
                            });
}

// Procedures 108, 22 (protocol 8) and 131 (v9plus).
inline Answer getattr(Client &cl, Proto p, const view_fhandle_t &fh, Form f = CURRENT)
{
    view_getattr_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    auto body = [](const auto &rep, Answer &a) {
        a.file = rep.file;
        a.lvut = rep.lvut;
        a.cacheable = rep.cacheable != 0;
    };
    if (f == V8)
        return detail::exchange(cl, p, 22, xdr_view_getattr_req_t, &req, xdr_view_getattr_v8_reply_t,
                                [&](const view_getattr_v8_reply_t &rep, Answer &a) {
                                    body(rep, a);
                                    detail::widen(rep.vstat, &a.vstat);
                                });
    if (f == V9PLUS)
        return detail::exchange(cl, p, 131, xdr_view_getattr_req_t, &req, xdr_view_getattr_v9plus_reply_t,
                                [&](const view_getattr_v9plus_reply_t &rep, Answer &a) {
                                    body(rep, a);
                                    a.vstat = rep.vstat;
                                    a.denial = rep.denial;
                                    a.load_scope_oid = rep.load_scope_oid;
                                    a.last_visited = rep.last_visited;
                                });
    return detail::exchange(cl, p, 108, xdr_view_getattr_req_t, &req, xdr_view_getattr_reply_t,
                            [&](const view_getattr_reply_t &rep, Answer &a) {
                                body(rep, a);
                                a.vstat = rep.vstat;
                                a.denial = rep.denial;
                            });
}

// Procedures 106 and 16 (protocol 8).
inline Answer revalidate(Client &cl, Proto p, const view_fhandle_t &fh, Form f = CURRENT)
{
    view_getattr_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    if (f == V8)
        return detail::exchange(cl, p, 16, xdr_view_getattr_req_t, &req, xdr_view_root_v8_reply_t,
                                [](const view_root_v8_reply_t &rep, Answer &a) {
                                    a.file = rep.file;
                                    detail::widen(rep.vstat, &a.vstat);
                                });
    return detail::exchange(cl, p, 106, xdr_view_getattr_req_t, &req, xdr_view_root_reply_t,
                            [](const view_root_reply_t &rep, Answer &a) {
                                a.file = rep.file;
                                a.vstat = rep.vstat;
                            });
}

// Procedures 105, 23 (protocol 8) and 124 (v9plus, which carries the tag).
inline Answer replica_root(Client &cl, Proto p, const tbs_uuid_t &replica, const std::string &host,
                           const std::string &stg, uint32_t kind = 0, const std::string &residual = "",
                           Form f = CURRENT, const std::string &tag = "")
{
    auto body = [](const auto &rep, Answer &a) {
        a.file = rep.file;
        a.lvut = rep.lvut;
        a.cacheable = rep.cacheable != 0;
    };
    if (f == V9PLUS) {
        view_replica_root_v9plus_req_t req{};
        req.hdr = cl.hdr();
        req.replica_uuid = replica;
        req.host = const_cast<char *>(host.c_str());
        req.host_path = const_cast<char *>(stg.c_str());
        req.tag = const_cast<char *>(tag.c_str());
        req.root_kind = kind;
        req.residual = const_cast<char *>(residual.c_str());
        return detail::exchange(cl, p, 124, xdr_view_replica_root_v9plus_req_t, &req, xdr_view_getattr_reply_t,
                                [&](const view_getattr_reply_t &rep, Answer &a) {
                                    body(rep, a);
                                    a.vstat = rep.vstat;
                                    a.denial = rep.denial;
                                });
    }
    view_replica_root_req_t req{};
    req.hdr = cl.hdr();
    req.replica_uuid = replica;
    req.host = const_cast<char *>(host.c_str());
    req.host_path = const_cast<char *>(stg.c_str());
    req.root_kind = kind;
    req.residual = const_cast<char *>(residual.c_str());
    if (f == V8)
        return detail::exchange(cl, p, 23, xdr_view_replica_root_req_t, &req, xdr_view_getattr_v8_reply_t,
                                [&](const view_getattr_v8_reply_t &rep, Answer &a) {
                                    body(rep, a);
                                    detail::widen(rep.vstat, &a.vstat);
                                });
    return detail::exchange(cl, p, 105, xdr_view_replica_root_req_t, &req, xdr_view_getattr_reply_t,
                            [&](const view_getattr_reply_t &rep, Answer &a) {
                                body(rep, a);
                                a.vstat = rep.vstat;
                                a.denial = rep.denial;
                            });
}

// Procedures 120 and 34 (protocol 8).
inline Answer find_oid(Client &cl, Proto p, const tbs_uuid_t &replica, const tbs_oid_t &oid, Form f = CURRENT)
{
    view_find_oid_req_t req{};
    req.hdr = cl.hdr();
    req.file.vob_uuid = replica;
    req.oid = oid;
    if (f == V8)
        return detail::exchange(cl, p, 34, xdr_view_find_oid_req_t, &req, xdr_view_find_oid_v8_reply_t,
                                [](const view_find_oid_v8_reply_t &rep, Answer &a) {
                                    a.file = rep.file;
                                    detail::widen(rep.vstat, &a.vstat);
                                });
    return detail::exchange(cl, p, 120, xdr_view_find_oid_req_t, &req, xdr_view_find_oid_reply_t,
                            [](const view_find_oid_reply_t &rep, Answer &a) {
                                a.file = rep.file;
                                a.vstat = rep.vstat;
                            });
}

// Procedure 15: the object's path and its extended path.
inline Answer gpath(Client &cl, Proto p, const view_fhandle_t &fh, int extended = 0, uint32_t size = 1024,
                    uint32_t ext_size = 1024)
{
    view_gpath_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    req.extended = extended;
    req.path_limit = size;
    req.ext_path_limit = ext_size;
    return detail::exchange(cl, p, 15, xdr_view_gpath_req_t, &req, xdr_view_gpath_reply_t,
                            [](const view_gpath_reply_t &rep, Answer &a) {
                                if (rep.path != nullptr)
                                    a.path = rep.path;
                                if (rep.ext_path != nullptr)
                                    a.ext_path = rep.ext_path;
                            });
}

// Procedure 45: the view database records the handle's repository.
inline int vob_save_path(Client &cl, Proto p, const view_fhandle_t &fh)
{
    view_getattr_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    return detail::exchange_status(cl, p, 45, xdr_view_getattr_req_t, &req, xdr_view_null_reply_t);
}

// One entry of a directory read, unpacked from the reply's buffer; the
// plain read fills entry, cookie and name only, the extended one all but the
// attribute part and text.
struct Dirent {
    uint32_t entry = 0;
    uint32_t cookie = 0;
    std::string name;
    view_name_state_t state = 0;
    uint32_t rule = 0;
    tbs_oid_t elem_oid{};
    uint32_t elem_mtype = 0;
    tbs_oid_t obj_oid{};
    uint32_t obj_mtype = 0;
    view_plus_attr_t attr{};
    std::string text; // symbolic-link text
};

// What directory reads answered.
struct Listing {
    int status = -1; // the reply's status; -1 when the call was not accepted
    std::vector<Dirent> entries;
    bool eof = false;
    uint32_t cursor = 0;      // the last decoded cookie; the request's when none
    uint32_t used = 0;        // bytes the entries filled (one call)
    bool well_formed = true;  // every packed entry unpacked
    int calls = 0;            // directory reads made (a whole listing)

    // The entry named name, or nullptr.
    const Dirent *find(const std::string &name) const
    {
        for (const Dirent &d : entries)
            if (d.name == name)
                return &d;
        return nullptr;
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> v;
        for (const Dirent &d : entries)
            v.push_back(d.name);
        return v;
    }
};

// The three directory reads by procedure number.
enum ReadKind : uint32_t { READDIR = 10, READDIR_EXT = 14, READDIR_PLUS = 135 };

namespace detail {

// The entries packed in a directory read's buffer.
inline bool unpack_listing(ReadKind kind, const char *buf, size_t used, std::vector<Dirent> *out)
{
    size_t off = 0;
    while (off < used) {
        Dirent d;
        const char *name = nullptr;
        size_t name_len = 0, len = 0;
        if (kind == READDIR) {
            view_readdir_ent_t e{};
            len = view_readdir_unpack(buf + off, used - off, &e, &name, &name_len);
            d.entry = e.entry;
            d.cookie = e.cookie;
        } else {
            view_readdir_ext_ent_t e{};
            len = view_readdir_ext_unpack(buf + off, used - off, &e, &name, &name_len);
            d.entry = e.entry;
            d.cookie = e.cookie;
            d.state = e.state;
            d.rule = e.rule;
            d.elem_oid = e.elem_oid;
            d.elem_mtype = e.elem_mtype;
            d.obj_oid = e.obj_oid;
            d.obj_mtype = e.obj_mtype;
            if (len != 0 && kind == READDIR_PLUS) {
                const char *text = nullptr;
                size_t text_len = 0;
                const size_t alen = view_plus_attr_unpack(buf + off + len, used - off - len, &d.attr, &text,
                                                          &text_len);
                d.text.assign(text != nullptr ? text : "", alen != 0 ? text_len : 0);
                len = alen == 0 ? 0 : len + alen;
            }
        }
        if (len == 0)
            return false;
        d.name.assign(name, name_len);
        out->push_back(std::move(d));
        off += len;
    }
    return true;
}

} // namespace detail

namespace detail {

template <class Req, class Rep>
Listing read_stream(Client &cl, Proto p, ReadKind kind, bool_t (*xreq)(XDR *, Req *), Req *req,
                    bool_t (*xrep)(XDR *, Rep *), uint32_t client_size)
{
    Listing l;
    l.cursor = req->cookie;
    l.calls = 1;
    Rep rep{};
    rep.size = std::min(client_size != 0 ? client_size : req->size, (uint32_t)VIEW_REPLY_BUF_MAX);
    rep.cursor = req->cookie;
    const rpcw::reply_t r = cl.call(p, kind, xreq, req, xrep, &rep);
    if (r.reply_stat == 0 && r.accept_stat == 0) {
        l.status = rep.hdr.status;
        if (l.status == 0) {
            l.eof = rep.eof != 0;
            l.cursor = rep.cursor;
            l.used = rep.used;
            l.well_formed = unpack_listing(kind, rep.buffer, rep.used, &l.entries);
        }
    }
    stg_free(rep.buffer);
    return l;
}

} // namespace detail

// One directory read (procedure 10, 14 or 135) of dir after cookie, asking
// for size bytes; name and flags are the extended forms' (135 ignores the
// flags). The reply is decoded into a client buffer of client_size bytes (0:
// size, at most VIEW_REPLY_BUF_MAX), so a smaller one shows how a client
// with little room goes on.
inline Listing read_dir(Client &cl, Proto p, ReadKind kind, const view_fhandle_t &dir, uint32_t cookie,
                        uint32_t size, const std::string &name = "", uint32_t flags = 0, uint32_t client_size = 0,
                        uint32_t session = 0)
{
    if (kind == READDIR) {
        view_readdir_req_t req{};
        req.hdr = cl.hdr(VIEW_UUID, session);
        req.dir = dir;
        req.cookie = cookie;
        req.size = size;
        return detail::read_stream(cl, p, kind, xdr_view_readdir_req_t, &req, xdr_view_readdir_reply_t, client_size);
    }
    view_readdir_ext_req_t req{};
    req.hdr = cl.hdr(VIEW_UUID, session);
    req.dir = dir;
    req.cookie = cookie;
    req.name = const_cast<char *>(name.c_str());
    req.flags = flags;
    req.size = size;
    if (kind == READDIR_EXT)
        return detail::read_stream(cl, p, kind, xdr_view_readdir_ext_req_t, &req, xdr_view_readdir_ext_reply_t,
                                   client_size);
    return detail::read_stream(cl, p, kind, xdr_view_readdir_ext_req_t, &req, xdr_view_readdir_plus_reply_t,
                               client_size);
}

// Procedure 10.
inline Listing readdir(Client &cl, Proto p, const view_fhandle_t &dir, uint32_t cookie = 0, uint32_t size = 8192)
{
    return read_dir(cl, p, READDIR, dir, cookie, size);
}

// Procedure 14; flag word 0 asks for names, cookies and states only.
inline Listing readdir_ext(Client &cl, Proto p, const view_fhandle_t &dir, uint32_t cookie = 0,
                           uint32_t flags = 1, const std::string &name = "", uint32_t size = 8192)
{
    return read_dir(cl, p, READDIR_EXT, dir, cookie, size, name, flags);
}

// Procedure 135.
inline Listing readdir_plus(Client &cl, Proto p, const view_fhandle_t &dir, uint32_t cookie = 0,
                            const std::string &name = "", uint32_t size = 8192)
{
    return read_dir(cl, p, READDIR_PLUS, dir, cookie, size, name, 7);
}

// A whole listing: reads from cookie 0, each from the last cursor, until
// eof, a failure, a read that makes no progress or max_calls reads. The
// entries of all reads; status, eof and well_formed those of the last read
// (well_formed false as well when a read neither moved on nor ended).
inline Listing list_dir(Client &cl, Proto p, ReadKind kind, const view_fhandle_t &dir, uint32_t size = 8192,
                        uint32_t flags = 0, int max_calls = 100000)
{
    Listing all;
    uint32_t cookie = 0;
    while (all.calls < max_calls) {
        Listing l = read_dir(cl, p, kind, dir, cookie, size, "", kind == READDIR_PLUS ? 7 : flags);
        all.calls++;
        all.status = l.status;
        all.eof = l.eof;
        all.well_formed = l.well_formed;
        all.used += l.used;
        all.entries.insert(all.entries.end(), l.entries.begin(), l.entries.end());
        all.cursor = l.cursor;
        if (l.status != 0 || l.eof || !l.well_formed)
            break;
        if (l.entries.empty() || l.cursor == cookie) {
            all.well_formed = false;
            break;
        }
        cookie = l.cursor;
    }
    return all;
}


// --- Namespace changes ---------------------------------------------------------------------

// Attributes of a create, mkdir or symlink request: the object type and mode
// (mask 0x1 | 0x2), more mask bits and fields set by the caller.
inline view_set_attr_t set_attr(uint32_t type, uint32_t mode, uint32_t more_mask = 0)
{
    view_set_attr_t sa{};
    sa.mask = VIEW_SATTR_TYPE | VIEW_SATTR_MODE | more_mask;
    sa.type = type;
    sa.mode = mode;
    return sa;
}

namespace detail {

// The common part of the directory-changing replies.
template <class Rep>
void take_dir_mod(const Rep &rep, Answer &a)
{
    if (a.status != 0)
        return;
    if constexpr (requires { rep.dir.vstat; }) {
        if constexpr (std::is_same_v<decltype(rep.dir.vstat), view_vstat_t>)
            a.dir_vstat = rep.dir.vstat;
        else
            widen(rep.dir.vstat, &a.dir_vstat);
        a.unchanged = rep.dir.unchanged != 0;
    } else {
        if constexpr (std::is_same_v<decltype(rep.dir_vstat), view_vstat_t>)
            a.dir_vstat = rep.dir_vstat;
        else
            widen(rep.dir_vstat, &a.dir_vstat);
        a.unchanged = rep.unchanged != 0;
    }
}

// A new object's handle and attributes (create, mkdir, symlink replies).
template <class Rep>
void take_new(const Rep &rep, Answer &a)
{
    if (a.status != 0)
        return;
    a.file = rep.file;
    if constexpr (std::is_same_v<decltype(rep.vstat), view_vstat_t>)
        a.vstat = rep.vstat;
    else
        widen(rep.vstat, &a.vstat);
    take_dir_mod(rep, a);
}

// The reply of procedures that answer the directory's attributes only.
template <class Req>
Answer dir_mod_call(Client &cl, Proto p, uint32_t proc, uint32_t proc_v8, bool_t (*xreq)(XDR *, Req *), Req *req,
                    Form f)
{
    if (f == V8)
        return exchange(cl, p, proc_v8, xreq, req, xdr_view_dir_mod_v8_reply_t,
                        [](const view_dir_mod_v8_reply_t &rep, Answer &a) { take_dir_mod(rep, a); });
    return exchange(cl, p, proc, xreq, req, xdr_view_dir_mod_reply_t,
                    [](const view_dir_mod_reply_t &rep, Answer &a) { take_dir_mod(rep, a); });
}

} // namespace detail

// Procedures 110 and 4 (protocol 8): a file (or other non-directory type) in
// dir; path_limit 0 asks for no container path.
inline Answer ns_create(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name,
                     const view_set_attr_t &sattr, uint32_t path_limit = 1024, Form f = CURRENT,
                     tbs_timeval_t dir_mtime = {})
{
    view_create_req_t req{};
    req.hdr = cl.hdr();
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.sattr = sattr;
    req.path_limit = path_limit;
    req.dir_mtime = dir_mtime;
    auto body = [](const auto &rep, Answer &a) {
        detail::take_new(rep, a);
        if (a.status != 0)
            return;
        a.path_length = rep.path_length;
        a.path = rep.path != nullptr ? rep.path : "";
    };
    if (f == V8)
        return detail::exchange(cl, p, 4, xdr_view_create_req_t, &req, xdr_view_create_v8_reply_t,
                                [&](const view_create_v8_reply_t &rep, Answer &a) { body(rep, a); });
    return detail::exchange(cl, p, 110, xdr_view_create_req_t, &req, xdr_view_create_reply_t,
                            [&](const view_create_reply_t &rep, Answer &a) { body(rep, a); });
}

// Procedures 112 and 8 (protocol 8).
inline Answer ns_mkdir(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name,
                    const view_set_attr_t &sattr, Form f = CURRENT, tbs_timeval_t dir_mtime = {})
{
    view_mkdir_req_t req{};
    req.hdr = cl.hdr();
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.sattr = sattr;
    req.dir_mtime = dir_mtime;
    if (f == V8)
        return detail::exchange(cl, p, 8, xdr_view_mkdir_req_t, &req, xdr_view_symlink_v8_reply_t,
                                [](const view_symlink_v8_reply_t &rep, Answer &a) { detail::take_new(rep, a); });
    return detail::exchange(cl, p, 112, xdr_view_mkdir_req_t, &req, xdr_view_symlink_reply_t,
                            [](const view_symlink_reply_t &rep, Answer &a) { detail::take_new(rep, a); });
}

// Procedures 116 and 7 (protocol 8): a symbolic link with the text given.
inline Answer ns_symlink(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name,
                      const std::string &text, const view_set_attr_t &sattr, Form f = CURRENT,
                      tbs_timeval_t dir_mtime = {})
{
    view_symlink_req_t req{};
    req.hdr = cl.hdr();
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.text = const_cast<char *>(text.c_str());
    req.sattr = sattr;
    req.dir_mtime = dir_mtime;
    if (f == V8)
        return detail::exchange(cl, p, 7, xdr_view_symlink_req_t, &req, xdr_view_symlink_v8_reply_t,
                                [](const view_symlink_v8_reply_t &rep, Answer &a) { detail::take_new(rep, a); });
    return detail::exchange(cl, p, 116, xdr_view_symlink_req_t, &req, xdr_view_symlink_reply_t,
                            [](const view_symlink_reply_t &rep, Answer &a) { detail::take_new(rep, a); });
}

namespace detail {

// A link-shaped request (target named name in dir) by procedure proc, or
// v8_proc in protocol 8's form.
inline Answer link_call(Client &cl, Proto p, uint32_t proc, uint32_t v8_proc, const view_fhandle_t &target,
                        const view_fhandle_t &dir, const std::string &name, Form f, tbs_timeval_t dir_mtime)
{
    view_link_req_t req{};
    req.hdr = cl.hdr();
    req.target = target;
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.dir_mtime = dir_mtime;
    return dir_mod_call(cl, p, proc, v8_proc, xdr_view_link_req_t, &req, f);
}

// A request naming name in dir by procedure proc, or v8_proc in protocol
// 8's form.
inline Answer dir_name_call(Client &cl, Proto p, uint32_t proc, uint32_t v8_proc, const view_fhandle_t &dir,
                            const std::string &name, Form f, tbs_timeval_t dir_mtime)
{
    view_dir_req_t req{};
    req.hdr = cl.hdr();
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.dir_mtime = dir_mtime;
    return dir_mod_call(cl, p, proc, v8_proc, xdr_view_dir_req_t, &req, f);
}

} // namespace detail

// Procedures 115 and 20 (protocol 8): a hard link to target named name in dir.
inline Answer ns_link(Client &cl, Proto p, const view_fhandle_t &target, const view_fhandle_t &dir,
                   const std::string &name, Form f = CURRENT, tbs_timeval_t dir_mtime = {})
{
    return detail::link_call(cl, p, 115, 20, target, dir, name, f, dir_mtime);
}

// Procedures 123 and 28 (protocol 8): wink-in of the derived object target.
inline Answer ns_wink(Client &cl, Proto p, const view_fhandle_t &target, const view_fhandle_t &dir,
                   const std::string &name, Form f = CURRENT, tbs_timeval_t dir_mtime = {})
{
    return detail::link_call(cl, p, 123, 28, target, dir, name, f, dir_mtime);
}

// Procedures 111 and 5 (protocol 8).
inline Answer ns_remove(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name, Form f = CURRENT,
                     tbs_timeval_t dir_mtime = {})
{
    return detail::dir_name_call(cl, p, 111, 5, dir, name, f, dir_mtime);
}

// Procedures 113 and 9 (protocol 8).
inline Answer ns_rmdir(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name, Form f = CURRENT,
                    tbs_timeval_t dir_mtime = {})
{
    return detail::dir_name_call(cl, p, 113, 9, dir, name, f, dir_mtime);
}

// Procedures 114 and 6 (protocol 8); the reply's directory is the target's.
inline Answer ns_rename(Client &cl, Proto p, const view_fhandle_t &from_dir, const std::string &from_name,
                     const view_fhandle_t &to_dir, const std::string &to_name, Form f = CURRENT,
                     tbs_timeval_t to_dir_mtime = {})
{
    view_rename_req_t req{};
    req.hdr = cl.hdr();
    req.from_dir = from_dir;
    req.from_name = const_cast<char *>(from_name.c_str());
    req.to_dir = to_dir;
    req.to_name = const_cast<char *>(to_name.c_str());
    req.to_dir_mtime = to_dir_mtime;
    return detail::dir_mod_call(cl, p, 114, 6, xdr_view_rename_req_t, &req, f);
}

// Procedures 109 and 3 (protocol 8): the object's attributes after the change.
inline Answer ns_setattr(Client &cl, Proto p, const view_fhandle_t &fh, const view_set_attr_t &sattr, Form f = CURRENT)
{
    view_setattr_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    req.sattr = sattr;
    if (f == V8)
        return detail::exchange(cl, p, 3, xdr_view_setattr_req_t, &req, xdr_view_dir_v8_reply_t,
                                [](const view_dir_v8_reply_t &rep, Answer &a) {
                                    if (a.status == 0)
                                        detail::widen(rep.vstat, &a.vstat);
                                });
    return detail::exchange(cl, p, 109, xdr_view_setattr_req_t, &req, xdr_view_dir_reply_t,
                            [](const view_dir_reply_t &rep, Answer &a) {
                                if (a.status == 0)
                                    a.vstat = rep.vstat;
                            });
}

// Procedure 36: white-out of name in dir (flag: state 0x820 for 0x800).
inline int white_out(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name, int flag = 0)
{
    view_white_out_req_t req{};
    req.hdr = cl.hdr();
    req.arg.dir = dir;
    req.arg.name = const_cast<char *>(name.c_str());
    req.flag = flag;
    return detail::exchange_status(cl, p, 36, xdr_view_white_out_req_t, &req, xdr_view_null_reply_t);
}

// Procedure 37: the white-out of name in dir taken away.
inline int unwhite_out(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name)
{
    view_valid_time_get_req_t req{};
    req.hdr = cl.hdr();
    req.arg.dir = dir;
    req.arg.name = const_cast<char *>(name.c_str());
    return detail::exchange_status(cl, p, 37, xdr_view_valid_time_get_req_t, &req, xdr_view_null_reply_t);
}

// Procedure 25: a container at the storage-relative path (type 1 file, 2
// directory) owned by uid and gid; its path as made goes to path.
inline Answer create_container(Client &cl, Proto p, const std::string &path, uint32_t type = 1,
                               uint32_t mode = 0644, uint32_t uid = 0, uint32_t gid = 0, bool unique = false)
{
    view_create_container_req_t req{};
    req.hdr = cl.hdr();
    req.path = const_cast<char *>(path.c_str());
    req.unique = unique;
    req.creds.user = credutl_uid_to_sid((int)uid);
    req.creds.group = credutl_gid_to_sid((int)gid);
    req.type = type;
    req.mode = mode;
    return detail::exchange(cl, p, 25, xdr_view_create_container_req_t, &req, xdr_view_create_container_reply_t,
                            [](const view_create_container_reply_t &rep, Answer &a) {
                                if (a.status == 0)
                                    a.path = rep.path != nullptr ? rep.path : "";
                            });
}

// --- Properties, owner, events and effective ACLs ---------------------------------------

// Procedure 54: status and value (the value travels whatever the status).
inline Answer getprop(Client &cl, Proto p, uint32_t prop)
{
    view_getprop_req_t req{};
    req.hdr = cl.hdr();
    req.prop = prop;
    return detail::exchange(cl, p, 54, xdr_view_getprop_req_t, &req, xdr_view_getprop_reply_t,
                            [](const view_getprop_reply_t &rep, Answer &a) { a.value = rep.value; });
}

// Procedure 55.
inline int setprop(Client &cl, Proto p, uint32_t prop, uint32_t value)
{
    view_setprop_req_t req{};
    req.hdr = cl.hdr();
    req.prop = prop;
    req.value = value;
    return detail::exchange_status(cl, p, 55, xdr_view_setprop_req_t, &req, xdr_view_setprop_reply_t);
}

// Procedure 91: the view owner's SID credentials.
inline Answer getown_sid(Client &cl, Proto p)
{
    view_null_req_t req{};
    req.hdr = cl.hdr();
    return detail::exchange(cl, p, 91, xdr_view_null_req_t, &req, xdr_view_getown_sid_reply_t,
                            [](const view_getown_sid_reply_t &rep, Answer &a) {
                                if (a.status == 0)
                                    a.owner = rep.owner;
                            });
}

// Procedure 32: events of the repository below bound (0: no bound).
inline Answer events_get_vob(Client &cl, Proto p, const tbs_uuid_t &vob, uint32_t bound = 0,
                             uint32_t max_events = VIEW_EVENTS_MAX)
{
    view_events_get_vob_req_t req{};
    req.hdr = cl.hdr();
    req.vob_uuid = vob;
    req.bound = bound;
    req.max_events = max_events;
    return detail::exchange(cl, p, 32, xdr_view_events_get_vob_req_t, &req, xdr_view_events_get_vob_reply_t,
                            [](const view_events_get_vob_reply_t &rep, Answer &a) {
                                if (a.status != 0)
                                    return;
                                a.kind = rep.kind;
                                if (rep.events != nullptr)
                                    a.events.assign(rep.events, rep.events + rep.num_events);
                            });
}

// Procedure 119: the effective ACL of a rolemap from the cursor given
// (acl_time, pos): the ACL's entries, the cursor as answered, the cached
// ACL's time stamp (lvut) and the policy oid (branch_oid); raw holds the
// reply's bytes after the header.
inline Answer eacl_rolemap(Client &cl, Proto p, const tbs_uuid_t &vob, const tbs_oid_t &obj,
                           tbs_timeval_t acl_time = {}, uint32_t pos = 0)
{
    view_eacl_rolemap_req_t req{};
    req.hdr = cl.hdr();
    req.vob_uuid = vob;
    req.obj_oid = obj;
    req.cursor.acl_time = acl_time;
    req.cursor.pos = pos;
    Answer a;
    const rpcw::reply_t r = cl.call_raw(p, 119, encode(xdr_view_eacl_rolemap_req_t, &req));
    if (r.reply_stat != 0 || r.accept_stat != 0)
        return a;
    view_eacl_rolemap_reply_t rep{};
    if (!decode(xdr_view_eacl_rolemap_reply_t, r.results, &rep)) {
        xdr_free((xdrproc_t)xdr_view_eacl_rolemap_reply_t, (char *)&rep);
        throw std::runtime_error("reply did not decode");
    }
    a.status = rep.hdr.status;
    a.raw.assign(r.results.begin() + 8, r.results.end());
    if (a.status == 0) {
        if (rep.acl.acl != nullptr)
            a.acl.assign(rep.acl.acl->entries, rep.acl.acl->entries + rep.acl.acl->count);
        a.acl_pos = rep.acl.pos;
        a.cursor = rep.cursor;
        a.lvut = rep.acl_time;
        a.branch_oid = rep.policy_oid;
    }
    xdr_free((xdrproc_t)xdr_view_eacl_rolemap_reply_t, (char *)&rep);
    return a;
}

// --- Config specs ------------------------------------------------------------------------

// Procedures 39 (recover), 40 (dump) and 41 (load) share their request: the
// status, -1 when the call was not accepted.
inline int maintain(Client &cl, uint32_t proc, int force, Proto p = TCP)
{
    view_recover_req_t req{};
    req.hdr = cl.hdr();
    req.force = force;
    return detail::exchange_status(cl, p, proc, xdr_view_recover_req_t, &req, xdr_view_null_reply_t);
}

// Procedure 30: the view's compiled config spec installed again.
inline int reload_spec(Client &cl, Proto p) { return cl.null_call(p, 30); }

// Procedure 84: the same with install flags.
inline int reload_spec_ext(Client &cl, Proto p, uint32_t flags)
{
    view_reload_spec_ext_req_t req{};
    req.hdr = cl.hdr();
    req.flags = flags;
    return detail::exchange_status(cl, p, 84, xdr_view_reload_spec_ext_req_t, &req, xdr_view_null_reply_t);
}

// Procedure 35: the text of a config-spec rule (into text).
inline Answer spec_rule_format(Client &cl, Proto p, uint32_t rule, int follow = 0, int selector_only = 0,
                               uint32_t size = 1024)
{
    view_spec_rule_format_req_t req{};
    req.hdr = cl.hdr();
    req.rule = rule;
    req.follow = follow;
    req.selector_only = selector_only;
    req.size = size;
    return detail::exchange(cl, p, 35, xdr_view_spec_rule_format_req_t, &req, xdr_view_readlink_reply_t,
                            [](const view_readlink_reply_t &rep, Answer &a) {
                                if (a.status != 0)
                                    return;
                                a.path_length = rep.length;
                                a.text = rep.text != nullptr ? rep.text : "";
                            });
}

// Procedure 94: the config spec (text) and, when asked for, the compiled one.
inline Answer get_config_spec(Client &cl, Proto p, int compiled = 1)
{
    view_get_config_spec_req_t req{};
    req.hdr = cl.hdr();
    req.compiled = compiled;
    return detail::exchange(cl, p, 94, xdr_view_get_config_spec_req_t, &req, xdr_view_get_config_spec_reply_t,
                            [](const view_get_config_spec_reply_t &rep, Answer &a) {
                                if (a.status != 0)
                                    return;
                                a.text = rep.spec != nullptr ? rep.spec : "";
                                a.compiled = rep.compiled != nullptr ? rep.compiled : "";
                            });
}

// Procedure 95: a config spec and its compiled form installed.
inline int set_config_spec(Client &cl, Proto p, const std::string &text, const std::string &compiled,
                           uint32_t flags = 0)
{
    view_set_config_spec_req_t req{};
    req.hdr = cl.hdr();
    req.spec = const_cast<char *>(text.c_str());
    req.compiled = const_cast<char *>(compiled.c_str());
    req.flags = flags;
    return detail::exchange_status(cl, p, 95, xdr_view_set_config_spec_req_t, &req, xdr_view_null_reply_t);
}

// --- Readlink, cleartexts, identity, invalidation ---------------------------------------

// Procedure 29: a symbolic link's text (into text, its length word into
// path_length), the limit as the client asks.
inline Answer readlink(Client &cl, Proto p, const view_fhandle_t &fh, uint32_t limit = 1024)
{
    view_readlink_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    req.limit = limit;
    return detail::exchange(cl, p, 29, xdr_view_readlink_req_t, &req, xdr_view_readlink_reply_t,
                            [](const view_readlink_reply_t &rep, Answer &a) {
                                if (a.status != 0)
                                    return;
                                a.path_length = rep.length;
                                a.text = rep.text != nullptr ? rep.text : "";
                            });
}

// Procedures 12 (construct: the cleartext is built) and 17 (only named): the
// cleartext's path (into path, its length word into path_length) and whether
// it lies in the repository's storage (in_vob).
inline Answer cltxt(Client &cl, Proto p, const view_fhandle_t &fh, bool construct = true, uint32_t limit = 1024)
{
    view_readlink_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    req.limit = limit;
    return detail::exchange(cl, p, construct ? 12 : 17, xdr_view_readlink_req_t, &req, xdr_view_cltxt_reply_t,
                            [](const view_cltxt_reply_t &rep, Answer &a) {
                                if (a.status != 0)
                                    return;
                                a.path_length = rep.length;
                                a.path = rep.path != nullptr ? rep.path : "";
                                a.in_vob = rep.in_vob != 0;
                            });
}

namespace detail {

// Procedures answering an object's attributes (into vstat) by proc, or
// v8_proc in protocol 8's form.
template <class Req>
Answer vstat_call(Client &cl, Proto p, uint32_t proc, uint32_t v8_proc, bool_t (*xreq)(XDR *, Req *), Req *req,
                  Form f)
{
    if (f == V8)
        return exchange(cl, p, v8_proc, xreq, req, xdr_view_dir_v8_reply_t,
                        [](const view_dir_v8_reply_t &rep, Answer &a) {
                            if (a.status == 0)
                                widen(rep.vstat, &a.vstat);
                        });
    return exchange(cl, p, proc, xreq, req, xdr_view_dir_reply_t, [](const view_dir_reply_t &rep, Answer &a) {
        if (a.status == 0)
            a.vstat = rep.vstat;
    });
}

} // namespace detail

// Procedures 118 and 13 (protocol 8): the object gets a new oid (mode 1: only
// when its flag is set); its attributes afterwards.
inline Answer change_oid(Client &cl, Proto p, const view_fhandle_t &fh, uint32_t mode = 0, Form f = CURRENT)
{
    view_change_oid_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    req.mode = mode;
    return detail::vstat_call(cl, p, 118, 13, xdr_view_change_oid_req_t, &req, f);
}

// Procedures 117 and 18 (protocol 8): the object's meta type becomes mtype;
// its attributes afterwards.
inline Answer change_mtype(Client &cl, Proto p, const view_fhandle_t &fh, uint32_t mtype, Form f = CURRENT)
{
    view_change_mtype_req_t req{};
    req.hdr = cl.hdr();
    req.file = fh;
    req.mtype = mtype;
    return detail::vstat_call(cl, p, 117, 18, xdr_view_change_mtype_req_t, &req, f);
}

// Procedure 19: the view drops what it caches of the kind given (the
// replica, oid and name as that kind reads them); the status.
inline int invalidate(Client &cl, Proto p, uint32_t kind, const tbs_uuid_t &replica = {}, const tbs_oid_t &oid = {},
                      const std::string &name = "")
{
    view_invalidate_req_t req{};
    req.hdr = cl.hdr();
    req.kind = kind;
    req.replica_uuid = replica;
    req.oid = oid;
    req.name = const_cast<char *>(name.c_str());
    return detail::exchange_status(cl, p, 19, xdr_view_invalidate_req_t, &req, xdr_view_null_reply_t);
}

// --- Setwork and hyperlink lists --------------------------------------------------------

// Procedures 63 (setwork) and 65 (hyperlink, hlink true): the repositories
// set into the list; the cookie is taken whatever the status.
inline Answer set_vobs(Client &cl, Proto p, const std::vector<tbs_uuid_t> &vobs, bool hlink = false)
{
    std::vector<tbs_uuid_t> copy = vobs;
    view_setwork_set_vobs_req_t req{};
    req.hdr = cl.hdr();
    req.num_vobs = (u_int)copy.size();
    req.vobs = copy.empty() ? nullptr : copy.data();
    return detail::exchange(cl, p, hlink ? 65 : 63, xdr_view_setwork_set_vobs_req_t, &req,
                            xdr_view_setwork_set_vobs_reply_t,
                            [](const view_setwork_set_vobs_reply_t &rep, Answer &a) { a.cookie = rep.cookie; });
}

// Procedures 64 (setwork) and 66 (hyperlink): the clean-up of the cookie a
// set answered; the status.
inline int cleanup_vobs(Client &cl, Proto p, int32_t cookie, bool hlink = false)
{
    view_setwork_cleanup_req_t req{};
    req.hdr = cl.hdr();
    req.cookie = cookie;
    return detail::exchange_status(cl, p, hlink ? 66 : 64, xdr_view_setwork_cleanup_req_t, &req, xdr_view_null_reply_t);
}

// Procedures 58 (setwork) and 67 (hyperlink): the list's repositories (into
// uuids).
inline Answer get_vobs(Client &cl, Proto p, bool hlink = false)
{
    view_null_req_t req{};
    req.hdr = cl.hdr();
    return detail::exchange(cl, p, hlink ? 67 : 58, xdr_view_null_req_t, &req, xdr_view_setwork_get_vobs_reply_t,
                            [](const view_setwork_get_vobs_reply_t &rep, Answer &a) {
                                if (a.status == 0 && rep.vobs != nullptr)
                                    a.uuids.assign(rep.vobs, rep.vobs + rep.num_vobs);
                            });
}

} // namespace lensdtest
