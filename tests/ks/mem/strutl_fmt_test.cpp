// String formats: flag tables, printf directives, substitution, the string
// hash, UTF-8/UTF-16 conversion, bounded formatting and the scrambler.
#include <gtest/gtest.h>
#include <locale.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"

namespace {

// These tests pin down the exact text, return codes and stop positions of the string helpers, with
// most expected values written as literals. The flag tests share this table and go both ways
// between masks and names. The hash and the UTF-8 conversions are also checked against separate
// computations made here, and the scrambler by turning random text into its form and back. Where a
// helper takes an output size, small buffers show what is cut, what is refused and what is still
// reported.
const strutl_flag_name_t rwx[] = {{"READ", 0x1}, {"WRITE", 0x2}, {"EXEC", 0x4}};

TEST(StrutlFmt, FlagsToText)
{
    // A null separator means a single space.
    EXPECT_STREQ(strutl_flags_to_str(0x5, nullptr, rwx, 3), "READ EXEC");
    // 0x9 is READ plus 0x8, which no entry covers. The leftover is set off by a space whatever the
    // separator, and the next check shows that the space stays even with no name before it.
    EXPECT_STREQ(strutl_flags_to_str(0x9, "|", rwx, 3), "READ UNKNOWN(0x8)");
    EXPECT_STREQ(strutl_flags_to_str(0x8, "|", rwx, 3), " UNKNOWN(0x8)");
    EXPECT_STREQ(strutl_flags_to_str(0, "", rwx, 3), "");
    EXPECT_STREQ(strutl_flags_to_str(0x7, ", ", rwx, 3), "READ, WRITE, EXEC");

    // An entry is named when any of its bits is set; its bits are then used up.
    const strutl_flag_name_t both[] = {{"BOTH", 0x3}, {"READ", 0x1}};
    // 0x1 shares a bit with BOTH's 0x3, so BOTH is named and READ finds nothing left.
    EXPECT_STREQ(strutl_flags_to_str(0x1, nullptr, both, 2), "BOTH");

    // The text is cut silently at 1024 bytes.
    std::string longname(700, 'n');
    const strutl_flag_name_t big[] = {{longname.c_str(), 1}, {longname.c_str(), 2}};
    // 700 + 1 + 700 would be 1401 characters; 1023 and the terminator fit.
    EXPECT_EQ(strlen(strutl_flags_to_str(3, nullptr, big, 2)), 1023u);
}

TEST(StrutlFmt, FlagsTextIsPerThread)
{
    const char *mine = strutl_flags_to_str(0x1, nullptr, rwx, 3);
    std::string theirs;
    // The result is copied into a std::string inside the thread, because the text belongs to that
    // thread. mine must survive the other thread's call.
    std::thread t([&] { theirs = strutl_flags_to_str(0x2, nullptr, rwx, 3); });
    t.join();
    EXPECT_STREQ(mine, "READ");
    EXPECT_EQ(theirs, "WRITE");
}

TEST(StrutlFmt, TextToFlags)
{
    // Starts non-null, so that null afterwards proves a successful call clears it.
    const char *bad = "x";
    EXPECT_EQ(strutl_flags_from_str("READ WRITE", 1, nullptr, rwx, 3, &bad), 0x3u);
    EXPECT_EQ(bad, nullptr);
    // The second argument chooses case: 0 ignores it, 1 demands an exact match, so the same word
    // fails below.
    EXPECT_EQ(strutl_flags_from_str("read", 0, nullptr, rwx, 3, &bad), 0x1u);
    EXPECT_EQ(bad, nullptr);
    const char *text = "read";
    EXPECT_EQ(strutl_flags_from_str(text, 1, nullptr, rwx, 3, &bad), 0u);
    EXPECT_EQ(bad, text);
    EXPECT_EQ(strutl_flags_from_str("READ|WRITE", 1, "|", rwx, 3, &bad), 0x3u);
    EXPECT_EQ(strutl_flags_from_str("READ, EXEC", 1, ", ", rwx, 3, &bad), 0x5u);
    // One trailing separator is accepted, while an empty name between two separators is an error.
    EXPECT_EQ(strutl_flags_from_str("READ|", 1, "|", rwx, 3, &bad), 0x1u);
    EXPECT_EQ(bad, nullptr);
    text = "READ||EXEC";
    EXPECT_EQ(strutl_flags_from_str(text, 1, "|", rwx, 3, &bad), 0u);
    EXPECT_EQ(bad, text + 5); // the empty name
    text = "READ BOGUS EXEC";
    // One bad name voids the whole result, even though READ was already matched; bad points into
    // the caller's text at offset 5.
    EXPECT_EQ(strutl_flags_from_str(text, 1, nullptr, rwx, 3, &bad), 0u);
    EXPECT_EQ(bad, text + 5);
    EXPECT_EQ(strutl_flags_from_str("", 1, nullptr, rwx, 3, &bad), 0u);
    EXPECT_EQ(bad, nullptr);
}

TEST(StrutlFmt, FlagsToList)
{
    const strutl_flag_name_t table[] = {{"BOTH", 0x3}, {"READ", 0x1}, {"WRITE", 0x2}, {"ALWAYS", 0}};
    char **arr = nullptr;
    int n = -1;
    // Unlike strutl_flags_to_str, a list entry needs its whole mask set. ALWAYS has no bits, so
    // that holds for it with any value.
    strutl_flags_to_str_list(0x1 | 0x10, table, 4, &arr, &n);
    ASSERT_NE(arr, nullptr);
    ASSERT_EQ(n, 2);
    // 0x1 does not list BOTH (its whole mask is not set), and BOTH used the bit up.
    EXPECT_STREQ(arr[0], "ALWAYS");
    EXPECT_STREQ(arr[1], " UNKNOWN(0x10)");
    // The array is preceded by header words: an entry count that is at least n, the element size
    // and the storage area. The heap block starts at the header, so that address, not arr, is the
    // one to free.
    auto *hdr = reinterpret_cast<uintptr_t *>(arr) - STRUTL_ARRAY_HEADER_WORDS;
    EXPECT_GE(hdr[0], 2u);
    EXPECT_EQ(hdr[1], sizeof(char *));
    EXPECT_EQ(hdr[2], (uintptr_t)STG_AREA_HEAP);
    // The strings are freed first, since their pointers lie in the block that goes next.
    for (int i = 0; i < n; i++) stg_free(arr[i]);
    stg_free(hdr);

    // Now BOTH's whole mask is set; it uses up both bits, so READ and WRITE are not listed.
    // Passing 3 leaves ALWAYS out.
    strutl_flags_to_str_list(0x3, table, 3, &arr, &n);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(arr[0], "BOTH");
    stg_free(arr[0]);
    stg_free(reinterpret_cast<uintptr_t *>(arr) - STRUTL_ARRAY_HEADER_WORDS);

    // Many names make the array grow.
    std::vector<std::string> names;
    std::vector<strutl_flag_name_t> many;
    for (int i = 0; i < 20; i++) {
        std::string name = "F";
        name += std::to_string(i);
        names.push_back(name);
    }
    // A second loop, because names may move its strings while it grows, which would leave earlier
    // c_str() pointers dangling.
    for (int i = 0; i < 20; i++) many.push_back({names[i].c_str(), 1u << i});
    strutl_flags_to_str_list(0xfffff, many.data(), 20, &arr, &n);
    ASSERT_EQ(n, 20);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(arr[i], names[i]);
        stg_free(arr[i]);
    }
    stg_free(reinterpret_cast<uintptr_t *>(arr) - STRUTL_ARRAY_HEADER_WORDS);
}

