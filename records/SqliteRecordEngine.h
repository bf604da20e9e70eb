#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "RecordEngine.h"

struct sqlite3;
struct sqlite3_stmt;

// The store in Client.mdb, an SQLite database file beside the program: the one desk's store.
class TSqliteRecordEngine : public TRecordEngine {
public:
    sqlite3 *Connection = nullptr; // kept open between statements; reopened by the next statement
    sqlite3_stmt *Query = nullptr; // the one statement, replaced by each operation
    std::string DatabaseFile;

    // Another program (the sqlite3 shell, a backup) may hold the file for a moment; a statement
    // waits that long for it.
    static constexpr std::chrono::milliseconds kBusyTimeout{5000};
    // A look whether the file answers waits this long for another program.
    static constexpr std::chrono::milliseconds kProbeWait{250};

    explicit TSqliteRecordEngine(std::string databaseFile,
                                 std::chrono::milliseconds busyTimeout = kBusyTimeout);
    ~TSqliteRecordEngine() override;
    TSqliteRecordEngine(const TSqliteRecordEngine &) = delete;
    TSqliteRecordEngine &operator=(const TSqliteRecordEngine &) = delete;

    // Opens DatabaseFile for reading and writing; never creates it.
    void Open() override;
    std::unique_ptr<TRecordEngine> Prober() const override;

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
    void EnsureConnection();
    void CloseConnection();
    void CloseQuery();
    void Prepare(const char *sql);
    void BindText(const char *name, const std::string &value);
    void BindInteger(const char *name, std::int32_t value);
    void BindDateTime(const char *name, TDateTime value);
    void BindRecord(const std::string &RegisterId, const std::string &CardNo, const std::string &RoomNo,
                    std::int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime,
                    TDateTime CheckOutTime, bool IsCopy, const std::string &GuestName,
                    TDateTime OpratingTime);
    void Execute(const char *sql); // a statement without parameters or rows
    void RollBack();               // ends an open transaction, quietly
    bool Step();                   // true while a row is there
    [[noreturn]] void Fail(int code);
    // Inside a catch block: closes the statement, drops a connection the file no longer backs, and
    // throws on.
    [[noreturn]] void Rethrow();

    // Another program holding the file: wait for it, in short naps, up to the busy timeout, or
    // less once the program is stopping.
    static int OnBusy(void *self, int count);
    int WaitWhileBusy(int count);
    const std::chrono::milliseconds busyTimeout_;
    std::chrono::steady_clock::time_point busySince_;
    std::optional<std::chrono::steady_clock::time_point> hurriedUntil_;
};
