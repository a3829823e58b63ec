// Wildcard patterns: compiler, matcher and expansion over directories.
//
// The matcher walks the compiled bytes directly. Only "*" and "..." branch;
// a pattern with two or more of them keeps a bit per (pattern offset, name
// offset) of the branch points already known to fail, so no pair is tried
// twice and the time stays within the product of the two lengths.
#include "lib/ks/mem/wild.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/ks/cred/sysutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/strutl.h"

namespace {

// Turns wildcard text into a compact byte form, tests names against that form, and expands a text
// into the paths on disk that fit it. wild_glob_ext cuts the text into words for expand_word,
// which resolves "~", checks the syntax and splits a word with wildcards at "/". glob_t::walk then
// follows the components, compiling them as it reaches them and running wild_match over directory
// entries. Results gather in one glob_t, and the caller gets a string only when no word failed. A
// pattern must be compiled before it is matched, since the matcher reads code bytes and not raw
// wildcards.
constexpr unsigned char CODE = WILD_CODE;
// Bytes at the end of the caller's buffer that stay unused: size 10 leaves a limit of 6, five
// pattern bytes and the NUL.
constexpr int HELD_BACK = 4;
constexpr int MAX_COMPONENT = 1023;
constexpr int COMPONENT_BUF = 2048;
constexpr int MAX_USER_NAME = 255;
constexpr int PATH_BUF = 1024;

bool multibyte(void) { return MB_CUR_MAX > 1; }

// Bytes of the character at s (1 for a byte that is not a valid character).
int char_len(const char *s, size_t max)
{
    if (!multibyte()) return 1;
    int n = strutl_mblen(s, max);
    return n > 0 ? n : 1;
}

// The tests stop at the first byte that differs, so a short string is not read past its NUL.
// "...x" and "...." fail here and stay ordinary text.
bool starts_any_levels(const char *p) { return p[0] == '.' && p[1] == '.' && p[2] == '.' && (p[3] == '/' || p[3] == '\0'); }

} // namespace

