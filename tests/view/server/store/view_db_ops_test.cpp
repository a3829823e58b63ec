// The view database's objects and names through the operations the lookup
// engine uses, on a real view database in a temporary view storage
// directory: reads by name, dbid, oid and parent; cover inodes; names
// entered, replaced and removed with the directory's books kept; meta-type
// changes; deletions with their containers in the private storage pool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/view/server/core/store_hooks.h"
#include "lib/view/server/db/view_clock.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/view_server.h"
#include "tests/support/testutil.h"
#include "tests/view/server/view_ops_fixture.h"

namespace {

using viewdbtest::oid_n;
using viewdbtest::uuid_n;

// The state of a name as the database holds it (1002 when absent).
struct name_t {
    tbs_status_t st = 0;
    int32_t dbid = 0;
    uint32_t flags = 0;
};

class ViewDbOps : public viewdbtest::ViewOpsDbTest {
protected:
    // A directory object of the repository (meta type 2) whose status is
    // cached with the given modification time.
    cache_obj *vob_dir(int32_t dbid, int32_t mtime)
    {
        const tbs_oid_t oid = oid_n(0x500 + (uint32_t)dbid);
        cache_obj *o = obj_alloc(&vob, dbid, &oid, 2, vob.gen);
        tbs_fstat_db_t fs{};
        fs.type = TBS_FTYPE_DIR;
        fs.mode = 0755;
        fs.mtime = {mtime, 0};
        fstat_cache_update_obj(o, &fs);
        held.push_back(o);
        return o;
    }

    name_t lookup(int32_t dir, const char *n)
    {
        name_t r;
        r.st = in_trans(0, [&] { return db_dir_entry_lookup(dir, n, &r.dbid, &r.flags); });
        return r;
    }

    tbs_fstat_db_t inode(int32_t dbid, tbs_status_t *st = nullptr, int32_t *mtype = nullptr,
                         int32_t *vob_dbid = nullptr)
    {
        tbs_fstat_db_t fs{};
        const tbs_status_t s = in_trans(0, [&] { return db_inode_read(dbid, nullptr, nullptr, &fs, mtype, vob_dbid); });
        if (st != nullptr)
            *st = s;
        return fs;
    }

    // A container file in the pool; its path under ".s".
    std::string container(const char *leaf)
    {
        mkdir(".s/00001", 0777);
        const std::string rel = std::string("00001/") + leaf;
        const int fd = open((".s/" + rel).c_str(), O_CREAT | O_WRONLY, 0644);
        EXPECT_GE(fd, 0);
        close(fd);
        return rel;
    }
    // Whether the pool holds rel, once the removals the store queued are made.
    static bool exists(const std::string &rel)
    {
        view_storage_removals_wait();
        return access((".s/" + rel).c_str(), F_OK) == 0;
    }

    // The inode's oid and text.
    std::string text_of(int32_t dbid, tbs_oid_t *oid = nullptr)
    {
        char buf[DB_INODE_TEXT_BUF] = "";
        EXPECT_EQ(0, in_trans(0, [&] {
                      tbs_status_t st = db_inode_read_text(dbid, buf, sizeof buf);
                      return st == 0 && oid != nullptr ? db_inode_read(dbid, nullptr, oid, nullptr, nullptr, nullptr)
                                                       : st;
                  }));
        return buf;
    }

