/*
 * Checks the ini functions on real files: finding values by section and key, turning them into
 * numbers and flags, rewriting single keys, and clearing away leftover temporary files. Most tests
 * put exact bytes at the fixture's path, call one function, then compare the value returned or the
 * whole file byte for byte. Tests of writes often list the directory too, since a write must leave
 * no temporary file behind. The later tests cover files that cannot be written, things that are no
 * regular file, symbolic links, dead writers and several threads writing at once.
 */
#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Errors.h"
#include "FileTargets.h"
#include "GbkText.h"
#include "IniFile.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and no Option.ini in it. Loops inside a test share that directory and have to clear it
// themselves.
class IniFileTest : public ::testing::Test {
protected:
    // Replaces whatever the last case wrote. The content is given with its line ends spelled out,
    // because the tests compare files byte for byte.
    std::string Ini(const std::string &content) {
        WriteFileBytes(path_, content);
        return path_;
    }
    // Names beginning with a dot are listed too, which is how a forgotten ".Option.ini.tmp-..."
    // would show up. The order of a directory listing is unspecified, so a test that expects more
    // than one name sorts the result first.
    std::vector<std::string> DirEntries() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_.Path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Must stay declared before path_, whose initializer calls dir_.File: members are initialized
    // in the order of their declaration.
    TempDir dir_;
    std::string path_ = dir_.File("Option.ini");
};

TEST_F(IniFileTest, ReadStringFindsKeysLikeTheProfileFunctions) {
    // Each line carries one rule. Blanks around names and values are dropped, letter case is
    // ignored, and the line is split at its first "=", so Inner gives "a = b". Of two equal keys
    // the first one counts. CRLF and bare LF line ends are mixed on purpose, and the GBK bytes
    // must come back untouched.
    const std::string sample = "; comment=1\r\n"
                               "Stray=before any section\r\n"
                               "[SysOption]\r\n"
                               "Password = Secret \r\n"
                               "Empty=\r\n"
                               "Blank=   \r\n"
                               "Inner=a = b\r\n"
                               "Gbk=\xC3\xC5\xCB\xF8\r\n"
                               "Dup=first\r\n"
                               "Dup=second\r\n"
                               "[ doorLOCKoption ]\n"
                               "  PortName\t=COM3\n"
                               "[SysOption]\r\n"
                               "Later=from the second block\r\n";
    const struct {
        const char *section, *key, *expected;
    } cases[] = {
        {"SysOption", "Password", "Secret"},
        {"SYSOPTION", "password", "Secret"},
        {"SysOption", "Empty", ""},
        {"SysOption", "Blank", ""},
        {"SysOption", "Inner", "a = b"},
        {"SysOption", "Gbk", "\xC3\xC5\xCB\xF8"},
        {"SysOption", "Dup", "first"},
        {"DoorlockOption", "PortName", "COM3"},
        {"DoorLockOption", "portname", "COM3"},
        {"SysOption", "Missing", "default"},
        {"NoSection", "Password", "default"},
        {"SysOption", "Stray", "default"},
        {"SysOption", "; comment", "default"},
        {"SysOption", "Later", "default"}, // only the first block of a section is read
    };
    Ini(sample);
    for (const auto &c : cases)
        EXPECT_EQ(ini::ReadString(path_, c.section, c.key, "default"), c.expected)
            << c.section << "/" << c.key;
    // A file that is not there gives the default, just as a missing key does, and nothing is
    // thrown.
    EXPECT_EQ(ini::ReadString(dir_.File("absent.ini"), "SysOption", "Password", "default"), "default");
}

TEST_F(IniFileTest, ReadStringCutsLongValues) {
    // 3000 bytes go in and the first 2047 come back; the rest is dropped without an error.
    Ini("[S]\r\nLong=" + std::string(3000, 'v') + "\r\n");
    EXPECT_EQ(ini::ReadString(path_, "S", "Long", ""), std::string(2047, 'v'));
}