TEST(StrutlFmt, PrintfDirectives)
{
    struct {
        const char *fmt;
        int start;
        int rc;
        const char *dir;
        // next is the offset just after the directive. On failure it is the offset of the bad '%',
        // or the text's length if there is none. sw and sp are 1 when width or precision is given
        // as '*'.
        int next, type, sw, sp;
    } cases[] = {
        {"a%-5.2ldb", 0, 1, "%-5.2ld", 8, strutl_printf_kind_long, 0, 0},
        {"x%qy", 0, 0, "", 1, strutl_printf_kind_unknown, 0, 0},
        {"%%", 0, 1, "%%", 2, strutl_printf_kind_percent, 0, 0},
        {"%*.*s", 0, 1, "%*.*s", 5, strutl_printf_kind_string, 1, 1},
        {"%p", 0, 1, "%p", 2, strutl_printf_kind_pointer, 0, 0},
        {"%08.3f", 0, 1, "%08.3f", 6, strutl_printf_kind_double, 0, 0},
        {"%G", 0, 1, "%G", 2, strutl_printf_kind_double, 0, 0},
        {"%hd", 0, 1, "%hd", 3, strutl_printf_kind_int, 0, 0},
        {"%i", 0, 1, "%i", 2, strutl_printf_kind_int, 0, 0},
        {"%lld", 0, 1, "%lld", 4, strutl_printf_kind_longlong, 0, 0},
        {"%c", 0, 1, "%c", 2, strutl_printf_kind_uint, 0, 0},
        {"%lx", 0, 1, "%lx", 3, strutl_printf_kind_ulong, 0, 0},
        {"%llu", 0, 1, "%llu", 4, strutl_printf_kind_ulonglong, 0, 0},
        {"% d", 0, 1, "% d", 3, strutl_printf_kind_int, 0, 0},
        {"%.x", 0, 0, "", 0, strutl_printf_kind_unknown, 0, 0},
        {"%", 0, 0, "", 0, strutl_printf_kind_unknown, 0, 0},
        {"no directive", 0, 0, "", 12, strutl_printf_kind_unknown, 0, 0},
        {"%d and %s", 2, 1, "%s", 9, strutl_printf_kind_string, 0, 0},
        {"%+-d", 0, 0, "", 0, strutl_printf_kind_unknown, 0, 0}, // one flag character at most
    };
    for (const auto &c : cases) {
        char dir[32] = "";
        int next = -1, type = -1, sw = -1, sp = -1;
        EXPECT_EQ(strutl_find_printf_directive(c.fmt, c.start, sizeof dir, dir, &next, &type, &sw, &sp), c.rc)
            << c.fmt;
        // The directive text is compared on success alone; the other results are checked in both
        // cases.
        if (c.rc == 1) {
            EXPECT_STREQ(dir, c.dir) << c.fmt;
        }
        EXPECT_EQ(next, c.next) << c.fmt;
        EXPECT_EQ(type, c.type) << c.fmt;
        EXPECT_EQ(sw, c.sw) << c.fmt;
        EXPECT_EQ(sp, c.sp) << c.fmt;
    }
    char small[4];
    int next, type, sw, sp;
    EXPECT_EQ(strutl_find_printf_directive("%-10.4ld", 0, sizeof small, small, &next, &type, &sw, &sp), 1);
    // The copy is cut to 3 characters and a terminator, yet next is 8, past the whole directive.
    EXPECT_STREQ(small, "%-1");
    EXPECT_EQ(next, 8);
}

