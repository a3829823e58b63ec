// The engine's B-tree beside SQLite and LMDB, in the shapes of the
// well-known key-value benchmarks: 16-byte keys, 100-byte values.
//
// Reads (1M entries, filled once): readrandom (find by key and read the
// value) and readseq (every entry in key order). SQLite's point reads run
// inside read transactions of 1000, the way read-heavy work is run on it;
// LMDB's inside read transactions of 1000 as well.
//
// Writes: fillseq and fillrandom (1M entries into an empty store, in key
// order or shuffled, committed every 1000), and single-record commits. Each
// engine keeps its default durability for a killed process and syncs nothing
// at commit: the engine commits through its overflow log and activity file;
// SQLite runs a rollback journal with synchronous=OFF; LMDB runs with
// MDB_NOSYNC. None of them survives a power loss in this mode.
//
// Every row makes its keys and values before its timed loop, so a row times
// the store alone; each store is driven as its users drive it: the engine
// through dt_fillnew, SQLite through one prepared INSERT, LMDB through
// mdb_put with flags 0, in the same transactions.
//
// All three have the whole data set in memory: the engine and SQLite a
// 32,000-page cache of 8 KiB pages, LMDB its memory map. SQLite and LMDB are
// loaded at run time (libsqlite3.so.0, liblmdb.so.0); a missing library
// skips its rows. The engine's dictionary is written by testbin/ctdict, found
// beside this program's directory. CT_BENCH_ENTRIES overrides the count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <random>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"
#include "runtime/ct/dbxtrn.h"

namespace {

using bench::fresh_dir;
using bench::load_sym;
using bench::loaded;
using bench::remove_dir;
using bench::SQLITE_DONE;
using bench::SQLITE_ROW;
using bench::SQLITE_STATIC;
using bench::SqliteLib;

constexpr int KEY_LEN = 16, VAL_LEN = 100;
constexpr int CACHE_PAGES = 32000; // 8 KiB pages: 250 MiB, the whole data set
constexpr int BATCH = 1000;        // records per transaction when filling, reads per read transaction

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

void make_value(std::mt19937 &rng, char *v)
{
    for (int i = 0; i < VAL_LEN; ++i)
        v[i] = static_cast<char>('a' + rng() % 26);
    v[VAL_LEN - 1] = '\0';
}

struct Rec {
    char k[KEY_LEN];
    char v[VAL_LEN];
};

// Keys 0..n-1 in order, or shuffled.
std::vector<int> key_order(int n, bool shuffled)
{
    std::vector<int> keys(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        keys[static_cast<size_t>(i)] = i;
    if (shuffled)
        std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
    return keys;
}

// ---------------------------------------------------------------- the engine

struct Engine {
    std::string dir;
    DB_TASK task{};

    static bool write_dict(const std::string &dir)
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
        std::string tool = std::filesystem::path(self).parent_path().parent_path() / "testbin" / "ctdict";
        return std::system((tool + " " + src + " " + dir + "/kv.dbd").c_str()) == 0;
    }

    bool open_empty()
    {
        dir = fresh_dir();
        if (dir.empty() || !write_dict(dir))
            return false;
        // The cache is the process's: sized by the first store, shared by the others.
        if (Dbpg_table == nullptr && d_setpages(CACHE_PAGES, 4) != S_OKAY)
            return false;
        // Tasks open at once need user ids of their own.
        static int stores = 0;
        std::string user = "bench" + std::to_string(stores++);
        setenv("DBUSERID", user.c_str(), 1);
        bool ok = dt_opentask(&task) == S_OKAY && dt_dbwdir(dir.c_str(), &task) == S_OKAY &&
                  dt_open("kv", "o", &task) == S_OKAY && dt_initialize(&task, 0) == S_OKAY;
        unsetenv("DBUSERID");
        return ok;
    }
    void close()
    {
        if (task.v) {
            (void)dt_close(&task);     // a scratch store, removed next
            (void)dt_closetask(&task); // likewise
        }
        remove_dir(dir);
        dir.clear();
    }
    bool begin() { return dt_trbegin("bench", &task) == S_OKAY; }
    bool commit() { return dt_trend(&task) == S_OKAY; }
    bool put(const Rec &r) { return dt_fillnew(10000, &r, &task, 0) == S_OKAY; }
    bool get(const char *key, Rec *r) { return dt_keyfind(0, key, &task, 0) == S_OKAY && dt_recread(r, &task, 0) == S_OKAY; }
    int scan()
    {
        Rec r;
        int count = 0;
        for (int st = dt_keyfrst(0, &task, 0); st == S_OKAY; st = dt_keynext(0, &task, 0)) {
            if (dt_recread(&r, &task, 0) != S_OKAY)
                break; // a short count fails the run's check
            benchmark::DoNotOptimize(r);
            ++count;
        }
        return count;
    }
    // Reads need no transaction in the engine.
    bool read_begin() { return true; }
    bool read_end() { return true; }
};

// ---------------------------------------------------------------- SQLite, loaded at run time

struct Sqlite {
    SqliteLib &l = loaded<SqliteLib>();
    std::string dir;
    void *db = nullptr, *ins = nullptr, *sel = nullptr, *scan_st = nullptr;

