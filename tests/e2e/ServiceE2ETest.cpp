// The request service of the real program over TCP: answers byte for byte, the log trail of each
// outcome, framing, settings that reach the wire, the peer check and the ways the program ends.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "ProgramRunner.h"

namespace {

using namespace std::chrono_literals;

std::string G(std::string_view utf8) {
    return gbk::FromUtf8(utf8);
}

const std::string kNoResponse = ResponseXml("", "", 0);
const std::string kReadFailed = ResponseXml("500", "读卡失败", 0);

std::string Bytes(const std::string &response) {
    return response + std::string(1, '\0');
}

// The entries written since the log held `from` entries.
std::vector<std::string> Since(const std::vector<std::string> &entries, std::size_t from) {
    return {entries.begin() + static_cast<std::ptrdiff_t>(std::min(from, entries.size())), entries.end()};
}

std::size_t Count(const std::vector<std::string> &entries, const std::string &text) {
    return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), text));
}

// No line of the log is cut short: the file ends with a line's CR LF.
void ExpectLogIntact(const ProgramRunner &program) {
    const std::string bytes = program.LogBytes();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
}

// An IssueCard request whose room is written into the XML as it stands, references included.
std::string IssueXmlWithRawRoom(const std::string &rawRoom) {
    IssueRequest request;
    request.Room = "ROOMTEXT";
    std::string xml = request.Xml();
    xml.replace(xml.find("ROOMTEXT"), 8, rawRoom);
    return xml;
}

// The room text of the last write the encoder saw (the last of its comma-separated fields; a room
// may hold commas itself).
std::string LastWrittenRoom(const ProgramRunner &program) {
    const std::string lastWrite = SimValue(program, "LastWrite");
    std::size_t at = 0;
    for (int field = 0; field < 5; ++field) {
        at = lastWrite.find(',', at);
        if (at == std::string::npos)
            return {};
        ++at;
    }
    return lastWrite.substr(at);
}

const std::map<std::string, std::string> kGuestCard = {
    {"Card", "guest"},
    {"CardHotelId", "1001"},
    {"LockNo", "000000105"},
    {"IssueTime", "202612151400"},
    {"ValidUntil", "202612171200"},
    {"Deadlock", "1"},
    {"CardNo", "0000BEEF"},
};

struct Outcome {
    const char *name;
    std::map<std::string, std::string> encoder; // set before the request
    std::string request;
    std::optional<std::string> answer; // without its NUL; nullopt: nothing is sent
    // UTF-8 log entries between "执行操作->" and "返回数据:".
    std::vector<std::string> lines;
};

