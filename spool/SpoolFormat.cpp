/*
 * Turns records and cursors into bytes and back, without touching files. Encode and Look share one
 * layout, with integers in little-endian order, and must change together. Parse walks a segment
 * with Look; where no whole record begins, NextWhole searches further on, and its answer decides
 * whether the bytes are damage in the middle or the tail.
 */
#include "SpoolFormat.h"

#include <cstring>
#include <optional>
#include <stdexcept>

#include <zlib.h>

namespace spool_format {

namespace {

constexpr unsigned char kMagic[4] = {0xD7, 0x5A, 0x0C, 0xA1};

// Lowest byte first whatever the machine's own order: 258 becomes 02 01 00 00.
void PutU32(std::string &out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void PutU64(std::string &out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Checks no bounds: the caller makes sure that at + count lies within the bytes.
std::uint64_t GetLittleEndian(const std::string &bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// Over the length, the sequence and the payload: a header whose length was damaged fails too.
std::uint32_t Checksum(const char *lengthBytes, const char *sequenceBytes, const char *payload,
                       std::size_t payloadBytes) {
    // Feeding the pieces in turn gives the same CRC as one run over them joined, so nothing has to
    // be copied together.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    crc = ::crc32(crc, reinterpret_cast<const Bytef *>(lengthBytes), 4);
    crc = ::crc32(crc, reinterpret_cast<const Bytef *>(sequenceBytes), 8);
    crc = ::crc32(crc, reinterpret_cast<const Bytef *>(payload), static_cast<uInt>(payloadBytes));
    return static_cast<std::uint32_t>(crc);
}

enum class Shape { Whole, Unfinished, BadChecksum, NotARecord };

// What lies at `at`: a whole record (filled in), the start of one that the bytes end inside, a
// whole one whose checksum fails, or no record at all.
Shape Look(const std::string &bytes, std::size_t at, TRecord &record) {
    const std::size_t left = bytes.size() - at;
    // With fewer than four bytes left only those are compared, so a record cut off inside its
    // magic still counts as Unfinished.
    const std::size_t magicBytes = std::min<std::size_t>(left, sizeof kMagic);
    if (std::memcmp(bytes.data() + at, kMagic, magicBytes) != 0)
        return Shape::NotARecord;
    if (left < kHeaderBytes)
        return Shape::Unfinished;
    // From the record's start: magic at 0, length at 4, checksum at 8, sequence at 12, payload at
    // 20. The length is held to its range before it is used, so that a wildly damaged one is not
    // taken for a long record still being written.
    const std::uint64_t length = GetLittleEndian(bytes, at + 4, 4);
    if (length == 0 || length > kMaxPayloadBytes)
        return Shape::NotARecord;
    if (left < kHeaderBytes + length)
        return Shape::Unfinished;
    const auto expected = static_cast<std::uint32_t>(GetLittleEndian(bytes, at + 8, 4));
    const char *payload = bytes.data() + at + kHeaderBytes;
    if (Checksum(bytes.data() + at + 4, bytes.data() + at + 12, payload, length) != expected)
        return Shape::BadChecksum;
    record.Sequence = GetLittleEndian(bytes, at + 12, 8);
    record.Payload.assign(payload, length);
    record.Offset = at;
    record.End = at + kHeaderBytes + length;
    return Shape::Whole;
}

// The next whole record after `after`, found by its magic.
std::optional<std::size_t> NextWhole(const std::string &bytes, std::size_t after) {
    TRecord ignored;
    for (std::size_t at = after + 1; at + kHeaderBytes <= bytes.size(); ++at) {
        const void *found = std::memchr(bytes.data() + at, kMagic[0], bytes.size() - at);
        if (found == nullptr)
            return std::nullopt;
        // Jumps to the next byte that could begin a magic. Look then checks the whole record with
        // its checksum, as the same bytes may turn up inside a payload; after a false hit the
        // search goes on one byte later.
        at = static_cast<std::size_t>(static_cast<const char *>(found) - bytes.data());
        if (at + kHeaderBytes <= bytes.size() && Look(bytes, at, ignored) == Shape::Whole)
            return at;
    }
    return std::nullopt;
}

} // namespace

std::string Encode(std::uint64_t sequence, const std::string &payload) {
    // The same limits as in Look, which would not read such a record back.
    if (payload.empty() || payload.size() > kMaxPayloadBytes)
        throw std::length_error("a spool record holds 1 to 65536 bytes");
    std::string lengthBytes, sequenceBytes;
    PutU32(lengthBytes, static_cast<std::uint32_t>(payload.size()));
    PutU64(sequenceBytes, sequence);
    std::string out(reinterpret_cast<const char *>(kMagic), sizeof kMagic);
    out += lengthBytes;
    PutU32(out, Checksum(lengthBytes.data(), sequenceBytes.data(), payload.data(), payload.size()));
    out += sequenceBytes;
    out += payload;
    return out;
}

TParsed Parse(const std::string &bytes, std::size_t from) {
    TParsed parsed;
    std::size_t at = std::min(from, bytes.size());
    while (at < bytes.size()) {
        TRecord record;
        const Shape shape = Look(bytes, at, record);
        if (shape == Shape::Whole) {
            at = record.End;
            parsed.Records.push_back(std::move(record));
            continue;
        }
        // A record further on shows that these bytes are damage, not the end of the writing.
        if (const auto next = NextWhole(bytes, at)) {
            // With a record ending at 25 and the next whole one at 40, this notes 15 bytes of
            // damage at 25 and goes on at 40.
            parsed.Damaged.push_back({at, *next - at});
            at = *next;
            continue;
        }
        // Only a record present in full length with a wrong checksum counts as damage; a cut-off
        // record or zeros are an ordinary tail.
        parsed.TailDamaged = shape == Shape::BadChecksum;
        break;
    }
    parsed.TailOffset = at;
    return parsed;
}

std::string EncodeCursor(const TCursor &cursor) {
    std::string bytes;
    // 8 + 8 bytes, which the checksum covers, and 4 for the checksum make kCursorBytes.
    PutU64(bytes, cursor.Segment);
    PutU64(bytes, cursor.Offset);
    PutU32(bytes, static_cast<std::uint32_t>(
                      ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(bytes.data()), 16)));
    return bytes;
}

std::optional<TCursor> ParseCursor(const std::string &bytes) {
    // The exact size also keeps the reads at 0, 8 and 16 within the bytes.
    if (bytes.size() != kCursorBytes)
        return std::nullopt;
    const auto crc = ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(bytes.data()), 16);
    if (static_cast<std::uint32_t>(crc) != static_cast<std::uint32_t>(GetLittleEndian(bytes, 16, 4)))
        return std::nullopt;
    return TCursor{GetLittleEndian(bytes, 0, 8), GetLittleEndian(bytes, 8, 8)};
}

} // namespace spool_format
