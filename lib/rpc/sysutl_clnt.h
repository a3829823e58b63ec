// RPC clients over sockets the caller names, for the system utilities' users.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include "lib/rpc/ks_clnt.h"

// Connected RPC clients that own their socket, or NULL after a message.
CLIENT *sysutl_clnttcp_create(const struct sockaddr *addr, unsigned long prog, unsigned long vers, int *sockp,
                              unsigned sendsize, unsigned recvsize);
CLIENT *sysutl_clnttcp_create_ext(const struct sockaddr *addr, unsigned long prog, unsigned long vers, int *sockp,
                                  unsigned sendsize, unsigned recvsize);
CLIENT *sysutl_clntudp_create(const struct sockaddr *addr, unsigned long prog, unsigned long vers,
                              struct timeval wait, int *sockp);
