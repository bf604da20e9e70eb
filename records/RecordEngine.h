#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "DateTimeUtil.h"

// One database behind the card record store: the connection and the statements, nothing else.
// TDoorlockRecordManager calls it under its lock and keeps the rules that hold for every engine
// (log lines, errors turned into false, the spool). Texts in and out are GBK.
//
// Every failure throws a std::exception whose what() is one line of GBK text, fit for the log and
// free of secrets. The engine never creates the database or its tables. After a failure the next
// call opens the connection again if it was lost.
class TRecordEngine {
public:
    // What StoreRoomTimeIfNewer did.
    enum class TRoomTimeResult { Inserted, Updated, KeptNewer };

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

    // For what the spool hands on later. Every row of the room whose time is older, empty or no
    // date-time gets LastCheckInTime; a room without a row gets one. A newer time stays.
    virtual TRoomTimeResult StoreRoomTimeIfNewer(const std::string &RoomNo, TDateTime LastCheckInTime) = 0;
    // True when T_IssueCardRecord holds a row with exactly these values.
    virtual bool IssueCardRecordExists(const std::string &RegisterId, const std::string &CardNo,
                                       const std::string &RoomNo, std::int32_t CardType,
                                       TDateTime LastCheckInTime, TDateTime CheckInTime,
                                       TDateTime CheckOutTime, bool IsCopy, const std::string &GuestName,
                                       TDateTime OpratingTime) = 0;

    // Another connection to the same database, for a look whether it answers: it waits a moment at
    // most for a busy database. Null when the engine has none.
    virtual std::unique_ptr<TRecordEngine> Prober() const { return nullptr; }

    // The program is stopping: from now on no wait for the database lasts more than kHurriedWait
    // longer. Called from another thread while a statement may be waiting.
    void Hurry() { hurried_ = true; }

protected:
    static constexpr std::chrono::milliseconds kHurriedWait{500};
    bool Hurried() const { return hurried_; }

private:
    std::atomic<bool> hurried_{false};
};

// An insert refused because another row holds the room key (another desk was quicker).
class ERoomExists : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A statement was sent but its answer never came: the database may have carried it out or not.
class EOutcomeUnknown : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
