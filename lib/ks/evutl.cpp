// Environment access under environ_crit.
#include "lib/ks/evutl.h"

#include <stdlib.h>
#include <string.h>

// Serializes reads and changes of the environment on one mutex. getenv_safe copies the value while
// holding it, because a later change can invalidate the pointer from getenv.
vlthread_mutex_t environ_crit = VLTHREAD_MUTEX_INITIALIZER;

char *getenv_safe(const char *name, char *buf, size_t size, size_t *len)
{
    vlthread_mutex_lock(&environ_crit);
    const char *v = getenv(name);
    if (v == nullptr) {
        if (len != nullptr) *len = 0;
        vlthread_mutex_unlock(&environ_crit);
        return nullptr;
    }
    size_t vlen = strlen(v);
    if (buf != nullptr && size != 0) {
        strncpy(buf, v, size - 1);
        buf[size - 1] = '\0';
    }
    // Counts the whole value even when the copy was cut: "abcdef" with size 4 gives "abc" and 7,
    // so *len above size means truncation.
    if (len != nullptr) *len = vlen + 1;
    vlthread_mutex_unlock(&environ_crit);
    return buf;
}

int putenv_safe(char *string)
{
    vlthread_mutex_lock(&environ_crit);
    int r = putenv(string);
    vlthread_mutex_unlock(&environ_crit);
    return r;
}

int evutl_lock_environ(void) { return vlthread_mutex_lock(&environ_crit); }
int evutl_unlock_environ(void) { return vlthread_mutex_unlock(&environ_crit); }
