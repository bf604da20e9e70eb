#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The PMS side of the wire for the benchmarks: loopback connections speaking the NUL framing.
namespace bench {

// A TCP port on loopback that nothing listens on right now.
std::uint16_t FreeLoopbackPort();

// A socket connected to 127.0.0.1:port, or -1 (errno tells why).
int ConnectLoopback(std::uint16_t port);

// Sends all bytes; false when the connection failed.
bool SendAll(int fd, const std::string &bytes);

// Reads up to the first NUL and returns what came before it; nullopt when the connection ended or
// the deadline passed first. Bytes after the NUL are dropped.
std::optional<std::string> ReadAnswer(int fd, std::chrono::steady_clock::time_point deadline);

// Waits until the peer closes (or resets) the connection; false when the deadline passed first.
bool WaitForClose(int fd, std::chrono::steady_clock::time_point deadline);

// One request (its NUL is added) on a connection of its own: the answer, or nullopt.
std::optional<std::string> Exchange(std::uint16_t port, const std::string &request,
                                    std::chrono::milliseconds wait = std::chrono::seconds(30));

// Polls until something accepts connections on the port; false when the wait ran out.
bool WaitUntilListening(std::uint16_t port, std::chrono::milliseconds wait);

// Raises this process's open-file limit to its hard limit; the new soft limit.
std::uint64_t RaiseDescriptorLimit();

} // namespace bench