TEST(StrutlFmt, CharacterSubstitution)
{
    const char *const strings[] = {"&amp;", "&lt;", "&gt;"};
    char out[64];
    // Returns the length written: 1 + 4 + 1 + 4 + 5 + 1 = 16.
    EXPECT_EQ(strutl_xlate_chars_to_strings(out, "a<b>&c", "&<>", strings), 16);
    EXPECT_STREQ(out, "a&lt;b&gt;&amp;c");

    // Recognising the two bytes of é as one character needs a UTF-8 locale.
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    // A multibyte character of the set is matched whole; k is its byte offset.
    const char *const uni[] = {"[e]", "", "[x]"};
    EXPECT_EQ(strutl_xlate_chars_to_strings(out, "x\xc3\xa9y", "\xc3\xa9x", uni), 7);
    EXPECT_STREQ(out, "[x][e]y");
    // The locale is process-wide, so it is put back for the tests that follow.
    setlocale(LC_ALL, "C");
}

TEST(StrutlFmt, StringHash)
{
    // 97, then 97 * 32 + 98 = 3202, then 3202 * 32 + 99 = 102563.
    EXPECT_EQ(strutl_str_to_hash32(0, "abc"), 102563u);
    EXPECT_EQ(strutl_str_to_hash32(0, ""), 0u);
    EXPECT_EQ(strutl_str_to_hash32(12345, ""), 12345u);
    EXPECT_EQ(strutl_str_to_hash32(0, "a"), 97u);
    // Rotation carries the top bits round; bytes count unsigned.
    EXPECT_EQ(strutl_str_to_hash32(0x80000000u, "\xff"), 0x10u + 0xffu);
    // All ones rotate to themselves, and adding 1 wraps to 0.
    EXPECT_EQ(strutl_str_to_hash32(0xffffffffu, "\x01"), 0u);
    // Worked through a longer text: h = rotl(h, 5) + byte.
    uint32_t h = 7;
    for (unsigned char c : std::string("view_db.dbd")) h = ((h << 5) | (h >> 27)) + c;
    EXPECT_EQ(strutl_str_to_hash32(7, "view_db.dbd"), h);
}

