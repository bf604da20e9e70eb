/*
 * Picks the library's path with one lstat on the vendor copy.
 */
#include "EncoderLibrary.h"

#include <cerrno>

#include <sys/stat.h>

namespace encoder_library {

std::string Path(const std::string &vendorDirectory, const std::string &executableDirectory) {
    if (!vendorDirectory.empty()) {
        std::string vendor = vendorDirectory;
        if (vendor.back() != '/')
            vendor += '/';
        vendor += kFileName;
        struct stat status {};
        // Unlike stat, lstat succeeds on a dangling link; errors such as EACCES or ENOTDIR also
        // keep the vendor path.
        if (::lstat(vendor.c_str(), &status) == 0 || errno != ENOENT)
            return vendor;
    }
    return executableDirectory + kFileName;
}

} // namespace encoder_library