TEST(ServiceE2E, AnswersAndLogsEveryOutcome) {
    IssueRequest issue;
    issue.Room = "0105";
    // Two digits of the year reach the encoder: 1999 would read as 2099.
    IssueRequest lastCentury = issue;
    lastCentury.CheckOutDate = "1999-12-31";
    const std::vector<Outcome> outcomes = {
        {"IssueCardOnBlankCard",
         {{"Card", "blank"}, {"NextCardNo", "0000C0DE"}},
         issue.Xml(),
         ResponseXml("200", "发卡成功", 0xC0DE),
         {"发卡成功,卡号为:49374", "房间(0105)发卡成功"}},
        {"ReadCardOfGuestCard",
         kGuestCard,
         ReadCardXml(),
         ResponseXml("200", "读卡成功", 0xBEEF),
         {"客人卡信息：0000001052026121514002026121712001"
          "0000BEEF\r\r"
          "卡    号：0000BEEF\r"
          "锁    号：000000105\r"
          "发卡时间：2026 12 15 14:00\r"
          "有效期限：2026 12 17 12:00\r"
          "反锁标志：1表示可以开反锁，0表示不可以开反锁->>1\r",
          "读卡成功,卡号为:48879", "读卡成功，卡号为：48879"}},
        {"EraseCardOfGuestCard",
         kGuestCard,
         EraseCardXml(),
         ResponseXml("200", "注销卡成功 ", 0),
         {"注销卡成功", "成功！", "注销卡成功"}},
        {"ReadCardOfBlankCard",
         {{"Card", "blank"}},
         ReadCardXml(),
         kReadFailed,
         {"读卡失败空白卡或者已经注销的卡片", "读卡失败"}},
        {"EraseCardOfBlankCard",
         {{"Card", "blank"}},
         EraseCardXml(),
         ResponseXml("500", "注销卡失败 ", 0),
         {"注销卡失败", "成功！", "注销卡失败"}},
        {"IssueCardWithoutCard",
         {{"Card", "none"}},
         issue.Xml(),
         ResponseXml("500", "发卡失败", 0),
         {"发卡失败没有找到可用的卡片！", "房间(0105)发卡失败"}},
        {"IssueCardValidUntil1999",
         {{"Card", "blank"}},
         lastCentury.Xml(),
         ResponseXml("500", "发卡失败", 0),
         {"发卡失败有效期限1999-12-31不在2000至2099年之间", "房间(0105)发卡失败"}},
        // Letter case counts in the type.
        {"UnknownType", {}, "<DoorRequest type=\"readcard\"></DoorRequest>", std::nullopt, {}},
    };

    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.SetSim({{"Card", "blank"}});
    program.Start(port);

    // Without Client.mdb the start leaves one line, and the requests below are still served.
    // The start line, then the record store that cannot be opened.
    const auto atStart = program.WaitForLogEntries(2);
    ASSERT_EQ(atStart.size(), 2u);
    EXPECT_EQ(atStart[0].rfind(G("门锁接口程序启动: "), 0), 0u) << atStart[0];
    EXPECT_NE(atStart[1].find("Client.mdb"), std::string::npos) << atStart[1];

    std::size_t seen = atStart.size();
    for (const auto &outcome : outcomes) {
        SCOPED_TRACE(outcome.name);
        program.SetSim(outcome.encoder);
        Client client(port);
        client.SendRequest(outcome.request);
        const auto bytes = client.ReadUntilClosed();
        ASSERT_TRUE(bytes) << "connection left open";
        EXPECT_EQ(*bytes, outcome.answer ? Bytes(*outcome.answer) : std::string());

        std::vector<std::string> expected = {G("收到消息: ") + "\r\n" + outcome.request, G("执行操作->")};
        for (const auto &line : outcome.lines)
            expected.push_back(G(line));
        expected.push_back(G("返回数据:") + G(outcome.answer.value_or(kNoResponse)));
        expected.push_back(G("完成一次操作"));
        const auto entries = program.WaitForLogEntries(seen + expected.size());
        EXPECT_EQ(Since(entries, seen), expected);
        seen = entries.size();
    }
}

