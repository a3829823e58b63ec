// Object ids and UUIDs: the 16-byte identifiers of views, repositories,
// replicas (tbs_uuid_t) and repository objects (tbs_oid_t). Both types have
// one layout and one set of rules; they stay distinct types so that an object
// id is not passed where a uuid is meant. The integers are in host byte order
// in memory; protocol encodings belong to the XDR routines.
//
// Text forms (hex digits always written lower case):
//   dotted   "%08x.%04hx%04hx.%02x%02x.%02x:%02x:%02x:%02x:%02x:%02x" (40 chars)
//   compact  the same 32 digits without separators
// A NULL id prints as "(NULL)". Nothing here keeps state: every operation is
// safe in any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "lib/tbs/tbs_status.h"

struct tbs_uuid_t {
    uint32_t time_low;            // low 32 bits of the 60-bit time stamp
    uint16_t time_mid;            // middle 16 bits of the time stamp
    uint16_t time_hi_and_version; // top 12 bits of the stamp, version in the top 4 bits
    uint8_t clock_seq_hi;         // variant (top 2 bits) and high bits of the clock sequence
    uint8_t clock_seq_low;        // low byte of the clock sequence
    uint8_t node[6];              // node id
};

struct tbs_oid_t {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi;
    uint8_t clock_seq_low;
    uint8_t node[6];
};

static_assert(sizeof(tbs_uuid_t) == 16 && offsetof(tbs_uuid_t, time_mid) == 4 &&
                  offsetof(tbs_uuid_t, time_hi_and_version) == 6 && offsetof(tbs_uuid_t, clock_seq_hi) == 8 &&
                  offsetof(tbs_uuid_t, clock_seq_low) == 9 && offsetof(tbs_uuid_t, node) == 10,
              "uuid layout");
static_assert(sizeof(tbs_oid_t) == 16 && offsetof(tbs_oid_t, node) == 10, "oid layout");

// Buffer sizes of the two text forms, terminator included.
#define TBS_UUID_STR_LEN 41
#define TBS_UUID_DSTR_LEN 33

// The null ids: 16 zero bytes.
extern const tbs_uuid_t TBS_UUID_NULL;
extern const tbs_oid_t TBS_OID_NULL;

// Dotted form of id (or "(NULL)") into buf of at least 41 bytes; returns buf.
char *tbs_uuid_to_str(const tbs_uuid_t *id, char *buf);
char *tbs_oid_to_str(const tbs_oid_t *id, char *buf);
// Compact form of id (or "(NULL)") into buf of at least 33 bytes; returns buf.
char *tbs_uuid_to_dstr(const tbs_uuid_t *id, char *buf);
char *tbs_oid_to_dstr(const tbs_oid_t *id, char *buf);

// Parse either form (upper-case digits accepted, leading white space skipped,
// anything after the last field ignored): 0, or TBS_ST_ERROR when the text is
// in neither form (the id's content is then unspecified). The compact form
// takes exactly 32 digits; a field of the dotted form takes up to its width.
tbs_status_t tbs_str_to_uuid(const char *text, tbs_uuid_t *id);
tbs_status_t tbs_dstr_to_uuid(const char *text, tbs_uuid_t *id);
tbs_status_t tbs_str_to_oid(const char *text, tbs_oid_t *id);
tbs_status_t tbs_dstr_to_oid(const char *text, tbs_oid_t *id);

// 1 when all 16 bytes are equal, else 0.
int tbs_uuid_eq(const tbs_uuid_t *a, const tbs_uuid_t *b);
int tbs_oid_eq(const tbs_oid_t *a, const tbs_oid_t *b);

// Order: the 12-bit high time, time_mid, time_low (unsigned, giving -1 or 1),
// then version, clock_seq_hi, clock_seq_low and the node bytes (a difference
// of any size); 0 when equal. Time-based ids sort by creation time.
int tbs_uuid_cmp(const tbs_uuid_t *a, const tbs_uuid_t *b);
int tbs_oid_cmp(const tbs_oid_t *a, const tbs_oid_t *b);

// 32-bit hash; callers reduce it modulo their table size. The null id hashes to 0.
uint32_t tbs_uuid_to_hash32(const tbs_uuid_t *id);
uint32_t tbs_oid_to_hash32(const tbs_oid_t *id);

// Creation time (seconds since 1970-01-01 UTC) of a version-1 uuid of the
// standard variant: 0; any other uuid gives TBS_ST_NOT_FOUND and leaves *t
// alone.
tbs_status_t tbs_uuid_to_time(const tbs_uuid_t *id, time_t *t);

// Copy the 16 bytes from one type to the other.
void tbs_oid_to_uuid(const tbs_oid_t *src, tbs_uuid_t *dst);
void tbs_uuid_to_oid(const tbs_uuid_t *src, tbs_oid_t *dst);

// Reads one white-space-delimited token of at most 50 characters ("%50s", or
// "%50s\n" with eol set, which also eats the white space after it) into buf.
// buf[0] is cleared first; a size of 50 or less reads nothing and gives 0.
// Returns the formatted read's count: 1 stored, 0 none, EOF at end of stream.
int tbs_fscanf_uuid(FILE *stream, size_t size, int eol, char *buf);
int tbs_fscanf_oid(FILE *stream, size_t size, int eol, char *buf);
