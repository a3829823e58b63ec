// Loaded-object records and load scopes through the view operations, over
// a real view database; records are made through the database layer, as a
// load would leave them.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_kind.h"
#include "tests/view/server/view_ops_fixture.h"

namespace viewdbtest {
namespace {

// Fixture for the tests below. put() stores records straight through the database layer, while the
// other helpers read and write through the view_frz_ calls, so a test can set up state without
// leaning on the operation it checks. The view flags, the deletion hook and the repository table
// are process-wide, so whatever a test changes there has to be undone in TearDown.
class FrzScope : public ViewOpsDbTest {
protected:
    void SetUp() override
    {
        ViewOpsDbTest::SetUp();
        // Must be set before view_frz_init: TearDown calls the same function with the flag back at
        // 0 to take the state down again.
        lensd.view_workspace = 1;
        ASSERT_EQ(0, view_frz_init());
    }
    void TearDown() override
    {
        // One test swaps this pointer for a function that fails halfway; left in place, it would
        // make scope deletions in later tests fail too.
        view_frz_delete_load_scope_wsos = db_frz_delete_load_scope_wsos;
        // A test that needs a repository entry pushes vob on the head of the table, so looking at
        // the head is enough to find and unlink it.
        if (vob_state.vob_tab == &vob)
            vob_state.vob_tab = vob.next;
        view_is_automaticview = 0;
        view_ws_uses_slinks = 0;
        lensd.view_workspace = 0;
        (void)view_frz_init(); // teardown
        ViewOpsDbTest::TearDown();
    }

    // Stores record n (wso_info) under dir/leaf in scope, visited by session visited.
    void put(uint32_t n, const char *dir, const char *leaf, const tbs_oid_t &scope = AUTOMATIC_LOAD_SCOPE_OID,
             uint32_t visited = 3)
    {
        // The object ids come from n alone, so two puts with the same n at different pathnames are
        // two records of one element. The alias tests depend on this.
        db_frz_wso_info_t info = wso_info(n);
        info.load_scope_oid = scope;
        info.last_visited = visited;
        ASSERT_EQ(0, in_trans(1, [&] { return db_frz_ws_set_info(dir, leaf, &info); }));
    }

    // Gives 1 for a stored record and 0 for none. f starts at -1 so that a call which fails
    // without writing it cannot pass for either answer.
    int frozen(const char *dir, const char *leaf)
    {
        view_frz_ws_key_t key;
        int f = -1;
        EXPECT_EQ(0, view_frz_ws_mk_key(&ctx, dir, leaf, &key));
        EXPECT_EQ(0, view_frz_ws_is_frozen_object(&ctx, &key, &f));
        return f;
    }

    uint32_t num_frozen()
    {
        uint32_t n = 0;
        EXPECT_EQ(0, view_frz_get_num_frozen(&ctx, &n));
        return n;
    }

    // Returned as a set, so that tests do not depend on the order of the listing. The names are
    // copied into strings before the list is freed.
    std::set<std::string> scope_names()
    {
        view_frz_load_scope_info_t *list = nullptr;
        int n = 0;
        EXPECT_EQ(0, view_frz_get_load_scopes(&ctx, &list, &n));
        std::set<std::string> names;
        for (int i = 0; i < n; ++i)
            names.insert(list[i].name);
        db_frz_free_load_scopes(list);
        return names;
    }

    // Stores the scope keyed by name, with a null oid; the oid travels inside info. The flags
    // value 7 is read back by the deletion test, so change the two together.
    void make_scope(const tbs_oid_t &oid, const char *name)
    {
        view_frz_load_scope_info_t info;
        ASSERT_EQ(0, view_frz_mk_load_scope_info(&ctx, &oid, name, 7, 0, nullptr, &info));
        ASSERT_EQ(0, view_frz_set_load_scope(&ctx, nullptr, name, nullptr, &info));
    }

