// Location broker client stand-in: socket hand-over from the command line,
// loopback sockets, per-server port records, busy and idle reports in the log.
#include "lib/platform/locbroker.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/ks/proc/pfm.h"
#include "lib/platform/rgy.h"
#include "lib/tbs/tbs_product.h"

struct locbroker_handle_s {
    int unused;
};

namespace {

locbroker_handle_s the_handle;

tbs_status_t ensure_records_dir();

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
    // Made now, while a server started as root still is.
    (void)ensure_records_dir();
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
            imsg_print(IMSG_ERROR, "%s %s: %s\n", -1, argv[i], i + 1 < *argc ? argv[i + 1] : "",
                       *count >= LOCBROKER_MAX_SOCKS ? "more sockets than a server takes (16)"
                                                     : "not the number of an open descriptor");
            st = TBS_ST_ERROR;
            i++;
            continue;
        }
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt((int)fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
            type != (kind == LOCBROKER_SOCK_UDP ? SOCK_DGRAM : SOCK_STREAM)) {
            imsg_print(IMSG_ERROR, "%s %s: not a %s socket\n", -1, argv[i], argv[i + 1],
                       kind == LOCBROKER_SOCK_UDP ? "UDP" : "TCP");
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

namespace {

// While it lives, the effective identity is that of the owner of a path
// (root keeps its own for a path of root's, or one it cannot look at); the
// real ids stay, so that the destructor may take root's back.
class as_owner_of {
public:
    explicit as_owner_of(const char *path)
    {
        struct stat st;
        if (path == nullptr || geteuid() != 0 || stat(path, &st) != 0 || st.st_uid == 0)
            return;
        if (setegid(st.st_gid) != 0)
            return;
        if (seteuid(st.st_uid) != 0) {
            (void)setegid(0);
            return;
        }
        switched_ = true;
    }
    ~as_owner_of()
    {
        if (switched_ && (seteuid(0) != 0 || setegid(0) != 0))
            pfm_assert_fail("the identity of root taken back", __FILE__, __LINE__);
    }
    as_owner_of(const as_owner_of &) = delete;
    as_owner_of &operator=(const as_owner_of &) = delete;

private:
    bool switched_ = false;
};

} // namespace

tbs_status_t locbroker_setup_server_log_file(const char *name, const char *storage)
{
    as_owner_of owner(storage);
    char path[KS_PRODUCT_DIR_SIZE];
    tbs_product_user_log(path, name);
    return imsg_init_daemon(path) == 0 ? 0 : TBS_ST_ERROR;
}

void locbroker_name_log_lines(const tbs_uuid_t *view_uuid)
{
    std::string tag = "pid " + std::to_string((long)getpid());
    if (view_uuid != nullptr && !tbs_uuid_eq(view_uuid, &TBS_UUID_NULL)) {
        char text[256], shown[4 * sizeof text], str[TBS_UUID_STR_LEN];
        if (rgy_getstring_by_uuid(RGY_CLASS_VIEW_TAG, 0, RGY_KEY_VIEW_UUID, view_uuid, RGY_FIELD_TAG, sizeof text,
                                  text) == 0 &&
            text[0] != '\0')
            tag = std::string("view ") + strutl_escape_ctl(shown, text, sizeof shown) + " " + tag;
        else
            tag = std::string("view ") + tbs_uuid_to_str(view_uuid, str) + " " + tag;
    }
    imsg_set_daemon_line_tag(tag.c_str());
}

void locbroker_warn_unsticky_hostdata(void)
{
    for (const char *sub : {"rgy/view_object", "rgy/view_tag", "locbroker", "log"}) {
        char dir[KS_PRODUCT_DIR_SIZE];
        struct stat st;
        if (ks_hostdata_dir_if_any(dir, sub, nullptr) != nullptr && lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0)
            imsg_print(IMSG_WARNING,
                       "%s is writable by every user but lacks its sticky bit (mode %04o): any user can remove or "
                       "replace another's files there; as root, run lensmkhostdata on the host-data directory, or "
                       "chmod 1777 it\n",
                       -1, dir, (unsigned)(st.st_mode & 07777));
    }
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

namespace {

// The addresses to listen on, from VLM_LISTEN_ADDRESSES: a comma-separated
// list of IPv4 addresses (spaces around each allowed), or "*" for every
// address; 127.0.0.1 when unset or empty. 0, or TBS_ST_EINVAL for a bad
// setting, said naming the variable and its value.
tbs_status_t listen_addresses(std::vector<in_addr> *out)
{
    out->clear();
    const char *text = getenv(LOCBROKER_LISTEN_EV);
    in_addr a{};
    if (text == nullptr || *text == '\0') {
        a.s_addr = htonl(INADDR_LOOPBACK);
        out->push_back(a);
        return 0;
    }
    const char *why = nullptr;
    if (sysutl_parse_ipv4_list(text, 1, LOCBROKER_MAX_SOCKS, out, &why) == 0)
        return 0;
    imsg_print(IMSG_ERROR, "%s=\"%s\": %s (a comma-separated list of IPv4 addresses, or * for all)\n", -1,
               LOCBROKER_LISTEN_EV, text, why);
    return TBS_ST_EINVAL;
}

// The port to listen on, from VLM_LOCBROKER_PORT (1 to 65535); 0 (an
// ephemeral port) when unset or empty. 0, or TBS_ST_EINVAL, said.
tbs_status_t listen_port(uint16_t *port)
{
    *port = 0;
    const char *text = getenv("VLM_LOCBROKER_PORT");
    if (text == nullptr || *text == '\0')
        return 0;
    char *end = nullptr;
    errno = 0;
    const long n = strtol(text, &end, 10);
    if (!isdigit((unsigned char)*text) || *end != '\0' || errno != 0 || n < 1 || n > 65535) {
        imsg_print(IMSG_ERROR, "VLM_LOCBROKER_PORT=\"%s\": not a port number (1 to 65535)\n", -1, text);
        return TBS_ST_EINVAL;
    }
    *port = (uint16_t)n;
    return 0;
}

} // namespace

tbs_status_t locbroker_alloc_sockets(int kind, int flags, uint32_t program, locbroker_sock_rec_t *recs, int *count)
{
    *count = 0;
    std::vector<in_addr> addrs;
    uint16_t port = 0;
    tbs_status_t st = listen_addresses(&addrs);
    if (st == 0)
        st = listen_port(&port);
    if (st != 0)
        return st;
    const int type = kind == LOCBROKER_SOCK_UDP ? SOCK_DGRAM : SOCK_STREAM;
    for (const in_addr &a : addrs) {
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            st = tbs_errno2status(errno);
        int one = 1;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr = a;
        sin.sin_port = htons(port);
        if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                        bind(fd, (sockaddr *)&sin, sizeof sin) != 0 ||
                        (type == SOCK_STREAM && listen(fd, 64) != 0))) {
            const int err = errno;
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &a, text, sizeof text);
            // The settings that chose the address and port are named, so that
            // the one to mend is plain.
            std::string from;
            if (const char *v = getenv(LOCBROKER_LISTEN_EV); v != nullptr && *v != '\0')
                from += std::string(LOCBROKER_LISTEN_EV) + "=\"" + v + "\"";
            if (port != 0)
                from += std::string(from.empty() ? "" : ", ") + "VLM_LOCBROKER_PORT=\"" + std::to_string(port) + "\"";
            imsg_print(IMSG_ERROR, "cannot listen on %s port %u (%s): %s%s%s%s\n", -1, text, (unsigned)port,
                       kind_name(kind), strerror(err), err == EADDRNOTAVAIL ? ": not an address of this host" : "",
                       from.empty() ? "" : "; set by ", from.c_str());
            close(fd);
            st = tbs_errno2status(err);
        }
        if (st != 0) {
            for (int i = 0; i < *count; i++)
                close(recs[i].fd);
            *count = 0;
            return st;
        }
        fill_bound(fd, kind, &recs[(*count)++]);
    }
    return 0;
}