    // A new object through view_db_create, held by the test.
    cache_obj *create(cache_obj *dir, const char *n, uint32_t oid, tbs_ftype_t type, view_name_state_t state = 0,
                      const char *text = nullptr, tbs_status_t *st_out = nullptr)
    {
        view_set_attr_t attrs{};
        attrs.type = type;
        const tbs_oid_t o = oid_n(oid);
        tbs_status_t st = -1;
        cache_obj *obj = view_db_create(&ctx, dir, n, &o, &attrs, state, 0, text, &st);
        if (st_out != nullptr)
            *st_out = st;
        else
            EXPECT_EQ(0, st) << n;
        if (obj != nullptr)
            held.push_back(obj);
        return obj;
    }
};

TEST_F(ViewDbOps, ReadsByNameDbidOidAndParent)
{
    cache_obj *dir = make({.type = TBS_FTYPE_DIR, .n = 1, .nlink = 1});
    cache_obj *file = make({.type = TBS_FTYPE_REG, .n = 2});
    tbs_fstat_db_t dfs{}, ffs{};
    ASSERT_EQ(0, in_trans(1, [&] {
                  tbs_status_t st = db_link(dir->dbid, "f", file->dbid, 0x1000, &dfs, &ffs, 0, nullptr, nullptr);
                  return st == 0 ? db_link(dir->dbid, "w", 0, 0x1800, &dfs, &ffs, 0, nullptr, nullptr) : st;
              }));

    int32_t dbid = -1;
    view_name_state_t state = 0;
    ASSERT_EQ(0, view_db_lookup(dir, "f", &dbid, &state));
    EXPECT_EQ(file->dbid, dbid);
    EXPECT_EQ(0x1000u, state & 0x1c00u);
    ASSERT_EQ(0, view_db_lookup(dir, "w", &dbid, &state));
    EXPECT_EQ(0, dbid) << "a white-out has no object";
    EXPECT_EQ(0x1c00u, state & 0x1c00u);

    // Absent names, directories without a view object and deleted inodes are quiet.
    cache_obj *gone = make({.type = TBS_FTYPE_REG, .n = 3});
    ASSERT_EQ(0, in_trans(1, [&] { return db_inode_delete(gone->dbid, 0); }));
    testing::internal::CaptureStderr();
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_db_lookup(dir, "nope", &dbid, &state));
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_db_lookup(vob_dir(10, 0), "f", &dbid, &state));
    EXPECT_EQ(TBS_ST_ESTALE, view_db_dbid2oid(gone->dbid, nullptr, nullptr, nullptr, nullptr, nullptr));
    const tbs_oid_t unknown = oid_n(99);
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_db_oid2dbid(vob.db_dbid, &unknown, &dbid, nullptr, nullptr, nullptr));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    int32_t gen = -1, mtype = -1, vob_dbid = -1;
    tbs_oid_t oid{};
    tbs_fstat_db_t fs{};
    ASSERT_EQ(0, view_db_dbid2oid(file->dbid, &gen, &oid, &fs, &mtype, &vob_dbid));
    EXPECT_TRUE(tbs_oid_eq(&oid, &file->oid));
    EXPECT_EQ(19, mtype);
    EXPECT_EQ(vob.db_dbid, vob_dbid);
    EXPECT_EQ(1u, fs.nlink);
    EXPECT_EQ((uint32_t)file->dbid, fs.ino);
    ASSERT_EQ(0, view_db_dbid2oid(file->dbid, nullptr, nullptr, nullptr, nullptr, nullptr));

    const tbs_oid_t foid = file->oid;
    ASSERT_EQ(0, view_db_oid2dbid(vob.db_dbid, &foid, &dbid, &gen, &fs, &mtype));
    EXPECT_EQ(file->dbid, dbid);
    EXPECT_EQ(file->gen, gen);
    EXPECT_EQ(TBS_FTYPE_REG, fs.type);

    int32_t parent = 0;
    char leaf[LOOKUP_NAME_MAX] = "";
    ASSERT_EQ(0, view_db_find_parent(file, &parent, leaf));
    EXPECT_EQ(dir->dbid, parent);
    EXPECT_STREQ("f", leaf);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_db_find_parent(dir, &parent, leaf)) << "the directory has no name";
    testing::internal::GetCapturedStderr();

    // A server running without its database knows nothing, silently.
    ASSERT_EQ(0, db_close_db());
    testing::internal::CaptureStderr();
    EXPECT_EQ(1022, view_db_lookup(dir, "f", &dbid, &state));
    EXPECT_EQ(1022, view_db_dbid2oid(file->dbid, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(1022, view_db_oid2dbid(vob.db_dbid, &foid, &dbid, nullptr, nullptr, nullptr));
    EXPECT_EQ(1022, view_db_find_parent(file, &parent, leaf));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(ViewDbOps, CoverInodesAreMadeOnceWithTheRepositoryRecord)
{
    cache_obj *dir = vob_dir(10, 0);
    tbs_status_t st = -1;
    cache_obj *cover = create_cover_inode(dir, &st);
    ASSERT_EQ(0, st);
    ASSERT_NE(nullptr, cover);
    EXPECT_LT(cover->dbid, 0);
    EXPECT_EQ(cover, dir->cover_obj);
    EXPECT_EQ(cover, obj_2view_obj(dir));
    ASSERT_NE(0, vob.db_dbid) << "the repository's record was made";
    char text[64];
    int32_t rec = 0;
    ASSERT_EQ(0, in_trans(0, [&] { return db_vob_read(&vob.replica_uuid, sizeof text, text, &rec); }));
    EXPECT_STREQ("h:/vobs/a", text);

    int32_t mtype = 0, vob_dbid = 0;
    const tbs_fstat_db_t fs = inode(cover->dbid, &st, &mtype, &vob_dbid);
    ASSERT_EQ(0, st);
    EXPECT_EQ(2, mtype);
    EXPECT_EQ(rec, vob_dbid);
    EXPECT_EQ(TBS_FTYPE_DIR, fs.type);
    EXPECT_EQ(0xffffffffu, fs.mode);
    EXPECT_EQ(0u, fs.nlink);
    EXPECT_EQ(0u, (uint64_t)fs.size);
    EXPECT_TRUE(credutl_sid_eq(&fs.usid, &CREDUTL_SID_DONTCARE));
    EXPECT_EQ(0, in_trans(0, [&] { return db_dir_empty(cover->dbid); })) << "a directory cover has a directory";
    int32_t found = 0;
    ASSERT_EQ(0, in_trans(0, [&] { return db_inode_lookup(rec, &dir->oid, &found); }));
    EXPECT_EQ(cover->dbid, found);

    // Again: the same cover; a view object covers itself.
    EXPECT_EQ(cover, create_cover_inode(dir, &st));
    cache_obj *priv = make({.type = TBS_FTYPE_REG, .n = 3});
    EXPECT_EQ(priv, create_cover_inode(priv, &st));

    // A branch has no cover: an internal error and nothing made.
    const tbs_oid_t boid = oid_n(0x600);
    cache_obj *branch = obj_alloc(&vob, 11, &boid, 11, vob.gen);
    held.push_back(branch);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, create_cover_inode(branch, &st));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(TBS_ST_LENSD_ERROR, st);
    EXPECT_NE(std::string::npos, err.find("View_db_cover_obj of h:/vobs/a:0xB: ")) << err;

    // A record name that does not fit leaves no record and no inode behind.
    vob_entry far{};
    std::string long_path(1100, 'p');
    far.host = host;
    far.path = long_path.data();
    far.name = name;
    far.replica_uuid = uuid_n(2);
    cache_obj *far_dir = obj_alloc(&far, 10, &dir->oid, 2, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, create_cover_inode(far_dir, &st));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, st);
    EXPECT_EQ(0, far.db_dbid);
    EXPECT_EQ(nullptr, far_dir->cover_obj);
    EXPECT_EQ(TBS_ST_NOT_FOUND, in_trans(0, [&] { return db_vob_lookup(&far.replica_uuid, &rec); }));
    obj_free(far_dir);
    obj_flush(far_dir);
}

