// Load scopes: the built-in ones, finding by oid, name and uuid, names
// across the inline limit and sharing a hash, a name whose rest cannot be
// read, setting and deleting, a scope's loaded objects, their deletion in an
// automatic view, and the re-marking of a directory's contents.
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "lib/view/server/db/view_kind.h"
#include "tests/view/server/db/view_db_fixture.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using viewdbtest::oid_n;
using viewdbtest::read_rec;
using viewdbtest::records_of;
using viewdbtest::same_hash_as;
using viewdbtest::same_id;
using viewdbtest::uuid_n;
using viewdbtest::wso_info;

namespace {

// The number n sets every id: scope(1, ...) gets oid_n(501), word 41 and uuid_n(601), so scopes
// with different n share none of them. The record starts zeroed because one test compares it whole
// with memcmp, and the bytes of name behind the terminator count there too.
view_frz_load_scope_info_t scope(uint32_t n, const std::string &name, uint32_t flags = 3)
{
    view_frz_load_scope_info_t info{};
    info.load_scope_oid = oid_n(500 + n);
    // The copy has no bound of its own, so name must fit the field together with its terminator;
    // the longest one passed in these tests has 1023 characters.
    strcpy(info.name, name.c_str());
    info.word = 40 + n;
    info.flags = flags;
    info.uuid = uuid_n(600 + n);
    return info;
}

class DbLoadScope : public viewdbtest::LoadedViewDbTest {
protected:
    // The keys are taken from the record itself, so they cannot disagree with it, which the setter
    // would refuse with TBS_ST_EINVAL. A failed ASSERT leaves only this helper; the calling test
    // runs on.
    void make(const view_frz_load_scope_info_t &info)
    {
        ASSERT_EQ(db_frz_ws_set_load_scope_info(&info.load_scope_oid, info.name, &info.uuid, &info), 0);
    }

    std::vector<std::string> listed()
    {
        view_frz_load_scope_info_t *list = nullptr;
        // Starting at -1 keeps the loop below from touching a null list if the call fails without
        // setting the count.
        int count = -1;
        EXPECT_EQ(db_frz_get_load_scopes(&list, &count), 0);
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i)
            out.push_back(list[i].name);
        db_frz_free_load_scopes(list);
        return out;
    }

    // Stores the object, then finds it again by directory and item name to get its database
    // address. The checks are EXPECT because gtest's ASSERT cannot be used in a function that
    // returns a value.
    int32_t load(const std::string &dir, const std::string &item, db_frz_wso_info_t info)
    {
        EXPECT_EQ(db_frz_ws_set_info(dir.c_str(), item.c_str(), &info), 0);
        int32_t dba = 0;
        EXPECT_EQ(db_frz_ws_lookup(dir.c_str(), item.c_str(), &dba), 0);
        return dba;
    }
};

TEST_F(DbLoadScope, NewDatabaseListsOnlyAutomatic)
{
    EXPECT_EQ(listed(), (std::vector<std::string>{"Automatic"}));
    view_frz_load_scope_info_t got{};
    ASSERT_EQ(db_frz_ws_get_load_scope_info(&OVERRIDE_HIDDEN_LOAD_SCOPE_OID, nullptr, nullptr, &got), 0);
    EXPECT_STREQ(got.name, "Override-Hidden") << "it exists, it is just not listed";
    EXPECT_EQ(got.flags, 1u);
    EXPECT_EQ(got.word, 0u);
    ASSERT_EQ(db_frz_ws_get_load_scope_info(nullptr, "Automatic", nullptr, &got), 0);
    EXPECT_TRUE(same_id(got.load_scope_oid, AUTOMATIC_LOAD_SCOPE_OID));
    // The new scope joins the list while Override-Hidden stays out of it, so the list holds two
    // names where the database holds three records.
    make(scope(1, "/vobs/src/..."));
    EXPECT_EQ(listed(), (std::vector<std::string>{"Automatic", "/vobs/src/..."}));
}

