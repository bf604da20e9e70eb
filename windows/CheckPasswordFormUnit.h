#pragma once

#include <string>

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// The administrator password prompt. OK with a wrong entry keeps it open.
class TCheckPasswordForm : public QDialog {
    Q_OBJECT

public:
    explicit TCheckPasswordForm(QWidget *owner);

    QLabel *Image1;
    QLabel *Label1;
    QLineEdit *edtPswd;
    QPushButton *btnOK;
    QPushButton *btnCancel;

private:
    void btnOKClick();
};

// Blanks and control characters (bytes up to 0x20) off both ends.
std::string TrimPasswordEntry(const std::string &text);

// True exactly when the operator entered the administrator password.
bool CheckAdminPassword();
