// Card writes through the real program: the time one IssueCard takes beyond the encoder's fixed
// two-second wait (the answer's time less 2000 ms), with the machine otherwise idle, with the other
// processor kept busy, and with another writer keeping the disk busy (the program's directory,
// under $DOORLOCK_BENCH_DIR or else the system's temporary folder, must be on a real disk: each
// write makes the card counter durable). Every write must answer "200" and advance the counter in
// Option.ini by two. Beside each write, the disk's own floor in the same condition: two durable
// replacements of a small file (written, flushed, renamed, directory flushed), as the two saves of
// the counter in every write need at least.
//
//   doorlock_card_write_bench [WRITES_PER_CONDITION]     (default 8)

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "BenchNet.h"
#include "BenchProgram.h"

namespace {

using namespace std::chrono_literals;

constexpr double kWaitMs = 2000;
constexpr double kGoalMs = 20;

// Keeps one processor busy until the object goes.
class BusyProcessor {
public:
    BusyProcessor()
        : thread_([this] {
              volatile unsigned long spin = 0;
              while (!stop_)
                  spin = spin + 1;
          }) {}
    ~BusyProcessor() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Writes 1 MiB at a time to a file in dir and waits for the disk after each, until the object goes.
class BusyDisk {
public:
    explicit BusyDisk(const std::string &dir)
        : path_(dir + "/disk-load.bin"), thread_([this] {
              const std::string block(1 << 20, 'x');
              const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
              for (int i = 0; fd >= 0 && !stop_; ++i) {
                  if (i % 64 == 0)
                      ::lseek(fd, 0, SEEK_SET); // keep the file at 64 MiB
                  if (::write(fd, block.data(), block.size()) < 0 || ::fsync(fd) != 0)
                      break;
              }
              if (fd >= 0)
                  ::close(fd);
          }) {}
    ~BusyDisk() {
        stop_ = true;
        thread_.join();
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Writes {
    std::vector<double> BeyondWaitMs; // sorted once all are in
    int Failed = 0;
};

// Two durable replacements of a small file in dir: what the two saves of a card write wait for.
void DiskFloor(const std::string &dir, Writes &into) {
    const std::string content(125, 'x');
    const std::string temporary = dir + "/.floor.tmp", target = dir + "/floor.ini";
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (int save = 0; save < 2 && ok; ++save) {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ok = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
             ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
        const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = ok && dirFd >= 0 && ::fsync(dirFd) == 0;
        if (dirFd >= 0)
            ::close(dirFd);
    }
    if (!ok)
        ++into.Failed;
    else
        into.BeyondWaitMs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

// One card write: its time beyond the wait, or a failure (no "200", or the counter did not move by two).
void WriteOne(bench::BenchProgram &program, Writes &into) {
    const long long before = std::atoll(program.IniValue("CurrentCardNo").c_str());
    const auto start = std::chrono::steady_clock::now();
    const auto answer = bench::Exchange(program.Port(), bench::IssueCardRequest(), 30s);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const long long after = std::atoll(program.IniValue("CurrentCardNo").c_str());
    if (!answer || answer->find("<ResultCode>200</ResultCode>") == std::string::npos || after != before + 2)
        ++into.Failed;
    else
        into.BeyondWaitMs.push_back(ms - kWaitMs);
}

void PrintRow(const char *condition, const Writes &writes) {
    const auto &v = writes.BeyondWaitMs;
    if (v.empty()) {
        std::printf("%-34s %8s %8s %8s %7d\n", condition, "-", "-", "-", writes.Failed);
        return;
    }
    std::printf("%-34s %8.1f %8.1f %8.1f %7d\n", condition, v.front(), v[v.size() / 2], v.back(),
                writes.Failed);
}

} // namespace

int main(int argc, char **argv) {
    const int writes = argc > 1 ? std::atoi(argv[1]) : 8;
    try {
        bench::BenchProgram program;
        program.Start();
        std::printf(
            "Card writes: IssueCard, the time beyond the encoder's 2000 ms wait; %d writes per condition\n",
            writes);
        std::printf("Program directory: %s\n", program.Dir().c_str());
        std::printf("Machine at start: %s\n\n", bench::MachineLoad().c_str());

        const std::string dir = program.Dir().string();
        Writes first, idle, cpu, disk, idleFloor, cpuFloor, diskFloor;
        WriteOne(program, first); // the first write adds the file's keys
        // The conditions take turns, so that a change in what else the machine does reaches all three.
        for (int i = 0; i < writes; ++i) {
            DiskFloor(dir, idleFloor);
            WriteOne(program, idle);
            {
                BusyProcessor busy;
                DiskFloor(dir, cpuFloor);
                WriteOne(program, cpu);
            }
            {
                BusyDisk busy(dir);
                std::this_thread::sleep_for(200ms); // the writer under way
                DiskFloor(dir, diskFloor);
                WriteOne(program, disk);
            }
        }
        for (Writes *w : {&idle, &cpu, &disk, &idleFloor, &cpuFloor, &diskFloor})
            std::sort(w->BeyondWaitMs.begin(), w->BeyondWaitMs.end());

        std::printf("%-34s %8s %8s %8s %7s\n", "ms beyond the wait", "min", "median", "max", "failed");
        PrintRow("machine otherwise idle", idle);
        PrintRow("other processor busy", cpu);
        PrintRow("disk busy (1 MiB writes, fsync)", disk);
        std::printf("\n%-34s %8s %8s %8s %7s\n", "the disk's floor: 2 replacements, ms", "min", "median",
                    "max", "failed");
        PrintRow("machine otherwise idle", idleFloor);
        PrintRow("other processor busy", cpuFloor);
        PrintRow("disk busy (1 MiB writes, fsync)", diskFloor);
        const bool met = idle.Failed == 0 && !idle.BeyondWaitMs.empty() &&
                         idle.BeyondWaitMs[idle.BeyondWaitMs.size() / 2] < kGoalMs;
        std::printf("\nGoal: under %.0f ms idle (median): %s\n", kGoalMs, met ? "met" : "MISSED");
        std::printf("\nMachine at end: %s\n", bench::MachineLoad().c_str());
        if (!program.Stop())
            std::fprintf(stderr, "The program did not end cleanly on SIGTERM.\n");
    } catch (const std::exception &error) {
        std::fprintf(stderr, "doorlock_card_write_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
