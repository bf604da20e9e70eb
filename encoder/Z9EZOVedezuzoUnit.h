#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BaseDoorlockUnit.h"
#include "StoppableLock.h"

// The K9RF USB encoder, driven through the functions of k9rf::Bind. Settings are read from Option
// at every operation; outcomes go to the operation log.
class TZ9EZOVedezuzo : public TBaseDoorlock {
public:
    void ShowOptionDialog() override;
    bool OpenPort() override;
    void Beep() override;
    bool ClosePort() override;
    // Fails with a log line, before the counter moves, when EndDate's year lies outside 2000-2099:
    // the valid-until text carries only two digits of it.
    bool WriteCard(const std::string &RegisterId, const std::string &RoomBuildingCode,
                   const std::string &RoomFloorCode, const std::string &RoomNo, const std::string &GuestName,
                   TDateTime StartDate, TDateTime StartTime, TDateTime EndDate, TDateTime EndTime,
                   bool IsCopy, std::int64_t &CardNo) override;
    bool ReadCard(std::int64_t &CardNo) override;
    bool EraseCard() override;

    // Advances Option.CurrentCardNo (remainder by 16777214, sign of the dividend) and saves it.
    std::int64_t NextCardNo();
    static std::string ResultText(std::int32_t code);

    // Called by the shutdown as soon as the stop is asked for: an operation that has not reached the
    // encoder yet fails from now on, with a log line, instead of writing a card nobody is told about;
    // those waiting for the encoder are refused at once; the one at work finishes.
    void BeginShutdown();

    // The options dialog lives with the windows; the program installs how to show it.
    static std::function<void()> OptionDialog;

    // How the two-second wait after each write is spent. Tests record or skip it; an empty function
    // restores the product's sleep on the calling thread.
    static void SetWriteWaitForTesting(std::function<void(std::chrono::milliseconds)> wait);

private:
    void Buzz(); // Beep for an operation that already holds the device
    // The read itself; its log lines are handed back, not written.
    bool ReadCardHoldingDevice(std::int64_t &CardNo, std::vector<std::string> &lines);

    // There is one encoder: held for the length of each operation, whoever calls it (request threads
    // and the operator's test window alike). The shutdown sends its waiters away: behind an encoder
    // that hangs they would wait forever.
    TStoppableLock deviceLock_;
    std::atomic<bool> shuttingDown_{false};
};
