// The older-schema dumpers beside lensexport_12: lensexport_11 on a
// schema-11 view database and lensexport_10 on a schema-10 one, each of 100k
// view-private files and 10k loaded objects (written by testbin/viewdbfix), and
// lensexport_12 on a schema-12 database of the same content. Each is run as
// the server runs it: a process of its own started directly with the
// argument vector {"lensexport", view}, VELLUMHOME naming the installation,
// the dump file written and synced. Times are the child's CPU time; the
// three run in turn in every iteration, which one first turning. Figures
// are objects (files plus loaded objects) per second, and the per-iteration
// ratios of each older dumper to lensexport_12 (above 1: the older dumper
// is faster).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

constexpr int PRIVATE_FILES = 100000;
constexpr int LOADED_OBJECTS = 10000;
constexpr int OBJECTS = PRIVATE_FILES + LOADED_OBJECTS;

// Three views under one directory, one of each schema, written once.
struct Fixture {
    std::string home, root;
    bool ok = false;

    Fixture()
    {
        home = bench::build_home();
        root = bench::fresh_dir();
        if (home.empty() || root.empty())
            return;
        setenv("VELLUMHOME", home.c_str(), 1);
        const std::string hostdata = root + "/hostdata";
        ok = std::filesystem::create_directories(hostdata + "/log");
        setenv("VLM_HOSTDATA_DIR", hostdata.c_str(), 1);
        for (int schema : {12, 11, 10}) {
            const std::string v = view(schema);
            ok = ok && std::filesystem::create_directory(v) &&
                 bench::run_child(home + "/testbin/viewdbfix", {"viewdbfix", "-s", std::to_string(schema), "-p",
                                                     std::to_string(PRIVATE_FILES), "-l",
                                                     std::to_string(LOADED_OBJECTS), v}) >= 0;
        }
    }
    ~Fixture() { bench::remove_dir(root); }

    std::string view(int schema) const { return root + "/v" + std::to_string(schema); }

    // One dump of the view of a schema by lensexport_<dumper>; its CPU time.
    double dump(int dumper, int schema) const
    {
        const double cpu = bench::run_child(home + "/etc/lensexport_" + std::to_string(dumper), {"lensexport", view(schema)});
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(view(schema), ec))
            if (e.path().filename().string().rfind("view_db.dump_", 0) == 0)
                std::filesystem::remove(e.path(), ec);
        return cpu;
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void BM_older_dump(benchmark::State &state)
{
    Fixture &f = fixture();
    if (!f.ok)
        return state.SkipWithError("fixture (testbin/viewdbfix comes with the tests)");
    std::vector<double> t12, t11, t10, r11, r10;
    for (auto _ : state) {
        // The order turns each iteration, so no dumper always runs first.
        double t[3] = {};
        for (int k = 0; k < 3; ++k) {
            const int which = (k + (int)t12.size()) % 3;
            t[which] = f.dump(12 - which, 12 - which);
        }
        const double a = t[0], b = t[1], c = t[2];
        if (a <= 0 || b <= 0 || c <= 0)
            return state.SkipWithError("a dump failed");
        t12.push_back(a);
        t11.push_back(b);
        t10.push_back(c);
        r11.push_back(a / b);
        r10.push_back(a / c);
        state.SetIterationTime(a + b + c);
    }
    state.counters["lensexport_12_obj/s"] = OBJECTS / bench::median(t12);
    state.counters["lensexport_11_obj/s"] = OBJECTS / bench::median(t11);
    state.counters["lensexport_10_obj/s"] = OBJECTS / bench::median(t10);
    state.counters["ratio_11"] = bench::median(r11);
    state.counters["ratio_11_min"] = *std::min_element(r11.begin(), r11.end());
    state.counters["ratio_11_max"] = *std::max_element(r11.begin(), r11.end());
    state.counters["ratio_10"] = bench::median(r10);
    state.counters["ratio_10_min"] = *std::min_element(r10.begin(), r10.end());
    state.counters["ratio_10_max"] = *std::max_element(r10.begin(), r10.end());
}

} // namespace

BENCHMARK(BM_older_dump)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