    // Copies the strings only. The list stays with the caller, who still has to release it with
    // view_frz_ws_free_scopes.
    static std::set<std::string> texts(char **list, uint32_t n)
    {
        std::set<std::string> s;
        for (uint32_t i = 0; i < n; ++i)
            s.insert(list[i]);
        return s;
    }
};

// How a workspace pathname becomes a key: a load root stored under the
// whole pathname wins; otherwise split at the last separator, and a lone
// component (or one under ".") is a directory with an empty leaf.
TEST_F(FrzScope, KeyOfAWorkspacePathname)
{
    // The empty leaf makes this a load root's own record. It has to exist before the table runs,
    // since it alone keeps "src/lib" whole while "src/main" is split.
    put(1, "src/lib", "");
    struct {
        const char *pname;
        const char *dir;
        const char *leaf;
    } const cases[] = {
        {"src/lib", "src/lib", ""},   // the load root's own record
        {"src/main", "src", "main"},  // no such record: split
        {"src", "src", ""},           // one component
        {"./top", "top", ""},         // under "."
        {"a/b/c.txt", "a/b", "c.txt"},
        {"", "", ""},
        {nullptr, "", ""},
    };
    for (const auto &c : cases) {
        view_frz_ws_key_t key;
        // Filled with non-zero bytes so that an empty directory or leaf matches only if the call
        // really wrote its terminator.
        memset(&key, 'x', sizeof key);
        ASSERT_EQ(0, view_frz_ws_mk_key_pname(&ctx, c.pname, &key)) << (c.pname ? c.pname : "(null)");
        EXPECT_STREQ(c.dir, key.dir_pname) << (c.pname ? c.pname : "(null)");
        EXPECT_STREQ(c.leaf, key.item_name) << (c.pname ? c.pname : "(null)");
    }
    view_frz_ws_key_t key;
    // Without a separator the whole string is the directory part: 1024 characters are refused and
    // 1023 fit, which leaves one byte for the terminator.
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_frz_ws_mk_key_pname(&ctx, std::string(1024, 'p').c_str(), &key));
    EXPECT_EQ(0, view_frz_ws_mk_key_pname(&ctx, std::string(1023, 'p').c_str(), &key));
    // The pathname is only 258 characters long, well under the directory limit, so it is the
    // 256-character leaf that is refused.
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_frz_ws_mk_key_pname(&ctx, ("d/" + std::string(256, 'l')).c_str(), &key));
    // The two-part form keeps the same limits on leaf and directory as the pathname form.
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_frz_ws_mk_key(&ctx, "d", std::string(256, 'l').c_str(), &key));
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_frz_ws_mk_key(&ctx, std::string(1024, 'd').c_str(), "l", &key));
}

// Writing, reading by either key, removing, and the counts that follow.
TEST_F(FrzScope, RecordsWrittenReadAndRemoved)
{
    view_frz_ws_key_t key;
    ASSERT_EQ(0, view_frz_ws_mk_key(&ctx, "src", "a.c", &key));
    db_frz_wso_info_t info = wso_info(1), got{};
    // A missing record is an error status when its contents are asked for, but a plain 0 with
    // success when the question is only whether it is frozen.
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_frz_ws_get_info(&ctx, &key, &got));
    EXPECT_EQ(0, frozen("src", "a.c"));
    ASSERT_EQ(0, view_frz_ws_set_info(&ctx, &key, &info));
    ASSERT_EQ(0, view_frz_ws_get_info(&ctx, &key, &got));
    EXPECT_TRUE(tbs_oid_eq(&got.ver_oid, &info.ver_oid));
    EXPECT_STREQ("src", got.dir_pname);
    EXPECT_EQ(1, frozen("src", "a.c"));
    EXPECT_EQ(0, frozen("src", "b.c"));
    EXPECT_EQ(1u, num_frozen());

    // The second key names the record by replica, directory element and leaf instead of by
    // workspace pathname. Both keys must lead to the record that was stored once, above.
    view_frz_key_t fkey;
    ASSERT_EQ(0, view_frz_mk_key(&ctx, &info.replica_uuid, &info.dir_elem_oid, "a.c", &fkey));
    db_frz_wso_info_t by_frz{};
    ASSERT_EQ(0, view_frz_ws_get_info_by_frz_key(&ctx, &fkey, &by_frz));
    EXPECT_EQ(1, view_frz_ws_is_eq_info(&ctx, &by_frz, &info));
    ASSERT_EQ(0, view_frz_get_info(&ctx, &fkey, &by_frz));
    EXPECT_TRUE(tbs_oid_eq(&by_frz.elem_oid, &info.elem_oid));
    // Same replica and directory, another leaf: the lookup must not settle for a neighbour in the
    // same directory.
    ASSERT_EQ(0, view_frz_mk_key(&ctx, &info.replica_uuid, &info.dir_elem_oid, "b.c", &fkey));
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_frz_ws_get_info_by_frz_key(&ctx, &fkey, &by_frz));

    // A null info removes the record. Removing it a second time, below, reports not found instead
    // of succeeding quietly.
    ASSERT_EQ(0, view_frz_ws_set_info(&ctx, &key, nullptr));
    EXPECT_EQ(0, frozen("src", "a.c"));
    EXPECT_EQ(0u, num_frozen());
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_frz_ws_set_info(&ctx, &key, nullptr));
}

