#include "RegularFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int KindError(mode_t mode) {
    return S_ISDIR(mode) ? EISDIR : EINVAL;
}

} // namespace

int OpenRegularFile(const std::string &path, int flags, mode_t mode) {
    struct stat opened {};
    return OpenRegularFile(path, flags, mode, opened);
}

int OpenRegularFile(const std::string &path, int flags, mode_t mode, struct stat &opened) {
    // Not opened at all when it is plainly something else: opening has effects of its own on a FIFO's
    // other end or on a device.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = KindError(st.st_mode);
        return -1;
    }
    // O_NONBLOCK and the check after the open cover what was put there meanwhile. A regular file
    // ignores O_NONBLOCK.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    const int error = ::fstat(fd, &opened) != 0 ? errno
                      : S_ISREG(opened.st_mode) ? 0
                                                : KindError(opened.st_mode);
    if (error == 0)
        return fd;
    ::close(fd);
    errno = error;
    return -1;
}
