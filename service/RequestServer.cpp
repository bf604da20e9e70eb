#include "RequestServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ConnectionThreads.h"
#include "GbkText.h"
#include "Globals.h"
#include "RefusalLog.h"
#include "StatusEndpointLimits.h"
#include "SystemErrorText.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

namespace {

std::string SystemMessage(int error) {
    return SystemErrorText(error);
}

class TSocketConnection : public IConnection {
public:
    TSocketConnection(int fd, std::shared_ptr<TConnectionCount> connections, std::uint64_t id)
        : fd_(fd), connections_(std::move(connections)), id_(id) {}

    void SetActivity(const std::string &text) override { connections_->SetActivity(id_, text); }

    void Write(const std::string &bytes) override {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL: a PMS that went away must not kill the process with SIGPIPE.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw std::runtime_error(SystemMessage(errno));
            }
            sent += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    std::shared_ptr<TConnectionCount> connections_;
    std::uint64_t id_;
};

} // namespace

bool request_framing::ReadRequest(int fd, std::string &pending, std::string &request) {
    std::size_t searched = 0;
    for (;;) {
        const std::size_t nul = pending.find('\0', searched);
        if (nul != std::string::npos) {
            if (nul > TRequestServer::kMaxRequestBytes)
                return false;
            request.assign(pending, 0, nul);
            pending.erase(0, nul + 1);
            return true;
        }
        if (pending.size() > TRequestServer::kMaxRequestBytes)
            return false;
        searched = pending.size();
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            pending.append(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return false; // closed or reset: dropped quietly
    }
}

namespace {

// Descriptors kept for the program itself (its log, settings file, database, encoder state, and
// the window system's pipes): when only these are left, a new connection is closed at once. A flood
// of connections could otherwise leave the process unable to write its log, or Qt's event loop
// unable to make a pipe, which aborts the process. The status endpoint's own bound is kept on top.
rlim_t DescriptorReserve(rlim_t limit) {
    return std::min<rlim_t>(64, limit / 4) + status_endpoint::kDescriptors;
}

// The descriptor limit, read again at most once a second: asking the kernel on every connection
// costs more than the check it serves, and the limit seldom changes while the program runs.
class TDescriptorLimit {
public:
    // RLIM_INFINITY when there is no limit or it cannot be read.
    rlim_t Current() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        const std::int64_t second = now.tv_sec;
        if (readAt_.load(std::memory_order_acquire) != second) {
            rlimit limit{};
            limit_.store(::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY,
                         std::memory_order_relaxed);
            readAt_.store(second, std::memory_order_release);
        }
        return limit_.load(std::memory_order_relaxed);
    }

private:
    std::atomic<std::int64_t> readAt_{-1};
    std::atomic<rlim_t> limit_{RLIM_INFINITY};
};

// fd was just made, so it took the lowest free number and every number below it is in use.
bool OnlyReserveLeft(int fd, rlim_t limit) {
    if (limit == RLIM_INFINITY)
        return false;
    return static_cast<rlim_t>(fd) + DescriptorReserve(limit) >= limit;
}

} // namespace

namespace request_server_detail {

struct ServerState {
    std::uint16_t port = 0;
    TRequestServer::RequestHandler handler;
    TRequestServer::KeepConnectionQuery keepConnection;
    TRequestServer::PeerCheck peerCheck;

    std::atomic<bool> active{false};
    // Set by Stop before anything else: from then on no request starts.
    std::atomic<bool> stopping{false};
    std::atomic<std::uint16_t> boundPort{0};
    // Closed only with the state: a thread may be about to wait on it after the stop has shut it.
    int listenFd = -1;
    TRefusalLog refusals;

    // Trouble of the listening socket: said once in the log until a connection is taken again.
    // Waiting threads pause on it, and the stop ends their pause.
    std::mutex troubleMutex;
    std::condition_variable stopped;
    std::atomic<bool> troubleLogged{false};
    // How the leader takes the next connection (see Take). An idle server waits first: a failed
    // accept holds the lowest free descriptor number for a moment, so one made meanwhile by another
    // thread gets the next, and the hole it leaves makes a later connection look further from the
    // descriptor limit than it is.
    std::atomic<bool> leaderWaitsFirst{true};
    TDescriptorLimit descriptorLimit;
    // Given up for a moment when a thread must log that the process ran out of descriptors.
    int spareFd = -1;

