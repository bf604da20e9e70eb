/*
 * Asks the X server about widgets' windows over the connection Qt already holds, and sends
 * requests to the window manager. Reads go through PropertyBytes, which Property32 cuts into
 * 32-bit items; requests go through sendToWindowManager as client messages to the root window.
 * Without an X11 connection, property reads come back empty and requests are dropped.
 */
#include "X11Session.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

namespace x11 {

namespace {

// The interface is null when Qt runs on another platform, and callers test for that. Qt owns the
// connection, so it must not be closed here.
xcb_connection_t *connection() {
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootWindow() {
    xcb_connection_t *c = connection();
    return c ? xcb_setup_roots_iterator(xcb_get_setup(c)).data->root : xcb_window_t{0};
}

// xcb allocates replies with malloc and leaves them to the caller, hence free as the deleter.
template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A client message to the root window, for the window manager (EWMH, ICCCM 4.1.4).
void sendToWindowManager(xcb_window_t window, const char *type, std::uint32_t data0, std::uint32_t data1 = 0,
                         std::uint32_t data2 = 0) {
    xcb_connection_t *c = connection();
    if (c == nullptr)
        return;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = Atom(type);
    event.data.data32[0] = data0;
    event.data.data32[1] = data1;
    event.data.data32[2] = data2;
    // The window manager selects these substructure events on the root window, so this mask is
    // what makes the message reach it.
    xcb_send_event(c, 0, rootWindow(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&event));
    // xcb only queues requests; without the flush the message could stay in the buffer.
    xcb_flush(c);
}

} // namespace

bool Available() {
    return connection() != nullptr;
}

std::uint32_t Atom(const char *name) {
    xcb_connection_t *c = connection();
    if (c == nullptr)
        return XCB_ATOM_NONE;
    // The 0 asks the server to create the atom if the name is unknown, so a new name does not
    // yield None.
    const auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

QByteArray PropertyBytes(std::uint32_t window, const char *name, const char *type) {
    xcb_connection_t *c = connection();
    if (c == nullptr)
        return {};
    // The length counts 32-bit units, so at most 4096 bytes are read. A property of another type
    // gives an empty value, just like a missing one.
    const auto cookie = xcb_get_property(c, 0, window, Atom(name), Atom(type), 0, 1024);
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr), &std::free);
    if (!reply)
        return {};
    return QByteArray(static_cast<const char *>(xcb_get_property_value(reply.get())),
                      xcb_get_property_value_length(reply.get()));
}

std::vector<std::uint32_t> Property32(std::uint32_t window, const char *name, const char *type) {
    const QByteArray bytes = PropertyBytes(window, name, type);
    // Bytes that do not fill an item are dropped: 10 bytes give 2 items.
    std::vector<std::uint32_t> items(static_cast<std::size_t>(bytes.size()) / sizeof(std::uint32_t));
    std::memcpy(items.data(), bytes.constData(), items.size() * sizeof(std::uint32_t));
    return items;
}

std::uint32_t WindowOf(QWidget *window) {
    return static_cast<std::uint32_t>(window->winId());
}

std::uint32_t TransientFor(QWidget *window) {
    const auto items = Property32(WindowOf(window), "WM_TRANSIENT_FOR", "WINDOW");
    return items.empty() ? 0 : items.front();
}

WmState StateOf(QWidget *window) {
    const auto items = Property32(WindowOf(window), "WM_STATE", "WM_STATE");
    if (items.empty())
        return WmState::Unmanaged;
    return static_cast<WmState>(items.front());
}

void Settle() {
    // The server handles requests in order, so this small request's reply proves that the earlier
    // ones were processed. The reply itself is not used.
    if (xcb_connection_t *c = connection())
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    QCoreApplication::processEvents();
}

std::uint32_t ActiveWindow() {
    const auto items = Property32(rootWindow(), "_NET_ACTIVE_WINDOW", "WINDOW");
    return items.empty() ? 0 : items.front();
}

bool WindowManagerRunning() {
    return !Property32(rootWindow(), "_NET_SUPPORTING_WM_CHECK", "WINDOW").empty();
}

void RequestIconify(QWidget *window) {
    constexpr std::uint32_t kIconicState = 3;
    sendToWindowManager(WindowOf(window), "WM_CHANGE_STATE", kIconicState);
}

void RequestActivate(QWidget *window) {
    // Window managers may refuse activation that an application asks for itself; a pager's request
    // counts as the user's own wish.
    constexpr std::uint32_t kFromPager = 2;
    sendToWindowManager(WindowOf(window), "_NET_ACTIVE_WINDOW", kFromPager, XCB_CURRENT_TIME);
}

} // namespace x11
