/*
 * Checks how TOption and TSysOption load, default, hash and save the settings they share in one
 * Option.ini. Both keep keys in the doorlock section, and TSysOption has the [SysOption] section
 * besides, so a Save by one must leave the other's keys and foreign text alone. Most tests write a
 * file, call Load on both objects, then compare fields or the bytes after Save. The later tests
 * make the path unwritable, put something other than a regular file there or cap the file size,
 * and expect EIniWriteError with the fields unchanged.
 */
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "Errors.h"
#include "FileTargets.h"
#include "IniFile.h"
#include "OptionUnit.h"
#include "PasswordHash.h"
#include "SysOptionUnit.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// A quick hash keeps the tests fast; any count verifies.
const std::string &QuickHash() {
    // Made once and then reused, so each call returns the same text and tests can compare a
    // Password field with it after a Save. The clear word behind it is "Secret".
    static const std::string hash = password::Hash("Secret", 1000);
    return hash;
}

class OptionSettingsTest : public ::testing::Test {
protected:
    // Declaration order matters: path_ is built from dir_, and both option objects from path_.
    // Destruction runs the other way, so the directory outlives the objects that name a file in
    // it.
    TempDir dir_;
    std::string path_ = dir_.File("Option.ini");
    TOption option_{path_};
    TSysOption sysOption_{path_};

    // Replaces the whole file, so nothing from an earlier case in a loop carries over, and then
    // reads it into both objects.
    void LoadBoth(const std::string &content) {
        WriteFileBytes(path_, content);
        option_.Load();
        sysOption_.Load();
    }
};

// Until Load runs the fields are blank, not default: CurrentCardNo is 0 and WriteLog false, where
// Load without a file gives 1 and true. Code that needs the defaults must call Load first.
TEST_F(OptionSettingsTest, ConstructorsStoreThePathOnly) {
    EXPECT_EQ(option_.FileName, path_);
    EXPECT_EQ(option_.HotelId, "");
    EXPECT_EQ(option_.CurrentCardNo, 0);
    EXPECT_EQ(sysOption_.FileName, path_);
    EXPECT_EQ(sysOption_.DoorlockPortNo, 0);
    EXPECT_FALSE(sysOption_.WriteLog);
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(OptionSettingsTest, WithoutAFileEveryKeyHasItsDefault) {
    option_.Load();
    sysOption_.Load();
    EXPECT_EQ(option_.DoorlockType, "IC");
    EXPECT_EQ(option_.PortName, "COM1");
    EXPECT_EQ(option_.HotelId, DOORLOCK_DEFAULT_HOTEL_ID);
    EXPECT_EQ(option_.CurrentCardNo, 1);
    EXPECT_FALSE(option_.LLock);
    EXPECT_EQ(sysOption_.Password, DOORLOCK_INITIAL_PASSWORD);
    EXPECT_EQ(sysOption_.DoorlockPortNo, 8886);
    EXPECT_EQ(sysOption_.HandPortNo, 8886);
    EXPECT_EQ(sysOption_.PolicePortNo, 8885);
    EXPECT_EQ(sysOption_.MemberPortNo, 8883);
    EXPECT_EQ(sysOption_.ScanPortNo, 8881);
    EXPECT_TRUE(sysOption_.WriteLog);
    EXPECT_EQ(sysOption_.DelayMinutes, 0);
    EXPECT_EQ(sysOption_.DelayMinutes2, 0);
    EXPECT_FALSE(sysOption_.UseNativeDoorlockDb);
    EXPECT_FALSE(sysOption_.SaveDoorlockRecord);
    EXPECT_FALSE(sysOption_.AutoReadDoorCard);
    EXPECT_EQ(sysOption_.PmsServer, "127.0.0.1");
    EXPECT_EQ(sysOption_.PmsServerPort, 9873);
    EXPECT_TRUE(sysOption_.VerifyPassword(DOORLOCK_INITIAL_PASSWORD));
    // Load only reads: falling back to defaults must not create the file.
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(OptionSettingsTest, ReadsEveryKeyFromAnySpellingOfTheDoorlockSection) {
    // Section names match without regard to case. The values differ from the defaults, so a
    // section that was not found would show at once.
    for (const char *name : {"DoorlockOption", "DoorLockOption", "doorlockoption", "DOORLOCKOPTION"}) {
        LoadBoth(std::string("[") + name +
                 "]\r\nDoorlockType=RF\r\nPortName=COM4\r\nHotelId=123456\r\nCurrentCardNo=77\r\nLLock=1\r\n"
                 "DelayMinutes=15\r\nDelayMinutes2=-5\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n"
                 "AutoReadDoorCard=1\r\nPmsServer=10.0.0.9\r\nPmsServerPort=1234\r\n");
        EXPECT_EQ(option_.DoorlockType, "RF") << name;
        EXPECT_EQ(option_.PortName, "COM4") << name;
        EXPECT_EQ(option_.HotelId, "123456") << name;
        EXPECT_EQ(option_.CurrentCardNo, 77) << name;
        EXPECT_TRUE(option_.LLock) << name;
        EXPECT_EQ(sysOption_.DelayMinutes, 15) << name;
        EXPECT_EQ(sysOption_.DelayMinutes2, -5) << name;
        EXPECT_TRUE(sysOption_.UseNativeDoorlockDb) << name;
        EXPECT_TRUE(sysOption_.SaveDoorlockRecord) << name;
        EXPECT_TRUE(sysOption_.AutoReadDoorCard) << name;
        EXPECT_EQ(sysOption_.PmsServer, "10.0.0.9") << name;
        EXPECT_EQ(sysOption_.PmsServerPort, 1234) << name;

        // The file said 77, so finding 79 below proves that Save updated the key under the header
        // as it was spelled.
        option_.CurrentCardNo = 79;
        option_.Save();
        // With a hash already in the field, Save has no clear password to hash, which keeps the
        // loop quick.
        sysOption_.Password = QuickHash();
        sysOption_.Save();
        const std::string text = ReadFileBytes(path_);
        const std::regex doorlockHeader(R"(\[doorlockoption\])", std::regex::icase);
        // Counting without regard to case catches a second doorlock section added under the
        // standard spelling; exactly one may remain, still first in the file and spelled as it
        // was.
        EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), doorlockHeader),
                                std::sregex_iterator()),
                  1)
            << text;
        EXPECT_EQ(text.find(std::string("[") + name + "]"), 0u) << text;
        EXPECT_NE(text.find("CurrentCardNo=79\r\n"), std::string::npos) << text;
    }
}

