#include "RequestServer.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "ConnectionThreads.h"
#include "ServerTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

std::string Framed(const std::string &text) {
    return text + std::string(1, '\0');
}

bool Served(std::uint16_t port) {
    LoopbackClient client(port);
    client.Send(Framed("ping"));
    return client.ReadAnswer() == "echo:ping";
}

TRequestServer::RequestHandler EchoHandler(std::shared_ptr<CallLog> calls) {
    return [calls](IConnection &connection, const std::string &text) {
        calls->Add(text);
        connection.Write(Framed("echo:" + text));
    };
}

std::unique_ptr<TRequestServer> StartedServer(TRequestServer::RequestHandler handler,
                                              TRequestServer::KeepConnectionQuery keep = {},
                                              TRequestServer::PeerCheck check = {}) {
    auto server = std::make_unique<TRequestServer>(0, std::move(handler), std::move(keep), std::move(check));
    server->Start();
    return server;
}

TEST(RequestServerTest, AnswersOneRequestThenCloses) {
    auto calls = std::make_shared<CallLog>();
    auto server = StartedServer(EchoHandler(calls));
    ASSERT_TRUE(server->Active());
    ASSERT_NE(server->Port(), 0);

    LoopbackClient client(server->Port());
    ASSERT_TRUE(client.Connected());
    client.Send(Framed("hello"));
    EXPECT_EQ(client.ReadAnswer(), "echo:hello");
    EXPECT_TRUE(client.ClosedWithoutBytes());
    EXPECT_EQ(calls->Texts(), Texts{"hello"});
}

struct KeepCase {
    const char *name;
    friend void PrintTo(const KeepCase &c, std::ostream *os) { *os << c.name; }
    bool keep;
    Texts handled;
};

class KeepConnectionTest : public ::testing::TestWithParam<KeepCase> {};

TEST_P(KeepConnectionTest, TwoRequestsSentTogether) {
    const KeepCase &param = GetParam();
    auto calls = std::make_shared<CallLog>();
    auto server = StartedServer(EchoHandler(calls), [keep = param.keep] { return keep; });

    {
        LoopbackClient client(server->Port());
        client.Send(Framed("first") + Framed("second"));
        for (const std::string &text : param.handled)
            EXPECT_EQ(client.ReadAnswer(), "echo:" + text);
        if (param.keep)
            EXPECT_TRUE(client.OpenAndIdle());
        else
            EXPECT_TRUE(client.ClosedWithoutBytes());
    }
    EXPECT_EQ(calls->Texts(), param.handled);
    EXPECT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Requests, KeepConnectionTest,
                         ::testing::Values(KeepCase{"ClosedAfterFirst", false, {"first"}},
                                           KeepCase{"BothAnsweredInOrder", true, {"first", "second"}}));

struct LengthCase {
    const char *name;
    friend void PrintTo(const LengthCase &c, std::ostream *os) { *os << c.name; }
    std::size_t length;
    bool terminated;
    bool accepted;
};

class RequestLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(RequestLengthTest, LimitBeforeTheNul) {
    const LengthCase &param = GetParam();
    auto calls = std::make_shared<CallLog>();
    auto server = StartedServer(EchoHandler(calls));

