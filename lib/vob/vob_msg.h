// Message catalogues of the repository library (library "vob_lib"): the
// promote server's (domain "promote"), the repository identity files'
// (domain "vob/map") and the repository protocol client's (domain
// "vob/rpc") and storage file transfer's (domain "vob/tsop").
#pragma once

#include "lib/ks/msg/imsg.h"

enum promote_msg_index {
    PROMOTE_MSG_USAGE = 0,
    PROMOTE_MSG_NOT_A_VIEW,
    PROMOTE_MSG_GREETING,
    PROMOTE_MSG_EXITING,
    PROMOTE_MSG_CANT_CREATE,
    PROMOTE_MSG_CANT_REGISTER,
    PROMOTE_MSG_FREE_FAILED,
    PROMOTE_MSG_NOT_RELATIVE,
    PROMOTE_MSG_RGY_TAG,
    PROMOTE_MSG_NOT_A_VOB,
    PROMOTE_MSG_DEST_MISSING,
    PROMOTE_MSG_NO_OVERWRITE,
    PROMOTE_MSG_COPY_FAILED,
    PROMOTE_MSG_STATS_HEADER,
    PROMOTE_MSG_STATS_ROW,
    PROMOTE_MSG_STATS_TOTALS,
    PROMOTE_MSG_DEST_ESCAPES,
    PROMOTE_MSG_OPTIONS,
    PROMOTE_MSG_BAD_OPTION,    // usage errors: what is wrong, before the usage
    PROMOTE_MSG_NO_DIR,
    PROMOTE_MSG_STRAY_ARG,
    PROMOTE_MSG_COUNT
};

enum map_msg_index {
    MAP_MSG_VOB_NOT_FOUND = 0,
    MAP_MSG_NOT_A_VOB,
    MAP_MSG_NO_REPLICA_ID,
    MAP_MSG_TROUBLE,
    MAP_MSG_COUNT
};

enum vobrpc_msg_index {
    VOBRPC_MSG_RGY_OBJECT = 0,
    VOBRPC_MSG_RGY_TAG,
    VOBRPC_MSG_NO_LOCBROKER,
    VOBRPC_MSG_NO_CELLARD,
    VOBRPC_MSG_GROUP_IN_PROGRESS,
    VOBRPC_MSG_NO_GROUP,
    VOBRPC_MSG_DO_REF_IN_GROUP,
    VOBRPC_MSG_PREP_SUF_IN_GROUP,
    VOBRPC_MSG_PNAME_IN_GROUP,
    VOBRPC_MSG_CLEANUP_IN_GROUP,
    VOBRPC_MSG_MAP_CREDS,
    VOBRPC_MSG_UNMAPPABLE,
    VOBRPC_MSG_STATS_HEADER,
    VOBRPC_MSG_STATS_ROW,
    VOBRPC_MSG_STATS_TOTALS,
    VOBRPC_MSG_COUNT
};

enum tsop_msg_index {
    TSOP_MSG_NO_VLFS = 0,
    TSOP_MSG_NO_PLATFORM,
    TSOP_MSG_CANT_CREATE,
    TSOP_MSG_CANT_ACCESS,
    TSOP_MSG_XFER_FAILED,
    TSOP_MSG_TRACE_USE,
    TSOP_MSG_TRACE_PROBE,
    TSOP_MSG_TRACE_RETRY,
    TSOP_MSG_TRACE_XFER,
    TSOP_MSG_COUNT
};

extern const imsg_msg_table_t _promote_vob_msg_table;
extern const imsg_msg_table_t _tsop_vob_msg_table;
extern const imsg_msg_table_t _vobrpc_vob_msg_table;
extern const imsg_msg_table_t _map_vob_msg_table;
