// Memory and threads of the real program: idle, with 1,000 idle connections held open (a PMS that
// connects and sends nothing), and after they close; meanwhile new ReadCard requests must still be
// answered. Then the deepest stack use of its threads, measured on a second run with
// libdoorlock_stack_depth.so preloaded, over every kind of request: card writes that save the
// counter and store their records, reads, erases, failures and refusals.
//
//   doorlock_memory_bench [CONNECTIONS]     (default 1000)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <unistd.h>

#include "BenchNet.h"
#include "BenchProgram.h"

namespace {

using namespace std::chrono_literals;

constexpr double kGoalMiB = 64;
// "Back to idle": what the allocator keeps for itself after a thousand threads is allowed this much.
constexpr double kBackToIdleMiB = 2;
// Connection threads that stay waiting after a rush (TConnectionThreads::kKeptIdle); the others end
// once they have waited 30 s.
constexpr std::uint64_t kKeptWaitingThreads = 4;

double MiB(std::uint64_t kib) {
    return static_cast<double>(kib) / 1024;
}

bool WaitFor(const std::function<bool()> &condition, std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Lets the program settle (threads ending, memory given back) before a figure is taken.
bench::ProcessStats Settled(const bench::BenchProgram &program) {
    std::this_thread::sleep_for(1s);
    return program.Stats();
}

void PrintRow(const char *state, const bench::ProcessStats &stats) {
    std::printf("%-36s %10.1f %8llu\n", state, MiB(stats.RssKiB),
                static_cast<unsigned long long>(stats.Threads));
}

// ReadCard requests one after the other while the connections are held: all answered, and how fast.
bool RequestsAnswered(std::uint16_t port, int count, double &worstMs) {
    worstMs = 0;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = bench::Exchange(port, bench::ReadCardRequest(), 10s);
        worstMs = std::max(
            worstMs,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!answer || *answer != bench::ReadCardAnswer())
            return false;
    }
    return true;
}

// Every kind of request once or twice, on a program with the record store switched on.
void DriveEveryKindOfRequest(std::uint16_t port) {
    const std::string requests[] = {
        bench::ReadCardRequest(),
        bench::IssueCardRequest(false),
        bench::IssueCardRequest(true),
        bench::ReadCardRequest(),
        "<DoorRequest type=\"EraseCard\"></DoorRequest>",
        bench::ReadCardRequest(), // a blank card now: the read fails
        "<DoorRequest type=\"EraseCard\"></DoorRequest>",
        bench::IssueCardRequest(false, "&#10;"), // refused: a control character
        "<DoorRequest type=\"ReadCard\">",       // not XML
        "<DoorRequest type=\"Other\"/>",
    };
    for (const auto &request : requests)
        bench::Exchange(port, request, 20s);
}

void PrintStackDepths() {
    bench::BenchProgram program({"UseNativeDoorlockDb=1", "SaveDoorlockRecord=1"});
    const std::string report = (program.Dir() / "stack-depth.txt").string();
    program.Start({{"LD_PRELOAD", DOORLOCK_BENCH_TOOL_DIR "/libdoorlock_stack_depth.so"},
                   {"DOORLOCK_STACK_REPORT", report}});
    DriveEveryKindOfRequest(program.Port());
    program.Stop();
    std::printf("Deepest stack use per thread kind (every kind of request; thread descriptor included):\n");
    std::FILE *file = std::fopen(report.c_str(), "r");
    if (file == nullptr) {
        std::printf("  no report: the stack measurement did not run\n");
        return;
    }
    unsigned long long asked = 0, deepest = 0, threads = 0;
    while (std::fscanf(file, "%llu %llu %llu", &asked, &deepest, &threads) == 3)
        std::printf("  threads given %5llu KiB: deepest %4llu KiB (%llu threads)\n", asked / 1024,
                    deepest / 1024, threads);
    std::fclose(file);
}

} // namespace

