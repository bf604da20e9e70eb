// What the window manager is given as each window's caption, read back from the X server: exactly
// the caption of the design, with nothing appended.

#include <memory>

#include <QAbstractButton>
#include <QtTest>

#include "AboutFormUnit.h"
#include "ChangePasswordFormUnit.h"
#include "CheckPasswordFormUnit.h"
#include "DoorlockTestFormUnit.h"
#include "MainFormUnit.h"
#include "MessageBoxes.h"
#include "OptionFormUnit.h"
#include "WindowTestSupport.h"
#include "X11Session.h"

namespace {

// _NET_WM_NAME of the window's X window, as a window manager reads it.
QString windowManagerCaption(QWidget *window) {
    if (!x11::Available())
        return "<not on X11>";
    return QString::fromUtf8(x11::PropertyBytes(x11::WindowOf(window), "_NET_WM_NAME", "UTF8_STRING"));
}

QString shownCaption(QWidget *window) {
    window->show();
    if (!QTest::qWaitForWindowExposed(window))
        return "<not shown>";
    return windowManagerCaption(window);
}

} // namespace

class WindowCaptionsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowGlobals> globals_;

private slots:
    void initTestCase() {
        globals_ = std::make_unique<WindowGlobals>(SettingsWith("secret", FreeLoopbackPort()));
        // The main window sets the application's title; every window after it must keep its own.
        MainForm = new TMainForm;
    }

    void cleanupTestCase() { globals_.reset(); }

    void everyWindowKeepsItsOwnCaption() {
        QCOMPARE(shownCaption(MainForm), QString("VornixQuelta门锁接口"));
        TCheckPasswordForm prompt(MainForm);
        QCOMPARE(shownCaption(&prompt), QString("请输入管理员密码"));
        TChangePasswordForm change(MainForm);
        QCOMPARE(shownCaption(&change), QString("更改管理员密码"));
        TOptionForm options;
        QCOMPARE(shownCaption(&options), QString("K9RF(USB)门锁接口配置"));
        TDoorlockTestForm test;
        QCOMPARE(shownCaption(&test), QString("测试"));
        TAboutForm about;
        QCOMPARE(shownCaption(&about), QString("关于 VornixQuelta门锁接口"));
    }

    void messageBoxesKeepTheirCaptions() {
        QStringList captions;
        auto read = [&captions](QMessageBox *box) {
            captions << (QTest::qWaitForWindowExposed(box) ? windowManagerCaption(box) : "<not shown>");
            box->buttons().value(0)->click();
        };
        ModalScript script;
        script.Then<QMessageBox>(read).Then<QMessageBox>(read).Start();
        message_box::Show(MainForm, "密码错误 ！", message_box::Icon::Error);
        message_box::ShowError(MainForm, "Unable to write to /desk/Option.ini");
        QVERIFY(script.Finished());
        QCOMPARE(captions, (QStringList{"提示", "VornixQuelta门锁接口"}));
    }
};

QTEST_MAIN(WindowCaptionsTest)
#include "WindowCaptionsTest.moc"
