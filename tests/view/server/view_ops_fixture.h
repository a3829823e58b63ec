// A view storage directory with a new view database, the lookup caches and
// a repository entry "h:/vobs/a" (no connection) for the view operations'
// in-process tests, and view-private inodes made as their cached objects.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "lib/ks/cred/credutl.h"
#include "lib/view/server/db/view_clock.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/store/view_store.h"
#include "lib/view/server/view_server.h"
#include "tests/view/server/db/view_db_fixture.h"

namespace viewdbtest {

// An inode to make: mode and owner, inode text (a container path or a
// link's text), meta type and link count. Its modification time is
// {1000 + n, 250}, its oid oid_n(n).
struct inode_spec_t {
    tbs_ftype_t type = TBS_FTYPE_REG;
    int n = 0;
    uint32_t mode = 0644;
    int uid = 500;
    const char *text = nullptr;
    int32_t mtype = 19;
    uint32_t nlink = 0;
};

class ViewOpsDbTest : public ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        create_db();
        lensd.view_cache_size = 512000;
        ASSERT_EQ(0, cache_init());
        lookup_register_store_hooks();
        view_time = {5000, 0};
        vob.host = host;
        vob.path = vpath;
        vob.name = name;
        vob.replica_uuid = uuid_n(1);
        vob.gen = 1;
        ctx.rpc_level = VIEW_RPC_LEVEL_CURRENT;
        ctx.creds.user = credutl_uid_to_sid(0);
        ctx.creds.group = credutl_gid_to_sid(0);
        ctx.bld_rec = &bldr_state.bldr_default_bld_rec;
    }
    // The context of a caller in the build session given (NULL: none).
    view_call_ctx *as(bldr_rec_t *rec)
    {
        ctx.bld_rec = rec != nullptr ? rec : &bldr_state.bldr_default_bld_rec;
        return &ctx;
    }
    void TearDown() override
    {
        for (cache_obj *o : held)
            obj_free(o);
        cache_reset_all();
        ViewDbTest::TearDown();
    }

    // The inode (a directory gets its directory record) of the entry's
    // repository record; its cached object is held by the test.
    cache_obj *make(const inode_spec_t &spec)
    {
        tbs_fstat_db_t fs{};
        fs.type = spec.type;
        fs.mode = spec.mode;
        fs.nlink = spec.nlink;
        fs.usid = credutl_uid_to_sid(spec.uid);
        fs.gsid = credutl_gid_to_sid(spec.uid);
        fs.mtime = {1000 + spec.n, 250};
        const tbs_oid_t oid = oid_n((uint32_t)spec.n);
        int32_t dbid = 0, gen = 0;
        EXPECT_EQ(0, in_trans(1, [&] {
                      tbs_status_t st = view_db_vob_ensure(&vob);
                      if (st == 0)
                          st = db_inode_create(vob.db_dbid, &oid, &fs, spec.mtype, &dbid, &gen);
                      if (st == 0 && spec.type == TBS_FTYPE_DIR)
                          st = db_dir_create(dbid);
                      if (st == 0 && spec.text != nullptr)
                          st = db_inode_write_text(dbid, spec.text);
                      return st;
                  }));
        cache_obj *o = obj_alloc(&vob, dbid, &oid, (uint32_t)spec.mtype, gen);
        held.push_back(o);
        return o;
    }

    // Lets go of a held object (it stays cached, unreferenced).
    void release(cache_obj *o)
    {
        for (auto it = held.begin(); it != held.end(); ++it)
            if (*it == o) {
                held.erase(it);
                obj_free(o);
                return;
            }
    }

    char host[8] = "h";
    char vpath[16] = "/vobs/a";
    char name[16] = "h:/vobs/a";
    vob_entry vob{};
    view_call_ctx ctx{};
    std::vector<cache_obj *> held;
};

} // namespace viewdbtest
