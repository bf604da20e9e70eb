#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class TOption;
class TSysOption;
class TLogFile;
class TBaseDoorlock;
class TDoorlockRecordManager;
class TServiceStatus;

// The process-wide objects. Only the start-up and shutdown sequence (and the tests' fixture)
// create and replace them. Option and SysOption live until the process ends; the shutdown lets go
// of the log, the device and the record store only once no request is left that could use them.
extern TOption *Option;
extern TSysOption *SysOption;
extern std::atomic<bool> KeepConnection;

std::shared_ptr<TLogFile> GetLogFile();
void SetLogFile(std::shared_ptr<TLogFile> logFile);

std::shared_ptr<TBaseDoorlock> GetDoorlock();
void SetDoorlock(std::shared_ptr<TBaseDoorlock> doorlock);

std::shared_ptr<TDoorlockRecordManager> GetDoorlockRecordManager();
void SetDoorlockRecordManager(std::shared_ptr<TDoorlockRecordManager> manager);

// What the service has done so far, for the status bar and for hotel IT; empty in tests that do not
// look at it.
std::shared_ptr<TServiceStatus> GetServiceStatus();
void SetServiceStatus(std::shared_ptr<TServiceStatus> status);

// LogFile.Write through the current log, if there is one.
void WriteLog(const std::string &text);
// The lines with one write (LogFile.Write of several), for lines that follow each other with nothing
// waited for between them.
void WriteLogLines(const std::vector<std::string> &texts);

// Lines gathered to be logged with one write when Write is called or the gatherer ends, an
// exception's unwinding included (so a request's lines come before the line of its failure).
// Only for lines that follow each other with nothing waited for between them: a reader of the log
// sees them when the last of them is written.
class TLogLines {
public:
    TLogLines() = default;
    TLogLines(const TLogLines &) = delete;
    TLogLines &operator=(const TLogLines &) = delete;
    ~TLogLines();

    void Add(std::string text) { lines_.push_back(std::move(text)); }
    void Write();

private:
    std::vector<std::string> lines_;
};
