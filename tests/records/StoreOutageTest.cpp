// The record store when Client.mdb is held by another program or unusable: callers are never held
// up for long, what the store does not take is kept in the spool beside the program, and once the
// store answers again it is all stored, in order, exactly once, without overwriting newer times.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "DateTimeUtil.h"
#include "DoorlockRecordManagerUnit.h"
#include "GbkText.h"
#include "Globals.h"
#include "RawDb.h"
#include "ServiceStatus.h"
#include "SqliteRecordEngine.h"
#include "StoreAvailability.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Row = RawDb::Row;
constexpr double kDay = 45418; // 2024-05-06
constexpr int kOtherProgram = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

std::string G(const char *utf8) {
    return gbk::FromUtf8(utf8);
}

bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds wait = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

template <typename F> std::chrono::milliseconds Took(F &&work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

class StoreOutageTest : public GlobalsFixture {
protected:
    void SetUp() override {
        GlobalsFixture::SetUp();
        dbPath_ = dir_.File("Client.mdb");
        const std::string schema = ClientSchema();
        ASSERT_FALSE(schema.empty());
        RawDb(dbPath_, kOtherProgram, 5000).Exec(schema);
        other_ = std::make_unique<RawDb>(dbPath_, kOtherProgram, 5000);
    }
    void TearDown() override {
        store_.reset();
        other_.reset();
        GlobalsFixture::TearDown();
    }

    // The program's store with its spool beside Client.mdb; a shorter busy wait and retry pause
    // than the product's keep the test short.
    void MakeStore(bool replayOnThread, std::chrono::milliseconds busyTimeout = 3000ms) {
        store_ = std::make_unique<TDoorlockRecordManager>(
            std::make_unique<TSqliteRecordEngine>(dbPath_, busyTimeout));
        store_->SetTimingForTesting(TDoorlockRecordManager::kLockWait, 300ms);
        store_->Open();
        store_->UseSpool(dir_.Path().string() + "/", replayOnThread);
    }

    bool AddRecord(const std::string &registerId, TDateTime at = kDay) {
        return store_->AddIssueCardRecord(registerId, "42", "000101", 1, at, at, at + 1, false, "Test", at);
    }

    std::vector<Row> Records() {
        return other_->Rows("select RegisterId from T_IssueCardRecord order by Id");
    }

    std::string dbPath_;
    std::unique_ptr<RawDb> other_; // another program (the sqlite3 shell, a backup)
    std::unique_ptr<TDoorlockRecordManager> store_;
};

// With Client.mdb held, the first call waits out the busy timeout; the store is then left alone and
// the next calls fail at once, each with its line. Once the file is free, a retry a moment later
// stores everything the spool kept, in order.
TEST_F(StoreOutageTest, AfterASlowFailureCallsFailAtOnceAndTheSpoolIsStoredOnceTheFileIsFree) {
    MakeStore(true);
    other_->Exec("begin exclusive");

    EXPECT_GE(Took([&] { EXPECT_FALSE(AddRecord("A")); }), 2500ms);
    const auto quick = Took([&] {
        EXPECT_FALSE(store_->UpdateLastCheckInTime("000101", kDay));
        EXPECT_FALSE(AddRecord("B"));
    });
    // Each would wait the busy timeout again (6 s) if the store were asked.
    EXPECT_LT(quick, 2500ms);
    // A copy card's read asks all the same, and fails while the file is held.
    EXPECT_EQ(store_->ReadLastCheckInTime("000102"), std::nullopt);
    EXPECT_EQ(store_->SpooledCount(), 3u);
    const auto log = LogTexts();
    EXPECT_EQ(std::count(log.begin(), log.end(), "database is locked"), 4)
        << "each call has its line: " << log[0];
    EXPECT_EQ(
        std::count(log.begin(), log.end(), G("记录库未存入，已暂存待补存的发卡记录: 房间000101 卡号42")), 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), G("记录库未存入，已暂存待补存的房间入住时间: 房间000101")),
              1);

    other_->Exec("commit");
    ASSERT_TRUE(WaitFor([&] { return store_->SpooledCount() == 0; }));
    EXPECT_EQ(Records(), (std::vector<Row>{{"A"}, {"B"}}));
    EXPECT_EQ(other_->Rows("select RoomNo, LastCheckInTime from T_Room"),
              (std::vector<Row>{{"000101", "2024-05-06 00:00:00.000"}}));
    EXPECT_TRUE(WaitFor([&] { return LogTexts().back() == G("已补存暂存的记录3条，尚余0条"); }));
}

