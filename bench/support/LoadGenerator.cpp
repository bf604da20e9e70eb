/*
 * Drives a server with parallel clients and turns their timed exchanges into counts and sorted
 * latencies. RunLoad gives each thread its own sample list, which RunOne's results fill until the
 * window ends. Only after all threads are joined are the lists read, so the samples need no lock.
 * Sorting comes last because PercentileMs picks its value by index.
 */
#include "LoadGenerator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include <unistd.h>

#include "BenchNet.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
    Clock::time_point Start;
    Clock::time_point Answered; // the answer's NUL arrived
    Clock::time_point End;      // the server closed
    bool Ok = false;
};

constexpr std::chrono::seconds kAnswerWait{10};

Sample RunOne(std::uint16_t port, const std::string &framedRequest, const std::string &expectedAnswer) {
    Sample exchange;
    exchange.Start = Clock::now();
    const int fd = ConnectLoopback(port);
    if (fd >= 0) {
        if (SendAll(fd, framedRequest)) {
            const auto answer = ReadAnswer(fd, Clock::now() + kAnswerWait);
            exchange.Answered = Clock::now();
            // The server closes first, so its side and not ours keeps the closed connection's port.
            exchange.Ok = answer && *answer == expectedAnswer && WaitForClose(fd, Clock::now() + kAnswerWait);
        }
        ::close(fd);
    }
    exchange.End = Clock::now();
    return exchange;
}

} // namespace

double LoadResult::PercentileMs(double p) const {
    if (LatencyMs.empty())
        return 0;
    // With five latencies, p = 50 gives ceil(2.5) = 3, hence index 2, the median. p = 0 gives rank
    // 0, which the clamp lifts to 1, the smallest latency.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(LatencyMs.size())));
    return LatencyMs[std::clamp<std::size_t>(rank, 1, LatencyMs.size()) - 1];
}

LoadResult RunLoad(std::uint16_t port, const std::string &request, const std::string &expectedAnswer,
                   int clients, std::chrono::milliseconds warmup, std::chrono::milliseconds measure) {
    // The NUL is added as a one-character string because appending the literal "\0" would add
    // nothing.
    const std::string framed = request + std::string(1, '\0');
    const auto begin = Clock::now();
    const auto windowStart = begin + warmup;
    const auto windowEnd = windowStart + measure;

    std::vector<std::vector<Sample>> perClient(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    threads.reserve(perClient.size());
    for (auto &exchanges : perClient) {
        threads.emplace_back([&, windowEnd] {
            exchanges.reserve(65536);
            // The clock is checked only between exchanges, so the last one may run past windowEnd.
            while (Clock::now() < windowEnd) {
                exchanges.push_back(RunOne(port, framed, expectedAnswer));
                if (!exchanges.back().Ok)
                    std::this_thread::sleep_for(
                        std::chrono::milliseconds(1)); // no busy loop on a dead server
            }
        });
    }
    for (auto &thread : threads)
        thread.join();

    LoadResult result;
    result.Seconds = std::chrono::duration<double>(measure).count();
    for (const auto &exchanges : perClient) {
        for (const Sample &exchange : exchanges) {
            if (exchange.Ok)
                ++result.AllAnswered;
            // With a 1000 ms warm-up, an exchange running from 990 to 1010 ms is left out of
            // Answered, Failed and the latencies, though a good one still counts in AllAnswered.
            if (exchange.Start < windowStart || exchange.End > windowEnd)
                continue;
            if (!exchange.Ok) {
                ++result.Failed;
                continue;
            }
            ++result.Answered;
            result.LatencyMs.push_back(
                std::chrono::duration<double, std::milli>(exchange.Answered - exchange.Start).count());
        }
    }
    std::sort(result.LatencyMs.begin(), result.LatencyMs.end());
    return result;
}

} // namespace bench
