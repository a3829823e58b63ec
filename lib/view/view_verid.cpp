// Version banners.
#include "lib/view/view_verid.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "lib/ks/msg/imsg.h"
#include "lib/tbs/tbs_product.h"
#include "lib/view/view_msg.h"

namespace {

constexpr int BANNER_WIDTH = 33;

// A build stamp ("Mmm dd yyyy hh:mm:ss") in ctime form without its newline,
// in text (64 bytes); the stamp itself when it does not parse.
const char *build_date(const char *stamp, char *text)
{
    struct tm tm{};
    if (strptime(stamp, "%b %d %Y %H:%M:%S", &tm) != nullptr) {
        tm.tm_isdst = -1;
        const time_t t = mktime(&tm);
        char buf[32];
        if (t != (time_t)-1 && ctime_r(&t, buf) != nullptr) {
            buf[strcspn(buf, "\n")] = '\0';
            snprintf(text, 64, "%s", buf);
            return text;
        }
    }
    snprintf(text, 64, "%s", stamp);
    return text;
}

} // namespace

void view_print_verid(const char *component, const char *stamp)
{
    char date[64];
    imsg_print(IMSG_OUT, &_view_view_msg_table, VIEW_MSG_VERID, BANNER_WIDTH, component, tbs_product_version(),
               build_date(stamp, date));
}

char *view_sprintf_verid(char *buf, const char *component, const char *stamp)
{
    char date[64];
    imsg_snprintf(buf, 256, &_view_view_msg_table, VIEW_MSG_VERID, BANNER_WIDTH, component, tbs_product_version(),
                  build_date(stamp, date));
    return buf;
}

void libnorvikview_print_verid(void) { view_print_verid("libnorvikview", VIEW_BUILD_STAMP); }

char *libnorvikview_sprintf_verid(char *buf) { return view_sprintf_verid(buf, "libnorvikview", VIEW_BUILD_STAMP); }

void libnorvikxdr_print_verid(void) { view_print_verid("libnorvikxdr", VIEW_BUILD_STAMP); }

void libnorviktbs_print_verid(void) { view_print_verid("libnorviktbs", VIEW_BUILD_STAMP); }

void libnorvikks_print_verid(void) { view_print_verid("libnorvikks", VIEW_BUILD_STAMP); }
