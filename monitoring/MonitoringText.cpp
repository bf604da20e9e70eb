/*
 * Formats numbers and cleans text for the monitoring output without using the locale. Seconds
 * builds on Unsigned and works in integers throughout, so no floating-point rounding gets in.
 * ValidUtf8 walks its input with SequenceLength, copying valid sequences and replacing single
 * bytes that start none.
 */
#include "MonitoringText.h"

#include <charconv>

namespace monitoring_text {

std::string Unsigned(std::uint64_t value) {
    // 24 characters hold the 20 digits of the largest value, so to_chars cannot run out of room.
    // In Signed, a minus sign and 19 digits fit as well.
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string Signed(std::int64_t value) {
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string Seconds(std::int64_t micros) {
    const bool negative = micros < 0;
    // Through unsigned: the most negative value has no positive counterpart.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
    std::string text = (negative ? "-" : "") + Unsigned(magnitude / 1'000'000);
    std::uint64_t fraction = magnitude % 1'000'000;
    if (fraction != 0) {
        std::string digits = Unsigned(fraction);
        // The fraction is padded to six digits before its trailing zeros go. 5000 gives "5000",
        // then "005000", then "005", and the result is "0.005". Without the padding it would read
        // 0.5.
        digits.insert(0, 6 - digits.size(), '0');
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text;
}

namespace {

// The length of the valid UTF-8 sequence at text[at], or 0.
std::size_t SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    // C0 and C1 are left out since they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F; // nothing beyond U+10FFFF
    } else
        return 0;
    // Must precede the reads below, which would otherwise run past the end of a truncated
    // sequence.
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

} // namespace

std::string ValidUtf8(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = SequenceLength(text, at);
        if (length == 0) {
            valid += "\xEF\xBF\xBD";
            // Steps over one byte only, so a valid character right after a broken one survives. A
            // lone E4 B8 gives two replacement characters.
            ++at;
        } else {
            valid.append(text.substr(at, length));
            at += length;
        }
    }
    return valid;
}

} // namespace monitoring_text
