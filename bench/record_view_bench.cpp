// The card records window's searches against stores of 1 thousand, 100 thousand and 1 million card
// records, as a busy hotel writes them (300 a day over the years, 600 rooms, a failed write in 97, a
// copy in 10): Client.mdb (SQLite), and a PostgreSQL database when the PG* environment variables
// reach a server (the Pg benchmarks; e.g. `pg_virtualenv -o fsync=on
// build/bench/doorlock_record_view_bench`). Each store is made once per size and dropped at the end.
//
//   OpenFirstPage  as the window opens: a new connection, then its first page
//   FirstPage      the window's first page: the last 7 days, newest first, 200 rows
//   FirstCount     the count line of that search
//   RoomPage       one room over all the years: its first page
//   RoomCount      and its count line
//   DeepPage       a page 10,000 records down (keyset: no dearer than the first)
//   GuestPage      a guest name found nowhere, over all the years: a search no index helps, read
//                  to the end (SQLite in slices)
//
// And what the window's indexes cost a card's record on PostgreSQL (AddIssueCardRecord, each a
// durable commit), with the indexes as shipped (second argument 1) and without them (0); SQLite's
// are variants 0 and 1 of BM_AddIssueCardRecord in records_bench.cpp.
//
// And how long a card's record waits while a search runs on a Client.mdb of 1.5 million records made
// before the window's indexes (BM_CardRecordWaitDuringSearch): searches for a guest nobody has run
// one after the other on a thread of their own while the store adds card records, one every 50 ms,
// each timed; search 0 is one statement over the whole table (as the window searched before),
// search 1 the window's reader (slices). Counters: the longest and the mean wait of a record, and
// how many the store refused (busy).
//
// Files are made under $DOORLOCK_BENCH_DIR, or else the system's temporary folder.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include "CardRecordReader.h"
#include "DoorlockRecordManagerUnit.h"
#include "PgTestSchema.h"
#include "RecordViewDatabase.h"
#include "SqliteCardRecordReader.h"