TEST_F(ViewDbOps, NamesEnteredReplacedAndRemovedKeepTheDirectoryBooks)
{
    // The repository directory's clock is ahead of the view's.
    cache_obj *dir = vob_dir(10, 9000);
    const std::string c1 = container("c1");
    cache_obj *f = make({.type = TBS_FTYPE_REG, .n = 3, .text = c1.c_str()});
    cache_obj *g = make({.type = TBS_FTYPE_REG, .n = 4});

    ASSERT_EQ(0, view_db_link(&ctx, dir, "a", f, 0));
    cache_obj *cover = dir->cover_obj;
    ASSERT_NE(nullptr, cover);
    name_t n = lookup(cover->dbid, "a");
    ASSERT_EQ(0, n.st);
    EXPECT_EQ(f->dbid, n.dbid);
    tbs_fstat_db_t dfs = inode(cover->dbid);
    EXPECT_EQ(1u + 43u, (uint64_t)dfs.size);
    EXPECT_EQ(9000, dfs.mtime.tv_sec) << "never older than the repository's directory";
    EXPECT_EQ(1, dfs.mtime.tv_usec);
    EXPECT_EQ(1u, inode(f->dbid).nlink);
    ASSERT_NE(nullptr, cover->fep) << "the cover's status is cached";
    EXPECT_EQ((uint64_t)dfs.size, (uint64_t)cover->fep->fstat.size);

    // A white-out without a target.
    ASSERT_EQ(0, view_db_link(&ctx, dir, "w", nullptr, 0x800));
    n = lookup(cover->dbid, "w");
    ASSERT_EQ(0, n.st);
    EXPECT_EQ(0, n.dbid);
    EXPECT_EQ(0x1c00u, n.flags & 0x1c00u);
    EXPECT_EQ(2u * 44u, (uint64_t)inode(cover->dbid).size);

    // "a" named with an object is replaced: its last link goes with its container.
    const int32_t fdbid = f->dbid;
    release(f);
    ASSERT_TRUE(exists(c1));
    ASSERT_EQ(0, view_db_link(&ctx, dir, "a", g, 0x1000));
    EXPECT_FALSE(exists(c1));
    EXPECT_EQ(nullptr, obj_get(&vob, fdbid)) << "its cached object went too";
    tbs_status_t st = 0;
    (void)inode(fdbid, &st);
    EXPECT_EQ(TBS_ST_ESTALE, st) << "the replaced file is gone";
    EXPECT_EQ(g->dbid, lookup(cover->dbid, "a").dbid);
    EXPECT_EQ(2u * 44u, (uint64_t)inode(cover->dbid).size);

    // A removal that leaves a white-out keeps the name and the directory's
    // size; the object loses its link (g had two names).
    ASSERT_EQ(0, view_db_link(&ctx, dir, "b", g, 0));
    EXPECT_EQ(2u, inode(g->dbid).nlink);
    EXPECT_EQ(3u * 44u, (uint64_t)inode(cover->dbid).size);
    ASSERT_EQ(0, view_db_unlink(&ctx, dir, "b", 0x1800));
    n = lookup(cover->dbid, "b");
    ASSERT_EQ(0, n.st);
    EXPECT_EQ(0, n.dbid);
    EXPECT_EQ(0x1c00u, n.flags & 0x1c20u) << "a white-out now";
    EXPECT_EQ(3u * 44u, (uint64_t)inode(cover->dbid).size);
    EXPECT_EQ(1u, inode(g->dbid).nlink);
    EXPECT_EQ(5000, inode(g->dbid).ctime.tv_sec) << "the change time is the view's";
    ASSERT_NE(nullptr, g->fep) << "the object's cached status follows";
    EXPECT_EQ(1u, g->fep->fstat.nlink);

    // Removing a white-out outright gives its room back.
    ASSERT_EQ(0, view_db_unlink(&ctx, dir, "b", 0));
    EXPECT_EQ(TBS_ST_NOT_FOUND, lookup(cover->dbid, "b").st);
    EXPECT_EQ(2u * 44u, (uint64_t)inode(cover->dbid).size);

    // Removing "a" deletes g and flushes its cached object.
    const int32_t gdbid = g->dbid;
    release(g);
    ASSERT_EQ(0, view_db_unlink(&ctx, dir, "a", 0x1000));
    EXPECT_EQ(TBS_ST_NOT_FOUND, lookup(cover->dbid, "a").st);
    (void)inode(gdbid, &st);
    EXPECT_EQ(TBS_ST_ESTALE, st);
    EXPECT_EQ(nullptr, obj_get(&vob, gdbid));
    EXPECT_EQ(44u, (uint64_t)inode(cover->dbid).size);

    // A name that is not there: reported, and the caches forget it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_db_unlink(&ctx, dir, "missing", 0x1000));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("View_db_unlink of missing in h:/vobs/a:0xA: ")) << err;

    // Name states keep only their stored bits.
    ASSERT_EQ(0, view_db_state_set(&ctx, dir, "w", 0x20 | 0x1000 | 0x4));
    n = lookup(cover->dbid, "w");
    EXPECT_EQ(0x20u, n.flags & 0x820u);
}

// A rename is one write transaction: the object under the new name goes
// (its container only once that committed), the new name is entered, the
// old one removed, with link counts and directory sizes. When its last step
// fails nothing has changed: the object that would have been replaced keeps
// its name and its container.
TEST_F(ViewDbOps, ARenameIsOneTransactionAndAFailedOneChangesNothing)
{
    cache_obj *d1 = make({.type = TBS_FTYPE_DIR, .n = 1, .nlink = 1});
    cache_obj *d2 = make({.type = TBS_FTYPE_DIR, .n = 2, .nlink = 1});
    const std::string cf = container("cf"), cg = container("cg"), ch = container("ch");
    cache_obj *f = make({.type = TBS_FTYPE_REG, .n = 3, .text = cf.c_str()});
    cache_obj *g = make({.type = TBS_FTYPE_REG, .n = 4, .text = cg.c_str()});
    cache_obj *h = make({.type = TBS_FTYPE_REG, .n = 5, .text = ch.c_str()});
    cache_obj *sub = make({.type = TBS_FTYPE_DIR, .n = 6, .nlink = 1});
    ASSERT_EQ(0, view_db_link(&ctx, d1, "f", f, 0));
    ASSERT_EQ(0, view_db_link(&ctx, d1, "h", h, 0));
    ASSERT_EQ(0, view_db_link(&ctx, d1, "sub", sub, 0));
    ASSERT_EQ(0, view_db_link(&ctx, d2, "g", g, 0));
    const int32_t gdbid = g->dbid;
    release(g);

    // f onto g, across directories.
    view_time = {6000, 3};
    uint64_t stamp = db_change_stamp();
    ASSERT_EQ(0, view_db_rename(&ctx, d1, "f", 0x1000, d2, "g", 0x1000, f));
    EXPECT_EQ(stamp + 1, db_change_stamp()) << "one write transaction";
    EXPECT_EQ(TBS_ST_NOT_FOUND, lookup(d1->dbid, "f").st);
    EXPECT_EQ(f->dbid, lookup(d2->dbid, "g").dbid);
    tbs_status_t st = 0;
    (void)inode(gdbid, &st);
    EXPECT_EQ(TBS_ST_ESTALE, st) << "the replaced file is gone";
    EXPECT_FALSE(exists(cg)) << "with its container";
    EXPECT_TRUE(exists(cf));
    EXPECT_EQ(1u, inode(f->dbid).nlink);
    EXPECT_EQ(6000, inode(f->dbid).ctime.tv_sec);
    EXPECT_EQ((uint64_t)(1 + 43 + 3 + 43), (uint64_t)inode(d1->dbid).size) << "h and sub are left";
    EXPECT_EQ((uint64_t)(1 + 43), (uint64_t)inode(d2->dbid).size);
    EXPECT_EQ(6000, inode(d1->dbid).mtime.tv_sec);
    EXPECT_EQ(6000, inode(d2->dbid).mtime.tv_sec);
    ASSERT_NE(nullptr, d1->fep) << "the directories' cached status follows";
    EXPECT_EQ((uint64_t)inode(d1->dbid).size, (uint64_t)d1->fep->fstat.size);
    ASSERT_NE(nullptr, d2->fep);
    EXPECT_EQ((uint64_t)inode(d2->dbid).size, (uint64_t)d2->fep->fstat.size);

    // A directory moves its parent link with it.
    EXPECT_EQ(2u, inode(d1->dbid).nlink);
    stamp = db_change_stamp();
    ASSERT_EQ(0, view_db_rename(&ctx, d1, "sub", 0x1000, d2, "sub2", 0, sub));
    EXPECT_EQ(stamp + 1, db_change_stamp());
    EXPECT_EQ(sub->dbid, lookup(d2->dbid, "sub2").dbid);
    EXPECT_EQ(1u, inode(d1->dbid).nlink);
    EXPECT_EQ(2u, inode(d2->dbid).nlink);
    EXPECT_EQ(2u, inode(sub->dbid).nlink);

    // The old name's removal fails last: f keeps "g" and its container,
    // h its own name, the directories their books.
    const tbs_fstat_db_t d1_before = inode(d1->dbid), d2_before = inode(d2->dbid);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TBS_ST_NOT_FOUND, view_db_rename(&ctx, d1, "missing", 0x1000, d2, "g", 0x1000, h));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("View_db_unlink of missing in ")) << err;
    EXPECT_EQ(f->dbid, lookup(d2->dbid, "g").dbid);
    EXPECT_TRUE(exists(cf)) << "a failed rename removes no container";
    EXPECT_EQ(1u, inode(f->dbid, &st).nlink);
    EXPECT_EQ(0, st);
    EXPECT_EQ(h->dbid, lookup(d1->dbid, "h").dbid);
    EXPECT_EQ(1u, inode(h->dbid).nlink);
    const tbs_fstat_db_t d1_after = inode(d1->dbid), d2_after = inode(d2->dbid);
    EXPECT_EQ(0, memcmp(&d1_before, &d1_after, sizeof d1_before));
    EXPECT_EQ(0, memcmp(&d2_before, &d2_after, sizeof d2_before));

    // Entering a name over one with an object is one transaction as well.
    const std::string ck = container("ck");
    cache_obj *k = make({.type = TBS_FTYPE_REG, .n = 7, .text = ck.c_str()});
    ASSERT_EQ(0, view_db_link(&ctx, d2, "k", k, 0));
    const int32_t kdbid = k->dbid;
    release(k);
    stamp = db_change_stamp();
    ASSERT_EQ(0, view_db_link(&ctx, d2, "k", h, 0x1000));
    EXPECT_EQ(stamp + 1, db_change_stamp());
    EXPECT_EQ(h->dbid, lookup(d2->dbid, "k").dbid);
    (void)inode(kdbid, &st);
    EXPECT_EQ(TBS_ST_ESTALE, st);
    EXPECT_FALSE(exists(ck));
}

