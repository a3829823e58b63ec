// Locating objects in-process: file handles made from cached objects and
// checked for their generation, covers that yield what they cover, the
// event flushes of objects, and objects fetched from the repository test
// double over loopback.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/ks/cred/sysutl.h"
#include "lib/view/server/db/view_clock.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/view_server.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/tessel_int.h"
#include "tests/support/testutil.h"
#include "tests/support/view_db_builder.h"
#include "tests/view/server/lookup/vob_entry_site.h"

namespace {

using vobtest::oid_of;
using vobtest::oid_text;
using vobtest::UUID_A;
using vobtest::uuid_of;

constexpr int32_t GEN = 12;

class Locate : public vobtest::LookupSite {
protected:
    void TearDown() override
    {
        for (cache_obj *o : held)
            obj_free(o);
        held.clear();
        LookupSite::TearDown();
    }

    // Replica "a" at generation GEN.
    void start(const std::string &records = "", const std::string &replica_extra = "")
    {
        LookupSite::start(records, "gen=" + std::to_string(GEN) + " " + replica_extra);
        ASSERT_EQ(GEN, vob->gen);
    }

    // A cached object of the entry, referenced until tear-down.
    cache_obj *make(int32_t dbid, uint32_t mtype, cache_obj *elem = nullptr, int32_t gen = GEN)
    {
        const tbs_oid_t o = oid_of(dbid > 0 ? dbid : 0x800 - dbid);
        cache_obj *obj = obj_alloc(vob, dbid, &o, mtype, gen);
        if (elem != nullptr)
            obj_set_elem(obj, elem);
        held.push_back(obj);
        return obj;
    }

    view_fhandle_t handle_of(cache_obj *obj, int elem_side = 0)
    {
        view_fhandle_t fh;
        (void)makehandle(obj, elem_side, &fh);
        return fh;
    }

    view_call_ctx ctx{};
    std::vector<cache_obj *> held;
};

TEST_F(Locate, AHandleNamesTheReplicaTheObjectItsElementAndTheSide)
{
    start();
    cache_obj *elem = make(40, 5), *dir_elem = make(50, 2);
    cache_obj *ver = make(41, 3, elem), *bran = make(42, 11, elem), *lone_ver = make(43, 8);
    cache_obj *priv = make(-9, 19, nullptr, 77), *slink = make(44, 7);
    const struct {
        cache_obj *obj;
        int elem_side;
        uint32_t obj_dbid, elem_dbid, gen, flags;
    } cases[] = {
        {ver, 0, 41, 40, GEN, 0},
        {ver, 1, 41, 40, GEN, 1},
        {lone_ver, 0, 43, 43, GEN, 0}, // a version without its element names itself
        {bran, 0, 42, 40, GEN, 1},     // branches and elements are always the element side
        {elem, 0, 40, 40, GEN, 1},
        {dir_elem, 0, 50, 50, GEN, 1},
        {slink, 1, 44, 44, GEN, 1},
        {priv, 0, (uint32_t)-9, (uint32_t)-9, 77, 2}, // a view-database object
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.obj_dbid);
        view_fhandle_t fh;
        memset(&fh, 0xee, sizeof fh);
        EXPECT_EQ(c.flags, makehandle(c.obj, c.elem_side, &fh));
        EXPECT_EQ(0, memcmp(&fh.vob_uuid, &vob->replica_uuid, sizeof fh.vob_uuid));
        EXPECT_EQ(c.obj_dbid, fh.obj_dbid);
        EXPECT_EQ(c.elem_dbid, fh.elem_dbid);
        EXPECT_EQ(c.gen, fh.gen);
        EXPECT_EQ(c.flags, fh.flags);
        EXPECT_EQ(0u, fh.reserved);
    }
    // A meta type no handle is made for: an element that names nothing and an inverted generation.
    cache_obj odd{};
    odd.vob = vob;
    odd.dbid = 60;
    odd.mtype = 13;
    odd.gen = GEN;
    view_fhandle_t fh;
    EXPECT_EQ(0u, makehandle(&odd, 0, &fh));
    EXPECT_EQ(UINT32_MAX, fh.elem_dbid);
    EXPECT_EQ(~(uint32_t)GEN, fh.gen);
}

