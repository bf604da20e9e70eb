#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "HttpRequestParser.h"

class QHostAddress;
class QTcpServer;
class QTcpSocket;

struct THttpResponse {
    int Status = 200;
    std::string ContentType;
    std::string Body;
};

// What one endpoint may cost at most, whatever its clients do.
struct THttpServerLimits {
    // Connections open at once. A further one takes the place of the connection that has waited
    // longest for a request, or is closed as soon as it is accepted when every one is in the middle
    // of a request: idle connections cannot keep a monitoring tool out.
    int MaxConnections = 16;
    // A connection on which no whole request arrives for this long is closed, as is one whose
    // answer the client does not take in that time.
    std::chrono::milliseconds IdleTime{10000};
    // Head and body of one request.
    std::size_t MaxRequestBytes = 8192;
};

// A small HTTP/1.1 server on the event loop of the thread that made it: keep-alive, Connection:
// close and HTTP/1.0 (closed after the answer), and bounded in connections, request size and idle
// time. It knows nothing of what it serves: each request goes to the handler, whose answer is sent
// with its Content-Type and Content-Length. A request it cannot read is answered 400, 413 or 431
// and the connection closed.
class THttpServer {
public:
    using Handler = std::function<THttpResponse(const THttpRequest &)>;

    explicit THttpServer(Handler handler, THttpServerLimits limits = {});
    ~THttpServer();
    THttpServer(const THttpServer &) = delete;
    THttpServer &operator=(const THttpServer &) = delete;

    // False with ErrorString() when it cannot.
    bool Listen(const QHostAddress &address, std::uint16_t port);
    std::string ErrorString() const;
    std::uint16_t Port() const;
    int ConnectionCount() const { return static_cast<int>(connections_.size()); }

    // The bytes of an answer.
    static std::string ResponseBytes(const THttpResponse &response);

private:
    struct Connection;

    void Accept();
    void Read(QTcpSocket *socket);
    void Answer(Connection &connection, const THttpResponse &response, bool close);
    void Drop(QTcpSocket *socket);
    bool EvictLongestIdle();

    Handler handler_;
    THttpServerLimits limits_;
    std::unique_ptr<QTcpServer> server_;
    std::map<QTcpSocket *, std::unique_ptr<Connection>> connections_;
    std::uint64_t sequence_ = 0; // orders the connections by their last answer or start
};
