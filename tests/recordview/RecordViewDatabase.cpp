/*
 * Makes the scratch card record stores that the records window's tests run on, one class for each
 * engine. Each store is built from its engine's schema when the object is constructed, and it
 * hands out stores, readers and raw SQL on the same file or connection string. Generate turns its
 * arguments into one SQL text through the virtual GenerateSql and runs it with the virtual Exec,
 * so the two engines differ only in those pieces. Both texts compute every column from the row
 * number i alone, so both engines get the same rooms, guests and card numbers.
 */
#include "RecordViewDatabase.h"

#include <charconv>
#include <stdexcept>
#include <vector>

#include <sqlite3.h>

#include "DoorlockRecordManagerUnit.h"
#include "PgCardRecordReader.h"
#include "PgRecordEngine.h"
#include "PgTestSchema.h"
#include "SqliteCardRecordReader.h"
#include "TestSupport.h"

namespace {

std::string Number(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// The same shape as strftime's '%Y-%m-%d %H:%M:%f' below, down to three decimals, so generated
// times sort correctly as text.
std::string Stored(TDateTime value) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", value);
}

class SqliteDatabase : public RecordViewDatabase {
public:
    SqliteDatabase() { Exec(ClientSchema()); }
    const char *Engine() const override { return "SQLite"; }
    std::shared_ptr<TDoorlockRecordManager> Store() override {
        auto store = std::make_shared<TDoorlockRecordManager>();
        store->DatabaseFile = file_;
        store->Open();
        return store;
    }
    std::unique_ptr<TCardRecordReader> Reader() override {
        return std::make_unique<TSqliteCardRecordReader>(file_);
    }
    void Exec(const std::string &sql) override {
        sqlite3 *db = nullptr;
        int rc = sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        char *error = nullptr;
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        }
        // Copied before the two calls below, which free the text it comes from.
        const std::string message = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        sqlite3_close(db);
        if (rc != SQLITE_OK)
            throw std::runtime_error(sql.substr(0, 80) + ": " + message);
    }
    std::string DatabaseFile() const override { return file_; }

    // A large load goes in without the table's indexes, which are made again afterwards: much
    // quicker than keeping them up to date row by row.
    void Generate(std::int64_t rows, TDateTime newest, double stepSeconds, int tie) override {
        // The qualified call runs the base version; a plain Generate would call this one again
        // without end.
        if (rows < 100000)
            return RecordViewDatabase::Generate(rows, newest, stepSeconds, tie);
        std::vector<std::string> indexes;
        {
            sqlite3 *db = nullptr;
            sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
            // Indexes that SQLite makes itself for a constraint have null sql and cannot be
            // dropped, so they are left out. An index the test has already dropped is not listed
            // either, and so does not come back.
            sqlite3_exec(
                db,
                "select sql from sqlite_master where type = 'index' and tbl_name = 'T_IssueCardRecord' and "
                "sql not null",
                [](void *list, int, char **values, char **) {
                    static_cast<std::vector<std::string> *>(list)->push_back(values[0]);
                    return 0;
                },
                &indexes, nullptr);
            sqlite3_close(db);
        }
        std::string drop, make;
        for (const std::string &index : indexes) {
            // From "CREATE INDEX IX_IssueCardRecord_RoomNo ON ..." this takes the word after
            // "INDEX ", up to the next space.
            const auto name = index.find("INDEX ") + 6;
            drop += "drop index " + index.substr(name, index.find(' ', name) - name) + "; ";
            make += index + "; ";
        }
        Exec(drop);
        RecordViewDatabase::Generate(rows, newest, stepSeconds, tie);
        // A negative size is in KiB, so this is 256 MiB. It is set again because the load's
        // connection is closed by now.
        Exec("pragma cache_size=-262144; " + make);
    }

protected:
    std::string GenerateSql(std::int64_t rows, TDateTime newest, double stepSeconds, int tie) override {
        const std::string n = std::to_string(rows);
        // The division by tie is between integers, which makes the groups: with 6 rows and a tie
        // of 2, rows 5 and 4 give 0 steps, rows 3 and 2 give 1. Dividing by 86400.0 turns seconds
        // into the days julianday counts in.
        const std::string time = "strftime('%Y-%m-%d %H:%M:%f', julianday('" + Stored(newest) + "') - ((" +
                                 n + " - 1 - i) / " + std::to_string(tie) + ") * " + Number(stepSeconds) +
                                 " / 86400.0)";
        return "pragma journal_mode=off; pragma synchronous=off; pragma cache_size=-262144; begin; with "
               "recursive s(i) as (select 0 union all select i + 1 from s where i < " +
               n +
               " - 1) insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
               "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) select 'R' || (i / 3), case when "
               "i "
               "% 97 = 0 then '0' else cast(100000 + i as text) end, printf('%02d%02d%02d', 1 + (i * 7919 % "
               "600) / 200, 1 + (i * 7919 % 600) / 10 % 20, 1 + i * 7919 % 10), 1, t, t, t, i % 10 = 0, "
               "'Guest' || (i % 5000), t from (select i, " +
               time + " as t from s); commit;";
    }

private:
    // Must stay above file_, whose initializer uses it.
    TempDir dir_;
    std::string file_ = dir_.File("Client.mdb");
};

class PgDatabase : public RecordViewDatabase {
public:
    const char *Engine() const override { return "PostgreSQL"; }
    std::shared_ptr<TDoorlockRecordManager> Store() override {
        auto store = std::make_shared<TDoorlockRecordManager>(
            std::make_unique<TPgRecordEngine>(schema_.ConnectionString()));
        store->PostgreSql = schema_.ConnectionString();
        store->Open();
        return store;
    }
    std::unique_ptr<TCardRecordReader> Reader() override {
        return std::make_unique<TPgCardRecordReader>(schema_.ConnectionString());
    }
    void Exec(const std::string &sql) override { schema_.Exec(sql); }

protected:
    std::string GenerateSql(std::int64_t rows, TDateTime newest, double stepSeconds, int tie) override {
        const std::string n = std::to_string(rows);
        // The series is bigint because i * 7919 would overflow a 32-bit integer from row 271182
        // on. The analyze at the end gives the planner statistics for the new rows at once.
        return "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
               "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) select 'R' || (i / 3), case when "
               "i "
               "% 97 = 0 then '0' else (100000 + i)::text end, lpad((1 + (i * 7919 % 600) / 200)::text, 2, "
               "'0') "
               "|| lpad((1 + (i * 7919 % 600) / 10 % 20)::text, 2, '0') || lpad((1 + i * 7919 % 10)::text, "
               "2, "
               "'0'), 1, t, t, t, i % 10 = 0, 'Guest' || (i % 5000), t from (select i, timestamp '" +
               Stored(newest) + "' - ((" + n + " - 1 - i) / " + std::to_string(tie) + ") * interval '" +
               Number(stepSeconds) + " seconds' as t from generate_series(0::bigint, " + n +
               " - 1) i) g; analyze T_IssueCardRecord";
    }

private:
    PgTestSchema schema_;
};

} // namespace

void RecordViewDatabase::Generate(std::int64_t rows, TDateTime newest, double stepSeconds, int tie) {
    Exec(GenerateSql(rows, newest, stepSeconds, tie));
}

std::unique_ptr<RecordViewDatabase> MakeSqliteDatabase() {
    return std::make_unique<SqliteDatabase>();
}

std::unique_ptr<RecordViewDatabase> MakePgDatabase() {
    if (!PgServerAvailable())
        return nullptr;
    return std::make_unique<PgDatabase>();
}
