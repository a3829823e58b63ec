// Process-wide state of the view server, set at start-up and read by the
// rest of the server, and the view's files that keep it: .view, the .pid
// lock and the view's tag.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/platform/locbroker.h"
#include "lib/platform/rgy.h"
#include "lib/platform/server_ident.h"
#include "lib/verfs/verfs.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_def.h"
#include "lib/view/view_msg.h"

// Holds the server's single state record and the operations that keep it in step with the view's
// files. A changed setting goes through rewrite_definition, which writes .view first; where a
// running value is updated here too, that happens only after the write succeeded. In the other
// direction, lensd_refresh_view_mode compares the storage directory and .view with what was last
// seen and works out the mode again only on a difference. server_set_mutex and server_clear_mutex
// share one lock descriptor and do nothing when lensd_zombie is set.
constinit lensd_server lensd{};

// Keeps view_time strictly increasing even when the clock stands still or is set back: with
// view_time at 100 s 500 us and a clock at or before that, the new value is 100 s 501 us.
void lensd_advance_view_time(const struct timeval *now)
{
    const struct timeval was{view_time.tv_sec, view_time.tv_usec};
    const struct timeval next = date_tv_cmp(*now, was) > 0 ? *now : date_tv_add(was, {0, 1});
    view_time.tv_sec = (int32_t)next.tv_sec;
    view_time.tv_usec = (int32_t)next.tv_usec;
}

// --- The view's files ----------------------------------------------------------------------

namespace {

// A relative name, so the lock must be taken and cleared from the same working directory.
constexpr const char *PID_FILE = ".pid";
constexpr unsigned CACHE_FLOOR = 512000;

// The .pid lock's descriptor (-1 when not held).
int lock_h = -1;


// Reads .view, lets change alter it, writes it back as the owner: 0 or 1.
template <class F>
int rewrite_definition(F &&change)
{
    if (lensd.view_host_path == nullptr)
        return 1;
    view_definition_info_t info{};
    if (view_get_definition_info(lensd.view_host_path, &info) != 0)
        return 1;
    // Reached only after a successful read, so a callback sets its one field and the others go
    // back as they were read.
    change(info);
    const tbs_status_t st = view_set_definition_info(lensd.view_host_path, &lensd.view_sid_creds, &info);
    view_free_definition_info(&info);
    return st == 0 ? 0 : 1;
}

} // namespace

// A knob that cannot be read, or is zero or negative, leaves the current size in force. The floor
// applies to either source: a knob of 300000 gives 512000, one of 1000000 is kept.
unsigned view_default_cache_size(void)
{
    int knob = 0;
    unsigned size = lensd.view_cache_size;
    if (locbroker_knob_get_integer(1, 0, &knob) == 0 && knob > 0)
        size = (unsigned)knob;
    return size < CACHE_FLOOR ? CACHE_FLOOR : size;
}

// A zero is replaced in *size itself, so the caller learns the size chosen; a nonzero size is
// stored without applying the floor.
int write_cache_size(unsigned *size)
{
    if (*size == 0)
        *size = view_default_cache_size();
    const unsigned value = *size;
    if (rewrite_definition([&](view_definition_info_t &info) { info.cache_size = (int)value; }) != 0)
        return 1;
    lensd.view_cache_size = value;
    return 0;
}

int view_set_read_only(int on)
{
    return rewrite_definition([&](view_definition_info_t &info) { info.readonly = on != 0; });
}

int view_set_ws_ptime(int on)
{
    if (rewrite_definition([&](view_definition_info_t &info) { info.ptime = on != 0; }) != 0)
        return 1;
    lensd.view_ws_ptime = on != 0;
    return 0;
}

int view_set_nshareable_dos(int on)
{
    // A workspace view is refused before .view is touched.
    if (lensd.view_workspace)
        return 1;
    return rewrite_definition([&](view_definition_info_t &info) { info.nshareable_dos = on != 0; });
}

