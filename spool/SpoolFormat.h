#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// How records lie in a spool segment, after LevelDB's log format: each record is a header (a fixed
// magic, the payload's length, a CRC-32 over length, sequence and payload, and the sequence number)
// followed by the payload. The magic lets a reader find the next record after damaged bytes; the
// checksum tells a record from bytes that only look like one.
namespace spool_format {

constexpr std::size_t kHeaderBytes = 20;
constexpr std::size_t kMaxPayloadBytes = 1 << 16;

// The bytes of one record. Throws std::length_error for an empty or oversized payload.
std::string Encode(std::uint64_t sequence, const std::string &payload);

struct TRecord {
    std::uint64_t Sequence = 0;
    std::string Payload;
    std::size_t Offset = 0; // where its header begins
    std::size_t End = 0;    // just after its payload
};

// Bytes that hold no record and lie between two records: skipped, to be reported.
struct TDamage {
    std::size_t Offset = 0;
    std::size_t Bytes = 0;
};

struct TParsed {
    std::vector<TRecord> Records;
    std::vector<TDamage> Damaged;
    // Where the last record ends and nothing after it is a record: what a crash left half-written,
    // or zeros. Equal to the size when the bytes end with a whole record.
    std::size_t TailOffset = 0;
    // The tail holds a whole record whose checksum fails (damage rather than an unfinished write).
    bool TailDamaged = false;
};

// Reads the records of bytes from `from` on.
TParsed Parse(const std::string &bytes, std::size_t from);

// Where the consumer got to: a segment's number and an offset in it, with a CRC-32 of the two.
struct TCursor {
    std::uint64_t Segment = 0;
    std::uint64_t Offset = 0;
};
constexpr std::size_t kCursorBytes = 20;

std::string EncodeCursor(const TCursor &cursor);
// Nothing when the bytes are no whole cursor or their checksum fails.
std::optional<TCursor> ParseCursor(const std::string &bytes);

} // namespace spool_format
