// The main window's status bar, read from the real window while the real server answers requests
// over loopback, with the K9RF driver over the simulated encoder library and a real Client.mdb.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QtTest>

#include "AccessSignaturePage.h"
#include "DoorlockRecordManagerUnit.h"
#include "GbkText.h"
#include "Globals.h"
#include "K9RFDll.h"
#include "MainFormUnit.h"
#include "ProgramRunner.h"
#include "RecordStoreFactory.h"
#include "ServiceStatus.h"
#include "StatusBarUpdater.h"
#include "WindowTestSupport.h"
#include "Z9EZOVedezuzoUnit.h"

namespace {

namespace fs = std::filesystem;

// Empty parts are skipped, so an empty memo gives an empty list and a trailing line end adds no
// entry.
QStringList memoLines() {
    return MainForm->InfoMemo->toPlainText().split('\n', Qt::SkipEmptyParts);
}

QString label(const char *name) {
    auto *found = MainForm->StatusBar->findChild<QLabel *>(name);
    return found && found->isVisibleTo(MainForm) ? found->text() : QString("<none>");
}

// Sends one card request to the server as a client would and returns the ResultCode from the
// answer, "200" or "500" in these tests.
std::string issue(std::uint16_t port, const std::string &room = "0101") {
    IssueRequest request;
    request.Room = room;
    return ResponseField(Exchange(port, request.Xml()), "ResultCode");
}

} // namespace

// Each slot calls setUp itself, because the set-up depends on whether records are kept; cleanup is
// the hook QtTest runs after every slot. The window has to be made after setUp, since it reads the
// settings and starts the server on port_.
class StatusBarTest : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowGlobals> globals_;
    std::shared_ptr<TServiceStatus> status_;
    // Atomic, because the status calls the lambda from the server's threads while the test changes
    // the day.
    std::atomic<std::int32_t> day_{20260101};
    std::uint16_t port_ = 0;
    QString database_;

    // The globals come first, as the paths used below are taken from them. recordsKept goes both
    // into the ini text and into the status, and the two have to agree for the bar to show the
    // right store text.
    void setUp(bool recordsKept) {
        port_ = FreeLoopbackPort();
        globals_ = std::make_unique<WindowGlobals>(
            SettingsWith("secret", port_,
                         std::string("[DoorlockOption]\r\nHotelId=1234\r\n") +
                             (recordsKept ? "SaveDoorlockRecord=1\r\n" : "")));
        database_ = QString::fromStdString(globals_->File("Client.mdb"));
        status_ = std::make_shared<TServiceStatus>([this] { return day_.load(); });
        status_->SetRecordStore(database_.toStdString(), recordsKept);
        SetServiceStatus(status_);

        const std::string state = globals_->File("k9rf-sim.ini");
        WriteFileBytes(state, "[Encoder]\nCard=blank\n");
        ::setenv("K9RF_SIM_STATE", state.c_str(), 1);
        k9rf::Bind((BinDir() / "libk9rf.so").string());
        // The pause around a card write is replaced with one that returns at once, so that
        // requests do not hold up the tests. cleanup takes the replacement out again by passing an
        // empty function.
        TZ9EZOVedezuzo::SetWriteWaitForTesting([](std::chrono::milliseconds) {});
        SetDoorlock(std::make_shared<TZ9EZOVedezuzo>());
    }

    // Writes the whole file anew, so keys given earlier are gone: after sim("Connected=0") there
    // is no Card key left. The next encoder call goes by the new content, with no new Bind.
    void sim(const std::string &keys) {
        WriteFileBytes(globals_->File("k9rf-sim.ini"), "[Encoder]\n" + keys + "\n");
    }

    // Lets a test call Refresh() and look at the result at once, instead of waiting for the window
    // to update itself.
    TStatusBarUpdater *updater() const { return MainForm->findChild<TStatusBarUpdater *>(); }

