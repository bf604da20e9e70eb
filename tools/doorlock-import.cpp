// Imports a Windows desk's Access Client.mdb (rooms' last check-in times and the card records) into
// this desk's record store.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "AccessImport.h"
#include "DeskDirectory.h"
#include "ProductVersion.h"
#include "StrictText.h"

namespace {

// The usage text documents these values, so both have to change together.
constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 3;

const char kUsage[] =
    R"(Usage: doorlock-import [--desk-dir DIR] [--dry-run] [--replace-unmappable]
                       [--jet3-charset NAME] ACCESS_FILE

Imports the Windows door-lock desk's Access Client.mdb (T_Room and T_IssueCardRecord) into this
desk's record store: the SQLite Client.mdb in the desk directory, or the PostgreSQL database that
[RecordStore] PostgreSql of the desk's Option.ini names. One transaction: all or nothing.

ACCESS_FILE may be the desk's own Client.mdb: it is then kept as Client.mdb.access and a new, empty
store takes its place; if the import fails, Client.mdb is the Access file again.

A room already in the store keeps the later of the two times. A record equal in every column to one
in the store is not added again, so a second run of the same file adds nothing.

Options:
  --desk-dir DIR        the desk directory (default: $VORNIXQUELTA_DESK_DIR, else @DESK@)
  --dry-run             read and check everything, print the report, write nothing
  --replace-unmappable  write '?' for each character that GBK cannot hold (counted in the
                        report) instead of stopping
  --jet3-charset NAME   the code page of an Access 97 (Jet 3) file's texts (default GBK)
  --help                show this text
  --version             show the version

Exit status: 0 imported, 1 failed (nothing written), 3 wrong usage.
)";

// Thrown for wrong arguments before the import starts; main turns it into status 3, whereas a
// failed import gives status 1.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Follows the link to the running program, so the result does not depend on the working directory
// unless the link cannot be read. The path ends in a slash in both cases.
std::string ExecutableDirectory() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return "./";
    return self.parent_path().string() + "/";
}

// The package's desk directory when installed from it; beside the program otherwise.
std::string DefaultDeskDirectory() {
#ifdef DOORLOCK_PACKAGE_DESK_DIR
    return std::string(DOORLOCK_PACKAGE_DESK_DIR) + "/";
#else
    return ExecutableDirectory();
#endif
}

struct Options {
    access_import::TImportOptions import;
    // Tells main to leave with success without importing.
    bool done = false; // help or version printed
};

// CLI11 fills the variables, then the checks run in order. Version and help are answered first, so
// --help works even without a file or beside an unknown argument; when both are given, the version
// wins.
Options ParseArguments(int argc, char **argv) {
    Options options;
    bool help = false, version = false;
    std::optional<std::string> deskDir;
    std::string deskDirText;
    std::vector<std::string> files;

    CLI::App app{"doorlock-import"};
    // Called without a name, this removes CLI11's built-in help flag, so that -h and --help can be
    // declared below as an ordinary flag.
    app.set_help_flag();
    // Unknown words are collected instead of raising an error, and reported below in the tool's
    // own wording.
    app.allow_extras();
    // A repeated option takes its last value. Options copy these defaults when they are added, so
    // this has to come before the add calls.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    auto *deskOption = app.add_option("--desk-dir", deskDirText);
    app.add_flag("--dry-run", options.import.DryRun);
    app.add_flag("--replace-unmappable", options.import.ReplaceUnmappable);
    app.add_option("--jet3-charset", options.import.Jet3Charset);
    app.add_option("file", files);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ArgumentMismatch &error) {
        const std::string message = error.what();
        // Keeps only the option name before the colon: "--desk-dir: 1 required TEXT missing"
        // becomes "--desk-dir needs a value".
        throw UsageError(message.substr(0, message.find(':')) + " needs a value");
    } catch (const CLI::ParseError &error) {
        throw UsageError(error.what());
    }
    if (version) {
        std::cout << "doorlock-import " << kProductVersion << "\n";
        options.done = true;
        return options;
    }
    if (help) {
        std::string usage = kUsage;
        // The placeholder is 6 characters long. It must stay in the usage text, since replace
        // throws when find does not succeed.
        usage.replace(usage.find("@DESK@"), 6, DefaultDeskDirectory());
        std::cout << usage;
        options.done = true;
        return options;
    }
    if (!app.remaining().empty())
        throw UsageError("unknown argument: " + app.remaining().front());
    if (files.empty())
        throw UsageError("no ACCESS_FILE given");
    if (files.size() > 1)
        throw UsageError("more than one ACCESS_FILE given");
    options.import.AccessFile = files.front();
    if (options.import.Jet3Charset.empty())
        throw UsageError("--jet3-charset needs a value");
    try {
        // Built only so that its constructor can reject an unknown code page, which makes a
        // mistyped name a usage error before any import work begins.
        access_import::TStrictConverter check("UTF-8", options.import.Jet3Charset);
    } catch (const std::invalid_argument &) {
        throw UsageError("--jet3-charset: unknown code page " + options.import.Jet3Charset);
    }
    // Left unset unless the option was given, so that Resolve can tell an absent option from an
    // empty value.
    if (deskOption->count() > 0)
        deskDir = deskDirText;
    try {
        options.import.DeskDirectory = desk_directory::Resolve(
            deskDir, std::getenv(desk_directory::kEnvironmentVariable), DefaultDeskDirectory());
    } catch (const std::runtime_error &error) {
        throw UsageError(error.what());
    }
    return options;
}

