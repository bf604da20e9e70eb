/*
 * Drives the real main window and its dialogs with Qt Test, checking what the user sees, what the
 * lock device is asked to do, and whether the built-in request server still answers. Before each
 * test, fresh settings with the password "secret" and a free port are put in place together with a
 * recording device; the test then builds MainForm, which starts the server on that port. Because a
 * password prompt holds up the call that opened it, a ModalScript with the answers has to be
 * started before the action is triggered. Results are read afterwards from the script, the memo
 * text, the observed boxes and the device's call list.
 */
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QFontInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>
#include <QtTest>

#include "AboutFormUnit.h"
#include "ChangePasswordFormUnit.h"
#include "CheckPasswordFormUnit.h"
#include "DoorlockTestFormUnit.h"
#include "GbkText.h"
#include "Globals.h"
#include "MainFormUnit.h"
#include "OptionFormUnit.h"
#include "ProgramRunner.h"
#include "RequestServer.h"
#include "WindowTestSupport.h"

namespace {

// Empty parts are skipped, so a trailing line break or blank line in the memo does not add an
// entry to the lists compared in the tests.
QStringList memoLines() {
    return MainForm->InfoMemo->toPlainText().split('\n', Qt::SkipEmptyParts);
}

// Builds a script step that types the password and presses OK. The password is captured by value
// because the step runs later, when the caller's argument may already be gone.
std::function<void(TCheckPasswordForm *)> enter(const QString &password) {
    return [password](TCheckPasswordForm *prompt) {
        prompt->edtPswd->setText(password);
        prompt->btnOK->click();
    };
}

// Has the signature of a script step, so it can be passed to Then by name or called directly from
// inside another step.
void cancel(TCheckPasswordForm *prompt) {
    prompt->btnCancel->click();
}

} // namespace

// Qt Test runs the private slots as test functions, with init before and cleanup after each one,
// and once per row where a matching _data slot exists. The helpers above the slots section are
// therefore not run as tests.
class MainFormTest : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowGlobals> globals_;
    // Shared with the program through SetDoorlock. Keeping a reference here lets a test read
    // Calls() or swap OptionDialog while the window is using the device.
    std::shared_ptr<RecordingDoorlock> device_;
    // The same number goes into the settings and into the requests sent by serverAnswers, so the
    // two must not drift apart within a test.
    std::uint16_t port_ = 0;

    // A ReadCard request over loopback is answered "200" with the device's card number.
    bool serverAnswers() const {
        // The "42" expected here is the CardNo that init gives the device; changing one means
        // changing the other.
        const auto response = Exchange(port_, ReadCardXml());
        return ResponseField(response, "ResultCode") == "200" && ResponseField(response, "CardNo") == "42";
    }

    // Waits until the window is really on screen, since later steps use its windowHandle(),
    // geometry, focus and key input. Tests that look at construction itself create MainForm
    // directly instead.
    void openWindow() {
        MainForm = new TMainForm;
        MainForm->show();
        QVERIFY(QTest::qWaitForWindowExposed(MainForm));
    }

