// The protocol edge of the view server: one stub per procedure of program
// 390513 version 4 takes the decoded request, calls the operation and fills
// in the reply; one destructor per reply type frees what the stub allocated.
// Also the reply buffers the stubs size from requests.
#pragma once

#include "lib/view/server/core/view_state.h"
#include "lib/view/server/ops/view_ops.h"
#include "lib/view/view_procs.h"

// --- Reply buffers (lensd_stubs.cpp) -------------------------------------------------------

// Appends one (key, value) pair at *index of a statistics vector
// (svrstats_vector_alloc), growing it: 0 or TBS_ST_LENSD_ERROR.
tbs_status_t view_stats_vector_append(uint32_t **vector, int *index, uint32_t key, uint32_t value);

// Reply buffer of count entries of size bytes plus extra, sized from a request:
// refused with TBS_ST_EINVAL when the size overflows or passes cap bytes;
// TBS_ST_LENSD_ERROR (after an internal-error entry) when it cannot be
// allocated; else 0 with *out a heap block (stg_free), zeroed unless zeroed
// is false (for a buffer whose every byte read is written first).
tbs_status_t view_reply_buf_alloc(uint64_t count, size_t size, size_t extra, size_t cap, void **out,
                                  bool zeroed = true);
// A reply text buffer from a request's limit, lowered to 1024 (and written
// back), with room for the NUL: 0, or TBS_ST_LENSD_ERROR after an internal
// error.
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

// --- Stubs ----------------------------------------------------------------------------------
// One per served procedure, declared from the procedure list as
//   int <stub>(<request> *req, <reply> *reply, view_call_ctx *ctx, ks_svc_req_t *rqstp);
// Each returns 1; the outcome is the reply header's status. Their contracts
// by group follow, with the groups' free routines.
#define VIEW_DECLARE_STUB(n, id, name, req, reply, stub, des, post, flags)                                            \
    int stub(req *, reply *, view_call_ctx *, ks_svc_req_t *);
VIEW_PROC_LIST(VIEW_DECLARE_STUB, VIEW_PROC_SKIP)
#undef VIEW_DECLARE_STUB

// Contact, exits, build sessions, text mode, statistics, repository creation
// and paths, events, recover, dump and load (lensd_stubs.cpp).
// Procedure 32: at most VIEW_EVENTS_MAX records (a larger count is lowered).
// Recover (39), dump (40) and load (41) of the view database, with the request's force flag.
// Frees both path texts of a reply (flag non-zero).
void view_vob_get_path_des(view_vob_get_path_reply_t *reply, int flag);
// Frees the event records of a reply (flag non-zero).
void view_events_get_vob_des(view_events_get_vob_reply_t *reply, int flag);
// Frees the statistics vector of a reply (flag non-zero) when it lies on the heap.
void view_statistics_des(view_statistics_reply_t *reply, int flag);

// Lookup, getattr, revalidate, find by oid, global path, replica root and
// saving a repository's path; the protocol-8 forms set the context's level
// to 8 and answer in the older layout. Directory reads 10, 14 and 135: over
// UDP, 135's buffer is lowered until the largest reply it can hold fits one
// datagram.
// Free the reply's path texts (both) and mkbranch text (flag non-zero).
void view_gpath_des(view_gpath_reply_t *reply, int flag);
void view_readdir_des(view_readdir_reply_t *reply, int flag);
void view_readdir_ext_des(view_readdir_ext_reply_t *reply, int flag);
void view_readdir_plus_des(view_readdir_plus_reply_t *reply, int flag);
void view_lookup_ext_des(view_lookup_ext_reply_t *reply, int flag);
void view_lookup_ext_v8_des(view_lookup_ext_v8_reply_t *reply, int flag);
void view_lookup_ext_v9plus_des(view_lookup_ext_v9plus_reply_t *reply, int flag);

// Container procedures 25, 26, 27, 96, 97 and 98 (lensd_stubs_storage.cpp).
// Frees the created path (flag non-zero).
void view_create_container_des(view_create_container_reply_t *reply, int flag);

// Setwork and hyperlink list procedures 58, 63, 64, 65, 66 and 67 (lensd_stubs_setwork.cpp).
// Frees the reply's copy of the list (flag non-zero).
void view_setwork_get_vobs_des(view_setwork_get_vobs_reply_t *reply, int flag);

