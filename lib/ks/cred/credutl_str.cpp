// Name-based credentials: users and groups carried as domain-qualified names,
// which stay meaningful between hosts whose numeric ids differ.
#include <stdlib.h>
#include <string.h>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/mem/stg.h"

namespace {

// Translates credential records between numeric ids or SIDs and names, one look-up for each user
// or group. The small helpers handle a single id or name and fall back to nobody when the look-up
// finds no entry, so one unknown member does not fail a whole record. The record functions apply
// them to user, group and group list. Names in string records are heap copies owned by the record,
// to be released with the free function for its kind: one for the fixed group array, one for the
// heap array.
const char *const NOBODY_NAME = "nobody";

// Heap copy; an out-of-memory copy is left NULL (the free operations skip it).
char *dup(const char *s) { return s != nullptr ? strdup(s) : nullptr; }

// The uid -2 is answered without a look-up. An unknown uid also becomes "nobody", so its number
// cannot be recovered from the name.
char *uid_name(int uid)
{
    if (uid == -2) return dup(NOBODY_NAME);
    credutl_fq_passwd_t *pw = credutl_getpwuid(uid);
    return dup(pw != nullptr ? pw->pw_name : NOBODY_NAME);
}

char *gid_name(int gid)
{
    if (gid == -2) return dup(NOBODY_NAME);
    credutl_fq_group_t *gr = credutl_getgrgid(gid);
    return dup(gr != nullptr ? gr->gr_name : NOBODY_NAME);
}

// Only the nobody type is settled here; other types, dontcare included, go to the look-up.
char *usid_name(const credutl_sid_t *sid)
{
    if (sid->type == CREDUTL_SID_TYPE_NOBODY) return dup(NOBODY_NAME);
    credutl_fq_passwd_t *pw = credutl_getpwsid(sid);
    return dup(pw != nullptr ? pw->pw_name : NOBODY_NAME);
}

char *gsid_name(const credutl_sid_t *sid)
{
    if (sid->type == CREDUTL_SID_TYPE_NOBODY) return dup(NOBODY_NAME);
    credutl_fq_group_t *gr = credutl_getgrsid(sid);
    return dup(gr != nullptr ? gr->gr_name : NOBODY_NAME);
}

// A missing or empty name gives -2 at once, which also covers a copy left NULL for want of memory.
// The name "nobody" has no special case and is looked up like the rest.
int name_uid(const char *name)
{
    if (name == nullptr || name[0] == '\0') return -2;
    credutl_fq_passwd_t *pw = credutl_getpwnam(name);
    return pw != nullptr ? pw->pw_uid : -2;
}

int name_gid(const char *name)
{
    if (name == nullptr || name[0] == '\0') return -2;
    credutl_fq_group_t *gr = credutl_getgrnam(name);
    return gr != nullptr ? gr->gr_gid : -2;
}

credutl_sid_t name_usid(const char *name)
{
    if (name == nullptr || name[0] == '\0') return CREDUTL_SID_NOBODY;
    credutl_fq_passwd_t *pw = credutl_getpwnam(name);
    return pw != nullptr ? pw->pw_usid : CREDUTL_SID_NOBODY;
}

credutl_sid_t name_gsid(const char *name)
{
    if (name == nullptr || name[0] == '\0') return CREDUTL_SID_NOBODY;
    credutl_fq_group_t *gr = credutl_getgrnam(name);
    return gr != nullptr ? gr->gr_gsid : CREDUTL_SID_NOBODY;
}

// Keeps loops inside the fixed groups arrays: -3 becomes 0, and a count above CREDUTL_MAX_GROUPS
// becomes that maximum, dropping the groups beyond it.
int clamp_count(int count) { return count < 0 ? 0 : (count > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : count); }

} // namespace

int credutl_credentials_to_string_credentials(const credutl_credentials_t *in, credutl_string_credentials_t *out)
{
    // Earlier contents of out are overwritten, not freed, so a record still holding names must be
    // freed first. Unused group slots end up NULL.
    memset(out, 0, sizeof *out);
    out->user = uid_name(in->uid);
    out->group = gid_name(in->gid);
    const int n = clamp_count(in->count);
    for (int i = 0; i < n; i++) out->groups[i] = gid_name(in->groups[i]);
    out->count = n;
    return 0;
}

int credutl_sid_credentials_to_string_credentials(const credutl_sid_credentials_t *in,
                                                  credutl_string_credentials_t *out)
{
    memset(out, 0, sizeof *out);
    out->user = usid_name(&in->user);
    out->group = gsid_name(&in->group);
    const int n = clamp_count(in->count);
    for (int i = 0; i < n; i++) out->groups[i] = gsid_name(&in->groups[i]);
    out->count = n;
    return 0;
}