TEST_F(FrzScope, VisitingARecordThatIsNotThereIsAnInternalError)
{
    view_frz_ws_key_t key;
    ASSERT_EQ(0, view_frz_ws_mk_key(&ctx, "src", "gone.c", &key));
    db_frz_wso_info_t info = wso_info(1);
    EXPECT_EQ(0, view_frz_ws_visited_wso(&ctx, &key, nullptr, 0, 0)); // nothing to do without a record
    // The key is valid but nothing is stored under it. A caller holding a record for it disagrees
    // with the database, hence the general error and not TBS_ST_NOT_FOUND.
    EXPECT_EQ(TBS_ST_ERROR, view_frz_ws_visited_wso(&ctx, &key, &info, 0, 0));
}

// What loading compares: names, pathnames, visits and generations are left out.
TEST_F(FrzScope, EqualityAndRuleOnlyChanges)
{
    const db_frz_wso_info_t a = wso_info(1);
    // Each case changes one field on a fresh copy of a. The cases expecting 0 work only while
    // wso_info(1) holds other values than those set here, for example a rule other than 3 and an
    // attr other than 8.
    struct {
        const char *what;
        void (*change)(db_frz_wso_info_t &);
        int equal;
    } const cases[] = {
        {"last visit", [](db_frz_wso_info_t &r) { r.last_visited = 99; }, 1},
        {"directory", [](db_frz_wso_info_t &r) { strcpy(r.dir_pname, "elsewhere"); }, 1},
        {"leaf", [](db_frz_wso_info_t &r) { strcpy(r.item_name, "other"); }, 1},
        {"generation", [](db_frz_wso_info_t &r) { r.last_modified_gn = 99; }, 1},
        {"rule", [](db_frz_wso_info_t &r) { r.rule = 3; }, 0},
        {"checksum", [](db_frz_wso_info_t &r) { r.attr = 8; }, 0},
        {"size high word", [](db_frz_wso_info_t &r) { r.size = 1ull << 32; }, 0},
        {"mtime", [](db_frz_wso_info_t &r) { r.mtime = 1; }, 0},
        {"version", [](db_frz_wso_info_t &r) { r.ver_oid = oid_n(1); }, 0},
        {"link target", [](db_frz_wso_info_t &r) { r.slink_elem_oid = oid_n(1); }, 0},
        {"scope", [](db_frz_wso_info_t &r) { r.load_scope_oid = OVERRIDE_HIDDEN_LOAD_SCOPE_OID; }, 0},
    };
    for (const auto &c : cases) {
        db_frz_wso_info_t b = a;
        c.change(b);
        EXPECT_EQ(c.equal, view_frz_ws_is_eq_info(&ctx, &a, &b)) << c.what;
    }
    // Two absent records are equal; an absent one never equals a present one.
    EXPECT_EQ(1, view_frz_ws_is_eq_info(&ctx, nullptr, nullptr));
    EXPECT_EQ(0, view_frz_ws_is_eq_info(&ctx, &a, nullptr));

    // The mtime differs as well as the rule. That makes the records unequal in the table above,
    // yet it still counts as a rule-only change. The call writes to its last argument: b comes
    // back with rule 5 and the mtime of a in place of 77.
    db_frz_wso_info_t b = a;
    b.rule = 5;
    b.mtime = 77;
    ASSERT_EQ(1, view_frz_ws_is_rule_only_change(&ctx, &a, &b));
    EXPECT_EQ(5, b.rule);
    EXPECT_EQ(a.mtime, b.mtime); // the old record with the new rule
    // A different version next to the new rule makes it a real change: the answer is 0 and c keeps
    // its own version.
    db_frz_wso_info_t c = a;
    c.rule = 5;
    c.ver_oid = oid_n(9);
    EXPECT_EQ(0, view_frz_ws_is_rule_only_change(&ctx, &a, &c));
    const tbs_oid_t nine = oid_n(9);
    EXPECT_TRUE(tbs_oid_eq(&c.ver_oid, &nine));
    // Identical records are no rule-only change either, because the rule itself has to differ.
    db_frz_wso_info_t same = a;
    EXPECT_EQ(0, view_frz_ws_is_rule_only_change(&ctx, &a, &same));
}

