/*
 * Runs one set of tests of the record store against each engine passed in as a parameter. A test
 * calls the store as the program would, then looks at the tables through the test's own database
 * connection and at the lines the store logged, so a wrong row, a missing row and an unexpected
 * log line all show. The fixture makes a new database and an opened store for each test. Text goes
 * into the store as GBK and is compared with UTF-8 when read from the tables, while log lines are
 * compared as GBK.
 */
#include "StoreContract.h"

#include <atomic>
#include <thread>

#include "CommaLocale.h"
#include "DateTimeUtil.h"
#include "GbkText.h"

// GTEST_SKIP returns from here, so when the engine has no server the store stays null. The test
// body is then not run, but TearDown still is, and resetting two empty pointers does nothing.
void StoreContractTest::SetUp() {
    GlobalsFixture::SetUp();
    db_ = GetParam().make(dir_);
    if (!db_)
        GTEST_SKIP() << "no " << GetParam().name << " server here: run under pg_virtualenv";
    store_ = db_->MakeStore();
    store_->Open();
}

// The store is destroyed before the database object that made it, and the base fixture, which
// holds the directory, is torn down last.
void StoreContractTest::TearDown() {
    store_.reset();
    db_.reset();
    GlobalsFixture::TearDown();
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, and no two cases
// may share one, so the engine names must keep to that.
std::string EngineCaseName(const ::testing::TestParamInfo<EngineCase> &info) {
    return info.param.name;
}

// The list is built on the first call and lives until the program ends, so the reference stays
// valid. A read counts as success only when it gives a time other than 0, so GetLastCheckInTime
// needs a row for 000101 with a time in it.
const std::vector<StoreOperation> &StoreOperations() {
    static const std::vector<StoreOperation> operations = {
        {"GetLastCheckInTime", [](TDoorlockRecordManager &s) { return s.GetLastCheckInTime("000101") != 0; }},
        {"UpdateLastCheckInTime",
         [](TDoorlockRecordManager &s) { return s.UpdateLastCheckInTime("000101", kDay); }},
        {"AddRoom", [](TDoorlockRecordManager &s) { return s.AddRoom("000102", kDay); }},
        {"AddIssueCardRecord",
         [](TDoorlockRecordManager &s) {
             return s.AddIssueCardRecord("R1", "0", "000101", 1, kDay, kDay, kDay + 1, false, "Test", kDay);
         }},
    };
    return operations;
}

std::string G(const char *utf8) {
    return gbk::FromUtf8(utf8);
}

namespace {

using Row = TestDatabase::Row;

// A room without a row and a room whose time is NULL both read as 0, and neither counts as an
// error, so nothing is logged.
TEST_P(StoreContractTest, RoomWithoutRowOrTimeGivesZero) {
    db().Exec("insert into T_Room(RoomNo, LastCheckInTime) values"
              "('000102', '2024-05-06 10:00:00.000'), ('000103', NULL)");
    EXPECT_EQ(store().GetLastCheckInTime("000101"), 0.0);
    EXPECT_EQ(store().GetLastCheckInTime("000103"), 0.0);
    // 10:00 is 10/24 of a day after kDay. The comparison allows for the last bits, since the sum
    // here and the time read from text may round differently.
    EXPECT_DOUBLE_EQ(store().GetLastCheckInTime("000102"), kDay + 10.0 / 24);
    EXPECT_TRUE(LogTexts().empty());
}

TEST_P(StoreContractTest, UpdateOfUnknownRoomInsertsItAndLogs) {
    const TDateTime t = EncodeDateTime(2024, 5, 6, 13, 30, 0);
    EXPECT_TRUE(store().UpdateLastCheckInTime("000101", t));
    EXPECT_EQ(LogTexts(), std::vector<std::string>{G("新建房间000101")});
    EXPECT_EQ(db().Rows("select RoomNo, LastCheckInTime from T_Room"),
              (std::vector<Row>{{"000101", "2024-05-06 13:30:00.000"}}));
    EXPECT_EQ(store().GetLastCheckInTime("000101"), t);

    // The second update finds the row: no new row, no log line.
    EXPECT_TRUE(store().UpdateLastCheckInTime("000101", t + 1));
    EXPECT_EQ(store().GetLastCheckInTime("000101"), t + 1);
    EXPECT_EQ(db().One("select count(*) from T_Room"), "1");
    EXPECT_EQ(LogTexts().size(), 1u);
}

// PostgreSQL's schema keeps room keys unique, so there the constraint is dropped first: the case is
// a database that came to hold two rows for one key, and the store's update must reach both.
TEST_P(StoreContractTest, UpdateReachesEveryRowOfOneKey) {
    db().AllowDuplicateRooms();
    // The row with NULL shows that a row without a time is updated too, and room 000102 that no
    // other key is touched.
    db().Exec(
        "insert into T_Room(RoomNo, LastCheckInTime) values"
        "('000101', '2020-01-01 00:00:00.000'), ('000101', NULL), ('000102', '2020-01-01 00:00:00.000')");
    EXPECT_TRUE(store().UpdateLastCheckInTime("000101", kDay));
    EXPECT_EQ(db().Rows("select RoomNo, LastCheckInTime from T_Room order by Id"),
              (std::vector<Row>{{"000101", "2024-05-06 00:00:00.000"},
                                {"000101", "2024-05-06 00:00:00.000"},
                                {"000102", "2020-01-01 00:00:00.000"}}));
    // Rows were found, so no room was created and there is no line about a new one.
    EXPECT_TRUE(LogTexts().empty());
}

TEST_P(StoreContractTest, KeysWithSqlPunctuationAreOrdinaryText) {
    db().Exec("insert into T_Room(RoomNo, LastCheckInTime) values('000101', '2020-01-01 00:00:00.000')");
    const std::vector<std::string> keys = {"01'02",       "01;02",  "01--02", "' or 1=1",  "$1",
                                           "' or '1'='1", "0101\"", "1\\'2",  G("一楼A01")};
    // Each key must read 0 before its own update. If "' or '1'='1" were pasted into the SQL, it
    // would match the row of 000101 and give that room's time. The nine keys get the days 45418 to
    // 45426, one each, so a value taken from another key's row would show as well.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        EXPECT_EQ(store().GetLastCheckInTime(keys[i]), 0.0);
        EXPECT_TRUE(store().UpdateLastCheckInTime(keys[i], kDay + static_cast<double>(i)));
        EXPECT_EQ(store().GetLastCheckInTime(keys[i]), kDay + static_cast<double>(i));
    }
    // Every key got a row of its own, and the room that was there is untouched.
    EXPECT_EQ(db().One("select count(*) from T_Room"), std::to_string(keys.size() + 1));
    EXPECT_EQ(db().One("select LastCheckInTime from T_Room where RoomNo='000101'"),
              "2020-01-01 00:00:00.000");
    // The key was handed over as GBK and is found here by its UTF-8 form, so the store converts it
    // on the way in.
    EXPECT_EQ(db().One("select count(*) from T_Room where RoomNo='一楼A01'"), "1");
}

TEST_P(StoreContractTest, TimesReadBackToTheMillisecond) {
    // The last millisecond of a leap day: adding 0.6 ms gives 59.9996 s, which rounds up to 60 s
    // and has to carry through minute, hour and day into 1 March, not 30 February.
    const TDateTime leapDayEnd = EncodeDateTime(2024, 2, 29, 23, 59, 59, 999);
    const struct {
        double value;
        const char *stored;
        double readBack;
    } cases[] = {
        {leapDayEnd, "2024-02-29 23:59:59.999", leapDayEnd},
        {EncodeDateTime(1999, 12, 31, 0, 0, 0, 1), "1999-12-31 00:00:00.001",
         EncodeDateTime(1999, 12, 31, 0, 0, 0, 1)},
        // Below half a millisecond is rounded away, also across midnight.
        {leapDayEnd + 0.4 * kMs, "2024-02-29 23:59:59.999", leapDayEnd},
        {leapDayEnd + 0.6 * kMs, "2024-03-01 00:00:00.000", EncodeDateTime(2024, 3, 1)},
        // Before the zero date, as the host's date-time helpers count: the day back, the time forward.
        {-1.25, "1899-12-29 06:00:00.000", -1.25},
        {EncodeDateTime(1, 1, 1), "0001-01-01 00:00:00.000", EncodeDateTime(1, 1, 1)},
        {EncodeDateTime(9999, 12, 31, 23, 59, 59, 999), "9999-12-31 23:59:59.999",
         EncodeDateTime(9999, 12, 31, 23, 59, 59, 999)},
    };
    // Every case writes the same room, so the first inserts the row and the later ones update it.
    // The query without a condition therefore has a single row to return.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(store().UpdateLastCheckInTime("R", c.value));
        EXPECT_EQ(db().One("select LastCheckInTime from T_Room"), c.stored);
        EXPECT_DOUBLE_EQ(store().GetLastCheckInTime("R"), c.readBack);
    }
}