private slots:
    // The order matters: the port is chosen first because the settings carry it, and both settings
    // and device are ready before a test constructs the window, which starts the server at once.
    void init() {
        port_ = FreeLoopbackPort();
        globals_ = std::make_unique<WindowGlobals>(SettingsWith("secret", port_));
        device_ = std::make_shared<RecordingDoorlock>();
        device_->CardNo = 42;
        SetDoorlock(device_);
    }

    // The globals go first, while this object still holds its reference, so the recording device
    // outlives their teardown.
    void cleanup() {
        globals_.reset();
        device_.reset();
    }

    void creationStartsTheServerAndSetsTheTitle() {
        // Switched on before construction, because the constructor is the code that could raise a
        // box.
        globals_->ObserveBoxes();
        MainForm = new TMainForm;
        QCOMPARE(MainForm->windowTitle(), QString("VornixQuelta门锁接口"));
        // No display name: Qt would append it to the caption of every other window.
        QVERIFY(QGuiApplication::applicationDisplayName() != QString("VornixQuelta门锁接口"));
        QCOMPARE(QGuiApplication::desktopFileName(), QString("vornixquelta-doorlock"));
        // Compares the whole list, so an extra line, such as an error after the start message,
        // fails the test too.
        QCOMPARE(memoLines(), QStringList{"门锁接口监听服务器已经启动..."});
        QVERIFY(globals_->Boxes.empty());
        QVERIFY(MainForm->TCPServer->Active());
        QCOMPARE(MainForm->TCPServer->Port(), port_);
        QVERIFY(serverAnswers());

        // Stopping appends a second line and leaves the start message in place.
        MainForm->StopServer();
        QCOMPARE(memoLines(), (QStringList{"门锁接口监听服务器已经启动...", "接口监听服务器已经停止。"}));
        QVERIFY(!MainForm->TCPServer->Active());
    }

    // Occupies the configured port with a plain socket, then checks that construction reports the
    // bind error in three places (box, memo and log) and still yields a window with an inactive
    // server.
    void portInUseShowsTheErrorAndTheWindowStillOpens() {
        globals_->ObserveBoxes();
        int holder = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port must be in network byte order; 8080 (0x1F90), for instance, is stored as the
        // bytes 1F 90.
        address.sin_port = htons(port_);
        QCOMPARE(::bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        QCOMPARE(::listen(holder, 1), 0);

        // The holder stays open until the constructor has returned, so the port is busy during the
        // bind. It is closed before the checks, since a failing QCOMPARE leaves the function at
        // once and would skip the close.
        MainForm = new TMainForm;
        ::close(holder);

        QCOMPARE(globals_->Boxes.size(), std::size_t{1});
        QCOMPARE(globals_->Boxes[0].Caption, std::string("VornixQuelta门锁接口"));
        QCOMPARE(globals_->Boxes[0].Text,
                 std::string("Could not bind socket. Address and port are already in use."));
        QVERIFY(globals_->Boxes[0].Kind == message_box::Icon::Error);
        // The information area and the log say which port and where it is set.
        const QString taken =
            QString("门锁接口监听服务器无法启动: 端口 %1 (Option.ini 中 [SysOption] "
                    "DoorlockPortNo): Could not bind socket. Address and port are already in use.")
                .arg(port_);
        // The start message is expected even though the bind failed; the error line comes after
        // it.
        QCOMPARE(memoLines(), (QStringList{"门锁接口监听服务器已经启动...", taken}));
        // The log holds GBK bytes while the memo holds Unicode, so the expected text is converted
        // before the comparison.
        QCOMPARE(globals_->LogTexts(), std::vector<std::string>{gbk::FromUtf8(taken.toStdString())});
        QVERIFY(!MainForm->TCPServer->Active());
    }

    void layoutFollowsTheDesign() {
        openWindow();
        // The client area is the frame of reference for the rectangles below: the status bar's top
        // 421 plus its height 21 gives the full 442.
        QCOMPARE(MainForm->ClientArea->size(), QSize(857, 442));
        // The memo spans 24 to 425, so it overlaps the toolbar by one pixel and the status bar by
        // four. These overlaps belong to the expected layout.
        QCOMPARE(MainForm->InfoMemo->geometry(), QRect(0, 24, 857, 401));
        QVERIFY(!MainForm->InfoMemo->isReadOnly());
        QCOMPARE(MainForm->InfoMemo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(MainForm->InfoMemo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(MainForm->InfoMemo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(MainForm->ToolBar->geometry(), QRect(0, 0, 857, 25));
        QCOMPARE(MainForm->StatusBar->geometry(), QRect(0, 421, 857, 21));
        QCOMPARE(MainForm->font().family(), QString("MS Sans Serif"));
        QCOMPARE(MainForm->font().pointSize(), 8);
        // font() returns the family that was asked for, while QFontInfo returns the one actually
        // used. The test therefore needs a system where the first resolves to the second.
        QCOMPARE(QFontInfo(MainForm->font()).family(), QString("WenQuanYi Zen Hei"));
        QVERIFY(!MainForm->windowIcon().isNull());

        // The toolbar and the status bar follow the width; the text box keeps its place and size.
        MainForm->resize(1000, MainForm->height() + 50);
        // A resize may take effect only after events are processed, so this check retries; once
        // the width has arrived the others can compare directly.
        QTRY_COMPARE(MainForm->ToolBar->width(), 1000);
        // The window grew by 50 pixels, so the bar moves from 421 to 471 and keeps its height of
        // 21.
        QCOMPARE(MainForm->StatusBar->geometry(), QRect(0, 471, 1000, 21));
        QCOMPARE(MainForm->InfoMemo->geometry(), QRect(0, 24, 857, 401));

        // Typing into the information box is allowed; nothing reads it.
        QTest::keyClicks(MainForm->InfoMemo, "note");
        QVERIFY(MainForm->InfoMemo->toPlainText().contains("note"));
    }

    void toolbarMenusAndActionsFollowTheDesign() {
        openWindow();
        // Listed in the expected order from left to right; the loop compares each x with its left
        // neighbour's, starting at index 1 because the first button has none.
        const QList<QWidget *> expected = {MainForm->OptionButton,     MainForm->ChangePasswordButton,
                                           MainForm->CardRecordButton, MainForm->ToolButton1,
                                           MainForm->HelpButton,       MainForm->ToolButton2,
                                           MainForm->ExitButton};
        for (int i = 1; i < expected.size(); ++i)
            QVERIFY2(expected[i - 1]->x() < expected[i]->x(), qPrintable(expected[i]->objectName()));
        QCOMPARE(MainForm->ToolButton1->width(), 8);
        QCOMPARE(MainForm->ToolButton2->width(), 8);
        QCOMPARE(MainForm->OptionButton->defaultAction(), MainForm->OptionAction);
        QCOMPARE(MainForm->ChangePasswordButton->defaultAction(), MainForm->ChangePasswordAction);
        QCOMPARE(MainForm->HelpButton->defaultAction(), MainForm->AboutAction);
        QCOMPARE(MainForm->ExitButton->defaultAction(), MainForm->ExitAction);
        QCOMPARE(MainForm->ExitButton->toolButtonStyle(), Qt::ToolButtonIconOnly);

        QCOMPARE(MainForm->ImageList.size(), 5);
        // One expected action; image is an index into MainForm->ImageList, and a negative value
        // means the action must have no icon.
        struct ActionRow {
            QAction *action;
            const char *name;
            const char *caption;
            int image;
        };
        const ActionRow actions[] = {
            {MainForm->ExitAction, "ExitAction", "退出(&X)", 3},
            {MainForm->OptionAction, "OptionAction", "选项(&O)...", 0},
            {MainForm->ChangePasswordAction, "ChangePasswordAction", "更改管理员密码(&C)", 1},
            {MainForm->AboutAction, "AboutAction", "关于(&A)...", 2},
            {MainForm->TestAction, "TestAction", "测试(&T)", -1},
            {MainForm->CardRecordAction, "CardRecordAction", "发卡记录(&R)", 4},
        };
        for (const ActionRow &row : actions) {
            QCOMPARE(row.action->objectName(), QString(row.name));
            QCOMPARE(row.action->text(), QString(row.caption));
            // Copies of a QIcon share one cacheKey, so equal keys show that the action uses the
            // very entry of the list, without comparing pixels.
            if (row.image < 0)
                QVERIFY(row.action->icon().isNull());
            else
                QCOMPARE(row.action->icon().cacheKey(), MainForm->ImageList[row.image].cacheKey());
        }

        QCOMPARE(MainForm->menuBar(), MainForm->MainMenu);
        QStringList menus;
        for (QAction *menu : MainForm->MainMenu->actions())
            menus << menu->text();
        QCOMPARE(menus, (QStringList{"文件(&F)", "工具(&T)", "帮助(&H)"}));
        // Gives each entry as "objectName=text", so one list comparison covers names, captions and
        // order. A separator without text appears as "N1=".
        auto entries = [](QMenu *menu) {
            QStringList names;
            for (QAction *item : menu->actions())
                names << item->objectName() + "=" + item->text();
            return names;
        };
        QCOMPARE(entries(MainForm->FileMenu), QStringList{"ExitMenuItem=退出(&X)"});
        QCOMPARE(entries(MainForm->ToolMenu),
                 (QStringList{"OptionMenuItem=选项(&O)...", "T1=测试(&T)", "CardRecordMenuItem=发卡记录(&R)",
                              "N1=", "ChangePasswordMenuItem=更改管理员密码(&C)"}));
        QVERIFY(MainForm->N1->isSeparator());
        QCOMPARE(entries(MainForm->HelpMenu), QStringList{"AboutMenuItem=关于(&A)..."});
        QCOMPARE(MainForm->OptionMenuItem->icon().cacheKey(), MainForm->ImageList[0].cacheKey());
    }

    // Each row names one way to close the window; the strings must match those tested in
    // closeWindow, whose last branch takes whatever is left.
    void everyWayOfClosingAsksForThePassword_data() {
        QTest::addColumn<QString>("way");
        for (const char *way :
             {"close box", "exit action", "exit menu item", "exit button", "programmatic close"})
            QTest::newRow(way) << QString(way);
    }

    // Closes the window twice in the same way: a cancelled prompt must leave window and server
    // running, and the right password must then let it go.
    void everyWayOfClosingAsksForThePassword() {
        QFETCH(QString, way);
        openWindow();
        // Takes the row's route to the close: through the native window, the action, the menu
        // item, the toolbar button or a direct call.
        auto closeWindow = [&way] {
            if (way == "close box")
                MainForm->windowHandle()->close();
            else if (way == "exit action")
                MainForm->ExitAction->trigger();
            else if (way == "exit menu item")
                MainForm->ExitMenuItem->trigger();
            else if (way == "exit button")
                MainForm->ExitButton->click();
            else
                MainForm->close();
        };

        ModalScript refused;
        refused.Then<TCheckPasswordForm>(cancel).Start();
        closeWindow();
        // closeWindow returns after the prompt has been dealt with, so the script can be checked
        // immediately; an unfinished one would mean that no prompt appeared.
        QVERIFY(refused.Finished());
        QVERIFY(MainForm->isVisible());
        QVERIFY(MainForm->TCPServer->Active());

        ModalScript granted;
        granted.Then<TCheckPasswordForm>(enter("secret")).Start();
        closeWindow();
        QVERIFY(granted.Finished());
        QVERIFY(!MainForm->isVisible());
    }

    // Checks the three ways to dismiss the prompt, each of which must make close() return false.
    void givingUpThePromptLeavesTheWindowAndTheServer() {
        openWindow();
        bool answeredMeanwhile = false;
        ModalScript script;
        script
            .Then<TCheckPasswordForm>([&](TCheckPasswordForm *prompt) {
                // Requests are served while the prompt is up.
                answeredMeanwhile = serverAnswers();
                prompt->btnCancel->click();
            })
            .Then<TCheckPasswordForm>(
                [](TCheckPasswordForm *prompt) { QTest::keyClick(prompt, Qt::Key_Escape); })
            .Then<TCheckPasswordForm>([](TCheckPasswordForm *prompt) { prompt->windowHandle()->close(); })
            .Start();
        // Each pass uses up one script step: Cancel first, then Escape, then the prompt's own
        // close box. Adding a step means raising the count of 3.
        for (int attempt = 0; attempt < 3; ++attempt) {
            QVERIFY(!MainForm->close());
            QVERIFY(MainForm->isVisible());
            QVERIFY(serverAnswers());
        }
        QVERIFY(script.Finished());
        QVERIFY(answeredMeanwhile);
    }

    // One call to close() runs through five steps: "wrong", its box, "Secret", its box, and at
    // last the accepted entry. The prompt must survive both refusals.
    void aWrongEntryKeepsThePromptOpen() {
        openWindow();
        SeenBox wrong;
        SeenBox wrongCase;
        QString textAfterBox;
        bool focusOnField = false;
        ModalScript script;
        script.Then<TCheckPasswordForm>(enter("wrong"))
            .ThenBox(&wrong)
            .Then<TCheckPasswordForm>([&](TCheckPasswordForm *prompt) {
                // Text and focus are noted before the next entry overwrites the field: a refusal
                // keeps the old text and puts the cursor back in it.
                textAfterBox = prompt->edtPswd->text();
                focusOnField = prompt->focusWidget() == prompt->edtPswd;
                // Differs from the password only in its capital letter and must be refused, as the
                // comparison is case-sensitive. The last entry, with blanks and a tab around
                // "secret", must be accepted, so surrounding white space does not count.
                enter("Secret")(prompt);
            })
            .ThenBox(&wrongCase)
            .Then<TCheckPasswordForm>(enter(" \tsecret  "))
            .Start();
        // Returns true only because the final entry is accepted; a cancelled prompt would make it
        // false.
        QVERIFY(MainForm->close());
        QVERIFY(script.Finished());

        QCOMPARE(wrong.Text, QString("密码错误 ！"));
        QCOMPARE(wrong.Caption, QString("提示"));
        QCOMPARE(wrong.Icon, QMessageBox::Critical);
        QCOMPARE(wrong.Buttons, 1);
        QCOMPARE(textAfterBox, QString("wrong"));
        QVERIFY(focusOnField);
        QCOMPARE(wrongCase.Text, QString("密码错误 ！"));
    }

    void theTestWindowOpensOnlyWithThePassword_data() {
        QTest::addColumn<QString>("way");
        for (const char *way : {"cancel", "Esc", "close box", "wrong password, then cancel"})
            QTest::newRow(way) << QString(way);
    }

    // The test window writes working guest cards: nobody without the password may open it.
    void theTestWindowOpensOnlyWithThePassword() {
        QFETCH(QString, way);
        // With boxes observed, the script needs no step for the wrong-password box: enter("wrong")
        // returns, and the same step goes on to cancel the prompt.
        globals_->ObserveBoxes();
        openWindow();
        {
            // Stopped before the right password is given: its last step would close that window.
            bool prompted = false;
            ModalScript refused;
            refused
                .Then<TCheckPasswordForm>([&](TCheckPasswordForm *prompt) {
                    prompted = true;
                    if (way == "Esc") {
                        QTest::keyClick(prompt, Qt::Key_Escape);
                    } else if (way == "close box") {
                        prompt->windowHandle()->close();
                    } else {
                        // Reached by two rows: "cancel" skips the wrong entry, and the other makes
                        // it first. Both end by pressing Cancel.
                        if (way != "cancel")
                            enter("wrong")(prompt);
                        cancel(prompt);
                    }
                })
                .Then<TDoorlockTestForm>([](TDoorlockTestForm *form) { form->close(); })
                .Start();
            MainForm->T1->trigger();
            // The prompt came and went; a test window would have been closed by the script's next step.
            QVERIFY(prompted);
            QVERIFY(!refused.TimedOut());
            // The script must be left waiting at its second step. Finished would mean that a test
            // window had opened, and a timeout would mean that the script gave up instead of
            // simply having nothing to handle.
            QVERIFY(!refused.Finished());
            QVERIFY(QApplication::activeModalWidget() == nullptr);
            QVERIFY(device_->Calls().empty());
        }

        bool answeredMeanwhile = false;
        ModalScript granted;
        // The same menu item with the right password: now the second step must run, and the server
        // has to answer while the test window is open.
        granted.Then<TCheckPasswordForm>(enter("secret"))
            .Then<TDoorlockTestForm>([&](TDoorlockTestForm *form) {
                answeredMeanwhile = serverAnswers();
                form->close();
            })
            .Start();
        MainForm->T1->trigger();
        QVERIFY(granted.Finished());
        QVERIFY(answeredMeanwhile);
    }

    void withoutADeviceTheTestActionOpensNothing() {
        openWindow();
        // Removes the device after the window is up; device_ still holds the recorder, but the
        // program no longer has it.
        SetDoorlock(nullptr);
        bool prompted = false;
        ModalScript script;
        script
            .Then<TCheckPasswordForm>([&prompted](TCheckPasswordForm *prompt) {
                prompted = true;
                // The password is correct, so the prompt is not what stops the window from
                // opening. The next step accepts any QWidget, so whatever window appeared, even a
                // message box, would finish the script and fail the last check.
                enter("secret")(prompt);
            })
            .Then<QWidget>([](QWidget *window) { window->close(); })
            .Start();
        MainForm->TestAction->trigger();
        QVERIFY(prompted);
        QVERIFY(!script.TimedOut());
        QVERIFY(!script.Finished());
    }

    void theOptionsAndPasswordChangeActionsAskFirst() {
        openWindow();
        // Cancelled prompts: nothing more happens.
        ModalScript cancelled;
        // Two steps for two triggers: each action has to raise its own prompt, and one granted or
        // refused before does not count for the next.
        cancelled.Then<TCheckPasswordForm>(cancel).Then<TCheckPasswordForm>(cancel).Start();
        MainForm->OptionAction->trigger();
        MainForm->ChangePasswordMenuItem->trigger();
        QVERIFY(cancelled.Finished());
        QVERIFY(device_->Calls().empty());
        QVERIFY(QApplication::activeModalWidget() == nullptr);

        bool changeDialogShown = false;
        ModalScript granted;
        // The first prompt belongs to the options button, the second to the password change, which
        // then shows its dialog. The options dialog has no step because the recording device only
        // notes the call.
        granted.Then<TCheckPasswordForm>(enter("secret"))
            .Then<TCheckPasswordForm>(enter("secret"))
            .Then<TChangePasswordForm>([&](TChangePasswordForm *dialog) {
                changeDialogShown = true;
                dialog->btnCancel->click();
            })
            .Start();
        MainForm->OptionButton->click();
        MainForm->ChangePasswordAction->trigger();
        QVERIFY(granted.Finished());
        // Exactly one call is expected: the options dialog is opened through the device, while the
        // password change does not touch it.
        QCOMPARE(device_->Calls(), std::vector<std::string>{"ShowOptionDialog"});
        QVERIFY(changeDialogShown);
    }

    void dialogsBelongToTheMainWindowAndKeepTheirPlace_data() {
        QTest::addColumn<QString>("dialog");
        for (const char *dialog : {"About box", "options dialog", "test window"})
            QTest::newRow(dialog) << QString(dialog);
    }

    // Owned by the main window, so that no window manager hides one on its own, yet centred on the
    // screen as designed, wherever the main window stands.
    void dialogsBelongToTheMainWindowAndKeepTheirPlace() {
        QFETCH(QString, dialog);
        openWindow();
        // Moves the main window off centre, so that a dialog centred on its owner instead of the
        // screen would be noticed.
        MainForm->move(-200, -100);
        // Makes the device open the real options form, so there is a TOptionForm for the script to
        // look at.
        device_->OptionDialog = ShowOptionForm;
        QWidget *owner = nullptr;
        QPoint centre;
        // Takes a QDialog, so one step serves all three forms. Owner and position are copied out
        // while the form is open, and reject() then ends it so that the trigger can return.
        auto look = [&](QDialog *form) {
            owner = form->parentWidget();
            centre = form->frameGeometry().center();
            form->reject();
        };
        ModalScript script;
        if (dialog == "About box") {
            script.Then<TAboutForm>(look).Start();
            MainForm->AboutAction->trigger();
        } else if (dialog == "options dialog") {
            script.Then<TCheckPasswordForm>(enter("secret")).Then<TOptionForm>(look).Start();
            MainForm->OptionAction->trigger();
        } else {
            script.Then<TCheckPasswordForm>(enter("secret")).Then<TDoorlockTestForm>(look).Start();
            MainForm->TestAction->trigger();
        }
        QVERIFY(script.Finished());
        QCOMPARE(owner, static_cast<QWidget *>(MainForm));
        const QPoint screenCentre = MainForm->screen()->availableGeometry().center();
        // The distance is |dx| + |dy|, which leaves room for rounding and window frames: an offset
        // of 5 and 3 passes, 5 and 4 does not.
        QVERIFY2((centre - screenCentre).manhattanLength() <= 8,
                 qPrintable(QString("centred at %1,%2, screen %3,%4")
                                .arg(centre.x())
                                .arg(centre.y())
                                .arg(screenCentre.x())
                                .arg(screenCentre.y())));
    }

    void theAboutActionOpensTheAboutBox() {
        openWindow();
        ModalScript script;
        script.Then<TAboutForm>([](TAboutForm *about) { about->btnOK->click(); }).Start();
        // Clicking the button also proves that it is wired to AboutAction, its default action.
        MainForm->HelpButton->click();
        QVERIFY(script.Finished());
    }

    void anErrorInAnActionShowsTheErrorBoxAndTheWindowStays() {
        openWindow();
        // Stands in for a failure inside the options dialog; the exception's text must reach the
        // user unchanged in the box.
        device_->OptionDialog = [] { throw std::runtime_error("Unable to write to /desk/Option.ini"); };
        SeenBox error;
        bool answeredMeanwhile = false;
        ModalScript script;
        // Handles the QMessageBox itself rather than using ThenBox, because the server must be
        // queried while the box is still open.
        script.Then<TCheckPasswordForm>(enter("secret"))
            .Then<QMessageBox>([&](QMessageBox *box) {
                answeredMeanwhile = serverAnswers();
                // Filled in the order caption, text, icon, button count, and read before the click
                // on OK closes the box.
                error = {box->windowTitle(), box->text(), box->icon(),
                         static_cast<int>(box->buttons().size())};
                box->button(QMessageBox::Ok)->click();
            })
            .Start();
        MainForm->OptionMenuItem->trigger();
        QVERIFY(script.Finished());
        QCOMPARE(error.Caption, QString("VornixQuelta门锁接口"));
        QCOMPARE(error.Text, QString("Unable to write to /desk/Option.ini"));
        QCOMPARE(error.Icon, QMessageBox::Critical);
        QCOMPARE(error.Buttons, 1);
        QVERIFY(answeredMeanwhile);
        QVERIFY(MainForm->isVisible());
        QVERIFY(serverAnswers());
    }

    void shutdownOnSignalNeedsNoPassword() {
        openWindow();
        // Queued with a zero timer so that the request arrives once exec() is running its event
        // loop; exec() must then return because of it.
        QTimer::singleShot(0, [] { RequestShutdown(); });
        QApplication::exec();
        QVERIFY(ShutdownRequested());
        // No script is running here, so a password prompt would have nobody to answer it; close()
        // has to succeed on the shutdown request alone.
        QVERIFY(MainForm->close());
    }
};

// Supplies main() with a QApplication, which the widgets need. The .moc file is included below
// because the Q_OBJECT class is defined in a source file rather than a header.
QTEST_MAIN(MainFormTest)
#include "MainFormTest.moc"
