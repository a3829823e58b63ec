// Users and groups: names, ids and security ids into one another, full
// names, home directories, group lists, and the re-entrant passwd and group
// look-ups the credential library builds on. Look-ups that take an argument
// keep their last answer in the calling thread's block.
#include <dlfcn.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/ks/mem/ks_tls.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"

namespace {

// Turns user and group names, numeric ids and security ids into one another and reports the
// process's own identity. The _r look-ups share lookup_r, which hands the caller a heap buffer
// that the record's texts point into. Above them sit one-entry caches in the calling thread's
// ks_tls block: a hit skips the account database, while a miss builds the new text first and swaps
// it in inside a pfm_inhibited scope. A returned cache text is therefore good only until the same
// thread asks about another key. Group lists take name and primary group from these look-ups and
// end in getgrouplist, which is found at run time.
enum { MSG_UNKNOWN_USER = 6, MSG_UNKNOWN_GROUP = 7, MSG_NO_GETGROUPLIST = 40, MSG_GETGROUPLIST_FAILED = 41 };

constexpr size_t RETRY_BUF = 65536;
constexpr size_t TEXT_SIZE = 257; // 256 characters and the terminator
const char *const TRACE_SUBSYS = "ks/sysutl";

size_t pw_buf_size(int which)
{
    long n = sysconf(which);
    return n > 0 ? (size_t)n : 16384;
}

// One look-up with the buffer rule: ERANGE retries once with a buffer of at
// least 64 KiB.
template <class Rec, class Fn>
int lookup_r(int which, Rec *rec, void **buf_out, Rec **result_out, Fn &&call)
{
    *buf_out = nullptr;
    *result_out = nullptr;
    // With a reported size of 1024, an ERANGE answer leads to a second try with 65536 bytes; a
    // reported size above that is kept for both tries. Other errors go back to the caller at once.
    size_t size = pw_buf_size(which);
    for (int attempt = 0; attempt < 2; attempt++) {
        void *buf = stg_malloc((int)size);
        if (buf == nullptr) return ENOMEM;
        Rec *res = nullptr;
        int rc = call(rec, static_cast<char *>(buf), size, &res);
        // The record's strings point into buf, so the buffer goes to the caller along with the
        // record and must not be released with stg_free while the record is still read.
        if (rc == 0 && res != nullptr) {
            *buf_out = buf;
            *result_out = rec;
            return 0;
        }
        stg_free(buf);
        // A missing entry is a success with a null result, so callers have to test both the return
        // code and *result_out.
        if (rc == 0) return 0; // no entry
        if (rc != ERANGE || attempt == 1) return rc;
        if (size < RETRY_BUF) size = RETRY_BUF;
    }
    return ERANGE;
}

// The text is wholly a decimal number.
bool whole_decimal(const char *s, unsigned long *out) { return strutl_strtoul(s, 10, out) == 0; }

// Parses into a temporary, so *sid keeps its old value when the text is not a security id and
// name_to_sid goes on to try the name.
bool parse_sid_text(const char *name, credutl_sid_t *sid)
{
    credutl_sid_t tmp = CREDUTL_SID_NOBODY;
    if (credutl_str_to_sid(name, &tmp) != 0) return false;
    *sid = tmp;
    return true;
}

void unknown(int quiet, int index, const char *name)
{
    if (!quiet) imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, index, name != nullptr ? name : "");
}

// Name-keyed SID cache: 1 and *sid on a hit.
bool sid_cache_get(const ks_tls_sid_cache_t *c, const char *name, credutl_sid_t *sid)
{
    if (c->name == nullptr || strcmp(c->name, name) != 0) return false;
    memcpy(sid, c->sid, sizeof *sid);
    return true;
}

void sid_cache_put(ks_tls_sid_cache_t *c, const char *name, const credutl_sid_t *sid)
{
    // The copy is made before the old entry is touched: on lack of memory the cache just keeps its
    // earlier pair, and the caller already has its SID.
    char *copy = strdup(name);
    if (copy == nullptr) return;
    char *old;
    {
        // Name and SID change together inside the scope; code interrupting the thread between the
        // two could otherwise pair one account's name with another's SID.
        pfm_inhibited inhibited;
        old = c->name;
        c->name = copy;
        memcpy(c->sid, sid, sizeof *sid);
    }
    free(old);
}