    bool exec(const char *sql) { return l.exec(db, sql, nullptr, nullptr, nullptr) == 0; }
    bool open_empty()
    {
        dir = fresh_dir();
        if (!l.ok || dir.empty() || l.open((dir + "/kv.sqlite").c_str(), &db) != 0)
            return false;
        // A rollback journal (the default mode) without syncs.
        std::string pragmas = "PRAGMA page_size=8192; PRAGMA cache_size=" + std::to_string(CACHE_PAGES) +
                              "; PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;"
                              "CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB);";
        return exec(pragmas.c_str()) && l.prepare(db, "INSERT INTO kv VALUES(?1, ?2)", -1, &ins, nullptr) == 0 &&
               l.prepare(db, "SELECT v FROM kv WHERE k = ?1", -1, &sel, nullptr) == 0 &&
               l.prepare(db, "SELECT k, v FROM kv ORDER BY k", -1, &scan_st, nullptr) == 0;
    }
    void close()
    {
        if (db) {
            for (void *st : {ins, sel, scan_st})
                if (st)
                    l.finalize(st);
            l.close(db);
            db = nullptr;
        }
        remove_dir(dir);
        dir.clear();
    }
    bool begin() { return exec("BEGIN"); }
    bool commit() { return exec("COMMIT"); }
    bool put(const Rec &r)
    {
        l.bind_text(ins, 1, r.k, KEY_LEN, SQLITE_STATIC);
        l.bind_blob(ins, 2, r.v, VAL_LEN, SQLITE_STATIC);
        bool ok = l.step(ins) == SQLITE_DONE;
        l.reset(ins);
        return ok;
    }
    bool get(const char *key, Rec *r)
    {
        l.bind_text(sel, 1, key, KEY_LEN, SQLITE_STATIC);
        bool ok = l.step(sel) == SQLITE_ROW;
        if (ok)
            std::memcpy(r->v, l.column_blob(sel, 0), static_cast<size_t>(l.column_bytes(sel, 0)));
        l.reset(sel);
        return ok;
    }
    int scan()
    {
        Rec r;
        int count = 0;
        while (l.step(scan_st) == SQLITE_ROW) {
            std::memcpy(r.k, l.column_blob(scan_st, 0), KEY_LEN);
            std::memcpy(r.v, l.column_blob(scan_st, 1), static_cast<size_t>(l.column_bytes(scan_st, 1)));
            benchmark::DoNotOptimize(r);
            ++count;
        }
        l.reset(scan_st);
        return count;
    }
    bool read_begin() { return begin(); }
    bool read_end() { return commit(); }
};

// ---------------------------------------------------------------- LMDB, loaded at run time

struct MdbVal {
    size_t size;
    void *data;
};
constexpr unsigned MDB_NOSYNC = 0x10000, MDB_RDONLY = 0x20000, MDB_CREATE = 0x40000;
constexpr int MDB_FIRST = 0, MDB_NEXT = 8;

struct LmdbLib {
    void *lib = nullptr;
    int (*env_create)(void **) = nullptr;
    int (*env_set_mapsize)(void *, size_t) = nullptr;
    int (*env_open)(void *, const char *, unsigned, unsigned) = nullptr;
    void (*env_close)(void *) = nullptr;
    int (*txn_begin)(void *, void *, unsigned, void **) = nullptr;
    int (*txn_commit)(void *) = nullptr;
    void (*txn_abort)(void *) = nullptr;
    void (*txn_reset)(void *) = nullptr;
    int (*txn_renew)(void *) = nullptr;
    int (*dbi_open)(void *, const char *, unsigned, unsigned *) = nullptr;
    int (*put)(void *, unsigned, MdbVal *, MdbVal *, unsigned) = nullptr;
    int (*get)(void *, unsigned, MdbVal *, MdbVal *) = nullptr;
    int (*cursor_open)(void *, unsigned, void **) = nullptr;
    int (*cursor_get)(void *, MdbVal *, MdbVal *, int) = nullptr;
    void (*cursor_close)(void *) = nullptr;
    bool ok = false;

