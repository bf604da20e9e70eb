// Renders every operator window offscreen into PNG files: doorlock_screenshots OUTPUT_DIR.
// scripts/screenshots.sh runs it for docs/screenshots/.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <sqlite3.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QRegularExpression>

#include "AboutFormUnit.h"
#include "CardRecordFormUnit.h"
#include "CardRecordModel.h"
#include "ChangePasswordFormUnit.h"
#include "CheckPasswordFormUnit.h"
#include "DateTimeUtil.h"
#include "DoorlockRecordManagerUnit.h"
#include "DoorlockTestFormUnit.h"
#include "GbkText.h"
#include "Globals.h"
#include "MainFormUnit.h"
#include "OptionFormUnit.h"
#include "OptionUnit.h"
#include "ServiceStatus.h"
#include "StatusBarUpdater.h"
#include "SysOptionUnit.h"
#include "TestSupport.h"
#include "Z9EZOVedezuzoUnit.h"

namespace {

// Offscreen windows have no frame: a plain title bar with the window's own caption and icon is drawn
// above the client area, as a window manager would.
QPixmap framed(QWidget &window) {
    // The pending events are handled before the grab, so that layout and first painting are done
    // when the picture is taken.
    window.show();
    QApplication::processEvents();
    const QPixmap client = window.grab();
    constexpr int kTitle = 26;
    // One pixel of frame is left on the left, right and bottom, and the title bar is on top: a
    // client area of 318 x 214 gives a picture of 320 x 241.
    QPixmap shot(client.width() + 2, client.height() + kTitle + 1);
    shot.fill(QColor("#3b6ea8"));
    QPainter painter(&shot);
    painter.drawPixmap(1, kTitle, client);
    const QIcon icon = window.windowIcon();
    // Without an icon the caption starts at 8. With one it starts at 28, since the icon covers 6
    // to 22 and a gap of 6 follows.
    int textLeft = 8;
    if (!icon.isNull()) {
        painter.drawPixmap(6, 5, icon.pixmap(16, 16));
        textLeft = 28;
    }
    QFont font = QApplication::font();
    font.setFamily("WenQuanYi Zen Hei");
    font.setPixelSize(13);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    // The 30 pixels taken off keep the caption's box clear of the cross: at a width of 320 with an
    // icon it ends at 290, and the cross's box starts at 294.
    painter.drawText(QRect(textLeft, 0, shot.width() - textLeft - 30, kTitle), Qt::AlignVCenter,
                     window.windowTitle());
    painter.drawText(QRect(shot.width() - 26, 0, 22, kTitle), Qt::AlignCenter, "✕");
    // Painting has to end before the pixmap is returned, because the painter would otherwise still
    // be active on it.
    painter.end();
    window.hide();
    return shot;
}

// Returns false after reporting the file on stderr, and leaves it to the caller to go on with the
// next picture. The 9 is Qt's quality value, where low numbers mean stronger compression; PNG
// loses no detail by it.
bool save(QWidget &window, const std::filesystem::path &directory, const char *name) {
    const std::string file = (directory / name).string();
    if (framed(window).save(QString::fromStdString(file), "PNG", 9))
        return true;
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return false;
}

// A front desk's day and a half of cards: new cards and copies, a write that failed and was tried
// again, and a card made in the test window.
void addCardRecords(TDoorlockRecordManager &store) {
    // hoursBack counts from the moment of the run's clock, and nights is a double because it is
    // added to a TDateTime, which counts in days.
    struct Card {
        double hoursBack;
        const char *room, *cardNo, *guest, *registerId;
        bool copy;
        double nights;
    };
    const Card cards[] = {
        {0.3, "0108808", "5630217", "张伟", "R20260318041", false, 2},
        {0.4, "0108808", "5630218", "张伟", "R20260318041", true, 2},
        {0.9, "0106612", "5630216", "SMITH, JOHN", "R20260318040", false, 3},
        {1.6, "0210305", "0", "王芳", "R20260318039", false, 1},
        {1.7, "0210305", "5630215", "王芳", "R20260318039", false, 1},
        {2.5, "0105501", "5630214", "李娜", "R20260318038", false, 4},
        {2.6, "0105501", "5630213", "李娜", "R20260318038", true, 4},
        {3.8, "0209912", "5630212", "刘洋", "R20260318037", false, 1},
        {4.4, "000101", "5630211", "Test", "", false, 2},
        {5.2, "0107716", "5630210", "陈静", "R20260318036", false, 2},
        {6.0, "0103308", "5630209", "O'NEILL, MARY \"MOLLY\"", "R20260318035", false, 5},
        {20.5, "0211018", "5630208", "杨帆", "R20260317052", false, 1},
        {21.1, "0108808", "5630207", "赵磊", "R20260317051", false, 1},
        {22.0, "0104402", "5630206", "黄敏", "R20260317050", false, 3},
        {22.4, "0104402", "5630205", "黄敏", "R20260317050", true, 3},
        {23.7, "0106612", "5630204", "周杰", "R20260317049", false, 2},
        {25.3, "0210305", "5630203", "吴婷", "R20260317048", false, 2},
        {26.9, "0105501", "5630202", "徐明", "R20260317047", false, 1},
    };
    // Taken once, so that all records share one base. The clock must already be fixed by then, or
    // the times in the picture would change with each run.
    const TDateTime now = Now();
    for (const Card &card : cards) {
        // Hours become fractions of a day. With the clock at 14:00, a card 0.3 hours back is
        // issued at 13:42, and its check-in lies a quarter of an hour earlier, at 13:27.
        const TDateTime at = now - card.hoursBack / 24;
        const TDateTime checkIn = at - 0.25 / 24;
        // The cast cuts the time of day off and 0.5 adds half a day, so the stay ends at noon:
        // check-in on 18 March at 13:27 with 2 nights gives 20 March, 12:00. The guest's name is
        // converted from UTF-8 to GBK for the store.
        store.AddIssueCardRecord(card.registerId, card.cardNo, card.room, 1, checkIn, checkIn,
                                 static_cast<double>(static_cast<std::int64_t>(checkIn + card.nights)) + 0.5,
                                 card.copy, gbk::FromUtf8(card.guest), at);
    }
}

} // namespace

