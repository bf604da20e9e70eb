// The loopback endpoint for hotel IT, served from a Qt event loop as in the program, asked over a
// real socket from another thread.

#include "MonitoringServer.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "HealthJson.h"
#include "HttpGet.h"
#include "MetricsText.h"
#include "ServiceStatus.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Qt allows one QCoreApplication per process, so the first call creates it and later calls return
// the same object. argc and argv are static because Qt keeps referring to them, and the object is
// never deleted, which keeps it out of static destruction.
QCoreApplication &Application() {
    static int argc = 1;
    static char name[] = "doorlock_monitoring_server_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *application = new QCoreApplication(argc, argv);
    return *application;
}

// Runs a blocking request on its own thread while this one serves.
std::optional<HttpReply> Ask(std::uint16_t port, const std::string &method, const std::string &path,
                             const std::string &address = "127.0.0.1") {
    // The server lives on the calling thread and needs its event loop, so a blocking request made
    // here would wait for itself. The lambda copies its arguments, and the 10 second limit on the
    // request also ends the loop below.
    auto reply =
        std::async(std::launch::async, [=] { return HttpRequest(address, port, method, path, 10s); });
    // Checks without waiting whether the reply is there, then lets Qt work for up to 10 ms.
    // processEvents returns early when nothing is pending, so the loop turns until the request
    // thread is done.
    while (reply.wait_for(0ms) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return reply.get();
}

class MonitoringServerTest : public GlobalsFixture {
protected:
    // The application object has to exist before a test creates a server, whose sockets depend on
    // Qt's event handling.
    void SetUp() override {
        Application();
        GlobalsFixture::SetUp();
        status_ = std::make_shared<TServiceStatus>();
        // A store in use and a listening server form the healthy state from which the tests
        // depart.
        status_->SetRecordStore("/desk/Client.mdb", true);
        status_->SetServer(true, 8886);
    }

    // Shared with the server under test. Tests change it after the server is built, and the next
    // reply has to show the change.
    std::shared_ptr<TServiceStatus> status_;
};

TEST_F(MonitoringServerTest, HealthFollowsTheServerAndTheStore) {
    TMonitoringServer server(status_);
    // Port 0 lets the system choose, and Port() tells which one it was, so test runs do not
    // collide on a fixed number.
    server.Listen(0);
    ASSERT_NE(server.Port(), 0);

    // The steps build on each other, as the status is not reset between them. The store works
    // again before the last step, so its 503 comes from the server not listening alone.
    struct Step {
        const char *name;
        std::function<void()> change;
        int status;
    } steps[] = {
        {"before the store's first operation", [] {}, 200},
        {"store worked", [&] { status_->StoreWorked(); }, 200},
        {"store failed", [&] { status_->StoreFailed(); }, 503},
        {"store works again", [&] { status_->StoreWorked(); }, 200},
        {"server not listening", [&] { status_->SetServer(false, 8886); }, 503},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const auto reply = Ask(server.Port(), "GET", "/health");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Status, step.status);
        EXPECT_EQ(reply->ContentType, "application/json");
        // The snapshot is taken after the reply. The two texts can be equal because nothing
        // changes the status between answering and rendering.
        EXPECT_EQ(reply->Body, RenderHealth(status_->Snapshot()));
    }
}

TEST_F(MonitoringServerTest, MetricsAreThePrometheusTextOfTheStatus) {
    TMonitoringServer server(status_);
    server.Listen(0);
    status_->CardWriteDone(true);
    // The encoder's message goes in as GBK, hence the conversion of the UTF-8 literal.
    status_->EncoderAnswered(TEncoderCall::Write, 0, gbk::FromUtf8("成功！"));
    const auto reply = Ask(server.Port(), "GET", "/metrics");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 200);
    EXPECT_EQ(reply->ContentType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(reply->Body, RenderMetrics(status_->Snapshot()));
    EXPECT_NE(reply->Body.find("doorlock_card_writes_total{result=\"written\"} 1\n"), std::string::npos);

    // Nothing else is served.
    for (const auto &[method, path] : {std::pair{"GET", "/"}, std::pair{"GET", "/metrics/x"},
                                       std::pair{"GET", "/healthz"}, std::pair{"POST", "/metrics"}}) {
        SCOPED_TRACE(std::string(method) + " " + path);
        // /metrics/x and /healthz show that paths must match in full, not by prefix. A POST to a
        // known path also gets 404.
        const auto other = Ask(server.Port(), method, path);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->Status, 404);
    }
}

