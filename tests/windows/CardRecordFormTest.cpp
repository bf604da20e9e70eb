// The card records window, driven as the operator drives it, on a real record store: Client.mdb, or
// (built with DOORLOCK_RECORDS_ON_POSTGRESQL) a PostgreSQL database beside a server that
// pg_virtualenv makes.
#include <chrono>
#include <future>
#include <memory>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QtTest>

#include "CardRecordColumns.h"
#include "CardRecordFixture.h"
#include "CardRecordFormUnit.h"
#include "CardRecordModel.h"
#include "CheckPasswordFormUnit.h"
#include "CsvReadBack.h"
#include "DoorlockRecordManagerUnit.h"
#include "GbkText.h"
#include "Globals.h"
#include "MainFormUnit.h"
#include "ProgramRunner.h"
#include "RecordViewDatabase.h"
#include "RoomRecordModel.h"
#include "WindowTestSupport.h"

namespace fixture = card_record_fixture;
using namespace std::chrono_literals;

namespace {

#ifdef DOORLOCK_RECORDS_ON_POSTGRESQL
std::unique_ptr<RecordViewDatabase> makeDatabase() {
    return MakePgDatabase();
}
#else
std::unique_ptr<RecordViewDatabase> makeDatabase() {
    return MakeSqliteDatabase();
}
#endif

// Seconds are dropped: 13:45:30 becomes 13:45:00. The values go into the from and to fields of the
// form.
QDateTime qt(TDateTime value) {
    const TDateTimeParts parts = DecodeDateTime(value);
    return QDateTime(QDate(parts.Year, parts.Month, parts.Day), QTime(parts.Hour, parts.Minute));
}

// The search of the form is done: its pages and its count are in (or failed).
bool idle(TCardRecordForm *form) {
    // All three have to be over: rows, count and index check end separately, so waiting for one
    // alone could read a label or panel too early.
    return !form->CardRecords->Loading() && !form->Counting() && !form->CheckingIndexes();
}

// Only the rows loaded so far. A result longer than one page has to be scrolled to its end first,
// as pagesLoadAsTheTableScrolls does.
std::vector<TCardRecord> shownRecords(TCardRecordForm *form) {
    std::vector<TCardRecord> records;
    for (int row = 0; row < form->CardRecords->rowCount(); ++row)
        records.push_back(form->CardRecords->Record(row));
    return records;
}

// A role without a value comes back as an empty string, the same as an empty text. Where that
// difference matters the tests call data() and ask isValid().
QString cell(QAbstractItemModel *model, int row, int column, int role = Qt::DisplayRole) {
    return model->data(model->index(row, column), role).toString();
}

// The password is captured by value because the script runs the returned step later, when the
// argument is gone.
std::function<void(TCheckPasswordForm *)> enter(const QString &password) {
    return [password](TCheckPasswordForm *prompt) {
        prompt->edtPswd->setText(password);
        prompt->btnOK->click();
    };
}

} // namespace

// Qt Test calls init() before and cleanup() after each test function and each data row, so each
// starts with an empty store of its own. Tests then fill the store, open a window with openForm()
// and compare what it shows. The window works asynchronously, so checks come after a wait for
// idle().
class CardRecordFormTest : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowGlobals> globals_;
    std::unique_ptr<RecordViewDatabase> db_;
    // Also installed as the program's record manager, so records a test adds here are the ones the
    // window reads.
    std::shared_ptr<TDoorlockRecordManager> store_;
    // Written into the settings by setUp(); the tests that play the client send their requests to
    // it.
    std::uint16_t port_ = 0;

    // Starts with cleanup() because a test may call it again after init() has, to change the
    // settings. On the first call the pointers are null and the resets do nothing. Without a
    // database it returns with store_ null, which init() turns into a skip.
    void setUp(bool saveRecords) {
        cleanup();
        port_ = FreeLoopbackPort();
        globals_ = std::make_unique<WindowGlobals>(SettingsWith(
            "secret", port_,
            std::string("[DoorlockOption]\r\nSaveDoorlockRecord=") + (saveRecords ? "1" : "0") + "\r\n"));
        // A fixed time, since the default search range and the suggested export name are checked
        // as literal dates.
        SetClockForTesting([] { return fixture::Now(); });
        db_ = makeDatabase();
        if (!db_)
            return;
        store_ = db_->Store();
        SetDoorlockRecordManager(store_);
    }

    // A records window, shown, its first search done.
    std::unique_ptr<TCardRecordForm> openForm() {
        auto form = std::make_unique<TCardRecordForm>();
        form->show();
        // QVERIFY returns without a value when it fails, which a function returning a pointer
        // cannot do, so each check sits in a void lambda called at once. A failure is recorded,
        // but openForm() still goes on and returns the form.
        [&] { QVERIFY(QTest::qWaitForWindowExposed(form.get())); }();
        [&] { QVERIFY(ProcessEventsUntil([&] { return idle(form.get()); })); }();
        return form;
    }

    // Sets each filter field, also those the case leaves empty, so nothing of an earlier search
    // remains. Dates the case does not give become the fixture's defaults. A failed wait returns
    // from here only; the calling test runs on.
    static void search(TCardRecordForm *form, const fixture::FilterCase &c) {
        form->edtRoomNo->setText(QString::fromUtf8(c.RoomNo));
        form->edtCardNo->setText(QString::fromUtf8(c.CardNo));
        form->edtGuestName->setText(QString::fromUtf8(c.GuestName));
        form->edtRegisterId->setText(QString::fromUtf8(c.RegisterId));
        form->dtpFrom->setDateTime(qt(c.From.value_or(fixture::DefaultFrom())));
        form->dtpTo->setDateTime(qt(c.To.value_or(fixture::DefaultTo())));
        form->chkCopiesOnly->setChecked(c.CopiesOnly);
        form->chkFailedOnly->setChecked(c.FailedOnly);
        QTest::mouseClick(form->btnSearch, Qt::LeftButton);
        QVERIFY(ProcessEventsUntil([&] { return idle(form); }));
    }

