// Requests against the real program, as the PMS sends them: ReadCard over loopback, one request per
// connection, with 1, 8 and 64 clients at once, against the simulated encoder. The same load
// generator measures the floor server (doorlock_floor_server: accept, read to the NUL, a fixed
// answer, close; a thread per connection) in the same run, and the program's throughput is
// printed as a ratio of that floor. With DOORLOCK_BENCH_BEFORE_BIN_DIR naming another build's bin/
// directory, that build's program ("before") is measured in the same rounds too.
//
//   doorlock_request_bench [SECONDS_PER_ROUND [ROUNDS [CARD]]]  (default 1 s, 3 rounds, none)
//   doorlock_request_bench --load PORT CLIENTS SECONDS [CARD]   (only the load, on a program
//                                                               already running: for profiling it)
//
// CARD is what lies on the simulated encoder: "none" (the read fails at once, after one call into
// the library: the workload the goals are set for) or "guest" (a guest card, read and beeped at:
// two calls, each of which opens, locks, reads and closes the simulator's state file, the second
// writing it back too).
//
// Each round measures the floor, then the build before (if any), then the program at each client
// count, so that what else the machine does reaches all alike. Requests per second and latencies
// are pooled over the rounds; the ratio judged against the goal is the median of the rounds'
// ratios, which one disturbed round does not move. CPU time per request (the server process's user
// and system time over the requests it answered) depends little on the machine's other load. At
// the end, when strace is installed, the system calls each program makes per ReadCard are counted
// over a few hundred requests from one client.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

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

const std::map<int, Goal> kGoals = {{1, {0.8, 0}}, {8, {1.0, 0}}, {64, {0, 5.0}}};

constexpr int kSyscallRequests = 300;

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
void Measure(Series &series, std::uint16_t port, pid_t pid, int clients, std::chrono::milliseconds seconds,
             bench::BenchProgram::Card card) {
    const double before = bench::StatsOf(pid).CpuSeconds;
    const bench::LoadResult result = bench::RunLoad(port, bench::ReadCardRequest(),
                                                    bench::ReadCardAnswer(card), clients, kWarmup, seconds);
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
int LoadOnly(std::uint16_t port, int clients, std::chrono::milliseconds seconds,
             bench::BenchProgram::Card card) {
    const auto result =
        bench::RunLoad(port, bench::ReadCardRequest(), bench::ReadCardAnswer(card), clients, 0ms, seconds);
    std::printf("requests/s %.0f  p50 %.2f ms  p99 %.2f ms  failed %zu\n", result.PerSecond(),
                result.PercentileMs(50), result.PercentileMs(99), result.Failed);
    return result.Failed == 0 ? 0 : 1;
}

// The median over the rounds of a server's rate over the floor's.
double MedianRatio(const Series &server, const Series &floor) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < floor.RoundRates.size() && i < server.RoundRates.size(); ++i)
        ratios.push_back(floor.RoundRates[i] > 0 ? server.RoundRates[i] / floor.RoundRates[i] : 0);
    return Median(ratios);
}

bool HaveStrace() {
    return std::system("command -v strace >/dev/null 2>&1") == 0;
}

// System calls of the whole process (every thread) per ReadCard, counted by strace -c over
// sequential requests; nothing when it could not be counted.
std::optional<double> SyscallsPerRequest(pid_t pid, std::uint16_t port, int requests,
                                         bench::BenchProgram::Card card) {
    const std::string out = (std::filesystem::temp_directory_path() /
                             ("doorlock-strace-" + std::to_string(::getpid()) + "-" + std::to_string(pid)))
                                .string();
    const pid_t tracer = ::fork();
    if (tracer < 0)
        return std::nullopt;
    if (tracer == 0) {
        const std::string target = std::to_string(pid);
        ::execlp("strace", "strace", "-c", "-f", "-q", "-o", out.c_str(), "-p", target.c_str(),
                 static_cast<char *>(nullptr));
        ::_exit(127);
    }
    std::this_thread::sleep_for(1s); // attached to every thread by then
    int answered = 0;
    for (int i = 0; i < requests; ++i)
        if (bench::Exchange(port, bench::ReadCardRequest()) == bench::ReadCardAnswer(card))
            ++answered;
    std::this_thread::sleep_for(200ms); // the last request's log lines
    ::kill(tracer, SIGINT);
    int status = 0;
    ::waitpid(tracer, &status, 0);
    std::ifstream summary(out);
    std::string line;
    std::optional<double> perRequest;
    while (std::getline(summary, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        // "% time  seconds  usecs/call  calls  [errors]  total"
        if (words.size() >= 5 && words.back() == "total" && answered > 0)
            perRequest = std::stod(words[3]) / answered;
    }
    std::filesystem::remove(out);
    return perRequest;
}

} // namespace

