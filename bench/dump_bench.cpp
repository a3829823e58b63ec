// Dump and reload of a view database holding 100k private files (an inode
// with its container path and a name each, in one view-private directory),
// beside SQLite holding the same objects. The view database is dumped by
// bin/lensexport_12 as the server runs it and reloaded by db_load_db; SQLite
// is dumped by the sqlite3 shell's ".dump" and reloaded by the shell reading
// that dump, as its users do. Times are CPU time of the process doing the
// work (the child for the programs); figures are objects per second, each
// pair run in turn in every iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_clock.h"

namespace {

constexpr int OBJECTS = 100000;
constexpr int BATCH = 1000;

// Runs argv (its program named by argv[0]) with standard input and output
// from and to the given files ("" to leave them); the child's CPU seconds,
// or -1 when it failed.
double run_child(const std::vector<std::string> &argv, const std::string &in, const std::string &out)
{
    return bench::run_child(argv[0], argv, in, out);
}

double cpu_now()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

tbs_oid_t oid_of(int i)
{
    tbs_oid_t o{};
    o.time_low = 0x10000 + (uint32_t)i;
    o.time_mid = 0x1234;
    o.node[5] = (uint8_t)i;
    return o;
}

std::string container_of(int i)
{
    char b[64];
    snprintf(b, sizeof b, "s/%02x/%08x.%04x", i % 57, 0x10000 + i, i & 0xffff);
    return b;
}

// The view storage directory with the database made once, and the SQLite
// file beside it.
struct Fixture {
    std::string home, view, sqlite_db;
    bool ok = false;

    Fixture()
    {
        home = bench::build_home();
        view = bench::fresh_dir();
        if (home.empty() || view.empty() || chdir(view.c_str()) != 0)
            return;
        setenv("VELLUMHOME", home.c_str(), 1);
        mkdir("log", 0777);
        setenv("VLM_HOSTDATA_DIR", view.c_str(), 1);
        view_time = {1700000000, 0};
        ok = mkdir(".s", 0777) == 0 && db_state_file_open() == 0 && db_init_schema(12) == 0 &&
             db_open_db(0, 512) == 0 && db_init_db() == 0 && db_state_change(db_state_t::created) == 0 &&
             db_state_change(db_state_t::modified) == 0 && fill() &&
             db_close_db() == 0 && fill_sqlite();
    }
    ~Fixture()
    {
        (void)db_close_db(); // teardown
        if (chdir("/") == 0)
            bench::remove_dir(view);
    }

    static tbs_fstat_db_t fstat(int type)
    {
        tbs_fstat_db_t fs{};
        fs.type = (tbs_ftype_t)type;
        fs.mode = type == 2 ? 0755 : 0644;
        fs.size = 4096;
        fs.atime = fs.mtime = fs.ctime = fs.xtime = {1700000000, 0};
        fs.usid = credutl_uid_to_sid(1000);
        fs.gsid = credutl_gid_to_sid(100);
        return fs;
    }

    bool fill()
    {
        tbs_uuid_t rep{};
        rep.time_low = 1;
        int32_t vob = 0, dir = 0;
        tbs_oid_t dir_oid = oid_of(-1);
        tbs_fstat_db_t dfs = fstat(2);
        dfs.size = 89;
        if (db_trans_start(1) != 0 || db_vob_create(&rep, "host:/vobs/bench", &vob) != 0 ||
            db_inode_create(vob, &dir_oid, &dfs, 19, &dir, nullptr) != 0 || db_dir_create(dir) != 0 ||
            db_trans_end(1) != 0)
            return false;
        for (int i = 0; i < OBJECTS; i += BATCH) {
            if (db_trans_start(1) != 0)
                return false;
            for (int j = i; j < i + BATCH; ++j) {
                tbs_oid_t oid = oid_of(j);
                tbs_fstat_db_t fs = fstat(1), a, b;
                int32_t dbid = 0;
                char name[32];
                snprintf(name, sizeof name, "file%06d.o", j);
                if (db_inode_create(vob, &oid, &fs, 19, &dbid, nullptr) != 0 ||
                    db_inode_write_text(dbid, container_of(j).c_str()) != 0 ||
                    db_link(dir, name, dbid, 0, &a, &b, 0, nullptr, nullptr) != 0)
                    return false;
            }
            if (db_trans_end(1) != 0)
                return false;
        }
        return true;
    }

