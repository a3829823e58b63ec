// Access info: who last created, read, wrote, promoted, winked in, built in
// and changed the config spec of the view. The records live in memory, are
// updated by the post hooks of the dispatch table after successful requests,
// and are written to .access_info in the storage directory a while after a
// change, so that a burst of requests costs one write.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/rt.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/rpc/ks_rpc_svc.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/core/view_state.h"
#include "lib/view/view_msg.h"

// Keeps the latest event of each kind in one in-memory vector and mirrors it to disk. The hooks at
// the end drop failed requests and pass the rest through ai_upd_rec to record, which updates the
// vector, raises a change count and makes sure a store is pending. The timer callback writes the
// whole vector and notes which count it saved, and ai_upd_pstore_shutdown compares the two counts
// to decide on a last write. ai_load_access_info has to run before ai_ensure_access_info_created,
// because loading empties the vector that the latter inspects and fills.
constinit ai_state_t ai_state{};

namespace {

constexpr const char *AI_FILE = ".access_info";
constexpr const char *AI_TMP_SUFFIX = "_tmp";
constexpr int AI_VERSION = 2;
constexpr int AI_FIRST_ALLOC = 16;
constexpr int AI_LINE_MAX = 1024;      // a line of at most 1023 characters
constexpr time_t AI_WARN_INTERVAL = 86400;
// Stands in for a missing host: a stored line is read back as seven blank-separated fields, and an
// empty host would leave six and make the line invalid.
constexpr const char *AI_NO_HOST = "<>";

// The mode word stored with each kind's record.
constexpr int AI_KIND_MODE[AI_KIND_COUNT] = {1, 0, 1, 0, 1, 1, 1};

// When the last "cannot schedule" warning went out, in milliseconds of the
// loop's monotonic clock; none yet while ai_warned is false.
bool ai_warned = false;
long long ai_last_warning_ms = 0;
// Changes made, and the count of them the last good store saw.
unsigned long ai_last_change_cnt = 0;
// Equal counts mean the file already holds the vector; a failed store leaves them apart.
unsigned long ai_last_store_cnt = 0;

std::string ai_path(const char *storage_dir) { return std::string(storage_dir) + "/" + AI_FILE; }

void warn_unschedulable() { imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_AI_CANT_SCHEDULE); }

// Schedules the delayed store unless one is pending; a failure is reported
// at most once a day.
void schedule_store()
{
    // The pending store writes the vector as it stands when it fires, so it carries this change
    // too.
    if (ai_state.ai_upd_pstore_eventh != nullptr)
        return;
    // On failure the handle stays null, so the next change tries again.
    ai_state.ai_upd_pstore_eventh = rt_sched(ai_upd_pstore_cbk, nullptr, lensd.view_ai_store_delay);
    if (ai_state.ai_upd_pstore_eventh != nullptr)
        return;
    const long long now_ms = rt_mono_ms();
    // The first failure is reported whatever the clock says. After a warning at 5000 ms the next
    // one has to wait until 86405000 ms.
    if (!ai_warned || now_ms - ai_last_warning_ms >= AI_WARN_INTERVAL * 1000LL) {
        ai_warned = true;
        ai_last_warning_ms = now_ms;
        warn_unschedulable();
    }
}

// Replaces a pending store by one at once; the warning is not throttled here.
void schedule_store_now()
{
    // The old event goes first, since its handle is about to be overwritten and could not be
    // cancelled afterwards.
    if (ai_state.ai_upd_pstore_eventh != nullptr) {
        (void)rt_unsched(ai_state.ai_upd_pstore_eventh);
        ai_state.ai_upd_pstore_eventh = nullptr;
    }
    ai_state.ai_upd_pstore_eventh = rt_sched(ai_upd_pstore_cbk, nullptr, 0);
    if (ai_state.ai_upd_pstore_eventh == nullptr)
        warn_unschedulable();
}

