// New object ids: the repository that is to hold the object hands them out.
#include "lib/view/server/tables/tables.h"
#include "lib/view/server/store/view_store.h"
#include "lib/vob/vob_client.h"

tbs_status_t view_gen_oid(vob_entry *vob, tbs_oid_t *oid)
{
    tbs_status_t st = vob_ob_gen_oid(vob->vobh, oid);
    if (st != 0)
        return vob_print_error(vob, "vob_ob_gen_oid", nullptr, st);
    return 0;
}
