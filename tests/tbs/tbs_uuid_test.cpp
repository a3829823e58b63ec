// Object ids and UUIDs: text forms, parsing, order, hash, time and token reads.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "lib/tbs/tbs_uuid.h"

namespace {

// Exercises ids in both of their types, tbs_uuid_t and tbs_oid_t, which hold the same 16 bytes and
// convert into each other. Values are built field by field here or parsed from text, then go
// through formatting, parsing, comparison, hashing and time extraction, with the oid calls
// expected to agree with the uuid ones. The str and dstr helpers wrap the dotted and the compact
// text form for use in comparisons. Two tests go outside the library: one compares times with the
// uuidgen and uuidparse tools, the other reads tokens from an in-memory stream.
tbs_uuid_t make_uuid(uint32_t tl, uint16_t tm, uint16_t th, uint8_t ch, uint8_t cl, const uint8_t (&node)[6])
{
    tbs_uuid_t u;
    u.time_low = tl;
    u.time_mid = tm;
    u.time_hi_and_version = th;
    u.clock_seq_hi = ch;
    u.clock_seq_low = cl;
    memcpy(u.node, node, 6);
    return u;
}

// The digits 0 to f run through the fields twice in order, so a swapped byte or field shows up at
// once in either text form. The accepted rows of ParseTable must all parse to this value.
const tbs_uuid_t sample = make_uuid(0x01234567, 0x89ab, 0xcdef, 0x01, 0x23, {0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});

// Returns a std::string, so the text outlives the local buffer and several results can be held at
// once. A null pointer is allowed and gives (NULL).
std::string str(const tbs_uuid_t *u)
{
    char buf[TBS_UUID_STR_LEN];
    return tbs_uuid_to_str(u, buf);
}

std::string dstr(const tbs_uuid_t *u)
{
    char buf[TBS_UUID_DSTR_LEN];
    return tbs_uuid_to_dstr(u, buf);
}

} // namespace

