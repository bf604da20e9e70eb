/*
 * Runs room-time and card-record work against one engine under one lock. Requests go through
 * Attempt, which asks the availability gate, takes the lock, runs the work and sorts the outcome;
 * a write that met a store fault is left to the spool. The spool comes back through StoreSpooled
 * to hand its records on, and through Probe while the store is marked failing. All of them share
 * the gate and the failing mark. UseSpool has to come before the operations are used from several
 * threads.
 */
#include "DoorlockRecordManagerUnit.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Errors.h"
#include "GbkText.h"
#include "Globals.h"
#include "SpooledRecord.h"
#include "SqliteRecordEngine.h"
#include "StatusNotes.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

namespace {

using Clock = std::chrono::steady_clock;

// Inside a catch block: the error's text.
std::string ErrorText() {
    // Rethrows the exception in flight to sort it by type, so that one catch (...) can serve for
    // them all. With no exception in flight the bare throw would end the program.
    try {
        throw;
    } catch (const std::exception &error) {
        return error.what();
    } catch (...) {
        return "Unknown error";
    }
}

// Which record the log names: the room, and for a card record its number.
std::string Naming(const TSpooledRecord &record) {
    if (record.Kind == TSpooledRecord::TKind::IssueCard)
        return "发卡记录: 房间"_gbk + record.RoomNo + " 卡号"_gbk + record.CardNo;
    return "房间入住时间: 房间"_gbk + record.RoomNo;
}

} // namespace

// No engine yet: Engine() makes it on first use, so DatabaseFile can still be set after
// construction.
TDoorlockRecordManager::TDoorlockRecordManager() = default;

TDoorlockRecordManager::TDoorlockRecordManager(std::unique_ptr<TRecordEngine> engine)
    : engine_(std::move(engine)) {}

TDoorlockRecordManager::~TDoorlockRecordManager() {
    // The spool's callbacks capture this, so it is stopped while the members they use still exist.
    StopReplay();
}

TRecordEngine &TDoorlockRecordManager::Engine() {
    // The lock covers the creation only. The returned reference stays good without it, because
    // engine_ is not replaced once it is set.
    std::lock_guard lock(engineMutex_);
    if (!engine_) {
        engine_ = std::make_unique<TSqliteRecordEngine>(DatabaseFile);
        // An engine first made during the shutdown was not there for BeginShutdown to hurry.
        if (stopping_)
            engine_->Hurry();
    }
    return *engine_;
}

// Gives up by the age of the holder's call, not by the caller's own wait. With a limit of 1000 ms,
// a caller that comes when the store has been held for 980 ms leaves after its first look, at
// about 1030 ms; behind a row of short calls it goes on waiting.
TStoppableLock::Outcome TDoorlockRecordManager::AcquireStore() {
    // Short looks, so that a holder that has just begun a long wait is noticed soon.
    constexpr std::chrono::milliseconds kLook{50};
    for (;;) {
        const TStoppableLock::Outcome outcome = lock_.Lock(kLook);
        if (outcome == TStoppableLock::Outcome::Acquired) {
            // Kept as plain ticks in an atomic, so that waiters can read it without having the
            // lock.
            heldSince_ = Clock::now().time_since_epoch().count();
            return outcome;
        }
        if (outcome == TStoppableLock::Outcome::Stopped)
            return outcome;
        // Zero also shows for a moment when a holder has the lock but has not noted its time yet;
        // there is no age to judge then, so the loop looks again.
        const std::int64_t since = heldSince_;
        if (since != 0 && Clock::now() - Clock::time_point(Clock::duration(since)) >= lockWait_.load())
            return TStoppableLock::Outcome::TimedOut;
    }
}

void TDoorlockRecordManager::ReleaseStore() {
    // Cleared before the unlock: done after it, this could wipe out the time the next holder has
    // just noted.
    heldSince_ = 0;
    lock_.Unlock();
}

namespace {

// Holds the store for a scope when it was had.
class TStoreHold {
public:
    // The release is handed in because there are two ways to hold: Open takes lock_ directly, the
    // operations through AcquireStore, which also notes the time.
    TStoreHold(TStoppableLock::Outcome outcome, std::function<void()> release)
        : outcome_(outcome), release_(std::move(release)) {}
    ~TStoreHold() {
        // After TimedOut or Stopped the lock belongs to someone else and must not be released
        // here.
        if (Acquired())
            release_();
    }
    TStoreHold(const TStoreHold &) = delete;
    TStoreHold &operator=(const TStoreHold &) = delete;

