// System utilities: own user and host names, descriptors.
#pragma once

// The host name (gethostname), "UnknownHost" when it cannot be had; read once.
const char *sysutl_myhostname(void);
// The login name of the real uid (per-thread text), NULL when it has none.
const char *sysutl_myloginname(void);
// Sets (on) or clears FD_CLOEXEC; 0, or 1 on failure.
int sysutl_set_cloexec_file(int fd, int on);

#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/proc/ks_fdset.h"
#include "lib/ks/proc/vlthread.h"

struct imsg_msg_table_t;
struct netbuf;

extern const imsg_msg_table_t _sysutl_ks_msg_table;
// Guards the host caches and the descriptor-limit pass (recursive, raise mode).
extern vlthread_mutex_t sysutl_crit;

// --- Process CPU time -------------------------------------------------------

// The process's user plus system CPU time in clock ticks (as times() counts
// them, the sum rounded down), for statistics taken around every call: the
// kernel is asked only when the count may have moved since this thread's
// last reading, so most calls cost no system call. Never fails: when the
// clocks cannot be read it answers the last count.
clock_t sysutl_process_cpu_ticks(void);

// --- Users and groups ---------------------------------------------------------

// SID of getuid() (getgid()), a unix SID with no special values.
credutl_sid_t sysutl_myusid(void);
credutl_sid_t sysutl_mygsid(void);
// Name of the effective gid, or the gid in decimal; never NULL (per-thread).
const char *sysutl_mygroupname(void);
// Full name of the login name, or the login name; NULL without a login name.
const char *sysutl_myfullname(void);

// Name (or SID text, or decimal id) to SID: 0, or 2 when NULL or not found
// (with an error message unless quiet).
int sysutl_user_to_usid(const char *name, int quiet, credutl_sid_t *sid);
int sysutl_user_to_gsid(const char *name, int quiet, credutl_sid_t *sid);
int sysutl_group_to_gsid(const char *name, int quiet, credutl_sid_t *sid);
// SID to name by form (0: SID text; 1,3,5,7: by id; 2,6: qualified look-up;
// 4: full name); per-thread text. found: 1 when a name was given.
const char *sysutl_usid_to_user(const credutl_sid_t *sid, int form, int *found);
const char *sysutl_gsid_to_group(const credutl_sid_t *sid, int form, int *found);
// User name of uid (or the uid in decimal), its primary gid (0 when none) and the found flag.
const char *sysutl_uid_to_user_flag(long uid, int *gid_out, int *found_out);
// Full name from the comment field (cut at ',', first '&' replaced by the
// name), or NULL; per-thread.
const char *sysutl_user_to_fullname(const char *name);
// Home directory of the user into buf: 1, or 0 when the user has no entry.
int sysutl_get_homedir(const char *name, size_t size, char *buf);

int sysutl_initgroups(const char *name, gid_t gid);
// max 0: count only, returns 1; else at most min(max, 32) groups; 0, errno or 12.
int sysutl_getgroups(int max, int *count_out, gid_t *out);
// All supplementary groups in a new heap array (stg_free); 0, errno or 12.
int sysutl_getgroups_thinclient(int *count_out, gid_t **out);
// Every group of the user (primary included) from getgrouplist, in an array
// from area: 0, 1 on failure; _byname gives 2 for an unknown name.
int sysutl_getgrouplist_byuid(stg_area_t area, uid_t uid, gid_t *primary_out, int *count_out, gid_t **groups_out);
int sysutl_getgrouplist_byname(stg_area_t area, const char *name, gid_t *primary_out, int *count_out,
                               gid_t **groups_out);

// One re-entrant look-up: 0 with the heap buffer (stg_free) and *result_out
// = rec, 0 with both NULL when there is no entry, 12 without memory, else
// the look-up's error number.
int sysutl_getpwnam_r(const char *name, struct passwd *rec, void **buf_out, struct passwd **result_out);
int sysutl_getpwuid_r(uid_t uid, struct passwd *rec, void **buf_out, struct passwd **result_out);
int sysutl_getgrnam_r(const char *name, struct group *rec, void **buf_out, struct group **result_out);
int sysutl_getgrgid_r(gid_t gid, struct group *rec, void **buf_out, struct group **result_out);
// Login name in a new 255-byte heap buffer; getlogin_r's error (*out NULL then).
int sysutl_getlogin_r(char **out);
int sysutl_init_security(void);

// --- Password checks ---------------------------------------------------------------
// The password is never written to a message, trace or log.

// 1 when password is right for the local account user, else 0. PAM (service
// "vellum") decides when it can be used; only when it cannot (no library,
// a function missing, the service cannot be started) is the password
// checked against the account's stored crypt hash (shadow, else passwd).
int sysutl_check_password(const char *user, const char *password);
// The PAM check: 1 accepted, 0 refused (authentication or account check),
// -1 PAM not usable. The library is loaded and closed on every call.
int ks_pam_authenticate(const char *user, const char *password);
// The data of the conversation: the caller's texts, not copied.
struct sysutl_pam_conv_data_t {
    const char *password;
    const char *user;
};
struct pam_message;
struct pam_response;
// The PAM conversation: echo-off prompts get the password, echo-on prompts
// the user name; any other message (an error or information text) fails the
// conversation (PAM_CONV_ERR).
extern "C" int PAM_conv(int num_msg, const struct pam_message **msg, struct pam_response **resp, void *appdata);

// --- Hosts, socket addresses and descriptors --------------------------------------

#define KS_ADDRFAMILY_NONE 0
#define KS_ADDRFAMILY_IPV4 1
#define KS_ADDRFAMILY_IPV6 2
extern const char *const ks_addrfamily_names[3];

