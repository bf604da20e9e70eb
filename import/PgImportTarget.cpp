/*
 * Writes the import into PostgreSQL inside one transaction on the record engine's connection.
 * Begin opens the engine and the transaction; the readers then report the stored rooms and record
 * keys, and rooms are written statement by statement. Records instead gather in a text buffer that
 * Flush sends by COPY, when a batch is full and once more in Commit. Until Commit succeeds,
 * Rollback, which the destructor also calls, drops the buffer and undoes what was sent.
 */
#include "PgImportTarget.h"

#include <stdexcept>

#include <libpq-fe.h>

#include "GbkText.h"
#include "PgRecordEngine.h"

namespace access_import {

namespace {

// Records go to the server in COPY batches of this many: few round trips, and no statement that
// runs for long.
constexpr std::size_t kCopyBatch = 20000;
// A statement of the import may run longer than a card's (a million keys are read); a server that
// stops answering still ends it.
constexpr const char *kSessionOptions = "-c statement_timeout=300000";

// Appends one value in COPY's text form, where a raw tab ends a field and a raw newline ends a
// row, so both must be escaped inside a value. Backslash is escaped as well: a text that really
// reads \N goes out as \\N and is not taken for null.
void CopyField(std::string &out, const std::optional<std::string> &value) {
    if (!value) {
        out += "\\N";
        return;
    }
    for (const char c : *value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
}

std::optional<std::string> Time(const std::optional<TDateTime> &value) {
    if (!value)
        return std::nullopt;
    return StoredDateTime(*value);
}

std::optional<std::string> Value(PGresult *result, int row, int column) {
    if (PQgetisnull(result, row, column))
        return std::nullopt;
    return std::string(PQgetvalue(result, row, column),
                       static_cast<std::size_t>(PQgetlength(result, row, column)));
}

} // namespace

TPgImportTarget::TPgImportTarget(const std::string &connectionString) : connectionString_(connectionString) {}

TPgImportTarget::~TPgImportTarget() {
    Rollback();
}

// The engine's texts are GBK; the import speaks UTF-8.
void TPgImportTarget::ResultDeleter::operator()(PGresult *result) const {
    PQclear(result);
}

// Statements go on the connection that holds the transaction, never on a new one: a lost session
// must fail the import, not carry on outside the transaction.
TPgImportTarget::Result TPgImportTarget::Run(const char *sql,
                                             const std::vector<std::optional<std::string>> &values) {
    if (connection_ == nullptr || PQstatus(connection_) != CONNECTION_OK)
        throw std::runtime_error("the connection to PostgreSQL was lost");
    // The pointers refer into values, which outlives the call; a null pointer is sent as SQL NULL,
    // while an empty string stays an empty string.
    std::vector<const char *> parameters;
    for (const auto &value : values)
        parameters.push_back(value ? value->c_str() : nullptr);
    Result result(PQexecParams(connection_, sql, static_cast<int>(parameters.size()), nullptr,
                               parameters.data(), nullptr, nullptr, 0));
    // PQresultStatus accepts a null result and reports a fatal error for it, so running out of
    // memory ends up here too; the text then comes from the connection.
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        std::string message = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection_);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
            message.pop_back();
        throw std::runtime_error(message.empty() ? std::string("the statement failed") : message);
    }
    return result;
}

// Runs a step and rethrows its failure as a runtime_error with the text turned from GBK into
// UTF-8. The return type is deduced, so this definition has to stay above the methods that use it.
template <typename F> auto TPgImportTarget::Guarded(F &&step) {
    try {
        return step();
    } catch (const std::exception &error) {
        throw std::runtime_error(gbk::ToUtf8(error.what()));
    }
}

void TPgImportTarget::Begin() {
    engine_ = std::make_unique<TPgRecordEngine>(connectionString_, kSessionOptions);
    Guarded([&] {
        engine_->Open();
        connection_ = engine_->Connection;
        Run("begin", {});
    });
    // Set only after "begin" has succeeded; if opening or "begin" throws, Rollback finds no
    // transaction to end.
    open_ = true;
}

