#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

// A lock whose waiters the shutdown can send away. Until StopWaiting it is an ordinary lock with
// an optional bound on the wait; from then on nobody waits: whoever finds it held is refused at
// once, those already waiting included, while it can still be taken when it is free (so that work
// the stop does not refuse, such as storing the record of a card on the encoder, can go on).
class TStoppableLock {
public:
    enum class Outcome { Acquired, TimedOut, Stopped };

    // wait: how long to wait for the holder; none waits as long as it takes.
    Outcome Lock(std::optional<std::chrono::milliseconds> wait = std::nullopt);
    void Unlock();
    void StopWaiting();
    bool Stopping() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    bool stopping_ = false;
};

// Holds a TStoppableLock for a scope when it was acquired.
class TStoppableLockGuard {
public:
    TStoppableLockGuard(TStoppableLock &lock, std::optional<std::chrono::milliseconds> wait = std::nullopt)
        : lock_(lock), outcome_(lock.Lock(wait)) {}
    ~TStoppableLockGuard() {
        if (outcome_ == TStoppableLock::Outcome::Acquired)
            lock_.Unlock();
    }
    TStoppableLockGuard(const TStoppableLockGuard &) = delete;
    TStoppableLockGuard &operator=(const TStoppableLockGuard &) = delete;

    TStoppableLock::Outcome Outcome() const { return outcome_; }
    bool Acquired() const { return outcome_ == TStoppableLock::Outcome::Acquired; }

private:
    TStoppableLock &lock_;
    TStoppableLock::Outcome outcome_;
};
