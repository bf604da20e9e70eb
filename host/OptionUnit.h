#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// The encoder's settings in the door-lock section of Option.ini.
class TOption {
public:
    std::string DoorlockType;
    std::string FileName;
    std::string PortName;
    std::string HotelId;
    bool LLock = false;
    std::int64_t CurrentCardNo = 0;

    // Held across a change of the fields and the Save that records it, so that the card-number
    // advance and the options dialog never interleave. Load and Save take it themselves.
    std::recursive_mutex Lock;

    explicit TOption(std::string fileName);

    void Load();
    // Writes the five keys in order in one replacement of the file: all of them, or none and
    // EIniWriteError("Unable to write to <path>").
    void Save();
};
