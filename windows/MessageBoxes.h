#pragma once

#include <exception>
#include <functional>
#include <string>

class QWidget;

// Every message box of the program goes through here, so that tests can answer the next box and
// the shutdown on a signal can close one that is open.
namespace message_box {

enum class Icon { Information, Error };

struct ShownBox {
    std::string Caption;
    std::string Text; // UTF-8
    Icon Kind;
};

// A box with the caption "提示", the given icon and one OK button.
void Show(QWidget *parent, const std::string &utf8Text, Icon icon);
// The standard error box: a critical box captioned with the application title.
void ShowError(QWidget *parent, const std::string &utf8Text);
// The standard error box for an error of the core, whose messages are GBK text.
void ShowErrorOf(QWidget *parent, const std::exception &error);

// Every box's text also goes to standard error. During a shutdown asked for by the machine nobody
// is there to click: boxes are then not shown at all.
void SetSuppressed(bool suppressed);

// When set, boxes are not shown: the observer gets each one instead (tests).
void SetObserverForTesting(std::function<void(const ShownBox &)> observer);

} // namespace message_box
