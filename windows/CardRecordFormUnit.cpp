/*
 * Runs a dialog that filters card-issuing records, lists records and rooms in two tabs, counts
 * matches, exports them to CSV and can add missing indexes. A search copies the inputs through
 * Filter and gives them to two models sharing the pages_ thread, while the index check and the
 * count go to counts_. Their results return to the window's thread as queued calls, where the
 * search number countSearch_ weeds out those of an older search. Export and index building each
 * start a reader thread of their own and wait for it in a local event loop. Filter text and thrown
 * error texts are GBK, widget text is Unicode.
 */
#include "CardRecordFormUnit.h"

#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <QCheckBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSaveFile>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "CardRecordExport.h"
#include "CardRecordIndexes.h"
#include "CardRecordModel.h"
#include "CardRecordReaderFactory.h"
#include "CsvWriter.h"
#include "DateTimeUtil.h"
#include "DoorlockRecordManagerUnit.h"
#include "FormFonts.h"
#include "GbkText.h"
#include "Globals.h"
#include "GuardedHandler.h"
#include "MainFormUnit.h"
#include "MessageBoxes.h"
#include "RecordReaderThread.h"
#include "RoomRecordModel.h"
#include "SysOptionUnit.h"

namespace {

constexpr double kMinuteEnd = 59.999 / 86400; // the last millisecond of a minute

// Holds the one replaceable chooser for the whole process. It is returned by reference so that
// SetExportFileChooserForTesting can assign to it; while it is empty, chooseExportFile opens the
// normal file dialog.
TCardRecordForm::ExportFileChooser &exportFileChooser() {
    static TCardRecordForm::ExportFileChooser chooser;
    return chooser;
}

QString chooseExportFile(QWidget *parent, const QString &suggested) {
    if (exportFileChooser())
        return exportFileChooser()(parent, suggested);
    return QFileDialog::getSaveFileName(parent, "导出发卡记录", suggested, "CSV 文件 (*.csv)");
}

// Trimming comes first, so an input of spaces alone gives the same empty string as an untouched
// one.
std::string toGbk(const QString &text) {
    return gbk::FromUtf8(text.trimmed().toStdString());
}

// Seconds are dropped, because the date editors work in whole minutes; Filter adds the end of the
// minute back for the upper bound.
QDateTime toQDateTime(TDateTime value) {
    const TDateTimeParts parts = DecodeDateTime(value);
    return QDateTime(QDate(parts.Year, parts.Month, parts.Day), QTime(parts.Hour, parts.Minute));
}

TDateTime toDateTime(const QDateTime &value) {
    const QDate date = value.date();
    const QTime time = value.time();
    return EncodeDateTime(date.year(), date.month(), date.day(), time.hour(), time.minute());
}

// Start-up could not make the record store: there is nothing to read.
class TNoStoreReader : public TCardRecordReader {
public:
    std::vector<TCardRecord> ReadRecords(const TCardRecordFilter &, const TCardRecord *,
                                         std::size_t) override {
        fail();
    }
    std::optional<TCardRecordCount> CountRecords(const TCardRecordFilter &,
                                                 const std::function<bool()> &) override {
        fail();
    }
    std::vector<TRoomRecord> ReadRooms(const TCardRecordFilter &, const TRoomRecord *, std::size_t) override {
        fail();
    }
    // Answering false rather than throwing keeps the index panel hidden; without a store
    // makeIndexes_ stays empty and its button could do nothing.
    bool IndexesMissing() override { return false; }

private:
    // Being noreturn lets the overrides above end without a return value. The text is turned into
    // GBK because showStoreError converts the errors it gets from GBK to UTF-8.
    [[noreturn]] static void fail() { throw std::runtime_error(gbk::FromUtf8("记录库没有建立")); }
};

// The option is read under SysOption's lock, which is released again on return, so the answer is a
// snapshot.
bool recordsAreSaved() {
    std::lock_guard lock(SysOption->Lock);
    return SysOption->SaveDoorlockRecord;
}

QLabel *makeLabel(QWidget *parent, const char *name, const char *caption) {
    auto *label = new QLabel(QString::fromUtf8(caption), parent);
    label->setObjectName(name);
    return label;
}

QLineEdit *makeEdit(QWidget *parent, const char *name, const char *placeholder) {
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setPlaceholderText(QString::fromUtf8(placeholder));
    edit->setClearButtonEnabled(true);
    return edit;
}

QDateTimeEdit *makeDateTime(QWidget *parent, const char *name) {
    auto *edit = new QDateTimeEdit(parent);
    edit->setObjectName(name);
    edit->setDisplayFormat("yyyy-MM-dd HH:mm");
    edit->setCalendarPopup(true);
    return edit;
}

QTableView *makeGrid(QWidget *parent, const char *name) {
    auto *grid = new QTableView(parent);
    grid->setObjectName(name);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setAlternatingRowColors(true);
    grid->setWordWrap(false);
    grid->verticalHeader()->setDefaultSectionSize(20);
    grid->horizontalHeader()->setHighlightSections(false);
    grid->horizontalHeader()->setStretchLastSection(true);
    return grid;
}

} // namespace

