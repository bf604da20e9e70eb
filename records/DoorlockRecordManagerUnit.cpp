#include "DoorlockRecordManagerUnit.h"

#include <exception>
#include <utility>

#include "GbkText.h"
#include "Globals.h"
#include "SqliteRecordEngine.h"
#include "StatusNotes.h"
#include "StoreCallTally.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

namespace {

// Inside a catch block: the error's text as its own log line.
void LogError() {
    NoteStoreFailure();
    try {
        throw;
    } catch (const std::exception &error) {
        WriteLog(error.what());
    } catch (...) {
        WriteLog("Unknown error");
    }
}

} // namespace

TDoorlockRecordManager::TDoorlockRecordManager() = default;

TDoorlockRecordManager::TDoorlockRecordManager(std::unique_ptr<TRecordEngine> engine)
    : engine_(std::move(engine)) {}

TDoorlockRecordManager::~TDoorlockRecordManager() = default;

TRecordEngine &TDoorlockRecordManager::Engine() {
    if (!engine_)
        engine_ = std::make_unique<TSqliteRecordEngine>(DatabaseFile);
    return *engine_;
}

void TDoorlockRecordManager::Open() {
    std::lock_guard lock(lock_);
    const TStoreCallTally tally;
    Engine().Open();
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string &RoomNo) {
    std::lock_guard lock(lock_);
    const TStoreCallTally tally;
    try {
        return Engine().SelectLastCheckInTime(RoomNo);
    } catch (...) {
        LogError();
        return 0;
    }
}

bool TDoorlockRecordManager::UpdateLastCheckInTime(const std::string &RoomNo, TDateTime LastCheckInTime) {
    std::lock_guard lock(lock_);
    const TStoreCallTally tally;
    try {
        if (Engine().UpdateLastCheckInTime(RoomNo, LastCheckInTime) > 0)
            return true;
        try {
            if (InsertRoom(RoomNo, LastCheckInTime))
                return true;
        } catch (const ERoomExists &error) {
            // Another desk added the room between the update and the insert. This card was written
            // just now, so its start time is the room's newest: store it over the other one.
            if (Engine().UpdateLastCheckInTime(RoomNo, LastCheckInTime) > 0)
                return true;
            WriteLog(error.what());
        }
    } catch (...) {
        LogError();
        return false;
    }
    WriteLog("创建房间失败"_gbk);
    return false;
}

bool TDoorlockRecordManager::AddRoom(const std::string &RoomNo, TDateTime LastCheckInTime) {
    std::lock_guard lock(lock_);
    const TStoreCallTally tally;
    try {
        return InsertRoom(RoomNo, LastCheckInTime);
    } catch (...) {
        LogError();
        return false;
    }
}

// False after logging the engine's error; lets ERoomExists through for the caller to decide.
bool TDoorlockRecordManager::InsertRoom(const std::string &RoomNo, TDateTime LastCheckInTime) {
    try {
        Engine().InsertRoom(RoomNo, LastCheckInTime);
    } catch (const ERoomExists &) {
        throw;
    } catch (...) {
        LogError();
        return false;
    }
    WriteLog("新建房间"_gbk + RoomNo);
    return true;
}

bool TDoorlockRecordManager::AddIssueCardRecord(const std::string &RegisterId, const std::string &CardNo,
                                                const std::string &RoomNo, std::int32_t CardType,
                                                TDateTime LastCheckInTime, TDateTime CheckInTime,
                                                TDateTime CheckOutTime, bool IsCopy,
                                                const std::string &GuestName, TDateTime OpratingTime) {
    std::lock_guard lock(lock_);
    const TStoreCallTally tally;
    try {
        Engine().InsertIssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime,
                                       CheckOutTime, IsCopy, GuestName, OpratingTime);
        return true;
    } catch (...) {
        LogError();
        return false;
    }
}
