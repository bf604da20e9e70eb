#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Connection.h"
#include "ConnectionCount.h"

struct in_addr;

// The TCP transport: one listening IPv4 socket on all addresses, a thread of its own for each
// connection while it is served (threads are used again, see ConnectionThreads.h), requests framed
// by one NUL byte. It knows nothing of door locks: each request's text goes to the handler it was
// given. Refused connections are logged ("拒绝连接: "), and so are errors of the listening socket,
// after which the waiting threads pause briefly and go on accepting.
class TRequestServer {
public:
    // Runs on the connection's thread. The text is the request decoded from UTF-8 (empty when the
    // bytes were not valid UTF-8). Throwing ends the request: the connection is closed, nothing sent.
    using RequestHandler = std::function<void(IConnection &connection, const std::string &text)>;
    // Asked after each handled request: keep the connection for the next one?
    using KeepConnectionQuery = std::function<bool()>;
    // Asked before anything is read from a new connection; false closes it at once (and logs it).
    using PeerCheck = std::function<bool(const in_addr &peer)>;

    static constexpr int kBacklog = 15;
    static constexpr std::size_t kMaxRequestBytes = 16384;

    TRequestServer(std::uint16_t port, RequestHandler handler, KeepConnectionQuery keepConnection,
                   PeerCheck peerCheck = {});
    ~TRequestServer(); // stops if still active, without throwing
    TRequestServer(const TRequestServer &) = delete;
    TRequestServer &operator=(const TRequestServer &) = delete;

    // Binds, listens and starts accepting. Throws std::runtime_error("Could not bind socket. Address
    // and port are already in use.") when the port is taken.
    void Start();

    // From its first step no request starts that has not started yet, not even one already read into
    // a connection's buffer. Stops accepting, shuts the reading side of every connection (ending the
    // idle ones; a request under way can still send its answer), then waits for the connection
    // threads, looking every poll interval up to the wait. Throws std::runtime_error("Terminate
    // Thread Timeout") when threads are still busy then; they go on and end on their own.
    void Stop();

    bool Active() const;
    std::uint16_t Port() const; // the bound port (useful when constructed with 0)
    std::size_t ConnectionCount() const;
    // The count of connection threads, which outlives the server.
    std::shared_ptr<const TConnectionCount> Connections() const;

    // Tests shorten the stop's wait; the product keeps 5000 ms polled every 250 ms.
    void SetStopWaitForTesting(std::chrono::milliseconds wait, std::chrono::milliseconds poll);
    // Before Start: how long waiting threads beyond the kept few wait for a connection before they
    // end; the product keeps 30 s.
    void SetIdleThreadTimeForTesting(std::chrono::milliseconds idle);

private:
    struct State;
    std::shared_ptr<State> state_;
};

namespace request_framing {

// Takes the next NUL-terminated request out of pending, reading more from fd as needed; bytes after
// the NUL stay in pending. False when the peer closed or failed first, or the request is longer
// than the limit. The server's own reader, open to the fuzzer.
bool ReadRequest(int fd, std::string &pending, std::string &request);

} // namespace request_framing
