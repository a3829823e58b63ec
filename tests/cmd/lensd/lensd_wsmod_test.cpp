// Procedure 85 over TCP: whether a client's copy of a loaded name differs
// from the record the view keeps of it, on records put into the view
// database while no server runs (as a load leaves them).
#include <gtest/gtest.h>

#include "lib/view/server/db/tessel_db.h"
#include "tests/cmd/lensd/lensd_ws_client.h"

using namespace lensdtest;

namespace {

// A loaded file of 5 bytes at time 1000 with checksum 0x1234; its element
// is not in the repository, so no checkout changes the answer.
db_frz_wso_info_t loaded_file()
{
    db_frz_wso_info_t info{};
    info.replica_uuid = uuid_of(LOOKUP_REPLICA);
    info.dir_elem_oid = oid_num(100);
    info.elem_oid = oid_num(200);
    info.ver_oid = oid_num(202);
    info.load_scope_oid = AUTOMATIC_LOAD_SCOPE_OID;
    info.ftype = 1;
    info.size = 5;
    info.mtime = 1000;
    info.attr = 0x1234;
    info.rule = 3;
    info.last_visited = 1;
    return info;
}

view_ws_wso_info_t copy(tbs_ftype_t type, uint64_t size, int32_t mtime)
{
    view_ws_wso_info_t c{};
    c.fstat.type = type;
    c.fstat.size = size;
    c.fstat.mtime = {mtime, 0};
    return c;
}

} // namespace

// Without a record the copy is not modified and the flag word is 0x60;
// with one, the record's checksum comes back with what differs (hijacked
// mode 0: the time counts beyond 1 s).
TEST(LensdWsMod, CopiesAreComparedWithTheirRecords)
{
    LookupView v("", spec::standard());
    make_ws_view(v.site(), WsKind{false, 0});
    v.build_db([](vlmtest::ViewDbBuilder &, int32_t, int32_t) {
        const db_frz_wso_info_t f = loaded_file();
        if (db_frz_ws_set_info("vobs/a", "a.c", &f) != 0)
            throw std::runtime_error("loaded record");
    });
    v.start();
    Client &cl = v.cl();

    const view_ws_wso_info_t same = copy(TBS_FTYPE_REG, 5, 1000);
    for (const view_ws_wso_info_t *c : {static_cast<const view_ws_wso_info_t *>(nullptr), &same}) {
        const ModAnswer a = ws_is_modified(cl, "vobs/a/none.c", c);
        ASSERT_EQ(0, a.status) << v.srv().output();
        EXPECT_EQ(0x60u, a.flags);
        EXPECT_EQ(0, a.modified);
        EXPECT_EQ(0, a.cksum_needed);
        EXPECT_EQ(0u, a.cksum);
    }

    struct {
        const char *what;
        view_ws_wso_info_t copy;
        int32_t modified;
        uint32_t flags;
    } const cases[] = {
        {"unchanged", copy(TBS_FTYPE_REG, 5, 1000), 0, 0x20},
        {"1 s newer", copy(TBS_FTYPE_REG, 5, 1001), 0, 0x20},
        {"2 s newer", copy(TBS_FTYPE_REG, 5, 1002), 1, 0x24},
        {"new size", copy(TBS_FTYPE_REG, 6, 1000), 1, 0x22},
        {"a directory", copy(TBS_FTYPE_DIR, 5, 1000), 1, 0x28},
    };
    for (const auto &c : cases) {
        const ModAnswer a = ws_is_modified(cl, "vobs/a/a.c", &c.copy);
        ASSERT_EQ(0, a.status) << c.what << v.srv().output();
        EXPECT_EQ(c.modified, a.modified) << c.what;
        EXPECT_EQ(c.flags, a.flags) << c.what;
        EXPECT_EQ(0, a.cksum_needed) << c.what;
        EXPECT_EQ(0x1234u, a.cksum) << c.what;
    }
    // No copy given: not modified, the record's checksum.
    const ModAnswer none = ws_is_modified(cl, "vobs/a/a.c", nullptr);
    ASSERT_EQ(0, none.status);
    EXPECT_EQ(0, none.modified);
    EXPECT_EQ(0x20u, none.flags);
    EXPECT_EQ(0x1234u, none.cksum);

    EXPECT_EQ(TBS_ST_ENAMETOOLONG, ws_is_modified(cl, std::string(1024, 'p'), &same).status);
}
