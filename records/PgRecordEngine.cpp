/*
 * Carries out the card record statements on a PostgreSQL server through libpq, with texts sent as
 * UTF-8 and times as ISO text. The operations go through Execute, which sees to a live connection,
 * and then Run, which sends the statement, waits for the answer within a limit and checks the
 * result. Open sets up what the others rely on: Connection, the limit in answerWait_ and the
 * password_ that OneLine masks. A refused statement ends in EPgError, one that was sent but got no
 * answer in EOutcomeUnknown. Nothing here locks, so calls on one engine must come one at a time;
 * only Hurry may come from another thread.
 */
#include "PgRecordEngine.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <locale.h>
#include <poll.h>

#include <libpq-fe.h>

#include "Errors.h"
#include "GbkText.h"

namespace {

// The SQLSTATE of a unique key violation. InsertRoom and StoreRoomTimeIfNewer treat it as an
// expected outcome instead of a failure.
constexpr char kUniqueViolation[] = "23505";

// Local to this source, so callers elsewhere can catch it only as std::runtime_error.
// EOutcomeUnknown is no subclass of it, so the handlers for EPgError below let an unknown outcome
// pass.
class EPgError : public std::runtime_error {
public:
    EPgError(const std::string &message, std::string sqlState = {})
        : std::runtime_error(message), SqlState(std::move(sqlState)) {}
    // Empty when the failure did not come with a code from the server; it then matches no code
    // compared with it.
    std::string SqlState;
};

// libpq words its own messages in the desktop's language (and its encoding); the log wants them in
// English, which is ASCII and so GBK as it stands. Holds the C locale on this thread meanwhile.
class CLocaleScope {
public:
    CLocaleScope() {
        // Made once and never freed: connection threads may ask while the process ends.
        static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
        // uselocale changes the calling thread only and returns the locale it had. If newlocale
        // failed, previous_ stays null and the destructor has nothing to put back.
        if (c != nullptr)
            previous_ = ::uselocale(c);
    }
    ~CLocaleScope() {
        if (previous_ != nullptr)
            ::uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope &) = delete;
    CLocaleScope &operator=(const CLocaleScope &) = delete;

private:
    locale_t previous_ = nullptr;
};

// "yyyy-mm-dd hh:nn:ss.zzz", which a timestamp(3) column takes whatever the session's DateStyle.
// Throws for a value outside years 1 to 9999.
std::string DateTimeText(TDateTime value) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", value);
}

// Parameters reach libpq as C strings, so a NUL inside a text would silently cut off the rest of
// the value. The check throws before anything is sent.
std::string Utf8Text(const std::string &gbkText) {
    std::string text = gbk::ToUtf8(gbkText);
    if (text.find('\0') != std::string::npos)
        throw EPgError("A text that holds a NUL character cannot be stored");
    return text;
}

// PQcmdTuples gives the count as text: "3" becomes 3. For a command without a count it gives an
// empty string, from_chars then leaves changed alone and the answer is 0.
std::int64_t RowsChanged(PGresult *result) {
    const char *rows = PQcmdTuples(result);
    std::int64_t changed = 0;
    std::from_chars(rows, rows + std::strlen(rows), changed);
    return changed;
}

} // namespace

void TPgRecordEngine::ResultDeleter::operator()(PGresult *result) const {
    PQclear(result);
}

// Both forms of the connection string are kept because this constructor converts what it is given:
// the prober must get the GBK text, or it would be converted twice. No connection is made here.
TPgRecordEngine::TPgRecordEngine(const std::string &connectionString, std::string sessionOptions)
    : gbkConnectionString_(connectionString), connectionString_(gbk::ToUtf8(connectionString)),
      sessionOptions_(std::move(sessionOptions)) {}

// The new engine starts unconnected and shares nothing with this one. When it opens, it reads back
// a statement timeout of 1000 ms, so its own limit for an answer becomes 1000 + 2000 = 3000 ms.
std::unique_ptr<TRecordEngine> TPgRecordEngine::Prober() const {
    // The session options of its own come last and win: a look answers within a second.
    return std::make_unique<TPgRecordEngine>(gbkConnectionString_,
                                             sessionOptions_ + " -c statement_timeout=1000");
}

TPgRecordEngine::~TPgRecordEngine() {
    Close();
}

