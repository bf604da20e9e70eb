#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "DateTimeUtil.h"

struct sqlite3;
struct sqlite3_stmt;

// Rooms' last check-in times and the record of every card written, in Client.mdb (an SQLite
// database beside the program). Every error is logged and becomes a false result (0 for
// GetLastCheckInTime); nothing reaches the caller. Texts in and out are GBK.
class TDoorlockRecordManager {
public:
    sqlite3 *Connection = nullptr;  // kept open between statements; reopened by the next statement
    sqlite3_stmt *Query = nullptr;  // the one statement, replaced by each operation
    std::string DatabaseFile;

    TDoorlockRecordManager();
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager &) = delete;
    TDoorlockRecordManager &operator=(const TDoorlockRecordManager &) = delete;

    // Opens DatabaseFile for reading and writing; never creates it. Throws with the engine's
    // message on failure (the start-up logs it).
    void Open();

    TDateTime GetLastCheckInTime(const std::string &RoomNo);
    bool UpdateLastCheckInTime(const std::string &RoomNo, TDateTime LastCheckInTime);
    bool AddRoom(const std::string &RoomNo, TDateTime LastCheckInTime);
    bool AddIssueCardRecord(const std::string &RegisterId, const std::string &CardNo, const std::string &RoomNo,
                            std::int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime,
                            TDateTime CheckOutTime, bool IsCopy, const std::string &GuestName,
                            TDateTime OpratingTime);

private:
    std::recursive_mutex lock_; // requests and the test window call at once

    void EnsureConnection();
    void CloseConnection();
    void CloseQuery();
    void Prepare(const char *sql);
    void BindText(const char *name, const std::string &value);
    void BindInteger(const char *name, std::int32_t value);
    void BindDateTime(const char *name, TDateTime value);
    bool Step(); // true while a row is there
    [[noreturn]] void Fail(int code);
    void HandleError(); // inside a catch block: logs the error, drops a connection the file no longer backs
};