// One event (flag 0) or placeholder (flag 1 or 2) of a kind, with the side
// records of kinds 3 and 6; schedules the store.
void record(int kind, const credutl_sid_t *user, const credutl_sid_t *group, time_t when, const char *host,
            unsigned long flag)
{
    ai_last_change_cnt++;
    // The kind indexes AI_KIND_MODE below, so it must be in range before that table is read.
    if (kind < 0 || kind >= AI_KIND_COUNT) {
        tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_CODING_ERROR, __FILE__, __LINE__, nullptr);
        return;
    }
    // Creating a derived object also counts as a write, and a promotion as a read. The side record
    // gets the same user, time and host, but the mode of its own kind.
    if (kind == AI_DO_CREATED)
        (void)view_upd_raw_access_info(&ai_state.view_raw_ai_vec, AI_KIND_MODE[AI_WRITE], AI_WRITE, flag, user, group, when,
                                       host);
    else if (kind == AI_PROMOTED)
        (void)view_upd_raw_access_info(&ai_state.view_raw_ai_vec, AI_KIND_MODE[AI_READ], AI_READ, flag, user, group, when,
                                       host);
    (void)view_upd_raw_access_info(&ai_state.view_raw_ai_vec, AI_KIND_MODE[kind], kind, flag, user, group, when, host);
    schedule_store();
}

// Stores the vector; the change count is then the stored one. A temporary
// server holds no lock on the view: another server may own the file, so it
// never writes it.
void store_now()
{
    if (lensd.lensd_zombie)
        return;
    // Taken before the store and saved only on success, so after a failure the counts still differ
    // and shutdown tries again.
    const unsigned long changes = ai_last_change_cnt;
    if (view_store_raw_access_info_vec(lensd.view_host_path, &ai_state.view_raw_ai_vec) == 0)
        ai_last_store_cnt = changes;
}

// One "-ai" line of the given version into the vector: false when it does not match.
bool load_ai_line(const char *line, int version, view_raw_ai_vec_t *vec)
{
    int mode = 0, key = 0;
    unsigned long flag = 0, when = 0;
    char host[256];
    credutl_sid_t user{}, group{};
    // The two versions differ in how user and group are written: version 2 has them as identity
    // text, version 1 as plain uid and gid numbers, which are converted here. Each text width is
    // kept below its buffer's size to leave room for the terminating null.
    if (version == 2) {
        char utext[104], gtext[104];
        if (sscanf(line, "-ai %d %d 0x%lx %103s %103s 0x%lx %255s", &mode, &key, &flag, utext, gtext, &when, host) !=
            7)
            return false;
        if (credutl_str_to_sid(utext, &user) != 0 || credutl_str_to_sid(gtext, &group) != 0)
            return false;
    } else {
        unsigned long uid = 0, gid = 0;
        if (sscanf(line, "-ai %d %d 0x%lx %lu %lu 0x%lx %247s", &mode, &key, &flag, &uid, &gid, &when, host) != 7)
            return false;
        user = credutl_uid_to_sid((int)uid);
        group = credutl_gid_to_sid((int)gid);
    }
    // Records are found by key, so of two lines with the same key the later one wins.
    return view_upd_raw_access_info(vec, mode, key, flag, &user, &group, (time_t)when, host) == 0;
}

// The first word of a line (at most 63 characters), empty when there is none.
std::string first_word(const char *line)
{
    char word[64] = "";
    // For a blank line sscanf returns EOF rather than 0; comparing with 1 covers both.
    if (sscanf(line, "%63s", word) != 1)
        return {};
    return word;
}

// A caller's host as numeric text, "0.0.0.0" when it cannot be had.
void caller_host(ks_svc_req_t *rqstp, char (&host)[256])
{
    const sockaddr *sa = rqstp != nullptr && rqstp->rq_xprt != nullptr ? ks_svc_caller_addr(rqstp->rq_xprt) : nullptr;
    if (sa == nullptr || sysutl_host_numeric(sa, sizeof host, host, 0, nullptr) != 0)
        snprintf(host, sizeof host, "0.0.0.0");
}

// Records the kinds for the caller of a successful request.
void hook_record(void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds, std::initializer_list<int> kinds)
{
    // The cast relies on the reply starting with the common header. A non-zero status means the
    // request failed, and nothing is recorded.
    if (static_cast<const view_hdr_reply_t *>(reply)->status != 0)
        return;
    // A stack buffer is enough, because the record takes its own copy of the text.
    char host[256];
    caller_host(rqstp, host);
    for (const int kind : kinds)
        ai_upd_rec(kind, &ctx->creds.user, &ctx->creds.group, (time_t)seconds, host);
}

