// Option.ini as installers leave it, through the real program: a link to a file kept elsewhere, and
// the temporary files of a write that a kill cut short.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ProgramRunner.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The card counter's saves go through a link named Option.ini into the file it names.
TEST(SettingsFileE2E, CardCounterIsSavedThroughALinkedOptionIni) {
    ProgramRunner program;
    TempDir conf;
    const auto port = FreeLoopbackPort();
    WriteFileBytes(conf.File("Option.ini"), OptionIni(port));
    fs::create_symlink(conf.File("Option.ini"), program.File("Option.ini"));
    program.Start(port);
    program.Sim("place blank");

    const auto answer = Exchange(port, IssueRequest().Xml());
    EXPECT_EQ(ResponseField(answer, "ResultCode"), "200");

    EXPECT_TRUE(fs::is_symlink(program.File("Option.ini")));
    EXPECT_EQ(KeyValueInFile(conf.File("Option.ini"), "CurrentCardNo"), "3");
    EXPECT_EQ(Names(conf.Path()), std::vector<std::string>{"Option.ini"});
}

// Left by a program killed while it saved: removed at the next start. A file whose writer still
// runs is left alone.
TEST(SettingsFileE2E, StartRemovesTemporaryFilesOfKilledWrites) {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);

    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    const std::string stale = ".Option.ini.tmp-" + std::to_string(child) + "-4-3735928559";
    const std::string busy = ".Option.ini.tmp-1-0-1"; // pid 1 always runs
    WriteFileBytes(program.File(stale), "[DoorlockOption]\r\nHotelId=10");
    WriteFileBytes(program.File(busy), "[DoorlockOption]\r\n");
    program.Start(port);

    EXPECT_FALSE(fs::exists(program.File(stale)));
    EXPECT_TRUE(fs::exists(program.File(busy)));
    EXPECT_EQ(program.IniValue("HotelId"), "1001");
}

} // namespace