// The user-id cache: fills it for uid on a miss.
ks_tls_id_cache_t *uid_cache_lookup(long uid)
{
    ks_tls_t *tls = ks_tls_get();
    ks_tls_id_cache_t *c = &tls->uid_cache;
    // A hit includes ids known to be missing: those are cached with found 0 and their decimal text
    // as name, so such a uid is not looked up again while it stays in the slot.
    if (c->name != nullptr && c->id == uid) return c;
    struct passwd rec, *res = nullptr;
    void *buf = nullptr;
    char decimal[32];
    const char *name;
    long gid = 0;
    int found = 0;
    if (sysutl_getpwuid_r((uid_t)uid, &rec, &buf, &res) == 0 && res != nullptr) {
        name = res->pw_name;
        gid = (long)res->pw_gid;
        found = 1;
    } else {
        // The cast to 32 bits prints the id unsigned: a uid of -2 becomes 4294967294.
        snprintf(decimal, sizeof decimal, "%lu", (unsigned long)(uint32_t)uid);
        name = decimal;
    }
    // name may point into buf, so it has to be copied before the buffer is released.
    char *copy = strdup(name);
    stg_free(buf);
    // Null is returned only for lack of memory, with the previous entry left intact. An unknown
    // uid still gives an entry, so callers check found as well.
    if (copy == nullptr) return nullptr;
    char *old;
    {
        pfm_inhibited inhibited;
        old = c->name;
        c->name = copy;
        c->id = uid;
        c->gid = gid;
        c->found = found;
    }
    free(old);
    return c;
}

// Group counterpart of uid_cache_lookup with the same rules: an unknown gid is cached under its
// decimal text with found 0, and null means out of memory.
ks_tls_id_cache_t *gid_cache_lookup(long gid)
{
    ks_tls_t *tls = ks_tls_get();
    ks_tls_id_cache_t *c = &tls->gid_cache;
    if (c->name != nullptr && c->id == gid) return c;
    struct group rec, *res = nullptr;
    void *buf = nullptr;
    char decimal[32];
    const char *name;
    int found = 0;
    if (sysutl_getgrgid_r((gid_t)gid, &rec, &buf, &res) == 0 && res != nullptr) {
        name = res->gr_name;
        found = 1;
    } else {
        snprintf(decimal, sizeof decimal, "%lu", (unsigned long)(uint32_t)gid);
        name = decimal;
    }
    char *copy = strdup(name);
    stg_free(buf);
    if (copy == nullptr) return nullptr;
    char *old;
    {
        pfm_inhibited inhibited;
        old = c->name;
        c->name = copy;
        c->id = gid;
        c->gid = 0;
        c->found = found;
    }
    free(old);
    return c;
}

char *result_text(char **member) { return ks_tls_area_buf(member, (int)TEXT_SIZE); }

// The SID text as the answer, found 0, with the trace line for unix SIDs.
const char *sid_text_answer(const credutl_sid_t *sid, char *out, int *found, int index, bool trace)
{
    char t[CREDUTL_SID_STR_LEN];
    credutl_sid_to_str(sid, t);
    strutl_cpy_buf(out, t, TEXT_SIZE);
    if (found != nullptr) *found = 0;
    if (trace && IMSG_TRACING(TRACE_SUBSYS, 4)) imsg_print(IMSG_TRACE, &_sysutl_ks_msg_table, index, t);
    return out;
}

const char *name_answer(const char *name, char *out, int *found)
{
    strutl_cpy_buf(out, name, TEXT_SIZE);
    if (found != nullptr) *found = 1;
    return out;
}

// The system getgrouplist, looked up once per process.
typedef int (*getgrouplist_fn)(const char *, gid_t, gid_t *, int *);
vlthread_mutex_t getgrouplist_crit = VLTHREAD_MUTEX_INITIALIZER;
int getgrouplist_looked_up = 0;
getgrouplist_fn getgrouplist_entry = nullptr;

