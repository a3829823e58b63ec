// Config specs: the in-memory record of a view's config spec, its builder,
// the loader of the compiled file ".compiled_spec", rule evaluation against
// a repository's elements, and formatting rules back into text.
//
// A spec and everything it holds (rules, texts, load-rule lists, config-record
// tables) live in one storage area, so a spec is freed whole with cfs_free.
// A spec is built once and then only read, except that an element rule keeps
// its compiled pattern after its first evaluation. Nothing here is
// reentrant: the loader and the builder keep module-wide state, and every
// function is called from the server's request thread.
#pragma once

#include <stdint.h>

#include "lib/ks/mem/list.h"
#include "lib/ks/mem/stg.h"
#include "lib/tbs/tbs_fstat.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"
#include "lib/vob/vob_types.h"

// Rule kinds, as the compiled file writes them. 0 and 2-6 are not valid.
enum cfs_rule_kind {
    CFS_RULE_NULL = 0,
    CFS_RULE_ELEMENT = 1,
    CFS_RULE_TIME = 7,         // opens a block whose element rules inherit a time
    CFS_RULE_END_TIME = 8,
    CFS_RULE_MKBRANCH = 9,     // opens a block whose element rules inherit a branch type
    CFS_RULE_END_MKBRANCH = 10,
    CFS_RULE_LOAD = 11,        // snapshot views: path names to load
    CFS_RULE_IDENTITY = 12,
    CFS_RULE_STRM = 13,
    CFS_RULE_END_STRM = 14,
};

// Version selector kinds.
enum cfs_selector_kind {
    CFS_SEL_NULL = 0,
    CFS_SEL_VERSION = 1,      // a text the repository resolves for the element
    CFS_SEL_VERSION_TIME = 2, // format 9 only: loaded as CFS_SEL_VERSION with its own time
    CFS_SEL_CHECKEDOUT = 5,
    CFS_SEL_CONFIG = 7,       // the version a config record names for the path
    CFS_SEL_NONE = 14,        // the name is not found in the view
    CFS_SEL_ERROR = 15,       // looking the name up is an error
};

// Scope options of an element rule.
enum { CFS_OPT_FILE = 3, CFS_OPT_DIRECTORY = 4, CFS_OPT_ELTYPE = 5 };
// Element options of an element rule.
enum {
    CFS_EOPT_MKBRANCH = 1,
    CFS_EOPT_NOCHECKOUT = 2,
    CFS_EOPT_TIME = 3,
    CFS_EOPT_SELECT = 4,
    CFS_EOPT_CI = 5,
    CFS_EOPT_EXTRA = 6,
};

// Special rule numbers: the rule that selected an object is not known; the
// object was selected because it is checked out.
#define CFS_RULE_UNAVAILABLE (-2)
#define CFS_RULE_CHECKEDOUT (-3)

// Information bits that cfs_next_rule gives with a rule: what the caller
// must have at hand before it evaluates it.
#define CFS_INFO_PNAME 0x2u // the element's path name below its repository root
#define CFS_INFO_SEL_A 0x100u
#define CFS_INFO_SEL_B 0x200u
#define CFS_INFO_SEL_CKOUT 0x400u

// The longest text a compiled file may hold, and the size of the rule text
// buffer of a dump.
#define CFS_TEXT_MAX 2044
#define CFS_DUMP_BUF_SIZE 2146
#define CFS_BRTYPE_SIZE 256

struct cfs_selector_t {
    int kind;
    char *value; // NULL when the kind has none
};

// An option: kind and value (a text, or nothing for a flag).
struct cfs_opt_t {
    int kind;
    char *value;
};

// A config record's entry of a -config rule.
struct cfs_config_obj_t {
    cfs_config_obj_t *next;
    char *pname;       // the element's path below its repository root ("" allowed)
    tbs_oid_t ver_oid;
    tbs_oid_t vob_oid;
};

// Kind fields of an element rule.
struct cfs_elem_rule_t {
    int sel_kind;
    char *sel_value;
    int time;          // seconds the selector is resolved at (explicit or inherited); 0 none
    int file_only;
    int dir_only;
    int has_type;      // the rule applies to elements of type_name only
    int nocheckout;
    int mkbranch;      // the rule carries the mkbranch option itself
    int select;
    int ci;
    int extra;         // passed on unchanged, never shown
    char *brtype;      // mkbranch branch type (explicit or inherited), or NULL
    char *type_name;
    char *select_value;
    char *time_text;   // text of an explicit time option; NULL when inherited or none
    uint32_t cr_count;         // entries while the table is built, then buckets
    cfs_config_obj_t *cr_list; // entries while the table is built, newest first
    cfs_config_obj_t **cr_buckets;
};