void TCardRecordForm::SetExportFileChooserForTesting(ExportFileChooser chooser) {
    // Replaces the chooser for all later exports in the process; an empty one brings the file
    // dialog back.
    exportFileChooser() = std::move(chooser);
}

TCardRecordForm::TCardRecordForm(QWidget *owner) : QDialog(owner) {
    setObjectName("CardRecordForm");
    setWindowTitle("发卡记录");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setFont(FormFont("宋体", 9));
    setSizeGripEnabled(true);
    resize(1040, 600);

    lblNotRecording =
        makeLabel(this, "lblNotRecording",
                  "新发的卡现在不作记录：Option.ini 的 [DoorlockOption] 节中 SaveDoorlockRecord 为 0。"
                  "要记录，请先退出本程序，把它改为 SaveDoorlockRecord=1，再启动程序。");
    lblNotRecording->setWordWrap(true);
    lblNotRecording->setStyleSheet(
        "QLabel { background: #fff4c2; border: 1px solid #d9b400; padding: 4px; }");

    // A store made before the window's indexes: every search reads all its records.
    pnlIndexes = new QWidget(this);
    pnlIndexes->setObjectName("pnlIndexes");
    pnlIndexes->setStyleSheet("QWidget#pnlIndexes { background: #fff4c2; border: 1px solid #d9b400; }");
    lblIndexes =
        makeLabel(pnlIndexes, "lblIndexes",
                  "记录库缺少发卡记录的索引：每次查询都要读遍全部记录，较慢（查询分段进行，不耽误发卡）。"
                  "添加索引后，查询会快得多。");
    lblIndexes->setWordWrap(true);
    btnAddIndexes = new QPushButton("添加索引(&I)...", pnlIndexes);
    btnAddIndexes->setObjectName("btnAddIndexes");
    btnAddIndexes->setAutoDefault(false);
    auto *indexesLayout = new QHBoxLayout(pnlIndexes);
    indexesLayout->setContentsMargins(4, 4, 4, 4);
    indexesLayout->addWidget(lblIndexes, 1);
    indexesLayout->addWidget(btnAddIndexes);
    // Stays hidden until a search's index check reports that indexes are missing.
    pnlIndexes->hide();

    lblRoomNo = makeLabel(this, "lblRoomNo", "房间：");
    edtRoomNo = makeEdit(this, "edtRoomNo", "如 01、0101 或 000101");
    edtRoomNo->setToolTip(
        "房号 01：各楼各层的 01 号房；楼层和房号 0101：各楼 1 层 01 号房；"
        "楼号、楼层、房号 000101：这一间房。以 * 结尾时，查以它开头的房间（如 00* 为 00 号楼）");
    lblCardNo = makeLabel(this, "lblCardNo", "卡号：");
    edtCardNo = makeEdit(this, "edtCardNo", "卡号，0 为写卡失败");
    lblGuestName = makeLabel(this, "lblGuestName", "客人姓名：");
    edtGuestName = makeEdit(this, "edtGuestName", "姓名中的字");
    lblRegisterId = makeLabel(this, "lblRegisterId", "登记号：");
    edtRegisterId = makeEdit(this, "edtRegisterId", "");
    lblFrom = makeLabel(this, "lblFrom", "操作时间：");
    dtpFrom = makeDateTime(this, "dtpFrom");
    lblTo = makeLabel(this, "lblTo", "至");
    dtpTo = makeDateTime(this, "dtpTo");
    chkCopiesOnly = new QCheckBox("只看复制卡", this);
    chkCopiesOnly->setObjectName("chkCopiesOnly");
    chkFailedOnly = new QCheckBox("只看写卡失败", this);
    chkFailedOnly->setObjectName("chkFailedOnly");
    btnSearch = new QPushButton("查询(&S)", this);
    btnSearch->setObjectName("btnSearch");
    // Enter in an input field starts the search. The other buttons have autoDefault switched off,
    // since an auto-default button in a QDialog takes over Enter when it gets the focus.
    btnSearch->setDefault(true);

    pgcRecords = new QTabWidget(this);
    pgcRecords->setObjectName("pgcRecords");
    grdCardRecords = makeGrid(pgcRecords, "grdCardRecords");
    grdRooms = makeGrid(pgcRecords, "grdRooms");
    pgcRecords->addTab(grdCardRecords, "发卡记录");
    pgcRecords->addTab(grdRooms, "房间");

    lblMessage = makeLabel(this, "lblMessage", "");
    lblMessage->setWordWrap(true);
    lblMessage->setStyleSheet("QLabel { color: #b00000; }");
    lblMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblMessage->hide();
    lblCount = makeLabel(this, "lblCount", "");
    btnExport = new QPushButton("导出(&E)...", this);
    btnExport->setObjectName("btnExport");
    btnExport->setAutoDefault(false);
    btnClose = new QPushButton("关闭(&C)", this);
    btnClose->setObjectName("btnClose");
    btnClose->setAutoDefault(false);

    auto *filters = new QGridLayout;
    filters->addWidget(lblRoomNo, 0, 0);
    filters->addWidget(edtRoomNo, 0, 1);
    filters->addWidget(lblCardNo, 0, 2);
    filters->addWidget(edtCardNo, 0, 3);
    filters->addWidget(lblGuestName, 0, 4);
    filters->addWidget(edtGuestName, 0, 5);
    filters->addWidget(lblRegisterId, 0, 6);
    filters->addWidget(edtRegisterId, 0, 7);
    auto *range = new QHBoxLayout;
    range->addWidget(dtpFrom);
    range->addWidget(lblTo);
    range->addWidget(dtpTo);
    range->addStretch();
    filters->addWidget(lblFrom, 1, 0);
    filters->addLayout(range, 1, 1, 1, 3);
    auto *checks = new QHBoxLayout;
    checks->addWidget(chkCopiesOnly);
    checks->addWidget(chkFailedOnly);
    checks->addStretch();
    checks->addWidget(btnSearch);
    filters->addLayout(checks, 1, 4, 1, 4);
    for (int column : {1, 3, 5, 7})
        filters->setColumnStretch(column, 1);

    auto *bottom = new QHBoxLayout;
    bottom->addWidget(lblCount, 1);
    bottom->addWidget(btnExport);
    bottom->addWidget(btnClose);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(lblNotRecording);
    layout->addWidget(pnlIndexes);
    layout->addLayout(filters);
    layout->addWidget(pgcRecords, 1);
    layout->addWidget(lblMessage);
    layout->addLayout(bottom);

    setTabOrder(edtRoomNo, edtCardNo);
    setTabOrder(edtCardNo, edtGuestName);
    setTabOrder(edtGuestName, edtRegisterId);
    setTabOrder(edtRegisterId, dtpFrom);
    setTabOrder(dtpFrom, dtpTo);
    setTabOrder(dtpTo, chkCopiesOnly);
    setTabOrder(chkCopiesOnly, chkFailedOnly);
    setTabOrder(chkFailedOnly, btnSearch);
    setTabOrder(btnSearch, pgcRecords);
    setTabOrder(pgcRecords, grdCardRecords);
    setTabOrder(grdCardRecords, btnExport);
    setTabOrder(btnExport, btnClose);

    if (const auto store = GetDoorlockRecordManager()) {
        // The closure keeps its own copies of both values, so it can be called long after the
        // local store pointer is gone: for the two threads below and again for each export or
        // index run.
        makeReader_ = [file = store->DatabaseFile, postgreSql = store->PostgreSql] {
            return MakeCardRecordReader(file, postgreSql);
        };
        makeIndexes_ = [file = store->DatabaseFile, postgreSql = store->PostgreSql] {
            return MakeCardRecordIndexes(file, postgreSql);
        };
    } else
        makeReader_ = [] { return std::make_unique<TNoStoreReader>(); };
    // Two threads, each with the same reader factory, so that a long count does not hold up the
    // pages of the tables. They must exist before the models, which take a reference to pages_.
    pages_ = std::make_unique<TRecordReaderThread>(makeReader_);
    counts_ = std::make_unique<TRecordReaderThread>(makeReader_);

    CardRecords = new TCardRecordModel(*pages_, this);
    CardRecords->setObjectName("CardRecords");
    CardRecords->OnError = [this](const std::string &error) { showStoreError(error); };
    // A page that arrives clears an earlier error. The count line is rewritten too, because Capped
    // and rowCount may have changed with the page.
    CardRecords->OnPage = [this] {
        lblMessage->hide();
        showCount();
    };
    grdCardRecords->setModel(CardRecords);
    Rooms = new TRoomRecordModel(*pages_, this);
    Rooms->setObjectName("Rooms");
    Rooms->OnError = [this](const std::string &error) { showStoreError(error); };
    grdRooms->setModel(Rooms);

    // Widths can be set only after setModel: without a model the header has no columns to resize.
    const int widths[] = {128, 72, 100, 120, 128, 128, 48, 128, 110};
    for (int column = 0; column < static_cast<int>(std::size(widths)); ++column)
        grdCardRecords->setColumnWidth(column, widths[column]);
    grdRooms->setColumnWidth(0, 120);
    grdRooms->setColumnWidth(1, 160);

    // The handlers report failure by throwing, and Qt does not support exceptions escaping from a
    // slot into its event loop, so each handler runs inside RunGuarded.
    connect(btnSearch, &QPushButton::clicked, this,
            [this] { RunGuarded(this, [this] { btnSearchClick(); }); });
    connect(btnExport, &QPushButton::clicked, this,
            [this] { RunGuarded(this, [this] { btnExportClick(); }); });
    connect(btnAddIndexes, &QPushButton::clicked, this,
            [this] { RunGuarded(this, [this] { btnAddIndexesClick(); }); });
    connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);

    // Also starts the first search, so the threads, models and callbacks must all be in place by
    // now.
    RunGuarded(this, [this] { FormCreate(); });
}

