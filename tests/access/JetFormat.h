#pragma once

// The two page formats and the byte-level pieces they share.

#include "AccessWriter.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace accesstest::jet {

struct Format {
    bool jet4;
    int pageSize;
    int rowCountOffset;  // data pages: where the row count is, the row offsets follow it
    int mapBitmapBytes;  // a table's usage map: bytes of bitmap in an inline map
    int mapPagePointers; // ...or pointers to map pages in an indirect one
    int maxRowsPerPage;  // a row pointer keeps the row number in one byte
};
const Format &FormatFor(JetVersion version);

// Column type codes as stored in a table definition.
enum TypeCode : std::uint8_t {
    kBool = 0x01,
    kInt = 0x03,
    kLong = 0x04,
    kDateTime = 0x08,
    kText = 0x0A,
    kOle = 0x0B,
    kMemo = 0x0C,
};

inline void Put16(std::uint8_t *p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::uint8_t *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutDouble(std::uint8_t *p, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// The database definition page (page 0), with the given default code page.
std::vector<std::uint8_t> HeaderPage(const Format &format, int codePage);

} // namespace accesstest::jet
