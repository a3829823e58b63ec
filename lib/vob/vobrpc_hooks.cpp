// The hooks around every repository call: signal deferral, credential
// mapping, status mapping, operation groups, and the call statistics with
// their two reports; and the credential helpers built on the same mapping.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/rt.h"
#include "lib/platform/credmap.h"
#include "lib/platform/svrstats.h"
#include "lib/vob/vob_msg.h"
#include "lib/vob/vob_wrap.h"

// Brackets each repository exchange. A before hook counts and times the call, puts the credentials
// of a request into the server host's identities and holds signals back; then either the after
// hook adds up the statistics and maps the reply to local identities, or the error hook turns the
// RPC status into a repository one. A before hook that returns 1 has already put the call's result
// in *status. The start time and ticks are single variables shared by the hooks, so calls must not
// overlap. The group functions only change the handle's state, which the next encoded request
// carries to the server.
vobrpc_stats_t rpc_stats[VOBRPC_STATS_ROWS];
struct timeval vobrpc_real_max = {0, 0};
int vobrpc_call_cnt = 0;

namespace {

// Written by the before hook and read by the after hook of the same call; a second call begun in
// between would overwrite it.
struct timeval start_time;
// The process's CPU ticks at the start of the current call.
clock_t start_ticks;
// Only the pointer is kept, so the credentials must outlive their use here; null means that none
// are set.
const credutl_whole_credentials_t *vobrpc_pref_creds = nullptr;

// The rows' names, from the procedure table.
const struct stats_names_t {
    // Fills in the names during static initialization, ahead of any report. Row 0 gathers numbers
    // outside the table and so has no procedure to name it; each other row's number must have an
    // entry in the procedure table, since the lookup's result is used directly.
    stats_names_t()
    {
        rpc_stats[0].name = "out-of-range";
        for (int i = 1; i < VOBRPC_STATS_ROWS; i++)
            rpc_stats[i].name = vobrpc_proc_lookup(i)->name;
    }
} stats_names;

// The snapshot of the last printed report.
struct {
    // Stays false until the first report call, which has no earlier moment to compare with and
    // prints nothing.
    bool taken = false;
    struct timeval time;
    clock_t cpu;
    vobrpc_stats_t rows[VOBRPC_STATS_ROWS];
} printed;

long ticks_per_second()
{
    // Asked of the system once and kept; 100 stands in when sysconf gives no positive answer, so
    // the division in the report is always defined.
    static const long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? hz : 100;
}

// Adds sec and usec to a (seconds, microseconds) pair, carrying.
void add_time(long *seconds, long *microseconds, long sec, long usec)
{
    // For example, 1 s 700000 us plus 0 s 600000 us gives 2 s 300000 us, so the microseconds of a
    // row stay below a million however many calls it adds up.
    const struct timeval sum =
        date_tv_add({(time_t)*seconds, (suseconds_t)*microseconds}, {(time_t)sec, (suseconds_t)usec});
    *seconds = (long)sum.tv_sec;
    *microseconds = (long)sum.tv_usec;
}

void print_map_failure(tbs_status_t st)
{
    imsg_print(IMSG_ERROR, &_vobrpc_vob_msg_table, VOBRPC_MSG_MAP_CREDS, tbs_strerror(st));
}

// The ACLs of an effective-ACL reply in this host's identities. 0, or
// TBS_ST_ERROR after a message (the entries mapped so far freed and cleared).
int map_eacl(vob_rolemap_get_effective_acl_info_by_oid_V2_over_t *rq,
             vob_rolemap_get_effective_acl_info_by_oid_V2_back_t *rp)
{
    vob_vob_h_t *h = rq->handle;
    // Each ACL is replaced in place, so at any moment the entries before i are local ones and the
    // rest are still as received. The failure path below depends on that split.
    for (int i = 0; i < rp->info.count; i++) {
        vob_eacl_pair_t &pair = rp->info.pairs[i];
        tbs_sid_acl_h mapped = TBS_SID_ACL_H_NULL;
        const tbs_status_t st = credmap_sid_acl_remote_to_local(h->host, 1, pair.acl, &mapped);
        // Some identities had no local counterpart: the object, replica and host are named in a
        // warning, and the mapped ACL is used all the same.
        if (st == TBS_ST_OK_WITH_EXCEPTION) {
            char oid[TBS_UUID_STR_LEN], replica[TBS_UUID_STR_LEN];
            imsg_print(IMSG_WARNING, &_vobrpc_vob_msg_table, VOBRPC_MSG_UNMAPPABLE, tbs_oid_to_str(&rq->oid, oid),
                       tbs_uuid_to_str(&h->replica_uuid, replica), h->host != nullptr ? h->host : "",
                       h->host_pname != nullptr ? h->host_pname : "");
        } else if (st != 0) {
            print_map_failure(st);
            // A failed mapping may have built part of its result, which no reply entry refers to
            // yet.
            tbs_sid_acl_free(&mapped);
            // The received ACLs from here on are the reply's to free.
            for (int j = 0; j < i; j++)
                tbs_sid_acl_free(&rp->info.pairs[j].acl);
            return TBS_ST_ERROR;
        }
        // The received ACL goes before its slot is overwritten, since the reply holds the only
        // reference to it; the mapped one is then the reply's to free.
        tbs_sid_acl_free(&pair.acl);
        pair.acl = mapped;
    }
    return 0;
}

// 71 and 72: the attributes the request asked for, when the call found the object.
template <int N>
void map_view_info(void *request, void *reply)
{
    auto *rq = static_cast<typename vob_proc<N>::over_t *>(request);
    auto *rp = static_cast<typename vob_proc<N>::back_t *>(reply);
    // Without the request flag or after a failed call there are no attributes to map. A failure of
    // the mapping itself is ignored and does not fail the call.
    if (rq->want_fstat != 0 && rp->status == 0)
        (void)credmap_fstat_db_remote_to_local(rq->handle->host, &rp->fstat);
}

} // namespace

