// View database open, initialisation and close: a new database's files and
// records, the dictionary against the schema's numbers and layouts, schema
// checks, cache sizes and options, close, engine-failure reports.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/proc/date.h"
#include "runtime/ct/dbxtrn.h"
#include "tests/view/server/db/view_db_fixture.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using viewdbtest::read_rec;
using viewdbtest::records_of;

namespace {

// Names the suite; the fixture supplies create_db, path and the temporary view. Tests that need no
// view database use plain TEST under other suite names instead.
class DbOpen : public viewdbtest::ViewDbTest {};

// Masks off the file type, so a regular file with st_mode 0100640 comes back as 0640. When stat
// fails, the expectation records it and the zeroed struct makes the result 0.
mode_t mode_of(const std::string &p)
{
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

mode_t process_umask()
{
    // POSIX offers no plain read of the umask: setting one returns the old value, so a throwaway
    // 022 goes in and the second call restores the original. A file created by another thread
    // between the two calls would get the 022 mask.
    mode_t m = umask(022);
    umask(m);
    return m;
}

} // namespace

// Checks the files on disk first, then the global open state, then the records inside one
// transaction. The five records are one free-space extent, one state, one generation and two load
// scopes, so the total catches a stray record of another type while the later blocks check each
// kind.
TEST_F(DbOpen, NewDatabaseFilesAndExactlyFiveRecords)
{
    // Taken before the create, so it is a lower bound for the time stored in the first generation
    // record.
    struct timeval before;
    date_get_timeval(&before);
    create_db();

    EXPECT_EQ(mode_of(path("db")), 0700u) << "the owner's alone, whatever the umask";
    EXPECT_EQ(mode_of(path("db/view_db.dbd")), 0640u);
    EXPECT_EQ(vlmtest::read_file(path("db/view_db_schema_version")), "12");
    // The view gets a byte-for-byte copy of the dictionary the build produced, found in etc/
    // beside the bin directory.
    EXPECT_EQ(vlmtest::read_file(path("db/view_db.dbd")), vlmtest::read_file(VLM_BIN_DIR "/../etc/view_db.dbd"));
    // Unlike the two modes above, this one follows the umask: 0700 loses whatever bits the process
    // masks. With 022 it stays 0700, with 0277 it would be 0500.
    EXPECT_EQ(mode_of(path(".s/view_db.crs_file")), 0700 & ~process_umask());
    EXPECT_EQ(vlmtest::read_file(path(".s/view_db.crs_file")), "");
    EXPECT_EQ(db_open, 1);
    EXPECT_EQ(cur_db_schema_version, 12);

    // The scans and searches below run between this start and the db_trans_end at the bottom; an
    // ASSERT failing in between leaves the test with the transaction still open.
    ASSERT_EQ(db_trans_start(0), 0);
    size_t total = 0;
    // Relies on the record types being consecutive numbers from DB_VOB to DB_WS_FRZ_GN. The system
    // record is left out of the sum because it is the owner of sets, not one of the five data
    // records.
    for (int rt = DB_VOB; rt <= DB_WS_FRZ_GN; ++rt)
        if (rt != DB_SYSTEM)
            total += records_of(rt).size();
    EXPECT_EQ(total, 5u);

    auto free_space = records_of(DB_CR_FREE);
    ASSERT_EQ(free_space.size(), 1u);
    auto ext = read_rec<db_cr_free_t>(free_space[0]);
    // Read as two 32-bit halves, 0x7FFFFFFF and 0xFFFFFFFF make 2^63 - 1, the largest signed
    // 64-bit value. Starting at offset 0, the single extent covers the whole range, so nothing is
    // allocated yet.
    EXPECT_EQ(ext.len.high, 2147483647u);
    EXPECT_EQ(ext.len.low, 0xFFFFFFFFu);
    EXPECT_EQ(db_u64_get(ext.offset), 0u);

    // The state and generation records hang off the system record, which the
    // open made the sets' owner: a first-member search finds them.
    ASSERT_EQ(dt_findfm(WS_FRZ_STATES, &view_db_task, VDB), S_OKAY);
    db_ws_frz_state_t state{};
    ASSERT_EQ(dt_recread(&state, &view_db_task, VDB), S_OKAY);
    EXPECT_EQ(state.value, 0);
    EXPECT_EQ(state.last_visited, 1u);
    ASSERT_EQ(dt_findfm(WS_FRZ_GNS, &view_db_task, VDB), S_OKAY);
    db_ws_frz_gn_t gn{};
    ASSERT_EQ(dt_recread(&gn, &view_db_task, VDB), S_OKAY);
    EXPECT_EQ(gn.number, 1u);
    EXPECT_EQ(gn.kind, 0);
    // time[0] holds seconds and time[1] the microseconds, hence the bound of 1000000 on the
    // latter. The 60 seconds of slack let a slow machine pass.
    EXPECT_GE(gn.time[0], before.tv_sec);
    EXPECT_LE(gn.time[0], before.tv_sec + 60);
    EXPECT_LT(gn.time[1], 1000000);

    auto scopes = records_of(DB_LOAD_SCOPE);
    ASSERT_EQ(scopes.size(), 2u);
    // The order matters: scopes[i] is compared with want[i], so Automatic has to be the first
    // record returned and Override-Hidden the second.
    const std::pair<const tbs_oid_t *, std::string> want[] = {{&AUTOMATIC_LOAD_SCOPE_OID, "Automatic"},
                                                             {&OVERRIDE_HIDDEN_LOAD_SCOPE_OID, "Override-Hidden"}};
    for (size_t i = 0; i < 2; ++i) {
        auto ls = read_rec<db_load_scope_t>(scopes[i]);
        EXPECT_TRUE(tbs_oid_eq(&ls.oid, want[i].first));
        EXPECT_TRUE(tbs_uuid_eq(&ls.uuid, &TBS_UUID_NULL));
        // The string is built from name_len rather than a terminator, so a wrong stored length
        // fails here even when the characters are right.
        EXPECT_EQ(std::string(ls.name, ls.name_len), want[i].second);
        // The stored hash must agree with db_hash_name on the same text, since a lookup by name
        // goes through the LOAD_SCOPE_NAME_HASH key and would miss the record otherwise.
        EXPECT_EQ((uint32_t)ls.name_hash, db_hash_name(want[i].second.c_str()));
        EXPECT_EQ(ls.name_ovfl, 0);
        EXPECT_EQ(ls.word, 0u);
        EXPECT_EQ(ls.flags, 1u);
        // Found by their keys.
        ASSERT_EQ(dt_keyfind(LOAD_SCOPE_OID, want[i].first, &view_db_task, VDB), S_OKAY);
        ASSERT_EQ(dt_keyfind(LOAD_SCOPE_NAME_HASH, &ls.name_hash, &view_db_task, VDB), S_OKAY);
    }
    // The printed form is 8 + 1 + 8 + 1 + 4 + 1 + 17 = 40 characters, 41 with the terminator, so
    // 48 is enough. Pinning the text guards the constants themselves, which the comparison above
    // would not notice changing on both sides.
    char text[48];
    EXPECT_STREQ(tbs_oid_to_str(&AUTOMATIC_LOAD_SCOPE_OID, text), "7435cff0.95a811e3.0000.00:00:00:00:00:00");
    EXPECT_STREQ(tbs_oid_to_str(&OVERRIDE_HIDDEN_LOAD_SCOPE_OID, text), "84e1d1c9.e42111e4.0000.00:00:00:00:00:00");
    EXPECT_EQ(db_trans_end(0), 0);
}

// Every field number of the schema lands at the offset and width of the
// record structures, and the keys and sets are the schema's.
TEST_F(DbOpen, DictionaryMatchesSchemaNumbersAndLayouts)
{
    create_db();
    // Pairs a schema field number with the place the C structure gives it; the loop further down
    // compares both with the dictionary in memory.
    struct Field {
        int number;
        size_t offset, size;
    };
// sizeof does not evaluate its operand, so the null pointer is never dereferenced. Nested members
// such as fstat.type give an offset from the start of the whole record, which is what the
// dictionary stores for a field within a group.
#define F(num, type, member) Field{num, offsetof(type, member), sizeof(((type *)nullptr)->member)}
    const Field fields[] = {
        F(REPLICA_UUID, db_vob_t, replica_uuid), F(VOB_REF_CNT, db_vob_t, ref_cnt),
        F(VOB_GEN_NUM, db_vob_t, gen_num), F(VOB_BYTES_DBA, db_vob_t, bytes_dba), F(VOB_FLAGS, db_vob_t, flags),
        F(VOB_NAME_LEN, db_vob_t, name_len), F(VOB_NAME, db_vob_t, name), F(DIR_RESERVED, db_dir_t, reserved),
        F(DIR_ENT_DIR_DBA, db_dir_ent_t, dir_dba), F(DIR_ENT_NAME_HASH, db_dir_ent_t, name_hash),
        F(DIR_ENT_OFFSET, db_dir_ent_t, offset), F(DIR_ENT_NAME_STATE, db_dir_ent_t, name_state),
        F(DIR_ENT_BYTES_DBA, db_dir_ent_t, bytes_dba), F(DIR_ENT_NAME_LEN, db_dir_ent_t, name_len),
        F(DIR_ENT_NAME, db_dir_ent_t, name), F(INODE_VOB_DBA, db_inode_t, vob_dba), F(INODE_OID, db_inode_t, oid),
        F(INODE_FSTAT, db_inode_t, fstat), F(INODE_FSTAT_TYPE, db_inode_t, fstat.type),
        F(INODE_FSTAT_SIZE_HIGH, db_inode_t, fstat.size_high),
        F(INODE_FSTAT_EVTIME_USEC, db_inode_t, fstat.evtime_usec),
        F(INODE_FSTAT_USID_BYTES_DBA, db_inode_t, fstat.usid_bytes_dba),
        F(INODE_FSTAT_GSID_LEN, db_inode_t, fstat.gsid_len), F(INODE_FSTAT_USID, db_inode_t, fstat.usid),
        F(INODE_FSTAT_GSID, db_inode_t, fstat.gsid), F(INODE_MTYPE, db_inode_t, mtype),
        F(INODE_GEN_NUM, db_inode_t, gen_num), F(INODE_TEXT_BYTES_DBA, db_inode_t, text_bytes_dba),
        F(INODE_TEXT_LEN, db_inode_t, text_len), F(INODE_TEXT, db_inode_t, text),
        F(CR_PARENT_REF_CNT, db_cr_t, parent_ref_cnt), F(CR_CRC, db_cr_t, crc), F(CR_OFFSET, db_cr_t, offset),
        F(CR_TYPE, db_cr_t, type), F(CR_LEN, db_cr_t, len), F(DO_REPLICA_UUID, db_do_t, replica_uuid),
        F(DO_OID, db_do_t, oid), F(DO_SESSION_HOLD, db_do_t, session_hold), F(SUB_DO_OIDS, db_sub_do_t, oids),
        F(UNELEVATED_REPLICA_UUID, db_unelevated_ref_t, replica_uuid), F(CR_FREE_LEN, db_cr_free_t, len),
        F(CR_FREE_OFFSET, db_cr_free_t, offset), F(BYTES_OWNER, db_bytes_t, owner), F(BYTES_DATA, db_bytes_t, bytes),
        F(BYTES_SMALL_DATA, db_bytes_small_t, bytes), F(BYTES_MED_DATA, db_bytes_med_t, bytes),
        F(WSO_DIR_PNAME_HASH, db_wso_dir_t, pname_hash), F(WSO_DIR_PNAME, db_wso_dir_t, pname),
        F(WSO_SLINK_ELEM_OID, db_wso_slink_t, elem_oid), F(WSO_SLINK_WSO_DBA, db_wso_slink_t, wso_dba),
        F(WSO_LOAD_SCOPE_OID, db_wso_t, load_scope_oid), F(WSO_SIZE_HIGH_AND_FLAGS, db_wso_t, size_high_and_flags),
        F(WSO_ITEM_NAME_HASH, db_wso_t, item_name_hash), F(WSO_DIR_DBA, db_wso_t, dir_dba),
        F(WSO_ITEM_NAME, db_wso_t, item_name), F(WS_FRZ_STATE_VALUE, db_ws_frz_state_t, value),
        F(WS_FRZ_LAST_VISITED, db_ws_frz_state_t, last_visited), F(LOAD_SCOPE_OID, db_load_scope_t, oid),
        F(LOAD_SCOPE_NAME_HASH, db_load_scope_t, name_hash), F(LOAD_SCOPE_FLAGS, db_load_scope_t, flags),
        F(LOAD_SCOPE_NAME, db_load_scope_t, name), F(WS_FRZ_GN_NUMBER, db_ws_frz_gn_t, number),
        F(WS_FRZ_GN_TIME, db_ws_frz_gn_t, time), F(WS_FRZ_GN_KIND, db_ws_frz_gn_t, kind),
    };
#undef F
    // db_global is the engine's table set, filled when the database is opened, which is why
    // create_db has to come first.
    const TASK &t = db_global;
    // Indexed by record type less RECMARK, so the order has to follow the schema. Slot 16 is 0
    // because that record carries no data and has no structure.
    const size_t sizes[] = {sizeof(db_vob_t),       sizeof(db_dir_t),           sizeof(db_dir_ent_t),
                            sizeof(db_inode_t),     sizeof(db_cr_t),            sizeof(db_do_t),
                            sizeof(db_sub_do_t),    sizeof(db_unelevated_ref_t), sizeof(db_cr_free_t),
                            sizeof(db_bytes_t),     sizeof(db_bytes_small_t),   sizeof(db_bytes_med_t),
                            sizeof(db_wso_dir_t),   sizeof(db_wso_slink_t),     sizeof(db_wso_t),
                            sizeof(db_ws_frz_state_t), 0,                       sizeof(db_load_scope_t),
                            sizeof(db_ws_frz_gn_t)};
    // These are ASSERTs because the loops below index sizes with 19 and sets with 8; a different
    // count would run past a table.
    ASSERT_EQ(t.size_rt, 19);
    ASSERT_EQ(t.size_st, 8);
    for (int r = 0; r < 19; ++r) {
        const RECORD_ENTRY &re = t.record_table[r];
        // rt_len counts the engine's record header as well, and rt_data is where the user data
        // starts, so the difference is comparable with sizeof, trailing padding included.
        EXPECT_EQ((size_t)(re.rt_len - re.rt_data), sizes[r]) << "record " << r;
    }
    EXPECT_EQ(t.record_table[DB_SYSTEM - RECMARK].rt_fdtot, -1);
    // Field numbers count every field of the records before.
    auto field_index = [&](int number) {
        // A field number packs the record and the position in it. For 3 * FLDMARK + 2, rec is 3
        // and idx is 2, and the entry is record 3's rt_fields plus 2 in the flat field table.
        int rec = number / FLDMARK, idx = number % FLDMARK;
        return t.record_table[rec].rt_fields + idx;
    };
    for (const Field &f : fields) {
        // fd_rec, fd_ptr and fd_len are checked against the number and the structure together, so
        // inserting or reordering a field on one side alone shows up here, with the field number
        // as the message.
        const FIELD_ENTRY &fe = t.field_table[field_index(f.number)];
        const RECORD_ENTRY &re = t.record_table[fe.fd_rec];
        EXPECT_EQ(fe.fd_rec, f.number / FLDMARK) << f.number;
        // fd_ptr is measured from the start of the record slot, header included; taking off
        // rt_data turns it into an offset within the structure.
        EXPECT_EQ((size_t)(fe.fd_ptr - re.rt_data), f.offset) << f.number;
        EXPECT_EQ((size_t)fe.fd_len, f.size) << f.number;
    }
    // Keys: (number, kind, compound).
    const std::tuple<int, char, bool> keys[] = {
        {REPLICA_UUID, UNIQUE, false},         {DIR_ENT_KEY, DUPLICATES, true},   {INODE_KEY, UNIQUE, true},
        {DO_OID, UNIQUE, false},               {DO_SESSION_HOLD, DUPLICATES, false}, {CR_FREE_LEN, DUPLICATES, false},
        {CR_FREE_OFFSET, UNIQUE, false},       {WSO_DIR_PNAME_HASH, DUPLICATES, false},
        {WSO_SLINK_ELEM_OID, DUPLICATES, false}, {WSO_DIR_ELEM_OID, DUPLICATES, false},
        {WSO_ELEM_OID, DUPLICATES, false},     {WSO_LOAD_SCOPE_OID, DUPLICATES, false},
        {WSO_WS_KEY, DUPLICATES, true},        {WSO_FRZ_KEY, DUPLICATES, true},
        {LOAD_SCOPE_OID, DUPLICATES, false},   {LOAD_SCOPE_NAME_HASH, DUPLICATES, false},
    };
    // Counts every keyed field in the dictionary. The loop after it visits just the 16 listed
    // keys, so without this count an extra key in the schema would go unnoticed.
    int key_fields = 0;
    for (int i = 0; i < t.size_fd; ++i)
        key_fields += t.field_table[i].fd_key != NOKEY;
    EXPECT_EQ(key_fields, (int)std::size(keys));
    for (auto [number, kind, compound] : keys) {
        const FIELD_ENTRY &fe = t.field_table[field_index(number)];
        EXPECT_EQ(fe.fd_key, kind) << number;
        // A compound key is a field entry of type COMKEY, made from other fields; a plain key
        // keeps the type of its own data.
        EXPECT_EQ(fe.fd_type == COMKEY, compound) << number;
    }
    // The bits of fd_flags from OPTKEYSHIFT upwards hold the optional key's number, and non-zero
    // marks the key as optional. Such a key is entered in the index on request, not with each new
    // record.
    EXPECT_NE(t.field_table[field_index(DO_SESSION_HOLD)].fd_flags >> OPTKEYSHIFT, 0) << "optional key";
    EXPECT_EQ(t.field_table[field_index(INODE_FSTAT)].fd_type, GROUPED);
    EXPECT_EQ(t.field_table[field_index(INODE_FSTAT_USID_BYTES_DBA)].fd_flags & STRUCTFLD, STRUCTFLD);
    // Sets: owner and members, all inserting after the last member.
    const std::pair<int, std::vector<int>> sets[] = {
        {DB_CR, {DB_DO}},        {DB_CR, {DB_SUB_DO}},        {DB_CR, {DB_UNELEVATED_REF}},
        {DB_BYTES, {DB_BYTES_SMALL, DB_BYTES_MED}},           {DB_DIR, {DB_DIR_ENT}},
        {DB_INODE, {DB_DIR, DB_DIR_ENT}}, {DB_SYSTEM, {DB_WS_FRZ_STATE}}, {DB_SYSTEM, {DB_WS_FRZ_GN}},
    };
    for (int s = 0; s < 8; ++s) {
        // Entry s of the set table must match entry s of the list above, so the list follows the
        // set numbers of the schema. Three sets share the owner DB_CR and differ in their member
        // alone.
        const SET_ENTRY &se = t.set_table[s];
        EXPECT_EQ(se.st_order, 'l') << s;
        // The tables hold record types as indexes from 0 while the DB_ constants start at RECMARK,
        // so it is added back before comparing.
        EXPECT_EQ(se.st_own_rt + RECMARK, sets[s].first) << s;
        // Has to stop the test on a mismatch: the loop below runs to st_memtot and would read past
        // the expected vector if the dictionary had more members.
        ASSERT_EQ(se.st_memtot, (int)sets[s].second.size()) << s;
        // A set's members lie next to each other in the member table from st_members on. DB_BYTES
        // and DB_INODE own sets with two member types, so their order counts too.
        for (int m = 0; m < se.st_memtot; ++m)
            EXPECT_EQ(t.member_table[se.st_members + m].mt_record + RECMARK, sets[s].second[m]) << s;
    }
    // Within the engine's default open-file limit, with room for the overflow log.
    EXPECT_LT(t.size_ft, MAX_OPEN_FILES);
}

// The dictionary is a stored format: existing views depend on every byte.
TEST_F(DbOpen, DictionaryGoldenChecksum)
{
    std::string dbd = vlmtest::read_file(VLM_BIN_DIR "/../etc/view_db.dbd");
    uint32_t crc = 0;
    // Folds the buffer into crc in place, so it must start from 0 to give the pinned value. An
    // intended schema change alters the size, the checksum and probably the schema version, and
    // all three expectations have to move together.
    fileutl_crc_buffer(dbd.data(), (unsigned)dbd.size(), &crc);
    EXPECT_EQ(dbd.size(), 7800u);
    EXPECT_EQ(crc, 0x4f0f1458u) << std::hex << crc;
    EXPECT_EQ(vlmtest::read_file(VLM_BIN_DIR "/../etc/view_db_schema_version"), "12");
}

// The names in a directory, sorted; empty when it cannot be read.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    // An unreadable directory yields an empty list, so the caller's comparison fails with a
    // readable difference instead of crashing on a null handle.
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order. Sorting by byte value means the expected lists in the callers
    // must be written in that order as well, e.g. lensmkhostdata, lensmkview, lensmount.
    std::sort(names.begin(), names.end());
    return names;
}

