#pragma once

#include <atomic>
#include <memory>
#include <string>

class TOption;
class TSysOption;
class TLogFile;
class TBaseDoorlock;
class TDoorlockRecordManager;

// The process-wide objects. Only the start-up and shutdown sequence (and the tests' fixture)
// create and replace them.
//
// Option and SysOption live until the process ends. The log, the device and the record store are
// shared: a connection thread takes its own reference for the length of a request, so a thread that
// outlives the server's bounded stop never reaches an object that shutdown has let go of; shutdown
// only drops the process-wide reference.
extern TOption *Option;
extern TSysOption *SysOption;
extern std::atomic<bool> KeepConnection;

std::shared_ptr<TLogFile> GetLogFile();
void SetLogFile(std::shared_ptr<TLogFile> logFile);

std::shared_ptr<TBaseDoorlock> GetDoorlock();
void SetDoorlock(std::shared_ptr<TBaseDoorlock> doorlock);

std::shared_ptr<TDoorlockRecordManager> GetDoorlockRecordManager();
void SetDoorlockRecordManager(std::shared_ptr<TDoorlockRecordManager> manager);

// LogFile.Write through the current log, if there is one.
void WriteLog(const std::string &text);

// Held by a request for its whole length: while it lives, this thread keeps the log and the record
// store it started with, even after shutdown has let go of them, so a request that outlives the
// server's bounded stop still records its card and writes its lines.
class TRequestHold {
public:
    TRequestHold();
    ~TRequestHold();
    TRequestHold(const TRequestHold &) = delete;
    TRequestHold &operator=(const TRequestHold &) = delete;

private:
    std::shared_ptr<TLogFile> previousLog_;
    std::shared_ptr<TDoorlockRecordManager> previousManager_;
};