    const std::string payload(param.length, 'x');
    LoopbackClient client(server->Port());
    client.Send(param.terminated ? Framed(payload) : payload);
    if (param.accepted) {
        EXPECT_EQ(client.ReadAnswer(), "echo:" + payload);
        EXPECT_EQ(calls->Texts(), Texts{payload});
    } else {
        EXPECT_TRUE(client.ClosedWithoutBytes());
        EXPECT_TRUE(calls->Texts().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestLengthTest,
    ::testing::Values(LengthCase{"Empty", 0, true, true},
                      LengthCase{"AtLimit", TRequestServer::kMaxRequestBytes, true, true},
                      LengthCase{"OverLimit", TRequestServer::kMaxRequestBytes + 1, true, false},
                      LengthCase{"OverLimitWithoutNul", TRequestServer::kMaxRequestBytes + 1, false, false}));

struct DecodeCase {
    const char *name;
    friend void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }
    std::string bytes;
    std::string text;
};

class RequestDecodingTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RequestDecodingTest, HandlerGetsDecodedText) {
    auto calls = std::make_shared<CallLog>();
    auto server = StartedServer(EchoHandler(calls));
    LoopbackClient client(server->Port());
    client.Send(Framed(GetParam().bytes));
    EXPECT_TRUE(client.ReadAnswer().has_value());
    EXPECT_EQ(calls->Texts(), Texts{GetParam().text});
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestDecodingTest,
                         ::testing::Values(DecodeCase{"Ascii", "<a/>", "<a/>"},
                                           DecodeCase{"Chinese", "门锁接口", "门锁接口"},
                                           DecodeCase{"TruncatedSequence", "ab\xE9\x97", ""},
                                           DecodeCase{"StrayContinuation", "a\x80z", ""}));

TEST(RequestServerTest, FailedRequestClosesWithoutAnswerEvenWhenKept) {
    auto calls = std::make_shared<CallLog>();
    auto server = StartedServer(
        [calls](IConnection &, const std::string &text) {
            calls->Add(text);
            throw std::runtime_error("unparsable");
        },
        [] { return true; });

    LoopbackClient client(server->Port());
    client.Send(Framed("bad") + Framed("next"));
    EXPECT_TRUE(client.ClosedWithoutBytes());
    EXPECT_EQ(calls->Texts(), Texts{"bad"});
}

struct PeerGoneCase {
    const char *name;
    friend void PrintTo(const PeerGoneCase &c, std::ostream *os) { *os << c.name; }
    bool reset;
};

class PeerGoneMidRequestTest : public ::testing::TestWithParam<PeerGoneCase> {};

TEST_P(PeerGoneMidRequestTest, PartialRequestIsDropped) {
    const bool reset = GetParam().reset;
    auto calls = std::make_shared<CallLog>();
    auto server = StartedServer(EchoHandler(calls));

    LoopbackClient client(server->Port());
    ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 1; }));
    client.Send("<DoorRequest type=");
    if (reset) {
        client.Abort();
    } else {
        client.ShutdownWrite();
        EXPECT_TRUE(client.ClosedWithoutBytes());
    }
    EXPECT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 0; }));
    EXPECT_TRUE(calls->Texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, PeerGoneMidRequestTest,
                         ::testing::Values(PeerGoneCase{"Closed", false}, PeerGoneCase{"Reset", true}));

TEST(RequestServerTest, RefusedPeerIsClosedBeforeReading) {
    auto calls = std::make_shared<CallLog>();
    auto peers = std::make_shared<CallLog>();
    auto server = StartedServer(EchoHandler(calls), {}, [peers](const in_addr &peer) {
        char dotted[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer, dotted, sizeof dotted);
        peers->Add(dotted);
        return false;
    });

    LoopbackClient client(server->Port());
    client.Send(Framed("hello"));
    EXPECT_TRUE(client.ClosedWithoutBytes());
    EXPECT_EQ(peers->Texts(), Texts{"127.0.0.1"});
    EXPECT_TRUE(calls->Texts().empty());
    EXPECT_EQ(server->ConnectionCount(), 0u);
}

TEST(RequestServerTest, IdleConnectionStaysOpenUntilStop) {
    auto calls = std::make_shared<CallLog>();
    auto server = StartedServer(EchoHandler(calls));
    const std::uint16_t port = server->Port();

    LoopbackClient client(port);
    ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 1; }));
    EXPECT_TRUE(client.OpenAndIdle());

    EXPECT_NO_THROW(server->Stop());
    EXPECT_FALSE(server->Active());
    EXPECT_EQ(server->ConnectionCount(), 0u);
    EXPECT_TRUE(client.ClosedWithoutBytes());
    EXPECT_FALSE(LoopbackClient(port).Connected()) << "still accepting after Stop";
    EXPECT_TRUE(calls->Texts().empty());
}