// Four requests reach the store at once while Client.mdb is held: none waits behind another's
// busy wait for more than the lock's short bound; before, the last waited four busy timeouts.
TEST_F(StoreOutageTest, ConcurrentCallersDoNotQueueBehindOneLongWait) {
    MakeStore(true);
    other_->Exec("begin exclusive");
    std::vector<std::future<std::chrono::milliseconds>> calls;
    for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [this, i] {
            return Took([&] { EXPECT_FALSE(AddRecord("R" + std::to_string(i))); });
        }));
    for (auto &call : calls)
        EXPECT_LT(call.get(), 6000ms); // the busy timeout, and the lock's bound for the others
    EXPECT_EQ(store_->SpooledCount(), 4u);

    other_->Exec("commit");
    ASSERT_TRUE(WaitFor([&] { return store_->SpooledCount() == 0; }));
    EXPECT_EQ(Records().size(), 4u);
}

// A room time from the spool is stored only where it is the newest; the database's own rows are
// found in every form another tool may have left.
TEST_F(StoreOutageTest, SpooledRoomTimeNeverOverwritesANewerOne) {
    const TDateTime spooled = EncodeDateTime(2024, 5, 6, 13, 30, 0);
    struct Case {
        const char *name;
        const char *rows;          // T_Room before the hand-on (key 000101)
        std::vector<Row> expected; // after
    };
    const std::vector<Case> cases = {
        {"no row", "", {{"2024-05-06 13:30:00.000"}}},
        {"older row", "('000101', '2024-05-01 12:00:00.000')", {{"2024-05-06 13:30:00.000"}}},
        {"newer row", "('000101', '2024-05-07 08:00:00.000')", {{"2024-05-07 08:00:00.000"}}},
        {"newer row as days", "('000101', 45420.5)", {{"45420.5"}}},
        {"empty time", "('000101', NULL)", {{"2024-05-06 13:30:00.000"}}},
        {"no date-time", "('000101', 'tomorrow')", {{"2024-05-06 13:30:00.000"}}},
        {"an older and a newer row",
         "('000101', '2024-05-01 12:00:00.000'), ('000101', '2024-05-08 12:00:00.000')",
         {{"2024-05-06 13:30:00.000"}, {"2024-05-08 12:00:00.000"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        store_.reset();
        fs::remove_all(dir_.File(TDoorlockRecordManager::kSpoolFolder));
        other_->Exec("delete from T_Room");
        MakeStore(false);
        // Without the table the update fails at once, and the time is kept.
        other_->Exec("alter table T_Room rename to T_Room_away");
        EXPECT_FALSE(store_->UpdateLastCheckInTime("000101", spooled));
        other_->Exec("alter table T_Room_away rename to T_Room");
        if (*c.rows)
            other_->Exec(std::string("insert into T_Room(RoomNo, LastCheckInTime) values") + c.rows);

        EXPECT_EQ(store_->ReplaySpool(), 1u);
        EXPECT_EQ(other_->Rows("select LastCheckInTime from T_Room where RoomNo='000101' order by Id"),
                  c.expected);
        EXPECT_EQ(store_->SpooledCount(), 0u);
    }
}

// The hand-on stores a record and only then moves the spool's cursor past it. A crash between the
// two leaves a record that is stored and still in the spool: the next run finds it and does not
// store it twice.
TEST_F(StoreOutageTest, CrashBetweenStoringAndTheCursorStoresEveryRecordOnce) {
    MakeStore(false);
    other_->Exec("alter table T_IssueCardRecord rename to T_Away");
    for (const char *id : {"A", "B", "C", "D"})
        EXPECT_FALSE(AddRecord(id));
    other_->Exec("alter table T_Away rename to T_IssueCardRecord");

    struct Crash {};
    int stored = 0;
    store_->SetAfterReplayedForTesting([&] {
        if (++stored == 2)
            throw Crash{};
    });
    EXPECT_THROW(store_->ReplaySpool(), Crash);
    store_.reset();
    EXPECT_EQ(Records(), (std::vector<Row>{{"A"}, {"B"}}));

    MakeStore(false);
    EXPECT_EQ(store_->SpooledCount(), 3u);
    EXPECT_EQ(store_->ReplaySpool(), 3u);
    EXPECT_EQ(Records(), (std::vector<Row>{{"A"}, {"B"}, {"C"}, {"D"}}));
    EXPECT_EQ(store_->SpooledCount(), 0u);
    store_.reset();
    MakeStore(false);
    EXPECT_EQ(store_->SpooledCount(), 0u);
}

// Cards written at once, each journaled in the spool the moment it is written and settled once the
// store has it, while the hand-on runs after every settle: each is stored once, even when a caller
// is held up between its record's append and its ticket (the hand-on once took such a record for
// one the store had refused, and stored it beside its caller).
TEST_F(StoreOutageTest, CardsJournaledAtOnceAreEachStoredOnce) {
    MakeStore(true);
    store_->SetAfterJournaledForTesting([] { std::this_thread::sleep_for(1ms); });
    constexpr int kThreads = 4, kCards = 40;
    std::vector<std::future<void>> desks;
    for (int t = 0; t < kThreads; ++t)
        desks.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < kCards; ++i) {
                const std::string id = std::to_string(t * kCards + i);
                const auto journal = store_->JournalIssueCardRecord(id, id, "000101", 1, kDay, kDay, kDay + 1,
                                                                    false, "T", kDay);
                EXPECT_NE(journal, 0u);
                EXPECT_TRUE(store_->AddIssueCardRecord(id, id, "000101", 1, kDay, kDay, kDay + 1, false, "T",
                                                       kDay, journal));
            }
        }));
    for (auto &desk : desks)
        desk.get();
    ASSERT_TRUE(WaitFor([&] { return store_->SpooledCount() == 0; }));
    store_.reset(); // the hand-on has stopped: nothing more can come
    EXPECT_EQ(other_->Rows("select count(*), count(distinct CardNo) from T_IssueCardRecord"),
              (std::vector<Row>{{std::to_string(kThreads * kCards), std::to_string(kThreads * kCards)}}));
}

