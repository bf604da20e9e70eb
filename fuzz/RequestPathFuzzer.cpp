// Bytes from a peer through the request server's reader and the door-lock handler, with a test
// device. The input is a small header, then the bytes the peer sends:
//   byte 0: the device's answers (bit 0 write, 1 read, 2 erase succeed; bit 3 the device library
//           fails; bit 4 the answer cannot be sent; bit 5 UseNativeDoorlockDb; bit 6 KeepConnection
//           already set by an earlier request)
//   byte 1: how the bytes arrive: in pieces of 1 + this many bytes (fewer pieces for long inputs)
//   byte 2: DelayMinutes and DelayMinutes2, one of a few values, the extremes among them
// A request that the handler answers is answered once, with a NUL-terminated DoorResponse, and "200"
// only when the device did what was asked.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "BaseDoorlockUnit.h"
#include "DoorlockMessageHandlerUnit.h"
#include "FuzzCheck.h"
#include "GbkText.h"
#include "Globals.h"
#include "LogFileUnit.h"
#include "OptionUnit.h"
#include "RequestServer.h"
#include "SysOptionUnit.h"

namespace {

class FuzzDoorlock : public TBaseDoorlock {
public:
    std::uint8_t Answers = 0;
    int Succeeded = 0; // operations that reported success during the current request

    bool WriteCard(const std::string &, const std::string &, const std::string &, const std::string &,
                   const std::string &, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                   std::int64_t &CardNo) override {
        if (Answers & 8)
            throw std::runtime_error("device library failed");
        return Answer(Answers & 1, CardNo);
    }
    bool ReadCard(std::int64_t &CardNo) override { return Answer(Answers & 2, CardNo); }
    bool EraseCard() override {
        std::int64_t ignored = 0;
        return Answer(Answers & 4, ignored);
    }

private:
    bool Answer(bool ok, std::int64_t &CardNo) {
        if (!ok)
            return false;
        CardNo = 16777213;
        ++Succeeded;
        return true;
    }
};

class FuzzConnection : public IConnection {
public:
    bool Broken = false;
    std::string Bytes;
    int Writes = 0;
    void Write(const std::string &bytes) override {
        ++Writes;
        if (Broken)
            throw std::runtime_error("Connection reset by peer");
        Bytes += bytes;
    }
};

// The process-wide objects as the start-up leaves them, with the test device. The settings file
// does not exist, so every setting has its default; the log goes nowhere.
std::shared_ptr<FuzzDoorlock> Setup() {
    FixDateTimeFormats();
    Option = new TOption("");
    Option->Load();
    Option->HotelId = "1001";
    SysOption = new TSysOption("");
    SysOption->Load();
    SetLogFile(std::make_shared<TLogFile>("/dev/null"));
    auto device = std::make_shared<FuzzDoorlock>();
    SetDoorlock(device);
    return device;
}

constexpr std::int32_t kDelays[] = {0, 30, -30, 1440 * 366 * 200, INT32_MAX, INT32_MIN};

// Sends the bytes as packets of a socket pair that keeps their bounds, so the reader's receives
// end where the pieces do; the reading end, with nothing more to come.
int Deliver(const std::uint8_t *data, std::size_t size, std::size_t piece) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0);
    for (std::size_t at = 0; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        // A full socket ends the delivery early: the peer just sent less.
        if (::send(fds[1], data + at, n, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(n))
            break;
    }
    ::close(fds[1]);
    return fds[0];
}

// The response's result code, or empty when the bytes hold none.
std::string ResultCode(const std::string &response) {
    const std::string open = "<ResultCode>", close = "</ResultCode>";
    const auto start = response.find(open);
    const auto end = response.find(close);
    if (start == std::string::npos || end == std::string::npos || end < start)
        return {};
    return response.substr(start + open.size(), end - start - open.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const std::shared_ptr<FuzzDoorlock> device = Setup();
    if (size < 3)
        return 0;
    device->Answers = data[0];
    {
        std::lock_guard lock(SysOption->Lock);
        SysOption->UseNativeDoorlockDb = (data[0] & 32) != 0;
        SysOption->DelayMinutes = SysOption->DelayMinutes2 = kDelays[data[2] % std::size(kDelays)];
    }
    KeepConnection = (data[0] & 64) != 0;
    const std::size_t bodySize = size - 3;
    // At most a few hundred pieces: each takes room in the socket.
    const std::size_t piece =
        std::min<std::size_t>(4096, std::max<std::size_t>(1 + data[1], bodySize / 256 + 1));
    const int fd = Deliver(data + 3, bodySize, piece);

    // The server's loop on one connection.
    std::string pending, request;
    while (request_framing::ReadRequest(fd, pending, request)) {
        FUZZ_CHECK(request.size() <= TRequestServer::kMaxRequestBytes);
        FUZZ_CHECK(request.find('\0') == std::string::npos);
        FuzzConnection connection;
        connection.Broken = (data[0] & 16) != 0;
        device->Succeeded = 0;
        bool failed = false;
        try {
            TDoorlockMessageHandler handler(nullptr);
            handler.Execute(connection, gbk::DecodeRequestUtf8(request));
        } catch (const std::exception &) {
            failed = true; // the server closes the connection without an answer
        }
        FUZZ_CHECK(connection.Writes <= 1);
        if (!connection.Bytes.empty()) {
            FUZZ_CHECK(connection.Bytes.back() == '\0');
            const std::string response = connection.Bytes.substr(0, connection.Bytes.size() - 1);
            FUZZ_CHECK(response.find('\0') == std::string::npos);
            FUZZ_CHECK(response.rfind("<DoorResponse>", 0) == 0);
            const std::string code = ResultCode(response);
            FUZZ_CHECK(code == "200" || code == "500");
            FUZZ_CHECK(code != "200" || device->Succeeded > 0);
        }
        if (failed || !KeepConnection)
            break;
    }
    ::close(fd);
    return 0;
}