getgrouplist_fn find_getgrouplist(void)
{
    // The acquire load pairs with the release store below: a thread that sees 1 also sees the
    // final getgrouplist_entry and can skip the lock.
    if (__atomic_load_n(&getgrouplist_looked_up, __ATOMIC_ACQUIRE)) return getgrouplist_entry;
    vlthread_locked held(&getgrouplist_crit);
    if (!getgrouplist_looked_up) {
        // A null file name opens the running program with the libraries it has loaded, so no
        // library has to be named. The C library stays loaded after dlclose, which keeps the
        // pointer valid.
        void *self = dlopen(nullptr, RTLD_LAZY);
        if (self != nullptr) {
            getgrouplist_entry = reinterpret_cast<getgrouplist_fn>(dlsym(self, "getgrouplist"));
            dlclose(self);
        }
        // Set even when nothing was found, so a failed search is final for the process.
        __atomic_store_n(&getgrouplist_looked_up, 1, __ATOMIC_RELEASE);
    }
    return getgrouplist_entry;
}

// Tries first with room for one group; when that is too little, getgrouplist fails and leaves the
// needed count in n. For a user in 5 groups n becomes 5, an array of 6 is taken, and *count_out
// goes in as 6 and comes back as 5.
int grouplist(stg_area_t area, const char *name, gid_t primary, int *count_out, gid_t **groups_out)
{
    getgrouplist_fn fn = find_getgrouplist();
    if (fn == nullptr) {
        imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_NO_GETGROUPLIST);
        return 1;
    }
    gid_t one = 0;
    int n = 1;
    if (fn(name, primary, &one, &n) >= 0) {
        auto *arr = static_cast<gid_t *>(stg_alloc(area, (int)sizeof(gid_t)));
        if (arr == nullptr) return 1;
        arr[0] = one;
        *groups_out = arr;
        *count_out = 1;
        return 0;
    }
    const int required = n;
    // The spare slot lets the second call still succeed if one group was added since the first.
    auto *arr = static_cast<gid_t *>(stg_alloc(area, (int)((required + 1) * sizeof(gid_t))));
    if (arr == nullptr) return 1;
    *groups_out = arr;
    *count_out = required + 1;
    if (fn(name, primary, arr, count_out) >= 0) return 0;
    imsg_print(IMSG_ERROR, &_sysutl_ks_msg_table, MSG_GETGROUPLIST_FAILED, required + 1, *count_out);
    if (area == STG_AREA_HEAP) {
        stg_free(arr);
        *groups_out = nullptr;
    }
    return 1;
}

// Reads all supplementary groups into a heap array; count, or -1 (errno set, 12 for memory).
int all_groups(gid_t **out, int *err)
{
    // Sizes the array with one call and fills it with a second. EINVAL from the second means the
    // list outgrew the array in between, so the loop starts over with a new count.
    for (;;) {
        int n = getgroups(0, nullptr);
        if (n < 0) {
            *err = errno;
            return -1;
        }
        auto *arr = static_cast<gid_t *>(stg_malloc((int)((n > 0 ? n : 1) * sizeof(gid_t))));
        if (arr == nullptr) {
            *err = ENOMEM;
            return -1;
        }
        int got = getgroups(n, arr);
        if (got >= 0) {
            *out = arr;
            return got;
        }
        int e = errno;
        stg_free(arr);
        if (e != EINVAL) {
            *err = e;
            return -1;
        }
    }
}

// Puts a thread's cached (key, value) pair of heap texts in place of the
// old one, which is freed; the swap is one step for a signal handler.
void replace_cached_pair(char **key_slot, char **value_slot, char *key, char *value)
{
    char *old_key, *old_value;
    {
        pfm_inhibited inhibited;
        old_key = *key_slot;
        old_value = *value_slot;
        *key_slot = key;
        *value_slot = value;
    }
    free(old_key);
    free(old_value);
}

} // namespace

int sysutl_getpwnam_r(const char *name, struct passwd *rec, void **buf_out, struct passwd **result_out)
{
    return lookup_r(_SC_GETPW_R_SIZE_MAX, rec, buf_out, result_out,
                    [name](struct passwd *r, char *b, size_t n, struct passwd **res) {
                        return getpwnam_r(name, r, b, n, res);
                    });
}

