// The K9RF driver against the simulated encoder library, bound as the program binds it.

#include "Z9EZOVedezuzoUnit.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DateTimeUtil.h"
#include "Errors.h"
#include "GbkText.h"
#include "Globals.h"
#include "IniFile.h"
#include "K9RFDll.h"
#include "OptionUnit.h"
#include "SimStateFile.h"
#include "TestSupport.h"

namespace {

using std::chrono::milliseconds;

// Log texts are compared byte for byte and the log holds GBK, so expected texts written here in
// UTF-8 go through this first.
std::string G(const char *utf8) {
    return gbk::FromUtf8(utf8);
}

// Empty parts are kept, so an index always means the same field: "-7,3,0,0,2407151200," gives six
// parts, the last one empty for the empty room, and an empty text gives one empty part.
std::vector<std::string> Split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // At the last part end is npos; npos - start is still larger than what is left, and substr
        // cuts the count at the end of the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// Start value of the card number handed in by reference. It equals no card number expected below,
// so finding it afterwards shows that a failed operation did not assign one.
constexpr std::int64_t kUntouched = 777;

class Z9EZOVedezuzoTest : public GlobalsFixture {
protected:
    // The base fixture is set up first because the rest uses its dir_ and Option. The simulated
    // library finds its state through K9RF_SIM_STATE, which points at the same file that State
    // writes and Key reads.
    void SetUp() override {
        GlobalsFixture::SetUp();
        statePath_ = dir_.File("k9rf-sim.ini");
        ::setenv("K9RF_SIM_STATE", statePath_.c_str(), 1);
        k9rf::Bind((BinDir() / "libk9rf.so").string());
        // The wait is recorded, not spent.
        TZ9EZOVedezuzo::SetWriteWaitForTesting([this](milliseconds length) {
            // The hook runs on whatever thread is writing a card, hence the lock. Tests that look
            // at waits_ write from the test's own thread and read it without locking.
            std::lock_guard lock(waitsMutex_);
            waits_.push_back(length);
        });
        // States that put a guest card on the encoder carry CardHotelId=1234 to match this; a
        // different number there is refused as a card of another hotel.
        Option->HotelId = "1234";
        State("Card=blank");
    }

    void TearDown() override {
        // The wait hook and the dialog are static and may hold this fixture or a test's local
        // variables, so both are emptied before those are gone.
        TZ9EZOVedezuzo::SetWriteWaitForTesting({});
        TZ9EZOVedezuzo::OptionDialog = nullptr;
        ::unsetenv("K9RF_SIM_STATE");
        GlobalsFixture::TearDown();
    }

    // The whole file is replaced, so Beeps, LastWrite and the card itself start over with each
    // call. Loops rely on this to check every case by itself.
    void State(const std::string &keys) { WriteSimState(statePath_, keys); }
    std::string Key(const std::string &key) const { return SimKey(statePath_, key); }

    // The one end value serves as both end date and end time, and the begin date and time are 0.
    // The default end shows up in LastWrite as 2407151200.
    bool Write(std::int64_t &cardNo, const std::string &room = "0101",
               TDateTime end = EncodeDateTime(2024, 7, 15, 12, 0)) {
        return device_.WriteCard("", "00", "01", room, "Test", 0, 0, end, end, false, cardNo);
    }

    // The sequence value the library was handed by the last write.
    int LastSequence() const { return std::stoi(Split(Key("LastWrite"), ',').at(1)); }
    // Read from the settings file and not from Option, so it shows what was really saved. The
    // fallback of -999 matches no counter expected here.
    std::int32_t SavedCounter() const {
        return ini::ReadInteger(iniPath_, "DoorLockOption", "CurrentCardNo", -999);
    }
    // Emptied in place: the log keeps its file open and appends at the end.
    void ClearLog() {
        // With an error code the call does not throw, so clearing a log that does not exist yet
        // simply does nothing.
        std::error_code none;
        std::filesystem::resize_file(logPath_, 0, none);
    }