// `cmake --install` gives the tree the build made: the product's six
// programs and lensmount, the operator's view client and view-making script, etc/ and a
// systemd unit per server, and nothing else. The test servers, test drivers
// and build tools (a fuzzer among them, which runs until stopped) stay in
// the build tree's testbin/, out of both bin/ directories; the view client
// is testbin/viewwalk under the name the installation gives it.
TEST(DbInstall, InstalledTreeMatchesTheBuildTree)
{
    vlmtest::TempDir prefix;
    // Runs the real install step on the build tree, one level above the bin directory, with a
    // temporary prefix. It needs a finished build; on failure the program's error output becomes
    // the message.
    auto r = vlmtest::run_program({VLM_CMAKE, "--install", VLM_BIN_DIR "/..", "--prefix", prefix.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *f : {"etc/view_db.dbd", "etc/view_db_schema_version"})
        EXPECT_EQ(vlmtest::read_file(prefix / f), vlmtest::read_file(std::string(VLM_BIN_DIR "/../") + f)) << f;
    // Compared as an exact list with both the installed and the build tree's bin/, so a new
    // program must be added here, in sorted place.
    const std::vector<std::string> programs = {"hoistd",        "lensd",          "lensexport_10", "lensexport_11",
                                               "lensexport_12", "lensmkhostdata", "lensmkview",    "lensmount",
                                               "lensswitch",
                                               "lensview"};
    EXPECT_EQ(names_in(prefix.path()), (std::vector<std::string>{"bin", "etc", "lib", "share"}));
    EXPECT_EQ(names_in(prefix / "bin"), programs);
    EXPECT_EQ(names_in(prefix / "etc"), (std::vector<std::string>{"lensexport_10", "lensexport_11", "lensexport_12",
                                                                  "view_db.dbd", "view_db_schema_version"}));
    EXPECT_EQ(names_in(prefix / "lib"), std::vector<std::string>{"systemd"});
    EXPECT_EQ(names_in(prefix / "lib/systemd"), std::vector<std::string>{"system"});
    EXPECT_EQ(names_in(prefix / "lib/systemd/system"),
              (std::vector<std::string>{"hoistd@.service", "lensd@.service", "lensmount@.service"}));
    for (const std::string &p : programs) EXPECT_EQ(access((prefix / ("bin/" + p)).c_str(), X_OK), 0) << p;
    EXPECT_EQ(names_in(VLM_BIN_DIR), programs);
    // Compares whole contents, so an install step that changed the binary, such as stripping it or
    // rewriting its run path, would fail here.
    EXPECT_EQ(vlmtest::read_file(prefix / "bin/lensview"), vlmtest::read_file(vlmtest::tool_path("viewwalk")));
    EXPECT_EQ(vlmtest::read_file(prefix / "bin/lensmkview"), vlmtest::read_file(VLM_SOURCE_DIR "/scripts/mkview.sh"));
    EXPECT_EQ(vlmtest::read_file(prefix / "bin/lensmkhostdata"),
              vlmtest::read_file(VLM_SOURCE_DIR "/scripts/mkhostdata.sh"));
    // The units name the installation they are in.
    const std::string unit = vlmtest::read_file(prefix / "lib/systemd/system/lensd@.service");
    // The newlines at both ends make this match a complete line, so extra arguments or a longer
    // path fail. %f is left for systemd to expand to the instance name as a path.
    EXPECT_NE(std::string::npos, unit.find("\nExecStart=" + prefix.path() + "/bin/lensd %f\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("\nEnvironment=VELLUMHOME=" + prefix.path() + "\n")) << unit;
    // The lists above already keep these out of bin/; this confirms they were built and are
    // executable in their own directory.
    for (const char *tool : {"rpctestd", "ctcrash", "ctdict", "repotestd", "viewwalk", "viewdbfix"})
        EXPECT_EQ(access(vlmtest::tool_path(tool).c_str(), X_OK), 0) << tool;
}

// Damages the schema file in three ways, wrong number, empty and missing, and after each checks
// the status of the open and its message, then repairs the file and opens again.
TEST_F(DbOpen, SchemaFileChecks)
{
    create_db();
    // The database has to be closed first, because opening one that is already open does not read
    // the schema file.
    ASSERT_EQ(db_close_db(), 0);

    // Another schema: 1023 with its message unless quiet; transactions say so.
    vlmtest::write_file(path("db/view_db_schema_version"), "11");
    CaptureStderr();
    EXPECT_EQ(db_open_db(0, 512), TBS_ST_VIEWDB_NEEDS_REFORMAT);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Error: Wrong DB schema version 11, should be 12"));
    // A failed open leaves the database closed and keeps its status in db_open_fail_st, and that
    // is where the next db_trans_start gets the reason it returns.
    EXPECT_EQ(db_open, 0);
    EXPECT_EQ(db_open_fail_st, TBS_ST_VIEWDB_NEEDS_REFORMAT);
    EXPECT_EQ(db_trans_start(0), TBS_ST_VIEWDB_NEEDS_REFORMAT);
    CaptureStderr();
    // The first argument is the quiet flag: with 1 the status is the same but nothing is printed.
    EXPECT_EQ(db_open_db(1, 512), TBS_ST_VIEWDB_NEEDS_REFORMAT);
    EXPECT_EQ(GetCapturedStderr(), "");

    // No number: 1001 after the read message; no file: the errno's status.
    vlmtest::write_file(path("db/view_db_schema_version"), "");
    CaptureStderr();
    EXPECT_EQ(db_open_db(0, 512), TBS_ST_ERROR);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Unable to read file \"db/view_db_schema_version\""));
    // Here a transaction answers with the general 1008, not with the 1001 the open returned,
    // unlike the mismatch case above, where the open's own status comes through.
    EXPECT_EQ(db_trans_start(0), TBS_ST_LENSD_ERROR);
    int schema = 0;
    CaptureStderr();
    EXPECT_EQ(db_read_schema(&schema), TBS_ST_ERROR);
    GetCapturedStderr();
    unlink(path("db/view_db_schema_version").c_str());
    CaptureStderr();
    EXPECT_EQ(db_open_db(0, 512), tbs_errno2status(ENOENT));
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Unable to open file \"db/view_db_schema_version\""));

    // Written back, the database opens again; the schema file has no newline.
    ASSERT_EQ(db_set_schema_version(12), 0);
    EXPECT_EQ(vlmtest::read_file(path("db/view_db_schema_version")), "12");
    ASSERT_EQ(db_read_schema(&schema), 0);
    EXPECT_EQ(schema, 12);
    EXPECT_EQ(db_open_db(0, 512), 0);
}

