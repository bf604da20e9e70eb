#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "CheckPasswordFormUnit.h"
#include "Globals.h"
#include "LogFileUnit.h"
#include "MainFormUnit.h"
#include "MessageBoxes.h"
#include "OptionUnit.h"
#include "RequestServer.h"
#include "SysOptionUnit.h"
#include "TestSupport.h"

namespace {

QStringList memoLines() { return MainForm->InfoMemo->toPlainText().split('\n', Qt::SkipEmptyParts); }

// Answers the password prompt that the next modal loop opens.
void answerPrompt(const QString &password, bool ok) {
    QTimer::singleShot(0, [=] {
        auto *form = qobject_cast<TCheckPasswordForm *>(QApplication::activeModalWidget());
        if (!form) {
            answerPrompt(password, ok);
            return;
        }
        form->edtPswd->setText(password);
        (ok ? form->btnOK : form->btnCancel)->click();
    });
}

} // namespace

class MainFormTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempDir> dir_;
    std::vector<message_box::ShownBox> boxes_;
    std::uint16_t port_ = 0;

private slots:
    void init() {
        dir_ = std::make_unique<TempDir>();
        port_ = FreeLoopbackPort();
        WriteFileBytes(dir_->File("Option.ini"),
                       "[SysOption]\r\nPassword=secret\r\nDoorlockPortNo=" + std::to_string(port_) + "\r\n");
        Option = new TOption(dir_->File("Option.ini"));
        SysOption = new TSysOption(dir_->File("Option.ini"));
        Option->Load();
        SysOption->Load();
        SetLogFile(std::make_shared<TLogFile>(dir_->File("20260101.LOG")));
        boxes_.clear();
        message_box::SetObserverForTesting([this](const message_box::ShownBox &box) { boxes_.push_back(box); });
    }

    void cleanup() {
        delete MainForm;
        MainForm = nullptr;
        message_box::SetObserverForTesting({});
        SetLogFile(nullptr);
        delete Option;
        delete SysOption;
        Option = nullptr;
        SysOption = nullptr;
        dir_.reset();
    }

    void creationStartsTheServerAndSetsTheTitle() {
        MainForm = new TMainForm;
        QCOMPARE(MainForm->windowTitle(), QString("VornixQuelta门锁接口"));
        QCOMPARE(QApplication::applicationDisplayName(), QString("VornixQuelta门锁接口"));
        QCOMPARE(memoLines(), QStringList{"门锁接口监听服务器已经启动..."});
        QVERIFY(boxes_.empty());
        QVERIFY(MainForm->TCPServer->Active());
        QCOMPARE(MainForm->TCPServer->Port(), port_);

        MainForm->StopServer();
        QCOMPARE(memoLines(), (QStringList{"门锁接口监听服务器已经启动...", "接口监听服务器已经停止。"}));
        QVERIFY(!MainForm->TCPServer->Active());
    }

    void portInUseShowsTheErrorAndTheWindowStillOpens() {
        int holder = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        QCOMPARE(::bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        QCOMPARE(::listen(holder, 1), 0);

        MainForm = new TMainForm;
        ::close(holder);

        QCOMPARE(boxes_.size(), std::size_t{1});
        QCOMPARE(boxes_[0].Caption, std::string("VornixQuelta门锁接口"));
        QCOMPARE(boxes_[0].Text, std::string("Could not bind socket. Address and port are already in use."));
        QVERIFY(boxes_[0].Kind == message_box::Icon::Error);
        QCOMPARE(memoLines(), QStringList{"门锁接口监听服务器已经启动..."});
        QVERIFY(!MainForm->TCPServer->Active());
    }

    void closingNeedsThePassword() {
        MainForm = new TMainForm;
        MainForm->show();

        answerPrompt("secret", false);
        QVERIFY(!MainForm->close());
        QVERIFY(MainForm->isVisible());

        // A wrong entry keeps the prompt open; the right one, blanks trimmed, then closes the window.
        answerPrompt("Secret", true);
        answerPrompt("  secret ", true);
        QVERIFY(MainForm->close());
        QCOMPARE(boxes_.size(), std::size_t{1});
        QCOMPARE(boxes_[0].Text, std::string("密码错误 ！"));
        QCOMPARE(boxes_[0].Caption, std::string("提示"));
    }

    void shutdownOnSignalNeedsNoPassword() {
        MainForm = new TMainForm;
        MainForm->show();
        QTimer::singleShot(0, [] { RequestShutdown(); });
        QApplication::exec();
        QVERIFY(ShutdownRequested());
        QVERIFY(MainForm->close());
    }
};

QTEST_MAIN(MainFormTest)
#include "MainFormTest.moc"
