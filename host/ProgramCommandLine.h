#pragma once

#include <optional>
#include <string>
#include <vector>

// The program's own command line, once Qt has taken its options (-platform, -session and the like)
// from it. What launchers and session managers add is ignored: a word, or an option with one dash
// that is not the program's. Only an unknown option with two dashes is refused, so that a mistyped
// --desk-dir never runs the wrong desk.
struct TProgramCommandLine {
    // Set when the command line has been answered (--help, --version: 0) or refused (3); the
    // program then ends with it without starting anything.
    std::optional<int> ExitCode;
    // --desk-dir DIR, as given.
    std::optional<std::string> DeskDirectory;
    // The arguments left unread, for the log.
    std::vector<std::string> Ignored;

    static constexpr int kExitUsage = 3;

    // Prints help, version or the error itself.
    static TProgramCommandLine Parse(int argc, char **argv);
    // True when the command line names Qt's platform (-platform NAME), which Qt then uses.
    static bool NamesPlatform(int argc, char **argv);
};
