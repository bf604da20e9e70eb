#include "SysOptionUnit.h"

#include "IniFile.h"
#include "PasswordHash.h"

namespace {

const char kSysSection[] = "SysOption";
const char kDoorlockSection[] = "DoorlockOption";

} // namespace

TSysOption::TSysOption(std::string fileName) : FileName(std::move(fileName)) {}

void TSysOption::Load() {
    std::lock_guard lock(Lock);
    const std::string &f = FileName;
    Password = ini::ReadString(f, kSysSection, "Password", DOORLOCK_INITIAL_PASSWORD);
    DoorlockPortNo = ini::ReadInteger(f, kSysSection, "DoorlockPortNo", 8886);
    HandPortNo = ini::ReadInteger(f, kSysSection, "HandPortNo", 8886);
    PolicePortNo = ini::ReadInteger(f, kSysSection, "PolicePortNo", 8885);
    MemberPortNo = ini::ReadInteger(f, kSysSection, "MemberPortNo", 8883);
    ScanPortNo = ini::ReadInteger(f, kSysSection, "ScanPortNo", 8881);
    WriteLog = ini::ReadBool(f, kSysSection, "WriteLog", true);
    DelayMinutes = ini::ReadInteger(f, kDoorlockSection, "DelayMinutes", 0);
    DelayMinutes2 = ini::ReadInteger(f, kDoorlockSection, "DelayMinutes2", 0);
    UseNativeDoorlockDb = ini::ReadBool(f, kDoorlockSection, "UseNativeDoorlockDb", false);
    SaveDoorlockRecord = ini::ReadBool(f, kDoorlockSection, "SaveDoorlockRecord", false);
    AutoReadDoorCard = ini::ReadBool(f, kDoorlockSection, "AutoReadDoorCard", false);
    PmsServer = ini::ReadString(f, kDoorlockSection, "PmsServer", "127.0.0.1");
    PmsServerPort = ini::ReadInteger(f, kDoorlockSection, "PmsServerPort", 9873);
}

void TSysOption::Save() {
    std::lock_guard lock(Lock);
    // The file never holds a clear password.
    if (!password::IsHashed(Password))
        Password = password::Hash(Password);
    const std::string &f = FileName;
    ini::WriteString(f, kSysSection, "Password", Password);
    ini::WriteInteger(f, kSysSection, "DoorlockPortNo", DoorlockPortNo);
    ini::WriteInteger(f, kSysSection, "HandPortNo", HandPortNo);
    ini::WriteInteger(f, kSysSection, "PolicePortNo", PolicePortNo);
    ini::WriteInteger(f, kSysSection, "MemberPortNo", MemberPortNo);
    ini::WriteInteger(f, kSysSection, "ScanPortNo", ScanPortNo);
    ini::WriteBool(f, kSysSection, "WriteLog", WriteLog);
    ini::WriteInteger(f, kDoorlockSection, "DelayMinutes", DelayMinutes);
    ini::WriteInteger(f, kDoorlockSection, "DelayMinutes2", DelayMinutes2);
    ini::WriteBool(f, kDoorlockSection, "UseNativeDoorlockDb", UseNativeDoorlockDb);
    ini::WriteBool(f, kDoorlockSection, "SaveDoorlockRecord", SaveDoorlockRecord);
    ini::WriteBool(f, kDoorlockSection, "AutoReadDoorCard", AutoReadDoorCard);
    ini::WriteString(f, kDoorlockSection, "PmsServer", PmsServer);
    ini::WriteInteger(f, kDoorlockSection, "PmsServerPort", PmsServerPort);
}

bool TSysOption::VerifyPassword(const std::string &entry) {
    std::string stored;
    {
        std::lock_guard lock(Lock);
        stored = Password;
    }
    // Outside the lock: a verification takes a noticeable fraction of a second.
    return password::Verify(stored, entry);
}

void TSysOption::SetPassword(const std::string &newPassword) {
    const std::string hashed = password::Hash(newPassword);
    std::lock_guard lock(Lock);
    Password = hashed;
}