TEST_F(IniFileTest, ReadIntegerAcceptsDecimalAndHexOrGivesTheDefault) {
    // The whole value has to be a number that fits in 32 signed bits, else the default -1 comes
    // back. 0x22B6 is 8192 + 512 + 176 + 6 = 8886. 2147483647 is still read, while one more gives
    // the default. 0x80000000 is refused as well and does not wrap round to a negative number.
    const struct {
        const char *value;
        std::int32_t expected;
    } cases[] = {
        {"8886", 8886},
        {"0x22B6", 8886},
        {"0X22b6", 8886},
        {"x22B6", 8886},
        {"X22b6", 8886},
        {"$22B6", 8886},
        {"  -12", -12},
        {"+7", 7},
        {"-0x10", -16},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"0", 0},
        {"2147483648", -1},
        {"-2147483649", -1},
        {"0x80000000", -1},
        {"4294967296", -1},
        {"12abc", -1},
        {"", -1},
        {"yes", -1},
        {"0x", -1},
        {"$", -1},
        {"1 2", -1},
        {"0xG", -1},
        {"1.5", -1},
        {"--1", -1},
    };
    for (const auto &c : cases) {
        Ini(std::string("[S]\r\nN=") + c.value + "\r\n");
        EXPECT_EQ(ini::ReadInteger(path_, "S", "N", -1), c.expected) << "'" << c.value << "'";
    }
    // The file still holds the N of the last case, so only the key is missing here. The default 42
    // differs from the -1 used above, which shows that the caller's own value is returned.
    EXPECT_EQ(ini::ReadInteger(path_, "S", "Missing", 42), 42);
}

TEST_F(IniFileTest, ReadBoolReadsNumbers) {
    // A value that is no number gives the default, so each case is read with both defaults. "true"
    // is such a value: it reads as true only when the default is true. Numbers ignore the default:
    // zero is false in decimal or hex, and 2 and -1 are true like 1.
    const struct {
        const char *value;
        bool withTrueDefault, withFalseDefault;
    } cases[] = {
        {"1", true, true},     {"2", true, true},    {"-1", true, true},    {"0", false, false},
        {"0x0", false, false}, {"yes", true, false}, {"true", true, false}, {"", true, false},
    };
    for (const auto &c : cases) {
        Ini(std::string("[S]\r\nB=") + c.value + "\r\n");
        EXPECT_EQ(ini::ReadBool(path_, "S", "B", true), c.withTrueDefault) << c.value;
        EXPECT_EQ(ini::ReadBool(path_, "S", "B", false), c.withFalseDefault) << c.value;
    }
}

TEST_F(IniFileTest, WriteChangesOnlyTheKeyItWrites) {
    // Each case gives the file's full bytes before and after one write. A replaced line keeps the
    // spelling of the key in the file but loses its blanks: writing WRITELOG=0 over "WriteLog = 1
    // " leaves "WriteLog=0". A new key goes below the last line of its section that is not blank,
    // and a comment counts as such a line. Written lines end in CRLF even in a file of LF lines.
    const struct {
        const char *name;
        std::string before;
        const char *section, *key, *value;
        std::string after;
    } cases[] = {
        {"new file", "", "DoorlockOption", "PortName", "COM1", "[DoorlockOption]\r\nPortName=COM1\r\n"},
        {"replaced in place",
         "; top\r\n[SysOption]\r\nA=1\r\nWriteLog = 1 \r\nB=2\r\n[Other]\r\nWriteLog=9\r\n", "sysoption",
         "WRITELOG", "0", "; top\r\n[SysOption]\r\nA=1\r\nWriteLog=0\r\nB=2\r\n[Other]\r\nWriteLog=9\r\n"},
        {"new key after the last line of its section", "[A]\r\nX=1\r\n; note\r\n\r\n\r\n[B]\r\nY=2\r\n", "a",
         "Z", "3", "[A]\r\nX=1\r\n; note\r\nZ=3\r\n\r\n\r\n[B]\r\nY=2\r\n"},
        {"new key in the last section", "[A]\r\nX=1\r\n[B]\r\nY=2", "B", "Z", "3",
         "[A]\r\nX=1\r\n[B]\r\nY=2\r\nZ=3\r\n"},
        {"new key in an empty section", "[A]\r\n[B]\r\n", "A", "Z", "3", "[A]\r\nZ=3\r\n[B]\r\n"},
        {"missing section appended as spelled", "[A]\r\nX=1\r\n", "SysOption", "WriteLog", "1",
         "[A]\r\nX=1\r\n[SysOption]\r\nWriteLog=1\r\n"},
        {"missing section after a last line without line end", "[A]\nX=1", "B", "K", "v",
         "[A]\nX=1\r\n[B]\r\nK=v\r\n"},
        // A bare CR ends the last line as it is read: the new line may not be glued onto it.
        {"new key after a last line ended by a bare CR", "[A]\r\nX=1\r", "A", "Y", "2",
         "[A]\r\nX=1\r\nY=2\r\n"},
        {"missing section after a last line ended by a bare CR", "[A]\r\nX=1\r", "B", "K", "v",
         "[A]\r\nX=1\r\n[B]\r\nK=v\r\n"},
        {"LF lines and GBK bytes kept", "[A]\n;\xC3\xC5\xCB\xF8\nX=\xBF\xA8\n", "A", "Y", "\xD6\xD0",
         "[A]\n;\xC3\xC5\xCB\xF8\nX=\xBF\xA8\nY=\xD6\xD0\r\n"},
        {"only the first block of a section", "[A]\r\nX=1\r\n[B]\r\n[a]\r\nY=2\r\n", "A", "Y", "3",
         "[A]\r\nX=1\r\nY=3\r\n[B]\r\n[a]\r\nY=2\r\n"},
        {"empty value", "[A]\r\nX=1\r\n", "A", "X", "", "[A]\r\nX=\r\n"},
    };
    for (const auto &c : cases) {
        // With the file removed first, an empty "before" means that there is no file at all, and
        // the write has to create it.
        fs::remove(path_);
        if (!c.before.empty())
            Ini(c.before);
        ini::WriteString(path_, c.section, c.key, c.value);
        EXPECT_EQ(ReadFileBytes(path_), c.after) << c.name;
    }
}