    // The same objects in SQLite: an inode table and a directory-entry table.
    bool fill_sqlite()
    {
        bench::SqliteLib &l = bench::loaded<bench::SqliteLib>();
        sqlite_db = view + "/view.sqlite";
        void *db = nullptr, *ins = nullptr, *ent = nullptr;
        if (!l.ok || l.open(sqlite_db.c_str(), &db) != 0)
            return false;
        bool good =
            l.exec(db,
                   "CREATE TABLE inode(id INTEGER PRIMARY KEY, vob BLOB NOT NULL, oid BLOB NOT NULL, mtype INTEGER,"
                   " type INTEGER, mode INTEGER, usid BLOB, gsid BLOB, size INTEGER, atime INTEGER, mtime INTEGER,"
                   " ctime INTEGER, evtime INTEGER, text BLOB, UNIQUE(vob, oid));"
                   "CREATE TABLE dirent(dir INTEGER NOT NULL, name TEXT NOT NULL, ino INTEGER, state INTEGER,"
                   " PRIMARY KEY(dir, name)) WITHOUT ROWID;"
                   "INSERT INTO inode(vob, oid, mtype, type, mode, size) VALUES(x'01', x'02', 19, 2, 493, 89);"
                   "BEGIN;",
                   nullptr, nullptr, nullptr) == 0 &&
            l.prepare(db,
                      "INSERT INTO inode(vob, oid, mtype, type, mode, usid, gsid, size, atime, mtime, ctime, evtime,"
                      " text) VALUES(x'01', ?1, 19, 1, 420, x'07020000000003e801', x'0702000000006402', 4096,"
                      " 1700000000, 1700000000, 1700000000, 1700000000, ?2)",
                      -1, &ins, nullptr) == 0 &&
            l.prepare(db, "INSERT INTO dirent VALUES(1, ?1, ?2, 0)", -1, &ent, nullptr) == 0;
        for (int i = 0; good && i < OBJECTS; ++i) {
            tbs_oid_t oid = oid_of(i);
            std::string text = container_of(i);
            char name[32];
            snprintf(name, sizeof name, "file%06d.o", i);
            good = l.bind_blob(ins, 1, &oid, sizeof oid, bench::SQLITE_STATIC) == 0 &&
                   l.bind_blob(ins, 2, text.data(), (int)text.size(), bench::SQLITE_STATIC) == 0 &&
                   l.step(ins) == bench::SQLITE_DONE && l.reset(ins) == 0 &&
                   l.bind_text(ent, 1, name, -1, bench::SQLITE_STATIC) == 0 &&
                   l.bind_int64(ent, 2, l.last_insert_rowid(db)) == 0 && l.step(ent) == bench::SQLITE_DONE &&
                   l.reset(ent) == 0;
        }
        good = good && l.exec(db, "COMMIT;", nullptr, nullptr, nullptr) == 0;
        l.finalize(ins);
        l.finalize(ent);
        l.close(db);
        return good;
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

// lensexport_12 beside "sqlite3 <db> .dump > file".
void BM_dump(benchmark::State &state)
{
    Fixture &f = fixture();
    if (!f.ok)
        return state.SkipWithError("fixture");
    bench::paired(
        state, OBJECTS, "view_db_obj/s", "sqlite_obj/s",
        [&] { return run_child({f.home + "/bin/lensexport_12", f.view}, "", ""); },
        [&] { return run_child({"/usr/bin/sqlite3", f.sqlite_db, ".dump"}, "", f.view + "/sqlite.dump"); });
}

// db_load_db beside "sqlite3 <new db> < dump".
void BM_reload(benchmark::State &state)
{
    Fixture &f = fixture();
    std::string dump = f.view + "/view_db.dump_file", kept = f.view + "/dump.copy";
    std::string sql = f.view + "/sqlite.dump", target = f.view + "/reloaded.sqlite";
    if (!f.ok || run_child({f.home + "/bin/lensexport_12", f.view}, "", "") < 0 ||
        run_child({"/usr/bin/sqlite3", f.sqlite_db, ".dump"}, "", sql) < 0)
        return state.SkipWithError("fixture");
    std::filesystem::copy_file(dump, kept, std::filesystem::copy_options::overwrite_existing);
    bench::paired(
        state, OBJECTS, "view_db_obj/s", "sqlite_obj/s",
        [&] {
            std::filesystem::copy_file(kept, dump, std::filesystem::copy_options::overwrite_existing);
            double t0 = cpu_now();
            tbs_status_t st = db_load_db();
            double cpu = cpu_now() - t0;
            (void)db_close_db(); // teardown
            return st == 0 ? cpu : -1;
        },
        [&] {
            unlink(target.c_str());
            return run_child({"/usr/bin/sqlite3", target}, sql, "/dev/null");
        });
}

} // namespace

BENCHMARK(BM_dump)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_reload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
