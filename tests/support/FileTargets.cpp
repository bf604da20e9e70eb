/*
 * Makes different kinds of file system objects at a path and runs a call against them on a second
 * thread, to find out whether it blocks for good. FileTargetAt creates the object and can check
 * later that it is still of the same kind. ReturnsWithoutHelp waits for the call and, once its
 * patience is over, keeps calling FreeWaiters until the thread can be joined. The FIFO ends are
 * opened read-write and non-blocking, so this code does not get stuck on them itself.
 */
#include "FileTargets.h"

#include <csignal>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"

namespace fs = std::filesystem;

// A new FileTarget value must be added here by hand as well as to the switches below, or tests
// that loop over this list miss it.
const std::vector<FileTarget> &AllFileTargets() {
    static const std::vector<FileTarget> targets = {
        FileTarget::RegularFile, FileTarget::Directory, FileTarget::FifoWithoutPeer,
        FileTarget::FifoWhosePeerGoesAway, FileTarget::LinkToFifo};
    return targets;
}

const char *FileTargetName(FileTarget target) {
    switch (target) {
    case FileTarget::RegularFile:
        return "regular file";
    case FileTarget::Directory:
        return "directory";
    case FileTarget::FifoWithoutPeer:
        return "FIFO without a peer";
    case FileTarget::FifoWhosePeerGoesAway:
        return "FIFO whose peer goes away";
    case FileTarget::LinkToFifo:
        return "symbolic link to a FIFO";
    }
    return "?";
}

FifoPeer::FifoPeer(const std::string &path) {
    // On Linux a read-write open of a FIFO succeeds at once without another process. O_NONBLOCK
    // makes a write to a full FIFO fail rather than wait.
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("cannot open the FIFO " + path);
}

void FifoPeer::Put(const std::string &bytes) {
    // A partial write counts as a failure too, so the bytes given must fit in the room the FIFO
    // has left. After GoAway this does nothing.
    if (fd_ >= 0 && ::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot fill the FIFO");
}

std::size_t FifoPeer::Pending() const {
    int bytes = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &bytes) != 0)
        return 0;
    return static_cast<std::size_t>(bytes);
}

// Setting the descriptor to -1 lets this be called again, as the destructor does after an explicit
// call, without closing a number that may have been reused.
void FifoPeer::GoAway() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

namespace {

void MakeFifo(const std::string &path) {
    if (::mkfifo(path.c_str(), 0644) != 0)
        throw std::runtime_error("cannot make the FIFO " + path);
}

} // namespace

FileTargetAt::FileTargetAt(FileTarget target, std::string path, const std::string &regularContent)
    : target_(target), path_(std::move(path)) {
    std::error_code ignored;
    // Clears what an earlier target left at the path. For a symbolic link this removes only the
    // link, which is why the LinkToFifo case removes the FIFO beside it separately.
    fs::remove(path_, ignored);
    switch (target_) {
    case FileTarget::RegularFile:
        WriteFileBytes(path_, regularContent);
        break;
    case FileTarget::Directory:
        fs::create_directory(path_);
        break;
    case FileTarget::FifoWithoutPeer:
        MakeFifo(path_);
        break;
    case FileTarget::FifoWhosePeerGoesAway:
        MakeFifo(path_);
        peer_ = std::make_unique<FifoPeer>(path_);
        break;
    case FileTarget::LinkToFifo:
        fs::remove(Fifo(), ignored);
        MakeFifo(Fifo());
        fs::create_symlink(Fifo(), path_);
        break;
    }
}

std::string FileTargetAt::Fifo() const {
    switch (target_) {
    case FileTarget::FifoWithoutPeer:
    case FileTarget::FifoWhosePeerGoesAway:
        return path_;
    case FileTarget::LinkToFifo:
        return path_ + ".fifo";
    default:
        return {};
    }
}

bool FileTargetAt::Unchanged() const {
    struct stat st {};
    // lstat looks at the path itself. With stat, a link to a FIFO could not be told from a FIFO.
    if (::lstat(path_.c_str(), &st) != 0)
        return false;
    switch (target_) {
    case FileTarget::RegularFile:
        return S_ISREG(st.st_mode);
    case FileTarget::Directory:
        return S_ISDIR(st.st_mode);
    case FileTarget::FifoWithoutPeer:
    case FileTarget::FifoWhosePeerGoesAway:
        return S_ISFIFO(st.st_mode);
    case FileTarget::LinkToFifo: {
        std::error_code error;
        struct stat fifo {};
        return S_ISLNK(st.st_mode) && fs::read_symlink(path_, error) == Fifo() &&
               ::lstat(Fifo().c_str(), &fifo) == 0 && S_ISFIFO(fifo.st_mode);
    }
    }
    return false;
}

IgnoredSigpipe::IgnoredSigpipe() : old_(std::signal(SIGPIPE, SIG_IGN)) {}

// Puts back the handler found at construction, so nested objects work as long as they end in
// reverse order.
IgnoredSigpipe::~IgnoredSigpipe() {
    std::signal(SIGPIPE, old_);
}

// The peer leaves first, because while it holds both ends a reader sees no end of file and a
// writer no lost reader. For a target without a FIFO this is only the pause of 50 ms.
void FileTargetAt::FreeWaiters() {
    using namespace std::chrono_literals;
    if (peer_)
        peer_->GoAway();
    const int fd = Fifo().empty() ? -1 : ::open(Fifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // Long enough for a woken writer to write while there is a reader.
    std::this_thread::sleep_for(50ms);
    if (fd >= 0)
        ::close(fd);
}

bool ReturnsWithoutHelp(const std::function<void()> &call, FileTargetAt &target,
                        std::chrono::milliseconds patience) {
    using namespace std::chrono_literals;
    const IgnoredSigpipe sigpipe;
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    // The lambda uses the call and the promise by reference, so the thread must be joined before
    // this function returns.
    std::thread worker([&] {
        call();
        returned.set_value();
    });
    // Recorded before any help is given, so a call that returns only after FreeWaiters still
    // yields false.
    const bool alone = done.wait_for(patience) == std::future_status::ready;
    // Repeated because a call may wait more than once, for example first in open and then in read.
    // The pause inside FreeWaiters keeps this from being a busy loop.
    while (done.wait_for(0s) != std::future_status::ready)
        target.FreeWaiters();
    worker.join();
    return alone;
}
