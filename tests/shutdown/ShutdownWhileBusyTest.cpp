// A request still at work when the server's bounded stop gives up, while shutdown lets go of the
// device, the record store and the log. Run under AddressSanitizer by the test script: a thread
// that reached a freed object would show there. The request keeps what it holds until it ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "BaseDoorlockUnit.h"
#include "DoorlockMessageHandlerUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "GbkText.h"
#include "Globals.h"
#include "RequestServer.h"
#include "SysOptionUnit.h"
#include "TestSupport.h"

using namespace std::chrono_literals;

namespace {

// Holds WriteCard until the test lets it go, and tells when it has been destroyed.
class HeldDoorlock : public TBaseDoorlock {
public:
    explicit HeldDoorlock(std::shared_ptr<std::atomic<bool>> destroyed) : destroyed_(std::move(destroyed)) {}
    ~HeldDoorlock() override { *destroyed_ = true; }

    bool WriteCard(const std::string &, const std::string &, const std::string &, const std::string &,
                   const std::string &, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                   std::int64_t &CardNo) override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        CardNo = 77;
        WriteLog("device finished");
        return true;
    }

    bool WaitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return entered_; });
    }

    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::shared_ptr<std::atomic<bool>> destroyed_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

const char kIssueCard[] = "<DoorRequest type=\"IssueCard\"><RequestID/><RegisterId>R1</RegisterId>"
                          "<Building>00</Building><Floor>01</Floor><Room>01</Room><GuestName>G</GuestName>"
                          "<CheckInDate>2026-12-15</CheckInDate><CheckInTime>14:00:00</CheckInTime>"
                          "<CheckOutDate>2026-12-16</CheckOutDate><CheckOutTime>12:00:00</CheckOutTime>"
                          "<IsCopy>0</IsCopy></DoorRequest>";

class ShutdownWhileBusy : public GlobalsFixture {};

TEST_F(ShutdownWhileBusy, BusyRequestOutlivesTheStopWithoutReachingFreedObjects) {
    SysOption->UseNativeDoorlockDb = true;
    SysOption->SaveDoorlockRecord = true;

    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto device = std::make_shared<HeldDoorlock>(destroyed);
    SetDoorlock(device);
    auto store = std::make_shared<TDoorlockRecordManager>();
    store->DatabaseFile = dir_.File("Client.mdb"); // missing: each store call logs and fails
    SetDoorlockRecordManager(store);
    store.reset();

    auto server = std::make_unique<TRequestServer>(
        0,
        [](IConnection &connection, const std::string &text) {
            TDoorlockMessageHandler handler(nullptr);
            handler.Execute(connection, text);
        },
        [] { return KeepConnection.load(); });
    server->SetStopWaitForTesting(300ms, 50ms);
    server->Start();

    const int client = ConnectLoopback(server->Port());
    ASSERT_GE(client, 0);
    ASSERT_EQ(::send(client, kIssueCard, sizeof kIssueCard, 0), static_cast<ssize_t>(sizeof kIssueCard));
    ASSERT_TRUE(device->WaitEntered());

    // The shutdown sequence: the stop gives up, then the device, the store and the log are let go.
    EXPECT_THROW(
        {
            try {
                server->Stop();
            } catch (const std::runtime_error &error) {
                EXPECT_STREQ(error.what(), "Terminate Thread Timeout");
                throw;
            }
        },
        std::runtime_error);
    device->ClosePort();
    SetDoorlock(nullptr);
    SetDoorlockRecordManager(nullptr);
    SetLogFile(nullptr);
    server.reset();
    HeldDoorlock *held = device.get();
    device.reset();
    EXPECT_FALSE(*destroyed) << "the busy request still holds the device";
    held->Release();

    for (int i = 0; i < 200 && !*destroyed; ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(*destroyed) << "the request never let go of the device";
    // The request kept the log it started with: the card it wrote is still logged.
    const auto texts = LogTexts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], gbk::FromUtf8("返回数据:") +
                                           gbk::FromUtf8("<DoorResponse><RequestID></RequestID><ResultCode>200"
                                                         "</ResultCode><ResultMessage>发卡成功</ResultMessage>"
                                                         "<CardNo>77</CardNo></DoorResponse>"));
    EXPECT_EQ(texts.back(), gbk::FromUtf8("完成一次操作"));
    EXPECT_NE(LogBytes().find("device finished"), std::string::npos);

    char byte;
    EXPECT_LE(::recv(client, &byte, 1, 0), 0) << "no answer after the stop gave up";
    ::close(client);
}

} // namespace
