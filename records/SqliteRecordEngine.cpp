/*
 * Carries out the record store's operations on an SQLite file through one connection and one
 * current statement. An operation drops the old statement, checks that the connection still
 * belongs to the file, then prepares, binds by name, steps and closes. On an exception Rethrow
 * clears up, and drops the connection when the file itself is in doubt, so that the next operation
 * opens it anew. Texts are GBK outside and UTF-8 in the database. Statement and connection are
 * shared without a lock here, so two operations must not run on one engine at once.
 */
#include "SqliteRecordEngine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "Errors.h"
#include "GbkText.h"

namespace {

// Keeps SQLite's result code beside the message, because Rethrow decides from it whether to drop
// the connection.
class EDatabaseError : public std::runtime_error {
public:
    EDatabaseError(const std::string &message, int code) : std::runtime_error(message), Code(code) {}
    int Code;
};

// Errors after which the open connection may no longer stand for the file on disk; the next
// operation opens it again.
bool IsFileError(int code) {
    // With extended codes on, the low byte is the primary code: SQLITE_IOERR_READ is 266, and 266
    // & 0xff = 10, which is SQLITE_IOERR.
    switch (code & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
        return true;
    default:
        return false;
    }
}

// Stored as "yyyy-mm-dd hh:nn:ss.zzz": exact to the millisecond and readable in the sqlite3 shell.
// Throws for a value outside years 1 to 9999.
std::string DateTimeToText(TDateTime value) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", value);
}

// Empty means no time. A number is taken as days as it stands; a column declared TEXT turns a
// number written by another tool into its decimal text, so such a text counts as a number too.
// Anything outside years 1 to 9999 is an error, like text that is no date-time.
TDateTime ReadDateTime(sqlite3_stmt *statement, int column) {
    // The type is asked first, because sqlite3_column_text may convert the value and the type
    // reported afterwards is undefined.
    const int type = sqlite3_column_type(statement, column);
    if (type == SQLITE_NULL)
        return 0;
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT && type != SQLITE_TEXT)
        throw EConvertError("LastCheckInTime holds no date-time");
    TDateTime value = type == SQLITE_TEXT ? 0 : sqlite3_column_double(statement, column);
    const auto *raw = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    std::string text(raw ? raw : "");
    if (type == SQLITE_TEXT) {
        const auto first = text.find_first_not_of(" \t");
        if (first == std::string::npos)
            return 0;
        text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
        if (TryIsoTextToDateTime(text, value))
            return value;
        // from_chars follows no locale; a '+' sign is the only thing it lacks of a C number.
        const char *begin = text.data() + (text.front() == '+' ? 1 : 0);
        const char *end = text.data() + text.size();
        // Text such as 45000.5 becomes that number of days. 45000x stops before the end and is
        // made NaN, which is no moment, so it goes on to the range check instead of passing as
        // 45000.
        const auto [stop, error] = std::from_chars(begin, end, value);
        if (error != std::errc() || stop != end)
            value = std::nan("");
    }
    TDateTimeParts parts;
    if (TryDecodeDateTime(value, parts))
        return value;
    throw EConvertError("'" + gbk::FromUtf8(text) + "' is not a valid date and time");
}

// Parameters are found by name, colon included. SQLite numbers them from 1, so 0 means that the
// statement has no such name. SQLITE_RANGE is no file error, so the connection stays open.
int ParameterIndex(sqlite3_stmt *query, const char *name) {
    const int index = sqlite3_bind_parameter_index(query, name);
    if (index == 0)
        throw EDatabaseError(std::string("Parameter ") + name + " not found", SQLITE_RANGE);
    return index;
}

} // namespace

TSqliteRecordEngine::TSqliteRecordEngine(std::string databaseFile, std::chrono::milliseconds busyTimeout)
    : DatabaseFile(std::move(databaseFile)), busyTimeout_(busyTimeout) {}

TSqliteRecordEngine::~TSqliteRecordEngine() {
    CloseQuery();
    CloseConnection();
}

