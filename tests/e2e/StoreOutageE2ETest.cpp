// The shared PostgreSQL store stops while two desks run: cards are still issued and answered within
// the timeouts, each failed store operation leaves one log line, and once the server is back the
// next operation works without restarting the desks. Stops the server: runs alone.

#include <chrono>
#include <future>

#include "TwoDesks.h"

namespace {

using namespace std::chrono_literals;

// Each card request makes at most three store calls; with the server gone each fails at once or
// after the connect timeout, and the encoder waits two seconds after a write.
constexpr auto kAnswerBound = 3 * 3s + 2s + 5s;

TEST_F(TwoDesksTest, CardsAreIssuedWhileTheStoreIsDownAndItIsUsedAgainOnceBack) {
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

    // A new card at A (a time to store, a record to add), a copy card at B (a time to read, a room to
    // add, a record), at once.
    auto newCard = std::async(std::launch::async, [this] { return Issue(a_, "A-2", "02", false); });
    auto copyCard = std::async(std::launch::async, [this] { return Issue(b_, "B-1", "01", true); });
    const auto atA = newCard.get();
    const auto atB = copyCard.get();
    EXPECT_EQ(atA.resultCode, "200");
    EXPECT_EQ(atB.resultCode, "200");
    EXPECT_LT(atA.took, kAnswerBound);
    EXPECT_LT(atB.took, kAnswerBound);
    EXPECT_EQ(StoreFailures(a_).size(), 2u);
    EXPECT_EQ(StoreFailures(b_).size(), 1u + 3u);

    StartPgServer();
    EXPECT_EQ(Issue(a_, "A-3", "03", false).resultCode, "200");
    EXPECT_EQ(Issue(b_, "B-2", "01", true).resultCode, "200");
    EXPECT_EQ(StoreFailures(a_).size(), 2u);
    EXPECT_EQ(StoreFailures(b_).size(), 4u);
    EXPECT_EQ(schema_->Rows("select RegisterId from T_IssueCardRecord order by Id"),
              (std::vector<std::vector<std::string>>{{"A-1"}, {"A-3"}, {"B-2"}}));
    // B's copy card after the outage found A's first card's time again.
    EXPECT_EQ(schema_->One("select LastCheckInTime from T_IssueCardRecord where RegisterId='B-2'"),
              schema_->One("select LastCheckInTime from T_IssueCardRecord where RegisterId='A-1'"));
}

} // namespace
