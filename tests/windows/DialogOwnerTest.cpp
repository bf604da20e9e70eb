// Every dialog and message box belongs to the main window, as the window manager sees it: under a
// window manager that gives each of them a minimise button (openbox, on Xvfb), minimising one takes
// the main window along, and bringing the main window back brings the dialog back on top of it.
// Never is a dialog hidden on its own while the main window shows, blocked behind it.

#include <chrono>
#include <functional>
#include <memory>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include "AboutFormUnit.h"
#include "ChangePasswordFormUnit.h"
#include "CheckPasswordFormUnit.h"
#include "DoorlockTestFormUnit.h"
#include "Globals.h"
#include "MainFormUnit.h"
#include "MessageBoxes.h"
#include "OptionFormUnit.h"
#include "WindowTestSupport.h"
#include "X11Session.h"

namespace {

using namespace std::chrono_literals;

const char *stateName(x11::WmState state) {
    switch (state) {
    case x11::WmState::Unmanaged:
        return "unmanaged";
    case x11::WmState::Withdrawn:
        return "withdrawn";
    case x11::WmState::Normal:
        return "normal";
    case x11::WmState::Iconic:
        return "iconic";
    }
    return "?";
}

// "dialog STATE, main window STATE", as the window manager has them.
QString states(QWidget *dialog) {
    return QString("dialog %1, main window %2")
        .arg(stateName(x11::StateOf(dialog)), stateName(x11::StateOf(MainForm)));
}

bool managedAndShown(QWidget *window) {
    return QTest::qWaitForWindowExposed(window, 10000) &&
           ProcessEventsUntil([window] { return x11::StateOf(window) == x11::WmState::Normal; }, 10s);
}

// Shown and active, with every focus change that brought it there handled: Qt answers focus
// moving over a window that a modal dialog blocks by activating the dialog, and such an answer
// still on its way would bring the dialog back right after a minimise.
bool activeOnScreen(QWidget *window) {
    const bool active =
        managedAndShown(window) && QTest::qWaitForWindowActive(window, 10000) &&
        ProcessEventsUntil([window] { return x11::ActiveWindow() == x11::WindowOf(window); }, 10s);
    x11::Settle();
    return active;
}

void enter(TCheckPasswordForm *prompt, const QString &password) {
    prompt->edtPswd->setText(password);
    prompt->btnOK->click();
}

} // namespace

class DialogOwnerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowGlobals> globals_;
    std::shared_ptr<RecordingDoorlock> device_;

    // What one dialog showed: whom it belongs to, and the states after minimising it and after the
    // main window was brought back.
    struct Seen {
        bool shown = false;
        bool ownedByExpected = false;
        QString owner;
        QString afterMinimise;
        QString afterRestore;
        bool onTopAgain = false;
    };

    // Minimises the dialog through the window manager, then brings the main window back as a
    // taskbar would, then closes the dialog.
    static void tryToStrand(QWidget *dialog, QWidget *expectedOwner, Seen &seen,
                            const std::function<void()> &closeDialog) {
        seen.shown = activeOnScreen(dialog);
        const std::uint32_t owner = x11::TransientFor(dialog);
        seen.ownedByExpected = owner == x11::WindowOf(expectedOwner);
        seen.owner =
            owner == x11::WindowOf(MainForm) ? "main window" : QString("window 0x%1").arg(owner, 0, 16);

        x11::RequestIconify(dialog);
        // The dialog leaves the screen at once; whatever goes with it goes in the same step.
        ProcessEventsUntil([dialog] { return x11::StateOf(dialog) != x11::WmState::Normal; }, 10s);
        ProcessEventsUntil([] { return x11::StateOf(MainForm) != x11::WmState::Normal; }, 2s);
        seen.afterMinimise = states(dialog);

        x11::RequestActivate(MainForm);
        ProcessEventsUntil(
            [dialog] {
                return x11::StateOf(dialog) == x11::WmState::Normal &&
                       x11::StateOf(MainForm) == x11::WmState::Normal;
            },
            10s);
        seen.afterRestore = states(dialog);
        seen.onTopAgain = QApplication::activeModalWidget() == dialog && dialog->isVisible() &&
                          QTest::qWaitForWindowExposed(dialog);
        closeDialog();
    }

