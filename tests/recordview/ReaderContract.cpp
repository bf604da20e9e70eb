/*
 * Runs one set of tests on each reader that a suite plugs in as a ReaderCase, so that different
 * stores must give the same answers. SetUp makes the case's database, prepares it where asked and
 * opens the reader; the tests write through the store or Generate, then search, page and count
 * through the reader. Records come newest first, ties by the higher Id, and a page goes on from
 * the last record of the one before.
 */
#include "ReaderContract.h"

#include <set>

#include "CardRecordFixture.h"
#include "CardRecordIndexes.h"
#include "DoorlockRecordManagerUnit.h"
#include "GbkText.h"

namespace fixture = card_record_fixture;

void ReaderContractTest::SetUp() {
    GlobalsFixture::SetUp();
    db_ = GetParam().MakeDatabase();
    // Leaves SetUp at once; GoogleTest then passes over the test body but still runs TearDown,
    // which finds only null pointers to reset.
    if (!db_)
        GTEST_SKIP() << "no PostgreSQL server (run under pg_virtualenv)";
    if (GetParam().Prepare)
        GetParam().Prepare(*db_);
    reader_ = GetParam().MakeReader ? GetParam().MakeReader(*db_) : db_->Reader();
}

// Goes in the reverse order of SetUp: the reader before the database it reads, the base class
// last.
void ReaderContractTest::TearDown() {
    reader_.reset();
    db_.reset();
    GlobalsFixture::TearDown();
}

// GoogleTest takes only letters, digits and underscores in a parameter's name, so other characters
// are dropped; names that differ only in those would clash. The cast is needed because isalnum is
// undefined for negative char values.
std::string ReaderCaseName(const ::testing::TestParamInfo<ReaderCase> &info) {
    std::string name;
    for (const char c : std::string(info.param.Name))
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
    return name;
}

namespace {

// Every record of the filter, read in pages of pageRows, each page after the last record of the
// one before.
std::vector<TCardRecord> ReadInPages(TCardRecordReader &reader, const TCardRecordFilter &filter,
                                     std::size_t pageRows) {
    std::vector<TCardRecord> all;
    for (;;) {
        // The reader gets a pointer into the vector, so the page may be appended only after the
        // read has returned.
        auto page = reader.ReadRecords(filter, all.empty() ? nullptr : &all.back(), pageRows);
        // EXPECT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_LE(page.size(), pageRows);
        const bool last = page.size() < pageRows;
        for (auto &record : page)
            all.push_back(std::move(record));
        // A short page is the last. When the total is a multiple of pageRows, one more read brings
        // an empty page: 1000 rows in pages of 200 take 6 reads. The limit of 100000 ends the loop
        // should a reader keep giving full pages.
        if (last || all.size() > 100000)
            return all;
    }
}

TCardRecordFilter AllTime() {
    TCardRecordFilter filter;
    filter.From = EncodeDateTime(2000, 1, 1);
    filter.To = EncodeDateTime(2100, 1, 1);
    return filter;
}

// The stop callback that lets CountRecords finish; one that returns true makes it give no count.
std::function<bool()> never() {
    return [] { return false; };
}

} // namespace

TEST_P(ReaderContractTest, EachFilterAndTheirCombinationsFindExactlyTheRightRows) {
    fixture::AddRecords(*db().Store());
    for (const fixture::FilterCase &c : fixture::FilterCases()) {
        SCOPED_TRACE(c.Name);
        const TCardRecordFilter filter = fixture::FilterOf(c);
        const auto records = reader().ReadRecords(filter, nullptr, 100);
        EXPECT_EQ(fixture::Labels(records), c.Expected);
        // Page by page, a record at a time: the same rows in the same order, across the tie.
        EXPECT_EQ(fixture::Labels(ReadInPages(reader(), filter, 1)), c.Expected);

        const auto count = reader().CountRecords(filter, never());
        ASSERT_TRUE(count);
        // The fixture has 16 records, so the limit of 100 above cuts nothing off and the number of
        // rows read is the true total.
        EXPECT_EQ(count->Total, static_cast<std::int64_t>(records.size()));
        EXPECT_EQ(count->Failed, c.ExpectedFailed);
    }
    // The search that tried to paste SQL changed nothing.
    EXPECT_EQ(fixture::Labels(reader().ReadRecords(AllTime(), nullptr, 100)),
              "l k d c b a f e m h g i p n o j");
}

