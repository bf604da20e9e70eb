#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <netinet/in.h>

// The request server's "拒绝连接: " lines. The first refusal of an address is logged at once; after
// that at most one line a minute per address, carrying how many were refused since its last line,
// so that a peer connecting in a loop can neither grow the log without bound nor slow accepting
// down with log writes.
class TRefusalLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::minutes kInterval{1};
    // Addresses remembered at most; beyond that the oldest are forgotten.
    static constexpr std::size_t kMaxPeers = 4096;

    explicit TRefusalLog(Clock clock = {});

    // reason: GBK text shown after the address, empty for none.
    void Refused(const in_addr &peer, const std::string &reason = {});

private:
    struct Peer {
        std::chrono::steady_clock::time_point lastLine;
        std::uint64_t since = 0; // refused since lastLine
    };

    std::chrono::steady_clock::time_point Now() const;
    void MakeRoom(std::chrono::steady_clock::time_point now);

    Clock clock_;
    std::mutex mutex_;
    std::map<std::uint32_t, Peer> peers_;
};
