// A sample view for the server benchmarks: a new temporary directory with
// the host-data and home directories (set in the environment for this
// process and the servers it starts), a view storage directory with its
// ".view" file, and the view's registry records; lensd started on it, and
// the calls the benchmarks share.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/rpc_load.h"
#include "lib/ks/cred/credutl.h"
#include "lib/platform/rgy.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/view/view_xdr.h"

struct benchview_t {
    std::string dir;      // the temporary directory holding everything
    std::string hostdata; // dir/hd
    std::string view;     // dir/v
};

// Makes the view of uuid under /tmp/<prefix>.XXXXXX: true when done.
inline bool benchview_make(const char *prefix, const char *uuid, benchview_t *out)
{
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    out->dir = tmpl;
    out->hostdata = out->dir + "/hd";
    out->view = out->dir + "/v";
    mkdir(out->hostdata.c_str(), 0755);
    mkdir((out->dir + "/home").c_str(), 0755);
    mkdir(out->view.c_str(), 0755);
    mkdir((out->view + "/.s").c_str(), 0755);
    setenv("VLM_HOSTDATA_DIR", out->hostdata.c_str(), 1);
    setenv("VELLUMHOME", (out->dir + "/home").c_str(), 1);
    char host[256] = "localhost";
    gethostname(host, sizeof host);
    FILE *f = fopen((out->view + "/.view").c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f, "sample view\n%s\n%s\n", uuid, host);
    fclose(f);
    tbs_uuid_t u{};
    if (tbs_str_to_uuid(uuid, &u) != 0) return false;
    const char *object[] = {out->view.c_str(), host, nullptr};
    const char *tag[] = {"bench_view", nullptr};
    return rgy_put_record(RGY_CLASS_VIEW_OBJECT, &u, object) == 0 && rgy_put_record(RGY_CLASS_VIEW_TAG, &u, tag) == 0;
}

// Removes the directory and everything in it.
inline void benchview_remove(const benchview_t &v)
{
    if (v.dir.empty()) return;
    const std::string cmd = "rm -rf '" + v.dir + "'";
    if (system(cmd.c_str()) != 0) {
        // left behind in the temporary directory
    }
}

// Makes lensd build a new database for the view, its dictionary from the
// build tree (VELLUMHOME), with spec as the view's compiled config spec
// unless that is "": false when a file could not be written.
inline bool benchview_new_db(const benchview_t &v, const std::string &spec)
{
    setenv("VELLUMHOME", (rpcload_bin_dir() + "/..").c_str(), 1);
    return bench::write_text(v.view + "/.new_db", "") &&
           (spec.empty() || bench::write_text(v.view + "/.compiled_spec", spec));
}

// Makes dir/home a home for lensd that builds cleartexts: links to the
// build tree's entries but lib, whose lib/mgrs holds the type manager
// cp_mgr (a version's cleartext is a copy of its data), and names it in
// VELLUMHOME: false when a step failed.
inline bool benchview_mgr_home(const benchview_t &v)
{
    const std::string home = v.dir + "/mgrhome", build = rpcload_bin_dir() + "/..";
    std::error_code ec;
    if (mkdir(home.c_str(), 0755) != 0) return false;
    for (const auto &e : std::filesystem::directory_iterator(build, ec)) {
        const std::string n = e.path().filename().string();
        if (n != "lib" && symlink((build + "/" + n).c_str(), (home + "/" + n).c_str()) != 0) return false;
    }
    const std::string mgr = home + "/lib/mgrs/cp_mgr";
    if (ec || mkdir((home + "/lib").c_str(), 0755) != 0 || mkdir((home + "/lib/mgrs").c_str(), 0755) != 0 ||
        !bench::write_text(mgr, "#!/bin/sh\ncp \"$2\" \"$3\" || exit 1\nexit 102\n") || chmod(mgr.c_str(), 0755) != 0)
        return false;
    setenv("VELLUMHOME", home.c_str(), 1);
    return true;
}

// A compiled config spec for the view of uuid: CHECKEDOUT, then the latest
// version on main, for every element; then a load rule of the pathnames
// in load (view-root pathnames such as "/vobs/a"), when there are any.
inline std::string benchview_spec_main_latest(const char *uuid, const std::vector<std::string> &load = {})
{
    const std::string null_oid = "00000000.00000000.0000.00:00:00:00:00:00";
    const std::string sel = "branch:main:last";
    // Appended piece by piece: g++ 12 draws a false overlap warning from
    // a literal added to a temporary where this is inlined.
    std::string s = "12\n";
    s += uuid;
    s += load.empty() ? "\n2\n" : "\n3\n";
    s += "1 1 1:* " + null_oid + " 0 0 0 0 0 0 0 0 0 0: 0: 0: 5 0:\n";
    s += "2 1 1:* " + null_oid + " 0 0 0 0 0 0 0 0 0 0: 0: 0: 1 " + std::to_string(sel.size()) + ":" + sel + "\n";
    if (!load.empty()) {
        s += "3 11 0: " + null_oid + " 0 0";
        for (const std::string &p : load) {
            s += ' ';
            s += std::to_string(p.size());
            s += ':';
            s += p;
        }
        s += " 0:\n";
    }
    return s;
}