// Copies the pattern in one pass, replacing wildcards by two-byte codes: "a*b" becomes 'a', 0x01,
// 0x02, 'b' and NUL, so the result is 5. An error return leaves *has_wildcards untouched and buf
// without its terminator.
int wild_compile_pattern(const char *pattern, int size, char *buf, int *has_wildcards)
{
    const int limit = size - HELD_BACK; // bytes usable, the NUL included
    int o = 0;
    bool has = false;
    bool in_set = false;
    auto room = [&](int n) { return o + n <= limit - 1; };
    auto put_code = [&](unsigned char code) -> bool {
        if (!room(2)) return false;
        buf[o++] = (char)CODE;
        buf[o++] = (char)code;
        return true;
    };
    auto put_bytes = [&](const char *s, int n) -> bool {
        if (!room(n)) return false;
        memcpy(buf + o, s, (size_t)n);
        o += n;
        return true;
    };
    // "/" outside a set, followed perhaps by "..." at a component's end.
    auto put_slash = [&](const char **pp) -> bool {
        if (!put_bytes("/", 1)) return false;
        // "dir/.../x" becomes "dir/", the pair 0x01 0x05 and then "/x". The slash behind "..." is
        // left for the main loop, whose next put_slash can then see another "..." after it.
        if (starts_any_levels(*pp)) {
            if (!put_code(WILD_ANY_LEVELS)) return false;
            *pp += 3;
            has = true;
        }
        return true;
    };

    const char *p = pattern;
    // A leading "..." has no slash before it, so put_slash would not notice it.
    if (starts_any_levels(p)) {
        if (!put_code(WILD_ANY_LEVELS)) return WILD_NO_ROOM;
        p += 3;
        has = true;
    }
    while (*p != '\0') {
        const size_t rest = strlen(p);
        if (*p == '\\') {
            // A backslash at the very end has nothing to escape and is kept as an ordinary byte.
            if (p[1] == '\0') {
                if (!put_bytes(p, 1)) return WILD_NO_ROOM;
                p++;
                continue;
            }
            // The character is stored without its backslash. The matcher reacts to the code byte
            // alone, so a bare "*" in buf is literal; inside a set the same step lets "[" and "]"
            // be members.
            p++;
            const int cl = char_len(p, strlen(p));
            if ((unsigned char)*p == CODE) {
                if (in_set) return WILD_BAD_SYNTAX; // a set cannot hold the code byte
                if (!put_code(WILD_LITERAL_CODE)) return WILD_NO_ROOM;
                p++;
            } else if (*p == '/' && !in_set) {
                // An escaped slash outside a set is still a separator, and "..." after it is
                // recognized as usual.
                p++;
                if (!put_slash(&p)) return WILD_NO_ROOM;
            } else {
                if (!put_bytes(p, cl)) return WILD_NO_ROOM;
                p += cl;
            }
            continue;
        }
        if (in_set) {
            if (*p == '[') return WILD_BAD_SYNTAX;
            if (*p == ']') {
                // A single code byte closes the set, with no second byte behind it, so scans of
                // the compiled form must step over it alone. "[]" gives a set without members,
                // which matches no character.
                if (!put_bytes("\x01", 1)) return WILD_NO_ROOM;
                in_set = false;
                p++;
                continue;
            }
            // As a member, the code byte would be taken for the end of the set.
            if ((unsigned char)*p == CODE) return WILD_BAD_SYNTAX;
            const int cl = char_len(p, rest);
            if (!put_bytes(p, cl)) return WILD_NO_ROOM;
            p += cl;
            continue;
        }
        switch (*p) {
        case '*':
            if (!put_code(WILD_ANY_STRING)) return WILD_NO_ROOM;
            has = true;
            p++;
            break;
        case '?':
            if (!put_code(WILD_ANY_CHAR)) return WILD_NO_ROOM;
            has = true;
            p++;
            break;
        case '[':
            if (!put_code(WILD_SET)) return WILD_NO_ROOM;
            has = true;
            in_set = true;
            p++;
            break;
        case ']':
            return WILD_BAD_SYNTAX;
        case '/':
            p++;
            if (!put_slash(&p)) return WILD_NO_ROOM;
            break;
        default:
            if ((unsigned char)*p == CODE) {
                if (!put_code(WILD_LITERAL_CODE)) return WILD_NO_ROOM;
                p++;
            } else {
                const int cl = char_len(p, rest);
                if (!put_bytes(p, cl)) return WILD_NO_ROOM;
                p += cl;
            }
            break;
        }
    }
    if (in_set) return WILD_BAD_SYNTAX;
    // The put helpers already keep a byte for the NUL. This catches a buffer too small for even an
    // empty result, such as size 4, where limit is 0.
    if (o + 1 > limit) return WILD_NO_ROOM;
    buf[o++] = '\0';
    if (has_wildcards != nullptr) *has_wildcards = has ? 1 : 0;
    return o;
}

namespace {

// The state of one wild_match call: p is a byte offset into pat, n one into name. The fields stay
// fixed while matching runs, apart from the memo bits, so the answer for a pair (p, n) does not
// change and a failure may be remembered.
struct matcher_t {
    const unsigned char *pat;
    const unsigned char *name;
    int nlen;
    bool path;
    bool mb;
    uint8_t *memo; // failed branch points, NULL when the pattern branches at most once
    int stride;

