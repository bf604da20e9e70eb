#pragma once

#include <string>
#include <vector>

#include <netinet/in.h>

#include "RequestServer.h"

// Who may send requests: this machine itself and the PMS host named in the settings. Anyone else
// on the network could otherwise issue room keys.
class TPeerPolicy {
public:
    // pmsServer is an IPv4 address or a host name, resolved here once; a name that does not
    // resolve leaves only this machine allowed.
    explicit TPeerPolicy(const std::string &pmsServer);

    bool Allows(const in_addr &peer) const;
    const std::vector<in_addr> &Addresses() const { return addresses_; }

private:
    std::vector<in_addr> addresses_;
};

// The server's peer check for the PMS at pmsServer; each refused peer is written to the log.
TRequestServer::PeerCheck MakePmsPeerCheck(const std::string &pmsServer);
