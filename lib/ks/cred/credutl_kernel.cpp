// Security ids: the record, conversions to and from numeric ids, equality,
// hashing, ordering and the two text forms. The raw text form is stored in
// dump files and read back, so writer and parser must round-trip the bytes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/proc/pfm.h"

// Packs numeric uids and gids into a fixed-size record, unpacks them again, and derives text, hash
// and order from that record. The length byte counts itself and the type byte, so these two
// constants, which carry no data, have length 2. Unix records are built by make_unix_sid and read
// by unix_sid_id, and code that walks the bytes takes its bound from used_len or data_len, not
// from the raw length byte. Text goes into buffers that the caller supplies.
const credutl_sid_t CREDUTL_SID_NOBODY = {2, CREDUTL_SID_TYPE_NOBODY, {0}};
const credutl_sid_t CREDUTL_SID_DONTCARE = {2, CREDUTL_SID_TYPE_DONTCARE, {0}};

namespace {

constexpr int nobody_id = -2;
constexpr int dontcare_id = -1;

// Stores the id high byte first, so 1000 (0x3E8) becomes 00 00 03 e8 whatever the host's byte
// order. The kind in data[4] is what keeps uid 1000 and gid 1000 from comparing equal.
void make_unix_sid(int id, uint8_t kind, credutl_sid_t *sid)
{
    memset(sid, 0, sizeof *sid);
    const uint32_t v = (uint32_t)id;
    sid->length = CREDUTL_SID_UNIX_LEN;
    sid->type = CREDUTL_SID_TYPE_UNIX;
    sid->data[0] = (uint8_t)(v >> 24);
    sid->data[1] = (uint8_t)(v >> 16);
    sid->data[2] = (uint8_t)(v >> 8);
    sid->data[3] = (uint8_t)v;
    sid->data[4] = kind;
}

// The id of a well-formed unix SID of the given kind, else -2.
int unix_sid_id(const credutl_sid_t *sid, uint8_t kind)
{
    if (sid->type != CREDUTL_SID_TYPE_UNIX || sid->length != CREDUTL_SID_UNIX_LEN || sid->data[4] != kind)
        return nobody_id;
    // The casts come before the shifts because a byte of 128 or more shifted left by 24 does not
    // fit an int. The bytes ff ff ff fe come back as -2.
    return (int)(((uint32_t)sid->data[0] << 24) | ((uint32_t)sid->data[1] << 16) |
                 ((uint32_t)sid->data[2] << 8) | (uint32_t)sid->data[3]);
}

// Bytes of the record in use, never more than the record holds: a malformed
// length byte is clamped so nothing past the 34 bytes is read.
int used_len(const credutl_sid_t *sid)
{
    int n = sid->length;
    return n > CREDUTL_SID_LEN ? CREDUTL_SID_LEN : n;
}

// A length of 7 gives 5 data bytes; a length below 2 gives 0 rather than a negative count.
int data_len(const credutl_sid_t *sid)
{
    int n = used_len(sid) - 2;
    return n < 0 ? 0 : n;
}

} // namespace

// The ids -2 and -1 get types of their own here, whereas credutl_unix_uid_to_sid encodes them like
// any other number.
credutl_sid_t credutl_uid_to_sid(int uid)
{
    if (uid == nobody_id) return CREDUTL_SID_NOBODY;
    if (uid == dontcare_id) return CREDUTL_SID_DONTCARE;
    credutl_sid_t sid;
    make_unix_sid(uid, CREDUTL_SID_UNIX_UID, &sid);
    return sid;
}

credutl_sid_t credutl_gid_to_sid(int gid)
{
    if (gid == nobody_id) return CREDUTL_SID_NOBODY;
    if (gid == dontcare_id) return CREDUTL_SID_DONTCARE;
    credutl_sid_t sid;
    make_unix_sid(gid, CREDUTL_SID_UNIX_GID, &sid);
    return sid;
}

void credutl_unix_uid_to_sid(int uid, credutl_sid_t *sid) { make_unix_sid(uid, CREDUTL_SID_UNIX_UID, sid); }