// --- Common hooks ------------------------------------------------------------------------------

int vobrpc_c_stub_exit_before(int proc, void *request, void *reply, int *status)
{
    // Counted before anything can refuse the call, so this total also includes calls that end here
    // or fail in the exchange; the rows of rpc_stats count only those that reach the after hook.
    vobrpc_call_cnt++;
    start_ticks = sysutl_process_cpu_ticks();
    start_time = rt_mono_now(); // call times are on the loop's monotonic clock
    // Procedures 84 and 86 send credentials, which the server can judge only in its own host's
    // identities.
    if (proc == 84) {
        auto *rq = static_cast<vob_ob_check_vob_access_V2_over_t *>(request);
        credutl_sid_credentials_t mapped;
        const tbs_status_t st = credmap_local_to_remote_sid(&rq->creds, rq->handle->host, &mapped);
        if (st != 0) {
            print_map_failure(st);
            *status = TBS_ST_ERROR;
            return 1;
        }
        // The mapped credentials replace the caller's in the request record itself, so the record
        // must be filled in afresh before it is used for another call.
        rq->creds = mapped;
    } else if (proc == 86) {
        auto *rq = static_cast<vob_ob_check_vob_access_whole_V2_over_t *>(request);
        credutl_whole_credentials_t mapped{};
        const tbs_status_t st = credmap_local_to_remote_whole(&rq->creds, rq->handle->host, &mapped);
        // Passed on without a message, unlike the other failures: it is the same status the error
        // hook gives when the server lacks the procedure, so the caller handles both alike.
        if (st == TBS_ST_VERSION_MISMATCH) {
            *status = TBS_ST_VERSION_MISMATCH;
            return 1;
        }
        if (st != 0) {
            print_map_failure(st);
            *status = TBS_ST_ERROR;
            return 1;
        }
        rq->creds = mapped;
    }
    // Comes after the last refusal, so a call stopped above leaves nothing to undo; once past this
    // line, the after hook or the error hook must run to enable signals again.
    pfm_inhibit();
    *status = 0;
    return 0;
}

