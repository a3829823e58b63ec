// The client transports underneath the creators come from libtirpc for now.
// Only clnt_tirpc_shim.cpp includes libtirpc's headers; everything it offers
// the runtime is declared here in the runtime's own terms.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "lib/rpc/ks_clnt.h"

// A stream client on fd (connected to addr when it is not yet): NULL on failure.
CLIENT *__ks_tirpc_clnt_vc_create(int fd, const struct sockaddr *addr, socklen_t len, unsigned long prog,
                                  unsigned long vers, unsigned sendsize, unsigned recvsize);
// A datagram client on fd sending to addr: NULL on failure.
CLIENT *__ks_tirpc_clnt_dg_create(int fd, const struct sockaddr *addr, socklen_t len, unsigned long prog,
                                  unsigned long vers, unsigned sendsize, unsigned recvsize);
int __ks_tirpc_clnt_control(CLIENT *client, unsigned request, void *arg);
void __ks_tirpc_clnt_destroy(CLIENT *client);
// The port (host order) of prog/vers/protocol at the portmapper of addr's host; 0 when none.
unsigned short __ks_tirpc_pmap_getport(struct sockaddr_in *addr, unsigned long prog, unsigned long vers,
                                       unsigned protocol);
// The reason libtirpc left for the calling thread's last failed creation.
void __ks_tirpc_get_createerr(ks_rpc_createerr_t *out);
