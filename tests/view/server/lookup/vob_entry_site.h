// The repository double's replica "a" as an entry of the open-repository
// table, with the lookup caches sized: the set-up of the in-process tests of
// the lookup engine and of the view operations above it (one test per
// process, as CTest runs them).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib/ks/cred/sysutl.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/view_server.h"
#include "tests/vob/vob_site.h"

namespace vobtest {

class LookupSite : public VobSite {
protected:
    void SetUp() override
    {
        VobSite::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        lensd.view_cache_size = 512000;
        ASSERT_EQ(0, cache_init());
        lookup_register_store_hooks();
    }
    void TearDown() override
    {
        vob_tab_reset();
        cache_reset_all();
        VobSite::TearDown();
    }

    // Starts the double on `global` lines, replica "a" (with replica_extra)
    // and its records, and opens a's entry into `vob`.
    void start(const std::string &records, const std::string &replica_extra = "", const std::string &global = "")
    {
        VobSite::start(global + replica_line("a", UUID_A, replica_extra) + records);
        const tbs_uuid_t u = uuid_of(UUID_A);
        tbs_status_t st = 0;
        vob = vob_create(&u, sysutl_myhostname(), (dir / "stg").c_str(), &st);
        ASSERT_EQ(0, st) << repo->err();
        ASSERT_NE(nullptr, vob);
    }

    size_t calls(int proc) const { return requests(proc).size(); }

    vob_entry *vob = nullptr;
};

} // namespace vobtest
