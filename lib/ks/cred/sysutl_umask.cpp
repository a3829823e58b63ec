// The process umask as the library knows it (reading it with umask() changes
// it for a moment, which a threaded server cannot allow), temporary umask
// brackets, file syncs, the NFS directory flush and the platform text.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"

namespace {

// Keeps a copy of the process umask that can be read without touching the real one, and adds
// helpers for syncing files and NFS directories. sysutl_umask_init or sysutl_initialize_umask has
// to fill process_umask before sysutl_get_umask or sysutl_set_umask can succeed. umask_mutex
// guards the umask state, and a successful sysutl_set_umask leaves it held until
// sysutl_restore_umask, so other threads wait meanwhile. The NFS helpers do not use that state:
// sysutl_nfs_flush finds a directory, and sysutl_nfs_lock creates and removes a file in it.
enum { MSG_GET_UMASK = 38, MSG_SET_UMASK = 39 };

vlthread_mutex_t umask_mutex = VLTHREAD_MUTEX_INITIALIZER;
int umask_booted = 0;
int umask_initialized = 0;
int initialize_called = 0;
int process_umask = 0;
int saved_umask = 0;
int something_saved = 0;

// The server-identity catalogue's one text printed here.
const char *const server_id_texts[] = {
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "unable to access directory %s: %s\n", // 25
};
// Pairs with server_id_texts by position; the blank texts keep the used one at index 25, the value
// sysutl_nfs_flush passes.
const uint16_t server_id_numbers[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                      14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26};
const imsg_msg_table_t _server_id_ks_msg_table =
    imsg_catalogue("ks_lib", "server_id", 0, server_id_texts, server_id_numbers);

constexpr size_t PATH_SIZE = 1024;

// Joins a and b with "/" into out (PATH_SIZE bytes, cut).
void join_path(char *out, const char *a, const char *b)
{
    strutl_snprintf(out, PATH_SIZE, "%s/%s", a, b);
}

} // namespace

void sysutl_umask_init(void)
{
    vlthread_locked held(&umask_mutex);
    if (!umask_booted && !umask_initialized) {
        // The mask can only be read by setting it. With 0777, a file another thread creates before
        // the next call gets no permission bits rather than too many.
        const mode_t m = umask(0777);
        umask(m);
        process_umask = (int)m;
        umask_booted = 1;
    }
}

int sysutl_get_umask(int *out)
{
    {
        vlthread_locked held(&umask_mutex);
        if (umask_booted || umask_initialized) {
            *out = process_umask;
            return 0;
        }
    }
    imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_GET_UMASK);
    return 1;
}

int sysutl_initialize_umask(int or_in, int mask)
{
    vlthread_locked held(&umask_mutex);
    if (initialize_called) {
        return 1;
    }
    initialize_called = 1;
    int new_mask = mask;
    if (or_in != 0) {
        if (!umask_booted) {
            held.unlock();
            imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_GET_UMASK);
            return 1;
        }
        // Only adds bits to the known mask: 0007 over a process umask of 0022 gives 0027.
        new_mask = mask | process_umask;
    }
    umask((mode_t)new_mask);
    process_umask = new_mask;
    umask_initialized = 1;
    return 0;
}

int sysutl_set_umask(int mask)
{
    vlthread_mutex_lock(&umask_mutex);
    // Brackets do not nest, since a second one would overwrite saved_umask and lose the original
    // mask. A caller that gets 1 holds no lock and must not call sysutl_restore_umask.
    if ((umask_booted || umask_initialized) && !something_saved) {
        saved_umask = (int)umask((mode_t)mask);
        process_umask = mask;
        something_saved = 1;
        return 0; // the bracket keeps umask_mutex until sysutl_restore_umask
    }
    vlthread_mutex_unlock(&umask_mutex);
    imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_SET_UMASK);
    return 1;
}

void sysutl_restore_umask(void)
{
    // Locks what the bracket already holds, so this must run on the thread that opened the bracket
    // and relies on the owner being able to lock again.
    vlthread_mutex_lock(&umask_mutex);
    PFM_ASSERT(something_saved);
    something_saved = 0;
    umask((mode_t)saved_umask);
    process_umask = saved_umask;
    vlthread_mutex_unlock(&umask_mutex); // this call's own hold
    vlthread_mutex_unlock(&umask_mutex); // the bracket's hold
    pfm_test_raise(nullptr);
}

int sysutl_fsync(int fd) { return fsync(fd); }

int sysutl_fsync_fptr(FILE *stream)
{
    // fsync covers only what has reached the kernel, so stdio's buffer must be written out first.
    int rc = fflush(stream);
    if (rc != 0) return rc;
    return fsync(fileno(stream));
}

int sysutl_nfs_lock(const char *directory)
{
    char name[PATH_SIZE];
    strutl_snprintf(name, sizeof name, "%s/%s.%s.%d", directory, ".nfs_lock_file", sysutl_myhostname(), (int)getpid());
    int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (lockf(fd, F_TLOCK, 0) == 0) (void)lockf(fd, F_ULOCK, 0);
    // Closed before the unlink, because an NFS client renames a file that is still open instead of
    // removing it.
    close(fd);
    return unlink(name);
}

int sysutl_nfs_flush(const char *path)
{
    char abs[PATH_SIZE];
    if (path == nullptr || path[0] != '/') {
        char cwd[PATH_SIZE];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, 25, ".", imsg_strerror(errno));
            return -1;
        }
        if (path == nullptr)
            strutl_cpy_buf(abs, cwd, sizeof abs);
        else
            join_path(abs, cwd, path);
    } else {
        if (strlen(path) > PATH_SIZE - 1) return -1;
        strutl_cpy_buf(abs, path, sizeof abs);
    }
    if (access(abs, F_OK) != 0) {
        char *slash = strrchr(abs, '/');
        if (slash == nullptr) return -1;
        // "/a/b" is cut to "/a", while "/a" keeps its slash and becomes "/". The recursion repeats
        // this until it reaches a directory that exists.
        if (slash == abs)
            abs[1] = '\0';
        else
            *slash = '\0';
        (void)sysutl_nfs_flush(abs);
    }
    struct stat st;
    if (stat(abs, &st) != 0 || st.st_nlink == 0) return -1;
    if (S_ISDIR(st.st_mode)) return sysutl_nfs_lock(abs);
    return 0;
}

char *sysutl_platform_description(char *buf)
{
    struct utsname u;
    if (uname(&u) != 0) {
        strcpy(buf, "sun");
        return buf;
    }
    sprintf(buf, "%s %s (%s)", u.sysname, u.release, u.machine);
    return buf;
}
