// The repository client library: opening a replica on a connection to its
// repository server (revision negotiation and registration), the handle's
// accessors and the library-wide call settings; the hooks every call runs
// through (signal deferral, credential mapping, status mapping, operation
// groups, call statistics); and one wrapper per repository procedure.
//
// Every wrapper takes the repository handle, its arguments, then pointers for
// its results, any of which may be NULL (that result is then not copied). It
// returns 0, the server's status for the procedure (TBS_ST_NOT_FOUND when there
// is no such object, for example), TBS_ST_TIMEOUT for an RPC failure,
// TBS_ST_VERSION_MISMATCH when the server does not offer the procedure, or
// TBS_ST_ERROR when a hook refuses the call. No wrapper prints; the call layer
// prints failed exchanges.
//
// Everything here runs on one thread: the library keeps process-wide state
// (time-out, statistics, preferred credentials) without locks.
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "lib/ks/cred/credutl.h"
#include "lib/platform/tbs_sid_acl.h"
#include "lib/rpc/ks_clnt.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/vob/vob_types.h"

// --- Library-wide settings -----------------------------------------------------------------

// The time-out of every repository call ({300, 0} until changed).
extern struct timeval vobrpc_timeout;
// The default client of the settings calls given no client; none in this program.
extern CLIENT *vobrpc_clnt;
// Repository calls started (counted before each call that is sent).
extern int vobrpc_call_cnt;

// 390518.
unsigned vobrpc_client_rpc_number(void);
// Sets vobrpc_timeout and applies it (KS_CLSET_TIMEOUT) to client, else to
// vobrpc_clnt when there is one. Returns 1.
int vobrpc_change_timeout(CLIENT *client, long seconds, long microseconds);
// Applies a retry time-out (KS_CLSET_RETRY_TIMEOUT) to client, else to
// vobrpc_clnt; vobrpc_timeout is left alone. Returns 1.
int vobrpc_change_retry_timeout(CLIENT *client, long seconds, long microseconds);
// Releases a decoded reply through the client's free-results operation
// (client, else vobrpc_clnt; with neither, through the routine itself).
void vobrpc_free_result(CLIENT *client, xdrproc_t xdr_reply, void *reply);

// Interface members that nothing in the system calls: 1; 0; nothing; 0.
int vobrpc_rpc_init(void);
int vobrpc_namebroker(void);
void vobrpc_secure_install(void);
void vobrpc_secure_uninstall(void);
void vobrpc_unsecure_transport(void);
int vobrpc_secure_transport(void);

// The library's version banner: printed at message type 0, or formatted
// into buf (256 bytes; returns buf).
void libnorvikvobrpc_print_verid(void);
char *libnorvikvobrpc_sprintf_verid(char *buf);
// The repository client library's banner, as the tools print it.
void libnorvikvob_print_verid(void);

// --- Opening and closing a replica ------------------------------------------------------------

// Opens a connection for the replica: its registry records (tag record in the
// default region, object record), its repository server from the location
// broker of the object record's host (each address tried in order), revision
// negotiation (7, else the 4 to 6 the server offers), then registration
// (procedure 58 with vob_oid and flag). host and path are not read. 0 with
// *handle complete; otherwise *handle is NULL, nothing is left open, and the
// status is the registry's or broker's (after its message), TBS_ST_ENAMETOOLONG
// (storage path too long), TBS_ST_TIMEOUT (no address accepts a connection, or
// an RPC failure), TBS_ST_VERSION_MISMATCH (no common revision, or the server
// lacks a procedure), the server's status for registration, or the pool map's
// status.
tbs_status_t vob_ob_register_replica(const tbs_uuid_t *replica_uuid, const tbs_oid_t *vob_oid, const char *host,
                                     const char *path, int flag, vob_vob_h_t **handle);
// Procedure 1 on client: 0 when the server accepts revision,
// TBS_ST_VERSION_MISMATCH when not; the server's revision in *server_revision
// (when not NULL); TBS_ST_TIMEOUT or TBS_ST_VERSION_MISMATCH on an RPC failure.
tbs_status_t vobrpc_contact_call_with_connect(int revision, int *server_revision, CLIENT *client);
// Procedure 58 on client, before any handle exists: the new handle (server
// handle number only) in *handle, or NULL. The server's status, TBS_ST_TIMEOUT
// or TBS_ST_VERSION_MISMATCH.
tbs_status_t vob_ob_register_replica_with_connect(const tbs_uuid_t *replica_uuid, const tbs_oid_t *vob_oid,
                                                  const char *host, const char *host_pname, int flag,
                                                  vob_vob_h_t **handle, CLIENT *client);
