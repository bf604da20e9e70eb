// The records window's reader on the shared PostgreSQL store: the contract, and what only a server
// can meet.
#include <chrono>

#include "DoorlockRecordManagerUnit.h"
#include "GbkText.h"
#include "PgCardRecordReader.h"
#include "PgTestSchema.h"
#include "ReaderContract.h"

INSTANTIATE_TEST_SUITE_P(Engines, ReaderContractTest,
                         ::testing::Values(ReaderCase{"PostgreSQL", MakePgDatabase, nullptr, nullptr}),
                         ReaderCaseName);

class PgReaderTest : public GlobalsFixture {
protected:
    void SetUp() override {
        GlobalsFixture::SetUp();
        if (!PgServerAvailable())
            GTEST_SKIP() << "no PostgreSQL server (run under pg_virtualenv)";
    }
};

TEST_F(PgReaderTest, AServerThatCannotBeReachedIsReportedOnOneLineWithoutThePassword) {
    TPgCardRecordReader reader("host=127.0.0.1 port=" + std::to_string(FreeLoopbackPort()) +
                               " user=desk password=s3cret-word dbname=doorlock");
    const auto start = std::chrono::steady_clock::now();
    try {
        reader.ReadRecords(TCardRecordFilter{}, nullptr, 10);
        FAIL() << "no error";
    } catch (const std::exception &error) {
        const std::string message = error.what();
        EXPECT_EQ(message.rfind("Cannot connect to PostgreSQL: ", 0), 0u) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_EQ(message.find("s3cret-word"), std::string::npos) << message;
    }
    // Refused at once; the store's connect timeout bounds the rest.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The reader's every transaction is read-only: a table that would write when read (a view over a
// function that inserts) is refused by the server.
TEST_F(PgReaderTest, EverySessionOfTheReaderIsReadOnly) {
    PgTestSchema schema;
    schema.Exec("create table Touched(x int); create function Touch() returns boolean language plpgsql as $$ "
                "begin insert into Touched values (1); return true; end $$; alter table T_IssueCardRecord "
                "rename to T_Real; create view T_IssueCardRecord as select * from T_Real where Touch()");
    schema.Exec("insert into T_Real(CardNo, RoomNo, OpratingTime) values ('1', '0101', '2026-03-18 10:00')");
    TPgCardRecordReader reader(schema.ConnectionString());
    TCardRecordFilter filter;
    filter.From = EncodeDateTime(2026, 3, 1);
    filter.To = EncodeDateTime(2026, 4, 1);
    try {
        reader.ReadRecords(filter, nullptr, 10);
        FAIL() << "the view's insert went through";
    } catch (const std::exception &error) {
        EXPECT_NE(std::string(error.what()).find("read-only transaction"), std::string::npos) << error.what();
    }
    EXPECT_EQ(schema.One("select count(*) from Touched"), "0");
}