    std::string statePath_;
    TZ9EZOVedezuzo device_;
    std::mutex waitsMutex_;
    std::vector<milliseconds> waits_;
};

// One write advances the counter twice and hands over the second value: from 1 through 2 to 3,
// then through 4 to 5. LastWrite lists hotel identifier, sequence, a field that is 0 in these
// tests, deadlock flag, valid-until as yymmddhhnn, and room.
TEST_F(Z9EZOVedezuzoTest, EachWriteAdvancesTheCounterByTwoAndSavesIt) {
    ASSERT_EQ(Option->CurrentCardNo, 1);
    std::int64_t cardNo = kUntouched;

    ASSERT_TRUE(Write(cardNo));
    EXPECT_EQ(Key("LastWrite"), "1234,3,0,0,2407151200,0101");
    EXPECT_EQ(Option->CurrentCardNo, 3);
    EXPECT_EQ(SavedCounter(), 3);

    ASSERT_TRUE(Write(cardNo));
    EXPECT_EQ(LastSequence(), 5);
    EXPECT_EQ(Option->CurrentCardNo, 5);
    EXPECT_EQ(SavedCounter(), 5);
}

// Each write makes two single advances, and the wrap is checked at each: 16777212 goes to 16777213
// and then to 0. The library gets the remainder by 16, which keeps the sign of the counter: -10
// ends at -8, the remainder is -8, and as an unsigned byte that is 256 - 8 = 248.
TEST_F(Z9EZOVedezuzoTest, CounterWrapsBelowFFFFFEAndNegativeCountsKeepTheirSign) {
    struct Case {
        std::int64_t start;
        int sequence;
        std::int64_t after;
    };
    const Case cases[] = {
        {16777212, 0, 0}, // through the largest value, 16777213, to 0
        {16777213, 1, 1}, // 0, then 1
        {14, 0, 16},      // 16 modulo 16
        {-10, 248, -8},   // -8 handed over as its low byte
        {-1, 1, 1},       // 0, then 1
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        // The start value goes in through the settings text, so reading a large or negative count
        // is covered too. The card state is not renewed, because a card of the same hotel can be
        // written again.
        LoadSettings("[DoorlockOption]\r\nHotelId=1234\r\nCurrentCardNo=" + std::to_string(c.start) + "\r\n");
        std::int64_t cardNo = kUntouched;
        ASSERT_TRUE(Write(cardNo));
        EXPECT_EQ(LastSequence(), c.sequence);
        EXPECT_EQ(Option->CurrentCardNo, c.after);
        EXPECT_EQ(SavedCounter(), c.after);
    }
}

// The hotel identifier is read as a number, with $ marking hexadecimal: $4D2 is 4*256 + 13*16 + 2
// = 1234, so the second case expects the same first field as the first.
TEST_F(Z9EZOVedezuzoTest, WritePassesHotelDeadlockFlagValidUntilAndRoom) {
    struct Case {
        const char *hotelId;
        bool lLock;
        const char *room;
        TDateTime endDate, endTime;
        const char *lastWrite;
    };
    const Case cases[] = {
        {"1234", false, "0101", EncodeDateTime(2024, 7, 15, 12, 0), EncodeDateTime(2024, 7, 15, 12, 0),
         "1234,3,0,0,2407151200,0101"},
        {"$4D2", true, "0101", EncodeDateTime(2024, 7, 15, 12, 0), EncodeDateTime(2024, 7, 15, 12, 0),
         "1234,3,0,1,2407151200,0101"},
        // An empty room is an empty text, not a missing one.
        {"-7", false, "", EncodeDateTime(2024, 7, 15, 12, 0), EncodeDateTime(2024, 7, 15, 12, 0),
         "-7,3,0,0,2407151200,"},
        // The date comes from EndDate, the time of day from EndTime.
        {"1234", false, "8", EncodeDateTime(2031, 12, 31, 6, 0), EncodeDateTime(1999, 1, 1, 23, 59),
         "1234,3,0,0,3112312359,8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lastWrite);
        State("Card=blank");
        Option->HotelId = c.hotelId;
        Option->LLock = c.lLock;
        // Back to 1 for each case, so that the sequence in every expected line is 3.
        Option->CurrentCardNo = 1;
        std::int64_t cardNo = kUntouched;
        // Called directly because the Write helper passes the same value for the end date and the
        // end time, and the last case needs them to differ.
        ASSERT_TRUE(
            device_.WriteCard("", "00", "01", c.room, "Test", 0, 0, c.endDate, c.endTime, false, cardNo));
        EXPECT_EQ(Key("LastWrite"), c.lastWrite);
        // The flag must also arrive on the simulated card, whose Deadlock key is the one a later
        // read reports.
        EXPECT_EQ(Key("Deadlock"), c.lLock ? "1" : "0");
    }
}

TEST_F(Z9EZOVedezuzoTest, SuccessfulWriteBeepsWaitsAndLogsTheCardNumber) {
    // The encoder reports the number in hexadecimal, 0000001A; the caller and the log get it in
    // decimal, 1*16 + 10 = 26.
    State("Card=blank\nNextCardNo=0000001A");
    std::int64_t cardNo = kUntouched;
    ASSERT_TRUE(Write(cardNo));
    EXPECT_EQ(cardNo, 26);
    EXPECT_EQ(Key("Beeps"), "1");
    EXPECT_EQ(waits_, std::vector<milliseconds>{milliseconds(2000)});
    EXPECT_EQ(LogTexts(), std::vector<std::string>{G("发卡成功,卡号为:26")});
}

enum class Op { Write, Read, Erase };

struct FailureCase {
    Op op;
    const char *state;
    const char *log; // UTF-8
};

// A refused write or read logs a fixed beginning for the operation followed by the reason for the
// library's code. Codes without a reason of their own appear as a number at the end, such as -5 or
// 7.
TEST_F(Z9EZOVedezuzoTest, RefusalsLogTheReasonAndLeaveCardNo) {
    const FailureCase cases[] = {
        {Op::Write, "Card=none", "发卡失败没有找到可用的卡片！"},
        {Op::Write, "Card=other", "发卡失败不是客人卡, 其他类型的卡片-5"},
        {Op::Write, "Connected=0", "发卡失败发卡器没有连接！"},
        {Op::Write, "Card=guest\nCardHotelId=99", "发卡失败此卡非本酒店卡, 或许酒店标识没有匹配"},
        {Op::Write, "FailWrite=7", "发卡失败不是客人卡, 其他类型的卡片7"},
        {Op::Read, "Card=other", "读卡失败不是客人卡, 其他类型的卡片-5"},
        {Op::Read, "Card=blank", "读卡失败空白卡或者已经注销的卡片"},
        {Op::Read, "Card=none", "读卡失败没有找到可用的卡片！"},
        // A failed erase gives no reason, whatever the code.
        {Op::Erase, "Card=other", "注销卡失败"},
        {Op::Erase, "Connected=0", "注销卡失败"},
        {Op::Erase, "Card=blank", "注销卡失败"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        State(c.state);
        ClearLog();
        waits_.clear();
        // The check below expects 3 after each refused write, which holds only if every case
        // starts from 1.
        Option->CurrentCardNo = 1;
        std::int64_t cardNo = kUntouched;
        // Starts as true, so the check below can pass only when the operation itself returned
        // false.
        bool ok = true;
        switch (c.op) {
        case Op::Write:
            ok = Write(cardNo);
            break;
        case Op::Read:
            ok = device_.ReadCard(cardNo);
            break;
        case Op::Erase:
            ok = device_.EraseCard();
            break;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(cardNo, kUntouched);
        EXPECT_EQ(LogTexts(), std::vector<std::string>{G(c.log)});
        // The state written above has no Beeps key and SimKey would answer "<missing>" for it, so
        // "0" also shows that the library was called and rewrote the file.
        EXPECT_EQ(Key("Beeps"), "0");
        if (c.op == Op::Write) {
            // A refused write has still waited and moved the counter on.
            EXPECT_EQ(waits_, std::vector<milliseconds>{milliseconds(2000)});
            EXPECT_EQ(Option->CurrentCardNo, 3);
            EXPECT_EQ(SavedCounter(), 3);
        } else {
            // The wait belongs to writing only; reading and erasing go without it.
            EXPECT_TRUE(waits_.empty());
        }
    }
}

// The eight digits are the bits of a 32-bit two's complement number, although cardNo has 64 bits:
// 7FFFFFFF is the largest value, 80000000 turns to -2147483648 and FFFFFFFF is -1. Small and
// capital letters count alike.
TEST_F(Z9EZOVedezuzoTest, CardNumberIsEightHexDigitsAsA32BitSignedValue) {
    struct Case {
        const char *digits;
        std::int64_t cardNo;
    };
    const Case cases[] = {
        {"0000001A", 26}, {"0000001a", 26},         {"80000000", -2147483648LL},
        {"FFFFFFFF", -1}, {"7FFFFFFF", 2147483647},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.digits);
        State(std::string("Card=blank\nNextCardNo=") + c.digits);
        std::int64_t written = kUntouched;
        ASSERT_TRUE(Write(written));
        EXPECT_EQ(written, c.cardNo);

        State(std::string("Card=guest\nCardHotelId=1234\nCardNo=") + c.digits);
        std::int64_t read = kUntouched;
        ASSERT_TRUE(device_.ReadCard(read));
        EXPECT_EQ(read, c.cardNo);
    }
}

// The card was written or read and the encoder beeped, but the number cannot be taken: the error
// reaches the caller and nothing claims success.
// A written card whose number is no number is a failed write, so that its caller answers and
// records it as one; a read of such a card raises, after the beep.
TEST_F(Z9EZOVedezuzoTest, CardNumberThatIsNotHexFailsTheWriteAndRaisesOnARead) {
    // Each text is eight characters long, so it is the content that fails: a letter past F, a
    // blank in the middle, and a minus sign.
    for (const char *digits : {"0000001G", "0000 01A", "-0000001"}) {
        SCOPED_TRACE(digits);
        ClearLog();
        waits_.clear();

        State(std::string("Card=blank\nNextCardNo=") + digits);
        std::int64_t cardNo = kUntouched;
        EXPECT_FALSE(Write(cardNo));
        EXPECT_EQ(cardNo, kUntouched);
        // A write converts the number before it beeps, so a bad one leaves the encoder silent. A
        // read beeps first and converts afterwards, which is why the count below is 1.
        EXPECT_EQ(Key("Beeps"), "0");
        EXPECT_EQ(waits_.size(), 1u);
        // The reason names the text as it was converted, with the $ that marks hexadecimal in
        // front of the reported digits.
        EXPECT_EQ(LogTexts(),
                  std::vector<std::string>{gbk::FromUtf8("发卡失败，发卡器报告的卡号无法识别: '$") + digits +
                                           "' is not a valid integer value"});
        ClearLog();

        State(std::string("Card=guest\nCardHotelId=1234\nCardNo=") + digits);
        EXPECT_THROW(device_.ReadCard(cardNo), EConvertError);
        EXPECT_EQ(cardNo, kUntouched);
        EXPECT_EQ(Key("Beeps"), "1");
        // The read leaves the reporting to the exception and writes neither the card info entry
        // nor a success line.
        EXPECT_TRUE(LogTexts().empty());
    }
}

TEST_F(Z9EZOVedezuzoTest, ReadLogsTheCardInfoEntryThenTheCardNumber) {
    State("Card=guest\nCardHotelId=1234\nLockNo=000010203\nIssueTime=202407141005\n"
          "ValidUntil=202407151200\nDeadlock=1\nCardNo=0000001A");
    std::int64_t cardNo = kUntouched;
    ASSERT_TRUE(device_.ReadCard(cardNo));
    EXPECT_EQ(cardNo, 26);
    EXPECT_EQ(Key("Beeps"), "1");

    // The entry opens with the raw record without separators: lock number (9 characters), issue
    // time (12), valid-until (12), deadlock flag (1) and card number (8). After two carriage
    // returns the same fields follow one per line, the card number first and the times spaced out.
    const std::string entry = G("客人卡信息：") +
                              "0000102032024071410052024071512001"
                              "0000001A"
                              "\r\r" +
                              G("卡    号：") + "0000001A\r" +         //
                              G("锁    号：") + "000010203\r" +        //
                              G("发卡时间：") + "2024 07 14 10:05\r" + //
                              G("有效期限：") + "2024 07 15 12:00\r" + //
                              G("反锁标志：1表示可以开反锁，0表示不可以开反锁->>") + "1\r";
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{entry, G("读卡成功,卡号为:26")}));
}

// The card must carry this hotel's identifier to be erased. It is blank afterwards, and erasing a
// blank card is one of the refusals above.
TEST_F(Z9EZOVedezuzoTest, EraseCancelsTheCardLogsAndBeeps) {
    State("Card=guest\nCardHotelId=1234");
    EXPECT_TRUE(device_.EraseCard());
    EXPECT_EQ(Key("Card"), "blank");
    EXPECT_EQ(Key("Beeps"), "1");
    EXPECT_EQ(LogTexts(), std::vector<std::string>{G("注销卡成功")});
}

// Once the shutdown has begun, an operation that has not reached the encoder fails and says why;
// the one at work when it began finishes.
TEST_F(Z9EZOVedezuzoTest, ShutdownRefusesWhatHasNotReachedTheEncoder) {
    State("Card=blank\nNextCardNo=0000001A");
    // The wait hook runs in the middle of a write, so the shutdown begins while that write is
    // already at work. It must still succeed, and the shutdown stays in force for the operations
    // below.
    TZ9EZOVedezuzo::SetWriteWaitForTesting([this](milliseconds) { device_.BeginShutdown(); });
    std::int64_t cardNo = kUntouched;
    ASSERT_TRUE(Write(cardNo));
    EXPECT_EQ(cardNo, 26);

    State("Card=guest\nCardHotelId=1234");
    const std::string stateBefore = ReadFileBytes(statePath_);
    ClearLog();
    cardNo = kUntouched;
    EXPECT_FALSE(Write(cardNo));
    EXPECT_FALSE(device_.ReadCard(cardNo));
    EXPECT_FALSE(device_.EraseCard());

    // The library rewrites its state when it is called, so an unchanged file shows that none of
    // the three operations reached it.
    EXPECT_EQ(ReadFileBytes(statePath_), stateBefore);
    EXPECT_EQ(cardNo, kUntouched);
    // Still the value from the first write: the refused one did not move the counter.
    EXPECT_EQ(Option->CurrentCardNo, 3);
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{G("发卡失败程序正在退出"), G("读卡失败程序正在退出"),
                                                    G("注销卡失败程序正在退出")}));
}

