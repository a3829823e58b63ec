// Domain-qualified user and group look-ups. Names handed out are "domain/name"
// when the host has a domain name, plain names otherwise; a name qualified
// with another domain has no entry here.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/credutl_int.h"
#include "lib/ks/cred/sysutl.h"
#include "lib/ks/mem/ks_tls.h"
#include "lib/ks/mem/strutl.h"
#include "lib/ks/proc/pfm.h"

namespace {

constexpr size_t NAME_SIZE = 256;
constexpr size_t DIR_SIZE = 1024;
const char *const UNKNOWN_DOMAIN = "<unknown>";
const char *const PASSWD_UNKNOWN = "<credutl_fq_passwd unknown>";

// Callers need no null check, as a failed allocation ends in pfm_panic. Zeroing makes the text
// start out empty.
char *area_text(stg_area_t area, size_t size)
{
    auto *p = static_cast<char *>(stg_alloc_nr(area, (int)size));
    if (p == nullptr) pfm_panic(__FILE__, __LINE__);
    memset(p, 0, size);
    return p;
}

// The entry and its three text buffers are made once per thread, from the thread's area, and then
// reused. Later look-ups overwrite the same memory, so a caller must copy what it wants to keep.
credutl_fq_passwd_t *thread_passwd(void)
{
    ks_tls_t *tls = ks_tls_get();
    if (tls->passwd_entry == nullptr) {
        auto *pw = static_cast<credutl_fq_passwd_t *>(stg_alloc_nr(tls->area, sizeof(credutl_fq_passwd_t)));
        if (pw == nullptr) pfm_panic(__FILE__, __LINE__);
        memset(pw, 0, sizeof *pw);
        pw->pw_name = area_text(tls->area, NAME_SIZE);
        pw->pw_gname = area_text(tls->area, NAME_SIZE);
        pw->pw_dir = area_text(tls->area, DIR_SIZE);
        pw->pw_passwd = PASSWD_UNKNOWN;
        // Set last, so the thread never holds an entry whose buffers are not there yet.
        tls->passwd_entry = pw;
    }
    return static_cast<credutl_fq_passwd_t *>(tls->passwd_entry);
}

// Kept apart from the password entry, so a group look-up leaves a user entry returned earlier
// intact.
credutl_fq_group_t *thread_group(void)
{
    ks_tls_t *tls = ks_tls_get();
    if (tls->group_entry == nullptr) {
        auto *gr = static_cast<credutl_fq_group_t *>(stg_alloc_nr(tls->area, sizeof(credutl_fq_group_t)));
        if (gr == nullptr) pfm_panic(__FILE__, __LINE__);
        memset(gr, 0, sizeof *gr);
        gr->gr_name = area_text(tls->area, NAME_SIZE);
        tls->group_entry = gr;
    }
    return static_cast<credutl_fq_group_t *>(tls->group_entry);
}

// The host's domain name, or NULL.
const char *host_domain(void)
{
    char *d = nullptr;
    return sysutl_get_host_domain_name(&d) == 0 ? d : nullptr;
}

// name qualified with the host's domain into out (size bytes, cut).
void qualify(const char *name, char *out, size_t size)
{
    const char *domain = host_domain();
    if (domain != nullptr)
        credutl_join3(out, size, domain, "/", name);
    else
        strutl_cpy_buf(out, name, size);
}

// The plain name to look up for a possibly qualified name, or NULL when the
// name is qualified with a domain that is not the host's.
const char *resolve_name(const char *name)
{
    // The result points into name itself, so it is valid only as long as name is.
    const char *sep = credutl_find_sep(name);
    if (sep == nullptr) return name;
    const size_t k = (size_t)(sep - name);
    const char *domain = host_domain();
    // The lengths must match first, because comparing k characters alone would accept a mere
    // prefix: "sales/bob" has k = 5 and would match a host domain "sales2". Case is ignored. A
    // host without a domain resolves plain names only.
    if (domain == nullptr || strlen(domain) != k || strncasecmp(domain, name, k) != 0) return nullptr;
    return sep + 1;
}

void fill_group(const struct group *g, credutl_fq_group_t *out)
{
    qualify(g->gr_name, out->gr_name, NAME_SIZE);
    out->gr_gid = (int)g->gr_gid;
    // The plain unix form is used because credutl_gid_to_sid would turn the ids -2 and -1 into the
    // nobody and don't-care SIDs.
    credutl_unix_gid_to_sid((int)g->gr_gid, &out->gr_gsid);
}

void fillin_fq_passwd(const struct passwd *p, credutl_fq_passwd_t *out)
{
    qualify(p->pw_name, out->pw_name, NAME_SIZE);
    out->pw_uid = (int)p->pw_uid;
    credutl_unix_uid_to_sid((int)p->pw_uid, &out->pw_usid);
    out->pw_gid = (int)p->pw_gid;
    credutl_unix_gid_to_sid((int)p->pw_gid, &out->pw_gsid);
    out->pw_passwd = PASSWD_UNKNOWN;
    struct group grec, *gres = nullptr;
    void *gbuf = nullptr;
    // Asks the system directly instead of using credutl_getgrgid, which would overwrite the
    // thread's group entry. A primary group without an entry is no error; its name is just left
    // empty.
    if (sysutl_getgrgid_r(p->pw_gid, &grec, &gbuf, &gres) == 0 && gres != nullptr)
        qualify(gres->gr_name, out->pw_gname, NAME_SIZE);
    else
        out->pw_gname[0] = '\0';
    // The group name lies in this buffer, so it can go only after qualify has copied it.
    stg_free(gbuf);
    strutl_cpy_buf(out->pw_dir, p->pw_dir != nullptr ? p->pw_dir : "", DIR_SIZE);
}

// Shared end of the password look-ups. The texts of res lie in buf, so they are copied into the
// thread's entry before buf is freed. When nothing was found, the previous entry of the thread
// stays as it was.
credutl_fq_passwd_t *finish_passwd(int rc, const struct passwd *res, void *buf)
{
    credutl_fq_passwd_t *out = nullptr;
    if (rc == 0 && res != nullptr) {
        out = thread_passwd();
        fillin_fq_passwd(res, out);
    }
    stg_free(buf);
    return out;
}

// Follows the same order as finish_passwd: copy into the thread's entry first, then free the
// buffer that holds the texts.
credutl_fq_group_t *finish_group(int rc, const struct group *res, void *buf)
{
    credutl_fq_group_t *out = nullptr;
    if (rc == 0 && res != nullptr) {
        out = thread_group();
        fill_group(res, out);
    }
    stg_free(buf);
    return out;
}

} // namespace

