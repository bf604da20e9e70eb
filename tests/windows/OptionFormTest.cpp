/*
 * Tests the option dialog against a real settings file: a case hands settings() the text of an
 * Option.ini, WindowGlobals loads it, the form is worked, and then the file and the loaded Option
 * object are compared with what is expected. Some cases build a TOptionForm directly and press its
 * buttons. Others call ShowOptionForm, which blocks, and so first start a ModalScript that acts
 * from inside the dialog's event loop. settings() has to run before a form is built, and cleanup()
 * drops the globals after each case so that nothing carries over.
 */
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWindow>
#include <QtTest>

#include "Globals.h"
#include "OptionFormUnit.h"
#include "OptionUnit.h"
#include "WindowTestSupport.h"
#include "Z9EZOVedezuzoUnit.h"

namespace {

// Callers end their lines with \r\n themselves, since further text may follow directly.
std::string doorlockSection(const std::string &lines) {
    return "[DoorlockOption]\r\n" + lines;
}

} // namespace

class OptionFormTest : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowGlobals> globals_;

    // Call it once per test: the new WindowGlobals is built before the old one is destroyed, and
    // the old one's destructor deletes whatever Option and SysOption point to by then.
    void settings(const std::string &content) { globals_ = std::make_unique<WindowGlobals>(content); }

    // Reads the file again instead of asking the Option object, so it shows what was really saved.
    std::string key(const std::string &name) const { return KeyValueInFile(globals_->IniPath(), name); }

