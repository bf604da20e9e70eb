// k9rf-sim: shows and changes the simulated encoder's state, for installers and demonstrations
// without hardware.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <unistd.h>

#include "SimState.h"

namespace {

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
    "\n"
    "The state file is $K9RF_SIM_STATE, or else k9rf-sim.ini beside this tool.\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

std::string ToolDir() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    const std::string file(path, static_cast<std::size_t>(n));
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? "." : file.substr(0, slash);
}

bool ParseInt(const std::string &text, long long &value) {
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// Fills what a guest card laid by hand lacks, so a read shows a whole card.
void CompleteGuestCard(k9rfsim::State &state) {
    if (state.Get("LockNo").empty())
        state.Set("LockNo", k9rfsim::FixedWidth("101", 9));
    if (state.Get("IssueTime").empty())
        state.Set("IssueTime", k9rfsim::NowStamp());
    if (state.Get("ValidUntil").empty())
        state.Set("ValidUntil", k9rfsim::NowStamp());
}

int Run(const std::vector<std::string> &args, const std::string &path) {
    const std::string command = args.empty() ? "" : args[0];
    if (command == "show" && args.size() == 1) {
        k9rfsim::WithState(path, false, [&](k9rfsim::State &state) {
            std::printf("; %s\n%s", path.c_str(), state.Text().c_str());
        });
        return 0;
    }
    if (command == "place" && args.size() >= 2) {
        const std::string &card = args[1];
        long long hotel = 0;
        const bool hotelGiven = args.size() == 3;
        if (args.size() > 3 || (hotelGiven && (card != "guest" || !ParseInt(args[2], hotel))))
            return Usage();
        if (card != "blank" && card != "guest" && card != "other")
            return Usage();
        k9rfsim::WithState(path, true, [&](k9rfsim::State &state) {
            state.Set("Card", card);
            if (card == "guest") {
                if (hotelGiven)
                    state.SetInt("CardHotelId", hotel);
                CompleteGuestCard(state);
            }
        });
        return 0;
    }
    if (command == "remove" && args.size() == 1) {
        k9rfsim::WithState(path, true, [](k9rfsim::State &state) { state.Set("Card", "none"); });
        return 0;
    }
    if (command == "connect" && args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
        const bool on = args[1] == "on";
        k9rfsim::WithState(path, true,
                           [&](k9rfsim::State &state) { state.Set("Connected", on ? "1" : "0"); });
        return 0;
    }
    if (command == "fail" && args.size() == 3) {
        std::string key;
        if (args[1] == "write")
            key = "FailWrite";
        else if (args[1] == "read")
            key = "FailRead";
        else if (args[1] == "erase")
            key = "FailErase";
        long long code = 0;
        if (key.empty() || !ParseInt(args[2], code))
            return Usage();
        k9rfsim::WithState(path, true, [&](k9rfsim::State &state) { state.SetInt(key, code); });
        return 0;
    }
    return Usage();
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const std::string path = k9rfsim::StatePath(ToolDir());
    try {
        return Run(args, path);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "k9rf-sim: %s\n", e.what());
        return 1;
    }
}