    bool failed(int p, int n) const
    {
        if (memo == nullptr) return false;
        // One row of stride bits per pattern offset. For a name of 4 bytes stride is 5, so p 3 and
        // n 2 give bit 17, which is bit 1 of byte 2.
        const long bit = (long)p * stride + n;
        return (memo[bit >> 3] >> (bit & 7)) & 1;
    }
    void mark(int p, int n)
    {
        if (memo == nullptr) return;
        const long bit = (long)p * stride + n;
        memo[bit >> 3] |= (uint8_t)(1u << (bit & 7));
    }
    int name_char(int n) const
    {
        if (!mb) return 1;
        int l = strutl_mblen(reinterpret_cast<const char *>(name + n), (size_t)(nlen - n));
        return l > 0 ? l : 1;
    }
    // The rest of the pattern matches an empty name: "*" and "..." codes,
    // and in path mode "/" runs that end the pattern or lead to "...".
    bool rest_empty(int p) const
    {
        for (;;) {
            if (pat[p] == '\0') return true;
            if (pat[p] == CODE && (pat[p + 1] == WILD_ANY_STRING || pat[p + 1] == WILD_ANY_LEVELS)) {
                p += 2;
                continue;
            }
            if (path && pat[p] == '/') {
                while (pat[p] == '/') p++;
                if (pat[p] == '\0') return true;
                if (pat[p] == CODE && pat[p + 1] == WILD_ANY_LEVELS) continue;
            }
            return false;
        }
    }
    bool set_has(int q, int e, int n, int cl) const;
    bool match(int p, int n);
};

// Wide character of a short byte run, or -1.
long wide_of(const unsigned char *s, int len)
{
    wchar_t wc;
    mbstate_t st{};
    size_t r = mbrtowc(&wc, reinterpret_cast<const char *>(s), (size_t)len, &st);
    return (r == (size_t)-1 || r == (size_t)-2) ? -1 : (long)wc;
}

bool collates_between(long lo, long c, long hi)
{
    // wcscoll compares strings, so each character becomes a string of one. The order is the
    // locale's collation and may differ from the order of the character codes.
    wchar_t a[2] = {(wchar_t)lo, 0}, b[2] = {(wchar_t)c, 0}, z[2] = {(wchar_t)hi, 0};
    return wcscoll(a, b) <= 0 && wcscoll(b, z) <= 0;
}

// Members are pat[q..e); the name's character is name[n..n+cl).
bool matcher_t::set_has(int q, int e, int n, int cl) const
{
    const unsigned char *c = name + n;
    int i = q;
    bool first = true;
    int prev = -1, prev_len = 0;
    auto mlen = [&](int at) {
        if (!mb) return 1;
        int l = strutl_mblen(reinterpret_cast<const char *>(pat + at), (size_t)(e - at));
        return l > 0 ? l : 1;
    };
    while (i < e) {
        const int ml = mlen(i);
        // A "-" forms a range only between two members. As the first or last member, or right
        // after a range, it is an ordinary character: "[a-c-e]" holds a to c, "-" and e.
        if (pat[i] == '-' && ml == 1 && !first && prev >= 0 && i + 1 < e) {
            const int hi = i + 1, hl = mlen(hi);
            if (!mb) {
                // The low end was already compared as a plain member one step earlier, so "[z-a]"
                // still matches "z" although the range itself holds nothing.
                if (pat[prev] <= c[0] && c[0] <= pat[hi]) return true;
            } else {
                long lo_w = wide_of(pat + prev, prev_len), hi_w = wide_of(pat + hi, hl), c_w = wide_of(c, cl);
                if (lo_w >= 0 && hi_w >= 0 && c_w >= 0 && collates_between(lo_w, c_w, hi_w)) return true;
            }
            i = hi + hl;
            prev = -1;
            first = false;
            continue;
        }
        if (ml == cl && memcmp(pat + i, c, (size_t)cl) == 0) return true;
        prev = i;
        prev_len = ml;
        i += ml;
        first = false;
    }
    return false;
}

// Advances through both strings in a loop and recurses only at "*" and "...". The recursive call
// covers the whole rest of the pattern, so a branch returns its answer at once and does not resume
// the loop.
bool matcher_t::match(int p, int n)
{
    for (;;) {
        const unsigned char c = pat[p];
        if (c == '\0') {
            if (n == nlen) return true;
            if (!path) return false;
            for (int k = n; k < nlen; k++)
                if (name[k] != '/') return false;
            return true; // trailing slashes of the name
        }
        // Guards the cases below, which read name[n] as a real character. What is left of the
        // pattern can match only if it may stand for nothing.
        if (n == nlen) return rest_empty(p);
        if (c == CODE) {
            switch (pat[p + 1]) {
            case WILD_LITERAL_CODE:
                if (name[n] != CODE) return false;
                p += 2;
                n++;
                continue;
            case WILD_ANY_CHAR:
                n += name_char(n);
                p += 2;
                continue;
            case WILD_SET: {
                const int q = p + 2;
                int e = q;
                while (pat[e] != CODE && pat[e] != '\0') e++;
                const int cl = name_char(n);
                if (!set_has(q, e, n, cl)) return false;
                // For a set without its closing byte the scan ends on the NUL, and p must stay
                // there so that the loop sees the end.
                p = pat[e] == CODE ? e + 1 : e;
                n += cl;
                continue;
            }
            case WILD_ANY_STRING: {
                if (failed(p, n)) return false;
                const int q = p + 2;
                int lim = nlen;
                if (path) {
                    const void *s = memchr(name + n, '/', (size_t)(nlen - n));
                    if (s != nullptr) lim = (int)(static_cast<const unsigned char *>(s) - name);
                }
                // A literal next character narrows the positions worth trying.
                const bool lit = pat[q] != '\0' && pat[q] != CODE && !(path && pat[q] == '/');
                for (int k = n; k <= lim; k++) {
                    if (lit && (k == nlen || name[k] != pat[q])) continue;
                    if (match(q, k)) return true;
                }
                mark(p, n);
                return false;
            }
            case WILD_ANY_LEVELS: {
                if (failed(p, n)) return false;
                // Slashes after "..." are skipped, so the rest is tried at the start of a level:
                // here for no level at all, then behind each "/" of the name. For "a/.../c"
                // against "a/b/c" the rest is "c"; it fails at "b/c" and matches at offset 4.
                int q = p + 2;
                while (pat[q] == '/') q++;
                if (match(q, n)) return true;
                for (int k = n; k < nlen; k++)
                    if (name[k] == '/' && match(q, k + 1)) return true;
                // Lets a final "..." swallow the whole name: in "a/..." against "a/b" no slash
                // follows "b", so the loop above finds nothing.
                if (rest_empty(q)) return true; // every remaining level dropped
                mark(p, n);
                return false;
            }
            default:
                return false; // not a compiled pattern
            }
        }
        if (path && c == '/') {
            if (name[n] != '/') return false;
            while (pat[p] == '/') p++;
            while (n < nlen && name[n] == '/') n++;
            if (n == nlen && pat[p] == CODE && pat[p + 1] == WILD_ANY_STRING) return false;
            continue;
        }
        if (name[n] != c) return false;
        p++;
        n++;
    }
}

} // namespace

