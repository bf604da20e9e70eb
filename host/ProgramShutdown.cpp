#include "ProgramShutdown.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "ConnectionCount.h"
#include "DoorlockRecordManagerUnit.h"
#include "GbkText.h"
#include "Globals.h"
#include "StartReport.h"
#include "WrittenCards.h"
#include "Z9EZOVedezuzoUnit.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

TProgramShutdown::TProgramShutdown(std::shared_ptr<TZ9EZOVedezuzo> device) : device_(std::move(device)) {}

TProgramShutdown::~TProgramShutdown() {
    StopWatchdog();
}

void TProgramShutdown::Watch(std::shared_ptr<const TConnectionCount> connections) {
    std::lock_guard lock(mutex_);
    connections_ = std::move(connections);
}

void TProgramShutdown::Begin() {
    std::chrono::milliseconds watchdogWait;
    {
        std::lock_guard lock(mutex_);
        if (begun_)
            return;
        begun_ = true;
        watchdogWait = watchdogWait_;
    }
    // Before the server's stop waits for the requests: those waiting for the encoder or the store
    // are refused and answered now, not after it.
    if (device_)
        device_->BeginShutdown();
    if (auto store = GetDoorlockRecordManager())
        store->BeginShutdown();
    watchdog_ = std::thread([this, watchdogWait] { RunWatchdog(watchdogWait); });
}

bool TProgramShutdown::Begun() const {
    std::lock_guard lock(mutex_);
    return begun_;
}

void TProgramShutdown::LogAbandoned() {
    const auto activities = connections_ ? connections_->Activities() : std::vector<std::string>{};
    for (const auto &activity : activities)
        WriteLog("放弃未完成的请求: "_gbk + activity);
    // Written cards nobody is told about: their records wait in the spool for the next start.
    for (const auto &card : written_cards::Unfinished())
        WriteLog("已写卡但请求未完成: "_gbk + card);
    const std::size_t unnamed = connections_ ? connections_->Value() : 0;
    if (activities.empty() && unnamed > 0)
        WriteLog("放弃未完成的连接: "_gbk + std::to_string(unnamed));
    WriteLog("仍有请求未完成，程序直接退出"_gbk);
    std::fflush(nullptr);
}

bool TProgramShutdown::WaitForRequests() {
    Begin();
    if (!connections_ || connections_->WaitForNone(requestFinishWait_, kRequestFinishPoll))
        return true;
    std::lock_guard lock(mutex_);
    if (!done_) {
        done_ = true;
        LogAbandoned();
    }
    return false;
}

void TProgramShutdown::RunWatchdog(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (finished_.wait_for(lock, wait, [this] { return done_; }))
        return;
    done_ = true;
    LogAbandoned();
    // Held while the process ends: nothing is freed under a request still at work.
    std::_Exit(kAbandonedExitCode);
}

void TProgramShutdown::StopWatchdog() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    finished_.notify_all();
    if (watchdog_.joinable())
        watchdog_.join();
}

void TProgramShutdown::Finish(int exitCode) {
    StopWatchdog();
    if (device_) {
        device_->ClosePort();
        SetDoorlock(nullptr);
        device_.reset();
    }
    // Its thread that hands on the spool stops first.
    SetDoorlockRecordManager(nullptr);
    WriteLog(start_report::StopLine(exitCode));
    SetServiceStatus(nullptr);
    SetLogFile(nullptr);
}

void TProgramShutdown::SetWaitsForTesting(std::chrono::milliseconds requestFinishWait,
                                          std::chrono::milliseconds watchdogWait) {
    std::lock_guard lock(mutex_);
    requestFinishWait_ = requestFinishWait;
    watchdogWait_ = watchdogWait;
}