    const std::shared_ptr<TConnectionCount> connections = std::make_shared<TConnectionCount>();
    std::mutex mutex;
    // Sockets of connections being served. A thread closes its connection's socket, under the mutex
    // and after removing it here, so Stop never shuts down a descriptor that was closed and reused.
    std::map<std::uint64_t, int> open;
    std::uint64_t nextId = 0;
    std::chrono::milliseconds stopWait{5000};
    std::chrono::milliseconds stopPoll{250};
    std::chrono::milliseconds idleThreadTime = TConnectionThreads::kIdleTime;

    ~ServerState() { CloseListener(); }

    // A connection has ended (or was never served): forget and close its socket.
    void EndConnection(std::uint64_t id, int fd) {
        {
            std::lock_guard lock(mutex);
            open.erase(id);
            ::close(fd);
        }
        connections->SetActivity(id, {});
        connections->Remove();
    }

    void CloseListener() {
        for (int *fd : {&listenFd, &spareFd}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }
};

} // namespace request_server_detail

struct TRequestServer::State : request_server_detail::ServerState {};

namespace {

using State = request_server_detail::ServerState;

constexpr int kPauseAfterErrorMs = 250;
// A wait for the listening socket shorter than this found a connection there already.
constexpr std::chrono::microseconds kConnectionWasThere{20};

void Serve(State &state, const TConnectionThreads::Connection &taken) {
    TSocketConnection connection(taken.Fd, state.connections, taken.Id);
    std::string pending;
    std::string request;
    try {
        // Once the stop has begun, a request read (or buffered) but not started never starts: a card
        // written then might never be answered.
        while (request_framing::ReadRequest(taken.Fd, pending, request) && !state.stopping) {
            state.handler(connection, gbk::DecodeRequestUtf8(request));
            connection.SetActivity({});
            if (!state.keepConnection || !state.keepConnection())
                break;
        }
    } catch (...) {
        // a failed request ends the connection without an answer
    }
    state.EndConnection(taken.Id, taken.Fd);
}

bool IsTransientAcceptError(int error) {
    switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

std::string ErrorText(int error) {
    const char *name = ::strerrorname_np(error);
    const char *description = ::strerrordesc_np(error);
    return std::string(name != nullptr ? name : std::to_string(error)) + " (" +
           (description != nullptr ? description : "unknown error") + ")";
}

// A waiting thread never ends on an error of the listening socket: the first says so in the log,
// each waits a moment and tries again, until a taken connection shows that it works again. True
// when the stop came during the pause.
bool ReportTrouble(State &state, const char *call, int error) {
    std::unique_lock lock(state.troubleMutex);
    if (!state.troubleLogged) {
        state.troubleLogged = true;
        // Out of descriptors, the log could not be opened: the spare makes room for this line.
        if (state.spareFd >= 0) {
            ::close(state.spareFd);
            state.spareFd = -1;
        }
        WriteLog("监听出错，稍后重试: "_gbk + call + " " + ErrorText(error));
        state.spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    return state.stopped.wait_for(lock, std::chrono::milliseconds(kPauseAfterErrorMs),
                                  [&state] { return state.stopping.load(); });
}

void TroubleCleared(State &state) {
    if (!state.troubleLogged.load(std::memory_order_relaxed))
        return;
    std::lock_guard lock(state.troubleMutex);
    state.troubleLogged = false;
}

// On the leading thread: the next connection that may be served. The stop shuts the listening
// socket, which ends the wait.
TConnectionThreads::Taken Take(State &state, TConnectionThreads::Connection &taken) {
    using Taken = TConnectionThreads::Taken;
    // When connections come faster than they are taken, the next is there already and accept
    // alone takes it; when the leader had to wait for the last one, it waits before it tries. Each
    // way saves a call that would have found nothing.
    bool waitFirst = state.leaderWaitsFirst.load(std::memory_order_relaxed);
    for (;;) {
        if (state.stopping)
            return Taken::Stopped;
        if (waitFirst) {
            waitFirst = false;
            const auto waitStart = std::chrono::steady_clock::now();
            pollfd listening{state.listenFd, POLLIN, 0};
            if (::poll(&listening, 1, -1) < 0 && errno != EINTR && ReportTrouble(state, "poll", errno))
                return Taken::Stopped;
            if (std::chrono::steady_clock::now() - waitStart < kConnectionWasThere)
                state.leaderWaitsFirst.store(false, std::memory_order_relaxed);
            continue;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(state.listenFd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (state.stopping)
                return Taken::Stopped;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                state.leaderWaitsFirst.store(true, std::memory_order_relaxed);
                waitFirst = true;
                continue;
            }
            if (IsTransientAcceptError(error))
                continue;
            if (ReportTrouble(state, "accept", error))
                return Taken::Stopped;
            continue;
        }
        TroubleCleared(state);

        bool allowed = true;
        if (state.peerCheck) {
            try {
                allowed = state.peerCheck(peer.sin_addr);
            } catch (...) {
                allowed = false;
            }
        }
        if (!allowed) {
            state.refusals.Refused(peer.sin_addr);
            ::close(fd);
            continue;
        }
        if (OnlyReserveLeft(fd, state.descriptorLimit.Current())) {
            state.refusals.Refused(peer.sin_addr, "可用文件描述符不足"_gbk);
            ::close(fd);
            continue;
        }

        {
            std::lock_guard lock(state.mutex);
            // The stop sweeps the open sockets under this lock after it has begun: one taken after
            // that is closed here instead.
            if (state.stopping) {
                ::close(fd);
                return Taken::Stopped;
            }
            taken.Id = state.nextId++;
            taken.Fd = fd;
            state.open.emplace(taken.Id, fd);
        }
        state.connections->Add();
        return Taken::Connection;
    }
}

} // namespace

TRequestServer::TRequestServer(std::uint16_t port, RequestHandler handler, KeepConnectionQuery keepConnection,
                               PeerCheck peerCheck)
    : state_(std::make_shared<State>()) {
    state_->port = port;
    state_->handler = std::move(handler);
    state_->keepConnection = std::move(keepConnection);
    state_->peerCheck = std::move(peerCheck);
}

TRequestServer::~TRequestServer() {
    if (!Active())
        return;
    try {
        Stop();
    } catch (...) {
        // busy threads keep the state alive and end on their own
    }
}

void TRequestServer::Start() {
    State &s = *state_;
    if (s.active)
        return;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw std::runtime_error(SystemMessage(errno));
    const auto fail = [fd](int error) {
        ::close(fd);
        if (error == EADDRINUSE)
            throw std::runtime_error("Could not bind socket. Address and port are already in use.");
        throw std::runtime_error(SystemMessage(error));
    };

    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        fail(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(s.port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0)
        fail(errno);
    if (::listen(fd, kBacklog) < 0)
        fail(errno);
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) < 0)
        fail(errno);
    s.CloseListener();
    s.stopping = false;
    s.listenFd = fd;
    s.spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    s.boundPort = ntohs(address.sin_port);
    // The threads hold the state: one left serving after a timed-out stop outlives the server.
    const std::shared_ptr<State> state = state_;
    if (!TConnectionThreads::Start(
            [state](TConnectionThreads::Connection &taken) { return Take(*state, taken); },
            [state](const TConnectionThreads::Connection &taken) { Serve(*state, taken); },
            s.idleThreadTime)) {
        s.CloseListener();
        throw std::runtime_error(SystemMessage(EAGAIN));
    }
    s.active = true;
}

void TRequestServer::Stop() {
    State &s = *state_;
    s.stopping = true;
    s.active = false;
    { std::lock_guard lock(s.troubleMutex); }
    s.stopped.notify_all();
    // Stops accepting and ends the leader's wait: a shut listening socket answers it at once. New
    // connections are refused from here on.
    if (s.listenFd >= 0)
        ::shutdown(s.listenFd, SHUT_RDWR);

    std::chrono::milliseconds wait, poll;
    {
        std::lock_guard lock(s.mutex);
        // Ends idle connections and wakes threads blocked in recv; a request under way can still
        // send its answer. Each thread closes its own descriptor.
        for (const auto &[id, fd] : s.open)
            ::shutdown(fd, SHUT_RD);
        wait = s.stopWait;
        poll = s.stopPoll;
    }
    if (!s.connections->WaitForNone(wait, poll))
        throw std::runtime_error("Terminate Thread Timeout");
}

bool TRequestServer::Active() const {
    return state_->active;
}

std::uint16_t TRequestServer::Port() const {
    const std::uint16_t bound = state_->boundPort;
    return bound != 0 ? bound : state_->port;
}

std::size_t TRequestServer::ConnectionCount() const {
    return state_->connections->Value();
}

std::shared_ptr<const TConnectionCount> TRequestServer::Connections() const {
    return state_->connections;
}

void TRequestServer::SetStopWaitForTesting(std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
    std::lock_guard lock(state_->mutex);
    state_->stopWait = wait;
    state_->stopPoll = poll;
}

void TRequestServer::SetIdleThreadTimeForTesting(std::chrono::milliseconds idle) {
    state_->idleThreadTime = idle;
}
