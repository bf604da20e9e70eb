/*
 * Starts the real program in a directory of its own, feeds it configuration and requests, and
 * watches it from outside through its exit status, log, database and the simulated encoder's state
 * file. Tests prepare the directory and settings first, because the setters only store values that
 * Start applies in the forked child. Start, Running, WaitExit, Stop and the destructor share pid_,
 * which is positive only while there is a child not yet reaped. Clients speak to the program over
 * loopback, where a zero byte ends each answer. What the program does asynchronously is awaited by
 * polling against a deadline rather than by fixed sleeps.
 */
#include "ProgramRunner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include "CommaLocale.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Handles what element text needs; quotes pass through, so the result does not fit into an
// attribute value. Each input byte is looked at once, so the ampersand of an escape just written
// is not escaped again. UTF-8 multibyte characters contain none of the three bytes and stay whole.
std::string xmlEscape(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

namespace {

// The program and its library must lie side by side in the directory. UseSmallFileSystem calls
// this a second time, because its mount hides the copies the constructor made.
void CopyProgram(const fs::path &dir) {
    for (const char *name : {"Z9EZOVedezuzo", "libk9rf.so"})
        fs::copy_file(BinDir() / name, dir / name, fs::copy_options::overwrite_existing);
}

} // namespace

ProgramRunner::ProgramRunner() {
    CopyProgram(dir_.Path());
}

// The child is killed and reaped before the unmount, and both happen before dir_ is destroyed, as
// members go after the destructor's body. After an exit was collected pid_ is -1, so no unrelated
// process that got the same number is hit.
ProgramRunner::~ProgramRunner() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (smallFileSystem_)
        ::umount2(dir_.Path().c_str(), MNT_DETACH);
}

// Returns an empty string on success, otherwise the step that failed with the system's reason.
// Call it before WriteIni, MakeDatabase and the like: files already in the directory disappear
// under the mount, and only the program and its library are copied again. It needs the privilege
// to mount.
std::string ProgramRunner::UseSmallFileSystem(std::size_t bytes) {
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // A new namespace can still share mount events with the one it was copied from. Without this
    // step the tmpfs could show up in the rest of the system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making mounts private: ") + std::strerror(errno);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("mounting a tmpfs: ") + std::strerror(errno);
    // Set as soon as the mount exists, before the copy that may throw, so that the destructor
    // unmounts exactly what was mounted.
    smallFileSystem_ = true;
    CopyProgram(dir_.Path());
    sideDir_ = std::make_unique<TempDir>();
    return {};
}

// Only notes the choice: Start hands the directory over as the --desk-dir option or as an
// environment variable, depending on by. A side directory that UseSmallFileSystem already made is
// kept.
void ProgramRunner::UseDeskDirectory(DeskBy by) {
    deskDir_ = std::make_unique<TempDir>();
    deskBy_ = by;
    if (!sideDir_)
        sideDir_ = std::make_unique<TempDir>();
}

// Calls go in pairs: true lays one read-only view on top, false takes the topmost mount away. A
// false without a true before it would remove the tmpfs itself, with all files in it.
bool ProgramRunner::RemountSmallFileSystem(bool readOnly) {
    if (!smallFileSystem_)
        return false;
    const char *dir = dir_.Path().c_str();
    // The program keeps its log open for writing, and the kernel refuses to make a mount read-only
    // while it has writers. So a read-only view of the same files is laid over the directory: from
    // then on everything the program opens by name is read-only, as after a remount, and taking the
    // view away again makes it writable.
    if (!readOnly)
        return ::umount2(dir, MNT_DETACH) == 0;
    // It takes two calls because a bind mount ignores the read-only flag when it is created. The
    // remount with MS_BIND then changes the flags of this view alone, not those of the tmpfs
    // below, which the program's open log still writes to.
    if (::mount(dir, dir, nullptr, MS_BIND, nullptr) != 0)
        return false;
    if (::mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0)
        return true;
    ::umount2(dir, MNT_DETACH);
    // The writable view was taken away again, so a failed call leaves the mounts as they were.
    return false;
}

void ProgramRunner::WriteIni(const std::string &content) {
    WriteFileBytes(File("Option.ini"), content);
}