TCardRecordForm::~TCardRecordForm() {
    // The threads go first: nothing of theirs may reach the models once those are gone.
    ++countSearch_;
    // The number raised above makes the stop callback of a running count return true, so the count
    // can give up early instead of holding up the closing of the window.
    counts_.reset();
    pages_.reset();
}

void TCardRecordForm::FormCreate() {
    lblNotRecording->setVisible(!recordsAreSaved());
    // The last 7 days: today and the six before it.
    const TDateTime today = static_cast<TDateTime>(static_cast<std::int64_t>(Now()));
    // The cast above cuts off the time of day, so today is midnight and this is midnight six days
    // earlier.
    dtpFrom->setDateTime(toQDateTime(today - 6));
    // 1439 of the day's 1440 minutes gives 23:59. Filter adds 59.999 seconds, so the range runs to
    // 23:59:59.999 today.
    dtpTo->setDateTime(toQDateTime(today + 1439.0 / 1440));
    btnSearchClick();
}

// Reads widgets, so it belongs on the window's thread; the reader threads get the finished filter
// as a copy.
TCardRecordFilter TCardRecordForm::Filter() const {
    TCardRecordFilter filter;
    filter.RoomNo = toGbk(edtRoomNo->text());
    filter.CardNo = toGbk(edtCardNo->text());
    filter.GuestName = toGbk(edtGuestName->text());
    filter.RegisterId = toGbk(edtRegisterId->text());
    filter.From = toDateTime(dtpFrom->dateTime());
    // The editor cannot show seconds: an end of 10:30 becomes 10:30:59.999, otherwise records from
    // the rest of that minute would lie past the bound.
    filter.To = toDateTime(dtpTo->dateTime()) + kMinuteEnd;
    filter.CopiesOnly = chkCopiesOnly->isChecked();
    filter.FailedOnly = chkFailedOnly->isChecked();
    return filter;
}