// Until the spool has stored it, a room's time from the spool is the room's time: a copy card after
// the outage gets the stay's start, not an older one from the database.
TEST_F(StoreOutageTest, RoomTimeStillInTheSpoolIsReadBack) {
    MakeStore(false);
    other_->Exec("insert into T_Room(RoomNo, LastCheckInTime) values('000101', '2024-05-01 12:00:00.000')");
    other_->Exec("alter table T_Room rename to T_Room_away");
    const TDateTime newCard = EncodeDateTime(2024, 5, 6, 13, 30, 0);
    EXPECT_FALSE(store_->UpdateLastCheckInTime("000101", newCard));
    // The store cannot be read: the spool's time stands.
    EXPECT_EQ(store_->ReadLastCheckInTime("000101"), newCard);
    EXPECT_EQ(store_->ReadLastCheckInTime("000102"), std::nullopt);
    other_->Exec("alter table T_Room_away rename to T_Room");
    // The store's time is older: the spool's stands.
    EXPECT_EQ(store_->ReadLastCheckInTime("000101"), newCard);
    EXPECT_EQ(store_->ReplaySpool(), 1u);
    EXPECT_EQ(store_->GetLastCheckInTime("000101"), newCard);
}

// Once the stop has begun nobody waits for the store: a caller waiting for its lock is refused at
// once, the one in the busy wait gives up within half a second, and both writes are kept.
TEST_F(StoreOutageTest, StopSendsWaitingCallersAwayAndKeepsTheirWrites) {
    MakeStore(true, TSqliteRecordEngine::kBusyTimeout);
    other_->Exec("begin exclusive");
    auto inBusyWait = std::async(std::launch::async, [this] { return AddRecord("A"); });
    std::this_thread::sleep_for(200ms);
    auto waitingForLock =
        std::async(std::launch::async, [this] { return store_->UpdateLastCheckInTime("000101", kDay); });
    std::this_thread::sleep_for(200ms);
    const auto stop = std::chrono::steady_clock::now();
    store_->BeginShutdown();
    EXPECT_FALSE(waitingForLock.get());
    EXPECT_FALSE(inBusyWait.get());
    // The busy timeout is 5 s; the lock's bound 1 s.
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 2500ms);
    EXPECT_EQ(store_->SpooledCount(), 2u);
    const auto log = LogTexts();
    EXPECT_EQ(std::count(log.begin(), log.end(), G("记录库读写失败程序正在退出")), 1);

    other_->Exec("commit");
    store_.reset();
    MakeStore(false);
    EXPECT_EQ(store_->ReplaySpool(), 2u);
    EXPECT_EQ(Records(), (std::vector<Row>{{"A"}}));
}

