// Start-up and shutdown of the view server, in the steps lensd_main lists:
// options (the command line), storage (the view's directory), identity (its
// owner's), database (the view's definition and lock), serve (registration
// of the view protocol on UDP and TCP, the idle reports and signal catchers,
// the temporary server for an unusable view, the event loop) and exit.
#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/file/fileutl_paths.h"
#include "lib/cm/cfs.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/rt.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/platform/nirpc.h"
#include "lib/platform/rgy.h"
#include "lib/platform/server_ident.h"
#include "lib/platform/svrstats.h"
#include "lib/rpc/credutl_rpc.h"
#include "lib/rpc/ks_rpc_svc.h"
#include "lib/tbs/tbs_product.h"
#include "lib/verfs/verfs.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/view_server.h"
#include "lib/view/view_def.h"
#include "lib/view/view_msg.h"
#include "lib/vob/vob_client.h"


namespace {

// The server's own start-up state: its program name, the broker's handle
// and the sockets and transports it hands over, the idle timer and its
// threshold, the clients at start-up, and the temporary server's lifetime
// in seconds (a test hook may shorten it).
char *lensd_name = nullptr;
int view_idle_threshold = 7800;
int original_clients = 0;
int lensd_zombie_lifetime = 720;
locbroker_handle_t locbroker_handle = nullptr;
int locbroker_told_busy = 0;
rt_event *idle_handle = nullptr;
locbroker_sock_rec_t socs_udp[LOCBROKER_MAX_SOCKS], socs_tcp[LOCBROKER_MAX_SOCKS];
int nsocs_udp = 0, nsocs_tcp = 0;
ks_svcxprt_t *transp_udp[LOCBROKER_MAX_SOCKS], *transp_tcp[LOCBROKER_MAX_SOCKS];
int ntransp_udp = 0, ntransp_tcp = 0;

constexpr const char *LENSD_PROG = "lensd";
constexpr int STATS_INTERVAL = 60;
// Test hook: seconds before a temporary server stops itself, in place of 720.
constexpr const char *ZOMBIE_LIFETIME_EV = "VLM_TEST_LENSD_ZOMBIE_SECONDS";
// Set (to anything but "" or "0") where a supervisor starts lensd (the
// lensd@ unit): a start that could only make a temporary server fails
// instead, so that the supervisor's state says the view is not served.
constexpr const char *NO_TEMPORARY_EV = "VLM_VIEW_NO_TEMPORARY";
// Test hook: "CLOSE,BROKEN,VALID" seconds of a repository entry's timers, in
// place of 150, 60 and 10.
constexpr const char *VOB_TIMERS_EV = "VLM_TEST_LENSD_VOB_SECONDS";

// What the start-up adds to its specified messages: the options the usage
// line leaves out, and why a temporary server is started (on the line after
// "Temporary server starting ...").
const char *const start_texts[] = {
    "  -c cachesize  bytes for the lookup caches (at least 512000)\n"
    "  -d            stay in the foreground; messages on the terminal, not in the log view_log\n"
    "  -r            serve the view read-only\n"
    "  -u viewuuid   the uuid the view must have; another view's uuid starts a temporary server\n"
    "  -lb_udp FD, -lb_tcp FD\n"
    "                listening UDP and TCP sockets handed over; without them lensd listens on the\n"
    "                addresses VLM_LISTEN_ADDRESSES names (127.0.0.1 when unset)\n"
    "  -Ver, -Version, -VerAll\n"
    "                print the version banners and exit\n",
    "Reason: the storage directory cannot be entered: %s\n",
    "Reason: the storage directory is on a soft mount\n",
    "Reason: the view belongs to host '%s', and this is host '%s'\n",
    "Reason: the uuid asked for, %s, is not the uuid in the view's .view file, %s\n",
    "Reason: lensd cannot take on the identity of the storage directory's owner: %s\n",
    "Reason: the credentials of the storage directory's owner cannot be read\n",
    "Reason: the mode of the storage directory cannot be read\n",
    "Reason: the umask was set before\n",
    "Reason: the view's registry record, .view file or .access_info file cannot be used (see the error above)\n",
    "Reason: another server, pid %ld, holds the lock on %s/.pid\n",
    "Reason: the lock file %s/.pid cannot be opened or written: %s\n",
    "Unknown option -%c\n",
    "Unknown option -%c in %s\n",
    "Option -%c needs a value\n",
    "Invalid cache size for -c: %s (a whole number of bytes is expected)\n",
    "No view storage directory given\n",
    "Unexpected argument after the view storage directory: %s\n",
    "Reason: the view is registered at %s, and this directory is not that one (a copy of the view?): start the "
    "server there, or register this directory with lensmkview\n",
};
const uint16_t start_numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
enum start_msg {
    START_MSG_OPTIONS,
    START_MSG_NO_CHDIR,
    START_MSG_SOFT_MOUNT,
    START_MSG_OTHER_HOST,
    START_MSG_OTHER_UUID,
    START_MSG_NO_IDENTITY,
    START_MSG_NO_OS_CREDS,
    START_MSG_NO_MODE,
    START_MSG_UMASK,
    START_MSG_NO_GLOBALS,
    START_MSG_LOCK_HELD,
    START_MSG_LOCK_FAILED,
    START_MSG_BAD_OPTION,
    START_MSG_BAD_OPTION_IN,
    START_MSG_NO_VALUE,
    START_MSG_BAD_CACHE,
    START_MSG_NO_DIR,
    START_MSG_STRAY_ARG,
    START_MSG_NOT_REGISTERED_HERE,
    START_MSG_COUNT
};
static_assert(sizeof start_texts / sizeof start_texts[0] == START_MSG_COUNT, "one text per index");
static_assert(sizeof start_numbers / sizeof start_numbers[0] == START_MSG_COUNT, "one number per text");
const imsg_msg_table_t start_msg_table = imsg_catalogue("view_lib", "view/start", 2, start_texts, start_numbers);

// Until the server serves, a failure that ends lensd is also told on the
// standard error it was started with, together with the log's name: in
// daemon mode the messages would otherwise be in the log alone.
struct startup_report_t {
    bool serving = false;
    ~startup_report_t()
    {
        if (!serving) imsg_daemon_tell_terminal();
    }
};

// What a start-up step leaves to lensd_main: the next step, or the end of
// lensd with an exit status.
enum start_next_t { START_GO_ON = -1, START_EXIT_OK = 0, START_EXIT_FAILED = 1 };

// The start-up's state, handed from step to step: the options read, what
// the checks found, and the server's status for the exit step.
struct start_state_t {
    int debug = 0;                 // -d: in the foreground, messages on the terminal
    unsigned cache = 0;            // -c bytes, or 0 for the view's own
    bool readonly = false;         // -r
    const char *dir_arg = nullptr; // the storage directory as given
    bool temporary = false;        // a temporary server stands in for the view
    char why[2048] = "";           // the reason for a temporary server, told after it starts
    bool home_is_view = false;     // the directory's .view holds view_uuid
    bool identity_taken = false;   // lensd runs as the view's owner
    int status = 0;                // the server's status once it stopped
    startup_report_t report;
};

// Makes the server a temporary one, for the reason given (a message of the
// start-up table and its arguments), told after it starts.
template <class... A>
void make_temporary(start_state_t *s, int index, A... args)
{
    if (imsg_snprintf(s->why, sizeof s->why, &start_msg_table, index, args...) < 0)
        s->why[0] = '\0';
    s->temporary = true;
}

// Shortened repository timers of a test, when it asks for them.
void read_vob_timer_hook()
{
    const char *hook = getenv(VOB_TIMERS_EV);
    int close_s = 0, broken_s = 0, valid_s = 0;
    if (hook == nullptr || sscanf(hook, "%d,%d,%d", &close_s, &broken_s, &valid_s) != 3)
        return;
    if (close_s > 0)
        vob_state.vob_close_seconds = close_s;
    if (broken_s > 0)
        vob_state.vob_broken_seconds = broken_s;
    if (valid_s > 0)
        vob_state.vob_valid_seconds = valid_s;
}
// Largest request record: as large as a blocking connection took. Setting it
// makes connections non-blocking, so that a client that sends part of a
// record and then trickles holds up nobody else.
constexpr int LENSD_MAX_RECORD = 16 * 1024 * 1024;
// A record is held to its procedure's size as soon as its call header is in
// (before that it holds no more than the header), so that no caller makes
// the server keep megabytes by announcing a record it never finishes.
// Handles, names and paths fit the small size; arrays of up to 65536 ids or
// words the middle one; config specs, config records and pathname lists may
// take the largest record.
constexpr unsigned LENSD_SMALL_RECORD = 64 * 1024;
constexpr unsigned LENSD_ARRAY_RECORD = 2 * 1024 * 1024;
struct lensd_record_size_t {
    uint32_t proc;
    unsigned limit;
};
constexpr lensd_record_size_t LENSD_LARGER_RECORDS[] = {
    {42, LENSD_ARRAY_RECORD},  {48, LENSD_ARRAY_RECORD},  {49, LENSD_ARRAY_RECORD},
    {53, LENSD_MAX_RECORD},    {61, LENSD_ARRAY_RECORD},  {63, LENSD_ARRAY_RECORD},
    {65, LENSD_ARRAY_RECORD},  {76, LENSD_MAX_RECORD},    {77, LENSD_MAX_RECORD},
    {95, LENSD_MAX_RECORD},    {102, LENSD_ARRAY_RECORD}, {104, LENSD_ARRAY_RECORD},
    {133, LENSD_MAX_RECORD},
};
// Reply bytes a connection may have waiting for its peer: the largest reply
// (a config spec and its compiled form, which came in one record) and its
// headers. Beyond it, or beyond the runtime's budget for all connections,
// the connection is closed: the request thread never waits for a peer.
constexpr int LENSD_REPLY_QUEUE = LENSD_MAX_RECORD + 64 * 1024;

// The record size a call may come in (the runtime's hook).
unsigned lensd_record_limit(uint32_t prog, uint32_t vers, uint32_t proc)
{
    if (prog == VIEW_PROGRAM && vers == VIEW_VERSION)
        for (const lensd_record_size_t &r : LENSD_LARGER_RECORDS)
            if (r.proc == proc)
                return r.limit;
    return LENSD_SMALL_RECORD;
}

rt_event *stall_handle = nullptr;

// Set by the signal-handler thread, cleared by the loop once the work
// scheduled for the signal has run: a signal while it waits adds nothing.
std::atomic<bool> hup_pending{false};
std::atomic<bool> int_pending{false};
rt_event hup_event;
rt_event int_event;

void print_status_op(const char *op, tbs_status_t st)
{
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, op, tbs_strerror(st));
}

