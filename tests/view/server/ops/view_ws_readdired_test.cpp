// An automatic view's note that a repository directory was read, in-process
// against the repository double: the directory's record in "Automatic"
// gains flag 0x4 once, through the directory reading itself too; records
// of other scopes, missing records and other views are left alone (1033).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_kind.h"
#include "lib/view/server/lookup/readdir_cache.h"
#include "tests/view/server/lookup/lookup_site.h"

namespace lookuptest {
namespace {

// Seeds one directory record, makes the note that the directory was read, and compares the flags
// stored afterwards. start_view builds the view's databases and attaches the repository double, so
// it runs before any record is put or any directory walked. put writes or clears the record in its
// own transaction, note calls view_ws_remember_readdired and counts record writes from the trace
// output, and flags_of reads the stored result back. The view kind and the trace level are process
// globals, which TearDown resets for the next test.
class WsReaddired : public OpsSite {
protected:
    void TearDown() override
    {
        imsg_set_trace_verbosity(0);
        view_is_automaticview = 0;
        (void)view_frz_init();
        OpsSite::TearDown();
    }

    // A failed ASSERT returns only from this helper, so each test checks HasFatalFailure after
    // calling it, before it touches the repository.
    void start_view()
    {
        ASSERT_EQ(0, chdir(view.path().c_str()));
        lensd.view_workspace = 1;
        vlmtest::write_file(view / ".compiled_spec", cmtest::spec(12, 3, default_rules()));
        vlmtest::write_file(view / ".new_db", "");
        int created = 0;
        ASSERT_EQ(0, view_db_init_int(&created));
        ASSERT_EQ(0, view_cm_init()) << cap.err;
        vobtest::LookupSite::start(replica_records(), "root=100");
        ASSERT_EQ(0, vob_validate(vob));
        ASSERT_EQ(0, view_frz_init());
        // The same string is the directory part of every record the tests put and read back, so
        // the two must stay in step.
        strcpy(vob->tag, "vobs/a");
        cap.start();
    }

    // The record of directory d (element 110) under the repository root.
    static db_frz_wso_info_t d_record(uint32_t flags, const tbs_oid_t &scope)
    {
        db_frz_wso_info_t info{};
        info.replica_uuid = uuid_of(UUID_A);
        info.dir_elem_oid = oid_of(100);
        info.elem_oid = oid_of(110);
        info.ver_oid = oid_of(112);
        info.rule = 3;
        info.ftype = 2;
        info.flags = flags;
        info.load_scope_oid = scope;
        return info;
    }

    // A null info clears the record. TBS_ST_NOT_FOUND is accepted because there may be none to
    // clear. On other errors the transaction is aborted before the ASSERT, which returns and would
    // otherwise leave it open.
    static void put(const char *dir, const char *leaf, const db_frz_wso_info_t *info)
    {
        ASSERT_EQ(0, db_trans_start(1));
        const tbs_status_t st = db_frz_ws_set_info(dir, leaf, info);
        if (st != 0 && st != TBS_ST_NOT_FOUND)
            db_trans_abort(1);
        ASSERT_TRUE(st == 0 || st == TBS_ST_NOT_FOUND) << st;
        ASSERT_EQ(0, db_trans_end(1));
    }

    // The flags of the record under dir/leaf; -1 when there is none.
    int64_t flags_of(const char *dir, const char *leaf)
    {
        view_frz_ws_key_t key;
        db_frz_wso_info_t info{};
        EXPECT_EQ(0, view_frz_ws_mk_key(&ctx, dir, leaf, &key));
        // The 32-bit flags are widened to 64 bits, so no stored value can be mistaken for the -1
        // of a missing record.
        return view_frz_ws_get_info(&ctx, &key, &info) == 0 ? (int64_t)info.flags : -1;
    }