int credutl_whole_credentials_to_whole_string_credentials(const credutl_whole_credentials_t *in,
                                                          credutl_whole_string_credentials_t *out)
{
    memset(out, 0, sizeof *out);
    out->user = usid_name(&in->user);
    out->group = gsid_name(&in->group);
    const int n = in->groups != nullptr && in->count > 0 ? in->count : 0;
    // At least one slot is requested, so an empty list still gets an array and NULL can be taken
    // as lack of memory.
    out->groups = static_cast<char **>(calloc((size_t)(n > 0 ? n : 1), sizeof(char *)));
    // The memset left count at 0, so the record, with user and group filled in, can still go to
    // its free function.
    if (out->groups == nullptr) return 0;
    for (int i = 0; i < n; i++) out->groups[i] = gsid_name(&in->groups[i]);
    out->count = n;
    return 0;
}

// Only the first count slots of out->groups are written; later ones keep their old values.
int credutl_string_credentials_to_credentials(const credutl_string_credentials_t *in, credutl_credentials_t *out)
{
    out->uid = name_uid(in->user);
    out->gid = name_gid(in->group);
    const int n = clamp_count(in->count);
    for (int i = 0; i < n; i++) {
        const char *g = in->groups[i];
        out->groups[i] = (g == nullptr || g[0] == '\0') ? -2 : name_gid(g);
    }
    out->count = n;
    return 0;
}

// Goes from names to numeric ids and from those to SIDs, unlike the whole-credentials conversion,
// which takes the SID straight from the looked-up entry. The result code is that of the second
// step.
int credutl_string_credentials_to_sid_credentials(const credutl_string_credentials_t *in,
                                                  credutl_sid_credentials_t *out)
{
    credutl_credentials_t plain;
    memset(&plain, 0, sizeof plain);
    credutl_string_credentials_to_credentials(in, &plain);
    return credutl_credentials_to_sid_credentials(&plain, out);
}

int credutl_whole_string_credentials_to_whole_credentials(const credutl_whole_string_credentials_t *in,
                                                          credutl_whole_credentials_t *out)
{
    const int n = in->groups != nullptr && in->count > 0 ? in->count : 0;
    // This array comes from stg_malloc, not calloc as in the string record, so it must not be
    // handed to plain free.
    auto *arr = static_cast<credutl_sid_t *>(stg_malloc((int)((n > 0 ? n : 1) * sizeof(credutl_sid_t))));
    out->user = name_usid(in->user);
    out->group = name_gsid(in->group);
    if (arr == nullptr) {
        out->count = 0;
        out->groups = nullptr;
        return 0;
    }
    // Groups without a usable name become nobody SIDs and keep their position, so the count
    // matches the input.
    for (int i = 0; i < n; i++) arr[i] = name_gsid(in->groups[i]);
    out->count = n;
    out->groups = arr;
    return 0;
}

// Returns the number of groups copied, not a status. Used on one record in place, it gives that
// record its own strings; the previous ones are not freed here and stay with whoever owns them.
int credutl_copy_string_credentials(const credutl_string_credentials_t *src, credutl_string_credentials_t *dst)
{
    const credutl_string_credentials_t s = *src; // src and dst may be the same record
    memset(dst, 0, sizeof *dst);
    dst->user = dup(s.user);
    dst->group = dup(s.group);
    const int n = clamp_count(s.count);
    for (int i = 0; i < n; i++) dst->groups[i] = dup(s.groups[i]);
    dst->count = n;
    return n;
}

void credutl_free_string_credentials(credutl_string_credentials_t *creds)
{
    free(creds->user);
    free(creds->group);
    const int n = clamp_count(creds->count);
    for (int i = 0; i < n; i++) free(creds->groups[i]);
    // Clearing the record means a second call finds NULL pointers and a count of 0 and frees
    // nothing. The record itself stays with the caller.
    memset(creds, 0, sizeof *creds);
}

// The count is used unclamped because this array was allocated to fit it, so count must not be
// raised after the conversion.
void credutl_free_whole_string_credentials(credutl_whole_string_credentials_t *creds)
{
    free(creds->user);
    free(creds->group);
    if (creds->groups != nullptr)
        for (int i = 0; i < creds->count; i++) free(creds->groups[i]);
    free(creds->groups);
    memset(creds, 0, sizeof *creds);
}