int sysutl_getpwuid_r(uid_t uid, struct passwd *rec, void **buf_out, struct passwd **result_out)
{
    return lookup_r(_SC_GETPW_R_SIZE_MAX, rec, buf_out, result_out,
                    [uid](struct passwd *r, char *b, size_t n, struct passwd **res) {
                        return getpwuid_r(uid, r, b, n, res);
                    });
}

int sysutl_getgrnam_r(const char *name, struct group *rec, void **buf_out, struct group **result_out)
{
    return lookup_r(_SC_GETGR_R_SIZE_MAX, rec, buf_out, result_out,
                    [name](struct group *r, char *b, size_t n, struct group **res) {
                        return getgrnam_r(name, r, b, n, res);
                    });
}

int sysutl_getgrgid_r(gid_t gid, struct group *rec, void **buf_out, struct group **result_out)
{
    return lookup_r(_SC_GETGR_R_SIZE_MAX, rec, buf_out, result_out,
                    [gid](struct group *r, char *b, size_t n, struct group **res) {
                        return getgrgid_r(gid, r, b, n, res);
                    });
}

int sysutl_getlogin_r(char **out)
{
    *out = nullptr;
    // This buffer comes from malloc, unlike those of the passwd and group look-ups, so the caller
    // releases it with free.
    auto *buf = static_cast<char *>(malloc(255));
    if (buf == nullptr) return ENOMEM;
    int rc = getlogin_r(buf, 255);
    if (rc != 0) {
        free(buf);
        return rc;
    }
    *out = buf;
    return 0;
}

int sysutl_init_security(void) { return 0; }

// Built from the real uid. sysutl_mygsid likewise uses the real gid, while sysutl_mygroupname goes
// by the effective one, so in a set-gid program the two can point to different groups.
credutl_sid_t sysutl_myusid(void)
{
    credutl_sid_t sid;
    credutl_unix_uid_to_sid((int)getuid(), &sid);
    return sid;
}

credutl_sid_t sysutl_mygsid(void)
{
    credutl_sid_t sid;
    credutl_unix_gid_to_sid((int)getgid(), &sid);
    return sid;
}

const char *sysutl_mygroupname(void)
{
    ks_tls_t *tls = ks_tls_get();
    const gid_t gid = getegid();
    if (tls->own_group_name != nullptr && tls->own_gid == (long)gid) return tls->own_group_name;
    struct group rec, *res = nullptr;
    void *buf = nullptr;
    char decimal[32];
    const char *name = decimal;
    if (sysutl_getgrgid_r(gid, &rec, &buf, &res) == 0 && res != nullptr)
        name = res->gr_name;
    else
        snprintf(decimal, sizeof decimal, "%d", (int)gid);
    char *copy = strdup(name);
    stg_free(buf);
    if (copy == nullptr) {
        // Out of memory: answer from a per-thread text instead of caching.
        char *t = result_text(&tls->group_text);
        // name may point into buf, which is already freed, so only the decimal text on the stack
        // can still be used; otherwise the answer is an empty text.
        strutl_cpy_buf(t, name == decimal ? decimal : "", TEXT_SIZE);
        return t;
    }
    char *old;
    {
        pfm_inhibited inhibited;
        old = tls->own_group_name;
        tls->own_group_name = copy;
        tls->own_gid = (long)gid;
    }
    free(old);
    return tls->own_group_name;
}

