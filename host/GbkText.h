#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

// Inside the system texts are GBK (code page 936) bytes; on the wire and in the database UTF-8.
namespace gbk {

// A character that GBK cannot hold becomes '?'.
std::string FromUtf8(std::string_view utf8);
// Bytes that are not valid GBK become U+FFFD.
std::string ToUtf8(std::string_view gbkText);

// The request server's decoding: valid UTF-8 comes back unchanged, anything else (a lead byte
// without the continuation bytes it needs, a stray continuation byte) gives the empty text.
std::string DecodeRequestUtf8(std::string_view bytes);

// A string literal of the program's own texts, as a template argument.
template <std::size_t N> struct Utf8Literal {
    char Text[N];
    constexpr Utf8Literal(const char (&text)[N]) { std::copy_n(text, N, Text); }
};

// "读卡成功"_gbk: the literal (UTF-8 source) in GBK, converted once, on first use, and kept.
template <Utf8Literal Literal> const std::string &operator""_gbk() {
    static const std::string text = FromUtf8(std::string_view(Literal.Text, sizeof Literal.Text - 1));
    return text;
}

} // namespace gbk