void TCardRecordForm::btnSearchClick() {
    const TCardRecordFilter filter = Filter();
    // Page requests still waiting belong to the previous search and would only delay the new one.
    pages_->DropPending();
    lblMessage->hide();
    CardRecords->Search(filter);
    Rooms->Search(filter);

    // The new number makes everything still under way for earlier searches stale. Both jobs below
    // carry it by value and compare it before they touch the window.
    const unsigned search = ++countSearch_;
    counting_ = true;
    counted_ = false;
    showCount();
    counts_->DropPending();
    checkingIndexes_ = true;
    // Posted ahead of the count so that the warning about missing indexes need not wait for a
    // count that may be slow for that very reason.
    counts_->Post([this, search](TCardRecordReader &reader) {
        bool missing = false;
        try {
            missing = reader.IndexesMissing();
        } catch (const std::exception &) {
            // The search's own error says it.
        }
        // This job runs on the reader thread, where widgets must not be touched, so the result is
        // queued to the window's thread. With the form as context object, Qt discards the call if
        // the form is destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this, search, missing] {
                // If search 5 finishes after a click has started search 6, its answer is ignored
                // and the panel is left to search 6.
                if (search != countSearch_)
                    return;
                checkingIndexes_ = false;
                pnlIndexes->setVisible(missing);
            },
            Qt::QueuedConnection);
    });
    counts_->Post([this, search, filter](TCardRecordReader &reader) {
        std::optional<TCardRecordCount> count;
        std::string error;
        try {
            // The callback turns true as soon as a newer search or the destructor has raised
            // countSearch_, which lets the count stop midway.
            count = reader.CountRecords(filter, [this, search] { return countSearch_ != search; });
        } catch (const std::exception &e) {
            error = e.what();
        }
        // Neither a count nor an error means that the count was given up. Nothing is posted, as
        // the count line now belongs to a newer search or the window is closing.
        if (!count && error.empty())
            return;
        QMetaObject::invokeMethod(
            this,
            [this, search, count, error] {
                if (search != countSearch_)
                    return;
                // Cleared for success and failure alike. After a failure counted_ is still false,
                // so showCount leaves out the totals rather than show those of an earlier search.
                counting_ = false;
                if (count) {
                    counted_ = true;
                    count_ = *count;
                } else {
                    showStoreError(error);
                }
                showCount();
            },
            Qt::QueuedConnection);
    });
}