int server_set_mutex(long *holder_out, int *err_out)
{
    if (lensd.lensd_zombie)
        return 0;
    long holder = 0;
    // Cleared first, so that a failure which sets no errno does not report an old one.
    errno = 0;
    lock_h = server_lock_set(PID_FILE, &holder);
    if (lock_h >= 0)
        return 1;
    *err_out = errno;
    *holder_out = lock_h == -2 ? holder : 0;
    if (lock_h == -2)
        imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_ALREADY_RUNNING, holder);
    lock_h = -1;
    return 0;
}

void server_clear_mutex(void)
{
    if (lensd.lensd_zombie || lock_h < 0)
        return;
    if (access(PID_FILE, F_OK) == 0)
        (void)server_lock_clear(PID_FILE, lock_h);
    // Makes a second call return at once.
    lock_h = -1;
}

void lensd_cleanup_tag(void)
{
    int status = 0;
    verfs_handle_t *h = verfs_view_root_open_sil(&status, 1);
    if (h == nullptr)
        return;
    int region = 0;
    char name[1024];
    if (rgy_get_default_region(&region) == 0 &&
        rgy_getstring_by_uuid(RGY_CLASS_VIEW_TAG, region, RGY_KEY_VIEW_UUID, &lensd.view_uuid, RGY_FIELD_TAG, sizeof name,
                              name) == 0) {
        // The size counts the terminating zero. block points at data and data at name, so all
        // three must live until verfs_mcb_cmd returns.
        verfs_strbuf_t data{name, (uint32_t)strlen(name), (uint32_t)strlen(name) + 1};
        verfs_mcb_t block{};
        block.cmd = VERFS_CMD_RMVIEWTAG;
        block.flags = 2;
        block.data_len = sizeof data;
        block.data = &data;
        int err = 0;
        verfs_mcb_cmd(h, &block, &err);
    }
    (void)verfs_view_root_close(h);
}

// --- The view's mode ---------------------------------------------------------------------------

namespace {

// What a file was when the view's mode was last read from it.
struct seen_t {
    // These defaults are also what changed() records for a missing file, so a file absent from the
    // start counts as unchanged.
    bool there = false;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime {}, ctime {};
    off_t size = 0;
};
seen_t seen_dir, seen_def;

// Whether the file at path is no longer what *seen was; *seen becomes what it is.
bool changed(const std::string &path, seen_t *seen, struct stat *st)
{
    seen_t now;
    now.there = lstat(path.c_str(), st) == 0;
    if (now.there) {
        now.dev = st->st_dev;
        now.ino = st->st_ino;
        now.mtime = st->st_mtim;
        now.ctime = st->st_ctim;
        now.size = st->st_size;
    }
    // ctime is compared besides mtime because a chmod moves only ctime; device and inode catch a
    // file replaced by another.
    const bool same = now.there == seen->there && now.dev == seen->dev && now.ino == seen->ino &&
                      now.mtime.tv_sec == seen->mtime.tv_sec && now.mtime.tv_nsec == seen->mtime.tv_nsec &&
                      now.ctime.tv_sec == seen->ctime.tv_sec && now.ctime.tv_nsec == seen->ctime.tv_nsec &&
                      now.size == seen->size;
    *seen = now;
    return !same;
}

} // namespace

void lensd_refresh_view_mode(void)
{
    if (!lensd.view_mode_live || lensd.view_home == nullptr)
        return;
    const std::string home = lensd.view_home;
    struct stat dir {}, def {};
    // Both calls are made before the test: each must update its own record, and dir must be filled
    // even when only .view changed.
    const bool dir_changed = changed(home, &seen_dir, &dir);
    const bool def_changed = changed(home + "/" + VIEW_DEF_FILE, &seen_def, &def);
    if (!dir_changed && !def_changed)
        return;
    // The directory gives the fallback, for example 0755 from an st_mode of 040755; a mode present
    // in .view replaces it below.
    int mode = seen_dir.there ? (int)(dir.st_mode & 07777) : lensd.view_mode;
    if (seen_def.there) {
        view_definition_info_t info{};
        if (view_get_definition_info(lensd.view_home, &info) != 0) {
            seen_def = {}; // read again at the next call
            return;
        }
        if (info.mode_present)
            mode = info.mode;
        view_free_definition_info(&info);
    }
    lensd.view_mode = mode;
}
