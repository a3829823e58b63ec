// Storage file server client stand-in: handles on a replica's storage
// directory, transfers below it, control words and a call log per replica.
#include "lib/platform/vlfs.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/platform/fileutl_cp.h"
#include "lib/platform/rgy.h"

// One open handle. make_handle allocates it and enters it in live; vlfs_free_handle takes it out
// and deletes it. Once set, the stale mark stays until the handle is freed.
struct vlfs_handle_s {
    tbs_uuid_t replica;
    std::string storage; // the storage directory on this machine
    unsigned serial;     // "PID.serial" in the log
    int flags;
    bool stale;
    bool has_creds;
    uint32_t cred_uid; // the user the credentials name, for the log
};

namespace {

constexpr uint16_t VLFS_PORT = 371; // the fixed port of the loopback address

// Live handles; a pointer not here is never dereferenced.
std::set<vlfs_handle_s *> live;
// Serials count up over all replicas and are not given back on free, so the log can tell a new
// handle from an earlier one.
unsigned next_serial = 1;

// The control words of a replica's file.
struct control_t {
    // The defaults describe a healthy replica and are what read_control returns when there is no
    // control file. busy holds the count as read, before any countdown.
    bool down = false;
    bool unshared = false;
    bool stale = false;
    long busy = 0;
};

std::string uuid_text(const tbs_uuid_t *u)
{
    char text[TBS_UUID_STR_LEN];
    return tbs_uuid_to_str(u, text);
}

// {hostdata}/vlfs (made when missing), or "" without a host-data directory.
std::string vlfs_dir()
{
    char dir[KS_PRODUCT_DIR_SIZE];
    if (ks_hostdata_dir_if_any(dir, "vlfs", nullptr) == nullptr)
        return "";
    // A directory that already exists is the normal case after the first call, so EEXIST is no
    // failure.
    if (mkdir(dir, 0777) != 0 && errno != EEXIST)
        return "";
    return dir;
}

// Appends one line to the replica's log; the log is a test record, so a
// failed write is not the caller's failure.
void log_line(const tbs_uuid_t *u, const std::string &line)
{
    const std::string dir = vlfs_dir();
    if (dir.empty())
        return;
    // The log sits beside the control file, which has the same uuid name without ".log".
    const std::string path = dir + "/" + uuid_text(u) + ".log";
    // O_APPEND with a single write per line puts each line at the current end of the file, even
    // when several processes log for one replica.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

// The pid keeps handles of different processes apart in a shared log: the first handle of process
// 4711 is "4711.1".
std::string name_of(const vlfs_handle_s *h) { return std::to_string(getpid()) + "." + std::to_string(h->serial); }

// Reads the replica's control words under a lock. take_busy counts one
// busy answer down; a "stale" word marks the live handles of the replica
// stale and is taken out. The file is rewritten only when it changed.
control_t read_control(const tbs_uuid_t *u, bool take_busy)
{
    control_t c;
    const std::string dir = vlfs_dir();
    if (dir.empty())
        return c;
    const std::string path = dir + "/" + uuid_text(u);
    // Without O_CREAT a missing file stays missing and means the defaults. It is opened for
    // writing because the words may be rewritten under the same exclusive lock, which keeps two
    // processes from counting down the same busy answer.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return c;
    (void)flock(fd, LOCK_EX);
    std::string text;
    char buf[512];
    // The length read so far is also the next offset, so the descriptor's position is not used.
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, (off_t)text.size())) > 0;)
        text.append(buf, (size_t)n);
    std::istringstream in(text);
    std::string out, word;
    bool changed = false;
    // Words may be separated by any white space. Unknown words have no effect but are copied to
    // out, so a rewrite keeps them, one per line.
    while (in >> word) {
        if (word == "down") {
            c.down = true;
        } else if (word == "unshared") {
            c.unshared = true;
        } else if (word == "stale") {
            // Not copied to out, so the word works once: the first read of any kind, even with
            // take_busy false, uses it up, and only handles of the reading process are marked.
            c.stale = true;
            changed = true;
            continue;
        } else if (word == "busy") {
            long n = 0;
            if (!(in >> n) || n < 0)
                n = 0;
            // The caller gets the count before the countdown. With "busy 2" the first transfer
            // sees 2 and leaves 1, the second sees 1 and leaves 0, and the third sees 0 and goes
            // on.
            c.busy = n;
            if (take_busy && n > 0) {
                n--;
                changed = true;
            }
            out += "busy " + std::to_string(n) + "\n";
            continue;
        }
        out += word + "\n";
    }
    // The old text is cut first because the new one is shorter or equal in most cases and would
    // leave a tail behind. A failed rewrite is only reported; the words read still apply.
    if (changed && (ftruncate(fd, 0) != 0 || pwrite(fd, out.data(), out.size(), 0) != (ssize_t)out.size()))
        fprintf(stderr, "vlfs: cannot rewrite %s: %s\n", path.c_str(), strerror(errno));
    // Closing the descriptor also drops the lock.
    close(fd);
    if (c.stale)
        for (vlfs_handle_s *h : live)
            if (tbs_uuid_eq(&h->replica, u))
                h->stale = true;
    return c;
}

