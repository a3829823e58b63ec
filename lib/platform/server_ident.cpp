// Server identity, ".pid" lock and protection stand-in.
#include "lib/platform/server_ident.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/platform/fileutl_rm.h"
#include "lib/platform/rgy.h"
#include "lib/tbs/tbs_uuid.h"

namespace {

// The numeric id of a unix SID of the kind, or -1 to leave it.
int sid_id(const credutl_sid_t *sid, bool group)
{
    if (sid == nullptr || sid->type != CREDUTL_SID_TYPE_UNIX)
        return -1;
    int id = group ? credutl_sid_to_gid(sid) : credutl_sid_to_uid(sid);
    return id < 0 ? -1 : id;
}

// Owners and groups this process was refused giving away (EPERM) on a file
// it had just made, by file system: such a refusal follows from the
// process's identity alone (no CAP_CHOWN, not a member of the group), so the
// call that cannot succeed is not made again until the identity changes.
struct refused_id_t {
    dev_t dev;
    bool group;
    unsigned id;
};
std::mutex refused_mutex;
std::vector<refused_id_t> refused_ids;
// A process meets few identities; past this many nothing more is noted.
constexpr size_t REFUSED_IDS_MAX = 64;

bool was_refused(dev_t dev, bool group, int id)
{
    std::lock_guard<std::mutex> hold(refused_mutex);
    for (const refused_id_t &r : refused_ids)
        if (r.dev == dev && r.group == group && r.id == (unsigned)id)
            return true;
    return false;
}

void note_refused(dev_t dev, bool group, int id)
{
    std::lock_guard<std::mutex> hold(refused_mutex);
    if (refused_ids.size() < REFUSED_IDS_MAX)
        refused_ids.push_back(refused_id_t{dev, group, (unsigned)id});
}

void forget_refused()
{
    std::lock_guard<std::mutex> hold(refused_mutex);
    refused_ids.clear();
}

tbs_status_t become(uid_t uid, gid_t gid)
{
    // What this process may give away changes with its identity, whichever
    // step below fails.
    struct forget_at_end_t {
        ~forget_at_end_t() { forget_refused(); }
    } forget_at_end;
    passwd pw{}, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res != nullptr) {
        if (initgroups(res->pw_name, gid) != 0)
            return tbs_errno2status(errno);
    } else if (setgroups(1, &gid) != 0) {
        return tbs_errno2status(errno);
    }
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
        return tbs_errno2status(errno);
    return 0;
}

} // namespace

tbs_status_t server_establish_identity_substituted(const char *path, int use_whole)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return tbs_errno2status(errno);
    if (geteuid() != 0)
        return st.st_uid == geteuid() ? 0 : TBS_ST_EACCES;
    if (st.st_uid == 0 && st.st_gid == getegid())
        return 0;
    return become(st.st_uid, st.st_gid);
}

tbs_status_t server_establish_nonpriv_identity(void)
{
    if (geteuid() != 0)
        return 0;
    uid_t uid = 65534;
    gid_t gid = 65534;
    passwd pw{}, *res = nullptr;
    char buf[4096];
    if (getpwnam_r("nobody", &pw, buf, sizeof buf, &res) == 0 && res != nullptr) {
        uid = res->pw_uid;
        gid = res->pw_gid;
    }
    return become(uid, gid);
}

tbs_status_t server_get_ids(const char *path, credutl_sid_credentials_t *out)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return tbs_errno2status(errno);
    credutl_sid_t user = credutl_uid_to_sid((int)st.st_uid);
    credutl_sid_t group = credutl_gid_to_sid((int)st.st_gid);
    return credutl_init_sid_credentials(&user, &group, 0, nullptr, out) == 0 ? 0 : TBS_ST_ERROR;
}

