// Helpers shared by the credential modules (not for other callers).
#pragma once

#include <stddef.h>

// The first "/" or "\" of text, stepping over whole multibyte characters; NULL when none.
const char *credutl_find_sep(const char *text);
// a, b and c joined into out of size bytes; 0, or 1 when cut.
int credutl_join3(char *out, size_t size, const char *a, const char *b, const char *c);
// Whole seconds from stamp to now (one less when now's microseconds are below stamp's).
struct timeval;
long credutl_elapsed_seconds(const struct timeval *now, const struct timeval *stamp);

// The RPC runtime's caller address of a server transport (NULL when unknown).
// Weak: until the runtime provides it every caller counts as remote.
struct sockaddr;
struct ks_svcxprt_t;
struct ks_svc_req_t;
struct credutl_whole_credentials_t;
const struct sockaddr *ks_svc_caller_addr(const ks_svcxprt_t *xprt) __attribute__((weak));
// 1 when addr is a loopback address or one of this host's interface addresses.
int credutl_addr_is_local(const struct sockaddr *addr);
// 1 when a uid-0 claim from addr is honoured: a local address and a reserved
// source port (1 to 1023), which only root can bind.
int credutl_caller_may_be_root(const struct sockaddr *addr);
// credutl_crack_whole_rpc_auth with the caller's address given.
int credutl_crack_whole_rpc_auth_from(const ks_svc_req_t *req, const struct sockaddr *caller,
                                      credutl_whole_credentials_t *out, int domain_size, char *domain,
                                      int host_size, char *host);