void credutl_unix_gid_to_sid(int gid, credutl_sid_t *sid) { make_unix_sid(gid, CREDUTL_SID_UNIX_GID, sid); }

// A nobody SID needs no case of its own: its type fails the test in unix_sid_id, which answers -2.
// A gid SID ends the same way.
int credutl_sid_to_uid(const credutl_sid_t *sid)
{
    if (sid->type == CREDUTL_SID_TYPE_DONTCARE) return dontcare_id;
    return unix_sid_id(sid, CREDUTL_SID_UNIX_UID);
}

int credutl_sid_to_gid(const credutl_sid_t *sid)
{
    if (sid->type == CREDUTL_SID_TYPE_DONTCARE) return dontcare_id;
    return unix_sid_id(sid, CREDUTL_SID_UNIX_GID);
}

// Expects a unix SID, so there is no answer for the dontcare type; a unix SID of gid kind still
// gives -2.
int credutl_sid_to_unix_uid(const credutl_sid_t *sid_p)
{
    PFM_ASSERT(sid_p->type == CREDUTL_SID_TYPE_UNIX);
    return unix_sid_id(sid_p, CREDUTL_SID_UNIX_UID);
}

int credutl_sid_to_unix_gid(const credutl_sid_t *sid_p)
{
    PFM_ASSERT(sid_p->type == CREDUTL_SID_TYPE_UNIX);
    return unix_sid_id(sid_p, CREDUTL_SID_UNIX_GID);
}

int credutl_sid_eq(const credutl_sid_t *a, const credutl_sid_t *b)
{
    if (a == b) return 1;
    // Equal lengths come first, so that one used_len bounds the read of both records.
    if (a->length != b->length) return 0;
    return memcmp(a, b, (size_t)used_len(a)) == 0 ? 1 : 0;
}

// Has to agree with credutl_sid_keycmp_fn: keys it calls equal must hash alike. Nobody and
// dontcare therefore hash on the type alone, which is all the comparison looks at for them.
int credutl_sid_hash_fn(const credutl_sid_t *sid)
{
    uint32_t h = (uint32_t)(int32_t)(int8_t)sid->type;
    switch (sid->type) {
    case CREDUTL_SID_TYPE_NOBODY:
    case CREDUTL_SID_TYPE_DONTCARE:
        return (int)h;
    case CREDUTL_SID_TYPE_UNIX:
    case CREDUTL_SID_TYPE_OTHER: {
        const int n = data_len(sid);
        for (int i = 0; i < n; i++) {
            // Bytes are sign-extended before mixing, so 0xfe enters as 0xfffffffe. The sum is kept
            // unsigned because it is meant to wrap.
            const uint32_t b = (uint32_t)(int32_t)(int8_t)sid->data[i];
            h = h + ((h << 7) ^ b);
        }
        return (int)h;
    }
    default:
        return 0;
    }
}

// Answers 1 for a match and 0 otherwise, the opposite sense to sid_compare. A type outside the
// four cases matches nothing, not even itself.
int credutl_sid_keycmp_fn(const credutl_sid_t *a, const credutl_sid_t *b)
{
    if (a->type != b->type) return 0;
    switch (a->type) {
    case CREDUTL_SID_TYPE_NOBODY:
    case CREDUTL_SID_TYPE_DONTCARE:
        return 1;
    case CREDUTL_SID_TYPE_UNIX:
    case CREDUTL_SID_TYPE_OTHER:
        if (a->length != b->length) return 0;
        return memcmp(a, b, (size_t)used_len(a)) == 0 ? 1 : 0;
    default:
        return 0;
    }
}