// Undoes the transports, sockets and broker state of lensd_init.
void close_transports()
{
    if (locbroker_told_busy) {
        (void)locbroker_server_idle(nullptr, 1);
        locbroker_told_busy = 0;
    }
    if (idle_handle != nullptr) {
        (void)rt_unsched(idle_handle);
        idle_handle = nullptr;
    }
    if (stall_handle != nullptr) {
        (void)rt_unsched(stall_handle);
        stall_handle = nullptr;
    }
    (void)rt_unhandle_fd_set(RT_READ, &ks_svc_fdset);
    (void)rt_unhandle_fd_set(RT_WRITE, &ks_svc_wrfdset);
    // Destroying a transport closes its socket; a socket without one is closed here.
    for (int i = 0; i < nsocs_udp; i++) {
        if (transp_udp[i] != nullptr) {
            transp_udp[i]->xp_ops->xp_destroy(transp_udp[i]);
            transp_udp[i] = nullptr;
        } else if (socs_udp[i].fd != -1) {
            close(socs_udp[i].fd);
        }
        socs_udp[i].fd = -1;
    }
    for (int i = 0; i < nsocs_tcp; i++) {
        if (transp_tcp[i] != nullptr) {
            transp_tcp[i]->xp_ops->xp_destroy(transp_tcp[i]);
            transp_tcp[i] = nullptr;
        } else if (socs_tcp[i].fd >= 0) {
            close(socs_tcp[i].fd);
        }
        socs_tcp[i].fd = -1;
    }
    ntransp_udp = ntransp_tcp = 0;
    ks_svc_unregister(VIEW_PROGRAM, VIEW_VERSION);
    locbroker_unregister_server(&lensd.view_uuid);
}

