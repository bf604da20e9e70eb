// The floor of what TCP and threads cost on this machine: the least a server of the program's kind
// can do. One listening socket on all IPv4 addresses with the program's backlog, one thread per
// accepted connection that reads up to the NUL, answers a fixed text and its NUL, and closes.
//
//   doorlock_floor_server PORT ANSWER

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kBacklog = 15; // as the program's
constexpr std::size_t kMaxRequestBytes = 16384;

void Serve(int fd, const std::string *framedAnswer) {
    std::string request;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        request.append(buffer, static_cast<std::size_t>(n));
        if (request.find('\0') != std::string::npos) {
            std::size_t sent = 0;
            while (sent < framedAnswer->size()) {
                const ssize_t m =
                    ::send(fd, framedAnswer->data() + sent, framedAnswer->size() - sent, MSG_NOSIGNAL);
                if (m < 0 && errno == EINTR)
                    continue;
                if (m <= 0)
                    break;
                sent += static_cast<std::size_t>(m);
            }
            break;
        }
        if (request.size() > kMaxRequestBytes)
            break;
    }
    ::close(fd);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT ANSWER\n", argv[0]);
        return 2;
    }
    const std::string framedAnswer = std::string(argv[2]) + std::string(1, '\0');

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    if (::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, kBacklog) != 0) {
        std::perror("listen");
        return 1;
    }
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::thread(Serve, fd, &framedAnswer).detach();
    }
}
