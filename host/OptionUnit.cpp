#include "OptionUnit.h"

#include "IniFile.h"

namespace {

const char kSection[] = "DoorlockOption";
// Same section: names compare without letter case. Written under this spelling all the same.
const char kCardNoSection[] = "DoorLockOption";

} // namespace

TOption::TOption(std::string fileName) : FileName(std::move(fileName)) {}

void TOption::Load() {
    std::lock_guard lock(Lock);
    DoorlockType = ini::ReadString(FileName, kSection, "DoorlockType", "IC");
    PortName = ini::ReadString(FileName, kSection, "PortName", "COM1");
    HotelId = ini::ReadString(FileName, kSection, "HotelId", DOORLOCK_DEFAULT_HOTEL_ID);
    CurrentCardNo = ini::ReadInteger(FileName, kCardNoSection, "CurrentCardNo", 1);
    LLock = ini::ReadBool(FileName, kSection, "LLock", false);
}

void TOption::Save() {
    std::lock_guard lock(Lock);
    // Every card write saves twice, and each replacement of the file waits for the disk.
    ini::WriteKeys(
        FileName,
        {
            {kSection, "DoorlockType", DoorlockType},
            {kSection, "PortName", PortName},
            {kSection, "HotelId", HotelId},
            // The counter stays far inside 32 bits; the file holds it as a 32-bit number.
            {kCardNoSection, "CurrentCardNo", ini::IntegerText(static_cast<std::int32_t>(CurrentCardNo))},
            {kSection, "LLock", ini::BoolText(LLock)},
        });
}
