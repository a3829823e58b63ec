// The scoped transaction of the view database, on a real database in a
// temporary view storage directory: ends that commit, abandon and report as
// the hand-paired calls do; a scope left unended (early return, exception,
// raise) leaves no transaction open and no signal level held; a raise posted
// while one unwinds waits for the next delivery point.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "lib/ks/proc/pfm.h"
#include "lib/ks/proc/vlthread.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/store/view_store.h"
#include "tests/view/server/db/view_db_fixture.h"

namespace {

using viewdbtest::uuid_n;

int inh() { return pfm_tls_get()->inh_count; }

class ViewDbTrans : public viewdbtest::ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        pfm_init();
        create_db();
        base = inh();
    }

    // Whether the repository record of uuid_n(n) is in the database.
    bool has_vob(uint32_t n)
    {
        const tbs_uuid_t u = uuid_n(n);
        int32_t dbid = 0;
        return in_trans(0, [&] { return db_vob_lookup(&u, &dbid); }) == 0;
    }

    // Nothing is left open: no transaction, no signal level.
    void expect_closed(const std::string &what)
    {
        EXPECT_EQ(DB_TRANS_NULL, tessel_db_trans_state) << what;
        EXPECT_EQ(base, inh()) << what;
    }

    int base = 0;
};

constexpr view_db_trans::level_t LEVELS[] = {view_db_trans::VIEW, view_db_trans::PLAIN};

std::string name_of(view_db_trans::level_t level, const char *what)
{
    return std::string(level == view_db_trans::VIEW ? "view " : "plain ") + what;
}

TEST_F(ViewDbTrans, EndCommitsOrAbandonsAndReturnsItsStatus)
{
    uint32_t n = 1;
    for (view_db_trans::level_t level : LEVELS) {
        view_db_trans trans(level);
        ASSERT_EQ(0, trans.start(1));
        EXPECT_EQ(DB_TRANS_WRITE, tessel_db_trans_state);
        EXPECT_EQ(base + 1, inh()) << "signals held while it is open";
        (void)make_vob(n);
        EXPECT_EQ(0, trans.end(0));
        expect_closed(name_of(level, "commit"));
        EXPECT_TRUE(has_vob(n)) << name_of(level, "commit");

        // The same guard runs the next transaction; a failed body's status
        // comes back and nothing of it stays.
        ASSERT_EQ(0, trans.start(1));
        (void)make_vob(n + 1);
        EXPECT_EQ(TBS_ST_EEXIST, trans.end(TBS_ST_EEXIST));
        expect_closed(name_of(level, "abandon"));
        EXPECT_FALSE(has_vob(n + 1)) << name_of(level, "abandon");

        // A read ends with the body's status, else the end's.
        ASSERT_EQ(0, trans.start(0));
        EXPECT_EQ(DB_TRANS_READ, tessel_db_trans_state);
        EXPECT_EQ(TBS_ST_NOT_FOUND, trans.end(TBS_ST_NOT_FOUND));
        expect_closed(name_of(level, "failed read"));
        ASSERT_EQ(0, trans.start(0));
        EXPECT_EQ(0, trans.end(0));
        expect_closed(name_of(level, "read"));
        n += 2;
    }
}

// A body that loses a failed step's status (a later step's 0 written over
// it) still cannot commit: the guard remembers the step and answers it.
TEST_F(ViewDbTrans, AFailedStepIsNeverCommitted)
{
    uint32_t n = 30;
    for (view_db_trans::level_t level : LEVELS) {
        view_db_trans trans(level);
        ASSERT_EQ(0, trans.start(1));
        tbs_status_t st = trans.step(make_vob(n) != 0 ? 0 : TBS_ST_ERROR);
        ASSERT_EQ(0, st);
        EXPECT_EQ(TBS_ST_EEXIST, trans.step(TBS_ST_EEXIST));
        st = trans.step(0); // the failure forgotten by the body
        EXPECT_EQ(TBS_ST_EEXIST, trans.end(st)) << name_of(level, "failed step");
        expect_closed(name_of(level, "failed step"));
        EXPECT_FALSE(has_vob(n)) << name_of(level, "failed step");

        // The next transaction of the same guard starts clean.
        ASSERT_EQ(0, trans.start(1));
        (void)make_vob(n + 1);
        EXPECT_EQ(0, trans.end(trans.step(0))) << name_of(level, "after a failed one");
        EXPECT_TRUE(has_vob(n + 1)) << name_of(level, "after a failed one");
        n += 2;
    }
}

