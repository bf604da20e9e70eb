#pragma once

#include <string>

#include "CardRecord.h"

// The columns of the card records, in the window and in an export.
namespace card_record_columns {

enum Column {
    OpratingTime,
    RoomNo,
    CardNo,
    GuestName,
    CheckInTime,
    CheckOutTime,
    IsCopy,
    LastCheckInTime,
    RegisterId,
    ColumnCount
};

// The column's caption, UTF-8.
const char *Caption(int column);
// LastCheckInTime, wherever it is shown: the start time the encoder was given for the card (for a
// room, for its last new card).
inline constexpr const char *kStartTimeCaption = "卡开始时间";
// The record's value in the column as an export writes it, UTF-8: texts as stored, times
// "yyyy-mm-dd hh:nn:ss", the copy flag "是" or "否".
std::string Text(const TCardRecord &record, int column);

} // namespace card_record_columns
