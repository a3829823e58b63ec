// The view database's schema (version 12): run-time numbers of its record
// types, fields and sets, and the data-area layout of every record type.
// The dictionary is written from view_db.desc in this directory; the numbers
// and layouts here must match it, and the tests compare them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/tbs/tbs_uuid.h"

constexpr int DB_SCHEMA_VERSION = 12;

// Record types.
enum : int {
    DB_VOB = 10000,
    DB_DIR = 10001,
    DB_DIR_ENT = 10002,
    DB_INODE = 10003,
    DB_CR = 10004,
    DB_DO = 10005,
    DB_SUB_DO = 10006,
    DB_UNELEVATED_REF = 10007,
    DB_CR_FREE = 10008,
    DB_BYTES = 10009,
    DB_BYTES_SMALL = 10010,
    DB_BYTES_MED = 10011,
    DB_WSO_DIR = 10012,
    DB_WSO_SLINK = 10013,
    DB_WSO = 10014,
    DB_WS_FRZ_STATE = 10015,
    DB_SYSTEM = 10016,
    DB_LOAD_SCOPE = 10017,
    DB_WS_FRZ_GN = 10018,
};

// Sets.
enum : int {
    DO_OID_SET = 20000,
    SUB_DO_SET = 20001,
    UNELEVATED_CR_SET = 20002,
    DB_BYTES_SET = 20003,
    DIR_ENT_SET = 20004,
    INODE_OID_SET = 20005,
    WS_FRZ_STATES = 20006,
    WS_FRZ_GNS = 20007,
};

// Fields: 1000 x record index + field index, members of a structured field
// and compound keys counted in place.
enum : int {
    REPLICA_UUID = 0,
    VOB_REF_CNT = 1,
    VOB_GEN_NUM = 2,
    VOB_BYTES_DBA = 3,
    VOB_FLAGS = 4,
    VOB_NAME_LEN = 5,
    VOB_NAME = 6,

    DIR_RESERVED = 1000,

    DIR_ENT_DIR_DBA = 2000,
    DIR_ENT_NAME_HASH = 2001,
    DIR_ENT_OFFSET = 2002,
    DIR_ENT_NAME_STATE = 2003,
    DIR_ENT_BYTES_DBA = 2004,
    DIR_ENT_NAME_LEN = 2005,
    DIR_ENT_NAME = 2006,
    DIR_ENT_KEY = 2007,

    INODE_VOB_DBA = 3000,
    INODE_OID = 3001,
    INODE_FSTAT = 3002,
    INODE_FSTAT_TYPE = 3003,
    INODE_FSTAT_MODE = 3004,
    INODE_FSTAT_NLINK = 3005,
    INODE_FSTAT_SPARE = 3006,
    INODE_FSTAT_SIZE_LOW = 3007,
    INODE_FSTAT_SIZE_HIGH = 3008,
    INODE_FSTAT_ATIME_SEC = 3009,
    INODE_FSTAT_ATIME_USEC = 3010,
    INODE_FSTAT_MTIME_SEC = 3011,
    INODE_FSTAT_MTIME_USEC = 3012,
    INODE_FSTAT_CTIME_SEC = 3013,
    INODE_FSTAT_CTIME_USEC = 3014,
    INODE_FSTAT_EVTIME_SEC = 3015,
    INODE_FSTAT_EVTIME_USEC = 3016,
    INODE_FSTAT_USID_BYTES_DBA = 3017,
    INODE_FSTAT_GSID_BYTES_DBA = 3018,
    INODE_FSTAT_USID_LEN = 3019,
    INODE_FSTAT_GSID_LEN = 3020,
    INODE_FSTAT_USID = 3021,
    INODE_FSTAT_GSID = 3022,
    INODE_MTYPE = 3023,
    INODE_GEN_NUM = 3024,
    INODE_TEXT_BYTES_DBA = 3025,
    INODE_TEXT_LEN = 3026,
    INODE_TEXT = 3027,
    INODE_KEY = 3028,

    CR_PARENT_REF_CNT = 4000,
    CR_CRC = 4001,
    CR_OFFSET = 4002,
    CR_TYPE = 4003,
    CR_LEN = 4004,

