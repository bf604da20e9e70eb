// What the request handler, the K9RF driver and the record store tell the service status, each met
// as the program uses it: the handler with a device double, the driver over the simulated encoder
// library, the store over a real Client.mdb.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "DoorlockRecordManagerUnit.h"
#include "Globals.h"
#include "HandlerTestDoubles.h"
#include "K9RFDll.h"
#include "OptionUnit.h"
#include "ServiceStatus.h"
#include "Z9EZOVedezuzoUnit.h"

#include <sqlite3.h>

namespace {

namespace fs = std::filesystem;

// The base set-up runs first and prepares the globals and device_; a fresh status is then
// installed globally, which is where the handler finds it.
class HandlerStatusTest : public HandlerFixture {
protected:
    void SetUp() override {
        HandlerFixture::SetUp();
        status_ = std::make_shared<TServiceStatus>();
        SetServiceStatus(status_);
    }
    std::shared_ptr<TServiceStatus> status_;
};

TEST_F(HandlerStatusTest, EveryRequestCountsByKindAndAnswer) {
    IssueFields noCopyFlag;
    std::string missingOperand = noCopyFlag.Xml();
    // "<IsCopy>0</IsCopy>" is 18 characters long. If the request no longer held this text, find
    // would return npos and replace would throw, so the case cannot quietly turn into a complete
    // request.
    missingOperand.replace(missingOperand.find("<IsCopy>0</IsCopy>"), 18, "");

    // The type is matched by case but without its surrounding blanks: " EraseCard " counts as
    // EraseCard while "readcard" counts as Other. Text that does not parse is Other too, even
    // where a known type can be read in it.
    struct Case {
        const char *name;
        std::string request;
        bool deviceSays;
        TRequestKind kind;
        TRequestResult result;
    } cases[] = {
        {"card written", IssueFields().Xml(), true, TRequestKind::IssueCard, TRequestResult::Answered200},
        {"card refused", IssueFields().Xml(), false, TRequestKind::IssueCard, TRequestResult::Answered500},
        {"missing operand", missingOperand, true, TRequestKind::IssueCard, TRequestResult::NoAnswer},
        {"card read", TypedRequest("ReadCard"), true, TRequestKind::ReadCard, TRequestResult::Answered200},
        {"no card to read", TypedRequest("ReadCard"), false, TRequestKind::ReadCard,
         TRequestResult::Answered500},
        {"card erased", TypedRequest(" EraseCard "), true, TRequestKind::EraseCard,
         TRequestResult::Answered200},
        {"unknown type", TypedRequest("readcard"), true, TRequestKind::Other, TRequestResult::NoAnswer},
        {"unparsable", "<DoorRequest type=\"ReadCard\">", true, TRequestKind::Other,
         TRequestResult::NoAnswer},
    };
    std::uint64_t answered = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The three results are set together, so one flag serves whichever device call the request
        // leads to. In the cases without an answer the request fails for another reason and the
        // flag is true.
        device_->WriteResult = device_->ReadResult = device_->EraseResult = c.deviceSays;
        // One status serves all the cases and its counts add up, so each case is judged by the
        // difference from here.
        const auto before = status_->Snapshot();
        try {
            Run(c.request);
        } catch (const std::exception &) {
            // ends without an answer, as the server sees it
        }
        const auto after = status_->Snapshot();
        // The whole table is compared, not just the expected cell, so a request counted twice or
        // under a second kind is found as well.
        for (std::size_t kind = 0; kind < kRequestKinds; ++kind)
            for (std::size_t result = 0; result < kRequestResults; ++result) {
                const bool expected =
                    kind == static_cast<std::size_t>(c.kind) && result == static_cast<std::size_t>(c.result);
                EXPECT_EQ(after.Requests[kind][result] - before.Requests[kind][result], expected ? 1u : 0u)
                    << kind << "/" << result;
            }
        if (c.result != TRequestResult::NoAnswer)
            ++answered;
        std::uint64_t inHistogram = 0;
        for (const auto count : after.AnswerCounts)
            inHistogram += count;
        // The histogram is compared as a running total: five of the eight cases are answered, and
        // the other three must leave it as it was.
        EXPECT_EQ(inHistogram, answered);
    }
}

