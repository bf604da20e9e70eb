#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads and writes single keys of an INI file the way the Windows profile functions do.
// Every call opens the file anew; nothing is cached. Texts are GBK bytes, passed through untouched.
namespace ini {

// Missing file, section or key gives the default, and so does a file that cannot be read or is no
// regular file (never waited for); a value is cut to its first 2047 bytes.
std::string ReadString(const std::string &fileName, const std::string &section, const std::string &key,
                       const std::string &defaultValue);

// Decimal, or hexadecimal behind 0x, x or $; optional sign and leading blanks. Anything else, or a
// value outside the 32-bit signed range, gives the default.
std::int32_t ReadInteger(const std::string &fileName, const std::string &section, const std::string &key,
                         std::int32_t defaultValue);

// Read as an integer: zero is false, any other number true, non-numbers the default.
bool ReadBool(const std::string &fileName, const std::string &section, const std::string &key,
              bool defaultValue);

// Replaces the file atomically (temporary file beside it, flushed, renamed over it). A symbolic
// link is written through: its target is replaced, beside the target, and the link stays.
// Throws EIniWriteError("Unable to write to <fileName>", the name as GBK text) when that cannot be
// done, also when fileName is no regular file, which then stays as it is.
void WriteString(const std::string &fileName, const std::string &section, const std::string &key,
                 const std::string &value);
void WriteInteger(const std::string &fileName, const std::string &section, const std::string &key,
                  std::int32_t value);
void WriteBool(const std::string &fileName, const std::string &section, const std::string &key, bool value);

// The text forms WriteInteger and WriteBool write.
std::string IntegerText(std::int32_t value);
std::string BoolText(bool value);

struct KeyWrite {
    std::string Section;
    std::string Key;
    std::string Value;
};
// The keys written in their order, each as WriteString writes it, in one replacement of the file:
// all of them, or none (EIniWriteError as WriteString) when the file cannot be written. A crash
// leaves the old file or the new one, never some of the keys.
void WriteKeys(const std::string &fileName, const std::vector<KeyWrite> &keys);

// Removes the temporary files that writes of fileName left behind when their process was killed
// mid-write (those whose writer no longer runs). The number removed.
int RemoveStaleTemporaryFiles(const std::string &fileName);

} // namespace ini
