// Key-value reads through the engine's B-tree beside SQLite, in the shapes of
// the well-known key-value benchmarks: 16-byte keys, 100-byte values, 1M
// entries filled once, then readrandom (find by key and read the record) and
// readseq (walk the key in order and read each record). Both sides get the
// same cache size and hold the whole data set in it.
//
// SQLite is loaded at run time (libsqlite3.so.0), so the benchmark needs no
// link-time dependency; without the library only the engine side runs.
// The dictionary is written by bin/ctdict, found beside this program's
// directory (../bin/ctdict). CT_BENCH_ENTRIES overrides the entry count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <random>
#include <string>
#include <type_traits>
#include <unistd.h>

#include "runtime/ct/dbxtrn.h"

namespace {

constexpr int KEY_LEN = 16, VAL_LEN = 100;
constexpr int CACHE_PAGES = 32000; // 8 KiB pages: 250 MiB on both sides, the whole data set

int entries()
{
    const char *e = std::getenv("CT_BENCH_ENTRIES");
    return e ? std::atoi(e) : 1000000;
}

void make_key(int i, char *k)
{
    char b[32];
    std::snprintf(b, sizeof b, "%016d", i);
    std::memcpy(k, b, KEY_LEN);
}

struct Rec {
    char k[KEY_LEN];
    char v[VAL_LEN];
};

// ---------------------------------------------------------------- SQLite, loaded at run time

struct Sqlite {
    void *lib = nullptr;
    int (*open)(const char *, void **) = nullptr;
    int (*exec)(void *, const char *, void *, void *, char **) = nullptr;
    int (*prepare)(void *, const char *, int, void **, const char **) = nullptr;
    int (*bind_text)(void *, int, const char *, int, void (*)(void *)) = nullptr;
    int (*bind_blob)(void *, int, const void *, int, void (*)(void *)) = nullptr;
    int (*step)(void *) = nullptr;
    int (*reset)(void *) = nullptr;
    const void *(*column_blob)(void *, int) = nullptr;
    int (*column_bytes)(void *, int) = nullptr;
    int (*finalize)(void *) = nullptr;
    int (*close)(void *) = nullptr;
    void *db = nullptr;
    void *get = nullptr, *scan = nullptr;

    bool load()
    {
        lib = dlopen("libsqlite3.so.0", RTLD_NOW);
        if (!lib)
            return false;
        auto sym = [&](auto &fn, const char *name) { fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name)); return fn != nullptr; };
        return sym(open, "sqlite3_open") && sym(exec, "sqlite3_exec") && sym(prepare, "sqlite3_prepare_v2") &&
               sym(bind_text, "sqlite3_bind_text") && sym(bind_blob, "sqlite3_bind_blob") && sym(step, "sqlite3_step") &&
               sym(reset, "sqlite3_reset") && sym(column_blob, "sqlite3_column_blob") &&
               sym(column_bytes, "sqlite3_column_bytes") && sym(finalize, "sqlite3_finalize") && sym(close, "sqlite3_close");
    }
};

constexpr int SQLITE_ROW = 100;
const auto SQLITE_STATIC = static_cast<void (*)(void *)>(nullptr);

// ---------------------------------------------------------------- fixture: both stores filled once

struct Stores {
    std::string dir;
    DB_TASK task{};
    Sqlite sq;
    bool have_sqlite = false;
    int n = 0;
    bool ok = false;

