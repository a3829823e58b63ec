// Country table (collation of character strings) and the comparison of two
// field values by the field's type, shared by keys, sorted sets and records.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/ct/dbxtrn.h"
#include "runtime/ct/guards.h"

namespace {

constexpr int CTB_LINE = 19; // a longer line continues as the next line
constexpr int CTB_BUFSZ = 30;

// Line reader over the country-table file: lines end at LF or 0xFF, CR bytes
// are dropped, and a line holds at most CTB_LINE characters.
struct CtbReader {
    // The reader only borrows this descriptor and never closes it; ctb_init keeps ownership
    // through its guard.
    int fd;
    char buf[CTB_BUFSZ] = {};
    int len = 0, pos = 0;
    // Stays set after the end of the file or a failed read, so next_byte makes no further read
    // calls and keeps returning -1.
    bool eof = false;

    int next_byte()
    {
        if (pos >= len) {
            if (eof)
                return -1;
            ssize_t n;
            // A read interrupted by a signal is retried; any other error is treated like the end
            // of the file.
            do
                n = ::read(fd, buf, sizeof buf);
            while (n < 0 && errno == EINTR);
            if (n <= 0) {
                eof = true;
                return -1;
            }
            len = static_cast<int>(n);
            pos = 0;
        }
        // The unsigned cast keeps byte 0xFF as 255, so line can tell that terminator from the -1
        // that marks the end.
        return static_cast<unsigned char>(buf[pos++]);
    }

    // False at the end of the file (no characters read).
    bool line(char *out)
    {
        int n = 0;
        for (;;) {
            int c = next_byte();
            // A last line without a terminator is still delivered as a line; only an end with
            // nothing collected gives false.
            if (c < 0) {
                out[n] = '\0';
                return n > 0;
            }
            if (c == '\n' || c == 0xFF)
                break;
            if (c == '\r')
                continue;
            out[n++] = static_cast<char>(c);
            // Stopping here leaves room for the NUL in a buffer of CTB_LINE + 1 bytes. A line of
            // 25 characters comes back as 19 and then 6.
            if (n == CTB_LINE)
                break;
        }
        out[n] = '\0';
        return true;
    }
};

// Each character owns four bytes at 4 * in: output character, first sort character, second sort
// character and subsort value. The last three drive ctblcmp.
void set_entry(unsigned char in, unsigned char out, const char *sort, unsigned char sub)
{
    unsigned char *e = db_global.country_tbl + 4 * in;
    e[0] = out;
    e[1] = static_cast<unsigned char>(sort[0]);
    // With an empty sort string, sort[1] lies past the NUL and must not be read.
    e[2] = sort[0] ? static_cast<unsigned char>(sort[1]) : 0;
    e[3] = sub;
}

// Parses "%c,%c,%hd,%2s"; false when the line does not give all four values.
bool parse_line(const char *s, unsigned char *in, unsigned char *out, short *sub, char *sort, size_t *sortlen)
{
    // The tests run left to right and stop at a NUL, so a short line is never read past its end.
    // Positions are fixed, so a comma can itself be mapped, as in ",,x,0,a".
    if (!s[0] || s[1] != ',' || !s[2] || s[3] != ',')
        return false;
    *in = static_cast<unsigned char>(s[0]);
    *out = static_cast<unsigned char>(s[2]);
    const char *p = s + 4;
    while (*p == ' ' || *p == '\t')
        ++p;
    char *end;
    long v = std::strtol(p, &end, 10);
    if (end == p || *end != ',')
        return false;
    *sub = static_cast<short>(v);
    p = end + 1;
    while (*p == ' ' || *p == '\t')
        ++p;
    size_t n = std::strcspn(p, " \t");
    if (n == 0)
        return false;
    *sortlen = n;
    // At most two characters are copied and the rest stays NUL, while sortlen reports the full
    // length so that the caller can reject a longer sort string.
    std::memset(sort, 0, 3);
    std::memcpy(sort, p, n < 2 ? n : 2);
    return true;
}

// Collating comparison of two strings of at most n characters through the
// country table. Characters past the field's length read as NUL.
int ctblcmp(const unsigned char *a, const unsigned char *b, int n)
{
    const unsigned char *t = db_global.country_tbl;
    // A fixed copy of the field length, because n counts down in the loop while at() still needs
    // the original bound.
    const int len = n;
    int ia = 0, ib = 0;
    auto at = [len](const unsigned char *s, int i) -> int { return i < len ? s[i] : 0; };
    auto S1 = [t](int c) -> int { return t[4 * c + 1]; };
    auto S2 = [t](int c) -> int { return t[4 * c + 2]; };
    auto SUB = [t](int c) -> int { return t[4 * c + 3]; };
    // A first sort character of 0 means the character has no mapping and sorts by its own code.
    auto P = [&](int c) -> int { return S1(c) ? S1(c) : c; };

    if (n != 0 && at(a, ia) && at(b, ib)) {
        for (;;) {
            int x = at(a, ia), y = at(b, ib);
            if (P(x) != P(y))
                return P(x) - P(y);
            // Characters with equal sort weights are separated by subsort, which decides at once,
            // before later characters are looked at.
            if (!S2(x) && !S2(y)) {
                if (SUB(x) != SUB(y))
                    return SUB(x) - SUB(y);
            } else if (!S2(x)) {
                // Here y stands for two characters, so its second sort character is matched
                // against the next character of a. If a character sorts as "ae" with subsort 1,
                // comparing "ae" with it matches 'a', then 'e', and the subsorts 0 and 1 give -1,
                // assuming 'a' and 'e' are unmapped.
                int z = at(a, ia + 1);
                if (P(z) != S2(y))
                    return P(z) - S2(y);
                ++ia;
                if (SUB(z) != SUB(y))
                    return SUB(z) - SUB(y);
            } else if (!S2(y)) {
                int z = at(b, ib + 1);
                if (S2(x) != P(z))
                    return S2(x) - P(z);
                ++ib;
                if (SUB(x) != SUB(z))
                    return SUB(x) - SUB(z);
            } else if (S2(x) != S2(y)) {
                return S2(x) - S2(y);
            }
            ++ia;
            ++ib;
            // n counts rounds, not characters: a round that matched a two-character expansion
            // moved one side forward by two.
            if (--n == 0)
                return 0;
            if (!at(a, ia))
                return at(b, ib) ? -1 : 0;
            if (!at(b, ib))
                return 1;
        }
    }
    // Reached only when n is 0 or a string is empty at the start; an empty string sorts before a
    // non-empty one.
    if (n == 0)
        return 0;
    if (at(a, ia))
        return 1;
    if (at(b, ib))
        return -1;
    return 0;
}

// Multiplies the dimensions up to the first 0: {2, 3, 0} gives 6, and a field without dimensions
// counts as one element.
int elements(const FIELD_ENTRY *fld)
{
    int n = 1;
    for (int16_t d : fld->fd_dim) {
        if (d == 0)
            break;
        n *= d;
    }
    return n;
}

int ndims(const FIELD_ENTRY *fld)
{
    int n = 0;
    while (n < 3 && fld->fd_dim[n] != 0)
        ++n;
    return n;
}

template <typename T> int cmp_num(const void *a, const void *b, int count, size_t stride)
{
    auto *pa = static_cast<const char *>(a);
    auto *pb = static_cast<const char *>(b);
    for (int i = 0; i < count; ++i) {
        T x, y;
        // Copying avoids reading through a pointer that may not be aligned for T. The first
        // unequal element decides.
        std::memcpy(&x, pa + i * stride, sizeof x);
        std::memcpy(&y, pb + i * stride, sizeof y);
        if (x < y)
            return -1;
        if (x > y)
            return 1;
    }
    return 0;
}

} // namespace

