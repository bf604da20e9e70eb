/*
 * Writes each box's text to standard error and then, unless something stops it, shows the box
 * modally. The public functions settle the caption, the icon and the encoding and meet in showBox,
 * which decides between silence, the observer and a real box.
 */
#include "MessageBoxes.h"

#include <atomic>
#include <cstdio>

#include <QMessageBox>
#include <QString>

#include "AppTitle.h"
#include "DialogOwner.h"
#include "GbkText.h"

namespace message_box {

namespace {

// Built on first use, so it exists however early a caller sets it.
std::function<void(const ShownBox &)> &observer() {
    static std::function<void(const ShownBox &)> instance;
    return instance;
}

std::atomic<bool> suppressed{false};

void showBox(QWidget *parent, const std::string &caption, const std::string &text, Icon icon) {
    // Also for the journal of a machine where nobody watches the screen.
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    // Tested before the observer: with both set, the observer gets nothing.
    if (suppressed)
        return;
    if (observer()) {
        observer()({caption, text, icon});
        return;
    }
    // Without a parent the box hangs on DialogOwner().
    QMessageBox box(icon == Icon::Error ? QMessageBox::Critical : QMessageBox::Information,
                    QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok,
                    parent != nullptr ? parent : DialogOwner());
    box.exec();
}

} // namespace

void Show(QWidget *parent, const std::string &utf8Text, Icon icon) {
    showBox(parent, "提示", utf8Text, icon);
}

void ShowError(QWidget *parent, const std::string &utf8Text) {
    showBox(parent, kAppTitle, utf8Text, Icon::Error);
}

void ShowErrorOf(QWidget *parent, const std::exception &error) {
    // The core's messages are GBK, paths in them included.
    ShowError(parent, gbk::ToUtf8(error.what()));
}

void SetSuppressed(bool value) {
    suppressed = value;
}

void SetObserverForTesting(std::function<void(const ShownBox &)> value) {
    observer() = std::move(value);
}

} // namespace message_box
