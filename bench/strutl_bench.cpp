// String primitives on path names: the ASCII fast path against text that
// needs the multibyte conversion, in a single-byte and a UTF-8 locale.
#include <benchmark/benchmark.h>
#include <locale.h>

#include <string>

#include "lib/ks/mem/strutl.h"

namespace {

const char *locale_of(int64_t i) { return i == 0 ? "C" : "C.UTF-8"; }

// Joins twelve segments, "/component0" to "/component11": 134 bytes in ASCII. The accented path
// has 146, since each ó takes two bytes, but the same 134 characters in UTF-8.
std::string path_of(bool ascii)
{
    // The escape \xb3 ends at the n, which is no hex digit; a letter from a to f there would be
    // read into it.
    std::string seg = ascii ? "component" : "comp\xc3\xb3nent"; // ó
    std::string p;
    for (int i = 0; i < 12; i++) p += "/" + seg + std::to_string(i);
    return p;
}

void BM_find_last_slash(benchmark::State &state)
{
    setlocale(LC_ALL, locale_of(state.range(0)));
    const std::string p = path_of(state.range(1) != 0);
    for (auto _ : state) {
        int pos = 0;
        benchmark::DoNotOptimize(strutl_right_char(p.c_str(), (int)p.size(), '/', &pos));
        benchmark::DoNotOptimize(pos);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)p.size());
    // The locale is process-wide, so it is put back before another benchmark runs.
    setlocale(LC_ALL, "C");
}
BENCHMARK(BM_find_last_slash)->ArgsProduct({{0, 1}, {1, 0}})->ArgNames({"utf8", "ascii"});

void BM_mb_strlen(benchmark::State &state)
{
    setlocale(LC_ALL, locale_of(state.range(0)));
    const std::string p = path_of(state.range(1) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(strutl_mb_strlen(p.c_str()));
    // Throughput counts bytes, not characters, so the accented path adds 146 per pass.
    state.SetBytesProcessed(state.iterations() * (int64_t)p.size());
    setlocale(LC_ALL, "C");
}
BENCHMARK(BM_mb_strlen)->ArgsProduct({{0, 1}, {1, 0}})->ArgNames({"utf8", "ascii"});

void BM_find_str(benchmark::State &state)
{
    setlocale(LC_ALL, locale_of(state.range(0)));
    const std::string p = path_of(state.range(1) != 0);
    for (auto _ : state) {
        int pos = 0;
        // "11" first occurs in the last segment, at byte 132 of the ASCII path, so a match lies at
        // the very end.
        benchmark::DoNotOptimize(strutl_find_str(p.c_str(), 0, "11", &pos));
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)p.size());
    setlocale(LC_ALL, "C");
}
BENCHMARK(BM_find_str)->ArgsProduct({{0, 1}, {1, 0}})->ArgNames({"utf8", "ascii"});

} // namespace
