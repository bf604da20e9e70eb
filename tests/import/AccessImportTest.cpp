// The import into a real SQLite Client.mdb from real Access files.

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AccessImport.h"
#include "DeskLock.h"
#include "ImportTestSupport.h"

using namespace importtest;
using access_import::EImportFailed;
using access_import::RunImport;
using access_import::TImportOptions;
using access_import::TImportReport;
using accesstest::ColumnType;
using accesstest::DeskFile;
using accesstest::FileContent;
using accesstest::JetVersion;

namespace {

// The three times share a day and run in order, which the room cases rely on to tell earlier from
// later. The odd milliseconds, 123 and 5, show whether fractions of a second survive the import.
const DateTimeValue kMorning = OleDate(2024, 3, 1, 9, 30, 15, 123);
const DateTimeValue kNoon = OleDate(2024, 3, 1, 12, 0, 0);
const DateTimeValue kEvening = OleDate(2024, 3, 1, 20, 0, 0, 5);

// Goes through the same RunImport entry with the desk's own directory. When file is desk.Store(),
// source and target have the same path, which the in-place tests use.
TImportReport Import(const Desk &desk, const std::string &file, bool replace = false, bool dryRun = false) {
    TImportOptions options;
    options.AccessFile = file;
    options.DeskDirectory = desk.Dir();
    options.ReplaceUnmappable = replace;
    options.DryRun = dryRun;
    return RunImport(options);
}

// Returns the message of a refused import. A run that succeeds gives a text holding none of the
// expected words, so the caller's search fails and prints it; exceptions of other types pass
// through and fail the test.
std::string ImportError(const Desk &desk, const std::string &file, bool replace = false) {
    try {
        Import(desk, file, replace);
    } catch (const EImportFailed &error) {
        return error.what();
    }
    return "<no error>";
}

// The cases fill this by position and the first seven members have one type, so reordering them
// would shift the expected numbers without a compile error.
struct Counts {
    std::uint64_t roomsRead, roomsAdded, roomsKept, roomsUpdated, recordsRead, recordsAdded, recordsPresent;
    std::size_t replaced;
};

// One import with its expected outcome. A non-empty error selects the failure path in
// StoreAfterwards, which then ignores rooms, records and counts and compares the store with its
// state before the run.
struct Case {
    const char *name;
    // A function, so the content is built when the case runs and not while the static table is
    // initialized.
    std::function<FileContent()> file;
    std::string storeBefore; // SQL run on the store first
    bool replace;
    // Either an error naming these words, or the store afterwards and the report.
    std::vector<std::string> error;
    // Compared as whole vectors, so the order of the rows matters as well: rows already in the
    // store come first, then the added ones.
    std::vector<RawDb::Row> rooms;
    std::vector<RawDb::Row> records;
    Counts counts;
};

// Test names show the case's name, not its bytes.
void PrintTo(const Case &c, std::ostream *out) {
    *out << c.name;
}

// Takes a copy, so the same DeskFile content can be written with its texts stored the other way
// and must import to the same rows.
FileContent Uncompressed(FileContent content) {
    content.compressText = false;
    return content;
}

// Drops a column from the definition and the value at the same index from the rows, so that the
// remaining values still line up with their columns. A table or column that is not found leaves
// the content unchanged.
FileContent WithoutColumn(FileContent content, const std::string &table, const std::string &column) {
    for (auto &t : content.tables) {
        if (t.name != table)
            continue;
        for (std::size_t i = 0; i < t.columns.size(); ++i) {
            if (t.columns[i].name == column) {
                t.columns.erase(t.columns.begin() + static_cast<long>(i));
                for (auto &row : t.rows)
                    row.erase(row.begin() + static_cast<long>(i));
                // Stops after the erase because the later columns have moved down by one and the
                // index no longer fits.
                break;
            }
        }
    }
    return content;
}

// Matches the exact name; with no such table the content comes back unchanged.
FileContent WithoutTable(FileContent content, const std::string &table) {
    std::erase_if(content.tables, [&](const accesstest::Table &t) { return t.name == table; });
    return content;
}

// What Record("R1", ..., kMorning) must look like in the store. From an operating time of
// 09:30:15.123 on 1 March follow a check-in one hour earlier, 08:30:15.123, and a check-out two
// days later at the same time of day.
const RawDb::Row kZhangRecord = {"R1",
                                 "305419896",
                                 "010808",
                                 "1",
                                 "2024-03-01 08:30:15.123",
                                 "2024-03-01 08:30:15.123",
                                 "2024-03-03 09:30:15.123",
                                 "0",
                                 "张三",
                                 "2024-03-01 09:30:15.123"};
// The same row as kZhangRecord, written as SQL. The two must agree value for value, otherwise the
// duplicate case would see two different records and add both.
const char kZhangInsert[] =
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
    "CheckOutTime, IsCopy, GuestName, OpratingTime) values('R1', '305419896', '010808', 1, "
    "'2024-03-01 08:30:15.123', '2024-03-01 08:30:15.123', '2024-03-03 09:30:15.123', 0, '张三', "
    "'2024-03-01 09:30:15.123')";

// Entries are positional: name, file, SQL run first, replace, error words, rooms, records, counts.
// Error cases leave the last three empty.
const std::vector<Case> kCases = {
    {"ChineseNamesCompressedText",
     [] {
         return DeskFile({{"010808", kMorning}}, {Record("R1", "305419896", "010808", "张三", kMorning)});
     },
     "",
     false,
     {},
     {{"010808", "2024-03-01 09:30:15.123"}},
     {kZhangRecord},
     {1, 1, 0, 0, 1, 1, 0, 0}},
    {"ChineseNamesUncompressedText",
     [] {
         return Uncompressed(
             DeskFile({{"010808", kMorning}}, {Record("R1", "305419896", "010808", "张三", kMorning)}));
     },
     "",
     false,
     {},
     {{"010808", "2024-03-01 09:30:15.123"}},
     {kZhangRecord},
     {1, 1, 0, 0, 1, 1, 0, 0}},
    {"Jet3TextsInGbk",
     [] {
         // The rows expected from a Jet 3 file are the same as from the two cases above, so the
         // difference in text storage must not show in the store.
         return DeskFile({{"010808", kMorning}}, {Record("R1", "305419896", "010808", "张三", kMorning)},
                         JetVersion::Jet3);
     },
     "",
     false,
     {},
     {{"010808", "2024-03-01 09:30:15.123"}},
     {kZhangRecord},
     {1, 1, 0, 0, 1, 1, 0, 0}},
    {"NullsStayEmpty",
     [] {
         // Nulls come back in two ways: the text columns RegisterId, CardNo and GuestName read as
         // empty strings, while the card type and the dates stay null.
         return DeskFile(
             {{"0101", std::monostate{}}},
             {{std::monostate{}, std::monostate{}, "0101", std::monostate{}, std::monostate{},
               std::monostate{}, std::monostate{}, std::int64_t{0}, std::monostate{}, std::monostate{}}});
     },
     "",
     false,
     {},
     {{"0101", "<null>"}},
     {{"", "", "0101", "<null>", "<null>", "<null>", "<null>", "0", "", "<null>"}},
     {1, 1, 0, 0, 1, 1, 0, 0}},
    {"CopyFailedWriteAndEmptyRegistration",
     [] {
         // Neither an empty registration nor card number 0 is a reason to skip a record. The last
         // argument 1 marks the first one as a copy; without it IsCopy is 0.
         return DeskFile(
             {}, {Record("", "0", "0102", "Test", kNoon, 1), Record("R9", "17", "0102", "李四", kNoon)});
     },
     "",
     false,
     {},
     {},
     {{"", "0", "0102", "1", "2024-03-01 11:00:00.000", "2024-03-01 11:00:00.000", "2024-03-03 12:00:00.000",
       "1", "Test", "2024-03-01 12:00:00.000"},
      {"R9", "17", "0102", "1", "2024-03-01 11:00:00.000", "2024-03-01 11:00:00.000",
       "2024-03-03 12:00:00.000", "0", "李四", "2024-03-01 12:00:00.000"}},
     {0, 0, 0, 0, 2, 2, 0, 0}},
    {"DatesOutsideTwoDigitYearsToTheMillisecond",
     [] {
         // One millisecond before 1999 and one after midnight: rounding to whole seconds would
         // move the first into the next year and lose the fraction of the second.
         const DateTimeValue old = OleDate(1998, 12, 31, 23, 59, 59, 999);
         const DateTimeValue late = OleDate(2049, 1, 2, 0, 0, 0, 1);
         return DeskFile({{"0103", old}},
                         {{"R", "1", "0103", std::int64_t{7}, old, late, late, std::int64_t{0}, "X", old}});
     },
     "",
     false,
     {},
     {{"0103", "1998-12-31 23:59:59.999"}},
     {{"R", "1", "0103", "7", "1998-12-31 23:59:59.999", "2049-01-02 00:00:00.001", "2049-01-02 00:00:00.001",
       "0", "X", "1998-12-31 23:59:59.999"}},
     {1, 1, 0, 0, 1, 1, 0, 0}},
    {"DuplicatesWithinTheFileAreKept",
     [] {
         // Two equal rows in the file are two records, since the store held neither before the
         // run: 2 read, 2 added, 0 present.
         return DeskFile({}, {Record("R1", "305419896", "010808", "张三", kMorning),
                              Record("R1", "305419896", "010808", "张三", kMorning)});
     },
     "",
     false,
     {},
     {},
     {kZhangRecord, kZhangRecord},
     {0, 0, 0, 0, 2, 2, 0, 0}},
    {"DuplicatesAgainstTheStoreAreSkipped",
     [] {
         // Equal rows are matched by number, not by mere existence. The store holds one and the
         // file two, so one counts as present and one is added, which leaves two in the store.
         return DeskFile({}, {Record("R1", "305419896", "010808", "张三", kMorning),
                              Record("R1", "305419896", "010808", "张三", kMorning)});
     },
     kZhangInsert,
     false,
     {},
     {},
     {kZhangRecord, kZhangRecord},
     {0, 0, 0, 0, 2, 1, 1, 0}},
    {"RoomTimesLaterStaysEitherSide",
     [] {
         // The later time wins. A is later in the store and E is equal, so both are kept; B is
         // later in the file and is updated; C and D are new. The two D rows merge into one room
         // with the evening time, so 6 rows read give 2 added, 2 kept and 1 updated, 5 rooms in
         // all.
         return DeskFile(
             {{"A", kNoon}, {"B", kNoon}, {"C", kNoon}, {"D", kMorning}, {"D", kEvening}, {"E", kNoon}}, {});
     },
     "insert into T_Room(RoomNo, LastCheckInTime) values('A', '2024-03-01 20:00:00.005'), "
     "('B', '2024-03-01 09:30:15.123'), ('E', '2024-03-01 12:00:00.000')",
     false,
     {},
     {{"A", "2024-03-01 20:00:00.005"},
      {"B", "2024-03-01 12:00:00.000"},
      {"E", "2024-03-01 12:00:00.000"},
      {"C", "2024-03-01 12:00:00.000"},
      {"D", "2024-03-01 20:00:00.005"}},
     {},
     {6, 2, 2, 1, 0, 0, 0, 0}},
    {"MissingTable",
     [] { return WithoutTable(DeskFile({}, {}), "T_Room"); },
     "",
     false,
     {"table T_Room", "missing"},
     {},
     {},
     {}},
    {"MissingColumn",
     [] { return WithoutColumn(DeskFile({}, {}), "T_IssueCardRecord", "GuestName"); },
     "",
     false,
     {"T_IssueCardRecord", "column GuestName", "missing"},
     {},
     {},
     {}},
    {"UnmappableNameStops",
     [] {
         // Row 1 is fine and row 2 is not, so the import must drop what it has already taken from
         // the file, the room included. The message names the first character that GBK lacks,
         // U+0E2A, and counts rows from 1.
         return DeskFile({{"0101", kNoon}}, {Record("R1", "1", "0101", "张三", kNoon),
                                             Record("R2", "2", "0101", "สมชาย", kNoon)});
     },
     "",
     false,
     {"T_IssueCardRecord", "row 2", "column GuestName", "U+0E2A", "GBK"},
     {},
     {},
     {}},
    {"UnmappableNameReplaced",
     [] { return DeskFile({}, {Record("R2", "2", "0101", "王สม😀", kNoon)}); },
     "",
     true,
     {},
     {},
     {{"R2", "2", "0101", "1", "2024-03-01 11:00:00.000", "2024-03-01 11:00:00.000",
       "2024-03-03 12:00:00.000", "0", "王???", "2024-03-01 12:00:00.000"}},
     {0, 0, 0, 0, 1, 1, 0, 3}},
};

class ImportCases : public ::testing::TestWithParam<Case> {};

// Runs one case on a desk of its own: prepares the store, writes the Access file, imports it, then
// checks either the error or the rows and the report. Successful cases import the file a second
// time.
TEST_P(ImportCases, StoreAfterwards) {
    const Case &c = GetParam();
    Desk desk;
    if (!c.storeBefore.empty())
        desk.Exec(c.storeBefore);
    // Taken after storeBefore has run, so a failed import is measured against the prepared store
    // and not an empty one.
    const auto roomsBefore = desk.Rooms();
    const auto recordsBefore = desk.Records();
    const std::string file = desk.File("windows.mdb");
    accesstest::WriteAccessFile(file, c.file());

    if (!c.error.empty()) {
        const std::string error = ImportError(desk, file, c.replace);
        // The message must name the file as well as the words of the case.
        EXPECT_NE(error.find(file), std::string::npos) << error;
        for (const auto &word : c.error)
            EXPECT_NE(error.find(word), std::string::npos) << word << " not in: " << error;
        // A refused import must leave rooms and records as they were, including rows read before
        // the error.
        EXPECT_EQ(desk.Rooms(), roomsBefore);
        EXPECT_EQ(desk.Records(), recordsBefore);
        return;
    }
    const TImportReport report = Import(desk, file, c.replace);
    EXPECT_EQ(desk.Rooms(), c.rooms);
    EXPECT_EQ(desk.Records(), c.records);
    const Counts &n = c.counts;
    EXPECT_EQ(report.RoomsRead, n.roomsRead);
    EXPECT_EQ(report.RoomsAdded, n.roomsAdded);
    EXPECT_EQ(report.RoomsKept, n.roomsKept);
    EXPECT_EQ(report.RoomsUpdated, n.roomsUpdated);
    EXPECT_EQ(report.RecordsRead, n.recordsRead);
    EXPECT_EQ(report.RecordsAdded, n.recordsAdded);
    EXPECT_EQ(report.RecordsPresent, n.recordsPresent);
    EXPECT_EQ(report.Replaced, n.replaced);

    // A second run of the same file adds nothing.
    const TImportReport again = Import(desk, file, c.replace);
    EXPECT_EQ(again.RecordsAdded, 0u);
    // Both counts are unsigned, so a sum of zero means that each is zero.
    EXPECT_EQ(again.RoomsAdded + again.RoomsUpdated, 0u);
    // Guards the files with equal rows in particular: the second run must find a stored partner
    // for both copies and not add either again.
    EXPECT_EQ(desk.Records(), c.records);
}

INSTANTIATE_TEST_SUITE_P(Access, ImportCases, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// One room and two records, the numbers that the tests below expect in the report and the store.
FileContent SomeRows() {
    return DeskFile({{"010808", kMorning}}, {Record("R1", "305419896", "010808", "张三", kMorning),
                                             Record("R2", "5", "010809", "李四", kNoon, 1)});
}

TEST(ImportTest, DryRunReadsEverythingAndWritesNothing) {
    Desk desk;
    const std::string file = desk.File("windows.mdb");
    accesstest::WriteAccessFile(file, SomeRows());
    // The store is compared as bytes because a write that left the same rows behind would not show
    // in a query.
    const std::string before = ReadFileBytes(desk.Store());
    const TImportReport report = Import(desk, file, false, true);
    // A dry run still reports what a real import would add.
    EXPECT_EQ(report.RoomsAdded, 1u);
    EXPECT_EQ(report.RecordsAdded, 2u);
    EXPECT_EQ(ReadFileBytes(desk.Store()), before);

    // A value that would stop the import stops the dry run too.
    accesstest::WriteAccessFile(file, DeskFile({}, {Record("R", "1", "1", "ก", kNoon)}));
    EXPECT_THROW(Import(desk, file, false, true), EImportFailed);
}

// Builds one valid file, derives damaged ones from its bytes and expects an error that names the
// file and the kind of damage, with no records left in the store.
TEST(ImportTest, DamagedFilesStopBeforeAnythingIsWritten) {
    Desk desk;
    const std::string good = desk.File("windows.mdb");
    accesstest::StreamContent content;
    // The row source below captures n by reference and does not reset it, so content can be
    // written only once and only while n is in scope.
    std::int64_t n = 0;
    // Returning false ends a table, so T_Room has its columns but no rows.
    content.tables.push_back(
        {"T_Room", accesstest::DeskRoomColumns(), [&](std::vector<Value> &) { return false; }});
    content.tables.push_back(
        {"T_IssueCardRecord", accesstest::DeskRecordColumns(), [&](std::vector<Value> &row) {
             // 3000 rows make the file long enough that cutting off its end loses record data and
             // not just the table definitions.
             if (n == 3000)
                 return false;
             row = Record("R" + std::to_string(n), std::to_string(n), "0101", "张三", kNoon);
             // Record supplies the ten values that the store compares; a streamed row needs one
             // more in front of them, here a null.
             row.insert(row.begin(), std::monostate{});
             ++n;
             return true;
         }});
    accesstest::WriteAccessFile(good, content);
    const std::string bytes = ReadFileBytes(good);

    // cut.mdb lacks its last 4096 bytes and must fail with a word about a row, so that shortfall
    // is reported at the level of the data. half.mdb ends 100 bytes past the middle and must be
    // called truncated. The last two do not begin as a database at all, one of them being empty.
    const struct {
        const char *name;
        std::string content;
        const char *words;
    } damaged[] = {
        {"cut.mdb", bytes.substr(0, bytes.size() - 4096), "row"},
        {"half.mdb", bytes.substr(0, bytes.size() / 2 + 100), "truncated"},
        {"text.mdb", "Option.ini is not a database\n", "not an Access database"},
        {"empty.mdb", "", "not an Access database"},
    };
    for (const auto &d : damaged) {
        SCOPED_TRACE(d.name);
        WriteFileBytes(desk.File(d.name), d.content);
        const std::string error = ImportError(desk, desk.File(d.name));
        EXPECT_NE(error.find(desk.File(d.name)), std::string::npos) << error;
        EXPECT_NE(error.find(d.words), std::string::npos) << error;
        // The damaged files share one desk, so a row left behind by one of them would also show up
        // in the checks of the next.
        EXPECT_TRUE(desk.Records().empty());
    }
    EXPECT_NE(ImportError(desk, desk.File("absent.mdb")).find("no such file"), std::string::npos);
}

TEST(ImportTest, InPlaceKeepsTheAccessFileBesideTheNewStore) {
    Desk desk;
    // The SQLite store that came with the desk makes way, so that the Access file can stand under
    // the store's own name.
    std::filesystem::remove(desk.Store());
    accesstest::WriteAccessFile(desk.Store(), SomeRows());
    const std::string access = ReadFileBytes(desk.Store());

    const TImportReport report = Import(desk, desk.Store());
    EXPECT_EQ(report.AccessKept, desk.Store() + ".access");
    // The original must survive unchanged under the new name, since the store now holds the old
    // path.
    EXPECT_EQ(ReadFileBytes(desk.Store() + ".access"), access);
    EXPECT_EQ(desk.Records().size(), 2u);
    EXPECT_EQ(desk.Rooms().size(), 1u);
    // The same schema and indexes as an empty store made by the script.
    EXPECT_EQ(
        RawDb(desk.Store()).One("select count(*) from sqlite_master where type='index' and name like 'IX_%'"),
        "3");
}

// The unmappable name sits in the second record, so the import fails after it has begun reading.
// The Access file must then be back under its own name, in a dry run as well as in a real one.
TEST(ImportTest, InPlaceFailurePutsTheAccessFileBackByteForByte) {
    for (const bool dryRun : {false, true}) {
        SCOPED_TRACE(dryRun ? "dry run" : "import");
        Desk desk;
        std::filesystem::remove(desk.Store());
        accesstest::WriteAccessFile(desk.Store(),
                                    DeskFile({{"0101", kNoon}}, {Record("R1", "1", "0101", "张三", kNoon),
                                                                 Record("R2", "2", "0101", "ก", kNoon)}));
        const std::string access = ReadFileBytes(desk.Store());
        EXPECT_THROW(Import(desk, desk.Store(), false, dryRun), EImportFailed);
        EXPECT_EQ(ReadFileBytes(desk.Store()), access);
        // Listing the directory shows leftovers that a check of the store alone would miss, such
        // as a half-built store or the .access copy.
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(desk.Dir()))
            names.push_back(entry.path().filename().string());
        // The lock file may stay behind after a run and is left out of the comparison.
        std::erase(names, TDeskLock::kFileName);
        EXPECT_EQ(names, std::vector<std::string>{"Client.mdb"});
    }
}

TEST(ImportTest, InPlaceRefusesToReplaceAnEarlierAccessCopy) {
    Desk desk;
    std::filesystem::remove(desk.Store());
    accesstest::WriteAccessFile(desk.Store(), SomeRows());
    // Content that no import would write, so an overwritten copy is noticed.
    WriteFileBytes(desk.Store() + ".access", "earlier");
    const std::string access = ReadFileBytes(desk.Store());
    const std::string error = ImportError(desk, desk.Store());
    EXPECT_NE(error.find("Client.mdb.access exists"), std::string::npos) << error;
    // The refusal has to come before the files change places: both the Access file and the earlier
    // copy keep their bytes.
    EXPECT_EQ(ReadFileBytes(desk.Store()), access);
    EXPECT_EQ(ReadFileBytes(desk.Store() + ".access"), "earlier");
}

// The same import is tried twice, first with the desk locked and then with the lock gone, so the
// refusal can only come from the lock.
TEST(ImportTest, RefusedWhileTheProgramHoldsTheDesk) {
    Desk desk;
    const std::string file = desk.File("windows.mdb");
    accesstest::WriteAccessFile(file, SomeRows());
    {
        // The block ends the lock's life before the second import. Both holders live in one
        // process here, so the lock must also exclude another lock object of the same process.
        TDeskLock program(desk.Dir());
        // An assertion that ends the test, because without the lock the refusal below would prove
        // nothing.
        ASSERT_EQ(program.Acquire(), TDeskLock::Result::Taken);
        const std::string error = ImportError(desk, file);
        EXPECT_NE(error.find("running"), std::string::npos) << error;
        EXPECT_TRUE(desk.Records().empty());
    }
    EXPECT_EQ(Import(desk, file).RecordsAdded, 2u);
}

} // namespace