TEST(RequestServerTest, PortInUseIsReported) {
    auto first = StartedServer(EchoHandler(std::make_shared<CallLog>()));
    TRequestServer second(first->Port(), EchoHandler(std::make_shared<CallLog>()), {});
    try {
        second.Start();
        FAIL() << "Start succeeded on a port in use";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(second.Active());
}

TEST(RequestServerTest, SlowRequestDoesNotHoldUpOthers) {
    auto gate = std::make_shared<Gate>();
    auto server = StartedServer([gate](IConnection &connection, const std::string &text) {
        if (text == "slow")
            gate->Enter();
        connection.Write(Framed("echo:" + text));
    });

    LoopbackClient slow(server->Port());
    slow.Send(Framed("slow"));
    ASSERT_TRUE(gate->WaitEntered());

    LoopbackClient fast(server->Port());
    fast.Send(Framed("fast"));
    EXPECT_EQ(fast.ReadAnswer(), "echo:fast");

    gate->Open();
    EXPECT_EQ(slow.ReadAnswer(), "echo:slow");
}

TEST(RequestServerTest, WriteToVanishedPeerThrowsSystemMessage) {
    auto gate = std::make_shared<Gate>();
    auto errors = std::make_shared<CallLog>();
    auto server = StartedServer([gate, errors](IConnection &connection, const std::string &) {
        gate->Enter();
        try {
            // the first write after a close may still succeed; the reset answers the next
            for (int i = 0; i < 1000; ++i)
                connection.Write(Framed("answer"));
            errors->Add("no error");
        } catch (const std::runtime_error &error) {
            errors->Add(error.what());
        }
    });

    LoopbackClient client(server->Port());
    client.Send(Framed("request"));
    ASSERT_TRUE(gate->WaitEntered());
    client.Abort();
    gate->Open();

    ASSERT_TRUE(WaitUntil([&] { return errors->Texts().size() == 1; }));
    const std::string message = errors->Texts().front();
    EXPECT_TRUE(message == std::strerror(ECONNRESET) || message == std::strerror(EPIPE)) << message;
}

// The stop gives up, but the request goes on: its answer still reaches the peer, and the count of
// connection threads, which outlives the server, shows when it is over.
TEST(RequestServerTest, StopGivesUpOnBusyThreadWhichStillAnswersAndIsCounted) {
    auto gate = std::make_shared<Gate>();
    const std::weak_ptr<Gate> handlerAlive = gate;
    auto server = std::make_unique<TRequestServer>(
        0,
        [gate](IConnection &connection, const std::string &) {
            gate->Enter();
            connection.Write(Framed("late"));
        },
        [] { return true; });
    server->SetStopWaitForTesting(50ms, 10ms);
    server->Start();

    LoopbackClient client(server->Port());
    client.Send(Framed("busy") + Framed("buffered"));
    ASSERT_TRUE(gate->WaitEntered());

    try {
        server->Stop();
        FAIL() << "Stop returned with a busy connection thread";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "Terminate Thread Timeout");
    }
    EXPECT_FALSE(server->Active());
    EXPECT_EQ(server->ConnectionCount(), 1u);
    const std::shared_ptr<const TConnectionCount> connections = server->Connections();
    EXPECT_FALSE(connections->WaitForNone(50ms, 10ms));

    // The thread finishes after the server is gone; under AddressSanitizer a touch of the freed
    // server shows here. The handler's captures go when the thread lets go of the shared state.
    server.reset();
    gate->Open();
    gate.reset();
    EXPECT_EQ(client.ReadAnswer(), "late");
    EXPECT_TRUE(client.ClosedWithoutBytes()) << "the buffered request must not start after the stop";
    EXPECT_TRUE(connections->WaitForNone(30s, 10ms));
    EXPECT_TRUE(WaitUntil([&] { return handlerAlive.expired(); }));
}