namespace {

// One line of a port record.
struct port_line_t {
    uint32_t program, version;
    std::string proto;
    unsigned port;
    std::string address; // numeric, IPv4 or IPv6
    std::string storage;
};

// What this process has registered, by view uuid text.
std::map<std::string, std::vector<port_line_t>> own_records;

std::string records_dir()
{
    char dir[KS_PRODUCT_DIR_SIZE];
    return ks_hostdata_dir(dir, "locbroker", nullptr);
}

// Makes the record directory, shared by every server user (01777), and puts
// that mode back when it was made otherwise and may be changed here. 0 or the
// errno status.
tbs_status_t ensure_records_dir()
{
    const std::string dir = records_dir();
    if (mkdir(dir.c_str(), 01777) != 0 && errno != EEXIST)
        return tbs_errno2status(errno);
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return tbs_errno2status(errno);
    if (!S_ISDIR(st.st_mode))
        return tbs_errno2status(ENOTDIR);
    if ((st.st_mode & 07777) != 01777 && (st.st_uid == geteuid() || geteuid() == 0) && chmod(dir.c_str(), 01777) != 0)
        return tbs_errno2status(errno);
    return 0;
}

std::string own_file(const std::string &uuid)
{
    return records_dir() + "/" + uuid + "." + std::to_string((long)getpid());
}

bool process_alive(long pid) { return pid > 0 && (kill((pid_t)pid, 0) == 0 || errno == EPERM); }

// When the process started, in clock ticks since boot (field 22 of
// /proc/<pid>/stat): set by the kernel, so no record's writer can make its
// server look older than it is. 0 when it cannot be read.
unsigned long long process_start(long pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return 0;
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The command name (field 2) may hold spaces and parentheses: the
    // fields after it start past its last ')'.
    const char *p = strrchr(buf, ')');
    if (p == nullptr)
        return 0;
    p++;
    for (int field = 3; field < 22; field++) {
        p = strchr(p + 1, ' ');
        if (p == nullptr)
            return 0;
    }
    return strtoull(p + 1, nullptr, 10);
}

// This boot's id (/proc/sys/kernel/random/boot_id, 36 characters), read
// once: "" when it cannot be read.
const std::string &boot_id()
{
    static const std::string id = [] {
        char buf[64] = "";
        FILE *f = fopen("/proc/sys/kernel/random/boot_id", "re");
        if (f != nullptr) {
            if (fgets(buf, sizeof buf, f) == nullptr)
                buf[0] = '\0';
            fclose(f);
        }
        buf[strcspn(buf, "\n")] = '\0';
        return std::string(strlen(buf) == 36 ? buf : "");
    }();
    return id;
}

// This host's name as records carry it: one word ("localhost" when it has none).
std::string this_host()
{
    const char *name = sysutl_myhostname();
    if (name == nullptr || *name == '\0' || strpbrk(name, " \t\n") != nullptr)
        return "localhost";
    return name;
}

// Who wrote a record: a process is its pid, its start time and the boot it
// runs in; a pid alone may belong to another process by the time the
// record is read.
struct writer_t {
    long pid;
    unsigned long long started;
    std::string boot;
};

// The live process pid as a writer (started 0 when it cannot be read).
writer_t writer_of(long pid) { return writer_t{pid, process_start(pid), boot_id()}; }

bool is_loopback(const locbroker_addr_t *a)
{
    if (a->sa.sa_family == AF_INET)
        return (ntohl(a->sin.sin_addr.s_addr) >> 24) == 127;
    return a->sa.sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&a->sin6.sin6_addr);
}

