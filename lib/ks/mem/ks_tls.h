// The ks per-thread block: results that stay valid until the next call of the
// same kind in the same thread. Members are zero until their module fills
// them: "area" members come from the block's own storage area (freed with
// it, never one by one); "heap" members are freed by their module's
// destructor in ks_tls_dtors.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/tls_impl.h"

#define KS_TLS_SID_LEN 34

// A cached name look-up of the user and group modules.
struct ks_tls_id_cache_t {
    long id;
    long gid;   // user-id cache: the user's group id (0 when no such user)
    char *name; // heap
    int found;
};
struct ks_tls_sid_cache_t {
    unsigned char sid[KS_TLS_SID_LEN];
    char *name; // heap
};

struct ks_tls_t {
    stg_area_t area;                // the block's own storage area

    // users, groups and credentials
    void *passwd_entry;             // area: credutl_fq_passwd_t
    void *group_entry;              // area: credutl_fq_group_t
    void *user_sid;                 // area: 34-byte security id result
    void *group_sid;                // area: 34-byte security id result

    // dates
    char *long_date_time;           // area, 128
    char *short_date_time;          // area, 128
    char *short_date;               // area, 32
    char *short_time;               // area, 128
    char *ls_date_time;             // area, 128
    char *token_date_time;          // heap (date_token_tls_destructor)
    char *token_date;               // heap
    char *token_date_time_pname;    // heap
    char *token_utc;                // heap
    char *token_short_date_time;    // heap
    char *date_usage;               // area, 1024
    char *numeric_token_date;       // area, 128

    // strings
    char *mb_char;                  // area, 6
    char *unsigned_text;            // area, 33
    char *tokenize_pos;             // where strutl_tokenize continues
    char *flags_text;               // area, 1024

    // messages
    char *cat_str;                  // heap (imsg_cat_str_tls_destructor)
    char *prefix_fmt;               // area, 128
    char *line_buf;                 // area, 154624
    char *err_text;                 // area, 256
    char *app_name;                 // heap (imsg_app_name_tls_destructor)

    // own user and group, name caches (all heap texts freed by sysutl_tls_destructor)
    long own_gid;
    long own_uid;
    ks_tls_id_cache_t gid_cache;
    ks_tls_id_cache_t uid_cache;
    ks_tls_sid_cache_t group_name_cache;
    ks_tls_sid_cache_t user_group_cache;
    ks_tls_sid_cache_t user_name_cache;
    char *full_name_cache_user;     // heap
    char *full_name_cache_name;     // heap
    char *own_full_name_login;      // heap
    char *own_full_name;            // heap
    char *own_group_name;           // heap
    char *own_login_name;           // heap
    char *group_text;               // area, 256
    char *user_text;                // area, 256

    // command line and command stack
    char *current_command;
    char *token_buf;                // area, 8192
    char **cmd_stack;               // area, 10 pointers
    char *cmd_stack_text;           // area, 251
    int cmd_stack_depth;
    int cmd_total_depth;
    int cmd_change_count;
    int cmd_text_built_at;
};

VLM_TLS_DECLARE(ks, ks_tls_t)

// The destructors of the ks block, in the order they run.
void date_token_tls_destructor(ks_tls_t *tls);
void imsg_cat_str_tls_destructor(ks_tls_t *tls);
void imsg_app_name_tls_destructor(ks_tls_t *tls);
void sysutl_tls_destructor(ks_tls_t *tls);

// Area member of the block: allocates size zero bytes on first use.
char *ks_tls_area_buf(char **member, int size);
