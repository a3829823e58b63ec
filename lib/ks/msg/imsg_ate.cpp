// The tagged message form: test tools recognise from it which catalogue
// message produced a text and with which values.
#include <stdint.h>
#include <string.h>

#include <string_view>
#include <vector>

#include "lib/ks/mem/strutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/proc/pfm.h"

namespace {

// Entries are addressed by the TAG_ constants, so the order here and in the enum must agree. Each
// is a whole string literal and so NUL-terminated, which the header line in imsg_ate_vsnprintf
// needs when it passes data() to %s.
constexpr std::string_view imsg_ate_tags_normal[] = {
    "THERES A BUG", "TAG_ID:", ":END_ID\n", "TAG_RAW:", ":END_RAW\n", "TAG_VALUES:", "!!", ":END_VALUES\n",
    "<<<NULL STRING>>>",
};
// Starts at 1 because entry 0 of the table has no constant.
enum { TAG_ID = 1, TAG_END_ID, TAG_RAW, TAG_END_RAW, TAG_VALUES, TAG_SEP, TAG_END_VALUES, TAG_NULL_STRING };

// Parallel to imsg_ate_string_reps: a character's position here picks its replacement there, so
// both must change together.
constexpr char imsg_ate_ctrl_chars[] = "\f\n\r\t\v";
constexpr std::string_view imsg_ate_string_reps[] = {"\\f", "\\n", "\\r", "\\t", "\\v"};

constexpr size_t RAW_BUF_SIZE = 32768;   // the escaped format
constexpr size_t VALUE_BUF_SIZE = 65552; // one escaped string value
constexpr size_t ONE_VALUE_SIZE = 1024;  // one formatted non-string value

// Output that takes pieces while room remains: at most size - 1 characters.
struct ate_out_t {
    char *buf;
    size_t size;
    size_t used = 0;