TEST_P(StoreContractTest, TimesOutsideTheCalendarAreNeverWritten) {
    // The last two values lie just outside the years 1 to 9999: 0001-01-01 is day -693593, so
    // -693594.5 is noon of the day before it.
    for (const double value : {1e300, -1e300, 2958466.0 /* 10000-01-01 */, -693594.5}) {
        SCOPED_TRACE(value);
        const auto before = LogTexts().size();
        EXPECT_FALSE(store().AddRoom("000102", value));
        // Only the check-in time is bad here; the other dates are valid. One bad date is enough to
        // refuse the whole record.
        EXPECT_FALSE(
            store().AddIssueCardRecord("R1", "0", "000102", 1, kDay, value, kDay, false, "Test", kDay));
        EXPECT_FALSE(store().UpdateLastCheckInTime("000102", value));
        // The three refused calls add three lines between them, one call's refusal not hiding
        // another's.
        EXPECT_EQ(LogTexts().size(), before + 3);
    }
    EXPECT_EQ(db().One("select count(*) from T_Room"), "0");
    EXPECT_EQ(db().One("select count(*) from T_IssueCardRecord"), "0");
    // The store goes on working.
    EXPECT_TRUE(store().UpdateLastCheckInTime("000101", kDay));
    EXPECT_EQ(store().GetLastCheckInTime("000101"), kDay);
}

