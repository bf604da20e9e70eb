#include "GbkText.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <iconv.h>

namespace gbk {

namespace {

// One converter per direction and thread: iconv descriptors carry state and are not thread-safe.
class Converter {
public:
    Converter(const char *to, const char *from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " + to);
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    // Converts as much as it can; returns false at the first byte sequence it cannot take,
    // leaving in and inLeft there (errno tells which kind).
    bool Run(const char *&in, std::size_t &inLeft, std::string &out) {
        char buffer[1024];
        while (inLeft > 0) {
            char *outPtr = buffer;
            std::size_t outLeft = sizeof buffer;
            char *inPtr = const_cast<char *>(in);
            const std::size_t rc = iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft);
            const int error = errno;
            in = inPtr;
            out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
            if (rc == static_cast<std::size_t>(-1) && error != E2BIG) {
                errno = error;
                return false;
            }
        }
        return true;
    }

    void Reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

private:
    iconv_t cd_;
};

// Length of the well-formed UTF-8 sequence at p, or 0 when there is none.
std::size_t Utf8SequenceLength(const unsigned char *p, std::size_t left) {
    if (left == 0)
        return 0;
    const unsigned char b0 = p[0];
    if (b0 < 0x80)
        return 1;
    std::size_t length;
    std::uint32_t code;
    std::uint32_t minimum;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        code = b0 & 0x1F;
        minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        code = b0 & 0x0F;
        minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        code = b0 & 0x07;
        minimum = 0x10000;
    } else {
        return 0; // stray continuation byte, overlong lead (C0, C1) or beyond U+10FFFF
    }
    if (left < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string FromUtf8(std::string_view utf8) {
    thread_local Converter converter("CP936", "UTF-8");
    converter.Reset();
    std::string out;
    out.reserve(utf8.size());
    const char *in = utf8.data();
    std::size_t left = utf8.size();
    while (!converter.Run(in, left, out)) {
        // One '?' per character that GBK lacks, or per byte that is not UTF-8 at all.
        std::size_t skip = Utf8SequenceLength(reinterpret_cast<const unsigned char *>(in), left);
        if (skip == 0)
            skip = 1;
        out += '?';
        in += skip;
        left -= skip;
        converter.Reset();
    }
    return out;
}

std::string ToUtf8(std::string_view gbkText) {
    thread_local Converter converter("UTF-8", "CP936");
    converter.Reset();
    std::string out;
    out.reserve(gbkText.size() * 3 / 2);
    const char *in = gbkText.data();
    std::size_t left = gbkText.size();
    while (!converter.Run(in, left, out)) {
        out += "\xEF\xBF\xBD";
        ++in;
        --left;
        converter.Reset();
    }
    return out;
}

std::string DecodeRequestUtf8(std::string_view bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        const std::size_t length = Utf8SequenceLength(p, left);
        if (length == 0)
            return {};
        p += length;
        left -= length;
    }
    return std::string(bytes);
}

} // namespace gbk
