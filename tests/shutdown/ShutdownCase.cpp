#include "ShutdownCase.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include "DoorlockMessageHandlerUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "GbkText.h"
#include "Globals.h"
#include "K9RFDll.h"
#include "LogFileUnit.h"
#include "OptionUnit.h"
#include "ProgramShutdown.h"
#include "RequestServer.h"
#include "SysOptionUnit.h"
#include "Z9EZOVedezuzoUnit.h"

using namespace std::chrono_literals;

namespace {

std::string Issue(const char *registerId, const char *room, bool copy) {
    return std::string("<DoorRequest type=\"IssueCard\"><RequestID/><RegisterId>") + registerId +
           "</RegisterId><Building>00</Building><Floor>01</Floor><Room>" + room +
           "</Room><GuestName>G</GuestName><CheckInDate>2026-12-15</CheckInDate><CheckInTime>14:00:00</"
           "CheckInTime>"
           "<CheckOutDate>2026-12-16</CheckOutDate><CheckOutTime>12:00:00</CheckOutTime><IsCopy>" +
           (copy ? "1" : "0") + "</IsCopy></DoorRequest>" + std::string(1, '\0');
}

std::string Answer(const char *code, const char *message, int cardNo) {
    return std::string("<DoorResponse><RequestID></RequestID><ResultCode>") + code +
           "</ResultCode><ResultMessage>" + message + "</ResultMessage><CardNo>" + std::to_string(cardNo) +
           "</CardNo></DoorResponse>";
}

} // namespace

void ShutdownCaseTest::SetUp() {
    GlobalsFixture::SetUp();
    statePath_ = dir_.File("k9rf-sim.ini");
    WriteFileBytes(statePath_, "[Encoder]\nCard=blank\nNextCardNo=0000002A\n");
    ::setenv("K9RF_SIM_STATE", statePath_.c_str(), 1);
    k9rf::Bind((BinDir() / "libk9rf.so").string());
    Option->HotelId = "1234";
    SysOption->UseNativeDoorlockDb = true;
    SysOption->SaveDoorlockRecord = true;
}

void ShutdownCaseTest::TearDown() {
    TZ9EZOVedezuzo::SetWriteWaitForTesting({});
    ::unsetenv("K9RF_SIM_STATE");
    GlobalsFixture::TearDown();
}

std::size_t ShutdownCaseTest::Count(const std::string &utf8) const {
    const auto texts = LogTexts();
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), gbk::FromUtf8(utf8)));
}

void ShutdownCaseTest::RunCell(const ShutdownCase &c) {
    auto device = std::make_shared<TZ9EZOVedezuzo>();
    SetDoorlock(device);
    auto store = MakeStore();
    SetDoorlockRecordManager(store);
    try {
        store->Open();
    } catch (const std::exception &) {
    }
    store->UseSpool(dir_.Path().string() + "/");
    store.reset();
    TProgramShutdown shutdown(device);
    device.reset();

    // The first card write stays on the encoder until the test lets it go.
    auto inEncoder = std::make_shared<Gate>();
    TZ9EZOVedezuzo::SetWriteWaitForTesting([inEncoder](std::chrono::milliseconds) { inEncoder->Enter(); });
    auto server = std::make_unique<TRequestServer>(
        0,
        [](IConnection &connection, const std::string &text) {
            TDoorlockMessageHandler handler(nullptr);
            handler.Execute(connection, text);
        },
        [] { return KeepConnection.load(); });
    server->Start();
    shutdown.Watch(server->Connections());

    if (c.storeStall.count() > 0)
        Stall();
    LoopbackClient writing(server->Port());
    writing.Send(Issue("R1", "01", false));
    ASSERT_TRUE(inEncoder->WaitEntered());
    std::optional<LoopbackClient> waiting, copying;
    if (c.queued) {
        waiting.emplace(server->Port());
        waiting->Send(Issue("R2", "02", false));
        copying.emplace(server->Port());
        copying->Send(Issue("R3", "03", true));
        ASSERT_TRUE(WaitUntil([&] { return Count("执行操作->") == 3; }));
        std::this_thread::sleep_for(100ms); // into their waits
    }

    // The program's order: the stop begins, the card on the encoder finishes, the server stops,
    // the requests are waited for, and what they used is let go of.
    const auto begun = std::chrono::steady_clock::now();
    shutdown.Begin();
    inEncoder->Open();
    server->Stop(); // every request ends well within its 5 s
    const auto stopped = std::chrono::steady_clock::now() - begun;
    server.reset();
    EXPECT_TRUE(shutdown.WaitForRequests());
    shutdown.Finish(0);
    SetLogFile(std::make_shared<TLogFile>(logPath_));

    // Refused at once: before, they waited for the server's 5 s and then for the store.
    EXPECT_LT(stopped, 4s);
    EXPECT_EQ(writing.ReadAnswer(), Answer("200", "发卡成功", 42));
    if (c.queued) {
        EXPECT_EQ(waiting->ReadAnswer(), Answer("500", "发卡失败", 0));
        EXPECT_EQ(copying->ReadAnswer(), Answer("500", "发卡失败", 0));
        EXPECT_EQ(Count("发卡失败程序正在退出"), 2u);
    }
    EXPECT_EQ(KeyValueInFile(statePath_, "NextCardNo"), "0000002B") << "one card on the encoder";
    EXPECT_EQ(Count("完成一次操作"), c.queued ? 3u : 1u);
    EXPECT_EQ(Count("仍有请求未完成，程序直接退出"), 0u);
    if (c.storeStall.count() > 0) {
        EXPECT_EQ(Count("记录库未存入，已暂存待补存的发卡记录: 房间000101 卡号42"), 1u);
    }

    // The next start finds the store free and stores what the spool kept: every record once.
    Lift();
    auto next = MakeStore();
    next->UseSpool(dir_.Path().string() + "/", false);
    next->ReplaySpool();
    EXPECT_EQ(next->SpooledCount(), 0u);
    next.reset();
    std::vector<std::string> expected = {"R1 42"};
    if (c.queued) {
        expected.push_back("R2 0");
        expected.push_back("R3 0");
    }
    auto records = Records();
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, expected);
    const auto rooms = Rooms();
    EXPECT_EQ(std::count(rooms.begin(), rooms.end(), "000101"), 1);
    // The copy card found no time it could read while the store stalled: no room for it then.
    EXPECT_EQ(std::count(rooms.begin(), rooms.end(), "000103"),
              c.queued && c.storeStall.count() == 0 ? 1 : 0);
}
