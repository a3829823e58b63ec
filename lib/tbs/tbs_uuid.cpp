// Object ids and UUIDs: text forms, parsing, equality, order, hash and time.
#include "lib/tbs/tbs_uuid.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

const tbs_uuid_t TBS_UUID_NULL = {0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0}};
const tbs_oid_t TBS_OID_NULL = {0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0}};

namespace {

// Both id types share one layout; every operation is written once over it.
template <class Id>
char *id_to_str(const Id *id, char *buf)
{
    // A null id gives the fixed text "(NULL)", which id_parse refuses, since an opening
    // parenthesis is neither white space nor a hexadecimal digit.
    if (id == nullptr) {
        strcpy(buf, "(NULL)");
        return buf;
    }
    // Fixed widths make 40 characters plus the terminator, for example
    // 12345678.9abc11ee.80c9.00:11:22:33:44:55. Zero padding matters: time_mid and
    // time_hi_and_version have no separator between them, so a shorter time_mid would be misread
    // by scan_dotted.
    snprintf(buf, TBS_UUID_STR_LEN, "%08x.%04hx%04hx.%02x%02x.%02x:%02x:%02x:%02x:%02x:%02x",
             (unsigned)id->time_low, (unsigned short)id->time_mid, (unsigned short)id->time_hi_and_version,
             (unsigned)id->clock_seq_hi, (unsigned)id->clock_seq_low, (unsigned)id->node[0],
             (unsigned)id->node[1], (unsigned)id->node[2], (unsigned)id->node[3], (unsigned)id->node[4],
             (unsigned)id->node[5]);
    return buf;
}

template <class Id>
char *id_to_dstr(const Id *id, char *buf)
{
    if (id == nullptr) {
        strcpy(buf, "(NULL)");
        return buf;
    }
    // The same fields without separators, 32 digits plus the terminator. Only the padding marks
    // where one field ends, which is why scan_compact insists on full widths.
    snprintf(buf, TBS_UUID_DSTR_LEN, "%08x%04hx%04hx%02x%02x%02x%02x%02x%02x%02x%02x",
             (unsigned)id->time_low, (unsigned short)id->time_mid, (unsigned short)id->time_hi_and_version,
             (unsigned)id->clock_seq_hi, (unsigned)id->clock_seq_low, (unsigned)id->node[0],
             (unsigned)id->node[1], (unsigned)id->node[2], (unsigned)id->node[3], (unsigned)id->node[4],
             (unsigned)id->node[5]);
    return buf;
}

// Gives -1 for the terminating NUL as well, so scan_hex stops there and does not read past the end
// of the text.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One hexadecimal field in the manner of a "%Nx" conversion: white space
// before it is skipped, then at least one and at most `width` digits are
// taken (exactly `width` when exact is set). Signs and "0x" prefixes are not
// part of either text form and are refused.
bool scan_hex(const char *&p, int width, bool exact, uint32_t *out)
{
    while (isspace((unsigned char)*p)) p++;
    uint32_t v = 0;
    int n = 0;
    for (; n < width; n++) {
        const int d = hex_value(p[n]);
        if (d < 0) break;
        v = (v << 4) | (uint32_t)d;
    }
    // On failure *out is not written, but p may already have moved past white space, so callers
    // give up instead of retrying from p.
    if (n == 0 || (exact && n != width)) return false;
    p += n;
    *out = v;
    return true;
}

bool scan_literal(const char *&p, char c)
{
    if (*p != c) return false;
    p++;
    return true;
}

// The ten fields of either form: time_low, time_mid, time_hi_and_version,
// the 16-bit clock sequence and the six node bytes.
struct id_fields_t {
    uint32_t f[10];
};

// "%08x.%04hx%04hx.%04hx.%02hx:%02hx:%02hx:%02hx:%02hx:%02hx"
bool scan_dotted(const char *p, id_fields_t *out)
{
    static const int widths[10] = {8, 4, 4, 4, 2, 2, 2, 2, 2, 2};
    // The literal expected before each field, 0 for none. The two clock sequence bytes are read as
    // one four-digit field, so they need no entry of their own.
    static const char before[10] = {0, '.', 0, '.', '.', ':', ':', ':', ':', ':'};
    for (int i = 0; i < 10; i++) {
        if (before[i] != 0 && !scan_literal(p, before[i])) return false;
        // Short fields are accepted here, but a field takes all the digits it can: in "1.23.4"
        // time_mid takes 23 and time_hi_and_version then fails at the dot.
        if (!scan_hex(p, widths[i], false, &out->f[i])) return false;
    }
    return true;
}

// "%08x%04hx%04hx%04hx%02hx%02hx%02hx%02hx%02hx%02hx", each field taking
// exactly its digit count: a short text must not parse by borrowing digits.
bool scan_compact(const char *p, id_fields_t *out)
{
    static const int widths[10] = {8, 4, 4, 4, 2, 2, 2, 2, 2, 2};
    for (int i = 0; i < 10; i++)
        if (!scan_hex(p, widths[i], true, &out->f[i])) return false;
    return true;
}

template <class Id>
tbs_status_t id_parse(const char *text, Id *id)
{
    if (text == nullptr || id == nullptr) return TBS_ST_ERROR;
    id_fields_t v;
    // Each scanner gets its own copy of the pointer, so the compact attempt starts again at the
    // beginning. Fields are collected in v first, which leaves *id untouched when both forms fail.
    if (!scan_dotted(text, &v) && !scan_compact(text, &v)) return TBS_ST_ERROR;
    id->time_low = v.f[0];
    id->time_mid = (uint16_t)v.f[1];
    id->time_hi_and_version = (uint16_t)v.f[2];
    // Splits the 16-bit field again: 0x80c9 becomes 0x80 and 0xc9.
    id->clock_seq_hi = (uint8_t)(v.f[3] >> 8);
    id->clock_seq_low = (uint8_t)(v.f[3] & 0xff);
    for (int i = 0; i < 6; i++) id->node[i] = (uint8_t)v.f[4 + i];
    return TBS_ST_OK;
}

template <class Id>
int id_eq(const Id *a, const Id *b)
{
    // A cheap test that settles most unequal pairs. The memcmp that follows covers the whole
    // struct, so Id must have no padding bytes.
    if (a->time_low != b->time_low) return 0;
    return memcmp(a, b, sizeof(Id)) == 0 ? 1 : 0;
}

template <class Id>
int id_cmp(const Id *a, const Id *b)
{
    // Orders by timestamp first, most significant part first, with the version digit masked off:
    // 0x11ee sorts after 0x41ed because 0x1ee exceeds 0x1ed. Version, clock sequence and node only
    // break ties. Callers may rely on the sign of the result, not on its size.
    const unsigned ahi = a->time_hi_and_version & 0x0fffu, bhi = b->time_hi_and_version & 0x0fffu;
    if (ahi != bhi) return ahi < bhi ? -1 : 1;
    if (a->time_mid != b->time_mid) return a->time_mid < b->time_mid ? -1 : 1;
    if (a->time_low != b->time_low) return a->time_low < b->time_low ? -1 : 1;
    const int av = a->time_hi_and_version >> 12, bv = b->time_hi_and_version >> 12;
    if (av != bv) return av - bv;
    if (a->clock_seq_hi != b->clock_seq_hi) return (int)a->clock_seq_hi - (int)b->clock_seq_hi;
    if (a->clock_seq_low != b->clock_seq_low) return (int)a->clock_seq_low - (int)b->clock_seq_low;
    for (int i = 0; i < 6; i++)
        if (a->node[i] != b->node[i]) return (int)a->node[i] - (int)b->node[i];
    return 0;
}

template <class Id>
uint32_t id_hash32(const Id *id)
{
    // Unsigned sums wrap modulo 2^32. The shift by 26 keeps only the low six bits of clock_seq_hi,
    // so 0x81 contributes 0x04000000, the same as 0x01.
    const uint32_t s = (uint32_t)id->time_mid + ((uint32_t)id->clock_seq_hi << 26) +
                       (uint32_t)id->time_hi_and_version + (uint32_t)id->clock_seq_low +
                       ((uint32_t)id->node[4] << 16) + ((uint32_t)id->node[5] << 20) +
                       ((uint32_t)id->node[2] << 8) + ((uint32_t)id->node[3] << 12) + (uint32_t)id->node[0] +
                       ((uint32_t)id->node[1] << 4);
    // Ids that differ only in the two lowest bits of time_low hash alike (4 and 7 both add 1), so
    // equal hashes still need an id_eq check.
    return s * 0x1FFFFFFDu + (id->time_low >> 2) + (id->time_low >> 22);
}

int fscanf_token(FILE *stream, size_t size, int eol, char *buf)
{
    // Written before the size is checked, so buf needs at least one byte even when the call is
    // refused.
    buf[0] = '\0';
    // The conversion stores up to 50 characters and a terminator, so 51 bytes is the smallest
    // accepted size. The 0 returned here is also what fscanf gives for no match.
    if (size <= 50) return 0;
    // The newline in the format consumes any run of white space, blank lines included, not just
    // one line end.
    return fscanf(stream, eol ? "%50s\n" : "%50s", buf);
}

} // namespace

