// The core's stubs called directly, and the dispatch table's rows.
#include <gtest/gtest.h>
#include <string.h>

#include "lib/view/server/stubs/view_stubs.h"
#include "lib/view/server/view_server.h"

namespace {

// Builds the context a stub would get with a call: the caller's uid and gid turned into SIDs, the
// current RPC level and the default build record. The rest stays zero, and a test that needs a
// real build session replaces bld_rec itself.
view_call_ctx ctx_for(int uid, int gid)
{
    view_call_ctx ctx{};
    ctx.creds.user = credutl_uid_to_sid(uid);
    ctx.creds.group = credutl_gid_to_sid(gid);
    ctx.rpc_level = VIEW_RPC_LEVEL_CURRENT;
    ctx.bld_rec = &bldr_state.bldr_default_bld_rec;
    return ctx;
}

} // namespace

// Versions 8 to 10 are echoed with status 0. Anything outside that range, such as 7, 11 or 0, is
// answered with 10 and a mismatch status.
TEST(LensdStubs, ContactVersions)
{
    ASSERT_EQ(0, tbs_str_to_uuid("01234567.89abcdef.0123.45:67:89:ab:cd:ef", &lensd.view_uuid));
    view_call_ctx ctx = ctx_for(0, 0);
    const struct {
        uint32_t asked, version;
        int status;
    } cases[] = {{8, 8, 0}, {9, 9, 0}, {10, 10, 0}, {7, 10, TBS_ST_VERSION_MISMATCH}, {11, 10, TBS_ST_VERSION_MISMATCH}, {0, 10, TBS_ST_VERSION_MISMATCH}};
    for (auto c : cases) {
        view_contact_req_t req{};
        req.version = c.asked;
        view_contact_reply_t reply{};
        // The stub returns 1 even on a mismatch; the refusal travels only in the reply header, and
        // the view's uuid is filled in either way.
        EXPECT_EQ(1, view_contact_disp(&req, &reply, &ctx, nullptr));
        EXPECT_EQ(c.version, reply.version) << c.asked;
        EXPECT_EQ(c.status, reply.hdr.status) << c.asked;
        EXPECT_TRUE(tbs_uuid_eq(&lensd.view_uuid, &reply.view_uuid));
    }
}

TEST(LensdStubs, BuildSessionStubs)
{
    // These two globals make the results predictable: the new session's id comes out as 1000 and
    // its reference time as 5000 seconds.
    lensd.view_bld_session_time = 1000;
    view_time = {5000, 1};
    view_call_ctx ctx = ctx_for(0, 0);
    view_bld_session_flags_req_t open{};
    view_bld_session_reply_t opened{};
    view_bld_session_flags_disp(&open, &opened, &ctx, nullptr);
    EXPECT_EQ(0, opened.hdr.status);
    EXPECT_EQ(1000u, opened.id);
    view_bhandle_t h{opened.id, 0};
    int st;
    // The reference time request is empty, so the stub can learn the session only from the
    // context; the default record has to be swapped for the opened one first.
    ctx.bld_rec = bldr_get_bld_rec(&h, &st);
    view_null_req_t nreq{};
    view_bld_get_ref_time_reply_t rt{};
    view_bld_get_ref_time_disp(&nreq, &rt, &ctx, nullptr);
    EXPECT_EQ(0, rt.hdr.status);
    EXPECT_EQ(5000, rt.ref_time.tv_sec);
    view_bld_session_free_req_t fr{};
    view_null_reply_t done{};
    // Id 0 names no session that can be freed and gets EINVAL; the opened id then succeeds with
    // the same reply structure, whose status is overwritten.
    fr.id = 0;
    view_bld_session_free_disp(&fr, &done, &ctx, nullptr);
    EXPECT_EQ(TBS_ST_EINVAL, done.hdr.status);
    fr.id = opened.id;
    view_bld_session_free_disp(&fr, &done, &ctx, nullptr);
    EXPECT_EQ(0, done.hdr.status);
}

