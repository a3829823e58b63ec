// Loading a snapshot view over TCP against lensd and the repository test
// double: update sessions that load the names of a repository directory,
// what each answers for a copy left alone, touched, resized or hijacked, a
// new version selected, the cleartext built or only named, and what the
// loaded-object procedures list afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "tests/cmd/lensd/lensd_ws_fixture.h"

using namespace lensdtest;
using namespace lensdtest::wsfix;

namespace {

bool same_oid(const tbs_oid_t &a, const tbs_oid_t &b) { return tbs_oid_eq(&a, &b) != 0; }

} // namespace

// The fixture as the view sees it before anything is loaded: the names of
// src resolve to the versions the spec selects, the link reads its text and
// a version's cleartext holds its data.
TEST(LensdWsLoad, FixtureResolvesThroughTheView)
{
    WsView w;
    w.start();
    struct {
        const char *name;
        int ver;
    } const names[] = {{"a.c", A + 4}, {"b.c", B + 2}, {"bvz.c", BVZ + 3}};
    for (const auto &n : names) {
        const Answer a = lookup(w.cl(), TCP, w.src, n.name);
        ASSERT_EQ(0, a.status) << n.name << w.v.srv().output();
        EXPECT_TRUE(same_oid(oid_num(n.ver), a.vstat.obj_oid)) << n.name;
    }
    const Answer ln = lookup(w.cl(), TCP, w.src, "ln");
    ASSERT_EQ(0, ln.status);
    EXPECT_EQ(LINK_TEXT, readlink(w.cl(), TCP, ln.file).text);
    const Answer a = lookup(w.cl(), TCP, w.src, "a.c");
    const Answer text = cltxt(w.cl(), TCP, a.file, true);
    ASSERT_EQ(0, text.status) << w.v.srv().output();
    EXPECT_EQ(wsfix::bytes(A + 4), vlmtest::read_file(w.v.stg() + "/" + text.path));
}
