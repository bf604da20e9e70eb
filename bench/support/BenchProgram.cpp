/*
 * Sets up a private directory holding the program, its encoder library, settings and database,
 * then runs the program there as a child process and measures it. The constructor picks a port and
 * writes it to Option.ini; Start forks, executes the program and polls that same port. Start, Stop
 * and the destructor share pid_, which is above 0 only while there is a child still to be reaped.
 * Each Start needs a Stop before the next one, because only one child is remembered. The free
 * functions supply request and answer texts and figures read from /proc.
 */
#include "BenchProgram.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include "BenchNet.h"

namespace fs = std::filesystem;

namespace bench {

namespace {

// A file that cannot be opened gives an empty string, not an error; StatsOf, MakeDatabase and
// IniValue count on that. Binary mode and streaming to the end also suit /proc files, whose
// reported size is 0.
std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // A failed open shows up here too, since writing to an unopened stream leaves it in a failed
    // state.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

fs::path MakeDirectory() {
    const char *base = std::getenv("DOORLOCK_BENCH_DIR");
    const fs::path parent = base != nullptr && *base != '\0' ? fs::path(base) : fs::temp_directory_path();
    std::random_device random;
    for (;;) {
        const fs::path dir =
            parent / ("doorlock-bench-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        // create_directories returns false when the directory is already there, so a name in use
        // leads to another random number. Other failures throw.
        if (fs::create_directories(dir))
            return dir;
    }
}

void MakeDatabase(const fs::path &file) {
    const std::string schema = ReadFile(fs::path(DOORLOCK_BENCH_SOURCE_DIR) / "records" / "Client.sql");
    if (schema.empty())
        throw std::runtime_error("records/Client.sql not found");
    sqlite3 *db = nullptr;
    const int opened = sqlite3_open(file.c_str(), &db);
    const int rc = opened == SQLITE_OK ? sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr) : opened;
    // sqlite3_open usually hands out a handle even when it fails, so the close comes before the
    // result is checked.
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error("cannot make " + file.string());
}

// The simulated encoder's state file, beside its library: a guest card of the bench's hotel, or no
// card.
std::string EncoderState(BenchProgram::Card card) {
    // Eight hex digits and the terminator: kCardNo becomes "0012D687" here, while ReadCardAnswer
    // writes the same number in decimal, 1234567.
    char cardNo[9];
    std::snprintf(cardNo, sizeof cardNo, "%08llX", static_cast<unsigned long long>(BenchProgram::kCardNo));
    return std::string("[Encoder]\nConnected=1\nCard=") +
           (card == BenchProgram::Card::Guest ? "guest" : "none") +
           "\nCardHotelId=" + std::to_string(BenchProgram::kHotelId) +
           "\nLockNo=000000101\nIssueTime=202401011200\nValidUntil=203012311200\nDeadlock=0\nCardNo=" +
           cardNo + "\nNextCardNo=00000001\n";
}

} // namespace

ProcessStats StatsOf(pid_t pid) {
    ProcessStats stats;
    // Fields 14 and 15 of stat, counted after the command's closing parenthesis (it may hold blanks).
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The last parenthesis is searched for because the command may itself contain some. After "42
    // (a) b) S 1", reading resumes at "S", which is field 3, hence the loop's start. A process
    // that is gone gives an empty text and the zeros stay.
    if (const auto close = stat.rfind(')'); close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        unsigned long long user = 0, system = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                user = std::stoull(field);
            else if (i == 15)
                system = std::stoull(field);
        }
        // Both fields count clock ticks: at 100 ticks a second, 200 user and 50 system ticks make
        // 2.5 s.
        stats.CpuSeconds = static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // strtoull skips the blanks after the colon and stops at the unit, so "VmRSS:   1234 kB"
        // gives 1234.
        const auto value = [&line] { return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10); };
        if (line.rfind("VmRSS:", 0) == 0)
            stats.RssKiB = value();
        else if (line.rfind("Threads:", 0) == 0)
            stats.Threads = value();
    }
    return stats;
}

BenchProgram::BenchProgram(const std::vector<std::string> &doorlockLines, const std::string &binDir,
                           Card card)
    : dir_(MakeDirectory()), port_(FreeLoopbackPort()) {
    // Another build's program may be measured against this one's.
    const char *envBinDir = std::getenv("DOORLOCK_BENCH_BIN_DIR");
    // An empty variable counts as unset, so it falls through to this build's directory.
    const fs::path from = !binDir.empty()                              ? fs::path(binDir)
                          : envBinDir != nullptr && *envBinDir != '\0' ? fs::path(envBinDir)
                                                                       : fs::path(DOORLOCK_BENCH_BIN_DIR);
    for (const char *name : {"Z9EZOVedezuzo", "libk9rf.so"})
        fs::copy_file(from / name, dir_ / name);
    // The caller's lines must come before [SysOption] is opened, or they would land in that
    // section.
    std::string ini = "[DoorlockOption]\r\nHotelId=" + std::to_string(kHotelId) + "\r\n";
    for (const auto &line : doorlockLines)
        ini += line + "\r\n";
    ini += "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port_) + "\r\n";
    WriteFile(dir_ / "Option.ini", ini);
    MakeDatabase(dir_ / "Client.mdb");
    WriteFile(dir_ / "k9rf-sim.ini", EncoderState(card));
}

