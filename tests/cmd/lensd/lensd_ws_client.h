// The test client's procedures of snapshot and automatic views: the freeze
// state, load rules, update sessions and generation (68-74, 127, 134), the
// build session an update client opens (46), and the sample view's
// snapshot settings (make_ws_view) and compiled load rules (spec::load).
#pragma once

#include <sys/stat.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/view/server/db/tessel_db.h"
#include "lib/view/view_ws_xdr.h"
#include "tests/cmd/lensd/lensd_lookup_fixture.h"

namespace lensdtest {

// A config spec's text that loads /vobs/a.
inline const std::string SPEC_TEXT = "element * CHECKEDOUT\nelement * /main/LATEST\nload /vobs/a\n";

// The strings of v, each once.
inline std::set<std::string> as_set(const std::vector<std::string> &v) { return {v.begin(), v.end()}; }

// Writes a loaded file's record into the view database open in this
// process; throws when it cannot.
inline void put(const std::string &dir, const std::string &leaf, const db_frz_wso_info_t &info)
{
    if (db_frz_ws_set_info(dir.c_str(), leaf.c_str(), &info) != 0) throw std::runtime_error("loaded record " + leaf);
}

// What a snapshot-view reply said.
struct WsAnswer {
    int status = -1; // the reply's status; -1 when the call was not accepted
    uint32_t busy = 0;
    uint32_t session = 0; // 127: the session number; 134: the session number
    uint32_t state = 0;   // 70: the freeze state
    uint32_t refuse = 0;  // 74
    uint32_t generation = 0;
    tbs_timeval_t time{};
    uint32_t kind = 0; // 134: the previous state
    std::vector<std::string> pnames; // 69
    uint32_t start_time = 0, end_time = 0; // 71
    std::string user, process;
};

// Procedure 68.
inline int ws_create_db(Client &cl, Proto p = TCP, uint32_t session = 0)
{
    view_ws_create_db_req_t req{};
    req.hdr = cl.hdr(VIEW_UUID, session);
    return detail::exchange_status(cl, p, 68, xdr_view_ws_create_db_req_t, &req, xdr_view_ws_create_db_reply_t);
}

// Procedure 69: the load-rule pathnames.
inline WsAnswer frz_get_scopes(Client &cl, Proto p = TCP)
{
    view_null_req_t req{};
    req.hdr = cl.hdr();
    return detail::exchange<WsAnswer>(cl, p, 69, xdr_view_null_req_t, &req, xdr_view_frz_get_scopes_reply_t,
                                      [](const view_frz_get_scopes_reply_t &rep, WsAnswer &a) {
                                          for (u_int i = 0; i < rep.num_pnames; i++)
                                              a.pnames.emplace_back(rep.pnames[i] != nullptr ? rep.pnames[i] : "");
                                      });
}

// Procedure 70: the freeze state (in state).
inline WsAnswer frz_get_freeze_state(Client &cl, Proto p = TCP)
{
    view_null_req_t req{};
    req.hdr = cl.hdr();
    return detail::exchange<WsAnswer>(cl, p, 70, xdr_view_null_req_t, &req, xdr_view_frz_get_freeze_state_reply_t,
                                      [](const view_frz_get_freeze_state_reply_t &rep, WsAnswer &a) {
                                          a.state = rep.state;
                                      });
}

// Procedure 71: the update session's times, user and process.
inline WsAnswer frz_get_reload_info(Client &cl, Proto p = TCP)
{
    view_null_req_t req{};
    req.hdr = cl.hdr();
    return detail::exchange<WsAnswer>(cl, p, 71, xdr_view_null_req_t, &req, xdr_view_frz_get_reload_info_reply_t,
                                      [](const view_frz_get_reload_info_reply_t &rep, WsAnswer &a) {
                                          a.start_time = rep.info.start_time;
                                          a.end_time = rep.info.end_time;
                                          a.user = rep.info.user != nullptr ? rep.info.user : "";
                                          a.process = rep.info.process != nullptr ? rep.info.process : "";
                                      });
}

// Procedure 72 (v9plus: 127, which also answers the session number) under
// the build session given (0: none).
inline WsAnswer begin_load_session(Client &cl, uint32_t flags, const std::string &user, const std::string &process,
                                   uint32_t session = 0, bool v9plus = false, Proto p = TCP)
{
    // Both forms carry the same request fields.
    const auto fill = [&](auto &req) {
        req.hdr = cl.hdr(VIEW_UUID, session);
        req.flags = flags;
        req.user = const_cast<char *>(user.c_str());
        req.process = const_cast<char *>(process.c_str());
    };
    if (v9plus) {
        view_ws_begin_load_session_v9plus_req_t req{};
        fill(req);
        return detail::exchange<WsAnswer>(cl, p, 127, xdr_view_ws_begin_load_session_v9plus_req_t, &req,
                                          xdr_view_ws_begin_load_session_v9plus_reply_t,
                                          [](const view_ws_begin_load_session_v9plus_reply_t &rep, WsAnswer &a) {
                                              a.busy = rep.busy;
                                              a.session = rep.session;
                                          });
    }
    view_ws_begin_load_session_req_t req{};
    fill(req);
    return detail::exchange<WsAnswer>(cl, p, 72, xdr_view_ws_begin_load_session_req_t, &req,
                                      xdr_view_ws_begin_load_session_reply_t,
                                      [](const view_ws_begin_load_session_reply_t &rep, WsAnswer &a) {
                                          a.busy = rep.busy;
                                      });
}

// Procedure 73 under the build session given (0: none): the status.
inline int end_load_session(Client &cl, bool success, uint32_t session = 0, Proto p = TCP)
{
    view_ws_end_load_session_req_t req{};
    req.hdr = cl.hdr(VIEW_UUID, session);
    req.success = success;
    return detail::exchange_status(cl, p, 73, xdr_view_ws_end_load_session_req_t, &req,
                                      xdr_view_ws_end_load_session_reply_t);
}

// Procedure 74: whether setting a config spec would be refused (in refuse).
inline WsAnswer frz_ok_to_set_spec(Client &cl, Proto p = TCP)
{
    view_null_req_t req{};
    req.hdr = cl.hdr();
    return detail::exchange<WsAnswer>(cl, p, 74, xdr_view_null_req_t, &req, xdr_view_frz_ok_to_set_spec_reply_t,
                                      [](const view_frz_ok_to_set_spec_reply_t &rep, WsAnswer &a) {
                                          a.refuse = rep.refuse;
                                      });
}

// Procedure 134: session number, generation, its time and previous state (kind).
inline WsAnswer frz_get_gen(Client &cl, Proto p = TCP)
{
    view_frz_get_gen_req_t req{};
    req.hdr = cl.hdr();
    return detail::exchange<WsAnswer>(cl, p, 134, xdr_view_frz_get_gen_req_t, &req, xdr_view_frz_get_gen_reply_t,
                                      [](const view_frz_get_gen_reply_t &rep, WsAnswer &a) {
                                          a.session = rep.session;
                                          a.generation = rep.generation;
                                          a.time = rep.time;
                                          a.kind = rep.kind;
                                      });
}

// --- The sample view as a snapshot or automatic view ----------------------------------------

// The snapshot settings of the view definition: a snapshot view, an
// automatic one, and the hijacked-file mode (-1: not written).
struct WsKind {
    bool automatic = false;
    int hijacked_mode = -1;
};

// Appends the settings to the site's .view (before the server starts).
inline void make_ws_view(const Site &site, const WsKind &kind = {})
{
    std::string lines = "-snapshot\n";
    if (kind.automatic) lines += "-automatic\n";
    if (kind.hijacked_mode >= 0) lines += "-snapshot_hijacked_mode " + std::to_string(kind.hijacked_mode) + "\n";
    const std::string path = site.view() + "/.view";
    const std::string text = vlmtest::read_file(path);
    chmod(path.c_str(), 0644);
    vlmtest::write_file(path, text + lines);
    chmod(path.c_str(), 0444);
}

namespace spec {
// A load rule (number n) naming pathnames relative to the view root.
inline std::string load(int n, const std::vector<std::string> &pnames)
{
    std::string s = std::to_string(n) + " 11 0: " + NULL_OID_TEXT + " 0 0";
    for (const std::string &p : pnames) s += " " + std::to_string(p.size()) + ":" + p;
    return s + " 0:\n";
}
// standard()'s rules followed by one load rule of pnames.
inline std::string with_load(const std::vector<std::string> &pnames)
{
    return compiled({elem(1, "*", CHECKEDOUT), elem(2, "*.none", NONE), elem(3, "*", version("branch:main:last")),
                     load(4, pnames)});
}
} // namespace spec

// --- Loaded objects and load scopes (76, 77, 80, 81, 83, 128-130, 133) ------------------------

// What a loaded-object or load-scope reply said.
struct ScopeAnswer {
    int status = -1;  // the reply's status; -1 when the call was not accepted
    uint32_t value = 0; // 80: the count; 83: the frozen word
    uint32_t cursor = 0; // 77, 133, 128: where to go on from
    int32_t end = 0;     // 128
    std::vector<std::string> pnames; // 76, 81; 77/133 and 128: "dir|leaf" and names
    std::vector<tbs_oid_t> dir_elems; // 133: each entry's directory element
    std::vector<view_frz_load_scope_info_t> scopes; // 130
};

namespace wsdetail {
// As detail::exchange, handing only a status-0 reply to take.
template <class Req, class Rep, class Take>
ScopeAnswer scope_call(Client &cl, Proto p, uint32_t proc, bool_t (*xreq)(XDR *, Req *), Req *req,
                       bool_t (*xrep)(XDR *, Rep *), Take take)
{
    return detail::exchange<ScopeAnswer>(cl, p, proc, xreq, req, xrep, [&](auto &rep, ScopeAnswer &a) {
        if (a.status == 0)
            take(rep, a);
    });
}
inline std::vector<char *> pname_ptrs(const std::vector<std::string> &pnames)
{
    std::vector<char *> v;
    for (const std::string &s : pnames) v.push_back(const_cast<char *>(s.c_str()));
    return v;
}
} // namespace wsdetail

// Procedure 80: the number of loaded objects (in value).
inline ScopeAnswer frz_get_num_frozen(Client &cl, Proto p = TCP)
{
    view_null_req_t req{};
    req.hdr = cl.hdr();
    return wsdetail::scope_call(cl, p, 80, xdr_view_null_req_t, &req, xdr_view_frz_get_num_frozen_reply_t,
                                [](const view_frz_get_num_frozen_reply_t &rep, ScopeAnswer &a) {
                                    a.value = rep.count;
                                });
}

// Procedure 83: whether directory/leaf is loaded (in value).
inline ScopeAnswer ws_is_frozen_object(Client &cl, const std::string &dir, const std::string &leaf, Proto p = TCP)
{
    view_ws_is_frozen_object_req_t req{};
    req.hdr = cl.hdr();
    req.dir_pname = const_cast<char *>(dir.c_str());
    req.leaf = const_cast<char *>(leaf.c_str());
    return wsdetail::scope_call(cl, p, 83, xdr_view_ws_is_frozen_object_req_t, &req,
                                xdr_view_ws_is_frozen_object_reply_t,
                                [](const view_ws_is_frozen_object_reply_t &rep, ScopeAnswer &a) {
                                    a.value = (uint32_t)rep.frozen;
                                });
}

// Procedure 81: the pathnames an element is loaded at (limit ~0: all).
inline ScopeAnswer ws_get_obj_scopes(Client &cl, const tbs_uuid_t &replica, const tbs_oid_t &elem,
                                     uint32_t limit = ~0u, Proto p = TCP)
{
    view_ws_get_obj_scopes_req_t req{};
    req.hdr = cl.hdr();
    req.replica_uuid = replica;
    req.elem_oid = elem;
    req.limit = limit;
    return wsdetail::scope_call(cl, p, 81, xdr_view_ws_get_obj_scopes_req_t, &req, xdr_view_ws_get_obj_scopes_reply_t,
                                [](const view_ws_get_obj_scopes_reply_t &rep, ScopeAnswer &a) {
                                    for (u_int i = 0; i < rep.num_pnames; i++) a.pnames.emplace_back(rep.pnames[i]);
                                });
}

// Procedure 76: the other pathnames of the elements loaded at pnames.
inline ScopeAnswer ws_get_scope_aliases(Client &cl, const std::vector<std::string> &pnames, Proto p = TCP)
{
    std::vector<char *> ptrs = wsdetail::pname_ptrs(pnames);
    view_ws_get_scope_aliases_req_t req{};
    req.hdr = cl.hdr();
    req.num_pnames = (u_int)ptrs.size();
    req.pnames = ptrs.data();
    return wsdetail::scope_call(cl, p, 76, xdr_view_ws_get_scope_aliases_req_t, &req,
                                xdr_view_ws_get_scope_aliases_reply_t,
                                [](const view_ws_get_scope_aliases_reply_t &rep, ScopeAnswer &a) {
                                    for (u_int i = 0; i < rep.num_pnames; i++) a.pnames.emplace_back(rep.pnames[i]);
                                });
}

// Procedure 77 (v9plus: 133): a batch of unvisited objects as "dir|leaf"
// in pnames, the next cursor in cursor.
inline ScopeAnswer ws_get_unvisited_wsos(Client &cl, uint32_t cursor, uint32_t max,
                                         const std::vector<std::string> &pnames = {}, bool v9plus = false,
                                         Proto p = TCP)
{
    std::vector<char *> ptrs = wsdetail::pname_ptrs(pnames);
    view_ws_get_unvisited_wsos_req_t req{};
    req.hdr = cl.hdr();
    req.cursor = cursor;
    req.num_pnames = (u_int)ptrs.size();
    req.pnames = ptrs.empty() ? nullptr : ptrs.data();
    req.max_entries = max;
    auto take = [](const auto &rep, ScopeAnswer &a) {
        a.cursor = rep.next_cursor;
        for (u_int i = 0; i < rep.num_wsos; i++) {
            if (rep.wsos[i] == nullptr) continue;
            a.pnames.push_back(std::string(rep.wsos[i]->dir_pname) + "|" + rep.wsos[i]->item_name);
            a.dir_elems.push_back(rep.wsos[i]->dir_elem_oid);
        }
    };
    if (v9plus)
        return wsdetail::scope_call(cl, p, 133, xdr_view_ws_get_unvisited_wsos_req_t, &req,
                                    xdr_view_ws_get_unvisited_wsos_v9plus_reply_t, take);
    return wsdetail::scope_call(cl, p, 77, xdr_view_ws_get_unvisited_wsos_req_t, &req,
                                xdr_view_ws_get_unvisited_wsos_reply_t, take);
}

// Procedure 128: the names loaded in a directory, from cursor on.
inline ScopeAnswer frz_readdir(Client &cl, const view_fhandle_t &dir, uint32_t cursor, uint32_t max, Proto p = TCP)
{
    view_frz_readdir_req_t req{};
    req.hdr = cl.hdr();
    req.dir = dir;
    req.cursor = cursor;
    req.max_entries = max;
    return wsdetail::scope_call(cl, p, 128, xdr_view_frz_readdir_req_t, &req, xdr_view_frz_readdir_reply_t,
                                [](const view_frz_readdir_reply_t &rep, ScopeAnswer &a) {
                                    a.cursor = rep.next_cursor;
                                    a.end = rep.end;
                                    for (u_int i = 0; i < rep.count; i++)
                                        a.pnames.emplace_back(rep.entries[i].name, rep.entries[i].name_len);
                                });
}

// Procedure 129: sets (info given: its oid not null) or deletes a load scope.
inline int frz_set_load_scope(Client &cl, const tbs_oid_t &oid, const std::string &name,
                              const view_frz_load_scope_info_t *info = nullptr, Proto p = TCP)
{
    view_frz_set_load_scope_req_t req{};
    req.hdr = cl.hdr();
    req.scope_oid = oid;
    req.name = const_cast<char *>(name.c_str());
    if (info != nullptr) req.info = *info;
    return wsdetail::scope_call(cl, p, 129, xdr_view_frz_set_load_scope_req_t, &req,
                                xdr_view_frz_set_load_scope_reply_t,
                                [](const view_frz_set_load_scope_reply_t &, ScopeAnswer &) {})
        .status;
}

// Procedure 130: every load scope.
inline ScopeAnswer frz_get_load_scopes(Client &cl, Proto p = TCP)
{
    view_frz_get_load_scopes_req_t req{};
    req.hdr = cl.hdr();
    return wsdetail::scope_call(cl, p, 130, xdr_view_frz_get_load_scopes_req_t, &req,
                                xdr_view_frz_get_load_scopes_reply_t,
                                [](const view_frz_get_load_scopes_reply_t &rep, ScopeAnswer &a) {
                                    for (u_int i = 0; i < rep.num_scopes; i++) {
                                        a.scopes.push_back(rep.scopes[i]);
                                        a.pnames.emplace_back(rep.scopes[i].name);
                                    }
                                });
}

// --- Modified check (85) ---

// What procedure 85 said of a client's copy.
struct ModAnswer {
    int status = -1; // the reply's status; -1 when the call was not accepted
    int32_t cksum_needed = 0, modified = 0;
    uint32_t cksum = 0; // the record's checksum
    uint32_t flags = 0;
};

// Procedure 85: whether the copy (NULL: none given) of a workspace
// pathname differs from what was loaded there.
inline ModAnswer ws_is_modified(Client &cl, const std::string &pname, const view_ws_wso_info_t *copy,
                                Proto p = TCP)
{
    view_ws_wso_info_t info{};
    if (copy != nullptr)
        info = *copy;
    // Owners left empty become root's, so that the copy encodes.
    if (info.fstat.usid.length == 0)
        info.fstat.usid = credutl_uid_to_sid(0);
    if (info.fstat.gsid.length == 0)
        info.fstat.gsid = credutl_gid_to_sid(0);
    view_ws_is_modified_wso_ext_req_t req{};
    req.hdr = cl.hdr();
    req.pname = const_cast<char *>(pname.c_str());
    req.wso_info = copy != nullptr ? &info : nullptr;
    return detail::exchange<ModAnswer>(cl, p, 85, xdr_view_ws_is_modified_wso_ext_req_t, &req,
                                       xdr_view_ws_is_modified_wso_ext_reply_t,
                                       [](const view_ws_is_modified_wso_ext_reply_t &rep, ModAnswer &a) {
                                           a.cksum_needed = rep.cksum_needed;
                                           a.modified = rep.modified;
                                           a.cksum = rep.cksum;
                                           a.flags = rep.flags;
                                       });
}

} // namespace lensdtest