TEST_F(OptionSettingsTest, ValuesThatDoNotParseGiveDefaults) {
    // 0x22B6 is 8886, the same as the default, so it is $22B7 = 8887 and -0x0A = -10 that show hex
    // being read. 4294967296 is 2^32: cut to 32 bits it would be 0, but the result is the default
    // 1.
    LoadBoth("[SysOption]\r\nDoorlockPortNo=0x22B6\r\nHandPortNo=$22B7\r\nPolicePortNo=port\r\n"
             "MemberPortNo=\r\nWriteLog=2\r\n"
             "[DoorlockOption]\r\nPortName=\r\nHotelId=  \r\nCurrentCardNo=4294967296\r\nLLock=yes\r\n"
             "DelayMinutes=-0x0A\r\nPmsServerPort=99999999999\r\n");
    EXPECT_EQ(sysOption_.DoorlockPortNo, 8886);
    EXPECT_EQ(sysOption_.HandPortNo, 8887);
    EXPECT_EQ(sysOption_.PolicePortNo, 8885);
    // An empty number does not parse and gives the default, unlike the empty PortName below, which
    // is kept as an empty text.
    EXPECT_EQ(sysOption_.MemberPortNo, 8883);
    EXPECT_TRUE(sysOption_.WriteLog);
    EXPECT_EQ(option_.PortName, ""); // present but empty: not the default
    // Blanks around a value are dropped, so two spaces count as present but empty.
    EXPECT_EQ(option_.HotelId, "");
    EXPECT_EQ(option_.CurrentCardNo, 1);
    EXPECT_FALSE(option_.LLock);
    EXPECT_EQ(sysOption_.DelayMinutes, -10);
    EXPECT_EQ(sysOption_.PmsServerPort, 9873);
}

TEST_F(OptionSettingsTest, WriteLogFlagValues) {
    const struct {
        const char *value;
        bool writeLog;
    } cases[] = {{"2", true}, {"0", false}, {"yes", true}, {"1", true}, {"", true}, {"-1", true}};
    for (const auto &c : cases) {
        LoadBoth(std::string("[SysOption]\r\nWriteLog=") + c.value + "\r\n");
        EXPECT_EQ(sysOption_.WriteLog, c.writeLog) << c.value;
    }
}