    bool Acquired() const { return outcome_ == TStoppableLock::Outcome::Acquired; }
    TStoppableLock::Outcome Outcome() const { return outcome_; }

private:
    TStoppableLock::Outcome outcome_;
    std::function<void()> release_;
};

// A card's record as the spool keeps it.
TSpooledRecord CardRecord(const std::string &RegisterId, const std::string &CardNo, const std::string &RoomNo,
                          std::int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime,
                          TDateTime CheckOutTime, bool IsCopy, const std::string &GuestName,
                          TDateTime OpratingTime) {
    // Used both for the journal and for the fallback after a failed write, so that a record looks
    // the same whichever way it reached the spool.
    TSpooledRecord record;
    record.Kind = TSpooledRecord::TKind::IssueCard;
    record.RegisterId = RegisterId;
    record.CardNo = CardNo;
    record.RoomNo = RoomNo;
    record.CardType = CardType;
    record.LastCheckInTime = LastCheckInTime;
    record.CheckInTime = CheckInTime;
    record.CheckOutTime = CheckOutTime;
    record.IsCopy = IsCopy;
    record.GuestName = GuestName;
    record.OpratingTime = OpratingTime;
    return record;
}

} // namespace

void TDoorlockRecordManager::Worked() {
    // Only clears the mark. Waking the spool is left to Attempt and Probe, since StoreSpooled
    // comes through here in the middle of a replay.
    markedFailing_ = false;
    NoteStoreWorked();
}

void TDoorlockRecordManager::Failed() {
    // The spool's thread starts looking whether it answers again.
    if (!markedFailing_.exchange(true))
        WakeReplay();
    NoteStoreFailure();
}

void TDoorlockRecordManager::Open() {
    // This hold leaves heldSince_ at 0, so callers behind it do not time out on its age.
    const TStoreHold lock(lock_.Lock(), [this] { lock_.Unlock(); });
    // Without the lock nothing is connected, thrown or marked.
    if (!lock.Acquired())
        return;
    try {
        Engine().Open();
    } catch (...) {
        Failed();
        throw;
    }
    Worked();
}

// A false result alone does not say whether to keep the write: failure.StoreFault does. It is set
// for a refusal, a lock not had and an engine error, and stays false for a bad value or an
// existing room, where the store did answer.
bool TDoorlockRecordManager::Attempt(const std::function<void(TRecordEngine &)> &work, TFailure &failure,
                                     bool evenIfFailing) {
    // The store was not asked, so availability_ learns nothing from a refusal; only the mark and
    // the failure count change.
    if (const auto refusal = availability_.Refusal(); refusal && !evenIfFailing) {
        WriteLog(*refusal);
        Failed();
        failure.StoreFault = true;
        return false;
    }
    const TStoreHold lock(AcquireStore(), [this] { ReleaseStore(); });
    if (!lock.Acquired()) {
        // Someone else is in a long wait for the store: the store is slow, do not queue behind it.
        const std::string text = lock.Outcome() == TStoppableLock::Outcome::Stopped
                                     ? "记录库读写失败程序正在退出"_gbk
                                     : "记录库正忙，本次读写未执行"_gbk;
        availability_.Failed(text, {}, true);
        WriteLog(text);
        Failed();
        failure.StoreFault = true;
        return false;
    }
    // Started once the lock is had, so that time spent behind other callers is not put down to the
    // store.
    const auto start = Clock::now();
    try {
        work(Engine());
        availability_.Succeeded();
        Worked();
        // Without the wake, waiting records would stay until the thread's own next try.
        if (SpooledCount() > 0)
            WakeReplay();
        return true;
    } catch (const EConvertError &error) {
        // A value no store can take or give (a date outside the calendar), or a room another desk
        // added first: the store answered, so it works.
        availability_.Succeeded();
        WriteLog(error.what());
        Worked();
    } catch (const ERoomExists &error) {
        availability_.Succeeded();
        WriteLog(error.what());
        Worked();
    } catch (...) {
        const std::string text = ErrorText();
        availability_.Failed(text, Clock::now() - start, stopping_);
        WriteLog(text);
        Failed();
        failure.StoreFault = true;
        // Sorts by type a second time, so that an unknown outcome gets the same handling as other
        // errors and the flag besides. The write may have reached the database.
        try {
            throw;
        } catch (const EOutcomeUnknown &) {
            failure.OutcomeUnknown = true;
        } catch (...) {
        }
    }
    return false;
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string &RoomNo) {
    return ReadLastCheckInTime(RoomNo).value_or(0);
}

