/*
 * Reads integer texts by hand and writes them with std::to_string, so the accepted forms are
 * exactly those spelled out here. StrToInt narrows the text from both ends by index, then takes a
 * sign, a prefix and digits in that order; HexDigit gives it the digit values and also serves the
 * hex decoding of stored password hashes.
 */
#include "NumberText.h"

#include "Errors.h"

namespace number_text {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

std::int32_t StrToInt(const std::string &text) {
    auto fail = [&]() -> std::int32_t { throw EConvertError("'" + text + "' is not a valid integer value"); };

    std::size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    std::size_t p = begin;
    bool negative = false;
    if (p < end && (text[p] == '+' || text[p] == '-')) {
        negative = text[p] == '-';
        ++p;
    }
    int base = 10;
    if (p < end && text[p] == '$') {
        base = 16;
        ++p;
    } else if (p + 1 < end && text[p] == '0' && (text[p + 1] == 'x' || text[p + 1] == 'X')) {
        base = 16;
        p += 2;
    }
    // Blanks alone, a lone sign or a bare prefix such as "$" or "0x" end here.
    if (p == end)
        return fail();
    // Kept in 64 bits while reading; anything beyond 2^31 is out of range already.
    std::int64_t value = 0;
    for (; p < end; ++p) {
        // In "12a" the letter gives 10, which base 10 refuses.
        const int digit = HexDigit(text[p]);
        if (digit < 0 || digit >= base)
            return fail();
        value = value * base + digit;
        if (value > 2147483648LL)
            return fail();
    }
    if (negative)
        value = -value;
    // 2147483648 passes the loop only so that -2147483648 can be read; without the minus it fails
    // here.
    if (value > 2147483647LL)
        return fail();
    return static_cast<std::int32_t>(value);
}

std::string IntToStr(std::int64_t value) {
    return std::to_string(value);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace number_text