// The loader's hooks: a write and a read unless the load only refreshes.
constexpr uint32_t AI_LOAD_NO_RECORD = 0x10;

void hook_ws_load(uint32_t load_flags, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds)
{
    // Flags 0x30 contain the 0x10 bit and record nothing; flags 0x21 do not, and count as both a
    // write and a read.
    if ((load_flags & AI_LOAD_NO_RECORD) == 0)
        hook_record(reply, ctx, rqstp, seconds, {AI_WRITE, AI_READ});
}

} // namespace

// --- The records ----------------------------------------------------------------------------

view_raw_ai_t *view_lookup_raw_access_info(view_raw_ai_vec_t *vec, int key)
{
    // The pointer returned goes into the array, so it holds only until an update that adds a key,
    // which may move the array.
    for (int i = 0; i < vec->count; i++)
        if (vec->recs[i].key == key)
            return &vec->recs[i];
    return nullptr;
}

// Replaces the record for key, or appends one, so the vector holds at most one per key. Host, user
// and group are copied; the caller keeps its own. Returns TBS_ST_LENSD_ERROR when memory runs out.
tbs_status_t view_upd_raw_access_info(view_raw_ai_vec_t *vec, int mode, int key, unsigned long flag,
                                      const credutl_sid_t *user, const credutl_sid_t *group, time_t when,
                                      const char *host)
{
    if (host == nullptr || *host == '\0')
        host = AI_NO_HOST;
    view_raw_ai_t *rec = view_lookup_raw_access_info(vec, key);
    if (rec == nullptr) {
        if (vec->count == vec->capacity) {
            // The capacity goes 0, 16, 32, 64, doubling whenever the array is full.
            const int want = vec->capacity == 0 ? AI_FIRST_ALLOC : 2 * vec->capacity;
            // The result is held apart until it is known to be good, so on failure vec keeps its
            // old pointer and capacity.
            void *grown = stg_realloc(vec->recs, want * (int)sizeof(view_raw_ai_t));
            if (grown == nullptr) {
                tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, __FILE__, __LINE__, nullptr);
                return TBS_ST_LENSD_ERROR;
            }
            vec->recs = static_cast<view_raw_ai_t *>(grown);
            vec->capacity = want;
        }
        // The new slot is cleared at once, because grown memory is unset and the host test below
        // reads it.
        rec = &vec->recs[vec->count++];
        *rec = view_raw_ai_t{};
    }
    // An unchanged host keeps its string. This saves an allocation for repeated requests from one
    // host, and lets a caller pass in the record's own host pointer.
    if (rec->host == nullptr || strcmp(rec->host, host) != 0) {
        // Copied before the old string is freed, so that an existing record stays whole when the
        // copy fails.
        char *copy = stg_strdup(host);
        if (copy == nullptr) {
            tbs_log_int_error("view", &_view_view_msg_table, VIEW_MSG_NO_MEMORY, __FILE__, __LINE__, nullptr);
            return TBS_ST_LENSD_ERROR;
        }
        stg_free(rec->host);
        rec->host = copy;
    }
    rec->mode = mode;
    rec->key = key;
    rec->flag = flag;
    rec->time = when;
    rec->user = *user;
    rec->group = *group;
    return 0;
}

// Frees each host string before the array that points to it, and leaves an empty vector that can
// be filled again, as the loader does.
void view_free_raw_access_info_vec(view_raw_ai_vec_t *vec)
{
    for (int i = 0; i < vec->count; i++)
        stg_free(vec->recs[i].host);
    stg_free(vec->recs);
    *vec = view_raw_ai_vec_t{};
}

// --- The file ---------------------------------------------------------------------------------

