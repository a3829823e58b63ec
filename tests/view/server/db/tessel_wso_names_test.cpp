// Renames of loaded objects (within a directory, to another one, whole
// directories, and the re-marking of a moved directory in an automatic
// view), aliases and object scopes, and the listing of a loaded directory.
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "lib/ks/mem/garray.h"
#include "lib/view/server/db/view_kind.h"
#include "tests/view/server/db/view_db_fixture.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using viewdbtest::oid_n;
using viewdbtest::read_rec;
using viewdbtest::records_of;
using viewdbtest::same_id;
using viewdbtest::uuid_n;
using viewdbtest::wso_info;

namespace {

// Loads objects, renames them or asks for their aliases, scopes or directory listing, and checks
// the answers against look-ups and the raw records. The numbers given to obj form the tree: where
// a parent is loaded, its child's directory element has the number of the parent's own element.
// load stores such an object and returns its dba, through which read_rec shows the stored fields.
// rename and aliases copy the library's results into vectors and free them, so a test body works
// on plain values.
class DbWsoNames : public viewdbtest::LoadedViewDbTest {
protected:
    // Returns the dba found by a fresh look-up. The checks are EXPECT because ASSERT works only in
    // functions returning void, so a test runs on after a failure here, possibly with dba 0.
    int32_t load(const std::string &dir, const std::string &item, db_frz_wso_info_t info)
    {
        EXPECT_EQ(db_frz_ws_set_info(dir.c_str(), item.c_str(), &info), 0) << dir << ":" << item;
        int32_t dba = 0;
        EXPECT_EQ(db_frz_ws_lookup(dir.c_str(), item.c_str(), &dba), 0);
        return dba;
    }

    // A loaded object n of element oid_n(elem) in directory element oid_n(dir_elem).
    static db_frz_wso_info_t obj(uint32_t n, uint32_t dir_elem, uint32_t elem, int32_t ftype = 1)
    {
        db_frz_wso_info_t info = wso_info(n);
        info.dir_elem_oid = oid_n(dir_elem);
        info.elem_oid = oid_n(elem);
        // The tests pass 2 for objects that have others below them and leave 1 for the rest.
        info.ftype = ftype;
        return info;
    }

    // Walks the stored directory records instead of looking names up, so a leftover record shows.
    // The set drops the order and would merge two records with equal pathnames.
    std::set<std::string> dir_pnames()
    {
        std::set<std::string> out;
        for (int32_t dba : records_of(DB_WSO_DIR)) {
            char p[1024];
            EXPECT_EQ(db_frz_ws_dir_get_info(dba, p), 0);
            out.insert(p);
        }
        return out;
    }

    tbs_status_t rename(const char *od, const char *ol, const char *nd, const char *nl, uint32_t new_dir_elem,
                        std::vector<uint32_t> *versions = nullptr)
    {
        tbs_oid_t ne = oid_n(new_dir_elem);
        // Pointer 1 and count -1 are values no correct call leaves behind. With no ids to return,
        // the call must still write 0 and a null pointer, or the junk pointer would reach the free
        // below.
        tbs_oid_t *oids = reinterpret_cast<tbs_oid_t *>(1);
        int count = -1;
        tbs_status_t st = db_frz_ws_rename(od, ol, nd, nl, &ne, &oids, &count);
        // Takes the offset off again, giving the number the object was built with: the ids of
        // objects 4, 5 and 6 come out as 4, 5 and 6.
        for (int i = 0; versions != nullptr && i < count; ++i)
            versions->push_back(oids[i].time_low - 0x2000 - 300);
        if (count == 0) {
            EXPECT_EQ(oids, nullptr);
        }
        db_frz_free_wsos_obj_oid(oids);
        return st;
    }

