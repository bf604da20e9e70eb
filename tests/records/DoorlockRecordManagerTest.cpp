#include "DoorlockRecordManagerUnit.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "CommaLocale.h"
#include "DateTimeUtil.h"
#include "GbkText.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

using Row = std::vector<std::string>;

// A connection of its own, as another program would have one.
class RawDb {
public:
    explicit RawDb(const std::string &path, int flags = SQLITE_OPEN_READWRITE) {
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    RawDb(const RawDb &) = delete;
    RawDb &operator=(const RawDb &) = delete;

    void Exec(const std::string &sql) {
        char *error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << (error ? error : "?");
        sqlite3_free(error);
    }

    // Every column as its text, NULL as "<null>".
    std::vector<Row> Rows(const std::string &sql) {
        std::vector<Row> rows;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return rows;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            Row row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, i));
                row.push_back(text ? text : "<null>");
            }
            rows.push_back(row);
        }
        sqlite3_finalize(statement);
        return rows;
    }

    std::string One(const std::string &sql) {
        const auto rows = Rows(sql);
        return rows.empty() || rows[0].empty() ? "<no row>" : rows[0][0];
    }

private:
    sqlite3 *db_ = nullptr;
};

void MakeDatabase(const std::string &path) {
    const std::string schema = ClientSchema();
    ASSERT_FALSE(schema.empty()) << "records/Client.sql not found under " << SourceDir();
    RawDb db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.Exec(schema);
}

std::string G(const char *utf8) {
    return gbk::FromUtf8(utf8);
}

class RecordStoreTest : public GlobalsFixture {
protected:
    void SetUp() override {
        GlobalsFixture::SetUp();
        dbPath_ = dir_.File("Client.mdb");
        MakeDatabase(dbPath_);
        store_.DatabaseFile = dbPath_;
        store_.Open();
    }

    std::string dbPath_;
    TDoorlockRecordManager store_;
};

TEST_F(RecordStoreTest, RoomWithoutRowGivesZero) {
    RawDb(dbPath_).Exec(
        "insert into T_Room(RoomNo, LastCheckInTime) values('000102', '2024-05-06 10:00:00.000')");
    EXPECT_EQ(store_.GetLastCheckInTime("000101"), 0.0);
    EXPECT_TRUE(LogTexts().empty());
}

struct StoredForm {
    const char *sqlValue; // as written into the column by another tool
    double expected;
};

void PrintTo(const StoredForm &form, std::ostream *out) {
    *out << form.sqlValue;
}

class StoredFormTest : public RecordStoreTest, public ::testing::WithParamInterface<StoredForm> {};

TEST_P(StoredFormTest, IsReadAsDateTime) {
    RawDb(dbPath_).Exec(std::string("insert into T_Room(RoomNo, LastCheckInTime) values('000101', ") +
                        GetParam().sqlValue + ")");
    EXPECT_DOUBLE_EQ(store_.GetLastCheckInTime("000101"), GetParam().expected);
    EXPECT_TRUE(LogTexts().empty());
}

constexpr double kDay = 45418; // 2024-05-06
constexpr double kMs = 1.0 / 86'400'000;

const StoredForm kStoredForms[] = {
    {"NULL", 0},
    {"''", 0},
    {"'   '", 0},
    {"'2024-05-06 13:30:15.123'", kDay + (13 * 3600 + 30 * 60 + 15) * 1000 * kMs + 123 * kMs},
    {"'2024-05-06 13:30:15'", kDay + (13 * 3600 + 30 * 60 + 15) * 1000 * kMs},
    {"'2024-05-06 13:30'", kDay + (13 * 3600 + 30 * 60) * 1000 * kMs},
    {"'2024-05-06'", kDay},
    {"'2024-05-06T13:30:15.5'", kDay + (13 * 3600 + 30 * 60 + 15) * 1000 * kMs + 500 * kMs},
    {"'1899-12-29 06:00:00.000'", -1.25},
    // A REAL turns into its text in a TEXT column; either way it counts as days.
    {"45418.5", kDay + 0.5},
    {"cast(45418.5 as real)", kDay + 0.5},
    {"45418", kDay},
    {"'-1.25'", -1.25},
    {"'+45418.5'", kDay + 0.5},
};

INSTANTIATE_TEST_SUITE_P(Forms, StoredFormTest, ::testing::ValuesIn(kStoredForms));