int wild_match(const char *compiled, const char *name, int path_mode)
{
    if (compiled == nullptr || name == nullptr) return 0;
    matcher_t m;
    m.pat = reinterpret_cast<const unsigned char *>(compiled);
    m.name = reinterpret_cast<const unsigned char *>(name);
    m.nlen = (int)strlen(name);
    m.path = path_mode != 0;
    m.mb = multibyte();
    m.memo = nullptr;
    m.stride = m.nlen + 1;
    int branches = 0;
    const int plen = (int)strlen(compiled);
    for (int p = 0; p < plen;) {
        if (m.pat[p] != CODE) {
            p++;
        } else if (m.pat[p + 1] == WILD_SET) {
            // Members and the closing byte are passed over here. Otherwise the closing byte and
            // the character behind it would be read as a code pair and could be counted as a
            // branch.
            for (p += 2; p < plen && m.pat[p] != CODE; p++) {
            }
            if (p < plen) p++;
        } else {
            if (m.pat[p + 1] == WILD_ANY_STRING || m.pat[p + 1] == WILD_ANY_LEVELS) branches++;
            p += m.pat[p + 1] != '\0' ? 2 : 1;
        }
    }
    // Holds 4096 bits. A compiled length of 20 and a name of 100 bytes need 21 * 101 = 2121 bits,
    // or 266 bytes, so no heap is used.
    uint8_t small[512];
    std::unique_ptr<uint8_t[]> big;
    // A lone branch point is entered at most once, so there is nothing to remember for it.
    if (branches >= 2) {
        const size_t bytes = ((size_t)(plen + 1) * (size_t)m.stride + 7) / 8;
        if (bytes <= sizeof small) {
            m.memo = small;
        } else {
            big.reset(new (std::nothrow) uint8_t[bytes]);
            m.memo = big.get(); // without memory: plain back-tracking
        }
        if (m.memo != nullptr) memset(m.memo, 0, bytes);
    }
    return m.match(0, 0) ? 1 : 0;
}

int wild_is_any_pat(const char *compiled)
{
    return compiled != nullptr && (unsigned char)compiled[0] == CODE && compiled[1] == WILD_ANY_STRING &&
                   compiled[2] == '\0'
               ? 1
               : 0;
}

int wild_contains_wildcard_symbols(const char *text)
{
    if (text == nullptr) return 0;
    // Looks at the raw text without regard to escapes or quotes, so an escaped "*" also gives 1.
    if (strpbrk(text, "[?*~") != nullptr) return 1;
    return strstr(text, "...") != nullptr ? 1 : 0;
}

// --- Expansion ---------------------------------------------------------------------

namespace {

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};

