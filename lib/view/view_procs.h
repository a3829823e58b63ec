// The procedures of program 390513 version 4, listed once. The dispatch
// table, the stub declarations, the procedure numbers and names and the
// served-without-database set are all made from VIEW_PROC_LIST, so a row
// added or changed here reaches every one of them.
#pragma once

#include <array>
#include <cstdint>

#include "lib/view/view_xdr.h"

// Flags of a served row.
enum view_proc_flag_t : unsigned {
    // Answered while the view database is unavailable (the call itself is how
    // a database comes back, or reads nothing from it).
    VIEW_PF_NO_DB = 0x1,
    // A successful call stops the server.
    VIEW_PF_EXITS = 0x2,
    // Recovers, dumps or reloads the view database.
    VIEW_PF_DB_MAINT = 0x4,
};

// Every row of the table, in number order, one of:
//   SERVED(number, id, name, request record, reply record, stub, free routine, post hook, flags)
//     a row with a stub. The records' XDR routines are xdr_<record>; the
//     free routine (or nullptr) releases what the stub put in the reply; the
//     post hook (or nullptr) records access info after a successful call;
//     VIEW_PROC_<id> is the procedure's number.
//   NAMED(number, name)
//     a row with a name (nullptr: none) and no stub, answered PROC_UNAVAIL.
// The stubs, free routines and post hooks are the server's
// (lib/view/server/stubs/view_stubs.h, lib/view/server/ops/view_ops.h).
#define VIEW_PROC_LIST(SERVED, NAMED)                                                                                \
    NAMED(0, "NULL") /* answered by the dispatcher itself, with no results */                                          \
    SERVED(1, CONTACT, "initial contact", view_contact_req_t, view_contact_reply_t, view_contact_disp, nullptr,        \
           nullptr, VIEW_PF_NO_DB)                                                                                     \
    SERVED(2, EXIT, "server exit", view_null_req_t, view_null_reply_t, lensd_exit_disp, nullptr, nullptr,              \
           VIEW_PF_NO_DB | VIEW_PF_EXITS)                                                                              \
    SERVED(3, SETATTR_V8, "setattr_v8", view_setattr_req_t, view_dir_v8_reply_t, view_setattr_v8_disp, nullptr,        \
           upd_ai_setattr, 0) /* protocol-8 form of 109 */                                                             \
    SERVED(4, CREATE_V8, "create", view_create_req_t, view_create_v8_reply_t, view_create_v8_disp, view_create_v8_des, \
           upd_ai_write_pvt_obj, 0) /* protocol-8 form of 110 */                                                       \
    SERVED(5, REMOVE_V8, "remove", view_dir_req_t, view_dir_mod_v8_reply_t, view_remove_v8_disp, nullptr,              \
           upd_ai_write_pvt_obj, 0) /* protocol-8 form of 111 */                                                       \
    SERVED(6, RENAME_V8, "rename", view_rename_req_t, view_dir_mod_v8_reply_t, view_rename_v8_disp, nullptr,           \
           upd_ai_write_pvt_obj, 0) /* protocol-8 form of 114 */                                                       \
    SERVED(7, SYMLINK_V8, "symlink", view_symlink_req_t, view_symlink_v8_reply_t, view_symlink_v8_disp, nullptr,       \
           upd_ai_write_pvt_obj, 0) /* protocol-8 form of 116 */                                                       \
    SERVED(8, MKDIR_V8, "mkdir", view_mkdir_req_t, view_symlink_v8_reply_t, view_mkdir_v8_disp, nullptr,               \
           upd_ai_write_pvt_obj, 0) /* protocol-8 form of 112 */                                                       \
    SERVED(9, RMDIR_V8, "rmdir", view_dir_req_t, view_dir_mod_v8_reply_t, view_rmdir_v8_disp, nullptr,                 \
           upd_ai_write_pvt_obj, 0) /* protocol-8 form of 113 */                                                       \
    SERVED(10, READDIR, "readdir", view_readdir_req_t, view_readdir_reply_t, view_readdir_disp, view_readdir_des,      \
           nullptr, 0)                                                                                                 \
    NAMED(11, "unused proc 11") /* retired: a name, no stub */                                                         \
    SERVED(12, CLTXT, "cltxt", view_readlink_req_t, view_cltxt_reply_t, view_cltxt_disp, view_cltxt_des, nullptr, 0)   \
    SERVED(13, CHANGE_OID_V8, "chg oid", view_change_oid_req_t, view_dir_v8_reply_t, view_change_oid_v8_disp, nullptr, \
           nullptr, 0) /* protocol-8 form of 118 */                                                                    \
    SERVED(14, READDIR_EXT, "readdir_ext", view_readdir_ext_req_t, view_readdir_ext_reply_t, view_readdir_ext_disp,    \
           view_readdir_ext_des, nullptr, 0)                                                                           \
    SERVED(15, GPATH, "gpath", view_gpath_req_t, view_gpath_reply_t, view_gpath_disp, view_gpath_des, nullptr, 0)      \
    SERVED(16, REVALIDATE_V8, "revalidate", view_getattr_req_t, view_root_v8_reply_t, view_revalidate_v8_disp,         \
           nullptr, nullptr, 0) /* protocol-8 form of 106 */                                                           \
    SERVED(17, CLTXT_PNAME, "cltxt_pname", view_readlink_req_t, view_cltxt_reply_t, view_cltxt_pname_disp,             \
           view_cltxt_des, nullptr, 0)                                                                                 \
    SERVED(18, CHANGE_MTYPE_V8, "chg mtype", view_change_mtype_req_t, view_dir_v8_reply_t, view_change_mtype_v8_disp,  \
           nullptr, nullptr, 0) /* protocol-8 form of 117 */                                                           \
    SERVED(19, INVALIDATE, "invalidate", view_invalidate_req_t, view_null_reply_t, view_invalidate_disp, nullptr,      \
           nullptr, 0)                                                                                                 \
    SERVED(20, LINK_V8, "link", view_link_req_t, view_dir_mod_v8_reply_t, view_link_v8_disp, nullptr,                  \
           upd_ai_write_pvt_obj, 0) /* protocol-8 form of 115 */                                                       \
    NAMED(21, "unused proc 21") /* retired: a name, no stub */                                                         \
    SERVED(22, GETATTR_V8, "getattr", view_getattr_req_t, view_getattr_v8_reply_t, view_getattr_v8_disp, nullptr,      \
           nullptr, 0) /* protocol-8 form of 108 */                                                                    \
    SERVED(23, REPLICA_ROOT_V8, "replica_root", view_replica_root_req_t, view_getattr_v8_reply_t,                      \
           view_replica_root_v8_disp, nullptr, nullptr, 0) /* protocol-8 form of 105 */                                \
    NAMED(24, "unused proc 24") /* retired: a name, no stub */                                                         \
    SERVED(25, CREATE_CONTAINER, "view_create_container", view_create_container_req_t, view_create_container_reply_t,  \
           view_create_container_disp, view_create_container_des, nullptr, 0)                                          \
    SERVED(26, REMOVE_CONTAINER, "view_remove_container", view_remove_container_req_t, view_null_reply_t,              \
           view_remove_container_disp, nullptr, nullptr, 0)                                                            \
    SERVED(27, RENAME_CONTAINER, "view_rename_container", view_rename_container_req_t, view_null_reply_t,              \
           view_rename_container_disp, nullptr, nullptr, 0)                                                            \
    SERVED(28, WINK_V8, "wink", view_link_req_t, view_dir_mod_v8_reply_t, view_wink_v8_disp, nullptr,                  \
           upd_ai_winkin_do, 0) /* protocol-8 form of 123 */                                                           \
    SERVED(29, READLINK, "readlink", view_readlink_req_t, view_readlink_reply_t, view_readlink_disp,                   \
           view_readlink_des, nullptr, 0)                                                                              \
    SERVED(30, RELOAD_SPEC, "spec cmpl", view_null_req_t, view_null_reply_t, view_reload_spec_disp, nullptr,           \
           upd_ai_setcs, 0)                                                                                            \
    SERVED(31, BLD_SESSION_FREE, "bld ssn fr", view_bld_session_free_req_t, view_null_reply_t,                         \
           view_bld_session_free_disp, nullptr, nullptr, 0)                                                            \
    SERVED(32, EVENTS_GET_VOB, "events vob", view_events_get_vob_req_t, view_events_get_vob_reply_t,                   \
           view_events_get_vob_disp, view_events_get_vob_des, nullptr, 0)                                              \
    SERVED(33, VOB_CREATE, "vob_create", view_vob_create_req_t, view_null_reply_t, view_vob_create_disp, nullptr,      \
           nullptr, 0)                                                                                                 \
    SERVED(34, FIND_OID_V8, "find oid", view_find_oid_req_t, view_find_oid_v8_reply_t, view_find_oid_v8_disp, nullptr, \
           nullptr, 0) /* protocol-8 form of 120 */                                                                    \
    SERVED(35, SPEC_RULE_FORMAT, "spec rule format", view_spec_rule_format_req_t, view_readlink_reply_t,               \
           view_spec_rule_format_disp, view_spec_rule_format_des, nullptr, 0)                                          \
    SERVED(36, WHITE_OUT, "white_out", view_white_out_req_t, view_null_reply_t, view_white_out_disp, nullptr, nullptr, \
           0)                                                                                                          \
    SERVED(37, UNWHITE_OUT, "white_unout", view_valid_time_get_req_t, view_null_reply_t, view_unwhite_out_disp,        \
           nullptr, nullptr, 0)                                                                                        \
    SERVED(38, BLD_GET_REF_TIME, "bld ref time", view_null_req_t, view_bld_get_ref_time_reply_t,                       \
           view_bld_get_ref_time_disp, nullptr, nullptr, 0)                                                            \
    SERVED(39, RECOVER, "recover", view_recover_req_t, view_null_reply_t, view_recover_disp, nullptr, nullptr,         \
           VIEW_PF_NO_DB | VIEW_PF_DB_MAINT)                                                                           \
    SERVED(40, DUMP, "dump", view_recover_req_t, view_null_reply_t, view_dump_disp, nullptr, nullptr,                  \
           VIEW_PF_NO_DB | VIEW_PF_DB_MAINT)                                                                           \
    SERVED(41, LOAD, "load", view_recover_req_t, view_null_reply_t, view_load_disp, nullptr, nullptr,                  \
           VIEW_PF_NO_DB | VIEW_PF_DB_MAINT)                                                                           \
    SERVED(42, CR_GET, "cr_get", view_cr_get_req_t, view_cr_get_reply_t, view_cr_get_disp, view_cr_get_des, nullptr,   \
           0)                                                                                                          \
    SERVED(43, DO_PROMOTED, "do_promoted", view_getattr_req_t, view_null_reply_t, view_do_promoted_disp, nullptr,      \
           upd_ai_promote, 0)                                                                                          \
    SERVED(44, DO_PURGE_CLTXT, "do_purge_cltxt", view_getattr_req_t, view_null_reply_t, view_do_purge_cltxt_disp,      \
           nullptr, nullptr, 0)                                                                                        \
    SERVED(45, VOB_SAVE_PATH, "vob_save_path", view_getattr_req_t, view_null_reply_t, view_vob_save_path_disp,         \
           nullptr, nullptr, 0)                                                                                        \
    SERVED(46, BLD_SESSION_FLAGS, "bld ssn", view_bld_session_flags_req_t, view_bld_session_reply_t,                   \
           view_bld_session_flags_disp, nullptr, nullptr, 0)                                                           \
    SERVED(47, GET_TEXT_MODE, "get_text_mode", view_null_req_t, view_get_text_mode_reply_t, view_get_text_mode_disp,   \
           nullptr, nullptr, VIEW_PF_NO_DB)                                                                            \
    SERVED(48, CR_ADD_VOB_REF, "cr_add_vob_ref", view_cr_rm_vob_ref_req_t, view_null_reply_t,                          \
           view_cr_add_vob_ref_disp, nullptr, nullptr, 0)                                                              \
    SERVED(49, CR_RM_VOB_REF, "cr_rm_vob_ref", view_cr_rm_vob_ref_req_t, view_null_reply_t, view_cr_rm_vob_ref_disp,   \
           nullptr, upd_ai_promote, 0)                                                                                 \
    SERVED(50, VOB_GET_PATH, "vob_get_path", view_vob_get_path_req_t, view_vob_get_path_reply_t,                       \
           view_vob_get_path_disp, view_vob_get_path_des, nullptr, 0)                                                  \
    SERVED(51, VOB_RM_PATH, "vob_rm_path", view_vob_rm_path_req_t, view_null_reply_t, view_vob_rm_path_disp, nullptr,  \
           nullptr, 0)                                                                                                 \
    SERVED(52, VOB_RECOVER_OBJECT, "vob_recover_file", view_vob_recover_object_req_t, view_readlink_reply_t,           \
           view_vob_recover_object_disp, view_readlink_des, nullptr, 0)                                                \
    SERVED(53, CR_SAVE, "cr_save", view_cr_save_req_t, view_null_reply_t, view_cr_save_disp, nullptr,                  \
           upd_ai_create_do, 0)                                                                                        \
    SERVED(54, GETPROP, "getprop", view_getprop_req_t, view_getprop_reply_t, view_getprop_disp, nullptr, nullptr, 0)   \
    SERVED(55, SETPROP, "setprop", view_setprop_req_t, view_setprop_reply_t, view_setprop_disp, nullptr, nullptr, 0)   \
    NAMED(56, nullptr) /* empty: no name, no stub */                                                                   \
    SERVED(57, INVENTORY, "inventory", view_inventory_req_t, view_inventory_reply_t, view_inventory_disp,              \
           view_inventory_des, nullptr, 0)                                                                             \
    SERVED(58, SETWORK_GET_VOBS, "setwork_get_vobs", view_null_req_t, view_setwork_get_vobs_reply_t,                   \
           view_setwork_get_vobs_disp, view_setwork_get_vobs_des, nullptr, 0)                                          \
    SERVED(59, EXIT_RMTAG, "server exit_rmtag", view_null_req_t, view_null_reply_t, lensd_exit_rmtag_disp, nullptr,    \
           nullptr, VIEW_PF_NO_DB | VIEW_PF_EXITS)                                                                     \
    SERVED(60, STATISTICS_V8, "statistics", view_null_req_t, view_statistics_reply_t, view_statistics_v8_disp,         \
           view_statistics_des, nullptr, VIEW_PF_NO_DB) /* protocol-8 form of 122 */                                   \
    SERVED(61, SET_VALUES, "set_values", view_set_values_req_t, view_statistics_reply_t, view_set_values_disp,         \
           view_statistics_des, nullptr, 0)                                                                            \
    SERVED(62, INVENTORY_VOBS, "inventory_vobs", view_inventory_vobs_req_t, view_inventory_vobs_reply_t,               \
           view_inventory_vobs_disp, view_inventory_vobs_des, nullptr, 0)                                              \
    SERVED(63, SETWORK_SET_VOBS, "setwork_set_vobs", view_setwork_set_vobs_req_t, view_setwork_set_vobs_reply_t,       \
           view_setwork_set_vobs_disp, nullptr, nullptr, 0)                                                            \
    SERVED(64, SETWORK_CLEANUP, "setwork_cleanup", view_setwork_cleanup_req_t, view_null_reply_t,                      \
           view_setwork_cleanup_disp, nullptr, nullptr, 0)                                                             \
    SERVED(65, HLINK_SET_VOBS, "hlink_set_vobs", view_setwork_set_vobs_req_t, view_setwork_set_vobs_reply_t,           \
           view_hlink_set_vobs_disp, nullptr, nullptr, 0)                                                              \
    SERVED(66, HLINK_CLEANUP, "hlink_cleanup", view_setwork_cleanup_req_t, view_null_reply_t, view_hlink_cleanup_disp, \
           nullptr, nullptr, 0)                                                                                        \
    SERVED(67, HLINK_GET_VOBS, "hlink_get_vobs", view_null_req_t, view_setwork_get_vobs_reply_t,                       \
           view_hlink_get_vobs_disp, view_setwork_get_vobs_des, nullptr, 0)                                            \
    SERVED(68, WS_CREATE_DB, "view_ws_create_db", view_ws_create_db_req_t, view_ws_create_db_reply_t,                  \
           view_ws_create_db_disp, nullptr, nullptr, 0)                                                                \
    SERVED(69, FRZ_GET_SCOPES, "view_frz_get_scopes", view_null_req_t, view_frz_get_scopes_reply_t,                    \
           view_frz_get_scopes_disp, view_frz_get_scopes_des, nullptr, 0)                                              \
    SERVED(70, FRZ_GET_FREEZE_STATE, "view_frz_get_freeze_state", view_null_req_t, view_frz_get_freeze_state_reply_t,  \
           view_frz_get_freeze_state_disp, nullptr, nullptr, 0)                                                        \
    SERVED(71, FRZ_GET_RELOAD_INFO, "view_frz_get_reload_info", view_null_req_t, view_frz_get_reload_info_reply_t,     \
           view_frz_get_reload_info_disp, view_frz_get_reload_info_des, nullptr, 0)                                    \
    SERVED(72, WS_BEGIN_LOAD_SESSION, "view_ws_begin_load_session", view_ws_begin_load_session_req_t,                  \
           view_ws_begin_load_session_reply_t, view_ws_begin_load_session_disp, nullptr, nullptr, 0)                   \
    SERVED(73, WS_END_LOAD_SESSION, "view_ws_end_load_session", view_ws_end_load_session_req_t,                        \
           view_ws_end_load_session_reply_t, view_ws_end_load_session_disp, nullptr, nullptr, 0)                       \
    SERVED(74, FRZ_OK_TO_SET_SPEC, "view_frz_ok_to_set_spec", view_null_req_t, view_frz_ok_to_set_spec_reply_t,        \
           view_frz_ok_to_set_spec_disp, nullptr, nullptr, 0)                                                          \
    SERVED(75, WS_UPD_WSO_ATTRS, "view_ws_upd_wso_attrs", view_ws_upd_wso_attrs_req_t, view_null_reply_t,              \
           view_ws_upd_wso_attrs_disp, nullptr, nullptr, 0)                                                            \
    SERVED(76, WS_GET_SCOPE_ALIASES, "view_ws_get_scope_aliases", view_ws_get_scope_aliases_req_t,                     \
           view_ws_get_scope_aliases_reply_t, view_ws_get_scope_aliases_disp, view_ws_get_scope_aliases_des, nullptr,  \
           0)                                                                                                          \
    SERVED(77, WS_GET_UNVISITED_WSOS, "view_ws_get_unvisited_wsos", view_ws_get_unvisited_wsos_req_t,                  \
           view_ws_get_unvisited_wsos_reply_t, view_ws_get_unvisited_wsos_disp, view_ws_get_unvisited_wsos_des,        \
           nullptr, 0)                                                                                                 \
    SERVED(78, WS_INVALIDATE_OBJECT, "view_ws_invalidate_object", view_ws_invalidate_object_req_t, view_null_reply_t,  \
           view_ws_invalidate_object_disp, nullptr, nullptr, 0)                                                        \
    SERVED(79, WS_UNLOAD_ONE_OBJECT, "view_ws_unload_one_object", view_ws_unload_one_object_req_t, view_null_reply_t,  \
           view_ws_unload_one_object_disp, nullptr, upd_ai_write_pvt_obj, 0)                                           \
    SERVED(80, FRZ_GET_NUM_FROZEN, "view_frz_get_num_frozen", view_null_req_t, view_frz_get_num_frozen_reply_t,        \
           view_frz_get_num_frozen_disp, nullptr, nullptr, 0)                                                          \
    SERVED(81, WS_GET_OBJ_SCOPES, "view_ws_get_obj_scopes", view_ws_get_obj_scopes_req_t,                              \
           view_ws_get_obj_scopes_reply_t, view_ws_get_obj_scopes_disp, view_ws_get_obj_scopes_des, nullptr, 0)        \
    SERVED(82, WS_RENAME_OBJECT, "view_ws_rename_object", view_ws_rename_object_req_t, view_null_reply_t,              \
           view_ws_rename_object_disp, nullptr, upd_ai_write_pvt_obj, 0)                                               \
    SERVED(83, WS_IS_FROZEN_OBJECT, "view_ws_is_frozen_object", view_ws_is_frozen_object_req_t,                        \
           view_ws_is_frozen_object_reply_t, view_ws_is_frozen_object_disp, nullptr, nullptr, 0)                       \
    SERVED(84, RELOAD_SPEC_EXT, "spec cmpl ext", view_reload_spec_ext_req_t, view_null_reply_t,                        \
           view_reload_spec_ext_disp, nullptr, upd_ai_setcs, 0)                                                        \
    SERVED(85, WS_IS_MODIFIED_WSO_EXT, "view_ws_is_modified_wso_ext", view_ws_is_modified_wso_ext_req_t,               \
           view_ws_is_modified_wso_ext_reply_t, view_ws_is_modified_wso_ext_disp, nullptr, nullptr, 0)                 \
    NAMED(86, "unused proc 86") /* retired: a name, no stub */                                                         \
    NAMED(87, "unused proc 87") /* retired: a name, no stub */                                                         \
    NAMED(88, "unused proc 88") /* retired: a name, no stub */                                                         \
    NAMED(89, "unused proc 89") /* retired: a name, no stub */                                                         \
    SERVED(90, REPARENT_VOB, "view_reparent_vob", view_reparent_vob_req_t, view_reparent_vob_reply_t,                  \
           view_reparent_vob_disp, nullptr, nullptr, 0)                                                                \
    SERVED(91, GETOWN_SID, "getown_sid", view_null_req_t, view_getown_sid_reply_t, view_getown_sid_disp, nullptr,      \
           nullptr, 0)                                                                                                 \
    SERVED(92, WS_LOAD_ONE_OBJECT, "view_ws_load_one_object", view_ws_load_one_object_req_t,                           \
           view_ws_load_one_object_reply_t, view_ws_load_one_object_disp, nullptr, upd_ai_ws_load_one, 0)              \
    SERVED(93, WS_LOAD_ONE_SLINK, "view_ws_load_one_slink", view_ws_load_one_slink_req_t,                              \
           view_ws_load_one_object_reply_t, view_ws_load_one_slink_disp, nullptr, upd_ai_ws_load_one_slink, 0)         \
    SERVED(94, GET_CONFIG_SPEC, "view_get_config_spec", view_get_config_spec_req_t, view_get_config_spec_reply_t,      \
           view_get_config_spec_disp, view_get_config_spec_des, nullptr, VIEW_PF_NO_DB)                                \
    SERVED(95, SET_CONFIG_SPEC, "view_set_config_spec", view_set_config_spec_req_t, view_null_reply_t,                 \
           view_set_config_spec_disp, nullptr, upd_ai_setcs, 0)                                                        \
    SERVED(96, REPLACE_CONTAINER, "view_replace_container", view_replace_container_req_t, view_null_reply_t,           \
           view_replace_container_disp, nullptr, nullptr, 0)                                                           \
    SERVED(97, PROTECT_CONTAINER, "view_protect_container", view_protect_container_req_t, view_null_reply_t,           \
           view_protect_container_disp, nullptr, nullptr, 0)                                                           \
    SERVED(98, FSTAT_CONTAINER, "view_fstat_container", view_remove_container_req_t, view_fstat_container_reply_t,     \
           view_fstat_container_disp, nullptr, nullptr, 0)                                                             \
    SERVED(99, WS_UNLOAD_ONE_OBJECT_EXT, "view_ws_unload_one_object_ext", view_ws_unload_one_object_ext_req_t,         \
           view_null_reply_t, view_ws_unload_one_object_ext_disp, nullptr, upd_ai_write_pvt_obj, 0)                    \
    SERVED(100, LOOKUP_V8, "lookup", view_lookup_req_t, view_lookup_v8_reply_t, view_lookup_v8_disp, nullptr, nullptr, \
           0) /* protocol-8 form of 107 */                                                                             \
    SERVED(101, LOOKUP_EXT_V8, "lookup_ext", view_lookup_ext_req_t, view_lookup_ext_v8_reply_t,                        \
           view_lookup_ext_v8_disp, view_lookup_ext_v8_des, nullptr, 0) /* protocol-8 form of 121 */                   \
    SERVED(102, DOS_TO_UNSHAREABLE, "change to unshareable", view_dos_to_unshareable_req_t, view_null_reply_t,         \
           view_dos_to_unshareable_disp, nullptr, nullptr, 0)                                                          \
    SERVED(103, GET_DOS, "get DO info", view_get_dos_req_t, view_get_dos_reply_t, view_get_dos_disp, view_get_dos_des, \
           nullptr, 0)                                                                                                 \
    SERVED(104, DOS_FOUND, "check if dos exist", view_dos_found_req_t, view_dos_found_reply_t, view_dos_found_disp,    \
           view_dos_found_des, nullptr, 0)                                                                             \
    SERVED(105, REPLICA_ROOT, "replica_root", view_replica_root_req_t, view_getattr_reply_t, view_replica_root_disp,   \
           nullptr, nullptr, 0)                                                                                        \
    SERVED(106, REVALIDATE, "revalidate", view_getattr_req_t, view_root_reply_t, view_revalidate_disp, nullptr,        \
           nullptr, 0)                                                                                                 \
    SERVED(107, LOOKUP, "lookup", view_lookup_req_t, view_lookup_reply_t, view_lookup_disp, nullptr, nullptr, 0)       \
    SERVED(108, GETATTR, "getattr", view_getattr_req_t, view_getattr_reply_t, view_getattr_disp, nullptr, nullptr, 0)  \
    SERVED(109, SETATTR, "setattr", view_setattr_req_t, view_dir_reply_t, view_setattr_disp, nullptr, upd_ai_setattr,  \
           0)                                                                                                          \
    SERVED(110, CREATE, "create", view_create_req_t, view_create_reply_t, view_create_disp, view_create_des,           \
           upd_ai_write_pvt_obj, 0)                                                                                    \
    SERVED(111, REMOVE, "remove", view_dir_req_t, view_dir_mod_reply_t, view_remove_disp, nullptr,                     \
           upd_ai_write_pvt_obj, 0)                                                                                    \
    SERVED(112, MKDIR, "mkdir", view_mkdir_req_t, view_symlink_reply_t, view_mkdir_disp, nullptr,                      \
           upd_ai_write_pvt_obj, 0)                                                                                    \
    SERVED(113, RMDIR, "rmdir", view_dir_req_t, view_dir_mod_reply_t, view_rmdir_disp, nullptr, upd_ai_write_pvt_obj,  \
           0)                                                                                                          \
    SERVED(114, RENAME, "rename", view_rename_req_t, view_dir_mod_reply_t, view_rename_disp, nullptr,                  \
           upd_ai_write_pvt_obj, 0)                                                                                    \
    SERVED(115, LINK, "link", view_link_req_t, view_dir_mod_reply_t, view_link_disp, nullptr, upd_ai_write_pvt_obj, 0) \
    SERVED(116, SYMLINK, "symlink", view_symlink_req_t, view_symlink_reply_t, view_symlink_disp, nullptr,              \
           upd_ai_write_pvt_obj, 0)                                                                                    \
    SERVED(117, CHANGE_MTYPE, "chg mtype", view_change_mtype_req_t, view_dir_reply_t, view_change_mtype_disp, nullptr, \
           nullptr, 0)                                                                                                 \
    SERVED(118, CHANGE_OID, "chg oid", view_change_oid_req_t, view_dir_reply_t, view_change_oid_disp, nullptr,         \
           nullptr, 0)                                                                                                 \
    SERVED(119, EACL_ROLEMAP, "eacl rolemap", view_eacl_rolemap_req_t, view_eacl_rolemap_reply_t,                      \
           view_eacl_rolemap_disp, view_eacl_rolemap_des, nullptr, 0)                                                  \
    SERVED(120, FIND_OID, "find oid", view_find_oid_req_t, view_find_oid_reply_t, view_find_oid_disp, nullptr,         \
           nullptr, 0)                                                                                                 \
    SERVED(121, LOOKUP_EXT, "lookup_ext", view_lookup_ext_req_t, view_lookup_ext_reply_t, view_lookup_ext_disp,        \
           view_lookup_ext_des, nullptr, 0)                                                                            \
    SERVED(122, STATISTICS, "statistics", view_null_req_t, view_statistics_reply_t, view_statistics_disp,              \
           view_statistics_des, nullptr, VIEW_PF_NO_DB)                                                                \
    SERVED(123, WINK, "wink", view_link_req_t, view_dir_mod_reply_t, view_wink_disp, nullptr, upd_ai_winkin_do, 0)     \
    SERVED(124, REPLICA_ROOT_V9PLUS, "replica_root_v9plus", view_replica_root_v9plus_req_t, view_getattr_reply_t,      \
           view_replica_root_v9plus_disp, nullptr, nullptr, 0)                                                         \
    SERVED(125, WS_LOAD_ONE_OBJECT_V9PLUS, "view_ws_load_one_object_v9plus", view_ws_load_one_object_v9plus_req_t,     \
           view_ws_load_one_object_v9plus_reply_t, view_ws_load_one_object_v9plus_disp, nullptr,                       \
           upd_ai_ws_load_one_v9plus, 0)                                                                               \
    SERVED(126, WS_LOAD_ONE_SLINK_V9PLUS, "view_ws_load_one_slink_v9plus", view_ws_load_one_slink_v9plus_req_t,        \
           view_ws_load_one_object_v9plus_reply_t, view_ws_load_one_slink_v9plus_disp, nullptr,                        \
           upd_ai_ws_load_one_slink_v9plus, 0)                                                                         \
    SERVED(127, WS_BEGIN_LOAD_SESSION_V9PLUS, "view_ws_begin_load_session_v9plus",                                     \
           view_ws_begin_load_session_v9plus_req_t, view_ws_begin_load_session_v9plus_reply_t,                         \
           view_ws_begin_load_session_v9plus_disp, nullptr, nullptr, 0)                                                \
    SERVED(128, FRZ_READDIR, "view_frz_readdir", view_frz_readdir_req_t, view_frz_readdir_reply_t,                     \
           view_frz_readdir_disp, view_frz_readdir_des, nullptr, 0)                                                    \
    SERVED(129, FRZ_SET_LOAD_SCOPE, "view_frz_set_loadscope", view_frz_set_load_scope_req_t,                           \
           view_frz_set_load_scope_reply_t, view_frz_set_load_scope_disp, nullptr, nullptr, 0)                         \
    SERVED(130, FRZ_GET_LOAD_SCOPES, "view_frz_get_load_scopes", view_frz_get_load_scopes_req_t,                       \
           view_frz_get_load_scopes_reply_t, view_frz_get_load_scopes_disp, view_frz_get_load_scopes_des, nullptr, 0)  \
    SERVED(131, GETATTR_V9PLUS, "getattr_v9plus", view_getattr_req_t, view_getattr_v9plus_reply_t,                     \
           view_getattr_v9plus_disp, nullptr, nullptr, 0)                                                              \
    SERVED(132, LOOKUP_EXT_V9PLUS, "lookup_ext_v9plus", view_lookup_ext_req_t, view_lookup_ext_v9plus_reply_t,         \
           view_lookup_ext_v9plus_disp, view_lookup_ext_v9plus_des, nullptr, 0)                                        \
    SERVED(133, WS_GET_UNVISITED_WSOS_V9PLUS, "view_ws_get_unvisited_wsos_v9plus", view_ws_get_unvisited_wsos_req_t,   \
           view_ws_get_unvisited_wsos_v9plus_reply_t, view_ws_get_unvisited_wsos_v9plus_disp,                          \
           view_ws_get_unvisited_wsos_v9plus_des, nullptr, 0)                                                          \
    SERVED(134, FRZ_GET_GEN, "view_frz_get_gen", view_frz_get_gen_req_t, view_frz_get_gen_reply_t,                     \
           view_frz_get_gen_disp, nullptr, nullptr, 0)                                                                 \
    SERVED(135, READDIR_PLUS, "readdir_plus", view_readdir_ext_req_t, view_readdir_plus_reply_t,                       \
           view_readdir_plus_disp, view_readdir_plus_des, nullptr, 0)

