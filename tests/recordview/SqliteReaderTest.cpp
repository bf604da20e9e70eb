// The records window's reader on Client.mdb: the contract as the window reads, with slices made
// small, and on a store made before the window's indexes; then what only a file can meet.
#include <filesystem>

#include <sqlite3.h>

#include "CardRecordFixture.h"
#include "DoorlockRecordManagerUnit.h"
#include "GbkText.h"
#include "ReaderContract.h"
#include "SqliteCardRecordReader.h"

namespace {

void DropWindowIndexes(RecordViewDatabase &db) {
    db.Exec("drop index IX_IssueCardRecord_OpratingTime; drop index IX_IssueCardRecord_RoomNo");
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Engines, ReaderContractTest,
                         ::testing::Values(ReaderCase{"SQLite", MakeSqliteDatabase, nullptr, nullptr},
                                           ReaderCase{"SQLite in slices of 3 rows", MakeSqliteDatabase,
                                                      [](RecordViewDatabase &db) {
                                                          return std::make_unique<TSqliteCardRecordReader>(
                                                              db.DatabaseFile(), 3);
                                                      },
                                                      nullptr},
                                           ReaderCase{"SQLite without the window's indexes",
                                                      MakeSqliteDatabase, nullptr, DropWindowIndexes}),
                         ReaderCaseName);

class SqliteReaderTest : public GlobalsFixture {};

TEST_F(SqliteReaderTest, AMissingFileIsReportedAndNeverMade) {
    const std::string file = dir_.File("Client.mdb");
    TSqliteCardRecordReader reader(file);
    TCardRecordFilter filter;
    try {
        reader.ReadRecords(filter, nullptr, 10);
        FAIL() << "no error";
    } catch (const std::exception &error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cannot open database \"" + file + "\": unable to open database file");
    }
    EXPECT_FALSE(std::filesystem::exists(file));

    // Made later, it is read at the next search.
    auto db = MakeSqliteDatabase();
    std::filesystem::copy_file(db->DatabaseFile(), file);
    EXPECT_TRUE(reader.ReadRecords(filter, nullptr, 10).empty());
}

// A search that walks the whole table holds the file only while a slice is read: between slices
// another connection writes at once, without waiting.
TEST_F(SqliteReaderTest, BetweenSlicesTheFileIsFreeForTheStoresWrites) {
    auto db = MakeSqliteDatabase();
    db->Generate(20000, EncodeDateTime(2026, 3, 18, 14, 0), 60.0);

    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db->DatabaseFile().c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(writer, 0);
    int betweenSlices = 0;
    int refused = 0;
    auto write = [&] {
        ++betweenSlices;
        if (sqlite3_exec(writer,
                         "insert into T_IssueCardRecord(CardNo, RoomNo, OpratingTime) values "
                         "('1', '0101', '2020-01-01 00:00:00.000')",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            ++refused;
        return false;
    };

    TSqliteCardRecordReader reader(db->DatabaseFile(), 500);
    TCardRecordFilter filter;
    filter.From = EncodeDateTime(2000, 1, 1);
    filter.To = EncodeDateTime(2100, 1, 1);
    filter.GuestName = "nobody has this name";
    const auto count = reader.CountRecords(filter, write);
    sqlite3_close(writer);

    ASSERT_TRUE(count);
    EXPECT_EQ(count->Total, 0);
    EXPECT_GE(betweenSlices, 40);
    EXPECT_EQ(refused, 0);
}

// Without the operating-time index, a search reads every record: in slices of the table, between
// which the file is free. A card's record written between two slices goes in at once.
TEST_F(SqliteReaderTest, WithoutTheIndexesASearchLetsTheStoresWritesInBetweenSlices) {
    auto db = MakeSqliteDatabase();
    DropWindowIndexes(*db);
    db->Generate(20000, EncodeDateTime(2026, 3, 18, 14, 0), 60.0);

    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db->DatabaseFile().c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(writer, 0);
    int betweenSlices = 0;
    int refused = 0;
    TSqliteCardRecordReader reader(db->DatabaseFile(), 500);
    EXPECT_TRUE(reader.IndexesMissing());
    reader.BetweenSlices = [&] {
        ++betweenSlices;
        // Older than every record: the page the search is reading does not change.
        if (sqlite3_exec(writer,
                         "insert into T_IssueCardRecord(CardNo, RoomNo, OpratingTime) values "
                         "('1', '0101', '2020-01-01 00:00:00.000')",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            ++refused;
    };

    TCardRecordFilter filter;
    filter.From = EncodeDateTime(2000, 1, 1);
    filter.To = EncodeDateTime(2100, 1, 1);
    const auto page = reader.ReadRecords(filter, nullptr, 200);
    EXPECT_GE(betweenSlices, 2);
    EXPECT_EQ(refused, 0);
    // The newest 200 of the whole table, newest first, as the index would give them.
    ASSERT_EQ(page.size(), 200u);
    EXPECT_EQ(page.front().Id, 20000);
    EXPECT_EQ(page.back().Id, 19801);
    const auto next = reader.ReadRecords(filter, &page.back(), 200);
    ASSERT_EQ(next.size(), 200u);
    EXPECT_EQ(next.front().Id, 19800);

    const int before = betweenSlices;
    filter.GuestName = "nobody has this name";
    const auto count = reader.CountRecords(filter, [] { return false; });
    ASSERT_TRUE(count);
    EXPECT_EQ(count->Total, 0);
    // At least two slices (the first pages have made them larger).
    EXPECT_GE(betweenSlices - before, 1);
    EXPECT_EQ(refused, 0);
    sqlite3_close(writer);
}
