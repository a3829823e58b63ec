// Connected RPC clients over TCP and UDP whose sockets live above the stdio
// descriptor range and are closed when the client is destroyed.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/rpc/sysutl_clnt.h"
#include "lib/rpc/ks_clnt.h"

namespace {

enum { MSG_TCP_SOCKET = 24, MSG_CONNECT = 25, MSG_TCP_CREATE = 26, MSG_UDP_SOCKET = 27, MSG_UDP_CREATE = 29 };

// A close-on-exec socket moved to 256 or above; -1 (errno set) on failure.
int make_socket(int family, int type, int protocol)
{
    return sysutl_move_new_fd(socket(family, type | SOCK_CLOEXEC, protocol));
}

// Records a system failure as the thread's client-creation error, so that
// ks_clnt_pcreateerror tells why no client was made.
void record_failure(int err)
{
    ks_rpc_createerr_t *ce = ks_rpc_get_createerr();
    memset(ce, 0, sizeof *ce);
    ce->cf_stat = RPC_SYSTEMERROR;
    ce->cf_errno = err;
    ce->cf_error.re_status = RPC_SYSTEMERROR;
    ce->cf_error.re_errno = err;
}

void discard(int *sockp)
{
    close(*sockp);
    *sockp = -1;
}

} // namespace

CLIENT *sysutl_clnttcp_create(const struct sockaddr *addr, unsigned long prog, unsigned long vers, int *sockp,
                              unsigned sendsize, unsigned recvsize)
{
    if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) return nullptr;
    int fd = make_socket(addr->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        record_failure(errno);
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_TCP_SOCKET, fd);
        return nullptr;
    }
    *sockp = fd;
    (void)ks_clnt_bind_socket(fd); // root's calls leave from a reserved port
    if (ks_clnt_connect(fd, addr, (socklen_t)sysutl_sockaddr_size(addr)) != 0) {
        record_failure(errno);
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_CONNECT);
        discard(sockp);
        return nullptr;
    }
    CLIENT *client = ks_clnttcp_create_sockaddr(addr, prog, vers, sockp, sendsize, recvsize);
    if (client == nullptr) {
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_TCP_CREATE);
        discard(sockp);
        return nullptr;
    }
    ks_clnt_control(client, KS_CLSET_FD_CLOSE, nullptr);
    return client;
}

CLIENT *sysutl_clnttcp_create_ext(const struct sockaddr *addr, unsigned long prog, unsigned long vers, int *sockp,
                                  unsigned sendsize, unsigned recvsize)
{
    return sysutl_clnttcp_create(addr, prog, vers, sockp, sendsize, recvsize);
}

CLIENT *sysutl_clntudp_create(const struct sockaddr *addr, unsigned long prog, unsigned long vers,
                              struct timeval wait, int *sockp)
{
    if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) return nullptr;
    int fd = make_socket(addr->sa_family, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        record_failure(errno);
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_UDP_SOCKET, fd);
        return nullptr;
    }
    *sockp = fd;
    (void)ks_clnt_bind_socket(fd);
    CLIENT *client = ks_clntudp_create_sockaddr(addr, prog, vers, wait, sockp);
    if (client == nullptr) {
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_UDP_CREATE);
        discard(sockp);
        return nullptr;
    }
    ks_clnt_control(client, KS_CLSET_FD_CLOSE, nullptr);
    return client;
}
