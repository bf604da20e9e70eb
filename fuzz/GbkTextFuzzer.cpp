// The GBK converter on any bytes: the request text on its way in (UTF-8 to GBK), texts of the
// system on their way out (GBK to UTF-8) and the request server's UTF-8 check.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "GbkText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);

    // The server's check keeps valid UTF-8 whole and gives nothing for anything else.
    const std::string decoded = gbk::DecodeRequestUtf8(bytes);
    FUZZ_CHECK(decoded.empty() || decoded == bytes);

    // What goes out (responses, the database) is always valid UTF-8.
    const std::string utf8 = gbk::ToUtf8(bytes);
    FUZZ_CHECK(utf8.empty() || gbk::DecodeRequestUtf8(utf8) == utf8);

    // A GBK text made from any input survives the way out and back: a room or guest name read back
    // from the database is the one that was stored.
    const std::string text = gbk::FromUtf8(bytes);
    FUZZ_CHECK(gbk::FromUtf8(gbk::ToUtf8(text)) == text);
    return 0;
}
