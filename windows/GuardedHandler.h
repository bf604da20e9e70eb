#pragma once

#include <exception>

#include "MessageBoxes.h"

class QWidget;

// Runs an event handler's body. An error stops the body where it arises, is shown in the standard
// error box, and the window stays open. No error may travel on through Qt's event loop.
template <typename Body> void RunGuarded(QWidget *window, Body &&body) {
    try {
        body();
    } catch (const std::exception &error) {
        message_box::ShowErrorOf(window, error);
    }
}
