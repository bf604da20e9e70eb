// The shutdown's steps, in the program's order, while requests are still at work when the server's
// bounded stop gives up: the card being written is finished and answered, a request waiting for the
// encoder is refused and answered as failed, and the device, the record store and the log are let
// go of only once the server's count of connection threads is zero. Run under AddressSanitizer by
// the test script: a request that reached a freed object would show there.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DoorlockMessageHandlerUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "GbkText.h"
#include "Globals.h"
#include "K9RFDll.h"
#include "OptionUnit.h"
#include "RequestServer.h"
#include "ServerTestSupport.h"
#include "SysOptionUnit.h"
#include "TestSupport.h"
#include "Z9EZOVedezuzoUnit.h"

using namespace std::chrono_literals;

namespace {

const char kIssueCard[] = "<DoorRequest type=\"IssueCard\"><RequestID/><RegisterId>R1</RegisterId>"
                          "<Building>00</Building><Floor>01</Floor><Room>01</Room><GuestName>G</GuestName>"
                          "<CheckInDate>2026-12-15</CheckInDate><CheckInTime>14:00:00</CheckInTime>"
                          "<CheckOutDate>2026-12-16</CheckOutDate><CheckOutTime>12:00:00</CheckOutTime>"
                          "<IsCopy>0</IsCopy></DoorRequest>";

std::string Answer(const char *code, const char *message, int cardNo) {
    return std::string("<DoorResponse><RequestID></RequestID><ResultCode>") + code +
           "</ResultCode><ResultMessage>" + message + "</ResultMessage><CardNo>" + std::to_string(cardNo) +
           "</CardNo></DoorResponse>";
}

class ShutdownWhileBusy : public GlobalsFixture {
protected:
    void SetUp() override {
        GlobalsFixture::SetUp();
        statePath_ = dir_.File("k9rf-sim.ini");
        WriteFileBytes(statePath_, "[Encoder]\nCard=blank\nNextCardNo=0000002A\n");
        ::setenv("K9RF_SIM_STATE", statePath_.c_str(), 1);
        k9rf::Bind((BinDir() / "libk9rf.so").string());
        Option->HotelId = "1234";
    }

    void TearDown() override {
        TZ9EZOVedezuzo::SetWriteWaitForTesting({});
        ::unsetenv("K9RF_SIM_STATE");
        GlobalsFixture::TearDown();
    }

    std::size_t Count(const std::string &utf8) const {
        const auto texts = LogTexts();
        return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), gbk::FromUtf8(utf8)));
    }

    std::string statePath_;
};

TEST_F(ShutdownWhileBusy, CardAtWorkIsAnsweredQueuedOneRefusedAndNothingFreedUnderEither) {
    SysOption->UseNativeDoorlockDb = true;
    SysOption->SaveDoorlockRecord = true;

    auto device = std::make_shared<TZ9EZOVedezuzo>();
    SetDoorlock(device);
    auto store = std::make_shared<TDoorlockRecordManager>();
    store->DatabaseFile = dir_.File("Client.mdb"); // missing: each store call logs and fails
    SetDoorlockRecordManager(store);
    store.reset();

    // The first card write stays in the encoder until the test lets it go.
    auto inEncoder = std::make_shared<Gate>();
    TZ9EZOVedezuzo::SetWriteWaitForTesting([inEncoder](std::chrono::milliseconds) { inEncoder->Enter(); });

    auto server = std::make_unique<TRequestServer>(
        0,
        [](IConnection &connection, const std::string &text) {
            TDoorlockMessageHandler handler(nullptr);
            handler.Execute(connection, text);
        },
        [] { return KeepConnection.load(); });
    server->SetStopWaitForTesting(300ms, 50ms);
    server->Start();

    const std::string request = std::string(kIssueCard) + '\0';
    LoopbackClient writing(server->Port());
    writing.Send(request);
    ASSERT_TRUE(inEncoder->WaitEntered());
    LoopbackClient waiting(server->Port());
    waiting.Send(request);
    ASSERT_TRUE(WaitUntil([&] { return Count("执行操作->") == 2; }));

    // The shutdown's steps.
    const std::shared_ptr<const TConnectionCount> connections = server->Connections();
    try {
        server->Stop();
        FAIL() << "the stop did not give up";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "Terminate Thread Timeout");
    }
    server.reset();
    device->BeginShutdown();
    inEncoder->Open();
    ASSERT_TRUE(connections->WaitForNone(10s, 250ms));
    device->ClosePort();
    SetDoorlock(nullptr);
    device.reset();
    SetDoorlockRecordManager(nullptr);
    const auto texts = LogTexts();
    SetLogFile(nullptr);

    EXPECT_EQ(writing.ReadAnswer(), Answer("200", "发卡成功", 42));
    EXPECT_EQ(waiting.ReadAnswer(), Answer("500", "发卡失败", 0));
    EXPECT_EQ(KeyValueInFile(statePath_, "NextCardNo"), "0000002B") << "one card on the encoder";
    EXPECT_EQ(std::count(texts.begin(), texts.end(), gbk::FromUtf8("发卡成功,卡号为:42")), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), gbk::FromUtf8("发卡失败程序正在退出")), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), gbk::FromUtf8("完成一次操作")), 2);
}

} // namespace
