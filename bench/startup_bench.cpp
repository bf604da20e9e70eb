// Start-up of the real program: from its exec to its port accepting connections, on Qt's
// offscreen platform, started again and again in the same directory (so the files are in the page
// cache, as on a desk that starts it every morning).
//
//   doorlock_startup_bench [STARTS]     (default 10)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchProgram.h"

namespace {

constexpr double kGoalMs = 300;

} // namespace

int main(int argc, char **argv) {
    const int starts = argc > 1 ? std::atoi(argv[1]) : 10;
    try {
        bench::BenchProgram program;
        std::printf("Start-up: exec to the port accepting connections, offscreen; %d starts\n", starts);
        std::printf("Machine at start: %s\n\n", bench::MachineLoad().c_str());
        std::vector<double> ms;
        for (int i = 0; i < starts; ++i) {
            ms.push_back(static_cast<double>(program.Start().count()) / 1000);
            if (!program.Stop())
                std::fprintf(stderr, "The program did not end cleanly on SIGTERM.\n");
        }
        std::sort(ms.begin(), ms.end());
        std::printf("ms to accepting   min %.1f   median %.1f   max %.1f\n", ms.front(), ms[ms.size() / 2],
                    ms.back());
        std::printf("\nGoal: under %.0f ms (median): %s\n", kGoalMs,
                    ms[ms.size() / 2] < kGoalMs ? "met" : "MISSED");
        std::printf("\nMachine at end: %s\n", bench::MachineLoad().c_str());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "doorlock_startup_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