TEST_P(StoreContractTest, IssueCardRecordFillsEveryColumn) {
    const TDateTime t = EncodeDateTime(2024, 5, 6, 13, 30, 0);
    const TDateTime in = EncodeDateTime(2024, 5, 6, 14, 0, 0);
    const TDateTime out = EncodeDateTime(2024, 5, 7, 12, 15, 0);
    const TDateTime now = EncodeDateTime(2024, 5, 6, 13, 31, 2, 345);
    // A written card, then the record of a failed write, which has no card number.
    ASSERT_TRUE(store().AddIssueCardRecord("R20240506001", "2147483647", "000101", 1, t, in, out, true,
                                           G("张三"), now));
    // The empty register number must come back as an empty text, not as "<null>".
    ASSERT_TRUE(store().AddIssueCardRecord("", "0", "000102", 1, t, in, out, false, "Test", now));

    EXPECT_EQ(db().Rows("select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                        "CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord order by Id"),
              (std::vector<Row>{{"R20240506001", "2147483647", "000101", "1", "2024-05-06 13:30:00.000",
                                 "2024-05-06 14:00:00.000", "2024-05-07 12:15:00.000", "1", "张三",
                                 "2024-05-06 13:31:02.345"},
                                {"", "0", "000102", "1", "2024-05-06 13:30:00.000", "2024-05-06 14:00:00.000",
                                 "2024-05-07 12:15:00.000", "0", "Test", "2024-05-06 13:31:02.345"}}));
    EXPECT_TRUE(LogTexts().empty());
}

// What an installer or a report reads with the engine's own tool: UTF-8 text, the time as written.
TEST_P(StoreContractTest, RecordReadsBackInTheEnginesShell) {
    ASSERT_TRUE(store().AddIssueCardRecord("R1", "0", "01'02", 1, kDay, kDay, kDay + 1, true, G("张三"),
                                           EncodeDateTime(2024, 5, 6, 13, 31, 2, 345)));
    // In SQL, joining text with NULL gives NULL, so one missing column would spoil the whole line.
    EXPECT_EQ(db().Shell("select GuestName || '|' || RoomNo || '|' || CardNo || '|' || OpratingTime "
                         "from T_IssueCardRecord"),
              "张三|01'02|0|2024-05-06 13:31:02.345");
}

TEST_P(StoreContractTest, UpdateWhoseInsertFailsLogsBothLines) {
    db().RefuseRoomInserts("room refused");
    // The update finds no row and turns to an insert, which the database refuses: first the
    // engine's message is logged, then the line that the room could not be created.
    EXPECT_FALSE(store().UpdateLastCheckInTime("000101", kDay));
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"room refused", G("创建房间失败")}));
    // AddRoom called directly logs one line for the same refusal, which brings the total from two
    // to three.
    EXPECT_FALSE(store().AddRoom("000101", kDay));
    EXPECT_EQ(LogTexts().size(), 3u);
}

