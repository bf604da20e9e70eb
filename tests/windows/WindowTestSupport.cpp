/*
 * Supplies window tests with temporary program globals, scripted handling of modal dialogs, a
 * record of wait cursor events and a door lock device that only records its calls. WindowGlobals
 * comes first, since it creates the settings objects that forms and WaitCursorWatch use, and its
 * destructor takes the globals down again. A ModalScript is started before the call that blocks,
 * because it works through timers inside the dialog's own event loop. RecordingDoorlock and
 * WaitCursorWatch are used from more than one thread, so their records are guarded by a mutex and
 * handed out as copies.
 */
#include "WindowTestSupport.h"

#include <future>
#include <stdexcept>
#include <thread>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QGuiApplication>

#include <sqlite3.h>

#include "DateTimeUtil.h"
#include "DoorlockRecordManagerUnit.h"
#include "Globals.h"
#include "LogFileUnit.h"
#include "MainFormUnit.h"
#include "OptionUnit.h"
#include "SysOptionUnit.h"
#include "WaitCursor.h"

WindowGlobals::WindowGlobals(const std::string &optionIni) {
    // Empty settings write no file, so Load then runs without one from here. Otherwise the file
    // has to be there before the two Load calls below.
    if (!optionIni.empty())
        WriteFileBytes(IniPath(), optionIni);
    Option = new TOption(IniPath());
    SysOption = new TSysOption(IniPath());
    Option->Load();
    SysOption->Load();
    SetLogFile(std::make_shared<TLogFile>(File("20260101.LOG")));
    KeepConnection = false;
}

// The main form is deleted first, while the settings and services it may use still exist. The
// observer goes too, as it holds a pointer to this object, and the two settings objects are
// deleted last.
WindowGlobals::~WindowGlobals() {
    delete MainForm;
    MainForm = nullptr;
    message_box::SetObserverForTesting({});
    SetClockForTesting({});
    SetDoorlock(nullptr);
    SetDoorlockRecordManager(nullptr);
    SetServiceStatus(nullptr);
    SetLogFile(nullptr);
    delete Option;
    delete SysOption;
    Option = nullptr;
    SysOption = nullptr;
    KeepConnection = false;
}

// The observer captures this, which is why the destructor removes it.
void WindowGlobals::ObserveBoxes() {
    message_box::SetObserverForTesting([this](const message_box::ShownBox &box) { Boxes.push_back(box); });
}

namespace {

struct Database {
    explicit Database(const std::string &path, int flags) {
        // SQLite usually hands out a handle even when opening fails, and it must be closed. It is
        // done here because the destructor does not run for an object whose constructor throws.
        if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            throw std::runtime_error("cannot open " + path);
        }
        // Waits up to 5 seconds for a lock held by another connection, such as that of the record
        // store, instead of failing at once.
        sqlite3_busy_timeout(db, 5000);
    }
    ~Database() { sqlite3_close(db); }
    sqlite3 *db = nullptr;
};

} // namespace