    // The note for obj, with the record writes it made counted.
    tbs_status_t note(cache_obj *obj, int *writes)
    {
        static const char subsystems[] = "view/ws";
        imsg_set_trace_verbosity(1);
        imsg_set_trace_subsys(subsystems);
        // Earlier output is dropped so that only messages from this one call are counted.
        cap.out.clear();
        cap.err.clear();
        const tbs_status_t st = view_ws_remember_readdired(&ctx, obj);
        imsg_set_trace_verbosity(0);
        const std::string said = cap.out + cap.err;
        *writes = 0;
        // One trace message stands for one record write, so the count depends on this exact
        // wording. Two messages give 2, none gives 0.
        for (size_t at = said.find("freezing WSO at"); at != std::string::npos; at = said.find("freezing WSO at", at + 1))
            ++*writes;
        return st;
    }
};

TEST_F(WsReaddired, ADirectoryOfAutomaticIsMarkedOnce)
{
    view_is_automaticview = 1;
    start_view();
    if (HasFatalFailure())
        return;
    held d(walk({"d"}));
    ASSERT_TRUE(d);
    const tbs_oid_t other_scope = oid_of(950);
    // Each row puts its own starting record, so rows do not depend on each other. In the first,
    // 0x1 | 0x4 gives 0x5 and the old flag survives; in the second 0x4 is already there, so
    // nothing is written.
    struct {
        const char *what;
        bool record;
        uint32_t flags;
        const tbs_oid_t *scope;
        tbs_status_t st;
        int64_t flags_after;
        int writes;
    } const cases[] = {
        {"first read", true, 0x1, &AUTOMATIC_LOAD_SCOPE_OID, 0, 0x5, 1},
        {"read again", true, 0x5, &AUTOMATIC_LOAD_SCOPE_OID, 0, 0x5, 0},
        {"another scope", true, 0x0, &other_scope, TBS_ST_OK_WITH_EXCEPTION, 0x0, 0},
        {"no record", false, 0x0, nullptr, TBS_ST_OK_WITH_EXCEPTION, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.record) {
            const db_frz_wso_info_t rec = d_record(c.flags, *c.scope);
            put("vobs/a", "d", &rec);
        } else {
            put("vobs/a", "d", nullptr);
        }
        int writes = -1;
        EXPECT_EQ(c.st, note(d.get(), &writes)) << cap.err;
        EXPECT_EQ(c.flags_after, flags_of("vobs/a", "d"));
        EXPECT_EQ(c.writes, writes);
    }

    // A repository root's record is kept under the whole pathname.
    held r(root());
    ASSERT_TRUE(r);
    db_frz_wso_info_t top = d_record(0, AUTOMATIC_LOAD_SCOPE_OID);
    // d_record describes d, so the element and version are replaced by the root's own, 100 and
    // 102.
    top.elem_oid = oid_of(100);
    top.ver_oid = oid_of(102);
    put("vobs/a", "", &top);
    int writes = -1;
    EXPECT_EQ(0, note(r.get(), &writes)) << cap.err;
    EXPECT_EQ(0x4, flags_of("vobs/a", ""));
}

// Reading the directory to its end (the extended read) makes the note.
TEST_F(WsReaddired, ReadingADirectoryMarksIt)
{
    view_is_automaticview = 1;
    start_view();
    if (HasFatalFailure())
        return;
    held d(walk({"d"}));
    ASSERT_TRUE(d);
    const db_frz_wso_info_t rec = d_record(0, AUTOMATIC_LOAD_SCOPE_OID);
    put("vobs/a", "d", &rec);
    view_fhandle_t fh{};
    makehandle(d.get(), 0, &fh);
    std::vector<char> buf(8192);
    uint32_t cookie = 0, next = 0, bytes = 0;
    int eof = 0;
    // Each call resumes at the cookie the last one returned. The limit of 20 calls stops a read
    // that never reports its end, and the check of eof then fails.
    for (int i = 0; i < 20 && !eof; i++, cookie = next)
        ASSERT_EQ(0, view_ops_readdir_ext(&ctx, &fh, cookie, "", 0, (uint32_t)buf.size(), &next, &bytes, &eof,
                                      buf.data()))
            << cap.err;
    ASSERT_TRUE(eof);
    EXPECT_EQ(0x4, flags_of("vobs/a", "d")) << cap.err << cap.out;
}

// The view kind is left at 0 while the record carries the automatic scope, so only the kind of
// view can account for the refusal.
TEST_F(WsReaddired, OtherViewsAreLeftAlone)
{
    start_view();
    if (HasFatalFailure())
        return;
    held d(walk({"d"}));
    ASSERT_TRUE(d);
    const db_frz_wso_info_t rec = d_record(0, AUTOMATIC_LOAD_SCOPE_OID);
    put("vobs/a", "d", &rec);
    int writes = -1;
    EXPECT_EQ(TBS_ST_OK_WITH_EXCEPTION, note(d.get(), &writes));
    EXPECT_EQ(0, flags_of("vobs/a", "d"));
}

} // namespace
} // namespace lookuptest