// UTF-8 of one scalar value, written independently of the converters.
std::string utf8_of(uint32_t v)
{
    std::string s;
    if (v < 0x80) {
        s += (char)v;
    } else if (v < 0x800) {
        // For example 0xe9: 0xc0 | 3 = 0xc3, then 0x80 | 0x29 = 0xa9.
        s += (char)(0xc0 | (v >> 6));
        s += (char)(0x80 | (v & 0x3f));
    } else if (v < 0x10000) {
        s += (char)(0xe0 | (v >> 12));
        s += (char)(0x80 | ((v >> 6) & 0x3f));
        s += (char)(0x80 | (v & 0x3f));
    } else {
        s += (char)(0xf0 | (v >> 18));
        s += (char)(0x80 | ((v >> 12) & 0x3f));
        s += (char)(0x80 | ((v >> 6) & 0x3f));
        s += (char)(0x80 | (v & 0x3f));
    }
    return s;
}

TEST(StrutlFmt, EveryScalarValueRoundTrips)
{
    // In blocks of 256 code points, both directions against an independent encoder.
    std::vector<wchar_t> units;
    std::string bytes;
    // A block gives at most 512 units or 1024 bytes, so both buffers have room for it and a
    // terminator.
    wchar_t back16[1200];
    char back8[1200];
    for (uint32_t base = 0; base <= 0x10ffff; base += 256) {
        units.clear();
        bytes.clear();
        for (uint32_t v = base; v < base + 256; v++) {
            // Surrogates are not scalar values. Whole blocks of them leave units empty and are
            // skipped below.
            if (v >= 0xd800 && v <= 0xdfff) continue;
            if (v == 0) continue; // the terminator
            if (v > 0xffff) {
                // For example 0x1f600: less 0x10000 it is 0xf600, whose upper bits 0x3d give
                // 0xd83d and whose low ten bits 0x200 give 0xde00.
                units.push_back((wchar_t)(0xd800 + ((v - 0x10000) >> 10)));
                units.push_back((wchar_t)(0xdc00 + ((v - 0x10000) & 0x3ff)));
            } else {
                units.push_back((wchar_t)v);
            }
            bytes += utf8_of(v);
        }
        if (units.empty()) continue;
        // The limit does not count the terminator, hence one less than the buffer.
        ASSERT_EQ(strutl_utf16to8(back8, units.data(), (int)units.size(), (int)sizeof back8 - 1), 0) << base;
        ASSERT_EQ(std::string(back8), bytes) << std::hex << base;
        int consumed = -1;
        ASSERT_EQ(strutl_utf8to16(back16, bytes.data(), (int)bytes.size(), 1199, &consumed), 0) << base;
        ASSERT_EQ(consumed, (int)bytes.size());
        ASSERT_EQ(std::vector<wchar_t>(back16, back16 + units.size()), units) << std::hex << base;
        ASSERT_EQ(back16[units.size()], 0);
    }
}

TEST(StrutlFmt, Utf16ToUtf8Edges)
{
    char out[16];
    const wchar_t pair[] = {0xd83d, 0xde00};
    EXPECT_EQ(strutl_utf16to8(out, pair, 2, 15), 0);
    EXPECT_STREQ(out, "\xf0\x9f\x98\x80");
    // A high surrogate with no low one after it is encoded alone in three bytes, and the next unit
    // is kept.
    const wchar_t lone[] = {0xd800, 0x41};
    EXPECT_EQ(strutl_utf16to8(out, lone, 2, 15), 0);
    EXPECT_STREQ(out, "\xed\xa0\x80" "A");
    const wchar_t high_last[] = {0xd800};
    EXPECT_EQ(strutl_utf16to8(out, high_last, 1, 15), 0);
    EXPECT_STREQ(out, "\xed\xa0\x80");
    // Four bytes carry 21 bits. 0x200000 needs 22 and becomes U+FFFD, while 0x1fffff just fits.
    const wchar_t huge[] = {0x200000, 0x1fffff};
    EXPECT_EQ(strutl_utf16to8(out, huge, 2, 15), 0);
    EXPECT_STREQ(out, "\xef\xbf\xbd\xf7\xbf\xbf\xbf");
    const wchar_t abc[] = {0x61, 0xe9, 0x62};
    // a takes one byte and é two, so a limit of 2 stops before é instead of writing half of it.
    EXPECT_EQ(strutl_utf16to8(out, abc, 3, 2), 3); // é does not fit after a
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(strutl_utf16to8(out, abc, 3, 3), 3);
    EXPECT_STREQ(out, "a\xc3\xa9");
    EXPECT_EQ(strutl_utf16to8(out, abc, 3, 4), 0);
    EXPECT_STREQ(out, "a\xc3\xa9" "b");
}