void TPgImportTarget::ReadRooms(
    const std::function<void(const std::string &, std::optional<TDateTime>)> &room) {
    Guarded([&] {
        // Grouping gives one row per room even if the table holds several; max skips nulls, so the
        // time is null only when none of the room's rows has one.
        const auto result = Run("select RoomNo, to_char(max(LastCheckInTime), 'YYYY-MM-DD HH24:MI:SS.MS') "
                                "from T_Room group by RoomNo",
                                {});
        for (int row = 0; row < PQntuples(result.get()); ++row) {
            std::optional<TDateTime> time;
            if (const auto text = Value(result.get(), row, 1)) {
                TDateTime value = 0;
                // A text that does not parse, such as "infinity", leaves the time empty instead of
                // failing the import.
                if (TryIsoTextToDateTime(*text, value))
                    time = value;
            }
            room(PQgetvalue(result.get(), row, 0), time);
        }
    });
}

void TPgImportTarget::ReadRecordKeys(const std::function<void(const TRecordKey &)> &key) {
    Guarded([&] {
        // A cursor: a million rows never sit in memory at once.
        Run("declare import_keys no scroll cursor for select RegisterId, CardNo, RoomNo, "
            "CardType::text, to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI:SS.MS'), "
            "to_char(CheckInTime, 'YYYY-MM-DD HH24:MI:SS.MS'), "
            "to_char(CheckOutTime, 'YYYY-MM-DD HH24:MI:SS.MS'), IsCopy::int::text, GuestName, "
            "to_char(OpratingTime, 'YYYY-MM-DD HH24:MI:SS.MS') from T_IssueCardRecord",
            {});
        // With 25000 rows the fetches bring 10000, 10000, 5000 and 0; the empty one ends the loop.
        // The cursor lives only inside the transaction, so Begin must have run.
        for (;;) {
            const auto result = Run("fetch 10000 from import_keys", {});
            const int rows = PQntuples(result.get());
            for (int row = 0; row < rows; ++row) {
                TRecordKeyBuilder builder;
                for (int column = 0; column < 10; ++column)
                    builder.Add(Value(result.get(), row, column));
                key(builder.Key());
            }
            if (rows == 0)
                break;
        }
        Run("close import_keys", {});
    });
}

void TPgImportTarget::AddRoom(const std::string &roomNoUtf8, std::optional<TDateTime> lastCheckInTime) {
    // Another desk may add the room meanwhile: then the later time stays, as for a room in both.
    Guarded([&] {
        // If the new time is null and the stored one is not, the comparison yields null and the
        // stored time stays.
        Run("insert into T_Room(RoomNo, LastCheckInTime) values($1, $2::timestamp) "
            "on conflict (RoomNo) do update set LastCheckInTime=excluded.LastCheckInTime "
            "where T_Room.LastCheckInTime is null or T_Room.LastCheckInTime < excluded.LastCheckInTime",
            {roomNoUtf8, Time(lastCheckInTime)});
    });
}

void TPgImportTarget::UpdateRoom(const std::string &roomNoUtf8, TDateTime lastCheckInTime) {
    Guarded([&] {
        // The time is compared again in the statement, because another desk may have stored a
        // later one since the rooms were read. Then no row matches, which is not an error.
        Run("update T_Room set LastCheckInTime=$1::timestamp where RoomNo=$2 and "
            "(LastCheckInTime is null or LastCheckInTime < $1::timestamp)",
            {StoredDateTime(lastCheckInTime), roomNoUtf8});
    });
}

