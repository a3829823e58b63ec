// Storage pool map stand-in: "poolmap=" mount options and pathname translation.
#include "lib/platform/poolmap.h"

#include <string.h>

#include <string_view>
#include <vector>

namespace {

// Matched as a prefix with its "=", so a bare "poolmap" is passed over like other options.
constexpr std::string_view OPTION = "poolmap=";

// A copy of text in area, NUL-terminated; NULL when the area is exhausted.
char *area_copy(stg_area_t area, std::string_view text)
{
    // The extra byte is for the NUL: text is a slice of a longer string and has no terminator of
    // its own.
    char *p = static_cast<char *>(stg_alloc(area, (int)text.size() + 1));
    if (p != nullptr) {
        memcpy(p, text.data(), text.size());
        p[text.size()] = '\0';
    }
    return p;
}

// Splits the entries of one "poolmap=" value; false for a malformed entry.
bool split_entries(std::string_view value, std::vector<std::pair<std::string_view, std::string_view>> *out)
{
    // "a:/x;b:/y" gives two entries. A trailing ";" leaves nothing to read and is accepted, but
    // ";;" yields an empty entry, which has no colon and fails.
    while (!value.empty()) {
        const size_t semi = value.find(';');
        const std::string_view entry = value.substr(0, semi);
        value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
        // The first colon divides the entry, so a directory may hold colons but a pool name
        // cannot.
        const size_t colon = entry.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return false;
        const std::string_view pool = entry.substr(0, colon), dir = entry.substr(colon + 1);
        if (pool.find('/') != std::string_view::npos || dir.empty() || dir[0] != '/')
            return false;
        out->emplace_back(pool, dir);
    }
    return true;
}

} // namespace

tbs_status_t poolmap_crack_mntopts(stg_area_t area, const char *mntopts, poolmap_t **map)
{
    *map = nullptr;
    // These views point into mntopts; only the copies made in area below outlast the call.
    std::vector<std::pair<std::string_view, std::string_view>> found;
    std::string_view rest = mntopts != nullptr ? mntopts : "";
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view opt = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // Entries of a repeated option add to the same list. Commas are cut first, so a directory
        // cannot contain one: "poolmap=p:/a,b" maps p to "/a" and ignores "b".
        if (opt.substr(0, OPTION.size()) == OPTION && !split_entries(opt.substr(OPTION.size()), &found))
            return TBS_ST_EINVAL;
    }
    auto *m = static_cast<poolmap_t *>(stg_alloc(area, (int)sizeof(poolmap_t)));
    if (m == nullptr)
        return TBS_ST_ENOMEM;
    m->count = (int)found.size();
    m->entries = nullptr;
    if (!found.empty()) {
        m->entries = static_cast<poolmap_entry_t *>(stg_alloc(area, (int)(found.size() * sizeof(poolmap_entry_t))));
        if (m->entries == nullptr)
            return TBS_ST_ENOMEM;
        for (size_t i = 0; i < found.size(); i++) {
            m->entries[i].pool = area_copy(area, found[i].first);
            m->entries[i].dir = area_copy(area, found[i].second);
            if (m->entries[i].pool == nullptr || m->entries[i].dir == nullptr)
                return TBS_ST_ENOMEM;
        }
    }
    *map = m;
    return 0;
}

namespace {

// The directory of pool followed by tail into out; "" when pool is not mapped.
tbs_status_t translate(const poolmap_t *map, std::string_view pool, std::string_view tail, size_t size, char *out)
{
    // Emptied before the search, so an unmapped pool and a result that is too long both leave "".
    if (size > 0)
        out[0] = '\0';
    if (map == nullptr || pool.empty())
        return 0;
    // With duplicate pool names the earliest entry wins.
    for (int i = 0; i < map->count; i++) {
        const poolmap_entry_t &e = map->entries[i];
        if (pool != e.pool)
            continue;
        const size_t dlen = strlen(e.dir);
        // "/srv/p" with tail "/a/b" needs 6 + 4 + 1 = 11 bytes, so size 10 is refused. This also
        // stops a match from writing when size is 0.
        if (dlen + tail.size() + 1 > size)
            return TBS_ST_ENAMETOOLONG;
        memcpy(out, e.dir, dlen);
        if (!tail.empty())
            memcpy(out + dlen, tail.data(), tail.size());
        out[dlen + tail.size()] = '\0';
        return 0;
    }
    return 0;
}

} // namespace

tbs_status_t poolmap_translate_pathname(const poolmap_t *map, const char *pname, size_t size, char *out)
{
    std::string_view p = pname != nullptr ? pname : "";
    // Leading slashes are dropped, so "//p/a" and "p/a" translate alike.
    while (!p.empty() && p[0] == '/')
        p.remove_prefix(1);
    const size_t slash = p.find('/');
    // The tail keeps its slash, which joins it to the directory: "/p/a" splits into "p" and "/a".
    const std::string_view tail = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
    return translate(map, p.substr(0, slash), tail, size, out);
}

tbs_status_t poolmap_translate_poolname(const poolmap_t *map, const char *pool, size_t size, char *out)
{
    // The name is compared whole, with no slashes stripped, so "/p" is never mapped.
    return translate(map, pool != nullptr ? pool : "", std::string_view(), size, out);
}
