#pragma once

#include <string>

// The daily operation log: one line per Write, "yyyy-mm-dd hh:nn:ss " + text + CR LF, GBK bytes.
class TLogFile {
public:
    const std::string FileName;

    explicit TLogFile(std::string fileName);

    // Opens, appends and closes per line; I/O errors drop the line silently, and so does a log that
    // is no regular file (never waited for). Reads SysOption->WriteLog at every call.
    void Write(const std::string &text);
};
