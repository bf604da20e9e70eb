#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class TConnectionCount;
class TZ9EZOVedezuzo;

// The program's way out once a stop is asked for (a signal, or the operator's close), apart from
// stopping the request server, which the main window does:
//  1. Begin: the device and the record store are told at once, so nothing new reaches the encoder
//     and nobody waits for the encoder or the store any more; the card on the encoder finishes.
//  2. WaitForRequests, after the server's stop: waits, bounded, for the requests still at work.
//  3. Finish: lets go of the device and the record store, logs the orderly stop, and lets go of the
//     service status and the log.
// When requests are still at work after the bounded waits, they are named in the log and the
// process must end at once with kAbandonedExitCode, freeing nothing under them. A watchdog does the
// same should the way out hang anywhere else (a window waiting for an encoder that hangs).
class TProgramShutdown {
public:
    // After the server's own 5 s: longer than one card write with its two-second pause.
    static constexpr std::chrono::milliseconds kRequestFinishWait{10000};
    static constexpr std::chrono::milliseconds kRequestFinishPoll{250};
    // From Begin until the watchdog gives up: beyond the server's wait and the one above.
    static constexpr std::chrono::milliseconds kWatchdogWait{25000};
    static constexpr int kAbandonedExitCode = 2;

    explicit TProgramShutdown(std::shared_ptr<TZ9EZOVedezuzo> device);
    ~TProgramShutdown(); // stops the watchdog
    TProgramShutdown(const TProgramShutdown &) = delete;
    TProgramShutdown &operator=(const TProgramShutdown &) = delete;

    // The request server's count of connection threads, which outlives the server.
    void Watch(std::shared_ptr<const TConnectionCount> connections);

    // Step 1; later calls do nothing.
    void Begin();
    bool Begun() const;
    // Step 2. False when requests are still at work: they and the forced end are logged, and the
    // caller must end the process at once (std::_Exit(kAbandonedExitCode)).
    bool WaitForRequests();
    // Step 3; exitCode goes into the stop's log line.
    void Finish(int exitCode);

    void SetWaitsForTesting(std::chrono::milliseconds requestFinishWait,
                            std::chrono::milliseconds watchdogWait);

private:
    void LogAbandoned();
    void RunWatchdog(std::chrono::milliseconds wait);
    void StopWatchdog();

    std::shared_ptr<TZ9EZOVedezuzo> device_;
    std::shared_ptr<const TConnectionCount> connections_;
    std::chrono::milliseconds requestFinishWait_ = kRequestFinishWait;
    std::chrono::milliseconds watchdogWait_ = kWatchdogWait;

    mutable std::mutex mutex_;
    std::condition_variable finished_;
    bool begun_ = false;
    bool done_ = false; // finished in order, or the end forced: the watchdog stands down
    std::thread watchdog_;
};