std::optional<TDateTime> TDoorlockRecordManager::ReadLastCheckInTime(const std::string &RoomNo) {
    TDateTime stored = 0;
    TFailure failure;
    const bool read =
        Attempt([&](TRecordEngine &engine) { stored = engine.SelectLastCheckInTime(RoomNo); }, failure, true);
    const std::optional<TDateTime> pending = PendingRoomTime(RoomNo);
    // A time waiting in the spool still answers when the store does not; nullopt is left for when
    // neither has one.
    if (!read)
        return pending;
    // Stored 100 with 120 waiting gives 120; stored 100 with nothing waiting gives 100.
    return pending ? std::max(stored, *pending) : stored;
}

bool TDoorlockRecordManager::UpdateLastCheckInTime(const std::string &RoomNo, TDateTime LastCheckInTime) {
    bool stored = false;
    // Still true after Attempt when creating the room was begun and not completed, which adds a
    // log line of its own.
    bool inserting = false;
    TFailure failure;
    const bool ran = Attempt(
        [&](TRecordEngine &engine) {
            // No row changed means that the room is not there yet, so it is inserted.
            if (engine.UpdateLastCheckInTime(RoomNo, LastCheckInTime) > 0) {
                stored = true;
                return;
            }
            try {
                inserting = true;
                engine.InsertRoom(RoomNo, LastCheckInTime);
                inserting = false;
                WriteLog("新建房间"_gbk + RoomNo);
                stored = true;
            } catch (const ERoomExists &error) {
                // Another desk added the room between the update and the insert. This card was
                // written just now, so its start time is the room's newest: store it over the other.
                inserting = false;
                if (engine.UpdateLastCheckInTime(RoomNo, LastCheckInTime) > 0) {
                    stored = true;
                    return;
                }
                WriteLog(error.what());
                inserting = true;
            }
        },
        failure);
    // Attempt also returns true when the work ends without an exception but stored nothing, so
    // both are needed.
    if (ran && stored)
        return true;
    if (inserting)
        WriteLog("创建房间失败"_gbk);
    if (failure.StoreFault) {
        // Kind is left as the record's default here, which therefore has to stand for a room time.
        TSpooledRecord record;
        record.RoomNo = RoomNo;
        record.LastCheckInTime = LastCheckInTime;
        Keep(record);
    }
    return false;
}

bool TDoorlockRecordManager::AddRoom(const std::string &RoomNo, TDateTime LastCheckInTime) {
    TFailure failure;
    const bool added = Attempt(
        [&](TRecordEngine &engine) {
            engine.InsertRoom(RoomNo, LastCheckInTime);
            WriteLog("新建房间"_gbk + RoomNo);
        },
        failure);
    // A room that exists already gives false and is not kept: Attempt takes ERoomExists as an
    // answer, not as a store fault.
    if (!added && failure.StoreFault) {
        TSpooledRecord record;
        record.RoomNo = RoomNo;
        record.LastCheckInTime = LastCheckInTime;
        Keep(record);
    }
    return added;
}

bool TDoorlockRecordManager::AddIssueCardRecord(const std::string &RegisterId, const std::string &CardNo,
                                                const std::string &RoomNo, std::int32_t CardType,
                                                TDateTime LastCheckInTime, TDateTime CheckInTime,
                                                TDateTime CheckOutTime, bool IsCopy,
                                                const std::string &GuestName, TDateTime OpratingTime,
                                                std::uint64_t journal) {
    TFailure failure;
    const bool added = Attempt(
        [&](TRecordEngine &engine) {
            engine.InsertIssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime,
                                         CheckOutTime, IsCopy, GuestName, OpratingTime);
        },
        failure);
    // A ticket means that the record is on disk already; falling through to Keep would spool it
    // twice.
    if (journal != 0 && replay_) {
        // The spool has it already: stored, or left for the hand-on when the store failed. A
        // record the store refused for good is not handed on either.
        replay_->Settle(journal, added || !failure.StoreFault);
        if (!added && failure.StoreFault)
            WriteLog("记录库未存入，已暂存待补存的发卡记录: 房间"_gbk + RoomNo + " 卡号"_gbk + CardNo);
        return added;
    }
    if (!added && failure.StoreFault) {
        TSpooledRecord record = CardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime,
                                           CheckOutTime, IsCopy, GuestName, OpratingTime);
        // If the connection broke after the insert was sent, the row may exist, and the spooled
        // record has to say so.
        record.MaybeStored = failure.OutcomeUnknown;
        Keep(record);
    }
    return added;
}

