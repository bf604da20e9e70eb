// Sends one door-lock request the way a PMS does and prints the DoorResponse.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "ProductVersion.h"

namespace {

// Status 1 means that an answer came with another code than 200, status 2 that none came. Scripts
// can tell the two apart, so keep them in step with the usage text.
constexpr int kExitSuccess = 0;
constexpr int kExitFailureAnswer = 1;
constexpr int kExitNoAnswer = 2;
constexpr int kExitUsage = 3;

const char kUsage[] =
    R"(Usage: doorlock-request [--host HOST] [--port PORT] [--timeout SECONDS] REQUEST

Sends one request to the door-lock interface and prints its DoorResponse.

Requests:
  issue --building B --floor F --room R --guest NAME
        --checkin "yyyy-mm-dd hh:nn:ss" --checkout "yyyy-mm-dd hh:nn:ss"
        [--copy] [--keep] [--register ID]
                    write a guest card; --copy: a further card for a stay whose first
                    card was issued, --keep: ask the interface to keep the connection
  read              read the card on the encoder
  erase             cancel the card on the encoder
  --file PATH       send the XML in PATH as it is ('-' reads standard input)

Options:
  --host HOST       host name or IPv4 address (default 127.0.0.1)
  --port PORT       TCP port (default 8886)
  --timeout SECONDS give up connecting or waiting for the answer (default 30)
  --help            show this text
  --version         show the version

Exit status: 0 the answer's ResultCode is 200, 1 any other answer, 2 no answer (refused,
closed without answering, timed out), 3 wrong usage or unreadable file.
)";

// Raised by ParseArguments and also by BuildRequest for an unreadable file; both end in status 3
// before a connection is opened.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string host = "127.0.0.1";
    // Stays text because getaddrinfo takes the port as a string; ParseArguments checks its range.
    std::string port = "8886";
    // One limit for the whole exchange, not for each step.
    double timeoutSeconds = 30;
    std::string command; // issue, read, erase or file
    std::string file;
    std::string building, floor, room, guest, checkIn, checkOut, registerId;
    bool copy = false;
    bool keep = false;
    bool help = false;
};

// Nothing when the help or the version was asked for (and printed).
std::optional<Options> ParseArguments(int argc, char **argv) {
    Options options;
    // Taken as text first, so that error messages can quote the word as typed and trailing
    // characters can be refused.
    std::string port, timeout;
    std::vector<std::string> requests;
    bool version = false;

    // CLI11 reads the words; the messages and the usage text stay the tool's own.
    CLI::App app{"doorlock-request"};
    // Removes CLI11's built-in help flag, making room for the plain one declared below.
    app.set_help_flag();
    // Unknown words are gathered and reported further down instead of ending the parse with
    // CLI11's own message.
    app.allow_extras();
    // Must precede the add calls, because each option copies the defaults when it is added. A
    // repeated option then takes its last value.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("-h,--help", options.help);
    app.add_flag("--version", version);
    app.add_option("--host", options.host);
    auto *portOption = app.add_option("--port", port);
    auto *timeoutOption = app.add_option("--timeout", timeout);
    auto *fileOption = app.add_option("--file", options.file);
    auto *building = app.add_option("--building", options.building);
    auto *floor = app.add_option("--floor", options.floor);
    auto *room = app.add_option("--room", options.room);
    auto *guest = app.add_option("--guest", options.guest);
    app.add_option("--checkin", options.checkIn);
    app.add_option("--checkout", options.checkOut);
    app.add_option("--register", options.registerId);
    app.add_flag("--copy", options.copy);
    app.add_flag("--keep", options.keep);
    app.add_option("request", requests);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ArgumentMismatch &error) {
        // CLI11 names the option first: "--host: 1 required TEXT missing".
        const std::string message = error.what();
        throw UsageError(message.substr(0, message.find(':')) + " needs a value");
    } catch (const CLI::ParseError &error) {
        throw UsageError(error.what());
    }

    // Answered before the checks, so help and version work whatever else is on the command line,
    // as long as it parses.
    if (version) {
        std::cout << "doorlock-request " << kProductVersion << "\n";
        return std::nullopt;
    }
    if (options.help) {
        std::cout << kUsage;
        return std::nullopt;
    }
    if (!app.remaining().empty())
        throw UsageError("unknown argument: " + app.remaining().front());
    for (const std::string &request : requests) {
        if (request != "issue" && request != "read" && request != "erase")
            throw UsageError("unknown argument: " + request);
    }
    // A file counts as a request of its own: "read --file a.xml" makes 1 + 1 = 2 and is refused.
    if (requests.size() + (fileOption->count() > 0 ? 1 : 0) > 1)
        throw UsageError("more than one request given");
    if (portOption->count() > 0) {
        options.port = port;
        char *end = nullptr;
        const long number = std::strtol(port.c_str(), &end, 10);
        // The end pointer must have reached the terminator, so "80x" is refused. An empty text
        // also leaves it there and needs its own test. A number too large for long comes back as
        // the largest long and fails the range check.
        if (port.empty() || *end != '\0' || number < 1 || number > 65535)
            throw UsageError("bad port: " + port);
    }
    if (timeoutOption->count() > 0) {
        char *end = nullptr;
        options.timeoutSeconds = std::strtod(timeout.c_str(), &end);
        // Written as a negated comparison so that "nan", which strtod accepts, is refused as well.
        if (timeout.empty() || *end != '\0' || !(options.timeoutSeconds > 0))
            throw UsageError("bad timeout: " + timeout);
    }
    if (fileOption->count() > 0)
        options.command = "file";
    else if (!requests.empty())
        options.command = requests.front();
    else
        throw UsageError("no request given");
    // Building, floor, room and guest only have to be given, so an explicitly empty value passes;
    // the two times must also be non-empty.
    if (options.command == "issue" &&
        (building->count() == 0 || floor->count() == 0 || room->count() == 0 || guest->count() == 0 ||
         options.checkIn.empty() || options.checkOut.empty()))
        throw UsageError("issue needs --building, --floor, --room, --guest, --checkin and --checkout");
    return options;
}