// Returns 2 for a wrong number of arguments, 1 when at least one picture could not be written and
// 0 otherwise.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path output = argv[1];
    std::filesystem::create_directories(output);

    // Qt chooses its platform plugin while QApplication is constructed, so the variable has to be
    // set before that. It also overrides a value from the caller's environment.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    TempDir dir;
    WriteFileBytes(
        dir.File("Option.ini"),
        "[DoorlockOption]\r\nPortName=USB\r\nHotelId=1001\r\nSaveDoorlockRecord=1\r\n[SysOption]\r\n"
        "DoorlockPortNo=0\r\n");
    // Both objects read the same file, each with its own section in it. They are loaded before the
    // first window is built.
    Option = new TOption(dir.File("Option.ini"));
    SysOption = new TSysOption(dir.File("Option.ini"));
    Option->Load();
    SysOption->Load();
    // A fixed moment, so the pictures do not change from one run to the next.
    SetClockForTesting([] { return EncodeDateTime(2026, 3, 18, 14, 0, 0); });

    // The status bar of a desk in the middle of a day: the product's port, a store that works, the
    // encoder's last answer and the day's cards.
    auto status = std::make_shared<TServiceStatus>();
    status->SetRecordStore("SQLite /var/lib/vornixquelta-doorlock/Client.mdb", true);
    status->StoreWorked();
    // Of the 23 writes only the one with i == 9 fails, which makes 22 good cards and 1 failure.
    for (int i = 0; i < 23; ++i)
        status->CardWriteDone(i != 9);
    status->EncoderAnswered(TEncoderCall::Write, 0, TZ9EZOVedezuzo::ResultText(0));
    SetServiceStatus(status);

    // Collected with &=, which still calls save() after an earlier failure, so one unwritable file
    // does not keep the other pictures from being made.
    bool ok = true;
    MainForm = new TMainForm;
    // The server listens on a free port; the picture shows the product's.
    if (auto *updater = MainForm->findChild<TStatusBarUpdater *>()) {
        // The label is refreshed first, because the replacement works on the text it then holds.
        // The pattern is tied to the end of the text, so digits further forward stay as they are.
        updater->Refresh();
        updater->ServerLabel->setText(
            updater->ServerLabel->text().replace(QRegularExpression("[0-9]+$"), "8886"));
    }
    ok &= save(*MainForm, output, "main-window.png");
    {
        // The windows with MainForm as parent live in blocks of their own. They must be gone
        // before MainForm is deleted, since a Qt parent deletes its remaining children and these
        // are on the stack.
        TCheckPasswordForm prompt(MainForm);
        prompt.edtPswd->setText("password");
        ok &= save(prompt, output, "password-prompt.png");
    }
    {
        TChangePasswordForm change(MainForm);
        ok &= save(change, output, "password-change.png");
    }
    {
        TOptionForm options;
        ok &= save(options, output, "options.png");
    }
    {
        TDoorlockTestForm test;
        test.CardNoTxt->setText("1234567");
        ok &= save(test, output, "test-window.png");
    }
    {
        // A Client.mdb of the product's own schema with a realistic set of records.
        sqlite3 *db = nullptr;
        sqlite3_open(dir.File("Client.mdb").c_str(), &db);
        sqlite3_exec(db, ClientSchema().c_str(), nullptr, nullptr, nullptr);
        // This connection only creates the tables and is closed before the store uses the file.
        sqlite3_close(db);
        auto store = std::make_shared<TDoorlockRecordManager>();
        store->DatabaseFile = dir.File("Client.mdb");
        SetDoorlockRecordManager(store);
        addCardRecords(*store);
        // The same moment as the newest card of this room, 0.3 hours back.
        store->UpdateLastCheckInTime("0108808", Now() - 0.3 / 24);

        TCardRecordForm records(MainForm);
        records.show();
        QElapsedTimer waited;
        waited.start();
        // The event loop has to run for the list and its count to finish. After 15 seconds the
        // picture is taken in whatever state the window has reached.
        while ((records.CardRecords->Loading() || records.Counting()) && waited.elapsed() < 15000)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        ok &= save(records, output, "card-records.png");
        // Drops only the global reference: the local store keeps the object alive to the end of
        // the block, and records, declared after it, is destroyed first.
        SetDoorlockRecordManager(nullptr);
    }
    {
        TAboutForm about;
        ok &= save(about, output, "about.png");
    }
    // The main form goes first, while the service status and the fixed clock are still in place.
    delete MainForm;
    MainForm = nullptr;
    SetServiceStatus(nullptr);
    SetClockForTesting({});
    return ok ? 0 : 1;
}