// Full names come from the passwd comment field and are cached under the user name. A user without
// an entry is cached with a null full name, so a hit can return null too. The text belongs to the
// cache and is freed when another user is asked for.
const char *sysutl_user_to_fullname(const char *name)
{
    if (name == nullptr) return nullptr;
    ks_tls_t *tls = ks_tls_get();
    if (tls->full_name_cache_user != nullptr && strcmp(tls->full_name_cache_user, name) == 0)
        return tls->full_name_cache_name;
    struct passwd rec, *res = nullptr;
    void *buf = nullptr;
    char *full = nullptr;
    if (sysutl_getpwnam_r(name, &rec, &buf, &res) == 0 && res != nullptr && res->pw_gecos != nullptr) {
        char text[TEXT_SIZE];
        strutl_cpy_buf(text, res->pw_gecos, TEXT_SIZE);
        // For user op1 the field "& Desk,Room 5" is cut at the comma to "& Desk" and then becomes
        // "op1 Desk". Only the first & is replaced, with the name as it is spelled.
        char *comma = strchr(text, ',');
        if (comma != nullptr) *comma = '\0';
        char *amp = strchr(text, '&');
        // A result that would not fit stays as it was (after the strutl message).
        if (amp != nullptr) (void)strutl_replace_substr(text, (size_t)(amp - text), TEXT_SIZE, 1, name);
        full = strdup(text);
    }
    stg_free(buf);
    char *user = strdup(name);
    if (user == nullptr) {
        free(full);
        return nullptr;
    }
    replace_cached_pair(&tls->full_name_cache_user, &tls->full_name_cache_name, user, full);
    return full;
}

const char *sysutl_myfullname(void)
{
    const char *login = sysutl_myloginname();
    if (login == nullptr) return nullptr;
    ks_tls_t *tls = ks_tls_get();
    if (tls->own_full_name_login != nullptr && strcmp(tls->own_full_name_login, login) == 0)
        return tls->own_full_name;
    char *login_copy = strdup(login);
    const char *full = sysutl_user_to_fullname(login);
    // Falls back to the login name when there is no full name. The thread keeps its own copy
    // because the text from sysutl_user_to_fullname is freed when another user is asked for.
    char *full_copy = strdup(full != nullptr ? full : login);
    if (login_copy == nullptr || full_copy == nullptr) {
        free(login_copy);
        free(full_copy);
        return full != nullptr ? full : login;
    }
    replace_cached_pair(&tls->own_full_name_login, &tls->own_full_name, login_copy, full_copy);
    return tls->own_full_name;
}

namespace {

// Resolves a user or group name to a security id: SID text first, then the
// name (through the thread's one-entry cache `cache`, asking `lookup` on a
// miss) and a whole decimal number, the number first when number_first.
// Returns 0, or 2 with the `missing` message unless quiet.
template <class Lookup>
int name_to_sid(const char *name, int quiet, int missing, ks_tls_sid_cache_t ks_tls_t::*cache, Lookup lookup,
                void (*from_number)(int, credutl_sid_t *), bool number_first, credutl_sid_t *sid)
{
    if (name != nullptr) {
        if (parse_sid_text(name, sid)) return 0;
        unsigned long v;
        const bool numeric = whole_decimal(name, &v);
        // number_first decides what a text like "1001" means. Where it is true, the text is gid
        // 1001 at once; for sysutl_user_to_usid an account really named 1001 wins, and only when
        // that look-up fails is it uid 1001.
        if (numeric && number_first) {
            from_number((int)v, sid);
            return 0;
        }
        // The pointer to member picks one of three thread caches. They cannot be merged, because
        // one name can stand for a user's SID, that user's group SID and a group's SID.
        ks_tls_sid_cache_t *c = &(ks_tls_get()->*cache);
        if (sid_cache_get(c, name, sid)) return 0;
        // Only successful look-ups are cached; an unknown name is looked up again the next time.
        if (lookup(name, sid)) {
            sid_cache_put(c, name, sid);
            return 0;
        }
        if (numeric) {
            from_number((int)v, sid);
            return 0;
        }
    }
    unknown(quiet, missing, name);
    return 2;
}

} // namespace

int sysutl_user_to_usid(const char *name, int quiet, credutl_sid_t *sid)
{
    auto by_name = [](const char *n, credutl_sid_t *out) {
        credutl_fq_passwd_t *pw = credutl_getpwnam(n);
        if (pw != nullptr) *out = pw->pw_usid;
        return pw != nullptr;
    };
    return name_to_sid(name, quiet, MSG_UNKNOWN_USER, &ks_tls_t::user_name_cache, by_name, credutl_unix_uid_to_sid,
                       false, sid);
}

