// The service status itself: the day's counts, the store's failing and working spells, the answer
// times, and counting from many threads at once.

#include "ServiceStatus.h"

#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GbkText.h"

namespace {

// The clock is a lambda over an atomic, so the test moves the date by assigning to it. A day is
// one yyyymmdd number, and a change of that number is what sets the day's counts back to 0.
TEST(ServiceStatus, TheDaysCountsStartAgainWhenTheLocalDateChanges) {
    std::atomic<std::int32_t> today{20261231};
    TServiceStatus status([&] { return today.load(); });
    status.CardWriteDone(true);
    status.CardWriteDone(true);
    status.CardWriteDone(false);
    auto snapshot = status.Snapshot();
    EXPECT_EQ(snapshot.CardsWrittenToday, 2u);
    EXPECT_EQ(snapshot.CardsFailedToday, 1u);

    // Past midnight the day's counts read 0 before anything is written, and count afresh after.
    today = 20270101;
    snapshot = status.Snapshot();
    EXPECT_EQ(snapshot.CardsWrittenToday, 0u);
    EXPECT_EQ(snapshot.CardsFailedToday, 0u);
    status.CardWriteDone(false);
    snapshot = status.Snapshot();
    EXPECT_EQ(snapshot.CardsWrittenToday, 0u);
    EXPECT_EQ(snapshot.CardsFailedToday, 1u);

    // A write on a new day with no snapshot in between moves the day too.
    today = 20270102;
    status.CardWriteDone(true);
    snapshot = status.Snapshot();
    EXPECT_EQ(snapshot.CardsWrittenToday, 1u);
    EXPECT_EQ(snapshot.CardsFailedToday, 0u);
    // The totals go on.
    EXPECT_EQ(snapshot.CardsWritten, 3u);
    // One failure on 20261231 and one on 20270101 make 2 here; the 3 written are two from 20261231
    // and one from 20270102. A new day must clear the day's counts without touching these.
    EXPECT_EQ(snapshot.CardsFailed, 2u);
}

// The parts are cut out by their digits: 20261231 % 100 gives day 31, and 20261231 / 100 % 100
// gives month 12. Bounds are checked rather than a value because the date depends on when the test
// runs.
TEST(ServiceStatus, TheDefaultDayIsTheLocalDate) {
    const std::int32_t day = TServiceStatus::TodayLocal();
    EXPECT_GE(day, 20000101);
    EXPECT_LE(day % 100, 31);
    EXPECT_LE(day / 100 % 100, 12);
}

// A spell starts at a failure that does not follow another failure, and a recovery is a success
// straight after a failure. In "WFFWWFW" the spells start at the 2nd and 6th operation and the
// recoveries are the 4th and 7th; the 5th, a success after a success, adds nothing.
TEST(ServiceStatus, TheStoreFailsAndWorksInSpells) {
    struct Case {
        const char *name;
        std::string operations; // W worked, F failed
        // Empty until the first operation, so that a store nobody has used yet is reported neither
        // as working nor as failing.
        std::optional<bool> worked;
        std::uint64_t failures, spells, recoveries;
    } cases[] = {
        {"nothing yet", "", std::nullopt, 0, 0, 0},
        {"working", "WWW", true, 0, 0, 0},
        {"failing from the start", "F", false, 1, 1, 0},
        {"one spell of many failures", "WFFFF", false, 4, 1, 0},
        {"failing then working", "FFW", true, 2, 1, 1},
        {"two spells", "WFFWWFW", true, 3, 2, 2},
        {"failing again", "FWF", false, 2, 2, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new status for each case, since the counts add up over the life of the object.
        TServiceStatus status;
        for (const char operation : c.operations)
            operation == 'W' ? status.StoreWorked() : status.StoreFailed();
        const auto snapshot = status.Snapshot();
        EXPECT_EQ(snapshot.StoreWorked, c.worked);
        EXPECT_EQ(snapshot.StoreFailures, c.failures);
        EXPECT_EQ(snapshot.StoreFailingSpells, c.spells);
        EXPECT_EQ(snapshot.StoreRecoveries, c.recoveries);
    }
}

// A bound belongs to the bucket below it: bounds[0] still falls into bucket 0 and bounds[0] + 1
// into bucket 1. Times above the last bound go into one extra bucket at the end.
TEST(ServiceStatus, AnswerTimesFallIntoTheFirstBucketThatHoldsThem) {
    TServiceStatus status;
    const auto &bounds = TServiceStatus::kAnswerBoundsMicros;
    status.RequestDone(TRequestKind::ReadCard, TRequestResult::Answered200, 0);
    status.RequestDone(TRequestKind::ReadCard, TRequestResult::Answered200, bounds[0]);     // on the bound
    status.RequestDone(TRequestKind::ReadCard, TRequestResult::Answered500, bounds[0] + 1); // just above
    status.RequestDone(TRequestKind::IssueCard, TRequestResult::Answered200, 2'013'000);    // a card write
    status.RequestDone(TRequestKind::IssueCard, TRequestResult::Answered200, bounds.back() + 1);
    // A request that ends without an answer is counted by kind and result but must stay out of the
    // times; otherwise there would be a sixth entry in the buckets and 40 s more in the sum.
    status.RequestDone(TRequestKind::IssueCard, TRequestResult::NoAnswer, 40'000'000); // not an answer
    const auto snapshot = status.Snapshot();

    // An ASSERT, because the checks below index into the buckets and must not run on a shorter
    // array.
    ASSERT_EQ(snapshot.AnswerCounts.size(), bounds.size() + 1);
    EXPECT_EQ(snapshot.AnswerCounts[0], 2u);
    EXPECT_EQ(snapshot.AnswerCounts[1], 1u);
    EXPECT_EQ(snapshot.AnswerCounts[9], 1u); // 2 s < 2.013 s <= 2.5 s
    EXPECT_EQ(snapshot.AnswerCounts.back(), 1u);
    EXPECT_EQ(std::accumulate(snapshot.AnswerCounts.begin(), snapshot.AnswerCounts.end(), std::uint64_t{0}),
              5u);
    // The five answered times added up: 0, bounds[0], bounds[0] + 1, 2'013'000 and bounds.back() +
    // 1.
    EXPECT_EQ(snapshot.AnswerSumMicros, 2 * bounds[0] + 1 + 2'013'000 + bounds.back() + 1);
    // The first index is the kind (0 IssueCard, 1 ReadCard), the second the result (0 answered
    // 200, 1 answered 500, 2 no answer). A change in the order of either enum breaks these checks.
    EXPECT_EQ(snapshot.Requests[0][2], 1u);
    EXPECT_EQ(snapshot.Requests[0][0], 2u);
    EXPECT_EQ(snapshot.Requests[1][0], 2u);
    EXPECT_EQ(snapshot.Requests[1][1], 1u);
}

// Texts go in as GBK, the encoding the library uses, and come out of the snapshot as UTF-8. A
// negative code counts as a failure of the call that got it; code 0 does not.
TEST(ServiceStatus, TheEncodersLastAnswerAndItsFailures) {
    TServiceStatus status;
    EXPECT_FALSE(status.Snapshot().EncoderLastCode.has_value());
    status.EncoderAnswered(TEncoderCall::Write, 0, gbk::FromUtf8("成功！"));
    status.EncoderAnswered(TEncoderCall::Read, -2, gbk::FromUtf8("没有找到可用的卡片！"));
    status.EncoderAnswered(TEncoderCall::Read, -4, gbk::FromUtf8("空白卡或者已经注销的卡片"));
    const auto snapshot = status.Snapshot();
    EXPECT_EQ(snapshot.EncoderLastCode, -4);
    EXPECT_EQ(snapshot.EncoderLastText, "空白卡或者已经注销的卡片");
    // By call, write first and read second: the write answered 0 and adds nothing, while the two
    // reads answered -2 and -4.
    EXPECT_EQ(snapshot.EncoderFailures, (std::array<std::uint64_t, kEncoderCalls>{0, 2, 0}));
}

// Request threads count while the main thread reads: nothing is lost, and no count goes back.
TEST(ServiceStatusConcurrency, CountsFromManyThreadsAddUp) {
    // The date is fixed so that no midnight can fall into the run; the check that today's count
    // equals the total relies on it.
    TServiceStatus status([] { return 20260101; });
    constexpr int kThreads = 6;
    constexpr int kRounds = 3000;
    std::atomic<bool> done{false};
    // Reads until done is set and compares each total with the one before, so a count that went
    // back, even for a moment, would show.
    std::thread reader([&] {
        std::uint64_t seen = 0;
        while (!done) {
            const auto snapshot = status.Snapshot();
            EXPECT_GE(snapshot.CardsWritten, seen);
            seen = snapshot.CardsWritten;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes t while the threads
        // start. The status is captured by reference and outlives the threads, which are joined
        // below.
        writers.emplace_back([&status, t] {
            for (int i = 0; i < kRounds; ++i) {
                status.RequestDone(static_cast<TRequestKind>(i % 4), TRequestResult::Answered200,
                                   static_cast<std::uint64_t>(i));
                // False for i = 0, 3, 6 and so on: 1000 of the 3000 rounds in each thread fail and
                // 2000 succeed.
                status.CardWriteDone(i % 3 != 0);
                (i + t) % 2 ? status.StoreFailed() : status.StoreWorked();
                status.EncoderAnswered(TEncoderCall::Write, i % 2 ? -1 : 0, "x");
            }
        });
    }
    for (auto &writer : writers)
        writer.join();
    // Set after the writers are joined, so the reader overlaps with them to the end, and before
    // its own join, which would otherwise wait for ever.
    done = true;
    reader.join();

    const auto snapshot = status.Snapshot();
    std::uint64_t answered = 0;
    for (const auto &kind : snapshot.Requests)
        answered += kind[0];
    // The braces make the product 64 bits wide: 6 * 3000 = 18000 requests, all answered 200.
    EXPECT_EQ(answered, std::uint64_t{kThreads} * kRounds);
    EXPECT_EQ(std::accumulate(snapshot.AnswerCounts.begin(), snapshot.AnswerCounts.end(), std::uint64_t{0}),
              answered);
    EXPECT_EQ(snapshot.CardsWritten + snapshot.CardsFailed, std::uint64_t{kThreads} * kRounds);
    EXPECT_EQ(snapshot.CardsWrittenToday, snapshot.CardsWritten);
    // (i + t) % 2 is 1 in 1500 of 3000 rounds whether t is even or odd, which makes 9000 failures.
    // Spells and recoveries depend on how the threads interleave, so they are not compared.
    EXPECT_EQ(snapshot.StoreFailures, std::uint64_t{kThreads} * kRounds / 2);
    EXPECT_EQ(snapshot.EncoderFailures[0], std::uint64_t{kThreads} * kRounds / 2);
}

} // namespace