// QApplication takes the desktop's locale; a German one writes decimals with a comma. The stored
// forms are fixed and read the same.
TEST_F(RecordStoreTest, StoredFormsReadTheSameUnderACommaDecimalLocale) {
    const CommaDecimalLocale german;
    for (const auto &form : kStoredForms) {
        SCOPED_TRACE(form.sqlValue);
        RawDb(dbPath_).Exec(std::string("delete from T_Room; insert into T_Room(RoomNo, LastCheckInTime) "
                                        "values('000101', ") +
                            form.sqlValue + ")");
        EXPECT_DOUBLE_EQ(store_.GetLastCheckInTime("000101"), form.expected);
    }
    const TDateTime t = EncodeDateTime(2026, 12, 15, 4, 55, 22, 624);
    EXPECT_TRUE(store_.UpdateLastCheckInTime("000101", t));
    EXPECT_EQ(RawDb(dbPath_).One("select LastCheckInTime from T_Room"), "2026-12-15 04:55:22.624");
    EXPECT_EQ(store_.GetLastCheckInTime("000101"), t);
    EXPECT_TRUE(LogTexts().empty()) << LogTexts()[0];
}

// A hand-edited value outside years 1 to 9999 is an error of the operation that reads it, one log
// line like any other.
TEST_F(RecordStoreTest, StoredTimeOutsideTheCalendarLogsAndGivesZero) {
    const struct {
        const char *sqlValue;
        const char *named; // what the log line quotes
    } cases[] = {
        {"1e300", "1.0e+300"},
        {"-1e300", "-1.0e+300"},
        {"9e999", "Inf"},
        {"'1e300'", "1e300"},
        {"2958466", "2958466"}, // 10000-01-01
        {"-693594.5", "-693594.5"},
        {"'10000-01-01 00:00:00.000'", "10000-01-01 00:00:00.000"},
        {"'0000-12-31'", "0000-12-31"},
        {"'inf'", "inf"},
        {"'nan'", "nan"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sqlValue);
        RawDb(dbPath_).Exec(std::string("delete from T_Room; insert into T_Room(RoomNo, LastCheckInTime) "
                                        "values('000101', ") +
                            c.sqlValue + ")");
        const auto before = LogTexts().size();
        EXPECT_EQ(store_.GetLastCheckInTime("000101"), 0.0);
        ASSERT_EQ(LogTexts().size(), before + 1);
        EXPECT_EQ(LogTexts().back(), "'" + std::string(c.named) + "' is not a valid date and time");
    }
    // Nor is such a value ever written.
    for (const double value : {1e300, -1e300, 2958466.0}) {
        const auto before = LogTexts().size();
        EXPECT_FALSE(store_.AddRoom("000102", value));
        EXPECT_FALSE(store_.AddIssueCardRecord("R1", "0", "000102", 1, kDay, value, kDay, false, "Test", kDay));
        EXPECT_EQ(LogTexts().size(), before + 2);
    }
    EXPECT_EQ(RawDb(dbPath_).One("select count(*) from T_Room where RoomNo='000102'"), "0");
    // The store goes on working.
    EXPECT_TRUE(store_.UpdateLastCheckInTime("000101", kDay));
    EXPECT_EQ(store_.GetLastCheckInTime("000101"), kDay);
}

TEST_F(RecordStoreTest, UnreadableStoredTimeLogsAndGivesZero) {
    RawDb(dbPath_).Exec("insert into T_Room(RoomNo, LastCheckInTime) values('000101', 'tomorrow')");
    EXPECT_EQ(store_.GetLastCheckInTime("000101"), 0.0);
    ASSERT_EQ(LogTexts().size(), 1u);
    EXPECT_NE(LogTexts()[0].find("tomorrow"), std::string::npos);
    // The store goes on working.
    EXPECT_TRUE(store_.UpdateLastCheckInTime("000101", kDay));
    EXPECT_EQ(store_.GetLastCheckInTime("000101"), kDay);
}

TEST_F(RecordStoreTest, UpdateOfUnknownRoomInsertsItAndLogs) {
    const TDateTime t = EncodeDateTime(2024, 5, 6, 13, 30, 0);
    EXPECT_TRUE(store_.UpdateLastCheckInTime("000101", t));
    EXPECT_EQ(LogTexts(), std::vector<std::string>{G("新建房间000101")});
    EXPECT_EQ(RawDb(dbPath_).Rows("select RoomNo, LastCheckInTime from T_Room"),
              (std::vector<Row>{{"000101", "2024-05-06 13:30:00.000"}}));
    EXPECT_EQ(store_.GetLastCheckInTime("000101"), t);

    // The second update finds the row: no new row, no log line.
    EXPECT_TRUE(store_.UpdateLastCheckInTime("000101", t + 1));
    EXPECT_EQ(store_.GetLastCheckInTime("000101"), t + 1);
    EXPECT_EQ(RawDb(dbPath_).One("select count(*) from T_Room"), "1");
    EXPECT_EQ(LogTexts().size(), 1u);
}

