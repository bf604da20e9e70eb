#pragma once

#include <string>

// One accepted connection as a request handler sees it.
class IConnection {
public:
    virtual ~IConnection() = default;
    // Writes all bytes at once; throws std::runtime_error carrying the system's message on failure.
    virtual void Write(const std::string &bytes) = 0;
    // What the request on this connection is doing (its kind and room, GBK): a shutdown that has to
    // abandon it names it in the log.
    virtual void SetActivity(const std::string &) {}
};
