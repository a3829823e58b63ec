// Every cache at once: start-up hands each its share of the view's byte
// budget, a flush empties them in the order their references allow, and
// the debug listing prints them all.
#include <stdio.h>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/lookup/readdir_cache.h"

tbs_status_t cache_init(void)
{
    uint32_t name_bytes = 0;
    if (obj_cache_init(&name_bytes) != 0 || lookup_cache_init(name_bytes) != 0)
        return TBS_ST_LENSD_ERROR;
    readdir_cache_init(lookup_cache.readdir_max);
    return 0;
}

void cache_flush(void)
{
    // Directory records hold references on their directories: they go first.
    readdir_cache_flush();
    vob_cache_flush();
    // Records of no repository entry (view-database objects) go as well.
    obj_cache_flush_unowned();
    fstat_cache_flush();
    lookup_cache_flush();
    acl_cache_flush();
    acl_cache_enforcement_flush();
    acl_cache_vob_access_flush();
    PFM_ASSERT(lookup_cache.obj_cache_stats.size == 0 && lookup_cache.obj_cache_stats.count == 0);
}

void print_cache(void)
{
    print_dir_cache();
    print_lookup_cache();
    print_object_cache();
    print_fstat_cache();
    acl_cache_print_stats();
    fflush(stdout);
    imsg_drain_pipes();
}
