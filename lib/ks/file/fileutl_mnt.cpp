// The process-wide cache of the mount table (/proc/self/mounts), read again
// only when the table has changed and handed out through reference-counted
// read handles. A cache replaced while handles are open lives on until its
// last handle is released.
//
// Change test: /proc/self/mounts carries no useful modification time, and
// not every kernel reports changes through poll on it, so every open reads
// the table's text and the cache is filled again only when that text
// differs from the one it was filled from.
#include <errno.h>
#include <fcntl.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/vlthread.h"

extern const imsg_msg_table_t _ks_ks_msg_table;

vlthread_mutex_t fileutl_mnt_crit = VLTHREAD_MUTEX_INITIALIZER;

namespace {

const char *const MOUNT_TABLE = "/proc/self/mounts";
const char *const VERFS_PREFIX = "verfs=";

struct mnt_entry_t {
    llist_d_t link;
    fileutl_mntent_t ent;
};

struct mnt_cache_t {
    time_t fill_time;
    char *table_text;    // the table it was filled from; NULL: fill again at the next open
    llist_d_t entries;
    int mc_refcount;
};

mnt_cache_t *mntent_cache = nullptr;

} // namespace

struct fileutl_mnt_handle_t {
    mnt_cache_t *fm_cache;
    llist_d_t *cursor;
};

namespace {

[[noreturn]] void out_of_memory(void)
{
    imsg_print(IMSG_ERROR, &_ks_ks_msg_table, 0, "malloc failed");
    pfm_panic(__FILE__, __LINE__);
}

void *xcalloc(size_t n)
{
    void *p = calloc(1, n);
    if (p == nullptr) out_of_memory();
    return p;
}

char *xstrdup(const char *s)
{
    char *p = strdup(s != nullptr ? s : "");
    if (p == nullptr) out_of_memory();
    return p;
}

void free_cache(mnt_cache_t *c)
{
    llist_d_t *e;
    while ((e = llist_d_first(&c->entries)) != nullptr) {
        auto *m = static_cast<mnt_entry_t *>(llist_d_remove(e));
        free(m->ent.mnt_special);
        free(m->ent.mnt_dir);
        free(m->ent.mnt_type);
        free(m->ent.mnt_opts);
        free(m);
    }
    free(c->table_text);
    free(c);
}

// The device of a mount point, without triggering automounts or waiting on
// a server for fresh attributes; -1 when it cannot be had.
long mount_device(const char *dir)
{
    struct statx sx;
    if (statx(AT_FDCWD, dir, AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_TYPE, &sx) != 0) return -1;
    return (long)makedev(sx.stx_dev_major, sx.stx_dev_minor);
}

// The whole text of the mount table (heap), or NULL when it cannot be read.
char *read_table(size_t *len_out)
{
    int fd = open(MOUNT_TABLE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const fileutl_fd_guard fd_held(fd);
    size_t cap = 16384, len = 0;
    char *buf = static_cast<char *>(malloc(cap + 1));
    if (buf == nullptr) out_of_memory();
    for (;;) {
        if (len == cap) {
            cap *= 2;
            char *nb = static_cast<char *>(realloc(buf, cap + 1));
            if (nb == nullptr) out_of_memory();
            buf = nb;
        }
        ssize_t n = read(fd, buf + len, cap - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            free(buf);
            return nullptr;
        }
        if (n == 0) break;
        len += (size_t)n;
    }
    buf[len] = '\0';
    *len_out = len;
    return buf;
}

// Makes a new current cache from the table's text (taken over); false when
// the table cannot be read (the new cache stays current and empty, and the
// next open reads the table again).
bool fill_cache(char *text, size_t len)
{
    if (mntent_cache != nullptr && mntent_cache->mc_refcount == 0) free_cache(mntent_cache);
    mntent_cache = nullptr;
    auto *c = static_cast<mnt_cache_t *>(xcalloc(sizeof(mnt_cache_t)));
    c->entries = LLIST_D_HEAD_INITIALIZER;
    mntent_cache = c;
    if (text == nullptr) return false;
    FILE *f = fmemopen(text, len, "r");
    if (f == nullptr) {
        free(text);
        return false;
    }
    struct mntent me, *m;
    char buf[4 * 4096];
    while ((m = getmntent_r(f, &me, buf, sizeof buf)) != nullptr) {
        if (strcmp(m->mnt_type, "ignore") == 0 || hasmntopt(m, "ignore") != nullptr) continue;
        auto *e = static_cast<mnt_entry_t *>(xcalloc(sizeof(mnt_entry_t)));
        const char *special = m->mnt_fsname;
        if (strncmp(special, VERFS_PREFIX, strlen(VERFS_PREFIX)) == 0) special += strlen(VERFS_PREFIX);
        e->ent.mnt_special = xstrdup(special);
        e->ent.mnt_dir = xstrdup(m->mnt_dir);
        e->ent.mnt_type = xstrdup(m->mnt_type);
        e->ent.mnt_opts = xstrdup(m->mnt_opts);
        e->ent.mnt_dev = mount_device(m->mnt_dir);
        llist_d_insert(&c->entries, e, &e->link, nullptr);
    }
    fclose(f);
    c->fill_time = date_wall_seconds();
    c->table_text = text;
    return true;
}

} // namespace

fileutl_mnt_handle_t *fileutl_setmntent(void)
{
    vlthread_locked held(&fileutl_mnt_crit);
    size_t len = 0;
    char *text = read_table(&len);
    const bool reuse = text != nullptr && mntent_cache != nullptr && mntent_cache->table_text != nullptr &&
                       strcmp(mntent_cache->table_text, text) == 0;
    if (reuse) {
        free(text);
    } else if (!fill_cache(text, len)) {
        return nullptr;
    }
    auto *h = static_cast<fileutl_mnt_handle_t *>(calloc(1, sizeof(fileutl_mnt_handle_t)));
    if (h == nullptr) {
        held.unlock();
        out_of_memory();
    }
    h->fm_cache = mntent_cache;
    h->cursor = llist_d_first(&mntent_cache->entries);
    mntent_cache->mc_refcount++;
    return h;
}

fileutl_mntent_t *fileutl_getmntent(fileutl_mnt_handle_t *handle)
{
    if (handle->cursor == nullptr) return nullptr;
    auto *e = static_cast<mnt_entry_t *>(handle->cursor->data);
    handle->cursor = llist_d_next(&handle->fm_cache->entries, handle->cursor);
    return &e->ent;
}

char *fileutl_hasmntopt(const fileutl_mntent_t *entry, const char *text)
{
    return strstr(entry->mnt_opts, text);
}

void fileutl_endmntent(fileutl_mnt_handle_t *handle)
{
    {
        vlthread_locked held(&fileutl_mnt_crit);
        if (!(handle->fm_cache->mc_refcount > 0)) {
            held.unlock();
            pfm_assert_fail("handle->fm_cache->mc_refcount > 0", __FILE__, __LINE__);
        }
        if (--handle->fm_cache->mc_refcount == 0 && handle->fm_cache != mntent_cache) free_cache(handle->fm_cache);
    }
    free(handle);
}

int fileutl_flushmntent(void)
{
    vlthread_locked held(&fileutl_mnt_crit);
    int rc = 0;
    if (mntent_cache != nullptr) {
        if (mntent_cache->mc_refcount > 0) {
            rc = -1;
        } else {
            free_cache(mntent_cache);
            mntent_cache = nullptr;
        }
    }
    return rc;
}
