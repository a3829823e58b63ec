// Location broker client: a stand-in of our own for the broker daemon that
// starts view servers on other installations. It hands over only sockets
// given on the command line ("-lb_udp FD", "-lb_tcp FD"), allocates sockets
// on the addresses VLM_LISTEN_ADDRESSES names (127.0.0.1 by default;
// ephemeral ports, or VLM_LOCBROKER_PORT), and keeps the servers' port
// records. Busy and idle reports go to the log; run-time parameters and
// knobs are "not set" (TBS_ST_NOT_FOUND).
//
// Port records: {hostdata}/locbroker is a directory every server user may
// add to and none may change another's files in (mode 01777, as /tmp): each
// server process keeps its own file there, "<dotted view uuid>.<pid>",
// holding one line per (program, version, transport) and address it
// registered: "<program> <version> <udp|tcp> <port> <pid> <start> <boot id>
// <host> <address> <storage path>", where pid, start (the process's start
// in clock ticks since boot), boot id and host name the writing process: a
// pid alone may be another process's by the time the record is read. A
// client on another host reads the records through a shared host-data
// directory; it cannot look at the writer's process, so there the file's
// owner alone decides, and loopback addresses are passed over. A server adds and removes only
// its own file, so servers of any identity (root-started, ordinary users, a
// temporary server running as nobody) register side by side under one view
// uuid. A record whose writer is gone (its pid ended or now another
// process's, or a boot before this one) is ignored, and removed by root or
// the file's owner when seen; a record of the earlier form, which named no
// start or boot, is ignored. Readers trust a record only when its file is a
// regular file with one name, not reached through a link, owned by the
// user its process runs as, and that user is root or the owner of the
// storage the reader knows the uuid by (from the registry): any local user
// may write in the directory, so nothing else in a record is believed.
// Records are ordered by their processes' start times, which the kernel
// keeps, never by file times, which a record's owner sets. A record file's
// owner is looked at before it is opened: one of another user than root or
// the owner is passed over unread but for a bounded number a call
// (LOCBROKER_OTHERS_READ), so that the records one user writes for
// another's view cost that view's readers a name compare and one look
// each.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

#define LOCBROKER_SOCK_UDP 1
#define LOCBROKER_SOCK_TCP 2
#define LOCBROKER_MAX_SOCKS 16
// The records of other users than root and a view's owner that one reading
// of a view's records opens: those a listing shows (locbroker_list_servers
// with others), or, read by root or their owner, those whose process is
// gone, to remove them; a look-up opens no other such record.
#define LOCBROKER_OTHERS_READ 64
// The addresses servers listen on: a comma-separated list of IPv4
// addresses, or "*" for all; 127.0.0.1 when unset.
#define LOCBROKER_LISTEN_EV "VLM_LISTEN_ADDRESSES"

// A socket record: callers read fd (-1 when closed) and kind and pass whole
// records back.
struct locbroker_sock_rec_t {
    int32_t fd;
    uint32_t port;    // host order
    uint8_t addr[28]; // the bound address (sockaddr_in or sockaddr_in6)
    int32_t kind;     // LOCBROKER_SOCK_UDP or LOCBROKER_SOCK_TCP
};
static_assert(sizeof(locbroker_sock_rec_t) == 40, "a socket record is 40 bytes");

struct locbroker_server_key_t {
    uint32_t program;
    uint32_t version;
    uint32_t kind;
};

// A socket address of a server search: 32 bytes.
union locbroker_addr_t {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
    uint8_t bytes[32];
};
static_assert(sizeof(locbroker_addr_t) == 32, "a found address is 32 bytes");

// What a server search finds: count addresses, to be tried in order.
struct locbroker_find_result_t {
    int count;
    locbroker_addr_t addrs[LOCBROKER_MAX_SOCKS];
};

struct locbroker_handle_s;
typedef locbroker_handle_s *locbroker_handle_t;