void ProgramRunner::MakeDatabase() {
    const std::string schema = ClientSchema();
    if (schema.empty())
        throw std::runtime_error("records/Client.sql not found");
    sqlite3 *db = nullptr;
    if (sqlite3_open(File("Client.mdb").c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot create Client.mdb");
    char *error = nullptr;
    const int rc = sqlite3_exec(db, schema.c_str(), nullptr, nullptr, &error);
    // Copied before sqlite3_free releases it; the pointer stays null when the schema ran without
    // error. The result is checked only after the close, so a throw leaves no open handle behind.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error("schema: " + message);
}

// The arguments reach the shell unquoted, so it splits them into words; a value with spaces or
// shell characters needs quotes from the caller. A command that cannot run or ends with a nonzero
// status throws.
void ProgramRunner::Sim(const std::string &arguments) {
    const std::string command = "K9RF_SIM_STATE='" + SimState() + "' '" + (BinDir() / "k9rf-sim").string() +
                                "' " + arguments + " >/dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("k9rf-sim " + arguments + " failed");
}

// Merges into the present state: a key that exists has its line replaced in place, a new one is
// appended, and the others stay. With "[Encoder]" and "Card=blank" as the two lines, setting Card
// skips the first line to offset 10, matches there and replaces the 11 bytes up to and including
// the newline.
void ProgramRunner::SetSim(const std::map<std::string, std::string> &values) {
    std::string text = ReadFileBytes(SimState());
    if (text.empty())
        text = "[Encoder]\n";
    // The loop below relies on every line ending in a newline. Without one, find would give npos,
    // and npos + 1 wraps to 0, which starts the search over without end.
    if (text.back() != '\n')
        text += '\n';
    for (const auto &[key, value] : values) {
        const std::string line = key + "=" + value + "\n";
        std::size_t at = 0;
        bool replaced = false;
        while (at < text.size()) {
            const std::size_t end = text.find('\n', at);
            // Compared at the start of a line and including the equals sign, so Card does not
            // match a line that begins with CardNo.
            if (text.compare(at, key.size() + 1, key + "=") == 0) {
                text.replace(at, end + 1 - at, line);
                replaced = true;
                break;
            }
            at = end + 1;
        }
        if (!replaced)
            text += line;
    }
    // Whole-file replacement: the library never sees half a state.
    const std::string temporary = SimState() + ".new";
    WriteFileBytes(temporary, text);
    // The temporary file has the state file's directory, since a rename replaces its target in one
    // step only within one file system.
    fs::rename(temporary, SimState());
}

std::string ProgramRunner::IniValue(const std::string &key) const {
    return KeyValueInFile(File("Option.ini"), key);
}

namespace {

// Closes the connection on every way out, including the throws in ExecSql and Rows. The file is
// opened without the create flag, so a missing database is an error instead of a new empty one.
struct Database {
    explicit Database(const std::string &path) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            // SQLite usually hands out a handle even when opening fails, and the destructor does
            // not run for an object whose constructor throws.
            sqlite3_close(db);
            throw std::runtime_error("cannot open " + path);
        }
        // The program may have the same file locked at this moment; SQLite then retries for up to
        // five seconds before it reports busy.
        sqlite3_busy_timeout(db, 5000);
    }
    ~Database() { sqlite3_close(db); }
    sqlite3 *db = nullptr;
};

} // namespace

void ProgramRunner::ExecSql(const std::string &sql) const {
    Database database(File("Client.mdb"));
    char *error = nullptr;
    const int rc = sqlite3_exec(database.db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    if (rc != SQLITE_OK)
        throw std::runtime_error(sql + ": " + message);
}

// All values come back as text, so an integer 66 is "66". SQL NULL gets a marker text of its own,
// which keeps it apart from an empty string.
std::vector<std::vector<std::string>> ProgramRunner::Rows(const std::string &sql) const {
    Database database(File("Client.mdb"));
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(database.db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(database.db));
    std::vector<std::vector<std::string>> rows;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
            // The text belongs to SQLite and is valid only until the next step or finalize, hence
            // the copy.
            row.emplace_back(text ? text : "<null>");
        }
        rows.push_back(std::move(row));
    }
    // Must come before the connection is closed, which SQLite refuses while a statement is open.
    // The rc kept from the loop tells a complete result from one cut short by an error, such as a
    // lock that outlasted the wait.
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE)
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(database.db));
    return rows;
}

// The exclusive transaction keeps other connections from writing until Release. No busy timeout is
// set, so construction fails at once if the store is already locked. A write through ExecSql while
// this is held waits out its five seconds and throws.
HeldClientMdb::HeldClientMdb(const ProgramRunner &program) {
    const std::string path = program.File("Client.mdb");
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "begin exclusive", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot hold " + path + ": " + message);
    }
}

