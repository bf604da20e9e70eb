#pragma once

#include <optional>
#include <string>

// The directory that holds a desk's files: Option.ini, the daily log, Client.mdb and the lock that
// keeps a second program away. The encoder library stays beside the executable.
namespace desk_directory {

inline constexpr const char *kEnvironmentVariable = "VORNIXQUELTA_DESK_DIR";

// The command line's --desk-dir (given), else the environment variable (an empty value counts as
// unset), else the executable's directory as it is. A named directory is made absolute, with its
// links resolved, and ends with its separator. Throws std::runtime_error naming the directory and
// where it came from when it does not exist or is not a directory.
std::string Resolve(const std::optional<std::string> &given, const char *environmentValue,
                    const std::string &executableDirectory);

} // namespace desk_directory
