// k9rf-sim: shows and changes the simulated encoder's state, for installers and demonstrations
// without hardware.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "ProductVersion.h"
#include "SimState.h"

namespace {

// Turns one command line into one read or one change of the simulated encoder's state file. main
// lets CLI11 collect a command name and its words, answers help and version itself, then works out
// the file's path and hands both to Run. Run checks the words before it calls WithState, so a
// wrong use never creates or locks the file. The exit code is 0 for success, 1 when the state file
// cannot be used and 2 for wrong use.
constexpr const char *kUsage =
    "usage: k9rf-sim COMMAND\n"
    "\n"
    "Shows and changes the simulated K9RF encoder (libk9rf.so).\n"
    "\n"
    "commands:\n"
    "  show                      print the encoder's state\n"
    "  place blank|guest|other   lay a card on the encoder: blank, a guest card (of the hotel the\n"
    "                            state names; 'place guest HOTEL' names another), or a card that is\n"
    "                            not a guest card\n"
    "  remove                    take the card away\n"
    "  connect on|off            plug the encoder in or out\n"
    "  fail write|read|erase CODE\n"
    "                            make that operation answer CODE from now on (0 clears)\n"
    "  --version                 print the version\n"
    "\n"
    "The state file is $K9RF_SIM_STATE, or else k9rf-sim.ini beside this tool.\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// Finds the directory through the running executable's link, so the working directory and the way
// the tool was started do not matter: /opt/sim/k9rf-sim gives /opt/sim. Falls back to "." when the
// link cannot be read.
std::string ToolDir() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    // readlink adds no terminating NUL, so the length must come from n.
    const std::string file(path, static_cast<std::size_t>(n));
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? "." : file.substr(0, slash);
}

// Accepts a whole decimal number only: "1001" gives 1001, while "12x" stops at the x and fails. An
// out-of-range number fails through errno. value may be overwritten even when the result is false.
bool ParseInt(const std::string &text, long long &value) {
    // strtoll would stop at once on the terminator of an empty text, which the final test would
    // take for a valid 0.
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// Fills what a guest card laid by hand lacks, so a read shows a whole card.
void CompleteGuestCard(k9rfsim::State &state) {
    // Only empty fields are filled, so values from an earlier card stay. The lock number becomes
    // "000000101".
    if (state.Get("LockNo").empty())
        state.Set("LockNo", k9rfsim::FixedWidth("101", 9));
    if (state.Get("IssueTime").empty())
        state.Set("IssueTime", k9rfsim::NowStamp());
    if (state.Get("ValidUntil").empty())
        state.Set("ValidUntil", k9rfsim::NowStamp());
}

struct Command {
    std::string name;
    std::vector<std::string> words; // what follows the command
};

// CLI11 reads the command and its words; what they may be is checked by the command itself, and
// every wrong use gets the usage text.
int Run(const Command &command, const std::string &path) {
    const std::vector<std::string> &args = command.words;
    if (command.name == "show" && args.empty()) {
        k9rfsim::WithState(path, false, [&](k9rfsim::State &state) {
            // The path goes behind a semicolon, which State::Parse skips as a comment, so the
            // output is itself a readable state file.
            std::printf("; %s\n%s", path.c_str(), state.Text().c_str());
        });
        return 0;
    }
    if (command.name == "place" && !args.empty() && args.size() <= 2) {
        const std::string &card = args[0];
        long long hotel = 0;
        const bool hotelGiven = args.size() == 2;
        // Only a guest card takes a hotel, so "place blank 1001" is a wrong use.
        if (hotelGiven && (card != "guest" || !ParseInt(args[1], hotel)))
            return Usage();
        if (card != "blank" && card != "guest" && card != "other")
            return Usage();
        k9rfsim::WithState(path, true, [&](k9rfsim::State &state) {
            state.Set("Card", card);
            if (card == "guest") {
                // Without a hotel argument CardHotelId keeps what the state already holds.
                if (hotelGiven)
                    state.SetInt("CardHotelId", hotel);
                CompleteGuestCard(state);
            }
        });
        return 0;
    }
    if (command.name == "remove" && args.empty()) {
        k9rfsim::WithState(path, true, [](k9rfsim::State &state) { state.Set("Card", "none"); });
        return 0;
    }
    if (command.name == "connect" && args.size() == 1 && (args[0] == "on" || args[0] == "off")) {
        const bool on = args[0] == "on";
        k9rfsim::WithState(path, true,
                           [&](k9rfsim::State &state) { state.Set("Connected", on ? "1" : "0"); });
        return 0;
    }
    if (command.name == "fail" && args.size() == 2) {
        std::string key;
        if (args[0] == "write")
            key = "FailWrite";
        else if (args[0] == "read")
            key = "FailRead";
        else if (args[0] == "erase")
            key = "FailErase";
        long long code = 0;
        // An empty key means that the first word named none of the three operations.
        if (key.empty() || !ParseInt(args[1], code))
            return Usage();
        k9rfsim::WithState(path, true, [&](k9rfsim::State &state) { state.SetInt(key, code); });
        return 0;
    }
    return Usage();
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"k9rf-sim"};
    // Removes CLI11's own help flag, which would end parse with an exception and so land in the
    // Usage branch with exit code 2.
    app.set_help_flag();
    bool help = false;
    bool version = false;
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    // One command: a word after it that names another is one of its words.
    app.require_subcommand(0, 1);
    Command command;
    for (const char *name : {"show", "place", "remove", "connect", "fail"}) {
        CLI::App *sub = app.add_subcommand(name);
        // The subcommands can share one vector because at most one of them is accepted per run.
        sub->add_option("words", command.words);
        sub->callback([&command, name] { command.name = name; });
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &) {
        return Usage();
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (version) {
        std::printf("k9rf-sim %s\n", kProductVersion);
        return 0;
    }
    const std::string path = k9rfsim::StatePath(ToolDir());
    try {
        return Run(command, path);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "k9rf-sim: %s\n", e.what());
        return 1;
    }
}
