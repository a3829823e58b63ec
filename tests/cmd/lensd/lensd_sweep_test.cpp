// The closing sweep over the view protocol: every procedure number of the list
// (current, protocol-8 and v9plus rows alike) called with a well-formed
// request on a dynamic view and on an automatic snapshot view, each with the
// repository test double behind it, its status and one reply field checked;
// counts and sizes of 0xFFFFFFFF answered with 1072 or a lowered count and
// lensd's memory flat over a thousand of them; and every request cut to its
// header refused as GARBAGE_ARGS where fields follow it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/view/view_procs.h"
#include "lib/view/view_ws_xdr.h"
#include "tests/cmd/lensd/lensd_ws_fixture.h"

using namespace lensdtest;

namespace {

// Both are the RPC layer's accept status, which is separate from the status in a view reply's
// header. A call refused this way brings no results to decode.
constexpr uint32_t NO_PROC = PROC_UNAVAIL, BAD_ARGS = GARBAGE_ARGS;
// Rows that answer PROC_UNAVAIL: numbers the protocol leaves unused.
const std::set<uint32_t> UNUSED{11, 21, 24, 56, 86, 87, 88, 89};
// The config spec's text beside the compiled one the fixtures write.
constexpr const char *SWEEP_SPEC_TEXT = "element * CHECKEDOUT\nelement *.none -none\nelement * /main/LATEST\n";

// What the requests are made from: handles and names of one view.
struct Env {
    // Chooses which of a row's two expected statuses counts, and tells prepare() to make no
    // private objects.
    bool automatic = false;
    // Borrowed: the test that builds the environment owns the view and has to keep it alive as
    // long as this is used.
    LookupView *v = nullptr;
    // The test sets root and dir, and prepare() fills the others. priv is the private file p3 on
    // the dynamic view and the same handle as file on the automatic one.
    view_fhandle_t root{}, dir{}, file{}, link{}, priv{};
    std::string dir_pname;      // dir's path relative to the view root
    std::string file_name, link_name;
    // The element's number, where file.obj_dbid is the number of the object the name leads to.
    // Rows that look something up by element need this one.
    int file_elem = 0;          // the file's element dbid
    tbs_uuid_t replica{};
    std::string host, stg;
    // Kept apart from load_session because procedure 31 ends it while later rows still need the
    // other.
    uint32_t free_session = 0;  // a build session for 31 to end
    uint32_t load_session = 0;  // the build session update calls run in
    // Both are 0 until rows 63 and 65 have run and stored the cookies that 64 and 66 send back.
    int32_t setwork_cookie = 0, hlink_cookie = 0;
    // The texts are members, not locals, because requests keep plain pointers into them until they
    // are encoded.
    std::string container, container_moved; // made by 25, renamed by 27
    std::string spec_text, spec_compiled; // read by 94, set again by 95
    Client &cl() { return v->cl(); }
};

// Texts of a request: literals, or strings that outlive the encoding.
char *cs(const char *s) { return const_cast<char *>(s); }
// The pointer goes into the string itself, so the string must not change or end before the request
// is encoded. The overload for temporaries is deleted to make that mistake fail to compile.
char *cs(const std::string &s) { return const_cast<char *>(s.c_str()); }
char *cs(std::string &&) = delete;

// One procedure's case: its request from the environment, the expected
// status on each view, and a check of one reply field ("" when it holds).
// A row is plain data: its XDR routines and its row's functions with their
// types erased, which row<Req, Rep>'s functions cast back.
struct Case {
    uint32_t proc = 0;
    // These are statuses of the reply header. A row is also expected to be accepted by the RPC
    // layer, whatever its status.
    int dynamic_status = 0, automatic_status = 0;
    bool in_load_session = false; // the header names the update's build session
    using Erased = void (*)();
    // Held as the generic xdrproc_t so that rows of different types fit in one vector. The same
    // routine later frees what decoding allocated.
    xdrproc_t xreq = nullptr, xrep = nullptr;
    // Each may be null: a request with no fields to set, a reply with nothing to check, a reply
    // that needs no preparing.
    Erased fill = nullptr, check = nullptr, prep = nullptr;
    // row() points these two at the RowOf functions of the row's own types. They are the one place
    // where the erased pointers get their types back.
    bytes (*encode_row)(const Case &, Env &, const view_hdr_req_t &) = nullptr;
    std::string (*decode_row)(const Case &, Env &, const bytes &, int32_t *, uint32_t) = nullptr;

