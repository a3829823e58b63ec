// viewwalk: a small client of a view's server, for the demonstration and its
// test, and installed as lensview for operators. It finds the server by the
// view's tag (registry and location broker, no portmapper), carries the
// caller's AUTH_UNIX identity over TCP, and works on one repository
// replica's names from its root down. Its messages carry the name it was
// started under.
//
//   viewwalk [--timeout SECONDS] VIEW-TAG REPLICA-UUID STORAGE COMMAND [PATH]
//   viewwalk [--timeout SECONDS] VIEW-TAG check [--wait SECONDS]
//   viewwalk [--timeout SECONDS] VIEW-TAG exit|dump|load
//   viewwalk [--timeout SECONDS] VIEW-TAG setcs FILE
//   viewwalk [--timeout SECONDS] list [--json]
//   viewwalk reopen-logs
//     --timeout    how long each connection and each call waits for the
//                  server (10 s; dump and load, which wait while the server
//                  rebuilds the database, 300 s)
//     list         one line per view registered on this host: its tag,
//                  owner, storage directory and state (running, with its
//                  pid and addresses; stopped; temporary; dumped: waits for
//                  its load; needs-recovery; hung: takes the connection but
//                  does not answer; unreachable: cannot be reached from
//                  here); every view's server is asked at once; --json: the
//                  same as a JSON array, for monitoring; exit status 0 only
//                  when every view listed is served, else 8
//     reopen-logs  SIGHUP to every lensd of this host the tools believe (a
//                  live process of a believed port record that runs lensd),
//                  which reopens its log: the log rotation's signal
//     check        ask the server whether it serves the view: contact, then
//                  the list of the view's repositories (procedure 62), which
//                  a temporary server or a database that needs recovery
//                  refuses; --wait: for a server that is not running yet,
//                  cannot be reached or does not answer, asks again until it
//                  answers or SECONDS have passed
//     setcs FILE   give the view the config spec in FILE, in its compiled
//                  form (procedure 95: the server stores and installs it);
//                  the file is read here, as the caller, and its text sent
//     stat PATH    walk from the replica's root to PATH, one lookup a name,
//                  then the object's attributes (getattr)
//     ls PATH      list the directory PATH (readdir from the start to eof)
//     create PATH [TEXT]
//                  create the view-private file PATH (mode 0644) and print
//                  its container in the view's storage; with TEXT, write it
//                  and a newline into the container, as a client writing the
//                  file does
//     rm PATH      remove PATH
//     cat PATH     ask the server for PATH's cleartext (procedure 12: a
//                  version's is built in the repository's cleartext pool),
//                  name the container it answers and print its first lines
//     exit         ask the server to exit
//     dump         dump the view's database into text dump files beside it
//                  (procedure 40; the database stays closed until a load)
//     load         load a new database from the dump files (procedure 41)
//
// check, exit, dump, load and setcs concern the whole view and need no
// replica.
//
// STORAGE is the replica's storage path on this host; PATH is relative to
// the replica's root, names separated by "/" ("." or "" is the root). Exits
// 0 when every call succeeded, 1 after a failure (printed with the status
// and its text on standard error), 2 on a usage error (what is wrong, then
// the usage). When the view's server cannot be had, what stands in the way
// is said with what to do, and the exit status tells it: 3 no view has the
// tag, 5 its server is not running, 6 its server runs but cannot be
// reached from here, 7 its server runs but does not answer in time.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/rt.h"
#include "lib/ks/proc/vlthread.h"
#include "lib/platform/locbroker.h"
#include "lib/platform/rgy.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_product.h"
#include "lib/tbs/tbs_status.h"
#include "lib/view/client/view_client.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/tessel_state.h"
#include "lib/view/view_procs.h"
#include "lib/view/view_xdr.h"

namespace {

// The largest directory-read reply asked for, the longest container path,
// and how many lines of a cleartext are shown.
constexpr uint32_t READ_SIZE = 8192;
constexpr uint32_t PATH_LIMIT = 1024;
constexpr int CAT_LINES = 10;

// The name the program was started under, for its messages.
std::string prog = "viewwalk";

// A usage error: what is wrong, then the usage; 2, the exit status.
// The usage (on standard output for --help, 0; else what is wrong and the
// usage on standard error, 2).
int usage(const std::string &what)
{
    const char *p = prog.c_str();
    FILE *out = what.empty() ? stdout : stderr;
    if (!what.empty())
        fprintf(out, "%s: %s\n", p, what.c_str());
    fprintf(out,
            "usage: %s [--timeout SECONDS] VIEW-TAG check [--wait SECONDS]\n"
            "       %s [--timeout SECONDS] VIEW-TAG exit|dump|load\n"
            "       %s [--timeout SECONDS] VIEW-TAG setcs FILE\n"
            "       %s [--timeout SECONDS] VIEW-TAG REPLICA-UUID STORAGE stat|ls|rm|cat PATH\n"
            "       %s [--timeout SECONDS] VIEW-TAG REPLICA-UUID STORAGE create PATH [TEXT]\n"
            "       %s [--timeout SECONDS] VIEW-TAG REPLICA-UUID STORAGE exit\n"
            "       %s [--timeout SECONDS] list [--json]\n"
            "       %s reopen-logs\n"
            "       %s --help | --version\n",
            p, p, p, p, p, p, p, p, p);
    return what.empty() ? 0 : 2;
}

// Exit statuses of a server that cannot be had, by what stands in the way.
constexpr int EXIT_NO_SUCH_TAG = 3;
constexpr int EXIT_NOT_RUNNING = 5;
constexpr int EXIT_UNREACHABLE = 6;
constexpr int EXIT_NOT_ANSWERING = 7;
// list: one view listed or more is not served (its state says why).
constexpr int EXIT_NOT_ALL_SERVED = 8;

// How long a connection or a call waits for the server, in seconds: the
// default, and the default of dump and load, which the server answers once
// it has rebuilt the database.
constexpr int DEFAULT_TIMEOUT = 10;
constexpr int REBUILD_TIMEOUT = 300;
// The time-out in force (--timeout, else the command's default).
int timeout_seconds = DEFAULT_TIMEOUT;

// Test hook: the waits run on a clock driven from this file.
constexpr const char *CLOCK_EV = "VLM_TEST_LENSVIEW_CLOCK";

// The largest config spec setcs sends (the request carries it twice; a
// spec is a few KiB), and the pause between two tries of check --wait.
constexpr off_t SPEC_LIMIT = 1 << 20;
constexpr long WAIT_PAUSE_MS = 200;

// The view-wide command run, for the messages that depend on it.
std::string command;

// Prints a failure of what (the status and its text): false, for returning.
bool failed(const std::string &what, tbs_status_t st)
{
    fprintf(stderr, "%s: %s: status %d (%s)\n", prog.c_str(), what.c_str(), st, tbs_strerror(st));
    return false;
}

// The status of a call: the RPC's own failure, else the server's.
tbs_status_t outcome(tbs_status_t rpc, const view_hdr_reply_t &hdr) { return rpc != 0 ? rpc : hdr.status; }

// PATH's names, empty ones and "." left out.
std::vector<std::string> split(const std::string &path)
{
    std::vector<std::string> names;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string n = path.substr(at, end - at);
        if (!n.empty() && n != ".")
            names.push_back(n);
        at = end + 1;
    }
    return names;
}

