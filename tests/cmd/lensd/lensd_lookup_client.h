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

void widen(const view_vstat_v8_t &v8, view_vstat_t *vs);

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
uint32_t open_bld_session(Client &cl, Proto p = TCP, uint32_t flags = 0x2);

// Procedure 31: ends build session id; the reply's status.
int close_bld_session(Client &cl, uint32_t id, Proto p = TCP);

// Procedures 107 (current) and 100 (protocol 8).
Answer lookup(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name, uint32_t mode = 0,
              const std::string &residual = "", Form f = CURRENT, uint32_t session = 0);

// Procedures 121, 101 (protocol 8) and 132 (v9plus).
Answer lookup_ext(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name, int want_branch = 0,
                  uint32_t mkbranch_limit = 256, Form f = CURRENT);

// Procedures 108, 22 (protocol 8) and 131 (v9plus).
Answer getattr(Client &cl, Proto p, const view_fhandle_t &fh, Form f = CURRENT);

// Procedures 106 and 16 (protocol 8).
Answer revalidate(Client &cl, Proto p, const view_fhandle_t &fh, Form f = CURRENT);

// Procedures 105, 23 (protocol 8) and 124 (v9plus, which carries the tag).
Answer replica_root(Client &cl, Proto p, const tbs_uuid_t &replica, const std::string &host,
                    const std::string &stg, uint32_t kind = 0, const std::string &residual = "",
                    Form f = CURRENT, const std::string &tag = "");

// Procedures 120 and 34 (protocol 8).
Answer find_oid(Client &cl, Proto p, const tbs_uuid_t &replica, const tbs_oid_t &oid, Form f = CURRENT);

// Procedure 15: the object's path and its extended path.
Answer gpath(Client &cl, Proto p, const view_fhandle_t &fh, int extended = 0, uint32_t size = 1024,
             uint32_t ext_size = 1024);

// Procedure 45: the view database records the handle's repository.
int vob_save_path(Client &cl, Proto p, const view_fhandle_t &fh);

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
    const Dirent *find(const std::string &name) const;
    std::vector<std::string> names() const;
};

// The three directory reads by procedure number.
enum ReadKind : uint32_t { READDIR = 10, READDIR_EXT = 14, READDIR_PLUS = 135 };

