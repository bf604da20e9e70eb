/*
 * Recognises an Access database by comparing a regular file's first 19 bytes with a fixed 4-byte
 * start and two engine names.
 */
#include "AccessFileSignature.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "RegularFile.h"

namespace {

constexpr char kMagic[] = {0x00, 0x01, 0x00, 0x00};
// Both engine names are exactly this long; one of another length would break the comparison.
constexpr std::size_t kNameLength = 15;
constexpr const char *kEngineNames[] = {"Standard Jet DB", "Standard ACE DB"};

} // namespace

bool IsAccessFile(const std::string &path) {
    const int fd = OpenRegularFile(path, O_RDONLY);
    if (fd < 0)
        return false;
    std::array<char, sizeof kMagic + kNameLength> head{};
    std::size_t got = 0;
    // read may return fewer bytes than asked for, so it repeats until head is full.
    while (got < head.size()) {
        const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < head.size() || std::memcmp(head.data(), kMagic, sizeof kMagic) != 0)
        return false;
    for (const char *name : kEngineNames)
        if (std::memcmp(head.data() + sizeof kMagic, name, kNameLength) == 0)
            return true;
    return false;
}
