// Two desks sharing one PostgreSQL store: a copy card made at one desk for a stay whose first card
// came from the other gets that card's start time.

#include <algorithm>
#include <future>
#include <vector>

#include "GbkText.h"
#include "TwoDesks.h"

namespace {

using Row = std::vector<std::string>;

TEST_F(TwoDesksTest, CopyCardAtOneDeskTakesTheStartTimeOfTheOthersNewCard) {
    Start(a_);
    Start(b_);
    EXPECT_EQ(Issue(a_, "A-1", "01", false).resultCode, "200");
    EXPECT_EQ(Issue(b_, "B-1", "01", true).resultCode, "200");

    const auto records = schema_->Rows(
        "select RegisterId, RoomNo, IsCopy, LastCheckInTime from T_IssueCardRecord order by Id");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0][0], "A-1");
    EXPECT_EQ(records[1][0], "B-1");
    EXPECT_EQ(records[1][2], "1");
    // To the millisecond: both cards open the lock from the same moment.
    EXPECT_EQ(records[1][3], records[0][3]);
    EXPECT_EQ(schema_->Rows("select RoomNo, LastCheckInTime from T_Room"),
              (std::vector<Row>{{"000101", records[0][3]}}));
    EXPECT_TRUE(StoreFailures(a_).empty()) << StoreFailures(a_)[0];
    EXPECT_TRUE(StoreFailures(b_).empty()) << StoreFailures(b_)[0];
}

// Copy cards for a room never seen, from both desks at once: each that finds no time adds the room,
// and only one of those inserts may win.
TEST_F(TwoDesksTest, CopyCardsForOneNewRoomFromBothDesksAtOnceLeaveOneRoomRow) {
    Start(a_);
    Start(b_);
    constexpr int kPerDesk = 4;
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < kPerDesk; ++i)
        for (auto *desk : {&a_, &b_})
            answers.push_back(std::async(std::launch::async, [this, desk, i] {
                return Issue(*desk, (desk == &a_ ? "A-" : "B-") + std::to_string(i), "07", true).resultCode;
            }));
    for (auto &answer : answers)
        EXPECT_EQ(answer.get(), "200");

    EXPECT_EQ(schema_->One("select count(*) from T_Room where RoomNo='000107'"), "1");
    EXPECT_EQ(schema_->One("select count(*) from T_IssueCardRecord where RoomNo='000107'"),
              std::to_string(2 * kPerDesk));
    std::size_t added = 0;
    for (const auto *desk : {&a_, &b_}) {
        const auto log = desk->program.LogTexts();
        added +=
            static_cast<std::size_t>(std::count(log.begin(), log.end(), gbk::FromUtf8("新建房间000107")));
        // A desk that lost the race logged the refused insert, and nothing else went wrong.
        for (const auto &line : StoreFailures(*desk))
            EXPECT_EQ(line, "duplicate key value violates unique constraint \"t_room_roomno_key\"");
    }
    EXPECT_EQ(added, 1u);
}

} // namespace