// Makes and registers the transports of one kind; allocates sockets when
// none were handed over, and records them either way (clients find a
// server only through its record). 0, or 1 when the sockets cannot be had.
int init_transports(int kind)
{
    const bool udp = kind == LOCBROKER_SOCK_UDP;
    locbroker_sock_rec_t *socs = udp ? socs_udp : socs_tcp;
    int *nsocs = udp ? &nsocs_udp : &nsocs_tcp;
    ks_svcxprt_t **transp = udp ? transp_udp : transp_tcp;
    int *ntransp = udp ? &ntransp_udp : &ntransp_tcp;
    if (*nsocs == 0 && locbroker_alloc_sockets(kind, 0, VIEW_PROGRAM, socs, nsocs) != 0)
        return 1;
    const locbroker_server_key_t key{VIEW_PROGRAM, VIEW_VERSION, (uint32_t)kind};
    if (locbroker_register_server(locbroker_handle, &key, &lensd.view_uuid, lensd.view_home, socs, *nsocs) != 0)
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_CANT_REGISTER);
    for (int i = 0; i < *nsocs; i++) {
        transp[i] = nullptr;
        if (socs[i].fd < 0)
            continue;
        ks_svcxprt_t *x = udp ? ks_svcudp_create(socs[i].fd) : ks_svctcp_create(socs[i].fd, 0, 0);
        if (x == nullptr) {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_CANT_CREATE_XPRT);
            locbroker_print_socket_info(&socs[i]);
            continue;
        }
        if (!ks_svc_register(x, VIEW_PROGRAM, VIEW_VERSION, lensd_disp, 0)) {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_CANT_REGISTER);
            locbroker_print_socket_info(&socs[i]);
            x->xp_ops->xp_destroy(x);
            socs[i].fd = -1;
            continue;
        }
        transp[i] = x;
        if (!udp) {
            const tbs_status_t st = svrstats_init_transp(x, &view_stats_callbacks);
            if (st != 0) {
                print_status_op("svrstats_init_transp", st);
                locbroker_print_socket_info(&socs[i]);
            }
        }
    }
    *ntransp = *nsocs;
    return 0;
}

// UDP receive buffers from VELLUM_VIEW_UDP_BUFFER_SIZE or the broker, in KB (32 to 1024).
void init_udp_buffers()
{
    unsigned kb = 0;
    const char *ev = getenv("VELLUM_VIEW_UDP_BUFFER_SIZE");
    if (ev != nullptr) {
        kb = (unsigned)atoi(ev);
    } else if (locbroker_get_rt_param(9, &kb) != 0) {
        return;
    }
    if (kb < 32 || kb > 1024)
        return;
    for (int i = 0; i < nsocs_udp; i++) {
        if (socs_udp[i].fd < 0)
            continue;
        int size = (int)kb * 1024;
        if (setsockopt(socs_udp[i].fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
            imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED_ARG, "setsockopt", "RCVBUF",
                       strerror(errno));
            continue;
        }
        int got = 0;
        socklen_t len = sizeof got;
        if (getsockopt(socs_udp[i].fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0)
            imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_UDP_BUFFER, got);
    }
}

void check_stalled_records(void *data);
int count_clients();
void note_clients();

// Descriptor handler: what the process wrote to its standard output or
// error goes into the log. Watched by the loop, so that a call that wrote
// nothing costs no read of the pipes: what a call wrote is drained before
// the next call is served.
void drain_captured(int, void *) { imsg_drain_pipes(); }

// Descriptor-set handler: sends the replies that waited for their sockets.
void client_send(ks_fdset_t *ready, void *)
{
    if (ks_svc_sendset(ready) > 0) {
        lensd_drop_closed_clients();
        note_clients();
    }
}

// Counts the open client connections and arms the idle timer when none is left.
void note_clients()
{
    lensd.num_clients = count_clients();
    if (lensd.num_clients == original_clients && view_idle_threshold != 0 && idle_handle == nullptr)
        idle_handle = rt_sched(view_idle_check, nullptr, view_idle_threshold);
}

// Schedules the check for records that take too long to arrive, when one is
// pending and no check is scheduled.
void arm_stall_check()
{
    if (stall_handle != nullptr)
        return;
    int next_ms = -1;
    if (__ks_svc_clean_stalled(&next_ms) > 0) {
        lensd_drop_closed_clients();
        note_clients();
    }
    if (next_ms >= 0)
        stall_handle = rt_sched(check_stalled_records, nullptr, next_ms / 1000 + 1);
}

// Timer: closes the connections whose record has not arrived whole in time.
void check_stalled_records(void *data)
{
    stall_handle = nullptr;
    arm_stall_check();
}

// The idle threshold from VLM_VIEW_IDLE_THRESH.
void init_idle_threshold()
{
    const char *ev = getenv("VLM_VIEW_IDLE_THRESH");
    const bool trace = IMSG_TRACING("view", 1);
    if (ev == nullptr) {
        if (trace)
            imsg_print(IMSG_TRACE, &_view_view_msg_table, VIEW_MSG_TIMEOUT_DEFAULT, (long)view_idle_threshold);
        return;
    }
    long n = 0;
    if (strutl_strtol(ev, 0, &n) != 0) {
        if (trace)
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_TIMEOUT_EV_BAD, ev, (long)view_idle_threshold);
        return;
    }
    if (n == 0) {
        imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_IDLE_DISABLED);
        view_idle_threshold = 0;
    } else if (n > 0 && n < view_idle_threshold) {
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_TIMEOUT_IGNORED, (int)n, view_idle_threshold);
    } else if (n > 0) {
        view_idle_threshold = n > 0x7fffffff ? 0x7fffffff : (int)n;
    }
    if (trace)
        imsg_print(IMSG_TRACE, &_view_view_msg_table, VIEW_MSG_TIMEOUT_SET, (long)view_idle_threshold);
}

