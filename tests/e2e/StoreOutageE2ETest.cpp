// The shared PostgreSQL store stops while two desks run: cards are still issued and answered within
// the timeouts, each failed store operation leaves one log line, what the store could not take is
// kept beside each desk, and once the server is back it is all stored without restarting the
// desks. Stops the server: runs alone.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "GbkText.h"
#include "TwoDesks.h"

namespace {

using namespace std::chrono_literals;

// Each card request makes at most three store calls; with the server gone each fails at once or
// after the connect timeout, and the encoder waits two seconds after a write.
constexpr auto kAnswerBound = 3 * 3s + 2s + 5s;

TEST_F(TwoDesksTest, CardsAreIssuedWhileTheStoreIsDownAndEveryRecordIsStoredOnceBack) {
    Start(a_);
    ASSERT_EQ(Issue(a_, "A-1", "01", false).resultCode, "200");

    StopPgServer();
    // A desk that starts without the server says why in its log and runs on.
    Start(b_);
    // After the program's own start line.
    ASSERT_TRUE(b_.program.WaitForLogEntries(2).size() >= 2);
    const auto startLine = b_.program.LogTexts()[1];
    EXPECT_EQ(startLine.rfind("Cannot connect to PostgreSQL: connection to server", 0), 0u) << startLine;
    EXPECT_NE(startLine.find("Connection refused"), std::string::npos) << startLine;

    // A new card at A (a time to store, a record to add), a copy card at B (a time to read, a
    // record), at once.
    auto newCard = std::async(std::launch::async, [this] { return Issue(a_, "A-2", "02", false); });
    auto copyCard = std::async(std::launch::async, [this] { return Issue(b_, "B-1", "01", true); });
    const auto atA = newCard.get();
    const auto atB = copyCard.get();
    EXPECT_EQ(atA.resultCode, "200");
    EXPECT_EQ(atB.resultCode, "200");
    EXPECT_LT(atA.took, kAnswerBound);
    EXPECT_LT(atB.took, kAnswerBound);
    EXPECT_EQ(StoreFailures(a_).size(), 2u);
    // The copy card could not read the stay's start time: it starts now, and adds no room for it.
    EXPECT_EQ(StoreFailures(b_).size(), 1u + 2u);
    EXPECT_TRUE(b_.program.WaitForLogEntry(gbk::FromUtf8("读取房间000101的入住时间失败，复制卡从现在开始")));

    StartPgServer();
    EXPECT_EQ(Issue(a_, "A-3", "03", false).resultCode, "200");
    EXPECT_EQ(Issue(b_, "B-2", "01", true).resultCode, "200");
    // What the desks kept during the outage is stored once the server is back.
    EXPECT_TRUE(WaitUntil([&] {
        return schema_->Rows("select RegisterId from T_IssueCardRecord order by RegisterId") ==
               std::vector<std::vector<std::string>>{{"A-1"}, {"A-2"}, {"A-3"}, {"B-1"}, {"B-2"}};
    }));
    EXPECT_EQ(schema_->One("select count(*) from T_Room where RoomNo='000102'"), "1");
    EXPECT_EQ(StoreFailures(a_).size(), 2u);
    EXPECT_EQ(StoreFailures(b_).size(), 3u);
    // B's copy card after the outage found A's first card's time again.
    EXPECT_EQ(schema_->One("select LastCheckInTime from T_IssueCardRecord where RegisterId='B-2'"),
              schema_->One("select LastCheckInTime from T_IssueCardRecord where RegisterId='A-1'"));
}

// Four card requests at once at one desk while the server is stopped: each is answered within its
// turn at the encoder (2 s a card), and the four records and room times are stored once the server
// is back.
TEST_F(TwoDesksTest, ConcurrentCardsWhileTheServerIsStoppedAreAnsweredInTimeAndStoredOnceBack) {
    Start(a_);
    StopPgServer();
    std::vector<std::future<Answer>> answers;
    for (int i = 1; i <= 4; ++i)
        answers.push_back(std::async(std::launch::async, [this, i] {
            return Issue(a_, "C-" + std::to_string(i), "1" + std::to_string(i), false);
        }));
    for (auto &answer : answers) {
        const auto got = answer.get();
        EXPECT_EQ(got.resultCode, "200");
        EXPECT_LT(got.took, 15s);
    }
    StartPgServer();
    EXPECT_TRUE(WaitUntil(
        [&] {
            return schema_->One("select count(*) from T_IssueCardRecord where RegisterId like 'C-%'") ==
                       "4" &&
                   schema_->One("select count(*) from T_Room where RoomNo like '00011_'") == "4";
        },
        30s));
}

} // namespace
