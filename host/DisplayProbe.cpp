/*
 * Finds out whether a display can be reached by connecting to it and disconnecting at once. Probe
 * tries the Wayland display first, then the X one, and a single answer is enough. If none answers,
 * the failures are gathered into a GBK reason.
 */
#include "DisplayProbe.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include "GbkText.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

namespace display_probe {

namespace {

std::string Variable(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool WaylandAnswers(const std::string &display) {
    std::string path = display;
    // A name without a leading slash is a socket under XDG_RUNTIME_DIR. front needs a non-empty
    // name, which Probe ensures.
    if (path.front() != '/') {
        const std::string runtime = Variable("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return false;
        path = runtime + "/" + display;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte must remain for the terminating zero, which is copied too.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

bool XServerAnswers(const std::string &display) {
    xcb_connection_t *connection = ::xcb_connect(display.c_str(), nullptr);
    // xcb_connect does not return null on failure; the error shows only here, and a failed
    // connection must be disconnected as well.
    const bool connected = ::xcb_connection_has_error(connection) == 0;
    ::xcb_disconnect(connection);
    return connected;
}

} // namespace

Result Probe(bool platformChosen) {
    // Any of these settles the matter before a connection is tried.
    if (platformChosen || !Variable("QT_QPA_PLATFORM").empty() || !Variable("WAYLAND_SOCKET").empty())
        return {};
    const std::string wayland = Variable("WAYLAND_DISPLAY");
    const std::string x = Variable("DISPLAY");
    if (wayland.empty() && x.empty())
        return {false, "未设置 DISPLAY 和 WAYLAND_DISPLAY"_gbk};

    std::string reason;
    if (!wayland.empty()) {
        if (WaylandAnswers(wayland))
            return {};
        reason = "无法连接 WAYLAND_DISPLAY="_gbk + gbk::FromUtf8(wayland);
    }
    if (!x.empty()) {
        if (XServerAnswers(x))
            return {};
        // If Wayland has failed too, the reason names both displays, separated by a comma.
        reason += (reason.empty() ? "" : ", ") + "无法连接 DISPLAY="_gbk + gbk::FromUtf8(x);
    }
    return {false, reason};
}

} // namespace display_probe
