// The PostgreSQL store: the contract suite on a real server, and what only a shared server can
// meet (other desks, a server that goes away, timeouts, the password).
#include "PgRecordEngine.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libpq-fe.h>

#include "CommaLocale.h"
#include "DoorlockRecordManagerUnit.h"
#include "PgTestSchema.h"
#include "StoreContract.h"

namespace {

using namespace std::chrono_literals;
using Row = TestDatabase::Row;

class PgTestDatabase : public TestDatabase {
public:
    std::unique_ptr<TDoorlockRecordManager> MakeStore() override {
        return std::make_unique<TDoorlockRecordManager>(
            std::make_unique<TPgRecordEngine>(schema_.ConnectionString()));
    }
    void Exec(const std::string &sql) override { schema_.Exec(sql); }
    std::vector<Row> Rows(const std::string &sql) override { return schema_.Rows(sql); }
    std::string Shell(const std::string &sql) override { return schema_.Psql(sql); }
    void RemoveTables() override { Exec("drop table T_Room, T_IssueCardRecord"); }
    void MakeTables() override { schema_.MakeTables(); }
    bool TablesExist() override {
        return One("select to_regclass('T_Room') is not null or to_regclass('T_IssueCardRecord') is not "
                   "null") == "1";
    }
    void RefuseRoomInserts(const std::string &message) override {
        Exec("create function RefuseRoom() returns trigger language plpgsql as $$ begin raise exception '" +
             message +
             "'; end $$; create trigger NoNewRooms before insert on T_Room for each row execute "
             "function RefuseRoom()");
    }
    void AllowDuplicateRooms() override { Exec("alter table T_Room drop constraint t_room_roomno_key"); }

private:
    PgTestSchema schema_;
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreContractTest,
                         ::testing::Values(EngineCase{"PostgreSQL",
                                                      [](const TempDir &) -> std::unique_ptr<TestDatabase> {
                                                          if (!PgServerAvailable())
                                                              return nullptr;
                                                          return std::make_unique<PgTestDatabase>();
                                                      }}),
                         EngineCaseName);

// A connection of the test's own, for looking at the server from outside.
class Probe {
public:
    Probe() : connection_(PQconnectdb(PgServerConnectionString().c_str())) {}
    ~Probe() { PQfinish(connection_); }
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;

    std::string One(const std::string &sql) {
        PGresult *result = PQexec(connection_, sql.c_str());
        std::string value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0
                                ? PQgetvalue(result, 0, 0)
                                : std::string("<error> ") + PQresultErrorMessage(result);
        PQclear(result);
        return value;
    }