TEST_F(ViewDbOps, ADirectoryGoesOnlyWhenEmpty)
{
    cache_obj *top = make({.type = TBS_FTYPE_DIR, .n = 1, .nlink = 1});
    cache_obj *sub = make({.type = TBS_FTYPE_DIR, .n = 2, .nlink = 1});
    ASSERT_EQ(0, view_db_link(&ctx, top, "d", sub, 0));
    EXPECT_EQ(2u, inode(top->dbid).nlink) << "a subdirectory is a link of its parent";
    EXPECT_EQ(2u, inode(sub->dbid).nlink);
    ASSERT_EQ(0, view_db_link(&ctx, sub, "x", nullptr, 0x800));

    testing::internal::CaptureStderr();
    EXPECT_EQ(TBS_ST_ENOTEMPTY, view_db_unlink(&ctx, top, "d", 0x1000));
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "not empty is no error to report";
    EXPECT_EQ(sub->dbid, lookup(top->dbid, "d").dbid) << "nothing changed";
    EXPECT_EQ(2u, inode(top->dbid).nlink);

    ASSERT_EQ(0, view_db_unlink(&ctx, sub, "x", 0));
    ASSERT_EQ(0, view_db_unlink(&ctx, top, "d", 0x1000));
    tbs_status_t st = 0;
    (void)inode(sub->dbid, &st);
    EXPECT_EQ(TBS_ST_ESTALE, st);
    EXPECT_EQ(1u, inode(top->dbid).nlink);
    EXPECT_EQ(0u, (uint64_t)inode(top->dbid).size);
}

TEST_F(ViewDbOps, InodeDeletionAndThePool)
{
    // The pool's removal: gone, already gone, too long.
    const std::string c = container("c");
    EXPECT_EQ(0, view_storage_remove(c.c_str()));
    EXPECT_FALSE(exists(c));
    EXPECT_EQ(0, view_storage_remove(c.c_str()));
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_storage_remove(std::string(1100, 'x').c_str()));
    ASSERT_EQ(0, mkdir(".s/00002", 0777));
    ASSERT_EQ(0, mkdir(".s/00002/full", 0777));
    ASSERT_EQ(0, mkdir(".s/00002/full/x", 0777));
    ASSERT_EQ(0, mkdir(".s/00002/empty", 0777));
    EXPECT_EQ(1, view_storage_remove_dir("00002/full"));
    EXPECT_EQ(0, view_storage_remove_dir("00002/empty"));
    EXPECT_EQ(0, view_storage_remove_dir("00002/empty"));

    tbs_status_t st = 0;

    // A directory with names stays.
    cache_obj *d = make({.type = TBS_FTYPE_DIR, .n = 6, .nlink = 1});
    ASSERT_EQ(0, view_db_link(&ctx, d, "x", nullptr, 0x800));
    EXPECT_EQ(TBS_ST_ENOTEMPTY, in_trans(1, [&] { return view_db_inode_delete(&ctx, d->dbid, TBS_FTYPE_DIR, 0, nullptr); }));

    // view_db_delete: not a directory; a file goes with its container and its cached object.
    testing::internal::CaptureStderr();
    EXPECT_EQ(TBS_ST_ERROR, view_db_delete(obj_inc_ref(d)));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("View_db_delete of "));
    const std::string c2 = container("c2");
    cache_obj *g = make({.type = TBS_FTYPE_REG, .n = 7, .text = c2.c_str(), .nlink = 1});
    const int32_t gdbid = g->dbid;
    held.pop_back(); // the delete takes the test's reference
    ASSERT_EQ(0, view_db_delete(g));
    EXPECT_FALSE(exists(c2));
    EXPECT_EQ(nullptr, obj_get(&vob, gdbid));
    (void)inode(gdbid, &st);
    EXPECT_EQ(TBS_ST_ESTALE, st);
}

