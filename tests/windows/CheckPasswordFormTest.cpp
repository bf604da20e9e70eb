/*
 * Checks the administrator password prompt: its layout, the trimming and comparing of entries, the
 * refusal, and the ways of giving up. Tests of the outcome go through ask, which starts a
 * ModalScript and then takes the result of CheckAdminPassword; the layout and cursor tests show a
 * TCheckPasswordForm directly. The init step stores the password "secret" and has globals_ observe
 * message boxes, so a refusal is collected in globals_->Boxes and nobody has to click it away. The
 * test that needs a real box takes that observer off first.
 */
#include <memory>

#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QWindow>
#include <QtTest>

#include "CheckPasswordFormUnit.h"
#include "GbkText.h"
#include "Globals.h"
#include "SysOptionUnit.h"
#include "WindowTestSupport.h"

class CheckPasswordFormTest : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowGlobals> globals_;

    // CheckAdminPassword, with the prompt answered by the given action.
    bool ask(const std::function<void(TCheckPasswordForm *)> &answer) {
        ModalScript script;
        // Has to be started before CheckAdminPassword, which does not return until the prompt has
        // been answered.
        script.Then<TCheckPasswordForm>(answer).Start();
        const bool result = CheckAdminPassword();
        // QVERIFY cannot stand here, because on failure it returns without a value and this
        // function owes a bool. qFail marks the running test as failed and lets the helper finish.
        if (!script.Finished())
            QTest::qFail("the prompt did not come up", __FILE__, __LINE__);
        return result;
    }

    bool askWithEntry(const QString &entry) {
        // An accepted entry has closed the prompt by the time keyClick returns, so ask yields
        // true. A refused one leaves it visible, and Cancel then turns the answer into false
        // instead of leaving the call waiting.
        return ask([entry](TCheckPasswordForm *prompt) {
            prompt->edtPswd->setText(entry);
            // Enter presses the default button.
            QTest::keyClick(prompt->edtPswd, Qt::Key_Return);
            // A refused entry leaves the prompt open: give up then.
            if (prompt->isVisible())
                prompt->btnCancel->click();
        });
    }