// The program never makes the tables: without them each operation logs one line and fails, and
// once they are made the same store works, without being opened again.
TEST_P(StoreContractTest, WithoutTablesEachOperationLogsAndFailsUntilTheyAreMade) {
    db().RemoveTables();
    for (const auto &op : StoreOperations()) {
        SCOPED_TRACE(op.name);
        const auto before = LogTexts().size();
        EXPECT_FALSE(op.run(store()));
        EXPECT_EQ(LogTexts().size(), before + 1);
    }
    EXPECT_FALSE(db().TablesExist());

    db().MakeTables();
    // This row lets the read return a time and the update find its room, which leaves AddRoom as
    // the only operation that logs.
    db().Exec("insert into T_Room(RoomNo, LastCheckInTime) values('000101', '2024-05-06 00:00:00.000')");
    const auto before = LogTexts().size();
    for (const auto &op : StoreOperations()) {
        SCOPED_TRACE(op.name);
        EXPECT_TRUE(op.run(store()));
    }
    EXPECT_EQ(LogTexts().size(), before + 1); // AddRoom's "新建房间000102"
}

TEST_P(StoreContractTest, ConcurrentCallersAllSucceed) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Each thread keeps to a room of its own, so it must read back exactly what it last wrote. The
    // first of its ten rounds inserts the room and the other nine update it: 4 rooms, 40 card
    // records and 4 log lines in the end.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string room = "R" + std::to_string(t);
            for (int i = 1; i <= kRounds; ++i) {
                const TDateTime value = kDay + i;
                // The chain stops at the first step that fails, so a round adds at most one to the
                // failures.
                if (!store().UpdateLastCheckInTime(room, value) ||
                    !store().AddIssueCardRecord("R", std::to_string(i), room, 1, value, value, value, false,
                                                "Test", value) ||
                    store().GetLastCheckInTime(room) != value)
                    ++failures;
            }
        });
    }
    // The threads use this function's variables by reference, so they must end before it returns,
    // and the counts below are final only once they have.
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(db().One("select count(*) from T_Room"), std::to_string(kThreads));
    EXPECT_EQ(db().One("select count(*) from T_IssueCardRecord"), std::to_string(kThreads * kRounds));
    EXPECT_EQ(LogTexts().size(), static_cast<std::size_t>(kThreads)); // one "新建房间" per room
}

// QApplication takes the desktop's locale; a German one writes decimals with a comma. Date-times
// travel in their fixed form all the same.
TEST_P(StoreContractTest, TimesTravelTheSameUnderACommaDecimalLocale) {
    // The object lives to the end of the test, so the writes and the reads below all happen while
    // it is in place.
    const CommaDecimalLocale german;
    const TDateTime t = EncodeDateTime(2026, 12, 15, 4, 55, 22, 624);
    EXPECT_TRUE(store().UpdateLastCheckInTime("000101", t));
    EXPECT_TRUE(store().AddIssueCardRecord("R1", "1", "000101", 1, t, t, t, false, "Test", t));
    EXPECT_EQ(db().One("select LastCheckInTime from T_Room"), "2026-12-15 04:55:22.624");
    EXPECT_EQ(db().One("select OpratingTime from T_IssueCardRecord"), "2026-12-15 04:55:22.624");
    // Exact equality: the 624 ms must survive the way to text and back without changing a bit of
    // the value.
    EXPECT_EQ(store().GetLastCheckInTime("000101"), t);
    EXPECT_EQ(LogTexts(), std::vector<std::string>{G("新建房间000101")});
}

} // namespace