void TSqliteRecordEngine::Open() {
    CloseQuery();
    CloseConnection();
    const std::string name = "Cannot open database \"" + gbk::FromUtf8(DatabaseFile) + "\": ";
    // SQLite takes an empty name for a private temporary database.
    if (DatabaseFile.empty())
        throw EDatabaseError(name + "no file name", SQLITE_CANTOPEN);

    sqlite3 *db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new, empty database.
    int rc = sqlite3_open_v2(DatabaseFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(db, 1);
        // SQLite keeps this pointer to the engine, so the engine must stay at its address while
        // the connection is open.
        sqlite3_busy_handler(db, &TSqliteRecordEngine::OnBusy, this);
        // SQLite reads the file only at the first statement; read it now so that a file that is
        // no database shows at start-up.
        rc = sqlite3_exec(db, "select 1 from sqlite_master limit 1", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        // Even a failed open usually yields a handle that has to be closed. The message belongs to
        // that handle, so text and code are taken first. Closing a null handle does nothing.
        const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        const int code = db ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close_v2(db);
        throw EDatabaseError(name + gbk::FromUtf8(message), code);
    }
    Connection = db;
}

int TSqliteRecordEngine::OnBusy(void *self, int count) {
    return static_cast<TSqliteRecordEngine *>(self)->WaitWhileBusy(count);
}

// SQLite calls this when it meets a lock; count is the number of calls already made for the same
// lock. 1 means try again, 0 gives up with a busy error.
int TSqliteRecordEngine::WaitWhileBusy(int count) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    if (count == 0) {
        busySince_ = now;
        hurriedUntil_.reset();
    }
    auto deadline = busySince_ + busyTimeout_;
    // The shorter limit runs from the first call that finds the engine hurried, not from the start
    // of the wait, and it can only bring the deadline forward.
    if (Hurried()) {
        if (!hurriedUntil_)
            hurriedUntil_ = now + kHurriedWait;
        deadline = std::min(deadline, *hurriedUntil_);
    }
    if (now >= deadline)
        return 0;
    // Short naps first, as SQLite's own handler takes them; never so long that the stop goes unseen.
    static constexpr int kNapsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50};
    // The listed naps add up to 228 ms; after them each is 100 ms. A nap is cut to the time left:
    // with a limit of 300 ms the twelfth is about 72 ms.
    const int napMs = static_cast<std::size_t>(count) < std::size(kNapsMs) ? kNapsMs[count] : 100;
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(napMs), deadline - now));
    return 1;
}

