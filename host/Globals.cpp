/*
 * Holds the process-wide objects and hands them out as shared_ptr copies, so a caller's object
 * stays alive even when another thread replaces the slot. One mutex guards all the slots, taken
 * only inside load and store. Logging fetches the current log on each call and drops the text when
 * there is none.
 */
#include "Globals.h"

#include <mutex>

#include "LogFileUnit.h"

TOption *Option = nullptr;
TSysOption *SysOption = nullptr;
std::atomic<bool> KeepConnection{false};

namespace {

struct Slots {
    std::mutex mutex;
    std::shared_ptr<TLogFile> logFile;
    std::shared_ptr<TBaseDoorlock> doorlock;
    std::shared_ptr<TDoorlockRecordManager> recordManager;
    std::shared_ptr<TServiceStatus> serviceStatus;
};

// Never destroyed: a slot may still be asked for while the process exits.
Slots &slots() {
    static Slots *instance = new Slots;
    return *instance;
}

template <typename T> std::shared_ptr<T> load(const std::shared_ptr<T> &slot) {
    std::lock_guard lock(slots().mutex);
    return slot;
}

template <typename T> void store(std::shared_ptr<T> &slot, std::shared_ptr<T> value) {
    // Declared before the locked block so it outlives the lock: a destructor that logs reaches
    // GetLogFile, which takes this same non-recursive mutex and would deadlock.
    std::shared_ptr<T> old;
    {
        std::lock_guard lock(slots().mutex);
        old = std::move(slot);
        slot = std::move(value);
    }
    // old is released outside the lock: its destructor may log.
}

} // namespace

std::shared_ptr<TLogFile> GetLogFile() {
    return load(slots().logFile);
}
void SetLogFile(std::shared_ptr<TLogFile> value) {
    store(slots().logFile, std::move(value));
}

std::shared_ptr<TBaseDoorlock> GetDoorlock() {
    return load(slots().doorlock);
}
void SetDoorlock(std::shared_ptr<TBaseDoorlock> value) {
    store(slots().doorlock, std::move(value));
}

std::shared_ptr<TDoorlockRecordManager> GetDoorlockRecordManager() {
    return load(slots().recordManager);
}
void SetDoorlockRecordManager(std::shared_ptr<TDoorlockRecordManager> value) {
    store(slots().recordManager, std::move(value));
}

std::shared_ptr<TServiceStatus> GetServiceStatus() {
    return load(slots().serviceStatus);
}
void SetServiceStatus(std::shared_ptr<TServiceStatus> value) {
    store(slots().serviceStatus, std::move(value));
}

void WriteLog(const std::string &text) {
    if (auto log = GetLogFile())
        log->Write(text);
}

void WriteLogLines(const std::vector<std::string> &texts) {
    if (auto log = GetLogFile())
        log->Write(texts);
}

TLogLines::~TLogLines() {
    // An exception leaving a destructor would terminate the process.
    try {
        Write();
    } catch (...) {
        // lost like a line the disk did not take
    }
}

void TLogLines::Write() {
    if (lines_.empty())
        return;
    WriteLogLines(lines_);
    // Cleared only after the write, so the destructor does not log these lines twice; if the write
    // throws, they stay and the destructor tries again.
    lines_.clear();
}