// An element loaded at two pathnames: each names the other; a hidden record
// is left out of both lists; the limit stops the walk.
TEST_F(FrzScope, PathnamesOfAnElementAndAliases)
{
    // Three records of element 1, one of them in the hidden scope, and one record of element 2
    // that must not show up in the lists of the first.
    put(1, "src", "a.c");
    put(1, "copy", "a.c");
    put(1, "old", "a.c", OVERRIDE_HIDDEN_LOAD_SCOPE_OID);
    put(2, "src", "b.c");
    const db_frz_wso_info_t info = wso_info(1);

    char **list = nullptr;
    uint32_t n = 0;
    // A limit of ~0u amounts to no limit. The records were stored as "src" plus "a.c"; the texts
    // come back joined, with a leading slash.
    ASSERT_EQ(0, view_frz_ws_get_obj_scopes(&ctx, &info.replica_uuid, &info.elem_oid, ~0u, &list, &n));
    EXPECT_EQ((std::set<std::string>{"/src/a.c", "/copy/a.c"}), texts(list, n));
    view_frz_ws_free_scopes(list, n);
    // Only the count is checked, because either of the two visible pathnames may come first.
    ASSERT_EQ(0, view_frz_ws_get_obj_scopes(&ctx, &info.replica_uuid, &info.elem_oid, 1, &list, &n));
    EXPECT_EQ(1u, n);
    view_frz_ws_free_scopes(list, n);
    ASSERT_EQ(0, view_frz_ws_get_obj_scopes(&ctx, &info.replica_uuid, &info.elem_oid, 0, &list, &n));
    EXPECT_EQ(0u, n);
    // The same element oid under another replica matches nothing: both parts have to agree.
    const tbs_uuid_t other = uuid_n(2);
    ASSERT_EQ(0, view_frz_ws_get_obj_scopes(&ctx, &other, &info.elem_oid, ~0u, &list, &n));
    EXPECT_EQ(0u, n);

    // "src/a.c" yields its other pathname but not itself, "nothing/here" has no record and is
    // passed over without an error, and "src/b.c" is loaded only once. That leaves "/copy/a.c"
    // alone.
    const char *pnames[] = {"src/a.c", "nothing/here", "src/b.c"};
    ASSERT_EQ(0, view_ops_frz_ws_get_scope_aliases(&ctx, pnames, 3, &list, &n));
    EXPECT_EQ((std::set<std::string>{"/copy/a.c"}), texts(list, n));
    view_frz_ws_free_scopes(list, n);
    // The bad name comes second, after one that has an alias. The call must still hand back a null
    // list and a zero count, leaving the caller nothing to free; list holds the pointer freed
    // above until then.
    const std::string too_long(1024, 'x');
    const char *bad[] = {"src/a.c", too_long.c_str()};
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_ops_frz_ws_get_scope_aliases(&ctx, bad, 2, &list, &n));
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(0u, n);

    db_frz_wso_info_t hidden{};
    // The hidden record already exists here, but it is reported only once the view is an automatic
    // one.
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_frz_ws_get_override_info(&ctx, &info.replica_uuid, &info.elem_oid, &hidden));
    view_is_automaticview = 1;
    ASSERT_EQ(0, view_frz_ws_get_override_info(&ctx, &info.replica_uuid, &info.elem_oid, &hidden));
    EXPECT_STREQ("old", hidden.dir_pname);
}

