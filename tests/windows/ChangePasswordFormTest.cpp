/*
 * Drives the administrator password change with key presses and clicks, then checks what the user
 * sees, what the running settings accept and what the settings file holds. QtTest calls init
 * before and cleanup after a test function or data row, so it starts from fresh settings with the
 * password "old". Modal tests queue their steps in a ModalScript and start it before calling
 * ChangeAdminPassword, because that call returns only once the dialog is answered. They then
 * require script.Finished(), which catches a dialog or box that did not come up. Memory is checked
 * through SysOption, the disk through the file's bytes or a second TSysOption.
 */
#include <memory>

#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QWindow>
#include <QtTest>

#include "ChangePasswordFormUnit.h"
#include "CheckPasswordFormUnit.h"
#include "Globals.h"
#include "SysOptionUnit.h"
#include "WindowTestSupport.h"

namespace {

// Gives back a script step instead of acting at once. The lambda copies both strings because it
// runs later, when the dialog is up and the arguments of this call are gone. Return in the
// confirmation field sends the entries off through the default button.
std::function<void(TChangePasswordForm *)> type(const QString &password, const QString &confirmation) {
    return [=](TChangePasswordForm *dialog) {
        dialog->edtPswd->setText(password);
        dialog->edtConfirmPswd->setText(confirmation);
        QTest::keyClick(dialog->edtConfirmPswd, Qt::Key_Return);
    };
}

} // namespace

class ChangePasswordFormTest : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowGlobals> globals_;

    // The password as a later start of the program would find it in Option.ini.
    bool fileAccepts(const std::string &entry) const {
        // Judges the password by what Load reads from disk, apart from the SysOption in memory.
        // The path comes from globals_, so a test that points SysOption->FileName elsewhere still
        // examines the original file here.
        TSysOption later(globals_->IniPath());
        later.Load();
        return later.VerifyPassword(entry);
    }

