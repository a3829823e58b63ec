// The view protocol's dispatch table: 136 rows indexed by procedure number,
// each with its stub, request and reply records, free routine, name text,
// post hook and statistics. Rows whose operation this server does not serve
// yet keep their name and no stub, so they answer PROC_UNAVAIL.
#include "lib/view/server/stubs/view_stubs.h"
#include "lib/view/server/view_server.h"

namespace {

constexpr const char *view_proc_names[VIEW_NPROCS] = {
    "NULL", // 0
    "initial contact", // 1
    "server exit", // 2
    "setattr_v8", // 3
    "create", // 4
    "remove", // 5
    "rename", // 6
    "symlink", // 7
    "mkdir", // 8
    "rmdir", // 9
    "readdir", // 10
    "unused proc 11", // 11
    "cltxt", // 12
    "chg oid", // 13
    "readdir_ext", // 14
    "gpath", // 15
    "revalidate", // 16
    "cltxt_pname", // 17
    "chg mtype", // 18
    "invalidate", // 19
    "link", // 20
    "unused proc 21", // 21
    "getattr", // 22
    "replica_root", // 23
    "unused proc 24", // 24
    "view_create_container", // 25
    "view_remove_container", // 26
    "view_rename_container", // 27
    "wink", // 28
    "readlink", // 29
    "spec cmpl", // 30
    "bld ssn fr", // 31
    "events vob", // 32
    "vob_create", // 33
    "find oid", // 34
    "spec rule format", // 35
    "white_out", // 36
    "white_unout", // 37
    "bld ref time", // 38
    "recover", // 39
    "dump", // 40
    "load", // 41
    "cr_get", // 42
    "do_promoted", // 43
    "do_purge_cltxt", // 44
    "vob_save_path", // 45
    "bld ssn", // 46
    "get_text_mode", // 47
    "cr_add_vob_ref", // 48
    "cr_rm_vob_ref", // 49
    "vob_get_path", // 50
    "vob_rm_path", // 51
    "vob_recover_file", // 52
    "cr_save", // 53
    "getprop", // 54
    "setprop", // 55
    nullptr, // 56
    "inventory", // 57
    "setwork_get_vobs", // 58
    "server exit_rmtag", // 59
    "statistics", // 60
    "set_values", // 61
    "inventory_vobs", // 62
    "setwork_set_vobs", // 63
    "setwork_cleanup", // 64
    "hlink_set_vobs", // 65
    "hlink_cleanup", // 66
    "hlink_get_vobs", // 67
    "view_ws_create_db", // 68
    "view_frz_get_scopes", // 69
    "view_frz_get_freeze_state", // 70
    "view_frz_get_reload_info", // 71
    "view_ws_begin_load_session", // 72
    "view_ws_end_load_session", // 73
    "view_frz_ok_to_set_spec", // 74
    "view_ws_upd_wso_attrs", // 75
    "view_ws_get_scope_aliases", // 76
    "view_ws_get_unvisited_wsos", // 77
    "view_ws_invalidate_object", // 78
    "view_ws_unload_one_object", // 79
    "view_frz_get_num_frozen", // 80
    "view_ws_get_obj_scopes", // 81
    "view_ws_rename_object", // 82
    "view_ws_is_frozen_object", // 83
    "spec cmpl ext", // 84
    "view_ws_is_modified_wso_ext", // 85
    "unused proc 86", // 86
    "unused proc 87", // 87
    "unused proc 88", // 88
    "unused proc 89", // 89
    "view_reparent_vob", // 90
    "getown_sid", // 91
    "view_ws_load_one_object", // 92
    "view_ws_load_one_slink", // 93
    "view_get_config_spec", // 94
    "view_set_config_spec", // 95
    "view_replace_container", // 96
    "view_protect_container", // 97
    "view_fstat_container", // 98
    "view_ws_unload_one_object_ext", // 99
    "lookup", // 100
    "lookup_ext", // 101
    "change to unshareable", // 102
    "get DO info", // 103
    "check if dos exist", // 104
    "replica_root", // 105
    "revalidate", // 106
    "lookup", // 107
    "getattr", // 108
    "setattr", // 109
    "create", // 110
    "remove", // 111
    "mkdir", // 112
    "rmdir", // 113
    "rename", // 114
    "link", // 115
    "symlink", // 116
    "chg mtype", // 117
    "chg oid", // 118
    "eacl rolemap", // 119
    "find oid", // 120
    "lookup_ext", // 121
    "statistics", // 122
    "wink", // 123
    "replica_root_v9plus", // 124
    "view_ws_load_one_object_v9plus", // 125
    "view_ws_load_one_slink_v9plus", // 126
    "view_ws_begin_load_session_v9plus", // 127
    "view_frz_readdir", // 128
    "view_frz_set_loadscope", // 129
    "view_frz_get_load_scopes", // 130
    "getattr_v9plus", // 131
    "lookup_ext_v9plus", // 132
    "view_ws_get_unvisited_wsos_v9plus", // 133
    "view_frz_get_gen", // 134
    "readdir_plus", // 135
};

template <class Req, class Reply>
constexpr view_disp_row_t row(int (*stub)(Req *, Reply *, view_call_ctx *, ks_svc_req_t *), bool_t (*req_xdr)(XDR *, Req *),
                              bool_t (*reply_xdr)(XDR *, Reply *), void (*des)(Reply *, int))
{
    view_disp_row_t r{};
    r.stub = reinterpret_cast<view_stub_t>(stub);
    r.req_xdr = reinterpret_cast<xdrproc_t>(req_xdr);
    r.req_size = sizeof(Req);
    r.reply_xdr = reinterpret_cast<xdrproc_t>(reply_xdr);
    r.reply_size = sizeof(Reply);
    r.des = reinterpret_cast<view_des_t>(des);
    return r;
}

// Access-info recorders, run after a successful call of their rows.
struct post_hook_t {
    unsigned proc;
    view_post_t post;
};
constexpr post_hook_t POST_HOOKS[] = {
    {3, upd_ai_setattr},         {4, upd_ai_write_pvt_obj},   {5, upd_ai_write_pvt_obj},
    {6, upd_ai_write_pvt_obj},   {7, upd_ai_write_pvt_obj},   {8, upd_ai_write_pvt_obj},
    {9, upd_ai_write_pvt_obj},   {20, upd_ai_write_pvt_obj},  {28, upd_ai_winkin_do},
    {30, upd_ai_setcs},          {43, upd_ai_promote},        {49, upd_ai_promote},
    {53, upd_ai_create_do},      {79, upd_ai_write_pvt_obj},  {82, upd_ai_write_pvt_obj},
    {84, upd_ai_setcs},          {92, upd_ai_ws_load_one},    {93, upd_ai_ws_load_one_slink},
    {95, upd_ai_setcs},          {99, upd_ai_write_pvt_obj},  {109, upd_ai_setattr},
    {110, upd_ai_write_pvt_obj}, {111, upd_ai_write_pvt_obj}, {112, upd_ai_write_pvt_obj},
    {113, upd_ai_write_pvt_obj}, {114, upd_ai_write_pvt_obj}, {115, upd_ai_write_pvt_obj},
    {116, upd_ai_write_pvt_obj}, {123, upd_ai_winkin_do},     {125, upd_ai_ws_load_one_v9plus},
    {126, upd_ai_ws_load_one_slink_v9plus},
};

// The post hook of a row, or none.
constexpr view_post_t post_hook_of(unsigned proc)
{
    for (const post_hook_t &h : POST_HOOKS)
        if (h.proc == proc)
            return h.post;
    return nullptr;
}

} // namespace

