#pragma once

#include <string>

// One program per desk directory: two would each count cards in memory from one Option.ini and write
// duplicate card numbers. An advisory lock (flock) on a file in the directory, held while the object
// lives; the kernel lets go of it when the process ends, however it ends, so a killed program never
// blocks the next start.
class TDeskLock {
public:
    static constexpr const char *kFileName = "Z9EZOVedezuzo.lock";

    enum class Result {
        Taken,
        HeldByAnother,
        // The file cannot be made, opened or locked (a link, a FIFO or a directory at its name, a file
        // of another account, a read-only directory, a file system without locks): the start stops,
        // as a second program could not be kept out.
        Unavailable,
    };

    // directory ends with its separator.
    explicit TDeskLock(const std::string &directory);
    ~TDeskLock();
    TDeskLock(const TDeskLock &) = delete;
    TDeskLock &operator=(const TDeskLock &) = delete;

    // Does not wait. The holder's process id is written into the file, for the next start's message.
    Result Acquire();

    const std::string &FileName() const { return fileName_; }
    // The process id the holder wrote, or 0 (after HeldByAnother).
    long Holder() const { return holder_; }
    // Why the file could not be used (after Unavailable).
    const std::string &Error() const { return error_; }

private:
    std::string fileName_;
    int fd_ = -1;
    long holder_ = 0;
    std::string error_;
};