int vobrpc_c_stub_exit_after(int proc, void *request, void *reply, int *status)
{
    // Undoes the before hook's pfm_inhibit first, so the early return for a failed ACL mapping
    // below cannot leave signals held back.
    pfm_enable();
    const clock_t now_ticks = sysutl_process_cpu_ticks();
    const struct timeval elapsed = date_tv_sub(rt_mono_now(), start_time);
    if (date_tv_cmp(elapsed, vobrpc_real_max) > 0) vobrpc_real_max = elapsed;
    // A number from 1 to VOBRPC_STATS_ROWS - 1 selects its own row; 0, a negative number or a
    // larger one falls into row 0 and never indexes past the table.
    vobrpc_stats_t &row = rpc_stats[proc > 0 && proc < VOBRPC_STATS_ROWS ? proc : 0];
    add_time(&row.seconds, &row.microseconds, (long)elapsed.tv_sec, (long)elapsed.tv_usec);
    // These are ticks of the whole process, so work done by other threads during the exchange is
    // charged to the call as well.
    row.ticks += (long)(now_ticks - start_ticks);
    row.calls++;

    switch (proc) {
    case 70: {
        auto *rq = static_cast<vob_obj_get_fstat_db_V2_over_t *>(request);
        (void)credmap_fstat_db_remote_to_local(rq->handle->host, &static_cast<vob_obj_get_fstat_db_V2_back_t *>(reply)->fstat);
        break;
    }
    case 71:
        map_view_info<71>(request, reply);
        break;
    case 72:
        map_view_info<72>(request, reply);
        break;
    case 81:
        // The exchange succeeded, but ACLs in foreign identities are of no use to the caller, so a
        // failed mapping turns the whole call into an error.
        if (map_eacl(static_cast<vob_rolemap_get_effective_acl_info_by_oid_V2_over_t *>(request),
                     static_cast<vob_rolemap_get_effective_acl_info_by_oid_V2_back_t *>(reply)) != 0) {
            *status = TBS_ST_ERROR;
            return 1;
        }
        break;
    case 86:
        // Frees the mapped credentials that the before hook put into the request, not the caller's
        // original ones.
        credutl_free_whole_credentials(&static_cast<vob_ob_check_vob_access_whole_V2_over_t *>(request)->creds);
        break;
    default:
        break;
    }
    *status = 0;
    return 0;
}

int vobrpc_c_stub_exit_error(vob_vob_h_t *handle, int rpc_status, int *status)
{
    // A failed exchange abandons any group: the server may not have seen it.
    if (handle != nullptr)
        handle->group_state = VOB_GROUP_NONE;
    // The rest is the same as for a registration, which has no handle yet; the client argument is
    // not used there, so null will do.
    return vobrpc_c_stub_register_exit_error(nullptr, rpc_status, status);
}

int vobrpc_c_stub_register_exit_error(CLIENT *client, int rpc_status, int *status)
{
    // Balances the before hook's pfm_inhibit on the failure path. Only RPC_PROCUNAVAIL becomes a
    // version mismatch; any other RPC failure, a reply that cannot be decoded for instance, is
    // reported as a time-out.
    pfm_enable();
    *status = rpc_status == RPC_PROCUNAVAIL ? TBS_ST_VERSION_MISMATCH : TBS_ST_TIMEOUT;
    return -1;
}

// --- Transactional calls and the group stop -----------------------------------------------------

namespace {

template <int N>
vob_vob_h_t *handle_of(void *request)
{
    // The cast is unchecked, so N must be the number of the procedure whose request record is
    // passed.
    return static_cast<typename vob_proc<N>::over_t *>(request)->handle;
}

// Refuses a single transactional call inside a group (message index msg),
// else marks it in flight and goes on as the common hook.
template <int N>
int transactional_before(void *request, void *reply, int *status, int msg)
{
    vob_vob_h_t *h = handle_of<N>(request);
    if (h->group_state != VOB_GROUP_NONE) {
        imsg_print(IMSG_ERROR, &_vobrpc_vob_msg_table, msg);
        *status = TBS_ST_ERROR;
        return 1;
    }
    // Must be set before the request is encoded, because the encoding of the handle sends
    // group_state along.
    h->group_state = VOB_GROUP_SINGLE;
    return vobrpc_c_stub_exit_before(N, request, reply, status);
}

template <int N>
int transactional_after(void *request, void *reply, int *status)
{
    // Cleared before the common hook, so the handle is free for a new call or group whatever that
    // hook returns. After a failed exchange the error hook clears it instead.
    handle_of<N>(request)->group_state = VOB_GROUP_NONE;
    return vobrpc_c_stub_exit_after(N, request, reply, status);
}

} // namespace

// The hooks of the single transactional calls: refused inside a group.
#define VOB_TRANSACTIONAL_HOOKS(n, name, msg)                                                                     \
    int name##_exit_before(int, void *request, void *reply, int *status)                                          \
    {                                                                                                             \
        return transactional_before<n>(request, reply, status, msg);                                              \
    }                                                                                                             \
    int name##_exit_after(int, void *request, void *reply, int *status)                                           \
    {                                                                                                             \
        return transactional_after<n>(request, reply, status);                                                    \
    }