// The inner block closes the connection that applied the schema before the store opens the same
// file. The store is then both set as the global one and returned, so the test shares ownership.
std::shared_ptr<TDoorlockRecordManager> WindowGlobals::OpenRecordStore() {
    {
        Database database(File("Client.mdb"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        if (sqlite3_exec(database.db, ClientSchema().c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("schema not applied");
    }
    auto store = std::make_shared<TDoorlockRecordManager>();
    store->DatabaseFile = File("Client.mdb");
    store->Open();
    SetDoorlockRecordManager(store);
    return store;
}

// Opens the file read-only, so it must exist already and a query cannot change it. Values come
// back as text, with "<null>" for NULL, so that NULL and an empty string can be told apart.
std::vector<std::vector<std::string>> WindowGlobals::Rows(const std::string &sql) const {
    Database database(File("Client.mdb"), SQLITE_OPEN_READONLY);
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(database.db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(database.db));
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            // SQLite owns this text and may reuse it at the next step, so it is copied into the
            // row.
            const auto *text = sqlite3_column_text(statement, i);
            row.emplace_back(text ? reinterpret_cast<const char *>(text) : "<null>");
        }
        rows.push_back(std::move(row));
    }
    // The statement must be finalized before the Database destructor closes the connection, which
    // SQLite refuses while statements are open.
    sqlite3_finalize(statement);
    return rows;
}

// moreLines lands inside [SysOption] unless it begins with a section header of its own, and it has
// to bring its own line ends.
std::string SettingsWith(const std::string &password, std::uint16_t port, const std::string &moreLines) {
    return "[SysOption]\r\nPassword=" + password + "\r\nDoorlockPortNo=" + std::to_string(port) + "\r\n" +
           moreLines;
}

ModalScript::ModalScript(std::chrono::milliseconds deadline) : wait_(deadline) {}

ModalScript::~ModalScript() = default;

// seen is filled in before the click, because the click closes the box. It must outlive the
// script's run. A box without an Ok button gets its first button pressed.
ModalScript &ModalScript::ThenBox(SeenBox *seen) {
    return Then<QMessageBox>([seen](QMessageBox *box) {
        *seen = {box->windowTitle(), box->text(), box->icon(), static_cast<int>(box->buttons().size())};
        QAbstractButton *ok = box->button(QMessageBox::Ok);
        (ok ? ok : box->buttons().value(0))->click();
    });
}

// The time allowed counts from here, not from construction. The first poll waits for an event loop
// to run, normally that of the dialog opened by the next call.
void ModalScript::Start() {
    deadline_ = std::chrono::steady_clock::now() + wait_;
    QTimer::singleShot(0, this, [this] { poll(); });
}

void ModalScript::poll() {
    if (Finished())
        return;
    // Rejecting the visible dialogs lets their blocking calls return, so a script that got stuck
    // ends in a failed check and not in a hanging test.
    if (std::chrono::steady_clock::now() > deadline_) {
        timedOut_ = true;
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<QDialog *>(widget); dialog && dialog->isVisible())
                dialog->reject();
        return;
    }
    // A fresh single shot each time: a step's action may block in a nested event loop, and Qt never
    // fires a timer again while its own slot is still running.
    QTimer::singleShot(5, this, [this] { poll(); });
    QWidget *active = QApplication::activeModalWidget();
    if (active == nullptr || !active->isVisible() || !steps_[next_].matches(active))
        return;
    // A step that waits (for its window to be exposed, say) lets this poll run again: the window
    // it is still acting on is not yet the next step's, even while it stays the active one.
    for (const QPointer<QWidget> &busy : busy_)
        if (busy == active)
            return;
    // next_ moves on before the step runs, so a poll nested inside it looks for the following step
    // and does not repeat this one. Nested steps finish in reverse order, which is why pop_back
    // removes the right window.
    const Step step = steps_[next_++];
    busy_.emplace_back(active);
    step.run(active);
    busy_.pop_back();
}

// A second thread holds the settings lock until the wait cursor has been shown, or for 10 seconds
// at most, so code that needs the settings must wait meanwhile. SysOption has to exist before this
// object is built.
WaitCursorWatch::WaitCursorWatch() {
    TWaitCursor::SetObserverForTesting([this](bool shown) {
        const QCursor *cursor = QGuiApplication::overrideCursor();
        if (shown) {
            // note() locks mutex_ itself, so it is called before the lock is taken here. That also
            // puts "wait cursor" ahead of "settings let go" in the list.
            note(cursor && cursor->shape() == Qt::WaitCursor ? "wait cursor" : "wrong cursor");
            std::lock_guard lock(mutex_);
            cursorShown_ = true;
            shown_.notify_all();
        } else {
            note(cursor ? "cursor still overridden" : "cursor back");
        }
    });
    message_box::SetObserverForTesting([this](const message_box::ShownBox &box) {
        note(QString::fromStdString("box " + box.Text) +
             (QGuiApplication::overrideCursor() ? " under an overridden cursor" : ""));
    });
    std::promise<void> locked;
    holder_ = std::thread([this, &locked] {
        std::unique_lock settings(SysOption->Lock);
        locked.set_value();
        {
            std::unique_lock lock(mutex_);
            shown_.wait_for(lock, std::chrono::seconds(10), [this] { return cursorShown_; });
        }
        // Noted while the settings lock is still held, so the event is listed before a thread
        // waiting for that lock can go on.
        note("settings let go");
    });
    // The constructor returns only once the other thread owns the lock, so the code under test
    // cannot get there first.
    locked.get_future().wait();
}

WaitCursorWatch::~WaitCursorWatch() {
    // The thread uses this object's members and must end before they are destroyed.
    if (holder_.joinable())
        holder_.join();
    TWaitCursor::SetObserverForTesting({});
    message_box::SetObserverForTesting({});
}

QStringList WaitCursorWatch::Events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void WaitCursorWatch::note(const QString &event) {
    std::lock_guard lock(mutex_);
    events_ << event;
}

// The focus chain is a ring, so the walk ends on coming back to the window, which is itself left
// out. Widgets that are disabled, unnamed or not reachable by Tab are skipped.
QStringList TabOrder(QWidget *window) {
    QStringList names;
    for (QWidget *widget = window->nextInFocusChain(); widget != window;
         widget = widget->nextInFocusChain()) {
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() && !widget->objectName().isEmpty())
            names << widget->objectName();
    }
    return names;
}

