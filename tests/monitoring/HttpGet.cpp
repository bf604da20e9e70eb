/*
 * Asks an HTTP endpoint over a plain blocking socket, and finds out from /proc who is listening. A
 * request uses a connection of its own and collects bytes until the announced body is complete or
 * the wait is over. The listening queries share one parser of the kernel's TCP tables: one picks
 * rows by port and turns their addresses into text, the other matches their inodes against the
 * sockets a process has open.
 */
#include "HttpGet.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The header's value in the reply head, name without regard to case; empty when absent.
std::string Header(const std::string &head, const std::string &name) {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto colon = line.find(':');
        // The colon must stand exactly where the name ends. This also guarantees that the line is
        // long enough for the comparison below.
        if (colon == std::string::npos || colon != name.size())
            continue;
        if (std::equal(name.begin(), name.end(), line.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return {};
}

// Owns the descriptor, so that every early return in HttpRequest() closes the connection.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

std::optional<HttpReply> HttpRequest(const std::string &address, std::uint16_t port,
                                     const std::string &method, const std::string &path,
                                     std::chrono::milliseconds wait) {
    Socket socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (socket.fd < 0 || ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1 ||
        ::connect(socket.fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0)
        return std::nullopt;
    const std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
    // would end the test program. A partly sent request counts as failed.
    if (::send(socket.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return std::nullopt;

    // One deadline for the whole reply, so a server that sends byte by byte cannot stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string bytes;
    for (;;) {
        // A whole reply: the head and as many body bytes as it announces.
        const auto headEnd = bytes.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const std::string head = bytes.substr(0, headEnd);
            const std::string length = Header(head, "Content-Length");
            // The 4 is the blank line between head and body. A reply without Content-Length never
            // counts as whole and ends in nullopt.
            if (!length.empty() && bytes.size() - headEnd - 4 >= std::stoul(length)) {
                HttpReply reply;
                // The three characters after the first space: "HTTP/1.1 200 OK" gives 200.
                reply.Status = std::stoi(head.substr(head.find(' ') + 1, 3));
                reply.ContentType = Header(head, "Content-Type");
                reply.Body = bytes.substr(headEnd + 4, std::stoul(length));
                return reply;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{socket.fd, POLLIN, 0};
        // The time left is checked before poll(), which would take a negative timeout as waiting
        // without end.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char buffer[4096];
        const ssize_t got = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return std::nullopt;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

namespace {

// Rows of /proc/net/tcp or tcp6 in the LISTEN state: local address (hex), port, inode.
struct Listener {
    std::string Address;
    std::uint16_t Port = 0;
    std::string Inode;
};

std::vector<Listener> Listeners(const std::string &table) {
    std::vector<Listener> listeners;
    std::ifstream file(table);
    std::string line;
    std::getline(file, line); // the column names
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        if (state != "0A")
            continue;
        const auto colon = local.find(':');
        // Address and port are both hexadecimal: "0100007F:22B6" gives the address 0100007F and
        // port 8886.
        listeners.push_back({local.substr(0, colon),
                             static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)),
                             inode});
    }
    return listeners;
}

// The kernel writes each 32-bit word of the address in host order.
std::string AddressText(const std::string &hex) {
    unsigned char bytes[16] = {};
    const std::size_t count = hex.size() / 2;
    for (std::size_t i = 0; i < count && i < sizeof bytes; ++i)
        bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    // Turns each word around by itself: on a little-endian machine 0100007F is read as 01 00 00 7F
    // and becomes 7F 00 00 01, which is 127.0.0.1. An IPv6 address has four such words, and their
    // order stays.
    for (std::size_t word = 0; word * 4 < count; ++word)
        std::reverse(bytes + word * 4, bytes + word * 4 + 4);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(count == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text);
    return text;
}

} // namespace

std::vector<std::string> ListeningAddresses(std::uint16_t port) {
    std::vector<std::string> addresses;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"})
        for (const auto &listener : Listeners(table))
            if (listener.Port == port)
                addresses.push_back(AddressText(listener.Address));
    return addresses;
}

// Joins two views of the kernel: the process's descriptors give the inodes of its sockets, and the
// TCP tables tell which inodes listen. The set makes a socket held through several descriptors
// count once.
std::size_t ListeningSocketsOf(int pid) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // A descriptor closed since the listing gives an empty target through the error code, not
        // an exception, and is passed over.
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::size_t count = 0;
    // The tables under the process's own directory show its network namespace, which may differ
    // from the caller's.
    const std::string net = "/proc/" + std::to_string(pid) + "/net/";
    for (const char *table : {"tcp", "tcp6"})
        for (const auto &listener : Listeners(net + table))
            count += inodes.count(listener.Inode);
    return count;
}
