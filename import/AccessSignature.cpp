#include "AccessSignature.h"

#include <cstring>
#include <fstream>

namespace access_import {

bool IsAccessFile(const std::string &path) {
    // The first page begins with a 4-byte magic number, then the engine's name.
    static constexpr char kMagic[] = {0x00, 0x01, 0x00, 0x00};
    char head[4 + 15] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(head, sizeof head))
        return false;
    if (std::memcmp(head, kMagic, sizeof kMagic) != 0)
        return false;
    return std::memcmp(head + 4, "Standard Jet DB", 15) == 0 ||
           std::memcmp(head + 4, "Standard ACE DB", 15) == 0;
}

} // namespace access_import