TEST(StrutlFmt, Utf8ToUtf16Edges)
{
    wchar_t out[8];
    int consumed = -1;
    // Only 2 of the 3 bytes are given: code 1 marks a cut-off sequence, and none of it is
    // consumed.
    EXPECT_EQ(strutl_utf8to16(out, "\xe2\x82\xac", 2, 7, &consumed), 1);
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(out[0], 0);
    // This character needs two units and there is room for one, which gives code 3.
    EXPECT_EQ(strutl_utf8to16(out, "\xf0\x9f\x98\x80", 4, 1, &consumed), 3);
    EXPECT_EQ(consumed, 0);
    // The old five- and six-byte forms are consumed whole and give a single U+FFFD.
    EXPECT_EQ(strutl_utf8to16(out, "\xf8\x80\x80\x80\x80", 5, 7, &consumed), 0);
    EXPECT_EQ(consumed, 5);
    EXPECT_EQ(out[0], 0xfffd);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(strutl_utf8to16(out, "\xfc\x80\x80\x80\x80\x80z", 7, 7, &consumed), 0);
    EXPECT_EQ(consumed, 7);
    EXPECT_EQ(out[0], 0xfffd);
    EXPECT_EQ(out[1], L'z');
    // A stray continuation byte decodes as its own value; above U+10FFFF is U+FFFD.
    EXPECT_EQ(strutl_utf8to16(out, "\x80\xf7\xbf\xbf\xbf", 5, 7, &consumed), 0);
    EXPECT_EQ(out[0], 0x80);
    // These bytes are what strutl_utf16to8 writes for 0x1fffff, so that value does not survive a
    // round trip.
    EXPECT_EQ(out[1], 0xfffd);
    // Stops before the sequence that does not fit, after what did.
    EXPECT_EQ(strutl_utf8to16(out, "ab\xf0\x9f\x98\x80", 6, 3, &consumed), 3);
    // consumed tells the caller where to resume: at the start of the four-byte sequence.
    EXPECT_EQ(consumed, 2);
    EXPECT_EQ(out[2], 0);
}

TEST(StrutlFmt, BoundedFormatting)
{
    char buf[4];
    // Returns the full length, 10, although 3 characters and the terminator were stored.
    EXPECT_EQ(strutl_snprintf(buf, sizeof buf, "%s", "0123456789"), 10);
    EXPECT_STREQ(buf, "012");
    buf[0] = 'Q';
    // With size 0 the buffer is not touched, not even by a terminator, but the length is still
    // reported.
    EXPECT_EQ(strutl_snprintf(buf, 0, "%d", 12345), 5);
    EXPECT_EQ(buf[0], 'Q');
    EXPECT_EQ(strutl_snprintf(buf, sizeof buf, "%d", 7), 1);
    EXPECT_STREQ(buf, "7");
}

TEST(StrutlFmt, ScramblerRoundTrips)
{
    // The fixed seed gives the same texts on each run.
    std::mt19937 rng(4242);
    for (int len = 0; len < 40; len++) {
        std::string text;
        // Bytes run from 1 to 255; a zero would end the C string early.
        for (int i = 0; i < len; i++) text += (char)(1 + rng() % 255);
        char form[128], back[64];
        ASSERT_EQ(strutl_extract_head(text.c_str(), form, sizeof form), 0);
        // Each 3 bytes become 4 characters, a remainder of r becomes r + 1, and one more is added
        // unless the text is empty. For 5 bytes that is 4 + 3 + 1 = 8.
        const size_t want = len == 0 ? 0 : (size_t)(len / 3 * 4 + (len % 3 ? len % 3 + 1 : 0) + 1);
        EXPECT_EQ(strlen(form), want) << len;
        for (const char *p = form; *p; p++) EXPECT_TRUE(isprint((unsigned char)*p) && *p != ' ');
        ASSERT_EQ(strutl_extract_tail(form, back, sizeof back), 0);
        EXPECT_EQ(std::string(back), text);
    }
    char form[8];
    EXPECT_EQ(strutl_extract_head("abcdef", form, 9 - 1), 1); // 9 characters + NUL needed
    char ok[10];
    EXPECT_EQ(strutl_extract_head("abcdef", ok, sizeof ok), 0);
    char back[8];
    // The size passed is 6, but abcdef needs 7 with its terminator.
    EXPECT_EQ(strutl_extract_tail(ok, back, 6), 1);
    // The input holds a space, which the loop above shows is not part of a form, and it is refused
    // with 1.
    EXPECT_EQ(strutl_extract_tail("ab cd", back, sizeof back), 1);
}

} // namespace