// Closes the connection and frees the handle with its strings and pool-map
// area; *handle becomes NULL. 0, or TBS_ST_ERROR (nothing freed) for a handle
// without a client. No procedure is sent.
tbs_status_t vob_ob_destroy_handle(vob_vob_h_t **handle);

// Opens the replica registered on this host under tag: its replica uuid from
// the tag records, the family oid from its object record, then
// vob_ob_register_replica. flags is not read (0). 0 with *handle set; otherwise
// *handle is NULL and the status is the registry's (TBS_ST_NOT_FOUND for an
// unknown tag) or the opening's.
tbs_status_t vob_resolve_vob(const char *tag, int flags, vob_vob_h_t **handle);
// Opens a replica by its uuid: the family oid from its registry object
// record (also in *vob_oid when not NULL), then vob_ob_register_replica.
// 0 with *handle set; otherwise *handle is NULL and the status is the
// registry's or the opening's.
tbs_status_t vob_ob_open_replica(const tbs_uuid_t *replica_uuid, tbs_oid_t *vob_oid, vob_vob_h_t **handle);
// Releases the replica's resources here: the handle is destroyed locally
// (nothing is sent) and *handle becomes NULL. 0, or TBS_ST_ERROR for no handle.
tbs_status_t vob_ob_close_resources(vob_vob_h_t **handle);

// --- Handle accessors ---------------------------------------------------------------------------

// The replica uuid: 0, or TBS_ST_ERROR when it is the null uuid.
tbs_status_t vob_ob_get_replica_uuid(const vob_vob_h_t *handle, tbs_uuid_t *out);
// The storage pathname of this host: 0, or TBS_ST_ENAMETOOLONG when it does not
// fit.
tbs_status_t vob_ob_get_stg_pname(const vob_vob_h_t *handle, int size, char *buf);
// The server host and its storage pathname (the "%s:%s" name of the
// repository in messages): 0, or TBS_ST_ENAMETOOLONG when either does not fit.
tbs_status_t vob_ob_get_fsname(const vob_vob_h_t *handle, int host_size, char *host_buf, int path_size,
                               char *path_buf);
// The pool map made from the tag record's mount options: 0.
tbs_status_t vob_ob_get_poolmaps(const vob_vob_h_t *handle, vob_poolmaps_t **out);
// The directory a storage-relative pathname (its first component a pool) or a
// pool name is mapped to, "" when it is not mapped: 0, or TBS_ST_ENAMETOOLONG
// when the translation does not fit.
tbs_status_t vob_ob_translate_pathname(const vob_vob_h_t *handle, const char *pname, int size, char *out);
tbs_status_t vob_ob_translate_poolname(const vob_vob_h_t *handle, const char *pool, int size, char *out);
// *out = 1 when the server host is this machine. 0.
tbs_status_t vob_ob_is_local_vob(const vob_vob_h_t *handle, int *out);
// The connection's peer and local addresses (len bytes each): 0, or
// TBS_ST_ERROR.
tbs_status_t vobrpc_identify_addrs(const vob_vob_h_t *handle, int len, struct sockaddr *local,
                                   struct sockaddr *peer);
// *out = 1 when the revision has the ACL procedures (78, 85). 0.
tbs_status_t vobrpc_supports_acl_rpcs(const vob_vob_h_t *handle, int *out);
// *out = 1 when events come in the long form (procedure 83), else 56. 0.
tbs_status_t vobrpc_supports_new_events(const vob_vob_h_t *handle, int *out);
// A new object id made here (no procedure is sent). 0.
tbs_status_t vob_ob_gen_oid(vob_vob_h_t *handle, tbs_oid_t *out);
// Nothing (no procedure is sent). 0.
tbs_status_t vob_ob_enable_idle_timeout(vob_vob_h_t *handle, int flag);

// --- Hooks --------------------------------------------------------------------------------------
// A wrapper runs: before hook (non-zero: return *status), the call, the
// error hook on an RPC failure (return *status), the after hook (non-zero:
// release the reply, return *status), then copies its results. Between the
// before hook and the after or error hook asynchronous signals are deferred;
// every path leaves the inhibition count as it found it. request and reply
// are the procedure's client-side records.

