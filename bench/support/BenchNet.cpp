#include "BenchNet.h"

#include <cerrno>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A passed deadline gives 0, not a negative number, which poll would take as waiting for ever.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for something to read; false when the deadline passed first.
bool Readable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, MillisecondsLeft(deadline));
        if (n > 0)
            return true;
        // Only an interrupted poll goes round again, with the time left worked out afresh.
        if (n == 0 || errno != EINTR)
            return false;
    }
}

} // namespace

std::uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 is left in the address, so bind lets the kernel choose; getsockname then reads back
    // the choice.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

int ConnectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (errno == EINTR)
            continue;
        // close may change errno, so connect's error is kept across it for the caller.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // benchmark.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> ReadAnswer(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string answer;
    char chunk[4096];
    for (;;) {
        if (!Readable(fd, deadline))
            return std::nullopt;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        answer.append(chunk, static_cast<std::size_t>(n));
        // The NUL may come anywhere in a chunk: "ok", NUL, "xy" is cut to "ok".
        if (const auto nul = answer.find('\0'); nul != std::string::npos) {
            answer.resize(nul);
            return answer;
        }
    }
}

bool WaitForClose(int fd, std::chrono::steady_clock::time_point deadline) {
    char chunk[256];
    for (;;) {
        if (!Readable(fd, deadline))
            return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is an orderly close and a negative result a reset; both count as closed. Data read
        // before that is thrown away.
        if (n <= 0)
            return true;
    }
}

std::optional<std::string> Exchange(std::uint16_t port, const std::string &request,
                                    std::chrono::milliseconds wait) {
    const int fd = ConnectLoopback(port);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> answer;
    // The wait starts once the request is sent. The NUL is added as a counted string, since a "\0"
    // literal would append nothing.
    if (SendAll(fd, request + std::string(1, '\0')))
        answer = ReadAnswer(fd, std::chrono::steady_clock::now() + wait);
    ::close(fd);
    return answer;
}

bool WaitUntilListening(std::uint16_t port, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const int fd = ConnectLoopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        // Checked after the attempt, so even a zero wait tries once.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::uint64_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    // Read back after setting, so a refused raise returns the limit still in force.
    return limit.rlim_cur;
}

} // namespace bench
