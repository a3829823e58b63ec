// Search paths and pattern resolution: finding files the way a shell finds
// a command.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/mem/stg.h"
#include "lib/ks/mem/wild.h"

namespace {

constexpr size_t CANDIDATE_SIZE = 1024; // candidates hold 1023 characters
constexpr int PATTERN_SIZE = 512;       // compiled pattern
constexpr int FIRST_CAPACITY = 8;       // matches collected before the vector grows

// The elements of a search path in order, from a first element on. An
// empty element (a leading ":" or two in a row) is the current directory,
// as for a shell; a trailing ":" adds none.
struct path_walk_t {
    const char *rest; // where the next element starts; NULL past the end
    int number;       // number of the next element

    // Positions the walk at element first: false when the path ends before it.
    bool start(const char *path, int first)
    {
        rest = path;
        number = 0;
        if (path == nullptr || path[0] == '\0') return false;
        for (; number < first; number++) {
            const char *colon = strchr(rest, ':');
            if (colon == nullptr || colon[1] == '\0') return false;
            rest = colon + 1;
        }
        return true;
    }
    // The next element: false after the last.
    bool next(std::string_view *element, int *element_number)
    {
        if (rest == nullptr) return false;
        const char *colon = strchr(rest, ':');
        *element = colon != nullptr ? std::string_view(rest, (size_t)(colon - rest)) : std::string_view(rest);
        *element_number = number++;
        rest = colon != nullptr && colon[1] != '\0' ? colon + 1 : nullptr;
        if (element->empty()) *element = ".";
        return true;
    }
};

// Writes a and b (and c) into out as one text; false with errno
// ENAMETOOLONG when it does not fit size bytes with its NUL.
bool join(char *out, size_t size, std::string_view a, std::string_view b, std::string_view c = {})
{
    if (a.size() + b.size() + c.size() + 1 > size) {
        errno = ENAMETOOLONG;
        return false;
    }
    char *w = out;
    for (std::string_view piece : {a, b, c}) {
        if (piece.empty()) continue; // an empty view may have no data at all
        memcpy(w, piece.data(), piece.size());
        w += piece.size();
    }
    *w = '\0';
    return true;
}

// element + "/" (unless it ends in one) + name.
bool candidate_of(char *out, std::string_view element, const char *name)
{
    const bool slash = !element.empty() && element.back() == '/';
    return join(out, CANDIDATE_SIZE, element, slash ? "" : "/", name);
}

// The first of base, base + each extension that passes the access test,
// into out; 0, 2 when none passes, 1 with ENAMETOOLONG when a candidate or
// the result does not fit.
int first_with_ext(const char *base, int mode, const char *exts, size_t size, char *out)
{
    char cand[CANDIDATE_SIZE];
    if (!join(cand, sizeof cand, base, "")) return 1;
    const char *ext = exts;
    for (;;) {
        if (access(cand, mode) == 0) return join(out, size, cand, "") ? 0 : 1;
        if (ext == nullptr || *ext == '\0') return 2;
        const char *colon = strchr(ext, ':');
        const std::string_view e = colon != nullptr ? std::string_view(ext, (size_t)(colon - ext)) : ext;
        ext = colon != nullptr ? colon + 1 : nullptr;
        if (!join(cand, sizeof cand, base, e)) return 1;
    }
}

// The search-path walk of every path form: 0 with the first candidate that
// passes, 2 when none does. Too-long candidates and results count as misses.
int resolve_index(const char *path, const char *name, int first, int mode, const char *exts, size_t size,
                  char *out, int *found)
{
    path_walk_t walk;
    if (name == nullptr || !walk.start(path, first)) return 2;
    std::string_view element;
    int number;
    while (walk.next(&element, &number)) {
        char cand[CANDIDATE_SIZE];
        if (!candidate_of(cand, element, name)) continue;
        if (first_with_ext(cand, mode, exts, size, out) != 0) continue;
        if (found != nullptr) *found = number;
        return 0;
    }
    return 2;
}

// A growable vector of matches in the caller's area.
struct match_vector_t {
    stg_area_t area;
    char **items = nullptr;
    int count = 0, capacity = 0;

    bool add(const char *path)
    {
        char *copy = stg_area_strdup(area, path);
        if (copy == nullptr) return false;
        if (count + 1 > capacity) {
            const int want = count + 1 > 2 * capacity ? count + 1 : 2 * capacity;
            const int cap = want > FIRST_CAPACITY ? want : FIRST_CAPACITY;
            auto **grown = static_cast<char **>(stg_alloc(area, cap * (int)sizeof(char *)));
            if (grown == nullptr) {
                if (area == STG_AREA_HEAP) stg_free(copy);
                return false;
            }
            if (count > 0) memcpy(grown, items, (size_t)count * sizeof(char *));
            if (area == STG_AREA_HEAP) stg_free(items);
            items = grown;
            capacity = cap;
        }
        items[count++] = copy;
        return true;
    }
    // Frees what the heap area gave; other areas are freed whole by their owner.
    void drop()
    {
        if (area == STG_AREA_HEAP) {
            for (int i = 0; i < count; i++) stg_free(items[i]);
            stg_free(items);
        }
        items = nullptr;
        count = capacity = 0;
    }
};

bool name_matches(const char *compiled, bool wildcards, const char *pattern, const char *name)
{
    return wildcards ? wild_match(compiled, name, 0) == 1 : strcmp(name, pattern) == 0;
}

bool passes(const char *path, int mode) { return mode == -8 || access(path, mode) == 0; }

bool is_regular_file(const char *path)
{
    struct stat64 st;
    return fileutl_stat(path, 1, &st) == 0 && st.st_nlink != 0 && S_ISREG(st.st_mode);
}

} // namespace