// Clearing the pointer makes a second Close harmless and tells EnsureConnection to open a new
// session for the next statement.
void TPgRecordEngine::Close() {
    if (Connection) {
        PQfinish(Connection);
        Connection = nullptr;
    }
}

// Trims each line, drops blank ones and joins the rest with single spaces: "FATAL: a\r\n\tDETAIL:
// b\n" becomes "FATAL: a DETAIL: b". A null or empty text gives "Unknown error".
std::string TPgRecordEngine::OneLine(const char *text) const {
    std::string line;
    const std::string all = text ? text : "";
    std::size_t at = 0;
    while (at < all.size()) {
        std::size_t end = all.find('\n', at);
        if (end == std::string::npos)
            end = all.size();
        const std::size_t first = all.find_first_not_of(" \t\r", at);
        // On a blank line the search stops at the line break itself (first equals end) or runs on
        // to npos at the end of the text; neither is below end, so nothing is added.
        if (first < end) {
            const std::size_t last = all.find_last_not_of(" \t\r", end - 1);
            if (!line.empty())
                line += ' ';
            line += all.substr(first, last + 1 - first);
        }
        at = end + 1;
    }
    if (!password_.empty())
        for (std::size_t found; (found = line.find(password_)) != std::string::npos;)
            line.replace(found, password_.size(), "********");
    // Converted last, because password_ is held in UTF-8 and can only be found in text that is
    // still UTF-8.
    return gbk::FromUtf8(line.empty() ? "Unknown error" : line);
}

void TPgRecordEngine::Open() {
    Close();
    const CLocaleScope cLocale;
    const std::string failed = "Cannot connect to PostgreSQL: ";

    // libpq's reasons for a string it cannot parse may quote any part of it, the password too.
    char *parseError = nullptr;
    PQconninfoOption *parsed = PQconninfoParse(connectionString_.c_str(), &parseError);
    if (parsed == nullptr) {
        PQfreemem(parseError);
        throw EPgError(failed +
                       "the connection string of [RecordStore] PostgreSql in Option.ini cannot be read");
    }
    std::vector<std::pair<std::string, std::string>> settings;
    password_.clear();
    for (const PQconninfoOption *option = parsed; option->keyword != nullptr; ++option) {
        // A keyword the string does not mention has a null val. Leaving it out lets libpq apply
        // its own default or environment variable when it connects.
        if (option->val == nullptr)
            continue;
        settings.emplace_back(option->keyword, option->val);
        if (std::strcmp(option->keyword, "password") == 0)
            password_ = option->val;
    }
    PQconninfoFree(parsed);

    // The pointer leads into settings, and a later emplace_back may move the elements. Look the
    // keyword up again rather than keep the pointer.
    auto setting = [&settings](const std::string &keyword) -> std::string * {
        for (auto &[key, value] : settings)
            if (key == keyword)
                return &value;
        return nullptr;
    };
    if (setting("connect_timeout") == nullptr)
        settings.emplace_back("connect_timeout", std::to_string(kDefaultConnectTimeoutSeconds));
    // Texts travel as UTF-8 and date-times in the ISO form, whatever the server's or the string's
    // defaults: the store converts both itself.
    if (auto *encoding = setting("client_encoding"))
        *encoding = "UTF8";
    else
        settings.emplace_back("client_encoding", "UTF8");
    std::string options = setting("options") ? *setting("options") : std::string();
    // Only the search uses the lower-case copy, since the option values may depend on case. With
    // "-c Statement_Timeout=0" in the string the name is found and no default is added, so the
    // user's choice stands.
    std::string lowerOptions = options;
    for (char &c : lowerOptions)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (lowerOptions.find("statement_timeout") == std::string::npos)
        options += " -c statement_timeout=" + std::to_string(kDefaultStatementTimeoutMs);
    // For a setting given twice the later one counts, so the order matters: the string's options
    // first, then DateStyle, then sessionOptions_. A prober's options thus end with
    // statement_timeout=1000, which beats the 5000 added above.
    options += " -c DateStyle=ISO";
    if (!sessionOptions_.empty())
        options += " " + sessionOptions_;
    if (auto *given = setting("options"))
        *given = options;
    else
        settings.emplace_back("options", options);

    // These arrays only borrow the characters held in settings, which must not change until the
    // connect call returns. The null at the end of keywords marks the end of the list.
    std::vector<const char *> keywords, values;
    for (const auto &[key, value] : settings) {
        keywords.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);

    PGconn *connection = PQconnectdbParams(keywords.data(), values.data(), 0);
    if (connection == nullptr)
        throw EPgError(failed + "out of memory");
    // A failed attempt still returns an object that has to be finished. Its message belongs to
    // that object, so it is copied out first.
    if (PQstatus(connection) != CONNECTION_OK) {
        const std::string message = OneLine(PQerrorMessage(connection));
        PQfinish(connection);
        throw EPgError(failed + message);
    }
    // Notices (and the last words of a session the server ends) are nothing the store acts on;
    // libpq would print them on standard error.
    PQsetNoticeProcessor(
        connection, [](void *, const char *) {}, nullptr);
    // From here on Close and the destructor own the session. Both members must be set before Run,
    // which uses the connection and waits at most answerWait_, for now 5000 + 2000 = 7000 ms.
    Connection = connection;
    answerWait_ = std::chrono::milliseconds(kDefaultStatementTimeoutMs + kAnswerGraceMs);

    // The statement timeout in force (the string, the role or the database may have set it). Run,
    // not Execute: a server that ends every new session at once must not make this connect again.
    Result result;
    try {
        result = Run("select setting from pg_settings where name='statement_timeout'", {});
    } catch (const EOutcomeUnknown &error) {
        throw EPgError(error.what()); // only a look at a setting: nothing was stored
    }
    // The setting is reported in milliseconds. The default stays if there is no row or no number;
    // 0 means the server sets no limit, and then the wait here has none either.
    long long timeoutMs = kDefaultStatementTimeoutMs;
    if (PQntuples(result.get()) == 1) {
        const char *text = PQgetvalue(result.get(), 0, 0);
        std::from_chars(text, text + std::strlen(text), timeoutMs);
    }
    if (timeoutMs > 0)
        answerWait_ = std::chrono::milliseconds(timeoutMs + kAnswerGraceMs);
    else
        answerWait_.reset();
}

