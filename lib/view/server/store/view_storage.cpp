// The view-private storage pool ".s": its preparation at start-up, the
// choice of container names, the removal of containers when the view
// database deletes the objects that own them, and the clients' container
// operations. Paths are relative to the view storage directory, the
// server's current directory.
//
// Client paths name containers strictly below ".s" only, and are walked from
// the pool's descriptor without following any symbolic link (the last
// component included), so no client path reaches the view database, the
// view's own files or anything a link in the pool points at. The container
// names the database holds are outside data as well: the server's own
// removals, lost+found moves and recovery checks take the same walk.
//
// The pool's 57 subdirectories, where nearly every container lives, stay
// open beside the pool (opened the same way, without following links) when
// the server may open 1024 files or more, and a walk that passes through
// one starts from its descriptor: a container call then costs no open and
// close of its directory. A path that names one
// of them itself (which only a rename, removal or creation of that
// directory needs) retires its descriptor first, to be opened again when
// next used; like the pool's own descriptor, they follow the directories if
// someone moves them behind the server's back.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/file/fileutl_paths.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/vlthread.h"
#include "lib/ks/mem/stg.h"
#include "lib/platform/server_ident.h"
#include "lib/platform/tbs_uuid_gen.h"
#include "lib/view/server/db/tessel_int.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"

namespace {

constexpr const char *POOL = ".s";
// Where recovery moves containers, inside the pool.
constexpr const char *LOST_FOUND = "lost+found";
constexpr size_t PATH_MAX_BYTES = 1024;
constexpr int VIEW_STORAGE_HASH = 57;
// The config-record file lives in the pool but belongs to the database.
constexpr std::string_view CRS_FILE = DB_CR_FILE;
// Before start-up has measured it (in-process callers): a 255-byte name limit.
constexpr unsigned DEFAULT_MAX_LEAF_LEN = 255 + 7;

unsigned max_leaf_len = 0;
int fd_storage_dir = -1;

// The pool's subdirectories' descriptors (-1: to be opened on use), and
// those retired while a walk still held one, closed when none does.
int fd_hash_dirs[VIEW_STORAGE_HASH] = {};
bool hash_dirs_set = false;
std::vector<int> retired_hash_dirs;
int hash_dir_borrowers = 0;
// Whether the subdirectories' descriptors are kept: only where descriptors
// are plentiful, as 57 of them would starve a server that may have few.
bool keep_hash_dirs = false;
constexpr rlim_t KEEP_HASH_DIRS_MIN_NOFILE = 1024;
unsigned name_counter = 0;
bool counter_seeded = false;

// ".s/<name>" into buf: false when it does not fit.
bool pool_path(const char *name, char (&buf)[PATH_MAX_BYTES])
{
    const int n = snprintf(buf, sizeof buf, "%s/%s", POOL, name);
    return n >= 0 && (size_t)n < sizeof buf;
}

void print_access(const char *path, int err)
{
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_ACCESS, path, imsg_strerror(err));
}

void print_unexpected_type(tbs_ftype_t type, const char *path)
{
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_UNEXPECTED_FTYPE, (long)type, path);
}

// A path resolved beneath the pool: its parent directory, open without
// following links, and its leaf. After a failed walk: whether the path was
// refused as leading out of the pool, else the walk's errno (0 for none).
struct pool_ref_t {
    int dir = -1;
    std::string leaf;
    bool refused = false;
    int err = 0;
    // The pool opened for this walk alone (server uses before start-up).
    int own_pool = -1;
    // dir is one of the pool's subdirectories' descriptors, not ours to close.
    bool borrowed = false;
    pool_ref_t() = default;
    pool_ref_t(const pool_ref_t &) = delete;
    pool_ref_t &operator=(const pool_ref_t &) = delete;
    ~pool_ref_t()
    {
        if (borrowed)
            give_back_hash_dir();
        else if (dir >= 0)
            close(dir);
        if (own_pool >= 0)
            close(own_pool);
    }

private:
    static void give_back_hash_dir()
    {
        if (--hash_dir_borrowers > 0)
            return;
        for (int fd : retired_hash_dirs)
            close(fd);
        retired_hash_dirs.clear();
    }
};

// The number of the pool subdirectory a path component names exactly
// ("00000" to "00056", as view_storage_init makes them), or -1.
int hash_dir_number(std::string_view part)
{
    if (part.size() != 5)
        return -1;
    int n = 0;
    for (char c : part) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n < VIEW_STORAGE_HASH ? n : -1;
}

// Forgets the descriptor of subdirectory n (closed now, or when the walks
// holding it end).
void retire_hash_dir(int n)
{
    int &fd = fd_hash_dirs[n];
    if (fd < 0)
        return;
    if (hash_dir_borrowers > 0)
        retired_hash_dirs.push_back(fd);
    else
        close(fd);
    fd = -1;
}