tbs_status_t view_load_raw_access_info_vec(const char *storage_dir, view_raw_ai_vec_t *vec, int *convert)
{
    pfm_inhibited held;
    // Loading replaces what the vector held; it does not add to it.
    view_free_raw_access_info_vec(vec);
    *convert = 0;
    const std::string path = ai_path(storage_dir);
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        // Saved first, since the calls that follow may change errno.
        const int err = errno;
        // No file means no records yet, which is a success with an empty vector;
        // ai_ensure_access_info_created then fills in the first set.
        if (err == ENOENT)
            return 0;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPEN_FILE, path.c_str(), strerror(err));
        return err != 0 ? err : TBS_ST_ERROR;
    }
    tbs_status_t st = 0;
    int version = 0;
    bool first = true;
    char line[AI_LINE_MAX];
    while (st == 0 && fgets(line, sizeof line, f) != nullptr) {
        const std::string word = first_word(line);
        bool ok = false;
        // The version line counts only as the first line. A later one matches no branch, leaves ok
        // false and ends the load as invalid data.
        if (word == "-ver" && first) {
            if (sscanf(line, "-ver %d", &version) == 1) {
                if (version != 1 && version != AI_VERSION) {
                    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_AI_BAD_VERSION, version, path.c_str());
                    st = TBS_ST_ERROR;
                    // Leaves the loop at once because the bad version has its own message; the
                    // file is still closed and the vector freed below.
                    break;
                }
                ok = true;
            }
        } else if (word == "-ai") {
            // Until a version line has been read, version is 0 and the layout of a record is
            // unknown, so the record is refused.
            ok = version != 0 && load_ai_line(line, version, vec);
        } else if (!word.empty() && word != "-ver") {
            // Names the unknown word, and the general message for the file follows. A blank line
            // gets only the general one, but fails the load as well.
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_AI_BAD_RECORD, word.c_str());
        }
        first = false;
        if (!ok) {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_AI_INVALID_DATA, path.c_str());
            st = TBS_ST_ERROR;
        }
    }
    // A null from fgets means either the end of the file or a read error; ferror tells them apart.
    if (st == 0 && ferror(f)) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_READ_FILE, path.c_str(), strerror(err));
        st = err != 0 ? err : TBS_ST_ERROR;
    }
    fclose(f);
    if (st != 0) {
        // All or nothing: records read before the bad line are dropped, so the caller does not see
        // a partial set.
        view_free_raw_access_info_vec(vec);
        return st;
    }
    *convert = version != AI_VERSION ? 1 : 0;
    // An empty file also ends here. Its version is still 0, so *convert is 1 and the caller has it
    // rewritten.
    return 0;
}

tbs_status_t view_store_raw_access_info_vec(const char *storage_dir, const view_raw_ai_vec_t *vec)
{
    pfm_inhibited held;
    const std::string path = ai_path(storage_dir);
    // The temporary file sits in the same directory as the real one, so the rename stays within
    // one file system.
    const std::string tmp = path + AI_TMP_SUFFIX;
    // A stale one from an interrupted store goes first; the file is then made
    // afresh, never opened through a link or over a name someone else made.
    (void)unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        const int err = errno;
        // The file was created but fdopen failed, so both the descriptor and the name have to be
        // given up.
        if (fd >= 0) {
            close(fd);
            (void)unlink(tmp.c_str());
        }
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPEN_FILE, tmp.c_str(), strerror(err));
        return err != 0 ? err : TBS_ST_ERROR;
    }
    // Goes out first because the loader accepts the version on the first line only.
    bool ok = fprintf(f, "-ver %d\n", AI_VERSION) > 0;
    for (int i = 0; ok && i < vec->count; i++) {
        const view_raw_ai_t &r = vec->recs[i];
        char utext[CREDUTL_SID_STR_LEN], gtext[CREDUTL_SID_STR_LEN];
        // The fields follow the order that load_ai_line scans for version 2. The time is in hex,
        // so 100000000 seconds is written as 0x5f5e100.
        ok = fprintf(f, "-ai %d %d 0x%lx %s %s 0x%lx %s\n", r.mode, r.key, r.flag, credutl_sid_to_str(&r.user, utext),
                     credutl_sid_to_str(&r.group, gtext), (unsigned long)r.time,
                     r.host != nullptr ? r.host : AI_NO_HOST) > 0;
    }
    struct stat sb;
    // Strips the write and execute bits but respects the umask: with umask 027 the file is created
    // as 0640 and ends up 0440. The open descriptor can still be written.
    ok = ok && fstat(fileno(f), &sb) == 0 && fchmod(fileno(f), sb.st_mode & 0444) == 0;
    // The buffered text must leave stdio before the sync, and the sync must come before the
    // rename, or the final name could point to data not yet on disk.
    ok = ok && fflush(f) == 0 && !ferror(f) && sysutl_fsync_fptr(f) == 0;
    // The chain stops at the first failure, so errno belongs to that step.
    int err = ok ? 0 : errno;
    // Closing can report a late write error, but it must not hide an earlier one.
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_WRITE_FILE, tmp.c_str(), strerror(err));
        (void)unlink(tmp.c_str());
        return err != 0 ? err : TBS_ST_ERROR;
    }
    // Until this point the old file is untouched, so a failure in any step above leaves the last
    // good records in place.
    if (fileutl_rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_RENAME, tmp.c_str(), path.c_str(), strerror(err));
        (void)unlink(tmp.c_str());
        return err != 0 ? err : TBS_ST_ERROR;
    }
    return 0;
}

