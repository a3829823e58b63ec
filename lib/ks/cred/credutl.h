// Credentials: security ids, the credential records of a process or caller,
// domain-qualified user and group look-ups, name-based credentials and the
// caller identity of RPC requests.
//
// Numeric ids use -2 for nobody and -1 for don't care throughout; they map
// to and from CREDUTL_SID_NOBODY and CREDUTL_SID_DONTCARE.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>


struct imsg_msg_table_t;

// --- Security ids -------------------------------------------------------------

#define CREDUTL_SID_TYPE_NOBODY 0
#define CREDUTL_SID_TYPE_DONTCARE 1
#define CREDUTL_SID_TYPE_UNIX 2
#define CREDUTL_SID_TYPE_OTHER 3

#define CREDUTL_SID_UNIX_UID 1
#define CREDUTL_SID_UNIX_GID 2

#define CREDUTL_SID_LEN 34
#define CREDUTL_SID_DATA_LEN 32
#define CREDUTL_SID_UNIX_LEN 7
// Longest text of credutl_sid_to_str / _raw with its terminator.
#define CREDUTL_SID_STR_LEN 74

// A security id: its 34 bytes are its compared, hashed, stored and copied form.
struct credutl_sid_t {
    uint8_t length; // bytes in use, header included (2 to 34)
    uint8_t type;   // CREDUTL_SID_TYPE_*
    uint8_t data[CREDUTL_SID_DATA_LEN];
};
static_assert(sizeof(credutl_sid_t) == CREDUTL_SID_LEN, "a security id is 34 bytes");

extern const credutl_sid_t CREDUTL_SID_NOBODY;
extern const credutl_sid_t CREDUTL_SID_DONTCARE;

// -2 -> nobody, -1 -> don't care, else a unix user (group) SID.
credutl_sid_t credutl_uid_to_sid(int uid);
credutl_sid_t credutl_gid_to_sid(int gid);
// Always a unix SID, no special values (-2 is the SID of 0xfffffffe).
void credutl_unix_uid_to_sid(int uid, credutl_sid_t *sid);
void credutl_unix_gid_to_sid(int gid, credutl_sid_t *sid);
// Don't care -> -1; a well-formed unix user (group) SID -> its id; else -2.
int credutl_sid_to_uid(const credutl_sid_t *sid);
int credutl_sid_to_gid(const credutl_sid_t *sid);
// For a type-2 SID only (asserted): its id when well formed of the kind, else -2.
int credutl_sid_to_unix_uid(const credutl_sid_t *sid_p);
int credutl_sid_to_unix_gid(const credutl_sid_t *sid_p);

// 1 when both hold the same length and the same first length bytes.
int credutl_sid_eq(const credutl_sid_t *a, const credutl_sid_t *b);
// Hash of one SID (types 0 and 1 give their type, unassigned types 0).
int credutl_sid_hash_fn(const credutl_sid_t *sid);
// Key equality partner of the hash: types 0/1 by type, 2/3 by bytes, others never.
int credutl_sid_keycmp_fn(const credutl_sid_t *a, const credutl_sid_t *b);
// Total order: type, then length, then data bytes; unix gids ascend unsigned.
int sid_compare(const credutl_sid_t *a, const credutl_sid_t *b);

// Text form ("NOBODY", "DONTCARE", "UNIX:UID-n", "UNIX:GID-n", else raw);
// buf must hold CREDUTL_SID_STR_LEN bytes. Returns buf.
char *credutl_sid_to_str(const credutl_sid_t *sid, char *buf);
// Raw form "SID:<type>.<hex bytes>" of any SID; returns buf.
char *credutl_sid_to_str_raw(const credutl_sid_t *sid, char *buf);
// Parses either form: 0 when recognised, 1 when not (the SID must not be used then).
int credutl_str_to_sid(const char *text, credutl_sid_t *sid);

// --- Credential records ---------------------------------------------------------

#define CREDUTL_MAX_GROUPS 32

struct credutl_credentials_t {
    int uid;
    int gid;
    int count;
    int groups[CREDUTL_MAX_GROUPS];
};
struct credutl_full_credentials_t {
    int uid;
    int gid;
    int count;
    int *groups; // stg_malloc; owned by the record
};
struct credutl_sid_credentials_t {
    credutl_sid_t user;
    credutl_sid_t group;
    int count;
    credutl_sid_t groups[CREDUTL_MAX_GROUPS];
};
struct credutl_whole_credentials_t {
    credutl_sid_t user;
    credutl_sid_t group;
    int count;
    credutl_sid_t *groups; // stg_malloc; owned by the record; may be NULL when count is 0
};

// Non-zero: conversions from SID forms to numeric forms keep groups mapping to -2.
extern int keep_nobody_groups;

extern const imsg_msg_table_t _credutl_ks_msg_table;