int vobrpc_c_stub_exit_before(int proc, void *request, void *reply, int *status);
int vobrpc_c_stub_exit_after(int proc, void *request, void *reply, int *status);
// Abandons any group on the handle; *status = TBS_ST_VERSION_MISMATCH for
// RPC_PROCUNAVAIL, else TBS_ST_TIMEOUT. Returns -1 (do not retry).
int vobrpc_c_stub_exit_error(vob_vob_h_t *handle, int rpc_status, int *status);
// The same for calls made before a handle exists (procedures 1 and 58).
int vobrpc_c_stub_register_exit_error(CLIENT *client, int rpc_status, int *status);

// Procedure-specific hooks (9, 52, 54, 55, 73) in place of the common ones.
int vob_do_oid_update_ref_exit_before(int proc, void *request, void *reply, int *status);
int vob_do_oid_update_ref_exit_after(int proc, void *request, void *reply, int *status);
int vob_ob_stop_op_group_exit_before(int proc, void *request, void *reply, int *status);
int vob_ver_construct_cltxt_cleanup_exit_before(int proc, void *request, void *reply, int *status);
int vob_ver_construct_cltxt_cleanup_exit_after(int proc, void *request, void *reply, int *status);
int vob_ver_construct_cltxt_prep_suf_exit_before(int proc, void *request, void *reply, int *status);
int vob_ver_construct_cltxt_prep_suf_exit_after(int proc, void *request, void *reply, int *status);
int vob_ver_construct_cltxt_pname_exit_before(int proc, void *request, void *reply, int *status);
int vob_ver_construct_cltxt_pname_exit_after(int proc, void *request, void *reply, int *status);

// --- Operation groups ---------------------------------------------------------------------------

// Opens a group (nothing is sent): 0, or TBS_ST_ERROR after a message when one
// is open.
tbs_status_t vob_ob_start_op_group(vob_vob_h_t *handle);
// The open group ends with the next request (a warning when none is open). 0.
tbs_status_t vob_ob_stop_op_group_next(vob_vob_h_t *handle);
// Ends the group at the server (procedure 52) when it carried a request;
// else sends nothing and returns 0.
tbs_status_t vob_ob_stop_op_group(vob_vob_h_t *handle);

// --- Credentials ----------------------------------------------------------------------------------

// Records the caller's credentials (the pointer, not a copy) as the
// preferred ones of repository calls; NULL forgets them.
void vobrpc_set_pref_credentials(const credutl_whole_credentials_t *creds);
const credutl_whole_credentials_t *vobrpc_get_pref_credentials(void);
// The repository owner's credentials as this host sees them (procedure 74,
// mapped into the handle): *out points into the handle. 0 or a status.
tbs_status_t vob_ob_get_vob_owner_sid(vob_vob_h_t *handle, credutl_sid_credentials_t **out);
// Whether creds hold the permission of kind (0 search, 1 read, 2 write) in
// the ACL: *answer 1 or 0. The SID-ACL check's status.
tbs_status_t vob_sid_acl_check_permission_creds(tbs_sid_acl_h acl, int kind, const credutl_sid_t *owner,
                                                const credutl_sid_t *group, const credutl_sid_credentials_t *creds,
                                                int *answer);
// Frees the ACLs of an effective-ACL record returned by
// vob_rolemap_get_effective_acl_info_by_oid.
void vob_rolemap_effective_acl_free_info(vob_eacl_info_t *info);

// --- Call statistics ---------------------------------------------------------------------------

// One row per procedure number; row 0 counts numbers of 88 and above.
#define VOBRPC_STATS_ROWS 88
struct vobrpc_stats_t {
    const char *name;  // procedure name, "old-rpc" or "out-of-range"
    long calls;
    long seconds;
    long microseconds; // below 1000000
    long ticks;        // processor time of the process during the calls
};
extern vobrpc_stats_t rpc_stats[VOBRPC_STATS_ROWS];
// Longest single call since the last vobrpc_clnt_statistics.
extern struct timeval vobrpc_real_max;

// Appends five (key, value) pairs at *index of a statistics vector (growing it,
// *vector may move): total calls (46), microseconds (42) and seconds (43) of
// their time, and the longest call since the last report (44, 45), which is
// then reset. 0, or TBS_ST_LENSD_ERROR when the vector cannot grow (nothing
// written).
tbs_status_t vobrpc_clnt_statistics(int *index, uint32_t **vector);
// Prints the calls since the last print on standard output.
void vobrpc_c_stub_print_stats(void);

