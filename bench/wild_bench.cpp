// wild_match of a typical config-spec rule set (compiled once, path mode)
// against 10k path names.
#include <stdint.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/ks/mem/wild.h"

namespace {

// Both benchmarks take their inputs from compiled_rules, which turns this table into pattern
// strings, and path_names, which builds the names. Both are called before the timed loop, so only
// matching is measured. One benchmark tries each pair, the other stops at a name's first hit, so
// table order matters only to the second.
const char *const rules[] = {
    ".../lost+found",
    ".../*.o",
    ".../src/.../*.[ch]",
    ".../include/*.h",
    ".../doc/...",
    ".../Makefile",
    ".../test/*_test.c",
    ".../vendor/.../*",
    "/vobs/proj/lib/.../*.c",
    ".../*.[a-z][a-z]",
    ".../build/.../obj/*",
    "*",
};

std::vector<std::string> compiled_rules()
{
    std::vector<std::string> out;
    for (const char *r : rules) {
        char buf[512];
        int has = 0;
        int n = wild_compile_pattern(r, sizeof buf, buf, &has);
        // The count includes a final byte dropped here, since c_str() supplies the terminator; a
        // rule with a count of zero or less is left out, shifting later indexes.
        if (n > 0) out.emplace_back(buf, (size_t)n - 1);
    }
    return out;
}

std::vector<std::string> path_names(int count)
{
    static const char *const dirs[] = {"src", "lib", "include", "doc", "test", "vendor", "build", "obj", "util",
                                       "net", "core", "io"};
    static const char *const leaves[] = {"main.c", "util.h", "Makefile", "readme.txt", "x_test.c", "a.o",
                                         "parser.cpp", "lexer.l", "index.html", "config.mk"};
    std::vector<std::string> names;
    uint32_t seed = 12345;
    // The fixed seed gives the same names every run. Unsigned wraparound is intended, and the
    // first draw is 21468, so the first depth is 1 + 21468 % 6 = 1.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int i = 0; i < count; i++) {
        std::string p = "/vobs/proj";
        const int depth = 1 + (int)(next() % 6);
        // The moduli 12 and 10 must equal the lengths of dirs and leaves.
        for (int d = 0; d < depth; d++) p += std::string("/") + dirs[next() % 12];
        p += std::string("/") + leaves[next() % 10];
        names.push_back(p);
    }
    return names;
}

// Every rule against every name, as a config-spec evaluation would on misses.
void BM_WildMatchRuleSet(benchmark::State &state)
{
    const auto pats = compiled_rules();
    const auto names = path_names(10000);
    int64_t matched = 0;
    for (auto _ : state) {
        for (const auto &n : names)
            for (const auto &p : pats) matched += wild_match(p.c_str(), n.c_str(), 1);
    }
    benchmark::DoNotOptimize(matched);
    // An item is one name-pattern pair: 120,000 an iteration if all 12 rules compile.
    state.SetItemsProcessed(state.iterations() * (int64_t)names.size() * (int64_t)pats.size());
}
BENCHMARK(BM_WildMatchRuleSet)->Unit(benchmark::kMillisecond);

// First matching rule per name: the usual evaluation order.
void BM_WildFirstMatch(benchmark::State &state)
{
    const auto pats = compiled_rules();
    const auto names = path_names(10000);
    int64_t total = 0;
    for (auto _ : state) {
        for (const auto &n : names)
            for (size_t i = 0; i < pats.size(); i++)
                if (wild_match(pats[i].c_str(), n.c_str(), 1)) {
                    total += (int64_t)i;
                    break;
                }
    }
    benchmark::DoNotOptimize(total);
    // An item here is a whole name, however many patterns were tried, so this rate doesn't compare
    // directly with the pair rate above.
    state.SetItemsProcessed(state.iterations() * (int64_t)names.size());
}
BENCHMARK(BM_WildFirstMatch)->Unit(benchmark::kMillisecond);

} // namespace