TEST_F(ViewDbOps, AContainerTheServerMayNotRemoveStrandsItsInode)
{
    // The container lies in a pool directory the server cannot write.
    const std::string c = container("locked");
    cache_obj *f = make({.type = TBS_FTYPE_REG, .n = 8, .text = c.c_str(), .nlink = 1});
    const int32_t dbid = f->dbid;
    ASSERT_EQ(0, db_close_db());
    ASSERT_EQ(0, db_state_file_close());
    const bool root = geteuid() == 0;
    if (root) {
        // Root ignores permission bits: the deletion runs as another user
        // that owns everything but the container's directory.
        ASSERT_EQ(0, system(("chown -R 65534:65534 " + view_.path() + " " + host_.path()).c_str()));
        ASSERT_EQ(0, chown(".s/00001", 0, 0));
    }
    ASSERT_EQ(0, chmod(".s/00001", 0555));
    view_time = {7000, 5};
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (root && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(10);
        if (db_state_file_open() != 0 || db_open_db(1, 512) != 0)
            _exit(11);
        cache_obj *own = obj_alloc(&vob, dbid, &f->oid, 19, f->gen);
        const tbs_status_t st = view_db_delete(own);
        (void)db_close_db(); // teardown
        _exit(st == 0 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    chmod(".s/00001", 0777);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status)) << "the delete succeeds";
    EXPECT_TRUE(exists(c));

    ASSERT_EQ(0, db_state_file_open());
    ASSERT_EQ(0, db_open_db(1, 512));
    tbs_status_t st = 0;
    int32_t vob_dbid = 0;
    (void)inode(dbid, &st, nullptr, &vob_dbid);
    ASSERT_EQ(0, st) << "the inode is kept for the scrubber";
    EXPECT_EQ((int32_t)0x80000000, vob_dbid) << "marked stranded";
}

TEST_F(ViewDbOps, CreateMakesObjectsAndKeepsTheDirectoryBooks)
{
    cache_obj *top = make({.type = TBS_FTYPE_DIR, .n = 1, .nlink = 1});
    const uint64_t top_size = inode(top->dbid).size;
    view_time = {6000, 9};

    // A new directory: its own link and its name, size 89; the parent grows
    // by the name's length + 43 and gains a link.
    cache_obj *sub = create(top, "subdir", 10, TBS_FTYPE_DIR);
    ASSERT_NE(nullptr, sub);
    tbs_status_t st = 0;
    int32_t mtype = 0;
    tbs_fstat_db_t fs = inode(sub->dbid, &st, &mtype);
    ASSERT_EQ(0, st);
    EXPECT_EQ(TBS_FTYPE_DIR, fs.type);
    EXPECT_EQ(2u, fs.nlink) << "made with one link, its name adds the other";
    EXPECT_EQ(89u, (uint64_t)fs.size);
    EXPECT_EQ(0777u, fs.mode);
    EXPECT_EQ(19, mtype);
    EXPECT_EQ(6000, fs.mtime.tv_sec);
    EXPECT_EQ(6000, fs.atime.tv_sec);
    EXPECT_EQ("", text_of(sub->dbid)) << "a directory has no container";
    EXPECT_EQ(0, view_db_dir_empty(sub));
    const tbs_fstat_db_t tfs = inode(top->dbid);
    EXPECT_EQ(top_size + 6 + 43, (uint64_t)tfs.size);
    EXPECT_EQ(2u, tfs.nlink);
    EXPECT_EQ(TBS_ST_ENOTEMPTY, view_db_dir_empty(top));
    EXPECT_EQ(sub->dbid, lookup(top->dbid, "subdir").dbid);

    // A file gets a container name in the pool under its leaf, and the
    // attributes the mask selects.
    view_set_attr_t attrs{};
    attrs.mask = VIEW_SATTR_MODE | VIEW_SATTR_SIZE;
    attrs.type = TBS_FTYPE_REG;
    attrs.mode = 0100640;
    attrs.size = 12;
    const tbs_oid_t foid = oid_n(11);
    cache_obj *f = view_db_create(&ctx, top, "data.c", &foid, &attrs, 0, 0, nullptr, &st);
    ASSERT_NE(nullptr, f);
    held.push_back(f);
    fs = inode(f->dbid);
    EXPECT_EQ(0640u, fs.mode & 07777u);
    EXPECT_EQ(12u, (uint64_t)fs.size);
    EXPECT_EQ(1u, fs.nlink);
    const std::string ftext = text_of(f->dbid);
    EXPECT_EQ(5u, ftext.find('/')) << ftext;
    EXPECT_EQ(ftext.size() - 6, ftext.rfind("data.c")) << ftext;
    char path[DB_INODE_TEXT_BUF];
    ASSERT_EQ(0, view_db_cltxt_name(f, sizeof path, path));
    EXPECT_EQ(".s/" + ftext, path);

    // A symbolic link keeps its text, a wink-in gets none.
    cache_obj *l = create(top, "ln", 12, TBS_FTYPE_LNK, 0, "../target/x");
    ASSERT_NE(nullptr, l);
    EXPECT_EQ("../target/x", text_of(l->dbid));
    cache_obj *w = create(top, "wink", 13, TBS_FTYPE_REG, 0, "");
    ASSERT_NE(nullptr, w);
    EXPECT_EQ("", text_of(w->dbid));
    ASSERT_EQ(0, view_db_cltxt_name(w, sizeof path, path));
    EXPECT_STREQ("", path);

    // A text of 1024 bytes makes nothing.
    const std::string long_text(1024, 'x');
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, create(top, "long", 14, TBS_FTYPE_LNK, 0, long_text.c_str(), &st));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, st);
    EXPECT_NE(std::string::npos, err.find("View_db_create of long in ")) << err;
    EXPECT_EQ(TBS_ST_NOT_FOUND, lookup(top->dbid, "long").st);

    // Created over a name with an object: the old file and its container go.
    const uint64_t before = inode(top->dbid).size;
    ASSERT_EQ(0, mkdir((".s/" + ftext.substr(0, 5)).c_str(), 0777));
    const int fd = open((".s/" + ftext).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    release(f); // the deletion flushes it from the cache
    cache_obj *f2 = create(top, "data.c", 15, TBS_FTYPE_REG, 0x1000);
    ASSERT_NE(nullptr, f2);
    EXPECT_FALSE(exists(ftext)) << "the old container is removed";
    int32_t old_dbid = 0;
    EXPECT_EQ(TBS_ST_NOT_FOUND, in_trans(0, [&] { return db_inode_lookup(vob.db_dbid, &foid, &old_dbid); }))
        << "the old file is deleted";
    EXPECT_EQ(f2->dbid, lookup(top->dbid, "data.c").dbid);
    EXPECT_EQ(before, (uint64_t)inode(top->dbid).size);
    EXPECT_NE(ftext, text_of(f2->dbid)) << "the new file has a container name of its own";
}

