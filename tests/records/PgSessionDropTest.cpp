// A PostgreSQL server (or a pooler in front of one) that lets every session in and ends it at once:
// each store operation fails with one line after at most one new session, instead of connecting
// again and again. A stand-in speaks just enough of the protocol; no real server is needed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DoorlockRecordManagerUnit.h"
#include "PgRecordEngine.h"
#include "StoreContract.h"

namespace {

// Takes each session (AuthenticationOk, ReadyForQuery) and closes it at once. Gives up listening
// after kMaxSessions, so that a client that never stops cannot hold the test up.
class DroppingServer {
public:
    static constexpr int kMaxSessions = 30;

    DroppingServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener_, 64);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~DroppingServer() {
        stop_ = true;
        thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
    }

    std::uint16_t Port() const { return port_; }
    int Sessions() const { return sessions_; }

private:
    static bool ReadExactly(int fd, char *buffer, std::size_t count) {
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::recv(fd, buffer + got, count - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    static std::uint32_t BigEndian(const char *bytes) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<unsigned char>(bytes[i]);
        return value;
    }

    void Session(int fd) {
        for (;;) {
            char head[8];
            if (!ReadExactly(fd, head, sizeof head))
                return;
            const std::uint32_t length = BigEndian(head);
            const std::uint32_t code = BigEndian(head + 4);
            if (code == 80877103 || code == 80877104) { // SSL or GSS encryption asked: no
                ::send(fd, "N", 1, MSG_NOSIGNAL);
                continue;
            }
            std::string rest(length - 8, '\0');
            if (!ReadExactly(fd, rest.data(), rest.size()))
                return;
            break;
        }
        static const char kWelcome[] = {'R', 0, 0, 0, 8, 0, 0, 0, 0, 'Z', 0, 0, 0, 5, 'I'};
        ::send(fd, kWelcome, sizeof kWelcome, MSG_NOSIGNAL);
        ++sessions_;
    }

    void Serve() {
        while (!stop_ && sessions_ < kMaxSessions) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            Session(fd);
            ::close(fd);
        }
        ::close(listener_);
        listener_ = -1;
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> sessions_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class PgSessionDropTest : public GlobalsFixture {};

TEST_F(PgSessionDropTest, EachOperationTakesAtMostOneSessionAndFailsWithOneLine) {
    DroppingServer server;
    TDoorlockRecordManager store(std::make_unique<TPgRecordEngine>(
        "host=127.0.0.1 port=" + std::to_string(server.Port()) +
        " dbname=hotel user=desk sslmode=disable gssencmode=disable connect_timeout=5"));

    EXPECT_FALSE(store.AddIssueCardRecord("R1", "0", "000101", 1, kDay, kDay, kDay, false, "Test", kDay));
    EXPECT_EQ(server.Sessions(), 1);
    EXPECT_EQ(store.GetLastCheckInTime("000101"), 0.0);
    EXPECT_EQ(server.Sessions(), 2);
    ASSERT_EQ(LogTexts().size(), 2u);
    for (const auto &line : LogTexts())
        EXPECT_NE(line.find("server closed the connection"), std::string::npos) << line;
}

} // namespace