// Building a record: only versions are loadable, named by the object's
// handle and attributes with the directory's element left to the caller; a
// link target goes with links only and whole.
TEST_F(FrzScope, BuildingARecordOfAnObjectBeingLoaded)
{
    view_fhandle_t dir{}, obj{};
    dir.vob_uuid = obj.vob_uuid = uuid_n(77); // a replica no entry knows
    view_vstat_t attrs{}, target{};
    struct {
        uint32_t mtype;
        int loadable;
    } const kinds[] = {{2, 0}, {5, 0}, {19, 0}, {9, 0}, {1, 0}, {3, 1}, {6, 1}, {7, 1}, {8, 1}};
    for (const auto &k : kinds) {
        attrs.mtype = k.mtype;
        db_frz_wso_info_t info;
        int loadable = -1;
        // Given a real value first, so that the null oid checked below proves the call cleared it.
        info.dir_elem_oid = oid_n(5);
        // A type that cannot be loaded is not a failure: the status is 0 and only loadable says
        // so. The record is looked at only when loadable is 1.
        EXPECT_EQ(0, view_frz_ws_mk_info(&ctx, 0, &obj, "f.c", &attrs, 3, nullptr, nullptr, nullptr, nullptr, "src",
                                         0, &loadable, &info))
            << k.mtype;
        EXPECT_EQ(k.loadable, loadable) << k.mtype;
        if (k.loadable) {
            EXPECT_TRUE(tbs_oid_eq(&info.dir_elem_oid, &TBS_OID_NULL)) << "left to the caller: mtype " << k.mtype;
            EXPECT_TRUE(tbs_uuid_eq(&info.replica_uuid, &obj.vob_uuid)) << k.mtype;
            EXPECT_STREQ("f.c", info.item_name);
            EXPECT_STREQ("src", info.dir_pname);
            EXPECT_EQ(3, info.rule);
        }
    }
    int loadable = -1;
    db_frz_wso_info_t info;
    // Type 8 is loadable by itself, as the table shows, so the error comes from the link target
    // passed with it.
    attrs.mtype = 8;
    EXPECT_EQ(TBS_ST_ERROR, view_frz_ws_mk_info(&ctx, 0, &obj, "f.c", &attrs, 3, nullptr, nullptr, &obj, &target,
                                                "src", 0, &loadable, &info))
        << "a target for a version";
    attrs.mtype = 7;
    EXPECT_EQ(TBS_ST_ERROR, view_frz_ws_mk_info(&ctx, 0, &obj, "f.c", &attrs, 3, nullptr, &dir, nullptr, &target,
                                                "src", 0, &loadable, &info))
        << "a target without its handle";
    // loadable started at -1, so the refused calls wrote 0 to it: a caller that reads it after an
    // error sees nothing to load.
    EXPECT_EQ(0, loadable);
}

TEST_F(FrzScope, UnvisitedNeedsALimit)
{
    put(1, "src", "a.c");
    uint32_t cursor = 0;
    view_ws_unvisited_wso_t **list = nullptr;
    int n = 0;
    // A limit of 0 is refused before the cursor moves, so the same cursor can start the walk in
    // the next call and still find the record.
    EXPECT_EQ(TBS_ST_ERROR, view_ops_frz_ws_get_unvisited_wsos(&ctx, &cursor, nullptr, 0, 0, &list, &n));
    EXPECT_EQ(0u, cursor) << "the walk did not move";
    ASSERT_EQ(0, view_ops_frz_ws_get_unvisited_wsos(&ctx, &cursor, nullptr, 0, 10, &list, &n));
    ASSERT_EQ(1, n);
    EXPECT_STREQ("a.c", list[0]->item_name);
    view_frz_ws_free_unvisited_wsos(list, n);
}