void close_hash_dirs()
{
    if (!hash_dirs_set) {
        std::fill(std::begin(fd_hash_dirs), std::end(fd_hash_dirs), -1);
        hash_dirs_set = true;
    }
    for (int n = 0; n < VIEW_STORAGE_HASH; n++)
        retire_hash_dir(n);
}

// The subdirectories whose kept descriptors the current container
// operation walked from (a few at most: the two paths of a rename, and a
// replace's rename after its removal).
std::vector<int> hash_dirs_used;
constexpr size_t HASH_DIRS_USED_MAX = 8;
int container_op_depth = 0;

// Retires the kept descriptors of those subdirectories that were removed
// since they were opened (someone replaced one behind the server's back):
// whether there were any.
bool retire_removed_hash_dirs()
{
    bool any = false;
    for (int n : hash_dirs_used) {
        struct stat st;
        if (fd_hash_dirs[n] >= 0 && fstat(fd_hash_dirs[n], &st) == 0 && st.st_nlink == 0) {
            retire_hash_dir(n);
            any = true;
        }
    }
    return any;
}

// Runs op, a client's container operation: when it finds no such file after
// walking from a subdirectory's kept descriptor whose directory has been
// removed since, that descriptor is retired and op runs once more, walking
// to whatever stands there now. 0, or op's status.
template <typename Op> tbs_status_t afresh_if_removed(Op op)
{
    if (container_op_depth++ == 0)
        hash_dirs_used.clear();
    tbs_status_t st = op();
    if (st == tbs_errno2status(ENOENT) && retire_removed_hash_dirs())
        st = op();
    container_op_depth--;
    return st;
}

// The descriptor of subdirectory n of the prepared pool, opened now when it
// is not open: the descriptor, or -1 (errno set) when it cannot be opened.
int hash_dir(int n)
{
    int &fd = fd_hash_dirs[n];
    if (!keep_hash_dirs)
        return -1;
    if (fd < 0) {
        char name[8];
        snprintf(name, sizeof name, "%05d", n);
        fd = fileutl_open_beneath(fd_storage_dir, name, O_PATH | O_DIRECTORY, 0);
    }
    return fd;
}

// Checks a path (relative to the view storage directory) and walks to its
// parent: 0; TBS_ST_EACCES for a path not strictly below ".s" (absolute, a
// ".." component, ".s" itself, the config-record file) or one that passes
// through a link; TBS_ST_ENAMETOOLONG past 1024 bytes; TBS_ST_LENSD_ERROR when
// the pool is not prepared (unless open_pool: the server's own uses then open
// ".s" for the walk); else the walk's errno status.
tbs_status_t resolve(const char *path, pool_ref_t *ref, bool open_pool = false)
{
    ref->refused = true;
    if (path == nullptr || path[0] == '/')
        return TBS_ST_EACCES;
    ref->refused = false;
    if (strlen(path) >= PATH_MAX_BYTES)
        return TBS_ST_ENAMETOOLONG;
    std::vector<std::string_view> parts;
    std::string_view rest = path;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part == "..") {
            ref->refused = true;
            return TBS_ST_EACCES;
        }
        if (!part.empty() && part != ".")
            parts.push_back(part);
    }
    if (parts.size() < 2 || parts[0] != POOL || (parts.size() == 2 && parts[1] == CRS_FILE)) {
        ref->refused = true;
        return TBS_ST_EACCES;
    }
    int base = fd_storage_dir;
    if (base < 0) {
        if (!open_pool)
            return TBS_ST_LENSD_ERROR;
        ref->own_pool = open(POOL, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (ref->own_pool < 0) {
            ref->err = errno;
            return tbs_errno2status(ref->err);
        }
        base = ref->own_pool;
    }
    size_t first = 1; // the first component to walk beneath base
    if (base == fd_storage_dir) {
        const int n = hash_dir_number(parts[1]);
        if (n >= 0 && parts.size() == 2) {
            retire_hash_dir(n); // the subdirectory itself may change
        } else if (n >= 0) {
            // A subdirectory that cannot be opened is walked to below, to
            // report what the walk finds.
            const int fd = hash_dir(n);
            if (fd >= 0 && hash_dirs_used.size() < HASH_DIRS_USED_MAX)
                hash_dirs_used.push_back(n);
            if (fd >= 0 && parts.size() == 3) {
                ref->dir = fd;
                ref->borrowed = true;
                hash_dir_borrowers++;
                ref->leaf.assign(parts.back());
                return 0;
            }
            if (fd >= 0) {
                base = fd;
                first = 2;
            }
        }
    }
    std::string parent;
    for (size_t i = first; i + 1 < parts.size(); i++) {
        parent.append(parts[i]);
        parent.push_back('/');
    }
    ref->dir = fileutl_open_beneath(base, parent.c_str(), O_PATH | O_DIRECTORY, 0);
    if (ref->dir < 0) {
        ref->err = errno;
        // A link on the way (ELOOP) leads out of the pool.
        ref->refused = ref->err == ELOOP || ref->err == EPERM;
        return ref->refused ? TBS_ST_EACCES : tbs_errno2status(ref->err);
    }
    ref->leaf.assign(parts.back());
    return 0;
}