// The addresses a socket record is reached at, as numeric text: its bound
// address, or for a socket bound to every address the host's addresses of
// its family on interfaces that are up, loopback first (link-local IPv6
// addresses, which need an interface to be named, left out). A record
// without a bound address (none was read) is on 127.0.0.1.
std::vector<std::string> addresses_of(const locbroker_sock_rec_t *rec)
{
    locbroker_addr_t bound{};
    memcpy(&bound, rec->addr, sizeof rec->addr);
    const int family = bound.sa.sa_family;
    char text[INET6_ADDRSTRLEN] = "";
    if (family == AF_INET && bound.sin.sin_addr.s_addr != htonl(INADDR_ANY))
        return {inet_ntop(AF_INET, &bound.sin.sin_addr, text, sizeof text)};
    if (family == AF_INET6 && !IN6_IS_ADDR_UNSPECIFIED(&bound.sin6.sin6_addr))
        return {inet_ntop(AF_INET6, &bound.sin6.sin6_addr, text, sizeof text)};
    if (family != AF_INET && family != AF_INET6)
        return {"127.0.0.1"};
    std::vector<std::string> loop, other;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family || (i->ifa_flags & IFF_UP) == 0)
                continue;
            locbroker_addr_t a{};
            memcpy(&a, i->ifa_addr, family == AF_INET ? sizeof a.sin : sizeof a.sin6);
            if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&a.sin6.sin6_addr))
                continue;
            const void *bytes = family == AF_INET ? (const void *)&a.sin.sin_addr : (const void *)&a.sin6.sin6_addr;
            const std::string t = inet_ntop(family, bytes, text, sizeof text);
            std::vector<std::string> &to = is_loopback(&a) ? loop : other;
            if (std::find(loop.begin(), loop.end(), t) == loop.end() && std::find(other.begin(), other.end(), t) == other.end())
                to.push_back(t);
        }
        freeifaddrs(list);
    }
    loop.insert(loop.end(), other.begin(), other.end());
    if (loop.empty())
        loop.push_back(family == AF_INET ? "127.0.0.1" : "::1");
    return loop;
}