// After a failure nothing but the store's own look tells that it works again: while it is marked
// failing, a read on a connection of its own, on the retry pause, brings the status back within
// seconds without a card. Errors where the store answered never mark it failing.
TEST_F(StoreOutageTest, AFailingStoreIsSeenToWorkAgainWithoutACard) {
    auto status = std::make_shared<TServiceStatus>();
    SetServiceStatus(status);
    MakeStore(true);
    other_->Exec("begin exclusive");
    EXPECT_EQ(store_->ReadLastCheckInTime("000101"), std::nullopt);
    EXPECT_EQ(status->Snapshot().StoreWorked, false);
    // Still held: the looks do not find it working, and add no failures of their own.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(status->Snapshot().StoreWorked, false);
    EXPECT_EQ(status->Snapshot().StoreFailures, 1u);

    other_->Exec("commit");
    EXPECT_TRUE(WaitFor([&] { return status->Snapshot().StoreWorked == true; }, 3s));
    EXPECT_EQ(status->Snapshot().StoreRecoveries, 1u);
    EXPECT_EQ(store_->SpooledCount(), 0u);

    // A stored value that is no date-time: the store answered.
    other_->Exec("insert into T_Room(RoomNo, LastCheckInTime) values('000109', 'tomorrow')");
    EXPECT_EQ(store_->ReadLastCheckInTime("000109"), std::nullopt);
    EXPECT_EQ(status->Snapshot().StoreWorked, true);
    EXPECT_EQ(status->Snapshot().StoreFailures, 1u);
    SetServiceStatus(nullptr);
}

// A copy card's start is read from the store even while it is marked failing: once the file is
// free it gets the stored time at once, not "now".
TEST_F(StoreOutageTest, ACopyCardsReadAsksAStoreMarkedFailing) {
    MakeStore(false);
    store_->SetTimingForTesting(TDoorlockRecordManager::kLockWait, 60s);
    other_->Exec("insert into T_Room(RoomNo, LastCheckInTime) values('000105', '2024-05-06 13:30:00.000')");
    other_->Exec("begin exclusive");
    EXPECT_FALSE(AddRecord("A"));
    EXPECT_FALSE(AddRecord("B")) << "refused at once: the store is marked failing";
    other_->Exec("commit");

    std::optional<TDateTime> read;
    EXPECT_LT(Took([&] { read = store_->ReadLastCheckInTime("000105"); }), 1s);
    EXPECT_EQ(read, EncodeDateTime(2024, 5, 6, 13, 30, 0));
}

TEST(StoreAvailabilityTest, RefusesAfterASlowFailureUntilOneRetrySucceeds) {
    TStoreAvailability availability;
    availability.SetRetryDelay(100ms);
    // Quick failures change nothing.
    availability.Failed("refused", 10ms);
    EXPECT_EQ(availability.Refusal(), std::nullopt);

    availability.Failed("database is locked", 2s);
    EXPECT_EQ(availability.Refusal(), "database is locked");
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(availability.Refusal(), std::nullopt) << "the retry";
    EXPECT_EQ(availability.Refusal(), "database is locked") << "one retry at a time";
    availability.Failed("still locked", 10ms);
    EXPECT_EQ(availability.Refusal(), "still locked") << "a failed retry waits for the next, however quick";
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(availability.Refusal(), std::nullopt);
    availability.Succeeded();
    EXPECT_EQ(availability.Refusal(), std::nullopt);
    EXPECT_EQ(availability.Refusal(), std::nullopt);

    availability.Failed("busy", 0ms, true);
    EXPECT_EQ(availability.Refusal(), "busy");
}

} // namespace
