// Process credentials in their four numeric forms: reading them from the
// process, setting the process ids, conversions, membership and texts.
#include <errno.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/mem/ks_tls.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"

// Reads the effective ids and supplementary groups of the process, converts them between int ids
// and SIDs, and applies a stored record back to the process. Reads start in read_all_groups or
// credutl_getgroups and are then cut to a limit, where -1 means no limit. One pair of record types
// embeds CREDUTL_MAX_GROUPS slots; the other pair points to a heap array that the caller must
// release. SIDs of the current ids live in per-thread storage, so refresh_thread_sids has to run
// before that storage is read. Most operations return 0 for success and 1 for failure, while the
// membership tests return 1 for a match.
static const char *const credutl_texts[] = {
    "setgroups failed: %s\n",
    "setgid %d failed: %s\n",
    "setuid %d failed: %s\n",
    "getgroups failed: %s\n",
    "UID: %d GID: %d ",
    "Groups: ",
    "%d ",
    "Combined domain name \"%s\" and host name \"%s\" exceed %d bytes.  Using bogus string \"%s\".\n",
    "UID: %s GID: %s ",
    "%s ",
};
// Numbers run from 1 while the MSG_ constants index the texts from 0, so MSG_GETGROUPS (3) selects
// the fourth text, whose number is 4. A text inserted in the middle shifts both.
static const uint16_t credutl_numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
const imsg_msg_table_t _credutl_ks_msg_table =
    imsg_catalogue("ks_lib", "credutl", 24, credutl_texts, credutl_numbers);

extern const imsg_msg_table_t _ks_ks_msg_table;

// Process-wide switch read by sid_groups_to_gids on each conversion: while it is 0, groups that
// map to gid -2 are left out of the numeric list.
int keep_nobody_groups = 0;

