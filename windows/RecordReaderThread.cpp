/*
 * Runs posted jobs one at a time, in order, on a single worker thread; the mutex guards the queue
 * and the stop flag.
 */
#include "RecordReaderThread.h"

#include <utility>

// The thread starts here, so thread_ must stay the last member: Run uses the others at once.
TRecordReaderThread::TRecordReaderThread(std::function<std::unique_ptr<TCardRecordReader>()> makeReader)
    : makeReader_(std::move(makeReader)), thread_([this] { Run(); }) {}

TRecordReaderThread::~TRecordReaderThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_one();
    thread_.join();
}

void TRecordReaderThread::Post(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void TRecordReaderThread::DropPending() {
    std::lock_guard lock(mutex_);
    jobs_.clear();
}

void TRecordReaderThread::Run() {
    std::unique_ptr<TCardRecordReader> reader;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Made on the first job, then kept for later ones.
        if (!reader)
            reader = makeReader_();
        // Runs without the lock, so Post doesn't wait for a slow job.
        job(*reader);
    }
}
