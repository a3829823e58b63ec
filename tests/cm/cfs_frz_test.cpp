// The result of a rule remembered for a loaded object, against a replica
// served by the repository test double: the view's checkouts turn it into
// the checked-out pseudo-rule, asked for only where they can matter.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lib/cm/cfs.h"
#include "tests/cm/cm_test.h"
#include "tests/vob/vob_site.h"

namespace {

using namespace cmtest;

class CfsRemembered : public vobtest::VobSite {
protected:
    void TearDown() override
    {
        (void)cfs_free(&cfs);
        VobSite::TearDown();
    }
    cfs_t *cfs = nullptr;
};

} // namespace

TEST_F(CfsRemembered, TheViewsCheckoutsBecomeTheCheckedOutRule)
{
    // File element 13 and directory element 11 are checked out by the spec's
    // view; file 10 and directory 12 are not. The first checkout query fails.
    std::string fixture = vobtest::replica_line("alpha", vobtest::UUID_A);
    for (int e : {10, 11, 12, 13})
        fixture += "elem " + std::to_string(e) + " mtype=2 oid=" + vobtest::oid_text(e) + " main=20\n";
    fixture += "ckout 11 branch=21 ver=41 view=" + VIEW + "\nckout 13 branch=23 ver=43 view=" + VIEW + "\n";
    fixture += "fault proc=67 status=1001 count=1\n";
    start(fixture);
    ASSERT_EQ(0, open());
    vlmtest::write_file(dir / "spec", spec(12, 1, elem(1, "*", NUL_OID, 0, "0 0 0 0 0 1 0 0", NO_TEXTS, "1 1:x")));
    ASSERT_EQ(0, cfs_load_compiled((dir / "spec").c_str(), &cfs));

    const struct {
        const char *name;
        vob_dbid_t elem;
        int mtype;
        int view_ckout;
        tbs_status_t st;
        int rule_out;
        cfs_eval_info_t info;
        size_t queries; // checkout queries made so far
    } cases[] = {
        {"query fails", 13, 5, 1, TBS_ST_ERROR, 1, {1, 0, 0, 0, 0, 0, 0, 77}, 1},
        {"file checked out here", 13, 5, 1, 0, CFS_RULE_CHECKEDOUT, {2, 0, 1, 1, 0, 0, 0, 0}, 2},
        {"file flagged, no checkout", 10, 5, 1, 0, 1, {1, 0, 0, 1, 0, 0, 0, 77}, 3},
        {"file not flagged", 13, 5, 0, 0, 1, {1, 0, 0, 1, 0, 0, 0, 77}, 3},
        {"directory checked out here", 11, 2, 0, 0, CFS_RULE_CHECKEDOUT, {1, 0, 1, 1, 0, 0, 0, 41}, 4},
        {"directory not checked out", 12, 2, 0, 0, 1, {1, 0, 0, 1, 0, 0, 0, 77}, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int rule_out = 0;
        cfs_eval_info_t info;
        EXPECT_EQ(c.st, cfs_frz_matched_rule_ref_info(cfs, 1, handle, c.elem, c.mtype, 77, 0, c.view_ckout, &rule_out,
                                                      &info));
        EXPECT_EQ(c.rule_out, rule_out);
        if (c.st == 0) {
            EXPECT_EQ(0, memcmp(&c.info, &info, sizeof info));
        }
        EXPECT_EQ(c.queries, requests(67).size());
    }
}