// The message for a container name from the database that leads out of the pool.
void print_refused(const char *path)
{
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_ACCESS, path,
               "not a container inside the view-private storage pool; left alone");
}

// The pool path of a container name read from the database (relative to
// ".s") resolved beneath the pool: 0, or as resolve, after print_refused for
// a refused name. path receives ".s/<name>" for messages.
tbs_status_t resolve_name(const char *name, pool_ref_t *ref, char (&path)[PATH_MAX_BYTES])
{
    if (!pool_path(name, path))
        return TBS_ST_ENAMETOOLONG;
    // The database's names are relative to ".s": an absolute one is damage.
    const tbs_status_t st = name[0] == '/' ? (ref->refused = true, TBS_ST_EACCES) : resolve(path, ref, true);
    if (st != 0 && ref->refused)
        print_refused(path);
    return st;
}

// The mode a client may give a container: its owner's bits alone (only
// the view's owner reads what the pool holds), no set-id or sticky bit.
uint32_t client_mode(uint32_t mode) { return mode & 0700; }

// The protection of a container the caller makes or protects: owned by the
// view's owner, in the authenticated caller's primary group (never one named
// inside the request).
credutl_sid_credentials_t protection(const view_call_ctx *ctx)
{
    credutl_sid_credentials_t prot{};
    prot.user = lensd.view_sid_creds.user;
    prot.group = ctx->creds.group;
    prot.count = 0;
    return prot;
}

// The status of a removal of ref's object (whose path text is path): lstat,
// then the removal its type calls for.
tbs_status_t remove_ref(const pool_ref_t &ref, const char *path)
{
    tbs_fstat_db_t st{};
    int err = 0;
    if (tbs_get_fstat_db_at(ref.dir, ref.leaf.c_str(), 0, &st, &err) != 0) {
        print_access(path, err);
        return tbs_errno2status(err);
    }
    if (st.type == TBS_FTYPE_REG || st.type == TBS_FTYPE_LNK) {
        err = server_remove_fsobj(ref.dir, ref.leaf.c_str());
    } else if (st.type == TBS_FTYPE_DIR) {
        if (server_remove_tree(ref.dir, ref.leaf.c_str(), 3) != 0)
            err = EEXIST;
    } else {
        print_unexpected_type(st.type, path);
        return TBS_ST_EINVAL;
    }
    if (err == 0)
        return 0;
    const tbs_status_t status = err == EEXIST ? TBS_ST_ENOTEMPTY : tbs_errno2status(err);
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_REMOVE, path, tbs_strerror(status));
    return status;
}

// lstat of ref's object into *st: 0, or the errno.
int lstat_ref(const pool_ref_t &ref, tbs_fstat_db_t *st)
{
    int err = 0;
    return tbs_get_fstat_db_at(ref.dir, ref.leaf.c_str(), 0, st, &err) != 0 ? err : 0;
}

// The file-system name limit, probed by making a 255-byte name when the
// file system does not say: the limit, or 0 after a message.
unsigned probe_name_limit()
{
    char prefix[PATH_MAX_BYTES];
    const int n = snprintf(prefix, sizeof prefix, "%s/", POOL);
    if (n < 0 || (size_t)n >= sizeof prefix) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_SMALL);
        return 0;
    }
    if ((size_t)n + 255 >= sizeof prefix)
        return 14;
    std::string name = std::string(prefix) + std::string(255, 't');
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) {
        if (errno == ENAMETOOLONG)
            return 14;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_CREATE_FILE, name.c_str(), imsg_strerror(errno));
        return 0;
    }
    close(fd);
    unsigned limit = 0;
    struct stat st;
    const std::string cut = std::string(prefix) + std::string(254, 't');
    if (stat(cut.c_str(), &st) == 0)
        limit = 14; // the file system cuts long names
    else if (errno == ENOENT)
        limit = 255;
    else
        print_access(cut.c_str(), errno);
    if (unlink(name.c_str()) != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNLINK_FILE, name.c_str(), imsg_strerror(errno));
        limit = 0;
    }
    return limit;
}

// The status of a container's removal that ended with err (0: removed),
// reported as view_storage_remove says.
tbs_status_t removal_outcome(const char *path, int err, bool refused)
{
    if (err == 0 || err == ENOENT)
        return 0;
    if (refused)
        return TBS_ST_EACCES;
    // A container the server may not remove is retried later by the
    // scrubber: not worth a warning unless someone is looking.
    if (err != EACCES || IMSG_TRACING("view", 1))
        imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNLINK_FILE, path, imsg_strerror(err));
    return tbs_errno2status(err);
}

