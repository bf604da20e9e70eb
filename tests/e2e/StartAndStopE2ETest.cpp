// The real program as hotel IT meets it: its command line, a desk directory named at start, a start
// with nobody logged in, a port that is taken, a second program on one desk, and what the log says
// about its start, its stop and every request that fails.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FileTargets.h"
#include "GbkText.h"
#include "ProductVersion.h"
#include "ProgramRunner.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string G(std::string_view utf8) {
    return gbk::FromUtf8(utf8);
}

std::set<std::string> Names(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// A directory as the program names it: links resolved, ending with its separator.
std::string WithSeparator(const fs::path &dir) {
    return fs::canonical(dir).string() + "/";
}

std::string StartLine(const std::string &desk, std::uint16_t port, const std::string &store,
                      const std::string &library) {
    return G("门锁接口程序启动: 版本 ") + kProductVersion + G(", 目录 ") + desk + G(", 端口 ") +
           std::to_string(port) + G(", 记录库 ") + G(store) + G(", 发卡器库 ") + library;
}

std::string StopLine(int exitCode) {
    return G("门锁接口程序停止, 退出代码 ") + std::to_string(exitCode);
}

bool Contains(const std::vector<std::string> &entries, const std::string &entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// Something else listening on the port on every address, as another service would.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
                ::listen(fd_, 1) == 0;
    }
    ~PortHolder() { ::close(fd_); }
    bool Held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// An X display number with no server behind it.
std::string UnusedXDisplay() {
    for (int number = 99; number < 999; ++number) {
        const std::string n = std::to_string(number);
        if (!fs::exists("/tmp/.X11-unix/X" + n) && !fs::exists("/tmp/.X" + n + "-lock"))
            return ":" + n;
    }
    return ":999";
}

// A real X server of the test's own (Xvfb), on a display number it picks itself.
class XServer {
public:
    XServer() {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipeFds[0]);
            const int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            const std::string fd = std::to_string(pipeFds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                     "1024x768x24", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        std::string number;
        pollfd entry{pipeFds[0], POLLIN, 0};
        char c;
        while (::poll(&entry, 1, 30000) > 0 && ::read(pipeFds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(pipeFds[0]);
        if (!number.empty())
            display_ = ":" + number;
    }
    ~XServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string &Display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// --- The command line ---------------------------------------------------------------------------

struct CommandLineCase {
    const char *name;
    friend void PrintTo(const CommandLineCase &c, std::ostream *os) { *os << c.name; }
    std::vector<std::string> args;
    int exitCode;
    std::string out; // held by standard output
    std::string err; // held by standard error
};

class CommandLineE2E : public ::testing::TestWithParam<CommandLineCase> {};

// Answered before the encoder library is bound or any file is touched: here there is no library.
TEST_P(CommandLineE2E, IsAnsweredBeforeAnythingStarts) {
    const CommandLineCase &param = GetParam();
    ProgramRunner program;
    fs::remove(program.ProgramDir().File("libk9rf.so"));
    program.SetArguments(param.args);
    program.Start(0);
    EXPECT_EQ(program.WaitExit(30s), param.exitCode) << program.Stderr();
    EXPECT_NE(program.Stdout().find(param.out), std::string::npos) << program.Stdout();
    EXPECT_NE(program.Stderr().find(param.err), std::string::npos) << program.Stderr();
    EXPECT_EQ(Names(program.ProgramDir().Path()),
              (std::set<std::string>{"Z9EZOVedezuzo", "stdout.txt", "stderr.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Program, CommandLineE2E,
    ::testing::Values(
        CommandLineCase{
            "Version", {"--version"}, 0, std::string("Z9EZOVedezuzo ") + kProductVersion + "\n", ""},
        CommandLineCase{
            "ShortVersion", {"-v"}, 0, std::string("Z9EZOVedezuzo ") + kProductVersion + "\n", ""},
        CommandLineCase{"Help", {"--help"}, 0, "Usage: Z9EZOVedezuzo [options]", ""},
        CommandLineCase{"HelpNamesTheDeskDirectory", {"-h"}, 0, "VORNIXQUELTA_DESK_DIR", ""},
        CommandLineCase{"UnknownOption", {"--bogus"}, 3, "", "Z9EZOVedezuzo: Unknown option 'bogus'."},
        CommandLineCase{"MistypedDeskDirectory",
                        {"--desk-dri", "/srv/desk"},
                        3,
                        "",
                        "Z9EZOVedezuzo: Unknown option 'desk-dri'.\n"},
        CommandLineCase{"HelpWithOneDash", {"-help"}, 0, "Usage: Z9EZOVedezuzo [options]", ""},
        CommandLineCase{
            "DeskDirectoryWithoutValue", {"--desk-dir"}, 3, "", "Missing value after '--desk-dir'"}),
    [](const ::testing::TestParamInfo<CommandLineCase> &info) { return std::string(info.param.name); });

// What launchers and session managers add: Qt's own options, which Qt takes, and words the program
// does not read. The desk keeps its service; a word is named in the log.
TEST(CommandLineE2E, WhatALauncherAddsIsIgnored) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> logged; // UTF-8 log entries that must be there
    } cases[] = {
        {"session manager's restart", {"-session", "10a1b2c3"}, {}},
        {"Qt's platform, without a display", {"-platform", "offscreen"}, {}},
        {"a stray word", {"Option.ini"}, {"忽略命令行参数 Option.ini"}},
        {"an option with one dash that nobody knows", {"-psn_0_12345"}, {"忽略命令行参数 -psn_0_12345"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRunner program;
        const auto port = FreeLoopbackPort();
        program.WriteIni(OptionIni(port));
        program.SetWithoutPlatform();
        program.SetArguments(c.args);
        program.Start(port);
        EXPECT_EQ(ResponseField(Exchange(port, ReadCardXml()), "ResultCode"), "500");
        EXPECT_EQ(program.Stop(SIGTERM), 0) << program.Stderr();
        for (const std::string &line : c.logged)
            EXPECT_TRUE(Contains(program.LogTexts(), G(line))) << program.LogBytes();
        EXPECT_EQ(program.Stderr().find("Unknown option"), std::string::npos) << program.Stderr();
    }
}

// --- The desk directory -------------------------------------------------------------------------

class DeskDirectoryE2E : public ::testing::TestWithParam<ProgramRunner::DeskBy> {};

// Started from one directory with its files in another: the settings, the log, the records and the
// lock are there, the encoder library is the one beside the program, and the program's own
// directory gets nothing.
TEST_P(DeskDirectoryE2E, HoldsTheDesksFilesAndTheProgramsDirectoryIsUntouched) {
    ProgramRunner program;
    program.UseDeskDirectory(GetParam());
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port, {"SaveDoorlockRecord=1"}));
    program.MakeDatabase();
    program.Sim("place blank");
    program.Start(port);

    EXPECT_EQ(ResponseField(Exchange(port, IssueRequest().Xml()), "ResultCode"), "200");
    EXPECT_EQ(program.Stop(SIGTERM), 0) << program.Stderr();

    const std::string desk = WithSeparator(program.Dir().Path());
    EXPECT_EQ(program.IniValue("CurrentCardNo"), "3");
    EXPECT_EQ(program.Rows("select count(*) from T_IssueCardRecord"),
              (std::vector<std::vector<std::string>>{{"1"}}));
    const auto entries = program.LogTexts();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), StartLine(desk, port, "SQLite " + desk + "Client.mdb",
                                         WithSeparator(program.ProgramDir().Path()) + "libk9rf.so"));
    EXPECT_TRUE(fs::exists(desk + "Z9EZOVedezuzo.lock"));
    EXPECT_EQ(Names(program.ProgramDir().Path()), (std::set<std::string>{"Z9EZOVedezuzo", "libk9rf.so"}));
}

INSTANTIATE_TEST_SUITE_P(Program, DeskDirectoryE2E,
                         ::testing::Values(ProgramRunner::DeskBy::Option, ProgramRunner::DeskBy::Environment),
                         [](const ::testing::TestParamInfo<ProgramRunner::DeskBy> &info) {
                             return std::string(
                                 info.param == ProgramRunner::DeskBy::Option ? "ByOption" : "ByEnvironment");
                         });

TEST(DeskDirectoryE2E, CommandLineWinsOverTheEnvironment) {
    ProgramRunner program;
    program.UseDeskDirectory(ProgramRunner::DeskBy::Option);
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    TempDir other;
    program.Start(port, {{"VORNIXQUELTA_DESK_DIR", other.Path().string()}});
    EXPECT_EQ(program.Stop(SIGTERM), 0);
    EXPECT_NE(program.LogBytes(), "");
    EXPECT_TRUE(fs::is_empty(other.Path()));
}

TEST(DeskDirectoryE2E, DirectoryThatCannotBeUsedStopsTheStart) {
    TempDir dir;
    WriteFileBytes(dir.File("plain"), "");
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> environment;
        std::string message;
    } cases[] = {
        {{"--desk-dir", dir.File("missing")},
         {},
         "the desk directory " + dir.File("missing") + " (--desk-dir) does not exist"},
        {{},
         {{"VORNIXQUELTA_DESK_DIR", dir.File("plain")}},
         "the desk directory " + dir.File("plain") + " (VORNIXQUELTA_DESK_DIR) is not a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        ProgramRunner program;
        program.SetArguments(c.args);
        program.Start(0, c.environment);
        EXPECT_EQ(program.WaitExit(30s), 1);
        EXPECT_NE(program.Stderr().find(c.message), std::string::npos) << program.Stderr();
        EXPECT_EQ(Names(program.ProgramDir().Path()),
                  (std::set<std::string>{"Z9EZOVedezuzo", "libk9rf.so", "stdout.txt", "stderr.txt"}));
    }
}

// --- Nobody logged in ---------------------------------------------------------------------------

struct NoDisplayCase {
    const char *name;
    friend void PrintTo(const NoDisplayCase &c, std::ostream *os) { *os << c.name; }
    std::map<std::string, std::string> environment;
    std::string reason; // UTF-8
};

class NoDisplayE2E : public ::testing::TestWithParam<NoDisplayCase> {};

// Without a display Qt would abort the program: it runs on the offscreen platform instead, serves,
// says so in the log, and stops in order.
TEST_P(NoDisplayE2E, RunsWithoutAWindowAndServes) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.SetWithoutPlatform();
    program.Sim("place blank");
    program.Start(port, GetParam().environment);

    EXPECT_EQ(ResponseField(Exchange(port, IssueRequest().Xml()), "ResultCode"), "200");
    EXPECT_EQ(program.Stop(SIGTERM), 0) << program.Stderr();
    const auto entries = program.LogTexts();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[1], G("没有可用的显示 (" + GetParam().reason + ")，程序在无窗口模式下运行"));
    EXPECT_EQ(entries.back(), StopLine(0));
}

INSTANTIATE_TEST_SUITE_P(
    Program, NoDisplayE2E,
    ::testing::Values(NoDisplayCase{"NoDisplayNamed", {}, "未设置 DISPLAY 和 WAYLAND_DISPLAY"},
                      NoDisplayCase{"XServerNotThere",
                                    {{"DISPLAY", UnusedXDisplay()}},
                                    "无法连接 DISPLAY=" + UnusedXDisplay()},
                      NoDisplayCase{"WaylandNotThere",
                                    {{"WAYLAND_DISPLAY", "/nonexistent/wayland-0"}},
                                    "无法连接 WAYLAND_DISPLAY=/nonexistent/wayland-0"}),
    [](const ::testing::TestParamInfo<NoDisplayCase> &info) { return std::string(info.param.name); });

// Where a display works nothing changes: the window opens on it.
TEST(NoDisplayE2E, WorkingXDisplayIsUsed) {
    XServer x;
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.SetWithoutPlatform();
    program.Start(port, {{"DISPLAY", x.Display()}});

    EXPECT_EQ(ResponseField(Exchange(port, ReadCardXml()), "ResultCode"), "500");
    EXPECT_EQ(program.Stop(SIGTERM), 0) << program.Stderr();
    for (const auto &entry : program.LogTexts())
        EXPECT_EQ(entry.find(G("没有可用的显示")), std::string::npos) << gbk::ToUtf8(entry);
}

// --- A port that is taken -----------------------------------------------------------------------

std::string PortTakenLine(std::uint16_t port) {
    return G("门锁接口监听服务器无法启动: 端口 " + std::to_string(port) +
             " (Option.ini 中 [SysOption] DoorlockPortNo): Could not bind socket. Address and port are "
             "already in use.");
}

// Nobody would read a box: the reason goes to the log and the program ends, for a service manager
// to start it again.
TEST(PortTakenE2E, WithoutAWindowIsLoggedAndEndsTheProgram) {
    const auto port = FreeLoopbackPort();
    PortHolder holder(port);
    ASSERT_TRUE(holder.Held());
    ProgramRunner program;
    program.WriteIni(OptionIni(port));
    program.SetWithoutPlatform();
    program.Start(0);

    EXPECT_EQ(program.WaitExit(30s), 1) << program.Stderr();
    const auto entries = program.LogTexts();
    EXPECT_TRUE(Contains(entries, PortTakenLine(port))) << program.LogBytes();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), StopLine(1));
    EXPECT_NE(program.Stderr().find("not listening on port " + std::to_string(port)), std::string::npos)
        << program.Stderr();
}

