// A view database with something of every kind a dump carries (texts longer
// than their inline areas, blanks, colons and newlines in names, an inode
// over 4 GiB, 34-byte SIDs, config records with a sub-object, load scopes,
// loaded objects with links), and helpers to run lensexport_12 on it.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/ks/cred/credutl.h"
#include "tests/view/server/db/view_db_fixture.h"

namespace dumptest {

using viewdbtest::oid_n;
using viewdbtest::uuid_n;

// Builds the input for the dump tests and drives the dump and load steps. The text helpers turn
// numbers and ids into strings, so that tests can compose dump lines and compare records as text.
// A test creates the database, may fill it with build_fixture, closes it, and calls reload, which
// leaves the loaded database closed for the test to open. Numbers are written as lowercase hex
// without a prefix, so 20 becomes 14.
inline std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%x", v);
    return b;
}
inline std::string id_text(const tbs_uuid_t &id)
{
    char b[TBS_UUID_STR_LEN];
    return tbs_uuid_to_str(&id, b);
}
inline std::string id_text(const tbs_oid_t &id)
{
    char b[TBS_UUID_STR_LEN];
    return tbs_oid_to_str(&id, b);
}
inline std::string sid_text(const credutl_sid_t &s)
{
    char b[CREDUTL_SID_STR_LEN];
    return credutl_sid_to_str_raw(&s, b);
}
// A SID of all 34 bytes.
inline credutl_sid_t big_sid(int seed)
{
    // Seed 1 passes 0x41 and seed 2 passes 0x42, so the owner and group SIDs made in fill start
    // from different values.
    credutl_sid_t s = viewdbtest::sid_of(34, 0x40 + seed);
    s.type = CREDUTL_SID_TYPE_OTHER;
    return s;
}

// The start time in a dump file's Ver line.
inline uint32_t start_time_of(const std::string &dump)
{
    unsigned v = 0, n = 0, t = 0;
    // The time is read as hex, so "Ver 5 0 3e8" gives 1000; text that does not begin this way
    // leaves t at 0.
    sscanf(dump.c_str(), "Ver %u %u %x", &v, &n, &t);
    return t;
}
// The dump with its first line's start time blanked.
inline std::string without_start_time(const std::string &dump)
{
    size_t nl = dump.find('\n');
    // The start time is the last field of the first line, so the search runs back from the
    // newline: "Ver 5 0 1" becomes "Ver 5 0 *". The first line must therefore end in a newline.
    size_t sp = dump.rfind(' ', nl);
    return dump.substr(0, sp) + " *" + dump.substr(nl);
}

const std::string VOB1_NAME = "host a:/vobs/with:colon\nand blank";

class DumpTest : public viewdbtest::ViewDbTest {
protected:
    static std::string dumper() { return vlmtest::program_path("lensexport_12"); }
    vlmtest::RunResult run_dumper(const std::vector<std::string> &env = {})
    {
        return vlmtest::run_program({dumper(), view_.path()}, env);
    }

    // Fills the open database (in one write transaction).
    void build_fixture()
    {
        ASSERT_EQ(in_trans(1, [&] { return fill(); }), 0);
    }

    // Moves the database aside as a requested dump does and loads the dump
    // in its place; closed after.
    void reload()
    {
        // The order matters: the old database leaves its place, the state becomes dumped, and only
        // then does the load run. Callers close the database beforehand. A failed ASSERT here ends
        // reload but not the calling test.
        ASSERT_EQ(rename(path("db").c_str(), path("db.dumped").c_str()), 0);
        ASSERT_EQ(db_state_file_open(), 0);
        ASSERT_EQ(db_state_change(db_state_t::dumped), 0);
        tbs_status_t st = 0;
        std::string err = vlmtest::stderr_of([&] { st = db_load_db(); });
        ASSERT_EQ(st, 0) << err;
        ASSERT_EQ(db_close_db(), 0);
    }

private:
    static tbs_fstat_db_t fstat(tbs_ftype_t type, tbs_fmode_t mode, uint64_t size)
    {
        tbs_fstat_db_t fs = viewdbtest::fstat_of(type, mode);
        fs.size = size;
        // Each time gets its own pair of values, so two of them being mixed up would show.
        fs.atime = {100, 1};
        fs.mtime = {200, 2};
        fs.ctime = {300, 3};
        fs.xtime = {400, 4};
        return fs;
    }

