// Environment access and private environment blocks.
//
// The library reads environment variables only through getenv_safe and
// changes them only through putenv_safe, both under environ_crit. An
// environment block is a private NULL-terminated vector of "NAME=value"
// strings that can be built, handed to a child as its environment, or put in
// place of the process environment for a while (one level, no nesting).
// Lock order: environ_crit before a block's mutex.
#pragma once

#include <stddef.h>

#include "lib/ks/mem/stg.h"
#include "lib/ks/proc/vlthread.h"

extern vlthread_mutex_t environ_crit;

// An environment block. Its vector, strings and record live in area; on the
// heap (STG_AREA_HEAP) dropped strings and vectors are freed at once.
struct evutl_env_t {
    char **vector;          // NULL-terminated "NAME=value" strings; NULL until a first variable
    int count;              // slots in use, terminator included; 0 without a vector
    stg_area_t area;
    int frozen;             // the vector is in use outside the block: changes are refused
    vlthread_mutex_t mutex;
};

// Copies at most size - 1 bytes of the value of name into buf (NUL-padded to
// its last byte) and stores the value's length + 1 in *len; returns buf, or
// NULL when the variable is unset (*len 0). buf NULL only measures.
char *getenv_safe(const char *name, char *buf, size_t size, size_t *len);
// putenv of the string (which becomes part of the environment) under environ_crit.
int putenv_safe(char *string);
int evutl_lock_environ(void);
int evutl_unlock_environ(void);

// Block operations: 0 on success, 1 on failure (no memory, frozen block, a
// string without "=").

// A new empty block in area.
int evutl_alloc(stg_area_t area, evutl_env_t **env);
// A new block holding copies of the strings of vector, in order.
int evutl_copy_environ(stg_area_t area, char *const *vector, evutl_env_t **env);
// The same of the process environment, under environ_crit.
int evutl_copy_default_environ(stg_area_t area, evutl_env_t **env);
// Ends the block (a heap block's memory is freed; other areas keep it); 0.
int evutl_free(evutl_env_t *env);
// The value of name inside the block, valid until that variable changes; NULL when absent.
char *evutl_getenv(evutl_env_t *env, const char *name);
// Sets the variable named before the first "=" of string (copied).
int evutl_setenv(evutl_env_t *env, const char *string);
// Sets name to value (stored as "name=value").
int evutl_setenv2(evutl_env_t *env, const char *name, const char *value);
// Removes the first entry of name; 0 also when absent.
int evutl_unsetenv(evutl_env_t *env, const char *name);
// Freezes the block and returns its vector, for a child's environment.
char **evutl_env2environ(evutl_env_t *env);
// Makes the block's vector the process environment until
// evutl_restore_default_environ; does nothing while an override is in force. 0.
int evutl_override_default_environ(evutl_env_t *env);
// Ends the override in force (if any); 0.
int evutl_restore_default_environ(void);
// Removes the first entry of name from the process environment; 0.
int evutl_unsetenv_default_environ(const char *name);
