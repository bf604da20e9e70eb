// How deep the threads of a program reach into their stacks, for LD_PRELOAD. Every thread the
// program makes is given a stack of 2 MiB of its own (whatever size it asked for) filled with a
// pattern; when the thread's function returns, the part of the pattern that was overwritten is its
// deepest use, thread descriptor and thread-local storage included. The deepest use per asked-for
// size is written, one line "ASKED_BYTES DEEPEST_BYTES THREADS" each, to the file named by
// DOORLOCK_STACK_REPORT after every thread. The stacks are never freed: for measuring runs only.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>

namespace {

constexpr std::size_t kMeasuredStackBytes = std::size_t{2} << 20;
constexpr unsigned char kPattern = 0xA5;

struct Start {
    void *(*function)(void *);
    void *argument;
    unsigned char *stack;
    std::size_t asked;
};

struct Deepest {
    std::size_t bytes = 0;
    std::size_t threads = 0;
};

std::mutex reportMutex;
std::map<std::size_t, Deepest> *deepest = new std::map<std::size_t, Deepest>; // never destroyed

void Report(std::size_t asked, std::size_t used) {
    std::lock_guard lock(reportMutex);
    Deepest &entry = (*deepest)[asked];
    entry.bytes = std::max(entry.bytes, used);
    ++entry.threads;
    const char *path = std::getenv("DOORLOCK_STACK_REPORT");
    if (path == nullptr)
        return;
    if (std::FILE *file = std::fopen(path, "w")) {
        for (const auto &[size, value] : *deepest)
            std::fprintf(file, "%zu %zu %zu\n", size, value.bytes, value.threads);
        std::fclose(file);
    }
}

void *Run(void *argument) {
    Start start = *static_cast<Start *>(argument);
    delete static_cast<Start *>(argument);
    void *result = start.function(start.argument);
    // The stack grows down from the top: the lowest byte no longer holding the pattern marks the depth.
    std::size_t untouched = 0;
    while (untouched < kMeasuredStackBytes && start.stack[untouched] == kPattern)
        ++untouched;
    Report(start.asked, kMeasuredStackBytes - untouched);
    return result;
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*function)(void *),
                              void *argument) {
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));

    pthread_attr_t own;
    if (attributes != nullptr) {
        // Copy what matters of the caller's attributes: detach state and the asked-for size.
        ::pthread_attr_init(&own);
        int detach = PTHREAD_CREATE_JOINABLE;
        ::pthread_attr_getdetachstate(attributes, &detach);
        ::pthread_attr_setdetachstate(&own, detach);
    } else {
        ::pthread_attr_init(&own);
    }
    std::size_t asked = 0;
    if (attributes != nullptr)
        ::pthread_attr_getstacksize(attributes, &asked);
    else {
        pthread_attr_t defaults;
        ::pthread_getattr_default_np(&defaults);
        ::pthread_attr_getstacksize(&defaults, &asked);
        ::pthread_attr_destroy(&defaults);
    }

    void *stack = ::mmap(nullptr, kMeasuredStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return create(thread, attributes, function, argument);
    std::memset(stack, kPattern, kMeasuredStackBytes);
    ::pthread_attr_setstack(&own, stack, kMeasuredStackBytes);
    auto *start = new Start{function, argument, static_cast<unsigned char *>(stack), asked};
    const int result = create(thread, &own, Run, start);
    ::pthread_attr_destroy(&own);
    if (result != 0)
        delete start;
    return result;
}