    DO_REPLICA_UUID = 5000,
    DO_OID = 5001,
    DO_SESSION_HOLD = 5002,

    SUB_DO_OIDS = 6000,

    UNELEVATED_REPLICA_UUID = 7000,

    CR_FREE_LEN = 8000,
    CR_FREE_OFFSET = 8001,

    BYTES_OWNER = 9000,
    BYTES_DATA = 9001,
    BYTES_SMALL_OWNER = 10000,
    BYTES_SMALL_DATA = 10001,
    BYTES_MED_OWNER = 11000,
    BYTES_MED_DATA = 11001,

    WSO_DIR_PNAME_HASH = 12000,
    WSO_DIR_REF_CNT = 12001,
    WSO_DIR_PNAME_OVFL = 12002,
    WSO_DIR_PNAME_LEN = 12003,
    WSO_DIR_PNAME = 12004,

    WSO_SLINK_REPLICA_UUID = 13000,
    WSO_SLINK_ELEM_OID = 13001,
    WSO_SLINK_VER_OID = 13002,
    WSO_SLINK_WSO_DBA = 13003,

    WSO_REPLICA_UUID = 14000,
    WSO_DIR_ELEM_OID = 14001,
    WSO_ELEM_OID = 14002,
    WSO_VER_OID = 14003,
    WSO_LOAD_SCOPE_OID = 14004,
    WSO_SIZE_LOW = 14005,
    WSO_FTYPE = 14006,
    WSO_MTIME = 14007,
    WSO_ATTR_WORD = 14008,
    WSO_SIZE_HIGH_AND_FLAGS = 14009,
    WSO_RULE_WORD = 14010,
    WSO_ITEM_NAME_HASH = 14011,
    WSO_LAST_VISITED = 14012,
    WSO_LAST_MODIFIED_GN = 14013,
    WSO_SLINK_DBA = 14014,
    WSO_DIR_DBA = 14015,
    WSO_ITEM_NAME_OVFL = 14016,
    WSO_ITEM_NAME_LEN = 14017,
    WSO_ITEM_NAME = 14018,
    WSO_WS_KEY = 14019,
    WSO_FRZ_KEY = 14020,

    WS_FRZ_STATE_VALUE = 15000,
    WS_FRZ_LAST_VISITED = 15001,

    LOAD_SCOPE_UUID = 17000,
    LOAD_SCOPE_OID = 17001,
    LOAD_SCOPE_NAME_OVFL = 17002,
    LOAD_SCOPE_NAME_HASH = 17003,
    LOAD_SCOPE_WORD = 17004,
    LOAD_SCOPE_FLAGS = 17005,
    LOAD_SCOPE_NAME_LEN = 17006,
    LOAD_SCOPE_NAME = 17007,

    WS_FRZ_GN_NUMBER = 18000,
    WS_FRZ_GN_TIME = 18001,
    WS_FRZ_GN_KIND = 18002,
};

// Inline text areas; longer texts continue in a byte-string chain.
constexpr int DB_VOB_NAME_INLINE = 212;
constexpr int DB_DIR_ENT_NAME_INLINE = 26;
constexpr int DB_INODE_SID_INLINE = 30;
constexpr int DB_INODE_TEXT_INLINE = 70;
constexpr int DB_WSO_DIR_PNAME_INLINE = 230;
constexpr int DB_WSO_ITEM_NAME_INLINE = 114;
constexpr int DB_LOAD_SCOPE_NAME_INLINE = 194;

// Pieces of a byte-string chain.
constexpr int DB_BYTES_HEAD_SIZE = 56;
constexpr int DB_BYTES_SMALL_SIZE = 56;
constexpr int DB_BYTES_MED_SIZE = 228;

constexpr int DB_SUB_DO_SLOTS = 14;

// Flags of DB_VOB: the setwork and hyperlink marks. A server that keeps one
// mark for both lists sets bit 0 alone for either; this one keeps them
// apart, and says so with DB_VOB_FLAGS_APART on every record it marks.
constexpr int16_t DB_VOB_FLAG_SETWORK = 0x1;
constexpr int16_t DB_VOB_FLAG_HLINK = 0x2;
constexpr int16_t DB_VOB_FLAGS_APART = 0x4;