TEST_F(RecordStoreTest, UpdateReachesEveryRowOfOneKey) {
    RawDb(dbPath_).Exec(
        "insert into T_Room(RoomNo, LastCheckInTime) values"
        "('000101', '2020-01-01 00:00:00.000'), ('000101', NULL), ('000102', '2020-01-01 00:00:00.000')");
    EXPECT_TRUE(store_.UpdateLastCheckInTime("000101", kDay));
    EXPECT_EQ(RawDb(dbPath_).Rows("select RoomNo, LastCheckInTime from T_Room order by Id"),
              (std::vector<Row>{{"000101", "2024-05-06 00:00:00.000"},
                                {"000101", "2024-05-06 00:00:00.000"},
                                {"000102", "2020-01-01 00:00:00.000"}}));
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(RecordStoreTest, KeysWithSqlPunctuationAreOrdinaryText) {
    RawDb(dbPath_).Exec(
        "insert into T_Room(RoomNo, LastCheckInTime) values('000101', '2020-01-01 00:00:00.000')");
    const std::vector<std::string> keys = {"01'02",       "01;02",  "01--02",    "' or 1=1",
                                           "' or '1'='1", "0101\"", G("一楼A01")};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        EXPECT_EQ(store_.GetLastCheckInTime(keys[i]), 0.0);
        EXPECT_TRUE(store_.UpdateLastCheckInTime(keys[i], kDay + static_cast<double>(i)));
        EXPECT_EQ(store_.GetLastCheckInTime(keys[i]), kDay + static_cast<double>(i));
    }
    // Every key got a row of its own, and the room that was there is untouched.
    EXPECT_EQ(RawDb(dbPath_).One("select count(*) from T_Room"), std::to_string(keys.size() + 1));
    EXPECT_EQ(RawDb(dbPath_).One("select LastCheckInTime from T_Room where RoomNo='000101'"),
              "2020-01-01 00:00:00.000");
    EXPECT_EQ(RawDb(dbPath_).One("select count(*) from T_Room where RoomNo='一楼A01'"), "1");
}

struct RoundTrip {
    double value;
    const char *stored;
    double readBack;
};

TEST_F(RecordStoreTest, TimesReadBackToTheMillisecond) {
    const TDateTime leapDayEnd = EncodeDateTime(2024, 2, 29, 23, 59, 59, 999);
    const RoundTrip cases[] = {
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(store_.UpdateLastCheckInTime("R", c.value));
        EXPECT_EQ(RawDb(dbPath_).One("select LastCheckInTime from T_Room"), c.stored);
        EXPECT_DOUBLE_EQ(store_.GetLastCheckInTime("R"), c.readBack);
    }
}

