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

// Where a thread waits to lead. Kept by the pool for as long as it lives, and used again by later
// threads, so that the lead can be handed on after the pool's lock is let go: a woken thread never
// has to wait for the lock its waker still holds.
struct Follower {
    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false;    // under mutex
    bool promoted = false; // under the pool's lock

    void Wake() {
        {
            std::lock_guard lock(mutex);
            woken = true;
        }
        wake.notify_one();
    }
    // True when woken within the wait; the wake-up is used up.
    bool WaitFor(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        const bool got = wake.wait_for(lock, wait, [this] { return woken; });
        woken = false;
        return got;
    }
    void Wait() {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return woken; });
        woken = false;
    }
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
    std::vector<std::unique_ptr<Follower>> places;
    std::vector<Follower *> freePlaces;
};

bool AddThread(const std::shared_ptr<Pool> &pool);

// Waits for the lead, with the pool's lock held on entry and on return; false when the thread is to
// end.
bool Follow(Pool &pool, std::unique_lock<std::mutex> &lock, Follower &self) {
    self.promoted = false;
    pool.followers.push_back(&self);
    lock.unlock();
    const bool woken = self.WaitFor(pool.idleTime);
    lock.lock();
    if (self.promoted) {
        if (!woken) {
            // The lead came as the wait ran out: its wake-up follows at once.
            lock.unlock();
            self.Wait();
            lock.lock();
        }
        return true;
    }
    // Not handed the lead: the stop, or the wait ran out. The stop's wake-up may still come; the
    // place is not used again after the stop.
    const auto place = std::find(pool.followers.begin(), pool.followers.end(), &self);
    if (place != pool.followers.end()) // the stop took every place
        pool.followers.erase(place);
    if (pool.stopped)
        return false;
    // Enough others wait (the leader among the kept ones).
    return woken || pool.followers.size() + 1 < TConnectionThreads::kKeptIdle;
}

void Run(const std::shared_ptr<Pool> &pool) {
    std::unique_lock lock(pool->mutex);
    Follower *self;
    if (pool->freePlaces.empty()) {
        pool->places.push_back(std::make_unique<Follower>());
        self = pool->places.back().get();
    } else {
        self = pool->freePlaces.back();
        pool->freePlaces.pop_back();
    }
    for (;;) {
        if (pool->stopped)
            break;
        if (pool->leading) {
            if (!Follow(*pool, lock, *self))
                break;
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
            const std::vector<Follower *> waiting = std::move(pool->followers);
            pool->followers.clear();
            lock.unlock();
            for (Follower *follower : waiting)
                follower->Wake();
            lock.lock();
            break;
        }
        // The lead passes on before the connection is served. When no thread can be made, the next
        // connection waits for the first thread that comes back.
        Follower *next = nullptr;
        if (!pool->followers.empty()) {
            next = pool->followers.back();
            pool->followers.pop_back();
            next->promoted = true;
        }
        lock.unlock();
        if (next != nullptr)
            next->Wake();
        else
            AddThread(pool);
        pool->serve(taken);
        lock.lock();
    }
    if (!pool->stopped)
        pool->freePlaces.push_back(self);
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
