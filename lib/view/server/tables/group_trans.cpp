// Grouped repository calls: one process-wide operation group brackets a
// name resolution and the resolutions nested in it, and no group stays open
// past a short deadline, so that the repository keeps it only briefly.
#include <sys/time.h>

#include "lib/ks/proc/date.h"
#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/rt.h"
#include "lib/view/server/tables/tables.h"
#include "lib/vob/vob_client.h"

// Nesting level and group state are tracked apart: the level counts begins not yet ended, the
// state says whether a group is open, chained to stop, or absent. The outermost begin opens a
// group and the outermost end closes it, while inner ones pass through group_trans_check, which
// renews or reopens the group as needed. A chained stop must be confirmed by
// group_trans_piggy_back_sent before the next check, which panics on that state.
constinit group_trans_state_t group_trans_state{};

namespace {

struct timeval group_trans_timeout{};

tbs_status_t open_group(vob_entry *vob)
{
    if (group_trans_state.group_trans != GROUP_TRANS_NONE)
        pfm_assert_fail("group_trans == GROUP_TRANS_NONE", __FILE__, __LINE__);
    const tbs_status_t st = vob_ob_start_op_group(vob->vobh);
    if (st != 0) {
        (void)vob_print_error(vob, "vob_ob_start_op_group", nullptr, st);
        return TBS_ST_VOB_ERROR;
    }
    // The deadline is on the loop's monotonic clock: a step of the wall clock
    // neither ends a group early nor keeps one open.
    group_trans_timeout = date_tv_add(rt_mono_now(), {0, static_cast<suseconds_t>(group_trans_state.group_trans_timeout_usec)});
    // Set only once the start call has succeeded, so a failed open leaves the state at
    // GROUP_TRANS_NONE.
    group_trans_state.group_trans = GROUP_TRANS_OPEN;
    group_trans_state.group_trans_count++;
    return 0;
}

tbs_status_t close_group(vob_entry *vob)
{
    tbs_status_t st = 0;
    if (group_trans_state.group_trans == GROUP_TRANS_OPEN || group_trans_state.group_trans == GROUP_TRANS_CHAINED) {
        st = vob_ob_stop_op_group(vob->vobh);
        if (st != 0)
            st = vob_print_error(vob, "vob_ob_stop_op_group", nullptr, st);
    }
    // Reached after a failed stop too: the group is forgotten either way, so a later open does not
    // trip its assertion.
    group_trans_state.group_trans_end_count++;
    group_trans_state.group_trans = GROUP_TRANS_NONE;
    return st;
}

} // namespace

tbs_status_t group_trans_check(vob_entry *vob)
{
    if (group_trans_state.group_trans == GROUP_TRANS_OPEN) {
        // No timer runs here: expiry is noticed only when a check is made, and a time equal to the
        // deadline still counts as within it.
        if (date_tv_cmp(rt_mono_now(), group_trans_timeout) <= 0)
            return 0;
        group_trans_state.group_trans_restarted_count++;
        const tbs_status_t st = close_group(vob);
        if (st != 0)
            return st;
        return open_group(vob);
    }
    // A group aborted inside a bracket is reopened here, since the level is still above 0.
    if (group_trans_state.group_trans == GROUP_TRANS_NONE)
        return group_trans_state.group_trans_level > 0 ? open_group(vob) : 0;
    PFM_PANIC(); // a chained closing must go out with the next call first
    return TBS_ST_ERROR;
}

tbs_status_t group_trans_begin(vob_entry *vob)
{
    group_trans_state.group_trans_level++;
    const tbs_status_t st = group_trans_state.group_trans_level == 1 ? open_group(vob) : group_trans_check(vob);
    // A failed begin takes its level back, so it must not be paired with an end.
    if (st != 0)
        group_trans_state.group_trans_level--;
    return st;
}

tbs_status_t group_trans_end(vob_entry *vob)
{
    group_trans_state.group_trans_level--;
    if (group_trans_state.group_trans_level < 0) {
        PFM_PANIC();
        return TBS_ST_ERROR;
    }
    if (group_trans_state.group_trans_level == 0)
        return group_trans_state.group_trans != GROUP_TRANS_NONE ? close_group(vob) : 0;
    return group_trans_check(vob);
}

tbs_status_t group_trans_held::begin(vob_entry *vob)
{
    PFM_ASSERT(vob_ == nullptr);
    const tbs_status_t st = group_trans_begin(vob);
    if (st == 0)
        vob_ = vob;
    return st;
}

tbs_status_t group_trans_held::end()
{
    PFM_ASSERT(vob_ != nullptr);
    vob_entry *vob = vob_;
    // Cleared before the call, so the destructor does not end the same bracket twice, even if
    // ending fails.
    vob_ = nullptr;
    return group_trans_end(vob);
}

group_trans_held::~group_trans_held() noexcept(false)
{
    if (vob_ != nullptr)
        pfm_end_in_destructor(exceptions_, [this] { (void)end(); });
}

tbs_status_t group_trans_cond_abort(vob_entry *vob)
{
    // The level stays untouched, so enclosing begins still need their ends.
    if (group_trans_state.group_trans == GROUP_TRANS_OPEN || group_trans_state.group_trans == GROUP_TRANS_CHAINED)
        return close_group(vob);
    return 0;
}

tbs_status_t group_trans_stop_next(vob_entry *vob)
{
    // At level 2 or deeper an outer bracket still needs the group, so nothing is chained.
    if (group_trans_state.group_trans != GROUP_TRANS_OPEN || group_trans_state.group_trans_level != 1)
        return 0;
    const tbs_status_t st = vob_ob_stop_op_group_next(vob->vobh);
    if (st == 0)
        group_trans_state.group_trans = GROUP_TRANS_CHAINED;
    return st;
}

tbs_status_t group_trans_piggy_back_sent(void)
{
    if (group_trans_state.group_trans == GROUP_TRANS_CHAINED)
        group_trans_state.group_trans = GROUP_TRANS_NONE;
    return 0;
}
