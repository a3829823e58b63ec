// Own user and group names, and the per-thread name caches of the user module.
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/mem/ks_tls.h"
#include "lib/ks/proc/pfm.h"

// The uid's passwd entry name, "" when none.
static bool sysutl_pw_name(uid_t uid, char *out, size_t size)
{
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) != 0 || res == nullptr) return false;
    // The terminator must fit too, so a size of 256 takes at most 255 characters. A false return
    // leaves out untouched.
    if (strlen(pw.pw_name) >= size) return false;
    strcpy(out, pw.pw_name);
    return true;
}

const char *sysutl_myloginname(void)
{
    ks_tls_t *tls = ks_tls_get();
    const uid_t uid = getuid();
    // The uid is part of the cache key, so a name cached before a change of uid is not returned
    // after it.
    if (tls->own_login_name != nullptr && tls->own_uid == (long)uid) return tls->own_login_name;
    char name[256];
    bool found = false;
    if (getlogin_r(name, 255) == 0) {
        struct passwd pw, *res = nullptr;
        char buf[4096];
        // Several names can share one uid, so the login name is preferred, but only if its entry
        // has this uid; after su it may belong to another user.
        if (getpwnam_r(name, &pw, buf, sizeof buf, &res) == 0 && res != nullptr && pw.pw_uid == uid) found = true;
    }
    if (!found) found = sysutl_pw_name(uid, name, sizeof name);
    if (!found) return nullptr;
    // Copied before the old name is freed, so a failed strdup leaves the cache intact. The cache
    // owns the string, and callers must not free it.
    char *copy = strdup(name);
    if (copy == nullptr) return nullptr;
    pfm_inhibited inhibited;
    free(tls->own_login_name);
    tls->own_login_name = copy;
    tls->own_uid = (long)uid;
    return tls->own_login_name;
}

void sysutl_tls_destructor(ks_tls_t *tls)
{
    char **heap[] = {&tls->gid_cache.name,        &tls->uid_cache.name,         &tls->group_name_cache.name,
                     &tls->user_group_cache.name, &tls->user_name_cache.name,   &tls->full_name_cache_user,
                     &tls->full_name_cache_name,  &tls->own_full_name_login,    &tls->own_full_name,
                     &tls->own_group_name,        &tls->own_login_name};
    for (char **p : heap) {
        free(*p);
        *p = nullptr;
    }
}
