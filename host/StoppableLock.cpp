/*
 * Lock sleeps on a condition variable until held_ is clear or stopping_ is set; Unlock and
 * StopWaiting change those flags under the mutex, then wake the waiters.
 */
#include "StoppableLock.h"

TStoppableLock::Outcome TStoppableLock::Lock(std::optional<std::chrono::milliseconds> wait) {
    std::unique_lock lock(mutex_);
    const auto free = [this] { return !held_ || stopping_; };
    if (wait) {
        if (!released_.wait_for(lock, *wait, free))
            return Outcome::TimedOut;
    } else {
        released_.wait(lock, free);
    }
    // The wait also ends on a stop, so its success alone does not mean the lock is free.
    if (held_)
        return Outcome::Stopped;
    held_ = true;
    return Outcome::Acquired;
}

void TStoppableLock::Unlock() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    released_.notify_one();
}

void TStoppableLock::StopWaiting() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    released_.notify_all();
}

bool TStoppableLock::Stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}
