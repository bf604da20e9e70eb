/*
 * Serves the service status over HTTP on the loopback address. StartMonitoring reads the port,
 * creates a TMonitoringServer and makes it listen; each request then runs the handler given to
 * THttpServer in the constructor, which takes a fresh snapshot and renders it. Failures to start
 * are logged and end in an empty result, not in an exception from Listen.
 */
#include "MonitoringServer.h"

#include <limits>
#include <stdexcept>

#include <QHostAddress>

#include "GbkText.h"
#include "Globals.h"
#include "HealthJson.h"
#include "HttpServer.h"
#include "IniFile.h"
#include "MetricsText.h"
#include "ServiceStatus.h"
#include "StatusEndpointLimits.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

TMonitoringServer::TMonitoringServer(std::shared_ptr<TServiceStatus> status) : status_(std::move(status)) {
    THttpServerLimits limits;
    limits.MaxConnections = status_endpoint::kMaxConnections;
    // The handler captures this, so the object must stay at its address while http_ lives. status_
    // is declared before http_ and therefore outlives it on destruction.
    http_ = std::make_unique<THttpServer>(
        [this](const THttpRequest &request) {
            if (request.Method == "GET" && request.Path() == "/health") {
                // One snapshot serves both the status code and the body, so the two cannot
                // disagree.
                const TStatusSnapshot snapshot = status_->Snapshot();
                return THttpResponse{IsHealthy(snapshot) ? 200 : 503, "application/json",
                                     RenderHealth(snapshot)};
            }
            if (request.Method == "GET" && request.Path() == "/metrics")
                return THttpResponse{200, kMetricsContentType, RenderMetrics(status_->Snapshot())};
            return THttpResponse{404, {}, {}};
        },
        limits);
}

// Defined here because the unique_ptr needs the complete THttpServer to delete it, and the header
// only declares that class.
TMonitoringServer::~TMonitoringServer() = default;

void TMonitoringServer::Listen(std::uint16_t port) {
    // Loopback only.
    if (!http_->Listen(QHostAddress::LocalHost, port))
        throw std::runtime_error(http_->ErrorString());
}

std::uint16_t TMonitoringServer::Port() const {
    return http_->Port();
}

std::unique_ptr<TMonitoringServer> StartMonitoring(const std::string &iniFile,
                                                   std::shared_ptr<TServiceStatus> status) {
    const std::int32_t port = ini::ReadInteger(iniFile, "Monitoring", "Port", 0);
    if (port == 0 || !status)
        return nullptr;
    const std::string where = "127.0.0.1:" + std::to_string(port);
    // Checked while still 32 bits wide: cast to 16 bits, 65537 would quietly become port 1.
    if (port < 0 || port > std::numeric_limits<std::uint16_t>::max()) {
        WriteLog("监控端口无效([Monitoring] Port="_gbk + std::to_string(port) + ")，监控服务未启动"_gbk);
        return nullptr;
    }
    auto server = std::make_unique<TMonitoringServer>(std::move(status));
    try {
        server->Listen(static_cast<std::uint16_t>(port));
    } catch (const std::exception &error) {
        WriteLog("监控服务无法在"_gbk + where + "监听([Monitoring] Port): "_gbk +
                 gbk::FromUtf8(error.what()));
        return nullptr;
    }
    WriteLog("监控服务已在"_gbk + where + "启动"_gbk);
    return server;
}
