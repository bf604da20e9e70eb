#include "PeerPolicy.h"

#include <memory>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "GbkText.h"
#include "Globals.h"

TPeerPolicy::TPeerPolicy(const std::string &pmsServer) {
    if (pmsServer.empty())
        return;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    if (::getaddrinfo(pmsServer.c_str(), nullptr, &hints, &result) != 0)
        return;
    for (const addrinfo *entry = result; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr)
            addresses_.push_back(reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr);
    }
    ::freeaddrinfo(result);
}

bool TPeerPolicy::Allows(const in_addr &peer) const {
    if ((ntohl(peer.s_addr) >> 24) == 127)
        return true;
    for (const in_addr &address : addresses_) {
        if (address.s_addr == peer.s_addr)
            return true;
    }
    return false;
}

TRequestServer::PeerCheck MakePmsPeerCheck(const std::string &pmsServer) {
    auto policy = std::make_shared<const TPeerPolicy>(pmsServer);
    return [policy](const in_addr &peer) {
        if (policy->Allows(peer))
            return true;
        char dotted[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer, dotted, sizeof dotted);
        WriteLog(gbk::FromUtf8("拒绝连接: ") + dotted);
        return false;
    };
}
