/*
 * Lets an operator drive the card encoder by hand from a modal window. Each button's handler
 * fetches the current device and passes the call to RunOffWindowThread, which runs it on a worker
 * while a nested event loop keeps the window painting. Writing a card first collects the fields on
 * the window's thread; writeTestCard then chooses the start time, writes the card and updates the
 * record store on the worker. Errors from the worker come back to the window's thread and end in
 * RunGuarded's error box.
 */
#include "DoorlockTestFormUnit.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "BaseDoorlockUnit.h"
#include "DateTimeUtil.h"
#include "DialogFrame.h"
#include "DialogOwner.h"
#include "DoorlockRecordManagerUnit.h"
#include "FormFonts.h"
#include "GbkText.h"
#include "Globals.h"
#include "GuardedHandler.h"
#include "SysOptionUnit.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

namespace {

// Minutes are nn here, because mm is the month.
const char kDateTimeForm[] = "yyyy-mm-dd hh:nn:ss";

std::string toGbk(const QString &text) {
    return gbk::FromUtf8(text.toStdString());
}

struct TTestCardSettings {
    bool UseNativeDoorlockDb = false;
    bool SaveDoorlockRecord = false;
    std::int32_t DelayMinutes = 0;
};

// Read afresh at each click; the request threads read the same fields.
TTestCardSettings readSettings() {
    // One lock covers all three reads, so the values belong together; it is released on return and
    // not held during the slow card write.
    std::lock_guard lock(SysOption->Lock);
    return {SysOption->UseNativeDoorlockDb, SysOption->SaveDoorlockRecord, SysOption->DelayMinutes};
}

struct TTestCard {
    std::string RoomBuildingCode, RoomFloorCode, RoomNo;
    TDateTime CheckIn = 0, CheckOut = 0;
    bool IsCopy = false;
};

// The card's start time, room time and record, around the device's write. An error of the device
// stops it where it arises; a room row added before the write stays.
void writeTestCard(TBaseDoorlock &device, const TTestCard &card) {
    const TTestCardSettings settings = readSettings();
    // Building, floor and room are joined without separators into the store's key: "00", "01" and
    // "01" give "000101".
    const std::string roomKey = card.RoomBuildingCode + card.RoomFloorCode + card.RoomNo;
    // Together with the empty register id, this name is how the records window recognises a card
    // written here.
    const std::string guestName = "Test";
    const auto store = GetDoorlockRecordManager();

    // The start typed in the window holds only while UseNativeDoorlockDb is off; otherwise the
    // code below replaces it.
    TDateTime start = card.CheckIn;
    if (settings.UseNativeDoorlockDb) {
        if (card.IsCopy) {
            // Three results are told apart: a time is used as it is, 0 means that none is known,
            // and an empty optional means that the read failed. Without a store the result is 0,
            // so the copy starts from now less the delay and nothing is logged or added.
            const std::optional<TDateTime> stored =
                store ? store->ReadLastCheckInTime(roomKey) : TDateTime{0};
            start = stored.value_or(0);
            if (start == 0) {
                // The start is set back by the delay: with 10 minutes, a card written at 14:00
                // starts at 13:50. Widening before the minus sign keeps even the lowest 32-bit
                // value from overflowing.
                start = IncMinutes(Now(), -std::int64_t{settings.DelayMinutes});
                // As for a request: a time that could not be read adds no second room row.
                if (!stored)
                    WriteLog("读取房间"_gbk + roomKey + "的入住时间失败，复制卡从现在开始"_gbk);
                else if (store)
                    store->AddRoom(roomKey, start);
            }
        } else {
            start = IncMinutes(Now(), -std::int64_t{settings.DelayMinutes});
        }
    }

    std::int64_t cardNo = 0;
    const bool written =
        device.WriteCard("", card.RoomBuildingCode, card.RoomFloorCode, card.RoomNo, guestName, start, start,
                         card.CheckOut, card.CheckOut, card.IsCopy, cardNo);

    // Only a new card that was really written moves the room's stored time. After a failed write
    // the old time stays, and a copy leaves it alone because it takes its own start from there.
    if (written && settings.UseNativeDoorlockDb && !card.IsCopy && store)
        store->UpdateLastCheckInTime(roomKey, start);
    // This does not depend on written: a failed attempt is recorded too, with card number 0 if the
    // device set none.
    if (settings.SaveDoorlockRecord && store)
        store->AddIssueCardRecord("", std::to_string(cardNo), roomKey, 1, start, card.CheckIn, card.CheckOut,
                                  card.IsCopy, guestName, Now());
}

QPushButton *makeButton(QWidget *parent, const char *name, const char *caption, int left, int top) {
    auto *button = new QPushButton(QString::fromUtf8(caption), parent);
    button->setObjectName(name);
    button->setGeometry(left, top, 75, 25);
    // Enter in a text box must not press a button: that would write a card.
    button->setAutoDefault(false);
    return button;
}

QLabel *makeLabel(QWidget *parent, const char *name, const char *caption, QRect place) {
    auto *label = new QLabel(QString::fromUtf8(caption), parent);
    label->setObjectName(name);
    label->setGeometry(place);
    return label;
}

QLineEdit *makeEdit(QWidget *parent, const char *name, QRect place, const char *text = "") {
    auto *edit = new QLineEdit(QString::fromUtf8(text), parent);
    edit->setObjectName(name);
    edit->setGeometry(place);
    return edit;
}

} // namespace

