/*
 * Searches a SQLite file in short slices, so that a program writing to it never waits for a whole
 * search. Public calls start with EnsureOpen, which opens or reopens the file and notes which
 * indexes exist. With an index on OpratingTime, SliceEnd marks off key ranges from the newest
 * record down; without one, WalkTable cuts the table into rowid ranges. Select and Count then read
 * one slice, and their statement ends before BetweenSlices is called. Errors leave through
 * Rethrow, which drops a connection that can no longer be relied on.
 */
#include "SqliteCardRecordReader.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "GbkText.h"
#include "RecordViewText.h"

namespace {

// Another program may hold the file for a moment (the store committing a card's record).
constexpr int kBusyTimeoutMs = 5000;

class EReadError : public std::runtime_error {
public:
    // Carries SQLite's code beside the text, because Rethrow decides by the code whether to close
    // the connection.
    EReadError(const std::string &message, int code) : std::runtime_error(message), Code(code) {}
    int Code;
};

// Errors after which the open connection may no longer stand for the file on disk.
bool IsFileError(int code) {
    // Extended codes keep the primary code in their low byte: SQLITE_IOERR_READ is 266, and 266 &
    // 0xff is 10, SQLITE_IOERR.
    switch (code & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_IOERR:
        return true;
    default:
        return false;
    }
}

const char kRecordColumns[] =
    "select rowid, OpratingTime, RoomNo, CardNo, GuestName, CheckInTime, CheckOutTime, "
    "IsCopy, LastCheckInTime, RegisterId from T_IssueCardRecord";
// rowid settles equal times, which makes the order total. KeyBounds and Newer rely on this same
// order; change them together.
const char kNewestFirst[] = " order by OpratingTime desc, rowid desc";

// The room as the desk names it: the key's end, or with '*' its beginning. substr counts characters,
// so a key with Chinese characters is cut where they begin.
std::string RoomCondition(const TCardRecordFilter &filter) {
    if (filter.RoomText().empty())
        return {};
    // A negative start counts from the end: for "01", substr('0301', -2) gives '01' and the room
    // matches.
    return filter.RoomIsPrefix() ? " and substr(RoomNo, 1, length(:RoomNo)) = :RoomNo"
                                 : " and substr(RoomNo, -length(:RoomNo)) = :RoomNo";
}

// The keyset bounds: below upper (a row of the search already read) and at or above lower.
std::string KeyBounds(bool upper, bool lower) {
    // Upper is left out and lower taken in, so the lower key of one slice can serve as the upper
    // key of the next without a row being read twice or missed.
    return std::string(upper ? " and (OpratingTime, rowid) < (:UpperTime, :UpperId)" : "") +
           (lower ? " and (OpratingTime, rowid) >= (:LowerTime, :LowerId)" : "");
}

// The filter's conditions and the keyset bounds; the values go in as the parameters that Bind
// gives them. A keyset bound takes the place of the range's end on its side (it lies inside the
// range): with both, SQLite would walk the index from the range's end and not from the bound.
std::string Conditions(const TCardRecordFilter &filter, bool upper, bool lower, bool rows = false) {
    // The "1" stands in when the range's start is dropped, so that what follows can still begin
    // with " and". With both bounds the text reads "where 1 and (...) < (...) and (...) >= (...)";
    // with none it is the plain range from :From to :To.
    std::string sql = std::string(" where ") + (rows ? "rowid between :FirstRow and :LastRow and " : "") +
                      (lower ? "1" : "OpratingTime >= :From") + (upper ? "" : " and OpratingTime <= :To") +
                      KeyBounds(upper, lower);
    sql += RoomCondition(filter);
    if (!filter.CardNo.empty())
        sql += " and CardNo = :CardNo";
    if (!filter.GuestName.empty())
        sql += " and GuestName like :GuestName escape '\\'";
    if (!filter.RegisterId.empty())
        sql += " and RegisterId = :RegisterId";
    if (filter.CopiesOnly)
        sql += " and IsCopy <> 0";
    if (filter.FailedOnly)
        sql += " and CardNo = '0'";
    return sql;
}

} // namespace