// Opens and closes the same database once per case, because the cache is sized during the open.
TEST_F(DbOpen, CacheSizeFromEnvironment)
{
    create_db();
    ASSERT_EQ(db_close_db(), 0);
    // (variable, caller's pages, data pages of the cache = pages - 4)
    const std::tuple<const char *, int, int> cases[] = {
        {nullptr, 512, 508}, {"10", 512, 60},    {"40000", 512, 32762}, {"abc", 512, 508},
        {"300", 100, 296},   {"12x", 512, 508},  {"64", 512, 60},
    };
    for (auto [ev, pages, data] : cases) {
        if (ev != nullptr)
            setenv("VLM_VIEW_CACHE_SIZE_EV", ev, 1);
        else
            unsetenv("VLM_VIEW_CACHE_SIZE_EV");
        ASSERT_EQ(db_open_db(0, pages), 0) << (ev ? ev : "unset");
        EXPECT_EQ(db_pgtab_sz, data) << (ev ? ev : "unset");
        // The index cache stays at 4 pages whatever the total, which is where the 4 taken from the
        // data pages goes.
        EXPECT_EQ(ix_pgtab_sz, 4);
        ASSERT_EQ(db_close_db(), 0);
    }
    // The environment belongs to the process, so a value left behind would change the cache size
    // in later tests.
    unsetenv("VLM_VIEW_CACHE_SIZE_EV");
}

