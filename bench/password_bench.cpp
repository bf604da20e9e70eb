// Cost of one administrator-password check, the figure the hash iteration count is chosen by.
#include <string>

#include <benchmark/benchmark.h>

#include "PasswordHash.h"

namespace {

// The hash is made once, outside the timed loop, so only the check of a wrong password is
// measured.
void BM_VerifyHashedPassword(benchmark::State &state) {
    const std::string stored = password::Hash("correct horse");
    for (auto _ : state)
        benchmark::DoNotOptimize(password::Verify(stored, "wrong horse"));
    state.counters["iterations"] = password::kIterations;
}
BENCHMARK(BM_VerifyHashedPassword)->Unit(benchmark::kMillisecond)->Iterations(5);

// Here the password is the right one, and the count goes into Hash alone: Verify receives just the
// stored string.
void BM_VerifyByCount(benchmark::State &state) {
    const std::string stored = password::Hash("correct horse", static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(password::Verify(stored, "correct horse"));
}
// Three fixed checks per count keep the slow runs short.
BENCHMARK(BM_VerifyByCount)
    ->Arg(600000)
    ->Arg(1000000)
    ->Arg(1500000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace
