// The setwork and hyperlink lists over TCP against lensd and the repository
// double: clients add repositories and clean up; the last clean-up
// outstanding asks each repository whether it still holds state of the view
// and prunes those that do not; the lists are marks of their own in the
// view database, kept over restarts and a dump and reload.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_lookup_fixture.h"

using namespace lensdtest;

namespace {

// Replica a (the fixture's) has the view's object without setwork records
// or hyperlinks; b has the view's object with both; c has no object of the
// view at all, so it is never asked.
std::string other_replicas()
{
    return std::string("replica b uuid=") + REPLICA_B + " family=bbbbbbbb.bbbbcccc.dddd.ee:ee:ee:ee:ee:01" +
           " tag=/vobs/b stg=stg\nview 7 uuid=" + VIEW_UUID + " work=1 hlink=1\n" + "replica c uuid=" + REPLICA_C +
           " family=cccccccc.bbbbcccc.dddd.ee:ee:ee:ee:ee:02 tag=/vobs/c stg=stg\n";
}

// The uuid texts of a list, sorted.
std::vector<std::string> texts(const std::vector<tbs_uuid_t> &uuids)
{
    std::vector<std::string> out;
    for (const tbs_uuid_t &u : uuids)
        out.push_back(uuid_str(u));
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> texts_of(std::initializer_list<const char *> uuids)
{
    std::vector<std::string> out(uuids.begin(), uuids.end());
    std::sort(out.begin(), out.end());
    return out;
}

// The list as 58 (or 67) answers it, which must succeed.
std::vector<std::string> setwork_listed(LookupView &v, bool hlink)
{
    const Answer a = get_vobs(v.cl(), TCP, hlink);
    EXPECT_EQ(0, a.status) << (hlink ? "67" : "58");
    return texts(a.uuids);
}


// The replica and the view's object each request of proc from log line
// `from` on asked about, as "NAME/DBID", sorted.
std::vector<std::string> asked_about(LookupView &v, size_t from, int proc)
{
    std::vector<std::string> out;
    const std::vector<std::string> lines = v.repo().log_lines();
    for (size_t i = from; i < lines.size(); i++) {
        const std::string &l = lines[i];
        if (l.find(" proc=" + std::to_string(proc) + " ") == std::string::npos)
            continue;
        const size_t r = l.find(" replica="), w = l.find(" view=");
        if (r == std::string::npos || w == std::string::npos)
            continue;
        out.push_back(l.substr(r + 9, l.find(' ', r + 9) - r - 9) + "/" + l.substr(w + 6, l.find(' ', w + 6) - w - 6));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Points the registry's record of a replica at another storage path, as
// when a repository is moved while the view keeps its old record.
void move_in_registry(LookupView &v, const char *replica, const std::string &new_path)
{
    const std::string file = v.site().hostdata() + "/rgy/vob_object/" + replica;
    std::string text = vlmtest::read_file(file);
    const size_t first = text.find('\n'), second = text.find('\n', first + 1);
    ASSERT_NE(std::string::npos, second) << text;
    text.replace(first + 1, second - first - 1, new_path);
    vlmtest::write_file(file, text);
}

TEST(LensdSetwork, TheLastCleanupPrunesWhatTheRepositoriesNoLongerHold)
{
    LookupView v(other_replicas(), spec::standard());
    v.start();

    const Answer first = set_vobs(v.cl(), TCP, {UUID_A, UUID_B, UUID_C});
    ASSERT_EQ(0, first.status) << v.srv().output();
    size_t from = v.log_size();
    const Answer second = set_vobs(v.cl(), TCP, {UUID_A});
    ASSERT_EQ(0, second.status);
    EXPECT_NE(first.cookie, second.cookie) << "a repository already listed still gives a new cookie";
    EXPECT_EQ(texts_of({LOOKUP_REPLICA, REPLICA_B, REPLICA_C}), setwork_listed(v, false));
    EXPECT_EQ(std::vector<std::string>{}, setwork_listed(v, true)) << "a setwork repository is not a hyperlink one";

    from = v.log_size();
    EXPECT_EQ(0, cleanup_vobs(v.cl(), TCP, first.cookie));
    EXPECT_EQ(std::vector<int>{}, v.procs_since(from)) << "another client's work is outstanding: nothing asked";
    EXPECT_EQ(texts_of({LOOKUP_REPLICA, REPLICA_B, REPLICA_C}), setwork_listed(v, false));

    from = v.log_size();
    EXPECT_EQ(0, cleanup_vobs(v.cl(), TCP, second.cookie)) << v.srv().output();
    const std::vector<int> asked = v.procs_since(from);
    EXPECT_EQ((std::vector<std::string>{"a/5", "b/7"}), asked_about(v, from, 64))
        << "each with the view's object there; c, without one, is not asked";
    EXPECT_EQ(2u, count_of(asked, 64));
    EXPECT_EQ(0u, count_of(asked, 65));
    EXPECT_EQ(texts_of({REPLICA_B}), setwork_listed(v, false));

    // The hyperlink list keeps its own mark: setting it leaves the setwork
    // list as it is, and its clean-up asks the hyperlink question.
    const Answer h = set_vobs(v.cl(), TCP, {UUID_A, UUID_B}, true);
    ASSERT_EQ(0, h.status);
    EXPECT_EQ(texts_of({LOOKUP_REPLICA, REPLICA_B}), setwork_listed(v, true));
    EXPECT_EQ(texts_of({REPLICA_B}), setwork_listed(v, false));
    from = v.log_size();
    EXPECT_EQ(0, cleanup_vobs(v.cl(), TCP, h.cookie, true));
    EXPECT_EQ((std::vector<std::string>{"a/5", "b/7"}), asked_about(v, from, 65));
    EXPECT_EQ(0u, count_of(v.procs_since(from), 64));
    EXPECT_EQ(texts_of({REPLICA_B}), setwork_listed(v, true));

    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
    EXPECT_EQ(std::string::npos, v.last_output().find("failed")) << v.last_output();
}

// The duplicate-request cache answers a retransmitted read with the reply
// it saved: that reply must not point into the list, which has grown (and
// moved) since.
TEST(LensdSetwork, ARetransmittedListReadGetsTheListAsItWas)
{
    LookupView v(other_replicas(), spec::standard());
    v.start();
    ASSERT_EQ(0, set_vobs(v.cl(), TCP, {UUID_A}).status) << v.srv().output();

    view_null_req_t read{};
    read.hdr = v.cl().hdr();
    auto send = [&] {
        view_setwork_get_vobs_reply_t rep{};
        const rpcw::reply_t r =
            v.cl().call(TCP, 58, xdr_view_null_req_t, &read, xdr_view_setwork_get_vobs_reply_t, &rep);
        EXPECT_EQ(0u, r.accept_stat);
        EXPECT_EQ(0, rep.hdr.status);
        std::vector<tbs_uuid_t> got(rep.vobs, rep.vobs + rep.num_vobs);
        xdr_free((xdrproc_t)xdr_view_setwork_get_vobs_reply_t, (char *)&rep);
        return texts(got);
    };
    EXPECT_EQ(texts_of({LOOKUP_REPLICA}), send());
    ASSERT_EQ(0, set_vobs(v.cl(), TCP, {UUID_B, UUID_C}).status);
    EXPECT_EQ(texts_of({LOOKUP_REPLICA}), send()) << "the same request again: the saved reply";
    EXPECT_EQ(texts_of({LOOKUP_REPLICA, REPLICA_B, REPLICA_C}), setwork_listed(v, false));
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
}

TEST(LensdSetwork, AClientThatNeverCleansUpHoldsPruningOffUntilItsWorkLapses)
{
    LookupView v(other_replicas(), spec::standard());
    DrivenClock clock{v.site().root()};
    v.start({"VLM_TEST_LENSD_SETWORK_SECONDS=2", clock.env()});

    const Answer forgetful = set_vobs(v.cl(), TCP, {UUID_A});
    ASSERT_EQ(0, forgetful.status) << v.srv().output();
    const Answer tidy = set_vobs(v.cl(), TCP, {UUID_A});
    ASSERT_EQ(0, tidy.status);
    size_t from = v.log_size();
    EXPECT_EQ(0, cleanup_vobs(v.cl(), TCP, tidy.cookie));
    EXPECT_EQ(0u, count_of(v.procs_since(from), 64));
    EXPECT_EQ(texts_of({LOOKUP_REPLICA}), setwork_listed(v, false));

    clock.advance(v.cl(), 2);
    from = v.log_size();
    EXPECT_EQ(0, cleanup_vobs(v.cl(), TCP, tidy.cookie)) << "the work holds pruning off to the end of its time";
    EXPECT_EQ(0u, count_of(v.procs_since(from), 64));

    clock.advance(v.cl(), 1);
    from = v.log_size();
    EXPECT_EQ(0, cleanup_vobs(v.cl(), TCP, tidy.cookie)) << "the lapsed work no longer holds pruning off";
    EXPECT_EQ(1u, count_of(v.procs_since(from), 64));
    EXPECT_EQ(std::vector<std::string>{}, setwork_listed(v, false));
}

TEST(LensdSetwork, MarksOutliveRestartsAndADumpAndReload)
{
    LookupView v(other_replicas(), spec::standard());
    v.start();
    ASSERT_EQ(0, set_vobs(v.cl(), TCP, {UUID_A, UUID_B}).status) << v.srv().output();
    ASSERT_EQ(0, set_vobs(v.cl(), TCP, {UUID_B, UUID_C}, true).status);
    v.stop();

    v.start();
    EXPECT_EQ(texts_of({LOOKUP_REPLICA, REPLICA_B}), setwork_listed(v, false));
    EXPECT_EQ(texts_of({REPLICA_B, REPLICA_C}), setwork_listed(v, true));

    EXPECT_EQ(0, maintain(v.cl(), 40, 1)) << v.srv().output();
    EXPECT_EQ(0, maintain(v.cl(), 41, 0)) << v.srv().output();
    EXPECT_EQ(texts_of({LOOKUP_REPLICA, REPLICA_B}), setwork_listed(v, false));
    EXPECT_EQ(texts_of({REPLICA_B, REPLICA_C}), setwork_listed(v, true));
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
}

TEST(LensdSetwork, AMovedRepositoryLeavesTheSetworkCleanupAndFailsTheHyperlinkOne)
{
    LookupView v(other_replicas(), spec::standard());
    v.start();
    ASSERT_EQ(0, set_vobs(v.cl(), TCP, {UUID_A, UUID_B}).status) << v.srv().output();
    ASSERT_EQ(0, set_vobs(v.cl(), TCP, {UUID_B}, true).status);
    v.stop();

    // A fresh server finds b's record naming a path the registry no longer
    // gives (it rewrites the record then, so each pass moves b again).
    move_in_registry(v, REPLICA_B, v.site().root() + "/moved-1");
    v.start();
    size_t from = v.log_size();
    EXPECT_EQ(TBS_ST_ESTALE, cleanup_vobs(v.cl(), TCP, 0, true));
    EXPECT_EQ(0u, count_of(v.procs_since(from), 65));
    std::string out = v.srv().output();
    EXPECT_NE(std::string::npos, out.find("view_hlink_cleanup failed: ")) << out;
    EXPECT_EQ(texts_of({REPLICA_B}), setwork_listed(v, true)) << "the failed clean-up kept b's mark";
    v.stop();

    move_in_registry(v, REPLICA_B, v.site().root() + "/moved-2");
    v.start();
    from = v.log_size();
    EXPECT_EQ(0, cleanup_vobs(v.cl(), TCP, 0)) << v.srv().output();
    const std::vector<int> asked = v.procs_since(from);
    EXPECT_EQ(1u, count_of(asked, 64)) << "only a is asked";
    EXPECT_EQ(texts_of({REPLICA_B}), setwork_listed(v, false)) << "a went; the moved b kept its mark";
    out = v.srv().output();
    EXPECT_EQ(std::string::npos, out.find("view_setwork_cleanup failed")) << out;
}

TEST(LensdSetwork, ChangingTheListsNeedsWriteOnTheView)
{
    LookupView v(other_replicas(), spec::standard());
    v.start();
    const Answer mine = set_vobs(v.cl(), TCP, {UUID_A});
    ASSERT_EQ(0, mine.status) << v.srv().output();

    v.cl().uid = v.cl().gid = OTHER_STRANGER;
    const size_t from = v.log_size();
    for (bool hlink : {false, true}) {
        SCOPED_TRACE(hlink ? "hyperlink" : "setwork");
        const Answer a = set_vobs(v.cl(), TCP, {UUID_B}, hlink);
        EXPECT_EQ(TBS_ST_EACCES, a.status);
        EXPECT_EQ(0, a.cookie);
        EXPECT_EQ(TBS_ST_EACCES, cleanup_vobs(v.cl(), TCP, mine.cookie, hlink));
    }
    EXPECT_EQ(std::vector<int>{}, v.procs_since(from)) << "a refused call asks no repository";
    v.cl().uid = v.cl().gid = 0;
    EXPECT_EQ(texts_of({LOOKUP_REPLICA}), setwork_listed(v, false)) << "the refused clean-up pruned nothing";
    EXPECT_EQ(std::vector<std::string>{}, setwork_listed(v, true));
    v.stop();
    EXPECT_EQ(std::string::npos, v.last_output().find("failed")) << "a refusal comes without a message\n"
                                                                   << v.last_output();
}

// A server that keeps one mark bit for both lists leaves bit 0 of the
// repository record alone for a setwork or a hyperlink repository. Such a
// record is in both lists, over a dump and reload too, until a clean-up
// asks its repository: a and b so marked are listed by 58 and 67; the
// hyperlink clean-up then drops a (no hyperlinks there) from 67 alone, and
// the setwork clean-up drops it from 58.
TEST(LensdSetwork, ADatabaseWithOneSharedMarkListsItsRepositoriesInBothLists)
{
    LookupView v(other_replicas(), spec::standard());
    v.start();
    ASSERT_EQ(0, set_vobs(v.cl(), TCP, {UUID_A, UUID_B}).status) << v.srv().output();
    v.stop();
    v.build_db([](vlmtest::ViewDbBuilder &, int32_t, int32_t) {
        for (const tbs_uuid_t &u : {UUID_A, UUID_B}) {
            int32_t dbid = 0;
            int16_t shared = DB_VOB_FLAG_SETWORK;
            if (db_vob_lookup(&u, &dbid) != 0) throw std::runtime_error("no repository record");
            int32_t dba = db_dba_of(dbid);
            if (dt_crset(&dba, &view_db_task, VDB) != S_OKAY ||
                dt_crwrite(VOB_FLAGS, &shared, &view_db_task, VDB) != S_OKAY)
                throw std::runtime_error("repository record's flags");
        }
    });

    v.start();
    const std::vector<std::string> both = texts_of({LOOKUP_REPLICA, REPLICA_B});
    EXPECT_EQ(both, setwork_listed(v, false));
    EXPECT_EQ(both, setwork_listed(v, true)) << "the shared mark is a hyperlink mark too";
    EXPECT_EQ(0, maintain(v.cl(), 40, 1)) << v.srv().output();
    EXPECT_EQ(0, maintain(v.cl(), 41, 0)) << v.srv().output();
    EXPECT_EQ(both, setwork_listed(v, false)) << "after a dump and reload";
    EXPECT_EQ(both, setwork_listed(v, true)) << "after a dump and reload";

    size_t from = v.log_size();
    EXPECT_EQ(0, cleanup_vobs(v.cl(), TCP, 0, true)) << v.srv().output();
    EXPECT_EQ((std::vector<std::string>{"a/5", "b/7"}), asked_about(v, from, 65));
    EXPECT_EQ(texts_of({REPLICA_B}), setwork_listed(v, true));
    EXPECT_EQ(both, setwork_listed(v, false)) << "the hyperlink clean-up leaves the setwork mark";
    from = v.log_size();
    EXPECT_EQ(0, cleanup_vobs(v.cl(), TCP, 0)) << v.srv().output();
    EXPECT_EQ((std::vector<std::string>{"a/5", "b/7"}), asked_about(v, from, 64));
    EXPECT_EQ(texts_of({REPLICA_B}), setwork_listed(v, false));
    EXPECT_EQ(texts_of({REPLICA_B}), setwork_listed(v, true));

    v.stop();
    v.start();
    EXPECT_EQ(texts_of({REPLICA_B}), setwork_listed(v, false)) << "after a restart";
    EXPECT_EQ(texts_of({REPLICA_B}), setwork_listed(v, true)) << "after a restart";
    v.stop();
    EXPECT_EQ(0, v.last_exit()) << v.last_output();
}

} // namespace
