// Four IssueCard requests at once while the record store is out of reach, through the real
// program: with Client.mdb held by another program (BEGIN EXCLUSIVE, as a backup or an sqlite3
// session holds it), and, run under pg_virtualenv, with the shared PostgreSQL server stopped, and
// stalled (its processes stopped: connections are taken and nothing is answered). Prints
// each answer's time (the encoder alone makes them about 2, 4, 6 and 8 s, one card after another),
// then frees the store and prints how many of the four records are in it after a while.
//
//   doorlock_store_outage_bench [sqlite|postgresql|stalled-postgresql]...   (default: sqlite)
// The PostgreSQL cases stop the server that the PG* variables reach: run them only beside a
// throw-away one, e.g. pg_virtualenv build/bench/doorlock_store_outage_bench postgresql
// stalled-postgresql.
// DOORLOCK_BENCH_BIN_DIR names another build's bin/ to measure, e.g. an older program.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include "BenchNet.h"
#include "BenchProgram.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 4;
constexpr auto kClientLimit = 30s; // what a PMS waits for an answer
constexpr auto kRecoveryWait = 20s;

std::string Request(int i) {
    return "<DoorRequest type=\"IssueCard\"><RequestID></RequestID><RegisterId>R" + std::to_string(i) +
           "</RegisterId><Building>00</Building><Floor>01</Floor><Room>0" + std::to_string(i) +
           "</Room><GuestName>Guest</GuestName><CheckInDate>2026-12-15</CheckInDate><CheckInTime>14:00:00"
           "</CheckInTime><CheckOutDate>2026-12-17</CheckOutDate><CheckOutTime>12:00:00</CheckOutTime>"
           "<IsCopy>0</IsCopy></DoorRequest>";
}

// Sends the four at once; prints when each answer came, or that none came within the PMS's limit.
void FourAtOnce(const bench::BenchProgram &program) {
    std::vector<std::future<std::string>> answers;
    const auto start = Clock::now();
    for (int i = 1; i <= kRequests; ++i)
        answers.push_back(std::async(std::launch::async, [&program, i, start] {
            const auto answer = bench::Exchange(program.Port(), Request(i), kClientLimit);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            char line[128];
            if (!answer)
                std::snprintf(line, sizeof line, "no answer within %.0f s",
                              std::chrono::duration<double>(kClientLimit).count());
            else
                std::snprintf(line, sizeof line, "%.1f s (%s)", seconds,
                              answer->find("<ResultCode>200<") != std::string::npos ? "200" : "500");
            return std::string(line);
        }));
    std::vector<std::string> lines;
    for (auto &answer : answers)
        lines.push_back(answer.get());
    std::sort(lines.begin(), lines.end());
    std::printf("  answers:");
    for (const auto &line : lines)
        std::printf("  %s", line.c_str());
    std::printf("\n");
}

// Polls count until it reaches kRequests or the wait is over; prints what it found.
void RecordsAfterRecovery(const std::function<int()> &count) {
    const auto start = Clock::now();
    int found = 0;
    while ((found = count()) < kRequests && Clock::now() - start < kRecoveryWait)
        std::this_thread::sleep_for(100ms);
    std::printf("  records in the store after it is back: %d of %d (%.1f s after)\n", found, kRequests,
                std::chrono::duration<double>(Clock::now() - start).count());
}

