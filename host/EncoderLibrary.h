#pragma once

#include <string>

// Where the program loads the lock maker's libk9rf.so from.
namespace encoder_library {

inline constexpr const char *kFileName = "libk9rf.so";

// vendorDirectory (empty: none) holds a library that no package upgrade replaces. Its libk9rf.so
// is taken unless it plainly does not exist: a link to nowhere, a file that cannot be looked at or
// a directory name that is a file then stops the start, instead of the simulated encoder beside
// the program answering success for cards that no encoder wrote. executableDirectory ends with its
// separator.
std::string Path(const std::string &vendorDirectory, const std::string &executableDirectory);

} // namespace encoder_library