    bool WaitFor(const std::string &sql, const std::string &value, std::chrono::seconds wait = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (One(sql) == value)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    PGconn *connection_;
};

// Waits until the process has ended (gone, or a zombie that holds no files any more).
bool ProcessEnded(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string status = ReadFileBytes("/proc/" + std::to_string(pid) + "/status");
        if (status.empty() || status.find("State:\tZ") != std::string::npos)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class PgStoreTest : public GlobalsFixture {
protected:
    void SetUp() override {
        GlobalsFixture::SetUp();
        if (!PgServerAvailable())
            GTEST_SKIP() << "no PostgreSQL server here: run under pg_virtualenv";
        schema_ = std::make_unique<PgTestSchema>();
    }

    std::unique_ptr<TDoorlockRecordManager> Store(const std::string &extra = {}) {
        return std::make_unique<TDoorlockRecordManager>(
            std::make_unique<TPgRecordEngine>(schema_->ConnectionString(extra)));
    }
    // The store's server process, found by the application name its connection string gave.
    std::string BackendPid(Probe &probe, const std::string &applicationName) {
        return probe.One("select pid from pg_stat_activity where application_name='" + applicationName + "'");
    }

    std::unique_ptr<PgTestSchema> schema_;
};

TEST_F(PgStoreTest, SecondRowForOneRoomKeyIsRefused) {
    auto store = Store();
    EXPECT_TRUE(store->AddRoom("000101", kDay));
    EXPECT_FALSE(store->AddRoom("000101", kDay + 1));
    const auto log = LogTexts();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], G("新建房间000101"));
    EXPECT_EQ(log[1], "duplicate key value violates unique constraint \"t_room_roomno_key\"");
    EXPECT_EQ(schema_->Rows("select LastCheckInTime from T_Room"),
              (std::vector<Row>{{"2024-05-06 00:00:00.000"}}));
}

// Desk B's update finds no row, then desk A's insert of the same room commits before B's insert:
// B's card is the newer one, so B's time must end up stored, with no failure logged.
TEST_F(PgStoreTest, UpdateThatMeetsAnotherDesksNewRowStoresItsOwnTime) {
    schema_->Exec(
        "begin; insert into T_Room(RoomNo, LastCheckInTime) values('000101', '2020-01-01 00:00:00.000')");
    auto store = Store("application_name=racer_" + schema_->Name());
    auto result =
        std::async(std::launch::async, [&] { return store->UpdateLastCheckInTime("000101", kDay); });
    Probe probe;
    ASSERT_TRUE(probe.WaitFor("select count(*) from pg_stat_activity where application_name='racer_" +
                                  schema_->Name() + "' and wait_event_type='Lock'",
                              "1"));
    schema_->Exec("commit");
    EXPECT_TRUE(result.get());
    EXPECT_EQ(schema_->Rows("select LastCheckInTime from T_Room"),
              (std::vector<Row>{{"2024-05-06 00:00:00.000"}}));
    EXPECT_TRUE(LogTexts().empty()) << LogTexts()[0];
}

TEST_F(PgStoreTest, StoredTimeOutsideTheCalendarLogsAndGivesZero) {
    auto store = Store();
    for (const char *value : {"10000-01-01 00:00:00", "0001-12-31 23:00:00 BC", "infinity", "-infinity"}) {
        SCOPED_TRACE(value);
        schema_->Exec(std::string("delete from T_Room; insert into T_Room(RoomNo, LastCheckInTime) "
                                  "values('000101', '") +
                      value + "')");
        const auto before = LogTexts().size();
        EXPECT_EQ(store->GetLastCheckInTime("000101"), 0.0);
        ASSERT_EQ(LogTexts().size(), before + 1);
        EXPECT_NE(LogTexts().back().find("is not a valid date and time"), std::string::npos)
            << LogTexts().back();
    }
}

// A server that is not there: the start-up gets libpq's words, each operation one line of its own.
TEST_F(PgStoreTest, UnreachableServerFailsEachOperationWithOneLine) {
    const std::string port = std::to_string(FreeLoopbackPort());

    TDoorlockRecordManager store(std::make_unique<TPgRecordEngine>("host=127.0.0.1 port=" + port +
                                                                   " dbname=hotel password=Geheim-42"));
    try {
        store.Open();
        FAIL() << "Open succeeded";
    } catch (const std::exception &error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cannot connect to PostgreSQL: connection to server at \"127.0.0.1\", port " + port +
                      " failed: Connection refused Is the server running on that host and accepting TCP/IP "
                      "connections?");
    }
    for (const auto &op : StoreOperations()) {
        SCOPED_TRACE(op.name);
        const auto before = LogTexts().size();
        EXPECT_FALSE(op.run(store));
        ASSERT_EQ(LogTexts().size(), before + 1);
        EXPECT_EQ(LogTexts().back().rfind("Cannot connect to PostgreSQL: ", 0), 0u) << LogTexts().back();
    }
    EXPECT_EQ(LogBytes().find("Geheim"), std::string::npos);
}

// libpq words its messages in the desktop's language; the log keeps them English (and GBK).
TEST_F(PgStoreTest, LibpqMessagesStayEnglishUnderAGermanDesktop) {
    const CommaDecimalLocale german;
    TDoorlockRecordManager store(std::make_unique<TPgRecordEngine>("host=127.0.0.1 port=1 dbname=hotel"));
    EXPECT_FALSE(store.AddRoom("000101", kDay));
    ASSERT_EQ(LogTexts().size(), 1u);
    EXPECT_NE(LogTexts()[0].find("Connection refused Is the server running"), std::string::npos)
        << LogTexts()[0];
}

TEST_F(PgStoreTest, PasswordNeverReachesTheLog) {
    const std::string role = "desk_" + schema_->Name();
    const std::string password = "nosuchdb_" + schema_->Name();
    schema_->Exec("create role " + role + " login password '" + password + "'");
    struct Case {
        const char *name;
        std::string connectionString;
        const char *expected; // the log line
    };
    const std::vector<Case> cases = {
        // The server names the database, which here is the password too.
        {"Message quoting the password",
         PgServerConnectionString() + " user=" + role + " password=" + password + " dbname=" + password,
         "database \"********\" does not exist"},
        // libpq's reason would quote the broken part of the string, password and all.
        {"String that does not parse", "postgresql://" + role + ":" + password + "%ZZ@localhost/hotel",
         "Cannot connect to PostgreSQL: the connection string of [RecordStore] PostgreSql in Option.ini "
         "cannot be read"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TDoorlockRecordManager store(std::make_unique<TPgRecordEngine>(c.connectionString));
        const auto before = LogTexts().size();
        EXPECT_EQ(store.GetLastCheckInTime("000101"), 0.0);
        ASSERT_EQ(LogTexts().size(), before + 1);
        EXPECT_NE(LogTexts().back().find(c.expected), std::string::npos) << LogTexts().back();
    }
    EXPECT_EQ(LogBytes().find(password), std::string::npos);
    schema_->Exec("drop role " + role);
}

// The server ends the session (a restart, an administrator): the next operation connects again
// and succeeds, with nothing to log.
TEST_F(PgStoreTest, LostConnectionIsReopenedByTheNextOperation) {
    const std::string name = "lost_" + schema_->Name();
    auto store = Store("application_name=" + name);
    store->Open();
    ASSERT_TRUE(store->AddRoom("000101", kDay));
    Probe probe;
    const std::string pid = BackendPid(probe, name);
    EXPECT_EQ(probe.One("select pg_terminate_backend(" + pid + ")"), "t");
    ASSERT_TRUE(ProcessEnded(std::stoi(pid))); // and so its end of the connection closed

    EXPECT_EQ(store->GetLastCheckInTime("000101"), kDay);
    EXPECT_TRUE(store->AddIssueCardRecord("R1", "1", "000101", 1, kDay, kDay, kDay, false, "Test", kDay));
    EXPECT_EQ(LogTexts().size(), 1u) << LogTexts().back(); // "新建房间000101" only
    EXPECT_NE(BackendPid(probe, name), pid);
}

// A server that takes the connection and then says nothing: given up after the default connect
// timeout, a few seconds.
TEST_F(PgStoreTest, SilentServerIsGivenUpAfterTheConnectTimeout) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);

    TDoorlockRecordManager store(std::make_unique<TPgRecordEngine>(
        "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) + " dbname=hotel sslmode=disable"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store.GetLastCheckInTime("000101"), 0.0);
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(listener);
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 20s);
    ASSERT_EQ(LogTexts().size(), 1u);
    EXPECT_NE(LogTexts()[0].find("timeout expired"), std::string::npos) << LogTexts()[0];
}

