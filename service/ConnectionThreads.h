#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

// The threads that serve connections, each used again for connection after connection. One waiting
// thread, the leader, takes the next connection itself; the moment it has one, it hands the lead to
// the waiting thread that came back last (or, when none waits, makes a new one) and serves. However
// many connections are open at once, a new one never waits for another to finish, and no thread
// passes a connection to another. Waiting threads beyond a few end when they have waited long
// enough in vain.
class TConnectionThreads {
public:
    struct Connection {
        std::uint64_t Id = 0;
        int Fd = -1;
    };
    enum class Taken {
        Connection, // one was taken: it is served next
        Stopped,    // the threads end
    };
    // Run on the leader only: waits for the next connection and fills in what it took. Never throws.
    using Take = std::function<Taken(Connection &taken)>;
    // Serves one taken connection to its end, on the thread that took it. Never throws.
    using Serve = std::function<void(const Connection &connection)>;

    // Waiting threads (the leader among them) that stay however long they wait.
    static constexpr std::size_t kKeptIdle = 4;
    // How long the others wait before they end.
    static constexpr std::chrono::milliseconds kIdleTime{30000};

    // Starts the first thread; the threads live on their own from then on, until `take` has said
    // Stopped. False when no thread could be made.
    static bool Start(Take take, Serve serve, std::chrono::milliseconds idleTime = kIdleTime);
};
