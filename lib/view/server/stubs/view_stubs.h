// The protocol edge of the view server: one stub per procedure of program
// 390513 version 4 takes the decoded request, calls the operation and fills
// in the reply; one destructor per reply type frees what the stub allocated.
// Also the reply buffers the stubs size from requests.
#pragma once

#include "lib/view/server/core/view_state.h"
#include "lib/view/server/ops/view_ops.h"

// --- Reply buffers (lensd_stubs.cpp) -------------------------------------------------------

// Appends one (key, value) pair at *index of a statistics vector
// (svrstats_vector_alloc), growing it: 0 or 1008.
tbs_status_t view_stats_vector_append(uint32_t **vector, int *index, uint32_t key, uint32_t value);

// Reply buffer of count entries of size bytes plus extra, sized from a
// request: refused with 1072 when the size overflows or passes cap bytes;
// 1008 (after an internal-error entry) when it cannot be allocated; else 0
// with *out a zeroed heap block (stg_free).
tbs_status_t view_reply_buf_alloc(uint64_t count, size_t size, size_t extra, size_t cap, void **out);
// A reply text buffer from a request's limit, lowered to 1024 (and written
// back), with room for the NUL: 0, or 1008 after an internal error.
tbs_status_t view_reply_text_buf(uint32_t *limit, char **out);
// The packed entry buffer of a streamed reply: the request's size (lowered
// to what the reply cap allows, and copied into the reply) plus one byte;
// used 0 and eof false. 0 or view_reply_buf_alloc's status.
tbs_status_t view_reply_packed_buf(uint32_t size, view_packed_reply_t *reply);
// After the operation filled it: the packed buffer cut down to the bytes
// used, so that a reply the duplicate-request cache keeps holds no more than
// it sends (unchanged when little would be saved or the copy cannot be made).
void view_reply_packed_fit(view_packed_reply_t *reply);
// A destructor's release of a reply's entry array (from the reply buffers
// above): freed, the pointer nulled and the count emptied.
template <class T, class N> void view_reply_drop_array(T *&entries, N &count)
{
    stg_free(entries);
    entries = nullptr;
    count = 0;
}
// The cap of any reply buffer sized from a request is VIEW_REPLY_BUF_MAX.

// --- Stubs (lensd_stubs.cpp) ------------------------------------------------------------------
// Each returns 1; the outcome is the reply header's status.

