#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A plain HTTP/1.1 request as a monitoring tool sends it, over a blocking socket.
struct HttpReply {
    int Status = 0;
    std::string ContentType;
    std::string Body;
};

// method path to address:port; nullopt when the connection is refused or no whole reply comes
// within the wait.
std::optional<HttpReply> HttpRequest(const std::string &address, std::uint16_t port,
                                     const std::string &method, const std::string &path,
                                     std::chrono::milliseconds wait = std::chrono::seconds(10));
inline std::optional<HttpReply> HttpGet(std::uint16_t port, const std::string &path) {
    return HttpRequest("127.0.0.1", port, "GET", path);
}

// The local IPv4 and IPv6 addresses that listen on a TCP port, as the kernel shows them
// ("127.0.0.1", "0.0.0.0", "::"), for sockets of this network namespace.
std::vector<std::string> ListeningAddresses(std::uint16_t port);

// The TCP sockets that a process listens on.
std::size_t ListeningSocketsOf(int pid);
