/*
 * Decides under the mutex whether a refusal gets a line or is only counted, then writes the line
 * after unlocking, so a slow log write does not block other refusals.
 */
#include "RefusalLog.h"

#include <arpa/inet.h>

#include "GbkText.h"
#include "Globals.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

TRefusalLog::TRefusalLog(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point TRefusalLog::Now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void TRefusalLog::MakeRoom(std::chrono::steady_clock::time_point now) {
    std::erase_if(peers_, [now](const auto &entry) { return now - entry.second.lastLine >= kInterval; });
    // When no entry is a minute old, the whole map goes: unreported counts are lost, and each
    // address's next refusal is logged as a first one.
    if (peers_.size() >= kMaxPeers)
        peers_.clear();
}

void TRefusalLog::Refused(const in_addr &peer, const std::string &reason) {
    const auto now = Now();
    std::uint64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        auto found = peers_.find(peer.s_addr);
        if (found == peers_.end()) {
            if (peers_.size() >= kMaxPeers)
                MakeRoom(now);
            peers_.emplace(peer.s_addr, Peer{now, 0});
        } else if (now - found->second.lastLine < kInterval) {
            // lastLine stays unchanged, so a peer that keeps trying still gets its next line after
            // a minute.
            ++found->second.since;
            return;
        } else {
            count = found->second.since;
            found->second = Peer{now, 0};
        }
    }

    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer, dotted, sizeof dotted);
    std::string details = reason;
    if (count > 0) {
        // This refusal and the ones not logged since the address's last line.
        if (!details.empty())
            details += ", ";
        // Logged at 0 s, refused at 10 s and 20 s, then again at 70 s: count is 2 and the line
        // says 3.
        details += "上次记录后共拒绝"_gbk + std::to_string(count + 1) + "次"_gbk;
    }
    WriteLog("拒绝连接: "_gbk + dotted + (details.empty() ? "" : " (" + details + ")"));
}
