// The real program at the edges of its life: a stop in the middle of pipelined requests, of a hung
// card write or of a record store that another program holds, a flood of connections against its descriptor
// limit, a dead name server at start, and a start that cannot find its own directory.

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "ProgramRunner.h"

namespace {

using namespace std::chrono_literals;

std::string G(std::string_view utf8) {
    return gbk::FromUtf8(utf8);
}

const std::string kReadFailed = ResponseXml("500", "读卡失败", 0);

int CardsWritten(const ProgramRunner &program) {
    return std::stoi(SimValue(program, "NextCardNo"), nullptr, 16) - 1;
}

// The "Max open files" soft and hard limits of a process.
std::string OpenFilesLimits(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(14));
            std::string soft, hard;
            fields >> soft >> hard;
            return soft + " " + hard;
        }
    }
    return {};
}

// Once the stop has begun, requests already sent on a kept connection are not started: every card
// the encoder wrote has its answer.
TEST(ProgramLifeE2E, SigtermMidPipelinedBatchAnswersEveryCardWritten) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.Start(port);

    std::string batch;
    for (int i = 0; i < 4; ++i) {
        IssueRequest issue;
        issue.Room = "030" + std::to_string(i);
        issue.KeepConnection = "1";
        batch += issue.Xml() + std::string(1, '\0');
    }
    Client client(port);
    client.Send(batch);
    // The first write has begun once its operation is logged; it takes two seconds.
    ASSERT_TRUE(program.WaitForLogEntry(G("执行操作->")));
    ::kill(program.Pid(), SIGTERM);

    std::vector<std::string> answers;
    while (auto answer = client.ReadResponse(30s))
        answers.push_back(*answer);
    EXPECT_EQ(program.WaitExit(30s), 0) << program.Stderr();

    EXPECT_EQ(static_cast<int>(answers.size()), CardsWritten(program));
    EXPECT_GE(answers.size(), 1u);
    for (const auto &answer : answers)
        EXPECT_EQ(ResponseField(answer, "ResultCode"), "200") << answer;
}

// Closing the terminal the program was started from sends SIGHUP: it stops the program in order
// exactly as SIGTERM and SIGINT do. The card on the encoder is answered and recorded, and the exit
// says every request was finished.
TEST(ProgramLifeE2E, EveryStopSignalAnswersAndRecordsTheCardOnTheEncoder) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        ProgramRunner program;
        const auto port = FreeLoopbackPort();
        program.WriteIni(OptionIni(port, {"SaveDoorlockRecord=1"}));
        program.MakeDatabase();
        program.SetSim({{"Card", "blank"}, {"NextCardNo", "00000042"}});
        program.Start(port);
        EXPECT_TRUE(SignalCaught(program.Pid(), signal));

        Client client(port);
        IssueRequest issue;
        issue.Room = "0512";
        client.SendRequest(issue.Xml());
        // On the encoder: the driver's two-second pause has begun.
        ASSERT_TRUE(WaitUntil([&] { return !SimValue(program, "LastWrite").empty(); }));
        ::kill(program.Pid(), signal);

        EXPECT_EQ(client.ReadResponse(30s), ResponseXml("200", "发卡成功", 0x42));
        EXPECT_EQ(program.WaitExit(30s), 0) << program.Stderr();
        EXPECT_EQ(program.Rows("select RoomNo, CardNo from T_IssueCardRecord"),
                  (std::vector<std::vector<std::string>>{{"00010512", "66"}}));
        // The request's last line, then the orderly stop's.
        const auto texts = program.LogTexts();
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[texts.size() - 2], G("完成一次操作"));
        EXPECT_EQ(texts.back(), G("门锁接口程序停止, 退出代码 0"));
    }
}

// Started with hangups ignored, as nohup starts it, the program leaves them ignored: it outlives
// the terminal, as it always did.
TEST(ProgramLifeE2E, HangupsIgnoredAtStartStayIgnored) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.SetHangupIgnored();
    program.Start(port);
    EXPECT_TRUE(SignalIgnored(program.Pid(), SIGHUP));

    ::kill(program.Pid(), SIGHUP);
    EXPECT_EQ(Exchange(port, ReadCardXml()), kReadFailed);
    EXPECT_TRUE(program.Running());
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