private slots:
    void init() {
        globals_ = std::make_unique<WindowGlobals>(SettingsWith("secret", 0));
        // From here on a refusal leaves an entry in Boxes, which the tests count.
        globals_->ObserveBoxes();
    }

    void cleanup() { globals_.reset(); }

    void thePromptFollowsTheDesign() {
        TCheckPasswordForm prompt(nullptr);
        prompt.show();
        QVERIFY(QTest::qWaitForWindowExposed(&prompt));
        QCOMPARE(prompt.objectName(), QString("CheckPasswordForm"));
        QCOMPARE(prompt.windowTitle(), QString("请输入管理员密码"));
        QVERIFY(HasFixedDialogFrame(&prompt, QSize(306, 140)));
        QCOMPARE(prompt.font().family(), QString("宋体"));
        QCOMPARE(prompt.font().pointSize(), 9);
        QCOMPARE(QFontInfo(prompt.font()).family(), QString("WenQuanYi Zen Hei"));

        QCOMPARE(prompt.Image1->geometry(), QRect(28, 28, 32, 32));
        const QImage picture = prompt.Image1->pixmap().toImage();
        // A null image has no pixel to look at, so this comes before the alpha check.
        QVERIFY(!picture.isNull());
        QCOMPARE(qAlpha(picture.pixel(0, 0)), 0); // transparent ground
        QCOMPARE(prompt.Label1->pos(), QPoint(88, 40));
        QCOMPARE(prompt.Label1->text(), QString("密码："));
        QCOMPARE(prompt.edtPswd->geometry(), QRect(128, 36, 153, 20));
        QCOMPARE(prompt.edtPswd->echoMode(), QLineEdit::Password);
        QCOMPARE(prompt.edtPswd->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr,
                                                    prompt.edtPswd),
                 int('*'));
        QCOMPARE(prompt.btnOK->geometry(), QRect(120, 96, 73, 23));
        QCOMPARE(prompt.btnOK->text(), QString("确定"));
        QVERIFY(prompt.btnOK->isDefault());
        QCOMPARE(prompt.btnCancel->geometry(), QRect(208, 96, 73, 23));
        QCOMPARE(prompt.btnCancel->text(), QString("取消"));
        QCOMPARE(TabOrder(&prompt), (QStringList{"edtPswd", "btnOK", "btnCancel"}));
        // The field has the focus from the start, so a password can be typed without a click.
        QCOMPARE(prompt.focusWidget(), prompt.edtPswd);
    }

    void trimmingTakesBytesUpToTheSpaceOffBothEnds_data() {
        // The columns hold bytes, not characters, because trimming works on the GBK form of an
        // entry.
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<QByteArray>("trimmed");
        // The limit is the space, 0x20: \x01 and \x1f lie below it and go together with the tab
        // and the line ends.
        QTest::newRow("blanks and controls") << QByteArray(" \t\r\n\x01secret\x1f ") << QByteArray("secret");
        QTest::newRow("inner blanks stay") << QByteArray(" a b ") << QByteArray("a b");
        QTest::newRow("only blanks") << QByteArray(" \t ") << QByteArray("");
        QTest::newRow("empty") << QByteArray("") << QByteArray("");
        // DEL is 0x7f, above the space, so it counts as part of the password although it is a
        // control character.
        QTest::newRow("DEL stays") << QByteArray("\x7fx\x7f") << QByteArray("\x7fx\x7f");
        // The full-width space is the byte pair a1 a1. Its bytes have to be compared as unsigned:
        // as signed chars they would be negative, fall below 0x20 and be cut off. Here just the
        // plain blank at the end goes.
        QTest::newRow("GBK full-width space stays")
            << QByteArray("\xa1\xa1pw\xa1\xa1 ") << QByteArray("\xa1\xa1pw\xa1\xa1");
    }

    void trimmingTakesBytesUpToTheSpaceOffBothEnds() {
        QFETCH(QByteArray, typed);
        QFETCH(QByteArray, trimmed);
        QCOMPARE(QByteArray::fromStdString(TrimPasswordEntry(typed.toStdString())), trimmed);
    }

    void entriesAreCheckedAgainstTheStoredPassword_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("exact") << "secret"
                               << "secret" << true;
        QTest::newRow("blanks around") << "secret"
                                       << "  secret\t" << true;
        QTest::newRow("other letter case") << "secret"
                                           << "Secret" << false;
        // The entry begins with the right password and has one letter more, so matching the
        // beginning is not enough.
        QTest::newRow("wrong") << "secret"
                               << "secrets" << false;
        // Typed as Unicode and stored from GBK bytes, the two still have to meet in the same
        // encoding, with the blanks trimmed off.
        QTest::newRow("Chinese password") << "密码"
                                          << " 密码 " << true;
        QTest::newRow("empty password, empty entry") << ""
                                                     << "" << true;
        QTest::newRow("empty password, blanks") << ""
                                                << "   " << true;
        QTest::newRow("empty password, text") << ""
                                              << "x" << false;
    }

    void entriesAreCheckedAgainstTheStoredPassword() {
        QFETCH(QString, stored);
        QFETCH(QString, entry);
        QFETCH(bool, accepted);
        // The hashed form, as a password change leaves it.
        SysOption->SetPassword(gbk::FromUtf8(stored.toStdString()));
        QCOMPARE(askWithEntry(entry), accepted);
        // A refusal brings one box, an accepted entry none.
        QCOMPARE(globals_->Boxes.size(), std::size_t{accepted ? 0u : 1u});
    }

    void aRefusedEntryShowsTheMessageAndKeepsThePromptOpen() {
        // The observer set by init would take the box before the script could see it.
        message_box::SetObserverForTesting({}); // real boxes
        SeenBox box;
        QString textKept;
        bool focusOnField = false;
        bool stillOpen = false;
        ModalScript script;
        script
            .Then<TCheckPasswordForm>([](TCheckPasswordForm *prompt) {
                prompt->edtPswd->setText("Secret");
                prompt->btnOK->click();
            })
            .ThenBox(&box)
            .Then<TCheckPasswordForm>([&](TCheckPasswordForm *prompt) {
                // The findings are stored and checked after the call, because a failed QVERIFY
                // inside the lambda would leave the lambda alone, with the prompt still open.
                stillOpen = prompt->isVisible();
                textKept = prompt->edtPswd->text();
                focusOnField = prompt->focusWidget() == prompt->edtPswd;
                // The second try goes into the same prompt, so a refusal does not end it and
                // CheckAdminPassword can still return true.
                prompt->edtPswd->setText("secret");
                prompt->btnOK->click();
            })
            .Start();
        QVERIFY(CheckAdminPassword());
        QVERIFY(script.Finished());
        QCOMPARE(box.Text, QString("密码错误 ！"));
        QCOMPARE(box.Caption, QString("提示"));
        QCOMPARE(box.Icon, QMessageBox::Critical);
        QCOMPARE(box.Buttons, 1);
        QVERIFY(stillOpen);
        QCOMPARE(textKept, QString("Secret"));
        QVERIFY(focusOnField);
    }

    void cancelEscAndTheCloseBoxGiveUpSilently_data() {
        QTest::addColumn<QString>("way");
        for (const char *way : {"cancel", "escape", "close box"})
            QTest::newRow(way) << QString(way);
    }

    void cancelEscAndTheCloseBoxGiveUpSilently() {
        QFETCH(QString, way);
        const bool result = ask([&way](TCheckPasswordForm *prompt) {
            prompt->edtPswd->setText("secret"); // even the right password
            if (way == "cancel")
                prompt->btnCancel->click();
            else if (way == "escape")
                QTest::keyClick(prompt->edtPswd, Qt::Key_Escape);
            else
                prompt->windowHandle()->close();
        });
        // The right password counts for nothing unless it is confirmed.
        QVERIFY(!result);
        QVERIFY(globals_->Boxes.empty());
    }

    void theCheckRunsUnderTheWaitCursor_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("right") << "secret" << QStringList{"wait cursor", "settings let go", "cursor back"}
                               << true;
        QTest::newRow("wrong") << "wrong"
                               << QStringList{"wait cursor", "settings let go", "cursor back",
                                              "box 密码错误 ！"}
                               << false;
    }

    // The prompt cannot repaint while the entry is checked; the refusal's box comes with the
    // cursor given back.
    void theCheckRunsUnderTheWaitCursor() {
        QFETCH(QString, entry);
        QFETCH(QStringList, events);
        QFETCH(bool, accepted);
        TCheckPasswordForm prompt(nullptr);
        // Shown without exec, so the click below returns here and the outcome can be read from
        // result().
        prompt.show();
        prompt.edtPswd->setText(entry);
        {
            WaitCursorWatch watch;
            prompt.btnOK->click();
            QCOMPARE(watch.Events(), events);
        }
        QVERIFY(QGuiApplication::overrideCursor() == nullptr);
        // A refused entry does not finish the dialog, and result() then keeps its starting value,
        // which equals Rejected.
        QCOMPARE(prompt.result() == QDialog::Accepted, accepted);
    }
};

// Provides main for this test class; the include below brings in its meta-object code.
QTEST_MAIN(CheckPasswordFormTest)
#include "CheckPasswordFormTest.moc"
