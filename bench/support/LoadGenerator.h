#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct LoadResult {
    std::size_t Answered = 0;      // exchanges inside the measured window with the expected answer
    std::size_t Failed = 0;        // no connection, no answer or a wrong one
    std::size_t AllAnswered = 0;   // in the whole run, warm-up and the window's edges included
    double Seconds = 0;            // length of the measured window
    std::vector<double> LatencyMs; // sorted; connect to the answer's NUL

    double PerSecond() const { return Seconds > 0 ? static_cast<double>(Answered) / Seconds : 0; }
    // The p-th percentile (0-100) of the latencies, nearest rank; 0 without any.
    double PercentileMs(double p) const;
};

// Closed-loop load: `clients` threads, each one connection per request: connect to 127.0.0.1:port,
// send the request and its NUL, read the answer up to its NUL, wait for the server to close, close.
// Runs `warmup` first, then counts what starts and ends within `measure`.
LoadResult RunLoad(std::uint16_t port, const std::string &request, const std::string &expectedAnswer,
                   int clients, std::chrono::milliseconds warmup, std::chrono::milliseconds measure);

} // namespace bench
