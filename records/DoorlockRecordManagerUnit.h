#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "DateTimeUtil.h"
#include "RecordEngine.h"
#include "StoppableLock.h"
#include "StoreAvailability.h"

#include "SpoolReplay.h"

// Rooms' last check-in times and the record of every card written. The engine behind it is chosen
// once at start-up (see RecordStoreFactory.h): Client.mdb beside the program, or a PostgreSQL
// database that several desks share. The rules are the same for both: every error is logged as one
// line and becomes a false result (0 for GetLastCheckInTime); nothing reaches the caller. Texts in
// and out are GBK.
//
// A slow or failing store costs the callers little: nobody waits for the store's lock behind a call
// that has been waiting for the database for more than a second, and after a failure that took long
// the store is not asked again for some seconds (see TStoreAvailability); while it is marked failing,
// a cheap read on a connection of its own looks whether it answers again. With a spool (UseSpool),
// the writes the store did not take are kept on local disk and handed on, in order, once it
// answers again (see TSpoolReplay).
class TDoorlockRecordManager {
public:
    // A call that has held the store this long is waiting for the database: those behind it give up.
    static constexpr std::chrono::milliseconds kLockWait{1000};
    // The spool's folder inside the directory given to UseSpool.
    static constexpr char kSpoolFolder[] = "RecordSpool";

    // Client.mdb's full path, for a store made without an engine; set before the first call.
    std::string DatabaseFile;
    // The connection string of the PostgreSQL database the store was made for (GBK); empty for
    // Client.mdb. Readers of the records open their own connections from these two.
    std::string PostgreSql;

    TDoorlockRecordManager(); // SQLite over DatabaseFile
    explicit TDoorlockRecordManager(std::unique_ptr<TRecordEngine> engine);
    ~TDoorlockRecordManager(); // stops the spool's thread first
    TDoorlockRecordManager(const TDoorlockRecordManager &) = delete;
    TDoorlockRecordManager &operator=(const TDoorlockRecordManager &) = delete;

    // Connects to the database. Throws with the engine's message on failure (the start-up logs it);
    // the operations try again by themselves.
    void Open();

    // Keeps what the store does not take in the spool in directory (ending with its separator) +
    // kSpoolFolder, and hands it on from a thread of its own, at once for what an earlier run left
    // (tests may leave the thread out and call ReplaySpool themselves). Call once, before the
    // operations are used from other threads. A spool that cannot be read is logged and not used.
    void UseSpool(const std::string &directory, bool replayOnThread = true);

    TDateTime GetLastCheckInTime(const std::string &RoomNo);
    // The same, but nullopt when the time could not be read (a store error, a stored value that is
    // no date-time), where GetLastCheckInTime gives 0 as for a room without a time. A time still in
    // the spool counts, and the newer of it and the stored one wins.
    // A copy card's start depends on it: the store is asked even while it is marked failing.
    std::optional<TDateTime> ReadLastCheckInTime(const std::string &RoomNo);
    bool UpdateLastCheckInTime(const std::string &RoomNo, TDateTime LastCheckInTime);
    bool AddRoom(const std::string &RoomNo, TDateTime LastCheckInTime);
    bool AddIssueCardRecord(const std::string &RegisterId, const std::string &CardNo,
                            const std::string &RoomNo, std::int32_t CardType, TDateTime LastCheckInTime,
                            TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                            const std::string &GuestName, TDateTime OpratingTime, std::uint64_t journal = 0);
    // Keeps the record of a card the encoder has just written in the spool, before the store is
    // asked; the ticket to give AddIssueCardRecord with the same values, 0 without a spool that
    // takes it.
    std::uint64_t JournalIssueCardRecord(const std::string &RegisterId, const std::string &CardNo,
                                         const std::string &RoomNo, std::int32_t CardType,
                                         TDateTime LastCheckInTime, TDateTime CheckInTime,
                                         TDateTime CheckOutTime, bool IsCopy, const std::string &GuestName,
                                         TDateTime OpratingTime);

    // The program is stopping: from now on nobody waits for the store. Callers waiting for its lock
    // are refused at once, a statement waiting for the database gives up within half a second, and
    // a write that is not taken goes to the spool. The spool's thread stops handing on.
    void BeginShutdown();

    // Hands on what the spool holds, oldest first, until it is empty, the store fails, or the stop
    // begins; how many records were stored. The spool's thread calls it; tests may call it directly.
    std::size_t ReplaySpool();
    // Records waiting in the spool or in memory.
    std::size_t SpooledCount() const;
    // Whether the store is marked failing: its last operation failed.
    bool MarkedFailing() const { return markedFailing_; }
    // While it is marked failing: a read on a connection of its own, which waits a moment at most
    // and takes no lock a card needs; the store works again when it answers. At most once per retry
    // pause. The spool's thread calls it.
    void Probe();

    void SetTimingForTesting(std::chrono::milliseconds lockWait, std::chrono::milliseconds retryDelay);
    // Runs after each record is stored and before the spool's cursor moves past it; an exception
    // from it ends ReplaySpool there, as a crash would.
    void SetAfterReplayedForTesting(std::function<void()> hook);
    void SetAfterJournaledForTesting(std::function<void()> hook);

private:
    struct TFailure {
        bool StoreFault = false;     // the store did not take it: worth keeping for later
        bool OutcomeUnknown = false; // a write whose answer never came
    };

    std::mutex engineMutex_; // guards the engines' creation only
    std::unique_ptr<TRecordEngine> engine_;
    std::unique_ptr<TRecordEngine> probeEngine_; // the spool's thread's own
    TStoppableLock lock_; // requests and the test window call at once; the engine has one connection
    TStoreAvailability availability_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> markedFailing_{false};
    std::atomic<std::chrono::milliseconds> lockWait_{kLockWait};
    std::chrono::steady_clock::time_point lastProbe_;
    bool replayFailureLogged_ = false;

    std::unique_ptr<TSpoolReplay> replay_;

    // When the holder of lock_ took it (steady clock ticks); 0 while it is free.
    std::atomic<std::int64_t> heldSince_{0};

    // lock_, waited for while its holder's call is young: Acquired, TimedOut (the holder is in a
    // long wait for the database) or Stopped. Release with ReleaseStore.
    TStoppableLock::Outcome AcquireStore();
    void ReleaseStore();
    TRecordEngine &Engine();
    void Worked();
    void Failed();
    // Runs work on the engine under the lock, unless the store is skipped (refused at once, the lock
    // not had in time); evenIfFailing: asked even while failures refuse it. False after the
    // failure's line was logged.
    bool Attempt(const std::function<void(TRecordEngine &)> &work, TFailure &failure,
                 bool evenIfFailing = false);
    void Keep(const TSpooledRecord &record);
    std::optional<TDateTime> PendingRoomTime(const std::string &RoomNo) const;
    TSpoolReplay::TOutcome StoreSpooled(const TSpooledRecord &record, bool check);
    std::chrono::steady_clock::time_point NextTry() const;
    void WakeReplay();
    void StopReplay();
};