    std::vector<std::string> aliases(const char *dir, const char *item)
    {
        char **paths = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(db_frz_ws_get_aliases(dir, item, &paths, &count), 0);
        std::vector<std::string> out;
        for (uint32_t i = 0; i < count; ++i) {
            out.push_back(paths[i]);
            // The strings are freed one by one before the array, which holds the only pointers to
            // them.
            stg_free(paths[i]);
        }
        garray_free(paths);
        return out;
    }
};

TEST_F(DbWsoNames, RenamingAFileInItsDirectory)
{
    int32_t dba = load("d", "old", obj(1, 10, 20));
    int32_t dir_before = read_rec<db_wso_t>(dba).dir_dba;
    // 130 bytes exceed the 114 an object record holds inline, so this name needs an overflow chain
    // in DB_BYTES. Renaming to "short" later must free that chain.
    ASSERT_EQ(rename("d", "old", "d", std::string(130, 'n').c_str(), 10), 0);
    int32_t found = 0;
    EXPECT_EQ(db_frz_ws_lookup("d", "old", &found), TBS_ST_NOT_FOUND);
    ASSERT_EQ(db_frz_ws_lookup("d", std::string(130, 'n').c_str(), &found), 0);
    EXPECT_EQ(found, dba);
    db_wso_t w = read_rec<db_wso_t>(dba);
    EXPECT_EQ(w.dir_dba, dir_before);
    EXPECT_EQ(read_rec<db_wso_dir_t>(w.dir_dba).ref_cnt, 1);
    EXPECT_TRUE(same_id(w.load_scope_oid, AUTOMATIC_LOAD_SCOPE_OID));
    tbs_uuid_t rep = uuid_n(1);
    tbs_oid_t de = oid_n(10);
    ASSERT_EQ(db_frz_lookup(&rep, &de, std::string(130, 'n').c_str(), &found), 0) << "the freeze key follows";
    EXPECT_EQ(found, dba);
    ASSERT_EQ(rename("d", std::string(130, 'n').c_str(), "d", "short", 10), 0);
    EXPECT_TRUE(records_of(DB_BYTES).empty()) << "the old name's chain went";
}

TEST_F(DbWsoNames, RenamingAFileToAnotherDirectory)
{
    int32_t dba = load("from", "f", obj(1, 10, 20));
    load("to", "g", obj(2, 11, 21));
    // "from" had one object and "to" had one, so the counts become 0 and 2. The record with count
    // 0 is removed, and the object takes directory element 11 from the call.
    ASSERT_EQ(rename("from", "f", "to", "f", 11), 0);
    EXPECT_EQ(dir_pnames(), (std::set<std::string>{"to"})) << "the last reference to \"from\" went";
    int32_t to = 0;
    ASSERT_EQ(db_frz_ws_dir_lookup("to", &to), 0);
    EXPECT_EQ(read_rec<db_wso_dir_t>(to).ref_cnt, 2);
    db_wso_t w = read_rec<db_wso_t>(dba);
    EXPECT_EQ(w.dir_dba, to);
    EXPECT_TRUE(same_id(w.dir_elem_oid, oid_n(11)));
    // The source is gone: only the directory records below it would move.
    std::vector<uint32_t> versions;
    ASSERT_EQ(rename("from", "f", "to", "h", 11, &versions), 0);
    EXPECT_TRUE(versions.empty());
}

// Directory records exist only for directories that directly hold a loaded object, so there is
// none for "a/b/x". Moving a:b to c:d rewrites "a/b" and "a/b/x/y" by their prefix. "a/bc" stays
// because the prefix must end at a slash or at the end of the name, and "a" stays because a:c
// still refers to it.
TEST_F(DbWsoNames, RenamingADirectoryMovesEverythingBelowIt)
{
    load("a", "b", obj(1, 10, 20, 2));
    load("a/b", "x", obj(2, 20, 21, 2));
    load("a/b/x/y", "f", obj(3, 22, 23));
    load("a/b/x/y", "g", obj(4, 22, 24));
    load("a/bc", "h", obj(5, 25, 26));
    load("a", "c", obj(6, 10, 27));
    ASSERT_EQ(rename("a", "b", "c", "d", 30), 0);
    EXPECT_EQ(dir_pnames(), (std::set<std::string>{"a", "c", "c/d", "c/d/x/y", "a/bc"}));
    int32_t dba = 0;
    ASSERT_EQ(db_frz_ws_lookup("c", "d", &dba), 0);
    ASSERT_EQ(db_frz_ws_lookup("c/d/x/y", "g", &dba), 0);
    ASSERT_EQ(db_frz_ws_lookup("a/bc", "h", &dba), 0);
    EXPECT_EQ(db_frz_ws_lookup("a/b/x/y", "f", &dba), TBS_ST_NOT_FOUND);
    int32_t moved = 0;
    ASSERT_EQ(db_frz_ws_dir_lookup("c/d/x/y", &moved), 0);
    EXPECT_EQ(read_rec<db_wso_dir_t>(moved).ref_cnt, 2) << "records are rewritten in place";
    // Pathnames over the inline part move as well.
    std::string deep = "c/d/" + std::string(300, 'p');
    load(deep, "z", obj(7, 40, 41));
    ASSERT_EQ(rename("c", "d", "e", "f", 30), 0);
    ASSERT_EQ(db_frz_ws_lookup(("e/f/" + std::string(300, 'p')).c_str(), "z", &dba), 0);
    // No loaded object at the source: the records below it move all the same.
    std::vector<uint32_t> versions;
    ASSERT_EQ(db_frz_ws_lookup("e/f/x", "y", &dba), TBS_ST_NOT_FOUND);
    ASSERT_EQ(rename("e/f/x", "y", "q", "r", 30, &versions), 0);
    EXPECT_TRUE(versions.empty());
    ASSERT_EQ(db_frz_ws_lookup("q/r", "g", &dba), 0);
}

TEST_F(DbWsoNames, AutomaticViewMovesJoinTheNewParentsScope)
{
    view_is_automaticview = 1;
    tbs_oid_t other_scope = oid_n(900);
    db_frz_wso_info_t src = obj(1, 1, 100, 2), dst = obj(2, 1, 200, 2);
    dst.load_scope_oid = other_scope;
    // An empty item name makes the object the top of "src" itself. The rename below needs such an
    // object for "dst", whose scope the moved objects take over.
    load("src", "", src);
    load("dst", "", dst);
    load("src", "mv", obj(3, 100, 300, 2));
    load("src/mv", "f1", obj(4, 300, 301));
    load("src/mv", "sub", obj(5, 300, 302, 2));
    load("src/mv/sub", "f2", obj(6, 302, 303));
    std::vector<uint32_t> versions;
    ASSERT_EQ(rename("src", "mv", "dst", "mv", 200, &versions), 0);
    // Only the objects below the moved directory are returned, at any depth. Object 3, the
    // directory itself, is re-marked too, as the loop below checks, but is not in the list.
    EXPECT_EQ(versions, (std::vector<uint32_t>{4, 5, 6}));
    int32_t dba = 0;
    for (auto [dir, item] : {std::pair{"dst", "mv"}, std::pair{"dst/mv", "f1"}, std::pair{"dst/mv/sub", "f2"}}) {
        ASSERT_EQ(db_frz_ws_lookup(dir, item, &dba), 0) << dir << ":" << item;
        EXPECT_TRUE(same_id(read_rec<db_wso_t>(dba).load_scope_oid, other_scope)) << dir << ":" << item;
    }
    // A new parent without a loaded object: refused, nothing handed out.
    CaptureStderr();
    EXPECT_EQ(rename("dst", "mv", "nowhere", "mv", 400, &versions), TBS_ST_NOT_FOUND);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("db_frz_ws_rename of \"dst:mv\" to \"nowhere:mv\""));
}