// --- removals off the loop thread --------------------------------------------------------
//
// A deleted file's container goes after its commit on the pool's remover
// thread, so that the loop serves other calls while the file system frees
// the file (an unlink waits for its journal, and longer while others write
// to the disk). The loop resolves the name, as every pool walk does, and
// hands the remover a descriptor of the directory; the remover only
// unlinks and closes, taking no raise and printing nothing, and the loop
// reports what failed. The database is neither marked idle nor closed while
// removals wait (view_storage_removals_wait), so a crash leaves it modified
// and the next start's recovery moves what they left into lost+found.

// Removals waiting at most (each holds a descriptor); a removal past it
// waits for room.
constexpr size_t REMOVALS_MAX = 256;

struct removal_t {
    int dir;          // the container's directory, the remover's to close
    std::string leaf; // the container's name in it
    std::string path; // ".s/..." for the messages
    int err;          // the unlink's errno once tried
};

struct remover_t {
    vlthread_mutex_t mu = VLTHREAD_MUTEX_INITIALIZER_NORAISE;
    vlthread_cond_t work = PTHREAD_COND_INITIALIZER; // a removal was queued to an idle remover
    vlthread_cond_t done = PTHREAD_COND_INITIALIZER; // one was taken or made
    std::deque<removal_t> queue;                     // oldest first
    bool idle = false;                               // the remover waits for work
    bool busy = false;                               // one is being made
    std::vector<removal_t> failed;                   // for the loop to report
    std::atomic<bool> any_failed{false};             // failed holds some
};
// Never destroyed: its thread may still wait on it while the process exits.
remover_t &remover = *new remover_t;
// The loop's alone: whether the remover was made, or could not be (removals
// are then made at once).
bool remover_started = false, remover_broken = false;

void *remover_main(void *)
{
    vlthread_locked held(&remover.mu);
    for (;;) {
        while (remover.queue.empty()) {
            remover.idle = true;
            vlthread_cond_wait(&remover.work, &remover.mu);
        }
        remover.idle = false;
        removal_t r = std::move(remover.queue.front());
        remover.queue.pop_front();
        remover.busy = true;
        pthread_cond_broadcast(&remover.done);
        held.unlock();
        r.err = unlinkat(r.dir, r.leaf.c_str(), 0) != 0 ? errno : 0;
        close(r.dir);
        held.lock();
        remover.busy = false;
        if (r.err != 0 && r.err != ENOENT) {
            remover.failed.push_back(std::move(r));
            remover.any_failed = true;
        }
        pthread_cond_broadcast(&remover.done);
    }
}

// Whether the remover thread runs, made at the first removal.
bool start_remover()
{
    if (!remover_started && !remover_broken) {
        vlthread_t tid;
        remover_started = vlthread_create(&tid, nullptr, remover_main, nullptr) == 0;
        remover_broken = !remover_started;
    }
    return remover_started;
}

// Reports the removals the remover could not make (each stays behind for
// the next recovery, or the scrubber).
void report_failed_removals()
{
    if (!remover.any_failed.load(std::memory_order_acquire))
        return;
    std::vector<removal_t> failed;
    {
        vlthread_locked held(&remover.mu);
        failed.swap(remover.failed);
        remover.any_failed = false;
    }
    for (const removal_t &r : failed)
        (void)removal_outcome(r.path.c_str(), r.err, false);
}

void close_pool()
{
    close_hash_dirs();
    if (fd_storage_dir >= 0)
        close(fd_storage_dir);
    fd_storage_dir = -1;
}

// The modes of the pool's own directories: the view's owner alone reads,
// lists or searches them, so no other user of the host reaches a
// container's bytes, or a hidden file's name in its container's, whatever
// the container's own mode.
constexpr mode_t PRIVATE_DIR_MODE = 0700;

// Takes the group's and others' bits from directory fd, the server's own
// (one made by an earlier version with them, or by a view-making script):
// 0, or the errno. One another user owns is left to its owner.
int keep_private(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    if (st.st_uid != geteuid() || (st.st_mode & 077) == 0)
        return 0;
    return fchmod(fd, st.st_mode & 07700) == 0 ? 0 : errno;
}

// The pool's directory name beneath it made (PRIVATE_DIR_MODE) when missing,
// and kept private when there (a failure to is said, the pool's own mode
// keeping others out): 0, or the errno of a failed mkdir (after a message).
int private_dir_at(int pool, const char *name, const char *shown)
{
    if (mkdirat(pool, name, PRIVATE_DIR_MODE) != 0 && errno != EEXIST) {
        const int err = errno;
        imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, TBS_MSG_MKDIR, shown, imsg_strerror(err));
        return err;
    }
    const int fd = fileutl_open_beneath(pool, name, O_RDONLY | O_DIRECTORY, 0);
    const int err = fd < 0 ? errno : keep_private(fd);
    if (fd >= 0)
        close(fd);
    if (err != 0)
        imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, TBS_MSG_CHMOD, shown, imsg_strerror(err));
    return 0;
}

} // namespace