// --- Procedure wrappers --------------------------------------------------------------------------
// Batch readers take the address of the caller's cursor variable (NULL
// starts at the beginning); after each batch it holds the server's cursor,
// and it becomes NULL when the iteration is over. Arrays must hold the batch
// size asked for. Texts are copied into the caller's buffer of size bytes,
// which the request carries.

tbs_status_t vob_branch_get_elem(vob_vob_h_t *h, vob_dbid_t branch, vob_dbid_t *elem);                        // 2
tbs_status_t vob_branch_get_label_ver(vob_vob_h_t *h, vob_dbid_t branch, vob_dbid_t lbtype, vob_dbid_t *ver);  // 3
tbs_status_t vob_branch_get_parent_branch(vob_vob_h_t *h, vob_dbid_t branch, vob_dbid_t *parent);            // 4
tbs_status_t vob_branch_get_sub_branch(vob_vob_h_t *h, vob_dbid_t branch, vob_dbid_t brtype, vob_dbid_t *sub); // 5
tbs_status_t vob_branch_get_ver(vob_vob_h_t *h, vob_dbid_t branch, int ver_num, vob_dbid_t *ver);              // 6
tbs_status_t vob_branch_next_sub_branches(vob_vob_h_t *h, vob_dbid_t branch, vob_cursor_h_t *cursor, int batch,
                                          vob_dbid_t *subs, int *count);                                        // 7
tbs_status_t vob_branch_next_vers(vob_vob_h_t *h, vob_dbid_t branch, vob_cursor_h_t *cursor, int batch,
                                  vob_dbid_t *vers, int *count);                                                // 8
// Transactional: refused (TBS_ST_ERROR) inside an operation group.
tbs_status_t vob_do_oid_update_ref(vob_vob_h_t *h, const tbs_oid_t *do_oid, const tbs_uuid_t *view_uuid,
                                   int change);                                                                 // 9
tbs_status_t vob_elem_get_branch(vob_vob_h_t *h, vob_dbid_t elem, vob_dbid_t brtype, vob_dbid_t *branch);     // 10
tbs_status_t vob_elem_get_main_branch(vob_vob_h_t *h, vob_dbid_t elem, vob_dbid_t *branch);                   // 12
tbs_status_t vob_elem_idstr_to_version(vob_vob_h_t *h, vob_dbid_t elem, const char *idstr, vob_dbid_t *ver);  // 13
// Label types and the versions bearing them, in parallel.
tbs_status_t vob_elem_next_label_vers(vob_vob_h_t *h, vob_dbid_t elem, vob_cursor_h_t *cursor, int batch,
                                      vob_dbid_t *lbtypes, vob_dbid_t *vers, int *count);                      // 15
tbs_status_t vob_nsdir_lookup_obj(vob_vob_h_t *h, vob_dbid_t dir, const char *name, vob_dbid_t *elem);        // 16
// A directory version's entries from position cookie on, decoded straight
// into the caller's arrays: up to entries_len entries whose names (each with
// its NUL) lie in names (names_size bytes). *count entries; *end 1 when the
// directory's last entry is among them. Read on from the last entry's cookie.
tbs_status_t vob_nsdir_next_entries(vob_vob_h_t *h, vob_dbid_t dir, int cookie, char *names, int names_size,
                                    vob_nsdir_entry_t *entries, int entries_len, int *count, int *end);         // 17
// The names under which obj is catalogued in the directory version, in the same way.
tbs_status_t vob_nsdir_obj_next_entries(vob_vob_h_t *h, vob_dbid_t dir, vob_dbid_t obj, int cookie, char *names,
                                        int names_size, vob_nsdir_entry_t *results, int results_len, int *count,
                                        int *end);                                                              // 18