private slots:
    // Qt Test runs this after each test function and each data row, also when a failed check has
    // returned early. The static OptionDialog hook is cleared here because the WindowGlobals
    // destructor does not touch it.
    void cleanup() {
        TZ9EZOVedezuzo::OptionDialog = nullptr;
        globals_.reset();
    }

    void theDialogFollowsTheDesign() {
        settings(doorlockSection("HotelId=1001\r\nLLock=1\r\n"));
        TOptionForm form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.objectName(), QString("OptionForm"));
        QCOMPARE(form.windowTitle(), QString("K9RF(USB)门锁接口配置"));
        QVERIFY(HasFixedDialogFrame(&form, QSize(318, 214)));
        // font() gives the family that was asked for, QFontInfo the one the system really
        // supplies, so the two checks expect different names.
        QCOMPARE(form.font().family(), QString("MS Sans Serif"));
        QCOMPARE(form.font().pointSize(), 8);
        QCOMPARE(QFontInfo(form.font()).family(), QString("WenQuanYi Zen Hei"));

        QCOMPARE(form.Label3->geometry(), QRect(60, 27, 48, 13));
        QCOMPARE(form.Label3->text(), QString("端    口："));
        QCOMPARE(form.PortNameCmb->geometry(), QRect(128, 23, 129, 21));
        QVERIFY(!form.PortNameCmb->isEditable());
        QCOMPARE(form.PortNameCmb->count(), 1);
        QCOMPARE(form.PortNameCmb->itemText(0), QString("USB"));
        QCOMPARE(form.Label1->geometry(), QRect(60, 67, 60, 13));
        QCOMPARE(form.Label1->text(), QString("酒店标识："));
        QCOMPARE(form.HotelIdEdit->geometry(), QRect(128, 64, 129, 21));
        QCOMPARE(form.HotelIdEdit->text(), QString("1001"));
        QCOMPARE(form.LLockChk->geometry(), QRect(128, 120, 97, 17));
        QCOMPARE(form.LLockChk->text(), QString("开反锁"));
        QVERIFY(form.LLockChk->isChecked());
        QCOMPARE(form.OKBtn->geometry(), QRect(74, 156, 73, 23));
        QCOMPARE(form.OKBtn->text(), QString("确定"));
        QVERIFY(form.OKBtn->isDefault());
        QCOMPARE(form.CancelBtn->geometry(), QRect(178, 156, 73, 23));
        QCOMPARE(form.CancelBtn->text(), QString("取消"));
        // The focus order does not follow the layout from top to bottom: both buttons come before
        // the edit field and the check box.
        QCOMPARE(TabOrder(&form),
                 (QStringList{"PortNameCmb", "OKBtn", "CancelBtn", "HotelIdEdit", "LLockChk"}));
    }

    // A value that matches no list entry gives index -1, and OK then stores an empty port name. So
    // COM1 ends up empty, while usb selects entry 0 and is stored in the list's spelling, USB.
    void thePortNameIsChosenWithoutRegardToLetterCase_data() {
        QTest::addColumn<QString>("portLine");
        QTest::addColumn<int>("selected");
        QTest::addColumn<QString>("stored");
        QTest::newRow("COM1") << "PortName=COM1\r\n" << -1 << "";
        QTest::newRow("no key: the default COM1") << "" << -1 << "";
        QTest::newRow("usb") << "PortName=usb\r\n" << 0 << "USB";
        QTest::newRow("USB") << "PortName=USB\r\n" << 0 << "USB";
        QTest::newRow("empty") << "PortName=\r\n" << -1 << "";
    }

    void thePortNameIsChosenWithoutRegardToLetterCase() {
        QFETCH(QString, portLine);
        QFETCH(int, selected);
        QFETCH(QString, stored);
        settings(doorlockSection(portLine.toStdString() + "HotelId=1001\r\n"));
        // OK brings up the restart message, and no ModalScript runs here to press its button.
        globals_->ObserveBoxes();
        TOptionForm form;
        QCOMPARE(form.PortNameCmb->currentIndex(), selected);
        form.OKBtn->click();
        QCOMPARE(form.result(), int(QDialog::Accepted));
        QCOMPARE(QString::fromStdString(Option->PortName), stored);
        QCOMPARE(QString::fromStdString(key("PortName")), stored);
    }

    // The file starts with three of the five keys. Those are rewritten where they stand and
    // normalised, 0x10 to 16 and LLock=2 to 1. The missing DoorlockType and PortName are added at
    // the end of the section, after Extra, while the comment line and the unknown key survive.
    void okWithoutChangesRewritesTheFiveKeysAndAsksForARestart() {
        settings("; desk "
                 "settings\r\n[DoorlockOption]\r\nHotelId=1001\r\nCurrentCardNo=0x10\r\nLLock=2\r\nExtra="
                 "kept\r\n");
        SeenBox box;
        ModalScript script;
        // Start comes before ShowOptionForm, which returns only once the dialog has closed. The
        // click opens the message box, so the first step is still running while the second one
        // reads and closes that box.
        script.Then<TOptionForm>([](TOptionForm *form) { form->OKBtn->click(); }).ThenBox(&box).Start();
        ShowOptionForm();
        QVERIFY(script.Finished());
        QCOMPARE(box.Text, QString("请重新启动程序,以启用设置的参数！"));
        QCOMPARE(box.Caption, QString("提示"));
        QCOMPARE(box.Icon, QMessageBox::Information);
        QCOMPARE(box.Buttons, 1);
        QCOMPARE(globals_->IniBytes(), std::string("; desk settings\r\n[DoorlockOption]\r\nHotelId=1001\r\n"
                                                   "CurrentCardNo=16\r\nLLock=1\r\nExtra=kept\r\n"
                                                   "DoorlockType=IC\r\nPortName=\r\n"));
    }

    void okTakesTheEntriesAsTyped() {
        settings(doorlockSection("PortName=USB\r\nHotelId=1001\r\n"));
        globals_->ObserveBoxes();
        TOptionForm form;
        form.show();
        form.HotelIdEdit->setText(" 酒店 12 ");
        form.LLockChk->setChecked(true);
        QTest::keyClick(form.HotelIdEdit, Qt::Key_Return); // Enter presses OK
        QCOMPARE(form.result(), int(QDialog::Accepted));
        QCOMPARE(globals_->Boxes.size(), std::size_t{1});
        QCOMPARE(Option->HotelId, std::string(" \xbe\xc6\xb5\xea 12 ")); // GBK, nothing trimmed
        QVERIFY(Option->LLock);
        QCOMPARE(key("LLock"), std::string("1"));
        // The held value keeps its blanks; the file format drops those around a value.
        TOption reloaded(globals_->IniPath());
        reloaded.Load();
        QCOMPARE(reloaded.HotelId, std::string("\xbe\xc6\xb5\xea 12"));
    }

    void cancelEscAndTheFrameLeaveEverythingAsItWas_data() {
        QTest::addColumn<QString>("way");
        for (const char *way : {"cancel", "escape", "close box"})
            QTest::newRow(way) << QString(way);
    }

    void cancelEscAndTheFrameLeaveEverythingAsItWas() {
        QFETCH(QString, way);
        // A save would turn usb into USB, so comparing the bytes afterwards also catches a save
        // that kept the old hotel number.
        settings(doorlockSection("PortName=usb\r\nHotelId = 1001 \r\nLLock=0\r\n"));
        const std::string fileBefore = globals_->IniBytes();
        ModalScript script;
        script
            .Then<TOptionForm>([&way](TOptionForm *form) {
                form->HotelIdEdit->setText("2002");
                form->LLockChk->setChecked(true);
                // The three ways reach the dialog differently: a button click, a key press in the
                // edit field, and a close request to the native window.
                if (way == "cancel")
                    form->CancelBtn->click();
                else if (way == "escape")
                    QTest::keyClick(form->HotelIdEdit, Qt::Key_Escape);
                else
                    form->windowHandle()->close();
            })
            .Start();
        ShowOptionForm();
        QVERIFY(script.Finished());
        QCOMPARE(globals_->IniBytes(), fileBefore);
        QCOMPARE(Option->HotelId, std::string("1001"));
        QVERIFY(!Option->LLock);
        QCOMPARE(Option->PortName, std::string("usb"));
    }

    void aFailedSaveIsShownInPlaceOfTheRestartMessage() {
        settings(doorlockSection("PortName=USB\r\nHotelId=1001\r\n"));
        // A plain file where the folder should be; its Chinese name is shown as such.
        WriteFileBytes(globals_->File("前台"), "");
        // The parent of this path is a plain file, so Option.ini cannot be created there, whatever
        // rights the test runs with. The name is changed after loading, so only the save meets the
        // problem.
        Option->FileName = globals_->File("前台") + "/Option.ini";
        SeenBox error;
        ModalScript script;
        script
            .Then<TOptionForm>([](TOptionForm *form) {
                form->HotelIdEdit->setText("2002");
                form->OKBtn->click();
            })
            .ThenBox(&error)
            .Start();
        ShowOptionForm();
        QVERIFY(script.Finished());
        QCOMPARE(error.Caption, QString("VornixQuelta门锁接口"));
        QCOMPARE(error.Text, QString::fromStdString("Unable to write to " + Option->FileName));
        QVERIFY(error.Text.contains("前台"));
        QCOMPARE(error.Icon, QMessageBox::Critical);
        // The dialog closed all the same, and the value stays taken.
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        QCOMPARE(Option->HotelId, std::string("2002"));
    }

    void theEncoderDriverShowsItThroughItsSeam() {
        settings("");
        // The device reaches the form through this static hook, so the test installs the real
        // function that shows the dialog.
        TZ9EZOVedezuzo::OptionDialog = ShowOptionForm;
        bool shown = false;
        ModalScript script;
        script
            .Then<TOptionForm>([&](TOptionForm *form) {
                shown = true;
                form->CancelBtn->click();
            })
            .Start();
        TZ9EZOVedezuzo device;
        device.ShowOptionDialog();
        QVERIFY(script.Finished());
        QVERIFY(shown);
    }
};

QTEST_MAIN(OptionFormTest)
#include "OptionFormTest.moc"
