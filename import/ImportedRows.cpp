/*
 * Turns an imported record into a 128-bit key, so that a row already in the store can be
 * recognised without keeping its text. KeyOf formats the columns, TRecordKeyBuilder appends them
 * to one byte string, and Key hashes that string under two seeds. The store targets feed the same
 * builder from their own rows, so column order and text forms here must match theirs.
 */
#include "ImportedRows.h"

#include "GbkText.h"

namespace access_import {

namespace {

// Two independent 64-bit hashes (FNV-1a style walk, finished with a strong mixer), seeded apart.
std::uint64_t Mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

std::uint64_t Hash(const std::string &bytes, std::uint64_t seed) {
    std::uint64_t h = seed;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
        h = (h << 7) | (h >> 57);
    }
    return Mix(h ^ bytes.size());
}

} // namespace

std::string StoredDateTime(TDateTime value) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", value);
}

void TRecordKeyBuilder::Add(const std::optional<std::string> &storedText) {
    // Length-prefixed, so that no two column splits of one byte run give the same key.
    if (!storedText) {
        // A length starts with a digit, so 0xff cannot be taken for one: nullopt adds ff, an empty
        // text adds "0:", and the two stay apart.
        bytes_ += '\xff';
        return;
    }
    bytes_ += std::to_string(storedText->size());
    bytes_ += ':';
    bytes_ += *storedText;
}

TRecordKey TRecordKeyBuilder::Key() const {
    return {Hash(bytes_, 0xcbf29ce484222325ULL), Hash(bytes_, 0x84222325cbf29ce4ULL ^ 0x5bd1e995ULL)};
}

TRecordKey KeyOf(const TImportedRecord &record) {
    auto date = [](const std::optional<TDateTime> &value) -> std::optional<std::string> {
        if (!value)
            return std::nullopt;
        return StoredDateTime(*value);
    };
    TRecordKeyBuilder builder;
    builder.Add(gbk::ToUtf8(record.RegisterId));
    builder.Add(gbk::ToUtf8(record.CardNo));
    builder.Add(gbk::ToUtf8(record.RoomNo));
    builder.Add(record.CardType ? std::optional<std::string>(std::to_string(*record.CardType))
                                : std::nullopt);
    builder.Add(date(record.LastCheckInTime));
    builder.Add(date(record.CheckInTime));
    builder.Add(date(record.CheckOutTime));
    // The stores' readers also give a set flag as 1 and a clear one as 0; any other spelling here
    // would stop equal rows from matching.
    builder.Add(record.IsCopy ? std::optional<std::string>(*record.IsCopy ? "1" : "0") : std::nullopt);
    builder.Add(gbk::ToUtf8(record.GuestName));
    builder.Add(date(record.OpratingTime));
    return builder.Key();
}

} // namespace access_import