namespace {

// Values are positions in credutl_texts and must follow its order; position 7 has no constant
// here.
enum { MSG_SETGROUPS = 0, MSG_SETGID = 1, MSG_SETUID = 2, MSG_GETGROUPS = 3, MSG_UID_GID = 4,
       MSG_GROUPS = 5, MSG_GID = 6, MSG_SID_UID_GID = 8, MSG_SID = 9 };

// "Unable to allocate storage.\n" of the base catalogue.
constexpr int KS_MSG_NO_STORAGE = 15;

// Returns the SID buffer behind one per-thread slot. The first use takes it from the thread's own
// area and zeroes it; later uses get the same address, so a refresh overwrites in place what
// earlier callers were handed.
credutl_sid_t *thread_sid(void **member)
{
    if (*member == nullptr) {
        ks_tls_t *tls = ks_tls_get();
        void *p = stg_alloc_nr(tls->area, CREDUTL_SID_LEN);
        if (p == nullptr) pfm_panic(__FILE__, __LINE__);
        memset(p, 0, CREDUTL_SID_LEN);
        *member = p;
    }
    return static_cast<credutl_sid_t *>(*member);
}

// Rebuilds both per-thread SIDs from the effective ids.
void refresh_thread_sids(void)
{
    // Both SIDs are rebuilt on every call instead of being cached, so a change of effective ids
    // since the last call is picked up.
    ks_tls_t *tls = ks_tls_get();
    credutl_unix_uid_to_sid((int)geteuid(), thread_sid(&tls->user_sid));
    credutl_unix_gid_to_sid((int)getegid(), thread_sid(&tls->group_sid));
}

// All supplementary groups of the process into a heap array; the count, or
// -1 with errno set.
int read_all_groups(gid_t **out)
{
    *out = nullptr;
    for (;;) {
        // A size of 0 asks only for the count. The list can change before the second call, which
        // is why the pair sits in a loop.
        int n = getgroups(0, nullptr);
        if (n < 0) return -1;
        // At least one element is allocated, so a process without supplementary groups still
        // yields a non-null array that the caller frees.
        gid_t *arr = static_cast<gid_t *>(stg_malloc((int)((n > 0 ? n : 1) * sizeof(gid_t))));
        if (arr == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        int got = getgroups(n, arr);
        if (got < 0) {
            // errno is saved first because stg_free may change it, and both the retry test and the
            // caller's message depend on it.
            int e = errno;
            stg_free(arr);
            if (e == EINVAL) continue; // the list grew in between
            errno = e;
            return -1;
        }
        *out = arr;
        return got;
    }
}

// Compares as unsigned so that gids above INT_MAX, held as negative ints, sort last: -2 counts as
// 4294967294 and follows 100.
bool gid_less(int a, int b) { return (uint32_t)a < (uint32_t)b; }

// The group list of the numeric init operations: the first min(ngroups, limit)
// gids without the primary one, ascending unsigned, without duplicates.
// Returns the count, or -1 with errno ENOMEM.
int build_gid_list(int gid, int ngroups, const int *gids, int limit, int *dst)
{
    // The cut comes before the primary gid and duplicates are dropped, so the result can be
    // shorter than limit even when later gids would have qualified. A negative limit means no cut.
    int n = (limit >= 0 && ngroups > limit) ? limit : ngroups;
    if (n <= 0) return 0;
    // Working in a temporary array means gids is fully read before dst is written, and dst stays
    // untouched if the allocation fails.
    int *tmp = static_cast<int *>(stg_malloc((int)(n * sizeof(int))));
    if (tmp == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int k = 0;
    for (int i = 0; i < n; i++)
        if (gids[i] != gid) tmp[k++] = gids[i];
    // Sorting brings equal gids together, so the loop below needs to compare only neighbours. With
    // gid 20 and gids 30, 20, 10, 30, tmp becomes 10, 30, 30 and dst receives 10, 30 with count 2.
    std::sort(tmp, tmp + k, gid_less);
    int count = 0;
    for (int i = 0; i < k; i++)
        if (i == 0 || tmp[i] != tmp[i - 1]) dst[count++] = tmp[i];
    stg_free(tmp);
    return count;
}

// Normalises a numeric credential through build_gid_list. slots needs room for ngroups entries, or
// for maxgroups if that is smaller and not negative. On failure it returns 1 with errno ENOMEM and
// writes none of the outputs.
int credutl_init_credentials_throttled(int uid, int gid, int ngroups, const int *gids, int maxgroups,
                                       int *uid_out, int *gid_out, int *count_out, int *slots)
{
    const int ngroup = ngroups;
    // A caller that sets a cap is expected to pass no more gids than the cap; -1 skips the check
    // for heap-backed lists.
    if (maxgroups >= 0) PFM_ASSERT(ngroup <= maxgroups);
    int c = build_gid_list(gid, ngroups, gids, maxgroups, slots);
    if (c < 0) return 1;
    *uid_out = uid;
    *gid_out = gid;
    *count_out = c;
    return 0;
}

// Reads the effective ids and up to limit (-1: all) supplementary gids.
int credutl_get_credentials_throttled(int limit, int *uid, int *gid, int *count, int **groups, int fixed_slots)
{
    gid_t *all = nullptr;
    int n = read_all_groups(&all);
    if (n < 0) {
        imsg_print(IMSG_ERROR, &_credutl_ks_msg_table, MSG_GETGROUPS, imsg_strerror(errno));
        return 1;
    }
    // The limit applies to the list as the system returned it, before the primary gid is removed,
    // so a primary gid among the first entries uses up one place.
    if (limit >= 0 && n > limit) n = limit;
    int *gids = static_cast<int *>(stg_malloc((int)((n > 0 ? n : 1) * sizeof(int))));
    if (gids == nullptr) {
        stg_free(all);
        errno = ENOMEM;
        imsg_print(IMSG_ERROR, &_credutl_ks_msg_table, MSG_GETGROUPS, imsg_strerror(errno));
        return 1;
    }
    for (int i = 0; i < n; i++) gids[i] = (int)all[i];
    stg_free(all);
    // With fixed_slots the caller's array is filled and must hold limit entries. Otherwise a new
    // block is allocated and ownership passes to the caller through *groups, which is assigned
    // only on success.
    int *dst = *groups;
    bool allocated = false;
    if (!fixed_slots) {
        dst = static_cast<int *>(stg_malloc((int)((n > 0 ? n : 1) * sizeof(int))));
        if (dst == nullptr) {
            stg_free(gids);
            errno = ENOMEM;
            imsg_print(IMSG_ERROR, &_credutl_ks_msg_table, MSG_GETGROUPS, imsg_strerror(errno));
            return 1;
        }
        allocated = true;
    }
    const int egid = (int)getegid();
    int c = build_gid_list(egid, n, gids, -1, dst);
    stg_free(gids);
    if (c < 0) {
        // Only a block allocated here is released; with fixed_slots dst belongs to the caller.
        if (allocated) stg_free(dst);
        imsg_print(IMSG_ERROR, &_credutl_ks_msg_table, MSG_GETGROUPS, imsg_strerror(errno));
        return 1;
    }
    *uid = (int)geteuid();
    *gid = egid;
    *count = c;
    *groups = dst;
    return 0;
}

// Builds the heap-backed SID record of the process. Entries keep the system's order and are not
// sorted or stripped of duplicates; only the first match of the primary group is removed. out is
// written only on success, and its groups array is then owned by the caller.
int credutl_get_whole_credentials_throttled(int limit, credutl_whole_credentials_t *out)
{
    int n = credutl_getgroups(0, nullptr);
    if (n < 0) return 1; // message 3 printed
    credutl_sid_t *arr = nullptr;
    if (n > 0) {
        arr = static_cast<credutl_sid_t *>(stg_malloc((int)(n * sizeof(credutl_sid_t))));
        if (arr == nullptr) {
            imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_NO_STORAGE);
            return 1;
        }
        // The group list may have changed since it was counted: never
        // write more entries than were allocated.
        gid_t *all = nullptr;
        int got = read_all_groups(&all);
        if (got < 0) {
            stg_free(arr);
            imsg_print(IMSG_ERROR, &_credutl_ks_msg_table, MSG_GETGROUPS, imsg_strerror(errno));
            return 1;
        }
        // If 5 groups were counted and 7 are read now, 5 are converted; if only 3 are read, n
        // drops to 3 so that the unfilled tail is never looked at.
        int m = got < n ? got : n;
        if (limit >= 0 && m > limit) m = limit;
        for (int i = 0; i < m; i++) credutl_unix_gid_to_sid((int)all[i], &arr[i]);
        stg_free(all);
        n = m;
    }
    // Must precede the use of tls->group_sid below, which may still be null on a thread's first
    // call.
    refresh_thread_sids();
    ks_tls_t *tls = ks_tls_get();
    const credutl_sid_t *gsid = static_cast<credutl_sid_t *>(tls->group_sid);
    for (int i = 0; i < n; i++) {
        if (credutl_sid_eq(&arr[i], gsid)) {
            // Closes the gap while keeping the order: with n 5 and a match at index 1, three
            // entries move down and n becomes 4.
            memmove(&arr[i], &arr[i + 1], (size_t)(n - i - 1) * sizeof(credutl_sid_t));
            n--;
            break;
        }
    }
    out->user = *static_cast<credutl_sid_t *>(tls->user_sid);
    out->group = *gsid;
    out->count = n;
    // The primary group may have been the only entry. Freeing the block here keeps the rule that
    // an empty result has a null groups pointer.
    if (n == 0 && arr != nullptr) {
        stg_free(arr);
        arr = nullptr;
    }
    out->groups = arr;
    return 0;
}

// Applies a record to the process in the order groups, gid, uid. The uid must come last, since
// giving up root also gives up the right to change the other two. Nothing is rolled back: after a
// failure, the steps already done stay in force. The effective flag selects setegid and seteuid,
// but the supplementary list is replaced in either case.
int credutl_set_credentials_throttled(int uid, int gid, int count, const int *groups, int limit, int effective)
{
    int n = (limit >= 0 && count > limit) ? limit : count;
    // A negative count is treated as an empty list, and setgroups with 0 entries then drops all
    // supplementary groups.
    if (n < 0) n = 0;
    gid_t *tmp = static_cast<gid_t *>(stg_malloc((int)((n > 0 ? n : 1) * sizeof(gid_t))));
    if (tmp == nullptr) {
        errno = ENOMEM;
        return 1;
    }
    for (int i = 0; i < n; i++) tmp[i] = (gid_t)groups[i];
    int rc = setgroups((size_t)n, tmp);
    stg_free(tmp);
    if (rc != 0) {
        imsg_print(IMSG_ERROR, &_credutl_ks_msg_table, MSG_SETGROUPS, imsg_strerror(errno));
        return 1;
    }
    if ((effective ? setegid((gid_t)gid) : setgid((gid_t)gid)) != 0) {
        imsg_print(IMSG_ERROR, &_credutl_ks_msg_table, MSG_SETGID, gid, imsg_strerror(errno));
        return 1;
    }
    if ((effective ? seteuid((uid_t)uid) : setuid((uid_t)uid)) != 0) {
        imsg_print(IMSG_ERROR, &_credutl_ks_msg_table, MSG_SETUID, uid, imsg_strerror(errno));
        return 1;
    }
    return 0;
}

// Adapts sid_compare to qsort; the duplicate removal in credutl_init_sid_credentials relies on
// this order placing equal SIDs side by side.
int sid_qsort_cmp(const void *a, const void *b)
{
    return sid_compare(static_cast<const credutl_sid_t *>(a), static_cast<const credutl_sid_t *>(b));
}

// Maps SID groups to numeric ones, dropping -2 unless keep_nobody_groups.
int sid_groups_to_gids(int count, const credutl_sid_t *groups, int *dst)
{
    int kept = 0;
    for (int i = 0; i < count; i++) {
        int g = credutl_sid_to_gid(&groups[i]);
        // Skipped entries leave no hole: groups mapping to 10, -2, 12 give 10, 12 and a return
        // value of 2. dst must still have room for count entries.
        if (g == -2 && !keep_nobody_groups) continue;
        dst[kept++] = g;
    }
    return kept;
}

// Returns a heap copy owned by the caller. For an empty list the result is null, or a one-element
// block with nothing copied in when alloc_for_zero is set; with a positive count, null means the
// allocation failed.
credutl_sid_t *copy_sid_array(int count, const credutl_sid_t *src, bool alloc_for_zero)
{
    if (count <= 0 && !alloc_for_zero) return nullptr;
    auto *arr = static_cast<credutl_sid_t *>(stg_malloc((int)((count > 0 ? count : 1) * sizeof(credutl_sid_t))));
    if (arr != nullptr && count > 0) memcpy(arr, src, (size_t)count * sizeof(credutl_sid_t));
    return arr;
}

} // namespace

// The pointer refers to per-thread storage that the next refresh on this thread overwrites, so
// copy the SID if it must outlive a change of ids.
const credutl_sid_t *credutl_getusid(void)
{
    refresh_thread_sids();
    return static_cast<credutl_sid_t *>(ks_tls_get()->user_sid);
}

// Refreshes the user SID as well, so a pointer obtained earlier from credutl_getusid on this
// thread sees the new value too.
const credutl_sid_t *credutl_getgsid(void)
{
    refresh_thread_sids();
    return static_cast<credutl_sid_t *>(ks_tls_get()->group_sid);
}

// With n 0 this only counts, and out may be null. Otherwise it converts the groups to SIDs,
// including the primary group if the system lists it. Returns -1 after printing a message on
// failure.
int credutl_getgroups(int n, credutl_sid_t *out)
{
    if (n == 0) {
        int c = getgroups(0, nullptr);
        if (c < 0) imsg_print(IMSG_ERROR, &_credutl_ks_msg_table, MSG_GETGROUPS, imsg_strerror(errno));
        return c;
    }
    gid_t *all = nullptr;
    int c = read_all_groups(&all);
    if (c < 0) {
        imsg_print(IMSG_ERROR, &_credutl_ks_msg_table, MSG_GETGROUPS, imsg_strerror(errno));
        return -1;
    }
    // The cap is CREDUTL_MAX_GROUPS and not n, so a caller passing a positive n must supply an
    // array of that size.
    if (n > 0 && c > CREDUTL_MAX_GROUPS) c = CREDUTL_MAX_GROUPS;
    for (int i = 0; i < c; i++) credutl_unix_gid_to_sid((int)all[i], &out[i]);
    stg_free(all);
    return c;
}

// Passes the record's embedded array as fixed slots, so nothing is allocated for the caller to
// free.
int credutl_get_credentials(credutl_credentials_t *out)
{
    int *slots = out->groups;
    return credutl_get_credentials_throttled(CREDUTL_MAX_GROUPS, &out->uid, &out->gid, &out->count, &slots, 1);
}

// Reads the groups without a limit into a new heap array. A previous out->groups is overwritten
// without being freed; release the result with credutl_free_credentials_thinclient.
int credutl_get_credentials_thinclient(credutl_full_credentials_t *out)
{
    return credutl_get_credentials_throttled(-1, &out->uid, &out->gid, &out->count, &out->groups, 0);
}

void credutl_free_credentials_thinclient(credutl_full_credentials_t *creds)
{
    stg_free(creds->groups);
    creds->groups = nullptr;
    creds->count = 0;
}

// Goes through credutl_init_sid_credentials, so unlike the heap-backed SID record the list comes
// out sorted, without duplicates and without the primary group.
int credutl_get_sid_credentials(credutl_sid_credentials_t *out)
{
    credutl_sid_t groups[CREDUTL_MAX_GROUPS];
    int n = credutl_getgroups(CREDUTL_MAX_GROUPS, groups);
    if (n < 0) return 1;
    refresh_thread_sids();
    ks_tls_t *tls = ks_tls_get();
    const credutl_sid_t user = *static_cast<credutl_sid_t *>(tls->user_sid);
    const credutl_sid_t group = *static_cast<credutl_sid_t *>(tls->group_sid);
    return credutl_init_sid_credentials(&user, &group, n, groups, out);
}

int credutl_get_whole_credentials(credutl_whole_credentials_t *out)
{
    return credutl_get_whole_credentials_throttled(CREDUTL_MAX_GROUPS, out);
}

int credutl_get_complete_whole_credentials(credutl_whole_credentials_t *out)
{
    return credutl_get_whole_credentials_throttled(-1, out);
}

// Tests the effective uid, so the answer changes after a seteuid.
int credutl_is_root(void) { return geteuid() == 0 ? 1 : 0; }

int credutl_is_privileged(void) { return geteuid() == 0 ? 1 : 0; }

int credutl_set_credentials(const credutl_credentials_t *creds)
{
    return credutl_set_credentials_throttled(creds->uid, creds->gid, creds->count, creds->groups,
                                             CREDUTL_MAX_GROUPS, 0);
}

int credutl_set_credentials_thinclient(const credutl_full_credentials_t *creds)
{
    return credutl_set_credentials_throttled(creds->uid, creds->gid, creds->count, creds->groups, -1, 0);
}

// Changes the effective uid and gid only. An oversized count is also lowered in the caller's
// record, and stays lowered even if a later step fails.
int credutl_set_effective_credentials(credutl_credentials_t *creds)
{
    if (creds->count > CREDUTL_MAX_GROUPS) creds->count = CREDUTL_MAX_GROUPS;
    return credutl_set_credentials_throttled(creds->uid, creds->gid, creds->count, creds->groups,
                                             CREDUTL_MAX_GROUPS, 1);
}

int credutl_init_credentials(int uid, int gid, int ngroups, const int *gids, credutl_credentials_t *out)
{
    // Clears the unused slots as well. It runs before gids is read, so gids must not point into
    // out->groups.
    memset(out->groups, 0, sizeof out->groups);
    return credutl_init_credentials_throttled(uid, gid, ngroups, gids, CREDUTL_MAX_GROUPS, &out->uid, &out->gid,
                                              &out->count, out->groups);
}

int credutl_init_credentials_thinclient(int uid, int gid, int ngroups, const int *gids,
                                        credutl_full_credentials_t *out)
{
    // Sized for the raw ngroups because the number left after removing duplicates is not known
    // yet. out is filled only after everything has succeeded, and then owns the block.
    int *arr = static_cast<int *>(stg_malloc((int)((ngroups > 0 ? ngroups : 1) * sizeof(int))));
    if (arr == nullptr) {
        errno = ENOMEM;
        return 1;
    }
    int count = 0, u = 0, g = 0;
    if (credutl_init_credentials_throttled(uid, gid, ngroups, gids, -1, &u, &g, &count, arr) != 0) {
        stg_free(arr);
        return 1;
    }
    out->uid = u;
    out->gid = g;
    out->count = count;
    out->groups = arr;
    return 0;
}

int credutl_init_sid_credentials(const credutl_sid_t *user, const credutl_sid_t *group, int n,
                                 const credutl_sid_t *groups, credutl_sid_credentials_t *out)
{
    // Copies first: the inputs may live inside the output record.
    const credutl_sid_t u = *user, g = *group;
    credutl_sid_t taken[CREDUTL_MAX_GROUPS];
    int k = 0;
    for (int i = 0; i < n && k < CREDUTL_MAX_GROUPS; i++) {
        // Skipped entries do not use up a slot, so the cap counts accepted SIDs, though duplicates
        // among them still count.
        if (credutl_sid_eq(&groups[i], &g) || groups[i].type < 2) continue;
        taken[k++] = groups[i];
    }
    qsort(taken, (size_t)k, sizeof taken[0], sid_qsort_cmp);
    out->user = u;
    out->group = g;
    // Cleared only now because groups may be out->groups itself; by this point everything needed
    // has been copied into taken.
    memset(out->groups, 0, sizeof out->groups);
    int count = 0;
    for (int i = 0; i < k; i++)
        if (i == 0 || !credutl_sid_eq(&taken[i], &taken[i - 1])) out->groups[count++] = taken[i];
    out->count = count;
    return 0;
}

int credutl_credentials_to_sid_credentials(const credutl_credentials_t *in, credutl_sid_credentials_t *out)
{
    // Copying the input first lets in and out share storage, since the next line zeroes out.
    const credutl_credentials_t src = *in;
    memset(out, 0, sizeof *out);
    out->user = credutl_uid_to_sid(src.uid);
    out->group = credutl_gid_to_sid(src.gid);
    int n = src.count > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : src.count;
    if (n < 0) n = 0;
    for (int i = 0; i < n; i++) out->groups[i] = credutl_gid_to_sid(src.groups[i]);
    out->count = n;
    return 0;
}

// Converts to the heap-backed SID form, keeping order and duplicates. A failed allocation also
// returns 0, with count 0 and a null groups pointer; an empty input gives a non-null block, so the
// pointer tells the two apart.
int credutl_full_credentials_to_whole_credentials(const credutl_full_credentials_t *in,
                                                  credutl_whole_credentials_t *out)
{
    const int n = in->count > 0 ? in->count : 0;
    out->user = credutl_uid_to_sid(in->uid);
    out->group = credutl_gid_to_sid(in->gid);
    auto *arr = static_cast<credutl_sid_t *>(stg_malloc((int)((n > 0 ? n : 1) * sizeof(credutl_sid_t))));
    if (arr == nullptr) {
        out->count = 0;
        out->groups = nullptr;
        return 0;
    }
    for (int i = 0; i < n; i++) arr[i] = credutl_gid_to_sid(in->groups[i]);
    out->count = n;
    out->groups = arr;
    return 0;
}

// Assembles the result in a local record and assigns it at the end, so in and out may overlap. The
// count can shrink because gid -2 may be dropped.
int credutl_sid_credentials_to_credentials(const credutl_sid_credentials_t *in, credutl_credentials_t *out)
{
    credutl_credentials_t res;
    memset(&res, 0, sizeof res);
    res.uid = credutl_sid_to_uid(&in->user);
    res.gid = credutl_sid_to_gid(&in->group);
    int n = in->count > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : in->count;
    res.count = sid_groups_to_gids(n, in->groups, res.groups);
    *out = res;
    return 0;
}

// As in the opposite conversion, an allocation failure returns 0 and shows only as a null groups
// pointer. The block is sized for the input count, though dropped -2 groups may leave its tail
// unused.
int credutl_whole_credentials_to_thinclient(const credutl_whole_credentials_t *in,
                                            credutl_full_credentials_t *out)
{
    const int n = in->count > 0 ? in->count : 0;
    out->uid = credutl_sid_to_uid(&in->user);
    out->gid = credutl_sid_to_gid(&in->group);
    int *arr = static_cast<int *>(stg_malloc((int)((n > 0 ? n : 1) * sizeof(int))));
    if (arr == nullptr) {
        out->count = 0;
        out->groups = nullptr;
        return 0;
    }
    out->count = sid_groups_to_gids(n, in->groups, arr);
    out->groups = arr;
    return 0;
}

// Fits a heap-backed list into the fixed slots. Without allow_truncate a longer list returns 1 and
// leaves out untouched; with it, only the first CREDUTL_MAX_GROUPS entries are kept. Slots beyond
// the count keep their old contents.
int credutl_whole_credentials_to_sid(const credutl_whole_credentials_t *in, int allow_truncate,
                                     credutl_sid_credentials_t *out)
{
    if (in->count > CREDUTL_MAX_GROUPS && !allow_truncate) return 1;
    int n = in->count > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : in->count;
    if (n < 0) n = 0;
    out->user = in->user;
    out->group = in->group;
    if (n > 0) memmove(out->groups, in->groups, (size_t)n * sizeof(credutl_sid_t));
    out->count = n;
    return 0;
}

int credutl_sid_credentials_to_whole(const credutl_sid_credentials_t *in, credutl_whole_credentials_t *out)
{
    int n = in->count > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : in->count;
    out->user = in->user;
    out->group = in->group;
    if (n <= 0) {
        out->count = in->count;
        out->groups = nullptr;
        return 0;
    }
    out->groups = copy_sid_array(n, in->groups, false);
    // If the copy could not be allocated, the count is set to 0 to match the null pointer, and the
    // call still returns 0.
    out->count = out->groups != nullptr ? n : 0;
    return 0;
}

// Gives dst its own block, even for an empty list, to be released with
// credutl_free_whole_credentials. The former dst->groups pointer is overwritten, not freed.
void credutl_copy_whole_credentials(const credutl_whole_credentials_t *src, credutl_whole_credentials_t *dst)
{
    const credutl_whole_credentials_t s = *src; // src and dst may be the same record
    dst->user = s.user;
    dst->group = s.group;
    dst->groups = copy_sid_array(s.count, s.groups, true);
    dst->count = dst->groups != nullptr && s.count > 0 ? s.count : 0;
}

void credutl_free_whole_credentials(credutl_whole_credentials_t *creds)
{
    stg_free(creds->groups);
    creds->groups = nullptr;
    creds->count = 0;
}

// Returns 1 for equal and 0 for different, the reverse of memcmp. Groups are compared byte by byte
// in stored order, so the same groups in another order count as different.
int credutl_compare_whole_credentials(const credutl_whole_credentials_t *a, const credutl_whole_credentials_t *b)
{
    if (a->count != b->count) return 0;
    if (!credutl_sid_keycmp_fn(&a->user, &b->user) || !credutl_sid_keycmp_fn(&a->group, &b->group)) return 0;
    if (a->count <= 0) return 1;
    if (a->groups == nullptr || b->groups == nullptr) return a->groups == b->groups ? 1 : 0;
    return memcmp(a->groups, b->groups, (size_t)a->count * sizeof(credutl_sid_t)) == 0 ? 1 : 0;
}

// The primary gid is tested separately because the functions that build these records leave it out
// of the group list.
int credutl_has_group(int gid, const credutl_credentials_t *creds)
{
    if (creds->gid == gid) return 1;
    int n = creds->count > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : creds->count;
    for (int i = 0; i < n; i++)
        if (creds->groups[i] == gid) return 1;
    return 0;
}

int credutl_has_group_sid(const credutl_sid_t *sid, const credutl_sid_credentials_t *creds)
{
    if (credutl_sid_eq(sid, &creds->group)) return 1;
    int n = creds->count > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : creds->count;
    for (int i = 0; i < n; i++)
        if (credutl_sid_eq(sid, &creds->groups[i])) return 1;
    return 0;
}

// No cap is applied, as the heap list may exceed CREDUTL_MAX_GROUPS; a null list with a positive
// count is treated as empty.
int credutl_has_group_whole(const credutl_sid_t *sid, const credutl_whole_credentials_t *creds)
{
    if (credutl_sid_eq(sid, &creds->group)) return 1;
    for (int i = 0; i < creds->count && creds->groups != nullptr; i++)
        if (credutl_sid_eq(sid, &creds->groups[i])) return 1;
    return 0;
}

namespace {
// Shared matching rule of the two user tests. A SID of type CREDUTL_SID_TYPE_OTHER may match the
// user, the primary group or a listed group; other accepted types can match only the user.
int has_user_common(const credutl_sid_t *sid, const credutl_sid_t *user, const credutl_sid_t *group, int count,
                    const credutl_sid_t *groups)
{
    // The signed cast also rejects types from 128 up, which turn negative: 200 becomes -56.
    if ((int8_t)sid->type < 2) return 0;
    if (credutl_sid_eq(sid, user)) return 1;
    if (sid->type != CREDUTL_SID_TYPE_OTHER) return 0;
    if (credutl_sid_eq(sid, group)) return 1;
    for (int i = 0; i < count && groups != nullptr; i++)
        if (credutl_sid_eq(sid, &groups[i])) return 1;
    return 0;
}
} // namespace

int credutl_has_user_sid(const credutl_sid_t *sid, const credutl_sid_credentials_t *creds)
{
    int n = creds->count > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : creds->count;
    return has_user_common(sid, &creds->user, &creds->group, n, creds->groups);
}

int credutl_has_user(const credutl_sid_t *sid, const credutl_whole_credentials_t *creds)
{
    return has_user_common(sid, &creds->user, &creds->group, creds->count, creds->groups);
}

// Appends without sorting or looking for duplicates; a full list returns 1 and stays as it was.
int credutl_add_group_sid_to_group_list(credutl_sid_credentials_t *creds, const credutl_sid_t *sid)
{
    if (creds->count >= CREDUTL_MAX_GROUPS) return 1;
    creds->groups[creds->count++] = *sid;
    return 0;
}

int credutl_remove_group_sid_from_group_list(credutl_sid_credentials_t *creds, const credutl_sid_t *sid)
{
    int n = creds->count > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : creds->count;
    for (int i = 0; i < n; i++) {
        if (credutl_sid_eq(&creds->groups[i], sid)) {
            // The last entry fills the hole, so order is not kept: removing B from A, B, C, D
            // leaves A, D, C. Only the first match goes, and a SID that is absent still returns 0.
            creds->groups[i] = creds->groups[n - 1];
            creds->count = n - 1;
            break;
        }
    }
    return 0;
}

// buf has no length argument, so the caller must provide room for both ids and up to
// CREDUTL_MAX_GROUPS numbers. Uid 5, gid 20 and groups 30, 40 give "UID: 5 GID: 20 Groups: 30 40 "
// with a trailing space.
char *credutl_credentials_to_str(const credutl_credentials_t *creds, char *buf)
{
    int len = imsg_sprintf(buf, &_credutl_ks_msg_table, MSG_UID_GID, creds->uid, creds->gid);
    if (len < 0) len = 0;
    int n = creds->count > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : creds->count;
    if (n > 0) {
        len += imsg_sprintf(buf + len, &_credutl_ks_msg_table, MSG_GROUPS);
        for (int i = 0; i < n; i++) len += imsg_sprintf(buf + len, &_credutl_ks_msg_table, MSG_GID, creds->groups[i]);
    }
    return buf;
}

// Writes at most size bytes including the terminator and marks a shortened text with '+'. Without
// groups the "Groups: " heading is left out.
char *credutl_creds_to_str(const credutl_sid_t *user, const credutl_sid_t *group, int count,
                           const credutl_sid_t *groups, int size, char *buf)
{
    if (size <= 0) return buf;
    // Handled apart because the cut mark goes to size - 2, which would lie before the buffer.
    if (size == 1) {
        buf[0] = '\0';
        return buf;
    }
    char ut[CREDUTL_SID_STR_LEN], gt[CREDUTL_SID_STR_LEN];
    credutl_sid_to_str(user, ut);
    credutl_sid_to_str(group, gt);
    int len = imsg_snprintf(buf, (size_t)size, &_credutl_ks_msg_table, MSG_SID_UID_GID, ut, gt);
    if (len < 0) {
        buf[0] = '\0';
        return buf;
    }
    // A text that exactly fills the buffer is marked as cut too. With size 10 the '+' goes to
    // index 8 and the terminator to index 9.
    if (len >= size - 1) {
        buf[size - 2] = '+';
        buf[size - 1] = '\0';
        return buf;
    }
    if (count <= 0) return buf;
    int add = imsg_snprintf(buf + len, (size_t)(size - len), &_credutl_ks_msg_table, MSG_GROUPS);
    if (add < 0) add = 0;
    if (len + add >= size - 1) {
        buf[size - 2] = '+';
        buf[size - 1] = '\0';
        return buf;
    }
    len += add;
    for (int i = 0; i < count; i++) {
        char t[CREDUTL_SID_STR_LEN];
        credutl_sid_to_str(&groups[i], t);
        const int tl = (int)strlen(t);
        // The extra 1 is the space after each SID, and the strict comparison leaves room for the
        // terminator. With size 27, len 20 and a 5-character SID, 26 is below 27, so it is written
        // and len becomes 26.
        if (len + tl + 1 < size) {
            len += imsg_snprintf(buf + len, (size_t)(size - len), &_credutl_ks_msg_table, MSG_SID, t);
            continue;
        }
        // A separate "+ " needs two characters and the terminator. When they do not fit, as with
        // len 26 and size 27, the '+' replaces the space that ends the previous item.
        if (len + 2 < size)
            imsg_snprintf(buf + len, (size_t)(size - len), &_credutl_ks_msg_table, MSG_SID, "+");
        else
            buf[len - 1] = '+';
        break;
    }
    return buf;
}

// buf must hold 1024 bytes, the size passed on here.
char *credutl_sid_credentials_to_str(const credutl_sid_credentials_t *creds, char *buf)
{
    int n = creds->count > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : creds->count;
    return credutl_creds_to_str(&creds->user, &creds->group, n, creds->groups, 1024, buf);
}

char *credutl_whole_credentials_to_str(const credutl_whole_credentials_t *creds, int size, char *buf)
{
    return credutl_creds_to_str(&creds->user, &creds->group, creds->groups != nullptr ? creds->count : 0,
                                creds->groups, size, buf);
}
