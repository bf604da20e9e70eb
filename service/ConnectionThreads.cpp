#include "ConnectionThreads.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <pthread.h>

namespace {

// A connection thread's stack. A request itself reaches about 25 KiB deep, whatever its kind
// (measured by bench/memory_bench.cpp); the encoder library runs on this stack too, and 1 MiB is
// what a Windows thread gets, which the lock maker's library was written for. The usual default of
// 8 MiB only costs: the C library keeps 40 MiB of stacks for reuse, so with dozens of connections
// at once most threads would map and unmap a fresh stack of their own.
constexpr std::size_t kConnectionStackBytes = std::size_t{1} << 20;

// A thread waiting to lead.
struct Follower {
    std::condition_variable wake;
    bool promoted = false;
};

// Shared by the threads; the last one to end lets it go, and with it what take and serve hold.
struct Pool {
    TConnectionThreads::Take take;
    TConnectionThreads::Serve serve;
    std::chrono::milliseconds idleTime{};

    std::mutex mutex;
    bool leading = false; // a thread is in take, or about to be
    bool stopped = false;
    // The last to come back leads next: its stack and caches are warm, and those that wait longest
    // are the ones that end after a rush.
    std::vector<Follower *> followers;
};

bool AddThread(const std::shared_ptr<Pool> &pool);

// Waits for the lead; false when the thread is to end.
bool Follow(Pool &pool, std::unique_lock<std::mutex> &lock) {
    Follower self;
    pool.followers.push_back(&self);
    const bool woken = self.wake.wait_for(lock, pool.idleTime, [&] { return self.promoted || pool.stopped; });
    if (self.promoted)
        return true;
    pool.followers.erase(std::find(pool.followers.begin(), pool.followers.end(), &self));
    // Timed out: enough others wait (the leader among the kept ones).
    return woken ? false : pool.followers.size() + 1 < TConnectionThreads::kKeptIdle;
}

void Run(const std::shared_ptr<Pool> &pool) {
    std::unique_lock lock(pool->mutex);
    for (;;) {
        if (pool->stopped)
            return;
        if (pool->leading) {
            if (!Follow(*pool, lock))
                return;
            continue;
        }
        pool->leading = true;
        lock.unlock();
        TConnectionThreads::Connection taken;
        const TConnectionThreads::Taken outcome = pool->take(taken);
        lock.lock();
        pool->leading = false;
        if (outcome == TConnectionThreads::Taken::Stopped) {
            pool->stopped = true;
            for (Follower *follower : pool->followers)
                follower->wake.notify_one();
            return;
        }
        // The lead passes on before the connection is served. When no thread can be made, the next
        // connection waits for the first thread that comes back.
        Follower *next = nullptr;
        if (!pool->followers.empty()) {
            next = pool->followers.back();
            pool->followers.pop_back();
            next->promoted = true;
            next->wake.notify_one();
        }
        lock.unlock();
        if (next == nullptr)
            AddThread(pool);
        pool->serve(taken);
        lock.lock();
    }
}

void *RunThread(void *argument) {
    const std::unique_ptr<std::shared_ptr<Pool>> pool(static_cast<std::shared_ptr<Pool> *>(argument));
    Run(*pool);
    return nullptr;
}

// A detached thread that joins the others; false when none could be made.
bool AddThread(const std::shared_ptr<Pool> &pool) {
    std::unique_ptr<std::shared_ptr<Pool>> share;
    try {
        share = std::make_unique<std::shared_ptr<Pool>>(pool);
    } catch (...) {
        return false;
    }
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0)
        return false;
    pthread_t thread;
    const bool started = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         ::pthread_attr_setstacksize(&attributes, kConnectionStackBytes) == 0 &&
                         ::pthread_create(&thread, &attributes, RunThread, share.get()) == 0;
    ::pthread_attr_destroy(&attributes);
    if (started)
        share.release(); // the thread owns it now
    return started;
}

} // namespace

bool TConnectionThreads::Start(Take take, Serve serve, std::chrono::milliseconds idleTime) {
    const auto pool = std::make_shared<Pool>();
    pool->take = std::move(take);
    pool->serve = std::move(serve);
    pool->idleTime = idleTime;
    return AddThread(pool);
}