TDoorlockTestForm::TDoorlockTestForm(QWidget *owner) : QDialog(owner) {
    setObjectName("DoorlockTestForm");
    setWindowTitle("测试");
    SetFixedDialogFrame(this, 599, 394);
    setFont(FormFontPixels("MS Sans Serif", 11));

    OpenPortBtn = makeButton(this, "OpenPortBtn", "打开串口", 144, 24);
    beepBtn = makeButton(this, "beepBtn", "Beep", 280, 24);
    ClosePortBtn = makeButton(this, "ClosePortBtn", "关闭串口", 424, 24);
    Label2 = makeLabel(this, "Label2", "楼号:", QRect(104, 152, 27, 13));
    RoomBuildingCodeTxt = makeEdit(this, "RoomBuildingCodeTxt", QRect(160, 152, 71, 21), "00");
    Label3 = makeLabel(this, "Label3", "楼层:", QRect(248, 152, 27, 13));
    RoomFloorCodeTxt = makeEdit(this, "RoomFloorCodeTxt", QRect(280, 152, 71, 21), "01");
    Label4 = makeLabel(this, "Label4", "房号:", QRect(392, 152, 27, 13));
    RoomNoTxt = makeEdit(this, "RoomNoTxt", QRect(424, 152, 71, 21), "01");
    Label7 = makeLabel(this, "Label7", "起始时间：", QRect(96, 200, 60, 13));
    CheckInDateTimeTxt = makeEdit(this, "CheckInDateTimeTxt", QRect(160, 200, 121, 21));
    Label8 = makeLabel(this, "Label8", "到", QRect(304, 200, 12, 13));
    CheckOutDateTimeTxt = makeEdit(this, "CheckOutDateTimeTxt", QRect(336, 200, 121, 21));
    WriteCardBtn = makeButton(this, "WriteCardBtn", "写卡", 424, 248);
    IsCopyCheckBox = new QCheckBox("复制", this);
    IsCopyCheckBox->setObjectName("IsCopyCheckBox");
    IsCopyCheckBox->setGeometry(320, 256, 57, 17);
    Label1 = makeLabel(this, "Label1", "卡号", QRect(104, 312, 24, 13));
    CardNoTxt = makeEdit(this, "CardNoTxt", QRect(160, 304, 121, 21));
    ReadCardBtn = makeButton(this, "ReadCardBtn", "读卡", 320, 304);
    EraseCardBtn = makeButton(this, "EraseCardBtn", "销卡", 424, 304);

    // Connects a button to a member function under the error guard. The outer lambda holds click
    // by value because it outlives this call; the inner one may use references, as it runs at
    // once.
    auto handle = [this](QPushButton *button, void (TDoorlockTestForm::*click)()) {
        connect(button, &QPushButton::clicked, this,
                [this, click] { RunGuarded(this, [&] { (this->*click)(); }); });
    };
    handle(OpenPortBtn, &TDoorlockTestForm::OpenPortBtnClick);
    handle(beepBtn, &TDoorlockTestForm::beepBtnClick);
    handle(ClosePortBtn, &TDoorlockTestForm::ClosePortBtnClick);
    handle(WriteCardBtn, &TDoorlockTestForm::WriteCardBtnClick);
    handle(ReadCardBtn, &TDoorlockTestForm::ReadCardBtnClick);
    handle(EraseCardBtn, &TDoorlockTestForm::EraseCardBtnClick);

    FormCreate();
}

