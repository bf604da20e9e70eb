#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "DateTimeUtil.h"
#include "RecordEngine.h"

// Rooms' last check-in times and the record of every card written. The engine behind it is chosen
// once at start-up (see RecordStoreFactory.h): Client.mdb beside the program, or a PostgreSQL
// database that several desks share. The rules are the same for both: every error is logged as one
// line and becomes a false result (0 for GetLastCheckInTime); nothing reaches the caller. Texts in
// and out are GBK.
class TDoorlockRecordManager {
public:
    // Client.mdb's full path, for a store made without an engine; set before the first call.
    std::string DatabaseFile;
    // The connection string of the PostgreSQL database the store was made for (GBK); empty for
    // Client.mdb. Readers of the records open their own connections from these two.
    std::string PostgreSql;

    TDoorlockRecordManager(); // SQLite over DatabaseFile
    explicit TDoorlockRecordManager(std::unique_ptr<TRecordEngine> engine);
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager &) = delete;
    TDoorlockRecordManager &operator=(const TDoorlockRecordManager &) = delete;

    // Connects to the database. Throws with the engine's message on failure (the start-up logs it);
    // the operations try again by themselves.
    void Open();

    TDateTime GetLastCheckInTime(const std::string &RoomNo);
    bool UpdateLastCheckInTime(const std::string &RoomNo, TDateTime LastCheckInTime);
    bool AddRoom(const std::string &RoomNo, TDateTime LastCheckInTime);
    bool AddIssueCardRecord(const std::string &RegisterId, const std::string &CardNo,
                            const std::string &RoomNo, std::int32_t CardType, TDateTime LastCheckInTime,
                            TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                            const std::string &GuestName, TDateTime OpratingTime);

private:
    std::mutex lock_; // requests and the test window call at once; the engine has one connection
    std::unique_ptr<TRecordEngine> engine_;

    TRecordEngine &Engine();
    bool InsertRoom(const std::string &RoomNo, TDateTime LastCheckInTime);
};