// Starts bin/lensd with loopback UDP and TCP sockets bound here and handed
// over (their ports in s->udp and s->tcp), then the given arguments: false
// when a socket could not be bound or the process not started.
inline bool benchview_start_lensd(rpcload_server_t *s, std::initializer_list<std::string> args)
{
    const int ufd = rpcload_bound(SOCK_DGRAM, &s->udp), tfd = rpcload_bound(SOCK_STREAM, &s->tcp);
    if (ufd < 0 || tfd < 0) {
        if (ufd >= 0) close(ufd);
        if (tfd >= 0) close(tfd);
        return false;
    }
    std::vector<std::string> argv{"-lb_udp", std::to_string(ufd), "-lb_tcp", std::to_string(tfd)};
    argv.insert(argv.end(), args);
    s->pid = rpcload_spawn("lensd", argv, {ufd, tfd});
    return s->pid > 0;
}

// A view request header for the view of uuid with the next request id.
inline view_hdr_req_t benchview_header(const char *uuid, uint32_t *next_id)
{
    view_hdr_req_t h{};
    h.time = (uint32_t)time(nullptr);
    h.xid = (*next_id)++;
    tbs_str_to_uuid(uuid, &h.view_uuid);
    return h;
}

// Where a view call's header request id sits in a call from uid: after the
// call header, the AUTH_UNIX credentials, the verifier and the request time.
inline size_t benchview_hdr_xid_offset(uint32_t proc, uint32_t uid)
{
    return rpcload_unix_call(1, VIEW_PROGRAM, VIEW_VERSION, proc, uid, {}).size() + 4;
}

// The arguments of the calls the benchmarks repeat, encoded: create (110)
// of a file with a container path, remove (111), rename within one
// directory (114), lookup (107), a container made for root's group (25),
// and a container path examined (98).
inline std::vector<uint8_t> benchview_create_args(const view_hdr_req_t &hdr, const view_fhandle_t &dir,
                                                  const std::string &name)
{
    view_create_req_t req{};
    req.hdr = hdr;
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.sattr.mask = VIEW_SATTR_TYPE | VIEW_SATTR_MODE;
    req.sattr.type = 1;
    req.sattr.mode = 0644;
    req.path_limit = 1024;
    return rpcload_encode(xdr_view_create_req_t, &req);
}

inline std::vector<uint8_t> benchview_remove_args(const view_hdr_req_t &hdr, const view_fhandle_t &dir,
                                                  const std::string &name)
{
    view_dir_req_t req{};
    req.hdr = hdr;
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    return rpcload_encode(xdr_view_dir_req_t, &req);
}

inline std::vector<uint8_t> benchview_rename_args(const view_hdr_req_t &hdr, const view_fhandle_t &dir,
                                                  const std::string &from, const std::string &to)
{
    view_rename_req_t req{};
    req.hdr = hdr;
    req.from_dir = dir;
    req.from_name = const_cast<char *>(from.c_str());
    req.to_dir = dir;
    req.to_name = const_cast<char *>(to.c_str());
    return rpcload_encode(xdr_view_rename_req_t, &req);
}

inline std::vector<uint8_t> benchview_lookup_args(const view_hdr_req_t &hdr, const view_fhandle_t &dir,
                                                  const std::string &name)
{
    view_lookup_req_t req{};
    req.hdr = hdr;
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.residual = const_cast<char *>("");
    return rpcload_encode(xdr_view_lookup_req_t, &req);
}

inline std::vector<uint8_t> benchview_container_create_args(const view_hdr_req_t &hdr, const char *path)
{
    view_create_container_req_t req{};
    req.hdr = hdr;
    req.path = const_cast<char *>(path);
    req.creds.user = credutl_uid_to_sid(0);
    req.creds.group = credutl_gid_to_sid(0);
    req.type = 1;
    req.mode = 0644;
    return rpcload_encode(xdr_view_create_container_req_t, &req);
}

inline std::vector<uint8_t> benchview_container_path_args(const view_hdr_req_t &hdr, const char *path)
{
    view_remove_container_req_t req{};
    req.hdr = hdr;
    req.path = const_cast<char *>(path);
    return rpcload_encode(xdr_view_remove_container_req_t, &req);
}

