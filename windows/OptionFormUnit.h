#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The K9RF encoder's settings held in Option: port name, hotel identifier, deadlock flag.
class TOptionForm : public QDialog {
    Q_OBJECT

public:
    explicit TOptionForm(QWidget *owner = nullptr);

    QLabel *Label3;
    QComboBox *PortNameCmb;
    QLabel *Label1;
    QLineEdit *HotelIdEdit;
    QCheckBox *LLockChk;
    QPushButton *OKBtn;
    QPushButton *CancelBtn;

private:
    void FormCreate();
    void OKBtnClick();
};

// The driver's options dialog: a new TOptionForm shown modally, destroyed when it closes.
void ShowOptionForm();
