#include "RequestServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

// fd was just made, so it took the lowest free number and every number below it is in use.
bool OnlyReserveLeft(int fd) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    return static_cast<rlim_t>(fd) + DescriptorReserve(limit.rlim_cur) >= limit.rlim_cur;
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
    int listenFd = -1;
    int wakeFds[2] = {-1, -1};
    // Given up for a moment when the listener must log that it ran out of descriptors.
    int spareFd = -1;
    std::thread listener;
    TRefusalLog refusals;

    const std::shared_ptr<TConnectionCount> connections = std::make_shared<TConnectionCount>();
    std::mutex mutex;
    // Sockets of running connection threads. A thread closes its own socket, under the mutex and
    // after removing it here, so Stop never shuts down a descriptor that was closed and reused.
    std::map<std::uint64_t, int> open;
    std::uint64_t nextId = 0;
    std::chrono::milliseconds stopWait{5000};
    std::chrono::milliseconds stopPoll{250};

    // A connection's thread has ended (or never started): forget and close its socket.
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
        for (int *fd : {&listenFd, &wakeFds[0], &wakeFds[1], &spareFd}) {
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

// Owns its share of the state: a thread left running after a timed-out stop outlives the server.
void Serve(std::shared_ptr<State> state, std::uint64_t id, int fd) {
    TSocketConnection connection(fd, state->connections, id);
    std::string pending;
    std::string request;
    try {
        // Once the stop has begun, a request read (or buffered) but not started never starts: a card
        // written then might never be answered.
        while (request_framing::ReadRequest(fd, pending, request) && !state->stopping) {
            state->handler(connection, gbk::DecodeRequestUtf8(request));
            connection.SetActivity({});
            if (!state->keepConnection || !state->keepConnection())
                break;
        }
    } catch (...) {
        // a failed request ends the connection without an answer
    }
    state->EndConnection(id, fd);
}

// A connection thread's stack. A request itself reaches about 25 KiB deep, whatever its kind
// (measured by bench/memory_bench.cpp); the encoder library runs on this stack too, and 1 MiB is
// what a Windows thread gets, which the lock maker's library was written for. The usual default of
// 8 MiB only costs: the C library keeps 40 MiB of stacks for reuse, so with dozens of connections
// at once most threads would map and unmap a fresh stack of their own.
constexpr std::size_t kConnectionStackBytes = std::size_t{1} << 20;

struct ConnectionStart {
    std::shared_ptr<State> state;
    std::uint64_t id;
    int fd;
};

void *RunConnection(void *argument) {
    const std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart *>(argument));
    Serve(std::move(start->state), start->id, start->fd);
    return nullptr;
}

// A detached thread that serves the connection; false when none could be made.
bool StartConnectionThread(const std::shared_ptr<State> &state, std::uint64_t id, int fd) {
    std::unique_ptr<ConnectionStart> start;
    try {
        start = std::make_unique<ConnectionStart>(ConnectionStart{state, id, fd});
    } catch (...) {
        return false;
    }
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0)
        return false;
    pthread_t thread;
    const bool started = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         ::pthread_attr_setstacksize(&attributes, kConnectionStackBytes) == 0 &&
                         ::pthread_create(&thread, &attributes, RunConnection, start.get()) == 0;
    ::pthread_attr_destroy(&attributes);
    if (started)
        start.release(); // the thread owns it now
    return started;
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

// The listener never ends on an error of its own: it says so in the log once, waits a moment and
// goes on accepting, until an accepted connection shows that it works again.
class TListenerTrouble {
public:
    explicit TListenerTrouble(State &state) : state_(state) {}

    // True when the stop came during the pause.
    bool Report(const char *call, int error) {
        if (!logged_) {
            logged_ = true;
            // Out of descriptors, the log could not be opened: the spare makes room for this line.
            if (state_.spareFd >= 0) {
                ::close(state_.spareFd);
                state_.spareFd = -1;
            }
            WriteLog("监听出错，稍后重试: "_gbk + call + " " + ErrorText(error));
            state_.spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        pollfd wake{state_.wakeFds[0], POLLIN, 0};
        return ::poll(&wake, 1, kPauseAfterErrorMs) > 0;
    }

    void Cleared() { logged_ = false; }

private:
    State &state_;
    bool logged_ = false;
};

void Listen(std::shared_ptr<State> state) {
    TListenerTrouble trouble(*state);
    for (;;) {
        pollfd fds[2] = {{state->listenFd, POLLIN, 0}, {state->wakeFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            if (trouble.Report("poll", errno))
                return;
            continue;
        }
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents == 0)
            continue;

        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(state->listenFd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (IsTransientAcceptError(errno))
                continue;
            if (trouble.Report("accept", errno))
                return;
            continue;
        }
        trouble.Cleared();

        bool allowed = true;
        if (state->peerCheck) {
            try {
                allowed = state->peerCheck(peer.sin_addr);
            } catch (...) {
                allowed = false;
            }
        }
        if (!allowed) {
            state->refusals.Refused(peer.sin_addr);
            ::close(fd);
            continue;
        }
        if (OnlyReserveLeft(fd)) {
            state->refusals.Refused(peer.sin_addr, "可用文件描述符不足"_gbk);
            ::close(fd);
            continue;
        }

        std::uint64_t id;
        {
            std::lock_guard lock(state->mutex);
            id = state->nextId++;
            state->open.emplace(id, fd);
        }
        state->connections->Add();
        if (!StartConnectionThread(state, id, fd))
            state->EndConnection(id, fd);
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
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) < 0)
        fail(errno);

    s.stopping = false;
    s.listenFd = fd;
    s.wakeFds[0] = wake[0];
    s.wakeFds[1] = wake[1];
    s.spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    s.boundPort = ntohs(address.sin_port);
    try {
        s.listener = std::thread(Listen, std::shared_ptr<State>(state_));
    } catch (const std::system_error &error) {
        s.CloseListener();
        throw std::runtime_error(error.what());
    }
    s.active = true;
}

void TRequestServer::Stop() {
    State &s = *state_;
    s.stopping = true;
    s.active = false;
    if (s.listener.joinable()) {
        const char wake = 1;
        while (::write(s.wakeFds[1], &wake, 1) < 0 && errno == EINTR) {
        }
        s.listener.join();
    }
    s.CloseListener();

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