TEST(ServiceE2E, FramesRequestsByNulAndLimit) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.Start(port);

    const std::string head = "<DoorRequest type=\"ReadCard\">";
    const std::string tail = "</DoorRequest>";
    const auto padded = [&](std::size_t size) {
        return head + std::string(size - head.size() - tail.size(), ' ') + tail;
    };
    const auto headings = [&] { return Count(program.LogTexts(), G("完成一次操作")); };

    {
        SCOPED_TRACE("16384 bytes before the NUL");
        Client client(port);
        client.SendRequest(padded(16384));
        EXPECT_EQ(client.ReadUntilClosed(), Bytes(kReadFailed));
    }
    {
        SCOPED_TRACE("16385 bytes before the NUL");
        const auto before = program.LogTexts().size();
        Client client(port);
        try {
            client.SendRequest(padded(16385));
        } catch (const std::runtime_error &) {
            // the server may close before it has taken the last bytes
        }
        EXPECT_EQ(client.ReadUntilClosed(), std::string());
        EXPECT_EQ(program.LogTexts().size(), before);
    }
    {
        SCOPED_TRACE("invalid UTF-8 reads as an empty request");
        const auto before = program.LogTexts().size();
        Client client(port);
        client.SendRequest("<DoorRequest type=\"ReadCard\"><!--\xE4\xB8--></DoorRequest>");
        EXPECT_EQ(client.ReadUntilClosed(), std::string());
        EXPECT_EQ(Since(program.LogTexts(), before),
                  (std::vector<std::string>{
                      G("收到消息: ") + "\r\n",
                      G("请求失败，不作应答: The request is not valid XML: No document element "
                        "found at offset 0")}));
    }
    {
        SCOPED_TRACE("two requests, one connection, no KeepConnection");
        const auto before = headings();
        Client client(port);
        client.Send(ReadCardXml() + std::string(1, '\0') + ReadCardXml() + std::string(1, '\0'));
        EXPECT_EQ(client.ReadUntilClosed(), Bytes(kReadFailed));
        EXPECT_EQ(headings(), before + 1);
    }
    {
        SCOPED_TRACE("KeepConnection 1, then 0");
        // Every connection's read of the flag must come before the next change of it: wait for each
        // request's last log line before the next step.
        auto completed = headings();
        const auto settled = [&] { ASSERT_TRUE(program.WaitForLogEntry(G("完成一次操作"), ++completed)); };

        IssueRequest keep;
        keep.KeepConnection = "1";
        Client first(port);
        first.SendRequest(keep.Xml());
        EXPECT_EQ(first.ReadResponse(), ResponseXml("200", "发卡成功", 1));
        settled();
        first.SendRequest(ReadCardXml());
        EXPECT_EQ(first.ReadResponse(), ResponseXml("200", "读卡成功", 1));
        settled();

        // The flag is the process's: another connection stays open as well.
        Client second(port);
        second.SendRequest(ReadCardXml());
        EXPECT_EQ(second.ReadResponse(), ResponseXml("200", "读卡成功", 1));
        settled();
        second.SendRequest(EraseCardXml());
        EXPECT_EQ(second.ReadResponse(), ResponseXml("200", "注销卡成功 ", 0));
        settled();

        IssueRequest release;
        release.KeepConnection = "0";
        first.SendRequest(release.Xml());
        EXPECT_EQ(first.ReadUntilClosed(), Bytes(ResponseXml("200", "发卡成功", 2)));
        Client third(port);
        third.SendRequest(ReadCardXml());
        EXPECT_EQ(third.ReadUntilClosed(), Bytes(ResponseXml("200", "读卡成功", 2)));
    }
}