// A scope made, listed and deleted by name: its records go with it, and the
// cached objects of their elements leave the cache of a repository that has
// an entry.
TEST_F(FrzScope, DeletingAScopeTakesItsRecordsAndCachedObjects)
{
    const tbs_oid_t scope = oid_n(900);
    make_scope(scope, "/vobs/a");
    EXPECT_EQ((std::set<std::string>{"Automatic", "/vobs/a"}), scope_names());
    view_frz_load_scope_info_t found;
    ASSERT_EQ(0, view_frz_get_load_scope(&ctx, nullptr, "/vobs/a", nullptr, &found));
    EXPECT_TRUE(tbs_oid_eq(&found.load_scope_oid, &scope));
    EXPECT_EQ(7u, found.flags);
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_frz_get_load_scope(&ctx, nullptr, "/vobs/none", nullptr, &found));

    put(1, "vobs/a", "x.c", scope);
    put(2, "vobs/a", "y.c", scope);
    put(3, "other", "z.c");
    // Gives the repository an entry, so that the deletion has a cache to clear; TearDown unlinks
    // it.
    vob.next = vob_state.vob_tab;
    vob_state.vob_tab = &vob;
    cache_obj *elem = make({.n = 201}); // the element of record 1
    // The test's own reference is dropped first. The lookup that follows shows that the object
    // stays cached without it, so its absence after the deletion means something.
    release(elem);
    const tbs_oid_t elem_oid = oid_n(201);
    cache_obj *cached = obj_get_by_oid(&vob, &elem_oid, 0);
    ASSERT_NE(nullptr, cached) << "cached before";
    obj_free(cached);

    // A null info deletes the scope, here found by name alone. Record 3 lies in "Automatic" and
    // must survive.
    ASSERT_EQ(0, view_ops_frz_set_load_scope(&ctx, nullptr, "/vobs/a", nullptr, nullptr));
    EXPECT_EQ((std::set<std::string>{"Automatic"}), scope_names());
    EXPECT_EQ(0, frozen("vobs/a", "x.c"));
    EXPECT_EQ(0, frozen("vobs/a", "y.c"));
    EXPECT_EQ(1, frozen("other", "z.c"));
    cache_obj *still = obj_get_by_oid(&vob, &elem_oid, 0);
    EXPECT_EQ(nullptr, still);
    if (still != nullptr)
        obj_free(still);
    // With the scope gone, a second deletion by the same name finds nothing.
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_ops_frz_set_load_scope(&ctx, nullptr, "/vobs/a", nullptr, nullptr));
}

// A repository with no entry (as after a restart) has nothing cached: the
// scope and its records are deleted all the same.
TEST_F(FrzScope, DeletingAScopeOfARepositoryWithoutAnEntry)
{
    const tbs_oid_t scope = oid_n(901);
    make_scope(scope, "/vobs/b");
    put(1, "vobs/b", "x.c", scope);
    const tbs_uuid_t replica = wso_info(1).replica_uuid;
    // Checks the precondition: with an entry in the table this would only repeat the previous
    // test.
    ASSERT_EQ(nullptr, vob_find_cached(&replica));
    // Named by oid this time, with an empty name.
    ASSERT_EQ(0, view_ops_frz_set_load_scope(&ctx, &scope, "", nullptr, nullptr));
    EXPECT_EQ(0, frozen("vobs/b", "x.c"));
    EXPECT_EQ((std::set<std::string>{"Automatic"}), scope_names());
}

// "Automatic" is emptied, never deleted, whether named by oid or by name.
TEST_F(FrzScope, AutomaticIsKeptAndEmptied)
{
    // The second round stores the record again, as the first has emptied the scope. That it can
    // then be named once more also shows that the scope outlived the first round.
    for (const bool by_name : {false, true}) {
        put(1, "vobs/a", "x.c");
        ASSERT_EQ(1, frozen("vobs/a", "x.c"));
        ASSERT_EQ(0, by_name ? view_ops_frz_set_load_scope(&ctx, nullptr, "Automatic", nullptr, nullptr)
                             : view_ops_frz_set_load_scope(&ctx, &AUTOMATIC_LOAD_SCOPE_OID, "", nullptr, nullptr));
        EXPECT_EQ(0, frozen("vobs/a", "x.c")) << by_name;
        EXPECT_EQ((std::set<std::string>{"Automatic"}), scope_names()) << by_name;
    }
}

