// The view database beside SQLite on the work of a build that makes private
// files: 100k files created in one directory (an inode and its name), one
// transaction per file and in transactions of 1000, then the directory
// listed.
//
// The view database runs as the server runs it: its own database in a view
// storage directory, the server's page cache (512 pages of 16 KiB: 8 MiB),
// each file made with db_inode_create and db_link (which also keep the
// repository's count, the directory's size and times and the file's link
// count) inside db_trans_start/db_trans_end, and the directory listed with
// db_readdir into 8 KiB buffers in one read transaction. SQLite, loaded at
// run time from libsqlite3.so.0, runs as its users run it, with the same
// memory: its default page size and an 8 MiB cache, a rollback journal with
// synchronous=OFF (neither side syncs at commit; both survive a killed
// process), an inode table with a unique (repository, oid) index and a
// directory-entry table keyed by (directory, name); per file one insert into
// each and an update of the directory's row; the listing is one SELECT
// joining the entries to their inodes for the meta type, in a transaction.
// VIEW_DB_BENCH_FILES overrides the count.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_clock.h"

namespace {

constexpr int BATCH = 1000;

int files()
{
    const char *e = std::getenv("VIEW_DB_BENCH_FILES");
    return e ? std::atoi(e) : 100000;
}

// The name and a random-looking oid of file i, as builds make them.
struct FileId {
    char name[32];
    tbs_oid_t oid;
};

std::vector<FileId> file_ids(int n)
{
    std::mt19937_64 rng(17);
    std::vector<FileId> ids(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        std::snprintf(ids[i].name, sizeof ids[i].name, "obj%06d.o", i);
        uint64_t a = rng(), b = rng();
        std::memcpy(&ids[i].oid, &a, 8);
        std::memcpy(reinterpret_cast<char *>(&ids[i].oid) + 8, &b, 8);
    }
    return ids;
}

tbs_fstat_db_t file_stat()
{
    tbs_fstat_db_t fs{};
    fs.type = TBS_FTYPE_REG;
    fs.mode = 0100644;
    fs.nlink = 0;
    fs.size = 4096;
    fs.usid = credutl_uid_to_sid(1000);
    fs.gsid = credutl_gid_to_sid(1000);
    fs.mtime = fs.atime = fs.ctime = fs.xtime = view_time;
    return fs;
}

// ---------------------------------------------------------------- the view database

struct ViewDb {
    std::string dir;
    char old_cwd[4096] = {};
    int32_t vob = 0, root = 0;

    bool open_empty()
    {
        static bool env = [] {
            // The build tree is the installation: its etc/ holds the dictionary.
            char self[4096];
            ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
            if (len <= 0)
                return false;
            self[len] = '\0';
            auto home = std::filesystem::path(self).parent_path().parent_path();
            setenv("VELLUMHOME", home.c_str(), 1);
            return true;
        }();
        dir = bench::fresh_dir();
        if (!env || dir.empty() || getcwd(old_cwd, sizeof old_cwd) == nullptr || chdir(dir.c_str()) != 0)
            return false;
        mkdir("log", 0777);
        setenv("VLM_HOSTDATA_DIR", dir.c_str(), 1);
        view_time = {1700000000, 0};
        if (mkdir(".s", 0777) != 0 || db_state_file_open() != 0 || db_init_schema(12) != 0 ||
            db_open_db(0, 512) != 0 || db_init_db() != 0 || db_state_change(db_state_t::created) != 0 || db_state_change(db_state_t::modified) != 0)
            return false;
        tbs_uuid_t rep{};
        rep.time_low = 1;
        tbs_fstat_db_t fs = file_stat();
        fs.type = TBS_FTYPE_DIR;
        fs.mode = 040755;
        tbs_oid_t oid{};
        oid.time_low = 2;
        return db_trans_start(1) == 0 && db_vob_create(&rep, "host:/vobs/bench", &vob) == 0 &&
               db_inode_create(vob, &oid, &fs, 2, &root, nullptr) == 0 && db_dir_create(root) == 0 &&
               db_trans_end(1) == 0;
    }
    void close()
    {
        (void)db_close_db(); // teardown
        if (old_cwd[0] != '\0' && chdir(old_cwd) != 0)
            std::perror("chdir");
        bench::remove_dir(dir);
        dir.clear();
    }
    bool begin() { return db_trans_start(1) == 0; }
    bool commit() { return db_trans_end(1) == 0; }
    bool create(const FileId &f)
    {
        // The view's clock moves for every request.
        if (++view_time.tv_usec == 1000000)
            view_time = {view_time.tv_sec + 1, 0};
        tbs_fstat_db_t fs = file_stat(), dfs, ffs;
        int32_t dbid = 0;
        return db_inode_create(vob, &f.oid, &fs, 5, &dbid, nullptr) == 0 &&
               db_link(root, f.name, dbid, 0, &dfs, &ffs, 0, nullptr, nullptr) == 0;
    }
    // Every entry of the directory; the count listed.
    int list()
    {
        if (db_trans_start(0) != 0)
            return -1;
        std::vector<char> buf(8192);
        uint32_t cookie = 0;
        int count = 0;
        for (int eof = 0; !eof;) {
            uint32_t bytes = 0;
            if (db_readdir(root, cookie, buf.data(), (uint32_t)buf.size(), &bytes, &eof) != 0) {
                (void)db_trans_end(0); // the read's failure is the one returned
                return -1;
            }
            for (uint32_t at = 0; at < bytes;) {
                db_readdir_rec_t r;
                std::memcpy(&r, buf.data() + at, DB_READDIR_HEADER);
                benchmark::DoNotOptimize(r);
                cookie = r.cookie;
                at += db_readdir_rec_size(r.name_len);
                ++count;
            }
        }
        return db_trans_end(0) == 0 ? count : -1;
    }
};

// ---------------------------------------------------------------- SQLite, loaded at run time

struct Sqlite {
    bench::SqliteLib &l = bench::loaded<bench::SqliteLib>();
    std::string dir;
    void *db = nullptr, *ins_inode = nullptr, *ins_ent = nullptr, *upd_dir = nullptr, *list_st = nullptr;
    long long root = 0, next_pos = 2;

