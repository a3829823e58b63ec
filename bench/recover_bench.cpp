// Recovery of a view database holding 100k private files (an inode with its
// container path and a name each, in one view-private directory, and the
// container files in the pool): procedure 39 with force, one client over
// TCP against bin/lensd, which dumps the database with lensexport_12,
// reloads it and runs both consistency passes; beside bin/lensexport_12
// plus db_load_db of a copy of the same view in the same run, in turn each
// iteration. Times are wall-clock; figures are objects per second, and the
// ratio is (dump + reload) / recover (above 1: the recover is faster).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_view.h"
#include "bench/rpc_load.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/server/db/view_clock.h"
#include "lib/view/view_xdr.h"

namespace {

constexpr const char *BENCH_UUID = "7a8b9cad.becfd0e1.f203.14:25:36:47:58:69";
constexpr int OBJECTS = 100000;
constexpr int BATCH = 1000;
constexpr int POOL_DIRS = 57;

benchview_t site;
rpcload_server_t lensd;
std::string base; // the copy that lensexport_12 and db_load_db work on

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

std::string container_of(int i)
{
    char b[64];
    snprintf(b, sizeof b, "%05d/file%06d.o", i % POOL_DIRS, i);
    return b;
}

tbs_fstat_db_t fstat_of(int type)
{
    tbs_fstat_db_t fs{};
    fs.type = (tbs_ftype_t)type;
    fs.mode = type == 2 ? 0755 : 0644;
    fs.nlink = 1;
    fs.size = type == 2 ? 89 : 4096;
    fs.atime = fs.mtime = fs.ctime = fs.xtime = {1700000000, 0};
    fs.usid = credutl_uid_to_sid(1000);
    fs.gsid = credutl_gid_to_sid(100);
    return fs;
}

// The database and the containers in the current directory (the view).
bool fill()
{
    if (db_state_file_open() != 0 || db_init_schema(12) != 0 || db_open_db(0, 512) != 0 || db_init_db() != 0 ||
        db_state_change(db_state_t::created) != 0 || db_state_change(db_state_t::modified) != 0)
        return false;
    for (int d = 0; d < POOL_DIRS; d++) {
        char name[16];
        snprintf(name, sizeof name, ".s/%05d", d);
        mkdir(name, 0755);
    }
    tbs_uuid_t rep{};
    rep.time_low = 1;
    tbs_oid_t dir_oid{};
    dir_oid.time_low = 0xffff;
    int32_t vob = 0, dir = 0;
    tbs_fstat_db_t dfs = fstat_of(2);
    if (db_trans_start(1) != 0 || db_vob_create(&rep, "host:/vobs/bench", &vob) != 0 ||
        db_inode_create(vob, &dir_oid, &dfs, 19, &dir, nullptr) != 0 || db_dir_create(dir) != 0 ||
        db_trans_end(1) != 0)
        return false;
    for (int i = 0; i < OBJECTS; i += BATCH) {
        if (db_trans_start(1) != 0)
            return false;
        for (int j = i; j < i + BATCH; ++j) {
            tbs_oid_t oid{};
            oid.time_low = 0x10000 + (uint32_t)j;
            oid.time_mid = 0x1234;
            tbs_fstat_db_t fs = fstat_of(1), a, b;
            fs.nlink = 0; // db_link counts the name
            int32_t dbid = 0;
            char name[32];
            snprintf(name, sizeof name, "file%06d.o", j);
            const std::string text = container_of(j);
            const int fd = open((".s/" + text).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0)
                return false;
            close(fd);
            if (db_inode_create(vob, &oid, &fs, 19, &dbid, nullptr) != 0 ||
                db_inode_write_text(dbid, text.c_str()) != 0 ||
                db_link(dir, name, dbid, 0, &a, &b, 0, nullptr, nullptr) != 0)
                return false;
        }
        if (db_trans_end(1) != 0)
            return false;
    }
    return db_close_db() == 0;
}

// A TCP connection to port from a reserved port, so that the server
// believes the uid 0 of the credentials (the caller needs WRITE on the
// view): the descriptor, or -1.
int reserved_connect(int port)
{
    const sockaddr_in to = rpcload_loopback(port);
    for (int local = 1023; local >= 600; local--) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in from = rpcload_loopback(local);
        if (fd < 0)
            return -1;
        if (bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) == 0 &&
            connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0)
            return fd;
        close(fd);
    }
    return -1;
}

