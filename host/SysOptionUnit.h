#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// System settings: the administrator password, the ports, the log switch and the service keys of
// the door-lock section of Option.ini.
class TSysOption {
public:
    std::int32_t DoorlockPortNo = 0;
    std::int32_t HandPortNo = 0;
    bool UseNativeDoorlockDb = false;
    bool SaveDoorlockRecord = false;
    std::int32_t PolicePortNo = 0;
    std::int32_t MemberPortNo = 0;
    std::int32_t ScanPortNo = 0;
    std::string FileName;
    std::string Password; // stored form: hashed, or clear as found in the file
    std::int32_t DelayMinutes = 0;
    std::int32_t DelayMinutes2 = 0;
    bool WriteLog = false;
    bool AutoReadDoorCard = false;
    std::string PmsServer;
    std::int32_t PmsServerPort = 0;

    std::recursive_mutex Lock;

    explicit TSysOption(std::string fileName);

    void Load();
    // Writes the fourteen keys in order, hashing a clear password first, in one replacement of the
    // file: all of them, or none and EIniWriteError("Unable to write to <path>").
    void Save();

    // entry is already trimmed by the dialog.
    bool VerifyPassword(const std::string &entry);
    // Holds the hashed form of newPassword; the caller saves.
    void SetPassword(const std::string &newPassword);
};