char *tbs_uuid_to_str(const tbs_uuid_t *id, char *buf) { return id_to_str(id, buf); }
char *tbs_oid_to_str(const tbs_oid_t *id, char *buf) { return id_to_str(id, buf); }
char *tbs_uuid_to_dstr(const tbs_uuid_t *id, char *buf) { return id_to_dstr(id, buf); }
char *tbs_oid_to_dstr(const tbs_oid_t *id, char *buf) { return id_to_dstr(id, buf); }

tbs_status_t tbs_str_to_uuid(const char *text, tbs_uuid_t *id) { return id_parse(text, id); }
tbs_status_t tbs_dstr_to_uuid(const char *text, tbs_uuid_t *id) { return id_parse(text, id); }
tbs_status_t tbs_str_to_oid(const char *text, tbs_oid_t *id) { return id_parse(text, id); }
tbs_status_t tbs_dstr_to_oid(const char *text, tbs_oid_t *id) { return id_parse(text, id); }

int tbs_uuid_eq(const tbs_uuid_t *a, const tbs_uuid_t *b) { return id_eq(a, b); }
int tbs_oid_eq(const tbs_oid_t *a, const tbs_oid_t *b) { return id_eq(a, b); }
int tbs_uuid_cmp(const tbs_uuid_t *a, const tbs_uuid_t *b) { return id_cmp(a, b); }
int tbs_oid_cmp(const tbs_oid_t *a, const tbs_oid_t *b) { return id_cmp(a, b); }
uint32_t tbs_uuid_to_hash32(const tbs_uuid_t *id) { return id_hash32(id); }
uint32_t tbs_oid_to_hash32(const tbs_oid_t *id) { return id_hash32(id); }

