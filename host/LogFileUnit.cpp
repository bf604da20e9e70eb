#include "LogFileUnit.h"

#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "DateTimeUtil.h"
#include "Globals.h"
#include "SysOptionUnit.h"

namespace {

// One writer at a time, so a line written while another thread has the file is not lost. Never
// destroyed: a thread may still log while the process exits.
std::mutex &WriteMutex() {
    static auto *mutex = new std::mutex;
    return *mutex;
}

} // namespace

TLogFile::TLogFile(std::string fileName) : FileName(std::move(fileName)) {}

void TLogFile::Write(const std::string &text) {
    if (SysOption != nullptr && !SysOption->WriteLog)
        return;
    std::lock_guard lock(WriteMutex());
    const std::string line = FormatDateTime("yyyy-mm-dd hh:nn:ss ", Now()) + text + "\r\n";
    const int fd = ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    // A short or failed write drops the line; nothing is reported.
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}