// The dotted form joins time_mid and time_hi_and_version in its second group, so 89ab and cdef
// appear as 89abcdef. It is 8+1+8+1+4+1+17 = 40 characters long and needs a 41st byte for the
// terminator; the compact form has 32 characters.
TEST(TbsUuid, TextFormsGolden)
{
    EXPECT_EQ(str(&sample), "01234567.89abcdef.0123.45:67:89:ab:cd:ef");
    EXPECT_EQ(dstr(&sample), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(str(&TBS_UUID_NULL), "00000000.00000000.0000.00:00:00:00:00:00");
    EXPECT_EQ(dstr(&TBS_UUID_NULL), "00000000000000000000000000000000");
    EXPECT_EQ(str(nullptr), "(NULL)");
    EXPECT_EQ(dstr(nullptr), "(NULL)");
    // Output is lower case and always full width.
    const tbs_uuid_t ff = make_uuid(0xFFFFFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(str(&ff), "ffffffff.ffffffff.ffff.ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(str(&TBS_UUID_NULL).size(), 40u);
    EXPECT_EQ(dstr(&ff).size(), 32u);

    char obuf[TBS_UUID_STR_LEN];
    tbs_oid_t oid;
    tbs_uuid_to_oid(&sample, &oid);
    EXPECT_STREQ(tbs_oid_to_str(&oid, obuf), "01234567.89abcdef.0123.45:67:89:ab:cd:ef");
    EXPECT_STREQ(tbs_oid_to_dstr(nullptr, obuf), "(NULL)");
    // Conversion to an oid keeps the bytes exactly as they lie in memory, without reordering the
    // integer fields.
    EXPECT_EQ(memcmp(&oid, &sample, 16), 0);
}

TEST(TbsUuid, ParseTable)
{
    // Both parsers take both forms, whatever their names suggest. Text after a complete id is
    // ignored, but a missing digit in the compact form is an error. The 0x row matters because a
    // plain sscanf %x would accept that prefix.
    const struct {
        const char *text;
        bool ok;
    } cases[] = {
        {"01234567.89abcdef.0123.45:67:89:ab:cd:ef", true},
        {"01234567.89ABCDEF.0123.45:67:89:AB:CD:EF", true},       // upper case
        {"0123456789abcdef0123456789abcdef", true},               // compact
        {"0123456789ABCDEF0123456789ABCDEF", true},
        {"  01234567.89abcdef.0123.45:67:89:ab:cd:ef", true},     // leading blanks
        {"01234567.89abcdef.0123.45:67:89:ab:cd:ef trailing", true},
        {"01234567.89abcdef.0123.45:67:89:ab:cd:efgh", true},     // stops after the tenth field
        {"0123456789abcdef0123456789abcdef0", true},              // 33rd digit ignored
        {"0123456789abcdef0123456789abcde", false},               // 31 digits
        {"0123456789abcdef0123456789abcd", false},
        {"", false},
        {"(NULL)", false},
        {"01234567.89abcdef.0123.45:67:89:ab:cd", false},         // a node byte short
        {"01234567-89ab-cdef-0123-456789abcdef", false},          // not one of the two forms
        {"0x1234567.89abcdef.0123.45:67:89:ab:cd:ef", false},
        {"g1234567.89abcdef.0123.45:67:89:ab:cd:ef", false},
    };
    for (const auto &c : cases) {
        tbs_uuid_t u;
        const tbs_status_t st = tbs_str_to_uuid(c.text, &u);
        EXPECT_EQ(st, c.ok ? 0 : TBS_ST_ERROR) << c.text;
        // The parsed value is looked at only after success, because u is not initialized and a
        // failed parse need not fill it.
        if (c.ok && st == 0) {
            EXPECT_TRUE(tbs_uuid_eq(&u, &sample)) << c.text;
        }
        tbs_oid_t o;
        EXPECT_EQ(tbs_dstr_to_oid(c.text, &o), c.ok ? 0 : TBS_ST_ERROR) << c.text;
    }
    // Fewer digits than the width are taken where separators delimit the field.
    tbs_uuid_t u;
    // The second group holds two fields with no separator between them, so it is written in full
    // as 0002 and 0003. The clock sequence is one group, so a lone 4 becomes 0004: high byte 0,
    // low byte 4.
    ASSERT_EQ(tbs_str_to_uuid("1.00020003.4.5:6:7:8:9:a", &u), 0);
    EXPECT_EQ(str(&u), "00000001.00020003.0004.05:06:07:08:09:0a");
}

TEST(TbsUuid, RoundTripsBothForms)
{
    // The fixed seed gives the same 500 ids on each run, so a failure can be repeated.
    unsigned seed = 12345;
    for (int i = 0; i < 500; i++) {
        tbs_uuid_t u;
        auto *b = reinterpret_cast<unsigned char *>(&u);
        for (int k = 0; k < 16; k++) {
            seed = seed * 1103515245u + 12345u;
            // Takes bits 16 to 23, because the low bits of this kind of generator repeat after
            // short periods. Filling raw bytes also produces ids with unusual version and variant
            // bits, which must survive the trip too.
            b[k] = (unsigned char)(seed >> 16);
        }
        tbs_uuid_t a, d;
        ASSERT_EQ(tbs_str_to_uuid(str(&u).c_str(), &a), 0);
        ASSERT_EQ(tbs_dstr_to_uuid(dstr(&u).c_str(), &d), 0);
        EXPECT_EQ(memcmp(&a, &u, 16), 0) << str(&u);
        EXPECT_EQ(memcmp(&d, &u, 16), 0) << dstr(&u);
        tbs_oid_t o, o2;
        tbs_uuid_to_oid(&u, &o);
        char buf[TBS_UUID_STR_LEN];
        ASSERT_EQ(tbs_str_to_oid(tbs_oid_to_str(&o, buf), &o2), 0);
        EXPECT_TRUE(tbs_oid_eq(&o, &o2));
        tbs_uuid_t back;
        tbs_oid_to_uuid(&o2, &back);
        EXPECT_TRUE(tbs_uuid_eq(&back, &u));
    }
    // The null id is written as zeros and parses back like other ids. The text (NULL) stands for a
    // null pointer and is refused by the parsers.
    tbs_uuid_t n;
    ASSERT_EQ(tbs_str_to_uuid(str(&TBS_UUID_NULL).c_str(), &n), 0);
    EXPECT_TRUE(tbs_uuid_eq(&n, &TBS_UUID_NULL));
    ASSERT_EQ(tbs_dstr_to_uuid(dstr(&TBS_UUID_NULL).c_str(), &n), 0);
    EXPECT_TRUE(tbs_uuid_eq(&n, &TBS_UUID_NULL));
}

TEST(TbsUuid, NullIdEqualityAndHash)
{
    tbs_uuid_t z;
    memset(&z, 0, sizeof z);
    EXPECT_EQ(tbs_uuid_eq(&z, &TBS_UUID_NULL), 1);
    EXPECT_EQ(tbs_uuid_eq(&sample, &TBS_UUID_NULL), 0);
    // An id of zeros hashes to 0, so a hash of 0 must not be rejected as invalid.
    EXPECT_EQ(tbs_uuid_to_hash32(&TBS_UUID_NULL), 0u);
    EXPECT_EQ(tbs_oid_to_hash32(&TBS_OID_NULL), 0u);
    tbs_uuid_t last = z;
    last.node[5] = 1; // differs only in the last byte, time_low equal
    EXPECT_EQ(tbs_uuid_eq(&last, &TBS_UUID_NULL), 0);
    // Golden value of the hash.
    EXPECT_EQ(tbs_uuid_to_hash32(&sample), 0x04ec0b07u);
    tbs_oid_t o;
    tbs_uuid_to_oid(&sample, &o);
    EXPECT_EQ(tbs_oid_to_hash32(&o), 0x04ec0b07u);
}

// The first three pairs pin the result to exactly -1 or 1, while the later ones check just the
// sign.
TEST(TbsUuid, Ordering)
{
    const uint8_t n0[6] = {0, 0, 0, 0, 0, 0};
    // The time fields decide first: high time, then mid, then low.
    const tbs_uuid_t a = make_uuid(0xFFFFFFFF, 0xFFFF, 0x1001, 0, 0, n0);
    const tbs_uuid_t b = make_uuid(0, 0, 0x1002, 0, 0, n0);
    EXPECT_EQ(tbs_uuid_cmp(&a, &b), -1);
    EXPECT_EQ(tbs_uuid_cmp(&b, &a), 1);
    const tbs_uuid_t c = make_uuid(0xFFFFFFFF, 1, 0x1000, 0, 0, n0);
    const tbs_uuid_t d = make_uuid(0, 2, 0x1000, 0, 0, n0);
    EXPECT_EQ(tbs_uuid_cmp(&c, &d), -1);
    // Here low time 1 against 2 decides, although e has the larger clock sequence.
    const tbs_uuid_t e = make_uuid(1, 2, 0x1000, 0xff, 0, n0);
    const tbs_uuid_t f = make_uuid(2, 2, 0x1000, 0, 0, n0);
    EXPECT_EQ(tbs_uuid_cmp(&e, &f), -1);
    // The version nibble counts only after the whole time stamp.
    const tbs_uuid_t v1 = make_uuid(5, 5, 0x1abc, 0, 0, n0);
    const tbs_uuid_t v4 = make_uuid(5, 5, 0x4abc, 0, 0, n0);
    EXPECT_LT(tbs_uuid_cmp(&v1, &v4), 0);
    EXPECT_GT(tbs_uuid_cmp(&v4, &v1), 0);
    // Without the version nibble the high times are abb and abc, so this id sorts before v1.
    // Comparing the whole 16-bit field would reverse that, as 0x4abb is greater than 0x1abc.
    const tbs_uuid_t v4early = make_uuid(5, 5, 0x4abb, 0, 0, n0);
    EXPECT_LT(tbs_uuid_cmp(&v4early, &v1), 0);
    // Then the clock sequence and the node bytes, the last one included.
    tbs_uuid_t x = sample, y = sample;
    y.node[5] = 0xf0; // was 0xef
    EXPECT_LT(tbs_uuid_cmp(&x, &y), 0);
    EXPECT_GT(tbs_uuid_cmp(&y, &x), 0);
    EXPECT_EQ(tbs_uuid_cmp(&x, &sample), 0);
    y = sample;
    y.clock_seq_low = 0x24;
    EXPECT_LT(tbs_uuid_cmp(&x, &y), 0);
    tbs_oid_t ox, oy;
    tbs_uuid_to_oid(&x, &ox);
    tbs_uuid_to_oid(&y, &oy);
    EXPECT_LT(tbs_oid_cmp(&ox, &oy), 0);
}

TEST(TbsUuid, TimeOfUuid)
{
    time_t t = 12345;
    // The null id (variant bits 00) and a version-4 uuid are not time-based.
    EXPECT_EQ(tbs_uuid_to_time(&TBS_UUID_NULL, &t), 1002);
    // On failure the output keeps its earlier value.
    EXPECT_EQ(t, 12345);
    tbs_uuid_t v4;
    // The variant bits are valid here (b3 starts with binary 10), so the version nibble 4 alone
    // causes the refusal. The next id is the opposite case: version 1, but c0 starts with binary
    // 11.
    ASSERT_EQ(tbs_str_to_uuid("3b2f1c0e.9a7d4f21.b3c4.11:22:33:44:55:66", &v4), 0);
    EXPECT_EQ(tbs_uuid_to_time(&v4, &t), 1002);
    tbs_uuid_t wrong_variant;
    ASSERT_EQ(tbs_str_to_uuid("13814000.1dd211b2.c000.00:00:00:00:00:00", &wrong_variant), 0);
    EXPECT_EQ(tbs_uuid_to_time(&wrong_variant, &t), 1002);

    // Stamp 122192928000000000 is the start of 1970.
    tbs_uuid_t epoch;
    ASSERT_EQ(tbs_str_to_uuid("13814000.1dd211b2.8000.00:00:00:00:00:00", &epoch), 0);
    ASSERT_EQ(tbs_uuid_to_time(&epoch, &t), 0);
    EXPECT_EQ(t, 0);
    // Half a microsecond before it rounds toward zero.
    tbs_uuid_t before;
    // The low field is 5 below that of the epoch, and 5 steps of 100 ns are 500 ns. Rounding down
    // would give -1 instead of 0.
    ASSERT_EQ(tbs_str_to_uuid("13813ffb.1dd211b2.8000.00:00:00:00:00:00", &before), 0);
    ASSERT_EQ(tbs_uuid_to_time(&before, &t), 0);
    EXPECT_EQ(t, 0);
    // 2000-01-01 00:00:00 UTC.
    tbs_uuid_t y2k;
    ASSERT_EQ(tbs_str_to_uuid("63b00000.bfde11d3.9a5c.01:02:03:04:05:06", &y2k), 0);
    ASSERT_EQ(tbs_uuid_to_time(&y2k, &t), 0);
    EXPECT_EQ(t, 946684800);
}

// A version-1 uuid made by uuidgen; its time as uuidparse reads it.
TEST(TbsUuid, TimeAgainstIndependentTool)
{
    // The shell runs uuidparse only if uuidgen succeeded, and error output is dropped, so a
    // missing tool yields no line and leads to the skip below.
    FILE *p = popen("U=$(uuidgen -t 2>/dev/null) && uuidparse -n -o UUID,TIME \"$U\" 2>/dev/null", "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {0};
    const bool got = fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    if (!got || strlen(line) < 36) GTEST_SKIP() << "uuidgen/uuidparse not available";

    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx  YYYY-MM-DD HH:MM:SS,uuuuuu+00:00"
    std::string text(line);
    std::string compact;
    // The parser refuses the hyphenated form, so the 4 hyphens are removed and 32 digits remain.
    for (char ch : text.substr(0, 36))
        if (ch != '-') compact += ch;
    tbs_uuid_t u;
    ASSERT_EQ(tbs_dstr_to_uuid(compact.c_str(), &u), 0) << text;
    EXPECT_EQ(u.time_hi_and_version >> 12, 1);

    struct tm tm;
    memset(&tm, 0, sizeof tm);
    const char *rest = text.c_str() + 36;
    while (*rest == ' ') rest++;
    // Reading stops before the comma, which drops the fraction just as the conversion to whole
    // seconds does.
    ASSERT_EQ(sscanf(rest, "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                     &tm.tm_sec),
              6)
        << text;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    int off_h = 0, off_m = 0;
    const char *plus = strrchr(rest, '+');
    const char *minus = strrchr(rest, '-');
    // The last plus or minus is taken as the zone sign. Without a zone this finds a hyphen of the
    // date, but then the text after it, such as 15 10:20, has no colon after the first number,
    // sscanf returns 1 and no offset is applied.
    const char *sign = (plus != nullptr && (minus == nullptr || plus > minus)) ? plus : minus;
    // timegm reads the fields as UTC, whereas mktime would bring in the zone of the host.
    time_t expect = timegm(&tm);
    if (sign != nullptr && sscanf(sign + 1, "%d:%d", &off_h, &off_m) == 2) {
        const long off = off_h * 3600L + off_m * 60L;
        // Local time is UTC plus the offset, so +02:00 subtracts 7200 seconds and -05:00 adds
        // 18000.
        expect -= (*sign == '+' ? off : -off);
    }
    time_t t = 0;
    ASSERT_EQ(tbs_uuid_to_time(&u, &t), 0);
    EXPECT_EQ(t, expect) << text;
    EXPECT_LE(llabs((long long)(t - time(nullptr))), 60) << text;
}

TEST(TbsUuid, BoundedTokenRead)
{
    std::string sixty(60, 'a');
    // Cycling through the alphabet makes a cut at the wrong position visible, which 60 equal
    // letters would not.
    for (int i = 0; i < 60; i++) sixty[i] = (char)('a' + i % 26);
    std::string input = sixty + "\n  next\n";
    FILE *f = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
    ASSERT_NE(f, nullptr);
    char buf[64];
    memset(buf, 'x', sizeof buf);
    // The size counts the terminator, so 50 is refused and 51 leaves room for 50 characters. The
    // refused call still empties the buffer, and the next read starts at the first letter.
    EXPECT_EQ(tbs_fscanf_uuid(f, 50, 0, buf), 0); // too small: nothing read
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(tbs_fscanf_uuid(f, 51, 0, buf), 1);
    EXPECT_EQ(std::string(buf), sixty.substr(0, 50));
    // The remaining 10 letters come back as a token of their own. The third argument 1 also
    // consumes the newline and two blanks, so the next character is the n of next.
    EXPECT_EQ(tbs_fscanf_oid(f, 51, 1, buf), 1); // the rest of the token, then the blanks
    EXPECT_EQ(std::string(buf), sixty.substr(50));
    EXPECT_EQ(fgetc(f), 'n');
    // Only ext is left, since fgetc took the n. The final newline is consumed as well, and the
    // following read reports EOF.
    EXPECT_EQ(tbs_fscanf_uuid(f, 51, 1, buf), 1);
    EXPECT_STREQ(buf, "ext");
    EXPECT_EQ(tbs_fscanf_uuid(f, 51, 0, buf), EOF);
    fclose(f);
}
