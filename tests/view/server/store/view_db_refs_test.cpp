// The repository's reference counts of derived objects as the view
// database's names and meta types change, against the repository test
// double over loopback and a real view database: names entered and removed
// move the count by one, meta-type changes by the link count, and a drop the
// repository refuses leaves the view database as it was.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_clock.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/view_server.h"
#include "tests/view/server/lookup/vob_entry_site.h"

namespace {

using vobtest::oid_of;
using vobtest::oid_text;
using vobtest::UUID_A;
using vobtest::uuid_of;

class ViewDbRefs : public vobtest::LookupSite {
protected:
    void SetUp() override
    {
        LookupSite::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        lensd.view_uuid = uuid_of("99999999.88887777.6666.55:44:33:22:11:00");
        start("do oid=" + oid_text(0x70) + " refs=5\n" + "do oid=" + oid_text(0x71) + " refs=0\n");
        if (HasFatalFailure())
            return;

        // A view database of the view's own, in its storage directory.
        setenv("VELLUMHOME", VLM_BIN_DIR "/..", 0);
        ASSERT_NE(nullptr, getcwd(old_cwd, sizeof old_cwd));
        ASSERT_EQ(0, chdir(view.path().c_str()));
        ASSERT_EQ(0, mkdir(".s", 0777));
        ASSERT_EQ(0, db_state_file_open());
        ASSERT_EQ(0, db_init_schema(12));
        ASSERT_EQ(0, db_open_db(0, 512));
        ASSERT_EQ(0, db_init_db());
        ASSERT_EQ(0, db_state_change(db_state_t::created));
        ASSERT_EQ(0, db_state_change(db_state_t::modified));
        view_time = {5000, 0};
    }
    void TearDown() override
    {
        for (cache_obj *o : held)
            obj_free(o);
        if (old_cwd[0] != '\0') {
            (void)db_close_db(); // teardown
            (void)db_state_file_close(); // teardown
            EXPECT_EQ(0, chdir(old_cwd));
        }
        LookupSite::TearDown();
    }

    // A view-database inode of the oid, meta type and link count, cached.
    cache_obj *make(tbs_ftype_t type, int oid_number, int32_t mtype, uint32_t nlink)
    {
        tbs_fstat_db_t fs{};
        fs.type = type;
        fs.mode = 0644;
        fs.nlink = nlink;
        const tbs_oid_t oid = oid_of(oid_number);
        int32_t dbid = 0, gen = 0;
        tbs_status_t st = db_trans_start(1);
        if (st == 0)
            st = view_db_vob_ensure(vob);
        if (st == 0)
            st = db_inode_create(vob->db_dbid, &oid, &fs, mtype, &dbid, &gen);
        if (st == 0 && type == TBS_FTYPE_DIR)
            st = db_dir_create(dbid);
        st = st == 0 ? db_trans_end(1) : (db_trans_abort(1), st);
        EXPECT_EQ(0, st);
        cache_obj *o = obj_alloc(vob, dbid, &oid, (uint32_t)mtype, gen);
        held.push_back(o);
        return o;
    }

    int32_t stored_mtype(cache_obj *o)
    {
        int32_t m = 0;
        EXPECT_EQ(0, db_trans_start(0));
        EXPECT_EQ(0, db_inode_read(o->dbid, nullptr, nullptr, nullptr, &m, nullptr));
        EXPECT_EQ(0, db_trans_end(0));
        return m;
    }

    // The changes the double was asked for, in order, as "change=N refs=M".
    std::string ref_calls() const
    {
        std::string out;
        for (const std::string &l : requests(9)) {
            const size_t c = l.find("change=");
            out += (out.empty() ? "" : ";") + l.substr(c, l.find(' ', l.find("refs=", c)) - c);
        }
        return out;
    }

    vlmtest::TempDir view;
    char old_cwd[4096] = "";
    std::vector<cache_obj *> held;
};

TEST_F(ViewDbRefs, MetaTypeChangesMoveTheCountByTheLinkCount)
{
    cache_obj *dobj = make(TBS_FTYPE_REG, 0x70, 26, 3);
    ASSERT_EQ(0, view_db_set_mtype(dobj, 22));
    EXPECT_EQ("change=3 refs=8", ref_calls());
    ASSERT_EQ(0, view_db_set_mtype(dobj, 21));
    EXPECT_EQ(1u, requests(9).size()) << "no count moves within the shared kinds";
    ASSERT_EQ(0, view_db_set_mtype(dobj, 19));
    EXPECT_EQ("change=3 refs=8;change=-3 refs=5", ref_calls());
    EXPECT_EQ(19, stored_mtype(dobj));

    // A drop the repository refuses leaves the meta type as it was.
    cache_obj *none = make(TBS_FTYPE_REG, 0x71, 22, 2);
    testing::internal::CaptureStderr();
    EXPECT_NE(0, view_db_set_mtype(none, 23));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(22, stored_mtype(none));
    EXPECT_EQ(22u, none->mtype);
}

TEST_F(ViewDbRefs, NamesOfAWinkedInDerivedObjectMoveTheCountByOne)
{
    cache_obj *dir_obj = make(TBS_FTYPE_DIR, 0x60, 19, 1);
    cache_obj *dobj = make(TBS_FTYPE_REG, 0x70, 22, 0);
    view_call_ctx ctx{};
    ctx.rpc_level = VIEW_RPC_LEVEL_CURRENT;
    ctx.bld_rec = &bldr_state.bldr_default_bld_rec;
    ctx.creds.user = credutl_uid_to_sid(0);
    // Inside an open operation group: the count is not batched with it.
    ASSERT_EQ(0, group_trans_begin(vob));
    ASSERT_EQ(0, view_db_link(&ctx, dir_obj, "do", dobj, 0));
    ASSERT_EQ(0, view_db_link(&ctx, dir_obj, "do2", dobj, 0));
    EXPECT_EQ("change=1 refs=6;change=1 refs=7", ref_calls());
    ASSERT_EQ(0, view_db_unlink(&ctx, dir_obj, "do2", 0x1000));
    const int32_t dbid = dobj->dbid;
    held.pop_back();
    obj_free(dobj);
    ASSERT_EQ(0, view_db_unlink(&ctx, dir_obj, "do", 0x1000));
    EXPECT_EQ("change=1 refs=6;change=1 refs=7;change=-1 refs=6;change=-1 refs=5", ref_calls());
    ASSERT_EQ(0, db_trans_start(0));
    EXPECT_EQ(TBS_ST_ESTALE, db_inode_read(dbid, nullptr, nullptr, nullptr, nullptr, nullptr)) << "its last name took it";
    EXPECT_EQ(0, db_trans_end(0));
    (void)group_trans_end(vob);
}

} // namespace