// Equal minimum, maximum and current sizes mean the window cannot be resized.
bool HasFixedDialogFrame(QWidget *window, QSize clientArea) {
    const Qt::WindowFlags flags = window->windowFlags();
    return window->size() == clientArea && window->minimumSize() == clientArea &&
           window->maximumSize() == clientArea && !(flags & Qt::WindowMinimizeButtonHint) &&
           !(flags & Qt::WindowMaximizeButtonHint) && (flags & Qt::WindowCloseButtonHint);
}

// The condition is tested before the deadline, so one that already holds returns true without
// handling events.
bool ProcessEventsUntil(const std::function<bool()> &condition, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void RecordingDoorlock::note(const char *call) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(call);
}

// note() has released the mutex before the dialog opens, so the call list stays readable while it
// blocks.
void RecordingDoorlock::ShowOptionDialog() {
    note("ShowOptionDialog");
    if (OptionDialog)
        OptionDialog();
}

bool RecordingDoorlock::OpenPort() {
    note("OpenPort");
    return true;
}

void RecordingDoorlock::Beep() {
    note("Beep");
}

bool RecordingDoorlock::ClosePort() {
    note("ClosePort");
    return true;
}

// The call is recorded first, so a write that later throws or fails is listed too. Then come the
// hold, DuringWrite, the exception and the result, in that order; cardNo is changed only on
// success.
bool RecordingDoorlock::WriteCard(const std::string &RegisterId, const std::string &RoomBuildingCode,
                                  const std::string &RoomFloorCode, const std::string &RoomNo,
                                  const std::string &GuestName, TDateTime StartDate, TDateTime StartTime,
                                  TDateTime EndDate, TDateTime EndTime, bool IsCopy, std::int64_t &cardNo) {
    {
        std::unique_lock lock(mutex_);
        calls_.emplace_back("WriteCard");
        writes_.push_back({RegisterId, RoomBuildingCode, RoomFloorCode, RoomNo, GuestName, StartDate,
                           StartTime, EndDate, EndTime, IsCopy});
        // True only when the write is about to wait. The wait gives up the mutex, which lets
        // another thread see this through WriteWaiting() and call Release().
        waiting_ = hold_;
        // Bounded, so that a window that blocks its own thread fails the test instead of hanging it.
        released_.wait_for(lock, std::chrono::seconds(20), [this] { return !hold_; });
        waiting_ = false;
    }
    // Runs outside the lock, so the callback may itself call Calls() or Writes().
    if (DuringWrite)
        DuringWrite();
    if (!ThrowOnWrite.empty())
        throw std::runtime_error(ThrowOnWrite);
    if (WriteResult)
        cardNo = CardNo;
    return WriteResult;
}

bool RecordingDoorlock::ReadCard(std::int64_t &cardNo) {
    note("ReadCard");
    if (!ThrowOnRead.empty())
        throw std::runtime_error(ThrowOnRead);
    if (ReadResult)
        cardNo = CardNo;
    return ReadResult;
}

bool RecordingDoorlock::EraseCard() {
    note("EraseCard");
    return true;
}

// Stays in force for later writes as well, until Release().
void RecordingDoorlock::HoldWrites() {
    std::lock_guard lock(mutex_);
    hold_ = true;
}

void RecordingDoorlock::Release() {
    {
        std::lock_guard lock(mutex_);
        hold_ = false;
    }
    released_.notify_all();
}

bool RecordingDoorlock::WriteWaiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

std::vector<RecordingDoorlock::WriteCall> RecordingDoorlock::Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::vector<std::string> RecordingDoorlock::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}
