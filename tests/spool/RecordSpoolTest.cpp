// The local spool on a real directory: records come back in order across restarts, exactly once,
// whatever a crash or a damaged disk left in the files (modelled on LevelDB's log tests).
#include "RecordSpool.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "SpoolFormat.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

using Problem = TRecordSpool::TProblem;

std::string Payload(int i) {
    return "record-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7) * 13, 'x');
}

class RecordSpoolTest : public ::testing::Test {
protected:
    std::string Dir() const { return dir_.File("RecordSpool"); }

    std::unique_ptr<TRecordSpool> Open() {
        auto spool = std::make_unique<TRecordSpool>(
            Dir(), [this](const Problem &problem) { problems_.push_back(problem); });
        spool->Open();
        return spool;
    }

    static std::vector<std::string> Payloads(const TRecordSpool &spool) {
        std::vector<std::string> payloads;
        for (const auto &entry : spool.Entries())
            payloads.push_back(entry.Payload);
        return payloads;
    }

    std::vector<std::string> Segments() const {
        std::vector<std::string> names;
        if (fs::exists(Dir()))
            for (const auto &entry : fs::directory_iterator(Dir()))
                if (entry.path().extension() == ".spool")
                    names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir_;
    std::vector<Problem> problems_;
};

TEST_F(RecordSpoolTest, RecordsComeBackInOrderAfterARestartAndThePoppedOnesStayGone) {
    {
        auto spool = Open();
        EXPECT_EQ(spool->Size(), 0u);
        EXPECT_FALSE(fs::exists(Dir())) << "made only when the first record comes";
        for (int i = 1; i <= 5; ++i)
            EXPECT_EQ(spool->Append(Payload(i)), static_cast<std::uint64_t>(i));
        spool->PopFront();
        spool->PopFront();
    }
    auto spool = Open();
    EXPECT_EQ(Payloads(*spool), (std::vector<std::string>{Payload(3), Payload(4), Payload(5)}));
    const auto entries = spool->Entries();
    // The consumer may have handled the front one before it stopped; the others it cannot have.
    EXPECT_TRUE(entries[0].MaybeConsumed);
    EXPECT_FALSE(entries[1].MaybeConsumed);
    EXPECT_EQ(entries[2].Sequence, 5u);
    // Sequence numbers go on where they were.
    EXPECT_EQ(spool->Append(Payload(6)), 6u);
    EXPECT_TRUE(problems_.empty());
}

// On a packaged desk the operator's window and the service take turns: the spool they share follows
// the umask, which there leaves the group's write permission.
TEST_F(RecordSpoolTest, ItsDirectoryAndFilesAreAsWritableAsTheUmaskAllows) {
    const mode_t before = ::umask(0002);
    {
        auto spool = Open();
        spool->Append(Payload(1));
        spool->Append(Payload(2));
        spool->PopFront(); // writes the cursor
    }
    ::umask(before);
    const auto groupWritable = [](const fs::path &path) {
        return (fs::status(path).permissions() & fs::perms::group_write) != fs::perms::none;
    };
    EXPECT_TRUE(groupWritable(Dir()));
    int files = 0;
    for (const auto &entry : fs::directory_iterator(Dir())) {
        EXPECT_TRUE(groupWritable(entry.path())) << entry.path();
        ++files;
    }
    EXPECT_GE(files, 2) << "a segment and the cursor";
}

TEST_F(RecordSpoolTest, AConsumerThatStopsBeforePoppingSeesItsRecordAgain) {
    {
        auto spool = Open();
        spool->Append(Payload(1));
        spool->Append(Payload(2));
        ASSERT_EQ(spool->Front()->Payload, Payload(1)); // handled, then the process dies
    }
    auto spool = Open();
    ASSERT_TRUE(spool->Front());
    EXPECT_EQ(spool->Front()->Payload, Payload(1));
    EXPECT_TRUE(spool->Front()->MaybeConsumed);
}

TEST_F(RecordSpoolTest, ConsumedSegmentsAreRemovedWhole) {
    auto spool = Open();
    // Big records: several segments.
    const std::string big(60000, 'b');
    const int count = static_cast<int>(3 * TRecordSpool::kSegmentBytes / big.size());
    for (int i = 0; i < count; ++i)
        spool->Append(big + std::to_string(i));
    const auto segments = Segments().size();
    EXPECT_GE(segments, 3u);
    while (spool->Size() > 1)
        spool->PopFront();
    EXPECT_EQ(Segments().size(), 1u) << "only the one with the last record";
    spool->PopFront();
    EXPECT_TRUE(Segments().empty());

    // A fresh segment, numbered after the cursor's, which a restart reads from its start.
    spool->Append(Payload(1));
    spool.reset();
    spool = Open();
    EXPECT_EQ(Payloads(*spool), std::vector<std::string>{Payload(1)});
    EXPECT_TRUE(problems_.empty());
}

// What a crash or the disk may leave in the last segment, and what must come back: every whole
// record exactly once, in order; damage in between is skipped and reported, a torn tail is cut off
// quietly, and appending goes on after the last whole record.
TEST_F(RecordSpoolTest, DamagedFilesGiveEveryWholeRecordOnceInOrder) {
    struct Layout {
        std::string path;
        std::vector<std::size_t> starts; // offset of each record, and the end
    };
    struct Case {
        const char *name;
        std::function<void(std::string &bytes, const Layout &layout)> spoil;
        std::vector<int> expected; // which of records 1 to 5 come back
        std::vector<Problem::Kind> reported;
    };
    const std::size_t header = spool_format::kHeaderBytes;
    const std::vector<Case> cases = {
        {"truncated header",
         [&](std::string &b, const Layout &l) { b.resize(l.starts[4] + header / 2); },
         {1, 2, 3, 4},
         {}},
        {"truncated payload",
         [&](std::string &b, const Layout &l) { b.resize(l.starts[4] + header + 3); },
         {1, 2, 3, 4},
         {}},
        {"zero-filled tail",
         [](std::string &b, const Layout &) { b.append(4096, '\0'); },
         {1, 2, 3, 4, 5},
         {}},
        {"zeros over the last record",
         [](std::string &b, const Layout &l) {
             std::fill(b.begin() + static_cast<long>(l.starts[4]), b.end(), '\0');
         },
         {1, 2, 3, 4},
         {}},
        {"flipped payload byte mid-file",
         [&](std::string &b, const Layout &l) { b[l.starts[2] + header + 2] ^= 0x40; },
         {1, 2, 4, 5},
         {Problem::Kind::Damaged}},
        {"flipped length byte mid-file",
         [](std::string &b, const Layout &l) { b[l.starts[2] + 5] ^= 0x01; },
         {1, 2, 4, 5},
         {Problem::Kind::Damaged}},
        {"length that reaches past the end",
         [](std::string &b, const Layout &l) { b[l.starts[1] + 6] = '\x7f'; },
         {1, 3, 4, 5},
         {Problem::Kind::Damaged}},
        {"flipped magic byte",
         [](std::string &b, const Layout &l) { b[l.starts[1]] ^= 0x10; },
         {1, 3, 4, 5},
         {Problem::Kind::Damaged}},
        {"flipped byte in the last record",
         [&](std::string &b, const Layout &l) { b[l.starts[4] + header] ^= 0x01; },
         {1, 2, 3, 4},
         {Problem::Kind::TailCut}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Dir());
        problems_.clear();
        Layout layout;
        {
            auto spool = Open();
            for (int i = 1; i <= 5; ++i)
                spool->Append(Payload(i));
            const auto entries = spool->Entries();
            layout.starts.push_back(0);
            for (const auto &entry : entries)
                layout.starts.push_back(entry.End);
            layout.path = Dir() + "/" + Segments().at(0);
        }
        std::string bytes = ReadFileBytes(layout.path);
        c.spoil(bytes, layout);
        WriteFileBytes(layout.path, bytes);

        auto spool = Open();
        std::vector<std::string> expected;
        for (const int i : c.expected)
            expected.push_back(Payload(i));
        EXPECT_EQ(Payloads(*spool), expected);
        std::vector<Problem::Kind> reported;
        for (const auto &problem : problems_)
            reported.push_back(problem.What);
        EXPECT_EQ(reported, c.reported);

        // Appending goes on; a second restart finds the same and the new record, and reports
        // nothing that the first did not.
        spool->Append(Payload(6));
        spool.reset();
        problems_.clear();
        spool = Open();
        expected.push_back(Payload(6));
        EXPECT_EQ(Payloads(*spool), expected);
        EXPECT_LE(problems_.size(), c.reported.size());
        for (const auto &problem : problems_)
            EXPECT_EQ(problem.What, Problem::Kind::Damaged);
    }
}

TEST_F(RecordSpoolTest, DamagedCursorHandsEveryRecordOnAsMaybeConsumed) {
    {
        auto spool = Open();
        for (int i = 1; i <= 3; ++i)
            spool->Append(Payload(i));
        spool->PopFront();
    }
    std::string cursor = ReadFileBytes(Dir() + "/cursor");
    ASSERT_EQ(cursor.size(), 20u);
    cursor[3] ^= 0x01;
    WriteFileBytes(Dir() + "/cursor", cursor);

    auto spool = Open();
    EXPECT_EQ(Payloads(*spool), (std::vector<std::string>{Payload(1), Payload(2), Payload(3)}));
    for (const auto &entry : spool->Entries())
        EXPECT_TRUE(entry.MaybeConsumed);
    ASSERT_EQ(problems_.size(), 1u);
    EXPECT_EQ(problems_[0].What, Problem::Kind::CursorLost);
}

TEST_F(RecordSpoolTest, AppendThatCannotBeKeptThrowsAndKeepsNothing) {
    WriteFileBytes(Dir(), "a file where the folder should be");
    TRecordSpool spool(Dir(), {});
    EXPECT_THROW(spool.Open(), std::runtime_error);
    EXPECT_THROW(spool.Append(Payload(1)), std::runtime_error);
    EXPECT_EQ(spool.Size(), 0u);
    EXPECT_THROW(spool.Append(std::string()), std::length_error);
}

// Requests append while one consumer pops: each record once, in the order of its sequence.
TEST_F(RecordSpoolTest, AppendsWhileConsumingLoseNothing) {
    auto spool = Open();
    constexpr int kWriters = 3;
    constexpr int kEach = 20;
    std::atomic<int> writing{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i)
                spool->Append(std::to_string(w) + ":" + std::to_string(i));
            --writing;
        });
    std::vector<std::uint64_t> sequences;
    std::vector<std::string> seen;
    while (writing > 0 || spool->Size() > 0) {
        if (const auto front = spool->Front()) {
            sequences.push_back(front->Sequence);
            seen.push_back(front->Payload);
            spool->PopFront();
        } else {
            std::this_thread::yield();
        }
    }
    for (auto &writer : writers)
        writer.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kEach));
    EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end()));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    spool.reset();
    EXPECT_EQ(Open()->Size(), 0u);
}

} // namespace