// The numbers of the served procedures: VIEW_PROC_<id>.
#define VIEW_PROC_NUMBER(n, id, ...) VIEW_PROC_##id = n,
// Passed for NAMED when a use of the list wants the served rows only; here it keeps rows such as
// 11 and 56, which have no id, from making an enumerator. It is not undefined after the enum,
// unlike the other row macros of this header, so code that includes the header can pass it to
// VIEW_PROC_LIST too. Since it leaves nothing behind, not even a comma or a semicolon, the macro
// used for the other kind of row has to bring its own separator.
#define VIEW_PROC_SKIP(...) // a row macro that makes nothing
// Each enumerator takes its value from its row and not from its position, so the gaps left by the
// NAMED rows shift nothing: READDIR is 10, row 11 makes no enumerator, and CLTXT is 12. The id is
// pasted with ##, which uses it unexpanded, so a macro elsewhere called LINK or REMOVE does not
// disturb the name. Two rows with the same id fail to compile here, while two rows with the same
// number would pass and are caught by the static_assert below. The fixed uint32_t type lets the
// enum hold any 32-bit procedure number, even one without an enumerator.
enum view_proc_t : uint32_t { VIEW_PROC_LIST(VIEW_PROC_NUMBER, VIEW_PROC_SKIP) };
#undef VIEW_PROC_NUMBER