TEST_F(DbLoadScope, FindingByOidNameAndUuid)
{
    view_frz_load_scope_info_t a = scope(1, "rule a"), b = scope(2, "rule b");
    make(a);
    make(b);
    view_frz_load_scope_info_t got{};
    CaptureStderr();
    // Every key that is given must fit the same record: here the oid is that of a and the name
    // that of b, and although both exist the answer is not found.
    EXPECT_EQ(db_frz_ws_get_load_scope_info(&a.load_scope_oid, "rule b", nullptr, &got), TBS_ST_NOT_FOUND)
        << "another scope's name does not make a match";
    EXPECT_EQ(db_frz_ws_get_load_scope_info(&a.load_scope_oid, nullptr, &b.uuid, &got), TBS_ST_NOT_FOUND);
    // With no key at all nothing matches; the call does not fall back to some first scope.
    EXPECT_EQ(db_frz_ws_get_load_scope_info(nullptr, nullptr, nullptr, &got), TBS_ST_NOT_FOUND);
    tbs_oid_t none = oid_n(9);
    EXPECT_EQ(db_frz_ws_get_load_scope_info(&none, nullptr, nullptr, &got), TBS_ST_NOT_FOUND);
    // A miss is an ordinary answer and prints nothing, unlike the missing output record further
    // down, which is an error and is logged under the name of the call.
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_EQ(db_frz_ws_get_load_scope_info(&a.load_scope_oid, "rule a", &a.uuid, &got), 0);
    EXPECT_EQ(memcmp(&got, &a, sizeof a), 0);
    ASSERT_EQ(db_frz_ws_get_load_scope_info(nullptr, "rule b", nullptr, &got), 0);
    EXPECT_TRUE(same_id(got.load_scope_oid, b.load_scope_oid));
    CaptureStderr();
    EXPECT_EQ(db_frz_ws_get_load_scope_info(&a.load_scope_oid, nullptr, nullptr, nullptr), TBS_ST_ERROR);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("\"db_frz_ws_get_load_scope_info\" failed"));

    // Names sharing a hash, short and long (inline 194 bytes, then a chain).
    for (std::string first : {std::string("ab"), std::string(194, 's') + "ab"}) {
        std::string second = same_hash_as(first);
        // The lengths 2 and 196 give the numbers 12 and 22, then 206 and 216, so the four scopes
        // share no ids with each other or with a and b.
        view_frz_load_scope_info_t x = scope(10 + (uint32_t)first.size(), first),
                                   y = scope(20 + (uint32_t)first.size(), second);
        make(x);
        make(y);
        // Both names are looked up because they meet under one hash: whichever record is reached
        // first, one of the two lookups must compare the full name and go on to the other.
        ASSERT_EQ(db_frz_ws_get_load_scope_info(nullptr, second.c_str(), nullptr, &got), 0);
        EXPECT_TRUE(same_id(got.load_scope_oid, y.load_scope_oid));
        ASSERT_EQ(db_frz_ws_get_load_scope_info(nullptr, first.c_str(), nullptr, &got), 0);
        EXPECT_TRUE(same_id(got.load_scope_oid, x.load_scope_oid));
        EXPECT_EQ(std::string(got.name), first);
    }
    EXPECT_EQ(records_of(DB_BYTES).size(), 2u) << "only the names over 194 bytes have chains";
}

TEST_F(DbLoadScope, NamesAtTheInlineLimit)
{
    for (size_t len : {size_t(194), size_t(195), size_t(1023)}) {
        view_frz_load_scope_info_t s = scope((uint32_t)len, std::string(len, 'n'));
        // Chains of the earlier lengths stay in the database, so only the growth is compared: none
        // for 194, one for 195, and still one DB_BYTES record for 1023, where 829 bytes lie beyond
        // the inline part.
        size_t chains = records_of(DB_BYTES).size();
        make(s);
        EXPECT_EQ(records_of(DB_BYTES).size() - chains, len > 194 ? 1u : 0u) << len;
        view_frz_load_scope_info_t got{};
        ASSERT_EQ(db_frz_ws_get_load_scope_info(&s.load_scope_oid, nullptr, nullptr, &got), 0);
        EXPECT_EQ(std::string(got.name), s.name);
    }
    view_frz_load_scope_info_t too_long = scope(1, "x");
    // Fills the whole array and leaves no terminator, so the setter has to stop at the size of the
    // field and refuse the name instead of reading on.
    memset(too_long.name, 'l', sizeof too_long.name);
    CaptureStderr();
    EXPECT_EQ(db_frz_ws_set_load_scope_info(&too_long.load_scope_oid, nullptr, nullptr, &too_long), TBS_ST_ENAMETOOLONG);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("\"db_frz_ws_set_load_scope_info\" failed"));
}

TEST_F(DbLoadScope, ANameThatCannotBeReadIsAnError)
{
    // 400 characters leave 206 after the inline 194, enough for the chain to need exactly one
    // DB_BYTES_MED piece behind its head.
    view_frz_load_scope_info_t s = scope(1, std::string(400, 'r'));
    make(s);
    // Damage the chain: its piece after the head now claims another owner.
    auto pieces = records_of(DB_BYTES_MED);
    ASSERT_EQ(pieces.size(), 1u);
    db_bytes_med_t piece = read_rec<db_bytes_med_t>(pieces[0]);
    // Flipping the lowest bit gives a different owner whatever the value was.
    piece.owner ^= 1;
    ASSERT_EQ(dt_recwrite(&piece, &view_db_task, VDB), S_OKAY);
    view_frz_load_scope_info_t got{};
    CaptureStderr();
    EXPECT_EQ(db_frz_ws_get_load_scope_info(&s.load_scope_oid, nullptr, nullptr, &got), TBS_ST_LENSD_ERROR)
        << "never a name cut short with success";
    view_frz_load_scope_info_t *list = nullptr;
    int count = 0;
    // One unreadable name fails the whole listing, and the caller gets no partial list that it
    // would have to free.
    EXPECT_EQ(db_frz_get_load_scopes(&list, &count), TBS_ST_LENSD_ERROR);
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("db_frz_get_load_scope of dba: 0x"));
    EXPECT_EQ(list, nullptr);
}