private slots:
    void init() { globals_ = std::make_unique<WindowGlobals>(SettingsWith("old", 0)); }

    void cleanup() { globals_.reset(); }

    void theDialogFollowsTheDesign() {
        // Shown with show(), which does not block, so the checks can follow in a straight line
        // without a ModalScript.
        TChangePasswordForm dialog(nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.objectName(), QString("ChangePasswordForm"));
        QCOMPARE(dialog.windowTitle(), QString("更改管理员密码"));
        QVERIFY(HasFixedDialogFrame(&dialog, QSize(346, 163)));
        QCOMPARE(dialog.font().family(), QString("宋体"));
        // font() tells the family that was asked for, QFontInfo the one in use after font
        // matching. The two names differ because 宋体 is replaced by WenQuanYi Zen Hei here.
        QCOMPARE(QFontInfo(dialog.font()).family(), QString("WenQuanYi Zen Hei"));
        QCOMPARE(dialog.Image1->geometry(), QRect(28, 24, 48, 48));
        // Alpha 0 in the corner pixel means the picture has a transparent ground and lets the
        // dialog's colour through.
        QCOMPARE(qAlpha(dialog.Image1->pixmap().toImage().pixel(0, 0)), 0);
        QCOMPARE(dialog.Label1->pos(), QPoint(124, 32));
        QCOMPARE(dialog.Label1->text(), QString("新密码："));
        QCOMPARE(dialog.Label2->pos(), QPoint(100, 68));
        QCOMPARE(dialog.Label2->text(), QString("新密码确认："));
        for (QLineEdit *edit : {dialog.edtPswd, dialog.edtConfirmPswd}) {
            QCOMPARE(edit->echoMode(), QLineEdit::Password);
            QCOMPARE(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit),
                     int('*'));
        }
        QCOMPARE(dialog.edtPswd->geometry(), QRect(176, 28, 137, 20));
        QCOMPARE(dialog.edtConfirmPswd->geometry(), QRect(176, 64, 137, 20));
        QCOMPARE(dialog.btnOK->geometry(), QRect(154, 116, 73, 23));
        QCOMPARE(dialog.btnOK->text(), QString("确定"));
        QVERIFY(dialog.btnOK->isDefault());
        QCOMPARE(dialog.btnCancel->geometry(), QRect(242, 116, 73, 23));
        QCOMPARE(dialog.btnCancel->text(), QString("取消"));
        // The inner parentheses keep the commas of the list from being read as separators of the
        // macro's arguments.
        QCOMPARE(TabOrder(&dialog), (QStringList{"edtPswd", "edtConfirmPswd", "btnOK", "btnCancel"}));
    }

    void mismatchedEntriesKeepTheOldPassword() {
        // The whole file is kept for comparison, so a change to another setting would be noticed
        // as well as one to the password.
        const std::string fileBefore = globals_->IniBytes();
        SeenBox box;
        QString first, second;
        ModalScript script;
        // The entries differ in letter case alone, which pins the comparison of the two fields as
        // case-sensitive.
        script.Then<TChangePasswordForm>(type("new", "New"))
            .ThenBox(&box)
            .Then<TChangePasswordForm>([&](TChangePasswordForm *dialog) {
                // This step runs after the box is dismissed and finds both entries still in place.
                // Without the click on Cancel at its end, ChangeAdminPassword would go on waiting.
                first = dialog->edtPswd->text();
                second = dialog->edtConfirmPswd->text();
                dialog->btnCancel->click();
            })
            .Start();
        ChangeAdminPassword();
        QVERIFY(script.Finished());
        QCOMPARE(box.Text, QString("您两次输入的密码不一致，请重新输入！"));
        QCOMPARE(box.Caption, QString("提示"));
        QCOMPARE(box.Icon, QMessageBox::Critical);
        QCOMPARE(box.Buttons, 1);
        QCOMPARE(first, QString("new"));
        QCOMPARE(second, QString("New"));
        QVERIFY(SysOption->VerifyPassword("old"));
        QVERIFY(!SysOption->VerifyPassword("new"));
        QCOMPARE(globals_->IniBytes(), fileBefore);
    }

    void equalEntriesChangeThePasswordAtOnceAndStoreItHashed() {
        SeenBox box;
        ModalScript script;
        // Both entries are trimmed before they are compared: "  n3w pass " and "n3w pass\t" each
        // become "n3w pass", and the inner blank stays. No step follows the box, since the dialog
        // closes by itself after a success.
        script.Then<TChangePasswordForm>(type("  n3w pass ", "n3w pass\t")).ThenBox(&box).Start();
        ChangeAdminPassword();
        QVERIFY(script.Finished());
        QCOMPARE(box.Text, QString("管理员密码更改成功！"));
        QCOMPARE(box.Caption, QString("提示"));
        QCOMPARE(box.Icon, QMessageBox::Information);
        QVERIFY(SysOption->VerifyPassword("n3w pass"));
        QVERIFY(!SysOption->VerifyPassword("old"));

        const std::string stored = KeyValueInFile(globals_->IniPath(), "Password");
        QVERIFY(QByteArray::fromStdString(stored).startsWith("pbkdf2-sha256$"));
        // Searches the whole file, so the plain text may not turn up under another key either.
        QVERIFY(globals_->IniBytes().find("n3w pass") == std::string::npos);
        QVERIFY(fileAccepts("n3w pass"));
    }

    void anEmptyPasswordIsAccepted() {
        SeenBox box;
        ModalScript script;
        // Three blanks trim to nothing and so equal the empty first entry.
        script.Then<TChangePasswordForm>(type("", "   ")).ThenBox(&box).Start();
        ChangeAdminPassword();
        QVERIFY(script.Finished());
        QCOMPARE(box.Text, QString("管理员密码更改成功！"));
        QVERIFY(fileAccepts(""));

        // From now on the prompt passes with nothing, or blanks, typed.
        ModalScript prompt;
        prompt
            .Then<TCheckPasswordForm>([](TCheckPasswordForm *form) {
                form->edtPswd->setText("  ");
                form->btnOK->click();
            })
            .Start();
        QVERIFY(CheckAdminPassword());
        // Rules out a true result from a CheckAdminPassword that did not show its prompt at all.
        QVERIFY(prompt.Finished());
    }

    void aFailedSaveShowsTheErrorAndKeepsTheDialogOpen() {
        // The settings file's folder is a plain file: nothing can be written there, even by root.
        WriteFileBytes(globals_->File("blocked"), "");
        SysOption->FileName = globals_->File("blocked") + "/Option.ini";
        SeenBox error;
        bool stillOpen = false;
        ModalScript script;
        script.Then<TChangePasswordForm>(type("new", "new"))
            .ThenBox(&error)
            .Then<TChangePasswordForm>([&](TChangePasswordForm *dialog) {
                // Taken after the error box is gone: the dialog is still up and keeps the entry,
                // so the user could try again.
                stillOpen = dialog->isVisible() && dialog->edtPswd->text() == "new";
                // Closes the native window, as the title bar's close box does, and so lets
                // ChangeAdminPassword return.
                dialog->windowHandle()->close();
            })
            .Start();
        ChangeAdminPassword();
        QVERIFY(script.Finished());
        QCOMPARE(error.Caption, QString("VornixQuelta门锁接口"));
        QCOMPARE(error.Text, QString::fromStdString("Unable to write to " + SysOption->FileName));
        QCOMPARE(error.Icon, QMessageBox::Critical);
        QVERIFY(stillOpen);
        // In force until the service ends; the file still holds the old one.
        QVERIFY(SysOption->VerifyPassword("new"));
        QVERIFY(fileAccepts("old"));
    }

    void hashingAndSavingRunUnderTheWaitCursor_data() {
        QTest::addColumn<bool>("saveFails");
        QTest::addColumn<QStringList>("events");
        // The lists are compared whole, so a missing, extra or reordered event fails the row.
        // <blocked> takes the place of a path that differs from run to run.
        QTest::newRow("saved") << false
                               << QStringList{"wait cursor", "settings let go", "cursor back",
                                              "box 管理员密码更改成功！"};
        QTest::newRow("save fails") << true
                                    << QStringList{"wait cursor", "settings let go", "cursor back",
                                                   "box Unable to write to <blocked>"};
    }

    // The dialog cannot repaint while the new password is hashed and saved; an error in the save
    // still gives the cursor back before its box.
    void hashingAndSavingRunUnderTheWaitCursor() {
        QFETCH(bool, saveFails);
        QFETCH(QStringList, events);
        const std::string blocked = globals_->File("blocked");
        if (saveFails) {
            WriteFileBytes(blocked, "");
            SysOption->FileName = blocked + "/Option.ini";
        }
        // No ModalScript answers the box here. It turns up as the last event of the watch instead.
        TChangePasswordForm dialog(nullptr);
        dialog.show();
        dialog.edtPswd->setText("new");
        dialog.edtConfirmPswd->setText("new");
        {
            // The inner scope ends the watch before the override cursor is examined below.
            WaitCursorWatch watch;
            dialog.btnOK->click();
            QCOMPARE(
                watch.Events().replaceInStrings(QString::fromStdString(blocked + "/Option.ini"), "<blocked>"),
                events);
        }
        QVERIFY(QGuiApplication::overrideCursor() == nullptr);
        // Holds in both rows: the new password is in force in memory even when saving it failed.
        QVERIFY(SysOption->VerifyPassword("new"));
    }

    void cancelEscAndTheCloseBoxChangeNothing_data() {
        QTest::addColumn<QString>("way");
        for (const char *way : {"cancel", "escape", "close box"})
            QTest::newRow(way) << QString(way);
    }

    void cancelEscAndTheCloseBoxChangeNothing() {
        QFETCH(QString, way);
        const std::string fileBefore = globals_->IniBytes();
        ModalScript script;
        script
            .Then<TChangePasswordForm>([&way](TChangePasswordForm *dialog) {
                // The entries are equal and would be accepted by OK, so an unchanged password can
                // be put down to the way the dialog was left.
                dialog->edtPswd->setText("new");
                dialog->edtConfirmPswd->setText("new");
                if (way == "cancel")
                    dialog->btnCancel->click();
                else if (way == "escape")
                    QTest::keyClick(dialog->edtPswd, Qt::Key_Escape);
                else
                    dialog->windowHandle()->close();
            })
            .Start();
        ChangeAdminPassword();
        QVERIFY(script.Finished());
        QVERIFY(SysOption->VerifyPassword("old"));
        QCOMPARE(globals_->IniBytes(), fileBefore);
    }
};

// Supplies main with an application object for the widgets. The .moc include after it is needed
// because a class with Q_OBJECT is defined in a source file.
QTEST_MAIN(ChangePasswordFormTest)
#include "ChangePasswordFormTest.moc"