// Polls with a zero timeout, so it never waits. No input means the session is taken as alive;
// input is read until the socket is quiet, the stream ends or 16 rounds are over, and then the
// connection status decides.
bool TPgRecordEngine::ConnectionAlive() {
    // Whatever the server sent while idle (its last words before ending the session, then the end
    // of the stream) is read now; a bounded loop, as the server could keep talking.
    for (int round = 0; round < 16 && PQstatus(Connection) == CONNECTION_OK; ++round) {
        pollfd socket{PQsocket(Connection), POLLIN, 0};
        if (::poll(&socket, 1, 0) <= 0)
            return true;
        if (!PQconsumeInput(Connection))
            return false;
        PQisBusy(Connection); // passes what came to the notice processor
    }
    return PQstatus(Connection) == CONNECTION_OK;
}

void TPgRecordEngine::EnsureConnection() {
    // The server may have ended the session since the last statement (a restart, an administrator);
    // finding that out before sending keeps this statement from failing with it.
    if (Connection && !ConnectionAlive())
        Close();
    if (!Connection)
        Open();
}

// The message is copied before Close, which frees the connection that holds it. A connection that
// is no longer good is dropped, so the next Execute opens a new one.
void TPgRecordEngine::ConnectionFailed(bool sent) {
    const std::string message = OneLine(PQerrorMessage(Connection));
    if (PQstatus(Connection) != CONNECTION_OK)
        Close();
    if (sent)
        throw EOutcomeUnknown(message);
    throw EPgError(message);
}

