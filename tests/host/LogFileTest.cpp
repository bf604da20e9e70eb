#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DateTimeUtil.h"
#include "FileTargets.h"
#include "GbkText.h"
#include "Globals.h"
#include "LogFileUnit.h"
#include "SysOptionUnit.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

class LogFileTest : public GlobalsFixture {
protected:
    void SetUp() override {
        GlobalsFixture::SetUp();
        SetClockForTesting([] { return EncodeDateTime(2024, 7, 15, 9, 5, 3, 999); });
    }
    void TearDown() override {
        SetClockForTesting(nullptr);
        GlobalsFixture::TearDown();
    }
};

TEST_F(LogFileTest, WritesOneStampedLinePerCall) {
    const struct {
        std::string text, line;
    } cases[] = {
        {"abc", "2024-07-15 09:05:03 abc\r\n"},
        {"", "2024-07-15 09:05:03 \r\n"},
        {"Heading\r\n<Request>\r\n</Request>", "2024-07-15 09:05:03 Heading\r\n<Request>\r\n</Request>\r\n"},
        {gbk::FromUtf8("完成一次操作"), "2024-07-15 09:05:03 " + gbk::FromUtf8("完成一次操作") + "\r\n"},
        {"a\rb", "2024-07-15 09:05:03 a\rb\r\n"},
    };
    for (const auto &c : cases) {
        fs::remove(logPath_);
        TLogFile log(logPath_);
        log.Write(c.text);
        EXPECT_EQ(LogBytes(), c.line) << c.text;
    }
}

// Lines that come together go in with one write: each stamped, in order, and a gatherer's lines go
// in before the line of the failure that ended its scope.
TEST_F(LogFileTest, LinesTogetherAreWrittenInOrderEachStamped) {
    GetLogFile()->Write(std::vector<std::string>{"first", "", "two\r\nparts"});
    WriteLogLines({});
    try {
        TLogLines lines;
        lines.Add("received");
        lines.Add("started");
        lines.Write();
        lines.Add("read");
        throw std::runtime_error("failed");
    } catch (const std::exception &error) {
        WriteLog(error.what());
    }
    const std::string stamp = "2024-07-15 09:05:03 ";
    EXPECT_EQ(LogBytes(), stamp + "first\r\n" + stamp + "\r\n" + stamp + "two\r\nparts\r\n" + stamp +
                              "received\r\n" + stamp + "started\r\n" + stamp + "read\r\n" + stamp +
                              "failed\r\n");
}

TEST_F(LogFileTest, AppendsToTheFileOfTheStartDay) {
    GetLogFile()->Write("first");
    SetClockForTesting([] { return EncodeDateTime(2024, 7, 16, 0, 0, 1); });
    TLogFile again(logPath_); // a second start on the same day, or a run past midnight
    again.Write("second");
    EXPECT_EQ(LogBytes(), "2024-07-15 09:05:03 first\r\n2024-07-16 00:00:01 second\r\n");
}

TEST_F(LogFileTest, WriteLogOffTouchesNoFile) {
    SysOption->WriteLog = false;
    GetLogFile()->Write("hidden");
    EXPECT_FALSE(fs::exists(logPath_));
    SysOption->WriteLog = true; // read at every call
    GetLogFile()->Write("shown");
    EXPECT_EQ(LogTexts(), std::vector<std::string>{"shown"});
}

TEST_F(LogFileTest, WritesWithoutSettingsObject) {
    delete SysOption;
    SysOption = nullptr;
    GetLogFile()->Write("early");
    EXPECT_EQ(LogTexts(), std::vector<std::string>{"early"});
}

TEST_F(LogFileTest, UnwritablePlaceDropsLinesSilently) {
    WriteFileBytes(dir_.File("plain"), "x");
    TLogFile log(dir_.File("plain") + "/20240715.LOG");
    EXPECT_NO_THROW(log.Write("lost"));
    EXPECT_EQ(ReadFileBytes(dir_.File("plain")), "x");
}

