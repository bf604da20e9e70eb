#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// How many connection threads of the request server are running; every request runs on one. It
// outlives the server, so that the shutdown can wait for the last request before it lets go of what
// requests use.
class TConnectionCount {
public:
    void Add();
    void Remove();
    std::size_t Value() const;

    // Waits until no connection thread is left, looking at least every poll, for at most wait.
    // True when none is left.
    bool WaitForNone(std::chrono::milliseconds wait, std::chrono::milliseconds poll) const;

    // What connection id is doing, as its request said (see IConnection::SetActivity); an empty
    // text forgets it.
    void SetActivity(std::uint64_t id, const std::string &text);
    // The activities of the connections still at work, in the order they came.
    std::vector<std::string> Activities() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t value_ = 0;
    std::map<std::uint64_t, std::string> activities_;
};
