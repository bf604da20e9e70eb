#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "RequestServer.h"

// Who may send requests: this machine itself and the PMS host named in the settings. Anyone else
// on the network could otherwise issue room keys.
class TPeerPolicy {
public:
    // The IPv4 addresses of a host name; empty when it does not resolve.
    using Resolver = std::function<std::vector<in_addr>(const std::string &name)>;
    // Runs the job on a thread of its own, detached; throws when no thread can be made.
    using ThreadStarter = std::function<void(std::function<void()> job)>;
    static constexpr std::chrono::seconds kResolveWait{3};

    // pmsServer is an IPv4 address or a host name. A name is resolved on a thread of its own and
    // waited for at most resolveWait, so that a dead name server cannot hold up the start: until the
    // answer comes only this machine is allowed, and the wait is logged. When no thread can be made,
    // the name is resolved in place instead, the system's resolver held to about resolveWait by
    // its own time-outs. A name that does not resolve leaves only this machine allowed. resolve
    // defaults to the system's resolver, startThread to a std::thread.
    explicit TPeerPolicy(const std::string &pmsServer, Resolver resolve = {},
                         std::chrono::milliseconds resolveWait = kResolveWait,
                         ThreadStarter startThread = {});

    bool Allows(const in_addr &peer) const;
    std::vector<in_addr> Addresses() const;

private:
    struct Resolution;
    std::shared_ptr<Resolution> resolution_; // shared with the resolving thread
};

// The server's peer check for the PMS at pmsServer.
TRequestServer::PeerCheck MakePmsPeerCheck(const std::string &pmsServer);
