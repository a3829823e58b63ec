// Which of the product's components this host has (see tbs_product_comp.h).
#include "lib/verfs/tbs_product_comp.h"

#include <unistd.h>

#include <string>

#include "lib/ks/proc/ks_product.h"
#include "lib/verfs/tbs_viewroot.h"

namespace {

bool installed(const char *sub, const char *name)
{
    char path[KS_PRODUCT_DIR_SIZE];
    std::string rel = std::string(sub) + "/" + name;
    ks_product_dir(path, rel.c_str());
    return access(path, F_OK) == 0;
}

bool broker_installed(void) { return installed("etc", "locbroker_server"); }

} // namespace

unsigned tbs_product_comp_test(unsigned requested)
{
    unsigned found = 0;
    bool broker_known = false;
    if (requested & TBS_COMP_LOCBROKER) {
        if (broker_installed()) {
            found |= TBS_COMP_LOCBROKER;
            broker_known = true;
        }
    }
    struct {
        unsigned bit;
        const char *files[4];
    } const brokered[] = {
        {TBS_COMP_STEWARDD, {"stewardd"}},
        {TBS_COMP_WARRANTD, {"warrantd"}},
        {TBS_COMP_VLFS_SERVER, {"vlfs_server"}},
        {TBS_COMP_LENSD, {"lensd"}},
        {TBS_COMP_REPOSITORY, {"depotd", "cellard", "ledgerd", "latchd"}},
    };
    for (const auto &b : brokered) {
        if (!(requested & b.bit)) continue;
        if (!broker_known && !broker_installed()) continue;
        bool all = true;
        for (const char *f : b.files)
            if (f != nullptr && !installed("etc", f)) all = false;
        if (all) found |= b.bit;
    }
    if ((requested & TBS_COMP_VERFS) && !(tbs_verfs_ws_flags() & TBS_VERFS_WS_NO_VERFS)) found |= TBS_COMP_VERFS;
    if ((requested & TBS_COMP_TENDERD) && installed("etc", "tenderd")) found |= TBS_COMP_TENDERD;
    if ((requested & TBS_COMP_RELAYTOOL) && installed("bin", "relaytool")) found |= TBS_COMP_RELAYTOOL;
    if ((requested & TBS_COMP_PORTERD) && installed("etc", "porterd")) found |= TBS_COMP_PORTERD;
    if ((requested & TBS_COMP_WAYFINDER) && installed("bin", "wayfinder")) found |= TBS_COMP_WAYFINDER;
    found |= requested & (TBS_COMP_ALWAYS_1 | TBS_COMP_ALWAYS_2);
    return found;
}

