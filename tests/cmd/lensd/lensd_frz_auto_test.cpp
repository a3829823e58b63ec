// An automatic view over TCP with no update session: what a client's root
// request and lookups reach is recorded as loaded, in "Automatic", and the
// repository's scope is named after the root request's tag; all of it
// outlives a restart.
#include <gtest/gtest.h>

#include <set>

#include "lib/view/server/db/tessel_db.h"
#include "tests/cmd/lensd/lensd_ws_client.h"

using namespace lensdtest;

namespace {

// The root request of an automatic view's client: procedure 124 with the tag.
Answer tagged_root(LookupView &v, const std::string &tag = "/vobs/a")
{
    return replica_root(v.cl(), TCP, uuid_of(LOOKUP_REPLICA), sysutl_myhostname(), v.stg(), 0, "", V9PLUS, tag);
}

} // namespace

TEST(LensdFrzAuto, LookupsRecordWhatTheyReachAndARestartKeepsIt)
{
    // a.c has two versions; the spec selects the newer (203).
    LookupView v(Repo().file(200, 2).entry(102, "a.c", 200).file(210).entry(102, "b.c", 210).text, spec::standard());
    make_ws_view(v.site(), WsKind{true, -1});
    v.start();
    Client &cl = v.cl();
    WsAnswer w = frz_get_freeze_state(cl);
    ASSERT_EQ(0, w.status) << v.srv().output();
    EXPECT_EQ(0u, w.state);
    EXPECT_EQ(TBS_ST_EINVAL, tagged_root(v, "").status) << "an automatic view's root request needs its tag";

    Answer root = tagged_root(v);
    ASSERT_EQ(0, root.status) << v.srv().output();
    Answer a = lookup(cl, TCP, root.file, "a.c");
    ASSERT_EQ(0, a.status) << v.srv().output();
    EXPECT_EQ(203, a.file.obj_dbid);

    const WsAnswer gen = frz_get_gen(cl);
    ASSERT_EQ(0, gen.status);
    auto check_loaded = [&](const char *when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(1u, ws_is_frozen_object(v.cl(), "vobs/a", "a.c").value);
        EXPECT_EQ(1u, ws_is_frozen_object(v.cl(), "vobs/a", "").value) << "the root";
        EXPECT_EQ(0u, ws_is_frozen_object(v.cl(), "vobs/a", "b.c").value) << "never looked up";
        EXPECT_EQ(1u, frz_get_freeze_state(v.cl()).state);
        const ScopeAnswer s = frz_get_load_scopes(v.cl());
        ASSERT_EQ(0, s.status);
        EXPECT_EQ((std::set<std::string>{"Automatic", "vobs/a"}), as_set(s.pnames));

        const Answer r = tagged_root(v);
        ASSERT_EQ(0, r.status) << v.srv().output();
        const Answer ext = lookup_ext(v.cl(), TCP, r.file, "a.c", 0, 256, V9PLUS);
        ASSERT_EQ(0, ext.status) << v.srv().output();
        EXPECT_EQ(203, ext.file.obj_dbid);
        EXPECT_NE(0u, ext.state & 0x200u) << "a loaded answer";
        EXPECT_TRUE(tbs_oid_eq(&AUTOMATIC_LOAD_SCOPE_OID, &ext.load_scope_oid));
        EXPECT_EQ(gen.generation, ext.last_visited);
        const Answer attr = getattr(v.cl(), TCP, ext.file, V9PLUS);
        ASSERT_EQ(0, attr.status);
        EXPECT_TRUE(tbs_oid_eq(&AUTOMATIC_LOAD_SCOPE_OID, &attr.load_scope_oid));
        EXPECT_EQ(gen.generation, attr.last_visited);
    };
    check_loaded("after the lookups");
    v.stop();
    v.start();
    check_loaded("after a restart");
}
