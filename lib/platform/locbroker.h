// Location broker client: a stand-in of our own for the broker daemon that
// starts view servers on other installations. It hands over only sockets
// given on the command line ("-lb_udp FD", "-lb_tcp FD"), allocates loopback
// sockets (ephemeral ports, or VLM_LOCBROKER_PORT), and records a server's
// ports in a file per view uuid, {hostdata}/locbroker/<uuid>, one line per
// transport: "<program> <version> <udp|tcp> <port> <pid> <storage path>".
// Busy and idle reports go to the log; run-time parameters and knobs are
// "not set" (1002).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

#define LOCBROKER_SOCK_UDP 1
#define LOCBROKER_SOCK_TCP 2
#define LOCBROKER_MAX_SOCKS 16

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

struct locbroker_handle_s;
typedef locbroker_handle_s *locbroker_handle_t;

// First call of main: the server's name (argv[0] without directories) into name (256 bytes).
void locbroker_common_server_init(int argc, char **argv, char *name);
// Takes "-lb_udp FD" and "-lb_tcp FD" pairs out of argv (and *argc). 0 with
// the records; 1002 when none were given; 1001 for a malformed pair.
tbs_status_t locbroker_server_get_sockets(int *argc, char **argv, locbroker_sock_rec_t *recs, int *count);
// Output to {hostdata}/log/<name> in daemon mode. 0, or 1001.
tbs_status_t locbroker_setup_server_log_file(const char *name);
// Whether the server uses the owner's full group list: always 0 here.
tbs_status_t locbroker_enable_server_group_substitution(int flags, int *use_whole);
// A handle on the local broker (host NULL); 0.
tbs_status_t locbroker_get_handle(const char *host, locbroker_handle_t *handle);
void locbroker_free_handle(locbroker_handle_t handle);
// Listening sockets of kind on 127.0.0.1: 0 with one record, or the errno status.
tbs_status_t locbroker_alloc_sockets(int kind, int flags, uint32_t program, locbroker_sock_rec_t *recs, int *count);
// Records the server's ports under its view uuid (replacing earlier lines of
// the same transport kind): 0, or the status of the failing write.
tbs_status_t locbroker_register_server(locbroker_handle_t handle, const locbroker_server_key_t *key,
                                       const tbs_uuid_t *view_uuid, const char *storage, const locbroker_sock_rec_t *recs,
                                       int count);
// Removes the server's record file (when it still names this process).
void locbroker_unregister_server(const tbs_uuid_t *view_uuid);
// Prints a record (descriptor, kind, port).
void locbroker_print_socket_info(const locbroker_sock_rec_t *rec);
// Busy and idle reports: logged.
tbs_status_t locbroker_server_busy(locbroker_handle_t handle, const tbs_uuid_t *view_uuid);
tbs_status_t locbroker_server_idle(locbroker_handle_t handle, int flag);
// Site tuning values: none are set here (1002).
tbs_status_t locbroker_get_rt_param(int number, unsigned *value);
tbs_status_t locbroker_knob_get_integer(int number, int flags, int *value);
// The record file path of a view uuid into buf (1024 bytes).
char *locbroker_record_path(const tbs_uuid_t *view_uuid, char *buf);
// Reads a recorded port ("udp" or "tcp") of a view: 0, or 1002.
tbs_status_t locbroker_lookup_port(const tbs_uuid_t *view_uuid, const char *proto, unsigned *port);
