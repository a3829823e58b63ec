// PENDING: weak stand-ins for the extended-name makers until they are
// merged (their definitions replace these at link time); nothing is named.
#include "lib/view/server/lookup/lookup.h"

__attribute__((weak)) tbs_status_t lookup_vob_wk2name(vob_entry *, int, char *, int) { return 1002; }
__attribute__((weak)) tbs_status_t lookup_vob_ver2name(vob_entry *, int32_t, char *, int) { return 1002; }
__attribute__((weak)) tbs_status_t lookup_vob_checkout2name(vob_entry *, int32_t, char *, int) { return 1002; }
