// The machine's boot time, which tells the lock-manager file of this boot
// from one an earlier boot left behind: the utmpx boot record, or where the
// host keeps none (containers usually do not) the kernel's own boot time.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utmpx.h>

#include "runtime/ct/lmtab.h"

namespace {

// "btime <seconds>" of /proc/stat; 0 when absent.
int32_t kernel_boot_time()
{
    std::FILE *f = std::fopen("/proc/stat", "re");
    if (f == nullptr)
        return 0;
    char line[256];
    long long boot = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "btime ", 6) == 0) {
            boot = std::atoll(line + 6);
            break;
        }
    std::fclose(f);
    return static_cast<int32_t>(boot);
}

} // namespace

// The boot time in seconds; -1 (and 0 returned as failure) when neither
// source has it.
int boot_time_read(int32_t *boot)
{
    *boot = -1;
    setutxent();
    for (struct utmpx *u; (u = getutxent()) != nullptr;)
        if (u->ut_type == BOOT_TIME) {
            *boot = static_cast<int32_t>(u->ut_tv.tv_sec);
            break;
        }
    endutxent();
    if (*boot <= 0) {
        int32_t k = kernel_boot_time();
        *boot = k > 0 ? k : -1;
    }
    return *boot > 0;
}
