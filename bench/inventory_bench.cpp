// The view's inventory of names streamed over TCP beside the same walk in
// process and `ls -f`: a view database of 100k view-private files in one
// directory (built with the tests' builder while no server runs on the
// view), and a copy of that view made when it is built. `lensd` serves the
// view; the benchmark's own process keeps the copy's database open and
// walks it with db_inventory from cursor 0 to the end in 8 KiB buffers, one
// read transaction a batch as the server's operation takes them; procedure
// 57 walks the same names through `lensd` over one TCP connection, each
// request from the cursor of the last entry received, with 8 KiB buffers;
// and `ls -f` lists a local directory of the same names (a new process, its
// output to /dev/null). The three take turns each round, the order turning
// every round, so that all see the same load on this shared machine.
// Figures are entries a second (medians), and the median, least and
// greatest of the per-round ratios of procedure 57's rate to the in-process
// walk's. INVENTORY_BENCH_NAMES overrides the count.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/bench_view.h"
#include "bench/rpc_load.h"
#include "lib/view/server/db/tessel_db.h"
#include "lib/view/view_xdr.h"
#include "tests/support/view_db_builder.h"

namespace {

constexpr const char *BENCH_UUID = "7f9a0b1c.2d3e4f50.6172.83:94:a5:b6:c7:d8";
constexpr uint32_t BUF_SIZE = 8192;
constexpr int COMMIT_EVERY = 1000;

int names()
{
    const char *e = getenv("INVENTORY_BENCH_NAMES");
    return e != nullptr && atoi(e) > 0 ? atoi(e) : 100000;
}

std::string name_of(int i)
{
    char buf[32];
    snprintf(buf, sizeof buf, "file_%06d.c", i);
    return buf;
}

benchview_t site;
rpcload_server_t lensd;
std::unique_ptr<vlmtest::ViewDbBuilder> db; // the copy's database, open for the in-process walks
uint32_t next_id = 1;
int walk_calls = 0; // the calls of the last walk through lensd

std::string local_dir() { return site.dir + "/local"; }
// The copy of the view whose database the benchmark's process walks.
std::string copy_dir() { return site.dir + "/copy"; }

void stop_all()
{
    db.reset();
    rpcload_stop(&lensd);
    benchview_remove(site);
}

// The view with its database of names() files under the cover directory of
// one repository's root, its copy, whose database stays open here, and the
// local directory of the same names.
bool ensure_site()
{
    static const bool ok = [] {
        signal(SIGPIPE, SIG_IGN);
        atexit(stop_all);
        if (!benchview_make("inventory_bench", BENCH_UUID, &site) || mkdir(local_dir().c_str(), 0755) != 0)
            return false;
        try {
            db = std::make_unique<vlmtest::ViewDbBuilder>(site.view, site.hostdata);
            tbs_uuid_t replica{};
            replica.time_low = 0x1b1b1b1b;
            tbs_oid_t root_oid{};
            root_oid.time_low = 0x2c2c2c2c;
            const int32_t vob = db->vob(replica, "localhost", site.dir + "/stg");
            const int32_t root = db->cover(vob, root_oid, 3);
            for (int i = 0; i < names(); i++) {
                db->file(root, name_of(i));
                if ((i + 1) % COMMIT_EVERY == 0) db->commit();
            }
            db->commit();
            db.reset();
            const std::string copy = "cp -a '" + site.view + "' '" + copy_dir() + "'";
            if (system(copy.c_str()) != 0) return false;
            db = std::make_unique<vlmtest::ViewDbBuilder>(copy_dir(), site.hostdata);
        } catch (const std::exception &e) {
            fprintf(stderr, "%s\n", e.what());
            return false;
        }
        for (int i = 0; i < names(); i++) {
            const int fd = open((local_dir() + "/" + name_of(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0 || close(fd) != 0) return false;
        }
        return true;
    }();
    return ok;
}

// `ls -f` of the local directory as a new process: its wall seconds, or -1.
double ls_f()
{
    const auto t0 = std::chrono::steady_clock::now();
    if (bench::run_child("/bin/ls", {"ls", "-f", local_dir()}, "", "/dev/null") < 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The whole inventory through db_inventory, one read transaction a batch as
// the server's operation takes, each record's header read as a client reads
// it: the entries, or -1.
int walk_in_process()
{
    std::vector<char> buf(BUF_SIZE);
    uint32_t cursor = 0;
    int count = 0;
    for (int end = 0; !end;) {
        uint32_t next = 0, bytes = 0;
        if (db_trans_start(0) != 0) return -1;
        const tbs_status_t st = db_inventory(cursor, nullptr, nullptr, 0, BUF_SIZE, buf.data(), &next, &bytes, &end);
        (void)db_trans_end(0); // a read: nothing to commit
        if (st != 0 || (bytes == 0 && !end)) return -1;
        for (uint32_t at = 0; at < bytes;) {
            db_inventory_rec_t r;
            memcpy(&r, buf.data() + at, DB_INVENTORY_HEADER);
            benchmark::DoNotOptimize(r);
            at += db_inventory_rec_size(r.name_len);
            count++;
        }
        cursor = next;
    }
    return count;
}

// Where a request's words stand in its TCP record: the RPC id after the
// record mark, then (after the call header and credentials) the view
// header's request id and, after the 32-byte view header, the cursor.
struct request_words_t {
    size_t args;
    static constexpr size_t RPC_XID = 4, HDR_XID = 4, CURSOR = 32;
    request_words_t() : args(4 + rpcload_unix_call(0, VIEW_PROGRAM, VIEW_VERSION, 57, 0, {}).size()) {}
    static void put(std::vector<uint8_t> &rec, size_t at, uint32_t v)
    {
        v = htonl(v);
        memcpy(rec.data() + at, &v, 4);
    }
};

// The whole inventory through procedure 57 over one TCP connection, each
// entry unpacked: the entries, or -1.
int walk_lensd()
{
    std::vector<char> buf(BUF_SIZE);
    uint32_t cursor = 0;
    int count = 0;
    bool end = false, bad = false;
    // One request encoded once; each call writes its ids and cursor in place.
    static const request_words_t words;
    view_inventory_req_t req{};
    req.hdr = benchview_header(BENCH_UUID, &next_id);
    req.size = BUF_SIZE;
    std::vector<uint8_t> rec =
        rpcload_record(rpcload_unix_call(0, VIEW_PROGRAM, VIEW_VERSION, 57, 0, rpcload_encode(xdr_view_inventory_req_t, &req)));
    const auto next = [&](int) -> const std::vector<uint8_t> & {
        const uint32_t id = next_id++;
        request_words_t::put(rec, request_words_t::RPC_XID, id);
        request_words_t::put(rec, words.args + request_words_t::HDR_XID, id);
        request_words_t::put(rec, words.args + request_words_t::CURSOR, cursor);
        return rec;
    };
    const auto take = [&](int, const std::vector<uint8_t> &rep) {
        // xid, REPLY, MSG_ACCEPTED, verifier (flavor, length 0), SUCCESS
        if (rep.size() < 24 || rep[11] != 0 || rep[23] != 0) return !(bad = true);
        view_inventory_reply_t r{};
        r.size = BUF_SIZE;
        r.buffer = buf.data();
        r.cursor = cursor;
        XDR x;
        xdrmem_create(&x, (char *)rep.data() + 24, (u_int)(rep.size() - 24), XDR_DECODE);
        const bool ok = xdr_view_inventory_reply_t(&x, &r) && r.hdr.status == 0;
        xdr_destroy(&x);
        if (!ok) return !(bad = true);
        for (size_t off = 0; off < r.used;) {
            view_inventory_ent_t e;
            const char *name;
            size_t name_len;
            const size_t len = view_inventory_unpack(buf.data() + off, r.used - off, &e, &name, &name_len);
            if (len == 0) return !(bad = true);
            off += len;
            count++;
        }
        if (r.eof) return !(end = true);
        if (r.used == 0 || r.cursor == cursor) return !(bad = true); // no progress
        cursor = r.cursor;
        return true;
    };
    walk_calls = rpcload_tcp_exchange(lensd.tcp, 1 << 30, next, take) + 1; // the last one is not "taken"
    return end && !bad ? count : -1;
}

// lensd on the view, answering: false when it did not start.
bool ensure_lensd()
{
    if (lensd.pid > 0) return true;
    setenv("VELLUMHOME", (rpcload_bin_dir() + "/..").c_str(), 1);
    const auto answers = [] {
        view_contact_req_t req{};
        req.hdr = benchview_header(BENCH_UUID, &next_id);
        req.version = 10;
        const std::vector<uint8_t> res =
            rpcload_udp_call(lensd.udp, rpcload_unix_call(next_id++, VIEW_PROGRAM, VIEW_VERSION, 1, 0,
                                                          rpcload_encode(xdr_view_contact_req_t, &req)));
        return rpcload_reply_status(res) == 0;
    };
    return benchview_start_lensd(&lensd, {"-d", site.view}) && bench::wait_for(200, answers);
}

// Seconds of one call of walk, or -1 when it did not return every name.
template <typename Walk> double timed_walk(Walk walk)
{
    const auto t0 = std::chrono::steady_clock::now();
    const int n = walk();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return n == names() ? secs : -1;
}

// Each round the in-process walk, procedure 57 through lensd and `ls -f`,
// the order turning every round; then, untimed against the others, as many
// contact calls over one TCP connection as the walk through lensd made (the
// floor of its round trips). Iteration time is the walk through lensd.
void BM_Inventory(benchmark::State &state)
{
    if (!ensure_site() || db == nullptr) {
        state.SkipWithError("site not made");
        return;
    }
    if (!ensure_lensd()) {
        state.SkipWithError("lensd did not start");
        return;
    }
    view_contact_req_t req{};
    req.hdr = benchview_header(BENCH_UUID, &next_id);
    req.version = 10;
    const std::vector<uint8_t> contact =
        rpcload_unix_call(0, VIEW_PROGRAM, VIEW_VERSION, 1, 0, rpcload_encode(xdr_view_contact_req_t, &req));
    static const request_words_t words;
    uint32_t seq = 0x40000000;
    std::vector<double> secs[3], floors, ratios;
    int64_t round = 0;
    for (auto _ : state) {
        double t[3] = {-1, -1, -1};
        for (int k = 0; k < 3; k++) {
            const int kind = (int)((round + k) % 3);
            t[kind] = kind == 0 ? timed_walk(walk_in_process) : kind == 1 ? timed_walk(walk_lensd) : ls_f();
            if (t[kind] < 0) {
                state.SkipWithError(kind == 2 ? "ls -f failed" : "a walk did not return every name");
                return;
            }
        }
        round++;
        for (int kind = 0; kind < 3; kind++) secs[kind].push_back(t[kind]);
        ratios.push_back(t[0] / t[1]);
        state.SetIterationTime(t[1]);
        const auto t0 = std::chrono::steady_clock::now();
        if (rpcload_tcp_calls(lensd.tcp, contact, walk_calls,
                              rpcload_stamp_t{words.args - 4 + request_words_t::HDR_XID, &seq}) != walk_calls) {
            state.SkipWithError("contact calls went unanswered");
            return;
        }
        floors.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["in_process_entries_per_s"] = bench::ratio(names(), bench::median(secs[0]));
    state.counters["lensd_entries_per_s"] = bench::ratio(names(), bench::median(secs[1]));
    state.counters["ls_f_entries_per_s"] = bench::ratio(names(), bench::median(secs[2]));
    state.counters["ratio_to_in_process"] = bench::median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["calls_per_walk"] = walk_calls;
    state.counters["contact_calls_ms"] = bench::median(floors) * 1e3;
}

} // namespace

BENCHMARK(BM_Inventory)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