namespace detail {

// The entries packed in a directory read's buffer.
bool unpack_listing(ReadKind kind, const char *buf, size_t used, std::vector<Dirent> *out);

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
Listing read_dir(Client &cl, Proto p, ReadKind kind, const view_fhandle_t &dir, uint32_t cookie,
                 uint32_t size, const std::string &name = "", uint32_t flags = 0, uint32_t client_size = 0,
                 uint32_t session = 0);

// Procedure 10.
Listing readdir(Client &cl, Proto p, const view_fhandle_t &dir, uint32_t cookie = 0, uint32_t size = 8192);

// Procedure 14; flag word 0 asks for names, cookies and states only.
Listing readdir_ext(Client &cl, Proto p, const view_fhandle_t &dir, uint32_t cookie = 0,
                    uint32_t flags = 1, const std::string &name = "", uint32_t size = 8192);

// Procedure 135.
Listing readdir_plus(Client &cl, Proto p, const view_fhandle_t &dir, uint32_t cookie = 0,
                     const std::string &name = "", uint32_t size = 8192);

// A whole listing: reads from cookie 0, each from the last cursor, until
// eof, a failure, a read that makes no progress or max_calls reads. The
// entries of all reads; status, eof and well_formed those of the last read
// (well_formed false as well when a read neither moved on nor ended).
Listing list_dir(Client &cl, Proto p, ReadKind kind, const view_fhandle_t &dir, uint32_t size = 8192,
                 uint32_t flags = 0, int max_calls = 100000);


// --- Namespace changes ---------------------------------------------------------------------

// Attributes of a create, mkdir or symlink request: the object type and mode
// (mask 0x1 | 0x2), more mask bits and fields set by the caller.
view_set_attr_t set_attr(uint32_t type, uint32_t mode, uint32_t more_mask = 0);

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
Answer ns_create(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name,
              const view_set_attr_t &sattr, uint32_t path_limit = 1024, Form f = CURRENT,
              tbs_timeval_t dir_mtime = {});

// Procedures 112 and 8 (protocol 8).
Answer ns_mkdir(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name,
             const view_set_attr_t &sattr, Form f = CURRENT, tbs_timeval_t dir_mtime = {});

// Procedures 116 and 7 (protocol 8): a symbolic link with the text given.
Answer ns_symlink(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name,
               const std::string &text, const view_set_attr_t &sattr, Form f = CURRENT,
               tbs_timeval_t dir_mtime = {});

namespace detail {

// A link-shaped request (target named name in dir) by procedure proc, or
// v8_proc in protocol 8's form.
Answer link_call(Client &cl, Proto p, uint32_t proc, uint32_t v8_proc, const view_fhandle_t &target,
                 const view_fhandle_t &dir, const std::string &name, Form f, tbs_timeval_t dir_mtime);

// A request naming name in dir by procedure proc, or v8_proc in protocol
// 8's form.
Answer dir_name_call(Client &cl, Proto p, uint32_t proc, uint32_t v8_proc, const view_fhandle_t &dir,
                     const std::string &name, Form f, tbs_timeval_t dir_mtime);

} // namespace detail

// Procedures 115 and 20 (protocol 8): a hard link to target named name in dir.
Answer ns_link(Client &cl, Proto p, const view_fhandle_t &target, const view_fhandle_t &dir,
            const std::string &name, Form f = CURRENT, tbs_timeval_t dir_mtime = {});

// Procedures 123 and 28 (protocol 8): wink-in of the derived object target.
Answer ns_wink(Client &cl, Proto p, const view_fhandle_t &target, const view_fhandle_t &dir,
            const std::string &name, Form f = CURRENT, tbs_timeval_t dir_mtime = {});

// Procedures 111 and 5 (protocol 8).
Answer ns_remove(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name, Form f = CURRENT,
              tbs_timeval_t dir_mtime = {});

// Procedures 113 and 9 (protocol 8).
Answer ns_rmdir(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name, Form f = CURRENT,
             tbs_timeval_t dir_mtime = {});

// Procedures 114 and 6 (protocol 8); the reply's directory is the target's.
Answer ns_rename(Client &cl, Proto p, const view_fhandle_t &from_dir, const std::string &from_name,
              const view_fhandle_t &to_dir, const std::string &to_name, Form f = CURRENT,
              tbs_timeval_t to_dir_mtime = {});

// Procedures 109 and 3 (protocol 8): the object's attributes after the change.
Answer ns_setattr(Client &cl, Proto p, const view_fhandle_t &fh, const view_set_attr_t &sattr, Form f = CURRENT);

// Procedure 36: white-out of name in dir (flag: state 0x820 for 0x800).
int white_out(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name, int flag = 0);

// Procedure 37: the white-out of name in dir taken away.
int unwhite_out(Client &cl, Proto p, const view_fhandle_t &dir, const std::string &name);

// Procedure 25: a container at the storage-relative path (type 1 file, 2
// directory) owned by uid and gid; its path as made goes to path.
Answer create_container(Client &cl, Proto p, const std::string &path, uint32_t type = 1,
                        uint32_t mode = 0644, uint32_t uid = 0, uint32_t gid = 0, bool unique = false);

// --- Properties, owner, events and effective ACLs ---------------------------------------

// Procedure 54: status and value (the value travels whatever the status).
Answer getprop(Client &cl, Proto p, uint32_t prop);

// Procedure 55.
int setprop(Client &cl, Proto p, uint32_t prop, uint32_t value);

// Procedure 91: the view owner's SID credentials.
Answer getown_sid(Client &cl, Proto p);

// Procedure 32: events of the repository below bound (0: no bound).
Answer events_get_vob(Client &cl, Proto p, const tbs_uuid_t &vob, uint32_t bound = 0,
                      uint32_t max_events = VIEW_EVENTS_MAX);

// Procedure 119: the effective ACL of a rolemap from the cursor given
// (acl_time, pos): the ACL's entries, the cursor as answered, the cached
// ACL's time stamp (lvut) and the policy oid (branch_oid); raw holds the
// reply's bytes after the header.
Answer eacl_rolemap(Client &cl, Proto p, const tbs_uuid_t &vob, const tbs_oid_t &obj,
                    tbs_timeval_t acl_time = {}, uint32_t pos = 0);

// --- Config specs ------------------------------------------------------------------------

// Procedures 39 (recover), 40 (dump) and 41 (load) share their request: the
// status, -1 when the call was not accepted.
int maintain(Client &cl, uint32_t proc, int force, Proto p = TCP);

// Procedure 30: the view's compiled config spec installed again.
int reload_spec(Client &cl, Proto p);

// Procedure 84: the same with install flags.
int reload_spec_ext(Client &cl, Proto p, uint32_t flags);

// Procedure 35: the text of a config-spec rule (into text).
Answer spec_rule_format(Client &cl, Proto p, uint32_t rule, int follow = 0, int selector_only = 0,
                        uint32_t size = 1024);

// Procedure 94: the config spec (text) and, when asked for, the compiled one.
Answer get_config_spec(Client &cl, Proto p, int compiled = 1);

// Procedure 95: a config spec and its compiled form installed.
int set_config_spec(Client &cl, Proto p, const std::string &text, const std::string &compiled,
                    uint32_t flags = 0);

// --- Readlink, cleartexts, identity, invalidation ---------------------------------------

// Procedure 29: a symbolic link's text (into text, its length word into
// path_length), the limit as the client asks.
Answer readlink(Client &cl, Proto p, const view_fhandle_t &fh, uint32_t limit = 1024);

// Procedures 12 (construct: the cleartext is built) and 17 (only named): the
// cleartext's path (into path, its length word into path_length) and whether
// it lies in the repository's storage (in_vob).
Answer cltxt(Client &cl, Proto p, const view_fhandle_t &fh, bool construct = true, uint32_t limit = 1024);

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
Answer change_oid(Client &cl, Proto p, const view_fhandle_t &fh, uint32_t mode = 0, Form f = CURRENT);

// Procedures 117 and 18 (protocol 8): the object's meta type becomes mtype;
// its attributes afterwards.
Answer change_mtype(Client &cl, Proto p, const view_fhandle_t &fh, uint32_t mtype, Form f = CURRENT);

// Procedure 19: the view drops what it caches of the kind given (the
// replica, oid and name as that kind reads them); the status.
int invalidate(Client &cl, Proto p, uint32_t kind, const tbs_uuid_t &replica = {}, const tbs_oid_t &oid = {},
               const std::string &name = "");

// --- Setwork and hyperlink lists --------------------------------------------------------

// Procedures 63 (setwork) and 65 (hyperlink, hlink true): the repositories
// set into the list; the cookie is taken whatever the status.
Answer set_vobs(Client &cl, Proto p, const std::vector<tbs_uuid_t> &vobs, bool hlink = false);

// Procedures 64 (setwork) and 66 (hyperlink): the clean-up of the cookie a
// set answered; the status.
int cleanup_vobs(Client &cl, Proto p, int32_t cookie, bool hlink = false);

// Procedures 58 (setwork) and 67 (hyperlink): the list's repositories (into
// uuids).
Answer get_vobs(Client &cl, Proto p, bool hlink = false);

} // namespace lensdtest
