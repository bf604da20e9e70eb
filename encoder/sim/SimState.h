#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The simulated encoder's state: section [Encoder] of a small INI text file, shared by the library
// and the k9rf-sim tool. Deliberately free of the program's own libraries, so libk9rf.so stays a
// stand-alone drop-in.
namespace k9rfsim {

class State {
public:
    // Every key of the encoder with its default, in the order the file is written.
    static const std::vector<std::pair<std::string, std::string>> &Defaults();

    State();

    // Keys compare without regard to letter case; unknown keys are kept as found.
    void Parse(const std::string &text);
    std::string Text() const;

    const std::string &Get(const std::string &key) const;
    void Set(const std::string &key, const std::string &value);
    bool Has(const std::string &key) const;

    // A decimal integer; anything else gives the fallback.
    std::int64_t Int(const std::string &key, std::int64_t fallback = 0) const;
    void SetInt(const std::string &key, std::int64_t value);

private:
    void Put(std::string_view key, std::string_view value);

    std::vector<std::pair<std::string, std::string>> entries_;
    std::size_t hint_ = 0; // where Put looks first
};

// K9RF_SIM_STATE when set, else k9rf-sim.ini in the given directory.
std::string StatePath(std::string_view besideDir);

// Locks the file (flock), reads it, runs act and, when writeBack is set, writes the state back in
// place before the lock is let go. A missing file reads as the defaults and is created on write-back.
// Throws std::runtime_error when the file cannot be opened, read or written.
void WithState(const std::string &path, bool writeBack, const std::function<void(State &)> &act);

// "yyyymmddhhnn" of the local time now.
std::string NowStamp();

// s zero-filled on the left to width characters, or its last width characters when longer.
std::string FixedWidth(const std::string &s, std::size_t width);

// Up to eight hexadecimal digits, either letter case; false for anything else.
bool ParseHex32(const std::string &s, std::uint32_t &value);
std::string Hex8(std::uint32_t value);

} // namespace k9rfsim