// Several keys in one replacement land exactly where the same keys written one by one would.
TEST_F(IniFileTest, WriteKeysWritesAsKeyByKeyWritesWould) {
    // The sections come in mixed spellings, and CurrentCardNo is written twice: the later 9 has to
    // win over the 7, as it would in separate writes. Extra is in none of the starting files, so
    // it is always a new section.
    const std::vector<ini::KeyWrite> keys = {
        {"DoorlockOption", "DoorlockType", "IC"},
        {"DoorLockOption", "CurrentCardNo", "7"},
        {"SysOption", "WriteLog", "0"},
        {"doorlockoption", "NewKey", "\xD6\xD0"},
        {"Extra", "A", ""},
        {"DOORLOCKOPTION", "currentcardno", "9"},
    };
    // The starts are: no file, a key with blanks to be replaced, LF lines without a final line
    // end, and a CurrentCardNo in another section that must not be mistaken for the one written.
    const std::string before[] = {
        "",
        "; top\r\n[DoorlockOption]\r\nCurrentCardNo = 1 "
        "\r\nHotelId=1001\r\n\r\n[SysOption]\r\nWriteLog=1\r\n",
        "[SYSOPTION]\nwritelog=1\n[doorLOCKoption]\nX=1",
        "[Other]\r\nCurrentCardNo=5\r\n[DoorLockOption]\r\n; note\r\n\r\n[Tail]\r\nK=v\r\n",
    };
    for (const auto &content : before) {
        fs::remove(path_);
        if (!content.empty())
            Ini(content);
        // The result of the single writes is the yardstick here; the test above pins those down
        // with literal bytes.
        for (const auto &key : keys)
            ini::WriteString(path_, key.Section, key.Key, key.Value);
        const std::string oneByOne = ReadFileBytes(path_);

        fs::remove(path_);
        if (!content.empty())
            Ini(content);
        ini::WriteKeys(path_, keys);
        EXPECT_EQ(ReadFileBytes(path_), oneByOne) << testing::PrintToString(content);
        EXPECT_EQ(DirEntries(), std::vector<std::string>{"Option.ini"});
    }
}

TEST_F(IniFileTest, WritesNumbersAndFlagsInDecimal) {
    // The smallest 32-bit number is spelled as a subtraction because 2147483648 does not fit in an
    // int, so negating that literal would not give an int constant.
    ini::WriteInteger(path_, "S", "Neg", -2147483647 - 1);
    ini::WriteInteger(path_, "S", "Port", 8886);
    ini::WriteBool(path_, "S", "On", true);
    ini::WriteBool(path_, "S", "Off", false);
    EXPECT_EQ(ReadFileBytes(path_), "[S]\r\nNeg=-2147483648\r\nPort=8886\r\nOn=1\r\nOff=0\r\n");
    EXPECT_EQ(ini::ReadInteger(path_, "S", "Neg", 0), -2147483647 - 1);
}

