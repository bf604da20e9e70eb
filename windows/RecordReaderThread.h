#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "CardRecordReader.h"

// A thread with a reader of its own (and so a connection of its own): the records window's
// searches run there, one job after the other, while the window stays responsive. A job reports
// back to the window's thread itself (a queued call).
class TRecordReaderThread {
public:
    using Job = std::function<void(TCardRecordReader &reader)>;

    // makeReader runs on the thread, before the first job.
    explicit TRecordReaderThread(std::function<std::unique_ptr<TCardRecordReader>()> makeReader);
    // Drops the jobs not yet begun and waits for the one under way.
    ~TRecordReaderThread();
    TRecordReaderThread(const TRecordReaderThread &) = delete;
    TRecordReaderThread &operator=(const TRecordReaderThread &) = delete;

    // A job must catch what it throws.
    void Post(Job job);
    // Drops the jobs not yet begun.
    void DropPending();

private:
    void Run();

    std::function<std::unique_ptr<TCardRecordReader>()> makeReader_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};
