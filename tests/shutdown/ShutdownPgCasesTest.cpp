// The shutdown table's cells on a shared PostgreSQL store whose server stalls (its process stopped):
// the card on the encoder is answered at once and its record kept, the requests behind it are
// refused, and after the next start every record is in the store exactly once, also those whose
// statement reached the server before it stalled.

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "DoorlockRecordManagerUnit.h"
#include "PgRecordEngine.h"
#include "PgTestSchema.h"
#include "ShutdownCase.h"

using namespace std::chrono_literals;

namespace {

class PgShutdownTest : public ShutdownCaseTest {
protected:
    void SetUp() override {
        ShutdownCaseTest::SetUp();
        if (!PgServerAvailable())
            GTEST_SKIP() << "no PostgreSQL server here: run under pg_virtualenv";
        schema_ = std::make_unique<PgTestSchema>();
        name_ = "desk_" + schema_->Name();
    }
    void TearDown() override {
        Lift();
        schema_.reset();
        ShutdownCaseTest::TearDown();
    }

    std::shared_ptr<TDoorlockRecordManager> MakeStore() override {
        return std::make_shared<TDoorlockRecordManager>(
            std::make_unique<TPgRecordEngine>(schema_->ConnectionString("application_name=" + name_)));
    }
    // The server process of the desk's session stops answering.
    void Stall() override {
        for (const auto &row :
             schema_->Rows("select pid from pg_stat_activity where application_name='" + name_ + "'")) {
            const pid_t pid = std::stoi(row[0]);
            if (::kill(pid, SIGSTOP) == 0)
                stopped_.push_back(pid);
        }
        ASSERT_FALSE(stopped_.empty()) << "the desk's session was not found";
    }
    void Lift() override {
        for (const pid_t pid : stopped_)
            ::kill(pid, SIGCONT);
        stopped_.clear();
    }
    std::vector<std::string> Records() override {
        return Column("select RegisterId || ' ' || CardNo from T_IssueCardRecord");
    }
    std::vector<std::string> Rooms() override { return Column("select RoomNo from T_Room"); }

private:
    std::vector<std::string> Column(const std::string &sql) {
        std::vector<std::string> values;
        for (const auto &row : schema_->Rows(sql))
            values.push_back(row[0]);
        return values;
    }

    std::unique_ptr<PgTestSchema> schema_;
    std::string name_;
    std::vector<pid_t> stopped_;
};

TEST_P(PgShutdownTest, EveryRequestIsAnsweredAndEveryRecordKept) {
    RunCell(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cells, PgShutdownTest,
                         ::testing::Values(ShutdownCase{"StoreAnswers_RequestsQueued", 0s, true},
                                           ShutdownCase{"ServerStalled_CardOnEncoder", 60s, false},
                                           ShutdownCase{"ServerStalled_RequestsQueued", 60s, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