// An encoder library that hangs in a card write: the shutdown waits for it only so long, then ends
// the process at once rather than free what the write still uses. The log names the request it
// abandoned, and the exit status says that not every request was finished; the request queued
// behind the hung one is refused and answered at once.
TEST(ProgramLifeE2E, HungEncoderHoldsUpTheShutdownOnlySoLong) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.SetSim({{"WriteDelayMs", "120000"}});
    program.Start(port);

    Client client(port);
    client.SendRequest(IssueRequest().Xml());
    // The counter is saved just before the library is called.
    ASSERT_TRUE(WaitUntil([&] { return program.IniValue("CurrentCardNo") == "3"; }));
    Client queued(port);
    IssueRequest second;
    second.Room = "02";
    queued.SendRequest(second.Xml());
    ASSERT_TRUE(program.WaitForLogEntry(G("执行操作->"), 2));
    ::kill(program.Pid(), SIGTERM);

    EXPECT_EQ(queued.ReadResponse(10s), ResponseXml("500", "发卡失败", 0))
        << "refused before the server's wait";
    EXPECT_EQ(program.WaitExit(60s), 2) << program.Stderr();
    const auto log = program.LogTexts();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], G("放弃未完成的请求: IssueCard 房间(01)"));
    EXPECT_EQ(log.back(), G("仍有请求未完成，程序直接退出"));
    EXPECT_EQ(std::count(log.begin(), log.end(), G("发卡失败程序正在退出")), 1);
    EXPECT_EQ(client.ReadUntilClosed(5s), std::string()) << "no answer for a card never written";
}

// The stop meets a record store that another program holds (a backup, an sqlite3 session): three
// card requests at once, the signal while the first card is on the encoder. The first is finished
// and answered, the two behind it are refused and answered at once, nothing more reaches the
// encoder, the exit is in order, and the records the store did not take are kept beside the
// program and stored at the next start. Before, the two were written after the signal, none was
// answered but the first, no record was kept, and the exit status was 0 all the same.
TEST(ProgramLifeE2E, StopWhileClientMdbIsHeldAnswersEveryCardAndKeepsEveryRecord) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        ProgramRunner program;
        const auto port = FreeLoopbackPort();
        program.WriteIni(OptionIni(port, {"UseNativeDoorlockDb=1", "SaveDoorlockRecord=1"}));
        program.MakeDatabase();
        program.Start(port);
        auto holder = std::make_unique<HeldClientMdb>(program);

        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 1; i <= 3; ++i) {
            IssueRequest issue;
            issue.RegisterId = "R" + std::to_string(i);
            issue.Room = "0" + std::to_string(i);
            clients.push_back(std::make_unique<Client>(port));
            clients.back()->SendRequest(issue.Xml());
        }
        ASSERT_TRUE(WaitUntil([&] { return !SimValue(program, "LastWrite").empty(); }));
        ASSERT_TRUE(program.WaitForLogEntry(G("执行操作->"), 3));
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(program.Pid(), signal);

        std::vector<std::string> codes;
        for (auto &client : clients)
            codes.push_back(ResponseField(client->ReadResponse(20s), "ResultCode"));
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s) << "the card on the encoder takes 2 s";
        std::sort(codes.begin(), codes.end());
        EXPECT_EQ(codes, (std::vector<std::string>{"200", "500", "500"}));
        EXPECT_EQ(program.WaitExit(30s), 0) << program.Stderr();
        EXPECT_EQ(CardsWritten(program), 1);
        const auto log = program.LogTexts();
        EXPECT_EQ(std::count(log.begin(), log.end(), G("发卡失败程序正在退出")), 2);
        const auto kept = std::count_if(log.begin(), log.end(), [](const std::string &line) {
            return line.rfind(G("记录库未存入，已暂存待补存的发卡记录: 房间"), 0) == 0;
        });
        EXPECT_EQ(kept, 3);

        // The next start, with the store free again, stores what was kept: every record once.
        holder.reset();
        program.Start(port);
        // The written card's record was kept first, at the write, and its room's time after it.
        EXPECT_TRUE(WaitUntil([&] {
            return program.Rows("select count(*) from T_IssueCardRecord")[0][0] == "3" &&
                   program.Rows("select count(*) from T_Room")[0][0] == "1";
        }));
        EXPECT_EQ(program.Stop(SIGTERM), 0);
        EXPECT_EQ(program.Rows("select count(*) from T_IssueCardRecord where CardNo<>'0'"),
                  (std::vector<std::vector<std::string>>{{"1"}}));
        EXPECT_EQ(program.Rows("select count(*) from T_Room"),
                  (std::vector<std::vector<std::string>>{{"1"}}));
    }
}

