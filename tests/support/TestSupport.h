#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// A fresh directory under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &Path() const { return path_; }
    std::string File(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::string ReadFileBytes(const std::string &path);
void WriteFileBytes(const std::string &path, const std::string &bytes);

// Makes a file read-only for as long as it lives, or says it cannot. Tests run as root, which
// permission bits do not stop, so the file is marked immutable there.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(std::string path);
    ~ReadOnlyFile() { Release(); }
    ReadOnlyFile(const ReadOnlyFile &) = delete;
    ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;

    bool Done() const { return done_; }
    // Writable again.
    void Release();

private:
    bool SetImmutable(bool on);

    std::string path_;
    bool done_ = false;
};

// Log entries without their time stamps. A line that does not begin with a time stamp belongs to
// the entry before it (a text that holds CR LF, like the logged request).
std::vector<std::string> SplitLogEntries(const std::string &logBytes);

// The entries of the log bytes from `from` to `to`, read strictly: each a stamped line ended by
// CR LF, but for a received request ("收到消息: "), whose text follows on one line of its own. Stops
// at the first bytes that are no such line and sets torn to where they begin; npos when all are.
std::vector<std::string> WholeLogEntries(const std::string &logBytes, std::size_t from, std::size_t to,
                                         std::size_t &torn);

// The value of the first "key=value" line of a settings-like text file; empty when there is none.
std::string KeyValueInFile(const std::string &path, const std::string &key);

// A TCP port on loopback that nothing listens on right now.
std::uint16_t FreeLoopbackPort();
// A socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(std::uint16_t port);

// The text of records/Client.sql, the schema of an empty Client.mdb; empty when it is missing.
std::string ClientSchema();

// Directory holding the built program, its companions and libk9rf.so.
std::filesystem::path BinDir();
// The project's source tree.
std::filesystem::path SourceDir();

// Sets up the process-wide objects the way the start-up does, in a temporary directory with the
// given Option.ini content (none when empty): Option and SysOption loaded, a log in that directory.
// Tears them down again afterwards, also the device and the record store a test installed.
class GlobalsFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces Option.ini and loads both settings objects again.
    void LoadSettings(const std::string &iniContent);
    // The log's entries, time stamps cut off.
    std::vector<std::string> LogTexts() const;
    std::string LogBytes() const;

    TempDir dir_;
    std::string iniPath_;
    std::string logPath_;
};
