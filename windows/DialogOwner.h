#pragma once

class QWidget;

// The owner of every dialog and message box: the main window. A window manager keeps an owned
// dialog with its owner, so minimising one can never hide it alone and leave the main window
// showing but blocked behind it. None while there is no main window (a dialog shown on its own).
QWidget *DialogOwner();

// Places a window in the middle of its screen, for the dialogs whose design centres them on the
// screen: with an owner, Qt would centre them over it instead.
void CentreOnScreen(QWidget *window);
