// The status endpoint's request reader on any bytes, arriving in pieces: it never holds more than
// its limit, and what it reads as a request fits in it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "HttpRequestParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    constexpr std::size_t kMax = 512;
    if (size == 0)
        return 0;
    // The first byte sets the size of the pieces.
    const std::size_t piece = 1 + data[0] % 64;
    std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    THttpRequestParser parser(kMax);
    while (!bytes.empty()) {
        const std::size_t room = parser.Room();
        FUZZ_CHECK(room <= kMax + 1);
        const std::string_view next = bytes.substr(0, std::min(piece, room));
        bytes.remove_prefix(next.size());
        parser.Append(next);
        for (;;) {
            const THttpRequestParser::State state = parser.Parse();
            if (state == THttpRequestParser::State::Failed) {
                const int status = parser.FailureStatus();
                FUZZ_CHECK(status == 400 || status == 413 || status == 431);
                return 0;
            }
            if (state == THttpRequestParser::State::NeedMore)
                break;
            const THttpRequest &request = parser.Request();
            FUZZ_CHECK(!request.Method.empty() && !request.Target.empty());
            FUZZ_CHECK(request.Version == "HTTP/1.0" || request.Version == "HTTP/1.1");
            FUZZ_CHECK(request.Body.size() <= kMax);
            FUZZ_CHECK(request.Version == "HTTP/1.1" || !request.KeepAlive);
            parser.Next();
        }
    }
    return 0;
}
