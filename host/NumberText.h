#pragma once

#include <cstdint>
#include <string>

// Conversions of integer texts, in the form the settings and the encoder's hotel identifier use.
namespace number_text {

// Decimal with optional sign, or hexadecimal behind '$' (or 0x); leading and trailing blanks
// allowed. Throws EConvertError ("'<text>' is not a valid integer value") otherwise or when the
// value leaves the 32-bit signed range.
std::int32_t StrToInt(const std::string &text);

std::string IntToStr(std::int64_t value);

// The value of a hexadecimal digit in either letter case, or -1.
int HexDigit(char c);

} // namespace number_text