// --- Recording and the delayed store ----------------------------------------------------------

void ai_upd_rec(int kind, const credutl_sid_t *user, const credutl_sid_t *group, time_t when, const char *host)
{
    // Flag 0 marks a real event; it overwrites the 1 or 2 of a placeholder for the same kind.
    record(kind, user, group, when, host, 0);
}

void ai_upd_pstore_cbk(void *data)
{
    // The event has fired, so its handle is cleared first. Left set, it would make schedule_store
    // believe a store was pending and skip all later ones.
    ai_state.ai_upd_pstore_eventh = nullptr;
    store_now();
}

void ai_upd_pstore_shutdown(void)
{
    // The pending store is cancelled because the check below does its work at once.
    if (ai_state.ai_upd_pstore_eventh != nullptr) {
        (void)rt_unsched(ai_state.ai_upd_pstore_eventh);
        ai_state.ai_upd_pstore_eventh = nullptr;
    }
    if (ai_last_change_cnt != ai_last_store_cnt)
        store_now();
}

tbs_status_t ai_load_access_info(void)
{
    // Both counts start level, since what is loaded is what the file holds.
    ai_last_change_cnt = ai_last_store_cnt = 0;
    int convert = 0;
    const tbs_status_t st = view_load_raw_access_info_vec(lensd.view_host_path, &ai_state.view_raw_ai_vec, &convert);
    if (st != 0)
        return st;
    if (convert) {
        // A change that only the store settles: the file is rewritten in the current version.
        ai_last_change_cnt++;
        schedule_store();
    }
    return 0;
}