int server_validate_hostname(const char *path, char *expected, size_t size)
{
    if (size > 0)
        expected[0] = '\0';
    std::string def = std::string(path) + "/.view";
    // Read as root: a link or a file of another user is not read here, and
    // the definition reader refuses it later, naming the file.
    const int fd = fileutl_open_dir_owned(def.c_str(), nullptr);
    FILE *in = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (in == nullptr) {
        if (fd >= 0)
            close(fd);
        return 0; // not a view: the definition reader says so later
    }
    char l1[1024] = "", l2[1024] = "", l3[1024] = "";
    bool got = fgets(l1, sizeof l1, in) && fgets(l2, sizeof l2, in) && fgets(l3, sizeof l3, in);
    fclose(in);
    if (!got)
        return 0;
    l2[strcspn(l2, "\n")] = '\0';
    l3[strcspn(l3, "\n")] = '\0';
    char host[1024] = "";
    tbs_uuid_t uuid;
    char rpath[1024];
    if (tbs_str_to_uuid(l2, &uuid) == 0 &&
        rgy_getinfo_by_uuid(RGY_CLASS_VIEW_OBJECT, 0, RGY_KEY_VIEW_UUID, &uuid, sizeof rpath, rpath, sizeof host, host, 0,
                            nullptr, 0, nullptr) == 0 &&
        host[0] != '\0') {
        // the registry's host
    } else {
        snprintf(host, sizeof host, "%s", l3);
    }
    if (size > 0)
        snprintf(expected, size, "%s", host);
    if (host[0] == '\0' || fileutl_is_localhost(host))
        return 0;
    return -1;
}

tbs_status_t server_check_fsobj_protections(const char *path, const credutl_sid_credentials_t *creds, int mode, int *ok,
                                            char **report)
{
    *ok = 1;
    *report = nullptr;
    struct stat st;
    if (stat(path, &st) != 0)
        return tbs_errno2status(errno);
    int uid = sid_id(&creds->user, false);
    if (uid >= 0 && (uid_t)uid != st.st_uid) {
        *ok = 0;
        char text[256];
        snprintf(text, sizeof text, "    owner is uid %ld, expected uid %d\n", (long)st.st_uid, uid);
        *report = stg_strdup(text);
    }
    return 0;
}

tbs_status_t server_protect_fsobj(const char *path, const credutl_sid_t *user, const credutl_sid_t *group,
                                  unsigned clear, unsigned set)
{
    int uid = sid_id(user, false);
    int gid = sid_id(group, true);
    if ((uid >= 0 || gid >= 0) && lchown(path, (uid_t)uid, (gid_t)gid) != 0 && errno != EPERM)
        return tbs_errno2status(errno);
    struct stat st;
    if (stat(path, &st) != 0)
        return tbs_errno2status(errno);
    mode_t mode = (st.st_mode & 07777 & ~clear) | set;
    if (chmod(path, mode) != 0)
        return tbs_errno2status(errno);
    return 0;
}

int server_lock_set(const char *path, long *holder)
{
    *holder = 0;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -1;
    fileutl_fd_guard fd_held(fd);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) != 0) {
        int err = errno;
        int rc = -1;
        if (err == EAGAIN || err == EACCES) {
            struct flock q{};
            q.l_type = F_WRLCK;
            q.l_whence = SEEK_SET;
            if (fcntl(fd, F_GETLK, &q) == 0 && q.l_type != F_UNLCK)
                *holder = (long)q.l_pid;
            rc = -2;
        }
        return rc;
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", (long)getpid());
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, (size_t)n, 0) != n) {
        return -1;
    }
    return fd_held.release();
}

int server_lock_clear(const char *path, int handle)
{
    if (handle < 0)
        return 0;
    if (ftruncate(handle, 0) != 0) {
        // the lock goes with the descriptor whatever the file holds
    }
    close(handle);
    return 0;
}

