#include "DoorlockRecordManagerUnit.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Errors.h"
#include "GbkText.h"
#include "Globals.h"
#include "RecordSpool.h"
#include "SpooledRecord.h"
#include "SqliteRecordEngine.h"
#include "StatusNotes.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

namespace {

using Clock = std::chrono::steady_clock;

// Inside a catch block: the error's text.
std::string ErrorText() {
    try {
        throw;
    } catch (const std::exception &error) {
        return error.what();
    } catch (...) {
        return "Unknown error";
    }
}

std::string SpoolProblemText(const TRecordSpool::TProblem &problem) {
    switch (problem.What) {
    case TRecordSpool::TProblem::Kind::Damaged:
        return "暂存文件损坏，已跳过"_gbk + std::to_string(problem.Bytes) + "字节: "_gbk + problem.File +
               " 偏移"_gbk + std::to_string(problem.Offset);
    case TRecordSpool::TProblem::Kind::TailCut:
        return "暂存文件末尾损坏，已截去"_gbk + std::to_string(problem.Bytes) + "字节: "_gbk + problem.File;
    case TRecordSpool::TProblem::Kind::CursorLost:
        return "暂存进度文件损坏，暂存的记录逐条核对后补存: "_gbk + problem.File;
    }
    return problem.File;
}

// Which record the log names: the room, and for a card record its number.
std::string Naming(const TSpooledRecord &record) {
    if (record.Kind == TSpooledRecord::TKind::IssueCard)
        return "发卡记录: 房间"_gbk + record.RoomNo + " 卡号"_gbk + record.CardNo;
    return "房间入住时间: 房间"_gbk + record.RoomNo;
}

} // namespace

TDoorlockRecordManager::TDoorlockRecordManager() = default;

TDoorlockRecordManager::TDoorlockRecordManager(std::unique_ptr<TRecordEngine> engine)
    : engine_(std::move(engine)) {}

TDoorlockRecordManager::~TDoorlockRecordManager() {
    StopReplayThread();
}

TRecordEngine &TDoorlockRecordManager::Engine() {
    std::lock_guard lock(engineMutex_);
    if (!engine_) {
        engine_ = std::make_unique<TSqliteRecordEngine>(DatabaseFile);
        if (stopping_)
            engine_->Hurry();
    }
    return *engine_;
}

TStoppableLock::Outcome TDoorlockRecordManager::AcquireStore() {
    // Short looks, so that a holder that has just begun a long wait is noticed soon.
    constexpr std::chrono::milliseconds kLook{50};
    for (;;) {
        const TStoppableLock::Outcome outcome = lock_.Lock(kLook);
        if (outcome == TStoppableLock::Outcome::Acquired) {
            heldSince_ = Clock::now().time_since_epoch().count();
            return outcome;
        }
        if (outcome == TStoppableLock::Outcome::Stopped)
            return outcome;
        const std::int64_t since = heldSince_;
        if (since != 0 && Clock::now() - Clock::time_point(Clock::duration(since)) >= lockWait_.load())
            return TStoppableLock::Outcome::TimedOut;
    }
}

void TDoorlockRecordManager::ReleaseStore() {
    heldSince_ = 0;
    lock_.Unlock();
}