TEST_F(IniFileTest, WriteReplacesTheFileKeepingItsPermissions) {
    Ini("[S]\r\nK=1\r\n");
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    // Holds the permission bits, not an inode number. Mode 0640 is set explicitly so that a
    // replacement file created with some default mode would be noticed.
    const auto inodeBefore = fs::status(path_).permissions();
    ini::WriteString(path_, "S", "K", "2");
    EXPECT_EQ(fs::status(path_).permissions(), inodeBefore);
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"Option.ini"}); // no temporary file left
}

TEST_F(IniFileTest, WriteThatCannotBeDoneThrowsAndLeavesNoTrace) {
    WriteFileBytes(dir_.File("plain"), "not a directory");
    // The first target has a regular file where its directory should be, the second a directory
    // that does not exist. Neither may be created on the way.
    for (const std::string &target :
         {dir_.File("plain") + "/Option.ini", dir_.File("missing-dir/Option.ini")}) {
        try {
            ini::WriteString(target, "S", "K", "v");
            ADD_FAILURE() << "wrote " << target;
        } catch (const EIniWriteError &e) {
            EXPECT_EQ(e.what(), "Unable to write to " + target);
        }
    }
    // A read-only file stays as it is, even for root.
    const std::string readOnly = dir_.File("ReadOnly.ini");
    WriteFileBytes(readOnly, "[S]\r\nK=old\r\n");
    ::chmod(readOnly.c_str(), 0444);
    EXPECT_THROW(ini::WriteString(readOnly, "S", "K", "new"), EIniWriteError);
    EXPECT_EQ(ReadFileBytes(readOnly), "[S]\r\nK=old\r\n");
    // Taken away so that the listing at the end of the test has only the names that matter.
    fs::remove(readOnly);
    // A directory where the file should be: its content cannot be kept, so nothing is written.
    fs::create_directory(path_);
    EXPECT_THROW(ini::WriteString(path_, "S", "K", "v"), EIniWriteError);
    auto entries = DirEntries();
    std::sort(entries.begin(), entries.end());
    // This rules out three traces at once: a temporary file, a newly made missing-dir, and an
    // Option.ini that vanished in the failed attempt.
    EXPECT_EQ(entries, (std::vector<std::string>{"Option.ini", "plain"}));
    EXPECT_EQ(ReadFileBytes(dir_.File("plain")), "not a directory");
}

TEST_F(IniFileTest, UnableToWriteNamesThePathAsSystemText) {
    // A program directory with Chinese characters: its UTF-8 name becomes GBK in the message.
    const fs::path home = dir_.Path() / "用户";
    fs::create_directory(home);
    WriteFileBytes((home / "plain").string(), "not a directory");
    const std::string target = (home / "plain" / "Option.ini").string();
    try {
        ini::WriteString(target, "S", "K", "v");
        ADD_FAILURE() << "wrote " << target;
    } catch (const EIniWriteError &e) {
        // The expected text is built with the same conversion the program has, so the next check
        // looks for the literal GBK bytes of the directory name as well.
        EXPECT_EQ(e.what(), "Unable to write to " + gbk::FromUtf8(target));
        EXPECT_NE(std::string(e.what()).find("/\xD3\xC3\xBB\xA7/plain/"), std::string::npos);
    }
}

// Option.ini that is no regular file is a read error, never a wait: a read gives the default at
// once (nothing is taken from a FIFO), a write fails as for any file that cannot be written and
// leaves the thing in place, and the start's clean-up passes it by.
TEST_F(IniFileTest, SettingsFileThatIsNoRegularFileIsAReadErrorNeverAWait) {
    const std::string fifoContent = "[S]\r\nK=fifo\r\n";
    // The regular file runs through the same steps as a control: it must be read and written
    // normally, while the other kinds give the default and the error.
    for (const FileTarget kind : AllFileTargets()) {
        FileTargetAt target(kind, path_, "[S]\r\nK=file\r\n");
        SCOPED_TRACE(target.Name());
        const bool regular = kind == FileTarget::RegularFile;
        // Where there is a peer, bytes are waiting in the FIFO. A read that took them would return
        // "fifo", and the count of pending bytes checked further down would drop.
        if (target.Peer() != nullptr)
            target.Peer()->Put(fifoContent);

        std::string value;
        EXPECT_TRUE(ReturnsWithoutHelp([&] { value = ini::ReadString(path_, "S", "K", "default"); }, target))
            << "the read waited";
        EXPECT_EQ(value, regular ? "file" : "default");

        std::string error;
        EXPECT_TRUE(ReturnsWithoutHelp(
            [&] {
                // The exception is caught inside the callback and kept as text, so it does not
                // pass through ReturnsWithoutHelp. An empty text then means that the write went
                // through.
                try {
                    ini::WriteString(path_, "S", "K", "new");
                } catch (const EIniWriteError &e) {
                    error = e.what();
                }
            },
            target))
            << "the write waited";
        EXPECT_EQ(error, regular ? "" : "Unable to write to " + path_);
        EXPECT_TRUE(target.Unchanged());
        if (target.Peer() != nullptr) {
            EXPECT_EQ(target.Peer()->Pending(), fifoContent.size()) << "read from the FIFO";
        }

        // The name has the same form as the one with this process's own number that the clean-up
        // test below expects to be removed. Only its being a FIFO keeps it here.
        const std::string staleFifo = dir_.File(".Option.ini.tmp-" + std::to_string(::getpid()) + "-9-9");
        ASSERT_EQ(::mkfifo(staleFifo.c_str(), 0644), 0);
        EXPECT_TRUE(ReturnsWithoutHelp([&] { ini::RemoveStaleTemporaryFiles(path_); }, target));
        // symlink_status looks at the name itself and opens nothing, so the check cannot wait on
        // the FIFO.
        EXPECT_TRUE(fs::exists(fs::symlink_status(staleFifo))) << "not a temporary file of a write";
        fs::remove(staleFifo);
        EXPECT_TRUE(target.Unchanged());
        // The next kind is set up at the same path, so whatever stands there has to go, even a
        // directory.
        fs::remove_all(path_);
    }
}