view_disp_row_t view_dir_disp_table[VIEW_NPROCS];

const char *lensd_proc_name(unsigned proc) { return proc < VIEW_NPROCS ? view_proc_names[proc] : nullptr; }

void lensd_init_disp_table(void)
{
    for (unsigned p = 0; p < VIEW_NPROCS; p++) {
        view_dir_disp_table[p] = view_disp_row_t{};
        view_dir_disp_table[p].name = view_proc_names[p];
    }
    auto set = [](unsigned p, view_disp_row_t r) {
        r.name = view_proc_names[p];
        r.post = post_hook_of(p); // every row that is served gets its recorder
        view_dir_disp_table[p] = r;
    };
    set(1, row(view_contact_disp, xdr_view_contact_req_t, xdr_view_contact_reply_t, (void (*)(view_contact_reply_t *, int))nullptr));
    set(2, row(lensd_exit_disp, xdr_view_null_req_t, xdr_view_null_reply_t, (void (*)(view_null_reply_t *, int))nullptr));
    set(59, row(lensd_exit_rmtag_disp, xdr_view_null_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(31, row(view_bld_session_free_disp, xdr_view_bld_session_free_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(38, row(view_bld_get_ref_time_disp, xdr_view_null_req_t, xdr_view_bld_get_ref_time_reply_t,
                (void (*)(view_bld_get_ref_time_reply_t *, int))nullptr));
    set(46, row(view_bld_session_flags_disp, xdr_view_bld_session_flags_req_t, xdr_view_bld_session_reply_t,
                (void (*)(view_bld_session_reply_t *, int))nullptr));
    set(47, row(view_get_text_mode_disp, xdr_view_null_req_t, xdr_view_get_text_mode_reply_t,
                (void (*)(view_get_text_mode_reply_t *, int))nullptr));
    set(33, row(view_vob_create_disp, xdr_view_vob_create_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(50, row(view_vob_get_path_disp, xdr_view_vob_get_path_req_t, xdr_view_vob_get_path_reply_t,
                view_vob_get_path_des));
    set(32, row(view_events_get_vob_disp, xdr_view_events_get_vob_req_t, xdr_view_events_get_vob_reply_t,
                view_events_get_vob_des));
    set(39, row(view_recover_disp, xdr_view_recover_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(40, row(view_dump_disp, xdr_view_recover_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(41, row(view_load_disp, xdr_view_recover_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(60, row(view_statistics_v8_disp, xdr_view_null_req_t, xdr_view_statistics_reply_t, view_statistics_des));
    set(61, row(view_set_values_disp, xdr_view_set_values_req_t, xdr_view_statistics_reply_t, view_statistics_des));
    set(122, row(view_statistics_disp, xdr_view_null_req_t, xdr_view_statistics_reply_t, view_statistics_des));

    // Lookup, getattr, revalidate, find by oid, global path and replica root.
    set(15, row(view_gpath_disp, xdr_view_gpath_req_t, xdr_view_gpath_reply_t, view_gpath_des));
    // Directory reads.
    set(10, row(view_readdir_disp, xdr_view_readdir_req_t, xdr_view_readdir_reply_t, view_readdir_des));
    set(14, row(view_readdir_ext_disp, xdr_view_readdir_ext_req_t, xdr_view_readdir_ext_reply_t,
                view_readdir_ext_des));
    set(135, row(view_readdir_plus_disp, xdr_view_readdir_ext_req_t, xdr_view_readdir_plus_reply_t,
                 view_readdir_plus_des));
    set(16, row(view_revalidate_v8_disp, xdr_view_getattr_req_t, xdr_view_root_v8_reply_t,
                (void (*)(view_root_v8_reply_t *, int))nullptr));
    set(22, row(view_getattr_v8_disp, xdr_view_getattr_req_t, xdr_view_getattr_v8_reply_t,
                (void (*)(view_getattr_v8_reply_t *, int))nullptr));
    set(23, row(view_replica_root_v8_disp, xdr_view_replica_root_req_t, xdr_view_getattr_v8_reply_t,
                (void (*)(view_getattr_v8_reply_t *, int))nullptr));
    set(34, row(view_find_oid_v8_disp, xdr_view_find_oid_req_t, xdr_view_find_oid_v8_reply_t,
                (void (*)(view_find_oid_v8_reply_t *, int))nullptr));
    set(45, row(view_vob_save_path_disp, xdr_view_getattr_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(100, row(view_lookup_v8_disp, xdr_view_lookup_req_t, xdr_view_lookup_v8_reply_t,
                 (void (*)(view_lookup_v8_reply_t *, int))nullptr));
    set(101, row(view_lookup_ext_v8_disp, xdr_view_lookup_ext_req_t, xdr_view_lookup_ext_v8_reply_t,
                 view_lookup_ext_v8_des));
    set(105, row(view_replica_root_disp, xdr_view_replica_root_req_t, xdr_view_getattr_reply_t,
                 (void (*)(view_getattr_reply_t *, int))nullptr));
    set(106, row(view_revalidate_disp, xdr_view_getattr_req_t, xdr_view_root_reply_t,
                 (void (*)(view_root_reply_t *, int))nullptr));
    set(107, row(view_lookup_disp, xdr_view_lookup_req_t, xdr_view_lookup_reply_t,
                 (void (*)(view_lookup_reply_t *, int))nullptr));
    set(108, row(view_getattr_disp, xdr_view_getattr_req_t, xdr_view_getattr_reply_t,
                 (void (*)(view_getattr_reply_t *, int))nullptr));
    set(120, row(view_find_oid_disp, xdr_view_find_oid_req_t, xdr_view_find_oid_reply_t,
                 (void (*)(view_find_oid_reply_t *, int))nullptr));
    set(121, row(view_lookup_ext_disp, xdr_view_lookup_ext_req_t, xdr_view_lookup_ext_reply_t, view_lookup_ext_des));
    set(124, row(view_replica_root_v9plus_disp, xdr_view_replica_root_v9plus_req_t, xdr_view_getattr_reply_t,
                 (void (*)(view_getattr_reply_t *, int))nullptr));
    set(131, row(view_getattr_v9plus_disp, xdr_view_getattr_req_t, xdr_view_getattr_v9plus_reply_t,
                 (void (*)(view_getattr_v9plus_reply_t *, int))nullptr));
    set(132, row(view_lookup_ext_v9plus_disp, xdr_view_lookup_ext_req_t, xdr_view_lookup_ext_v9plus_reply_t,
                 view_lookup_ext_v9plus_des));

    // Containers of the view-private storage pool.
    set(25, row(view_create_container_disp, xdr_view_create_container_req_t, xdr_view_create_container_reply_t,
                view_create_container_des));
    set(26, row(view_remove_container_disp, xdr_view_remove_container_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(27, row(view_rename_container_disp, xdr_view_rename_container_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(96, row(view_replace_container_disp, xdr_view_replace_container_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(97, row(view_protect_container_disp, xdr_view_protect_container_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(98, row(view_fstat_container_disp, xdr_view_remove_container_req_t, xdr_view_fstat_container_reply_t,
                (void (*)(view_fstat_container_reply_t *, int))nullptr));

    // Config specs.
    set(30, row(view_reload_spec_disp, xdr_view_null_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(84, row(view_reload_spec_ext_disp, xdr_view_reload_spec_ext_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(95, row(view_set_config_spec_disp, xdr_view_set_config_spec_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(94, row(view_get_config_spec_disp, xdr_view_get_config_spec_req_t, xdr_view_get_config_spec_reply_t,
                view_get_config_spec_des));
    set(35, row(view_spec_rule_format_disp, xdr_view_spec_rule_format_req_t, xdr_view_readlink_reply_t,
                view_spec_rule_format_des));
    // Freeze state and update sessions.
    set(68, row(view_ws_create_db_disp, xdr_view_ws_create_db_req_t, xdr_view_ws_create_db_reply_t,
                (void (*)(view_ws_create_db_reply_t *, int))nullptr));
    set(69, row(view_frz_get_scopes_disp, xdr_view_null_req_t, xdr_view_frz_get_scopes_reply_t,
                view_frz_get_scopes_des));
    set(70, row(view_frz_get_freeze_state_disp, xdr_view_null_req_t, xdr_view_frz_get_freeze_state_reply_t,
                (void (*)(view_frz_get_freeze_state_reply_t *, int))nullptr));
    set(71, row(view_frz_get_reload_info_disp, xdr_view_null_req_t, xdr_view_frz_get_reload_info_reply_t,
                view_frz_get_reload_info_des));
    set(72, row(view_ws_begin_load_session_disp, xdr_view_ws_begin_load_session_req_t,
                xdr_view_ws_begin_load_session_reply_t, (void (*)(view_ws_begin_load_session_reply_t *, int))nullptr));
    set(73, row(view_ws_end_load_session_disp, xdr_view_ws_end_load_session_req_t,
                xdr_view_ws_end_load_session_reply_t, (void (*)(view_ws_end_load_session_reply_t *, int))nullptr));
    set(74, row(view_frz_ok_to_set_spec_disp, xdr_view_null_req_t, xdr_view_frz_ok_to_set_spec_reply_t,
                (void (*)(view_frz_ok_to_set_spec_reply_t *, int))nullptr));
    set(127, row(view_ws_begin_load_session_v9plus_disp, xdr_view_ws_begin_load_session_v9plus_req_t,
                 xdr_view_ws_begin_load_session_v9plus_reply_t,
                 (void (*)(view_ws_begin_load_session_v9plus_reply_t *, int))nullptr));
    set(134, row(view_frz_get_gen_disp, xdr_view_frz_get_gen_req_t, xdr_view_frz_get_gen_reply_t,
                 (void (*)(view_frz_get_gen_reply_t *, int))nullptr));
    // Attributes, properties and owner.
    set(3, row(view_setattr_v8_disp, xdr_view_setattr_req_t, xdr_view_dir_v8_reply_t,
               (void (*)(view_dir_v8_reply_t *, int))nullptr));
    set(54, row(view_getprop_disp, xdr_view_getprop_req_t, xdr_view_getprop_reply_t,
                (void (*)(view_getprop_reply_t *, int))nullptr));
    set(55, row(view_setprop_disp, xdr_view_setprop_req_t, xdr_view_setprop_reply_t,
                (void (*)(view_setprop_reply_t *, int))nullptr));
    set(91, row(view_getown_sid_disp, xdr_view_null_req_t, xdr_view_getown_sid_reply_t,
                (void (*)(view_getown_sid_reply_t *, int))nullptr));
    set(109, row(view_setattr_disp, xdr_view_setattr_req_t, xdr_view_dir_reply_t,
                 (void (*)(view_dir_reply_t *, int))nullptr));
    set(119, row(view_eacl_rolemap_disp, xdr_view_eacl_rolemap_req_t, xdr_view_eacl_rolemap_reply_t,
                 view_eacl_rolemap_des));
    // Identity, kind, cleartext, link text and invalidation.
    set(12, row(view_cltxt_disp, xdr_view_readlink_req_t, xdr_view_cltxt_reply_t, view_cltxt_des));
    set(13, row(view_change_oid_v8_disp, xdr_view_change_oid_req_t, xdr_view_dir_v8_reply_t,
                (void (*)(view_dir_v8_reply_t *, int))nullptr));
    set(17, row(view_cltxt_pname_disp, xdr_view_readlink_req_t, xdr_view_cltxt_reply_t, view_cltxt_des));
    set(18, row(view_change_mtype_v8_disp, xdr_view_change_mtype_req_t, xdr_view_dir_v8_reply_t,
                (void (*)(view_dir_v8_reply_t *, int))nullptr));
    set(19, row(view_invalidate_disp, xdr_view_invalidate_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(29, row(view_readlink_disp, xdr_view_readlink_req_t, xdr_view_readlink_reply_t, view_readlink_des));
    set(117, row(view_change_mtype_disp, xdr_view_change_mtype_req_t, xdr_view_dir_reply_t,
                 (void (*)(view_dir_reply_t *, int))nullptr));
    set(118, row(view_change_oid_disp, xdr_view_change_oid_req_t, xdr_view_dir_reply_t,
                 (void (*)(view_dir_reply_t *, int))nullptr));

    // Namespace changes.
    set(4, row(view_create_v8_disp, xdr_view_create_req_t, xdr_view_create_v8_reply_t, view_create_v8_des));
    set(5, row(view_remove_v8_disp, xdr_view_dir_req_t, xdr_view_dir_mod_v8_reply_t,
               (void (*)(view_dir_mod_v8_reply_t *, int))nullptr));
    set(6, row(view_rename_v8_disp, xdr_view_rename_req_t, xdr_view_dir_mod_v8_reply_t,
               (void (*)(view_dir_mod_v8_reply_t *, int))nullptr));
    set(7, row(view_symlink_v8_disp, xdr_view_symlink_req_t, xdr_view_symlink_v8_reply_t,
               (void (*)(view_symlink_v8_reply_t *, int))nullptr));
    set(8, row(view_mkdir_v8_disp, xdr_view_mkdir_req_t, xdr_view_symlink_v8_reply_t,
               (void (*)(view_symlink_v8_reply_t *, int))nullptr));
    set(9, row(view_rmdir_v8_disp, xdr_view_dir_req_t, xdr_view_dir_mod_v8_reply_t,
               (void (*)(view_dir_mod_v8_reply_t *, int))nullptr));
    set(20, row(view_link_v8_disp, xdr_view_link_req_t, xdr_view_dir_mod_v8_reply_t,
                (void (*)(view_dir_mod_v8_reply_t *, int))nullptr));
    set(28, row(view_wink_v8_disp, xdr_view_link_req_t, xdr_view_dir_mod_v8_reply_t,
                (void (*)(view_dir_mod_v8_reply_t *, int))nullptr));
    set(36, row(view_white_out_disp, xdr_view_white_out_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(37, row(view_unwhite_out_disp, xdr_view_valid_time_get_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(110, row(view_create_disp, xdr_view_create_req_t, xdr_view_create_reply_t, view_create_des));
    set(111, row(view_remove_disp, xdr_view_dir_req_t, xdr_view_dir_mod_reply_t,
                 (void (*)(view_dir_mod_reply_t *, int))nullptr));
    set(112, row(view_mkdir_disp, xdr_view_mkdir_req_t, xdr_view_symlink_reply_t,
                 (void (*)(view_symlink_reply_t *, int))nullptr));
    set(113, row(view_rmdir_disp, xdr_view_dir_req_t, xdr_view_dir_mod_reply_t,
                 (void (*)(view_dir_mod_reply_t *, int))nullptr));
    set(114, row(view_rename_disp, xdr_view_rename_req_t, xdr_view_dir_mod_reply_t,
                 (void (*)(view_dir_mod_reply_t *, int))nullptr));
    set(115, row(view_link_disp, xdr_view_link_req_t, xdr_view_dir_mod_reply_t,
                 (void (*)(view_dir_mod_reply_t *, int))nullptr));
    set(116, row(view_symlink_disp, xdr_view_symlink_req_t, xdr_view_symlink_reply_t,
                 (void (*)(view_symlink_reply_t *, int))nullptr));
    set(123, row(view_wink_disp, xdr_view_link_req_t, xdr_view_dir_mod_reply_t,
                 (void (*)(view_dir_mod_reply_t *, int))nullptr));

    // Setwork and hyperlink lists.
    set(58, row(view_setwork_get_vobs_disp, xdr_view_null_req_t, xdr_view_setwork_get_vobs_reply_t,
                view_setwork_get_vobs_des));
    set(63, row(view_setwork_set_vobs_disp, xdr_view_setwork_set_vobs_req_t, xdr_view_setwork_set_vobs_reply_t,
                (void (*)(view_setwork_set_vobs_reply_t *, int))nullptr));
    set(64, row(view_setwork_cleanup_disp, xdr_view_setwork_cleanup_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(65, row(view_hlink_set_vobs_disp, xdr_view_setwork_set_vobs_req_t, xdr_view_setwork_set_vobs_reply_t,
                (void (*)(view_setwork_set_vobs_reply_t *, int))nullptr));
    set(66, row(view_hlink_cleanup_disp, xdr_view_setwork_cleanup_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(67, row(view_hlink_get_vobs_disp, xdr_view_null_req_t, xdr_view_setwork_get_vobs_reply_t,
                view_setwork_get_vobs_des));
    // Loaded objects and load scopes of snapshot and automatic views.
    set(76, row(view_ws_get_scope_aliases_disp, xdr_view_ws_get_scope_aliases_req_t,
                xdr_view_ws_get_scope_aliases_reply_t, view_ws_get_scope_aliases_des));
    set(77, row(view_ws_get_unvisited_wsos_disp, xdr_view_ws_get_unvisited_wsos_req_t,
                xdr_view_ws_get_unvisited_wsos_reply_t, view_ws_get_unvisited_wsos_des));
    set(80, row(view_frz_get_num_frozen_disp, xdr_view_null_req_t, xdr_view_frz_get_num_frozen_reply_t,
                (void (*)(view_frz_get_num_frozen_reply_t *, int))nullptr));
    set(81, row(view_ws_get_obj_scopes_disp, xdr_view_ws_get_obj_scopes_req_t, xdr_view_ws_get_obj_scopes_reply_t,
                view_ws_get_obj_scopes_des));
    set(83, row(view_ws_is_frozen_object_disp, xdr_view_ws_is_frozen_object_req_t,
                xdr_view_ws_is_frozen_object_reply_t, (void (*)(view_ws_is_frozen_object_reply_t *, int))nullptr));
    set(85, row(view_ws_is_modified_wso_ext_disp, xdr_view_ws_is_modified_wso_ext_req_t,
                xdr_view_ws_is_modified_wso_ext_reply_t,
                (void (*)(view_ws_is_modified_wso_ext_reply_t *, int))nullptr));
    set(128, row(view_frz_readdir_disp, xdr_view_frz_readdir_req_t, xdr_view_frz_readdir_reply_t,
                 view_frz_readdir_des));
    set(129, row(view_frz_set_load_scope_disp, xdr_view_frz_set_load_scope_req_t,
                 xdr_view_frz_set_load_scope_reply_t, (void (*)(view_frz_set_load_scope_reply_t *, int))nullptr));
    set(130, row(view_frz_get_load_scopes_disp, xdr_view_frz_get_load_scopes_req_t,
                 xdr_view_frz_get_load_scopes_reply_t, view_frz_get_load_scopes_des));
    set(133, row(view_ws_get_unvisited_wsos_v9plus_disp, xdr_view_ws_get_unvisited_wsos_req_t,
                 xdr_view_ws_get_unvisited_wsos_v9plus_reply_t, view_ws_get_unvisited_wsos_v9plus_des));
    // The loader of snapshot and automatic views.
    set(92, row(view_ws_load_one_object_disp, xdr_view_ws_load_one_object_req_t,
                xdr_view_ws_load_one_object_reply_t, (void (*)(view_ws_load_one_object_reply_t *, int))nullptr));
    set(93, row(view_ws_load_one_slink_disp, xdr_view_ws_load_one_slink_req_t,
                xdr_view_ws_load_one_object_reply_t, (void (*)(view_ws_load_one_object_reply_t *, int))nullptr));
    set(125, row(view_ws_load_one_object_v9plus_disp, xdr_view_ws_load_one_object_v9plus_req_t,
                 xdr_view_ws_load_one_object_v9plus_reply_t,
                 (void (*)(view_ws_load_one_object_v9plus_reply_t *, int))nullptr));
    set(126, row(view_ws_load_one_slink_v9plus_disp, xdr_view_ws_load_one_slink_v9plus_req_t,
                 xdr_view_ws_load_one_object_v9plus_reply_t,
                 (void (*)(view_ws_load_one_object_v9plus_reply_t *, int))nullptr));
    // Config records and derived objects.
    set(42, row(view_cr_get_disp, xdr_view_cr_get_req_t, xdr_view_cr_get_reply_t, view_cr_get_des));
    set(43, row(view_do_promoted_disp, xdr_view_getattr_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(44, row(view_do_purge_cltxt_disp, xdr_view_getattr_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(48, row(view_cr_add_vob_ref_disp, xdr_view_cr_rm_vob_ref_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(49, row(view_cr_rm_vob_ref_disp, xdr_view_cr_rm_vob_ref_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(53, row(view_cr_save_disp, xdr_view_cr_save_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(102, row(view_dos_to_unshareable_disp, xdr_view_dos_to_unshareable_req_t, xdr_view_null_reply_t,
                 (void (*)(view_null_reply_t *, int))nullptr));
    set(103, row(view_get_dos_disp, xdr_view_get_dos_req_t, xdr_view_get_dos_reply_t, view_get_dos_des));
    set(104, row(view_dos_found_disp, xdr_view_dos_found_req_t, xdr_view_dos_found_reply_t, view_dos_found_des));
    // Workspace operations beside loading.
    set(75, row(view_ws_upd_wso_attrs_disp, xdr_view_ws_upd_wso_attrs_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(78, row(view_ws_invalidate_object_disp, xdr_view_ws_invalidate_object_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(79, row(view_ws_unload_one_object_disp, xdr_view_ws_unload_one_object_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(82, row(view_ws_rename_object_disp, xdr_view_ws_rename_object_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(99, row(view_ws_unload_one_object_ext_disp, xdr_view_ws_unload_one_object_ext_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));

    // Repository records, inventory and replica switch.
    set(51, row(view_vob_rm_path_disp, xdr_view_vob_rm_path_req_t, xdr_view_null_reply_t,
                (void (*)(view_null_reply_t *, int))nullptr));
    set(52, row(view_vob_recover_object_disp, xdr_view_vob_recover_object_req_t, xdr_view_readlink_reply_t,
                view_readlink_des));
    set(57, row(view_inventory_disp, xdr_view_inventory_req_t, xdr_view_inventory_reply_t, view_inventory_des));
    set(62, row(view_inventory_vobs_disp, xdr_view_inventory_vobs_req_t, xdr_view_inventory_vobs_reply_t,
                view_inventory_vobs_des));
    set(90, row(view_reparent_vob_disp, xdr_view_reparent_vob_req_t, xdr_view_reparent_vob_reply_t,
                (void (*)(view_reparent_vob_reply_t *, int))nullptr));
}
