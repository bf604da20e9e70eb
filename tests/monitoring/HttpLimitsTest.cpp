// What the loopback endpoint costs, whatever its clients do: the request size, the number of
// connections and the idle time are bounded, and a connection ends after the answer when the client
// asks. Served from a Qt event loop as in the program, asked over real sockets from other threads.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QHostAddress>

#include <gtest/gtest.h>

#include "HealthJson.h"
#include "HttpServer.h"
#include "MetricsText.h"
#include "MonitoringServer.h"
#include "ServiceStatus.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

QCoreApplication &Application() {
    static int argc = 1;
    static char name[] = "doorlock_http_limits_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *application = new QCoreApplication(argc, argv);
    return *application;
}

// Runs call on a thread of its own while this one serves.
template <typename Call> auto WhileServing(Call call) {
    auto result = std::async(std::launch::async, call);
    while (result.wait_for(0ms) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return result.get();
}

// A monitoring tool's end of one connection, byte by byte.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool Connected() const { return connected_; }
    bool Send(const std::string &bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // What comes until the server closes the connection or the wait ends.
    std::string Read(std::chrono::milliseconds wait) {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return bytes;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                return bytes;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // One whole answer: the head and the body it announces. What came after it is kept for the next.
    std::string ReadAnswer(std::chrono::milliseconds wait = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto head = pending_.find("\r\n\r\n");
            if (head != std::string::npos) {
                const auto at = pending_.find("Content-Length: ");
                const std::size_t length = at < head ? std::stoul(pending_.substr(at + 16)) : 0;
                if (pending_.size() >= head + 4 + length) {
                    const std::string answer = pending_.substr(0, head + 4 + length);
                    pending_.erase(0, answer.size());
                    return answer;
                }
            }
            if (closed_)
                break;
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                closed_ = true;
            else
                pending_.append(buffer, static_cast<std::size_t>(n));
        }
        return std::exchange(pending_, {});
    }
    // The server closed the connection (a FIN or a reset), after at most that wait.
    bool Closed(std::chrono::milliseconds wait = 15s) {
        Read(wait);
        return closed_;
    }
    int Fd() const { return fd_; }

private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string pending_;
};

std::string Get(const std::string &path, const std::string &version = "HTTP/1.1",
                const std::string &headers = "") {
    return "GET " + path + " " + version + "\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

std::string Answer(const std::string &status, const std::string &type, const std::string &body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/x-empty\r\nContent-Length: 0\r\n\r\n";

class HttpLimitsTest : public GlobalsFixture {
protected:
    void SetUp() override {
        Application();
        GlobalsFixture::SetUp();
        status_ = std::make_shared<TServiceStatus>();
        status_->SetRecordStore("/desk/Client.mdb", true);
        status_->SetServer(true, 8886);
        server_ = std::make_unique<TMonitoringServer>(status_);
        server_->Listen(0);
        port_ = server_->Port();
    }
    void TearDown() override {
        server_.reset();
        GlobalsFixture::TearDown();
    }

    std::string Health() const {
        return Answer("200 OK", "application/json", RenderHealth(status_->Snapshot()));
    }

    std::shared_ptr<TServiceStatus> status_;
    std::unique_ptr<TMonitoringServer> server_;
    std::uint16_t port_ = 0;
};

// The answers hotel IT's tools already read, byte for byte as they were.
TEST_F(HttpLimitsTest, AnswersKeepTheirBytes) {
    struct Case {
        std::string request;
        std::function<std::string()> answer;
    } cases[] = {
        {Get("/health", "HTTP/1.1", "Connection: close\r\n"), [&] { return Health(); }},
        {Get("/metrics", "HTTP/1.1", "Connection: close\r\n"),
         [&] { return Answer("200 OK", kMetricsContentType, RenderMetrics(status_->Snapshot())); }},
        {Get("/health?verbose=1", "HTTP/1.1", "Connection: close\r\n"), [&] { return Health(); }},
        {Get("/", "HTTP/1.1", "Connection: close\r\n"), [] { return kNotFound; }},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
         [] { return kNotFound; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        const std::string bytes = WhileServing([&] {
            RawClient client(port_);
            client.Send(c.request);
            return client.Read(10s);
        });
        EXPECT_EQ(bytes, c.answer());
    }
}

// Connection: close and HTTP/1.0 end the connection after the answer; otherwise it carries the
// next request.
TEST_F(HttpLimitsTest, ConnectionEndsAfterTheAnswerWhenAsked) {
    struct Case {
        const char *name;
        std::string request;
        bool closes;
    } cases[] = {
        {"HTTP/1.1 asking to close", Get("/health", "HTTP/1.1", "Connection: close\r\n"), true},
        {"HTTP/1.1 asking to close among others", Get("/health", "HTTP/1.1", "Connection: TE, Close\r\n"),
         true},
        {"HTTP/1.0", Get("/health", "HTTP/1.0"), true},
        {"HTTP/1.0 asking to keep it", Get("/health", "HTTP/1.0", "Connection: keep-alive\r\n"), true},
        {"HTTP/1.1", Get("/health"), false},
        {"HTTP/1.1 asking to keep it", Get("/health", "HTTP/1.1", "Connection: keep-alive\r\n"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WhileServing([&] {
            RawClient client(port_);
            client.Send(c.request);
            EXPECT_EQ(client.ReadAnswer(), Health());
            if (c.closes) {
                EXPECT_TRUE(client.Closed());
                return;
            }
            EXPECT_FALSE(client.Closed(300ms));
            // The next request on the same connection, and one more sent with it.
            client.Send(Get("/metrics") + Get("/nothing"));
            EXPECT_EQ(client.ReadAnswer().substr(0, 17), "HTTP/1.1 200 OK\r\n");
            EXPECT_EQ(client.ReadAnswer(), kNotFound);
            client.Send(Get("/health", "HTTP/1.1", "Connection: close\r\n"));
            EXPECT_EQ(client.ReadAnswer(), Health());
            EXPECT_TRUE(client.Closed());
        });
    }
}

// A request the endpoint will not read is answered with why, and the connection closed.
TEST_F(HttpLimitsTest, RequestBeyondTheLimitsIsRefused) {
    struct Case {
        const char *name;
        std::string request;
        std::string status;
    } cases[] = {
        {"head longer than 8 KiB", "GET /health HTTP/1.1\r\nX-Long: " + std::string(8193 - 30, 'a'),
         "431 Request Header Fields Too Large"},
        {"head that ends just beyond 8 KiB",
         Get("/health", "HTTP/1.1", "X-Long: " + std::string(8142, 'a') + "\r\n"),
         "431 Request Header Fields Too Large"},
        {"body beyond 8 KiB", "POST /metrics HTTP/1.1\r\nContent-Length: 9000\r\n\r\n",
         "413 Request Entity Too Large"},
        {"body length beyond any number",
         "POST /metrics HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         "413 Request Entity Too Large"},
        {"chunked body", "POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "400 Bad Request"},
        {"not HTTP", "hello there\r\n\r\n", "400 Bad Request"},
        {"another HTTP", "GET /health HTTP/2.0\r\n\r\n", "400 Bad Request"},
        {"header without a colon", "GET /health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", "400 Bad Request"},
        {"length that is not a number", "POST /x HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", "400 Bad Request"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WhileServing([&] {
            RawClient client(port_);
            client.Send(c.request);
            EXPECT_EQ(client.Read(10s),
                      "HTTP/1.1 " + c.status +
                          "\r\nContent-Type: application/x-empty\r\nContent-Length: 0\r\n\r\n");
            EXPECT_TRUE(client.Closed(0ms));
        });
    }
}

// Clients that send one header line without end: the endpoint stops reading at the limit and
// closes each connection, instead of holding what they send; it answers others meanwhile.
TEST_F(HttpLimitsTest, EndlessHeaderLinesStayBounded) {
    constexpr std::size_t kOffered = 64 << 20;
    const auto sent = WhileServing([&] {
        std::vector<std::future<std::size_t>> senders;
        for (int i = 0; i < 4; ++i) {
            senders.push_back(std::async(std::launch::async, [&] {
                RawClient client(port_);
                const std::string chunk(65536, 'a');
                std::size_t total = 0;
                client.Send("GET /health HTTP/1.1\r\nX-Endless: ");
                while (total < kOffered && client.Send(chunk))
                    total += chunk.size();
                return total;
            }));
        }
        std::vector<std::size_t> totals;
        for (auto &sender : senders)
            totals.push_back(sender.get());
        return totals;
    });
    for (const std::size_t total : sent)
        EXPECT_LT(total, kOffered) << "the endpoint took everything it was sent";
    const std::string health = WhileServing([&] {
        RawClient client(port_);
        client.Send(Get("/health", "HTTP/1.1", "Connection: close\r\n"));
        return client.Read(10s);
    });
    EXPECT_EQ(health, Health());
}

// Connections that send nothing cannot keep a monitoring tool out: the one idle longest gives way.
TEST_F(HttpLimitsTest, IdleConnectionsGiveWayToANewOne) {
    WhileServing([&] {
        std::vector<std::unique_ptr<RawClient>> idle;
        for (int i = 0; i < 40; ++i) {
            idle.push_back(std::make_unique<RawClient>(port_));
            EXPECT_TRUE(idle.back()->Connected());
        }
        RawClient tool(port_);
        tool.Send(Get("/health", "HTTP/1.1", "Connection: close\r\n"));
        EXPECT_EQ(tool.Read(10s), Health());
        // At most 16 are held: every other one was closed.
        std::size_t closed = 0;
        for (const auto &client : idle)
            closed += client->Closed(100ms) ? 1 : 0;
        EXPECT_GE(closed, 40u - 16u + 1u);
    });
}

// The server itself, with a short idle time: connections held open without a request, or with half
// of one, are closed; no more than the limit are ever open.
TEST(HttpServerTest, ConnectionsAreBoundedInNumberAndIdleTime) {
    Application();
    THttpServerLimits limits;
    limits.MaxConnections = 4;
    limits.IdleTime = 300ms;
    THttpServer server([](const THttpRequest &) { return THttpResponse{200, "text/plain", "ok"}; }, limits);
    ASSERT_TRUE(server.Listen(QHostAddress::LocalHost, 0));

    int most = 0;
    const auto watch = [&](auto call) {
        auto result = std::async(std::launch::async, call);
        while (result.wait_for(0ms) != std::future_status::ready) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            most = std::max(most, server.ConnectionCount());
        }
        return result.get();
    };
    watch([&] {
        RawClient silent(server.Port());
        RawClient half(server.Port());
        half.Send("GET / HTTP/1.1\r\nHost: x");
        RawClient kept(server.Port());
        kept.Send(Get("/"));
        EXPECT_EQ(kept.ReadAnswer(),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
        EXPECT_TRUE(silent.Closed());
        EXPECT_TRUE(half.Closed());
        EXPECT_TRUE(kept.Closed());
    });
    EXPECT_EQ(server.ConnectionCount(), 0);

    watch([&] {
        std::vector<std::unique_ptr<RawClient>> flood;
        for (int i = 0; i < 200; ++i)
            flood.push_back(std::make_unique<RawClient>(server.Port()));
        for (auto &client : flood)
            client->Send("GET / HTTP/1.1\r\n");
        for (auto &client : flood)
            EXPECT_TRUE(client->Closed());
    });
    EXPECT_LE(most, limits.MaxConnections);
    EXPECT_GT(most, 0);
}

} // namespace