// The soft limit is raised to the hard one at start, so idle connections far beyond the usual
// soft limit leave room to serve.
TEST(ProgramLifeE2E, RaisesItsDescriptorLimitAndServesBesideManyIdleConnections) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.SetDescriptorLimit(64, 2048);
    program.Start(port);
    ASSERT_EQ(OpenFilesLimits(program.Pid()), "2048 2048");

    IdleConnections idle(port, 300);
    ASSERT_EQ(idle.Count(), 300u);
    EXPECT_EQ(Exchange(port, ReadCardXml()), kReadFailed);
    EXPECT_TRUE(program.Running());
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

// With a hard limit that cannot be raised, a flood of connections takes all but the program's own
// reserve: the rest are closed at once and logged, the program lives on, and serves again once
// the flood is over.
TEST(ProgramLifeE2E, FloodAtALowLimitIsRefusedAndServedAgainAfterwards) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.SetDescriptorLimit(48, 48);
    program.Start(port);

    IdleConnections flood(port, 200);
    const std::string refusal = G("拒绝连接: 127.0.0.1 (可用文件描述符不足)");
    EXPECT_TRUE(program.WaitForLogEntry(refusal)) << program.LogBytes();
    EXPECT_TRUE(program.Running());

    flood.Close();
    EXPECT_TRUE(WaitUntil([&] { return Exchange(port, ReadCardXml()) == kReadFailed; }, 30s));
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

// A PmsServer name that a dead name server never answers: the program waits a bounded time, then
// listens, serves this machine and says why the PMS is not let in yet.
TEST(ProgramLifeE2E, DeadNameServerDoesNotHoldUpTheStart) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "replacing the name server for the program needs root";
    // A name server that takes the queries and never answers.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.153", &address.sin_addr), 1);
    if (::bind(silent, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(silent);
        GTEST_SKIP() << "cannot bind 127.0.0.153:53";
    }

    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    WriteFileBytes(program.File("resolv.conf"), "nameserver 127.0.0.153\noptions timeout:30 attempts:5\n");
    program.SetResolvConf(program.File("resolv.conf"));
    program.WriteIni(OptionIni(port, {"PmsServer=pms.hotel.invalid"}));
    program.Start(port);

    EXPECT_EQ(Exchange(port, ReadCardXml()), kReadFailed);
    EXPECT_TRUE(
        program.WaitForLogEntry(G("PMS服务器地址尚未解析，解析完成前只接受本机连接: pms.hotel.invalid")));
    EXPECT_EQ(program.Stop(SIGTERM), 0);
    ::close(silent);
}

// The program finds its companions through /proc/self/exe; when that names no file any more, the
// start ends with a message instead of an abort.
TEST(ProgramLifeE2E, OwnPathThatIsGoneStopsTheStartWithAMessage) {
    ProgramRunner program;
    program.WriteIni(OptionIni(FreeLoopbackPort()));
    program.SetExecutableRemovedAtStart();
    program.Start(0);
    EXPECT_EQ(program.WaitExit(30s), 1);
    EXPECT_NE(program.Stderr().find("cannot find the program's own directory"), std::string::npos)
        << program.Stderr();
    EXPECT_EQ(program.LogBytes(), "");
}

} // namespace
