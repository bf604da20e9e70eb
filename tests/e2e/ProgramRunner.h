#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

#include "TestSupport.h"

// The real program, copied with the simulated encoder library into a temporary directory of its
// own (it finds Option.ini, its log, Client.mdb and libk9rf.so beside itself, or in a desk
// directory named at start) and started there on Qt's offscreen platform.
class ProgramRunner {
public:
    ProgramRunner();
    ~ProgramRunner(); // kills the program if it still runs

    // The directory of the desk's files (Option.ini, the log, Client.mdb): the program's own
    // unless UseDeskDirectory.
    const TempDir &Dir() const { return deskDir_ ? *deskDir_ : dir_; }
    std::string File(const std::string &name) const { return Dir().File(name); }
    // The directory of the program and libk9rf.so.
    const TempDir &ProgramDir() const { return dir_; }

    // The desk's files go to a directory of their own, named to the program by its command line
    // (--desk-dir) or by the environment (VORNIXQUELTA_DESK_DIR). The encoder's state and the
    // program's output move off the program's directory too. Call before anything else.
    enum class DeskBy { Option, Environment };
    void UseDeskDirectory(DeskBy by);
    // The simulated encoder's state file.
    std::string SimState() const { return Beside().File("k9rf-sim.ini"); }

    // Puts the program's directory on a small file system of its own: a tmpfs of that many bytes,
    // mounted in a private mount namespace of this thread, which the program started later shares
    // (needs root). The encoder's state and the program's output move to a directory of their own,
    // off that file system. Call before anything else. Empty when done, else why it cannot be done here.
    std::string UseSmallFileSystem(std::size_t bytes);
    // Makes that file system read-only, or writable again, under the running program.
    bool RemountSmallFileSystem(bool readOnly);

    void WriteIni(const std::string &content);
    // Client.mdb from records/Client.sql.
    void MakeDatabase();
    // Runs bin/k9rf-sim on the program's simulator state, e.g. "place blank".
    void Sim(const std::string &arguments);
    // Sets keys of the simulator's state file directly (values the tool has no command for).
    void SetSim(const std::map<std::string, std::string> &values);
    // The value of a key of Option.ini, whatever its section; empty when absent.
    std::string IniValue(const std::string &key) const;

    // Runs SQL on Client.mdb (seeding rows); throws on an error.
    void ExecSql(const std::string &sql) const;
    // The rows of a query on Client.mdb, every column as text (NULL as "<null>").
    std::vector<std::vector<std::string>> Rows(const std::string &sql) const;

    // How the next Start runs the program: under this descriptor limit; with its file removed
    // once it is being executed; with /etc/resolv.conf replaced by the given file (in a mount
    // namespace of its own; needs root).
    void SetDescriptorLimit(rlim_t soft, rlim_t hard);
    void SetExecutableRemovedAtStart();
    void SetResolvConf(const std::string &path);
    // Started with SIGHUP ignored, as nohup starts a program; otherwise with its default action,
    // whatever this test process does with it.
    void SetHangupIgnored() { hangupIgnored_ = true; }
    // Arguments after the program's name.
    void SetArguments(std::vector<std::string> arguments);
    // As a service manager starts it: no QT_QPA_PLATFORM, no DISPLAY and no WAYLAND_DISPLAY, unless
    // the environment given to Start names them.
    void SetWithoutPlatform();

    // Starts the program; waits until it accepts connections on port (skips the wait when 0).
    void Start(std::uint16_t port, const std::map<std::string, std::string> &environment = {});
    bool Running();
    // Sends the signal and waits for the exit; the exit status, or nullopt when it did not end in
    // time (the program is then killed).
    std::optional<int> Stop(int signal, std::chrono::milliseconds wait = std::chrono::seconds(20));
    // Waits for the program to end on its own.
    std::optional<int> WaitExit(std::chrono::milliseconds wait);

    std::string Stdout() const;
    std::string Stderr() const;
    // The day's log file (the only *.LOG in the directory), empty when there is none.
    std::string LogBytes() const;
    // Log entries without their time stamps; an entry holding CR LF stays one entry when it does
    // not start with a time stamp after the break.
    std::vector<std::string> LogTexts() const;
    // Waits until the log holds at least count entries; the entries then.
    std::vector<std::string>
    WaitForLogEntries(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(15)) const;
    // Waits until an entry equal to text has been written occurrences times.
    bool WaitForLogEntry(const std::string &text, std::size_t occurrences = 1,
                         std::chrono::milliseconds wait = std::chrono::seconds(15)) const;