TEST_F(ViewDbTrans, AScopeLeftUnendedAbandonsItsTransaction)
{
    uint32_t n = 10;
    for (view_db_trans::level_t level : LEVELS) {
        for (int write = 0; write <= 1; write++) {
            // An early return.
            auto early = [&]() -> tbs_status_t {
                view_db_trans trans(level);
                tbs_status_t st = trans.start(write);
                if (st != 0)
                    return st;
                if (write)
                    (void)make_vob(n);
                return TBS_ST_ERROR;
            };
            EXPECT_EQ(TBS_ST_ERROR, early());
            expect_closed(name_of(level, write ? "write, early return" : "read, early return"));
            EXPECT_FALSE(has_vob(n));

            // An exception passing through.
            EXPECT_THROW(
                {
                    view_db_trans trans(level);
                    ASSERT_EQ(0, trans.start(write));
                    if (write)
                        (void)make_vob(n);
                    throw std::runtime_error("out");
                },
                std::runtime_error);
            expect_closed(name_of(level, write ? "write, exception" : "read, exception"));
            EXPECT_FALSE(has_vob(n));
        }
    }
}

TEST_F(ViewDbTrans, AFailedStartLeavesNothingToEnd)
{
    ASSERT_EQ(0, db_close_db());
    const tbs_status_t plain = db_trans_start(1); // what the database itself says
    ASSERT_NE(0, plain);
    struct {
        view_db_trans::level_t level;
        tbs_status_t want;
    } const cases[] = {{view_db_trans::VIEW, TBS_ST_VIEWDB_NEEDS_RECOVERY}, {view_db_trans::PLAIN, plain}};
    for (const auto &c : cases) {
        for (int write = 0; write <= 1; write++) {
            {
                view_db_trans trans(c.level);
                EXPECT_EQ(c.want, trans.start(write)) << name_of(c.level, "start");
            }
            expect_closed(name_of(c.level, "failed start"));
        }
    }
}

// A raise posted while the transaction's scope is left by a raise (a signal
// during the unwinding) must not be thrown by the guard: that would be a
// second exception and end the process. It comes at the next delivery point.
TEST_F(ViewDbTrans, ARaiseUnwindingTheScopeIsNotDeliveredThere)
{
    struct post_when_unwound {
        ~post_when_unwound() { vlthread_notify_raise(5); }
    };
    uint32_t n = 20;
    for (view_db_trans::level_t level : LEVELS) {
        pfm_cleanup_rec_t outer, inner;
        int st_inner = -1;
        const int st_outer = pfm_cleanup_scope(&outer, 0, [&] {
            st_inner = pfm_cleanup_scope(&inner, 0, [&] {
                view_db_trans trans(level);
                ASSERT_EQ(0, trans.start(1));
                (void)make_vob(n);
                const post_when_unwound poster;
                pfm_raise(7);
            });
            EXPECT_EQ(DB_TRANS_NULL, tessel_db_trans_state) << name_of(level, "raise");
            EXPECT_EQ(base + 1, inh()); // the scope's saved count plus the raise's level
            pfm_enable();               // the posted raise is delivered here
            ADD_FAILURE() << "the raise posted while unwinding was lost";
        });
        EXPECT_EQ(7, st_inner) << name_of(level, "raise");
        EXPECT_EQ(5, st_outer) << name_of(level, "raise");
        pfm_enable();
        expect_closed(name_of(level, "raise"));
        EXPECT_EQ(0, vlthread_pending_raise(nullptr));
        EXPECT_FALSE(has_vob(n));
        n++;
    }
}

// Left normally, the end is a delivery point as the hand-paired end was: a
// raise posted inside comes out of the scope's end, the transaction ended.
TEST_F(ViewDbTrans, ARaisePostedInsideComesAtTheScopesEnd)
{
    uint32_t n = 30;
    for (view_db_trans::level_t level : LEVELS) {
        pfm_cleanup_rec_t rec;
        std::string trail;
        const int st = pfm_cleanup_scope(&rec, 0, [&] {
            {
                view_db_trans trans(level);
                ASSERT_EQ(0, trans.start(1));
                (void)make_vob(n);
                vlthread_notify_raise(6);
                trail += "inside;";
            }
            trail += "not reached;";
        });
        EXPECT_EQ(6, st) << name_of(level, "posted");
        EXPECT_EQ("inside;", trail);
        pfm_enable();
        expect_closed(name_of(level, "posted"));
        EXPECT_FALSE(has_vob(n));
        n++;
    }
}

} // namespace