// First call of main: the server's name (argv[0] without directories) into
// name (256 bytes); also makes the record directory, while a server started
// as root still is.
void locbroker_common_server_init(int argc, char **argv, char *name);
// Takes "-lb_udp FD" and "-lb_tcp FD" pairs out of argv (and *argc). 0 with the
// records; TBS_ST_NOT_FOUND when none were given; TBS_ST_ERROR for a malformed
// pair (not a descriptor, or not a socket of the kind named), said in a
// message.
tbs_status_t locbroker_server_get_sockets(int *argc, char **argv, locbroker_sock_rec_t *recs, int *count);
// Output to this user's log <name> in daemon mode ({hostdata}/log/<name>,
// or <name>.<uid> for a user who does not own the log directory; see
// tbs_product_user_log). A server started as root for storage (its view's
// storage directory; NULL: none) that another user owns is to run as that
// user: the log is named and opened as that user, so that it is theirs
// however the server is started, and found again when it is reopened. 0, or
// TBS_ST_ERROR.
tbs_status_t locbroker_setup_server_log_file(const char *name, const char *storage);
// Names the server on each line of its log, which other servers of its user
// may share: "pid <pid>", after "view <tag> " (the view's registered tag,
// shown escaped, else its uuid) when view_uuid is given and not null.
void locbroker_name_log_lines(const tbs_uuid_t *view_uuid);
// Warns of each directory of the host-data directory that every server user
// adds files to (rgy/view_object, rgy/view_tag, locbroker, log) when every
// user may write it but it lacks its sticky bit: any user could then remove
// or replace another's records or logs.
void locbroker_warn_unsticky_hostdata(void);
// Whether the server uses the owner's full group list: always 0 here.
tbs_status_t locbroker_enable_server_group_substitution(int flags, int *use_whole);
// A handle on the broker of host (NULL: this host); every host's records
// are kept on this machine, so any name is accepted. 0.
tbs_status_t locbroker_get_handle(const char *host, locbroker_handle_t *handle);
void locbroker_free_handle(locbroker_handle_t handle);
// Listening sockets of kind, one per address VLM_LISTEN_ADDRESSES names
// (127.0.0.1 when unset; "*" one socket on every address), on the port
// VLM_LOCBROKER_PORT names or an ephemeral one; recs holds
// LOCBROKER_MAX_SOCKS. 0 with *count records; TBS_ST_EINVAL for a bad
// setting, or the errno status of a socket that could not be had, said in
// a message naming the variable and value or the address (no socket is
// then left open).
tbs_status_t locbroker_alloc_sockets(int kind, int flags, uint32_t program, locbroker_sock_rec_t *recs, int *count);
// Records the server's ports (one line per socket and address: its bound
// address, or each of the host's addresses for a socket bound to all) under
// its view uuid and the key's program, version and transport, replacing
// what this process recorded before for the same key: 0, or the status of
// the failing write.
tbs_status_t locbroker_register_server(locbroker_handle_t handle, const locbroker_server_key_t *key,
                                       const tbs_uuid_t *view_uuid, const char *storage, const locbroker_sock_rec_t *recs,
                                       int count);
// Removes this process's record of the view uuid (every key).
void locbroker_unregister_server(const tbs_uuid_t *view_uuid);
// Prints a record (descriptor, kind, port).
void locbroker_print_socket_info(const locbroker_sock_rec_t *rec);
// Busy and idle reports: logged.
tbs_status_t locbroker_server_busy(locbroker_handle_t handle, const tbs_uuid_t *view_uuid);
tbs_status_t locbroker_server_idle(locbroker_handle_t handle, int flag);
// Site tuning values: none are set here (TBS_ST_NOT_FOUND).
tbs_status_t locbroker_get_rt_param(int number, unsigned *value);
tbs_status_t locbroker_knob_get_integer(int number, int flags, int *value);
// The port of a live server of the view for program and transport ("udp" or
// "tcp") whose record root or the owner of storage (the view's storage
// directory; NULL: root alone) wrote: 0, or TBS_ST_NOT_FOUND when none. Of
// several, the one whose process started first.
tbs_status_t locbroker_lookup_port(const tbs_uuid_t *view_uuid, const char *storage, uint32_t program,
                                   const char *proto, unsigned *port);
// The servers of a replica (or view) uuid for the key's program, version and
// transport: every matching line of the records root or the owner of path
// (the repository's or view's storage, or a file standing for its owner;
// NULL: root alone) wrote, this host's servers first, the earliest started
// first, and each record's lines in file order, as the addresses the lines
// name (at most LOCBROKER_MAX_SOCKS; loopback addresses of another host's
// records left out). 0, or TBS_ST_NOT_FOUND when there is none.
tbs_status_t locbroker_find_server(locbroker_handle_t handle, const locbroker_server_key_t *key,
                                   const tbs_uuid_t *uuid, const char *path, locbroker_find_result_t *result);
// A live server as a listing shows it: its pid, the user it runs as,
// whether its record may speak for the uuid, the host its record was
// written on and the transports, ports and addresses it recorded.
struct locbroker_server_info_t {
    long pid;
    long uid;     // its record's owner, the user its process runs as
    int believed; // root's or the owner's record: it may speak for the uuid
    char host[256];
    int count;
    struct {
        char proto[4]; // "udp" or "tcp"
        unsigned port;
        char address[64];
    } socks[LOCBROKER_MAX_SOCKS];
};
// The live servers of a view (or replica) uuid for program whose records are
// believed as locbroker_find_server believes them (root's, or those of the
// owner of path), this host's first and the earliest started first, at most
// max of them, each with every address it recorded (another host's loopback
// addresses too: what it listens on, though not reachable from here): 0 with
// *count (0 when none runs). With others, the live servers of this host whose
// records another user wrote follow, not believed (for a view, no more than
// a temporary server: one running as nobody, or as whoever started it): at
// most LOCBROKER_OTHERS_READ of those records are read, the rest said once.
tbs_status_t locbroker_list_servers(const tbs_uuid_t *uuid, const char *path, uint32_t program, int others,
                                    locbroker_server_info_t *out, int max, int *count);
// Whether host runs a platform of another family than this one: every host
// is this machine here, so 0 with *hetero = 0.
tbs_status_t locbroker_is_hetero_server(const char *host, int *hetero);