#define SYSUTL_FD_STDIO_LIMIT 256
#define SYSUTL_FD_TARGET_LIMIT 16384

// 32-bit id from the host name's address; 0 when it does not resolve.
uint32_t sysutl_myhostid(void);
// Look-ups under VLM_IP_VERSION: 0 with a list (freeaddrinfo), or the EAI_* code.
int sysutl_host_addr(const char *host, const char *service, int socktype, struct addrinfo **out);
int sysutl_host_addr_numeric(const char *host, struct addrinfo **out);
// Canonical name into buf (256 bytes): 0, or 1 with "<unresolvable canonical name>".
int sysutl_host_canonical(const char *hostname, char *buf);

// Only AF_INET and AF_INET6 are handled; 1 (or 0 for sizes and tests) otherwise.
int sysutl_copy_sockaddr(struct sockaddr *dst, const struct sockaddr *src);
int sysutl_sockaddr_equal(const struct sockaddr *a, const struct sockaddr *b);
int sysutl_sockaddr_host_equal(const struct sockaddr *a, const struct sockaddr *b);
int sysutl_sockaddr_size(const struct sockaddr *a);
int sysutl_sockaddr_set_port(struct sockaddr *a, uint16_t port);
int sysutl_sockaddr_get_port(const struct sockaddr *a, uint16_t *port);
int sysutl_sockaddr_any_init(int family, struct sockaddr *a);
int sysutl_sockaddr_loopback_init(int family, struct sockaddr *a);
int sysutl_is_addr_v4mapped(const struct sockaddr *a6);
int sysutl_get_v4mapped_addr(const struct sockaddr *a6, uint8_t out[4]);
int sysutl_set_ipv4_as_ipv6mapped(const struct sockaddr *a4, struct sockaddr *a6);
int sysutl_sa_family_to_ks_addrfamily(int family);
int sysutl_ks_addrfamily_to_sa_family(int code);
// Parses a comma-separated list of IPv4 addresses (blanks around each
// allowed) into out, at most max of them, "*" (INADDR_ANY, alone in the
// list) only when allow_any: 0, or 1 with *why saying what is wrong (an
// empty item, not an IPv4 address, "*" not alone, an address named twice,
// too many) and out emptied.
int sysutl_parse_ipv4_list(const char *text, int allow_any, size_t max, std::vector<struct in_addr> *out,
                           const char **why);

// Numeric (names) host and service: 0, or 1 with "<unresolvable numeric address>".
int sysutl_host_numeric(const struct sockaddr *a, size_t host_size, char *host, size_t serv_size, char *serv);
int sysutl_host_name(const struct sockaddr *a, size_t host_size, char *host, size_t serv_size, char *serv);
// "[host]:port", or "<unresolvable address>"; returns buf.
char *sysutl_sockaddr_to_str(const struct sockaddr *a, size_t size, char *buf);
char *sysutl_netbuf_to_str(const struct netbuf *nb, size_t size, char *buf);

int sysutl_set_socket_nonblocking(int fd, int on);
int sysutl_set_socket_interrupting(int fd);
int sysutl_clear_socket_interrupting(int fd);
int sysutl_socket_bytes_ready(int fd, int *count);
// Moves fd to the lowest free descriptor of 256 or above, keeping its flags;
// the original is closed. fd unchanged when no such descriptor is free, -1
// when the flags cannot be read or copied.
int sysutl_dup_for_stdio(int fd);
// A descriptor the library just opened for itself: moved as sysutl_dup_for_stdio
// moves it when it is below 255. When the move fails the new descriptor is
// closed (errno kept), so nothing leaks; -1 then. A negative fd is returned as is.
int sysutl_move_new_fd(int fd);
// accept, then the move for a new descriptor below 255.
int sysutl_accept(int sock, struct sockaddr *addr, socklen_t *addrlen);
// The uid owning the TCP socket at the far end of a connection on this host:
// the one whose own address is peer and whose far address is local (the
// accepted socket's getpeername and getsockname, IPv4 or IPv6). Asks the
// kernel's socket diagnostics for exactly that connection. 0 with *uid set;
// an errno value when the kernel cannot answer or holds no such connection
// (the far end closed already, or it is on another host).
int sysutl_tcp_peer_owner(const struct sockaddr *peer, const struct sockaddr *local, uid_t *uid);
// The same for a datagram from peer to local on this host: the uid owning
// the UDP socket that peer's address and port are bound to (connected to
// local, or to no one). 0 with *uid set; an errno value as above (the
// sender's socket closed already, or it is on another host).
int sysutl_udp_peer_owner(const struct sockaddr *peer, const struct sockaddr *local, uid_t *uid);
int sysutl_fd_set_popcount(const ks_fdset_t *set, int nbits);
// Aims the soft descriptor limit at 16384 (hard limit when lower); sysconf(_SC_OPEN_MAX).
long sysutl_get_max_fds(void);
int sysutl_get_proc_fds(int *out);
// The host's domain name (getdomainname; none when empty or "(none)"): 0, or 1.
int sysutl_get_host_domain_name(char **domain);
uint32_t sysutl_sock_port_uniquifier(void);


// --- Umask, file sync, NFS flush -----------------------------------------------------

void sysutl_umask_init(void);
int sysutl_get_umask(int *out);
int sysutl_initialize_umask(int or_in, int mask);
// Opens a temporary-umask bracket (0, umask_mutex held) or 1 after message 39.
int sysutl_set_umask(int mask);
void sysutl_restore_umask(void);
int sysutl_fsync(int fd);
int sysutl_fsync_fptr(FILE *stream);
int sysutl_nfs_flush(const char *path);
int sysutl_nfs_lock(const char *directory);
char *sysutl_platform_description(char *buf);