tbs_status_t make_handle(const tbs_uuid_t *u, const std::string &storage, int flags, int probe, const char *how,
                         vlfs_handle_t *out)
{
    *out = nullptr;
    // Read before the new handle enters live, so a pending "stale" word marks the older handles
    // and not this one. Opening a handle does not use up a busy answer.
    const control_t c = read_control(u, false);
    if (c.down) {
        log_line(u, std::string(how) + " flags=" + std::to_string(flags) + " probe=" + std::to_string(probe) +
                        " status=1004");
        return TBS_ST_TIMEOUT;
    }
    auto *h = new vlfs_handle_s{*u, storage, next_serial++, flags, false, false, 0};
    live.insert(h);
    log_line(u, std::string(how) + " flags=" + std::to_string(flags) + " probe=" + std::to_string(probe) +
                    " h=" + name_of(h) + " status=0");
    *out = h;
    return 0;
}

// The handle, or an abort: using a handle not given is this program's fault.
vlfs_handle_s *checked(vlfs_handle_t h, const char *what)
{
    // The lookup compares pointer values only, so a freed handle can be tested without touching
    // its memory.
    if (live.count(h) == 0) {
        fprintf(stderr, "vlfs: %s of a handle not given or already freed (%p)\n", what, (void *)h);
        abort();
    }
    return h;
}

// The errno status of a path opened below the storage: ".." and links are
// refused there (TBS_ST_EPERM).
tbs_status_t beneath_status(int err) { return err == EPERM || err == ELOOP ? TBS_ST_EPERM : tbs_errno2status(err); }

