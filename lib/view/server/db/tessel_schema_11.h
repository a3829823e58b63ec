// The view database's schema 11, read by lensexport_11: its run-time numbers
// where they differ from schema 12 and the layouts of its load-scope and
// loaded-object records. The dictionary is written from view_db_11.desc in
// this directory for the tests; the numbers and layouts here must match it,
// and the tests compare them. Records 0 to 13, 15 and 16 and sets 0 to 7 keep
// the numbers and layouts of tessel_schema.h; record 14 keeps the schema-10
// layout (tessel_schema_10.h) and is not read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/tbs/tbs_uuid.h"
#include "lib/view/server/db/tessel_schema_10.h"

namespace db11 {

constexpr int DB_SCHEMA_VERSION = 11;

constexpr int DB_RECORD_TYPES = 20;
constexpr int DB_SET_TYPES = 8;

enum : int {
    DB_WSO_V10 = 10014, // fields db10::WSO_*, layout db10::db_wso_t
    DB_WS_FRZ_STATE = 10015,
    DB_SYSTEM = 10016,
    DB_LOAD_SCOPE = 10017,
    DB_WSO_EXT = 10018,
    DB_WS_FRZ_GN = 10019,
};

enum : int {
    WS_FRZ_GNS = 20007,
};

// Fields; compound keys counted in place.
enum : int {
    LOAD_SCOPE_OID = 17000,
    LOAD_SCOPE_NAME = 17001,
    LOAD_SCOPE_NAME_LEN = 17002,
    LOAD_SCOPE_NAME_OVFL = 17003,
    LOAD_SCOPE_NAME_HASH = 17004,
    LOAD_SCOPE_ULONG_WORD = 17005,
    LOAD_SCOPE_UUID = 17006,
    LOAD_SCOPE_UINT_WORD = 17007,

    WSO_REPLICA_UUID = 18000,
    WSO_DIR_ELEM_OID = 18001,
    WSO_ELEM_OID = 18002,
    WSO_VER_OID = 18003,
    WSO_SIZE = 18004,
    WSO_FTYPE = 18005,
    WSO_MTIME = 18006,
    WSO_CKSUM = 18007,
    WSO_FLAGS_WORD = 18008,
    WSO_RULE = 18009,
    WSO_ITEM_NAME_HASH = 18010,
    WSO_LAST_VISITED = 18011,
    WSO_SLINK_DBA = 18012,
    WSO_DIR_DBA = 18013,
    WSO_ITEM_NAME_OVFL = 18014,
    WSO_ITEM_NAME_LEN = 18015,
    WSO_ITEM_NAME = 18016,
    WSO_LAST_MODIFIED_GN = 18017,
    WSO_LOAD_SCOPE_OID = 18018,
    WSO_WS_KEY = 18019,
    WSO_FRZ_KEY = 18020,

    WS_FRZ_GN_NUMBER = 19000,
    WS_FRZ_GN_TIME = 19001,
    WS_FRZ_GN_KIND = 19002,
};

constexpr int DB_LOAD_SCOPE_NAME_INLINE = 192;
constexpr int DB_WSO_ITEM_NAME_INLINE = 114;

// The word at 80 of a loaded object: flags in the low 8 bits (the size is
// 32 bits only).
constexpr uint32_t DB_WSO_FLAGS_MASK = 0xff;

// Load scope (record 17).
struct db_load_scope_t {
    tbs_oid_t oid;
    char name[DB_LOAD_SCOPE_NAME_INLINE];
    uint32_t name_len;
    int32_t name_ovfl;
    int32_t name_hash;
    uint32_t ulong_word;
    tbs_uuid_t uuid;
    uint32_t uint_word;
};
static_assert(sizeof(db_load_scope_t) == 244 && offsetof(db_load_scope_t, name) == 16 &&
              offsetof(db_load_scope_t, name_len) == 208 && offsetof(db_load_scope_t, name_ovfl) == 212 &&
              offsetof(db_load_scope_t, ulong_word) == 220 && offsetof(db_load_scope_t, uuid) == 224 &&
              offsetof(db_load_scope_t, uint_word) == 240);

// Loaded object (record 18).
struct db_wso_ext_t {
    tbs_uuid_t replica_uuid;
    tbs_oid_t dir_elem_oid;
    tbs_oid_t elem_oid;
    tbs_oid_t ver_oid;
    uint32_t size;
    int32_t ftype;
    int32_t mtime;
    uint32_t cksum;
    uint32_t flags_word;
    int32_t rule;
    int32_t item_name_hash;
    uint32_t last_visited;
    int32_t slink_dba;
    int32_t dir_dba;
    int32_t item_name_ovfl;
    uint16_t item_name_len;
    char item_name[DB_WSO_ITEM_NAME_INLINE];
    uint32_t last_modified_gn;
    tbs_oid_t load_scope_oid;
};
static_assert(sizeof(db_wso_ext_t) == 244 && offsetof(db_wso_ext_t, size) == 64 &&
              offsetof(db_wso_ext_t, flags_word) == 80 && offsetof(db_wso_ext_t, last_visited) == 92 &&
              offsetof(db_wso_ext_t, slink_dba) == 96 && offsetof(db_wso_ext_t, item_name_len) == 108 &&
              offsetof(db_wso_ext_t, item_name) == 110 && offsetof(db_wso_ext_t, last_modified_gn) == 224 &&
              offsetof(db_wso_ext_t, load_scope_oid) == 228);

// The generation record (record 19) has the schema-12 layout, db_ws_frz_gn_t.

} // namespace db11