// A create whose name step fails after its object was made (the name is
// taken) commits nothing: no object is left without a name, for a file as
// for a directory, and the directory's books stay.
TEST_F(ViewDbOps, ACreateWhoseNameFailsLeavesNoObject)
{
    cache_obj *top = make({.type = TBS_FTYPE_DIR, .n = 1, .nlink = 1});
    ASSERT_NE(nullptr, create(top, "taken", 10, TBS_FTYPE_REG));
    auto inodes = [&] {
        size_t n = 0;
        EXPECT_EQ(0, in_trans(0, [&] {
                      n = viewdbtest::records_of(DB_INODE).size();
                      return tbs_status_t{0};
                  }));
        return n;
    };
    const size_t before = inodes();
    const tbs_fstat_db_t top_before = inode(top->dbid);
    for (const tbs_ftype_t type : {TBS_FTYPE_REG, TBS_FTYPE_DIR}) {
        tbs_status_t st = 0;
        EXPECT_EQ(nullptr, create(top, "taken", 11, type, 0, nullptr, &st));
        EXPECT_NE(0, st);
        EXPECT_EQ(before, inodes()) << "type " << (int)type;
        const tbs_fstat_db_t top_after = inode(top->dbid);
        EXPECT_EQ((uint64_t)top_before.size, (uint64_t)top_after.size);
        EXPECT_EQ(top_before.nlink, top_after.nlink);
    }
}

TEST_F(ViewDbOps, CreateUnderARepositoryDirectoryMakesItsCover)
{
    cache_obj *dir = vob_dir(10, 9000);
    view_time = {6000, 0};
    cache_obj *f = create(dir, "x", 20, TBS_FTYPE_REG);
    ASSERT_NE(nullptr, f);
    cache_obj *cover = dir->cover_obj;
    ASSERT_NE(nullptr, cover);
    EXPECT_EQ(f->dbid, lookup(cover->dbid, "x").dbid);
    const tbs_fstat_db_t dfs = inode(cover->dbid);
    EXPECT_EQ(1u + 43u, (uint64_t)dfs.size);
    EXPECT_EQ(9000, dfs.mtime.tv_sec) << "never older than the repository's directory";
    // The container hashes under the directory's oid.
    const tbs_oid_t doid = dir->oid;
    char sub[8];
    snprintf(sub, sizeof sub, "%05u", tbs_oid_to_hash32(&doid) % 57);
    EXPECT_EQ(0u, text_of(f->dbid).find(std::string(sub) + "/"));
}

TEST_F(ViewDbOps, ChoidGivesANewOidAndACopyOnWriteContainer)
{
    // A file without container gets one with the leaf "cow", hashed under the new oid.
    cache_obj *f = make({.type = TBS_FTYPE_REG, .n = 30, .nlink = 1});
    const int32_t dbid = f->dbid;
    held.pop_back(); // choid takes the test's reference
    const tbs_oid_t new_oid = oid_n(31);
    ASSERT_EQ(0, view_db_choid(&ctx, f, &new_oid));
    EXPECT_EQ(nullptr, obj_get(&vob, dbid)) << "the object left the caches";
    tbs_oid_t oid{};
    const std::string text = text_of(dbid, &oid);
    EXPECT_TRUE(tbs_oid_eq(&oid, &new_oid));
    char sub[8];
    snprintf(sub, sizeof sub, "%05u", tbs_oid_to_hash32(&new_oid) % 57);
    EXPECT_EQ(0u, text.find(std::string(sub) + "/")) << text;
    EXPECT_EQ(text.size() - 3, text.rfind("cow")) << text;
    int32_t mtype = 0;
    (void)inode(dbid, nullptr, &mtype);
    EXPECT_EQ(19, mtype);

    // A container or a link's text stays; a build session decides the meta type.
    cache_obj *g = make({.type = TBS_FTYPE_REG, .n = 32, .text = "00001/kept", .nlink = 1});
    cache_obj *l = make({.type = TBS_FTYPE_LNK, .n = 33, .nlink = 1});
    const int32_t gdbid = g->dbid, ldbid = l->dbid;
    held.pop_back();
    held.pop_back();
    bldr_rec_t session{};
    session.id = 5;
    ctx.bld_rec = &session;
    const tbs_oid_t goid = oid_n(34), loid = oid_n(35);
    ASSERT_EQ(0, view_db_choid(&ctx, g, &goid));
    ASSERT_EQ(0, view_db_choid(&ctx, l, &loid));
    EXPECT_EQ("00001/kept", text_of(gdbid));
    EXPECT_EQ("", text_of(ldbid)) << "a link's text is no container";
    (void)inode(gdbid, nullptr, &mtype);
    EXPECT_EQ(23, mtype);

    // A shared derived object counts in its repository: without one the
    // change is abandoned as a whole.
    session.flags = 1;
    cache_obj *h = make({.type = TBS_FTYPE_REG, .n = 36, .nlink = 2});
    const int32_t hdbid = h->dbid;
    held.pop_back();
    const tbs_oid_t hoid = oid_n(37);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TBS_ST_VOB_ERROR, view_db_choid(&ctx, h, &hoid));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("View_db_set_oid of ")) << err;
    const tbs_oid_t old_oid = oid_n(36);
    EXPECT_EQ("", text_of(hdbid, &oid));
    EXPECT_TRUE(tbs_oid_eq(&oid, &old_oid));
    (void)inode(hdbid, nullptr, &mtype);
    EXPECT_EQ(19, mtype);
    ctx.bld_rec = &bldr_state.bldr_default_bld_rec;
}