TEST_F(DbWsoNames, AliasesAndObjectScopes)
{
    load("one", "f", obj(1, 10, 50));
    load("two", "f", obj(2, 11, 50));
    // Objects 1 to 3 share element 50 in one replica, 4 links to it, and 5 has the same element in
    // another replica. An alias list leaves out the object asked about, the hidden one and the
    // foreign one.
    db_frz_wso_info_t hidden = obj(3, 12, 50);
    hidden.load_scope_oid = OVERRIDE_HIDDEN_LOAD_SCOPE_OID;
    load("three", "f", hidden);
    db_frz_wso_info_t link = obj(4, 13, 60);
    link.slink_replica_uuid = uuid_n(1);
    link.slink_elem_oid = oid_n(50);
    load("four", "l", link);
    db_frz_wso_info_t foreign = obj(5, 14, 50);
    foreign.replica_uuid = uuid_n(2);
    load("five", "f", foreign);
    EXPECT_EQ(aliases("one", "f"), (std::vector<std::string>{"/two/f", "/four/l"}));
    EXPECT_EQ(aliases("two", "f"), (std::vector<std::string>{"/one/f", "/four/l"}));
    EXPECT_EQ(aliases("four", "l"), (std::vector<std::string>{"/one/f", "/two/f"})) << "a link stands for its target";
    EXPECT_TRUE(aliases("none", "f").empty());
    view_ws_uses_slinks = 1;
    EXPECT_EQ(aliases("one", "f"), (std::vector<std::string>{"/two/f"})) << "links kept as links are no aliases";
    view_ws_uses_slinks = 0;

    tbs_uuid_t rep = uuid_n(1);
    tbs_oid_t elem = oid_n(50);
    char **paths = nullptr;
    uint32_t count = 0;
    // With 1 as the third argument the visible objects one:f and two:f are left out. With 0,
    // further down, they count as well, giving 4; five:f belongs to another replica and stays out.
    ASSERT_EQ(db_frz_ws_get_obj_scopes(&rep, &elem, 1, 10, &paths, &count), 0);
    std::vector<std::string> got(paths, paths + count);
    EXPECT_EQ(got, (std::vector<std::string>{"/three/f", "/four/l"})) << "hidden ones, and link owners unfiltered";
    for (uint32_t i = 0; i < count; ++i)
        stg_free(paths[i]);
    garray_free(paths);
    count = 0;
    ASSERT_EQ(db_frz_ws_get_obj_scopes(&rep, &elem, 0, 10, nullptr, &count), 0);
    EXPECT_EQ(count, 4u) << "without a list every object of the element counts";
    count = 0;
    ASSERT_EQ(db_frz_ws_get_obj_scopes(&rep, &elem, 0, 2, nullptr, &count), 0);
    EXPECT_EQ(count, 2u) << "up to max";
}