    // The request's bytes, its header hdr.
    bytes request(Env &e, const view_hdr_req_t &hdr) const { return encode_row(*this, e, hdr); }
    // "" when the reply decodes, echoes xid and passes the row's check (made
    // only on status 0); else what is wrong. *status is the reply's status.
    std::string reply(Env &e, const bytes &b, int32_t *status, uint32_t xid) const
    {
        return decode_row(*this, e, b, status, xid);
    }
};

// The functions of the rows of one request and reply type.
template <class Req, class Rep> struct RowOf {
    using Fill = void (*)(Env &, Req &);
    using Check = std::string (*)(Env &, const Rep &);
    using Prep = void (*)(Rep &);

    static bytes request(const Case &c, Env &e, const view_hdr_req_t &hdr)
    {
        // The request starts all zero, so a field that the row's fill does not set is sent as 0.
        Req r{};
        r.hdr = hdr;
        // The cast restores exactly the type that row() erased. Calling through any other function
        // type would be undefined.
        if (c.fill) reinterpret_cast<Fill>(c.fill)(e, r);
        // Encoding happens after fill has returned, so a pointer that fill stored must not lead to
        // one of its ordinary locals. That is why the rows keep such values static or in the
        // environment.
        return encode(reinterpret_cast<bool_t (*)(XDR *, Req *)>(c.xreq), &r);
    }

    static std::string reply(const Case &c, Env &e, const bytes &b, int32_t *status, uint32_t xid)
    {
        // On a reply that does not decode, *status is left as the caller set it. A wrong request
        // id skips the row's check, since the reply may belong to another call.
        Rep r{};
        // Has to come before decoding: packed streams need the size of their buffer set in the
        // reply beforehand.
        if (c.prep) reinterpret_cast<Prep>(c.prep)(r);
        if (!decode(reinterpret_cast<bool_t (*)(XDR *, Rep *)>(c.xrep), b, &r)) {
            // Freed even though decoding failed, because the fields before the bad one may already
            // have been allocated.
            xdr_free(c.xrep, (char *)&r);
            return "the reply does not decode";
        }
        *status = r.hdr.status;
        std::string bad;
        if (r.hdr.xid != xid)
            bad = "the request id is not echoed";
        else if (c.check && r.hdr.status == 0)
            bad = reinterpret_cast<Check>(c.check)(e, r);
        // Freed only after the check, which reads strings and arrays inside the reply. A check
        // that wants to keep a text has to copy it, as that of row 94 does.
        xdr_free(c.xrep, (char *)&r);
        return bad;
    }
};

// A row; its functions are captureless lambdas or functions (nullptr: none).
template <class Req, class Rep>
Case row(uint32_t proc, int dyn, int aut, bool_t (*xreq)(XDR *, Req *), bool_t (*xrep)(XDR *, Rep *),
         typename RowOf<Req, Rep>::Fill fill, typename RowOf<Req, Rep>::Check check = nullptr,
         typename RowOf<Req, Rep>::Prep prep = nullptr)
{
    // The request and reply types are deduced from the two XDR routines and must match the row's
    // explicit ones, so a routine paired with the wrong structure does not compile.
    Case c;
    c.proc = proc;
    c.dynamic_status = dyn;
    c.automatic_status = aut;
    c.xreq = reinterpret_cast<xdrproc_t>(xreq);
    c.xrep = reinterpret_cast<xdrproc_t>(xrep);
    c.fill = reinterpret_cast<Case::Erased>(fill);
    c.check = reinterpret_cast<Case::Erased>(check);
    c.prep = reinterpret_cast<Case::Erased>(prep);
    // Both functions come from the same RowOf as the pointers stored above. This pairing is what
    // makes the casts back valid.
    c.encode_row = &RowOf<Req, Rep>::request;
    c.decode_row = &RowOf<Req, Rep>::reply;
    return c;
}

// The text names what was expected, and it becomes the failure message when the condition does not
// hold.
std::string expect(bool ok, const std::string &what) { return ok ? "" : what; }

bool same_obj(const view_fhandle_t &a, const view_fhandle_t &b)
{
    // Compares the object, its element and the repository only. Other parts of a handle, such as
    // its flags, may differ between two answers about the same object.
    return a.obj_dbid == b.obj_dbid && a.elem_dbid == b.elem_dbid && tbs_uuid_eq(&a.vob_uuid, &b.vob_uuid);
}

// A packed stream's buffer size for the decoder.
template <class Rep, uint32_t SIZE> void packed(Rep &r)
{
    // SIZE has to fit what the row asks for: 8192 where the request says 8192, and
    // VIEW_REPLY_BUF_MAX where it asks for 0xFFFFFFFF.
    r.size = SIZE;
}

// The names of a packed directory reply.
template <class Ent>
std::vector<std::string> stream_names(const view_packed_reply_t &r,
                                      size_t (*unpack)(const char *, size_t, Ent *, const char **, size_t *))
{
    std::vector<std::string> out;
    // Walks the used bytes entry by entry. With 60 bytes used and entries of 28 and 32, at goes 0,
    // 28, 60 and the loop ends. A null buffer gives no names.
    for (size_t at = 0; r.buffer != nullptr && at < r.used;) {
        Ent e{};
        const char *name = nullptr;
        size_t len = 0;
        const size_t n = unpack(r.buffer + at, r.used - at, &e, &name, &len);
        // An entry that cannot be unpacked takes 0 bytes. Without this stop the loop would stay at
        // the same place for good.
        if (n == 0) break;
        // The name is built from its length and copied, so it does not rely on an ending null and
        // outlives the reply.
        out.emplace_back(name, len);
        at += n;
    }
    return out;
}

bool sweep_has(const std::vector<std::string> &v, const std::string &s)
{
    for (const auto &x : v)
        if (x == s) return true;
    return false;
}

view_set_attr_t mode_only(uint32_t mode)
{
    // The mask names the mode alone, so the zeros in the other fields are not taken as values to
    // set.
    view_set_attr_t sa{};
    sa.mask = VIEW_SATTR_MODE;
    sa.mode = mode;
    return sa;
}

// Pathname lists of the snapshot requests point at the environment's texts.
std::vector<std::string> &scope_pnames(Env &e)
{
    // One static list, filled anew on each call, so that a request can point into it after the
    // filling function has returned. The reference shows the latest call's texts. For the dynamic
    // view the entry is vobs/a/d/b.
    static std::vector<std::string> p;
    p = {e.dir_pname + "/" + e.file_name};
    return p;
}

// Where a load row (92, 93, 125, 126) loads: the file in env.dir.
template <class Req> void load_at(Env &e, Req &r)
{
    // A template because the four request types are unrelated structures that share these field
    // names. The symbolic link rows call it first and then replace the leaf.
    r.dir = e.dir;
    r.dir_pname = cs(e.dir_pname);
    r.leaf = cs(e.file_name);
    r.load_flags = 0x2;
}

// 63 and 65 set the setwork list (63's cookie for 64, 65's for 66).
template <uint32_t P> Case setwork_set_row()
{
    // The procedure number is a template argument and not a parameter, because the check uses it
    // and has to stay without captures to convert to a plain function pointer.
    return row<view_setwork_set_vobs_req_t, view_setwork_set_vobs_reply_t>(
        P, 0, 0, xdr_view_setwork_set_vobs_req_t, xdr_view_setwork_set_vobs_reply_t,
        [](Env &e, view_setwork_set_vobs_req_t &r) {
            // The list of one points straight at the environment's replica uuid, which outlives
            // the encoding.
            r.num_vobs = 1;
            r.vobs = &e.replica;
        },
        [](Env &e, const view_setwork_set_vobs_reply_t &r) {
            (P == 63 ? e.setwork_cookie : e.hlink_cookie) = r.cookie;
            return expect(r.cookie != 0, "a cookie");
        });
}

// 64 and 66 clean the list up by its cookie.
template <uint32_t P> Case setwork_cleanup_row()
{
    // Sends the cookie that the matching set row stored, so the set row has to stand earlier in
    // the table and must have succeeded.
    return row<view_setwork_cleanup_req_t, view_null_reply_t>(
        P, 0, 0, xdr_view_setwork_cleanup_req_t, xdr_view_null_reply_t,
        [](Env &e, view_setwork_cleanup_req_t &r) { r.cookie = P == 64 ? e.setwork_cookie : e.hlink_cookie; });
}

// The sweep's table, in procedure order; 0, 2 and 59 are called apart.
std::vector<Case> sweep_cases()
{
    // All rows run on one view in the order they are pushed, and many lean on an earlier one: 4
    // makes c4 and 5 removes it, 63 gives the cookie for 64, 94 reads the spec that 95 sends back.
    // Moving a row can break others.
    std::vector<Case> t;
    using E = Env;
    // Reply checks that rows of several protocol levels share.
    const auto dir_attrs = [](E &, const auto &r) { return expect(r.dir.vstat.fstat.type == TBS_FTYPE_DIR, "the directory's attributes"); };
    // Being generic and without captures, one lambda converts to the check pointer of each reply
    // type it is used with, as long as the type has the fields it reads.
    const auto a_file = [](E &, const auto &r) { return expect(r.vstat.fstat.type == TBS_FTYPE_REG, "a file"); };
    // Compares with the handle that prepare() looked up, so the lookup rows of each protocol level
    // have to agree on the same object.
    const auto the_file = [](E &e, const auto &r) { return expect(same_obj(r.file, e.file), "the file"); };
    const auto the_root = [](E &e, const auto &r) { return expect(same_obj(r.file, e.root), "the root"); };
    // 1-10.
    t.push_back(row<view_contact_req_t, view_contact_reply_t>(
        1, 0, 0, xdr_view_contact_req_t, xdr_view_contact_reply_t,
        [](E &, view_contact_req_t &r) { r.version = VIEW_PROTOCOL_CURRENT; },
        [](E &, const view_contact_reply_t &r) {
            // The uuid expected is the one the fixtures give the view, and the version must be the
            // one that was sent.
            const tbs_uuid_t u = uuid_of(VIEW_UUID);
            return expect(r.version == VIEW_PROTOCOL_CURRENT && tbs_uuid_eq(&r.view_uuid, &u), "version and uuid");
        }));
    // The two statuses after the number are for the dynamic and the automatic view. Here priv is a
    // private file on the first and can be changed, but is the repository's file on the second,
    // where the change answers TBS_ST_EROFS.
    t.push_back(row<view_setattr_req_t, view_dir_v8_reply_t>(
        3, 0, TBS_ST_EROFS, xdr_view_setattr_req_t, xdr_view_dir_v8_reply_t,
        [](E &e, view_setattr_req_t &r) {
            r.file = e.priv;
            r.sattr = mode_only(0600);
        },
        [](E &, const view_dir_v8_reply_t &r) { return expect((r.vstat.fstat.mode & 0777) == 0600, "mode 0600"); }));
    // Makes the c4 that row 5 removes. On the automatic view the status is not 0, so the check on
    // the handle's flags is not made there.
    t.push_back(row<view_create_req_t, view_create_v8_reply_t>(
        4, 0, TBS_ST_LENSD_ERROR, xdr_view_create_req_t, xdr_view_create_v8_reply_t,
        [](E &e, view_create_req_t &r) {
            r.dir = e.dir;
            r.name = cs("c4");
            r.sattr = set_attr(TBS_FTYPE_REG, 0644);
        },
        [](E &, const view_create_v8_reply_t &r) { return expect(r.file.flags & FH_VIEW_OBJ, "a view object"); }));
    // Removes what row 4 made. The automatic view refused to make c4, so here the name is not
    // found.
    t.push_back(row<view_dir_req_t, view_dir_mod_v8_reply_t>(
        5, 0, TBS_ST_ENOENT, xdr_view_dir_req_t, xdr_view_dir_mod_v8_reply_t,
        [](E &e, view_dir_req_t &r) {
            r.dir = e.dir;
            r.name = cs("c4");
        },
        dir_attrs));
    // Works on r6, which prepare() made for this row. Rows 7 and 8 make new names of their own,
    // and the current form of rename, 114, has a file of its own as well.
    t.push_back(row<view_rename_req_t, view_dir_mod_v8_reply_t>(
        6, 0, TBS_ST_LENSD_ERROR, xdr_view_rename_req_t, xdr_view_dir_mod_v8_reply_t,
        [](E &e, view_rename_req_t &r) {
            r.from_dir = r.to_dir = e.dir;
            r.from_name = cs("r6");
            r.to_name = cs("r6.moved");
        },
        dir_attrs));
    // The link's text is the plain name of the file in the same directory.
    t.push_back(row<view_symlink_req_t, view_symlink_v8_reply_t>(
        7, 0, TBS_ST_LENSD_ERROR, xdr_view_symlink_req_t, xdr_view_symlink_v8_reply_t,
        [](E &e, view_symlink_req_t &r) {
            r.dir = e.dir;
            r.name = cs("l7");
            r.text = cs(e.file_name);
            r.sattr = set_attr(TBS_FTYPE_LNK, 0777);
        },
        [](E &, const view_symlink_v8_reply_t &r) {
            return expect(r.vstat.fstat.type == TBS_FTYPE_LNK, "a symbolic link");
        }));
    // Answers with the same reply type as the symbolic link row, so the file type in the
    // attributes is what tells the two apart.
    t.push_back(row<view_mkdir_req_t, view_symlink_v8_reply_t>(
        8, 0, TBS_ST_LENSD_ERROR, xdr_view_mkdir_req_t, xdr_view_symlink_v8_reply_t,
        [](E &e, view_mkdir_req_t &r) {
            r.dir = e.dir;
            r.name = cs("m8");
            r.sattr = set_attr(TBS_FTYPE_DIR, 0755);
        },
        [](E &, const view_symlink_v8_reply_t &r) { return expect(r.vstat.fstat.type == TBS_FTYPE_DIR, "a directory"); }));
    // Removes the m8 of row 8 while it is still empty, and so leaves the directory as row 8 found
    // it.
    t.push_back(row<view_dir_req_t, view_dir_mod_v8_reply_t>(
        9, 0, TBS_ST_ENOENT, xdr_view_dir_req_t, xdr_view_dir_mod_v8_reply_t,
        [](E &e, view_dir_req_t &r) {
            r.dir = e.dir;
            r.name = cs("m8");
        },
        dir_attrs));
    t.push_back(row<view_readdir_req_t, view_readdir_reply_t>(
        10, 0, 0, xdr_view_readdir_req_t, xdr_view_readdir_reply_t,
        [](E &e, view_readdir_req_t &r) {
            r.dir = e.dir;
            // The same 8192 is given to packed below. The two belong together: the decoder's
            // buffer has to take what is asked for here.
            r.size = 8192;
        },
        [](E &e, const view_readdir_reply_t &r) {
            return expect(sweep_has(stream_names(r, view_readdir_unpack), e.file_name), "the file listed");
        },
        packed<view_readdir_reply_t, 8192>));
    // 12-20.
    t.push_back(row<view_readlink_req_t, view_cltxt_reply_t>(
        12, TBS_ST_NOT_FOUND, 0, xdr_view_readlink_req_t, xdr_view_cltxt_reply_t,
        [](E &e, view_readlink_req_t &r) {
            r.file = e.file;
            r.limit = 1024;
        },
        [](E &, const view_cltxt_reply_t &r) {
            // length counts the text without its ending null, which comparing it with strlen
            // confirms.
            return expect(r.path != nullptr && r.length == strlen(r.path) && r.length > 0, "a cleartext path");
        }));
    // Gives the private file a new object id, so the id in the e.priv handle is out of date from
    // here on. Row 53 asks the server for the present one.
    t.push_back(row<view_change_oid_req_t, view_dir_v8_reply_t>(
        13, 0, TBS_ST_EROFS, xdr_view_change_oid_req_t, xdr_view_dir_v8_reply_t,
        [](E &e, view_change_oid_req_t &r) { r.file = e.priv; },
        a_file));
    t.push_back(row<view_readdir_ext_req_t, view_readdir_ext_reply_t>(
        14, 0, 0, xdr_view_readdir_ext_req_t, xdr_view_readdir_ext_reply_t,
        [](E &e, view_readdir_ext_req_t &r) {
            r.dir = e.dir;
            r.name = cs("");
            r.size = 8192;
        },
        [](E &e, const view_readdir_ext_reply_t &r) {
            return expect(sweep_has(stream_names(r, view_readdir_ext_unpack), e.file_name), "the file listed");
        },
        packed<view_readdir_ext_reply_t, 8192>));
    t.push_back(row<view_gpath_req_t, view_gpath_reply_t>(
        15, 0, 0, xdr_view_gpath_req_t, xdr_view_gpath_reply_t,
        [](E &e, view_gpath_req_t &r) {
            r.file = e.file;
            r.path_limit = r.ext_path_limit = 1024;
        },
        [](E &e, const view_gpath_reply_t &r) {
            const std::string p = r.path != nullptr ? r.path : "";
            // Compares the end of the path. The size test comes first because the subtraction
            // would wrap around for a path shorter than the name. With a path of 10 characters and
            // the name b, the comparison starts at 9.
            return expect(p.size() > e.file_name.size() &&
                              p.compare(p.size() - e.file_name.size(), e.file_name.size(), e.file_name) == 0,
                          "the path ends in the file's name: " + p);
        }));
    // Sends the directory and not the view's root, and expects that same object's handle in the
    // reply.
    t.push_back(row<view_getattr_req_t, view_root_v8_reply_t>(
        16, 0, 0, xdr_view_getattr_req_t, xdr_view_root_v8_reply_t,
        [](E &e, view_getattr_req_t &r) { r.file = e.dir; },
        [](E &e, const view_root_v8_reply_t &r) { return expect(same_obj(r.file, e.dir), "the same handle"); }));
    // Same request and expected results as row 12 under another number, a cleartext path on the
    // automatic view and none on the dynamic one.
    t.push_back(row<view_readlink_req_t, view_cltxt_reply_t>(
        17, TBS_ST_NOT_FOUND, 0, xdr_view_readlink_req_t, xdr_view_cltxt_reply_t,
        [](E &e, view_readlink_req_t &r) {
            r.file = e.file;
            r.limit = 1024;
        },
        [](E &, const view_cltxt_reply_t &r) {
            return expect(r.path != nullptr && r.length == strlen(r.path) && r.length > 0, "a cleartext path");
        }));
    // The reply carries the attributes after the change, so the new meta type can be checked
    // without another call.
    t.push_back(row<view_change_mtype_req_t, view_dir_v8_reply_t>(
        18, 0, TBS_ST_EROFS, xdr_view_change_mtype_req_t, xdr_view_dir_v8_reply_t,
        [](E &e, view_change_mtype_req_t &r) {
            r.file = e.priv;
            r.mtype = 26;
        },
        [](E &, const view_dir_v8_reply_t &r) { return expect(r.vstat.mtype == 26, "meta type 26"); }));
    t.push_back(row<view_invalidate_req_t, view_null_reply_t>(
        19, 0, 0, xdr_view_invalidate_req_t, xdr_view_null_reply_t,
        [](E &e, view_invalidate_req_t &r) {
            r.kind = 3;
            r.replica_uuid = e.replica;
            r.oid = oid_num(e.file.obj_dbid);
            r.name = cs("");
        }));
    // Adds a second name, k20, for the private file. The file keeps the name p3, which row 57
    // looks for in the inventory.
    t.push_back(row<view_link_req_t, view_dir_mod_v8_reply_t>(
        20, 0, TBS_ST_LENSD_ERROR, xdr_view_link_req_t, xdr_view_dir_mod_v8_reply_t,
        [](E &e, view_link_req_t &r) {
            r.target = e.priv;
            r.dir = e.dir;
            r.name = cs("k20");
        },
        dir_attrs));
    // 22-29.
    t.push_back(row<view_getattr_req_t, view_getattr_v8_reply_t>(
        22, 0, 0, xdr_view_getattr_req_t, xdr_view_getattr_v8_reply_t,
        [](E &e, view_getattr_req_t &r) { r.file = e.file; },
        a_file));
    // Names the replica by host and storage path only, which the automatic view answers with
    // TBS_ST_EINVAL. Row 124 also gives a tag and succeeds on both views.
    t.push_back(row<view_replica_root_req_t, view_getattr_v8_reply_t>(
        23, 0, TBS_ST_EINVAL, xdr_view_replica_root_req_t, xdr_view_getattr_v8_reply_t,
        [](E &e, view_replica_root_req_t &r) {
            r.replica_uuid = e.replica;
            r.host = cs(e.host);
            r.host_path = cs(e.stg);
            r.residual = cs("");
        },
        the_root));
    // Starts a chain on one container: 25 makes it, 98 reads its attributes, 97 sets its mode, 27
    // renames it, 96 brings it back to its first name and 26 removes it. The numbers are out of
    // order because each step needs the one before.
    t.push_back(row<view_create_container_req_t, view_create_container_reply_t>(
        25, 0, 0, xdr_view_create_container_req_t, xdr_view_create_container_reply_t,
        [](E &e, view_create_container_req_t &r) {
            r.path = cs(e.container);
            r.creds.user = credutl_uid_to_sid(0);
            r.creds.group = credutl_gid_to_sid(0);
            r.type = 1;
            r.mode = 0644;
        },
        [](E &e, const view_create_container_reply_t &r) {
            return expect(r.path != nullptr && e.container == r.path, "the path made");
        }));
    // Borrows the request type of removal, as all it has to carry is a path. The container is
    // still there afterwards for row 97.
    t.push_back(row<view_remove_container_req_t, view_fstat_container_reply_t>(
        98, 0, 0, xdr_view_remove_container_req_t, xdr_view_fstat_container_reply_t,
        [](E &e, view_remove_container_req_t &r) { r.path = cs(e.container); },
        [](E &, const view_fstat_container_reply_t &r) {
            // Made 0644, a container keeps only its owner's bits.
            return expect(r.fstat.type == TBS_FTYPE_REG && (r.fstat.mode & 0777) == 0600, "a 0600 file");
        }));
    t.push_back(row<view_protect_container_req_t, view_null_reply_t>(
        97, 0, 0, xdr_view_protect_container_req_t, xdr_view_null_reply_t,
        [](E &e, view_protect_container_req_t &r) {
            r.path = cs(e.container);
            r.creds.user = credutl_uid_to_sid(0);
            r.creds.group = credutl_gid_to_sid(0);
            r.mode = 0600;
        }));
    t.push_back(row<view_rename_container_req_t, view_null_reply_t>(
        27, 0, 0, xdr_view_rename_container_req_t, xdr_view_null_reply_t,
        [](E &e, view_rename_container_req_t &r) {
            r.old_path = cs(e.container);
            r.new_path = cs(e.container_moved);
        }));
    // Goes the opposite way to row 27, from the moved name to the first one, so that row 26 finds
    // the container where row 25 made it.
    t.push_back(row<view_replace_container_req_t, view_null_reply_t>(
        96, 0, 0, xdr_view_replace_container_req_t, xdr_view_null_reply_t,
        [](E &e, view_replace_container_req_t &r) {
            r.old_path = cs(e.container_moved);
            r.new_path = cs(e.container);
        }));
    t.push_back(row<view_remove_container_req_t, view_null_reply_t>(
        26, 0, 0, xdr_view_remove_container_req_t, xdr_view_null_reply_t,
        [](E &e, view_remove_container_req_t &r) { r.path = cs(e.container); }));
    // Has no check of its own, so the status alone decides. The name w28 differs from the k20 of
    // row 20, which is still in the directory.
    t.push_back(row<view_link_req_t, view_dir_mod_v8_reply_t>(
        28, 0, TBS_ST_LENSD_ERROR, xdr_view_link_req_t, xdr_view_dir_mod_v8_reply_t,
        [](E &e, view_link_req_t &r) {
            r.target = e.priv;
            r.dir = e.dir;
            r.name = cs("w28");
        }));
    // The link in the fixture points to the file beside it, so its text has to be the file's name.
    t.push_back(row<view_readlink_req_t, view_readlink_reply_t>(
        29, 0, 0, xdr_view_readlink_req_t, xdr_view_readlink_reply_t,
        [](E &e, view_readlink_req_t &r) {
            r.file = e.link;
            r.limit = 1024;
        },
        [](E &e, const view_readlink_reply_t &r) {
            return expect(r.text != nullptr && e.file_name == r.text, "the link's text");
        }));
    // 30-41.
    t.push_back(row<view_null_req_t, view_null_reply_t>(30, 0, 0, xdr_view_null_req_t, xdr_view_null_reply_t, nullptr));
    // Ends the session opened for this purpose. The load session stays open, since rows from 38 on
    // put it in their header.
    t.push_back(row<view_bld_session_free_req_t, view_null_reply_t>(
        31, 0, 0, xdr_view_bld_session_free_req_t, xdr_view_null_reply_t,
        [](E &e, view_bld_session_free_req_t &r) { r.id = e.free_session; }));
    t.push_back(row<view_events_get_vob_req_t, view_events_get_vob_reply_t>(
        32, 0, 0, xdr_view_events_get_vob_req_t, xdr_view_events_get_vob_reply_t,
        [](E &e, view_events_get_vob_req_t &r) {
            r.vob_uuid = e.replica;
            r.max_events = 10;
        },
        [](E &, const view_events_get_vob_reply_t &r) { return expect(r.kind == 2, "kind 2"); }));
    t.push_back(row<view_vob_create_req_t, view_null_reply_t>(
        33, 0, 0, xdr_view_vob_create_req_t, xdr_view_null_reply_t,
        [](E &e, view_vob_create_req_t &r) {
            r.replica_uuid = e.replica;
            r.host = cs(e.host);
            r.path = cs(e.stg);
        }));
    // Searches from the root by element number, so the answer must name the element prepare() read
    // from the file's handle.
    t.push_back(row<view_find_oid_req_t, view_find_oid_v8_reply_t>(
        34, 0, 0, xdr_view_find_oid_req_t, xdr_view_find_oid_v8_reply_t,
        [](E &e, view_find_oid_req_t &r) {
            r.file = e.root;
            r.oid = oid_num(e.file_elem);
        },
        [](E &e, const view_find_oid_v8_reply_t &r) {
            return expect(r.file.elem_dbid == (uint32_t)e.file_elem, "the element");
        }));
    // The first line of the spec is the one with CHECKEDOUT, hence the word looked for in the text
    // of rule 1.
    t.push_back(row<view_spec_rule_format_req_t, view_readlink_reply_t>(
        35, 0, 0, xdr_view_spec_rule_format_req_t, xdr_view_readlink_reply_t,
        [](E &, view_spec_rule_format_req_t &r) {
            r.rule = 1;
            r.size = 1024;
        },
        [](E &, const view_readlink_reply_t &r) {
            return expect(r.text != nullptr && std::string(r.text).find("CHECKEDOUT") != std::string::npos,
                          "the first rule's text");
        }));
    t.push_back(row<view_white_out_req_t, view_null_reply_t>(
        36, 0, 0, xdr_view_white_out_req_t, xdr_view_null_reply_t,
        [](E &e, view_white_out_req_t &r) {
            r.arg.dir = e.dir;
            r.arg.name = cs("w36");
        }));
    t.push_back(row<view_valid_time_get_req_t, view_null_reply_t>(
        37, 0, 0, xdr_view_valid_time_get_req_t, xdr_view_null_reply_t,
        [](E &e, view_valid_time_get_req_t &r) {
            r.arg.dir = e.dir;
            r.arg.name = cs("w36");
        }));
    {
        // Built in a variable first because row() has no argument for the session. The flag has to
        // be set before the row is copied into the table.
        Case c = row<view_null_req_t, view_bld_get_ref_time_reply_t>(
            38, 0, 0, xdr_view_null_req_t, xdr_view_bld_get_ref_time_reply_t, nullptr,
            [](E &, const view_bld_get_ref_time_reply_t &r) { return expect(r.ref_time.tv_sec > 0, "a time"); });
        c.in_load_session = true;
        t.push_back(c);
    }
    // 42-55.
    t.push_back(row<view_cr_get_req_t, view_cr_get_reply_t>(
        42, TBS_ST_NOT_FOUND, TBS_ST_NOT_FOUND, xdr_view_cr_get_req_t, xdr_view_cr_get_reply_t, [](E &e, view_cr_get_req_t &r) {
            // Static because the request keeps its address and is encoded after this function has
            // returned. It is set again on each call, so it follows the current environment.
            static tbs_oid_t o;
            o = oid_num(e.file.obj_dbid);
            r.num_dos = 1;
            r.do_oids = &o;
        }));
    t.push_back(row<view_getattr_req_t, view_null_reply_t>(43, TBS_ST_LENSD_ERROR, TBS_ST_LENSD_ERROR, xdr_view_getattr_req_t, xdr_view_null_reply_t,
                                                           [](E &e, view_getattr_req_t &r) { r.file = e.file; }));
    t.push_back(row<view_getattr_req_t, view_null_reply_t>(44, TBS_ST_LENSD_ERROR, TBS_ST_LENSD_ERROR, xdr_view_getattr_req_t, xdr_view_null_reply_t,
                                                           [](E &e, view_getattr_req_t &r) { r.file = e.file; }));
    t.push_back(row<view_getattr_req_t, view_null_reply_t>(45, 0, 0, xdr_view_getattr_req_t, xdr_view_null_reply_t,
                                                           [](E &e, view_getattr_req_t &r) { r.file = e.root; }));
    t.push_back(row<view_bld_session_flags_req_t, view_bld_session_reply_t>(
        46, 0, 0, xdr_view_bld_session_flags_req_t, xdr_view_bld_session_reply_t, nullptr,
        [](E &, const view_bld_session_reply_t &r) { return expect(r.id != 0, "a session id"); }));
    t.push_back(row<view_null_req_t, view_get_text_mode_reply_t>(
        47, 0, 0, xdr_view_null_req_t, xdr_view_get_text_mode_reply_t, nullptr,
        [](E &, const view_get_text_mode_reply_t &r) { return expect(r.text_mode <= 2, "a text mode"); }));
    // Both numbers take the same request and answers. The loop variable is passed to row() only
    // and not used inside the lambda, which may not capture it.
    for (uint32_t p : {48u, 49u})
        t.push_back(row<view_cr_rm_vob_ref_req_t, view_null_reply_t>(
            p, TBS_ST_NOT_FOUND, TBS_ST_NOT_FOUND, xdr_view_cr_rm_vob_ref_req_t, xdr_view_null_reply_t,
            [](E &e, view_cr_rm_vob_ref_req_t &r) {
                static tbs_oid_t o;
                o = oid_num(e.file.obj_dbid);
                r.num_dos = 1;
                r.do_oids = &o;
                r.replica_uuid = e.replica;
            }));
    t.push_back(row<view_vob_get_path_req_t, view_vob_get_path_reply_t>(
        50, 0, 0, xdr_view_vob_get_path_req_t, xdr_view_vob_get_path_reply_t,
        [](E &e, view_vob_get_path_req_t &r) {
            r.replica_uuid = e.replica;
            r.host_size = 64;
            r.path_size = 1024;
        },
        [](E &e, const view_vob_get_path_reply_t &r) {
            return expect(r.path != nullptr && e.stg == r.path, "the storage path");
        }));
    // Asks for a name that no object has, so TBS_ST_NOT_FOUND is the right answer on both views.
    t.push_back(row<view_vob_recover_object_req_t, view_readlink_reply_t>(
        52, TBS_ST_NOT_FOUND, TBS_ST_NOT_FOUND, xdr_view_vob_recover_object_req_t, xdr_view_readlink_reply_t,
        [](E &e, view_vob_recover_object_req_t &r) {
            r.replica_uuid = e.replica;
            r.dir_oid = oid_num(e.dir.elem_dbid);
            r.name = cs("nothing-here");
            r.path_limit = 1024;
        }));
    t.push_back(row<view_cr_save_req_t, view_null_reply_t>(
        53, 0, TBS_ST_NOT_FOUND, xdr_view_cr_save_req_t, xdr_view_null_reply_t, [](E &e, view_cr_save_req_t &r) {
            static tbs_oid_t o;
            static tbs_uuid_t u;
            static char bytes[] = "sweep record";
            static tbs_cr_compressed_t cr;
            // This is a full call to the server, made while the row's own request is being put
            // together. The row's header already exists by then, so its request id is older than
            // the one this call uses.
            o = getattr(e.cl(), TCP, e.priv).vstat.obj_oid; // 13 gave it a new oid
            u = e.replica;
            // The size is that of the array with its ending null: 12 characters and 1 make 13
            // bytes.
            cr = tbs_cr_compressed_t{7, (uint32_t)sizeof bytes, bytes};
            r.num_dos = 1;
            r.do_oids = &o;
            r.do_vobs = &u;
            r.cr = &cr;
        }));
    t.push_back(row<view_getprop_req_t, view_getprop_reply_t>(
        54, 0, 0, xdr_view_getprop_req_t, xdr_view_getprop_reply_t, [](E &, view_getprop_req_t &r) { r.prop = 2; },
        [](E &e, const view_getprop_reply_t &r) {
            // Reads the kind of view back from the server, so it also shows that the environment's
            // flag fits the view under test.
            return expect(r.value == (e.automatic ? 1u : 0u), "the snapshot property");
        }));
    t.push_back(row<view_setprop_req_t, view_setprop_reply_t>(
        55, 0, 0, xdr_view_setprop_req_t, xdr_view_setprop_reply_t, [](E &, view_setprop_req_t &r) {
            r.prop = 1;
            r.value = 0;
        }));
    // 57-67.
    t.push_back(row<view_inventory_req_t, view_inventory_reply_t>(
        57, 0, 0, xdr_view_inventory_req_t, xdr_view_inventory_reply_t,
        [](E &, view_inventory_req_t &r) { r.size = 8192; },
        [](E &e, const view_inventory_reply_t &r) {
            // A snapshot view holds no private names.
            return expect(sweep_has(stream_names(r, view_inventory_unpack), "p3") != e.automatic, "the private file");
        },
        packed<view_inventory_reply_t, 8192>));
    // Must come before rows 63 and 65, which fill the list. Row 67 asks the same question after
    // the cleanup and expects an empty list again.
    t.push_back(row<view_null_req_t, view_setwork_get_vobs_reply_t>(
        58, 0, 0, xdr_view_null_req_t, xdr_view_setwork_get_vobs_reply_t, nullptr,
        [](E &, const view_setwork_get_vobs_reply_t &r) { return expect(r.num_vobs == 0, "no setwork list yet"); }));
    t.push_back(row<view_null_req_t, view_statistics_reply_t>(
        60, 0, 0, xdr_view_null_req_t, xdr_view_statistics_reply_t, nullptr,
        [](E &, const view_statistics_reply_t &r) {
            // Keys and values stand side by side in one array, so the number of entries has to be
            // even.
            return expect(r.num_entries > 0 && r.num_entries % 2 == 0, "(key, value) pairs");
        }));
    t.push_back(row<view_set_values_req_t, view_statistics_reply_t>(
        61, 0, 0, xdr_view_set_values_req_t, xdr_view_statistics_reply_t, nullptr,
        [](E &, const view_statistics_reply_t &r) {
            return expect(r.num_entries > 0 && r.num_entries % 2 == 0, "(key, value) pairs");
        }));
    t.push_back(row<view_inventory_vobs_req_t, view_inventory_vobs_reply_t>(
        62, 0, 0, xdr_view_inventory_vobs_req_t, xdr_view_inventory_vobs_reply_t,
        [](E &, view_inventory_vobs_req_t &r) { r.max_count = 10; },
        [](E &e, const view_inventory_vobs_reply_t &r) {
            // The fixture has one repository, so one uuid is expected even though ten are allowed.
            // The count is tested first, so the array is not read when it is empty.
            return expect(r.num_uuids == 1 && tbs_uuid_eq(&r.uuids[0], &e.replica), "the replica");
        }));
    // Both lists are set before either is cleaned up, so two cookies are in use at once, and each
    // cleanup row has to name its own.
    t.push_back(setwork_set_row<63>());
    t.push_back(setwork_set_row<65>());
    t.push_back(setwork_cleanup_row<64>());
    t.push_back(setwork_cleanup_row<66>());
    t.push_back(row<view_null_req_t, view_setwork_get_vobs_reply_t>(
        67, 0, 0, xdr_view_null_req_t, xdr_view_setwork_get_vobs_reply_t, nullptr,
        [](E &, const view_setwork_get_vobs_reply_t &r) { return expect(r.num_vobs == 0, "the list cleaned up"); }));
    // 68-85: snapshot and automatic views.
    t.push_back(row<view_ws_create_db_req_t, view_ws_create_db_reply_t>(68, 0, 0, xdr_view_ws_create_db_req_t,
                                                                         xdr_view_ws_create_db_reply_t, nullptr));
    t.push_back(row<view_null_req_t, view_frz_get_scopes_reply_t>(
        69, 0, 0, xdr_view_null_req_t, xdr_view_frz_get_scopes_reply_t, nullptr,
        [](E &e, const view_frz_get_scopes_reply_t &r) {
            // The automatic view has a single load rule, and the dynamic view has none to report.
            return expect(r.num_pnames == (e.automatic ? 1u : 0u), "the load rules' pathnames");
        }));
    t.push_back(row<view_null_req_t, view_frz_get_freeze_state_reply_t>(
        70, 0, 0, xdr_view_null_req_t, xdr_view_frz_get_freeze_state_reply_t, nullptr,
        [](E &e, const view_frz_get_freeze_state_reply_t &r) {
            return expect((r.state != 0) == e.automatic, "the freeze state");
        }));
    t.push_back(row<view_null_req_t, view_frz_get_reload_info_reply_t>(71, 0, 0, xdr_view_null_req_t,
                                                                        xdr_view_frz_get_reload_info_reply_t, nullptr));
    {
        // Only the automatic view can be loaded, so the dynamic one answers TBS_ST_ERROR here and
        // in row 73. The header names the build session the update runs in.
        Case c = row<view_ws_begin_load_session_req_t, view_ws_begin_load_session_reply_t>(
            72, TBS_ST_ERROR, 0, xdr_view_ws_begin_load_session_req_t, xdr_view_ws_begin_load_session_reply_t,
            [](E &, view_ws_begin_load_session_req_t &r) {
                r.flags = 0x2;
                r.user = cs("sweep");
                r.process = cs("sweep");
            },
            [](E &, const view_ws_begin_load_session_reply_t &r) { return expect(!r.busy, "not busy"); });
        c.in_load_session = true;
        t.push_back(c);
    }
    {
        // Ends what row 72 began, in the same build session. It has to come before row 127, which
        // expects to find the view not busy.
        Case c = row<view_ws_end_load_session_req_t, view_ws_end_load_session_reply_t>(
            73, TBS_ST_ERROR, 0, xdr_view_ws_end_load_session_req_t, xdr_view_ws_end_load_session_reply_t,
            [](E &, view_ws_end_load_session_req_t &r) { r.success = TRUE; });
        c.in_load_session = true;
        t.push_back(c);
    }
    t.push_back(row<view_null_req_t, view_frz_ok_to_set_spec_reply_t>(
        74, 0, 0, xdr_view_null_req_t, xdr_view_frz_ok_to_set_spec_reply_t, nullptr,
        [](E &, const view_frz_ok_to_set_spec_reply_t &r) { return expect(!r.refuse, "not refused"); }));
    t.push_back(row<view_ws_upd_wso_attrs_req_t, view_null_reply_t>(
        75, 0, 0, xdr_view_ws_upd_wso_attrs_req_t, xdr_view_null_reply_t,
        [](E &e, view_ws_upd_wso_attrs_req_t &r) {
            r.dir_pname = cs(e.dir_pname);
            r.leaf = cs(e.file_name);
            r.mask = 0x2;
            r.time = 1000;
        }));
    t.push_back(row<view_ws_get_scope_aliases_req_t, view_ws_get_scope_aliases_reply_t>(
        76, 0, 0, xdr_view_ws_get_scope_aliases_req_t, xdr_view_ws_get_scope_aliases_reply_t,
        [](E &e, view_ws_get_scope_aliases_req_t &r) {
            static std::vector<char *> p;
            // The request holds an array of pointers into the list of scope_pnames(), so both the
            // array and the texts are static.
            p = {cs(scope_pnames(e)[0])};
            r.num_pnames = 1;
            r.pnames = p.data();
        },
        [](E &, const view_ws_get_scope_aliases_reply_t &r) {
            return expect(r.num_pnames == 0, "no other name of the file");
        }));
    {
        // The two rows differ in the reply only, so they share this function. It has no captures
        // and converts to the pointer type each row wants.
        auto fill = [](E &, view_ws_get_unvisited_wsos_req_t &r) { r.max_entries = 10; };
        t.push_back(row<view_ws_get_unvisited_wsos_req_t, view_ws_get_unvisited_wsos_reply_t>(
            77, 0, 0, xdr_view_ws_get_unvisited_wsos_req_t, xdr_view_ws_get_unvisited_wsos_reply_t, fill,
            [](E &, const view_ws_get_unvisited_wsos_reply_t &r) { return expect(r.num_wsos <= 10, "a batch"); }));
        t.push_back(row<view_ws_get_unvisited_wsos_req_t, view_ws_get_unvisited_wsos_v9plus_reply_t>(
            133, 0, 0, xdr_view_ws_get_unvisited_wsos_req_t, xdr_view_ws_get_unvisited_wsos_v9plus_reply_t, fill,
            [](E &, const view_ws_get_unvisited_wsos_v9plus_reply_t &r) {
                return expect(r.num_wsos <= 10, "a batch");
            }));
    }
    t.push_back(row<view_ws_invalidate_object_req_t, view_null_reply_t>(
        78, TBS_ST_ERROR, 0, xdr_view_ws_invalidate_object_req_t, xdr_view_null_reply_t,
        [](E &e, view_ws_invalidate_object_req_t &r) {
            static std::string p;
            p = e.dir_pname + "/" + e.file_name;
            r.pname = cs(p);
            r.events = 1;
        }));
    // Unloading a name that is not loaded succeeds on the automatic view. Row 99 sends the same
    // name in its own request and differs on the dynamic view, with TBS_ST_NOT_FOUND in place of
    // TBS_ST_ERROR.
    t.push_back(row<view_ws_unload_one_object_req_t, view_null_reply_t>(
        79, TBS_ST_ERROR, 0, xdr_view_ws_unload_one_object_req_t, xdr_view_null_reply_t,
        [](E &e, view_ws_unload_one_object_req_t &r) {
            static std::string p;
            p = e.dir_pname + "/nothing-loaded";
            r.pname = cs(p);
        }));
    t.push_back(row<view_null_req_t, view_frz_get_num_frozen_reply_t>(
        80, 0, 0, xdr_view_null_req_t, xdr_view_frz_get_num_frozen_reply_t, nullptr,
        [](E &e, const view_frz_get_num_frozen_reply_t &r) {
            // Comparing the two truth values covers both views at once: some objects loaded on the
            // automatic view, none on the dynamic one.
            return expect((r.count > 0) == e.automatic, "loaded objects");
        }));
    t.push_back(row<view_ws_get_obj_scopes_req_t, view_ws_get_obj_scopes_reply_t>(
        81, 0, 0, xdr_view_ws_get_obj_scopes_req_t, xdr_view_ws_get_obj_scopes_reply_t,
        [](E &e, view_ws_get_obj_scopes_req_t &r) {
            r.replica_uuid = e.replica;
            r.elem_oid = oid_num(e.file_elem);
            r.limit = 10;
        },
        [](E &e, const view_ws_get_obj_scopes_reply_t &r) {
            // Looks the file up by its element, and the automatic view knows it under one
            // pathname.
            return expect(r.num_pnames == (e.automatic ? 1u : 0u), "the file's pathname");
        }));
    // Neither name exists, so nothing in the view moves. The automatic view looks and finds
    // nothing, while the dynamic view refuses the request as a whole.
    t.push_back(row<view_ws_rename_object_req_t, view_null_reply_t>(
        82, TBS_ST_ERROR, TBS_ST_NOT_FOUND, xdr_view_ws_rename_object_req_t, xdr_view_null_reply_t,
        [](E &e, view_ws_rename_object_req_t &r) {
            r.from_dir = r.to_dir = cs(e.dir_pname);
            r.from_leaf = cs("nothing-loaded");
            r.to_leaf = cs("nothing-loaded.2");
        }));
    t.push_back(row<view_ws_is_frozen_object_req_t, view_ws_is_frozen_object_reply_t>(
        83, 0, 0, xdr_view_ws_is_frozen_object_req_t, xdr_view_ws_is_frozen_object_reply_t,
        [](E &e, view_ws_is_frozen_object_req_t &r) {
            r.dir_pname = cs(e.dir_pname);
            r.leaf = cs(e.file_name);
        },
        [](E &e, const view_ws_is_frozen_object_reply_t &r) {
            // The file is loaded in the automatic view from the start, before any of the load rows
            // further down has run.
            return expect((r.frozen != 0) == e.automatic, "loaded");
        }));
    t.push_back(row<view_reload_spec_ext_req_t, view_null_reply_t>(84, 0, 0, xdr_view_reload_spec_ext_req_t,
                                                                   xdr_view_null_reply_t, nullptr));
    t.push_back(row<view_ws_is_modified_wso_ext_req_t, view_ws_is_modified_wso_ext_reply_t>(
        85, 0, 0, xdr_view_ws_is_modified_wso_ext_req_t, xdr_view_ws_is_modified_wso_ext_reply_t,
        [](E &e, view_ws_is_modified_wso_ext_req_t &r) {
            static std::string p;
            p = e.dir_pname + "/" + e.file_name;
            r.pname = cs(p);
        }));
    // 91-99.
    t.push_back(row<view_null_req_t, view_getown_sid_reply_t>(
        91, 0, 0, xdr_view_null_req_t, xdr_view_getown_sid_reply_t, nullptr,
        [](E &, const view_getown_sid_reply_t &r) {
            const credutl_sid_t root = credutl_uid_to_sid(0);
            return expect(credutl_sid_eq(&r.owner.user, &root), "root owns the view");
        }));
    {
        for (uint32_t p : {92u, 93u, 125u, 126u}) {
            Case c;
            const bool slink = p == 93 || p == 126;
            // The branches are needed because each number has its own request or reply type, and
            // these are fixed when the row is compiled. 92 and 125 load the file, 93 and 126 the
            // symbolic link.
            if (p == 92)
                c = row<view_ws_load_one_object_req_t, view_ws_load_one_object_reply_t>(
                    p, TBS_ST_ERROR, 0, xdr_view_ws_load_one_object_req_t, xdr_view_ws_load_one_object_reply_t,
                    [](E &e, view_ws_load_one_object_req_t &r) { load_at(e, r); });
            else if (p == 125)
                c = row<view_ws_load_one_object_v9plus_req_t, view_ws_load_one_object_v9plus_reply_t>(
                    p, TBS_ST_ERROR, 0, xdr_view_ws_load_one_object_v9plus_req_t, xdr_view_ws_load_one_object_v9plus_reply_t,
                    [](E &e, view_ws_load_one_object_v9plus_req_t &r) { load_at(e, r); });
            else if (p == 93)
                c = row<view_ws_load_one_slink_req_t, view_ws_load_one_object_reply_t>(
                    p, TBS_ST_ERROR, 0, xdr_view_ws_load_one_slink_req_t, xdr_view_ws_load_one_object_reply_t,
                    [](E &e, view_ws_load_one_slink_req_t &r) {
                        // Called first because it sets the leaf to the file's name, which the next
                        // line replaces with the link's. The file becomes the link's target.
                        load_at(e, r);
                        r.leaf = cs(e.link_name);
                        r.target_dir = e.dir;
                        r.target_name = cs(e.file_name);
                    });
            else
                c = row<view_ws_load_one_slink_v9plus_req_t, view_ws_load_one_object_v9plus_reply_t>(
                    p, TBS_ST_ERROR, 0, xdr_view_ws_load_one_slink_v9plus_req_t, xdr_view_ws_load_one_object_v9plus_reply_t,
                    [](E &e, view_ws_load_one_slink_v9plus_req_t &r) {
                        load_at(e, r);
                        r.leaf = cs(e.link_name);
                        r.target_dir = e.dir;
                        r.target_name = cs(e.file_name);
                    });
            (void)slink;
            // Loading is part of an update, so each of the four rows names the load session in its
            // header.
            c.in_load_session = true;
            t.push_back(c);
        }
    }
    t.push_back(row<view_get_config_spec_req_t, view_get_config_spec_reply_t>(
        94, 0, 0, xdr_view_get_config_spec_req_t, xdr_view_get_config_spec_reply_t,
        [](E &, view_get_config_spec_req_t &r) { r.compiled = 1; },
        [](E &e, const view_get_config_spec_reply_t &r) {
            // Copies both texts into the environment, as the reply is freed after this check. The
            // check is made only when the status is 0, so if this row fails the texts stay empty
            // for row 95.
            e.spec_text = r.spec != nullptr ? r.spec : "";
            e.spec_compiled = r.compiled != nullptr ? r.compiled : "";
            return expect(e.spec_compiled.rfind("12\n", 0) == 0, "the compiled spec");
        }));
    t.push_back(row<view_set_config_spec_req_t, view_null_reply_t>(
        95, 0, 0, xdr_view_set_config_spec_req_t, xdr_view_null_reply_t, [](E &e, view_set_config_spec_req_t &r) {
            // Sets the very spec that row 94 read, so the rows after this one still see the same
            // selection.
            r.spec = cs(e.spec_text);
            r.compiled = cs(e.spec_compiled);
        }));
    t.push_back(row<view_ws_unload_one_object_ext_req_t, view_null_reply_t>(
        99, TBS_ST_NOT_FOUND, 0, xdr_view_ws_unload_one_object_ext_req_t, xdr_view_null_reply_t,
        [](E &e, view_ws_unload_one_object_ext_req_t &r) {
            static std::string p;
            p = e.dir_pname + "/nothing-loaded";
            r.pname = cs(p);
        }));
    // 100-135.
    t.push_back(row<view_lookup_req_t, view_lookup_v8_reply_t>(
        100, 0, 0, xdr_view_lookup_req_t, xdr_view_lookup_v8_reply_t,
        [](E &e, view_lookup_req_t &r) {
            r.dir = e.dir;
            r.name = cs(e.file_name);
            r.residual = cs("");
        },
        the_file));
    // Asks for the same file as row 100 with the extended request, and has to find the same
    // object.
    t.push_back(row<view_lookup_ext_req_t, view_lookup_ext_v8_reply_t>(
        101, 0, 0, xdr_view_lookup_ext_req_t, xdr_view_lookup_ext_v8_reply_t,
        [](E &e, view_lookup_ext_req_t &r) {
            r.dir = e.dir;
            r.name = cs(e.file_name);
            r.mkbranch_limit = 256;
        },
        the_file));
    t.push_back(row<view_dos_to_unshareable_req_t, view_null_reply_t>(
        102, 0, TBS_ST_ESTALE, xdr_view_dos_to_unshareable_req_t, xdr_view_null_reply_t,
        [](E &e, view_dos_to_unshareable_req_t &r) {
            static uint32_t d;
            // A static copy is sent because the request takes a pointer to a list, here with one
            // entry.
            d = e.priv.obj_dbid;
            r.count = 1;
            r.dbids = &d;
        }));
    t.push_back(row<view_get_dos_req_t, view_get_dos_reply_t>(
        103, 0, 0, xdr_view_get_dos_req_t, xdr_view_get_dos_reply_t,
        [](E &e, view_get_dos_req_t &r) {
            r.replica_uuid = e.replica;
            r.count = 100;
        },
        [](E &, const view_get_dos_reply_t &r) { return expect(r.count <= VIEW_GET_DOS_MAX, "at most 32"); }));
    t.push_back(row<view_dos_found_req_t, view_dos_found_reply_t>(
        104, 0, 0, xdr_view_dos_found_req_t, xdr_view_dos_found_reply_t,
        [](E &e, view_dos_found_req_t &r) {
            static tbs_oid_t o;
            o = oid_num(e.file.obj_dbid);
            r.count = 1;
            // One id is asked about, so one answer is expected, and the count is checked before
            // the first element is read.
            r.do_oids = &o;
        },
        [](E &, const view_dos_found_reply_t &r) { return expect(r.count == 1 && r.held[0] == 0, "not held"); }));
    // The request of row 23 again with the current form of the reply. Like 23 it gives no tag and
    // is refused on the automatic view.
    t.push_back(row<view_replica_root_req_t, view_getattr_reply_t>(
        105, 0, TBS_ST_EINVAL, xdr_view_replica_root_req_t, xdr_view_getattr_reply_t,
        [](E &e, view_replica_root_req_t &r) {
            r.replica_uuid = e.replica;
            r.host = cs(e.host);
            r.host_path = cs(e.stg);
            r.residual = cs("");
        },
        the_root));
    t.push_back(row<view_getattr_req_t, view_root_reply_t>(
        106, 0, 0, xdr_view_getattr_req_t, xdr_view_root_reply_t, [](E &e, view_getattr_req_t &r) { r.file = e.dir; },
        [](E &e, const view_root_reply_t &r) { return expect(same_obj(r.file, e.dir), "the same handle"); }));
    t.push_back(row<view_lookup_req_t, view_lookup_reply_t>(
        107, 0, 0, xdr_view_lookup_req_t, xdr_view_lookup_reply_t,
        [](E &e, view_lookup_req_t &r) {
            r.dir = e.dir;
            r.name = cs(e.file_name);
            r.residual = cs("");
        },
        the_file));
    t.push_back(row<view_getattr_req_t, view_getattr_reply_t>(
        108, 0, 0, xdr_view_getattr_req_t, xdr_view_getattr_reply_t,
        [](E &e, view_getattr_req_t &r) { r.file = e.file; },
        a_file));
    // Uses 0640 where row 3 set 0600 on the same file, so the mode in the reply shows that this
    // call made a change of its own.
    t.push_back(row<view_setattr_req_t, view_dir_reply_t>(
        109, 0, TBS_ST_EROFS, xdr_view_setattr_req_t, xdr_view_dir_reply_t,
        [](E &e, view_setattr_req_t &r) {
            r.file = e.priv;
            r.sattr = mode_only(0640);
        },
        [](E &, const view_dir_reply_t &r) { return expect((r.vstat.fstat.mode & 0777) == 0640, "mode 0640"); }));
    // Unlike row 4, the request sets a limit for a path, and the reply brings the path of the new
    // file's container.
    t.push_back(row<view_create_req_t, view_create_reply_t>(
        110, 0, TBS_ST_LENSD_ERROR, xdr_view_create_req_t, xdr_view_create_reply_t,
        [](E &e, view_create_req_t &r) {
            r.dir = e.dir;
            r.name = cs("c110");
            r.sattr = set_attr(TBS_FTYPE_REG, 0644);
            r.path_limit = 1024;
        },
        [](E &, const view_create_reply_t &r) {
            return expect(r.path != nullptr && r.path_length == strlen(r.path) && r.path_length > 0,
                          "the container path");
        }));
    // Removes the c110 that row 110 made. As with rows 4 and 5, the automatic view has no such
    // name.
    t.push_back(row<view_dir_req_t, view_dir_mod_reply_t>(
        111, 0, TBS_ST_ENOENT, xdr_view_dir_req_t, xdr_view_dir_mod_reply_t,
        [](E &e, view_dir_req_t &r) {
            r.dir = e.dir;
            r.name = cs("c110");
        },
        dir_attrs));
    t.push_back(row<view_mkdir_req_t, view_symlink_reply_t>(
        112, 0, TBS_ST_LENSD_ERROR, xdr_view_mkdir_req_t, xdr_view_symlink_reply_t,
        [](E &e, view_mkdir_req_t &r) {
            r.dir = e.dir;
            r.name = cs("m112");
            r.sattr = set_attr(TBS_FTYPE_DIR, 0755);
        },
        [](E &, const view_symlink_reply_t &r) { return expect(r.vstat.fstat.type == TBS_FTYPE_DIR, "a directory"); }));
    t.push_back(row<view_dir_req_t, view_dir_mod_reply_t>(
        113, 0, TBS_ST_ENOENT, xdr_view_dir_req_t, xdr_view_dir_mod_reply_t,
        [](E &e, view_dir_req_t &r) {
            r.dir = e.dir;
            r.name = cs("m112");
        },
        dir_attrs));
    // Has r114 for itself, because row 6 has already renamed r6 away by the time this runs.
    t.push_back(row<view_rename_req_t, view_dir_mod_reply_t>(
        114, 0, TBS_ST_LENSD_ERROR, xdr_view_rename_req_t, xdr_view_dir_mod_reply_t,
        [](E &e, view_rename_req_t &r) {
            r.from_dir = r.to_dir = e.dir;
            r.from_name = cs("r114");
            r.to_name = cs("r114.moved");
        },
        dir_attrs));
    // The third name for the private file. Each link row uses a new one, since those of 20 and 28
    // are still there.
    t.push_back(row<view_link_req_t, view_dir_mod_reply_t>(
        115, 0, TBS_ST_LENSD_ERROR, xdr_view_link_req_t, xdr_view_dir_mod_reply_t,
        [](E &e, view_link_req_t &r) {
            r.target = e.priv;
            r.dir = e.dir;
            r.name = cs("k115");
        },
        dir_attrs));
    t.push_back(row<view_symlink_req_t, view_symlink_reply_t>(
        116, 0, TBS_ST_LENSD_ERROR, xdr_view_symlink_req_t, xdr_view_symlink_reply_t,
        [](E &e, view_symlink_req_t &r) {
            r.dir = e.dir;
            r.name = cs("l116");
            r.text = cs(e.file_name);
            r.sattr = set_attr(TBS_FTYPE_LNK, 0777);
        },
        [](E &, const view_symlink_reply_t &r) {
            return expect(r.vstat.fstat.type == TBS_FTYPE_LNK, "a symbolic link");
        }));
    t.push_back(row<view_change_mtype_req_t, view_dir_reply_t>(
        117, 0, TBS_ST_EROFS, xdr_view_change_mtype_req_t, xdr_view_dir_reply_t,
        [](E &e, view_change_mtype_req_t &r) {
            r.file = e.priv;
            r.mtype = 26;
        },
        [](E &, const view_dir_reply_t &r) { return expect(r.vstat.mtype == 26, "meta type 26"); }));
    t.push_back(row<view_change_oid_req_t, view_dir_reply_t>(
        118, 0, TBS_ST_EROFS, xdr_view_change_oid_req_t, xdr_view_dir_reply_t,
        [](E &e, view_change_oid_req_t &r) { r.file = e.priv; },
        a_file));
    t.push_back(row<view_eacl_rolemap_req_t, view_eacl_rolemap_reply_t>(
        119, TBS_ST_NOT_FOUND, TBS_ST_NOT_FOUND, xdr_view_eacl_rolemap_req_t, xdr_view_eacl_rolemap_reply_t,
        [](E &e, view_eacl_rolemap_req_t &r) {
            r.vob_uuid = e.replica;
            r.obj_oid = oid_num(e.file_elem);
        },
        [](E &, const view_eacl_rolemap_reply_t &r) { return expect(r.acl.pos == 0, "the whole ACL"); }));
    t.push_back(row<view_find_oid_req_t, view_find_oid_reply_t>(
        120, 0, 0, xdr_view_find_oid_req_t, xdr_view_find_oid_reply_t,
        [](E &e, view_find_oid_req_t &r) {
            r.file = e.root;
            r.oid = oid_num(e.file_elem);
        },
        [](E &e, const view_find_oid_reply_t &r) {
            return expect(r.file.elem_dbid == (uint32_t)e.file_elem, "the element");
        }));
    t.push_back(row<view_lookup_ext_req_t, view_lookup_ext_reply_t>(
        121, 0, 0, xdr_view_lookup_ext_req_t, xdr_view_lookup_ext_reply_t,
        [](E &e, view_lookup_ext_req_t &r) {
            r.dir = e.dir;
            r.name = cs(e.file_name);
            r.mkbranch_limit = 256;
        },
        the_file));
    t.push_back(row<view_null_req_t, view_statistics_reply_t>(
        122, 0, 0, xdr_view_null_req_t, xdr_view_statistics_reply_t, nullptr,
        [](E &, const view_statistics_reply_t &r) {
            return expect(r.num_entries > 0 && r.num_entries % 2 == 0, "(key, value) pairs");
        }));
    t.push_back(row<view_link_req_t, view_dir_mod_reply_t>(
        123, 0, TBS_ST_LENSD_ERROR, xdr_view_link_req_t, xdr_view_dir_mod_reply_t,
        [](E &e, view_link_req_t &r) {
            r.target = e.priv;
            r.dir = e.dir;
            r.name = cs("w123");
        }));
    // The tag makes the difference to rows 23 and 105: with it the automatic view answers with its
    // root too.
    t.push_back(row<view_replica_root_v9plus_req_t, view_getattr_reply_t>(
        124, 0, 0, xdr_view_replica_root_v9plus_req_t, xdr_view_getattr_reply_t,
        [](E &e, view_replica_root_v9plus_req_t &r) {
            r.replica_uuid = e.replica;
            r.host = cs(e.host);
            r.host_path = cs(e.stg);
            r.tag = cs("/vobs/a");
            r.residual = cs("");
        },
        the_root));
    {
        // Begins a load session like row 72, after 73 has ended that one. The reply of this form
        // also carries a session number, which must not be 0.
        Case c = row<view_ws_begin_load_session_v9plus_req_t, view_ws_begin_load_session_v9plus_reply_t>(
            127, TBS_ST_ERROR, 0, xdr_view_ws_begin_load_session_v9plus_req_t, xdr_view_ws_begin_load_session_v9plus_reply_t,
            [](E &, view_ws_begin_load_session_v9plus_req_t &r) {
                r.flags = 0x2;
                r.user = cs("sweep");
                r.process = cs("sweep");
            },
            [](E &, const view_ws_begin_load_session_v9plus_reply_t &r) {
                return expect(!r.busy && r.session != 0, "a session");
            });
        c.in_load_session = true;
        t.push_back(c);
    }
    t.push_back(row<view_frz_readdir_req_t, view_frz_readdir_reply_t>(
        128, 0, 0, xdr_view_frz_readdir_req_t, xdr_view_frz_readdir_reply_t,
        [](E &e, view_frz_readdir_req_t &r) {
            r.dir = e.dir;
            r.max_entries = 10;
        },
        [](E &, const view_frz_readdir_reply_t &r) { return expect(r.count <= 10, "a batch"); }));
    // Stores a scope under a name and an id of the test's own. It is the entry that row 130 has to
    // find.
    t.push_back(row<view_frz_set_load_scope_req_t, view_frz_set_load_scope_reply_t>(
        129, 0, 0, xdr_view_frz_set_load_scope_req_t, xdr_view_frz_set_load_scope_reply_t,
        [](E &, view_frz_set_load_scope_req_t &r) {
            r.name = cs("sweep-scope");
            r.info.load_scope_oid = oid_num(777);
            // The name is an array inside the structure and not a pointer, so the text is copied
            // in and cut to the array's size.
            snprintf(r.info.name, sizeof r.info.name, "sweep-scope");
        }));
    // Depends on row 129, which left at least one scope for it to report.
    t.push_back(row<view_frz_get_load_scopes_req_t, view_frz_get_load_scopes_reply_t>(
        130, 0, 0, xdr_view_frz_get_load_scopes_req_t, xdr_view_frz_get_load_scopes_reply_t, nullptr,
        [](E &, const view_frz_get_load_scopes_reply_t &r) {
            return expect(r.num_scopes > 0, "the scope 129 set");
        }));
    t.push_back(row<view_getattr_req_t, view_getattr_v9plus_reply_t>(
        131, 0, 0, xdr_view_getattr_req_t, xdr_view_getattr_v9plus_reply_t,
        [](E &e, view_getattr_req_t &r) { r.file = e.file; },
        a_file));
    t.push_back(row<view_lookup_ext_req_t, view_lookup_ext_v9plus_reply_t>(
        132, 0, 0, xdr_view_lookup_ext_req_t, xdr_view_lookup_ext_v9plus_reply_t,
        [](E &e, view_lookup_ext_req_t &r) {
            r.dir = e.dir;
            r.name = cs(e.file_name);
            r.mkbranch_limit = 256;
        },
        the_file));
    t.push_back(row<view_frz_get_gen_req_t, view_frz_get_gen_reply_t>(134, 0, 0, xdr_view_frz_get_gen_req_t,
                                                                      xdr_view_frz_get_gen_reply_t, nullptr));
    // Only looks for some bytes in the stream and does not unpack them. The entries of this reply
    // are read in listing_row(), where the file's name is searched for.
    t.push_back(row<view_readdir_ext_req_t, view_readdir_plus_reply_t>(
        135, 0, 0, xdr_view_readdir_ext_req_t, xdr_view_readdir_plus_reply_t,
        [](E &e, view_readdir_ext_req_t &r) {
            r.dir = e.dir;
            r.name = cs("");
            r.size = 8192;
        },
        [](E &, const view_readdir_plus_reply_t &r) { return expect(r.used > 0, "entries"); },
        packed<view_readdir_plus_reply_t, 8192>));
    // The repository's records last: 90 moves the view to the same replica
    // again, 51 drops the repository, 39-41 keep the database up to date.
    t.push_back(row<view_reparent_vob_req_t, view_reparent_vob_reply_t>(
        90, TBS_ST_EEXIST, TBS_ST_EEXIST, xdr_view_reparent_vob_req_t, xdr_view_reparent_vob_reply_t,
        [](E &e, view_reparent_vob_req_t &r) { r.old_uuid = r.new_uuid = e.replica; }));
    t.push_back(row<view_vob_rm_path_req_t, view_null_reply_t>(
        51, TBS_ST_ENOTEMPTY, TBS_ST_ENOTEMPTY, xdr_view_vob_rm_path_req_t, xdr_view_null_reply_t,
        [](E &e, view_vob_rm_path_req_t &r) { r.replica_uuid = e.replica; }));
    t.push_back(row<view_recover_req_t, view_null_reply_t>(39, TBS_ST_DIR_NOT_SELECTED, TBS_ST_DIR_NOT_SELECTED, xdr_view_recover_req_t,
                                                           xdr_view_null_reply_t, nullptr));
    // Of the three recover rows this is the only one that sets force. The other two send it as 0.
    t.push_back(row<view_recover_req_t, view_null_reply_t>(40, 0, 0, xdr_view_recover_req_t, xdr_view_null_reply_t,
                                                           [](E &, view_recover_req_t &r) { r.force = 1; }));
    t.push_back(row<view_recover_req_t, view_null_reply_t>(41, 0, 0, xdr_view_recover_req_t, xdr_view_null_reply_t,
                                                           nullptr));
    return t;
}

// The two views of the sweep.
struct Views {
    // A dynamic view: root directory with file f (120) and directory d
    // (110) holding file b (170) and link l (to b).
    static std::unique_ptr<LookupView> dynamic_view()
    {
        // The first number of an entry is the directory it goes into: 102 is the root, which gets
        // f and d, and 112 is d, which gets b and l. The last number is the object the name leads
        // to.
        Repo r;
        r.file(120).entry(102, "f", 120).dir(110).entry(102, "d", 110).file(170).entry(112, "b", 170);
        r.line("slink 130 oid=" + oid_text(130) + " text=b").entry(112, "l", 130);
        return std::make_unique<LookupView>(r.text, spec::standard());
    }
};

// No sanitizer report, assertion, engine error or internal error in lensd's output.
void expect_clean(const std::string &out)
{
    // The callers use this after the server has ended, so reports written on the way out, such as
    // a sanitizer's leak report, are in the text as well. A match prints the whole output.
    for (const char *bad :
         {"Sanitizer", "runtime error:", "PFM_ASSERT", "***ABORT***", "database error", "INTERNAL ERROR"})
        EXPECT_EQ(std::string::npos, out.find(bad)) << out;
}

// Makes the private objects the table's rows work on (in env.dir) and the
// build sessions; fills the handles.
void prepare(Env &e)
{
    // The caller must already have set the view, the automatic flag, dir and the names. The view
    // has to be running, as everything here is done through its client.
    Client &cl = e.cl();
    const Answer f = lookup(cl, TCP, e.dir, e.file_name);
    const Answer l = lookup(cl, TCP, e.dir, e.link_name);
    // Throws instead of using ASSERT, which would only leave this function and let the test go on
    // with handles that are not set. An exception ends the test as failed.
    if (f.status != 0 || l.status != 0) throw std::runtime_error("no file or link");
    e.file = f.file;
    e.link = l.file;
    e.file_elem = (int)f.file.elem_dbid;
    // A snapshot view keeps no private objects: its namespace changes are refused.
    e.priv = e.file;
    // p3 becomes the file that most rows on private objects share. r6 and r114 are for the two
    // rename rows, which use their file up.
    for (const char *n : {"p3", "r6", "r114"}) {
        if (e.automatic)
            break;
        const Answer a = ns_create(cl, TCP, e.dir, n, set_attr(TBS_FTYPE_REG, 0644), 0);
        if (a.status != 0)
            throw std::runtime_error(std::string("no private file ") + n + ": " + std::to_string(a.status) +
                                     e.v->srv().output());
        // Only p3 is kept as a handle, because the rename rows find their files by name.
        if (strcmp(n, "p3") == 0) e.priv = a.file;
    }
    e.free_session = open_bld_session(cl, TCP, 0x2);
    e.load_session = open_bld_session(cl, TCP, 0x6);
    // An id of 0 means that no session was opened.
    if (e.free_session == 0 || e.load_session == 0) throw std::runtime_error("no build session");
    e.replica = uuid_of(LOOKUP_REPLICA);
    e.host = sysutl_myhostname();
    // The storage path is kept as a string here because several requests point at it, and two
    // replies are compared with it.
    e.stg = e.v->stg();
    e.container = ".s/sweep.25";
    e.container_moved = ".s/sweep.27";
}

// Calls every row of the table on the view; then 59 stops it, a restart
// and 2 stop it again. Procedure 0 answers with no results.
void sweep_all(Env &e)
{
    Client &cl = e.cl();
    {
        // Sent with no arguments at all, not even the view header, so it goes through the raw call
        // and is judged by the RPC statuses alone.
        const rpcw::reply_t r = cl.call_raw(TCP, 0, {});
        EXPECT_EQ(0u, r.reply_stat);
        EXPECT_EQ(ACCEPT_SUCCESS, r.accept_stat) << "the null procedure answers";
        EXPECT_TRUE(r.results.empty());
    }
    // Starts with the three numbers that are called outside the table, so that the count at the
    // end comes out complete.
    std::set<uint32_t> seen{0, 2, 59};
    for (uint32_t p : UNUSED) {
        view_null_req_t req{};
        req.hdr = cl.hdr();
        // The request carries a proper header, so the refusal can only be about the number and not
        // about the arguments.
        const rpcw::reply_t r = cl.call_raw(TCP, p, encode(xdr_view_null_req_t, &req));
        EXPECT_EQ(NO_PROC, r.accept_stat) << "procedure " << p;
        seen.insert(p);
    }
    for (Case &c : sweep_cases()) {
        SCOPED_TRACE("procedure " + std::to_string(c.proc));
        // insert() reports false for a number that is already there, which catches a row entered
        // twice and one given an unused number.
        EXPECT_TRUE(seen.insert(c.proc).second) << "twice in the table";
        // The header is kept in a variable because its request id is needed again to check the
        // reply. Rows without the flag name session 0.
        view_hdr_req_t hdr = cl.hdr(VIEW_UUID, c.in_load_session ? e.load_session : 0);
        const rpcw::reply_t r = cl.call_raw(TCP, c.proc, c.request(e, hdr));
        // A call denied by the RPC layer ends the sweep. A call that is merely not accepted fails
        // its own row, and the next one still runs.
        ASSERT_EQ(0u, r.reply_stat);
        if (r.accept_stat != ACCEPT_SUCCESS) {
            ADD_FAILURE() << "not accepted: " << r.accept_stat;
            continue;
        }
        // Stays -1 when the reply does not decode, so the status test below fails as well and
        // prints the server's output.
        int32_t status = -1;
        const std::string bad = c.reply(e, r.results, &status, hdr.xid);
        // A wrong status brings the server's output along, since the server's own message is often
        // the only hint at the cause.
        EXPECT_EQ(e.automatic ? c.automatic_status : c.dynamic_status, status) << e.v->srv().output();
        EXPECT_EQ("", bad);
    }
    // Ties the table to the protocol: a procedure number added without a row, or without an entry
    // among the unused ones, fails here.
    for (uint32_t p = 0; p < VIEW_NPROCS; p++) EXPECT_TRUE(seen.count(p)) << "procedure " << p << " not swept";

    // 59 and 2 end the server, each answering first.
    EXPECT_EQ(0, cl.null_call(TCP, 59));
    // The answer to 59 came before the end, so the exit still has to be waited for. A status of 0
    // means an orderly stop.
    EXPECT_EQ(0, e.v->srv().wait_exit(10000));
    expect_clean(e.v->srv().output());
}

} // namespace