TEST_F(ViewDbOps, SetattrChangesTheChangeTimeOnlyForItsMask)
{
    struct case_t {
        uint32_t mask;
        bool ctime;
    };
    const case_t cases[] = {
        {VIEW_SATTR_MODE, true},  {VIEW_SATTR_USID, true},      {VIEW_SATTR_GSID, true},
        {VIEW_SATTR_SIZE, true},  {VIEW_SATTR_MTIME, true},     {0x400, true},
        {VIEW_SATTR_ATIME, false}, {VIEW_SATTR_MODE_TOP, false}, {0, false},
    };
    int n = 40;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.mask);
        cache_obj *f = make({.type = TBS_FTYPE_REG, .n = n++, .mode = 0644, .nlink = 1});
        const tbs_fstat_db_t before = inode(f->dbid);
        view_time = {7000 + n, 3};
        view_set_attr_t attrs{};
        attrs.mask = c.mask;
        attrs.mode = 0x80000000u | 0600;
        attrs.usid = credutl_uid_to_sid(77);
        attrs.gsid = credutl_gid_to_sid(78);
        attrs.size = 99;
        attrs.atime = {11, 1};
        attrs.mtime = {12, 2};
        ASSERT_EQ(0, view_db_setattr(f, &attrs));
        const tbs_fstat_db_t fs = inode(f->dbid);
        if (c.ctime) {
            EXPECT_EQ(view_time.tv_sec, fs.ctime.tv_sec);
            EXPECT_EQ(view_time.tv_usec, fs.ctime.tv_usec);
        } else {
            EXPECT_EQ(before.ctime.tv_sec, fs.ctime.tv_sec);
        }
        EXPECT_EQ((c.mask & VIEW_SATTR_MODE) != 0 ? 0600u : 0644u, fs.mode & 07777u);
        EXPECT_EQ((c.mask & VIEW_SATTR_MODE_TOP) != 0, (fs.mode & 0x80000000u) != 0);
        EXPECT_EQ((c.mask & VIEW_SATTR_SIZE) != 0 ? 99u : 0u, (uint64_t)fs.size);
        EXPECT_EQ((c.mask & VIEW_SATTR_ATIME) != 0 ? 11 : 0, fs.atime.tv_sec);
        EXPECT_EQ((c.mask & VIEW_SATTR_MTIME) != 0 ? 12 : before.mtime.tv_sec, fs.mtime.tv_sec);
        EXPECT_EQ((c.mask & VIEW_SATTR_USID) != 0, credutl_sid_eq(&fs.usid, &attrs.usid));
        ASSERT_NE(nullptr, f->fep) << "the status is cached";
        EXPECT_EQ(fs.ctime.tv_sec, f->fep->fstat.ctime.tv_sec);
    }
}

// The store keeps the lookup caches in step only through the hooks the
// engine registers: without them a change commits and nothing cached moves
// (the store alone works); with them the cached status follows the commit.
TEST_F(ViewDbOps, TheCachesFollowACommitThroughTheEnginesHooksOnly)
{
    cache_obj *f = make({.type = TBS_FTYPE_REG, .n = 60, .mode = 0644, .nlink = 1});
    view_set_attr_t attrs{};
    attrs.mask = VIEW_SATTR_SIZE;
    attrs.size = 99;
    store_register_upkeep(store_upkeep_t{});
    ASSERT_EQ(0, view_db_setattr(f, &attrs));
    EXPECT_EQ(99u, (uint64_t)inode(f->dbid).size);
    EXPECT_EQ(nullptr, f->fep) << "without the hooks nothing is cached";

    lookup_register_store_hooks();
    attrs.size = 7;
    ASSERT_EQ(0, view_db_setattr(f, &attrs));
    ASSERT_NE(nullptr, f->fep) << "the status is cached";
    EXPECT_EQ(7u, (uint64_t)f->fep->fstat.size);
}

TEST_F(ViewDbOps, CleartextNamesAndLinkTextsFitTheirBuffers)
{
    cache_obj *f = make({.type = TBS_FTYPE_REG, .n = 50, .text = "00007/abc"});
    cache_obj *l = make({.type = TBS_FTYPE_LNK, .n = 51, .text = "../t"});
    char buf[64];
    ASSERT_EQ(0, view_db_cltxt_name(f, sizeof buf, buf));
    EXPECT_STREQ(".s/00007/abc", buf);
    ASSERT_EQ(0, view_db_readlink(l, 5, buf));
    EXPECT_STREQ("../t", buf);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_db_cltxt_name(f, 12, buf));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(TBS_ST_ENAMETOOLONG, view_db_readlink(l, 4, buf));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("View_db_cltxt of ")) << err;
    EXPECT_NE(std::string::npos, err.find("View_db_readlink of ")) << err;

    // A deleted inode and a closed database answer quietly.
    ASSERT_EQ(0, in_trans(1, [&] { return db_inode_delete(f->dbid, 0); }));
    testing::internal::CaptureStderr();
    EXPECT_EQ(TBS_ST_ESTALE, view_db_cltxt_name(f, sizeof buf, buf));
    ASSERT_EQ(0, db_close_db());
    EXPECT_EQ(1022, view_db_readlink(l, sizeof buf, buf));
    EXPECT_EQ(1022, view_db_dir_empty(l));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(ViewDbOps, ADeletionWithAMovedPathKeepsTheContainerInLostAndFound)
{
    char moved[128] = "junk";
    auto remove_moving = [&](cache_obj *o, int size) {
        return in_trans(1, [&] { return view_db_inode_delete(&ctx, o->dbid, TBS_FTYPE_REG, size, moved); });
    };
    const std::string kept = container("kept");
    cache_obj *f = make({.type = TBS_FTYPE_REG, .n = 60, .text = kept.c_str()});
    ASSERT_EQ(0, remove_moving(f, sizeof moved));
    EXPECT_STREQ(".s/lost+found/kept", moved);
    EXPECT_FALSE(exists(kept));
    EXPECT_EQ(0, access(".s/lost+found/kept", F_OK));
    struct stat sb;
    ASSERT_EQ(0, stat(".s/lost+found", &sb));
    tbs_status_t st = 0;
    (void)inode(f->dbid, &st);
    EXPECT_EQ(TBS_ST_ESTALE, st);

    // The leaf is taken there now: a fresh uuid names the next one.
    const std::string again = container("kept");
    cache_obj *g = make({.type = TBS_FTYPE_REG, .n = 61, .text = again.c_str()});
    ASSERT_EQ(0, remove_moving(g, sizeof moved));
    const std::string uuid_path = moved;
    ASSERT_EQ(0u, uuid_path.find(".s/lost+found/")) << uuid_path;
    tbs_oid_t parsed{};
    EXPECT_EQ(0, tbs_str_to_oid(uuid_path.c_str() + 14, &parsed)) << uuid_path;
    EXPECT_EQ(0, access(uuid_path.c_str(), F_OK));
    EXPECT_EQ(0, access(".s/lost+found/kept", F_OK)) << "the first one is not replaced";

    // A moved path that does not fit leaves the container where it is; a
    // container already gone leaves it empty; the inodes go either way.
    const std::string small = container("small");
    cache_obj *h = make({.type = TBS_FTYPE_REG, .n = 62, .text = small.c_str()});
    ASSERT_EQ(0, remove_moving(h, 16));
    EXPECT_STREQ("", moved);
    EXPECT_TRUE(exists(small));
    cache_obj *gone = make({.type = TBS_FTYPE_REG, .n = 63, .text = "00001/never"});
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, remove_moving(gone, sizeof moved));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_STREQ("", moved);
    (void)inode(gone->dbid, &st);
    EXPECT_EQ(TBS_ST_ESTALE, st);
}

