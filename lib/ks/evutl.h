// Environment access. The library reads environment variables only through
// getenv_safe and changes them only through putenv_safe, both under
// environ_crit.
#pragma once

#include <stddef.h>

#include "lib/ks/vlthread.h"

extern vlthread_mutex_t environ_crit;

// Copies at most size - 1 bytes of the value of name into buf (NUL-padded to
// its last byte) and stores the value's length + 1 in *len; returns buf, or
// NULL when the variable is unset (*len 0). buf NULL only measures.
char *getenv_safe(const char *name, char *buf, size_t size, size_t *len);
// putenv of the string (which becomes part of the environment) under environ_crit.
int putenv_safe(char *string);
int evutl_lock_environ(void);
int evutl_unlock_environ(void);