// The valid-until text holds two digits of the year: a card for any other century would be valid
// until the wrong year. Such a write fails before the counter moves; a check-out before the
// check-in is no reason to refuse (that card opens nothing).
TEST_F(Z9EZOVedezuzoTest, ValidUntilOutsideTheYears2000To2099IsRefusedBeforeTheEncoder) {
    struct Case {
        const char *name;
        TDateTime end;
        const char *log; // UTF-8; empty when the write goes through
        const char *validUntil;
    };
    const Case cases[] = {
        {"last minute of 1999", EncodeDateTime(1999, 12, 31, 23, 59),
         "发卡失败有效期限1999-12-31不在2000至2099年之间", nullptr},
        {"zero date-time", 0, "发卡失败有效期限1899-12-30不在2000至2099年之间", nullptr},
        {"before 1899-12-30", -1.25, "发卡失败有效期限1899-12-29不在2000至2099年之间", nullptr},
        {"first day of 2100", EncodeDateTime(2100, 1, 1), "发卡失败有效期限2100-01-01不在2000至2099年之间",
         nullptr},
        {"far beyond any calendar", 1e300, "发卡失败有效期限1e+300不在2000至2099年之间", nullptr},
        {"first minute of 2000", EncodeDateTime(2000, 1, 1), "", "0001010000"},
        {"last minute of 2099", EncodeDateTime(2099, 12, 31, 23, 59), "", "9912312359"},
        {"before the check-in", EncodeDateTime(2001, 2, 3, 4, 5), "", "0102030405"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        State("Card=blank");
        const std::string stateBefore = ReadFileBytes(statePath_);
        ClearLog();
        waits_.clear();
        Option->CurrentCardNo = 1;
        std::int64_t cardNo = kUntouched;
        // The check-in is 2030-01-01 in every case, which puts the three accepted ends on both
        // sides of it; the order of the two dates must not matter.
        const bool ok = device_.WriteCard("", "00", "01", "0101", "Test", EncodeDateTime(2030, 1, 1),
                                          EncodeDateTime(2030, 1, 1), c.end, c.end, false, cardNo);
        // A null validUntil marks the cases that must be refused.
        if (c.validUntil == nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(LogTexts(), std::vector<std::string>{G(c.log)});
            EXPECT_EQ(ReadFileBytes(statePath_), stateBefore) << "the encoder was called";
            EXPECT_EQ(Option->CurrentCardNo, 1);
            EXPECT_TRUE(waits_.empty());
            EXPECT_EQ(cardNo, kUntouched);
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(Split(Key("LastWrite"), ',').at(4), c.validUntil);
        }
    }
}

// A hotel identifier that is not a number stops every operation before the encoder is reached.
TEST_F(Z9EZOVedezuzoTest, HotelIdOfLettersFailsBeforeTheLibraryIsCalled) {
    // "12x" begins with digits, so reading only the leading number would let it through; the whole
    // text has to be a number.
    for (const char *hotelId : {"VQHT0001", "", "12x"}) {
        SCOPED_TRACE(hotelId);
        Option->HotelId = hotelId;
        State("Card=guest\nCardHotelId=1234");
        const std::string stateBefore = ReadFileBytes(statePath_);
        std::int64_t cardNo = kUntouched;

        EXPECT_THROW(Write(cardNo), EConvertError);
        EXPECT_THROW(device_.ReadCard(cardNo), EConvertError);
        EXPECT_THROW(device_.EraseCard(), EConvertError);

        EXPECT_EQ(ReadFileBytes(statePath_), stateBefore);
        EXPECT_EQ(cardNo, kUntouched);
        EXPECT_EQ(Option->CurrentCardNo, 1);
        // The settings file is first created by saving the counter, so its absence shows that the
        // write stopped before that step.
        EXPECT_FALSE(std::filesystem::exists(iniPath_));
        EXPECT_TRUE(waits_.empty());
        EXPECT_TRUE(LogTexts().empty());
    }
}

// The counter is saved before the library is called. When saving fails, the exception ends the
// write with the card untouched, nothing waited for and nothing logged.
TEST_F(Z9EZOVedezuzoTest, CounterThatCannotBeSavedFailsTheWriteBeforeTheLibrary) {
    // A directory component that is a regular file: unwritable even for root.
    WriteFileBytes(dir_.File("plain"), "");
    Option->FileName = dir_.File("plain") + "/Option.ini";
    const std::string stateBefore = ReadFileBytes(statePath_);
    std::int64_t cardNo = kUntouched;

    EXPECT_THROW(Write(cardNo), EIniWriteError);
    EXPECT_EQ(ReadFileBytes(statePath_), stateBefore);
    EXPECT_EQ(cardNo, kUntouched);
    EXPECT_TRUE(waits_.empty());
    EXPECT_TRUE(LogTexts().empty());
}

// Writes from several threads take turns on the one encoder: each pair of counter advances, the
// library call and the wait belong to one write.
TEST_F(Z9EZOVedezuzoTest, ConcurrentWritesNeverOverlap) {
    // KeepHistory makes the simulator collect every write in WriteHistory, separated by
    // semicolons; LastWrite would hold just the final one.
    State("Card=blank\nKeepHistory=1");
    std::atomic<int> movedDuringWait{0};
    TZ9EZOVedezuzo::SetWriteWaitForTesting([&](milliseconds) {
        // Other threads may be moving the counter at this moment, so it is read under the lock of
        // Option.
        auto counter = [] {
            std::lock_guard lock(Option->Lock);
            return Option->CurrentCardNo;
        };
        const std::int64_t before = counter();
        std::this_thread::sleep_for(milliseconds(3)); // room for another thread to cut in
        // Only a write that cut in during the pause can have moved the counter, since this one
        // made both its advances before the wait.
        if (counter() != before)
            ++movedDuringWait;
    });

    constexpr int kThreads = 4, kWritesEach = 2;
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kWritesEach; ++i) {
                std::int64_t cardNo = 0;
                if (Write(cardNo))
                    ++succeeded;
            }
        });
    for (auto &thread : threads)
        thread.join();

    constexpr int kWrites = kThreads * kWritesEach;
    EXPECT_EQ(succeeded.load(), kWrites);
    EXPECT_EQ(movedDuringWait.load(), 0);
    // Eight writes of two advances each take the counter from 1 to 17. It can be read without the
    // lock because all threads have been joined.
    EXPECT_EQ(Option->CurrentCardNo, 1 + 2 * kWrites);
    EXPECT_EQ(SavedCounter(), 1 + 2 * kWrites);
    EXPECT_EQ(Key("Beeps"), std::to_string(kWrites));
    // In call order, the n-th write was handed the n-th pair's second value.
    const auto history = Split(Key("WriteHistory"), ';');
    ASSERT_EQ(history.size(), static_cast<std::size_t>(kWrites));
    // The first write (n = 0) gets 3, the seventh 15, and the eighth 17 modulo 16, which is 1.
    // Writes that mixed their advances would break this series.
    for (int n = 0; n < kWrites; ++n)
        EXPECT_EQ(Split(history[n], ',').at(1), std::to_string((1 + 2 * (n + 1)) % 16)) << history[n];
}