// Config specs: 30 and 84 install the files as they are, 95 stores and
// installs both texts, 94 reads them back, 35 formats one rule.
// Frees both texts (flag non-zero).
void view_get_config_spec_des(view_get_config_spec_reply_t *reply, int flag);
// Frees the rule text (flag non-zero).
void view_spec_rule_format_des(view_readlink_reply_t *reply, int flag);
// The protocol-8 attribute record: the first five fields of the current one.
void view_vstat_to_v8(const view_vstat_t &vs, view_vstat_v8_t *v8);

// Freeze state and update sessions of snapshot and automatic views: 68-74,
// 127 and 134 (lensd_stubs_frz.cpp).
// Frees the pathnames (flag non-zero).
void view_frz_get_scopes_des(view_frz_get_scopes_reply_t *reply, int flag);
// Frees the user and process texts (flag non-zero).
void view_frz_get_reload_info_des(view_frz_get_reload_info_reply_t *reply, int flag);

// Attribute, property and owner procedures 3, 54, 55, 91, 109 and 119 (lensd_stubs_attr.cpp).
// Frees the ACL of the reply (flag non-zero).
void view_eacl_rolemap_des(view_eacl_rolemap_reply_t *reply, int flag);

// Identity, cleartext, link-text and invalidation procedures 12, 13, 17,
// 18, 19, 29, 117 and 118 (lensd_stubs_ident.cpp): 12 builds the cleartext,
// 17 only names it, both in the server's text mode; 13 and 18 are the
// protocol-8 forms of 118 and 117.
// Free the path or link text of the reply (flag non-zero).
void view_cltxt_des(view_cltxt_reply_t *reply, int flag);
void view_readlink_des(view_readlink_reply_t *reply, int flag);

// Namespace-changing procedures 4-9, 20, 28, 36, 37, 110-116 and 123 (lensd_stubs_ns.cpp).
// Free the container path of a create reply (flag non-zero).
void view_create_des(view_create_reply_t *reply, int flag);
void view_create_v8_des(view_create_v8_reply_t *reply, int flag);

// Loaded-object and load-scope procedures 76, 77, 80, 81, 83, 128, 129, 130
// and 133 (lensd_stubs_scope.cpp); 129 needs WRITE access to the view; 128's
// entry buffer holds the request's count of 268-byte entries. The modified
// check of a loaded copy, 85 (lensd_stubs_wsmod.cpp).
// Free the lists of the replies (flag non-zero).
void view_ws_get_scope_aliases_des(view_ws_get_scope_aliases_reply_t *reply, int flag);
void view_ws_get_unvisited_wsos_des(view_ws_get_unvisited_wsos_reply_t *reply, int flag);
void view_ws_get_unvisited_wsos_v9plus_des(view_ws_get_unvisited_wsos_v9plus_reply_t *reply, int flag);
void view_ws_get_obj_scopes_des(view_ws_get_obj_scopes_reply_t *reply, int flag);
void view_frz_readdir_des(view_frz_readdir_reply_t *reply, int flag);
void view_frz_get_load_scopes_des(view_frz_get_load_scopes_reply_t *reply, int flag);

// Config records and derived objects 42, 43, 44, 48, 49, 53, 102, 103 and 104
// (lensd_stubs_cr.cpp): 43 and 44 answer TBS_ST_LENSD_ERROR (1008); 103 lowers
// the count to VIEW_GET_DOS_MAX before sizing its arrays; 104 echoes the count.
// Free the config record, the three arrays, the flags (flag non-zero).
void view_cr_get_des(view_cr_get_reply_t *reply, int flag);
void view_get_dos_des(view_get_dos_reply_t *reply, int flag);
void view_dos_found_des(view_dos_found_reply_t *reply, int flag);

// Loader procedures 92, 93, 125 and 126 (lensd_stubs_wsload.cpp); 92 and 93
// answer the update record's older form. Workspace operations 75, 78, 79,
// 82 and 99 (lensd_stubs_wsops.cpp).

// Repository records, inventory and replica switch: procedures 51, 52, 57,
// 62 and 90 (lensd_stubs_vob.cpp). 52 answers the recovered container's new
// path (length 0 on failure), capped at 1024 bytes; 57 a packed buffer of the
// request's size; 62 at most VIEW_INVENTORY_VOBS_MAX uuids (a larger count
// is lowered).
// Free the reply's text (52: view_readlink_des), entry buffer and uuid array (flag non-zero).
void view_inventory_des(view_inventory_reply_t *reply, int flag);
void view_inventory_vobs_des(view_inventory_vobs_reply_t *reply, int flag);

// Words of room in the statistics vectors of procedures 122 and 60.
#define VIEW_STATS_WORDS 94
#define VIEW_STATS_V8_WORDS 82
