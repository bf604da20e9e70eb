#pragma once

#include <string>

#include "CardRecordReader.h"
#include "PgRecordEngine.h"

// The records of the shared PostgreSQL store, read on a connection of its own made as the store's
// engine makes its own (the same connection string, the same timeouts), whose every transaction is
// read-only. PostgreSQL's readers never hold up its writers, so each search is one statement.
class TPgCardRecordReader : public TCardRecordReader {
public:
    // The text as Option.ini holds it (GBK).
    explicit TPgCardRecordReader(const std::string &connectionString);

    std::vector<TCardRecord> ReadRecords(const TCardRecordFilter &filter, const TCardRecord *after,
                                         std::size_t limit) override;
    std::optional<TCardRecordCount> CountRecords(const TCardRecordFilter &filter,
                                                 const std::function<bool()> &stop) override;
    std::vector<TRoomRecord> ReadRooms(const TCardRecordFilter &filter, const TRoomRecord *after,
                                       std::size_t limit) override;
    bool IndexesMissing() override;

private:
    TPgRecordEngine connection_;
};