// The root of the replica of replica_uuid whose storage is stg on this host
// (procedure 105): call(proc, args) makes one call and returns its results,
// or an empty vector. True with *root when the server answered with status 0.
template <typename Call>
bool benchview_replica_root(view_hdr_req_t hdr, const char *replica_uuid, const std::string &stg, Call call,
                            view_fhandle_t *root)
{
    view_replica_root_req_t req{};
    req.hdr = hdr;
    tbs_str_to_uuid(replica_uuid, &req.replica_uuid);
    char host[256] = "localhost";
    gethostname(host, sizeof host);
    req.host = host;
    req.host_path = const_cast<char *>(stg.c_str());
    req.residual = const_cast<char *>("");
    const std::vector<uint8_t> res = call(105u, rpcload_encode(xdr_view_replica_root_req_t, &req));
    if (res.empty()) return false;
    view_getattr_reply_t rep{};
    XDR x;
    xdrmem_create(&x, (char *)res.data(), (u_int)res.size(), XDR_DECODE);
    const bool ok = xdr_view_getattr_reply_t(&x, &rep) && rep.hdr.status == 0;
    xdr_destroy(&x);
    *root = rep.file;
    return ok;
}

// The object id of the repository test double's record n.
inline std::string benchview_oid(int n)
{
    char buf[64];
    snprintf(buf, sizeof buf, "00000000.00000000.0000.00:00:%02x:%02x:%02x:%02x", (n >> 24) & 0xff, (n >> 16) & 0xff,
             (n >> 8) & 0xff, n & 0xff);
    return buf;
}

// A repository test double's fixture: one replica (storage "stg") whose
// root directory (element 100, version 102) holds a file element for each
// name, each with one version on main, and the view of view_uuid as object 5.
inline std::string benchview_flat_fixture(const char *replica, const char *family, const char *view_uuid,
                                          const std::vector<std::string> &names)
{
    const auto oid = benchview_oid;
    std::string f = std::string("replica a uuid=") + replica + " family=" + family +
                    " tag=/vobs/a stg=stg root=100\nobj 3 mtype=14 oid=" + oid(3) + " name=main\nview 5 uuid=" +
                    view_uuid + "\n";
    f += "elem 100 mtype=2 oid=" + oid(100) + " main=101 mode=755\nbranch 101 oid=" + oid(101) +
         " elem=100 type=3\nver 102 oid=" + oid(102) + " branch=101 num=0 mtype=3 mode=755\n";
    for (size_t i = 0; i < names.size(); i++) {
        const int e = 1000 + 4 * (int)i;
        f += "elem " + std::to_string(e) + " mtype=5 oid=" + oid(e) + " main=" + std::to_string(e + 1) + "\n";
        f += "branch " + std::to_string(e + 1) + " oid=" + oid(e + 1) + " elem=" + std::to_string(e) + " type=3\n";
        f += "ver " + std::to_string(e + 2) + " oid=" + oid(e + 2) + " branch=" + std::to_string(e + 1) +
             " num=0 mtype=8 mtime=1000 size=10\n";
        f += "entry 102 " + names[i] + " " + std::to_string(e) + "\n";
    }
    return f;
}

// A flat fixture whose root directory is open to everybody (mode 777):
// its root element and version are its only mode=755 records.
inline std::string benchview_open_root(std::string fixture)
{
    for (size_t at = fixture.find("mode=755"); at != std::string::npos; at = fixture.find("mode=755", at))
        fixture.replace(at, 8, "mode=777");
    return fixture;
}

// Requests in the repository test double's log, by procedure, from line
// `from` on; *lines receives the log's line count. An unreadable log
// counts as empty.
inline std::map<int, int64_t> benchview_repo_calls_since(const std::string &log, size_t from, size_t *lines)
{
    std::map<int, int64_t> by_proc;
    std::ifstream in(log);
    size_t n = 0;
    for (std::string l; std::getline(in, l); n++) {
        int seq = 0, proc = 0;
        if (n >= from && sscanf(l.c_str(), "%d proc=%d", &seq, &proc) == 2) by_proc[proc]++;
    }
    *lines = n;
    return by_proc;
}

// The requests of by_proc apart from the periodic validation calls (83, 19
// and 28), whose count goes to *validation.
inline int64_t benchview_nonvalidation_calls(const std::map<int, int64_t> &by_proc, int64_t *validation)
{
    int64_t calls = 0;
    *validation = 0;
    for (const auto &[proc, n] : by_proc) (proc == 83 || proc == 19 || proc == 28 ? *validation : calls) += n;
    return calls;
}

// "proc:count " for each procedure of by_proc: a benchmark's label.
inline std::string benchview_proc_label(const std::map<int, int64_t> &by_proc)
{
    std::string label;
    for (const auto &[proc, n] : by_proc) label += std::to_string(proc) + ":" + std::to_string(n) + " ";
    return label;
}
