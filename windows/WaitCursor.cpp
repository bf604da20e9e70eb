/*
 * Ties Qt's override cursor to an object's lifetime, telling one shared observer after each
 * change.
 */
#include "WaitCursor.h"

#include <utility>

#include <QCursor>
#include <QGuiApplication>

namespace {

std::function<void(bool)> &observer() {
    static std::function<void(bool)> instance;
    return instance;
}

} // namespace

TWaitCursor::TWaitCursor() {
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    // Calling an empty std::function would throw.
    if (observer())
        observer()(true);
}

TWaitCursor::~TWaitCursor() {
    // Pops one entry off Qt's cursor stack, so nested objects keep the wait cursor until the
    // outermost ends.
    QGuiApplication::restoreOverrideCursor();
    if (observer())
        observer()(false);
}

void TWaitCursor::SetObserverForTesting(std::function<void(bool shown)> value) {
    observer() = std::move(value);
}
