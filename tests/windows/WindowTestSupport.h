#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "BaseDoorlockUnit.h"
#include "MessageBoxes.h"
#include "TestSupport.h"

class TDoorlockRecordManager;

// The process-wide objects of the program, as start-up makes them, in a temporary directory:
// Option and SysOption loaded from the given Option.ini, a log. Destroying it tears everything down
// again: the main window, the device, the record store, the log, the clock and the box observer.
class WindowGlobals {
public:
    explicit WindowGlobals(const std::string &optionIni);
    ~WindowGlobals();
    WindowGlobals(const WindowGlobals &) = delete;
    WindowGlobals &operator=(const WindowGlobals &) = delete;

    std::string File(const std::string &name) const { return dir_.File(name); }
    std::string IniPath() const { return File("Option.ini"); }
    std::string IniBytes() const { return ReadFileBytes(IniPath()); }
    std::vector<std::string> LogTexts() const { return SplitLogEntries(ReadFileBytes(File("20260101.LOG"))); }

    // Client.mdb made from records/Client.sql and opened as the record store.
    std::shared_ptr<TDoorlockRecordManager> OpenRecordStore();
    // Rows of a query on Client.mdb, every column as text (NULL as "<null>").
    std::vector<std::vector<std::string>> Rows(const std::string &sql) const;

    // Boxes go to the observer instead of the screen from now on.
    void ObserveBoxes();
    std::vector<message_box::ShownBox> Boxes;

private:
    TempDir dir_;
};

// Option.ini with the given administrator password (clear form) and request port.
std::string SettingsWith(const std::string &password, std::uint16_t port, const std::string &moreLines = "");

// A message box as the operator saw it.
struct SeenBox {
    QString Caption;
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    int Buttons = 0;
};

// Drives modal windows the way an operator would, one step after the other: each step waits until
// a modal window of its kind is the active one, then acts on it. Steps may open further modal
// windows from inside their action (the next step then runs inside that window's loop). When the
// steps are not all done by the deadline, every open dialog is rejected so that the test ends.
class ModalScript : public QObject {
public:
    explicit ModalScript(std::chrono::milliseconds deadline = std::chrono::seconds(30));
    ~ModalScript() override;

    template <typename T> ModalScript &Then(std::function<void(T *)> action) {
        steps_.push_back({[](QWidget *w) { return qobject_cast<T *>(w) != nullptr; },
                          [action](QWidget *w) { action(qobject_cast<T *>(w)); }});
        return *this;
    }
    // Records the next message box and presses its OK button.
    ModalScript &ThenBox(SeenBox *seen);

    // Starts watching; the steps run from whatever event loop is running.
    void Start();
    bool Finished() const { return next_ == steps_.size(); }
    bool TimedOut() const { return timedOut_; }

private:
    struct Step {
        std::function<bool(QWidget *)> matches;
        std::function<void(QWidget *)> run;
    };
    void poll();

    std::vector<Step> steps_;
    std::size_t next_ = 0;
    std::vector<QPointer<QWidget>> busy_; // windows that running steps act on, innermost last
    QTimer timer_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds wait_;
    bool timedOut_ = false;
};

// Watches the wait cursor around a password check or save on the window thread. From its making
// until the wait cursor comes up (at most 10 s), another thread holds SysOption's lock, which every
// check and save takes: none of them can finish before. Notes, in order: the wait cursor shown,
// the lock let go, the cursor back, and each message box (instead of showing it).
class WaitCursorWatch {
public:
    WaitCursorWatch();
    ~WaitCursorWatch();
    WaitCursorWatch(const WaitCursorWatch &) = delete;
    WaitCursorWatch &operator=(const WaitCursorWatch &) = delete;

    QStringList Events() const;

private:
    void note(const QString &event);

    mutable std::mutex mutex_;
    std::condition_variable shown_;
    bool cursorShown_ = false;
    QStringList events_;
    std::thread holder_;
};

// The object names of the window's controls that Tab visits, in the order it visits them.
QStringList TabOrder(QWidget *window);

// True when the window has a fixed size of the given client area and no minimise or maximise box.
bool HasFixedDialogFrame(QWidget *window, QSize clientArea);

// Polls QApplication's events until condition holds or the wait is over; its last result.
bool ProcessEventsUntil(const std::function<bool()> &condition,
                        std::chrono::milliseconds wait = std::chrono::seconds(15));

// A device that records what it is asked and answers as told.
class RecordingDoorlock : public TBaseDoorlock {
public:
    struct WriteCall {
        std::string RegisterId, RoomBuildingCode, RoomFloorCode, RoomNo, GuestName;
        TDateTime StartDate = 0, StartTime = 0, EndDate = 0, EndTime = 0;
        bool IsCopy = false;
    };

    bool WriteResult = true;
    bool ReadResult = true;
    std::int64_t CardNo = 0;            // handed out when an operation succeeds
    std::string ThrowOnWrite;           // non-empty: WriteCard raises this message (GBK)
    std::string ThrowOnRead;            // non-empty: ReadCard raises this message (GBK)
    std::function<void()> OptionDialog; // what ShowOptionDialog does
    std::function<void()> DuringWrite;  // runs inside WriteCard, on the caller's thread

    void ShowOptionDialog() override;
    bool OpenPort() override;
    void Beep() override;
    bool ClosePort() override;
    bool WriteCard(const std::string &RegisterId, const std::string &RoomBuildingCode,
                   const std::string &RoomFloorCode, const std::string &RoomNo, const std::string &GuestName,
                   TDateTime StartDate, TDateTime StartTime, TDateTime EndDate, TDateTime EndTime,
                   bool IsCopy, std::int64_t &cardNo) override;
    bool ReadCard(std::int64_t &cardNo) override;
    bool EraseCard() override;

    // Makes the next writes wait inside the device until Release.
    void HoldWrites();
    void Release();
    bool WriteWaiting() const;

    std::vector<WriteCall> Writes() const;
    std::vector<std::string> Calls() const; // "OpenPort", "Beep", "WriteCard", ... in order

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool hold_ = false;
    bool waiting_ = false;
    std::vector<WriteCall> writes_;
    std::vector<std::string> calls_;
    void note(const char *call);
};
