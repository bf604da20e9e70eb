/*
 * Provides what the tests share: temporary directories, whole-file reads and writes, the program's
 * global objects, log parsing, write-protected files and loopback sockets. GlobalsFixture builds
 * the global options and the log file in a directory of its own and takes them down after each
 * test. The log functions work on raw bytes and recognise an entry by the time stamp at its start.
 */
#include "TestSupport.h"

#include <fstream>
#include <random>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "GbkText.h"
#include "Globals.h"
#include "LogFileUnit.h"
#include "OptionUnit.h"
#include "SysOptionUnit.h"

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device random;
    for (;;) {
        path_ = fs::temp_directory_path() /
                ("doorlock-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        // create_directory returns false when the directory already exists, and then another
        // random number is tried. Other errors throw.
        if (fs::create_directory(path_))
            break;
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// A file that is missing or cannot be opened gives an empty string, the same as an empty file.
// Callers that need to know the difference must check for themselves.
std::string ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFileBytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

fs::path BinDir() { return DOORLOCK_BUILT_BIN_DIR; }

fs::path SourceDir() { return DOORLOCK_BUILT_SOURCE_DIR; }

std::string ClientSchema() { return ReadFileBytes((SourceDir() / "records" / "Client.sql").string()); }

void GlobalsFixture::SetUp() {
    iniPath_ = dir_.File("Option.ini");
    logPath_ = dir_.File("20240101.LOG");
    // Option.ini has not been written at this point, so Load runs without a file. LoadSettings
    // writes one later and loads the same two objects again, which keeps pointers to them valid.
    Option = new TOption(iniPath_);
    SysOption = new TSysOption(iniPath_);
    Option->Load();
    SysOption->Load();
    SetLogFile(std::make_shared<TLogFile>(logPath_));
    KeepConnection = false;
}

void GlobalsFixture::TearDown() {
    // The shared objects are let go before the options are deleted, so code that runs during their
    // release still finds Option and SysOption in place.
    SetDoorlock(nullptr);
    SetDoorlockRecordManager(nullptr);
    SetServiceStatus(nullptr);
    SetLogFile(nullptr);
    delete Option;
    delete SysOption;
    Option = nullptr;
    SysOption = nullptr;
    KeepConnection = false;
}

void GlobalsFixture::LoadSettings(const std::string &iniContent) {
    WriteFileBytes(iniPath_, iniContent);
    Option->Load();
    SysOption->Load();
}

std::string GlobalsFixture::LogBytes() const { return ReadFileBytes(logPath_); }

std::vector<std::string> GlobalsFixture::LogTexts() const { return SplitLogEntries(LogBytes()); }

namespace {

// Checks the shape only: d stands for a digit and the other characters must match exactly, so
// 9999-99-99 would pass. The shape is 20 bytes long with its final space, the same 20 that the two
// functions below cut off.
bool StartsWithTimeStamp(const std::string &bytes, std::size_t at) {
    static const char shape[] = "dddd-dd-dd dd:dd:dd ";
    if (at + sizeof shape - 1 > bytes.size())
        return false;
    for (std::size_t i = 0; i + 1 < sizeof shape; ++i) {
        const char c = bytes[at + i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i])
            return false;
    }
    return true;
}

} // namespace

// Splits a log into its entries without their time stamps. An entry may span several lines: a CR
// LF ends it only when a time stamp or the end of the bytes follows. Thus a stamped "a", a plain
// line "b" and a stamped "c" give two entries, "a\r\nb" and "c".
std::vector<std::string> SplitLogEntries(const std::string &bytes) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = start;
        for (;;) {
            end = bytes.find("\r\n", end);
            if (end == std::string::npos || end + 2 >= bytes.size() || StartsWithTimeStamp(bytes, end + 2))
                break;
            end += 2;
        }
        if (end == std::string::npos)
            end = bytes.size();
        // Bytes that do not begin with a stamp are kept whole, as can happen at the start of a cut
        // piece.
        const std::size_t stamp = StartsWithTimeStamp(bytes, start) ? 20 : 0;
        entries.push_back(bytes.substr(start + stamp, end - start - stamp));
        start = end + 2;
    }
    return entries;
}

// Reads entries from the range [from, to) more strictly than SplitLogEntries: each must begin with
// a stamp and end with CR LF inside the range. It stops at the first that does not and sets torn
// to that entry's offset, or to npos when the whole range was read.
std::vector<std::string> WholeLogEntries(const std::string &bytes, std::size_t from, std::size_t to,
                                         std::size_t &torn) {
    const std::string received = gbk::FromUtf8("收到消息: ");
    std::vector<std::string> entries;
    std::size_t at = from;
    while (at < to) {
        std::size_t end = bytes.find("\r\n", at);
        if (!StartsWithTimeStamp(bytes, at) || end == std::string::npos || end + 2 > to)
            break;
        std::string text = bytes.substr(at + 20, end - at - 20);
        // An entry with just this text has its message on the following line, which is joined to
        // it with the CR LF between them. If a new stamp comes there instead, or the line does not
        // end within the range, the entry counts as torn from its own start.
        if (text == received) {
            const std::size_t next = bytes.find("\r\n", end + 2);
            if (StartsWithTimeStamp(bytes, end + 2) || next == std::string::npos || next + 2 > to)
                break;
            text += bytes.substr(end, next - end);
            end = next;
        }
        entries.push_back(std::move(text));
        at = end + 2;
    }
    torn = at < to ? at : std::string::npos;
    return entries;
}

// Finds the first line that begins with the key directly followed by "=", whatever section it is
// in. With the key CurrentCardNo, the line CurrentCardNo=129 gives 129. A missing key and an empty
// value both give an empty string.
std::string KeyValueInFile(const std::string &path, const std::string &key) {
    const std::string text = ReadFileBytes(path);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The size check comes first so that line[key.size()] exists. The test for "=" keeps a key
        // from matching a longer one that starts the same way.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
            return line.substr(key.size() + 1);
        at = end + 1;
    }
    return {};
}

ReadOnlyFile::ReadOnlyFile(std::string path) : path_(std::move(path)) {
    // Root may write to a file whatever its permission bits say, so for root the immutable flag is
    // set instead. That can fail, for example on a file system without such flags, and done_ then
    // stays false.
    if (::geteuid() != 0) {
        fs::permissions(path_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        done_ = true;
    } else {
        done_ = SetImmutable(true);
    }
}

// Does nothing unless the protection took effect, and nothing on a second call. The immutable flag
// has to go before the file can be deleted, even by root. In the other case only the owner's write
// permission comes back.
void ReadOnlyFile::Release() {
    if (!done_)
        return;
    if (::geteuid() != 0)
        fs::permissions(path_, fs::perms::owner_write, fs::perm_options::add);
    else
        SetImmutable(false);
    done_ = false;
}

bool ReadOnlyFile::SetImmutable(bool on) {
    // Opened for reading only, because an immutable file cannot be opened for writing, and the
    // flag calls work on such a descriptor.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    // The present flags are read first so that only the immutable bit changes and the file's other
    // attributes stay.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

std::uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel choose a free one in bind; getsockname then reads
    // back its choice.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Returns a connected blocking socket that the caller must close, or -1 when the connection fails.
int ConnectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