// Reads quarry.ctb from the country-table directory; a missing file is not an error.
int ctb_init()
{
    char path[FILENMLEN + 16];
    // No separator is added, so ctbpath must already end with one unless it is empty.
    std::strcpy(path, db_global.ctbpath);
    std::strcat(path, "quarry.ctb");
    FdGuard fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return db_status = S_OKAY;
    CtbReader rd{fd.get()};
    char line[CTB_LINE + 1];
    db_status = S_OKAY;
    // An empty line ends the reading just as the end of the file does.
    while (rd.line(line) && line[0] != '\0') {
        if (std::strcmp(line, "ignorecase") == 0) {
            if (dt_on_opt(IGNORECASE, nullptr) != S_OKAY)
                break;
            continue;
        }
        unsigned char in, out;
        short sub;
        char sort[3];
        size_t sortlen;
        // The length test catches sort strings that parse_line had to shorten. Entries set by
        // earlier lines stay in the table.
        if (!parse_line(line, &in, &out, &sub, sort, &sortlen) || sortlen > 2) {
            dberr_code(S_INVSORT, 391);
            break;
        }
        // The table is created at the first mapping line, and a table that is already active is
        // extended instead of replaced.
        if (!db_global.ctbl_activ && ctbl_alloc() != S_OKAY)
            break;
        set_entry(in, out, sort, static_cast<unsigned char>(sub & 0xFF));
    }
    fd.close();
    return db_status;
}

int dt_mapchar(unsigned char inchar, unsigned char outchar, const char *sortstr, unsigned char subsort,
               DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    // Same limit as for lines of the table file. An empty string is accepted and leaves the
    // character sorting by its own code.
    if (std::strlen(sortstr) > 2)
        return dberr_code(S_INVSORT, 391);
    if (!db_global.ctbl_activ && ctbl_alloc() != S_OKAY)
        return db_status;
    set_entry(inchar, outchar, sortstr, subsort);
    return db_status = S_OKAY;
}