// Container names from the database that lead out of the pool -- "..",
// absolute, through a link in a hash directory or a linked hash directory --
// are refused: removals, deletions, the lost+found move, the scrubber and
// recovery's first pass leave what lies outside alone, and the inodes fare
// as after any failed removal.
TEST_F(ViewDbOps, ContainerNamesLeadingOutOfThePoolTouchNothingOutside)
{
    vlmtest::TempDir outside;
    vlmtest::write_file("canary", "home");
    vlmtest::write_file(outside / "canary", "outside");
    ASSERT_EQ(0, mkdir((outside / "sub").c_str(), 0777));
    ASSERT_EQ(0, mkdir(".s/00001", 0777));
    ASSERT_EQ(0, symlink(outside.path().c_str(), ".s/00001/out"));
    ASSERT_EQ(0, symlink(outside.path().c_str(), ".s/00004"));
    const std::string absolute = outside / "canary";
    const std::vector<std::string> bad = {"../canary", "00001/../../canary", absolute, "00001/out/canary",
                                          "00004/canary"};
    auto intact = [&](const char *when) {
        EXPECT_EQ("home", vlmtest::read_file("canary")) << when;
        EXPECT_EQ("outside", vlmtest::read_file(outside / "canary")) << when;
        struct stat sb;
        EXPECT_EQ(0, stat((outside / "sub").c_str(), &sb)) << when;
        EXPECT_NE(0, lstat(".s/lost+found/canary", &sb)) << when << ": nothing moved in";
    };

    // The pool's own removals.
    for (const std::string &t : bad) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(TBS_ST_EACCES, view_storage_remove(t.c_str())) << t;
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("not a container inside")) << t;
    }
    for (const char *t : {"../sub", "00001/out/sub", "00004/sub"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, view_storage_remove_dir(t)) << t;
        (void)testing::internal::GetCapturedStderr();
    }
    intact("removals");

    // Deletions strand the inodes (nothing is removed); the scrubber drops
    // them once their deadline passed, still touching nothing.
    std::vector<int32_t> dbids;
    for (size_t i = 0; i < bad.size(); i++) {
        cache_obj *f = make({.type = TBS_FTYPE_REG, .n = 70 + (int)i, .text = bad[i].c_str(), .nlink = 1});
        dbids.push_back(f->dbid);
        held.pop_back(); // the delete takes the test's reference
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, view_db_delete(f)) << bad[i];
        (void)testing::internal::GetCapturedStderr();
        tbs_status_t st = 0;
        int32_t vob_dbid = 0;
        (void)inode(dbids.back(), &st, nullptr, &vob_dbid);
        EXPECT_EQ(0, st) << bad[i];
        EXPECT_EQ((int32_t)0x80000000, vob_dbid) << bad[i] << ": stranded";
    }
    intact("deletions");
    testing::internal::CaptureStderr();
    view_db_remove_stranded_containers_callback(nullptr);
    (void)testing::internal::GetCapturedStderr();
    (void)view_db_unsched_scrubber();
    for (int32_t dbid : dbids) {
        tbs_status_t st = 0;
        (void)inode(dbid, &st);
        EXPECT_EQ(TBS_ST_ESTALE, st) << "past its deadline, the inode goes";
    }
    intact("scrubber");

    // Recovery's moves into lost+found: refused, the inodes still go.
    for (size_t i = 0; i < bad.size(); i++) {
        cache_obj *f = make({.type = TBS_FTYPE_REG, .n = 80 + (int)i, .text = bad[i].c_str()});
        char moved[128] = "junk";
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, in_trans(1, [&] {
                      return view_db_inode_delete(&ctx, f->dbid, TBS_FTYPE_REG, sizeof moved, moved);
                  })) << bad[i];
        (void)testing::internal::GetCapturedStderr();
        EXPECT_STREQ("", moved) << bad[i];
    }
    intact("moves");

    // Recovery's first pass: inodes naming outside files (linked or not),
    // and the linked hash directory's files, which no inode names.
    for (size_t i = 0; i < bad.size(); i++)
        (void)make({.type = TBS_FTYPE_REG, .n = 90 + (int)i, .text = bad[i].c_str(), .nlink = 1});
    (void)make({.type = TBS_FTYPE_REG, .n = 99, .text = "00001/out/gone", .nlink = 1});
    (void)make({.type = TBS_FTYPE_DIR, .n = 100, .text = "00001/out/sub", .nlink = 2});
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, fsck_pass_1());
    const std::string said = testing::internal::GetCapturedStderr();
    intact("recovery");
    // The link itself is a file of the pool no inode names: it moves as a link.
    struct stat sb;
    EXPECT_EQ(0, lstat(".s/lost+found/out", &sb)) << said;
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
}

TEST_F(ViewDbOps, MetaTypeChanges)
{
    cache_obj *f = make({.type = TBS_FTYPE_REG, .n = 9, .nlink = 3});
    int32_t mtype = 0;
    auto stored = [&] {
        (void)inode(f->dbid, nullptr, &mtype);
        return mtype;
    };
    // Within the plain or the shared kinds no repository is asked.
    ASSERT_EQ(0, view_db_set_mtype(f, 23));
    EXPECT_EQ(23, stored());
    EXPECT_EQ(23u, f->mtype);
    // Into the shared kinds: a failed reference count is only reported.
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, view_db_set_mtype(f, 21));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(21, stored());
    ASSERT_EQ(0, view_db_set_mtype(f, 22));
    // Out of them the count must drop first: no repository, no change.
    testing::internal::CaptureStderr();
    EXPECT_EQ(TBS_ST_VOB_ERROR, view_db_set_mtype(f, 26));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("View_db_set_oid of h:/vobs/a:")) << err;
    EXPECT_EQ(22, stored());
    EXPECT_EQ(22u, f->mtype);
    // Any other pair is an internal error.
    testing::internal::CaptureStderr();
    EXPECT_EQ(TBS_ST_LENSD_ERROR, view_db_set_mtype(f, 5));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(22, stored());
}

} // namespace