TEST_F(DbOpen, ZfsOptimisationSwitchesLoggingForSync)
{
    create_db();
    // Masking both bits and comparing with one shows that logging is on and file syncing off at
    // the same time.
    EXPECT_EQ(db_global.db_opts & (TRLOGGING | SYNCFILES), TRLOGGING);
    ASSERT_EQ(db_close_db(), 0);
    setenv("VELLUM_ZFS_OPTIMIZATION", "", 1);
    ASSERT_EQ(db_open_db(0, 512), 0);
    // Can be cleared before the check because the options were settled during the open; clearing
    // it here also keeps it from later tests.
    unsetenv("VELLUM_ZFS_OPTIMIZATION");
    EXPECT_EQ(db_global.db_opts & (TRLOGGING | SYNCFILES), SYNCFILES);
}

TEST_F(DbOpen, OpenAgainOnlyReopensTheConfigRecordFile)
{
    create_db();
    // Closes the descriptor by hand and marks it with -1, the value for no open file, to set up
    // the state the second open has to mend.
    ASSERT_EQ(close(db_cr_file_fd), 0);
    db_cr_file_fd = -1;
    // The schema is not read again: an open database stays open.
    unlink(path("db/view_db_schema_version").c_str());
    // Success proves the point: had the schema file been read, its absence would have given the
    // ENOENT status seen in SchemaFileChecks.
    EXPECT_EQ(db_open_db(0, 512), 0);
    EXPECT_GE(db_cr_file_fd, 0);
    EXPECT_EQ(db_open, 1);
}