private slots:
    // QtTest runs this even when a check has ended the slot early, so the wait hook and the
    // environment variable do not reach the next test.
    void cleanup() {
        globals_.reset();
        status_.reset();
        TZ9EZOVedezuzo::SetWriteWaitForTesting({});
        ::unsetenv("K9RF_SIM_STATE");
    }

    void theStatusBarShowsTheServiceAndKeepsItCurrent() {
        setUp(true);
        globals_->OpenRecordStore();
        MainForm = new TMainForm;
        MainForm->show();
        // The labels' positions are compared below, and they mean something once the window is
        // laid out on the screen.
        QVERIFY(QTest::qWaitForWindowExposed(MainForm));

        QCOMPARE(label("StatusServerLabel"), "服务: 监听端口" + QString::number(port_));
        QCOMPARE(label("StatusStoreLabel"), "记录库: " + database_ + " 正常");
        QCOMPARE(label("StatusEncoderLabel"), QString("发卡器: 尚未使用"));
        QCOMPARE(label("StatusTodayLabel"), QString("今日: 发卡0张, 失败0张"));
        // The bar's rectangle is in its parent's coordinates and a label's is relative to the bar,
        // so the label's is moved by the bar's position before the two are compared. A label
        // pushed out of the bar by long texts fails here.
        for (const char *name :
             {"StatusServerLabel", "StatusStoreLabel", "StatusEncoderLabel", "StatusTodayLabel"})
            QVERIFY2(MainForm->StatusBar->geometry().contains(
                         MainForm->StatusBar->findChild<QLabel *>(name)->geometry().translated(
                             MainForm->StatusBar->pos())),
                     name);

        // Kept current by the window itself while requests are served on the server's threads.
        QCOMPARE(issue(port_), std::string("200"));
        // The answer can reach the client before the window has looked at the counts again.
        // QTRY_COMPARE keeps the event loop running and repeats the comparison until it holds or
        // time runs out.
        QTRY_COMPARE(label("StatusEncoderLabel"), QString("发卡器: 成功！"));
        QTRY_COMPARE(label("StatusTodayLabel"), QString("今日: 发卡1张, 失败0张"));

        sim("Connected=0");
        QCOMPARE(issue(port_), std::string("500"));
        QTRY_COMPARE(label("StatusEncoderLabel"), QString("发卡器: 发卡器没有连接！"));
        QTRY_COMPARE(label("StatusTodayLabel"), QString("今日: 发卡1张, 失败1张"));

        // Past midnight the day's counts start again.
        day_ = 20260102;
        // No card is written after the date changes, so the zeros have to come from the reading of
        // the status itself.
        QTRY_COMPARE(label("StatusTodayLabel"), QString("今日: 发卡0张, 失败0张"));
        QCOMPARE(label("StatusStoreLabel"), "记录库: " + database_ + " 正常");
        // Neither a written card nor an encoder failure adds a line to the information area; it
        // still holds the start line alone.
        QCOMPARE(memoLines(), QStringList{"门锁接口监听服务器已经启动..."});
        // What the window shows is what hotel IT is told.
        QVERIFY(status_->Snapshot().Listening);
        QCOMPARE(status_->Snapshot().Port, port_);
    }

    void aFailingStoreGetsOneLineAndOneWhenItWorksAgain() {
        setUp(true);
        // Kept so that the test can run store operations directly, with no request and no card
        // write around them.
        auto store = globals_->OpenRecordStore();
        MainForm = new TMainForm;
        const QString failing = "记录库操作失败，原因见日志: " + database_;
        const QString working = "记录库已恢复正常: " + database_;
        const std::string db = database_.toStdString();

        // The file is moved rather than deleted, so that the same database can come back under its
        // old name and the store can go on with it.
        fs::rename(db, db + ".away");
        QCOMPARE(issue(port_, "0101"), std::string("200")); // the card is written all the same
        QTRY_COMPARE(label("StatusStoreLabel"), "记录库: " + database_ + " 失败");
        QCOMPARE(memoLines(), (QStringList{"门锁接口监听服务器已经启动...", failing}));
        // Failing on: no further line, however many operations fail.
        QCOMPARE(issue(port_, "0102"), std::string("200"));
        // A second way into the same failing store: neither this failure nor the two looks after
        // it may add a line while the spell lasts.
        QVERIFY(!store->AddRoom("0103", 46000));
        updater()->Refresh();
        updater()->Refresh();
        QCOMPARE(memoLines(), (QStringList{"门锁接口监听服务器已经启动...", failing}));

        fs::rename(db + ".away", db);
        QCOMPARE(issue(port_, "0104"), std::string("200"));
        QTRY_COMPARE(label("StatusStoreLabel"), "记录库: " + database_ + " 正常");
        QCOMPARE(memoLines(), (QStringList{"门锁接口监听服务器已经启动...", failing, working}));

        // Failing and working again between two looks: both lines, in that order.
        fs::rename(db, db + ".away");
        QVERIFY(!store->AddRoom("0105", 46000));
        fs::rename(db + ".away", db);
        QVERIFY(store->AddRoom("0106", 46000));
        // The store works both at the last look and at this one, so its present state alone shows
        // no change. The two lines have to come from the failure and the recovery counted in
        // between.
        updater()->Refresh();
        QCOMPARE(memoLines(),
                 (QStringList{"门锁接口监听服务器已经启动...", failing, working, failing, working}));
    }

    void anAccessClientMdbIsNamedInShortWhileCardsGoOn() {
        setUp(true);
        const std::string access = AccessSignaturePage(AccessEngine::Jet4);
        // The Access file has to be in place before the start-up step, because the kind of store
        // is decided there and not at each operation.
        WriteFileBytes(database_.toStdString(), access);
        // The start-up step, as the program runs it: the line for the information area comes back.
        const std::string line = StartDoorlockRecordManager(globals_->File(""));
        QVERIFY(QString::fromStdString(gbk::ToUtf8(line))
                    .startsWith("Client.mdb 是 Windows 门锁接口的 Access 数据库"));
        MainForm = new TMainForm;
        const QString note = "记录库: Client.mdb 是 Access 数据库，需用 doorlock-import 导入";
        QCOMPARE(label("StatusStoreLabel"), note);

        QCOMPARE(issue(port_), std::string("200"));
        QTRY_COMPARE(label("StatusTodayLabel"), QString("今日: 发卡1张, 失败0张"));
        updater()->Refresh();
        // The card request has made the store fail once, and the failure has its line in the memo
        // below, but the label keeps the reason instead of changing to the general "失败" text.
        QCOMPARE(label("StatusStoreLabel"), note);
        QCOMPARE(memoLines(),
                 (QStringList{"门锁接口监听服务器已经启动...", "记录库操作失败，原因见日志: " + database_}));
        // The desk's data must survive for the import, so the file has to be the same byte for
        // byte after a card was issued.
        QCOMPARE(ReadFileBytes(database_.toStdString()), access);
    }

    void withoutRecordsOrAListeningServerTheBarSaysSo() {
        setUp(false);
        // No Client.mdb: the store fails at start, but card records are off, so that is no news.
        auto store = std::make_shared<TDoorlockRecordManager>();
        store->DatabaseFile = database_.toStdString();
        SetDoorlockRecordManager(store);
        // The throw is expected, as the file does not exist. What matters is that the failure
        // reaches the status, which the check after it confirms; otherwise the "未启用" label would
        // prove nothing.
        try {
            store->Open();
        } catch (const std::exception &) {
        }
        QCOMPARE(status_->Snapshot().StoreWorked, false);

        // A second socket takes the port so that the window's server cannot listen on it. The
        // address stays zero, which means every local interface.
        int holder = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        QCOMPARE(::bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        QCOMPARE(::listen(holder, 1), 0);
        globals_->ObserveBoxes();
        // Building the window is what starts the server, so the port must be held until the
        // constructor has returned.
        MainForm = new TMainForm;
        ::close(holder);

        QCOMPARE(label("StatusServerLabel"), "服务: 未监听(端口" + QString::number(port_) + ")");
        QCOMPARE(label("StatusStoreLabel"), QString("记录库: 未启用"));
        // The start line is written even when listening fails, and the reason follows as the
        // second line.
        QCOMPARE(memoLines().size(), 2);
        QCOMPARE(memoLines().first(), QString("门锁接口监听服务器已经启动..."));
        QVERIFY(memoLines().last().startsWith("门锁接口监听服务器无法启动: 端口 " + QString::number(port_)));
        QVERIFY(!status_->Snapshot().Listening);

        // Without a status object only the server is shown.
        SetServiceStatus(nullptr);
        // With no status object, Refresh hides the labels that depend on it. The server's label
        // stays, so its text cannot come from the status.
        updater()->Refresh();
        QCOMPARE(label("StatusServerLabel"), "服务: 未监听(端口" + QString::number(port_) + ")");
        QCOMPARE(label("StatusStoreLabel"), QString("<none>"));
        QCOMPARE(label("StatusTodayLabel"), QString("<none>"));
    }
};

// Provides the QApplication that widgets need. The .moc file is included after it because a class
// with Q_OBJECT in a .cpp file has its generated code compiled into that same file.
QTEST_MAIN(StatusBarTest)
#include "StatusBarTest.moc"
