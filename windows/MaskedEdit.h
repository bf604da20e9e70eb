#pragma once

#include <QLineEdit>

// A password box: one "*" per character typed, whatever the style would draw.
inline void SetMasked(QLineEdit *edit) {
    edit->setEchoMode(QLineEdit::Password);
    edit->setStyleSheet("QLineEdit { lineedit-password-character: 42; }");
}