TEST_F(DbOpen, CloseSyncsModifiedStateAndResets)
{
    create_db();
    // The file holds one letter and a newline: m for modified once the new database has been
    // written, i for idle after the close has synced it.
    EXPECT_EQ(vlmtest::read_file(path("view_db.state")), "m\n");
    ASSERT_EQ(db_close_db(), 0);
    EXPECT_EQ(vlmtest::read_file(path("view_db.state")), "i\n");
    EXPECT_EQ(db_open, 0);
    EXPECT_EQ(db_cr_file_fd, -1);
    EXPECT_EQ(db_open_fail_st, 0);
    // The close releases the engine's task as well, not just the flags, so the next open starts
    // from a fresh one.
    EXPECT_EQ(view_db_task.v, nullptr);
    // Closing again has nothing to do.
    EXPECT_EQ(db_close_db(), 0);

    // Reopened, the records are there and the state is read back.
    ASSERT_EQ(db_state_file_open(), 0);
    EXPECT_EQ(db_state_get(), db_state_t::idle);
    ASSERT_EQ(db_open_db(0, 512), 0);
    ASSERT_EQ(db_trans_start(0), 0);
    EXPECT_EQ(records_of(DB_LOAD_SCOPE).size(), 2u);
    EXPECT_EQ(db_trans_end(0), 0);
}

