// A full disk must not tear log lines: a line is in the file whole or not at all.

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "Globals.h"
#include "LogFileUnit.h"
#include "SysOptionUnit.h"
#include "TestSupport.h"

namespace {

// Lines "yyyy-mm-dd hh:nn:ss <text>" with their CR LF; false when the bytes hold anything else,
// such as the head of a line with the next one glued onto it.
bool SplitWholeLines(const std::string &bytes, std::vector<std::string> &texts) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t end = bytes.find("\r\n", at);
        if (end == std::string::npos || end - at < 20)
            return false;
        const std::string line = bytes.substr(at, end - at);
        for (std::size_t i = 0; i < 20; ++i) {
            const char shape = "dddd-dd-dd dd:dd:dd "[i];
            if (shape == 'd' ? (line[i] < '0' || line[i] > '9') : line[i] != shape)
                return false;
        }
        texts.push_back(line.substr(20));
        at = end + 2;
    }
    return true;
}

// The text of line n: a number that tells the lines apart, then GBK text of a length that varies,
// so that lines end at every offset of a page.
std::string LineText(int n) {
    std::string text = "line " + std::to_string(n) + " ";
    for (int i = 0; i < n % 37; ++i)
        text += gbk::FromUtf8("完成");
    return text + gbk::FromUtf8("一次操作");
}

// Holds the file-size limit of the process low for as long as it lives: a write beyond it is cut
// short, exactly as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    bool Ok() const { return ok_; }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
    bool ok_ = false;
};

// A day's log in a directory of its own, with "before" written.
struct LogWithALine {
    LogWithALine() {
        log.Write("before");
        before = ReadFileBytes(path);
    }

    TempDir dir;
    const std::string path = dir.File("20240101.LOG");
    TLogFile log{path};
    std::string before; // the file's bytes then

    std::string Bytes() const { return ReadFileBytes(path); }
};

TEST(LogFileFullDisk, ShortWriteLeavesNoPartOfTheLine) {
    LogWithALine file;
    {
        // Room for 10 more bytes: the next line is cut after them, the one after finds no room.
        FileSizeLimit limit(file.before.size() + 10);
        ASSERT_TRUE(limit.Ok());
        file.log.Write(LineText(36));
        EXPECT_EQ(file.Bytes(), file.before);
        file.log.Write("x");
        EXPECT_EQ(file.Bytes(), file.before);
    }
    file.log.Write("after");
    std::vector<std::string> texts;
    ASSERT_TRUE(SplitWholeLines(file.Bytes(), texts)) << file.Bytes();
    EXPECT_EQ(texts, (std::vector<std::string>{"before", "after"}));
}

// Lines written together keep the whole ones that fit; the cut one and those after it are dropped.
TEST(LogFileFullDisk, ShortWriteOfLinesTogetherKeepsTheWholeOnes) {
    LogWithALine file;
    file.log.Write(std::vector<std::string>{"fits"});
    const std::string withFirst = file.Bytes();
    ASSERT_EQ(::truncate(file.path.c_str(), static_cast<off_t>(file.before.size())), 0);
    {
        // Room for the first line and 10 bytes of the second.
        FileSizeLimit limit(withFirst.size() + 10);
        ASSERT_TRUE(limit.Ok());
        file.log.Write(std::vector<std::string>{"fits", LineText(36), "x"});
        EXPECT_EQ(file.Bytes(), withFirst);
    }
    file.log.Write("after");
    std::vector<std::string> texts;
    ASSERT_TRUE(SplitWholeLines(file.Bytes(), texts)) << file.Bytes();
    EXPECT_EQ(texts, (std::vector<std::string>{"before", "fits", "after"}));
}

// What the child reports besides the log's bytes.
enum ChildResult { kChildDone = 0, kChildCannotMount = 77, kChildFailed = 1 };

[[noreturn]] void Report(int fd, const std::string &bytes, int code) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    ::_exit(code);
}

// In a mount namespace of its own (needs root), a 1 MiB tmpfs is filled up, then the log writes
// lines; room is freed a page or two at a time and the log writes on. Sends the log's bytes, or
// the reason it could not run, on fd.
[[noreturn]] void FillAndFreeCycles(const std::string &mountPoint, int fd) {
    const auto report = [fd](const std::string &bytes, int code) { Report(fd, bytes, code); };
    if (::unshare(CLONE_NEWNS) != 0)
        report(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno), kChildCannotMount);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        report(std::string("making mounts private: ") + std::strerror(errno), kChildCannotMount);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0)
        report(std::string("mounting a tmpfs: ") + std::strerror(errno), kChildCannotMount);

    const std::string logPath = mountPoint + "/20240101.LOG";
    const std::string fillerPath = mountPoint + "/filler";
    TLogFile log(logPath);
    const int filler = ::open(fillerPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string page(4096, 'f');
    off_t fillerSize = 0;
    for (;;) {
        const ssize_t n = ::write(filler, page.data(), page.size());
        if (n <= 0)
            break;
        fillerSize += n;
    }
    int n = 0;
    for (int cycle = 0; cycle < 5; ++cycle) {
        // Well past the point where lines no longer fit; every third time two lines together.
        for (int i = 0; i < 150; ++i) {
            if (i % 3 == 0) {
                log.Write(std::vector<std::string>{LineText(n + 1), LineText(n + 2)});
                n += 2;
            } else {
                log.Write(LineText(++n));
            }
        }
        fillerSize -= static_cast<off_t>(page.size()) * (1 + cycle % 2);
        if (fillerSize < 0 || ::ftruncate(filler, fillerSize) != 0)
            report("cannot free room", kChildFailed);
    }
    ::close(filler);
    Report(fd, ReadFileBytes(logPath), kChildDone);
}

TEST(LogFileFullDisk, FillAndFreeATinyFileSystemLeavesOnlyWholeLines) {
    TempDir dir;
    const std::string mountPoint = dir.File("tmpfs");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        FillAndFreeCycles(mountPoint, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kChildCannotMount)
        GTEST_SKIP() << "this machine gives no private 1 MiB tmpfs to fill (needs root and mount "
                        "namespaces): "
                     << bytes;
    ASSERT_EQ(WEXITSTATUS(status), kChildDone) << bytes;

    std::vector<std::string> texts;
    ASSERT_TRUE(SplitWholeLines(bytes, texts)) << "torn line in the log";
    // Each line is one of those written, in order; some were dropped when the disk was full, and
    // writing went on after room was freed.
    int last = 0;
    for (const auto &text : texts) {
        int number = 0;
        std::from_chars(text.data() + 5, text.data() + text.size(), number);
        ASSERT_GT(number, last);
        EXPECT_EQ(text, LineText(number));
        last = number;
    }
    EXPECT_LT(texts.size(), 1000u);
    EXPECT_GT(last, 800);
}

} // namespace