// Returns once the first result can be fetched without blocking. Running out of time closes the
// connection, so a late answer can never be taken for that of the next statement.
void TPgRecordEngine::WaitForAnswer() {
    using Clock = std::chrono::steady_clock;
    // Looked at in short slices, so that a stop of the program is seen while the server is silent.
    constexpr std::chrono::milliseconds kSlice{100};
    std::optional<Clock::time_point> deadline;
    if (answerWait_)
        deadline = Clock::now() + *answerWait_;
    std::optional<Clock::time_point> hurriedUntil;
    while (PQisBusy(Connection)) {
        const auto now = Clock::now();
        // Set only in the first round that sees the stop, so later rounds do not move the limit.
        // Hurry is never taken back, so each later wait gets the short limit as well.
        if (Hurried() && !hurriedUntil)
            hurriedUntil = now + kHurriedWait;
        if (deadline && now >= *deadline) {
            const auto waited = answerWait_->count();
            Close();
            throw EOutcomeUnknown("PostgreSQL did not answer within " + std::to_string(waited) +
                                  " ms; the connection is closed");
        }
        if (hurriedUntil && now >= *hurriedUntil) {
            Close();
            throw EOutcomeUnknown(
                "PostgreSQL did not answer before the program stopped; the connection is closed");
        }
        auto until = now + kSlice;
        if (deadline)
            until = std::min(until, *deadline);
        if (hurriedUntil)
            until = std::min(until, *hurriedUntil);
        // Rounded up: with 0.4 ms left, a wait of 0 would make the loop spin until the limit is
        // reached, while 1 lets it sleep.
        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        pollfd socket{PQsocket(Connection), POLLIN, 0};
        // A signal that interrupts the poll is no failure; the loop reads whatever is there and
        // checks its limits again.
        if (::poll(&socket, 1, static_cast<int>(waitMs)) < 0 && errno != EINTR)
            ConnectionFailed(true);
        if (!PQconsumeInput(Connection))
            ConnectionFailed(true);
    }
}

// Reconnecting happens only before the statement is sent. A statement that fails is not sent
// again, since a repeated insert could store a record twice.
TPgRecordEngine::Result TPgRecordEngine::Execute(const char *sql,
                                                 const std::vector<std::optional<std::string>> &values) {
    EnsureConnection();
    return Run(sql, values);
}

TPgRecordEngine::Result TPgRecordEngine::Run(const char *sql,
                                             const std::vector<std::optional<std::string>> &values) {
    const CLocaleScope cLocale;
    // Borrowed pointers into values, which outlives the call. A null pointer is how libpq takes an
    // SQL NULL.
    std::vector<const char *> parameters;
    for (const auto &value : values)
        parameters.push_back(value ? value->c_str() : nullptr);
    // With no parameter types given, the server infers them from the statement and its casts. The
    // final 0 asks for results as text, which is what the callers parse.
    if (!PQsendQueryParams(Connection, sql, static_cast<int>(parameters.size()), nullptr, parameters.data(),
                           nullptr, nullptr, 0))
        ConnectionFailed(false);
    WaitForAnswer();
    Result result(PQgetResult(Connection));
    // libpq accepts no further command until PQgetResult has returned null, so anything after the
    // first result is fetched and freed.
    while (PGresult *more = PQgetResult(Connection))
        PQclear(more);
    if (!result)
        ConnectionFailed(true);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return result;

    const char *primary = PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
    const char *state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    const std::string message = OneLine(primary ? primary : PQresultErrorMessage(result.get()));
    if (PQstatus(Connection) != CONNECTION_OK)
        Close();
    throw EPgError(message, state ? state : "");
}

// A missing row and a NULL time both give 0, so the caller cannot tell them apart. A text that
// does not parse throws instead of passing for an empty time.
TDateTime TPgRecordEngine::SelectLastCheckInTime(const std::string &RoomNo) {
    const Result result = Execute("select LastCheckInTime from T_Room where RoomNo=$1", {Utf8Text(RoomNo)});
    if (PQntuples(result.get()) == 0 || PQgetisnull(result.get(), 0, 0))
        return 0;
    const std::string text = PQgetvalue(result.get(), 0, 0);
    TDateTime value = 0;
    if (!TryIsoTextToDateTime(text, value))
        throw EConvertError("'" + gbk::FromUtf8(text) + "' is not a valid date and time");
    return value;
}

std::int64_t TPgRecordEngine::UpdateLastCheckInTime(const std::string &RoomNo, TDateTime LastCheckInTime) {
    const Result result = Execute("update T_Room set LastCheckInTime=$1 where RoomNo=$2",
                                  {DateTimeText(LastCheckInTime), Utf8Text(RoomNo)});
    return RowsChanged(result.get());
}

void TPgRecordEngine::InsertRoom(const std::string &RoomNo, TDateTime LastCheckInTime) {
    try {
        // The parameters are converted before Execute runs, so a text or time that cannot be
        // stored throws with nothing sent.
        Execute("insert into T_Room(RoomNo, LastCheckInTime) Values($1, $2)",
                {Utf8Text(RoomNo), DateTimeText(LastCheckInTime)});
    } catch (const EPgError &error) {
        if (error.SqlState == kUniqueViolation)
            throw ERoomExists(error.what());
        throw;
    }
}