// Shifted times, references in values and a comment among the operands, seen where they end up:
// the encoder's state and the issued-card record.
TEST(ServiceE2E, CarriesRequestValuesToEncoderAndRecord) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port, {"DelayMinutes=30", "DelayMinutes2=15", "SaveDoorlockRecord=1"}));
    program.MakeDatabase();
    program.Start(port);

    {
        SCOPED_TRACE("check-in and check-out shifts, character and entity references");
        const std::string request = IssueXmlWithRawRoom("&#65;&#x42;&amp;&#8364;");
        EXPECT_EQ(Exchange(port, request), ResponseXml("200", "发卡成功", 1));
        EXPECT_EQ(SimValue(program, "ValidUntil"), "202612171215");
        EXPECT_EQ(LastWrittenRoom(program), "AB&&#8364;");
        const auto rows = program.Rows("select RoomNo, LastCheckInTime, CheckInTime, CheckOutTime "
                                       "from T_IssueCardRecord");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], (std::vector<std::string>{"0001AB&&#8364;", "2026-12-15 13:30:00.000",
                                                     "2026-12-15 13:30:00.000", "2026-12-17 12:15:00.000"}));
    }
    {
        SCOPED_TRACE("a control character by reference fails the request");
        ASSERT_TRUE(program.WaitForLogEntry(G("完成一次操作"), 1));
        const auto before = program.LogTexts().size();
        const std::string request = IssueXmlWithRawRoom("0101&#0;9999");
        Client client(port);
        client.SendRequest(request);
        EXPECT_EQ(client.ReadUntilClosed(), std::string());
        EXPECT_EQ(Since(program.LogTexts(), before),
                  (std::vector<std::string>{G("收到消息: ") + "\r\n" + request, G("执行操作->"),
                                            G("请求无效: 第4项含有控制字符(代码0)"),
                                            G("请求失败，不作应答: Operand 4 holds control character 0")}));
        EXPECT_EQ(LastWrittenRoom(program), "AB&&#8364;");
        EXPECT_EQ(program.Rows("select count(*) from T_IssueCardRecord"),
                  (std::vector<std::vector<std::string>>{{"1"}}));
    }
    {
        SCOPED_TRACE("a comment takes an operand position");
        IssueRequest issue;
        issue.Room = "0307";
        std::string xml = issue.Xml();
        xml.replace(xml.find("<RequestID></RequestID>"), 23, "");
        std::string commented = xml;
        commented.insert(commented.find("<RegisterId>"), "<!--PMS 7.2-->");

        EXPECT_EQ(Exchange(port, commented), ResponseXml("200", "发卡成功", 2));
        EXPECT_EQ(LastWrittenRoom(program), "0307");

        // Without the comment every operand moves up one place: no answer.
        ASSERT_TRUE(program.WaitForLogEntry(G("完成一次操作"), 2));
        const auto before = program.LogTexts().size();
        Client client(port);
        client.SendRequest(xml);
        EXPECT_EQ(client.ReadUntilClosed(), std::string());
        EXPECT_EQ(Since(program.LogTexts(), before),
                  (std::vector<std::string>{
                      G("收到消息: ") + "\r\n" + xml, G("执行操作->"),
                      G("请求失败，不作应答: '14:00:00 2026-12-17' is not a valid date and time")}));
    }
    {
        SCOPED_TRACE("a guest name with a tab and a line break is taken and stored as written");
        IssueRequest issue;
        issue.Room = "0209";
        issue.Guest = "GUESTTEXT";
        std::string xml = issue.Xml();
        xml.replace(xml.find("GUESTTEXT"), 9, "Zhang&#9;San&#13;&#10;");
        EXPECT_EQ(Exchange(port, xml), ResponseXml("200", "发卡成功", 3));
        EXPECT_EQ(LastWrittenRoom(program), "0209");
        EXPECT_EQ(program.Rows("select GuestName from T_IssueCardRecord where RoomNo = '00010209'"),
                  (std::vector<std::vector<std::string>>{{"Zhang\tSan\r\n"}}));
    }
}

TEST(ServiceE2E, ListensOnPortWrittenInHex) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", port);
    program.WriteIni("[DoorlockOption]\r\nHotelId=1001\r\n[SysOption]\r\nDoorlockPortNo=" + std::string(hex) +
                     "\r\n");
    program.Start(port);
    EXPECT_EQ(Exchange(port, ReadCardXml()), kReadFailed);
}

class ServiceE2EStopTest : public ::testing::TestWithParam<int> {};

TEST_P(ServiceE2EStopTest, EndsInOrderOnSignal) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.Start(port);
    EXPECT_EQ(Exchange(port, ReadCardXml()), kReadFailed);
    program.WaitForLogEntry(G("完成一次操作"));

    EXPECT_EQ(program.Stop(GetParam()), 0);
    ExpectLogIntact(program);
    const auto texts = program.LogTexts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], G("完成一次操作"));
    EXPECT_EQ(texts.back(), G("门锁接口程序停止, 退出代码 0"));
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceE2EStopTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto &info) {
                             return info.param == SIGTERM ? "Term" : info.param == SIGINT ? "Int" : "Hup";
                         });