tbs_status_t tbs_uuid_to_time(const tbs_uuid_t *id, time_t *t)
{
    // Only ids with variant bits 10 and version 1 carry this timestamp; for others *t is left
    // unset.
    if ((id->clock_seq_hi & 0xC0) != 0x80) return TBS_ST_NOT_FOUND;
    if ((id->time_hi_and_version & 0xF000) != 0x1000) return TBS_ST_NOT_FOUND;
    // Joins the 60-bit count from its 12, 16 and 32-bit parts. A stamp of 122192928010000000
    // yields 1 second. Division truncates toward zero, so half a second before 1970 gives 0.
    const int64_t stamp = ((int64_t)(id->time_hi_and_version & 0x0FFF) << 48) | ((int64_t)id->time_mid << 32) |
                          (int64_t)id->time_low;
    // 100-ns intervals between 1582-10-15 and 1970-01-01.
    *t = (time_t)((stamp - INT64_C(122192928000000000)) / 10000000);
    return TBS_ST_OK;
}

// The size comes from the destination, so both id types must keep the same size and field order,
// and the two objects must not overlap.
void tbs_oid_to_uuid(const tbs_oid_t *src, tbs_uuid_t *dst) { memcpy(dst, src, sizeof *dst); }
void tbs_uuid_to_oid(const tbs_uuid_t *src, tbs_oid_t *dst) { memcpy(dst, src, sizeof *dst); }

int tbs_fscanf_uuid(FILE *stream, size_t size, int eol, char *buf) { return fscanf_token(stream, size, eol, buf); }
int tbs_fscanf_oid(FILE *stream, size_t size, int eol, char *buf) { return fscanf_token(stream, size, eol, buf); }