// The descriptors set in the service set. It runs after every request, so it
// counts no further than the highest descriptor with a transport: none above
// it is set.
int count_clients()
{
    int bits = lensd.view_max_fds > 0 && lensd.view_max_fds < KS_FD_SETSIZE ? lensd.view_max_fds : KS_FD_SETSIZE;
    if (ks_svc_maxfd + 1 < bits)
        bits = ks_svc_maxfd + 1;
    return sysutl_fd_set_popcount(&ks_svc_fdset, bits);
}

bool parse_uuid(const char *text, tbs_uuid_t *out)
{
    if (tbs_str_to_uuid(text, out) == 0)
        return true;
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_INVALID_UUID, text);
    return false;
}

// The uid owning the view: the identity taken on, else the owner of the
// storage directory the registry names for the uuid, else of the one given
// when its .view holds that uuid; -1 when none is known.
int find_view_owner(bool identity_taken, bool home_is_view)
{
    if (identity_taken)
        return credutl_sid_to_uid(&lensd.view_sid_creds.user);
    char path[1024];
    struct stat st;
    if (rgy_getinfo_by_uuid(RGY_CLASS_VIEW_OBJECT, 0, RGY_KEY_VIEW_UUID, &lensd.view_uuid, sizeof path, path, 0, nullptr, 0,
                            nullptr, 0, nullptr) == 0 &&
        path[0] == '/' && stat(path, &st) == 0)
        return (int)st.st_uid;
    if (home_is_view && stat(lensd.view_home, &st) == 0)
        return (int)st.st_uid;
    return -1;
}

// Whether dir is the storage directory the registry records for the view
// (the same directory, compared by device and inode, so that a link to it
// counts): a copy of a view's directory carries the view's uuid, but is not
// the view, and must not serve as it. True when it is, or when there is no
// record to compare with (set_globals reports that); false with the
// registered path in registered (size bytes) when it is not.
bool is_registered_storage(const char *dir, char *registered, size_t size)
{
    if (rgy_getinfo_by_uuid(RGY_CLASS_VIEW_OBJECT, 0, RGY_KEY_VIEW_UUID, &lensd.view_uuid, size, registered, 0, nullptr,
                            0, nullptr, 0, nullptr) != 0)
        return true;
    struct stat here, there;
    return stat(dir, &here) == 0 && stat(registered, &there) == 0 && here.st_dev == there.st_dev &&
           here.st_ino == there.st_ino;
}

// A usage error: what is wrong (a message of the start-up table and its
// argument), then the usage and the options, on the terminal: the command
// line is read before the log is taken. START_EXIT_FAILED.
template <class... A>
start_next_t usage(int index, A... args)
{
    imsg_print(IMSG_ERROR, &start_msg_table, index, args...);
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_USAGE, lensd_name);
    imsg_print(IMSG_ERROR_CONT, &start_msg_table, START_MSG_OPTIONS);
    return START_EXIT_FAILED;
}

} // namespace

// --- Version banner ---------------------------------------------------------------------------

char *lensd_sprintf_verid(char *buf) { return tbs_sprintf_verid(buf, LENSD_PROG, TBS_BUILD_STAMP); }

void lensd_print_verid(void) { tbs_print_verid(LENSD_PROG, TBS_BUILD_STAMP); }

// --- Definition settings --------------------------------------------------------------------

int set_globals(void)
{
    if (lensd.view_host_path == nullptr) {
        lensd.view_host_path = static_cast<char *>(stg_malloc(1024));
        if (lensd.view_host_path == nullptr) {
            tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, __FILE__, __LINE__, nullptr);
            return 1;
        }
    }
    lensd.view_host_path[0] = '\0';
    tbs_status_t st = rgy_getinfo_by_uuid(RGY_CLASS_VIEW_OBJECT, 0, RGY_KEY_VIEW_UUID, &lensd.view_uuid, TBS_ST_VOBDB_NEEDS_REFORMAT,
                                          lensd.view_host_path, 0, nullptr, 0, nullptr, 0, nullptr);
    if (st != 0) {
        char text[TBS_UUID_STR_LEN];
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_RGY_OBJECT_UUID, tbs_uuid_to_str(&lensd.view_uuid, text),
                   tbs_strerror(st));
        return 1;
    }
    view_definition_info_t info{};
    if (view_get_definition_info(lensd.view_host_path, &info) != 0)
        return 1;
    stg_free(lensd.orig_view_hostname);
    lensd.orig_view_hostname = stg_strdup(info.host != nullptr ? info.host : "");
    if (info.readonly)
        lensd.view_readonly = 1;
    if (info.snapshot)
        lensd.view_workspace = 1;
    if (info.uses_slinks)
        view_ws_uses_slinks = 1;
    if (info.uses_hardlinks)
        lensd.view_ws_uses_hardlinks = 1;
    if (info.ptime)
        lensd.view_ws_ptime = 1;
    if (info.sumview)
        lensd.view_is_sumview = 1;
    if (info.webview)
        lensd.view_is_webview = 1;
    if (info.automatic)
        view_is_automaticview = 1;
    if (info.mode_present)
        lensd.view_mode = info.mode;
    lensd.view_cache_size = info.cache_size > 0 ? (unsigned)info.cache_size : view_default_cache_size();
    lensd.text_mode = info.text_mode;
    lensd.view_ws_hijacked_mode = info.hijacked_mode;
    view_free_definition_info(&info);

    const char *delay = getenv("VIEW_AI_STORE_DELAY");
    if (delay != nullptr && *delay != '\0') {
        lensd.view_ai_store_delay = atoi(delay);
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_AI_DELAY, lensd.view_ai_store_delay);
    }
    // A malformed access-info file makes the server a temporary one.
    return ai_load_access_info() == 0 ? 0 : 1;
}

// --- Lock, sockets, registration ------------------------------------------------------------

void server_shutdown(void *data) { rt_shutdown(); }

