#include "DeskLock.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

long ReadHolder(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    long pid = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
        pid = pid * 10 + (text[i] - '0');
    return pid;
}

} // namespace

TDeskLock::TDeskLock(const std::string &directory) : fileName_(directory + kFileName) {}

TDeskLock::~TDeskLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

TDeskLock::Result TDeskLock::Acquire() {
    // Held read-only: a file open for writing would keep the file system from being remounted
    // read-only under the program. The group may share the desk (an operator's window, a service's
    // account): the umask decides.
    // Never through a link, and never waiting on a FIFO put at its name.
    fd_ = ::open(fileName_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd_ < 0) {
        error_ = std::strerror(errno);
        return Result::Unavailable;
    }
    struct stat file {};
    if (::fstat(fd_, &file) != 0 || !S_ISREG(file.st_mode)) {
        error_ = "not a regular file";
        ::close(fd_);
        fd_ = -1;
        return Result::Unavailable;
    }
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            holder_ = ReadHolder(fd_);
            ::close(fd_);
            fd_ = -1;
            return Result::HeldByAnother;
        }
        error_ = std::strerror(error);
        ::close(fd_);
        fd_ = -1;
        return Result::Unavailable;
    }
    // Who holds it, for the next start's message; a file made by another account stays as it is.
    const int writer = ::open(fileName_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat written {};
    if (writer >= 0 && ::fstat(writer, &written) == 0 && written.st_dev == file.st_dev &&
        written.st_ino == file.st_ino && ::ftruncate(writer, 0) == 0) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        [[maybe_unused]] const ssize_t n = ::write(writer, pid.data(), pid.size());
    }
    if (writer >= 0)
        ::close(writer);
    return Result::Taken;
}
