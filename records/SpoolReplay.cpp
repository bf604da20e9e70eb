/*
 * Keeps the writes that the card record store did not take and hands them on, oldest first, from a
 * background thread. A failed write goes into the spool, or into held_ when the spool refuses it.
 * A round moves held_ into the spool, empties the spool into the store, then offers the store what
 * is still in memory. A journaled record enters the spool before its caller has asked the store,
 * and its ticket tells the round whether to wait, pass over it or store it. Where journalMutex_
 * and mutex_ are both needed, journalMutex_ is taken first.
 */
#include "SpoolReplay.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "GbkText.h"
#include "Globals.h"
#include "RecordSpool.h"
#include "StatusNotes.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

namespace {

std::string SpoolProblemText(const TRecordSpool::TProblem &problem) {
    switch (problem.What) {
    case TRecordSpool::TProblem::Kind::Damaged:
        return "暂存文件损坏，已跳过"_gbk + std::to_string(problem.Bytes) + "字节: "_gbk + problem.File +
               " 偏移"_gbk + std::to_string(problem.Offset);
    case TRecordSpool::TProblem::Kind::TailCut:
        return "暂存文件末尾损坏，已截去"_gbk + std::to_string(problem.Bytes) + "字节: "_gbk + problem.File;
    case TRecordSpool::TProblem::Kind::CursorLost:
        return "暂存进度文件损坏，暂存的记录逐条核对后补存: "_gbk + problem.File;
    case TRecordSpool::TProblem::Kind::CursorMissing:
        return "暂存进度文件缺失，暂存的记录逐条核对后补存: "_gbk + problem.File;
    case TRecordSpool::TProblem::Kind::Unreadable:
        return "暂存目录中的"_gbk + problem.File + "不是可读的暂存文件，已略过"_gbk;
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

TSpoolReplay::TSpoolReplay(std::string folder, TStoreSide store)
    : folder_(std::move(folder)), store_(std::move(store)),
      spool_(std::make_unique<TRecordSpool>(
          folder_, [](const TRecordSpool::TProblem &problem) { WriteLog(SpoolProblemText(problem)); })) {}

// The thread runs on this object's members, so it must have ended before they go. Stop only asks;
// the join waits until the running round notices, which can take as long as a store call.
TSpoolReplay::~TSpoolReplay() {
    Stop();
    if (thread_.joinable())
        thread_.join();
}

void TSpoolReplay::Open() {
    SpoolUsable();
    NoteCounts();
}

// Tries to open the spool until it succeeds once; after that it just answers true. Only the first
// failure is logged, since callers may repeat the try often. It takes mutex_ (in NotePending)
// while holding openMutex_, so it must not be called with mutex_ held.
bool TSpoolReplay::SpoolUsable() {
    std::lock_guard lock(openMutex_);
    if (spoolOpen_)
        return true;
    try {
        spool_->Open();
    } catch (const std::exception &error) {
        if (!spoolProblemLogged_)
            WriteLog("暂存目录无法使用: "_gbk + error.what());
        spoolProblemLogged_ = true;
        return false;
    }
    spoolOpen_ = true;
    spoolProblemLogged_ = false;
    // Room times left by an earlier run have to show in PendingRoomTime while they still wait.
    for (const auto &entry : spool_->Entries()) {
        try {
            NotePending(TSpooledRecord::Decode(entry.Payload), true);
        } catch (const std::exception &) {
            // reported when its turn comes
        }
    }
    return true;
}

void TSpoolReplay::StartThread() {
    thread_ = std::thread([this] { Loop(); });
}

// stopping_ ends a round between two records; stop_ ends the waiting in Loop. stop_ is set under
// wakeMutex_ so that the change cannot fall between Loop's check and its sleep, where the
// notification would be lost.
void TSpoolReplay::Stop() {
    stopping_ = true;
    {
        std::lock_guard lock(wakeMutex_);
        stop_ = true;
    }
    wake_.notify_all();
}

void TSpoolReplay::Wake() {
    {
        std::lock_guard lock(wakeMutex_);
        wakeRequested_ = true;
    }
    wake_.notify_all();
}

void TSpoolReplay::Keep(const TSpooledRecord &record) {
    if (SpoolUsable()) {
        try {
            spool_->Append(record.Encode());
            NotePending(record, true);
            WriteLog("记录库未存入，已暂存待补存的"_gbk + Naming(record));
            NoteCounts();
            Wake();
            return;
        } catch (const std::exception &error) {
            WriteLog("未能暂存"_gbk + Naming(record) + ": " + error.what());
        }
    }
    Hold(record);
}

void TSpoolReplay::Hold(const TSpooledRecord &record) {
    {
        std::lock_guard lock(mutex_);
        held_.push_back(record);
    }
    NotePending(record, true);
    WriteLog("记录库与暂存目录均未存入，已保留在内存中待补存的"_gbk + Naming(record));
    NoteCounts();
    Wake();
}

std::uint64_t TSpoolReplay::Journal(TSpooledRecord record) {
    // Until it is settled nobody knows whether the store has it.
    record.MaybeStored = true;
    if (!SpoolUsable())
        return 0;
    try {
        const std::lock_guard journaling(journalMutex_);
        const std::uint64_t ticket = spool_->Append(record.Encode());
        if (afterJournaled_)
            afterJournaled_();
        std::lock_guard lock(mutex_);
        tickets_[ticket] = TTicket::InFlight;
        return ticket;
    } catch (const std::exception &) {
        // Its caller stores it, or keeps it, as without a journal.
        return 0;
    }
}

// Only the ticket changes here; the entry stays in the spool until Replay reaches it at the front.
// A ticket the map does not hold, such as Journal's 0, is ignored.
void TSpoolReplay::Settle(std::uint64_t ticket, bool stored) {
    {
        std::lock_guard lock(mutex_);
        const auto found = tickets_.find(ticket);
        if (found == tickets_.end())
            return;
        found->second = stored ? TTicket::StoredByCaller : TTicket::LeftToReplay;
    }
    NoteCounts();
    Wake();
}

void TSpoolReplay::NotePending(const TSpooledRecord &record, bool add) {
    if (record.Kind != TSpooledRecord::TKind::RoomTime)
        return;
    std::lock_guard lock(mutex_);
    // The multiset keeps equal times apart: when the same time waits twice, storing one record
    // erases one copy and the other still counts.
    auto &times = pendingRoomTimes_[record.RoomNo];
    if (add) {
        times.insert(record.LastCheckInTime);
    } else if (const auto found = times.find(record.LastCheckInTime); found != times.end()) {
        times.erase(found);
    }
    if (times.empty())
        pendingRoomTimes_.erase(record.RoomNo);
}

std::optional<TDateTime> TSpoolReplay::PendingRoomTime(const std::string &RoomNo) const {
    std::lock_guard lock(mutex_);
    const auto found = pendingRoomTimes_.find(RoomNo);
    if (found == pendingRoomTimes_.end() || found->second.empty())
        return std::nullopt;
    return *found->second.rbegin();
}

// Entries whose caller is still at it or has stored them are subtracted: 5 spooled, 2 of them
// such, and 1 held make 5 - 2 + 1 = 4. Size and tickets are read at different moments, and a
// popped entry keeps its ticket briefly, so std::min keeps the unsigned difference from wrapping
// below 0.
std::size_t TSpoolReplay::Waiting() const {
    const std::size_t spooled = spool_->Size();
    std::lock_guard lock(mutex_);
    const auto notWaiting =
        static_cast<std::size_t>(std::count_if(tickets_.begin(), tickets_.end(), [](const auto &ticket) {
            return ticket.second != TTicket::LeftToReplay;
        }));
    return spooled - std::min(spooled, notWaiting) + held_.size();
}

std::size_t TSpoolReplay::InMemory() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void TSpoolReplay::NoteCounts() {
    NoteSpooledRecords(Waiting(), InMemory());
}

// Records kept in memory go to the spool once it takes records again: from there a crash cannot
// lose them.
void TSpoolReplay::MoveHeldToSpool() {
    for (;;) {
        TSpooledRecord record;
        {
            std::lock_guard lock(mutex_);
            if (held_.empty())
                return;
            record = held_.front();
        }
        if (!SpoolUsable())
            return;
        try {
            spool_->Append(record.Encode());
        } catch (const std::exception &) {
            return;
        }
        // The front is still the record just appended: Hold only pushes at the back, and removals
        // happen under replayMutex_.
        std::lock_guard lock(mutex_);
        held_.pop_front();
    }
}

std::size_t TSpoolReplay::Replay() {
    const std::lock_guard replay(replayMutex_);
    std::size_t stored = 0;
    MoveHeldToSpool();
    if (spoolOpen_ && spool_->CursorBehind()) {
        try {
            spool_->SaveCursorAgain();
        } catch (const std::exception &) {
            // still behind; logged when it fell behind
        }
    }
    while (!stopping_ && spoolOpen_) {
        const auto entry = spool_->Front();
        if (!entry)
            break;
        // No ticket means a record that came from Keep or held_, or was left by an earlier run,
        // since tickets live in memory only. A journaled one left over carries MaybeStored, so the
        // store is searched before it is written.
        std::optional<TTicket> ticket;
        {
            const std::lock_guard journaling(journalMutex_);
            std::lock_guard lock(mutex_);
            if (const auto found = tickets_.find(entry->Sequence); found != tickets_.end())
                ticket = found->second;
        }
        // Its caller is still at it: it settles the record in a moment.
        if (ticket == TTicket::InFlight)
            break;
        // An entry that cannot be decoded leaves this empty and is popped below; kept, it would
        // block everything behind it.
        std::optional<TSpooledRecord> record;
        try {
            record = TSpooledRecord::Decode(entry->Payload);
        } catch (const std::exception &error) {
            WriteLog("暂存的记录无法识别，已跳过: 序号"_gbk + std::to_string(entry->Sequence) + " " +
                     error.what());
        }
        const bool storedByCaller = ticket == TTicket::StoredByCaller;
        if (record && !storedByCaller) {
            // The search is asked for when any of three signs says the store may have the record:
            // the spool's, the record's own, or an earlier try of this same front.
            const TOutcome outcome =
                store_.Store(*record, entry->MaybeConsumed || record->MaybeStored || frontUncertain_);
            if (outcome != TOutcome::Stored) {
                // The sign sticks until this entry is popped: a later NotTaken does not undo an
                // earlier MaybeTaken.
                frontUncertain_ = frontUncertain_ || outcome == TOutcome::MaybeTaken;
                break;
            }
            if (afterReplayed_)
                afterReplayed_();
        }
        try {
            spool_->PopFront();
            cursorFailureLogged_ = false;
        } catch (const std::exception &error) {
            // Out of the spool all the same; its cursor is saved again later.
            if (!cursorFailureLogged_) {
                cursorFailureLogged_ = true;
                WriteLog("暂存进度无法保存: "_gbk + error.what());
            }
        }
        frontUncertain_ = false;
        {
            std::lock_guard lock(mutex_);
            tickets_.erase(entry->Sequence);
        }
        if (record && !storedByCaller) {
            NotePending(*record, false);
            ++stored;
        }
    }
    // What neither the store nor the spool took, straight to the store.
    while (!stopping_) {
        TSpooledRecord record;
        {
            std::lock_guard lock(mutex_);
            if (held_.empty())
                break;
            record = held_.front();
        }
        const TOutcome outcome = store_.Store(record, record.MaybeStored);
        if (outcome != TOutcome::Stored) {
            if (outcome == TOutcome::MaybeTaken) {
                std::lock_guard lock(mutex_);
                // The store was given a copy, so the mark goes on the queued original; if that
                // later moves to the spool, Encode carries the mark along.
                held_.front().MaybeStored = true;
            }
            break;
        }
        {
            std::lock_guard lock(mutex_);
            held_.pop_front();
        }
        NotePending(record, false);
        ++stored;
    }
    NoteCounts();
    if (stored > 0)
        WriteLog("已补存暂存的记录"_gbk + std::to_string(stored) + "条，尚余"_gbk +
                 std::to_string(Waiting()) + "条"_gbk);
    return stored;
}

void TSpoolReplay::Loop() {
    std::unique_lock lock(wakeMutex_);
    while (!stop_) {
        // Cleared before the round, not after: a Wake during the round then leaves the flag set
        // and the wait below returns at once. The mutex is free meanwhile, so Wake and Stop need
        // not wait for the store.
        wakeRequested_ = false;
        lock.unlock();
        if (store_.Failing())
            store_.Probe();
        Replay();
        lock.lock();
        if (stop_)
            break;
        const auto woken = [this] { return stop_ || wakeRequested_; };
        const bool behind = spoolOpen_ && spool_->CursorBehind();
        if (Waiting() == 0 && !behind && !store_.Failing()) {
            wake_.wait(lock, woken);
            continue;
        }
        // Records wait or the store is marked failing: try again when it may be asked, and at
        // least every few seconds.
        wake_.wait_until(lock, store_.Next(), woken);
    }
}

void TSpoolReplay::SetAfterReplayedForTesting(std::function<void()> hook) {
    afterReplayed_ = std::move(hook);
}

void TSpoolReplay::SetAfterJournaledForTesting(std::function<void()> hook) {
    afterJournaled_ = std::move(hook);
}