void TPgImportTarget::AddRecord(const TImportedRecord &record) {
    // The fields stand in the order of the column list in Flush; the two must change together.
    // IsCopy is "t" or "f" here, as input for a boolean column, not the "1" or "0" of the key.
    const std::optional<std::string> fields[] = {
        gbk::ToUtf8(record.RegisterId),
        gbk::ToUtf8(record.CardNo),
        gbk::ToUtf8(record.RoomNo),
        record.CardType ? std::optional<std::string>(std::to_string(*record.CardType)) : std::nullopt,
        Time(record.LastCheckInTime),
        Time(record.CheckInTime),
        Time(record.CheckOutTime),
        record.IsCopy ? std::optional<std::string>(*record.IsCopy ? "t" : "f") : std::nullopt,
        gbk::ToUtf8(record.GuestName),
        Time(record.OpratingTime)};
    bool first = true;
    for (const auto &field : fields) {
        if (!first)
            copyBuffer_ += '\t';
        first = false;
        CopyField(copyBuffer_, field);
    }
    copyBuffer_ += '\n';
    // With 45000 records, batches go out at 20000 and 40000, and Commit sends the last 5000. Until
    // then buffered records are not visible to a query on the connection.
    if (++copyRows_ >= kCopyBatch)
        Flush();
}

void TPgImportTarget::Flush() {
    if (copyRows_ == 0)
        return;
    PGconn *connection = connection_;
    // Copies the text before throwing, so it may point into a message that belongs to the
    // connection or to a local string.
    auto fail = [&](const char *text) {
        std::string message = text ? text : "";
        while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
            message.pop_back();
        throw std::runtime_error((message.empty() ? std::string("the copy failed") : message));
    };
    if (connection == nullptr)
        fail("the connection is closed");
    PGresult *started = PQexec(connection, "copy T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, "
                                           "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, "
                                           "OpratingTime) from stdin");
    const bool copying = PQresultStatus(started) == PGRES_COPY_IN;
    // The result can be freed before the error is read, since PQerrorMessage takes its text from
    // the connection.
    PQclear(started);
    if (!copying)
        fail(PQerrorMessage(connection));
    if (PQputCopyData(connection, copyBuffer_.data(), static_cast<int>(copyBuffer_.size())) != 1 ||
        PQputCopyEnd(connection, nullptr) != 1)
        fail(PQerrorMessage(connection));
    // A successful put only means that the data was queued; whether the server took the rows shows
    // in the results. They must be read until null, or the connection accepts no further command.
    bool ok = true;
    std::string message;
    while (PGresult *result = PQgetResult(connection)) {
        if (PQresultStatus(result) != PGRES_COMMAND_OK) {
            ok = false;
            message = PQresultErrorMessage(result);
        }
        PQclear(result);
    }
    if (!ok)
        fail(message.c_str());
    // Reached only on success; after a failure the buffer stays filled until Rollback clears it.
    copyBuffer_.clear();
    copyRows_ = 0;
}

void TPgImportTarget::Commit() {
    // The last partial batch has to go before the commit, or its records would be missing from the
    // transaction.
    Flush();
    Guarded([&] {
        // A transaction that the server ended in failure answers a commit with ROLLBACK.
        const auto result = Run("commit", {});
        // Such a reply still has the status PGRES_COMMAND_OK, so Run lets it pass and only the
        // command tag tells the two apart.
        if (std::string(PQcmdStatus(result.get())) != "COMMIT")
            throw std::runtime_error("the server rolled the import back");
    });
    // Not reached when the commit fails, so Rollback still acts afterwards.
    open_ = false;
}

void TPgImportTarget::Rollback() noexcept {
    copyBuffer_.clear();
    copyRows_ = 0;
    if (!open_ || !engine_)
        return;
    // Cleared before the attempt, so that a second call, such as the destructor's, sends nothing.
    open_ = false;
    try {
        if (connection_ && PQstatus(connection_) == CONNECTION_OK)
            PQclear(PQexec(connection_, "rollback"));
    } catch (...) {
        // A connection that is gone took the transaction with it.
    }
}

} // namespace access_import