private slots:
    void init() {
        setUp(true);
        if (!db_)
            QSKIP("no PostgreSQL server (run under pg_virtualenv)");
    }

    // The chooser is static and its lambdas refer to locals of the test that set it, so it must
    // not outlive that test. The database goes last, after this object's own reference to the
    // store it handed out.
    void cleanup() {
        TCardRecordForm::SetExportFileChooserForTesting({});
        globals_.reset();
        store_.reset();
        db_.reset();
    }

    void theWindowFollowsTheDesign() {
        auto form = openForm();
        QCOMPARE(form->objectName(), QString("CardRecordForm"));
        QCOMPARE(form->windowTitle(), QString("发卡记录"));
        for (const char *name :
             {"grdCardRecords", "edtRoomNo", "edtCardNo", "edtGuestName", "edtRegisterId", "dtpFrom", "dtpTo",
              "chkCopiesOnly", "chkFailedOnly", "btnSearch", "btnExport", "btnClose", "grdRooms", "lblCount",
              "lblMessage", "lblNotRecording"})
            QVERIFY2(form->findChild<QWidget *>(name) != nullptr, name);
        QStringList captions;
        // The captions are compared in column order, which is also the order of the cells in a row
        // and of the fields in the export.
        for (int column = 0; column < form->CardRecords->columnCount(); ++column)
            captions << form->CardRecords->headerData(column, Qt::Horizontal).toString();
        QCOMPARE(captions, (QStringList{"操作时间", "房间", "卡号", "客人姓名", "入住时间", "离店时间",
                                        "复制卡", "卡开始时间", "登记号"}));
        QCOMPARE(form->pgcRecords->tabText(0), QString("发卡记录"));
        QCOMPARE(form->pgcRecords->tabText(1), QString("房间"));
        QCOMPARE(form->grdCardRecords->model(), form->CardRecords);
        QCOMPARE(form->grdRooms->model(), form->Rooms);
        QVERIFY(form->btnSearch->isDefault());

        // The last 7 days: today, 18 March, and the six days before.
        QCOMPARE(form->dtpFrom->dateTime(), QDateTime(QDate(2026, 3, 12), QTime(0, 0)));
        // The range ends with the last minute of the day, so cards issued later today fall inside
        // it.
        QCOMPARE(form->dtpTo->dateTime(), QDateTime(QDate(2026, 3, 18), QTime(23, 59)));
        QVERIFY(form->lblNotRecording->isHidden());
        QVERIFY(form->pnlIndexes->isHidden());
        QVERIFY(form->lblMessage->isHidden());
        // An empty store gives a count of zero. An empty label would mean that the search failed,
        // as the test with the unreachable store shows.
        QCOMPARE(form->lblCount->text(), QString("共 0 条发卡记录，其中写卡失败 0 条"));

        QVERIFY(form->isSizeGripEnabled());
        QVERIFY(form->windowFlags() & Qt::WindowMaximizeButtonHint);
        form->btnClose->click();
        QVERIFY(!form->isVisible());
    }

    void thePasswordPromptGuardsIt() {
        MainForm = new TMainForm;
        MainForm->show();
        QVERIFY(QTest::qWaitForWindowExposed(MainForm));

        // In the tools menu after the test window's entry, on the toolbar after the password change.
        QStringList entries;
        for (QAction *item : MainForm->ToolMenu->actions())
            entries << item->objectName();
        // indexOf gives -1 for a missing entry. Were the records entry missing, -1 would be
        // compared with at least 0 and the check would fail.
        QCOMPARE(entries.indexOf("CardRecordMenuItem"), entries.indexOf("T1") + 1);
        QCOMPARE(entries.indexOf("N1"), entries.indexOf("CardRecordMenuItem") + 1);
        QCOMPARE(MainForm->CardRecordMenuItem->text(), QString("发卡记录(&R)"));
        QCOMPARE(MainForm->CardRecordAction->text(), QString("发卡记录(&R)"));
        QCOMPARE(MainForm->CardRecordButton->defaultAction(), MainForm->CardRecordAction);
        QVERIFY(MainForm->ChangePasswordButton->x() < MainForm->CardRecordButton->x());
        QVERIFY(MainForm->CardRecordButton->x() < MainForm->ToolButton1->x());
        QCOMPARE(MainForm->ImageList.size(), 5);
        QVERIFY(!MainForm->ImageList[4].isNull());
        // Equal cache keys mean the same image data, so the action carries the fifth image of the
        // list itself and not one that merely looks like it.
        QCOMPARE(MainForm->CardRecordAction->icon().cacheKey(), MainForm->ImageList[4].cacheKey());

        // Given up: no window. A wrong password: the prompt's message, then the right one opens it.
        ModalScript cancelled;
        cancelled.Then<TCheckPasswordForm>([](TCheckPasswordForm *prompt) { prompt->btnCancel->click(); })
            .Start();
        // trigger() returns only after the prompt has closed, so the script that closes it is
        // started first.
        MainForm->CardRecordMenuItem->trigger();
        QVERIFY(cancelled.Finished());
        QVERIFY(QApplication::activeModalWidget() == nullptr);

        SeenBox wrong;
        QWidget *owner = nullptr;
        QString caption;
        bool answeredMeanwhile = false;
        ModalScript granted;
        // The steps run in this order: wrong password, message box, the prompt once more, right
        // password, records window. A prompt that gave up after one failure would leave the script
        // unfinished.
        granted.Then<TCheckPasswordForm>(enter("wrong"))
            .ThenBox(&wrong)
            .Then<TCheckPasswordForm>(enter("secret"))
            .Then<TCardRecordForm>([&](TCardRecordForm *form) {
                owner = form->parentWidget();
                caption = form->windowTitle();
                // Runs inside the modal window's event loop. The first search is finished here, so
                // the exchange that follows meets an open but idle window;
                // aCardRequestIsAnsweredWhileASearchRuns covers the busy one.
                ProcessEventsUntil([&] { return idle(form); });
                // The server answers while the window is open.
                answeredMeanwhile = Exchange(port_, ReadCardXml()).has_value();
                form->btnClose->click();
            })
            .Start();
        MainForm->CardRecordButton->click();
        QVERIFY(granted.Finished());
        QCOMPARE(wrong.Text, QString("密码错误 ！"));
        QCOMPARE(caption, QString("发卡记录"));
        QCOMPARE(owner, static_cast<QWidget *>(MainForm));
        QVERIFY(answeredMeanwhile);

        // Without a main window it has no owner.
        delete MainForm;
        // The global would otherwise still point to the deleted window when ShowCardRecordForm()
        // runs.
        MainForm = nullptr;
        // Any value but null, never dereferenced. The null check at the end then proves that the
        // step ran and stored a null parent.
        QWidget *ownerless = reinterpret_cast<QWidget *>(1);
        ModalScript alone;
        // No step for the password prompt: ShowCardRecordForm() opens the window directly, and the
        // prompt belongs to the menu and toolbar path.
        alone
            .Then<TCardRecordForm>([&](TCardRecordForm *form) {
                ownerless = form->parentWidget();
                form->close();
            })
            .Start();
        ShowCardRecordForm();
        QVERIFY(alone.Finished());
        QVERIFY(ownerless == nullptr);
    }

    // Qt Test pairs this with the function of the same name without _data and runs that once for
    // each row. Only the index is passed, since an int needs no metatype registration.
    void eachFilterFindsExactlyTheRightRows_data() {
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < fixture::FilterCases().size(); ++i)
            QTest::newRow(fixture::FilterCases()[i].Name) << static_cast<int>(i);
    }

    void eachFilterFindsExactlyTheRightRows() {
        QFETCH(int, index);
        const fixture::FilterCase &c = fixture::FilterCases()[static_cast<std::size_t>(index)];
        fixture::AddRecords(*store_);
        auto form = openForm();
        search(form.get(), c);
        // The labels are joined in the order of the table, so this checks the sorting as well as
        // the choice of rows.
        QCOMPARE(QString::fromStdString(fixture::Labels(shownRecords(form.get()))), QString(c.Expected));
        // The count in the label comes from the store, this one from the loaded rows. They agree
        // only when the whole result is loaded, which holds for the fixture's 14 records.
        const int found = form->CardRecords->rowCount();
        QCOMPARE(form->lblCount->text(),
                 QString("共 %1 条发卡记录，其中写卡失败 %2 条").arg(found).arg(c.ExpectedFailed));
        QVERIFY(form->lblMessage->isHidden());
    }

    void failedWritesCopiesAndTestWindowCardsAreMarked() {
        fixture::AddRecords(*store_);
        auto form = openForm();
        // Checked first because the rows below are addressed by their place in this string,
        // counted from 0: d is 2, c is 3, b is 4, a is 5, e is 7, h is 9, p is 12.
        QCOMPARE(QString::fromStdString(fixture::Labels(shownRecords(form.get()))),
                 QString("l k d c b a f e m h g i p n"));
        namespace columns = card_record_columns;
        auto *model = form->CardRecords;
        // c: a failed write; b: a copy; h: a failed copy from the test window; p: a PMS card without
        // a registration identifier, not from the test window.
        QCOMPARE(cell(model, 3, columns::CardNo), QString("0（写卡失败）"));
        // Asked of the guest name, not the card number, to show that the colour is not limited to
        // the cell that carries the failure text.
        QCOMPARE(model->data(model->index(3, columns::GuestName), Qt::ForegroundRole).value<QBrush>().color(),
                 QColor(0xb0, 0x00, 0x00));
        QVERIFY(cell(model, 3, columns::CardNo, Qt::ToolTipRole).startsWith("写卡失败"));
        QCOMPARE(cell(model, 2, columns::CardNo), QString("3003"));
        // The counterexample: d was written properly, so its number is plain and has no colour.
        QVERIFY(!model->data(model->index(2, columns::CardNo), Qt::ForegroundRole).isValid());
        QCOMPARE(cell(model, 4, columns::IsCopy), QString("是"));
        QCOMPARE(cell(model, 5, columns::IsCopy), QString("否"));
        QCOMPARE(cell(model, 9, columns::RegisterId), QString("（测试窗口）"));
        QCOMPARE(cell(model, 9, columns::CardNo), QString("0（写卡失败）"));
        QCOMPARE(cell(model, 5, columns::RegisterId), QString("R1001"));
        QCOMPARE(cell(model, 12, columns::GuestName), QString("孙八"));
        // An empty identifier alone must not bring up the test window mark. Row 9 has the mark,
        // this one stays blank, without colour or hint.
        QCOMPARE(cell(model, 12, columns::RegisterId), QString(""));
        QVERIFY(!model->data(model->index(12, columns::RegisterId), Qt::ForegroundRole).isValid());
        QVERIFY(!model->data(model->index(12, columns::RegisterId), Qt::ToolTipRole).isValid());
        // The card number is shown with its minus sign, as stored.
        QCOMPARE(cell(model, 12, columns::CardNo), QString("-2023406815"));
        QCOMPARE(cell(model, 7, columns::GuestName), QString("O'Brien, Pat"));
        const QStringList row0 = {cell(model, 0, 0), cell(model, 0, 1), cell(model, 0, 2),
                                  cell(model, 0, 3), cell(model, 0, 4), cell(model, 0, 5),
                                  cell(model, 0, 6), cell(model, 0, 7), cell(model, 0, 8)};
        QCOMPARE(row0,
                 (QStringList{"2026-03-18 11:30:00", "0101801", "3009", "50%_off", "2026-03-18 11:00:00",
                              "2026-03-19 11:00:00", "否", "2026-03-18 11:00:00", "R1006"}));
    }

    void pagesLoadAsTheTableScrolls() {
        // 450 records, groups of 7 sharing one operating time, so pages end inside ties.
        db_->Generate(450, fixture::Now(), 1.0, 7);
        auto form = openForm();
        // Watches the model for the rest of the test and reports a broken rule, such as rows
        // changing without the matching signals, as a test failure. That covers the pages being
        // appended and the reset by a new search.
        QAbstractItemModelTester tester(form->CardRecords,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The count covers the whole result, no matter how many rows the table has loaded.
        QCOMPARE(form->lblCount->text(), QString("共 450 条发卡记录，其中写卡失败 5 条"));

        // The table asks for pages as it scrolls to the bottom.
        QVERIFY(ProcessEventsUntil([&] {
            // Scrolls again on each pass, because each page that arrives moves the bottom further
            // down.
            form->grdCardRecords->scrollToBottom();
            return form->CardRecords->Complete();
        }));
        const auto records = shownRecords(form.get());
        QCOMPARE(records.size(), std::size_t{450});
        // Times may be equal within a group of 7, so Id decides there and has to fall strictly. A
        // row repeated at a page boundary would break that, and a skipped one would make the size
        // differ from 450.
        for (std::size_t i = 1; i < records.size(); ++i)
            QVERIFY2(records[i - 1].Id > records[i].Id &&
                         records[i - 1].OpratingTime >= records[i].OpratingTime,
                     qPrintable(QString::number(i)));

        // A new search while a page of the last one is still on its way: only the new one's rows.
        fixture::FilterCase copies{.Name = "copies", .CopiesOnly = true};
        form->chkCopiesOnly->setChecked(false);
        form->edtGuestName->setText("Guest1");
        // No wait after this click, so search() starts the next one at once. It also clears the
        // guest name, so the 45 rows are all copies, not just those of matching guests.
        QTest::mouseClick(form->btnSearch, Qt::LeftButton);
        search(form.get(), copies);
        QCOMPARE(form->CardRecords->rowCount(), 45);
        for (const auto &record : shownRecords(form.get()))
            QVERIFY(record.IsCopy);
        QCOMPARE(form->lblCount->text(), QString("共 45 条发卡记录，其中写卡失败 1 条"));
    }

    void loadingStopsAtItsLimitAndSaysSo() {
        db_->Generate(450, fixture::Now(), 1.0, 7);
        auto form = openForm();
        // The window has already searched without this limit, so another search is started to load
        // under it.
        form->CardRecords->SetMaxRowsForTesting(250);
        QTest::mouseClick(form->btnSearch, Qt::LeftButton);
        QVERIFY(ProcessEventsUntil([&] {
            form->grdCardRecords->scrollToBottom();
            return idle(form.get()) && form->CardRecords->rowCount() == 250;
        }));
        // That nothing more arrives cannot be awaited as an event. Twenty further scrolls with 5
        // ms each give a page requested by mistake about 100 ms to show up.
        for (int i = 0; i < 20; ++i) {
            form->grdCardRecords->scrollToBottom();
            QTest::qWait(5);
        }
        QCOMPARE(form->CardRecords->rowCount(), 250);
        QVERIFY(form->CardRecords->Capped());
        // The view asks this before it fetches, so false is what keeps scrolling from loading
        // more.
        QVERIFY(!form->CardRecords->canFetchMore(QModelIndex()));
        // The total stays 450; the added clause tells the operator that only the newest 250 are
        // listed.
        QCOMPARE(form->lblCount->text(), QString("共 450 条发卡记录，其中写卡失败 5 条；表中只列出最新的 250 "
                                                 "条，请缩小查询范围，或导出全部"));
    }

    void theRoomsTabShowsEachRoomAndItsLastCheckIn() {
        // Stored out of order on purpose for the checks below: the table has 0101 first and 0201
        // last.
        for (const char *room : {"0102", "0101", "0201"})
            store_->UpdateLastCheckInTime(room, EncodeDateTime(2026, 3, 18, 13, 30));
        // A second time for the same room replaces the first: there are still 3 rows, and 0101
        // shows 13:45 instead of 13:30.
        store_->UpdateLastCheckInTime("0101", EncodeDateTime(2026, 3, 18, 13, 45));
        auto form = openForm();
        form->pgcRecords->setCurrentIndex(1);
        // idle() does not look at the rooms, so they need a wait of their own, here and after the
        // search below.
        QVERIFY(ProcessEventsUntil([&] { return form->Rooms->Complete(); }));
        QCOMPARE(form->Rooms->rowCount(), 3);
        QCOMPARE(form->Rooms->headerData(0, Qt::Horizontal).toString(), QString("房间"));
        // One name for the start time in both tabs.
        QCOMPARE(form->Rooms->headerData(1, Qt::Horizontal).toString(), QString("卡开始时间"));
        QCOMPARE(
            form->CardRecords->headerData(card_record_columns::LastCheckInTime, Qt::Horizontal).toString(),
            QString("卡开始时间"));
        QCOMPARE(cell(form->Rooms, 0, 0), QString("0101"));
        QCOMPARE(cell(form->Rooms, 0, 1), QString("2026-03-18 13:45:00"));
        QCOMPARE(cell(form->Rooms, 2, 0), QString("0201"));

        // The room number field filters this tab too: 01* matches 0101 and 0102 but not 0201.
        search(form.get(), fixture::FilterCase{.Name = "rooms", .RoomNo = "01*"});
        QVERIFY(ProcessEventsUntil([&] { return form->Rooms->Complete(); }));
        QCOMPARE(form->Rooms->rowCount(), 2);
    }

    void theExportReadsBackAsTheSearchFoundIt() {
        globals_->ObserveBoxes();
        fixture::AddRecords(*store_);
        auto form = openForm();
        const std::string path = globals_->File("发卡记录.csv");
        QString suggested;
        // Stands in for the file dialog, notes the name offered and answers with the path of the
        // test. Both are captured by reference, so the chooser is valid only while this test runs.
        TCardRecordForm::SetExportFileChooserForTesting([&](QWidget *, const QString &offered) {
            suggested = offered;
            return QString::fromStdString(path);
        });
        form->btnExport->click();
        // Date and time in the name come from the fixed clock, 18 March 2026 at 14:00.
        QVERIFY(suggested.endsWith("发卡记录-20260318-1400.csv"));
        QCOMPARE(globals_->Boxes.size(), std::size_t{1});
        QCOMPARE(globals_->Boxes[0].Text, "已导出 14 条发卡记录到 " + path);
        QVERIFY(globals_->Boxes[0].Kind == message_box::Icon::Information);

        const std::string bytes = ReadFileBytes(path);
        // The file begins with the UTF-8 byte order mark. It is cut off before parsing, or it
        // would become part of the first caption.
        QCOMPARE(bytes.substr(0, 3), std::string("\xEF\xBB\xBF"));
        const auto rows = ReadCsv(std::string_view(bytes).substr(3));
        // The header and 14 records. Record n of the table is therefore rows[n + 1]: p, row 12 in
        // the window, is rows[13] here.
        QCOMPARE(rows.size(), std::size_t{15});
        QCOMPARE(rows[0][0], std::string("操作时间"));
        QCOMPARE(rows[0][7], std::string("卡开始时间"));
        QCOMPARE(rows[13][2], std::string("-2023406815"));
        QCOMPARE(rows[2][3], std::string("Line\nBreak"));
        QCOMPARE(rows[7][3], std::string("\"Doc\" Smith"));
        QCOMPARE(rows[8][3], std::string("O'Brien, Pat"));
        // This is h, row 9 in the window. The file holds the bare values: card number 0 without
        // the failure text, and an empty identifier instead of the test window mark.
        QCOMPARE(rows[10], (std::vector<std::string>{"2026-03-16 08:01:00", "000101", "0", "Test",
                                                     "2026-03-16 07:31:00", "2026-03-17 07:31:00", "是",
                                                     "2026-03-16 07:31:00", ""}));

        // The search as it stands in the fields, not as it was last run.
        form->chkFailedOnly->setChecked(true);
        // The box was ticked but no search was run. Three rows come back: the header and the two
        // failed writes, c and h.
        form->btnExport->click();
        QCOMPARE(ReadCsv(std::string_view(ReadFileBytes(path)).substr(3)).size(), std::size_t{3});

        // No file chosen: nothing written, nothing shown.
        WriteFileBytes(path, "kept");
        TCardRecordForm::SetExportFileChooserForTesting([](QWidget *, const QString &) { return QString(); });
        form->btnExport->click();
        QCOMPARE(ReadFileBytes(path), std::string("kept"));
        // Still the two boxes of the two finished exports; the cancelled one added none.
        QCOMPARE(globals_->Boxes.size(), std::size_t{2});

        // A place that cannot be written: the standard error box; the file is not half made.
        TCardRecordForm::SetExportFileChooserForTesting([&](QWidget *, const QString &) {
            // The directory does not exist, so opening the file fails even for root, whom
            // permission bits would not stop.
            return QString::fromStdString(globals_->File("no/such/dir/x.csv"));
        });
        form->btnExport->click();
        QCOMPARE(globals_->Boxes.size(), std::size_t{3});
        QCOMPARE(globals_->Boxes[2].Caption, std::string("VornixQuelta门锁接口"));
        QVERIFY(globals_->Boxes[2].Text.rfind("无法写入文件 ", 0) == 0);
        QVERIFY(form->isVisible());
    }

    void aCardRequestIsAnsweredWhileASearchRuns() {
        // A million records, ten years of a busy hotel.
        db_->Generate(1'000'000, fixture::Now(), 315.0);
        auto device = std::make_shared<RecordingDoorlock>();
        device->CardNo = 777001;
        SetDoorlock(device);
        MainForm = new TMainForm;

        auto form = openForm();
        // A guest nobody has, over all the years: the search reads every record.
        fixture::FilterCase nobody{
            .Name = "nobody", .GuestName = "nobody has this name", .From = EncodeDateTime(2010, 1, 1)};
        // Filled in by hand because search() waits until the window is idle, and the request has
        // to go out before that.
        form->edtGuestName->setText(QString::fromUtf8(nobody.GuestName));
        form->dtpFrom->setDateTime(qt(*nobody.From));
        QTest::mouseClick(form->btnSearch, Qt::LeftButton);
        // Makes sure that the search is still running when the request is sent; otherwise the
        // comparison of times below would prove nothing.
        QVERIFY(form->Counting());

        IssueRequest request;
        request.RegisterId = "R-during-search";
        const auto sent = std::chrono::steady_clock::now();
        // Exchange() waits for the response, so it gets its own thread while this one goes on
        // processing the window's events.
        auto answer = std::async(std::launch::async, [&] { return Exchange(port_, request.Xml()); });
        // Both start at the clock's zero, which stands for "not yet" in the condition below.
        std::chrono::steady_clock::time_point answered, searched;
        QVERIFY(ProcessEventsUntil(
            [&] {
                const auto now = std::chrono::steady_clock::now();
                // A wait of 0 s only looks whether the answer is there, without holding up the
                // event loop. Each time is noted once, on the first pass that sees it.
                if (answered == decltype(answered){} && answer.wait_for(0s) == std::future_status::ready)
                    answered = now;
                if (searched == decltype(searched){} && idle(form.get()))
                    searched = now;
                return answered != decltype(answered){} && searched != decltype(searched){};
            },
            120s));
        const auto response = answer.get();
        QCOMPARE(ResponseField(response, "ResultCode"), std::string("200"));
        QCOMPARE(ResponseField(response, "CardNo"), std::string("777001"));
        // Answered while the search still ran, not after it.
        const QString timing =
            QString("answer after %1 ms, search done after %2 ms")
                .arg(std::chrono::duration_cast<std::chrono::milliseconds>(answered - sent).count())
                .arg(std::chrono::duration_cast<std::chrono::milliseconds>(searched - sent).count());
        qInfo("%s", qPrintable(timing));
        // Strictly less: if one pass saw both, they would share the same time and the test would
        // fail. It passes only when the answer was seen in an earlier pass.
        QVERIFY2(answered < searched, qPrintable(timing));
        QCOMPARE(form->lblCount->text(), QString("共 0 条发卡记录，其中写卡失败 0 条"));

        // The card's record was stored meanwhile, and the next search finds it.
        search(form.get(), fixture::FilterCase{.Name = "that card", .RegisterId = "R-during-search"});
        QCOMPARE(form->CardRecords->rowCount(), 1);
        QCOMPARE(form->CardRecords->Record(0).CardNo, std::string("777001"));
    }

    void aStoreThatCannotBeReachedShowsItsErrorInTheWindow() {
        globals_->ObserveBoxes();
        auto unreachable = std::make_shared<TDoorlockRecordManager>();
#ifdef DOORLOCK_RECORDS_ON_POSTGRESQL
        // A port nothing listens on, so the connection is refused.
        unreachable->PostgreSql =
            "host=127.0.0.1 port=" + std::to_string(FreeLoopbackPort()) + " dbname=doorlock";
        const QString expected = "无法读取发卡记录：Cannot connect to PostgreSQL: ";
#else
        // SQLite creates a missing file but not a missing directory, so opening it fails.
        unreachable->DatabaseFile = globals_->File("gone/Client.mdb");
        const QString expected =
            QString::fromStdString("无法读取发卡记录：Cannot open database \"" +
                                   globals_->File("gone/Client.mdb") + "\": unable to open database file");
#endif
        SetDoorlockRecordManager(unreachable);
        auto form = openForm();
        QVERIFY(form->lblMessage->isVisible());
        QVERIFY2(form->lblMessage->text().startsWith(expected), qPrintable(form->lblMessage->text()));
        QCOMPARE(form->CardRecords->rowCount(), 0);
        // Left empty rather than showing 0, so that a failed search does not look like one that
        // found nothing.
        QCOMPARE(form->lblCount->text(), QString());
        // The error appears only in the window; a message box would be collected here.
        QVERIFY(globals_->Boxes.empty());

        // Searching again says the same; the window stays open.
        QTest::mouseClick(form->btnSearch, Qt::LeftButton);
        QVERIFY(ProcessEventsUntil([&] { return idle(form.get()); }));
        QVERIFY(form->lblMessage->text().startsWith(expected));
        QVERIFY(globals_->Boxes.empty());
        QVERIFY(form->isVisible());

        // Once the store is there again, the next search reads it.
        SetDoorlockRecordManager(store_);
        fixture::AddRecords(*store_);
        // A second window is opened, and it is the first search of this one that is checked.
        auto again = openForm();
        QVERIFY(again->lblMessage->isHidden());
        QCOMPARE(again->CardRecords->rowCount(), 14);
    }

    void aStoreWithoutTheIndexesIsNamedAndTheyAreAdded() {
        globals_->ObserveBoxes();
        // Dropped before the window opens, because the window looks for the indexes as part of its
        // opening work, which idle() waits for.
        db_->Exec("drop index IX_IssueCardRecord_OpratingTime; drop index IX_IssueCardRecord_RoomNo");
        fixture::AddRecords(*store_);
        auto form = openForm();
        QVERIFY(form->pnlIndexes->isVisible());
        QVERIFY(form->lblIndexes->text().startsWith("记录库缺少发卡记录的索引"));
        // The same rows in the same order as with the indexes: their absence affects speed, not
        // the result.
        QCOMPARE(QString::fromStdString(fixture::Labels(shownRecords(form.get()))),
                 QString("l k d c b a f e m h g i p n"));

        // A progress window while they are added.
        QStringList steps;
        QTimer watch;
        // The click below returns only when the work is done, so the progress window has to be
        // observed from a timer that fires meanwhile. A text is noted only when it differs from
        // the last one.
        connect(&watch, &QTimer::timeout, [&] {
            if (auto *progress = form->findChild<QProgressDialog *>("IndexProgress"))
                if (steps.isEmpty() || steps.back() != progress->labelText())
                    steps << progress->labelText();
        });
        watch.start(1);
        QTest::mouseClick(form->btnAddIndexes, Qt::LeftButton);
        watch.stop();
        QCOMPARE(globals_->Boxes.size(), std::size_t{1});
        QCOMPARE(globals_->Boxes[0].Text, std::string("索引已添加，查询不必再读遍全部记录"));
        QVERIFY(globals_->Boxes[0].Kind == message_box::Icon::Information);
        // (The steps themselves are the store's: see the readers' tests.)
        QVERIFY(!steps.isEmpty());
        // Each text seen has to name the adding of indexes. The check for an empty list comes
        // first because 0 == 0 would pass here.
        QVERIFY2(steps.filter("正在添加索引").size() == steps.size(), qPrintable(steps.join(" | ")));
        QVERIFY(ProcessEventsUntil([&] { return idle(form.get()); }));
        QVERIFY(form->pnlIndexes->isHidden());
        // Asks the database itself, since a hidden panel alone does not prove that the indexes
        // exist.
        QVERIFY(!db_->Reader()->IndexesMissing());
        QCOMPARE(QString::fromStdString(fixture::Labels(shownRecords(form.get()))),
                 QString("l k d c b a f e m h g i p n"));

        // A window opened afterwards has nothing to say about them.
        auto again = openForm();
        QVERIFY(again->pnlIndexes->isHidden());
    }

    void whenRecordsAreOffTheWindowSaysWhereToSwitchThemOn() {
        // init() has already set up with recording on, so this replaces settings, database and
        // store with a fresh set where SaveDoorlockRecord is 0. A missing server needs no check
        // here, as init() has skipped the test by then.
        setUp(false);
        auto form = openForm();
        QVERIFY(form->lblNotRecording->isVisible());
        QCOMPARE(form->lblNotRecording->text(),
                 QString("新发的卡现在不作记录：Option.ini 的 [DoorlockOption] 节中 SaveDoorlockRecord 为 0。"
                         "要记录，请先退出本程序，把它改为 SaveDoorlockRecord=1，再启动程序。"));
        // What was recorded before is still shown.
        QVERIFY(form->lblMessage->isHidden());
    }
};

// Supplies main() with a QApplication. The moc file is included after it because the Q_OBJECT
// class is defined in this .cpp and not in a header.
QTEST_MAIN(CardRecordFormTest)
#include "CardRecordFormTest.moc"