// Finds whichever of the two separators comes first, so "a\b/c" splits after "a". Returns null
// when there is none.
const char *credutl_find_sep(const char *text)
{
    int pos = 0, set_pos = 0;
    return strutl_find_char_from(text, 0, "/\\", &pos, &set_pos) ? text + pos : nullptr;
}

int credutl_join3(char *out, size_t size, const char *a, const char *b, const char *c)
{
    // A zero size counts as a text that does not fit, and out is not touched.
    if (size == 0) return 1;
    return strutl_concat(out, size, 3, a, b, c);
}

credutl_fq_passwd_t *credutl_getpwnam(const char *name)
{
    if (name == nullptr) return nullptr;
    const char *plain = resolve_name(name);
    // A name from another domain is answered here without asking the system, even if a local user
    // has the same plain name.
    if (plain == nullptr) return nullptr;
    struct passwd rec, *res = nullptr;
    void *buf = nullptr;
    int rc = sysutl_getpwnam_r(plain, &rec, &buf, &res);
    return finish_passwd(rc, res, buf);
}

credutl_fq_passwd_t *credutl_getpwuid(int uid)
{
    struct passwd rec, *res = nullptr;
    void *buf = nullptr;
    int rc = sysutl_getpwuid_r((uid_t)uid, &rec, &buf, &res);
    return finish_passwd(rc, res, buf);
}