// Writes this process's lines of a view (or removes its file when none are
// left) through a temporary file of its own. 0 or the errno status.
tbs_status_t write_own(const std::string &uuid)
{
    const std::string path = own_file(uuid);
    const std::vector<port_line_t> &lines = own_records[uuid];
    if (lines.empty()) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return tbs_errno2status(errno);
        return 0;
    }
    // What identifies this process beyond its pid: a reader believes the
    // record only while the same process (same start, same boot) lives.
    const writer_t me = writer_of(getpid());
    if (me.started == 0 || me.boot.empty())
        return tbs_errno2status(ENOENT);
    const std::string host = this_host();
    std::string body;
    for (const port_line_t &l : lines) {
        char head[192];
        snprintf(head, sizeof head, "%u %u %s %u %ld %llu %s ", l.program, l.version, l.proto.c_str(), l.port,
                 me.pid, me.started, me.boot.c_str());
        body += head + host + " " + l.address + " " + l.storage + "\n";
    }
    // A name no other process can foresee (the record directory is shared)
    // and that no reader takes for a record (it does not end in a pid).
    std::string tmp = path + ".XXXXXX.new";
    const int fd = mkostemps(tmp.data(), 4, O_CLOEXEC);
    if (fd < 0)
        return tbs_errno2status(errno);
    bool ok = fchmod(fd, 0644) == 0 && write(fd, body.data(), body.size()) == (ssize_t)body.size();
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        (void)unlink(tmp.c_str());
        return tbs_errno2status(err != 0 ? err : EIO);
    }
    return 0;
}

// The effective uid of a process (from /proc/<pid>/status, which shows it
// whatever the process's dumpable flag), or -1 when it cannot be read.
long process_euid(long pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return -1;
    char line[256];
    long real = -1, effective = -1;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "Uid: %ld %ld", &real, &effective) == 2)
            break;
    fclose(f);
    return effective;
}

// A live server's record of a view, as its file holds it.
struct record_t {
    long pid;
    unsigned long long started;
    bool remote;   // written on another host: its writer cannot be looked at from here
    uid_t uid;     // the file's owner
    bool believed; // root's or the owner's: it may speak for the uuid
    std::vector<port_line_t> lines;
    std::string host; // the host it was written on
};

// The uid that owns path (root's when it cannot be read): the one user
// besides root whose records may speak for what path holds.
uid_t owner_of(const char *path)
{
    struct stat st;
    if (path == nullptr || *path == '\0' || stat(path, &st) != 0)
        return 0;
    return st.st_uid;
}

