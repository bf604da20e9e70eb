#include "TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <unistd.h>

#include "Globals.h"
#include "LogFileUnit.h"
#include "OptionUnit.h"
#include "SysOptionUnit.h"

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device random;
    for (;;) {
        path_ = fs::temp_directory_path() /
                ("doorlock-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        if (fs::create_directory(path_))
            break;
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFileBytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

fs::path BinDir() {
    if (const char *dir = std::getenv("DOORLOCK_BIN_DIR"))
        return dir;
    return DOORLOCK_BUILT_BIN_DIR;
}

fs::path SourceDir() {
    if (const char *dir = std::getenv("DOORLOCK_SOURCE_DIR"))
        return dir;
    return DOORLOCK_BUILT_SOURCE_DIR;
}

void GlobalsFixture::SetUp() {
    iniPath_ = dir_.File("Option.ini");
    logPath_ = dir_.File("20240101.LOG");
    Option = new TOption(iniPath_);
    SysOption = new TSysOption(iniPath_);
    Option->Load();
    SysOption->Load();
    SetLogFile(std::make_shared<TLogFile>(logPath_));
    KeepConnection = false;
}

void GlobalsFixture::TearDown() {
    SetDoorlock(nullptr);
    SetDoorlockRecordManager(nullptr);
    SetLogFile(nullptr);
    delete Option;
    delete SysOption;
    Option = nullptr;
    SysOption = nullptr;
    KeepConnection = false;
}

void GlobalsFixture::LoadSettings(const std::string &iniContent) {
    WriteFileBytes(iniPath_, iniContent);
    Option->Load();
    SysOption->Load();
}

std::string GlobalsFixture::LogBytes() const { return ReadFileBytes(logPath_); }

std::vector<std::string> GlobalsFixture::LogTexts() const {
    std::vector<std::string> texts;
    const std::string bytes = LogBytes();
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos)
            end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        // "yyyy-mm-dd hh:nn:ss " is 20 bytes.
        texts.push_back(line.size() >= 20 ? line.substr(20) : line);
        start = end + 2;
    }
    return texts;
}