TEST_F(DbOpen, EngineFailureReports)
{
    // (errno, object, expected text); the engine's own status is printed, 1008
    // returned for a failure whose cause the engine does not know.
    const std::tuple<int, const char *, const char *> cases[] = {
        {EIO, "DB_VOB", "Internal VIEW DB error, operation 'D_FILLNEW' on object 'DB_VOB' failed: -901 (errno="},
        {ENOENT, "DB_VOB", "could not locate view database component 'DB_VOB' (op 'D_FILLNEW')"},
        {ENOENT, "view_db", "could not locate view database component (op 'D_FILLNEW')"},
    };
    for (auto [err, object, text] : cases) {
        CaptureStderr();
        // Set after CaptureStderr, whose own file operations may change errno, and directly before
        // the call that reads it.
        errno = err;
        EXPECT_EQ(tessel_err("D_FILLNEW", object, S_SYSERR), TBS_ST_LENSD_ERROR);
        EXPECT_THAT(GetCapturedStderr(), HasSubstr(text));
    }
}

TEST_F(DbOpen, StateFileTime)
{
    int32_t t = 0;
    CaptureStderr();
    // No database was created in this test, so the state file does not exist until
    // db_state_file_open makes it below.
    EXPECT_EQ(db_get_mtime(&t), tbs_errno2status(ENOENT));
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Unable to access \"view_db.state\""));
    ASSERT_EQ(db_state_file_open(), 0);
    struct stat st {};
    ASSERT_EQ(stat(path("view_db.state").c_str(), &st), 0);
    ASSERT_EQ(db_get_mtime(&t), 0);
    // The result is a 32-bit time, so the wider st_mtime is narrowed the same way before
    // comparing.
    EXPECT_EQ(t, (int32_t)st.st_mtime);
}

