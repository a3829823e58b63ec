// The tests' view database builder: what it enters is there, with the name
// states the view operations store, after the database is closed and
// opened again (as the server that starts next opens it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/testutil.h"
#include "tests/support/view_db_builder.h"

namespace {

tbs_uuid_t replica()
{
    // Only time_low is set, so the id is mostly zero; vob() stores it here, and find_cover() later
    // reaches the record through the vob it returned.
    tbs_uuid_t u{};
    u.time_low = 0x1234;
    return u;
}

tbs_oid_t dir_elem_oid()
{
    tbs_oid_t o{};
    o.time_low = 0x5678;
    return o;
}

} // namespace

TEST(ViewDbBuilder, EntriesKeepTheirStatesAcrossAReopen)
{
    vlmtest::TempDir view, host;
    ASSERT_EQ(0, mkdir((view.path() + "/.s").c_str(), 0777));
    ASSERT_EQ(0, mkdir((host.path() + "/log").c_str(), 0777));
    int32_t vob = 0, cover = 0, file = 0, copy = 0, sub = 0;
    {
        // The block ends the first builder before the second opens the same directories. commit()
        // comes last, so every entry read below must have come back from storage.
        vlmtest::ViewDbBuilder b(view.path(), host.path());
        vob = b.vob(replica(), "host", "/stg");
        cover = b.cover(vob, dir_elem_oid(), 2);
        file = b.file(cover, "private.c", 0640, 12);
        sub = b.directory(cover, "sub");
        b.file(sub, "deep");
        b.whiteout(cover, "hidden");
        copy = b.checked_out_copy(cover, "co.c");
        b.checkout_mark(cover, "marked.c");
        b.commit();
    }
    vlmtest::ViewDbBuilder again(view.path(), host.path());
    EXPECT_EQ(cover, again.find_cover(vob, dir_elem_oid()));
    EXPECT_EQ(cover, again.cover(vob, dir_elem_oid(), 2)) << "a cover is made once";
    struct {
        int32_t dir;
        const char *name;
        int32_t dbid;
        uint32_t flags;
    } const want[] = {
        {cover, "private.c", file, 0x1000},
        {cover, "hidden", 0, 0x1c00},
        {cover, "co.c", copy, 0x1020},
        {cover, "marked.c", 0, 0x1420},
    };
    for (const auto &w : want) {
        SCOPED_TRACE(w.name);
        // Starts at -1 because two rows expect dbid 0: a lookup that succeeded without setting
        // dbid would otherwise pass for them.
        int32_t dbid = -1;
        uint32_t flags = 0;
        ASSERT_TRUE(again.entry(w.dir, w.name, &dbid, &flags));
        EXPECT_EQ(w.dbid, dbid);
        EXPECT_EQ(w.flags, flags);
    }
    // The entry in sub is looked up apart from the table, which lists names of the cover only;
    // this one checks that a nested directory keeps its entries too.
    int32_t dbid = 0;
    uint32_t flags = 0;
    EXPECT_TRUE(again.entry(sub, "deep", &dbid, &flags));
    EXPECT_FALSE(again.entry(cover, "absent", &dbid, &flags));
    EXPECT_LT(file, 0) << "view dbids are negative";
}