TEST_F(DbLoadScope, SettingAndDeleting)
{
    view_frz_load_scope_info_t s = scope(1, "rule");
    make(s);
    // An existing scope: only the flags word changes.
    view_frz_load_scope_info_t update = s;
    update.flags = 99;
    update.word = 1;
    update.uuid = uuid_n(5);
    // The uuid in the record differs from the stored one, yet the call succeeds: only keys passed
    // as arguments are checked against the record, and the uuid argument is null. The word stays
    // 41 and does not become 1.
    ASSERT_EQ(db_frz_ws_set_load_scope_info(&s.load_scope_oid, nullptr, nullptr, &update), 0);
    view_frz_load_scope_info_t got{};
    ASSERT_EQ(db_frz_ws_get_load_scope_info(&s.load_scope_oid, nullptr, nullptr, &got), 0);
    EXPECT_EQ(got.flags, 99u);
    EXPECT_EQ(got.word, s.word);
    EXPECT_TRUE(tbs_uuid_eq(&got.uuid, &s.uuid));
    // The two built-in scopes and "rule": the update added no record.
    EXPECT_EQ(records_of(DB_LOAD_SCOPE).size(), 3u);

    // Arguments that name another scope than the record: refused.
    view_frz_load_scope_info_t other = scope(2, "other");
    CaptureStderr();
    EXPECT_EQ(db_frz_ws_set_load_scope_info(&s.load_scope_oid, nullptr, nullptr, &other), TBS_ST_EINVAL);
    EXPECT_EQ(db_frz_ws_set_load_scope_info(nullptr, "rule", nullptr, &other), TBS_ST_EINVAL);
    GetCapturedStderr();
    EXPECT_EQ(records_of(DB_LOAD_SCOPE).size(), 3u);

    // A null record asks for deletion, here with the name as the only key. Repeating it below is
    // not found, and the setter logs that where the getter stays silent.
    ASSERT_EQ(db_frz_ws_set_load_scope_info(nullptr, "rule", nullptr, nullptr), 0);
    EXPECT_EQ(records_of(DB_LOAD_SCOPE).size(), 2u);
    CaptureStderr();
    EXPECT_EQ(db_frz_ws_set_load_scope_info(nullptr, "rule", nullptr, nullptr), TBS_ST_NOT_FOUND);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("\"db_frz_ws_set_load_scope_info\" failed"));
}