int lensd_init_fds(int *argc, char **argv)
{
    locbroker_sock_rec_t recs[LOCBROKER_MAX_SOCKS];
    int count = 0;
    const tbs_status_t st = locbroker_server_get_sockets(argc, argv, recs, &count);
    if (st == TBS_ST_ERROR)
        return TBS_ST_ERROR;
    if (st != 0 || count < 1)
        return 0;
    for (int i = 0; i < count; i++) {
        if (recs[i].kind == LOCBROKER_SOCK_UDP && nsocs_udp < LOCBROKER_MAX_SOCKS)
            socs_udp[nsocs_udp++] = recs[i];
        else if (recs[i].kind == LOCBROKER_SOCK_TCP && nsocs_tcp < LOCBROKER_MAX_SOCKS)
            socs_tcp[nsocs_tcp++] = recs[i];
        else
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_UNKNOWN_SOCKET);
    }
    return 0;
}

int lensd_init(int debug)
{
    lensd_init_disp_table();
    lookup_register_store_hooks();
    read_vob_timer_hook();
    (void)pfm_signal(SIGHUP, sig_hup_catcher);
    if (getenv("VELLUM_VIEW_PRINT_CACHE_ON_SIGINT") != nullptr)
        (void)pfm_signal(SIGINT, sig_int_catcher);

    struct timeval now{};
    date_get_timeval(&now);
    view_time.tv_sec = (int32_t)now.tv_sec;
    view_time.tv_usec = (int32_t)now.tv_usec;
    lensd.view_max_fds = (int)sysutl_get_max_fds();

    tbs_status_t st = locbroker_get_handle(nullptr, &locbroker_handle);
    if (st != 0)
        print_status_op("locbroker_get_handle", st);

    if (init_transports(LOCBROKER_SOCK_UDP) != 0)
        goto fail;
    init_udp_buffers();
    {
        int maxrec = LENSD_MAX_RECORD, queue = LENSD_REPLY_QUEUE;
        (void)ks_rpc_control(KS_RPC_SET_MAXREC, &maxrec);
        (void)ks_rpc_control(KS_RPC_SET_REPLY_QUEUE, &queue);
        ks_svc_set_record_limit(lensd_record_limit);
    }
    if (init_transports(LOCBROKER_SOCK_TCP) != 0)
        goto fail;

    // Single descriptors are served before the sets at each wait: captured
    // output is in the log before the next request's lines.
    for (int which = 0; which < 2; which++)
        if (const int fd = imsg_capture_fd(which); fd >= 0)
            (void)rt_handle_fd(RT_READ, drain_captured, fd, nullptr);
    if (rt_handle_fd_set(RT_READ, client_rpc, &ks_svc_fdset, nullptr) != 1)
        pfm_assert_fail("rt_handle_fd_set(RT_READ, client_rpc, &ks_svc_fdset, NULL)", __FILE__, __LINE__);
    if (rt_handle_fd_set(RT_WRITE, client_send, &ks_svc_wrfdset, nullptr) != 1)
        pfm_assert_fail("rt_handle_fd_set(RT_WRITE, client_send, &ks_svc_wrfdset, NULL)", __FILE__, __LINE__);
    lensd.num_clients = original_clients = count_clients();
    // Connections the runtime closes for silence are counted out as well.
    ks_svc_set_closed_hook([] {
        lensd_drop_closed_clients();
        note_clients();
    });

    init_idle_threshold();
    bldr_init_limits();
    imsg_client_lines_gate();
    if (view_idle_threshold != 0)
        idle_handle = rt_sched(view_idle_check, nullptr, view_idle_threshold);

    (void)locbroker_server_busy(locbroker_handle, &lensd.view_uuid);
    locbroker_told_busy = 1;

    if (!lensd.lensd_zombie) {
        if (!lensd.view_in_creation) {
            if (view_storage_init() != 0) {
                imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_STORAGE_INIT_FAILED);
                goto fail;
            }
            int created = 0;
            st = view_db_init(nullptr, &created);
            if (st != 0) {
                print_status_op("view_db_init", st);
                goto fail;
            }
            if ((st = view_frz_init()) != 0) {
                print_status_op("view_frz_init", st);
                goto fail;
            }
            (void)view_cm_init();
            ai_ensure_access_info_created(created);
        }
        st = svrstats_register_sockvec(locbroker_handle, socs_tcp, nsocs_tcp, &lensd.view_uuid);
        if (st != 0)
            goto fail;
    }

    // The statistics baseline is taken now, so that the first SIGHUP prints.
    lensd_print_stats();
    if (debug)
        (void)rt_sched(debug_print_stats, nullptr, STATS_INTERVAL);
    return 0;

fail:
    close_transports();
    locbroker_free_handle(locbroker_handle);
    locbroker_handle = nullptr;
    return TBS_ST_LENSD_ERROR;
}

int lensd_init_storage(void)
{
    long holder = 0;
    int err = 0;
    if (lensd.view_in_creation && server_set_mutex(&holder, &err) == 0)
        return TBS_ST_LENSD_ERROR;
    if (view_storage_init() != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_STORAGE_INIT_FAILED);
        return TBS_ST_LENSD_ERROR;
    }
    int created = 0;
    tbs_status_t st = view_db_init(nullptr, &created);
    if (st == 0)
        st = view_frz_init();
    if (st != 0)
        return st;
    (void)view_cm_init();
    ai_ensure_access_info_created(created);
    return 0;
}

int lensd_cleanup(void)
{
    close_transports();
    nirpc_flush();
    bldr_reset();
    vob_tab_reset();
    view_cm_release();
    return view_db_close();
}

// --- Event-loop handlers ----------------------------------------------------------------------

void view_idle_check(void *data)
{
    idle_handle = nullptr;
    if (!(lensd.num_clients == original_clients && locbroker_told_busy))
        pfm_assert_fail("num_clients == original_clients && locbroker_told_busy", __FILE__, __LINE__);
    (void)locbroker_server_idle(locbroker_handle, 0);
    locbroker_told_busy = 0;
}

void client_rpc(ks_fdset_t *ready, void *data)
{
    if (idle_handle != nullptr) {
        (void)rt_unsched(idle_handle);
        idle_handle = nullptr;
    }
    if (!locbroker_told_busy) {
        (void)locbroker_server_busy(locbroker_handle, &lensd.view_uuid);
        locbroker_told_busy = 1;
    }
    ks_svc_getreqset(ready);
    lensd_drop_closed_clients();
    note_clients();
    arm_stall_check();
}