// Yields vob_do_oid_update_ref_exit_before and vob_do_oid_update_ref_exit_after; both ignore the
// procedure number they are handed and use the 9 given here.
VOB_TRANSACTIONAL_HOOKS(9, vob_do_oid_update_ref, VOBRPC_MSG_DO_REF_IN_GROUP)
VOB_TRANSACTIONAL_HOOKS(54, vob_ver_construct_cltxt_cleanup, VOBRPC_MSG_CLEANUP_IN_GROUP)
VOB_TRANSACTIONAL_HOOKS(55, vob_ver_construct_cltxt_prep_suf, VOBRPC_MSG_PREP_SUF_IN_GROUP)
VOB_TRANSACTIONAL_HOOKS(73, vob_ver_construct_cltxt_pname, VOBRPC_MSG_PNAME_IN_GROUP)
#undef VOB_TRANSACTIONAL_HOOKS

int vob_ob_stop_op_group_exit_before(int, void *request, void *reply, int *status)
{
    vob_vob_h_t *h = handle_of<52>(request);
    // The old state decides what to do, while the handle leaves the group on every path. After
    // start, one request and stop, the state is open and group_used is 1, so the stop goes to the
    // server. After start, stop-next and one request, encoding has already reset the state, so the
    // stop ends here with status 0.
    const int was = h->group_state;
    h->group_state = VOB_GROUP_NONE;
    *status = 0;
    // A group that never carried a request is unknown to the server.
    if ((was != VOB_GROUP_OPEN && was != VOB_GROUP_ENDS_NEXT) || h->group_used == 0)
        return 1;
    return vobrpc_c_stub_exit_before(52, request, reply, status);
}

// --- Groups ------------------------------------------------------------------------------------

tbs_status_t vob_ob_start_op_group(vob_vob_h_t *handle)
{
    if (handle->group_state != VOB_GROUP_NONE) {
        imsg_print(IMSG_ERROR, &_vobrpc_vob_msg_table, VOBRPC_MSG_GROUP_IN_PROGRESS);
        return TBS_ST_ERROR;
    }
    handle->group_state = VOB_GROUP_OPEN;
    // Cleared for each new group, or a request sent before it would make an empty group look known
    // to the server.
    handle->group_used = 0;
    return 0;
}

tbs_status_t vob_ob_stop_op_group_next(vob_vob_h_t *handle)
{
    if (handle->group_state != VOB_GROUP_OPEN)
        imsg_print(IMSG_WARNING, &_vobrpc_vob_msg_table, VOBRPC_MSG_NO_GROUP);
    // Nothing is sent now: the next request carries this state and ends the group with it, which
    // saves a separate stop call. Without an open group the state is set all the same, after the
    // warning.
    handle->group_state = VOB_GROUP_ENDS_NEXT;
    return 0;
}

// --- Credentials -------------------------------------------------------------------------------

void vobrpc_set_pref_credentials(const credutl_whole_credentials_t *creds) { vobrpc_pref_creds = creds; }

const credutl_whole_credentials_t *vobrpc_get_pref_credentials(void) { return vobrpc_pref_creds; }

tbs_status_t vob_ob_get_vob_owner_sid(vob_vob_h_t *handle, credutl_sid_credentials_t **out)
{
    credutl_sid_credentials_t *owner = nullptr;
    tbs_status_t st = vob_ob_get_vob_owner_sid_rpc(handle, &owner);
    // A reply that succeeds but names no owner is made an error, so the mapping below is never
    // given a null pointer.
    if (st == 0 && owner == nullptr)
        st = TBS_ST_ERROR;
    if (st == 0)
        st = credmap_remote_to_local_sid(owner, handle->host, &handle->owner_sid_creds);
    // The fetched credentials are in the server's identities and are needed only for the mapping;
    // the local result lives in the handle.
    stg_free(owner);
    // The caller gets a pointer into the handle: it must not free it, it is valid only as long as
    // the handle, and a later call overwrites what it points to.
    if (st == 0 && out != nullptr)
        *out = &handle->owner_sid_creds;
    return st;
}

tbs_status_t vob_sid_acl_check_permission_creds(tbs_sid_acl_h acl, int kind, const credutl_sid_t *owner,
                                                const credutl_sid_t *group, const credutl_sid_credentials_t *creds,
                                                int *answer)
{
    static constexpr uint32_t bits[] = {0x80, 0x4000, 0x40}; // search, read, write
    // kind indexes the table: 1 asks for 0x4000, while -1 or 3 gives TBS_ST_EINVAL and leaves
    // *answer untouched.
    if (kind < 0 || kind >= (int)(sizeof bits / sizeof bits[0]))
        return TBS_ST_EINVAL;
    return tbs_sid_acl_check_permission_creds(acl, bits[kind], creds, owner, group, answer);
}