TEST_P(ReaderContractTest, ARecordReadsBackAsTheStoreWroteIt) {
    auto store = db().Store();
    // The 250 ms do not show in the text read back, which ends at the second: 22:31:05.
    const TDateTime at = EncodeDateTime(2026, 3, 17, 22, 31, 5, 250);
    // The last check-in, 14:00, and the check-in, 13:30, differ on purpose here, so a reader that
    // swaps the two columns is caught below.
    store->AddIssueCardRecord("R1003", "305419896", gbk::FromUtf8("0201808"), 1,
                              EncodeDateTime(2026, 3, 17, 14, 0), EncodeDateTime(2026, 3, 17, 13, 30),
                              EncodeDateTime(2026, 3, 19, 12, 15), true, gbk::FromUtf8("\"Doc\" Smith, 王"),
                              at);
    store->AddIssueCardRecord("", "0", "000101", 1, 0, EncodeDateTime(2026, 3, 17, 9, 0),
                              EncodeDateTime(2026, 3, 18, 9, 0), false, "Test", at - 1);

    const auto records = reader().ReadRecords(AllTime(), nullptr, 10);
    ASSERT_EQ(records.size(), 2u);
    const TCardRecord &copy = records[0];
    EXPECT_EQ(copy.OpratingTime, "2026-03-17 22:31:05");
    EXPECT_EQ(copy.RoomNo, "0201808");
    EXPECT_EQ(copy.CardNo, "305419896");
    EXPECT_FALSE(copy.Failed());
    EXPECT_EQ(gbk::ToUtf8(copy.GuestName), "\"Doc\" Smith, 王");
    EXPECT_EQ(copy.CheckInTime, "2026-03-17 13:30:00");
    EXPECT_EQ(copy.CheckOutTime, "2026-03-19 12:15:00");
    EXPECT_TRUE(copy.IsCopy);
    EXPECT_EQ(copy.LastCheckInTime, "2026-03-17 14:00:00");
    EXPECT_EQ(copy.RegisterId, "R1003");

    const TCardRecord &failed = records[1];
    EXPECT_TRUE(failed.Failed());
    EXPECT_EQ(failed.RegisterId, "");
    EXPECT_FALSE(failed.IsCopy);
    EXPECT_EQ(failed.OpratingTime, "2026-03-16 22:31:05");
    // The zero date-time as the store keeps it.
    EXPECT_EQ(failed.LastCheckInTime, "1899-12-30 00:00:00");
}

TEST_P(ReaderContractTest, PagesFollowEachOtherAcrossTiesInTheOperatingTime) {
    // Groups of 7 records share one operating time; pages end inside groups.
    db().Generate(1000, EncodeDateTime(2026, 3, 18, 14, 0), 1.0, 7);
    // The limit is above the 1000 rows, so this single read is the yardstick for the paged ones.
    const auto all = reader().ReadRecords(AllTime(), nullptr, 5000);
    ASSERT_EQ(all.size(), 1000u);
    // Written oldest first: newest first is the reverse order of writing.
    for (std::size_t i = 1; i < all.size(); ++i) {
        ASSERT_GT(all[i - 1].Id, all[i].Id) << i;
        // The times are text, but year first and of fixed width, so they compare as the times
        // themselves do.
        ASSERT_GE(all[i - 1].OpratingTime, all[i].OpratingTime) << i;
    }
    EXPECT_EQ(all.front().OpratingTime, "2026-03-18 14:00:00");
    // 1000 rows in groups of 7 make 143 times, one second apart: 142 seconds before 14:00:00 is
    // 13:57:38.
    EXPECT_EQ(all.back().OpratingTime, "2026-03-18 13:57:38");

    auto ids = [](const std::vector<TCardRecord> &records) {
        std::vector<std::int64_t> result;
        for (const auto &record : records)
            result.push_back(record.Id);
        return result;
    };
    // 200 and 13 are no multiples of 7, so their pages break off within a group. Pages of 7 end
    // between groups in the newest minute, where the next page has to start at an earlier time.
    for (std::size_t pageRows : {200u, 13u, 7u}) {
        SCOPED_TRACE(pageRows);
        EXPECT_EQ(ids(ReadInPages(reader(), AllTime(), pageRows)), ids(all));
    }

    // A filter that few rows meet: pages of them, however far apart.
    TCardRecordFilter failed = AllTime();
    failed.FailedOnly = true;
    // A page counts matching rows, not rows looked at: the 11 come as 3, 3, 3 and 2.
    const auto failedRows = ReadInPages(reader(), failed, 3);
    ASSERT_EQ(failedRows.size(), 11u);
    std::set<std::int64_t> seen;
    for (const auto &record : failedRows) {
        EXPECT_TRUE(record.Failed());
        EXPECT_TRUE(seen.insert(record.Id).second);
    }
}