void TDoorlockTestForm::FormCreate() {
    const TDateTime now = Now();
    // The proposed stay runs from an hour ago to two days (2880 minutes) ahead: opened on Monday
    // at 10:00, it shows Monday 09:00 to Wednesday 10:00.
    CheckInDateTimeTxt->setText(QString::fromStdString(FormatDateTime(kDateTimeForm, IncMinutes(now, -60))));
    CheckOutDateTimeTxt->setText(
        QString::fromStdString(FormatDateTime(kDateTimeForm, IncMinutes(now, 2 * 1440))));
}

void TDoorlockTestForm::closeEvent(QCloseEvent *event) {
    // The card on the encoder is being written: the window waits for the outcome.
    if (busy_)
        event->ignore();
    else
        QDialog::closeEvent(event);
}

// Returns only after the worker has finished, so work may refer to the caller's local variables.
// It must not touch widgets, which belong to the window's thread.
void TDoorlockTestForm::RunOffWindowThread(const std::function<void()> &work) {
    // Set before the nested loop starts, since a close event delivered in that loop is refused on
    // the strength of it.
    busy_ = true;
    // Disabling the window takes the focus away, so its holder is remembered; the QPointer turns
    // null should that widget be destroyed meanwhile.
    const QPointer<QWidget> focus = focusWidget();
    setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // A destructor does the restoring so that it also happens when the worker's error is rethrown.
    // The window is enabled before the focus is set, because a disabled widget cannot take it.
    struct Restore {
        TDoorlockTestForm *form;
        QPointer<QWidget> focus;
        ~Restore() {
            QApplication::restoreOverrideCursor();
            form->setEnabled(true);
            if (focus)
                focus->setFocus();
            form->busy_ = false;
        }
    } restore{this, focus};

    // Only this window's own waiting loop runs meanwhile; it paints and takes no input, since the
    // window is disabled and every other window is behind this modal one.
    QEventLoop waiting;
    std::exception_ptr error;
    std::thread worker([&] {
        // An exception leaving a thread's function would end the program, so it is kept for the
        // window's thread.
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        // The call is queued because the work may end before exec() has started: a direct quit()
        // would then be lost and the window would wait for good. Queued, it runs once the loop
        // processes events.
        QMetaObject::invokeMethod(
            &waiting, [&waiting] { waiting.quit(); }, Qt::QueuedConnection);
    });
    waiting.exec();
    // A shutdown may end every event loop early: the device call still finishes before we go on.
    worker.join();
    // Read only after the join, so the worker's write to error is complete.
    if (error)
        std::rethrow_exception(error);
}

void TDoorlockTestForm::OpenPortBtnClick() {
    // Without a device the click does nothing.
    if (auto device = GetDoorlock())
        RunOffWindowThread([&] { device->OpenPort(); });
}

void TDoorlockTestForm::ClosePortBtnClick() {
    if (auto device = GetDoorlock())
        RunOffWindowThread([&] { device->ClosePort(); });
}

void TDoorlockTestForm::beepBtnClick() {
    if (auto device = GetDoorlock())
        RunOffWindowThread([&] { device->Beep(); });
}

void TDoorlockTestForm::EraseCardBtnClick() {
    if (auto device = GetDoorlock())
        RunOffWindowThread([&] { device->EraseCard(); });
}

void TDoorlockTestForm::ReadCardBtnClick() {
    auto device = GetDoorlock();
    if (!device)
        return;
    // The worker fills this in, and it is read only after the worker has ended.
    std::int64_t cardNo = 0;
    RunOffWindowThread([&] { device->ReadCard(cardNo); });
    // Also after a failed read: it shows 0, the reason is in the log.
    CardNoTxt->setText(QString::number(cardNo));
}

void TDoorlockTestForm::WriteCardBtnClick() {
    auto device = GetDoorlock();
    if (!device)
        return;
    // Every field is copied out here, on the window's thread, so the worker needs no widget.
    TTestCard card;
    card.RoomBuildingCode = toGbk(RoomBuildingCodeTxt->text());
    card.RoomFloorCode = toGbk(RoomFloorCodeTxt->text());
    card.RoomNo = toGbk(RoomNoTxt->text());
    // A text that does not parse stops here, before the encoder or the store is touched.
    card.CheckIn = StrToDateTime(toGbk(CheckInDateTimeTxt->text()));
    card.CheckOut = StrToDateTime(toGbk(CheckOutDateTimeTxt->text()));
    card.IsCopy = IsCopyCheckBox->isChecked();
    RunOffWindowThread([&] { writeTestCard(*device, card); });
}

void ShowDoorlockTestForm() {
    TDoorlockTestForm form(DialogOwner());
    CentreOnScreen(&form);
    form.exec();
}
