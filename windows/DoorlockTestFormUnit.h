#pragma once

#include <functional>

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Drives the encoder by hand: open, close, beep, and write, read and erase a guest card, with the
// same room-time and record keeping as a card issued by a request.
//
// Device calls run off the window's thread (a card write takes two seconds or more): meanwhile the
// window keeps painting, shows the wait cursor and takes no input, so no second operation can start.
class TDoorlockTestForm : public QDialog {
    Q_OBJECT

public:
    explicit TDoorlockTestForm(QWidget *owner = nullptr);

    QPushButton *OpenPortBtn;
    QPushButton *beepBtn;
    QPushButton *ClosePortBtn;
    QLabel *Label2;
    QLineEdit *RoomBuildingCodeTxt;
    QLabel *Label3;
    QLineEdit *RoomFloorCodeTxt;
    QLabel *Label4;
    QLineEdit *RoomNoTxt;
    QLabel *Label7;
    QLineEdit *CheckInDateTimeTxt;
    QLabel *Label8;
    QLineEdit *CheckOutDateTimeTxt;
    QPushButton *WriteCardBtn;
    QCheckBox *IsCopyCheckBox;
    QLabel *Label1;
    QLineEdit *CardNoTxt;
    QPushButton *ReadCardBtn;
    QPushButton *EraseCardBtn;

    // True while a device call is under way.
    bool Busy() const { return busy_; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void FormCreate();
    void OpenPortBtnClick();
    void ClosePortBtnClick();
    void beepBtnClick();
    void EraseCardBtnClick();
    void ReadCardBtnClick();
    void WriteCardBtnClick();

    // Runs work on a thread of its own while the window waits; an error of work is raised here.
    void RunOffWindowThread(const std::function<void()> &work);

    bool busy_ = false;
};

// Shows a new test window modally and destroys it once it has closed.
void ShowDoorlockTestForm();
