#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "BaseDoorlockUnit.h"

// The K9RF USB encoder, driven through the functions of k9rf::Bind. Settings are read from Option
// at every operation; outcomes go to the operation log.
class TZ9EZOVedezuzo : public TBaseDoorlock {
public:
    void ShowOptionDialog() override;
    bool OpenPort() override;
    void Beep() override;
    bool ClosePort() override;
    bool WriteCard(const std::string &RegisterId, const std::string &RoomBuildingCode,
                   const std::string &RoomFloorCode, const std::string &RoomNo, const std::string &GuestName,
                   TDateTime StartDate, TDateTime StartTime, TDateTime EndDate, TDateTime EndTime, bool IsCopy,
                   std::int64_t &CardNo) override;
    bool ReadCard(std::int64_t &CardNo) override;
    bool EraseCard() override;

    // Advances Option.CurrentCardNo (remainder by 16777214, sign of the dividend) and saves it.
    std::int64_t NextCardNo();
    static std::string ResultText(std::int32_t code);

    // The options dialog lives with the windows; the program installs how to show it.
    static std::function<void()> OptionDialog;

    // The wait after each write; tests shorten it, the product always waits 2000 ms.
    static void SetWriteWaitForTesting(std::chrono::milliseconds wait);
    // How the wait is spent (default: sleep on the calling thread); tests record the length asked
    // for instead of sleeping. An empty function restores the sleep.
    static void SetWriteWaitFunctionForTesting(std::function<void(std::chrono::milliseconds)> wait);
};
