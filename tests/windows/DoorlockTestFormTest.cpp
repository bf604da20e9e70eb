/*
 * Exercises the door-lock test window, from its layout to a card written through a simulated
 * encoder. The setUp helper rebuilds the settings, holds the clock at 2 p.m., installs a
 * RecordingDoorlock and opens the record store; a test that needs other settings calls it again
 * before creating its form. A click on WriteCardBtn reads the two dates, may add a room row,
 * writes through the device, and then may update the room's time and add a record. The tests watch
 * both ends of that path: device_ tells what the device was asked, and SQL queries tell what the
 * store holds.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <QCheckBox>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <sqlite3.h>

#include "DateTimeUtil.h"
#include "DoorlockRecordManagerUnit.h"
#include "DoorlockTestFormUnit.h"
#include "GbkText.h"
#include "Globals.h"
#include "K9RFDll.h"
#include "MainFormUnit.h"
#include "OptionUnit.h"
#include "ProgramRunner.h"
#include "RequestServer.h"
#include "WindowTestSupport.h"
#include "Z9EZOVedezuzoUnit.h"

namespace {

// The moment the window is opened in these tests: 2 p.m.
TDateTime twoPm() {
    // The expected times below derive from this moment: the window's check-in is 13:00 the same
    // day, its check-out 14:00 on 20 March, and a start taken from the clock with DelayMinutes=30
    // is 13:30.
    return EncodeDateTime(2026, 3, 18, 14, 0, 0);
}

// Comparing date-times as text to the second keeps tiny fractions of the TDateTime value out of
// the result and makes a failure readable.
QString text(TDateTime value) {
    return QString::fromStdString(FormatDateTime("yyyy-mm-dd hh:nn:ss", value));
}

// The store's text of a date-time, as the record rows hold it.
std::string stored(const char *dateTime) {
    // The store keeps milliseconds: "2026-03-18 13:00:00" is held as "2026-03-18 13:00:00.000".
    return std::string(dateTime) + ".000";
}

// Sorted by Id so that the order of the rows is fixed. In a result row, index 1 is the room's
// time.
const char kRooms[] = "select RoomNo, LastCheckInTime from T_Room order by Id";
// The expected rows follow this order of columns. Tests that pick single values use index 1 for
// the card number and 2 for the room.
const char kRecords[] =
    "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, "
    "IsCopy, GuestName, OpratingTime from T_IssueCardRecord order by Id";

using Rows = std::vector<std::vector<std::string>>;

} // namespace

class DoorlockTestFormTest : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowGlobals> globals_;
    // Shared with the program through SetDoorlock. The tests keep this handle to set results and
    // errors beforehand and to read the calls afterwards.
    std::shared_ptr<RecordingDoorlock> device_;

    // Settings of the door-lock section, the clock at 2 p.m., a device double and a real Client.mdb.
    void setUp(const std::string &doorlockLines) {
        // Frees the old globals before the new ones are built. The assignment below would by
        // itself construct the new object while the old one still exists.
        globals_.reset();
        // The lines passed in have to end in \r\n, because the [SysOption] heading follows them
        // directly. With an empty string the door-lock section has no keys. The port is a free
        // one, picked anew for this set-up.
        globals_ = std::make_unique<WindowGlobals>("[DoorlockOption]\r\n" + doorlockLines +
                                                   "[SysOption]\r\nPassword=secret\r\nDoorlockPortNo=" +
                                                   std::to_string(FreeLoopbackPort()) + "\r\n");
        SetClockForTesting([] { return twoPm(); });
        // A new double starts with no recorded calls or writes, so counts begin at zero again
        // after a second setUp within one test.
        device_ = std::make_shared<RecordingDoorlock>();
        SetDoorlock(device_);
        globals_->OpenRecordStore();
    }

    Rows rows(const char *sql) const { return globals_->Rows(sql); }

private slots:
    // Runs before tests that call setUp themselves as well; their own call then replaces this one.
    void init() { setUp(""); }

    void cleanup() {
        globals_.reset();
        device_.reset();
    }

    void theWindowFollowsTheDesign() {
        TDoorlockTestForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.objectName(), QString("DoorlockTestForm"));
        QCOMPARE(form.windowTitle(), QString("测试"));
        QVERIFY(HasFixedDialogFrame(&form, QSize(599, 394)));
        QCOMPARE(form.font().family(), QString("MS Sans Serif"));
        QCOMPARE(form.font().pixelSize(), 11);
        QCOMPARE(QFontInfo(form.font()).family(), QString("WenQuanYi Zen Hei"));

        // A null caption leaves the text unchecked, which is used for the two dates because they
        // depend on the clock. An empty caption is different: that field has to be empty.
        const struct {
            const char *name;
            QRect place;
            const char *caption;
        } controls[] = {
            {"OpenPortBtn", {144, 24, 75, 25}, "打开串口"},
            {"beepBtn", {280, 24, 75, 25}, "Beep"},
            {"ClosePortBtn", {424, 24, 75, 25}, "关闭串口"},
            {"Label2", {104, 152, 27, 13}, "楼号:"},
            {"RoomBuildingCodeTxt", {160, 152, 71, 21}, "00"},
            {"Label3", {248, 152, 27, 13}, "楼层:"},
            {"RoomFloorCodeTxt", {280, 152, 71, 21}, "01"},
            {"Label4", {392, 152, 27, 13}, "房号:"},
            {"RoomNoTxt", {424, 152, 71, 21}, "01"},
            {"Label7", {96, 200, 60, 13}, "起始时间："},
            {"CheckInDateTimeTxt", {160, 200, 121, 21}, nullptr},
            {"Label8", {304, 200, 12, 13}, "到"},
            {"CheckOutDateTimeTxt", {336, 200, 121, 21}, nullptr},
            {"WriteCardBtn", {424, 248, 75, 25}, "写卡"},
            {"IsCopyCheckBox", {320, 256, 57, 17}, "复制"},
            {"Label1", {104, 312, 24, 13}, "卡号"},
            {"CardNoTxt", {160, 304, 121, 21}, ""},
            {"ReadCardBtn", {320, 304, 75, 25}, "读卡"},
            {"EraseCardBtn", {424, 304, 75, 25}, "销卡"},
        };
        for (const auto &control : controls) {
            // Looks the control up by its object name, and the macro below prints that name if it
            // is missing.
            auto *widget = form.findChild<QWidget *>(control.name);
            QVERIFY2(widget, control.name);
            QCOMPARE(widget->geometry(), control.place);
            if (!control.caption)
                continue;
            // Buttons, labels and text fields keep their text behind different classes. The check
            // box is covered by QAbstractButton too, and what is neither button nor label is taken
            // to be a QLineEdit.
            QString shown;
            if (auto *button = qobject_cast<QAbstractButton *>(widget))
                shown = button->text();
            else if (auto *label = qobject_cast<QLabel *>(widget))
                shown = label->text();
            else
                shown = qobject_cast<QLineEdit *>(widget)->text();
            QCOMPARE(shown, QString(control.caption));
        }
        QVERIFY(!form.IsCopyCheckBox->isChecked());
        // Enter in a text box presses no button.
        for (QPushButton *button : form.findChildren<QPushButton *>())
            QVERIFY(!button->autoDefault() && !button->isDefault());
    }

    void everyOpeningStartsFromTheDefaults() {
        QString checkIn, checkOut, room;
        // Two steps for two openings: the first spoils a room number and a date, the second reads
        // what a new opening shows.
        ModalScript script;
        script
            .Then<TDoorlockTestForm>([](TDoorlockTestForm *form) {
                form->RoomNoTxt->setText("99");
                form->CheckInDateTimeTxt->clear();
                form->close();
            })
            .Then<TDoorlockTestForm>([&](TDoorlockTestForm *form) {
                checkIn = form->CheckInDateTimeTxt->text();
                checkOut = form->CheckOutDateTimeTxt->text();
                room = form->RoomBuildingCodeTxt->text() + form->RoomFloorCodeTxt->text() +
                       form->RoomNoTxt->text();
                form->close();
            })
            .Start();
        // Blocks until the first step closes the window; the next call then meets the second step.
        ShowDoorlockTestForm();
        ShowDoorlockTestForm();
        QVERIFY(script.Finished());
        // Opened at 2 p.m.: one hour back, two days on, with seconds.
        QCOMPARE(checkIn, QString("2026-03-18 13:00:00"));
        QCOMPARE(checkOut, QString("2026-03-20 14:00:00"));
        // Building 00, floor 01 and room 01 joined without separators give the key under which the
        // store knows the room.
        QCOMPARE(room, QString("000101"));
    }

    void theDeviceButtonsMakeOneCallEach() {
        TDoorlockTestForm form;
        form.show();
        form.OpenPortBtn->click();
        form.beepBtn->click();
        form.ClosePortBtn->click();
        form.EraseCardBtn->click();
        // The list is compared whole, so a button that made two calls, or none, would be noticed.
        QCOMPARE(device_->Calls(), (std::vector<std::string>{"OpenPort", "Beep", "ClosePort", "EraseCard"}));
        QVERIFY(form.CardNoTxt->text().isEmpty());
    }

    void aReadShowsTheCardNumberOr0() {
        TDoorlockTestForm form;
        form.show();
        // A negative number checks that the card number is shown as signed.
        device_->CardNo = -26;
        form.ReadCardBtn->click();
        QCOMPARE(form.CardNoTxt->text(), QString("-26"));
        // CardNo is still -26 in the device. The 0 comes from the failed read and replaces the
        // number shown before.
        device_->ReadResult = false;
        form.ReadCardBtn->click();
        QCOMPARE(form.CardNoTxt->text(), QString("0"));
    }

    void aDeviceErrorOnReadKeepsTheCardNumberShown() {
        TDoorlockTestForm form;
        form.show();
        // Put in by hand, so that a field cleared or set to 0 by the error would show.
        form.CardNoTxt->setText("77");
        // Makes the read throw. Unlike a read that returns false, this raises the error box and
        // leaves the field alone.
        device_->ThrowOnRead = "'VQHT0001' is not a valid integer value";
        SeenBox error;
        ModalScript script;
        script.ThenBox(&error).Start();
        form.ReadCardBtn->click();
        QVERIFY(script.Finished());
        QCOMPARE(error.Caption, QString("VornixQuelta门锁接口"));
        QCOMPARE(error.Text, QString("'VQHT0001' is not a valid integer value"));
        QCOMPARE(error.Icon, QMessageBox::Critical);
        QCOMPARE(form.CardNoTxt->text(), QString("77"));
        QVERIFY(form.isVisible());
    }

    void aWriteWithTheDefaults() {
        // Both delays are set although UseNativeDoorlockDb is not, to show that neither moves the
        // start: it stays at 13:00.
        setUp("SaveDoorlockRecord=1\r\nDelayMinutes=30\r\nDelayMinutes2=90\r\n");
        device_->CardNo = 123;
        TDoorlockTestForm form;
        form.show();
        form.WriteCardBtn->click();

        const auto writes = device_->Writes();
        // Guards the access to the first write below; a failure here ends the test.
        QCOMPARE(writes.size(), std::size_t{1});
        const auto &write = writes[0];
        // A write from this window carries no register id, and further down the fixed guest name
        // "Test".
        QCOMPARE(write.RegisterId, std::string());
        QCOMPARE(write.RoomBuildingCode, std::string("00"));
        QCOMPARE(write.RoomFloorCode, std::string("01"));
        QCOMPARE(write.RoomNo, std::string("01"));
        QCOMPARE(write.GuestName, std::string("Test"));
        // Without the local store the start is the check-in as typed; DelayMinutes2 plays no part.
        QCOMPARE(text(write.StartDate), QString("2026-03-18 13:00:00"));
        // The date and the time parameters both hold the full date-time, for the start and for the
        // end alike.
        QCOMPARE(write.StartTime, write.StartDate);
        QCOMPARE(text(write.EndDate), QString("2026-03-20 14:00:00"));
        QCOMPARE(write.EndTime, write.EndDate);
        QVERIFY(!write.IsCopy);

        // The card number 123 is the one the device gave. Both check-in columns hold the 13:00 of
        // the text box, while the last column is the moment of the operation, 14:00 by the test
        // clock.
        QCOMPARE(rows(kRecords), (Rows{{"", "123", "000101", "1", stored("2026-03-18 13:00:00"),
                                        stored("2026-03-18 13:00:00"), stored("2026-03-20 14:00:00"), "0",
                                        "Test", stored("2026-03-18 14:00:00")}}));
        // With the local store off no room row is made. The new card number goes into the record
        // and is not shown in the window.
        QVERIFY(rows(kRooms).empty());
        QVERIFY(form.CardNoTxt->text().isEmpty());
    }

    void theStartTimeRules_data() {
        QTest::addColumn<bool>("native");
        QTest::addColumn<bool>("copy");
        QTest::addColumn<QString>("storedTime"); // the room's time before the write; empty: no row
        QTest::addColumn<bool>("written");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("roomTimeDuringWrite");
        QTest::addColumn<QString>("roomTimeAfter");
        // The three times differ so that a result tells its source: the text box, the clock less
        // 30 minutes (14:00 becomes 13:30), or the row already in the store.
        const QString typed = "2026-03-18 13:00:00";
        const QString nowLess30 = "2026-03-18 13:30:00";
        const QString earlier = "2026-03-01 10:00:00";
        QTest::newRow("store off") << false << false << "" << true << typed << ""
                                   << "";
        // With the store off even a copy starts at the typed time, and the stored stay is left
        // untouched.
        QTest::newRow("store off, copy") << false << true << earlier << true << typed << earlier << earlier;
        // The room's time moves on after the write, not before: while the card is written the row
        // still holds the earlier stay.
        QTest::newRow("new card written")
            << true << false << earlier << true << nowLess30 << earlier << nowLess30;
        // A failed write leaves the earlier time in place, so later copies still match the cards
        // that are in use.
        QTest::newRow("new card failed")
            << true << false << earlier << false << nowLess30 << earlier << earlier;
        QTest::newRow("new card, new room") << true << false << "" << true << nowLess30 << "" << nowLess30;
        // A copy takes over the stored start, 1 March 10:00, and does not change the row.
        QTest::newRow("copy of a stored stay")
            << true << true << earlier << true << earlier << earlier << earlier;
        // Here the room row is added before the write and is already there while the card is
        // written. For a new card in a new room, two rows up, it appears afterwards.
        QTest::newRow("copy, no stored time")
            << true << true << "" << true << nowLess30 << nowLess30 << nowLess30;
    }

    void theStartTimeRules() {
        QFETCH(bool, native);
        QFETCH(bool, copy);
        QFETCH(QString, storedTime);
        QFETCH(bool, written);
        QFETCH(QString, start);
        QFETCH(QString, roomTimeDuringWrite);
        QFETCH(QString, roomTimeAfter);
        setUp(std::string("UseNativeDoorlockDb=") + (native ? "1" : "0") + "\r\nDelayMinutes=30\r\n");
        auto store = GetDoorlockRecordManager();
        // An empty time means no row at all, which is a different case from a row with some other
        // time.
        if (!storedTime.isEmpty())
            store->AddRoom("000101", StrToDateTime(storedTime.toStdString()));
        // Queries the store afresh on each call. The first 19 characters of the stored text are
        // the date and time to the second, which cuts off ".000"; without a row the result is
        // empty.
        auto roomTime = [&] {
            const Rows rooms = rows(kRooms);
            return rooms.empty() ? QString() : QString::fromStdString(rooms.back()[1]).left(19);
        };
        // This start value tells a callback that did not run from a room without a row, which
        // gives an empty text.
        QString duringWrite = "not written";
        // Runs while the device is writing and so reveals which store changes come before the
        // write and which after it.
        device_->DuringWrite = [&] { duringWrite = roomTime(); };
        device_->WriteResult = written;

        TDoorlockTestForm form;
        form.show();
        form.IsCopyCheckBox->setChecked(copy);
        form.WriteCardBtn->click();

        QCOMPARE(device_->Writes().size(), std::size_t{1});
        QCOMPARE(text(device_->Writes()[0].StartDate), start);
        QCOMPARE(device_->Writes()[0].IsCopy, copy);
        QCOMPARE(duringWrite, roomTimeDuringWrite);
        QCOMPARE(roomTime(), roomTimeAfter);
        // A room that is already known is updated in place and gets no second row.
        QVERIFY(rows(kRooms).size() <= 1);
    }

    void aFailedWriteIsStillRecordedWithCardNumber0() {
        setUp("SaveDoorlockRecord=1\r\n");
        // Chosen so that the 0 expected below can come from the failed write alone and not from
        // the device's number.
        device_->CardNo = 555;
        device_->WriteResult = false;
        TDoorlockTestForm form;
        form.show();
        form.WriteCardBtn->click();
        const Rows records = rows(kRecords);
        QCOMPARE(records.size(), std::size_t{1});
        QCOMPARE(records[0][1], std::string("0"));

        // Without SaveDoorlockRecord no record is kept.
        setUp("");
        TDoorlockTestForm other;
        other.show();
        other.WriteCardBtn->click();
        // The second setUp installed a new device, so this counts the second form's write alone.
        QCOMPARE(device_->Writes().size(), std::size_t{1});
        QVERIFY(rows(kRecords).empty());
    }

    // As for a request: a stored time that is no date-time is not a room without one. The copy card
    // starts now, the log says why, and no second room row is added.
    void aCopyWhoseStoredTimeCannotBeReadAddsNoSecondRoom() {
        setUp("UseNativeDoorlockDb=1\r\nDelayMinutes=30\r\n");
        // The row is inserted through a separate SQLite connection, because AddRoom takes a
        // TDateTime and could not be given the text 'tomorrow'.
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(globals_->File("Client.mdb").c_str(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "insert into T_Room(RoomNo, LastCheckInTime) values('000101', 'tomorrow')",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
        // Closed before the click, so this connection no longer has the database open when the
        // window uses it.
        sqlite3_close(db);
        TDoorlockTestForm form;
        form.show();
        form.IsCopyCheckBox->setChecked(true);
        form.WriteCardBtn->click();

        QCOMPARE(device_->Writes().size(), std::size_t{1});
        // 14:00 less the 30 minutes of DelayMinutes, the same start that a copy gets for a room
        // without a stored time.
        QCOMPARE(text(device_->Writes()[0].StartDate), text(IncMinutes(twoPm(), -30)));
        QCOMPARE(rows(kRooms).size(), std::size_t{1});
        const auto log = globals_->LogTexts();
        // The log texts are GBK, so the UTF-8 literals are converted before they are compared.
        // Counting exactly one also catches a message logged twice.
        QVERIFY(std::count(log.begin(), log.end(),
                           gbk::FromUtf8("读取房间000101的入住时间失败，复制卡从现在开始")) == 1);
        QVERIFY(std::count(log.begin(), log.end(), gbk::FromUtf8("新建房间000101")) == 0);
    }

    void anUnreadableDateStopsBeforeTheDeviceAndTheStore_data() {
        QTest::addColumn<QString>("checkIn");
        QTest::addColumn<QString>("checkOut");
        QTest::addColumn<QString>("shown");
        // Well formed but impossible: February has no 30th day. The check has to go beyond the
        // pattern of digits.
        QTest::newRow("check-in") << "2026-02-30 10:00:00"
                                  << "2026-03-20 14:00:00"
                                  << "2026-02-30 10:00:00";
        QTest::newRow("check-out") << "2026-03-18 13:00:00"
                                   << "tomorrow"
                                   << "tomorrow";
        // An empty field is not replaced by the current time or a default; it is refused, and the
        // message shows empty quotes.
        QTest::newRow("empty check-in") << ""
                                        << "2026-03-20 14:00:00"
                                        << "";
        QTest::newRow("Chinese check-out") << "2026-03-18 13:00:00"
                                           << "明天中午"
                                           << "明天中午";
    }

    void anUnreadableDateStopsBeforeTheDeviceAndTheStore() {
        QFETCH(QString, checkIn);
        QFETCH(QString, checkOut);
        QFETCH(QString, shown);
        // Both kinds of storing are switched on, so work done before the dates are checked would
        // leave a trace in one of the tables.
        setUp("UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
        TDoorlockTestForm form;
        form.show();
        form.IsCopyCheckBox->setChecked(true); // would add a room row first
        form.CheckInDateTimeTxt->setText(checkIn);
        form.CheckOutDateTimeTxt->setText(checkOut);
        SeenBox error;
        ModalScript script;
        script.ThenBox(&error).Start();
        form.WriteCardBtn->click();
        QVERIFY(script.Finished());
        QCOMPARE(error.Caption, QString("VornixQuelta门锁接口"));
        // The message quotes the entry as typed, for instance 'tomorrow' is not a valid date and
        // time. The Chinese row checks that such text comes through the conversions intact.
        QCOMPARE(error.Text, "'" + shown + "' is not a valid date and time");
        QCOMPARE(error.Icon, QMessageBox::Critical);
        // Holds for the check-out rows as well: both dates are read before the first call to the
        // device.
        QVERIFY(device_->Calls().empty());
        QVERIFY(rows(kRooms).empty());
        QVERIFY(rows(kRecords).empty());
        QVERIFY(form.isVisible());
        // The entry is left as it was, so the user can correct it in the open window.
        QCOMPARE(form.CheckOutDateTimeTxt->text(), checkOut);
    }

    void aDeviceErrorStopsTheWriteWhereItArises() {
        setUp("UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nDelayMinutes=30\r\n");
        device_->ThrowOnWrite = "'VQHT0001' is not a valid integer value";
        TDoorlockTestForm form;
        form.show();
        // A copy for a room that the store does not know: the case in which a row is added ahead
        // of the write.
        form.IsCopyCheckBox->setChecked(true);
        SeenBox error;
        ModalScript script;
        script.ThenBox(&error).Start();
        form.WriteCardBtn->click();
        QVERIFY(script.Finished());
        QCOMPARE(error.Caption, QString("VornixQuelta门锁接口"));
        QCOMPARE(error.Text, QString("'VQHT0001' is not a valid integer value"));
        // The room row added before the write stays; no record follows the error.
        QCOMPARE(rows(kRooms), (Rows{{"000101", stored("2026-03-18 13:30:00")}}));
        QVERIFY(rows(kRecords).empty());
        QVERIFY(form.isVisible());
        // The busy state has to end after an error too, or the window would go on refusing
        // operations.
        QVERIFY(!form.Busy());
    }

    void theWindowStaysAliveWhileACardIsWritten() {
        // The main window serves requests meanwhile.
        MainForm = new TMainForm;
        // Takes the port from the running server, so the request below reaches this main window.
        const std::uint16_t port = MainForm->TCPServer->Port();
        device_->CardNo = 42;
        // The device stops inside a write until Release is called, which lets the test look at the
        // window halfway through.
        device_->HoldWrites();

        TDoorlockTestForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        int paints = 0;
        struct PaintCounter : QObject {
            int *count;
            explicit PaintCounter(int *c) : count(c) {}
            bool eventFilter(QObject *, QEvent *event) override {
                // Counts the paint events and passes them on; returning true would keep the window
                // from drawing itself.
                if (event->type() == QEvent::Paint)
                    ++*count;
                return false;
            }
        } counter(&paints);
        form.installEventFilter(&counter);

        // The probe stores its findings and they are checked after the click has returned. A
        // failed QVERIFY in the lambda would leave it before Release and the write would stay
        // held.
        bool waitCursor = false, disabled = false, busy = false, closeRefused = false, painted = false;
        std::optional<std::string> answer;
        std::size_t writesWhileBusy = 0;
        std::size_t callsWhileBusy = 0;
        // 0 waits for the device to be inside the write, 1 waits for a repaint, and 2 means the
        // write has been released.
        int stage = 0;
        int paintsBefore = 0;
        // The timer needs a running event loop. That it fires during the click shows that the
        // window's thread is not stuck in the write.
        QTimer probe;
        probe.setInterval(10);
        connect(&probe, &QTimer::timeout, &form, [&] {
            // Earlier ticks may come before the write has reached the device, and they are
            // skipped.
            if (stage == 0 && device_->WriteWaiting()) {
                const QCursor *cursor = QApplication::overrideCursor();
                waitCursor = cursor && cursor->shape() == Qt::WaitCursor;
                disabled = !form.isEnabled();
                busy = form.Busy();
                // A second operation, by mouse, by keyboard or by code, is refused.
                QTest::mouseClick(form.ReadCardBtn, Qt::LeftButton);
                QTest::mouseClick(form.WriteCardBtn, Qt::LeftButton);
                form.WriteCardBtn->click();
                QTest::keyClick(&form, Qt::Key_Escape);
                closeRefused = !form.close() && form.isVisible();
                // The request is answered while the write is still held, so a busy window does not
                // stop the server from reading a card.
                answer = Exchange(port, ReadCardXml());
                // Counted after the refused clicks and the request, so a click that got through
                // would raise the number.
                callsWhileBusy = device_->Calls().size();
                writesWhileBusy = device_->Writes().size();
                // Taken before update(), so that stage 1 is passed by a paint event that came
                // later and not by an earlier one.
                paintsBefore = paints;
                form.update();
                stage = 1;
            } else if (stage == 1 && paints > paintsBefore) {
                painted = true;
                stage = 2;
                device_->Release();
            }
        });
        probe.start();
        QTimer::singleShot(20000, &form, [&] { device_->Release(); }); // never hang
        // Does not return until the write is released by the probe, or by the 20-second timer if
        // the probe gets stuck.
        form.WriteCardBtn->click();
        probe.stop();

        QVERIFY(waitCursor);
        QVERIFY(disabled);
        QVERIFY(busy);
        QVERIFY(closeRefused);
        QVERIFY(painted);
        QCOMPARE(writesWhileBusy, std::size_t{1});
        QCOMPARE(callsWhileBusy, std::size_t{2}); // the write and the request's read
        QCOMPARE(ResponseField(answer, "ResultCode"), std::string("200"));
        // Afterwards everything is as before.
        QVERIFY(QApplication::overrideCursor() == nullptr);
        QVERIFY(form.isEnabled());
        QVERIFY(!form.Busy());
        QVERIFY(form.isVisible());
        // Still one write: the clicks made during the write were dropped and not kept for later.
        QCOMPARE(device_->Writes().size(), std::size_t{1});
    }

    void theK9rfEncoderThroughTheWindow() {
        setUp("HotelId=1001\r\nSaveDoorlockRecord=1\r\n");
        const std::string state = globals_->File("k9rf-sim.ini");
        // The simulated encoder starts with a blank card. NextCardNo is hexadecimal: 1A is 1 * 16
        // + 10 = 26, the number expected from the read and in the record.
        WriteFileBytes(state, "[Encoder]\nCard=blank\nNextCardNo=0000001A\n");
        ::setenv("K9RF_SIM_STATE", state.c_str(), 1);
        k9rf::Bind((BinDir() / "libk9rf.so").string());
        // Puts a fixed sleep of 200 ms in place of the driver's wait, whatever length is asked
        // for. The hook is static and outlives this test, so it is taken out again at the end.
        TZ9EZOVedezuzo::SetWriteWaitForTesting(
            [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
        SetDoorlock(std::make_shared<TZ9EZOVedezuzo>());
        // The error box further down is thereby collected in Boxes and needs no click.
        globals_->ObserveBoxes();

        TDoorlockTestForm form;
        form.show();
        form.WriteCardBtn->click();
        form.ReadCardBtn->click();
        QCOMPARE(form.CardNoTxt->text(), QString("26"));
        // The encoder got the room text alone; the store the room key.
        const std::string lastWrite = KeyValueInFile(state, "LastWrite");
        // The end is the default check-out, 2026-03-20 14:00, written as 2603201400, followed by
        // the room number alone.
        QVERIFY2(QByteArray::fromStdString(lastWrite).endsWith(",2603201400,01"), lastWrite.c_str());
        QCOMPARE(rows(kRecords).at(0).at(1), std::string("26"));
        QCOMPARE(rows(kRecords).at(0).at(2), std::string("000101"));

        // A hotel identifier that is not a number: the conversion error in the standard box.
        Option->HotelId = "VQHT0001";
        // The form is reused, so the write sees the changed hotel identifier without being
        // reopened.
        form.WriteCardBtn->click();
        QCOMPARE(globals_->Boxes.size(), std::size_t{1});
        QCOMPARE(globals_->Boxes[0].Text, std::string("'VQHT0001' is not a valid integer value"));
        // The count is still that of the first write: the conversion error comes before a record
        // is added.
        QCOMPARE(rows(kRecords).size(), std::size_t{1});

        // Has to be undone because later code in this process would otherwise still get the short
        // sleep.
        TZ9EZOVedezuzo::SetWriteWaitForTesting({});
        ::unsetenv("K9RF_SIM_STATE");
    }
};

// Supplies main and runs the private slots as tests, with the functions ending in _data feeding
// the rows.
QTEST_MAIN(DoorlockTestFormTest)
#include "DoorlockTestFormTest.moc"
