#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "DateTimeUtil.h"
#include "SpooledRecord.h"

class TRecordSpool;

// What the card record store did not take, and the thread that hands it on once the store answers
// again. Records go to the local spool (RecordSpool/); one that the spool cannot take either is
// kept in memory, named in the log, and handed on like the others (into the spool once it works,
// or to the store). A spool that could not be opened is tried again on every round.
//
// The record of a card the encoder has just written can be journaled here before its caller asks
// the store: the spool then holds it durably while the caller waits out the encoder's pause. The
// caller settles it afterwards: stored (the hand-on passes over it) or not (the hand-on stores it).
// A journaled record is always looked for in the store before it is stored, so a crash at any
// point stores it once.
class TSpoolReplay {
public:
    using Clock = std::chrono::steady_clock;

    enum class TOutcome {
        Stored,
        NotTaken,   // the store failed: try again later
        MaybeTaken, // the store failed after it may have carried the write out
    };

    // The store's side. Store: one record, looking for an identical card record first when check;
    // Next: when a round may ask the store again; Failing: the store is marked failing; Probe: a
    // cheap look whether it answers again, made while it is marked failing.
    struct TStoreSide {
        std::function<TOutcome(const TSpooledRecord &, bool check)> Store;
        std::function<Clock::time_point()> Next;
        std::function<bool()> Failing;
        std::function<void()> Probe;
    };

    TSpoolReplay(std::string folder, TStoreSide store);
    ~TSpoolReplay(); // stops the thread
    TSpoolReplay(const TSpoolReplay &) = delete;
    TSpoolReplay &operator=(const TSpoolReplay &) = delete;

    // Takes up what an earlier run left; a spool that cannot be opened is logged, and tried again.
    void Open();
    // Hands on from a thread of its own, at once for what an earlier run left.
    void StartThread();
    // From now on nothing is handed on; the thread ends.
    void Stop();
    void Wake();

    // A write the store did not take.
    void Keep(const TSpooledRecord &record);
    // The record of a written card, before the store is asked; its ticket, 0 when the spool did not
    // take it.
    std::uint64_t Journal(TSpooledRecord record);
    void Settle(std::uint64_t ticket, bool stored);

    // The newest room time that waits here for the room.
    std::optional<TDateTime> PendingRoomTime(const std::string &RoomNo) const;
    // Records that wait to be stored (journaled ones only once settled as not stored); of them,
    // those kept in memory.
    std::size_t Waiting() const;
    std::size_t InMemory() const;

    // One round: what waits, oldest first, until it is all stored, the store fails, or the stop
    // begins; how many records were stored.
    std::size_t Replay();

    void SetAfterReplayedForTesting(std::function<void()> hook);
    // Runs between a journaled record's append and its ticket: a caller held up right there.
    void SetAfterJournaledForTesting(std::function<void()> hook);

private:
    enum class TTicket { InFlight, StoredByCaller, LeftToReplay };

    bool SpoolUsable();
    void Hold(const TSpooledRecord &record);
    void NotePending(const TSpooledRecord &record, bool add);
    void MoveHeldToSpool();
    void NoteCounts();
    void Loop();

    const std::string folder_;
    const TStoreSide store_;
    std::unique_ptr<TRecordSpool> spool_;

    std::mutex openMutex_;
    std::atomic<bool> spoolOpen_{false};
    bool spoolProblemLogged_ = false; // once until the spool opens

    mutable std::mutex mutex_;                 // guards what follows
    std::deque<TSpooledRecord> held_;          // neither the store nor the spool took them
    std::map<std::uint64_t, TTicket> tickets_; // journaled records by their sequence in the spool
    std::map<std::string, std::multiset<TDateTime>> pendingRoomTimes_;

    // Held from a journaled record's append until its ticket is set, and by the hand-on while it
    // looks up the front record's ticket: a record in the spool without one is never a journaled
    // record whose caller is still at it.
    std::mutex journalMutex_;
    std::function<void()> afterJournaled_;

    std::mutex replayMutex_; // one round at a time
    bool frontUncertain_ = false;
    bool cursorFailureLogged_ = false;
    std::function<void()> afterReplayed_;

    std::atomic<bool> stopping_{false};
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool wakeRequested_ = false;
    bool stop_ = false;
    std::thread thread_;
};
