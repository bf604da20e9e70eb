#pragma once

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

} // namespace gbk