// A numeric name is taken as a gid here, not as a uid whose group is sought: "12" gives gid 12
// without looking up user 12.
int sysutl_user_to_gsid(const char *name, int quiet, credutl_sid_t *sid)
{
    auto by_name = [](const char *n, credutl_sid_t *out) {
        credutl_fq_passwd_t *pw = credutl_getpwnam(n);
        if (pw != nullptr) *out = pw->pw_gsid;
        return pw != nullptr;
    };
    return name_to_sid(name, quiet, MSG_UNKNOWN_USER, &ks_tls_t::user_group_cache, by_name, credutl_unix_gid_to_sid,
                       true, sid);
}

int sysutl_group_to_gsid(const char *name, int quiet, credutl_sid_t *sid)
{
    auto by_name = [](const char *n, credutl_sid_t *out) {
        credutl_fq_group_t *gr = credutl_getgrnam(n);
        if (gr != nullptr) *out = gr->gr_gsid;
        return gr != nullptr;
    };
    return name_to_sid(name, quiet, MSG_UNKNOWN_GROUP, &ks_tls_t::group_name_cache, by_name, credutl_unix_gid_to_sid,
                       true, sid);
}

// Forms 1, 3, 5 and 7 take the name from the uid cache, 2 and 6 from credutl_getpwsid, and 4 asks
// for the full name. Another form, or a failed look-up, ends in the SID text with found 0. The
// answer is copied to the thread's user_text, so a later cache change does not touch it, but the
// next call overwrites it.
const char *sysutl_usid_to_user(const credutl_sid_t *sid, int form, int *found)
{
    char *out = result_text(&ks_tls_get()->user_text);
    // These two special types are not looked up; their SID text counts as the name, with found 1.
    if (sid->type == CREDUTL_SID_TYPE_NOBODY || sid->type == CREDUTL_SID_TYPE_DONTCARE) {
        char t[CREDUTL_SID_STR_LEN];
        return name_answer(credutl_sid_to_str(sid, t), out, found);
    }
    if (sid->type != CREDUTL_SID_TYPE_UNIX) return sid_text_answer(sid, out, found, MSG_UNKNOWN_USER, false);
    switch (form) {
    case 1:
    case 3:
    case 5:
    case 7: {
        ks_tls_id_cache_t *c = uid_cache_lookup((long)credutl_sid_to_unix_uid(sid));
        if (c != nullptr && c->found) return name_answer(c->name, out, found);
        break;
    }
    case 2:
    case 6: {
        credutl_fq_passwd_t *pw = credutl_getpwsid(sid);
        if (pw != nullptr) return name_answer(pw->pw_name, out, found);
        break;
    }
    case 4: {
        ks_tls_id_cache_t *c = uid_cache_lookup((long)credutl_sid_to_unix_uid(sid));
        if (c != nullptr && c->found) {
            const char *full = sysutl_user_to_fullname(c->name);
            if (full != nullptr) return name_answer(full, out, found);
        }
        break;
    }
    default:
        break;
    }
    return sid_text_answer(sid, out, found, MSG_UNKNOWN_USER, true);
}

// Works as sysutl_usid_to_user does, with the answer in group_text. There is no full name for
// groups, so form 4 falls to the default and gives the SID text.
const char *sysutl_gsid_to_group(const credutl_sid_t *sid, int form, int *found)
{
    char *out = result_text(&ks_tls_get()->group_text);
    if (sid->type == CREDUTL_SID_TYPE_NOBODY || sid->type == CREDUTL_SID_TYPE_DONTCARE) {
        char t[CREDUTL_SID_STR_LEN];
        return name_answer(credutl_sid_to_str(sid, t), out, found);
    }
    if (sid->type != CREDUTL_SID_TYPE_UNIX) return sid_text_answer(sid, out, found, MSG_UNKNOWN_GROUP, false);
    switch (form) {
    case 1:
    case 3:
    case 5:
    case 7: {
        ks_tls_id_cache_t *c = gid_cache_lookup((long)credutl_sid_to_unix_gid(sid));
        if (c != nullptr && c->found) return name_answer(c->name, out, found);
        break;
    }
    case 2:
    case 6: {
        credutl_fq_group_t *gr = credutl_getgrsid(sid);
        if (gr != nullptr) return name_answer(gr->gr_name, out, found);
        break;
    }
    default:
        break;
    }
    return sid_text_answer(sid, out, found, MSG_UNKNOWN_GROUP, true);
}

