#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "DateTimeUtil.h"

namespace access_import {

// One row of T_IssueCardRecord as the store takes it. Texts are GBK, as the program writes them;
// an empty value of the Access file stays empty (nullopt) where the store's column can say so.
struct TImportedRecord {
    std::string RegisterId;
    std::string CardNo;
    std::string RoomNo;
    std::optional<std::int32_t> CardType;
    std::optional<TDateTime> LastCheckInTime;
    std::optional<TDateTime> CheckInTime;
    std::optional<TDateTime> CheckOutTime;
    std::optional<bool> IsCopy;
    std::string GuestName;
    std::optional<TDateTime> OpratingTime;
};

// The stored text form of a date-time, to the millisecond: "yyyy-mm-dd hh:nn:ss.zzz".
std::string StoredDateTime(TDateTime value);

// A record's identity for "already in the store": a 128-bit digest of its values in the form the
// store keeps them (UTF-8 texts, date-times to the millisecond, numbers in decimal). Two rows
// differing in any column differ here, but for a chance of about 2^-64 per pair.
struct TRecordKey {
    std::uint64_t High = 0;
    std::uint64_t Low = 0;
    friend auto operator<=>(const TRecordKey &, const TRecordKey &) = default;
};

// Builds a key column by column, in the table's column order; nullopt is an empty value.
class TRecordKeyBuilder {
public:
    void Add(const std::optional<std::string> &storedText);
    TRecordKey Key() const;

private:
    std::string bytes_;
};

// The key of a record read from the Access file.
TRecordKey KeyOf(const TImportedRecord &record);

} // namespace access_import