TEST(LensdSweep, EveryProcedureOnADynamicView)
{
    auto v = Views::dynamic_view();
    vlmtest::write_file(v->site().view() + "/config_spec", SWEEP_SPEC_TEXT);
    v->start();
    Env e;
    // The environment only borrows the view, which v owns until the end of the test.
    e.v = v.get();
    e.root = v->root().file;
    const Answer d = lookup(v->cl(), TCP, e.root, "d");
    ASSERT_EQ(0, d.status) << v->srv().output();
    e.dir = d.file;
    // Has to name the same directory as the handle in dir, because some requests give the handle
    // and others give this path.
    e.dir_pname = "vobs/a/d";
    e.file_name = "b";
    e.link_name = "l";
    prepare(e);
    sweep_all(e);
    // Procedure 59 has ended the server, and 2 needs a running one to stop. The second start also
    // shows that the view opens again after all that the sweep did to it.
    v->start();
    EXPECT_EQ(0, v->cl().null_call(TCP, 2));
    EXPECT_EQ(0, v->srv().wait_exit(10000));
    expect_clean(v->srv().output());
}

TEST(LensdSweep, EveryProcedureOnAnAutomaticView)
{
    WsView w(WsKind{true, -1});
    vlmtest::write_file(w.v.site().view() + "/config_spec", SWEEP_SPEC_TEXT);
    w.start();
    Env e;
    // Has to be set before prepare(), which reads it to leave out the private files.
    e.automatic = true;
    e.v = &w.v;
    e.root = w.root;
    // The fixture has already looked up the root and the source directory, so no lookup is needed
    // here as in the dynamic test.
    e.dir = w.src;
    e.dir_pname = "vobs/a/src";
    e.file_name = "a.c";
    e.link_name = "ln";
    prepare(e);
    // Ends with the server stopped by procedure 59. Procedure 2 is driven by the dynamic view's
    // test.
    sweep_all(e);
}