// Requests already read into a kept connection's buffer when the stop begins are not started: a
// card written for them might never be answered.
TEST(RequestServerTest, BufferedRequestsDoNotStartOnceTheStopBegins) {
    auto gate = std::make_shared<Gate>();
    auto calls = std::make_shared<CallLog>();
    auto server = StartedServer(
        [gate, calls](IConnection &connection, const std::string &text) {
            calls->Add(text);
            gate->Enter();
            connection.Write(Framed("echo:" + text));
        },
        [] { return true; });

    LoopbackClient client(server->Port());
    client.Send(Framed("first") + Framed("second") + Framed("third"));
    ASSERT_TRUE(gate->WaitEntered());

    std::thread stopping([&] { EXPECT_NO_THROW(server->Stop()); });
    ASSERT_TRUE(WaitUntil([&] { return !server->Active(); }));
    gate->Open();
    stopping.join();

    EXPECT_EQ(client.ReadAnswer(), "echo:first");
    EXPECT_TRUE(client.ClosedWithoutBytes());
    EXPECT_EQ(calls->Texts(), Texts{"first"});
    EXPECT_EQ(server->ConnectionCount(), 0u);
}

// Threads are used again: after a rush, the waiting threads beyond the kept few end once they have
// waited in vain, and the stop ends the rest.
TEST(RequestServerTest, ThreadsBeyondTheKeptFewEndAfterTheRushAndAllWithTheStop) {
    const std::size_t before = ProcessThreadCount();
    auto calls = std::make_shared<CallLog>();
    auto server =
        std::make_unique<TRequestServer>(0, EchoHandler(calls), TRequestServer::KeepConnectionQuery{});
    server->SetIdleThreadTimeForTesting(100ms);
    server->Start();
    const std::size_t clientCount = TConnectionThreads::kKeptIdle + 4;
    {
        std::vector<std::unique_ptr<LoopbackClient>> clients;
        for (std::size_t i = 0; i < clientCount; ++i)
            clients.push_back(std::make_unique<LoopbackClient>(server->Port()));
        ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == clients.size(); }));
        // One thread for each connection, and one waiting for the next.
        EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() == before + clientCount + 1; }));
        for (std::size_t i = 0; i < clients.size(); ++i)
            clients[i]->Send(Framed("r" + std::to_string(i)));
        for (std::size_t i = 0; i < clients.size(); ++i)
            EXPECT_EQ(clients[i]->ReadAnswer(), "echo:r" + std::to_string(i));
    }
    EXPECT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() == before + TConnectionThreads::kKeptIdle; }))
        << "the kept few remain";
    EXPECT_TRUE(Served(server->Port()));
    server->Stop();
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() == before; }));
    EXPECT_EQ(calls->Texts().size(), clientCount + 1);
}

// More connections at once than threads wait for them: each is served at once, none waits for
// another to end. Held idle, every connection keeps its thread; one more is still answered.
TEST(RequestServerTest, BurstBeyondTheWaitingThreadsIsServedAtOnce) {
    auto calls = std::make_shared<CallLog>();
    auto server = StartedServer(EchoHandler(calls));
    for (const std::size_t held : {std::size_t{1}, TConnectionThreads::kKeptIdle + 1, std::size_t{40}}) {
        SCOPED_TRACE(held);
        std::vector<std::unique_ptr<LoopbackClient>> idle;
        for (std::size_t i = 0; i < held; ++i)
            idle.push_back(std::make_unique<LoopbackClient>(server->Port()));
        ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == held; }));
        LoopbackClient next(server->Port());
        next.Send(Framed("next"));
        EXPECT_EQ(next.ReadAnswer(), "echo:next");
        for (auto &client : idle)
            EXPECT_TRUE(client->OpenAndIdle());
        idle.clear();
        ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 0; }));
    }
    EXPECT_EQ(calls->Texts(), (Texts{"next", "next", "next"}));
}

} // namespace