// A statement held up inside the server ends at the statement timeout that the connection string
// sets; one held up because the server answers nothing at all ends when the program stops waiting.
TEST_F(PgStoreTest, StatementsEndAtTheTimeouts) {
    const std::string name = "held_" + schema_->Name();
    auto store = Store("application_name=" + name + " options='-c search_path=" + schema_->Name() +
                       " -c Statement_Timeout=300'");
    store->SetTimingForTesting(TDoorlockRecordManager::kLockWait, 200ms);
    ASSERT_TRUE(store->AddRoom("000101", kDay));

    schema_->Exec("begin; lock table T_Room");
    EXPECT_FALSE(store->UpdateLastCheckInTime("000101", kDay + 1));
    schema_->Exec("commit");
    ASSERT_EQ(LogTexts().size(), 2u);
    EXPECT_EQ(LogTexts()[1], "canceling statement due to statement timeout");

    Probe probe;
    const pid_t pid = std::stoi(BackendPid(probe, name));
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    const bool updated = store->UpdateLastCheckInTime("000101", kDay + 2);
    const auto took = std::chrono::steady_clock::now() - start;
    ::kill(pid, SIGCONT);
    EXPECT_FALSE(updated);
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 20s);
    ASSERT_EQ(LogTexts().size(), 3u);
    EXPECT_EQ(LogTexts()[2], "PostgreSQL did not answer within 2300 ms; the connection is closed");

    // A failure that took that long leaves the server alone for a moment: the next call fails at
    // once with the same line, and a retry after the pause finds the server again.
    const auto refusedAt = std::chrono::steady_clock::now();
    EXPECT_FALSE(store->UpdateLastCheckInTime("000101", kDay + 3));
    EXPECT_LT(std::chrono::steady_clock::now() - refusedAt, 1s);
    ASSERT_EQ(LogTexts().size(), 4u);
    EXPECT_EQ(LogTexts()[3], LogTexts()[2]);
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(store->UpdateLastCheckInTime("000101", kDay + 3));
    EXPECT_EQ(store->GetLastCheckInTime("000101"), kDay + 3);
    EXPECT_EQ(LogTexts().size(), 4u);
}

} // namespace

namespace {

int RunScript(const std::string &conninfo) {
    std::string quoted;
    for (char c : conninfo)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string command = "sh '" + (SourceDir() / "scripts" / "make-client-db.sh").string() +
                                "' --postgresql '" + quoted + "' >/dev/null 2>&1";
    return std::system(command.c_str());
}

TEST(MakeClientDbScript, MakesThePostgreSqlTablesAndNeverOverExistingOnes) {
    if (!PgServerAvailable())
        GTEST_SKIP() << "no PostgreSQL server here: run under pg_virtualenv";
    PgTestSchema schema(false);
    ASSERT_EQ(RunScript(schema.ConnectionString()), 0);
    EXPECT_EQ(schema.Rows("select table_name from information_schema.tables where table_schema='" +
                          schema.Name() + "' order by table_name"),
              (std::vector<std::vector<std::string>>{{"t_issuecardrecord"}, {"t_room"}}));

    schema.Exec("insert into T_Room(RoomNo, LastCheckInTime) values('000101', '2024-05-06')");
    EXPECT_NE(RunScript(schema.ConnectionString()), 0);
    EXPECT_EQ(schema.One("select count(*) from T_Room"), "1");
    // One table left over is refused too.
    schema.Exec("drop table T_Room");
    EXPECT_NE(RunScript(schema.ConnectionString()), 0);
    EXPECT_EQ(schema.One("select to_regclass('T_Room') is null"), "1");
}

} // namespace
