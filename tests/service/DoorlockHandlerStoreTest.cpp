// The card start-time and record rules of IssueCard against a real Client.mdb.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "DoorlockRecordManagerUnit.h"
#include "Globals.h"
#include "HandlerTestDoubles.h"
#include "SqliteRecordEngine.h"
#include "SysOptionUnit.h"

using namespace std::chrono_literals;

namespace {

// A TDateTime counts days, so one millisecond is 1/86400000 of a day. Times read back from the
// store are compared with this tolerance, while times handed straight to the device use the
// tighter 1e-9.
constexpr double kMillisecond = 1.0 / 86400000;

// Runs the handler against a real SQLite file through two separate connections: db_ belongs to the
// test, for setup and checks, and store_ is the one the handler works with. Because they are
// separate, the test can see what the store has really written and can also lock the file against
// it.
class StoreRulesTest : public HandlerFixture {
protected:
    void SetUp() override {
        HandlerFixture::SetUp();
        const std::string schema = ClientSchema();
        // A skip in SetUp still runs TearDown, which is why db_ starts as null and is checked
        // there before closing.
        if (schema.empty())
            GTEST_SKIP() << "records/Client.sql is missing: the store-rule tests make Client.mdb from it";

        dbPath_ = dir_.File("Client.mdb");
        ASSERT_EQ(sqlite3_open_v2(dbPath_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
                  SQLITE_OK);
        // Waits up to five seconds when the store's connection holds a lock, instead of failing
        // the statement at once.
        sqlite3_busy_timeout(db_, 5000);
        Exec(schema);

        store_ = std::make_shared<TDoorlockRecordManager>();
        store_->DatabaseFile = dbPath_;
        store_->Open();
        SetDoorlockRecordManager(store_);
    }

    void TearDown() override {
        store_.reset();
        HandlerFixture::TearDown();
        if (db_ != nullptr)
            sqlite3_close(db_);
    }

    void Exec(const std::string &sql) {
        char *error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // The text is copied first because SQLite's buffer has to be freed before FAIL leaves
            // the function. FAIL returns from Exec alone, so the calling test goes on after the
            // recorded failure.
            const std::string message = error ? error : "unknown error";
            sqlite3_free(error);
            FAIL() << message << " in: " << sql;
        }
    }

    int Count(const std::string &sql) {
        sqlite3_stmt *statement = nullptr;
        // Stays -1 when the query fails, so a broken statement cannot pass for a count of zero.
        int count = -1;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
        return count;
    }

    // The key is building, floor and room number joined: "01", "02" and "101" give "0102101".
    int RoomRows(const std::string &roomKey) {
        return Count("select count(*) from T_Room where RoomNo='" + roomKey + "'");
    }

    // A record's date-time read back through the store's own reader, so the test does not depend on
    // the form in which dates are stored.
    TDateTime RecordTime(const std::string &column) {
        // Copies the raw column value into a T_Room row under a made-up room name, one name per
        // column. T_IssueCardRecord should hold exactly one row when this is called, since every
        // record would add a probe row.
        const std::string probe = "probe-" + column;
        Exec("insert into T_Room(RoomNo, LastCheckInTime) select '" + probe + "', " + column +
             " from T_IssueCardRecord");
        return store_->GetLastCheckInTime(probe);
    }

    // The fixture's clock stands at 10:00 on 6 May 2024; less a DelayMinutes of 30 that gives
    // 09:30.
    static TDateTime NowLess30() { return EncodeDateTime(2024, 5, 6, 9, 30, 0); }