    // Appends what fits and silently cuts the rest. With size 10 and used 7 the room is 2, so a
    // 5-character piece loses 3 and later pieces add nothing; used never passes size - 1.
    void put(std::string_view s)
    {
        // Without this test size - 1 would wrap round to a huge room.
        if (size == 0) return;
        const size_t room = size - 1 - used;
        const size_t n = s.size() < room ? s.size() : room;
        memcpy(buf + used, s.data(), n);
        used += n;
    }
};

// s with the control characters escaped, cut to fit size bytes with its NUL.
std::string_view escape(const char *s, char *out, size_t size)
{
    size_t used = 0;
    // Stopping at the NUL also matters to strchr below, which would otherwise match the terminator
    // of imsg_ate_ctrl_chars and index past the replacements.
    for (const char *p = s; *p != '\0'; p++) {
        const char *c = strchr(imsg_ate_ctrl_chars, *p);
        const std::string_view piece = c != nullptr ? imsg_ate_string_reps[c - imsg_ate_ctrl_chars]
                                                    : std::string_view(p, 1);
        // The 1 keeps a place for the NUL. A two-character escape goes in whole or not at all:
        // with size 4, "a", newline, "b" gives a\n (3 characters) and the b is dropped.
        if (used + piece.size() + 1 > size) break;
        memcpy(out + used, piece.data(), piece.size());
        used += piece.size();
    }
    out[used] = '\0';
    return std::string_view(out, used);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// One directive formatted alone with the star values it took before its own.
template <class T>
std::string_view format_one(char *out, size_t size, const char *directive, int stars, int width, int precision,
                            T value)
{
    int n;
    // stars is a bit set: 1 for a star width, 2 for a star precision. "%*.*f" gives 3 and takes
    // both ints before the value, in that order.
    if (stars == 3) n = strutl_snprintf(out, size, directive, width, precision, value);
    else if (stars == 1) n = strutl_snprintf(out, size, directive, width, value);
    else if (stars == 2) n = strutl_snprintf(out, size, directive, precision, value);
    else n = strutl_snprintf(out, size, directive, value);
    // A failed format becomes an empty value, so the view below always has a terminated string to
    // measure.
    if (n < 0) out[0] = '\0';
    return std::string_view(out);
}
#pragma GCC diagnostic pop

} // namespace

// Walks format twice: once to copy it escaped, then directive by directive, taking each value from
// args and formatting it alone. The types read must match what the caller passed, or every later
// value is misread.
int imsg_ate_vsnprintf(char *buf, int size, const void *catalogue, int index, const char *format, va_list args)
{
    ate_out_t out{buf, size > 0 ? (size_t)size : 0};
    const auto *cat = static_cast<const imsg_msg_table_t *>(catalogue);
    // index -1 is tested first so that numbers[-1] is never read; any other index must lie within
    // the catalogue, as it is not checked here.
    const char *domain = index == -1 || cat == nullptr ? "no subsys" : cat->domain;
    const int number = index == -1 || cat == nullptr ? -1 : (int)cat->numbers[index];
    char head[512];
    // For domain ks/stg, index 5 and number 9 the line reads TAG_ID:ks/stg!!5!!9:END_ID.
    strutl_snprintf(head, sizeof head, "\n%s%s%s%d%s%d%s", imsg_ate_tags_normal[TAG_ID].data(), domain,
                    imsg_ate_tags_normal[TAG_SEP].data(), index, imsg_ate_tags_normal[TAG_SEP].data(), number,
                    imsg_ate_tags_normal[TAG_END_ID].data());
    out.put(head);

    // Scratch for the escaped format, a value and a value formatted with its
    // width; on the heap, as tagging is for test runs only.
    std::vector<char> scratch(RAW_BUF_SIZE + 2 * VALUE_BUF_SIZE);
    char *raw = scratch.data(), *value = raw + RAW_BUF_SIZE, *padded = value + VALUE_BUF_SIZE;
    out.put(imsg_ate_tags_normal[TAG_RAW]);
    out.put(escape(format, raw, RAW_BUF_SIZE));
    out.put(imsg_ate_tags_normal[TAG_END_RAW]);

    char one[ONE_VALUE_SIZE], directive[256];
    out.put(imsg_ate_tags_normal[TAG_VALUES]);
    bool first = true;
    int pos = 0, next = 0, kind = 0, star_w = 0, star_p = 0;
    while (strutl_find_printf_directive(format, pos, sizeof directive, directive, &next, &kind, &star_w, &star_p)) {
        pos = next;
        if (!(kind > strutl_printf_kind_null && kind < strutl_printf_kind_end_marker))
            pfm_assert_fail("kind > strutl_printf_kind_null && kind < strutl_printf_kind_end_marker", __FILE__, __LINE__);
        // "%%" takes no argument, so it is passed over before any va_arg and adds no value or
        // separator.
        if (kind == strutl_printf_kind_percent || kind == strutl_printf_kind_unknown) continue;
        // Width, precision, value is the order printf takes them, and separate statements fix it;
        // they are consumed even when the string turns out to be NULL.
        const int width = star_w ? va_arg(args, int) : 0;
        const int precision = star_p ? va_arg(args, int) : 0;
        const int stars = (star_w ? 1 : 0) | (star_p ? 2 : 0);
        std::string_view v;
        switch (kind) {
        case strutl_printf_kind_string: {
            const char *s = va_arg(args, const char *);
            if (s == nullptr) {
                v = imsg_ate_tags_normal[TAG_NULL_STRING];
            } else if (star_w) {
                // The width is part of the value the user saw.
                format_one(padded, VALUE_BUF_SIZE, directive, stars, width, precision, s);
                // Escaping follows padding so that the width counts the original characters: "a"
                // and a newline in width 5 get three spaces, then grow to six characters.
                v = escape(padded, value, VALUE_BUF_SIZE);
            } else {
                v = escape(s, value, VALUE_BUF_SIZE);
            }
            break;
        }
        case strutl_printf_kind_pointer:
            v = format_one(one, sizeof one, directive, stars, width, precision, va_arg(args, void *));
            break;
        case strutl_printf_kind_double:
            v = format_one(one, sizeof one, directive, stars, width, precision, va_arg(args, double));
            break;
        case strutl_printf_kind_int:
            v = format_one(one, sizeof one, directive, stars, width, precision, va_arg(args, int));
            break;
        case strutl_printf_kind_uint:
            v = format_one(one, sizeof one, directive, stars, width, precision, va_arg(args, unsigned));
            break;
        case strutl_printf_kind_long:
            v = format_one(one, sizeof one, directive, stars, width, precision, va_arg(args, long));
            break;
        case strutl_printf_kind_ulong:
            v = format_one(one, sizeof one, directive, stars, width, precision, va_arg(args, unsigned long));
            break;
        case strutl_printf_kind_longlong:
            v = format_one(one, sizeof one, directive, stars, width, precision, va_arg(args, long long));
            break;
        default: // strutl_printf_kind_ulonglong
            v = format_one(one, sizeof one, directive, stars, width, precision, va_arg(args, unsigned long long));
            break;
        }
        // Written before every value but the first, so an empty value still shows: a, empty, b
        // gives a!!!!b.
        if (!first) out.put(imsg_ate_tags_normal[TAG_SEP]);
        first = false;
        out.put(v);
    }
    out.put(imsg_ate_tags_normal[TAG_END_VALUES]);
    if (out.size > 0) buf[out.used] = '\0';
    return (int)out.used;
}