TEST_F(OptionSettingsTest, CurrentCardNoOutsideThe32BitRangeGivesOne) {
    // Both ends of the signed 32-bit range are kept, and one step beyond either gives 1. Negative
    // numbers within the range, such as -8, are not corrected.
    const struct {
        const char *value;
        std::int64_t cardNo;
    } cases[] = {{"2147483647", 2147483647}, {"-2147483648", -2147483648LL},
                 {"2147483648", 1},          {"-2147483649", 1},
                 {"99999999999", 1},         {"-8", -8}};
    for (const auto &c : cases) {
        LoadBoth(std::string("[DoorLockOption]\r\nCurrentCardNo=") + c.value + "\r\n");
        EXPECT_EQ(option_.CurrentCardNo, c.cardNo) << c.value;
    }
}

TEST_F(OptionSettingsTest, FirstSavesBuildTheFileSectionBySection) {
    option_.Load();
    sysOption_.Load();
    // TOption writes only its own five keys; the [SysOption] section does not exist until the
    // other object saves.
    option_.Save();
    const std::string doorlockKeys = "[DoorlockOption]\r\n"
                                     "DoorlockType=IC\r\n"
                                     "PortName=COM1\r\n"
                                     "HotelId=" DOORLOCK_DEFAULT_HOTEL_ID "\r\n"
                                     "CurrentCardNo=1\r\n"
                                     "LLock=0\r\n";
    EXPECT_EQ(ReadFileBytes(path_), doorlockKeys);

    // TSysOption adds its seven doorlock keys to the end of the section that is already there,
    // then begins [SysOption]. Its Save also replaces the clear password in the field with a hash,
    // so the expected text has to take the field's value after the call.
    sysOption_.Save();
    ASSERT_TRUE(password::IsHashed(sysOption_.Password));
    EXPECT_EQ(ReadFileBytes(path_), doorlockKeys +
                                        "DelayMinutes=0\r\n"
                                        "DelayMinutes2=0\r\n"
                                        "UseNativeDoorlockDb=0\r\n"
                                        "SaveDoorlockRecord=0\r\n"
                                        "AutoReadDoorCard=0\r\n"
                                        "PmsServer=127.0.0.1\r\n"
                                        "PmsServerPort=9873\r\n"
                                        "[SysOption]\r\n"
                                        "Password=" +
                                        sysOption_.Password +
                                        "\r\n"
                                        "DoorlockPortNo=8886\r\n"
                                        "HandPortNo=8886\r\n"
                                        "PolicePortNo=8885\r\n"
                                        "MemberPortNo=8883\r\n"
                                        "ScanPortNo=8881\r\n"
                                        "WriteLog=1\r\n");
    EXPECT_TRUE(sysOption_.VerifyPassword(DOORLOCK_INITIAL_PASSWORD));
}

TEST_F(OptionSettingsTest, SaveKeepsEverythingItDoesNotOwnByteForByte) {
    // The owned keys already hold just what Save would write, the password being a hash, so any
    // changed byte must come from the rest: comments, blank lines, the unknown key with its bare
    // LF, the foreign section, or bytes that are not valid UTF-8.
    const std::string file = "; Option.ini of the front desk\r\n"
                             "[SysOption]\r\n"
                             "Password=" +
                             QuickHash() +
                             "\r\n"
                             "DoorlockPortNo=8886\r\n"
                             "HandPortNo=8886\r\n"
                             "Unknown=keep me\n"
                             "PolicePortNo=8885\r\n"
                             "MemberPortNo=8883\r\n"
                             "ScanPortNo=8881\r\n"
                             "WriteLog=1\r\n"
                             "\r\n"
                             "[DoorlockOption]\r\n"
                             "DoorlockType=IC\r\n"
                             "PortName=COM1\r\n"
                             "# \xC3\xC5\xCB\xF8 settings\r\n"
                             "HotelId=123456\r\n"
                             "CurrentCardNo=1\r\n"
                             "LLock=0\r\n"
                             "DelayMinutes=0\r\n"
                             "DelayMinutes2=0\r\n"
                             "UseNativeDoorlockDb=0\r\n"
                             "SaveDoorlockRecord=0\r\n"
                             "AutoReadDoorCard=0\r\n"
                             "PmsServer=127.0.0.1\r\n"
                             "PmsServerPort=9873\r\n"
                             "\r\n"
                             "[Pms]\r\n"
                             "Vendor=\xD6\xD0\xCE\xC4\r\n";
    LoadBoth(file);
    option_.Save();
    sysOption_.Save();
    EXPECT_EQ(ReadFileBytes(path_), file);
}