// A port held by someone else: the error box is shown, the program runs on without a server, and
// SIGTERM still ends it cleanly while the box is open.
TEST(ServiceE2E, PortInUseKeepsRunningAndStopsOnSigterm) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);

    ProgramRunner program;
    program.WriteIni(OptionIni(port));
    program.Start(0);
    const std::string message = "Could not bind socket. Address and port are already in use.";
    EXPECT_TRUE(WaitUntil([&] { return program.Stderr().find(message) != std::string::npos; }))
        << program.Stderr();
    EXPECT_TRUE(program.Running());

    EXPECT_EQ(program.Stop(SIGTERM), 0);
    ::close(holder);
}

// The card is written by the time SIGTERM is handled: its answer must still reach the PMS.
TEST(ServiceE2E, AnswerUnderWayIsSentBeforeExit) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.Start(port);

    Client client(port);
    client.SendRequest(IssueRequest().Xml());
    // The write has begun once the operation is logged; it then takes two seconds.
    ASSERT_TRUE(program.WaitForLogEntry(G("执行操作->")));
    ::kill(program.Pid(), SIGTERM);

    EXPECT_EQ(client.ReadResponse(), ResponseXml("200", "发卡成功", 1));
    EXPECT_EQ(program.WaitExit(30s), 0);
    EXPECT_EQ(SimValue(program, "Card"), "guest");
}

// Requests on several connections queued on the encoder outlast the server's bounded stop: the ones
// under way are written and answered, the rest are refused before the encoder and answered as
// failed. Nothing is written without an answer, and the program still ends with 0.
TEST(ServiceE2E, StopsWithCardWritesQueued) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.Start(port);

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        IssueRequest issue;
        issue.Room = "02" + std::to_string(i);
        clients.back()->SendRequest(issue.Xml());
    }
    ASSERT_TRUE(program.WaitForLogEntry(G("执行操作->"), 4));
    ::kill(program.Pid(), SIGTERM);

    std::size_t succeeded = 0, refused = 0;
    for (auto &client : clients) {
        const auto answer = client->ReadResponse(30s);
        ASSERT_TRUE(answer) << "a request without an answer";
        (ResponseField(answer, "ResultCode") == "200" ? succeeded : refused) += 1;
    }
    EXPECT_EQ(program.WaitExit(30s), 0) << program.Stderr();
    ExpectLogIntact(program);
    // Every card the encoder wrote is answered and logged, the one that outlived the server's stop
    // too; what waited behind it never reached the encoder.
    const auto written =
        static_cast<std::size_t>(std::stoi(SimValue(program, "NextCardNo"), nullptr, 16) - 1);
    const auto texts = program.LogTexts();
    std::size_t logged = 0;
    for (const auto &text : texts)
        logged += text.rfind(G("发卡成功,卡号为:"), 0) == 0 ? 1 : 0;
    EXPECT_EQ(succeeded, written);
    EXPECT_EQ(logged, written);
    EXPECT_GE(refused, 1u);
    EXPECT_EQ(Count(texts, G("发卡失败程序正在退出")), refused);
    // The settings file is replaced whole at each save, also when the end comes mid-write.
    EXPECT_EQ(program.IniValue("HotelId"), "1001");
    EXPECT_FALSE(program.IniValue("CurrentCardNo").empty());
}

TEST(ServiceE2E, MissingEncoderLibraryStopsTheStart) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    std::filesystem::remove(program.File("libk9rf.so"));

    program.Start(0);
    const auto status = program.WaitExit(30s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(program.Stderr().find("libk9rf.so"), std::string::npos) << program.Stderr();
    // Before anything else: not even the log is begun.
    EXPECT_EQ(program.LogBytes(), "");
}