TEST_F(Z9EZOVedezuzoTest, PortOperationsMakeNoLibraryCallAndBeepSoundsTheBuzzer) {
    // With the state file gone, a library call would show by creating it again, as the beep at the
    // end does.
    std::filesystem::remove(statePath_);
    EXPECT_TRUE(device_.OpenPort());
    EXPECT_TRUE(device_.ClosePort());
    EXPECT_FALSE(std::filesystem::exists(statePath_));

    device_.Beep();
    EXPECT_EQ(Key("Beeps"), "1");
}

TEST_F(Z9EZOVedezuzoTest, ShowOptionDialogRunsTheInstalledDialog) {
    device_.ShowOptionDialog(); // none installed: nothing happens
    int shown = 0;
    // The dialog refers to a local variable of this test, so it must not stay installed; TearDown
    // removes it.
    TZ9EZOVedezuzo::OptionDialog = [&] { ++shown; };
    device_.ShowOptionDialog();
    EXPECT_EQ(shown, 1);
}

// The text for a code needs no device and no bound library, so this runs without the fixture.
// -32768 is the lowest value of the 16-bit result.
TEST(Z9EZOVedezuzoResultTextTest, CodesOutsideTheTableCarryTheirNumber) {
    EXPECT_EQ(TZ9EZOVedezuzo::ResultText(0), G("成功！"));
    EXPECT_EQ(TZ9EZOVedezuzo::ResultText(-32768), G("不是客人卡, 其他类型的卡片-32768"));
    EXPECT_EQ(TZ9EZOVedezuzo::ResultText(3), G("不是客人卡, 其他类型的卡片3"));
}

} // namespace