// Makes sure the vector has a full set of records and a usable creation time. The view's created
// record stands for the whole set: if it is absent, all kinds are built anew; if its time is
// unknown, just that time is filled in.
void ai_ensure_access_info_created(int database_created)
{
    const credutl_sid_t *user = &lensd.view_sid_creds.user, *group = &lensd.view_sid_creds.group;
    view_raw_ai_t *created = view_lookup_raw_access_info(&ai_state.view_raw_ai_vec, AI_VIEW_CREATED);
    if (created == nullptr) {
        // Placeholders carry 1 for a database made just now and 2 for one that existed before its
        // records did.
        const unsigned long flag = database_created ? 1 : 2;
        // Placeholders go in for all kinds before the known events, which then overwrite theirs;
        // the other way round the real values would be lost.
        for (int kind = 0; kind < AI_KIND_COUNT; kind++)
            record(kind, &CREDUTL_SID_NOBODY, &CREDUTL_SID_NOBODY, 0, nullptr, flag);
        if (database_created) {
            ai_upd_rec(AI_VIEW_CREATED, user, group, date_wall_seconds(), lensd.orig_view_hostname);
        } else {
            // For an existing database the times are estimated from what is at hand: the
            // database's modification time for the last write and read, and that of the config
            // spec for its last change.
            time_t when = 0;
            if (view_db_get_mtime(&when) == 0) {
                ai_upd_rec(AI_WRITE, user, group, when, lensd.orig_view_hostname);
                ai_upd_rec(AI_READ, user, group, when, lensd.orig_view_hostname);
            }
            struct stat sb;
            // A relative name, so the result depends on the process's current directory.
            if (stat("config_spec", &sb) == 0)
                ai_upd_rec(AI_SPEC_CHANGED, user, group, sb.st_mtime, lensd.orig_view_hostname);
            when = 0;
            // The creation time comes from the view's uuid, else from the modification time of .s,
            // else it is 0, which a later call treats as unknown and tries to fill in.
            if (tbs_uuid_to_time(&lensd.view_uuid, &when) != 0)
                when = stat(".s", &sb) == 0 ? sb.st_mtime : 0;
            ai_upd_rec(AI_VIEW_CREATED, user, group, when, lensd.orig_view_hostname);
        }
        // The updates above have already asked for a delayed store; this replaces it so that the
        // new set reaches the disk soon.
        schedule_store_now();
        return;
    }
    // Times 0 and 1 both count as unknown.
    if (created->time == 0 || created->time == 1) {
        struct stat sb;
        if (lstat(".s", &sb) != 0)
            return;
        // A copy, because created points into the vector being updated. Its host pointer stays
        // valid, as an update with the same host text keeps the string.
        const view_raw_ai_t keep = *created;
        // This path does not go through record, so it has to raise the count itself for shutdown
        // to notice an unsaved change.
        ai_last_change_cnt++;
        (void)view_upd_raw_access_info(&ai_state.view_raw_ai_vec, keep.mode, keep.key, 0, &keep.user, &keep.group,
                                       sb.st_mtime, keep.host);
        schedule_store_now();
    }
}

// --- Post hooks -------------------------------------------------------------------------------

void upd_ai_write_pvt_obj(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds)
{
    hook_record(reply, ctx, rqstp, seconds, {AI_WRITE});
}

void upd_ai_setattr(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds)
{
    // A request that sets both times counts as a write only, and one that sets neither, such as a
    // plain mode change, records nothing.
    const uint32_t mask = static_cast<const view_setattr_req_t *>(req)->sattr.mask;
    if (mask & VIEW_SATTR_MTIME)
        hook_record(reply, ctx, rqstp, seconds, {AI_WRITE});
    else if (mask & VIEW_SATTR_ATIME)
        hook_record(reply, ctx, rqstp, seconds, {AI_READ});
}

void upd_ai_setcs(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds)
{
    hook_record(reply, ctx, rqstp, seconds, {AI_SPEC_CHANGED});
}

void upd_ai_create_do(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds)
{
    // The matching write record is added by record, not here.
    hook_record(reply, ctx, rqstp, seconds, {AI_DO_CREATED});
}

void upd_ai_winkin_do(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds)
{
    hook_record(reply, ctx, rqstp, seconds, {AI_WINKIN});
}

void upd_ai_promote(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds)
{
    // The read that goes with a promotion is likewise added by record.
    hook_record(reply, ctx, rqstp, seconds, {AI_PROMOTED});
}

void upd_ai_ws_load_one(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds)
{
    // The loader hooks differ only in the request type they cast to. The cast is unchecked, so
    // each must be paired with its own procedure.
    hook_ws_load(static_cast<const view_ws_load_one_object_req_t *>(req)->load_flags, reply, ctx, rqstp, seconds);
}

void upd_ai_ws_load_one_v9plus(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds)
{
    hook_ws_load(static_cast<const view_ws_load_one_object_v9plus_req_t *>(req)->load_flags, reply, ctx, rqstp,
                 seconds);
}

void upd_ai_ws_load_one_slink(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds)
{
    hook_ws_load(static_cast<const view_ws_load_one_slink_req_t *>(req)->load_flags, reply, ctx, rqstp, seconds);
}

void upd_ai_ws_load_one_slink_v9plus(void *req, void *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp, long seconds)
{
    hook_ws_load(static_cast<const view_ws_load_one_slink_v9plus_req_t *>(req)->load_flags, reply, ctx, rqstp,
                 seconds);
}