// A day's log that is no regular file drops its lines, as a log that cannot be written does, and
// never waits for a FIFO's reader. Nothing goes into a FIFO, so a reader that goes away cannot end
// the process with SIGPIPE, and a reader that stops reading cannot hold up the next line.
TEST_F(LogFileTest, LogThatIsNoRegularFileDropsTheLineAndNeverWaits) {
    for (const FileTarget kind : AllFileTargets()) {
        FileTargetAt target(kind, logPath_);
        SCOPED_TRACE(target.Name());
        EXPECT_TRUE(ReturnsWithoutHelp([] { WriteLog("first"); }, target)) << "the line waited";
        if (target.Peer() != nullptr) {
            EXPECT_EQ(target.Peer()->Pending(), 0u);
            target.Peer()->GoAway();
        }
        EXPECT_TRUE(ReturnsWithoutHelp([] { WriteLog("second"); }, target)) << "the line waited";
        EXPECT_TRUE(target.Unchanged());
        if (kind == FileTarget::RegularFile) {
            EXPECT_EQ(LogTexts(), (std::vector<std::string>{"first", "second"}));
        }
        fs::remove_all(logPath_);
    }
}

// The day's log deleted or moved away (or replaced) while the program runs: within about a second
// its lines go into a new file at the name, as after a start, and a moved file keeps what it had.
TEST_F(LogFileTest, LogDeletedOrMovedIsBegunAgain) {
    const std::string moved = dir_.File("moved.LOG");
    const struct {
        const char *name;
        std::function<void()> take;
    } cases[] = {
        {"deleted", [this] { fs::remove(logPath_); }},
        {"moved", [&] { fs::rename(logPath_, moved); }},
        {"replaced",
         [&] {
             WriteFileBytes(moved, "other\r\n");
             fs::rename(moved, logPath_);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(logPath_);
        fs::remove(moved);
        TLogFile log(logPath_);
        log.Write("before");
        c.take();
        const auto taken = std::chrono::steady_clock::now();
        // Lines go on meanwhile; a generous guard instead of the second, for a busy machine.
        bool begunAgain = false;
        while (!begunAgain && std::chrono::steady_clock::now() - taken < std::chrono::seconds(20)) {
            log.Write("after");
            begunAgain = fs::exists(logPath_) && LogBytes().find("after") != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(begunAgain);
        log.Write("last");
        // Only the lines written since: what the old file had is not carried over.
        std::string bytes = LogBytes();
        const bool replaced = std::string(c.name) == "replaced";
        if (replaced) {
            ASSERT_EQ(bytes.rfind("other\r\n", 0), 0u) << "appended to what is there now";
            bytes.erase(0, 7);
        }
        const std::string after = "2024-07-15 09:05:03 after\r\n", last = "2024-07-15 09:05:03 last\r\n";
        ASSERT_GE(bytes.size(), after.size() + last.size());
        EXPECT_EQ(bytes.substr(bytes.size() - last.size()), last);
        for (std::size_t at = 0; at + last.size() < bytes.size(); at += after.size()) {
            ASSERT_EQ(bytes.substr(at, after.size()), after) << bytes;
        }
        if (std::string(c.name) == "moved") {
            EXPECT_EQ(ReadFileBytes(moved).rfind("2024-07-15 09:05:03 before\r\n", 0), 0u);
        }
    }
}

TEST_F(LogFileTest, ConcurrentWritersLoseNoLine) {
    SetClockForTesting(nullptr);
    constexpr int kThreads = 8, kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                WriteLog("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                         std::string(200, 'x'));
        });
    for (auto &thread : threads)
        thread.join();

    const std::string bytes = LogBytes();
    std::set<std::string> seen;
    std::size_t start = 0, lines = 0;
    const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
    while (start < bytes.size()) {
        const std::size_t end = bytes.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = bytes.substr(start, end - start);
        ASSERT_GT(line.size(), 20u);
        EXPECT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line;
        EXPECT_EQ(line.substr(line.size() - 201), " " + std::string(200, 'x'));
        seen.insert(line.substr(20, line.size() - 221));
        ++lines;
        start = end + 2;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i)
            EXPECT_TRUE(seen.count("thread " + std::to_string(t) + " line " + std::to_string(i)))
                << t << "/" << i;
}

} // namespace
