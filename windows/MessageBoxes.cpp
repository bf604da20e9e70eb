#include "MessageBoxes.h"

#include <atomic>
#include <cstdio>

#include <QMessageBox>
#include <QString>

#include "AppTitle.h"
#include "GbkText.h"

namespace message_box {

namespace {

std::function<void(const ShownBox &)> &observer() {
    static std::function<void(const ShownBox &)> instance;
    return instance;
}

std::atomic<bool> suppressed{false};

void showBox(QWidget *parent, const std::string &caption, const std::string &text, Icon icon) {
    // Also for the journal of a machine where nobody watches the screen.
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    if (suppressed)
        return;
    if (observer()) {
        observer()({caption, text, icon});
        return;
    }
    QMessageBox box(icon == Icon::Error ? QMessageBox::Critical : QMessageBox::Information,
                    QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok, parent);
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
    // The core's texts are GBK, but a message may also carry a file path, whose bytes are the file
    // system's UTF-8; Chinese GBK text is almost never valid UTF-8.
    const std::string message = error.what();
    const std::string asUtf8 = gbk::DecodeRequestUtf8(message);
    ShowError(parent, message.empty() || !asUtf8.empty() ? message : gbk::ToUtf8(message));
}

void SetSuppressed(bool value) {
    suppressed = value;
}

void SetObserverForTesting(std::function<void(const ShownBox &)> value) {
    observer() = std::move(value);
}

} // namespace message_box
