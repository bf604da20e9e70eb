/*
 * Holds waiting records in a queue in memory and mirrors it on disk as segment files and a cursor
 * file. Append writes and flushes a record to the last segment and only then queues it. PopFront
 * takes the front record off, saves the record's segment and end offset as the cursor, and then
 * deletes the segments that lie wholly before what still waits. Open throws the state in memory
 * away and rebuilds it by parsing the segments from the cursor on. The public methods that use the
 * queue lock mutex_, which is not recursive: the private helpers expect it held and must not call
 * those methods.
 */
#include "RecordSpool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RegularFile.h"
#include "SpoolFormat.h"
#include "SystemErrorText.h"

namespace {

constexpr char kCursorName[] = "cursor";
constexpr char kCursorTemporary[] = "cursor.tmp";
constexpr char kSegmentSuffix[] = ".spool";
// SegmentPath pads to this width and SegmentNumber accepts just this width, so a change here needs
// the same change in the "%08llu" there.
constexpr std::size_t kSegmentDigits = 8;

// The error number is passed in because a caller that closes a descriptor first has to save errno
// before close can change it.
[[noreturn]] void Fail(const std::string &what, const std::string &path, int error) {
    throw std::runtime_error(what + " " + path + ": " + SystemErrorText(error));
}

// The parent of a path without a trailing separator.
std::string ParentOf(const std::string &path) {
    // The search starts one character before the end, so that a separator in last place is not
    // taken for the split. "/var/spool" gives "/var", "/spool" gives "/" and "spool" gives ".".
    const auto slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name that was made, renamed or removed survives a crash only once the directory that holds it
// is flushed, and that takes a descriptor of the directory itself.
void SyncDirectoryAt(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        Fail("Cannot open directory", path, errno);
    const int result = ::fsync(fd);
    // Saved before close, which may set errno itself.
    const int error = errno;
    ::close(fd);
    if (result != 0)
        Fail("Cannot flush directory", path, error);
}

// Never waits at the open: a FIFO or a device at the name is refused like an unreadable file.
bool ReadWholeFile(const std::string &path, std::string &bytes) {
    const int fd = OpenRegularFile(path, O_RDONLY);
    if (fd < 0) {
        // A missing file is the one failure answered with false. The others throw, so that a
        // caller can tell nothing there from something unusable.
        if (errno == ENOENT)
            return false;
        Fail("Cannot open", path, errno);
    }
    bytes.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal broke the call off before it read anything: ask again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            Fail("Cannot read", path, error);
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

// write may take fewer bytes than it was given, so each turn goes on where the last one stopped.
// After a throw part of the bytes may be in the file and fd is still open: both are the caller's
// to deal with.
void WriteAll(int fd, const std::string &bytes, const std::string &path) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail("Cannot write", path, errno);
        written += static_cast<std::size_t>(n);
    }
}

// The number of a segment's file name, or 0 when it is none.
std::uint64_t SegmentNumber(const std::string &name) {
    // sizeof counts the closing null character, hence the 1 less. "00000012.spool" gives 12, while
    // "12.spool" and "cursor" give 0. As 0 means no segment, numbering starts at 1.
    const std::size_t suffix = sizeof kSegmentSuffix - 1;
    if (name.size() != kSegmentDigits + suffix || name.compare(kSegmentDigits, suffix, kSegmentSuffix) != 0)
        return 0;
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < kSegmentDigits; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        number = number * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    return number;
}

std::string WithoutTrailingSeparator(std::string path) {
    // A lone "/" stays as it is; "/var/spool//" becomes "/var/spool".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

// Touches no file: reading what is on disk is left to Open, and making the directory to the first
// Append.
TRecordSpool::TRecordSpool(std::string directory, Reporter reporter)
    : directory_(WithoutTrailingSeparator(std::move(directory))), reporter_(std::move(reporter)) {}

// Closing is enough, since Append flushes each record before it returns and nothing waits in a
// buffer here.
TRecordSpool::~TRecordSpool() {
    CloseActive();
}

std::string TRecordSpool::SegmentPath(std::uint64_t number) const {
    char name[32];
    // Number 12 becomes "00000012.spool", the form that SegmentNumber takes apart again.
    std::snprintf(name, sizeof name, "%08llu%s", static_cast<unsigned long long>(number), kSegmentSuffix);
    return directory_ + "/" + name;
}

void TRecordSpool::SyncDirectory() {
    SyncDirectoryAt(directory_);
}

void TRecordSpool::EnsureDirectory() {
    if (directoryMade_)
        return;
    // An existing name is accepted, as an earlier run may have made the directory. Only the last
    // level is made: a missing parent is an error.
    if (::mkdir(directory_.c_str(), 0777) != 0 && errno != EEXIST)
        Fail("Cannot make directory", directory_, errno);
    // Flushing the parent makes the new directory's own name durable. The flag is set after it, so
    // that a failed flush is tried again at the next call.
    SyncDirectoryAt(ParentOf(directory_));
    directoryMade_ = true;
}

bool TRecordSpool::Gone() const {
    // A directory that was not made yet cannot have been removed; without this a fresh spool would
    // look like a lost one.
    if (!directoryMade_)
        return false;
    struct stat st {};
    if (::stat(directory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return true;
    // Writes to a segment whose name was removed succeed and keep nothing.
    return activeFd_ >= 0 && ::fstat(activeFd_, &st) == 0 && st.st_nlink == 0;
}

void TRecordSpool::MakeAgain() {
    CloseActive();
    directoryMade_ = false;
    // The queue in pending_ stays and is the source for the new segment. With segments_ empty and
    // cursorBehind_ false, OpenActive makes a new segment and first saves a cursor at its start.
    segments_.clear();
    cursorBehind_ = false;
    EnsureDirectory();
    if (pending_.empty())
        return;
    // What waits is still known here: it is written out again, so that a restart finds it.
    OpenActive();
    TSegment &segment = segments_.back();
    const std::string path = SegmentPath(segment.Number);
    std::string bytes;
    // The records keep their sequence numbers but get a new place, which PopFront later saves as
    // the cursor. The segment starts empty, so the bytes gathered so far are the end offset:
    // payloads of 5 and 7 bytes, each with a header of 20, end at 25 and 52.
    for (TEntry &entry : pending_) {
        bytes += spool_format::Encode(entry.Sequence, entry.Payload);
        entry.Segment = segment.Number;
        entry.End = bytes.size();
    }
    WriteAll(activeFd_, bytes, path);
    segment.Size = bytes.size();
    if (::fdatasync(activeFd_) != 0) {
        const int error = errno;
        startNewSegment_ = true;
        CloseActive();
        Fail("Cannot flush", path, error);
    }
}

// Leaves segments_ alone, so OpenActive can open the last segment again. The -1 makes a second
// call do nothing.
void TRecordSpool::CloseActive() {
    if (activeFd_ >= 0) {
        ::close(activeFd_);
        activeFd_ = -1;
    }
}

void TRecordSpool::Open() {
    // Gathered under the lock and reported after it is released, so that a reporter may call back
    // into the spool without a deadlock.
    std::vector<TProblem> problems;
    {
        std::lock_guard lock(mutex_);
        CloseActive();
        pending_.clear();
        segments_.clear();
        startNewSegment_ = false;
        cursorBehind_ = false;
        nextSequence_ = 1;
        nextSegment_ = 1;

        DIR *dir = ::opendir(directory_.c_str());
        if (dir == nullptr) {
            if (errno == ENOENT) {
                directoryMade_ = false;
                return;
            }
            Fail("Cannot open directory", directory_, errno);
        }
        directoryMade_ = true;
        std::vector<std::uint64_t> numbers;
        while (const dirent *entry = ::readdir(dir)) {
            if (const std::uint64_t number = SegmentNumber(entry->d_name))
                numbers.push_back(number);
        }
        ::closedir(dir);
        // readdir gives names in no set order, but records must queue oldest segment first, and
        // the highest number is the segment whose tail may need cutting.
        std::sort(numbers.begin(), numbers.end());
        ::unlink((directory_ + "/" + kCursorTemporary).c_str());

        // Where the consumer got to; none yet when there is no cursor.
        std::uint64_t cursorSegment = 0, cursorOffset = 0;
        // When set, each record taken up is marked MaybeConsumed. If there is no usable cursor,
        // the position also stays at segment 0, so that no segment is passed over as consumed.
        bool cursorLost = false;
        std::string cursor;
        const std::string cursorPath = directory_ + "/" + kCursorName;
        bool cursorRead = false;
        try {
            cursorRead = ReadWholeFile(cursorPath, cursor);
        } catch (const std::runtime_error &) {
            // Something that is no file, or cannot be read: as good as a damaged cursor.
            cursorRead = true;
            // Drops what was read before the failure, so that ParseCursor refuses it by its size.
            cursor.clear();
        }
        if (cursorRead) {
            if (const auto saved = spool_format::ParseCursor(cursor)) {
                cursorSegment = saved->Segment;
                cursorOffset = saved->Offset;
            } else {
                cursorLost = true;
                problems.push_back({TProblem::Kind::CursorLost, cursorPath, 0, cursor.size()});
            }
        } else if (!numbers.empty()) {
            // A cursor is made with the first segment, so records without one may have been consumed.
            cursorLost = true;
            problems.push_back({TProblem::Kind::CursorMissing, cursorPath, 0, 0});
        }
        // A cursor that cannot be saved here would fall behind what is consumed in this run.
        if (!cursorLost && !numbers.empty() && ::access(directory_.c_str(), W_OK) != 0)
            cursorLost = true;
        // New numbers must lie above the cursor's segment as well as above the files found: with a
        // cursor in segment 7 and no files left, the next is 8. A new segment below 7 would be
        // deleted as consumed at the next Open.
        nextSegment_ = std::max<std::uint64_t>(cursorSegment, numbers.empty() ? 0 : numbers.back()) + 1;

        bool removed = false;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            const std::uint64_t number = numbers[i];
            const std::string path = SegmentPath(number);
            // The cursor is saved before consumed segments are deleted, so a crash between the two
            // leaves such files behind; they go here.
            if (number < cursorSegment) {
                ::unlink(path.c_str());
                removed = true;
                continue;
            }
            std::string bytes;
            try {
                // The name was listed but the file is gone by now: nothing to take up.
                if (!ReadWholeFile(path, bytes))
                    continue;
            } catch (const std::runtime_error &) {
                // A directory or a FIFO at a segment's name holds no records: passed over, the
                // spool goes on without it (new segments take higher numbers).
                problems.push_back({TProblem::Kind::Unreadable, path, 0, 0});
                continue;
            }
            // Only the cursor's own segment is entered partway; later ones are read from their
            // start. The offset is held to the file's size.
            const std::size_t from =
                number == cursorSegment ? std::min<std::uint64_t>(cursorOffset, bytes.size()) : 0;
            const spool_format::TParsed parsed = spool_format::Parse(bytes, from);
            for (const auto &damage : parsed.Damaged)
                problems.push_back({TProblem::Kind::Damaged, path, damage.Offset, damage.Bytes});
            const bool last = i + 1 == numbers.size();
            std::uint64_t size = bytes.size();
            if (parsed.TailOffset < bytes.size()) {
                if (parsed.TailDamaged)
                    problems.push_back(
                        {TProblem::Kind::TailCut, path, parsed.TailOffset, bytes.size() - parsed.TailOffset});
                // Appends go to the last segment: nothing may follow a half-written record there.
                if (last) {
                    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                    if (fd < 0)
                        Fail("Cannot open", path, errno);
                    // The cut must be flushed as well as made before records are appended at the
                    // new end.
                    const bool cut =
                        ::ftruncate(fd, static_cast<off_t>(parsed.TailOffset)) == 0 && ::fdatasync(fd) == 0;
                    const int error = errno;
                    ::close(fd);
                    if (!cut)
                        Fail("Cannot cut the torn tail off", path, error);
                    size = parsed.TailOffset;
                }
            }
            if (parsed.Records.empty()) {
                // Consumed, or nothing whole in it: nothing to keep it for.
                ::unlink(path.c_str());
                removed = true;
                continue;
            }
            for (const auto &record : parsed.Records) {
                TEntry entry;
                entry.Sequence = record.Sequence;
                entry.Payload = record.Payload;
                entry.MaybeConsumed = cursorLost;
                entry.Segment = number;
                entry.End = record.End;
                pending_.push_back(std::move(entry));
                // Numbering goes on above the highest sequence found. When nothing waits it starts
                // at 1 again, so a sequence tells waiting records apart but is not unique over the
                // life of the directory.
                nextSequence_ = std::max(nextSequence_, record.Sequence + 1);
            }
            segments_.push_back({number, size});
        }
        // One flush after the loop covers all the removals.
        if (removed)
            SyncDirectory();
        if (!pending_.empty())
            pending_.front().MaybeConsumed = true;
    }
    if (reporter_)
        for (const auto &problem : problems)
            reporter_(problem);
}

// Leaves activeFd_ on the segment for the next record, which is then segments_.back(). The open
// one is kept, a new one is made, or the last one is opened again, as after Open or CloseActive.
void TRecordSpool::OpenActive() {
    // The size is checked before a write, not after, so a segment may pass the limit by one
    // record: at 1048575 bytes it still takes one, and the append after that starts a new segment.
    if (activeFd_ >= 0 && !startNewSegment_ && !segments_.empty() && segments_.back().Size < kSegmentBytes)
        return;
    CloseActive();
    if (startNewSegment_ || segments_.empty() || segments_.back().Size >= kSegmentBytes) {
        // The number is used up only once the file exists, so a failed attempt leaves it for the
        // next. The cursor is saved before the segment is made: a crash in between leaves a cursor
        // without segments, which Open takes for an empty spool, not for a missing cursor.
        const std::uint64_t number = nextSegment_;
        const std::string path = SegmentPath(number);
        // The cursor comes with the first segment: a spool with segments and no cursor has lost it.
        if (segments_.empty() && !cursorBehind_)
            SaveCursor(number, 0);
        // O_EXCL refuses a file that is already there: the segment is entered below with size 0,
        // which holds only for a file made here.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0)
            Fail("Cannot make", path, errno);
        ++nextSegment_;
        segments_.push_back({number, 0});
        startNewSegment_ = false;
        activeFd_ = fd;
        // Without this the record's bytes could be on disk while the segment's name is lost in a
        // crash.
        SyncDirectory();
        return;
    }
    const std::string path = SegmentPath(segments_.back().Number);
    activeFd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (activeFd_ < 0)
        Fail("Cannot open", path, errno);
}

std::uint64_t TRecordSpool::Append(const std::string &payload) {
    std::lock_guard lock(mutex_);
    // Encoded before anything else, so that an empty or oversized payload throws std::length_error
    // with no file touched.
    const std::string bytes = spool_format::Encode(nextSequence_, payload);
    if (Gone())
        MakeAgain();
    EnsureDirectory();
    OpenActive();
    // Refers into segments_, so nothing below may add or remove segments while it is in use.
    TSegment &segment = segments_.back();
    const std::string path = SegmentPath(segment.Number);
    // segment.Size is still the length before this record. Cutting the file back to it takes a
    // partial record away and the segment can go on; only if the cut fails is the segment given
    // up.
    try {
        WriteAll(activeFd_, bytes, path);
    } catch (...) {
        // Part of the record may be there: later records go to a segment of their own.
        if (::ftruncate(activeFd_, static_cast<off_t>(segment.Size)) != 0)
            startNewSegment_ = true;
        CloseActive();
        throw;
    }
    segment.Size += bytes.size();
    // After a failed flush the file's state is unknown: it takes no more records, and this one
    // does not count as kept.
    if (::fdatasync(activeFd_) != 0) {
        const int error = errno;
        startNewSegment_ = true;
        CloseActive();
        Fail("Cannot flush", path, error);
    }
    // Reached only when the record is on disk. The sequence number is used up here and not
    // earlier, so a failed Append leaves it for the next one.
    TEntry entry;
    entry.Sequence = nextSequence_++;
    entry.Payload = payload;
    entry.Segment = segment.Number;
    entry.End = segment.Size;
    pending_.push_back(entry);
    return entry.Sequence;
}

std::optional<TRecordSpool::TEntry> TRecordSpool::Front() const {
    std::lock_guard lock(mutex_);
    if (pending_.empty())
        return std::nullopt;
    // A copy, so the consumer can work on it without holding the lock. The record itself stays
    // queued until PopFront.
    return pending_.front();
}

// The new cursor is written and flushed under a temporary name and then renamed over the old one,
// so that a crash leaves the old cursor or the new one and not half of one. The flush has to come
// before the rename: otherwise the final name could stand for bytes that never reached the disk.
void TRecordSpool::SaveCursor(std::uint64_t segment, std::uint64_t offset) {
    const std::string bytes = spool_format::EncodeCursor({segment, offset});

    const std::string temporary = directory_ + "/" + kCursorTemporary;
    const std::string path = directory_ + "/" + kCursorName;
    // O_TRUNC empties a temporary file left by a save that did not get as far as its rename.
    const int fd = OpenRegularFile(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        Fail("Cannot make", temporary, errno);
    try {
        WriteAll(fd, bytes, temporary);
    } catch (...) {
        ::close(fd);
        throw;
    }
    const bool flushed = ::fdatasync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!flushed)
        Fail("Cannot flush", temporary, error);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        Fail("Cannot rename", temporary, errno);
    SyncDirectory();
}

void TRecordSpool::PopFront() {
    std::lock_guard lock(mutex_);
    if (pending_.empty())
        return;
    // The record leaves the queue before the disk work, and a throw from SaveConsumed does not put
    // it back. Its position is kept in the two members, from which SaveCursorAgain can repeat the
    // save.
    const TEntry front = pending_.front();
    pending_.pop_front();
    consumedSegment_ = front.Segment;
    consumedEnd_ = front.End;
    SaveConsumed();
}

bool TRecordSpool::CursorBehind() const {
    std::lock_guard lock(mutex_);
    return cursorBehind_;
}

void TRecordSpool::SaveCursorAgain() {
    std::lock_guard lock(mutex_);
    // Does nothing while the cursor is up to date, so a caller need not ask CursorBehind first.
    if (cursorBehind_)
        SaveConsumed();
}

void TRecordSpool::SaveConsumed() {
    try {
        if (Gone())
            MakeAgain();
        SaveCursor(consumedSegment_, consumedEnd_);
    } catch (const std::runtime_error &) {
        // The records are consumed all the same; a restart before the cursor is saved must check
        // each one, so the cursor that says less is taken away if it can be.
        if (!cursorBehind_)
            ::unlink((directory_ + "/" + kCursorName).c_str());
        // While this is set, OpenActive saves no starting cursor for a first segment. The next
        // PopFront or SaveCursorAgain that succeeds clears it.
        cursorBehind_ = true;
        throw;
    }
    cursorBehind_ = false;
    // Segments wholly consumed go; the last one too once nothing is left in it, so that the
    // next record starts a fresh one.
    const std::uint64_t keepFrom = pending_.empty() ? consumedSegment_ + 1 : pending_.front().Segment;
    // If the next waiting record lies in segment 3, segments 1 and 2 go. If none waits and the
    // last one consumed lay in 3, the bound is 4 and segment 3 goes too.
    RemoveSegmentsBefore(keepFrom);
}

void TRecordSpool::RemoveSegmentsBefore(std::uint64_t number) {
    bool removed = false;
    // segments_ runs oldest first, so the loop can stop at the first one to keep. The last one
    // left is the segment activeFd_ belongs to: it is closed first, so that the next Append does
    // not write to a file without a name.
    while (!segments_.empty() && segments_.front().Number < number) {
        if (segments_.size() == 1)
            CloseActive();
        ::unlink(SegmentPath(segments_.front().Number).c_str());
        segments_.erase(segments_.begin());
        removed = true;
    }
    if (removed)
        SyncDirectory();
}

std::size_t TRecordSpool::Size() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::vector<TRecordSpool::TEntry> TRecordSpool::Entries() const {
    std::lock_guard lock(mutex_);
    // A snapshot: appends and pops that follow do not change it.
    return {pending_.begin(), pending_.end()};
}