int view_storage_init(void)
{
    close_pool();
    if (access(POOL, W_OK) != 0) {
        print_access(POOL, errno);
        return -1;
    }
    struct stat here;
    if (lstat(".", &here) != 0) {
        print_access(".", errno);
        return -1;
    }
    fd_storage_dir = open(POOL, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_storage_dir < 0) {
        imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPEN_FILE, POOL, imsg_strerror(errno));
        return -1;
    }
    // The pool and its directories are the owner's alone, a pool made
    // before (or by another program) tightened here.
    if (const int err = keep_private(fd_storage_dir); err != 0) {
        imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, TBS_MSG_CHMOD, POOL, imsg_strerror(err));
        close_pool();
        return -1;
    }
    for (int n = 0; n < VIEW_STORAGE_HASH; n++) {
        char name[8], dir[PATH_MAX_BYTES];
        snprintf(name, sizeof name, "%05d", n);
        snprintf(dir, sizeof dir, "%s/%s", POOL, name);
        if (private_dir_at(fd_storage_dir, name, dir) != 0) {
            close_pool();
            return -1;
        }
    }
    struct stat found;
    if (fstatat(fd_storage_dir, LOST_FOUND, &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(found.st_mode)) {
        const std::string lf = std::string(POOL) + "/" + LOST_FOUND;
        (void)private_dir_at(fd_storage_dir, LOST_FOUND, lf.c_str());
    }
    errno = 0;
    const long limit = fpathconf(fd_storage_dir, _PC_NAME_MAX);
    unsigned name_max = limit > 0 && limit < 65536 ? (unsigned)limit : 0;
    if (name_max == 0) {
        if (errno != 0 && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS)
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED, "fpathconf", imsg_strerror(errno));
        name_max = probe_name_limit();
        if (name_max == 0) {
            close_pool();
            return -1;
        }
    }
    max_leaf_len = name_max + 7;
    struct stat pool;
    if (fstat(fd_storage_dir, &pool) != 0) {
        imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, TBS_MSG_ACCESS, POOL, imsg_strerror(errno));
        close_pool();
        return -1;
    }
    // The descriptor stays open wherever the pool lies: the clients'
    // container paths are walked from it.
    if (pool.st_dev != here.st_dev) {
        char abs[PATH_MAX_BYTES];
        if (fileutl_abspn(POOL, abs, sizeof abs) != 0) {
            imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED_ARG, "fileutl_abspn", POOL,
                       imsg_strerror(errno));
            close_pool();
            return -1;
        }
    }
    // Opened now, as every container call walks through one; one that
    // cannot be opened is tried again when a call needs it.
    struct rlimit files;
    keep_hash_dirs = getrlimit(RLIMIT_NOFILE, &files) == 0 &&
                     (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= KEEP_HASH_DIRS_MIN_NOFILE);
    for (int n = 0; keep_hash_dirs && n < VIEW_STORAGE_HASH; n++)
        (void)hash_dir(n);
    return 0;
}

unsigned view_storage_max_leaf_len(void) { return max_leaf_len != 0 ? max_leaf_len : DEFAULT_MAX_LEAF_LEN; }