// A path as it goes into the result: double quotes escaped, and the whole
// enclosed in double quotes when it holds white space.
std::string transform_string(const std::string &path)
{
    std::string s;
    bool blank = false;
    for (char c : path) {
        if (c == '"') s += '\\';
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') blank = true;
        s += c;
    }
    return blank ? "\"" + s + "\"" : s;
}

std::string join(const std::string &path, const std::string &leaf)
{
    // Keeps results relative to the current directory free of a leading "./".
    if (path == ".") return leaf;
    if (!path.empty() && path.back() == '/') return path + leaf;
    return path + "/" + leaf;
}

bool lexists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a link whose target is gone still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// The literal text of a compiled pattern without wildcards.
std::string literal_of(const char *compiled)
{
    std::string s;
    for (const char *p = compiled; *p != '\0'; p++) {
        if ((unsigned char)*p == CODE && p[1] == WILD_LITERAL_CODE) p++;
        s += *p;
    }
    return s;
}

// Collects the output of all words. added counts only paths found by the walk, which lets
// expand_word tell a pattern without matches from words that were merely copied.
struct glob_t {
    std::string result;
    int added = 0;

    // A path found by the walk.
    void add(const std::string &path)
    {
        take(transform_string(path));
        added++;
    }
    // A word taken as it is.
    void take(const std::string &word)
    {
        if (!result.empty()) result += ' ';
        result += word;
    }
    int walk(std::string path, const std::vector<std::string> &comps, size_t i, int depth);
};

bool hard_error(int r) { return r == WILD_BAD_SYNTAX || r == WILD_NO_ROOM; }

// Appends literal components to path without looking at the disk, stops at the first wildcard
// component, lists that directory and recurses into the matches. depth is 0 until a listed
// directory has been entered.
int glob_t::walk(std::string path, const std::vector<std::string> &comps, size_t i, int depth)
{
    char compiled[COMPONENT_BUF];
    bool dots = false;
    for (;; i++) {
        if (i == comps.size()) {
            if (lexists(path)) add(path);
            return WILD_OK;
        }
        const std::string &c = comps[i];
        if ((int)c.size() > MAX_COMPONENT) return WILD_NO_ROOM;
        if (c == "...") {
            dots = true;
            if (i + 1 < comps.size()) {
                // "..." may stand for no level, so the components behind it are first tried right
                // here. A missing directory in that trial is ignored. Control then goes on with
                // "..." as a wildcard component that matches any name.
                const int r = walk(path, comps, i + 1, depth);
                if (hard_error(r)) return r;
            } else if (lexists(path)) {
                add(path);
            }
        }
        int has = 0;
        if (wild_compile_pattern(c.c_str(), sizeof compiled, compiled, &has) < 0) return WILD_BAD_SYNTAX;
        if (has) break;
        path = join(path, literal_of(compiled));
        if (i + 1 == comps.size()) {
            if (lexists(path)) add(path);
            return WILD_OK;
        }
    }
    const bool last = i + 1 == comps.size();
    // "..." begins with a dot as well, so it also descends into hidden directories, while "*"
    // passes over hidden names.
    const bool show_dot = comps[i][0] == '.';
    std::vector<std::string> names;
    {
        std::unique_ptr<DIR, dir_closer> d(opendir(path.empty() ? "." : path.c_str()));
        // The directory is closed at the end of this block, before any recursion, so a deep tree
        // does not hold one open per level. Failing to open is an error only at depth 0; further
        // down it just yields no match.
        if (!d) return depth == 0 ? WILD_NO_DIR : WILD_OK;
        struct dirent *e;
        while ((e = readdir(d.get())) != nullptr) {
            const char *n = e->d_name;
            if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0) continue;
            if (n[0] == '.' && !show_dot) continue;
            if (!wild_match(compiled, n, 1)) continue;
            if ((int)names.size() >= WILD_MAX_DIR_MATCHES) return WILD_NO_ROOM;
            names.emplace_back(n);
        }
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        const std::string ep = join(path, n);
        struct stat st;
        if (stat(ep.c_str(), &st) != 0) {
            // stat fails for a link without a target. The name still matches as a last component,
            // but there is nothing to descend into.
            if (last && !dots) add(ep);
            continue;
        }
        int r = WILD_OK;
        if (!dots) {
            if (last)
                add(ep);
            else if (S_ISDIR(st.st_mode))
                r = walk(ep, comps, i + 1, depth + 1);
        } else if (S_ISDIR(st.st_mode)) {
            struct stat lst;
            const bool link = lstat(ep.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
            // Passing i keeps "..." active for the next level. Through a symbolic link i + 1 is
            // passed instead, so "..." ends there and a link back to a parent cannot make the walk
            // circle.
            r = walk(ep, comps, link ? i + 1 : i, depth + 1);
        }
        if (hard_error(r)) return r;
    }
    return WILD_OK;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Expands one word into g; a status.
int expand_word(std::string word, const char *dir, const char *root, glob_t &g)
{
    if (word[0] == '~') {
        const size_t slash = word.find('/');
        // For "~user/x" the slash is at 5, so four characters from offset 1 give "user", and "/x"
        // is later put behind the home directory. "~" or "~/x" leaves the name empty and means the
        // current login.
        std::string user = word.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        if ((int)user.size() > MAX_USER_NAME) return WILD_NO_ROOM;
        if (user.empty()) {
            const char *login = sysutl_myloginname();
            if (login == nullptr) return WILD_NO_HOME;
            user = login;
        }
        char home[PATH_BUF];
        if (!sysutl_get_homedir(user.c_str(), sizeof home, home)) return WILD_NO_HOME;
        word = std::string(home) + (slash == std::string::npos ? std::string() : word.substr(slash));
    }
    if (word[0] == '\'' || word[0] == '"') {
        g.take(word);
        return WILD_OK;
    }
    // A pattern byte compiles to at most two bytes, so this always has room. The result serves
    // only to check the syntax and detect wildcards, as walk compiles the components again.
    std::vector<char> compiled(word.size() * 2 + 2050);
    int has = 0;
    const int r = wild_compile_pattern(word.c_str(), (int)compiled.size(), compiled.data(), &has);
    if (r < 0) return r;
    if (!has) {
        // Without wildcards the word is kept as written, backslashes included, and need not exist
        // on disk.
        g.take(word);
        return WILD_OK;
    }
    std::vector<std::string> comps;
    for (size_t s = 0; s < word.size();) {
        size_t e = word.find('/', s);
        if (e == std::string::npos) e = word.size();
        // Empty pieces are dropped, so "a//b" gives "a" and "b".
        if (e > s) comps.push_back(word.substr(s, e - s));
        s = e + 1;
    }
    std::string start;
    if (word[0] == '/')
        start = (root != nullptr && root[0] != '\0') ? root : "/";
    else
        start = (dir != nullptr && dir[0] != '\0') ? dir : ".";
    const int before = g.added;
    const int w = g.walk(start, comps, 0, 0);
    if (w != WILD_OK) return w;
    return g.added == before ? WILD_NO_MATCH : WILD_OK;
}

} // namespace

