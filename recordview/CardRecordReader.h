#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CardRecord.h"
#include "CardRecordFilter.h"
#include "RoomRecord.h"

struct TCardRecordCount {
    std::int64_t Total = 0;
    std::int64_t Failed = 0;
};

// Reads the card record store for the records window, on a connection of its own that can only
// read: never the store's connection, never under the store's lock. Every value is bound as a
// parameter. The database, its tables and its indexes are never created or changed.
//
// Not for use by two threads at once. Connects at the first call and again after the connection
// was lost. Failures throw a std::exception whose what() is one line of GBK text.
class TCardRecordReader {
public:
    virtual ~TCardRecordReader() = default;

    // Newest first (operating time, then the order of writing): at most limit records of the
    // filter that come after `after` (a record of an earlier page of the same filter), or from the
    // newest when it is null.
    virtual std::vector<TCardRecord> ReadRecords(const TCardRecordFilter &filter, const TCardRecord *after,
                                                 std::size_t limit) = 0;
    // How many records the filter finds, and how many of them are failed writes. Asks stop now and
    // then; nullopt when it said yes.
    virtual std::optional<TCardRecordCount> CountRecords(const TCardRecordFilter &filter,
                                                         const std::function<bool()> &stop) = 0;
    // T_Room by room key: at most limit rows after `after`, of the rooms that filter's room
    // condition finds.
    virtual std::vector<TRoomRecord> ReadRooms(const TCardRecordFilter &filter, const TRoomRecord *after,
                                               std::size_t limit) = 0;
    // Whether the store lacks an index that the window's searches walk (a store made before the
    // window, or filled by an import): its searches then read every record.
    virtual bool IndexesMissing() = 0;
};
