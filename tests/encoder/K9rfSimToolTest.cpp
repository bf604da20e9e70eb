// The k9rf-sim tool, run as installers run it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>

#include "K9RFDll.h"
#include "ProductVersion.h"
#include "SimStateFile.h"
#include "TestSupport.h"

namespace {

// What one run of the tool left behind; exitCode is -1 when it could not be started or did not
// exit normally.
struct ToolRun {
    int exitCode;
    std::string output; // standard output and error together
};

// Names a fresh state file in the environment, which each tool process started by Run inherits.
// The file is the only link between the tool and the checks made through Key.
class K9rfSimToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        statePath_ = dir_.File("k9rf-sim.ini");
        ::setenv("K9RF_SIM_STATE", statePath_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("K9RF_SIM_STATE"); }

    static ToolRun Run(const std::string &args) {
        const std::string command = (BinDir() / "k9rf-sim").string() + " " + args + " 2>&1";
        FILE *pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr)
            return {-1, "popen failed"};
        std::string output;
        char chunk[512];
        // Reads to the end of the output before pclose waits for the process, so a long output
        // cannot leave the tool blocked on a full pipe.
        while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
            output.append(chunk, n);
        const int status = ::pclose(pipe);
        // A process ended by a signal has no exit code, so it counts as -1.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
    }

    std::string Key(const std::string &key) const { return SimKey(statePath_, key); }

    TempDir dir_;
    std::string statePath_;
};

struct CommandCase {
    const char *args;
    std::vector<std::pair<const char *, const char *>> keys;
};

TEST_F(K9rfSimToolTest, CommandsChangeTheState) {
    // The cases run in order on one state file that is not reset between them. "connect on"
    // therefore has the preceding "connect off" to undo, and "fail write 0" clears the -2 set
    // earlier. A case lists only the keys it checks.
    const CommandCase cases[] = {
        {"place blank", {{"Card", "blank"}}},
        {"place other", {{"Card", "other"}}},
        {"place guest", {{"Card", "guest"}, {"CardHotelId", "0"}, {"LockNo", "000000101"}}},
        {"place guest 42", {{"Card", "guest"}, {"CardHotelId", "42"}}},
        {"remove", {{"Card", "none"}}},
        {"connect off", {{"Connected", "0"}}},
        {"connect on", {{"Connected", "1"}}},
        {"fail write -2", {{"FailWrite", "-2"}}},
        {"fail read 5", {{"FailRead", "5"}}},
        {"fail erase -3", {{"FailErase", "-3"}}},
        {"fail write 0", {{"FailWrite", "0"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun run = Run(c.args);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        for (const auto &[key, value] : c.keys)
            EXPECT_EQ(Key(key), value) << key;
    }
}

TEST_F(K9rfSimToolTest, WrongCommandsGiveTheUsageAndChangeNothing) {
    // With a blank card staged, "remove now" would show as none if the tool acted on its first
    // word before rejecting the rest. Exit code 2 marks wrong usage, as against 1 for a state file
    // that cannot be written.
    WriteSimState(statePath_, "Card=blank");
    for (const char *args : {"", "bogus", "place", "place purple", "place blank 42", "connect maybe",
                             "fail write", "fail write x", "fail burn 1", "remove now"}) {
        SCOPED_TRACE(args);
        const ToolRun run = Run(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.output.find("usage: k9rf-sim"), std::string::npos) << run.output;
        EXPECT_EQ(Key("Card"), "blank");
    }
}

TEST_F(K9rfSimToolTest, ShowPrintsEveryKeyWithoutCreatingTheFile) {
    const ToolRun run = Run("show");
    EXPECT_EQ(run.exitCode, 0);
    for (const char *line :
         {"[Encoder]", "Connected=1", "Card=blank", "CardHotelId=0",
          "LockNo=", "IssueTime=", "ValidUntil=", "Deadlock=0", "CardNo=00000000", "NextCardNo=00000001",
          "FailWrite=0", "FailRead=0", "FailErase=0", "Beeps=0", "LastWrite="})
        EXPECT_NE(run.output.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    EXPECT_FALSE(std::filesystem::exists(statePath_));
}

TEST_F(K9rfSimToolTest, VersionLeavesTheStateAlone) {
    const ToolRun run = Run("--version");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, std::string("k9rf-sim ") + kProductVersion + "\n");
    EXPECT_FALSE(std::filesystem::exists(statePath_));
}

TEST_F(K9rfSimToolTest, UnwritableStateFileFailsWithAMessage) {
    WriteFileBytes(dir_.File("plain"), "");
    ::setenv("K9RF_SIM_STATE", dir_.File("plain/k9rf-sim.ini").c_str(), 1);
    const ToolRun run = Run("remove");
    // The path runs through a regular file, so writing fails although the command itself is valid.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("plain/k9rf-sim.ini"), std::string::npos) << run.output;
}

// What the tool stages is what the library answers.
TEST_F(K9rfSimToolTest, LibraryAnswersWhatTheToolStaged) {
    // The library runs in this process and the tool in another, so every answer below depends on
    // the library reading the file again at each call. Hotel 42 reads the card and hotel 41 gets
    // -3; then the staged -4 replaces the successful read, and disconnecting gives -1 although the
    // test never cleared that failure.
    k9rf::Bind((BinDir() / "libk9rf.so").string());
    char buffer[128], info[128];
    ASSERT_EQ(Run("place guest 42").exitCode, 0);
    EXPECT_EQ(k9rf::GetGuestCardinfo(42, buffer, info), 0);
    EXPECT_EQ(k9rf::GetGuestCardinfo(41, buffer, info), -3);
    ASSERT_EQ(Run("fail read -4").exitCode, 0);
    EXPECT_EQ(k9rf::GetGuestCardinfo(42, buffer, info), -4);
    ASSERT_EQ(Run("connect off").exitCode, 0);
    EXPECT_EQ(k9rf::GetGuestCardinfo(42, buffer, info), -1);
}

} // namespace
