/*
 * Finds which of the listed indexes the card record table lacks and creates them, on SQLite or
 * PostgreSQL. Add first collects the missing ones, so that progress can be given a total, then
 * builds them in turn. A failure throws and leaves the indexes already finished in place, so a
 * later run skips them. CardRecordIndexesPresentSql puts the same question to PostgreSQL in one
 * query, without building anything.
 */
#include "CardRecordIndexes.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "GbkText.h"
#include "PgRecordEngine.h"

namespace {

// One index in both dialects. LeadingColumn is what the lookup goes by; PgName must be the name
// that PgSql creates, as it is used to find and drop a failed build.
struct IndexDefinition {
    const char *LeadingColumn;
    const char *SqliteSql;
    const char *PgName;
    const char *PgSql;
};

const IndexDefinition kIndexes[] = {
    {"OpratingTime",
     "create index if not exists IX_IssueCardRecord_OpratingTime on T_IssueCardRecord (OpratingTime)",
     "IX_IssueCardRecord_OpratingTime",
     "create index concurrently if not exists IX_IssueCardRecord_OpratingTime on T_IssueCardRecord "
     "(OpratingTime, Id)"},
    {"RoomNo",
     "create index if not exists IX_IssueCardRecord_RoomNo on T_IssueCardRecord (RoomNo, OpratingTime)",
     "IX_IssueCardRecord_RoomNo",
     "create index concurrently if not exists IX_IssueCardRecord_RoomNo on T_IssueCardRecord "
     "(RoomNo, OpratingTime, Id)"},
};

// A card's record that meets the build waits, as it would for any writer.
constexpr int kBusyTimeoutMs = 5000;

class TSqliteIndexes : public TCardRecordIndexes {
public:
    explicit TSqliteIndexes(std::string databaseFile) : databaseFile_(std::move(databaseFile)) {}
    // Closing a null handle does nothing, so this also holds when Add was never called. After a
    // failed open it releases the handle that SQLite still gives out.
    ~TSqliteIndexes() override { sqlite3_close_v2(db_); }
    TSqliteIndexes(const TSqliteIndexes &) = delete;
    TSqliteIndexes &operator=(const TSqliteIndexes &) = delete;

    void Add(const std::function<void(int done, int total)> &progress) override {
        Open();
        std::vector<const IndexDefinition *> missing;
        for (const IndexDefinition &index : kIndexes)
            if (!Present(index.LeadingColumn))
                missing.push_back(&index);
        const int total = static_cast<int>(missing.size());
        // With nothing missing this is the only call, progress(0, 0).
        progress(0, total);
        for (int done = 0; done < total;) {
            Check(sqlite3_exec(db_, missing[static_cast<std::size_t>(done)]->SqliteSql, nullptr, nullptr,
                               nullptr));
            progress(++done, total);
        }
    }

private:
    std::string databaseFile_;
    sqlite3 *db_ = nullptr;