// Replaces the five characters that XML reserves. Writing to a new string keeps the ampersand of
// an entity from being escaped again, and the bytes of multi-byte UTF-8 characters match none of
// the cases.
std::string Escape(const std::string &text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Only the value is escaped; the name goes in as it is and must be a valid element name.
std::string Element(const std::string &name, const std::string &value) {
    return "<" + name + ">" + Escape(value) + "</" + name + ">";
}

// "yyyy-mm-dd hh:nn:ss" travels as a date element and a time element.
std::pair<std::string, std::string> SplitDateTime(const std::string &text) {
    // "2026-01-02 14:00:00" splits into "2026-01-02" and "14:00:00", with extra spaces between
    // them skipped. Without a space the whole text is the date and the time is empty. The format
    // is not checked here.
    const std::size_t space = text.find(' ');
    if (space == std::string::npos)
        return {text, ""};
    const std::size_t time = text.find_first_not_of(' ', space);
    return {text.substr(0, space), time == std::string::npos ? "" : text.substr(time)};
}

std::string ReadAll(std::istream &in) {
    // Stream buffer iterators do not skip white space, so the bytes arrive unchanged.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file's content is returned without any check of its XML, which allows malformed requests to be
// sent on purpose. The other requests are assembled as text.
std::string BuildRequest(const Options &options) {
    if (options.command == "file") {
        if (options.file == "-")
            return ReadAll(std::cin);
        std::ifstream in(options.file, std::ios::binary);
        if (!in)
            throw UsageError("cannot read " + options.file + ": " + std::strerror(errno));
        return ReadAll(in);
    }
    if (options.command == "read")
        return R"(<DoorRequest type="ReadCard"><RequestID/></DoorRequest>)";
    if (options.command == "erase")
        return R"(<DoorRequest type="EraseCard"><RequestID/></DoorRequest>)";

    const auto [inDate, inTime] = SplitDateTime(options.checkIn);
    const auto [outDate, outTime] = SplitDateTime(options.checkOut);
    // The option texts all pass through Element, so a guest name containing an ampersand cannot
    // break the XML. A register ID that was not given is sent as an empty element.
    return R"(<DoorRequest type="IssueCard"><RequestID/>)" + Element("RegisterId", options.registerId) +
           Element("Building", options.building) + Element("Floor", options.floor) +
           Element("Room", options.room) + Element("GuestName", options.guest) +
           Element("CheckInDate", inDate) + Element("CheckInTime", inTime) +
           Element("CheckOutDate", outDate) + Element("CheckOutTime", outTime) +
           Element("IsCopy", options.copy ? "1" : "0") + Element("KeepConnection", options.keep ? "1" : "0") +
           "</DoorRequest>";
}

// Carries one request and its answer over TCP, called in the order Connect, Send, Receive. The
// socket is non-blocking and waiting happens in WaitFor, so the steps share one deadline. The
// object owns the socket and keeps the last failure text for Error.
class Exchange {
public:
    // The clock starts at construction, so time spent resolving the host name is taken from what
    // is left for the later steps.
    explicit Exchange(double timeoutSeconds)
        : deadline_(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeoutSeconds))) {}
    ~Exchange() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Each step reports its failure in error_ and returns false.
    bool Connect(const std::string &host, const std::string &port) {
        addrinfo hints{};
        // Restricts the lookup to IPv4, as the usage text says.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *result = nullptr;
        if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result); rc != 0)
            return Fail(std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc));
        bool connected = false;
        // Tries the addresses in order until one connects. Each failure overwrites error_, so the
        // message describes the last attempt.
        for (const addrinfo *entry = result; entry != nullptr && !connected; entry = entry->ai_next)
            connected = TryConnect(*entry);
        ::freeaddrinfo(result);
        return connected;
    }

    bool Send(const std::string &bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            if (!WaitFor(POLLOUT))
                return false;
            // send may take only part of the data: if 4096 of 10000 bytes go out, the next round
            // starts at offset 4096. MSG_NOSIGNAL turns a closed peer into an error; the signal
            // would otherwise kill the tool before it could report status 2.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                // Neither is a real failure; the loop returns to WaitFor, which still enforces the
                // deadline.
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return Fail(std::string("send: ") + std::strerror(errno));
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The bytes up to the first NUL, or up to the end of the stream.
    std::string Receive() {
        std::string answer;
        for (;;) {
            if (!WaitFor(POLLIN))
                return answer;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                Fail(std::string("receive: ") + std::strerror(errno));
                return answer;
            }
            if (n == 0) {
                Fail("connection closed without an answer");
                return answer;
            }
            const char *end =
                static_cast<const char *>(std::memchr(buffer, '\0', static_cast<std::size_t>(n)));
            // With the NUL at index 7 of a 10-byte read, 7 bytes are appended and the rest is
            // dropped.
            answer.append(buffer, end != nullptr ? static_cast<std::size_t>(end - buffer)
                                                 : static_cast<std::size_t>(n));
            if (end != nullptr)
                return answer;
        }
    }

    const std::string &Error() const { return error_; }