int view_storage_create(const tbs_oid_t *parent_oid, const char *leaf, int32_t dbid, char *buf, size_t size)
{
    if (!counter_seeded) {
        name_counter = (unsigned)date_wall_seconds();
        counter_seeded = true;
    }
    if (size <= 20) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const size_t limit = std::min<size_t>(view_storage_max_leaf_len(), size);
    const long hash = (long)(tbs_oid_to_hash32(parent_oid) % VIEW_STORAGE_HASH);
    const unsigned counter = name_counter++;
    const int n = snprintf(buf, limit, "%05ld%c%08x%06x%s", hash, '/', (unsigned)dbid, counter,
                           leaf != nullptr ? leaf : "");
    const size_t len = n < 0 ? 0 : std::min<size_t>((size_t)n, limit - 1);
    buf[len] = '\0';
    if (len > 0 && buf[len - 1] == '.')
        buf[len - 1] = '!';
    char path[PATH_MAX_BYTES];
    if (!pool_path(buf, path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st;
    if (lstat(path, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno == ENOENT)
        return 0;
    const int err = errno;
    print_access(path, err);
    errno = err;
    return -1;
}

tbs_status_t view_storage_remove(const char *container_path)
{
    char path[PATH_MAX_BYTES];
    pool_ref_t ref;
    const tbs_status_t st = resolve_name(container_path, &ref, path);
    if (st != 0 && ref.err == 0)
        return st; // refused or too long
    int err = ref.err;
    if (st == 0 && unlinkat(ref.dir, ref.leaf.c_str(), 0) != 0)
        err = errno;
    return removal_outcome(path, err, ref.refused);
}

tbs_status_t view_storage_remove_later(const char *container_path)
{
    report_failed_removals();
    char path[PATH_MAX_BYTES];
    pool_ref_t ref;
    const tbs_status_t st = resolve_name(container_path, &ref, path);
    if (st != 0)
        return ref.err == 0 ? st : removal_outcome(path, ref.err, ref.refused);
    // The remover gets a descriptor of its own: the pool's subdirectories'
    // are the loop's.
    const int dir = ref.borrowed ? fcntl(ref.dir, F_DUPFD_CLOEXEC, 0) : std::exchange(ref.dir, -1);
    if (dir >= 0 && start_remover()) {
        bool wake;
        {
            vlthread_locked held(&remover.mu);
            while (remover.queue.size() >= REMOVALS_MAX)
                vlthread_cond_wait(&remover.done, &remover.mu);
            remover.queue.push_back(removal_t{dir, ref.leaf, path, 0});
            wake = remover.idle;
            remover.idle = false;
        }
        // Woken outside the lock, so that it does not wait for it at once.
        if (wake)
            pthread_cond_signal(&remover.work);
        return 0;
    }
    // No descriptor or no thread: removed here.
    const int err = unlinkat(dir >= 0 ? dir : ref.dir, ref.leaf.c_str(), 0) != 0 ? errno : 0;
    if (dir >= 0)
        close(dir);
    return removal_outcome(path, err, false);
}

bool view_storage_removals_pending(void)
{
    vlthread_locked held(&remover.mu);
    return !remover.queue.empty() || remover.busy;
}

void view_storage_removals_wait(void)
{
    {
        vlthread_locked held(&remover.mu);
        while (!remover.queue.empty() || remover.busy)
            vlthread_cond_wait(&remover.done, &remover.mu);
    }
    report_failed_removals();
}

tbs_status_t view_storage_remove_check(const char *container_path)
{
    char path[PATH_MAX_BYTES];
    pool_ref_t ref;
    const tbs_status_t st = resolve_name(container_path, &ref, path);
    if (st != 0 && ref.err == 0)
        return st; // refused or too long
    int err = ref.err;
    // Removing a name takes write and search access to its directory.
    if (st == 0 && faccessat(ref.dir, ".", W_OK | X_OK, AT_EACCESS) != 0)
        err = errno;
    if (err == 0 || err == ENOENT)
        return 0;
    return ref.refused ? TBS_ST_EACCES : tbs_errno2status(err);
}

int view_storage_remove_dir(const char *name)
{
    char path[PATH_MAX_BYTES];
    pool_ref_t ref;
    const tbs_status_t st = resolve_name(name, &ref, path);
    int err = ref.err;
    if (st != 0 && err == 0)
        err = ref.refused ? EPERM : ENAMETOOLONG;
    else if (st == 0 && unlinkat(ref.dir, ref.leaf.c_str(), AT_REMOVEDIR) != 0)
        err = errno;
    if (err == 0 || err == ENOENT || err == EEXIST)
        return 0;
    if (err == ENOTEMPTY)
        return 1;
    if (!ref.refused && err != ENAMETOOLONG)
        imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, TBS_MSG_REMOVE, path, imsg_strerror(err));
    errno = err;
    return -1;
}

int view_storage_stat(const char *name, struct stat64 *sb)
{
    char path[PATH_MAX_BYTES];
    pool_ref_t ref;
    const tbs_status_t st = resolve_name(name, &ref, path);
    if (st != 0) {
        errno = ref.err != 0 && !ref.refused ? ref.err : ref.refused ? EPERM : ENAMETOOLONG;
        return -1;
    }
    return fstatat64(ref.dir, ref.leaf.c_str(), sb, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

tbs_status_t view_storage_move_to_lost_found(const char *path, char *moved_path, int moved_size)
{
    if (moved_path != nullptr && moved_size > 0)
        moved_path[0] = '\0';
    if (moved_path == nullptr || moved_size <= 0)
        return TBS_ST_ENAMETOOLONG;
    pool_ref_t src;
    tbs_status_t st = resolve(path, &src, true);
    if (st != 0) {
        if (src.refused)
            print_refused(path);
        else if (src.err == ENOENT)
            return TBS_ST_NOT_FOUND;
        else if (src.err != 0)
            print_access(path, src.err);
        return st;
    }
    // Made on first use; made again should someone have removed it since.
    const int pool = src.own_pool >= 0 ? src.own_pool : fd_storage_dir;
    if (mkdirat(pool, LOST_FOUND, PRIVATE_DIR_MODE) != 0 && errno != EEXIST) {
        const int err = errno;
        const std::string lf = std::string(POOL) + "/" + LOST_FOUND;
        imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, TBS_MSG_MKDIR, lf.c_str(), imsg_strerror(err));
        return tbs_errno2status(err);
    }
    std::string target = std::string(POOL) + "/" + LOST_FOUND + "/" + src.leaf;
    pool_ref_t dst;
    if ((st = resolve(target.c_str(), &dst, true)) != 0) {
        if (dst.refused)
            print_refused(target.c_str());
        else if (dst.err != 0)
            print_access(target.c_str(), dst.err);
        return st;
    }
    struct stat sb;
    if (fstatat(dst.dir, dst.leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) {
        // The leaf is taken there: a fresh uuid names this one.
        tbs_uuid_t uuid{};
        if ((st = tbs_uuid_gen(&uuid)) != 0)
            return st;
        tbs_oid_t as_oid{};
        static_assert(sizeof as_oid == sizeof uuid);
        memcpy(&as_oid, &uuid, sizeof as_oid);
        char text[TBS_UUID_STR_LEN];
        dst.leaf = tbs_oid_to_str(&as_oid, text);
        target = std::string(POOL) + "/" + LOST_FOUND + "/" + dst.leaf;
    }
    if (target.size() >= (size_t)moved_size)
        return TBS_ST_ENAMETOOLONG;
    if (renameat(src.dir, src.leaf.c_str(), dst.dir, dst.leaf.c_str()) != 0) {
        const int err = errno;
        if (err == ENOENT)
            return TBS_ST_NOT_FOUND;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_LINK_FILE, path, imsg_strerror(err));
        return tbs_errno2status(err);
    }
    memcpy(moved_path, target.c_str(), target.size() + 1);
    return 0;
}

tbs_status_t view_storage_put_back(const char *moved_path, const char *path)
{
    pool_ref_t from, to;
    tbs_status_t st = resolve(moved_path, &from, true);
    if (st == 0)
        st = resolve(path, &to, true);
    if (st != 0) {
        const pool_ref_t &bad = from.dir < 0 ? from : to;
        const char *which = from.dir < 0 ? moved_path : path;
        if (bad.refused)
            print_refused(which);
        else if (bad.err != 0)
            print_access(which, bad.err);
        return st;
    }
    // Never over a file that took the name meanwhile.
    if (renameat2(from.dir, from.leaf.c_str(), to.dir, to.leaf.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_LINK_FILE, moved_path, imsg_strerror(err));
        return tbs_errno2status(err);
    }
    return 0;
}

// --- Client container operations ------------------------------------------------------------

namespace {

// What a rename or replace does first: both paths walked, the source's
// lstat into *sfs. 0, or the status (a failed lstat reported).
tbs_status_t two_containers(const char *from, const char *to, pool_ref_t *src, pool_ref_t *dst, tbs_fstat_db_t *sfs)
{
    tbs_status_t st = resolve(from, src);
    if (st != 0 || (st = resolve(to, dst)) != 0)
        return st;
    const int err = lstat_ref(*src, sfs);
    if (err != 0) {
        print_access(from, err);
        return tbs_errno2status(err);
    }
    return 0;
}

// The work of view_storage_create_container, once.
tbs_status_t create_container(view_call_ctx *ctx, const char *path, int unique, uint32_t type, uint32_t mode,
                              char **created)
{
    *created = nullptr;
    pool_ref_t ref;
    tbs_status_t st = resolve(path, &ref);
    if (st != 0)
        return st;
    if (type != 1 && type != 2) {
        print_unexpected_type(type, path);
        return TBS_ST_EINVAL;
    }
    const int kind = type == 2 ? 1 : 0;
    const uint32_t m = client_mode(mode);
    const credutl_sid_credentials_t prot = protection(ctx);
    std::string name = path, leaf = ref.leaf;
    int err = server_create_fsobj(ref.dir, leaf.c_str(), &prot, m, kind);
    for (int n = 1; err == EEXIST && unique; n++) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, ".%d", n);
        if (strlen(path) + strlen(suffix) >= PATH_MAX_BYTES) {
            err = ENAMETOOLONG;
            break;
        }
        leaf.assign(ref.leaf).append(suffix);
        name.assign(path).append(suffix);
        err = server_create_fsobj(ref.dir, leaf.c_str(), &prot, m, kind);
        if (n == INT_MAX)
            break;
    }
    if (err != 0) {
        if (err == EEXIST && !unique)
            return TBS_ST_EEXIST;
        st = tbs_errno2status(err);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, kind == 1 ? TBS_MSG_MKDIR : TBS_MSG_CREATE_FILE,
                   name.c_str(), tbs_strerror(st));
        return st;
    }
    *created = stg_strdup(name.c_str());
    if (*created == nullptr) {
        // The caller never learns the name: the container goes again.
        if (kind == 1)
            (void)unlinkat(ref.dir, leaf.c_str(), AT_REMOVEDIR);
        else
            (void)server_remove_fsobj(ref.dir, leaf.c_str());
        return TBS_ST_ENOMEM;
    }
    return 0;
}

// The work of view_storage_remove_container, once.
tbs_status_t remove_container(const char *path)
{
    pool_ref_t ref;
    tbs_status_t st = resolve(path, &ref);
    if (st != 0)
        return st;
    return remove_ref(ref, path);
}

// The work of view_storage_rename_container, once.
tbs_status_t rename_container(const char *from, const char *to)
{
    pool_ref_t src, dst;
    tbs_fstat_db_t fs{};
    tbs_status_t st = two_containers(from, to, &src, &dst, &fs);
    if (st != 0)
        return st;
    int err = lstat_ref(dst, &fs);
    if (err == 0)
        return TBS_ST_EEXIST;
    if (err != ENOENT) {
        print_access(to, err);
        return tbs_errno2status(err);
    }
    if (utimensat(src.dir, src.leaf.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
        st = tbs_errno2status(errno);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OP_FAILED_ARG, "utime", from, tbs_strerror(st));
        return st;
    }
    if (renameat(src.dir, src.leaf.c_str(), dst.dir, dst.leaf.c_str()) != 0) {
        st = tbs_errno2status(errno);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_RENAME, from, to, tbs_strerror(st));
        return st;
    }
    return 0;
}