// Returns the cache's own string, not a copy, so it is good until this thread looks up another
// uid. An unknown uid gives its decimal text, with gid and found 0.
const char *sysutl_uid_to_user_flag(long uid, int *gid_out, int *found_out)
{
    ks_tls_id_cache_t *c = uid_cache_lookup(uid);
    if (c == nullptr) {
        // Out of memory for the cache: answer with the decimal uid.
        char *out = result_text(&ks_tls_get()->user_text);
        snprintf(out, TEXT_SIZE, "%lu", (unsigned long)(uint32_t)uid);
        if (gid_out != nullptr) *gid_out = 0;
        if (found_out != nullptr) *found_out = 0;
        return out;
    }
    if (gid_out != nullptr) *gid_out = c->found ? (int)c->gid : 0;
    if (found_out != nullptr) *found_out = c->found;
    return c->name;
}

// Here 1 means found and 0 unknown, the reverse of sysutl_user_to_usid; buf is left untouched for
// an unknown user.
int sysutl_get_homedir(const char *name, size_t size, char *buf)
{
    credutl_fq_passwd_t *pw = credutl_getpwnam(name);
    if (pw == nullptr) return 0;
    strutl_cpy_buf(buf, pw->pw_dir, size);
    return 1;
}

int sysutl_initgroups(const char *name, gid_t gid) { return initgroups(name, gid) == 0 ? 0 : 1; }

int sysutl_getgroups(int max, int *count_out, gid_t *out)
{
    int n = getgroups(0, nullptr);
    if (n < 0) {
        *count_out = n;
        return errno;
    }
    // A max of 0 only asks for the count, and returns 1 although nothing failed.
    if (max == 0) {
        *count_out = n;
        return 1;
    }
    gid_t *all = nullptr;
    int err = 0;
    int got = all_groups(&all, &err);
    if (got < 0) {
        *count_out = -1;
        return err;
    }
    // A longer list is cut without an error: with 40 groups, max 32 and a CREDUTL_MAX_GROUPS no
    // lower than that, 32 are copied and 0 is returned.
    int m = got;
    if (m > max) m = max;
    if (m > CREDUTL_MAX_GROUPS) m = CREDUTL_MAX_GROUPS;
    memcpy(out, all, (size_t)m * sizeof(gid_t));
    stg_free(all);
    *count_out = m;
    return 0;
}

int sysutl_getgroups_thinclient(int *count_out, gid_t **out)
{
    *out = nullptr;
    gid_t *all = nullptr;
    int err = 0;
    int got = all_groups(&all, &err);
    if (got < 0) {
        *count_out = -1;
        return err;
    }
    *out = all;
    *count_out = got;
    return 0;
}

int sysutl_getgrouplist_byuid(stg_area_t area, uid_t uid, gid_t *primary_out, int *count_out, gid_t **groups_out)
{
    *groups_out = nullptr;
    *count_out = 0;
    ks_tls_id_cache_t *c = uid_cache_lookup((long)uid);
    if (c == nullptr || !c->found) {
        *primary_out = 0;
        return 1;
    }
    *primary_out = (gid_t)c->gid;
    // The cached name may be replaced by a nested look-up: keep a copy.
    char name[TEXT_SIZE];
    strutl_cpy_buf(name, c->name, sizeof name);
    return grouplist(area, name, (gid_t)c->gid, count_out, groups_out);
}

int sysutl_getgrouplist_byname(stg_area_t area, const char *name, gid_t *primary_out, int *count_out,
                               gid_t **groups_out)
{
    *groups_out = nullptr;
    *count_out = 0;
    credutl_sid_t sid;
    // An unknown name returns 2 after printing its message and leaves *primary_out alone; a failed
    // group list returns 1 with the primary group already set.
    if (sysutl_user_to_gsid(name, 0, &sid) != 0) return 2;
    const gid_t primary = (gid_t)credutl_sid_to_gid(&sid);
    *primary_out = primary;
    return grouplist(area, name, primary, count_out, groups_out);
}