// In an automatic view a record changed after the current generation is
// kept, moved to "Override-Hidden"; the others go.
TEST_F(FrzScope, AutomaticViewKeepsLaterChangesHidden)
{
    view_is_automaticview = 1;
    // SetUp ran this with the flag at 0; it is run again under the new setting before the
    // generation is read.
    ASSERT_EQ(0, view_frz_init());
    uint32_t generation = 0;
    ASSERT_EQ(0, view_frz_get_gen(&ctx, nullptr, &generation, nullptr, nullptr));
    const tbs_oid_t scope = oid_n(902);
    make_scope(scope, "/vobs/c");
    // The bound is strict. If the current generation is 5, old.c carries 5 and is removed, while
    // new.c carries 6 and is kept.
    put(1, "vobs/c", "old.c", scope, generation);
    put(2, "vobs/c", "new.c", scope, generation + 1);
    ASSERT_EQ(0, view_ops_frz_set_load_scope(&ctx, &scope, "", nullptr, nullptr));
    EXPECT_EQ(0, frozen("vobs/c", "old.c"));
    // The kept record is still frozen at its pathname; only its scope has changed, which is why
    // the override lookup below finds it by element.
    EXPECT_EQ(1, frozen("vobs/c", "new.c"));
    db_frz_wso_info_t hidden{};
    const db_frz_wso_info_t two = wso_info(2);
    ASSERT_EQ(0, view_frz_ws_get_override_info(&ctx, &two.replica_uuid, &two.elem_oid, &hidden));
    EXPECT_STREQ("new.c", hidden.item_name);
}

// The records' removal failing inside the write transaction leaves the scope
// and every record as they were.
TEST_F(FrzScope, AFailedRecordRemovalChangesNothing)
{
    const tbs_oid_t scope = oid_n(903);
    make_scope(scope, "/vobs/d");
    put(1, "vobs/d", "x.c", scope);
    put(2, "vobs/d", "y.c", scope);
    view_frz_delete_load_scope_wsos = [](const tbs_oid_t *oid, uint32_t generation) -> tbs_status_t {
        // Half the work done, then the failure.
        db_frz_wso_info_t *records = nullptr;
        int n = 0;
        tbs_status_t st = db_frz_get_load_scope_wsos(oid, &records, &n);
        if (st == 0 && n > 0)
            st = db_frz_ws_set_info(records[0].dir_pname, records[0].item_name, nullptr);
        // Freed only now, because the removal above takes its pathname and leaf from this list.
        db_frz_free_wsos(records);
        (void)generation;
        return st == 0 ? TBS_ST_LENSD_ERROR : st;
    };
    EXPECT_EQ(TBS_ST_LENSD_ERROR, view_ops_frz_set_load_scope(&ctx, &scope, "", nullptr, nullptr));
    EXPECT_EQ((std::set<std::string>{"Automatic", "/vobs/d"}), scope_names());
    EXPECT_EQ(1, frozen("vobs/d", "x.c"));
    EXPECT_EQ(1, frozen("vobs/d", "y.c"));
    // Two, not one: the record removed inside the transaction is back.
    EXPECT_EQ(2u, num_frozen());
}

TEST_F(FrzScope, ScopeRecordsThatDisagreeAreRefused)
{
    view_frz_load_scope_info_t info;
    const tbs_oid_t oid = oid_n(904);
    ASSERT_EQ(0, view_frz_mk_load_scope_info(&ctx, &oid, "/vobs/e", 1, 0, nullptr, &info));
    const tbs_oid_t other = oid_n(905);
    // info names oid 904 and "/vobs/e". A key that contradicts either one is refused, first by oid
    // and then by name, and the listing shows that neither call stored a scope.
    EXPECT_EQ(TBS_ST_EINVAL, view_frz_set_load_scope(&ctx, &other, "", nullptr, &info));
    EXPECT_EQ(TBS_ST_EINVAL, view_frz_set_load_scope(&ctx, nullptr, "/vobs/f", nullptr, &info));
    EXPECT_EQ((std::set<std::string>{"Automatic"}), scope_names());
    // Scope names have the same limit as directory pathnames: 1024 characters are too many.
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_frz_mk_load_scope_info(&ctx, &oid, std::string(1024, 'n').c_str(), 1, 0, nullptr, &info));
}

} // namespace
} // namespace viewdbtest
