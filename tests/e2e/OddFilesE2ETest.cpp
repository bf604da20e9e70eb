// The day's log and Option.ini replaced by something that is no regular file (a directory, a FIFO
// with or without a peer, a link to a FIFO), with the real program running. A file that cannot be
// used is a failure of that file alone: nothing waits on it, the program goes on serving, and a
// stop still ends it in order.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileTargets.h"
#include "GbkText.h"
#include "ProgramRunner.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string G(std::string_view utf8) {
    return gbk::FromUtf8(utf8);
}

// Long enough for a request that is answered at once; a request that waits on a file never is.
constexpr auto kAnswerWait = 10s;

// The one answer to a request, or what the connection brought when it closed without one.
std::string Outcome(std::uint16_t port, const std::string &xml) {
    Client client(port);
    client.SendRequest(xml);
    const auto bytes = client.ReadUntilClosed(kAnswerWait);
    if (!bytes)
        return "<still open>";
    if (bytes->empty())
        return "<closed without an answer>";
    return bytes->back() == '\0' ? bytes->substr(0, bytes->size() - 1) : "<cut>" + *bytes;
}

// The log's name for a program started now.
std::string TodaysLogName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char name[16];
    std::strftime(name, sizeof name, "%Y%m%d.LOG", &local);
    return name;
}

// A ReadCard whose logged text takes some 15 KB: five of them fill a pipe's buffer.
std::string BulkyReadCard() {
    return "<DoorRequest type=\"ReadCard\"><!--" + std::string(15000, 'x') + "--></DoorRequest>";
}

const std::string kReadFailed = ResponseXml("500", "读卡失败", 0);

// The day's log in place before the start. Lines that cannot go into a regular file are dropped:
// requests are answered as usual, nothing goes into a FIFO (so its reader's full buffer holds
// nothing up, and a reader that goes away cannot end the process with SIGPIPE), and SIGTERM ends the
// program in order.
TEST(OddFilesE2E, LogThatIsNoRegularFileNeverHoldsUpTheService) {
    for (const FileTarget kind : AllFileTargets()) {
        ProgramRunner program;
        const auto port = FreeLoopbackPort();
        program.WriteIni(OptionIni(port));
        const std::string day = TodaysLogName();
        FileTargetAt target(kind, program.File(day));
        SCOPED_TRACE(target.Name());
        try {
            program.Start(port);
        } catch (const std::exception &error) {
            ADD_FAILURE() << error.what();
            continue;
        }
        if (TodaysLogName() != day)
            GTEST_SKIP() << "started across midnight: the program's log has another name";
        EXPECT_TRUE(SignalIgnored(program.Pid(), SIGPIPE));

        int answered = 0;
        while (answered < 6 && Outcome(port, BulkyReadCard()) == kReadFailed)
            ++answered;
        EXPECT_EQ(answered, 6);
        if (target.Peer() != nullptr) {
            EXPECT_EQ(target.Peer()->Pending(), 0u);
            target.Peer()->GoAway();
        }
        EXPECT_EQ(Outcome(port, ReadCardXml()), kReadFailed);
        EXPECT_EQ(program.Stop(SIGTERM, 30s), 0) << program.Stderr();
        EXPECT_TRUE(target.Unchanged());
        if (kind == FileTarget::RegularFile) {
            const auto entries = program.LogTexts();
            EXPECT_EQ(std::count(entries.begin(), entries.end(), G("完成一次操作")), 7);
        }
    }
}

// Option.ini replaced while the program runs. The card counter cannot be saved into anything but a
// regular file, so an IssueCard fails at once as for a settings file that cannot be written: no
// answer, the encoder untouched, and the device free for the next request, instead of a card
// operation that waits on a FIFO with the device in hand. The thing stays in place.
TEST(OddFilesE2E, SettingsFileThatIsNoRegularFileFailsTheCardAndNeverWaits) {
    for (const FileTarget kind : AllFileTargets()) {
        ProgramRunner program;
        const auto port = FreeLoopbackPort();
        const std::string content = OptionIni(port);
        program.WriteIni(content);
        program.SetSim({{"Card", "blank"}, {"NextCardNo", "00000042"}});
        program.Start(port);
        FileTargetAt target(kind, program.File("Option.ini"), content);
        SCOPED_TRACE(target.Name());
        if (target.Peer() != nullptr)
            target.Peer()->Put(content);

        const std::string issued = Outcome(port, IssueRequest().Xml());
        if (target.Peer() != nullptr)
            target.Peer()->GoAway();
        if (kind == FileTarget::RegularFile) {
            EXPECT_EQ(issued, ResponseXml("200", "发卡成功", 0x42));
            EXPECT_EQ(ResponseField(Outcome(port, ReadCardXml()), "ResultCode"), "200");
        } else {
            EXPECT_EQ(issued, "<closed without an answer>");
            EXPECT_EQ(SimValue(program, "LastWrite"), "") << "the encoder was driven";
            EXPECT_EQ(ResponseField(Outcome(port, ReadCardXml()), "ResultCode"), "500");
        }
        EXPECT_EQ(program.Stop(SIGTERM, 30s), 0) << program.Stderr();
        EXPECT_TRUE(target.Unchanged());
    }
}

// Option.ini that is a FIFO at the start is read as a file that cannot be read: the program starts
// on the defaults instead of waiting before it can even be stopped, and leaves the FIFO in place.
TEST(OddFilesE2E, SettingsFifoAtTheStartGivesTheDefaults) {
    for (const FileTarget kind : {FileTarget::FifoWithoutPeer, FileTarget::LinkToFifo}) {
        ProgramRunner program;
        FileTargetAt target(kind, program.File("Option.ini"));
        SCOPED_TRACE(target.Name());
        program.Start(0);
        // The stop signals are taken once the settings, the log and the store are set up.
        EXPECT_TRUE(WaitUntil([&] { return SignalCaught(program.Pid(), SIGTERM); }));
        EXPECT_EQ(program.Stop(SIGTERM, 30s), 0) << program.Stderr();
        EXPECT_TRUE(target.Unchanged());
    }
}

} // namespace