TEST_F(OptionSettingsTest, ClearPasswordMatchesExactly) {
    // An empty stored password is a password of its own, matched only by an empty entry, and not
    // replaced by the default. The last case is a clear password that merely reads like the name
    // of a hash scheme; it is still compared as plain text.
    const struct {
        const char *stored, *entry;
        bool matches;
    } cases[] = {
        {"Secret", "Secret", true},
        {"Secret", "secret", false},
        {"Secret", "SECRET", false},
        {"Secret", "Secre", false},
        {"Secret", "", false},
        {"", "", true},
        {"", " ", false},
        {"pbkdf2-sha256", "pbkdf2-sha256", true},
    };
    for (const auto &c : cases) {
        LoadBoth(std::string("[SysOption]\r\nPassword=") + c.stored + "\r\n");
        EXPECT_EQ(sysOption_.VerifyPassword(c.entry), c.matches) << c.stored << " / " << c.entry;
    }
}

TEST_F(OptionSettingsTest, HashedPasswordsOfAnyCountVerify) {
    LoadBoth("[SysOption]\r\nPassword=" + QuickHash() + "\r\n");
    EXPECT_TRUE(sysOption_.VerifyPassword("Secret"));
    EXPECT_FALSE(sysOption_.VerifyPassword("secret"));
    // The stored hash is not itself a password: typing it in must fail, so it may not be compared
    // as clear text.
    EXPECT_FALSE(sysOption_.VerifyPassword(QuickHash()));
}

TEST_F(OptionSettingsTest, ChangedPasswordIsStoredOnlyHashed) {
    LoadBoth("[SysOption]\r\nPassword=OldWord\r\n");
    // SetPassword hashes at once but changes only the field; the file gets the new value with the
    // Save below.
    sysOption_.SetPassword("NewWord7");
    EXPECT_TRUE(password::IsHashed(sysOption_.Password));
    sysOption_.Save();
    const std::string text = ReadFileBytes(path_);
    EXPECT_EQ(text.find("NewWord7"), std::string::npos);
    EXPECT_EQ(text.find("OldWord"), std::string::npos);
    EXPECT_NE(text.find("Password=" + sysOption_.Password + "\r\n"), std::string::npos);

    // A fresh object knows only what the file holds, so this proves that the written hash is
    // complete and verifies after a restart.
    TSysOption reloaded(path_);
    reloaded.Load();
    EXPECT_TRUE(reloaded.VerifyPassword("NewWord7"));
    EXPECT_FALSE(reloaded.VerifyPassword("OldWord"));
}

TEST_F(OptionSettingsTest, SaveHashesAClearPasswordFirst) {
    LoadBoth("[SysOption]\r\nPassword=Plain1\r\n");
    sysOption_.Save();
    EXPECT_TRUE(password::IsHashed(sysOption_.Password));
    EXPECT_EQ(ReadFileBytes(path_).find("Plain1"), std::string::npos);
    // Save puts the hash into the field as well as the file, and the object must go on accepting
    // the same word without a new Load.
    EXPECT_TRUE(sysOption_.VerifyPassword("Plain1"));
}

TEST_F(OptionSettingsTest, SaveThatCannotWriteThrowsAndKeepsTheFields) {
    // A regular file used as a directory makes opening fail for root too, which missing
    // permissions would not.
    WriteFileBytes(dir_.File("plain"), "x");
    const std::string badPath = dir_.File("plain") + "/Option.ini";
    TOption option(badPath);
    TSysOption sysOption(badPath);
    option.Load();
    sysOption.Load();
    // Set to a hash beforehand, since Save turns a clear password into one and the field could
    // then not be compared with its old value.
    sysOption.Password = QuickHash();
    option.HotelId = "654321";
    for (auto save :
         {std::function<void()>([&] { option.Save(); }), std::function<void()>([&] { sysOption.Save(); })}) {
        try {
            save();
            ADD_FAILURE() << "Save succeeded";
        } catch (const EIniWriteError &e) {
            EXPECT_EQ(e.what(), "Unable to write to " + badPath);
        }
    }
    EXPECT_EQ(option.HotelId, "654321");
    EXPECT_EQ(sysOption.Password, QuickHash());
}