struct session_t {
    view_client_h_t view;
    tbs_uuid_t replica;
    std::string storage;
};

// The view's storage directory, from its registry record: true with *dir.
bool view_storage(session_t &s, std::string *dir)
{
    char path[1024];
    const tbs_status_t st = rgy_getinfo_by_uuid(RGY_CLASS_VIEW_OBJECT, 0, RGY_KEY_VIEW_UUID, &s.view->view_uuid,
                                                 sizeof path, path, 0, nullptr, 0, nullptr, 0, nullptr);
    if (st != 0)
        return failed("the view's storage directory", st);
    *dir = path;
    return true;
}

// The replica's root directory: true with *root.
bool replica_root(session_t &s, view_fhandle_t *root)
{
    char host[256] = "localhost";
    gethostname(host, sizeof host - 1);
    view_replica_root_req_t req{};
    view_client_fill_hdr(s.view, &req.hdr);
    req.replica_uuid = s.replica;
    req.host = host;
    req.host_path = const_cast<char *>(s.storage.c_str());
    req.residual = const_cast<char *>("");
    view_getattr_reply_t rep{};
    const tbs_status_t st = outcome(view_client_call(s.view, VIEW_PROC_REPLICA_ROOT, "replica_root", (xdrproc_t)xdr_view_replica_root_req_t,
                                                     &req, (xdrproc_t)xdr_view_getattr_reply_t, &rep),
                                    rep.hdr);
    *root = rep.file;
    view_client_freeres((xdrproc_t)xdr_view_getattr_reply_t, &rep);
    return st == 0 || failed("the replica's root", st);
}

// One name in dir: true with *file.
bool lookup(session_t &s, const view_fhandle_t &dir, const std::string &name, view_fhandle_t *file)
{
    view_lookup_req_t req{};
    view_client_fill_hdr(s.view, &req.hdr);
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.residual = const_cast<char *>("");
    view_lookup_reply_t rep{};
    const tbs_status_t st = outcome(view_client_call(s.view, VIEW_PROC_LOOKUP, "lookup", (xdrproc_t)xdr_view_lookup_req_t, &req,
                                                     (xdrproc_t)xdr_view_lookup_reply_t, &rep),
                                    rep.hdr);
    *file = rep.file;
    view_client_freeres((xdrproc_t)xdr_view_lookup_reply_t, &rep);
    return st == 0 || failed("lookup of " + name, st);
}

// From the root along names, one lookup a name, each printed when verbose:
// true with *file.
bool walk(session_t &s, const std::vector<std::string> &names, bool verbose, view_fhandle_t *file)
{
    if (!replica_root(s, file))
        return false;
    if (verbose)
        printf("  root of the replica: directory handle %u\n", file->obj_dbid);
    std::string at;
    for (const std::string &n : names) {
        if (!lookup(s, *file, n, file))
            return false;
        at += "/" + n;
        if (verbose)
            printf("  lookup %-24s -> handle %u%s\n", at.c_str(), file->obj_dbid,
                   (file->flags & VIEW_FH_VIEW_OBJ) != 0 ? " (view-private)" : "");
    }
    return true;
}

const char *type_text(uint32_t type)
{
    switch (type) {
    case TBS_FTYPE_REG:
        return "regular file";
    case TBS_FTYPE_DIR:
        return "directory";
    case TBS_FTYPE_LNK:
        return "symbolic link";
    default:
        return "other";
    }
}