    std::string dbPath_;
    sqlite3 *db_ = nullptr;
    std::shared_ptr<TDoorlockRecordManager> store_;
};

TEST_F(StoreRulesTest, CopyCardForUnseenRoomStoresClockStartBeforeWrite) {
    SysOption->UseNativeDoorlockDb = true;
    SysOption->DelayMinutes = 30;
    IssueFields fields;
    fields.IsCopy = "1";
    // A value no check expects, so the comparison fails if the device is never asked to write.
    TDateTime storedDuringWrite = -1;
    device_->DuringWrite = [&] { storedDuringWrite = store_->GetLastCheckInTime("0102101"); };

    Run(fields.Xml());

    ASSERT_EQ(device_->Writes.size(), 1u);
    EXPECT_NEAR(device_->Writes[0].StartDate, NowLess30(), 1e-9);
    // The room's row must already be there while the device writes, which fixes the order for a
    // copy card: store first, then write.
    EXPECT_NEAR(storedDuringWrite, NowLess30(), kMillisecond);
    EXPECT_NEAR(store_->GetLastCheckInTime("0102101"), NowLess30(), kMillisecond);
    EXPECT_EQ(RoomRows("0102101"), 1);
    const auto entries = LogEntries();
    // Stops before the indexed checks below could read past the end. The first two entries are the
    // received message and the start of the operation.
    ASSERT_GE(entries.size(), 4u);
    EXPECT_EQ(entries[2], G("新建房间0102101"));
    EXPECT_EQ(entries[3], G("房间(101)发卡成功"));
}

TEST_F(StoreRulesTest, CopyCardTakesStoredStartAndLeavesIt) {
    SysOption->UseNativeDoorlockDb = true;
    SysOption->DelayMinutes = 30;
    const TDateTime stored = EncodeDateTime(2024, 5, 1, 13, 30, 0);
    // Each outcome gets its own room, so AddRoom meets an unknown key both times and the second
    // pass does not see the first one's row.
    for (const bool writeOk : {true, false}) {
        SCOPED_TRACE(writeOk ? "write succeeds" : "write fails");
        IssueFields fields;
        fields.Room = writeOk ? "301" : "302";
        fields.IsCopy = "1";
        const std::string roomKey = "0102" + fields.Room;
        ASSERT_TRUE(store_->AddRoom(roomKey, stored));
        device_->WriteResult = writeOk;

        Run(fields.Xml());

        // The stored 1 May 13:30 is used as it is. The clock would have given 6 May 09:30, and
        // DelayMinutes is not taken off a second time.
        EXPECT_NEAR(device_->Writes.back().StartDate, stored, kMillisecond);
        EXPECT_NEAR(store_->GetLastCheckInTime(roomKey), stored, kMillisecond);
        EXPECT_EQ(RoomRows(roomKey), 1);
    }
}

TEST_F(StoreRulesTest, NewCardStartsFromClockAndIsStoredOnlyAfterSuccess) {
    SysOption->UseNativeDoorlockDb = true;
    SysOption->DelayMinutes = 30;
    const TDateTime earlier = EncodeDateTime(2024, 5, 1, 13, 30, 0);
    struct Case {
        const char *name;
        const char *room;
        std::optional<TDateTime> storedBefore;
        bool writeOk;
        TDateTime storedAfter; // 0: no row
    };
    // A successful write replaces or creates the stored time, and a failed one leaves the store as
    // it was: room 403 keeps 1 May 13:30 and room 404 gets no row.
    const Case cases[] = {
        {"unseen room, success", "401", std::nullopt, true, NowLess30()},
        {"known room, success", "402", earlier, true, NowLess30()},
        {"known room, failure", "403", earlier, false, earlier},
        {"unseen room, failure", "404", std::nullopt, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string roomKey = std::string("0102") + c.room;
        if (c.storedBefore) {
            ASSERT_TRUE(store_->AddRoom(roomKey, *c.storedBefore));
        }
        TDateTime storedDuringWrite = -1;
        // Reads the store from inside the device call, to show that a new card's time is not saved
        // until the write has returned.
        device_->DuringWrite = [&] { storedDuringWrite = store_->GetLastCheckInTime(roomKey); };
        device_->WriteResult = c.writeOk;
        IssueFields fields;
        fields.Room = c.room;
        fields.CheckInTime = "14:00:00"; // the request's check-in is not used for a new card

        Run(fields.Xml());

        EXPECT_NEAR(device_->Writes.back().StartDate, NowLess30(), 1e-9);
        // An unseen room reads as 0, so both the old time and the missing row are checked with one
        // comparison.
        EXPECT_NEAR(storedDuringWrite, c.storedBefore.value_or(0), kMillisecond);
        EXPECT_NEAR(store_->GetLastCheckInTime(roomKey), c.storedAfter, kMillisecond);
        EXPECT_EQ(RoomRows(roomKey), c.storedAfter == 0 ? 0 : 1);
    }
}

TEST_F(StoreRulesTest, RecordOfEveryWriteAttempt) {
    SysOption->SaveDoorlockRecord = true;
    SysOption->UseNativeDoorlockDb = false;
    SysOption->DelayMinutes = 30;
    SysOption->DelayMinutes2 = 15;
    device_->CardNo = 305419896;
    struct Case {
        const char *name;
        bool writeOk;
        bool setCardNoOnFailure;
        const char *isCopy;
        const char *cardNo;
    };
    const Case cases[] = {
        {"success", true, false, "0", "305419896"},
        {"failure", false, false, "0", "0"},
        {"failure after the device set a number", false, true, "1", "305419896"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's record, so the count below is 1 for each pass, and also the
        // probe rows that RecordTime leaves in T_Room.
        Exec("delete from T_IssueCardRecord; delete from T_Room");
        device_->WriteResult = c.writeOk;
        device_->SetCardNoOnFailure = c.setCardNoOnFailure;
        IssueFields fields;
        fields.IsCopy = c.isCopy;

        Run(fields.Xml());

        ASSERT_EQ(Count("select count(*) from T_IssueCardRecord"), 1);
        sqlite3_stmt *row = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db_,
                                     "select RegisterId, CardNo, RoomNo, CardType, IsCopy, GuestName "
                                     "from T_IssueCardRecord",
                                     -1, &row, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
        auto text = [row](int column) {
            const unsigned char *value = sqlite3_column_text(row, column);
            // SQLite returns a null pointer for an SQL NULL, from which a std::string must not be
            // built.
            return std::string(value ? reinterpret_cast<const char *>(value) : "");
        };
        EXPECT_EQ(text(0), "R001");
        EXPECT_EQ(text(1), c.cardNo);
        EXPECT_EQ(text(2), "0102101");
        EXPECT_EQ(sqlite3_column_int(row, 3), 1);
        EXPECT_EQ(sqlite3_column_int(row, 4), std::string(c.isCopy) == "1" ? 1 : 0);
        EXPECT_EQ(text(5), "张三"); // stored as UTF-8
        sqlite3_finalize(row);

        // Check-in 14:00 less 30 minutes is 13:30, and check-out 12:00 plus 15 minutes is 12:15.
        // The record holds these shifted times even when the write failed.
        const TDateTime checkIn = EncodeDateTime(2024, 5, 6, 13, 30, 0);
        EXPECT_NEAR(RecordTime("LastCheckInTime"), checkIn, kMillisecond);
        EXPECT_NEAR(RecordTime("CheckInTime"), checkIn, kMillisecond);
        EXPECT_NEAR(RecordTime("CheckOutTime"), EncodeDateTime(2024, 5, 8, 12, 15, 0), kMillisecond);
        EXPECT_NEAR(RecordTime("OpratingTime"), FixedNow(), kMillisecond);
    }
}

// A copy card whose stored start time cannot be read (Client.mdb held by another program, or a
// stored value that is no date-time) starts now, as for a room without a time, but does not add
// the room again: that would give it a second row and lose the stay's time for later copies.
TEST_F(StoreRulesTest, CopyCardWhoseStoredTimeCannotBeReadAddsNoSecondRoom) {
    SysOption->UseNativeDoorlockDb = true;
    SysOption->DelayMinutes = 30;
    struct Case {
        const char *name;
        const char *room;
        const char *stored;
        bool held; // another program holds the file during the request
    };
    const Case cases[] = {
        {"file held by another program", "501", "'2024-05-01 13:30:00.000'", true},
        {"stored time that is no date-time", "502", "'tomorrow'", false},
    };
    // A short busy wait: the file stays held longer than that.
    auto store =
        std::make_shared<TDoorlockRecordManager>(std::make_unique<TSqliteRecordEngine>(dbPath_, 300ms));
    SetDoorlockRecordManager(store);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string roomKey = std::string("0102") + c.room;
        // The stored value goes in as an SQL literal with its own quotes, which lets a case put
        // text into the date column.
        Exec("insert into T_Room(RoomNo, LastCheckInTime) values('" + roomKey + "', " + c.stored + ")");
        IssueFields fields;
        fields.Room = c.room;
        fields.IsCopy = "1";
        // The lock is taken on db_, so the store's own connection runs into it when the handler
        // asks for the room's time.
        if (c.held)
            Exec("begin exclusive");
        // The log grows across the cases, so only entries added after this point are checked.
        const auto before = LogEntries().size();

        Run(fields.Xml());

        // Ends the lock before the next case, whose read has to fail because of the stored value
        // and not because of a held file.
        if (c.held)
            Exec("commit");
        EXPECT_NEAR(device_->Writes.back().StartDate, NowLess30(), 1e-9);
        EXPECT_EQ(RoomRows(roomKey), 1);
        const auto entries = LogEntries();
        const std::vector<std::string> added(entries.begin() + static_cast<long>(before), entries.end());
        EXPECT_EQ(std::count(added.begin(), added.end(),
                             G("读取房间" + roomKey + "的入住时间失败，复制卡从现在开始")),
                  1);
        // The new-room line would mean that a failed read had been taken for an unknown room.
        EXPECT_EQ(std::count(added.begin(), added.end(), G("新建房间" + roomKey)), 0);
    }
}

TEST_F(StoreRulesTest, NothingStoredWithBothSwitchesOff) {
    SysOption->SaveDoorlockRecord = false;
    SysOption->UseNativeDoorlockDb = false;
    Run(IssueFields{}.Xml());
    // Shows that the request got as far as the card, so the empty tables below are not just the
    // result of a request that failed early.
    ASSERT_EQ(device_->Writes.size(), 1u);
    EXPECT_EQ(Count("select count(*) from T_IssueCardRecord"), 0);
    EXPECT_EQ(Count("select count(*) from T_Room"), 0);
}

} // namespace