namespace {

// Owner and group from prot, then exactly mode, on the descriptor of an
// object just made: 0 or the errno. Only what differs is changed (a new
// object mostly has the right mode already), and an id this process was
// refused before is not tried again; chown comes first, as it may clear the
// set-id bits.
int own_and_mode(int fd, const credutl_sid_credentials_t *prot, mode_t mode)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    int uid = prot != nullptr ? sid_id(&prot->user, false) : -1;
    int gid = prot != nullptr ? sid_id(&prot->group, true) : -1;
    if (uid >= 0 && ((uid_t)uid == st.st_uid || was_refused(st.st_dev, false, uid)))
        uid = -1;
    if (gid >= 0 && ((gid_t)gid == st.st_gid || was_refused(st.st_dev, true, gid)))
        gid = -1;
    bool chowned = false;
    if (uid >= 0 || gid >= 0) {
        if (fchown(fd, (uid_t)uid, (gid_t)gid) == 0) {
            chowned = true;
        } else {
            // Not allowed to give both away: keep what may be kept.
            if (errno != EPERM)
                return errno;
            if (uid >= 0 && gid >= 0) {
                if (fchown(fd, (uid_t)uid, (gid_t)-1) == 0)
                    chowned = true;
                else if (errno != EPERM)
                    return errno;
                else
                    note_refused(st.st_dev, false, uid);
                if (fchown(fd, (uid_t)-1, (gid_t)gid) == 0)
                    chowned = true;
                else if (errno != EPERM)
                    return errno;
                else
                    note_refused(st.st_dev, true, gid);
            } else {
                note_refused(st.st_dev, gid >= 0, gid >= 0 ? gid : uid);
            }
        }
    }
    if ((st.st_mode & 07777) == mode && !(chowned && (mode & 06000)))
        return 0;
    return fchmod(fd, mode) != 0 ? errno : 0;
}

} // namespace

int server_create_fsobj(int dirfd, const char *leaf, const credutl_sid_credentials_t *prot, unsigned mode, int kind)
{
    int fd = -1;
    if (kind == 0) {
        fd = openat(dirfd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode_t)(mode & 0777));
        if (fd < 0)
            return errno;
    } else if (kind == 1) {
        if (mkdirat(dirfd, leaf, (mode_t)((mode & 0777) | 0700)) != 0)
            return errno;
        fd = openat(dirfd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            (void)unlinkat(dirfd, leaf, AT_REMOVEDIR);
            return err;
        }
    } else {
        return EINVAL;
    }
    int err = own_and_mode(fd, prot, (mode_t)(mode & 07777));
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0)
        (void)unlinkat(dirfd, leaf, kind == 1 ? AT_REMOVEDIR : 0);
    return err;
}

int server_remove_fsobj(int dirfd, const char *leaf) { return unlinkat(dirfd, leaf, 0) != 0 ? errno : 0; }

int server_remove_tree(int dirfd, const char *leaf, int flags)
{
    (void)flags;
    return fileutl_rm_at(dirfd, leaf, FILEUTL_RM_TREE) != 0 ? errno : 0;
}

int server_protect_fsobj_at(int dirfd, const char *leaf, const credutl_sid_credentials_t *prot, int clear,
                            unsigned set)
{
    // O_PATH reaches files of any mode and kind without opening them; the
    // changes go through the descriptor's /proc name, which is the object
    // itself and never a link.
    const int fd = openat(dirfd, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISLNK(st.st_mode) ? ELOOP : 0;
    if (err == 0) {
        const int uid = prot != nullptr ? sid_id(&prot->user, false) : -1;
        const int gid = prot != nullptr ? sid_id(&prot->group, true) : -1;
        if ((uid >= 0 || gid >= 0) && fchownat(fd, "", (uid_t)uid, (gid_t)gid, AT_EMPTY_PATH) != 0) {
            if (errno != EPERM)
                err = errno;
            else if ((uid >= 0 && fchownat(fd, "", (uid_t)uid, (gid_t)-1, AT_EMPTY_PATH) != 0 && errno != EPERM) ||
                     (gid >= 0 && fchownat(fd, "", (uid_t)-1, (gid_t)gid, AT_EMPTY_PATH) != 0 && errno != EPERM))
                err = errno;
        }
    }
    if (err == 0) {
        const mode_t mode = (mode_t)(((st.st_mode & 07777) & ~(unsigned)clear) | (set & 07777));
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (chmod(self, mode) != 0)
            err = errno;
    }
    close(fd);
    return err;
}