// The real driver runs here; the simulated library behind it is steered through a file that
// State() writes and that K9RF_SIM_STATE names.
class DriverStatusTest : public GlobalsFixture {
protected:
    void SetUp() override {
        GlobalsFixture::SetUp();
        statePath_ = dir_.File("k9rf-sim.ini");
        ::setenv("K9RF_SIM_STATE", statePath_.c_str(), 1);
        k9rf::Bind((BinDir() / "libk9rf.so").string());
        // Skips the pause around a card write; TearDown removes this again, since the hook is
        // static and would stay for later tests.
        TZ9EZOVedezuzo::SetWriteWaitForTesting([](std::chrono::milliseconds) {});
        // The hotel identifier has to be a number, or WriteCard throws before it calls the
        // library; the test uses that further down.
        Option->HotelId = "1234";
        status_ = std::make_shared<TServiceStatus>();
        SetServiceStatus(status_);
    }
    void TearDown() override {
        TZ9EZOVedezuzo::SetWriteWaitForTesting({});
        ::unsetenv("K9RF_SIM_STATE");
        GlobalsFixture::TearDown();
    }
    // Replaces the whole file, so a key from an earlier call, such as FailWrite, does not carry
    // over.
    void State(const std::string &keys) { WriteFileBytes(statePath_, "[Encoder]\n" + keys + "\n"); }
    // The arguments are the same each time, so the outcome depends on State() and the hotel
    // identifier alone. The card number it gets back is dropped.
    bool Write() {
        std::int64_t cardNo = 0;
        const TDateTime end = EncodeDateTime(2027, 7, 15, 12, 0);
        return device_.WriteCard("", "00", "01", "0101", "Test", 0, 0, end, end, false, cardNo);
    }

    std::string statePath_;
    TZ9EZOVedezuzo device_;
    std::shared_ptr<TServiceStatus> status_;
};

TEST_F(DriverStatusTest, CardWritesAndTheEncodersAnswersAreCounted) {
    State("Card=blank");
    ASSERT_TRUE(Write());
    auto snapshot = status_->Snapshot();
    EXPECT_EQ(snapshot.CardsWritten, 1u);
    EXPECT_EQ(snapshot.CardsWrittenToday, 1u);
    EXPECT_EQ(snapshot.EncoderLastCode, 0);
    EXPECT_EQ(snapshot.EncoderLastText, "成功！");

    // Refused by the library: a failed write and an encoder failure, with the library's reason.
    State("Card=blank\nFailWrite=-2");
    EXPECT_FALSE(Write());
    snapshot = status_->Snapshot();
    EXPECT_EQ(snapshot.CardsFailed, 1u);
    EXPECT_EQ(snapshot.CardsFailedToday, 1u);
    EXPECT_EQ(snapshot.EncoderLastCode, -2);
    EXPECT_EQ(snapshot.EncoderLastText, "没有找到可用的卡片！");
    // Index 0 is the write call, 1 the read and 2 the erase.
    EXPECT_EQ(snapshot.EncoderFailures[0], 1u);

    // Failed before the library is called (a hotel identifier that is no number): a failed write,
    // and the encoder's last answer stays what it was.
    State("Card=blank");
    Option->HotelId = "VQHT0001";
    // The write ends in an exception rather than in false, and it must be counted as failed on
    // this way out too.
    EXPECT_ANY_THROW(Write());
    snapshot = status_->Snapshot();
    EXPECT_EQ(snapshot.CardsFailed, 2u);
    EXPECT_EQ(snapshot.EncoderLastCode, -2);
    EXPECT_EQ(snapshot.EncoderFailures[0], 1u);

    // Reads and erases count as encoder answers, not as card writes.
    Option->HotelId = "1234";
    State("Card=none");
    std::int64_t cardNo = 0;
    EXPECT_FALSE(device_.ReadCard(cardNo));
    State("Connected=0");
    EXPECT_FALSE(device_.EraseCard());
    snapshot = status_->Snapshot();
    // One failure for each call: the refused write, the read without a card, and the erase without
    // an encoder. The write that threw is missing here because the library never answered it.
    EXPECT_EQ(snapshot.EncoderFailures, (std::array<std::uint64_t, kEncoderCalls>{1, 1, 1}));
    EXPECT_EQ(snapshot.EncoderLastCode, -1);
    EXPECT_EQ(snapshot.EncoderLastText, "发卡器没有连接！");
    // One written and two failed; the read and the erase add nothing.
    EXPECT_EQ(snapshot.CardsWritten + snapshot.CardsFailed, 3u);
}

