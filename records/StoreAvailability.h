#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

// Whether the record store is worth asking. After a failure that cost time (a file another program
// holds, a server that does not answer), calls are refused at once, each logged with that failure's
// own text, until a retry some seconds later gets an answer; meanwhile nobody waits for the store.
// A failure that comes back at once (a missing file, a refused connection) costs nothing and keeps
// the store open to the next call. Thread-safe.
class TStoreAvailability {
public:
    static constexpr std::chrono::milliseconds kSlowFailure{1000};
    static constexpr std::chrono::milliseconds kRetryDelay{3000};

    // The text to log instead of asking the store; nullopt when it may be asked. Once the pause is
    // over one caller at a time is let through: the retry.
    std::optional<std::string> Refusal();
    void Succeeded();
    // took: how long the failed call took; always: refuse from now on however quick it was (the
    // store's lock was not had in time, the program is stopping).
    void Failed(const std::string &text, std::chrono::steady_clock::duration took, bool always = false);

    // When the next retry may be made; nullopt while calls go through.
    std::optional<std::chrono::steady_clock::time_point> RetryAt() const;

    std::chrono::milliseconds RetryDelay() const;
    void SetRetryDelay(std::chrono::milliseconds delay);

private:
    mutable std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> retryAt_;
    std::string text_;
    bool retrying_ = false;
    std::chrono::milliseconds retryDelay_ = kRetryDelay;
};