// The links an installer may make: Option.ini kept elsewhere and linked beside the program.
TEST_F(IniFileTest, WriteGoesThroughASymbolicLinkAndKeepsIt) {
    const fs::path conf = dir_.Path() / "conf";
    fs::create_directory(conf);
    // A relative link is resolved from the directory that holds it. In the chain, Option.ini leads
    // to conf/link.ini, whose "real.ini" therefore means conf/real.ini. In the dangling case the
    // write has to create the file that the link names.
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links; // link, what it points at
        std::string target;                                     // in conf
        bool targetExists;
        std::vector<std::string> inConf; // what conf holds afterwards: no temporary file
    } cases[] = {
        {"relative", {{path_, "conf/real.ini"}}, "real.ini", true, {"real.ini"}},
        {"absolute", {{path_, (conf / "real.ini").string()}}, "real.ini", true, {"real.ini"}},
        {"chain",
         {{path_, "conf/link.ini"}, {(conf / "link.ini").string(), "real.ini"}},
         "real.ini",
         true,
         {"link.ini", "real.ini"}},
        {"dangling", {{path_, "conf/new.ini"}}, "new.ini", false, {"new.ini"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = conf / c.target;
        fs::remove_all(conf);
        fs::create_directory(conf);
        // fs::remove takes away the link itself and not what it points at, which frees the name
        // for the links of this case.
        fs::remove(path_);
        if (c.targetExists) {
            WriteFileBytes(target.string(), "[S]\r\nK=old\r\nOther=1\r\n");
            ::chmod(target.c_str(), 0640);
        }
        for (const auto &[link, pointsAt] : c.links)
            fs::create_symlink(pointsAt, link);

        ini::WriteString(path_, "S", "K", "new");

        // Renaming a new file onto Option.ini itself would have put a regular file in the link's
        // place, so both the link and the text stored in it are compared.
        for (const auto &[link, pointsAt] : c.links) {
            ASSERT_TRUE(fs::is_symlink(link)) << link;
            EXPECT_EQ(fs::read_symlink(link), pointsAt);
        }
        // Other=1 survives only if the old content was read through the link before the file was
        // replaced.
        EXPECT_EQ(ReadFileBytes(target.string()),
                  c.targetExists ? "[S]\r\nK=new\r\nOther=1\r\n" : "[S]\r\nK=new\r\n");
        if (c.targetExists) {
            EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
        }
        EXPECT_EQ(ini::ReadString(path_, "S", "K", ""), "new");
        std::vector<std::string> inConf;
        for (const auto &entry : fs::directory_iterator(conf))
            inConf.push_back(entry.path().filename().string());
        std::sort(inConf.begin(), inConf.end());
        EXPECT_EQ(inConf, c.inConf);
        EXPECT_EQ(DirEntries().size(), 2u); // conf and the link Option.ini
    }
}

// A process killed mid-write leaves its temporary file; the next start clears those of writers
// that no longer run, and nothing else.
TEST_F(IniFileTest, StaleTemporaryFilesOfDeadWritersAreRemoved) {
    // Yields a process number that was in use a moment ago and no longer is. The child leaves by
    // _exit so that it does not run the exit handlers or flush the output buffers copied from the
    // test program. The parent must wait for it, because an ended child keeps its number until it
    // has been collected.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    const std::string dead = std::to_string(child);
    const std::string own = std::to_string(::getpid());
    WriteFileBytes(path_, "[S]\r\nK=1\r\n");

    // This process's own number counts as stale too, although the process is running. The last
    // number of the first name, 2857311963, is beyond the signed 32-bit range, so reading it as an
    // int would miss a real leftover.
    const std::vector<std::string> stale = {".Option.ini.tmp-" + dead + "-0-2857311963",
                                            ".Option.ini.tmp-" + own + "-3-1"};
    // Apart from the settings file and the name with pid 1, each name departs from the pattern in
    // one place: a letter for the last number, a number too few or too many, no process number,
    // another base name, no leading dot, another ending.
    const std::vector<std::string> kept = {
        "Option.ini",
        ".Option.ini.tmp-1-0-7",            // pid 1 always runs
        ".Option.ini.tmp-" + dead + "-0-x", // not the program's own pattern
        ".Option.ini.tmp-" + dead + "-0",
        ".Option.ini.tmp-" + dead + "-0-1-2",
        ".Option.ini.tmp--0-1",
        ".Other.ini.tmp-" + dead + "-0-1",
        "Option.ini.tmp-" + dead + "-0-1",
        ".Option.ini.bak",
    };
    for (const auto &name : stale)
        WriteFileBytes(dir_.File(name), "[S]\r\nK=");
    for (const auto &name : kept)
        if (name != "Option.ini")
            WriteFileBytes(dir_.File(name), "x");
    // The name fits and its writer is gone, but it is a directory, so it has to stay and must not
    // be counted.
    const std::string directoryLikeATemp = ".Option.ini.tmp-" + dead + "-1-1";
    fs::create_directory(dir_.File(directoryLikeATemp));

    // The result is the number of files actually removed, here 2.
    EXPECT_EQ(ini::RemoveStaleTemporaryFiles(path_), static_cast<int>(stale.size()));

    auto expected = kept;
    expected.push_back(directoryLikeATemp);
    std::sort(expected.begin(), expected.end());
    auto entries = DirEntries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(ReadFileBytes(path_), "[S]\r\nK=1\r\n");

    // Through a link the writes happen beside the target, and so does the clean-up.
    const fs::path conf = dir_.Path() / "conf";
    fs::create_directory(conf);
    // Moving the file away frees its name for the link. Its new directory then gets one leftover
    // of the dead writer.
    fs::rename(path_, conf / "Option.ini");
    fs::create_symlink("conf/Option.ini", path_);
    WriteFileBytes((conf / stale[0]).string(), "[S]");
    EXPECT_EQ(ini::RemoveStaleTemporaryFiles(path_), 1);
    EXPECT_FALSE(fs::exists(conf / stale[0]));
    EXPECT_TRUE(fs::exists(conf / "Option.ini"));
    // A directory that does not exist simply has nothing to clear: the answer is 0 and nothing is
    // thrown.
    EXPECT_EQ(ini::RemoveStaleTemporaryFiles(dir_.File("missing-dir/Option.ini")), 0);
}

TEST_F(IniFileTest, ConcurrentWritesLoseNoKey) {
    // Six threads with 15 keys each make 90 writes to one file that does not exist at first. Each
    // write replaces the whole file, so two that started from the same old content would lose one
    // of the keys.
    constexpr int kThreads = 6, kKeys = 15;
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while the threads run. Even threads write
    // to DoorlockOption and odd ones to SysOption, so writers compete both within a section and
    // across the two.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kKeys; ++k)
                ini::WriteInteger(path_, t % 2 ? "SysOption" : "DoorlockOption",
                                  "K" + std::to_string(t) + "_" + std::to_string(k), t * 100 + k);
        });
    // All writers must have finished before the values are read back.
    for (auto &thread : threads)
        thread.join();
    // Every key has its own value, up to 5 * 100 + 14 = 514, so a mixed-up key shows as well as a
    // lost one. The default -1 is never written.
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(ini::ReadInteger(path_, t % 2 ? "SysOption" : "DoorlockOption",
                                       "K" + std::to_string(t) + "_" + std::to_string(k), -1),
                      t * 100 + k);
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"Option.ini"});
}

} // namespace
