#pragma once

#include <filesystem>
#include <string>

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
    // The lines of the log file (without CR LF), time stamps cut off.
    std::vector<std::string> LogTexts() const;
    std::string LogBytes() const;

    TempDir dir_;
    std::string iniPath_;
    std::string logPath_;
};
