// What may lie at the spool's names, or happen to its folder while the program runs: no record the
// store did not take is ever lost or stored twice, and nothing there holds the start up. The tests
// run as root, whom permissions do not stop: a directory or a FIFO at a name stands for a file that
// cannot be read or written ("read-only": a directory where the cursor's new copy is written).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "DoorlockRecordManagerUnit.h"
#include "GbkText.h"
#include "RawDb.h"
#include "SqliteRecordEngine.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Row = RawDb::Row;
constexpr double kDay = 45418; // 2024-05-06

class SpoolTargetsTest : public GlobalsFixture {
protected:
    void SetUp() override {
        GlobalsFixture::SetUp();
        dbPath_ = dir_.File("Client.mdb");
        RawDb(dbPath_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000).Exec(ClientSchema());
        other_ = std::make_unique<RawDb>(dbPath_, SQLITE_OPEN_READWRITE, 5000);
    }
    void TearDown() override {
        store_.reset();
        other_.reset();
        GlobalsFixture::TearDown();
    }

public:
    std::string Spool(const std::string &name = {}) const {
        return dir_.File(TDoorlockRecordManager::kSpoolFolder) + (name.empty() ? "" : "/" + name);
    }

protected:
    // The store with its spool, the hand-on left to the test; false when the start did not return.
    bool MakeStore() {
        store_.reset();
        auto store = std::make_unique<TDoorlockRecordManager>(std::make_unique<TSqliteRecordEngine>(dbPath_));
        store->SetTimingForTesting(TDoorlockRecordManager::kLockWait, 300ms);
        auto started = std::async(std::launch::async, [&] {
            store->Open();
            store->UseSpool(dir_.Path().string() + "/", false);
        });
        if (started.wait_for(10s) != std::future_status::ready) {
            // Free the waiting open, so that the test can end.
            for (const auto &entry : fs::directory_iterator(Spool()))
                if (entry.is_fifo())
                    std::ofstream(entry.path()).put('\0');
            started.wait();
            return false;
        }
        store_ = std::move(store);
        return true;
    }

    bool AddRecord(const std::string &registerId) {
        return store_->AddIssueCardRecord(registerId, "42", "000101", 1, kDay, kDay, kDay + 1, false, "Test",
                                          kDay);
    }

    std::vector<Row> Records() {
        return other_->Rows("select RegisterId from T_IssueCardRecord order by Id");
    }

    std::string dbPath_;
    std::unique_ptr<RawDb> other_;
    std::unique_ptr<TDoorlockRecordManager> store_;
};

void MakeFifo(const std::string &path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0) << path;
}

