// The texts that name objects in messages: a repository's display name with
// an object's oid or dbid, or a handle's replica uuid when the view has not
// opened that repository. Each builder keeps its own buffer, so one message
// may hold an oid text and a dbid text at once.
#include <stdio.h>

#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/view/server/tables/tables.h"

namespace {

// Text buffers of the message builders: one for oids, one for dbids and handles.
char *oid_text = nullptr;
char *dbid_text = nullptr;
char uuid_text[TBS_UUID_STR_LEN];

const char *vob_display_name(const vob_entry *vob) { return vob != nullptr && vob->name != nullptr ? vob->name : ""; }

} // namespace

const char *view_oid2str(vob_entry *vob, const tbs_oid_t *oid)
{
    stg_free(oid_text);
    char text[TBS_UUID_STR_LEN];
    oid_text = strutl_concat_heap(3, vob_display_name(vob), ":", tbs_oid_to_str(oid, text));
    return oid_text != nullptr ? oid_text : "** Out of memory **";
}

const char *view_dbid2str(vob_entry *vob, long dbid)
{
    stg_free(dbid_text);
    // A dbid is a 32-bit word; view dbids print with their top bit, not sign-extended.
    char number[24];
    snprintf(number, sizeof number, "0x%lX", (unsigned long)(uint32_t)dbid);
    dbid_text = strutl_concat_heap(3, vob_display_name(vob), ":", number);
    return dbid_text != nullptr ? dbid_text : "** Out of memeory **";
}

const char *view_fh2str(const view_fhandle_t *fh)
{
    if (vob_entry *vob = vob_find_cached(&fh->vob_uuid))
        return view_dbid2str(vob, (long)(int32_t)fh->obj_dbid);
    return tbs_uuid_to_str(&fh->vob_uuid, uuid_text);
}