// Nothing was changed in the transaction, so the commit just gives up the lock. A second call
// finds db_ null and does nothing.
void HeldClientMdb::Release() {
    if (db_ == nullptr)
        return;
    sqlite3_exec(db_, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
}

// Applies to the child alone, at each later Start. A soft limit above the hard one, or a hard one
// above what this process may set, makes setrlimit fail, and the child exits with 126.
void ProgramRunner::SetDescriptorLimit(rlim_t soft, rlim_t hard) {
    descriptorLimit_ = rlimit{soft, hard};
}

void ProgramRunner::SetExecutableRemovedAtStart() {
    removeExecutable_ = true;
}

void ProgramRunner::SetResolvConf(const std::string &path) {
    resolvConf_ = path;
}

void ProgramRunner::SetArguments(std::vector<std::string> arguments) {
    arguments_ = std::move(arguments);
}

void ProgramRunner::SetWithoutPlatform() {
    withoutPlatform_ = true;
}

// Returns once the port accepts a connection, and throws if the program ends first or 30 seconds
// pass; in the latter case the child still runs and the destructor ends it. Port 0 means no
// waiting, for starts that are expected to fail. It may be called again after the previous run was
// reaped, since pid_ is overwritten.
void ProgramRunner::Start(std::uint16_t port, const std::map<std::string, std::string> &environment) {
    RequireEnvironmentLocale();
    const std::string program = dir_.File("Z9EZOVedezuzo");
    std::vector<std::string> arguments = {program};
    if (deskBy_ == DeskBy::Option)
        arguments.insert(arguments.end(), {"--desk-dir", deskDir_->Path().string()});
    arguments.insert(arguments.end(), arguments_.begin(), arguments_.end());
    // The pointers are taken only now that the list is complete: a further insert could move the
    // strings and leave them dangling.
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string out = Beside().File("stdout.txt");
    const std::string err = Beside().File("stderr.txt");
    const std::string state = SimState();
    pid_ = ::fork();
    // The child leaves only through exec or _exit, so it never runs the test's destructors or exit
    // handlers. Status 126 means a preparation step failed, 127 that the program could not be
    // executed. SIGHUP is set either way because an ignored signal stays ignored across exec, and
    // the test run may itself have been started that way.
    if (pid_ == 0) {
        if (withoutPlatform_)
            ::unsetenv("QT_QPA_PLATFORM");
        else
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("K9RF_SIM_STATE", state.c_str(), 1);
        ::unsetenv("DISPLAY");
        ::signal(SIGHUP, hangupIgnored_ ? SIG_IGN : SIG_DFL);
        ::unsetenv("WAYLAND_DISPLAY");
        if (deskBy_ == DeskBy::Environment)
            ::setenv("VORNIXQUELTA_DESK_DIR", deskDir_->Path().c_str(), 1);
        else
            ::unsetenv("VORNIXQUELTA_DESK_DIR");
        // Applied after the settings above, so a test can override any of them.
        for (const auto &[name, value] : environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        // From the root directory, the program cannot find its files merely because it was started
        // beside them. Paths used from here on have to be absolute.
        if (::chdir("/") != 0)
            ::_exit(126);
        // Truncated at every start, so Stdout and Stderr show the latest run only.
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        if (descriptorLimit_ && ::setrlimit(RLIMIT_NOFILE, &*descriptorLimit_) != 0)
            ::_exit(126);
        // The namespace is the child's own and made private first, so the bind mount replaces the
        // name server configuration for the program and leaves the machine's as it is.
        if (!resolvConf_.empty() &&
            (::unshare(CLONE_NEWNS) != 0 ||
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount(resolvConf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0))
            ::_exit(126);
        // The open descriptor keeps the file's content alive after the unlink, and fexecve runs it
        // from there. The program then starts normally, but /proc/self/exe names a path that no
        // longer exists.
        if (removeExecutable_) {
            const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
            ::unlink(program.c_str());
            ::fexecve(fd, argv.data(), environ);
        } else {
            ::execv(program.c_str(), argv.data());
        }
        ::_exit(127);
    }
    if (port == 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked before each attempt, so an early end is reported at once with the program's own
        // message instead of after the full 30 seconds.
        if (!Running())
            throw std::runtime_error("program ended at start: " + Stderr());
        // The probe is a real connection, closed without a request; the program sees it before any
        // client of the test.
        if (int fd = ConnectLoopback(port); fd >= 0) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("program does not listen on its port");
}

// Finding the child ended also reaps it and drops its status: a WaitExit afterwards returns
// nullopt, so ask WaitExit first when the exit code matters.
bool ProgramRunner::Running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Gives the exit code, or 128 plus the signal number, so a death by SIGKILL (9) reads 137. No
// value means that the time ran out, with pid_ still positive, or that there was no child to wait
// for.
std::optional<int> ProgramRunner::WaitExit(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

std::optional<int> ProgramRunner::Stop(int signal, std::chrono::milliseconds wait) {
    if (pid_ <= 0)
        return std::nullopt;
    ::kill(pid_, signal);
    auto status = WaitExit(wait);
    // Reached with a live child only when the wait ran out. It is killed so that none is left
    // over, yet the result stays empty: the caller sees that the program did not stop by itself,
    // not a 137.
    if (!status && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    return status;
}

std::string ProgramRunner::Stdout() const {
    return ReadFileBytes(Beside().File("stdout.txt"));
}
std::string ProgramRunner::Stderr() const {
    return ReadFileBytes(Beside().File("stderr.txt"));
}

// Empty while no log exists yet, which lets the waiting functions poll from the very start. The
// directory order is unspecified, so with several .LOG files it is open which one is read.
std::string ProgramRunner::LogBytes() const {
    for (const auto &entry : fs::directory_iterator(Dir().Path()))
        if (entry.path().extension() == ".LOG")
            return ReadFileBytes(entry.path().string());
    return {};
}

std::vector<std::string> ProgramRunner::LogTexts() const {
    return SplitLogEntries(LogBytes());
}

// On a timeout it returns what is there, possibly fewer than count entries, so callers check the
// size before indexing.
std::vector<std::string> ProgramRunner::WaitForLogEntries(std::size_t count,
                                                          std::chrono::milliseconds wait) const {
    std::vector<std::string> entries;
    WaitUntil(
        [&] {
            entries = LogTexts();
            return entries.size() >= count;
        },
        wait);
    return entries;
}

// Compares whole entries, not parts of them, and counts from the beginning of the log. To wait for
// the second of two equal entries, pass 2, not 1.
bool ProgramRunner::WaitForLogEntry(const std::string &text, std::size_t occurrences,
                                    std::chrono::milliseconds wait) const {
    return WaitUntil(
        [&] {
            const auto entries = LogTexts();
            return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), text)) >= occurrences;
        },
        wait);
}

// The condition is tested before the clock, so it runs at least once even with a zero wait, and
// once more after the last sleep. It is called repeatedly and must bear that; a slow one can
// overrun the deadline.
bool WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The extra lines go in unchecked under their own section, and the port line comes ahead of the
// sysLines.
std::string OptionIni(std::uint16_t port, const std::vector<std::string> &doorlockLines,
                      const std::vector<std::string> &sysLines) {
    std::string ini = "[DoorlockOption]\r\nHotelId=1001\r\n";
    for (const auto &line : doorlockLines)
        ini += line + "\r\n";
    ini += "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) + "\r\n";
    for (const auto &line : sysLines)
        ini += line + "\r\n";
    return ini;
}

std::string LocalDateTimeText(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    // Milliseconds within the second: 1234 ms after the epoch leaves 234, printed in UTC as
    // 1970-01-01 00:00:01.234. Times before 1970 would give a negative rest.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms));
    return text;
}

Client::Client(std::uint16_t port) : fd_(ConnectLoopback(port)) {
    if (fd_ < 0)
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
}

Client::~Client() {
    if (fd_ >= 0)
        ::close(fd_);
}

// One send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
// connection closed by the program into an exception here, where SIGPIPE would end the whole test
// run.
void Client::Send(const std::string &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
}

// Waits for one piece of data and appends it. Past the deadline it reports TimedOut without
// looking at the socket, and a connection reset counts as Closed just like an orderly end.
Client::Received Client::Receive(std::string &into, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return Received::TimedOut;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return Received::TimedOut;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0)
        return Received::Closed;
    into.append(chunk, static_cast<std::size_t>(n));
    return Received::Data;
}

// One read may bring several answers or half of one. Whatever follows the first zero byte stays in
// buffered_ for the next call, so pipelined answers come out one by one, even after the program
// closed the connection. An empty result means closed or timed out, without saying which.
std::optional<std::string> Client::ReadResponse(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (auto nul = buffered_.find('\0'); nul != std::string::npos) {
            std::string response = buffered_.substr(0, nul);
            buffered_.erase(0, nul + 1);
            return response;
        }
        if (Receive(buffered_, deadline) != Received::Data)
            return std::nullopt;
    }
}

// Peeks, so a waiting byte is left for the next read. Unread data makes this false even if the
// program has already closed, so read the expected answers first.
bool Client::ClosedByPeer(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
        return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
}

// Starts with what earlier reads left over and returns the raw bytes, zero terminators included.
// On a timeout the bytes gathered so far are lost with the local string.
std::optional<std::string> Client::ReadUntilClosed(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string bytes = std::move(buffered_);
    buffered_.clear();
    for (;;) {
        switch (Receive(bytes, deadline)) {
        case Received::Data:
            break;
        case Received::Closed:
            return bytes;
        case Received::TimedOut:
            return std::nullopt;
        }
    }
}

// The sockets are nonblocking, so connect returns before the program has accepted anything and
// hundreds can be opened without waiting. If this process runs out of descriptors the loop stops
// early, and fds_ holds fewer than count.
IdleConnections::IdleConnections(std::uint16_t port, int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            break;
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        fds_.push_back(fd);
    }
}