TEST_F(MonitoringServerTest, ListensOnLoopbackOnly) {
    TMonitoringServer server(status_);
    server.Listen(0);
    EXPECT_EQ(ListeningAddresses(server.Port()), std::vector<std::string>{"127.0.0.1"});
    // Another loopback address reaches a socket bound to every address, but not this one.
    EXPECT_FALSE(Ask(server.Port(), "GET", "/health", "127.0.0.2"));
    // Shows that the server is still answering, so the missing reply just before was due to the
    // address and not to a dead server.
    EXPECT_TRUE(Ask(server.Port(), "GET", "/health", "127.0.0.1"));
}

// A socket listening on 127.0.0.1, held for as long as the object lives.
struct HeldPort {
    HeldPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one at bind, which is read back into port
        // below.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // EXPECT, as the fatal ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), length), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd); }
    int fd = -1;
    std::uint16_t port = 0;
};

TEST_F(MonitoringServerTest, TheSettingStartsItOrSaysWhyNot) {
    HeldPort taken;
    const std::uint16_t free = FreeLoopbackPort();
    // Zero, a missing key and text that is no number all leave monitoring off silently, whereas a
    // number outside the range is logged with its value. The taken case is written in lower case:
    // its expected log line appears only if section and key are found regardless of case.
    struct Case {
        const char *name;
        std::string ini;
        bool serving;
        std::string logged; // the whole log line, UTF-8; empty: none
    } cases[] = {
        {"no section", "[SysOption]\r\nDoorlockPortNo=8886\r\n", false, ""},
        {"no key", "[Monitoring]\r\nOther=1\r\n", false, ""},
        {"port 0", "[Monitoring]\r\nPort=0\r\n", false, ""},
        {"not a number", "[Monitoring]\r\nPort=metrics\r\n", false, ""},
        {"beyond the port range", "[Monitoring]\r\nPort=65536\r\n", false,
         "监控端口无效([Monitoring] Port=65536)，监控服务未启动"},
        {"negative", "[Monitoring]\r\nPort=-5\r\n", false,
         "监控端口无效([Monitoring] Port=-5)，监控服务未启动"},
        {"taken", "[monitoring]\r\nport=" + std::to_string(taken.port) + "\r\n", false,
         "监控服务无法在127.0.0.1:" + std::to_string(taken.port) +
             "监听([Monitoring] Port): The bound address is already in use"},
        {"free", "[Monitoring]\r\nPort=" + std::to_string(free) + "\r\n", true,
         "监控服务已在127.0.0.1:" + std::to_string(free) + "启动"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so the log compared below holds this case's lines alone.
        WriteFileBytes(logPath_, "");
        WriteFileBytes(iniPath_, c.ini);
        // The server is destroyed at the end of each pass, which frees its port before the check
        // after the loop uses the same number.
        const auto server = StartMonitoring(iniPath_, status_);
        EXPECT_EQ(server != nullptr, c.serving);
        const auto log = LogTexts();
        if (c.logged.empty())
            EXPECT_TRUE(log.empty());
        else
            EXPECT_EQ(log, std::vector<std::string>{gbk::FromUtf8(c.logged)});
        if (server) {
            EXPECT_EQ(server->Port(), free);
            const auto reply = Ask(free, "GET", "/health");
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->Status, 200);
        }
    }
    // Without a status there is nothing to serve.
    WriteFileBytes(iniPath_, "[Monitoring]\r\nPort=" + std::to_string(free) + "\r\n");
    // The file names a usable port, so the null status is the one reason left for getting no
    // server.
    EXPECT_EQ(StartMonitoring(iniPath_, nullptr), nullptr);
}

} // namespace
