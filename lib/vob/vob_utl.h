// The repository metadata vocabulary: each numbering of the repository
// (meta-types, object-selector kinds, properties, operations,
// replication-log operations, trigger and pool kinds, process-rule statuses
// and more) turned into the words users and tools see, and some of them
// back; and small helpers around names (path names, view identifiers and
// tags, object selectors, user lists, unique tags, durations). Every word
// comes from the catalogue _utl_vob_msg_table, so a translated catalogue
// changes them all.
//
// Code-to-text converters return a static buffer of their own (the
// meta-type converter and the ACL-type converter's fallback share one),
// valid until the converter is called again; an unknown code gives the
// family's unknown text, which carries the code where it has a number in
// it. Text-to-code converters compare exactly, in a fixed order, and give 0
// for no match. None of this is safe for concurrent use.
#pragma once

#include <stdint.h>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/platform/tbs_sid_acl.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

extern const imsg_msg_table_t _utl_vob_msg_table;

// Object-selector kinds the helpers name.
#define UTL_OBJSEL_NONE 0
#define UTL_OBJSEL_VOB 4
#define UTL_OBJSEL_HLINK 5

// --- Meta-types and object selectors ------------------------------------------------------------

const char *utl_mtype_to_str(long mtype);
int utl_str_to_mtype(const char *text);
int utl_mtype_to_objsel_kind(long mtype);
int utl_objsel_kind_to_mtype(long kind);
const char *utl_objsel_kind_to_str(long kind);
int utl_str_to_objsel_kind(const char *text);

// A condition item of a process rule.
struct utl_item_sel_t {
    int type;         // 0 null, 1 control object, 2-7 operation arguments, 8 misc
    long number;      // type 1: the control object's meta-type
    const char *text;
};
const char *utl_item_sel_to_str(const utl_item_sel_t *item);
// "none": *type 0, result 1; an object-selector kind with a meta-type: that
// meta-type, result 2; anything else: *type 0, result 0.
int utl_str_to_pvar_type(const char *text, uint8_t *type);

// --- Other families ---------------------------------------------------------------------------

const char *utl_property_to_str(long property);
int utl_str_to_property(const char *text);
const char *utl_stg_item_to_str(long item);
const char *utl_evkind_to_str(long kind);
const char *utl_poolkind_to_str(long kind);
const char *utl_poolkind_to_name(long kind);
const char *utl_occurs_to_str(long occurs);
const char *utl_globalness_to_str(long globalness);
const char *utl_mergetype_to_str(long mergetype);
const char *utl_trkind_to_str(long kind);
const char *utl_traction_kind_to_str(long kind);
const char *utl_master_kind_to_str(long kind);
const char *utl_replica_preserve_to_str(long mode);
const char *utl_process_strerror(long status);
const char *utl_op_to_str(long op);
const char *utl_op_to_long_str(long op);
int utl_str_to_op(const char *text);
int utl_str_to_procdef_action_type(const char *text);
int utl_str_to_procdef_exec_type(const char *text);
int utl_str_to_mtype_class(const char *text);
const char *utl_mtype_class_to_str(long mtype_class);
int utl_str_to_procdef_op(const char *text);
const char *utl_procdef_op_to_str(long op);
const char *utl_oplog_op_to_str(long op);
const char *utl_namegen_rule_to_str(long rule);
int utl_str_to_sched_priority(const char *text);
const char *utl_sched_priority_to_str(long priority);
int utl_str_to_policy_acl_type(const char *text);
// NULL after an error message for a meta-type without an ACL type.
const char *utl_policy_acl_type_to_str(long mtype);

// --- Helpers ------------------------------------------------------------------------------------

// buf = dir "/" leaf: 0, or TBS_ST_ENAMETOOLONG after an internal-error entry
// when it does not fit in size bytes.
tbs_status_t utl_concat_pname(const char *dir, const char *leaf, int size, char *buf);
// The text naming a view: its tag; else host:path; else the path; else the
// uuid's text; else "" (NULL or empty counts as not given). 0, or
// TBS_ST_ENAMETOOLONG after an internal-error entry when it does not fit.
tbs_status_t utl_view_info_to_view_id(const char *tag, const char *host, const char *path, const tbs_uuid_t *uuid,
                                      int size, char *buf);
// The view uuid registered under a tag in this host's region: 0, or
// TBS_ST_ERROR after a message.
tbs_status_t utl_view_tag_to_viewuuid(const char *tag, tbs_uuid_t *uuid);
// The view's tag in this host's region, "<no-tag-in-region>" when it has none:
// 0; TBS_ST_ERROR after a message when there is no region; another registry
// failure as it is.
tbs_status_t utl_view_uuid_to_tag(const tbs_uuid_t *uuid, int size, char *buf);
// Parses "[kind:]name[@repository]": the kind (default_kind when the text
// has no known kind before its first ":"), the name and the repository
// (empty when none). Kinds 0, 1 and 4 have no repository part; a hyperlink
// (kind 5) is split at its second "@", the first belonging to its name. 0,
// or TBS_ST_ENAMETOOLONG when a part does not fit.
tbs_status_t utl_parse_objsel(const char *text, int default_kind, int *kind, int name_size, char *name,
                              int vob_size, char *vob);
// The inverse: "name[@repository]" for kind 0, else "kind:name[@repository]"
// (no repository for kind 4). 0, or 1 when cut to size.
int utl_create_objsel(int kind, const char *name, const char *vob, int size, char *buf);
// 1 when one of the count user names is a user the credentials hold (the
// process's own when creds is NULL), else 0.
int utl_user_in_nuser_list(const credutl_sid_credentials_t *creds, const char *const *names, int count);
// "-" and a base-36 text (at least 2 digits) of the time and seed: 0, or
// TBS_ST_ENAMETOOLONG after an internal-error entry when it does not fit.
tbs_status_t utl_make_unique_tag(uint32_t seed, int size, char *buf);
// Working days (8 hours) to seconds, truncated; and back.
long utl_days_to_duration(double days);
double utl_duration_to_days(long seconds);
// 1 when the operation record's flag word (its first) has a type-operation bit.
int utl_is_type_op_type(const uint32_t *op);

// A policy's ACLs by meta-type.
struct utl_policy_acl_t {
    int32_t mtype;
    tbs_sid_acl_h acl;
};
struct utl_policy_info_t {
    uint32_t count;
    utl_policy_acl_t *entries;
};
// The first entry of mtype (2 looked up as 5): 0, or TBS_ST_NOT_FOUND.
tbs_status_t utl_get_obj_acl_from_policy_info(const utl_policy_info_t *info, int mtype,
                                              const utl_policy_acl_t **entry);
