/*
 * Runs SQL on a SQLite file through a separate connection and returns values as text. Errors in
 * opening, executing and preparing are reported with ADD_FAILURE, which marks the test as failed
 * but lets it go on, so callers get control back with an empty or partial result.
 */
#include "RawDb.h"

#include <gtest/gtest.h>

RawDb::RawDb(const std::string &path, int flags, int busyMs) {
    // SQLite normally hands out a connection even when the open fails. It carries the error text,
    // and the destructor has to close it in that case too.
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK)
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    if (busyMs > 0)
        sqlite3_busy_timeout(db_, busyMs);
}

RawDb::~RawDb() {
    sqlite3_close_v2(db_);
}

void RawDb::Exec(const std::string &sql) {
    char *error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
        ADD_FAILURE() << sql << ": " << (error ? error : "?");
    // The message is allocated by SQLite and must be released by it; passing null after a success
    // does nothing.
    sqlite3_free(error);
}

std::vector<RawDb::Row> RawDb::Rows(const std::string &sql) {
    std::vector<Row> rows;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        Row row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            // The pointer holds only until the next step or finalize, so the text is copied into
            // the row at once. A null pointer stands for SQL NULL.
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, i));
            row.push_back(text ? text : "<null>");
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
}

std::string RawDb::One(const std::string &sql) {
    const auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? "<no row>" : rows[0][0];
}