TEST_P(ReaderContractTest, CountsTakeInEveryMatchingRow) {
    db().Generate(1000, EncodeDateTime(2026, 3, 18, 14, 0), 1.0, 7);
    struct Case {
        const char *name;
        std::function<void(TCardRecordFilter &)> set;
        std::int64_t total, failed;
    };
    // The newest minute runs from 13:59:00 to 14:00:00 with both ends included: 61 times of 7 rows
    // make 427. With FailedOnly set, total and failed must agree.
    const Case cases[] = {
        {"all", [](TCardRecordFilter &) {}, 1000, 11},
        {"copies", [](TCardRecordFilter &f) { f.CopiesOnly = true; }, 100, 2},
        {"failed copies",
         [](TCardRecordFilter &f) {
             f.CopiesOnly = true;
             f.FailedOnly = true;
         },
         2, 2},
        {"a building", [](TCardRecordFilter &f) { f.RoomNo = "03*"; }, 336, 4},
        {"the newest minute", [](TCardRecordFilter &f) { f.From = EncodeDateTime(2026, 3, 18, 13, 59); }, 427,
         5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TCardRecordFilter filter = AllTime();
        c.set(filter);
        const auto count = reader().CountRecords(filter, never());
        ASSERT_TRUE(count);
        EXPECT_EQ(count->Total, c.total);
        EXPECT_EQ(count->Failed, c.failed);
        EXPECT_EQ(static_cast<std::int64_t>(ReadInPages(reader(), filter, 500).size()), c.total);
    }
    // A stopped count gives no result at all, not the part counted so far.
    EXPECT_FALSE(reader().CountRecords(AllTime(), [] { return true; }));
}

TEST_P(ReaderContractTest, TheRoomsTableByRoomKey) {
    auto store = db().Store();
    // The rooms go in out of order, and the pages must bring them sorted by key, 01011 between
    // 0101 and 0102.
    const TDateTime day = EncodeDateTime(2026, 3, 18);
    for (const char *room : {"0102", "0101", "0201", "01011"})
        store->UpdateLastCheckInTime(room, day + 0.5);
    store->AddRoom(gbk::FromUtf8("0199'"), 0);

    TCardRecordFilter filter;
    std::vector<TRoomRecord> rooms;
    for (;;) {
        auto page = reader().ReadRooms(filter, rooms.empty() ? nullptr : &rooms.back(), 2);
        rooms.insert(rooms.end(), page.begin(), page.end());
        if (page.size() < 2)
            break;
    }
    std::vector<std::string> shown;
    for (const auto &room : rooms)
        shown.push_back(room.RoomNo + "=" + room.LastCheckInTime);
    EXPECT_EQ(shown, (std::vector<std::string>{"0101=2026-03-18 12:00:00", "01011=2026-03-18 12:00:00",
                                               "0102=2026-03-18 12:00:00", "0199'=1899-12-30 00:00:00",
                                               "0201=2026-03-18 12:00:00"}));

    // The filter is captured by reference and each call overwrites its room, so one search does
    // not narrow the next.
    auto found = [&](const char *room) {
        filter.RoomNo = room;
        std::string keys;
        for (const auto &row : reader().ReadRooms(filter, nullptr, 10))
            keys += (keys.empty() ? "" : " ") + row.RoomNo;
        return keys;
    };
    // As the desk names a room: its number, floor and number, or the whole key.
    EXPECT_EQ(found("01"), "0101 0201");
    // Without a star the text must end the key, so 1 finds 01011 while 01 does not.
    EXPECT_EQ(found("1"), "0101 01011 0201");
    EXPECT_EQ(found("0101"), "0101");
    EXPECT_EQ(found("0101*"), "0101 01011");
    EXPECT_EQ(found("0199'"), "0199'");
    EXPECT_EQ(found("9"), "");
}

TEST_P(ReaderContractTest, MissingIndexesAreNamedAndAddedOneAtATime) {
    fixture::AddRecords(*db().Store());
    const auto store = db().Store();
    std::vector<std::string> progress;
    auto add = [&] {
        progress.clear();
        MakeCardRecordIndexes(store->DatabaseFile, store->PostgreSql)->Add([&](int done, int total) {
            progress.push_back(std::to_string(done) + "/" + std::to_string(total));
        });
    };
    // Whatever the case's store had, it has both now.
    add();
    EXPECT_FALSE(reader().IndexesMissing());

    struct Case {
        const char *name;
        const char *drop;
        std::vector<std::string> progress;
    };
    // Progress is called once before the first index and once after each, so one missing index
    // gives 0/1 and 1/1, and none missing still gives a single 0/0.
    const Case cases[] = {
        {"none missing", "", {"0/0"}},
        {"the operating time's", "drop index IX_IssueCardRecord_OpratingTime", {"0/1", "1/1"}},
        {"the room's", "drop index IX_IssueCardRecord_RoomNo", {"0/1", "1/1"}},
        {"both",
         "drop index IX_IssueCardRecord_OpratingTime; drop index IX_IssueCardRecord_RoomNo",
         {"0/2", "1/2", "2/2"}},
    };
    const std::string everything = fixture::Labels(reader().ReadRecords(AllTime(), nullptr, 100));
    // Each round relies on the add() before it to have left both indexes in place; otherwise the
    // drop or the expected totals would not fit.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.drop)
            db().Exec(c.drop);
        EXPECT_EQ(reader().IndexesMissing(), *c.drop != '\0');
        // Searches find the same with or without them.
        EXPECT_EQ(fixture::Labels(reader().ReadRecords(AllTime(), nullptr, 100)), everything);
        add();
        EXPECT_EQ(progress, c.progress);
        EXPECT_FALSE(reader().IndexesMissing());
        EXPECT_EQ(fixture::Labels(reader().ReadRecords(AllTime(), nullptr, 100)), everything);
    }

    // No table, nothing to index: the search itself says what is wrong.
    db().Exec("drop table T_IssueCardRecord");
    EXPECT_FALSE(reader().IndexesMissing());
}