TEST(LensdStubs, TextModeStatisticsAndSetValues)
{
    view_call_ctx root = ctx_for(0, 0);
    lensd.text_mode = 2;
    view_null_req_t nreq{};
    view_get_text_mode_reply_t tm{};
    view_get_text_mode_disp(&nreq, &tm, &root, nullptr);
    EXPECT_EQ(2u, tm.text_mode);

    view_statistics_reply_t st{};
    view_statistics_disp(&nreq, &st, &root, nullptr);
    EXPECT_EQ(0, st.hdr.status);
    EXPECT_EQ((u_int)VIEW_STATS_WORDS, st.num_entries);
    EXPECT_LE((uint32_t)VIEW_STATS_WORDS, st.entries[-3]) << "a heap vector with its header";
    // The order matters: flag 0 must leave the vector in place, so that flag 1 can then free it
    // and clear the pointer.
    view_statistics_des(&st, 0); // flag 0: the cache owns it
    EXPECT_NE(nullptr, st.entries);
    view_statistics_des(&st, 1);
    EXPECT_EQ(nullptr, st.entries);

    lensd.view_sid_creds.user = credutl_uid_to_sid(100);
    uint32_t three[] = {1, 2, 3};
    view_set_values_req_t sv{};
    sv.num_entries = 3;
    sv.entries = three;
    view_statistics_reply_t out{};
    // Root gets EINVAL here, not EACCES, so it is the three-word count that is refused.
    view_set_values_disp(&sv, &out, &root, nullptr);
    EXPECT_EQ(TBS_ST_EINVAL, out.hdr.status);
    // With no entries left to object to, the caller alone decides: uid 555 is refused, while uid
    // 100, set above as the view's user, is accepted.
    sv.num_entries = 0;
    view_call_ctx stranger = ctx_for(555, 555);
    view_set_values_disp(&sv, &out, &stranger, nullptr);
    EXPECT_EQ(TBS_ST_EACCES, out.hdr.status);
    view_call_ctx owner = ctx_for(100, 7);
    view_set_values_disp(&sv, &out, &owner, nullptr);
    EXPECT_EQ(0, out.hdr.status);
    view_statistics_des(&out, 1);
}

TEST(LensdTable, RowsNamesAndEmptyRows)
{
    // The rows are read only after this call has set up the table.
    lensd_init_disp_table();
    EXPECT_STREQ("NULL", view_dir_disp_table[0].name);
    EXPECT_STREQ("initial contact", view_dir_disp_table[1].name);
    EXPECT_STREQ("bld ssn", view_dir_disp_table[46].name);
    EXPECT_STREQ("readdir_plus", view_dir_disp_table[135].name);
    // Row 56 has neither name nor stub, whereas row 0 is named but has no stub either, so a name
    // does not prove that a procedure can be called.
    EXPECT_EQ(nullptr, view_dir_disp_table[56].name);
    for (unsigned p : {0u, 11u, 21u, 24u, 56u, 86u, 87u, 88u, 89u})
        EXPECT_EQ(nullptr, view_dir_disp_table[p].stub) << p;
    for (unsigned p : {1u, 2u, 31u, 38u, 46u, 47u, 59u, 60u, 61u, 122u}) {
        EXPECT_NE(nullptr, view_dir_disp_table[p].stub) << p;
        // A row's sizes must cover at least the common request and reply headers.
        EXPECT_GE(view_dir_disp_table[p].req_size, sizeof(view_hdr_req_t));
        EXPECT_GE(view_dir_disp_table[p].reply_size, sizeof(view_hdr_reply_t));
    }
    EXPECT_EQ(sizeof(view_contact_reply_t), view_dir_disp_table[1].reply_size);
    EXPECT_NE(nullptr, view_dir_disp_table[122].des);
}
