#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One HTTP/1.x request as it came.
struct THttpRequest {
    std::string Method;
    std::string Target;
    std::string Version; // "HTTP/1.0" or "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    // Whether the connection may carry another request after the answer: HTTP/1.1 unless the
    // client sent "Connection: close"; never HTTP/1.0.
    bool KeepAlive = false;

    // The path without its query.
    std::string Path() const;
    // The value of the first header of that name, without regard to case; empty when absent.
    std::string Header(std::string_view name) const;
};

// Reads requests out of the bytes of one connection, one after another, and never holds more than
// maxRequestBytes of one request: a head that does not end by then fails with 431, a body that
// would not fit with 413, anything unreadable with 400. No chunked bodies.
class THttpRequestParser {
public:
    enum class State { NeedMore, Complete, Failed };

    explicit THttpRequestParser(std::size_t maxRequestBytes) : max_(maxRequestBytes) {}

    // How many more bytes the parser would take now (the caller reads no more than that).
    std::size_t Room() const;
    void Append(std::string_view bytes);
    State Parse();

    // After Complete.
    const THttpRequest &Request() const { return request_; }
    // After Failed: the status to answer with.
    int FailureStatus() const { return failure_; }
    // After Complete: drops that request and keeps what followed it.
    void Next();
    // No byte of a next request has come.
    bool Empty() const { return buffer_.empty(); }

private:
    State Fail(int status);
    bool ParseHead(std::string_view head);

    std::size_t max_;
    std::string buffer_;
    THttpRequest request_;
    bool headRead_ = false;
    std::size_t bodyStart_ = 0;
    std::size_t bodyLength_ = 0;
    int failure_ = 0;
};