    void Open() {
        // Never makes the file: a store that is not there stays so.
        const int rc = sqlite3_open_v2(databaseFile_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        // The handle is null only when SQLite had no memory for it; the text then comes from the
        // result code alone.
        if (rc != SQLITE_OK)
            throw std::runtime_error("Cannot open database \"" + gbk::FromUtf8(databaseFile_) +
                                     "\": " + gbk::FromUtf8(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        // The build sorts every row: in memory it takes the file for less time.
        Check(sqlite3_exec(db_, "pragma temp_store = memory; pragma cache_size = -65536", nullptr, nullptr,
                           nullptr));
    }

    // True when an index over the whole table has the column first (seqno 0). An index on (RoomNo,
    // CardNo) counts for RoomNo, one on (CardNo, RoomNo) does not. A partial index is passed over
    // because it leaves rows out.
    bool Present(const char *column) {
        sqlite3_stmt *statement = nullptr;
        Check(
            sqlite3_prepare_v2(db_,
                               "select count(*) from pragma_index_list('T_IssueCardRecord') list, "
                               "pragma_index_info(list.name) info where list.partial = 0 and info.seqno = 0 "
                               "and info.name = ?1 collate nocase",
                               -1, &statement, nullptr));
        // SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the text must outlive
        // the statement; the literals in kIndexes do.
        sqlite3_bind_text(statement, 1, column, -1, SQLITE_STATIC);
        const int rc = sqlite3_step(statement);
        const bool present = rc == SQLITE_ROW && sqlite3_column_int64(statement, 0) > 0;
        sqlite3_finalize(statement);
        // A count gives a row even when it is 0, so anything else is an error. It is checked after
        // the finalize so that the throw does not leak the statement.
        if (rc != SQLITE_ROW)
            Check(rc);
        return present;
    }

    // SQLITE_ROW would count as a failure here, so a step's result may be passed only once that
    // case is ruled out.
    void Check(int rc) {
        if (rc != SQLITE_OK)
            throw std::runtime_error(gbk::FromUtf8(sqlite3_errmsg(db_)));
    }
};

class TPgIndexes : public TCardRecordIndexes {
public:
    // No statement timeout: a build of a large table takes what it takes, and holds no desk up.
    explicit TPgIndexes(const std::string &connectionString)
        : connection_(connectionString, "-c statement_timeout=0") {}

    void Add(const std::function<void(int done, int total)> &progress) override {
        std::vector<const IndexDefinition *> missing;
        for (const IndexDefinition &index : kIndexes)
            if (!Present(index.LeadingColumn))
                missing.push_back(&index);
        const int total = static_cast<int>(missing.size());
        progress(0, total);
        for (int done = 0; done < total;) {
            const IndexDefinition &index = *missing[static_cast<std::size_t>(done)];
            // A concurrent build that failed leaves an invalid index of that name behind, which
            // "if not exists" would take for the index.
            const auto invalid = connection_.Execute(
                "select count(*) from pg_index where indexrelid = to_regclass($1::text) and not indisvalid",
                {std::string(index.PgName)});
            if (std::string(PQgetvalue(invalid.get(), 0, 0)) != "0")
                connection_.Execute(
                    ("drop index concurrently if exists " + std::string(index.PgName)).c_str(), {});
            // PostgreSQL refuses CONCURRENTLY inside a transaction block, so the drop and the
            // build must each be sent as a statement of its own, with no transaction open.
            connection_.Execute(index.PgSql, {});
            progress(++done, total);
        }
    }

private:
    TPgRecordEngine connection_;

    // PostgreSQL folds unquoted names to lower case, so "OpratingTime" is looked up as
    // "opratingtime". indkey counts from 0, and an index that leads with an expression has 0
    // there, which matches no column.
    bool Present(const char *column) {
        const auto result = connection_.Execute(
            "select count(*) from pg_index i join pg_attribute a on a.attrelid = i.indrelid and a.attnum = "
            "i.indkey[0] where i.indrelid = to_regclass('T_IssueCardRecord') and i.indisvalid and i.indpred "
            "is null and a.attname = lower($1::text)",
            {std::string(column)});
        return std::string(PQgetvalue(result.get(), 0, 0)) != "0";
    }
};

} // namespace

std::unique_ptr<TCardRecordIndexes> MakeCardRecordIndexes(const std::string &databaseFile,
                                                          const std::string &postgreSql) {
    if (!postgreSql.empty())
        return std::make_unique<TPgIndexes>(postgreSql);
    return std::make_unique<TSqliteIndexes>(databaseFile);
}

// Counts distinct columns, so two indexes leading with roomno and none with opratingtime give 1,
// not 2. The column names and the 2 for an absent table must be kept in step with kIndexes.
const char *CardRecordIndexesPresentSql() {
    return "select case when to_regclass('T_IssueCardRecord') is null then 2 else (select count(distinct "
           "a.attname) from pg_index i join pg_attribute a on a.attrelid = i.indrelid and a.attnum = "
           "i.indkey[0] where i.indrelid = to_regclass('T_IssueCardRecord') and i.indisvalid and i.indpred "
           "is null and a.attname in ('opratingtime', 'roomno')) end";
}
