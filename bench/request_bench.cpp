// Requests against the real program, as the PMS sends them: ReadCard over loopback, one request per
// connection, with 1, 8 and 64 clients at once, against the simulated encoder. The same load
// generator measures the floor server (doorlock_floor_server: accept, read to the NUL, a fixed
// answer, close; a thread per connection) in the same run, and the program's throughput is
// printed as a ratio of that floor.
//
//   doorlock_request_bench [SECONDS_PER_ROUND [ROUNDS]]     (default 1 s, 5 rounds)
//   doorlock_request_bench --load PORT CLIENTS SECONDS     (only the load, on a program already
//                                                          running: for profiling it)
//
// Each round measures the floor and then the program at each client count, so that what else the
// machine does reaches both alike. Requests per second and latencies are pooled over the rounds;
// the ratio judged against the goal is the median of the rounds' ratios, which one disturbed round
// does not move. CPU time per request (the server process's user and system time over the requests
// it answered) depends little on the machine's other load.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "BenchNet.h"
#include "BenchProgram.h"
#include "FloorServer.h"
#include "LoadGenerator.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWarmup = 300ms;

struct Goal {
    double ratio = 0; // of the floor's requests per second; 0: none
    double p99Ms = 0; // 0: none
};

const std::map<int, Goal> kGoals = {{1, {0.6, 0}}, {8, {0.8, 0}}, {64, {0, 5.0}}};

// One server at one client count over all rounds.
struct Series {
    bench::LoadResult Pooled;
    std::vector<double> RoundRates;
    double CpuSeconds = 0;       // of the server, over whole runs
    std::size_t AllAnswered = 0; // in those runs

    void Add(const bench::LoadResult &round, double cpuSeconds) {
        Pooled.Answered += round.Answered;
        Pooled.Failed += round.Failed;
        Pooled.Seconds += round.Seconds;
        Pooled.LatencyMs.insert(Pooled.LatencyMs.end(), round.LatencyMs.begin(), round.LatencyMs.end());
        RoundRates.push_back(round.PerSecond());
        CpuSeconds += cpuSeconds;
        AllAnswered += round.AllAnswered;
    }

    double CpuMicrosecondsPerRequest() const {
        return AllAnswered > 0 ? CpuSeconds * 1e6 / static_cast<double>(AllAnswered) : 0;
    }
};

double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The load on one server, and the CPU time that server spent meanwhile.
void Measure(Series &series, std::uint16_t port, pid_t pid, int clients, std::chrono::milliseconds seconds) {
    const double before = bench::StatsOf(pid).CpuSeconds;
    const bench::LoadResult result =
        bench::RunLoad(port, bench::ReadCardRequest(), bench::ReadCardAnswer(), clients, kWarmup, seconds);
    series.Add(result, bench::StatsOf(pid).CpuSeconds - before);
}

void PrintRow(int clients, const char *server, const Series &series) {
    const auto &r = series.Pooled;
    std::printf("%7d  %-7s  %10.0f  %7.2f  %7.2f  %6zu  %8.0f", clients, server, r.PerSecond(),
                r.PercentileMs(50), r.PercentileMs(99), r.Failed, series.CpuMicrosecondsPerRequest());
}

const char *Verdict(bool met) {
    return met ? "met" : "MISSED";
}

// The load alone against a server that runs already, e.g. the program under perf or callgrind.
int LoadOnly(std::uint16_t port, int clients, std::chrono::milliseconds seconds) {
    const auto result =
        bench::RunLoad(port, bench::ReadCardRequest(), bench::ReadCardAnswer(), clients, 0ms, seconds);
    std::printf("requests/s %.0f  p50 %.2f ms  p99 %.2f ms  failed %zu\n", result.PerSecond(),
                result.PercentileMs(50), result.PercentileMs(99), result.Failed);
    return result.Failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    bench::RaiseDescriptorLimit();
    if (argc == 5 && std::string(argv[1]) == "--load")
        return LoadOnly(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]),
                        std::chrono::milliseconds(std::atoi(argv[4]) * 1000));
    const auto seconds = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) * 1000 : 1000);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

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

        std::printf("Requests: ReadCard, one request per connection over loopback; %d rounds of %.1f s per "
                    "server and client count\n",
                    rounds, std::chrono::duration<double>(seconds).count());
        std::printf("Machine at start: %s\n\n", bench::MachineLoad().c_str());

        std::map<int, Series> floorSeries, programSeries;
        for (int round = 0; round < rounds; ++round) {
            for (const auto &[clients, goal] : kGoals) {
                Measure(floorSeries[clients], floor.Port(), floor.Pid(), clients, seconds);
                Measure(programSeries[clients], program.Port(), program.Pid(), clients, seconds);
            }
        }

        std::printf("clients  server   requests/s   p50 ms   p99 ms  failed  CPU us/request  ratio  "
                    "(median of rounds)  goal\n");
        for (const auto &[clients, goal] : kGoals) {
            auto &f = floorSeries[clients];
            auto &p = programSeries[clients];
            std::sort(f.Pooled.LatencyMs.begin(), f.Pooled.LatencyMs.end());
            std::sort(p.Pooled.LatencyMs.begin(), p.Pooled.LatencyMs.end());
            std::vector<double> ratios;
            for (std::size_t i = 0; i < f.RoundRates.size(); ++i)
                ratios.push_back(f.RoundRates[i] > 0 ? p.RoundRates[i] / f.RoundRates[i] : 0);
            const double ratio = Median(ratios);
            PrintRow(clients, "floor", f);
            std::printf("\n");
            PrintRow(clients, "program", p);
            std::printf("        %5.2f  (%4.2f)",
                        f.Pooled.PerSecond() > 0 ? p.Pooled.PerSecond() / f.Pooled.PerSecond() : 0, ratio);
            if (goal.ratio > 0)
                std::printf("              ratio >= %.1f: %s", goal.ratio,
                            Verdict(ratio >= goal.ratio && p.Pooled.Failed == 0));
            if (goal.p99Ms > 0)
                std::printf("              p99 < %.0f ms: %s", goal.p99Ms,
                            Verdict(p.Pooled.PercentileMs(99) < goal.p99Ms && p.Pooled.Failed == 0));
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
