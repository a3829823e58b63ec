// The stranded-container scrubber. An inode whose container the server was
// refused permission to remove is kept, marked stranded with a deadline;
// the scrubber runs from the event loop, retries those containers and
// deletes the inodes once their containers are gone or their deadlines
// passed. Each run takes at most one batch, in oid order, and the next run
// resumes after the batch's last oid.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/rt.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/view_msg.h"

namespace {

constexpr int SCRUB_SECONDS = 60;
constexpr int SCRUB_BATCH = 1000;
// Test hook: seconds between runs, in place of 60.
constexpr const char *SCRUB_SECONDS_EV = "VLM_TEST_LENSD_SCRUB_SECONDS";

rt_event *scrub_handle = nullptr;
// The oid after which the next run resumes; null starts from the beginning.
tbs_oid_t resume_oid{};

int scrub_seconds()
{
    const char *hook = getenv(SCRUB_SECONDS_EV);
    int seconds = 0;
    if (hook != nullptr && sscanf(hook, "%d", &seconds) == 1 && seconds > 0)
        return seconds;
    return SCRUB_SECONDS;
}

bool deadline_passed(const tbs_timeval_t &deadline)
{
    struct timeval now;
    date_get_timeval(&now);
    const tbs_timeval_t at{(int32_t)now.tv_sec, (int32_t)now.tv_usec};
    return !tbs_timeval_later(deadline, at);
}

void lookup_failed() { imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_SCRUB_LOOKUP_FAILED); }

// One stranded inode: its container removed when possible, the inode
// deleted unless the container stays and its deadline lies ahead (*kept).
// 0, or the status of a failed read or deletion.
tbs_status_t scrub_inode(int32_t dbid, tbs_oid_t *oid, bool *kept)
{
    *kept = false;
    tbs_fstat_db_t fs{};
    tbs_status_t st = db_inode_read(dbid, nullptr, oid, &fs, nullptr, nullptr);
    char text[DB_INODE_TEXT_BUF];
    if (st == 0)
        st = db_inode_read_text(dbid, text, sizeof text);
    if (st != 0)
        return st;
    if (text[0] != '\0' && view_storage_remove(text) == TBS_ST_EACCES) {
        if (!deadline_passed(fs.xtime)) {
            *kept = true;
            return 0;
        }
        char path[DB_INODE_TEXT_BUF + 8];
        snprintf(path, sizeof path, ".s/%s", text);
        imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNLINK_FILE, path, imsg_strerror(EACCES));
    }
    return db_inode_delete(dbid, 0) != 0 ? TBS_ST_LENSD_ERROR : 0;
}

} // namespace

void view_db_sched_scrubber(void)
{
    if (scrub_handle != nullptr)
        return;
    // A failed schedule has been reported by rt_sched; the next stranded
    // inode or start-up tries again.
    scrub_handle = rt_sched(view_db_remove_stranded_containers_callback, nullptr, scrub_seconds());
}

int view_db_unsched_scrubber(void)
{
    if (scrub_handle == nullptr)
        return 0;
    (void)rt_unsched(scrub_handle);
    scrub_handle = nullptr;
    return 1;
}

void view_db_remove_stranded_containers_callback(void *)
{
    scrub_handle = nullptr;
    view_db_trans trans(view_db_trans::PLAIN);
    if (!db_open || trans.start(1) != 0) {
        lookup_failed();
        return;
    }
    int32_t dbids[SCRUB_BATCH];
    int n = 0;
    const bool resumed = !tbs_oid_eq(&resume_oid, &TBS_OID_NULL);
    tbs_status_t st = db_inode_inventory(0, &resume_oid, dbids, SCRUB_BATCH, &n, 1);
    if (st != 0) {
        (void)trans.end(0); // nothing was changed: ends as a commit
        return;
    }
    bool again = resumed;
    if (n < SCRUB_BATCH)
        resume_oid = TBS_OID_NULL;
    else
        again = true;
    for (int i = 0; i < n && st == 0; ++i) {
        tbs_oid_t oid{};
        bool kept = false;
        st = scrub_inode(dbids[i], &oid, &kept);
        if (kept)
            again = true;
        if (st == 0 && n == SCRUB_BATCH && i == n - 1)
            resume_oid = oid;
    }
    // What was done stands even when an inode could not be handled.
    const tbs_status_t end = trans.end(0);
    if (again)
        view_db_sched_scrubber();
    if (st != 0 || end != 0)
        lookup_failed();
}
