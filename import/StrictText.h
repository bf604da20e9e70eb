#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace access_import {

// Text conversions that never change a character silently: what does not convert is either
// reported or, when the caller allows it, replaced by '?' and counted.
class TStrictConverter {
public:
    // Throws std::invalid_argument when iconv knows neither name.
    TStrictConverter(const std::string &to, const std::string &from);
    ~TStrictConverter();
    TStrictConverter(const TStrictConverter &) = delete;
    TStrictConverter &operator=(const TStrictConverter &) = delete;

    struct Result {
        std::string Text;
        std::size_t Replaced = 0;
        // Set when a character could not be converted and replacing was not allowed: where it
        // stands in the input, and the input bytes of that character.
        std::optional<std::size_t> FailedAt;
        std::string FailedBytes;
    };
    // Replacing steps over one UTF-8 character, or one byte of another source. Not for two threads
    // at once.
    Result Convert(std::string_view input, bool replace) const;

private:
    void *cd_;
    bool fromUtf8_;
};

// UTF-8 to the GBK (code page 936) bytes the desk writes.
const TStrictConverter &Utf8ToGbk();

// "U+4E2D" for the first character of UTF-8 bytes; the bytes in hexadecimal when they are no UTF-8.
std::string DescribeCharacter(std::string_view bytes, bool utf8);

} // namespace access_import
