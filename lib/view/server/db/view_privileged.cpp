/*
 * Judges privilege by the mapped user SID alone, ignoring other credentials.
 */
#include "lib/view/server/db/view_privileged.h"

int acl_is_privileged_creds(const credutl_whole_credentials_t *creds)
{
    return credutl_sid_to_uid(&creds->user) == 0 ? 1 : 0;
}
