/*
 * Gates calls to a slow store through one optional time point, retryAt_, which is empty while
 * calls pass. The caller that Refusal lets through as the retry must report back with Succeeded or
 * Failed, since retrying_ stays set until then and others keep being refused.
 */
#include "StoreAvailability.h"

std::optional<std::string> TStoreAvailability::Refusal() {
    std::lock_guard lock(mutex_);
    if (!retryAt_)
        return std::nullopt;
    if (!retrying_ && std::chrono::steady_clock::now() >= *retryAt_) {
        retrying_ = true;
        return std::nullopt;
    }
    return text_;
}

void TStoreAvailability::Succeeded() {
    std::lock_guard lock(mutex_);
    retryAt_.reset();
    retrying_ = false;
}

void TStoreAvailability::Failed(const std::string &text, std::chrono::steady_clock::duration took,
                                bool always) {
    std::lock_guard lock(mutex_);
    const bool wasRefusing = retryAt_.has_value();
    retrying_ = false;
    // With retryAt_ empty, a failure after 999 ms changes nothing, while one after 1000 ms starts
    // the pause.
    if (!always && !wasRefusing && took < kSlowFailure)
        return;
    // A retry that failed, however quickly, waits for the next one.
    retryAt_ = std::chrono::steady_clock::now() + retryDelay_;
    text_ = text;
}

std::optional<std::chrono::steady_clock::time_point> TStoreAvailability::RetryAt() const {
    std::lock_guard lock(mutex_);
    return retryAt_;
}

std::chrono::milliseconds TStoreAvailability::RetryDelay() const {
    std::lock_guard lock(mutex_);
    return retryDelay_;
}

void TStoreAvailability::SetRetryDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    retryDelay_ = delay;
    // A pause under way starts over from now with the new delay.
    if (retryAt_)
        retryAt_ = std::chrono::steady_clock::now() + delay;
}