int fileutl_resolve_symlink(const char *path, size_t size, char *out)
{
    struct stat64 st;
    if (fileutl_stat(path, 0, &st) != 0) return 1;
    if (!S_ISLNK(st.st_mode)) {
        if (size > 0) out[0] = '\0';
        return 0;
    }
    char target[CANDIDATE_SIZE];
    if (fileutl_readlink(path, target, sizeof target) < 0) return 1;
    const char *slash = strrchr(path, '/');
    if (target[0] == '/' || slash == nullptr) return join(out, size, target, "") ? 0 : 1;
    return join(out, size, std::string_view(path, (size_t)(slash - path)), "/", target) ? 0 : 1;
}

int fileutl_resolve_pathname_by_ext(const char *name, int mode, const char *exts, size_t size, char *out)
{
    if (name == nullptr) return 2;
    return first_with_ext(name, mode, exts, size, out);
}

int fileutl_resolve_pathname(const char *path, const char *name, int mode, size_t size, char *out)
{
    return resolve_index(path, name, 0, mode, nullptr, size, out, nullptr);
}

int fileutl_resolve_pathname_index(const char *path, const char *name, int first, int mode, size_t size, char *out,
                                   int *found)
{
    return resolve_index(path, name, first, mode, nullptr, size, out, found);
}

int fileutl_resolve_pathname_index_with_ext(const char *path, const char *name, int first, int mode,
                                            const char *exts, size_t size, char *out, int *found)
{
    return resolve_index(path, name, first, mode, exts, size, out, found);
}

int str_cmp(const void *a, const void *b)
{
    return strcoll(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

int fileutl_resolve_pattern_index(const char *path, const char *pattern, int first, int mode, stg_area_t area,
                                  int sort, char ***array, int *found)
{
    *array = nullptr;
    char compiled[PATTERN_SIZE];
    int wildcards = 0;
    if (pattern == nullptr) return 2;
    if (wild_compile_pattern(pattern, sizeof compiled, compiled, &wildcards) < 0) {
        errno = EINVAL;
        return 1;
    }
    path_walk_t walk;
    if (!walk.start(path, first)) return 2;
    match_vector_t matches{area};
    std::string_view element;
    int number;
    while (walk.next(&element, &number)) {
        char dir[CANDIDATE_SIZE];
        if (!join(dir, sizeof dir, element, "")) continue;
        if (is_regular_file(dir)) {
            // A file element is its own only candidate.
            char parent[CANDIDATE_SIZE], leaf[CANDIDATE_SIZE];
            if (fileutl_strip_leaf(dir, sizeof parent, parent, sizeof leaf, leaf) != 0) continue;
            if (!name_matches(compiled, wildcards, pattern, leaf) || !passes(dir, mode)) continue;
            if (!matches.add(dir)) return 1;
        } else {
            fileutl_dir_t *d = fileutl_opendir(dir);
            if (d == nullptr) continue;
            bool out_of_memory = false;
            for (fileutl_dirent_t *e; !out_of_memory && (e = fileutl_readdir(d, 0)) != nullptr;) {
                char cand[CANDIDATE_SIZE];
                if (!name_matches(compiled, wildcards, pattern, e->d_name)) continue;
                if (!candidate_of(cand, element, e->d_name) || !passes(cand, mode)) continue;
                out_of_memory = !matches.add(cand);
            }
            fileutl_closedir(d);
            if (out_of_memory) {
                matches.drop();
                return 1;
            }
        }
        if (matches.count == 0) continue;
        if (sort) qsort(matches.items, (size_t)matches.count, sizeof(char *), str_cmp);
        auto **result = static_cast<char **>(stg_alloc(area, (matches.count + 1) * (int)sizeof(char *)));
        if (result == nullptr) {
            matches.drop();
            return 1;
        }
        memcpy(result, matches.items, (size_t)matches.count * sizeof(char *));
        result[matches.count] = nullptr;
        if (area == STG_AREA_HEAP) stg_free(matches.items); // the strings now belong to the result
        *array = result;
        if (found != nullptr) *found = number;
        return 0;
    }
    return 2;
}

void fileutl_resolve_pattern_free(char **array)
{
    if (array == nullptr) return;
    for (char **p = array; *p != nullptr; p++) stg_free(*p);
    stg_free(array);
}