// With a window the error box waits for the operator, as ever; the log says which port and setting.
TEST(PortTakenE2E, WithAWindowShowsTheBoxAndTheLogNamesThePortAndItsSetting) {
    const auto port = FreeLoopbackPort();
    PortHolder holder(port);
    ASSERT_TRUE(holder.Held());
    ProgramRunner program;
    program.WriteIni(OptionIni(port));
    program.Start(0);

    ASSERT_TRUE(program.WaitForLogEntry(PortTakenLine(port))) << program.LogBytes();
    // The box's text also goes to standard error; the box is then open.
    EXPECT_TRUE(WaitUntil([&] {
        return program.Stderr().find("VornixQuelta门锁接口: Could not bind socket.") != std::string::npos;
    })) << program.Stderr();
    EXPECT_FALSE(program.WaitExit(500ms)) << "ended while its box was open";
    EXPECT_EQ(program.Stop(SIGTERM), 0);
    EXPECT_EQ(program.LogTexts().back(), StopLine(0));
}

// --- One program per desk -----------------------------------------------------------------------

// A second program on the desk would count cards from the same Option.ini: it says why and ends,
// the first serves on.
TEST(OneProgramPerDeskE2E, SecondStartIsRefused) {
    ProgramRunner first;
    const auto port = FreeLoopbackPort();
    first.WriteIni(OptionIni(port));
    first.Start(port);
    const std::string ini = ReadFileBytes(first.File("Option.ini"));
    const std::string desk = WithSeparator(first.Dir().Path());
    const std::string refusal = G("目录 " + desk + " 已有门锁接口程序在运行 (进程 " +
                                  std::to_string(first.Pid()) + ")，本次启动退出");

    {
        SCOPED_TRACE("without a window");
        ProgramRunner second;
        second.SetArguments({"--desk-dir", desk});
        second.SetWithoutPlatform();
        second.Start(0);
        EXPECT_EQ(second.WaitExit(30s), 1);
        EXPECT_NE(second.Stderr().find("another program already runs on the desk directory " + desk),
                  std::string::npos)
            << second.Stderr();
        EXPECT_TRUE(first.WaitForLogEntry(refusal)) << first.LogBytes();
    }
    {
        SCOPED_TRACE("with a window: the box waits");
        ProgramRunner second;
        second.SetArguments({"--desk-dir", desk});
        second.Start(0);
        EXPECT_TRUE(first.WaitForLogEntry(refusal, 2)) << first.LogBytes();
        EXPECT_TRUE(WaitUntil([&] {
            return second.Stderr().find("VornixQuelta门锁接口: 目录 " + desk) != std::string::npos;
        })) << second.Stderr();
        const auto status = second.Stop(SIGTERM);
        ASSERT_TRUE(status);
        EXPECT_NE(*status, 0);
    }

    EXPECT_EQ(ReadFileBytes(first.File("Option.ini")), ini);
    EXPECT_EQ(ResponseField(Exchange(port, ReadCardXml()), "ResultCode"), "500");
    EXPECT_EQ(first.Stop(SIGTERM), 0);
}

