// A view resolving names in-process: its own storage directory with a real
// view database (filled by the tests' builder before the engine starts), an
// installed compiled config spec, and one replica served by the repository
// double over loopback, opened and validated the way lensd opens it.
//
// The replica: root directory element 100 (versions 102, 103); directory
// "d" (element 110, version 112) holding "e" (element 200, version 202),
// which holds "x" (element 210, version 212); in d: "f" (element 120,
// versions 122, 123), "co" (element 140, version 142, checked out to the
// view with its copy in the view database), "new" (element 160, checked
// out to the view, not recorded yet), "gone" (element 170, a checkout mark
// the repository no longer holds), "none1" (element 180, hidden by a -none
// rule on its path) and "wo" (element 190, behind a white-out).
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/ks/cred/sysutl.h"
#include "lib/view/server/lookup/lookup.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/server/view_server.h"
#include "tests/cm/cm_test.h"
#include "tests/support/testutil.h"
#include "tests/support/view_db_builder.h"
#include "tests/view/server/lookup/vob_entry_site.h"

namespace lookuptest {

using vobtest::oid_of;
using vobtest::oid_text;
using vobtest::UUID_A;
using vobtest::uuid_of;

// Version selector of the double: the newest version on the main branch.
const std::string LAST = "1 16:branch:main:last";
const std::string CHECKEDOUT = "5 0:";
const std::string NONE = "14";
const std::string PLAIN = cmtest::PLAIN, NO_TEXTS = cmtest::NO_TEXTS, NUL_OID = cmtest::NUL_OID;

// The spec most tests run under: checkouts first, a path rule hiding
// d/none*, then the newest version of everything.
inline std::string default_rules()
{
    return cmtest::elem(1, "*", NUL_OID, 0, PLAIN, NO_TEXTS, CHECKEDOUT) +
           cmtest::elem(2, "d/none*", NUL_OID, 0, PLAIN, NO_TEXTS, NONE) +
           cmtest::elem(3, "*", NUL_OID, 0, PLAIN, NO_TEXTS, LAST);
}

inline std::string elem_line(int dbid, int mtype, const char *mode = "755")
{
    return "elem " + std::to_string(dbid) + " mtype=" + std::to_string(mtype) + " oid=" + oid_text(dbid) +
           " main=" + std::to_string(dbid + 1) + " mode=" + mode + "\n" + "branch " + std::to_string(dbid + 1) +
           " oid=" + oid_text(dbid + 1) + " elem=" + std::to_string(dbid) + " type=3\n";
}

inline std::string ver_line(int dbid, int branch, int num, int mtype, const char *mode = "755")
{
    return "ver " + std::to_string(dbid) + " oid=" + oid_text(dbid) + " branch=" + std::to_string(branch) +
           " num=" + std::to_string(num) + " mtype=" + std::to_string(mtype) + " mode=" + mode + "\n";
}

// Replica "a"'s records (its own line takes root=100).
inline std::string replica_records()
{
    std::string f = "obj 3 mtype=14 oid=" + oid_text(3) + " name=main\n";
    f += elem_line(100, 2) + ver_line(102, 101, 0, 3) + ver_line(103, 101, 1, 3);
    f += elem_line(110, 2) + ver_line(112, 111, 0, 3);
    f += elem_line(200, 2) + ver_line(202, 201, 0, 3);
    f += elem_line(210, 5, "644") + ver_line(212, 211, 0, 8, "644");
    f += elem_line(120, 5, "644") + ver_line(122, 121, 0, 8, "644") + ver_line(123, 121, 1, 8, "644");
    for (int e : {140, 160, 170, 180, 190})
        f += elem_line(e, 5, "644") + ver_line(e + 2, e + 1, 0, 8, "644");
    f += "entry 102 d 110\nentry 103 d 110\n";
    f += "entry 112 e 200\nentry 202 x 210\n";
    f += "entry 112 f 120\nentry 112 co 140\nentry 112 new 160\nentry 112 gone 170\n";
    f += "entry 112 none1 180\nentry 112 wo 190\n";
    f += "view 60 uuid=" + cmtest::VIEW + "\n";
    f += "ckout 140 branch=141 ver=142 view=" + cmtest::VIEW + "\n";
    f += "ckout 160 branch=161 ver=162 view=" + cmtest::VIEW + "\n";
    return f;
}

// Replica "a" whole, as the double's fixture.
inline std::string replica_fixture() { return vobtest::replica_line("a", UUID_A, "root=100") + replica_records(); }

class LookupSite : public vobtest::LookupSite {
protected:
    void SetUp() override
    {
        vobtest::LookupSite::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(0, mkdir((host / "log").c_str(), 0755));
        ASSERT_EQ(0, mkdir((view / ".s").c_str(), 0755));
        ASSERT_NE(nullptr, getcwd(old_cwd, sizeof old_cwd));
        setenv("VELLUMHOME", VLM_BIN_DIR "/..", 1);
        ASSERT_EQ(0, tbs_str_to_uuid(cmtest::VIEW.c_str(), &lensd.view_uuid));
        ctx.bld_rec = &bldr_state.bldr_default_bld_rec;
        ctx.rpc_level = VIEW_RPC_LEVEL_CURRENT;
        ctx.creds.user = credutl_uid_to_sid((int)getuid());
        ctx.creds.group = credutl_gid_to_sid((int)getgid());
    }