// The work of view_storage_replace_container, once.
tbs_status_t replace_container(const char *from, const char *to)
{
    pool_ref_t src, dst;
    tbs_fstat_db_t sfs{}, tfs{};
    tbs_status_t st = two_containers(from, to, &src, &dst, &sfs);
    if (st != 0)
        return st;
    int err = lstat_ref(dst, &tfs);
    if (err == 0 && tfs.type != sfs.type) {
        print_unexpected_type(tfs.type, to);
        return TBS_ST_EINVAL;
    }
    if (err != 0 && err != ENOENT) {
        print_access(to, err);
        return tbs_errno2status(err);
    }
    // No signal-driven exit between the target's removal and the rename.
    pfm_inhibited hold;
    st = err == 0 ? remove_ref(dst, to) : 0;
    if (st == 0)
        st = rename_container(from, to);
    return st;
}

// The work of view_storage_protect_container, once.
tbs_status_t protect_container(view_call_ctx *ctx, const char *path, uint32_t mode)
{
    pool_ref_t ref;
    tbs_status_t st = resolve(path, &ref);
    if (st != 0)
        return st;
    const credutl_sid_credentials_t prot = protection(ctx);
    const int err = server_protect_fsobj_at(ref.dir, ref.leaf.c_str(), &prot, -1, client_mode(mode));
    if (err == 0)
        return 0;
    st = tbs_errno2status(err);
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_CHMOD, path, tbs_strerror(st));
    return st;
}