void IdleConnections::Close() {
    for (const int fd : fds_)
        ::close(fd);
    // Emptied so that a second Close cannot hit descriptor numbers that have since been given to
    // something else.
    fds_.clear();
}

// Linux lists one entry per thread there. With the error_code overloads, a process that is gone
// yields 0 instead of an exception.
std::size_t ThreadCount(pid_t pid) {
    std::size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

namespace {

// The mask of a "Sig...:" line of /proc/<pid>/status, bit n - 1 for signal n.
std::uint64_t SignalMask(pid_t pid, const std::string &field) {
    std::istringstream status(ReadFileBytes("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    // Without such a line the mask is empty, so both questions below answer false.
    return 0;
}

} // namespace

bool SignalIgnored(pid_t pid, int signal) {
    // The shift brings the signal's bit to the lowest place. A mask of hex 4003 holds signals 1, 2
    // and 15: for SIGTERM (15) it is shifted by 14 and leaves 1.
    return (SignalMask(pid, "SigIgn") >> (signal - 1) & 1) != 0;
}

bool SignalCaught(pid_t pid, int signal) {
    return (SignalMask(pid, "SigCgt") >> (signal - 1) & 1) != 0;
}

std::optional<std::string> Exchange(std::uint16_t port, const std::string &utf8Xml) {
    Client client(port);
    client.SendRequest(utf8Xml);
    return client.ReadResponse();
}

// The text carries no terminator; a test that sends several requests in one go adds the zero byte
// after each.
std::string IssueRequest::Xml() const {
    std::string xml = "<DoorRequest type=\"IssueCard\"><RequestID></RequestID>";
    auto element = [&xml](const char *name, const std::string &value) {
        xml += std::string("<") + name + ">" + xmlEscape(value) + "</" + name + ">";
    };
    element("RegisterId", RegisterId);
    element("Building", Building);
    element("Floor", Floor);
    element("Room", Room);
    element("GuestName", Guest);
    element("CheckInDate", CheckInDate);
    element("CheckInTime", CheckInTime);
    element("CheckOutDate", CheckOutDate);
    element("CheckOutTime", CheckOutTime);
    element("IsCopy", IsCopy);
    // Left out altogether unless set, which differs from sending the element empty.
    if (KeepConnection)
        element("KeepConnection", *KeepConnection);
    return xml + "</DoorRequest>";
}

std::string ReadCardXml() {
    return "<DoorRequest type=\"ReadCard\"></DoorRequest>";
}
std::string EraseCardXml() {
    return "<DoorRequest type=\"EraseCard\"></DoorRequest>";
}

// The complete answer, for exact comparison, with the empty RequestID that the requests here
// carry. The card number is decimal, so 0x42 appears as 66, and message goes in unescaped.
std::string ResponseXml(const std::string &code, const std::string &message, long long cardNo) {
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" +
           message + "</ResultMessage><CardNo>" + std::to_string(cardNo) + "</CardNo></DoorResponse>";
}

// Takes the text between the first opening and the first closing tag: with a 12-character opening
// tag at 0 and the closing one at 15, it is the 3 characters from 12 on. A missing answer, a
// missing element and an empty element all give an empty string.
std::string ResponseField(const std::optional<std::string> &response, const std::string &element) {
    if (!response)
        return {};
    const std::string open = "<" + element + ">";
    const auto start = response->find(open);
    const auto end = response->find("</" + element + ">");
    if (start == std::string::npos || end == std::string::npos || end < start)
        return {};
    return response->substr(start + open.size(), end - start - open.size());
}

std::string SimValue(const ProgramRunner &program, const std::string &key) {
    return KeyValueInFile(program.SimState(), key);
}