    void TearDown() override
    {
        cap.stop();
        imsg_set_trace_verbosity(0);
        vob_tab_reset();
        cache_reset_all();
        view_cm_release();
        (void)view_db_close();
        (void)db_state_file_close();
        if (old_cwd[0] != '\0') {
            EXPECT_EQ(0, chdir(old_cwd));
        }
        vobtest::LookupSite::TearDown();
    }

    // The view database as the builder leaves it, before the engine starts:
    // fn(builder, cover inode of directory "d" (element 110), view-database
    // record of the replica).
    template <typename Fn> void build_db(Fn fn)
    {
        vlmtest::ViewDbBuilder b(view.path(), host.path());
        const int32_t vdb = b.vob(uuid_of(UUID_A), sysutl_myhostname(), (dir / "stg").c_str());
        const int32_t d = b.cover(vdb, oid_of(110), 2);
        fn(b, d, vdb);
        b.commit();
        built = true;
    }

    // Starts the double (global: lines before replica "a", such as another
    // replica's), installs the spec (none when rules is empty) and opens the
    // replica's entry.
    void start(const std::string &rules = default_rules(), int count = 3, const std::string &extra = "",
               const std::string &global = "")
    {
        ASSERT_EQ(0, chdir(view.path().c_str()));
        if (!rules.empty())
            vlmtest::write_file(view / ".compiled_spec", cmtest::spec(12, count, rules));
        if (!built)
            vlmtest::write_file(view / ".new_db", "");
        int created = 0;
        ASSERT_EQ(0, view_db_init_int(&created));
        if (!rules.empty()) {
            ASSERT_EQ(0, view_cm_init()) << cap.err;
        }
        vobtest::LookupSite::start(replica_records() + extra, "root=100", global);
        ASSERT_EQ(0, vob_validate(vob));
        cap.start();
    }

    // Installing a spec closes every repository entry; a request finds and
    // validates its entry again first.
    void reinstall(const std::string &rules, int count)
    {
        vlmtest::write_file(view / ".compiled_spec", cmtest::spec(12, count, rules));
        ASSERT_EQ(0, view_cm_init()) << cap.err;
        const tbs_uuid_t u = uuid_of(UUID_A);
        tbs_status_t st = 0;
        vob = vob_find(&u, &st);
        ASSERT_NE(nullptr, vob) << st;
        ASSERT_EQ(0, vob_validate(vob));
    }

    // The selected root directory version.
    cache_obj *root()
    {
        tbs_status_t st = -1;
        int tv = 0;
        cache_obj *r = lookup_root(&ctx, vob, 0, &tv, &st);
        EXPECT_EQ(0, st);
        return r;
    }

    // lookup_name, its status in *st (and its state in *state).
    cache_obj *name(cache_obj *dir, const char *n, tbs_status_t *st, view_name_state_t *state = nullptr)
    {
        view_name_state_t s = 0;
        int tv = 0;
        cache_obj *o = lookup_name(&ctx, dir, n, &s, &tv, st);
        if (state != nullptr)
            *state = s;
        return o;
    }

    // Resolves a path of names from the root; NULL when a step fails.
    cache_obj *walk(std::initializer_list<const char *> names)
    {
        cache_obj *cur = root();
        for (const char *n : names) {
            if (cur == nullptr)
                return nullptr;
            tbs_status_t st = 0;
            cache_obj *next = name(cur, n, &st);
            EXPECT_EQ(0, st) << n;
            obj_free(cur);
            cur = next;
        }
        return cur;
    }

    size_t log_size() const { return repo->log_lines().size(); }

    vlmtest::TempDir view;
    char old_cwd[4096] = {};
    view_call_ctx ctx{};
    bool built = false;
    cmtest::Captured cap;
};

// Releases a cached object at the end of a scope.
using held = obj_held;

// A writable view owned by root and open to everybody, for the operations'
// tests; objects kept with keep() are released at the end of each test.
class OpsSite : public LookupSite {
protected:
    void SetUp() override
    {
        LookupSite::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        lensd.view_sid_creds = credutl_sid_credentials_t{};
        lensd.view_sid_creds.user = credutl_uid_to_sid(0);
        lensd.view_mode = 0777;
        lensd.view_workspace = 0;
        lensd.view_readonly = 0;
    }
    void TearDown() override
    {
        for (cache_obj *o : objs)
            obj_free(o);
        objs.clear();
        lensd.view_workspace = 0;
        lensd.view_readonly = 0;
        LookupSite::TearDown();
    }

    cache_obj *keep(cache_obj *o)
    {
        if (o != nullptr)
            objs.push_back(o);
        return o;
    }

    std::vector<cache_obj *> objs;
};

} // namespace lookuptest
