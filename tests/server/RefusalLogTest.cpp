// Refused connections in the log: the first of an address at once, then at most one line a minute
// per address with the number refused since.

#include "RefusalLog.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "RequestServer.h"
#include "ServerTestSupport.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

in_addr Address(const char *dotted) {
    in_addr address{};
    ::inet_pton(AF_INET, dotted, &address);
    return address;
}

std::string G(const std::string &utf8) {
    return gbk::FromUtf8(utf8);
}

class RefusalLogTest : public GlobalsFixture {
protected:
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
    TRefusalLog log_{[this] { return now_; }};
};

TEST_F(RefusalLogTest, FirstRefusalAtOnceThenOneLineAMinuteWithTheCount) {
    const in_addr flooder = Address("198.18.0.3");
    const in_addr other = Address("198.18.0.4");

    for (int i = 0; i < 500; ++i)
        log_.Refused(flooder);
    log_.Refused(other);
    now_ += 59s;
    log_.Refused(flooder);
    EXPECT_EQ(LogTexts(), (Texts{G("拒绝连接: 198.18.0.3"), G("拒绝连接: 198.18.0.4")}));

    now_ += 1s;
    log_.Refused(flooder); // the 502nd: 501 since the first line
    log_.Refused(flooder);
    now_ += 5min;
    log_.Refused(flooder);
    now_ += 5min;
    log_.Refused(flooder); // alone since its last line: no count
    log_.Refused(other, G("可用文件描述符不足"));
    EXPECT_EQ(LogTexts(), (Texts{G("拒绝连接: 198.18.0.3"), G("拒绝连接: 198.18.0.4"),
                                 G("拒绝连接: 198.18.0.3 (上次记录后共拒绝501次)"),
                                 G("拒绝连接: 198.18.0.3 (上次记录后共拒绝2次)"), G("拒绝连接: 198.18.0.3"),
                                 G("拒绝连接: 198.18.0.4 (可用文件描述符不足)")}));
}

// Many addresses cannot grow the memory without bound: the oldest are forgotten, and an address
// forgotten is logged as new when it comes back.
TEST_F(RefusalLogTest, RemembersABoundedNumberOfAddresses) {
    for (std::uint32_t i = 0; i < TRefusalLog::kMaxPeers; ++i) {
        in_addr address{htonl((198u << 24 | 18u << 16) + i)};
        log_.Refused(address);
    }
    EXPECT_EQ(LogTexts().size(), TRefusalLog::kMaxPeers);
    now_ += 2min;
    log_.Refused(Address("198.19.0.1"));
    log_.Refused(Address("198.18.0.0"));
    const auto texts = LogTexts();
    ASSERT_EQ(texts.size(), TRefusalLog::kMaxPeers + 2);
    EXPECT_EQ(texts.back(), G("拒绝连接: 198.18.0.0"));
}

class RefusedPeerServerTest : public GlobalsFixture {};

// A host that connects in a loop costs one log line, not one per connection.
TEST_F(RefusedPeerServerTest, ConnectingInALoopIsLoggedOnce) {
    TRequestServer server(
        0, [](IConnection &connection, const std::string &) { connection.Write(std::string("x") + '\0'); },
        {}, [](const in_addr &) { return false; });
    server.Start();
    for (int i = 0; i < 50; ++i) {
        LoopbackClient client(server.Port());
        client.Send(std::string("<a/>") + '\0');
        EXPECT_TRUE(client.ClosedWithoutBytes());
    }
    server.Stop();
    EXPECT_EQ(LogTexts(), Texts{G("拒绝连接: 127.0.0.1")});
}

} // namespace
