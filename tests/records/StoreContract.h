#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DoorlockRecordManagerUnit.h"
#include "TestSupport.h"

// One database of the engine under test, reached through a connection of the test's own as
// another program would (the engine's shell, another desk), and the store the program would make
// on it.
class TestDatabase {
public:
    using Row = std::vector<std::string>;

    virtual ~TestDatabase() = default;

    // A store on this database, not yet opened.
    virtual std::unique_ptr<TDoorlockRecordManager> MakeStore() = 0;

    virtual void Exec(const std::string &sql) = 0;
    // Every column as text: NULL as "<null>", date-times "yyyy-mm-dd hh:nn:ss.zzz", flags 1 or 0.
    virtual std::vector<Row> Rows(const std::string &sql) = 0;
    std::string One(const std::string &sql) {
        const auto rows = Rows(sql);
        return rows.empty() || rows[0].empty() ? "<no row>" : rows[0][0];
    }
    // The first value of a query as the engine's own shell prints it (sqlite3, psql).
    virtual std::string Shell(const std::string &sql) = 0;

    virtual void RemoveTables() = 0;
    virtual void MakeTables() = 0;
    virtual bool TablesExist() = 0;
    // From now on an insert into T_Room fails with this message.
    virtual void RefuseRoomInserts(const std::string &message) = 0;
    // Lets T_Room hold two rows of one room key (a database that came to hold them).
    virtual void AllowDuplicateRooms() = 0;
};

struct EngineCase {
    const char *name;
    std::function<std::unique_ptr<TestDatabase>(const TempDir &dir)> make;
};

// The record store's contract, the same for every engine: each test runs once per engine.
class StoreContractTest : public GlobalsFixture, public ::testing::WithParamInterface<EngineCase> {
protected:
    void SetUp() override;
    void TearDown() override;

    TestDatabase &db() { return *db_; }
    TDoorlockRecordManager &store() { return *store_; }

private:
    std::unique_ptr<TestDatabase> db_;
    std::unique_ptr<TDoorlockRecordManager> store_;
};

inline void PrintTo(const EngineCase &engine, std::ostream *out) {
    *out << engine.name;
}

// The engine's name as the test name shows it.
std::string EngineCaseName(const ::testing::TestParamInfo<EngineCase> &info);

constexpr double kDay = 45418; // 2024-05-06
constexpr double kMs = 1.0 / 86'400'000;

// Each operation on its own (rooms 000101 and, for AddRoom, 000102), true when it reported
// success.
struct StoreOperation {
    const char *name;
    std::function<bool(TDoorlockRecordManager &)> run;
};
const std::vector<StoreOperation> &StoreOperations();

// GBK from the UTF-8 of the source text.
std::string G(const char *utf8);