// A veth pair into a namespace of the test's own, addressed inside 198.18.0.0/15. Removed again
// on every way out.
class NetworkNamespace {
public:
    NetworkNamespace() {
        const int pid = static_cast<int>(::getpid());
        name_ = "dl-e2e-" + std::to_string(pid);
        hostLink_ = "dle" + std::to_string(pid) + "h";
        const std::string innerLink = "dle" + std::to_string(pid) + "n";
        // A /30 of our own, so that parallel runs do not meet.
        const int block = (pid % 16384) * 4;
        const std::string prefix = "198.18." + std::to_string(block / 256) + ".";
        HostAddress = prefix + std::to_string(block % 256 + 1);
        InnerAddress = prefix + std::to_string(block % 256 + 2);

        created_ = Run("ip netns add " + name_);
        ready_ = created_ && Run("ip link add " + hostLink_ + " type veth peer name " + innerLink) &&
                 Run("ip link set " + innerLink + " netns " + name_) &&
                 Run("ip addr add " + HostAddress + "/30 dev " + hostLink_) &&
                 Run("ip link set " + hostLink_ + " up") &&
                 Run(Inside("ip addr add " + InnerAddress + "/30 dev " + innerLink)) &&
                 Run(Inside("ip link set " + innerLink + " up")) && Run(Inside("ip link set lo up"));
    }
    ~NetworkNamespace() {
        Run("ip link del " + hostLink_);
        if (created_)
            Run("ip netns del " + name_);
    }
    NetworkNamespace(const NetworkNamespace &) = delete;
    NetworkNamespace &operator=(const NetworkNamespace &) = delete;

    bool Ready() const { return ready_; }
    std::string Inside(const std::string &command) const { return "ip netns exec " + name_ + " " + command; }

    // The exit status of a shell command.
    static int Status(const std::string &command) {
        const int status = std::system((command + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string HostAddress;
    std::string InnerAddress;

private:
    static bool Run(const std::string &command) { return Status(command) == 0; }

    std::string name_;
    std::string hostLink_;
    bool created_ = false;
    bool ready_ = false;
};

TEST(ServiceE2E, ServesOtherHostsOnlyWhenNamedPmsServer) {
    NetworkNamespace ns;
    if (!ns.Ready())
        GTEST_SKIP() << "cannot make a network namespace here (needs root and iproute2)";

    struct PeerCase {
        const char *name;
        std::vector<std::string> doorlockLines;
        int exitStatus; // of doorlock-request: 0 answered 200, 2 no answer
        bool refusalLogged;
    };
    const std::vector<PeerCase> cases = {
        {"DefaultSettings", {}, 2, true},
        {"PmsServerIsThePeer", {"PmsServer=" + ns.InnerAddress}, 0, false},
    };
    for (const auto &peerCase : cases) {
        SCOPED_TRACE(peerCase.name);
        ProgramRunner program;
        const auto port = FreeLoopbackPort();
        program.WriteIni(OptionIni(port, peerCase.doorlockLines));
        program.Sim("place guest 1001");
        program.Start(port);

        // A stranger that keeps trying is logged once, not once per try.
        const std::string tool = (BinDir() / "doorlock-request").string();
        const std::size_t tries = peerCase.refusalLogged ? 5 : 1;
        for (std::size_t i = 0; i < tries; ++i)
            EXPECT_EQ(
                NetworkNamespace::Status(ns.Inside("'" + tool + "' --host " + ns.HostAddress + " --port " +
                                                   std::to_string(port) + " --timeout 10 read")),
                peerCase.exitStatus);
        // The answer goes out before the request's last log lines.
        if (!peerCase.refusalLogged)
            program.WaitForLogEntry(G("完成一次操作"));
        const auto entries = program.LogTexts();
        EXPECT_EQ(Count(entries, G("拒绝连接: ") + ns.InnerAddress), peerCase.refusalLogged ? 1u : 0u);
        EXPECT_EQ(Count(entries, G("完成一次操作")), peerCase.refusalLogged ? 0u : 1u);
        EXPECT_EQ(program.Stop(SIGTERM), 0);
    }
}

} // namespace
