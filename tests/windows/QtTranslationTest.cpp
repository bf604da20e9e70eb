#include <QAbstractButton>
#include <QMessageBox>
#include <QtTest>

#include "MessageBoxes.h"
#include "QtTranslation.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"

namespace {

// The caption and the buttons' texts of the next message box, which the script then closes.
struct SeenButtons {
    QString Caption;
    QStringList Buttons;
};

std::function<void(QMessageBox *)> read(SeenButtons &seen) {
    return [&seen](QMessageBox *box) {
        seen.Caption = box->windowTitle();
        for (QAbstractButton *button : box->buttons())
            seen.Buttons << button->text();
        box->buttons().value(0)->click();
    };
}

QStringList standardButtons() {
    SeenButtons seen;
    ModalScript script;
    script.Then<QMessageBox>(read(seen)).Start();
    QMessageBox::question(nullptr, "提示", "?", QMessageBox::Ok | QMessageBox::Cancel);
    return script.Finished() ? seen.Buttons : QStringList{"<no box>"};
}

} // namespace

// Runs in this order: the translation, once installed, stays for the rest of the process.
class QtTranslationTest : public QObject {
    Q_OBJECT

private slots:
    void withoutTheTranslationQtsButtonsStayInEnglish() {
        TempDir empty;
        QVERIFY(!InstallQtTranslation(QString::fromStdString(empty.Path().string())));
        QCOMPARE(standardButtons(), (QStringList{"OK", "Cancel"}));
    }

    void withItTheyReadAsOnAChineseDesktop() {
        QVERIFY(InstallQtTranslation());
        QCOMPARE(standardButtons(), (QStringList{"确定", "取消"}));

        // The program's own boxes: Qt's button, the program's own caption and text.
        SeenButtons seen;
        QString text;
        ModalScript script;
        script
            .Then<QMessageBox>([&](QMessageBox *box) {
                text = box->text();
                read(seen)(box);
            })
            .Start();
        message_box::Show(nullptr, "密码错误 ！", message_box::Icon::Error);
        QVERIFY(script.Finished());
        QCOMPARE(seen.Caption, QString("提示"));
        QCOMPARE(text, QString("密码错误 ！"));
        QCOMPARE(seen.Buttons, QStringList{"确定"});
    }
};

QTEST_MAIN(QtTranslationTest)
#include "QtTranslationTest.moc"