    bool exec(const char *sql) { return l.exec(db, sql, nullptr, nullptr, nullptr) == 0; }
    bool open_empty()
    {
        dir = bench::fresh_dir();
        if (!l.ok || dir.empty() || l.open((dir + "/view.sqlite").c_str(), &db) != 0)
            return false;
        const char *schema =
            "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF; PRAGMA cache_size=-8192;"
            "CREATE TABLE inode(id INTEGER PRIMARY KEY, vob INTEGER NOT NULL, oid BLOB NOT NULL, type INTEGER,"
            " mode INTEGER, nlink INTEGER, size INTEGER, atime INTEGER, mtime INTEGER, ctime INTEGER,"
            " usid BLOB, gsid BLOB, mtype INTEGER, gen INTEGER, text BLOB, UNIQUE(vob, oid));"
            "CREATE TABLE dirent(dir INTEGER NOT NULL, name TEXT NOT NULL, ino INTEGER, state INTEGER,"
            " pos INTEGER, PRIMARY KEY(dir, name)) WITHOUT ROWID;"
            "INSERT INTO inode(vob, oid, type, mode, nlink, size) VALUES(1, x'02', 2, 16877, 1, 0);";
        if (!exec(schema))
            return false;
        root = l.last_insert_rowid(db);
        return l.prepare(db,
                         "INSERT INTO inode(vob, oid, type, mode, nlink, size, atime, mtime, ctime, usid, gsid,"
                         " mtype, gen) VALUES(1, ?1, 1, 33188, 1, 4096, ?2, ?2, ?2, ?3, ?3, 5, ?4)",
                         -1, &ins_inode, nullptr) == 0 &&
               l.prepare(db, "INSERT INTO dirent VALUES(?1, ?2, ?3, 0, ?4)", -1, &ins_ent, nullptr) == 0 &&
               l.prepare(db, "UPDATE inode SET size = size + ?2, mtime = ?3, ctime = ?3 WHERE id = ?1", -1,
                         &upd_dir, nullptr) == 0 &&
               l.prepare(db,
                         "SELECT d.name, d.ino, i.mtype, d.pos, d.state FROM dirent d LEFT JOIN inode i"
                         " ON i.id = d.ino WHERE d.dir = ?1",
                         -1, &list_st, nullptr) == 0;
    }
    void close()
    {
        if (db) {
            for (void *st : {ins_inode, ins_ent, upd_dir, list_st})
                if (st)
                    l.finalize(st);
            l.close(db);
            db = nullptr;
        }
        bench::remove_dir(dir);
        dir.clear();
    }
    bool begin() { return exec("BEGIN"); }
    bool commit() { return exec("COMMIT"); }
    bool step_reset(void *st)
    {
        bool ok = l.step(st) == bench::SQLITE_DONE;
        l.reset(st);
        return ok;
    }
    bool create(const FileId &f)
    {
        static const char sid[10] = {10, 2, 0, 0, 3, (char)232, 1};
        if (++view_time.tv_usec == 1000000)
            view_time = {view_time.tv_sec + 1, 0};
        long long now = (long long)view_time.tv_sec * 1000000 + view_time.tv_usec;
        l.bind_blob(ins_inode, 1, &f.oid, sizeof f.oid, bench::SQLITE_STATIC);
        l.bind_int64(ins_inode, 2, now);
        l.bind_blob(ins_inode, 3, sid, sizeof sid, bench::SQLITE_STATIC);
        l.bind_int64(ins_inode, 4, next_pos);
        if (!step_reset(ins_inode))
            return false;
        long long ino = l.last_insert_rowid(db);
        size_t len = std::strlen(f.name);
        l.bind_int64(ins_ent, 1, root);
        l.bind_text(ins_ent, 2, f.name, (int)len, bench::SQLITE_STATIC);
        l.bind_int64(ins_ent, 3, ino);
        l.bind_int64(ins_ent, 4, next_pos++);
        l.bind_int64(upd_dir, 1, root);
        l.bind_int64(upd_dir, 2, (long long)len + 43);
        l.bind_int64(upd_dir, 3, now);
        return step_reset(ins_ent) && step_reset(upd_dir);
    }
    int list()
    {
        if (!begin())
            return -1;
        l.bind_int64(list_st, 1, root);
        int count = 0;
        while (l.step(list_st) == bench::SQLITE_ROW) {
            struct {
                char name[256];
                long long ino, mtype, pos, state;
            } r;
            int n = l.column_bytes(list_st, 0);
            std::memcpy(r.name, l.column_blob(list_st, 0), (size_t)n);
            r.ino = l.column_int64(list_st, 1);
            r.mtype = l.column_int64(list_st, 2);
            r.pos = l.column_int64(list_st, 3);
            r.state = l.column_int64(list_st, 4);
            benchmark::DoNotOptimize(r);
            ++count;
        }
        l.reset(list_st);
        commit();
        return count;
    }
};

// ---------------------------------------------------------------- rows

template <typename S> bool fill(S &s, const std::vector<FileId> &ids, int batch)
{
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i % (size_t)batch == 0 && !s.begin())
            return false;
        if (!s.create(ids[i]))
            return false;
        if (((i + 1) % (size_t)batch == 0 || i + 1 == ids.size()) && !s.commit())
            return false;
    }
    return true;
}

