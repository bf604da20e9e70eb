/*
 * Checks the about box in two ways: its look, property by property, and how it closes. The first
 * test builds the form directly and compares geometry, fonts and texts with fixed values. The
 * second opens it modally twice, once through ShowAboutForm with a script that presses OK, once
 * through exec to read the result code.
 */
#include <memory>

#include <QFontInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include "AboutFormUnit.h"
#include "WindowTestSupport.h"

class AboutFormTest : public QObject {
    Q_OBJECT

private slots:
    void showsTheProductAsDesigned() {
        TAboutForm about;
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        QCOMPARE(about.objectName(), QString("AboutForm"));
        QCOMPARE(about.windowTitle(), QString("关于 VornixQuelta门锁接口"));
        QVERIFY(HasFixedDialogFrame(&about, QSize(413, 262)));
        QCOMPARE(about.font().family(), QString("宋体"));
        QCOMPARE(about.font().pointSize(), 9);
        // font() gives the family asked for; QFontInfo gives the one the system resolved it to, so
        // this depends on the fonts installed.
        QCOMPARE(QFontInfo(about.font()).family(), QString("WenQuanYi Zen Hei"));

        QCOMPARE(about.Image1->geometry(), QRect(12, 12, 132, 238));
        QVERIFY(!about.Image1->pixmap().isNull());
        const struct {
            QLabel *label;
            QPoint place;
            const char *text;
        } labels[] = {
            {about.lblAppTitle, {156, 16}, "VornixQuelta门锁接口"},
            {about.lblVersion, {156, 35}, "版本 1.0.0.0"},
            {about.lblCopyright, {156, 53}, nullptr},
            {about.lblCompany, {156, 72}, nullptr},
        };
        // Rows with a null text only need some text, since their wording is not fixed here.
        for (const auto &row : labels) {
            QCOMPARE(row.label->pos(), row.place);
            if (row.text)
                QCOMPARE(row.label->text(), QString(row.text));
            else
                QVERIFY(!row.label->text().isEmpty());
        }

        // The text box is empty and can neither be focused nor typed into.
        QCOMPARE(about.mmo->geometry(), QRect(156, 96, 245, 125));
        QVERIFY(about.mmo->toPlainText().isEmpty());
        QVERIFY(!about.mmo->isEnabled());
        QCOMPARE(about.mmo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        about.mmo->setFocus();
        QVERIFY(!about.mmo->hasFocus());
        QVERIFY(!TabOrder(&about).contains("mmo"));

        QCOMPARE(about.btnOK->geometry(), QRect(330, 230, 73, 23));
        QCOMPARE(about.btnOK->text(), QString("确定(&O)"));
    }

    void okClosesTheBox() {
        bool shown = false;
        ModalScript script;
        script
            .Then<TAboutForm>([&](TAboutForm *about) {
                shown = about->isVisible();
                about->btnOK->click();
            })
            .Start();
        // Blocks until the box closes, so the script has to be started beforehand.
        ShowAboutForm();
        QVERIFY(script.Finished());
        QVERIFY(shown);

        TAboutForm about;
        // The zero timer fires only once exec() runs its event loop, so the click reaches an open
        // dialog and ends it.
        QTimer::singleShot(0, about.btnOK, [&about] { about.btnOK->click(); });
        QCOMPARE(about.exec(), int(QDialog::Accepted));
    }
};

QTEST_MAIN(AboutFormTest)
#include "AboutFormTest.moc"
