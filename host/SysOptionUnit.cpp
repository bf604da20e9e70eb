/*
 * Moves the settings between the ini file and the public fields: Load fills the fields from
 * FileName and Save writes them back, both under Lock. Password may be clear after Load and is
 * kept that way in memory until Save or SetPassword replaces it with its hash. VerifyPassword
 * takes either form as it stands.
 */
#include "SysOptionUnit.h"

#include "IniFile.h"
#include "PasswordHash.h"

namespace {

const char kSysSection[] = "SysOption";
const char kDoorlockSection[] = "DoorlockOption";

} // namespace

// Only the name is kept; until Load runs, the ports are 0 and the switches off.
TSysOption::TSysOption(std::string fileName) : FileName(std::move(fileName)) {}

void TSysOption::Load() {
    std::lock_guard lock(Lock);
    const std::string &f = FileName;
    // The last argument of each read is the fallback for a missing key. It can differ from the
    // field's initial value: WriteLog starts false but falls back to true here.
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
    // Held across the hashing and the write, so that the file gets one consistent set of values.
    // The hash replaces the clear text in memory too, so the next Save finds it done.
    std::lock_guard lock(Lock);
    // The file never holds a clear password.
    if (!password::IsHashed(Password))
        Password = password::Hash(Password);
    // Keep this list in step with Load: a setting that is only read there would never reach the
    // file from here.
    ini::WriteKeys(FileName,
                   {
                       {kSysSection, "Password", Password},
                       {kSysSection, "DoorlockPortNo", ini::IntegerText(DoorlockPortNo)},
                       {kSysSection, "HandPortNo", ini::IntegerText(HandPortNo)},
                       {kSysSection, "PolicePortNo", ini::IntegerText(PolicePortNo)},
                       {kSysSection, "MemberPortNo", ini::IntegerText(MemberPortNo)},
                       {kSysSection, "ScanPortNo", ini::IntegerText(ScanPortNo)},
                       {kSysSection, "WriteLog", ini::BoolText(WriteLog)},
                       {kDoorlockSection, "DelayMinutes", ini::IntegerText(DelayMinutes)},
                       {kDoorlockSection, "DelayMinutes2", ini::IntegerText(DelayMinutes2)},
                       {kDoorlockSection, "UseNativeDoorlockDb", ini::BoolText(UseNativeDoorlockDb)},
                       {kDoorlockSection, "SaveDoorlockRecord", ini::BoolText(SaveDoorlockRecord)},
                       {kDoorlockSection, "AutoReadDoorCard", ini::BoolText(AutoReadDoorCard)},
                       {kDoorlockSection, "PmsServer", PmsServer},
                       {kDoorlockSection, "PmsServerPort", ini::IntegerText(PmsServerPort)},
                   });
}

bool TSysOption::VerifyPassword(const std::string &entry) {
    // A copy, so that another thread may change Password during the check. Lock is recursive: a
    // caller that already holds it keeps it through the slow part as well.
    std::string stored;
    {
        std::lock_guard lock(Lock);
        stored = Password;
    }
    // Outside the lock: a verification takes a noticeable fraction of a second.
    return password::Verify(stored, entry);
}

void TSysOption::SetPassword(const std::string &newPassword) {
    // Hashed before locking, so that other users of the settings do not wait for it.
    const std::string hashed = password::Hash(newPassword);
    std::lock_guard lock(Lock);
    Password = hashed;
}
