#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CardRecordReader.h"
#include "DateTimeUtil.h"

class TDoorlockRecordManager;

// A card record store of one engine for the records window's tests: made from the schema the
// project ships, with the store the program would make on it and readers of its own.
class RecordViewDatabase {
public:
    virtual ~RecordViewDatabase() = default;

    // "SQLite" or "PostgreSQL".
    virtual const char *Engine() const = 0;
    // The program's store on it, opened, its DatabaseFile or PostgreSql set as start-up sets them.
    virtual std::shared_ptr<TDoorlockRecordManager> Store() = 0;
    // A reader as the window makes it.
    virtual std::unique_ptr<TCardRecordReader> Reader() = 0;
    virtual void Exec(const std::string &sql) = 0;
    // Client.mdb's path; empty for PostgreSQL.
    virtual std::string DatabaseFile() const { return {}; }

    // Appends rows generated on the server side in one statement, oldest first: the newest at
    // newest, each group of tie rows one step of seconds older than the group after it. Row i (0
    // the oldest) is for one of 600 rooms (building 01 to 03, floor 01 to 20, room 01 to 10), card
    // number 100000 + i or 0 for every 97th row (a failed write), a copy every 10th row, guest
    // "Guest" + i % 5000, registration "R" + i / 3.
    virtual void Generate(std::int64_t rows, TDateTime newest, double stepSeconds, int tie = 1);

protected:
    virtual std::string GenerateSql(std::int64_t rows, TDateTime newest, double stepSeconds, int tie) = 0;
};

// Client.mdb made from records/Client.sql in a temporary directory.
std::unique_ptr<RecordViewDatabase> MakeSqliteDatabase();
// A schema of its own on the PostgreSQL server of the PG* variables, made from
// records/Client.pg.sql; null when there is no server.
std::unique_ptr<RecordViewDatabase> MakePgDatabase();
