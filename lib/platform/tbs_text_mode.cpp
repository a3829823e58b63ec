// Text-mode names.
#include "lib/platform/tbs_text_mode.h"

#include <string.h>

namespace {
constexpr const char *text_mode_names[] = {"", "insert_cr", "strip_cr", "transparent"};
}

tbs_status_t tbs_str_to_text_mode(const char *text, int *mode)
{
    *mode = TBS_TEXT_MODE_NONE;
    if (text == nullptr)
        return TBS_ST_ERROR;
    // Only the text before the first blank or line end counts, so "strip_cr" followed by a newline
    // still matches.
    size_t len = strcspn(text, " \t\r\n");
    // Starts past the empty name of mode 0, so an empty or blank text is an error.
    for (int i = 1; i < 4; i++)
        if (strlen(text_mode_names[i]) == len && strncmp(text, text_mode_names[i], len) == 0) {
            *mode = i;
            return 0;
        }
    return TBS_ST_ERROR;
}

const char *tbs_text_mode_to_str(int mode) { return mode > 0 && mode < 4 ? text_mode_names[mode] : ""; }