TEST_F(DbWsoNames, ListingALoadedDirectory)
{
    // Object 3 is hidden and must not use up a place in a page: with two entries a call, the pages
    // are e1 e2, e4 e5 and e6. The listing goes by directory element 10, so "outside" in element
    // 11 never appears.
    for (uint32_t i = 1; i <= 6; ++i) {
        db_frz_wso_info_t info = obj(i, 10, 100 + i);
        if (i == 3)
            info.load_scope_oid = OVERRIDE_HIDDEN_LOAD_SCOPE_OID;
        load("d", "e" + std::to_string(i), info);
    }
    load("x", "outside", obj(9, 11, 109));
    std::vector<size_t> sizes;
    std::vector<std::string> names;
    uint32_t cookie = 0;
    for (int eof = 0; !eof;) {
        view_dirent_t entries[2];
        uint32_t count = 0, next = 0;
        tbs_oid_t de = oid_n(10);
        ASSERT_EQ(db_frz_readdir(&de, cookie, 2, &next, &count, &eof, entries), 0);
        sizes.push_back(count);
        for (uint32_t i = 0; i < count; ++i) {
            names.push_back(std::string(entries[i].name, entries[i].name_len));
            EXPECT_EQ(strlen(entries[i].name), entries[i].name_len);
        }
        // Each call resumes where the last one stopped; the loop ends only on eof or a failed
        // ASSERT.
        cookie = next;
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
    EXPECT_EQ(names, (std::vector<std::string>{"e1", "e2", "e4", "e5", "e6"}));
    view_dirent_t entries[2];
    // Starting at 9 shows that an unknown directory element is answered as an empty listing with
    // count written as 0, not as an error.
    uint32_t count = 9, next = 9;
    int eof = 0;
    tbs_oid_t none = oid_n(99);
    ASSERT_EQ(db_frz_readdir(&none, 0, 2, &next, &count, &eof, entries), 0);
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(count, 0u);
}

} // namespace