void HeldClientMdb() {
    std::printf("Client.mdb held by another program (%s)\n", bench::MachineLoad().c_str());
    bench::BenchProgram program({"UseNativeDoorlockDb=1", "SaveDoorlockRecord=1"});
    program.Start();
    const std::string path = (program.Dir() / "Client.mdb").string();
    sqlite3 *other = nullptr;
    sqlite3_open(path.c_str(), &other);
    sqlite3_exec(other, "begin exclusive", nullptr, nullptr, nullptr);
    FourAtOnce(program);
    sqlite3_exec(other, "commit", nullptr, nullptr, nullptr);
    RecordsAfterRecovery([other] {
        sqlite3_stmt *statement = nullptr;
        int rows = -1;
        if (sqlite3_prepare_v2(other, "select count(*) from T_IssueCardRecord", -1, &statement, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            rows = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
        return rows;
    });
    sqlite3_close(other);
    program.Stop();
}

std::string Shell(const std::string &command) {
    std::string output;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        ::pclose(pipe);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

int PgCount(const std::string &conninfo, const std::string &sql) {
    PGconn *connection = PQconnectdb(conninfo.c_str());
    int rows = -1;
    if (PQstatus(connection) == CONNECTION_OK) {
        PGresult *result = PQexec(connection, sql.c_str());
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1)
            rows = std::atoi(PQgetvalue(result, 0, 0));
        PQclear(result);
    }
    PQfinish(connection);
    return rows;
}

// The server's processes: its postmaster and every child. Found while the server still answers.
std::string ServerProcesses() {
    const std::string dataDir = Shell("psql -X -At -c 'show data_directory'");
    const std::string postmaster = Shell("head -1 '" + dataDir + "/postmaster.pid'");
    return postmaster.empty() ? std::string()
                              : postmaster + " " + Shell("ps -o pid= --ppid " + postmaster + " | xargs");
}

void SignalServer(const std::string &processes, int signal) {
    if (processes.empty() || std::system(("kill -" + std::to_string(signal) + " " + processes).c_str()) != 0)
        std::printf("  cannot signal the server\n");
}

// stalled: the server's processes stopped, so that it takes connections and answers nothing;
// else the server shut down.
void OutOfReachPostgreSql(bool stalled) {
    std::printf("PostgreSQL server %s (%s)\n", stalled ? "stalled" : "stopped", bench::MachineLoad().c_str());
    const std::string schema = "outage_bench_" + std::to_string(::getpid());
    const char *database = std::getenv("PGDATABASE");
    if (database == nullptr) {
        std::printf("  no server: run under pg_virtualenv\n");
        return;
    }
    const std::string conninfo = "dbname=" + std::string(database);
    const std::string schemaInfo = conninfo + " options='-c search_path=" + schema + "'";
    const std::string make = "psql -X -q -v ON_ERROR_STOP=1 -c 'create schema " + schema +
                             "' && psql -X -q -v ON_ERROR_STOP=1 \"" + schemaInfo +
                             "\" -f '" DOORLOCK_BENCH_SOURCE_DIR "/records/Client.pg.sql'";
    if (std::system(make.c_str()) != 0) {
        std::printf("  cannot make the tables\n");
        return;
    }
    bench::BenchProgram program({"UseNativeDoorlockDb=1", "SaveDoorlockRecord=1"});
    {
        FILE *ini = std::fopen((program.Dir() / "Option.ini").c_str(), "a");
        std::fprintf(ini, "[RecordStore]\r\nPostgreSql=%s\r\n", schemaInfo.c_str());
        std::fclose(ini);
    }
    program.Start();
    const std::string cluster = Shell("psql -X -At -c 'show cluster_name' | tr / ' '");
    const std::string processes = stalled ? ServerProcesses() : std::string();
    if (stalled)
        SignalServer(processes, SIGSTOP);
    else if (std::system(("pg_ctlcluster " + cluster + " stop -m fast").c_str()) != 0)
        std::printf("  cannot stop the server\n");
    FourAtOnce(program);
    if (stalled)
        SignalServer(processes, SIGCONT);
    else if (std::system(("pg_ctlcluster " + cluster + " start").c_str()) != 0)
        std::printf("  cannot start the server again\n");
    RecordsAfterRecovery([&] { return PgCount(schemaInfo, "select count(*) from T_IssueCardRecord"); });
    program.Stop();
    if (std::system(("psql -X -q -c 'drop schema " + schema + " cascade'").c_str()) != 0)
        std::printf("  cannot drop schema %s\n", schema.c_str());
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> kinds(argv + 1, argv + argc);
    if (kinds.empty())
        kinds.push_back("sqlite");
    for (const auto &kind : kinds) {
        if (kind == "sqlite")
            HeldClientMdb();
        else if (kind == "postgresql")
            OutOfReachPostgreSql(false);
        else if (kind == "stalled-postgresql")
            OutOfReachPostgreSql(true);
        else {
            std::fprintf(stderr, "usage: %s [sqlite|postgresql|stalled-postgresql]...\n", argv[0]);
            return 2;
        }
    }
    return 0;
}