BenchProgram::~BenchProgram() {
    // The guard matters: kill with -1 would signal every process this user may signal. The child
    // is killed and reaped before its directory goes.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // With an error code remove_all reports failures without throwing, as a destructor must not
    // throw.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::chrono::microseconds
BenchProgram::Start(const std::vector<std::pair<std::string, std::string>> &environment) {
    const std::string program = (dir_ / "Z9EZOVedezuzo").string();
    const std::string out = (dir_ / "stdout.txt").string();
    const std::string err = (dir_ / "stderr.txt").string();
    // Taken before the fork, so the cost of the fork is part of the measured time.
    const auto started = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("cannot fork");
    if (pid_ == 0) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("K9RF_SIM_STATE"); // the state file beside the library, as at a front desk
        // Applied after the defaults above, so a caller can override them, QT_QPA_PLATFORM for
        // instance.
        for (const auto &[name, value] : environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        // Truncated at each start, so Stderr returns the output of the latest run only.
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        char *const argv[] = {const_cast<char *>(program.c_str()), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    const auto deadline = started + std::chrono::seconds(30);
    for (;;) {
        const int fd = ConnectLoopback(port_);
        if (fd >= 0) {
            const auto listening = std::chrono::steady_clock::now();
            ::close(fd);
            return std::chrono::duration_cast<std::chrono::microseconds>(listening - started);
        }
        int status = 0;
        // Without this check a program that dies early would cost the full 30 s. A failed exec
        // ends up here as well, through the child's exit with 127. The child is reaped by this
        // call, so pid_ is cleared: the number may be given to another process, which the
        // destructor would then kill.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the program ended at start: " + Stderr());
        }
        // pid_ stays set here, so Stop or the destructor can still end the child.
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("the program does not listen on its port");
        // Short: the start-up itself is what is measured.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

bool BenchProgram::Stop() {
    // With no child running there is nothing to stop, and the answer is false.
    if (pid_ <= 0)
        return false;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    // WNOHANG returns 0 while the child runs, which lets the loop watch the deadline; once it
    // returns the pid, the child is reaped.
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    // A program killed by the SIGTERM itself has no exit status and counts as false; it has to
    // handle the signal and exit with 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string BenchProgram::IniValue(const std::string &key) const {
    std::istringstream ini(ReadFile(dir_ / "Option.ini"));
    std::string line;
    while (std::getline(ini, line)) {
        // The key must start the line and be followed directly by "=", so "Port" does not match
        // "PortNo=1". Case counts.
        if (line.rfind(key + "=", 0) == 0) {
            std::string value = line.substr(key.size() + 1);
            // The file's lines end in CR LF and getline removes only the LF: "HotelId=1001" would
            // otherwise carry a CR in its value.
            if (!value.empty() && value.back() == '\r')
                value.pop_back();
            return value;
        }
    }
    return {};
}

// Reads the file afresh at each call, so it also works after Stop, as long as the object and thus
// its directory exist.
std::string BenchProgram::Stderr() const {
    return ReadFile(dir_ / "stderr.txt");
}

std::string ReadCardRequest() {
    return "<DoorRequest type=\"ReadCard\"></DoorRequest>";
}

// The text depends on kCardNo and the chosen card alone, so a benchmark must pass the same card
// here as to the constructor.
std::string ReadCardAnswer(BenchProgram::Card card) {
    if (card == BenchProgram::Card::None)
        return "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>读卡失败"
               "</ResultMessage><CardNo>0</CardNo></DoorResponse>";
    return "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>读卡成功"
           "</ResultMessage><CardNo>" +
           std::to_string(BenchProgram::kCardNo) + "</CardNo></DoorResponse>";
}

// guestName goes into the XML as it is, so characters such as & or < must come already escaped.
// The other fields are fixed; copy only switches IsCopy between 1 and 0.
std::string IssueCardRequest(bool copy, const std::string &guestName) {
    return "<DoorRequest type=\"IssueCard\"><RequestID></RequestID><RegisterId>R001</RegisterId>"
           "<Building>00</Building><Floor>01</Floor><Room>01</Room><GuestName>" +
           guestName +
           "</GuestName><CheckInDate>2026-12-15</CheckInDate><CheckInTime>14:00:00</CheckInTime>"
           "<CheckOutDate>2026-12-17</CheckOutDate><CheckOutTime>12:00:00</CheckOutTime><IsCopy>" +
           (copy ? "1" : "0") + "</IsCopy></DoorRequest>";
}

std::string MachineLoad() {
    std::istringstream loadavg(ReadFile("/proc/loadavg"));
    std::string one, five, fifteen;
    // Only the first three fields are taken, the averages over 1, 5 and 15 minutes. From "0.52
    // 0.40 0.31 1/234 5678" the last two are left unread.
    loadavg >> one >> five >> fifteen;
    return "load average " + one + " " + five + " " + fifteen + ", " +
           std::to_string(std::thread::hardware_concurrency()) + " processors";
}

} // namespace bench
