// Statistics service stand-in: accepts and answers 0.
#include "lib/platform/svrstats.h"

namespace {
const svrstats_callbacks_t *svrstats_cbs = nullptr;
}

tbs_status_t svrstats_init_transp(ks_svcxprt_t *xprt, const svrstats_callbacks_t *callbacks)
{
    svrstats_cbs = callbacks;
    return 0;
}

tbs_status_t svrstats_register_sockvec(locbroker_handle_t handle, const locbroker_sock_rec_t *socs, int count,
                                       const tbs_uuid_t *view_uuid)
{
    return 0;
}
