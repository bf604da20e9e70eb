#pragma once

#include <optional>
#include <string>

// The program's own command line. Qt gets none of it: its options (-platform and the like) are
// unknown here, as anything else is.
struct TProgramCommandLine {
    // Set when the command line has been answered (--help, --version: 0) or refused (3); the
    // program then ends with it without starting anything.
    std::optional<int> ExitCode;
    // --desk-dir DIR, as given.
    std::optional<std::string> DeskDirectory;

    static constexpr int kExitUsage = 3;

    // Prints help, version or the error itself.
    static TProgramCommandLine Parse(int argc, char **argv);
};