    // st keeps the first failure: every later database call is guarded by st == 0, so nothing is
    // built on a step that failed, and that status is returned to the transaction.
    tbs_status_t fill()
    {
        int32_t vob1 = 0, vob2 = 0;
        tbs_uuid_t u1 = uuid_n(1), u2 = uuid_n(2);
        tbs_status_t st = db_vob_create(&u1, VOB1_NAME.c_str(), &vob1);
        if (st == 0)
            st = db_vob_create(&u2, ("host b:" + std::string(300, 'v')).c_str(), &vob2);
        if (st == 0)
            st = db_vob_set_setwork_flag(vob1, 1);
        if (st == 0)
            st = db_vob_set_hlink_flag(vob2, 1);

        struct Obj {
            uint32_t n;
            int32_t mtype;
            tbs_ftype_t type;
            tbs_fmode_t mode;
            uint64_t size;
            std::string text;
        };
        // Object 3 has 5ull << 30 = 5368709120 bytes, past the 4294967296 that 32 bits can count.
        const Obj objs[] = {
            {1, 2, (tbs_ftype_t)2, 0x1ed, 0, ""},
            {2, 19, (tbs_ftype_t)2, 0x1ed, 89, std::string(150, 'c')},
            {3, 19, (tbs_ftype_t)1, 0x1a4, 5ull << 30, "s/00/" + std::string(140, 'f')},
            {4, 7, (tbs_ftype_t)5, 0x1ff, 23, "link target with blanks"},
            {5, 21, (tbs_ftype_t)1, 0x1a4, 10, ""},
            {6, 21, (tbs_ftype_t)1, 0x1a4, 20, ""},
        };
        // Indexed by object number, which starts at 1, so six objects need seven slots and slot 0
        // stays 0. A seventh object needs a larger array.
        int32_t dbid[7] = {};
        for (const Obj &ob : objs) {
            tbs_oid_t oid = oid_n(ob.n);
            tbs_fstat_db_t fs = fstat(ob.type, ob.mode, ob.size);
            if (ob.n == 3) {
                fs.usid = big_sid(1);
                fs.gsid = big_sid(2);
            }
            if (st == 0)
                st = db_inode_create(vob1, &oid, &fs, ob.mtype, &dbid[ob.n], nullptr);
            // Objects 1 and 2 have type 2 and become directories here, before the names below are
            // linked into them.
            if (st == 0 && ob.type == 2)
                st = db_dir_create(dbid[ob.n]);
            if (st == 0 && !ob.text.empty())
                st = db_inode_write_text(dbid[ob.n], ob.text.c_str());
        }
        // dir and target are object numbers, turned into record ids through dbid; target 0 stands
        // for no target, as in the whiteout name.
        struct Name {
            int dir;
            std::string name;
            int target;
            uint32_t flags;
        };
        const Name names[] = {
            {1, "sub dir", 2, 0},
            {1, "new\nline", 3, 0},
            {1, "colon:name", 4, 0},
            {1, std::string(100, 'n'), 5, 0},
            {1, "gone me", 0, DB_NAME_WHITEOUT | DB_NAME_WHITEOUT2},
            {2, "d o", 6, 0},
        };
        for (const Name &nm : names) {
            tbs_fstat_db_t dfs, fs;
            if (st == 0)
                st = db_link(dbid[nm.dir], nm.name.c_str(), nm.target ? dbid[nm.target] : 0, nm.flags, &dfs, &fs, 1,
                             nullptr, nullptr);
        }

        // Config records: one of a sub-object, and one that names it.
        tbs_oid_t o5 = oid_n(5), o6 = oid_n(6);
        tbs_cr_compressed_t sub{2, 3, const_cast<char *>("sub")}, parent{1, 6, const_cast<char *>("parent")};
        // The sub-object's record is created first because the parent's call below passes its OID,
        // o6.
        if (st == 0)
            st = db_cr_create(&o6, &u1, 1, nullptr, 0, &sub, 0, 0);
        if (st == 0)
            st = db_cr_create(&o5, &u1, 1, &o6, 1, &parent, 0, 0);
        if (st == 0)
            st = db_cr_add_vob_ref(&o5, 1, &u2);

        // Freeze records, scopes and loaded objects.
        tbs_timeval_t gen_time{1000, 2};
        if (st == 0)
            st = db_frz_ws_set_state(1, 5, nullptr);
        if (st == 0)
            st = db_frz_ws_set_gen(3, &gen_time, 1);
        // Zeroed so that the second scope, which sets only an OID and a name, is stored with zero
        // uuid, word and flags.
        view_frz_load_scope_info_t scopes[2] = {};
        scopes[0].load_scope_oid = oid_n(40);
        snprintf(scopes[0].name, sizeof scopes[0].name, "my scope: a");
        scopes[0].uuid = uuid_n(41);
        scopes[0].word = 7;
        scopes[0].flags = 3;
        scopes[1].load_scope_oid = oid_n(42);
        snprintf(scopes[1].name, sizeof scopes[1].name, "%s", std::string(300, 's').c_str());
        for (auto &s : scopes)
            if (st == 0)
                st = db_frz_ws_set_load_scope_info(&s.load_scope_oid, s.name, &s.uuid, &s);
        db_frz_wso_info_t w1 = viewdbtest::wso_info(1), w2 = viewdbtest::wso_info(2);
        snprintf(w1.dir_pname, sizeof w1.dir_pname, "%s", std::string(300, 'p').c_str());
        snprintf(w1.item_name, sizeof w1.item_name, "item one");
        // Names the first scope stored above, so this object belongs to a scope that the dump also
        // carries.
        w1.load_scope_oid = oid_n(40);
        w1.slink_replica_uuid = uuid_n(2);
        w1.slink_elem_oid = oid_n(50);
        w1.slink_ver_oid = oid_n(51);
        // This is 4886718345, which does not fit in 32 bits.
        w1.size = 0x123456789ull;
        w1.flags = 9;
        snprintf(w2.dir_pname, sizeof w2.dir_pname, "top dir");
        snprintf(w2.item_name, sizeof w2.item_name, "%s", std::string(200, 'i').c_str());
        for (db_frz_wso_info_t *w : {&w1, &w2})
            if (st == 0)
                st = db_frz_ws_set_info(w->dir_pname, w->item_name, w);
        return st;
    }
};

} // namespace dumptest
