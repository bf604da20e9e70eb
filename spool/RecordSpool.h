#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// An append-only local spool of records that could not be handed on yet, to be handed on later in
// the order they came. The files lie in one directory, made when the first record comes: numbered
// segments (00000001.spool, ...) and a cursor, the point up to which the records were consumed.
//
// A directory removed under the spool is made again, with what still waits; anything at the
// spool's names that is no regular file is never opened in a way that waits.
//
// Crash-safe: Append returns once the record is on disk (fdatasync), and the directory is flushed
// after a file is made, renamed or removed. At Open a torn tail (a crash in mid-append, or zeros
// that the file system left) is cut off without a word; damaged bytes between records are skipped
// and reported. A consumer that dies after handling the front record but before PopFront sees it
// again: the first record after Open is marked as one that may have been handled.
//
// Thread-safe: requests append while one consumer reads and pops.
class TRecordSpool {
public:
    struct TEntry {
        std::uint64_t Sequence = 0;
        std::string Payload;
        // A consumer may have handled it already: the first record after Open, or every record
        // when the cursor was lost.
        bool MaybeConsumed = false;
        std::uint64_t Segment = 0;
        std::uint64_t End = 0; // where the record ends in its segment
    };

    struct TProblem {
        enum class Kind {
            Damaged,       // bytes that hold no record, skipped
            TailCut,       // a whole record at the end whose checksum fails, cut off with the tail
            CursorLost,    // unreadable cursor: every record is handed on again, marked MaybeConsumed
            CursorMissing, // segments without their cursor: the same
            Unreadable,    // something at a segment's name that is no readable file: passed over
        };
        Kind What;
        std::string File;
        std::uint64_t Offset = 0;
        std::uint64_t Bytes = 0;
    };
    using Reporter = std::function<void(const TProblem &)>;

    // Segments are started anew beyond this size, so that consumed ones can be removed whole.
    static constexpr std::uint64_t kSegmentBytes = 1 << 20;

    TRecordSpool(std::string directory, Reporter reporter);
    ~TRecordSpool();
    TRecordSpool(const TRecordSpool &) = delete;
    TRecordSpool &operator=(const TRecordSpool &) = delete;

    const std::string &Directory() const { return directory_; }

    // Takes up what an earlier run left. A missing directory is an empty spool. Throws
    // std::runtime_error when the files cannot be read or the tail cannot be cut off.
    void Open();

    // Appends one record (1 to 65536 bytes) and makes it durable; its sequence number. Throws
    // std::runtime_error when it is not kept.
    std::uint64_t Append(const std::string &payload);

    // The oldest record not consumed yet.
    std::optional<TEntry> Front() const;
    // The front record was handled: it leaves the spool, and the cursor moves past it, durably.
    // Throws std::runtime_error when the cursor cannot be saved: the record is gone from the spool
    // all the same, the cursor is behind (and removed, if it can be, so that a restart checks every
    // record), and SaveCursorAgain tries again.
    void PopFront();
    bool CursorBehind() const;
    void SaveCursorAgain();

    std::size_t Size() const;
    // Every record not consumed yet, oldest first.
    std::vector<TEntry> Entries() const;

private:
    struct TSegment {
        std::uint64_t Number = 0;
        std::uint64_t Size = 0;
    };

    std::string SegmentPath(std::uint64_t number) const;
    void EnsureDirectory();
    void OpenActive();
    void CloseActive();
    void SaveCursor(std::uint64_t segment, std::uint64_t offset);
    void SaveConsumed();
    // The directory, or the segment that takes the appends, was removed under the spool.
    bool Gone() const;
    // Makes the directory again and writes what waits into a fresh segment.
    void MakeAgain();
    void RemoveSegmentsBefore(std::uint64_t number);
    void SyncDirectory();

    const std::string directory_;
    const Reporter reporter_;

    mutable std::mutex mutex_;
    std::deque<TEntry> pending_;
    std::vector<TSegment> segments_; // on disk, oldest first; the last takes the appends
    int activeFd_ = -1;
    bool directoryMade_ = false;
    bool startNewSegment_ = false; // after a failed write the last segment takes no more
    bool cursorBehind_ = false;    // the last consumed record is not in the saved cursor yet
    std::uint64_t consumedSegment_ = 0, consumedEnd_ = 0;
    std::uint64_t nextSequence_ = 1;
    std::uint64_t nextSegment_ = 1;
};