// One line of a record file: "PROGRAM VERSION udp|tcp PORT PID START
// BOOT-ID HOST ADDRESS STORAGE-PATH", with the host it was written on in
// *host. False for a line of another form, among them the lines of earlier
// servers, which named no start time, boot, host or address.
bool parse_line(const char *text, port_line_t *l, writer_t *w, std::string *host)
{
    char proto[8], boot[40], hostname[256], address[64];
    int at = 0;
    if (sscanf(text, "%u %u %7s %u %ld %llu %39s %255s %63s %n", &l->program, &l->version, proto, &l->port, &w->pid,
               &w->started, boot, hostname, address, &at) < 9 ||
        at == 0 || strlen(boot) != 36 || w->started == 0 || l->port == 0 || l->port > 65535 ||
        (strcmp(proto, "udp") != 0 && strcmp(proto, "tcp") != 0))
        return false;
    unsigned char bytes[sizeof(in6_addr)];
    if (inet_pton(AF_INET, address, bytes) != 1 && inet_pton(AF_INET6, address, bytes) != 1)
        return false;
    l->proto = proto;
    l->address = address;
    w->boot = boot;
    *host = hostname;
    l->storage = text + at;
    l->storage.erase(l->storage.find_last_not_of('\n') + 1);
    return true;
}

// Removes the record file name of dir when this process is entitled to (it
// is root or owns the file, whatever the directory's mode would let it do)
// and the name still holds the file that was judged (seen, when given).
void remove_stale(int dfd, const char *name, const struct stat *seen)
{
    struct stat now;
    if (fstatat(dfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (geteuid() != 0 && now.st_uid != geteuid())
        return;
    if (seen != nullptr && (now.st_dev != seen->st_dev || now.st_ino != seen->st_ino))
        return;
    (void)unlinkat(dfd, name, 0);
}

// Says once a process that other users' records of uuid in dir were
// passed over unread past the bound.
void say_others_passed_over(const std::string &dir, const std::string &uuid)
{
    static std::mutex said_crit;
    static std::set<std::string> said;
    {
        std::lock_guard<std::mutex> g(said_crit);
        if (!said.insert(uuid).second)
            return;
    }
    imsg_print(IMSG_WARNING,
               "%s holds more than %d port records for %s written by users other than root and the view's "
               "owner: the rest are passed over unread, neither listed nor removed (root may remove them)\n",
               -1, dir.c_str(), LOCBROKER_OTHERS_READ, uuid.c_str());
}

// The records of a uuid's live servers. A record counts only when its file
// is a regular file with one name, opened without following a link, owned
// by root or by `owner`, and, when it was written on this host, by the
// user its process runs as, with its writer (pid, start time, boot id) a
// live process of this boot. A record of this host whose writer is gone
// (its process ended, its pid now another process's, or written before
// this boot) is removed where this process is entitled to; a record of the
// earlier form, which does not say who wrote it, is passed over while its
// process lives and removed once it is gone. A record written on another
// host (read through a shared host-data directory) cannot be checked
// against its process from here: its file's owner alone decides, and it is
// never removed here. With others, the live records of this host that
// another user wrote come too, marked as not believed. Whose a file is is
// looked at before it is opened: a record of another user than root or the
// owner is read only to be listed (others) or, by root or its owner, when
// the process its name gives is gone (to be removed), and at most
// LOCBROKER_OTHERS_READ such records a call, the rest passed over and
// said once; so the files one user writes cost the readers of another's
// view a name compare and one look each, and a bounded number of reads.
std::vector<record_t> live_records(const std::string &uuid, uid_t owner, bool others = false)
{
    std::vector<record_t> out;
    const std::string dir = records_dir();
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0)
        return out;
    DIR *d = fdopendir(dfd);
    if (d == nullptr) {
        close(dfd);
        return out;
    }
    const std::string prefix = uuid + ".";
    const std::string &boot = boot_id();
    const std::string here = this_host();
    int others_read = 0;
    while (const dirent *e = readdir(d)) {
        const char *name = e->d_name;
        if (strncmp(name, prefix.c_str(), prefix.size()) != 0)
            continue;
        const char *digits = name + prefix.size();
        char *end = nullptr;
        const long pid = strtol(digits, &end, 10);
        if (end == digits || *end != '\0' || *digits < '1' || *digits > '9')
            continue;
        struct stat st;
        if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (st.st_uid != 0 && st.st_uid != owner) {
            // Read only to be listed, or by root or its owner to be removed
            // once its process is gone; within the bound either way.
            if (!others && ((geteuid() != 0 && geteuid() != st.st_uid) || process_alive(pid)))
                continue;
            if (others_read == LOCBROKER_OTHERS_READ) {
                say_others_passed_over(dir, uuid);
                continue;
            }
            others_read++;
        }
        const int fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        FILE *in = nullptr;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
            in = fdopen(fd, "r");
        if (in == nullptr) {
            if (fd >= 0)
                close(fd);
            if (!process_alive(pid))
                remove_stale(dfd, name, nullptr); // no record at all, and no process to keep it for
            continue;
        }
        // The writer is the one the first line names; lines naming another are not its.
        record_t rec{pid, 0, false, st.st_uid, st.st_uid == 0 || st.st_uid == owner, {}, {}};
        writer_t writer{0, 0, ""};
        std::string host;
        char line[2048];
        while (fgets(line, sizeof line, in) != nullptr) {
            port_line_t l{};
            writer_t w{};
            std::string h;
            if (!parse_line(line, &l, &w, &h) || w.pid != pid)
                continue;
            if (writer.pid == 0) {
                writer = w;
                host = h;
            } else if (w.started != writer.started || w.boot != writer.boot || h != host) {
                continue;
            }
            rec.lines.push_back(l);
        }
        fclose(in);
        rec.host = host;
        if (writer.pid == 0) {
            // The earlier form: nothing says its process is the one alive now.
            if (!process_alive(pid))
                remove_stale(dfd, name, &st);
            continue;
        }
        if (!fileutl_hostnames_equal(host.c_str(), here.c_str())) {
            if (rec.believed) {
                rec.started = writer.started;
                rec.remote = true;
                out.push_back(rec);
            }
            continue;
        }
        const unsigned long long now_started = process_start(pid);
        if (boot.empty() || now_started == 0) {
            // What the writer is cannot be read here (no /proc, or its
            // process hidden): nothing is believed, nothing removed,
            // unless the process is gone.
            if (!process_alive(pid))
                remove_stale(dfd, name, &st);
            continue;
        }
        if (writer.boot != boot || writer.started != now_started) {
            remove_stale(dfd, name, &st); // written before this boot, or its pid is another process's now
            continue;
        }
        if ((!rec.believed && !others) || process_euid(pid) != (long)st.st_uid)
            continue;
        // A process that ended between the checks may have given its pid to another.
        if (process_start(pid) != writer.started)
            continue;
        rec.started = writer.started;
        out.push_back(rec);
    }
    closedir(d);
    return out;
}

} // namespace