namespace {

// The largest 32-bit value: adding 1 to it gives 0, and reserving that many bytes would take 4
// GiB. A count used as it comes would show either way.
constexpr uint32_t HUGE_COUNT = 0xFFFFFFFFu;

// 14 or 135 asking for the largest listing, the file among its entries.
template <uint32_t PROC, class Rep> Case listing_row(bool_t (*xrep)(XDR *, Rep *))
{
    // PROC is a template argument so that the check, which may not capture anything, can choose
    // the entry format by it.
    return row<view_readdir_ext_req_t, Rep>(
        PROC, 0, 0, xdr_view_readdir_ext_req_t, xrep,
        [](Env &e, view_readdir_ext_req_t &r) {
            r.dir = e.dir;
            r.name = cs("");
            r.size = HUGE_COUNT;
        },
        [](Env &e, const Rep &r) {
            std::vector<Dirent> ents;
            bool found = false;
            // The names are only searched when the whole stream unpacks. A damaged listing leaves
            // found false and fails the row.
            if (detail::unpack_listing(PROC == 14 ? READDIR_EXT : READDIR_PLUS, r.buffer, r.used, &ents))
                for (const Dirent &d : ents) found = found || d.name == e.file_name;
            return expect(found, "the file listed");
        },
        packed<Rep, VIEW_REPLY_BUF_MAX>);
}

// Requests asking for 0xFFFFFFFF entries or reply bytes, each answered
// with its status and a count no larger than the cap.
std::vector<Case> oversized_cases()
{
    // The rows use what prepare() makes on a dynamic view, p3 and r6 among it. They change nothing
    // there, so the test can call them over and over.
    std::vector<Case> t;
    using E = Env;
    t.push_back(row<view_readdir_req_t, view_readdir_reply_t>(
        10, 0, 0, xdr_view_readdir_req_t, xdr_view_readdir_reply_t,
        [](E &e, view_readdir_req_t &r) {
            r.dir = e.dir;
            r.size = HUGE_COUNT;
        },
        [](E &e, const view_readdir_reply_t &r) {
            return expect(sweep_has(stream_names(r, view_readdir_unpack), e.file_name), "the file listed");
        },
        packed<view_readdir_reply_t, VIEW_REPLY_BUF_MAX>));
    // Rows 14 and 135 take the same request and differ in the format of the entries, so the reply
    // type goes with the number.
    t.push_back(listing_row<14, view_readdir_ext_reply_t>(xdr_view_readdir_ext_reply_t));
    t.push_back(listing_row<135, view_readdir_plus_reply_t>(xdr_view_readdir_plus_reply_t));
    t.push_back(row<view_inventory_req_t, view_inventory_reply_t>(
        57, 0, 0, xdr_view_inventory_req_t, xdr_view_inventory_reply_t,
        [](E &, view_inventory_req_t &r) { r.size = HUGE_COUNT; },
        [](E &, const view_inventory_reply_t &r) {
            // prepare() made p3, and the sweep's table does not run in this test, so the name is
            // sure to be there.
            return expect(sweep_has(stream_names(r, view_inventory_unpack), "p3"), "the private file listed");
        },
        packed<view_inventory_reply_t, VIEW_REPLY_BUF_MAX>));
    t.push_back(row<view_readlink_req_t, view_readlink_reply_t>(
        29, 0, 0, xdr_view_readlink_req_t, xdr_view_readlink_reply_t,
        [](E &e, view_readlink_req_t &r) {
            r.file = e.link;
            r.limit = HUGE_COUNT;
        },
        [](E &e, const view_readlink_reply_t &r) {
            // The request allows 4294967295 bytes, yet the length must stay within 1024. The text
            // itself must still be whole.
            return expect(r.length <= 1024 && r.text != nullptr && e.file_name == r.text, "the link's text");
        }));
    t.push_back(row<view_gpath_req_t, view_gpath_reply_t>(
        15, 0, 0, xdr_view_gpath_req_t, xdr_view_gpath_reply_t,
        [](E &e, view_gpath_req_t &r) {
            r.file = e.file;
            r.path_limit = r.ext_path_limit = HUGE_COUNT;
        },
        [](E &, const view_gpath_reply_t &r) {
            // Both limits are asked for at the maximum, but only the length of the first path is
            // checked against 1024.
            return expect(r.path != nullptr && r.path_length == strlen(r.path) && r.path_length <= 1024, "a path");
        }));
    t.push_back(row<view_spec_rule_format_req_t, view_readlink_reply_t>(
        35, 0, 0, xdr_view_spec_rule_format_req_t, xdr_view_readlink_reply_t,
        [](E &, view_spec_rule_format_req_t &r) {
            r.rule = 1;
            r.size = HUGE_COUNT;
        },
        [](E &, const view_readlink_reply_t &r) { return expect(r.length > 0 && r.length <= 1024, "a rule"); }));
    t.push_back(row<view_vob_get_path_req_t, view_vob_get_path_reply_t>(
        50, 0, 0, xdr_view_vob_get_path_req_t, xdr_view_vob_get_path_reply_t,
        [](E &e, view_vob_get_path_req_t &r) {
            r.replica_uuid = e.replica;
            r.host_size = r.path_size = HUGE_COUNT;
        },
        [](E &e, const view_vob_get_path_reply_t &r) {
            return expect(r.path != nullptr && e.stg == r.path, "the storage path");
        }));
    // The name does not exist, so this drives the path on which the server has taken the huge
    // limit in but has no text to return.
    t.push_back(row<view_vob_recover_object_req_t, view_readlink_reply_t>(
        52, TBS_ST_NOT_FOUND, TBS_ST_NOT_FOUND, xdr_view_vob_recover_object_req_t, xdr_view_readlink_reply_t,
        [](E &e, view_vob_recover_object_req_t &r) {
            r.replica_uuid = e.replica;
            r.dir_oid = oid_num(e.dir.elem_dbid);
            r.name = cs("nothing-here");
            r.path_limit = HUGE_COUNT;
        }));
    // Asks for a name that exists, so each call ends in TBS_ST_EEXIST. A name that could be made
    // would succeed once, fail afterwards and leave a new file in the view.
    t.push_back(row<view_create_req_t, view_create_reply_t>(
        110, TBS_ST_EEXIST, TBS_ST_EEXIST, xdr_view_create_req_t, xdr_view_create_reply_t,
        [](E &e, view_create_req_t &r) {
            r.dir = e.dir;
            r.name = cs("r6"); // there already
            r.sattr = set_attr(TBS_FTYPE_REG, 0644);
            r.path_limit = HUGE_COUNT;
        }));
    t.push_back(row<view_events_get_vob_req_t, view_events_get_vob_reply_t>(
        32, 0, 0, xdr_view_events_get_vob_req_t, xdr_view_events_get_vob_reply_t,
        [](E &e, view_events_get_vob_req_t &r) {
            r.vob_uuid = e.replica;
            r.max_events = HUGE_COUNT;
        },
        [](E &, const view_events_get_vob_reply_t &r) {
            // The request's count is brought down to VIEW_EVENTS_MAX. Fewer events than that are
            // fine too, since only the upper bound is checked.
            return expect(r.num_events <= VIEW_EVENTS_MAX, "at most 100 events");
        }));
    t.push_back(row<view_lookup_ext_req_t, view_lookup_ext_reply_t>(
        121, 0, 0, xdr_view_lookup_ext_req_t, xdr_view_lookup_ext_reply_t,
        [](E &e, view_lookup_ext_req_t &r) {
            r.dir = e.dir;
            r.name = cs(e.file_name);
            r.mkbranch_limit = HUGE_COUNT;
        },
        [](E &e, const view_lookup_ext_reply_t &r) { return expect(same_obj(r.file, e.file), "the file"); }));
    t.push_back(row<view_inventory_vobs_req_t, view_inventory_vobs_reply_t>(
        62, 0, 0, xdr_view_inventory_vobs_req_t, xdr_view_inventory_vobs_reply_t,
        [](E &, view_inventory_vobs_req_t &r) { r.max_count = HUGE_COUNT; },
        [](E &e, const view_inventory_vobs_reply_t &r) {
            // A huge limit must not add to the answer: the view still knows one replica.
            return expect(r.num_uuids == 1 && tbs_uuid_eq(&r.uuids[0], &e.replica), "the replica");
        }));
    t.push_back(row<view_ws_get_unvisited_wsos_req_t, view_ws_get_unvisited_wsos_v9plus_reply_t>(
        133, 0, 0, xdr_view_ws_get_unvisited_wsos_req_t, xdr_view_ws_get_unvisited_wsos_v9plus_reply_t,
        [](E &, view_ws_get_unvisited_wsos_req_t &r) { r.max_entries = HUGE_COUNT; }));
    t.push_back(row<view_ws_get_obj_scopes_req_t, view_ws_get_obj_scopes_reply_t>(
        81, 0, 0, xdr_view_ws_get_obj_scopes_req_t, xdr_view_ws_get_obj_scopes_reply_t,
        [](E &e, view_ws_get_obj_scopes_req_t &r) {
            r.replica_uuid = e.replica;
            r.elem_oid = oid_num(e.file_elem);
            r.limit = HUGE_COUNT;
        }));
    t.push_back(row<view_get_dos_req_t, view_get_dos_reply_t>(
        103, 0, 0, xdr_view_get_dos_req_t, xdr_view_get_dos_reply_t,
        [](E &e, view_get_dos_req_t &r) {
            r.replica_uuid = e.replica;
            r.count = HUGE_COUNT;
        },
        [](E &, const view_get_dos_reply_t &r) { return expect(r.count <= VIEW_GET_DOS_MAX, "at most 32"); }));
    // Here the huge count is refused with TBS_ST_EINVAL and not lowered, so there is no reply
    // field to check.
    t.push_back(row<view_frz_readdir_req_t, view_frz_readdir_reply_t>(
        128, TBS_ST_EINVAL, TBS_ST_EINVAL, xdr_view_frz_readdir_req_t, xdr_view_frz_readdir_reply_t,
        [](E &e, view_frz_readdir_req_t &r) {
            r.dir = e.dir;
            r.max_entries = HUGE_COUNT;
        }));
    return t;
}

} // namespace

