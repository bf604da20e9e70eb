/*
 * Converts text between encodings through an iconv descriptor that each converter owns from
 * construction to destruction. Convert drives the descriptor in a loop and either stops at the
 * first character that does not convert or puts '?' in its place. The descriptor carries state
 * between calls, so the single converter behind Utf8ToGbk must be used by one caller at a time.
 * DescribeCharacter can render the FailedBytes of a Result for a message.
 */
#include "StrictText.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <iconv.h>

namespace access_import {

namespace {

// The length of the UTF-8 character that starts with lead (1 for a byte that starts none).
std::size_t Utf8Length(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8)
        return 4;
    if (lead >= 0xE0)
        return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

iconv_t Descriptor(void *cd) {
    return static_cast<iconv_t>(cd);
}

} // namespace

TStrictConverter::TStrictConverter(const std::string &to, const std::string &from)
    : cd_(iconv_open(to.c_str(), from.c_str())), fromUtf8_(from == "UTF-8") {
    // iconv_open reports failure as -1, not null. Throwing here also means the destructor does not
    // run, so iconv_close never sees the invalid descriptor.
    if (Descriptor(cd_) == reinterpret_cast<iconv_t>(-1))
        throw std::invalid_argument("no conversion from " + from + " to " + to + " is known");
}

TStrictConverter::~TStrictConverter() {
    iconv_close(Descriptor(cd_));
}

TStrictConverter::Result TStrictConverter::Convert(std::string_view input, bool replace) const {
    Result result;
    // An earlier call may have returned halfway through its input, so the descriptor goes back to
    // its initial state first.
    iconv(Descriptor(cd_), nullptr, nullptr, nullptr, nullptr);
    std::vector<char> buffer(input.size() * 4 + 16);
    char *in = const_cast<char *>(input.data());
    std::size_t inLeft = input.size();
    while (inLeft > 0) {
        char *out = buffer.data();
        std::size_t outLeft = buffer.size();
        const std::size_t rc = iconv(Descriptor(cd_), &in, &inLeft, &out, &outLeft);
        // errno is saved before the append, which may allocate and change it.
        const int error = errno;
        result.Text.append(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
        if (rc != static_cast<std::size_t>(-1))
            break;
        // The output buffer is full. iconv has already moved in and inLeft past what it converted,
        // so the next round goes on from there with an empty buffer.
        if (error == E2BIG)
            continue;
        // EILSEQ or EINVAL: a character that the target cannot hold, or bytes that are no
        // character of the source.
        const std::size_t at = static_cast<std::size_t>(in - input.data());
        std::size_t width = fromUtf8_ ? Utf8Length(static_cast<unsigned char>(*in)) : 1;
        // A character cut off at the end of the input has fewer bytes left than its lead byte
        // announces; without the cap, inLeft would wrap around.
        if (width > inLeft)
            width = inLeft;
        // Text keeps what was converted before the failing character.
        if (!replace) {
            result.FailedAt = at;
            result.FailedBytes.assign(in, width);
            return result;
        }
        result.Text += '?';
        ++result.Replaced;
        in += width;
        inLeft -= width;
        iconv(Descriptor(cd_), nullptr, nullptr, nullptr, nullptr);
    }
    // A call without input writes whatever bytes a stateful target needs to end in its initial
    // state.
    char *out = buffer.data();
    std::size_t outLeft = buffer.size();
    iconv(Descriptor(cd_), nullptr, nullptr, &out, &outLeft);
    result.Text.append(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
    return result;
}

const TStrictConverter &Utf8ToGbk() {
    // Windows code page 936, as the rest of the system converts.
    static const TStrictConverter converter("CP936", "UTF-8");
    return converter;
}

std::string DescribeCharacter(std::string_view bytes, bool utf8) {
    char text[16];
    if (utf8 && !bytes.empty()) {
        const auto lead = static_cast<unsigned char>(bytes[0]);
        const std::size_t length = Utf8Length(lead);
        if (length == bytes.size()) {
            // The mask keeps the payload bits of the lead byte, and each further byte adds six. E4
            // B8 AD: E4 & 0F = 4, then 138, then 4E2D, giving "U+4E2D".
            unsigned long code = length == 1 ? lead : lead & (0x7F >> length);
            for (std::size_t i = 1; i < length; ++i)
                code = (code << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
            std::snprintf(text, sizeof text, "U+%04lX", code);
            return text;
        }
    }
    std::string hex = "bytes";
    for (const char c : bytes) {
        std::snprintf(text, sizeof text, " %02X", static_cast<unsigned char>(c));
        hex += text;
    }
    return hex;
}

} // namespace access_import
