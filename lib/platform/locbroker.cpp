// Location broker client stand-in: socket hand-over from the command line,
// loopback sockets, per-view port records, busy and idle reports in the log.
#include "lib/platform/locbroker.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/ks/imsg.h"
#include "lib/ks/ks_product.h"
#include "lib/ks/pfm.h"
#include "lib/tbs/tbs_product.h"

struct locbroker_handle_s {
    int unused;
};

namespace {

locbroker_handle_s the_handle;

const char *kind_name(int kind) { return kind == LOCBROKER_SOCK_UDP ? "udp" : "tcp"; }

// Reads the bound port of fd into rec.
void fill_bound(int fd, int kind, locbroker_sock_rec_t *rec)
{
    memset(rec, 0, sizeof *rec);
    rec->fd = fd;
    rec->kind = kind;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, (sockaddr *)&ss, &len) == 0) {
        if (ss.ss_family == AF_INET)
            rec->port = ntohs(((sockaddr_in *)&ss)->sin_port);
        else if (ss.ss_family == AF_INET6)
            rec->port = ntohs(((sockaddr_in6 *)&ss)->sin6_port);
        memcpy(rec->addr, &ss, len < sizeof rec->addr ? len : sizeof rec->addr);
    }
}

} // namespace

void locbroker_common_server_init(int argc, char **argv, char *name)
{
    const char *base = (argc > 0 && argv[0] != nullptr) ? argv[0] : "server";
    const char *slash = strrchr(base, '/');
    snprintf(name, 256, "%s", slash != nullptr ? slash + 1 : base);
    imsg_set_app_name(name);
}

tbs_status_t locbroker_server_get_sockets(int *argc, char **argv, locbroker_sock_rec_t *recs, int *count)
{
    *count = 0;
    int out = 1;
    tbs_status_t st = 0;
    for (int i = 1; i < *argc; i++) {
        int kind = 0;
        if (strcmp(argv[i], "-lb_udp") == 0)
            kind = LOCBROKER_SOCK_UDP;
        else if (strcmp(argv[i], "-lb_tcp") == 0)
            kind = LOCBROKER_SOCK_TCP;
        if (kind == 0) {
            argv[out++] = argv[i];
            continue;
        }
        char *end = nullptr;
        long fd = (i + 1 < *argc) ? strtol(argv[i + 1], &end, 10) : -1;
        if (i + 1 >= *argc || end == argv[i + 1] || *end != '\0' || fd < 0 || fd > 16383 ||
            fcntl((int)fd, F_GETFD) < 0 || *count >= LOCBROKER_MAX_SOCKS) {
            st = TBS_ST_ERROR;
            i++;
            continue;
        }
        fill_bound((int)fd, kind, &recs[(*count)++]);
        i++;
    }
    argv[out] = nullptr;
    *argc = out;
    if (st != 0)
        return st;
    return *count > 0 ? 0 : TBS_ST_NOT_FOUND;
}

tbs_status_t locbroker_setup_server_log_file(const char *name)
{
    char path[KS_PRODUCT_DIR_SIZE];
    tbs_product_log_dir(path, name);
    return imsg_init_daemon(path) == 0 ? 0 : TBS_ST_ERROR;
}

tbs_status_t locbroker_enable_server_group_substitution(int flags, int *use_whole)
{
    *use_whole = 0;
    return 0;
}

tbs_status_t locbroker_get_handle(const char *host, locbroker_handle_t *handle)
{
    *handle = &the_handle;
    return 0;
}

void locbroker_free_handle(locbroker_handle_t handle) {}

tbs_status_t locbroker_alloc_sockets(int kind, int flags, uint32_t program, locbroker_sock_rec_t *recs, int *count)
{
    *count = 0;
    int type = kind == LOCBROKER_SOCK_UDP ? SOCK_DGRAM : SOCK_STREAM;
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return tbs_errno2status(errno);
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char *port = getenv("VLM_LOCBROKER_PORT");
    if (port != nullptr && *port != '\0')
        sin.sin_port = htons((uint16_t)atoi(port));
    if (bind(fd, (sockaddr *)&sin, sizeof sin) != 0 || (type == SOCK_STREAM && listen(fd, 64) != 0)) {
        int err = errno;
        close(fd);
        return tbs_errno2status(err);
    }
    fill_bound(fd, kind, &recs[0]);
    *count = 1;
    return 0;
}

