#pragma once

#include <string>
#include <vector>

#include <sqlite3.h>

// A connection of its own to a SQLite file, as another program (the sqlite3 shell, a backup) would
// have one. Failures are test failures.
class RawDb {
public:
    using Row = std::vector<std::string>;

    // busyMs 0: a locked file fails at once.
    explicit RawDb(const std::string &path, int flags = SQLITE_OPEN_READWRITE, int busyMs = 0);
    ~RawDb();
    RawDb(const RawDb &) = delete;
    RawDb &operator=(const RawDb &) = delete;

    void Exec(const std::string &sql);
    // Every column as its text, NULL as "<null>".
    std::vector<Row> Rows(const std::string &sql);
    // The first column of the first row, "<no row>" without one.
    std::string One(const std::string &sql);

private:
    sqlite3 *db_ = nullptr;
};
