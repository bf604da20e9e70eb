#include "PeerPolicy.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "GbkText.h"
#include "Globals.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

struct TPeerPolicy::Resolution {
    std::mutex mutex;
    std::condition_variable resolved;
    bool done = false;
    std::vector<in_addr> addresses;
};

namespace {

std::vector<in_addr> SystemResolve(const std::string &name) {
    std::vector<in_addr> addresses;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0)
        return addresses;
    for (const addrinfo *entry = result; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr)
            addresses.push_back(reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr);
    }
    ::freeaddrinfo(result);
    return addresses;
}

} // namespace

TPeerPolicy::TPeerPolicy(const std::string &pmsServer, Resolver resolve,
                         std::chrono::milliseconds resolveWait)
    : resolution_(std::make_shared<Resolution>()) {
    in_addr numeric{};
    if (pmsServer.empty() || ::inet_pton(AF_INET, pmsServer.c_str(), &numeric) == 1) {
        if (!pmsServer.empty())
            resolution_->addresses.push_back(numeric);
        resolution_->done = true;
        return;
    }

    if (!resolve)
        resolve = SystemResolve;
    // Detached: a resolver that never answers must not hold up the shutdown either.
    std::thread([resolution = resolution_, resolve = std::move(resolve), name = pmsServer] {
        std::vector<in_addr> addresses = resolve(name);
        std::lock_guard lock(resolution->mutex);
        resolution->addresses = std::move(addresses);
        resolution->done = true;
        resolution->resolved.notify_all();
    }).detach();

    std::unique_lock lock(resolution_->mutex);
    if (!resolution_->resolved.wait_for(lock, resolveWait, [this] { return resolution_->done; })) {
        lock.unlock();
        WriteLog("PMS服务器地址尚未解析，解析完成前只接受本机连接: "_gbk + pmsServer);
    } else if (resolution_->addresses.empty()) {
        lock.unlock();
        WriteLog("PMS服务器地址无法解析，只接受本机连接: "_gbk + pmsServer);
    }
}

bool TPeerPolicy::Allows(const in_addr &peer) const {
    if ((ntohl(peer.s_addr) >> 24) == 127)
        return true;
    std::lock_guard lock(resolution_->mutex);
    for (const in_addr &address : resolution_->addresses) {
        if (address.s_addr == peer.s_addr)
            return true;
    }
    return false;
}

std::vector<in_addr> TPeerPolicy::Addresses() const {
    std::lock_guard lock(resolution_->mutex);
    return resolution_->addresses;
}

TRequestServer::PeerCheck MakePmsPeerCheck(const std::string &pmsServer) {
    auto policy = std::make_shared<const TPeerPolicy>(pmsServer);
    return [policy](const in_addr &peer) { return policy->Allows(peer); };
}