namespace {

const TDateTime kNewest = EncodeDateTime(2026, 3, 18, 14, 0);
constexpr double kStepSeconds = 86400.0 / 300; // 300 cards a day

// One store per engine and size, made on first use.
class Stores {
public:
    RecordViewDatabase &Get(bool postgres, std::int64_t rows, bool indexed = true) {
        auto &db = stores_[{postgres, rows, indexed}];
        if (!db) {
            db = postgres ? MakePgDatabase() : MakeSqliteDatabase();
            if (!indexed)
                db->Exec("drop index IX_IssueCardRecord_OpratingTime; drop index IX_IssueCardRecord_RoomNo");
            db->Generate(rows, kNewest, kStepSeconds);
        }
        return *db;
    }

private:
    std::map<std::tuple<bool, std::int64_t, bool>, std::unique_ptr<RecordViewDatabase>> stores_;
};

Stores &stores() {
    static Stores instance;
    return instance;
}

TCardRecordFilter LastWeek() {
    TCardRecordFilter filter;
    filter.From = EncodeDateTime(2026, 3, 12);
    filter.To = EncodeDateTime(2026, 3, 18, 23, 59, 59, 999);
    return filter;
}

TCardRecordFilter AllYears() {
    TCardRecordFilter filter;
    filter.From = EncodeDateTime(2000, 1, 1);
    filter.To = EncodeDateTime(2026, 3, 18, 23, 59, 59, 999);
    return filter;
}

// Rooms as the generated rows name them, picked at random beforehand.
std::vector<std::string> RandomRooms() {
    std::mt19937 random(7);
    std::vector<std::string> rooms;
    for (int i = 0; i < 1024; ++i) {
        const int r = static_cast<int>(random() % 600);
        char key[8];
        std::snprintf(key, sizeof key, "%02d%02d%02d", 1 + r / 200, 1 + r / 10 % 20, 1 + r % 10);
        rooms.push_back(key);
    }
    return rooms;
}

template <bool Postgres> std::unique_ptr<TCardRecordReader> ReaderOf(std::int64_t rows) {
    auto reader = stores().Get(Postgres, rows).Reader();
    reader->ReadRecords(LastWeek(), nullptr, 1); // connected before the clock runs
    return reader;
}

template <bool Postgres> void BM_FirstPage(benchmark::State &state) {
    auto reader = ReaderOf<Postgres>(state.range(0));
    for (auto _ : state) {
        const auto page = reader->ReadRecords(LastWeek(), nullptr, 200);
        if (page.size() != 200)
            state.SkipWithError("short page");
    }
}

template <bool Postgres> void BM_OpenFirstPage(benchmark::State &state) {
    RecordViewDatabase &db = stores().Get(Postgres, state.range(0));
    for (auto _ : state) {
        if (db.Reader()->ReadRecords(LastWeek(), nullptr, 200).size() != 200)
            state.SkipWithError("short page");
    }
}

template <bool Postgres> void BM_FirstCount(benchmark::State &state) {
    auto reader = ReaderOf<Postgres>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(reader->CountRecords(LastWeek(), [] { return false; }));
}

template <bool Postgres> void BM_RoomPage(benchmark::State &state) {
    auto reader = ReaderOf<Postgres>(state.range(0));
    const auto rooms = RandomRooms();
    std::size_t next = 0;
    for (auto _ : state) {
        TCardRecordFilter filter = AllYears();
        filter.RoomNo = rooms[next++ % rooms.size()];
        if (reader->ReadRecords(filter, nullptr, 200).empty())
            state.SkipWithError("room not found");
    }
}

template <bool Postgres> void BM_RoomCount(benchmark::State &state) {
    auto reader = ReaderOf<Postgres>(state.range(0));
    const auto rooms = RandomRooms();
    std::size_t next = 0;
    for (auto _ : state) {
        TCardRecordFilter filter = AllYears();
        filter.RoomNo = rooms[next++ % rooms.size()];
        benchmark::DoNotOptimize(reader->CountRecords(filter, [] { return false; }));
    }
}

template <bool Postgres> void BM_DeepPage(benchmark::State &state) {
    auto reader = ReaderOf<Postgres>(state.range(0));
    // The cursor of the record 10,000 down (or the middle of a smaller store).
    const std::size_t depth = static_cast<std::size_t>(std::min<std::int64_t>(10000, state.range(0) / 2));
    std::vector<TCardRecord> walk = reader->ReadRecords(AllYears(), nullptr, depth);
    const TCardRecord after = walk.back();
    walk.clear();
    for (auto _ : state) {
        if (reader->ReadRecords(AllYears(), &after, 200).size() != 200)
            state.SkipWithError("short page");
    }
}

template <bool Postgres> void BM_GuestPage(benchmark::State &state) {
    auto reader = ReaderOf<Postgres>(state.range(0));
    TCardRecordFilter filter = AllYears();
    filter.GuestName = "nobody has this name";
    for (auto _ : state)
        if (!reader->ReadRecords(filter, nullptr, 200).empty())
            state.SkipWithError("found");
}

template <bool Postgres> void BM_AddIssueCardRecord(benchmark::State &state) {
    auto store = stores().Get(Postgres, state.range(0), state.range(1) != 0).Store();
    const auto rooms = RandomRooms();
    std::size_t next = 0;
    for (auto _ : state) {
        if (!store->AddIssueCardRecord("R20260318001", "305419896", rooms[next++ % rooms.size()], 1, kNewest,
                                       kNewest, kNewest + 1, false, "Guest", kNewest + 0.001))
            state.SkipWithError("insert failed");
    }
}

void BM_CardRecordWaitDuringSearch(benchmark::State &state) {
    RecordViewDatabase &db = stores().Get(false, 1'500'000, false);
    auto store = db.Store();
    const bool sliced = state.range(0) != 0;
    std::atomic<bool> stop{false};
    std::atomic<int> searches{0};
    std::atomic<double> longestSliceMs{0};
    std::thread search([&] {
        TCardRecordFilter filter = AllYears();
        filter.GuestName = "nobody has this name";
        TSqliteCardRecordReader reader(db.DatabaseFile());
        auto sliceBegan = std::chrono::steady_clock::now();
        reader.BetweenSlices = [&] {
            const auto now = std::chrono::steady_clock::now();
            longestSliceMs = std::max(longestSliceMs.load(),
                                      std::chrono::duration<double, std::milli>(now - sliceBegan).count());
            sliceBegan = now;
        };
        sqlite3 *raw = nullptr;
        sqlite3_open_v2(db.DatabaseFile().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_busy_timeout(raw, 5000);
        while (!stop) {
            if (sliced) {
                sliceBegan = std::chrono::steady_clock::now();
                reader.ReadRecords(filter, nullptr, 200);
            } else {
                sqlite3_exec(raw,
                             "select rowid, OpratingTime, RoomNo, CardNo, GuestName from T_IssueCardRecord "
                             "where OpratingTime >= '2000-01-01' and GuestName like '%nobody has this name%' "
                             "order by OpratingTime desc, rowid desc limit 200",
                             nullptr, nullptr, nullptr);
            }
            ++searches;
        }
        sqlite3_close(raw);
    });
    while (searches == 0 && !stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    double longestMs = 0, totalMs = 0;
    std::int64_t longestAt = 0;
    std::int64_t records = 0, refused = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto began = std::chrono::steady_clock::now();
        if (!store->AddIssueCardRecord("R1", "305419896", "010101", 1, kNewest, kNewest, kNewest + 1, false,
                                       "Guest", kNewest - 3650))
            ++refused;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        state.SetIterationTime(ms / 1000);
        if (ms > longestMs) {
            longestMs = ms;
            longestAt = records;
        }
        totalMs += ms;
        ++records;
    }
    stop = true;
    search.join();
    state.counters["longest_ms"] = longestMs;
    state.counters["mean_ms"] = records ? totalMs / static_cast<double>(records) : 0;
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["searches"] = searches.load();
    state.counters["longest_slice_ms"] = longestSliceMs.load();
    state.counters["longest_at"] = static_cast<double>(longestAt);
}

void Sizes(benchmark::internal::Benchmark *b) {
    b->ArgName("rows")->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->UseRealTime()->Unit(
        benchmark::kMillisecond);
}

void SizesAndIndexes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"rows", "indexed"})->UseRealTime()->Unit(benchmark::kMicrosecond);
    for (std::int64_t rows : {1'000, 100'000, 1'000'000})
        for (std::int64_t indexed : {1, 0})
            b->Args({rows, indexed});
}

