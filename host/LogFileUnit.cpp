#include "LogFileUnit.h"

#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "DateTimeUtil.h"
#include "Globals.h"
#include "RegularFile.h"
#include "SysOptionUnit.h"

namespace {

// One writer at a time, so a line written while another thread has the file is not lost. Never
// destroyed: a thread may still log while the process exits.
std::mutex &WriteMutex() {
    static auto *mutex = new std::mutex;
    return *mutex;
}

// A line goes in whole or not at all: a full disk must not leave the head of a line for the next
// one to be glued onto. The rest of a short write is tried again (a signal may have cut it); when
// that fails too, the file is cut back to where the line began.
void AppendWholeOrNothing(int fd, const std::string &line) {
    std::size_t done = 0;
    off_t start = -1;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // O_APPEND: the line began where this write began. Only a short first write needs to know.
        if (done == 0 && static_cast<std::size_t>(n) < line.size())
            start = ::lseek(fd, 0, SEEK_CUR) - n;
        done += static_cast<std::size_t>(n);
    }
    if (done > 0 && done < line.size() && start >= 0) {
        [[maybe_unused]] const int ignored = ::ftruncate(fd, start);
    }
}

} // namespace

TLogFile::TLogFile(std::string fileName) : FileName(std::move(fileName)) {}

void TLogFile::Write(const std::string &text) {
    if (SysOption != nullptr && !SysOption->WriteLog)
        return;
    std::lock_guard lock(WriteMutex());
    std::string line = FormatLogStamp(Now());
    line.reserve(line.size() + text.size() + 2);
    line += text;
    line += "\r\n";
    // Only a regular file takes lines, and the open never waits: a FIFO put in the log's place would
    // hold every request and the shutdown behind this lock, and a reader of it that went away would
    // make the next line end the process. Anything else drops the line like any failed write.
    const int fd = OpenRegularFile(FileName, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd < 0)
        return;
    AppendWholeOrNothing(fd, line);
    ::close(fd);
}