// --- Loading (92, 93, 125, 126) ---

namespace lensdtest {

// One name to load: the directory's handle and view-relative pathname, the
// leaf, the load flags and time, the client's copy (none unless has_copy),
// the version asked for (null: none), the build session of the header (0:
// none); a link is loaded (93, 126) when target_name is set. The v9plus
// forms (125, 126) also carry the load scope.
struct LoadRequest {
    view_fhandle_t dir{};
    std::string dir_pname, leaf;
    uint32_t flags = 0x2;
    uint32_t load_time = 0;
    bool has_copy = false;
    view_ws_wso_info_t copy{};
    tbs_oid_t ver_oid{};
    uint32_t session = 0;
    bool v9plus = false;
    tbs_oid_t scope{};
    view_fhandle_t target_dir{};
    std::string target_name; // empty: an object, not a link
};

// What a load answered; the fields after file exist in the v9plus forms only.
struct LoadAnswer {
    int status = -1; // the reply's status; -1 when the call was not accepted
    uint32_t flags = 0, action = 0, name_state = 0;
    tbs_fstat_db_t fstat{};
    uint32_t prev_cksum = 0;
    tbs_uuid_t text_loc{};
    std::string text;
    tbs_uuid_t prev_replica{}, new_replica{};
    tbs_oid_t prev_ver{}, new_ver{};
    view_fhandle_t file{};
    view_vstat_t obj_vstat{}, elem_vstat{};
    tbs_oid_t dir_elem{};
    uint32_t generation = 0;
};

// The client's copy as a load request or procedure 85 carries it: type,
// size, modification time (seconds) and checksum; root owns it (an owner
// must be given for the copy to encode).
inline view_ws_wso_info_t ws_copy(uint32_t type, uint64_t size, int32_t mtime, uint32_t cksum = 0)
{
    view_ws_wso_info_t c{};
    c.fstat.usid = credutl_uid_to_sid(0);
    c.fstat.gsid = credutl_gid_to_sid(0);
    c.fstat.type = type;
    c.fstat.mode = 0644;
    c.fstat.nlink = 1;
    c.fstat.size = size;
    c.fstat.mtime.tv_sec = mtime;
    c.fstat.xtime = c.fstat.mtime;
    c.fstat.ctime = c.fstat.mtime;
    c.cksum = cksum;
    return c;
}

namespace wsdetail {
inline void take_compat(const view_ws_wso_upd_info_compat_t &i, LoadAnswer &a)
{
    a.flags = i.flags;
    a.action = i.action;
    a.name_state = i.name_state;
    a.fstat = i.fstat;
    a.prev_cksum = i.prev_cksum;
    a.text_loc = i.text_loc;
    a.text.assign(i.text, strnlen(i.text, sizeof i.text));
    a.prev_replica = i.prev_replica_uuid;
    a.prev_ver = i.prev_ver_oid;
    a.new_replica = i.new_replica_uuid;
    a.new_ver = i.new_ver_oid;
}
// The request fields every form shares, in their order after the header.
template <class Req>
void fill_load(Client &cl, const LoadRequest &r, view_ws_wso_info_t *copy, Req &req)
{
    req.hdr = cl.hdr(VIEW_UUID, r.session);
    req.dir = r.dir;
    req.dir_pname = const_cast<char *>(r.dir_pname.c_str());
    req.leaf = const_cast<char *>(r.leaf.c_str());
    req.load_flags = r.flags;
    req.load_time = r.load_time;
    req.wso_info = r.has_copy ? copy : nullptr;
    req.ver_oid = r.ver_oid;
}
template <class Req>
void fill_target(const LoadRequest &r, Req &req)
{
    req.target_dir = r.target_dir;
    req.target_name = const_cast<char *>(r.target_name.c_str());
}
} // namespace wsdetail

// Procedures 92 and 125 (an object) or 93 and 126 (a link, target_name set).
inline LoadAnswer ws_load(Client &cl, const LoadRequest &r, Proto p = TCP)
{
    view_ws_wso_info_t copy = r.copy;
    const auto compat = [](const view_ws_load_one_object_reply_t &rep, LoadAnswer &a) {
        if (a.status != 0) return;
        wsdetail::take_compat(rep.info, a);
        a.file = rep.file;
    };
    const auto full = [](const view_ws_load_one_object_v9plus_reply_t &rep, LoadAnswer &a) {
        if (a.status != 0) return;
        wsdetail::take_compat(rep.info, a);
        a.obj_vstat = rep.info.obj_vstat;
        a.elem_vstat = rep.info.elem_vstat;
        a.dir_elem = rep.info.dir_elem_oid;
        a.generation = rep.info.generation;
        a.file = rep.file;
    };
    const bool slink = !r.target_name.empty();
    if (!r.v9plus && !slink) {
        view_ws_load_one_object_req_t req{};
        wsdetail::fill_load(cl, r, &copy, req);
        return detail::exchange<LoadAnswer>(cl, p, 92, xdr_view_ws_load_one_object_req_t, &req,
                                            xdr_view_ws_load_one_object_reply_t, compat);
    }
    if (!r.v9plus) {
        view_ws_load_one_slink_req_t req{};
        wsdetail::fill_load(cl, r, &copy, req);
        wsdetail::fill_target(r, req);
        return detail::exchange<LoadAnswer>(cl, p, 93, xdr_view_ws_load_one_slink_req_t, &req,
                                            xdr_view_ws_load_one_object_reply_t, compat);
    }
    if (!slink) {
        view_ws_load_one_object_v9plus_req_t req{};
        wsdetail::fill_load(cl, r, &copy, req);
        req.load_scope_oid = r.scope;
        return detail::exchange<LoadAnswer>(cl, p, 125, xdr_view_ws_load_one_object_v9plus_req_t, &req,
                                            xdr_view_ws_load_one_object_v9plus_reply_t, full);
    }
    view_ws_load_one_slink_v9plus_req_t req{};
    wsdetail::fill_load(cl, r, &copy, req);
    wsdetail::fill_target(r, req);
    req.load_scope_oid = r.scope;
    return detail::exchange<LoadAnswer>(cl, p, 126, xdr_view_ws_load_one_slink_v9plus_req_t, &req,
                                        xdr_view_ws_load_one_object_v9plus_reply_t, full);
}

} // namespace lensdtest