// Opens the storage directory, then the parent directory of stg_path below
// it; *leaf points at stg_path's last component. The parent's descriptor,
// or -1 with *st.
int open_parent(const vlfs_handle_s *h, const char *stg_path, std::string *leaf, tbs_status_t *st)
{
    // Splits the path by hand: "a/b/c//" gives parent "a/b" and leaf "c", and plain "c" gives an
    // empty parent, the storage directory itself.
    std::string path = stg_path;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    // The leaf is later used as a name inside the parent, so it must be a real entry name. An
    // empty path or "/" ends up here with an empty leaf and TBS_ST_EINVAL; a last ".." gets
    // TBS_ST_EPERM.
    if (leaf->empty() || *leaf == "." || *leaf == "..") {
        *st = *leaf == ".." ? TBS_ST_EPERM : TBS_ST_EINVAL;
        return -1;
    }
    const int root = open(h->storage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        *st = tbs_errno2status(errno);
        return -1;
    }
    const int dir = fileutl_open_beneath(root, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    // Saved at once, because close may change errno.
    const int err = errno;
    close(root);
    if (dir < 0)
        *st = beneath_status(err);
    return dir;
}

// Converts a status record of a descriptor; 0 or the errno status.
tbs_status_t fstat_of(int fd, tbs_fstat_db_t *attrs)
{
    // Callers that want no attributes pass null, which counts as success.
    if (attrs == nullptr)
        return 0;
    char path[64];
    // Going through the open descriptor describes the very file that was opened, even if its name
    // has since been given to another file.
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int err = 0;
    return tbs_get_fstat_db(path, 1, attrs, &err) == 0 ? 0 : tbs_errno2status(err);
}

// Checks a transfer against the control words: 0 to go on, else the answer.
tbs_status_t transfer_gate(vlfs_handle_s *h)
{
    // The countdown happens inside read_control, so a transfer refused because the replica is down
    // still uses up one busy answer. The stale mark is not looked at here; vlfs_contact reports
    // it.
    const control_t c = read_control(&h->replica, true);
    if (c.down)
        return TBS_ST_TIMEOUT;
    return c.busy > 0 ? VLFS_STATUS_BUSY : 0;
}

void log_op(vlfs_handle_s *h, const char *op, const char *path, tbs_status_t st)
{
    log_line(&h->replica, std::string(op) + " h=" + name_of(h) + " path=" + path + " status=" + std::to_string(st));
}

// Copies local_path into a temporary file in the target directory and renames it over the leaf, so
// a reader finds either the old file or the complete new one. Of attrs only the permission bits
// are used.
tbs_status_t store(vlfs_handle_s *h, const char *local_path, const char *stg_path, const tbs_fstat_db_t *attrs)
{
    std::string leaf;
    tbs_status_t st = 0;
    const int dir = open_parent(h, stg_path, &leaf, &st);
    if (dir < 0)
        return st;
    // The directory must stay open to the end, as the create, rename and unlink below all name
    // files relative to it.
    const fileutl_fd_guard dir_held(dir);
    const int from = open(local_path, O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        st = tbs_errno2status(errno);
        return st;
    }
    const fileutl_fd_guard from_held(from);
    // Handle 4711.1 storing "data" writes ".vlfs.4711.1.data". Being in the same directory as the
    // target, it can be renamed without crossing file systems.
    const std::string tmp = ".vlfs." + std::to_string(getpid()) + "." + std::to_string(h->serial) + "." + leaf;
    // Drops the file type bits: a mode of 0100755 becomes 0755.
    const mode_t mode = attrs != nullptr ? (mode_t)(attrs->mode & 07777) : 0644;
    // O_EXCL refuses a name that already exists, and 0600 keeps other users out until the data is
    // complete. The final mode comes from fchmod, which the umask does not affect.
    const int to = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (to < 0) {
        st = tbs_errno2status(errno);
    } else {
        // The data is on disk under the temporary name before it takes the real one.
        if (fileutl_cp_fd(from, to) != 0 || fchmod(to, mode) != 0 || fsync(to) != 0)
            st = tbs_errno2status(errno);
        // Some file systems report a failed write only at close, so its result counts, but it must
        // not replace an earlier error.
        if (close(to) != 0 && st == 0)
            st = tbs_errno2status(errno);
        if (st == 0 && renameat(dir, tmp.c_str(), dir, leaf.c_str()) != 0)
            st = tbs_errno2status(errno);
        // Reached only when this call created the temporary file, so the unlink cannot remove one
        // that was there before.
        if (st != 0)
            (void)unlinkat(dir, tmp.c_str(), 0);
    }
    return st;
}

// Copies a stored regular file to local_path and, on success, fills attrs from the stored file
// rather than from the copy.
tbs_status_t retrieve(vlfs_handle_s *h, const char *stg_path, const char *local_path, tbs_fstat_db_t *attrs)
{
    std::string leaf;
    tbs_status_t st = 0;
    const int dir = open_parent(h, stg_path, &leaf, &st);
    if (dir < 0)
        return st;
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a fifo; the type check
    // below then turns it away.
    const int from = fileutl_open_beneath(dir, leaf.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    const int err = errno;
    close(dir);
    if (from < 0)
        return beneath_status(err);
    const fileutl_fd_guard from_held(from);
    struct stat sb;
    if (fstat(from, &sb) != 0) {
        st = tbs_errno2status(errno);
        return st;
    }
    if (!S_ISREG(sb.st_mode)) {
        st = S_ISDIR(sb.st_mode) ? tbs_errno2status(EISDIR) : TBS_ST_EPERM;
        return st;
    }
    // Opened only after the source has passed its checks, so a missing or refused source leaves an
    // existing local file alone. A copy that fails later can leave a partial file there.
    const int to = open(local_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (to < 0) {
        st = tbs_errno2status(errno);
    } else {
        if (fileutl_cp_fd(from, to) != 0)
            st = tbs_errno2status(errno);
        if (close(to) != 0 && st == 0)
            st = tbs_errno2status(errno);
        if (st == 0)
            st = fstat_of(from, attrs);
    }
    return st;
}

} // namespace

tbs_status_t vlfs_get_handle_flags(const char *host, const tbs_uuid_t *replica_uuid, const char *host_pname,
                                   int flags, int probe, vlfs_handle_t *out)
{
    (void)host;
    *out = nullptr;
    // host_pname becomes the storage directory as given and must be absolute. Whether it exists
    // shows only when a transfer or status call opens it.
    if (replica_uuid == nullptr || host_pname == nullptr || host_pname[0] != '/')
        return TBS_ST_EINVAL;
    // Control words and logs live in that directory, so no handle is given without it.
    if (vlfs_dir().empty())
        return TBS_ST_ERROR;
    return make_handle(replica_uuid, host_pname, flags, probe, "get_handle", out);
}

tbs_status_t vlfs_get_handle_addr(const struct sockaddr *addr, const char *host, const tbs_uuid_t *replica_uuid,
                                  int probe, vlfs_handle_t *out)
{
    (void)host;
    *out = nullptr;
    if (replica_uuid == nullptr || addr == nullptr)
        return TBS_ST_EINVAL;
    if (vlfs_dir().empty())
        return TBS_ST_ERROR;
    const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    if (addr->sa_family != AF_INET || in->sin_port != htons(VLFS_PORT) || in->sin_addr.s_addr != htonl(INADDR_LOOPBACK))
        return TBS_ST_TIMEOUT;
    char vhost[256], path[1024];
    // An address carries no path, so the storage directory is looked up by the replica's uuid. The
    // host name that comes back is not used.
    const tbs_status_t st = rgy_getinfo_by_uuid(RGY_CLASS_VOB_OBJECT, 0, RGY_KEY_REPLICA_UUID, replica_uuid,
                                                sizeof vhost, vhost, sizeof path, path, 0, nullptr, 0, nullptr);
    if (st != 0)
        return st;
    return make_handle(replica_uuid, path, 0, probe, "get_handle_addr", out);
}

void vlfs_free_handle(vlfs_handle_t handle)
{
    vlfs_handle_s *h = checked(handle, "free");
    // Logged before the delete, since the line needs the handle's replica and serial. Freeing the
    // same handle twice aborts in checked.
    log_line(&h->replica, "free h=" + name_of(h));
    live.erase(h);
    delete h;
}

tbs_status_t vlfs_get_attribute(vlfs_handle_t handle, uint32_t *attr)
{
    vlfs_handle_s *h = checked(handle, "get_attribute");
    *attr = read_control(&h->replica, false).unshared ? VLFS_ATTR_UNSHARED : 0;
    return 0;
}

tbs_status_t vlfs_get_addr(vlfs_handle_t handle, struct sockaddr *addr)
{
    (void)checked(handle, "get_addr");
    // The caller's record must hold VLFS_ADDR_SIZE bytes, not just a sockaddr: all of it is
    // cleared, then the front is overwritten with the IPv4 address.
    memset(addr, 0, VLFS_ADDR_SIZE);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(VLFS_PORT);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static_assert(sizeof in <= VLFS_ADDR_SIZE, "an IPv4 address fits the address record");
    memcpy(addr, &in, sizeof in);
    return 0;
}

tbs_status_t vlfs_contact(vlfs_handle_t handle, int flag)
{
    vlfs_handle_s *h = checked(handle, "contact");
    // Must come before the test of h->stale, because this read may be the one that marks the
    // handle. After that the handle keeps timing out, and the caller has to get a new one.
    const control_t c = read_control(&h->replica, false);
    const tbs_status_t st = c.down || h->stale ? TBS_ST_TIMEOUT : 0;
    log_line(&h->replica, "contact h=" + name_of(h) + " flag=" + std::to_string(flag) + " status=" + std::to_string(st));
    return st;
}

tbs_status_t vlfs_handle_set_credentials(vlfs_handle_t handle, const credutl_whole_credentials_t *creds)
{
    vlfs_handle_s *h = checked(handle, "set_credentials");
    // A null group list is accepted only with a count of 0.
    if (creds == nullptr || (creds->count > 0 && creds->groups == nullptr) || creds->count < 0)
        return TBS_ST_EINVAL;
    // Only the user's uid is kept, so creds need not outlive the call. A second call replaces the
    // first one's uid.
    const int uid = credutl_sid_to_uid(&creds->user);
    h->has_creds = true;
    h->cred_uid = (uint32_t)uid;
    log_line(&h->replica, "set_credentials h=" + name_of(h) + " uid=" + std::to_string(uid));
    return 0;
}

tbs_status_t vlfs_store_file(vlfs_handle_t handle, const char *local_path, const char *stg_path,
                             const tbs_fstat_db_t *attrs)
{
    vlfs_handle_s *h = checked(handle, "store");
    // Null paths are turned away before the gate, so a bad call uses up no busy answer.
    tbs_status_t st = local_path == nullptr || stg_path == nullptr ? TBS_ST_EINVAL : transfer_gate(h);
    if (st == 0)
        st = store(h, local_path, stg_path, attrs);
    // Refused and failed transfers are logged too, with an empty path when none was given.
    log_op(h, "store", stg_path != nullptr ? stg_path : "", st);
    return st;
}

tbs_status_t vlfs_retrieve_file(vlfs_handle_t handle, const char *stg_path, const char *local_path,
                                tbs_fstat_db_t *attrs)
{
    vlfs_handle_s *h = checked(handle, "retrieve");
    // Same order as in vlfs_store_file: arguments, then the gate, then the transfer, and a log
    // line whatever the result.
    tbs_status_t st = local_path == nullptr || stg_path == nullptr ? TBS_ST_EINVAL : transfer_gate(h);
    if (st == 0)
        st = retrieve(h, stg_path, local_path, attrs);
    log_op(h, "retrieve", stg_path != nullptr ? stg_path : "", st);
    return st;
}

tbs_status_t vlfs_get_fstat(vlfs_handle_t handle, const char *stg_path, tbs_fstat_db_t *attrs, int flags)
{
    (void)flags;
    vlfs_handle_s *h = checked(handle, "get_fstat");
    // Unlike a retrieve, attrs is required here, as it is the only result.
    tbs_status_t st = stg_path == nullptr || attrs == nullptr ? TBS_ST_EINVAL : 0;
    // Status calls heed only "down": they neither report a busy answer nor count one down.
    if (st == 0 && read_control(&h->replica, false).down)
        st = TBS_ST_TIMEOUT;
    std::string leaf;
    const int dir = st == 0 ? open_parent(h, stg_path, &leaf, &st) : -1;
    if (dir >= 0) {
        // Non-blocking: a fifo is reported, not waited on; a link is refused.
        const int fd = fileutl_open_beneath(dir, leaf.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
        const int err = errno;
        close(dir);
        if (fd < 0) {
            st = beneath_status(err);
        } else {
            // No type check here, so directories and other kinds of files that can be opened are
            // described as well.
            st = fstat_of(fd, attrs);
            close(fd);
        }
    }
    log_op(h, "fstat", stg_path != nullptr ? stg_path : "", st);
    return st;
}
