// The view's clock. The server core advances it before every request (a
// distinct, increasing time per request); the view database only reads it to
// stamp what it records. Programs without the server core leave it at zero.
#pragma once

#include "lib/tbs/tbs_fstat.h"

extern tbs_timeval_t view_time;