// The effective uid (gid) as a unix SID in the calling thread's buffer,
// valid until the next reader of the process credentials in this thread.
const credutl_sid_t *credutl_getusid(void);
const credutl_sid_t *credutl_getgsid(void);
// n = 0: the number of supplementary groups; n < 0: all of them as gid SIDs;
// n > 0: at most the first 32. Returns the number written, or -1 after message 3.
int credutl_getgroups(int n, credutl_sid_t *out);

// Readers of the calling process: 0, or 1 after a message (record unusable).
int credutl_get_credentials(credutl_credentials_t *out);
int credutl_get_credentials_thinclient(credutl_full_credentials_t *out);
void credutl_free_credentials_thinclient(credutl_full_credentials_t *creds);
int credutl_get_sid_credentials(credutl_sid_credentials_t *out);
int credutl_get_whole_credentials(credutl_whole_credentials_t *out);
int credutl_get_complete_whole_credentials(credutl_whole_credentials_t *out);
int credutl_is_root(void);
int credutl_is_privileged(void);

// Setters of the process ids: 0, or 1 after the message of the failing step.
int credutl_set_credentials(const credutl_credentials_t *creds);
int credutl_set_credentials_thinclient(const credutl_full_credentials_t *creds);
int credutl_set_effective_credentials(credutl_credentials_t *creds);

// Builders: primary gid removed, sorted, no duplicates. 0, or 1 with errno ENOMEM.
int credutl_init_credentials(int uid, int gid, int ngroups, const int *gids, credutl_credentials_t *out);
int credutl_init_credentials_thinclient(int uid, int gid, int ngroups, const int *gids,
                                        credutl_full_credentials_t *out);
// Primary group, nobody and don't-care SIDs removed, at most 32, sorted, unique; 0.
int credutl_init_sid_credentials(const credutl_sid_t *user, const credutl_sid_t *group, int n,
                                 const credutl_sid_t *groups, credutl_sid_credentials_t *out);

// Conversions; allocated arrays come from stg_malloc and belong to the destination.
int credutl_credentials_to_sid_credentials(const credutl_credentials_t *in, credutl_sid_credentials_t *out);
int credutl_full_credentials_to_whole_credentials(const credutl_full_credentials_t *in,
                                                  credutl_whole_credentials_t *out);
int credutl_sid_credentials_to_credentials(const credutl_sid_credentials_t *in, credutl_credentials_t *out);
int credutl_whole_credentials_to_thinclient(const credutl_whole_credentials_t *in,
                                            credutl_full_credentials_t *out);
// 1 (nothing written) for more than 32 groups unless allow_truncate.
int credutl_whole_credentials_to_sid(const credutl_whole_credentials_t *in, int allow_truncate,
                                     credutl_sid_credentials_t *out);
int credutl_sid_credentials_to_whole(const credutl_sid_credentials_t *in, credutl_whole_credentials_t *out);
void credutl_copy_whole_credentials(const credutl_whole_credentials_t *src, credutl_whole_credentials_t *dst);
void credutl_free_whole_credentials(credutl_whole_credentials_t *creds);

// Comparison and membership: 1 or 0.
int credutl_compare_whole_credentials(const credutl_whole_credentials_t *a, const credutl_whole_credentials_t *b);
int credutl_has_group(int gid, const credutl_credentials_t *creds);
int credutl_has_group_sid(const credutl_sid_t *sid, const credutl_sid_credentials_t *creds);
int credutl_has_group_whole(const credutl_sid_t *sid, const credutl_whole_credentials_t *creds);
int credutl_has_user_sid(const credutl_sid_t *sid, const credutl_sid_credentials_t *creds);
int credutl_has_user(const credutl_sid_t *sid, const credutl_whole_credentials_t *creds);
// 1 when 32 groups are there already, else appended and 0.
int credutl_add_group_sid_to_group_list(credutl_sid_credentials_t *creds, const credutl_sid_t *sid);
// The first equal entry is replaced by the last one; 0.
int credutl_remove_group_sid_from_group_list(credutl_sid_credentials_t *creds, const credutl_sid_t *sid);

// Texts; a cut text ends in "+" (or "+ ") and never exceeds size - 1 characters.
char *credutl_credentials_to_str(const credutl_credentials_t *creds, char *buf);
char *credutl_sid_credentials_to_str(const credutl_sid_credentials_t *creds, char *buf); // 1024 bytes
char *credutl_whole_credentials_to_str(const credutl_whole_credentials_t *creds, int size, char *buf);
char *credutl_creds_to_str(const credutl_sid_t *user, const credutl_sid_t *group, int count,
                           const credutl_sid_t *groups, int size, char *buf);

// --- Domain-qualified look-ups -----------------------------------------------------

