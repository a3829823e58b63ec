// Text-mode names of views: a stand-in of our own for the common library's
// vocabulary. 0 means no text mode.
#pragma once

#include "lib/tbs/tbs_status.h"

#define TBS_TEXT_MODE_NONE 0
#define TBS_TEXT_MODE_INSERT_CR 1
#define TBS_TEXT_MODE_STRIP_CR 2
#define TBS_TEXT_MODE_TRANSPARENT 3

// The mode of a name ("insert_cr", "strip_cr", "transparent"): 0, or
// TBS_ST_ERROR for an unknown name (the mode is then 0).
tbs_status_t tbs_str_to_text_mode(const char *text, int *mode);
// The name of a mode, "" for 0 or an unknown value.
const char *tbs_text_mode_to_str(int mode);
