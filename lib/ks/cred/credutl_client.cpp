// Caller identity helpers that need no RPC request: the server group-list
// cache, the AUTH_UNIX machine name of this host and the product's own
// caller identity record.
#include <string.h>
#include <unistd.h>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/credutl_int.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/ks/mem/hash.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/date.h"
#include "lib/ks/proc/rt.h"
#include "lib/ks/proc/vlthread.h"

// Loaded and stored with relaxed atomics, since the setter and the look-ups share no lock for it.
// Starting at 0 keeps the cache off until a lifetime is set.
int credutl_server_group_life = 0;

namespace {

enum { MSG_MACHNAME_TOO_LONG = 7 };

// A cached group list: when it was filled (the loop's monotonic time), and the credentials (owning their array).
struct group_cell_t {
    struct timeval stamp;
    credutl_whole_credentials_t creds;
};

// Guards the cells and every change of the table pointer; the pointer alone is also read without
// it, by an acquire load.
vlthread_mutex_t credutl_group_cache_crit = VLTHREAD_MUTEX_INITIALIZER;
hash_table_t *group_cache = nullptr;

} // namespace

// Only the whole seconds of the difference count: a stamp of 100.2 gives 4 at 104.9 and 5 at
// 105.3.
long credutl_elapsed_seconds(const struct timeval *now, const struct timeval *stamp)
{
    return (long)date_tv_sub(*now, *stamp).tv_sec;
}

int credutl_set_server_group_lifetime(int seconds)
{
    __atomic_store_n(&credutl_server_group_life, seconds, __ATOMIC_RELAXED);
    return 0;
}

// Works in three steps: look for a fresh cell under the lock, ask the system without it, then take
// the lock again to store the result. The middle step can be slow, so other uids are not held up
// by it, at the price that two threads may fetch the same uid at once.
int credutl_interpret_client_uid(int uid, credutl_whole_credentials_t *out, int *done)
{
    const int life = __atomic_load_n(&credutl_server_group_life, __ATOMIC_RELAXED);
    if (life <= 0) {
        *done = 0;
        return 0;
    }
    // The acquire load pairs with the release store, so a thread that sees the pointer also sees a
    // finished table. The second test, under the lock, keeps two threads from each creating one.
    if (__atomic_load_n(&group_cache, __ATOMIC_ACQUIRE) == nullptr) {
        vlthread_locked lock(&credutl_group_cache_crit);
        if (group_cache == nullptr)
            __atomic_store_n(&group_cache, hash_int_create(257, sizeof(group_cell_t)), __ATOMIC_RELEASE);
    }
    *done = 1;
    {
        vlthread_locked lock(&credutl_group_cache_crit);
        // The pointer is still null when the table could not be created; the call then goes on
        // without the cache, and the next one tries to create it again.
        if (group_cache != nullptr) {
            const struct timeval now = rt_mono_now();
            hash_key_word_t *key = nullptr;
            void *data = nullptr;
            if (hash_int_lookup(group_cache, uid, &key, &data)) {
                auto *cell = static_cast<group_cell_t *>(data);
                // With a lifetime of 60, a cell aged 59 seconds is used and one aged 60 is
                // dropped.
                if (credutl_elapsed_seconds(&now, &cell->stamp) < life) {
                    // Copied while the lock is held, because another thread could expire this cell
                    // and free its group array.
                    credutl_copy_whole_credentials(&cell->creds, out);
                    return 0;
                }
                // The cell owns its array, so the array goes before the entry. Removing the entry
                // lets the enter below add a new one for this uid.
                credutl_free_whole_credentials(&cell->creds);
                hash_int_free(group_cache, uid, &key, &data);
            }
        }
    }

    gid_t primary = 0, *groups = nullptr;
    int count = 0;
    if (sysutl_getgrouplist_byuid(STG_AREA_HEAP, (uid_t)uid, &primary, &count, &groups) != 0) {
        imsg_print(IMSG_ERROR, "No group list for uid %ld\n", -1, (long)uid);
        return 1;
    }
    out->user = credutl_uid_to_sid(uid);
    out->group = credutl_gid_to_sid((int)primary);
    // An empty list still asks for one element, so no zero-size request is made: 0 groups take 34
    // bytes, 3 groups 102.
    out->groups = static_cast<credutl_sid_t *>(stg_malloc((int)((count > 0 ? count : 1) * sizeof(credutl_sid_t))));
    out->count = out->groups != nullptr ? count : 0;
    for (int i = 0; i < out->count; i++) out->groups[i] = credutl_gid_to_sid((int)groups[i]);
    stg_free(groups);

    vlthread_locked lock(&credutl_group_cache_crit);
    if (group_cache != nullptr) {
        hash_key_word_t *key = nullptr;
        void *data = nullptr;
        // Only a thread that gets 0 here fills the cell. Otherwise the cell is left alone, and the
        // call still succeeds because out is already complete.
        if (hash_int_enter(group_cache, uid, &key, &data) == 0) {
            auto *cell = static_cast<group_cell_t *>(data);
            cell->stamp = rt_mono_now();
            // The cell needs its own copy, since the caller owns out and may free it at any time.
            credutl_copy_whole_credentials(out, &cell->creds);
        } else if (IMSG_TRACING("credutl", 4)) {
            imsg_print_raw(IMSG_TRACE, "credutl", "enter/enter race\n", -1);
        }
    }
    return 0;
}