char *locbroker_record_path(const tbs_uuid_t *view_uuid, char *buf)
{
    char text[TBS_UUID_STR_LEN];
    return ks_hostdata_dir(buf, "locbroker", tbs_uuid_to_str(view_uuid, text));
}

tbs_status_t locbroker_register_server(locbroker_handle_t handle, const locbroker_server_key_t *key,
                                       const tbs_uuid_t *view_uuid, const char *storage, const locbroker_sock_rec_t *recs,
                                       int count)
{
    char dir[KS_PRODUCT_DIR_SIZE], path[KS_PRODUCT_DIR_SIZE];
    ks_hostdata_dir(dir, "locbroker", nullptr);
    if (mkdir(dir, 0755) != 0 && errno != EEXIST)
        return tbs_errno2status(errno);
    locbroker_record_path(view_uuid, path);
    const char *kname = kind_name((int)key->kind);

    // Keep the lines of other transports written by this process.
    std::string body;
    if (FILE *in = fopen(path, "r")) {
        char line[2048];
        while (fgets(line, sizeof line, in) != nullptr) {
            unsigned prog, vers, port;
            long pid;
            char proto[8];
            if (sscanf(line, "%u %u %7s %u %ld", &prog, &vers, proto, &port, &pid) == 5 && pid == (long)getpid() &&
                strcmp(proto, kname) != 0)
                body += line;
        }
        fclose(in);
    }
    for (int i = 0; i < count; i++) {
        if (recs[i].fd < 0)
            continue;
        char line[2048];
        snprintf(line, sizeof line, "%u %u %s %u %ld %s\n", key->program, key->version, kname, recs[i].port,
                 (long)getpid(), storage != nullptr ? storage : "");
        body += line;
    }
    std::string tmp = std::string(path) + ".tmp" + std::to_string(getpid());
    FILE *out = fopen(tmp.c_str(), "w");
    if (out == nullptr)
        return tbs_errno2status(errno);
    bool ok = fputs(body.c_str(), out) >= 0;
    ok = (fclose(out) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return tbs_errno2status(err);
    }
    return 0;
}

void locbroker_unregister_server(const tbs_uuid_t *view_uuid)
{
    char path[KS_PRODUCT_DIR_SIZE];
    locbroker_record_path(view_uuid, path);
    FILE *in = fopen(path, "r");
    if (in == nullptr)
        return;
    char line[2048];
    bool mine = false;
    while (fgets(line, sizeof line, in) != nullptr) {
        unsigned prog, vers, port;
        long pid;
        char proto[8];
        if (sscanf(line, "%u %u %7s %u %ld", &prog, &vers, proto, &port, &pid) == 5 && pid == (long)getpid())
            mine = true;
    }
    fclose(in);
    if (mine)
        unlink(path);
}

tbs_status_t locbroker_lookup_port(const tbs_uuid_t *view_uuid, const char *proto, unsigned *port)
{
    char path[KS_PRODUCT_DIR_SIZE];
    locbroker_record_path(view_uuid, path);
    FILE *in = fopen(path, "r");
    if (in == nullptr)
        return TBS_ST_NOT_FOUND;
    char line[2048];
    tbs_status_t st = TBS_ST_NOT_FOUND;
    while (fgets(line, sizeof line, in) != nullptr) {
        unsigned prog, vers, p;
        long pid;
        char kind[8];
        if (sscanf(line, "%u %u %7s %u %ld", &prog, &vers, kind, &p, &pid) == 5 && strcmp(kind, proto) == 0) {
            *port = p;
            st = 0;
            break;
        }
    }
    fclose(in);
    return st;
}

void locbroker_print_socket_info(const locbroker_sock_rec_t *rec)
{
    imsg_print(IMSG_OUT, "socket: fd %d, %s, port %u\n", -1, rec->fd, kind_name(rec->kind), rec->port);
}

tbs_status_t locbroker_server_busy(locbroker_handle_t handle, const tbs_uuid_t *view_uuid)
{
    char text[TBS_UUID_STR_LEN];
    imsg_print(IMSG_OUT, "server busy (view %s)\n", -1, tbs_uuid_to_str(view_uuid, text));
    return 0;
}

tbs_status_t locbroker_server_idle(locbroker_handle_t handle, int flag)
{
    imsg_print(IMSG_OUT, "server idle\n", -1);
    return 0;
}

tbs_status_t locbroker_get_rt_param(int number, unsigned *value) { return TBS_ST_NOT_FOUND; }

tbs_status_t locbroker_knob_get_integer(int number, int flags, int *value) { return TBS_ST_NOT_FOUND; }
