// Local platform query stand-in.
#include "lib/platform/tbs_platform.h"

#include <string.h>

// Copies the fixed platform name with its terminating null, so "Linux" needs at least 6 bytes.
int tbs_platform_info(size_t size, char *name)
{
    static constexpr char platform[] = "Linux";
    if (name == nullptr || size < sizeof platform)
        return 0;
    memcpy(name, platform, sizeof platform);
    return 1;
}
