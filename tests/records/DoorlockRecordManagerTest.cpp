// The SQLite store: the contract suite on Client.mdb, and what only a database file can meet.
#include "DoorlockRecordManagerUnit.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "AccessSignaturePage.h"
#include "CommaLocale.h"
#include "DateTimeUtil.h"
#include "GbkText.h"
#include "IniFile.h"
#include "RawDb.h"
#include "RecordStoreFactory.h"
#include "StartReport.h"
#include "StoreContract.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

using Row = RawDb::Row;

// Creates the file as well as the tables. The store itself does not create a missing database, so
// a test that needs one has to call this first.
void MakeDatabase(const std::string &path) {
    const std::string schema = ClientSchema();
    // An empty schema would give a database without tables, and the tests would then fail far from
    // the cause.
    ASSERT_FALSE(schema.empty()) << "records/Client.sql not found under " << SourceDir();
    RawDb db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.Exec(schema);
}

// Runs a command; its output without the last line end.
std::string Output(const std::string &command) {
    std::string output;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "<cannot run>";
    // Reads in blocks until fread returns 0. The exit status is dropped; a caller that wants the
    // error text sends it to the same pipe with 2>&1.
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    ::pclose(pipe);
    if (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// Fits SQLite to the shared contract suite. Exec and Rows open a connection of their own for the
// one call, so the store meets changes as if another program had made them, and no lock is left
// behind.
class SqliteTestDatabase : public TestDatabase {
public:
    explicit SqliteTestDatabase(const TempDir &dir) : path_(dir.File("Client.mdb")) { MakeTables(); }

    // Returned unopened, so that a test can decide when Open happens and what state the file is in
    // by then.
    std::unique_ptr<TDoorlockRecordManager> MakeStore() override {
        auto store = std::make_unique<TDoorlockRecordManager>();
        store->DatabaseFile = path_;
        return store;
    }
    void Exec(const std::string &sql) override { RawDb(path_).Exec(sql); }
    std::vector<Row> Rows(const std::string &sql) override { return RawDb(path_).Rows(sql); }
    // -bail makes the shell stop at the first failing statement, and 2>&1 puts its message into
    // the returned text.
    std::string Shell(const std::string &sql) override {
        // Inside single quotes the shell takes everything literally except the quote itself, so
        // each one is written as '\'': close, an escaped quote, open again. select 'a' becomes
        // select '\''a'\''.
        std::string quoted;
        for (char c : sql)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return Output("sqlite3 -bail '" + path_ + "' '" + quoted + "' 2>&1");
    }
    // In this engine the tables go with the file, so removing them means deleting it, and
    // TablesExist looks for the file.
    void RemoveTables() override { fs::remove(path_); }
    void MakeTables() override { MakeDatabase(path_); }
    bool TablesExist() override { return fs::exists(path_); }
    // A trigger makes the engine refuse new rooms with a chosen text. The message goes into an SQL
    // literal as it is, so it must not contain a single quote.
    void RefuseRoomInserts(const std::string &message) override {
        Exec("create trigger NoNewRooms before insert on T_Room begin select raise(abort, '" + message +
             "'); end");
    }
    void AllowDuplicateRooms() override {} // Client.sql keeps RoomNo not unique

private:
    std::string path_;
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreContractTest,
                         ::testing::Values(EngineCase{
                             "SQLite",
                             [](const TempDir &dir) -> std::unique_ptr<TestDatabase> {
                                 return std::make_unique<SqliteTestDatabase>(dir);
                             }}),
                         EngineCaseName);

// Gives each test a new database and a store already opened on it. MakeDatabase has to come before
// Open, which fails on a missing file.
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

// sqlValue is pasted into the statement, so its quotes matter: '45418.5' is a text and 45418.5 a
// number. The expected value is a TDateTime, in days counted from 1899-12-30 with the time as the
// fraction.
struct StoredForm {
    const char *sqlValue; // as written into the column by another tool
    double expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the SQL value for a failed case
// instead of the bytes of the struct.
void PrintTo(const StoredForm &form, std::ostream *out) {
    *out << form.sqlValue;
}

class StoredFormTest : public RecordStoreTest, public ::testing::WithParamInterface<StoredForm> {};

TEST_P(StoredFormTest, IsReadAsDateTime) {
    // Inserted past the store, because the store writes one fixed format and could not produce
    // most of these forms.
    RawDb(dbPath_).Exec(std::string("insert into T_Room(RoomNo, LastCheckInTime) values('000101', ") +
                        GetParam().sqlValue + ")");
    EXPECT_DOUBLE_EQ(store_.GetLastCheckInTime("000101"), GetParam().expected);
    // Missing and blank times are normal and give 0 without a log line, unlike the unreadable ones
    // tested below.
    EXPECT_TRUE(LogTexts().empty());
}

// kDay is 2024-05-06, day 45418, and kMs is one millisecond as a part of a day: 13:30:15 is 48615
// s, so 48615000 * kMs. Before day 0 the fraction still counts forward from midnight: 1899-12-29
// is day -1, and 06:00 makes it -1.25, not -0.75.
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
    // In force for the rest of the test. Number parsing that follows the locale, such as strtod,
    // would stop at the point and read 45418.5 as 45418.
    const CommaDecimalLocale german;
    for (const auto &form : kStoredForms) {
        SCOPED_TRACE(form.sqlValue);
        RawDb(dbPath_).Exec(std::string("delete from T_Room; insert into T_Room(RoomNo, LastCheckInTime) "
                                        "values('000101', ") +
                            form.sqlValue + ")");
        EXPECT_DOUBLE_EQ(store_.GetLastCheckInTime("000101"), form.expected);
    }
    // Now the other direction: the milliseconds must be written with a point, and the value must
    // come back exactly equal, not just close.
    const TDateTime t = EncodeDateTime(2026, 12, 15, 4, 55, 22, 624);
    EXPECT_TRUE(store_.UpdateLastCheckInTime("000101", t));
    EXPECT_EQ(RawDb(dbPath_).One("select LastCheckInTime from T_Room"), "2026-12-15 04:55:22.624");
    EXPECT_EQ(store_.GetLastCheckInTime("000101"), t);
    EXPECT_TRUE(LogTexts().empty()) << LogTexts()[0];
}

// A hand-edited value outside years 1 to 9999 is an error of the operation that reads it, one log
// line like any other.
TEST_F(RecordStoreTest, StoredTimeOutsideTheCalendarLogsAndGivesZero) {
    // The log quotes the value as the column holds it. SQLite turns an unquoted number into its
    // own text in a TEXT column, so 1e300 is named as 1.0e+300 and the overflowing 9e999 as Inf,
    // while the quoted '1e300' stays as typed. Day 2958465 is 9999-12-31, so 2958466 is the first
    // day too many; -693594.5 lies in the last day before year 1.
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
        // The log keeps growing through the loop, so each case is measured from its size here.
        const auto before = LogTexts().size();
        // Callers get the same 0 as for a room without a time; the log line is what sets the error
        // apart.
        EXPECT_EQ(store_.GetLastCheckInTime("000101"), 0.0);
        ASSERT_EQ(LogTexts().size(), before + 1);
        EXPECT_EQ(LogTexts().back(), "'" + std::string(c.named) + "' is not a valid date and time");
    }
    // The store goes on working.
    EXPECT_TRUE(store_.UpdateLastCheckInTime("000101", kDay));
    EXPECT_EQ(store_.GetLastCheckInTime("000101"), kDay);
}

TEST_F(RecordStoreTest, UnreadableStoredTimeLogsAndGivesZero) {
    RawDb(dbPath_).Exec("insert into T_Room(RoomNo, LastCheckInTime) values('000101', 'tomorrow')");
    EXPECT_EQ(store_.GetLastCheckInTime("000101"), 0.0);
    ASSERT_EQ(LogTexts().size(), 1u);
    // The log line has to quote the bad text, so that someone can find the row by it.
    EXPECT_NE(LogTexts()[0].find("tomorrow"), std::string::npos);
    // The store goes on working.
    EXPECT_TRUE(store_.UpdateLastCheckInTime("000101", kDay));
    EXPECT_EQ(store_.GetLastCheckInTime("000101"), kDay);
}

// The action is a plain function pointer, so a lambda given here must not capture anything.
struct Unusable {
    const char *name;
    void (*spoil)(const std::string &path); // leaves the file unusable
    const char *message;                    // the engine's words for it
};

void PrintTo(const Unusable &unusable, std::ostream *out) {
    *out << unusable.name;
}

class UnusableFileTest : public GlobalsFixture, public ::testing::WithParamInterface<Unusable> {};

// One store object lives through the whole test: it fails to open, fails at each operation, and
// then works on a good file without a second Open.
TEST_P(UnusableFileTest, EachOperationLogsAndFailsUntilTheFileIsUsable) {
    const std::string path = dir_.File("Client.mdb");
    GetParam().spoil(path);
    // False for the missing file and true for the garbage one. The later comparison with it covers
    // both: the store neither creates the file nor deletes it.
    const bool existed = fs::exists(path);
    TDoorlockRecordManager store;
    store.DatabaseFile = path;
    // Written out instead of using EXPECT_ANY_THROW because the text is checked too: it must name
    // the path and carry the engine's own words.
    try {
        store.Open();
        FAIL() << "Open succeeded";
    } catch (const std::exception &error) {
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
    }

    for (const auto &op : StoreOperations()) {
        SCOPED_TRACE(op.name);
        const auto before = LogTexts().size();
        EXPECT_FALSE(op.run(store));
        // One line per failed operation: none may fail silently, and none may log the same error
        // twice.
        EXPECT_EQ(LogTexts().size(), before + 1);
    }
    EXPECT_EQ(fs::exists(path), existed); // never created

    // The garbage has to go first, since the schema cannot be run on a file that is not a
    // database. Where the file is missing, remove does nothing.
    fs::remove(path);
    MakeDatabase(path);
    // Gives GetLastCheckInTime a time to find, so that it reports success like the other
    // operations.
    RawDb(path).Exec("insert into T_Room(RoomNo, LastCheckInTime) values('000101', '2024-05-06')");
    const auto before = LogTexts().size();
    for (const auto &op : StoreOperations()) {
        SCOPED_TRACE(op.name);
        EXPECT_TRUE(op.run(store));
    }
    EXPECT_EQ(LogTexts().size(), before + 1); // AddRoom's "新建房间000102"
}

// 4096 bytes of 'x' have no SQLite header, which gives the second message. The engine notices this
// when it first reads the file, so Open has to read something to fail here.
INSTANTIATE_TEST_SUITE_P(
    Files, UnusableFileTest,
    ::testing::Values(Unusable{"Missing", [](const std::string &) {}, "unable to open database file"},
                      Unusable{"Garbage",
                               [](const std::string &path) { WriteFileBytes(path, std::string(4096, 'x')); },
                               "file is not a database"}),
    [](const auto &info) { return std::string(info.param.name); });

// The Windows desk's Access Client.mdb: every call fails at once with what the file is and how to
// import it. Unlike an unusable file it is decided once, at start: the file is never opened again,
// so even a database put in its place is not used before the next start.
class AccessClientMdbTest : public GlobalsFixture {};

TEST_F(AccessClientMdbTest, IsRefusedWithoutOpeningIt) {
    const std::string path = dir_.File("Client.mdb");
    const std::string access = AccessSignaturePage(AccessEngine::Jet4);
    WriteFileBytes(path, access);
    // The trailing slash is needed because the desk directory is passed as a prefix for the file
    // name. The empty second argument means no PostgreSQL setting, which selects Client.mdb.
    const std::string desk = dir_.Path().string() + "/";
    auto store = MakeDoorlockRecordManager(desk, "");
    EXPECT_EQ(store->DatabaseFile, path);
    // The same sentence the program shows at start, so the log and the window give one reason.
    const std::string reason = start_report::AccessStoreLine(desk);
    try {
        store->Open();
        ADD_FAILURE() << "Open succeeded";
    } catch (const std::exception &error) {
        EXPECT_EQ(error.what(), reason);
    }

    // The first round runs on the Access file itself, the second with a usable database in its
    // place. Both must give the same refusal.
    for (const bool replaced : {false, true}) {
        if (replaced) {
            fs::rename(path, path + ".access");
            MakeDatabase(path);
        }
        for (const auto &op : StoreOperations()) {
            SCOPED_TRACE(std::string(op.name) + (replaced ? ", replaced" : ""));
            const auto before = LogTexts().size();
            EXPECT_FALSE(op.run(*store));
            ASSERT_EQ(LogTexts().size(), before + 1);
            EXPECT_EQ(LogTexts().back(), reason);
        }
    }
    EXPECT_EQ(ReadFileBytes(path + ".access"), access);
    // AddRoom is among the operations, so an empty T_Room shows that none of them reached the new
    // database.
    EXPECT_EQ(RawDb(path).One("select count(*) from T_Room"), "0");
}

// On POSIX a deleted file lives on for whoever has it open, so the old connection would still
// answer. The store therefore has to notice that its path no longer leads to that file.
TEST_F(RecordStoreTest, DeletedFileIsNotUsedThroughTheOpenConnection) {
    // Puts a time into the file first: a read through the stale connection would give kDay, not
    // the 0 expected below.
    ASSERT_TRUE(store_.AddRoom("000101", kDay));
    fs::remove(dbPath_);
    const auto before = LogTexts().size();
    // Neither the stale room nor a record that would vanish with the deleted file.
    EXPECT_EQ(store_.GetLastCheckInTime("000101"), 0.0);
    EXPECT_FALSE(store_.AddIssueCardRecord("R1", "0", "000101", 1, kDay, kDay, kDay, false, "Test", kDay));
    EXPECT_EQ(LogTexts().size(), before + 2);

    MakeDatabase(dbPath_);
    EXPECT_TRUE(store_.AddIssueCardRecord("R1", "0", "000101", 1, kDay, kDay, kDay, false, "Test", kDay));
    // Just the record made after the new database was put in place; the one refused before it was
    // not kept for later.
    EXPECT_EQ(RawDb(dbPath_).One("select count(*) from T_IssueCardRecord"), "1");
}

// Uses a store of its own, opened after the file became read-only, because the fixture's store_
// already has the file open for writing.
TEST_F(RecordStoreTest, ReadOnlyFileFailsWritesAndStillReads) {
    RawDb(dbPath_).Exec("insert into T_Room(RoomNo, LastCheckInTime) values('000101', '2024-05-06')");
    ReadOnlyFile readOnly(dbPath_);
    // File permissions do not bind root, so the helper may be unable to make the file read-only,
    // and the test then has nothing to show.
    if (!readOnly.Done())
        GTEST_SKIP() << "this file system cannot make the file read-only for root";
    TDoorlockRecordManager store;
    store.DatabaseFile = dbPath_;
    store.Open();

    EXPECT_EQ(store.GetLastCheckInTime("000101"), kDay);
    for (const auto &op : StoreOperations()) {
        // The one operation that just reads; it was checked above, and the others have to fail
        // with the engine's "readonly" message.
        if (std::string(op.name) == "GetLastCheckInTime")
            continue;
        SCOPED_TRACE(op.name);
        const auto before = LogTexts().size();
        EXPECT_FALSE(op.run(store));
        ASSERT_EQ(LogTexts().size(), before + 1);
        EXPECT_NE(LogTexts().back().find("readonly"), std::string::npos) << LogTexts().back();
    }

    readOnly.Release();
    // The same store writes as soon as the permission is back, without being opened again.
    EXPECT_TRUE(store.UpdateLastCheckInTime("000101", kDay + 1));
    EXPECT_EQ(store.GetLastCheckInTime("000101"), kDay + 1);
}

// In SQLite's rollback-journal mode a writer cannot commit while another connection is in a read
// transaction. The promise makes sure the reader holds its lock before the insert starts;
// otherwise the insert could slip in first and prove nothing.
TEST_F(RecordStoreTest, WaitsForAnotherProgramsReadTransaction) {
    std::promise<void> holding;
    std::thread reader([&] {
        RawDb other(dbPath_);
        other.Exec("begin");
        // A plain begin takes no lock yet; this select is what starts the read transaction.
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
    // Having to wait is not an error, so it leaves no line in the log.
    EXPECT_TRUE(LogTexts().empty());
}

// A column's declared type does not bind SQLite: numbers must go in as numbers, texts as texts.
TEST_F(RecordStoreTest, RecordColumnsKeepTheirKinds) {
    ASSERT_TRUE(
        store_.AddIssueCardRecord("R1", "2147483647", "000101", 1, kDay, kDay, kDay, true, "Test", kDay));
    // typeof reports how the value in the row is stored, not the type the column was declared
    // with, so it shows a number bound as text or the other way round.
    EXPECT_EQ(
        RawDb(dbPath_).Rows("select typeof(CardType), typeof(IsCopy), typeof(CardNo) from T_IssueCardRecord"),
        (std::vector<Row>{{"integer", "integer", "text"}}));
}

// Without a [RecordStore] setting the store is Client.mdb beside the program, as it always was.
TEST_F(RecordStoreTest, WithoutThePostgreSqlSettingTheStoreIsClientMdb) {
    EXPECT_EQ(RecordStoreSetting(iniPath_), "");
    // Section and key are found whatever their case, and the blanks around the value are dropped.
    WriteFileBytes(iniPath_, "[recordstore]\r\npostgresql = host=db1 dbname=hotel \r\n");
    EXPECT_EQ(RecordStoreSetting(iniPath_), "host=db1 dbname=hotel");
    // A key with nothing after it counts as not set, so the program falls back to Client.mdb.
    WriteFileBytes(iniPath_, "[RecordStore]\r\nPostgreSql=\r\n");
    EXPECT_EQ(RecordStoreSetting(iniPath_), "");

    auto store = MakeDoorlockRecordManager(dir_.Path().string() + "/", RecordStoreSetting(iniPath_));
    EXPECT_EQ(store->DatabaseFile, dbPath_);
    store->Open();
    EXPECT_TRUE(store->UpdateLastCheckInTime("000101", kDay));
    // The time is read from the file directly, which proves that the store made from the settings
    // writes to this database and in the full format with milliseconds.
    EXPECT_EQ(RawDb(dbPath_).One("select LastCheckInTime from T_Room"), "2024-05-06 00:00:00.000");
}

// Runs the script twice on the same directory: the first run must succeed, the second must fail
// and change nothing.
TEST(MakeClientDbScript, MakesAnEmptyDatabaseAndNeverOverwrites) {
    TempDir dir;
    const std::string script = (SourceDir() / "scripts" / "make-client-db.sh").string();
    const std::string command = "sh '" + script + "' '" + dir.Path().string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);

    const std::string path = dir.File("Client.mdb");
    {
        // The block closes this connection before the file's bytes are read and the directory is
        // counted.
        RawDb db(path);
        // Sorted by name, because the order of rows in sqlite_master follows the order of creation
        // and is not what is being tested.
        EXPECT_EQ(db.Rows("select name from sqlite_master where type='table' order by name"),
                  (std::vector<Row>{{"T_IssueCardRecord"}, {"T_Room"}}));
        EXPECT_EQ(db.One("select count(*) from T_Room"), "0");
    }
    const std::string bytes = ReadFileBytes(path);
    // The refusal must show in the exit status as well, so that whoever calls the script notices
    // it.
    EXPECT_NE(std::system(command.c_str()), 0);
    EXPECT_EQ(ReadFileBytes(path), bytes);
    // Nothing but the database is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

} // namespace