// The number of rows, counted from the list: one past the highest procedure
// number (view_proc_list_is_whole holds every row to its place).
#define VIEW_PROC_COUNT_ROW(...) +1
// Each row, served or not, adds "+1" to the leading 0, so rows 0 to 135 give 136. The NAMED rows
// have to be counted as well, because the tables are indexed by procedure number and need a place
// for the unserved ones. The same constant sizes view_proc_infos below and the server's
// view_dir_disp_table, so a new row at the end of the list enlarges both, and the range checks in
// view_proc_name and view_proc_flags move with it.
constexpr uint32_t VIEW_NPROCS = 0 VIEW_PROC_LIST(VIEW_PROC_COUNT_ROW, VIEW_PROC_COUNT_ROW);
#undef VIEW_PROC_COUNT_ROW

// The list holds every number below VIEW_NPROCS once, in order: row n is
// procedure n.
constexpr bool view_proc_list_is_whole()
{
    // The number the next row has to carry. It starts at 0 because the first row is procedure 0,
    // and it goes up by one for each row that matches, whether SERVED or NAMED.
    uint32_t next = 0;
    // Once false it stays false, so one misplaced row anywhere in the list decides the result,
    // however well the later rows fit.
    bool ok = true;
// == binds tighter than &&, so each row becomes "ok = ok && (number == next++)". After the first
// mismatch the right side is no longer evaluated and next stops counting, which does no harm
// because ok can no longer become true. If row 11 were deleted, row 12 would meet next == 11 and
// fail; if row 12 stood there twice, the second would meet 13 and fail. The variadic part swallows
// the other arguments, so one macro serves both kinds of row, with nine arguments or two.
#define VIEW_PROC_CHECK(n, ...) ok = ok && (n) == next++;
    // Becomes one assignment statement per row, executed in list order. That order is what is
    // being tested, so SERVED and NAMED rows have to go through the same macro and the same
    // counter.
    VIEW_PROC_LIST(VIEW_PROC_CHECK, VIEW_PROC_CHECK)
#undef VIEW_PROC_CHECK
    return ok;
}
// Evaluated in every source file that includes this header, so a wrong number stops the build and
// never reaches a running server. The code below relies on it, because view_proc_infos stores by
// row number in an array sized by row count. If 57 were used twice and 58 left out, the count
// would still be 136, but the second row 57 would overwrite the first and entry 58 would stay
// empty. To retire a procedure, turn its row into a NAMED one; deleting the row would leave a gap.
static_assert(view_proc_list_is_whole(), "VIEW_PROC_LIST: each row's number is its place in the list (0, 1, 2, ...)");

