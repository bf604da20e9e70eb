#pragma once

#include <cstdint>
#include <string>

#include "DateTimeUtil.h"

// A write of the card record store kept in the local spool until the store takes it: a room's
// start time, or the record of a card write. Encoded with a version byte first, so that a later
// program can still read what an earlier one kept.
struct TSpooledRecord {
    enum class TKind : std::uint8_t { RoomTime = 1, IssueCard = 2 };

    TKind Kind = TKind::RoomTime;
    // The store may have carried the write out before it failed (its answer never came): look for
    // it before writing it again.
    bool MaybeStored = false;

    std::string RoomNo;
    TDateTime LastCheckInTime = 0;
    // IssueCard only.
    std::string RegisterId;
    std::string CardNo;
    std::int32_t CardType = 1;
    TDateTime CheckInTime = 0;
    TDateTime CheckOutTime = 0;
    bool IsCopy = false;
    std::string GuestName;
    TDateTime OpratingTime = 0;

    std::string Encode() const;
    // Throws std::runtime_error for bytes that hold no record of a known version.
    static TSpooledRecord Decode(const std::string &payload);

    bool operator==(const TSpooledRecord &) const = default;
};