// The store is given a path but is not opened, and no database is made, so that the test can begin
// with the file missing.
class StoreStatusTest : public GlobalsFixture {
protected:
    void SetUp() override {
        GlobalsFixture::SetUp();
        status_ = std::make_shared<TServiceStatus>();
        SetServiceStatus(status_);
        db_ = dir_.File("Client.mdb");
        store_ = std::make_shared<TDoorlockRecordManager>();
        store_->DatabaseFile = db_;
    }
    // sqlite3_open creates the file if there is none. The ASSERT leaves this helper only, not the
    // test that calls it.
    void MakeDatabase() {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, ClientSchema().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    bool Record() {
        return store_->AddIssueCardRecord("R1", "1", "0101", 1, 45000, 45000, 45002, false, "G", 45000);
    }

    std::shared_ptr<TServiceStatus> status_;
    std::string db_;
    std::shared_ptr<TDoorlockRecordManager> store_;
};

// Every operation tells whether it worked, the opening at start-up included; each error the store
// logs is one failure.
TEST_F(StoreStatusTest, OperationsTellWhetherTheStoreWorks) {
    EXPECT_ANY_THROW(store_->Open()); // no Client.mdb yet
    auto snapshot = status_->Snapshot();
    EXPECT_EQ(snapshot.StoreWorked, false);
    EXPECT_EQ(snapshot.StoreFailures, 1u);
    EXPECT_EQ(snapshot.StoreFailingSpells, 1u);

    EXPECT_FALSE(Record());
    // 0 is the answer for a failed read as well as for a room without a time, so the failure count
    // below has to tell the two apart.
    EXPECT_EQ(store_->GetLastCheckInTime("0101"), 0);
    snapshot = status_->Snapshot();
    // One failure from Open, one from the record and one from the read. They follow each other
    // with no success in between, so it is still one spell.
    EXPECT_EQ(snapshot.StoreFailures, 3u);
    EXPECT_EQ(snapshot.StoreFailingSpells, 1u);

    MakeDatabase();
    // The store is not opened again: it picks up the new file by itself at the next operation.
    EXPECT_TRUE(Record());
    EXPECT_EQ(store_->GetLastCheckInTime("0101"), 0);          // no row is no failure
    EXPECT_TRUE(store_->UpdateLastCheckInTime("0101", 45000)); // inserts the room
    snapshot = status_->Snapshot();
    EXPECT_EQ(snapshot.StoreWorked, true);
    EXPECT_EQ(snapshot.StoreFailures, 3u);
    // Three operations worked, but just the first of them came straight after a failure.
    EXPECT_EQ(snapshot.StoreRecoveries, 1u);

    // Taken away under the open store.
    fs::rename(db_, db_ + ".away");
    // On POSIX systems an open connection would go on writing into the renamed file. The failure
    // shows that the store goes by the path and not by the file it once opened.
    EXPECT_FALSE(Record());
    EXPECT_FALSE(store_->AddRoom("0202", 45000));
    snapshot = status_->Snapshot();
    EXPECT_EQ(snapshot.StoreWorked, false);
    EXPECT_EQ(snapshot.StoreFailingSpells, 2u);
    // The 3 from before plus the record and the room.
    EXPECT_EQ(snapshot.StoreFailures, 5u);

    fs::rename(db_ + ".away", db_);
    EXPECT_TRUE(Record());
    snapshot = status_->Snapshot();
    EXPECT_EQ(snapshot.StoreWorked, true);
    // The same record call works again once the file is back under its name, which ends the second
    // spell.
    EXPECT_EQ(snapshot.StoreRecoveries, 2u);
}

} // namespace