tbs_status_t locbroker_register_server(locbroker_handle_t handle, const locbroker_server_key_t *key,
                                       const tbs_uuid_t *view_uuid, const char *storage, const locbroker_sock_rec_t *recs,
                                       int count)
{
    const tbs_status_t st = ensure_records_dir();
    if (st != 0)
        return st;
    char text[TBS_UUID_STR_LEN];
    const std::string uuid = tbs_uuid_to_str(view_uuid, text);
    (void)live_records(uuid, 0); // clears away the records of servers that are gone
    const char *kname = kind_name((int)key->kind);
    std::vector<port_line_t> &lines = own_records[uuid];
    std::erase_if(lines, [&](const port_line_t &l) {
        return l.program == key->program && l.version == key->version && l.proto == kname;
    });
    for (int i = 0; i < count; i++)
        if (recs[i].fd >= 0)
            for (const std::string &address : addresses_of(&recs[i]))
                lines.push_back(port_line_t{key->program, key->version, kname, recs[i].port, address,
                                            storage != nullptr ? storage : ""});
    return write_own(uuid);
}

void locbroker_unregister_server(const tbs_uuid_t *view_uuid)
{
    char text[TBS_UUID_STR_LEN];
    const std::string uuid = tbs_uuid_to_str(view_uuid, text);
    own_records.erase(uuid);
    (void)write_own(uuid);
}