int wild_glob_ext(const char *text, const char *dir, const char *root, int words, char **result)
{
    *result = nullptr;
    glob_t g;
    const char *p = text != nullptr ? text : "";
    for (;;) {
        while (is_blank(*p)) p++;
        if (*p == '\0') break;
        const char *s = p;
        if (words) {
            char quote = 0;
            int backslashes = 0;
            for (; *p != '\0'; p++) {
                if (quote == 0 && is_blank(*p)) break;
                // A quote after an odd number of backslashes is escaped and neither opens nor
                // closes a section; after two backslashes it counts.
                if ((*p == '\'' || *p == '"') && backslashes % 2 == 0) {
                    if (quote == 0)
                        quote = *p;
                    else if (quote == *p)
                        quote = 0;
                }
                backslashes = *p == '\\' ? backslashes + 1 : 0;
            }
        } else {
            // The single word runs to the end of the text, trailing blanks included.
            p += strlen(p);
        }
        const int r = expand_word(std::string(s, (size_t)(p - s)), dir, root, g);
        // One failing word discards the paths already gathered for earlier words.
        if (r != WILD_OK) return r;
    }
    *result = stg_strdup(g.result.c_str());
    // Text that is NULL or holds only blanks gives an empty string and WILD_OK.
    return *result != nullptr ? WILD_OK : WILD_NO_ROOM;
}

int wild_glob(const char *text, const char *dir, const char *root, char **result)
{
    return wild_glob_ext(text, dir, root, 1, result);
}

int wild_glob_single(const char *text, const char *dir, const char *root, char **result)
{
    return wild_glob_ext(text, dir, root, 0, result);
}
