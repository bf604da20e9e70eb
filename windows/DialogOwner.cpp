/*
 * Gives dialogs the main window as their owner and centres windows on their screen's available
 * area, with the primary screen as fallback.
 */
#include "DialogOwner.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "MainFormUnit.h"

QWidget *DialogOwner() {
    return MainForm;
}

void CentreOnScreen(QWidget *window) {
    const QScreen *screen = window->screen();
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen != nullptr)
        window->move(screen->availableGeometry().center() - window->rect().center());
}