void TPgRecordEngine::InsertIssueCardRecord(const std::string &RegisterId, const std::string &CardNo,
                                            const std::string &RoomNo, std::int32_t CardType,
                                            TDateTime LastCheckInTime, TDateTime CheckInTime,
                                            TDateTime CheckOutTime, bool IsCopy, const std::string &GuestName,
                                            TDateTime OpratingTime) {
    // Values are bound by position: the list below must keep the order of the columns.
    Execute("insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
            "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
            " Values($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
            {Utf8Text(RegisterId), Utf8Text(CardNo), Utf8Text(RoomNo), std::to_string(CardType),
             DateTimeText(LastCheckInTime), DateTimeText(CheckInTime), DateTimeText(CheckOutTime),
             IsCopy ? "true" : "false", Utf8Text(GuestName), DateTimeText(OpratingTime)});
}

// The update tests and writes in one statement, so a newer time stored by another desk is not
// overwritten. With 10:00 stored, 11:00 changes the row (Updated); 09:00 or 10:00 changes none,
// the insert then finds the room and adds nothing (KeptNewer). Without a row the insert adds one
// (Inserted).
TRecordEngine::TRoomTimeResult TPgRecordEngine::StoreRoomTimeIfNewer(const std::string &RoomNo,
                                                                     TDateTime LastCheckInTime) {
    const std::string room = Utf8Text(RoomNo);
    const std::string time = DateTimeText(LastCheckInTime);
    // A second round when another desk adds the room between the two statements.
    for (int round = 0; round < 2; ++round) {
        const Result updated =
            Execute("update T_Room set LastCheckInTime=$1::timestamp where RoomNo=$2::text and "
                    "(LastCheckInTime is null or LastCheckInTime < $1::timestamp)",
                    {time, room});
        if (RowsChanged(updated.get()) > 0)
            return TRoomTimeResult::Updated;
        try {
            const Result inserted =
                Execute("insert into T_Room(RoomNo, LastCheckInTime) select $1::text, $2::timestamp "
                        "where not exists (select 1 from T_Room where RoomNo=$1::text)",
                        {room, time});
            return RowsChanged(inserted.get()) > 0 ? TRoomTimeResult::Inserted : TRoomTimeResult::KeptNewer;
        } catch (const EPgError &error) {
            // Each statement commits by itself, so a refused insert leaves the session usable. The
            // next round's update then compares the time with the row the other desk added.
            if (error.SqlState != kUniqueViolation)
                throw;
        }
    }
    return TRoomTimeResult::KeptNewer;
}

// Compares all ten columns. Times go through the same DateTimeText as in InsertIssueCardRecord, so
// both sides are cut to the same milliseconds and a row stored from these arguments is found
// again. Identical duplicates count as one.
bool TPgRecordEngine::IssueCardRecordExists(const std::string &RegisterId, const std::string &CardNo,
                                            const std::string &RoomNo, std::int32_t CardType,
                                            TDateTime LastCheckInTime, TDateTime CheckInTime,
                                            TDateTime CheckOutTime, bool IsCopy, const std::string &GuestName,
                                            TDateTime OpratingTime) {
    const Result result =
        Execute("select 1 from T_IssueCardRecord where RegisterId is not distinct from $1::text and "
                "CardNo is not distinct from $2::text and RoomNo is not distinct from $3::text and "
                "CardType is not distinct from $4::integer and LastCheckInTime is not distinct from "
                "$5::timestamp and "
                "CheckInTime is not distinct from $6::timestamp and CheckOutTime is not distinct from "
                "$7::timestamp and "
                "IsCopy is not distinct from $8::boolean and GuestName is not distinct from $9::text and "
                "OpratingTime is not distinct from $10::timestamp limit 1",
                {Utf8Text(RegisterId), Utf8Text(CardNo), Utf8Text(RoomNo), std::to_string(CardType),
                 DateTimeText(LastCheckInTime), DateTimeText(CheckInTime), DateTimeText(CheckOutTime),
                 IsCopy ? "true" : "false", Utf8Text(GuestName), DateTimeText(OpratingTime)});
    return PQntuples(result.get()) > 0;
}
