#pragma once

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

class TAboutForm : public QDialog {
    Q_OBJECT

public:
    explicit TAboutForm(QWidget *owner = nullptr);

    QLabel *Image1;
    QLabel *lblAppTitle;
    QLabel *lblVersion;
    QLabel *lblCopyright;
    QLabel *lblCompany;
    QPlainTextEdit *mmo;
    QPushButton *btnOK;

private:
    void FormCreate();
};

// Shows a new About box modally; it is destroyed when it closes.
void ShowAboutForm();