void sig_hup_catcher(int sig)
{
    if (hup_pending.exchange(true))
        return;
    (void)rt_sched_int(sig_hup_callback, nullptr, 0, &hup_event, sizeof hup_event);
}

void sig_int_catcher(int sig)
{
    if (int_pending.exchange(true))
        return;
    (void)rt_sched_int(sig_int_callback, nullptr, 0, &int_event, sizeof int_event);
}

void sig_hup_callback(void *data)
{
    // A log rotated aside is followed by a fresh one; the statistics go there.
    (void)imsg_reopen_daemon_log();
    lensd_print_stats();
    hup_pending.store(false);
}

void sig_int_callback(void *data)
{
    print_cache();
    int_pending.store(false);
}

// --- Start-up steps ---------------------------------------------------------------------------

namespace {

// Options: sets the process up (the framework, a test's clock, the broker's
// common start, SIGPIPE ignored, the program's and the host's names), then
// reads the command line: the version banners and the usage end lensd with
// START_EXIT_OK; otherwise the sockets handed over, the options and the
// storage directory with the "-u uuid" that may follow it. START_EXIT_FAILED,
// told on the terminal (the log is not taken yet), when memory or the host
// name cannot be had, VLM_TRUSTED_HOSTS is unusable, a socket handed over
// cannot be used, or the command line is wrong: the caller ends lensd.
start_next_t start_options(start_state_t *s, int argc, char **argv)
{
    pfm_init();
    // What the program is and how it is used are told without the host-data
    // directory, which a host may not have yet.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        const char *slash = strrchr(argv[0], '/');
        imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_USAGE, slash != nullptr ? slash + 1 : argv[0]);
        imsg_print(IMSG_OUT, &start_msg_table, START_MSG_OPTIONS);
        return START_EXIT_OK;
    }
    if (argc > 1 && (strcasecmp(argv[1], "-Ver") == 0 || strcasecmp(argv[1], "-Version") == 0 ||
                     strcmp(argv[1], "--version") == 0)) {
        lensd_print_verid();
        return START_EXIT_OK;
    }
    if (argc > 1 && strcasecmp(argv[1], "-VerAll") == 0) {
        lensd_print_verid();
        libnorvikcm_print_verid();
        libnorvikvobrpc_print_verid();
        return START_EXIT_OK;
    }
    if (rt_set_clock_file(getenv("VLM_TEST_LENSD_CLOCK")) != 0) // test hook, before any timer: their clock from a file
        imsg_print(IMSG_ERROR, "VLM_TEST_LENSD_CLOCK names no readable clock file\n", -1);
    char name[256];
    locbroker_common_server_init(argc, argv, name);
    (void)pfm_signal(SIGPIPE, SIG_IGN);
    lensd.view_uuid = TBS_UUID_NULL;
    lensd_name = stg_strdup(name);
    if (lensd_name == nullptr) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, __FILE__, __LINE__, nullptr);
        return START_EXIT_FAILED;
    }

    snprintf(name, sizeof name, "%s", sysutl_myhostname());
    if (strcmp(name, "UnknownHost") == 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, "gethostname", strerror(errno));
        return START_EXIT_FAILED;
    }
    lensd.view_host = stg_strdup(name);

    if (credutl_trusted_hosts_check() != 0)
        return START_EXIT_FAILED;
    if (lensd_init_fds(&argc, argv) != 0)
        return START_EXIT_FAILED;

    // Options stop at the storage directory; "-u uuid" may follow it. The
    // whole command line is read before the log is taken, so that its
    // errors are told on the terminal.
    opterr = 0;
    optind = 1;
    int c;
    int at = optind; // the argument getopt reads: a bad option is named with it
    while ((at = optind, c = getopt(argc, argv, "+:c:dru:")) != -1) {
        switch (c) {
        case 'c': {
            // A whole number of bytes that .view can keep (an int); 0 is the site default.
            long n = 0;
            if (strutl_strtol(optarg, 10, &n) != 0 || n < 0 || n > INT_MAX || !isdigit((unsigned char)optarg[0]))
                return usage(START_MSG_BAD_CACHE, optarg);
            s->cache = (unsigned)n;
            break;
        }
        case 'd':
            s->debug = 1;
            break;
        case 'r':
            s->readonly = true;
            break;
        case 'u':
            if (!parse_uuid(optarg, &lensd.view_uuid))
                return START_EXIT_FAILED;
            break;
        case ':':
            return usage(START_MSG_NO_VALUE, optopt);
        default:
            if (strlen(argv[at]) == 2)
                return usage(START_MSG_BAD_OPTION, optopt);
            return usage(START_MSG_BAD_OPTION_IN, optopt, argv[at]);
        }
    }
    if (optind >= argc)
        return usage(START_MSG_NO_DIR);
    s->dir_arg = argv[optind++];
    if (optind < argc) {
        if (strcmp(argv[optind], "-u") != 0)
            return usage(START_MSG_STRAY_ARG, argv[optind]);
        if (optind + 1 >= argc)
            return usage(START_MSG_NO_VALUE, 'u');
        if (optind + 2 != argc)
            return usage(START_MSG_STRAY_ARG, argv[optind + 2]);
        if (!parse_uuid(argv[optind + 1], &lensd.view_uuid))
            return START_EXIT_FAILED;
    }
    return START_GO_ON;
}

