#include "JetFormat.h"

#include <array>
#include <utility>

namespace accesstest::jet {

namespace {

const Format kJet4{true, 4096, 0x0c, 64, 17, 255};
const Format kJet3{false, 2048, 0x08, 128, 33, 255};

// Part of page 0 is scrambled with RC4 under a fixed key; RC4 is its own inverse.
void Rc4(const std::uint8_t *key, std::size_t keyLength, std::uint8_t *data, std::size_t length) {
    std::array<std::uint8_t, 256> s;
    for (int i = 0; i < 256; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    std::size_t j = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % keyLength]) & 0xff;
        std::swap(s[i], s[j]);
    }
    std::size_t a = 0;
    std::size_t b = 0;
    for (std::size_t n = 0; n < length; ++n) {
        a = (a + 1) & 0xff;
        b = (b + s[a]) & 0xff;
        std::swap(s[a], s[b]);
        data[n] ^= s[(s[a] + s[b]) & 0xff];
    }
}

} // namespace

const Format &FormatFor(JetVersion version) {
    return version == JetVersion::Jet4 ? kJet4 : kJet3;
}

std::vector<std::uint8_t> HeaderPage(const Format &format, int codePage) {
    std::vector<std::uint8_t> page(static_cast<std::size_t>(format.pageSize), 0);
    std::uint8_t *p = page.data();
    p[1] = 0x01;
    static const char kSignature[] = "Standard Jet DB";
    std::memcpy(p + 4, kSignature, sizeof kSignature);
    p[0x14] = format.jet4 ? 0x01 : 0x00;
    // Scrambled part: code page, database key 0 (pages not encrypted), no password, sort order
    // General (0x409), creation date 0 (so the Jet 4 password mask is zero too).
    Put16(p + 0x3c, static_cast<unsigned>(codePage));
    if (format.jet4)
        Put32(p + 0x6e, 0x0409);
    else
        Put16(p + 0x3a, 0x0409);
    static const std::uint8_t kKey[4] = {0xC7, 0xDA, 0x39, 0x6B};
    Rc4(kKey, sizeof kKey, p + 0x18, format.jet4 ? 128 : 126);
    return page;
}

} // namespace accesstest::jet
