#pragma once

#include <string>

#include "RecordEngine.h"

// A store that is known at start not to be usable as it stands (Client.mdb is the Windows desk's
// Access database): every call fails at once with the one reason, and nothing opens the file. What
// the callers write goes to the spool, as for any store that fails.
class TUnusableRecordEngine : public TRecordEngine {
public:
    explicit TUnusableRecordEngine(std::string reason);

    void Open() override;
    TDateTime SelectLastCheckInTime(const std::string &RoomNo) override;
    std::int64_t UpdateLastCheckInTime(const std::string &RoomNo, TDateTime LastCheckInTime) override;
    void InsertRoom(const std::string &RoomNo, TDateTime LastCheckInTime) override;
    void InsertIssueCardRecord(const std::string &RegisterId, const std::string &CardNo,
                               const std::string &RoomNo, std::int32_t CardType, TDateTime LastCheckInTime,
                               TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                               const std::string &GuestName, TDateTime OpratingTime) override;
    TRoomTimeResult StoreRoomTimeIfNewer(const std::string &RoomNo, TDateTime LastCheckInTime) override;
    bool IssueCardRecordExists(const std::string &RegisterId, const std::string &CardNo,
                               const std::string &RoomNo, std::int32_t CardType, TDateTime LastCheckInTime,
                               TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                               const std::string &GuestName, TDateTime OpratingTime) override;

private:
    std::string reason_;

    [[noreturn]] void Refuse() const;
};
