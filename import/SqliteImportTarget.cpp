/*
 * Writes the import into a SQLite store inside one transaction on the record engine's connection.
 * Begin takes the write lock, the readers report stored rooms and record keys, and the add and
 * update methods bind values to prepared statements. Stored values may have several forms, so two
 * helpers bring them to the forms that KeyOf uses before a key is built. The nested Statement
 * class owns a prepared statement and turns SQLite errors into exceptions; Rollback, also run by
 * the destructor, ends a transaction that was not committed.
 */
#include "SqliteImportTarget.h"

#include <charconv>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <sqlite3.h>

#include "GbkText.h"
#include "SqliteRecordEngine.h"

namespace access_import {

namespace {

// A stored time as the program reads it: the text form, or a number of days; anything else counts
// as no time (it is older than any time the file brings).
std::optional<TDateTime> StoredTime(sqlite3_stmt *statement, int column) {
    const int type = sqlite3_column_type(statement, column);
    TDateTime value = 0;
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        value = sqlite3_column_double(statement, column);
    } else if (type == SQLITE_TEXT) {
        std::string_view text(reinterpret_cast<const char *>(sqlite3_column_text(statement, column)),
                              static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
        // Blanks around the text are ignored; a text of nothing but blanks counts as no time.
        const auto first = text.find_first_not_of(" \t");
        if (first == std::string_view::npos)
            return std::nullopt;
        text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
        // The date form is tried first, then a plain number of days. The number must use up the
        // whole text: "45000.5" gives 45000.5, while "45000x" gives no time.
        if (!TryIsoTextToDateTime(text, value)) {
            const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc() || stop != text.data() + text.size())
                return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    // Decoding serves only as a range check, so that a number which is no valid date-time does not
    // reach the caller; the parts are not used.
    TDateTimeParts parts;
    if (!TryDecodeDateTime(value, parts))
        return std::nullopt;
    return value;
}

// A stored value in the form a key is made of: texts as they are, date-times in their stored text
// form (whatever form another tool left them in), numbers in decimal.
std::optional<std::string> StoredKeyText(sqlite3_stmt *statement, int column, bool dateTime) {
    // The type is asked for before any value is fetched, because SQLite leaves it undefined after
    // a fetch has converted the value.
    const int type = sqlite3_column_type(statement, column);
    if (type == SQLITE_NULL)
        return std::nullopt;
    // A date-time that cannot be read falls through and enters the key as it is stored. A text
    // such as "unknown" thus stays distinct from null and from other unreadable texts.
    if (dateTime) {
        if (const auto time = StoredTime(statement, column))
            return StoredDateTime(*time);
    }
    if (type == SQLITE_INTEGER)
        return std::to_string(sqlite3_column_int64(statement, column));
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

} // namespace

// Owns one prepared statement: bind values, then call Step for each row, or Run for a statement
// without rows. It must be destroyed before its connection is closed.
class TSqliteImportTarget::Statement {
public:
    Statement(sqlite3 *db, const char *sql) : db_(db) {
        // When the constructor throws, the destructor does not run; nothing leaks, because SQLite
        // leaves the pointer null if preparing fails.
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
            Fail();
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    sqlite3_stmt *Get() { return statement_; }
    // SQLITE_TRANSIENT makes SQLite copy the bytes. Callers pass temporaries, such as the result
    // of gbk::ToUtf8, that are gone before the statement runs.
    void Text(int index, const std::string &utf8) {
        Check(sqlite3_bind_text(statement_, index, utf8.data(), static_cast<int>(utf8.size()),
                                SQLITE_TRANSIENT));
    }
    void OptionalText(int index, const std::optional<std::string> &utf8) {
        if (utf8)
            Text(index, *utf8);
        else
            Check(sqlite3_bind_null(statement_, index));
    }
    void Integer(int index, std::optional<std::int64_t> value) {
        if (value)
            Check(sqlite3_bind_int64(statement_, index, *value));
        else
            Check(sqlite3_bind_null(statement_, index));
    }
    void Time(int index, std::optional<TDateTime> value) {
        OptionalText(index, value ? std::optional<std::string>(StoredDateTime(*value)) : std::nullopt);
    }
    // Returns true while a row is ready to read and false at the end; any other result, a busy
    // database included, throws.
    bool Step() {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            Fail();
        return false;
    }
    // Runs a statement that returns no rows and makes it ready for the next values.
    void Run() {
        Step();
        // A statement that has been stepped must be reset before SQLite accepts new bindings.
        // Resetting keeps the old values, so they are cleared separately.
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

private:
    void Check(int rc) {
        if (rc != SQLITE_OK)
            Fail();
    }
    // Reads the connection's latest error, so it has to be called before another SQLite call
    // replaces that text.
    [[noreturn]] void Fail() { throw std::runtime_error(sqlite3_errmsg(db_)); }
    sqlite3 *db_;
    sqlite3_stmt *statement_ = nullptr;
};

TSqliteImportTarget::TSqliteImportTarget(const std::string &databaseFile) : databaseFile_(databaseFile) {}

TSqliteImportTarget::~TSqliteImportTarget() {
    // The kept insert statement must be finalised while the connection is open; engine_ is
    // destroyed only after this body has run.
    insertRecord_.reset();
    Rollback();
}

void TSqliteImportTarget::Begin() {
    engine_ = std::make_unique<TSqliteRecordEngine>(databaseFile_);
    try {
        // Only the engine's own errors are converted from GBK; those thrown by Statement come from
        // SQLite and are UTF-8 already.
        engine_->Open();
    } catch (const std::exception &error) {
        throw std::runtime_error(gbk::ToUtf8(error.what()));
    }
    // "immediate" takes the write lock now, not at the first insert. No other connection can
    // change the store between the reads and the writes, and a store locked by another writer
    // fails here, before any work.
    Statement(engine_->Connection, "begin immediate").Run();
}

void TSqliteImportTarget::ReadRooms(
    const std::function<void(const std::string &, std::optional<TDateTime>)> &room) {
    Statement select(engine_->Connection, "select RoomNo, LastCheckInTime from T_Room");
    while (select.Step()) {
        // SQLite returns a null pointer for a null RoomNo, from which no std::string can be built;
        // it is passed on as an empty text.
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(select.Get(), 0));
        room(text ? text : "", StoredTime(select.Get(), 1));
    }
}

void TSqliteImportTarget::ReadRecordKeys(const std::function<void(const TRecordKey &)> &key) {
    Statement select(engine_->Connection,
                     "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                     "CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord");
    // Runs parallel to the select list: columns 4, 5, 6 and 9 are the date-times. A change to the
    // list must be made here, in the IsCopy test on column 7 and in KeyOf.
    static constexpr bool kDateTime[] = {false, false, false, false, true, true, true, false, false, true};
    while (select.Step()) {
        TRecordKeyBuilder builder;
        for (int column = 0; column < 10; ++column) {
            // IsCopy: any number but 0 is the flag set.
            if (column == 7 && sqlite3_column_type(select.Get(), column) == SQLITE_INTEGER)
                builder.Add(std::string(sqlite3_column_int64(select.Get(), column) != 0 ? "1" : "0"));
            else
                builder.Add(StoredKeyText(select.Get(), column, kDateTime[column]));
        }
        key(builder.Key());
    }
}

void TSqliteImportTarget::AddRoom(const std::string &roomNoUtf8, std::optional<TDateTime> lastCheckInTime) {
    Statement insert(engine_->Connection, "insert into T_Room(RoomNo, LastCheckInTime) values(?1, ?2)");
    insert.Text(1, roomNoUtf8);
    insert.Time(2, lastCheckInTime);
    insert.Run();
}

void TSqliteImportTarget::UpdateRoom(const std::string &roomNoUtf8, TDateTime lastCheckInTime) {
    // No time is compared here, unlike in the PostgreSQL target: the write lock keeps other
    // connections from storing a later one meanwhile.
    Statement update(engine_->Connection, "update T_Room set LastCheckInTime=?1 where RoomNo=?2");
    update.Time(1, lastCheckInTime);
    update.Text(2, roomNoUtf8);
    update.Run();
}

void TSqliteImportTarget::AddRecord(const TImportedRecord &record) {
    // Prepared at the first record and reused for the following ones, which saves parsing the SQL
    // again for every row.
    if (!insertRecord_) {
        insertRecord_ = std::make_unique<Statement>(
            engine_->Connection,
            "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
            "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) "
            "values(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    }
    Statement &insert = *insertRecord_;
    insert.Text(1, gbk::ToUtf8(record.RegisterId));
    insert.Text(2, gbk::ToUtf8(record.CardNo));
    insert.Text(3, gbk::ToUtf8(record.RoomNo));
    insert.Integer(4, record.CardType);
    insert.Time(5, record.LastCheckInTime);
    insert.Time(6, record.CheckInTime);
    insert.Time(7, record.CheckOutTime);
    // Stored as 1 or 0, which ReadRecordKeys turns into the same "1" or "0" that KeyOf uses, so a
    // later import recognises the row.
    insert.Integer(8, record.IsCopy ? std::optional<std::int64_t>(*record.IsCopy ? 1 : 0) : std::nullopt);
    insert.Text(9, gbk::ToUtf8(record.GuestName));
    insert.Time(10, record.OpratingTime);
    insert.Run();
}

void TSqliteImportTarget::Commit() {
    // Finalised first, so that no statement of the import is left on the connection when the
    // transaction ends. If the commit then fails because the store is busy, the transaction stays
    // open for Rollback to end.
    insertRecord_.reset();
    Statement(engine_->Connection, "commit").Run();
}

void TSqliteImportTarget::Rollback() noexcept {
    insertRecord_.reset();
    // Autocommit is 0 only inside a transaction. After a commit, or when SQLite has already rolled
    // back by itself, nothing is sent, so repeated calls do no harm.
    if (engine_ && engine_->Connection && sqlite3_get_autocommit(engine_->Connection) == 0)
        sqlite3_exec(engine_->Connection, "rollback", nullptr, nullptr, nullptr);
}

} // namespace access_import
