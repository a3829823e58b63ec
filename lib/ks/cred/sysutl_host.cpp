// Own host name and descriptor flags.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/proc/vlthread.h"

// Caches the machine's host name on first use, so that later callers share one static buffer, and
// switches close-on-exec on or off for a descriptor.
static vlthread_once_t sysutl_hostname_once = VLTHREAD_ONCE_INIT;
static char sysutl_hostname[1024];

static void sysutl_read_hostname(void)
{
    if (gethostname(sysutl_hostname, sizeof sysutl_hostname) != 0) sysutl_hostname[0] = '\0';
    // gethostname need not terminate a name it had to cut, so the last byte is forced to zero.
    sysutl_hostname[sizeof sysutl_hostname - 1] = '\0';
    if (sysutl_hostname[0] == '\0') strcpy(sysutl_hostname, "UnknownHost");
}

const char *sysutl_myhostname(void)
{
    vlthread_once(&sysutl_hostname_once, sysutl_read_hostname);
    return sysutl_hostname;
}

int sysutl_set_cloexec_file(int fd, int on)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return 1;
    flags = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    return fcntl(fd, F_SETFD, flags) < 0 ? 1 : 0;
}