// Nobody, don't care and SIDs that are not well-formed unix user SIDs all end up as -2 or -1 and
// have no entry. The unix SID of 0xfffffffe also reads as -2, so that id can be looked up by
// number but not by SID.
credutl_fq_passwd_t *credutl_getpwsid(const credutl_sid_t *sid)
{
    int uid = sid->type == CREDUTL_SID_TYPE_NOBODY ? -2 : credutl_sid_to_uid(sid);
    if (uid == -1 || uid == -2) return nullptr;
    return credutl_getpwuid(uid);
}

credutl_fq_group_t *credutl_getgrnam(const char *name)
{
    if (name == nullptr) return nullptr;
    const char *plain = resolve_name(name);
    if (plain == nullptr) return nullptr;
    struct group rec, *res = nullptr;
    void *buf = nullptr;
    int rc = sysutl_getgrnam_r(plain, &rec, &buf, &res);
    return finish_group(rc, res, buf);
}

credutl_fq_group_t *credutl_getgrgid(int gid)
{
    struct group rec, *res = nullptr;
    void *buf = nullptr;
    int rc = sysutl_getgrgid_r((gid_t)gid, &rec, &buf, &res);
    return finish_group(rc, res, buf);
}

// A user SID gives -2 here, so it is never mistaken for the group with the same number.
credutl_fq_group_t *credutl_getgrsid(const credutl_sid_t *sid)
{
    int gid = sid->type == CREDUTL_SID_TYPE_NOBODY ? -2 : credutl_sid_to_gid(sid);
    if (gid == -1 || gid == -2) return nullptr;
    return credutl_getgrgid(gid);
}

// The result speaks for the name part only; a domain that is too long is cut without notice.
// "sales/bob" gives "sales" and "bob", while "bob" alone gives "<unknown>" and "bob".
int credutl_crack_fq_name(const char *name, char *domain, size_t domain_size, char *user, size_t user_size)
{
    const char *sep = credutl_find_sep(name);
    if (sep == nullptr) {
        strutl_cpy_buf(domain, UNKNOWN_DOMAIN, domain_size);
        return strutl_cpy_buf(user, name, user_size);
    }
    if (domain_size > 0) {
        size_t k = (size_t)(sep - name);
        // Keeps one byte for the terminator: with a domain size of 4, "sales" (k = 5) is cut to
        // "sal".
        if (k > domain_size - 1) k = domain_size - 1;
        memcpy(domain, name, k);
        domain[k] = '\0';
    }
    return strutl_cpy_buf(user, sep + 1, user_size);
}

// Never returns null, so callers can join or copy the result directly.
const char *credutl_get_domain(void)
{
    const char *d = host_domain();
    return d != nullptr ? d : UNKNOWN_DOMAIN;
}

int credutl_string_eq(const char *a, const char *b)
{
    // Also covers two null names, which are equal even if the login name cannot be found.
    if (a == b) return 1;
    // At most one name is null from here on, and the login name takes its place. Without a login
    // name there is nothing to compare, so the answer is 0.
    if (a == nullptr || b == nullptr) {
        const char *login = sysutl_myloginname();
        if (login == nullptr) return 0;
        if (a == nullptr) a = login;
        if (b == nullptr) b = login;
    }
    if (strutl_stricoll(a, b) == 0) return 1;
    char d1[NAME_SIZE], n1[NAME_SIZE], d2[NAME_SIZE], n2[NAME_SIZE];
    credutl_crack_fq_name(a, d1, sizeof d1, n1, sizeof n1);
    credutl_crack_fq_name(b, d2, sizeof d2, n2, sizeof n2);
    return strutl_stricoll(n1, n2) == 0 ? 1 : 0;
}
