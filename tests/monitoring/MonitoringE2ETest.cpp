// /health and /metrics of the real program, started with [Monitoring] Port in its Option.ini and
// read over loopback as hotel IT's tools would, the PMS sending its requests meanwhile.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "HttpGet.h"
#include "ProgramRunner.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's log is compared as GBK bytes, while the literals in this source are UTF-8, so each
// expected log text passes through here first.
std::string G(std::string_view utf8) {
    return gbk::FromUtf8(utf8);
}

// A plain substring search, not anchored to a line start. Callers that need a whole number must
// put the character following it into the part, as the samples ending in a newline do.
bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Appended to what OptionIni returns, so that text has to end its last line for the header to
// begin a new one.
std::string MonitoringSection(std::uint16_t port) {
    return "[Monitoring]\r\nPort=" + std::to_string(port) + "\r\n";
}

// Prometheus's own checker on an exposition: its exit status and what it said.
std::pair<int, std::string> Promtool(const ProgramRunner &program, const std::string &exposition) {
    // popen in mode "r" gives only the reading end of the command, so the exposition reaches
    // promtool's stdin through a file that the shell redirects.
    const std::string input = program.File("metrics.txt");
    WriteFileBytes(input, exposition);
    // stderr is merged into stdout because complaints printed there have to reach the returned
    // text, which the caller expects to be empty.
    const std::string command = std::string(DOORLOCK_PROMTOOL) + " check metrics < '" + input + "' 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {-1, "cannot run " + command};
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    // pclose returns a wait status, not an exit code. Death by a signal becomes -1, and a promtool
    // the shell cannot find shows up as 127, so neither passes for success.
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The local IPv4 addresses other than loopback ones.
std::vector<std::string> OtherLocalAddresses() {
    std::vector<std::string> addresses;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        // Interfaces without an address have a null ifa_addr, and the cast to sockaddr_in below is
        // valid only for the AF_INET family.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(entry->ifa_addr)->sin_addr, text, sizeof text);
        if (std::string(text).rfind("127.", 0) != 0)
            addresses.push_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

// Polls until a request gets a reply. Any HTTP status ends the wait, a 503 too, so callers check
// the status themselves. If WaitUntil gives up, the result is empty.
std::optional<HttpReply> WaitForEndpoint(std::uint16_t port) {
    std::optional<HttpReply> reply;
    WaitUntil([&] { return (reply = HttpGet(port, "/health")).has_value(); });
    return reply;
}

TEST(MonitoringE2E, HealthAndMetricsFollowTheCardsAndTheRecordStore) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    const auto monitoring = FreeLoopbackPort();
    // Both ports have to be in Option.ini before Start, as that is where the program gets them.
    program.WriteIni(OptionIni(port, {"SaveDoorlockRecord=1"}) + MonitoringSection(monitoring));
    program.MakeDatabase();
    program.SetSim({{"Card", "blank"}, {"NextCardNo", "00000100"}});
    program.Start(port);
    // The start of the store's JSON object. The tests append different tails to it, so description
    // and state are matched as one piece.
    const std::string store = "\"description\":\"SQLite " + program.File("Client.mdb") + "\"";

    auto health = WaitForEndpoint(monitoring);
    // ASSERT instead of EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(health) << program.Stderr();
    EXPECT_EQ(health->Status, 200) << health->Body;
    EXPECT_EQ(health->ContentType, "application/json");
    EXPECT_TRUE(Contains(health->Body, "\"status\":\"ok\"")) << health->Body;
    EXPECT_TRUE(
        Contains(health->Body, "\"server\":{\"listening\":true,\"port\":" + std::to_string(port) + "}"))
        << health->Body;
    EXPECT_TRUE(Contains(health->Body, store + ",\"inUse\":true,\"lastOperationWorked\":true"))
        << health->Body;
    EXPECT_TRUE(program.WaitForLogEntry(G("监控服务已在127.0.0.1:" + std::to_string(monitoring) + "启动")));
    // The PMS port and this one, nothing more.
    EXPECT_EQ(ListeningSocketsOf(program.Pid()), 2u);

    // A card written for the PMS over loopback.
    EXPECT_EQ(ResponseField(Exchange(port, IssueRequest().Xml()), "ResultCode"), "200");
    // Exchange has returned the PMS answer by now, so the request is already counted. The exact
    // counts of 1 hold because this program instance has served no other request.
    auto metrics = HttpGet(monitoring, "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->Status, 200);
    EXPECT_EQ(metrics->ContentType, "text/plain; version=0.0.4; charset=utf-8");
    // Each sample ends with its newline, so a value of 1 cannot match 10. Histogram buckets are
    // cumulative: 0 at le="2" with 1 at le="+Inf" means the single request took longer than two
    // seconds.
    for (const char *sample : {
             "doorlock_card_writes_total{result=\"written\"} 1\n",
             "doorlock_card_writes_total{result=\"failed\"} 0\n",
             "doorlock_requests_total{kind=\"IssueCard\",result=\"200\"} 1\n",
             "doorlock_encoder_last_result_code 0\n",
             "doorlock_record_store_up 1\n",
             "doorlock_server_listening 1\n",
             // The answer waited the encoder's two seconds.
             "doorlock_request_duration_seconds_bucket{le=\"2\"} 0\n",
             "doorlock_request_duration_seconds_bucket{le=\"+Inf\"} 1\n",
             "doorlock_request_duration_seconds_count 1\n",
         })
        EXPECT_TRUE(Contains(metrics->Body, sample)) << sample << metrics->Body;
    health = HttpGet(monitoring, "/health");
    ASSERT_TRUE(health);
    // The encoder's message is compared without G, since the JSON body is UTF-8, unlike the log.
    EXPECT_TRUE(Contains(health->Body, "\"encoder\":{\"lastResult\":\"成功！\",\"lastCode\":0}"))
        << health->Body;
    EXPECT_TRUE(Contains(health->Body, "\"today\":{\"cardsWritten\":1,\"cardsFailed\":0}")) << health->Body;

    // Client.mdb made unusable: the card is still written and answered, and hotel IT hears of it.
    const std::string db = program.File("Client.mdb");
    // The rename alone changes nothing in /health, which reports how the last store operation
    // went. The card issued next makes the program touch the store and notice.
    fs::rename(db, db + ".away");
    IssueRequest second;
    second.Room = "02";
    EXPECT_EQ(ResponseField(Exchange(port, second.Xml()), "ResultCode"), "200");
    health = HttpGet(monitoring, "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->Status, 503) << health->Body;
    EXPECT_TRUE(Contains(health->Body, "\"status\":\"failing\"")) << health->Body;
    EXPECT_TRUE(Contains(health->Body, store + ",\"inUse\":true,\"lastOperationWorked\":false"))
        << health->Body;

    metrics = HttpGet(monitoring, "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_TRUE(Contains(metrics->Body, "doorlock_record_store_up 0\n")) << metrics->Body;
    // The card's own record, and the spool's first try to hand it on, may each count.
    EXPECT_TRUE(Contains(metrics->Body, "doorlock_record_store_failures_total ")) << metrics->Body;
    // Together with the check above, this accepts any count but zero: 1 and 2 both pass. The space
    // before the 0 keeps a value such as 10 from matching.
    EXPECT_FALSE(Contains(metrics->Body, "doorlock_record_store_failures_total 0\n")) << metrics->Body;
    // The second card counts as written although its record could not be stored: card writes and
    // store failures are separate counters.
    EXPECT_TRUE(Contains(metrics->Body, "doorlock_card_writes_total{result=\"written\"} 2\n"))
        << metrics->Body;
    // The exposition checked here is the one from the failing state, with nonzero failure counters
    // and two issued cards. Exit status 0 is not enough: promtool must also print nothing.
    const auto [status, said] = Promtool(program, metrics->Body);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "") << said;

    // Usable again: healthy with the next operation.
    fs::rename(db + ".away", db);
    IssueRequest third;
    third.Room = "03";
    // This request is the store operation that turns the state back to working, so /health may be
    // asked only after it.
    EXPECT_EQ(ResponseField(Exchange(port, third.Xml()), "ResultCode"), "200");
    health = HttpGet(monitoring, "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->Status, 200) << health->Body;
    // Three cards, including the one written while the database was away.
    EXPECT_TRUE(Contains(health->Body, "\"today\":{\"cardsWritten\":3,\"cardsFailed\":0}")) << health->Body;

    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

TEST(MonitoringE2E, TheEndpointAnswersOnLoopbackOnly) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    const auto monitoring = FreeLoopbackPort();
    program.WriteIni(OptionIni(port) + MonitoringSection(monitoring));
    program.Start(port);
    ASSERT_TRUE(WaitForEndpoint(monitoring)) << program.Stderr();

    // The whole list is compared, so a second listener on another address, IPv6 included if the
    // helper reports it, would fail the test.
    EXPECT_EQ(ListeningAddresses(monitoring), std::vector<std::string>{"127.0.0.1"});
    auto elsewhere = OtherLocalAddresses();
    elsewhere.push_back("127.0.0.2"); // reaches any socket bound to every address
    for (const auto &address : elsewhere) {
        SCOPED_TRACE(address);
        // An empty optional means that no reply came. A reply of any status, even an error, would
        // fail here.
        EXPECT_FALSE(HttpRequest(address, monitoring, "GET", "/health"));
    }
    // Records are off: a missing Client.mdb is no reason to call the desk unhealthy.
    const auto health = HttpGet(monitoring, "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->Status, 200) << health->Body;
    // lastOperationWorked is false here as in the 503 case of the first test, yet the status is
    // 200. The difference is inUse: a store that is not in use does not count against health.
    EXPECT_TRUE(Contains(health->Body, "\"inUse\":false,\"lastOperationWorked\":false")) << health->Body;
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

TEST(MonitoringE2E, ATakenMonitoringPortIsLoggedAndThePmsIsStillServed) {
    // Something else listens on the monitoring port on loopback.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero initialisation leaves sin_port at 0, so bind lets the kernel choose a port. getsockname
    // then reads back which one, and the socket stays open until the program has stopped, keeping
    // the port occupied throughout.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ::getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length);
    const std::uint16_t monitoring = ntohs(address.sin_port);

    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port) + MonitoringSection(monitoring));
    program.SetSim({{"Card", "none"}});
    program.Start(port);
    // The reason after the colon is Qt's own text, in the language of Qt's translation.
    const std::string failure =
        G("监控服务无法在127.0.0.1:" + std::to_string(monitoring) + "监听([Monitoring] Port): ");
    // Only the part up to the colon is compared. The size must be strictly greater, so a line that
    // breaks off without giving a reason does not match.
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto &text : program.LogTexts())
            if (text.size() > failure.size() && text.compare(0, failure.size(), failure) == 0)
                return true;
        return false;
    }));
    // With no card on the simulated encoder a read is answered with 500. That failure is the
    // expected answer, and it shows the PMS port working without the monitoring one.
    EXPECT_EQ(Exchange(port, ReadCardXml()), ResponseXml("500", "读卡失败", 0));
    EXPECT_TRUE(program.Running());
    // The one socket is the PMS port. The holder belongs to the test process and is not counted.
    EXPECT_EQ(ListeningSocketsOf(program.Pid()), 1u);
    EXPECT_EQ(program.Stop(SIGTERM), 0);
    ::close(holder);
}