// With the cache on, only the user of in matters: the groups come from this server's own list, not
// from the caller. With it off, done stays 0 and in is converted as it stands.
int credutl_interpret_client_sid_credentials(const credutl_sid_credentials_t *in, credutl_whole_credentials_t *out)
{
    int done = 0;
    if (credutl_interpret_client_uid(credutl_sid_to_uid(&in->user), out, &done) != 0) return 1;
    if (done) return 0;
    credutl_sid_credentials_to_whole(in, out);
    return 0;
}

char *credutl_mk_authunix_machname(char *buf, size_t size)
{
    const char *domain = credutl_get_domain();
    const char *host = sysutl_myhostname();
    // A name that does not fit is replaced by the marker text, as a cut one could read like
    // another host's name.
    if (credutl_join3(buf, size, domain, "/", host) != 0) {
        imsg_print(IMSG_WARNING, &_credutl_ks_msg_table, MSG_MACHNAME_TOO_LONG, domain, host, (int)size,
                   CREDUTL_MACHNAME_TOO_LONG);
        strutl_cpy_buf(buf, CREDUTL_MACHNAME_TOO_LONG, size);
    }
    return buf;
}

// Splits at the first slash: "a/b/c" gives "a" and "b/c". Without a slash the whole text is the
// host and the domain is empty; a null name empties both.
void credutl_crack_authunix_machname(const char *machname, char *domain, size_t domain_size, char *host,
                                     size_t host_size)
{
    if (machname == nullptr) {
        if (domain_size > 0) domain[0] = '\0';
        if (host_size > 0) host[0] = '\0';
        return;
    }
    const char *slash = strchr(machname, '/');
    if (slash == nullptr) {
        if (domain_size > 0) domain[0] = '\0';
        strutl_cpy_buf(host, machname, host_size);
        return;
    }
    if (domain_size > 0) {
        size_t k = (size_t)(slash - machname);
        // Leaves room for the terminator: "sales/h" with a domain buffer of 4 gives "sal".
        if (k > domain_size - 1) k = domain_size - 1;
        memcpy(domain, machname, k);
        domain[k] = '\0';
    }
    strutl_cpy_buf(host, slash + 1, host_size);
}

// The client only points at the record, so the record must outlive it. The client is written last
// and stays untouched when a step fails.
int credutl_mk_client_vellum(int kind, credutl_vellum_auth_t *record, credutl_client_t *client)
{
    memset(record, 0, sizeof *record);
    strutl_cpy_buf(record->domain, credutl_get_domain(), sizeof record->domain);
    if (gethostname(record->host, sizeof record->host) != 0) return 1;
    // gethostname may leave a cut name without a terminator.
    record->host[sizeof record->host - 1] = '\0';
    record->kind = kind;
    if (kind == 1) {
        credutl_sid_credentials_t sc;
        int rc = credutl_get_sid_credentials(&sc);
        if (rc != 0) return rc;
        rc = credutl_sid_credentials_to_string_credentials(&sc, &record->creds);
        if (rc != 0) return rc;
    }
    client->auth_family = CREDUTL_AUTH_FAMILY_VELLUM;
    client->data = record;
    return 0;
}

// Releases the name texts but not the record, which stays with whoever supplied it. A second call
// finds family 0 and frees nothing again; for an RPC request the pointer is merely forgotten.
int credutl_free_client(credutl_client_t *client)
{
    if (client->auth_family == CREDUTL_AUTH_FAMILY_VELLUM && client->data != nullptr) {
        auto *rec = static_cast<credutl_vellum_auth_t *>(client->data);
        rec->domain[0] = '\0';
        rec->host[0] = '\0';
        if (rec->kind == 1) credutl_free_string_credentials(&rec->creds);
    }
    client->auth_family = CREDUTL_AUTH_FAMILY_NONE;
    client->data = nullptr;
    return 0;
}