// Makes n files into an empty store per iteration, `batch` per transaction.
template <typename S> void BM_create(benchmark::State &state, int batch)
{
    std::vector<FileId> ids = file_ids(files());
    for (auto _ : state) {
        state.PauseTiming();
        S s;
        if (!s.open_empty()) {
            state.SkipWithError("store cannot be made (library missing?)");
            return;
        }
        state.ResumeTiming();
        bool ok = fill(s, ids, batch);
        state.PauseTiming();
        if (ok && s.list() != (int)ids.size())
            ok = false;
        s.close();
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("create failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)ids.size());
}

template <typename S> void BM_create_each(benchmark::State &state) { BM_create<S>(state, 1); }
template <typename S> void BM_create_batched(benchmark::State &state) { BM_create<S>(state, BATCH); }

// Lists the directory of n files, made once.
template <typename S> void BM_list(benchmark::State &state)
{
    std::vector<FileId> ids = file_ids(files());
    S s;
    if (!s.open_empty() || !fill(s, ids, BATCH)) {
        state.SkipWithError("store cannot be made (library missing?)");
        s.close();
        return;
    }
    for (auto _ : state) {
        if (s.list() != (int)ids.size()) {
            state.SkipWithError("list count differs");
            break;
        }
    }
    s.close();
    state.SetItemsProcessed(state.iterations() * (int64_t)ids.size());
}

BENCHMARK_TEMPLATE(BM_create_each, ViewDb)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_TEMPLATE(BM_create_each, Sqlite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_TEMPLATE(BM_create_batched, ViewDb)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_TEMPLATE(BM_create_batched, Sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_TEMPLATE(BM_list, ViewDb)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_list, Sqlite)->Unit(benchmark::kMillisecond);

} // namespace
