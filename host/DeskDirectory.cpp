/*
 * Picks one directory name from three sources, remembers the source for the error texts, and turns
 * the name into a canonical path to which file names can be appended directly.
 */
#include "DeskDirectory.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace desk_directory {

namespace fs = std::filesystem;

std::string Resolve(const std::optional<std::string> &given, const char *environmentValue,
                    const std::string &executableDirectory) {
    std::string named;
    std::string source;
    // An empty --desk-dir still counts as given and ends in the "does not exist" error.
    if (given) {
        named = *given;
        source = "--desk-dir";
    } else if (environmentValue != nullptr && *environmentValue != '\0') {
        named = environmentValue;
        source = kEnvironmentVariable;
    } else {
        return executableDirectory;
    }

    const std::string what = "the desk directory " + named + " (" + source + ")";
    std::error_code error;
    const fs::file_status status = named.empty() ? fs::file_status{} : fs::status(named, error);
    // Tested before error, which may also be set for a missing path and would give a less plain
    // message.
    if (named.empty() || status.type() == fs::file_type::not_found)
        throw std::runtime_error(what + " does not exist");
    if (error)
        throw std::runtime_error(what + ": " + error.message());
    if (status.type() != fs::file_type::directory)
        throw std::runtime_error(what + " is not a directory");
    const fs::path absolute = fs::canonical(named, error);
    if (error)
        throw std::runtime_error(what + ": " + error.message());
    std::string path = absolute.string();
    // The root already ends with a slash and must not become "//".
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

} // namespace desk_directory
