// The INI layer on any Option.ini: both settings objects load it, and a key write changes that key
// and nothing else that the system reads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "FuzzCheck.h"
#include "IniFile.h"
#include "OptionUnit.h"
#include "SysOptionUnit.h"

namespace {

namespace fs = std::filesystem;

// A directory of its own, in memory where there is one: every input is written as a file.
class Scratch {
public:
    Scratch() {
        const fs::path base = fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0
                                  ? fs::path("/dev/shm")
                                  : fs::temp_directory_path();
        dir_ = base / ("doorlock-ini-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        File = (dir_ / "Option.ini").string();
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string File;

private:
    fs::path dir_;
};

const std::vector<std::pair<const char *, const char *>> kKeys = {
    {"DoorlockOption", "DoorlockType"}, {"DoorlockOption", "PortName"},
    {"DoorlockOption", "HotelId"},      {"DoorLockOption", "CurrentCardNo"},
    {"DoorlockOption", "LLock"},        {"SysOption", "Password"},
    {"SysOption", "DoorlockPortNo"},    {"SysOption", "WriteLog"},
    {"DoorlockOption", "DelayMinutes"}, {"DoorlockOption", "UseNativeDoorlockDb"},
    {"DoorlockOption", "PmsServer"},    {"DoorlockOption", "PmsServerPort"},
};

std::vector<std::string> ReadAll(const std::string &file) {
    std::vector<std::string> values;
    for (const auto &[section, key] : kKeys)
        values.push_back(ini::ReadString(file, section, key, "<absent>"));
    return values;
}

void WriteFile(const std::string &path, const std::uint8_t *data, std::size_t size) {
    FILE *out = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, out) == size);
    std::fclose(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static Scratch scratch;
    const std::string &file = scratch.File;
    WriteFile(file, data, size);

    TOption option(file);
    option.Load();
    TSysOption sysOption(file);
    sysOption.Load();
    // Numbers come out of the file's text only as 32-bit values.
    FUZZ_CHECK(option.CurrentCardNo >= INT32_MIN && option.CurrentCardNo <= INT32_MAX);

    // The card counter's write, and a key of a section the file may lack.
    const std::vector<std::pair<std::size_t, std::string>> writes = {
        {3, std::to_string(option.CurrentCardNo + 2)},
        {10, "192.0.2.7"},
    };
    for (const auto &[index, value] : writes) {
        const auto before = ReadAll(file);
        ini::WriteString(file, kKeys[index].first, kKeys[index].second, value);
        const auto after = ReadAll(file);
        for (std::size_t i = 0; i < kKeys.size(); ++i)
            FUZZ_CHECK(after[i] == (i == index ? value : before[i]));
    }
    return 0;
}