// --- Workspace object operations (75, 78, 79, 82, 99) ---

namespace lensdtest {

namespace wsdetail {
// Calls a procedure that answers a status only, under the build session
// given (0: none); -1 when the call was not accepted.
template <class Req>
int status_call(Client &cl, Proto p, uint32_t proc, bool_t (*xreq)(XDR *, Req *), Req *req, uint32_t session)
{
    req->hdr = cl.hdr(VIEW_UUID, session);
    return detail::exchange_status(cl, p, proc, xreq, req, xdr_view_null_reply_t);
}
} // namespace wsdetail

// Procedure 75: mask bit 0 sets the record's checksum, bit 1 its time.
inline int ws_upd_wso_attrs(Client &cl, const std::string &dir, const std::string &leaf, uint32_t mask,
                            uint32_t cksum, uint32_t time, uint32_t session = 0, Proto p = TCP)
{
    view_ws_upd_wso_attrs_req_t req{};
    req.dir_pname = const_cast<char *>(dir.c_str());
    req.leaf = const_cast<char *>(leaf.c_str());
    req.mask = mask;
    req.cksum = cksum;
    req.time = time;
    return wsdetail::status_call(cl, p, 75, xdr_view_ws_upd_wso_attrs_req_t, &req, session);
}

// Procedure 78: mask bit 0 marks the record for reload, bit 1 as modified.
inline int ws_invalidate_object(Client &cl, const std::string &pname, uint32_t mask, uint32_t session = 0,
                                Proto p = TCP)
{
    view_ws_invalidate_object_req_t req{};
    req.pname = const_cast<char *>(pname.c_str());
    req.events = mask;
    return wsdetail::status_call(cl, p, 78, xdr_view_ws_invalidate_object_req_t, &req, session);
}

// Procedure 79 (ext: 99, whose flags and session words are carried unread).
inline int ws_unload_one_object(Client &cl, const std::string &pname, uint32_t session = 0, bool ext = false,
                                Proto p = TCP)
{
    if (ext) {
        view_ws_unload_one_object_ext_req_t req{};
        req.flags = 0x7;
        req.session = session;
        req.pname = const_cast<char *>(pname.c_str());
        return wsdetail::status_call(cl, p, 99, xdr_view_ws_unload_one_object_ext_req_t, &req, session);
    }
    view_ws_unload_one_object_req_t req{};
    req.pname = const_cast<char *>(pname.c_str());
    return wsdetail::status_call(cl, p, 79, xdr_view_ws_unload_one_object_req_t, &req, session);
}

// Procedure 82: moves the record of from_dir/from_leaf to to_dir/to_leaf.
inline int ws_rename_object(Client &cl, const std::string &from_dir, const std::string &from_leaf,
                            const std::string &to_dir, const std::string &to_leaf, uint32_t session = 0,
                            Proto p = TCP)
{
    view_ws_rename_object_req_t req{};
    req.from_dir = const_cast<char *>(from_dir.c_str());
    req.from_leaf = const_cast<char *>(from_leaf.c_str());
    req.to_dir = const_cast<char *>(to_dir.c_str());
    req.to_leaf = const_cast<char *>(to_leaf.c_str());
    return wsdetail::status_call(cl, p, 82, xdr_view_ws_rename_object_req_t, &req, session);
}

} // namespace lensdtest
