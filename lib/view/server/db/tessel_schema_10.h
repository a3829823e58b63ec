// The view database's schema 10, read by the older-schema dumpers: its
// run-time numbers where they differ from schema 12 and the layout of its
// loaded-object record. The dictionary is written from view_db_10.desc in this
// directory for the tests; the numbers and layouts here must match it, and the
// tests compare them. Records 0 to 13, 15 and 16 and sets 0 to 6 keep the
// numbers and layouts of tessel_schema.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/tbs/tbs_uuid.h"

namespace db10 {

constexpr int DB_SCHEMA_VERSION = 10;

// Record types 10000 to 10016 (no load scopes, no generation record); sets
// 20000 to 20006 (no WS_FRZ_GNS).
constexpr int DB_RECORD_TYPES = 17;
constexpr int DB_SET_TYPES = 7;

enum : int {
    DB_WSO = 10014,
    DB_WS_FRZ_STATE = 10015,
    DB_SYSTEM = 10016,
};

// Fields of the loaded-object record; compound keys counted in place.
enum : int {
    WSO_REPLICA_UUID = 14000,
    WSO_DIR_ELEM_OID = 14001,
    WSO_ELEM_OID = 14002,
    WSO_VER_OID = 14003,
    WSO_SIZE_LOW = 14004,
    WSO_FTYPE = 14005,
    WSO_MTIME = 14006,
    WSO_CKSUM = 14007,
    WSO_SIZE_HIGH_AND_FLAGS = 14008,
    WSO_RULE = 14009,
    WSO_ITEM_NAME_HASH = 14010,
    WSO_LAST_VISITED = 14011,
    WSO_SLINK_DBA = 14012,
    WSO_DIR_DBA = 14013,
    WSO_ITEM_NAME_OVFL = 14014,
    WSO_ITEM_NAME_LEN = 14015,
    WSO_ITEM_NAME = 14016,
    WSO_WS_KEY = 14017,
    WSO_FRZ_KEY = 14018,
};

constexpr int DB_WSO_ITEM_NAME_INLINE = 134;

// The word at 80: flags in the low 8 bits, size bits 32 to 55 above them.
constexpr uint32_t DB_WSO_FLAGS_MASK = 0xff;
constexpr int DB_WSO_SIZE_HIGH_SHIFT = 8;

// Size of a loaded object: the 32-bit word at 64 and bits 8 to 31 of the
// word at 80 as bits 32 to 55.
constexpr uint64_t db_wso_size(uint32_t size_low, uint32_t size_high_and_flags)
{
    return (uint64_t)(size_high_and_flags >> DB_WSO_SIZE_HIGH_SHIFT) << 32 | size_low;
}

// Loaded object (record 14), byte for byte as the dictionary lays it out.
struct db_wso_t {
    tbs_uuid_t replica_uuid;
    tbs_oid_t dir_elem_oid;
    tbs_oid_t elem_oid;
    tbs_oid_t ver_oid;
    uint32_t size_low;
    int32_t ftype;
    int32_t mtime;
    uint32_t cksum;
    uint32_t size_high_and_flags;
    int32_t rule;
    int32_t item_name_hash;
    uint32_t last_visited;
    int32_t slink_dba;
    int32_t dir_dba;
    int32_t item_name_ovfl;
    uint16_t item_name_len;
    char item_name[DB_WSO_ITEM_NAME_INLINE];
};
static_assert(sizeof(db_wso_t) == 244 && offsetof(db_wso_t, size_low) == 64 &&
              offsetof(db_wso_t, size_high_and_flags) == 80 && offsetof(db_wso_t, rule) == 84 &&
              offsetof(db_wso_t, last_visited) == 92 && offsetof(db_wso_t, slink_dba) == 96 &&
              offsetof(db_wso_t, dir_dba) == 100 && offsetof(db_wso_t, item_name_ovfl) == 104 &&
              offsetof(db_wso_t, item_name_len) == 108 && offsetof(db_wso_t, item_name) == 110);

} // namespace db10