// Owns one prepared statement and turns SQLite's result codes into EReadError. It borrows the
// connection. A statement that has begun to read may hold a lock on the file until it is reset or
// destroyed, so keep its scope short.
class TSqliteCardRecordReader::Statement {
public:
    Statement(sqlite3 *db, const std::string &sql) : db_(db) {
        // If this fails, the destructor does not run, but SQLite has left statement_ null, so
        // nothing leaks.
        const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr);
        if (rc != SQLITE_OK)
            Fail(rc);
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Parameters the statement does not name are left out.
    void Bind(const char *name, const std::string &utf8) {
        // SQLITE_TRANSIENT makes SQLite copy the text at once; the callers pass temporaries that
        // are gone before Step.
        if (const int index = sqlite3_bind_parameter_index(statement_, name))
            Check(sqlite3_bind_text(statement_, index, utf8.data(), static_cast<int>(utf8.size()),
                                    SQLITE_TRANSIENT));
    }
    void Bind(const char *name, std::int64_t value) {
        if (const int index = sqlite3_bind_parameter_index(statement_, name))
            Check(sqlite3_bind_int64(statement_, index, value));
    }
    // Binds all the filter's values whatever the SQL contains; names that Conditions left out,
    // such as :From under a lower bound, are skipped. A misspelt name is therefore skipped
    // silently too, and its parameter stays null.
    void Bind(const TCardRecordFilter &filter) {
        Bind(":From", record_view::StoredTime(filter.From));
        Bind(":To", record_view::StoredTime(filter.To));
        Bind(":RoomNo", gbk::ToUtf8(filter.RoomText()));
        Bind(":CardNo", gbk::ToUtf8(filter.CardNo));
        Bind(":GuestName", record_view::ContainsPattern(gbk::ToUtf8(filter.GuestName)));
        Bind(":RegisterId", gbk::ToUtf8(filter.RegisterId));
    }
    void Bind(const char *timeName, const char *idName, const std::optional<Key> &key) {
        // Without a key the SQL must be built without its bound: an unbound parameter is null, and
        // a comparison with null lets no row through.
        if (key) {
            Bind(timeName, key->Time);
            Bind(idName, key->Id);
        }
    }

    void Bind(const std::optional<Rows> &rows) {
        if (rows) {
            Bind(":FirstRow", rows->First);
            Bind(":LastRow", rows->Last);
        }
    }
    // Ends the statement's read, and with it the lock it holds.
    void Reset() { sqlite3_reset(statement_); }

    bool Step() {
        // A lock held by another program shows up here as an error once the busy timeout has run
        // out.
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            Fail(rc);
        return false;
    }

    std::int64_t Integer(int column) const { return sqlite3_column_int64(statement_, column); }
    // The value as UTF-8 text, as stored.
    std::string Text(int column) const {
        // The text has to be fetched before its length: sqlite3_column_bytes then counts the bytes
        // of the UTF-8 form. A null value gives a null pointer and so an empty string.
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement_, column));
        return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                    : std::string();
    }
    std::string Gbk(int column) const { return gbk::FromUtf8(Text(column)); }
    std::string Time(int column) const {
        // SQLite stores a type per value and not per column, so one column may hold ISO texts in
        // some rows and day numbers in others.
        switch (sqlite3_column_type(statement_, column)) {
        case SQLITE_NULL:
            return {};
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            return record_view::ShownTime(sqlite3_column_double(statement_, column));
        default:
            return record_view::ShownTime(Text(column));
        }
    }

private:
    void Check(int rc) {
        if (rc != SQLITE_OK)
            Fail(rc);
    }
    [[noreturn]] void Fail(int code) {
        // The connection's extended code is preferred as the more exact one; the given code serves
        // when the connection reports none.
        throw EReadError(gbk::FromUtf8(sqlite3_errmsg(db_)),
                         sqlite3_extended_errcode(db_) ? sqlite3_extended_errcode(db_) : code);
    }

    sqlite3 *db_;
    sqlite3_stmt *statement_ = nullptr;
};

// At least 1: a slice of no rows would leave WalkTable at the same place for ever, and SliceEnd
// with a negative offset.
TSqliteCardRecordReader::TSqliteCardRecordReader(std::string databaseFile, int sliceRows)
    : databaseFile_(std::move(databaseFile)), sliceRows_(sliceRows < 1 ? 1 : sliceRows),
      tableSliceRows_(sliceRows_) {}

TSqliteCardRecordReader::~TSqliteCardRecordReader() {
    Close();
}