tbs_status_t vob_ob_all_cache_action(vob_vob_h_t *h, int action, int arg);                                   // 19
tbs_status_t vob_ob_cursor_close(vob_vob_h_t *h, vob_cursor_h_t *cursor);                                    // 21
tbs_status_t vob_ob_get_gen_num(vob_vob_h_t *h, uint32_t *gen);                                              // 24
tbs_status_t vob_ob_get_root_nsdir_elem(vob_vob_h_t *h, vob_dbid_t *root);                                   // 25
tbs_status_t vob_ob_get_time(vob_vob_h_t *h, tbs_timeval_t *time);                                           // 26
tbs_status_t vob_ob_get_wk_obj(vob_vob_h_t *h, int index, vob_dbid_t *obj);                                  // 27
tbs_status_t vob_ob_view_uuid_to_view(vob_vob_h_t *h, const tbs_uuid_t *view_uuid, vob_dbid_t *view_obj);     // 28
tbs_status_t vob_obj_get_name(vob_vob_h_t *h, vob_dbid_t obj, int size, char *name);                          // 32
tbs_status_t vob_obj_get_oid(vob_vob_h_t *h, vob_dbid_t obj, tbs_oid_t *oid);                                 // 33
tbs_status_t vob_obj_get_type(vob_vob_h_t *h, vob_dbid_t obj, vob_dbid_t *type);                              // 34
tbs_status_t vob_obj_next_parent_nsdirs(vob_vob_h_t *h, vob_dbid_t obj, int flag, vob_cursor_h_t *cursor,
                                        int batch, vob_dbid_t *dirs, int *count);                               // 37
tbs_status_t vob_obj_oid_to_dbid(vob_vob_h_t *h, const tbs_oid_t *oid, vob_dbid_t *dbid);                     // 38
tbs_status_t vob_obj_resolve(vob_vob_h_t *h, int mtype, const char *name, vob_dbid_t *dbid);                  // 39
tbs_status_t vob_slink_get_text(vob_vob_h_t *h, vob_dbid_t slink, int size, char *text);                      // 40
tbs_status_t vob_type_get_occurs(vob_vob_h_t *h, vob_dbid_t type, uint32_t *occurs);                          // 41
tbs_status_t vob_ver_get_branch(vob_vob_h_t *h, vob_dbid_t ver, vob_dbid_t *branch);                          // 42
tbs_status_t vob_ver_get_ver_num(vob_vob_h_t *h, vob_dbid_t ver, int *ver_num);                               // 44
tbs_status_t vob_branch_get_ckout_ver(vob_vob_h_t *h, vob_dbid_t branch, const tbs_uuid_t *view_uuid,
                                      vob_dbid_t *ver);                                                         // 45
tbs_status_t vob_elem_idstr_time_to_version(vob_vob_h_t *h, vob_dbid_t elem, const char *idstr, int time,
                                            vob_dbid_t *ver, uint32_t *word);                                  // 47
tbs_status_t vob_ver_next_labels(vob_vob_h_t *h, vob_dbid_t ver, vob_cursor_h_t *cursor, int batch,
                                 vob_dbid_t *lbtypes, int *count);                                              // 48
tbs_status_t vob_obj_get_data_pname(vob_vob_h_t *h, vob_dbid_t obj, const tbs_oid_t *oid, vob_dbid_t elem,
                                    int flag, int size, char *pname);                                           // 49
// Transactional: refused (TBS_ST_ERROR) inside an operation group.
tbs_status_t vob_ver_construct_cltxt_cleanup(vob_vob_h_t *h, const vob_cltxt_prep_t *prep, int size,
                                             char *pname);                                                      // 54
tbs_status_t vob_ver_construct_cltxt_prep_suf(vob_vob_h_t *h, vob_dbid_t ver, const tbs_oid_t *oid,
                                              vob_dbid_t elem, int word, const char *text_mode, int size,
                                              char *pname, vob_cltxt_prep_t *prep);                             // 55
tbs_status_t vob_ob_what_changed_legacy(vob_vob_h_t *h, int mode, uint32_t event_num, int batch,
                                        vob_event_legacy_t *events, int *count);                                // 56
tbs_status_t vob_elem_is_text_file(vob_vob_h_t *h, vob_dbid_t elem, int *flag);                               // 57
tbs_status_t vob_ob_is_replicated(vob_vob_h_t *h, int *flag);                                                 // 59
tbs_status_t vob_ob_is_pc_line_count(vob_vob_h_t *h, int *flag);                                              // 63
tbs_status_t vob_work_view_has_work(vob_vob_h_t *h, vob_dbid_t view_obj, int *flag);                          // 64
tbs_status_t vob_hlink_view_has_hlink(vob_vob_h_t *h, vob_dbid_t view_obj, int *flag);                        // 65
tbs_status_t vob_vermap_get_info(vob_vob_h_t *h, vob_dbid_t type, uint32_t *info);                            // 66
tbs_status_t vob_elem_get_ckout(vob_vob_h_t *h, vob_dbid_t elem, const tbs_uuid_t *view_uuid,
                                vob_ckout_t *ckout);                                                            // 67