// Makes an empty country table (every entry 0) for the active task.
int ctbl_alloc()
{
    auto *p = static_cast<unsigned char *>(d_calloc(1, CTBLEN));
    if (!p)
        return dberr_code(S_NOMEMORY, 392);
    // The old table is released only after the new allocation succeeded, so running out of memory
    // leaves the current table in use.
    d_free(&db_global.country_tbl);
    db_global.country_tbl = p;
    db_global.ctbl_activ = 1;
    ++db_epoch;
    return db_status = S_OKAY;
}

// Afterwards fldcmp compares strings with strncmp, and the next dt_mapchar call starts from an
// empty table.
void ctbl_free()
{
    d_free(&db_global.country_tbl);
    db_global.ctbl_activ = 0;
    ++db_epoch;
}

int SHORTcmp(const void *a, const void *b) { return get16(a) - get16(b); }

// Orders by the file number in the high bits, then by the part under ADDRMASK. That part is
// compared rather than subtracted, since an unsigned difference would wrap.
int ADDRcmp(const void *a, const void *b)
{
    auto x = static_cast<uint32_t>(get32(a)), y = static_cast<uint32_t>(get32(b));
    int fx = static_cast<int>(x >> FILESHIFT), fy = static_cast<int>(y >> FILESHIFT);
    if (fx != fy)
        return fx - fy;
    uint32_t sx = x & ADDRMASK, sy = y & ADDRMASK;
    return sx < sy ? -1 : sx > sy ? 1 : 0;
}

// Compares two values of a field by its type: negative, 0 or positive.
int fldcmp(const FIELD_ENTRY *fld, const void *a, const void *b)
{
    auto *ua = static_cast<const unsigned char *>(a);
    auto *ub = static_cast<const unsigned char *>(b);
    int len = fld->fd_len;
    int cnt = elements(fld);
    bool uns = (fld->fd_flags & UNSIGNEDFLD) != 0;
    switch (fld->fd_type) {
    case CHARACTER: {
        int nd = ndims(fld);
        // Signedness matters from 0x80 up: 0xE4 against 'a' gives 228 - 97 = 131 when unsigned,
        // but -28 - 97 = -125 when signed.
        if (nd == 0)
            return uns ? static_cast<int>(ua[0]) - static_cast<int>(ub[0])
                       : static_cast<int>(static_cast<signed char>(ua[0])) - static_cast<signed char>(ub[0]);
        if (nd == 1) {
            if (db_global.ctbl_activ && db_global.country_tbl)
                return ctblcmp(ua, ub, len);
            return std::strncmp(static_cast<const char *>(a), static_cast<const char *>(b), static_cast<size_t>(len));
        }
        // With two or more dimensions the whole array is compared as raw bytes, so bytes after a
        // NUL count too and the country table is not used.
        return std::memcmp(a, b, static_cast<size_t>(len));
    }
    case SHORTINT:
        return uns ? cmp_num<uint16_t>(a, b, cnt, 2) : cmp_num<int16_t>(a, b, cnt, 2);
    case REGINT:
    case LONGINT:
        return uns ? cmp_num<uint32_t>(a, b, cnt, 4) : cmp_num<int32_t>(a, b, cnt, 4);
    case FLOAT:
        return cmp_num<float>(a, b, cnt, 4);
    case DOUBLE:
        return cmp_num<double>(a, b, cnt, 8);
    case DBADDR:
        for (int i = 0; i < cnt; ++i)
            if (int r = ADDRcmp(ua + 4 * i, ub + 4 * i))
                return r;
        return 0;
    // Compares element by element, and within each element member by member in field-table order.
    // The members are the entries directly after fld that carry STRUCTFLD, so fld must point into
    // field_table.
    case GROUPED: {
        int esize = cnt ? len / cnt : len;
        const FIELD_ENTRY *end = db_global.field_table + db_global.size_fd;
        for (int e = 0; e < cnt; ++e) {
            for (const FIELD_ENTRY *m = fld + 1; m < end && (m->fd_flags & STRUCTFLD); ++m) {
                if (m->fd_type == GROUPED)
                    continue; // its members follow and are compared in turn
                // Member positions are taken relative to the group. With 3 elements in 24 bytes, a
                // member 4 bytes into the group has offset 2 * 8 + 4 = 20 in the last element.
                int off = e * esize + (m->fd_ptr - fld->fd_ptr);
                if (int r = fldcmp(m, ua + off, ub + off))
                    return r;
            }
        }
        return 0;
    }
    case COMKEY: {
        int fno = static_cast<int>(fld - db_global.field_table);
        // For a compound key, fd_ptr is the index of its first key_table entry, and its parts are
        // the consecutive entries with the same kt_key. Their order sets the precedence, and
        // kt_ptr locates each part inside the key value.
        for (int k = fld->fd_ptr; k < db_global.size_kt && db_global.key_table[k].kt_key == fno; ++k) {
            const KEY_ENTRY &ke = db_global.key_table[k];
            if (int r = fldcmp(&db_global.field_table[ke.kt_field], ua + ke.kt_ptr, ub + ke.kt_ptr))
                return r;
        }
        return 0;
    }
    default:
        return std::memcmp(a, b, static_cast<size_t>(len));
    }
}
