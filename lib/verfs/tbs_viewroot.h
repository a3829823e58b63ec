// View roots and version-extended names. The view root of each kind and the
// version-extended suffix are asked of the versioning file system once per
// process and kept; without the file system the roots are empty and the
// suffix is "@@".
#pragma once

#include <time.h>

#include "lib/ks/proc/vlthread.h"
#include "lib/tbs/tbs_status.h"
#include "lib/verfs/verfs.h"

// Workstation flag bits.
#define TBS_VERFS_WS_NO_VERFS 0x1 // neither control device can be opened
#define TBS_VERFS_WS_NO_WS 0x2    // NORVIK_NO_WS is "TRUE"
#define TBS_VERFS_WS_NO_DYN 0x4   // the dynamic-view device cannot be opened

extern vlthread_mutex_t tbs_mfs_mutex;

// The view root of vrtype (0 or 1, asserted) into dst (1024 bytes), or
// root + "/" + name when name is given and not empty. 0; TBS_ST_ERROR when
// the root is empty; TBS_ST_NOT_FOUND when the file system refused the
// question; TBS_ST_NOT_OBJECT when the control device could not be opened.
tbs_status_t tbs_view_root_type(int vrtype, char *dst, const char *name);
tbs_status_t tbs_view_root(char *dst, const char *name);
// The version-extended suffix (kept for the process, never freed).
const char *tbs_get_vxsuffix(int quiet);
// head + suffix + tail into out (1024 bytes, cut); 0.
tbs_status_t tbs_version_ext_pname(char *out, const char *head, const char *tail);
tbs_status_t tbs_version_ext_pname_sil(char *out, const char *head, const char *tail, int quiet);
// dir + "/" + "^" suffix + "/" + leaf + tail into out (1024 bytes); 0, or
// TBS_ST_ERROR when path cannot be split.
tbs_status_t tbs_version_prefix_pname(char *out, const char *path, const char *tail);
tbs_status_t tbs_version_prefix_pname_sil(char *out, const char *path, const char *tail, int quiet);
// 1 when path or one of its leading directory parts ends with the suffix.
int tbs_pname_contains_version_suffix(const char *path);
// The same, with the offset at which that suffix begins.
int tbs_pname_contains_version_suffix_at_index(const char *path, int *index);
// Cuts a trailing suffix off s; NULL and empty texts are left alone.
void tbs_strip_ver_ext_chars(char *s);
// Derived-object id text "<short date token>.<number>" into buf (1024 bytes);
// 0, or TBS_ST_ERROR.
tbs_status_t tbs_format_do_idstr(char *buf, time_t when, unsigned long number);
// The offset of the last suffix and the number after the last "." that
// follows it; 0, or TBS_ST_ERROR.
tbs_status_t tbs_decode_do_pname(const char *path, int *index, unsigned long *number);
// The workstation and dynamic-view flag words, computed once.
int tbs_verfs_ws_flags(void);
int tbs_verfs_ws_dyn_flags(void);