// The marks (DB_VOB_FLAG_SETWORK, DB_VOB_FLAG_HLINK) a stored VOB_FLAGS
// word holds: without DB_VOB_FLAGS_APART bit 0 may be either list's mark,
// so it counts for both (a list that names a repository too many is pruned
// by its clean-up; one that names too few loses that repository's state).
constexpr int16_t db_vob_marks(int16_t flags)
{
    if ((flags & DB_VOB_FLAGS_APART) != 0)
        return (int16_t)(flags & (DB_VOB_FLAG_SETWORK | DB_VOB_FLAG_HLINK));
    return (flags & DB_VOB_FLAG_SETWORK) != 0 ? (int16_t)(DB_VOB_FLAG_SETWORK | DB_VOB_FLAG_HLINK)
                                              : (int16_t)(flags & DB_VOB_FLAG_HLINK);
}
static_assert(db_vob_marks(DB_VOB_FLAG_SETWORK) == (DB_VOB_FLAG_SETWORK | DB_VOB_FLAG_HLINK));
static_assert(db_vob_marks(DB_VOB_FLAG_SETWORK | DB_VOB_FLAGS_APART) == DB_VOB_FLAG_SETWORK);
static_assert(db_vob_marks(DB_VOB_FLAG_HLINK) == DB_VOB_FLAG_HLINK);

// A 64-bit value stored as two 32-bit words, high word first.
struct db_u64_t {
    uint32_t high;
    uint32_t low;
};
static_assert(sizeof(db_u64_t) == 8);
constexpr uint64_t db_u64_get(const db_u64_t &v) { return (uint64_t)v.high << 32 | v.low; }
constexpr db_u64_t db_u64_make(uint64_t v) { return db_u64_t{(uint32_t)(v >> 32), (uint32_t)v}; }

// Data areas, byte for byte as the dictionary lays them out.

struct db_vob_t {
    tbs_uuid_t replica_uuid;
    int32_t ref_cnt;
    int32_t gen_num;
    int32_t bytes_dba;
    int16_t flags;
    uint16_t name_len;
    char name[DB_VOB_NAME_INLINE];
};
static_assert(sizeof(db_vob_t) == 244 && offsetof(db_vob_t, flags) == 28 && offsetof(db_vob_t, name) == 32);

struct db_dir_t {
    int32_t reserved;
};
static_assert(sizeof(db_dir_t) == 4);

struct db_dir_ent_t {
    int32_t dir_dba;
    int32_t name_hash;
    int32_t offset;
    int16_t name_state;
    int16_t pad;
    int32_t bytes_dba;
    uint16_t name_len;
    char name[DB_DIR_ENT_NAME_INLINE];
};
static_assert(sizeof(db_dir_ent_t) == 48 && offsetof(db_dir_ent_t, bytes_dba) == 16 &&
              offsetof(db_dir_ent_t, name) == 22);

// The file status kept in an inode (INODE_FSTAT).
struct db_inode_fstat_t {
    int32_t type;
    int32_t mode;
    int32_t nlink;
    int32_t spare;
    uint32_t size_low;
    uint32_t size_high;
    int32_t atime_sec, atime_usec;
    int32_t mtime_sec, mtime_usec;
    int32_t ctime_sec, ctime_usec;
    int32_t evtime_sec, evtime_usec;
    int32_t usid_bytes_dba;
    int32_t gsid_bytes_dba;
    uint16_t usid_len;
    uint16_t gsid_len;
    char usid[DB_INODE_SID_INLINE];
    char gsid[DB_INODE_SID_INLINE];
};
static_assert(sizeof(db_inode_fstat_t) == 128 && offsetof(db_inode_fstat_t, usid_bytes_dba) == 56 &&
              offsetof(db_inode_fstat_t, usid) == 68);

