/*
 * Serves HTTP on Qt's signals, all in the thread of the event loop. Each accepted socket gets an
 * entry in a map, with its own parser and idle timer. Arriving bytes go through the parser, and
 * each whole request goes to the handler, whose answer is written at once. The handler runs inside
 * Read, so a slow one holds up every other connection. The map decides which sockets count: Read
 * and Drop do nothing for a socket that is no longer in it.
 */
#include "HttpServer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// A status not listed here goes out as "Unknown": a handler that answers 204 sends "204 Unknown".
// Add a case when a handler starts to use another status.
const char *ReasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Request Entity Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Unknown";
    }
}

// What the answers without a body carry, as before.
constexpr const char *kEmptyContentType = "application/x-empty";

} // namespace

struct THttpServer::Connection {
    explicit Connection(std::size_t maxRequestBytes) : parser(maxRequestBytes) {}
    THttpRequestParser parser;
    QTimer *idle = nullptr; // belongs to the socket
    bool closing = false;
    // A value of sequence_, not a time: the smaller it is, the longer the connection has waited.
    std::uint64_t waitingSince = 0;
};

THttpServer::THttpServer(Handler handler, THttpServerLimits limits)
    : handler_(std::move(handler)), limits_(limits), server_(std::make_unique<QTcpServer>()) {
    QObject::connect(server_.get(), &QTcpServer::newConnection, [this] { Accept(); });
}

// Each socket's signals are cut before abort(), because disconnected would call Drop, which erases
// from the map that this loop is walking.
THttpServer::~THttpServer() {
    server_->close();
    for (auto &[socket, connection] : connections_) {
        socket->disconnect();
        socket->abort();
        delete socket;
    }
}

bool THttpServer::Listen(const QHostAddress &address, std::uint16_t port) {
    return server_->listen(address, port);
}

std::string THttpServer::ErrorString() const {
    return server_->errorString().toStdString();
}

std::uint16_t THttpServer::Port() const {
    // Tells which port the system chose when Listen was given port 0.
    return server_->isListening() ? server_->serverPort() : 0;
}

// The length counts the bytes of the body, so that a client on a kept connection knows where the
// next answer starts. A 404 without a body carries Content-Length 0 and the empty content type.
std::string THttpServer::ResponseBytes(const THttpResponse &response) {
    std::string bytes =
        "HTTP/1.1 " + std::to_string(response.Status) + " " + ReasonPhrase(response.Status) +
        "\r\nContent-Type: " + (response.ContentType.empty() ? kEmptyContentType : response.ContentType) +
        "\r\nContent-Length: " + std::to_string(response.Body.size()) + "\r\n\r\n";
    bytes += response.Body;
    return bytes;
}

void THttpServer::Accept() {
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        // The descriptor is given back at once: a flood costs a moment, never the process's
        // descriptors.
        if (ConnectionCount() >= limits_.MaxConnections && !EvictLongestIdle()) {
            socket->abort();
            delete socket;
            continue;
        }
        // The server is the parent of its pending sockets and would delete them with itself; from
        // here on Drop or the destructor does it.
        socket->setParent(nullptr);
        // Qt buffers no more of a request than the parser would take.
        socket->setReadBufferSize(static_cast<qint64>(limits_.MaxRequestBytes) + 1);
        auto connection = std::make_unique<Connection>(limits_.MaxRequestBytes);
        connection->idle = new QTimer(socket);
        connection->idle->setSingleShot(true);
        connection->idle->setInterval(limits_.IdleTime);
        QObject::connect(connection->idle, &QTimer::timeout, [socket] { socket->abort(); });
        QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] { Read(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, [this, socket] { Drop(socket); });
        connection->idle->start();
        connection->waitingSince = ++sequence_;
        connections_.emplace(socket, std::move(connection));
        // A socket that was closed before the signals were connected will not report it again, so
        // it is dropped here. This has to follow the emplace, since Drop looks in the map.
        if (socket->state() != QAbstractSocket::ConnectedState) {
            Drop(socket);
            continue;
        }
        // Bytes that came before readyRead was connected may bring no further signal.
        if (socket->bytesAvailable() > 0)
            Read(socket);
    }
}

void THttpServer::Read(QTcpSocket *socket) {
    const auto found = connections_.find(socket);
    if (found == connections_.end())
        return;
    Connection &connection = *found->second;
    while (!connection.closing) {
        const std::size_t room = connection.parser.Room();
        if (room > 0 && socket->bytesAvailable() > 0) {
            const QByteArray bytes = socket->read(static_cast<qint64>(room));
            connection.parser.Append(
                std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        }
        const THttpRequestParser::State state = connection.parser.Parse();
        // The idle timer is left running: a client that sends its request a byte at a time gets no
        // more time for it.
        if (state == THttpRequestParser::State::NeedMore)
            return;
        if (state == THttpRequestParser::State::Failed) {
            Answer(connection, THttpResponse{connection.parser.FailureStatus(), {}, {}}, true);
            return;
        }
        const THttpRequest &request = connection.parser.Request();
        const bool keepAlive = request.KeepAlive;
        Answer(connection, handler_(request), !keepAlive);
        // Only after the handler and the answer, as request refers to what Next drops. Bytes of a
        // following request stay in the parser, and the loop goes on with them without waiting for
        // a signal.
        connection.parser.Next();
        // Waiting for the next request starts now.
        connection.idle->start();
        connection.waitingSince = ++sequence_;
    }
}

void THttpServer::Answer(Connection &connection, const THttpResponse &response, bool close) {
    // The timer was made as a child of its socket, so its parent is the socket to write to.
    QTcpSocket *socket = qobject_cast<QTcpSocket *>(connection.idle->parent());
    const std::string bytes = ResponseBytes(response);
    socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
    if (close) {
        // Read no more; the answer still goes out, within the idle time. Later, not from inside
        // the read: a close may drop the connection at once.
        connection.closing = true;
        connection.idle->start();
        QTimer::singleShot(0, socket, [socket] { socket->disconnectFromHost(); });
    }
}

// Takes only connections with no byte of a request in the parser and no close under way. Of three
// that wait since 4, 6 and 9, the first goes, or the second if the first has begun a request.
// False when there is none to take.
bool THttpServer::EvictLongestIdle() {
    QTcpSocket *oldest = nullptr;
    std::uint64_t since = 0;
    for (const auto &[socket, connection] : connections_) {
        if (!connection->closing && connection->parser.Empty() &&
            (oldest == nullptr || connection->waitingSince < since)) {
            oldest = socket;
            since = connection->waitingSince;
        }
    }
    if (oldest == nullptr)
        return false;
    Drop(oldest);
    oldest->abort();
    return true;
}

// May run inside a signal of the socket itself, hence deleteLater() instead of delete. The
// Connection is gone on return, so no reference to it may be used afterwards.
void THttpServer::Drop(QTcpSocket *socket) {
    const auto found = connections_.find(socket);
    if (found == connections_.end())
        return;
    connections_.erase(found);
    socket->disconnect();
    socket->deleteLater();
}
