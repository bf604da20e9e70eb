#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a request came for and how it ended.
enum class TRequestKind { IssueCard, ReadCard, EraseCard, Other };
enum class TRequestResult { Answered200, Answered500, NoAnswer };
// The encoder library's card calls.
enum class TEncoderCall { Write, Read, Erase };

inline constexpr std::size_t kRequestKinds = 4;
inline constexpr std::size_t kRequestResults = 3;
inline constexpr std::size_t kEncoderCalls = 3;

// The service's state at one moment, as the status bar, /health and /metrics show it. Plain values:
// the renderers are pure functions of it. Texts are UTF-8.
struct TStatusSnapshot {
    bool Listening = false;
    std::uint16_t Port = 0;

    std::string StoreDescription;
    // Why the store cannot be used as it stands (Client.mdb is an Access database), in short;
    // empty when it can.
    std::string StoreNote;
    // Card records are kept (UseNativeDoorlockDb or SaveDoorlockRecord); otherwise the store's state
    // does not matter to the service.
    bool StoreInUse = false;
    // Whether the store's last operation worked; empty before its first one.
    std::optional<bool> StoreWorked;
    std::uint64_t StoreFailures = 0;
    // How often the store went from working (or unknown) to failing, and back.
    std::uint64_t StoreFailingSpells = 0;
    std::uint64_t StoreRecoveries = 0;

    // The encoder library's last card call: its code and ResultText; empty before the first.
    std::optional<std::int32_t> EncoderLastCode;
    std::string EncoderLastText;
    std::array<std::uint64_t, kEncoderCalls> EncoderFailures{};

    std::array<std::array<std::uint64_t, kRequestResults>, kRequestKinds> Requests{};

    std::uint64_t CardsWritten = 0;
    std::uint64_t CardsFailed = 0;
    // Of the local day the snapshot was taken on.
    std::uint64_t CardsWrittenToday = 0;
    std::uint64_t CardsFailedToday = 0;

    // Answer times of answered requests: upper bounds in microseconds, ascending; one count per
    // bound plus one above the last (not cumulative); the sum of all answer times.
    std::vector<std::uint64_t> AnswerBoundsMicros;
    std::vector<std::uint64_t> AnswerCounts;
    std::uint64_t AnswerSumMicros = 0;

    // Microseconds since 1970-01-01 UTC.
    std::int64_t StartTimeMicros = 0;
};