void vob_rolemap_effective_acl_free_info(vob_eacl_info_t *info)
{
    // Runs the record's own XDR routine in its freeing mode, which releases what the record points
    // to but not the record itself.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_vob_eacl_info_t), reinterpret_cast<char *>(info));
}

// --- Statistics --------------------------------------------------------------------------------

tbs_status_t vobrpc_clnt_statistics(int *index, uint32_t **vector)
{
    long calls = 0, seconds = 0, microseconds = 0;
    for (const vobrpc_stats_t &row : rpc_stats) {
        if (row.calls == 0)
            continue;
        calls += row.calls;
        add_time(&seconds, &microseconds, row.seconds, row.microseconds);
    }
    // Room for all ten words is reserved before any is written, so a failure leaves *index and the
    // running maximum as they were.
    if (*index < 0 || svrstats_vector_reserve(vector, *index, 10) != 0)
        return TBS_ST_LENSD_ERROR;
    const uint32_t pairs[5][2] = {
        {46, (uint32_t)calls},
        {42, (uint32_t)microseconds},
        {43, (uint32_t)seconds},
        {44, (uint32_t)vobrpc_real_max.tv_usec},
        {45, (uint32_t)vobrpc_real_max.tv_sec},
    };
    // Read only after the reservation, which is handed the vector's address and may replace it. An
    // *index of 4 on entry is 14 on return.
    uint32_t *v = *vector;
    for (const auto &p : pairs) {
        v[(*index)++] = p[0];
        v[(*index)++] = p[1];
    }
    // The longest call is thus counted afresh from one successful report to the next, while the
    // calls and times keep adding up.
    vobrpc_real_max = {0, 0};
    return 0;
}

void vobrpc_c_stub_print_stats(void)
{
    const struct timeval now = rt_mono_now();
    const clock_t cpu = sysutl_process_cpu_ticks();
    if (printed.taken) {
        const struct timeval span = date_tv_sub(now, printed.time);
        const double elapsed = (double)span.tv_sec + (double)span.tv_usec / 1e6;
        // Guards the divisions by elapsed below. The snapshot is left alone, so the next report
        // still covers this span.
        if (elapsed == 0)
            return;
        const double tick = 1.0 / (double)ticks_per_second();
        const double process_cpu = (double)(cpu - printed.cpu) * tick;
        imsg_print(IMSG_OUT, &_vobrpc_vob_msg_table, VOBRPC_MSG_STATS_HEADER, "lensd outbound");
        long total_calls = 0;
        double total_rt = 0, total_cpu = 0;
        for (int i = 0; i < VOBRPC_STATS_ROWS; i++) {
            const vobrpc_stats_t &row = rpc_stats[i];
            vobrpc_stats_t &snap = printed.rows[i];
            // Each finished call raises this count, so an equal count means that the row's times
            // have not changed either.
            if (row.calls == snap.calls)
                continue;
            const long n = row.calls - snap.calls;
            // The two differences are taken apart and need no borrow: from 3 s 900000 us to 5 s
            // 100000 us is 2 - 0.8 = 1.2 s.
            const double rt = (double)(row.seconds - snap.seconds) + (double)(row.microseconds - snap.microseconds) / 1e6;
            const double rcpu = (double)(row.ticks - snap.ticks) * tick;
            // With 4 calls that took 2 s together in a span of 10 s, the row shows 0.5 s a call
            // and 20 percent of the span.
            imsg_print(IMSG_OUT, &_vobrpc_vob_msg_table, VOBRPC_MSG_STATS_ROW, row.name, n, rcpu / (double)n,
                       rt / (double)n, rt / elapsed * 100);
            total_calls += n;
            total_rt += rt;
            total_cpu += rcpu;
            snap = row;
        }
        // The last figure is the CPU time the process spent outside the calls reported above.
        imsg_print(IMSG_OUT, &_vobrpc_vob_msg_table, VOBRPC_MSG_STATS_TOTALS, elapsed, (int)total_calls, total_cpu,
                   total_rt, total_rt / elapsed * 100, process_cpu / elapsed * 100, process_cpu - total_cpu);
        fflush(stdout);
    }
    printed.taken = true;
    printed.time = now;
    printed.cpu = cpu;
}
