#pragma once

#include <cstdint>
#include <vector>

#include <QByteArray>

class QWidget;

// The program's windows as the X server and its window manager see them (tests run on Xvfb, with
// or without a window manager). Every call is a round trip on Qt's own connection.
namespace x11 {

// False when Qt does not run on X11.
bool Available();

std::uint32_t Atom(const char *name);

// A property of an X window: its bytes, or its 32-bit items; empty when the window has none.
QByteArray PropertyBytes(std::uint32_t window, const char *name, const char *type);
std::vector<std::uint32_t> Property32(std::uint32_t window, const char *name, const char *type);

// The X window of a top-level widget (the window manager's frame is around it).
std::uint32_t WindowOf(QWidget *window);

// WM_TRANSIENT_FOR: the window it belongs to; 0 when none is set.
std::uint32_t TransientFor(QWidget *window);

// ICCCM's WM_STATE, which the window manager sets on the windows it manages.
enum class WmState { Unmanaged = -1, Withdrawn = 0, Normal = 1, Iconic = 3 };
WmState StateOf(QWidget *window);

// Waits until the X server has answered everything sent so far, then lets Qt handle every event that
// came before the answer.
void Settle();

// The window manager's active window (_NET_ACTIVE_WINDOW of the root window); 0 when none.
std::uint32_t ActiveWindow();

// True once a window manager has announced itself on the root window (_NET_SUPPORTING_WM_CHECK).
bool WindowManagerRunning();

// Asks the window manager to minimise the window, as its minimise button does (ICCCM
// WM_CHANGE_STATE to IconicState).
void RequestIconify(QWidget *window);
// Asks the window manager to bring the window back and activate it, as a taskbar does
// (_NET_ACTIVE_WINDOW from a pager).
void RequestActivate(QWidget *window);

} // namespace x11
