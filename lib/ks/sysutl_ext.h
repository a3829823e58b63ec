// Former home of the later sysutl declarations, now all in sysutl.h; kept so
// existing includes keep building. New code includes lib/ks/sysutl.h.
#pragma once

#include "lib/ks/sysutl.h"