// Expects GBK text. The message remains until a page arrives or a new search starts.
void TCardRecordForm::showStoreError(const std::string &error) {
    lblMessage->setText("无法读取发卡记录：" + QString::fromStdString(gbk::ToUtf8(error)));
    lblMessage->show();
}

// Called both when a count changes state and when a page arrives, in either order, so it builds
// the line afresh from the current fields. The note about a capped table can therefore appear
// while counting is still going on.
void TCardRecordForm::showCount() {
    QString text;
    if (counting_)
        text = "正在统计…";
    else if (counted_)
        text = QString("共 %1 条发卡记录，其中写卡失败 %2 条").arg(count_.Total).arg(count_.Failed);
    if (CardRecords->Capped())
        text += QString("；表中只列出最新的 %1 条，请缩小查询范围，或导出全部").arg(CardRecords->rowCount());
    lblCount->setText(text);
}

void TCardRecordForm::btnExportClick() {
    // Taken from the inputs as they stand at the click, which need not match the last search.
    const TCardRecordFilter filter = Filter();
    const QString suggested = QDir::home().filePath(
        QString("发卡记录-%1.csv").arg(QString::fromStdString(FormatDateTime("yyyymmdd-hhnn", Now()))));
    const QString path = chooseExportFile(this, suggested);
    // An empty path means that the user cancelled the file dialog.
    if (path.isEmpty())
        return;

    // Builds the exception without throwing it, so that the throw stays visible at each place of
    // use. The text is made GBK like the other errors thrown here.
    auto fileError = [&path](const QString &reason) {
        return std::runtime_error(gbk::FromUtf8(("无法写入文件 " + path + "：" + reason).toStdString()));
    };
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a cancelled
    // or failed export leaves an existing file of that name as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw fileError(file.errorString());

    // Tells four endings apart: Done false when the loop was left before the job reported, Done
    // alone when cancelled, Error when it failed, and Written with the number of records on
    // success.
    struct Outcome {
        bool Done = false;
        std::optional<std::int64_t> Written;
        std::string Error;
    };
    Outcome outcome;
    // Shared between the two threads while the export runs: the exporter sets written and the
    // timer reads it, the window sets cancelled and the exporter reads it.
    std::atomic<std::int64_t> written{0};
    std::atomic<bool> cancelled{false};
    // A range of 0 to 0 shows a busy bar, as no total is worked out for the export; the label
    // gives the running number instead.
    QProgressDialog progress("正在导出发卡记录…", "取消", 0, 0, this);
    progress.setObjectName("ExportProgress");
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    connect(&progress, &QProgressDialog::canceled, this, [&cancelled] { cancelled = true; });
    QTimer tick;
    connect(&tick, &QTimer::timeout, this,
            [&] { progress.setLabelText(QString("已导出 %1 条…").arg(written.load())); });
    // Polling ten times a second keeps the label current without queueing a call for each progress
    // report.
    tick.start(100);

    QEventLoop loop;
    {
        // The file is written on the export's own thread; this thread leaves it alone meanwhile.
        TRecordReaderThread exporter(makeReader_);
        exporter.Post([&](TCardRecordReader &reader) {
            Outcome result;
            try {
                // Turns a short write into an exception to end the export. Its text is only a
                // marker; the reason shown to the user is taken from the file afterwards.
                TCsvWriter csv([&file](std::string_view bytes) {
                    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
                        static_cast<qint64>(bytes.size()))
                        throw std::runtime_error("write failed");
                });
                // The progress callback returns false once cancelled is set, which asks the export
                // to stop; a result without a number then stands for a cancelled export.
                result.Written = ExportCardRecords(reader, filter, csv, [&](std::int64_t n) {
                    written = n;
                    return !cancelled;
                });
            } catch (const std::exception &error) {
                result.Error = error.what();
            }
            result.Done = true;
            // Outcome is assigned on the window's thread, so it needs no lock. As the call is
            // queued, it is handled only once loop.exec runs, and a very quick export cannot quit
            // the loop before it has started.
            QMetaObject::invokeMethod(
                &loop,
                [&loop, &outcome, result] {
                    outcome = result;
                    loop.quit();
                },
                Qt::QueuedConnection);
        });
        progress.show();
        loop.exec();
        // Left early (the program is being shut down): the export stops at its next page.
        cancelled = true;
    }
    tick.stop();
    progress.hide();

    // Covers both an early exit from the loop and a cancelled export; the user gets no message and
    // the temporary file is dropped.
    if (!outcome.Done || (!outcome.Written && outcome.Error.empty())) {
        file.cancelWriting();
        return;
    }
    if (!outcome.Error.empty()) {
        // Error state and reason are saved before cancelWriting, which changes the file's error
        // state. They decide whether the failure is reported as one of the file or one of the
        // record store.
        const bool writeFailed = file.error() != QFileDevice::NoError;
        const QString reason = file.errorString();
        file.cancelWriting();
        if (writeFailed)
            throw fileError(reason);
        throw std::runtime_error(outcome.Error);
    }
    // Only here does the new file take the place of the target, and this step can fail too, so
    // success is announced after it.
    if (!file.commit())
        throw fileError(file.errorString());
    // Written is sure to hold a number here, since the branches above have dealt with the results
    // that lack one.
    message_box::Show(this,
                      "已导出 " + std::to_string(*outcome.Written) + " 条发卡记录到 " + path.toStdString(),
                      message_box::Icon::Information);
}

