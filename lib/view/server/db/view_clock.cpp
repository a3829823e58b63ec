// The view's clock (see view_clock.h).
#include "lib/view/server/db/view_clock.h"

tbs_timeval_t view_time{};
