#pragma once

#include <cstdint>
#include <string>

#include "DateTimeUtil.h"

// The guest-card encoder as the rest of the system sees it. The base class is a device that can do
// nothing: every card operation answers false.
class TBaseDoorlock {
public:
    virtual ~TBaseDoorlock() = default;

    virtual void ShowOptionDialog();
    virtual bool OpenPort();
    virtual void Beep();
    virtual bool ClosePort();
    // Texts are GBK. StartDate/StartTime and EndDate/EndTime each get one full date-time; the date is
    // taken from the first of a pair and the time of day from the second. On false CardNo is left as
    // the caller had it.
    virtual bool WriteCard(const std::string &RegisterId, const std::string &RoomBuildingCode,
                           const std::string &RoomFloorCode, const std::string &RoomNo,
                           const std::string &GuestName, TDateTime StartDate, TDateTime StartTime,
                           TDateTime EndDate, TDateTime EndTime, bool IsCopy, std::int64_t &CardNo);
    virtual bool ReadCard(std::int64_t &CardNo);
    virtual bool EraseCard();
};
