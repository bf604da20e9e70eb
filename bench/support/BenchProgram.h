#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace bench {

// What the kernel reports of a running process.
struct ProcessStats {
    std::uint64_t RssKiB = 0; // resident memory
    std::uint64_t Threads = 0;
    double CpuSeconds = 0; // user and system time so far, ended threads included
};

// The stats of pid; zeros when it is gone.
ProcessStats StatsOf(pid_t pid);

// The real program as a front desk runs it: copied with the simulated encoder library into a
// directory of its own (under $DOORLOCK_BENCH_DIR, or else the system's temporary folder), with an
// Option.ini, an empty Client.mdb and a guest card of its hotel on the encoder (or none), started on
// Qt's offscreen platform.
class BenchProgram {
public:
    // What lies on the simulated encoder. A guest card is read and beeped at (two calls into the
    // library); without one the read fails at once (one call).
    enum class Card { Guest, None };

    static constexpr std::int32_t kHotelId = 1001;
    // The card on the simulated encoder: what ReadCard answers.
    static constexpr std::int64_t kCardNo = 0x0012D687;

    // Extra lines of the door-lock section of Option.ini (e.g. "SaveDoorlockRecord=1"). The program
    // and the encoder library come from binDir, or else $DOORLOCK_BENCH_BIN_DIR, or else this build.
    explicit BenchProgram(const std::vector<std::string> &doorlockLines = {}, const std::string &binDir = {},
                          Card card = Card::Guest);
    ~BenchProgram(); // stops the program if it still runs, removes the directory
    BenchProgram(const BenchProgram &) = delete;
    BenchProgram &operator=(const BenchProgram &) = delete;

    const std::filesystem::path &Dir() const { return dir_; }
    std::uint16_t Port() const { return port_; }
    pid_t Pid() const { return pid_; }

    // Starts the program and waits until its port accepts connections: the time from just before
    // the exec to then. Throws when it ends or does not listen within 30 s. The environment is
    // the bench's own, with the given variables added.
    std::chrono::microseconds Start(const std::vector<std::pair<std::string, std::string>> &environment = {});
    // SIGTERM, then SIGKILL after 20 s; true when it ended on the SIGTERM with status 0.
    bool Stop();

    ProcessStats Stats() const { return StatsOf(pid_); }
    // The value of a key of Option.ini (first match, any section); empty when absent.
    std::string IniValue(const std::string &key) const;
    std::string Stderr() const;

private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// The answers the program gives the benchmarks' requests (UTF-8, without the NUL).
std::string ReadCardRequest();
std::string ReadCardAnswer(BenchProgram::Card card = BenchProgram::Card::Guest);
std::string IssueCardRequest(bool copy = false, const std::string &guestName = "Guest");

// "load average: 1.2 0.9 0.7, 2 processors": how busy the machine was.
std::string MachineLoad();

} // namespace bench