void TSqliteRecordEngine::EnsureConnection() {
    if (Connection) {
        // A file deleted or replaced under the open connection would swallow every later write.
        int moved = 0;
        if (sqlite3_file_control(Connection, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
            CloseConnection();
    }
    if (!Connection)
        Open();
}

void TSqliteRecordEngine::CloseConnection() {
    if (Connection) {
        sqlite3_close_v2(Connection);
        Connection = nullptr;
    }
}

// An unfinished select keeps its read lock on the file, so operations close their statement as
// soon as they have the answer. The result of finalize is ignored: it repeats an error that Step
// has already reported.
void TSqliteRecordEngine::CloseQuery() {
    if (Query) {
        sqlite3_finalize(Query);
        Query = nullptr;
    }
}

// The message is that of the latest call on Connection, so nothing else may be called on it before
// Fail.
void TSqliteRecordEngine::Fail(int code) {
    throw EDatabaseError(gbk::FromUtf8(sqlite3_errmsg(Connection)), code);
}

void TSqliteRecordEngine::Prepare(const char *sql) {
    CloseQuery();
    const int rc = sqlite3_prepare_v2(Connection, sql, -1, &Query, nullptr);
    if (rc != SQLITE_OK)
        Fail(rc);
}

void TSqliteRecordEngine::BindText(const char *name, const std::string &value) {
    const std::string utf8 = gbk::ToUtf8(value);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, as utf8 is gone before Step runs.
    const int rc = sqlite3_bind_text(Query, ParameterIndex(Query, name), utf8.data(),
                                     static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        Fail(rc);
}

void TSqliteRecordEngine::BindInteger(const char *name, std::int32_t value) {
    const int rc = sqlite3_bind_int(Query, ParameterIndex(Query, name), value);
    if (rc != SQLITE_OK)
        Fail(rc);
}

void TSqliteRecordEngine::BindDateTime(const char *name, TDateTime value) {
    const std::string text = DateTimeToText(value);
    const int rc = sqlite3_bind_text(Query, ParameterIndex(Query, name), text.data(),
                                     static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        Fail(rc);
}

// True means that a row is ready to read, false that the statement has finished. The inserts and
// updates here are complete after one call.
bool TSqliteRecordEngine::Step() {
    const int rc = sqlite3_step(Query);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE)
        Fail(rc);
    return false;
}

void TSqliteRecordEngine::Execute(const char *sql) {
    const int rc = sqlite3_exec(Connection, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        Fail(rc);
}

void TSqliteRecordEngine::RollBack() {
    // SQLite ends the transaction itself after some errors; autocommit is then on again and
    // nothing is left to roll back. A failing rollback is ignored, so that the first error is the
    // one reported.
    if (Connection && sqlite3_get_autocommit(Connection) == 0)
        sqlite3_exec(Connection, "rollback", nullptr, nullptr, nullptr);
}

// Must be called inside a catch block, since the bare throw takes up the exception being handled.
// Other exceptions, such as EConvertError, pass through and leave the connection open.
void TSqliteRecordEngine::Rethrow() {
    CloseQuery();
    try {
        throw;
    } catch (const EDatabaseError &error) {
        if (IsFileError(error.Code))
            CloseConnection();
        throw;
    }
}

TDateTime TSqliteRecordEngine::SelectLastCheckInTime(const std::string &RoomNo) {
    try {
        CloseQuery();
        EnsureConnection();
        Prepare("select LastCheckInTime from T_Room where RoomNo=:RoomNo");
        BindText(":RoomNo", RoomNo);
        TDateTime result = 0;
        // A room without a row and a row without a time both give 0.
        if (Step())
            result = ReadDateTime(Query, 0);
        CloseQuery();
        return result;
    } catch (...) {
        Rethrow();
    }
}

std::int64_t TSqliteRecordEngine::UpdateLastCheckInTime(const std::string &RoomNo,
                                                        TDateTime LastCheckInTime) {
    try {
        CloseQuery();
        EnsureConnection();
        Prepare("update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo");
        BindDateTime(":LastCheckInTime", LastCheckInTime);
        BindText(":RoomNo", RoomNo);
        Step();
        // Counts the rows matched, even if their time was already the same; 0 means that the room
        // has no row.
        const std::int64_t changed = sqlite3_changes64(Connection);
        CloseQuery();
        return changed;
    } catch (...) {
        Rethrow();
    }
}

void TSqliteRecordEngine::InsertRoom(const std::string &RoomNo, TDateTime LastCheckInTime) {
    try {
        CloseQuery();
        EnsureConnection();
        Prepare("insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)");
        BindText(":RoomNo", RoomNo);
        BindDateTime(":LastCheckInTime", LastCheckInTime);
        Step();
        CloseQuery();
    } catch (...) {
        Rethrow();
    }
}

// One binding serves the insert and the search, so both write a value the same way. A statement
// must name all ten parameters, or ParameterIndex throws.
void TSqliteRecordEngine::BindRecord(const std::string &RegisterId, const std::string &CardNo,
                                     const std::string &RoomNo, std::int32_t CardType,
                                     TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
                                     bool IsCopy, const std::string &GuestName, TDateTime OpratingTime) {
    BindText(":RegisterId", RegisterId);
    BindText(":CardNo", CardNo);
    BindText(":RoomNo", RoomNo);
    BindInteger(":CardType", CardType);
    BindDateTime(":LastCheckInTime", LastCheckInTime);
    BindDateTime(":CheckInTime", CheckInTime);
    BindDateTime(":CheckOutTime", CheckOutTime);
    BindInteger(":IsCopy", IsCopy ? 1 : 0);
    BindText(":GuestName", GuestName);
    BindDateTime(":OpratingTime", OpratingTime);
}

void TSqliteRecordEngine::InsertIssueCardRecord(const std::string &RegisterId, const std::string &CardNo,
                                                const std::string &RoomNo, std::int32_t CardType,
                                                TDateTime LastCheckInTime, TDateTime CheckInTime,
                                                TDateTime CheckOutTime, bool IsCopy,
                                                const std::string &GuestName, TDateTime OpratingTime) {
    try {
        CloseQuery();
        EnsureConnection();
        Prepare("insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
                " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, :CheckInTime, "
                ":CheckOutTime, :IsCopy, :GuestName, :OpratingTime)");
        BindRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, IsCopy,
                   GuestName, OpratingTime);
        Step();
        CloseQuery();
    } catch (...) {
        Rethrow();
    }
}

bool TSqliteRecordEngine::IssueCardRecordExists(const std::string &RegisterId, const std::string &CardNo,
                                                const std::string &RoomNo, std::int32_t CardType,
                                                TDateTime LastCheckInTime, TDateTime CheckInTime,
                                                TDateTime CheckOutTime, bool IsCopy,
                                                const std::string &GuestName, TDateTime OpratingTime) {
    try {
        CloseQuery();
        EnsureConnection();
        // Times are compared as text, so the match is exact to the millisecond; the same moment
        // stored in another form is not found.
        Prepare("select 1 from T_IssueCardRecord where RegisterId is :RegisterId and CardNo is :CardNo and "
                "RoomNo is :RoomNo and CardType is :CardType and LastCheckInTime is :LastCheckInTime and "
                "CheckInTime is :CheckInTime and CheckOutTime is :CheckOutTime and IsCopy is :IsCopy and "
                "GuestName is :GuestName and OpratingTime is :OpratingTime limit 1");
        BindRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, IsCopy,
                   GuestName, OpratingTime);
        const bool found = Step();
        CloseQuery();
        return found;
    } catch (...) {
        Rethrow();
    }
}

// An immediate transaction takes the write lock at once, so any wait for another writer comes
// before the read and not between it and the change. A room may have several rows, and each older
// one is updated. With 45000.25 stored, 45000.5 gives Updated, while 45000.25 again gives
// KeptNewer.
TRecordEngine::TRoomTimeResult TSqliteRecordEngine::StoreRoomTimeIfNewer(const std::string &RoomNo,
                                                                         TDateTime LastCheckInTime) {
    try {
        CloseQuery();
        EnsureConnection();
        // Nothing may come between the look at the stored times and the change.
        Execute("begin immediate");
        Prepare("select rowid, LastCheckInTime from T_Room where RoomNo=:RoomNo");
        BindText(":RoomNo", RoomNo);
        bool found = false;
        // Row ids are gathered first because there is a single Query: preparing an update inside
        // the loop would finalize the select being stepped.
        std::vector<sqlite3_int64> older;
        while (Step()) {
            found = true;
            TDateTime stored = 0;
            try {
                stored = ReadDateTime(Query, 1);
            } catch (const EConvertError &) {
                stored = 0; // no date-time: nothing newer to keep
            }
            if (stored == 0 || stored < LastCheckInTime)
                older.push_back(sqlite3_column_int64(Query, 0));
        }
        TRoomTimeResult result = TRoomTimeResult::KeptNewer;
        if (!found) {
            Prepare("insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)");
            BindText(":RoomNo", RoomNo);
            BindDateTime(":LastCheckInTime", LastCheckInTime);
            Step();
            result = TRoomTimeResult::Inserted;
        }
        for (const sqlite3_int64 row : older) {
            Prepare("update T_Room set LastCheckInTime=:LastCheckInTime where rowid=:Row");
            BindDateTime(":LastCheckInTime", LastCheckInTime);
            const int rc = sqlite3_bind_int64(Query, ParameterIndex(Query, ":Row"), row);
            if (rc != SQLITE_OK)
                Fail(rc);
            Step();
            result = TRoomTimeResult::Updated;
        }
        CloseQuery();
        Execute("commit");
        return result;
    } catch (...) {
        // The rollback comes before Rethrow, which may close the connection it needs.
        CloseQuery();
        RollBack();
        Rethrow();
    }
}

// The probe shares only the file name. It opens a connection of its own, with kProbeWait as the
// busy limit, and so leaves this engine's statement and connection alone.
std::unique_ptr<TRecordEngine> TSqliteRecordEngine::Prober() const {
    return std::make_unique<TSqliteRecordEngine>(DatabaseFile, kProbeWait);
}
