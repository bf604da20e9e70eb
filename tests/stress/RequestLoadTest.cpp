// The request service under load, in this process so that the sanitizers see every thread: the real
// server, handler and K9RF driver on the simulated encoder library, with the encoder's two-second
// wait shortened through the driver's seam. 64 clients send thousands of ReadCard and EraseCard
// requests with a stream of IssueCard among them.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ConnectionThreads.h"
#include "DoorlockMessageHandlerUnit.h"
#include "Globals.h"
#include "K9RFDll.h"
#include "OptionUnit.h"
#include "RequestLoad.h"
#include "RequestServer.h"
#include "ServerTestSupport.h"
#include "TestSupport.h"
#include "Z9EZOVedezuzoUnit.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFirstCardNo = 0x1000;

class RequestLoadTest : public GlobalsFixture {
protected:
    void SetUp() override {
        GlobalsFixture::SetUp();
        LoadSettings("[DoorlockOption]\r\nHotelId=1001\r\nCurrentCardNo=1\r\n");
        const std::string state = dir_.File("k9rf-sim.ini");
        WriteFileBytes(state, LoadEncoderState(kFirstCardNo));
        ::setenv("K9RF_SIM_STATE", state.c_str(), 1);
        k9rf::Bind((BinDir() / "libk9rf.so").string());
        // Long enough that requests pile up behind a card write, short enough for thousands.
        TZ9EZOVedezuzo::SetWriteWaitForTesting(
            [](std::chrono::milliseconds) { std::this_thread::sleep_for(2ms); });
        SetDoorlock(std::make_shared<TZ9EZOVedezuzo>());
    }

    void TearDown() override {
        TZ9EZOVedezuzo::SetWriteWaitForTesting({});
        ::unsetenv("K9RF_SIM_STATE");
        GlobalsFixture::TearDown();
    }
};

TEST_F(RequestLoadTest, EveryRequestAnsweredLoggedAndCounted) {
    const std::size_t threadsBefore = ProcessThreadCount();
    auto server = std::make_unique<TRequestServer>(
        0,
        [](IConnection &connection, const std::string &text) {
            TDoorlockMessageHandler handler(nullptr);
            handler.Execute(connection, text);
        },
        [] { return KeepConnection.load(); });
    server->SetIdleThreadTimeForTesting(std::chrono::milliseconds(100));
    server->Start();

    LoadPlan plan;
    plan.Clients = 64;
    plan.RequestsPerClient = 40;
    plan.IssueEvery = 16;
    const auto requests = RunLoad(server->Port(), plan);

    const std::size_t issues = ExpectEveryRequestAnswered(requests, kFirstCardNo);
    EXPECT_EQ(issues, requests.size() / plan.IssueEvery);
    // The answer goes out before the request's last entries are logged.
    EXPECT_TRUE(WaitUntil([&] { return CompletedRequests(LogBytes()) == requests.size(); }));
    ExpectLogOfRequests(LogBytes(), requests);
    // Two counter values for every card write, each saved.
    EXPECT_EQ(Option->CurrentCardNo, static_cast<std::int64_t>(1 + 2 * issues));
    EXPECT_EQ(KeyValueInFile(iniPath_, "CurrentCardNo"), std::to_string(1 + 2 * issues));

    // After the rush only the few kept waiting threads remain; they end with the stop.
    EXPECT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 0; }));
    EXPECT_TRUE(
        WaitUntil([&] { return ProcessThreadCount() == threadsBefore + TConnectionThreads::kKeptIdle; }));
    server->Stop();
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreadCount() == threadsBefore; }));
}

} // namespace
