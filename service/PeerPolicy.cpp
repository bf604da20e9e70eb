#include "PeerPolicy.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <resolv.h>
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

// SystemResolve on this thread, the wait for name servers held to about `wait` by the resolver's
// own settings (a thread that could stop waiting is what is missing here): one try of one second
// per name server, and no more name servers than the time allows for each name that may be asked
// (the name as written and the first of the search list; a name server that does not answer ends
// the search). This thread's resolver settings are set back afterwards. Other sources of names
// (/etc/hosts) do not wait.
std::vector<in_addr> BoundedSystemResolve(const std::string &name, std::chrono::milliseconds wait) {
    if ((_res.options & RES_INIT) == 0 && ::res_init() != 0)
        return {};
    const int savedRetrans = _res.retrans, savedRetry = _res.retry, savedCount = _res.nscount;
    const bool searched = _res.dnsrch[0] != nullptr && (_res.options & (RES_DNSRCH | RES_DEFNAMES)) != 0;
    const int seconds = std::max(1, static_cast<int>(wait.count() / 1000));
    _res.retrans = 1;
    _res.retry = 1;
    _res.nscount = std::clamp(seconds / (searched ? 2 : 1), 1, std::max(1, savedCount));
    std::vector<in_addr> addresses = SystemResolve(name);
    _res.retrans = savedRetrans;
    _res.retry = savedRetry;
    _res.nscount = savedCount;
    return addresses;
}

} // namespace

TPeerPolicy::TPeerPolicy(const std::string &pmsServer, Resolver resolve,
                         std::chrono::milliseconds resolveWait, ThreadStarter startThread)
    : resolution_(std::make_shared<Resolution>()) {
    in_addr numeric{};
    if (pmsServer.empty() || ::inet_pton(AF_INET, pmsServer.c_str(), &numeric) == 1) {
        if (!pmsServer.empty())
            resolution_->addresses.push_back(numeric);
        resolution_->done = true;
        return;
    }

    const Resolver inPlace = resolve ? resolve : [resolveWait](const std::string &name) {
        return BoundedSystemResolve(name, resolveWait);
    };
    if (!resolve)
        resolve = SystemResolve;
    if (!startThread)
        startThread = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    auto settle = [resolution = resolution_](std::vector<in_addr> addresses) {
        std::lock_guard lock(resolution->mutex);
        resolution->addresses = std::move(addresses);
        resolution->done = true;
        resolution->resolved.notify_all();
    };
    try {
        // Detached: a resolver that never answers must not hold up the shutdown either.
        startThread([settle, resolve = std::move(resolve), name = pmsServer] { settle(resolve(name)); });
    } catch (const std::exception &) {
        // No thread to be had (the process's thread limit, no memory for a stack): resolved here
        // instead, so that the server still starts.
        settle(inPlace(pmsServer));
    }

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