// On a terminal, one line rewritten in place; otherwise nothing until the report.
class Progress {
public:
    // Tests standard error because the progress line goes there; redirecting the report on
    // standard output does not silence it.
    Progress() : terminal_(::isatty(STDERR_FILENO) == 1) {}

    // Expects a first call with done at 0, which starts the clock that the estimate is based on.
    void operator()(std::uint64_t done, std::uint64_t total) {
        if (!terminal_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (done == 0)
            start_ = now;
        // Redraws at most five times a second, but lets the final count through however soon it
        // comes.
        if (done != total && now - shown_ < std::chrono::milliseconds(200))
            return;
        shown_ = now;
        std::string line =
            "T_IssueCardRecord: " + std::to_string(done) + " of " + std::to_string(total) + " records";
        const double seconds = std::chrono::duration<double>(now - start_).count();
        // Scales the time used so far by the records left: 1000 of 4000 after 30 seconds gives 30
        // * 3000 / 1000 = 90, shown as 1:30. The conditions avoid a division by zero and an
        // estimate from too short a sample.
        if (done > 0 && done < total && seconds > 0.5) {
            const auto left =
                static_cast<long>(seconds * static_cast<double>(total - done) / static_cast<double>(done));
            char text[64];
            std::snprintf(text, sizeof text, ", about %ld:%02ld left", left / 60, left % 60);
            line += text;
        }
        // Goes back to the start of the line and erases what a longer previous text would leave
        // behind. There is no newline, so End has to clear the line.
        std::cerr << "\r" << line << "\x1b[K" << std::flush;
        shownAny_ = true;
    }

    // Call this before printing anything else, on success and on failure, or the text lands behind
    // the progress line. It does nothing if no line was drawn.
    void End() {
        if (shownAny_)
            std::cerr << "\r\x1b[K" << std::flush;
    }

private:
    bool terminal_;
    bool shownAny_ = false;
    std::chrono::steady_clock::time_point start_{};
    std::chrono::steady_clock::time_point shown_{};
};

// Goes to standard output, apart from progress and errors. A dry run prints the same counts and
// differs only in the opening words.
void PrintReport(const access_import::TImportOptions &options, const access_import::TImportReport &report) {
    std::cout << (options.DryRun ? "dry run, nothing written: " : "imported: ") << options.AccessFile << "\n"
              << "store: " << report.Store << "\n";
    if (!report.AccessKept.empty())
        std::cout << "the Access file is kept as " << report.AccessKept << "\n";
    std::cout << "rooms: " << report.RoomsRead << " read, " << report.RoomsAdded << " added, "
              << report.RoomsKept << " kept at the store's later time, " << report.RoomsUpdated
              << " updated to the file's later time\n"
              << "records: " << report.RecordsRead << " read, " << report.RecordsAdded << " added, "
              << report.RecordsPresent << " already present\n"
              << "characters replaced: " << report.Replaced << "\n";
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    try {
        options = ParseArguments(argc, argv);
    } catch (const UsageError &error) {
        std::cerr << "doorlock-import: " << error.what() << "\n"
                  << "Try 'doorlock-import --help' for more information.\n";
        return kExitUsage;
    }
    if (options.done)
        return kExitSuccess;

    // Progress stays silent without a terminal, so this line is the sign of life in a log.
    if (::isatty(STDERR_FILENO) != 1)
        std::cerr << "doorlock-import: reading " << options.import.AccessFile << "\n";
    Progress progress;
    try {
        // The lambda captures progress by reference: a copy would keep shownAny_ to itself, and
        // End would then leave the line uncleared.
        const auto report = access_import::RunImport(
            options.import, [&](std::uint64_t done, std::uint64_t total) { progress(done, total); });
        progress.End();
        PrintReport(options.import, report);
    } catch (const access_import::EImportFailed &error) {
        progress.End();
        std::cerr << "doorlock-import: " << error.what() << "\n"
                  << "doorlock-import: nothing was written\n";
        return kExitFailed;
    }
    return kExitSuccess;
}
