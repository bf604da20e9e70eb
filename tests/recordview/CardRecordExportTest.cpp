/*
 * Runs the CSV export over the fixture's records in a SQLite database and checks the bytes it
 * hands out. The set-up stores the records and opens a reader; each test then gives the export
 * that reader, the first fixture search, a CSV writer that appends to a string and a progress
 * callback. Rows are checked by position, so the expectations hang on the fixture's newest-first
 * order.
 */
#include "CardRecordExport.h"

#include <gtest/gtest.h>

#include "CardRecordFixture.h"
#include "CsvReadBack.h"
#include "CsvWriter.h"
#include "DoorlockRecordManagerUnit.h"
#include "RecordViewDatabase.h"
#include "TestSupport.h"

namespace fixture = card_record_fixture;

namespace {

class CardRecordExportTest : public GlobalsFixture {
protected:
    void SetUp() override {
        GlobalsFixture::SetUp();
        db_ = MakeSqliteDatabase();
        fixture::AddRecords(*db_->Store());
        reader_ = db_->Reader();
    }

    // Declared before the reader, so on destruction the reader goes first and does not outlive its
    // database.
    std::unique_ptr<RecordViewDatabase> db_;
    std::unique_ptr<TCardRecordReader> reader_;
};

TEST_F(CardRecordExportTest, TheMatchingRecordsReadBackFromTheCsv) {
    std::string out;
    TCsvWriter csv([&out](std::string_view bytes) { out += bytes; });
    std::vector<std::int64_t> progress;
    // Pages of 2 rows: the export goes on from page to page.
    const auto written = ExportCardRecords(
        *reader_, fixture::FilterOf(fixture::FilterCases()[0]), csv,
        [&](std::int64_t n) {
            progress.push_back(n);
            return true;
        },
        2);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, 14);
    // The 14 rows fill seven pages of 2, and the callback gets the running total after each. 14
    // comes once: a full last page brings no further call.
    EXPECT_EQ(progress, (std::vector<std::int64_t>{2, 4, 6, 8, 10, 12, 14}));
    ASSERT_EQ(out.substr(0, 3), "\xEF\xBB\xBF");

    const auto rows = ReadCsv(std::string_view(out).substr(3));
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"操作时间", "房间", "卡号", "客人姓名", "入住时间",
                                                 "离店时间", "复制卡", "卡开始时间", "登记号"}));
    std::vector<std::string> rooms;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 9u) << i;
        rooms.push_back(rows[i][1]);
    }
    EXPECT_EQ(rooms, (std::vector<std::string>{"0101801", "01018010", "0101802", "0101802", "0101801",
                                               "0101801", "0201808", "0201808", "0202", "000101", "000101",
                                               "0201809", "010203", "0303"}));
    // k, with its line break; f, a copy with double quotes; e with a comma; h, a failed test-window copy.
    EXPECT_EQ(rows[2], (std::vector<std::string>{"2026-03-18 11:00:00", "01018010", "3008", "Line\nBreak",
                                                 "2026-03-18 10:30:00", "2026-03-19 10:30:00", "否",
                                                 "2026-03-18 10:30:00", "R1005"}));
    EXPECT_EQ(rows[7][3], "\"Doc\" Smith");
    EXPECT_EQ(rows[7][6], "是");
    EXPECT_EQ(rows[8][3], "O'Brien, Pat");
    // p: a negative card number is a number in the file, with no quote before it.
    EXPECT_EQ(rows[13][2], "-2023406815");
    // Checked in the raw bytes as well, since reading back would hide double quotes around the
    // number.
    EXPECT_NE(out.find("\r\n2026-03-14 15:00:00,010203,-2023406815,"), std::string::npos);
    EXPECT_EQ(rows[10],
              (std::vector<std::string>{"2026-03-16 08:01:00", "000101", "0", "Test", "2026-03-16 07:31:00",
                                        "2026-03-17 07:31:00", "是", "2026-03-16 07:31:00", ""}));
}

TEST_F(CardRecordExportTest, StoppedAfterAPage) {
    std::string out;
    TCsvWriter csv([&out](std::string_view bytes) { out += bytes; });
    int pages = 0;
    // The callback returns true for page 1 and false for page 2, which stops the export without a
    // count. The two pages of 5 rows already handed out stay in the text, so with the header it
    // has 11 rows.
    EXPECT_FALSE(ExportCardRecords(
        *reader_, fixture::FilterOf(fixture::FilterCases()[0]), csv,
        [&](std::int64_t) { return ++pages < 2; }, 5));
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(ReadCsv(std::string_view(out).substr(3)).size(), 11u);
}

} // namespace