// Makes the create fail at two different steps: a plain file named db lets it get as far as
// copying, and an unwritable view directory stops it at making db.
TEST_F(DbOpen, MissingProductSchemaFilesFailTheCreate)
{
    // A database directory that cannot be made.
    vlmtest::write_file(path("db"), "a file in the way");
    CaptureStderr();
    EXPECT_EQ(db_init_schema(12), TBS_ST_LENSD_ERROR);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Unable to copy \""));
    // The obstacle must go, or the second half would meet an existing db instead of having to
    // create it.
    unlink(path("db").c_str());
    ASSERT_EQ(chmod(view_.path().c_str(), 0500), 0);
    CaptureStderr();
    tbs_status_t st = db_init_schema(12);
    std::string err = GetCapturedStderr();
    // Write permission comes back before any check or skip can leave the test, so the temporary
    // view can still be cleaned up.
    chmod(view_.path().c_str(), 0700);
    // Root bypasses the permission bits, so the directory may be made after all and the
    // expectations below would not hold.
    if (geteuid() == 0)
        GTEST_SKIP() << "root may create the directory anyway";
    EXPECT_EQ(st, TBS_ST_LENSD_ERROR);
    EXPECT_THAT(err, HasSubstr("Unable to create directory \"db\""));
}

// An engine failure's status names its cause where the engine knows it: a
// full file system or log as no space, a refused read or write as an I/O
// error or a read-only file system; anything else stays 1008.
TEST(TesselErr, StatusNamesTheCause)
{
    // S_NOSPACE decides alone, whatever errno says, while S_BADREAD and S_BADWRITE need errno to
    // tell EIO from EROFS. EBADF is not one of the named causes, and S_SYSERR with EIO shows that
    // errno by itself is not enough.
    struct Case {
        int engine, err;
        tbs_status_t status;
    } cases[] = {
        {S_NOSPACE, 0, TBS_ST_ENOSPC},     {S_NOSPACE, EIO, TBS_ST_ENOSPC},   {S_BADWRITE, EIO, TBS_ST_EIO}, {S_BADREAD, EIO, TBS_ST_EIO},
        {S_BADWRITE, EROFS, TBS_ST_EROFS}, {S_BADWRITE, EBADF, TBS_ST_LENSD_ERROR}, {S_SYSERR, EIO, TBS_ST_LENSD_ERROR},   {S_NOTFOUND, 0, TBS_ST_LENSD_ERROR},
    };
    for (const Case &c : cases) {
        errno = c.err;
        // Starts at 0, the success value, so a status that was not stored by the lambda cannot
        // match an expected failure.
        tbs_status_t st = 0;
        (void)vlmtest::stderr_of([&] { st = tessel_err("D_TREND", "", c.engine); });
        EXPECT_EQ(st, c.status) << c.engine << " errno " << c.err;
    }
    EXPECT_STREQ(tbs_strerror(TBS_ST_ENOSPC), "No space left on device");
}
