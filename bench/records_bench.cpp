// The record store's three request-time operations against a store that already holds 1 thousand,
// 100 thousand and 1 million rooms and card records: Client.mdb (SQLite), and beside it a
// PostgreSQL database when the PG* environment variables reach a server (the Pg benchmarks; e.g.
// `pg_virtualenv -o fsync=on build/bench/doorlock_records_bench`: its clusters skip fsync unless
// told, which would hide what each commit costs). Each PostgreSQL size gets a schema of its own,
// dropped at the end.
//
// The files are made under $DOORLOCK_BENCH_DIR, or else the system's temporary folder; put them on
// the disk the program would use, since each insert waits for the disk (tmpfs hides that).
//
// AddIssueCardRecord runs in four variants (second argument, two switches):
//   0  the store as shipped: each insert its own durable transaction
//   1  without the two indexes the card records window reads by, to see what they cost
//   2  synchronous=OFF on the store's connection: not durable, only to show what waiting for the
//      disk costs
//   3  both: the indexes' own cost without the disk's noise

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include "DoorlockRecordManagerUnit.h"
#include "PgRecordEngine.h"
#include "SqliteRecordEngine.h"

namespace fs = std::filesystem;

namespace {

constexpr double kDay = 45418; // 2024-05-06

std::string RoomKey(std::int64_t i) {
    char key[24];
    std::snprintf(key, sizeof key, "R%07lld", static_cast<long long>(i));
    return key;
}

void Check(sqlite3 *db, int rc, const char *what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

std::string ReadSchema(const char *name = "Client.sql") {
    const fs::path path = fs::path(DOORLOCK_SOURCE_DIR) / "records" / name;
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw std::runtime_error("cannot read " + path.string());
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

// Rows go in through SQLite directly, in one transaction, in the form the store writes them.
void Fill(const std::string &path, std::int64_t rows, bool bare) {
    sqlite3 *db = nullptr;
    Check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
          "open");
    std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> guard(db, sqlite3_close_v2);
    Check(db, sqlite3_exec(db, ReadSchema().c_str(), nullptr, nullptr, nullptr), "schema");
    if (bare)
        Check(db,
              sqlite3_exec(db,
                           "drop index IX_IssueCardRecord_OpratingTime; drop index IX_IssueCardRecord_RoomNo",
                           nullptr, nullptr, nullptr),
              "index");
    Check(db, sqlite3_exec(db, "begin", nullptr, nullptr, nullptr), "begin");

    sqlite3_stmt *room = nullptr;
    sqlite3_stmt *record = nullptr;
    Check(db,
          sqlite3_prepare_v2(db, "insert into T_Room(RoomNo, LastCheckInTime) values(?, ?)", -1, &room,
                             nullptr),
          "prepare");
    Check(db,
          sqlite3_prepare_v2(
              db,
              "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
              "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) "
              "values(?, ?, ?, 1, ?, ?, ?, 0, 'Guest', ?)",
              -1, &record, nullptr),
          "prepare");
    const char *time = "2024-05-06 13:30:00.000";
    for (std::int64_t i = 0; i < rows; ++i) {
        const std::string key = RoomKey(i);
        const std::string number = std::to_string(100000 + i);
        sqlite3_bind_text(room, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(room, 2, time, -1, SQLITE_STATIC);
        Check(db, sqlite3_step(room), "insert room");
        sqlite3_reset(room);

        sqlite3_bind_text(record, 1, number.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(record, 2, number.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(record, 3, key.c_str(), -1, SQLITE_TRANSIENT);
        for (int column = 4; column <= 7; ++column)
            sqlite3_bind_text(record, column, time, -1, SQLITE_STATIC);
        Check(db, sqlite3_step(record), "insert record");
        sqlite3_reset(record);
    }
    sqlite3_finalize(room);
    sqlite3_finalize(record);
    Check(db, sqlite3_exec(db, "commit", nullptr, nullptr, nullptr), "commit");
}

class Databases {
public:
    ~Databases() {
        std::error_code ignored;
        if (!dir_.empty())
            fs::remove_all(dir_, ignored);
    }

    // Made once per size and kind, then shared by the benchmarks.
    const std::string &Get(std::int64_t rows, bool bare) {
        auto &path = paths_[{rows, bare}];
        if (path.empty()) {
            if (dir_.empty()) {
                const char *base = std::getenv("DOORLOCK_BENCH_DIR");
                dir_ = fs::path(base ? base : fs::temp_directory_path().c_str()) /
                       ("doorlock-records-bench-" + std::to_string(::getpid()));
                fs::create_directories(dir_);
            }
            path =
                (dir_ / ("Client-" + std::to_string(rows) + (bare ? "-bare" : "") + ".mdb")).string();
            Fill(path, rows, bare);
        }
        return path;
    }

private:
    fs::path dir_;
    std::map<std::pair<std::int64_t, bool>, std::string> paths_;
};

Databases &Files() {
    static Databases files;
    return files;
}

// Keys picked at random beforehand, so the measured loop holds nothing but the store's call.
std::vector<std::string> RandomKeys(std::int64_t rows, unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::int64_t> pick(0, rows - 1);
    std::vector<std::string> keys(4096);
    for (auto &key : keys)
        key = RoomKey(pick(random));
    return keys;
}

std::unique_ptr<TDoorlockRecordManager> OpenStore(const std::string &path, bool durable = true) {
    auto engine = std::make_unique<TSqliteRecordEngine>(path);
    engine->Open();
    if (!durable)
        sqlite3_exec(engine->Connection, "pragma synchronous=OFF", nullptr, nullptr, nullptr);
    return std::make_unique<TDoorlockRecordManager>(std::move(engine));
}

// PostgreSQL: the server the PG* variables name, one schema per size, filled on the server.
class PgSchemas {
public:
    ~PgSchemas() {
        for (const auto &[rows, name] : names_)
            Exec("drop schema " + name + " cascade");
        PQfinish(connection_);
    }

    static bool Reachable() { return PQping("") == PQPING_OK; }

    // The store's connection string for a schema that holds rows rooms and card records.
    std::string Get(std::int64_t rows) {
        auto &name = names_[rows];
        if (name.empty()) {
            name = "records_bench_" + std::to_string(::getpid()) + "_" + std::to_string(rows);
            const std::string n = std::to_string(rows);
            Exec("set client_min_messages=warning; create schema " + name + "; set search_path=" + name);
            Exec(ReadSchema("Client.pg.sql"));
            Exec("insert into T_Room(RoomNo, LastCheckInTime) select 'R' || lpad(i::text, 7, '0'), "
                 "'2024-05-06 13:30:00' from generate_series(0, " +
                 n + " - 1) i");
            Exec("insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                 "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) select (100000 + i)::text, "
                 "(100000 + i)::text, 'R' || lpad(i::text, 7, '0'), 1, t, t, t, false, 'Guest', t from "
                 "generate_series(0, " +
                 n + " - 1) i, (select timestamp '2024-05-06 13:30:00' t) c");
            Exec("vacuum analyze T_Room");
            Exec("vacuum analyze T_IssueCardRecord");
        }
        return "options='-c search_path=" + name + "'";
    }

private:
    PGconn *connection_ = PQconnectdb("");
    std::map<std::int64_t, std::string> names_;

    void Exec(const std::string &sql) {
        PGresult *result = PQexec(connection_, sql.c_str());
        const bool ok =
            PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        if (!ok)
            throw std::runtime_error(sql.substr(0, 60) + ": " + message);
    }
};

PgSchemas &Schemas() {
    static PgSchemas schemas;
    return schemas;
}

std::unique_ptr<TDoorlockRecordManager> OpenPgStore(std::int64_t rows) {
    auto store =
        std::make_unique<TDoorlockRecordManager>(std::make_unique<TPgRecordEngine>(Schemas().Get(rows)));
    store->Open();
    return store;
}

std::unique_ptr<TDoorlockRecordManager> OpenSqliteStore(std::int64_t rows) {
    return OpenStore(Files().Get(rows, false));
}

template <auto Open> void BM_GetLastCheckInTime(benchmark::State &state) {
    const auto rows = state.range(0);
    auto store = Open(rows);
    const auto keys = RandomKeys(rows, 1);
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string &key = keys[next++ % keys.size()];
        const TDateTime value = store->GetLastCheckInTime(key);
        if (value == 0)
            state.SkipWithError("room not found");
        benchmark::DoNotOptimize(value);
    }
}

template <auto Open> void BM_UpdateLastCheckInTime(benchmark::State &state) {
    const auto rows = state.range(0);
    auto store = Open(rows);
    const auto keys = RandomKeys(rows, 2);
    std::size_t next = 0;
    // A new time at every call, also across the benchmark's repeated runs: SQLite skips writing a
    // row that would not change.
    static std::int64_t minutes = 0;
    for (auto _ : state) {
        const std::string &key = keys[next++ % keys.size()];
        if (!store->UpdateLastCheckInTime(key, kDay + static_cast<double>(++minutes) / 1440))
            state.SkipWithError("update failed");
    }
}

// Card records for rooms picked at random among the store's.
void AddCardRecords(benchmark::State &state, TDoorlockRecordManager &store, std::int64_t rows) {
    const auto keys = RandomKeys(rows, 3);
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string &key = keys[next++ % keys.size()];
        if (!store.AddIssueCardRecord("R20240506001", "305419896", key, 1, kDay, kDay, kDay + 1, false,
                                      "Guest", kDay + 0.25))
            state.SkipWithError("insert failed");
    }
}

void BM_AddIssueCardRecord(benchmark::State &state) {
    const auto rows = state.range(0);
    const auto variant = state.range(1);
    auto store = OpenStore(Files().Get(rows, (variant & 1) != 0), (variant & 2) == 0);
    AddCardRecords(state, *store, rows);
}

void BM_PgAddIssueCardRecord(benchmark::State &state) {
    const auto rows = state.range(0);
    AddCardRecords(state, *OpenPgStore(rows), rows);
}

// Each write waits for the disk, which costs wall time, not processor time.
void Sizes(benchmark::internal::Benchmark *b) {
    b->ArgName("rows")->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->UseRealTime()->Unit(
        benchmark::kMicrosecond);
}

void SizesAndVariants(benchmark::internal::Benchmark *b) {
    b->ArgNames({"rows", "variant"})->UseRealTime()->Unit(benchmark::kMicrosecond);
    for (std::int64_t rows : {1'000, 100'000, 1'000'000})
        for (std::int64_t variant : {0, 1, 2, 3})
            b->Args({rows, variant});
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("BM_GetLastCheckInTime", BM_GetLastCheckInTime<OpenSqliteStore>)
        ->Apply(Sizes);
    benchmark::RegisterBenchmark("BM_UpdateLastCheckInTime", BM_UpdateLastCheckInTime<OpenSqliteStore>)
        ->Apply(Sizes);
    benchmark::RegisterBenchmark("BM_AddIssueCardRecord", BM_AddIssueCardRecord)->Apply(SizesAndVariants);
    if (PgSchemas::Reachable()) {
        benchmark::RegisterBenchmark("BM_PgGetLastCheckInTime", BM_GetLastCheckInTime<OpenPgStore>)
            ->Apply(Sizes);
        benchmark::RegisterBenchmark("BM_PgUpdateLastCheckInTime", BM_UpdateLastCheckInTime<OpenPgStore>)
            ->Apply(Sizes);
        benchmark::RegisterBenchmark("BM_PgAddIssueCardRecord", BM_PgAddIssueCardRecord)->Apply(Sizes);
    } else {
        std::fprintf(stderr, "No PostgreSQL server through the PG* variables: SQLite only.\n");
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
