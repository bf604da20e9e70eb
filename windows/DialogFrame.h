#pragma once

#include <QDialog>

// A fixed dialog border: a title bar with a close box and nothing to resize, minimise or maximise.
// The size is the client area of the design.
inline void SetFixedDialogFrame(QDialog *dialog, int clientWidth, int clientHeight) {
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint);
    dialog->setFixedSize(clientWidth, clientHeight);
}