// Facts of every row by number, made from the list.
struct view_proc_info_t {
    // Meant for display and not as a key, because names repeat: 100 and 107 are both "lookup", 23
    // and 105 both "replica_root". A name does not mean that the row is served either, since row
    // 11 has one and no stub. Row 56 has a null pointer here, so code that prints the name has to
    // test it first.
    const char *name; // nullptr: a row without a name
    // A set of bits, to be tested with & and not with ==, because several rows combine them. EXIT
    // and EXIT_RMTAG carry 0x1 | 0x2 = 0x3, and RECOVER, DUMP and LOAD carry 0x1 | 0x4 = 0x5. In
    // the present list each row that stops the server or maintains the database is also marked
    // VIEW_PF_NO_DB, so these calls are still answered when the database is unavailable. Most rows
    // have 0, which means that they need the database and have no special effect.
    unsigned flags;   // view_proc_flag_t
    // Needed beside flags, because 0 there fits both an ordinary served row such as 10 and an
    // unserved one such as 11. It is false for the NAMED rows: 0, 11, 21, 24, 56 and 86 to 89. Row
    // 0 is among them although the dispatcher answers it, so false means "no stub" and not "no
    // answer".
    bool served;      // the row has a stub
};

// The lambda is called on the spot and its result is a compile-time constant. The table is
// therefore complete before any code runs, does not depend on the order in which files are
// initialised, and can be read inside other constant expressions, as the two functions below do.
// Being constexpr it also cannot be changed at run time; counters that change, such as calls and
// real_sec, are in the server's own view_disp_row_t rows.
constexpr std::array<view_proc_info_t, VIEW_NPROCS> view_proc_infos = [] {
    // The braces set every entry to a null name, no flags and not served. They are required as
    // well as tidy: before C++20, a function evaluated at compile time may not declare a variable
    // without initialising it.
    std::array<view_proc_info_t, VIEW_NPROCS> t{};
// The values go in by position, so their order has to follow the fields of view_proc_info_t. Row 2
// becomes t[2] = {"server exit", VIEW_PF_NO_DB | VIEW_PF_EXITS, true}. The record, stub, free
// routine and post hook arguments are dropped during expansion, so this header names them in the
// list without needing their declarations, and code outside the server can include it without the
// stub headers.
#define VIEW_PROC_SERVED_INFO(n, id, name, req, reply, stub, des, post, flags) t[n] = {name, flags, true};
// Flags are fixed at 0, so an unserved row can never be taken for one that works without the
// database or stops the server. Row 56 becomes {nullptr, 0, false}, the same as an entry that was
// never filled; the other NAMED rows differ from that by their name only.
#define VIEW_PROC_NAMED_INFO(n, name) t[n] = {name, 0, false};
    // Becomes one assignment per row. Each index is the row's own number, and the static_assert
    // above makes sure that these are exactly 0 to VIEW_NPROCS - 1, so no entry is missed, written
    // twice or outside the array.
    VIEW_PROC_LIST(VIEW_PROC_SERVED_INFO, VIEW_PROC_NAMED_INFO)
#undef VIEW_PROC_SERVED_INFO
#undef VIEW_PROC_NAMED_INFO
    return t;
}();

// The name of procedure proc: nullptr for a row without one and past the table.
constexpr const char *view_proc_name(uint32_t proc)
{
    // The range test comes first because std::array does not check its index, and a procedure
    // number can come from a request. As proc is unsigned, one comparison covers both ends: a
    // negative number converted to uint32_t is far above the limit. 135 gives "readdir_plus" and
    // 136 gives nullptr. Row 56 gives nullptr as well, so a null result alone does not show that
    // the number is out of range.
    return proc < VIEW_NPROCS ? view_proc_infos[proc].name : nullptr;
}
// The view_proc_flag_t flags of procedure proc: 0 for unserved rows and past the table.
constexpr unsigned view_proc_flags(uint32_t proc) { return proc < VIEW_NPROCS ? view_proc_infos[proc].flags : 0; }