private slots:
    void initTestCase() {
        if (!x11::Available())
            QSKIP("needs X11: run through with-xvfb.sh --openbox");
        QVERIFY2(ProcessEventsUntil([] { return x11::WindowManagerRunning(); }, 20s),
                 "no window manager came up");
        globals_ = std::make_unique<WindowGlobals>(SettingsWith("secret", FreeLoopbackPort()));
        globals_->OpenRecordStore();
        device_ = std::make_shared<RecordingDoorlock>();
        // As the encoder driver does.
        device_->OptionDialog = ShowOptionForm;
        SetDoorlock(device_);
        MainForm = new TMainForm;
        MainForm->show();
        QVERIFY(managedAndShown(MainForm));
    }

    void cleanupTestCase() {
        globals_.reset();
        device_.reset();
    }

    void everyDialogGoesAndComesBackWithTheMainWindow_data() {
        QTest::addColumn<QString>("dialog");
        for (const char *dialog : {"About box", "password prompt", "password change", "options dialog",
                                   "test window", "message box", "message box over the prompt"})
            QTest::newRow(dialog) << QString(dialog);
    }

    void everyDialogGoesAndComesBackWithTheMainWindow() {
        QFETCH(QString, dialog);
        Seen seen;
        ModalScript script(60s);
        auto grant = [](TCheckPasswordForm *prompt) { enter(prompt, "secret"); };
        auto strandDialog = [&seen](QDialog *form) {
            tryToStrand(form, MainForm, seen, [form] { form->reject(); });
        };
        auto strandBox = [&seen](QWidget *owner) {
            return [&seen, owner](QMessageBox *box) {
                tryToStrand(box, owner, seen, [box] { box->button(QMessageBox::Ok)->click(); });
            };
        };

        if (dialog == "About box") {
            script.Then<TAboutForm>(strandDialog).Start();
            MainForm->AboutAction->trigger();
        } else if (dialog == "password prompt") {
            script.Then<TCheckPasswordForm>(strandDialog).Start();
            MainForm->ChangePasswordAction->trigger();
        } else if (dialog == "password change") {
            script.Then<TCheckPasswordForm>(grant).Then<TChangePasswordForm>(strandDialog).Start();
            MainForm->ChangePasswordAction->trigger();
        } else if (dialog == "options dialog") {
            script.Then<TCheckPasswordForm>(grant).Then<TOptionForm>(strandDialog).Start();
            MainForm->OptionAction->trigger();
        } else if (dialog == "test window") {
            script.Then<TCheckPasswordForm>(grant).Then<TDoorlockTestForm>(strandDialog).Start();
            MainForm->TestAction->trigger();
        } else if (dialog == "message box") {
            // A box raised with no window given, as an error of the start-up or of the driver is.
            script.Then<QMessageBox>(strandBox(MainForm)).Start();
            message_box::ShowError(nullptr, "Unable to write to /desk/Option.ini");
        } else {
            TCheckPasswordForm *prompt = nullptr;
            script
                .Then<TCheckPasswordForm>([&prompt](TCheckPasswordForm *form) {
                    prompt = form;
                    enter(form, "wrong");
                })
                .Then<QMessageBox>([&](QMessageBox *box) { strandBox(prompt)(box); })
                .Then<TCheckPasswordForm>([](TCheckPasswordForm *form) { form->reject(); })
                .Start();
            MainForm->ChangePasswordAction->trigger();
        }

        QVERIFY(script.Finished());
        QVERIFY(seen.shown);
        QCOMPARE(seen.afterMinimise, QString("dialog iconic, main window iconic"));
        QVERIFY2(seen.ownedByExpected, qPrintable("belongs to " + seen.owner));
        QCOMPARE(seen.afterRestore, QString("dialog normal, main window normal"));
        QVERIFY(seen.onTopAgain);
        // Back to where the next row starts: the main window shown, nothing over it.
        QVERIFY(managedAndShown(MainForm));
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }
};

QTEST_MAIN(DialogOwnerTest)
#include "DialogOwnerTest.moc"
