#include "SystemErrorText.h"

#include <cstring>

#include <locale.h>

std::string SystemErrorText(int error) {
    // Made once and never freed: connection threads may ask while the process ends.
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
    if (c == nullptr)
        return "Error " + std::to_string(error);
    return ::strerror_l(error, c);
}
