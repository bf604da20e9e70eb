#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

// The daily operation log: one line per Write, "yyyy-mm-dd hh:nn:ss " + text + CR LF, GBK bytes.
class TLogFile {
public:
    const std::string FileName;

    explicit TLogFile(std::string fileName);
    ~TLogFile();
    TLogFile(const TLogFile &) = delete;
    TLogFile &operator=(const TLogFile &) = delete;

    // Appends one line with one write, whole or not at all; I/O errors drop the line silently, and
    // so does a log that is no regular file (never waited for). Reads SysOption->WriteLog at every
    // call. The file stays open between lines; a file deleted or moved away is begun again at its
    // name within a second.
    void Write(const std::string &text);
    // The lines in order with one write, each stamped: for lines that follow each other with
    // nothing waited for between them. On a full disk the lines that fit stay whole, the rest are
    // dropped.
    void Write(const std::vector<std::string> &texts);

    // How long the open file is trusted to be the one at FileName; the product looks every second.
    static constexpr std::chrono::milliseconds kPathCheckInterval{1000};

private:
    // The open file, or -1 when there is none yet (or it could not be opened: the next line tries
    // again).
    int OpenFile(std::chrono::steady_clock::time_point now);

    void Append(const std::string *texts, std::size_t count);

    // "yyyy-mm-dd hh:nn:ss " for now, at the head of a line (kStampLength characters, no NUL);
    // valid until the next call, under mutex_.
    static constexpr std::size_t kStampLength = 20;
    const char *Stamp(double now);

    std::mutex mutex_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::chrono::steady_clock::time_point nextCheck_{};
    long long stampSecond_ = std::numeric_limits<long long>::min(); // none made yet
    char stamp_[kStampLength] = {};
};
