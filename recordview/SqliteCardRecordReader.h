#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "CardRecordReader.h"

struct sqlite3;

// The records of Client.mdb, read on a connection of its own opened read-only.
//
// A reader holds the file's shared lock while a statement runs, and a card's record waits for it
// to commit. So no search is one long statement: with the operating-time index it walks the index
// in slices of rows; without it, it walks the table by row number in slices that take about
// kSliceBudget each, and keeps the newest rows it has met. Between slices the reader holds nothing
// and the store's writes get in.
class TSqliteCardRecordReader : public TCardRecordReader {
public:
    // Rows of the operating-time index one statement looks at, at most; and the first slice of a
    // walk through a table without the index.
    static constexpr int kDefaultSliceRows = 4096;
    // What one slice of a walk through the table may take: a card's record waits at most about
    // this long behind a search.
    static constexpr std::chrono::milliseconds kSliceBudget{10};
    static constexpr int kMaxTableSliceRows = 1 << 18;

    // Called between two slices of a search, while the reader holds no lock on the file.
    std::function<void()> BetweenSlices;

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

    bool IndexesMissing() override;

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
    bool roomIndex_ = false;
    bool table_ = false;
    int tableSliceRows_;

    // Opens the file when it is not open, and reads which indexes it has.
    void EnsureOpen();
    void ReadSchema();
    void Close();
    void Between();
    // The key of the last row of the slice that begins after `upper` (none: at the newest); none
    // when fewer rows than a slice are left.
    std::optional<Key> SliceEnd(const TCardRecordFilter &filter, const std::optional<Key> &upper);
    // Row numbers from first to last, both included.
    struct Rows {
        std::int64_t First = 0;
        std::int64_t Last = 0;
    };
    // Records of the filter below upper and at or above lower, newest first; only those of rows
    // when given.
    std::vector<TCardRecord> Select(const TCardRecordFilter &filter, const std::optional<Key> &upper,
                                    const std::optional<Key> &lower, std::size_t limit,
                                    const std::optional<Rows> &rows = std::nullopt);
    TCardRecordCount Count(const TCardRecordFilter &filter, const std::optional<Key> &upper,
                           const std::optional<Key> &lower, const std::optional<Rows> &rows = std::nullopt);
    // The table's row numbers in slices, the last first; each call of visit is one statement.
    // visit says whether to go on. False when it said stop.
    bool WalkTable(const std::function<bool(const Rows &)> &visit);
    // Inside a catch block: drops a connection the file no longer backs, and throws on.
    [[noreturn]] void Rethrow();
};
