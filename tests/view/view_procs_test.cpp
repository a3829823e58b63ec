// The view protocol's procedure list: the rows peers and operators rely on
// (which numbers are served, which are answered without the view database,
// the numbers and names the client library sends).
#include "lib/view/view_procs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

std::set<uint32_t> rows_where(bool (*pred)(uint32_t))
{
    std::set<uint32_t> out;
    for (uint32_t p = 0; p < VIEW_NPROCS; p++)
        if (pred(p))
            out.insert(p);
    return out;
}

} // namespace

TEST(ViewProcs, UnservedRowsAreTheRetiredNumbersAndNull)
{
    const std::set<uint32_t> want{0, 11, 21, 24, 56, 86, 87, 88, 89};
    EXPECT_EQ(want, rows_where([](uint32_t p) { return !view_proc_infos[p].served; }));
}

TEST(ViewProcs, AnsweredWithoutDatabaseAreContactExitsStatisticsTextModeSpecAndMaintenance)
{
    const std::set<uint32_t> no_db{1, 2, 39, 40, 41, 47, 59, 60, 94, 122};
    EXPECT_EQ(no_db, rows_where([](uint32_t p) { return (view_proc_flags(p) & VIEW_PF_NO_DB) != 0; }));
    EXPECT_EQ((std::set<uint32_t>{2, 59}),
              rows_where([](uint32_t p) { return (view_proc_flags(p) & VIEW_PF_EXITS) != 0; }));
    EXPECT_EQ((std::set<uint32_t>{39, 40, 41}),
              rows_where([](uint32_t p) { return (view_proc_flags(p) & VIEW_PF_DB_MAINT) != 0; }));
    // Flags belong to served rows only.
    for (uint32_t p = 0; p < VIEW_NPROCS; p++) {
        if (!view_proc_infos[p].served) {
            EXPECT_EQ(0u, view_proc_flags(p)) << p;
        }
    }
}

TEST(ViewProcs, NumbersAndNames)
{
    struct Case {
        uint32_t proc;
        const char *name; // nullptr: none
    };
    const Case cases[] = {
        {0, "NULL"},
        {VIEW_PROC_CONTACT, "initial contact"},
        {56, nullptr},
        {VIEW_PROC_INVENTORY_VOBS, "inventory_vobs"},
        {VIEW_PROC_REPARENT_VOB, "view_reparent_vob"},
        {VIEW_PROC_LOOKUP, "lookup"},
        {VIEW_PROC_LOOKUP_V8, "lookup"},
        {VIEW_PROC_READDIR_PLUS, "readdir_plus"},
    };
    for (const Case &c : cases) {
        if (c.name == nullptr) {
            EXPECT_EQ(nullptr, view_proc_name(c.proc)) << c.proc;
        } else {
            EXPECT_STREQ(c.name, view_proc_name(c.proc)) << c.proc;
        }
    }
    static_assert(VIEW_PROC_INVENTORY_VOBS == 62 && VIEW_PROC_REPARENT_VOB == 90 && VIEW_PROC_LOOKUP == 107 &&
                  VIEW_PROC_LOOKUP_V8 == 100 && VIEW_PROC_READDIR_PLUS == 135);
    // Past the table: no name, no flags.
    for (uint32_t p : {uint32_t{VIEW_NPROCS}, 1000u, 0xffffffffu}) {
        EXPECT_EQ(nullptr, view_proc_name(p));
        EXPECT_EQ(0u, view_proc_flags(p));
    }
}
