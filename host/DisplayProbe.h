#pragma once

#include <string>

// Whether the program's window can be shown, asked before Qt is started: Qt aborts the process
// when the platform it picks has no display to talk to.
namespace display_probe {

struct Result {
    bool Usable = true;
    std::string Reason; // GBK: why not, when not
};

// QT_QPA_PLATFORM set, or a platform named on the command line (platformChosen): whoever started the
// program chose, and it stays their choice. Otherwise a
// Wayland compositor named by WAYLAND_DISPLAY must accept a connection, or the X server named by
// DISPLAY must (connecting to a remote X server may take as long as that takes).
Result Probe(bool platformChosen = false);

} // namespace display_probe
