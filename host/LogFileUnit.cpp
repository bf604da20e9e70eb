#include "LogFileUnit.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DateTimeUtil.h"
#include "Globals.h"
#include "RegularFile.h"
#include "SysOptionUnit.h"

namespace {

// A line goes in whole or not at all: a full disk must not leave the head of a line for the next
// one to be glued onto. The rest of a short write is tried again (a signal may have cut it); when
// that fails too, the file is cut back to the end of the last line that went in whole. bytes holds
// the count texts, each lineOverhead bytes longer in the file.
void AppendWholeLines(int fd, const std::string &bytes, const std::string *texts, std::size_t count,
                      std::size_t lineOverhead) {
    std::size_t done = 0;
    off_t start = -1;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // O_APPEND: the lines began where this write began. Only a short first write needs to know.
        if (done == 0 && static_cast<std::size_t>(n) < bytes.size())
            start = ::lseek(fd, 0, SEEK_CUR) - n;
        done += static_cast<std::size_t>(n);
    }
    if (done > 0 && done < bytes.size() && start >= 0) {
        std::size_t whole = 0;
        for (std::size_t i = 0; i < count && whole + texts[i].size() + lineOverhead <= done; ++i)
            whole += texts[i].size() + lineOverhead;
        [[maybe_unused]] const int ignored = ::ftruncate(fd, start + static_cast<off_t>(whole));
    }
}

} // namespace

TLogFile::TLogFile(std::string fileName) : FileName(std::move(fileName)) {}

TLogFile::~TLogFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

int TLogFile::OpenFile(std::chrono::steady_clock::time_point now) {
    if (fd_ >= 0 && now < nextCheck_)
        return fd_;
    // Does the name still lead to the open file? An operator may have deleted or moved the day's log
    // (or put something else there); its lines then go to a new file at the name, as a start would.
    if (fd_ >= 0) {
        struct stat st {};
        if (::stat(FileName.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
            nextCheck_ = now + kPathCheckInterval;
            return fd_;
        }
        ::close(fd_);
        fd_ = -1;
    }
    // Only a regular file takes lines, and the open never waits: a FIFO put in the log's place would
    // hold every request and the shutdown behind the lock, and a reader of it that went away would
    // make the next line end the process. Anything else drops the line like any failed write, and
    // the next line looks again.
    struct stat opened {};
    const int fd = OpenRegularFile(FileName, O_WRONLY | O_APPEND | O_CREAT, 0666, opened);
    if (fd < 0)
        return -1;
    fd_ = fd;
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
    nextCheck_ = now + kPathCheckInterval;
    return fd_;
}

void TLogFile::Write(const std::string &text) {
    Append(&text, 1);
}

void TLogFile::Write(const std::vector<std::string> &texts) {
    Append(texts.data(), texts.size());
}

void TLogFile::Append(const std::string *texts, std::size_t count) {
    if (count == 0 || (SysOption != nullptr && !SysOption->WriteLog))
        return;
    constexpr std::size_t kLineOverhead = kStampLength + 2; // the stamp, CR LF
    std::size_t size = 0;
    for (std::size_t i = 0; i < count; ++i)
        size += texts[i].size() + kLineOverhead;
    std::string bytes;
    bytes.reserve(size);
    for (std::size_t i = 0; i < count; ++i) {
        bytes.append(kStampLength, ' ');
        bytes += texts[i];
        bytes += "\r\n";
    }
    // One writer at a time: a short write on a full disk is cut back to the end of a whole line, which
    // must not take a line another thread appended meanwhile. The time is taken inside, so that the
    // stamps follow the order of the lines.
    std::lock_guard lock(mutex_);
    const char *stamp = Stamp(Now());
    for (std::size_t i = 0, at = 0; i < count; at += texts[i].size() + kLineOverhead, ++i)
        std::memcpy(bytes.data() + at, stamp, kStampLength);
    const int fd = OpenFile(std::chrono::steady_clock::now());
    if (fd >= 0)
        AppendWholeLines(fd, bytes, texts, count, kLineOverhead);
}

const char *TLogFile::Stamp(TDateTime now) {
    // Many lines share a second: its text is made once.
    const long long second = static_cast<long long>(std::floor(std::round(now * 86400000.0) / 1000.0));
    if (second != stampSecond_) {
        const std::string stamp = FormatLogStamp(now);
        std::memcpy(stamp_, stamp.data(), kStampLength);
        stampSecond_ = second;
    }
    return stamp_;
}
