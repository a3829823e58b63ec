// The freeze (load) state of snapshot and automatic views. This server does
// not serve those views yet: the calls other operations make allow and do
// nothing.
#include "lib/view/server/ops/view_ops.h"

tbs_status_t view_frz_ok_to_set_spec(view_call_ctx *, int *refuse)
{
    *refuse = 0;
    return 0;
}

tbs_status_t view_frz_spec_set(view_call_ctx *, uint32_t) { return 0; }