tbs_status_t vob_elem_next_ckouts(vob_vob_h_t *h, vob_dbid_t elem, vob_cursor_h_t *cursor, int batch,
                                  vob_ckout_t *ckouts, int *count);                                             // 68
tbs_status_t vob_ver_get_ckout_info(vob_vob_h_t *h, vob_dbid_t ver, vob_ckout_t *ckout);                      // 69
// Owner and group of the attributes are mapped to this host.
tbs_status_t vob_obj_get_fstat_db(vob_vob_h_t *h, vob_dbid_t obj, int text_mode, tbs_fstat_db_t *fstat);      // 70
tbs_status_t vob_obj_get_view_info(vob_vob_h_t *h, vob_dbid_t obj, int want_fstat, vob_dbid_t view_obj,
                                   int text_mode, tbs_oid_t *oid, int *mtype, vob_dbid_t *elem,
                                   tbs_fstat_db_t *fstat, int *checked_out);                                    // 71
tbs_status_t vob_obj_get_view_info_by_oid(vob_vob_h_t *h, const tbs_oid_t *oid, int want_fstat,
                                          vob_dbid_t view_obj, int text_mode, vob_dbid_t *dbid, int *mtype,
                                          vob_dbid_t *elem, tbs_fstat_db_t *fstat, int *checked_out);           // 72
// Transactional: refused (TBS_ST_ERROR) inside an operation group.
tbs_status_t vob_ver_construct_cltxt_pname(vob_vob_h_t *h, vob_dbid_t ver, const tbs_oid_t *oid, vob_dbid_t elem,
                                           int text_mode, int size, char *pname, int *constructed);             // 73
// The owner's credentials as the server sees them; *owner becomes the
// caller's (stg_free).
tbs_status_t vob_ob_get_vob_owner_sid_rpc(vob_vob_h_t *h, credutl_sid_credentials_t **owner);                 // 74
tbs_status_t vob_obj_is_readable(vob_vob_h_t *h, vob_dbid_t obj, int *flag);                                  // 77
tbs_status_t vob_ob_is_enforcing_acls(vob_vob_h_t *h, int mtype, int *flag);                                  // 78
tbs_status_t vob_nsdir_is_view_writable(vob_vob_h_t *h, vob_dbid_t dir, int *flag);                           // 79
tbs_status_t vob_nsdir_is_searchable(vob_vob_h_t *h, vob_dbid_t dir, int *flag);                              // 80
// The ACLs of *info become the caller's (vob_rolemap_effective_acl_free_info).
tbs_status_t vob_rolemap_get_effective_acl_info_by_oid(vob_vob_h_t *h, const tbs_oid_t *rolemap, int arg,
                                                       vob_eacl_info_t *info, tbs_timeval_t *acl_time,
                                                       tbs_oid_t *policy_oid);                                  // 81
tbs_status_t vob_obj_get_rolemap_oid(vob_vob_h_t *h, vob_dbid_t obj, int flag, tbs_oid_t *rolemap);           // 82
tbs_status_t vob_ob_what_changed(vob_vob_h_t *h, int mode, uint32_t event_num, int batch, vob_event_t *events,
                                 int *count);                                                                   // 83
// The credentials travel mapped to the server's host.
tbs_status_t vob_ob_check_vob_access(vob_vob_h_t *h, const credutl_sid_credentials_t *creds, int *flag);      // 84
tbs_status_t vob_obj_next_parent_nsdir_vers_byelem(vob_vob_h_t *h, vob_dbid_t elem, vob_dbid_t dir_elem,
                                                   vob_cursor_h_t *cursor, int batch, vob_dbid_t *dirs,
                                                   int *count);                                                 // 85
// TBS_ST_VERSION_MISMATCH without a call when the credentials cannot be mapped
// to the server's host.
tbs_status_t vob_ob_check_vob_access_whole(vob_vob_h_t *h, const credutl_whole_credentials_t *creds,
                                           int *flag);                                                          // 86
// The objects of one meta type (24: the replicas of the family), a batch at a time.
tbs_status_t vob_ob_next_objs(vob_vob_h_t *h, int mtype, vob_cursor_h_t *cursor, int batch, vob_dbid_t *objs,
                              int *count);                                                                      // 87
// The object's name as vob_obj_get_name (32) gives it; the two words the
// caller passes are not read (0).
tbs_status_t vob_obj_get_any_name(vob_vob_h_t *h, vob_dbid_t obj, int flags, int reserved, int size, char *name);
