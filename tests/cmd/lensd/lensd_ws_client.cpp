// The helpers declared in lensd_ws_client.h, compiled once for the test programs that
// share them (vlm_lensd_testsupport).
#include "tests/cmd/lensd/lensd_ws_client.h"

namespace lensdtest {

// Duplicates collapse and the order is lost, so comparing two results checks membership only:
// {"b", "a", "b"} and {"a", "b"} come out equal.
std::set<std::string> as_set(const std::vector<std::string> &v) { return {v.begin(), v.end()}; }

// Any nonzero result throws, so a test cannot go on without the record it set up. The message
// names the leaf but not the directory, so leaves that differ only by directory look the same in a
// failure.
void put(const std::string &dir, const std::string &leaf, const db_frz_wso_info_t &info)
{
    if (db_frz_ws_set_info(dir.c_str(), leaf.c_str(), &info) != 0) throw std::runtime_error("loaded record " + leaf);
}

int ws_create_db(Client &cl, Proto p, uint32_t session)
{
    view_ws_create_db_req_t req{};
    // The session is the second argument of hdr, so the view UUID has to be spelled out to reach
    // it. Requests that carry no session call hdr() with its defaults.
    req.hdr = cl.hdr(VIEW_UUID, session);
    return detail::exchange_status(cl, p, 68, xdr_view_ws_create_db_req_t, &req, xdr_view_ws_create_db_reply_t);
}

WsAnswer frz_get_scopes(Client &cl, Proto p)
{
    view_null_req_t req{};
    req.hdr = cl.hdr();
    return detail::exchange<WsAnswer>(cl, p, 69, xdr_view_null_req_t, &req, xdr_view_frz_get_scopes_reply_t,
                                      [](const view_frz_get_scopes_reply_t &rep, WsAnswer &a) {
                                          // A null entry becomes an empty string instead of being
                                          // dropped, so the answer has exactly num_pnames names
                                          // and each keeps its index from the reply.
                                          for (u_int i = 0; i < rep.num_pnames; i++)
                                              a.pnames.emplace_back(rep.pnames[i] != nullptr ? rep.pnames[i] : "");
                                      });
}

WsAnswer frz_get_freeze_state(Client &cl, Proto p)
{
    view_null_req_t req{};
    req.hdr = cl.hdr();
    return detail::exchange<WsAnswer>(cl, p, 70, xdr_view_null_req_t, &req, xdr_view_frz_get_freeze_state_reply_t,
                                      [](const view_frz_get_freeze_state_reply_t &rep, WsAnswer &a) {
                                          a.state = rep.state;
                                      });
}

WsAnswer frz_get_reload_info(Client &cl, Proto p)
{
    view_null_req_t req{};
    req.hdr = cl.hdr();
    return detail::exchange<WsAnswer>(cl, p, 71, xdr_view_null_req_t, &req, xdr_view_frz_get_reload_info_reply_t,
                                      [](const view_frz_get_reload_info_reply_t &rep, WsAnswer &a) {
                                          a.start_time = rep.info.start_time;
                                          a.end_time = rep.info.end_time;
                                          // A std::string cannot be assigned from a null pointer,
                                          // so a missing user or process is stored as "". The
                                          // answer therefore does not tell a missing string from
                                          // an empty one.
                                          a.user = rep.info.user != nullptr ? rep.info.user : "";
                                          a.process = rep.info.process != nullptr ? rep.info.process : "";
                                      });
}

// Sends one of two forms of the same request. Only the v9plus reply has a session field, so after
// the plain form a.session is whatever WsAnswer starts with, and a test has to get its session
// number some other way.
WsAnswer begin_load_session(Client &cl, uint32_t flags, const std::string &user, const std::string &process,
                            uint32_t session, bool v9plus, Proto p)
{
    // Both forms carry the same request fields.
    const auto fill = [&](auto &req) {
        // The generic lambda is instantiated once for each request type, which works as long as
        // both name these fields alike. The strings are borrowed, not copied: they belong to the
        // caller and outlive the exchange.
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

// The outcome travels in the body and the session in the header, so a caller can end a session as
// failed (success false) or pass a session number other than the one that was begun.
int end_load_session(Client &cl, bool success, uint32_t session, Proto p)
{
    view_ws_end_load_session_req_t req{};
    req.hdr = cl.hdr(VIEW_UUID, session);
    req.success = success;
    return detail::exchange_status(cl, p, 73, xdr_view_ws_end_load_session_req_t, &req,
                                      xdr_view_ws_end_load_session_reply_t);
}

WsAnswer frz_ok_to_set_spec(Client &cl, Proto p)
{
    view_null_req_t req{};
    req.hdr = cl.hdr();
    return detail::exchange<WsAnswer>(cl, p, 74, xdr_view_null_req_t, &req, xdr_view_frz_ok_to_set_spec_reply_t,
                                      [](const view_frz_ok_to_set_spec_reply_t &rep, WsAnswer &a) {
                                          // Copied as it stands, not inverted to suit the
                                          // function's name: a set refuse is the negative answer.
                                          a.refuse = rep.refuse;
                                      });
}

WsAnswer frz_get_gen(Client &cl, Proto p)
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

// Turns an existing view into a snapshot view by adding lines to the end of its .view file. The
// text already there is kept and has to end with a newline, or "-snapshot" would run on from its
// last line. Call it once per view, since a second call would add the lines again.
void make_ws_view(const Site &site, const WsKind &kind)
{
    std::string lines = "-snapshot\n";
    if (kind.automatic) lines += "-automatic\n";
    // A negative mode means that no line is written. Zero is a real value and gives
    // "-snapshot_hijacked_mode 0".
    if (kind.hijacked_mode >= 0) lines += "-snapshot_hijacked_mode " + std::to_string(kind.hijacked_mode) + "\n";
    const std::string path = site.view() + "/.view";
    const std::string text = vlmtest::read_file(path);
    // The file is made writable for the rewrite and left read-only (0444) afterwards, so the chmod
    // calls must stay on either side of write_file.
    chmod(path.c_str(), 0644);
    vlmtest::write_file(path, text + lines);
    chmod(path.c_str(), 0444);
}

namespace spec {

// Builds one load rule in compiled form, with rule number n. Each pathname is written as its byte
// count, a colon and the text, so names may contain spaces. For n = 4 and the single name "/vob/a"
// the line is "4 11 0: ", NULL_OID_TEXT, then " 0 0 6:/vob/a 0:". An empty name would add another
// "0:", just like the one that closes the line.
std::string load(int n, const std::vector<std::string> &pnames)
{
    std::string s = std::to_string(n) + " 11 0: " + NULL_OID_TEXT + " 0 0";
    for (const std::string &p : pnames) s += " " + std::to_string(p.size()) + ":" + p;
    return s + " 0:\n";
}

std::string with_load(const std::vector<std::string> &pnames)
{
    // Rules are numbered by hand in the order they appear, and the load rule follows the three
    // element rules as number 4. Adding an element rule before it means raising that number too.
    return compiled({elem(1, "*", CHECKEDOUT), elem(2, "*.none", NONE), elem(3, "*", version("branch:main:last")),
                     load(4, pnames)});
}

} // namespace spec

namespace wsdetail {

// The pointers lead into the strings of pnames, so the result is usable only while that vector
// lives unchanged. The const_cast is there because the request structures take char *; the strings
// are not meant to be written through it.
std::vector<char *> pname_ptrs(const std::vector<std::string> &pnames)
{
    std::vector<char *> v;
    for (const std::string &s : pnames) v.push_back(const_cast<char *>(s.c_str()));
    return v;
}

} // namespace wsdetail

ScopeAnswer frz_get_num_frozen(Client &cl, Proto p)
{
    view_null_req_t req{};
    req.hdr = cl.hdr();
    return wsdetail::scope_call(cl, p, 80, xdr_view_null_req_t, &req, xdr_view_frz_get_num_frozen_reply_t,
                                [](const view_frz_get_num_frozen_reply_t &rep, ScopeAnswer &a) {
                                    // The value field is shared between calls: here it holds a
                                    // count, while ws_is_frozen_object stores its frozen flag in
                                    // the same place.
                                    a.value = rep.count;
                                });
}

ScopeAnswer ws_is_frozen_object(Client &cl, const std::string &dir, const std::string &leaf, Proto p)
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

ScopeAnswer ws_get_obj_scopes(Client &cl, const tbs_uuid_t &replica, const tbs_oid_t &elem, uint32_t limit, Proto p)
{
    view_ws_get_obj_scopes_req_t req{};
    req.hdr = cl.hdr();
    req.replica_uuid = replica;
    req.elem_oid = elem;
    // The limit is only sent. The answer is not trimmed to it here, so a test sees every name the
    // reply held and can check that the limit was kept.
    req.limit = limit;
    return wsdetail::scope_call(cl, p, 81, xdr_view_ws_get_obj_scopes_req_t, &req, xdr_view_ws_get_obj_scopes_reply_t,
                                [](const view_ws_get_obj_scopes_reply_t &rep, ScopeAnswer &a) {
                                    for (u_int i = 0; i < rep.num_pnames; i++) a.pnames.emplace_back(rep.pnames[i]);
                                });
}

ScopeAnswer ws_get_scope_aliases(Client &cl, const std::vector<std::string> &pnames, Proto p)
{
    // The request points into this vector, so it has to stay in scope until scope_call has
    // returned; a temporary in the assignment to req.pnames would leave a dangling pointer.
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

// Fetches one page of the list. The reply's next_cursor comes back in a.cursor, and a caller walks
// the list by passing that value in as cursor for the next call. Both forms send the same request
// type and differ in the number and the reply type.
ScopeAnswer ws_get_unvisited_wsos(Client &cl, uint32_t cursor, uint32_t max, const std::vector<std::string> &pnames,
                                  bool v9plus, Proto p)
{
    std::vector<char *> ptrs = wsdetail::pname_ptrs(pnames);
    view_ws_get_unvisited_wsos_req_t req{};
    req.hdr = cl.hdr();
    req.cursor = cursor;
    req.num_pnames = (u_int)ptrs.size();
    // With no pathnames the request carries a null pointer and a zero count, whatever data() gives
    // for an empty vector.
    req.pnames = ptrs.empty() ? nullptr : ptrs.data();
    req.max_entries = max;
    // Generic because the two reply types are distinct but share the fields used here, so both
    // forms are unpacked by the same code.
    auto take = [](const auto &rep, ScopeAnswer &a) {
        a.cursor = rep.next_cursor;
        for (u_int i = 0; i < rep.num_wsos; i++) {
            // Null entries are skipped before either vector is touched. That keeps pnames and
            // dir_elems in step, index by index, though both can be shorter than num_wsos.
            if (rep.wsos[i] == nullptr) continue;
            // Directory and item are joined with a bar, not a slash, so that a test can see where
            // the reply split them: directory "/v/d" and item "f" give "/v/d|f".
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

ScopeAnswer frz_readdir(Client &cl, const view_fhandle_t &dir, uint32_t cursor, uint32_t max, Proto p)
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
                                    // The name is taken by its length from name_len, so it need
                                    // not end in a NUL.
                                    for (u_int i = 0; i < rep.count; i++)
                                        a.pnames.emplace_back(rep.entries[i].name, rep.entries[i].name_len);
                                });
}

int frz_set_load_scope(Client &cl, const tbs_oid_t &oid, const std::string &name,
                       const view_frz_load_scope_info_t *info, Proto p)
{
    view_frz_set_load_scope_req_t req{};
    req.hdr = cl.hdr();
    req.scope_oid = oid;
    req.name = const_cast<char *>(name.c_str());
    // Without info the field stays zeroed from the initialiser above. The request has no way to
    // say that info was left out, so a null pointer and an all-zero structure are sent alike.
    if (info != nullptr) req.info = *info;
    return wsdetail::scope_call(cl, p, 129, xdr_view_frz_set_load_scope_req_t, &req,
                                xdr_view_frz_set_load_scope_reply_t,
                                [](const view_frz_set_load_scope_reply_t &, ScopeAnswer &) {})
        .status;
}

// The two vectors run in parallel: pnames[i] is the name of scopes[i]. Read names from pnames,
// whose strings are copies owned by the answer.
ScopeAnswer frz_get_load_scopes(Client &cl, Proto p)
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

ModAnswer ws_is_modified(Client &cl, const std::string &pname, const view_ws_wso_info_t *copy, Proto p)
{
    // The caller's copy is const, so the missing owners are filled in on a local one. It must live
    // until the exchange returns, because the request points at it.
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
    // The choice follows the caller's pointer, not the contents of info. A null copy is sent as no
    // copy at all, which the request keeps distinct from a copy whose fields are zero.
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

// Makes a plausible copy description for ws_is_modified and LoadRequest, with root as owner, mode
// 0644 and one link. Fields not set here stay zero, so a test that needs others changes the result
// afterwards.
view_ws_wso_info_t ws_copy(uint32_t type, uint64_t size, int32_t mtime, uint32_t cksum)
{
    view_ws_wso_info_t c{};
    c.fstat.usid = credutl_uid_to_sid(0);
    c.fstat.gsid = credutl_gid_to_sid(0);
    c.fstat.type = type;
    c.fstat.mode = 0644;
    c.fstat.nlink = 1;
    c.fstat.size = size;
    c.fstat.mtime.tv_sec = mtime;
    // Both times are taken from mtime, so mtime has to be set first. A test that wants them to
    // differ must overwrite them in the result.
    c.fstat.xtime = c.fstat.mtime;
    c.fstat.ctime = c.fstat.mtime;
    c.cksum = cksum;
    return c;
}

namespace wsdetail {

// Copies the fields that both load replies have in common; both callbacks in ws_load go through
// here. A field that only the v9plus reply has belongs in the full callback instead.
void take_compat(const view_ws_wso_upd_info_compat_t &i, LoadAnswer &a)
{
    a.flags = i.flags;
    a.action = i.action;
    a.name_state = i.name_state;
    a.fstat = i.fstat;
    a.prev_cksum = i.prev_cksum;
    a.text_loc = i.text_loc;
    // The length stops at the first NUL or at the size of the field, so a text that fills it
    // without a terminator is not read past its end.
    a.text.assign(i.text, strnlen(i.text, sizeof i.text));
    a.prev_replica = i.prev_replica_uuid;
    a.prev_ver = i.prev_ver_oid;
    a.new_replica = i.new_replica_uuid;
    a.new_ver = i.new_ver_oid;
}

} // namespace wsdetail

// Picks one of four requests from two independent choices, v9plus and whether a target name is
// given. Plain requests use 92 for an object and 93 for a symbolic link; v9plus ones use 125 and
// 126. The reply type depends on v9plus alone, so two callbacks serve all four.
LoadAnswer ws_load(Client &cl, const LoadRequest &r, Proto p)
{
    // A writable local is needed since r is const and fill_load gets a pointer to it. It is
    // declared at function level so that it outlives the exchange in every branch.
    view_ws_wso_info_t copy = r.copy;
    const auto compat = [](const view_ws_load_one_object_reply_t &rep, LoadAnswer &a) {
        // Relies on the status being in the answer before the callback runs. After a failure the
        // other fields keep their starting values, so a test should look at status first.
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
    // An empty target selects the object requests, so a link with an empty target cannot be asked
    // for through LoadRequest.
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
        // Only the v9plus requests have a place for the scope. In the two plain branches r.scope
        // is ignored without notice.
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

int ws_upd_wso_attrs(Client &cl, const std::string &dir, const std::string &leaf, uint32_t mask, uint32_t cksum,
                     uint32_t time, uint32_t session, Proto p)
{
    view_ws_upd_wso_attrs_req_t req{};
    req.dir_pname = const_cast<char *>(dir.c_str());
    req.leaf = const_cast<char *>(leaf.c_str());
    // The mask does not filter anything here: cksum and time are sent whichever bits are set, so a
    // test can pass values that the mask does not cover.
    req.mask = mask;
    req.cksum = cksum;
    req.time = time;
    return wsdetail::status_call(cl, p, 75, xdr_view_ws_upd_wso_attrs_req_t, &req, session);
}

int ws_invalidate_object(Client &cl, const std::string &pname, uint32_t mask, uint32_t session, Proto p)
{
    view_ws_invalidate_object_req_t req{};
    req.pname = const_cast<char *>(pname.c_str());
    req.events = mask;
    return wsdetail::status_call(cl, p, 78, xdr_view_ws_invalidate_object_req_t, &req, session);
}

// Both forms hand the session to status_call, but the ext request also repeats it in its body and
// adds a fixed flags value. A test that needs other flags has to build its own request.
int ws_unload_one_object(Client &cl, const std::string &pname, uint32_t session, bool ext, Proto p)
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

// Each end is sent as a directory and a leaf, so one call covers a rename in place (the same
// directory twice) and a move between directories. The four strings are borrowed from the caller
// for the length of the call.
int ws_rename_object(Client &cl, const std::string &from_dir, const std::string &from_leaf, const std::string &to_dir,
                     const std::string &to_leaf, uint32_t session, Proto p)
{
    view_ws_rename_object_req_t req{};
    req.from_dir = const_cast<char *>(from_dir.c_str());
    req.from_leaf = const_cast<char *>(from_leaf.c_str());
    req.to_dir = const_cast<char *>(to_dir.c_str());
    req.to_leaf = const_cast<char *>(to_leaf.c_str());
    return wsdetail::status_call(cl, p, 82, xdr_view_ws_rename_object_req_t, &req, session);
}

} // namespace lensdtest

