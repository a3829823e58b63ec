// The dictionaries of the older schemas 10 and 11 (written by testbin/ctdict from
// view_db_10.desc and view_db_11.desc) against the numbers and layouts of
// tessel_schema_10.h and tessel_schema_11.h, and the records they share with
// schema 12 against tessel_schema.h.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "lib/view/server/db/tessel_schema.h"
#include "lib/view/server/db/tessel_schema_10.h"
#include "lib/view/server/db/tessel_schema_11.h"
#include "runtime/ct/dbxtrn.h"
#include "tests/support/testutil.h"

namespace {

// Builds from the headers' numbers and structures what the dictionaries of schemas 10 and 11
// should hold, then opens each dictionary through the database engine and compares the engine's
// tables with it. The shared_ functions give the common parts, schema_10 appends its own, and
// schema_11 appends to a copy of schema_10. The order of appending matters: sizes and sets are
// compared by position, while fields and keys are looked up by number. A separate test checks how
// schema 10 splits a file size over two words.
struct Field {
    int number;
    size_t offset, size;
};
// Takes offset and width from the compiled structure, so the dictionary is checked against what
// the C++ code really reads. The null pointer is only an operand of sizeof and is not
// dereferenced. A nested member such as fstat.gsid works too, its offset counted from the start of
// the outer structure.
#define F(num, type, member)                                                                                           \
    Field                                                                                                              \
    {                                                                                                                  \
        num, offsetof(type, member), sizeof(((type *)nullptr)->member)                                                 \
    }

// In sizes and sets an entry's position is its index in the engine's table, so an entry inserted
// in the middle shifts those after it. The order of fields and keys is free.
struct Schema {
    int version;
    int record_types, set_types;
    std::vector<size_t> sizes;                          // data-area size by record index (0: system)
    std::vector<Field> fields;                          // number, offset, width
    std::vector<std::tuple<int, char, bool>> keys;      // number, kind, compound
    std::vector<std::pair<int, std::vector<int>>> sets; // owner, members
};

// Records 0 to 13 are schema 12's in both older schemas.
std::vector<size_t> shared_sizes()
{
    // The position in this list is the record index: db_vob_t is 0 and db_wso_slink_t is 13, so
    // the first size appended by a schema belongs to record 14.
    return {sizeof(db_vob_t),     sizeof(db_dir_t),      sizeof(db_dir_ent_t),     sizeof(db_inode_t),
            sizeof(db_cr_t),      sizeof(db_do_t),       sizeof(db_sub_do_t),      sizeof(db_unelevated_ref_t),
            sizeof(db_cr_free_t), sizeof(db_bytes_t),    sizeof(db_bytes_small_t), sizeof(db_bytes_med_t),
            sizeof(db_wso_dir_t), sizeof(db_wso_slink_t)};
}

// Fields of the shared records that the dumpers and the reload read.
std::vector<Field> shared_fields()
{
    // The db_ws_frz_state_t fields are here although that record's size is not in shared_sizes:
    // both schemas use its numbers from tessel_schema.h, but schema_10 appends the size, at index
    // 15.
    return {
        F(REPLICA_UUID, db_vob_t, replica_uuid),
        F(VOB_GEN_NUM, db_vob_t, gen_num),
        F(VOB_BYTES_DBA, db_vob_t, bytes_dba),
        F(VOB_FLAGS, db_vob_t, flags),
        F(VOB_NAME_LEN, db_vob_t, name_len),
        F(VOB_NAME, db_vob_t, name),
        F(DIR_ENT_DIR_DBA, db_dir_ent_t, dir_dba),
        F(DIR_ENT_NAME_STATE, db_dir_ent_t, name_state),
        F(DIR_ENT_BYTES_DBA, db_dir_ent_t, bytes_dba),
        F(DIR_ENT_NAME, db_dir_ent_t, name),
        F(INODE_OID, db_inode_t, oid),
        F(INODE_FSTAT, db_inode_t, fstat),
        F(INODE_FSTAT_GSID, db_inode_t, fstat.gsid),
        F(INODE_MTYPE, db_inode_t, mtype),
        F(INODE_TEXT, db_inode_t, text),
        F(CR_OFFSET, db_cr_t, offset),
        F(CR_LEN, db_cr_t, len),
        F(DO_OID, db_do_t, oid),
        F(SUB_DO_OIDS, db_sub_do_t, oids),
        F(CR_FREE_OFFSET, db_cr_free_t, offset),
        F(BYTES_DATA, db_bytes_t, bytes),
        F(BYTES_MED_DATA, db_bytes_med_t, bytes),
        F(WSO_DIR_PNAME_LEN, db_wso_dir_t, pname_len),
        F(WSO_DIR_PNAME, db_wso_dir_t, pname),
        F(WSO_SLINK_REPLICA_UUID, db_wso_slink_t, replica_uuid),
        F(WSO_SLINK_WSO_DBA, db_wso_slink_t, wso_dba),
        F(WS_FRZ_STATE_VALUE, db_ws_frz_state_t, value),
        F(WS_FRZ_LAST_VISITED, db_ws_frz_state_t, last_visited),
    };
}

std::vector<std::tuple<int, char, bool>> shared_keys()
{
    // The list has to be complete, not a selection like the fields, because the test also compares
    // the number of keys. The bool is true where the key must have the type COMKEY.
    return {
        {REPLICA_UUID, UNIQUE, false},
        {DIR_ENT_KEY, DUPLICATES, true},
        {INODE_KEY, UNIQUE, true},
        {DO_OID, UNIQUE, false},
        {DO_SESSION_HOLD, DUPLICATES, false},
        {CR_FREE_LEN, DUPLICATES, false},
        {CR_FREE_OFFSET, UNIQUE, false},
        {WSO_DIR_PNAME_HASH, DUPLICATES, false},
        {WSO_SLINK_ELEM_OID, DUPLICATES, false},
    };
}

std::vector<std::pair<int, std::vector<int>>> shared_sets()
{
    // The order is that of the dictionary's set table, and within a set that of its members:
    // DB_BYTES must have DB_BYTES_SMALL first and DB_BYTES_MED second.
    return {
        {DB_CR, {DB_DO}},
        {DB_CR, {DB_SUB_DO}},
        {DB_CR, {DB_UNELEVATED_REF}},
        {DB_BYTES, {DB_BYTES_SMALL, DB_BYTES_MED}},
        {DB_DIR, {DB_DIR_ENT}},
        {DB_INODE, {DB_DIR, DB_DIR_ENT}},
        {DB_SYSTEM, {DB_WS_FRZ_STATE}},
    };
}

Schema schema_10()
{
    Schema s{db10::DB_SCHEMA_VERSION, db10::DB_RECORD_TYPES, db10::DB_SET_TYPES, shared_sizes(),
             shared_fields(),         shared_keys(),         shared_sets()};
    // These become records 14, 15 and 16. The 0 is the system record, whose data area must be
    // empty.
    s.sizes.insert(s.sizes.end(), {sizeof(db10::db_wso_t), sizeof(db_ws_frz_state_t), 0});
    const Field wso[] = {
        F(db10::WSO_REPLICA_UUID, db10::db_wso_t, replica_uuid),
        F(db10::WSO_DIR_ELEM_OID, db10::db_wso_t, dir_elem_oid),
        F(db10::WSO_ELEM_OID, db10::db_wso_t, elem_oid),
        F(db10::WSO_VER_OID, db10::db_wso_t, ver_oid),
        F(db10::WSO_SIZE_LOW, db10::db_wso_t, size_low),
        F(db10::WSO_FTYPE, db10::db_wso_t, ftype),
        F(db10::WSO_MTIME, db10::db_wso_t, mtime),
        F(db10::WSO_CKSUM, db10::db_wso_t, cksum),
        F(db10::WSO_SIZE_HIGH_AND_FLAGS, db10::db_wso_t, size_high_and_flags),
        F(db10::WSO_RULE, db10::db_wso_t, rule),
        F(db10::WSO_ITEM_NAME_HASH, db10::db_wso_t, item_name_hash),
        F(db10::WSO_LAST_VISITED, db10::db_wso_t, last_visited),
        F(db10::WSO_SLINK_DBA, db10::db_wso_t, slink_dba),
        F(db10::WSO_DIR_DBA, db10::db_wso_t, dir_dba),
        F(db10::WSO_ITEM_NAME_OVFL, db10::db_wso_t, item_name_ovfl),
        F(db10::WSO_ITEM_NAME_LEN, db10::db_wso_t, item_name_len),
        F(db10::WSO_ITEM_NAME, db10::db_wso_t, item_name),
    };
    s.fields.insert(s.fields.end(), std::begin(wso), std::end(wso));
    // The two compound keys stand only here, not among the fields, so no offset or width is
    // checked for them. With the nine shared keys this makes 13.
    s.keys.insert(s.keys.end(), {{db10::WSO_DIR_ELEM_OID, DUPLICATES, false},
                                 {db10::WSO_ELEM_OID, DUPLICATES, false},
                                 {db10::WSO_WS_KEY, DUPLICATES, true},
                                 {db10::WSO_FRZ_KEY, DUPLICATES, true}});
    return s;
}

Schema schema_11()
{
    // The copy brings schema 10's db_wso_t along with its fields and keys, so the db10 numbers are
    // checked against the schema 11 dictionary as well.
    Schema s = schema_10(); // records 0 to 16 as schema 10
    // The copied version and counts are still schema 10's and must be replaced; the version also
    // chooses the directory the test reads.
    s.version = db11::DB_SCHEMA_VERSION;
    s.record_types = db11::DB_RECORD_TYPES;
    s.set_types = db11::DB_SET_TYPES;
    // These are records 17, 18 and 19, after the system record at 16, which gives 20 sizes in all.
    s.sizes.insert(s.sizes.end(), {sizeof(db11::db_load_scope_t), sizeof(db11::db_wso_ext_t), sizeof(db_ws_frz_gn_t)});
    const Field more[] = {
        F(db11::LOAD_SCOPE_OID, db11::db_load_scope_t, oid),
        F(db11::LOAD_SCOPE_NAME, db11::db_load_scope_t, name),
        F(db11::LOAD_SCOPE_NAME_LEN, db11::db_load_scope_t, name_len),
        F(db11::LOAD_SCOPE_NAME_OVFL, db11::db_load_scope_t, name_ovfl),
        F(db11::LOAD_SCOPE_NAME_HASH, db11::db_load_scope_t, name_hash),
        F(db11::LOAD_SCOPE_ULONG_WORD, db11::db_load_scope_t, ulong_word),
        F(db11::LOAD_SCOPE_UUID, db11::db_load_scope_t, uuid),
        F(db11::LOAD_SCOPE_UINT_WORD, db11::db_load_scope_t, uint_word),
        F(db11::WSO_REPLICA_UUID, db11::db_wso_ext_t, replica_uuid),
        F(db11::WSO_DIR_ELEM_OID, db11::db_wso_ext_t, dir_elem_oid),
        F(db11::WSO_ELEM_OID, db11::db_wso_ext_t, elem_oid),
        F(db11::WSO_VER_OID, db11::db_wso_ext_t, ver_oid),
        F(db11::WSO_SIZE, db11::db_wso_ext_t, size),
        F(db11::WSO_FTYPE, db11::db_wso_ext_t, ftype),
        F(db11::WSO_MTIME, db11::db_wso_ext_t, mtime),
        F(db11::WSO_CKSUM, db11::db_wso_ext_t, cksum),
        F(db11::WSO_FLAGS_WORD, db11::db_wso_ext_t, flags_word),
        F(db11::WSO_RULE, db11::db_wso_ext_t, rule),
        F(db11::WSO_ITEM_NAME_HASH, db11::db_wso_ext_t, item_name_hash),
        F(db11::WSO_LAST_VISITED, db11::db_wso_ext_t, last_visited),
        F(db11::WSO_SLINK_DBA, db11::db_wso_ext_t, slink_dba),
        F(db11::WSO_DIR_DBA, db11::db_wso_ext_t, dir_dba),
        F(db11::WSO_ITEM_NAME_OVFL, db11::db_wso_ext_t, item_name_ovfl),
        F(db11::WSO_ITEM_NAME_LEN, db11::db_wso_ext_t, item_name_len),
        F(db11::WSO_ITEM_NAME, db11::db_wso_ext_t, item_name),
        F(db11::WSO_LAST_MODIFIED_GN, db11::db_wso_ext_t, last_modified_gn),
        F(db11::WSO_LOAD_SCOPE_OID, db11::db_wso_ext_t, load_scope_oid),
        F(db11::WS_FRZ_GN_NUMBER, db_ws_frz_gn_t, number),
        F(db11::WS_FRZ_GN_TIME, db_ws_frz_gn_t, time),
        F(db11::WS_FRZ_GN_KIND, db_ws_frz_gn_t, kind),
    };
    s.fields.insert(s.fields.end(), std::begin(more), std::end(more));
    // Seven more keys on top of the 13 copied from schema 10 make 20. The WSO_ names repeated from
    // there are different constants, told apart by their namespace.
    s.keys.insert(s.keys.end(), {{db11::LOAD_SCOPE_OID, DUPLICATES, false},
                                 {db11::LOAD_SCOPE_NAME_HASH, DUPLICATES, false},
                                 {db11::WSO_DIR_ELEM_OID, DUPLICATES, false},
                                 {db11::WSO_ELEM_OID, DUPLICATES, false},
                                 {db11::WSO_LOAD_SCOPE_OID, DUPLICATES, false},
                                 {db11::WSO_WS_KEY, DUPLICATES, true},
                                 {db11::WSO_FRZ_KEY, DUPLICATES, true}});
    // Goes last because sets are compared by index: the seven shared sets keep 0 to 6 and this one
    // is 7.
    s.sets.push_back({db11::DB_SYSTEM, {db11::DB_WS_FRZ_GN}});
    return s;
}
#undef F

// The parameter is the schema version, 10 or 11.
class OldSchema : public testing::TestWithParam<int> {};

// Every listed field number lands at the offset and width of its structure;
// record sizes, keys (and no others) and sets are the schema's; the version
// file holds the schema number.
TEST_P(OldSchema, DictionaryMatchesNumbersAndLayouts)
{
    const Schema s = GetParam() == 10 ? schema_10() : schema_11();
    const std::string dict_dir = VLM_BIN_DIR "/../testdata/view_db_" + std::to_string(s.version);
    // The comparison is exact, so the file holds the digits alone, with no newline after them.
    EXPECT_EQ(vlmtest::read_file(dict_dir + "/view_db_schema_version"), std::to_string(s.version));

    // As an old view carries it: the dictionary beside the database files.
    vlmtest::TempDir dir;
    vlmtest::write_file(dir / "view_db.dbd", vlmtest::read_file(dict_dir + "/view_db.dbd"));
    DB_TASK task{};
    ASSERT_EQ(dt_opentask(&task), S_OKAY);
    // Has to come before dt_open, which is given only the name "view_db" and no directory.
    ASSERT_EQ(dt_dbwdir(dir.path().c_str(), &task), S_OKAY);
    ASSERT_EQ(dt_open("view_db", "o", &task), S_OKAY);
    // A reference to the engine's own tables, not a copy, so the reads from it come before
    // dt_close.
    const TASK &t = db_global;

    // These two are ASSERTs because the loop below indexes s.sizes up to size_rt; with unequal
    // counts it could read past the end.
    ASSERT_EQ(t.size_rt, s.record_types);
    ASSERT_EQ((int)s.sizes.size(), s.record_types);
    for (int r = 0; r < t.size_rt; ++r) {
        const RECORD_ENTRY &re = t.record_table[r];
        // rt_len counts the whole record and rt_data is where its data begins, so the difference
        // is what the structure must fill.
        EXPECT_EQ((size_t)(re.rt_len - re.rt_data), s.sizes[r]) << "record " << r;
    }
    EXPECT_EQ(t.record_table[DB_SYSTEM - RECMARK].rt_fdtot, -1);

    // A field number is its record index times FLDMARK plus its position in the record. For 15 *
    // FLDMARK + 1 the result is record 15's rt_fields, the index of its first field, plus 1.
    auto field_index = [&](int number) { return t.record_table[number / FLDMARK].rt_fields + number % FLDMARK; };
    for (const Field &f : s.fields) {
        const FIELD_ENTRY &fe = t.field_table[field_index(f.number)];
        const RECORD_ENTRY &re = t.record_table[fe.fd_rec];
        // Catches a position beyond the record's last field, which would land on an entry of
        // another record.
        EXPECT_EQ(fe.fd_rec, f.number / FLDMARK) << f.number;
        // fd_ptr counts from the start of the record, so rt_data is taken off to compare it with
        // an offset in the structure.
        EXPECT_EQ((size_t)(fe.fd_ptr - re.rt_data), f.offset) << f.number;
        EXPECT_EQ((size_t)fe.fd_len, f.size) << f.number;
    }

    int key_fields = 0;
    for (int i = 0; i < t.size_fd; ++i)
        key_fields += t.field_table[i].fd_key != NOKEY;
    // The loop below looks only at listed keys; this count is what shows a key that the dictionary
    // has and the list lacks.
    EXPECT_EQ(key_fields, (int)s.keys.size());
    for (auto [number, kind, compound] : s.keys) {
        const FIELD_ENTRY &fe = t.field_table[field_index(number)];
        EXPECT_EQ(fe.fd_key, kind) << number;
        EXPECT_EQ(fe.fd_type == COMKEY, compound) << number;
    }

    ASSERT_EQ(t.size_st, s.set_types);
    ASSERT_EQ((int)s.sets.size(), s.set_types);
    for (int i = 0; i < t.size_st; ++i) {
        const SET_ENTRY &se = t.set_table[i];
        EXPECT_EQ(se.st_order, 'l') << i;
        // The table holds record indexes while the lists hold record numbers, which start at
        // RECMARK.
        EXPECT_EQ(se.st_own_rt + RECMARK, s.sets[i].first) << i;
        ASSERT_EQ(se.st_memtot, (int)s.sets[i].second.size()) << i;
        // member_table is one array for all sets, and st_members is where this set's part begins.
        // The ASSERT on st_memtot keeps m within the expected list.
        for (int m = 0; m < se.st_memtot; ++m)
            EXPECT_EQ(t.member_table[se.st_members + m].mt_record + RECMARK, s.sets[i].second[m]) << i;
    }
    EXPECT_LT(t.size_ft, MAX_OPEN_FILES);
    EXPECT_EQ(dt_close(&task), S_OKAY);
    EXPECT_EQ(dt_closetask(&task), S_OKAY);
}

// The names end in Schema10 and Schema11 instead of the default /0 and /1.
INSTANTIATE_TEST_SUITE_P(Schemas, OldSchema, testing::Values(10, 11),
                         [](const testing::TestParamInfo<int> &i) { return "Schema" + std::to_string(i.param); });

// The schema-10 size keeps bits 32 to 55 above the flags of the word at 80.
TEST(OldSchemaSize, SizeHighBitsSitAboveTheFlags)
{
    // The second word is 0x1234565a: its low 8 bits, 0x5a, are flags and drop out, and 0x123456
    // moves up to bit 32, above the low word 0x89abcdef.
    EXPECT_EQ(db10::db_wso_size(0x89abcdefu, 0x123456u << 8 | 0x5a), 0x12345689abcdefull);
    // With only flag bits set in the second word, the size is the low word alone.
    EXPECT_EQ(db10::db_wso_size(7, 0xff), 7u);
}

} // namespace