// Option.ini that is no regular file, however it got there: both Loads give every default as for
// a file that cannot be read, and both Saves fail with the usual error, keep the fields and leave
// the thing in place. Neither ever waits for a FIFO's other end.
TEST_F(OptionSettingsTest, SettingsFileThatIsNoRegularFileGivesDefaultsAndFailsSaves) {
    const std::string content = "[SysOption]\r\nDoorlockPortNo=9001\r\n[DoorlockOption]\r\nHotelId=1001\r\n";
    for (const FileTarget kind : AllFileTargets()) {
        // A regular file would be read and written normally, so it has no place among the kinds
        // that must fail.
        if (kind == FileTarget::RegularFile)
            continue;
        FileTargetAt target(kind, path_);
        SCOPED_TRACE(target.Name());
        // Where the kind has a peer, valid settings are waiting there. Taking them would give port
        // 9001 and hotel 1001, so the defaults expected below show that they were not used.
        if (target.Peer() != nullptr)
            target.Peer()->Put(content);

        // Neither value is a default, so the checks below prove that Load assigned the fields and
        // did not just leave them alone.
        option_.HotelId = "x";
        sysOption_.DoorlockPortNo = 1;
        EXPECT_TRUE(ReturnsWithoutHelp(
            [&] {
                option_.Load();
                sysOption_.Load();
            },
            target));
        EXPECT_EQ(option_.HotelId, DOORLOCK_DEFAULT_HOTEL_ID);
        EXPECT_EQ(option_.CurrentCardNo, 1);
        EXPECT_EQ(sysOption_.DoorlockPortNo, 8886);
        EXPECT_EQ(sysOption_.Password, DOORLOCK_INITIAL_PASSWORD);

        option_.CurrentCardNo = 41;
        sysOption_.Password = QuickHash();
        std::vector<std::string> errors;
        EXPECT_TRUE(ReturnsWithoutHelp(
            [&] {
                for (auto save : {std::function<void()>([&] { option_.Save(); }),
                                  std::function<void()>([&] { sysOption_.Save(); })}) {
                    // Caught for each Save separately, so that a failure of the first does not
                    // keep the second from running; two equal messages are expected.
                    try {
                        save();
                    } catch (const EIniWriteError &e) {
                        errors.emplace_back(e.what());
                    }
                }
            },
            target));
        EXPECT_EQ(errors, std::vector<std::string>(2, "Unable to write to " + path_));
        EXPECT_EQ(option_.CurrentCardNo, 41);
        EXPECT_EQ(sysOption_.Password, QuickHash());
        EXPECT_TRUE(target.Unchanged());
        // Frees the name for the next kind, and unlike a plain remove also clears a directory that
        // is not empty.
        fs::remove_all(path_);
    }
}

// Holds the process's file size limit low for one Save, so that a key in the middle fails.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Ignored before the limit drops, because the default action of SIGXFSZ ends the process;
        // once ignored, a write past the limit fails with an error that Save can report.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        // Only the soft limit is lowered. The hard one stays, so a process without privileges may
        // raise the soft one again in the destructor.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // Undone in reverse order: the limit goes up while the signal is still ignored, so no
        // write can raise it in between.
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

// A Save that cannot write all its keys writes none: the file keeps every old value.
TEST_F(OptionSettingsTest, SaveWritesAllItsKeysOrNone) {
    // These 49 bytes fit under the limit set below, while the text with the new values and the
    // three missing keys does not.
    const std::string old = "[DoorlockOption]\r\nHotelId=1001\r\nCurrentCardNo=5\r\n";
    LoadBoth(old);
    option_.HotelId = "123456";
    option_.CurrentCardNo = 7;
    // 66 bytes would hold the section and the first three keys; all five make 81.
    std::string message;
    {
        // The limit holds for the whole process, test output sent to a file included, so the block
        // only runs Save and keeps the message; the checks wait until the limit is lifted.
        FileSizeLimit limit(66);
        try {
            option_.Save();
        } catch (const EIniWriteError &e) {
            message = e.what();
        }
    }
    EXPECT_EQ(message, "Unable to write to " + path_);
    EXPECT_EQ(ReadFileBytes(path_), old);
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir_.Path()))
        names.push_back(entry.path().filename().string());
    // Nothing else may be left in the directory, such as a half-written temporary file.
    EXPECT_EQ(names, std::vector<std::string>{"Option.ini"});
    EXPECT_EQ(option_.CurrentCardNo, 7);

    // The same object saves normally once there is room. Keys already in the file change in place,
    // so HotelId and CurrentCardNo stay first, and the missing ones follow in the order TOption
    // writes them.
    option_.Save();
    EXPECT_EQ(ReadFileBytes(path_), "[DoorlockOption]\r\nHotelId=123456\r\nCurrentCardNo=7\r\n"
                                    "DoorlockType=IC\r\nPortName=COM1\r\nLLock=0\r\n");
}

} // namespace