TEST(LensdSweep, HugeCountsAreLoweredAndMemoryStaysFlat)
{
    auto v = Views::dynamic_view();
    // Freed blocks go back at once, so that what stays resident is what
    // lensd keeps.
    v->start({vlmtest::asan_without_quarantine()});
    Env e;
    e.v = v.get();
    e.root = v->root().file;
    const Answer d = lookup(v->cl(), TCP, e.root, "d");
    ASSERT_EQ(0, d.status) << v->srv().output();
    e.dir = d.file;
    e.dir_pname = "vobs/a/d";
    e.file_name = "b";
    e.link_name = "l";
    // Has to run before the table is used, because the rows read the handles and names it fills
    // in.
    prepare(e);
    Client &cl = e.cl();
    std::vector<Case> cases = oversized_cases();
    // A wrong status or reply is reported in either mode. With report set, the expectations are
    // also evaluated for answers that are right.
    auto call = [&](Case &c, bool report) {
        const view_hdr_req_t hdr = cl.hdr();
        const rpcw::reply_t r = cl.call_raw(TCP, c.proc, c.request(e, hdr));
        if (r.accept_stat != ACCEPT_SUCCESS) {
            ADD_FAILURE() << "procedure " << c.proc << " not accepted: " << r.accept_stat;
            return;
        }
        int32_t status = -1;
        const std::string bad = c.reply(e, r.results, &status, hdr.xid);
        if (report || status != c.dynamic_status || !bad.empty()) {
            EXPECT_EQ(c.dynamic_status, status) << "procedure " << c.proc;
            EXPECT_EQ("", bad) << "procedure " << c.proc;
        }
    };
    // One round before measuring, so that what lensd allocates once on first use is already part
    // of the starting figure.
    for (Case &c : cases) call(c, true);
    const long before = vlmtest::rss_kib(v->srv().pid());
    // A figure of 0 or less would mean that no memory size was read, and the comparison below
    // would say nothing.
    ASSERT_GT(before, 0);
    // Goes round the table in order. With its 17 rows, 1000 calls make 58 full rounds and 14 calls
    // more, so each row is called 58 or 59 times.
    for (int i = 0; i < 1000; i++) call(cases[(size_t)i % cases.size()], false);
    const long after = vlmtest::rss_kib(v->srv().pid());
    fprintf(stderr, "lensd VmRSS %ld KiB before, %ld KiB after 1000 calls\n", before, after);
    // The figures are in KiB, so the limit is 16 MiB. Spread over 1000 calls, a loss of a little
    // over 16 KiB a call would reach it, while normal movement stays below.
    EXPECT_LT(after - before, 16 * 1024) << "lensd grew by " << (after - before) << " KiB";
    v->stop();
    EXPECT_EQ(0, v->last_exit());
    expect_clean(v->last_output());
}