TEST_F(RecordStoreTest, IssueCardRecordFillsEveryColumn) {
    const TDateTime t = EncodeDateTime(2024, 5, 6, 13, 30, 0);
    const TDateTime in = EncodeDateTime(2024, 5, 6, 14, 0, 0);
    const TDateTime out = EncodeDateTime(2024, 5, 7, 12, 15, 0);
    const TDateTime now = EncodeDateTime(2024, 5, 6, 13, 31, 2, 345);
    // A written card, then the record of a failed write, which has no card number.
    ASSERT_TRUE(store_.AddIssueCardRecord("R20240506001", "2147483647", "000101", 1, t, in, out, true,
                                          G("张三"), now));
    ASSERT_TRUE(store_.AddIssueCardRecord("", "0", "000102", 1, t, in, out, false, "Test", now));

    EXPECT_EQ(RawDb(dbPath_).Rows(
                  "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                  "CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord order by Id"),
              (std::vector<Row>{{"R20240506001", "2147483647", "000101", "1", "2024-05-06 13:30:00.000",
                                 "2024-05-06 14:00:00.000", "2024-05-07 12:15:00.000", "1", "张三",
                                 "2024-05-06 13:31:02.345"},
                                {"", "0", "000102", "1", "2024-05-06 13:30:00.000", "2024-05-06 14:00:00.000",
                                 "2024-05-07 12:15:00.000", "0", "Test", "2024-05-06 13:31:02.345"}}));
    // Numbers stay numbers, texts texts, whatever the column affinity would allow.
    EXPECT_EQ(
        RawDb(dbPath_).Rows("select typeof(CardType), typeof(IsCopy), typeof(CardNo) from T_IssueCardRecord"),
        (std::vector<Row>{{"integer", "integer", "text"}, {"integer", "integer", "text"}}));
    EXPECT_TRUE(LogTexts().empty());
}

// Each operation on its own, with what it returns on failure.
struct Operation {
    const char *name;
    std::function<bool(TDoorlockRecordManager &)> run; // true when it reported success
};

const std::vector<Operation> &Operations() {
    static const std::vector<Operation> operations = {
        {"GetLastCheckInTime", [](TDoorlockRecordManager &s) { return s.GetLastCheckInTime("000101") != 0; }},
        {"UpdateLastCheckInTime",
         [](TDoorlockRecordManager &s) { return s.UpdateLastCheckInTime("000101", kDay); }},
        {"AddRoom", [](TDoorlockRecordManager &s) { return s.AddRoom("000101", kDay); }},
        {"AddIssueCardRecord",
         [](TDoorlockRecordManager &s) {
             return s.AddIssueCardRecord("R1", "0", "000101", 1, kDay, kDay, kDay + 1, false, "Test", kDay);
         }},
    };
    return operations;
}

struct Unusable {
    const char *name;
    void (*spoil)(const std::string &path); // leaves the file unusable
    const char *message;                    // the engine's words for it
};

void PrintTo(const Unusable &unusable, std::ostream *out) {
    *out << unusable.name;
}

class UnusableFileTest : public GlobalsFixture, public ::testing::WithParamInterface<Unusable> {};

TEST_P(UnusableFileTest, EachOperationLogsAndFailsUntilTheFileIsUsable) {
    const std::string path = dir_.File("Client.mdb");
    GetParam().spoil(path);
    const bool existed = fs::exists(path);
    TDoorlockRecordManager store;
    store.DatabaseFile = path;
    try {
        store.Open();
        FAIL() << "Open succeeded";
    } catch (const std::exception &error) {
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
    }

    for (const auto &op : Operations()) {
        SCOPED_TRACE(op.name);
        const auto before = LogTexts().size();
        EXPECT_FALSE(op.run(store));
        EXPECT_EQ(LogTexts().size(), before + 1);
    }
    EXPECT_EQ(fs::exists(path), existed); // never created

    fs::remove(path);
    MakeDatabase(path);
    RawDb(path).Exec("insert into T_Room(RoomNo, LastCheckInTime) values('000101', '2024-05-06')");
    const auto before = LogTexts().size();
    for (const auto &op : Operations()) {
        SCOPED_TRACE(op.name);
        EXPECT_TRUE(op.run(store));
    }
    EXPECT_EQ(LogTexts().size(), before + 1); // AddRoom's "新建房间000101"
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableFileTest,
    ::testing::Values(Unusable{"Missing", [](const std::string &) {}, "unable to open database file"},
                      Unusable{"Garbage",
                               [](const std::string &path) { WriteFileBytes(path, std::string(4096, 'x')); },
                               "file is not a database"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RecordStoreTest, DeletedFileIsNotUsedThroughTheOpenConnection) {
    ASSERT_TRUE(store_.AddRoom("000101", kDay));
    fs::remove(dbPath_);
    const auto before = LogTexts().size();
    // Neither the stale room nor a record that would vanish with the deleted file.
    EXPECT_EQ(store_.GetLastCheckInTime("000101"), 0.0);
    EXPECT_FALSE(store_.AddIssueCardRecord("R1", "0", "000101", 1, kDay, kDay, kDay, false, "Test", kDay));
    EXPECT_EQ(LogTexts().size(), before + 2);

    MakeDatabase(dbPath_);
    EXPECT_TRUE(store_.AddIssueCardRecord("R1", "0", "000101", 1, kDay, kDay, kDay, false, "Test", kDay));
    EXPECT_EQ(RawDb(dbPath_).One("select count(*) from T_IssueCardRecord"), "1");
}

// Makes a file read-only for as long as it lives. Tests run as root, which permission bits do not
// stop, so the file is marked immutable there.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string &path) : path_(path) {
        if (::geteuid() != 0) {
            fs::permissions(path_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
            done_ = true;
        } else {
            done_ = SetImmutable(true);
        }
    }
    ~ReadOnlyFile() { Release(); }
    ReadOnlyFile(const ReadOnlyFile &) = delete;
    ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;

    bool Done() const { return done_; }
    void Release() {
        if (!done_)
            return;
        if (::geteuid() != 0)
            fs::permissions(path_, fs::perms::owner_write, fs::perm_options::add);
        else
            SetImmutable(false);
        done_ = false;
    }

private:
    bool SetImmutable(bool on) {
        const int fd = ::open(path_.c_str(), O_RDONLY);
        if (fd < 0)
            return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    std::string path_;
    bool done_ = false;
};

TEST_F(RecordStoreTest, ReadOnlyFileFailsWritesAndStillReads) {
    RawDb(dbPath_).Exec("insert into T_Room(RoomNo, LastCheckInTime) values('000101', '2024-05-06')");
    ReadOnlyFile readOnly(dbPath_);
    if (!readOnly.Done())
        GTEST_SKIP() << "this file system cannot make the file read-only for root";
    TDoorlockRecordManager store;
    store.DatabaseFile = dbPath_;
    store.Open();

    EXPECT_EQ(store.GetLastCheckInTime("000101"), kDay);
    for (const auto &op : Operations()) {
        if (std::string(op.name) == "GetLastCheckInTime")
            continue;
        SCOPED_TRACE(op.name);
        const auto before = LogTexts().size();
        EXPECT_FALSE(op.run(store));
        ASSERT_EQ(LogTexts().size(), before + 1);
        EXPECT_NE(LogTexts().back().find("readonly"), std::string::npos) << LogTexts().back();
    }

    readOnly.Release();
    EXPECT_TRUE(store.UpdateLastCheckInTime("000101", kDay + 1));
    EXPECT_EQ(store.GetLastCheckInTime("000101"), kDay + 1);
}

TEST_F(RecordStoreTest, UpdateWhoseInsertFailsLogsBothLines) {
    RawDb(dbPath_).Exec(
        "create trigger NoNewRooms before insert on T_Room begin select raise(abort, 'room refused'); end");
    EXPECT_FALSE(store_.UpdateLastCheckInTime("000101", kDay));
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"room refused", G("创建房间失败")}));
}