    pid_t Pid() const { return pid_; }

private:
    TempDir dir_;
    std::unique_ptr<TempDir> deskDir_;
    std::optional<DeskBy> deskBy_;
    std::vector<std::string> arguments_;
    bool withoutPlatform_ = false;
    // The encoder's state and the program's output, when not in the program's directory.
    std::unique_ptr<TempDir> sideDir_;
    const TempDir &Beside() const { return sideDir_ ? *sideDir_ : dir_; }
    bool smallFileSystem_ = false;
    pid_t pid_ = -1;
    std::optional<rlimit> descriptorLimit_;
    bool removeExecutable_ = false;
    std::string resolvConf_;
    bool hangupIgnored_ = false;
};

// Client.mdb held by another program (BEGIN EXCLUSIVE, as a backup or an sqlite3 session holds it)
// until Release or the end of the object.
class HeldClientMdb {
public:
    explicit HeldClientMdb(const ProgramRunner &program);
    ~HeldClientMdb() { Release(); }
    HeldClientMdb(const HeldClientMdb &) = delete;
    HeldClientMdb &operator=(const HeldClientMdb &) = delete;

    void Release();

private:
    struct sqlite3 *db_ = nullptr;
};

// Option.ini for a test: a numeric hotel, the port, and the given extra lines of each section.
std::string OptionIni(std::uint16_t port, const std::vector<std::string> &doorlockLines = {},
                      const std::vector<std::string> &sysLines = {});

// Polls condition until it holds or the wait is over; its last result.
bool WaitUntil(const std::function<bool()> &condition,
               std::chrono::milliseconds wait = std::chrono::seconds(15));

// Local time as the record store writes it: "yyyy-mm-dd hh:nn:ss.zzz".
std::string LocalDateTimeText(std::chrono::system_clock::time_point time);

// A client connection to the program on 127.0.0.1.
class Client {
public:
    explicit Client(std::uint16_t port);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    void Send(const std::string &bytes);
    // Sends bytes and one NUL.
    void SendRequest(const std::string &utf8Xml) { Send(utf8Xml + std::string(1, '\0')); }
    // Bytes up to and without the NUL; nullopt when the connection closed (or timed out) first.
    std::optional<std::string> ReadResponse(std::chrono::milliseconds wait = std::chrono::seconds(30));
    // True when the server closed the connection (reads EOF within the wait).
    bool ClosedByPeer(std::chrono::milliseconds wait = std::chrono::seconds(10));
    // Every byte the server sends until it closes the connection (a reset ends it too); nullopt
    // when it is still open after the wait.
    std::optional<std::string> ReadUntilClosed(std::chrono::milliseconds wait = std::chrono::seconds(30));

private:
    int fd_ = -1;
    std::string buffered_;

    enum class Received { Data, Closed, TimedOut };
    // Appends what one read brings, waiting until the deadline at most.
    Received Receive(std::string &into, std::chrono::steady_clock::time_point deadline);
};

// Connections to 127.0.0.1:port that are opened and then left idle; not waited for, so a server
// that stops accepting cannot hold the test up. Closed with the object.
class IdleConnections {
public:
    IdleConnections(std::uint16_t port, int count);
    ~IdleConnections() { Close(); }
    IdleConnections(const IdleConnections &) = delete;
    IdleConnections &operator=(const IdleConnections &) = delete;

    void Close();
    std::size_t Count() const { return fds_.size(); }

private:
    std::vector<int> fds_;
};

// Threads of a process, as the kernel counts them.
std::size_t ThreadCount(pid_t pid);
// Whether a process ignores the signal, and whether it has a handler of its own for it.
bool SignalIgnored(pid_t pid, int signal);
bool SignalCaught(pid_t pid, int signal);

// One request on its own connection: the response, or nullopt when none came.
std::optional<std::string> Exchange(std::uint16_t port, const std::string &utf8Xml);

// The UTF-8 text of an IssueCard request as a PMS sends it.
struct IssueRequest {
    std::string RegisterId = "R001";
    std::string Building = "00";
    std::string Floor = "01";
    std::string Room = "01";
    std::string Guest = "Guest";
    std::string CheckInDate = "2026-12-15";
    std::string CheckInTime = "14:00:00";
    std::string CheckOutDate = "2026-12-17";
    std::string CheckOutTime = "12:00:00";
    std::string IsCopy = "0";
    std::optional<std::string> KeepConnection;
    std::string Xml() const;
};
std::string ReadCardXml();
std::string EraseCardXml();
// The UTF-8 DoorResponse the program sends for these fields (without its NUL).
std::string ResponseXml(const std::string &code, const std::string &message, long long cardNo);
// The text of one element of a response, e.g. "CardNo"; empty when there is none.
std::string ResponseField(const std::optional<std::string> &response, const std::string &element);

// The value of key in section [Encoder] of the simulator's state file.
std::string SimValue(const ProgramRunner &program, const std::string &key);
