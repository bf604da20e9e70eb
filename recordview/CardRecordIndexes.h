#pragma once

#include <functional>
#include <memory>
#include <string>

// The two indexes of T_IssueCardRecord that the records window's searches walk, made as the shipped
// schemas make them (records/Client.sql, records/Client.pg.sql), for a store that lacks them. Its
// own connection, which may write; a missing index is found by its leading column, whatever its
// name, and an index already there is left alone.
//
// On PostgreSQL each is built without holding up the desks' writes (CREATE INDEX CONCURRENTLY). On
// SQLite an index is built in one statement that holds the file for the whole build: the records of
// cards issued meanwhile wait, and past the store's patience go to the spool, to be stored once the
// build is done. They are built one after the other, so that the wait is that of one.
class TCardRecordIndexes {
public:
    virtual ~TCardRecordIndexes() = default;

    // Adds the missing indexes, one at a time; progress(done, total) before the first and after
    // each. Failures throw a std::exception whose what() is one line of GBK text.
    virtual void Add(const std::function<void(int done, int total)> &progress) = 0;
};

// For the store the record store uses: PostgreSQL when postgreSql (GBK, as Option.ini holds it) is
// not empty, else the SQLite file.
std::unique_ptr<TCardRecordIndexes> MakeCardRecordIndexes(const std::string &databaseFile,
                                                          const std::string &postgreSql);

// PostgreSQL: one row, one column: 2 when T_IssueCardRecord has a valid index leading with each of
// OpratingTime and RoomNo, or when there is no such table; fewer for each that is missing.
const char *CardRecordIndexesPresentSql();
