// A view storage directory of its own for each view database test, with the
// build tree as the installation that holds the dictionary, and helpers to
// look at what the engine stored.
#pragma once

#include <stdint.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/tessel_int.h"
#include "lib/view/server/db/view_kind.h"
#include "tests/support/env_guard.h"
#include "tests/support/hostdata_fixture.h"
#include "tests/support/testutil.h"

namespace viewdbtest {

inline tbs_uuid_t uuid_n(uint32_t n)
{
    tbs_uuid_t u{};
    u.time_low = 0x1000 + n;
    u.node[5] = (uint8_t)n;
    return u;
}

inline tbs_oid_t oid_n(uint32_t n)
{
    tbs_oid_t o{};
    o.time_low = 0x2000 + n;
    o.node[0] = (uint8_t)(n >> 8);
    return o;
}

// Equality of ids held by value.
inline bool same_id(const tbs_oid_t &a, const tbs_oid_t &b) { return tbs_oid_eq(&a, &b); }

// A security id of len bytes: the length, then seed, seed + 1, ...
inline credutl_sid_t sid_of(int len, int seed)
{
    credutl_sid_t s{};
    auto *b = reinterpret_cast<uint8_t *>(&s);
    b[0] = (uint8_t)len;
    for (int i = 1; i < len; ++i)
        b[i] = (uint8_t)(seed + i - 1);
    return s;
}

// A file status of a type and mode, one link, 10-byte SIDs.
inline tbs_fstat_db_t fstat_of(tbs_ftype_t type, tbs_fmode_t mode)
{
    tbs_fstat_db_t fs{};
    fs.type = type;
    fs.mode = mode;
    fs.nlink = 1;
    fs.usid = sid_of(10, 0x20);
    fs.gsid = sid_of(10, 0x30);
    return fs;
}

// A second name with the hash of `name`: its prefix and two chosen bytes.
inline std::string same_hash_as(const std::string &name)
{
    std::string prefix = name.substr(0, name.size() - 2);
    uint32_t want = db_hash_name(name.c_str());
    for (int a = 33; a < 127; ++a)
        for (int b = 33; b < 127; ++b) {
            std::string s = prefix + (char)a + (char)b;
            if (s != name && db_hash_name(s.c_str()) == want)
                return s;
        }
    return "";
}

// A loaded object's record: replica uuid_n(1), directory element oid_n(100 + n),
// element oid_n(200 + n), version oid_n(300 + n), scope "Automatic", file
// type 1, mtime 1000, attribute 7, rule -7, last visit 3, last change 4.
inline db_frz_wso_info_t wso_info(uint32_t n)
{
    db_frz_wso_info_t info{};
    info.replica_uuid = uuid_n(1);
    info.dir_elem_oid = oid_n(100 + n);
    info.elem_oid = oid_n(200 + n);
    info.ver_oid = oid_n(300 + n);
    info.load_scope_oid = AUTOMATIC_LOAD_SCOPE_OID;
    info.ftype = 1;
    info.mtime = 1000;
    info.attr = 7;
    info.rule = -7;
    info.last_visited = 3;
    info.last_modified_gn = 4;
    return info;
}

// Lower-case hex of n bytes.
inline std::string hex_of(const void *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = static_cast<const uint8_t *>(p)[i];
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

class ViewDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The build tree is an installation tree (bin/, etc/), unless the
        // environment names another.
        const char *home = getenv("VELLUMHOME");
        const std::string install = home != nullptr ? home : VLM_BIN_DIR "/..";
        env_.set("VELLUMHOME", install.c_str());
        // Internal errors are logged under the host-data directory (the
        // process's: it is found once; a fixed one on this machine would win).
        mkdir((host_.path() + "/log").c_str(), 0777);
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(view_.path().c_str()), 0);
        ASSERT_EQ(mkdir(".s", 0777), 0);
    }

    void TearDown() override
    {
        if (old_cwd_[0] == '\0')
            return; // SetUp went no further (the test ran elsewhere)
        if (tessel_db_trans_state == DB_TRANS_WRITE)
            db_trans_abort(1);
        else if (tessel_db_trans_state == DB_TRANS_READ)
            db_trans_abort(0);
        (void)db_close_db(); // teardown
        (void)db_state_file_close(); // teardown
        db_state_idle_ms = 10000;
        EXPECT_EQ(chdir(old_cwd_), 0);
    }

    // A new database as the view operations make one: state file, schema
    // files, open, initial records, state 'm'.
    void create_db()
    {
        ASSERT_EQ(db_state_file_open(), 0);
        ASSERT_EQ(db_init_schema(12), 0);
        ASSERT_EQ(db_open_db(0, 512), 0);
        ASSERT_EQ(db_init_db(), 0);
        ASSERT_EQ(db_state_change(db_state_t::created), 0);
        ASSERT_EQ(db_state_change(db_state_t::modified), 0);
    }

    // Runs fn inside a transaction and ends it; the status of fn.
    template <typename Fn> tbs_status_t in_trans(int write, Fn fn)
    {
        tbs_status_t st = db_trans_start(write);
        if (st != 0)
            return st;
        st = fn();
        if (st == 0)
            st = db_trans_end(write);
        else
            db_trans_abort(write);
        return st;
    }

    std::string path(const std::string &name) const { return view_.path() + "/" + name; }
    // Puts the database in a state the way a crash or an operator leaves it,
    // whatever the state was: the state file written and read again.
    void put_state(const std::string &line)
    {
        vlmtest::write_file(path("view_db.state"), line);
        ASSERT_EQ(db_state_file_open(), 0);
    }

    // A repository record of replica uuid_n(n), in the open write transaction.
    int32_t make_vob(uint32_t n)
    {
        tbs_uuid_t u = uuid_n(n);
        int32_t dbid = 0;
        EXPECT_EQ(db_vob_create(&u, ("host:/vobs/" + std::to_string(n)).c_str(), &dbid), 0);
        return dbid;
    }

    vlmtest::EnvGuard env_;
    vlmtest::TempDir view_;
    vlmtest::HostDataScope host_;
    char old_cwd_[4096] = {};
};

// A new database with a write transaction open, for the loaded-object
// tests; the view-kind flags a test sets are cleared after it.
class LoadedViewDbTest : public ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        create_db();
        ASSERT_EQ(db_trans_start(1), 0);
    }

    void TearDown() override
    {
        view_is_automaticview = 0;
        view_ws_uses_slinks = 0;
        ViewDbTest::TearDown();
    }
};

// Addresses of every live record of a type, in record order.
inline std::vector<int32_t> records_of(int rectype)
{
    std::vector<int32_t> out;
    for (int st = dt_recfrst(rectype, &view_db_task, VDB); st == S_OKAY; st = dt_recnext(&view_db_task, VDB)) {
        int32_t dba = 0;
        EXPECT_EQ(dt_crget(&dba, &view_db_task, VDB), S_OKAY);
        out.push_back(dba);
    }
    return out;
}

// Reads the record at dba into rec.
template <typename Rec> Rec read_rec(int32_t dba)
{
    Rec rec{};
    EXPECT_EQ(dt_crset(&dba, &view_db_task, VDB), S_OKAY);
    EXPECT_EQ(dt_recread(&rec, &view_db_task, VDB), S_OKAY);
    return rec;
}

} // namespace viewdbtest