int main(int argc, char **argv) {
    bench::RaiseDescriptorLimit();
    using Card = bench::BenchProgram::Card;
    const auto cardArgument = [&](int at) {
        const std::string word = argc > at ? argv[at] : "none";
        if (word != "none" && word != "guest") {
            std::fprintf(stderr, "doorlock_request_bench: CARD is none or guest, not '%s'\n", word.c_str());
            std::exit(2);
        }
        return word == "guest" ? Card::Guest : Card::None;
    };
    if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--load")
        return LoadOnly(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]),
                        std::chrono::milliseconds(std::atoi(argv[4]) * 1000), cardArgument(5));
    const auto seconds = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) * 1000 : 1000);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const Card card = cardArgument(3);
    const char *beforeDir = std::getenv("DOORLOCK_BENCH_BEFORE_BIN_DIR");

    try {
        bench::FloorServer floor(bench::ReadCardAnswer(card));
        // The programs under test, in the order each round measures them after the floor.
        std::vector<std::pair<std::string, std::unique_ptr<bench::BenchProgram>>> programs;
        if (beforeDir != nullptr && *beforeDir != '\0')
            programs.emplace_back(
                "before", std::make_unique<bench::BenchProgram>(std::vector<std::string>{}, beforeDir, card));
        programs.emplace_back("program", std::make_unique<bench::BenchProgram>(std::vector<std::string>{},
                                                                               std::string{}, card));
        for (auto &[name, program] : programs) {
            program->Start();
            const auto check = bench::Exchange(program->Port(), bench::ReadCardRequest());
            if (!check || *check != bench::ReadCardAnswer(card)) {
                std::fprintf(stderr, "The %s does not answer ReadCard as expected: %s\n", name.c_str(),
                             check ? check->c_str() : "(no answer)");
                return 1;
            }
        }

        std::printf("Requests: ReadCard with %s on the simulated encoder, one request per connection over "
                    "loopback; %d rounds of %.1f s per server and client count, interleaved\n",
                    card == Card::Guest ? "a guest card" : "no card", rounds,
                    std::chrono::duration<double>(seconds).count());
        if (programs.size() > 1)
            std::printf("before: the program from %s\n", beforeDir);
        std::printf("Machine at start: %s\n\n", bench::MachineLoad().c_str());

        std::map<int, Series> floorSeries;
        std::map<std::string, std::map<int, Series>> programSeries;
        for (int round = 0; round < rounds; ++round) {
            for (const auto &[clients, goal] : kGoals) {
                Measure(floorSeries[clients], floor.Port(), floor.Pid(), clients, seconds, card);
                for (auto &[name, program] : programs)
                    Measure(programSeries[name][clients], program->Port(), program->Pid(), clients, seconds,
                            card);
            }
        }

        std::printf("clients  server   requests/s   p50 ms   p99 ms  failed  CPU us/request  ratio  "
                    "(median of rounds)  goal\n");
        for (const auto &[clients, goal] : kGoals) {
            auto &f = floorSeries[clients];
            std::sort(f.Pooled.LatencyMs.begin(), f.Pooled.LatencyMs.end());
            PrintRow(clients, "floor", f);
            std::printf("\n");
            for (auto &[name, program] : programs) {
                auto &p = programSeries[name][clients];
                std::sort(p.Pooled.LatencyMs.begin(), p.Pooled.LatencyMs.end());
                const double ratio = MedianRatio(p, f);
                PrintRow(clients, name.c_str(), p);
                std::printf("        %5.2f  (%4.2f)",
                            f.Pooled.PerSecond() > 0 ? p.Pooled.PerSecond() / f.Pooled.PerSecond() : 0,
                            ratio);
                if (name == "program" && goal.ratio > 0)
                    std::printf("              ratio >= %.1f: %s", goal.ratio,
                                Verdict(ratio >= goal.ratio && p.Pooled.Failed == 0));
                if (name == "program" && goal.p99Ms > 0)
                    std::printf("              p99 < %.0f ms: %s", goal.p99Ms,
                                Verdict(p.Pooled.PercentileMs(99) < goal.p99Ms && p.Pooled.Failed == 0));
                std::printf("\n");
            }
        }
        std::printf("\nMachine at end: %s\n", bench::MachineLoad().c_str());

        if (HaveStrace()) {
            std::printf(
                "\nSystem calls per ReadCard (strace -c -f, every thread, %d requests from one client):\n",
                kSyscallRequests);
            for (auto &[name, program] : programs) {
                const auto calls =
                    SyscallsPerRequest(program->Pid(), program->Port(), kSyscallRequests, card);
                if (calls)
                    std::printf("  %-7s  %.1f\n", name.c_str(), *calls);
                else
                    std::printf("  %-7s  (not counted: strace could not attach)\n", name.c_str());
            }
        } else {
            std::printf("\nSystem calls per ReadCard: not counted, strace is not installed.\n");
        }
        for (auto &[name, program] : programs)
            if (!program->Stop())
                std::fprintf(stderr, "The %s did not end cleanly on SIGTERM.\n", name.c_str());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "doorlock_request_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