// The work of view_storage_fstat_container, once.
tbs_status_t fstat_container(const char *path, tbs_fstat_db_t *fstat)
{
    pool_ref_t ref;
    tbs_status_t st = resolve(path, &ref);
    if (st != 0)
        return st;
    // A link is reported itself: following it could leave the pool. The
    // owner and group SIDs and the mode come from the same lstat (the
    // pool's protections are the objects' own); the mode keeps permission
    // bits only.
    const int err = lstat_ref(ref, fstat);
    if (err != 0) {
        print_access(path, err);
        return tbs_errno2status(err);
    }
    fstat->mode &= 0xfff;
    return 0;
}

} // namespace

tbs_status_t view_storage_create_container(view_call_ctx *ctx, const char *path, int unique, uint32_t type,
                                           uint32_t mode, char **created)
{
    return afresh_if_removed([&] { return create_container(ctx, path, unique, type, mode, created); });
}

tbs_status_t view_storage_remove_container(const char *path)
{
    return afresh_if_removed([&] { return remove_container(path); });
}

tbs_status_t view_storage_rename_container(const char *from, const char *to)
{
    return afresh_if_removed([&] { return rename_container(from, to); });
}

tbs_status_t view_storage_replace_container(const char *from, const char *to)
{
    return afresh_if_removed([&] { return replace_container(from, to); });
}

tbs_status_t view_storage_protect_container(view_call_ctx *ctx, const char *path, uint32_t mode)
{
    return afresh_if_removed([&] { return protect_container(ctx, path, mode); });
}

tbs_status_t view_storage_fstat_container(const char *path, tbs_fstat_db_t *fstat)
{
    return afresh_if_removed([&] { return fstat_container(path, fstat); });
}
