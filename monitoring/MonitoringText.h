#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Number and text forms shared by /metrics and /health: exact, and the same under every locale.
namespace monitoring_text {

// Decimal digits, all of them: 2^64 - 1 stays 18446744073709551615.
std::string Unsigned(std::uint64_t value);
std::string Signed(std::int64_t value);
// Microseconds as decimal seconds, exactly: 2500000 gives "2.5", 5000 "0.005", 0 "0".
std::string Seconds(std::int64_t micros);
// Valid UTF-8 as it is; every byte that starts no valid sequence becomes U+FFFD.
std::string ValidUtf8(std::string_view text);

} // namespace monitoring_text
