#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "DateTimeUtil.h"

// One database behind the card record store: the connection and the four statements, nothing
// else. TDoorlockRecordManager calls it under its lock and keeps the rules that hold for every
// engine (log lines, errors turned into false). Texts in and out are GBK.
//
// Every failure throws a std::exception whose what() is one line of GBK text, fit for the log and
// free of secrets. The engine never creates the database or its tables. After a failure the next
// call opens the connection again if it was lost.
class TRecordEngine {
public:
    virtual ~TRecordEngine() = default;

    // Connects now, so that an unusable store shows at start-up.
    virtual void Open() = 0;

    // The stored time of the first row found; 0 when there is no row or the value is empty.
    virtual TDateTime SelectLastCheckInTime(const std::string &RoomNo) = 0;
    // The number of rows changed.
    virtual std::int64_t UpdateLastCheckInTime(const std::string &RoomNo, TDateTime LastCheckInTime) = 0;
    // Throws ERoomExists when the database keeps room keys unique and holds this one already.
    virtual void InsertRoom(const std::string &RoomNo, TDateTime LastCheckInTime) = 0;
    virtual void InsertIssueCardRecord(const std::string &RegisterId, const std::string &CardNo,
                                       const std::string &RoomNo, std::int32_t CardType,
                                       TDateTime LastCheckInTime, TDateTime CheckInTime,
                                       TDateTime CheckOutTime, bool IsCopy, const std::string &GuestName,
                                       TDateTime OpratingTime) = 0;
};

// An insert refused because another row holds the room key (another desk was quicker).
class ERoomExists : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
