#include "MonitoringServer.h"

#include <limits>
#include <stdexcept>

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QTcpServer>

#include "GbkText.h"
#include "Globals.h"
#include "HealthJson.h"
#include "IniFile.h"
#include "MetricsText.h"
#include "ServiceStatus.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

namespace {

QByteArray Bytes(const std::string &text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

TMonitoringServer::TMonitoringServer(std::shared_ptr<TServiceStatus> status)
    : status_(std::move(status)), http_(std::make_unique<QHttpServer>()) {
    http_->route("/health", QHttpServerRequest::Method::Get, [this] {
        const TStatusSnapshot snapshot = status_->Snapshot();
        return QHttpServerResponse("application/json", Bytes(RenderHealth(snapshot)),
                                   IsHealthy(snapshot) ? QHttpServerResponse::StatusCode::Ok
                                                       : QHttpServerResponse::StatusCode::ServiceUnavailable);
    });
    http_->route("/metrics", QHttpServerRequest::Method::Get, [this] {
        return QHttpServerResponse(kMetricsContentType, Bytes(RenderMetrics(status_->Snapshot())));
    });
}

TMonitoringServer::~TMonitoringServer() = default;

void TMonitoringServer::Listen(std::uint16_t port) {
    // Our own socket on loopback: QHttpServer's listen() would take every address.
    auto *tcp = new QTcpServer(http_.get());
    if (!tcp->listen(QHostAddress::LocalHost, port)) {
        const std::string reason = tcp->errorString().toStdString();
        delete tcp;
        throw std::runtime_error(reason);
    }
    http_->bind(tcp);
    tcp_ = tcp;
}

std::uint16_t TMonitoringServer::Port() const {
    return tcp_ ? tcp_->serverPort() : 0;
}

std::unique_ptr<TMonitoringServer> StartMonitoring(const std::string &iniFile,
                                                   std::shared_ptr<TServiceStatus> status) {
    const std::int32_t port = ini::ReadInteger(iniFile, "Monitoring", "Port", 0);
    if (port == 0 || !status)
        return nullptr;
    const std::string where = "127.0.0.1:" + std::to_string(port);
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
