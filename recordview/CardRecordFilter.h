#pragma once

#include <string>

#include "DateTimeUtil.h"

// What the records window searches for; every condition set narrows the search. Texts are GBK and
// trimmed; empty means any.
struct TCardRecordFilter {
    // A room as the desk names it: the room key ends with the text, so the room number alone finds
    // that room on every building and floor, floor and room find it in every building, and the
    // whole key finds the one room. Ending in '*': every room key that begins with the text before
    // it (a building, a floor).
    std::string RoomNo;
    std::string CardNo;     // exactly
    std::string GuestName;  // contained in the name; letter case does not count (on SQLite: ASCII only)
    std::string RegisterId; // exactly
    // The operating time, both ends included.
    TDateTime From = 0;
    TDateTime To = 0;
    bool CopiesOnly = false;
    bool FailedOnly = false;

    bool RoomIsPrefix() const { return !RoomNo.empty() && RoomNo.back() == '*'; }
    // The room key's end, or the prefix without its '*'.
    std::string RoomText() const { return RoomIsPrefix() ? RoomNo.substr(0, RoomNo.size() - 1) : RoomNo; }
};