// Three card records meet a store that cannot take them (its table is away) and are kept, with the
// spool's folder in each state; the store then comes back. Each record is stored exactly once, in
// the same run or after a restart, and none waits afterwards.
TEST_F(SpoolTargetsTest, NoRecordIsLostOrStoredTwiceWhateverLiesAtTheSpoolsNames) {
    struct Case {
        const char *name;
        std::function<void(SpoolTargetsTest &)> before; // in the desk directory before the start
        std::function<void(SpoolTargetsTest &)> after;  // once the first record was kept
        bool restartBeforeStoring;                      // the spool must have kept them durably
        std::size_t inMemory;                           // records that only memory holds
    };
    const std::vector<Case> cases = {
        {"a file at the spool's folder",
         [](SpoolTargetsTest &t) { std::ofstream(t.Spool()) << "not a folder"; }, nullptr, false, 3},
        {"a FIFO at the cursor",
         [](SpoolTargetsTest &t) {
             fs::create_directory(t.Spool());
             MakeFifo(t.Spool("cursor"));
         },
         nullptr, true, 0},
        {"a FIFO at a segment's name",
         [](SpoolTargetsTest &t) {
             fs::create_directory(t.Spool());
             MakeFifo(t.Spool("00000001.spool"));
         },
         nullptr, true, 0},
        {"a directory named like a segment",
         [](SpoolTargetsTest &t) { fs::create_directories(t.Spool("00000001.spool")); }, nullptr, true, 0},
        {"the folder removed while the program runs", nullptr,
         [](SpoolTargetsTest &t) { fs::remove_all(t.Spool()); }, true, 0},
        {"a cursor that cannot be saved", nullptr,
         [](SpoolTargetsTest &t) { fs::create_directories(t.Spool("cursor.tmp/x")); }, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        store_.reset();
        fs::remove_all(Spool());
        other_->Exec("delete from T_IssueCardRecord");
        if (c.before)
            c.before(*this);
        ASSERT_TRUE(MakeStore()) << "the start waited";

        other_->Exec("alter table T_IssueCardRecord rename to T_Away");
        EXPECT_FALSE(AddRecord("A"));
        if (c.after)
            c.after(*this);
        EXPECT_FALSE(AddRecord("B"));
        EXPECT_FALSE(AddRecord("C"));
        other_->Exec("alter table T_Away rename to T_IssueCardRecord");
        EXPECT_EQ(store_->SpooledCount(), 3u);
        const auto log = LogTexts();
        if (c.inMemory > 0) {
            EXPECT_EQ(static_cast<long>(std::count(
                          log.begin(), log.end(),
                          gbk::FromUtf8("记录库与暂存目录均未存入，已保留在内存中待补存的发卡记录: "
                                        "房间000101 卡号42"))),
                      static_cast<long>(c.inMemory));
        }

        if (c.restartBeforeStoring) {
            ASSERT_TRUE(MakeStore());
        }
        EXPECT_EQ(store_->ReplaySpool(), 3u);
        EXPECT_EQ(Records(), (std::vector<Row>{{"A"}, {"B"}, {"C"}}));
        EXPECT_EQ(store_->SpooledCount(), 0u);

        // Once more: nothing is handed on again.
        ASSERT_TRUE(MakeStore());
        store_->ReplaySpool();
        EXPECT_EQ(Records(), (std::vector<Row>{{"A"}, {"B"}, {"C"}}));
        EXPECT_EQ(store_->SpooledCount(), 0u);
    }
}

// 500 records spooled, the program stopped after 77 were stored, and the cursor then missing,
// empty or damaged: every record is looked for before it is stored, so the store ends with 500.
TEST_F(SpoolTargetsTest, ALostCursorNeverStoresARecordTwice) {
    constexpr int kRecords = 500;
    constexpr int kStoredBeforeTheStop = 77;
    const struct {
        const char *name;
        std::function<void(const std::string &cursor)> loseIt;
    } cases[] = {
        {"missing", [](const std::string &cursor) { fs::remove(cursor); }},
        {"empty", [](const std::string &cursor) { std::ofstream(cursor, std::ios::trunc); }},
        {"damaged", [](const std::string &cursor) { std::ofstream(cursor, std::ios::trunc) << "garbage"; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        store_.reset();
        fs::remove_all(Spool());
        other_->Exec("delete from T_IssueCardRecord");
        ASSERT_TRUE(MakeStore());
        other_->Exec("alter table T_IssueCardRecord rename to T_Away");
        for (int i = 0; i < kRecords; ++i)
            EXPECT_FALSE(AddRecord("R" + std::to_string(i)));
        other_->Exec("alter table T_Away rename to T_IssueCardRecord");

        struct Stop {};
        int stored = 0;
        store_->SetAfterReplayedForTesting([&] {
            if (++stored == kStoredBeforeTheStop)
                throw Stop{};
        });
        EXPECT_THROW(store_->ReplaySpool(), Stop);
        store_.reset();
        EXPECT_EQ(Records().size(), static_cast<std::size_t>(kStoredBeforeTheStop));

        c.loseIt(Spool("cursor"));
        ASSERT_TRUE(MakeStore());
        store_->ReplaySpool();
        EXPECT_EQ(other_->Rows("select count(*), count(distinct RegisterId) from T_IssueCardRecord"),
                  (std::vector<Row>{{"500", "500"}}));
        EXPECT_EQ(store_->SpooledCount(), 0u);
    }
}

} // namespace
