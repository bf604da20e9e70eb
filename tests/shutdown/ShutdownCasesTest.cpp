// The shutdown table on Client.mdb: the stop meets a store that answers at once, or one held by
// another program for 5 s or 7 s (a backup, an sqlite3 session), with one card on the encoder and
// with requests queued behind it. Every request is answered at once, nothing new reaches the
// encoder, and every record ends up in the store, straight away or through the spool.

#include <memory>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

#include "DoorlockRecordManagerUnit.h"
#include "ShutdownCase.h"
#include "SqliteRecordEngine.h"

using namespace std::chrono_literals;

namespace {

class SqliteShutdownTest : public ShutdownCaseTest {
protected:
    void SetUp() override {
        ShutdownCaseTest::SetUp();
        db_ = dir_.File("Client.mdb");
        sqlite3_open(db_.c_str(), &other_);
        sqlite3_busy_timeout(other_, 5000);
        sqlite3_exec(other_, ClientSchema().c_str(), nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        Lift();
        sqlite3_close(other_);
        ShutdownCaseTest::TearDown();
    }

    std::shared_ptr<TDoorlockRecordManager> MakeStore() override {
        auto store = std::make_shared<TDoorlockRecordManager>();
        store->DatabaseFile = db_;
        return store;
    }
    void Stall() override {
        sqlite3_exec(other_, "begin exclusive", nullptr, nullptr, nullptr);
        stalled_ = true;
    }
    void Lift() override {
        if (stalled_)
            sqlite3_exec(other_, "commit", nullptr, nullptr, nullptr);
        stalled_ = false;
    }
    std::vector<std::string> Records() override {
        return Column("select RegisterId || ' ' || CardNo from T_IssueCardRecord");
    }
    std::vector<std::string> Rooms() override { return Column("select RoomNo from T_Room"); }

private:
    std::vector<std::string> Column(const char *sql) {
        std::vector<std::string> values;
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(other_, sql, -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW)
            values.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        return values;
    }

    std::string db_;
    sqlite3 *other_ = nullptr;
    bool stalled_ = false;
};

TEST_P(SqliteShutdownTest, EveryRequestIsAnsweredAndEveryRecordKept) {
    RunCell(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cells, SqliteShutdownTest,
                         ::testing::Values(ShutdownCase{"StoreAnswers_CardOnEncoder", 0s, false},
                                           ShutdownCase{"StoreAnswers_RequestsQueued", 0s, true},
                                           ShutdownCase{"StoreHeld5s_CardOnEncoder", 5s, false},
                                           ShutdownCase{"StoreHeld5s_RequestsQueued", 5s, true},
                                           ShutdownCase{"StoreHeld7s_CardOnEncoder", 7s, false},
                                           ShutdownCase{"StoreHeld7s_RequestsQueued", 7s, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
