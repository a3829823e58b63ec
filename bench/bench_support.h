// Shared by the benchmark programs: scratch directories and libraries
// loaded at run time (SQLite as its users link it, without a build-time
// dependency).
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace bench {

// A fresh directory under /tmp; "" when none can be made.
inline std::string fresh_dir()
{
    char tmpl[] = "/tmp/vlmbench.XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
}

inline void remove_dir(const std::string &dir)
{
    std::error_code ec;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ec);
}

template <typename Fn> bool load_sym(void *lib, Fn &fn, const char *name)
{
    fn = reinterpret_cast<Fn>(dlsym(lib, name));
    return fn != nullptr;
}

// A library's entry points, loaded once.
template <typename L> L &loaded()
{
    static L l;
    return l;
}

// The SQLite calls the benchmarks make, from "libsqlite3.so.0"; ok is false
// when the library or one of them is missing.
struct SqliteLib {
    void *lib = nullptr;
    int (*open)(const char *, void **) = nullptr;
    int (*exec)(void *, const char *, void *, void *, char **) = nullptr;
    int (*prepare)(void *, const char *, int, void **, const char **) = nullptr;
    int (*bind_text)(void *, int, const char *, int, void (*)(void *)) = nullptr;
    int (*bind_blob)(void *, int, const void *, int, void (*)(void *)) = nullptr;
    int (*bind_int64)(void *, int, long long) = nullptr;
    int (*step)(void *) = nullptr;
    int (*reset)(void *) = nullptr;
    const void *(*column_blob)(void *, int) = nullptr;
    int (*column_bytes)(void *, int) = nullptr;
    long long (*column_int64)(void *, int) = nullptr;
    long long (*last_insert_rowid)(void *) = nullptr;
    int (*finalize)(void *) = nullptr;
    int (*close)(void *) = nullptr;
    bool ok = false;

    SqliteLib()
    {
        lib = dlopen("libsqlite3.so.0", RTLD_NOW);
        ok = lib && load_sym(lib, open, "sqlite3_open") && load_sym(lib, exec, "sqlite3_exec") &&
             load_sym(lib, prepare, "sqlite3_prepare_v2") && load_sym(lib, bind_text, "sqlite3_bind_text") &&
             load_sym(lib, bind_blob, "sqlite3_bind_blob") && load_sym(lib, bind_int64, "sqlite3_bind_int64") &&
             load_sym(lib, step, "sqlite3_step") && load_sym(lib, reset, "sqlite3_reset") &&
             load_sym(lib, column_blob, "sqlite3_column_blob") && load_sym(lib, column_bytes, "sqlite3_column_bytes") &&
             load_sym(lib, column_int64, "sqlite3_column_int64") &&
             load_sym(lib, last_insert_rowid, "sqlite3_last_insert_rowid") &&
             load_sym(lib, finalize, "sqlite3_finalize") && load_sym(lib, close, "sqlite3_close");
    }
};

constexpr int SQLITE_ROW = 100, SQLITE_DONE = 101;
inline const auto SQLITE_STATIC = static_cast<void (*)(void *)>(nullptr);

} // namespace bench