std::string time_text(const tbs_timeval_t &t)
{
    const time_t secs = t.tv_sec;
    struct tm tm {};
    char buf[64];
    gmtime_r(&secs, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

void print_attrs(const view_vstat_t &v)
{
    char elem[TBS_UUID_STR_LEN], obj[TBS_UUID_STR_LEN];
    const tbs_fstat_db_t &f = v.fstat;
    printf("  type        %s\n", type_text(f.type));
    printf("  mode        %04o\n", f.mode & 07777u);
    printf("  links       %u\n", f.nlink);
    printf("  size        %llu bytes\n", (unsigned long long)f.size);
    printf("  owner       uid %d, gid %d\n", credutl_sid_to_uid(&f.usid), credutl_sid_to_gid(&f.gsid));
    printf("  modified    %s\n", time_text(f.mtime).c_str());
    printf("  meta type   %u\n", v.mtype);
    printf("  element     %s\n", tbs_oid_to_str(&v.elem_oid, elem));
    printf("  object      %s\n", tbs_oid_to_str(&v.obj_oid, obj));
}

bool cmd_stat(session_t &s, const std::string &path)
{
    view_fhandle_t file{};
    if (!walk(s, split(path), true, &file))
        return false;
    view_getattr_req_t req{};
    view_client_fill_hdr(s.view, &req.hdr);
    req.file = file;
    view_getattr_reply_t rep{};
    const tbs_status_t st = outcome(view_client_call(s.view, VIEW_PROC_GETATTR, "getattr", (xdrproc_t)xdr_view_getattr_req_t, &req,
                                                     (xdrproc_t)xdr_view_getattr_reply_t, &rep),
                                    rep.hdr);
    if (st == 0) {
        printf("attributes of %s:\n", path.c_str());
        print_attrs(rep.vstat);
    }
    view_client_freeres((xdrproc_t)xdr_view_getattr_reply_t, &rep);
    return st == 0 || failed("getattr of " + path, st);
}

bool cmd_ls(session_t &s, const std::string &path)
{
    view_fhandle_t dir{};
    if (!walk(s, split(path), false, &dir))
        return false;
    printf("listing of %s:\n", path.c_str());
    uint32_t cookie = 0;
    for (;;) {
        view_readdir_req_t req{};
        view_client_fill_hdr(s.view, &req.hdr);
        req.dir = dir;
        req.cookie = cookie;
        req.size = READ_SIZE;
        view_readdir_reply_t rep{};
        rep.size = READ_SIZE; // the decoder allocates this much
        rep.cursor = cookie;
        tbs_status_t st = outcome(view_client_call(s.view, VIEW_PROC_READDIR, "readdir", (xdrproc_t)xdr_view_readdir_req_t, &req,
                                                   (xdrproc_t)xdr_view_readdir_reply_t, &rep),
                                  rep.hdr);
        for (size_t off = 0; st == 0 && off < rep.used;) {
            view_readdir_ent_t e{};
            const char *name = nullptr;
            size_t name_len = 0;
            const size_t len = view_readdir_unpack(rep.buffer + off, rep.used - off, &e, &name, &name_len);
            if (len == 0) {
                st = TBS_ST_TIMEOUT; // the decoder checked the stream; a bad entry here is a fault of ours
                break;
            }
            printf("  %s\n", name);
            off += len;
        }
        const bool more = st == 0 && !rep.eof && rep.used > 0 && rep.cursor != cookie;
        const bool stuck = st == 0 && !rep.eof && !more;
        cookie = rep.cursor;
        view_client_freeres((xdrproc_t)xdr_view_readdir_reply_t, &rep);
        if (st != 0)
            return failed("readdir of " + path, st);
        if (stuck)
            return failed("readdir of " + path + " (no progress)", TBS_ST_TIMEOUT);
        if (!more)
            return true;
    }
}

// The directory of path and its last name: true with both.
bool parent_of(session_t &s, const std::string &path, view_fhandle_t *dir, std::string *name)
{
    std::vector<std::string> names = split(path);
    if (names.empty()) {
        fprintf(stderr, "%s: %s names no entry\n", prog.c_str(), path.c_str());
        return false;
    }
    *name = names.back();
    names.pop_back();
    return walk(s, names, false, dir);
}

// Writes text and a newline into the container at the relative path in the
// view's storage: false when it cannot.
bool write_container(session_t &s, const std::string &container, const std::string &text)
{
    std::string dir;
    if (!view_storage(s, &dir))
        return false;
    const std::string file = dir + "/" + container;
    FILE *out = fopen(file.c_str(), "w");
    if (out == nullptr) {
        fprintf(stderr, "%s: cannot write %s: %s\n", prog.c_str(), file.c_str(), strerror(errno));
        return false;
    }
    const bool ok = fprintf(out, "%s\n", text.c_str()) >= 0;
    if (fclose(out) != 0 || !ok) {
        fprintf(stderr, "%s: cannot write %s: %s\n", prog.c_str(), file.c_str(), strerror(errno));
        return false;
    }
    printf("wrote %zu bytes into it\n", text.size() + 1);
    return true;
}

bool cmd_create(session_t &s, const std::string &path, const char *text)
{
    view_fhandle_t dir{};
    std::string name;
    if (!parent_of(s, path, &dir, &name))
        return false;
    view_create_req_t req{};
    view_client_fill_hdr(s.view, &req.hdr);
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    req.sattr.mask = VIEW_SATTR_TYPE | VIEW_SATTR_MODE;
    req.sattr.type = TBS_FTYPE_REG;
    req.sattr.mode = 0644;
    req.path_limit = PATH_LIMIT;
    view_create_reply_t rep{};
    const tbs_status_t st = outcome(view_client_call(s.view, VIEW_PROC_CREATE, "create", (xdrproc_t)xdr_view_create_req_t, &req,
                                                     (xdrproc_t)xdr_view_create_reply_t, &rep),
                                    rep.hdr);
    const std::string container = st == 0 && rep.path != nullptr ? rep.path : "";
    if (st == 0)
        printf("created %s, its data in %s\n", path.c_str(), container.empty() ? "(no container)" : container.c_str());
    view_client_freeres((xdrproc_t)xdr_view_create_reply_t, &rep);
    if (st != 0)
        return failed("create of " + path, st);
    return text == nullptr || write_container(s, container, text);
}

bool cmd_rm(session_t &s, const std::string &path)
{
    view_fhandle_t dir{};
    std::string name;
    if (!parent_of(s, path, &dir, &name))
        return false;
    view_dir_req_t req{};
    view_client_fill_hdr(s.view, &req.hdr);
    req.dir = dir;
    req.name = const_cast<char *>(name.c_str());
    view_dir_mod_reply_t rep{};
    const tbs_status_t st = outcome(view_client_call(s.view, VIEW_PROC_REMOVE, "remove", (xdrproc_t)xdr_view_dir_req_t, &req,
                                                     (xdrproc_t)xdr_view_dir_mod_reply_t, &rep),
                                    rep.hdr);
    if (st == 0)
        printf("removed %s\n", path.c_str());
    view_client_freeres((xdrproc_t)xdr_view_dir_mod_reply_t, &rep);
    return st == 0 || failed("remove of " + path, st);
}

// Prints up to CAT_LINES lines of the file, each indented; false when it
// cannot be read.
bool print_head(const std::string &file)
{
    FILE *in = fopen(file.c_str(), "r");
    if (in == nullptr) {
        fprintf(stderr, "%s: cannot read %s: %s\n", prog.c_str(), file.c_str(), strerror(errno));
        return false;
    }
    char line[4096];
    int shown = 0;
    bool at_start = true;
    while (shown < CAT_LINES && fgets(line, sizeof line, in) != nullptr) {
        if (at_start)
            fputs("  | ", stdout);
        fputs(line, stdout);
        at_start = strchr(line, '\n') != nullptr;
        if (at_start)
            shown++;
    }
    if (!at_start)
        putchar('\n');
    if (shown == CAT_LINES && fgets(line, sizeof line, in) != nullptr)
        printf("  | ...\n");
    fclose(in);
    return true;
}

bool cmd_cat(session_t &s, const std::string &path)
{
    view_fhandle_t file{};
    if (!walk(s, split(path), false, &file))
        return false;
    view_readlink_req_t req{};
    view_client_fill_hdr(s.view, &req.hdr);
    req.file = file;
    req.limit = PATH_LIMIT;
    view_cltxt_reply_t rep{};
    const tbs_status_t st = outcome(view_client_call(s.view, VIEW_PROC_CLTXT, "cltxt", (xdrproc_t)xdr_view_readlink_req_t, &req,
                                                     (xdrproc_t)xdr_view_cltxt_reply_t, &rep),
                                    rep.hdr);
    std::string container = st == 0 && rep.path != nullptr ? rep.path : "";
    const bool in_vob = rep.in_vob != 0;
    view_client_freeres((xdrproc_t)xdr_view_cltxt_reply_t, &rep);
    if (st != 0)
        return failed("cleartext of " + path, st);
    // A repository container is named below the replica's storage, a
    // view-private one below the view's.
    std::string base = s.storage;
    if (!in_vob && !view_storage(s, &base))
        return false;
    const std::string file_name = base + "/" + container;
    printf("cleartext of %s: %s (%s)\n", path.c_str(), container.c_str(),
           in_vob ? "in the repository's storage" : "in the view's storage");
    return print_head(file_name);
}

// Procedure 40 (dump, forced: a database of the current schema is dumped
// too) or 41 (load from the dump files).
bool cmd_dump_load(session_t &s, bool dump)
{
    view_recover_req_t req{};
    view_client_fill_hdr(s.view, &req.hdr);
    req.force = dump ? 1 : 0;
    view_null_reply_t rep{};
    const char *name = dump ? "dump" : "load";
    const tbs_status_t st = outcome(view_client_call(s.view, dump ? VIEW_PROC_DUMP : VIEW_PROC_LOAD, name, (xdrproc_t)xdr_view_recover_req_t,
                                                     &req, (xdrproc_t)xdr_view_null_reply_t, &rep),
                                    rep.hdr);
    if (st == 0)
        printf(dump ? "the view's database is dumped\n" : "the view's database is loaded from its dump\n");
    view_client_freeres((xdrproc_t)xdr_view_null_reply_t, &rep);
    return st == 0 || failed(std::string(name) + " of the view's database", st);
}

std::string shown(const char *text);
std::string temporary_log(const view_where_t &w, long uid);

// Contact, then procedure 62 for one repository: a server that answers both
// serves the view. A temporary server (1036) and a database that needs
// recovery (1022) answer contact only.
bool cmd_check(session_t &s, const char *tag)
{
    view_contact_req_t req{};
    view_client_fill_hdr(s.view, &req.hdr);
    req.version = VIEW_PROTOCOL_CURRENT;
    view_contact_reply_t rep{};
    tbs_status_t st = outcome(view_client_call(s.view, VIEW_PROC_CONTACT, "contact", (xdrproc_t)xdr_view_contact_req_t,
                                               &req, (xdrproc_t)xdr_view_contact_reply_t, &rep),
                              rep.hdr);
    char uuid[TBS_UUID_STR_LEN];
    tbs_uuid_to_str(&rep.view_uuid, uuid);
    view_client_freeres((xdrproc_t)xdr_view_contact_reply_t, &rep);
    if (st != 0)
        return failed(std::string("contact with the server of view ") + tag, st);
    printf("the server of view %s answers (view uuid %s)\n", tag, uuid);
    tbs_uuid_t one;
    uint32_t count = 0, next = 0;
    int end = 0;
    st = view_inventory_vobs(s.view, 0, 0, 1, &one, &count, &next, &end);
    if (st == TBS_ST_VIEW_STORAGE_UNAVAILABLE) {
        view_where_t w{};
        locbroker_server_info_t servers[LOCBROKER_MAX_SOCKS];
        const bool known = view_where_by_tag(tag, &w) == 0 && view_live_servers(&w, servers) > 0;
        const std::string log = known ? " " + shown(temporary_log(w, servers[0].uid).c_str()) : "";
        fprintf(stderr, "%s: it is a temporary server: the view cannot be served, and its log%s says why\n",
                prog.c_str(), log.c_str());
        return false;
    }
    if (st != 0)
        return failed(std::string("the view ") + tag, st);
    printf("it serves the view\n");
    return true;
}

bool cmd_exit(session_t &s)
{
    view_null_req_t req{};
    view_client_fill_hdr(s.view, &req.hdr);
    view_null_reply_t rep{};
    const tbs_status_t st = outcome(view_client_call(s.view, VIEW_PROC_EXIT, "server exit", (xdrproc_t)xdr_view_null_req_t, &req,
                                                     (xdrproc_t)xdr_view_null_reply_t, &rep),
                                    rep.hdr);
    if (st == 0)
        printf("the server is exiting\n");
    view_client_freeres((xdrproc_t)xdr_view_null_reply_t, &rep);
    return st == 0 || failed("server exit", st);
}

// While it lives, the process's effective identity is the view owner's
// (the owner of its storage directory, its group, no other group) when root
// runs the tool for a view of another user's, so that root reads for that
// view no file its owner could not read: what the view is sent ends in its
// owner's files. The real ids stay root's, so the destructor takes root's
// identity back. ok() is false when the owner cannot be told or taken on.
class as_view_owner {
public:
    explicit as_view_owner(const char *tag)
    {
        if (geteuid() != 0)
            return;
        view_where_t w{};
        struct stat st {};
        if (view_where_by_tag(tag, &w) != 0 || w.storage[0] == '\0' || stat(w.storage, &st) != 0) {
            ok_ = false;
            return;
        }
        if (st.st_uid == 0)
            return;
        saved_ = getgroups((int)(sizeof groups_ / sizeof groups_[0]), groups_);
        const gid_t gid = st.st_gid;
        if (saved_ < 0 || setgroups(1, &gid) != 0 || setegid(gid) != 0 || seteuid(st.st_uid) != 0) {
            restore();
            ok_ = false;
            return;
        }
        switched_ = true;
    }
    ~as_view_owner()
    {
        if (switched_)
            restore();
    }
    as_view_owner(const as_view_owner &) = delete;
    as_view_owner &operator=(const as_view_owner &) = delete;
    bool ok() const { return ok_; }

private:
    void restore()
    {
        if (seteuid(0) != 0 || setegid(0) != 0 || (saved_ >= 0 && setgroups((size_t)saved_, groups_) != 0))
            pfm_assert_fail("the identity of root taken back", __FILE__, __LINE__);
    }
    bool ok_ = true, switched_ = false;
    int saved_ = -1;
    gid_t groups_[64]{};
};

// Procedure 95: the config spec in file, in its compiled form (as the view
// keeps it in .compiled_spec), stored by the server as the view's spec and
// its compiled form, and installed. The file is read here, as the caller
// (root: as the view's owner, as_view_owner), and only its text is sent: no
// path of the caller's reaches the server. False, said, when the file
// cannot be read, is not a regular file or is larger than SPEC_LIMIT, or
// when the server refuses the spec.
bool cmd_setcs(session_t &s, const char *tag, const std::string &file)
{
    int fd = -1;
    errno = 0;
    {
        const as_view_owner owner(tag);
        if (!owner.ok()) {
            fprintf(stderr, "%s: cannot read %s as the owner of view %s: %s\n", prog.c_str(), file.c_str(),
                    shown(tag).c_str(), errno != 0 ? strerror(errno) : "the owner is not known");
            return false;
        }
        fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    if (fd < 0) {
        fprintf(stderr, "%s: cannot read %s: %s\n", prog.c_str(), file.c_str(), strerror(errno));
        return false;
    }
    struct stat st {};
    std::string text;
    std::string wrong = fstat(fd, &st) != 0         ? strerror(errno)
                        : !S_ISREG(st.st_mode)      ? "not a regular file"
                        : st.st_size > SPEC_LIMIT   ? "larger than a config spec may be (1 MiB)"
                                                    : "";
    char buf[8192];
    while (wrong.empty()) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            wrong = strerror(errno);
        else if (n == 0)
            break;
        else if ((off_t)(text.size() + (size_t)n) > SPEC_LIMIT)
            wrong = "larger than a config spec may be (1 MiB)";
        else
            text.append(buf, (size_t)n);
    }
    close(fd);
    if (wrong.empty() && text.find('\0') != std::string::npos)
        wrong = "it holds a NUL byte: not a config spec";
    if (!wrong.empty()) {
        fprintf(stderr, "%s: cannot use %s: %s\n", prog.c_str(), file.c_str(), wrong.c_str());
        return false;
    }
    view_set_config_spec_req_t req{};
    view_client_fill_hdr(s.view, &req.hdr);
    req.spec = const_cast<char *>(text.c_str());
    req.compiled = const_cast<char *>(text.c_str());
    req.flags = 0;
    view_null_reply_t rep{};
    const tbs_status_t rst = outcome(view_client_call(s.view, VIEW_PROC_SET_CONFIG_SPEC, "set config spec",
                                                      (xdrproc_t)xdr_view_set_config_spec_req_t, &req,
                                                      (xdrproc_t)xdr_view_null_reply_t, &rep),
                                     rep.hdr);
    if (rst == 0)
        printf("the view's config spec is set from %s\n", file.c_str());
    view_client_freeres((xdrproc_t)xdr_view_null_reply_t, &rep);
    return rst == 0 || failed("set config spec from " + file, rst);
}

// "tcp 127.0.0.1:40001, udp ..." for a server's recorded addresses.
std::string addresses_text(const locbroker_server_info_t &s)
{
    std::string text;
    for (int i = 0; i < s.count; i++)
        text += std::string(i > 0 ? ", " : "") + s.socks[i].proto + " " + s.socks[i].address + ":" +
                std::to_string(s.socks[i].port);
    return text;
}

// Text from the registry or a record, shown with control characters escaped.
std::string shown(const char *text)
{
    std::vector<char> buf(4 * strlen(text) + 1);
    return strutl_escape_ctl(buf.data(), text, buf.size());
}

// The log that says why a temporary server of the view at w, running as
// uid, stands in for it: the log of the user it started as. A server
// started as root names its log as the storage directory's owner before it
// gives up its privileges (to nobody's, for a view of root's); any other
// user's is that user's own. view_log for the owner of the host's log
// directory, else view_log.<uid>, as the servers name theirs.
std::string temporary_log(const view_where_t &w, long uid)
{
    struct stat st {};
    const passwd *nobody = getpwnam("nobody");
    if (uid == (nobody != nullptr ? (long)nobody->pw_uid : 65534L) && w.storage[0] != '\0' && stat(w.storage, &st) == 0)
        uid = (long)st.st_uid;
    char dir[KS_PRODUCT_DIR_SIZE];
    ks_hostdata_dir(dir, "log", nullptr);
    std::string log = std::string(dir) + "/view_log";
    if (stat(dir, &st) != 0 || (long)st.st_uid != uid)
        log += "." + std::to_string(uid);
    return log;
}

// Why the server of the view tagged tag could not be had (failed_connect:
// why no connection was made, when one was tried; timed_out: a call got no
// answer in time): said with what to do; the exit status that tells it.
int not_reached(const char *tag, const ks_rpc_createerr_t *failed_connect, bool timed_out = false)
{
    const char *p = prog.c_str();
    const std::string t = shown(tag);
    view_unreached_info_t why;
    view_why_unreached(tag, failed_connect, timed_out, &why);
    const locbroker_server_info_t &s = why.server;
    switch (why.kind) {
    case VIEW_UNREACHED_NO_SUCH_TAG:
        fprintf(stderr, "%s: no view is registered under the tag %s on this host (%s list shows the views that are)\n",
                p, t.c_str(), p);
        return EXIT_NO_SUCH_TAG;
    case VIEW_UNREACHED_REGISTRY:
        failed(std::string("the server of view ") + tag, why.status);
        return 1;
    case VIEW_UNREACHED_NOT_RUNNING: {
        const std::string where = why.where.storage[0] != '\0' ? shown(why.where.storage) : std::string("its storage directory");
        fprintf(stderr, "%s: view %s is registered (storage %s), but its server is not running: start it (lensd %s, or its lensd@ unit)\n",
                p, t.c_str(), where.c_str(), where.c_str());
        return EXIT_NOT_RUNNING;
    }
    case VIEW_UNREACHED_TEMPORARY: {
        // Its port record is another user's, so no call goes to it: it is
        // stopped by its pid (it stops by itself after 720 s).
        const std::string stop = command == "exit" ? "; stop it with kill -TERM " + std::to_string(s.pid) +
                                                         " (as root or its user), or let it stop by itself"
                                                   : "";
        fprintf(stderr,
                "%s: view %s is not served: a temporary server runs for it (pid %ld, as uid %ld), and its log %s "
                "says why%s\n",
                p, t.c_str(), s.pid, s.uid, shown(temporary_log(why.where, s.uid).c_str()).c_str(), stop.c_str());
        return 1;
    }
    case VIEW_UNREACHED_NOT_ANSWERING: {
        const std::string pid = why.servers > 0 ? " (pid " + std::to_string(s.pid) + ")" : "";
        fprintf(stderr,
                "%s: the server of view %s%s runs but does not answer within %d seconds: it is stopped, hung or busy; its "
                "log may say why (ask again later, give it longer with --timeout, or restart it)\n",
                p, t.c_str(), pid.c_str(), timeout_seconds);
        return EXIT_NOT_ANSWERING;
    }
    case VIEW_UNREACHED_NO_CONNECTION:
        fprintf(stderr, "%s: the server of view %s runs (pid %ld) but does not take connections: %s\n", p, t.c_str(),
                s.pid, why.why);
        return EXIT_UNREACHABLE;
    case VIEW_UNREACHED_OTHER_HOST:
        break;
    }
    fprintf(stderr,
            "%s: the server of view %s runs (pid %ld on host %s) but cannot be reached from here: it listens on %s "
            "only; to serve other hosts, start it with VLM_LISTEN_ADDRESSES naming an address they reach\n",
            p, t.c_str(), s.pid, shown(s.host).c_str(), addresses_text(s).c_str());
    return EXIT_UNREACHABLE;
}

// A JSON string of text (bytes above 0x7f passed as they are).
std::string json(const std::string &text)
{
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

// A view as the list shows it.
struct listed_t {
    std::string tag, uuid, owner;
    long uid = -1;
    view_where_t where{};
    int count = 0;                    // live servers found for it
    locbroker_server_info_t server{}; // the first of them
    const char *state = "stopped";
};

// What the view's database waits for, as the storage's state file and the
// mark of a recovery under way say, when its server refuses requests with
// "view database needs recovery": "dumped" (a dump asked for, waiting for
// its load) or "needs-recovery" (a recovery due or under way, or the files
// cannot be read).
const char *unavailable_state(const std::string &storage)
{
    char letter = '\0';
    if (FILE *in = fopen((storage + "/" DB_STATE_FILE).c_str(), "re")) {
        letter = (char)fgetc(in);
        fclose(in);
    }
    const bool recovering = access((storage + "/" DB_RECOVERING_FILE).c_str(), F_OK) == 0;
    return db_state_of_letter(letter) == db_state_t::dumped && !recovering ? "dumped" : "needs-recovery";
}

// Whether the server of the view tagged tag serves it, asked within the
// time-out (procedure 62, which a temporary server and a database that
// waits for a rebuild refuse): "running", "temporary", "dumped" or
// "needs-recovery" (unavailable_state), "hung" when it took the connection
// but gave no answer in time, "unreachable" when no connection could be
// made or kept.
const char *probe(const std::string &tag, const std::string &storage)
{
    view_client_h_t h = nullptr;
    if (view_get_handle_by_tag(tag.c_str(), 1, &h) != 0)
        return "unreachable";
    h->quiet = true;
    tbs_uuid_t one;
    uint32_t got = 0, next = 0;
    int end = 0;
    const tbs_status_t st = view_inventory_vobs(h, 0, 0, 1, &one, &got, &next, &end);
    const char *state = h->last_rpc == RPC_TIMEDOUT                 ? "hung"
                        : h->last_rpc != RPC_SUCCESS                ? "unreachable"
                        : st == TBS_ST_VIEW_STORAGE_UNAVAILABLE     ? "temporary"
                        : st == TBS_ST_VIEWDB_NEEDS_RECOVERY        ? unavailable_state(storage)
                                                                    : "running";
    view_free_handle(h);
    return state;
}

// check --wait: until the view's server answers, or wait_s seconds have
// passed on the loop's clock, asks again every WAIT_PAUSE_MS while no
// server runs yet, none can be reached or none answers. What comes of a
// server that answers (it serves the view, is temporary, or its database
// waits) does not change by waiting, nor does a tag no view has, or a
// temporary server of another user's: those end the wait at once. The
// check itself, which says what it finds, follows.
void wait_for_answer(const char *tag, int wait_s)
{
    const int64_t deadline = rt_mono_ms() + (int64_t)wait_s * 1000;
    for (;;) {
        view_where_t w{};
        (void)view_where_by_tag(tag, &w); // its storage, "" when none is registered
        const char *state = probe(tag, w.storage);
        if (strcmp(state, "hung") != 0 && strcmp(state, "unreachable") != 0)
            return;
        view_unreached_info_t why;
        view_why_unreached(tag, nullptr, false, &why);
        if (why.kind == VIEW_UNREACHED_NO_SUCH_TAG || why.kind == VIEW_UNREACHED_TEMPORARY ||
            why.kind == VIEW_UNREACHED_REGISTRY)
            return;
        if (rt_mono_ms() >= deadline)
            return;
        const date_clock_t *clock = rt_get_clock();
        clock->sleep_ms(clock, WAIT_PAUSE_MS);
    }
}

void *probe_thread(void *arg)
{
    auto *row = static_cast<listed_t *>(arg);
    row->state = probe(row->tag, row->where.storage);
    return nullptr;
}

// The views registered on this host, each with its first live server: rows
// in the registry's order (those without a believed tag or object record
// left out). False when the registry cannot be read.
bool registered_views(std::vector<listed_t> *rows)
{
    constexpr size_t MAX_VIEWS = 100000;
    std::vector<tbs_uuid_t> keys(MAX_VIEWS);
    size_t n = 0;
    const tbs_status_t st = rgy_list_uuids(RGY_CLASS_VIEW_TAG, keys.data(), keys.size(), &n);
    if (st != 0)
        return failed("the registry's view tags", st);
    for (size_t i = 0; i < n; i++) {
        char tag[256];
        if (rgy_getstring_by_uuid(RGY_CLASS_VIEW_TAG, 0, RGY_KEY_VIEW_UUID, &keys[i], RGY_FIELD_TAG, sizeof tag, tag) != 0 ||
            tag[0] == '\0')
            continue; // not believed, or no tag
        listed_t row;
        if (view_where_by_uuid(&keys[i], &row.where) != 0 || row.where.storage[0] == '\0')
            continue;
        const view_where_t &w = row.where;
        row.tag = tag;
        char uuid[TBS_UUID_STR_LEN];
        row.uuid = tbs_uuid_to_str(&keys[i], uuid);
        struct stat st_dir;
        const bool local = w.owner_path[0] != '\0' && strcmp(w.owner_path, w.storage) == 0;
        row.uid = local && stat(w.storage, &st_dir) == 0 ? (long)st_dir.st_uid : -1;
        row.owner = row.uid >= 0 ? std::to_string(row.uid) : "?";
        if (row.uid >= 0)
            if (const passwd *pw = getpwuid((uid_t)row.uid); pw != nullptr)
                row.owner = pw->pw_name;
        locbroker_server_info_t servers[LOCBROKER_MAX_SOCKS];
        row.count = view_live_servers(&w, servers);
        if (row.count > 0) {
            row.server = servers[0];
            // A server another user runs for the view does not serve it.
            row.state = row.server.believed ? "" : "temporary";
        }
        rows->push_back(row);
    }
    return true;
}

// One line per view registered on this host (or with as_json a JSON array
// of objects): tag, owner, storage and state. Every running server is asked
// at once whether it serves the view, each within the time-out, so that a
// temporary one, one whose database waits, one that does not answer and one
// that cannot be reached each show as such, and the list is whole within the
// time-out however many do not answer. The exit status: 0 when every view
// listed is served (none listed too), EXIT_NOT_ALL_SERVED when one is not, 1
// when the registry cannot be read.
int cmd_list(bool as_json)
{
    std::vector<listed_t> rows;
    if (!registered_views(&rows))
        return 1;
    std::vector<std::pair<vlthread_t, bool>> probes(rows.size(), {vlthread_t{}, false});
    for (size_t i = 0; i < rows.size(); i++) {
        if (rows[i].state[0] != '\0')
            continue;
        probes[i].second = vlthread_create(&probes[i].first, nullptr, probe_thread, &rows[i]) == 0;
        if (!probes[i].second)
            rows[i].state = probe(rows[i].tag, rows[i].where.storage); // no thread to be had: asked here, still within the time-out
    }
    for (auto &[tid, started] : probes)
        if (started)
            (void)vlthread_join(tid, nullptr);
    if (as_json)
        printf("[");
    bool first = true;
    for (const listed_t &row : rows) {
        const view_where_t &w = row.where;
        const locbroker_server_info_t &server = row.server;
        if (as_json) {
            printf("%s\n  {\"tag\": %s, \"uuid\": %s, \"owner\": %s, \"uid\": %ld, \"storage\": %s, \"host\": %s, "
                   "\"state\": %s",
                   first ? "" : ",", json(row.tag).c_str(), json(row.uuid).c_str(),
                   row.uid >= 0 ? json(row.owner).c_str() : "null", row.uid, json(w.storage).c_str(), json(w.host).c_str(),
                   json(row.state).c_str());
            if (row.count > 0) {
                printf(", \"pid\": %ld, \"addresses\": [", server.pid);
                for (int a = 0; a < server.count; a++)
                    printf("%s{\"proto\": %s, \"address\": %s, \"port\": %u}", a > 0 ? ", " : "",
                           json(server.socks[a].proto).c_str(), json(server.socks[a].address).c_str(),
                           server.socks[a].port);
                printf("]");
            }
            printf("}");
        } else {
            printf("%s %s %s %s", shown(row.tag.c_str()).c_str(), shown(row.owner.c_str()).c_str(),
                   shown(w.storage).c_str(), row.state);
            if (row.count > 0)
                printf(" pid %ld %s", server.pid, addresses_text(server).c_str());
            printf("\n");
        }
        first = false;
    }
    if (as_json)
        printf("%s]\n", first ? "" : "\n");
    for (const listed_t &row : rows)
        if (strcmp(row.state, "running") != 0)
            return EXIT_NOT_ALL_SERVED;
    return 0;
}

// --- reopen-logs: the rotation's signal, to the servers the tools believe ---

// Whether process pid runs the view server: its program file is named lensd
// (one since replaced or removed too). False with *err set when that
// cannot be told (another user's process, to anyone but root), else 0.
bool runs_lensd(long pid, int *err)
{
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/%ld/exe", pid);
    const ssize_t n = readlink(link, target, sizeof target);
    *err = n < 0 && (errno == EACCES || errno == EPERM) ? errno : 0;
    if (n <= 0 || (size_t)n >= sizeof target)
        return false;
    std::string exe(target, (size_t)n);
    constexpr std::string_view gone = " (deleted)";
    if (exe.size() > gone.size() && exe.compare(exe.size() - gone.size(), gone.size(), gone) == 0)
        exe.resize(exe.size() - gone.size());
    return exe.substr(exe.rfind('/') + 1) == "lensd";
}

// Whether the view's believed servers on this host (root's records or its
// owner's, each naming a live process that wrote it) still count pid among
// them.
bool believed_here(const view_where_t &w, long pid)
{
    locbroker_server_info_t servers[LOCBROKER_MAX_SOCKS];
    const int count = view_live_servers(&w, servers);
    for (int i = 0; i < count; i++)
        if (servers[i].pid == pid && servers[i].believed && fileutl_hostnames_equal(servers[i].host, sysutl_myhostname()))
            return true;
    return false;
}

// Sends SIGHUP, which makes lensd reopen its log, to every view server of
// this host that the tools believe: a live process named by a believed
// port record of a registered view, that runs lensd. The process is held
// by a descriptor (pidfd) before it is looked at, so that a pid reused
// meanwhile is never signalled; a record naming anything else is said and
// passed over. One line a server signalled. True when every believed lensd
// was signalled; false when one could not be, or the registry cannot be read.
bool cmd_reopen_logs()
{
    std::vector<listed_t> rows;
    if (!registered_views(&rows))
        return false;
    bool ok = true;
    for (const listed_t &row : rows) {
        locbroker_server_info_t servers[LOCBROKER_MAX_SOCKS];
        const int count = view_live_servers(&row.where, servers);
        for (int i = 0; i < count; i++) {
            const locbroker_server_info_t &s = servers[i];
            if (!s.believed || !fileutl_hostnames_equal(s.host, sysutl_myhostname()) || s.pid <= 0)
                continue;
            const int pidfd = (int)syscall(SYS_pidfd_open, (pid_t)s.pid, 0);
            if (pidfd < 0)
                continue; // gone since
            const std::string t = shown(row.tag.c_str());
            int err = 0;
            const bool believed = believed_here(row.where, s.pid);
            const bool lensd = believed && runs_lensd(s.pid, &err);
            if (!believed) {
                // Ended since, its pid perhaps another process's now.
            } else if (err != 0) {
                fprintf(stderr, "%s: cannot tell whether pid %ld of view %s runs lensd (%s): not signalled\n",
                        prog.c_str(), s.pid, t.c_str(), strerror(err));
                ok = false;
            } else if (!lensd) {
                fprintf(stderr, "%s: the port record of view %s names pid %ld, which does not run lensd: not signalled\n",
                        prog.c_str(), t.c_str(), s.pid);
            } else if (syscall(SYS_pidfd_send_signal, pidfd, SIGHUP, nullptr, 0) == 0) {
                printf("the server of view %s (pid %ld) reopens its log\n", t.c_str(), s.pid);
            } else if (errno != ESRCH) {
                fprintf(stderr, "%s: cannot signal the server of view %s (pid %ld): %s\n", prog.c_str(), t.c_str(),
                        s.pid, strerror(errno));
                ok = false;
            }
            close(pidfd);
        }
    }
    return ok;
}

bool is_view_cmd(const std::string &c)
{
    return c == "check" || c == "exit" || c == "dump" || c == "load" || c == "setcs";
}
bool is_path_cmd(const std::string &c) { return c == "stat" || c == "ls" || c == "create" || c == "rm" || c == "cat"; }

// Whether the command line asks for the list: "list" alone or with "--json"
// (a view tagged list is still reached by "list check" and the like).
bool is_list(int argc, char **argv)
{
    return argc >= 2 && strcmp(argv[1], "list") == 0 && (argc == 2 || (argc == 3 && strcmp(argv[2], "--json") == 0));
}

// Whether the command line asks to reopen the servers' logs: "reopen-logs" alone.
bool is_reopen_logs(int argc, char **argv) { return argc == 2 && strcmp(argv[1], "reopen-logs") == 0; }

// What is wrong with a command line, "" when nothing is. The short form
// names a view-wide command right after the tag; the long form a replica,
// its storage and a command (exit, or one on a PATH).
std::string check_args(int argc, char **argv)
{
    if (is_list(argc, argv) || is_reopen_logs(argc, argv))
        return "";
    if (argc < 3)
        return argc < 2 ? "no view tag and command given" : "no command given after the view tag";
    const std::string first = argv[2];
    if (first == "check" && argc >= 4 && strcmp(argv[3], "--wait") == 0)
        return argc == 4 ? "--wait needs a number of seconds" : argc == 5 ? "" : "too many arguments after --wait SECONDS";
    if (first == "setcs")
        return argc == 3 ? "setcs needs a FILE" : argc == 4 ? "" : "too many arguments after setcs FILE";
    if (is_view_cmd(first))
        return argc == 3 ? "" : "too many arguments after " + first;
    if (argc < 5)
        return is_path_cmd(first) ? first + " needs REPLICA-UUID STORAGE before it" : "unknown command " + first;
    const std::string cmd = argv[4];
    if (cmd == "exit")
        return argc == 5 ? "" : "too many arguments after exit";
    if (is_view_cmd(cmd))
        return cmd + " concerns the whole view: give it right after the view tag";
    if (!is_path_cmd(cmd))
        return "unknown command " + cmd;
    if (argc == 5)
        return cmd + " needs a PATH";
    return argc == 6 || (cmd == "create" && argc == 7) ? "" : "too many arguments after " + cmd + " PATH";
}

// A whole number of seconds, 1 to 86400, from text; 0 when it is none.
int seconds_of(const std::string &text)
{
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text.c_str(), &end, 10);
    return errno != 0 || text.empty() || *end != '\0' || v < 1 || v > 86400 ? 0 : (int)v;
}

// Takes a leading "--timeout SECONDS" (or "--timeout=SECONDS") out of the
// command line into timeout_seconds: "" when there is none or it is good
// (*given tells which), else what is wrong.
std::string take_timeout(std::vector<char *> *args, bool *given)
{
    *given = false;
    if (args->size() < 2)
        return "";
    const std::string first = (*args)[1];
    std::string value;
    size_t taken = 0;
    if (first == "--timeout") {
        if (args->size() < 3)
            return "--timeout needs a number of seconds";
        value = (*args)[2];
        taken = 2;
    } else if (first.rfind("--timeout=", 0) == 0) {
        value = first.substr(10);
        taken = 1;
    } else {
        return "";
    }
    const int v = seconds_of(value);
    if (v == 0)
        return "bad value for --timeout: " + value + " (a whole number of seconds, 1 to 86400)";
    timeout_seconds = v;
    *given = true;
    args->erase(args->begin() + 1, args->begin() + 1 + (long)taken);
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    pfm_init();
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        const char *slash = strrchr(argv[0], '/');
        prog = slash != nullptr ? slash + 1 : argv[0];
    }
    imsg_set_app_name(prog.c_str());
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))
        return usage("");
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        char version[TBS_VERID_SIZE];
        printf("%s\n", tbs_sprintf_version(version, prog.c_str(), TBS_BUILD_STAMP));
        return 0;
    }
    std::vector<char *> args(argv, argv + argc);
    bool timeout_given = false;
    std::string wrong = take_timeout(&args, &timeout_given);
    argc = (int)args.size();
    args.push_back(nullptr);
    argv = args.data();
    if (wrong.empty())
        wrong = check_args(argc, argv);
    if (!wrong.empty())
        return usage(wrong);
    if (rt_set_clock_file(getenv(CLOCK_EV)) != 0)
        fprintf(stderr, "%s: %s names no readable clock file\n", prog.c_str(), CLOCK_EV);
    if (is_reopen_logs(argc, argv)) {
        const bool ok = cmd_reopen_logs();
        fflush(stdout);
        pfm_exit(ok ? 0 : 1);
        return ok ? 0 : 1;
    }
    if (is_list(argc, argv)) {
        view_client_set_default_timeout(timeout_seconds);
        const int status = cmd_list(argc == 3);
        fflush(stdout);
        pfm_exit(status);
        return status;
    }
    const bool short_form = is_view_cmd(argv[2]);
    const std::string cmd = argv[short_form ? 2 : 4];
    command = cmd;
    const int wait_s = cmd == "check" && argc == 5 ? seconds_of(argv[4]) : -1;
    if (wait_s == 0)
        return usage(std::string("bad value for --wait: ") + argv[4] + " (a whole number of seconds, 1 to 86400)");
    if (!timeout_given && (cmd == "dump" || cmd == "load"))
        timeout_seconds = REBUILD_TIMEOUT;
    view_client_set_default_timeout(timeout_seconds);
    const bool with_text = cmd == "create" && argc == 7;
    session_t s{nullptr, {}, short_form ? "" : argv[3]};
    if (wait_s > 0)
        wait_for_answer(argv[1], wait_s);
    if (!short_form && tbs_str_to_uuid(argv[2], &s.replica) != 0) {
        fprintf(stderr, "%s: %s is no replica uuid\n", prog.c_str(), argv[2]);
        return 2;
    }
    const tbs_status_t st = view_get_handle_by_tag(argv[1], 1, &s.view);
    if (st != 0) {
        const ks_rpc_createerr_t failed_connect = *ks_rpc_get_createerr();
        const int status = not_reached(argv[1], st == TBS_ST_TIMEOUT ? &failed_connect : nullptr);
        pfm_exit(status);
        return status;
    }
    const std::string path = is_view_cmd(cmd) ? "" : argv[5];
    const bool ok = cmd == "check"    ? cmd_check(s, argv[1])
                    : cmd == "exit"   ? cmd_exit(s)
                    : cmd == "dump"   ? cmd_dump_load(s, true)
                    : cmd == "load"   ? cmd_dump_load(s, false)
                    : cmd == "setcs"  ? cmd_setcs(s, argv[1], argv[3])
                    : cmd == "stat"   ? cmd_stat(s, path)
                    : cmd == "ls"     ? cmd_ls(s, path)
                    : cmd == "create" ? cmd_create(s, path, with_text ? argv[6] : nullptr)
                    : cmd == "cat"    ? cmd_cat(s, path)
                                      : cmd_rm(s, path);
    fflush(stdout);
    // A call that got no answer in time: the server runs but does not answer.
    const int status = ok ? 0 : s.view->last_rpc == RPC_TIMEDOUT ? not_reached(argv[1], nullptr, true) : 1;
    view_free_handle(s.view);
    pfm_exit(status);
    return status;
}
