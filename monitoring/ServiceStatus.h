#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "StatusSnapshot.h"

// What the service has done since it started: the request path, the encoder driver and the record
// store note their outcomes here (request threads and the main thread alike), and the status bar,
// /health and /metrics read snapshots. Counting is a relaxed atomic add; only the day's counts, the
// texts and the store's state changes take a short lock.
class TServiceStatus {
public:
    // The local date as yyyymmdd; the day's counts start again when it changes.
    using LocalDay = std::function<std::int32_t()>;

    // Answer-time bucket bounds: a card write alone takes two seconds.
    static constexpr std::array<std::uint64_t, 14> kAnswerBoundsMicros = {
        5'000,     10'000,    25'000,    50'000,    100'000,   250'000,    500'000,
        1'000'000, 2'000'000, 2'500'000, 3'000'000, 5'000'000, 10'000'000, 30'000'000};

    explicit TServiceStatus(LocalDay localDay = {});
    TServiceStatus(const TServiceStatus &) = delete;
    TServiceStatus &operator=(const TServiceStatus &) = delete;

    void SetRecordStore(const std::string &utf8Description, bool inUse);
    void SetServer(bool listening, std::uint16_t port);
    // Why the store cannot be used as it stands, in short; gbkText empty when it can.
    void SetStoreNote(const std::string &gbkText);

    // answerMicros counts only for answered requests.
    void RequestDone(TRequestKind kind, TRequestResult result, std::uint64_t answerMicros);
    void CardWriteDone(bool written);
    void StoreWorked();
    void StoreFailed();
    // gbkText is the driver's ResultText of the code.
    void EncoderAnswered(TEncoderCall call, std::int32_t code, const std::string &gbkText);

    TStatusSnapshot Snapshot() const;
    std::uint64_t StoreFailures() const { return storeFailures_.load(std::memory_order_relaxed); }

    static std::int32_t TodayLocal();

private:
    // Counts of the current day; moves to a new day before counting or reading.
    struct Day {
        std::int32_t Date = 0;
        std::uint64_t Written = 0;
        std::uint64_t Failed = 0;
    };
    Day &CurrentDay(std::int32_t today) const;

    enum StoreState : int { kStoreUnknown, kStoreWorking, kStoreFailing };

    const LocalDay localDay_;
    const std::int64_t startTimeMicros_;

    std::atomic<bool> listening_{false};
    std::atomic<std::uint16_t> port_{0};

    std::array<std::array<std::atomic<std::uint64_t>, kRequestResults>, kRequestKinds> requests_{};
    std::array<std::atomic<std::uint64_t>, kAnswerBoundsMicros.size() + 1> answerCounts_{};
    std::atomic<std::uint64_t> answerSumMicros_{0};

    std::atomic<std::uint64_t> cardsWritten_{0};
    std::atomic<std::uint64_t> cardsFailed_{0};

    std::atomic<std::uint64_t> storeFailures_{0};
    std::array<std::atomic<std::uint64_t>, kEncoderCalls> encoderFailures_{};

    mutable std::mutex mutex_; // guards what follows
    mutable Day day_;
    StoreState storeState_ = kStoreUnknown;
    std::uint64_t storeFailingSpells_ = 0;
    std::uint64_t storeRecoveries_ = 0;
    std::string storeDescription_;
    std::string storeNote_;
    bool storeInUse_ = false;
    bool encoderAnswered_ = false;
    std::int32_t encoderLastCode_ = 0;
    std::string encoderLastText_;
};
