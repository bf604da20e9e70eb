// The server under a low descriptor limit, set with setrlimit in this process. A test program of
// its own, so that the limit never reaches other tests.

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "RequestServer.h"
#include "ServerTestSupport.h"
#include "StatusEndpointLimits.h"
#include "TestSupport.h"

namespace {

using Texts = std::vector<std::string>;

constexpr rlim_t kLimit = 64;
// What the server keeps for the program itself at this limit, and for the status endpoint on top.
constexpr int kReserve = 16 + status_endpoint::kDescriptors;

std::string G(const std::string &utf8) {
    return gbk::FromUtf8(utf8);
}

class DescriptorLimitTest : public GlobalsFixture {
protected:
    void SetUp() override {
        GlobalsFixture::SetUp();
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        ASSERT_GE(saved_.rlim_cur, kLimit);
        rlimit low = saved_;
        low.rlim_cur = kLimit;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

        server_ = std::make_unique<TRequestServer>(
            0,
            [](IConnection &connection, const std::string &text) { connection.Write("echo:" + text + '\0'); },
            [] { return false; });
        server_->Start();
    }

    void TearDown() override {
        Free();
        server_.reset();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
        GlobalsFixture::TearDown();
    }

    // Takes descriptors until the last one taken is number last, or none is left.
    void Take(int last = static_cast<int>(kLimit)) {
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            taken_.push_back(fd);
            if (fd >= last)
                return;
        }
    }

    void Free() {
        for (const int fd : taken_)
            ::close(fd);
        taken_.clear();
    }

    bool Served() {
        LoopbackClient client(server_->Port());
        client.Send(std::string("ping") + '\0');
        return client.ReadAnswer() == "echo:ping";
    }

    rlimit saved_{};
    std::unique_ptr<TRequestServer> server_;
    std::vector<int> taken_;
};

// Connections may not take the last descriptors: the program needs them for its log, settings,
// database and event loop. A connection that would is closed at once, and said so in the log.
TEST_F(DescriptorLimitTest, ReserveIsKeptForTheProgram) {
    // The client's socket takes the next number, the server's end the one after: the first of the
    // reserve.
    Take(static_cast<int>(kLimit) - kReserve - 2);
    {
        LoopbackClient client(server_->Port());
        ASSERT_TRUE(client.Connected());
        client.Send(std::string("ping") + '\0');
        EXPECT_TRUE(client.ClosedWithoutBytes());
    }
    EXPECT_EQ(LogTexts(), Texts{G("拒绝连接: 127.0.0.1 (可用文件描述符不足)")});

    Free();
    EXPECT_TRUE(Served());
}

// With no descriptor left, accepting fails: the listener says so once, waits, and serves again as
// soon as descriptors are free.
TEST_F(DescriptorLimitTest, ListenerOutlastsRunningOutOfDescriptors) {
    WriteFileBytes(logPath_, "");
    // Opened beforehand: the test has no descriptor to read the log with once all are taken.
    const int logReader = ::open(logPath_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(logReader, 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    timeval guard{30, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);

    Take();
    ASSERT_EQ(::open("/dev/null", O_RDONLY), -1);
    ASSERT_EQ(errno, EMFILE);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server_->Port());
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);

    const auto logged = [&] {
        char bytes[4096];
        const ssize_t n = ::pread(logReader, bytes, sizeof bytes, 0);
        return n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : std::string();
    };
    EXPECT_TRUE(WaitUntil([&] { return !logged().empty(); }));
    // Room for the listener to try again a few times; it must not log each try.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));

    Free();
    const std::string request = std::string("ping") + '\0';
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char answer[32] = {};
    const ssize_t n = ::recv(client, answer, sizeof answer, MSG_WAITALL);
    EXPECT_EQ(std::string(answer, n > 0 ? static_cast<std::size_t>(n) : 0), std::string("echo:ping") + '\0');
    ::close(client);
    ::close(logReader);

    EXPECT_EQ(LogTexts(), Texts{G("监听出错，稍后重试: accept EMFILE (Too many open files)")});
    EXPECT_TRUE(Served());
}

} // namespace