private:
    // Returns false so that a failing step can record its reason and leave in one statement.
    bool Fail(const std::string &error) {
        error_ = error;
        return false;
    }

    bool WaitFor(short events) {
        for (;;) {
            // Recomputed on each pass, so an interrupted poll does not extend the total wait. The
            // cast cuts off fractions, so less than one millisecond counts as timed out.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return Fail("timed out");
            pollfd entry{fd_, events, 0};
            // poll takes an int of milliseconds; the cap of 1 << 30, about 12 days, keeps a long
            // timeout from overflowing it. When a capped wait runs out, the loop polls again.
            const int rc = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
            // Also true for an error or a hang-up on the socket; the call that follows the wait
            // then reports the cause.
            if (rc > 0)
                return true;
            if (rc < 0 && errno != EINTR)
                return Fail(std::string("poll: ") + std::strerror(errno));
        }
    }

    bool TryConnect(const addrinfo &entry) {
        // Closes the socket of the previous failed address, since fd_ holds just one.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = ::socket(entry.ai_family, entry.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, entry.ai_protocol);
        if (fd_ < 0)
            return Fail(std::string("socket: ") + std::strerror(errno));
        if (::connect(fd_, entry.ai_addr, entry.ai_addrlen) == 0)
            return true;
        // A non-blocking connect normally reports that it is in progress; other errors are final
        // for this address.
        if (errno != EINPROGRESS)
            return Fail(std::string("connect: ") + std::strerror(errno));
        if (!WaitFor(POLLOUT))
            return false;
        // A refused connection makes the socket writable too, so only SO_ERROR tells whether the
        // connect succeeded.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0)
            return Fail(std::string("connect: ") + std::strerror(error));
        return true;
    }

    std::chrono::steady_clock::time_point deadline_;
    int fd_ = -1;
    std::string error_;
};

// A plain text search for the first such element, without an XML parser. An open tag with
// attributes is not found. The result is empty when either tag is missing, which main treats as an
// answer other than 200.
std::string ResultCode(const std::string &answer) {
    const std::string open = "<ResultCode>", close = "</ResultCode>";
    const std::size_t start = answer.find(open);
    if (start == std::string::npos)
        return {};
    const std::size_t end = answer.find(close, start + open.size());
    if (end == std::string::npos)
        return {};
    return answer.substr(start + open.size(), end - start - open.size());
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    std::string request;
    try {
        const auto parsed = ParseArguments(argc, argv);
        if (!parsed)
            return kExitSuccess; // help or version, printed
        options = *parsed;
        request = BuildRequest(options);
    } catch (const UsageError &error) {
        std::cerr << "doorlock-request: " << error.what() << "\n\n" << kUsage;
        return kExitUsage;
    }

    // Created after the request is built, so reading it from a file or standard input does not use
    // up the timeout.
    Exchange exchange(options.timeoutSeconds);
    // The NUL ends the request on the wire, just as Receive takes a NUL as the end of the answer.
    request.push_back('\0');
    std::string answer;
    // A failed step skips the rest and leaves the answer empty, which leads to status 2 with the
    // recorded reason.
    if (exchange.Connect(options.host, options.port) && exchange.Send(request))
        answer = exchange.Receive();
    if (answer.empty()) {
        std::cerr << "doorlock-request: " << options.host << ":" << options.port << ": no answer ("
                  << exchange.Error() << ")\n";
        return kExitNoAnswer;
    }
    std::cout << answer << '\n';
    // The answer is printed whatever its code; only the exit status depends on it.
    return ResultCode(answer) == "200" ? kExitSuccess : kExitFailureAnswer;
}