namespace {

// Whether record a's server started before record b's (then by pid);
// this host's servers come before those of other hosts, whose start times
// count from another boot.
bool registered_before(const record_t &a, const record_t &b)
{
    if (a.remote != b.remote)
        return !a.remote;
    if (a.started != b.started)
        return a.started < b.started;
    return a.pid < b.pid;
}

// The live records of a uuid that root or the owner of storage wrote,
// earliest started server first; with others, then those of this host
// that another user wrote, in the same order.
std::vector<record_t> records_in_order(const tbs_uuid_t *uuid, const char *storage, bool others = false)
{
    char text[TBS_UUID_STR_LEN];
    std::vector<record_t> recs = live_records(tbs_uuid_to_str(uuid, text), owner_of(storage), others);
    std::stable_sort(recs.begin(), recs.end(), [](const record_t &a, const record_t &b) {
        return a.believed != b.believed ? a.believed : registered_before(a, b);
    });
    return recs;
}

} // namespace

tbs_status_t locbroker_lookup_port(const tbs_uuid_t *view_uuid, const char *storage, uint32_t program,
                                   const char *proto, unsigned *port)
{
    for (const record_t &r : records_in_order(view_uuid, storage))
        for (const port_line_t &l : r.lines)
            if (l.program == program && l.proto == proto) {
                *port = l.port;
                return 0;
            }
    return TBS_ST_NOT_FOUND;
}

tbs_status_t locbroker_find_server(locbroker_handle_t handle, const locbroker_server_key_t *key,
                                   const tbs_uuid_t *uuid, const char *path, locbroker_find_result_t *result)
{
    result->count = 0;
    const char *proto = kind_name((int)key->kind);
    for (const record_t &r : records_in_order(uuid, path))
        for (const port_line_t &l : r.lines) {
            if (l.program != key->program || l.version != key->version || l.proto != proto)
                continue;
            locbroker_addr_t a{};
            if (inet_pton(AF_INET, l.address.c_str(), &a.sin.sin_addr) == 1) {
                a.sin.sin_family = AF_INET;
                a.sin.sin_port = htons((uint16_t)l.port);
            } else if (inet_pton(AF_INET6, l.address.c_str(), &a.sin6.sin6_addr) == 1) {
                a.sin6.sin6_family = AF_INET6;
                a.sin6.sin6_port = htons((uint16_t)l.port);
            } else {
                continue;
            }
            // Another host's loopback is not the server's.
            if (r.remote && is_loopback(&a))
                continue;
            if (result->count == LOCBROKER_MAX_SOCKS)
                return 0;
            result->addrs[result->count++] = a;
        }
    return result->count > 0 ? 0 : TBS_ST_NOT_FOUND;
}

tbs_status_t locbroker_list_servers(const tbs_uuid_t *uuid, const char *path, uint32_t program, int others,
                                    locbroker_server_info_t *out, int max, int *count)
{
    *count = 0;
    for (const record_t &r : records_in_order(uuid, path, others != 0)) {
        if (*count == max)
            break;
        locbroker_server_info_t &info = out[*count];
        info = locbroker_server_info_t{};
        for (const port_line_t &l : r.lines) {
            if (l.program != program || info.count == LOCBROKER_MAX_SOCKS)
                continue;
            auto &sock = info.socks[info.count++];
            strutl_cpy_buf(sock.proto, l.proto.c_str(), sizeof sock.proto);
            sock.port = l.port;
            strutl_cpy_buf(sock.address, l.address.c_str(), sizeof sock.address);
        }
        if (info.count == 0)
            continue;
        info.pid = r.pid;
        info.uid = (long)r.uid;
        info.believed = r.believed ? 1 : 0;
        strutl_cpy_buf(info.host, r.host.c_str(), sizeof info.host);
        ++*count;
    }
    return 0;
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

tbs_status_t locbroker_is_hetero_server(const char *host, int *hetero)
{
    (void)host;
    *hetero = 0;
    return 0;
}