    Stores()
    {
        n = entries();
        char tmpl[] = "/tmp/ctbench.XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        if (!fill_engine())
            return;
        have_sqlite = sq.load() && fill_sqlite();
        ok = true;
    }
    ~Stores()
    {
        if (task.v) {
            dt_close(&task);
            dt_closetask(&task);
        }
        if (have_sqlite) {
            sq.finalize(sq.get);
            sq.finalize(sq.scan);
            sq.close(sq.db);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    bool fill_engine()
    {
        std::string src = dir + "/kv.txt";
        FILE *f = std::fopen(src.c_str(), "w");
        if (!f)
            return false;
        std::fputs("database kv 8192\nfile kv.d data\nfile kv.k key\nrecord kv kv.d\n"
                   "field k char[16] unique kv.k\nfield v char[100]\n",
                   f);
        std::fclose(f);
        char self[4096];
        ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
        if (len <= 0)
            return false;
        self[len] = '\0';
        std::string tool = std::filesystem::path(self).parent_path().parent_path() / "bin" / "ctdict";
        std::string cmd = tool + " " + src + " " + dir + "/kv.dbd";
        if (std::system(cmd.c_str()) != 0)
            return false;
        d_setpages(CACHE_PAGES, 4);
        if (dt_opentask(&task) != S_OKAY || dt_dbwdir(dir.c_str(), &task) != S_OKAY ||
            dt_open("kv", "o", &task) != S_OKAY || dt_initialize(&task, 0) != S_OKAY)
            return false;
        std::mt19937 rng(7);
        Rec r;
        for (int i = 0; i < n; ++i) {
            make_key(i, r.k);
            for (char &c : r.v)
                c = static_cast<char>('a' + rng() % 26);
            r.v[VAL_LEN - 1] = '\0';
            if (dt_fillnew(10000, &r, &task, 0) != S_OKAY)
                return false;
        }
        return dt_syncfiles(&task) == S_OKAY;
    }

    bool fill_sqlite()
    {
        std::string path = dir + "/kv.sqlite";
        if (sq.open(path.c_str(), &sq.db) != 0)
            return false;
        std::string pragmas = "PRAGMA page_size=8192; PRAGMA cache_size=" + std::to_string(CACHE_PAGES) +
                              "; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                              "CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB); BEGIN;";
        if (sq.exec(sq.db, pragmas.c_str(), nullptr, nullptr, nullptr) != 0)
            return false;
        void *ins;
        if (sq.prepare(sq.db, "INSERT INTO kv VALUES(?1, ?2)", -1, &ins, nullptr) != 0)
            return false;
        std::mt19937 rng(7);
        Rec r;
        for (int i = 0; i < n; ++i) {
            make_key(i, r.k);
            for (char &c : r.v)
                c = static_cast<char>('a' + rng() % 26);
            sq.bind_text(ins, 1, r.k, KEY_LEN, SQLITE_STATIC);
            sq.bind_blob(ins, 2, r.v, VAL_LEN, SQLITE_STATIC);
            if (sq.step(ins) != 101)
                return false;
            sq.reset(ins);
        }
        sq.finalize(ins);
        if (sq.exec(sq.db, "COMMIT;", nullptr, nullptr, nullptr) != 0)
            return false;
        return sq.prepare(sq.db, "SELECT v FROM kv WHERE k = ?1", -1, &sq.get, nullptr) == 0 &&
               sq.prepare(sq.db, "SELECT k, v FROM kv ORDER BY k", -1, &sq.scan, nullptr) == 0;
    }
};

Stores &stores()
{
    static Stores s;
    return s;
}

void BM_ct_readrandom(benchmark::State &state)
{
    Stores &s = stores();
    if (!s.ok) {
        state.SkipWithError("engine setup failed");
        return;
    }
    std::mt19937 rng(42);
    char key[KEY_LEN + 1] = {};
    Rec r;
    int64_t found = 0;
    for (auto _ : state) {
        make_key(static_cast<int>(rng() % static_cast<unsigned>(s.n)), key);
        if (dt_keyfind(0, key, &s.task, 0) == S_OKAY && dt_recread(&r, &s.task, 0) == S_OKAY)
            ++found;
        benchmark::DoNotOptimize(r);
    }
    if (found != static_cast<int64_t>(state.iterations()))
        state.SkipWithError("a key was not found");
    state.SetItemsProcessed(state.iterations());
}

void BM_sqlite_readrandom(benchmark::State &state)
{
    Stores &s = stores();
    if (!s.have_sqlite) {
        state.SkipWithError("libsqlite3.so.0 not available");
        return;
    }
    std::mt19937 rng(42);
    char key[KEY_LEN + 1] = {};
    char v[VAL_LEN];
    int64_t found = 0;
    for (auto _ : state) {
        make_key(static_cast<int>(rng() % static_cast<unsigned>(s.n)), key);
        s.sq.bind_text(s.sq.get, 1, key, KEY_LEN, SQLITE_STATIC);
        if (s.sq.step(s.sq.get) == SQLITE_ROW) {
            std::memcpy(v, s.sq.column_blob(s.sq.get, 0), static_cast<size_t>(s.sq.column_bytes(s.sq.get, 0)));
            ++found;
        }
        s.sq.reset(s.sq.get);
        benchmark::DoNotOptimize(v);
    }
    if (found != static_cast<int64_t>(state.iterations()))
        state.SkipWithError("a key was not found");
    state.SetItemsProcessed(state.iterations());
}

// One pass over all entries in key order per iteration.
void BM_ct_readseq(benchmark::State &state)
{
    Stores &s = stores();
    if (!s.ok) {
        state.SkipWithError("engine setup failed");
        return;
    }
    Rec r;
    int64_t items = 0;
    for (auto _ : state) {
        int count = 0;
        for (int st = dt_keyfrst(0, &s.task, 0); st == S_OKAY; st = dt_keynext(0, &s.task, 0)) {
            dt_recread(&r, &s.task, 0);
            benchmark::DoNotOptimize(r);
            ++count;
        }
        if (count != s.n)
            state.SkipWithError("scan count differs");
        items += count;
    }
    state.SetItemsProcessed(items);
}

void BM_sqlite_readseq(benchmark::State &state)
{
    Stores &s = stores();
    if (!s.have_sqlite) {
        state.SkipWithError("libsqlite3.so.0 not available");
        return;
    }
    char v[KEY_LEN + VAL_LEN];
    int64_t items = 0;
    for (auto _ : state) {
        int count = 0;
        while (s.sq.step(s.sq.scan) == SQLITE_ROW) {
            std::memcpy(v, s.sq.column_blob(s.sq.scan, 0), KEY_LEN);
            std::memcpy(v + KEY_LEN, s.sq.column_blob(s.sq.scan, 1), static_cast<size_t>(s.sq.column_bytes(s.sq.scan, 1)));
            benchmark::DoNotOptimize(v);
            ++count;
        }
        s.sq.reset(s.sq.scan);
        if (count != s.n)
            state.SkipWithError("scan count differs");
        items += count;
    }
    state.SetItemsProcessed(items);
}

BENCHMARK(BM_ct_readrandom);
BENCHMARK(BM_sqlite_readrandom);
BENCHMARK(BM_ct_readseq)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_readseq)->Unit(benchmark::kMillisecond);

} // namespace
