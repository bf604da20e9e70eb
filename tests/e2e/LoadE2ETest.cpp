// The real program under a PMS load, with the encoder's real two-second wait: a thousand idle
// connections held open and peers that reset mid-request or never send the NUL, while 64 clients
// send thousands of ReadCard and EraseCard requests with IssueCard among them.

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "ProgramRunner.h"
#include "RequestLoad.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFirstCardNo = 0x2000;
constexpr int kIdle = 1000;
constexpr int kHostile = 8;

// A peer that sends the head of a request and then resets the connection.
void ResetMidRequest(std::uint16_t port) {
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string head = "<DoorRequest type=\"IssueCard\"><RegisterId>R";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

// A peer that sends a whole request but never its NUL, and stays.
int WithoutNul(std::uint16_t port) {
    const int fd = ConnectLoopback(port);
    const std::string request = ReadCardXml();
    if (fd >= 0)
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

TEST(LoadE2E, ServesThousandsBesideIdleAndHostilePeers) {
    // The test holds its end of every connection too.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 2 * kIdle)
        GTEST_SKIP() << "the open-file limit " << limit.rlim_max << " leaves no room for " << kIdle
                     << " idle connections";
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    WriteFileBytes(program.SimState(), LoadEncoderState(kFirstCardNo));
    program.Start(port);
    ASSERT_EQ(ResponseField(Exchange(port, ReadCardXml()), "ResultCode"), "200");
    ASSERT_TRUE(program.WaitForLogEntry(gbk::FromUtf8("完成一次操作")));
    const std::size_t logFrom = program.LogBytes().size();
    const std::size_t idleThreads = ThreadCount(program.Pid());
    // The program keeps up to four threads waiting for connections, one of them always: the first
    // connections take waiting threads before new ones are made.
    constexpr std::size_t kWaitingBeyondOne = 3;

    // Ten at a time, each ten taken before the next: a burst beyond the listener's backlog of 15 would
    // be dropped and tried again by the kernel only seconds later.
    std::vector<std::unique_ptr<IdleConnections>> idle;
    for (int opened = 10; opened <= kIdle; opened += 10) {
        idle.push_back(std::make_unique<IdleConnections>(port, 10));
        ASSERT_EQ(idle.back()->Count(), 10u);
        ASSERT_TRUE(WaitUntil(
            [&] { return ThreadCount(program.Pid()) + kWaitingBeyondOne >= idleThreads + opened; }, 30s))
            << opened << " idle connections, " << ThreadCount(program.Pid()) - idleThreads << " taken";
    }
    std::vector<int> silent;
    for (int i = 0; i < kHostile; ++i) {
        ResetMidRequest(port);
        silent.push_back(WithoutNul(port));
    }
    // One thread for each connection still open, none for those reset.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::size_t threads = ThreadCount(program.Pid());
            return threads + kWaitingBeyondOne >= idleThreads + kIdle + kHostile &&
                   threads <= idleThreads + kIdle + kHostile + kWaitingBeyondOne;
        },
        60s))
        << ThreadCount(program.Pid()) << " threads";

    LoadPlan plan;
    plan.Clients = 64;
    plan.RequestsPerClient = 32;
    plan.IssueEvery = 256;
    const auto requests = RunLoad(port, plan);

    const std::size_t issues = ExpectEveryRequestAnswered(requests, kFirstCardNo);
    EXPECT_EQ(issues, requests.size() / plan.IssueEvery);
    EXPECT_TRUE(WaitUntil([&] { return CompletedRequests(program.LogBytes()) == requests.size() + 1; }, 60s));
    // Exactly the requests' entries: nothing of the idle and hostile peers.
    ExpectLogOfRequests(program.LogBytes(), requests, logFrom);
    EXPECT_EQ(program.IniValue("CurrentCardNo"), std::to_string(1 + 2 * issues));

    idle.clear();
    for (const int fd : silent)
        ::close(fd);
    // Threads beyond the kept few end after 30 s of waiting in vain.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount(program.Pid()) <= idleThreads + kWaitingBeyondOne; }, 60s))
        << ThreadCount(program.Pid()) << " threads, " << idleThreads << " before the load";
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

} // namespace
