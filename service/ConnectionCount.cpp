/*
 * Counts running connection threads and keeps their activity texts under one mutex, so that a
 * shutdown can wait for the count to reach zero and name the work still going on.
 */
#include "ConnectionCount.h"

#include <algorithm>

void TConnectionCount::Add() {
    std::lock_guard lock(mutex_);
    ++value_;
}

void TConnectionCount::Remove() {
    std::lock_guard lock(mutex_);
    // Needs an earlier Add: the count is unsigned, and one Remove too many would wrap it to a huge
    // number.
    --value_;
    changed_.notify_all();
}

std::size_t TConnectionCount::Value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

bool TConnectionCount::WaitForNone(std::chrono::milliseconds wait, std::chrono::milliseconds poll) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mutex_);
    while (value_ > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // Waiting lets go of the mutex, so Remove can get in. With wait 250 ms and poll 100 ms the
        // sleeps last about 100, 100 and 50 ms.
        changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
    }
    return true;
}

void TConnectionCount::SetActivity(std::uint64_t id, const std::string &text) {
    std::lock_guard lock(mutex_);
    if (text.empty())
        activities_.erase(id);
    else
        activities_[id] = text;
}

std::vector<std::string> TConnectionCount::Activities() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto &[id, text] : activities_)
        texts.push_back(text);
    return texts;
}
