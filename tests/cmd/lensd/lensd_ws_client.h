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
std::set<std::string> as_set(const std::vector<std::string> &v);

// Writes a loaded file's record into the view database open in this
// process; throws when it cannot.
void put(const std::string &dir, const std::string &leaf, const db_frz_wso_info_t &info);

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
int ws_create_db(Client &cl, Proto p = TCP, uint32_t session = 0);

// Procedure 69: the load-rule pathnames.
WsAnswer frz_get_scopes(Client &cl, Proto p = TCP);

// Procedure 70: the freeze state (in state).
WsAnswer frz_get_freeze_state(Client &cl, Proto p = TCP);

// Procedure 71: the update session's times, user and process.
WsAnswer frz_get_reload_info(Client &cl, Proto p = TCP);

// Procedure 72 (v9plus: 127, which also answers the session number) under
// the build session given (0: none).
WsAnswer begin_load_session(Client &cl, uint32_t flags, const std::string &user, const std::string &process,
                            uint32_t session = 0, bool v9plus = false, Proto p = TCP);

// Procedure 73 under the build session given (0: none): the status.
int end_load_session(Client &cl, bool success, uint32_t session = 0, Proto p = TCP);

// Procedure 74: whether setting a config spec would be refused (in refuse).
WsAnswer frz_ok_to_set_spec(Client &cl, Proto p = TCP);

// Procedure 134: session number, generation, its time and previous state (kind).
WsAnswer frz_get_gen(Client &cl, Proto p = TCP);

// --- The sample view as a snapshot or automatic view ----------------------------------------

// The snapshot settings of the view definition: a snapshot view, an
// automatic one, and the hijacked-file mode (-1: not written).
struct WsKind {
    bool automatic = false;
    int hijacked_mode = -1;
};

// Appends the settings to the site's .view (before the server starts).
void make_ws_view(const Site &site, const WsKind &kind = {});

namespace spec {
// A load rule (number n) naming pathnames relative to the view root.
std::string load(int n, const std::vector<std::string> &pnames);
// standard()'s rules followed by one load rule of pnames.
std::string with_load(const std::vector<std::string> &pnames);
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
std::vector<char *> pname_ptrs(const std::vector<std::string> &pnames);
} // namespace wsdetail

// Procedure 80: the number of loaded objects (in value).
ScopeAnswer frz_get_num_frozen(Client &cl, Proto p = TCP);

// Procedure 83: whether directory/leaf is loaded (in value).
ScopeAnswer ws_is_frozen_object(Client &cl, const std::string &dir, const std::string &leaf, Proto p = TCP);

// Procedure 81: the pathnames an element is loaded at (limit ~0: all).
ScopeAnswer ws_get_obj_scopes(Client &cl, const tbs_uuid_t &replica, const tbs_oid_t &elem,
                              uint32_t limit = ~0u, Proto p = TCP);

// Procedure 76: the other pathnames of the elements loaded at pnames.
ScopeAnswer ws_get_scope_aliases(Client &cl, const std::vector<std::string> &pnames, Proto p = TCP);

// Procedure 77 (v9plus: 133): a batch of unvisited objects as "dir|leaf"
// in pnames, the next cursor in cursor.
ScopeAnswer ws_get_unvisited_wsos(Client &cl, uint32_t cursor, uint32_t max,
                                  const std::vector<std::string> &pnames = {}, bool v9plus = false,
                                  Proto p = TCP);

// Procedure 128: the names loaded in a directory, from cursor on.
ScopeAnswer frz_readdir(Client &cl, const view_fhandle_t &dir, uint32_t cursor, uint32_t max, Proto p = TCP);

// Procedure 129: sets (info given: its oid not null) or deletes a load scope.
int frz_set_load_scope(Client &cl, const tbs_oid_t &oid, const std::string &name,
                       const view_frz_load_scope_info_t *info = nullptr, Proto p = TCP);

// Procedure 130: every load scope.
ScopeAnswer frz_get_load_scopes(Client &cl, Proto p = TCP);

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
ModAnswer ws_is_modified(Client &cl, const std::string &pname, const view_ws_wso_info_t *copy,
                         Proto p = TCP);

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
view_ws_wso_info_t ws_copy(uint32_t type, uint64_t size, int32_t mtime, uint32_t cksum = 0);

namespace wsdetail {
void take_compat(const view_ws_wso_upd_info_compat_t &i, LoadAnswer &a);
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
LoadAnswer ws_load(Client &cl, const LoadRequest &r, Proto p = TCP);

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
int ws_upd_wso_attrs(Client &cl, const std::string &dir, const std::string &leaf, uint32_t mask,
                     uint32_t cksum, uint32_t time, uint32_t session = 0, Proto p = TCP);

// Procedure 78: mask bit 0 marks the record for reload, bit 1 as modified.
int ws_invalidate_object(Client &cl, const std::string &pname, uint32_t mask, uint32_t session = 0,
                         Proto p = TCP);

// Procedure 79 (ext: 99, whose flags and session words are carried unread).
int ws_unload_one_object(Client &cl, const std::string &pname, uint32_t session = 0, bool ext = false,
                         Proto p = TCP);

// Procedure 82: moves the record of from_dir/from_leaf to to_dir/to_leaf.
int ws_rename_object(Client &cl, const std::string &from_dir, const std::string &from_leaf,
                     const std::string &to_dir, const std::string &to_leaf, uint32_t session = 0,
                     Proto p = TCP);

} // namespace lensdtest