int sid_compare(const credutl_sid_t *a, const credutl_sid_t *b)
{
    if (credutl_sid_eq(a, b)) return 0;
    // Types are ordered as signed bytes, so 0xff (-1) sorts before 0. Length decides next, and the
    // data bytes only between records of equal type and length.
    const int ta = (int8_t)a->type, tb = (int8_t)b->type;
    if (ta != tb) return ta > tb ? 1 : -1;
    if (a->length != b->length) return a->length > b->length ? 1 : -1;
    const int c = memcmp(a->data, b->data, (size_t)data_len(a));
    return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

char *credutl_sid_to_str_raw(const credutl_sid_t *sid, char *buf)
{
    char hex[2 * CREDUTL_SID_DATA_LEN + 1];
    const int n = data_len(sid);
    for (int i = 0; i < n; i++) snprintf(hex + 2 * i, 3, "%02x", sid->data[i]);
    // With no data the loop above does not run, and this line alone makes hex an empty string.
    hex[2 * n] = '\0';
    // The type is printed signed: 200 appears as -56, and the parser's cast to uint8_t turns -56
    // back into 200.
    snprintf(buf, CREDUTL_SID_STR_LEN, "%s%d.%s", "SID:", (int)(int8_t)sid->type, hex);
    return buf;
}

char *credutl_sid_to_str(const credutl_sid_t *sid, char *buf)
{
    switch (sid->type) {
    case CREDUTL_SID_TYPE_NOBODY:
        strcpy(buf, "NOBODY");
        return buf;
    case CREDUTL_SID_TYPE_DONTCARE:
        strcpy(buf, "DONTCARE");
        return buf;
    case CREDUTL_SID_TYPE_UNIX:
        // A unix record with another length or an unknown kind falls through to the raw form,
        // which keeps its bytes visible.
        if (sid->length == CREDUTL_SID_UNIX_LEN) {
            if (sid->data[4] == CREDUTL_SID_UNIX_UID) {
                snprintf(buf, CREDUTL_SID_STR_LEN, "%s%s-%d", "UNIX:", "UID", unix_sid_id(sid, CREDUTL_SID_UNIX_UID));
                return buf;
            }
            if (sid->data[4] == CREDUTL_SID_UNIX_GID) {
                snprintf(buf, CREDUTL_SID_STR_LEN, "%s%s-%d", "UNIX:", "GID", unix_sid_id(sid, CREDUTL_SID_UNIX_GID));
                return buf;
            }
        }
        break;
    default:
        break;
    }
    return credutl_sid_to_str_raw(sid, buf);
}

int credutl_str_to_sid(const char *text, credutl_sid_t *sid)
{
    if (strcmp(text, "NOBODY") == 0) {
        *sid = CREDUTL_SID_NOBODY;
        return 0;
    }
    if (strcmp(text, "DONTCARE") == 0) {
        *sid = CREDUTL_SID_DONTCARE;
        return 0;
    }
    if (strncmp(text, "UNIX:", 5) == 0) {
        uint8_t kind;
        if (strncmp(text + 5, "UID-", 4) == 0)
            kind = CREDUTL_SID_UNIX_UID;
        else if (strncmp(text + 5, "GID-", 4) == 0)
            kind = CREDUTL_SID_UNIX_GID;
        else
            return 1;
        // The number starts at offset 9, after "UNIX:" and "UID-". A unix id of -2 is written as
        // UNIX:UID--2 and read back from there as -2, still as a unix SID.
        make_unix_sid(atoi(text + 9), kind, sid);
        return 0;
    }
    if (strncmp(text, "SID:", 4) == 0) {
        const int type = atoi(text + 4);
        if (type > 255) return 1;
        sid->type = (uint8_t)type;
        sid->length = 2;
        const char *dot = strchr(text + 4, '.');
        if (dot == nullptr) return 1;
        const size_t text_len = strlen(text);
        const char *pos = dot + 1;
        int stored = 0;
        // A lone last digit is taken as one byte, yet pos still moves by 2 and lands beyond the
        // terminator; the text_len test ends the loop before anything is read there.
        while (pos - text <= 100 && (size_t)(pos - text) < text_len && stored < CREDUTL_SID_DATA_LEN) {
            unsigned v;
            if (sscanf(pos, "%02x", &v) != 1) break;
            sid->data[stored++] = (uint8_t)v;
            pos += 2;
        }
        sid->length = (uint8_t)(2 + stored);
        return 0;
    }
    return 1;
}