int main(int argc, char **argv) {
    const int connections = argc > 1 ? std::atoi(argv[1]) : 1000;
    const auto limit = bench::RaiseDescriptorLimit();
    if (limit < static_cast<std::uint64_t>(connections) + 64) {
        std::fprintf(stderr,
                     "doorlock_memory_bench: %d connections need more descriptors than the limit %llu\n",
                     connections, static_cast<unsigned long long>(limit));
        return 1;
    }

    try {
        bench::BenchProgram program;
        program.Start();
        double worstMs = 0;
        if (!RequestsAnswered(program.Port(), 5, worstMs)) {
            std::fprintf(stderr, "The program does not answer ReadCard as expected.\n");
            return 1;
        }
        std::printf("Memory and threads: %d idle connections (connected, nothing sent)\n", connections);
        std::printf("Machine at start: %s\n\n", bench::MachineLoad().c_str());

        const bench::ProcessStats idle = Settled(program);
        // Each connection has a thread of its own, and one more waits for the next. The idle program
        // has a few connection threads already, waiting (one for each request it served at once, and
        // one more, up to the kept few), and they serve the first connections; so with n connections
        // it has at least n - kKeptWaitingThreads threads more than idle.
        const auto threadsFor = [&idle](std::size_t connections) {
            return idle.Threads + connections - kKeptWaitingThreads;
        };

        std::vector<int> held;
        held.reserve(static_cast<std::size_t>(connections));
        for (int i = 0; i < connections; ++i) {
            const int fd = bench::ConnectLoopback(program.Port());
            if (fd < 0) {
                std::fprintf(stderr, "connection %d failed\n", i + 1);
                break;
            }
            held.push_back(fd);
            // In steps of the listening backlog (15): a connection beyond it would wait a second for
            // its retried handshake.
            if (held.size() % 15 == 0)
                WaitFor([&] { return program.Stats().Threads >= threadsFor(held.size()); }, 5s);
        }
        // Each accepted connection has its thread: wait until all are there.
        const bool allServed =
            WaitFor([&] { return program.Stats().Threads >= threadsFor(held.size()); }, 60s);
        const bench::ProcessStats busy = Settled(program);
        const bool answered = RequestsAnswered(program.Port(), 20, worstMs);

        for (const int fd : held)
            ::close(fd);
        const bool allEnded =
            WaitFor([&] { return program.Stats().Threads <= idle.Threads + kKeptWaitingThreads; }, 60s);
        const bench::ProcessStats after = Settled(program);

        std::printf("%-36s %10s %8s\n", "", "RSS MiB", "threads");
        PrintRow("idle", idle);
        PrintRow(("with " + std::to_string(held.size()) + " idle connections").c_str(), busy);
        PrintRow("after they closed", after);
        std::printf("\n");
        std::printf("Threads for all %zu connections: %s\n", held.size(), allServed ? "yes" : "NO");
        std::printf("20 ReadCard requests meanwhile: %s (slowest %.1f ms)\n",
                    answered ? "all answered" : "NOT ANSWERED", worstMs);
        std::printf("Per idle connection: %.1f KiB resident\n",
                    held.empty() ? 0.0
                                 : static_cast<double>(busy.RssKiB - std::min(busy.RssKiB, idle.RssKiB)) /
                                       static_cast<double>(held.size()));
        std::printf("Goal: under %.0f MiB with the connections: %s\n", kGoalMiB,
                    MiB(busy.RssKiB) < kGoalMiB && allServed && answered ? "met" : "MISSED");
        std::printf(
            "Goal: back to the idle figure after (threads as idle but for up to %llu kept waiting, memory "
            "within %.0f MiB): %s\n",
            static_cast<unsigned long long>(kKeptWaitingThreads), kBackToIdleMiB,
            allEnded && after.Threads <= idle.Threads + kKeptWaitingThreads &&
                    MiB(after.RssKiB) <= MiB(idle.RssKiB) + kBackToIdleMiB
                ? "met"
                : "MISSED");
        if (!program.Stop())
            std::fprintf(stderr, "The program did not end cleanly on SIGTERM.\n");
        std::printf("\n");
        PrintStackDepths();
        std::printf("\nMachine at end: %s\n", bench::MachineLoad().c_str());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "doorlock_memory_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