    LmdbLib()
    {
        lib = dlopen("liblmdb.so.0", RTLD_NOW);
        ok = lib && load_sym(lib, env_create, "mdb_env_create") && load_sym(lib, env_set_mapsize, "mdb_env_set_mapsize") &&
             load_sym(lib, env_open, "mdb_env_open") && load_sym(lib, env_close, "mdb_env_close") &&
             load_sym(lib, txn_begin, "mdb_txn_begin") && load_sym(lib, txn_commit, "mdb_txn_commit") &&
             load_sym(lib, txn_abort, "mdb_txn_abort") && load_sym(lib, txn_reset, "mdb_txn_reset") &&
             load_sym(lib, txn_renew, "mdb_txn_renew") && load_sym(lib, dbi_open, "mdb_dbi_open") &&
             load_sym(lib, put, "mdb_put") && load_sym(lib, get, "mdb_get") &&
             load_sym(lib, cursor_open, "mdb_cursor_open") && load_sym(lib, cursor_get, "mdb_cursor_get") &&
             load_sym(lib, cursor_close, "mdb_cursor_close");
    }
};


struct Lmdb {
    LmdbLib &l = loaded<LmdbLib>();
    std::string dir;
    void *env = nullptr, *txn = nullptr, *rtxn = nullptr;
    unsigned dbi = 0;