TEST_F(DbLoadScope, ObjectsOfAScopeAndTheirDeletion)
{
    view_frz_load_scope_info_t s = scope(1, "rule");
    make(s);
    db_frz_wso_info_t *records = nullptr;
    int count = -1;
    // A scope without objects is a success with a null list, so there is nothing to free.
    ASSERT_EQ(db_frz_get_load_scope_wsos(&s.load_scope_oid, &records, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(records, nullptr);

    view_is_automaticview = 1;
    std::vector<int32_t> dbas;
    for (uint32_t i = 1; i <= 4; ++i) {
        db_frz_wso_info_t info = wso_info(i);
        info.load_scope_oid = s.load_scope_oid;
        info.last_visited = i; // generation 2 cleans up 1 and 2, keeps 3 and 4
        // Only object 3 carries a symbolic link element. It outlives the deletion, which is why
        // one DB_WSO_SLINK record is expected at the end.
        if (i == 3)
            info.slink_elem_oid = oid_n(80);
        // Item names of 121 characters are long enough to need a chain each, so the deletion can
        // be seen to free two of four.
        dbas.push_back(load(i % 2 ? "odd" : "even", std::string(120, 'x') + std::to_string(i), info));
    }
    // Keeps its own load scope and a short name: it must stay out of the four listed and survive
    // the deletion.
    load("odd", "elsewhere", wso_info(9));
    ASSERT_EQ(db_frz_get_load_scope_wsos(&s.load_scope_oid, &records, &count), 0);
    ASSERT_EQ(count, 4);
    std::set<std::string> names;
    for (int i = 0; i < count; ++i)
        names.insert(std::string(records[i].dir_pname) + ":" + std::string(records[i].item_name).substr(120));
    db_frz_free_wsos(records);
    EXPECT_EQ(names, (std::set<std::string>{"odd:1", "even:2", "odd:3", "even:4"}));

    ASSERT_EQ(db_frz_delete_load_scope_wsos(&s.load_scope_oid, 2), 0);
    ASSERT_EQ(db_frz_get_load_scope_wsos(&s.load_scope_oid, &records, &count), 0);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(db_frz_get_load_scope_wsos(&OVERRIDE_HIDDEN_LOAD_SCOPE_OID, &records, &count), 0);
    ASSERT_EQ(count, 2) << "those visited after generation 2 are kept, hidden";
    db_frz_free_wsos(records);
    // Objects 3 and 4 and "elsewhere" remain.
    EXPECT_EQ(records_of(DB_WSO).size(), 3u);
    EXPECT_EQ(records_of(DB_WSO_SLINK).size(), 1u);
    EXPECT_EQ(records_of(DB_BYTES).size(), 2u) << "deleted objects took their name chains";
    int32_t dir = 0;
    ASSERT_EQ(db_frz_ws_dir_lookup("even", &dir), 0);
    // The count follows the objects left in each directory: "even" drops from 2 to 1 with object
    // 4, "odd" from 3 to 2 with object 3 and "elsewhere".
    EXPECT_EQ(read_rec<db_wso_dir_t>(dir).ref_cnt, 1);
    ASSERT_EQ(db_frz_ws_dir_lookup("odd", &dir), 0);
    EXPECT_EQ(read_rec<db_wso_dir_t>(dir).ref_cnt, 2);
}

TEST_F(DbLoadScope, ReMarkingADirectoryReachesItsSubdirectories)
{
    // top (element 1) holds a, sub (element 2, a directory) and b; sub holds c
    // and deeper (element 3, a directory), which holds d.
    auto obj = [](uint32_t n, uint32_t dir_elem, uint32_t elem, int32_t ftype) {
        db_frz_wso_info_t info = wso_info(n);
        // The tree hangs together by these ids: an object belongs to the directory whose elem_oid
        // equals its dir_elem_oid. So c, with directory element 2, lies in sub, whose own element
        // is 2.
        info.dir_elem_oid = oid_n(dir_elem);
        info.elem_oid = oid_n(elem);
        info.ftype = ftype;
        return info;
    };
    load("top", "a", obj(11, 1, 11, 1));
    load("top", "sub", obj(12, 1, 2, 2));
    load("top", "b", obj(13, 1, 13, 1));
    load("top/sub", "c", obj(14, 2, 14, 1));
    load("top/sub", "deeper", obj(15, 2, 3, 2));
    load("top/sub/deeper", "d", obj(16, 3, 16, 1));
    // Its directory element 4 is reached from nothing under top, so it is the one object of seven
    // that keeps its scope.
    load("elsewhere", "e", obj(17, 4, 17, 1));
    tbs_oid_t top = oid_n(1), target = oid_n(777);
    tbs_oid_t *oids = nullptr;
    int count = 0;
    // The target was never made as a load scope; objects can be marked with its oid and listed by
    // it all the same.
    ASSERT_EQ(db_frz_remark_dir_load_scope(&top, &target, &oids, &count), 0);
    ASSERT_EQ(count, 6);
    std::vector<uint32_t> versions;
    // Takes the offsets off the returned version oids, so that each gives back the number passed
    // to obj, 11 to 16.
    for (int i = 0; i < count; ++i)
        versions.push_back(oids[i].time_low - 0x2000 - 300);
    db_frz_free_wsos_obj_oid(oids);
    // The top level first, then each subdirectory's contents.
    EXPECT_EQ(std::set<uint32_t>(versions.begin(), versions.begin() + 3), (std::set<uint32_t>{11, 12, 13}));
    // Sets are compared because the order within one directory is left open; only the order of the
    // levels is fixed.
    EXPECT_EQ(std::set<uint32_t>(versions.begin() + 3, versions.begin() + 5), (std::set<uint32_t>{14, 15}));
    EXPECT_EQ(versions[5], 16u);
    db_frz_wso_info_t *records = nullptr;
    ASSERT_EQ(db_frz_get_load_scope_wsos(&target, &records, &count), 0);
    EXPECT_EQ(count, 6);
    db_frz_free_wsos(records);
    // A directory element without loaded objects: nothing, and no list made.
    tbs_oid_t empty = oid_n(99);
    // The old list is freed and the count still 6, so both are reset for the checks below to mean
    // something.
    oids = nullptr;
    count = 0;
    ASSERT_EQ(db_frz_remark_dir_load_scope(&empty, &target, &oids, &count), 0);
    EXPECT_EQ(oids, nullptr);
    EXPECT_EQ(count, 0);
}

} // namespace
