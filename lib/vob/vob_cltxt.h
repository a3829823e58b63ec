// Cleartext construction: a version's contents made by its element type's
// type manager into a container of the repository's cleartext pool, directly
// in storage or through the storage file server, and, for a view with a text
// mode, line ends converted into a second, formatted cleartext.
//
// What the repository server puts in a preparation record is outside data: pool
// names must be one component; source pathname, cleartext container and
// cleartext name relative without a ".." component; the type manager one plain
// name (letters, digits, ".", "_", "-"). A pathname the server returns for an
// existing plain cleartext must be relative without "..", or lie under the
// storage directory or a pool-map directory. Anything else is refused
// (TBS_ST_ERROR, a message naming the field) before a path is joined, a file
// made or a program run.
#pragma once

#include <stdint.h>

#include "lib/ks/cred/credutl.h"
#include "lib/tbs/tbs_status.h"
#include "lib/vob/vob_types.h"

// Tries of a construction while the type manager asks for a retry.
#define VOB_CLTXT_TRIES 5
// The type manager asked for the construction to be tried again.
#define VOB_ST_TMGR_RETRY TBS_ST_CONTAINER_MODIFIED

// Builds the cleartext of version ver (oid, element elem) and puts its pathname
// (cleartext pool "/" name, as the server gives it) into pname (size bytes).
// text_mode 0: the plain cleartext; else, for an element the server calls a
// text file, the cleartext with line ends converted. creds travel with
// file-server transfers (NULL: none). Tries up to five times while the type
// manager answers "try again"; a fifth such answer is TBS_ST_ERROR. 0; or the
// status of the failing step (a repository call's, TBS_ST_ERROR for a refused
// record or a type manager that fails, TBS_ST_NOT_FOUND or TBS_ST_EIO for
// formatting, TBS_ST_ENAMETOOLONG for a pathname that does not fit), after a
// message. On failure every record prepared at the server has been given back
// emptied of its name and no temporary file is left.
tbs_status_t vob_ver_construct_cltxt(vob_vob_h_t *h, vob_dbid_t ver, const tbs_oid_t *ver_oid, vob_dbid_t elem,
                                     const credutl_whole_credentials_t *creds, int text_mode, int size, char *pname);
// One attempt of vob_ver_construct_cltxt; VOB_ST_TMGR_RETRY when the type
// manager asks for a retry.
tbs_status_t vob_ver_construct_cltxt_no_retry(vob_vob_h_t *h, vob_dbid_t ver, const tbs_oid_t *ver_oid,
                                              vob_dbid_t elem, const credutl_whole_credentials_t *creds, int text_mode,
                                              int size, char *pname);

// Runs the record's type manager: source = source (when not empty), else
// stg/source pool with the source pathname; destination = dest (when not
// empty), else stg/cleartext pool with the cleartext container. A manager that
// rewrote its source sets the record's source container. 0, or
// tsop_construct_ver_invoke's status (TBS_ST_ENAMETOOLONG when a path does not
// fit); every failure empties the record's cleartext name.
tbs_status_t ver_construct_cltxt_invoke(const char *stg, const char *dest, const char *source,
                                        vob_cltxt_prep_t *prep);
// The type manager's "construct_version" from src_dir[/src_pname] into
// dst_dir[/dst_pname] (a NULL or empty pathname: the directory is the file). 0
// with *src_changed 1 (manager answered 101) or 0 (102); VOB_ST_TMGR_RETRY
// (answered 2); TBS_ST_ERROR after a message (answered 1 or anything else, or
// tmgr not a plain name); the service's status after "Unable to construct
// version." when the manager cannot be run; TBS_ST_ENAMETOOLONG when a path
// does not fit.
tbs_status_t tsop_construct_ver_invoke(const char *tmgr, const char *src_dir, const char *src_pname,
                                       const char *dst_dir, const char *dst_pname, const tbs_oid_t *ver_oid,
                                       int *src_changed);
// Copies source (absolute, else under stg) into dest (when not empty; else
// stg/cleartext pool[/cleartext container]) converting line ends for text_mode:
// 1 LF -> CR LF, 2 LF -> CR, 3 CR LF -> LF (a lone CR kept), others unchanged.
// 0; TBS_ST_NOT_FOUND when either file cannot be opened; TBS_ST_EIO on a read,
// write or close error; TBS_ST_ENAMETOOLONG when a path does not fit. Every
// failure empties the record's cleartext name.
tbs_status_t ver_format_cltxt(const char *stg, const char *source, const char *dest, int text_mode,
                              vob_cltxt_prep_t *prep);
// The reverse of ver_format_cltxt for path, with its lines counted (LF, or CR
// in mode 2): mode 1 drops CRs, 2 turns CR into LF, 3 writes LF as CR LF,
// others copy. Text mode 0 makes no copy (*tmp_path NULL); otherwise *tmp_path
// is a new local temporary file (the caller's: stg_free the name, remove the
// file). 0; TBS_ST_NOT_FOUND when path cannot be opened or the file made;
// TBS_ST_ERROR without memory; TBS_ST_EIO on a read or write error (nothing
// left behind).
tbs_status_t ver_unformat_cltxt(const char *path, int text_mode, int64_t *lines, char **tmp_path);