// Every row's request cut to its header: GARBAGE_ARGS where fields follow
// the header (31's session id may be left out), an answer where none do.
TEST(LensdSweep, ABodyCutToItsHeaderIsGarbage)
{
    auto v = Views::dynamic_view();
    v->start();
    Env e;
    e.v = v.get();
    e.root = v->root().file;
    const Answer d = lookup(v->cl(), TCP, e.root, "d");
    ASSERT_EQ(0, d.status) << v->srv().output();
    e.dir = d.file;
    e.dir_pname = "vobs/a/d";
    e.file_name = "b";
    e.link_name = "l";
    prepare(e);
    Client &cl = e.cl();
    int garbage = 0;
    // The table serves here as a source of well-formed requests. Its expected statuses and checks
    // are not used.
    for (Case &c : sweep_cases()) {
        SCOPED_TRACE("procedure " + std::to_string(c.proc));
        view_hdr_req_t hdr = cl.hdr();
        // Built only to be compared with the cut form and not sent. The fill functions still run,
        // so row 53 makes its extra call here as well.
        const bytes whole = c.request(e, hdr);
        // Uses the same header value, request id included, so that the two encodings can be
        // compared byte by byte.
        view_null_req_t head{hdr};
        const bytes cut = encode(xdr_view_null_req_t, &head);
        ASSERT_LE(cut.size(), whole.size());
        // Confirms that the cut request is the start of the whole one. Otherwise a refusal could
        // come from a different header and not from the missing fields.
        ASSERT_TRUE(std::equal(cut.begin(), cut.end(), whole.begin()));
        // A field counts even when its value is 0: the cookie of row 64 still takes four bytes.
        // Row 30 sends nothing but the header, so both sizes are equal and an answer is expected.
        const bool fields_after = whole.size() > cut.size() && c.proc != 31;
        const rpcw::reply_t r = cl.call_raw(TCP, c.proc, cut);
        ASSERT_EQ(0u, r.reply_stat);
        // Looks at the RPC accept status only. Rows with nothing after the header are really
        // carried out, and the status they answer is not checked.
        EXPECT_EQ(fields_after ? BAD_ARGS : ACCEPT_SUCCESS, r.accept_stat);
        // The bool adds 1 for each row that has fields after its header.
        garbage += fields_after;
    }
    // Guards the test itself: if the encoder left out the bodies, whole and cut would be equal for
    // each row and success would be expected everywhere.
    EXPECT_GT(garbage, 100) << "most rows carry fields after the header";
    v->stop();
    // After more than a hundred malformed requests the server must still stop in order, with no
    // error report in its output.
    EXPECT_EQ(0, v->last_exit());
    expect_clean(v->last_output());
}