void TSqliteCardRecordReader::Close() {
    // A null db_ is what makes the next EnsureOpen open the file anew.
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

// On return db_ is open and the index flags are fresh; otherwise it throws. A connection opened
// here is stored in db_ only after the probe has succeeded, so a failed opening leaves db_ null
// and the next search tries again.
void TSqliteCardRecordReader::EnsureOpen() {
    if (db_) {
        // A file deleted or replaced under the open connection: read the one now at the name.
        int moved = 0;
        if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
            Close();
    }
    if (db_) {
        ReadSchema();
        return;
    }
    const std::string name = "Cannot open database \"" + gbk::FromUtf8(databaseFile_) + "\": ";
    // SQLite takes an empty name for a private temporary database.
    if (databaseFile_.empty())
        throw EReadError(name + "no file name", SQLITE_CANTOPEN);

    sqlite3 *db = nullptr;
    // Read-only also means that a missing file is an error and is not created empty.
    int rc = sqlite3_open_v2(databaseFile_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        // Opening alone does not read the file. This first query does, so that a file which is no
        // database is reported here, with its name in the message.
        rc = sqlite3_exec(db, "select 1 from sqlite_master limit 1", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        // Copied before the close below, which frees the connection that owns the message. SQLite
        // can fail without giving a connection; the text then comes from the code.
        const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        const int code = db ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close_v2(db);
        throw EReadError(name + gbk::FromUtf8(message), code);
    }
    db_ = db;
    ReadSchema();
}

void TSqliteCardRecordReader::ReadSchema() {
    // Each search looks again: an index added meanwhile (by the window itself) counts at once.
    // An index serves when it leads with the column, whatever its name.
    auto leading = [this](const char *column) {
        // seqno 0 is an index's first column: an index on (RoomNo, OpratingTime) serves RoomNo but
        // not OpratingTime. Partial indexes are passed over because they do not cover all rows. A
        // missing table simply gives 0.
        Statement index(db_, "select count(*) from pragma_index_list('T_IssueCardRecord') list, "
                             "pragma_index_info(list.name) info where list.partial = 0 and info.seqno = 0 "
                             "and info.name = :Column collate nocase");
        index.Bind(":Column", std::string(column));
        return index.Step() && index.Integer(0) > 0;
    };
    timeIndex_ = leading("OpratingTime");
    roomIndex_ = leading("RoomNo");
    Statement table(db_, "select count(*) from sqlite_master where type = 'table' and name = "
                         "'T_IssueCardRecord' collate nocase");
    table_ = table.Step() && table.Integer(0) > 0;
}

// To be called only from a catch block, since the bare throw raises the exception being handled.
// The statements of the try block are already destroyed by then, so Close finds none of them open.
// The caller gets the same exception either way; closing only makes the next search open the file
// afresh.
void TSqliteCardRecordReader::Rethrow() {
    try {
        throw;
    } catch (const EReadError &error) {
        if (IsFileError(error.Code))
            Close();
        throw;
    }
}

bool TSqliteCardRecordReader::IndexesMissing() {
    try {
        EnsureOpen();
        // Without the table there is nothing to index: the search says what is wrong.
        return table_ && (!timeIndex_ || !roomIndex_);
    } catch (...) {
        Rethrow();
    }
}

void TSqliteCardRecordReader::Between() {
    // The hook is optional. It runs while no statement is reading, which gives a waiting writer
    // its chance; an exception from it ends the search.
    if (BetweenSlices)
        BetweenSlices();
}

// Goes from the highest rowid down and returns false only when visit does. With rowids 1 to 1000
// and a steady slice of 400 it visits 601 to 1000, 201 to 600 and 1 to 200. Rows added above the
// highest rowid after the start are not visited.
bool TSqliteCardRecordReader::WalkTable(const std::function<bool(const Rows &)> &visit) {
    // Two subqueries: min and max together in one select would read the whole table.
    Statement bounds(db_, "select (select min(rowid) from T_IssueCardRecord), "
                          "(select max(rowid) from T_IssueCardRecord)");
    // An empty table still gives one row, with both values null; null reads as an empty text, and
    // there is nothing to visit.
    if (!bounds.Step() || bounds.Text(0).empty())
        return true;
    const std::int64_t first = bounds.Integer(0);
    std::int64_t last = bounds.Integer(1);
    // bounds lives until the walk ends; without this reset its read would stay open through all
    // the slices and the pauses between them.
    bounds.Reset();
    while (last >= first) {
        const std::int64_t sliceFirst = last - first >= tableSliceRows_ ? last - tableSliceRows_ + 1 : first;
        const auto began = std::chrono::steady_clock::now();
        if (!visit(Rows{sliceFirst, last}))
            return false;
        // The next slice as large as fits the budget: slices of rows cost what their rows cost, and
        // the machine may be busy with other things.
        const auto took = std::chrono::steady_clock::now() - began;
        // Between half the budget and the whole the size stays as it is: a slice that took 0.4 of
        // the budget is doubled and should then take about 0.8. The size is a member, so the next
        // search starts from what this one learnt.
        if (took > kSliceBudget)
            tableSliceRows_ = std::max(64, tableSliceRows_ / 2);
        else if (took < kSliceBudget / 2)
            tableSliceRows_ = std::min(kMaxTableSliceRows, tableSliceRows_ * 2);
        last = sliceFirst - 1;
        if (last >= first)
            Between();
    }
    return true;
}

std::optional<TSqliteCardRecordReader::Key>
TSqliteCardRecordReader::SliceEnd(const TCardRecordFilter &filter, const std::optional<Key> &upper) {
    // Finds the last key of the next slice: the sliceRows_-th row below upper. It counts the rows
    // of the time range before the other conditions, so a slice costs about the same however few
    // rows match. With 250 rows and slices of 100 it gives row 100, then row 200, then nothing,
    // and the last 50 are read without a lower bound.
    Statement end(
        db_, std::string("select OpratingTime, rowid from T_IssueCardRecord where OpratingTime >= :From") +
                 (upper ? "" : " and OpratingTime <= :To") + KeyBounds(upper.has_value(), false) +
                 kNewestFirst + " limit 1 offset :Offset");
    end.Bind(":From", record_view::StoredTime(filter.From));
    end.Bind(":To", record_view::StoredTime(filter.To));
    end.Bind(":UpperTime", ":UpperId", upper);
    end.Bind(":Offset", std::int64_t{sliceRows_ - 1});
    if (!end.Step())
        return std::nullopt;
    return Key{end.Text(0), end.Integer(1)};
}

std::vector<TCardRecord> TSqliteCardRecordReader::Select(const TCardRecordFilter &filter,
                                                         const std::optional<Key> &upper,
                                                         const std::optional<Key> &lower, std::size_t limit,
                                                         const std::optional<Rows> &rows) {
    // The rows come newest first, as the merge in ReadRecords needs them. The statement ends with
    // this function, so no read is left open when the caller pauses.
    Statement select(db_, kRecordColumns +
                              Conditions(filter, upper.has_value(), lower.has_value(), rows.has_value()) +
                              kNewestFirst + " limit :Limit");
    select.Bind(filter);
    select.Bind(rows);
    select.Bind(":UpperTime", ":UpperId", upper);
    select.Bind(":LowerTime", ":LowerId", lower);
    select.Bind(":Limit", static_cast<std::int64_t>(limit));
    std::vector<TCardRecord> records;
    while (select.Step()) {
        TCardRecord record;
        record.Id = select.Integer(0);
        // Time comes before Text on this column: Text may convert a number in place, after which
        // sqlite3_column_type is undefined.
        record.OpratingTime = select.Time(1);
        record.SortKey = select.Text(1);
        record.RoomNo = select.Gbk(2);
        record.CardNo = select.Gbk(3);
        record.GuestName = select.Gbk(4);
        record.CheckInTime = select.Time(5);
        record.CheckOutTime = select.Time(6);
        record.IsCopy = select.Integer(7) != 0;
        record.LastCheckInTime = select.Time(8);
        record.RegisterId = select.Gbk(9);
        records.push_back(std::move(record));
    }
    return records;
}

TCardRecordCount TSqliteCardRecordReader::Count(const TCardRecordFilter &filter,
                                                const std::optional<Key> &upper,
                                                const std::optional<Key> &lower,
                                                const std::optional<Rows> &rows) {
    // total gives 0 where sum would give null for a slice without matches; the comparison counts 1
    // for a failed record and 0 for others.
    Statement count(db_, "select count(*), total(CardNo = '0') from T_IssueCardRecord" +
                             Conditions(filter, upper.has_value(), lower.has_value(), rows.has_value()));
    count.Bind(filter);
    count.Bind(rows);
    count.Bind(":UpperTime", ":UpperId", upper);
    count.Bind(":LowerTime", ":LowerId", lower);
    // An aggregate without group by always has one row, so the result needs no check; an error
    // throws.
    count.Step();
    return {count.Integer(0), count.Integer(1)};
}

namespace {

// Newest first: the order of a search.
bool Newer(const TCardRecord &a, const TCardRecord &b) {
    // std::merge needs both lists sorted by this very order, so it has to agree with kNewestFirst.
    return a.SortKey != b.SortKey ? a.SortKey > b.SortKey : a.Id > b.Id;
}

} // namespace

std::vector<TCardRecord> TSqliteCardRecordReader::ReadRecords(const TCardRecordFilter &filter,
                                                              const TCardRecord *after, std::size_t limit) {
    try {
        EnsureOpen();
        std::optional<Key> upper;
        // after must come from a search with the same filter: its key replaces the condition on
        // To, so a later row would widen the range.
        if (after)
            upper = Key{after->SortKey, after->Id};
        std::vector<TCardRecord> records;
        // rowid order says nothing about time, so without the index the whole table is walked for
        // every page; with it, reading stops once the page is full.
        if (!timeIndex_) {
            // Each slice of the table gives its newest; the newest of those are the page.
            WalkTable([&](const Rows &rows) {
                // A slice is asked for a full page, since all the newest rows may lie in it.
                std::vector<TCardRecord> slice = Select(filter, upper, std::nullopt, limit, rows);
                if (slice.empty())
                    return true;
                std::vector<TCardRecord> merged;
                merged.reserve(std::min(limit, records.size() + slice.size()));
                std::merge(std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()),
                           std::make_move_iterator(slice.begin()), std::make_move_iterator(slice.end()),
                           std::back_inserter(merged), Newer);
                // With a limit of 3, times 9, 5, 4 merged with 8, 6, 2 give 9, 8, 6; what is cut
                // off cannot belong to the page, as later slices only add rows.
                if (merged.size() > limit)
                    merged.resize(limit);
                records = std::move(merged);
                return true;
            });
            return records;
        }
        while (records.size() < limit) {
            const std::optional<Key> lower = SliceEnd(filter, upper);
            for (TCardRecord &record : Select(filter, upper, lower, limit - records.size()))
                records.push_back(std::move(record));
            // No lower key means that the slice just read reached the start of the range.
            if (!lower)
                break;
            upper = lower;
            Between();
        }
        return records;
    } catch (...) {
        Rethrow();
    }
}

std::optional<TCardRecordCount> TSqliteCardRecordReader::CountRecords(const TCardRecordFilter &filter,
                                                                      const std::function<bool()> &stop) {
    // stop is asked before each slice, and a stopped count gives no partial figures. The slices
    // are separate reads and not one snapshot: a record added above the current bound meanwhile is
    // left out.
    try {
        EnsureOpen();
        TCardRecordCount total;
        auto add = [&total](const TCardRecordCount &slice) {
            total.Total += slice.Total;
            total.Failed += slice.Failed;
        };
        if (!timeIndex_) {
            if (!WalkTable([&](const Rows &rows) {
                    if (stop())
                        return false;
                    add(Count(filter, std::nullopt, std::nullopt, rows));
                    return true;
                }))
                return std::nullopt;
            return total;
        }
        std::optional<Key> upper;
        for (;;) {
            if (stop())
                return std::nullopt;
            const std::optional<Key> lower = SliceEnd(filter, upper);
            add(Count(filter, upper, lower));
            if (!lower)
                return total;
            upper = lower;
            Between();
        }
    } catch (...) {
        Rethrow();
    }
}

std::vector<TRoomRecord> TSqliteCardRecordReader::ReadRooms(const TCardRecordFilter &filter,
                                                            const TRoomRecord *after, std::size_t limit) {
    try {
        EnsureOpen();
        // Read in one statement without slices or pauses. Only the room part of the filter
        // applies, and the order is upwards by RoomNo, with rowid settling equal keys, so the next
        // page lies above the last row.
        std::string sql = "select rowid, RoomNo, LastCheckInTime from T_Room where RoomNo is not null";
        sql += RoomCondition(filter);
        if (after)
            sql += " and (RoomNo, rowid) > (:AfterRoom, :AfterId)";
        Statement select(db_, sql + " order by RoomNo, rowid limit :Limit");
        select.Bind(":RoomNo", gbk::ToUtf8(filter.RoomText()));
        if (after) {
            select.Bind(":AfterRoom", after->SortKey);
            select.Bind(":AfterId", after->Id);
        }
        select.Bind(":Limit", static_cast<std::int64_t>(limit));
        std::vector<TRoomRecord> rooms;
        while (select.Step())
            rooms.push_back({select.Integer(0), select.Gbk(1), select.Time(2), select.Text(1)});
        return rooms;
    } catch (...) {
        Rethrow();
    }
}