int view_contact_disp(view_contact_req_t *req, view_contact_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_bld_session_free_disp(view_bld_session_free_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp);
int view_bld_get_ref_time_disp(view_null_req_t *req, view_bld_get_ref_time_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp);
int view_bld_session_flags_disp(view_bld_session_flags_req_t *req, view_bld_session_reply_t *reply,
                                view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_get_text_mode_disp(view_null_req_t *req, view_get_text_mode_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp);
int view_statistics_disp(view_null_req_t *req, view_statistics_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_statistics_v8_disp(view_null_req_t *req, view_statistics_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp);
int view_set_values_disp(view_set_values_req_t *req, view_statistics_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
int lensd_exit_disp(view_null_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int lensd_exit_rmtag_disp(view_null_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_vob_create_disp(view_vob_create_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
int view_vob_get_path_disp(view_vob_get_path_req_t *req, view_vob_get_path_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp);
// Procedure 32: at most VIEW_EVENTS_MAX records (a larger count is lowered).
int view_events_get_vob_disp(view_events_get_vob_req_t *req, view_events_get_vob_reply_t *reply,
                             view_call_ctx *ctx, ks_svc_req_t *rqstp);
// Recover (39), dump (40) and load (41) of the view database, with the request's force flag.
int view_recover_disp(view_recover_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_dump_disp(view_recover_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_load_disp(view_recover_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
// Frees both path texts of a reply (flag non-zero).
void view_vob_get_path_des(view_vob_get_path_reply_t *reply, int flag);
// Frees the event records of a reply (flag non-zero).
void view_events_get_vob_des(view_events_get_vob_reply_t *reply, int flag);
// Frees the statistics vector of a reply (flag non-zero) when it lies on the heap.
void view_statistics_des(view_statistics_reply_t *reply, int flag);

// Lookup, getattr, revalidate, find by oid, global path, replica root and
// saving a repository's path; the protocol-8 forms set the context's level
// to 8 and answer in the older layout.
int view_gpath_disp(view_gpath_req_t *req, view_gpath_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_readdir_disp(view_readdir_req_t *req, view_readdir_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_readdir_ext_disp(view_readdir_ext_req_t *req, view_readdir_ext_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *rqstp);
// Over UDP the buffer is lowered until the largest reply it can hold fits one datagram.
int view_readdir_plus_disp(view_readdir_ext_req_t *req, view_readdir_plus_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp);
int view_revalidate_disp(view_getattr_req_t *req, view_root_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_revalidate_v8_disp(view_getattr_req_t *req, view_root_v8_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp);
int view_getattr_disp(view_getattr_req_t *req, view_getattr_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_getattr_v8_disp(view_getattr_req_t *req, view_getattr_v8_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
int view_getattr_v9plus_disp(view_getattr_req_t *req, view_getattr_v9plus_reply_t *reply, view_call_ctx *ctx,
                             ks_svc_req_t *rqstp);
int view_replica_root_disp(view_replica_root_req_t *req, view_getattr_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp);
int view_replica_root_v8_disp(view_replica_root_req_t *req, view_getattr_v8_reply_t *reply, view_call_ctx *ctx,
                              ks_svc_req_t *rqstp);
int view_replica_root_v9plus_disp(view_replica_root_v9plus_req_t *req, view_getattr_reply_t *reply,
                                  view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_find_oid_disp(view_find_oid_req_t *req, view_find_oid_reply_t *reply, view_call_ctx *ctx,
                       ks_svc_req_t *rqstp);
int view_find_oid_v8_disp(view_find_oid_req_t *req, view_find_oid_v8_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *rqstp);
int view_lookup_disp(view_lookup_req_t *req, view_lookup_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_lookup_v8_disp(view_lookup_req_t *req, view_lookup_v8_reply_t *reply, view_call_ctx *ctx,
                        ks_svc_req_t *rqstp);
int view_lookup_ext_disp(view_lookup_ext_req_t *req, view_lookup_ext_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
int view_lookup_ext_v8_disp(view_lookup_ext_req_t *req, view_lookup_ext_v8_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp);
int view_lookup_ext_v9plus_disp(view_lookup_ext_req_t *req, view_lookup_ext_v9plus_reply_t *reply,
                                view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_vob_save_path_disp(view_getattr_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp);
// Free the reply's path texts (both) and mkbranch text (flag non-zero).
void view_gpath_des(view_gpath_reply_t *reply, int flag);
void view_readdir_des(view_readdir_reply_t *reply, int flag);
void view_readdir_ext_des(view_readdir_ext_reply_t *reply, int flag);
void view_readdir_plus_des(view_readdir_plus_reply_t *reply, int flag);
void view_lookup_ext_des(view_lookup_ext_reply_t *reply, int flag);
void view_lookup_ext_v8_des(view_lookup_ext_v8_reply_t *reply, int flag);
void view_lookup_ext_v9plus_des(view_lookup_ext_v9plus_reply_t *reply, int flag);

// Container procedures 25, 26, 27, 96, 97 and 98 (lensd_stubs_storage.cpp).
int view_create_container_disp(view_create_container_req_t *req, view_create_container_reply_t *reply,
                               view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_remove_container_disp(view_remove_container_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp);
int view_rename_container_disp(view_rename_container_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp);
int view_replace_container_disp(view_replace_container_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                                ks_svc_req_t *rqstp);
int view_protect_container_disp(view_protect_container_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                                ks_svc_req_t *rqstp);
int view_fstat_container_disp(view_remove_container_req_t *req, view_fstat_container_reply_t *reply,
                              view_call_ctx *ctx, ks_svc_req_t *rqstp);
// Frees the created path (flag non-zero).
void view_create_container_des(view_create_container_reply_t *reply, int flag);

// Setwork and hyperlink list procedures 58, 63, 64, 65, 66 and 67 (lensd_stubs_setwork.cpp).
int view_setwork_get_vobs_disp(view_null_req_t *req, view_setwork_get_vobs_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp);
int view_hlink_get_vobs_disp(view_null_req_t *req, view_setwork_get_vobs_reply_t *reply, view_call_ctx *ctx,
                             ks_svc_req_t *rqstp);
// Frees the reply's copy of the list (flag non-zero).
void view_setwork_get_vobs_des(view_setwork_get_vobs_reply_t *reply, int flag);
int view_setwork_set_vobs_disp(view_setwork_set_vobs_req_t *req, view_setwork_set_vobs_reply_t *reply,
                               view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_hlink_set_vobs_disp(view_setwork_set_vobs_req_t *req, view_setwork_set_vobs_reply_t *reply,
                             view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_setwork_cleanup_disp(view_setwork_cleanup_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                              ks_svc_req_t *rqstp);
int view_hlink_cleanup_disp(view_setwork_cleanup_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp);

// Config specs: 30 and 84 install the files as they are, 95 stores and
// installs both texts, 94 reads them back, 35 formats one rule.
int view_reload_spec_disp(view_null_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_reload_spec_ext_disp(view_reload_spec_ext_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                              ks_svc_req_t *rqstp);
int view_set_config_spec_disp(view_set_config_spec_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                              ks_svc_req_t *rqstp);
int view_get_config_spec_disp(view_get_config_spec_req_t *req, view_get_config_spec_reply_t *reply,
                              view_call_ctx *ctx, ks_svc_req_t *rqstp);
// Frees both texts (flag non-zero).
void view_get_config_spec_des(view_get_config_spec_reply_t *reply, int flag);
int view_spec_rule_format_disp(view_spec_rule_format_req_t *req, view_readlink_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp);
// Frees the rule text (flag non-zero).
void view_spec_rule_format_des(view_readlink_reply_t *reply, int flag);
// The protocol-8 attribute record: the first five fields of the current one.
void view_vstat_to_v8(const view_vstat_t &vs, view_vstat_v8_t *v8);

// Freeze state and update sessions of snapshot and automatic views: 68-74,
// 127 and 134 (lensd_stubs_frz.cpp).
int view_ws_create_db_disp(view_ws_create_db_req_t *req, view_ws_create_db_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp);
int view_frz_get_scopes_disp(view_null_req_t *req, view_frz_get_scopes_reply_t *reply, view_call_ctx *ctx,
                             ks_svc_req_t *rqstp);
// Frees the pathnames (flag non-zero).
void view_frz_get_scopes_des(view_frz_get_scopes_reply_t *reply, int flag);
int view_frz_get_freeze_state_disp(view_null_req_t *req, view_frz_get_freeze_state_reply_t *reply,
                                   view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_frz_get_reload_info_disp(view_null_req_t *req, view_frz_get_reload_info_reply_t *reply, view_call_ctx *ctx,
                                  ks_svc_req_t *rqstp);
// Frees the user and process texts (flag non-zero).
void view_frz_get_reload_info_des(view_frz_get_reload_info_reply_t *reply, int flag);
int view_ws_begin_load_session_disp(view_ws_begin_load_session_req_t *req, view_ws_begin_load_session_reply_t *reply,
                                    view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_begin_load_session_v9plus_disp(view_ws_begin_load_session_v9plus_req_t *req,
                                           view_ws_begin_load_session_v9plus_reply_t *reply, view_call_ctx *ctx,
                                           ks_svc_req_t *rqstp);
int view_ws_end_load_session_disp(view_ws_end_load_session_req_t *req, view_ws_end_load_session_reply_t *reply,
                                  view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_frz_ok_to_set_spec_disp(view_null_req_t *req, view_frz_ok_to_set_spec_reply_t *reply, view_call_ctx *ctx,
                                 ks_svc_req_t *rqstp);
int view_frz_get_gen_disp(view_frz_get_gen_req_t *req, view_frz_get_gen_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *rqstp);

// Attribute, property and owner procedures 3, 54, 55, 91, 109 and 119 (lensd_stubs_attr.cpp).
int view_setattr_disp(view_setattr_req_t *req, view_dir_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_setattr_v8_disp(view_setattr_req_t *req, view_dir_v8_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
int view_getprop_disp(view_getprop_req_t *req, view_getprop_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_setprop_disp(view_setprop_req_t *req, view_setprop_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_getown_sid_disp(view_null_req_t *req, view_getown_sid_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
int view_eacl_rolemap_disp(view_eacl_rolemap_req_t *req, view_eacl_rolemap_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp);
// Frees the ACL of the reply (flag non-zero).
void view_eacl_rolemap_des(view_eacl_rolemap_reply_t *reply, int flag);

// Identity, cleartext, link-text and invalidation procedures 12, 13, 17,
// 18, 19, 29, 117 and 118 (lensd_stubs_ident.cpp): 12 builds the cleartext,
// 17 only names it, both in the server's text mode; 13 and 18 are the
// protocol-8 forms of 118 and 117.
int view_cltxt_disp(view_readlink_req_t *req, view_cltxt_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_cltxt_pname_disp(view_readlink_req_t *req, view_cltxt_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *rqstp);
int view_readlink_disp(view_readlink_req_t *req, view_readlink_reply_t *reply, view_call_ctx *ctx,
                       ks_svc_req_t *rqstp);
int view_invalidate_disp(view_invalidate_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
int view_change_mtype_disp(view_change_mtype_req_t *req, view_dir_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp);
int view_change_mtype_v8_disp(view_change_mtype_req_t *req, view_dir_v8_reply_t *reply, view_call_ctx *ctx,
                              ks_svc_req_t *rqstp);
int view_change_oid_disp(view_change_oid_req_t *req, view_dir_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
int view_change_oid_v8_disp(view_change_oid_req_t *req, view_dir_v8_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp);
// Free the path or link text of the reply (flag non-zero).
void view_cltxt_des(view_cltxt_reply_t *reply, int flag);
void view_readlink_des(view_readlink_reply_t *reply, int flag);

// Namespace-changing procedures 4-9, 20, 28, 36, 37, 110-116 and 123 (lensd_stubs_ns.cpp).
int view_create_disp(view_create_req_t *req, view_create_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_create_v8_disp(view_create_req_t *req, view_create_v8_reply_t *reply, view_call_ctx *ctx,
                        ks_svc_req_t *rqstp);
int view_mkdir_disp(view_mkdir_req_t *req, view_symlink_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_mkdir_v8_disp(view_mkdir_req_t *req, view_symlink_v8_reply_t *reply, view_call_ctx *ctx,
                       ks_svc_req_t *rqstp);
int view_symlink_disp(view_symlink_req_t *req, view_symlink_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_symlink_v8_disp(view_symlink_req_t *req, view_symlink_v8_reply_t *reply, view_call_ctx *ctx,
                         ks_svc_req_t *rqstp);
int view_link_disp(view_link_req_t *req, view_dir_mod_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_link_v8_disp(view_link_req_t *req, view_dir_mod_v8_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_wink_disp(view_link_req_t *req, view_dir_mod_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_wink_v8_disp(view_link_req_t *req, view_dir_mod_v8_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_remove_disp(view_dir_req_t *req, view_dir_mod_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_remove_v8_disp(view_dir_req_t *req, view_dir_mod_v8_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_rmdir_disp(view_dir_req_t *req, view_dir_mod_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_rmdir_v8_disp(view_dir_req_t *req, view_dir_mod_v8_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_rename_disp(view_rename_req_t *req, view_dir_mod_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_rename_v8_disp(view_rename_req_t *req, view_dir_mod_v8_reply_t *reply, view_call_ctx *ctx,
                        ks_svc_req_t *rqstp);
int view_white_out_disp(view_white_out_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_unwhite_out_disp(view_valid_time_get_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *rqstp);
// Free the container path of a create reply (flag non-zero).
void view_create_des(view_create_reply_t *reply, int flag);
void view_create_v8_des(view_create_v8_reply_t *reply, int flag);

// Loaded-object and load-scope procedures 76, 77, 80, 81, 83, 128, 129, 130
// and 133 (lensd_stubs_scope.cpp); 129 needs WRITE access to the view.
int view_ws_get_scope_aliases_disp(view_ws_get_scope_aliases_req_t *req, view_ws_get_scope_aliases_reply_t *reply,
                                   view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_get_unvisited_wsos_disp(view_ws_get_unvisited_wsos_req_t *req, view_ws_get_unvisited_wsos_reply_t *reply,
                                    view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_get_unvisited_wsos_v9plus_disp(view_ws_get_unvisited_wsos_req_t *req,
                                           view_ws_get_unvisited_wsos_v9plus_reply_t *reply, view_call_ctx *ctx,
                                           ks_svc_req_t *rqstp);
int view_frz_get_num_frozen_disp(view_null_req_t *req, view_frz_get_num_frozen_reply_t *reply, view_call_ctx *ctx,
                                 ks_svc_req_t *rqstp);
int view_ws_get_obj_scopes_disp(view_ws_get_obj_scopes_req_t *req, view_ws_get_obj_scopes_reply_t *reply,
                                view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_is_frozen_object_disp(view_ws_is_frozen_object_req_t *req, view_ws_is_frozen_object_reply_t *reply,
                                  view_call_ctx *ctx, ks_svc_req_t *rqstp);
// The entry buffer holds the request's count of 268-byte entries.
int view_frz_readdir_disp(view_frz_readdir_req_t *req, view_frz_readdir_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *rqstp);
int view_frz_set_load_scope_disp(view_frz_set_load_scope_req_t *req, view_frz_set_load_scope_reply_t *reply,
                                 view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_frz_get_load_scopes_disp(view_frz_get_load_scopes_req_t *req, view_frz_get_load_scopes_reply_t *reply,
                                  view_call_ctx *ctx, ks_svc_req_t *rqstp);
// The modified check of a loaded copy, 85 (lensd_stubs_wsmod.cpp).
int view_ws_is_modified_wso_ext_disp(view_ws_is_modified_wso_ext_req_t *req,
                                     view_ws_is_modified_wso_ext_reply_t *reply, view_call_ctx *ctx,
                                     ks_svc_req_t *rqstp);
// Free the lists of the replies (flag non-zero).
void view_ws_get_scope_aliases_des(view_ws_get_scope_aliases_reply_t *reply, int flag);
void view_ws_get_unvisited_wsos_des(view_ws_get_unvisited_wsos_reply_t *reply, int flag);
void view_ws_get_unvisited_wsos_v9plus_des(view_ws_get_unvisited_wsos_v9plus_reply_t *reply, int flag);
void view_ws_get_obj_scopes_des(view_ws_get_obj_scopes_reply_t *reply, int flag);
void view_frz_readdir_des(view_frz_readdir_reply_t *reply, int flag);
void view_frz_get_load_scopes_des(view_frz_get_load_scopes_reply_t *reply, int flag);

// Config records and derived objects 42, 43, 44, 48, 49, 53, 102, 103 and
// 104 (lensd_stubs_cr.cpp): 43 and 44 answer 1008; 103 lowers the count to
// VIEW_GET_DOS_MAX before sizing its arrays; 104 echoes the count.
int view_cr_get_disp(view_cr_get_req_t *req, view_cr_get_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_do_promoted_disp(view_getattr_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_do_purge_cltxt_disp(view_getattr_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                             ks_svc_req_t *rqstp);
int view_cr_add_vob_ref_disp(view_cr_rm_vob_ref_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                             ks_svc_req_t *rqstp);
int view_cr_rm_vob_ref_disp(view_cr_rm_vob_ref_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                            ks_svc_req_t *rqstp);
int view_cr_save_disp(view_cr_save_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_dos_to_unshareable_disp(view_dos_to_unshareable_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                                 ks_svc_req_t *rqstp);
int view_get_dos_disp(view_get_dos_req_t *req, view_get_dos_reply_t *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_dos_found_disp(view_dos_found_req_t *req, view_dos_found_reply_t *reply, view_call_ctx *ctx,
                        ks_svc_req_t *rqstp);
// Free the config record, the three arrays, the flags (flag non-zero).
void view_cr_get_des(view_cr_get_reply_t *reply, int flag);
void view_get_dos_des(view_get_dos_reply_t *reply, int flag);
void view_dos_found_des(view_dos_found_reply_t *reply, int flag);

// Loader procedures 92, 93, 125 and 126 (lensd_stubs_wsload.cpp); 92 and 93
// answer the update record's older form.
int view_ws_load_one_object_disp(view_ws_load_one_object_req_t *req, view_ws_load_one_object_reply_t *reply,
                                 view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_load_one_slink_disp(view_ws_load_one_slink_req_t *req, view_ws_load_one_object_reply_t *reply,
                                view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_load_one_object_v9plus_disp(view_ws_load_one_object_v9plus_req_t *req,
                                        view_ws_load_one_object_v9plus_reply_t *reply, view_call_ctx *ctx,
                                        ks_svc_req_t *rqstp);
int view_ws_load_one_slink_v9plus_disp(view_ws_load_one_slink_v9plus_req_t *req,
                                       view_ws_load_one_object_v9plus_reply_t *reply, view_call_ctx *ctx,
                                       ks_svc_req_t *rqstp);
// Workspace operations 75, 78, 79, 82 and 99 (lensd_stubs_wsops.cpp).
int view_ws_upd_wso_attrs_disp(view_ws_upd_wso_attrs_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp);
int view_ws_invalidate_object_disp(view_ws_invalidate_object_req_t *req, view_null_reply_t *reply,
                                   view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_unload_one_object_disp(view_ws_unload_one_object_req_t *req, view_null_reply_t *reply,
                                   view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_unload_one_object_ext_disp(view_ws_unload_one_object_ext_req_t *req, view_null_reply_t *reply,
                                       view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_ws_rename_object_disp(view_ws_rename_object_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                               ks_svc_req_t *rqstp);

// Repository records, inventory and replica switch: procedures 51, 52, 57,
// 62 and 90 (lensd_stubs_vob.cpp). 52 answers the recovered container's new
// path (length 0 on failure), capped at 1024 bytes; 57 a packed buffer of the
// request's size; 62 at most VIEW_INVENTORY_VOBS_MAX uuids (a larger count
// is lowered).
int view_vob_rm_path_disp(view_vob_rm_path_req_t *req, view_null_reply_t *reply, view_call_ctx *ctx,
                          ks_svc_req_t *rqstp);
int view_vob_recover_object_disp(view_vob_recover_object_req_t *req, view_readlink_reply_t *reply,
                                 view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_inventory_disp(view_inventory_req_t *req, view_inventory_reply_t *reply, view_call_ctx *ctx,
                        ks_svc_req_t *rqstp);
int view_inventory_vobs_disp(view_inventory_vobs_req_t *req, view_inventory_vobs_reply_t *reply,
                             view_call_ctx *ctx, ks_svc_req_t *rqstp);
int view_reparent_vob_disp(view_reparent_vob_req_t *req, view_reparent_vob_reply_t *reply, view_call_ctx *ctx,
                           ks_svc_req_t *rqstp);
// Free the reply's text (52: view_readlink_des), entry buffer and uuid array (flag non-zero).
void view_inventory_des(view_inventory_reply_t *reply, int flag);
void view_inventory_vobs_des(view_inventory_vobs_reply_t *reply, int flag);

// Words of room in the statistics vectors of procedures 122 and 60.
#define VIEW_STATS_WORDS 94
#define VIEW_STATS_V8_WORDS 82
