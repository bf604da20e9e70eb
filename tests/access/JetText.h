#pragma once

// Texts as a Jet file stores them: UCS-2 (plain or in the compressed form) in Jet 4, the file's
// code page in Jet 3.

#include "AccessWriter.h"

#include <cstddef>
#include <string>

namespace accesstest::jet {

class TextEncoder {
public:
    TextEncoder(JetVersion version, bool compress, const std::string &jet3Charset);
    ~TextEncoder();
    TextEncoder(const TextEncoder &) = delete;
    TextEncoder &operator=(const TextEncoder &) = delete;

    // Appends the stored bytes of `utf8` to `out` and returns its length in characters (UTF-16 units
    // in Jet 4, characters of the code page in Jet 3). Throws std::runtime_error for invalid UTF-8 or
    // a character the code page lacks.
    std::size_t Encode(const std::string &utf8, std::string &out);
    // A name in a table definition: always plain UCS-2 in Jet 4.
    std::string EncodeName(const std::string &utf8);
    // The Windows code page number of the Jet 3 charset, or 0 when unknown.
    int CodePage() const { return codePage_; }

private:
    bool jet4_;
    bool compress_;
    void *iconv_ = nullptr; // iconv_t, Jet 3 only
    int codePage_ = 0;
    std::u16string units_;
};

} // namespace accesstest::jet
