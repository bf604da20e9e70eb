#include "DeskLock.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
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
    bool writable = true;
    // The group may share the desk (an operator's window, a service's account): the umask decides.
    fd_ = ::open(fileName_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) {
        // A file made by another account, or a read-only directory: a lock needs no write access.
        writable = false;
        fd_ = ::open(fileName_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd_ < 0) {
        error_ = std::strerror(errno);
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
        // A file system without locks: go on as before there was a lock.
        error_ = std::strerror(error);
        ::close(fd_);
        fd_ = -1;
        return Result::Unavailable;
    }
    if (writable) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd_, 0) == 0) {
            [[maybe_unused]] const ssize_t written = ::pwrite(fd_, pid.data(), pid.size(), 0);
        }
    }
    return Result::Taken;
}
