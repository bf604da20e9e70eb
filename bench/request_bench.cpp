// Requests against the real program, as the PMS sends them: ReadCard over loopback, one request per
// connection, with 1, 8 and 64 clients at once, against the simulated encoder. The same load
// generator measures the floor server (doorlock_floor_server: accept, read to the NUL, a fixed
// answer, close; a thread per connection) in the same run, and the program's throughput is
// printed as a ratio of that floor.
//
//   doorlock_request_bench [SECONDS_PER_ROUND [ROUNDS]]     (default 2 s, 3 rounds)
//   doorlock_request_bench --load PORT CLIENTS SECONDS     (only the load, on a program already
//                                                          running: for profiling it)
//
// Each round measures the floor and then the program at each client count, so a change in what
// else the machine does reaches both; the rounds are pooled.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "BenchNet.h"
#include "BenchProgram.h"
#include "FloorServer.h"
#include "LoadGenerator.h"

namespace {

using namespace std::chrono_literals;

struct Goal {
    double ratio = 0; // of the floor's requests per second; 0: none
    double p99Ms = 0; // 0: none
};

const std::map<int, Goal> kGoals = {{1, {0.6, 0}}, {8, {0.8, 0}}, {64, {0, 5.0}}};

void Pool(bench::LoadResult &into, const bench::LoadResult &round) {
    into.Answered += round.Answered;
    into.Failed += round.Failed;
    into.Seconds += round.Seconds;
    into.LatencyMs.insert(into.LatencyMs.end(), round.LatencyMs.begin(), round.LatencyMs.end());
}

void Sort(bench::LoadResult &result) {
    std::sort(result.LatencyMs.begin(), result.LatencyMs.end());
}

void PrintRow(int clients, const char *server, const bench::LoadResult &result) {
    std::printf("%7d  %-7s  %10.0f  %7.2f  %7.2f  %6zu", clients, server, result.PerSecond(),
                result.PercentileMs(50), result.PercentileMs(99), result.Failed);
}

const char *Verdict(bool met) {
    return met ? "met" : "MISSED";
}

// The load alone against a server that runs already, e.g. the program under perf or callgrind.
int LoadOnly(std::uint16_t port, int clients, std::chrono::milliseconds seconds) {
    const auto result =
        bench::RunLoad(port, bench::ReadCardRequest(), bench::ReadCardAnswer(), clients, 0ms, seconds);
    std::printf("clients  server   requests/s   p50 ms   p99 ms  failed\n");
    PrintRow(clients, "given", result);
    std::printf("\n");
    return result.Failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    bench::RaiseDescriptorLimit();
    if (argc == 5 && std::string(argv[1]) == "--load")
        return LoadOnly(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]),
                        std::chrono::milliseconds(std::atoi(argv[4]) * 1000));
    const auto seconds = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) * 1000 : 2000);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

    try {
        bench::FloorServer floor(bench::ReadCardAnswer());
        bench::BenchProgram program;
        program.Start();
        const auto check = bench::Exchange(program.Port(), bench::ReadCardRequest());
        if (!check || *check != bench::ReadCardAnswer()) {
            std::fprintf(stderr, "The program does not answer ReadCard as expected: %s\n",
                         check ? check->c_str() : "(no answer)");
            return 1;
        }

        std::printf("Requests: ReadCard, one request per connection over loopback, %d round(s) of %.1f s "
                    "per server and client count\n",
                    rounds, std::chrono::duration<double>(seconds).count());
        std::printf("Machine at start: %s\n\n", bench::MachineLoad().c_str());

        std::map<int, bench::LoadResult> floorResults, programResults;
        for (int round = 0; round < rounds; ++round) {
            for (const auto &[clients, goal] : kGoals) {
                Pool(floorResults[clients], bench::RunLoad(floor.Port(), bench::ReadCardRequest(),
                                                           bench::ReadCardAnswer(), clients, 300ms, seconds));
                Pool(programResults[clients],
                     bench::RunLoad(program.Port(), bench::ReadCardRequest(), bench::ReadCardAnswer(),
                                    clients, 300ms, seconds));
            }
        }

        std::printf("clients  server   requests/s   p50 ms   p99 ms  failed  ratio  goal\n");
        for (const auto &[clients, goal] : kGoals) {
            auto &f = floorResults[clients];
            auto &p = programResults[clients];
            Sort(f);
            Sort(p);
            PrintRow(clients, "floor", f);
            std::printf("\n");
            PrintRow(clients, "program", p);
            const double ratio = f.PerSecond() > 0 ? p.PerSecond() / f.PerSecond() : 0;
            std::printf("  %5.2f", ratio);
            if (goal.ratio > 0)
                std::printf("  ratio >= %.1f: %s", goal.ratio, Verdict(ratio >= goal.ratio && p.Failed == 0));
            if (goal.p99Ms > 0)
                std::printf("  p99 < %.0f ms: %s", goal.p99Ms,
                            Verdict(p.PercentileMs(99) < goal.p99Ms && p.Failed == 0));
            std::printf("\n");
        }
        std::printf("\nMachine at end: %s\n", bench::MachineLoad().c_str());
        if (!program.Stop())
            std::fprintf(stderr, "The program did not end cleanly on SIGTERM.\n");
    } catch (const std::exception &error) {
        std::fprintf(stderr, "doorlock_request_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