TEST_F(RecordStoreTest, WaitsForAnotherProgramsReadTransaction) {
    std::promise<void> holding;
    std::thread reader([&] {
        RawDb other(dbPath_);
        other.Exec("begin");
        other.One("select count(*) from T_IssueCardRecord");
        holding.set_value();
        // Held well below the store's busy timeout: the insert has to wait, not fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.Exec("commit");
    });
    holding.get_future().wait();
    EXPECT_TRUE(store_.AddIssueCardRecord("R1", "1", "000101", 1, kDay, kDay, kDay, false, "Test", kDay));
    reader.join();
    EXPECT_EQ(RawDb(dbPath_).One("select count(*) from T_IssueCardRecord"), "1");
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(RecordStoreTest, ConcurrentCallersAllSucceed) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string room = "R";
            room += std::to_string(t);
            for (int i = 1; i <= kRounds; ++i) {
                const TDateTime value = kDay + i;
                if (!store_.UpdateLastCheckInTime(room, value) ||
                    !store_.AddIssueCardRecord("R", std::to_string(i), room, 1, value, value, value, false,
                                               "Test", value) ||
                    store_.GetLastCheckInTime(room) != value)
                    ++failures;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    RawDb db(dbPath_);
    EXPECT_EQ(db.One("select count(*) from T_Room"), std::to_string(kThreads));
    EXPECT_EQ(db.One("select count(*) from T_IssueCardRecord"), std::to_string(kThreads * kRounds));
    EXPECT_EQ(LogTexts().size(), static_cast<std::size_t>(kThreads)); // one "新建房间" per room
}

TEST(MakeClientDbScript, MakesAnEmptyDatabaseAndNeverOverwrites) {
    TempDir dir;
    const std::string script = (SourceDir() / "scripts" / "make-client-db.sh").string();
    const std::string command = "sh '" + script + "' '" + dir.Path().string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);

    const std::string path = dir.File("Client.mdb");
    {
        RawDb db(path);
        EXPECT_EQ(db.Rows("select name from sqlite_master where type='table' order by name"),
                  (std::vector<Row>{{"T_IssueCardRecord"}, {"T_Room"}}));
        EXPECT_EQ(db.One("select count(*) from T_Room"), "0");
    }
    const std::string bytes = ReadFileBytes(path);
    EXPECT_NE(std::system(command.c_str()), 0);
    EXPECT_EQ(ReadFileBytes(path), bytes);
    // Nothing but the database is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

} // namespace