// Storage: takes the log (in daemon mode), makes the storage path absolute
// and enters it, then checks that it is the view's directory: not on a soft
// mount, of this host, its .view holding the uuid asked for (taken as the
// view's when none was asked for), and the directory the registry records.
// A check that fails makes the server a temporary one, with the reason.
// START_EXIT_FAILED when the path cannot be made absolute or the uuid in
// .view cannot be read (the error is printed): the caller ends lensd.
start_next_t start_storage(start_state_t *s)
{
    if (!s->debug) {
        // As the user the server is to run as: the view's owner's log, however it is started.
        (void)locbroker_setup_server_log_file("view_log", s->dir_arg);
        locbroker_name_log_lines(nullptr);
    }
    locbroker_warn_unsticky_hostdata();

    // A relative storage path is made absolute before the change of
    // directory, so that every later use names the same directory.
    lensd.view_home = view_abs_storage_path(s->dir_arg);
    if (lensd.view_home == nullptr)
        return START_EXIT_FAILED;

    if (chdir(lensd.view_home) != 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_CHDIR, lensd.view_home, strerror(err));
        make_temporary(s, START_MSG_NO_CHDIR, strerror(err));
    } else if (fileutl_is_softmnt(lensd.view_home)) {
        imsg_print_shared(IMSG_ERROR, "view", &_tbs_cmsg_tbs_msg_table, TBS_MSG_SOFT_MOUNT, lensd.view_home);
        make_temporary(s, START_MSG_SOFT_MOUNT);
    } else {
        char expected[256] = "";
        if (server_validate_hostname(lensd.view_home, expected, sizeof expected) < 0) {
            // The expected host comes from the view's files: shown escaped.
            char shown[4 * sizeof expected];
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_WRONG_HOST, "view", lensd.view_home,
                       strutl_escape_ctl(shown, expected, sizeof shown), lensd.view_host, "view");
            make_temporary(s, START_MSG_OTHER_HOST, shown, lensd.view_host);
        }
    }
    if (s->temporary)
        return START_GO_ON;

    tbs_uuid_t file_uuid{};
    if (view_get_uuid_from_pname(lensd.view_home, &file_uuid) != 0)
        return START_EXIT_FAILED;
    if (tbs_uuid_eq(&lensd.view_uuid, &TBS_UUID_NULL) || tbs_uuid_eq(&lensd.view_uuid, &file_uuid)) {
        lensd.view_uuid = file_uuid;
        s->home_is_view = true;
    } else {
        char asked[TBS_UUID_STR_LEN], own[TBS_UUID_STR_LEN];
        make_temporary(s, START_MSG_OTHER_UUID, tbs_uuid_to_str(&lensd.view_uuid, asked),
                       tbs_uuid_to_str(&file_uuid, own));
        if (chdir("/") != 0) {
            // the temporary server does not use its directory
        }
        return START_GO_ON;
    }

    char registered[1024] = "", text[TBS_UUID_STR_LEN];
    if (!is_registered_storage(lensd.view_home, registered, sizeof registered)) {
        // The registered path is the registry's text: shown escaped.
        char shown[4 * sizeof registered];
        strutl_escape_ctl(shown, registered, sizeof shown);
        imsg_print(IMSG_ERROR, "view %s is registered at %s, not at %s: this directory is not served as the view\n",
                   -1, tbs_uuid_to_str(&lensd.view_uuid, text), shown, lensd.view_home);
        make_temporary(s, START_MSG_NOT_REGISTERED_HERE, shown);
    }
    return START_GO_ON;
}

// Identity, for a view that is to be served: takes on the identity and the
// credentials of the storage directory's owner, then the view's mode and
// its umask. A failure (the identity, the owner's credentials, the mode, a
// umask set before) makes the server a temporary one, with the reason;
// none ends lensd.
void start_identity(start_state_t *s)
{
    (void)locbroker_enable_server_group_substitution(0, &lensd.view_using_whole_creds);
    const tbs_status_t ist = server_establish_identity_substituted(".", lensd.view_using_whole_creds);
    if (ist != 0) {
        make_temporary(s, START_MSG_NO_IDENTITY, tbs_strerror(ist));
        return;
    }
    if (lensd.view_using_whole_creds) {
        if (credutl_get_complete_whole_credentials(&lensd.view_whole_creds) != 0) {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_NO_OS_CREDS);
            make_temporary(s, START_MSG_NO_OS_CREDS);
            return;
        }
        char text[4096];
        imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_USING_OS_CREDS,
                   credutl_whole_credentials_to_str(&lensd.view_whole_creds, sizeof text, text));
        (void)credutl_whole_credentials_to_sid(&lensd.view_whole_creds, 1, &lensd.view_sid_creds);
    } else if (const tbs_status_t gst = server_get_ids(".", &lensd.view_sid_creds); gst != 0) {
        make_temporary(s, START_MSG_NO_IDENTITY, tbs_strerror(gst));
        return;
    } else {
        (void)credutl_sid_credentials_to_whole(&lensd.view_sid_creds, &lensd.view_whole_creds);
    }
    s->identity_taken = true;

    int umask_bits = 0;
    if (view_get_view_mode(".", lensd.view_in_creation, &lensd.view_mode, &umask_bits) != 0) {
        make_temporary(s, START_MSG_NO_MODE);
    } else if (sysutl_initialize_umask(0, umask_bits) != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, "sysutl_initialize_umask",
                   "the umask was set before");
        make_temporary(s, START_MSG_UMASK);
    }
}

// Database, for a view that is to be served: reads the view's definition
// (its registry record, .view and .access_info) with the options over it,
// warns when the storage directory's protections are wrong, and takes the
// lock (.pid) before anything opens the database; a view in creation takes
// it when its storage is made. A definition that cannot be used or a lock
// another server holds or that cannot be written makes the server a
// temporary one, with the reason; none ends lensd.
void start_database(start_state_t *s)
{
    if (set_globals() != 0) {
        make_temporary(s, START_MSG_NO_GLOBALS);
        return;
    }
    lensd.view_mode_live = 1;
    if (s->cache != 0)
        lensd.view_cache_size = s->cache;
    if (s->readonly)
        lensd.view_readonly = 1;

    int ok = 1;
    char *report = nullptr;
    const tbs_status_t st = server_check_fsobj_protections(lensd.view_home, &lensd.view_sid_creds, lensd.view_mode, &ok, &report);
    if (st != 0) {
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_PROT_CHECK_FAILED, lensd.view_home, tbs_strerror(st));
    } else if (!ok) {
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_PROT_INCORRECT, lensd.view_home,
                   report != nullptr ? report : "");
    }
    stg_free(report);

    long lock_holder = 0; // the holder's pid, or 0 with the errno of a lock file that could not be used
    int lock_errno = 0;
    if (!lensd.view_in_creation && server_set_mutex(&lock_holder, &lock_errno) == 0) {
        if (lock_holder != 0)
            make_temporary(s, START_MSG_LOCK_HELD, lock_holder, lensd.view_home);
        else
            make_temporary(s, START_MSG_LOCK_FAILED, lensd.view_home, strerror(lock_errno));
    }
}