TEST(OneProgramPerDeskE2E, KilledProgramDoesNotBlockTheNextStart) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.Start(port);
    EXPECT_EQ(program.Stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(program.File("Z9EZOVedezuzo.lock")));

    program.Start(port);
    EXPECT_EQ(ResponseField(Exchange(port, ReadCardXml()), "ResultCode"), "500");
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

// Whatever keeps the lock from being taken, other than another program holding it, stops the start
// too: a program that went on could not keep a second one out. At once (a FIFO is never waited on),
// saying why, and leaving what stood at the lock's name as it was.
TEST(OneProgramPerDeskE2E, LockThatCannotBeTakenStopsTheStart) {
    const struct {
        const char *name;
        std::function<void(const std::string &lockFile)> make;
        std::optional<FileTarget> target;
        std::string reason;
    } cases[] = {
        {"link",
         [](const std::string &f) { fs::create_symlink(f + ".target", f); },
         {},
         "Too many levels of symbolic links"},
        {"directory", [](const std::string &f) { fs::create_directory(f); }, {}, "Is a directory"},
        {"FIFO", {}, FileTarget::FifoWithoutPeer, "not a regular file"},
        {"link to a FIFO", {}, FileTarget::LinkToFifo, "Too many levels of symbolic links"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRunner program;
        const auto port = FreeLoopbackPort();
        program.WriteIni(OptionIni(port));
        const std::string lockFile = program.File("Z9EZOVedezuzo.lock");
        std::optional<FileTargetAt> target;
        if (c.target)
            target.emplace(*c.target, lockFile);
        else
            c.make(lockFile);
        const std::string ini = ReadFileBytes(program.File("Option.ini"));
        program.SetWithoutPlatform();
        program.Start(0);

        const auto status = program.WaitExit(30s);
        if (!status && target)
            target->FreeWaiters();
        EXPECT_EQ(status, 1) << program.Stderr();
        EXPECT_NE(program.Stderr().find("cannot lock " + lockFile + " (" + c.reason + ")"), std::string::npos)
            << program.Stderr();
        EXPECT_EQ(program.LogTexts(),
                  std::vector<std::string>{G("无法锁定 " + lockFile + " (" + c.reason +
                                             ")，无法确保本目录只有一个程序在运行，本次启动退出")});
        EXPECT_FALSE(fs::exists(lockFile + ".target"));
        if (target) {
            EXPECT_TRUE(target->Unchanged());
        }
        EXPECT_EQ(ReadFileBytes(program.File("Option.ini")), ini);
    }
}

// --- What the log says --------------------------------------------------------------------------

TEST(StartLogE2E, PostgreSqlStoreIsNamedWithoutItsPassword) {
    const std::uint16_t nobody = FreeLoopbackPort();
    const std::string target = "host=127.0.0.1 port=" + std::to_string(nobody) + " dbname=doorlock";
    for (const std::string &setting :
         {"host=127.0.0.1 port=" + std::to_string(nobody) +
              " dbname=doorlock user=desk password=Pw-Secret-42 connect_timeout=1",
          "postgresql://desk:Pw-Secret-42@127.0.0.1:" + std::to_string(nobody) +
              "/doorlock?connect_timeout=1"}) {
        SCOPED_TRACE(setting);
        ProgramRunner program;
        const auto port = FreeLoopbackPort();
        program.WriteIni(OptionIni(port) + "[RecordStore]\r\nPostgreSql=" + setting + "\r\n");
        program.Start(port);
        EXPECT_EQ(program.Stop(SIGTERM), 0);

        const auto entries = program.LogTexts();
        ASSERT_FALSE(entries.empty());
        const std::string desk = WithSeparator(program.Dir().Path());
        EXPECT_EQ(entries.front(), StartLine(desk, port, "PostgreSQL " + target, desk + "libk9rf.so"));
        EXPECT_EQ(program.LogBytes().find("Pw-Secret-42"), std::string::npos) << program.LogBytes();
        EXPECT_EQ(program.Stderr().find("Pw-Secret-42"), std::string::npos) << program.Stderr();
    }
}

// The shipped hotel identifier is not a number: said at start, and each request it fails says why.
TEST(StartLogE2E, ShippedHotelIdIsNamedAtStartAndInEachFailure) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni("[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) + "\r\n");
    program.Start(port);

    const std::string note =
        G(std::string("酒店标识 HotelId \"") + DOORLOCK_DEFAULT_HOTEL_ID +
          "\" 不是数字，发卡、读卡和注销卡都会失败；请在 工具 → 选项 中设置本酒店的数字标识");
    EXPECT_TRUE(program.WaitForLogEntry(note)) << program.LogBytes();
    Client client(port);
    client.SendRequest(ReadCardXml());
    EXPECT_EQ(client.ReadUntilClosed(), std::string());
    EXPECT_EQ(program.LogTexts().back(), G(std::string("请求失败，不作应答: '") + DOORLOCK_DEFAULT_HOTEL_ID +
                                           "' is not a valid integer value"));
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

// A request that fails without an answer keeps its lines and ends them with the error's own message.
TEST(StartLogE2E, RequestThatFailsWithoutAnAnswerSaysWhy) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.Sim("place blank");
    program.Start(port);

    IssueRequest badDate;
    badDate.CheckOutDate = "2026-02-30";
    IssueRequest noCopyFlag;
    std::string missingOperand = noCopyFlag.Xml();
    missingOperand.replace(missingOperand.find("<IsCopy>0</IsCopy>"), 18, "");
    const struct {
        const char *name;
        std::string request;
        bool settingsReadOnly;
        std::string reason; // UTF-8
    } cases[] = {
        {"unreadable date", badDate.Xml(), false, "'2026-02-30 12:00:00' is not a valid date and time"},
        {"missing operand", missingOperand, false, "The request has no operand at position 10"},
        {"not XML", "<DoorRequest", false,
         "The request is not valid XML: Error parsing start element tag at offset 11"},
        {"settings file that cannot be written", IssueRequest().Xml(), true,
         "Unable to write to " + program.File("Option.ini")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ReadOnlyFile> readOnly;
        if (c.settingsReadOnly) {
            readOnly.emplace(program.File("Option.ini"));
            ASSERT_TRUE(readOnly->Done());
        }
        Client client(port);
        client.SendRequest(c.request);
        EXPECT_EQ(client.ReadUntilClosed(), std::string());
        EXPECT_EQ(gbk::ToUtf8(program.LogTexts().back()), "请求失败，不作应答: " + c.reason);
    }
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

} // namespace
