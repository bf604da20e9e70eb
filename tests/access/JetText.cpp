/*
 * Converts UTF-8 to the bytes a Jet file stores and counts characters on the way. Jet 4 text is
 * decoded to UTF-16 units and written low byte first, packed when that is allowed and shorter; Jet
 * 3 text goes through an iconv descriptor opened once in the constructor. Both paths use the
 * units_ buffer, and Jet 3 also reuses the descriptor, so one encoder must not be used by two
 * threads at once.
 */
#include "JetText.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>

#include <iconv.h>

namespace accesstest::jet {

namespace {

// UTF-8 to UTF-16 code units; characters beyond the BMP become surrogate pairs.
void DecodeUtf8(const std::string &text, std::u16string &units) {
    units.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp;
        std::size_t extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1Fu;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0Fu;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07u;
            extra = 3;
        } else {
            throw std::runtime_error("invalid UTF-8 text");
        }
        // The sequence would run past the end of the text; testing this first keeps the loop below
        // within bounds.
        if (i + extra >= text.size() && extra > 0)
            throw std::runtime_error("invalid UTF-8 text");
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                throw std::runtime_error("invalid UTF-8 text");
            // Each continuation byte adds six bits: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        i += extra + 1;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, which becomes the pair D83D DE00. It counts as two characters
            // in the length that Encode returns.
            cp -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
    }
}

int CodePageOf(std::string charset) {
    std::transform(charset.begin(), charset.end(), charset.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (charset == "GBK" || charset == "CP936" || charset == "WINDOWS-936" || charset == "GB2312")
        return 936;
    if (charset == "BIG5" || charset == "BIG-5" || charset == "CP950")
        return 950;
    if (charset == "CP1252" || charset == "WINDOWS-1252")
        return 1252;
    if (charset == "UTF-8")
        return 65001;
    // A charset that iconv knows but this list does not is no error; the code page is then simply
    // 0.
    return 0;
}

} // namespace

TextEncoder::TextEncoder(JetVersion version, bool compress, const std::string &jet3Charset)
    : jet4_(version == JetVersion::Jet4), compress_(compress) {
    // Jet 4 needs no converter, so iconv_ stays null and the destructor has nothing to close.
    if (jet4_)
        return;
    iconv_t cd = iconv_open(jet3Charset.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("unknown Jet 3 charset " + jet3Charset);
    iconv_ = cd;
    codePage_ = CodePageOf(jet3Charset);
}

TextEncoder::~TextEncoder() {
    if (iconv_ != nullptr)
        iconv_close(static_cast<iconv_t>(iconv_));
}

std::size_t TextEncoder::Encode(const std::string &utf8, std::string &out) {
    if (!jet4_) {
        // Four output bytes per input byte and a few spare, so that a single iconv call can do the
        // whole text without a loop to grow the buffer.
        std::string converted(utf8.size() * 4 + 4, '\0');
        char *in = const_cast<char *>(utf8.data());
        std::size_t inLeft = utf8.size();
        char *outPtr = converted.data();
        std::size_t outLeft = converted.size();
        // Puts the descriptor back into its initial state, as an earlier text that failed may have
        // left it in the middle of a conversion.
        iconv(static_cast<iconv_t>(iconv_), nullptr, nullptr, nullptr, nullptr);
        if (iconv(static_cast<iconv_t>(iconv_), &in, &inLeft, &outPtr, &outLeft) ==
            static_cast<std::size_t>(-1))
            throw std::runtime_error("text not representable in the Jet 3 code page: " + utf8);
        converted.resize(converted.size() - outLeft);
        out += converted;
        // Decoded only for the count: "张三" is 4 bytes in GBK but returns 2.
        DecodeUtf8(utf8, units_);
        return units_.size();
    }
    DecodeUtf8(utf8, units_);
    // The compressed form holds runs of one-byte characters (high byte 0) and of two-byte ones,
    // switched by a 0 byte; a character whose low byte is 0 would read as a switch, so such a text
    // stays plain. Used only when shorter than plain UCS-2.
    bool compressible = compress_ && !units_.empty();
    for (char16_t u : units_)
        if ((u & 0xFF) == 0)
            compressible = false;
    if (compressible) {
        std::string packed("\xFF\xFE", 2);
        // A reader starts in one-byte mode, so a text that begins with a wide character gets a
        // switch byte first.
        bool oneByte = true;
        for (char16_t u : units_) {
            const bool narrow = (u >> 8) == 0;
            if (narrow != oneByte) {
                packed.push_back('\0');
                oneByte = narrow;
            }
            packed.push_back(static_cast<char>(u & 0xFF));
            if (!narrow)
                packed.push_back(static_cast<char>(u >> 8));
        }
        // The two marker bytes must pay off: "AB" would take 4 bytes either way and stays plain,
        // while "ABC" takes 5 instead of 6.
        if (packed.size() < units_.size() * 2) {
            out += packed;
            return units_.size();
        }
    }
    for (char16_t u : units_) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return units_.size();
}

std::string TextEncoder::EncodeName(const std::string &utf8) {
    std::string out;
    if (!jet4_) {
        Encode(utf8, out);
        return out;
    }
    // Goes around Encode because that could return the packed form, which must not appear in a
    // name.
    DecodeUtf8(utf8, units_);
    for (char16_t u : units_) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

} // namespace accesstest::jet
