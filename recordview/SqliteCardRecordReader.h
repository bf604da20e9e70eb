#pragma once

#include <string>

#include "CardRecordReader.h"

struct sqlite3;

// The records of Client.mdb, read on a connection of its own opened read-only.
//
// A reader holds the file's shared lock while a statement runs, and a card's record waits for it
// to commit. So a search that has to look at many rows walks the operating-time index in slices,
// one short statement each, and the store's writes get in between.
class TSqliteCardRecordReader : public TCardRecordReader {
public:
    // Rows of the operating-time index one statement looks at, at most.
    static constexpr int kDefaultSliceRows = 4096;

    explicit TSqliteCardRecordReader(std::string databaseFile, int sliceRows = kDefaultSliceRows);
    ~TSqliteCardRecordReader() override;
    TSqliteCardRecordReader(const TSqliteCardRecordReader &) = delete;
    TSqliteCardRecordReader &operator=(const TSqliteCardRecordReader &) = delete;

    std::vector<TCardRecord> ReadRecords(const TCardRecordFilter &filter, const TCardRecord *after,
                                         std::size_t limit) override;
    std::optional<TCardRecordCount> CountRecords(const TCardRecordFilter &filter,
                                                 const std::function<bool()> &stop) override;
    std::vector<TRoomRecord> ReadRooms(const TCardRecordFilter &filter, const TRoomRecord *after,
                                       std::size_t limit) override;

    // Whether the file has an index that leads with OpratingTime (a store made before the window
    // may lack it: each search then reads the whole table in one statement).
    bool Sliced();

private:
    struct Key {
        std::string Time;
        std::int64_t Id = 0;
    };
    class Statement;

    std::string databaseFile_;
    int sliceRows_;
    sqlite3 *db_ = nullptr;
    bool timeIndex_ = false;

    void EnsureOpen();
    void Close();
    bool SlicedFor(const TCardRecordFilter &filter);
    // The key of the last row of the slice that begins after `upper` (none: at the newest); none
    // when fewer rows than a slice are left.
    std::optional<Key> SliceEnd(const TCardRecordFilter &filter, const std::optional<Key> &upper);
    // Records of the filter below upper and at or above lower, newest first.
    std::vector<TCardRecord> Select(const TCardRecordFilter &filter, const std::optional<Key> &upper,
                                    const std::optional<Key> &lower, std::size_t limit);
    TCardRecordCount Count(const TCardRecordFilter &filter, const std::optional<Key> &upper,
                           const std::optional<Key> &lower);
    // Inside a catch block: drops a connection the file no longer backs, and throws on.
    [[noreturn]] void Rethrow();
};
