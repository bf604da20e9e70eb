#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What a careless installer or another program may leave where the program keeps a file of its
// own (the day's log, Option.ini).
enum class FileTarget {
    RegularFile,
    Directory,
    FifoWithoutPeer,       // nobody at the other end
    FifoWhosePeerGoesAway, // a test-held other end (FifoPeer) that can leave
    LinkToFifo,            // a symbolic link to a FIFO with nobody at the other end
};

const std::vector<FileTarget> &AllFileTargets();
const char *FileTargetName(FileTarget target);

// The test's end of a FIFO, opened read-write so that neither end waits for the other: it takes
// what the program writes and offers what Put gave to a program that reads.
class FifoPeer {
public:
    explicit FifoPeer(const std::string &path);
    ~FifoPeer() { GoAway(); }
    FifoPeer(const FifoPeer &) = delete;
    FifoPeer &operator=(const FifoPeer &) = delete;

    void Put(const std::string &bytes);
    // How many bytes the FIFO holds (written and not yet read), without taking them: a writer that
    // waits for room stays waiting.
    std::size_t Pending() const;
    void GoAway();

private:
    int fd_ = -1;
};

// A FileTarget made at a path. A regular file gets regularContent; the FIFO of a link lives beside
// the path, named path + ".fifo".
class FileTargetAt {
public:
    FileTargetAt(FileTarget target, std::string path, const std::string &regularContent = {});
    FileTargetAt(const FileTargetAt &) = delete;
    FileTargetAt &operator=(const FileTargetAt &) = delete;

    FileTarget Target() const { return target_; }
    const char *Name() const { return FileTargetName(target_); }
    // Null unless the target is FifoWhosePeerGoesAway.
    FifoPeer *Peer() { return peer_.get(); }
    // The FIFO behind the path, empty for the other targets.
    std::string Fifo() const;
    // The path still holds what was made there: the same kind of thing, a link still to its FIFO.
    bool Unchanged() const;
    // Ends a wait on the FIFO: its peer goes away, and its other end is opened and closed again,
    // which wakes an open that waits for it and ends a read that waits for data.
    void FreeWaiters();

private:
    FileTarget target_;
    std::string path_;
    std::unique_ptr<FifoPeer> peer_;
};

// Runs call (which must not throw) on a thread of its own. When it has not returned after patience
// (a bound only a hang reaches), the target's waiters are set free (FileTargetAt::FreeWaiters)
// until it returns. False when it needed that help. SIGPIPE is ignored meanwhile, so a write that
// loses its reader cannot end the test.
bool ReturnsWithoutHelp(const std::function<void()> &call, FileTargetAt &target,
                        std::chrono::milliseconds patience = std::chrono::seconds(5));

// Ignores SIGPIPE while it lives: the test process itself must survive a reader that goes away.
class IgnoredSigpipe {
public:
    IgnoredSigpipe();
    ~IgnoredSigpipe();
    IgnoredSigpipe(const IgnoredSigpipe &) = delete;
    IgnoredSigpipe &operator=(const IgnoredSigpipe &) = delete;

private:
    void (*old_)(int);
};
