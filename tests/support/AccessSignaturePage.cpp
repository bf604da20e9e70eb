#include "AccessSignaturePage.h"

#include <cstddef>

std::string AccessSignaturePage(AccessEngine engine) {
    // Jet 3 has pages of 2 KB, Jet 4 and ACE of 4 KB; the version byte follows the name.
    const std::size_t pageSize = engine == AccessEngine::Jet3 ? 0x800 : 0x1000;
    std::string page(pageSize, '\0');
    for (std::size_t i = 0x18; i < pageSize; ++i)
        page[i] = static_cast<char>((i * 37 + 11) & 0xff);
    const std::string head = std::string("\x00\x01\x00\x00", 4) +
                             (engine == AccessEngine::Ace12 ? "Standard ACE DB" : "Standard Jet DB") +
                             std::string(1, '\0');
    page.replace(0, head.size(), head);
    page[0x14] = static_cast<char>(engine == AccessEngine::Jet3 ? 0 : engine == AccessEngine::Jet4 ? 1 : 2);
    return page;
}
