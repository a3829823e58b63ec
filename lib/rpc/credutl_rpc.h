// Credentials of an RPC request's caller: the server side of the credential
// module, over the runtime's request and AUTH_UNIX records.
#pragma once

#include "lib/ks/cred/credutl.h"
#include "lib/rpc/ks_svc.h"

struct sockaddr;

// The caller's whole credentials and the domain and host of its AUTH_UNIX
// machine name (buffers may be NULL or of size 0): 0; 2 for AUTH_NONE and 1
// for another flavour or a uid without a server group list, both with
// nobody credentials. uid 0 is root only for a caller at a local address
// and a reserved source port. Another uid from a local address is believed
// only when the user owning the caller's socket (ks_svc_caller_owner of the
// request's transport) is that uid, or is root on a reserved port; when the
// owner is not known, only from a reserved port. From another host it is
// believed only when VLM_TRUSTED_HOSTS names the host. Any claim not
// believed is nobody. The caller frees the credentials with
// credutl_free_whole_credentials.
int credutl_crack_whole_rpc_auth(const ks_svc_req_t *req, credutl_whole_credentials_t *out, int domain_size,
                                 char *domain, int host_size, char *host);
// credutl_crack_whole_rpc_auth with the caller's address given (null: a
// remote caller not trusted); the owner of its socket is still asked of the
// request's transport (none: not known).
int credutl_crack_whole_rpc_auth_from(const ks_svc_req_t *req, const struct sockaddr *caller,
                                      credutl_whole_credentials_t *out, int domain_size, char *domain,
                                      int host_size, char *host);
// As above, as SID credentials (credutl_init_sid_credentials) written only on 0.
int credutl_crack_rpc_auth(const ks_svc_req_t *req, credutl_sid_credentials_t *out, int domain_size, char *domain,
                           int host_size, char *host);
// Credentials for AUTH_UNIX parameters: through the group-list cache when on,
// else the ids as sent; 0, or 1 when the cache has no group list for the uid.
int credutl_unix_interpret_ids(const ks_authunix_parms_t *aup, credutl_whole_credentials_t *out);
// Credentials of a client handle in SID form (*sid_form 1) or name form (*name_form 1); 0 or a status.
int credutl_crack_client(const credutl_client_t *client, int *sid_form, int *name_form,
                         credutl_sid_credentials_t *sid_creds, credutl_string_credentials_t *string_creds,
                         int domain_size, char *domain, int host_size, char *host);
// *privileged 1 for root on this host; 0 or a status.
int credutl_client_is_privileged(const credutl_client_t *client, int *privileged);
// 1 when addr is a loopback address or one of this host's interface addresses.
int credutl_addr_is_local(const struct sockaddr *addr);
// The variable naming the remote hosts whose AUTH_UNIX identities are believed.
#define CREDUTL_TRUSTED_HOSTS_EV "VLM_TRUSTED_HOSTS"
// 0 when VLM_TRUSTED_HOSTS is unset or a comma-separated list of IPv4
// addresses; else 1, said naming the variable and its value (no remote host
// is trusted then). Servers call it at start-up.
int credutl_trusted_hosts_check(void);
// 1 when a caller at addr may be believed as a user it claims (but root):
// a local address (whose claims the crack then holds to its socket's
// owner), or a remote one VLM_TRUSTED_HOSTS names.
int credutl_caller_is_believed(const struct sockaddr *addr);
// 1 when a uid-0 claim from addr is honoured: a local address and a reserved
// source port (1 to 1023), which only root can bind.
int credutl_caller_may_be_root(const struct sockaddr *addr);
