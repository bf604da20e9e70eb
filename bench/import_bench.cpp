// doorlock-import on a Windows desk's Access file of 1,000,000 card records: the real executable,
// run as a child process on a fresh desk, into SQLite and (when PGHOST or PGPORT names a server,
// e.g. under pg_virtualenv) into PostgreSQL. Prints the wall time and the child's peak memory.
//
//   build/bench/doorlock_import_bench [RECORDS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AccessWriter.h"
#include "PgTestSchema.h"
#include "TestSupport.h"

namespace {

using accesstest::Value;

// Each table is given a callback that fills one row per call and returns false at its end, so the
// records are made one by one and not collected here first. The callbacks hold the counters by
// reference, so the file must be written before this function returns. With any records to write,
// rooms must be above zero, because it is the divisor that picks each record's room.
void WriteDeskFile(const std::string &path, long records, long rooms) {
    accesstest::StreamContent content;
    long room = 0, record = 0;
    content.tables.push_back({"T_Room", accesstest::DeskRoomColumns(), [&](std::vector<Value> &row) {
                                  if (room == rooms)
                                      return false;
                                  // Rooms run from 10000 to 10000 + rooms - 1. The records below
                                  // use the same range, so each names a room of this table: with
                                  // 300 rooms, record 301 falls in 10001.
                                  row = {std::to_string(10000 + room), accesstest::OleDate(2024, 1, 1, 8)};
                                  ++room;
                                  return true;
                              }});
    content.tables.push_back(
        {"T_IssueCardRecord", accesstest::DeskRecordColumns(), [&](std::vector<Value> &row) {
             if (record == records)
                 return false;
             // Dates count in days, so dividing by 1440 sets the records one minute apart: record
             // 1440 lies on 2 January 2020, and a million records span about 694 days.
             const double at = accesstest::OleDate(2020, 1, 1).days + record / 1440.0;
             const accesstest::DateTimeValue time{at};
             // The values follow the order of DeskRecordColumns. Card numbers start above
             // 2147483647, beyond a signed 32-bit integer, and two thirds of the guest names are
             // not ASCII. Record 21, for example, gets room 10021, flag 1 (21 divides by 7) and
             // the name "Guest 21".
             row = {std::monostate{},
                    "R" + std::to_string(record),
                    std::to_string(3000000000L + record),
                    std::to_string(10000 + record % rooms),
                    std::int64_t{1},
                    time,
                    time,
                    accesstest::DateTimeValue{at + 2},
                    std::int64_t{record % 7 == 0},
                    record % 3 == 0 ? std::string("Guest ") + std::to_string(record)
                                    : "张三丰" + std::to_string(record),
                    accesstest::DateTimeValue{at + 1.0 / 86400}};
             ++record;
             return true;
         }});
    accesstest::WriteAccessFile(path, content);
}

// Runs the executable; false when it did not exit 0.
bool RunImport(const std::string &desk, const std::string &file, double &seconds, long &peakKb) {
    const std::string tool = (BinDir() / "doorlock-import").string();
    std::fflush(stdout); // the child must not print what is buffered here again
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    // The child leaves through _exit, so it runs none of the parent's exit handlers or
    // destructors. A failed redirection or exec ends in 127, which the parent counts as a failed
    // import.
    if (child == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr ||
            std::freopen("/dev/null", "w", stderr) == nullptr)
            ::_exit(127);
        ::execl(tool.c_str(), tool.c_str(), "--desk-dir", desk.c_str(), file.c_str(),
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // wait4 reports the usage of this one child, so the second import's peak is not mixed with the
    // first's.
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peakKb = usage.ru_maxrss;
    // A child killed by a signal has no exit status and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Report(const char *store, long records, bool ok, double seconds, long peakKb) {
    std::printf("%-10s %8ld records: %s in %.1f s, peak memory %.1f MB\n", store, records,
                ok ? "imported" : "FAILED", seconds, static_cast<double>(peakKb) / 1024.0);
}

} // namespace

int main(int argc, char **argv) {
    const long records = argc > 1 ? std::atol(argv[1]) : 1000000;
    TempDir work;
    const std::string file = work.File("windows.mdb");
    const auto writeStart = std::chrono::steady_clock::now();
    // Written once, before either import is timed; both stores read this same file.
    WriteDeskFile(file, records, 300);
    std::printf("Access file: %ld records, %.0f MB, written in %.1f s\n", records,
                static_cast<double>(std::filesystem::file_size(file)) / 1e6,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - writeStart).count());

    bool allOk = true;
    {
        const std::string desk = work.File("sqlite-desk");
        std::filesystem::create_directory(desk);
        const std::string command =
            (SourceDir() / "scripts" / "make-client-db.sh").string() + " " + desk + " >/dev/null";
        // Without its database the desk cannot be measured, so the run ends here.
        if (std::system(command.c_str()) != 0)
            return 1;
        double seconds = 0;
        long peak = 0;
        const bool ok = RunImport(desk, file, seconds, peak);
        Report("SQLite", records, ok, seconds, peak);
        allOk = allOk && ok;
    }
    if (PgServerAvailable()) {
        PgTestSchema schema;
        const std::string desk = work.File("pg-desk");
        std::filesystem::create_directory(desk);
        // The importer gets the same arguments as for SQLite; this setting in the desk's own
        // directory is what points it at PostgreSQL.
        WriteFileBytes(desk + "/Option.ini",
                       "[RecordStore]\r\nPostgreSql=" + schema.ConnectionString() + "\r\n");
        double seconds = 0;
        long peak = 0;
        const bool ok = RunImport(desk, file, seconds, peak);
        Report("PostgreSQL", records, ok, seconds, peak);
        allOk = allOk && ok;
    } else {
        // A skipped store leaves allOk as it was, so the exit code then rests on SQLite alone.
        std::printf("PostgreSQL: skipped (no PGHOST or PGPORT; run under pg_virtualenv)\n");
    }
    return allOk ? 0 : 1;
}