// A handle without a generation (0 or all ones) stands for any only from
// root or the view's owner: another caller who counts dbids with it into
// what he cannot search reaches nothing.
TEST_F(Locate, AHandleWithoutAGenerationIsFilledInForRootOrTheOwnerAndAWrongOneIsStale)
{
    start();
    cache_obj *elem = make(40, 5), *ver = make(41, 3, elem);
    const uint32_t refs = ver->ref_cnt;
    constexpr int OWNER = 4000, OTHER = 4002;
    const credutl_sid_credentials_t kept = lensd.view_sid_creds;
    lensd.view_sid_creds = credutl_sid_credentials_t{};
    lensd.view_sid_creds.user = credutl_uid_to_sid(OWNER);
    const struct {
        int uid;
        uint32_t gen;
        tbs_status_t status;
        uint32_t gen_after;
    } cases[] = {
        {0, GEN, 0, GEN},
        {0, 0, 0, GEN},
        {0, UINT32_MAX, 0, GEN},
        {0, GEN + 1, TBS_ST_ESTALE, GEN + 1},
        {OWNER, 0, 0, GEN},
        {OWNER, UINT32_MAX, 0, GEN},
        {OTHER, GEN, 0, GEN},
        {OTHER, 0, TBS_ST_ESTALE, 0},
        {OTHER, UINT32_MAX, TBS_ST_ESTALE, UINT32_MAX},
        {OTHER, GEN - 1, TBS_ST_ESTALE, GEN - 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("uid " + std::to_string(c.uid) + " generation " + std::to_string(c.gen));
        ctx.creds.user = credutl_uid_to_sid(c.uid);
        ctx.creds.group = credutl_gid_to_sid(c.uid);
        view_fhandle_t fh = handle_of(ver, 1);
        fh.gen = c.gen;
        int elem_side = -1;
        tbs_status_t st = -1;
        cache_obj *got = locate_validate_fhandle(&ctx, &fh, &elem_side, &st);
        EXPECT_EQ(c.status, st);
        EXPECT_EQ(c.gen_after, fh.gen);
        if (c.status == 0) {
            EXPECT_EQ(ver, got);
            EXPECT_EQ(1, elem_side);
            obj_free(got);
        } else {
            EXPECT_EQ(nullptr, got);
        }
        EXPECT_EQ(refs, ver->ref_cnt);
    }
    ctx.creds.user = credutl_uid_to_sid(OTHER);
    ctx.creds.group = credutl_gid_to_sid(OTHER);
    view_fhandle_t fh = handle_of(ver);
    fh.gen = 0;
    tbs_status_t st = -1;
    EXPECT_EQ(nullptr, locate_fhandle_elem(&ctx, &fh, &st)) << "the element half no more";
    EXPECT_EQ(TBS_ST_ESTALE, st);
    ctx.creds.user = credutl_uid_to_sid(0);
    ctx.creds.group = credutl_gid_to_sid(0);

    // The element half of the handle.
    st = -1;
    cache_obj *got = locate_fhandle_elem(&ctx, &fh, &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(elem, got);
    obj_free(got);

    // A client's handle naming dbid 0 is stale, not a broken invariant of the server.
    fh = handle_of(ver);
    fh.obj_dbid = 0;
    EXPECT_EQ(nullptr, locate_validate_fhandle(&ctx, &fh, nullptr, &st));
    EXPECT_EQ(TBS_ST_ESTALE, st);
    fh = handle_of(ver);
    fh.elem_dbid = 0;
    EXPECT_EQ(nullptr, locate_fhandle_elem(&ctx, &fh, &st));
    EXPECT_EQ(TBS_ST_ESTALE, st);
    // A replica the view does not know.
    fh = handle_of(ver);
    fh.vob_uuid = uuid_of(vobtest::UUID_B);
    EXPECT_EQ(nullptr, locate_validate_fhandle(&ctx, &fh, nullptr, &st));
    EXPECT_EQ(TBS_ST_VOB_UNKNOWN, st);
    lensd.view_sid_creds = kept;
}

TEST_F(Locate, ACoverYieldsTheRepositoryObjectItCovers)
{
    start();
    cache_obj *elem = make(40, 5), *ver = make(41, 3, elem);
    ASSERT_EQ(0, locate_cover_set(ver, -7, 3));
    ASSERT_NE(nullptr, ver->cover_obj);
    EXPECT_EQ(-7, ver->cover_obj->dbid);
    EXPECT_EQ(3, ver->cover_obj->gen);
    EXPECT_EQ(CACHE_COVER_OBJ, ver->cover_obj->otype);
    EXPECT_EQ(ver, obj_2view_obj(ver)->cover_obj);

    tbs_status_t st = -1;
    cache_obj *got = locate_dbid(vob, -7, 1, &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(ver, got); // never the cover itself
    obj_free(got);
    EXPECT_EQ(1u, ver->cover_obj->ref_cnt); // only the version's

    // A branch has no cover.
    EXPECT_EQ(TBS_ST_LENSD_ERROR, locate_cover_set(make(42, 11, elem), -8, 3));

    // A repository object made after its cover finds it.
    const tbs_oid_t o43 = oid_of(43);
    cache_obj *cover = obj_alloc(vob, -10, &o43, 8, 4);
    obj_free(cover);
    cache_obj *dir_ver = make(43, 8);
    ASSERT_EQ(0, locate_cover_get(dir_ver));
    EXPECT_EQ(cover, dir_ver->cover_obj);
    EXPECT_EQ(dir_ver, cover->cover_obj);

    // Flushing the cover flushes what it covers.
    cache_obj *c = obj_get(vob, -10);
    const uint32_t count = lookup_cache.obj_cache_stats.count;
    held.erase(std::find(held.begin(), held.end(), dir_ver));
    obj_free(dir_ver);
    obj_flush(c);
    EXPECT_EQ(count - 2, lookup_cache.obj_cache_stats.count);
    EXPECT_EQ(nullptr, obj_get(vob, 43));
}

TEST_F(Locate, EventsFlushObjectsByDbidAndOidAndStampTheRepositoryWhenNothingIsCached)
{
    start();
    const tbs_oid_t o41 = oid_of(41);
    cache_obj *elem = make(40, 5);
    cache_obj *ver = obj_alloc(vob, 41, &o41, 3, GEN);
    obj_set_elem(ver, elem);
    ASSERT_EQ(0, locate_cover_set(ver, -7, 3));
    obj_free(ver);

    // Attributes of a cached object are replaced; an uncached one stamps its repository.
    tbs_fstat_db_t attrs{};
    attrs.type = TBS_FTYPE_REG;
    attrs.size = 4321;
    locate_cache_update(vob, 41, &attrs);
    ver = obj_get(vob, 41);
    ASSERT_NE(nullptr, ver->fep);
    EXPECT_EQ(4321u, (uint64_t)ver->fep->fstat.size);
    obj_free(ver);
    const uint32_t stamped = lookup_cache.lvut_stats[2];
    view_time = {5000, 0};
    locate_cache_update(vob, 99, &attrs);
    locate_event_flush(vob, 99);
    EXPECT_EQ(stamped + 2, lookup_cache.lvut_stats[2]);
    EXPECT_EQ(5000, vob->lvut.tv_sec);

    // By oid: the version goes, the cover (another record of the oid) stays.
    locate_event_flush_oid(vob, &o41);
    EXPECT_EQ(nullptr, obj_get(vob, 41));
    cache_obj *cover = obj_get(vob, -7);
    ASSERT_NE(nullptr, cover);
    EXPECT_EQ(nullptr, cover->cover_obj);
    obj_free(cover);

    // By dbid, and without a record: the object goes.
    const tbs_oid_t o42 = oid_of(42), o43 = oid_of(43);
    obj_free(obj_alloc(vob, 42, &o42, 7, GEN));
    obj_free(obj_alloc(vob, 43, &o43, 7, GEN));
    locate_event_flush(vob, 42);
    locate_cache_update(vob, 43, nullptr);
    EXPECT_EQ(nullptr, obj_get(vob, 42));
    EXPECT_EQ(nullptr, obj_get(vob, 43));
    // Every non-cover record of an oid, once nobody holds it.
    const tbs_oid_t o40 = elem->oid;
    held.clear();
    obj_free(elem);
    locate_invalidate_oid(vob, &o40);
    EXPECT_EQ(nullptr, obj_get(vob, 40));
}

// A file element checked out to the view, its main branch and a version,
// a directory element as the root, a symbolic link and a derived object.
std::string repository_records(const char *view_uuid)
{
    return "obj 14 mtype=14 oid=" + oid_text(14) + " name=main\n" +                              //
           "elem 30 mtype=2 oid=" + oid_text(30) + " main=31\n" +                                 //
           "branch 31 oid=" + oid_text(31) + " elem=30 type=14\n" +                               //
           "elem 40 mtype=5 oid=" + oid_text(40) + " main=41 rolemap=" + oid_text(0x101) + "\n" + //
           "branch 41 oid=" + oid_text(41) + " elem=40 type=14\n" +                               //
           "ver 42 oid=" + oid_text(42) + " branch=41 num=1 mtype=8 size=77\n" +                  //
           "slink 44 oid=" + oid_text(44) + " text=x\n" +                                         //
           "obj 60 mtype=9 oid=" + oid_text(60) + "\n" +                                          //
           "view 90 uuid=" + view_uuid + "\n" +                                                   //
           "ckout 40 branch=41 ver=42 view=" + view_uuid + "\n";
}

constexpr const char *VIEW_UUID = "99999999.88887777.6666.55:44:33:22:11:00";

TEST_F(Locate, AVersionComesFromTheRepositoryWithItsElementItsRolemapAndItsAttributes)
{
    start(repository_records(VIEW_UUID), "root=30 acl_mtypes=5,8");
    vob->view_dbid = 90;
    const tbs_oid_t o42 = oid_of(42), rolemap = oid_of(0x101);
    tbs_status_t st = -1;
    cache_obj *ver = locate_dbid(vob, 42, 1, &st);
    ASSERT_EQ(0, st);
    ASSERT_NE(nullptr, ver);
    EXPECT_EQ(8u, ver->mtype);
    EXPECT_EQ(GEN, ver->gen);
    EXPECT_TRUE(tbs_oid_eq(&ver->oid, &o42));
    EXPECT_NE(0, ver->flags & 0x8); // made from the repository's answer
    ASSERT_NE(nullptr, ver->elem);
    cache_obj *elem = ver->elem;
    EXPECT_EQ(40, elem->dbid);
    EXPECT_EQ(1, obj_is_checkedout(elem));
    EXPECT_TRUE(tbs_oid_eq(&elem->rmap_oid, &rolemap));
    EXPECT_TRUE(tbs_oid_eq(&ver->rmap_oid, &rolemap)); // the element's rolemap governs the version
    // Attributes came with the version (asked with flag 1), not with the element (flag 0).
    ASSERT_NE(nullptr, ver->fep);
    EXPECT_EQ(77u, (uint64_t)ver->fep->fstat.size);
    EXPECT_EQ(nullptr, elem->fep);
    const std::vector<std::string> asked = requests(71);
    ASSERT_EQ(2u, asked.size());
    EXPECT_NE(std::string::npos, asked[0].find("obj=42 want=1 view=90"));
    EXPECT_NE(std::string::npos, asked[1].find("obj=40 want=0 view=90"));
    EXPECT_EQ(2u, calls(82));

    // Cached now: no more repository calls, for the version or its element.
    cache_obj *again = locate_dbid(vob, 42, 1, &st);
    EXPECT_EQ(ver, again);
    cache_obj *e = locate_dbid(vob, 40, 0, &st);
    EXPECT_EQ(elem, e);
    EXPECT_EQ(2u, calls(71));
    obj_free(e);
    obj_free(again);
    obj_free(ver);

    // Other meta types: a symbolic link and a derived object have no rolemap;
    // a dbid the repository lacks is stale.
    const struct {
        int32_t dbid;
        tbs_status_t status;
        uint32_t mtype;
    } cases[] = {{44, 0, 7}, {60, 0, 9}, {77, TBS_ST_ESTALE, 0}, {14, TBS_ST_ESTALE, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dbid);
        cache_obj *o = locate_dbid(vob, c.dbid, 1, &st);
        EXPECT_EQ(c.status, st);
        if (c.status != 0) {
            EXPECT_EQ(nullptr, o);
            continue;
        }
        ASSERT_NE(nullptr, o);
        EXPECT_EQ(c.mtype, o->mtype);
        EXPECT_TRUE(tbs_oid_eq(&o->rmap_oid, &TBS_OID_NULL));
        obj_free(o);
    }
}

TEST_F(Locate, AnOidIsFoundInTheCacheOrAskedOnceAndAnUnknownOneIsNotFound)
{
    start(repository_records(VIEW_UUID), "root=30");
    const tbs_oid_t o42 = oid_of(42), unknown = oid_of(0x777);
    tbs_status_t st = -1;
    cache_obj *ver = locate_oid(vob, &o42, 1, &st);
    ASSERT_EQ(0, st);
    ASSERT_NE(nullptr, ver);
    EXPECT_EQ(42, ver->dbid);
    EXPECT_EQ(40, obj_2elem(ver)->dbid);
    EXPECT_EQ(1u, calls(72));
    cache_obj *again = locate_oid(vob, &o42, 1, &st);
    EXPECT_EQ(ver, again);
    EXPECT_EQ(1u, calls(72));
    obj_free(again);
    obj_free(ver);
    EXPECT_EQ(nullptr, locate_oid(vob, &unknown, 1, &st));
    EXPECT_EQ(TBS_ST_NOT_FOUND, st);
}

TEST_F(Locate, TheEntryKeepsItsRootElementUntilItIsInvalidated)
{
    start(repository_records(VIEW_UUID), "root=30");
    ASSERT_EQ(0, vob_get_root_elem(vob));
    ASSERT_NE(nullptr, vob->root_elem_obj);
    EXPECT_EQ(30, vob->root_elem_obj->dbid);
    EXPECT_EQ(1u, vob->root_elem_obj->ref_cnt); // the entry's
    ASSERT_EQ(0, vob_get_root_elem(vob));
    EXPECT_EQ(1u, calls(25));
    EXPECT_EQ(1u, calls(71));

    lookup_invalidate_root(vob);
    EXPECT_EQ(nullptr, vob->root_elem_obj);
    EXPECT_EQ(nullptr, obj_get(vob, 30));
    ASSERT_EQ(0, vob_get_root_elem(vob));
    EXPECT_EQ(2u, calls(25));

    // The entry's own object, made once and held by the entry.
    tbs_status_t st = -1;
    cache_obj *own = vob_get_vob_obj(vob, &st);
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(own, vob->vob_obj);
    EXPECT_EQ(1, own->dbid);
    EXPECT_EQ(GEN, own->gen);
    EXPECT_EQ(2u, own->ref_cnt);
    obj_free(own);
}

TEST_F(Locate, ARootTheRepositoryCannotNameIsReported)
{
    start(repository_records(VIEW_UUID)); // no root=
    EXPECT_EQ(TBS_ST_NOT_FOUND, vob_get_root_elem(vob));
    EXPECT_EQ(nullptr, vob->root_elem_obj);
}

// The view database beside the repository: covers, derived objects both
// sides know, and view-private derived objects the repository lost.
class LocateViewDb : public Locate {
protected:
    void SetUp() override
    {
        Locate::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        view_dir = dir / "view";
        ASSERT_EQ(0, mkdir(view_dir.c_str(), 0755));
        ASSERT_EQ(0, mkdir((view_dir + "/.s").c_str(), 0777));
        mkdir((host.path() + "/log").c_str(), 0777);
        db = std::make_unique<vlmtest::ViewDbBuilder>(view_dir, host.path());
        vob_db = db->vob(uuid_of(UUID_A), sysutl_myhostname(), (dir / "stg").c_str());
    }
    void TearDown() override
    {
        Locate::TearDown();
        db.reset();
    }

    // An inode of the view database for a repository object or a view-private one.
    int32_t inode(const tbs_oid_t &oid, int mtype)
    {
        tbs_fstat_db_t fs{};
        fs.type = TBS_FTYPE_REG;
        fs.mode = 0644;
        fs.usid = credutl_uid_to_sid((int)getuid());
        fs.gsid = credutl_gid_to_sid((int)getgid());
        fs.size = 5;
        if (tessel_db_trans_state == DB_TRANS_NULL) {
            EXPECT_EQ(0, db_trans_start(1));
        }
        int32_t dbid = 0;
        EXPECT_EQ(0, db_inode_create(vob_db, &oid, &fs, mtype, &dbid, nullptr));
        return dbid;
    }

    // Meta type of an inode; 0 when the view database no longer has it.
    int32_t mtype_of(int32_t dbid)
    {
        int32_t mtype = 0;
        return view_db_dbid2oid(dbid, nullptr, nullptr, nullptr, &mtype, nullptr) == 0 ? mtype : 0;
    }

    std::string view_dir;
    std::unique_ptr<vlmtest::ViewDbBuilder> db;
    int32_t vob_db = 0;
};

TEST_F(LocateViewDb, CoversYieldTheirObjectsAndDerivedObjectsTheViewsOwnRecord)
{
    const int32_t cover = inode(oid_of(42), 8);     // the view's copy of version 42
    const int32_t shared = inode(oid_of(60), 21);   // a derived object the repository now shares
    const int32_t kept = inode(oid_of(0x500), 21);  // view-private, unknown to the repository: kept
    const int32_t lost = inode(oid_of(0x501), 22);  // shared once, gone from the repository: stale
    const int32_t orphan = inode(oid_of(0x502), 8); // a cover of a version the repository lost
    db->commit();
    start(repository_records(VIEW_UUID), "root=30");
    ASSERT_EQ(vob_db, vob->db_dbid);

    // The cover's negative dbid gives the repository's version, linked to the cover.
    tbs_status_t st = -1;
    cache_obj *ver = locate_dbid(vob, cover, 1, &st);
    ASSERT_EQ(0, st);
    ASSERT_NE(nullptr, ver);
    EXPECT_EQ(42, ver->dbid);
    ASSERT_NE(nullptr, ver->cover_obj);
    EXPECT_EQ(cover, ver->cover_obj->dbid);
    obj_free(ver);
    ver = locate_dbid(vob, cover, 1, &st); // now from the cache
    EXPECT_EQ(42, ver->dbid);
    obj_free(ver);

    // The repository's derived object 60 is the view's record, re-typed 22.
    cache_obj *d = locate_dbid(vob, 60, 1, &st);
    ASSERT_EQ(0, st);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(shared, d->dbid);
    EXPECT_EQ(22u, d->mtype);
    EXPECT_EQ(22, mtype_of(shared));
    obj_free(d);

    cache_obj *k = locate_dbid(vob, kept, 1, &st);
    ASSERT_EQ(0, st);
    ASSERT_NE(nullptr, k);
    EXPECT_EQ(21u, k->mtype);
    obj_free(k);

    const struct {
        int32_t dbid;
    } gone[] = {{lost}, {orphan}};
    for (const auto &g : gone) {
        SCOPED_TRACE(g.dbid);
        EXPECT_EQ(nullptr, locate_dbid(vob, g.dbid, 1, &st));
        EXPECT_EQ(TBS_ST_ESTALE, st);
        EXPECT_EQ(0, mtype_of(g.dbid)) << "deleted from the view database";
        EXPECT_EQ(nullptr, obj_get(vob, g.dbid));
    }

    // By oid: the view's own record first.
    const tbs_oid_t o60 = oid_of(60);
    cache_obj *by_oid = locate_oid(vob, &o60, 1, &st);
    ASSERT_NE(nullptr, by_oid);
    EXPECT_EQ(shared, by_oid->dbid);
    obj_free(by_oid);

    // A view inode of another repository is stale here.
    view_fhandle_t fh{};
    fh.vob_uuid = vob->replica_uuid;
    fh.obj_dbid = (uint32_t)kept;
    fh.elem_dbid = (uint32_t)kept;
    vob->db_dbid = vob_db + 1;
    obj_flush(obj_get(vob, kept));
    EXPECT_EQ(nullptr, locate_validate_fhandle(&ctx, &fh, nullptr, &st));
    EXPECT_EQ(TBS_ST_ESTALE, st);
    vob->db_dbid = vob_db;
}

} // namespace
