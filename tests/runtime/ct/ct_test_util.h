// Helpers for the engine tests: dictionaries written by bin/ctdict, tasks, and
// a minimal open/close of databases in one-user mode through the engine's
// own loading, cache and file routines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/ct/dbxtrn.h"
#include "tests/support/testutil.h"

namespace cttest {

// Writes description text next to the dictionary and runs ctdict on it;
// returns the path of <dir>/<name>.dbd.
inline std::string make_dict(const std::string &dir, const std::string &name, const std::string &text)
{
    std::string src = dir + "/" + name + ".txt";
    std::string out = dir + "/" + name + ".dbd";
    vlmtest::write_file(src, text);
    vlmtest::RunResult r = vlmtest::run_program({vlmtest::program_path("ctdict"), src, out});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
}

// A task made as the engine's task table expects one.
inline DB_TASK new_task()
{
    db_enter(-2, nullptr);
    auto *t = static_cast<TASK *>(d_alloc(sizeof(TASK)));
    taskinit(t);
    void *tab = Db_task_table;
    alloc_table(&tab, sizeof(TASK *) * static_cast<size_t>(task_count + 1), sizeof(TASK *) * static_cast<size_t>(task_count));
    Db_task_table = static_cast<TASK **>(tab);
    Db_task_table[task_count++] = t;
    return DB_TASK{t, 0};
}

// Closes the active task's files and frees its tables.
inline void reset_tables()
{
    TASK &t = db_global;
    if (t.file_table)
        for (int f = 0; f <= t.size_ft; ++f)
            dio_close(f);
    ctbl_free();
    dio_iclose(-1);
    dio_free();
    d_free(&t.file_table);
    d_free(&t.record_table);
    d_free(&t.field_table);
    d_free(&t.set_table);
    d_free(&t.member_table);
    d_free(&t.sort_table);
    d_free(&t.key_table);
    d_free(&t.curr_own);
    d_free(&t.curr_mem);
    d_free(&t.co_time);
    d_free(&t.cm_time);
    d_free(&t.cs_time);
    d_free(&t.desc_map);
    d_free(&t.db_table);
    d_free(&t.rn_table);
    t.size_ft = t.size_rt = t.size_fd = t.size_st = t.size_mt = t.size_srt = t.size_kt = 0;
    t.no_of_keys = 0;
    t.page_size = 0;
    t.no_of_dbs = 0;
    t.curr_db = t.set_db = -1;
    t.curr_db_table = nullptr;
    t.curr_rn_table = nullptr;
    t.curr_rec = 0;
    t.cnt_open_files = 0;
    t.max_desc = DESC_MAP_INIT;
    t.dbopen = 0;
}

// Opens the ';'-separated databases in one-user mode (no lock manager),
// adding to those already open when incremental. Returns the engine status.
inline int open_dbs(const char *names, DB_TASK *task, bool incremental = false)
{
    if (db_enter(-2, task) != S_OKAY)
        return db_status;
    TASK &t = db_global;
    if (!incremental) {
        t.db_lockmgr = 0;
        t.dbopen_mode[0] = 'x';
        if (initenv() != S_OKAY || ctb_init() != S_OKAY)
            return db_status;
    }
    old_no_of_dbs = t.no_of_dbs;
    std::vector<std::string> list;
    std::string all(names);
    size_t p = 0;
    for (;;) {
        size_t q = all.find(';', p);
        list.push_back(all.substr(p, q == std::string::npos ? std::string::npos : q - p));
        if (q == std::string::npos)
            break;
        p = q + 1;
    }
    int n = t.no_of_dbs + static_cast<int>(list.size());
    void *tab = t.db_table;
    alloc_table(&tab, sizeof(DB_ENTRY) * static_cast<size_t>(n), sizeof(DB_ENTRY) * static_cast<size_t>(t.no_of_dbs));
    t.db_table = static_cast<DB_ENTRY *>(tab);
    tab = t.rn_table;
    alloc_table(&tab, sizeof(RN_ENTRY) * static_cast<size_t>(n), sizeof(RN_ENTRY) * static_cast<size_t>(t.no_of_dbs));
    t.rn_table = static_cast<RN_ENTRY *>(tab);
    for (size_t i = 0; i < list.size(); ++i) {
        DB_ENTRY &db = t.db_table[t.no_of_dbs + static_cast<int>(i)];
        const std::string &nm = list[i];
        size_t s = nm.rfind('/');
        if (s == std::string::npos)
            s = nm.rfind(':');
        std::string dir = s == std::string::npos ? "" : nm.substr(0, s + 1);
        std::string base = s == std::string::npos ? nm : nm.substr(s + 1);
        std::strncpy(db.db_name, base.c_str(), DBNMLEN - 1);
        std::strncpy(db.db_path, dir.c_str(), DBDIRLEN - 1);
    }
    t.no_of_dbs = static_cast<int16_t>(n);
    if (inittab() != S_OKAY || renfiles() != S_OKAY || dio_init() != S_OKAY) {
        int st = db_status;
        if (!incremental)
            reset_tables();
        return db_status = st;
    }
    t.dbopen = 2;
    return db_status = S_OKAY;
}

// Writes the task's pages, closes its files and frees what open_dbs built.
inline void close_dbs(DB_TASK *task)
{
    if (db_enter(-2, task) != S_OKAY)
        return;
    if (!db_global.dbopen)
        return;
    dio_flush();
    dio_clear();
    reset_tables();
}

// Frees a closed task and takes it out of the task table; the built-in task
// becomes active again when it was the active one.
inline void end_task(DB_TASK *task)
{
    if (task->v == nullptr)
        return;
    if (Quarrytask.v == task->v) {
        taskinit(&db_global);
        Quarrytask.v = Orgtask.v;
    }
    for (int i = 0; i < task_count; ++i)
        if (Db_task_table[i] == task->v) {
            Db_task_table[i] = Db_task_table[--task_count];
            break;
        }
    if (task_count == 0)
        d_free(&Db_task_table);
    d_free(&task->v);
}

// Sets (or with a null value removes) environment variables for one scope.
class EnvGuard {
public:
    EnvGuard(std::initializer_list<std::pair<const char *, const char *>> vars)
    {
        for (auto &[k, v] : vars) {
            const char *old = std::getenv(k);
            saved_.emplace_back(k, old ? std::string(old) : std::string(), old != nullptr);
            if (v)
                setenv(k, v, 1);
            else
                unsetenv(k);
        }
    }
    ~EnvGuard()
    {
        for (auto &[k, v, had] : saved_) {
            if (had)
                setenv(k.c_str(), v.c_str(), 1);
            else
                unsetenv(k.c_str());
        }
    }

private:
    std::vector<std::tuple<std::string, std::string, bool>> saved_;
};

inline std::string bytes_of(const std::string &path) { return vlmtest::read_file(path); }

inline int32_t le32(const std::string &s, size_t off)
{
    int32_t v;
    std::memcpy(&v, s.data() + off, 4);
    return v;
}

inline int16_t le16(const std::string &s, size_t off)
{
    int16_t v;
    std::memcpy(&v, s.data() + off, 2);
    return v;
}

} // namespace cttest