// The password entry of the calling thread (replaced by the next password look-up).
struct credutl_fq_passwd_t {
    char *pw_name;        // qualified user name, at most 255 characters
    int pw_uid;
    credutl_sid_t pw_usid;
    char *pw_gname;       // qualified primary group name, "" when it has no entry
    int pw_gid;
    credutl_sid_t pw_gsid;
    const char *pw_passwd; // always "<credutl_fq_passwd unknown>"
    char *pw_dir;         // at most 1023 characters
};
// The group entry of the calling thread (replaced by the next group look-up).
struct credutl_fq_group_t {
    char *gr_name; // qualified group name, at most 255 characters
    int gr_gid;
    credutl_sid_t gr_gsid;
};

// NULL when there is no entry or the name is qualified with another domain.
credutl_fq_passwd_t *credutl_getpwnam(const char *name);
credutl_fq_passwd_t *credutl_getpwuid(int uid);
credutl_fq_passwd_t *credutl_getpwsid(const credutl_sid_t *sid);
credutl_fq_group_t *credutl_getgrnam(const char *name);
credutl_fq_group_t *credutl_getgrgid(int gid);
credutl_fq_group_t *credutl_getgrsid(const credutl_sid_t *sid);
// Splits at the first "/" or "\" ("<unknown>" domain when none); 1 when the name part was cut.
int credutl_crack_fq_name(const char *name, char *domain, size_t domain_size, char *user, size_t user_size);
// The host's domain name, or "<unknown>".
const char *credutl_get_domain(void);
// 1 when two user names (NULL = the process's login name) name the same user.
int credutl_string_eq(const char *a, const char *b);

// --- Name-based credentials -----------------------------------------------------------

struct credutl_string_credentials_t {
    char *user;  // heap texts owned by the record
    char *group;
    int count;
    char *groups[CREDUTL_MAX_GROUPS];
};
struct credutl_whole_string_credentials_t {
    char *user;
    char *group;
    int count;
    char **groups; // heap array of count names
};

int credutl_credentials_to_string_credentials(const credutl_credentials_t *in, credutl_string_credentials_t *out);
int credutl_sid_credentials_to_string_credentials(const credutl_sid_credentials_t *in,
                                                  credutl_string_credentials_t *out);
int credutl_whole_credentials_to_whole_string_credentials(const credutl_whole_credentials_t *in,
                                                          credutl_whole_string_credentials_t *out);
int credutl_string_credentials_to_credentials(const credutl_string_credentials_t *in, credutl_credentials_t *out);
int credutl_string_credentials_to_sid_credentials(const credutl_string_credentials_t *in,
                                                  credutl_sid_credentials_t *out);
int credutl_whole_string_credentials_to_whole_credentials(const credutl_whole_string_credentials_t *in,
                                                          credutl_whole_credentials_t *out);
// Clears dst, duplicates every text of src; returns the count.
int credutl_copy_string_credentials(const credutl_string_credentials_t *src, credutl_string_credentials_t *dst);
void credutl_free_string_credentials(credutl_string_credentials_t *creds);
void credutl_free_whole_string_credentials(credutl_whole_string_credentials_t *creds);

// --- RPC caller identity -----------------------------------------------------------------

#define CREDUTL_AUTH_FAMILY_NONE 0
#define CREDUTL_AUTH_FAMILY_VELLUM 1
#define CREDUTL_AUTH_FAMILY_ONC 2

#define CREDUTL_MACHNAME_TOO_LONG "<credutl authunix machname too long>"

struct credutl_client_t {
    int auth_family;
    void *data; // struct svc_req * (family 2) or credutl_vellum_auth_t * (family 1)
};

struct credutl_vellum_auth_t {
    int kind; // 1: carries the caller's credentials; else nobody
    char domain[256];
    char host[256];
    credutl_string_credentials_t creds;
};

extern int credutl_server_group_life;

// Seconds a cached server group list stays valid; 0 or less turns the cache off. 0.
int credutl_set_server_group_lifetime(int seconds);
// The server's own credentials for uid through the cache: 0 (done 0: cache off,
// nothing written), or 1 after "No group list for uid %ld\n".
int credutl_interpret_client_uid(int uid, credutl_whole_credentials_t *out, int *done);
int credutl_interpret_client_sid_credentials(const credutl_sid_credentials_t *in, credutl_whole_credentials_t *out);
// This host's AUTH_UNIX machine name (domain "/" host), cut to size; returns buf.
char *credutl_mk_authunix_machname(char *buf, size_t size);
void credutl_crack_authunix_machname(const char *machname, char *domain, size_t domain_size, char *host,
                                     size_t host_size);
int credutl_mk_client_vellum(int kind, credutl_vellum_auth_t *record, credutl_client_t *client);
int credutl_free_client(credutl_client_t *client);
