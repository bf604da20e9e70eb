#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RecordEngine.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

// The store in a PostgreSQL database that several desks share, over libpq. The connection string
// is libpq's (keyword/value or URI). Unless it says otherwise, a connection attempt gives up after
// a few seconds and a statement after a few more, so that a server that is down or unreachable
// never holds a card request for long.
class TPgRecordEngine : public TRecordEngine {
public:
    static constexpr int kDefaultConnectTimeoutSeconds = 3;
    static constexpr int kDefaultStatementTimeoutMs = 5000;
    // Added to the statement timeout before the program stops waiting on its own: the server's
    // timeout cannot end a wait for a server that no longer answers at all.
    static constexpr int kAnswerGraceMs = 2000;

    PGconn *Connection = nullptr; // kept open between statements; reopened by the next statement

    // The text as Option.ini holds it (GBK). sessionOptions: further server settings for every
    // session, in libpq's options form ("-c name=value"), after the engine's own.
    explicit TPgRecordEngine(const std::string &connectionString, std::string sessionOptions = {});
    ~TPgRecordEngine() override;
    TPgRecordEngine(const TPgRecordEngine &) = delete;
    TPgRecordEngine &operator=(const TPgRecordEngine &) = delete;

    void Open() override;
    std::unique_ptr<TRecordEngine> Prober() const override;

    TDateTime SelectLastCheckInTime(const std::string &RoomNo) override;
    std::int64_t UpdateLastCheckInTime(const std::string &RoomNo, TDateTime LastCheckInTime) override;
    void InsertRoom(const std::string &RoomNo, TDateTime LastCheckInTime) override;
    void InsertIssueCardRecord(const std::string &RegisterId, const std::string &CardNo,
                               const std::string &RoomNo, std::int32_t CardType, TDateTime LastCheckInTime,
                               TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                               const std::string &GuestName, TDateTime OpratingTime) override;
    TRoomTimeResult StoreRoomTimeIfNewer(const std::string &RoomNo, TDateTime LastCheckInTime) override;
    bool IssueCardRecordExists(const std::string &RegisterId, const std::string &CardNo,
                               const std::string &RoomNo, std::int32_t CardType, TDateTime LastCheckInTime,
                               TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                               const std::string &GuestName, TDateTime OpratingTime) override;

    struct ResultDeleter {
        void operator()(PGresult *result) const;
    };
    using Result = std::unique_ptr<PGresult, ResultDeleter>;

    // Runs one statement with its values bound as parameters ($1, $2, ...; nullopt is NULL), UTF-8.
    // Connects first when needed; throws like the operations.
    Result Execute(const char *sql, const std::vector<std::optional<std::string>> &values);

private:
    std::string gbkConnectionString_; // as given, for the prober
    std::string connectionString_;    // UTF-8
    std::string sessionOptions_;
    std::string password_; // only to cut it out of libpq's messages
    // How long to wait for an answer; nullopt: as long as it takes (the statement timeout is off).
    std::optional<std::chrono::milliseconds> answerWait_;

    void Close();
    bool ConnectionAlive();
    // Connects when there is no connection, or the server ended the session since the last
    // statement: at most one new session per statement, whatever the server does with it.
    void EnsureConnection();
    // The same on the connection as it is, without connecting again.
    Result Run(const char *sql, const std::vector<std::optional<std::string>> &values);
    void WaitForAnswer();
    // sent: the statement went out, so the server may have carried it out (EOutcomeUnknown).
    [[noreturn]] void ConnectionFailed(bool sent);
    // libpq's text as one GBK line, without the password.
    std::string OneLine(const char *text) const;
};
