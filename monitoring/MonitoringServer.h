#pragma once

#include <cstdint>
#include <memory>
#include <string>

class THttpServer;
class TServiceStatus;

// The endpoint for hotel IT, on 127.0.0.1 only: GET /health (200 while healthy, else 503, with the
// status as JSON) and GET /metrics (Prometheus text). Runs on the thread that made it, in its event
// loop; it only reads snapshots of the status, never probes the store or the encoder itself. At most
// 16 connections at once, 8 KiB a request, 10 s without a request.
class TMonitoringServer {
public:
    explicit TMonitoringServer(std::shared_ptr<TServiceStatus> status);
    ~TMonitoringServer();
    TMonitoringServer(const TMonitoringServer &) = delete;
    TMonitoringServer &operator=(const TMonitoringServer &) = delete;

    // Listens on 127.0.0.1:port (0: a free port). Throws std::runtime_error with the socket's error
    // text when it cannot.
    void Listen(std::uint16_t port);
    std::uint16_t Port() const;

private:
    std::shared_ptr<TServiceStatus> status_;
    std::unique_ptr<THttpServer> http_;
};

// The start-up step: with [Monitoring] Port=N (1 to 65535) in the settings file, read once here,
// serves on 127.0.0.1:N and logs that it does, or logs why it cannot; the service goes on either
// way. Absent or 0: nothing at all (no socket, no log line) and an empty result.
std::unique_ptr<TMonitoringServer> StartMonitoring(const std::string &iniFile,
                                                   std::shared_ptr<TServiceStatus> status);