// The start-up line that names the version that serves.
void print_version_line()
{
    char version[TBS_VERID_SIZE];
    imsg_print(IMSG_OUT, "Version: %s\n", -1, tbs_sprintf_version(version, LENSD_PROG, TBS_BUILD_STAMP));
}

// The part of serving that runs in the cleanup scope: registers the
// transports and opens the storage, the database and the caches
// (lensd_init, cache_init), says what is served (a temporary server also
// why, on the terminal too, and stops itself after its lifetime), and runs
// the event loop. 0 after the loop ended; the failed start's status
// (TBS_ST_LENSD_ERROR, what lensd_init did undone) when it did not start.
int serve_until_stopped(start_state_t *s)
{
    int status = lensd_init(s->debug);
    if (status == 0 && !lensd.lensd_zombie)
        status = cache_init();
    if (status != 0)
        return status;
    lensd.view_bld_session_time = (uint32_t)(date_wall_seconds() - 3000000);
    if (!lensd.lensd_zombie) {
        imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_CACHE_BYTES, (int)lensd.view_cache_size);
        imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_USING_VIEW, lensd.view_host_path, lensd.view_host);
        print_version_line();
    } else {
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_TEMPORARY, lensd.view_home);
        if (s->why[0] != '\0')
            imsg_print(IMSG_WARNING_CONT, "%s", -1, s->why);
        int lifetime = lensd_zombie_lifetime;
        const char *hook = getenv(ZOMBIE_LIFETIME_EV);
        if (hook != nullptr && atoi(hook) > 0)
            lifetime = atoi(hook);
        (void)rt_sched(server_shutdown, nullptr, lifetime);
        print_version_line();
    }
    s->report.serving = true;
    // A temporary server says why where it was started too, not only in the log.
    if (lensd.lensd_zombie)
        imsg_daemon_tell_terminal();
    imsg_daemon_release_terminal();
    rt_run();
    ai_upd_pstore_shutdown();
    return 0;
}

// Whether the start is not to make a temporary server (NO_TEMPORARY_EV).
bool no_temporary_wanted()
{
    const char *ev = getenv(NO_TEMPORARY_EV);
    return ev != nullptr && ev[0] != '\0' && strcmp(ev, "0") != 0;
}

// Serve: names the log's lines after the view and finds its owner; a
// temporary server gives up its privileges. Then it serves until it stops
// (serve_until_stopped), and leaves the server's status in s->status for
// the exit step: 0 after an orderly stop, by the loop's end or a stopping
// signal; the start's failure; TBS_ST_ERROR when an error was raised.
// START_EXIT_FAILED, before anything is opened, when a temporary server
// has no uuid to stand in for, or is not wanted (said with the reason): the
// caller ends lensd without the exit step.
start_next_t start_serve(start_state_t *s)
{
    locbroker_name_log_lines(&lensd.view_uuid);
    lensd.view_owner_uid = find_view_owner(s->identity_taken, s->home_is_view);
    if (s->temporary && no_temporary_wanted()) {
        imsg_print(IMSG_ERROR,
                   "The view at '%s' cannot be served, and no temporary server is started for it (%s is set)\n",
                   -1, lensd.view_home, NO_TEMPORARY_EV);
        if (s->why[0] != '\0')
            imsg_print(IMSG_ERROR_CONT, "%s", -1, s->why);
        return START_EXIT_FAILED;
    }
    if (s->temporary) {
        lensd.lensd_zombie = 1;
        (void)server_establish_nonpriv_identity();
        // Without a uuid there is no view to stand in for. The error that
        // left none (a directory that cannot be entered, another host) is
        // printed already; only a null uuid read from .view is named here.
        if (tbs_uuid_eq(&lensd.view_uuid, &TBS_UUID_NULL)) {
            if (s->home_is_view) {
                char text[TBS_UUID_STR_LEN];
                imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_INVALID_UUID,
                           tbs_uuid_to_str(&lensd.view_uuid, text));
            }
            return START_EXIT_FAILED;
        }
    }

    pfm_cleanup_rec_t rec;
    const int raised = pfm_cleanup_scope(&rec, 0, [s] { s->status = serve_until_stopped(s); });
    if (raised != 0) {
        pfm_enable();
        s->status = raised == PFM_RAISE_QUIT ? 0 : TBS_ST_ERROR;
        // An orderly stop by signal keeps what was recorded, as the loop's end does.
        if (raised == PFM_RAISE_QUIT)
            ai_upd_pstore_shutdown();
    }
    return START_GO_ON;
}

// Exit: flushes the lines owed to clients, closes the transports and the
// database (lensd_cleanup), frees the lock of a view's server, and says the
// status in the log ("exiting, status = N"). The exit status: 0 when the
// server stopped in order and the database closed; 1 when serving failed
// or the close did (its status is the one said).
int start_exit(start_state_t *s)
{
    // A SIGHUP that came before the stop (an operator's HUP then TERM, the
    // stop taken first) is answered: its statistics are in the log.
    if (hup_pending.load())
        sig_hup_callback(nullptr);
    imsg_client_lines_flush();
    const int cst = lensd_cleanup();
    if (s->status == 0 && cst != 0)
        s->status = cst;
    if (!lensd.lensd_zombie)
        server_clear_mutex();
    imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_EXITING, s->status);
    imsg_drain_pipes();
    fflush(stdout);
    return s->status == 0 ? 0 : 1;
}

} // namespace

// --- main -------------------------------------------------------------------------------------

int lensd_main(int argc, char **argv)
{
    start_state_t s;
    start_next_t next = start_options(&s, argc, argv);
    if (next == START_GO_ON)
        next = start_storage(&s);
    if (next != START_GO_ON)
        return next;
    // A directory that is not the view's gets a temporary server: it takes
    // on no identity and reads no definition.
    if (!s.temporary)
        start_identity(&s);
    if (!s.temporary)
        start_database(&s);
    if ((next = start_serve(&s)) != START_GO_ON)
        return next;
    return start_exit(&s);
}