namespace {

// Holds the store for a scope when it was had.
class TStoreHold {
public:
    TStoreHold(TStoppableLock::Outcome outcome, std::function<void()> release)
        : outcome_(outcome), release_(std::move(release)) {}
    ~TStoreHold() {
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

} // namespace

void TDoorlockRecordManager::Open() {
    const TStoreHold lock(lock_.Lock(), [this] { lock_.Unlock(); });
    if (!lock.Acquired())
        return;
    try {
        Engine().Open();
    } catch (...) {
        NoteStoreFailure();
        throw;
    }
    NoteStoreWorked();
}

bool TDoorlockRecordManager::Attempt(const std::function<void(TRecordEngine &)> &work, TFailure &failure) {
    if (const auto refusal = availability_.Refusal()) {
        WriteLog(*refusal);
        NoteStoreFailure();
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
        NoteStoreFailure();
        failure.StoreFault = true;
        return false;
    }
    const auto start = Clock::now();
    try {
        work(Engine());
        availability_.Succeeded();
        NoteStoreWorked();
        if (SpooledCount() > 0)
            WakeReplay();
        return true;
    } catch (const EConvertError &error) {
        // A value no store can take or give (a date outside the calendar): the store answered.
        availability_.Succeeded();
        WriteLog(error.what());
        NoteStoreFailure();
    } catch (const ERoomExists &error) {
        availability_.Succeeded();
        WriteLog(error.what());
        NoteStoreFailure();
    } catch (...) {
        const std::string text = ErrorText();
        availability_.Failed(text, Clock::now() - start, stopping_);
        WriteLog(text);
        NoteStoreFailure();
        failure.StoreFault = true;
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
        Attempt([&](TRecordEngine &engine) { stored = engine.SelectLastCheckInTime(RoomNo); }, failure);
    const std::optional<TDateTime> pending = PendingRoomTime(RoomNo);
    if (!read)
        return pending;
    return pending ? std::max(stored, *pending) : stored;
}

bool TDoorlockRecordManager::UpdateLastCheckInTime(const std::string &RoomNo, TDateTime LastCheckInTime) {
    bool stored = false;
    bool inserting = false;
    TFailure failure;
    const bool ran = Attempt(
        [&](TRecordEngine &engine) {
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
    if (ran && stored)
        return true;
    if (inserting)
        WriteLog("创建房间失败"_gbk);
    if (failure.StoreFault) {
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
                                                const std::string &GuestName, TDateTime OpratingTime) {
    TFailure failure;
    const bool added = Attempt(
        [&](TRecordEngine &engine) {
            engine.InsertIssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime,
                                         CheckOutTime, IsCopy, GuestName, OpratingTime);
        },
        failure);
    if (!added && failure.StoreFault) {
        TSpooledRecord record;
        record.Kind = TSpooledRecord::TKind::IssueCard;
        record.MaybeStored = failure.OutcomeUnknown;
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
        Keep(record);
    }
    return added;
}

void TDoorlockRecordManager::Keep(const TSpooledRecord &record) {
    if (!spool_)
        return;
    try {
        spool_->Append(record.Encode());
    } catch (const std::exception &error) {
        WriteLog("未能暂存"_gbk + Naming(record) + ": " + error.what());
        return;
    }
    NotePending(record, true);
    WriteLog("记录库未存入，已暂存待补存的"_gbk + Naming(record));
    WakeReplay();
}

void TDoorlockRecordManager::NotePending(const TSpooledRecord &record, bool add) {
    if (record.Kind != TSpooledRecord::TKind::RoomTime)
        return;
    std::lock_guard lock(pendingMutex_);
    auto &times = pendingRoomTimes_[record.RoomNo];
    if (add) {
        times.insert(record.LastCheckInTime);
    } else if (const auto found = times.find(record.LastCheckInTime); found != times.end()) {
        times.erase(found);
    }
    if (times.empty())
        pendingRoomTimes_.erase(record.RoomNo);
}

std::optional<TDateTime> TDoorlockRecordManager::PendingRoomTime(const std::string &RoomNo) const {
    std::lock_guard lock(pendingMutex_);
    const auto found = pendingRoomTimes_.find(RoomNo);
    if (found == pendingRoomTimes_.end() || found->second.empty())
        return std::nullopt;
    return *found->second.rbegin();
}

std::size_t TDoorlockRecordManager::SpooledCount() const {
    return spool_ ? spool_->Size() : 0;
}

void TDoorlockRecordManager::UseSpool(const std::string &directory, bool replayOnThread) {
    auto spool =
        std::make_unique<TRecordSpool>(directory + kSpoolFolder, [](const TRecordSpool::TProblem &problem) {
            WriteLog(SpoolProblemText(problem));
        });
    try {
        spool->Open();
    } catch (const std::exception &error) {
        WriteLog("暂存目录无法使用: "_gbk + error.what());
        return;
    }
    for (const auto &entry : spool->Entries()) {
        try {
            NotePending(TSpooledRecord::Decode(entry.Payload), true);
        } catch (const std::exception &) {
            // reported when its turn comes
        }
    }
    spool_ = std::move(spool);
    if (replayOnThread)
        replayThread_ = std::thread([this] { ReplayLoop(); });
}

// Stores one record from the spool; false when the store did not take it. check: look for an
// identical card record first, since it may be there already.
bool TDoorlockRecordManager::StoreSpooled(const TSpooledRecord &record, bool check) {
    if (availability_.Refusal())
        return false;
    const TStoreHold lock(AcquireStore(), [this] { ReleaseStore(); });
    if (!lock.Acquired())
        return false;
    const auto start = Clock::now();
    try {
        TRecordEngine &engine = Engine();
        if (record.Kind == TSpooledRecord::TKind::RoomTime) {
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
        NoteStoreWorked();
        replayFailureLogged_ = false;
        return true;
    } catch (const EConvertError &error) {
        // A value no store takes (kept while the store was not even asked): it can never be stored.
        availability_.Succeeded();
        WriteLog("暂存的记录无法存入，已放弃: "_gbk + Naming(record) + ": " + error.what());
        return true;
    } catch (...) {
        const std::string text = ErrorText();
        availability_.Failed(text, Clock::now() - start, stopping_);
        try {
            throw;
        } catch (const EOutcomeUnknown &) {
            frontUncertain_ = true;
        } catch (...) {
        }
        // Once per outage: the requests log theirs, and the retries would fill the log.
        if (!replayFailureLogged_) {
            replayFailureLogged_ = true;
            NoteStoreFailure();
            WriteLog("补存暂存的记录失败: "_gbk + text);
        }
        return false;
    }
}

std::size_t TDoorlockRecordManager::ReplaySpool() {
    if (!spool_)
        return 0;
    const std::lock_guard replay(replayMutex_);
    std::size_t stored = 0;
    while (!stopping_) {
        const auto entry = spool_->Front();
        if (!entry)
            break;
        bool handled = true;
        std::optional<TSpooledRecord> record;
        try {
            record = TSpooledRecord::Decode(entry->Payload);
        } catch (const std::exception &error) {
            WriteLog("暂存的记录无法识别，已跳过: 序号"_gbk + std::to_string(entry->Sequence) + " " +
                     error.what());
        }
        if (record) {
            handled = StoreSpooled(*record, entry->MaybeConsumed || record->MaybeStored || frontUncertain_);
            if (!handled)
                break;
            if (afterReplayed_)
                afterReplayed_();
        }
        try {
            spool_->PopFront();
        } catch (const std::exception &error) {
            // Stored but not marked: the next round finds it stored already and does not add it again.
            frontUncertain_ = true;
            if (!replayFailureLogged_) {
                replayFailureLogged_ = true;
                WriteLog("补存暂存的记录失败: "_gbk + error.what());
            }
            break;
        }
        frontUncertain_ = false;
        if (record) {
            NotePending(*record, false);
            ++stored;
        }
    }
    if (stored > 0)
        WriteLog("已补存暂存的记录"_gbk + std::to_string(stored) + "条，尚余"_gbk +
                 std::to_string(spool_->Size()) + "条"_gbk);
    return stored;
}

void TDoorlockRecordManager::WakeReplay() {
    {
        std::lock_guard lock(wakeMutex_);
        wakeRequested_ = true;
    }
    wake_.notify_all();
}

void TDoorlockRecordManager::ReplayLoop() {
    std::unique_lock lock(wakeMutex_);
    while (!replayStop_) {
        wakeRequested_ = false;
        lock.unlock();
        ReplaySpool();
        lock.lock();
        if (replayStop_)
            break;
        const auto woken = [this] { return replayStop_ || wakeRequested_; };
        if (SpooledCount() == 0) {
            wake_.wait(lock, woken);
            continue;
        }
        // Records wait: try again when the store may be asked, and at least every few seconds.
        auto next = Clock::now() + availability_.RetryDelay();
        if (const auto retryAt = availability_.RetryAt())
            next = std::min(next, std::max(*retryAt, Clock::now() + std::chrono::milliseconds(50)));
        wake_.wait_until(lock, next, woken);
    }
}

void TDoorlockRecordManager::StopReplayThread() {
    {
        std::lock_guard lock(wakeMutex_);
        replayStop_ = true;
    }
    wake_.notify_all();
    {
        // A statement it is waiting in gives up soon.
        std::lock_guard lock(engineMutex_);
        if (engine_ && replayThread_.joinable())
            engine_->Hurry();
    }
    if (replayThread_.joinable())
        replayThread_.join();
}

void TDoorlockRecordManager::BeginShutdown() {
    stopping_ = true;
    lock_.StopWaiting();
    {
        std::lock_guard lock(engineMutex_);
        if (engine_)
            engine_->Hurry();
    }
    {
        std::lock_guard lock(wakeMutex_);
        replayStop_ = true;
    }
    wake_.notify_all();
}

void TDoorlockRecordManager::SetTimingForTesting(std::chrono::milliseconds lockWait,
                                                 std::chrono::milliseconds retryDelay) {
    lockWait_ = lockWait;
    availability_.SetRetryDelay(retryDelay);
}

void TDoorlockRecordManager::SetAfterReplayedForTesting(std::function<void()> hook) {
    afterReplayed_ = std::move(hook);
}
