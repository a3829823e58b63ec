// The privileged-caller test of the access checks. It lives beside the view
// database because the reload of dump files asks it whether a loaded mode
// may keep its set-user-id bit.
#pragma once

#include "lib/ks/cred/credutl.h"

// 1 when the user SID of creds maps to user id 0, else 0.
int acl_is_privileged_creds(const credutl_whole_credentials_t *creds);
