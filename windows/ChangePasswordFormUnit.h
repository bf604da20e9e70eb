#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// Sets a new administrator password and saves it (hashed) to Option.ini.
class TChangePasswordForm : public QDialog {
    Q_OBJECT

public:
    explicit TChangePasswordForm(QWidget *owner);

    QLabel *Image1;
    QLabel *Label1;
    QLabel *Label2;
    QLineEdit *edtPswd;
    QLineEdit *edtConfirmPswd;
    QPushButton *btnOK;
    QPushButton *btnCancel;

private:
    void btnOKClick();
};

void ChangeAdminPassword();