// Without the setting the program is the one it always was: no socket, no log line of its own.
// The sockets a process holds.
std::size_t SocketsOf(int pid) {
    // Links in /proc/<pid>/fd read "socket:[inode]" for sockets. Connected ones count too, not
    // just listeners. A descriptor closed between listing and reading gives an empty path and adds
    // 0.
    std::size_t count = 0;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        count += fs::read_symlink(entry.path(), error).string().rfind("socket:[", 0) == 0 ? 1 : 0;
    return count;
}

// More connections to the endpoint than the program has descriptors, sending nothing: the endpoint
// holds no more than its bound, the PMS is served meanwhile, and /health still answers.
TEST(MonitoringE2E, FloodedEndpointLeavesThePmsServed) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    const auto monitoring = FreeLoopbackPort();
    program.WriteIni(OptionIni(port) + MonitoringSection(monitoring));
    // Set before Start so that it applies to the new process. With 256 descriptors, holding all
    // 600 connections would leave none for the PMS.
    program.SetDescriptorLimit(256, 256);
    program.Start(port);
    ASSERT_TRUE(WaitForEndpoint(monitoring)) << program.Stderr();
    // The baseline is taken once the endpoint is up and before the flood, so later growth comes
    // from connections.
    const std::size_t before = SocketsOf(program.Pid());

    IdleConnections flood(monitoring, 600);
    ASSERT_EQ(flood.Count(), 600u);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ResponseField(Exchange(port, ReadCardXml()), "ResultCode"), "500");
        std::optional<HttpReply> health;
        // Retried, because a single attempt may go unanswered while idle connections crowd the
        // endpoint. The guard below avoids reading an empty reply if all attempts fail.
        EXPECT_TRUE(WaitUntil([&] { return (health = HttpGet(monitoring, "/health")).has_value(); }));
        if (health) {
            EXPECT_EQ(health->Status, 200);
        }
        // A ceiling relative to the baseline: with 6 sockets before, up to 24 pass, far from the
        // 600 connections opened.
        EXPECT_LE(SocketsOf(program.Pid()), before + 16 + 2);
        // The pauses spread the five rounds over at least a second, so the bound is checked over
        // time and not just at the first rush.
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(program.Running());
    flood.Close();
    EXPECT_EQ(program.Stop(SIGTERM), 0) << program.Stderr();
}

TEST(MonitoringE2E, WithoutTheSettingNothingIsServed) {
    // A missing section and an explicit port 0 must behave alike. Each pass starts its own
    // program.
    for (const std::string &section : {std::string(), std::string("[Monitoring]\r\nPort=0\r\n")}) {
        SCOPED_TRACE(section);
        ProgramRunner program;
        const auto port = FreeLoopbackPort();
        program.WriteIni(OptionIni(port) + section);
        program.SetSim({{"Card", "none"}});
        program.Start(port);
        // The PMS answer comes first: it proves the program is up, so the single listening socket
        // counted next is not the result of looking too early.
        EXPECT_EQ(Exchange(port, ReadCardXml()), ResponseXml("500", "读卡失败", 0));
        EXPECT_EQ(ListeningSocketsOf(program.Pid()), 1u);
        EXPECT_EQ(program.Stop(SIGTERM), 0);
        // Read after Stop, so lines written during shutdown are covered as well.
        for (const auto &entry : program.LogTexts())
            EXPECT_FALSE(Contains(entry, G("监控"))) << entry;
    }
}

} // namespace