struct db_inode_t {
    int32_t vob_dba;
    tbs_oid_t oid;
    db_inode_fstat_t fstat;
    int32_t mtype;
    int32_t gen_num;
    int32_t text_bytes_dba;
    uint16_t text_len;
    char text[DB_INODE_TEXT_INLINE];
};
static_assert(sizeof(db_inode_t) == 232 && offsetof(db_inode_t, fstat) == 20 && offsetof(db_inode_t, mtype) == 148 &&
              offsetof(db_inode_t, text) == 162);

// Value of INODE_KEY.
struct db_inode_key_t {
    int32_t vob_dba;
    tbs_oid_t oid;
};
static_assert(sizeof(db_inode_key_t) == 20);

struct db_cr_t {
    int32_t parent_ref_cnt;
    uint32_t crc;
    db_u64_t offset;
    int32_t type;
    int32_t len;
};
static_assert(sizeof(db_cr_t) == 24);

struct db_do_t {
    tbs_uuid_t replica_uuid;
    tbs_oid_t oid;
    int32_t session_hold;
};
static_assert(sizeof(db_do_t) == 36);

struct db_sub_do_t {
    tbs_oid_t oids[DB_SUB_DO_SLOTS];
};
static_assert(sizeof(db_sub_do_t) == 224);

struct db_unelevated_ref_t {
    tbs_uuid_t replica_uuid;
};
static_assert(sizeof(db_unelevated_ref_t) == 16);

struct db_cr_free_t {
    db_u64_t len;
    db_u64_t offset;
};
static_assert(sizeof(db_cr_free_t) == 16);

// Every piece of a byte-string chain starts with its owner's address.
template <int N> struct db_bytes_piece_t {
    int32_t owner;
    char bytes[N];
};
using db_bytes_t = db_bytes_piece_t<DB_BYTES_HEAD_SIZE>;
using db_bytes_small_t = db_bytes_piece_t<DB_BYTES_SMALL_SIZE>;
using db_bytes_med_t = db_bytes_piece_t<DB_BYTES_MED_SIZE>;
static_assert(sizeof(db_bytes_t) == 60 && sizeof(db_bytes_small_t) == 60 && sizeof(db_bytes_med_t) == 232);

struct db_wso_dir_t {
    int32_t pname_hash;
    int32_t ref_cnt;
    int32_t pname_ovfl;
    uint16_t pname_len;
    char pname[DB_WSO_DIR_PNAME_INLINE];
};
static_assert(sizeof(db_wso_dir_t) == 244);

struct db_wso_slink_t {
    tbs_uuid_t replica_uuid;
    tbs_oid_t elem_oid;
    tbs_oid_t ver_oid;
    int32_t wso_dba;
};
static_assert(sizeof(db_wso_slink_t) == 52);

struct db_wso_t {
    tbs_uuid_t replica_uuid;
    tbs_oid_t dir_elem_oid;
    tbs_oid_t elem_oid;
    tbs_oid_t ver_oid;
    tbs_oid_t load_scope_oid;
    uint32_t size_low;
    int32_t ftype;
    int32_t mtime;
    uint32_t attr_word;
    uint32_t size_high_and_flags;
    int32_t rule_word;
    int32_t item_name_hash;
    uint32_t last_visited;
    uint32_t last_modified_gn;
    int32_t slink_dba;
    int32_t dir_dba;
    int32_t item_name_ovfl;
    uint16_t item_name_len;
    char item_name[DB_WSO_ITEM_NAME_INLINE];
};
static_assert(sizeof(db_wso_t) == 244 && offsetof(db_wso_t, item_name) == 130);

struct db_ws_frz_state_t {
    int32_t value;
    uint32_t last_visited;
};
static_assert(sizeof(db_ws_frz_state_t) == 8);

struct db_load_scope_t {
    tbs_uuid_t uuid;
    tbs_oid_t oid;
    int32_t name_ovfl;
    int32_t name_hash;
    uint32_t word;
    uint32_t flags;
    uint16_t name_len;
    char name[DB_LOAD_SCOPE_NAME_INLINE];
};
static_assert(sizeof(db_load_scope_t) == 244 && offsetof(db_load_scope_t, name) == 50);

struct db_ws_frz_gn_t {
    uint32_t number;
    int32_t time[2]; // seconds, microseconds
    int32_t kind;
};
static_assert(sizeof(db_ws_frz_gn_t) == 16);