template <bool Postgres> void Register(const char *prefix) {
    auto name = [prefix](const char *what) { return std::string("BM_") + prefix + what; };
    benchmark::RegisterBenchmark(name("OpenFirstPage").c_str(), BM_OpenFirstPage<Postgres>)->Apply(Sizes);
    benchmark::RegisterBenchmark(name("FirstPage").c_str(), BM_FirstPage<Postgres>)->Apply(Sizes);
    benchmark::RegisterBenchmark(name("FirstCount").c_str(), BM_FirstCount<Postgres>)->Apply(Sizes);
    benchmark::RegisterBenchmark(name("RoomPage").c_str(), BM_RoomPage<Postgres>)->Apply(Sizes);
    benchmark::RegisterBenchmark(name("RoomCount").c_str(), BM_RoomCount<Postgres>)->Apply(Sizes);
    benchmark::RegisterBenchmark(name("DeepPage").c_str(), BM_DeepPage<Postgres>)->Apply(Sizes);
    benchmark::RegisterBenchmark(name("GuestPage").c_str(), BM_GuestPage<Postgres>)->Apply(Sizes);
    if (Postgres)
        benchmark::RegisterBenchmark(name("AddIssueCardRecord").c_str(), BM_AddIssueCardRecord<Postgres>)
            ->Apply(SizesAndIndexes);
}

} // namespace

int main(int argc, char **argv) {
    // The stores' files go where the tests' temporary directories go.
    if (const char *dir = std::getenv("DOORLOCK_BENCH_DIR"))
        ::setenv("TMPDIR", dir, 1);
    benchmark::Initialize(&argc, argv);
    Register<false>("");
    benchmark::RegisterBenchmark("BM_CardRecordWaitDuringSearch", BM_CardRecordWaitDuringSearch)
        ->ArgName("sliced")
        ->Arg(0)
        ->Arg(1)
        ->Iterations(100)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    if (PgServerAvailable())
        Register<true>("Pg");
    else
        std::fprintf(stderr, "No PostgreSQL server through the PG* variables: SQLite only.\n");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