struct cfs_rule_t {
    uint32_t num;
    cfs_rule_t *source; // shown in this rule's place by the follow flag; NULL in built specs
    int kind;
    char *text;         // element rule: the pattern as compiled, perhaps led by a repository root
    const char *tail;   // text + prefix_len: the pattern below the repository root; NULL without text
    tbs_oid_t vob_oid;  // the repository the pattern is bound to, or null
    int prefix_len;
    char *compiled;     // compiled pattern, made on first evaluation
    int wild;           // the compiled pattern holds a wildcard
    union {
        cfs_elem_rule_t elem;
        struct {
            char *text;
            int time;
        } time;
        struct {
            char *text;
        } end_time;
        struct {
            char *brtype;
            int override_flag;
        } mkbranch;
        struct {
            char *brtype;
        } end_mkbranch;
        struct {
            list_t *pnames; // of char *, in the spec's area
            int nocopy;
        } load;
        struct {
            char *kind;
            char *id;
            char *third;
            int version;
        } identity;
    } u;
};

struct cfs_t {
    stg_area_t area;
    tbs_uuid_t view_uuid;
    list_t *build_list; // rules in build order until cfs_build_rules numbers them
    uint32_t nrules;
    cfs_rule_t **rules; // nrules + 1 slots; slot 0 stays NULL
};

// The result of evaluating one rule for one element.
struct cfs_eval_info_t {
    uint32_t kind;        // CFS_RESULT_*
    uint32_t reserved;
    uint32_t checked_out; // the selection is the element's checkout by this view
    uint32_t nocheckout;
    uint32_t extra;
    uint32_t mkbranch;    // the rule has a branch type to make branches of
    uint32_t time_limited; // the caller's time limit decided the version
    uint32_t ver_dbid;    // result kind 1
};
static_assert(sizeof(cfs_eval_info_t) == 32, "eight words");

enum {
    CFS_RESULT_NOTHING = 0,
    CFS_RESULT_VERSION = 1,
    CFS_RESULT_VIEW_COPY = 2,
    CFS_RESULT_NOT_FOUND = 4,
    CFS_RESULT_ERROR = 5,
};

struct cfs_rule_info_rec_t {
    int kind;
    int word0;
    int nocheckout;
    int extra;
    int mkbranch; // the rule carries the mkbranch option itself
    char brtype[CFS_BRTYPE_SIZE]; // explicit or inherited branch type; cut when longer
};

// --- Builder -------------------------------------------------------------------------------
// Every builder operation allocates from the areas given to cfs_build_init and
// returns the new object, or NULL when the area cannot supply memory.

// Sets the areas: the spec's own (keep) and the one for selectors, options
// and option lists (scratch), which the producer deletes when done.
void cfs_build_init(stg_area_t keep, stg_area_t scratch);
cfs_t *cfs_build_cfs(const tbs_uuid_t *view_uuid);
// Makes the rule array (n + 1 slots) and numbers the rules of the build list
// 1, 2, ... in order; the build list holds at most n rules. 0, or TBS_ST_ERROR.
tbs_status_t cfs_build_rules(cfs_t *cfs, uint32_t n);
// A kind-1 rule with the pattern text and selector (time 0), the options applied.
cfs_rule_t *cfs_build_elem_rule(const char *text, const cfs_selector_t *sel, list_t *scope_opts, list_t *elem_opts);
cfs_rule_t *cfs_build_time_rule(const char *time_text);
cfs_rule_t *cfs_build_end_time_rule(const char *text);
cfs_rule_t *cfs_build_mkbranch_rule(const char *brtype, int override_flag);
cfs_rule_t *cfs_build_end_mkbranch_rule(const char *brtype);
cfs_rule_t *cfs_build_scope_rule(list_t *pnames, int nocopy);
cfs_rule_t *cfs_build_identity_rule(const char *kind, const char *id, const char *third);
cfs_rule_t *cfs_build_strm_rule(void);
cfs_rule_t *cfs_build_end_strm_rule(void);
cfs_selector_t *cfs_build_sel0(int kind);
cfs_selector_t *cfs_build_sel1(int kind, const char *value);
cfs_opt_t *cfs_build_opt0(int kind);
cfs_opt_t *cfs_build_opt1(int kind, const char *value);
cfs_opt_t *cfs_build_elem_opt0(int kind);
cfs_opt_t *cfs_build_elem_opt1(int kind, const char *value);
// Appends item (nothing for NULL) to list, making the list in the keep (1)
// or scratch (0) area when list is NULL; returns the list.
list_t *cfs_build_add_to_list(int keep, list_t *list, void *item);
// A copy of text in the keep (1) or scratch (0) area; strip drops the first
// and last characters (quotes).
char *cfs_build_string(int keep, const char *text, int strip);
// Puts a config-record entry at the front of the rule's list.
cfs_config_obj_t *cfs_build_config_obj(cfs_rule_t *rule, const char *pname, const tbs_oid_t *vob_oid,
                                       const tbs_oid_t *ver_oid);
// Turns the rule's list into its hash table; 0, or TBS_ST_ERROR when out of
// memory.
tbs_status_t cfs_build_config_ht(cfs_rule_t *rule);
// Bucket of a name: h = rotl(h, 5) + byte over the name, mod buckets.
uint32_t cfs_build_string_hash(const char *text, uint32_t buckets);
// Deletes the spec's area when there is a spec; always 0. *cfs is left as
// it was and must not be used again.
tbs_status_t cfs_free(cfs_t **cfs);
tbs_status_t cfs_cursor_close(uint32_t *cursor);

