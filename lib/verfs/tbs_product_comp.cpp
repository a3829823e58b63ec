// Which of the product's components this host has (see tbs_product_comp.h).
#include "lib/verfs/tbs_product_comp.h"

#include "lib/ks/file/fileutl.h"
#include "lib/ks/proc/ks_product.h"
#include "lib/tbs/tbs_product.h"
#include "lib/verfs/tbs_viewroot.h"

namespace {

// {install}/etc/name exists.
bool server_installed(const char *name)
{
    char path[KS_PRODUCT_DIR_SIZE];
    return fileutl_exists(tbs_product_server_dir(path, name), 1) != 0;
}

// {install}/bin/name exists.
bool tool_installed(const char *name)
{
    char path[KS_PRODUCT_DIR_SIZE];
    return fileutl_exists(tbs_product_tool_dir(path, name), 1) != 0;
}

bool broker_installed(void) { return server_installed("locbroker_server"); }

} // namespace

// Starts from no bits and adds each requested one whose test succeeds, so the result is a subset
// of the request and unknown bits drop out. Asking for 0x0021 with the broker present but ledgerd
// missing gives 0x0001.
unsigned tbs_product_comp_test(unsigned requested)
{
    unsigned found = 0;
    // Set only when the broker was both requested and found. Otherwise each requested brokered
    // entry looks for it again, and the broker's own bit stays out of the result.
    bool broker_known = false;
    if (requested & TBS_COMP_LOCBROKER) {
        if (broker_installed()) {
            found |= TBS_COMP_LOCBROKER;
            broker_known = true;
        }
    }
    // A component counts only when all its files exist; unused slots are null and skipped.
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
            if (f != nullptr && !server_installed(f)) all = false;
        if (all) found |= b.bit;
    }
    // The flags are computed once per process, so this answer stays the same even if a device
    // appears or goes away later.
    if ((requested & TBS_COMP_VERFS) && !(tbs_verfs_ws_flags() & TBS_VERFS_WS_NO_VERFS)) found |= TBS_COMP_VERFS;
    if ((requested & TBS_COMP_TENDERD) && server_installed("tenderd")) found |= TBS_COMP_TENDERD;
    if ((requested & TBS_COMP_RELAYTOOL) && tool_installed("relaytool")) found |= TBS_COMP_RELAYTOOL;
    if ((requested & TBS_COMP_PORTERD) && server_installed("porterd")) found |= TBS_COMP_PORTERD;
    if ((requested & TBS_COMP_WAYFINDER) && tool_installed("wayfinder")) found |= TBS_COMP_WAYFINDER;
    found |= requested & (TBS_COMP_ALWAYS_1 | TBS_COMP_ALWAYS_2);
    return found;
}