void TCardRecordForm::btnAddIndexesClick() {
    // Empty when no record store could be obtained at construction.
    if (!makeIndexes_)
        return;
    struct Outcome {
        bool Done = false;
        std::string Error;
    };
    Outcome outcome;
    // The null cancel text leaves out the cancel button, because this job has no way to be stopped
    // halfway.
    QProgressDialog progress("正在添加索引…", QString(), 0, 0, this);
    progress.setObjectName("IndexProgress");
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    progress.show();

    QEventLoop loop;
    {
        TRecordReaderThread builder(makeReader_);
        // The job ignores the reader it is given and uses the thread only to keep the window
        // responsive; the work is done by the object that makeIndexes creates.
        builder.Post([&, makeIndexes = makeIndexes_](TCardRecordReader &) {
            Outcome result;
            try {
                makeIndexes()->Add([&progress](int done, int total) {
                    // Progress is reported on the worker thread, so the numbers are copied and
                    // queued to the dialog. The first report replaces the busy bar with a real
                    // range: 1 of 3 done sets the range to 0 to 3 and the value to 1.
                    QMetaObject::invokeMethod(
                        &progress,
                        [&progress, done, total] {
                            progress.setRange(0, total);
                            progress.setValue(done);
                            progress.setLabelText(
                                QString("正在添加索引（已完成 "
                                        "%1/%2）…\n添加期间，新发卡的记录可能稍后才写入记录库。")
                                    .arg(done)
                                    .arg(total));
                        },
                        Qt::QueuedConnection);
                });
            } catch (const std::exception &error) {
                result.Error = error.what();
            }
            result.Done = true;
            QMetaObject::invokeMethod(
                &loop,
                [&loop, &outcome, result] {
                    outcome = result;
                    loop.quit();
                },
                Qt::QueuedConnection);
        });
        loop.exec();
    }
    progress.hide();
    // The loop ended before the job reported, so there is neither a success nor an error to show.
    if (!outcome.Done)
        return;
    // Only the prefix is converted, as the error text is taken to be GBK already; converting the
    // joined string would garble it.
    if (!outcome.Error.empty())
        throw std::runtime_error(gbk::FromUtf8("无法添加索引：") + outcome.Error);
    pnlIndexes->hide();
    message_box::Show(this, "索引已添加，查询不必再读遍全部记录", message_box::Icon::Information);
    // Searches again so that the tables and the count are read with the new indexes; this also
    // repeats the index check, which shows the panel again if any are still missing.
    btnSearchClick();
}

// Blocks until the window is closed; the form then goes out of scope and its destructor ends the
// reader threads.
void ShowCardRecordForm() {
    TCardRecordForm form(MainForm);
    form.exec();
}