std::uint64_t TDoorlockRecordManager::JournalIssueCardRecord(
    const std::string &RegisterId, const std::string &CardNo, const std::string &RoomNo,
    std::int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
    bool IsCopy, const std::string &GuestName, TDateTime OpratingTime) {
    // With ticket 0, AddIssueCardRecord keeps the record itself if the store fails.
    if (!replay_)
        return 0;
    return replay_->Journal(CardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime,
                                       CheckOutTime, IsCopy, GuestName, OpratingTime));
}

void TDoorlockRecordManager::Keep(const TSpooledRecord &record) {
    // Without a spool the write is not kept; the caller's false result and the log are what remain
    // of it.
    if (replay_)
        replay_->Keep(record);
}

std::optional<TDateTime> TDoorlockRecordManager::PendingRoomTime(const std::string &RoomNo) const {
    return replay_ ? replay_->PendingRoomTime(RoomNo) : std::nullopt;
}

std::size_t TDoorlockRecordManager::SpooledCount() const {
    return replay_ ? replay_->Waiting() : 0;
}

void TDoorlockRecordManager::UseSpool(const std::string &directory, bool replayOnThread) {
    TSpoolReplay::TStoreSide side;
    side.Store = [this](const TSpooledRecord &record, bool check) { return StoreSpooled(record, check); };
    side.Next = [this] { return NextTry(); };
    side.Failing = [this] { return MarkedFailing(); };
    side.Probe = [this] { Probe(); };
    // The operations read replay_ without a lock, so it must be in place before other threads use
    // them.
    replay_ = std::make_unique<TSpoolReplay>(directory + kSpoolFolder, std::move(side));
    // Opened before the thread starts, so that the thread finds what an earlier run left.
    replay_->Open();
    if (replayOnThread)
        replay_->StartThread();
}

// Stores one record from the spool. check: look for an identical card record first, since it may
// be there already.
TSpoolReplay::TOutcome TDoorlockRecordManager::StoreSpooled(const TSpooledRecord &record, bool check) {
    using TOutcome = TSpoolReplay::TOutcome;
    // Unlike Attempt, a refusal or a lock not had is neither logged nor counted here: the record
    // simply stays for the next try.
    if (availability_.Refusal())
        return TOutcome::NotTaken;
    const TStoreHold lock(AcquireStore(), [this] { ReleaseStore(); });
    if (!lock.Acquired())
        return TOutcome::NotTaken;
    const auto start = Clock::now();
    try {
        TRecordEngine &engine = Engine();
        if (record.Kind == TSpooledRecord::TKind::RoomTime) {
            // A later card may have stored a newer time while this one waited, so an older time
            // must not overwrite it.
            if (engine.StoreRoomTimeIfNewer(record.RoomNo, record.LastCheckInTime) ==
                TRecordEngine::TRoomTimeResult::Inserted)
                WriteLog("新建房间"_gbk + record.RoomNo);
        } else if (!check || !engine.IssueCardRecordExists(
                                 record.RegisterId, record.CardNo, record.RoomNo, record.CardType,
                                 record.LastCheckInTime, record.CheckInTime, record.CheckOutTime,
                                 record.IsCopy, record.GuestName, record.OpratingTime)) {
            engine.InsertIssueCardRecord(record.RegisterId, record.CardNo, record.RoomNo, record.CardType,
                                         record.LastCheckInTime, record.CheckInTime, record.CheckOutTime,
                                         record.IsCopy, record.GuestName, record.OpratingTime);
        }
        availability_.Succeeded();
        Worked();
        // The outage is over, so the next replay failure is logged again.
        replayFailureLogged_ = false;
        return TOutcome::Stored;
    } catch (const EConvertError &error) {
        // A value no store takes (kept while the store was not even asked): it can never be stored.
        availability_.Succeeded();
        WriteLog("暂存的记录无法存入，已放弃: "_gbk + Naming(record) + ": " + error.what());
        // Reported as stored although it was dropped: otherwise the record would stay in the spool
        // and hold up those behind it.
        return TOutcome::Stored;
    } catch (...) {
        const std::string text = ErrorText();
        availability_.Failed(text, Clock::now() - start, stopping_);
        // Tells the spool that the row may be there, so that a later try can look for it first
        // instead of adding a second one.
        bool uncertain = false;
        try {
            throw;
        } catch (const EOutcomeUnknown &) {
            uncertain = true;
        } catch (...) {
        }
        // Once per outage: the requests log theirs, and the retries would fill the log.
        if (!replayFailureLogged_) {
            // Three failed tries followed by a success give one log line and one counted failure.
            replayFailureLogged_ = true;
            Failed();
            WriteLog("补存暂存的记录失败: "_gbk + text);
        }
        return uncertain ? TOutcome::MaybeTaken : TOutcome::NotTaken;
    }
}

