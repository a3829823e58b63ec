// The view-kind flags (see view_kind.h).
#include "lib/view/server/db/view_kind.h"

int view_is_automaticview = 0;
int view_ws_uses_slinks = 0;