    bool open_empty()
    {
        dir = fresh_dir();
        if (!l.ok || dir.empty() || l.env_create(&env) != 0 || l.env_set_mapsize(env, size_t{8} << 30) != 0 ||
            l.env_open(env, dir.c_str(), MDB_NOSYNC, 0644) != 0)
            return false;
        void *t;
        if (l.txn_begin(env, nullptr, 0, &t) != 0 || l.dbi_open(t, nullptr, MDB_CREATE, &dbi) != 0)
            return false;
        return l.txn_commit(t) == 0;
    }
    void close()
    {
        if (rtxn)
            l.txn_abort(rtxn);
        rtxn = nullptr;
        if (env)
            l.env_close(env);
        env = nullptr;
        remove_dir(dir);
        dir.clear();
    }
    bool begin() { return l.txn_begin(env, nullptr, 0, &txn) == 0; }
    bool commit()
    {
        int rc = l.txn_commit(txn);
        txn = nullptr;
        return rc == 0;
    }
    bool put(const Rec &r)
    {
        MdbVal k{KEY_LEN, const_cast<char *>(r.k)}, v{VAL_LEN, const_cast<char *>(r.v)};
        return l.put(txn, dbi, &k, &v, 0) == 0;
    }
    bool get(const char *key, Rec *r)
    {
        MdbVal k{KEY_LEN, const_cast<char *>(key)}, v{0, nullptr};
        if (l.get(rtxn, dbi, &k, &v) != 0)
            return false;
        std::memcpy(r->v, v.data, v.size);
        return true;
    }
    int scan()
    {
        read_begin();
        void *cur;
        Rec r;
        int count = 0;
        if (l.cursor_open(rtxn, dbi, &cur) != 0)
            return -1;
        MdbVal k{0, nullptr}, v{0, nullptr};
        for (int op = MDB_FIRST; l.cursor_get(cur, &k, &v, op) == 0; op = MDB_NEXT) {
            std::memcpy(r.k, k.data, KEY_LEN);
            std::memcpy(r.v, v.data, v.size);
            benchmark::DoNotOptimize(r);
            ++count;
        }
        l.cursor_close(cur);
        read_end();
        return count;
    }
    // A read-only transaction, kept and renewed between batches.
    bool read_begin() { return rtxn ? l.txn_renew(rtxn) == 0 : l.txn_begin(env, nullptr, MDB_RDONLY, &rtxn) == 0; }
    bool read_end()
    {
        l.txn_reset(rtxn);
        return true;
    }
};

// ---------------------------------------------------------------- bodies, one template per row

// The records to insert, keys in the given order: made before any timing,
// so that a row times the store alone.
std::vector<Rec> make_records(const std::vector<int> &keys)
{
    std::mt19937 rng(7);
    std::vector<Rec> recs(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        make_key(keys[i], recs[i].k);
        make_value(rng, recs[i].v);
    }
    return recs;
}

// Inserts the records in order, committing every batch records.
template <typename S> bool fill(S &s, const std::vector<Rec> &recs, int batch)
{
    for (size_t i = 0; i < recs.size(); ++i) {
        if (i % static_cast<size_t>(batch) == 0 && !s.begin())
            return false;
        if (!s.put(recs[i]))
            return false;
        if ((i + 1) % static_cast<size_t>(batch) == 0 || i + 1 == recs.size())
            if (!s.commit())
                return false;
    }
    return true;
}

// A store per engine filled once with n entries for the read rows.
template <typename S> struct Filled {
    S s;
    int n = entries();
    bool ok = false;
    Filled() { ok = s.open_empty() && fill(s, make_records(key_order(n, false)), 10 * BATCH); }
    ~Filled() { s.close(); }
};

template <typename S> Filled<S> &filled()
{
    static Filled<S> f;
    return f;
}

template <typename S> void BM_fill(benchmark::State &state, bool shuffled)
{
    int n = entries();
    const std::vector<Rec> recs = make_records(key_order(n, shuffled));
    for (auto _ : state) {
        state.PauseTiming();
        S s;
        if (!s.open_empty()) {
            state.SkipWithError("store cannot be made (library missing?)");
            return;
        }
        state.ResumeTiming();
        bool ok = fill(s, recs, BATCH);
        state.PauseTiming();
        s.close();
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("fill failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

template <typename S> void BM_fillseq(benchmark::State &state) { BM_fill<S>(state, false); }
template <typename S> void BM_fillrandom(benchmark::State &state) { BM_fill<S>(state, true); }

template <typename S> void BM_readrandom(benchmark::State &state)
{
    Filled<S> &f = filled<S>();
    if (!f.ok) {
        state.SkipWithError("store cannot be made (library missing?)");
        return;
    }
    std::mt19937 rng(42);
    char key[KEY_LEN + 1] = {};
    Rec r;
    int64_t found = 0, in_txn = 0;
    f.s.read_begin();
    for (auto _ : state) {
        if (in_txn == BATCH) {
            f.s.read_end();
            f.s.read_begin();
            in_txn = 0;
        }
        make_key(static_cast<int>(rng() % static_cast<unsigned>(f.n)), key);
        found += f.s.get(key, &r);
        ++in_txn;
        benchmark::DoNotOptimize(r);
    }
    f.s.read_end();
    if (found != static_cast<int64_t>(state.iterations()))
        state.SkipWithError("a key was not found");
    state.SetItemsProcessed(state.iterations());
}

// One pass over all entries in key order per iteration.
template <typename S> void BM_readseq(benchmark::State &state)
{
    Filled<S> &f = filled<S>();
    if (!f.ok) {
        state.SkipWithError("store cannot be made (library missing?)");
        return;
    }
    int64_t items = 0;
    for (auto _ : state) {
        int count = f.s.scan();
        if (count != f.n)
            state.SkipWithError("scan count differs");
        items += count;
    }
    state.SetItemsProcessed(items);
}

// One transaction per inserted record, into the filled store (new keys past it).
template <typename S> void BM_commit1(benchmark::State &state)
{
    Filled<S> &f = filled<S>();
    if (!f.ok) {
        state.SkipWithError("store cannot be made (library missing?)");
        return;
    }
    // One record an iteration, keys past those already in the store, made
    // before timing.
    static int next = 0;
    std::vector<int> keys(static_cast<size_t>(state.max_iterations));
    for (size_t i = 0; i < keys.size(); ++i)
        keys[i] = f.n + next + static_cast<int>(i);
    const std::vector<Rec> recs = make_records(keys);
    size_t at = 0;
    for (auto _ : state) {
        if (!f.s.begin() || !f.s.put(recs[at++]) || !f.s.commit()) {
            state.SkipWithError("commit failed");
            return;
        }
    }
    next += static_cast<int>(at);
    state.SetItemsProcessed(state.iterations());
}

#define ROWS(name, ...)                                                                                               \
    BENCHMARK(name<Engine>)->Name(#name "/engine") __VA_ARGS__;                                                       \
    BENCHMARK(name<Sqlite>)->Name(#name "/sqlite") __VA_ARGS__;                                                       \
    BENCHMARK(name<Lmdb>)->Name(#name "/lmdb") __VA_ARGS__

// Reads first: the single-record commits then add to the filled stores.
ROWS(BM_readrandom, );
ROWS(BM_readseq, ->Unit(benchmark::kMillisecond));
ROWS(BM_commit1, );
ROWS(BM_fillseq, ->Unit(benchmark::kMillisecond)->Iterations(1));
ROWS(BM_fillrandom, ->Unit(benchmark::kMillisecond)->Iterations(1));

} // namespace