std::size_t TDoorlockRecordManager::ReplaySpool() {
    return replay_ ? replay_->Replay() : 0;
}

// Records wait: try again when the store may be asked, and at least every few seconds.
std::chrono::steady_clock::time_point TDoorlockRecordManager::NextTry() const {
    // With a retry delay of 10 s and a retry time 3 s away, the next try is in 3 s; with one 20 s
    // away or none, in 10 s. A retry time already past gives 50 ms, which keeps the thread from
    // spinning.
    auto next = Clock::now() + availability_.RetryDelay();
    if (const auto retryAt = availability_.RetryAt())
        next = std::min(next, std::max(*retryAt, Clock::now() + std::chrono::milliseconds(50)));
    return next;
}

void TDoorlockRecordManager::Probe() {
    // Nothing to find out while the store works, and no new wait may begin during the shutdown.
    if (!markedFailing_ || stopping_)
        return;
    const auto now = Clock::now();
    // With a retry delay of 10 s, a look 4 s after the last is skipped and one 6 s after it goes
    // ahead. lastProbe_ has no lock, so Probe must stay with one thread.
    if (now - lastProbe_ < availability_.RetryDelay() / 2)
        return;
    lastProbe_ = now;
    TRecordEngine *probe = nullptr;
    {
        // Makes sure engine_ exists. It takes engineMutex_ itself, so calling it under the lock
        // below would deadlock.
        Engine();
        std::lock_guard lock(engineMutex_);
        if (!probeEngine_)
            probeEngine_ = engine_->Prober();
        // Used after the mutex is released, which works because probeEngine_ is not replaced once
        // made. Holding the mutex through a slow read would block Engine() and the shutdown.
        probe = probeEngine_.get();
    }
    // An engine may give no prober; recovery then shows when an ordinary call or a replay
    // succeeds.
    if (probe == nullptr)
        return;
    try {
        // Only whether the read throws matters; its result is dropped.
        probe->SelectLastCheckInTime("");
    } catch (...) {
        return; // still failing; the requests log what they meet
    }
    // The gate opens before the wake, or the replay could still be refused.
    availability_.Succeeded();
    Worked();
    WakeReplay();
}

void TDoorlockRecordManager::WakeReplay() {
    if (replay_)
        replay_->Wake();
}

void TDoorlockRecordManager::StopReplay() {
    if (!replay_)
        return;
    // Told to stop first, so that a statement cut short below is not followed by another try.
    replay_->Stop();
    {
        // A statement it is waiting in gives up soon.
        std::lock_guard lock(engineMutex_);
        if (engine_)
            engine_->Hurry();
        if (probeEngine_)
            probeEngine_->Hurry();
    }
    // Done outside the block: the thread may still need engineMutex_ to finish, and waiting for it
    // with the mutex held could hang.
    replay_.reset();
}

void TDoorlockRecordManager::BeginShutdown() {
    // Set before engineMutex_ is taken: an engine_ made earlier is hurried below, one made later
    // sees the flag in Engine().
    stopping_ = true;
    lock_.StopWaiting();
    {
        std::lock_guard lock(engineMutex_);
        if (engine_)
            engine_->Hurry();
        if (probeEngine_)
            probeEngine_->Hurry();
    }
    // Stopped but not destroyed, since writes refused during the shutdown still go into the spool.
    if (replay_)
        replay_->Stop();
}

void TDoorlockRecordManager::SetTimingForTesting(std::chrono::milliseconds lockWait,
                                                 std::chrono::milliseconds retryDelay) {
    // Callers already waiting follow the new limit from their next look, as AcquireStore loads it
    // each round.
    lockWait_ = lockWait;
    availability_.SetRetryDelay(retryDelay);
}

void TDoorlockRecordManager::SetAfterReplayedForTesting(std::function<void()> hook) {
    // Without a spool the hook is dropped, so UseSpool has to come first.
    if (replay_)
        replay_->SetAfterReplayedForTesting(std::move(hook));
}

void TDoorlockRecordManager::SetAfterJournaledForTesting(std::function<void()> hook) {
    if (replay_)
        replay_->SetAfterJournaledForTesting(std::move(hook));
}