// One call of procedure 39 (force 1) over a new TCP connection: the reply's
// status, or -1.
int recover_call(uint32_t xid)
{
    view_recover_req_t req{};
    req.hdr.time = (uint32_t)time(nullptr);
    req.hdr.xid = xid;
    tbs_str_to_uuid(BENCH_UUID, &req.hdr.view_uuid);
    req.force = 1;
    const std::vector<uint8_t> body =
        rpcload_unix_call(xid, VIEW_PROGRAM, VIEW_VERSION, 39, 0, rpcload_encode(xdr_view_recover_req_t, &req));
    const int fd = reserved_connect(lensd.tcp);
    int status = -1;
    if (fd >= 0) {
        const std::vector<uint8_t> rec = rpcload_record(body);
        uint8_t buf[256];
        size_t got = 0;
        if (write(fd, rec.data(), rec.size()) == (ssize_t)rec.size()) {
            // marker, xid, REPLY, MSG_ACCEPTED, verifier, SUCCESS, then the view header (xid, status)
            while (got < 36) {
                const ssize_t n = read(fd, buf + got, sizeof buf - got);
                if (n <= 0)
                    break;
                got += (size_t)n;
            }
        }
        uint32_t w[9];
        if (got >= 36) {
            memcpy(w, buf, sizeof w);
            if (ntohl(w[2]) == 1 && ntohl(w[3]) == 0 && ntohl(w[6]) == 0)
                status = (int)ntohl(w[8]);
        }
    }
    if (fd >= 0)
        close(fd);
    return status;
}

void stop_all()
{
    rpcload_stop(&lensd);
    benchview_remove(site);
}

bool setup()
{
    signal(SIGPIPE, SIG_IGN);
    if (!benchview_make("recover_bench", BENCH_UUID, &site))
        return false;
    atexit(stop_all);
    setenv("VELLUMHOME", (rpcload_bin_dir() + "/..").c_str(), 1);
    view_time = {1700000000, 0};
    base = site.dir + "/base";
    if (chdir(site.view.c_str()) != 0 || !fill() || chdir("/") != 0 ||
        system(("cp -a '" + site.view + "' '" + base + "'").c_str()) != 0) {
        fprintf(stderr, "recover_bench: the view of %d files could not be made\n", OBJECTS);
        return false;
    }
    if (!benchview_start_lensd(&lensd, {"-d", site.view}))
        return false;
    // Answered once the database is up; the first recover also settles the view.
    int st = -1;
    bench::wait_for(200, [&] { return (st = recover_call(1)) >= 0; });
    if (st != 0) {
        fprintf(stderr, "recover_bench: lensd's first recover answered %d\n", st);
        return false;
    }
    return chdir(base.c_str()) == 0 && db_state_file_open() == 0;
}

// lensexport_12 of the copy, then db_load_db of its dump (this process): wall seconds, or -1.
double dump_and_reload()
{
    const double t0 = now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        const std::string prog = rpcload_bin_dir() + "/lensexport_12";
        execl(prog.c_str(), "lensexport_12", base.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    const tbs_status_t st = db_load_db();
    (void)db_close_db(); // teardown
    return st == 0 ? now() - t0 : -1;
}

void BM_recover_force(benchmark::State &state)
{
    static const bool ok = setup();
    if (!ok)
        return state.SkipWithError("setup");
    uint32_t xid = 100;
    bench::paired(
        state, OBJECTS, "recover_obj/s", "dump_load_obj/s",
        [&] {
            const double t0 = now();
            const int st = recover_call(xid++);
            return st == 0 ? now() - t0 : -1;
        },
        dump_and_reload);
}

} // namespace

BENCHMARK(BM_recover_force)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