// Parse information of a text parser: errors counted, line, file name.
// NULL unless a parser sets it (the loader does not).
struct cfs_parse_info_t {
    int errors;
    int line;
    int reserved;
    const char *file;
};
extern cfs_parse_info_t *cfs_parse_info_p;

// --- Loader ------------------------------------------------------------------------------

// Reads a compiled config spec (formats 9 to 12): 0 and the new spec (the
// caller frees it with cfs_free), or TBS_ST_ERROR and NULL after saying why.
tbs_status_t cfs_load_compiled(const char *path, cfs_t **cfs);

// --- Evaluation ------------------------------------------------------------------------------

// The next rule after *cursor that is not a load rule, with the information it
// needs; at the end cursor, rule and kind are 0. 0, or TBS_ST_ERROR for a rule
// or selector kind that is not valid (the outputs still set).
tbs_status_t cfs_next_rule(const cfs_t *cfs, uint32_t *cursor, uint32_t *rule, int *kind, uint32_t *info);
// The next load rule and its path names (char *); at the end all three are 0.
tbs_status_t cfs_next_scope_rule(const cfs_t *cfs, uint32_t *cursor, uint32_t *rule, list_t **pnames);
// Evaluates rule for one element of the repository behind vob (whose oid is
// vob_oid); pname is the element's path below the repository root, needed when
// cfs_next_rule asked for it. mtype: 2 directory element, 5 file element, 7
// symbolic link. limit.tv_sec <= 0: no time limit. *matched is 1 when the rule
// selected something, described in *info. 0; TBS_ST_ERROR for an internal
// error; TBS_ST_CONFIG_SPEC_ERROR for a pattern that does not compile or a
// version selector the repository failed to resolve; other repository failures
// as they came.
tbs_status_t cfs_eval_rule(cfs_t *cfs, uint32_t rule, vob_vob_h_t *vob, const tbs_oid_t *vob_oid, const char *pname,
                           vob_dbid_t elem, int mtype, int reserved, int view_ckout, tbs_timeval_t limit,
                           int *matched, cfs_eval_info_t *info);
// The same for a frozen lookup: CHECKEDOUT rules never apply.
tbs_status_t cfs_frz_eval_rule(cfs_t *cfs, uint32_t rule, vob_vob_h_t *vob, const tbs_oid_t *vob_oid, const char *pname,
                               vob_dbid_t elem, int mtype, int reserved, int view_ckout, tbs_timeval_t limit,
                               int *matched, cfs_eval_info_t *info);
// Rebuilds the result of the rule remembered for a loaded object (0: none
// recorded, CFS_RULE_UNAVAILABLE: unknown); *rule_out becomes
// CFS_RULE_CHECKEDOUT when the result is the view's checkout.
tbs_status_t cfs_frz_matched_rule_ref_info(const cfs_t *cfs, int rule, vob_vob_h_t *vob, vob_dbid_t elem, int mtype,
                                           vob_dbid_t ver, int reserved, int view_ckout, int *rule_out,
                                           cfs_eval_info_t *info);
tbs_status_t cfs_rule_info(const cfs_t *cfs, uint32_t rule, cfs_rule_info_rec_t *rec);
// The first identity rule's kind and id texts (a size of 0 skips one) and
// version (NULL skips it): 0, TBS_ST_NOT_FOUND when there is none, TBS_ST_ERROR
// when a buffer is too small.
tbs_status_t cfs_get_identity(const cfs_t *cfs, int kind_size, char *kind_buf, int id_size, char *id_buf,
                              int *version);

// --- Formatting ------------------------------------------------------------------------------

// The text of rule n, or of the pseudo-rules CFS_RULE_UNAVAILABLE and
// CFS_RULE_CHECKEDOUT, into buf of size bytes. follow: show the source rule
// when there is one; selector_only: the selector and its options alone. 0;
// TBS_ST_ENAMETOOLONG when a pseudo-rule's text does not fit; TBS_ST_ERROR for
// a null spec, a bad rule number or kind, or a text that does not fit.
tbs_status_t cfs_format_rule(const cfs_t *cfs, int rule, int follow, int selector_only, int size, char *buf);
tbs_status_t cfs_format_rule_p(const cfs_rule_t *rule, int follow, int selector_only, int size, char *buf);
// Print the whole spec, one rule, one rule record on standard output: 0,
// TBS_ST_ERROR, or the status of a failed formatting.
tbs_status_t cfs_dump(const cfs_t *cfs);
tbs_status_t cfs_dump_rule(const cfs_t *cfs, int rule);
tbs_status_t cfs_dump_rule_p(const cfs_rule_t *rule);

// The library's version banner.
void libnorvikcm_print_verid(void);
char *libnorvikcm_sprintf_verid(char *buf);
