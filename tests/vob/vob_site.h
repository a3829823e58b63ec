// A repository replica served by the test double and opened the way lensd
// opens one: through the double's own registry and broker records in a
// fresh host-data directory (so one test per process, as CTest runs them).
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/vob/vob_client.h"
#include "tests/support/hostdata_fixture.h"
#include "tests/support/repotestd.h"

namespace vobtest {

inline const char *const UUID_A = "11111111.22223333.4444.55:55:55:55:55:55";
inline const char *const UUID_B = "11111111.22223333.4444.66:66:66:66:66:66";
inline const char *const FAMILY = "aaaaaaaa.bbbbcccc.dddd.ee:ee:ee:ee:ee:ee";
// Two views, as the fixtures' checkouts name them.
inline const char *const VIEW = "77777777.88889999.aaaa.bb:cc:dd:ee:ff:00";
inline const char *const OTHER_VIEW = "77777777.88889999.aaaa.bb:cc:dd:ee:ff:01";

// The fixture's oid number n.
inline std::string oid_text(int n)
{
    char buf[64];
    snprintf(buf, sizeof buf, "00000000.00000000.0000.00:00:00:00:%02x:%02x", n >> 8, n & 0xff);
    return buf;
}

inline tbs_oid_t oid_of(int n)
{
    tbs_oid_t o{};
    EXPECT_EQ(0, tbs_str_to_oid(oid_text(n).c_str(), &o));
    return o;
}

inline tbs_uuid_t uuid_of(const char *text)
{
    tbs_uuid_t u{};
    EXPECT_EQ(0, tbs_str_to_uuid(text, &u));
    return u;
}

// A "replica" line of replica `name` with the uuid; extra fields appended.
inline std::string replica_line(const char *name, const char *uuid, const std::string &extra = "")
{
    return std::string("replica ") + name + " uuid=" + uuid + " family=" + FAMILY + " tag=/vobs/" + name +
           " stg=stg" + (extra.empty() ? "" : " " + extra) + "\n";
}

class VobSite : public vlmtest::FreshHostDataTest {
protected:
    void SetUp() override
    {
        FreshHostDataTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(0, mkdir((dir / "stg").c_str(), 0755));
    }
    void TearDown() override
    {
        if (handle != nullptr) {
            EXPECT_EQ(0, vob_ob_destroy_handle(&handle));
        }
    }

    // Starts the double on the fixture text (replacing one already running).
    void start(const std::string &fixture)
    {
        repo.reset();
        repo = std::make_unique<vlmtest::RepoTestd>(dir.path(), fixture,
                                                    std::vector<std::string>{"VLM_HOSTDATA_DIR=" + host.path()});
    }

    // Opens the replica of uuid as lensd would: the status; the handle in `handle`.
    tbs_status_t open(const char *uuid = UUID_A)
    {
        const tbs_uuid_t u = uuid_of(uuid);
        tbs_oid_t family{};
        EXPECT_EQ(0, tbs_str_to_oid(FAMILY, &family));
        return vob_ob_register_replica(&u, &family, nullptr, nullptr, 0, &handle);
    }

    // The double's request log lines with proc=N.
    std::vector<std::string> requests(int proc) const
    {
        std::vector<std::string> out;
        for (const std::string &l : repo->log_lines())
            if (l.find(" proc=" + std::to_string(proc) + " ") != std::string::npos)
                out.push_back(l);
        return out;
    }

    vlmtest::TempDir dir;
    std::unique_ptr<vlmtest::RepoTestd> repo;
    vob_vob_h_t *handle = nullptr;
};

} // namespace vobtest
